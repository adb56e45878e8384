// This file implements the one split of an access unit into its NAL units
// and the tests read from it (picture, key frame, sequence parameter set).
#include "bitstream/au_split.h"

#include <string.h>

#include "bitstream/nalu.h"

// What one unit's header byte says, by the rules of bitstream/nalu.cpp.
static bool au_is_pic(int codec, int type)
{
    if (codec == VIDEO_CODEC_H264) {
        return type == H264_NAL_SLICE || type == H264_NAL_IDR;
    }
    return type <= 21 || (type >= 36 && type <= 38);
}

static bool au_is_key(int codec, int type, int index)
{
    if (codec == VIDEO_CODEC_H264) {
        return type == H264_NAL_IDR || (index == 0 && (type == H264_NAL_SPS || type == H264_NAL_PPS));
    }
    return (type >= 16 && type <= 21) ||
           (index == 0 && (type == HEVC_NAL_VPS || type == HEVC_NAL_SPS || type == HEVC_NAL_PPS));
}

static int au_type(int codec, uint8_t header)
{
    return codec == VIDEO_CODEC_H264 ? header & 0x1F : (header >> 1) & 0x3F;
}

// Judges one unit header: the key decision is made by the first header
// that is a key unit or a picture. As the searches of nalu.cpp do, every
// start code with a byte after it counts (index), even one followed at once
// by the next start code, whose unit the list leaves out.
static void au_judge(AU_SPLIT *s, uint8_t header, int index, bool *decided)
{
    int type = au_type(s->codec, header);
    bool pic = au_is_pic(s->codec, type);
    bool key = au_is_key(s->codec, type, index);
    if (!*decided && (pic || key)) {
        s->key = key;
        *decided = true;
    }
    if (pic) {
        s->has_pic = 1;
    }
    if (type == (s->codec == VIDEO_CODEC_H264 ? H264_NAL_SPS : HEVC_NAL_SPS)) {
        s->has_sps = 1;
    }
}

// Lists one unit while there is room.
static void au_list(AU_SPLIT *s, const uint8_t *data, int off, int len, int sc)
{
    s->total++;
    if (s->count < AU_UNITS_MAX) {
        AU_UNIT *u = &s->units[s->count++];
        u->off = off;
        u->len = len;
        u->sc = (uint8_t)sc;
        u->type = (uint8_t)au_type(s->codec, data[off]);
    }
}

void au_split(const uint8_t *data, int len, int codec, AU_SPLIT *out)
{
    out->codec = codec;
    out->count = 0;
    out->total = 0;
    out->has_pic = 0;
    out->key = 0;
    out->has_sps = 0;
    out->bare = 0;
    if (codec != VIDEO_CODEC_H264 && codec != VIDEO_CODEC_H265) {
        out->has_pic = 1;
        out->key = video_frame_is_key(data, len, codec);
        return;
    }
    if (data == NULL || len <= 0) {
        return;
    }
    const uint8_t *end = data + len;
    const uint8_t *sc = avc_start_code_find(data, end);
    bool decided = false;
    if (sc == end) {
        au_judge(out, data[0], 0, &decided); // no start code: one unit
        au_list(out, data, 0, len, 0);
        return;
    }
    for (int index = 0; sc < end; index++) {
        int sc_len = sc[2] == 1 ? 3 : 4;
        const uint8_t *unit = sc + sc_len;
        if (unit >= end) {
            out->bare++;
            break;
        }
        au_judge(out, *unit, index, &decided);
        const uint8_t *next = avc_start_code_find(unit, end);
        if (next > unit) {
            au_list(out, data, (int)(unit - data), (int)(next - unit), sc_len);
        } else {
            out->bare++;
        }
        sc = next;
    }
}

bool au_has_pic(const AU_SPLIT *split, const uint8_t *data, int len, int codec)
{
    if (split != NULL && split->codec == codec) {
        return split->has_pic != 0;
    }
    return avc_frame_has_pic(data, len, codec);
}

bool au_has_sps(const AU_SPLIT *split, const uint8_t *data, int len, int codec)
{
    if (split != NULL && split->codec == codec) {
        return split->has_sps != 0;
    }
    return avc_frame_has_sps(data, len, codec);
}
