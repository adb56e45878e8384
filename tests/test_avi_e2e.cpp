// End-to-end tests of AVI recordings: the picture rate they carry (a
// camera of 10 pictures a second recorded into a short file, and into one
// a killed recorder left unfinished, then repaired; each must last as long
// as the pictures the camera sent), and repairs of such a recording with
// damaged sizes.
#include <gtest/gtest.h>

#include "tests/e2ekit.h"
#include "tests/mediakit.h"

class AviE2E : public RtspCameraTest
{
protected:
    // A 10 fps camera with G.711 sound, reporting what it sent.
    int camera(Proc &cam, const std::vector<std::string> &more = {})
    {
        std::vector<std::string> args = {"--video", "h264", "--audio", "pcma",
                                         "--fps",   "10",   "--stats", dir + "/sent"};
        args.insert(args.end(), more.begin(), more.end());
        return start_rtsp_peer(cam, dir, args);
    }
    // The file's pictures last as long as the camera took to send them.
    void expect_camera_pace(const std::string &f, int sent)
    {
        auto v = probe_stream(f, "v:0");
        int frames = atoi(v["nb_read_frames"].c_str());
        EXPECT_GT(frames, 20) << sent << " sent";
        EXPECT_LE(frames, sent);
        EXPECT_EQ("10/1", v["r_frame_rate"]);
        EXPECT_NEAR(frames * 0.1, stream_end(f, "v:0") - atof(v["start_time"].c_str()), 0.15)
            << frames << " pictures";
        EXPECT_EQ("", decode_errors(f));
    }
};

// A camera that stops after 5.4 s (as one that reconnects every few
// seconds): its file of about 54 pictures plays in 5.4 s, not at 25 fps.
TEST_F(AviE2E, ShortFileHasTheCamerasRate)
{
    Proc cam;
    int port = camera(cam, {"--eos-after", "5.4"});
    ASSERT_GT(port, 0);
    StreamCfg s{url(port), "", "", sub("avi")};
    s.filefmt = "avi";
    ASSERT_TRUE(ck.start(make_config({s})));
    ASSERT_TRUE(tk_wait_for([&] { return read_sent_stats(dir + "/sent").eos; }, 30000));
    int sent = read_sent_stats(dir + "/sent").video_frames;
    EXPECT_GT(sent, 45);
    EXPECT_EQ(0, ck.stop());
    auto files = recordings(s.savepath);
    ASSERT_EQ(1u, files.size());
    EXPECT_TRUE(avi_layout(files[0]).has_idx1);
    expect_camera_pace(files[0], sent);
}

// castkeep killed in the middle of its first file: riffmend rebuilds it at
// the camera's pace, from what the header and the side index kept.
TEST_F(AviE2E, KilledRecordingIsRepairedAtItsRate)
{
    Proc cam;
    int port = camera(cam);
    ASSERT_GT(port, 0);
    StreamCfg s{url(port), "", "", sub("avi")};
    s.filefmt = "avi";
    ASSERT_TRUE(ck.start(make_config({s})));
    // Some seconds of pictures recorded, the side index holding blocks.
    ASSERT_TRUE(tk_wait_for(
        [&] {
            auto files = recordings(s.savepath);
            return files.size() == 1 && tk_file_size(files[0] + ".idx") >= 2048 &&
                   read_sent_stats(dir + "/sent").video_frames >= 45;
        },
        30000));
    int sent = read_sent_stats(dir + "/sent").video_frames;
    EXPECT_EQ(128 + 9, ck.stop(9));
    auto files = recordings(s.savepath);
    ASSERT_EQ(1u, files.size());
    ASSERT_FALSE(avi_layout(files[0]).has_idx1);
    std::string out;
    ASSERT_EQ(0, tk_run({RIFFMEND_BIN, "-r", files[0]}, dir, &out)) << out;
    std::string fixed = files[0].substr(0, files[0].size() - 4) + "_fixed.avi";
    ASSERT_TRUE(tk_exists(fixed)) << out;
    // The camera's report lags up to 250 ms: a few pictures more may be in.
    expect_camera_pace(fixed, sent + 5);
}

static std::string patch32(std::string s, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[off + i] = (char)(v >> (8 * i));
    return s;
}

// A recording castkeep was killed in, with the damage a disk or a tool
// leaves in its sizes: riffmend keeps every picture and sound chunk of it,
// as it does for the undamaged file, and players read the result.
TEST_F(AviE2E, KilledRecordingWithDamagedSizesIsRepairedWhole)
{
    Proc cam;
    int port = camera(cam);
    ASSERT_GT(port, 0);
    StreamCfg s{url(port), "", "", sub("avi")};
    s.filefmt = "avi";
    ASSERT_TRUE(ck.start(make_config({s})));
    ASSERT_TRUE(tk_wait_for(
        [&] {
            auto files = recordings(s.savepath);
            return files.size() == 1 && read_sent_stats(dir + "/sent").video_frames >= 40;
        },
        30000));
    EXPECT_EQ(128 + 9, ck.stop(9));
    auto files = recordings(s.savepath);
    ASSERT_EQ(1u, files.size());
    const std::string rec = tk_read(files[0]);
    // Its side index goes with every damaged copy, as it lies beside a
    // killed recording: the rate notes in it give each repair the same rate.
    const bool has_side = tk_exists(files[0] + ".idx");
    const std::string side = has_side ? tk_read(files[0] + ".idx") : "";
    AviLayout l = avi_layout(files[0]);
    ASSERT_TRUE(l.ok) << l.error;
    ASSERT_GT(l.chunks.size(), 50u);
    std::string out;
    ASSERT_EQ(0, tk_run({RIFFMEND_BIN, "-o", dir + "/whole.avi", files[0]}, dir, &out)) << out;
    auto whole_v = probe_stream(dir + "/whole.avi", "v:0");
    auto whole_a = probe_stream(dir + "/whole.avi", "a:0");
    ASSERT_GT(atoi(whole_v["nb_read_frames"].c_str()), 30);
    size_t movi = l.movi_list_offset + 4;
    struct {
        const char *name;
        size_t field;
        uint32_t value;
    } cases[] = {{"movi size 0", movi, 0},     {"movi size 4", movi, 4},
                 {"movi size 100", movi, 100}, {"movi size past the end", movi, 0x7FFFFFF0},
                 {"hdrl size 0", 16, 0},       {"hdrl size past the end", 16, 0xFFFFFFFF}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = dir + "/damaged.avi";
        tk_write(in, patch32(rec, c.field, c.value));
        if (has_side)
            tk_write(in + ".idx", side);
        ASSERT_EQ(0, tk_run({RIFFMEND_BIN, "-r", in}, dir, &out)) << out;
        EXPECT_FALSE(tk_exists(in));
        std::string fixed = dir + "/damaged_fixed.avi";
        EXPECT_TRUE(tk_read(dir + "/whole.avi") == tk_read(fixed));
        EXPECT_EQ(whole_v["nb_read_frames"], probe_stream(fixed, "v:0")["nb_read_frames"]);
        EXPECT_EQ(whole_a["nb_read_frames"], probe_stream(fixed, "a:0")["nb_read_frames"]);
        EXPECT_EQ("", decode_errors(fixed));
        unlink(fixed.c_str());
    }
}

// Cameras of several rates, and a server that sends its RTP before or as
// it answers PLAY (the first pictures arrive in one burst): the header of
// the recording on disk has the camera's rate while it is recorded (so a
// killed recording keeps it), and the finished file has it too.
TEST_F(AviE2E, RecordingsCarryTheCamerasRateFromTheStart)
{
    const struct {
        const char *name, *script;
        std::vector<std::string> args;
        const char *path;
        int fps;
    } cases[] = {
        {"10 fps H.264", "rtsp_server.py", {"--video", "h264", "--audio", "pcma", "--fps", "10"},
         "/cam", 10},
        {"25 fps Motion-JPEG", "rtsp_server.py",
         {"--video", "mjpeg", "--audio", "pcma", "--fps", "25"}, "/cam", 25},
        {"RTP before the PLAY answer", "rtsp_hostile.py",
         {"--mode", "udp-early", "--early", "before"}, "/cam", 25},
        {"RTP with the PLAY answer, Motion-JPEG", "rtsp_hostile.py",
         {"--mode", "udp-early", "--early", "with"}, "/mjpeg", 25},
    };
    const size_t rate_at = 32 + 56 + 20 + 24, scale_at = rate_at - 4;
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Proc cam;
        int port = start_peer(cam, dir, c.script, c.args);
        ASSERT_GT(port, 0);
        StreamCfg s{"rtsp://127.0.0.1:" + std::to_string(port) + c.path, "", "",
                    sub("rate" + std::to_string(n++))};
        s.filefmt = "avi";
        ASSERT_TRUE(ck.start(make_config({s})));
        // Two seconds of pictures in the recording.
        std::string live;
        ASSERT_TRUE(tk_wait_for(
            [&] {
                auto files = recordings(s.savepath);
                if (files.size() != 1)
                    return false;
                int pictures = 0;
                for (const auto &ch : avi_layout(files[0]).chunks)
                    pictures += ch.id == "00dc";
                live = tk_read(files[0]);
                return pictures >= 2 * c.fps;
            },
            30000));
        EXPECT_EQ((uint32_t)c.fps, le32(live, rate_at));
        EXPECT_EQ(1u, le32(live, scale_at));
        EXPECT_EQ(0, ck.stop());
        auto files = recordings(s.savepath);
        ASSERT_EQ(1u, files.size());
        auto v = probe_stream(files[0], "v:0");
        EXPECT_EQ(std::to_string(c.fps) + "/1", v["r_frame_rate"]);
        int frames = atoi(v["nb_read_frames"].c_str());
        EXPECT_GE(frames, 2 * c.fps);
        EXPECT_NEAR((double)frames / c.fps,
                    stream_end(files[0], "v:0") - atof(v["start_time"].c_str()), 0.15);
    }
}
