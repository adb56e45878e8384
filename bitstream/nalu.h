// NAL-unit routines over Annex B byte streams: start codes, splitting, unit
// types, the picture test and the key-frame test.
#ifndef CASTKEEP_BITSTREAM_NALU_H
#define CASTKEEP_BITSTREAM_NALU_H

#include <stdint.h>

#define VIDEO_CODEC_NONE 0
#define VIDEO_CODEC_H264 1
#define VIDEO_CODEC_MP4 2
#define VIDEO_CODEC_JPEG 3
#define VIDEO_CODEC_H265 4

#define H264_NAL_SLICE 1
#define H264_NAL_IDR 5
#define H264_NAL_SEI 6
#define H264_NAL_SPS 7
#define H264_NAL_PPS 8
#define H264_NAL_AUD 9

#define HEVC_NAL_VPS 32
#define HEVC_NAL_SPS 33
#define HEVC_NAL_PPS 34

// Next start code in [p, end), or end. A 00 00 01 preceded by a zero byte
// inside the range is returned at that zero (a 4-byte start code).
const uint8_t *avc_start_code_find(const uint8_t *p, const uint8_t *end);
// Splits off the first unit: sc_len gets its start-code length and
// unit_len its length including the start code. Returns the position of
// the following start code (the end for the last unit), or null when the
// buffer holds no start code (then it is one unit).
const uint8_t *avc_nalu_split(const uint8_t *data, int len, int *sc_len, int *unit_len);
int avc_nalu_type(const uint8_t *unit, int len);
int hevc_nalu_type(const uint8_t *unit, int len);
// True when a unit of the frame is a coded picture.
bool avc_frame_has_pic(const uint8_t *data, int len, int codec);
// True when the frame starts a decodable picture: an IDR (H.264) or IRAP
// (H.265) unit anywhere in it, or a first unit that is an IDR or parameter
// set. Frames led by an AUD or SEI are judged by their later units.
bool avc_frame_is_key(const uint8_t *data, int len, int codec);

// True when an MPEG-4 Part 2 frame holds an intra-coded VOP (the first VOP
// of the frame decides); configuration headers alone are no key frame.
bool mpeg4_frame_is_key(const uint8_t *data, int len);

// Key-frame test for any video codec: H.264/H.265 as above, MPEG-4 by its
// VOP type, every JPEG picture.
bool video_frame_is_key(const uint8_t *data, int len, int codec);

// True when the frame carries a sequence parameter set.
bool avc_frame_has_sps(const uint8_t *data, int len, int codec);

// Calls fn for every unit of an Annex B frame: the unit without its start
// code. Stops early when fn returns false.
typedef bool (*NALU_VISIT)(const uint8_t *unit, int len, void *user);
void avc_nalu_walk(const uint8_t *data, int len, NALU_VISIT fn, void *user);

#endif
