// End-to-end tests: castkeep records SRT senders on 127.0.0.1 (ffmpeg as
// SRT listener, srt-live-transmit fed by ffmpeg, GStreamer's srtsink) into
// AVI, MP4 and MPEG-TS: codecs, stream ids, passphrases, rotation at key
// frames, silence and restarts of the sender.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "tests/e2ekit.h"
#include "tests/mediakit.h"

namespace {

uint32_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

double num(std::map<std::string, std::string> &m, const char *key)
{
    return atof(m[key].c_str());
}

int frames(const std::string &f, const char *sel = "v:0")
{
    return atoi(probe_stream(f, sel)["nb_read_frames"].c_str());
}

// Pictures the sender's encoder made so far (its last "frame=N" line).
int sent_frames(const std::string &progress)
{
    std::string t = tk_read(progress);
    size_t at = t.rfind("\nframe=");
    return at == std::string::npos ? 0 : atoi(t.c_str() + at + 7);
}

// The encoder the relay peer runs now (its latest "FEEDER <pid>" line),
// once it is there and is that peer's child; 0 otherwise.
pid_t feeder_of(const Proc &peer)
{
    pid_t pid = 0;
    tk_wait_for(
        [&] {
            std::string o = tk_read(peer.out);
            size_t at = o.rfind("FEEDER ");
            pid = at == std::string::npos ? 0 : atoi(o.c_str() + at + 7);
            std::string stat = pid > 0 ? tk_read("/proc/" + std::to_string(pid) + "/stat") : "";
            size_t close = stat.rfind(')');
            return close != std::string::npos &&
                   atoi(stat.c_str() + close + 4) == peer.pid; // the parent's pid
        },
        10000);
    std::string stat = pid > 0 ? tk_read("/proc/" + std::to_string(pid) + "/stat") : "";
    size_t close = stat.rfind(')');
    return close != std::string::npos && atoi(stat.c_str() + close + 4) == peer.pid ? pid : 0;
}

} // namespace

class SrtE2E : public RtspCameraTest
{
protected:
    // An SRT sender (srt_sender.py) on a free port; returns the port.
    int sender(Proc &p, std::vector<std::string> args)
    {
        int port = srt_port();
        args.insert(args.begin(), {"--port", std::to_string(port)});
        return start_peer(p, dir, "srt_sender.py", args);
    }
    // An SRT sender whose transport stream is reworked (srt_ts_sender.py).
    int ts_sender(Proc &p, std::vector<std::string> args)
    {
        int port = srt_port();
        args.insert(args.begin(), {"--port", std::to_string(port)});
        return start_peer(p, dir, "srt_ts_sender.py", args);
    }
    std::string srt_url(int port, const std::string &query = "")
    {
        return "srt://127.0.0.1:" + std::to_string(port) + (query.empty() ? "" : "?" + query);
    }
    StreamCfg stream(const std::string &u, const std::string &folder, const std::string &fmt)
    {
        StreamCfg s{u, "", "", sub(folder)};
        s.filefmt = fmt;
        return s;
    }
    std::string ext(const StreamCfg &s) { return s.filefmt == "avi" ? ".avi" : "." + s.filefmt; }
    // The stream flows. Loss cases start their loss from here: a handshake
    // that loses its packets fails and is tried again by a new connection,
    // seconds the case would then not record.
    bool connected()
    {
        return tk_wait_for([&] { return ck.log().find("srt_connect, connected to") != std::string::npos; },
                           20000);
    }
};

struct CodecCase {
    const char *video, *audio;
    const char *vcodec; // "" when the file has no video
};

// Every codec the source takes, alone and with AAC, into every container:
// files decode clean, hold the sender's picture size and tone, and their
// streams start together and last as long as each other.
class SrtCodecs : public SrtE2E, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(SrtCodecs, DecodeCleanInEveryContainer)
{
    const std::string fmt = GetParam();
    const CodecCase cases[] = {
        {"h264", "aac", "h264"}, {"h265", "aac", "hevc"}, {"mpeg4", "aac", "mpeg4"},
        {"h264", "none", "h264"}, {"none", "aac", ""},
    };
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    std::vector<Proc> peers(n);
    for (size_t i = 0; i < n; i += 2) {
        std::vector<StreamCfg> streams;
        for (size_t j = i; j < i + 2 && j < n; j++) {
            int port = sender(peers[j], {"--video", cases[j].video, "--audio", cases[j].audio,
                                         "--progress", dir + "/progress" + std::to_string(j)});
            ASSERT_GT(port, 0);
            streams.push_back(stream(srt_url(port, "streamid=cam" + std::to_string(j)),
                                     std::to_string(j), fmt));
        }
        ASSERT_TRUE(ck.start(make_config(streams)));
        // Three seconds of pictures on disk, or 1.5 s of sound (47 frames
        // a second) where there are none.
        for (size_t j = i; j < i + 2 && j < n; j++) {
            bool video = *cases[j].vcodec != 0;
            EXPECT_TRUE(wait_packets(streams[j - i].savepath, ext(streams[j - i]),
                                     video ? 3 * 25 : 70, 30000, video ? "v:0" : "a:0"))
                << cases[j].video << "+" << cases[j].audio;
        }
        EXPECT_EQ(0, ck.stop());
        for (size_t j = i; j < i + 2 && j < n; j++) {
            const CodecCase &c = cases[j];
            SCOPED_TRACE(fmt + " " + c.video + "+" + c.audio);
            auto files = recordings(streams[j - i].savepath, ext(streams[j - i]));
            ASSERT_EQ(1u, files.size()) << ck.log();
            const std::string &f = files[0];
            EXPECT_EQ("", decode_errors(f));
            bool video = *c.vcodec != 0, audio = std::string(c.audio) == "aac";
            auto v = probe_stream(f, "v:0");
            auto a = probe_stream(f, "a:0");
            EXPECT_EQ(c.vcodec, v["codec_name"]);
            int nv = atoi(v["nb_read_frames"].c_str());
            if (video) {
                EXPECT_EQ("640", v["width"]);
                EXPECT_EQ("360", v["height"]);
                // Encoding starts at the connection: every picture sent is
                // in the file, less the last second in flight at the stop.
                int sent = sent_frames(dir + "/progress" + std::to_string(j) + ".1");
                EXPECT_GE(nv, sent - 25);
                EXPECT_GE(nv, 50);
                EXPECT_EQ("K_", first_video_flags(f).substr(0, 2));
            }
            EXPECT_EQ(audio ? "aac" : "", a["codec_name"]);
            if (!audio)
                continue;
            EXPECT_EQ("48000", a["sample_rate"]);
            EXPECT_EQ("1", a["channels"]);
            EXPECT_NEAR(1000.0, tone_hz(f), 50.0);
            EXPECT_GE(atoi(a["nb_read_frames"].c_str()), 47); // over 1 s of 1024-sample frames
            if (!video || fmt == "avi")
                continue; // AVI: times come from the rates, not from stamps
            EXPECT_NEAR(num(v, "start_time"), num(a, "start_time"), 0.1);
            // Each stream's stamps match its frames: 40 ms a picture,
            // 1024 samples a sound frame (the sender's muxer sends sound in
            // PES of 0.37 s and may lag or lead the pictures at the stop).
            int na = atoi(a["nb_read_frames"].c_str());
            double vspan = stream_end(f, "v:0") - num(v, "start_time");
            double aspan = stream_end(f, "a:0") - num(a, "start_time");
            EXPECT_NEAR(nv * 0.04, vspan, nv * 0.04 * 0.02);
            EXPECT_NEAR(na * 1024.0 / 48000, aspan, na * 1024.0 / 48000 * 0.02);
        }
    }
    EXPECT_EQ(std::string::npos, ck.log().find("[ERROR]"));
}

INSTANTIATE_TEST_SUITE_P(Formats, SrtCodecs, ::testing::Values("avi", "mp4", "ts"));

// recordtime 4 with a 2 s GOP: every file opens with a key frame (and the
// parameter sets it needs: each decodes clean alone), files switched by
// time hold whole GOPs, and the files together hold what was sent.
TEST_F(SrtE2E, RotationAtKeyFrames)
{
    Proc p[3];
    std::vector<StreamCfg> s;
    const char *fmts[3] = {"avi", "mp4", "ts"};
    for (int i = 0; i < 3; i++) {
        int port = sender(p[i], {"--video", "h264", "--audio", "aac", "--gop", "50", "--progress",
                                 dir + "/progress" + std::to_string(i)});
        ASSERT_GT(port, 0);
        s.push_back(stream(srt_url(port), fmts[i], fmts[i]));
        s.back().recordtime = 4;
    }
    Castkeep second; // two streams a process: the third runs beside it
    second.dir = sub("second");
    ASSERT_TRUE(ck.start(make_config({s[0], s[1]})));
    ASSERT_TRUE(second.start(make_config({s[2]})));
    // Two files at the limit in each, and a second of the third.
    for (const auto &st : s) {
        EXPECT_TRUE(wait_files(st.savepath, ext(st), 3, 30000)) << st.filefmt;
        EXPECT_TRUE(wait_packets(st.savepath, ext(st), 25, 30000)) << st.filefmt;
    }
    EXPECT_EQ(0, ck.stop());
    EXPECT_EQ(0, second.stop());
    std::string logs = ck.log() + second.log();
    for (size_t i = 0; i < s.size(); i++) {
        const StreamCfg &st = s[i];
        int sent = sent_frames(dir + "/progress" + std::to_string(i) + ".1");
        SCOPED_TRACE(st.filefmt);
        auto files = recordings(st.savepath, ext(st));
        ASSERT_GE(files.size(), 3u);
        int total = 0;
        for (size_t k = 0; k < files.size(); k++) {
            SCOPED_TRACE(files[k]);
            EXPECT_EQ("", decode_errors(files[k]));
            EXPECT_EQ("K_", first_video_flags(files[k]).substr(0, 2));
            auto v = probe_stream(files[k], "v:0");
            auto a = probe_stream(files[k], "a:0");
            EXPECT_EQ("aac", a["codec_name"]);
            int n = atoi(v["nb_read_frames"].c_str());
            if (k + 1 < files.size()) {
                // Each switch at the key frame that reaches the limit, not
                // a GOP later: the files' spans follow the pictures' clock,
                // however the source bunches them.
                EXPECT_EQ(100, n);
            }
            if (st.filefmt != "avi") {
                EXPECT_NEAR(num(v, "start_time"), num(a, "start_time"), 0.1);
            }
            // Sound comes behind the pictures, in blocks: what was taken
            // before a switch ends the file before it, none is lost there.
            // A file between two switches holds as much sound as pictures,
            // give or take where sound taken at the switch falls (a loaded
            // machine hands pictures on late: 0.1 s seen).
            double v_s = n / 25.0, a_s = num(a, "nb_read_frames") * 1024 / num(a, "sample_rate");
            if (k > 0 && k + 1 < files.size()) {
                EXPECT_GE(a_s, v_s - 0.15) << "seconds of sound against " << v_s << " of pictures";
            }
            // Only a connection's first file starts after sound it leaves
            // out (what came before the first key frame).
            std::string name = files[k].substr(files[k].rfind('/') + 1);
            bool early = false;
            std::istringstream in(logs);
            for (std::string line; std::getline(in, line);)
                early = early || (line.find(name + ": ") != std::string::npos &&
                                  line.find("taken before its first picture left out") != std::string::npos);
            EXPECT_TRUE(k == 0 || !early) << "sound left out at the start of a file after a switch";
            total += n;
        }
        // The sender starts encoding at the connection (a key frame first):
        // every picture sent is in the files, less the last second in flight
        // at the stop; none twice.
        EXPECT_GE(total, sent - 25);
        EXPECT_LE(total, sent);
        EXPECT_GE(sent, 100);
    }
}

// Stream ids and passphrases: the right ones record, a refused stream id
// and a wrong passphrase are clear ERROR lines and retried, and no file
// is left; the passphrase never reaches the log or standard output.
TEST_F(SrtE2E, StreamIdAndPassphrase)
{
    Proc gst, enc;
    int p1 = start_peer(gst, dir, "srt_gst_server.py",
                        {"--port", std::to_string(srt_port()), "--streamid", "cam1"});
    const std::string pass = "0123456789abc";
    int p2 = sender(enc, {"--passphrase", pass, "--pbkeylen", "32"});
    ASSERT_GT(p1, 0);
    ASSERT_GT(p2, 0);
    struct Run {
        const char *id, *phrase;
        bool records;
    } runs[] = {{"cam1", "0123456789abc", true}, {"other", "WrongPass99", false}};
    for (const auto &r : runs) {
        SCOPED_TRACE(r.id);
        tk_rmtree(dir + "/castkeep-1.log");
        StreamCfg a = stream(srt_url(p1, std::string("streamid=") + r.id + "&amp;latency=200"),
                             std::string("id_") + r.id, "mp4");
        StreamCfg b = stream(srt_url(p2, std::string("passphrase=") + r.phrase + "&amp;pbkeylen=32"),
                             std::string("pass_") + r.id, "ts");
        ASSERT_TRUE(ck.start(make_config({a, b})));
        if (r.records) { // forty pictures and more in each
            EXPECT_TRUE(wait_packets(a.savepath, ".mp4", 40 + 20, 30000));
            EXPECT_TRUE(wait_packets(b.savepath, ".ts", 40 + 20, 30000));
        } else { // both refused, and each tried again
            EXPECT_TRUE(wait_count([&] { return ck.log(); }, event_named("srt connect failed"), 4,
                                   30000));
            EXPECT_TRUE(tk_wait_for(
                [&] {
                    std::string log = ck.log();
                    return log.find("[ERROR] srt_connect, wrong passphrase") != std::string::npos &&
                           log.find("[ERROR] srt_connect, srt_connect failure") !=
                               std::string::npos;
                },
                30000));
        }
        EXPECT_EQ(0, ck.stop());
        std::string log = ck.log(), out = ck.stdout_text();
        EXPECT_EQ(std::string::npos, (log + out).find(r.phrase));
        EXPECT_NE(std::string::npos, out.find("passphrase=***"));
        auto fa = recordings(a.savepath, ".mp4"), fb = recordings(b.savepath, ".ts");
        if (r.records) {
            ASSERT_EQ(1u, fa.size());
            ASSERT_EQ(1u, fb.size());
            for (const auto &f : {fa[0], fb[0]}) {
                EXPECT_EQ("", decode_errors(f));
                EXPECT_GE(frames(f), 40);
            }
            EXPECT_EQ(std::string::npos, log.find("[ERROR]"));
        } else {
            EXPECT_TRUE(fa.empty());
            EXPECT_TRUE(fb.empty());
            EXPECT_NE(std::string::npos, log.find("[ERROR] srt_connect, wrong passphrase"));
            EXPECT_NE(std::string::npos, log.find("[ERROR] srt_connect, srt_connect failure"));
            EXPECT_GE(count_of(log, event_named("srt connect failed")), 4); // both retried
        }
    }
}

// The sender's encoder falls silent for 12 s with the SRT connection up:
// NODATA after about 10 s, the file is finished, castkeep connects again
// and records once the encoder is back.
TEST_F(SrtE2E, SilenceGivesNodataThenRecordingResumes)
{
    Proc relay;
    std::string progress = dir + "/progress";
    int port = sender(relay, {"--kind", "relay", "--video", "h264", "--audio", "aac", "--progress",
                              progress});
    ASSERT_GT(port, 0);
    pid_t feeder = feeder_of(relay);
    ASSERT_GT(feeder, 0);
    StreamCfg s = stream(srt_url(port), "rec", "mp4");
    ASSERT_TRUE(ck.start(make_config({s}, 1)));
    ASSERT_TRUE(tk_wait_for([&] { return count_of(ck.log(), event_named("srt video ready")) >= 1; }, 10000));
    int at_connect = sent_frames(progress + ".1");
    // Four seconds of pictures made while connected.
    EXPECT_TRUE(
        tk_wait_for([&] { return sent_frames(progress + ".1") >= at_connect + 4 * 25; }, 20000));
    kill(feeder, SIGSTOP);
    // The encoder's last report (it writes one every half second) is in.
    tk_wait_settled([&] { return sent_frames(progress + ".1"); }, 600, 3000);
    int at_silence = sent_frames(progress + ".1");
    uint32_t stopped = now_ms();
    bool nodata = tk_wait_for([&] { return count_of(ck.log(), event_named("srt no data")) >= 1; }, 16000);
    double after = (now_ms() - stopped) / 1000.0;
    // Time is what this test is made of: the encoder stays silent for the
    // no-data limit (10 s) and 2 s more before it comes back.
    tk_sleep_ms((int)std::max(0.0, (10 + 2) * 1000 - after * 1000));
    // The encoder comes back as a new one (its times start over); one
    // merely continued would send the 12 s it owes at once.
    kill(feeder, SIGKILL);
    ASSERT_TRUE(nodata) << ck.log().substr(0, 6000);
    // The reconnect says why, at WARN.
    EXPECT_EQ(1, count_of(ck.log(), "[WARN] rx_thread, nothing received from 127.0.0.1:" +
                                        std::to_string(port) + " for 10 s: connecting again"))
        << ck.log().substr(0, 6000);
    EXPECT_GE(after, 9.0);
    EXPECT_LE(after, 13.0);
    EXPECT_TRUE(tk_wait_for([&] { return count_of(ck.log(), event_named("srt video ready")) >= 2; }, 15000));
    // Fifty pictures and more in the second file.
    EXPECT_TRUE(wait_files(s.savepath, ".mp4", 2, 20000));
    EXPECT_TRUE(wait_packets(s.savepath, ".mp4", 50 + 25, 20000));
    EXPECT_EQ(0, ck.stop());
    auto files = recordings(s.savepath, ".mp4");
    ASSERT_EQ(2u, files.size());
    for (const auto &f : files) {
        EXPECT_EQ("", decode_errors(f)) << f;
    }
    // Up to the silence: what the encoder made while castkeep was
    // connected, from the first key frame (a GOP of 50) on; its report
    // lags up to half a second.
    ASSERT_GT(at_silence - at_connect, 50);
    EXPECT_GE(frames(files[0]), at_silence - at_connect - 50 - 13)
        << at_connect << " and " << at_silence << " made";
    EXPECT_GE(frames(files[1]), 50); // after it (joined mid-GOP: from its next key frame)
    EXPECT_EQ(std::string::npos, ck.log().find("[ERROR]"));
}

// The sender's listener restarted 20 times: castkeep reconnects every
// time, each connection's file decodes, and no descriptor or thread is
// left behind.
TEST_F(SrtE2E, TwentyRestartsLeakNothing)
{
    Proc enc;
    int port = sender(enc, {"--video", "h264", "--audio", "aac"});
    ASSERT_GT(port, 0);
    StreamCfg s = stream(srt_url(port), "rec", "ts");
    ASSERT_TRUE(ck.start(make_config({s}, 1)));
    int fds = 0, threads = 0;
    for (int i = 1; i <= 20; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(tk_wait_for([&] { return count_of(ck.log(), event_named("srt audio ready")) >= i; }, 15000));
        // libsrt frees a closed connection's socket and threads a little
        // later on a thread of its own: counts are taken once settled.
        if (i == 3) {
            tk_wait_settled([&] { return ck.fd_count() * 1000 + ck.thread_count(); }, 1000, 10000);
            fds = ck.fd_count();
            threads = ck.thread_count();
            EXPECT_GT(fds, 0);
            EXPECT_GT(threads, 0);
        }
        if (i == 20) {
            EXPECT_TRUE(tk_wait_for(
                [&] { return ck.fd_count() <= fds && ck.thread_count() <= threads; }, 8000))
                << ck.fd_count() << " descriptors (" << fds << " after 3 restarts), "
                << ck.thread_count() << " threads (" << threads << ")";
        }
        kill(enc.pid, SIGUSR1); // the encoder ends; the listener comes back
    }
    EXPECT_EQ(0, ck.stop());
    auto files = recordings(s.savepath, ".ts");
    EXPECT_GE(files.size(), 19u);
    for (size_t k = 0; k < files.size(); k += 6) {
        EXPECT_EQ("", decode_errors(files[k])) << files[k];
        EXPECT_GE(frames(files[k]), 5) << files[k];
    }
}

// 5 % loss each way with a latency that leaves time to resend: nothing is
// lost, the file is whole.
TEST_F(SrtE2E, LossRecoveredWithinTheLatency)
{
    if (!can_lose_packets())
        GTEST_SKIP() << "needs root and nft (nftables) for packet loss";
    Proc enc;
    int port = sender(enc, {"--video", "h264", "--audio", "aac"});
    ASSERT_GT(port, 0);
    StreamCfg s = stream(srt_url(port, "latency=1000"), "rec", "ts");
    ASSERT_TRUE(ck.start(make_config({s})));
    ASSERT_TRUE(connected());
    LinkLoss loss(std::to_string(port), 5);
    ASSERT_TRUE(loss.made);
    uint32_t t0 = now_ms();
    // The link lost twice the packets asked of it, and the file holds 5 s.
    EXPECT_TRUE(tk_wait_for([&] { return loss.dropped() >= 2 * 20; }, 30000, 200));
    EXPECT_TRUE(wait_packets(s.savepath, ".ts", 5 * 25, 30000));
    EXPECT_EQ(0, ck.stop());
    double secs = (now_ms() - t0) / 1000.0;
    EXPECT_GE(loss.dropped(), 20); // the link did lose packets
    auto files = recordings(s.savepath, ".ts");
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ("", decode_errors(files[0]));
    EXPECT_GE(frames(files[0]), (int)((secs - 2.5) * 25));
    std::string log = ck.log();
    EXPECT_EQ(std::string::npos, log.find("continuity"));
    EXPECT_EQ(std::string::npos, log.find("lost on the link"));
    EXPECT_EQ(std::string::npos, log.find("[ERROR]")) << log;
}

// 20 % loss each way with 20 ms of latency: SRT gives up on packets it
// could not resend in time. The damaged pictures are left out, recording
// goes on, and what was recorded decodes.
TEST_F(SrtE2E, HeavyLossDropsDamagedPicturesAndRecordingGoesOn)
{
    if (!can_lose_packets())
        GTEST_SKIP() << "needs root and nft (nftables) for packet loss";
    Proc enc;
    int port = sender(enc, {"--video", "h264", "--audio", "aac", "--gop", "25"});
    ASSERT_GT(port, 0);
    StreamCfg s = stream(srt_url(port, "latency=20"), "mp4", "mp4");
    ASSERT_TRUE(ck.start(make_config({s})));
    ASSERT_TRUE(connected());
    LinkLoss loss(std::to_string(port), 20);
    ASSERT_TRUE(loss.made);
    uint32_t t0 = now_ms();
    // The link lost what it is asked to below, SRT gave up on some of it,
    // and recording went on past it.
    EXPECT_TRUE(tk_wait_for([&] { return loss.dropped() >= 200; }, 30000, 200));
    EXPECT_TRUE(wait_count([&] { return ck.log(); }, "lost on the link", 1, 30000));
    int fd_mid = ck.fd_count();
    int n_mid = 0; // pictures in the fragments written so far
    for (const auto &f : recordings(s.savepath, ".mp4"))
        n_mid += frames(f);
    // Time is the input here: 4 s more under loss, for descriptors to pile
    // up if they would and pictures to come.
    tk_sleep_ms(4000);
    EXPECT_LE(ck.fd_count(), fd_mid + 2); // no descriptors piling up
    EXPECT_EQ(0, ck.stop());
    double secs = (now_ms() - t0) / 1000.0;
    EXPECT_GE(loss.dropped(), 200);
    std::string log = ck.log();
    EXPECT_NE(std::string::npos, log.find("lost on the link")) << "SRT dropped nothing: loss too light";
    auto files = recordings(s.savepath, ".mp4");
    ASSERT_GE(files.size(), 1u) << log.substr(0, 6000);
    int n = 0;
    for (const auto &f : files) {
        // Finished: pictures lost before a fragment ended once left two
        // pictures at one time, and the file fragmented.
        EXPECT_EQ(0, count_in(mp4_top_boxes(tk_read(f)), "moof")) << f;
        EXPECT_EQ("", decode_errors(f)) << f;
        n += frames(f);
    }
    // How many pictures came through whole is the link's doing (fewer on a
    // loaded machine, where more packets come too late, and the file waits
    // for a key frame that came whole); they must come throughout the run,
    // not stop after a while.
    EXPECT_GE(n, (int)secs);
    EXPECT_GE(n, n_mid + 3) << "nothing recorded in the last 4 s";
}

// A white picture and a beep start every second at the sender: in every
// file of both containers each beep starts with its picture, to within a
// picture's time. The first file of a connection opens with pictures the
// source held while it learnt the streams; stamped when handed on, not
// when they came, they put the sound 0.3 s ahead of them.
TEST_F(SrtE2E, SoundKeepsStepWithPictures)
{
    Proc r[2];
    std::vector<StreamCfg> s;
    const char *fmts[2] = {"mp4", "ts"};
    for (int i = 0; i < 2; i++) {
        int port = sender(r[i], {"--sync", "--video", "h264", "--audio", "aac"});
        ASSERT_GT(port, 0);
        s.push_back(stream(srt_url(port), fmts[i], fmts[i]));
        s.back().recordtime = 4;
    }
    ASSERT_TRUE(ck.start(make_config(s)));
    // A whole file and three seconds of the next in each.
    for (const auto &st : s) {
        EXPECT_TRUE(wait_files(st.savepath, ext(st), 2, 30000)) << st.filefmt;
        EXPECT_TRUE(wait_packets(st.savepath, ext(st), 3 * 25, 30000)) << st.filefmt;
    }
    EXPECT_EQ(0, ck.stop());
    const int picture_ms = 40, window_ms = 5; // the sender's 25 fps; the measure's step
    for (const auto &st : s) {
        auto files = recordings(st.savepath, ext(st));
        ASSERT_GE(files.size(), 2u) << st.filefmt;
        EXPECT_GE(expect_sound_in_step(files, dir, picture_ms + window_ms), 6)
            << st.filefmt << ": too few beeps found beside their pictures";
    }
}

// The encoder behind a relay restarts within the connection: its times
// start over (a jump back of seconds). The file goes on, its stamps keep
// rising and it decodes clean across the jump.
TEST_F(SrtE2E, EncoderRestartKeepsStampsRising)
{
    Proc r[2];
    std::vector<StreamCfg> s;
    const char *fmts[2] = {"mp4", "ts"};
    for (int i = 0; i < 2; i++) {
        int port = sender(r[i], {"--kind", "relay", "--video", "h264", "--audio", "aac"});
        ASSERT_GT(port, 0);
        s.push_back(stream(srt_url(port), fmts[i], fmts[i]));
    }
    // Time is the input here: the encoders run 3 s before castkeep
    // connects, so that a restarted one's times lie that far behind.
    tk_sleep_ms(3000);
    ASSERT_TRUE(ck.start(make_config(s, 1)));
    ASSERT_TRUE(tk_wait_for([&] { return count_of(ck.log(), event_named("srt audio ready")) >= 2; }, 10000));
    // Two seconds of pictures before the restart, three after it.
    int had[2];
    for (int i = 0; i < 2; i++) {
        EXPECT_TRUE(wait_packets(s[i].savepath, ext(s[i]), 2 * 25, 20000)) << fmts[i];
        had[i] = packets_in(recordings(s[i].savepath, ext(s[i])).back());
    }
    for (auto &p : r) {
        pid_t feeder = feeder_of(p);
        ASSERT_GT(feeder, 0);
        kill(feeder, SIGKILL); // a new encoder follows
    }
    for (int i = 0; i < 2; i++)
        EXPECT_TRUE(wait_packets(s[i].savepath, ext(s[i]), had[i] + 3 * 25, 30000)) << fmts[i];
    EXPECT_EQ(0, ck.stop());
    EXPECT_EQ(2, count_of(ck.log(), event_named("srt video ready"))); // no reconnect
    for (const auto &st : s) {
        SCOPED_TRACE(st.filefmt);
        auto files = recordings(st.savepath, ext(st));
        ASSERT_EQ(1u, files.size());
        EXPECT_EQ("", decode_errors(files[0]));
        std::string out;
        tk_run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                "packet=pts_time,dts_time,size,flags", "-of", "csv=p=0", files[0]},
               dir, &out);
        double last = -1;
        int n = 0, back = 0, unstamped = 0;
        std::string steps; // the stamps that did not rise, for the report
        size_t at = 0;
        while (at < out.size()) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos)
                end = out.size();
            if (end > at && out.compare(at, 3, "N/A") == 0) {
                unstamped++;
            } else if (end > at && out[at] != ',') { // ffprobe puts empty lines between packets
                double t = atof(out.c_str() + at);
                if (t <= last) {
                    back++;
                    steps += " packet " + std::to_string(n) + ": " + std::to_string(last) +
                             " -> " + out.substr(at, end - at);
                }
                last = t;
                n++;
            }
            at = end + 1;
        }
        EXPECT_EQ(0, back) << steps;
        // A picture without a stamp of its own: two pictures were joined
        // into one frame.
        EXPECT_EQ(0, unstamped) << out;
        EXPECT_GE(n, 50) << out; // the recording went on
    }
}

// A sender whose PMT does not fit in one packet, as broadcast gateways
// send it (srt-live-transmit serving ffmpeg's stream, its PMT rewritten):
// ffprobe reads what it sends, and castkeep records it. A sender of
// MPEG-1 audio: the one WARN says the files have no sound. A sender whose
// PMT no reader takes (its CRC is wrong): a WARN says so after 10 s and
// castkeep connects again.
TEST_F(SrtE2E, LongProgramMapAndSoundNotRecorded)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *audio; // the codec ffprobe finds in what is sent
        bool sound;        // castkeep records it
    };
    const Case cases[] = {
        {"one H.264 stream with 204 bytes of descriptors", {"--descriptors", "204"}, "aac", true},
        {"50 streams listed", {"--extra-streams", "48"}, "aac", true},
        {"MPEG-1 audio", {"--audio", "mp2"}, "mp2", false},
    };
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    Proc peers[n], bad;
    int bad_port = ts_sender(bad, {"--descriptors", "204", "--bad-crc"});
    ASSERT_GT(bad_port, 0);
    StreamCfg bad_stream = stream(srt_url(bad_port), "bad", "ts");
    std::vector<StreamCfg> s;
    for (size_t i = 0; i < n; i++) {
        std::vector<std::string> args = cases[i].args;
        args.insert(args.end(), {"--copy", dir + "/sent" + std::to_string(i) + ".ts"});
        int port = ts_sender(peers[i], args);
        ASSERT_GT(port, 0) << cases[i].name;
        s.push_back(stream(srt_url(port), "rec" + std::to_string(i), "ts"));
    }
    ASSERT_TRUE(ck.start(make_config({s[0], s[1]}, 1)));
    ASSERT_TRUE(tk_wait_for([&] { return count_of(ck.log(), event_named("srt video ready")) >= 2; }, 15000))
        << ck.log().substr(0, 6000);
    // Three seconds of pictures and more in each.
    for (int i = 0; i < 2; i++)
        EXPECT_TRUE(wait_packets(s[i].savepath, ".ts", 3 * 25, 20000)) << cases[i].name;
    EXPECT_EQ(0, ck.stop());
    std::string log = ck.log();
    // The third case and the bad tables after the first two (castkeep
    // records two streams).
    Castkeep ck2;
    ck2.dir = sub("ck2");
    ASSERT_TRUE(ck2.start(make_config({s[2], bad_stream}, 1)));
    const char *no_tables = "no program tables read from 127.0.0.1:" ;
    ASSERT_TRUE(tk_wait_for([&] { return count_of(ck2.log(), event_named("srt video ready")) >= 1; }, 15000))
        << ck2.log().substr(0, 6000);
    bool gave_up = tk_wait_for([&] { return count_of(ck2.log(), no_tables) >= 1; }, 16000);
    // Connected again: a second connection's connect.
    EXPECT_TRUE(tk_wait_for([&] { return count_of(ck2.log(), "srt_connect, connected to") >= 3; }, 5000));
    EXPECT_EQ(0, ck2.stop());
    std::string log2 = ck2.log();
    ASSERT_TRUE(gave_up) << log2.substr(0, 6000);
    EXPECT_EQ(1, count_of(log2, std::string(no_tables) + std::to_string(bad_port) +
                                    " in 10 s (a PAT but no PMT of its programs, "))
        << log2;
    EXPECT_EQ(0u, recordings(bad_stream.savepath, ".ts").size());
    for (size_t i = 0; i < n; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        std::string sent = dir + "/sent" + std::to_string(i) + ".ts";
        EXPECT_TRUE(tk_wait_for([&] { return frames(sent) > 0; }, 5000));
        EXPECT_EQ("h264", probe_stream(sent, "v:0")["codec_name"]);
        EXPECT_EQ(c.audio, probe_stream(sent, "a:0")["codec_name"]);
        auto files = recordings(s[i].savepath, ".ts");
        ASSERT_EQ(1u, files.size());
        EXPECT_EQ("", decode_errors(files[0]));
        EXPECT_GE(frames(files[0]), 50); // pictures of 3 s at least, from a key frame on
        EXPECT_EQ(c.sound ? "aac" : "", probe_stream(files[0], "a:0")["codec_name"]);
    }
    EXPECT_EQ(std::string::npos, log.find("does not fit")) << log.substr(0, 6000);
    EXPECT_EQ(std::string::npos, log.find("[WARN]")) << log.substr(0, 6000);
    EXPECT_EQ(1, count_of(log2, "MPEG-1 audio (stream type 0x03), which is not recorded"))
        << log2.substr(0, 6000);
}

// Steps between the pictures of a recording, in ms, in the order written.
static std::vector<double> picture_steps(const std::string &file, const std::string &dir)
{
    std::string out;
    tk_run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
            "packet=pts_time", "-of", "csv=p=0", file},
           dir, &out);
    std::vector<double> steps;
    std::istringstream in(out);
    std::string line;
    double last = -1;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == ',' || line.compare(0, 3, "N/A") == 0)
            continue;
        double t = atof(line.c_str());
        if (last >= 0)
            steps.push_back((t - last) * 1000);
        last = t;
    }
    return steps;
}

// A sender whose pictures carry a time only now and then (the standard
// asks for one every 0.7 s), so that the times jump by several pictures,
// and one whose times also jump by 5 s every 3 s: the pictures between
// keep their steps in MPEG-TS and MP4 (they were a tick apart, 135 of 225
// steps under 1 ms, and played in bursts).
TEST_F(SrtE2E, PicturesKeepTheirStepsWhenTimesJump)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *fmt;
        int jumps; // steps a jump of the times may take apart
    };
    const int fps = 25;
    const Case cases[] = {
        {"a time on every 5th picture", {"--pts-every", "5"}, "ts", 0},
        {"a time on every 2nd picture, jumps of 5 s",
         {"--pts-every", "2", "--pts-jump", "5", "--jump-at", "3", "--jump-every", "3"}, "mp4", 3},
    };
    Proc peers[2];
    std::vector<StreamCfg> s;
    for (int i = 0; i < 2; i++) {
        std::vector<std::string> args = cases[i].args;
        args.insert(args.end(), {"--fps", std::to_string(fps)});
        int port = ts_sender(peers[i], args);
        ASSERT_GT(port, 0) << cases[i].name;
        s.push_back(stream(srt_url(port), "rec" + std::to_string(i), cases[i].fmt));
    }
    ASSERT_TRUE(ck.start(make_config(s, 1)));
    ASSERT_TRUE(tk_wait_for([&] { return count_of(ck.log(), event_named("srt video ready")) >= 2; }, 15000))
        << ck.log().substr(0, 6000);
    // Six seconds of pictures in each (a jump every 3 s in the second).
    for (int i = 0; i < 2; i++)
        EXPECT_TRUE(wait_packets(s[i].savepath, ext(s[i]), 6 * fps, 30000)) << cases[i].name;
    EXPECT_EQ(0, ck.stop());
    const double picture_ms = 1000.0 / fps;
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(cases[i].name);
        auto files = recordings(s[i].savepath, ext(s[i]));
        ASSERT_EQ(1u, files.size());
        EXPECT_EQ("", decode_errors(files[0]));
        auto steps = picture_steps(files[0], dir);
        ASSERT_GE(steps.size(), (size_t)(5 * fps)) << "pictures of 5 s at least";
        int under_1ms = 0, uneven = 0;
        std::string odd;
        for (size_t k = 0; k < steps.size(); k++) {
            under_1ms += steps[k] < 1.0;
            if (std::fabs(steps[k] - picture_ms) > picture_ms / 4) {
                uneven++;
                odd += " " + std::to_string(k) + ":" + std::to_string(steps[k]);
            }
        }
        EXPECT_EQ(0, under_1ms) << odd;
        EXPECT_LE(uneven, cases[i].jumps) << odd;
    }
}
