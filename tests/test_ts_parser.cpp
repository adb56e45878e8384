// Tests of the MPEG-TS demultiplexer on hand-made packets: tables, PES
// gathering, stamps, damaged lengths in every field, continuity gaps, and
// random and mutated streams seeded from a real recording.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sources/ts_parser.h"
#include "tests/mediakit.h"
#include "tests/testkit.h"
#include "tests/tskit.h"

namespace {

struct Got {
    int pid;
    int type;
    std::string data;
    bool has_pts, has_dts;
    uint64_t pts, dts;
};

struct Demux {
    TSPARSER p;
    std::vector<Got> got;
    std::vector<int> refuse; // stream types not wanted
    Demux()
    {
        ts_parser_init(&p);
        ts_parser_set_callback(
            &p,
            [](uint8_t *d, int len, const TSPES *pes, void *u) {
                ((Demux *)u)->got.push_back({pes->pid, pes->stream_type,
                                             std::string((const char *)d, (size_t)len),
                                             pes->has_pts != 0, pes->has_dts != 0, pes->pts,
                                             pes->dts});
            },
            [](int type, int, void *u) {
                for (int t : ((Demux *)u)->refuse)
                    if (t == type)
                        return false;
                return true;
            },
            this);
    }
    ~Demux() { ts_parser_deinit(&p); }
    bool feed(const std::string &s) { return ts_parser_parse(&p, (const uint8_t *)s.data(), (int)s.size()); }
    TSSTREAM *stream(int pid)
    {
        for (TSPROGRAM *pg = p.programs; pg; pg = pg->next)
            for (TSSTREAM *st = pg->streams; st; st = st->next)
                if (st->pid == pid)
                    return st;
        return nullptr;
    }
};

const int PMT = 0x1000, VID = 0x100, AUD = 0x101;

// PAT (programs 0 and 1) and PMT: H.264 on 0x100, AAC on 0x101.
std::string tables()
{
    return ts_packet(0, true, 0, ts_pat({{0, 0x10}, {1, PMT}})) +
           ts_packet(PMT, true, 0, ts_pmt({{0x1B, VID}, {0x0F, AUD}}));
}

std::string payload(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 7 + (size_t)seed) & 0xFF);
    return s;
}

} // namespace

TEST(TsParser, TablesMakeOneProgramAndStreamsOnce)
{
    Demux d;
    for (int i = 0; i < 5; i++) // repeated tables add nothing
        EXPECT_TRUE(d.feed(tables()));
    EXPECT_EQ(1, d.p.n_programs);
    EXPECT_EQ(PMT, d.p.programs->pmt_pid);
    EXPECT_EQ(2, d.p.n_streams);
    ASSERT_NE(nullptr, d.stream(VID));
    EXPECT_EQ(0x1B, d.stream(VID)->stream_type);
    EXPECT_EQ(0x0F, d.stream(AUD)->stream_type);
    // Buffers are made at a stream's first PES, not for what the PMT lists.
    EXPECT_EQ(nullptr, d.stream(VID)->buf);
    EXPECT_EQ(nullptr, d.stream(AUD)->buf);
    int cc = 0;
    d.feed(ts_join(ts_packets_of(AUD, ts_pes(0xC0, payload(100, 1), 9000), &cc)));
    EXPECT_EQ(nullptr, d.stream(VID)->buf);
    EXPECT_NE(nullptr, d.stream(AUD)->buf);
    // A stream the user does not want is never gathered.
    Demux r;
    r.refuse = {0x0F};
    r.feed(tables());
    cc = 0;
    r.feed(ts_join(ts_packets_of(AUD, ts_pes(0xC0, payload(100, 1), 9000), &cc)));
    EXPECT_TRUE(r.got.empty());
    EXPECT_EQ(nullptr, r.stream(AUD)->buf);
}

TEST(TsParser, UnboundedPesComesAtTheNextStartWithItsStamps)
{
    Demux d;
    d.feed(tables());
    int cc = 0;
    std::string f1 = payload(1000, 1), f2 = payload(500, 2);
    // Packets of a PES that began before reception are dropped.
    d.feed(ts_packet(VID, false, 15, payload(184, 9)));
    d.feed(ts_join(ts_packets_of(VID, ts_pes(0xE0, f1, 183600, 180000, true), &cc)));
    EXPECT_TRUE(d.got.empty()); // length 0: its end is the next start
    d.feed(ts_join(ts_packets_of(VID, ts_pes(0xE0, f2, 187200, -1, true), &cc)));
    ASSERT_EQ(1u, d.got.size());
    EXPECT_EQ(f1, d.got[0].data);
    EXPECT_TRUE(d.got[0].has_pts && d.got[0].has_dts);
    EXPECT_EQ(183600u, d.got[0].pts);
    EXPECT_EQ(180000u, d.got[0].dts);
    // A bounded PES is handed on as soon as it is whole.
    cc = 0;
    std::string a = payload(300, 3);
    d.feed(ts_join(ts_packets_of(AUD, ts_pes(0xC0, a, (1ull << 33) - 1), &cc)));
    ASSERT_EQ(2u, d.got.size());
    EXPECT_EQ(a, d.got[1].data);
    EXPECT_EQ((1ull << 33) - 1, d.got[1].pts); // all 33 bits
    EXPECT_FALSE(d.got[1].has_dts);
}

TEST(TsParser, WholePacketsAndResynchronisation)
{
    Demux d;
    std::string seven = tables() + ts_packet(0x1FFF, false, 0, "") + tables() + tables() +
                        ts_packet(0x1FFF, false, 0, "");
    seven = seven.substr(0, 188 * 7);
    ASSERT_EQ(1316u, seven.size());
    EXPECT_TRUE(d.feed(seven));
    EXPECT_FALSE(d.feed(seven + std::string(1, '\0')));
    // Garbage ahead of the packets is skipped byte by byte.
    Demux g;
    EXPECT_TRUE(g.feed(std::string("\x01\x02\x03", 3) + tables()));
    EXPECT_EQ(2, g.p.n_streams);
    EXPECT_TRUE(g.feed(""));
}

TEST(TsParser, AdaptationFieldsOfEveryLength)
{
    for (int af = 0; af <= 183; af++) {
        Demux d;
        d.feed(tables());
        int room = 183 - af; // payload bytes after the field
        std::string body = payload(room > 14 ? room - 14 : 0, af);
        d.feed(ts_packet(AUD, true, 0, ts_pes(0xC0, body, 9000), af));
        if (room >= 15) {
            ASSERT_EQ(1u, d.got.size()) << af;
            EXPECT_EQ(body, d.got[0].data) << af;
        } else {
            EXPECT_TRUE(d.got.empty()) << af; // no room for a payload
        }
    }
    // An adaptation field longer than the packet: the packet is ignored.
    Demux d;
    d.feed(tables());
    std::string bad = ts_packet(AUD, true, 0, ts_pes(0xC0, payload(50, 1), 9000));
    bad[4] = (char)184;
    d.feed(bad);
    EXPECT_TRUE(d.got.empty());
}

// Damaged lengths in every field: tables are ignored, PES dropped or cut
// to the bytes held; nothing is read outside its packet or buffer (the
// sanitizer build checks that).
TEST(TsParser, DamagedLengthsInEveryField)
{
    struct Case {
        const char *name;
        std::function<std::string()> stream;
        int streams;           // streams known after it
        std::vector<int> lens; // payload lengths delivered
    };
    // A 12-bit length at offset (from the payload's pointer field) set to value.
    auto with = [](int pid, const std::string &section, int offset, int value) {
        std::string p = ts_packet(pid, true, 0, section);
        size_t at = 188 - section.size() + (size_t)offset;
        p[at] = (char)(((uint8_t)p[at] & 0xF0) | (value >> 8));
        p[at + 1] = (char)(value & 0xFF);
        return p;
    };
    auto pat = [&](int sl) { return with(0, ts_pat({{1, PMT}}), 2, sl); };
    auto pmt_with = [&](int offset, int value) {
        return with(PMT, ts_pmt({{0x1B, VID}, {0x0F, AUD}}), offset, value);
    };
    auto pat_ok = [] { return ts_packet(0, true, 0, ts_pat({{1, PMT}})); };
    auto audio = [](std::string pes) {
        int cc = 0;
        return tables() + ts_join(ts_packets_of(AUD, pes, &cc));
    };
    // Offsets in a PMT payload: pointer, section head (3), table head (5), PCR PID (2).
    const int PIL = 1 + 3 + 5 + 2, ESIL = PIL + 2 + 3;
    const Case cases[] = {
        {"PAT longer than its packet", [&] { return pat(200); }, 0, {}},
        {"PAT section length 0", [&] { return pat(0); }, 0, {}},
        {"PAT pointer past the packet",
         [&] {
             std::string p = pat_ok();
             p[188 - ts_pat({{1, PMT}}).size()] = (char)200;
             return p;
         },
         0,
         {}},
        {"PAT with wrong table id",
         [&] {
             std::string p = pat_ok();
             p[188 - ts_pat({{1, PMT}}).size() + 1] = 0x42;
             return p;
         },
         0,
         {}},
        {"PMT program_info_length past the section",
         [&] { return pat_ok() + pmt_with(PIL, 0xFFF); }, 0, {}},
        {"PMT ES_info_length past the section",
         [&] { return pat_ok() + pmt_with(ESIL, 0x800); }, 0, {}},
        {"PMT longer than its packet", [&] { return pat_ok() + pmt_with(2, 0x3FF); }, 0,
         {}},
        {"PES header length past the PES",
         [&] {
             std::string pes = ts_pes(0xC0, payload(20, 1), 9000);
             pes[8] = (char)200;
             return audio(pes);
         },
         2,
         {}},
        {"PES header length too short for its PTS",
         [&] {
             std::string pes = ts_pes(0xC0, payload(20, 1), 9000);
             pes[8] = 2;
             return audio(pes);
         },
         2,
         {}},
        {"PES without start code",
         [&] {
             std::string pes = ts_pes(0xC0, payload(20, 1), 9000);
             pes[2] = 2;
             return audio(pes);
         },
         2,
         {}},
        {"PES length past the bytes held",
         [&] {
             std::string pes = ts_pes(0xE0, payload(400, 1), 9000);
             pes[4] = (char)0xFF;
             pes[5] = (char)0xFF;
             // the next start ends it: cut to what was held
             int cc = 0;
             std::string s = tables() + ts_join(ts_packets_of(VID, pes, &cc));
             return s + ts_join(ts_packets_of(VID, ts_pes(0xE0, "x", 9000, -1, true), &cc));
         },
         2,
         {400}},
        {"PES shorter than its header",
         [&] {
             int cc = 0;
             std::string s =
                 tables() + ts_join(ts_packets_of(VID, std::string("\0\0\1\xE0\0\0", 6), &cc));
             return s + ts_join(ts_packets_of(VID, ts_pes(0xE0, "x", 9000, -1, true), &cc));
         },
         2,
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Demux d;
        d.feed(c.stream());
        EXPECT_EQ(c.streams, d.p.n_streams);
        std::vector<int> lens;
        for (auto &g : d.got)
            lens.push_back((int)g.data.size());
        EXPECT_EQ(c.lens, lens);
    }
}

// PAT and PMT sections longer than a packet (up to 1021 bytes), several
// in one packet, one beginning where another ends: each gathered across
// its packets (fed one call per packet), its CRC-32 checked, and dropped
// whole when a packet of it is lost, damaged or cut short.
TEST(TsParser, TablesGatheredAcrossPackets)
{
    // Bare sections (no pointer field).
    auto pat_of = [](std::vector<std::pair<int, int>> programs, int number = 0, int last = 0) {
        std::string b = {0, 1, (char)0xC1, (char)number, (char)last};
        for (auto &pr : programs)
            b += std::string{(char)(pr.first >> 8), (char)(pr.first & 0xFF),
                             (char)(0xE0 | (pr.second >> 8)), (char)(pr.second & 0xFF)};
        return ts_section_bare(0x00, b);
    };
    auto pmt_of = [](std::vector<std::pair<int, int>> streams, int descriptors = 0, int program = 1) {
        std::string s = ts_pmt(streams, descriptors).substr(1);
        s[3] = (char)(program >> 8);
        s[4] = (char)(program & 0xFF);
        s.resize(s.size() - 4);
        uint32_t crc = ts_crc(s);
        for (int k = 3; k >= 0; k--)
            s += (char)((crc >> (8 * k)) & 0xFF);
        return s;
    };
    auto sl = [](const std::string &sec) { return ((sec[1] & 0x0F) << 8) | (uint8_t)sec[2]; };
    std::vector<std::pair<int, int>> fifty;
    const int types[] = {0x1B, 0x0F, 0x06, 0x24, 0x03};
    for (int i = 0; i < 50; i++)
        fifty.push_back({types[i % 5], 0x100 + i});
    const std::string pmt50 = pmt_of(fifty), pmt222 = pmt_of({{0x1B, VID}}, 204),
                      pmt_max = pmt_of({{0x1B, VID}}, 1003), pmt_over = pmt_of({{0x1B, VID}}, 1004),
                      pmt400 = pmt_of({{0x1B, VID}, {0x0F, AUD}}, 400);
    ASSERT_EQ(263, sl(pmt50));
    ASSERT_EQ(222, sl(pmt222)); // as broadcast gateways send it
    ASSERT_EQ(TS_SECTION_MAX, sl(pmt_max));
    ASSERT_EQ(TS_SECTION_MAX + 1, sl(pmt_over));
    int cc0 = 0;
    ASSERT_EQ(3u, ts_psi_packets(PMT, {pmt400}, &cc0).size());
    auto pat = [&] {
        int cc = 0;
        return ts_psi_packets(0, {pat_of({{1, PMT}})}, &cc);
    };
    auto on_pmt = [&](std::vector<std::string> secs) {
        int cc = 0;
        return ts_psi_packets(PMT, secs, &cc);
    };
    using Packets = std::vector<std::string>;
    auto cat = [](Packets a, const Packets &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char *name;
        std::function<Packets()> packets;
        int programs, streams;
        uint32_t crc, lost, bad; // the parser's counts of table trouble
    };
    const Case cases[] = {
        {"PMT of 50 streams over two packets", [&] { return cat(pat(), on_pmt({pmt50})); }, 1, 50},
        {"PMT of one H.264 stream with 204 bytes of descriptors",
         [&] { return cat(pat(), on_pmt({pmt222})); }, 1, 1},
        {"the longest section: 1021 bytes over six packets",
         [&] { return cat(pat(), on_pmt({pmt_max})); }, 1, 1},
        {"a section longer than 1021 bytes",
         [&] { return cat(pat(), on_pmt({pmt_over})); }, 1, 0, 0, 0, 1},
        {"a wrong CRC-32 in a one-packet PMT",
         [&] {
             Packets p = on_pmt({pmt_of({{0x1B, VID}, {0x0F, AUD}})});
             p[0][20] ^= 0x01;
             return cat(pat(), p);
         },
         1, 0, 1},
        {"a wrong CRC-32 in the second packet of a PMT, then a whole copy",
         [&] {
             Packets p = on_pmt({pmt400}), whole = p;
             p[1][100] ^= 0x40;
             for (auto &w : whole) // the copy follows on the counter
                 w[3] = (char)((w[3] & 0xF0) | ((w[3] + 3) & 0x0F));
             return cat(cat(pat(), p), whole);
         },
         1, 2, 1},
        {"the second of three packets lost",
         [&] {
             Packets p = on_pmt({pmt400});
             p.erase(p.begin() + 1);
             return cat(pat(), p);
         },
         1, 0, 0, 1},
        {"a packet sent twice is taken once",
         [&] {
             Packets p = on_pmt({pmt400});
             p.insert(p.begin() + 1, p[1]);
             return cat(pat(), p);
         },
         1, 2},
        {"a packet of the section flagged damaged",
         [&] {
             Packets p = on_pmt({pmt400});
             p[1][1] = (char)(p[1][1] | 0x80);
             return cat(pat(), p);
         },
         1, 0, 0, 1},
        {"a section cut short by the next one",
         [&] {
             Packets p = on_pmt({pmt400}), again = p;
             p.resize(2);
             for (auto &w : again)
                 w[3] = (char)((w[3] & 0xF0) | ((w[3] + 2) & 0x0F));
             return cat(cat(pat(), p), again);
         },
         1, 2, 0, 1},
        {"a continuation whose start was never seen",
         [&] {
             Packets p = on_pmt({pmt400});
             p.erase(p.begin());
             return cat(pat(), p);
         },
         1, 0},
        {"two PAT sections in one packet",
         [&] {
             int cc = 0;
             return ts_psi_packets(0, {pat_of({{1, PMT}}, 0, 1), pat_of({{2, PMT + 1}}, 1, 1)}, &cc);
         },
         2, 0},
        {"a section that begins in the packet where a long one ends",
         [&] {
             int cc = 0;
             Packets t = ts_psi_packets(0, {pat_of({{1, PMT}, {2, PMT}})}, &cc);
             Packets p = on_pmt({pmt_of({{0x1B, VID}}, 204, 1), pmt_of({{0x0F, AUD}}, 0, 2)});
             EXPECT_EQ(2u, p.size());
             EXPECT_NE(0, p[1][1] & 0x40); // the second packet starts the second section
             return cat(t, p);
         },
         2, 2},
        {"a pointer field past the packet",
         [&] {
             Packets p = on_pmt({pmt_of({{0x1B, VID}})});
             p[0][4] = (char)184;
             return cat(pat(), p);
         },
         1, 0, 0, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Demux d;
        for (const auto &pkt : c.packets())
            d.feed(pkt); // one call per packet: sections span calls
        EXPECT_EQ(c.programs, d.p.n_programs);
        EXPECT_EQ(c.streams, d.p.n_streams);
        EXPECT_EQ(c.streams > 0 ? c.programs : 0, d.p.pmts_read);
        EXPECT_EQ(c.crc, d.p.psi_crc);
        EXPECT_EQ(c.lost, d.p.psi_lost);
        EXPECT_EQ(c.bad, d.p.psi_bad);
    }
    // Streams of programs that share a map PID belong to their own program,
    // and a stream the long map lists is gathered.
    Demux d;
    int cc = 0;
    d.feed(ts_join(ts_psi_packets(0, {pat_of({{1, PMT}, {2, PMT}})}, &cc)));
    cc = 0;
    d.feed(ts_join(ts_psi_packets(PMT, {pmt_of({{0x1B, VID}}, 204, 1), pmt_of({{0x0F, AUD}}, 0, 2)}, &cc)));
    ASSERT_NE(nullptr, d.stream(VID));
    ASSERT_NE(nullptr, d.stream(AUD));
    EXPECT_EQ(1, d.stream(VID)->program->number);
    EXPECT_EQ(2, d.stream(AUD)->program->number);
    cc = 0;
    d.feed(ts_join(ts_packets_of(AUD, ts_pes(0xC0, payload(300, 1), 9000), &cc)));
    ASSERT_EQ(1u, d.got.size());
    EXPECT_EQ(payload(300, 1), d.got[0].data);
}

TEST(TsParser, ContinuityGapsDropTheDamagedPes)
{
    Demux d;
    d.feed(tables());
    int cc = 0;
    auto f1 = ts_packets_of(VID, ts_pes(0xE0, payload(1000, 1), 3600, -1, true), &cc);
    auto f2 = ts_packets_of(VID, ts_pes(0xE0, payload(1000, 2), 7200, -1, true), &cc);
    auto f3 = ts_packets_of(VID, ts_pes(0xE0, payload(1000, 3), 10800, -1, true), &cc);
    f1.insert(f1.begin() + 2, f1[2]); // a repeated packet is taken once
    f2.erase(f2.begin() + 3);         // a lost packet: the picture is damaged
    d.feed(ts_join(f1) + ts_join(f2) + ts_join(f3));
    d.feed(ts_join(ts_packets_of(VID, ts_pes(0xE0, "end", 14400, -1, true), &cc)));
    ASSERT_EQ(2u, d.got.size());
    EXPECT_EQ(payload(1000, 1), d.got[0].data);
    EXPECT_EQ(payload(1000, 3), d.got[1].data);
    EXPECT_EQ(1u, d.p.cc_gaps);
    // The discontinuity indicator announces a jump: no gap.
    Demux k;
    k.feed(tables());
    cc = 0;
    auto g1 = ts_packets_of(VID, ts_pes(0xE0, payload(400, 1), 3600, -1, true), &cc);
    std::string g2 = ts_packet(VID, true, 9, ts_pes(0xE0, payload(100, 2), 7200, -1, true), -1, true);
    k.feed(ts_join(g1) + g2 + ts_packet(VID, true, 10, ts_pes(0xE0, "x", 10800, -1, true)));
    EXPECT_EQ(2u, k.got.size());
    EXPECT_EQ(0u, k.p.cc_gaps);
    // An encoder restarted behind a relay: its first picture reuses the
    // counter the old one's cut-off picture ended on. The cut-off picture
    // is dropped, the new one comes whole with its own stamp.
    Demux r;
    r.feed(tables());
    cc = 0;
    auto cut = ts_packets_of(VID, ts_pes(0xE0, payload(1000, 1), 3600, -1, true), &cc);
    cut.resize(3);
    int cc2 = 2;
    auto fresh = ts_packets_of(VID, ts_pes(0xE0, payload(1000, 2), 900, -1, true), &cc2);
    r.feed(ts_join(cut) + ts_join(fresh));
    r.feed(ts_join(ts_packets_of(VID, ts_pes(0xE0, "end", 4500, -1, true), &cc2)));
    ASSERT_EQ(1u, r.got.size());
    EXPECT_EQ(payload(1000, 2), r.got[0].data);
    EXPECT_EQ(900u, r.got[0].pts);
    EXPECT_EQ(1u, r.p.cc_gaps);
    // Sixteen packets of the PID lost: the counter follows on, the
    // transport tells of the loss.
    Demux w;
    w.feed(tables());
    cc = 0;
    auto h1 = ts_packets_of(VID, ts_pes(0xE0, payload(4000, 1), 3600, -1, true), &cc);
    auto h2 = ts_packets_of(VID, ts_pes(0xE0, payload(4000, 2), 7200, -1, true), &cc);
    ASSERT_GE(h1.size(), 20u);
    w.feed(ts_join(std::vector<std::string>(h1.begin(), h1.begin() + 2)));
    ts_parser_lost(&w.p);
    w.feed(ts_join(std::vector<std::string>(h1.begin() + 18, h1.end())) + ts_join(h2));
    w.feed(ts_join(ts_packets_of(VID, ts_pes(0xE0, "end", 10800, -1, true), &cc)));
    ASSERT_EQ(1u, w.got.size());
    EXPECT_EQ(payload(4000, 2), w.got[0].data);
    EXPECT_EQ(0u, w.p.cc_gaps);
    EXPECT_EQ(1u, w.p.lost_pes);
}

TEST(TsParser, PesOverTheBufferIsDropped)
{
    Demux d;
    d.feed(tables());
    int cc = 0;
    std::string big = ts_pes(0xE0, payload(TS_PES_MAX, 1), 3600, -1, true);
    d.feed(ts_join(ts_packets_of(VID, big, &cc)));
    d.feed(ts_join(ts_packets_of(VID, ts_pes(0xE0, payload(10, 2), 7200, -1, true), &cc)));
    d.feed(ts_join(ts_packets_of(VID, ts_pes(0xE0, "x", 10800, -1, true), &cc)));
    ASSERT_EQ(1u, d.got.size()); // only the PES after it
    EXPECT_EQ(payload(10, 2), d.got[0].data);
}

// Random bytes and a real recording with bytes flipped, packets cut, moved
// and repeated: every delivery stays inside the limits.
TEST(TsParser, RandomAndMutatedStreams)
{
    std::string real = tk_read(fixture("h264_aac.ts"));
    ASSERT_GT(real.size(), 188u * 100);
    std::mt19937 rng(1234);
    auto check = [](Demux &d) {
        for (auto &g : d.got) {
            ASSERT_GT(g.data.size(), 0u);
            ASSERT_LE(g.data.size(), (size_t)TS_PES_MAX);
        }
    };
    {
        Demux d;
        d.feed(real);
        EXPECT_GT(d.got.size(), 100u); // the clean stream delivers its frames
        check(d);
    }
    for (int round = 0; round < 300; round++) {
        std::string s = real.substr(0, 188 * 400);
        int edits = 1 + (int)(rng() % 50);
        for (int e = 0; e < edits; e++) {
            size_t at = rng() % s.size();
            switch (rng() % 5) {
            case 0: s[at] = (char)rng(); break;
            case 1: s[at] ^= (char)(1 << (rng() % 8)); break;
            case 2: s.erase(at, 1 + rng() % 300); break;
            case 3: s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 400)); break;
            default: s[at - at % 188 + 4 < s.size() ? at - at % 188 + 4 : at] = (char)rng(); break;
            }
            if (s.size() < 188)
                s = real.substr(0, 188 * 10);
        }
        Demux d;
        for (size_t at = 0; at < s.size(); at += 1316)
            d.feed(s.substr(at, 1316));
        check(d);
    }
    for (int round = 0; round < 100; round++) {
        std::string s(188 * 50, '\0');
        for (auto &c : s)
            c = (char)rng();
        for (size_t at = 0; at < s.size(); at += 188)
            if (rng() % 2)
                s[at] = 0x47;
        Demux d;
        d.feed(tables());
        d.feed(s);
        check(d);
    }
}
