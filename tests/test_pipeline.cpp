// Tests of the recording pipeline with real H.264 frames: key frames behind
// access unit delimiters, parameter sets, and file switches that land on
// key frames without losing a frame.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>

#include "bitstream/au_split.h"
#include "bitstream/nalu.h"
#include "core/rua.h"
#include "tests/avikit.h"
#include "tests/e2ekit.h"
#include "tests/mediakit.h"

class PipelineTest : public LoggedTest
{
protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        memset(&rua, 0, sizeof(rua));
        strcpy(rua.url, "rtsp://cam1:554/live");
        strcpy(rua.savepath, dir.c_str());
        rua.filefmt = FILEFMT_AVI;
        rua.src = &src_rtsp_ops; // stands for the source: frames need one
        rua.src_ctx = &source;
        ASSERT_TRUE(ckp_rua_start_write(&rua));
        avi_set_video_info(avi(), 25, 0, 0, "H264");
        avi_update_header(avi());
        rua.declared = 1; // as the ready event leaves it
        rua.video_codec = VIDEO_CODEC_H264;
    }
    void TearDown() override
    {
        ckp_rua_stop_write(&rua); // safe when already closed
        free(rua.lead);           // as ckp_rua_free does
        free(rua.hoist);
        rua.lead = NULL;
        rua.hoist = NULL;
        LoggedTest::TearDown();
    }
    void feed(const std::vector<std::string> &frames)
    {
        for (const auto &f : frames) {
            std::string copy = f;
            ckp_video_data(&rua, VIDEO_CODEC_H264, (uint8_t *)copy.data(), (int)copy.size(), 0);
        }
    }
    // Every file decodes, starts with SPS, PPS and an IDR in its first
    // chunk, marked key; returns the pictures of all files.
    int check_files()
    {
        int total = 0;
        for (const auto &f : recordings(dir)) {
            SCOPED_TRACE(f);
            EXPECT_EQ("", decode_errors(f));
            AviLayout l = avi_layout(f);
            EXPECT_TRUE(l.has_idx1);
            if (l.index.empty()) {
                ADD_FAILURE() << "no chunks";
                continue;
            }
            EXPECT_EQ(0x10u, l.index[0].flags);
            std::string data = tk_read(f).substr(l.index[0].offset + 8, l.index[0].length);
            std::vector<int> types;
            for (const auto &[type, unit] : param_sets(data, VIDEO_CODEC_H264))
                types.push_back(type);
            EXPECT_EQ((std::vector<int>{7, 8}), types);
            EXPECT_TRUE(
                avc_frame_is_key((const uint8_t *)data.data(), (int)data.size(), VIDEO_CODEC_H264));
            total += atoi(probe_stream(f, "v:0")["nb_read_frames"].c_str());
        }
        return total;
    }
    // The AVI writer behind the stream's writer handle.
    AVICTX *avi()
    {
        return (AVICTX *)rua.wr.ctx;
    }
    RUA rua;
    int source = 0;
};

TEST_F(PipelineTest, AudLedFramesSplitOnKeyFramesWithoutLoss)
{
    std::vector<std::string> frames =
        split_avc_frames(tk_read(fixture("h264_aud.264")), VIDEO_CODEC_H264);
    ASSERT_EQ(100u, frames.size());
    ASSERT_EQ(9, avc_nalu_type((const uint8_t *)frames[0].data(), (int)frames[0].size()));
    rua.recordsize = 60; // KB: several files, each closed at a key frame
    feed(frames);
    ckp_rua_stop_write(&rua);
    auto files = recordings(dir);
    EXPECT_GE(files.size(), 3u);
    EXPECT_EQ(100, check_files());
    // The capture found the sets in band.
    EXPECT_TRUE(rua.flags & RUA_FLAG_PS_DONE);
    EXPECT_GT(rua.sps_len, 0);
}

TEST_F(PipelineTest, CachedSetsOpenEveryFile)
{
    std::string es = tk_read(fixture("h264_360.264"));
    auto ps = param_sets(es, VIDEO_CODEC_H264);
    std::vector<std::string> frames = split_avc_frames(es, VIDEO_CODEC_H264);
    // Only the first frame carries SPS and PPS; later key frames do not.
    for (size_t i = 1; i < frames.size(); i++) {
        size_t at = frames[i].find(ps[7]);
        if (at != std::string::npos) {
            frames[i].erase(at, ps[7].size());
            frames[i].erase(frames[i].find(ps[8]), ps[8].size());
        }
    }
    rua.recordsize = 60;
    feed(frames);
    ckp_rua_stop_write(&rua);
    EXPECT_GE(recordings(dir).size(), 3u);
    EXPECT_EQ(100, check_files());
}

// Parameter sets that arrive as a frame of their own (an RTP aggregation
// packet ahead of each key frame) open the key frame's chunk: one access
// unit per chunk, no chunk without a picture.
TEST_F(PipelineTest, SetsDeliveredApartJoinTheNextPicture)
{
    std::string es = tk_read(fixture("h264_360.264"));
    auto ps = param_sets(es, VIDEO_CODEC_H264);
    std::vector<std::string> frames = split_avc_frames(es, VIDEO_CODEC_H264), apart;
    for (auto f : frames) {
        size_t at = f.find(ps[7]);
        if (at != std::string::npos) {
            f.erase(at, ps[7].size());
            f.erase(f.find(ps[8]), ps[8].size());
            apart.push_back(ps[7] + ps[8]);
        }
        apart.push_back(f);
    }
    ASSERT_GT(apart.size(), frames.size());
    feed(apart);
    ckp_rua_stop_write(&rua);
    auto files = recordings(dir);
    ASSERT_EQ(1u, files.size());
    AviLayout l = avi_layout(files[0]);
    ASSERT_EQ(frames.size(), l.index.size());
    std::string data = tk_read(files[0]);
    for (size_t i = 0; i < frames.size(); i++) {
        std::string chunk = data.substr(l.index[i].offset + 8, l.index[i].length);
        EXPECT_TRUE(avc_frame_has_pic((const uint8_t *)chunk.data(), (int)chunk.size(),
                                      VIDEO_CODEC_H264));
        EXPECT_EQ(frames[i], chunk) << i; // the sets in front of their key frame, as sent
    }
    EXPECT_EQ(100, check_files());
}

// A frame is split into its units once, where it enters the core; what
// that split does not list is walked where every unit counts: the units
// past AU_UNITS_MAX (sets behind 130 delimiters are still captured), and
// start codes with nothing after them (a key frame's repeated sets behind
// one still move to its front, the repeats dropped).
TEST_F(PipelineTest, UnitsTheSplitDoesNotListAreWalked)
{
    std::string es = tk_read(fixture("h264_360.264"));
    auto ps = param_sets(es, VIDEO_CODEC_H264);
    const std::string bare("\0\0\1", 3), aud("\0\0\1\x09\xF0", 5);
    std::string auds;
    for (int i = 0; i < AU_UNITS_MAX + 2; i++)
        auds += aud;
    struct {
        const char *name;
        std::string head, tail; // around the first frame
    } cases[] = {
        {"sets past the listed units", auds, ""},
        {"repeated sets behind a bare start code", "", bare + ps[7] + ps[8] + bare},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::vector<std::string> frames = split_avc_frames(es, VIDEO_CODEC_H264);
        frames[0] = c.head + frames[0] + c.tail;
        feed(frames);
        ckp_rua_stop_write(&rua);
        EXPECT_TRUE(rua.flags & RUA_FLAG_PS_DONE);
        EXPECT_EQ(100, check_files());
        auto files = recordings(dir);
        ASSERT_EQ(1u, files.size());
        AviLayout l = avi_layout(files[0]);
        ASSERT_FALSE(l.index.empty());
        std::string chunk = tk_read(files[0]).substr(l.index[0].offset + 8, l.index[0].length);
        std::vector<int> types;
        avc_nalu_walk(
            (const uint8_t *)chunk.data(), (int)chunk.size(),
            [](const uint8_t *u, int, void *v) {
                ((std::vector<int> *)v)->push_back(u[0] & 0x1F);
                return true;
            },
            &types);
        auto idr = std::find(types.begin(), types.end(), (int)H264_NAL_IDR);
        ASSERT_NE(types.end(), idr);
        EXPECT_EQ(1, std::count(types.begin(), idr, (int)H264_NAL_SPS));
        EXPECT_EQ(1, std::count(types.begin(), idr, (int)H264_NAL_PPS));
        EXPECT_EQ(0, std::count(idr, types.end(), (int)H264_NAL_SPS) +
                         std::count(idr, types.end(), (int)H264_NAL_PPS));
    }
}

TEST_F(PipelineTest, SwitchesWithoutKeyFrameAfterTenSeconds)
{
    std::vector<std::string> frames =
        split_avc_frames(tk_read(fixture("h264_360.264")), VIDEO_CODEC_H264);
    rua.recordsize = 1; // passed by the first frame
    feed({frames[0], frames[1]});
    ASSERT_NE(0u, rua.switch_due);
    EXPECT_EQ(1u, recordings(dir).size());
    rua.switch_due = sys_os_get_ms() - RUA_KEY_WAIT_MS - 1; // no key frame for 10 s
    feed({frames[2]});
    EXPECT_EQ(2u, recordings(dir).size());
    ckp_rua_stop_write(&rua);
}

TEST_F(PipelineTest, FileNames)
{
    char out[256];
    struct {
        const char *url, *savepath;
        int fmt;
        const char *prefix, *ext;
    } cases[] = {
        {"rtsp://10.0.0.5:554/x", "/tmp", 0, "/tmp/10.0.0.5_", ".avi"},
        {"rtsp://10.0.0.5:554/x", "/tmp/", 1, "/tmp/10.0.0.5_", ".mp4"},
        {"http://u:p@[fe80::1]:8080/x", "", 2, "fe80--1_", ".ts"},
        {"rtmp://media.local/live/cam", "/tmp", 0, "/tmp/media.local_", ".avi"},
        {"srt://127.0.0.1:9000?streamid=a", "/tmp", 0, "/tmp/127.0.0.1_", ".avi"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(ckp_filepath(c.url, c.savepath, c.fmt, out, 255)) << c.url;
        EXPECT_TRUE(tk_exists(out)); // made exclusively, empty, for the writer
        unlink(out);
        std::string s = out;
        EXPECT_EQ(0u, s.find(c.prefix)) << s;
        EXPECT_EQ(s.size() - strlen(c.ext), s.rfind(c.ext)) << s;
        EXPECT_EQ(std::string::npos, s.find(':')) << s;
    }
    EXPECT_FALSE(ckp_filepath("ws://host/x", "", 0, out, 255));
    EXPECT_FALSE(ckp_filepath("rtsp://h/x", "/no/such/dir", 0, out, 255));
    EXPECT_NE(std::string::npos, log_text().find("ckp_filepath, path /no/such/dir not exist"));
}

// Names are made exclusively: files of one second never share a name, and a
// savepath that leaves no room for the name is refused with a reason.
TEST_F(PipelineTest, FileNamesNeverCollideNorGetCut)
{
    std::vector<std::string> names;
    char out[PATH_MAX];
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(ckp_filepath("rtsp://cam/x", dir.c_str(), 0, out, sizeof(out)));
        names.push_back(out);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names.end(), std::unique(names.begin(), names.end()));
    for (const auto &n : names)
        EXPECT_TRUE(tk_exists(n));
    // A folder whose path leaves less than the name's room.
    std::string deep = dir;
    while (deep.size() < PATH_MAX - 40)
        deep += "/" + std::string(std::min<size_t>(200, PATH_MAX - 40 - deep.size()), 'd');
    ASSERT_EQ(0, tk_sh("mkdir -p '" + deep + "'"));
    EXPECT_FALSE(ckp_filepath("rtsp://cam/x", deep.c_str(), 0, out, sizeof(out)));
    EXPECT_NE(std::string::npos, log_text().find("leaves no room for the file name"));
    EXPECT_EQ(0, tk_sh("test -z \"$(find '" + dir + "' -type f -path '*ddd*')\""));
}

// A writer that failed switches to a new file on the next frame; files that
// fail again are tried after a growing wait, not on every frame; a file
// that would pass 2 GiB switches before; sizes of 4 GiB and more hold.
// Files that never got a frame are removed at close.
TEST_F(PipelineTest, SwitchesAfterFailuresAndAtSizeLimits)
{
    std::vector<std::string> frames =
        split_avc_frames(tk_read(fixture("h264_360.264")), VIDEO_CODEC_H264);
    ASSERT_GE(frames.size(), 10u);
    auto opened = [&] {
        std::string log = log_text();
        int n = 0;
        for (size_t at = log.find("==> "); at != std::string::npos; at = log.find("==> ", at + 1))
            n++;
        return n;
    };
    rua.recordsize = 4u * 1024 * 1024; // 4 GiB in KB: wraps in 32 bits
    feed({frames[0], frames[1]});
    EXPECT_EQ(1, opened());
    avi()->write_failed = 1;
    feed({frames[2]});
    EXPECT_EQ(2, opened()) << "a dead writer switches at once";
    EXPECT_EQ(RUA_BACKOFF_MIN_MS, rua.backoff_ms);
    avi()->write_failed = 1; // the new file fails too
    feed({frames[3], frames[4]});
    EXPECT_EQ(2, opened()) << "the next try waits";
    rua.reopen_at = sys_os_get_ms() - 1;
    feed({frames[5]});
    EXPECT_EQ(3, opened());
    EXPECT_EQ(2 * RUA_BACKOFF_MIN_MS, rua.backoff_ms);
    EXPECT_NE(std::string::npos, log_text().find("if it fails too, again in 2 s"));
    feed({frames[6]});
    EXPECT_EQ(2 * RUA_BACKOFF_MIN_MS, rua.backoff_ms) << "one good frame is not enough";
    rua.reopen_at = sys_os_get_ms() - 2 * rua.backoff_ms; // the file held for a while
    feed({frames[7]});
    EXPECT_EQ(0u, rua.backoff_ms) << "good writes for as long as the wait end the back-off";
    EXPECT_EQ(3, opened());
    // The next chunk and the index would take the file past 2 GiB.
    avi()->f_pos = AVI_MAX_POS - 1000;
    feed({frames[8]});
    EXPECT_EQ(4, opened());
    ckp_rua_stop_write(&rua);
    // The first file failed with its frames in it: it stays, with its side
    // file for the repair. Those opened since got no key frame to start
    // with and are gone, not left empty.
    auto files = recordings(dir);
    ASSERT_EQ(1u, files.size());
    EXPECT_TRUE(tk_exists(files[0] + ".idx"));
    EXPECT_GT(tk_read(files[0]).size(), frames[0].size() + frames[1].size());
}

// Frames that a source hands over before its ready event has declared the
// file's media (RTP that came before the PLAY answer) never reach the
// file: each file opened before a ready event takes nothing, says so once,
// and is removed at close as one that got no media.
TEST_F(PipelineTest, FramesBeforeTheReadyEventAreLeftOut)
{
    std::vector<std::string> frames =
        split_avc_frames(tk_read(fixture("h264_360.264")), VIDEO_CODEC_H264);
    AudioSource aac = audio_source(AVI_FMT_AAC);
    ckp_rua_stop_write(&rua);
    for (int file = 0; file < 2; file++) { // the first file, and one after a restart
        ASSERT_TRUE(ckp_rua_start_write(&rua)); // opened, nothing declared yet
        size_t from = log_text().size();
        feed({frames[0], frames[1], frames[2]});
        for (int i = 0; i < 3; i++) {
            std::string p = aac.packets[i];
            EXPECT_EQ(-1, ckp_audio_data(&rua, (uint8_t *)p.data(), (int)p.size(), 0));
        }
        EXPECT_EQ(0, avi()->chunks_written);
        EXPECT_EQ(1, count_of(log_text().substr(from), "before the stream was ready"));
        ckp_rua_stop_write(&rua);
        EXPECT_TRUE(recordings(dir).empty());
    }
    EXPECT_EQ(0, count_of(log_text(), ", refused")) << "no writer saw them";
}
