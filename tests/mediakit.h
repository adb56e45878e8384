// Test helpers for media: fixtures, splitting elementary streams into
// frames with the project's own NAL routines, running ffprobe and ffmpeg,
// and an independent RIFF walker for byte-level checks of AVI files.
#ifndef CASTKEEP_TESTS_MEDIAKIT_H
#define CASTKEEP_TESTS_MEDIAKIT_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#ifndef CK_FIXTURES
#error "CK_FIXTURES must name the fixtures folder"
#endif

std::string fixture(const std::string &name);
// Access units of an H.264 / H.265 Annex B stream (units before a picture
// go with it).
std::vector<std::string> split_avc_frames(const std::string &es, int codec);
// MPEG-4 Part 2: one frame per VOP, headers go with the first.
std::vector<std::string> split_mpeg4_frames(const std::string &es);
// ADTS frames, each with its header.
std::vector<std::string> split_adts(const std::string &es);
// The packets of an Ogg stream, header packets included.
std::vector<std::string> split_ogg(const std::string &ogg);
std::vector<std::string> split_fixed(const std::string &data, size_t size);
// Parameter sets (with start codes) found in the stream, by NAL type.
std::map<int, std::string> param_sets(const std::string &es, int codec);

// "ffmpeg -v error -i path -f null -" output (empty when clean).
std::string decode_errors(const std::string &path);
// ffprobe fields of one stream ("v:0" or "a:0"), counting frames.
std::map<std::string, std::string> probe_stream(const std::string &path, const std::string &sel);
// When the selected stream's last packet ends, in seconds, as players stamp
// it (ffprobe's packet times); -1 when it has no packet.
double stream_end(const std::string &path, const std::string &sel);

// Top-level box types of an ISO media file's bytes, in file order.
std::vector<std::string> mp4_top_boxes(const std::string &data);
// Box paths inside the file's last moov ("trak/mdia/minf/stbl/co64"), in
// file order.
std::vector<std::string> mp4_moov_boxes(const std::string &data);
int count_in(const std::vector<std::string> &v, const std::string &s);
// ffprobe's packet list (stream, pts, dts, duration, size, flags) as CSV.
std::string packet_table(const std::string &path);
// Plays the file through GStreamer's playbin to its end; "" when that went
// clean, with the duration gst-discoverer reports in *duration.
std::string gst_play_errors(const std::string &path, double *duration);
// Dominant pitch of the first audio stream in Hz, from its zero crossings
// (the test cameras send a 1 kHz tone); 0 when nothing decodes.
double tone_hz(const std::string &path);
// ffprobe's flags of the first video packet ("K_" for a key frame).
std::string first_video_flags(const std::string &path);

struct RiffChunk {
    std::string id;
    uint32_t offset; // of the chunk id
    uint32_t size;
};

struct AviLayout {
    bool ok = false;
    std::string error;
    uint32_t riff_size = 0;
    uint32_t hdrl_size = 0;
    uint32_t movi_list_offset = 0; // of "LIST"
    uint32_t movi_size = 0;
    std::vector<RiffChunk> chunks; // movi children, walked by size
    bool has_idx1 = false;
    uint32_t idx1_offset = 0;
    uint32_t idx1_size = 0;
    struct Entry {
        std::string id;
        uint32_t flags, offset, length;
    };
    std::vector<Entry> index;
};

// Walks an AVI file independently of the reader under test. For an
// unfinished file the movi chunks are walked to the end of the file.
AviLayout avi_layout(const std::string &path);
uint32_t le32(const std::string &s, size_t off);
uint16_t le16(const std::string &s, size_t off);

#endif
