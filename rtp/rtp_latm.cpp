// This file implements the MP4A-LATM depacketizer (RFC 6416): the
// audioMuxElements of a stream whose configuration travels out of band
// (cpresent=0) are cut into raw AAC frames, and the StreamMuxConfig of the
// session description gives the AudioSpecificConfig the writers need.
#include <string.h>

#include "base/log.h"
#include "bitstream/bits.h"
#include "rtp/rtp_rx.h"
#include "rtp/rtp_rx_int.h"

bool latm_rxi_init(LATMRXI *r, RTP_FRAME_CB cb, void *user)
{
    memset(r, 0, sizeof(*r));
    r->frame_len = 1024;
    return rtp_rxi_init(&r->rxi, RTP_AUDIO_BUF, cb, user);
}

void latm_rxi_deinit(LATMRXI *r)
{
    rtp_rxi_deinit(&r->rxi);
    memset(r, 0, sizeof(*r));
}

// LatmGetValue(): 2 bits giving the byte count, then the bytes.
static uint32_t latm_value(BITREADER *br)
{
    uint32_t n = bits_read(br, 2) + 1;
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++) {
        v = (v << 8) | bits_read(br, 8);
    }
    return v;
}

static uint32_t asc_object_type(BITREADER *br)
{
    uint32_t t = bits_read(br, 5);
    return t == 31 ? 32 + bits_read(br, 6) : t;
}

static const int kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};

static int asc_rate(BITREADER *br)
{
    uint32_t i = bits_read(br, 4);
    if (i == 15) {
        return (int)bits_read(br, 24);
    }
    return i < 13 ? kAacRates[i] : 0;
}

// Reads an AudioSpecificConfig of the AAC family with its channels given
// by channelConfiguration; false for anything else.
static bool latm_read_asc(LATMRXI *r, BITREADER *br)
{
    uint32_t aot = asc_object_type(br);
    int rate = asc_rate(br);
    uint32_t chans = bits_read(br, 4);
    if (aot == 5 || aot == 29) { // SBR / PS: the core codec follows
        int ext = asc_rate(br);
        rate = ext > 0 ? ext : rate;
        aot = asc_object_type(br);
    }
    static const uint8_t ga[] = {1, 2, 3, 4, 6, 7, 17, 19, 20, 21, 22, 23};
    if (memchr(ga, (int)aot, sizeof(ga)) == NULL || chans == 0 || chans > 7 || rate <= 0) {
        LOGF(LOG_WARN, "object type %u, %u channels, rate %d not supported", aot, chans, rate);
        return false;
    }
    r->frame_len = bits_read1(br) ? 960 : 1024; // frameLengthFlag
    if (bits_read1(br)) {                       // dependsOnCoreCoder
        bits_skip(br, 14);
    }
    uint32_t ext_flag = bits_read1(br);
    if (aot == 6 || aot == 20) {
        bits_skip(br, 3); // layerNr
    }
    if (ext_flag) {
        if (aot == 22) {
            bits_skip(br, 5 + 11);
        }
        if (aot == 17 || aot == 19 || aot == 20 || aot == 23) {
            bits_skip(br, 3);
        }
        bits_skip(br, 1); // extensionFlag3
    }
    // Explicit SBR / PS signalling may follow (an 11-bit sync word);
    // anything else is not part of the config.
    uint64_t mark = br->pos;
    if (br->pos + 16 <= (uint64_t)br->len * 8 && bits_read(br, 11) == 0x2b7 &&
        asc_object_type(br) == 5) {
        if (bits_read1(br)) { // sbrPresentFlag
            int ext = asc_rate(br);
            rate = ext > 0 ? ext : rate;
            uint64_t after_sbr = br->pos;
            if (br->pos + 12 > (uint64_t)br->len * 8 || bits_read(br, 11) != 0x548) {
                br->pos = after_sbr;
            } else {
                bits_skip(br, 1); // psPresentFlag
            }
        }
        mark = br->pos;
    }
    br->pos = mark;
    r->rate = rate;
    r->channels = chans == 7 ? 8 : (int)chans;
    return true;
}

int latm_parse_config(LATMRXI *r, const uint8_t *cfg, int len, uint8_t *asc, int asc_size)
{
    if (cfg == NULL || len <= 0 || asc == NULL || asc_size <= 0) {
        return -1;
    }
    BITREADER br;
    bits_init(&br, cfg, (uint32_t)len);
    uint32_t version = bits_read1(&br);
    if (version == 1) {
        if (bits_read1(&br)) { // audioMuxVersionA: reserved for later versions
            LOGF(LOG_WARN, "audioMuxVersionA 1 not supported");
            return -1;
        }
        latm_value(&br); // taraBufferFullness
    }
    bits_skip(&br, 1); // allStreamsSameTimeFraming
    bits_skip(&br, 6); // numSubFrames: the frames are cut one after another
    uint32_t programs = bits_read(&br, 4) + 1;
    uint32_t layers = bits_read(&br, 3) + 1;
    if (programs != 1 || layers != 1) {
        LOGF(LOG_WARN, "%u programs, %u layers: only one of each is supported", programs, layers);
        return -1;
    }
    uint64_t asc_len_bits = version == 1 ? latm_value(&br) : 0;
    uint64_t start = br.pos;
    if (!latm_read_asc(r, &br)) {
        return -1;
    }
    uint64_t end = version == 1 ? start + asc_len_bits : br.pos;
    if (end < br.pos) {
        LOGF(LOG_WARN, "AudioSpecificConfig length %llu too short", (unsigned long long)asc_len_bits);
        return -1;
    }
    br.pos = end;
    uint32_t frame_length_type = bits_read(&br, 3);
    if (frame_length_type != 0) {
        LOGF(LOG_WARN, "frameLengthType %u not supported",
                  frame_length_type);
        return -1;
    }
    // latmBufferFullness and what follows are of no use here (encoders
    // often leave them out).
    if (end > (uint64_t)len * 8) {
        LOGF(LOG_WARN, "StreamMuxConfig of %d bytes cut short",
                  len);
        return -1;
    }
    uint64_t bits = end - start;
    int n = (int)((bits + 7) / 8);
    if (n > asc_size) {
        LOGF(LOG_WARN, "AudioSpecificConfig of %d bytes too long",
                  n);
        return -1;
    }
    // The config is bit-aligned inside the StreamMuxConfig; the writers
    // take it byte-aligned, zero-padded.
    BITREADER copy;
    bits_init(&copy, cfg, (uint32_t)len);
    copy.pos = start;
    memset(asc, 0, (size_t)n);
    for (uint64_t i = 0; i < bits; i++) {
        asc[i / 8] |= (uint8_t)(bits_read1(&copy) << (7 - (i % 8)));
    }
    r->configured = 1;
    return n;
}

// Walks whole audioMuxElements: each frame a PayloadLengthInfo (bytes of
// 255 adding up until a smaller one) and its PayloadMux bytes. Delivers
// the frames when asked; false when a length runs past the data.
static bool latm_split(LATMRXI *a, const uint8_t *data, uint32_t len, bool deliver)
{
    RTPRXI *r = &a->rxi;
    uint32_t pos = 0;
    uint32_t ts = r->ts;
    while (pos < len) {
        uint32_t size = 0;
        uint8_t b;
        do {
            b = data[pos++];
            size += b;
        } while (b == 255 && pos < len);
        if (b == 255 || size > len - pos) {
            if (deliver) {
                LOGF(LOG_WARN, "frame of %u bytes beyond the element's %u: dropped", size, len);
            }
            return false;
        }
        if (deliver && size > 0 && r->cb != NULL) {
            r->cb((uint8_t *)data + pos, (int)size, ts, r->seq, r->user);
        }
        ts += a->frame_len;
        pos += size;
    }
    return true;
}

int latm_rtp_rx(LATMRXI *a, uint8_t *packet, int len)
{
    RTPRXI *r = &a->rxi;
    if (!a->configured || !rtp_data_rx(r, packet, len)) {
        return 0;
    }
    if (r->loss) {
        // A piece of the element being joined is missing: the rest of it
        // is of no use. The packet starts a new element when nothing was
        // held, or when it holds whole frames and ends an element.
        a->skip = r->len > 0 && !(r->marker && latm_split(a, r->payload, r->payload_len, false));
        r->len = 0;
        r->loss = 0;
    }
    if (a->skip) {
        a->skip = !r->marker;
        return 1;
    }
    if ((uint64_t)r->len + r->payload_len > r->capacity) {
        LOGF(LOG_WARN, "element over %u bytes: dropped", r->capacity);
        r->len = 0;
        a->skip = !r->marker;
        return 1;
    }
    memcpy(r->data + r->len, r->payload, r->payload_len);
    r->len += r->payload_len;
    if (r->marker) {
        latm_split(a, r->data, r->len, true);
        r->len = 0;
    }
    return 1;
}
