// This file implements the AAC depacketizer (RFC 3640, AAC-hbr), the plain
// audio depacketizer for G.711, G.722, G.726 and Opus, and the hexadecimal
// decoder for session-description values.
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/util.h"
#include "bitstream/bits.h"
#include "rtp/rtp_rx.h"
#include "rtp/rtp_rx_int.h"

// Turns RTP audio packets into frames for the callback. A packet first passes rtp_data_rx, which
// leaves payload, marker and loss in the embedded RTPRXI, and then the codec's own step:
// aac_data_rx cuts or joins units by their AU headers, while pcm_data_rx gathers bytes until a
// marker, a gap, a full buffer or, with frame_per_packet, the end of the packet. Init clears the
// whole struct, so sizelength, frame_per_packet and the like have to be set after it.
// hex_str_to_bin stands apart and uses none of this state.
bool aac_rxi_init(AACRXI *r, RTP_FRAME_CB cb, void *user)
{
    memset(r, 0, sizeof(*r));
    return rtp_rxi_init(&r->rxi, RTP_AUDIO_BUF, cb, user);
}

void aac_rxi_deinit(AACRXI *r)
{
    rtp_rxi_deinit(&r->rxi);
    memset(r, 0, sizeof(*r));
}

// Returns 1 when the packet was used, 0 when it was dropped.
static int aac_data_rx(AACRXI *a, const uint8_t *p, uint32_t n)
{
    RTPRXI *r = &a->rxi;
    if (a->sizelength <= 0 || a->sizelength > 32 || a->indexlength < 0 || a->indexlength > 32 ||
        a->indexdeltalength < 0 || a->indexdeltalength > 32 || n < 2) {
        return 0;
    }
    uint32_t h = ((uint32_t)p[0] << 8) | p[1];
    // h counts bits, so it is rounded up to whole bytes: 20 bits take 3.
    uint32_t hbytes = (h + 7) / 8;
    if (n < 2 + hbytes) {
        return 0;
    }
    int d = (int)h - a->sizelength - a->indexlength;
    int per = a->sizelength + a->indexdeltalength;
    if (d < 0 || per <= 0) {
        return 1;
    }
    // The first header has indexlength where later ones have indexdeltalength. With lengths 13, 3
    // and 3, h = 32 gives d = 16, per = 16 and two units; h = 16 gives d = 0 and one.
    int count = d / per + 1;
    BITREADER br;
    bits_init(&br, p + 2, hbytes);
    const uint8_t *au = p + 2 + hbytes;
    uint32_t left = n - 2 - hbytes;
    for (int i = 0; i < count; i++) {
        uint32_t size = bits_read(&br, a->sizelength);
        bits_read(&br, i == 0 ? a->indexlength : a->indexdeltalength);
        if (count == 1 && (size > left || a->frag_size != 0)) {
            // One unit spread over several packets.
            if (size > r->capacity) {
                return 0;
            }
            // Another size, or more bytes than the unit still lacks, means a different unit has
            // begun, so what was held is thrown away.
            if (a->frag_size != (int)size || r->len + left > size) {
                r->len = 0;
                a->frag_size = (int)size;
                if (left > size) {
                    return 0;
                }
            }
            memcpy(r->data + r->len, au, left);
            r->len += left;
            // A marker that comes before all size bytes are in drops the unit undelivered.
            if (r->marker || r->len == size) {
                if (r->len == size) {
                    rtp_deliver(r);
                }
                r->len = 0;
                a->frag_size = 0;
            }
            return 1;
        }
        if (size > left || size >= r->capacity) {
            return 0; // the rest of the packet is dropped
        }
        memcpy(r->data, au, size);
        r->len = size;
        rtp_deliver(r);
        au += size;
        left -= size;
    }
    return 1;
}

int aac_rtp_rx(AACRXI *r, uint8_t *packet, int len)
{
    if (!rtp_data_rx(&r->rxi, packet, len)) {
        return 0;
    }
    return aac_data_rx(r, r->rxi.payload, r->rxi.payload_len);
}

bool pcm_rxi_init(PCMRXI *r, RTP_FRAME_CB cb, void *user)
{
    memset(r, 0, sizeof(*r));
    return rtp_rxi_init(&r->rxi, RTP_AUDIO_BUF, cb, user);
}

void pcm_rxi_deinit(PCMRXI *r)
{
    rtp_rxi_deinit(&r->rxi);
    memset(r, 0, sizeof(*r));
}

static int pcm_data_rx(PCMRXI *c, const uint8_t *p, uint32_t n)
{
    RTPRXI *r = &c->rxi;
    if (r->loss) {
        rtp_deliver(r);
        r->loss = 0;
    }
    if ((uint64_t)r->len + n >= r->capacity) {
        // Delivering empties the buffer, so after it only a payload as large as the whole buffer
        // is still refused.
        rtp_deliver(r);
        if (n >= r->capacity) {
            return 0;
        }
    }
    memcpy(r->data + r->len, p, n);
    r->len += n;
    if (r->marker || c->frame_per_packet) {
        rtp_deliver(r);
    }
    return 1;
}

int pcm_rtp_rx(PCMRXI *r, uint8_t *packet, int len)
{
    if (!rtp_data_rx(&r->rxi, packet, len)) {
        return 0;
    }
    return pcm_data_rx(r, r->rxi.payload, r->rxi.payload_len);
}

uint8_t *hex_str_to_bin(const char *text, int *out_len)
{
    *out_len = 0;
    if (text == NULL) {
        return NULL;
    }
    size_t tl = strlen(text);
    if (tl == 0) {
        return NULL;
    }
    // With an odd number of digits the last low half is zero: "abc" becomes AB C0.
    size_t n = (tl + 1) / 2;
    uint8_t *out = (uint8_t *)malloc(n);
    if (out == NULL) {
        return NULL;
    }
    for (size_t i = 0; i < n; i++) {
        int hi = hex_char_value(text[2 * i]);
        int lo = 2 * i + 1 < tl ? hex_char_value(text[2 * i + 1]) : 0;
        if (hi < 0 || lo < 0) {
            free(out);
            return NULL;
        }
        out[i] = (uint8_t)((hi << 4) | lo);
    }
    *out_len = (int)n;
    return out;
}
