// Tests of the SRT source without a connection: the options of SRT URLs,
// and what the core receives from demultiplexed streams (one frame per
// PES, ADTS frames each with its own stamp, every stream declared before
// the first frame).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/sys_os.h"
#include "bitstream/nalu.h"
#include "media/audio_codec.h"
#include "sources/srt_client.h"
#include "tests/testkit.h"
#include "tests/tskit.h"

namespace {

struct Seen {
    char kind; // 'v', 'a' or 'e' (event)
    int value; // event code, or data length
    uint32_t ts;
    std::string data;
};

class SrtSource : public LoggedTest
{
protected:
    CSrtClient c;
    std::vector<Seen> seen;
    SRC_HOOKS seen_hooks = {
        [](int e, void *u) { ((SrtSource *)u)->seen.push_back({'e', e, 0, ""}); },
        [](uint8_t *d, int len, int64_t ts, void *u) {
            ((SrtSource *)u)->seen.push_back({'v', len, (uint32_t)ts, std::string((char *)d, (size_t)len)});
            return 0;
        },
        [](uint8_t *d, int len, int64_t ts, void *u) {
            ((SrtSource *)u)->seen.push_back({'a', len, (uint32_t)ts, std::string((char *)d, (size_t)len)});
            return 0;
        },
        this};
    void SetUp() override
    {
        LoggedTest::SetUp();
        srt_init(&c);
        src_hooks_set(&c.hooks, &seen_hooks);
        c.video_pid = c.audio_pid = -1;
    }
    void TearDown() override
    {
        srt_destroy(&c);
        LoggedTest::TearDown();
    }
    void feed(const std::string &s) { ts_parser_parse(&c.ts, (const uint8_t *)s.data(), (int)s.size()); }
    std::string kinds() const
    {
        std::string k;
        for (auto &s : seen)
            k += s.kind == 'e' ? std::to_string(s.value) + " " : std::string(1, s.kind) + " ";
        return k;
    }
};

std::string unit(int header, int len)
{
    std::string u = std::string("\0\0\0\1", 4) + (char)header;
    for (int i = 1; i < len; i++)
        u += (char)(0x80 | (i & 0x3F));
    return u;
}

std::string tables(std::vector<std::pair<int, int>> streams)
{
    return ts_packet(0, true, 0, ts_pat({{1, 0x1000}})) + ts_packet(0x1000, true, 0, ts_pmt(streams));
}

} // namespace

TEST_F(SrtSource, UrlOptions)
{
    struct Case {
        const char *url;
        bool ok;
        const char *host, *streamid, *passphrase;
        int port, pbkeylen, latency;
    };
    const Case cases[] = {
        {"srt://10.0.0.5:9000?streamid=live/cam1", true, "10.0.0.5", "live/cam1", "", 9000, 0, -1},
        // The stream id ends at the next option.
        {"srt://10.0.0.5:9000?streamid=live/cam1&latency=200", true, "10.0.0.5", "live/cam1", "",
         9000, 0, 200},
        {"srt://h:1?streamid=%23%21%3A%3Ar%3Dlive&amp;latency=0", true, "h", "#!::r=live", "", 1,
         0, 0},
        {"SRT://h:2?passphrase=0123456789&pbkeylen=32&mode=caller", true, "h", "", "0123456789",
         2, 32, -1},
        {"srt://[::1]:9000", true, "::1", "", "", 9000, 0, -1},
        // Options are read as the masking of printed URLs reads them:
        // separated by '&' or "&amp;" (a ';' is part of a value), names in
        // any case or %-encoded.
        {"srt://h:3?streamid=cam;x&passphrase=Semi;colon123&latency=20", true, "h", "cam;x",
         "Semi;colon123", 3, 0, 20},
        {"srt://h:4?streamid=cam&PASS%50HRASE=0123456789%26x", true, "h", "cam", "0123456789&x", 4,
         0, -1},
        {"srt://h:5?streamid=cam&amp;passphrase=0123456789", true, "h", "cam", "0123456789", 5,
         0, -1},
        {"srt://host", false},
        {"srt://:9000", false},
        {"rtsp://h:9000", false},
        {"srt://h:9000?passphrase=short", false},
        {"srt://h:9000?passphrase=0123456789012345678901234567890123456789012345678901234567890"
         "1234567890123456789",
         false},
        {"srt://h:9000?pbkeylen=20", false},
        {"srt://h:9000?latency=-5", false},
        {"srt://h:9000?latency=2x", false},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.url);
        ASSERT_EQ(t.ok, srt_parse_url(&c, t.url));
        if (!t.ok)
            continue;
        EXPECT_STREQ(t.host, c.host);
        EXPECT_EQ(t.port, c.port);
        EXPECT_STREQ(t.streamid, c.streamid);
        EXPECT_STREQ(t.passphrase, c.passphrase);
        EXPECT_EQ(t.pbkeylen, c.pbkeylen);
        EXPECT_EQ(t.latency, c.latency);
    }
    // A stream id SRT cannot carry is refused, not cut.
    std::string longid = "srt://h:1?streamid=" + std::string(SRT_STREAMID_MAX + 1, 'a');
    EXPECT_FALSE(srt_parse_url(&c, longid.c_str()));
    longid.pop_back();
    EXPECT_TRUE(srt_parse_url(&c, longid.c_str()));
    EXPECT_EQ((size_t)SRT_STREAMID_MAX, strlen(c.streamid));
    // Unknown options are named once, without their values.
    CSrtClient fresh;
    srt_init(&fresh);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(srt_parse_url(&fresh, "srt://h:1?foo=SECRETVALUE&bar"));
    srt_destroy(&fresh);
    std::string log = log_text();
    EXPECT_EQ(1, [&] {
        int n = 0;
        for (size_t p = log.find("ignored: foo, bar"); p != std::string::npos;
             p = log.find("ignored: foo, bar", p + 1))
            n++;
        return n;
    }());
    EXPECT_EQ(std::string::npos, log.find("SECRETVALUE"));
    EXPECT_EQ(std::string::npos, log.find("0123456789")); // passphrases never logged
}

// One PES is one frame: delimiters and SEI go, parameter sets stay in the
// frame and are kept; the frame carries its decoding time.
TEST_F(SrtSource, OnePesOneFrame)
{
    feed(tables({{0x1B, 0x100}}));
    std::string aud = unit(0x09, 2), sps = unit(0x67, 12), pps = unit(0x68, 4),
                sei = unit(0x06, 9), idr = unit(0x65, 300), p1 = unit(0x41, 200);
    int cc = 0;
    feed(ts_join(ts_packets_of(0x100, ts_pes(0xE0, aud + sps + pps + sei + idr, 93600, 90000, true), &cc)));
    feed(ts_join(ts_packets_of(0x100, ts_pes(0xE0, aud + p1, 97200, 93600, true), &cc)));
    feed(ts_join(ts_packets_of(0x100, ts_pes(0xE0, aud, 100800, -1, true), &cc)));
    feed(ts_join(ts_packets_of(0x100, ts_pes(0xE0, aud + p1, 104400, -1, true), &cc)));
    ASSERT_EQ("67 v v ", kinds()); // the delimiter-only PES gives nothing
    EXPECT_EQ(sps + pps + idr, seen[1].data);
    EXPECT_EQ(90000u, seen[1].ts);
    EXPECT_EQ(p1, seen[2].data);
    EXPECT_EQ(93600u, seen[2].ts);
    EXPECT_EQ(VIDEO_CODEC_H264, c.video_codec);
    EXPECT_EQ(sps, std::string((char *)c.sps, (size_t)c.sps_len));
    EXPECT_EQ(pps, std::string((char *)c.pps, (size_t)c.pps_len));
}

// A PES of several ADTS frames: each frame alone, stamped PTS + n x 1024
// in samples; the first header sets rate, channels and configuration.
TEST_F(SrtSource, AdtsFramesEachWithTheirTime)
{
    feed(tables({{0x0F, 0x101}}));
    std::string f = ts_adts_frame(100, 3, 2) + ts_adts_frame(120, 3, 2) + ts_adts_frame(90, 3, 2);
    int cc = 0;
    feed(ts_join(ts_packets_of(0x101, ts_pes(0xC0, f, 180000), &cc)));
    feed(ts_join(ts_packets_of(0x101, ts_pes(0xC0, ts_adts_frame(100, 3, 2) + "\xFF\x01", 190000), &cc)));
    ASSERT_EQ("68 a a a a ", kinds()); // a damaged tail is dropped
    EXPECT_EQ(48000, c.sample_rate);
    EXPECT_EQ(2, c.channels);
    EXPECT_EQ(AUDIO_CODEC_AAC, c.audio_codec);
    ASSERT_EQ(2, c.audio_cfg_len);
    EXPECT_EQ(0x11, c.audio_cfg[0]); // AAC LC, index 3
    EXPECT_EQ(0x90, c.audio_cfg[1]); // 2 channels
    // Stamps say when each frame was taken: sound alone ends now with the
    // PES's last frame; the frames of a PES are 1024 samples apart.
    uint32_t now = get_clock_ts(48000);
    EXPECT_NEAR(0.0, (double)(int32_t)(now - 3 * 1024 - seen[1].ts), 48 * 100.0);
    EXPECT_NEAR(1024.0, (double)(int32_t)(seen[2].ts - seen[1].ts), 1.0);
    EXPECT_NEAR(1024.0, (double)(int32_t)(seen[3].ts - seen[2].ts), 1.0);
    EXPECT_EQ(120, seen[2].value);
}

// Both streams are declared before the first frame, whichever comes
// first; frames held meanwhile follow in their order.
TEST_F(SrtSource, EveryStreamDeclaredBeforeTheFirstFrame)
{
    feed(tables({{0x1B, 0x100}, {0x0F, 0x101}}));
    int vcc = 0, acc = 0;
    std::string idr = unit(0x67, 10) + unit(0x68, 4) + unit(0x65, 100);
    feed(ts_join(ts_packets_of(0x100, ts_pes(0xE0, idr, 3600, -1, true), &vcc)));
    feed(ts_join(ts_packets_of(0x100, ts_pes(0xE0, unit(0x41, 50), 7200, -1, true), &vcc)));
    EXPECT_EQ("", kinds());
    feed(ts_join(ts_packets_of(0x101, ts_pes(0xC0, ts_adts_frame(50, 4, 1), 3600), &acc)));
    EXPECT_EQ("", kinds()); // the picture rate needs a second picture
    feed(ts_join(ts_packets_of(0x100, ts_pes(0xE0, unit(0x41, 50), 10800, -1, true), &vcc)));
    EXPECT_EQ("67 68 v a v ", kinds());
    EXPECT_EQ(25.0, c.frame_rate);
    EXPECT_EQ(44100, c.sample_rate);
    EXPECT_EQ(1, c.channels);
    // A listed stream that keeps back past the wait: recorded without it,
    // and when it comes the connection is made again (once).
    CSrtClient l;
    srt_init(&l);
    std::string ev;
    const SRC_HOOKS ev_hooks = {[](int e, void *u) { *(std::string *)u += std::to_string(e) + " "; }, NULL, NULL, &ev};
    src_hooks_set(&l.hooks, &ev_hooks);
    auto lfeed = [&](const std::string &b) { ts_parser_parse(&l.ts, (const uint8_t *)b.data(), (int)b.size()); };
    lfeed(tables({{0x1B, 0x100}, {0x0F, 0x101}}));
    vcc = acc = 0;
    lfeed(ts_join(ts_packets_of(0x100, ts_pes(0xE0, idr, 3600, -1, true), &vcc)));
    lfeed(ts_join(ts_packets_of(0x100, ts_pes(0xE0, unit(0x41, 50), 7200, -1, true), &vcc)));
    l.hold_since -= SRT_HOLD_MS; // the wait is over
    lfeed(ts_join(ts_packets_of(0x100, ts_pes(0xE0, unit(0x41, 50), 10800, -1, true), &vcc)));
    EXPECT_EQ("67 ", ev);
    EXPECT_EQ(0, l.reconnect);
    lfeed(ts_join(ts_packets_of(0x101, ts_pes(0xC0, ts_adts_frame(50, 4, 1), 3600), &acc)));
    EXPECT_EQ("67 ", ev);
    EXPECT_EQ(1, l.reconnect);
    srt_destroy(&l);
    // Only an unsupported stream: nothing at all.
    CSrtClient m;
    srt_init(&m);
    int events = 0;
    const SRC_HOOKS count_hooks = {[](int, void *u) { ++*(int *)u; }, NULL, NULL, &events};
    src_hooks_set(&m.hooks, &count_hooks);
    std::string mpeg2 = tables({{0x02, 0x100}});
    ts_parser_parse(&m.ts, (const uint8_t *)mpeg2.data(), (int)mpeg2.size());
    int cc = 0;
    std::string pes = ts_join(ts_packets_of(0x100, ts_pes(0xE0, unit(0x00, 100), 3600, -1, true), &cc));
    pes += ts_join(ts_packets_of(0x100, ts_pes(0xE0, unit(0x00, 100), 7200, -1, true), &cc));
    ts_parser_parse(&m.ts, (const uint8_t *)pes.data(), (int)pes.size());
    EXPECT_EQ(0, events);
    srt_destroy(&m);
}

// A PES need carry a time only every 0.7 s: pictures without one come an
// interval after the one before, the interval learnt from the times that
// came, so that the pictures between two times keep their steps.
TEST_F(SrtSource, PicturesWithoutTimeKeepTheirSteps)
{
    struct Case {
        const char *name;
        uint32_t interval; // the sender's, 90 kHz
        int every;         // a time on every nth picture
    };
    const Case cases[] = {
        {"25/s, a time on every picture", 3600, 1},
        {"25/s, a time on every 5th", 3600, 5},
        {"30/s, a time on every 3rd", 3000, 3},
        {"10/s, a time on every 2nd", 9000, 2},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        CSrtClient m;
        srt_init(&m);
        m.video_pid = m.audio_pid = m.unrec_audio_pid = m.unrec_video_pid = -1;
        std::vector<uint32_t> stamps;
        const SRC_HOOKS hooks = {[](int, void *) {},
                                 [](uint8_t *, int, int64_t ts, void *u) {
                                     ((std::vector<uint32_t> *)u)->push_back((uint32_t)ts);
                                     return 0;
                                 },
                                 NULL, &stamps};
        src_hooks_set(&m.hooks, &hooks);
        std::string b = tables({{0x1B, 0x100}});
        srt_feed(&m, (const uint8_t *)b.data(), (int)b.size());
        int cc = 0;
        const uint32_t t0 = 4294000000u; // wraps on the way
        const int n = 31;
        for (int i = 0; i <= n; i++) {
            std::string au = i == 0 ? unit(0x67, 10) + unit(0x68, 4) + unit(0x65, 100) : unit(0x41, 50);
            int64_t pts = i % t.every == 0 ? (int64_t)(uint32_t)(t0 + i * t.interval) : -1;
            std::string pkts = ts_join(ts_packets_of(0x100, ts_pes(0xE0, au, pts, -1, true), &cc));
            srt_feed(&m, (const uint8_t *)pkts.data(), (int)pkts.size());
        }
        ASSERT_EQ((size_t)n, stamps.size()); // the last waits for the next start
        EXPECT_EQ((double)(int)(90000.0 / t.interval + 0.5), m.frame_rate); // counted, not guessed
        EXPECT_EQ(t0, stamps[0]);
        for (int i = 1; i < n; i++) {
            uint32_t step = stamps[i] - stamps[i - 1];
            if (i > t.every) { // once an interval is learnt, and at every time that came
                EXPECT_EQ(t.interval, step) << "picture " << i;
            } else { // guessed before: never a tick, never more than two intervals
                EXPECT_GE(step, 90u) << "picture " << i;
                EXPECT_LE(step, 2 * t.interval) << "picture " << i;
            }
        }
        srt_destroy(&m);
    }
}

// Lines of the log at a level that name a text.
static int lines_with(const std::string &log, const char *level, const std::string &text)
{
    int n = 0;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        n += line.find(level) != std::string::npos && line.find(text) != std::string::npos;
        at = end == std::string::npos ? log.size() : end + 1;
    }
    return n;
}

// What the source says of a connection's tables: streams it cannot record
// are named once at WARN where nothing else of their medium is recorded;
// tables not read within SRT_TABLES_MS of the first message end the
// connection with a WARN that says what came; a long PMT records.
TEST_F(SrtSource, TablesAndStreamsThatCannotBeRecordedAreNamed)
{
    struct Case {
        const char *name;
        std::vector<std::pair<int, int>> streams; // the PMT's
        int descriptors;                          // on its first stream
        bool bad_crc;                             // the PMT's CRC damaged
        const char *warn;                         // text of the one WARN line; "" none
        bool reconnect;                           // the wait for the tables ends the connection
        std::string events;                       // after a picture of 0x100 and its next
        int warns = 1;                            // WARN lines in all
    };
    const Case cases[] = {
        {"H.264 and MPEG-1 audio", {{0x1B, 0x100}, {0x03, 0x101}}, 0, false,
         "sound on pid 257 is MPEG-1 audio (stream type 0x03), which is not recorded", false, "67 "},
        {"MPEG-2 audio alone", {{0x04, 0x101}}, 0, false, "MPEG-2 audio (stream type 0x04)", false,
         ""},
        {"AC-3 beside AAC: the sound is recorded", {{0x1B, 0x100}, {0x81, 0x102}, {0x0F, 0x101}},
         0, false, "", false, "", 0}, // AAC is waited for
        {"MPEG-2 video alone", {{0x02, 0x100}}, 0, false,
         "video on pid 256 is MPEG-2 video (stream type 0x02)", false, ""},
        {"a PMT of 222 bytes over two packets", {{0x1B, 0x100}}, 204, false, "", false, "67 ", 0},
        {"a PMT whose CRC is wrong", {{0x1B, 0x100}}, 204, true,
         "no program tables read from h:1 in 10 s (a PAT but no PMT of its programs, 3 sections "
         "with a wrong CRC-32): connecting again",
         true, "", 2}, // and the first wrong CRC
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        CSrtClient m;
        srt_init(&m);
        ASSERT_TRUE(srt_parse_url(&m, "srt://h:1"));
        m.video_pid = m.audio_pid = m.unrec_audio_pid = m.unrec_video_pid = -1;
        std::string ev;
        const SRC_HOOKS hooks = {[](int e, void *u) { *(std::string *)u += std::to_string(e) + " "; }, NULL, NULL, &ev};
        src_hooks_set(&m.hooks, &hooks);
        std::string before = log_text();
        int pcc = 0, mcc = 0;
        std::string pmt = ts_pmt(t.streams, t.descriptors);
        if (t.bad_crc)
            pmt[pmt.size() - 1] ^= 0x01;
        auto tables = [&] {
            int pat_cc = pcc++;
            return ts_packet(0, true, pat_cc, ts_pat({{1, 0x1000}})) +
                   ts_join(ts_psi_packets(0x1000, {pmt.substr(1)}, &mcc));
        };
        auto sfeed = [&](const std::string &b) { srt_feed(&m, (const uint8_t *)b.data(), (int)b.size()); };
        for (int i = 0; i < 3; i++) // tables come again and again
            sfeed(tables());
        EXPECT_EQ(0, m.reconnect);
        m.data_since -= SRT_TABLES_MS; // the wait for the tables is over
        int vcc = 0;
        std::string idr = unit(0x67, 10) + unit(0x68, 4) + unit(0x65, 100);
        sfeed(ts_join(ts_packets_of(0x100, ts_pes(0xE0, idr, 3600, -1, true), &vcc)));
        sfeed(ts_join(ts_packets_of(0x100, ts_pes(0xE0, unit(0x41, 50), 7200, -1, true), &vcc)));
        sfeed(ts_join(ts_packets_of(0x100, ts_pes(0xE0, unit(0x41, 50), 10800, -1, true), &vcc)));
        sfeed(tables());
        EXPECT_EQ(t.reconnect ? 1 : 0, m.reconnect);
        EXPECT_EQ(t.events, ev);
        std::string log = log_text().substr(before.size());
        if (*t.warn) {
            EXPECT_EQ(1, lines_with(log, "[WARN]", t.warn)) << log;
        }
        EXPECT_EQ(t.warns, lines_with(log, "[WARN]", "")) << log;
        srt_destroy(&m);
    }
}

// A connect to a peer that never answers ends at once when the source is
// stopped or castkeep stops, not after the connect time-out (libsrt's 3 s);
// each case in a child of its own, as a castkeep stop is for good.
TEST_F(SrtSource, StopEndsConnectToSilentPeer)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint32_t conn_ms = 3000;
    for (bool whole : {false, true}) {
        auto child = [&] {
            int port = 0;
            if (tk_silent_socket(SOCK_DGRAM, &port) < 0)
                _exit(2);
            std::string url = "srt://127.0.0.1:" + std::to_string(port);
            if (!srt_start(&c, &seen_hooks, url.c_str(), NULL, NULL))
                _exit(3);
            sys_os_sleep_ms(300);
            if (whole)
                sys_os_stop_raise();
            uint32_t t0 = sys_os_get_ms();
            srt_stop(&c);
            _exit(sys_os_get_ms() - t0 < conn_ms / 2 ? 0 : 1);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "")
            << (whole ? "castkeep stop" : "source stop");
    }
}
