// CPU cost of re-encoding one camera's G.711 sound to AAC (decode, gather,
// encode) per second of audio, beside the cost of recording the same
// camera's video (one second of H.264 into the MPEG-TS writer). The
// "core_pct" counter is the share of one core that one second of media
// per second costs.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "bitstream/nalu.h"
#include "media/audio_codec.h"
#include "media/ts.h"

// G.711 µ-law of one sample (ITU-T G.711, with the usual bias of 0x84).
static uint8_t ulaw(int16_t pcm)
{
    int sign = pcm < 0 ? 0x80 : 0;
    int v = pcm < 0 ? -(int)pcm : pcm;
    if (v > 32635) {
        v = 32635;
    }
    v += 0x84;
    int exp = 7;
    for (int mask = 0x4000; (v & mask) == 0 && exp > 0; mask >>= 1) {
        exp--;
    }
    int mant = (v >> (exp + 3)) & 0x0F;
    return (uint8_t)~(sign | (exp << 4) | mant);
}

static void to_encoder(AVFrame *frame, void *user)
{
    ((CAudioEncoder *)user)->pushFrame(frame);
}

static void count_packet(uint8_t *, int, int, void *user)
{
    ++*(int *)user;
}

static void core_share(benchmark::State &state)
{
    // time / (0.01 × iterations): percent of a core per second of media.
    state.counters["core_pct"] =
        benchmark::Counter(0.01, benchmark::Counter::kIsIterationInvariantRate |
                                     benchmark::Counter::kInvert);
}

static void BM_ReencodeG711Second(benchmark::State &state)
{
    std::vector<uint8_t> second(8000);
    for (int i = 0; i < 8000; i++) {
        second[i] = ulaw((int16_t)(8000 * sin(2 * M_PI * 1000 * i / 8000.0)));
    }
    CAudioDecoder dec;
    CAudioEncoder enc;
    AENC_PARAMS p = {8000, 1, AV_SAMPLE_FMT_S16, AUDIO_CODEC_AAC, 8000, 1, 0, AV_SAMPLE_FMT_S16};
    if (!dec.init(audio_codec_id(AUDIO_CODEC_G711U), 8000, 1, 0) || !enc.init(&p)) {
        state.SkipWithError("codec set-up failed");
        return;
    }
    int packets = 0;
    enc.addCallback(count_packet, &packets);
    dec.setCallback(to_encoder, &enc);
    for (auto _ : state) {
        for (int off = 0; off < 8000; off += 160) { // 50 RTP packets of 20 ms
            dec.decode(second.data() + off, 160, AV_NOPTS_VALUE);
        }
    }
    benchmark::DoNotOptimize(packets);
    core_share(state);
}
BENCHMARK(BM_ReencodeG711Second)->Unit(benchmark::kMillisecond);

static void BM_RecordVideoSecond(benchmark::State &state)
{
    std::string es;
    FILE *f = fopen(CK_FIXTURES "/h264_360.264", "rb");
    if (f == NULL) {
        state.SkipWithError("run the tests once first: fixtures/h264_360.264 is missing");
        return;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        es.append(buf, n);
    }
    fclose(f);
    // 25 access units: one second of the camera's pictures.
    std::vector<std::string> frames;
    const uint8_t *p = (const uint8_t *)es.data();
    int left = (int)es.size();
    std::string au;
    while (left > 0 && frames.size() < 25) {
        int sc = 0, ul = 0;
        const uint8_t *next = avc_nalu_split(p, left, &sc, &ul);
        if (next == NULL) {
            break;
        }
        const uint8_t *unit = next - ul - sc;
        au.append((const char *)unit, (size_t)(ul + sc));
        int t = avc_nalu_type(next - ul, ul);
        if (t == 1 || t == 5) {
            frames.push_back(au);
            au.clear();
        }
        left -= (int)(next - p);
        p = next;
    }
    TSCTX *ts = ts_write_open("/dev/null");
    ts_set_video_info(ts, 25, 640, 360, "H264");
    ts_update_header(ts);
    uint32_t clock = 0;
    for (auto _ : state) {
        for (const auto &fr : frames) {
            const uint8_t *d = (const uint8_t *)fr.data();
            int key = avc_frame_is_key(d, (int)fr.size(), VIDEO_CODEC_H264);
            ts_write_video(ts, d, (int)fr.size(), clock += 3600, key);
        }
    }
    ts_write_close(ts);
    core_share(state);
}
BENCHMARK(BM_RecordVideoSecond)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
