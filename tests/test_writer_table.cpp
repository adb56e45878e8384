// Tests of the writer table (media/writer.h): each container's record,
// fed fixed frames under a clock that only moves when the test says,
// writes the very bytes of the writer's own calls, and a file that takes
// over from another through carry_over declares what the other declared.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bitstream/au_split.h"
#include "bitstream/nalu.h"
#include "media/avi.h"
#include "media/mp4.h"
#include "media/ts.h"
#include "media/writer.h"
#include "tests/mediakit.h"
#include "tests/testkit.h"

// The monotonic clock of this program: while g_clock_us is set, the
// writers read it (their stamps and rates come from it), so two feeds of
// the same frames give the same bytes.
static volatile int64_t g_clock_us;

extern "C" int clock_gettime(clockid_t id, struct timespec *ts)
{
    int64_t us = g_clock_us;
    if (us != 0 && id == CLOCK_MONOTONIC) {
        ts->tv_sec = us / 1000000;
        ts->tv_nsec = (long)(us % 1000000) * 1000;
        return 0;
    }
    return (int)syscall(SYS_clock_gettime, id, ts);
}

namespace
{

#define U8(s) ((const uint8_t *)(s).data())
#define LEN(s) ((int)(s).size())

const int kFrames = 50;                      // two seconds at 25 fps, key frames at 0 and 25
const uint8_t kAsc[2] = {0x12, 0x10};        // AAC LC, 44.1 kHz, stereo
const int64_t kStart = 1000LL * 1000 * 1000; // µs of the clock at the first frame

// One frame of the fixed feed: when it comes, and what.
struct Frame {
    int64_t at_us;
    bool video;
    std::string data;
    uint32_t ts; // 90 kHz for video, samples for audio
};

struct Feed {
    std::string sps, pps, extra;
    std::vector<Frame> frames; // in the order they come
};

Feed make_feed()
{
    Feed f;
    std::string es = tk_read(fixture("h264_360.264"));
    auto ps = param_sets(es, VIDEO_CODEC_H264);
    f.sps = ps[7];
    f.pps = ps[8];
    f.extra = f.sps + f.pps;
    auto pictures = split_avc_frames(es, VIDEO_CODEC_H264);
    for (int i = 0; i < kFrames; i++)
        f.frames.push_back({(int64_t)i * 40000, true, pictures[i], (uint32_t)i * 3600});
    auto aac = split_adts(tk_read(fixture("aac_44k_stereo.aac")));
    for (size_t i = 0; i * 1024 * 1000000 / 44100 < (size_t)kFrames * 40000 && i < aac.size(); i++)
        f.frames.push_back(
            {(int64_t)(i * 1024 * 1000000 / 44100), false, aac[i].substr(7), (uint32_t)(i * 1024)});
    std::stable_sort(f.frames.begin(), f.frames.end(),
                     [](const Frame &a, const Frame &b) { return a.at_us < b.at_us; });
    return f;
}

bool is_key(const std::string &f)
{
    return video_frame_is_key(U8(f), LEN(f), VIDEO_CODEC_H264);
}

// The same feed through a writer's own calls, as its callers made them
// before the table.
struct Direct {
    const char *name;
    const char *ext;
    const MEDIA_WRITER *record;
    void (*write)(const char *path, const Feed &f);
};

const MEDIA_TAKEN kUntaken = {};

void avi_direct(const char *path, const Feed &f)
{
    AVICTX *c = avi_write_open(path);
    ASSERT_NE(nullptr, c);
    c->discard_empty = 1;
    avi_set_video_info(c, 25, 0, 0, "H264");
    avi_set_video_extra(c, U8(f.extra), LEN(f.extra));
    avi_set_audio_info(c, 2, 44100, AVI_FMT_AAC);
    avi_set_audio_extra(c, kAsc, 2);
    avi_update_header(c);
    avi_write_nalu(c, NULL, 0, U8(f.sps), LEN(f.sps), U8(f.pps), LEN(f.pps));
    for (const auto &fr : f.frames) {
        g_clock_us = kStart + fr.at_us;
        if (fr.video) {
            c->v_taken = kUntaken;
            avi_write_video(c, U8(fr.data), LEN(fr.data), fr.ts, is_key(fr.data));
        } else {
            avi_write_audio(c, U8(fr.data), LEN(fr.data));
        }
    }
    avi_write_close(c);
}

void mp4_direct(const char *path, const Feed &f)
{
    MP4CTX *c = mp4_write_open(path);
    ASSERT_NE(nullptr, c);
    mp4_set_video_info(c, 25, 0, 0, "H264");
    mp4_set_audio_info(c, 2, 44100, MP4_FMT_AAC);
    mp4_set_audio_extra(c, kAsc, 2);
    mp4_update_header(c);
    mp4_write_nalu(c, NULL, 0, U8(f.sps), LEN(f.sps), U8(f.pps), LEN(f.pps));
    for (const auto &fr : f.frames) {
        g_clock_us = kStart + fr.at_us;
        std::string copy = fr.data; // the writer may rewrite start codes in place
        if (fr.video) {
            c->v_taken = kUntaken;
            mp4_write_video(c, U8(copy), LEN(copy), fr.ts, is_key(copy));
        } else {
            mp4_write_audio(c, U8(copy), LEN(copy), fr.ts);
        }
    }
    mp4_write_close(c);
}

void ts_direct(const char *path, const Feed &f)
{
    TSCTX *c = ts_write_open(path);
    ASSERT_NE(nullptr, c);
    c->discard_empty = 1;
    ts_set_video_info(c, 25, 0, 0, "H264");
    ts_set_audio_info(c, 2, 44100, TS_FMT_AAC);
    ts_update_header(c);
    ts_write_nalu(c, NULL, 0, U8(f.sps), LEN(f.sps), U8(f.pps), LEN(f.pps));
    for (const auto &fr : f.frames) {
        g_clock_us = kStart + fr.at_us;
        if (fr.video) {
            c->v_taken = kUntaken;
            ts_write_video(c, U8(fr.data), LEN(fr.data), fr.ts, is_key(fr.data));
        } else {
            ts_write_audio(c, U8(fr.data), LEN(fr.data), fr.ts);
        }
    }
    ts_write_close(c);
}

const Direct kWriters[] = {
    {"AVI", ".avi", &avi_writer, avi_direct},
    {"MP4", ".mp4", &mp4_writer, mp4_direct},
    {"MPEG-TS", ".ts", &ts_writer, ts_direct},
};

// Declares the feed's media on a file opened through the record.
void *table_open(const MEDIA_WRITER *w, const char *path, const Feed &f)
{
    void *c = w->open(path, 0);
    if (c == nullptr)
        return nullptr;
    w->set_video(c, 25, 0, 0, "H264", U8(f.extra), LEN(f.extra));
    w->set_audio(c, AUDIO_CODEC_AAC, 2, 44100, 16, kAsc, 2, 0);
    w->update_header(c);
    w->write_sets(c, NULL, 0, U8(f.sps), LEN(f.sps), U8(f.pps), LEN(f.pps));
    return c;
}

// Frames [from, to) of the feed through the record, each picture with
// its split as the core hands it in (the direct calls have none: the
// writers search the frame, and must write the same bytes).
void table_write(const MEDIA_WRITER *w, void *c, const Feed &f, size_t from, size_t to)
{
    for (size_t i = from; i < to; i++) {
        const Frame &fr = f.frames[i];
        g_clock_us = kStart + fr.at_us;
        std::string copy = fr.data;
        if (fr.video) {
            AU_SPLIT split;
            au_split(U8(copy), LEN(copy), VIDEO_CODEC_H264, &split);
            w->write_video(c, U8(copy), LEN(copy), fr.ts, split.key, &kUntaken, &split);
        } else {
            w->write_audio(c, U8(copy), LEN(copy), fr.ts);
        }
    }
}

class WriterTableTest : public LoggedTest
{
protected:
    void TearDown() override
    {
        g_clock_us = 0;
        LoggedTest::TearDown();
    }
};

TEST_F(WriterTableTest, EachRecordWritesTheBytesOfItsWritersOwnCalls)
{
    Feed f = make_feed();
    for (const auto &d : kWriters) {
        SCOPED_TRACE(d.name);
        EXPECT_STREQ(d.name, d.record->name);
        std::string direct = dir + "/direct" + d.ext, table = dir + "/table" + d.ext;
        d.write(direct.c_str(), f);
        void *c = table_open(d.record, table.c_str(), f);
        ASSERT_NE(nullptr, c);
        table_write(d.record, c, f, 0, f.frames.size());
        MEDIA_WRITER_STATE st;
        d.record->state(c, &st);
        EXPECT_FALSE(st.failed);
        EXPECT_TRUE(st.has_video && st.has_audio && st.started);
        EXPECT_EQ((uint32_t)kFrames, st.frames);
        EXPECT_EQ(0, d.record->close(c));
        g_clock_us = 0;
        std::string bytes = tk_read(table);
        ASSERT_FALSE(bytes.empty());
        EXPECT_TRUE(bytes == tk_read(direct)) << "the files differ";
        EXPECT_EQ("", decode_errors(table));
        EXPECT_EQ(std::to_string(kFrames), probe_stream(table, "v:0")["nb_read_frames"]);
    }
}

TEST_F(WriterTableTest, TheNextFileDeclaresWhatThePreviousDeclared)
{
    Feed f = make_feed();
    size_t half = 0; // the second key frame's place in the feed
    for (size_t i = 0, pictures = 0; i < f.frames.size(); i++)
        if (f.frames[i].video && pictures++ == kFrames / 2)
            half = i;
    ASSERT_TRUE(f.frames[half].video && is_key(f.frames[half].data));
    for (const auto &d : kWriters) {
        SCOPED_TRACE(d.name);
        const MEDIA_WRITER *w = d.record;
        std::string first = dir + "/first" + d.ext, next = dir + "/next" + d.ext;
        void *a = table_open(w, first.c_str(), f);
        ASSERT_NE(nullptr, a);
        table_write(w, a, f, 0, half);
        void *b = w->open(next.c_str(), 0);
        ASSERT_NE(nullptr, b);
        w->carry_over(b, a);
        EXPECT_EQ(0, w->close(a));
        w->update_header(b);
        w->write_sets(b, NULL, 0, U8(f.sps), LEN(f.sps), U8(f.pps), LEN(f.pps));
        table_write(w, b, f, half, f.frames.size());
        EXPECT_EQ(0, w->close(b));
        g_clock_us = 0;
        EXPECT_EQ("", decode_errors(next));
        for (const char *sel : {"v:0", "a:0"}) {
            auto p = probe_stream(first, sel), q = probe_stream(next, sel);
            for (const char *key : {"codec_name", "width", "height", "sample_rate", "channels"})
                EXPECT_EQ(p[key], q[key]) << sel << " " << key;
        }
        EXPECT_EQ(std::to_string(kFrames / 2), probe_stream(next, "v:0")["nb_read_frames"]);
    }
}

} // namespace
