// This file implements the picture-size parsers: the H.264 and H.265
// sequence parameter sets, the JPEG marker walk and the MPEG-4 VOL header.
#include "bitstream/video_size.h"

#include <string.h>

#include "base/log.h"
#include "bitstream/bits.h"
#include "bitstream/nalu.h"

// Skips one scaling list; false when a delta_scale lies outside -128..127
// (the SPS is damaged and gives no size).
static bool h264_skip_scaling_list(BITREADER *br, int size)
{
    // Both start at 8, the value the first delta is added to. A next of 0 ends the coded part: a
    // first delta of -8 gives (8 - 8 + 256) % 256 = 0, so no more bits are read and the remaining
    // entries only repeat last.
    int last = 8;
    int next = 8;
    for (int j = 0; j < size; j++) {
        if (next != 0) {
            int32_t delta = bits_read_se(br);
            // The overlong test is needed beside the range test, because a code too long to hold
            // comes back from bits_read_se as 0, which is within the range.
            if (br->overlong || delta < -128 || delta > 127) {
                return false;
            }
            // Adding 256 keeps the sum positive before the remainder: last is never below 1 and
            // delta never below -128.
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

// Reads the fields strictly in stream order, since each code's position depends on the ones before
// it; even unused values must be read to stay aligned. The struct is cleared first, so an early
// return leaves width and height at 0, which callers take as no size.
void h264_parser_parse(H264_SPS *sps, const uint8_t *payload, int len)
{
    memset(sps, 0, sizeof(*sps));
    BITREADER br;
    bits_init(&br, payload, (uint32_t)len);
    uint32_t profile_idc = bits_read(&br, 8);
    bits_skip(&br, 16);
    bits_read_ue(&br); // seq_parameter_set_id
    uint32_t chroma_format_idc = 1;
    uint32_t separate_colour_plane = 0;
    if (profile_idc >= 100) {
        chroma_format_idc = bits_read_ue(&br);
        if (chroma_format_idc == 3) {
            separate_colour_plane = bits_read1(&br);
        }
        bits_read_ue(&br); // bit_depth_luma_minus8
        bits_read_ue(&br); // bit_depth_chroma_minus8
        bits_read1(&br);   // qpprime_y_zero_transform_bypass_flag
        if (bits_read1(&br)) {
            for (int i = 0; i < 8; i++) {
                if (bits_read1(&br) && !h264_skip_scaling_list(&br, i < 6 ? 16 : 64)) {
                    return;
                }
            }
        }
    }
    sps->chroma_format_idc = chroma_format_idc;
    sps->log2_max_frame_num = bits_read_ue(&br) + 4;
    sps->pic_order_cnt_type = bits_read_ue(&br);
    if (sps->pic_order_cnt_type == 0) {
        sps->log2_max_poc_lsb = bits_read_ue(&br) + 4;
    } else if (sps->pic_order_cnt_type == 1) {
        bits_read1(&br);
        bits_read_se(&br);
        bits_read_se(&br);
        uint32_t n = bits_read_ue(&br);
        // The standard allows at most 255 entries here, so the cap changes nothing for a valid SPS
        // but stops a damaged count from looping billions of times.
        for (uint32_t i = 0; i < n && i < 256; i++) {
            bits_read_se(&br);
        }
    }
    bits_read_ue(&br); // max_num_ref_frames
    bits_read1(&br);   // gaps_in_frame_num_value_allowed_flag
    uint32_t w_mbs = bits_read_ue(&br) + 1;
    uint32_t h_map = bits_read_ue(&br) + 1;
    uint32_t frame_mbs_only = bits_read1(&br);
    sps->frame_mbs_only_flag = frame_mbs_only;
    if (!frame_mbs_only) {
        bits_read1(&br); // mb_adaptive_frame_field_flag
    }
    bits_read1(&br); // direct_8x8_inference_flag
    uint32_t crop_l = 0, crop_r = 0, crop_t = 0, crop_b = 0;
    if (bits_read1(&br)) {
        crop_l = bits_read_ue(&br);
        crop_r = bits_read_ue(&br);
        crop_t = bits_read_ue(&br);
        crop_b = bits_read_ue(&br);
    }
    uint32_t crop_x, crop_y;
    // Planes coded separately are treated like monochrome: cropping then counts single luma
    // columns rather than chroma units.
    uint32_t chroma_array_type = separate_colour_plane ? 0 : chroma_format_idc;
    if (chroma_array_type == 0) {
        crop_x = 1;
        crop_y = 2 - frame_mbs_only;
    } else {
        // A crop step covers one chroma sample: 2x2 luma samples for 4:2:0, 2x1 for 4:2:2 and 1x1
        // for 4:4:4. Rows double again when frame_mbs_only is 0, as the height is then counted in
        // fields.
        uint32_t sub_w = chroma_array_type == 3 ? 1 : 2;
        uint32_t sub_h = chroma_array_type == 1 ? 2 : 1;
        crop_x = sub_w;
        crop_y = sub_h * (2 - frame_mbs_only);
    }
    // The products are 64-bit so that huge coded values reach the range test unwrapped. For 1080p,
    // 120 macroblocks give 1920 and 68 map units give 1088; a bottom crop of 4 with crop_y 2
    // removes 8 rows, leaving 1080.
    uint64_t w = 16ull * w_mbs;
    uint64_t h = 16ull * (2 - frame_mbs_only) * h_map;
    uint64_t cx = (uint64_t)crop_x * ((uint64_t)crop_l + crop_r);
    uint64_t cy = (uint64_t)crop_y * ((uint64_t)crop_t + crop_b);
    // Absurd values from a damaged unit give no size rather than a wrap.
    if (br.overlong || w > 65535 || h > 65535 || cx >= w || cy >= h) {
        return;
    }
    sps->width = (uint32_t)(w - cx);
    sps->height = (uint32_t)(h - cy);
}

// Keeps the general profile and level and steps over the rest, so that the reader stands at the
// SPS id afterwards. The caller must have limited max_sub_layers_minus1 to 6, which keeps the flag
// arrays in bounds.
static void h265_profile_tier_level(BITREADER *br, uint32_t max_sub_layers_minus1, H265_SPS *sps)
{
    bits_skip(br, 2 + 1); // profile_space, tier_flag
    sps->general_profile_idc = bits_read(br, 5);
    bits_skip(br, 32 + 4 + 44); // compatibility, source flags, reserved
    sps->general_level_idc = bits_read(br, 8);
    uint32_t profile_present[8] = {0};
    uint32_t level_present[8] = {0};
    for (uint32_t i = 0; i < max_sub_layers_minus1; i++) {
        profile_present[i] = bits_read1(br);
        level_present[i] = bits_read1(br);
    }
    if (max_sub_layers_minus1 > 0) {
        // Once any sub-layer is present, the flag pairs are padded to eight: with 2 sub-layers, 2
        // pairs were read and 6 more are skipped, 16 bits in all.
        for (uint32_t i = max_sub_layers_minus1; i < 8; i++) {
            bits_skip(br, 2);
        }
    }
    for (uint32_t i = 0; i < max_sub_layers_minus1; i++) {
        if (profile_present[i]) {
            // A sub-layer profile has the layout of the general one without its level: 2 + 1 + 5 +
            // 32 + 4 + 44 = 88 bits.
            bits_skip(br, 88);
        }
        if (level_present[i]) {
            bits_skip(br, 8);
        }
    }
}

// Works in two passes: the payload is first copied without its emulation prevention bytes, then
// the fields are read from the copy up to the bit depths; what follows them is not parsed.
int h265_parser_parse(H265_SPS *sps, const uint8_t *payload, int len)
{
    memset(sps, 0, sizeof(*sps));
    // The 512 limit matches buf below. The copy never writes more bytes than it consumes, so this
    // test alone keeps it in bounds.
    if (payload == NULL || len <= 0 || len > 512) {
        return -1;
    }
    uint8_t buf[512];
    int n = 0;
    for (int i = 0; i < len; i++) {
        if (i + 2 < len && payload[i] == 0 && payload[i + 1] == 0) {
            // An encoder puts a 03 after two zero bytes so that the payload cannot imitate a start
            // code. Only the zeros are kept: 00 00 03 01 becomes 00 00 01, with the loop's own
            // increment stepping past the 03.
            if (payload[i + 2] == 3) {
                buf[n++] = 0;
                buf[n++] = 0;
                i += 2;
                continue;
            }
            // Two zeros followed by 00, 01 or 02 cannot occur inside a NAL unit, so the SPS data
            // ends here.
            if (payload[i + 2] <= 2) {
                break;
            }
        }
        buf[n++] = payload[i];
    }
    BITREADER br;
    bits_init(&br, buf, (uint32_t)n);
    bits_skip(&br, 4); // sps_video_parameter_set_id
    sps->sps_max_sub_layers_minus1 = bits_read(&br, 3);
    // Three bits can hold 7, the one value refused here, before it sizes the loops of
    // h265_profile_tier_level.
    if (sps->sps_max_sub_layers_minus1 > 6) {
        LOGF(LOG_ERROR, "sps_max_sub_layers_minus1[%d]>6!!!", sps->sps_max_sub_layers_minus1);
        return -1;
    }
    bits_skip(&br, 1); // sps_temporal_id_nesting_flag
    h265_profile_tier_level(&br, sps->sps_max_sub_layers_minus1, sps);
    sps->sps_seq_parameter_set_id = bits_read_ue(&br);
    sps->chroma_format_idc = bits_read_ue(&br);
    if (sps->chroma_format_idc > 3) {
        LOGF(LOG_ERROR, "chroma_format_idc[%d]!!!", sps->chroma_format_idc);
        return -1;
    }
    if (sps->chroma_format_idc == 3) {
        sps->separate_colour_plane_flag = bits_read1(&br);
    }
    sps->pic_width_in_luma_samples = bits_read_ue(&br);
    sps->pic_height_in_luma_samples = bits_read_ue(&br);
    sps->conformance_window_flag = bits_read1(&br);
    if (sps->conformance_window_flag) {
        sps->conf_win_left_offset = bits_read_ue(&br);
        sps->conf_win_right_offset = bits_read_ue(&br);
        sps->conf_win_top_offset = bits_read_ue(&br);
        sps->conf_win_bottom_offset = bits_read_ue(&br);
    }
    sps->bit_depth_luma_minus8 = bits_read_ue(&br);
    sps->bit_depth_chroma_minus8 = bits_read_ue(&br);
    return 0;
}

// Carries the codec into size_visit and the size out of it; a width and height still 0 after the
// scan mean that none was found.
typedef struct {
    int codec;
    int width;
    int height;
} SIZE_SCAN;

// Serves both as the callback of avc_nalu_walk and in the loop over a split's units: true asks for
// the next unit, false ends the scan. The unit must hold at least its first header byte.
static bool size_visit(const uint8_t *unit, int len, void *user)
{
    SIZE_SCAN *s = (SIZE_SCAN *)user;
    if (s->codec == VIDEO_CODEC_H264) {
        if ((unit[0] & 0x1F) != H264_NAL_SPS) {
            return true;
        }
        H264_SPS sps;
        h264_parser_parse(&sps, unit + 1, len - 1);
        s->width = (int)sps.width;
        s->height = (int)sps.height;
        return false; // only the first SPS counts
    }
    if (((unit[0] >> 1) & 0x3F) != HEVC_NAL_SPS || len < 2) {
        return true;
    }
    H265_SPS sps;
    // A refused H.265 SPS does not end the scan, so a later one in the same frame can still give
    // the size; the H.264 branch stops at its first SPS whatever the parse gave.
    if (h265_parser_parse(&sps, unit + 2, len - 2) != 0) {
        return true;
    }
    // The parser passes the coded sizes on unchecked, and a code too long to hold reads as
    // 0xFFFFFFFF, so the limit is applied before the casts to int.
    if (sps.pic_width_in_luma_samples > 65535 || sps.pic_height_in_luma_samples > 65535) {
        return true;
    }
    s->width = (int)sps.pic_width_in_luma_samples;
    s->height = (int)sps.pic_height_in_luma_samples;
    return false;
}

static bool jpeg_size(const uint8_t *data, int len, int *width, int *height)
{
    int64_t pos = 0;
    // The bound keeps pos + 8, the farthest byte read below, inside the data.
    while (pos < (int64_t)len - 8) {
        if (data[pos] != 0xFF) {
            return false;
        }
        uint8_t marker = data[pos + 1];
        if (marker == 0xC0) {
            *height = (data[pos + 5] << 8) | data[pos + 6];
            *width = (data[pos + 7] << 8) | data[pos + 8];
            return true;
        }
        // The start-of-image marker has no length field, so only its two bytes are passed.
        if (marker == 0xD8) {
            pos += 2;
        } else {
            // The segment length counts its own two bytes but not the marker: a segment at 2 with
            // length 16 puts the next marker at 20.
            pos += 2 + ((data[pos + 2] << 8) | data[pos + 3]);
        }
    }
    return false;
}

// Finds the first video object layer header, start code values 0x20 to 0x2F, and reads its fields
// in order up to the size. The outputs are written only on success.
static bool mpeg4_size(const uint8_t *data, int len, int *width, int *height)
{
    const uint8_t *end = data + len;
    const uint8_t *p = data;
    const uint8_t *vol = NULL;
    while ((p = avc_start_code_find(p, end)) < end) {
        if (p[0] == 0 && p[1] == 0 && p[2] == 0) {
            p++; // 4-byte form: look at the 00 00 01 itself
        }
        if (p + 3 < end && p[3] >= 0x20 && p[3] <= 0x2F) {
            vol = p + 4;
            break;
        }
        p += 3;
    }
    if (vol == NULL) {
        return false;
    }
    // The reader ends at the next start code, so a truncated header reads as zeros instead of
    // running into the unit behind it.
    const uint8_t *vol_end = avc_start_code_find(vol, end);
    BITREADER br;
    bits_init(&br, vol, (uint32_t)(vol_end - vol));
    bits_read1(&br);   // random_accessible_vol
    bits_read(&br, 8); // video_object_type_indication
    uint32_t verid = 1;
    if (bits_read1(&br)) { // is_object_layer_identifier
        verid = bits_read(&br, 4);
        bits_read(&br, 3);
    }
    if (bits_read(&br, 4) == 15) { // aspect_ratio_info: extended PAR
        bits_read(&br, 8);
        bits_read(&br, 8);
    }
    if (bits_read1(&br)) { // vol_control_parameters
        bits_read(&br, 2); // chroma_format
        bits_read1(&br);   // low_delay
        if (bits_read1(&br)) {
            // The VBV fields, marker bits included: 15+1+15+1+15+1+3+11+1+15+1 = 79 bits.
            bits_skip(&br, 79);
        }
    }
    uint32_t shape = bits_read(&br, 2);
    if (shape == 3 && verid != 1) {
        bits_read(&br, 4);
    }
    bits_read1(&br); // marker
    uint32_t resolution = bits_read(&br, 16);
    bits_read1(&br);       // marker
    if (bits_read1(&br)) { // fixed_vop_rate
        // The fixed time increment takes as many bits as resolution - 1 needs, at least one: 25
        // gives 24 and so 5 bits. A wrong width here would shift the picture size read below.
        int nbits = 1;
        uint32_t v = resolution > 0 ? resolution - 1 : 0;
        while (nbits < 16 && (v >> nbits) != 0) {
            nbits++;
        }
        bits_read(&br, nbits);
    }
    // Only a rectangular layer, shape 0, is read for its size.
    if (shape != 0) {
        return false;
    }
    bits_read1(&br);
    uint32_t w = bits_read(&br, 13);
    bits_read1(&br);
    uint32_t h = bits_read(&br, 13);
    *width = (int)w;
    *height = (int)h;
    return true;
}

void avc_parse_video_size(int codec, const uint8_t *data, int len, int *width, int *height)
{
    if (data == NULL || len <= 4 || width == NULL || height == NULL) {
        return;
    }
    int w = 0, h = 0;
    const char *name = NULL;
    if (codec == VIDEO_CODEC_H264 || codec == VIDEO_CODEC_H265) {
        SIZE_SCAN s = {codec, 0, 0};
        avc_nalu_walk(data, len, size_visit, &s);
        w = s.width;
        h = s.height;
        name = codec == VIDEO_CODEC_H264 ? "H264" : "H265";
    } else if (codec == VIDEO_CODEC_JPEG) {
        // The result can be ignored, because w and h stay 0 on failure and the test below then
        // stores nothing.
        jpeg_size(data, len, &w, &h);
        name = "MJPEG";
    } else if (codec == VIDEO_CODEC_MP4) {
        mpeg4_size(data, len, &w, &h);
        name = "MPEG4";
    }
    // Both must be positive, so the caller never gets half a size. An unhandled codec leaves both
    // at 0, and the null name is never logged.
    if (w > 0 && h > 0) {
        *width = w;
        *height = h;
        LOGF(LOG_INFO, "%s width[%d],height[%d]", name, w, h);
    }
}

void avc_parse_video_size_split(const uint8_t *data, int len, const AU_SPLIT *split, int *width,
                                int *height)
{
    // Without a split the codec is NONE. The test below then short-circuits before reading the
    // split's counts, and the fallback stores nothing.
    int codec = split != NULL ? split->codec : VIDEO_CODEC_NONE;
    if ((codec != VIDEO_CODEC_H264 && codec != VIDEO_CODEC_H265) || split->count < split->total) {
        avc_parse_video_size(codec, data, len, width, height);
        return;
    }
    if (data == NULL || len <= 4 || width == NULL || height == NULL) {
        return;
    }
    SIZE_SCAN s = {codec, 0, 0};
    for (int i = 0; i < split->count; i++) {
        // Offsets count from the frame's start, so data must be the very frame the split was made
        // from.
        const AU_UNIT *u = &split->units[i];
        if (!size_visit(data + u->off, u->len, &s)) {
            break;
        }
    }
    if (s.width > 0 && s.height > 0) {
        *width = s.width;
        *height = s.height;
        LOGF(LOG_INFO, "%s width[%d],height[%d]", codec == VIDEO_CODEC_H264 ? "H264" : "H265",
             s.width, s.height);
    }
}
