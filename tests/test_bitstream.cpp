// Tests of the NAL-unit routines and the picture-size parsers, on
// hand-made units and on real encoder output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "bitstream/bits.h"
#include "bitstream/au_split.h"
#include "bitstream/nalu.h"
#include "bitstream/video_size.h"
#include "tests/mediakit.h"
#include "tests/testkit.h"

static std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s += (char)b;
    return s;
}

TEST(Nalu, SplitsThreeAndFourByteStartCodes)
{
    std::string es = tk_read(fixture("h264_360.264"));
    auto ps = param_sets(es, VIDEO_CODEC_H264);
    ASSERT_EQ(2u, ps.size());
    std::string sps = ps[7].substr(4), pps = ps[8].substr(4);
    std::string frame = std::string("\0\0\0\1", 4) + sps + std::string("\0\0\0\1", 4) + pps +
                        std::string("\0\0\1", 3) + bytes({0x65, 0x88, 0x84, 0x00, 0x33});
    const uint8_t *p = (const uint8_t *)frame.data();
    int left = (int)frame.size();
    std::vector<int> sc_lens, types;
    while (p != nullptr && left > 0) {
        int sc = 0, ul = 0;
        const uint8_t *next = avc_nalu_split(p, left, &sc, &ul);
        if (next == nullptr)
            break;
        sc_lens.push_back(sc);
        types.push_back(avc_nalu_type(next - ul, ul));
        left -= ul;
        p = next;
    }
    EXPECT_EQ((std::vector<int>{4, 4, 3}), sc_lens);
    EXPECT_EQ((std::vector<int>{7, 8, 5}), types);
    EXPECT_TRUE(
        avc_frame_has_pic((const uint8_t *)frame.data(), (int)frame.size(), VIDEO_CODEC_H264));
    int w = 0, h = 0;
    avc_parse_video_size(VIDEO_CODEC_H264, (const uint8_t *)frame.data(), (int)frame.size(), &w,
                         &h);
    EXPECT_EQ(640, w);
    EXPECT_EQ(360, h);

    // No start code: the whole buffer is one unit.
    int sc = -1, ul = -1;
    EXPECT_EQ(nullptr, avc_nalu_split((const uint8_t *)"\x65\x01\x02", 3, &sc, &ul));
    EXPECT_EQ(0, sc);
    EXPECT_EQ(3, ul);
}

TEST(Nalu, UnitTypes)
{
    struct {
        std::string unit;
        int avc, hevc;
    } cases[] = {
        {bytes({0x67, 0x42}), 7, 51},
        {bytes({0, 0, 0, 1, 0x65, 0x88}), 5, 50},
        {bytes({0, 0, 1, 0x41, 0x9a}), 1, 32},
        {bytes({0, 0, 1, 0x40, 0x01}), 0, 32}, // H.265 VPS header 40 01
        {bytes({0x26}), 6, 19},                // one byte: taken as the header
        {bytes({0, 0, 2, 5}), 0, 0},           // neither start code nor header
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.avc, avc_nalu_type((const uint8_t *)c.unit.data(), (int)c.unit.size()));
        EXPECT_EQ(c.hevc, hevc_nalu_type((const uint8_t *)c.unit.data(), (int)c.unit.size()));
    }
    EXPECT_EQ(0, avc_nalu_type(nullptr, 0));
}

TEST(Nalu, PictureAndKeyTests)
{
    struct {
        std::string frame;
        int codec;
        bool pic, key;
    } cases[] = {
        // AUD, SEI, IDR: a key frame behind leading non-picture units.
        {bytes({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x06, 0x05, 0x01, 0, 0, 1, 0x65, 0x88}),
         VIDEO_CODEC_H264, true, true},
        {bytes({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9a}), VIDEO_CODEC_H264, true, false},
        {bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce}), VIDEO_CODEC_H264, false, true},
        {bytes({0, 0, 0, 1, 0x06, 0x05}), VIDEO_CODEC_H264, false, false},
        // H.265: AUD (35) then IDR_W_RADL (19); TRAIL_R (1); prefix SEI only.
        {bytes({0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 1, 0x26, 0x01, 0xaf}), VIDEO_CODEC_H265, true,
         true},
        {bytes({0, 0, 1, 0x02, 0x01, 0xd0}), VIDEO_CODEC_H265, true, false},
        {bytes({0, 0, 1, 0x4e, 0x01, 0x05}), VIDEO_CODEC_H265, false, false},
        {bytes({0, 0, 1, 0x65}), VIDEO_CODEC_JPEG, false, true},
        // MPEG-4: VOL then an I-VOP; a P-VOP; configuration only; a cut-off VOP header.
        {bytes({0, 0, 1, 0xb0, 1, 0, 0, 1, 0x20, 0x00, 0, 0, 1, 0xb6, 0x10}), VIDEO_CODEC_MP4,
         false, true},
        {bytes({0, 0, 1, 0xb6, 0x51, 0xeb}), VIDEO_CODEC_MP4, false, false},
        {bytes({0, 0, 1, 0xb0, 1, 0, 0, 1, 0xb5, 0x89}), VIDEO_CODEC_MP4, false, false},
        {bytes({0, 0, 1, 0xb6}), VIDEO_CODEC_MP4, false, false},
    };
    for (const auto &c : cases) {
        const uint8_t *d = (const uint8_t *)c.frame.data();
        EXPECT_EQ(c.pic, avc_frame_has_pic(d, (int)c.frame.size(), c.codec));
        EXPECT_EQ(c.key, video_frame_is_key(d, (int)c.frame.size(), c.codec));
        if (c.codec == VIDEO_CODEC_H264 || c.codec == VIDEO_CODEC_H265) {
            EXPECT_EQ(c.key, avc_frame_is_key(d, (int)c.frame.size(), c.codec));
        }
        AU_SPLIT s;
        au_split(d, (int)c.frame.size(), c.codec, &s);
        bool avc = c.codec == VIDEO_CODEC_H264 || c.codec == VIDEO_CODEC_H265;
        EXPECT_EQ(avc ? c.pic : true, s.has_pic != 0);
        EXPECT_EQ(c.key, s.key != 0);
    }
    EXPECT_FALSE(avc_frame_has_pic(nullptr, 10, VIDEO_CODEC_H264));
}

// The split made once gives what the searches it replaces give, unit for
// unit, on frames of random units, start codes of both lengths, stray
// zero bytes, garbage before the first start code and empty units.
TEST(AuSplit, AgreesWithTheSearches)
{
    struct Walked {
        std::vector<std::pair<const uint8_t *, int>> units;
    };
    uint32_t seed = 12345;
    auto rnd = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 20000; round++) {
        int codec = round % 2 == 0 ? VIDEO_CODEC_H264 : VIDEO_CODEC_H265;
        std::string f;
        if (rnd(8) == 0) {
            f += (char)rnd(256); // bytes before the first start code
        }
        int units = (int)rnd(round % 97 == 0 ? 300 : 6);
        for (int u = 0; u < units; u++) {
            f += rnd(2) ? std::string("\0\0\0\1", 4) : std::string("\0\0\1", 3);
            int body = (int)rnd(6);
            for (int b = 0; b < body; b++) {
                uint32_t r = rnd(4);
                f += (char)(r == 0 ? 0 : r == 1 ? rnd(256) : b == 0 ? rnd(128) : rnd(256));
            }
        }
        const uint8_t *d = (const uint8_t *)f.data();
        int len = (int)f.size();
        AU_SPLIT s;
        au_split(d, len, codec, &s);
        ASSERT_EQ(avc_frame_has_pic(d, len, codec), s.has_pic != 0) << round;
        ASSERT_EQ(avc_frame_is_key(d, len, codec), s.key != 0) << round << " " << [&] {
            std::string h;
            for (char c : f) {
                char b[4];
                snprintf(b, sizeof(b), "%02x ", (uint8_t)c);
                h += b;
            }
            return h;
        }();
        ASSERT_EQ(avc_frame_has_sps(d, len, codec), s.has_sps != 0) << round;
        Walked w;
        avc_nalu_walk(
            d, len,
            [](const uint8_t *unit, int ulen, void *user) {
                ((Walked *)user)->units.push_back({unit, ulen});
                return true;
            },
            &w);
        ASSERT_EQ((int)w.units.size(), s.total) << round;
        ASSERT_EQ(std::min(s.total, AU_UNITS_MAX), s.count) << round;
        // Every start code the unit-by-unit split stops at is a listed
        // unit or a bare one (nothing before the next start code or the end).
        int starts = 0;
        for (const uint8_t *p = d; p != NULL && p < d + len;) {
            int sc = 0, ul = 0;
            p = avc_nalu_split(p, (int)(d + len - p), &sc, &ul);
            starts += p != NULL;
        }
        ASSERT_EQ(starts > 0 ? starts - s.total : 0, s.bare) << round;
        // The size read from the split is the size the walk finds.
        int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
        avc_parse_video_size(codec, d, len, &w1, &h1);
        avc_parse_video_size_split(d, len, &s, &w2, &h2);
        ASSERT_EQ(w1, w2) << round;
        ASSERT_EQ(h1, h2) << round;
        for (int i = 0; i < s.count; i++) {
            ASSERT_EQ(w.units[i].first - d, s.units[i].off) << round << " unit " << i;
            ASSERT_EQ(w.units[i].second, s.units[i].len) << round << " unit " << i;
            int type = codec == VIDEO_CODEC_H264 ? avc_nalu_type(d + s.units[i].off, 1)
                                                 : hevc_nalu_type(d + s.units[i].off, 1);
            ASSERT_EQ(type, s.units[i].type) << round;
        }
    }
}

struct SizeCase {
    const char *file;
    int codec;
    int width, height;
};

static void expect_size(const SizeCase &c, const std::string &data)
{
    int w = 0, h = 0;
    avc_parse_video_size(c.codec, (const uint8_t *)data.data(), (int)data.size(), &w, &h);
    EXPECT_EQ(c.width, w) << c.file;
    EXPECT_EQ(c.height, h) << c.file;
}

TEST(VideoSize, FromEncoderOutput)
{
    const SizeCase cases[] = {
        {"h264_1080.264", VIDEO_CODEC_H264, 1920, 1080},       // 68 MB rows, crop 4
        {"h264_interlaced.264", VIDEO_CODEC_H264, 1920, 1080}, // 34 map units, crop 2
        {"h265_360.265", VIDEO_CODEC_H265, 640, 368},          // window not subtracted
        {"h265_sublayers.265", VIDEO_CODEC_H265, 640, 368},
        {"mpeg4_360.m4v", VIDEO_CODEC_MP4, 640, 360},
        {"jpeg/001.jpg", VIDEO_CODEC_JPEG, 320, 240},
    };
    for (const auto &c : cases) {
        std::string data = tk_read(fixture(c.file));
        ASSERT_FALSE(data.empty()) << c.file;
        expect_size(c, data.substr(0, 4096));
    }
}

TEST(VideoSize, JpegMarkers)
{
    std::string jpg = tk_read(fixture("jpeg/001.jpg"));
    ASSERT_EQ(0xE0, (uint8_t)jpg[3]); // APP0 before SOF0
    size_t sof = jpg.find("\xFF\xC0");
    ASSERT_NE(std::string::npos, sof);
    std::string progressive = jpg;
    progressive[sof + 1] = (char)0xC2;
    expect_size({"progressive", VIDEO_CODEC_JPEG, 0, 0}, progressive);
    // Garbage and a walk that runs off the end give no size, and no crash.
    expect_size({"garbage", VIDEO_CODEC_JPEG, 0, 0}, std::string(64, 'x'));
    expect_size({"huge segment", VIDEO_CODEC_JPEG, 0, 0},
                bytes({0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}));
}

TEST(VideoSize, H265Failures)
{
    std::string dir = tk_tempdir();
    log_set_level(LOG_TRACE);
    log_init((dir + "/b.log").c_str());
    std::string es = tk_read(fixture("h265_sublayers.265"));
    std::string sps = param_sets(es, VIDEO_CODEC_H265)[33];
    ASSERT_FALSE(sps.empty());
    size_t hdr = sps[2] == 1 ? 3 : 4;
    // sps_max_sub_layers_minus1 sits in bits 4..6 of the first payload byte.
    std::string seven = sps;
    seven[hdr + 2] = (char)(((uint8_t)seven[hdr + 2] & 0xF1) | (7 << 1));
    expect_size({"7 sub-layers", VIDEO_CODEC_H265, 0, 0}, seven);
    EXPECT_NE(
        std::string::npos,
        tk_read(dir + "/b-1.log").find("h265_parser_parse, sps_max_sub_layers_minus1[7]>6!!!"));
    // An SPS longer than 512 bytes gives no size and no message.
    std::string log_before = tk_read(dir + "/b-1.log");
    std::string longsps = sps + std::string(600, '\x55');
    expect_size({"long sps", VIDEO_CODEC_H265, 0, 0}, longsps);
    EXPECT_EQ(log_before, tk_read(dir + "/b-1.log"));
    // A bad SPS is passed over for a later good one.
    int w = 0, h = 0;
    std::string both = seven + sps;
    avc_parse_video_size(VIDEO_CODEC_H265, (const uint8_t *)both.data(), (int)both.size(), &w, &h);
    EXPECT_EQ(640, w);
    log_close();
    tk_rmtree(dir);
}

TEST(VideoSize, Mpeg4VolWithFixedRate)
{
    // VOL: random_accessible 0, type 1, no id, aspect 1, no control,
    // rectangular, marker, resolution 9, marker, fixed rate 1 with a 4-bit
    // increment, marker, width 352, marker, height 288, marker.
    std::vector<std::pair<uint32_t, int>> fields = {
        {0, 1}, {1, 8}, {0, 1}, {1, 4}, {0, 1},    {0, 2}, {1, 1},    {9, 16},
        {1, 1}, {1, 1}, {5, 4}, {1, 1}, {352, 13}, {1, 1}, {288, 13}, {1, 1}};
    std::string bits;
    for (auto f : fields)
        for (int i = f.second - 1; i >= 0; i--)
            bits += ((f.first >> i) & 1) ? '1' : '0';
    while (bits.size() % 8)
        bits += '0';
    std::string vol = bytes({0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0x20});
    for (size_t i = 0; i < bits.size(); i += 8)
        vol += (char)std::stoi(bits.substr(i, 8), nullptr, 2);
    vol += bytes({0, 0, 1, 0xB6, 0x10});
    expect_size({"vol", VIDEO_CODEC_MP4, 352, 288}, vol);
    expect_size({"no vol", VIDEO_CODEC_MP4, 0, 0}, bytes({0, 0, 1, 0xB6, 1, 2, 3, 4}));
}

TEST(VideoSize, TruncatedAndShortInput)
{
    std::string es = tk_read(fixture("h264_1080.264"));
    std::string sps = param_sets(es, VIDEO_CODEC_H264)[7];
    // A truncated SPS still yields a size from the fields present: cut
    // before the cropping fields, the coded size remains.
    int w = 0, h = 0;
    avc_parse_video_size(VIDEO_CODEC_H264, (const uint8_t *)sps.data(), 13, &w, &h);
    EXPECT_EQ(1920, w);
    EXPECT_EQ(1088, h);
    w = h = 0;
    avc_parse_video_size(VIDEO_CODEC_H264, (const uint8_t *)sps.data(), 9, &w, &h);
    EXPECT_GT(w, 0);
    // Four bytes or fewer, or null: ignored.
    w = h = 7;
    avc_parse_video_size(VIDEO_CODEC_H264, (const uint8_t *)sps.data(), 4, &w, &h);
    avc_parse_video_size(VIDEO_CODEC_H264, nullptr, 100, &w, &h);
    EXPECT_EQ(7, w);
    EXPECT_EQ(7, h);
}

// A High-profile SPS of a 16x16 picture whose scaling list 0 holds the
// given delta_scale values (16 codes, zeros added), start code first.
static std::string sps_with_scaling(std::vector<int> deltas)
{
    deltas.resize(16, 0);
    // sps_id 0, chroma 4:2:0, 8-bit depths, no bypass, matrix present, list 0.
    std::string bits = "1"
                       "010"
                       "1"
                       "1"
                       "0"
                       "1"
                       "1";
    for (int d : deltas) {
        uint32_t k = d > 0 ? 2u * (uint32_t)d - 1 : 2u * (uint32_t)-d; // se(v) to ue(v)
        int n = 0;
        while (((k + 1) >> (n + 1)) != 0)
            n++;
        bits += std::string((size_t)n, '0');
        for (int i = n; i >= 0; i--)
            bits += (((k + 1) >> i) & 1) ? '1' : '0';
    }
    // Lists 1-7 absent; frame_num 4 bits, POC type 0, 1 reference, one
    // macroblock each way, frames only, 8x8 inference, no crop, no VUI.
    bits += "0000000"
            "1"
            "1"
            "1"
            "1"
            "0"
            "1"
            "1"
            "1"
            "1"
            "0"
            "0"
            "1";
    while (bits.size() % 8)
        bits += '0';
    std::string sps = bytes({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f});
    for (size_t i = 0; i < bits.size(); i += 8)
        sps += (char)std::stoi(bits.substr(i, 8), nullptr, 2);
    return sps;
}

// delta_scale is bounded to -128..127 and an Exp-Golomb code never holds
// more than 32 bits: an SPS outside either gives no size.
TEST(VideoSize, H264ScalingListBounds)
{
    struct {
        SizeCase c;
        std::string sps;
    } cases[] = {
        // Found by fuzzing: a 62-bit delta_scale code overflowed the sum.
        {{"fuzzed", VIDEO_CODEC_H264, 0, 0},
         bytes({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xad, 0x80, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                0xfe, 0xff, 0xff})},
        {{"delta 128", VIDEO_CODEC_H264, 0, 0}, sps_with_scaling({128})},
        {{"delta -129", VIDEO_CODEC_H264, 0, 0}, sps_with_scaling({20, -129})},
        {{"deltas -128, 127", VIDEO_CODEC_H264, 16, 16}, sps_with_scaling({-128, 127, -3})},
        {{"no deltas", VIDEO_CODEC_H264, 16, 16}, sps_with_scaling({})},
    };
    for (const auto &c : cases) {
        expect_size(c.c, c.sps);
    }
}

TEST(Bits, ReaderStopsAtEnd)
{
    const uint8_t d[] = {0x80}; // ue = 0, then zeros
    BITREADER br;
    bits_init(&br, d, 1);
    EXPECT_EQ(0u, bits_read_ue(&br));
    EXPECT_EQ(0u, bits_read(&br, 20));
    EXPECT_EQ(0u, bits_read_ue(&br));       // past the end: a missing field
    const uint8_t z[] = {0, 0, 0, 0, 0, 0}; // 32 leading zeros inside the data
    bits_init(&br, z, sizeof(z));
    EXPECT_EQ(0u, br.overlong);
    EXPECT_EQ(0xFFFFFFFFu, bits_read_ue(&br));
    EXPECT_EQ(1u, br.overlong);
    const uint8_t e[] = {0x38}; // 00111 -> ue 6 -> se -3
    bits_init(&br, e, 1);
    EXPECT_EQ(-3, bits_read_se(&br));
}
