// The MP4 writer: files from real streams that decode clean with the right
// tracks and timing, gating, crash safety and fragmentation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bitstream/nalu.h"
#include "media/avi.h"
#include "media/mp4.h"
#include "tests/avikit.h"
#include "tests/mediakit.h"
#include "tests/testkit.h"

class Mp4WriteTest : public LoggedTest
{
};


static int codec_of(const std::string &fourcc)
{
    return fourcc == "H264"   ? VIDEO_CODEC_H264
           : fourcc == "H265" ? VIDEO_CODEC_H265
           : fourcc == "MP4V" ? VIDEO_CODEC_MP4
                              : VIDEO_CODEC_JPEG;
}

// Declares the streams as the recording core does and writes ms of them in
// real time with source timestamps (90 kHz video, sample-rate audio).
static MP4CTX *write_mp4(const std::string &path, const VideoSource &v, const AudioSource &a,
                         int ms, bool close = true)
{
    MP4CTX *ctx = mp4_write_open(path.c_str());
    if (ctx == nullptr)
        return nullptr;
    if (!v.fourcc.empty())
        mp4_set_video_info(ctx, 0, 0, 0, v.fourcc.c_str());
    if (a.tag != 0) {
        mp4_set_audio_info(ctx, a.channels, a.rate, a.tag);
        mp4_set_audio_extra(ctx, (const uint8_t *)a.extra.data(), (int)a.extra.size());
    }
    mp4_update_header(ctx);
    if (v.fourcc == "H264" || v.fourcc == "H265")
        mp4_write_nalu(ctx, (const uint8_t *)v.vps.data(), (int)v.vps.size(),
                       (const uint8_t *)v.sps.data(), (int)v.sps.size(),
                       (const uint8_t *)v.pps.data(), (int)v.pps.size());
    int codec = codec_of(v.fourcc);
    uint32_t ts0 = 123456789; // sources start anywhere
    play_realtime(
        v, a, ms,
        [&](size_t i) {
            const std::string &f = v.frames[i % v.frames.size()];
            mp4_write_video(ctx, (const uint8_t *)f.data(), (int)f.size(),
                            ts0 + (uint32_t)(i * 90000 / v.fps),
                            video_frame_is_key((const uint8_t *)f.data(), (int)f.size(), codec));
        },
        [&](size_t i) {
            const std::string &p = a.packets[i % a.packets.size()];
            mp4_write_audio(ctx, (const uint8_t *)p.data(), (int)p.size(),
                            (uint32_t)(i * 1024));
        });
    if (close) {
        EXPECT_EQ(0, mp4_write_close(ctx));
        return nullptr;
    }
    return ctx;
}

TEST_F(Mp4WriteTest, RealStreamsDecodeCleanWithWallClockTiming)
{
    struct {
        const char *fourcc; // "" none
        uint16_t audio;     // 0 none
        bool adts;
        const char *vcodec;
    } cases[] = {
        {"H264", 255, true, "h264"}, // ADTS stripped, configuration declared
        {"H265", 255, false, "hevc"},
        {"MP4V", 255, true, "mpeg4"},
        {"JPEG", 0, false, "mjpeg"},
        {"", 255, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fourcc) + "/" + std::to_string(c.audio));
        VideoSource v = c.fourcc[0] ? video_source(c.fourcc) : VideoSource();
        AudioSource a = c.audio ? audio_source(c.audio, c.adts) : AudioSource();
        std::string path = dir + "/r.mp4";
        write_mp4(path, v, a, 2000);
        EXPECT_EQ("", decode_errors(path));
        std::string f = tk_read(path);
        auto boxes = mp4_top_boxes(f);
        ASSERT_GE(boxes.size(), 3u);
        EXPECT_EQ("ftyp", boxes[0]);
        EXPECT_EQ("mp42", f.substr(8, 4));
        EXPECT_EQ(0, count_in(boxes, "moof")); // a plain MP4 once closed
        EXPECT_EQ(1, count_in(boxes, "moov"));
        EXPECT_FALSE(tk_exists(dir + "/r"));
        double vstart = 0;
        if (c.fourcc[0]) {
            auto pv = probe_stream(path, "v:0");
            EXPECT_EQ(c.vcodec, pv["codec_name"]);
            EXPECT_EQ(std::to_string(v.width), pv["width"]);
            EXPECT_EQ(std::to_string(v.height), pv["height"]);
            EXPECT_EQ("25/1", pv["r_frame_rate"]);
            EXPECT_EQ("50", pv["nb_read_frames"]);
            EXPECT_NEAR(2.0, atof(pv["duration"].c_str()), 2.0 * 0.02);
            vstart = atof(pv["start_time"].c_str());
            EXPECT_NEAR(0.0, vstart, 0.05);
        }
        if (c.audio) {
            auto pa = probe_stream(path, "a:0");
            EXPECT_EQ("aac", pa["codec_name"]);
            EXPECT_EQ(std::to_string(a.rate), pa["sample_rate"]);
            int packets = (int)(2000 / a.packet_ms);
            EXPECT_NEAR(packets, atoi(pa["nb_read_frames"].c_str()), 1);
            EXPECT_NEAR(2.0, atof(pa["duration"].c_str()), 2.0 * 0.02);
            EXPECT_NEAR(vstart, atof(pa["start_time"].c_str()), 0.1);
        }
    }
}

TEST_F(Mp4WriteTest, GatesTracksKeyFramesAndAudio)
{
    VideoSource v = video_source("H264");
    AudioSource a = audio_source(AVI_FMT_AAC);
    std::string path = dir + "/g.mp4";
    MP4CTX *ctx = mp4_write_open(path.c_str());
    ASSERT_NE(nullptr, ctx);
    mp4_set_video_info(ctx, 25, 0, 0, "H264");
    mp4_set_audio_info(ctx, a.channels, a.rate, 255);
    mp4_update_header(ctx);
    EXPECT_EQ(0, ctx->v_track); // H.264 waits for its parameter sets
    EXPECT_EQ(1, ctx->a_track);
    const std::string &idr = v.frames[0], &p1 = v.frames[1];
    auto wv = [&](const std::string &f, int key) {
        return mp4_write_video(ctx, (const uint8_t *)f.data(), (int)f.size(), 0, key);
    };
    auto wa = [&](const std::string &p) {
        return mp4_write_audio(ctx, (const uint8_t *)p.data(), (int)p.size(), 0);
    };
    EXPECT_EQ(0, wv(idr, 1)); // no track yet: dropped
    EXPECT_EQ(0, wa(a.packets[0]));
    EXPECT_EQ(0, ctx->i_frame_audio);
    EXPECT_EQ(0, mp4_write_nalu(ctx, nullptr, 0, (const uint8_t *)v.sps.data(), (int)v.sps.size(),
                                (const uint8_t *)v.pps.data(), (int)v.pps.size()));
    EXPECT_TRUE(ctx->v_track_ready);
    EXPECT_EQ(0, wv(p1, 0)); // not a key frame: dropped
    EXPECT_EQ(0, ctx->v_samples);
    EXPECT_EQ(0, wv(idr, 1));
    EXPECT_EQ(0, wv(p1, 0));
    EXPECT_EQ(0, wa(a.packets[0]));
    EXPECT_EQ(2, ctx->v_samples);
    EXPECT_EQ(1, ctx->i_frame_audio);
    EXPECT_EQ(640u, ctx->v_width); // read from the parameter sets
    EXPECT_EQ(0, mp4_write_close(ctx));
    EXPECT_EQ("2", probe_stream(path, "v:0")["nb_read_frames"]);

    // Audio the container cannot hold makes no track and is dropped; a file
    // that never got a sample is not left behind.
    ctx = mp4_write_open((dir + "/pcma.mp4").c_str());
    mp4_set_audio_info(ctx, 1, 8000, AVI_FMT_ALAW);
    mp4_update_header(ctx);
    EXPECT_EQ(0, ctx->a_track);
    EXPECT_EQ(0, mp4_write_audio(ctx, (const uint8_t *)"\x55\x55", 2, 0));
    EXPECT_EQ(0, ctx->i_frame_audio);
    EXPECT_EQ(0, mp4_write_close(ctx));
    EXPECT_FALSE(tk_exists(dir + "/pcma.mp4"));

    EXPECT_EQ(nullptr, mp4_write_open((dir + "/no/such/dir.mp4").c_str()));
    EXPECT_EQ(-1, mp4_update_header(nullptr));
    EXPECT_EQ(0u, mp4_get_file_len(nullptr));
    EXPECT_EQ(0, mp4_write_close(nullptr));
}

// A camera joined mid-GOP into MP4: the file opens at an intra VOP, with the
// stream's configuration as the track's decoder information.
TEST_F(Mp4WriteTest, Mpeg4StartsAtIntraFrame)
{
    VideoSource v = video_source("MP4V");
    std::string config = v.frames[0].substr(0, v.frames[0].find(std::string("\0\0\1\xb6", 4)));
    v.frames.erase(v.frames.begin());
    for (auto &f : v.frames)
        f = config + f;
    std::string path = dir + "/m.mp4";
    write_mp4(path, v, AudioSource(), 2000);
    EXPECT_EQ("", decode_errors(path));
    EXPECT_LT(atoi(probe_stream(path, "v:0")["nb_read_frames"].c_str()), 50);
}

TEST_F(Mp4WriteTest, SurvivesSigkill)
{
    std::string path = dir + "/killed.mp4";
    VideoSource v = video_source("H264");
    AudioSource a = audio_source(AVI_FMT_AAC);
    pid_t pid = fork();
    if (pid == 0) {
        write_mp4(path, v, a, 60000, false);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    tk_sleep_ms(4500);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // About 110 pictures were handed over; all but the last second's are in
    // the file, which ffmpeg opens and decodes.
    EXPECT_EQ("", decode_errors(path));
    int frames = atoi(probe_stream(path, "v:0")["nb_read_frames"].c_str());
    EXPECT_GE(frames, 110 - 50);
    EXPECT_LE(frames, 115);
    EXPECT_GT(atoi(probe_stream(path, "a:0")["nb_read_frames"].c_str()), 100);
    EXPECT_GE(count_in(mp4_top_boxes(tk_read(path)), "moof"), 3);
}

TEST_F(Mp4WriteTest, FragmentsAClosedFile)
{
    VideoSource v = video_source("H264");
    AudioSource a = audio_source(AVI_FMT_AAC);
    std::string path = dir + "/a.mp4";
    write_mp4(path, v, a, 3000);
    long plain = tk_file_size(path);
    ASSERT_GT(plain, 0);
    EXPECT_EQ(1, mp4_fragment_file(path.c_str(), nullptr, 500)); // 1-second fragments
    EXPECT_FALSE(tk_exists(dir + "/a"));                         // the temporary name
    auto boxes = mp4_top_boxes(tk_read(path));
    int moofs = count_in(boxes, "moof");
    EXPECT_GE(moofs, 3);
    EXPECT_LE(moofs, 8);
    EXPECT_EQ("", decode_errors(path));
    EXPECT_EQ("75", probe_stream(path, "v:0")["nb_read_frames"]);

    // Two-second fragments: fewer of them.
    write_mp4(path, v, a, 3000);
    EXPECT_EQ(1, mp4_fragment_file(path.c_str(), nullptr, 2000));
    EXPECT_LT(count_in(mp4_top_boxes(tk_read(path)), "moof"), moofs);

    // A file without extension goes through name.tmp.
    std::string noext = dir + "/noext";
    write_mp4(noext, v, a, 1000);
    EXPECT_EQ(1, mp4_fragment_file(noext.c_str(), nullptr, 1000));
    EXPECT_FALSE(tk_exists(noext + ".tmp"));
    EXPECT_GE(count_in(mp4_top_boxes(tk_read(noext)), "moof"), 1);

    // A file that is no MP4 stays as it is.
    tk_write(dir + "/bad.mp4", "not an mp4 at all");
    EXPECT_EQ(0, mp4_fragment_file((dir + "/bad.mp4").c_str(), nullptr, 1000));
    EXPECT_EQ("not an mp4 at all", tk_read(dir + "/bad.mp4"));
    EXPECT_EQ(0, mp4_fragment_file(nullptr, nullptr, 1000));
}
