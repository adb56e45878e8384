// FLV tag bodies as an RTMP server sends them: video tags and their
// decoder configuration records (legacy and enhanced forms), the Annex B
// rewrite of length-prefixed units, audio tags, AAC configurations and
// onMetaData. The first byte picks the reader.
#include <vector>

#include "fuzz/fuzzkit.h"
#include "sources/flv_tag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FkReader in{data, size};
    uint8_t kind = in.u8();
    std::string b = in.rest();
    const uint8_t *p = (const uint8_t *)b.data();
    int len = (int)b.size();
    switch (kind % 3) {
    case 0: {
        FLV_VTAG tag;
        if (flv_video_tag(p, len, &tag) < 0) {
            break;
        }
        static FLV_VCFG cfg;
        int nal = 4;
        if (tag.kind == FLV_V_CONFIG && flv_video_config(tag.codec, tag.data, tag.len, &cfg) >= 0) {
            nal = cfg.nal_len_size;
        }
        int n = flv_annexb_size(tag.data, tag.len, nal);
        if (n >= 0) {
            std::vector<uint8_t> out((size_t)n + 1);
            if (flv_annexb_write(tag.data, tag.len, nal, out.data()) != n) {
                __builtin_trap(); // the size and the writing disagree
            }
        }
        break;
    }
    case 1: {
        FLV_ATAG tag;
        int rate = 0, channels = 0;
        if (flv_audio_tag(p, len, &tag) >= 0 && tag.kind == FLV_A_CONFIG) {
            flv_aac_config(tag.data, tag.len, &rate, &channels);
        }
        break;
    }
    default: {
        FLV_META meta;
        flv_metadata(p, len, &meta);
        break;
    }
    }
    return 0;
}
