// Recordings cut by a disk that fills: each writer writes a real stream
// into a file that cannot grow past a limit (RLIMIT_FSIZE: the write that
// reaches it is cut there, as on a full disk) and is closed as the
// recording core closes it. Whatever the byte the disk fills at (inside a
// header, a fragment's moof or mdat, a chunk, a PES), the file left opens
// in ffprobe and decodes to its end without an error, or no file is left
// when not one whole frame fitted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "bitstream/nalu.h"
#include "media/avi.h"
#include "media/mp4.h"
#include "media/mp4_finish.h"
#include "media/ts.h"
#include "tests/avikit.h"
#include "tests/mediakit.h"
#include "tests/testkit.h"

class DiskFullTest : public LoggedTest
{
};

namespace {

// One writer as the recording core drives it: open, declare H.264 and
// AAC, parameter sets, then frames until a write fails; close.
struct Writer {
    const char *name;
    const char *ext;
    std::function<void *(const std::string &, const VideoSource &, const AudioSource &)> open;
    std::function<void(void *, const std::string &, uint32_t, bool)> video; // frame, 90 kHz, key
    std::function<void(void *, const std::string &, uint32_t)> audio;       // packet, samples
    std::function<bool(void *)> failed;
    std::function<void(void *, bool)> close; // finish: false leaves an MP4 fragmented
};

const Writer kWriters[] = {
    {"avi", "avi",
     [](const std::string &p, const VideoSource &v, const AudioSource &a) -> void * {
         AVICTX *c = avi_write_open(p.c_str());
         if (c == nullptr)
             return nullptr;
         c->discard_empty = 1;
         avi_set_video_info(c, 0, v.width, v.height, "H264");
         avi_set_video_extra(c, (const uint8_t *)v.extra.data(), (int)v.extra.size());
         avi_set_audio_info(c, a.channels, a.rate, AVI_FMT_AAC);
         avi_set_audio_extra(c, (const uint8_t *)a.extra.data(), (int)a.extra.size());
         avi_update_header(c);
         avi_write_nalu(c, nullptr, 0, (const uint8_t *)v.sps.data(), (int)v.sps.size(),
                        (const uint8_t *)v.pps.data(), (int)v.pps.size());
         return c;
     },
     [](void *c, const std::string &f, uint32_t ts, bool key) {
         // The AVI writer measures the picture rate by when pictures were
         // taken: give each its time on the stamps' line (from 5 s ago), as
         // a source does, not the moment this fast loop writes it.
         static uint32_t base;
         if (ts == 900000)
             base = get_clock_ts(90000) - 5 * 90000;
         ((AVICTX *)c)->v_taken = {base + (ts - 900000), 1};
         avi_write_video((AVICTX *)c, (const uint8_t *)f.data(), (int)f.size(), ts, key);
     },
     [](void *c, const std::string &p, uint32_t) {
         avi_write_audio((AVICTX *)c, (const uint8_t *)p.data(), (int)p.size());
     },
     [](void *c) { return ((AVICTX *)c)->write_failed != 0; },
     [](void *c, bool) { avi_write_close((AVICTX *)c); }},
    {"mp4", "mp4",
     [](const std::string &p, const VideoSource &v, const AudioSource &a) -> void * {
         MP4CTX *c = mp4_write_open(p.c_str());
         if (c == nullptr)
             return nullptr;
         mp4_set_video_info(c, 0, 0, 0, "H264");
         mp4_set_audio_info(c, a.channels, a.rate, MP4_FMT_AAC);
         mp4_set_audio_extra(c, (const uint8_t *)a.extra.data(), (int)a.extra.size());
         mp4_update_header(c);
         mp4_write_nalu(c, nullptr, 0, (const uint8_t *)v.sps.data(), (int)v.sps.size(),
                        (const uint8_t *)v.pps.data(), (int)v.pps.size());
         return c;
     },
     [](void *c, const std::string &f, uint32_t ts, bool key) {
         mp4_write_video((MP4CTX *)c, (const uint8_t *)f.data(), (int)f.size(), ts, key);
     },
     [](void *c, const std::string &p, uint32_t ts) {
         mp4_write_audio((MP4CTX *)c, (const uint8_t *)p.data(), (int)p.size(), ts);
     },
     [](void *c) { return ((MP4CTX *)c)->write_failed != 0; },
     [](void *c, bool finish) {
         if (!finish)
             ((MP4CTX *)c)->finish = MP4_FINISH_NONE;
         mp4_write_close((MP4CTX *)c);
     }},
    {"ts", "ts",
     [](const std::string &p, const VideoSource &v, const AudioSource &a) -> void * {
         TSCTX *c = ts_write_open(p.c_str());
         if (c == nullptr)
             return nullptr;
         c->discard_empty = 1;
         ts_set_video_info(c, 0, 0, 0, "H264");
         ts_set_audio_info(c, a.channels, a.rate, TS_FMT_AAC);
         ts_update_header(c);
         ts_write_nalu(c, nullptr, 0, (const uint8_t *)v.sps.data(), (int)v.sps.size(),
                       (const uint8_t *)v.pps.data(), (int)v.pps.size());
         return c;
     },
     [](void *c, const std::string &f, uint32_t ts, bool key) {
         ts_write_video((TSCTX *)c, (const uint8_t *)f.data(), (int)f.size(), ts, key);
     },
     [](void *c, const std::string &p, uint32_t ts) {
         ts_write_audio((TSCTX *)c, (const uint8_t *)p.data(), (int)p.size(), ts);
     },
     [](void *c) { return ((TSCTX *)c)->write_failed != 0; },
     [](void *c, bool) { ts_write_close((TSCTX *)c); }},
};

// Writes the two streams interleaved by time (as fast as they go: the
// writers take the sources' stamps) until a write fails, then closes.
void record(const Writer &w, const std::string &path, const VideoSource &v, const AudioSource &a,
            bool finish)
{
    void *c = w.open(path, v, a);
    if (c == nullptr)
        return;
    // The streams three times over: enough fragments for an MP4 written
    // this fast (one each MP4_FLUSH_PICTURES pictures).
    size_t ai = 0, frames = 3 * v.frames.size();
    for (size_t i = 0; i < frames && !w.failed(c); i++) {
        const std::string &f = v.frames[i % v.frames.size()];
        uint32_t ts = 900000 + (uint32_t)(i * 90000 / v.fps);
        w.video(c, f, ts,
                video_frame_is_key((const uint8_t *)f.data(), (int)f.size(), VIDEO_CODEC_H264));
        // The sound up to this picture's time.
        while (!w.failed(c) && (double)ai * 1024 / a.rate <= (double)i / v.fps) {
            w.audio(c, a.packets[ai % a.packets.size()], (uint32_t)(ai * 1024));
            ai++;
        }
    }
    w.close(c, finish);
}

// record() in a child whose files cannot grow past limit bytes.
bool record_within(const Writer &w, const std::string &path, const VideoSource &v,
                   const AudioSource &a, size_t limit)
{
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {(rlim_t)limit, (rlim_t)limit};
        setrlimit(RLIMIT_FSIZE, &lim);
        record(w, path, v, a, true);
        _exit(0);
    }
    int status = -1;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

uint32_t be32(const std::string &s, size_t off)
{
    const uint8_t *p = (const uint8_t *)s.data() + off;
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The units of a file as written while recording, [start, end) each, and
// where the first whole frame ends.
struct Layout {
    std::vector<std::pair<size_t, size_t>> units;
    size_t first_frame_end = 0;
};

Layout mp4_layout(const std::string &f)
{
    Layout l;
    for (size_t off = 0; off + 8 <= f.size();) {
        size_t size = be32(f, off);
        if (size < 8 || off + size > f.size())
            break;
        l.units.push_back({off, off + size});
        if (l.first_frame_end == 0 && f.compare(off + 4, 4, "mdat") == 0)
            l.first_frame_end = off + size; // the first fragment's data
        off += size;
    }
    return l;
}

Layout avi_units(const std::string &path)
{
    Layout l;
    AviLayout a = avi_layout(path);
    l.units.push_back({0, a.movi_list_offset + 12}); // the header
    for (const auto &c : a.chunks) {
        l.units.push_back({c.offset, c.offset + 8 + c.size + (c.size & 1)});
        if (l.first_frame_end == 0 && c.id == "00dc")
            l.first_frame_end = l.units.back().second;
    }
    return l;
}

// PES packets (from a packet with payload_unit_start to the next such or
// clock-reference packet), the tables as one unit.
Layout ts_units(const std::string &f)
{
    Layout l;
    size_t start = 0;
    int video_pes = 0;
    bool first_frame = false;
    for (size_t off = 0; off + 188 <= f.size(); off += 188) {
        const uint8_t *p = (const uint8_t *)f.data() + off;
        int pid = ((p[1] & 0x1F) << 8) | p[2];
        bool pusi = (p[1] & 0x40) != 0;
        bool pcr_only = ((p[3] >> 4) & 3) == 2;
        bool media = pid == TS_VIDEO_PID || pid == TS_AUDIO_PID;
        if (media && (pusi || pcr_only) && off > start) {
            l.units.push_back({start, off});
            if (first_frame && l.first_frame_end == 0)
                l.first_frame_end = off;
            start = off;
        }
        if (pid == TS_VIDEO_PID && pusi) {
            first_frame = ++video_pes == 2; // the parameter sets, then the first picture
        }
    }
    return l;
}

// Limits in the first units and in some later ones: just past a unit's
// start, inside its header, halfway, just short of its end.
std::vector<size_t> limits_of(const Layout &l, size_t every)
{
    std::set<size_t> out;
    for (size_t i = 0; i < l.units.size(); i++) {
        if (i > 6 && i % every != 0)
            continue;
        auto [s, e] = l.units[i];
        for (size_t off : {s + 1, s + 6, s + (e - s) / 2, e - 1})
            if (off > 0 && off < e)
                out.insert(off);
    }
    return std::vector<size_t>(out.begin(), out.end());
}

} // namespace

TEST_F(DiskFullTest, FilesCutAtAnyByteOpenAndDecodeToTheirEnd)
{
    VideoSource v = video_source("H264");
    AudioSource a = audio_source(AVI_FMT_AAC);
    ASSERT_GE(v.frames.size(), 100u);
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        std::string ref = dir + "/ref." + w.ext;
        record(w, ref, v, a, false);
        std::string data = tk_read(ref);
        Layout l = std::string(w.name) == "mp4"   ? mp4_layout(data)
                   : std::string(w.name) == "avi" ? avi_units(ref)
                                                  : ts_units(data);
        ASSERT_GT(l.units.size(), 12u);
        ASSERT_GT(l.first_frame_end, 0u);
        // Some units of each kind far into the file; every fragment of an
        // MP4 (a moof inside each: the case that left MP4 files unreadable).
        bool mp4 = std::string(w.name) == "mp4";
        std::vector<size_t> limits = limits_of(l, mp4 ? 1 : l.units.size() / 4);
        if (mp4) {
            size_t moofs = 0;
            for (const auto &u : l.units)
                moofs += data.compare(u.first + 4, 4, "moof") == 0;
            ASSERT_GE(moofs, 5u);
        }
        // Each cut recorded and read on its own thread, a few at a time.
        std::vector<std::string> verdicts(limits.size());
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t k; (k = next++) < limits.size();) {
                size_t limit = limits[k];
                std::string path = dir + "/cut" + std::to_string(limit) + "." + w.ext;
                std::string &out = verdicts[k];
                bool whole_frame = limit >= l.first_frame_end;
                if (!record_within(w, path, v, a, limit)) {
                    out = "the writer crashed";
                } else if (whole_frame != tk_exists(path)) {
                    out = whole_frame ? "no file left with a whole frame in it"
                                      : "a file left without a whole frame";
                } else if (whole_frame) {
                    int frames = atoi(probe_stream(path, "v:0")["nb_read_frames"].c_str());
                    std::string errors = decode_errors(path);
                    if (tk_file_size(path) > (long)limit)
                        out = "longer than the disk allowed";
                    else if (frames < 1)
                        out = "ffprobe finds no picture";
                    else if (!errors.empty())
                        out = "decode errors: " + errors;
                    unlink(path.c_str());
                    unlink((path + ".idx").c_str());
                }
            }
        };
        std::vector<std::thread> pool;
        for (int t = 0; t < 4; t++)
            pool.emplace_back(work);
        for (auto &t : pool)
            t.join();
        for (size_t k = 0; k < limits.size(); k++)
            EXPECT_EQ("", verdicts[k]) << "disk full at byte " << limits[k]
                                       << " (first frame ends at " << l.first_frame_end << ")";
    }
}

// A recording that ends inside a fragment's header, or in a moof whose
// samples never followed (a write that failed or was cut off there), is
// finished with its whole fragments: the one cut short goes.
TEST_F(DiskFullTest, FinishRemovesAFragmentCutShortInItsHeader)
{
    VideoSource v = video_source("H264");
    AudioSource a = audio_source(AVI_FMT_AAC);
    std::string frag_path = dir + "/frag.mp4";
    record(kWriters[1], frag_path, v, a, false);
    std::string frag = tk_read(frag_path);
    Layout l = mp4_layout(frag);
    ASSERT_GE(l.units.size(), 6u);
    auto last_moof = l.units[l.units.size() - 2];
    ASSERT_EQ(0, frag.compare(last_moof.first + 4, 4, "moof"));
    // The fragments before the one cut short, finished.
    std::string before = dir + "/before.mp4";
    ASSERT_TRUE(tk_write(before, frag.substr(0, last_moof.first)));
    ASSERT_EQ(MP4_FINISH_OK, mp4_finish_in_place(before.c_str(), -1));
    std::string expected = packet_table(before);
    ASSERT_FALSE(expected.empty());
    size_t moof_len = last_moof.second - last_moof.first;
    for (size_t cut :
         {(size_t)3, (size_t)8, (size_t)20, moof_len / 2, moof_len - 1, moof_len, moof_len + 4}) {
        SCOPED_TRACE("cut " + std::to_string(cut) + " bytes into a moof of " +
                     std::to_string(moof_len));
        std::string path = dir + "/cut.mp4";
        ASSERT_TRUE(tk_write(path, frag.substr(0, last_moof.first + cut)));
        EXPECT_EQ(MP4_FINISH_OK, mp4_finish_in_place(path.c_str(), -1));
        EXPECT_EQ("", decode_errors(path));
        EXPECT_EQ(expected, packet_table(path));
        EXPECT_NE(std::string::npos,
                  log_text().find(path + ": a fragment cut short at " +
                                  std::to_string(last_moof.first) + " bytes removed"));
    }
}
