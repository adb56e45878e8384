// End-to-end tests: secrets written in the configuration as valid XML reach
// their peers as meant, and never show in the log, on standard output or
// in the status file, however the URL was written; a URL whose user info
// reads two ways is refused, masked, while the other streams record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2ekit.h"
#include "tests/mediakit.h"

class SecretsE2E : public RtspCameraTest
{
protected:
    // Everything castkeep wrote that a local user may read.
    std::string shown() const
    {
        return ck.log() + ck.stdout_text() + tk_read(status);
    }
    std::string top() const
    {
        return "<max_streams>8</max_streams><status_file>" + status + "</status_file>\n";
    }
    // Waits until every folder holds a recording of at least bytes.
    bool all_recording(const std::vector<StreamCfg> &streams, const std::string &ext, long bytes)
    {
        return tk_wait_for(
            [&] {
                for (const auto &s : streams) {
                    auto files = recordings(s.savepath, ext);
                    if (files.empty() || tk_file_size(files.back()) < bytes) {
                        return false;
                    }
                }
                return true;
            },
            25000);
    }
    std::string status = "";
    void SetUp() override
    {
        RtspCameraTest::SetUp();
        status = dir + "/castkeep.prom";
    }
};

// An encrypting SRT sender per way of writing the options: each connects
// with the passphrase (nothing is recorded otherwise) and its stream id,
// and the passphrase shows nowhere, only "***" in its place; nor does a
// password inside the stream id (as media servers take one).
TEST_F(SecretsE2E, SrtPassphraseMaskedHoweverTheUrlIsWritten)
{
    const std::string phrase = "Kx7pQ2mZ9wLr";
    struct {
        const char *name;
        std::string phrase; // the sender's
        std::string query;  // as written in the XML file
        std::string masked; // as the printed URL shows it
    } cases[] = {
        {"amp", phrase, "streamid=cam1&amp;passphrase=" + phrase + "&amp;pbkeylen=16",
         "streamid=cam1&passphrase=***&pbkeylen=16"},
        {"amp_written", phrase, "streamid=cam2&amp;amp;PassPhrase=" + phrase,
         "streamid=cam2&amp;PassPhrase=***"},
        // A ';' is part of the passphrase, not a separator.
        {"semicolon", "Semi;colon123", "streamid=cam3&amp;passphrase=Semi;colon123&amp;latency=200",
         "streamid=cam3&passphrase=***&latency=200"},
        {"encoded", phrase, "streamid=cam4&amp;pass%70hrase=%4B" + phrase.substr(1),
         "streamid=cam4&pass%70hrase=***"},
        {"in_streamid", phrase, "streamid=read:cam5:viewer:Vw8Jq3Tz&amp;passphrase=" + phrase,
         "streamid=read:cam5:viewer:***&passphrase=***"},
    };
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    std::vector<Proc> peers(n);
    std::vector<StreamCfg> streams;
    std::vector<int> ports;
    for (size_t i = 0; i < n; i++) {
        int port = start_peer(peers[i], dir, "srt_sender.py",
                              {"--port", std::to_string(srt_port()), "--audio", "none",
                               "--passphrase", cases[i].phrase, "--pbkeylen",
                               i == 0 ? "16" : "32"});
        ASSERT_GT(port, 0);
        ports.push_back(port);
        StreamCfg s{"srt://127.0.0.1:" + std::to_string(port) + "?" + cases[i].query, "", "",
                    sub(cases[i].name)};
        s.filefmt = "ts";
        streams.push_back(s);
    }
    ASSERT_TRUE(ck.start(make_config(streams, 0, top())));
    EXPECT_TRUE(all_recording(streams, ".ts", 50000)) << ck.log();
    ASSERT_TRUE(tk_wait_for(
        [&] { return count_of(tk_read(status), "castkeep_stream_info{") == (int)n; }, 10000));
    std::string st = tk_read(status);
    EXPECT_EQ(0, ck.stop());
    std::string all = shown() + st;
    for (const auto &c : cases) {
        EXPECT_EQ(std::string::npos, all.find(c.phrase.substr(1))) << c.name; // any writing of it
        EXPECT_EQ(std::string::npos, all.find(c.phrase.substr(c.phrase.size() - 6))) << c.name;
    }
    EXPECT_EQ(std::string::npos, all.find("Vw8Jq3Tz")); // the stream id's password
    std::string log = ck.log(), out = ck.stdout_text();
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(cases[i].name);
        std::string url = "srt://127.0.0.1:" + std::to_string(ports[i]) + "?" + cases[i].masked;
        EXPECT_NE(std::string::npos, out.find("castkeep : " + url + " ==> ")) << out;
        EXPECT_NE(std::string::npos, st.find("url=\"" + url + "\"")) << st;
        std::string id = i == 4 ? "read:cam5:viewer:***" : "cam" + std::to_string(i + 1);
        EXPECT_NE(std::string::npos, log.find("streamid=" + id + "\r\n"));
        auto files = recordings(streams[i].savepath, ".ts");
        ASSERT_FALSE(files.empty());
        EXPECT_EQ("", decode_errors(files[0]));
    }
    EXPECT_EQ(std::string::npos, log.find("[ERROR]")) << log;
}

// A password holding '&', '<' and '>', written as XML writes them, reaches
// an RTSP camera (Digest) and a Motion-JPEG camera (Basic) as it is, in
// the URL and in the pass element alike.
TEST_F(SecretsE2E, PasswordWrittenAsXmlReachesTheCameras)
{
    const std::string pw = "p&ss<w>rd9";
    const std::string written = "p&amp;ss&lt;w&gt;rd9";
    Proc rtsp, mjpeg;
    int rport = start_rtsp_peer(rtsp, dir, {"--auth", "digest", "--password", pw});
    int mport = start_mjpeg_peer(mjpeg, dir, {"--frames-dir", fixture("jpeg"), "--auth", "basic",
                                               "--password", pw, "--log", dir + "/mjpeg.log"});
    ASSERT_GT(rport, 0);
    ASSERT_GT(mport, 0);
    std::string r = "127.0.0.1:" + std::to_string(rport), m = "127.0.0.1:" + std::to_string(mport);
    std::vector<StreamCfg> streams = {
        {"rtsp://admin:" + written + "@" + r + "/cam", "", "", sub("rtsp_url")},
        {"rtsp://" + r + "/cam", "admin", written, sub("rtsp_pass")},
        {"http://admin:" + written + "@" + m + "/cam.mjpg", "", "", sub("mjpeg_url")},
        {"http://" + m + "/cam.mjpg", "admin", written, sub("mjpeg_pass")},
    };
    ASSERT_TRUE(ck.start(make_config(streams, 0, top())));
    EXPECT_TRUE(all_recording(streams, ".avi", 20000)) << ck.log();
    EXPECT_EQ(0, ck.stop());
    for (const auto &s : streams) {
        auto files = recordings(s.savepath);
        ASSERT_FALSE(files.empty()) << s.url;
        EXPECT_EQ("", decode_errors(files[0])) << s.url;
    }
    std::string all = shown();
    for (const char *part : {"p&ss", "ss<w>", "ss&lt;", "rd9"}) {
        EXPECT_EQ(std::string::npos, all.find(part)) << part;
    }
    EXPECT_NE(std::string::npos, ck.stdout_text().find("rtsp://admin:***@" + r + "/cam ==> "));
    EXPECT_NE(std::string::npos, ck.stdout_text().find("http://admin:***@" + m + "/cam.mjpg ==> "));
    EXPECT_EQ(std::string::npos, ck.log().find("[ERROR]")) << ck.log();
}

// URLs refused at start, their passwords masked, whatever the scheme: a
// user info that reads two ways (a user name with a '/' that starts like a
// host; a URL with credentials of its own and an '@' in its query or
// fragment, whose password went to the host named after it), a URL longer
// than castkeep holds (it was cut in the password and connected to the user
// name), one holding a control character. An SRT URL its source refuses
// gets no "==>" line. The other stream records.
TEST_F(SecretsE2E, UrlsReadTwoWaysOrUnfitAreRefusedAndMasked)
{
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {});
    ASSERT_GT(port, 0);
    std::string p = std::to_string(port);
    std::string h = "127.0.0.1:" + p;
    std::string other = "127.0.0.1:" + std::to_string(free_port());
    const std::string pad(520, 'z');
    const struct {
        std::string url;    // as written in the XML file
        std::string masked; // as the ERROR line shows it
        std::string why;
    } cases[] = {
        {"rtsp://localhost/..:PASSWORD/..@localhost:" + p + "/cam",
         "rtsp://localhost/..:***@localhost:" + p + "/cam", "the user info reads two ways"},
        {"rtmp://localhost/..:PASSWORD/..@localhost:" + p + "/live/s",
         "rtmp://localhost/..:***@localhost:" + p + "/live/s", "the user info reads two ways"},
        {"http://localhost/..:PASSWORD/..@localhost:" + p + "/v.mjpg",
         "http://localhost/..:***@localhost:" + p + "/v.mjpg", "the user info reads two ways"},
        {"rtsp://admin:PASSWORD@" + h + "/cam?notify=ops@" + other,
         "rtsp://admin:***@" + other, "the user info reads two ways"},
        {"rtsp://admin:PASSWORD@" + h + "/cam#frag@" + other, "rtsp://admin:***@" + other,
         "the user info reads two ways"},
        {"http://admin:PASSWORD@" + h + "/v.mjpg?to=ops@" + other, "http://admin:***@" + other,
         "the user info reads two ways"},
        {"rtsp://admin:PASSWORD" + pad + "@" + h + "/cam", "rtsp://admin:***@" + h + "/cam",
         "the URL has " + std::to_string(26 + pad.size() + h.size()) +
             " characters, more than the 511"},
        {"rtsp://admin:PASSWORD@" + h + "/cam&#10;x", "rtsp://admin:***@" + h + "/cam?x",
         "the URL holds a control character"},
    };
    std::vector<StreamCfg> streams;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        streams.push_back({cases[i].url, "", "", sub("refused" + std::to_string(i))});
    }
    // Parts longer than the sources keep: refused when the source starts,
    // never connected under a shortened name.
    const std::string longpath = "/" + std::string(230, 'q'), longpw(70, 'w');
    const struct {
        std::string url, line;
    } unfit[] = {
        {"rtsp://" + h + longpath, "rtsp_start, rtsp://" + h + longpath},
        {"rtsp://admin:PASSWORD" + longpw + "@" + h + "/cam", "rtsp_start, rtsp://admin:***@" + h},
        {"http://" + h + longpath, "mjpeg_parse_url, http://" + h + longpath},
        {"http://admin:PASSWORD" + longpw + "@" + h + "/v", "mjpeg_parse_url, http://admin:***@" + h},
    };
    for (size_t i = 0; i < sizeof(unfit) / sizeof(unfit[0]); i++) {
        streams.push_back({unfit[i].url, "", "", sub("unfit" + std::to_string(i))});
    }
    streams.push_back({"srt://127.0.0.1:" + std::to_string(srt_port()) + "?pbkeylen=20", "", "",
                       sub("srt")});
    streams.push_back({url(port), "", "", sub("good")});
    std::string top = "<max_streams>16</max_streams><status_file>" + status + "</status_file>\n";
    ASSERT_TRUE(ck.start(make_config(streams, 0, top)));
    EXPECT_TRUE(all_recording({streams.back()}, ".avi", 20000)) << ck.log();
    ASSERT_TRUE(tk_wait_for([&] { return count_of(tk_read(status), "castkeep_stream_info{") >= 1; },
                            10000));
    EXPECT_EQ(0, ck.stop());
    EXPECT_EQ(std::string::npos, shown().find("PASSWORD"));
    std::string log = ck.log(), out = ck.stdout_text();
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        SCOPED_TRACE(cases[i].url.substr(0, 80));
        EXPECT_NE(std::string::npos,
                  log.find("[ERROR] ckp_init, " + cases[i].masked + ": " + cases[i].why))
            << log;
        EXPECT_NE(std::string::npos, out.find("castkeep : " + cases[i].masked + " : " +
                                              cases[i].why));
        EXPECT_TRUE(recordings(streams[i].savepath).empty());
    }
    for (const auto &u : unfit) {
        EXPECT_NE(std::string::npos, log.find("[ERROR] " + u.line)) << u.line;
    }
    size_t n = sizeof(cases) / sizeof(cases[0]);
    for (size_t i = n; i < n + sizeof(unfit) / sizeof(unfit[0]); i++) {
        EXPECT_TRUE(recordings(streams[i].savepath).empty());
    }
    EXPECT_NE(std::string::npos, log.find("pbkeylen must be 16, 24 or 32")) << log;
    EXPECT_EQ(std::string::npos, out.find(streams[streams.size() - 2].savepath)) << out;
    EXPECT_EQ(1, count_of(out, " ==> "));
}
