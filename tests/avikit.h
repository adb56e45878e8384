// Builds AVI recordings for the tests from real elementary streams, through
// the writer under test.
#ifndef CASTKEEP_TESTS_AVIKIT_H
#define CASTKEEP_TESTS_AVIKIT_H

#include <functional>
#include <string>
#include <vector>

#include "media/avi.h"

struct VideoSource {
    std::string fourcc;              // "" for none
    std::vector<std::string> frames; // access units / pictures
    std::string extra;               // parameter sets (Annex B)
    std::string vps, sps, pps;       // for avi_write_nalu
    int fps = 25;
    int width = 0, height = 0;
};

struct AudioSource {
    uint16_t tag = 0; // 0 for none
    std::vector<std::string> packets;
    std::string extra; // AudioSpecificConfig
    int rate = 0, channels = 1;
    int bits = 0;          // G.726 code size
    double packet_ms = 20; // duration of one packet
};

VideoSource video_source(const std::string &fourcc);
AudioSource audio_source(uint16_t tag, bool adts = true);

struct WriteResult {
    int video_chunks = 0; // video chunks written (parameter sets ride in the first)
    int audio_chunks = 0;
};

// Writes the streams interleaved by time into path and closes the file
// (unless keep_open, when the context is returned in *ctx_out).
WriteResult write_avi(const std::string &path, const VideoSource &v, const AudioSource &a,
                      AVICTX **ctx_out = nullptr);

// Hands the streams' frames out in real time for ms milliseconds (video at
// its rate, audio by packet duration), interleaved by time; the callbacks
// get the index of the frame or packet (taken modulo the source's length).
void play_realtime(const VideoSource &v, const AudioSource &a, int ms,
                   const std::function<void(size_t)> &on_video,
                   const std::function<void(size_t)> &on_audio);

#endif
