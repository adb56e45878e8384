// RTP depacketizers driven by a packet sequence built from the input:
// the first byte picks the depacketizer and its settings, then packets
// follow as a 2-byte length and their bytes. Sequence numbers, SSRC,
// marker bits and payload types come from the input too, so losses,
// repeats, fragments and aggregates all occur.
#include <string.h>

#include "fuzz/fuzzkit.h"
#include "rtp/rtp_rx.h"

static int frame_cb(uint8_t *data, int len, uint32_t ts, uint16_t seq, void *user)
{
    // Every byte of a frame handed out must be readable.
    volatile uint8_t sum = 0;
    for (int i = 0; i < len; i++) {
        sum += data[i];
    }
    (void)sum;
    return 0;
}

template <typename RX, typename INIT, typename FEED, typename FREE>
static void run(FkReader &in, RX &rx, INIT init, FEED feed, FREE deinit,
                void (*setup)(RX &, FkReader &) = nullptr)
{
    memset(&rx, 0, sizeof(rx));
    if (!init(&rx, frame_cb, nullptr)) {
        return;
    }
    if (setup != nullptr) {
        setup(rx, in);
    }
    for (int n = 0; n < 2000 && in.left > 0; n++) {
        std::string p = in.take(in.u16() % 1600);
        feed(&rx, (uint8_t *)p.data(), (int)p.size());
    }
    deinit(&rx);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FkReader in{data, size};
    uint8_t kind = in.u8();
    switch (kind % 7) {
    case 0: {
        H264RXI r;
        run(in, r, h264_rxi_init, h264_rtp_rx, h264_rxi_deinit);
        break;
    }
    case 1: {
        H265RXI r;
        run(in, r, h265_rxi_init, h265_rtp_rx, h265_rxi_deinit,
            +[](H265RXI &r, FkReader &in) { r.donl = in.u8() & 1; });
        break;
    }
    case 2: {
        MPEG4RXI r;
        run(in, r, mpeg4_rxi_init, mpeg4_rtp_rx, mpeg4_rxi_deinit,
            +[](MPEG4RXI &r, FkReader &in) {
                std::string cfg = in.take(in.u8());
                mpeg4_set_config(&r, (const uint8_t *)cfg.data(), (int)cfg.size());
            });
        break;
    }
    case 3: {
        MJPEGRXI r;
        run(in, r, mjpeg_rxi_init, mjpeg_rtp_rx, mjpeg_rxi_deinit,
            +[](MJPEGRXI &r, FkReader &in) {
                r.width = in.u16() % 8192;
                r.height = in.u16() % 8192;
            });
        break;
    }
    case 4: {
        AACRXI r;
        run(in, r, aac_rxi_init, aac_rtp_rx, aac_rxi_deinit, +[](AACRXI &r, FkReader &in) {
            r.sizelength = in.u8() % 33;
            r.indexlength = in.u8() % 33;
            r.indexdeltalength = in.u8() % 33;
        });
        break;
    }
    case 5: {
        // The StreamMuxConfig comes first, as the session description
        // gives it.
        LATMRXI r;
        run(in, r, latm_rxi_init, latm_rtp_rx, latm_rxi_deinit, +[](LATMRXI &r, FkReader &in) {
            std::string cfg = in.take(in.u8() % 64);
            uint8_t asc[64];
            latm_parse_config(&r, (const uint8_t *)cfg.data(), (int)cfg.size(), asc, sizeof(asc));
        });
        break;
    }
    default: {
        PCMRXI r;
        run(in, r, pcm_rxi_init, pcm_rtp_rx, pcm_rxi_deinit,
            +[](PCMRXI &r, FkReader &in) { r.frame_per_packet = in.u8() & 1; });
        break;
    }
    }
    return 0;
}
