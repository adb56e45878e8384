// Picture size from H.264 and H.265 parameter sets, JPEG headers and
// MPEG-4 Part 2 video object layers.
#ifndef CASTKEEP_BITSTREAM_VIDEO_SIZE_H
#define CASTKEEP_BITSTREAM_VIDEO_SIZE_H

#include <stdint.h>

#include "bitstream/au_split.h"

typedef struct {
    uint32_t general_profile_idc;        // profile
    uint32_t general_level_idc;          // level
    uint32_t separate_colour_plane_flag; // 4:4:4 coded as planes
    uint32_t pic_width_in_luma_samples;  // coded width
    uint32_t pic_height_in_luma_samples; // coded height
    uint32_t sps_max_sub_layers_minus1;  // temporal sub-layers - 1
    uint32_t sps_seq_parameter_set_id;   // id
    uint32_t chroma_format_idc;          // 0 mono, 1 4:2:0, 2 4:2:2, 3 4:4:4
    uint32_t conformance_window_flag;    // offsets below present
    uint32_t conf_win_left_offset;       // in chroma units
    uint32_t conf_win_right_offset;
    uint32_t conf_win_top_offset;
    uint32_t conf_win_bottom_offset;
    uint32_t bit_depth_luma_minus8;   // luma bit depth - 8
    uint32_t bit_depth_chroma_minus8; // chroma bit depth - 8
} H265_SPS;

typedef struct {
    uint32_t width;               // luma samples after cropping
    uint32_t height;              // luma samples after cropping
    uint32_t log2_max_frame_num;  // coded value + 4
    uint32_t pic_order_cnt_type;  // 0, 1 or 2
    uint32_t log2_max_poc_lsb;    // coded value + 4
    uint32_t chroma_format_idc;   // 1 unless signalled
    uint32_t frame_mbs_only_flag; // 0 for field/MBAFF coding
} H264_SPS;

// Stores width and height when found; leaves them untouched otherwise.
void avc_parse_video_size(int codec, const uint8_t *data, int len, int *width, int *height);
// The same for a frame already split (bitstream/au_split.h): the sequence
// parameter sets are read from the split's units, no start code is
// searched. A split that could not list every unit (past AU_UNITS_MAX)
// falls back to the walk of avc_parse_video_size.
void avc_parse_video_size_split(const uint8_t *data, int len, const AU_SPLIT *split, int *width,
                                int *height);
// Parses the SPS bytes after the two-byte NAL header; 0 or -1.
int h265_parser_parse(H265_SPS *sps, const uint8_t *payload, int len);
// Parses the SPS bytes after the one-byte NAL header.
void h264_parser_parse(H264_SPS *sps, const uint8_t *payload, int len);

#endif
