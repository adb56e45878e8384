// The NAL-unit walkers, key-frame tests and picture-size parsers, on
// frames as cameras send them (start codes and units of any shape).
#include <stdlib.h>

#include "bitstream/au_split.h"
#include "bitstream/nalu.h"
#include "bitstream/video_size.h"
#include "fuzz/fuzzkit.h"

static bool visit(const uint8_t *unit, int len, void *user)
{
    (*(int *)user)++;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FkReader in{data, size};
    int codec = in.u8() & 1 ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264;
    std::string f = in.rest();
    const uint8_t *p = (const uint8_t *)f.data();
    int len = (int)f.size();
    int units = 0;
    avc_nalu_walk(p, len, visit, &units);
    // The split made once says what the searches say.
    AU_SPLIT split;
    au_split(p, len, codec, &split);
    if (split.total != units || split.has_pic != avc_frame_has_pic(p, len, codec) ||
        split.key != avc_frame_is_key(p, len, codec) ||
        split.has_sps != avc_frame_has_sps(p, len, codec)) {
        abort();
    }
    video_frame_is_key(p, len, codec);
    mpeg4_frame_is_key(p, len);
    int w = 0, h = 0;
    avc_parse_video_size(codec, p, len, &w, &h);
    // The parameter-set parsers on the bare payload.
    H264_SPS s4;
    h264_parser_parse(&s4, p, len);
    H265_SPS s5;
    h265_parser_parse(&s5, p, len);
    return 0;
}
