// End-to-end tests: castkeep records a GStreamer RTSP server on 127.0.0.1
// into AVI files, over TCP and UDP, with credentials, through restarts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <iostream>
#include <sstream>

#include "tests/e2ekit.h"
#include "tests/mediakit.h"

class RtspE2E : public RtspCameraTest
{
protected:
    // Runs castkeep on the streams until done() holds (at most timeout_ms).
    void record(const std::vector<StreamCfg> &streams, const std::function<bool()> &done,
                int timeout_ms = 30000)
    {
        ASSERT_TRUE(ck.start(make_config(streams)));
        EXPECT_TRUE(tk_wait_for(done, timeout_ms, 100)) << ck.log().substr(0, 4000);
        EXPECT_EQ(0, ck.stop());
    }
    // Each folder's recording holds n pictures and more.
    static std::function<bool()> pictures(const std::vector<std::string> &folders, int n)
    {
        return [folders, n] {
            for (const auto &d : folders)
                if (!wait_packets(d, ".avi", n, 0))
                    return false;
            return true;
        };
    }
};

struct CodecCase {
    const char *video, *audio;
    const char *vcodec, *acodec;
    const char *tag;             // codec_tag of the audio stream
    const char *extra = nullptr; // further peer option
};

TEST_F(RtspE2E, CodecsOverTcpDecodeClean)
{
    const CodecCase cases[] = {
        {"h264", "aac", "h264", "aac", "0x00ff"},
        {"h264", "pcma", "h264", "pcm_alaw", "0x0006"},
        {"h264", "pcmu", "h264", "pcm_mulaw", "0x0007"},
        {"h265", "g722", "hevc", "adpcm_g722", "0x028f"},
        {"mjpeg", "g726", "mjpeg", "adpcm_g726", "0x0064"},
        {"mpeg4", "aac", "mpeg4", "aac", "0x00ff"},
        // Parameter sets only in band: taken from the stream itself.
        {"h264", "pcmu", "h264", "pcm_mulaw", "0x0007", "--no-sdp-sets"},
        // AAC in MP4A-LATM: raw frames with the config from the SDP.
        {"h264", "aac-latm", "h264", "aac", "0x00ff"},
    };
    std::vector<Proc> peers(sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < peers.size(); i += 2) {
        std::vector<StreamCfg> streams;
        for (size_t j = i; j < i + 2 && j < peers.size(); j++) {
            std::vector<std::string> args = {"--video",     cases[j].video,
                                             "--audio",     cases[j].audio,
                                             "--stats",     dir + "/sent" + std::to_string(j),
                                             "--eos-after", "5"};
            if (cases[j].extra != nullptr)
                args.push_back(cases[j].extra);
            int port = start_rtsp_peer(peers[j], dir, args);
            ASSERT_GT(port, 0);
            streams.push_back({url(port), "", "", sub(std::to_string(j))});
        }
        // The cameras end their streams 5 s after the DESCRIBE: what they
        // report is then all they sent, however loaded the machine is.
        ASSERT_TRUE(ck.start(make_config(streams)));
        auto ended = [&] {
            for (size_t j = i; j < i + 2 && j < peers.size(); j++)
                if (!read_sent_stats(dir + "/sent" + std::to_string(j)).eos)
                    return false;
            return true;
        };
        EXPECT_TRUE(tk_wait_for(ended, 30000));
        // The last packets on their way: until the files stop growing.
        std::vector<std::string> folders;
        for (const auto &st : streams)
            folders.push_back(st.savepath);
        EXPECT_TRUE(recordings_settled(folders));
        EXPECT_EQ(0, ck.stop());
        for (size_t j = i; j < i + 2 && j < peers.size(); j++) {
            SCOPED_TRACE(std::string(cases[j].video) + "+" + cases[j].audio +
                         (cases[j].extra != nullptr ? cases[j].extra : ""));
            SentStats sent = read_sent_stats(dir + "/sent" + std::to_string(j));
            ASSERT_GT(sent.video_frames_from_key2, 0);
            auto files = recordings(dir + "/" + std::to_string(j));
            ASSERT_EQ(1u, files.size());
            EXPECT_EQ("", decode_errors(files[0]));
            auto v = probe_stream(files[0], "v:0");
            EXPECT_EQ(cases[j].vcodec, v["codec_name"]);
            EXPECT_EQ("320", v["width"]);
            EXPECT_EQ("240", v["height"]);
            // Every frame from the camera's second key frame on is
            // recorded; before it, from the first key frame castkeep saw.
            int frames = atoi(v["nb_read_frames"].c_str());
            EXPECT_LE(frames, sent.video_frames);
            EXPECT_GE(frames, sent.video_frames_from_key2);
            auto a = probe_stream(files[0], "a:0");
            EXPECT_EQ(cases[j].acodec, a["codec_name"]);
            EXPECT_EQ(cases[j].tag, a["codec_tag"]);
            EXPECT_NEAR(1000.0, tone_hz(files[0]), 50.0); // the camera's tone, not noise
            // Sound is written as the camera sends it (an AAC access unit or
            // an RTP packet per chunk): nothing is held back at the end. The
            // file starts with the camera's first or second key frame (all
            // frames, or those from the second key frame on); the sound
            // lasts at least as long as the camera's did from there, less
            // the packet that straddles the start (the AVI header's measured
            // picture rate plays no part).
            ASSERT_TRUE(frames == sent.video_frames || frames == sent.video_frames_from_key2);
            double start = frames == sent.video_frames ? sent.video_start : sent.video_key2_start;
            // A camera starved of CPU may have sent too little for that
            // (the first packets' placement then dominates).
            if (sent.audio_end - start >= 2.0) {
                EXPECT_GT(stream_end(files[0], "a:0"), sent.audio_end - start - 0.2);
            } else {
                std::cout << "camera sent only " << sent.audio_end - start
                          << " s of sound: end not checked\n";
            }
        }
    }
}

TEST_F(RtspE2E, UdpWhenTcpIsRefusedAndSdpOnlySets)
{
    Proc udp, sdp_only;
    int p1 = start_rtsp_peer(udp, dir, {"--protocols", "udp"});
    int p2 = start_rtsp_peer(sdp_only, dir, {"--config-interval", "0", "--audio", "none"});
    ASSERT_GT(p1, 0);
    ASSERT_GT(p2, 0);
    std::string a = sub("udp"), b = sub("sdp");
    record({{url(p1), "", "", a}, {url(p2), "", "", b}}, pictures({a, b}, 60 + 15));
    for (const auto &d : {a, b}) {
        auto files = recordings(d);
        ASSERT_EQ(1u, files.size()) << d;
        EXPECT_EQ("", decode_errors(files[0]));
        EXPECT_GE(atoi(probe_stream(files[0], "v:0")["nb_read_frames"].c_str()), 60) << d;
    }
    EXPECT_NE(std::string::npos, ck.log().find("RTP/AVP;unicast;client_port="));
}

TEST_F(RtspE2E, CredentialsAndRefusals)
{
    Proc basic, digest, wrong;
    int p1 = start_rtsp_peer(basic, dir, {"--auth", "basic"});
    int p2 = start_rtsp_peer(digest, dir, {"--auth", "digest"});
    ASSERT_GT(p1, 0);
    ASSERT_GT(p2, 0);
    std::string a = sub("basic"), b = sub("digest");
    record({{url(p1), "admin", "secret", a},
            {"rtsp://admin:secret@127.0.0.1:" + std::to_string(p2) + "/cam", "", "", b}},
           pictures({a, b}, 25));
    EXPECT_EQ(1u, recordings(a).size());
    EXPECT_EQ(1u, recordings(b).size());
    EXPECT_NE(std::string::npos, ck.log().find("Authorization: ***"));
    std::string all = ck.log() + ck.stdout_text();
    EXPECT_EQ(std::string::npos, all.find("secret"));
    EXPECT_EQ(std::string::npos, all.find("response=\""));
    int p3 = start_rtsp_peer(wrong, dir, {"--auth", "digest"});
    std::string c = sub("wrong");
    tk_rmtree(dir + "/castkeep-1.log");
    record({{url(p3), "admin", "Wr0ngPass", c}},
           [&] { return count_of(ck.log(), event_named("rtsp auth failed")) >= 1; });
    all = ck.log() + ck.stdout_text();
    EXPECT_GE(count_of(all, event_named("rtsp auth failed")), 1);
    EXPECT_EQ(std::string::npos, all.find("Wr0ngPass"));
    EXPECT_TRUE(recordings(c).empty());
}

// A wrong password is tried once per connection, then castkeep waits its
// long back-off: a camera that locks accounts after a few failed logins is
// not locked. Only a stale nonce renewed is answered again at once.
TEST_F(RtspE2E, RefusedLoginTriedOncePerConnection)
{
    struct Login {
        std::string nonce;
        bool ok;
    };
    // The server's record: connections and, per connection, its logins.
    auto read_logins = [](const std::string &path) {
        std::vector<std::vector<Login>> conns;
        std::istringstream in(tk_read(path));
        for (std::string line; std::getline(in, line);) {
            if (line == "CONNECT") {
                conns.emplace_back();
            } else if (line.rfind("LOGIN ", 0) == 0 && !conns.empty()) {
                size_t sp = line.find(' ', 6);
                conns.back().push_back({line.substr(6, sp - 6), line.substr(sp + 1) == "ok"});
            }
        }
        return conns;
    };
    Proc wrong, stale;
    std::string wl = dir + "/wrong_logins", sl = dir + "/stale_logins";
    int p1 = start_peer(wrong, dir, "rtsp_hostile.py", {"--mode", "auth", "--logins", wl});
    int p2 = start_peer(stale, dir, "rtsp_hostile.py", {"--mode", "auth-stale", "--logins", sl});
    ASSERT_GT(p1, 0);
    ASSERT_GT(p2, 0);
    ASSERT_TRUE(ck.start(make_config({{url(p1), "admin", "Wr0ngPass", sub("wrong")},
                                      {url(p2), "admin", "right", sub("stale")}})));
    // Two connections with the wrong password: the back-off between them
    // is the long one of refused logins.
    bool two = tk_wait_for([&] { return read_logins(wl).size() >= 2; }, 20000);
    bool stale_done = tk_wait_for(
        [&] {
            auto c = read_logins(sl);
            return !c.empty() && c[0].size() >= 2;
        },
        10000);
    EXPECT_EQ(0, ck.stop());
    ASSERT_TRUE(two) << ck.log().substr(0, 4000);
    auto conns = read_logins(wl);
    int logins = 0;
    for (const auto &c : conns) {
        EXPECT_LE(c.size(), 1u) << "a refused login was tried again on its connection";
        logins += (int)c.size();
    }
    EXPECT_LE(logins, (int)conns.size());
    std::string log = ck.log();
    EXPECT_NE(std::string::npos, log.find("refused the credentials")) << log.substr(0, 3000);
    EXPECT_NE(std::string::npos, log.find("(1 failed in a row)")) << log.substr(0, 3000);
    EXPECT_EQ(std::string::npos, log.find("(0 failed in a row)"));
    EXPECT_EQ(std::string::npos, (log + ck.stdout_text()).find("Wr0ngPass"));
    // The stale nonce was answered at once, on the same connection, with
    // the nonce of the new challenge.
    ASSERT_TRUE(stale_done) << log.substr(0, 4000);
    auto sc = read_logins(sl);
    ASSERT_GE(sc[0].size(), 2u);
    EXPECT_NE(sc[0][0].nonce, sc[0][1].nonce);
    EXPECT_TRUE(sc[0][1].ok);
}

TEST_F(RtspE2E, ServerRestartedGivesNewFile)
{
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {});
    ASSERT_GT(port, 0);
    std::string d = sub("rec");
    ASSERT_TRUE(ck.start(make_config({{url(port), "", "", d}})));
    EXPECT_TRUE(wait_packets(d, ".avi", 2 * 25, 20000));
    cam.stop(15);
    // The file is finished at the restart.
    EXPECT_TRUE(tk_wait_for(
        [&] {
            auto f = recordings(d);
            return f.size() == 1 && avi_layout(f[0]).has_idx1;
        },
        10000));
    auto files = recordings(d);
    ASSERT_EQ(1u, files.size());
    EXPECT_TRUE(avi_layout(files[0]).has_idx1); // finished at the restart
    Proc back;
    ASSERT_EQ(port, start_rtsp_peer(back, dir, {"--port", std::to_string(port)}));
    ASSERT_TRUE(tk_wait_for([&] { return recordings(d).size() == 2; }, 10000));
    EXPECT_TRUE(wait_packets(d, ".avi", 2 * 25, 20000));
    EXPECT_EQ(0, ck.stop());
    for (const auto &f : recordings(d)) {
        EXPECT_EQ("", decode_errors(f)) << f;
    }
}

TEST_F(RtspE2E, TunnelledThroughHttp)
{
    Proc plain, digest;
    int p1 = start_rtsp_peer(plain, dir, {});
    int p2 = start_rtsp_peer(digest, dir, {"--auth", "digest"});
    ASSERT_GT(p1, 0);
    ASSERT_GT(p2, 0);
    std::string a = sub("tunnel"), b = sub("tunnel_auth");
    record({{"http://127.0.0.1:" + std::to_string(p1) + "/cam", "", "", a},
            {"http://127.0.0.1:" + std::to_string(p2) + "/cam", "admin", "secret", b}},
           pictures({a, b}, 60 + 15));
    for (const auto &d : {a, b}) {
        auto files = recordings(d);
        ASSERT_EQ(1u, files.size()) << d << ck.log().substr(0, 4000);
        EXPECT_EQ("", decode_errors(files[0]));
        EXPECT_GE(atoi(probe_stream(files[0], "v:0")["nb_read_frames"].c_str()), 60);
    }
    EXPECT_EQ(std::string::npos, (ck.log() + ck.stdout_text()).find("secret"));
}

// A session time-out of 10 s: keep-alives every 5 s hold the session for
// several time-outs without a drop.
TEST_F(RtspE2E, KeepAliveHoldsAShortSession)
{
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--session-timeout", "10", "--audio", "none"});
    ASSERT_GT(port, 0);
    std::string d = sub("rec");
    ASSERT_TRUE(ck.start(make_config({{url(port), "", "", d}})));
    auto keepalives = [&] {
        std::string log = ck.log();
        return count_of(log, "TX >> GET_PARAMETER") + count_of(log, "TX >> OPTIONS") - 1;
    };
    bool held = tk_wait_for([&] { return keepalives() >= 5; }, 90000);
    EXPECT_EQ(0, ck.stop());
    EXPECT_TRUE(held) << keepalives() << " keep-alives";
    auto files = recordings(d);
    ASSERT_EQ(1u, files.size()); // the session never dropped
    EXPECT_EQ("", decode_errors(files[0]));
    // Five keep-alives 5 s apart: the recording spans more than 20 s.
    EXPECT_GE(atof(probe_stream(files[0], "v:0")["duration"].c_str()), 20.0);
    EXPECT_EQ(0, count_of(ck.log(), event_named("rtsp no data")));
    // Received messages are logged whole, the session description too.
    EXPECT_NE(std::string::npos, ck.log().find("a=rtpmap:"));
}

TEST_F(RtspE2E, SilentServerRestartsAndFilesSplitAtKeyFrames)
{
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--audio", "aac"});
    ASSERT_GT(port, 0);
    std::string d = sub("rec");
    StreamCfg s{url(port), "", "", d};
    s.recordtime = 4; // with a 2 s GOP
    ASSERT_TRUE(ck.start(make_config({s})));
    // About 11 s of pictures in the files.
    EXPECT_TRUE(tk_wait_for(
        [&] {
            int n = 0;
            for (const auto &f : recordings(d))
                n += packets_in(f);
            return n >= 11 * 25;
        },
        30000, 200));
    kill(cam.pid, SIGSTOP);
    ASSERT_TRUE(
        tk_wait_for([&] { return ck.log().find(event_named("rtsp no data")) != std::string::npos; }, 15000));
    // The session's file is finished at the restart.
    EXPECT_TRUE(tk_wait_for(
        [&] {
            auto f = recordings(d);
            return !f.empty() && avi_layout(f.back()).has_idx1;
        },
        5000));
    EXPECT_EQ(0, ck.stop());
    kill(cam.pid, SIGCONT);
    auto files = recordings(d);
    ASSERT_GE(files.size(), 2u);
    int total = 0;
    for (const auto &f : files) {
        SCOPED_TRACE(f);
        EXPECT_EQ("", decode_errors(f));
        AviLayout l = avi_layout(f);
        ASSERT_TRUE(l.has_idx1);
        ASSERT_FALSE(l.index.empty());
        // Every file opens with parameter sets and a key frame.
        std::string first;
        for (const auto &e : l.index) {
            if (e.id == "00dc") {
                EXPECT_EQ(0x10u, e.flags);
                first = tk_read(f).substr(e.offset + 8, e.length);
                break;
            }
        }
        auto ps = param_sets(first, 1);
        EXPECT_EQ(2u, ps.size());
        total += atoi(probe_stream(f, "v:0")["nb_read_frames"].c_str());
    }
    // About 11 s at 25 pictures a second, split without loss.
    EXPECT_GE(total, 240);
    EXPECT_LE(total, 300);
}

TEST_F(RtspE2E, HttpsTunnelAndDelimitedFrames)
{
    std::string cmd =
        "cd '" + dir +
        "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=ca 2>/dev/null && "
        "openssl req -newkey rsa:2048 -nodes -keyout good.key -out good.csr -subj /CN=good "
        "2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > good.ext && "
        "openssl x509 -req -in good.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out good.pem -days 2 -extfile good.ext 2>/dev/null";
    ASSERT_EQ(0, tk_sh(cmd));
    setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
    Proc tls, aud;
    int p1 = start_rtsp_peer(tls, dir,
                             {"--tls-cert", dir + "/good.pem", "--tls-key", dir + "/good.key"});
    // A camera that sends an access unit delimiter before every frame.
    int p2 = start_rtsp_peer(aud, dir, {"--aud", "--audio", "none"});
    ASSERT_GT(p1, 0);
    ASSERT_GT(p2, 0);
    std::string a = sub("https"), b = sub("aud");
    record({{"https://127.0.0.1:" + std::to_string(p1) + "/cam", "", "", a}, {url(p2), "", "", b}},
           pictures({a, b}, 60 + 15));
    unsetenv("SSL_CERT_FILE");
    for (const auto &d : {a, b}) {
        auto files = recordings(d);
        ASSERT_EQ(1u, files.size()) << d;
        EXPECT_EQ("", decode_errors(files[0]));
        EXPECT_GE(atoi(probe_stream(files[0], "v:0")["nb_read_frames"].c_str()), 60) << d;
    }
    // The delimited frames were recognised as key frames.
    AviLayout l = avi_layout(recordings(b)[0]);
    int keys = 0;
    for (const auto &e : l.index)
        keys += e.id == "00dc" && e.flags == 0x10;
    EXPECT_GE(keys, 2);
}

TEST_F(RtspE2E, RestartsLeakNothing)
{
    // A camera that is down (every attempt fails and is made again) and one
    // that sets up a UDP session and hangs up after PLAY.
    Proc udp;
    int port = start_peer(udp, dir, "rtsp_hostile.py", {"--mode", "udp-drop"});
    ASSERT_GT(port, 0);
    std::string d = sub("rec"), u = sub("udp");
    StreamCfg down{url(free_port()), "", "", d}, drop{url(port), "", "", u};
    down.reconnect_max = drop.reconnect_max = 1; // waits between tries held at 1 s
    ASSERT_TRUE(ck.start(make_config({down, drop})));
    auto cycles = [&](int fails, int plays) {
        return tk_wait_for(
            [&] {
                std::string log = ck.log();
                return count_of(log, event_named("rtsp connect failed")) >= fails &&
                       count_of(log, "PLAY rtsp://") >= plays;
            },
            60000);
    };
    // The fewest descriptors and threads over two seconds: a sample taken
    // while a session is being set up counts its sockets too.
    auto fewest = [&](auto count) {
        return (int)tk_fewest([&] { return (long)count(); }, 2000);
    };
    auto fds_now = [&] { return ck.fd_count(); };
    auto threads_now = [&] { return ck.thread_count(); };
    ASSERT_TRUE(cycles(3, 3));
    int fds = fewest(fds_now), threads = fewest(threads_now);
    ASSERT_TRUE(cycles(25, 23));
    EXPECT_LE(fewest(fds_now), fds + 2);
    EXPECT_LE(fewest(threads_now), threads + 1);
    EXPECT_NE(std::string::npos, ck.log().find("client_port="));
    EXPECT_EQ(0, ck.stop());
    EXPECT_TRUE(recordings(d).empty()); // no empty files are left behind
    EXPECT_TRUE(recordings(u).empty());
}

TEST_F(RtspE2E, HostileServersNeverCrashOrHang)
{
    const char *modes[] = {"garbage",    "endless-header", "absurd-sdp",
                           "bad-length", "request",        "huge-frame"};
    std::vector<Proc> peers(sizeof(modes) / sizeof(modes[0]));
    std::vector<StreamCfg> streams;
    for (size_t i = 0; i < peers.size(); i += 2) {
        std::vector<StreamCfg> pair;
        for (size_t j = i; j < i + 2; j++) {
            int port = start_peer(peers[j], dir, "rtsp_hostile.py", {"--mode", modes[j]});
            ASSERT_GT(port, 0);
            pair.push_back({url(port), "", "", sub(modes[j])});
        }
        tk_rmtree(dir + "/castkeep-1.log");
        // Both sessions ended and were started again.
        record(pair, [&] {
            std::string log = ck.log();
            return count_of(log, event_named("rtsp stopped")) +
                       count_of(log, event_named("rtsp connect failed")) >= 2;
        });
        std::string log = ck.log();
        // Both sessions ended and were started again.
        EXPECT_GE(count_of(log, event_named("rtsp stopped")) + count_of(log, event_named("rtsp connect failed")), 2)
            << modes[i] << "/" << modes[i + 1] << "\n"
            << log.substr(0, 3000);
        EXPECT_NE(std::string::npos, log.find("ckp_stop finished"));
    }
}

// Each misbehaving server leaves one WARN or ERROR line that says what it
// did, and a slow one (one byte a second) loses its connection within the
// answer's time instead of holding it for ever.
TEST_F(RtspE2E, HostileServersNamed)
{
    struct {
        const char *mode;   // of rtsp_hostile.py; null: no server (url as given)
        const char *scheme; // "rtsp" or "http"
        const char *url;    // for no server
        const char *logged; // what the line says
    } cases[] = {
        {"endless-header", "rtsp", nullptr, "sent a header of more than 128 lines: answer refused"},
        {"long-line", "rtsp", nullptr, "a header line over 8192 bytes"},
        {"bad-length", "rtsp", nullptr, "Content-Length 999999999 out of range"},
        {"negative-length", "rtsp", nullptr, "Content-Length -1 out of range"},
        {"long-challenge", "rtsp", nullptr,
         "Digest challenge's nonce of 300 characters over the limit of 127: the password is not "
         "sent"},
        {"big-sdp", "rtsp", nullptr,
         "session description of more than 128 lines: the last 72 left out"},
        {"slow", "rtsp", nullptr, "no whole answer to DESCRIBE within 10 s: connection given up"},
        {"http-slow", "http", nullptr, "no whole answer within 10 s: given up"},
        {"http-endless", "http", nullptr, "sent a header block not ended within 2048 bytes"},
        {"http-bad-length", "http", nullptr, "Content-Length 99999999999 out of range"},
        {nullptr, "rtsp", "rtsp://[fe80::1%25nosuchif0]:554/cam",
         "its zone nosuchif0 names no interface of this host"},
    };
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    std::vector<Proc> peers(n);
    std::vector<StreamCfg> streams;
    for (size_t i = 0; i < n; i++) {
        std::string u = cases[i].url != nullptr ? cases[i].url : "";
        if (cases[i].mode != nullptr) {
            int port = start_peer(peers[i], dir, "rtsp_hostile.py", {"--mode", cases[i].mode});
            ASSERT_GT(port, 0);
            u = std::string(cases[i].scheme) + "://127.0.0.1:" + std::to_string(port) + "/cam";
        }
        streams.push_back({u, "admin", "secret", sub("s" + std::to_string(i))});
    }
    ASSERT_TRUE(ck.start(make_config(streams, 0, "<max_streams>16</max_streams>")));
    auto all_named = [&] {
        std::string log = ck.log();
        for (const auto &c : cases)
            if (log.find(c.logged) == std::string::npos)
                return false;
        return true;
    };
    bool named = tk_wait_for(all_named, 40000);
    EXPECT_EQ(0, ck.stop());
    std::string log = ck.log();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode != nullptr ? c.mode : c.url);
        // The line names the cause at WARN or ERROR.
        size_t at = log.find(c.logged);
        ASSERT_NE(std::string::npos, at) << log.substr(0, 4000);
        size_t bol = log.rfind('\n', at);
        std::string line = log.substr(bol + 1, at - bol);
        EXPECT_TRUE(line.find("[WARN]") != std::string::npos ||
                    line.find("[ERROR]") != std::string::npos)
            << line;
    }
    EXPECT_TRUE(named);
    // The long description was cut and said so, not refused.
    EXPECT_NE(std::string::npos, log.find("[WARN] rtsp_msg_parse_part2"));
    EXPECT_EQ(std::string::npos, log.find("lines: message refused"));
    EXPECT_EQ(std::string::npos, log.find("secret"));
}
