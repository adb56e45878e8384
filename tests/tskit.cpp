// This file implements the transport stream builders of the tests.
#include "tests/tskit.h"

// Builds transport stream bytes from the bottom up: sections get a length and a CRC, PES units get
// a header and time stamps, and ts_packet wraps the pieces into 188-byte packets. ts_pat and
// ts_pmt return a section behind a pointer field, whereas ts_psi_packets takes bare sections and
// writes the pointer fields itself. The functions that split data advance the caller's *cc by one
// per packet, and ts_packet keeps its low four bits, so a counter can run on across calls.
std::string ts_packet(int pid, bool start, int cc, const std::string &payload, int af_len,
                      bool discontinuity)
{
    std::string p(188, '\xFF');
    p[0] = 0x47;
    p[1] = (char)((start ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    p[2] = (char)(pid & 0xFF);
    // A full payload needs no adaptation field; bytes past 184 are dropped.
    if (af_len < 0 && payload.size() >= 184 && !discontinuity) {
        p[3] = (char)(0x10 | (cc & 0x0F));
        p.replace(4, 184, payload.substr(0, 184));
        return p;
    }
    // The field's length byte takes one of the 184 bytes. A 100-byte payload gives af_len 83, so
    // the data starts at 88 and ends exactly at 188.
    if (af_len < 0) {
        af_len = 183 - (int)std::min<size_t>(payload.size(), 183);
    }
    p[3] = (char)(0x30 | (cc & 0x0F));
    p[4] = (char)af_len;
    // A field of length 0 has no flags byte; byte 5 then already belongs to the payload.
    if (af_len > 0) {
        p[5] = discontinuity ? (char)0x80 : 0; // flags; the rest is stuffing
    }
    size_t at = 5 + (size_t)af_len;
    // With af_len 183 the field fills the packet and no payload is written.
    if (at < 188) {
        p.replace(at, payload.size() < 188 - at ? payload.size() : 188 - at,
                  payload.substr(0, 188 - at));
    }
    return p;
}

// Works bit by bit, highest bit first, from all ones and without a final inversion. Run over a
// section including its own CRC, it gives 0.
uint32_t ts_crc(const std::string &bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        for (int b = 7; b >= 0; b--) {
            bool top = ((crc >> 31) ^ ((c >> b) & 1)) != 0;
            crc = top ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

std::string ts_section_bare(int table_id, const std::string &body)
{
    std::string s;
    s += (char)table_id;
    // The length counts what follows the length field: the body and the 4 CRC bytes. A PAT with
    // one program has a 9-byte body, so it is 13.
    int sl = (int)body.size() + 4;
    s += (char)(0xB0 | ((sl >> 8) & 0x0F));
    s += (char)(sl & 0xFF);
    s += body;
    // The CRC covers the header too, so it is taken once the length is in place.
    uint32_t crc = ts_crc(s);
    for (int k = 3; k >= 0; k--) {
        s += (char)((crc >> (8 * k)) & 0xFF);
    }
    return s;
}

std::string ts_section(int table_id, const std::string &body)
{
    return std::string(1, '\0') + ts_section_bare(table_id, body); // behind a zero pointer field
}

// transport_stream_id / program_number, version 0, current, section 0 of 0.
static std::string ts_table_head(int id)
{
    return std::string{(char)(id >> 8), (char)(id & 0xFF), (char)0xC1, 0, 0};
}

std::string ts_pat(const std::vector<std::pair<int, int>> &programs)
{
    std::string b = ts_table_head(1);
    for (auto &pr : programs) {
        b += (char)(pr.first >> 8);
        b += (char)(pr.first & 0xFF);
        // 0xE0 sets the three reserved bits above the 13-bit PID: 0x100 is written as E1 00.
        b += (char)(0xE0 | (pr.second >> 8));
        b += (char)(pr.second & 0xFF);
    }
    return ts_section(0x00, b);
}

std::string ts_pmt(const std::vector<std::pair<int, int>> &streams, int descriptors)
{
    std::string b = ts_table_head(1);
    // The first stream carries the clock reference; 0x1FFF says that there is none.
    int pcr = streams.empty() ? 0x1FFF : streams[0].second;
    b += (char)(0xE0 | (pcr >> 8));
    b += (char)(pcr & 0xFF);
    b += (char)0xF0; // program_info_length 0
    b += '\0';
    for (auto &st : streams) {
        std::string info;
        if (&st == &streams[0]) {
            // Private descriptors (tag, length, bytes) of descriptors bytes in all.
            for (int left = descriptors, tag = 0x80; left >= 2; tag++) {
                // For 258 bytes, n starts at 255 and would strand one byte, so it drops to 254 and
                // the next round writes an empty two-byte descriptor.
                int n = left - 2 > 255 ? 255 : left - 2;
                if (left - 2 - n == 1)
                    n--; // no 1-byte rest: a descriptor takes two at least
                info += (char)tag;
                info += (char)n;
                for (int k = 0; k < n; k++)
                    info += (char)(tag + k);
                left -= 2 + n;
            }
        }
        b += (char)st.first;
        b += (char)(0xE0 | (st.second >> 8));
        b += (char)(st.second & 0xFF);
        b += (char)(0xF0 | (info.size() >> 8));
        b += (char)(info.size() & 0xFF);
        b += info;
    }
    return ts_section(0x02, b);
}

// Splits the 33-bit time into 3, 15 and 15 bits, each group closed by a marker bit of 1. Prefix 2
// with t = 90000 gives 21 00 05 BF 21.
static std::string ts_stamp(int prefix, int64_t t)
{
    std::string s(5, '\0');
    s[0] = (char)((prefix << 4) | (((t >> 30) & 0x07) << 1) | 1);
    s[1] = (char)((t >> 22) & 0xFF);
    s[2] = (char)((((t >> 15) & 0x7F) << 1) | 1);
    s[3] = (char)((t >> 7) & 0xFF);
    s[4] = (char)(((t & 0x7F) << 1) | 1);
    return s;
}

std::string ts_pes(int stream_id, const std::string &payload, int64_t pts, int64_t dts,
                   bool length0)
{
    std::string opt;
    int flags = 0;
    // The prefix tells the stamps apart: 3 and 1 for a PTS with its DTS, 2 for a PTS alone. A DTS
    // without a PTS is ignored.
    if (pts >= 0 && dts >= 0) {
        flags = 0xC0;
        opt = ts_stamp(3, pts) + ts_stamp(1, dts);
    } else if (pts >= 0) {
        flags = 0x80;
        opt = ts_stamp(2, pts);
    }
    std::string h = {0, 0, 1, (char)stream_id, 0, 0, (char)0x80, (char)flags, (char)opt.size()};
    std::string pes = h + opt + payload;
    // The first 6 bytes are not counted: 100 payload bytes with a PTS make 114 in all and a length
    // of 108.
    size_t plen = length0 ? 0 : pes.size() - 6;
    pes[4] = (char)((plen >> 8) & 0xFF);
    pes[5] = (char)(plen & 0xFF);
    return pes;
}

std::vector<std::string> ts_packets_of(int pid, const std::string &pes, int *cc)
{
    std::vector<std::string> out;
    // A short last piece is left for ts_packet to stuff: 200 bytes become 184 and 16.
    for (size_t at = 0; at < pes.size(); at += 184) {
        out.push_back(ts_packet(pid, at == 0, (*cc)++, pes.substr(at, 184)));
    }
    return out;
}

std::vector<std::string> ts_psi_packets(int pid, const std::vector<std::string> &sections, int *cc)
{
    std::string data;
    std::vector<size_t> starts;
    for (auto &sec : sections) {
        starts.push_back(data.size());
        data += sec;
    }
    std::vector<std::string> out;
    size_t at = 0, next = 0; // next: the first section not yet begun
    while (at < data.size()) {
        std::string part;
        // The pointer field leaves 183 bytes for data, so only a section beginning within those
        // makes this a start packet.
        bool start = next < starts.size() && starts[next] < at + 183;
        if (start) {
            part += (char)(starts[next] - at); // pointer field
            // The pointer names the first section only; others beginning in the same packet follow
            // it directly.
            while (next < starts.size() && starts[next] < at + 183)
                next++;
        }
        size_t n = std::min(data.size() - at, 184 - part.size());
        // Applies when the next section begins exactly 183 bytes on: this packet stops there and
        // its last byte becomes filler.
        if (!start && next < starts.size() && starts[next] < at + n)
            n = starts[next] - at; // a section begins only behind a pointer field
        part += data.substr(at, n);
        at += n;
        // Padding to 184 keeps ts_packet from adding an adaptation field.
        part.resize(184, '\xFF');
        out.push_back(ts_packet(pid, start, (*cc)++, part));
    }
    return out;
}

std::string ts_join(const std::vector<std::string> &packets)
{
    std::string s;
    for (auto &p : packets) {
        s += p;
    }
    return s;
}

// len includes the 7 header bytes and must be at least that. Its 13 bits are spread over three
// bytes as 2, 8 and 3: for 200 they hold 0, 25 and 0.
std::string ts_adts_frame(int len, int rate_index, int channels)
{
    std::string f(len, '\x21');
    f[0] = (char)0xFF;
    f[1] = (char)0xF1; // MPEG-4, no CRC
    f[2] = (char)((1 << 6) | (rate_index << 2) | ((channels >> 2) & 1)); // AAC LC
    f[3] = (char)(((channels & 3) << 6) | ((len >> 11) & 3));
    f[4] = (char)((len >> 3) & 0xFF);
    f[5] = (char)(((len & 7) << 5) | 0x1F);
    f[6] = (char)0xFC;
    return f;
}
