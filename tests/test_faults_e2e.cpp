// End-to-end tests of what a recorder meets over months: a tunnel camera
// that keeps dropping, UDP from other senders, a camera still booting, a
// disk that fills, long paths, file switches with re-encoded sound, and
// frames at the protocol's size limit.
#include <gtest/gtest.h>

#include <sstream>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>
#include <regex>

#include "tests/e2ekit.h"
#include "tests/mediakit.h"

class FaultsE2E : public RtspCameraTest
{
protected:
    StreamCfg stream(const std::string &stream_url, const std::string &folder,
                     const char *fmt = "avi")
    {
        StreamCfg s{stream_url, "", "", sub(folder)};
        s.filefmt = fmt;
        return s;
    }
    std::string http_url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/cam"; }
};

static int frames_of(const std::string &f)
{
    return atoi(probe_stream(f, "v:0")["nb_read_frames"].c_str());
}


// The pools' free counts of each restart's DEBUG line, in log order.
static std::vector<std::string> pool_lines(const std::string &log)
{
    std::vector<std::string> out;
    std::regex re("pools idle: (msg \\d+, net \\d+, hdrv \\d+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
         ++it)
        out.push_back((*it)[1]);
    return out;
}

// A tunnelled camera that drops twenty times beside a plain one: both go on
// recording, and nothing the sessions took (message pools, descriptors,
// threads) stays taken.
TEST_F(FaultsE2E, TunnelCameraRestartedTwentyTimes)
{
    Proc plain;
    int pp = start_rtsp_peer(plain, dir, {"--audio", "none"});
    ASSERT_GT(pp, 0);
    Proc tunnel;
    int tp = start_rtsp_peer(tunnel, dir, {"--audio", "aac"});
    ASSERT_GT(tp, 0);
    StreamCfg t = stream(http_url(tp), "tunnel"), p = stream(url(pp), "plain");
    ASSERT_TRUE(ck.start(make_config({t, p})));
    auto plays = [&] { return count_of(ck.log(), event_named("rtsp playing")); };
    ASSERT_TRUE(tk_wait_for([&] { return plays() >= 2; }, 20000));
    // Counts taken once the sessions are under way and the figures settled.
    auto figures = [&] { return ck.fd_count() * 1000 + ck.thread_count(); };
    EXPECT_TRUE(wait_packets(t.savepath, ".avi", 25, 20000));
    tk_wait_settled(figures, 500, 5000);
    int fds = ck.fd_count(), threads = ck.thread_count();
    for (int i = 0; i < 20; i++) {
        tunnel.stop(15);
        int before = plays();
        Proc back;
        ASSERT_EQ(tp, start_rtsp_peer(back, dir, {"--audio", "aac", "--port", std::to_string(tp)}));
        ASSERT_TRUE(tk_wait_for([&] { return plays() > before; }, 20000)) << "restart " << i;
        tunnel = std::move(back);
        back.pid = 0;
        // Some pictures of each session, in its own file.
        EXPECT_TRUE(tk_wait_for(
            [&] {
                auto f = recordings(t.savepath);
                return f.size() >= (size_t)i + 2 && packets_in(f.back()) >= 5;
            },
            20000, 200))
            << "restart " << i;
    }
    // The last session's file past fifty pictures; a connection's
    // descriptors and threads go a little after it.
    EXPECT_TRUE(wait_packets(t.savepath, ".avi", 50 + 10, 20000));
    tk_wait_settled(figures, 1000, 10000);
    EXPECT_LE(ck.fd_count(), fds + 2);
    EXPECT_LE(ck.thread_count(), threads + 1);
    std::string log = ck.log();
    auto pools = pool_lines(log);
    ASSERT_GE(pools.size(), 20u);
    // Every restart finds the pools as full as the first one did.
    for (const auto &l : pools)
        EXPECT_EQ(pools[0], l);
    EXPECT_EQ(0, count_of(log, "message pool used up"));
    EXPECT_EQ(0, ck.stop());
    // The plain camera recorded all along: one file, about as long as the run.
    auto pf = recordings(p.savepath);
    ASSERT_EQ(1u, pf.size());
    EXPECT_EQ("", decode_errors(pf[0]));
    // The tunnel gave a file per session, each decoding clean.
    auto tf = recordings(t.savepath);
    EXPECT_GE(tf.size(), 15u);
    for (const auto &f : tf)
        EXPECT_EQ("", decode_errors(f)) << f;
    EXPECT_GT(frames_of(tf.back()), 50);
}

// RTP over UDP from another address than the server's: recorded when the
// SETUP answer names it as the source, dropped (and the session restarted
// for silence) when it does not.
TEST_F(FaultsE2E, UdpSourceAndStraySenders)
{
    Proc named, stray;
    int p1 = start_peer(named, dir, "rtsp_hostile.py", {"--mode", "udp-source"});
    int p2 = start_peer(stray, dir, "rtsp_hostile.py", {"--mode", "udp-stray"});
    ASSERT_GT(p1, 0);
    ASSERT_GT(p2, 0);
    StreamCfg a = stream(url(p1), "source"), b = stream(url(p2), "stray");
    ASSERT_TRUE(ck.start(make_config({a, b})));
    // The stray session plays, gets nothing it may take, and is ended
    // after the silence time-out; the named source records meanwhile.
    ASSERT_TRUE(tk_wait_for([&] { return count_of(ck.log(), event_named("rtsp no data")) >= 1; }, 20000));
    EXPECT_TRUE(wait_count([&] { return ck.log(); }, "TX >> TEARDOWN", 1, 5000));
    EXPECT_EQ(0, ck.stop());
    std::string log = ck.log();
    EXPECT_NE(std::string::npos, log.find("source=127.0.0.2"));
    EXPECT_NE(std::string::npos, log.find("no data for 10 s"));
    EXPECT_NE(std::string::npos, log.find("TX >> TEARDOWN"));
    auto files = recordings(a.savepath);
    ASSERT_EQ(1u, files.size()) << log.substr(0, 3000);
    EXPECT_EQ("", decode_errors(files[0]));
    // About 10 s at 25 pictures a second, from a 2 s GOP onwards.
    EXPECT_GE(frames_of(files[0]), 150);
    EXPECT_TRUE(recordings(b.savepath).empty()); // nothing taken, no empty file left
}

// A lossy link to a camera over UDP: the sequence gaps are counted and
// written as totals (at once for the first, then once a minute and at the
// end), not one line each; the totals are what the link lost.
TEST_F(FaultsE2E, LossyLinkGapsWrittenAsTotals)
{
    if (!can_lose_packets())
        GTEST_SKIP() << "needs root and nft (nftables) for packet loss";
    int rtp_port = free_port();
    ASSERT_GT(rtp_port, 0);
    LinkLoss loss(std::to_string(rtp_port), 10);
    ASSERT_TRUE(loss.made);
    Proc cam;
    int port = start_peer(cam, dir, "rtsp_hostile.py",
                          {"--mode", "udp-source", "--rtp-port", std::to_string(rtp_port)});
    ASSERT_GT(port, 0);
    StreamCfg s = stream(url(port), "lossy");
    ASSERT_TRUE(ck.start(make_config({s})));
    bool lost = tk_wait_for([&] { return loss.dropped() >= 40; }, 30000);
    EXPECT_EQ(0, ck.stop());
    ASSERT_TRUE(lost) << "the link lost too little: " << loss.dropped();
    int dropped = loss.dropped();
    std::string log = ck.log();
    int lines = 0;
    long total = 0;
    std::regex re("sequence gaps: (\\d+) packets lost in (\\d+) gaps");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
         ++it) {
        lines++;
        total += atol((*it)[1].str().c_str());
    }
    EXPECT_EQ(count_of(log, "cur seq["), lines) << log.substr(0, 3000);
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 2) << "gaps were not collapsed";
    EXPECT_GT(total, dropped / 4);
    EXPECT_LE(total, dropped);
    EXPECT_GE(count_of(log, event_named("rtsp playing")), 1); // the session played
}

// A camera that is still booting when castkeep starts (no answer to the
// probe) and then serves RTSP through an HTTP tunnel.
TEST_F(FaultsE2E, BootingCameraIsFoundToBeATunnel)
{
    int port = free_port();
    StreamCfg s = stream(http_url(port), "rec");
    ASSERT_TRUE(ck.start(make_config({s})));
    // Time is the input here: the camera boots while castkeep's first
    // probes go unanswered.
    tk_sleep_ms(3000);
    Proc cam;
    ASSERT_EQ(port, start_rtsp_peer(cam, dir, {"--port", std::to_string(port)}));
    ASSERT_TRUE(tk_wait_for([&] { return ck.log().find("recorded through its tunnel") !=
                                         std::string::npos; },
                            20000));
    ASSERT_TRUE(tk_wait_for([&] { return count_of(ck.log(), event_named("rtsp playing")) >= 1; }, 20000));
    EXPECT_TRUE(wait_packets(s.savepath, ".avi", 60 + 15, 20000));
    EXPECT_EQ(0, ck.stop());
    auto files = recordings(s.savepath);
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ("", decode_errors(files[0]));
    EXPECT_GE(frames_of(files[0]), 60);
    EXPECT_EQ(std::string::npos, ck.log().find("not supported by this build"));
}

// Interleaved frames of the largest size the framing allows (65535 bytes)
// are taken like any other: the session goes on.
TEST_F(FaultsE2E, LargestInterleavedFramesKeepTheSession)
{
    Proc cam;
    int port = start_peer(cam, dir, "rtsp_hostile.py", {"--mode", "big-frames"});
    ASSERT_GT(port, 0);
    StreamCfg s = stream(url(port), "rec");
    ASSERT_TRUE(ck.start(make_config({s})));
    // A hundred pictures and more through the session.
    EXPECT_TRUE(wait_packets(s.savepath, ".avi", 100 + 25, 30000));
    EXPECT_EQ(0, ck.stop());
    std::string log = ck.log();
    EXPECT_EQ(1, count_of(log, event_named("rtsp playing"))) << log.substr(0, 3000);
    EXPECT_EQ(0, count_of(log, event_named("rtsp stopped")));
    auto files = recordings(s.savepath);
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ("", decode_errors(files[0]));
    EXPECT_GE(frames_of(files[0]), 100);
}

// The disk fills while recording: castkeep backs off instead of opening a
// file per frame, leaves no empty files, keeps what was written, and
// records again once space is freed.
TEST_F(FaultsE2E, FullDiskBacksOffAndRecovers)
{
    std::string mnt = sub("disk");
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=3m") != 0) {
        GTEST_SKIP() << "no tmpfs mount here (needs root)";
    }
    struct Unmount {
        std::string p;
        ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt};
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--audio", "pcma"});
    ASSERT_GT(port, 0);
    std::string rec = mnt + "/rec";
    mkdir(rec.c_str(), 0755);
    StreamCfg s{url(port), "", "", rec};
    s.recordtime = 2;
    ASSERT_TRUE(ck.start(make_config({s})));
    ASSERT_TRUE(tk_wait_for([&] { return recordings(rec).size() >= 2; }, 15000));
    // Fill what is left of the disk.
    tk_sh("dd if=/dev/zero of='" + mnt + "/filler' bs=64k 2>/dev/null");
    // Two tries to open a file on the full disk (1, 2, 4 s apart).
    EXPECT_TRUE(wait_count([&] { return ck.log(); }, "if it fails too", 2, 20000));
    std::string log = ck.log();
    int tries = count_of(log, "if it fails too");
    EXPECT_GE(tries, 2);
    EXPECT_LE(tries, 6); // 1, 2, 4 s apart: not a file per frame
    int files_full = (int)recordings(rec).size();
    // Space comes back: recording resumes within one back-off step.
    ASSERT_EQ(0, unlink((mnt + "/filler").c_str()));
    int finished_before = count_of(ck.log(), " ==> ");
    ASSERT_TRUE(tk_wait_for([&] { return count_of(ck.log(), " ==> ") >= finished_before + 2; },
                            20000));
    EXPECT_EQ(0, ck.stop());
    auto files = recordings(rec);
    EXPECT_GE((int)files.size(), files_full);
    int clean = 0;
    for (const auto &f : files) {
        EXPECT_GT(tk_file_size(f), 0) << f; // no empty files left behind
        clean += decode_errors(f).empty() && frames_of(f) > 0;
    }
    // The files before the disk filled and after it was freed are whole.
    EXPECT_GE(clean, 3);
}

// Monotonic milliseconds, for waits that are timed.
static int64_t mono_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// The value of a sample of the status file ("name{stream="0"}"), -1 when
// it is not there.
static double status_value(const std::string &text, const std::string &sample)
{
    size_t at = text.find("\n" + sample + " ");
    return at == std::string::npos ? -1 : atof(text.c_str() + at + 1 + sample.size() + 1);
}

// castkeep looks at the folder's free space this often while it waits.
static const int kRoomCheckMs = 1000;

// A stream whose folder does not exist at start (a recordings disk not
// mounted yet) is kept: it is down in the status file under its own place
// in the configuration (the stream after it keeps its own), its tries are
// spaced out as after failed writes with one WARN line each, and it is
// recorded as soon as the folder appears, not at the end of a wait.
TEST_F(FaultsE2E, StreamWaitsForItsMissingFolder)
{
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--audio", "none"});
    ASSERT_GT(port, 0);
    std::string later = dir + "/later"; // not there yet
    StreamCfg a{url(port), "", "", later};
    StreamCfg b = stream(url(port), "rec");
    std::string status = dir + "/castkeep.prom";
    ASSERT_TRUE(ck.start(make_config({a, b}, 0, "<status_file>" + status + "</status_file>\n")));
    std::string waiting =
        "no file can be opened in " + later + " (no such folder): trying again in ";
    // Tries 1, 2 and 4 s apart, one line each.
    ASSERT_TRUE(
        tk_wait_for([&] { return ck.log().find(waiting + "8 s") != std::string::npos; }, 15000))
        << ck.log().substr(0, 4000);
    std::string log = ck.log();
    size_t at = 0;
    for (const char *step : {"1 s", "2 s", "4 s", "8 s"}) {
        SCOPED_TRACE(step);
        EXPECT_EQ(1, count_of(log, waiting + step));
        size_t next = log.find(waiting + step);
        EXPECT_LT(at, next); // in that order
        at = next;
    }
    EXPECT_EQ(std::string::npos, log.find("ckp_init failed"));
    // Down under its own label, with its folder; the other stream records
    // under its own.
    auto info0 = [&](const std::string &text) {
        return text.find("castkeep_stream_info{stream=\"0\",kind=\"rtsp\"") != std::string::npos &&
               text.find("savepath=\"" + later + "\"} 1") != std::string::npos;
    };
    ASSERT_TRUE(tk_wait_for(
        [&] {
            std::string t = tk_read(status);
            return info0(t) && status_value(t, "castkeep_stream_up{stream=\"1\"}") == 1 &&
                   status_value(t, "castkeep_stream_up{stream=\"0\"}") == 0 &&
                   status_value(t, "castkeep_stream_last_error_timestamp_seconds{stream=\"0\"}") >
                       0;
        },
        10000))
        << tk_read(status);
    EXPECT_EQ(std::string::npos, tk_read(status).find("castkeep_stream_file_info{stream=\"0\""));
    // The folder appears, amid a wait of 8 s: recording starts at the next
    // look at it.
    ASSERT_EQ(0, mkdir(later.c_str(), 0755));
    int64_t t0 = mono_ms();
    ASSERT_TRUE(
        tk_wait_for([&] { return ck.log().find(" ==> " + later) != std::string::npos; }, 10000));
    EXPECT_LE(mono_ms() - t0, kRoomCheckMs + 1000);
    ASSERT_TRUE(tk_wait_for(
        [&] { return status_value(tk_read(status), "castkeep_stream_up{stream=\"0\"}") == 1; },
        15000))
        << tk_read(status) << ck.log().substr(0, 4000);
    ASSERT_TRUE(tk_wait_for(
        [&] {
            return status_value(tk_read(status),
                                "castkeep_stream_recorded_frames_total{stream=\"0\"}") >= 50;
        },
        15000));
    EXPECT_EQ(0, ck.stop());
    auto files = recordings(later);
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ("", decode_errors(files[0]));
    EXPECT_GE(frames_of(files[0]), 25);
    EXPECT_EQ(1u, recordings(b.savepath).size());
}

// The folder gone when the camera comes back (a disk unmounted): no file
// can be opened at the ready event, so the session is ended and the stream
// waits for its folder, one WARN line a try, without connecting again;
// once the folder is back it connects and records.
TEST_F(FaultsE2E, FolderGoneAtAReconnectWaitsForIt)
{
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--audio", "none"});
    ASSERT_GT(port, 0);
    StreamCfg s = stream(url(port), "rec");
    ASSERT_TRUE(ck.start(make_config({s})));
    auto plays = [&] { return count_of(ck.log(), event_named("rtsp playing")); };
    ASSERT_TRUE(tk_wait_for([&] { return plays() >= 1; }, 20000));
    ASSERT_TRUE(tk_wait_for(
        [&] {
            return !recordings(s.savepath).empty() &&
                   tk_file_size(recordings(s.savepath)[0]) > 20000;
        },
        10000));
    // The folder goes (its open file with it), and the camera restarts.
    std::string gone = dir + "/gone";
    ASSERT_EQ(0, rename(s.savepath.c_str(), gone.c_str()));
    cam.stop(15);
    Proc back;
    ASSERT_EQ(port,
              start_rtsp_peer(back, dir, {"--audio", "none", "--port", std::to_string(port)}));
    std::string waiting =
        "no file can be opened in " + s.savepath + " (no such folder): trying again in ";
    ASSERT_TRUE(
        tk_wait_for([&] { return ck.log().find(waiting + "4 s") != std::string::npos; }, 30000))
        << ck.log().substr(0, 4000);
    // One session played into no file and was ended; no more while waiting.
    int played = plays();
    std::string log = ck.log();
    EXPECT_EQ(1, count_of(log, waiting + "1 s"));
    EXPECT_EQ(1, count_of(log, waiting + "2 s"));
    size_t at = log.find(waiting + "1 s");
    EXPECT_NE(std::string::npos, log.find("TX >> TEARDOWN", at)) << log.substr(at, 3000);
    // The folder is back: the stream connects and records.
    ASSERT_EQ(0, mkdir(s.savepath.c_str(), 0755));
    ASSERT_TRUE(tk_wait_for([&] { return plays() > played; }, 10000)) << ck.log().substr(at, 4000);
    EXPECT_EQ(played + 1, plays());
    ASSERT_TRUE(tk_wait_for(
        [&] {
            return !recordings(s.savepath).empty() &&
                   tk_file_size(recordings(s.savepath)[0]) > 20000;
        },
        10000));
    EXPECT_EQ(0, ck.stop());
    auto files = recordings(s.savepath);
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ("", decode_errors(files[0]));
    EXPECT_GT(frames_of(files[0]), 10);
    auto old = recordings(gone);
    ASSERT_EQ(1u, old.size()); // the file of the first session, finished where it went
    EXPECT_EQ("", decode_errors(old[0]));
}

// Space freed while castkeep waits out a long back-off after failed writes
// (a disk that stayed full for a while): the next file is opened at the
// next look at the free space, not at the end of the wait. Meanwhile the
// status file counts no frames (none reach the disk) and the last frame
// ages. That recovery starts the waits over: the disk full again soon
// after backs off from 1 s, and freed again it records at the next look.
TEST_F(FaultsE2E, RecordingResumesSoonAfterSpaceIsFreed)
{
    std::string mnt = sub("disk");
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=3m") != 0) {
        GTEST_SKIP() << "no tmpfs mount here (needs root)";
    }
    struct Unmount {
        std::string p;
        ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt};
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--audio", "none"});
    ASSERT_GT(port, 0);
    const int frame_ms = 40; // the camera's 25 pictures a second
    std::string rec = mnt + "/rec";
    mkdir(rec.c_str(), 0755);
    StreamCfg s{url(port), "", "", rec};
    std::string status = dir + "/castkeep.prom";
    ASSERT_TRUE(ck.start(make_config({s}, 0, "<status_file>" + status + "</status_file>\n")));
    ASSERT_TRUE(tk_wait_for(
        [&] { return !recordings(rec).empty() && tk_file_size(recordings(rec)[0]) > 20000; },
        15000));
    auto stat0 = [&](const char *name) {
        return status_value(tk_read(status), std::string(name) + "{stream=\"0\"}");
    };
    // The first time the disk stays full through tries 1, 2 and 4 s apart
    // (the wait is 8 s then); the second time, soon after the first
    // recovery, it is freed after the 1 s try.
    const struct {
        const char *step; // the wait the space comes back in
        bool look;        // the status file is looked at meanwhile
    } cycles[] = {{"8 s", true}, {"2 s", false}};
    for (size_t c = 0; c < sizeof(cycles) / sizeof(cycles[0]); c++) {
        SCOPED_TRACE(cycles[c].step);
        size_t mark = ck.log().size();
        // Full to the last page: a new file fails as it writes its header.
        std::string n = std::to_string(c);
        tk_sh("dd if=/dev/zero bs=64k of='" + mnt + "/filler" + n + "' 2>/dev/null; " +
              "dd if=/dev/zero bs=4k of='" + mnt + "/small" + n + "' 2>/dev/null");
        // The waits begin at 1 s, every time.
        ASSERT_TRUE(tk_wait_for(
            [&] { return ck.log().find("if it fails too, again in ", mark) != std::string::npos; },
            10000));
        std::string first = ck.log().substr(ck.log().find("if it fails too, again in ", mark));
        EXPECT_EQ(0u, first.find("if it fails too, again in 1 s")) << first.substr(0, 200);
        // The space comes back once the try that began this wait has
        // failed (at its header, within the switch).
        std::string step = std::string("if it fails too, again in ") + cycles[c].step;
        ASSERT_TRUE(
            tk_wait_for([&] { return ck.log().find(step, mark) != std::string::npos; }, 15000))
            << ck.log().substr(mark, 4000);
        size_t warned = ck.log().find(step, mark);
        ASSERT_TRUE(tk_wait_for(
            [&] { return ck.log().find("ckp_file_switch, exit", warned) != std::string::npos; },
            5000))
            << ck.log().substr(warned, 2000);
        if (cycles[c].look) {
            // No frame reaches the disk: none is counted, and the last
            // one ages (the file is rewritten at least every 5 s).
            double frames = stat0("castkeep_stream_recorded_frames_total");
            ASSERT_TRUE(tk_wait_for(
                [&] { return stat0("castkeep_stream_last_frame_age_seconds") >= 2; }, 7000))
                << tk_read(status);
            EXPECT_EQ(frames, stat0("castkeep_stream_recorded_frames_total"));
        }
        std::string before = ck.log();
        ASSERT_EQ(0, unlink((mnt + "/filler" + n).c_str()));
        int64_t t0 = mono_ms();
        ASSERT_TRUE(tk_wait_for(
            [&] { return ck.log().find(" ==> ", before.size()) != std::string::npos; }, 12000));
        int64_t took = mono_ms() - t0;
        // One look at the free space, the next picture, and time to spare.
        EXPECT_LE(took, kRoomCheckMs + 2 * frame_ms + 1000) << ck.log().substr(before.size(), 2000);
        EXPECT_NE(std::string::npos, ck.log().find("has room again", before.size()));
        // The new file records, and is counted again.
        double frames = stat0("castkeep_stream_recorded_frames_total");
        ASSERT_TRUE(tk_wait_for(
            [&] {
                auto files = recordings(rec);
                return !files.empty() && tk_file_size(files.back()) > 100000 &&
                       stat0("castkeep_stream_recorded_frames_total") > frames;
            },
            10000));
    }
    EXPECT_EQ(0, ck.stop());
    for (const auto &f : recordings(rec)) {
        EXPECT_EQ("", decode_errors(f)) << f;
        EXPECT_GT(frames_of(f), 0) << f;
    }
}

// The folder removed while it is recorded into (its open file with it):
// the file is closed at the next switch, and the stream waits for the
// folder as when it is missing at a connection (down, one WARN line a try
// with the same waits, no busy tries), and records again at the next look
// once it is back.
TEST_F(FaultsE2E, FolderRemovedWhileRecordingWaitsForIt)
{
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--audio", "none"});
    ASSERT_GT(port, 0);
    StreamCfg s = stream(url(port), "rec");
    s.recordtime = 1;
    std::string status = dir + "/castkeep.prom";
    ASSERT_TRUE(ck.start(make_config({s}, 0, "<status_file>" + status + "</status_file>\n")));
    ASSERT_TRUE(tk_wait_for([&] { return recordings(s.savepath).size() >= 2; }, 20000));
    ASSERT_EQ(0, tk_sh("rm -rf '" + s.savepath + "'"));
    std::string waiting =
        "no file can be opened in " + s.savepath + " (no such folder): trying again in ";
    ASSERT_TRUE(
        tk_wait_for([&] { return ck.log().find(waiting + "2 s") != std::string::npos; }, 15000))
        << ck.log().substr(ck.log().size() > 4000 ? ck.log().size() - 4000 : 0);
    std::string log = ck.log();
    EXPECT_EQ(1, count_of(log, waiting + "1 s"));
    EXPECT_EQ(1, count_of(log, "ckp_filepath, path " + s.savepath + " not exist"));
    ASSERT_TRUE(tk_wait_for(
        [&] { return status_value(tk_read(status), "castkeep_stream_up{stream=\"0\"}") == 0; },
        10000))
        << tk_read(status);
    ASSERT_EQ(0, mkdir(s.savepath.c_str(), 0755));
    int64_t t0 = mono_ms();
    size_t back = ck.log().size();
    ASSERT_TRUE(
        tk_wait_for([&] { return ck.log().find(" ==> " + s.savepath, back) != std::string::npos; },
                    10000));
    EXPECT_LE(mono_ms() - t0, kRoomCheckMs + 1000);
    ASSERT_TRUE(tk_wait_for(
        [&] {
            auto files = recordings(s.savepath);
            return !files.empty() && tk_file_size(files[0]) > 20000;
        },
        15000));
    EXPECT_EQ(0, ck.stop());
    for (const auto &f : recordings(s.savepath)) {
        EXPECT_EQ("", decode_errors(f)) << f;
    }
}

// A savepath on a read-only file system: the WARN lines say so, no file is
// tried (and no ERROR written) while it stays read-only, and once it is
// writable again the stream records at the next look at it.
TEST_F(FaultsE2E, ReadOnlyFolderIsNamedAndNoticedWhenWritable)
{
    std::string mnt = sub("disk");
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=3m") != 0) {
        GTEST_SKIP() << "no tmpfs mount here (needs root)";
    }
    struct Unmount {
        std::string p;
        ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt};
    ASSERT_EQ(0, mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=3m"));
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--audio", "none"});
    ASSERT_GT(port, 0);
    StreamCfg s{url(port), "", "", mnt};
    ASSERT_TRUE(ck.start(make_config({s})));
    std::string waiting =
        "no file can be opened in " + mnt + " (read-only file system): trying again in ";
    ASSERT_TRUE(
        tk_wait_for([&] { return ck.log().find(waiting + "4 s") != std::string::npos; }, 15000))
        << ck.log().substr(0, 4000);
    std::string log = ck.log();
    EXPECT_NE(std::string::npos, log.find(waiting + "4 s, or as soon as it is writable"));
    EXPECT_EQ(1, count_of(log, "cannot create " + mnt)); // the first try only
    ASSERT_EQ(0, mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT, "size=3m"));
    int64_t t0 = mono_ms();
    size_t back = ck.log().size();
    ASSERT_TRUE(tk_wait_for(
        [&] { return ck.log().find(" ==> " + mnt, back) != std::string::npos; }, 10000));
    EXPECT_LE(mono_ms() - t0, kRoomCheckMs + 1000);
    EXPECT_NE(std::string::npos, ck.log().find("can take files again", back));
    ASSERT_TRUE(tk_wait_for(
        [&] {
            auto files = recordings(mnt);
            return !files.empty() && tk_file_size(files[0]) > 20000;
        },
        15000));
    EXPECT_EQ(0, ck.stop());
    EXPECT_EQ(1, count_of(ck.log(), "cannot create " + mnt));
}

// Re-encoded sound across file switches: every file's sound starts and
// ends with its pictures (to within the AAC frame that straddles the
// switch), and consecutive files join without a gap or an overlap.
TEST_F(FaultsE2E, ReencodedSoundJoinsAcrossSwitches)
{
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--audio", "pcmu"});
    ASSERT_GT(port, 0);
    std::vector<StreamCfg> streams = {stream(url(port), "mp4", "mp4"),
                                      stream(url(port), "ts", "ts")};
    for (auto &s : streams)
        s.recordtime = 2;
    ASSERT_TRUE(ck.start(make_config(streams)));
    // Four files at the limit and the one open at the stop.
    for (const auto &s : streams)
        EXPECT_TRUE(wait_files(s.savepath, "." + s.filefmt, 5, 30000)) << s.filefmt;
    EXPECT_EQ(0, ck.stop());
    const double frame = 1024.0 / 8000; // one AAC frame at the camera's rate
    for (const auto &s : streams) {
        auto files = recordings(s.savepath, "." + s.filefmt);
        ASSERT_GE(files.size(), 4u) << s.filefmt;
        double prev_end = -1;
        // Every file but the last (cut by the stop) holds the sound of all
        // its pictures' time.
        for (size_t i = 0; i + 1 < files.size(); i++) {
            SCOPED_TRACE(files[i]);
            EXPECT_EQ("", decode_errors(files[i]));
            double v = stream_end(files[i], "v:0"), a = stream_end(files[i], "a:0");
            double vs = atof(probe_stream(files[i], "v:0")["start_time"].c_str());
            double as = atof(probe_stream(files[i], "a:0")["start_time"].c_str());
            EXPECT_NEAR(vs, as, frame + 0.04);
            EXPECT_NEAR(v, a, frame + 0.04);
            // Files switch at the 2 s key frames: 2 s each, not a GOP more.
            EXPECT_NEAR(2.0, v - vs, 0.1);
            // MPEG-TS files keep the stream's stamps: the sound of one file
            // goes on where that of the one before ended.
            if (s.filefmt == "ts" && prev_end >= 0) {
                EXPECT_NEAR(prev_end, as, 0.002);
            }
            prev_end = a;
        }
    }
}

// Savepaths as long as the configuration allows: every file gets its whole
// name, and files never overwrite each other.
TEST_F(FaultsE2E, LongSavepathKeepsEveryFile)
{
    std::string path = dir;
    while (path.size() < 250)
        path += "/" + std::string(std::min<size_t>(60, 254 - path.size()), 'd');
    ASSERT_EQ(0, tk_sh("mkdir -p '" + path + "'"));
    ASSERT_LE(path.size(), 255u);
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--audio", "none"});
    ASSERT_GT(port, 0);
    StreamCfg s{url(port), "", "", path};
    s.recordtime = 2;
    ASSERT_TRUE(ck.start(make_config({s})));
    // Three files at the limit and a second of the one open at the stop.
    EXPECT_TRUE(wait_files(path, ".avi", 4, 30000));
    EXPECT_TRUE(wait_packets(path, ".avi", 25, 20000));
    EXPECT_EQ(0, ck.stop());
    auto files = recordings(path);
    ASSERT_GE(files.size(), 3u) << ck.log().substr(0, 2000);
    int total = 0;
    for (const auto &f : files) {
        EXPECT_TRUE(std::regex_search(f, std::regex("/127\\.0\\.0\\.1_\\d{4}(_\\d\\d){5}_\\d+"
                                                    "(_\\d+)?\\.avi$")))
            << f;
        EXPECT_EQ("", decode_errors(f));
        total += frames_of(f);
    }
    EXPECT_GE(total, 150); // nothing overwritten: the files hold the run
}

// Pictures of several slices with the parameter sets repeated before each
// key slice: every container gets one frame per picture and decodes clean.
TEST_F(FaultsE2E, SlicedPicturesWithRepeatedParameterSets)
{
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--sliced", "--audio", "none"});
    ASSERT_GT(port, 0);
    for (auto fmts : {std::vector<const char *>{"avi", "mp4"}, std::vector<const char *>{"ts"}}) {
        std::vector<StreamCfg> streams;
        for (const char *f : fmts)
            streams.push_back(stream(url(port), std::string("sliced_") + f, f));
        ASSERT_TRUE(ck.start(make_config(streams)));
        for (const auto &s : streams) // sixty pictures and more
            EXPECT_TRUE(wait_packets(s.savepath, "." + s.filefmt, 60 + 15, 20000)) << s.filefmt;
        EXPECT_EQ(0, ck.stop());
        for (const auto &s : streams) {
            SCOPED_TRACE(s.filefmt);
            auto files = recordings(s.savepath, "." + s.filefmt);
            ASSERT_EQ(1u, files.size());
            EXPECT_EQ("", decode_errors(files[0]));
            auto v = probe_stream(files[0], "v:0");
            int frames = atoi(v["nb_read_frames"].c_str());
            EXPECT_GE(frames, 60);
            // One stamp per picture: 25 a second, none repeated.
            if (s.filefmt != "avi") {
                EXPECT_EQ("25/1", v["r_frame_rate"]);
            }
        }
    }
}

// A recorder killed while playing a UDP session, started again at once: the
// server still sends the old session's stream until it times out. The new
// recording takes only its own stream, in every container, and a normal
// stop ends its sessions with a TEARDOWN.
TEST_F(FaultsE2E, UdpSessionRestartedWithinServerTimeout)
{
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--protocols", "udp", "--audio", "aac"});
    ASSERT_GT(port, 0);
    Castkeep first;
    first.dir = sub("first");
    ASSERT_TRUE(first.start(make_config({stream(url(port), "first_rec")})));
    ASSERT_TRUE(tk_wait_for([&] { return count_of(first.log(), event_named("rtsp playing")) >= 1; }, 15000));
    // The first session's stream under way.
    EXPECT_TRUE(wait_packets(dir + "/first_rec", ".avi", 25, 20000));
    first.stop(9); // no TEARDOWN: the server goes on sending to its ports
    for (auto fmts : {std::vector<const char *>{"avi", "mp4"}, std::vector<const char *>{"ts"}}) {
        std::vector<StreamCfg> streams;
        for (const char *f : fmts)
            streams.push_back(stream(url(port), std::string("again_") + f, f));
        ASSERT_TRUE(ck.start(make_config(streams)));
        // Three seconds of its own pictures, while the old stream goes on.
        for (const auto &s : streams)
            EXPECT_TRUE(wait_packets(s.savepath, "." + s.filefmt, 3 * 25, 20000)) << s.filefmt;
        EXPECT_EQ(0, ck.stop());
        std::string log = ck.log();
        EXPECT_EQ((int)fmts.size(), count_of(log, "TX >> TEARDOWN")) << log.substr(0, 2000);
        EXPECT_EQ(0, count_of(log, "[ERROR]")) << log.substr(0, 3000);
        for (const auto &s : streams) {
            SCOPED_TRACE(s.filefmt);
            auto files = recordings(s.savepath, "." + s.filefmt);
            ASSERT_EQ(1u, files.size());
            EXPECT_EQ("", decode_errors(files[0]));
            // Its own pictures, each once: as many as the file's span
            // holds at 25 a second (a second stream mixed in, or packets
            // taken twice, would give more; a stalled one fewer). AVI
            // has no stamps: its span is its pictures at the measured rate.
            auto v = probe_stream(files[0], "v:0");
            int frames = atoi(v["nb_read_frames"].c_str());
            EXPECT_GE(frames, 25);
            if (s.filefmt != "avi") {
                EXPECT_NEAR(atof(v["duration"].c_str()) * 25, frames, 3);
            }
            EXPECT_EQ("aac", probe_stream(files[0], "a:0")["codec_name"]);
        }
    }
}

// Keep-alives come before the session times out, as GET_PARAMETER where
// the server lists it in Public, else as OPTIONS; the session records on.
TEST_F(FaultsE2E, KeepAliveMethodFollowsPublic)
{
    struct Case {
        bool get_parameter;
        std::string keepalive;
        Proc cam;
        std::string requests;
        StreamCfg s;
    } cases[2] = {{false, "OPTIONS", {}, "", {}}, {true, "GET_PARAMETER", {}, "", {}}};
    std::vector<StreamCfg> streams;
    for (auto &c : cases) {
        c.requests = sub(c.keepalive) + "/requests";
        std::vector<std::string> args = {"--mode", "big-frames", "--session-timeout", "10",
                                         "--requests", c.requests};
        if (c.get_parameter)
            args.push_back("--get-parameter");
        int port = start_peer(c.cam, dir, "rtsp_hostile.py", args);
        ASSERT_GT(port, 0);
        c.s = stream(url(port), "rec_" + c.keepalive);
        streams.push_back(c.s);
    }
    // The requests a server got of one method.
    auto sent = [](const Case &c, const std::string &method) {
        std::istringstream in(tk_read(c.requests));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line == method;
        return n;
    };
    ASSERT_TRUE(ck.start(make_config(streams)));
    // A time-out of 10 s asks for a keep-alive every 5 s: two within 20 s.
    bool kept = tk_wait_for(
        [&] {
            for (auto &c : cases)
                if (sent(c, c.keepalive) - (c.get_parameter ? 0 : 1) < 2)
                    return false;
            return true;
        },
        20000);
    EXPECT_EQ(0, ck.stop());
    for (auto &c : cases) {
        SCOPED_TRACE(c.keepalive);
        EXPECT_TRUE(kept) << tk_read(c.requests);
        if (c.get_parameter)
            EXPECT_EQ(1, sent(c, "OPTIONS")) << "only the first request";
        else
            EXPECT_EQ(0, sent(c, "GET_PARAMETER"));
        EXPECT_EQ(1, sent(c, "TEARDOWN"));
        auto files = recordings(c.s.savepath);
        ASSERT_EQ(1u, files.size());
        EXPECT_EQ("", decode_errors(files[0]));
    }
}

// A camera reconfigured to another picture size while castkeep reconnects,
// its new SDP without parameter sets: the next files are described by the
// new sets from the stream, never by those of the old session.
TEST_F(FaultsE2E, ReconfiguredCameraGetsFreshParameterSets)
{
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--audio", "none"});
    ASSERT_GT(port, 0);
    StreamCfg a = stream(url(port), "avi"), m = stream(url(port), "mp4", "mp4");
    ASSERT_TRUE(ck.start(make_config({a, m})));
    auto plays = [&] { return count_of(ck.log(), event_named("rtsp playing")); };
    ASSERT_TRUE(tk_wait_for([&] { return plays() >= 2; }, 20000));
    EXPECT_TRUE(wait_packets(a.savepath, ".avi", 25, 20000));
    EXPECT_TRUE(wait_packets(m.savepath, ".mp4", 25, 20000));
    cam.stop(15);
    ASSERT_EQ(port, start_rtsp_peer(cam, dir,
                                    {"--audio", "none", "--size", "640x360", "--no-sdp-sets",
                                     "--port", std::to_string(port)}));
    ASSERT_TRUE(tk_wait_for([&] { return plays() >= 4; }, 20000));
    // Pictures of the new size in a second file of each.
    for (const auto &[d, ext] : {std::pair{a.savepath, ".avi"}, {m.savepath, ".mp4"}}) {
        EXPECT_TRUE(wait_files(d, ext, 2, 20000)) << d;
        EXPECT_TRUE(wait_packets(d, ext, 25, 20000)) << d;
    }
    EXPECT_EQ(0, ck.stop());
    for (const auto &[d, ext] : {std::pair{a.savepath, ".avi"}, {m.savepath, ".mp4"}}) {
        auto files = recordings(d, ext);
        ASSERT_EQ(2u, files.size()) << d;
        const char *sizes[2][2] = {{"320", "240"}, {"640", "360"}};
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(files[i]);
            auto v = probe_stream(files[i], "v:0");
            EXPECT_EQ(sizes[i][0], v["width"]);
            EXPECT_EQ(sizes[i][1], v["height"]);
            EXPECT_EQ("", decode_errors(files[i]));
            EXPECT_GT(frames_of(files[i]), 0);
        }
    }
}

// A camera that is down is tried again at growing intervals (up to 10 s),
// one that refuses the credentials at longer ones, not ten times a second;
// the camera that comes back is recorded within the longest interval.
TEST_F(FaultsE2E, DeadCamerasAreNotHammered)
{
    int down = free_port();
    Proc mj;
    int mport = start_mjpeg_peer(mj, dir, {"--frames-dir", fixture("jpeg"), "--auth", "digest"});
    ASSERT_GT(mport, 0);
    StreamCfg r = stream(url(down), "down");
    StreamCfg m = stream(http_url(mport), "refused");
    m.user = "admin";
    m.pass = "wrong";
    ASSERT_TRUE(ck.start(make_config({r, m})));
    // Time is the input here: the tries of 20 s are counted against the
    // waits between them.
    tk_sleep_ms(20000);
    std::string log = ck.log();
    int tries = count_of(log, "rtsp_reconn, rtsp://");
    int logins = count_of(log, event_named("mjpeg auth failed"));
    // Today's waits: at once, then 0.5, 1, 2, 4, 8 s: 6 in 20 s.
    EXPECT_GE(tries, 4);
    EXPECT_LE(tries, 8) << log.substr(0, 3000);
    // Refused: 5, 5, 10 s apart.
    EXPECT_GE(logins, 2);
    EXPECT_LE(logins, 4);
    EXPECT_NE(std::string::npos, log.find("connecting again in 8.0 s"));
    Proc cam;
    ASSERT_EQ(down, start_rtsp_peer(cam, dir, {"--audio", "none", "--port", std::to_string(down)}));
    EXPECT_TRUE(tk_wait_for([&] { return count_of(ck.log(), event_named("rtsp playing")) >= 1; }, 16000));
    EXPECT_TRUE(wait_packets(r.savepath, ".avi", 25, 20000));
    EXPECT_EQ(0, ck.stop());
    auto files = recordings(r.savepath);
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ("", decode_errors(files[0]));
    EXPECT_TRUE(recordings(m.savepath).empty());
    EXPECT_EQ(std::string::npos, ck.log().find("wrong"));
}

// Servers that take the connection and never say a word (listeners that
// never accept; a bound UDP port for SRT): wherever the sources wait, in
// the start's probes, a TLS or RTMP handshake or an SRT connect, SIGTERM
// ends castkeep at once, and the log calls it a stop, not a failure.
TEST_F(FaultsE2E, SilentServersHoldNoStop)
{
    std::vector<int> socks;
    auto bound = [&](int type) {
        int port = 0;
        int fd = tk_silent_socket(type, &port);
        if (fd >= 0)
            socks.push_back(fd);
        return port;
    };
    std::vector<std::string> urls;
    for (const char *scheme : {"https", "http", "rtsp", "rtmp", "rtmps"})
        urls.push_back(std::string(scheme) + "://127.0.0.1:" + std::to_string(bound(SOCK_STREAM)) +
                       "/live/cam");
    urls.push_back("srt://127.0.0.1:" + std::to_string(bound(SOCK_DGRAM)));
    ASSERT_EQ(6u, socks.size());
    // The first https probe waits 5 s for the server; once the start is
    // done, every source waits on its own server.
    struct Moment {
        const char *name;
        std::function<bool()> reach;
    } moments[] = {
        // Time is the input: 2 s into the probe's 5 s.
        {"in the https probe", [] { return tk_sleep_ms(2000), true; }},
        {"sources waiting", [&] {
             return tk_wait_for([&] { return ck.log().find("srt_start, url=") != std::string::npos; },
                                30000) &&
                    (tk_sleep_ms(1500), true);
         }},
    };
    int run = 0;
    for (const auto &m : moments) {
        SCOPED_TRACE(m.name);
        ck.dir = sub("run" + std::to_string(++run));
        std::vector<StreamCfg> s;
        for (size_t i = 0; i < urls.size(); i++)
            s.push_back(stream(urls[i], "run" + std::to_string(run) + "/s" + std::to_string(i)));
        ASSERT_TRUE(ck.start(make_config(s, 0, "<max_streams>8</max_streams>")));
        ASSERT_TRUE(m.reach());
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        int status = ck.stop();
        clock_gettime(CLOCK_MONOTONIC, &t1);
        double secs = (double)(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
        EXPECT_EQ(0, status);
        EXPECT_LT(secs, 3.0);
        std::string log = ck.log();
        size_t sig = log.find("sig_handler");
        ASSERT_NE(std::string::npos, sig);
        EXPECT_NE(std::string::npos, log.find("ckp_stop finished", sig));
        EXPECT_EQ(std::string::npos, log.find("[ERROR]", sig)) << log.substr(sig, 4000);
    }
    for (int fd : socks)
        close(fd);
}

// The system time set anew while recording (NTP on a box without a clock
// chip sets it at boot, hours off; an operator's date -s), forward and back:
// no file is cut short at the step, no time line stretched over it, no
// connection dropped for it, and a camera that comes back after a step back
// is recorded again at once. castkeep runs under libfaketime, whose offset
// the test moves; the clock that never jumps is left alone.
TEST_F(FaultsE2E, SystemTimeStepsLeaveRecordingsWhole)
{
    const std::string lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    if (!tk_exists(lib))
        GTEST_SKIP() << "libfaketime is not installed";
    for (int step : {3600, -3600}) {
        SCOPED_TRACE(step);
        std::string sd = sub(step > 0 ? "ahead" : "back");
        Proc mj, cam;
        int mport = start_mjpeg_peer(mj, sd, {"--frames-dir", fixture("jpeg"), "--fps", "10"});
        int rport = start_rtsp_peer(cam, sd, {"--audio", "aac"});
        ASSERT_GT(mport, 0);
        ASSERT_GT(rport, 0);
        StreamCfg m = stream(http_url(mport), std::string(step > 0 ? "ahead" : "back") + "/mjpeg");
        StreamCfg r = stream(url(rport), std::string(step > 0 ? "ahead" : "back") + "/rtsp", "ts");
        m.recordtime = r.recordtime = 60;
        std::string rc = sd + "/faketime.rc";
        tk_write(rc, "+0\n");
        setenv("LD_PRELOAD", lib.c_str(), 1);
        setenv("FAKETIME_TIMESTAMP_FILE", rc.c_str(), 1);
        setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
        setenv("FAKETIME_CACHE_DURATION", "1", 1);
        bool started = ck.start(make_config({m, r}, 1));
        for (const char *v : {"LD_PRELOAD", "FAKETIME_TIMESTAMP_FILE",
                              "FAKETIME_DONT_FAKE_MONOTONIC", "FAKETIME_CACHE_DURATION"})
            unsetenv(v);
        ASSERT_TRUE(started);
        // Four seconds of pictures (10 a second) before the step, ten in
        // all after it.
        EXPECT_TRUE(wait_packets(m.savepath, ".avi", 4 * 10, 20000));
        tk_write(rc, (step > 0 ? "+" : "") + std::to_string(step) + "\n");
        EXPECT_TRUE(wait_packets(m.savepath, ".avi", 10 * 10, 30000));
        // The Motion-JPEG camera goes away and comes back on its port,
        // once castkeep has seen it go.
        mj.stop();
        EXPECT_TRUE(tk_wait_for(
            [&] {
                std::string log = ck.log();
                return count_of(log, event_named("mjpeg stopped")) +
                           count_of(log, event_named("mjpeg connect failed")) >= 1;
            },
            20000));
        Proc mj2;
        ASSERT_EQ(mport, start_mjpeg_peer(mj2, sd, {"--frames-dir", fixture("jpeg"), "--fps",
                                                    "10", "--port", std::to_string(mport)}));
        EXPECT_TRUE(tk_wait_for([&] { return recordings(m.savepath).size() >= 2; }, 12000))
            << ck.log().substr(0, 4000);
        // Pictures in the second file; the RTSP file over 12 s.
        // (After a step back the second file's name is the earlier: every
        // file is looked at.)
        EXPECT_TRUE(tk_wait_for(
            [&] {
                auto avi = recordings(m.savepath);
                for (const auto &f : avi)
                    if (packets_in(f) < 10 + 10)
                        return false;
                return avi.size() >= 2;
            },
            20000, 200));
        EXPECT_TRUE(wait_packets(r.savepath, ".ts", 13 * 25, 30000));
        EXPECT_EQ(0, ck.stop());
        std::string log = ck.log();
        // One file before the camera went, one after: none cut at the step.
        // (By the time they were written: after a step back the second
        // file's name is the earlier.)
        auto avi = recordings(m.savepath);
        ASSERT_EQ(2u, avi.size()) << log.substr(0, 4000);
        struct stat s0, s1;
        if (stat(avi[0].c_str(), &s0) == 0 && stat(avi[1].c_str(), &s1) == 0 &&
            (s1.st_mtim.tv_sec < s0.st_mtim.tv_sec ||
             (s1.st_mtim.tv_sec == s0.st_mtim.tv_sec && s1.st_mtim.tv_nsec < s0.st_mtim.tv_nsec)))
            std::swap(avi[0], avi[1]);
        auto p = probe_stream(avi[0], "v:0");
        EXPECT_EQ("10/1", p["r_frame_rate"]);
        int n = atoi(p["nb_read_frames"].c_str());
        EXPECT_GE(n, 80); // ten seconds at 10 a second, the step within them
        EXPECT_LE(n, 125);
        EXPECT_GT(frames_of(avi[1]), 10);
        // The RTSP camera stayed connected, and its one file spans the
        // time it was recorded, not the step.
        EXPECT_EQ(0, count_of(log, "rtsp_reconn, rtsp://")) << log.substr(0, 4000);
        auto ts = recordings(r.savepath, ".ts");
        ASSERT_EQ(1u, ts.size());
        EXPECT_EQ("", decode_errors(ts[0]));
        for (const char *sel : {"v:0", "a:0"}) {
            double secs = atof(probe_stream(ts[0], sel)["duration"].c_str());
            EXPECT_GT(secs, 12.0) << sel;
            EXPECT_LT(secs, 40.0) << sel;
        }
        ck = Castkeep();
        ck.dir = dir;
    }
}
