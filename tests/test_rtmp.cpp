// Unit tests of the RTMP source: FLV tag bodies made by hand (video and
// audio tags, configuration records, metadata), the source's handling of a
// message sequence (ready events, one frame per tag, its time line), and
// the URL forms librtmp reads.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" {
#include <librtmp/rtmp.h>
}

#include "base/util.h"
#include "bitstream/nalu.h"
#include "core/rua.h"
#include "media/audio_codec.h"
#include "sources/flv_tag.h"
#include "sources/rtmp_client.h"
#include "tests/testkit.h"

typedef std::vector<uint8_t> Bytes;

// Joins the parts in the order given. An empty part adds nothing, so callers can grow a buffer
// from an empty one with cat({r, ...}).
static Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Big-endian, as FLV, AMF and the configuration records store their lengths: 0x0102 gives {0x01,
// 0x02}. Bits above the sixteenth are dropped, so a length has to stay below 65536 to survive.
static Bytes be16(size_t n)
{
    return {(uint8_t)(n >> 8), (uint8_t)n};
}

// Big-endian as well. It serves as the four-byte unit length in video tags and as the count of AMF
// arrays.
static Bytes be32(size_t n)
{
    return {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
}

// The first n bytes of b; n < 0 drops -n bytes from its end.
static Bytes head(const Bytes &b, long n)
{
    // For a 22-byte record, n = -2 keeps 20 bytes and n = 20 keeps the same 20. The result must
    // not exceed b.size(), because the copy below runs to b.begin() + k with no check.
    size_t k = n >= 0 ? (size_t)n : b.size() - (size_t)-n;
    return Bytes(b.begin(), b.begin() + (long)k);
}

// The start code expected in front of each unit once length-prefixed data has become Annex B.
static const Bytes kSc = {0, 0, 0, 1};
static const Bytes kSps = {0x67, 0x42, 0xc0, 0x1e, 0xda, 0x02, 0x80};
// Differs from kSps in its profile and level bytes, so a record built on it counts as a changed
// configuration.
static const Bytes kSps2 = {0x67, 0x64, 0x00, 0x28, 0xac};
static const Bytes kPps = {0x68, 0xce, 0x3c, 0x80};
static const Bytes kVps = {0x40, 0x01, 0x0c, 0x01};
static const Bytes kHSps = {0x42, 0x01, 0x01, 0x01, 0x60};
static const Bytes kHPps = {0x44, 0x01, 0xc1};
static const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
// An SEI unit. It travels in front of a slice to show that units which are not slices stay in the
// frame, in their order.
static const Bytes kSei = {0x06, 0x05, 0x01, 0xaa, 0x80};

// Builds an AVCDecoderConfigurationRecord. The length size is stored minus one in the low two
// bits: 4 gives 0xff, 2 gives 0xfd. The SPS count sits in the low five bits, so one SPS gives
// 0xe1. The profile and level bytes stay 42 c0 1e whichever SPS is passed. With kSps and kPps the
// record is 6 + 9 + 1 + 6 = 22 bytes.
static Bytes avc_record(std::vector<Bytes> sps, std::vector<Bytes> pps, int len_size = 4)
{
    Bytes r = {0x01, 0x42, 0xc0, 0x1e, (uint8_t)(0xfc | (len_size - 1)),
               (uint8_t)(0xe0 | sps.size())};
    for (const auto &s : sps)
        r = cat({r, be16(s.size()), s});
    r.push_back((uint8_t)pps.size());
    for (const auto &p : pps)
        r = cat({r, be16(p.size()), p});
    return r;
}

// Builds an HEVCDecoderConfigurationRecord with one array each for VPS, SPS and PPS. array_flags
// goes into the high bits of the array's type byte: 0x80 (array complete) with type 32 gives 0xa0.
// A reader that does not mask the type down to six bits would miss the sets in that form.
static Bytes hevc_record(uint8_t array_flags)
{
    // The fixed part is 22 bytes and the array count follows as the 23rd, so a record cut to 20
    // bytes ends before any array is announced.
    Bytes r(22, 0);
    r[0] = 1;
    r[21] = 0x0f; // four-byte lengths
    r.push_back(3);
    // 32, 33 and 34 are the HEVC unit types of VPS, SPS and PPS.
    for (auto &[type, unit] : std::vector<std::pair<int, Bytes>>{{32, kVps}, {33, kHSps},
                                                                 {34, kHPps}})
        r = cat({r, {(uint8_t)(array_flags | type)}, be16(1), be16(unit.size()), unit});
    return r;
}

// Good records must yield every parameter set as Annex B in record order, together with the unit
// length size. Bad ones must return -1 and leave no sets behind. The truncated rows cut into the
// last PPS, so the parser has already met a complete SPS by the time it has to fail.
TEST(FlvConfig, RecordsTable)
{
    struct Case {
        const char *name;
        int codec;
        Bytes rec;
        bool ok;
        // Left out in the rows that fail, which makes it and sets zero and empty; the loop does
        // not look at them there.
        int len_size;
        Bytes sets; // every set, Annex B
    } cases[] = {
        {"avc", VIDEO_CODEC_H264, avc_record({kSps}, {kPps}), true, 4, cat({kSc, kSps, kSc, kPps})},
        {"avc two sps", VIDEO_CODEC_H264, avc_record({kSps, kSps2}, {kPps}, 2), true, 2,
         cat({kSc, kSps, kSc, kSps2, kSc, kPps})},
        {"avc truncated", VIDEO_CODEC_H264,
         head(avc_record({kSps}, {kPps}), -2), false},
        {"avc without pps", VIDEO_CODEC_H264, avc_record({kSps}, {}), false},
        {"avc not a record", VIDEO_CODEC_H264, {0x00, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0x00}, false},
        {"hevc", VIDEO_CODEC_H265, hevc_record(0x00), true, 4, cat({kSc, kVps, kSc, kHSps, kSc, kHPps})},
        {"hevc complete arrays", VIDEO_CODEC_H265, hevc_record(0x80), true, 4,
         cat({kSc, kVps, kSc, kHSps, kSc, kHPps})},
        {"hevc truncated", VIDEO_CODEC_H265,
         head(hevc_record(0x80), -1), false},
        {"hevc header only", VIDEO_CODEC_H265, head(hevc_record(0), 20), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FLV_VCFG cfg;
        // Clearing first gives the failure check below its meaning: a nonzero sets_len can then
        // come only from the parser.
        memset(&cfg, 0, sizeof(cfg));
        int ret = flv_video_config(c.codec, c.rec.data(), (int)c.rec.size(), &cfg);
        ASSERT_EQ(c.ok ? 0 : -1, ret);
        if (!c.ok) {
            EXPECT_EQ(0, cfg.sets_len); // nothing half-taken
            continue;
        }
        EXPECT_EQ(c.len_size, cfg.nal_len_size);
        EXPECT_EQ(c.sets, Bytes(cfg.sets, cfg.sets + cfg.sets_len));
        // With two SPS in the record, sps holds the first alone, while sets holds both.
        EXPECT_EQ(cat({kSc, c.codec == VIDEO_CODEC_H264 ? kSps : kHSps}),
                  Bytes(cfg.sps, cfg.sps + cfg.sps_len));
        EXPECT_EQ(cat({kSc, c.codec == VIDEO_CODEC_H264 ? kPps : kHPps}),
                  Bytes(cfg.pps, cfg.pps + cfg.pps_len));
        // H.264 has no VPS, so vps_len must be 0 for it.
        EXPECT_EQ(c.codec == VIDEO_CODEC_H265 ? cat({kSc, kVps}) : Bytes(),
                  Bytes(cfg.vps, cfg.vps + cfg.vps_len));
    }
}

// In a classic tag the first byte holds the frame type (1 key, 2 inter) above the codec id (7 AVC,
// 12 HEVC), then come a packet type and a 24-bit composition time. In the enhanced form the top
// bit is set, the low four bits are the packet type and a FourCC follows. Packet type 3 (0xa3)
// carries no composition time, so its units start three bytes earlier than those of type 1 (0x91).
TEST(FlvVideo, TagsTable)
{
    struct Case {
        const char *name;
        Bytes body;
        // cts is a signed 24-bit value in milliseconds: 00 00 28 is 40, and ff ff d8 is 0xffffd8 -
        // 0x1000000 = -40. Without sign extension the second would read as 16777176.
        int ret, kind, codec, key, cts;
        // In the row "annex b unit inside" the length covers a start code as well (4 + 5 = 9), and
        // the output must still hold one start code, not two.
        Bytes annexb; // the units as Annex B (frames only)
    } cases[] = {
        {"avc key, one unit", cat({{0x17, 0x01, 0, 0, 0}, be32(kIdr.size()), kIdr}), 0,
         FLV_V_FRAME, VIDEO_CODEC_H264, 1, 0, cat({kSc, kIdr})},
        {"avc, sei and slice", cat({{0x17, 0x01, 0, 0, 0x28}, be32(kSei.size()), kSei,
                                    be32(kIdr.size()), kIdr}),
         0, FLV_V_FRAME, VIDEO_CODEC_H264, 1, 40, cat({kSc, kSei, kSc, kIdr})},
        {"avc inter, negative cts", cat({{0x27, 0x01, 0xff, 0xff, 0xd8}, be32(5), {0x41, 1, 2, 3, 4}}),
         0, FLV_V_FRAME, VIDEO_CODEC_H264, 0, -40, {0, 0, 0, 1, 0x41, 1, 2, 3, 4}},
        {"annex b unit inside", cat({{0x17, 0x01, 0, 0, 0}, be32(4 + kIdr.size()), kSc, kIdr}), 0,
         FLV_V_FRAME, VIDEO_CODEC_H264, 1, 0, cat({kSc, kIdr})},
        {"avc sequence header", cat({{0x17, 0x00, 0, 0, 0}, avc_record({kSps}, {kPps})}), 0,
         FLV_V_CONFIG, VIDEO_CODEC_H264, 1, 0, {}},
        {"hevc codec id 12", cat({{0x1c, 0x01, 0, 0, 0}, be32(3), {0x26, 0x01, 0xaf}}), 0,
         FLV_V_FRAME, VIDEO_CODEC_H265, 1, 0, {0, 0, 0, 1, 0x26, 0x01, 0xaf}},
        {"enhanced hvc1 coded frames", cat({{0x91, 'h', 'v', 'c', '1', 0, 0, 0}, be32(3), {0x26, 0x01, 0xaf}}),
         0, FLV_V_FRAME, VIDEO_CODEC_H265, 1, 0, {0, 0, 0, 1, 0x26, 0x01, 0xaf}},
        {"enhanced hvc1 frames without cts", cat({{0xa3, 'h', 'v', 'c', '1'}, be32(3), {0x02, 0x01, 0xd0}}),
         0, FLV_V_FRAME, VIDEO_CODEC_H265, 0, 0, {0, 0, 0, 1, 0x02, 0x01, 0xd0}},
        {"enhanced hvc1 sequence start", cat({{0x90, 'h', 'v', 'c', '1'}, hevc_record(0x80)}), 0,
         FLV_V_CONFIG, VIDEO_CODEC_H265, 1, 0, {}},
        {"enhanced av01", {0x91, 'a', 'v', '0', '1', 0, 0, 0, 1}, 0, FLV_V_IGNORE, 0, 1, 0, {}},
        {"vp6", {0x14, 0x00, 0x01}, 0, FLV_V_IGNORE, 0, 1, 0, {}},
        {"too short", {0x17, 0x01}, -1, 0, 0, 0, 0, {}},
        {"empty", {}, -1, 0, 0, 0, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FLV_VTAG t;
        ASSERT_EQ(c.ret, flv_video_tag(c.body.data(), (int)c.body.size(), &t));
        if (c.ret < 0)
            continue;
        EXPECT_EQ(c.kind, t.kind);
        EXPECT_EQ(c.codec, t.codec);
        // For an ignored codec just the kind and the codec value 0 are promised; key and cts are
        // not compared.
        if (c.kind == FLV_V_IGNORE)
            continue;
        EXPECT_EQ(c.key, t.key);
        EXPECT_EQ(c.cts, t.cts);
        // A configuration tag carries a record, not length-prefixed units, so the conversion below
        // does not apply to it.
        if (c.kind != FLV_V_FRAME)
            continue;
        // Two passes: the first checks the lengths and gives the output size, the second fills a
        // buffer of exactly that size. Both must report the same number. The length size is 4
        // because the frames above write their lengths with be32.
        int n = flv_annexb_size(t.data, t.len, 4);
        ASSERT_EQ((int)c.annexb.size(), n);
        Bytes out(n);
        ASSERT_EQ(n, flv_annexb_write(t.data, t.len, 4, out.data()));
        EXPECT_EQ(c.annexb, out);
    }
}

// The size pass is where malformed units are caught, before a buffer exists. The rows declare 9
// bytes where 5 follow, declare an empty unit in front of a good one, stop inside the length
// field, and ask for a five-byte length size.
TEST(FlvVideo, UnitLengthsThatDoNotAddUpAreRefused)
{
    struct Case {
        const char *name;
        Bytes units;
        int len_size;
    } cases[] = {
        {"past the end", cat({be32(9), kIdr}), 4},
        {"zero length", cat({be32(0), be32(kIdr.size()), kIdr}), 4},
        {"cut length field", {0x00, 0x00}, 4},
        {"bad length size", cat({be32(kIdr.size()), kIdr}), 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(-1, flv_annexb_size(c.units.data(), (int)c.units.size(), c.len_size));
    }
    // Two-byte lengths grow by two bytes a unit.
    Bytes two = cat({be16(kIdr.size()), kIdr, be16(kSei.size()), kSei});
    // Two units of 5 bytes: 2 * (2 + 5) = 14 bytes in, 2 * (4 + 5) = 18 out. An output buffer
    // sized like the input would be too small here, unlike with four-byte lengths.
    EXPECT_EQ((int)(8 + kIdr.size() + kSei.size()), flv_annexb_size(two.data(), (int)two.size(), 2));
}

// The high four bits of the first byte are the sound format (10 AAC, 7 A-law, 8 mu-law, 2 MP3) and
// the lowest bit is stereo. AAC has a second header byte, 0 for a configuration and 1 for raw
// data, so its payload starts at offset 2 and that of G.711 at offset 1.
TEST(FlvAudio, TagsAndAacConfigsTable)
{
    struct Case {
        const char *name;
        Bytes body;
        // channels and rate of an AAC row come from its AudioSpecificConfig: 5 bits object type, 4
        // bits frequency index, 4 bits channels. 12 10 reads 00010 0100 0010, which is type 2,
        // index 4 (44100) and 2 channels; 15 88 has index 11 (8000) and 1 channel. The zeros in
        // the raw AAC row are not compared.
        int ret, kind, codec, channels, rate;
        int payload; // bytes after the header
    } cases[] = {
        {"aac 44100 stereo", {0xaf, 0x00, 0x12, 0x10}, 0, FLV_A_CONFIG, AUDIO_CODEC_AAC, 2, 44100, 2},
        {"aac 48000 stereo", {0xaf, 0x00, 0x11, 0x90}, 0, FLV_A_CONFIG, AUDIO_CODEC_AAC, 2, 48000, 2},
        {"aac 8000 mono", {0xaf, 0x00, 0x15, 0x88}, 0, FLV_A_CONFIG, AUDIO_CODEC_AAC, 1, 8000, 2},
        {"aac raw", {0xaf, 0x01, 0x21, 0x10, 0x05}, 0, FLV_A_FRAME, AUDIO_CODEC_AAC, 0, 0, 3},
        {"g711 a-law mono", {0x72, 0xd5, 0xd5}, 0, FLV_A_FRAME, AUDIO_CODEC_G711A, 1, 0, 2},
        {"g711 a-law stereo bit", {0x73, 0xd5, 0xd5}, 0, FLV_A_FRAME, AUDIO_CODEC_G711A, 2, 0, 2},
        {"g711 mu-law mono", {0x82, 0xff, 0xff, 0xff}, 0, FLV_A_FRAME, AUDIO_CODEC_G711U, 1, 0, 3},
        {"mp3 is not recorded", {0x2f, 0xff, 0xfb}, 0, FLV_A_IGNORE, 0, 0, 0, 0},
        {"aac too short", {0xaf}, -1, 0, 0, 0, 0, 0},
        {"empty", {}, -1, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FLV_ATAG t;
        ASSERT_EQ(c.ret, flv_audio_tag(c.body.data(), (int)c.body.size(), &t));
        if (c.ret < 0)
            continue;
        EXPECT_EQ(c.kind, t.kind);
        EXPECT_EQ(c.codec, t.codec);
        if (c.kind == FLV_A_IGNORE)
            continue;
        EXPECT_EQ(c.payload, t.len);
        if (c.kind == FLV_A_CONFIG) {
            int rate = 0, ch = 0;
            // Tag and configuration are parsed in two steps: the tag parser finds the payload, and
            // this call reads rate and channels from it.
            ASSERT_EQ(0, flv_aac_config(t.data, t.len, &rate, &ch));
            EXPECT_EQ(c.rate, rate);
            EXPECT_EQ(c.channels, ch);
        } else if (c.codec != AUDIO_CODEC_AAC) {
            // G.711 has no configuration, so the channel count has to come from the stereo bit of
            // the tag itself.
            EXPECT_EQ(c.channels, t.channels);
        }
    }
    int rate = 0, ch = 0;
    // 16 90 reads 00010 1101 0010. Indexes 13 and 14 are reserved and have no rate, so the call
    // has to fail although the channel field is valid.
    const uint8_t bad_index[] = {0x16, 0x90}; // frequency index 13
    EXPECT_EQ(-1, flv_aac_config(bad_index, 2, &rate, &ch));
    const uint8_t one[] = {0x12};
    EXPECT_EQ(-1, flv_aac_config(one, 1, &rate, &ch));
}

// An AMF0 string value: marker 0x02, a 16-bit length, then the bytes without a terminator.
// "onMetaData" takes 1 + 2 + 10 = 13 bytes.
static Bytes amf_str(const std::string &s)
{
    return cat({{0x02}, be16(s.size()), Bytes(s.begin(), s.end())});
}

// An AMF0 number: marker 0x00 and a big-endian IEEE double, nine bytes in all. 1.0 gives 00 3f f0
// followed by six zero bytes.
static Bytes amf_num(double v)
{
    uint64_t u;
    // Copying the bits into an integer lets the shifts below write the high byte first whatever
    // the byte order of the host.
    memcpy(&u, &v, 8);
    Bytes b = {0x00};
    for (int i = 7; i >= 0; i--)
        b.push_back((uint8_t)(u >> (8 * i)));
    return b;
}

// A property of an object: its name has a length but no type marker, while the value brings its
// own marker.
static Bytes amf_prop(const std::string &name, const Bytes &value)
{
    return cat({be16(name.size()), Bytes(name.begin(), name.end()), value});
}

// Ends an object or an ECMA array: an empty property name (length 0) followed by the marker 9.
static const Bytes kEnd = {0, 0, 9};

// Metadata comes as a plain object, as an ECMA array, or behind "@setDataFrame", and all three
// must give the same fields. The array counts of 9 and 0 do not match the ten properties that
// follow, so the walk has to go by the end marker and not by the count.
TEST(FlvMeta, ObjectsArraysAndBadInput)
{
    // The nested object has its own width of 1, which must not replace the outer 1280. The string
    // value and the nested object also have to be stepped over correctly for the later properties
    // to be found. stereo is false here, hence the one channel expected below.
    Bytes props = cat({amf_prop("duration", amf_num(0)), amf_prop("width", amf_num(1280)),
                       amf_prop("height", amf_num(720)), amf_prop("framerate", amf_num(29.97)),
                       amf_prop("videocodecid", amf_num(7)),
                       amf_prop("encoder", amf_str("Lavf59")),
                       amf_prop("nested", cat({{0x03}, amf_prop("width", amf_num(1)), kEnd})),
                       amf_prop("audiosamplerate", amf_num(48000)),
                       amf_prop("stereo", {0x01, 0x00}), amf_prop("audiocodecid", amf_num(10)),
                       kEnd});
    struct Case {
        const char *name;
        Bytes body;
        int ret;
        // 0 stands for a value the metadata did not give. Codec ids come as FLV numbers (7, 12,
        // 10, 8) or as a FourCC packed into a number: 0x68766331 is the bytes 'h' 'v' 'c' '1'. The
        // row "cut inside" keeps 40 bytes: 13 for the name, 1 marker, 19 for duration and 7 for
        // the name "width", so the data ends just before that value.
        int width, height, vcodec, acodec, rate, channels;
    } cases[] = {
        {"object", cat({amf_str("onMetaData"), {0x03}, props}), 0, 1280, 720, VIDEO_CODEC_H264,
         AUDIO_CODEC_AAC, 48000, 1},
        {"ecma array", cat({amf_str("onMetaData"), {0x08}, be32(9), props}), 0, 1280, 720,
         VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 48000, 1},
        {"@setDataFrame", cat({amf_str("@setDataFrame"), amf_str("onMetaData"), {0x08}, be32(0), props}),
         0, 1280, 720, VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 48000, 1},
        {"hvc1 fourcc", cat({amf_str("onMetaData"), {0x03},
                             amf_prop("videocodecid", amf_num(0x68766331)), kEnd}),
         0, 0, 0, VIDEO_CODEC_H265, 0, 0, 0},
        {"hevc id 12, g711", cat({amf_str("onMetaData"), {0x03}, amf_prop("videocodecid", amf_num(12)),
                                  amf_prop("audiocodecid", amf_num(8)), kEnd}),
         0, 0, 0, VIDEO_CODEC_H265, AUDIO_CODEC_G711U, 0, 0},
        {"cut inside", head(cat({amf_str("onMetaData"), {0x03}, props}), 40), -1},
        {"string longer than the message", {0x02, 0xff, 0xff, 'o', 'n'}, -1},
        {"unknown type", {0x0d, 0x00}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FLV_META m;
        ASSERT_EQ(c.ret, flv_metadata(c.body.data(), (int)c.body.size(), &m));
        if (c.ret < 0)
            continue;
        EXPECT_EQ(c.width, m.width);
        EXPECT_EQ(c.height, m.height);
        EXPECT_EQ(c.vcodec, m.video_codec);
        EXPECT_EQ(c.acodec, m.audio_codec);
        EXPECT_EQ(c.rate, m.sample_rate);
        EXPECT_EQ(c.channels, m.channels);
    }
    // Objects nested past any sane depth end the walk, not the stack.
    Bytes deep = amf_str("onMetaData");
    deep.push_back(0x03);
    // Four bytes a level (00 01 'a' 03), none of them closed, so 100000 levels make a message of
    // about 400 KB. A reader that recursed once a level would need that many stack frames.
    Bytes level = amf_prop("a", {0x03});
    for (int i = 0; i < 100000; i++)
        deep.insert(deep.end(), level.begin(), level.end());
    FLV_META m;
    EXPECT_EQ(-1, flv_metadata(deep.data(), (int)deep.size(), &m));
}

// Commands are handed to librtmp's recursive AMF reader only when their
// values nest as commands do.
TEST(FlvMeta, CommandNesting)
{
    // Builds a command whose argument opens the given number of containers and closes none. The
    // first object is a bare marker, since a command's arguments have no names; each deeper one is
    // the property "a" of the object around it. A strict array needs no names: marker 0x0a, the
    // count 1, then the next array as its one element.
    auto nest = [](int levels, uint8_t marker) {
        Bytes b = cat({amf_str("_result"), amf_num(1)});
        for (int i = 0; i < levels; i++) {
            if (marker == 0x0a) { // strict array of one value
                b.push_back(0x0a);
                Bytes one = be32(1);
                b.insert(b.end(), one.begin(), one.end());
            } else {
                Bytes level = marker == 0x03 && i == 0 ? Bytes{0x03} : amf_prop("a", {0x03});
                b.insert(b.end(), level.begin(), level.end());
            }
        }
        return b;
    };
    // A normal connect reply, with the properties object, the information object holding an ECMA
    // array, and a closing null (0x05). It has to pass, or no connection could be made.
    Bytes result = cat({amf_str("_result"), amf_num(1), {0x03},
                        amf_prop("fmsVer", amf_str("FMS/3,0,1,123")), kEnd, {0x03},
                        amf_prop("code", amf_str("NetConnection.Connect.Success")),
                        amf_prop("data", cat({{0x08}, be32(1), amf_prop("v", amf_num(3)), kEnd})),
                        kEnd, {0x05}});
    struct Case {
        const char *name;
        Bytes body;
        // The answer is about nesting, not completeness. The reply cut to 30 bytes ends inside the
        // length of the fmsVer string and still passes, as does an empty body. The limit itself is
        // not pinned down: 20 levels must pass and 100000 must not. An AMF3 value (marker 0x11) is
        // refused at any depth.
        bool ok;
    } cases[] = {
        {"connect answer", result, true},
        {"objects 20 deep", nest(20, 0x03), true},
        {"objects 100000 deep", nest(100000, 0x03), false},
        {"strict arrays 100000 deep", nest(100000, 0x0a), false},
        {"AMF3 value", cat({amf_str("_result"), amf_num(1), {0x11, 0x0a, 0x0b, 0x01}}), false},
        {"cut short", head(result, 30), true},
        {"empty", {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.ok, flv_amf_nesting_ok(c.body.data(), (int)c.body.size()));
    }
}

// What a client hands the core for a sequence of messages.
struct Sink {
    // video_ms[i] belongs to video[i], and audio_ms[i] to audio[i], because one callback pushes
    // both. There is no lock, so the tests that start the client's thread read events after
    // rtmp_stop has returned.
    std::vector<int> events;
    std::vector<Bytes> video, audio;
    std::vector<int64_t> video_ms, audio_ms;
};

static void sink_event(int event, void *user)
{
    ((Sink *)user)->events.push_back(event);
}

// Copies the bytes, so that a test can compare frames after the client has moved on to later
// messages.
static int sink_video(uint8_t *data, int len, int64_t ms, void *user)
{
    ((Sink *)user)->video.push_back(Bytes(data, data + len));
    ((Sink *)user)->video_ms.push_back(ms);
    return 0;
}

static int sink_audio(uint8_t *data, int len, int64_t ms, void *user)
{
    ((Sink *)user)->audio.push_back(Bytes(data, data + len));
    ((Sink *)user)->audio_ms.push_back(ms);
    return 0;
}

// Feeds messages straight into rtmp_media_message, with no connection and no thread, so the hooks
// have run by the time msg returns and a test can look at the sink between two messages.
class RtmpClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Initialise first, then set the hooks: c.hooks is part of the structure being
        // initialised.
        rtmp_init(&c);
        const SRC_HOOKS hooks = {sink_event, sink_video, sink_audio, &sink};
        src_hooks_set(&c.hooks, &hooks);
    }
    void TearDown() override { rtmp_destroy(&c); }
    // type is the RTMP message type: 8 audio, 9 video, 18 data (metadata). ts is the 32-bit stamp
    // in milliseconds. The tests rely on -1 as the result that ends the connection.
    int msg(int type, const Bytes &b, uint32_t ts)
    {
        return rtmp_media_message(&c, type, b.data(), (int)b.size(), ts);
    }
    // Announces H.264 and AAC as asked. What is announced decides whether the client holds its
    // ready events back for a second track.
    Bytes meta(bool video, bool audio)
    {
        Bytes p;
        if (video)
            p = cat({p, amf_prop("videocodecid", amf_num(7)), amf_prop("framerate", amf_num(25))});
        if (audio)
            p = cat({p, amf_prop("audiocodecid", amf_num(10))});
        return cat({amf_str("onMetaData"), {0x03}, p, kEnd});
    }
    // One AVC tag with composition time 0 and any number of units. The lengths are four bytes wide
    // to match avc_record's default; a record with len_size 2 would make the client misread these
    // frames.
    Bytes frame(bool key, const std::vector<Bytes> &units)
    {
        Bytes b = {(uint8_t)(key ? 0x17 : 0x27), 0x01, 0, 0, 0};
        for (const auto &u : units)
            b = cat({b, be32(u.size()), u});
        return b;
    }
    CRtmpClient c;
    Sink sink;
};

TEST_F(RtmpClientTest, OneTagIsOneFrameAndFilesOpenWithTheSets)
{
    ASSERT_EQ(0, msg(18, meta(true, true), 0));
    ASSERT_EQ(0, msg(9, cat({{0x17, 0, 0, 0, 0}, avc_record({kSps}, {kPps})}), 0));
    EXPECT_TRUE(sink.events.empty()); // the audio configuration is still to come
    ASSERT_EQ(0, msg(8, {0xaf, 0x00, 0x12, 0x10}, 0));
    // Both events come with the last missing configuration, video first.
    EXPECT_EQ((std::vector<int>{RTMP_EVE_VIDEOREADY, RTMP_EVE_AUDIOREADY}), sink.events);
    EXPECT_EQ(25, (int)c.framerate);
    EXPECT_EQ(44100, c.sample_rate);
    ASSERT_EQ(0, msg(9, frame(true, {kSei, kIdr}), 40));
    ASSERT_EQ(0, msg(9, frame(false, {{0x41, 0x9a}, {0x41, 0x9b}}), 80));
    ASSERT_EQ(0, msg(8, {0xaf, 0x01, 0x21, 0x10}, 46));
    ASSERT_EQ(2u, sink.video.size());
    // The key frame gets SPS and PPS in front although its tag holds neither. The inter frame
    // after it has two slices in one tag and stays one frame, without sets.
    EXPECT_EQ(cat({kSc, kSps, kSc, kPps, kSc, kSei, kSc, kIdr}), sink.video[0]);
    EXPECT_EQ(cat({kSc, {0x41, 0x9a}, kSc, {0x41, 0x9b}}), sink.video[1]);
    EXPECT_EQ((std::vector<int64_t>{40, 80}), sink.video_ms);
    ASSERT_EQ(1u, sink.audio.size());
    EXPECT_EQ((Bytes{0x21, 0x10}), sink.audio[0]);
    // A changed configuration ends the connection (the file declares the old one).
    EXPECT_EQ(-1, msg(9, cat({{0x17, 0, 0, 0, 0}, avc_record({kSps2}, {kPps})}), 120));
    // A truncated one as well.
    EXPECT_EQ(-1, msg(9, head(cat({{0x17, 0, 0, 0, 0}, avc_record({kSps}, {kPps})}), -3), 120));
}

TEST_F(RtmpClientTest, VideoOnlyAndAudioOnlyStreamsDoNotWait)
{
    ASSERT_EQ(0, msg(18, meta(true, false), 0));
    ASSERT_EQ(0, msg(9, cat({{0x17, 0, 0, 0, 0}, avc_record({kSps}, {kPps})}), 0));
    EXPECT_EQ((std::vector<int>{RTMP_EVE_VIDEOREADY}), sink.events);
    ASSERT_EQ(0, msg(9, frame(true, {kIdr}), 0));
    EXPECT_EQ(1u, sink.video.size());

    // A second client, because the fixture's one has already been told of a video-only stream.
    CRtmpClient a;
    Sink s2;
    rtmp_init(&a);
    const SRC_HOOKS hooks = {sink_event, NULL, sink_audio, &s2};
    src_hooks_set(&a.hooks, &hooks);
    Bytes m = meta(false, true);
    ASSERT_EQ(0, rtmp_media_message(&a, 18, m.data(), (int)m.size(), 0));
    // 0x82 is mu-law and mono, and the three bytes after it are samples. The rate bits in that
    // byte are 0, so the 8000 expected below is the fixed G.711 rate and not something read from
    // the tag.
    const uint8_t g711[] = {0x82, 0xff, 0x7f, 0xff};
    ASSERT_EQ(0, rtmp_media_message(&a, 8, g711, 4, 0));
    EXPECT_EQ((std::vector<int>{RTMP_EVE_AUDIOREADY}), s2.events);
    EXPECT_EQ(AUDIO_CODEC_G711U, a.audio_codec);
    EXPECT_EQ(8000, a.sample_rate);
    EXPECT_EQ(1, a.channels);
    ASSERT_EQ(1u, s2.audio.size()); // the first tag is recorded too
    EXPECT_EQ((Bytes{0xff, 0x7f, 0xff}), s2.audio[0]);
    rtmp_destroy(&a);
}

// G.711 has no sequence header: its first tag, which ffmpeg's FLV puts
// after the first key frame, makes the sound known. What came before is
// held and handed on after the ready events, from the key frame on.
TEST_F(RtmpClientTest, FramesBeforeTheFirstG711TagAreHeldFromTheKeyFrame)
{
    // Built by hand because meta() can announce no sound but AAC. The number 7 means H.264 as a
    // video codec id and G.711 A-law as an audio one.
    Bytes m = cat({amf_str("onMetaData"), {0x03}, amf_prop("videocodecid", amf_num(7)),
                   amf_prop("audiocodecid", amf_num(7)), kEnd});
    ASSERT_EQ(0, msg(18, m, 0));
    ASSERT_EQ(0, msg(9, cat({{0x17, 0, 0, 0, 0}, avc_record({kSps}, {kPps})}), 0));
    ASSERT_EQ(0, msg(9, frame(false, {{0x41, 0x9a}}), 0)); // before any key frame: useless
    ASSERT_EQ(0, msg(9, frame(true, {kIdr}), 40));
    ASSERT_EQ(0, msg(9, frame(false, {{0x41, 0x9b}}), 80));
    EXPECT_TRUE(sink.events.empty());
    EXPECT_TRUE(sink.video.empty());
    const Bytes g711 = {0x72, 0xd5, 0xd5, 0xd5};
    ASSERT_EQ(0, msg(8, g711, 40));
    EXPECT_EQ((std::vector<int>{RTMP_EVE_VIDEOREADY, RTMP_EVE_AUDIOREADY}), sink.events);
    // Of three frames sent, two arrive: the inter frame at 0 came before any key frame and could
    // not be decoded. The held ones keep their own stamps, 40 and 80, instead of taking the time
    // of the audio tag that released them.
    ASSERT_EQ(2u, sink.video.size());
    EXPECT_EQ(cat({kSc, kSps, kSc, kPps, kSc, kIdr}), sink.video[0]);
    EXPECT_EQ((std::vector<int64_t>{40, 80}), sink.video_ms);
    ASSERT_EQ(1u, sink.audio.size());
    EXPECT_EQ((Bytes{0xd5, 0xd5, 0xd5}), sink.audio[0]);
    EXPECT_EQ(AUDIO_CODEC_G711A, c.audio_codec);
}

// The sink's times must rise strictly, and by at most 40 ms a frame, whatever the stamps do. 1080
// to 0 must not go backwards, and 80 to 900000 must not leave a gap of 15 minutes.
TEST_F(RtmpClientTest, TimeLineRisesThroughJumpsAndWraps)
{
    ASSERT_EQ(0, msg(18, meta(true, false), 0));
    ASSERT_EQ(0, msg(9, cat({{0x17, 0, 0, 0, 0}, avc_record({kSps}, {kPps})}), 0));
    // Stamps: steady, a publisher restart behind a relay (back to 0), a
    // jump ahead, the 32-bit wrap.
    const uint32_t stamps[] = {1000,      1040,       1080,        0,          40,
                               80,        900000,     900040,      0xFFFFFFD8, 0xFFFFFFFF,
                               0x00000010, 0x00000038};
    // These are inter frames with no key frame before them. With the one announced track already
    // configured nothing is held back, so each stamp gives one entry in video_ms and the indexes
    // below match those in stamps.
    for (uint32_t ts : stamps)
        ASSERT_EQ(0, msg(9, frame(false, {{0x41, 0x9a}}), ts));
    ASSERT_EQ(sizeof(stamps) / sizeof(stamps[0]), sink.video_ms.size());
    for (size_t i = 1; i < sink.video_ms.size(); i++) {
        int64_t step = sink.video_ms[i] - sink.video_ms[i - 1];
        EXPECT_GT(step, 0) << i;
        EXPECT_LE(step, 40) << i;
    }
    EXPECT_EQ(40, sink.video_ms[4] - sink.video_ms[3]); // the new base runs on
    // From 0xFFFFFFFF to 0x10 is 1 + 16 = 17 ms modulo 2^32. Taking the wrap for a restart would
    // lose this exact step.
    EXPECT_EQ(17, sink.video_ms[10] - sink.video_ms[9]); // across the wrap
}

// Runs each URL through rtmp_url_for_lib and then librtmp's own parser, so the table states what
// librtmp will really connect to. Port 0 means that the URL names none.
TEST(RtmpUrl, SchemesHostsAndMasking)
{
    struct Case {
        const char *url;
        int protocol;
        const char *host;
        int port;
        const char *app, *playpath;
    } cases[] = {
        {"rtmp://cam1.example/live/s1", RTMP_PROTOCOL_RTMP, "cam1.example", 0, "live", "s1"},
        {"rtmpt://10.0.0.7:8080/app/s", RTMP_PROTOCOL_RTMPT, "10.0.0.7", 8080, "app", "s"},
        {"rtmps://relay.example/live/s", RTMP_PROTOCOL_RTMPS, "relay.example", 0, "live", "s"},
        {"rtmpe://h4/a/b", RTMP_PROTOCOL_RTMPE, "h4", 0, "a", "b"},
        {"rtmpfp://h5/a/b", RTMP_PROTOCOL_RTMP, "h5", 0, "a", "b"},
        {"rtmpte://h6:1935/a/b", RTMP_PROTOCOL_RTMPTE, "h6", 1935, "a", "b"},
        {"rtmpts://h7/a/b", RTMP_PROTOCOL_RTMPTS, "h7", 0, "a", "b"},
        {"rtmp://user:pw@h8:1936/live/cam", RTMP_PROTOCOL_RTMP, "h8", 1936, "live", "cam"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        char lib[512];
        ASSERT_TRUE(rtmp_url_for_lib(c.url, lib, sizeof(lib)));
        // The user part must be gone from the string given to librtmp, while host, port and path
        // stay as they were.
        EXPECT_EQ(std::string::npos, std::string(lib).find("pw@"));
        int protocol = -1;
        unsigned int port = 0;
        // RTMP_ParseURL sets host and app to point into lib, without terminators, so they are read
        // by length and only while lib exists. The playpath is allocated separately, which is why
        // it alone is freed below.
        AVal h = {0, 0}, pp = {0, 0}, app = {0, 0};
        ASSERT_TRUE(RTMP_ParseURL(lib, &protocol, &h, &port, &pp, &app));
        EXPECT_EQ(c.protocol, protocol);
        EXPECT_EQ(c.host, std::string(h.av_val, h.av_len));
        EXPECT_EQ(c.port, (int)port);
        EXPECT_EQ(c.app, std::string(app.av_val, app.av_len));
        EXPECT_EQ(c.playpath, std::string(pp.av_val, pp.av_len));
        free(pp.av_val);
        char host[64] = "";
        // The program's own host parser has to agree with librtmp's, also for URLs with a user
        // part or a port. The limit of 63 leaves one byte of the buffer for the terminator.
        ASSERT_TRUE(ckp_get_url_host(c.url, host, 63));
        EXPECT_STREQ(c.host, host);
    }
    char out[512];
    // Besides the password, the values of conn= and pageUrl= are masked, since they can carry
    // tokens. Harmless options such as live=1 stay readable.
    EXPECT_STREQ("rtmp://u:***@h/live/s conn=*** pageUrl=*** live=1",
                 url_mask_password("rtmp://u:secret@h/live/s conn=S:tok pageUrl=http://x/?k=v live=1",
                                   out, sizeof(out)));
    char small[8];
    // A buffer that is too small must give false, not a shortened URL that would name another
    // stream.
    EXPECT_FALSE(rtmp_url_for_lib("rtmp://host/app/stream", small, sizeof(small)));
}

TEST(RtmpStart, AThreadThatCannotStartIsReported)
{
    CRtmpClient c;
    rtmp_init(&c);
#if !defined(__SANITIZE_ADDRESS__)
    // In a child whose address space has no room for a thread's stack.
    pid_t pid = fork();
    // The limit is set in a child because a lowered hard limit would stay with the test program.
    // The child reports by exit code: 0 when the start was refused, 1 when it succeeded, 3 when
    // its size could not be read.
    if (pid == 0) {
        struct rlimit rl = {0, 0};
        FILE *f = fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (f == NULL || fscanf(f, "%lu", &pages) != 1)
            _exit(3);
        fclose(f);
        // The first field of statm is the size of the address space in pages. With 10000 pages of
        // 4096 bytes the limit is 40960000 + 1048576 bytes: 1 MiB is left for small allocations,
        // too little for a default thread stack of several MiB.
        rl.rlim_cur = rl.rlim_max = pages * (unsigned long)getpagesize() + (1 << 20);
        setrlimit(RLIMIT_AS, &rl);
        bool started = rtmp_start(&c, NULL, "rtmp://127.0.0.1:1/live/s", "", "");
        // _exit skips the exit handlers and the stdio buffers inherited from the parent, which
        // would otherwise be run and written twice.
        _exit(started ? 1 : 0);
    }
    // -1 does not pass WIFEXITED, so a waitpid that collects nothing fails the test instead of
    // looking like exit code 0.
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
#endif
    rtmp_destroy(&c);
}

// librtmp's conn= options are AMF values it allocates as it reads the URL:
// every connection attempt, failed ones too, gives them back. A source that
// stays down is tried again and again for as long as castkeep runs. (Under
// LeakSanitizer, which the sanitizer build runs this with, a leak fails
// the program at its end; mallinfo2 counts nothing there.)
TEST(RtmpStart, ConnectOptionsFreedAfterEveryAttempt)
{
    // A port that was just free: nothing listens, every attempt is refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    // sin_port is 0, so the kernel picks a free port, and getsockname then tells which one.
    ASSERT_EQ(0, bind(fd, (struct sockaddr *)&a, sizeof(a)));
    ASSERT_EQ(0, getsockname(fd, (struct sockaddr *)&a, &alen));
    close(fd);
    int port = ntohs(a.sin_port);
    // Options of several kinds, so that both plain values and an object are allocated: a string,
    // an object opened by O:1 and closed by O:0 with a named string inside, and a boolean.
    std::string url = "rtmp://127.0.0.1:" + std::to_string(port) +
                      "/live/s conn=S:token conn=O:1 conn=NS:id:7 conn=O:0 conn=B:1";
    CRtmpClient c;
    rtmp_init(&c);
    Sink sink;
    // One full cycle of start, failure and stop. The events are cleared before the thread starts
    // and read after rtmp_stop. An ASSERT in here leaves just the lambda, not the test.
    auto attempt = [&] {
        sink.events.clear();
        const SRC_HOOKS hooks = {sink_event, NULL, NULL, &sink};
        ASSERT_TRUE(rtmp_start(&c, &hooks, url.c_str(), "", ""));
        // Waits for the thread to end by itself. Stopping it sooner could cut the attempt off
        // before RTMP_EVE_CONNFAIL is reported.
        ASSERT_TRUE(tk_wait_for([&] { return c.thread_alive == 0; }, 10000));
        rtmp_stop(&c);
        EXPECT_EQ((std::vector<int>{RTMP_EVE_CONNECTING, RTMP_EVE_CONNFAIL}), sink.events);
    };
    for (int i = 0; i < 5; i++) // librtmp's and the log's first allocations
        attempt();
    // uordblks is the number of bytes malloc has handed out and not got back. It is read while no
    // client thread runs.
    size_t before = mallinfo2().uordblks;
    // The allowance is 200 / 2 = 100 bytes in total. Even a 16-byte block lost in each attempt
    // would add 3200, so a small leak stands out clearly.
    const int attempts = 200;
    for (int i = 0; i < attempts; i++)
        attempt();
    size_t after = mallinfo2().uordblks;
    // Well under a byte an attempt for whatever else grows meanwhile.
    EXPECT_LT(after, before + attempts / 2) << (after - before) / attempts << " bytes an attempt";
    rtmp_destroy(&c);
}

// A socket of this process in state st (hex, as /proc/net/tcp shows it:
// "02" SYN_SENT) whose peer is 127.0.0.1:port.
static bool tcp_state_to(int port, const char *st)
{
    char want[32];
    snprintf(want, sizeof(want), "0100007F:%04X %s", port, st);
    return tk_read("/proc/self/net/tcp").find(want) != std::string::npos;
}

// At least n bytes from the client came in on fd within timeout_ms.
static bool bytes_came(int fd, size_t n, int timeout_ms)
{
    // Adds up over the polls, as the bytes may come in pieces. What is read is thrown away. A
    // closed connection or an error counts as no bytes, so those cases end in the timeout and
    // false.
    size_t got = 0;
    char buf[4096];
    return tk_wait_for(
        [&] {
            ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            got += r > 0 ? (size_t)r : 0;
            return got >= n;
        },
        timeout_ms);
}

// A stop returns at once in every phase of the connect, whatever librtmp or
// the TCP stack waits for there (each of those waits would take seconds),
// and the client starts again after it. Servers on loopback that answer
// nothing: one whose queue of connections is full (the SYN goes
// unanswered), one that takes the connection and never answers the RTMP
// handshake, one that never answers the TLS handshake of rtmps.
TEST(RtmpStop, ReturnsAtOnceInEveryConnectPhase)
{
    struct Case {
        const char *name;
        const char *scheme;
        bool accepts; // the server takes the connection
        // Waiting for these bytes makes sure that the client has reached its wait before the stop.
        // C0 is 1 byte and C1 is 1536, together 1537. For the ClientHello 100 is just a lower
        // bound.
        size_t hello; // bytes the client sends before it waits (C0 and C1, a ClientHello)
    } cases[] = {
        {"tcp connect", "rtmp", false, 0},
        {"rtmp handshake", "rtmp", true, 1537},
        {"tls handshake", "rtmps", true, 100},
    };
    // Tied to RTMP_NODATA_MS so that the bound keeps its distance from the real timeouts: a stop
    // that merely waited one out would take five times as long and fail.
    const int prompt_ms = RTMP_NODATA_MS / 5; // a fifth of the shortest wait in a connect
    signal(SIGPIPE, SIG_IGN); // as castkeep has it: a send on a shut socket fails
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        int port = 0, filler = -1;
        // filler is set only by the full listener. It is a descriptor that has to stay open
        // through both runs, so it is closed at the very end; in the other cases it remains -1.
        int lfd =
            k.accepts ? tk_silent_socket(SOCK_STREAM, &port) : tk_full_listener(&port, &filler);
        ASSERT_GE(lfd, 0);
        std::string url =
            std::string(k.scheme) + "://127.0.0.1:" + std::to_string(port) + "/live/s";
        CRtmpClient c;
        rtmp_init(&c);
        rtmp_stop(&c); // before a start: nothing to end
        // Both runs use the same client and the same listener, without another rtmp_init in
        // between: rtmp_stop alone has to leave the client ready to start.
        for (int run = 0; run < 2; run++) { // the second run is a restart
            SCOPED_TRACE(run);
            // Lives for one run, while the client keeps its address in the hooks. This works
            // because rtmp_stop ends the thread before the sink goes out of scope.
            Sink sink;
            const SRC_HOOKS hooks = {sink_event, NULL, NULL, &sink};
            ASSERT_TRUE(rtmp_start(&c, &hooks, url.c_str(), "", ""));
            if (k.accepts) {
                int cfd = -1;
                // Polled until the client connects. Each failed try sets cfd back to -1, and the
                // accepted descriptor stays in cfd for the checks after it.
                auto taken = [&] { return (cfd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK)) >= 0; };
                ASSERT_TRUE(tk_wait_for(taken, 5000));
                EXPECT_TRUE(bytes_came(cfd, k.hello, 5000));
                // Taken right before the stop, so the time for connecting is not counted. The
                // unsigned difference stays correct if the millisecond counter wraps in between.
                uint32_t t0 = sys_os_get_ms();
                rtmp_stop(&c);
                EXPECT_LT(sys_os_get_ms() - t0, (uint32_t)prompt_ms);
                close(cfd);
            } else {
                // There is no accepted socket to watch here, so the kernel's table is polled until
                // the client's SYN is out and unanswered.
                ASSERT_TRUE(tk_wait_for([&] { return tcp_state_to(port, "02"); }, 5000));
                uint32_t t0 = sys_os_get_ms();
                rtmp_stop(&c);
                EXPECT_LT(sys_os_get_ms() - t0, (uint32_t)prompt_ms);
            }
            EXPECT_EQ(0, c.thread_alive);
            // A stop the caller asked for is not a failed connection, so RTMP_EVE_CONNFAIL must
            // not follow.
            EXPECT_EQ((std::vector<int>{RTMP_EVE_CONNECTING}), sink.events);
        }
        rtmp_stop(&c); // twice: nothing more
        rtmp_destroy(&c);
        if (filler >= 0)
            close(filler);
        close(lfd);
    }
}
