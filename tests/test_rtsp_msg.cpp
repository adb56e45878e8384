// Tests of the RTSP message parser, its header readers and the SDP readers.
#include <gtest/gtest.h>

#include "base/sys_buf.h"
#include "bitstream/nalu.h"
#include "rtsp/rtsp_msg.h"
#include "tests/testkit.h"

class RtspMsgTest : public LoggedTest
{
protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        // Both pools are set up before a test parses anything and are released in reverse order in
        // TearDown. The 4 here is the count TearDown expects to find idle again.
        sys_buf_init(8);
        http_msg_buf_init(4);
    }
    void TearDown() override
    {
        EXPECT_EQ(4u, http_msg_idle_num());
        http_msg_buf_deinit();
        sys_buf_deinit();
        LoggedTest::TearDown();
    }
    // Parses header and body like the client does; null when refused.
    RTSPMSG *parse(const std::string &text)
    {
        // One byte more than the text, for the terminator written below.
        RTSPMSG *m = http_get_msg_buf((int)text.size() + 1);
        memcpy(m->msg_buf, text.data(), text.size());
        m->msg_buf[text.size()] = '\0';
        // The end offset is where the body starts; 0 means no complete header was found. The
        // header pass must consume exactly that many bytes, otherwise the message goes back to the
        // pool and the caller gets null.
        int end = rtsp_pkt_find_end(m->msg_buf, (int)text.size());
        if (end == 0 || rtsp_msg_parse_part1(m->msg_buf, end, m) != end) {
            http_free_msg(m);
            return nullptr;
        }
        // The body is parsed only when all of it is there. With a Content-Length beyond the text,
        // the message still comes back, but with its header alone parsed.
        if (m->ctt_len > 0 && end + m->ctt_len <= (int)text.size()) {
            rtsp_msg_parse_part2(m->msg_buf + end, m->ctt_len, m);
        }
        return m;
    }
};

static const char *kDescribe =
    "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\n"
    "Content-Base: rtsp://127.0.0.1:8554/test/\r\nSession: 12345678;timeout=5\r\n"
    "Public: OPTIONS, DESCRIBE, SETUP, PLAY, get_parameter\r\nContent-Length: %d\r\n\r\n%s";

static std::string describe(const std::string &sdp)
{
    // Header and SDP together must stay under 4096 bytes: snprintf would cut the text while
    // Content-Length still gave the full size, and parse() would then skip the body.
    char buf[4096];
    snprintf(buf, sizeof(buf), kDescribe, (int)sdp.size(), sdp.c_str());
    return buf;
}

TEST_F(RtspMsgTest, DescribeResponse)
{
    std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Session\r\nt=0 0\r\na=control:*\r\n"
        "m=video 0 RTP/AVP 96 97\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:97 H264/90000\r\n"
        "a=fmtp:96 packetization-mode=1\r\n"
        "a=fmtp:97 "
        "packetization-mode=1;sprop-parameter-sets=Z0LAHtoCgL/"
        "lwFqDAwNSgAAAAwCAAAAZR4sXUA==,aM48gA==;profile-level-id=42c01e\r\n"
        "a=control:stream=0\r\n"
        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
        "a=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1210;sizelength=13\r\n"
        "a=control:rtsp://127.0.0.1:8554/test/stream=1\r\n";
    RTSPMSG *m = parse(describe(sdp));
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(1, m->msg_type);
    EXPECT_EQ(200, m->msg_sub_type);
    EXPECT_EQ((int)sdp.size(), m->ctt_len);
    char session[64], base[256];
    // Starts at a value the reply does not hold, so the 10 expected below must come from the
    // reader, which does not return the 5 sent as it stands.
    int timeout = 60;
    ASSERT_TRUE(rtsp_get_session_info(m, session, sizeof(session), &timeout));
    EXPECT_STREQ("12345678", session);
    EXPECT_EQ(10, timeout);
    ASSERT_TRUE(rtsp_get_cbase(m, base, sizeof(base)));
    EXPECT_STREQ("rtsp://127.0.0.1:8554/test/", base);
    // The reply lists get_parameter in lower case, so this also checks that the match ignores
    // case.
    EXPECT_TRUE(rtsp_is_line_exist(m, "Public", "GET_PARAMETER"));

    SDP_MEDIA v = {}, a = {};
    ASSERT_TRUE(sdp_get_media_info(m, "video", &v));
    // Both 96 and 97 count, though only 97 has an rtpmap line.
    EXPECT_EQ(2, v.pt_count);
    sdp_get_media_attrs(m, "video", &v);
    ASSERT_TRUE(sdp_get_media_info(m, "audio", &a));
    sdp_get_media_attrs(m, "audio", &a);
    char ctl[256];
    // Control values come back as written: the relative one is not joined to Content-Base, and the
    // absolute one is not shortened.
    ASSERT_TRUE(sdp_get_media_control(m, "video", ctl, sizeof(ctl)));
    EXPECT_STREQ("stream=0", ctl);
    ASSERT_TRUE(sdp_get_media_control(m, "audio", ctl, sizeof(ctl)));
    EXPECT_STREQ("rtsp://127.0.0.1:8554/test/stream=1", ctl);
    int vc = 0;
    sdp_get_video_codec(&v, &vc);
    EXPECT_EQ(VIDEO_CODEC_H264, vc);
    // Rate and channels start at 8000 and 1, so 44100 and 2 show that the rtpmap line was read.
    int ac = 0, rate = 8000, ch = 1, bits = 0;
    sdp_get_audio_codec(&a, &ac, &rate, &ch, &bits);
    EXPECT_EQ(4, ac);
    EXPECT_EQ(44100, rate);
    EXPECT_EQ(2, ch);
    // The fmtp of the payload type the rtpmap names (97, not 96).
    int pt = 0;
    char params[1024], sets[256];
    ASSERT_TRUE(sdp_get_fmtp(&v, "H264", &pt, params, sizeof(params)));
    EXPECT_EQ(97, pt);
    ASSERT_TRUE(sdp_fmtp_value(params, "sprop-parameter-sets", sets, sizeof(sets)));
    EXPECT_EQ(0u, std::string(sets).find("Z0LAHtoC"));
    http_free_msg(m);
}

TEST_F(RtspMsgTest, CodecTables)
{
    // One row per payload type, with 0 for no codec. Rows with an empty line rely on the number
    // alone, as 26 does for JPEG. H264 at 48000 must give no video codec, and G722 must give 16000
    // although its rtpmap says 8000. G726-32 gives 4 bits, which is 32000 bits a second over 8000
    // samples.
    struct {
        std::string lines;
        int pt;
        int video, audio, rate, channels, bits;
    } cases[] = {
        {"a=rtpmap:96 h264/90000", 96, VIDEO_CODEC_H264, 0, 8000, 1, 0},
        {"a=rtpmap:96 H264/48000", 96, 0, 0, 8000, 1, 0},
        {"", 26, VIDEO_CODEC_JPEG, 0, 8000, 1, 0},
        {"a=rtpmap:96 H265/90000", 96, VIDEO_CODEC_H265, 0, 8000, 1, 0},
        {"a=rtpmap:96 MP4V-ES/90000", 96, VIDEO_CODEC_MP4, 0, 8000, 1, 0},
        {"a=rtpmap:98 G726-32/8000", 98, 0, 3, 8000, 1, 4},
        {"", 9, 0, 5, 16000, 1, 0},
        {"a=rtpmap:9 G722/8000", 9, 0, 5, 16000, 1, 0},
        {"", 0, 0, 2, 8000, 1, 0},
        {"a=rtpmap:8 PCMA/8000", 8, 0, 1, 8000, 1, 0},
        {"a=rtpmap:111 OPUS/48000/2", 111, 0, 6, 48000, 2, 0},
    };
    for (const auto &c : cases) {
        SDP_MEDIA m = {};
        m.pt_count = 1;
        m.pt[0] = (uint8_t)c.pt;
        snprintf(m.attrs[0], sizeof(m.attrs[0]), "%s", c.lines.c_str());
        // Reset for each row, so no result carries over. Rows expecting 8000, 1 and 0 also pass if
        // the reader leaves these values alone.
        int v = 0, a = 0, rate = 8000, ch = 1, bits = 0;
        sdp_get_video_codec(&m, &v);
        sdp_get_audio_codec(&m, &a, &rate, &ch, &bits);
        // Video is checked for video rows and for the row expecting no codec; audio rows check
        // only the audio results.
        if (c.video != 0 || c.audio == 0) {
            EXPECT_EQ(c.video, v) << c.lines << " pt " << c.pt;
        }
        if (c.audio != 0) {
            EXPECT_EQ(c.audio, a) << c.lines;
            EXPECT_EQ(c.rate, rate) << c.lines;
            EXPECT_EQ(c.channels, ch) << c.lines;
            EXPECT_EQ(c.bits, bits) << c.lines;
        }
    }
}

TEST_F(RtspMsgTest, TransportAndMalformedMessages)
{
    RTSPMSG *m =
        parse("RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=40000-40001;"
              "server_port=5000-5001;source=127.0.0.1\r\n\r\n");
    ASSERT_NE(nullptr, m);
    uint16_t cp = 0, sp = 0, il = 0;
    char source[64];
    ASSERT_TRUE(rtsp_get_udp_transport_info(m, &cp, &sp, source, sizeof(source)));
    // The first port of each pair is the one returned: 40000 of 40000-40001, 5000 of 5000-5001.
    EXPECT_EQ(40000, cp);
    EXPECT_EQ(5000, sp);
    EXPECT_STREQ("127.0.0.1", source);
    EXPECT_FALSE(rtsp_get_tcp_transport_info(m, &il));
    http_free_msg(m);

    const std::string bad[] = {
        "RTSP/1.0 abc OK\r\nCSeq: 1\r\n\r\n",
        "RTSP/1.0 200 OK\r\nno colon\r\n\r\n",
        "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n",
        "RTSP/1.0 200 OK\r\nContent-Length: 999999999999\r\n\r\n",
        "RTSP/1.0 200 OK\n\n", // only CR LF CR LF ends a header
        std::string(64, 'x') + " 200 OK\r\n\r\n",
    };
    for (const auto &b : bad) {
        // A refused message must also be back in the pool, which TearDown checks.
        EXPECT_EQ(nullptr, parse(b)) << b;
    }
    // Absurd SDP lines: refused or cut, never a crash.
    std::string sdp = "m=video 0 RTP/AVP 96 97 98 99 100 101 102 103 104\r\n"
                      "m=audio 0 RTP/AVP/TCP 0\r\na=" +
                      std::string(3000, 'z') + "\r\n";
    // The SDP is 3080 bytes and the header about 208, below both the cut at 4000 and the buffer in
    // describe(), so the body reaches the SDP parser whole.
    m = parse(describe(sdp).substr(0, 4000));
    // Refusing the whole message is accepted too; if it is taken, neither media line may be.
    if (m != nullptr) {
        SDP_MEDIA v = {}, a = {};
        EXPECT_FALSE(sdp_get_media_info(m, "video", &v)); // a ninth payload type
        EXPECT_FALSE(sdp_get_media_info(m, "audio", &a)); // not RTP/AVP
        http_free_msg(m);
    }
    EXPECT_TRUE(rtsp_is_rtsp_msg("RTSP/1.0 200 OK"));
    EXPECT_TRUE(rtsp_is_rtsp_msg("GET_PARAMETER rtsp://x RTSP/1.0"));
    // Unlike the method names in Public, the protocol name must be in upper case.
    EXPECT_FALSE(rtsp_is_rtsp_msg("rtsp/1.0 200 OK"));
}
