// Throughput of the MPEG-TS demultiplexer on a transport stream held in
// memory (the fixture recording, repeated), fed in SRT-sized messages of
// 1316 bytes, with a callback that only counts.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>

#include "bench/benchkit.h"
#include "sources/ts_parser.h"

// The fixture recording, cut to whole SRT messages.
static std::string load_ts()
{
    std::string s = bench_read_file(CK_FIXTURES "/h264_aac.ts");
    return s.substr(0, s.size() - s.size() % 1316);
}

static void BM_TsDemux(benchmark::State &state)
{
    std::string ts = load_ts();
    if (ts.empty()) {
        state.SkipWithError("no fixture: run the tests once first");
        return;
    }
    TSPARSER p;
    ts_parser_init(&p);
    long pes = 0;
    ts_parser_set_callback(
        &p, [](uint8_t *, int, const TSPES *, void *u) { ++*(long *)u; }, nullptr, &pes);
    for (auto _ : state) {
        for (size_t at = 0; at < ts.size(); at += 1316) {
            ts_parser_parse(&p, (const uint8_t *)ts.data() + at, 1316);
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)ts.size());
    state.counters["pes"] = (double)pes;
    ts_parser_deinit(&p);
}
BENCHMARK(BM_TsDemux)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
