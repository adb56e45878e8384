// This file implements the JPEG depacketizer (RFC 2435): the JPEG headers
// that the packets leave out are rebuilt in front of the scan data.
#include <string.h>

#include "base/log.h"
#include "rtp/rtp_rx.h"
#include "rtp/rtp_rx_int.h"

// Luminance and chrominance quantisation tables (T.81 K.1, K.2), zig-zag.
static const uint8_t g_qtables[128] = {
    16,  11,  12,  14, 12,  10,  16, 14,  13, 14, 18, 17, 16,  19,  24,  40, 26, 24,  22,
    22,  24,  49,  35, 37,  29,  40, 58,  51, 61, 60, 57, 51,  56,  55,  64, 72, 92,  78,
    64,  68,  87,  69, 55,  56,  80, 109, 81, 87, 95, 98, 103, 104, 103, 62, 77, 113, 121,
    112, 100, 120, 92, 101, 103, 99, 17,  18, 18, 24, 21, 24,  47,  26,  26, 47, 99,  66,
    56,  66,  99,  99, 99,  99,  99, 99,  99, 99, 99, 99, 99,  99,  99,  99, 99, 99,  99,
    99,  99,  99,  99, 99,  99,  99, 99,  99, 99, 99, 99, 99,  99,  99,  99, 99, 99,  99,
    99,  99,  99,  99, 99,  99,  99, 99,  99, 99, 99, 99, 99,  99};

// Entry i counts the codes that are i + 1 bits long, so the 16 counts must add up to the number of
// symbols: here 1 + 5 + 6 = 12. Change a count only together with its symbol list.
static const uint8_t lum_dc_codelens[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
static const uint8_t lum_dc_symbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
static const uint8_t lum_ac_codelens[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
static const uint8_t lum_ac_symbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
static const uint8_t chm_dc_codelens[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
static const uint8_t chm_dc_symbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
static const uint8_t chm_ac_codelens[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
static const uint8_t chm_ac_symbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Scales the base tables by a percentage derived from q. At q = 25, s is 200 and an entry of 16
// becomes (3200 + 50) / 100 = 32; at q = 75, s is 50 and it becomes 8; q = 50 leaves the tables as
// they are.
void mjpeg_make_tables(int q, uint8_t tables[128])
{
    int s = q <= 0 ? 5000 : q >= 100 ? 2 : q < 50 ? 5000 / q : 200 - 2 * q;
    for (int i = 0; i < 128; i++) {
        int v = (g_qtables[i] * s + 50) / 100;
        // Each result must fit one byte and must not be zero, as a zero quantiser is not valid.
        // With s = 2 an entry of 16 rounds down to 0 and is raised to 1.
        tables[i] = (uint8_t)(v < 1 ? 1 : v > 255 ? 255 : v);
    }
}

// Writes one DHT segment and returns the position after it. The length counts its own two bytes,
// the class/id byte, the 16 counts and the symbols: 181 for 162 symbols, so its high byte can stay
// 0.
static uint8_t *put_huffman(uint8_t *p, const uint8_t *lens, const uint8_t *syms, int nsyms,
                            int cls_id)
{
    *p++ = 0xFF;
    *p++ = 0xC4;
    *p++ = 0;
    *p++ = (uint8_t)(3 + 16 + nsyms);
    *p++ = (uint8_t)cls_id;
    memcpy(p, lens, 16);
    p += 16;
    memcpy(p, syms, (size_t)nsyms);
    return p + nsyms;
}

// Writes everything from SOI up to the scan header and returns the byte count. The caller provides
// a large enough buffer, as nothing here checks for room.
int mjpeg_make_headers(uint8_t *out, int type, int width, int height, const uint8_t *tables,
                       int tables_len, int dri)
{
    uint8_t *p = out;
    static const uint8_t app0[20] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F',
                                     0,    1,    1,    0,    0, 1,  0,   1,   0,   0};
    memcpy(p, app0, sizeof(app0));
    p += sizeof(app0);
    // A zero interval means the scan has no restart markers, so the DRI segment is left out.
    if (dri != 0) {
        *p++ = 0xFF;
        *p++ = 0xDD;
        *p++ = 0;
        *p++ = 4;
        *p++ = (uint8_t)(dri >> 8);
        *p++ = (uint8_t)dri;
    }
    // More than 64 bytes are taken as two tables, luminance first: 128 gives 64 + 64. With 64 or
    // fewer there is one table, written with id 0.
    int halves = tables_len > 64 ? 2 : 1;
    int first = halves == 2 ? tables_len / 2 : tables_len;
    for (int i = 0; i < halves; i++) {
        int n = i == 0 ? first : tables_len - first;
        *p++ = 0xFF;
        *p++ = 0xDB;
        *p++ = 0;
        *p++ = (uint8_t)(n + 3);
        *p++ = (uint8_t)i;
        memcpy(p, tables + (i == 0 ? 0 : first), (size_t)n);
        p += n;
    }
    static const uint8_t sof_head[5] = {0xFF, 0xC0, 0, 17, 8};
    memcpy(p, sof_head, 5);
    p += 5;
    *p++ = (uint8_t)(height >> 8);
    *p++ = (uint8_t)height;
    *p++ = (uint8_t)(width >> 8);
    *p++ = (uint8_t)width;
    *p++ = 3;
    // With a single table, chroma must refer to table 0, since table 1 was never written. Below,
    // the low bit of type picks the luma sampling: 0x22 (4:2:0) when set, 0x21 (4:2:2) when clear.
    uint8_t chroma_table = halves == 2 ? 1 : 0;
    *p++ = 1;
    *p++ = (type & 1) ? 0x22 : 0x21;
    *p++ = 0;
    *p++ = 2;
    *p++ = 0x11;
    *p++ = chroma_table;
    *p++ = 3;
    *p++ = 0x11;
    *p++ = chroma_table;
    // The last argument holds the class in its high half (0 DC, 1 AC) and the table id in its low
    // half. The ids must match the scan header below, where component 1 uses tables 0 and
    // components 2 and 3 use tables 1.
    p = put_huffman(p, lum_dc_codelens, lum_dc_symbols, 12, 0x00);
    p = put_huffman(p, lum_ac_codelens, lum_ac_symbols, 162, 0x10);
    p = put_huffman(p, chm_dc_codelens, chm_dc_symbols, 12, 0x01);
    p = put_huffman(p, chm_ac_codelens, chm_ac_symbols, 162, 0x11);
    // This segment has to come last, because the decoder takes the bytes right after it as scan
    // data.
    static const uint8_t sos[14] = {0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0};
    memcpy(p, sos, sizeof(sos));
    p += sizeof(sos);
    return (int)(p - out);
}

bool mjpeg_rxi_init(MJPEGRXI *r, RTP_FRAME_CB cb, void *user)
{
    // Zeroed state matters later: no saved tables, no frame in progress and no fallback size.
    memset(r, 0, sizeof(*r));
    return rtp_rxi_init(&r->rxi, RTP_VIDEO_BUF, cb, user);
}

void mjpeg_rxi_deinit(MJPEGRXI *r)
{
    rtp_rxi_deinit(&r->rxi);
    memset(r, 0, sizeof(*r));
}

// Adds one payload to the frame being built. Offset 0 starts a frame, every other packet must
// continue exactly where the last one ended, and the marker bit ends and delivers it.
static void mjpeg_data_rx(MJPEGRXI *m, const uint8_t *p, uint32_t n)
{
    RTPRXI *r = &m->rxi;
    if (n < 8) {
        return;
    }
    uint32_t offset = ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
    int type = p[4], q = p[5];
    // Sizes come in units of 8 pixels, so 240 means 1920 and a byte reaches 2040 at most. Zero
    // means the size is not given here: the one held in m is used, else 2048.
    int width = p[6] != 0 ? p[6] * 8 : (m->width != 0 ? (int)m->width : 2048);
    int height = p[7] != 0 ? p[7] * 8 : (m->height != 0 ? (int)m->height : 2048);
    uint32_t pos = 8;
    int dri = 0;
    // These types carry four more header bytes; only the restart interval in the first two is
    // used.
    if (type >= 64) {
        if (n < 12) {
            return;
        }
        dri = (p[8] << 8) | p[9];
        pos = 12;
    }
    // A new frame discards whatever was held, such as a frame whose last packet was lost. If a
    // check below returns early, next_offset stays 0, which no later packet of this frame can
    // match, so the rest is dropped too.
    if (offset == 0) {
        r->len = 0;
        m->frame_ok = 1;
        m->next_offset = 0;
        uint8_t made[128];
        const uint8_t *tables = made;
        int tables_len = 128;
        if (q >= 128) {
            if (n < pos + 4) {
                return;
            }
            uint32_t mbz = p[pos];
            uint32_t tl = ((uint32_t)p[pos + 2] << 8) | p[pos + 3];
            if (mbz == 0) {
                if (n < pos + 4 + tl) {
                    return;
                }
                if (tl > 0 && tl <= 128) {
                    // The tables are copied because later frames may send a length of 0 and rely
                    // on them.
                    memcpy(m->tables, p + pos + 4, tl);
                    m->tables_len = (int)tl;
                    tables = m->tables;
                    tables_len = (int)tl;
                } else if (tl == 0 && m->tables_len > 0) {
                    // Tables sent earlier in band stay in force.
                    tables = m->tables;
                    tables_len = m->tables_len;
                } else {
                    mjpeg_make_tables(q, made);
                }
                pos += 4 + tl;
            } else {
                mjpeg_make_tables(q, made);
            }
        } else {
            mjpeg_make_tables(q, made);
        }
        // The headers take at most 629 bytes: 20 + 6 for DRI + 138 for two tables + 19 + 432 for
        // Huffman + 14.
        uint8_t hdr[1024];
        int hl = mjpeg_make_headers(hdr, type, width, height, tables, tables_len, dri);
        rtp_append(r, hdr, (uint32_t)hl, false);
    } else if (!m->frame_ok || offset != m->next_offset) {
        // The first packet or a middle one was lost: the frame is dropped.
        m->frame_ok = 0;
        r->len = 0;
        return;
    }
    // The length checks above keep pos within n, so this cannot wrap; it may be 0.
    uint32_t scan = n - pos;
    // The 2 reserves room for an end marker, and the comparison matches the limit in rtp_append,
    // so neither append below can be refused.
    if ((uint64_t)r->len + scan + 2 >= r->capacity) {
        LOGF(LOG_ERROR, "a picture of %d bytes is past the frame buffer: dropped",
                  (int)(r->len + scan));
        m->frame_ok = 0;
        r->len = 0;
        return;
    }
    rtp_append(r, p + pos, scan, false);
    // Offsets count scan bytes only, while r->len includes the rebuilt headers, so the two are
    // tracked apart. Offset 1000 with 1400 bytes expects 2400 next.
    m->next_offset = offset + scan;
    if (r->marker) {
        // The end marker is added only when the sender left it out, so it is not doubled.
        if (r->len < 2 || r->data[r->len - 2] != 0xFF || r->data[r->len - 1] != 0xD9) {
            static const uint8_t eoi[2] = {0xFF, 0xD9};
            rtp_append(r, eoi, 2, false);
        }
        rtp_deliver(r);
        // Further packets are refused until one with offset 0 starts the next frame.
        m->frame_ok = 0;
    }
}

// Returns 0 when the RTP header check rejects the packet, else 1, even if the payload was then
// dropped or completed no frame.
int mjpeg_rtp_rx(MJPEGRXI *r, uint8_t *packet, int len)
{
    if (!rtp_data_rx(&r->rxi, packet, len)) {
        return 0;
    }
    mjpeg_data_rx(r, r->rxi.payload, r->rxi.payload_len);
    return 1;
}
