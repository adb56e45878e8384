// The configuration file: the XML reader and the settings taken from it.
#include <string.h>

#include "core/ckp_config.h"
#include "fuzz/fuzzkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fk_write_file(data, size, "cfg");
    CKP_CONFIG cfg;
    memset(&cfg, 0, sizeof(cfg));
    if (ckp_read_config(path.c_str(), &cfg)) {
        for (CKP_STREAM *s = cfg.streams; s != NULL; s = s->next) {
            if (strnlen(s->url, sizeof(s->url)) == sizeof(s->url) ||
                strnlen(s->savepath, sizeof(s->savepath)) == sizeof(s->savepath)) {
                __builtin_trap(); // a setting left without its end
            }
        }
    }
    ckp_free_streams(&cfg);
    return 0;
}
