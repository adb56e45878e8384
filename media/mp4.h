// The MP4 writer: one video track (H.264, H.265, JPEG, MPEG-4 Part 2) and
// one audio track (AAC, Opus) in an ISO base media file of brand mp42,
// written through libavformat. While recording, the file is written as
// fragmented MP4, flushed every half second while samples come, so a
// recording cut off by a crash stays playable; a normal close turns it into a plain MP4 in
// place (mp4_finish.h), or by a full copy when it cannot be done in place.
// mp4_fragment_file rewrites a closed file as fragmented MP4.
#ifndef CASTKEEP_MEDIA_MP4_H
#define CASTKEEP_MEDIA_MP4_H

#include <limits.h>
#include <stdint.h>

#include "base/sys_os.h"
#include "media/media_clock.h"
#include "media/writer.h"

#define MP4_FMT_AAC 255
#define MP4_FMT_OPUS 173
#define MP4_FLUSH_MS 500      // fragments are flushed this often while samples come
#define MP4_FLUSH_PICTURES 50 // most pictures a fragment holds
#define MP4_VIDEO_CLOCK 90000 // video timestamps from the sources
#define MP4_EXTRA_MAX 1024

// How mp4_write_close finishes a file.
#define MP4_FINISH_IN_PLACE 0 // fragment boxes become free space, a plain moov is appended
#define MP4_FINISH_REMUX 1    // every sample is copied into a new plain MP4
#define MP4_FINISH_NONE 2     // the file stays fragmented

struct AVFormatContext;
struct AVStream;
struct AVPacket;


typedef struct {
    uint8_t has_audio : 1;
    uint8_t has_video : 1;
    uint8_t fps_measure : 1;
    uint8_t v_track_ready : 1; // video track configured
    uint8_t v_key_written : 1; // first video key frame stored
    uint8_t header_written : 1;
    uint8_t write_failed : 1;  // the file cannot take more samples
    uint8_t a_ts_wall : 1;     // audio timestamps are get_clock_ts stamps (re-encoded audio)
    uint8_t flushed : 1;       // a fragment with samples reached the file
    uint8_t v_sent : 1;        // the track's first sample went to the muxer
    uint8_t a_sent : 1;
    uint8_t v_guessed : 1;     // its last sample there has a guessed duration
    uint8_t a_guessed : 1;
    uint8_t declared : 1;      // the declarations were applied (mp4_update_header)
    uint8_t refused_said : 1;  // media refused before them were logged (once a file)
    uint8_t key_wait_said : 1; // pictures left out before the first key frame were logged

    int v_track; // 1-based track numbers, 0 none
    int v_samples;
    uint32_t a_early; // sound frames left out, taken before the file's first picture
    MEDIA_TAKEN v_taken; // when the picture being written was taken, where its source says:
                         // the file's time starts then, the sound laid beside it by that
    const AU_SPLIT *v_split; // the units of the frame being written (the writer table's call), or null
    int a_track;
    uint32_t a_first_ts;

    AVFormatContext *oc;
    AVStream *v_st;
    AVStream *a_st;
    char filename[PATH_MAX]; // its name
    SYS_HANDLE mutex;

    int v_fps;
    char v_fourcc[4]; // "H264", "H265", "JPEG", "MP4V"
    uint32_t v_width;
    uint32_t v_height;
    uint8_t *v_extra; // parameter sets (Annex B) or the MPEG-4 configuration
    int v_extra_len;

    int a_rate;
    uint16_t a_codec; // 255 AAC, 173 Opus
    int a_chns;
    uint8_t *a_extra; // AAC AudioSpecificConfig
    int a_extra_len;

    int i_frame_video;
    int i_frame_audio;
    uint32_t v_s_time;
    uint32_t v_e_time;
    uint32_t a_s_time;
    uint32_t a_e_time;

    uint64_t t0_us;         // wall clock of the file's first sample
    MEDIA_CLOCK v_clock; // sample times of the tracks
    MEDIA_CLOCK a_clock;
    uint32_t flush_ms;      // when the last fragment was flushed
    int flush_pictures;     // pictures since then
    int pending;            // samples since then
    // The latest sample of each track, held until the next one gives its
    // exact duration (a fragment's last duration is final once written).
    AVPacket *v_held;
    AVPacket *a_held;
    int finish;             // MP4_FINISH_*, MP4_FINISH_IN_PLACE unless set after the open
    uint64_t good_end;      // file length after its header and last whole fragment: a failed
                            // write cuts the file back to it
} MP4CTX;

MP4CTX *mp4_write_open(const char *path);
void mp4_set_video_info(MP4CTX *ctx, int fps, int width, int height, const char *fourcc);
void mp4_set_audio_info(MP4CTX *ctx, int channels, int sample_rate, uint16_t codec);
void mp4_set_audio_extra(MP4CTX *ctx, const uint8_t *data, int len);
int mp4_update_header(MP4CTX *ctx);
int mp4_write_nalu(MP4CTX *ctx, const uint8_t *vps, int vps_len, const uint8_t *sps, int sps_len,
                   const uint8_t *pps, int pps_len);
int mp4_write_video(MP4CTX *ctx, const uint8_t *data, int len, uint32_t ts, int key);
int mp4_write_audio(MP4CTX *ctx, const uint8_t *data, int len, uint32_t ts);
void mp4_calc_fps(MP4CTX *ctx);
// Finishes the file as ctx->finish says; 0, or -1 when a write failed or
// the file could not be finished (it then stays playable).
int mp4_write_close(MP4CTX *ctx);
// Turns the fragmented MP4 at path into a plain MP4 by copying every
// sample into a temporary file renamed over it. 0, or -1 (the file is then
// left as it was).
int mp4_finish_remux(const char *path);
uint64_t mp4_get_file_len(MP4CTX *ctx);
uint32_t mp4_get_duration(MP4CTX *ctx);
// Rewrites the closed file at path as fragmented MP4 with fragments of
// duration_ms (whole seconds, at least one). 1 once fragmented, else 0.
int mp4_fragment_file(const char *path, const char *out_name, int duration_ms);

// The MP4 writer's record of operations (media/writer.h).
extern const MEDIA_WRITER mp4_writer;

#endif
