// End-to-end tests of running castkeep for long: many streams from one
// process, a log that a dead camera does not flood, and configuration
// mistakes named in the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "tests/e2ekit.h"
#include "tests/mediakit.h"

class OpsE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = tk_tempdir();
        ck.dir = dir;
    }
    void TearDown() override
    {
        ck.stop(9);
        tk_rmtree(dir);
    }
    std::string sub(const std::string &name)
    {
        std::string p = dir + "/" + name;
        mkdir(p.c_str(), 0755);
        return p;
    }
    std::string dir;
    Castkeep ck;
};

// Puts elements at the root of a configuration made by make_config.
static std::string with_root(std::string cfg, const std::string &elements)
{
    size_t at = cfg.find("<castkeep>");
    return at == std::string::npos ? cfg : cfg.insert(at, elements);
}

TEST_F(OpsE2E, EightStreamsFromOneProcess)
{
    Proc cam;
    std::string sent_log = dir + "/sent.log";
    int port = start_mjpeg_peer(cam, dir, {"--frames-dir", fixture("jpeg"), "--fps", "10",
                                           "--log", sent_log});
    ASSERT_GT(port, 0);
    std::vector<StreamCfg> streams;
    for (int i = 0; i < 8; i++) {
        StreamCfg s;
        s.url = "http://127.0.0.1:" + std::to_string(port) + "/cam" + std::to_string(i) + ".mjpg";
        s.savepath = sub("rec" + std::to_string(i));
        s.recordtime = 4;
        streams.push_back(s);
    }
    // A typo in the third stream is named, and the stream records anyway.
    std::string cfg = with_root(make_config(streams), "<max_streams>8</max_streams>\n");
    cfg.insert(cfg.find("<url>" + streams[2].url), "<recordtim>2</recordtim>");
    ASSERT_TRUE(ck.start(cfg));
    ASSERT_TRUE(tk_wait_for([&] { return count_of(ck.log(), event_named("mjpeg connected")) >= 8; }, 20000))
        << ck.log().substr(0, 4000);
    // Every stream past its first switch (pictures in its second file), and
    // the camera past 30 parts a stream.
    EXPECT_TRUE(tk_wait_for(
        [&] {
            for (const auto &s : streams) {
                auto f = recordings(s.savepath);
                if (f.size() < 2 || packets_in(f.back()) < 5)
                    return false;
            }
            return count_of(tk_read(sent_log), "SENT part") > 8 * 30;
        },
        30000, 100));
    EXPECT_EQ(0, ck.stop());
    std::string log = ck.log();
    EXPECT_NE(std::string::npos,
              log.find("[WARN] ckp_read_config, castkeep 3: <recordtim> \"2\": unknown element, "
                       "ignored\r\n"));
    EXPECT_EQ(0, count_of(log, "[ERROR]")) << log.substr(0, 4000);
    EXPECT_EQ(1, count_of(log, "net_buf_init, num = 64")); // pools sized for 8 streams
    int sent = count_of(tk_read(sent_log), "SENT part");
    ASSERT_GT(sent, 8 * 30);
    int total = 0;
    for (const auto &s : streams) {
        SCOPED_TRACE(s.savepath);
        auto files = recordings(s.savepath);
        // 9 s and more of recording split every 4 s; the typo left it so.
        EXPECT_GE(files.size(), 2u);
        int frames = 0;
        for (const auto &f : files) {
            SCOPED_TRACE(f);
            EXPECT_EQ("", decode_errors(f));
            auto p = probe_stream(f, "v:0");
            EXPECT_EQ("mjpeg", p["codec_name"]);
            frames += atoi(p["nb_read_frames"].c_str());
        }
        // Each stream got its share of what the camera sent.
        EXPECT_GE(frames, sent / 8 / 2);
        total += frames;
    }
    EXPECT_LE(total, sent);
    EXPECT_GE(total, sent * 9 / 10);
}

TEST_F(OpsE2E, ClosedPortLeavesFewLines)
{
    StreamCfg s;
    s.url = "rtsp://127.0.0.1:" + std::to_string(free_port()) + "/live";
    s.savepath = sub("rec");
    s.reconnect_max = 1; // an attempt a second: many in the run
    ASSERT_TRUE(ck.start(make_config({s})));
    // Attempts enough that the ERROR lines are a quarter of them and fewer.
    EXPECT_TRUE(wait_count([&] { return ck.log(); }, event_named("rtsp connect failed"), 12, 40000));
    std::string during = ck.log();
    EXPECT_EQ(0, ck.stop());
    std::string log = ck.log();
    // Every attempt is told (a DEBUG event line each); its ERROR line is
    // written once and counted after that.
    int attempts = count_of(log, event_named("rtsp connect failed"));
    EXPECT_GE(attempts, 8);
    const std::string fail = "[ERROR] rtsp_client_start, 127.0.0.1:";
    EXPECT_EQ(1, count_of(during, fail));
    std::smatch m;
    std::regex repeated(R"(\[ERROR\] rtsp_client_start, 127\.0\.0\.1:\d+ connect fail!!! \.\.\. )"
                        R"(repeated (\d+) times\r\n)");
    ASSERT_TRUE(std::regex_search(log, m, repeated)) << log.substr(0, 4000);
    // Nothing lost at the stop: the count written then holds every attempt.
    EXPECT_EQ(attempts, 1 + std::stoi(m[1].str()));
    EXPECT_EQ(2, count_of(log, fail));
    EXPECT_LT(count_of(log, "[ERROR]") * 4, attempts);
}
