// The MPEG-TS demultiplexer on a transport stream as an SRT sender gives
// it: messages of the sizes the input's first bytes choose, tables,
// adaptation fields, PES of any length, continuity gaps.
#include <string.h>

#include "fuzz/fuzzkit.h"
#include "sources/ts_parser.h"

static void on_pes(uint8_t *data, int len, const TSPES *pes, void *user)
{
    volatile uint8_t sum = 0;
    for (int i = 0; i < len; i++) {
        sum += data[i]; // every byte handed out must be readable
    }
    if (len > 0) {
        data[0] ^= 0xFF; // and writable, as the callee may rewrite it
    }
    (void)sum;
}

static bool want(int stream_type, int pid, void *user)
{
    return (pid & 1) == 0 || stream_type == 0x0F; // some streams, not all
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FkReader in{data, size};
    int message = in.u16() % 2048 + 1;
    std::string ts = in.rest();
    TSPARSER parser;
    memset(&parser, 0, sizeof(parser));
    if (!ts_parser_init(&parser)) {
        return 0;
    }
    ts_parser_set_callback(&parser, on_pes, want, nullptr);
    bool restarted = false;
    for (size_t at = 0; at < ts.size(); at += (size_t)message) {
        std::string m = ts.substr(at, (size_t)message);
        ts_parser_parse(&parser, (const uint8_t *)m.data(), (int)m.size());
        if (!restarted && at >= ts.size() / 2 && (message & 1)) {
            ts_parser_reset(&parser); // a sender that restarts
            restarted = true;
        }
    }
    ts_parser_deinit(&parser);
    return 0;
}
