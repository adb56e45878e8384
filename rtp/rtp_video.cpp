// This file implements the H.264 (RFC 6184), H.265 (RFC 7798) and MPEG-4
// Part 2 (RFC 3016) depacketizers: NAL units are joined into Annex B
// frames, each unit behind a 4-byte start code.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "rtp/rtp_rx.h"
#include "rtp/rtp_rx_int.h"

// Keeps the first copy of each parameter set: once a length is non-zero, later sets are ignored. A
// set longer than RTP_PS_MAX is not stored and leaves the length at 0, so a later, shorter one can
// still be taken. The stored length counts the start code, so a 20-byte unit gives 24.
static void save_ps(uint8_t *dst, int *dst_len, const uint8_t *nal, uint32_t n)
{
    if (*dst_len == 0 && n > 0 && n <= RTP_PS_MAX) {
        static const uint8_t sc[4] = {0, 0, 0, 1};
        memcpy(dst, sc, 4);
        memcpy(dst + 4, nal, n);
        *dst_len = (int)n + 4;
    }
}

// Captures a parameter set from a byte run that starts with a NAL header.
static void h264_save_parameters(H264RXI *r, const uint8_t *nal, uint32_t n)
{
    if (n == 0 || (r->sps_len > 0 && r->pps_len > 0)) {
        return;
    }
    // The type is the low five bits of the first byte: 0x67 gives 7 (SPS) and 0x68 gives 8 (PPS).
    int t = nal[0] & 0x1F;
    if (t == 7) {
        save_ps(r->sps, &r->sps_len, nal, n);
    } else if (t == 8) {
        save_ps(r->pps, &r->pps_len, nal, n);
    }
}

static void h265_save_parameters(H265RXI *r, const uint8_t *nal, uint32_t n)
{
    if (n == 0 || (r->vps_len > 0 && r->sps_len > 0 && r->pps_len > 0)) {
        return;
    }
    // H.265 keeps the type in the six bits below the top one: 0x40 gives 32 (VPS), 0x42 gives 33
    // (SPS) and 0x44 gives 34 (PPS).
    int t = (nal[0] >> 1) & 0x3F;
    if (t == 32) {
        save_ps(r->vps, &r->vps_len, nal, n);
    } else if (t == 33) {
        save_ps(r->sps, &r->sps_len, nal, n);
    } else if (t == 34) {
        save_ps(r->pps, &r->pps_len, nal, n);
    }
}

static void too_big(RTPRXI *r, const char *name, uint64_t size)
{
    if (r->marker) {
        r->len = 0;
    }
    log_print(LOG_ERROR, "%s, a unit of %d bytes is past the frame buffer: dropped", name,
              (int)size);
}

// Appends a middle or last fragment (FU indicator byte fu) of the unit
// being joined; false when the packet is dropped: the unit's beginning was
// lost, no unit was begun, or the picture grew past its buffer.
static bool fu_append(RTPRXI *r, const char *name, uint8_t fu, const uint8_t *data, uint32_t n)
{
    if (r->loss) {
        return false; // the beginning of this unit was lost
    }
    if (!r->fu_open) {
        // A fragment of no unit begun: joining a stream mid-unit loses
        // nothing; once pictures came, the picture lost its beginning.
        if (r->len > 0 || r->delivered) {
            rtp_picture_damaged(r, name, "fragment of a unit that never began");
        }
        return false;
    }
    if (fu & 0x40) {
        r->fu_open = 0;
    }
    if (!rtp_append(r, data, n, false)) {
        too_big(r, name, (uint64_t)r->len + n);
        return false;
    }
    return true;
}

bool h264_rxi_init(H264RXI *r, RTP_FRAME_CB cb, void *user)
{
    memset(r, 0, sizeof(*r));
    return rtp_rxi_init(&r->rxi, RTP_VIDEO_BUF, cb, user);
}

void h264_rxi_deinit(H264RXI *r)
{
    rtp_rxi_deinit(&r->rxi);
    memset(r, 0, sizeof(*r));
}

// Walks the units of an aggregation packet (16-bit size, unit, and for
// H.265 with DONL one DOND byte before every unit after the first),
// checking each against the bytes present. visit (when not null) gets
// every unit, a unit of size 0 included, and stops the walk by returning
// false. False, with why, for a malformed packet: a size past its end or
// cut off (units before it were visited).
typedef bool (*AGG_VISIT)(const uint8_t *unit, uint32_t size, void *user);

static bool aggregated_walk(const uint8_t *p, uint32_t n, bool dond, AGG_VISIT visit, void *user,
                            char *why, int why_size)
{
    bool first = true;
    while (n > 0) {
        if (dond && !first) {
            p++;
            n--;
            if (n == 0) {
                break;
            }
        }
        if (n < 2) {
            snprintf(why, (size_t)why_size, "aggregation packet ends inside a unit size");
            return false;
        }
        uint32_t size = ((uint32_t)p[0] << 8) | p[1];
        if (size > n - 2) {
            snprintf(why, (size_t)why_size, "nal size exceeds length: %d %d", (int)size,
                     (int)(n - 2));
            return false;
        }
        if (visit != NULL && !visit(p + 2, size, user)) {
            return true;
        }
        p += 2 + size;
        n -= 2 + size;
        first = false;
    }
    return true;
}

static bool aggregated_valid(const uint8_t *p, uint32_t n, bool dond, char *why, int why_size)
{
    return aggregated_walk(p, n, dond, NULL, NULL, why, why_size);
}

typedef struct {
    RTPRXI *r;
    const char *name; // the depacketizer, for the log
    void (*save)(void *, const uint8_t *, uint32_t);
    void *owner;
    bool fitted; // every unit went into the picture
} AGG_APPEND;

static bool aggregated_append(const uint8_t *unit, uint32_t size, void *user)
{
    AGG_APPEND *a = (AGG_APPEND *)user;
    a->save(a->owner, unit, size);
    if (size > 0 && !rtp_append(a->r, unit, size, true)) {
        if (a->r->marker) {
            a->r->len = 0;
        }
        log_print(LOG_ERROR, "%s, a frame of %d bytes is past the frame buffer: dropped", a->name,
                  (int)(a->r->len + size + 4));
        a->fitted = false;
        return false;
    }
    return true;
}

// Appends the units of a valid aggregation packet; delivers at the end
// when the marker is set and every unit fitted.
static void handle_aggregated(RTPRXI *r, const uint8_t *p, uint32_t n, bool dond, const char *name,
                              void (*save)(void *, const uint8_t *, uint32_t), void *owner)
{
    AGG_APPEND a = {r, name, save, owner, true};
    char why[80];
    aggregated_walk(p, n, dond, aggregated_append, &a, why, (int)sizeof(why));
    if (a.fitted && r->marker) {
        rtp_deliver(r);
    }
}

static void h264_save_cb(void *owner, const uint8_t *p, uint32_t n)
{
    h264_save_parameters((H264RXI *)owner, p, n);
}

static void h265_save_cb(void *owner, const uint8_t *p, uint32_t n)
{
    h265_save_parameters((H265RXI *)owner, p, n);
}

static void h264_data_rx(H264RXI *h, uint8_t *p, uint32_t n)
{
    RTPRXI *r = &h->rxi;
    if (n == 0) {
        return;
    }
    if (r->loss) {
        r->len = 0;
        r->fu_open = 0;
    }
    int t = p[0] & 0x1F;
    bool fu_type = t == 28 || t == 29;
    char why[80];
    if (t == 24 && !aggregated_valid(p + 1, n - 1, false, why, (int)sizeof(why))) {
        rtp_picture_damaged(r, __func__, why);
        return;
    }
    if (r->fu_open && !fu_type) {
        // The fragments of one unit come one after the other: the unit
        // being joined lost its end to this packet.
        rtp_picture_damaged(r, __func__, "fragmented unit cut by another packet");
        return;
    }
    if (t == 24) { // STAP-A
        handle_aggregated(r, p + 1, n - 1, false, __func__, h264_save_cb, h);
    } else if (fu_type) { // FU-A, FU-B
        if (n < 2) {
            return;
        }
        uint8_t fu = p[1];
        if ((fu & 0x80) && r->fu_open && !r->loss) {
            // A new unit begins before the one being joined ended.
            rtp_picture_damaged(r, __func__, "fragmented unit cut by a new start");
            return;
        }
        if (fu & 0x80) {
            p[1] = (uint8_t)((p[0] & 0xE0) | (fu & 0x1F));
            r->loss = 0;
            r->fu_open = (fu & 0x40) == 0;
            h264_save_parameters(h, p + 1, n - 1);
            if (!rtp_append(r, p + 1, n - 1, true)) {
                too_big(r, __func__, (uint64_t)r->len + n + 3);
                return;
            }
        } else {
            if (!fu_append(r, __func__, fu, p + 2, n - 2)) {
                return;
            }
        }
        if ((fu & 0x40) && r->marker) {
            rtp_deliver(r);
        }
    } else if (t >= 25 && t <= 27) { // STAP-B, MTAP: not used by cameras
        if (r->loss || n < 3) {
            return;
        }
        if (!rtp_append(r, p + 3, n - 3, false)) {
            too_big(r, __func__, (uint64_t)r->len + n);
        }
    } else {
        r->loss = 0;
        h264_save_parameters(h, p, n);
        if (!rtp_append(r, p, n, true)) {
            too_big(r, __func__, (uint64_t)r->len + n + 4);
            return;
        }
        if (r->marker) {
            rtp_deliver(r);
        }
    }
}

// One RTP packet of H.264 or H.265: every unit under one RTP timestamp is
// one access unit, whatever the marker bits (parameter sets between the
// slices of a picture stay in it); the payload goes to the codec's reader.
// 0 when the packet is no RTP packet of the stream.
static int avc_rtp_rx(RTPRXI *rxi, uint8_t *packet, int len,
                      void (*data_rx)(void *h, uint8_t *p, uint32_t n), void *h)
{
    uint32_t held_ts = rxi->ts;
    if (!rtp_data_rx(rxi, packet, len)) {
        return 0;
    }
    rtp_deliver_before(rxi, held_ts);
    if (rxi->ts != held_ts) {
        rxi->fu_open = 0; // a unit never goes on into the next picture
    }
    if (rtp_picture_spoiled(rxi)) {
        return 1;
    }
    data_rx(h, rxi->payload, rxi->payload_len);
    return 1;
}

int h264_rtp_rx(H264RXI *r, uint8_t *packet, int len)
{
    return avc_rtp_rx(
        &r->rxi, packet, len,
        [](void *h, uint8_t *p, uint32_t n) { h264_data_rx((H264RXI *)h, p, n); }, r);
}

bool h265_rxi_init(H265RXI *r, RTP_FRAME_CB cb, void *user)
{
    memset(r, 0, sizeof(*r));
    return rtp_rxi_init(&r->rxi, RTP_VIDEO_BUF, cb, user);
}

void h265_rxi_deinit(H265RXI *r)
{
    rtp_rxi_deinit(&r->rxi);
    memset(r, 0, sizeof(*r));
}

static void h265_data_rx(H265RXI *h, uint8_t *p, uint32_t n)
{
    RTPRXI *r = &h->rxi;
    if (n <= 1) {
        return;
    }
    if (r->loss) {
        r->len = 0;
        r->fu_open = 0;
    }
    int t = (p[0] >> 1) & 0x3F;
    uint32_t donl = h->donl ? 2 : 0;
    if (t == 48 && n < 2 + donl + 2) {
        return;
    }
    char why[80];
    if (t == 48 &&
        !aggregated_valid(p + 2 + donl, n - 2 - donl, h->donl != 0, why, (int)sizeof(why))) {
        rtp_picture_damaged(r, __func__, why);
        return;
    }
    if (r->fu_open && t != 49) {
        rtp_picture_damaged(r, __func__, "fragmented unit cut by another packet");
        return;
    }
    if (t == 48) { // aggregation packet
        handle_aggregated(r, p + 2 + donl, n - 2 - donl, h->donl != 0, __func__, h265_save_cb, h);
    } else if (t == 49) { // fragmentation unit
        // Only the first fragment (S bit) carries the DONL field.
        uint8_t fu = n > 2 ? p[2] : 0;
        if (n <= 3 + ((fu & 0x80) ? donl : 0)) {
            return;
        }
        if ((fu & 0x80) && r->fu_open && !r->loss) {
            // A new unit begins before the one being joined ended.
            rtp_picture_damaged(r, __func__, "fragmented unit cut by a new start");
            return;
        }
        if (fu & 0x80) {
            // Rebuild the unit's 2-byte header just before its data.
            uint8_t b0 = (uint8_t)((p[0] & 0x81) | ((fu & 0x3F) << 1));
            uint8_t b1 = p[1];
            uint8_t *nal = p + 1 + donl;
            nal[0] = b0;
            nal[1] = b1;
            uint32_t nn = n - 1 - donl;
            r->loss = 0;
            r->fu_open = (fu & 0x40) == 0;
            h265_save_parameters(h, nal, nn);
            if (!rtp_append(r, nal, nn, true)) {
                too_big(r, __func__, (uint64_t)r->len + nn + 4);
                return;
            }
        } else {
            if (!fu_append(r, __func__, fu, p + 3, n - 3)) {
                return;
            }
        }
        if ((fu & 0x40) && r->marker) {
            rtp_deliver(r);
        }
    } else {
        r->loss = 0;
        uint8_t *nal = p;
        uint32_t nn = n;
        if (donl) {
            // The DONL field follows the 2-byte header: move the header over it.
            if (n <= 4) {
                return;
            }
            p[3] = p[1];
            p[2] = p[0];
            nal = p + 2;
            nn = n - 2;
        }
        h265_save_parameters(h, nal, nn);
        if (!rtp_append(r, nal, nn, true)) {
            too_big(r, __func__, (uint64_t)r->len + nn + 4);
            return;
        }
        if (r->marker) {
            rtp_deliver(r);
        }
    }
}

int h265_rtp_rx(H265RXI *r, uint8_t *packet, int len)
{
    return avc_rtp_rx(
        &r->rxi, packet, len,
        [](void *h, uint8_t *p, uint32_t n) { h265_data_rx((H265RXI *)h, p, n); }, r);
}

bool mpeg4_rxi_init(MPEG4RXI *r, RTP_FRAME_CB cb, void *user)
{
    memset(r, 0, sizeof(*r));
    return rtp_rxi_init(&r->rxi, RTP_VIDEO_BUF, cb, user);
}

void mpeg4_rxi_deinit(MPEG4RXI *r)
{
    rtp_rxi_deinit(&r->rxi);
    memset(r, 0, sizeof(*r));
}

bool mpeg4_set_config(MPEG4RXI *r, const uint8_t *config, int len)
{
    // Needs a depacketizer that was set up, and keeps more than half of the buffer free for
    // pictures. The configuration is written over the start of the data area, so a partly
    // assembled frame is given up.
    if (r->rxi.buf == NULL || config == NULL || len <= 0 || (uint32_t)len >= r->rxi.capacity / 2) {
        return false;
    }
    memcpy(r->rxi.data, config, (size_t)len);
    r->config_len = (uint32_t)len;
    r->rxi.len = 0;
    return true;
}

static void mpeg4_data_rx(MPEG4RXI *m, const uint8_t *p, uint32_t n)
{
    RTPRXI *r = &m->rxi;
    bool starts = n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1;
    if (starts) {
        r->len = 0;
    }
    if (r->loss) {
        r->len = 0;
        if (!starts) {
            return;
        }
        r->loss = 0;
    }
    uint64_t need = (uint64_t)m->config_len + r->len + n;
    if (need >= r->capacity) {
        LOGF(LOG_ERROR, "a frame of %d bytes is past the frame buffer: dropped", (int)need);
        return;
    }
    memcpy(r->data + m->config_len + r->len, p, n);
    r->len += n;
    if (r->marker) {
        if (r->cb != NULL) {
            r->cb(r->data, (int)(m->config_len + r->len), r->ts, r->seq, r->user);
        }
        r->len = 0;
    }
}

int mpeg4_rtp_rx(MPEG4RXI *r, uint8_t *packet, int len)
{
    if (!rtp_data_rx(&r->rxi, packet, len)) {
        return 0;
    }
    mpeg4_data_rx(r, r->rxi.payload, r->rxi.payload_len);
    return 1;
}
