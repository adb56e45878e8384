// End-to-end tests of the picture rate AVI recordings carry: a camera of
// 10 pictures a second recorded into a short file, and into one a killed
// recorder left unfinished, then repaired; each must last as long as the
// pictures the camera sent.
#include <gtest/gtest.h>

#include "tests/e2ekit.h"
#include "tests/mediakit.h"

class AviRateE2E : public RtspCameraTest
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
TEST_F(AviRateE2E, ShortFileHasTheCamerasRate)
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
TEST_F(AviRateE2E, KilledRecordingIsRepairedAtItsRate)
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
