// This file implements the NAL-unit routines: start-code search, splitting,
// unit types and the picture and key-frame tests.
#include "bitstream/nalu.h"

#include <stddef.h>
#include <string.h>

const uint8_t *avc_start_code_find(const uint8_t *p, const uint8_t *end)
{
    const uint8_t *start = p;
    if (p == NULL || end == NULL || end - p < 3) {
        return end;
    }
    const uint8_t *last = end - 3;
    while (p <= last) {
        // Skip quickly over bytes that cannot hold the 01 of a start code.
        if (p[2] > 1) {
            p += 3;
            continue;
        }
        if (p[0] == 0 && p[1] == 0 && p[2] == 1) {
            if (p > start && p[-1] == 0) {
                return p - 1;
            }
            return p;
        }
        p++;
    }
    return end;
}

const uint8_t *avc_nalu_split(const uint8_t *data, int len, int *sc_len, int *unit_len)
{
    if (data == NULL || len <= 0) {
        *sc_len = 0;
        *unit_len = 0;
        return NULL;
    }
    const uint8_t *end = data + len;
    const uint8_t *sc = avc_start_code_find(data, end);
    if (sc == end) {
        *sc_len = 0;
        *unit_len = len;
        return NULL;
    }
    *sc_len = sc[2] == 1 ? 3 : 4;
    const uint8_t *payload = sc + *sc_len;
    const uint8_t *next = avc_start_code_find(payload, end);
    *unit_len = (int)(next - payload) + *sc_len;
    return next;
}

// Offset of the NAL header inside a unit that may carry its start code.
static int nalu_header_offset(const uint8_t *unit, int len)
{
    if (unit == NULL || len <= 0) {
        return -1;
    }
    if (unit[0] != 0 || len <= 3) {
        return 0;
    }
    if (len >= 5 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1) {
        return 4;
    }
    if (unit[1] == 0 && unit[2] == 1) {
        return 3;
    }
    return -1;
}

int avc_nalu_type(const uint8_t *unit, int len)
{
    int off = nalu_header_offset(unit, len);
    return off < 0 ? 0 : unit[off] & 0x1F;
}

int hevc_nalu_type(const uint8_t *unit, int len)
{
    int off = nalu_header_offset(unit, len);
    return off < 0 ? 0 : (unit[off] >> 1) & 0x3F;
}

void avc_nalu_walk(const uint8_t *data, int len, NALU_VISIT fn, void *user)
{
    const uint8_t *p = data;
    int left = len;
    while (p != NULL && left > 0) {
        int sc_len = 0;
        int unit_len = 0;
        const uint8_t *next = avc_nalu_split(p, left, &sc_len, &unit_len);
        if (next == NULL) {
            fn(p, left, user); // no start code: the rest is one unit
            return;
        }
        // Units start at the start code found in p, not necessarily at p.
        const uint8_t *sc = next - unit_len;
        if (unit_len - sc_len > 0 && !fn(sc + sc_len, unit_len - sc_len, user)) {
            return;
        }
        left -= (int)(next - p);
        p = next;
    }
}

// Calls fn with the header byte of every unit, stopping when it returns
// true. Only start codes are searched for: a unit's payload is skipped as
// part of the search for the next start code, and the scan ends at the
// first unit that decides the question.
typedef bool (*NALU_HEADER_TEST)(int index, uint8_t header, int codec);

// The header byte of the first unit that fn accepts (its place in the
// frame in *index), or NULL.
static const uint8_t *nalu_find_header(const uint8_t *data, int len, int codec, NALU_HEADER_TEST fn,
                                       int *index_out)
{
    const uint8_t *end = data + len;
    const uint8_t *sc = avc_start_code_find(data, end);
    if (sc == end) {
        *index_out = 0;
        return fn(0, data[0], codec) ? data : NULL; // no start code: one unit
    }
    for (int index = 0; sc < end; index++) {
        const uint8_t *hdr = sc + (sc[2] == 1 ? 3 : 4);
        if (hdr >= end) {
            return NULL;
        }
        if (fn(index, *hdr, codec)) {
            *index_out = index;
            return hdr;
        }
        sc = avc_start_code_find(hdr, end);
    }
    return NULL;
}

static bool nalu_scan_headers(const uint8_t *data, int len, int codec, NALU_HEADER_TEST fn)
{
    int index = 0;
    return nalu_find_header(data, len, codec, fn, &index) != NULL;
}

static bool is_pic_header(int index, uint8_t header, int codec)
{
    (void)index;
    if (codec == VIDEO_CODEC_H264) {
        int t = header & 0x1F;
        return t == H264_NAL_SLICE || t == H264_NAL_IDR;
    }
    int t = (header >> 1) & 0x3F;
    return t <= 21 || (t >= 36 && t <= 38);
}

bool avc_frame_has_pic(const uint8_t *data, int len, int codec)
{
    if (data == NULL || len <= 0 || (codec != VIDEO_CODEC_H264 && codec != VIDEO_CODEC_H265)) {
        return false;
    }
    return nalu_scan_headers(data, len, codec, is_pic_header);
}

static bool is_key_header(int index, uint8_t header, int codec)
{
    if (codec == VIDEO_CODEC_H264) {
        int t = header & 0x1F;
        return t == H264_NAL_IDR || (index == 0 && (t == H264_NAL_SPS || t == H264_NAL_PPS));
    }
    int t = (header >> 1) & 0x3F;
    return (t >= 16 && t <= 21) ||
           (index == 0 && (t == HEVC_NAL_VPS || t == HEVC_NAL_SPS || t == HEVC_NAL_PPS));
}

static bool is_key_or_pic_header(int index, uint8_t header, int codec)
{
    return is_key_header(index, header, codec) || is_pic_header(index, header, codec);
}

bool avc_frame_is_key(const uint8_t *data, int len, int codec)
{
    if (data == NULL || len <= 0 || (codec != VIDEO_CODEC_H264 && codec != VIDEO_CODEC_H265)) {
        return false;
    }
    // The first slice decides (the slices of one picture are all of one
    // kind): the rest of the frame is not searched.
    int index = 0;
    const uint8_t *hdr = nalu_find_header(data, len, codec, is_key_or_pic_header, &index);
    return hdr != NULL && is_key_header(index, *hdr, codec);
}

bool mpeg4_frame_is_key(const uint8_t *data, int len)
{
    if (data == NULL) {
        return false;
    }
    for (int i = 0; i + 4 < len; i++) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6) {
            return (data[i + 4] >> 6) == 0; // vop_coding_type 0: I-VOP
        }
    }
    return false;
}

bool video_frame_is_key(const uint8_t *data, int len, int codec)
{
    switch (codec) {
    case VIDEO_CODEC_H264:
    case VIDEO_CODEC_H265:
        return avc_frame_is_key(data, len, codec);
    case VIDEO_CODEC_MP4:
        return mpeg4_frame_is_key(data, len);
    default:
        return true;
    }
}

static bool is_sps_header(int index, uint8_t header, int codec)
{
    (void)index;
    if (codec == VIDEO_CODEC_H264) {
        return (header & 0x1F) == H264_NAL_SPS;
    }
    return ((header >> 1) & 0x3F) == HEVC_NAL_SPS;
}

bool avc_frame_has_sps(const uint8_t *data, int len, int codec)
{
    if (data == NULL || len <= 0 || (codec != VIDEO_CODEC_H264 && codec != VIDEO_CODEC_H265)) {
        return false;
    }
    return nalu_scan_headers(data, len, codec, is_sps_header);
}
