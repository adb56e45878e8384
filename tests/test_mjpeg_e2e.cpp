// End-to-end tests: castkeep records Motion-JPEG cameras (test peers on
// 127.0.0.1) into AVI files, through splits, failures and bad peers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <stdio.h>
#include <string.h>

#include <functional>
#include <regex>

#include "base/sys_os.h"
#include "tests/e2ekit.h"
#include "tests/mediakit.h"

class MjpegE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = tk_tempdir();
        rec = dir + "/rec";
        mkdir(rec.c_str(), 0755);
        ck.dir = dir;
        frames = fixture("jpeg");
    }
    void TearDown() override
    {
        ck.stop(9);
        tk_rmtree(dir);
    }
    std::string url(int port, const std::string &path = "/cam.mjpg",
                    const std::string &scheme = "http")
    {
        return scheme + "://127.0.0.1:" + std::to_string(port) + path;
    }
    // Runs castkeep on the streams until done() holds (at most timeout_ms),
    // then stops it with SIGTERM.
    void record(const std::vector<StreamCfg> &streams, const std::function<bool()> &done,
                int timeout_ms = 30000)
    {
        ASSERT_TRUE(ck.start(make_config(streams)));
        EXPECT_TRUE(tk_wait_for(done, timeout_ms, 100)) << ck.log().substr(0, 4000);
        EXPECT_EQ(0, ck.stop());
        EXPECT_NE(std::string::npos, ck.log().find("ckp_stop finished"));
    }
    // Every recording is finished, decodes clean and holds JPEG pictures.
    int check_files(const std::vector<std::string> &files, int width = 320, int height = 240)
    {
        int total = 0;
        for (const auto &f : files) {
            SCOPED_TRACE(f);
            AviLayout l = avi_layout(f);
            EXPECT_TRUE(l.ok && l.has_idx1) << l.error;
            EXPECT_FALSE(tk_exists(f + ".idx"));
            EXPECT_EQ("", decode_errors(f));
            auto p = probe_stream(f, "v:0");
            EXPECT_EQ("mjpeg", p["codec_name"]);
            EXPECT_EQ(std::to_string(width), p["width"]);
            EXPECT_EQ(std::to_string(height), p["height"]);
            total += atoi(p["nb_read_frames"].c_str());
        }
        return total;
    }
    // The log holds every one of the texts.
    std::function<bool()> logged(const std::vector<std::string> &texts)
    {
        return [this, texts] {
            std::string log = ck.log() + ck.stdout_text();
            for (const auto &t : texts)
                if (log.find(t) == std::string::npos)
                    return false;
            return true;
        };
    }
    // The recordings of folder (ext) hold n pictures and more in all.
    static int pictures_in(const std::string &folder)
    {
        int n = 0;
        for (const auto &f : recordings(folder))
            n += packets_in(f);
        return n;
    }
    static std::function<bool()> has_pictures(const std::string &folder, int n)
    {
        return [folder, n] { return pictures_in(folder) >= n; };
    }
    static std::function<bool()> all(std::vector<std::function<bool()>> preds)
    {
        return [preds] {
            for (const auto &p : preds)
                if (!p())
                    return false;
            return true;
        };
    }
    std::string dir, rec, frames;
    Castkeep ck;
};

// Whether something listens on TCP port of 127.0.0.1 (read from the
// kernel's table: a server that takes one client keeps it).
static bool listening(int port)
{
    char local[32];
    snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string t = tk_read("/proc/net/tcp");
    for (size_t at = t.find(local); at != std::string::npos; at = t.find(local, at + 1))
        if (t.compare(at + strlen(local) + 14, 3, " 0A") == 0)
            return true;
    return false;
}

TEST_F(MjpegE2E, RecordsTenSecondsIntoOneFinishedFile)
{
    Proc cam;
    int port = start_mjpeg_peer(cam, dir, {"--frames-dir", frames, "--fps", "10"});
    ASSERT_GT(port, 0);
    // Ten seconds of pictures at the camera's 10 a second.
    record({{url(port), "", "", rec}}, has_pictures(rec, 10 * 10 - 5));
    auto files = recordings(rec);
    ASSERT_EQ(1u, files.size());
    int n = check_files(files);
    EXPECT_GE(n, 85);
    EXPECT_LE(n, 105);
    std::string name = files[0].substr(rec.size() + 1);
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(127\.0\.0\.1_\d{4}(_\d\d){5}_\d{3,10}\.avi)")))
        << name;
    EXPECT_NE(std::string::npos,
              ck.stdout_text().find("castkeep : " + url(port) + " ==> " + files[0]));
    EXPECT_EQ(std::string::npos, ck.log().find("[ERROR]")) << ck.log();
    // The header carries the picture size of the first JPEG.
    std::string f = tk_read(files[0]);
    EXPECT_EQ(320u, le32(f, 32 + 32));
    EXPECT_EQ(240u, le32(f, 32 + 36));
}

TEST_F(MjpegE2E, SplitsByTimeAndSize)
{
    Proc cam;
    int port = start_mjpeg_peer(cam, dir, {"--frames-dir", frames, "--fps", "10"});
    ASSERT_GT(port, 0);
    std::string rec2 = dir + "/rec2";
    mkdir(rec2.c_str(), 0755);
    // Two streams from one camera: one split every 3 s into rec (no trailing
    // slash), one every 100 KB into rec2/ (trailing slash).
    StreamCfg by_time{url(port), "", "", rec};
    by_time.recordtime = 3;
    StreamCfg by_size{url(port, "/other.mjpg"), "", "", rec2 + "/"};
    by_size.recordsize = 100;
    // Over nine seconds of pictures in each.
    record({by_time, by_size},
           all({has_pictures(rec, 95), has_pictures(rec2, 95),
                [&] { return recordings(rec).size() >= 3 && recordings(rec2).size() >= 5; }}));
    auto timed = recordings(rec);
    auto sized = recordings(rec2);
    EXPECT_GE(timed.size(), 3u);
    EXPECT_LE(timed.size(), 4u);
    EXPECT_GE(sized.size(), 5u);
    int a = check_files(timed);
    int b = check_files(sized);
    EXPECT_GE(a, 90);
    EXPECT_GE(b, 90);
    for (const auto &f : sized) {
        // The frame that crosses the limit is the last of its file.
        EXPECT_LT(tk_file_size(f), 100 * 1024 + 20000) << f;
    }
    for (size_t i = 0; i + 1 < timed.size(); i++) {
        auto p = probe_stream(timed[i], "v:0");
        EXPECT_GE(atoi(p["nb_read_frames"].c_str()), 25) << timed[i];
    }
}

TEST_F(MjpegE2E, Ipv6HostAndMissingSavepath)
{
    Proc cam;
    int port = start_mjpeg_peer(cam, dir, {"--frames-dir", frames, "--host", "::1"});
    ASSERT_GT(port, 0);
    StreamCfg v6{"http://[::1]:" + std::to_string(port) + "/cam.mjpg", "", "", rec};
    StreamCfg missing{url(port), "", "", dir + "/does/not/exist"};
    record({v6, missing},
           all({has_pictures(rec, 10),
                logged({"ckp_rua_open_file, ckp_filepath failed",
                        "ckp_file_wait, " + url(port) + ": no file can be opened in " + dir +
                            "/does/not/exist (no such folder)"})}));
    auto files = recordings(rec);
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(0u, files[0].find(rec + "/--1_")) << files[0];
    check_files(files);
    std::string log = ck.log();
    EXPECT_NE(std::string::npos,
              log.find("ckp_filepath, path " + dir + "/does/not/exist not exist"));
    EXPECT_NE(std::string::npos, log.find("ckp_rua_open_file, ckp_filepath failed"));
    // The stream waits for its folder rather than being dropped.
    EXPECT_NE(std::string::npos,
              log.find("ckp_file_wait, " + url(port) + ": no file can be opened in " + dir +
                       "/does/not/exist (no such folder)"));
}

TEST_F(MjpegE2E, CameraKilledThenBack)
{
    Proc cam;
    int port = start_mjpeg_peer(cam, dir, {"--frames-dir", frames, "--fps", "10"});
    ASSERT_GT(port, 0);
    ASSERT_TRUE(ck.start(make_config({{url(port), "", "", rec}})));
    EXPECT_TRUE(tk_wait_for(has_pictures(rec, 25), 20000, 100));
    cam.stop(9);
    // Tried again and failed twice: the file is finished by then.
    EXPECT_TRUE(wait_count([&] { return ck.log(); }, event_named("mjpeg connect failed"), 2, 20000));
    // The file is finished at once; reconnects make no new file.
    auto files = recordings(rec);
    ASSERT_EQ(1u, files.size());
    EXPECT_FALSE(tk_exists(files[0] + ".idx"));
    // Tried again at once, then after growing waits.
    EXPECT_GE(count_of(ck.log(), event_named("mjpeg connect failed")), 2);
    Proc back;
    ASSERT_EQ(port, start_mjpeg_peer(
                        back, dir,
                        {"--frames-dir", frames, "--fps", "10", "--port", std::to_string(port)}));
    EXPECT_TRUE(tk_wait_for(
        [&] { return count_of(ck.log(), event_named("mjpeg connected")) >= 2; }, 12000));
    EXPECT_TRUE(tk_wait_for(
        [&] {
            auto f = recordings(rec);
            return f.size() >= 2 && packets_in(f.back()) >= 20 && pictures_in(rec) >= 45 + 5;
        },
        20000, 100));
    EXPECT_EQ(0, ck.stop());
    files = recordings(rec);
    ASSERT_EQ(2u, files.size());
    int n = check_files(files);
    EXPECT_GE(n, 45);
}

TEST_F(MjpegE2E, FrozenCameraGivesNoDataThenResumes)
{
    Proc cam;
    int port = start_mjpeg_peer(cam, dir, {"--frames-dir", frames, "--fps", "10"});
    ASSERT_GT(port, 0);
    ASSERT_TRUE(ck.start(make_config({{url(port), "", "", rec}})));
    EXPECT_TRUE(tk_wait_for(has_pictures(rec, 15), 20000, 100));
    kill(cam.pid, SIGSTOP);
    ASSERT_TRUE(tk_wait_for(
        [&] { return ck.log().find(event_named("mjpeg no data")) != std::string::npos; },
        15000));
    // The file is finished at the restart.
    EXPECT_TRUE(tk_wait_for(
        [&] {
            auto f = recordings(rec);
            return !f.empty() && avi_layout(f[0]).has_idx1;
        },
        5000));
    auto files = recordings(rec);
    ASSERT_EQ(1u, files.size());
    EXPECT_TRUE(avi_layout(files[0]).has_idx1); // finished at the restart
    kill(cam.pid, SIGCONT);
    ASSERT_TRUE(tk_wait_for([&] { return recordings(rec).size() == 2; }, 8000));
    EXPECT_TRUE(tk_wait_for(
        [&] { return packets_in(recordings(rec).back()) >= 10 && pictures_in(rec) >= 30 + 5; },
        20000, 100));
    EXPECT_EQ(0, ck.stop());
    EXPECT_GE(check_files(recordings(rec)), 30);
}

TEST_F(MjpegE2E, TwentyRestartsLeakNothing)
{
    Proc cam;
    // Each connection ends after three pictures: every one is a restart.
    int port =
        start_mjpeg_peer(cam, dir, {"--frames-dir", frames, "--fps", "30", "--max-frames", "3"});
    ASSERT_GT(port, 0);
    ASSERT_TRUE(ck.start(make_config({{url(port), "", "", rec}})));
    ASSERT_TRUE(tk_wait_for([&] { return count_of(ck.log(), event_named("mjpeg stopped")) >= 3; }, 10000));
    // Connections come and go every fraction of a second: the fewest
    // descriptors and threads over a while count the pools and libraries
    // taken by now, and at most one connection.
    auto fds = [&] { return (long)ck.fd_count(); };
    auto threads = [&] { return (long)ck.thread_count(); };
    long fd0 = tk_fewest(fds, 1000), th0 = tk_fewest(threads, 1000);
    ASSERT_TRUE(tk_wait_for([&] { return count_of(ck.log(), event_named("mjpeg stopped")) >= 23; }, 30000));
    // The camera gone, castkeep waits to connect again, with no connection:
    // what twenty connections left behind shows.
    size_t before = ck.log().size();
    kill(cam.pid, SIGKILL);
    ASSERT_TRUE(tk_wait_for(
        [&] { return ck.log().find("connecting again in", before) != std::string::npos; }, 10000));
    EXPECT_LE(tk_fewest(fds, 1000), fd0 + 1);
    EXPECT_LE(tk_fewest(threads, 1000), th0);
    EXPECT_EQ(0, ck.stop());
    auto files = recordings(rec);
    EXPECT_GE(files.size(), 20u);
    for (const auto &f : files) {
        EXPECT_TRUE(avi_layout(f).has_idx1) << f;
    }
}

struct AuthCase {
    const char *name;
    std::vector<std::string> args;
};

TEST_F(MjpegE2E, BasicAndDigestCredentials)
{
    const AuthCase cases[] = {
        {"basic", {"--auth", "basic"}},
        {"digest md5 qop", {"--auth", "digest"}},
        {"digest md5 no qop", {"--auth", "digest", "--qop", "none"}},
        {"digest md5-sess", {"--auth", "digest", "--algorithm", "MD5-sess"}},
        {"digest sha-256", {"--auth", "digest", "--algorithm", "SHA-256"}},
        {"digest sha-256-sess", {"--auth", "digest", "--algorithm", "SHA-256-sess"}},
        {"basic listed first", {"--auth", "digest", "--basic-first"}},
    };
    std::vector<Proc> cams(sizeof(cases) / sizeof(cases[0]));
    // Two cameras per castkeep run.
    for (size_t i = 0; i < cams.size(); i += 2) {
        std::vector<StreamCfg> streams;
        for (size_t j = i; j < i + 2 && j < cams.size(); j++) {
            std::vector<std::string> args = {"--frames-dir", frames, "--log",
                                             dir + "/auth" + std::to_string(j) + ".log"};
            args.insert(args.end(), cases[j].args.begin(), cases[j].args.end());
            int port = start_mjpeg_peer(cams[j], dir, args);
            ASSERT_GT(port, 0);
            std::string sub = rec + "/" + std::to_string(j);
            mkdir(sub.c_str(), 0755);
            streams.push_back({url(port), "admin", "secret", sub});
        }
        tk_rmtree(dir + "/castkeep-1.log");
        std::vector<std::function<bool()>> each;
        for (size_t j = i; j < i + 2 && j < cams.size(); j++)
            each.push_back(has_pictures(rec + "/" + std::to_string(j), 15 + 5));
        record(streams, all(each));
        for (size_t j = i; j < i + 2 && j < cams.size(); j++) {
            SCOPED_TRACE(cases[j].name);
            auto files = recordings(rec + "/" + std::to_string(j));
            ASSERT_EQ(1u, files.size());
            EXPECT_GE(check_files(files), 15);
            std::string seen = tk_read(dir + "/auth" + std::to_string(j) + ".log");
            bool digest = cases[j].args[1] == "digest";
            EXPECT_NE(std::string::npos,
                      seen.find(digest ? "Authorization: Digest" : "Authorization: Basic"));
        }
        std::string all = ck.log() + ck.stdout_text();
        EXPECT_EQ(std::string::npos, all.find("secret"));
        EXPECT_EQ(std::string::npos, all.find("YWRtaW46c2VjcmV0")); // Base64 of admin:secret
        EXPECT_EQ(std::string::npos, all.find("response=\""));
    }
}

TEST_F(MjpegE2E, WrongCredentialsFailWithoutLeaking)
{
    Proc basic, digest;
    int p1 = start_mjpeg_peer(basic, dir, {"--frames-dir", frames, "--auth", "basic"});
    int p2 = start_mjpeg_peer(digest, dir, {"--frames-dir", frames, "--auth", "digest"});
    ASSERT_GT(p1, 0);
    ASSERT_GT(p2, 0);
    record({{url(p1), "admin", "Wr0ngPass", rec},
            {"http://admin:Wr0ngPass@127.0.0.1:" + std::to_string(p2) + "/c", "", "", rec}},
           [&] {
               std::string all = ck.log() + ck.stdout_text();
               return count_of(all, event_named("mjpeg auth failed")) >= 2 &&
                      all.find("refused the credentials") != std::string::npos;
           });
    std::string all = ck.log() + ck.stdout_text();
    EXPECT_GE(count_of(all, event_named("mjpeg auth failed")), 2);
    EXPECT_NE(std::string::npos, all.find("refused the credentials"));
    EXPECT_EQ(std::string::npos, all.find("Wr0ngPass"));
    EXPECT_EQ(std::string::npos, all.find("YWRtaW46V3Iwbmd")); // Base64 of admin:Wr0ng...
    EXPECT_EQ(std::string::npos, all.find("response=\""));
    EXPECT_NE(std::string::npos, all.find("http://admin:***@127.0.0.1"));
    EXPECT_TRUE(recordings(rec).empty());
}

TEST_F(MjpegE2E, StreamEntriesAndSchemes)
{
    Proc a, b, c;
    int pa = start_mjpeg_peer(a, dir, {"--frames-dir", frames});
    int pb = start_mjpeg_peer(b, dir, {"--frames-dir", frames});
    int pc = start_mjpeg_peer(c, dir, {"--frames-dir", frames});
    std::vector<std::string> subs;
    for (const char *s : {"a", "b", "c"}) {
        subs.push_back(rec + "/" + s);
        mkdir(subs.back().c_str(), 0755);
    }
    // Three streams: the third is ignored.
    // (By the time the two have pictures, the third would have a file.)
    record({{url(pa), "", "", subs[0]}, {url(pb), "", "", subs[1]}, {url(pc), "", "", subs[2]}},
           all({has_pictures(subs[0], 10), has_pictures(subs[1], 10)}));
    EXPECT_EQ(1u, recordings(subs[0]).size());
    EXPECT_EQ(1u, recordings(subs[1]).size());
    EXPECT_EQ(0u, recordings(subs[2]).size());
    // An unknown scheme is refused and its record serves the next entry;
    // source kinds this build lacks are named.
    tk_rmtree(dir + "/castkeep-1.log");
    record({{"ws://127.0.0.1:1/x", "", "", subs[2]}, {url(pc), "", "", subs[2]}},
           all({has_pictures(subs[2], 5), logged({"ckp_init, invalid url ws://127.0.0.1:1/x"})}));
    EXPECT_EQ(1u, recordings(subs[2]).size());
    EXPECT_NE(std::string::npos, ck.log().find("ckp_init, invalid url ws://127.0.0.1:1/x"));
    Proc tunnel;
    int pt = start_mjpeg_peer(tunnel, dir, {"--frames-dir", frames, "--mode", "tunnel"});
    tk_rmtree(dir + "/castkeep-1.log");
    record({{url(pt), "", "", rec}, {"rtmp://127.0.0.1:1/live/x", "", "", rec}},
           logged({"Accept: application/x-rtsp-tunnelled",
                   "RTMP_Connect failed. url=rtmp://127.0.0.1:1/live/x"}));
    // A tunnel answer makes it an RTSP source, tunnelled through HTTP.
    EXPECT_NE(std::string::npos, ck.log().find("Accept: application/x-rtsp-tunnelled"));
    EXPECT_NE(std::string::npos, ck.log().find("RTMP_Connect failed. url=rtmp://127.0.0.1:1/live/x"));
}

TEST_F(MjpegE2E, SigtermWhileConnecting)
{
    Proc mute;
    int port = start_mjpeg_peer(mute, dir, {"--frames-dir", frames, "--mode", "silent"});
    ASSERT_GT(port, 0);
    // During the probe at the start (the camera takes the connection and
    // never answers), and past it: the source is connected and waits.
    for (bool in_probe : {true, false}) {
        SCOPED_TRACE(in_probe ? "during the start's probe" : "connected");
        tk_rmtree(dir + "/castkeep-1.log");
        ASSERT_TRUE(ck.start(make_config({{url(port), "", "", rec}})));
        if (in_probe) {
            // Time is the input here: a second into the probe's 5 s.
            tk_sleep_ms(1000);
            EXPECT_EQ(std::string::npos, ck.log().find(event_named("mjpeg connecting")));
        } else {
            ASSERT_TRUE(tk_wait_for(
                [&] { return ck.log().find(event_named("mjpeg connecting")) != std::string::npos; }, 10000));
            // Time is the input here: half a second into the wait for an
            // answer that never comes.
            tk_sleep_ms(500);
        }
        uint32_t t0 = sys_os_get_ms();
        EXPECT_EQ(0, ck.stop());
        EXPECT_LE(sys_os_get_ms() - t0, 3000u);
        EXPECT_NE(std::string::npos, ck.log().find("ckp_stop finished"));
        EXPECT_TRUE(recordings(rec).empty()); // nothing was recorded: no empty file left
    }
}

TEST_F(MjpegE2E, BadPeersNeverCrashOrHang)
{
    struct Case {
        const char *name, *mode;
        bool part_length; // parts carry Content-Length
        const char *cause; // a WARN or ERROR line that names the fault, or null
    } cases[] = {
        {"garbage", "garbage", true, nullptr},
        {"endless-header", "endless-header", true, nullptr},
        {"huge-part", "huge-part", true, "part length 33554435 refused"},
        {"huge-part-no-length", "huge-part", false,
         "without Content-Length is over 32 MiB: refused"},
        {"no-boundary", "no-boundary", true, nullptr},
        {"close-mid-part", "close-mid-part", true, nullptr},
        {"single-jpeg", "single-jpeg", true, nullptr},
        {"status-404", "status-404", true, nullptr},
    };
    for (const auto &c : cases) {
        const char *mode = c.name;
        SCOPED_TRACE(mode);
        Proc bad;
        std::vector<std::string> args = {"--frames-dir", frames, "--mode", c.mode};
        if (!c.part_length)
            args.push_back("--no-part-length");
        int port = start_mjpeg_peer(bad, dir, args);
        ASSERT_GT(port, 0);
        std::string sub = rec + "/" + mode;
        mkdir(sub.c_str(), 0755);
        tk_rmtree(dir + "/castkeep-1.log");
        // Each peer's fault ends its stream by itself (a part of 32 MiB
        // takes the peer a while to make on a loaded machine).
        ASSERT_TRUE(ck.start(make_config({{url(port), "", "", sub}})));
        EXPECT_TRUE(tk_wait_for(
            [&] { return ck.log().find("mjpeg_rx failed") != std::string::npos; }, 20000));
        EXPECT_EQ(0, ck.stop());
        std::string log = ck.log();
        EXPECT_NE(std::string::npos, log.find("ckp_stop finished"));
        EXPECT_GE(count_of(log, event_named("mjpeg stopped")), 1) << log.substr(0, 3000);
        if (c.cause != nullptr) {
            size_t at = log.find(c.cause);
            ASSERT_NE(std::string::npos, at) << log.substr(0, 3000);
            std::string line = log.substr(0, at).substr(log.rfind('\n', at) + 1);
            EXPECT_TRUE(line.find("[ERROR]") != std::string::npos ||
                        line.find("[WARN]") != std::string::npos)
                << line;
        }
        for (const auto &f : recordings(sub)) {
            EXPECT_EQ("", decode_errors(f)) << f;
        }
    }
}

// 4K cameras send JPEGs of several MB: every part the camera sent up to
// the stop is recorded whole, with and without part lengths.
TEST_F(MjpegE2E, FourKPartsOfSeveralMegabytes)
{
    std::string big = dir + "/big";
    mkdir(big.c_str(), 0755);
    ASSERT_EQ(0,
              tk_sh("ffmpeg -v error -f lavfi -i 'testsrc2=s=3840x2160:r=1,noise=alls=40:allf=t+u'"
                    " -frames:v 2 -q:v 2 " +
                    big + "/%03d.jpg"));
    for (const char *f : {"/001.jpg", "/002.jpg"}) {
        ASSERT_GT(tk_file_size(big + f), 2L << 20) << f;
    }
    Proc with_len, without_len;
    std::string log1 = dir + "/peer1.log", log2 = dir + "/peer2.log";
    int p1 = start_mjpeg_peer(with_len, dir, {"--frames-dir", big, "--fps", "2", "--log", log1});
    int p2 = start_mjpeg_peer(
        without_len, dir, {"--frames-dir", big, "--fps", "2", "--no-part-length", "--log", log2});
    ASSERT_GT(p1, 0);
    ASSERT_GT(p2, 0);
    std::string a = rec + "/a", b = rec + "/b";
    mkdir(a.c_str(), 0755);
    mkdir(b.c_str(), 0755);
    // Three parts and more sent to each, and recorded.
    record({{url(p1), "", "", a}, {url(p2), "", "", b}},
           all({has_pictures(a, 3 + 1), has_pictures(b, 3 + 1)}));
    with_len.stop();
    without_len.stop();
    for (const auto &c : {std::make_pair(a, log1), std::make_pair(b, log2)}) {
        SCOPED_TRACE(c.first);
        int sent = count_of(tk_read(c.second), "SENT part");
        ASSERT_GE(sent, 3);
        auto files = recordings(c.first);
        ASSERT_EQ(1u, files.size());
        int got = check_files(files, 3840, 2160);
        // The part in flight at the stop, and without lengths the last part
        // sent (it ends only at the next boundary), may be missing.
        EXPECT_LE(got, sent);
        EXPECT_GE(got, sent - 2);
    }
    EXPECT_EQ(std::string::npos, ck.log().find("refused")) << ck.log();
    EXPECT_EQ(std::string::npos, ck.log().find("[ERROR]")) << ck.log();
}

TEST_F(MjpegE2E, ChunkedAndPartsWithoutLength)
{
    Proc chunked, nolen;
    int p1 = start_mjpeg_peer(chunked, dir, {"--frames-dir", frames, "--chunked"});
    int p2 = start_mjpeg_peer(nolen, dir, {"--frames-dir", frames, "--no-part-length"});
    std::string a = rec + "/a", b = rec + "/b";
    mkdir(a.c_str(), 0755);
    mkdir(b.c_str(), 0755);
    record({{url(p1), "", "", a}, {url(p2), "", "", b}},
           all({has_pictures(a, 20 + 5), has_pictures(b, 20 + 5)}));
    EXPECT_GE(check_files(recordings(a)), 20);
    EXPECT_GE(check_files(recordings(b)), 20);
}

// A test CA and server certificates, made with openssl.
static bool make_tls(const std::string &dir)
{
    std::string cmd =
        "cd '" + dir +
        "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=castkeep-test-ca 2>/dev/null && "
        "for n in good:IP:127.0.0.1,DNS:localhost other:DNS:otherhost; do "
        "  name=${n%%:*}; san=${n#*:}; "
        "  openssl req -newkey rsa:2048 -nodes -keyout $name.key -out $name.csr -subj /CN=$name "
        "2>/dev/null && "
        "  printf 'subjectAltName=%s\\n' $san > $name.ext && "
        "  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $name.pem "
        "  -days 2 -extfile $name.ext 2>/dev/null || exit 1; "
        "done && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout rogue.key -out rogue.pem -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
    return tk_sh(cmd) == 0;
}

TEST_F(MjpegE2E, HttpsVerifiesTheCamera)
{
    ASSERT_TRUE(make_tls(dir));
    setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
    Proc good, other, rogue;
    int pg = start_mjpeg_peer(good, dir,
                              {"--frames-dir", frames, "--tls-cert", dir + "/good.pem", "--tls-key",
                               dir + "/good.key", "--auth", "digest"});
    int po = start_mjpeg_peer(other, dir,
                              {"--frames-dir", frames, "--tls-cert", dir + "/other.pem",
                               "--tls-key", dir + "/other.key"});
    ASSERT_GT(pg, 0);
    ASSERT_GT(po, 0);
    std::string a = rec + "/good", b = rec + "/other";
    mkdir(a.c_str(), 0755);
    mkdir(b.c_str(), 0755);
    record(
        {{url(pg, "/cam", "https"), "admin", "secret", a}, {url(po, "/cam", "https"), "", "", b}},
        all({has_pictures(a, 15 + 5), logged({"certificate of 127.0.0.1 refused"}),
             [&] { return count_of(ck.log(), event_named("mjpeg connect failed")) >= 1; }}));
    EXPECT_GE(check_files(recordings(a)), 15);
    EXPECT_TRUE(recordings(b).empty());
    std::string log = ck.log();
    EXPECT_NE(std::string::npos, log.find("certificate of 127.0.0.1 refused"));
    EXPECT_GE(count_of(log, event_named("mjpeg connect failed")), 1);
    // A certificate from a CA nobody trusts.
    int pr = start_mjpeg_peer(rogue, dir,
                              {"--frames-dir", frames, "--tls-cert", dir + "/rogue.pem",
                               "--tls-key", dir + "/rogue.key"});
    tk_rmtree(dir + "/castkeep-1.log");
    record({{url(pr, "/cam", "https"), "", "", b}}, logged({"certificate of 127.0.0.1 refused"}));
    EXPECT_TRUE(recordings(b).empty());
    EXPECT_NE(std::string::npos, ck.log().find("certificate of 127.0.0.1 refused"));
    unsetenv("SSL_CERT_FILE");
}

// ffmpeg's own server serves one client and exits: a loop brings it back,
// as a camera that drops every connection would.
static void start_ffmpeg_camera(Proc &p, const std::string &dir, const std::string &url,
                                const std::string &tls)
{
    std::string cmd = "while :; do ffmpeg -nostdin -v error -re -f lavfi -i "
                      "testsrc2=size=640x360:rate=10 -c:v mjpeg -q:v 5 -pix_fmt yuvj420p "
                      "-f mpjpeg -content_type 'multipart/x-mixed-replace;boundary=ffmpeg' "
                      "-listen 1 " +
                      tls + " '" + url + "'; sleep 0.1; done";
    p.out = dir + "/ffmpeg.out";
    p.pid = tk_spawn({"/bin/sh", "-c", "exec setsid sh -c \"$0\"", cmd}, dir, p.out);
}

TEST_F(MjpegE2E, FfmpegServerOverHttpAndHttps)
{
    ASSERT_TRUE(make_tls(dir));
    setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
    int p1 = free_port(), p2 = free_port();
    Proc plain, tls;
    start_ffmpeg_camera(plain, dir, url(p1, "/s.mjpg"), "");
    start_ffmpeg_camera(tls, dir, url(p2, "/s.mjpg", "https"),
                        "-cert_file " + dir + "/good.pem -key_file " + dir + "/good.key");
    EXPECT_TRUE(tk_wait_for([&] { return listening(p1) && listening(p2); }, 10000));
    std::string a = rec + "/http", b = rec + "/https";
    mkdir(a.c_str(), 0755);
    mkdir(b.c_str(), 0755);
    record({{url(p1, "/s.mjpg"), "", "", a}, {url(p2, "/s.mjpg", "https"), "", "", b}},
           all({has_pictures(a, 30 + 5), has_pictures(b, 30 + 5)}));
    // Process groups: the loops and their ffmpeg go together.
    kill(-plain.pid, SIGKILL);
    kill(-tls.pid, SIGKILL);
    EXPECT_GE(check_files(recordings(a), 640, 360), 30);
    EXPECT_GE(check_files(recordings(b), 640, 360), 30);
    unsetenv("SSL_CERT_FILE");
}

// A server with one stream slot (ffmpeg's, and small cameras'): the
// probe's GET is answered with the stream and the server takes no second
// client, so the stream is recorded from the probe's connection. Each run
// of the server serves one connection of a few seconds and ends; castkeep
// connects again to the next run (refused meanwhile, and said so). Every
// run is recorded from its first picture.
TEST_F(MjpegE2E, OneClientServerRecordedFromTheProbesConnection)
{
    const int runs = 3, fps = 10, secs = 3;
    int port = free_port();
    ASSERT_GT(port, 0);
    std::string u = url(port, "/s.mjpg");
    StreamCfg s{u, "", "", rec};
    s.reconnect_max = 1;
    std::vector<std::string> sent;
    for (int i = 0; i < runs; i++) {
        SCOPED_TRACE("run " + std::to_string(i));
        Proc cam;
        cam.out = dir + "/ffmpeg" + std::to_string(i) + ".out";
        // Frames start when the client connects and stop after secs.
        cam.pid = tk_spawn({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                            "testsrc2=size=320x240:rate=" + std::to_string(fps), "-t",
                            std::to_string(secs), "-c:v", "mjpeg", "-q:v", "5", "-pix_fmt",
                            "yuvj420p", "-f", "mpjpeg", "-content_type",
                            "multipart/x-mixed-replace;boundary=ffmpeg", "-listen", "1", u},
                           dir, cam.out);
        ASSERT_TRUE(tk_wait_for(
            [&] { return tk_sh("ss -ltnH 'sport = :" + std::to_string(port) + "' | grep -q .") == 0; },
            10000));
        if (i == 0) {
            ASSERT_TRUE(ck.start(make_config({s})));
        }
        // The run ends when its connection is done.
        EXPECT_NE(-1, tk_wait(cam.pid, 30000)) << tk_read(cam.out);
        cam.pid = 0;
        EXPECT_TRUE(tk_wait_for([&] { return count_of(ck.log(), event_named("mjpeg stopped")) >= i + 1; }, 10000));
    }
    // Refused while no run listens, with a line that says so.
    EXPECT_TRUE(tk_wait_for(
        [&] { return ck.log().find("mjpeg_connect, connection to 127.0.0.1:" +
                                   std::to_string(port) + " refused") != std::string::npos; },
        10000)) << ck.log();
    EXPECT_EQ(0, ck.stop());
    EXPECT_EQ(1, count_of(ck.log(), "recorded from that connection"));
    auto files = recordings(rec);
    ASSERT_EQ((size_t)runs, files.size()) << ck.log();
    for (const auto &f : files) {
        SCOPED_TRACE(f);
        // From the first picture on; the last may be in flight at the end.
        int n = check_files({f});
        EXPECT_GE(n, fps * secs - 1);
        EXPECT_LE(n, fps * secs);
    }
}
