// The transport stream writer at byte level: tables, PES packetisation,
// ADTS framing, PCR packets; and a file made from real streams that ffmpeg
// reads and decodes.
#include <gtest/gtest.h>

#include "bitstream/nalu.h"
#include "media/avi.h"
#include "media/ts.h"
#include "tests/avikit.h"
#include "tests/mediakit.h"
#include "tests/testkit.h"

class TsWriteTest : public LoggedTest
{
};

struct TsPacket {
    int pid;
    bool start;
    int control; // adaptation field control (1 payload, 2 adaptation only, 3 both)
    int cc;
    int af_len = -1; // adaptation field length, -1 none
    std::string af;  // adaptation field bytes after the length
    std::string payload;
};

static std::vector<TsPacket> ts_packets(const std::string &file)
{
    std::vector<TsPacket> out;
    EXPECT_EQ(0u, file.size() % 188);
    for (size_t off = 0; off + 188 <= file.size(); off += 188) {
        const uint8_t *p = (const uint8_t *)file.data() + off;
        EXPECT_EQ(0x47, p[0]) << off;
        TsPacket t;
        t.pid = ((p[1] & 0x1F) << 8) | p[2];
        t.start = (p[1] & 0x40) != 0;
        t.control = (p[3] >> 4) & 3;
        t.cc = p[3] & 0x0F;
        size_t pos = 4;
        if (t.control & 2) {
            t.af_len = p[4];
            t.af = file.substr(off + 5, (size_t)t.af_len);
            pos = 5 + (size_t)t.af_len;
        }
        if (t.control & 1)
            t.payload = file.substr(off + pos, 188 - pos);
        out.push_back(t);
    }
    return out;
}

static std::vector<TsPacket> on_pid(const std::vector<TsPacket> &all, int pid)
{
    std::vector<TsPacket> out;
    for (const auto &t : all)
        if (t.pid == pid)
            out.push_back(t);
    return out;
}

static uint64_t pes_pts(const std::string &pes)
{
    const uint8_t *p = (const uint8_t *)pes.data() + 9;
    return ((uint64_t)((p[0] >> 1) & 7) << 30) | ((uint64_t)p[1] << 22) |
           ((uint64_t)(p[2] >> 1) << 15) | ((uint64_t)p[3] << 7) | (p[4] >> 1);
}

static uint64_t pcr_base(const TsPacket &t)
{
    const uint8_t *p = (const uint8_t *)t.af.data() + 1;
    return ((uint64_t)p[0] << 25) | ((uint64_t)p[1] << 17) | ((uint64_t)p[2] << 9) |
           ((uint64_t)p[3] << 1) | (p[4] >> 7);
}

// The section of a table packet: table id up to and including the CRC.
static std::string section(const TsPacket &t)
{
    size_t len = (((uint8_t)t.payload[2] & 0x0F) << 8) | (uint8_t)t.payload[3];
    return t.payload.substr(1, 3 + len);
}

TEST_F(TsWriteTest, PesPacketisationBoundaries)
{
    struct {
        int frame;
        int packets;
        int last_af; // adaptation field length of the last packet, -1 none
    } cases[] = {
        {170, 1, -1}, // 14 + 170 = 184: exactly one packet
        {169, 1, 0},  // length byte only
        {168, 1, 1},  // flags byte only
        {1000, 6, 89},
        {184 * 3 - 14, 3, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frame);
        std::string path = dir + "/p.ts";
        TSCTX *ctx = ts_write_open(path.c_str());
        ASSERT_NE(nullptr, ctx);
        ts_set_video_info(ctx, 25, 320, 240, "MP4V");
        ASSERT_EQ(0, ts_update_header(ctx));
        std::string frame(c.frame, '\0');
        for (int i = 0; i < c.frame; i++)
            frame[i] = (char)(i * 7 + 1);
        EXPECT_EQ(0, ts_write_video(ctx, (const uint8_t *)frame.data(), c.frame, 0, 1));
        EXPECT_EQ(1, ctx->i_frame_video);
        ts_write_close(ctx);
        auto all = ts_packets(tk_read(path));
        auto v = on_pid(all, TS_VIDEO_PID);
        // The first PES is preceded by a PCR packet on the video PID.
        ASSERT_EQ((size_t)c.packets + 1, v.size());
        EXPECT_EQ(2, v[0].control);
        v.erase(v.begin());
        std::string pes;
        for (size_t i = 0; i < v.size(); i++) {
            EXPECT_EQ(i == 0, v[i].start);
            EXPECT_EQ((int)i, v[i].cc);
            bool last = i + 1 == v.size();
            EXPECT_EQ(last && c.last_af >= 0 ? 3 : 1, v[i].control);
            if (last && c.last_af >= 0) {
                EXPECT_EQ(c.last_af, v[i].af_len);
                if (c.last_af >= 1) {
                    EXPECT_EQ('\0', v[i].af[0]);
                    EXPECT_EQ(std::string((size_t)c.last_af - 1, '\xff'), v[i].af.substr(1));
                }
            }
            pes += v[i].payload;
        }
        ASSERT_EQ((size_t)c.frame + 14, pes.size());
        EXPECT_EQ(std::string("\0\0\1\xe0\0\0\x80\x80\x05", 9), pes.substr(0, 9));
        EXPECT_EQ(frame, pes.substr(14));
    }
}

TEST_F(TsWriteTest, TablesCountersAndCrc)
{
    struct {
        const char *fourcc; // null: no video
        uint16_t audio;     // 0: no audio
        int section_len;    // 0: no PMT
        int pcr_pid;
        std::vector<uint8_t> types;
    } cases[] = {
        {"H264", 255, 23, 0x100, {0x1B, 0x0F}},
        {"H265", 0, 18, 0x100, {0x24}},
        {"MP4V", 255, 23, 0x100, {0x10, 0x0F}},
        {nullptr, 255, 18, 0x101, {0x0F}},
        {"JPEG", 255, 0, 0, {}},  // Motion-JPEG has no stream type
        {"H264", 7, 0, 0, {}},    // nor has G.711
        {nullptr, 0, 0, 0, {}},   // nothing declared
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fourcc ? c.fourcc : "-") + "/" + std::to_string(c.audio));
        std::string path = dir + "/t.ts";
        TSCTX *ctx = ts_write_open(path.c_str());
        ASSERT_NE(nullptr, ctx);
        if (c.fourcc)
            ts_set_video_info(ctx, 25, 320, 240, c.fourcc);
        if (c.audio)
            ts_set_audio_info(ctx, 2, 48000, c.audio);
        ts_update_header(ctx);
        ts_update_header(ctx); // tables once only
        ts_write_close(ctx);
        auto all = ts_packets(tk_read(path));
        ASSERT_EQ(c.section_len ? 2u : 1u, all.size());
        EXPECT_EQ(0, all[0].pid);
        EXPECT_EQ(15, all[0].cc);
        EXPECT_TRUE(all[0].start);
        std::string pat = section(all[0]);
        EXPECT_EQ(std::string("\x00\xb0\x0d\x00\x01\xc1\x00\x00\x00\x01\xe0\x20", 12),
                  pat.substr(0, 12));
        EXPECT_EQ(0u, ts_crc32((const uint8_t *)pat.data(), (int)pat.size()));
        EXPECT_EQ(std::string(188 - 4 - 1 - pat.size(), '\xff'), all[0].payload.substr(1 + pat.size()));
        if (!c.section_len)
            continue;
        EXPECT_EQ(TS_PMT_PID, all[1].pid);
        EXPECT_EQ(15, all[1].cc);
        std::string pmt = section(all[1]);
        EXPECT_EQ((size_t)c.section_len + 3, pmt.size());
        EXPECT_EQ(0u, ts_crc32((const uint8_t *)pmt.data(), (int)pmt.size()));
        EXPECT_EQ(c.pcr_pid, ((uint8_t)pmt[8] & 0x1F) << 8 | (uint8_t)pmt[9]);
        for (size_t i = 0; i < c.types.size(); i++) {
            EXPECT_EQ(c.types[i], (uint8_t)pmt[12 + 5 * i]);
        }
    }
    // The CRC against an independent bitwise computation.
    const uint8_t data[] = {0x02, 0xb0, 0x17, 0x00, 0x01, 0xc1, 0x00, 0x00, 0xe1};
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t b : data) {
        crc ^= (uint32_t)b << 24;
        for (int i = 0; i < 8; i++)
            crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    EXPECT_EQ(crc, ts_crc32(data, (int)sizeof(data)));
}

TEST_F(TsWriteTest, AudioAdtsFraming)
{
    uint8_t h[7];
    ts_adts_header(h, 48000, 2, 300);
    EXPECT_EQ(std::string("\xff\xf9\x4c\x80\x26\x7f\xfc", 7), std::string((char *)h, 7));
    ts_adts_header(h, 12345, 1, 10); // unknown rate: 44100's index
    EXPECT_EQ(4, (h[2] >> 2) & 0x0F);

    std::string path = dir + "/a.ts";
    TSCTX *ctx = ts_write_open(path.c_str());
    ts_set_audio_info(ctx, 2, 48000, 255);
    ts_update_header(ctx);
    std::string raw(300, '\x11');
    std::string adts = std::string("\xff\xf1\x4c\x80\x26\x7f\xfc", 7) + raw;
    // Sound waits in memory for a while, to leave with what follows it.
    uint64_t before = (uint64_t)tk_file_size(path);
    ts_write_audio(ctx, (const uint8_t *)raw.data(), (int)raw.size(), 0);
    EXPECT_EQ(before, (uint64_t)tk_file_size(path));
    tk_sleep_ms(TS_HOLD_MS + 50);
    ts_write_audio(ctx, (const uint8_t *)adts.data(), (int)adts.size(), 0);
    EXPECT_EQ(ts_get_file_len(ctx), (uint64_t)tk_file_size(path)); // both left
    EXPECT_EQ(2, ctx->i_frame_audio);
    ts_write_close(ctx);
    auto a = on_pid(ts_packets(tk_read(path)), TS_AUDIO_PID);
    std::vector<std::string> pes;
    for (const auto &t : a) {
        if (t.control == 2)
            continue; // clock reference
        if (t.start)
            pes.emplace_back();
        pes.back() += t.payload;
    }
    ASSERT_EQ(2u, pes.size());
    for (const auto &p : pes) {
        EXPECT_EQ(std::string("\0\0\1\xc0", 4), p.substr(0, 4));
        EXPECT_EQ(p.size() - 6, ((size_t)(uint8_t)p[4] << 8) | (uint8_t)p[5]); // PES length
        EXPECT_EQ(std::string("\xff", 1), p.substr(14, 1));
        EXPECT_EQ(raw, p.substr(21));
    }
    EXPECT_EQ(std::string("\xff\xf9\x4c\x80\x26\x7f\xfc", 7), pes[0].substr(14, 7));
    EXPECT_EQ(adts, pes[1].substr(14)); // no second header
}

TEST_F(TsWriteTest, OpensAtFirstKeyFrame)
{
    std::string path = dir + "/k.ts";
    TSCTX *ctx = ts_write_open(path.c_str());
    ts_set_video_info(ctx, 25, 320, 240, "H264");
    ts_set_audio_info(ctx, 1, 8000, 255);
    ts_update_header(ctx);
    const uint8_t p[] = {0, 0, 0, 1, 0x41, 0x9a}, idr[] = {0, 0, 0, 1, 0x65, 0x88}, aac[] = {1, 2, 3};
    ts_write_video(ctx, p, sizeof(p), 0, 0); // cannot be decoded: left out
    ts_write_audio(ctx, aac, sizeof(aac), 0); // no picture yet: left out
    EXPECT_EQ(0, ctx->i_frame_video);
    EXPECT_EQ(0, ctx->i_frame_audio);
    ts_write_video(ctx, idr, sizeof(idr), 3600, 1);
    ts_write_video(ctx, p, sizeof(p), 7200, 0);
    ts_write_audio(ctx, aac, sizeof(aac), 800);
    EXPECT_EQ(2, ctx->i_frame_video);
    EXPECT_EQ(1, ctx->i_frame_audio);
    ts_write_close(ctx);
    auto all = ts_packets(tk_read(path));
    std::vector<std::string> video;
    for (const auto &t : on_pid(all, TS_VIDEO_PID))
        if (t.start)
            video.push_back(t.payload.substr(14, 6));
    ASSERT_EQ(2u, video.size());
    EXPECT_EQ(std::string((const char *)idr, 6), video[0]);
}

TEST_F(TsWriteTest, ParameterSetsAndRate)
{
    VideoSource v = video_source("H265");
    std::string path = dir + "/h.ts";
    TSCTX *ctx = ts_write_open(path.c_str());
    ts_set_video_info(ctx, 0, 0, 0, "H265");
    EXPECT_TRUE(ctx->fps_measure);
    ts_update_header(ctx);
    ts_write_nalu(ctx, (const uint8_t *)v.vps.data(), (int)v.vps.size(),
                  (const uint8_t *)v.sps.data(), (int)v.sps.size(), (const uint8_t *)v.pps.data(),
                  (int)v.pps.size());
    EXPECT_EQ(0, ctx->i_frame_video);
    // Given again before a picture (a camera that keeps changing them):
    // the newer replace the older, nothing piles up.
    for (int i = 0; i < 3; i++)
        ts_write_nalu(ctx, (const uint8_t *)v.vps.data(), (int)v.vps.size(),
                      (const uint8_t *)v.sps.data(), (int)v.sps.size(),
                      (const uint8_t *)v.pps.data(), (int)v.pps.size());
    EXPECT_EQ((int)(v.vps.size() + v.sps.size() + v.pps.size()), ctx->early_sets_len);
    ctx->i_frame_video = 100;
    ctx->v_s_time = 1000;
    ctx->v_e_time = 5000;
    ts_calc_fps(ctx);
    EXPECT_EQ(25, ctx->v_fps);
    EXPECT_EQ(4000u, ts_get_duration(ctx));
    // The sets given before the first picture go with it, at its time (a
    // source may stamp that by when it came, before the sets were given).
    ctx->v_taken.at = get_clock_ts(90000) - 27000; // 300 ms ago
    ctx->v_taken.set = 1;
    const std::string &key = v.frames[0];
    ts_write_video(ctx, (const uint8_t *)key.data(), (int)key.size(), 0, 1);
    ts_write_close(ctx);
    std::vector<uint64_t> pts;
    for (const auto &t : on_pid(ts_packets(tk_read(path)), TS_VIDEO_PID))
        if (t.start)
            pts.push_back(pes_pts(t.payload));
    ASSERT_EQ(2u, pts.size());
    EXPECT_EQ(pts[0], pts[1]);
    ctx = ts_write_open(path.c_str());
    ctx->discard_empty = 1;
    ts_set_video_info(ctx, 25, 0, 0, "H264");
    ts_update_header(ctx);
    ts_write_close(ctx);
    EXPECT_FALSE(tk_exists(path)); // tables only: nothing recorded, not kept
    EXPECT_EQ(0u, ts_get_file_len(nullptr));
    EXPECT_EQ(-1, ts_update_header(nullptr));
    EXPECT_EQ(nullptr, ts_write_open((dir + "/no/such/dir.ts").c_str()));
    ts_write_close(nullptr);
}

// Real H.264 and AAC: ffmpeg finds both streams and decodes them clean; the
// stamps follow the sources' clocks and the clock reference runs ahead of
// them.
TEST_F(TsWriteTest, RealStreamsDecodeWithClock)
{
    VideoSource v = video_source("H264");
    AudioSource a = audio_source(AVI_FMT_AAC, false);
    std::string path = dir + "/r.ts";
    TSCTX *ctx = ts_write_open(path.c_str());
    ts_set_video_info(ctx, 25, v.width, v.height, "H264");
    ts_set_audio_info(ctx, a.channels, a.rate, 255);
    ts_update_header(ctx);
    ts_write_nalu(ctx, nullptr, 0, (const uint8_t *)v.sps.data(), (int)v.sps.size(),
                  (const uint8_t *)v.pps.data(), (int)v.pps.size());
    // Two seconds written in real time: the stamps come from the clock.
    v.frames.resize(50);
    a.packets.resize((size_t)(2000 / a.packet_ms));
    int unwritten = 0; // pictures not in the file when their call returned
    play_realtime(
        v, a, 2000,
        [&](size_t i) {
            ts_write_video(ctx, (const uint8_t *)v.frames[i].data(), (int)v.frames[i].size(),
                           (uint32_t)(4000000000u + i * 3600), // wraps on the way
                           avc_frame_is_key((const uint8_t *)v.frames[i].data(),
                                            (int)v.frames[i].size(), VIDEO_CODEC_H264));
            unwritten += (uint64_t)tk_file_size(path) != ts_get_file_len(ctx);
        },
        [&](size_t i) {
            ts_write_audio(ctx, (const uint8_t *)a.packets[i].data(), (int)a.packets[i].size(),
                           (uint32_t)(i * 1024));
        });
    EXPECT_EQ((int)v.frames.size(), ctx->i_frame_video);
    EXPECT_EQ(0, unwritten); // each picture leaves with the sound before it
    ts_write_close(ctx);
    EXPECT_EQ("", decode_errors(path));
    auto pv = probe_stream(path, "v:0");
    EXPECT_EQ("h264", pv["codec_name"]);
    EXPECT_EQ(std::to_string(v.width), pv["width"]);
    EXPECT_EQ(std::to_string(v.frames.size()), pv["nb_read_frames"]);
    auto pa = probe_stream(path, "a:0");
    EXPECT_EQ("aac", pa["codec_name"]);
    EXPECT_EQ(std::to_string(a.packets.size()), pa["nb_read_frames"]);

    auto all = ts_packets(tk_read(path));
    int pcrs = 0;
    uint64_t last_pcr = 0, last_pts = 0;
    int last_cc = -1, frames = 0;
    for (const auto &t : all) {
        if (t.pid != TS_VIDEO_PID)
            continue;
        if (t.control == 2) {
            ASSERT_EQ(183, t.af_len);
            ASSERT_EQ(0x10, (uint8_t)t.af[0]);
            EXPECT_EQ(last_cc < 0 ? 15 : last_cc, t.cc); // counter unchanged
            uint64_t pcr = pcr_base(t);
            EXPECT_GE(pcr, last_pcr);
            last_pcr = pcr;
            pcrs++;
        } else {
            last_cc = t.cc;
            if (t.start) {
                ASSERT_GT(pcrs, 0);
                uint64_t pts = pes_pts(t.payload);
                EXPECT_GT(pts, last_pcr);
                // Within lead and interval, and the sound's lag (at most a
                // packet here) that the clock waits for.
                EXPECT_LE(pts - last_pcr, 9000u + 3600u + 1024u * 90000u / (unsigned)a.rate);
                if (frames++ >= 3) { // after SPS and PPS: 25 fps exactly
                    EXPECT_EQ(3600u, pts - last_pts);
                }
                last_pts = pts;
            }
        }
    }
    EXPECT_GE(pcrs, 40); // one per 40 ms of writing, at least
}

// Clock references at most 100 ms apart whatever the frame rate, and never
// ahead of a stamp: pictures at 5 a second, sound alone, and sound that
// lags the pictures by a quarter of a second (re-encoded at capture time).
TEST_F(TsWriteTest, ClockNeverGapsNorRunsAheadOfStamps)
{
    struct {
        const char *name;
        int v_step; // 90 kHz per picture, 0 none
        int a_lag;  // ms the sound is stamped behind the pictures, -1 no sound
    } cases[] = {{"5 fps", 18000, -1}, {"sound alone", 0, 0}, {"lagging sound", 3600, 250}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/c.ts";
        TSCTX *ctx = ts_write_open(path.c_str());
        ASSERT_NE(nullptr, ctx);
        if (c.v_step > 0)
            ts_set_video_info(ctx, 90000 / c.v_step, 320, 240, "MP4V");
        if (c.a_lag >= 0) {
            ts_set_audio_info(ctx, 1, 8000, TS_FMT_AAC);
            ctx->a_ts_wall = c.a_lag > 0;
        }
        ASSERT_EQ(0, ts_update_header(ctx));
        std::string frame(300, '\x11');
        // 2.4 s of stamps (the writer lays stamps on the wall clock and
        // takes 3 s of stray from it) in order of arrival: a picture, then
        // the sound taken up to a_lag ms before it.
        uint32_t a_next = 0; // samples
        for (int ms = 0; ms < 2400; ms += 40) {
            if (c.v_step > 0 && ms % (c.v_step / 90) == 0) {
                ts_write_video(ctx, (const uint8_t *)frame.data(), 300, (uint32_t)(ms * 90), 1);
            }
            int upto = c.a_lag >= 0 ? ms - c.a_lag : -1;
            while (c.a_lag >= 0 && (int)(a_next / 8) <= upto) {
                ts_write_audio(ctx, (const uint8_t *)frame.data(), 100, a_next);
                a_next += 1024;
            }
        }
        ts_write_close(ctx);
        uint64_t last_pcr = 0;
        int pcrs = 0, pes = 0;
        for (const auto &t : ts_packets(tk_read(path))) {
            if (t.control == 2 && t.af_len == 183 && ((uint8_t)t.af[0] & 0x10)) {
                uint64_t pcr = pcr_base(t);
                if (pcrs++ > 0) {
                    EXPECT_LE(pcr - last_pcr, 9000u);
                }
                last_pcr = pcr;
            } else if (t.start && (t.pid == TS_VIDEO_PID || t.pid == TS_AUDIO_PID)) {
                pes++;
                ASSERT_GT(pcrs, 0);
                EXPECT_GE(pes_pts(t.payload), last_pcr) << "PES " << pes;
            }
        }
        EXPECT_GE(pcrs, 21); // 2.4 s of stream less the clock's lead
        EXPECT_GT(pes, 10);
    }
}

// The writers' sample clock: the source's spacing, laid on the wall clock
// at the start and again after a jump or a silence; a backlog arriving in
// a burst keeps its spacing.
TEST(MediaClock, FollowsTheSourceThroughBurstsJumpsAndSilences)
{
    const int64_t rate = 90000, frame = 3600;
    struct Step {
        const char *what;
        int n;             // samples like this
        int32_t ts_step;   // source time since the sample before
        int64_t wall_step; // wall time since the sample before
        int64_t want_step; // the stamp's distance to the one before; -1: the wall clock
    } steps[] = {
        {"steady", 3, frame, frame, frame},
        {"arrival jitter", 1, frame, 10, frame},
        // The file's time runs 10 ticks ahead of the wall clock: laid on
        // it, the picture would come 10 ticks after the last.
        {"time line jumps ahead an hour", 1, 3600 * 90000, frame, frame},
        {"after the jump", 2, frame, frame, frame},
        {"time line jumps back", 1, -600 * 90000, 2 * frame, -1},
        {"source quiet 5 s, its time ran on 40 ms", 1, frame, 5 * rate, -1},
        {"stamp repeated", 1, 0, frame, 1},
        // The source's time line, not the pushed sample, places the next.
        {"steady again", 1, frame, frame, frame - 1},
        {"steady again", 1, frame, frame, frame},
        // An encoder restarted behind a relay: its time line starts a
        // little behind the old one. The picture takes a picture's time,
        // not a tick.
        {"time line steps back 0.5 s", 1, -45000, frame, frame},
        {"after the step back", 2, frame, frame, frame},
        // A stalled server sends its backlog: 3.2 s ahead of the wall.
        {"a burst of backlog", 80, frame, 1, frame},
        // Laid on the wall clock it would go back: one interval on.
        {"time line jumps while ahead", 1, 3600 * 90000, frame, frame},
        {"after it", 2, frame, frame, frame},
    };
    MEDIA_CLOCK c = {};
    uint32_t ts = 4000000000u; // wraps on the way
    int64_t wall = 1000000;
    int64_t last = media_clock_next(&c, ts, rate, wall, 1);
    EXPECT_EQ(wall, last);
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        for (int i = 0; i < s.n; i++) {
            ts += (uint32_t)s.ts_step;
            wall += s.wall_step;
            int64_t pts = media_clock_next(&c, ts, rate, wall, 1);
            EXPECT_EQ(s.want_step < 0 ? wall : last + s.want_step, pts) << "sample " << i;
            last = pts;
        }
    }
    // Pictures laid anew keep to their interval: an encoder restarted
    // behind a relay, 370 ms without pictures and its time line started
    // over, puts the next one 9 intervals on (not 9.25, which made ffmpeg
    // guess 24.92 fps and stamp two pictures of a file alike).
    for (int grid = 0; grid <= 1; grid++) {
        MEDIA_CLOCK g = {};
        g.grid = (uint8_t)grid;
        const int64_t w0 = 1000000;
        const uint32_t t0 = 900000000; // the old encoder had run for hours
        media_clock_next(&g, t0, rate, w0, 1);
        media_clock_next(&g, t0 + frame, rate, w0 + frame, 1);
        int64_t restart = w0 + frame + 33300;
        EXPECT_EQ(grid ? w0 + 10 * frame : restart, media_clock_next(&g, 77, rate, restart, 1));
        EXPECT_EQ(grid ? w0 + 11 * frame : restart + frame,
                  media_clock_next(&g, 77 + frame, rate, restart + frame, 1));
    }
}

// Sound stamped in whole ms (RTMP): AAC frames of 21.33 ms come 21, 21 and
// 22 ms apart. The frames pushed on to their least step do not push the
// next ones: the sound keeps its rate (it had grown 1 % longer, drifting
// from the pictures by 10 ms a second).
TEST(MediaClock, SoundStampedInWholeMsKeepsItsRate)
{
    const int64_t rate = 48000, frame = 1024;
    MEDIA_CLOCK c = {};
    const int64_t wall0 = 5000000;
    for (int k = 0; k < 3000; k++) { // a minute
        int64_t ms = (k * frame * 1000 + rate / 2) / rate;
        int64_t pts = media_clock_next(&c, (uint32_t)(ms * rate / 1000), rate, wall0 + k * frame, frame);
        ASSERT_NEAR(wall0 + k * frame, pts, rate / 1000) << "frame " << k;
    }
}
