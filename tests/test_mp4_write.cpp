// The MP4 writer: files from real streams that decode clean with the right
// tracks and timing, gating, crash safety and fragmentation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "base/sys_os.h"
#include "bitstream/nalu.h"
#include "media/avi.h"
#include "media/mp4.h"
#include "media/mp4_finish.h"
#include "tests/avikit.h"
#include "tests/mediakit.h"
#include "tests/testkit.h"

class Mp4WriteTest : public LoggedTest
{
};


static int codec_of(const std::string &fourcc)
{
    return fourcc == "H264"   ? VIDEO_CODEC_H264
           : fourcc == "H265" ? VIDEO_CODEC_H265
           : fourcc == "MP4V" ? VIDEO_CODEC_MP4
                              : VIDEO_CODEC_JPEG;
}

// Opens a writer and declares the streams as the recording core does.
static MP4CTX *open_mp4(const std::string &path, const VideoSource &v, const AudioSource &a)
{
    MP4CTX *ctx = mp4_write_open(path.c_str());
    if (ctx == nullptr)
        return nullptr;
    if (!v.fourcc.empty())
        mp4_set_video_info(ctx, 0, 0, 0, v.fourcc.c_str());
    if (a.tag != 0) {
        mp4_set_audio_info(ctx, a.channels, a.rate, a.tag);
        mp4_set_audio_extra(ctx, (const uint8_t *)a.extra.data(), (int)a.extra.size());
    }
    mp4_update_header(ctx);
    if (v.fourcc == "H264" || v.fourcc == "H265")
        mp4_write_nalu(ctx, (const uint8_t *)v.vps.data(), (int)v.vps.size(),
                       (const uint8_t *)v.sps.data(), (int)v.sps.size(),
                       (const uint8_t *)v.pps.data(), (int)v.pps.size());
    return ctx;
}

// Writes ms of the streams in real time with source timestamps (90 kHz
// video, sample-rate audio).
static MP4CTX *write_mp4(const std::string &path, const VideoSource &v, const AudioSource &a,
                         int ms, bool close = true)
{
    MP4CTX *ctx = open_mp4(path, v, a);
    if (ctx == nullptr)
        return nullptr;
    int codec = codec_of(v.fourcc);
    uint32_t ts0 = 123456789; // sources start anywhere
    play_realtime(
        v, a, ms,
        [&](size_t i) {
            const std::string &f = v.frames[i % v.frames.size()];
            mp4_write_video(ctx, (const uint8_t *)f.data(), (int)f.size(),
                            ts0 + (uint32_t)(i * 90000 / v.fps),
                            video_frame_is_key((const uint8_t *)f.data(), (int)f.size(), codec));
        },
        [&](size_t i) {
            const std::string &p = a.packets[i % a.packets.size()];
            mp4_write_audio(ctx, (const uint8_t *)p.data(), (int)p.size(),
                            (uint32_t)(i * 1024));
        });
    if (close) {
        EXPECT_EQ(0, mp4_write_close(ctx));
        return nullptr;
    }
    return ctx;
}

TEST_F(Mp4WriteTest, RealStreamsDecodeCleanWithWallClockTiming)
{
    struct {
        const char *fourcc; // "" none
        uint16_t audio;     // 0 none
        bool adts;
        const char *vcodec;
    } cases[] = {
        {"H264", 255, true, "h264"}, // ADTS stripped, configuration declared
        {"H265", 255, false, "hevc"},
        {"MP4V", 255, true, "mpeg4"},
        {"JPEG", 0, false, "mjpeg"},
        {"", 255, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fourcc) + "/" + std::to_string(c.audio));
        VideoSource v = c.fourcc[0] ? video_source(c.fourcc) : VideoSource();
        AudioSource a = c.audio ? audio_source(c.audio, c.adts) : AudioSource();
        std::string path = dir + "/r.mp4";
        write_mp4(path, v, a, 2000);
        EXPECT_EQ("", decode_errors(path));
        std::string f = tk_read(path);
        auto boxes = mp4_top_boxes(f);
        ASSERT_GE(boxes.size(), 3u);
        EXPECT_EQ("ftyp", boxes[0]);
        EXPECT_EQ("mp42", f.substr(8, 4));
        EXPECT_EQ(0, count_in(boxes, "moof")); // a plain MP4 once closed
        EXPECT_EQ(1, count_in(boxes, "moov"));
        EXPECT_FALSE(tk_exists(dir + "/r"));
        double vstart = 0;
        if (c.fourcc[0]) {
            auto pv = probe_stream(path, "v:0");
            EXPECT_EQ(c.vcodec, pv["codec_name"]);
            EXPECT_EQ(std::to_string(v.width), pv["width"]);
            EXPECT_EQ(std::to_string(v.height), pv["height"]);
            EXPECT_EQ("25/1", pv["r_frame_rate"]);
            EXPECT_EQ("50", pv["nb_read_frames"]);
            EXPECT_NEAR(2.0, atof(pv["duration"].c_str()), 2.0 * 0.02);
            vstart = atof(pv["start_time"].c_str());
            EXPECT_NEAR(0.0, vstart, 0.05);
        }
        if (c.audio) {
            auto pa = probe_stream(path, "a:0");
            EXPECT_EQ("aac", pa["codec_name"]);
            EXPECT_EQ(std::to_string(a.rate), pa["sample_rate"]);
            int packets = (int)(2000 / a.packet_ms);
            EXPECT_NEAR(packets, atoi(pa["nb_read_frames"].c_str()), 1);
            EXPECT_NEAR(2.0, atof(pa["duration"].c_str()), 2.0 * 0.02);
            EXPECT_NEAR(vstart, atof(pa["start_time"].c_str()), 0.1);
        }
    }
}

TEST_F(Mp4WriteTest, GatesTracksKeyFramesAndAudio)
{
    VideoSource v = video_source("H264");
    AudioSource a = audio_source(AVI_FMT_AAC);
    std::string path = dir + "/g.mp4";
    MP4CTX *ctx = mp4_write_open(path.c_str());
    ASSERT_NE(nullptr, ctx);
    mp4_set_video_info(ctx, 25, 0, 0, "H264");
    mp4_set_audio_info(ctx, a.channels, a.rate, 255);
    mp4_update_header(ctx);
    EXPECT_EQ(0, ctx->v_track); // H.264 waits for its parameter sets
    EXPECT_EQ(1, ctx->a_track);
    const std::string &idr = v.frames[0], &p1 = v.frames[1];
    auto wv = [&](const std::string &f, int key) {
        return mp4_write_video(ctx, (const uint8_t *)f.data(), (int)f.size(), 0, key);
    };
    auto wa = [&](const std::string &p) {
        return mp4_write_audio(ctx, (const uint8_t *)p.data(), (int)p.size(), 0);
    };
    EXPECT_EQ(0, wv(idr, 1)); // no track yet: dropped
    EXPECT_EQ(0, wa(a.packets[0]));
    EXPECT_EQ(0, ctx->i_frame_audio);
    EXPECT_EQ(0, mp4_write_nalu(ctx, nullptr, 0, (const uint8_t *)v.sps.data(), (int)v.sps.size(),
                                (const uint8_t *)v.pps.data(), (int)v.pps.size()));
    EXPECT_TRUE(ctx->v_track_ready);
    EXPECT_EQ(0, wv(p1, 0)); // not a key frame: dropped
    EXPECT_EQ(0, ctx->v_samples);
    EXPECT_EQ(0, wv(idr, 1));
    EXPECT_EQ(0, wv(p1, 0));
    EXPECT_EQ(0, wa(a.packets[0]));
    EXPECT_EQ(2, ctx->v_samples);
    EXPECT_EQ(1, ctx->i_frame_audio);
    EXPECT_EQ(640u, ctx->v_width); // read from the parameter sets
    EXPECT_EQ(0, mp4_write_close(ctx));
    EXPECT_EQ("2", probe_stream(path, "v:0")["nb_read_frames"]);

    // Audio the container cannot hold makes no track and is dropped; a file
    // that never got a sample is not left behind.
    ctx = mp4_write_open((dir + "/pcma.mp4").c_str());
    mp4_set_audio_info(ctx, 1, 8000, AVI_FMT_ALAW);
    mp4_update_header(ctx);
    EXPECT_EQ(0, ctx->a_track);
    EXPECT_EQ(0, mp4_write_audio(ctx, (const uint8_t *)"\x55\x55", 2, 0));
    EXPECT_EQ(0, ctx->i_frame_audio);
    EXPECT_EQ(0, mp4_write_close(ctx));
    EXPECT_FALSE(tk_exists(dir + "/pcma.mp4"));

    EXPECT_EQ(nullptr, mp4_write_open((dir + "/no/such/dir.mp4").c_str()));
    EXPECT_EQ(-1, mp4_update_header(nullptr));
    EXPECT_EQ(0u, mp4_get_file_len(nullptr));
    EXPECT_EQ(0, mp4_write_close(nullptr));
}

// Sound stamped with the time it was taken (re-encoded, or carried behind
// the pictures) that began before the file's first picture is left out,
// the frame that straddles the picture too: the track starts with the file,
// so keeping it would make all the file's sound late by what came before.
// What only the arrival jitter puts before the picture is kept.
TEST_F(Mp4WriteTest, SoundTakenBeforeTheFirstPictureIsLeftOut)
{
    VideoSource v = video_source("H264");
    AudioSource a = audio_source(AVI_FMT_AAC); // 1024 samples at 44.1 kHz: 23 ms
    struct {
        const char *name;
        int lead_ms; // how long before the picture the first frame began
        uint32_t early;
    } cases[] = {{"wholly before", 100, 3}, {"straddling, most before", 22, 1}, {"jitter", 5, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/early.mp4";
        MP4CTX *ctx = open_mp4(path, v, a);
        ASSERT_NE(nullptr, ctx);
        ctx->a_ts_wall = 1;
        const std::string &idr = v.frames[0];
        // The picture's time lies between these two: the lead is counted
        // from the one that keeps a slow write from deciding the case.
        uint32_t before = get_clock_ts(a.rate);
        ASSERT_EQ(0, mp4_write_video(ctx, (const uint8_t *)idr.data(), (int)idr.size(), 0, 1));
        uint32_t after = get_clock_ts(a.rate);
        uint32_t ts = (c.early ? before : after) - (uint32_t)(c.lead_ms * a.rate / 1000);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(0, mp4_write_audio(ctx, (const uint8_t *)a.packets[i].data(),
                                         (int)a.packets[i].size(), ts + (uint32_t)(i * 1024)));
        EXPECT_EQ(c.early, ctx->a_early);
        EXPECT_EQ(3 - (int)c.early, ctx->i_frame_audio);
        EXPECT_EQ(0, mp4_write_close(ctx));
    }
}

// Samples come at uneven intervals (lost pictures, audio gaps), and every
// fragment ends on one, the first too: each sample keeps its source time
// exactly, in the fragments a crash leaves and in the finished file, so no
// two pictures share a time.
// A camera of one picture a second: the last picture of the file lasts its
// second too (the next one, which would tell, never comes), so that files
// of such a camera follow each other without a hole.
TEST_F(Mp4WriteTest, SlowCameraLastPictureKeepsItsInterval)
{
    VideoSource v = video_source("H264");
    std::string path = dir + "/slow.mp4";
    MP4CTX *ctx = open_mp4(path, v, AudioSource());
    ASSERT_NE(nullptr, ctx);
    const int jitter[] = {0, 45, 90, 100, 130, 180, 200}; // a clock a little slow
    uint32_t ts = 1000;
    for (int i = 0; i < 7; i++) {
        const std::string &f = v.frames[i % v.frames.size()];
        int key = i == 0 || video_frame_is_key((const uint8_t *)f.data(), (int)f.size(), VIDEO_CODEC_H264);
        ASSERT_EQ(0, mp4_write_video(ctx, (const uint8_t *)f.data(), (int)f.size(),
                                     ts + (uint32_t)jitter[i], key));
        ts += 90000;
    }
    ASSERT_EQ(0, mp4_write_close(ctx));
    std::string t;
    tk_run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
            "packet=pts,duration", "-of", "csv=p=0", path},
           "", &t, 60000);
    std::vector<std::pair<long, long>> pkts;
    std::istringstream in(t);
    for (std::string line; std::getline(in, line);)
        pkts.push_back({atol(line.c_str()), atol(line.substr(line.find(',') + 1).c_str())});
    ASSERT_EQ(7u, pkts.size()) << t;
    for (size_t i = 1; i < pkts.size(); i++) // the times the camera gave
        EXPECT_EQ(90000 + jitter[i] - jitter[i - 1], pkts[i].first - pkts[i - 1].first) << i;
    EXPECT_NEAR(90000, pkts.back().second, 90000 / 8) << t;
    EXPECT_EQ("", decode_errors(path));
}

TEST_F(Mp4WriteTest, UnevenIntervalsKeepExactTimesAcrossFragments)
{
    auto rebase = [](std::vector<long> t) {
        if (t.size() < 2)
            return std::vector<long>();
        for (size_t k = 2; k < t.size(); k++)
            t[k] -= t[1];
        t.erase(t.begin());
        t[0] = 0;
        return t;
    };
    VideoSource v = video_source("H264");
    AudioSource a = audio_source(AVI_FMT_AAC);
    std::string path = dir + "/uneven.mp4";
    MP4CTX *ctx = open_mp4(path, v, a);
    ASSERT_NE(nullptr, ctx);
    // In sample intervals; the first is not the one a 25 fps stream has.
    const int steps[] = {2, 1, 3, 1, 1, 4};
    uint32_t vts = 5000, ats = 7000;
    std::vector<long> vwant, awant;
    for (size_t i = 0; i < 180; i++) { // four fragments of 50 pictures and a bit
        const std::string &f = v.frames[i % v.frames.size()];
        int key = video_frame_is_key((const uint8_t *)f.data(), (int)f.size(), VIDEO_CODEC_H264);
        ASSERT_EQ(0, mp4_write_video(ctx, (const uint8_t *)f.data(), (int)f.size(), vts, key));
        vwant.push_back(vts - 5000);
        vts += 3600 * steps[i % 6];
        for (int k = 0; k < 2; k++) {
            const std::string &p = a.packets[awant.size() % a.packets.size()];
            ASSERT_EQ(0, mp4_write_audio(ctx, (const uint8_t *)p.data(), (int)p.size(), ats));
            awant.push_back(ats - 7000);
            ats += 1024 * steps[(i + k) % 6];
        }
        if (i == 0)
            tk_sleep_ms(MP4_FLUSH_MS + 100); // a fragment is due when the second picture comes
    }
    // A track's times from the file.
    auto raw_times = [&](const std::string &file, const char *sel) {
        std::vector<long> out;
        std::string t;
        tk_run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", sel, "-show_entries",
                "packet=pts", "-of", "csv=p=0", file},
               "", &t, 60000);
        std::istringstream in(t);
        std::string line;
        while (std::getline(in, line))
            out.push_back(atol(line.c_str()));
        return out;
    };
    // Counted from the track's second sample. The file starts with its
    // first picture; the sound's first sample keeps its own time, the few
    // ticks after it (it is not moved back to 0 and stretched).
    auto times = [&](const std::string &file, const char *sel) {
        auto t = raw_times(file, sel);
        if (t.size() >= 2) {
            EXPECT_LE(0, t[0]) << sel;
            EXPECT_LT(t[0], sel[0] == 'v' ? 1 : 1024) << sel;
            // The first picture's length: a guess when it was written.
            if (sel[0] == 'v') {
                EXPECT_NEAR(2 * 3600, t[1] - t[0], 900);
            }
        }
        return rebase(t);
    };
    auto prefix = [&](std::vector<long> w, size_t n) {
        w.resize(std::min(n + 1, w.size()));
        return rebase(w);
    };
    std::string copy = dir + "/fragmented.mp4";
    tk_write(copy, tk_read(path)); // what a crash would leave
    auto vfrag = times(copy, "v:0"), afrag = times(copy, "a:0");
    EXPECT_GE(vfrag.size(), 140u);
    EXPECT_EQ(prefix(vwant, vfrag.size()), vfrag);
    EXPECT_EQ(prefix(awant, afrag.size()), afrag);
    EXPECT_EQ("", decode_errors(copy));

    ASSERT_EQ(0, mp4_write_close(ctx));
    EXPECT_EQ(0, count_in(mp4_top_boxes(tk_read(path)), "moof")); // finished in place
    EXPECT_EQ(rebase(vwant), times(path, "v:0"));
    EXPECT_EQ(rebase(awant), times(path, "a:0"));
    EXPECT_EQ("", decode_errors(path));
}

// A camera joined mid-GOP into MP4: the file opens at an intra VOP, with the
// stream's configuration as the track's decoder information.
TEST_F(Mp4WriteTest, Mpeg4StartsAtIntraFrame)
{
    VideoSource v = video_source("MP4V");
    std::string config = v.frames[0].substr(0, v.frames[0].find(std::string("\0\0\1\xb6", 4)));
    v.frames.erase(v.frames.begin());
    for (auto &f : v.frames)
        f = config + f;
    std::string path = dir + "/m.mp4";
    write_mp4(path, v, AudioSource(), 2000);
    EXPECT_EQ("", decode_errors(path));
    EXPECT_LT(atoi(probe_stream(path, "v:0")["nb_read_frames"].c_str()), 50);
}

TEST_F(Mp4WriteTest, SurvivesSigkill)
{
    std::string path = dir + "/killed.mp4";
    VideoSource v = video_source("H264");
    AudioSource a = audio_source(AVI_FMT_AAC);
    pid_t pid = fork();
    if (pid == 0) {
        write_mp4(path, v, a, 60000, false);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    // Time is the input here: pictures handed over in real time for 4.5 s.
    tk_sleep_ms(4500);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // About 110 pictures were handed over; all but the last second's are in
    // the file, which ffmpeg opens and decodes.
    EXPECT_EQ("", decode_errors(path));
    int frames = atoi(probe_stream(path, "v:0")["nb_read_frames"].c_str());
    EXPECT_GE(frames, 110 - 50);
    EXPECT_LE(frames, 115);
    EXPECT_GT(atoi(probe_stream(path, "a:0")["nb_read_frames"].c_str()), 100);
    EXPECT_GE(count_in(mp4_top_boxes(tk_read(path)), "moof"), 3);
}

TEST_F(Mp4WriteTest, FragmentsAClosedFile)
{
    VideoSource v = video_source("H264");
    AudioSource a = audio_source(AVI_FMT_AAC);
    std::string path = dir + "/a.mp4";
    write_mp4(path, v, a, 3000);
    long plain = tk_file_size(path);
    ASSERT_GT(plain, 0);
    EXPECT_EQ(1, mp4_fragment_file(path.c_str(), nullptr, 500)); // 1-second fragments
    EXPECT_FALSE(tk_exists(dir + "/a"));                         // the temporary name
    auto boxes = mp4_top_boxes(tk_read(path));
    int moofs = count_in(boxes, "moof");
    EXPECT_GE(moofs, 3);
    EXPECT_LE(moofs, 8);
    EXPECT_EQ("", decode_errors(path));
    EXPECT_EQ("75", probe_stream(path, "v:0")["nb_read_frames"]);

    // Two-second fragments: fewer of them.
    write_mp4(path, v, a, 3000);
    EXPECT_EQ(1, mp4_fragment_file(path.c_str(), nullptr, 2000));
    EXPECT_LT(count_in(mp4_top_boxes(tk_read(path)), "moof"), moofs);

    // A file without extension goes through name.tmp.
    std::string noext = dir + "/noext";
    write_mp4(noext, v, a, 1000);
    EXPECT_EQ(1, mp4_fragment_file(noext.c_str(), nullptr, 1000));
    EXPECT_FALSE(tk_exists(noext + ".tmp"));
    EXPECT_GE(count_in(mp4_top_boxes(tk_read(noext)), "moof"), 1);

    // A file that is no MP4 stays as it is.
    tk_write(dir + "/bad.mp4", "not an mp4 at all");
    EXPECT_EQ(0, mp4_fragment_file((dir + "/bad.mp4").c_str(), nullptr, 1000));
    EXPECT_EQ("not an mp4 at all", tk_read(dir + "/bad.mp4"));
    EXPECT_EQ(0, mp4_fragment_file(nullptr, nullptr, 1000));
}

// A recording as the writer leaves it before the finish: fragmented.
static std::string write_fragmented(const std::string &path, const VideoSource &v,
                                    const AudioSource &a, int ms)
{
    MP4CTX *ctx = write_mp4(path, v, a, ms, false);
    if (ctx == nullptr)
        return "";
    ctx->finish = MP4_FINISH_NONE;
    EXPECT_EQ(0, mp4_write_close(ctx));
    return tk_read(path);
}

// mp4_finish_in_place with the file's size limited to limit bytes (a disk
// that fills), in a child process.
static int finish_within(const std::string &path, size_t limit)
{
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {(rlim_t)limit, (rlim_t)limit};
        setrlimit(RLIMIT_FSIZE, &lim);
        _exit(mp4_finish_in_place(path.c_str(), -1));
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1000;
    }
    return (int)(signed char)WEXITSTATUS(status);
}

static int lines_of(const std::string &s)
{
    return (int)std::count(s.begin(), s.end(), '\n');
}

// Bytes at which a and b differ over the length of a.
static int bytes_changed(const std::string &a, const std::string &b)
{
    int n = 0;
    for (size_t i = 0; i < a.size(); i++)
        n += i >= b.size() || a[i] != b[i];
    return n;
}

// The finish in place gives the samples, times, durations and key-frame
// table the full copy gave, changes only box headers of what was written,
// and the file plays in ffmpeg and GStreamer. The full copy lost the
// duration of the last Opus packet (libavformat reads Opus from fragments
// without packet durations); the finish in place keeps the recorded 20 ms.
TEST_F(Mp4WriteTest, FinishesInPlaceWithTheSamplesOfAFullCopy)
{
    struct {
        const char *fourcc; // "" none
        uint16_t audio;     // 0 none
        bool sync_table;    // some video samples are not key frames
        int copy_lost_ms;   // duration of the last audio packet the full copy lost
    } cases[] = {
        {"H264", 255, true, 0}, {"H265", 255, true, 0}, {"MP4V", 255, true, 0},
        {"JPEG", 0, false, 0},  {"", 255, false, 0},    {"H264", 0, true, 0},
        {"H264", MP4_FMT_OPUS, true, 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fourcc) + "/" + std::to_string(c.audio));
        VideoSource v = c.fourcc[0] ? video_source(c.fourcc) : VideoSource();
        AudioSource a = c.audio ? audio_source(c.audio) : AudioSource();
        std::string frag_path = dir + "/f.mp4", copy = dir + "/r.mp4", inplace = dir + "/i.mp4";
        std::string frag = write_fragmented(frag_path, v, a, 2000);
        int moofs = count_in(mp4_top_boxes(frag), "moof");
        ASSERT_GE(moofs, 2);
        ASSERT_TRUE(tk_write(copy, frag) && tk_write(inplace, frag));
        ASSERT_EQ(0, mp4_finish_remux(copy.c_str()));
        ASSERT_EQ(MP4_FINISH_OK, mp4_finish_in_place(inplace.c_str(), -1));

        std::string packets = packet_table(inplace);
        EXPECT_EQ(lines_of(packet_table(frag_path)), lines_of(packets));
        EXPECT_GT(lines_of(packets), 40);
        std::string expected = packet_table(copy);
        if (c.copy_lost_ms > 0) {
            std::string lost = std::to_string(a.rate * c.copy_lost_ms / 1000);
            size_t na = expected.find(",N/A,");
            if (na != std::string::npos) {
                EXPECT_EQ(std::string::npos, expected.find(",N/A,", na + 1));
                expected.replace(na + 1, 3, lost);
            } else {
                // A track that starts after the file's first sample (by a
                // tick here) loses that packet whole in libavformat's copy.
                size_t at = packets.find("," + lost + ",");
                ASSERT_NE(std::string::npos, at);
                size_t ls = packets.rfind('\n', at) + 1, le = packets.find('\n', at) + 1;
                expected.insert(ls, packets.substr(ls, le - ls));
            }
        }
        EXPECT_EQ(expected, packets);
        EXPECT_EQ("", decode_errors(inplace));

        std::string fin = tk_read(inplace);
        auto top = mp4_top_boxes(fin);
        EXPECT_EQ(0, count_in(top, "moof"));
        EXPECT_EQ(1, count_in(top, "moov"));
        EXPECT_EQ("moov", top.back());
        // The media stayed where it was: only the old moov's size and type
        // and each moof's type changed.
        EXPECT_GT(fin.size(), frag.size());
        int changed = bytes_changed(frag, fin);
        EXPECT_GT(changed, moofs);
        EXPECT_LE(changed, 8 + 4 * moofs);

        auto inner = mp4_moov_boxes(fin);
        int tracks = (c.fourcc[0] ? 1 : 0) + (c.audio ? 1 : 0);
        EXPECT_EQ(tracks, count_in(inner, "trak/mdia/minf/stbl/stco"));
        EXPECT_EQ(0, count_in(inner, "trak/mdia/minf/stbl/co64"));
        EXPECT_EQ(c.sync_table ? 1 : 0, count_in(inner, "trak/mdia/minf/stbl/stss"));
        EXPECT_EQ(0, count_in(inner, "mvex"));

        double d_copy = 0, d_inplace = 0;
        EXPECT_EQ("", gst_play_errors(copy, &d_copy));
        EXPECT_EQ("", gst_play_errors(inplace, &d_inplace));
        // To a ms of the movie's time scale, in which a track's start is
        // rounded (the sound's first sample a tick after the picture).
        EXPECT_NEAR(d_copy + c.copy_lost_ms / 1000.0, d_inplace, 0.0015);
        EXPECT_GT(d_inplace, 1.5);
    }
}

// Cut off after any of its writes, the finish leaves a file that plays
// whole: the fragmented one until the old moov is touched, the finished one
// from then on. A failed append leaves the file as it was.
TEST_F(Mp4WriteTest, FinishCutShortAtAnyWritePlaysWhole)
{
    VideoSource v = video_source("H264");
    AudioSource a = audio_source(AVI_FMT_AAC);
    std::string frag_path = dir + "/f.mp4", done = dir + "/done.mp4", cut = dir + "/cut.mp4";
    std::string frag = write_fragmented(frag_path, v, a, 3000);
    int moofs = count_in(mp4_top_boxes(frag), "moof");
    ASSERT_GE(moofs, 3);
    ASSERT_TRUE(tk_write(done, frag));
    ASSERT_EQ(MP4_FINISH_OK, mp4_finish_in_place(done.c_str(), -1));
    std::string frag_packets = packet_table(frag_path), done_packets = packet_table(done);
    ASSERT_GT(lines_of(done_packets), 100);
    // Appended moov, old moov freed up to its mvex, each moof, the old moov.
    int writes = 1 + 1 + moofs + 1;
    for (int n = 0; n <= writes; n++) {
        SCOPED_TRACE("writes " + std::to_string(n));
        ASSERT_TRUE(tk_write(cut, frag));
        ASSERT_EQ(MP4_FINISH_OK, mp4_finish_in_place(cut.c_str(), n));
        EXPECT_EQ("", decode_errors(cut));
        EXPECT_EQ(n < 2 ? frag_packets : done_packets, packet_table(cut));
        double d = 0;
        EXPECT_EQ("", gst_play_errors(cut, &d));
        if (n >= 2) {
            EXPECT_GT(d, 2.5); // GStreamer gives a fragmented file its first fragment's length
        }
        if (n == writes) {
            EXPECT_TRUE(tk_read(done) == tk_read(cut));
        }
    }

    // No room for the new moov: the file is cut back to what it was.
    ASSERT_TRUE(tk_write(cut, frag));
    EXPECT_EQ(MP4_FINISH_FAILED, finish_within(cut, frag.size() + 100));
    EXPECT_TRUE(tk_read(cut) == frag);
}

// A recording past 4 GiB gets 64-bit chunk offsets (the space before its
// fragments is a hole in a sparse file here).
TEST_F(Mp4WriteTest, FinishUsesWideOffsetsPast4GiB)
{
    VideoSource v = video_source("H264");
    AudioSource a = audio_source(AVI_FMT_AAC);
    std::string frag = write_fragmented(dir + "/f.mp4", v, a, 2000);
    auto top = mp4_top_boxes(frag);
    ASSERT_EQ("ftyp", top[0]);
    ASSERT_EQ("moov", top[1]);
    size_t head = (size_t)frag.find("moof") - 4; // ftyp and moov
    ASSERT_LT(head, frag.size());
    uint64_t gap = (4ull << 30) + 4096;
    std::string big = dir + "/big.mp4", small = dir + "/small.mp4";
    uint8_t hdr[16] = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
    for (int i = 0; i < 8; i++)
        hdr[8 + i] = (uint8_t)(gap >> (56 - 8 * i));
    int fd = open(big.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    bool ok = pwrite(fd, frag.data(), head, 0) == (ssize_t)head &&
              pwrite(fd, hdr, 16, (off_t)head) == 16 &&
              pwrite(fd, frag.data() + head, frag.size() - head, (off_t)(head + gap)) ==
                  (ssize_t)(frag.size() - head);
    close(fd);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(tk_write(small, frag));

    ASSERT_EQ(MP4_FINISH_OK, mp4_finish_in_place(big.c_str(), -1));
    ASSERT_EQ(MP4_FINISH_OK, mp4_finish_in_place(small.c_str(), -1));
    struct stat st;
    ASSERT_EQ(0, stat(big.c_str(), &st));
    std::string tail(1 << 20, '\0');
    fd = open(big.c_str(), O_RDONLY);
    ssize_t got = pread(fd, &tail[0], tail.size(), st.st_size - (off_t)tail.size());
    close(fd);
    ASSERT_EQ((ssize_t)tail.size(), got);
    tail = tail.substr(tail.find("moov") - 4); // the appended moov ends the file
    auto inner = mp4_moov_boxes(tail);
    EXPECT_EQ(2, count_in(inner, "trak/mdia/minf/stbl/co64"));
    EXPECT_EQ(0, count_in(inner, "trak/mdia/minf/stbl/stco"));
    EXPECT_EQ(2, count_in(mp4_moov_boxes(tk_read(small)), "trak/mdia/minf/stbl/stco"));
    EXPECT_EQ(packet_table(small), packet_table(big));
    EXPECT_EQ("", decode_errors(big));
}

// Files the finish cannot read as a fragmented recording are left
// untouched, with the reason logged.
TEST_F(Mp4WriteTest, FinishLeavesOtherFilesUntouched)
{
    VideoSource v = video_source("H264");
    AudioSource a = audio_source(AVI_FMT_AAC);
    std::string frag = write_fragmented(dir + "/f.mp4", v, a, 2000);
    ASSERT_FALSE(frag.empty());
    std::string plain = dir + "/p.mp4";
    ASSERT_TRUE(tk_write(plain, frag));
    ASSERT_EQ(MP4_FINISH_OK, mp4_finish_in_place(plain.c_str(), -1));
    size_t trun = frag.find("trun"), tfhd = frag.find("tfhd");
    std::string bad_offset = frag, bad_track = frag, bad_layout = frag;
    size_t udta = frag.find("udta"); // the moov's last box, after its mvex
    ASSERT_LT(frag.find("mvex"), udta);
    bad_layout.replace(udta, 4, "iods");
    bad_offset.replace(trun + 12, 4, "\x7f\xff\xff\x00", 4); // data offset past every mdat
    bad_track.replace(tfhd + 8, 4, "\0\0\0\x09", 4);        // track 9
    struct {
        const char *name;
        std::string data;
        const char *reason;
    } cases[] = {
        {"finished", tk_read(plain), "not fragmented"},
        {"text", "not an mp4 at all", "box beyond the end of the file"},
        {"empty", "", "no moov"},
        {"offset", bad_offset, "sample data outside the mdat boxes"},
        {"track", bad_track, "fragment of an unknown track"},
        {"layout", bad_layout, "moov holds more than metadata after its mvex"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + c.name + ".mp4";
        ASSERT_TRUE(tk_write(path, c.data));
        EXPECT_EQ(MP4_FINISH_UNSUITABLE, mp4_finish_in_place(path.c_str(), -1));
        EXPECT_TRUE(tk_read(path) == c.data);
        EXPECT_NE(std::string::npos, log_text().find(path + ": " + c.reason));
    }
}

// A recording cut short inside its last mdat (a failed write) is finished
// in place with every sample written whole; the cut one is left out.
TEST_F(Mp4WriteTest, FinishKeepsTheWholeSamplesOfACutRecording)
{
    VideoSource v = video_source("H264");
    AudioSource a = audio_source(AVI_FMT_AAC);
    std::string full = dir + "/full.mp4", cut = dir + "/cut.mp4", before = dir + "/before.mp4";
    std::string frag = write_fragmented(full, v, a, 3000);
    size_t last_moof = frag.rfind("moof") - 4;
    ASSERT_EQ("mdat", mp4_top_boxes(frag).back());
    ASSERT_TRUE(tk_write(cut, frag.substr(0, frag.size() - 1000)));
    ASSERT_TRUE(tk_write(before, frag.substr(0, last_moof))); // the fragments before the cut one
    ASSERT_EQ(MP4_FINISH_OK, mp4_finish_in_place(cut.c_str(), -1));
    EXPECT_NE(std::string::npos, log_text().find(cut + ": cut short at"));
    auto top = mp4_top_boxes(tk_read(cut));
    EXPECT_EQ(0, count_in(top, "moof"));
    EXPECT_EQ("moov", top.back());
    EXPECT_EQ("", decode_errors(cut));
    double d = 0;
    EXPECT_EQ("", gst_play_errors(cut, &d));
    int kept = lines_of(packet_table(cut));
    EXPECT_LT(kept, lines_of(packet_table(full)));
    EXPECT_GT(kept, lines_of(packet_table(before)));

    // The disk full as well (the file may not grow; its bytes may be
    // rewritten): without room for the index the fragment cut short goes,
    // so that no fragment lists samples the file does not hold; the room
    // it frees takes the index of the whole fragments, or the file stays
    // fragmented with them.
    std::string whole = dir + "/whole.mp4";
    ASSERT_TRUE(tk_write(whole, frag.substr(0, last_moof)));
    ASSERT_EQ(MP4_FINISH_OK, mp4_finish_in_place(whole.c_str(), -1));
    size_t index = tk_read(whole).size() - last_moof; // the plain moov appended
    const uint8_t *m = (const uint8_t *)frag.data() + last_moof;
    size_t moof = (size_t)m[0] << 24 | m[1] << 16 | m[2] << 8 | m[3];
    size_t short_cut = last_moof + moof + 8 + 16; // into the last mdat
    ASSERT_LT(short_cut - last_moof, index);
    ASSERT_GT(frag.size() - 1000 - last_moof, index);
    struct {
        const char *name;
        size_t len; // of the file cut short
        int result;
        std::string file; // what the file must then be
    } full_disk[] = {
        {"room once cut", frag.size() - 1000, MP4_FINISH_OK, tk_read(whole)},
        {"no room", short_cut, MP4_FINISH_FAILED, frag.substr(0, last_moof)},
    };
    for (const auto &c : full_disk) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(tk_write(cut, frag.substr(0, c.len)));
        EXPECT_EQ(c.result, finish_within(cut, c.len));
        EXPECT_NE(std::string::npos, log_text().find(cut + ": the fragment cut short removed"));
        EXPECT_TRUE(tk_read(cut) == c.file);
        EXPECT_EQ("", decode_errors(cut));
    }
}
