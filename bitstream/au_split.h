// One split of an access unit into its NAL units, made once where a frame
// enters the core: the key test, the picture test, the parameter-set
// capture, the hoisting of sets, the size learning and the writers read
// these spans instead of searching the frame for start codes again.
#ifndef CASTKEEP_BITSTREAM_AU_SPLIT_H
#define CASTKEEP_BITSTREAM_AU_SPLIT_H

#include <stdint.h>

// Units a split lists; a frame with more (a picture cut into hundreds of
// slices) is still judged whole (the flags below), and its list stops
// here with `total` telling the real count.
#define AU_UNITS_MAX 128

typedef struct {
    int32_t off;  // the unit's first byte (its NAL header) from the frame's start
    int32_t len;  // its length without the start code (> 0)
    uint8_t sc;   // length of the start code before it: 3 or 4; 0 for a frame without any
    uint8_t type; // NAL unit type (5 bits for H.264, 6 for H.265)
} AU_UNIT;

// Valid as long as the frame it was made from; no pointer into it is kept.
typedef struct {
    int codec;        // VIDEO_CODEC_*
    int count;        // units listed in units[]
    int total;        // units in the frame (more than count past AU_UNITS_MAX)
    uint8_t has_pic;  // a unit is a coded picture (every frame of other codecs)
    uint8_t key;      // the frame starts a decodable picture (video_frame_is_key)
    uint8_t has_sps;  // a unit is a sequence parameter set
    int bare;         // start codes with no byte before the next one or the end (no unit listed)
    AU_UNIT units[AU_UNITS_MAX];
} AU_SPLIT;

// Splits one frame. For H.264 and H.265 the units are those of
// avc_nalu_walk (bytes before the first start code are no unit; a frame
// without a start code is one unit), and the flags are those of
// avc_frame_has_pic, avc_frame_is_key and avc_frame_has_sps. Other codecs
// list no units: has_pic is 1 and key is video_frame_is_key's answer.
void au_split(const uint8_t *data, int len, int codec, AU_SPLIT *out);

// The picture and parameter-set tests of an H.264 or H.265 frame: the split's answer when
// one of the frame is given (split of the same codec), else the search of
// bitstream/nalu.h (callers that have no split: the tests, riffmend).
bool au_has_pic(const AU_SPLIT *split, const uint8_t *data, int len, int codec);
bool au_has_sps(const AU_SPLIT *split, const uint8_t *data, int len, int codec);

#endif
