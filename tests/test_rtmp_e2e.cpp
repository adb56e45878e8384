// End-to-end tests: castkeep records RTMP streams that ffmpeg publishes to
// nginx-rtmp on 127.0.0.1, into every container, through publisher and
// server restarts, and survives servers that fall silent or misbehave.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include "tests/e2ekit.h"
#include "tests/mediakit.h"

static const double kFps = 25.0; // the publishers' frame rate

struct RtmpCase {
    const char *pub;    // publisher "name:video:audio"
    const char *fmt;    // container
    const char *vcodec; // expected, or nullptr for none
    const char *acodec;
};

class RtmpE2E : public RtspCameraTest
{
protected:
    void record_cases(int port, const std::vector<RtmpCase> &cases);
    // nginx with publishers "name:video:audio"; returns its port.
    int start_server(Proc &p, const std::vector<std::string> &pubs, int gop = 50)
    {
        std::vector<std::string> args = {"--gop", std::to_string(gop)};
        for (const auto &s : pubs) {
            args.push_back("--publish");
            args.push_back(s);
        }
        return start_peer(p, dir, "rtmp_server.py", args);
    }
    std::string rtmp_url(int port, const std::string &name)
    {
        return "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + name;
    }
    StreamCfg stream(const std::string &u, const std::string &folder, const char *fmt,
                     int recordtime = 0)
    {
        StreamCfg s{u, "", "", sub(folder)};
        s.filefmt = fmt;
        s.recordtime = recordtime;
        return s;
    }
};

static int frames_of(const std::string &f, const char *sel = "v:0")
{
    return atoi(probe_stream(f, sel)["nb_read_frames"].c_str());
}

static std::string ext_of(const char *fmt)
{
    return std::string(".") + fmt;
}

// Records each case's stream from nginx into its container (two castkeep
// processes at a time, two streams each) and checks every file: it
// decodes clean, opens with a key frame, carries the publisher's picture
// size, tone and frame rate, and its sound runs beside the pictures.
void RtmpE2E::record_cases(int port, const std::vector<RtmpCase> &cases)
{
    const size_t n = cases.size();
    for (size_t i = 0; i < n; i += 4) {
        std::vector<Castkeep> cks(2);
        for (size_t k = 0; k < 2; k++) {
            cks[k].dir = sub("run" + std::to_string(i + 2 * k));
            std::vector<StreamCfg> streams;
            for (size_t j = i + 2 * k; j < i + 2 * k + 2 && j < n; j++) {
                std::string name(cases[j].pub, 1);
                streams.push_back(
                    stream(rtmp_url(port, name), std::to_string(j), cases[j].fmt));
            }
            if (!streams.empty()) {
                ASSERT_TRUE(cks[k].start(make_config(streams)));
            }
        }
        // Three seconds of each stream on disk (of its sound, when it has
        // no pictures: AAC at 44.1 kHz).
        for (size_t j = i; j < i + 4 && j < n; j++) {
            const RtmpCase &c = cases[j];
            std::string folder = dir + "/" + std::to_string(j);
            bool video = c.vcodec != nullptr;
            EXPECT_TRUE(wait_packets(folder, ext_of(c.fmt), video ? 3 * 25 : 3 * 43, 30000,
                                     video ? "v:0" : "a:0"))
                << c.pub << " into " << c.fmt;
        }
        for (auto &c : cks) {
            if (c.proc.pid > 0) {
                EXPECT_EQ(0, c.stop());
                EXPECT_EQ(0, count_of(c.log(), "[ERROR]")) << c.log();
            }
        }
    }
    for (size_t j = 0; j < n; j++) {
        const RtmpCase &c = cases[j];
        SCOPED_TRACE(std::string(c.pub) + " into " + c.fmt);
        auto files = recordings(dir + "/" + std::to_string(j), ext_of(c.fmt));
        ASSERT_EQ(1u, files.size());
        const std::string &f = files[0];
        EXPECT_EQ("", decode_errors(f));
        auto v = probe_stream(f, "v:0");
        auto a = probe_stream(f, "a:0");
        EXPECT_EQ(c.vcodec != nullptr ? c.vcodec : "", v["codec_name"]);
        EXPECT_EQ(c.acodec != nullptr ? c.acodec : "", a["codec_name"]);
        double v_end = -1, a_end = -1;
        if (c.vcodec != nullptr) {
            EXPECT_EQ("320", v["width"]);
            EXPECT_EQ("240", v["height"]);
            int frames = atoi(v["nb_read_frames"].c_str());
            EXPECT_GE(frames, 25); // a second at least (nginx starts players at a key frame)
            EXPECT_EQ("K_", first_video_flags(f).substr(0, 2));
            v_end = stream_end(f, "v:0");
            // The frames span the time they were sent in (25 per second).
            double span = v_end - atof(v["start_time"].c_str());
            EXPECT_NEAR(frames / kFps, span, frames / kFps * 0.02 + 1 / kFps);
        }
        if (c.acodec != nullptr) {
            EXPECT_NEAR(1000.0, tone_hz(f), 50.0);
            a_end = stream_end(f, "a:0");
            EXPECT_GT(a_end, 1.0);
        }
        if (v_end > 0 && a_end > 0) {
            if (std::string(c.fmt) != "avi") {
                // Together, but for the sound frame that straddles the first
                // picture, which MPEG-TS keeps at its time (128 ms of AAC at 8 kHz).
                double frame = 1024.0 / atof(a["sample_rate"].c_str());
                EXPECT_NEAR(atof(v["start_time"].c_str()), atof(a["start_time"].c_str()),
                            std::max(0.1, frame + 0.02));
            }
            // Re-encoded sound ends up to an encoder frame early.
            EXPECT_NEAR(v_end, a_end, 0.25);
        }
    }
}

TEST_F(RtmpE2E, H264AndAacIntoEveryContainer)
{
    Proc server;
    int port = start_server(server, {"a:h264:aac", "d:h264:none"});
    ASSERT_GT(port, 0);
    record_cases(port,
                 {{"a:h264:aac", "avi", "h264", "aac"},
                  {"a:h264:aac", "mp4", "h264", "aac"},
                  {"a:h264:aac", "ts", "h264", "aac"},
                  {"d:h264:none", "mp4", "h264", nullptr}});
}

// G.711 is kept in AVI and re-encoded to AAC for MP4 and MPEG-TS; a stream
// of sound alone records too.
TEST_F(RtmpE2E, G711AndSoundOnly)
{
    Proc server;
    int port = start_server(server, {"b:h264:pcma", "c:h264:pcmu", "e:none:aac"});
    ASSERT_GT(port, 0);
    record_cases(port,
                 {{"b:h264:pcma", "avi", "h264", "pcm_alaw"},
                  {"b:h264:pcma", "mp4", "h264", "aac"},
                  {"c:h264:pcmu", "ts", "h264", "aac"},
                  {"e:none:aac", "avi", nullptr, "aac"}});
}

// Sound keeps step with the pictures through every file. RTMP stamps in
// whole ms, so AAC frames of 21.33 ms come 21, 21 and 22 ms apart: a beep
// at the start of every second must stay beside its flash, not drift
// after it (it did by 10 ms a second). Each stream's time is laid by when
// its first frame came, so the two may start up to a picture and the
// server's interleaving apart; within a file they keep that distance.
TEST_F(RtmpE2E, SoundKeepsStepWithPictures)
{
    Proc server;
    int port = start_server(server, {"s:sync:beep"}, 25);
    ASSERT_GT(port, 0);
    std::string u = rtmp_url(port, "s");
    std::vector<StreamCfg> s = {stream(u, "mp4", "mp4", 6), stream(u, "ts", "ts", 6)};
    ASSERT_TRUE(ck.start(make_config(s)));
    // A whole file and three seconds of the next in each.
    for (const auto &st : s) {
        EXPECT_TRUE(wait_files(st.savepath, "." + st.filefmt, 2, 30000)) << st.filefmt;
        EXPECT_TRUE(wait_packets(st.savepath, "." + st.filefmt, 3 * 25, 30000)) << st.filefmt;
    }
    EXPECT_EQ(0, ck.stop());
    const int picture_ms = 40, window_ms = 5; // the publisher's 25 fps; the measure's step
    for (const auto &st : s) {
        auto files = recordings(st.savepath, "." + st.filefmt);
        ASSERT_GE(files.size(), 2u) << st.filefmt;
        EXPECT_GE(expect_sound_in_step(files, dir, 2 * picture_ms, 2 * window_ms + 5), 8)
            << st.filefmt << ": too few beeps found beside their pictures";
    }
}

// recordtime splits at key frames: every file opens with one, and the
// frames of all files add up to those of the same stream recorded whole
// beside them.
TEST_F(RtmpE2E, RecordtimeSplitsAtKeyFramesLosingNothing)
{
    Proc server;
    int port = start_server(server, {"a:h264:aac"}, 25);
    ASSERT_GT(port, 0);
    std::string u = rtmp_url(port, "a");
    ASSERT_TRUE(ck.start(make_config({stream(u, "split", "ts", 3), stream(u, "whole", "ts")})));
    // Two files at the limit, and a second of the third.
    EXPECT_TRUE(wait_files(dir + "/split", ".ts", 3, 30000));
    EXPECT_TRUE(wait_packets(dir + "/split", ".ts", 25, 30000));
    EXPECT_EQ(0, ck.stop());
    auto files = recordings(dir + "/split", ".ts");
    auto whole = recordings(dir + "/whole", ".ts");
    ASSERT_GE(files.size(), 3u);
    ASSERT_EQ(1u, whole.size());
    int total = 0;
    for (size_t i = 0; i < files.size(); i++) {
        const auto &f = files[i];
        EXPECT_EQ("", decode_errors(f)) << f;
        EXPECT_EQ("K_", first_video_flags(f).substr(0, 2)) << f;
        int frames = frames_of(f);
        total += frames;
        if (i + 1 < files.size()) {
            // Whole files hold the limit's time, to a GOP.
            EXPECT_GE(frames / kFps, 3.0 - 1 / kFps) << f;
            EXPECT_LE(frames / kFps, 4.0 + 1 / kFps) << f;
        }
    }
    // Both connections start at the same key frame and stop together.
    EXPECT_NEAR(frames_of(whole[0]), total, 2);
}

// The publisher restarts behind nginx (its stamps begin again at 0): the
// file goes on with a new time base, gap-free. Then nginx restarts on its
// port: the file ends and castkeep plays again into the next one.
TEST_F(RtmpE2E, PublisherAndServerRestarts)
{
    Proc server;
    int port = start_server(server, {"a:h264:aac"});
    ASSERT_GT(port, 0);
    ASSERT_TRUE(ck.start(make_config({stream(rtmp_url(port, "a"), "a", "mp4")})));
    std::string a = dir + "/a";
    auto logged = [&] { return ck.log(); };
    EXPECT_TRUE(wait_packets(a, ".mp4", 2 * 25, 30000));
    // The publisher starts again: the file goes on, two seconds more of it.
    kill(server.pid, SIGUSR1);
    EXPECT_TRUE(wait_count(logged, "a new time base", 1, 30000));
    int had = packets_in(recordings(a, ".mp4").back());
    EXPECT_TRUE(wait_packets(a, ".mp4", had + 2 * 25, 30000));
    // nginx starts again: castkeep plays into a second file, two seconds
    // of it with its sound.
    kill(server.pid, SIGUSR2);
    EXPECT_TRUE(wait_count(logged, "rtmp_connect, playing", 2, 30000));
    EXPECT_TRUE(wait_files(a, ".mp4", 2, 30000));
    EXPECT_TRUE(wait_packets(a, ".mp4", 2 * 25, 30000));
    EXPECT_TRUE(wait_packets(a, ".mp4", 2 * 20, 30000, "a:0"));
    EXPECT_EQ(0, ck.stop());
    auto files = recordings(dir + "/a", ".mp4");
    ASSERT_EQ(2u, files.size());
    for (const auto &f : files) {
        EXPECT_EQ("", decode_errors(f)) << f;
        int frames = frames_of(f);
        EXPECT_GE(frames, 25) << f;
        EXPECT_GE(frames_of(f, "a:0"), 20) << f;
        auto v = probe_stream(f, "v:0");
        double span = stream_end(f, "v:0") - atof(v["start_time"].c_str());
        EXPECT_NEAR(frames / kFps, span, frames / kFps * 0.02 + 2 / kFps) << f;
    }
    std::string log = ck.log();
    EXPECT_GE(count_of(log, "a new time base"), 1);
    EXPECT_GE(count_of(log, "rtmp_connect, playing"), 2);
}

// Servers that stall or send nonsense: castkeep logs it, drops the
// connection and tries again, never crashes, hangs or records a file.
TEST_F(RtmpE2E, RtmpHostileServers)
{
    struct Case {
        const char *mode;
        const char *says;  // a log line the fault gives
        const char *again, *again_after; // logged at each try, around the URL
        int tries;                       // at least this many within the run
    } cases[] = {
        {"silent", "RTMP_Connect failed. url=", "RTMP_Connect failed. url=", "", 1},
        {"mute", "no media for 10 s", "playing ", "", 2},
        {"garbage", "playing ", "playing ", "", 2},
        {"chunksize", "chunk size of 2147483647: refused", "playing ", "", 2},
        {"huge", "no media for 10 s", "playing ", "", 2},
        {"badconfig", "configuration record of 28 bytes is truncated", "playing ", "", 2},
        // Repeated ERROR lines are collapsed: the tries are counted by the
        // waits before them.
        {"deep", "nests its values too deep: refused", "", ": connecting again in", 2},
    };
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    std::vector<Proc> fakes(n);
    std::vector<std::string> urls(n);
    for (size_t i = 0; i < n; i++) {
        int port = start_peer(fakes[i], dir, "rtmp_fake.py", {"--mode", cases[i].mode});
        ASSERT_GT(port, 0);
        urls[i] = rtmp_url(port, "s");
    }
    // Two faults a process, one into AVI and one into MP4.
    std::vector<Castkeep> cks((n + 1) / 2);
    for (size_t k = 0; k < cks.size(); k++) {
        std::vector<StreamCfg> streams = {stream(urls[2 * k], cases[2 * k].mode, "avi")};
        if (2 * k + 1 < n)
            streams.push_back(stream(urls[2 * k + 1], cases[2 * k + 1].mode, "mp4"));
        cks[k].dir = sub(std::string("ck") + cases[2 * k].mode);
        ASSERT_TRUE(cks[k].start(make_config(streams)));
    }
    // Every fault logged, and every stream tried again as often as asked.
    auto seen = [&] {
        for (size_t k = 0; k < cks.size(); k++) {
            std::string log = cks[k].log();
            for (size_t i = 2 * k; i < 2 * k + 2 && i < n; i++)
                if (log.find(cases[i].says) == std::string::npos ||
                    count_of(log, cases[i].again + urls[i] + cases[i].again_after) <
                        cases[i].tries)
                    return false;
        }
        return true;
    };
    EXPECT_TRUE(tk_wait_for(seen, 40000, 200));
    for (size_t k = 0; k < cks.size(); k++) {
        std::string log = cks[k].log();
        for (size_t i = 2 * k; i < 2 * k + 2 && i < n; i++) {
            SCOPED_TRACE(cases[i].mode);
            EXPECT_NE(std::string::npos, log.find(cases[i].says)) << log.substr(0, 4000);
            // The stream was tried again after its fault.
            EXPECT_GE(count_of(log, cases[i].again + urls[i] + cases[i].again_after),
                      cases[i].tries);
        }
        EXPECT_EQ(0, cks[k].stop());
    }
    for (size_t i = 0; i < n; i++) {
        EXPECT_TRUE(recordings(dir + "/" + cases[i].mode, ".avi").empty()) << cases[i].mode;
        EXPECT_TRUE(recordings(dir + "/" + cases[i].mode, ".mp4").empty()) << cases[i].mode;
    }
}

// A server that ends every stream at once: twenty restarts and more leave
// no descriptor or thread behind (waits between tries held at 1 s).
TEST_F(RtmpE2E, TwentyRestartsLeakNothing)
{
    Proc fake;
    int port = start_peer(fake, dir, "rtmp_fake.py", {"--mode", "close"});
    ASSERT_GT(port, 0);
    StreamCfg s = stream(rtmp_url(port, "s"), "s", "avi");
    s.reconnect_max = 1;
    ASSERT_TRUE(ck.start(make_config({s})));
    ASSERT_TRUE(tk_wait_for([&] { return count_of(ck.log(), event_named("rtmp stopped")) >= 3; }, 10000));
    int fds = ck.fd_count(), threads = ck.thread_count();
    ASSERT_TRUE(tk_wait_for([&] { return count_of(ck.log(), event_named("rtmp stopped")) >= 25; }, 45000));
    // A connection may be open at either count (its socket and the copy the
    // stop shuts, its receive thread): a leak would be one per restart.
    EXPECT_LE(ck.fd_count(), fds + 2);
    EXPECT_LE(ck.thread_count(), threads + 1);
    EXPECT_EQ(0, ck.stop());
}

// Credentials and librtmp's connect options stay out of the log and the
// output; the file is named after the host.
TEST_F(RtmpE2E, SecretsMasked)
{
    Proc server;
    int port = start_server(server, {"a:h264:aac"});
    ASSERT_GT(port, 0);
    std::string u = "rtmp://viewer:Pa55wOrd@127.0.0.1:" + std::to_string(port) +
                    "/live/a conn=S:C0nnSecret";
    ASSERT_TRUE(ck.start(make_config({stream(u, "a", "avi")})));
    EXPECT_TRUE(wait_packets(dir + "/a", ".avi", 2 * 25, 30000));
    EXPECT_EQ(0, ck.stop());
    auto files = recordings(dir + "/a");
    ASSERT_EQ(1u, files.size());
    EXPECT_NE(std::string::npos, files[0].find("/127.0.0.1_"));
    EXPECT_EQ("", decode_errors(files[0]));
    std::string all = ck.log() + ck.stdout_text();
    EXPECT_EQ(std::string::npos, all.find("Pa55wOrd"));
    EXPECT_EQ(std::string::npos, all.find("C0nnSecret"));
    EXPECT_NE(std::string::npos, all.find("viewer:***@"));
}

// rtmps through a TLS front: recorded when the certificate's CA is trusted
// and the certificate names the URL's host; refused (and logged) when the
// CA is not trusted or the name differs.
TEST_F(RtmpE2E, RtmpsVerifiesTheServer)
{
    Proc server;
    std::vector<std::string> args = {"--tls", "--publish", "a:h264:aac"};
    int port = start_peer(server, dir, "rtmp_server.py", args);
    ASSERT_GT(port, 0);
    std::string out = tk_read(server.out);
    size_t at = out.find("TLS ");
    ASSERT_NE(std::string::npos, at);
    int tls_port = atoi(out.c_str() + at + 4);
    std::string ca = out.substr(out.find(' ', at + 4) + 1);
    ca = ca.substr(0, ca.find('\n'));
    std::string ip_url = "rtmps://127.0.0.1:" + std::to_string(tls_port) + "/live/a";
    std::string name_url = "rtmps://localhost:" + std::to_string(tls_port) + "/live/a";

    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    bool started = ck.start(make_config({stream(ip_url, "trusted", "mp4"),
                                         stream(name_url, "wrongname", "mp4")}));
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(started);
    Castkeep untrusted;
    untrusted.dir = sub("ck2");
    ASSERT_TRUE(untrusted.start(make_config({stream(ip_url, "untrusted", "mp4")})));
    // Two seconds of the trusted stream; both refusals logged.
    EXPECT_TRUE(wait_packets(dir + "/trusted", ".mp4", 2 * 25, 30000));
    EXPECT_TRUE(wait_packets(dir + "/trusted", ".mp4", 2 * 20, 30000, "a:0"));
    EXPECT_TRUE(wait_count([&] { return ck.log(); }, "certificate of localhost refused", 1, 20000));
    EXPECT_TRUE(wait_count([&] { return untrusted.log(); }, "certificate of 127.0.0.1 refused", 1,
                           20000));
    EXPECT_EQ(0, ck.stop());
    EXPECT_EQ(0, untrusted.stop());

    auto files = recordings(dir + "/trusted", ".mp4");
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ("", decode_errors(files[0]));
    EXPECT_GE(frames_of(files[0]), 25);
    EXPECT_GE(frames_of(files[0], "a:0"), 20);
    EXPECT_TRUE(recordings(dir + "/wrongname", ".mp4").empty());
    EXPECT_TRUE(recordings(dir + "/untrusted", ".mp4").empty());
    EXPECT_NE(std::string::npos, ck.log().find("certificate of localhost refused"));
    EXPECT_NE(std::string::npos, untrusted.log().find("certificate of 127.0.0.1 refused"));
}

// H.265 as servers send it: FLV codec id 12, and the enhanced-RTMP form
// with the hvc1 FourCC (a small server plays an x265 stream in real time;
// ffmpeg's FLV muxer cannot publish H.265).
TEST_F(RtmpE2E, H265AsCodecId12AndHvc1)
{
    const std::string es = std::string(CK_FIXTURES) + "/h265_360.265";
    Proc legacy, enhanced;
    int p1 = start_peer(legacy, dir, "rtmp_fake.py", {"--mode", "hevc12", "--file", es});
    int p2 = start_peer(enhanced, dir, "rtmp_fake.py", {"--mode", "hvc1", "--file", es});
    ASSERT_GT(p1, 0);
    ASSERT_GT(p2, 0);
    ASSERT_TRUE(ck.start(make_config(
        {stream(rtmp_url(p1, "s"), "id12", "mp4"), stream(rtmp_url(p2, "s"), "hvc1", "ts")})));
    // Fifty pictures and a few more of each (a decoder may hold the last).
    EXPECT_TRUE(wait_packets(dir + "/id12", ".mp4", 50 + 10, 30000));
    EXPECT_TRUE(wait_packets(dir + "/hvc1", ".ts", 50 + 10, 30000));
    EXPECT_EQ(0, ck.stop());
    for (auto [folder, ext] : {std::pair<const char *, const char *>{"id12", ".mp4"}, {"hvc1", ".ts"}}) {
        SCOPED_TRACE(folder);
        auto files = recordings(dir + "/" + folder, ext);
        ASSERT_EQ(1u, files.size());
        EXPECT_EQ("", decode_errors(files[0]));
        auto v = probe_stream(files[0], "v:0");
        EXPECT_EQ("hevc", v["codec_name"]);
        EXPECT_EQ("640", v["width"]);
        EXPECT_EQ("360", v["height"]);
        EXPECT_GE(atoi(v["nb_read_frames"].c_str()), 50);
        EXPECT_EQ("K_", first_video_flags(files[0]).substr(0, 2));
    }
}

// A server that stays down, with librtmp connect options in the URL: each
// attempt gives back what librtmp allocated for the options (1.5 kB an
// attempt were lost, some 13 MB a day at one try every 10 s). The
// sanitizer build runs this with LeakSanitizer, whose report at castkeep's
// end is the test's verdict (looked at here too when this test is built
// with it).
TEST_F(RtmpE2E, ConnOptionsOfADownSourceLeakNothing)
{
    int port = free_port(); // nothing listens there
    ASSERT_GT(port, 0);
    StreamCfg s = stream(rtmp_url(port, "s") + " conn=S:token conn=O:1 conn=NN:n:7 conn=O:0",
                         "s", "mp4");
    s.reconnect_max = 1;
#if defined(__SANITIZE_ADDRESS__)
    const char *was = getenv("ASAN_OPTIONS");
    std::string old = was != nullptr ? was : "";
    std::string reports = sub("asan");
    setenv("ASAN_OPTIONS", ("detect_leaks=1:log_path=" + reports + "/asan").c_str(), 1);
#endif
    bool started = ck.start(make_config({s}));
#if defined(__SANITIZE_ADDRESS__)
    if (was != nullptr)
        setenv("ASAN_OPTIONS", old.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
#endif
    ASSERT_TRUE(started);
    // Repeated ERROR lines are collapsed: the attempts are counted by the
    // waits after them.
    EXPECT_TRUE(tk_wait_for([&] { return count_of(ck.log(), ": connecting again in") >= 8; },
                            30000))
        << ck.log();
    EXPECT_EQ(0, ck.stop());
    EXPECT_TRUE(recordings(dir + "/s", ".mp4").empty());
#if defined(__SANITIZE_ADDRESS__)
    std::string out;
    tk_sh("cat " + reports + "/asan* 2>/dev/null", &out);
    EXPECT_EQ("", out);
#endif
}

// Packet times of a stream as players read them: {pts, duration} in
// seconds (duration -1 where ffprobe gives none).
static std::vector<std::pair<double, double>> packet_times(const std::string &f, const char *sel)
{
    std::string out;
    tk_run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", sel, "-show_entries",
            "packet=pts_time,duration_time", "-of", "csv=p=0", f},
           "", &out, 60000);
    std::vector<std::pair<double, double>> v;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? out.size() : nl + 1;
        size_t comma = line.find(',');
        if (line.empty() || comma == std::string::npos)
            continue;
        std::string d = line.substr(comma + 1);
        v.push_back({atof(line.c_str()), d.empty() || d == "N/A" ? -1 : atof(d.c_str())});
    }
    return v;
}

// ffmpeg itself as the RTMP server: one client, whose stream starts at its
// first frame (encoding begins at the connect) and ends after secs.
static bool start_ffmpeg_rtmp(Proc &p, const std::string &dir, int port, const std::string &audio,
                              int secs)
{
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-re", "-f",
                                     "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi",
                                     "-i", "sine=frequency=1000:sample_rate=8000", "-t",
                                     std::to_string(secs), "-c:v", "libx264", "-preset",
                                     "veryfast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                                     "-g", "50", "-keyint_min", "50", "-sc_threshold", "0",
                                     "-bf", "0", "-c:a", audio, "-ar", "8000", "-ac", "1", "-f",
                                     "flv", "-listen", "1",
                                     "rtmp://127.0.0.1:" + std::to_string(port) + "/live/s"};
    p.out = dir + "/ffmpeg" + std::to_string(port) + ".out";
    p.pid = tk_spawn(argv, dir, p.out);
    return tk_wait_for(
        [&] {
            return tk_sh("ss -ltnH 'sport = :" + std::to_string(port) + "' | grep -q .") == 0;
        },
        10000);
}

// Servers whose stream starts with the connection (ffmpeg -listen 1), with
// G.711 (whose first audio tag comes after the first key frame: there is
// no sequence header to announce it) and AAC, into every container, split
// every 3 s. Every file set holds the stream from its first frame on; the
// MPEG-TS time line runs on across each switch (a picture's time after the
// last one's); every MP4 file's first sound sample lasts what it holds.
TEST_F(RtmpE2E, FromTheFirstFrameAcrossSwitches)
{
    struct Case {
        const char *audio; // ffmpeg encoder
        const char *fmt;
    } cases[] = {{"pcm_alaw", "avi"}, {"pcm_alaw", "mp4"}, {"pcm_mulaw", "ts"},
                 {"pcm_alaw", "ts"},  {"pcm_mulaw", "mp4"}, {"aac", "mp4"}};
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    const int secs = 8, fps = 25, rate = 8000;
    std::vector<Proc> servers(n);
    std::vector<Castkeep> cks((n + 1) / 2);
    for (size_t k = 0; k < cks.size(); k++) {
        std::vector<StreamCfg> streams;
        for (size_t i = 2 * k; i < 2 * k + 2 && i < n; i++) {
            int port = free_port();
            ASSERT_TRUE(start_ffmpeg_rtmp(servers[i], dir, port, cases[i].audio, secs));
            streams.push_back(stream(rtmp_url(port, "s"), std::to_string(i), cases[i].fmt, 3));
        }
        cks[k].dir = sub("ck" + std::to_string(k));
        ASSERT_TRUE(cks[k].start(make_config(streams)));
    }
    for (auto &s : servers) {
        EXPECT_NE(-1, tk_wait(s.pid, (secs + 20) * 1000)) << tk_read(s.out);
        s.pid = 0;
    }
    for (auto &c : cks) {
        // The end of each stream finishes its file.
        EXPECT_TRUE(tk_wait_for([&] { return count_of(c.log(), event_named("rtmp stopped")) >= 2; }, 10000));
        EXPECT_EQ(0, c.stop());
    }
    for (size_t i = 0; i < n; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(std::string(c.audio) + " into " + c.fmt);
        auto files = recordings(dir + "/" + std::to_string(i), ext_of(c.fmt));
        ASSERT_GE(files.size(), 2u);
        int frames = 0;
        double last_pts = -1;
        for (const auto &f : files) {
            SCOPED_TRACE(f);
            EXPECT_EQ("", decode_errors(f));
            EXPECT_EQ("K_", first_video_flags(f).substr(0, 2));
            frames += frames_of(f);
            auto v = packet_times(f, "v:0");
            ASSERT_FALSE(v.empty());
            if (std::string(c.fmt) == "ts") {
                if (last_pts >= 0) { // one picture's time after the last file's
                    EXPECT_NEAR(1.0 / fps, v.front().first - last_pts, 0.5 / fps);
                }
                last_pts = v.back().first;
            }
            if (std::string(c.fmt) == "mp4") {
                auto a = packet_times(f, "a:0");
                ASSERT_GE(a.size(), 2u);
                double frame = 1024.0 / rate; // AAC, re-encoded or sent
                EXPECT_NEAR(frame, a[1].first - a[0].first, 0.002);
                if (a[0].second >= 0) {
                    EXPECT_NEAR(frame, a[0].second, 0.002);
                }
                // Beside the first picture, up to a sound frame after it.
                EXPECT_GE(a[0].first, v.front().first - 0.02);
                EXPECT_LE(a[0].first, v.front().first + frame + 0.02);
            }
        }
        // Every frame the server sent, from its first (the last may be in
        // flight when it ends).
        EXPECT_GE(frames, secs * fps - 1);
        EXPECT_LE(frames, secs * fps);
    }
}
