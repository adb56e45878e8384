// Tests of the RTP depacketizers with hand-made and real packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/rtp_rx.h"
#include "tests/mediakit.h"
#include "tests/testkit.h"

static std::string B(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s += (char)b;
    return s;
}

// An RTP packet: version 2, the payload type, marker, sequence and payload.
static std::string rtp(uint16_t seq, bool marker, const std::string &payload, int pt = 96,
                       uint32_t ts = 9000, uint32_t ssrc = 0x1234)
{
    std::string p =
        B({0x80, (marker ? 0x80 : 0) | pt, seq >> 8, seq & 0xFF, (int)(ts >> 24),
           (int)((ts >> 16) & 0xFF), (int)((ts >> 8) & 0xFF), (int)(ts & 0xFF), (int)(ssrc >> 24),
           (int)((ssrc >> 16) & 0xFF), (int)((ssrc >> 8) & 0xFF), (int)(ssrc & 0xFF)});
    return p + payload;
}

struct Frames {
    std::vector<std::string> out;
    std::vector<uint32_t> ts;
};

static int collect(uint8_t *data, int len, uint32_t ts, uint16_t seq, void *user)
{
    Frames *f = (Frames *)user;
    f->out.emplace_back((char *)data, (size_t)len);
    f->ts.push_back(ts);
    return 0;
}

template <typename R, typename F> static void feed(R *r, F rx, std::string packet)
{
    rx(r, (uint8_t *)packet.data(), (int)packet.size());
}

static const std::string SC = B({0, 0, 0, 1});

static int count_of_text(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

class RtpTest : public LoggedTest
{
};

TEST_F(RtpTest, H264Packetizations)
{
    Frames f;
    H264RXI r;
    ASSERT_TRUE(h264_rxi_init(&r, collect, &f));
    std::string sps = B({0x67, 0x42, 0xc0, 0x1e}), pps = B({0x68, 0xce, 0x3c, 0x80});
    // STAP-A with SPS and PPS, no marker: captured, and held until a
    // packet of another time shows its access unit is over.
    feed(&r, h264_rtp_rx, rtp(1, false, B({0x18, 0, 4}) + sps + B({0, 4}) + pps, 96, 1000));
    EXPECT_EQ(0u, f.out.size());
    EXPECT_EQ(SC + sps, std::string((char *)r.sps, r.sps_len));
    EXPECT_EQ(SC + pps, std::string((char *)r.pps, r.pps_len));
    // FU-A in three fragments: one frame with the rebuilt header.
    feed(&r, h264_rtp_rx, rtp(2, false, B({0x7c, 0x85, 1, 2})));
    ASSERT_EQ(1u, f.out.size());
    EXPECT_EQ(SC + sps + SC + pps, f.out[0]);
    EXPECT_EQ(1000u, f.ts[0]);
    feed(&r, h264_rtp_rx, rtp(3, false, B({0x7c, 0x05, 3, 4})));
    feed(&r, h264_rtp_rx, rtp(4, true, B({0x7c, 0x45, 5})));
    ASSERT_EQ(2u, f.out.size());
    EXPECT_EQ(SC + B({0x65, 1, 2, 3, 4, 5}), f.out[1]);
    // An end fragment without the marker: the next unit joins the frame.
    feed(&r, h264_rtp_rx, rtp(5, false, B({0x5c, 0x81, 9})));
    feed(&r, h264_rtp_rx, rtp(6, false, B({0x5c, 0x41, 8})));
    EXPECT_EQ(2u, f.out.size());
    feed(&r, h264_rtp_rx, rtp(7, true, B({0x41, 7})));
    ASSERT_EQ(3u, f.out.size());
    EXPECT_EQ(SC + B({0x41, 9, 8}) + SC + B({0x41, 7}), f.out[2]);
    // A lost middle fragment: the rest of that unit is dropped, the next
    // start fragment begins clean.
    feed(&r, h264_rtp_rx, rtp(8, false, B({0x7c, 0x85, 1})));
    feed(&r, h264_rtp_rx, rtp(10, true, B({0x7c, 0x45, 3}))); // 9 lost
    EXPECT_EQ(3u, f.out.size());
    feed(&r, h264_rtp_rx, rtp(11, false, B({0x7c, 0x85, 6})));
    feed(&r, h264_rtp_rx, rtp(12, true, B({0x7c, 0x45, 7})));
    ASSERT_EQ(4u, f.out.size());
    EXPECT_EQ(SC + B({0x65, 6, 7}), f.out[3]);
    EXPECT_NE(std::string::npos,
              log_text().find("rtp_data_rx, sequence gaps: 1 packets lost in 1 gaps (1 gaps in "
                              "all; the latest prev seq[8], cur seq[10])"));
    // A STAP-A whose unit size runs past the packet is refused.
    feed(&r, h264_rtp_rx, rtp(13, true, B({0x18, 0, 40, 0x41, 1})));
    EXPECT_NE(std::string::npos, log_text().find("nal size exceeds length"));
    EXPECT_EQ(4u, f.out.size());
    // A picture of two slices with the parameter sets repeated before each
    // (sliced encoders behind a payloader that repeats them): one RTP time,
    // one frame.
    std::string stap = B({0x18, 0, 4}) + sps + B({0, 4}) + pps;
    feed(&r, h264_rtp_rx, rtp(14, false, stap, 96, 5000));
    feed(&r, h264_rtp_rx, rtp(15, false, B({0x65, 0x88, 1}), 96, 5000));
    feed(&r, h264_rtp_rx, rtp(16, false, stap, 96, 5000));
    feed(&r, h264_rtp_rx, rtp(17, true, B({0x65, 0x08, 2}), 96, 5000));
    ASSERT_EQ(5u, f.out.size());
    EXPECT_EQ(SC + sps + SC + pps + SC + B({0x65, 0x88, 1}) + SC + sps + SC + pps + SC +
                  B({0x65, 0x08, 2}),
              f.out[4]);
    EXPECT_EQ(5000u, f.ts[4]);
    h264_rxi_deinit(&r);
}

// A picture damaged by a malformed or misplaced aggregation packet is
// dropped whole, the pictures around it arrive intact, and each burst of
// damage is logged once.
TEST_F(RtpTest, DamagedPicturesDropped)
{
    struct Pkt {
        uint16_t seq;
        bool marker;
        std::string payload;
        uint32_t ts;
    };
    const std::string before = B({0x41, 0x9a, 1}), after = B({0x41, 0x9a, 2});
    const std::string sei = B({0x06, 0x05, 0x01});
    struct {
        const char *name;
        bool h265;
        std::vector<Pkt> damaged; // the packets of the picture at ts 2000
        const char *logged;       // what the line says, null: no damage
    } cases[] = {
        {"SEI, empty unit, then a size of 9000 inside an FU-A",
         false,
         {{2, false, B({0x7c, 0x85, 1, 2}), 2000},
          {3, false, B({0x18, 0, 3}) + sei + B({0, 0, 0x23, 0x28}), 2000},
          {4, false, B({0x7c, 0x05, 3, 4}), 2000},
          {5, true, B({0x7c, 0x45, 5}), 2000}},
         "h264_data_rx, nal size exceeds length: 9000 0: damaged picture dropped (1 so far)"},
        {"a bad first size after a slice",
         false,
         {{2, false, B({0x41, 0x9a, 7}), 2000},
          {3, false, B({0x18, 0, 40, 0x41, 1}), 2000},
          {4, true, B({0x41, 0x9a, 8}), 2000}},
         "h264_data_rx, nal size exceeds length: 40 2: damaged"},
        {"a unit size cut off",
         false,
         {{2, false, B({0x18, 0, 2, 0x41, 1, 0}), 2000}, {3, true, B({0x41, 0x9a, 8}), 2000}},
         "h264_data_rx, aggregation packet ends inside a unit size: damaged"},
        {"a whole STAP-A between the fragments of a unit",
         false,
         {{2, false, B({0x7c, 0x85, 1, 2}), 2000},
          {3, false, B({0x18, 0, 3}) + sei, 2000},
          {4, true, B({0x7c, 0x45, 5}), 2000}},
         "h264_data_rx, fragmented unit cut by another packet: damaged"},
        {"a middle fragment of no unit",
         false,
         {{2, false, B({0x41, 0x9a, 7}), 2000}, {3, true, B({0x7c, 0x05, 3, 4}), 2000}},
         "h264_data_rx, fragment of a unit that never began: damaged"},
        {"a new start fragment before the unit being joined ended",
         false,
         {{2, false, B({0x7c, 0x85, 1, 2}), 2000},
          {3, false, B({0x7c, 0x81, 3, 4}), 2000},
          {4, true, B({0x7c, 0x41, 5}), 2000}},
         "h264_data_rx, fragmented unit cut by a new start: damaged"},
        {"a picture whose first fragment is lost with no gap in the numbers",
         false,
         {{2, false, B({0x7c, 0x05, 3, 4}), 2000}, {3, true, B({0x7c, 0x45, 5}), 2000}},
         "h264_data_rx, fragment of a unit that never began: damaged"},
        {"H.265: a new start fragment before the unit being joined ended",
         true,
         {{2, false, B({0x62, 0x01, 0x93, 1, 2}), 2000},
          {3, false, B({0x62, 0x01, 0x93, 3}), 2000},
          {4, true, B({0x62, 0x01, 0x53, 4}), 2000}},
         "h265_data_rx, fragmented unit cut by a new start: damaged"},
        {"H.265: an aggregation packet with a size past its end inside a fragmented unit",
         true,
         {{2, false, B({0x62, 0x01, 0x93, 1, 2}), 2000},
          {3, false, B({0x60, 0x01, 0, 3, 0x4e, 0x01, 5, 0x23, 0x28}), 2000},
          {4, true, B({0x62, 0x01, 0x53, 3}), 2000}},
         "h265_data_rx, nal size exceeds length: 9000 0: damaged"},
        {"an empty unit alone is passed over",
         false,
         {{2, true, B({0x18, 0, 0, 0, 2, 0x41, 0x9a}), 2000}},
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Frames f;
        H264RXI r4;
        H265RXI r5;
        ASSERT_TRUE(h264_rxi_init(&r4, collect, &f));
        ASSERT_TRUE(h265_rxi_init(&r5, collect, &f));
        auto rx = [&](const Pkt &k) {
            std::string p = rtp(k.seq, k.marker, k.payload, 96, k.ts);
            if (c.h265)
                h265_rtp_rx(&r5, (uint8_t *)p.data(), (int)p.size());
            else
                h264_rtp_rx(&r4, (uint8_t *)p.data(), (int)p.size());
        };
        const std::string b = c.h265 ? B({0x02, 0x01, 1}) : before;
        const std::string a = c.h265 ? B({0x02, 0x01, 2}) : after;
        size_t log_at = log_text().size();
        rx({1, true, b, 1000});
        for (const auto &k : c.damaged)
            rx(k);
        rx({(uint16_t)(c.damaged.back().seq + 1), true, a, 5000});
        std::string log = log_text().substr(log_at);
        if (c.logged == nullptr) {
            ASSERT_EQ(3u, f.out.size());
            EXPECT_EQ(SC + B({0x41, 0x9a}), f.out[1]);
            EXPECT_EQ(std::string::npos, log.find("damaged"));
        } else {
            ASSERT_EQ(2u, f.out.size());
            EXPECT_EQ(1, count_of_text(log, "damaged picture dropped")) << log;
            EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
        }
        EXPECT_EQ(SC + b, f.out.front());
        EXPECT_EQ(SC + a, f.out.back());
        h264_rxi_deinit(&r4);
        h265_rxi_deinit(&r5);
    }
    // Damage in every picture for a while is one burst, one line; damage
    // again after a quiet stretch is a new burst.
    Frames f;
    H264RXI r;
    ASSERT_TRUE(h264_rxi_init(&r, collect, &f));
    size_t log_at = log_text().size();
    uint16_t seq = 1;
    uint32_t ts = 0;
    auto picture = [&](bool bad) {
        if (bad)
            feed(&r, h264_rtp_rx, rtp(seq++, false, B({0x18, 0, 40, 0x41, 1}), 96, ts));
        feed(&r, h264_rtp_rx, rtp(seq++, true, before, 96, ts));
        ts += 3600;
    };
    for (int i = 0; i < 100; i++)
        picture(true); // 4 s
    for (uint32_t i = 0; i < RTP_DAMAGE_QUIET / 3600 + 1; i++)
        picture(false);
    picture(true);
    EXPECT_EQ(2, count_of_text(log_text().substr(log_at), "damaged picture dropped"));
    EXPECT_NE(std::string::npos, log_text().find("dropped (101 so far)"));
    EXPECT_EQ(RTP_DAMAGE_QUIET / 3600 + 1, f.out.size());
    // A burst that never ends (a damaged picture every second, for three
    // minutes after the line of its first) is named again once a minute
    // with the count.
    log_at = log_text().size();
    for (int i = 0; i < 180 * 25; i++)
        picture(i % 25 == 0);
    std::string burst = log_text().substr(log_at);
    EXPECT_EQ(2, count_of_text(burst, "damaged picture dropped")) << burst;
    EXPECT_NE(std::string::npos, burst.find("(162 so far)")) << burst;
    EXPECT_NE(std::string::npos, burst.find("(222 so far)")) << burst;
    h264_rxi_deinit(&r);
}

// A lossy link: sequence gaps are counted, not logged one by one. The
// first is written at once, the rest as totals once a minute and when the
// stream ends.
TEST_F(RtpTest, SequenceGapsWrittenAsTotals)
{
    Frames f;
    PCMRXI r;
    ASSERT_TRUE(pcm_rxi_init(&r, collect, &f));
    r.frame_per_packet = 1;
    size_t log_at = log_text().size();
    uint16_t seq = 65000; // the count runs over the wrap
    int gaps = 0, lost = 0;
    for (int i = 0; i < 2000; i++) {
        int skip = i % 7 == 3 ? 1 + i % 3 : 0;
        seq = (uint16_t)(seq + 1 + skip);
        gaps += skip > 0;
        lost += skip;
        feed(&r, pcm_rtp_rx, rtp(seq, true, "a", 0));
    }
    std::string log = log_text().substr(log_at);
    EXPECT_EQ(1, count_of_text(log, "sequence gaps")) << log;
    EXPECT_NE(std::string::npos, log.find("sequence gaps: " + std::to_string(1 + 3 % 3) +
                                          " packets lost in 1 gaps (1 gaps in all"));
    pcm_rxi_deinit(&r);
    log = log_text().substr(log_at);
    EXPECT_EQ(2, count_of_text(log, "sequence gaps")) << log;
    EXPECT_NE(std::string::npos, log.find("sequence gaps: " + std::to_string(lost - 1) +
                                          " packets lost in " + std::to_string(gaps - 1) +
                                          " gaps (" + std::to_string(gaps) + " gaps in all"))
        << log;
    EXPECT_EQ(2000u, f.out.size());
}

TEST_F(RtpTest, RtpHeaderChecks)
{
    Frames f;
    PCMRXI r;
    ASSERT_TRUE(pcm_rxi_init(&r, collect, &f));
    r.frame_per_packet = 1;
    std::string good = rtp(100, true, "abcd", 0);
    struct {
        std::string packet;
        bool accepted;
    } cases[] = {
        {good, true},
        {good.substr(0, 11), false},                               // short
        {B({0x40}) + good.substr(1), false},                       // version 1
        {B({0x83}) + good.substr(1), false},                       // 3 CSRCs, none there
        {B({0x90}) + good.substr(1, 11) + B({0, 0, 0, 9}), false}, // extension too long
        {B({0xA0}) + good.substr(1) + B({99}), false},             // padding too long
        {rtp(101, true, "xy", 8), false},                          // another payload type
        {B({0x90}) + rtp(101, true, "", 0).substr(1, 11) + B({0xbe, 0xde, 0, 1, 1, 2, 3, 4}) +
             "ext",
         true},
        {B({0xA0}) + rtp(102, true, "pad", 0).substr(1) + B({0, 0, 3}), true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.accepted ? 1 : 0,
                  pcm_rtp_rx(&r, (uint8_t *)c.packet.data(), (int)c.packet.size()));
    }
    ASSERT_EQ(3u, f.out.size());
    EXPECT_EQ("abcd", f.out[0]);
    EXPECT_EQ("ext", f.out[1]);
    EXPECT_EQ("pad", f.out[2]);
    pcm_rxi_deinit(&r);
}

// What reaches a UDP port is not always the session's stream: an old
// session still sending, repeated or late packets. Only the stream's go on.
TEST_F(RtpTest, ForeignRepeatedAndLatePacketsDropped)
{
    Frames g;
    PCMRXI w;
    ASSERT_TRUE(pcm_rxi_init(&w, collect, &g));
    w.frame_per_packet = 1;
    struct {
        uint16_t seq;
        uint32_t ssrc;
        const char *payload;
        bool taken;
    } steps[] = {
        {65535, 0x1234, "a", true}, {0, 0x1234, "b", true},      // a wrap is no gap
        {0, 0x1234, "B", false},    {65534, 0x1234, "A", false}, // repeated, late
        {1, 0x9999, "x", false},    {1, 0x1234, "c", true},      // another sender
        {400, 0x1234, "d", true},                                // a jump: loss, taken
    };
    for (const auto &st : steps) {
        EXPECT_EQ(st.taken ? 1 : 0,
                  pcm_rtp_rx(&w, (uint8_t *)rtp(st.seq, true, st.payload, 0, 1, st.ssrc).data(),
                             (int)rtp(st.seq, true, st.payload, 0).size()))
            << st.payload;
    }
    ASSERT_EQ(4u, g.out.size());
    EXPECT_EQ("abcd", g.out[0] + g.out[1] + g.out[2] + g.out[3]);
    EXPECT_NE(std::string::npos,
              log_text().find("repeated or late seq [0], [0]: dropped (1 so far)"));
    EXPECT_NE(std::string::npos,
              log_text().find("foreign ssrc [39321], [4660]: dropped (1 so far)"));
    // A new SSRC that keeps coming while the old one is silent is the
    // camera's restarted stream: taken after a run.
    int taken = 0;
    for (int i = 0; i < RTP_SSRC_SWITCH + 5; i++) {
        taken +=
            pcm_rtp_rx(&w, (uint8_t *)rtp((uint16_t)(7000 + i), true, "n", 0, 1, 0x5555).data(),
                       (int)rtp(0, true, "n", 0).size());
    }
    EXPECT_EQ(6, taken);
    EXPECT_NE(std::string::npos, log_text().find("prev ssrc[4660], cur ssrc[21845]"));
    // A session that announced its SSRC takes nothing else, however long.
    PCMRXI s;
    Frames h;
    ASSERT_TRUE(pcm_rxi_init(&s, collect, &h));
    s.frame_per_packet = 1;
    s.rxi.want_ssrc = 0x77;
    s.rxi.want_ssrc_set = 1;
    for (int i = 0; i < RTP_SSRC_SWITCH + 5; i++) {
        feed(&s, pcm_rtp_rx, rtp((uint16_t)i, true, "o", 0, 1, 0x1234));
    }
    feed(&s, pcm_rtp_rx, rtp(900, true, "m", 0, 1, 0x77));
    ASSERT_EQ(1u, h.out.size());
    EXPECT_EQ("m", h.out[0]);
    pcm_rxi_deinit(&s);
    pcm_rxi_deinit(&w);
}

TEST_F(RtpTest, H265Packetizations)
{
    for (int donl : {0, 1}) {
        Frames f;
        H265RXI r;
        ASSERT_TRUE(h265_rxi_init(&r, collect, &f));
        r.donl = (uint8_t)donl;
        std::string dl = donl ? B({0, 7}) : "";
        std::string vps = B({0x40, 0x01, 0x0c}), sps = B({0x42, 0x01, 0x01}),
                    pps = B({0x44, 0x01, 0xc1});
        // Aggregation packet: VPS, SPS, PPS (DOND before the later units).
        std::string dond = donl ? B({1}) : "";
        feed(&r, h265_rtp_rx,
             rtp(1, false,
                 B({0x60, 0x01}) + dl + B({0, 3}) + vps + dond + B({0, 3}) + sps + dond +
                     B({0, 3}) + pps,
                 96, 1000));
        EXPECT_EQ(7, r.vps_len);
        // Fragmentation unit of an IDR (type 19), a new access unit; only
        // the first fragment carries DONL, the middle and last ones do not.
        feed(&r, h265_rtp_rx, rtp(2, false, B({0x62, 0x01, 0x93}) + dl + B({1, 2})));
        ASSERT_EQ(1u, f.out.size());
        EXPECT_EQ(SC + vps + SC + sps + SC + pps, f.out[0]);
        feed(&r, h265_rtp_rx, rtp(3, false, B({0x62, 0x01, 0x13, 4, 5, 6})));
        feed(&r, h265_rtp_rx, rtp(4, false, B({0x62, 0x01, 0x13, 7})));
        feed(&r, h265_rtp_rx, rtp(5, true, B({0x62, 0x01, 0x53, 3})));
        ASSERT_EQ(2u, f.out.size());
        EXPECT_EQ(SC + B({0x26, 0x01, 1, 2, 4, 5, 6, 7, 3}), f.out[1]);
        // Single unit (TRAIL_R); its DONL field is removed.
        feed(&r, h265_rtp_rx, rtp(6, true, B({0x02, 0x01}) + dl + B({9, 9})));
        ASSERT_EQ(3u, f.out.size());
        EXPECT_EQ(SC + B({0x02, 0x01, 9, 9}), f.out[2]);
        h265_rxi_deinit(&r);
    }
}

TEST_F(RtpTest, Mpeg4WithConfiguration)
{
    Frames f;
    MPEG4RXI r;
    ASSERT_TRUE(mpeg4_rxi_init(&r, collect, &f));
    std::string cfg = B({0, 0, 1, 0xb0, 1});
    ASSERT_TRUE(mpeg4_set_config(&r, (const uint8_t *)cfg.data(), (int)cfg.size()));
    feed(&r, mpeg4_rtp_rx, rtp(1, false, B({0, 0, 1, 0xb6, 1})));
    feed(&r, mpeg4_rtp_rx, rtp(2, true, B({2, 3})));
    feed(&r, mpeg4_rtp_rx, rtp(3, false, B({0, 0, 1, 0xb6, 5})));
    feed(&r, mpeg4_rtp_rx, rtp(4, true, B({0, 0, 1, 0xb6, 6}))); // a new frame starts over
    ASSERT_EQ(2u, f.out.size());
    EXPECT_EQ(cfg + B({0, 0, 1, 0xb6, 1, 2, 3}), f.out[0]);
    EXPECT_EQ(cfg + B({0, 0, 1, 0xb6, 6}), f.out[1]);
    mpeg4_rxi_deinit(&r);
}

// A real JPEG (standard Huffman tables, 4:2:0) sent as RFC 2435 packets
// with its quantisation tables in band, rebuilt and decoded by ffmpeg.
TEST_F(RtpTest, JpegRebuiltDecodes)
{
    std::string jpg = tk_read(fixture("jpeg_std.jpg"));
    ASSERT_FALSE(jpg.empty());
    std::string tables;
    size_t pos = 2, scan_start = 0;
    while (pos + 4 < jpg.size() && scan_start == 0) {
        uint8_t marker = (uint8_t)jpg[pos + 1];
        size_t seglen = ((uint8_t)jpg[pos + 2] << 8) | (uint8_t)jpg[pos + 3];
        if (marker == 0xDB) {
            for (size_t t = pos + 4; t + 65 <= pos + 2 + seglen; t += 65)
                tables += jpg.substr(t + 1, 64);
        }
        if (marker == 0xDA)
            scan_start = pos + 2 + seglen;
        pos += 2 + seglen;
    }
    // One table shared by all components, or one for luma and one for chroma.
    ASSERT_TRUE(tables.size() == 64 || tables.size() == 128) << tables.size();
    std::string scan = jpg.substr(scan_start, jpg.size() - 2 - scan_start);
    Frames f;
    MJPEGRXI r;
    ASSERT_TRUE(mjpeg_rxi_init(&r, collect, &f));
    size_t off = 0;
    uint16_t seq = 1;
    while (off < scan.size()) {
        size_t n = std::min<size_t>(1000, scan.size() - off);
        std::string hdr = B({0, (int)(off >> 16), (int)((off >> 8) & 0xFF), (int)(off & 0xFF), 1,
                             255, 320 / 8, 240 / 8});
        if (off == 0)
            hdr += B({0, 0, 0, (int)tables.size()}) + tables;
        feed(&r, mjpeg_rtp_rx, rtp(seq++, off + n == scan.size(), hdr + scan.substr(off, n), 26));
        off += n;
    }
    ASSERT_EQ(1u, f.out.size());
    std::string path = dir + "/rebuilt.jpg";
    tk_write(path, f.out[0]);
    EXPECT_EQ("", decode_errors(path));
    auto p = probe_stream(path, "v:0");
    EXPECT_EQ("320", p["width"]);
    EXPECT_EQ("240", p["height"]);
    // The same frame with its first packet lost is dropped, not recorded corrupt.
    r.rxi.seq = 0;
    std::string cont = B({0, 0, 3, 0xe8, 1, 255, 40, 30}) + scan.substr(1000, 1000);
    feed(&r, mjpeg_rtp_rx, rtp(50, true, cont, 26));
    EXPECT_EQ(1u, f.out.size());
    mjpeg_rxi_deinit(&r);
}

TEST_F(RtpTest, JpegHeaders)
{
    uint8_t tables[128], out[1024];
    mjpeg_make_tables(50, tables);
    EXPECT_EQ(16, tables[0]); // Q 50: the standard tables
    EXPECT_EQ(623, mjpeg_make_headers(out, 1, 640, 480, tables, 128, 0));
    EXPECT_EQ(0x22, out[20 + 2 * 69 + 11]); // luma sampling for type 1 (4:2:0)
    int with_dri = mjpeg_make_headers(out, 65, 640, 480, tables, 128, 8);
    EXPECT_EQ(629, with_dri);
    EXPECT_EQ(B({0xFF, 0xDD, 0, 4, 0, 8}), std::string((char *)out + 20, 6));
    EXPECT_EQ(623 - 69, mjpeg_make_headers(out, 0, 64, 64, tables, 64, 0)); // one DQT
}

TEST_F(RtpTest, AacAccessUnits)
{
    Frames f;
    AACRXI r;
    ASSERT_TRUE(aac_rxi_init(&r, collect, &f));
    feed(&r, aac_rtp_rx, rtp(1, true, B({0, 16, 0, 0x18}) + "abc", 97)); // sizelength 0: dropped
    EXPECT_TRUE(f.out.empty());
    r.sizelength = 13;
    r.indexlength = 3;
    r.indexdeltalength = 3;
    // One unit of 3 bytes: AU-size 3 << 3.
    feed(&r, aac_rtp_rx, rtp(2, true, B({0, 16, 0, 0x18}) + "abc", 97));
    // Three units (48 bits of headers): sizes 1, 2, 3.
    feed(&r, aac_rtp_rx,
         rtp(3, true, B({0, 48, 0, 0x08, 0, 0x10, 0, 0x18}) + "x" + "yy" + "zzz", 97));
    ASSERT_EQ(4u, f.out.size());
    EXPECT_EQ("abc", f.out[0]);
    EXPECT_EQ("x", f.out[1]);
    EXPECT_EQ("zzz", f.out[3]);
    EXPECT_EQ(f.ts[1], f.ts[3]);
    // A unit of 6 bytes in two fragments, twice in a row.
    for (uint16_t s : {4, 6}) {
        feed(&r, aac_rtp_rx, rtp(s, false, B({0, 16, 0, 0x30}) + "123", 97));
        feed(&r, aac_rtp_rx, rtp(s + 1, true, B({0, 16, 0, 0x30}) + "456", 97));
    }
    ASSERT_EQ(6u, f.out.size());
    EXPECT_EQ("123456", f.out[4]);
    EXPECT_EQ("123456", f.out[5]);
    // A header section longer than the packet, or a unit larger than the buffer.
    feed(&r, aac_rtp_rx, rtp(8, true, B({0xff, 0xff, 0}), 97));
    feed(&r, aac_rtp_rx, rtp(9, true, B({0, 16, 0xff, 0xf8}) + "short", 97));
    EXPECT_EQ(6u, f.out.size());
    aac_rxi_deinit(&r);
}

// Bytes from a text of '0' and '1' (spaces ignored), zero-padded.
static std::string bits_to_bytes(const std::string &text)
{
    std::string bits;
    for (char c : text)
        if (c == '0' || c == '1')
            bits += c;
    while (bits.size() % 8)
        bits += '0';
    std::string out;
    for (size_t i = 0; i < bits.size(); i += 8)
        out += (char)std::stoi(bits.substr(i, 8), nullptr, 2);
    return out;
}

TEST_F(RtpTest, LatmStreamMuxConfig)
{
    // version 0, same time framing, 1 sub-frame, 1 program, 1 layer.
    const std::string head = "0 1 000000 0000 000 ";
    struct {
        const char *name;
        std::string config;
        int asc_len; // -1: refused
        std::string asc;
        int rate, channels;
    } cases[] = {
        // GStreamer's rtpmp4apay for 48 kHz mono AAC-LC: explicit SBR
        // signalling (sync word 0x2b7, no SBR) inside the config, and the
        // buffer fullness left out.
        {"gstreamer", B({0x40, 0x00, 0x23, 0x10, 0xad, 0xca, 0x00}), 5,
         B({0x11, 0x88, 0x56, 0xe5, 0x00}), 48000, 1},
        {"44.1 kHz stereo", B({0x40, 0x00, 0x24, 0x20, 0x3f, 0xc0}), 2, B({0x12, 0x10}), 44100, 2},
        // Version 1: the config's length in bits (16) is given.
        {"version 1",
         bits_to_bytes("1 0 00 00000000 1 000000 0000 000 00 00010000"
                       " 00010 0110 0010 000 000 11111111"),
         2, B({0x13, 0x10}), 24000, 2},
        {"two programs", bits_to_bytes("0 1 000000 0001 000 00010 0011 0001 000 000 11111111"), -1,
         "", 0, 0},
        {"frame length type 1", bits_to_bytes(head + "00010 0011 0001 000 001 11111111"), -1, "", 0,
         0},
        {"not AAC (CELP)", bits_to_bytes(head + "01000 0011 0001 000 000"), -1, "", 0, 0},
        {"cut short", B({0x40, 0x00}), -1, "", 0, 0},
    };
    for (const auto &c : cases) {
        LATMRXI r;
        Frames f;
        ASSERT_TRUE(latm_rxi_init(&r, collect, &f));
        uint8_t asc[64];
        int n = latm_parse_config(&r, (const uint8_t *)c.config.data(), (int)c.config.size(), asc,
                                  sizeof(asc));
        EXPECT_EQ(c.asc_len, n) << c.name;
        if (n > 0) {
            EXPECT_EQ(c.asc, std::string((char *)asc, (size_t)n)) << c.name;
            EXPECT_EQ(c.rate, r.rate) << c.name;
            EXPECT_EQ(c.channels, r.channels) << c.name;
        } else {
            // Packets of a stream that could not be configured are dropped.
            EXPECT_EQ(0, latm_rtp_rx(&r, (uint8_t *)rtp(1, true, B({1, 7}), 97).data(),
                                     (int)rtp(1, true, B({1, 7}), 97).size()));
            EXPECT_TRUE(f.out.empty());
        }
        latm_rxi_deinit(&r);
    }
}

TEST_F(RtpTest, LatmFrames)
{
    Frames f;
    LATMRXI r;
    ASSERT_TRUE(latm_rxi_init(&r, collect, &f));
    uint8_t asc[64];
    const std::string cfg = B({0x40, 0x00, 0x24, 0x20, 0x3f, 0xc0});
    ASSERT_EQ(2, latm_parse_config(&r, (const uint8_t *)cfg.data(), (int)cfg.size(), asc, 64));
    std::string big(300, 'b');
    // One frame a packet; a 300-byte frame (length 255 + 45) in two
    // packets; two elements in one packet.
    feed(&r, latm_rtp_rx, rtp(1, true, B({3}) + "abc", 97, 1000));
    feed(&r, latm_rtp_rx, rtp(2, false, B({255, 45}) + big.substr(0, 100), 97, 2024));
    feed(&r, latm_rtp_rx, rtp(3, true, big.substr(100), 97, 2024));
    feed(&r, latm_rtp_rx, rtp(4, true, B({2}) + "xy" + B({1}) + "z", 97, 3048));
    ASSERT_EQ(4u, f.out.size());
    EXPECT_EQ("abc", f.out[0]);
    EXPECT_EQ(big, f.out[1]);
    EXPECT_EQ("xy", f.out[2]);
    EXPECT_EQ("z", f.out[3]);
    EXPECT_EQ(1000u, f.ts[0]);
    EXPECT_EQ(2024u, f.ts[1]);
    EXPECT_EQ(3048u, f.ts[2]);
    EXPECT_EQ(3048u + 1024, f.ts[3]);
    // A lost middle piece spoils its element only; the next one is whole.
    feed(&r, latm_rtp_rx, rtp(5, false, B({255, 45}) + big.substr(0, 100), 97, 5000));
    feed(&r, latm_rtp_rx, rtp(7, true, big.substr(200), 97, 5000));
    feed(&r, latm_rtp_rx, rtp(8, true, B({2}) + "ok", 97, 6024));
    // After a lost last piece the next packet starts a new element.
    feed(&r, latm_rtp_rx, rtp(9, false, B({255, 45}) + big.substr(0, 100), 97, 7000));
    feed(&r, latm_rtp_rx, rtp(11, true, B({2}) + "go", 97, 9048));
    // A length beyond the element: nothing of it is delivered.
    feed(&r, latm_rtp_rx, rtp(12, true, B({9}) + "short", 97, 10072));
    feed(&r, latm_rtp_rx, rtp(13, true, B({255}), 97, 11096));
    ASSERT_EQ(6u, f.out.size());
    EXPECT_EQ("ok", f.out[4]);
    EXPECT_EQ("go", f.out[5]);
    EXPECT_NE(std::string::npos, log_text().find("beyond the element"));
    latm_rxi_deinit(&r);
}

TEST_F(RtpTest, HexDecoding)
{
    int n = 0;
    uint8_t *b = hex_str_to_bin("1190", &n);
    ASSERT_EQ(2, n);
    EXPECT_EQ(0x11, b[0]);
    EXPECT_EQ(0x90, b[1]);
    free(b);
    b = hex_str_to_bin("119", &n);
    ASSERT_EQ(2, n);
    EXPECT_EQ(0x90, b[1]);
    free(b);
    EXPECT_EQ(nullptr, hex_str_to_bin("11g0", &n));
    EXPECT_EQ(0, n);
    EXPECT_EQ(nullptr, hex_str_to_bin(nullptr, &n));
}
