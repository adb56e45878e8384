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
