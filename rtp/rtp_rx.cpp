// This file implements the RTP header check and the buffer handling that
// every depacketizer shares.
#include "rtp/rtp_rx.h"

#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/sys_os.h"
#include "rtp/rtp_rx_int.h"

static void rtp_gap_flush(RTPRXI *r, uint32_t now, const char *who);

bool rtp_rxi_init(RTPRXI *r, uint32_t size, RTP_FRAME_CB cb, void *user)
{
    memset(r, 0, sizeof(*r));
    r->buf = (uint8_t *)malloc(size);
    if (r->buf == NULL) {
        LOGF(LOG_ERROR, "no memory for a frame buffer of %u bytes", size);
        return false;
    }
    r->data = r->buf + RTP_BUF_HEADROOM;
    r->capacity = size - RTP_BUF_HEADROOM;
    r->cb = cb;
    r->user = user;
    r->gap_every_ms = RTP_GAP_LOG_MS;
    return true;
}

void rtp_rxi_deinit(RTPRXI *r)
{
    if (r->gaps > 0) {
        rtp_gap_flush(r, sys_os_get_ms(), __func__); // what the last minute lost
    }
    free(r->buf);
    memset(r, 0, sizeof(*r));
}

void rtp_deliver(RTPRXI *r)
{
    if (r->cb != NULL && r->len > 0) {
        r->cb(r->data, (int)r->len, r->ts, r->seq, r->user);
        r->delivered = 1;
    }
    r->len = 0;
}

// Serves a caller that ends a unit when the timestamp changes. rtp_data_rx has already overwritten
// ts, so the old one is put back for the callback only. After a loss nothing is delivered and the
// bytes stay held.
void rtp_deliver_before(RTPRXI *r, uint32_t held_ts)
{
    if (r->len == 0 || r->ts == held_ts || r->loss) {
        return;
    }
    uint32_t ts = r->ts;
    r->ts = held_ts;
    rtp_deliver(r);
    r->ts = ts;
}

// Dropped packets are logged at the 1st, 10th, 100th... of each kind: an
// old session that goes on sending must not flood the log. The line is
// tagged who, the function that dropped the packet.
static void rtp_drop(RTPRXI *r, const char *who, int kind, const char *why, uint32_t a,
                     uint32_t b)
{
    uint32_t n = ++r->dropped[kind];
    uint32_t p = 1;
    while (p < n && p <= 100000000u) {
        p *= 10;
    }
    if (p == n) {
        log_print(LOG_WARN, "%s, %s [%u], [%u]: dropped (%u so far)", who, why, a, b,
                  n);
    }
}

void rtp_picture_damaged(RTPRXI *r, const char *name, const char *why)
{
    r->len = 0;
    r->fu_open = 0;
    r->spoiled = 1;
    r->spoiled_ts = r->ts;
    r->damaged++;
    int32_t d = (int32_t)(r->ts - r->damage_ts);
    bool burst =
        !r->damage_seen || d >= (int32_t)RTP_DAMAGE_QUIET || d <= -(int32_t)RTP_DAMAGE_QUIET;
    int32_t l = (int32_t)(r->ts - r->damage_line_ts);
    bool due = l >= (int32_t)RTP_DAMAGE_LINE_EVERY || l <= -(int32_t)RTP_DAMAGE_LINE_EVERY;
    r->damage_seen = 1;
    r->damage_ts = r->ts;
    if (burst || due) {
        // A camera that keeps sending damage is named again once a minute
        // with the count, not once for the life of the session.
        log_print(LOG_WARN, "%s, %s: damaged picture dropped (%u so far)", name, why,
                  r->damaged);
        r->damage_line_ts = r->ts;
    }
}

bool rtp_picture_spoiled(RTPRXI *r)
{
    if (!r->spoiled) {
        return false;
    }
    if (r->ts != r->spoiled_ts) {
        r->spoiled = 0; // a new picture
        return false;
    }
    if (r->marker) {
        r->spoiled = 0; // the damaged picture's last packet
    }
    return true;
}

// Writes the gaps counted since the last such line, tagged who (the
// function that counted or ends them).
static void rtp_gap_flush(RTPRXI *r, uint32_t now, const char *who)
{
    log_print(LOG_WARN,
              "%s, sequence gaps: %u packets lost in %u gaps (%u gaps in all; the latest prev "
              "seq[%u], cur seq[%u])",
              who, r->lost, r->gaps, r->gaps_all, r->gap_prev, r->gap_cur);
    r->gaps = r->lost = 0;
    r->gap_logged = 1;
    r->gap_logged_ms = now;
}

bool rtp_append(RTPRXI *r, const uint8_t *p, uint32_t n, bool start_code)
{
    // Summed in 64 bits so that a large n cannot wrap and pass the check. A refused call writes
    // nothing.
    uint64_t need = (uint64_t)r->len + n + (start_code ? 4 : 0);
    if (need >= r->capacity) {
        return false;
    }
    if (start_code) {
        static const uint8_t sc[4] = {0, 0, 0, 1};
        memcpy(r->data + r->len, sc, 4);
        r->len += 4;
    }
    memcpy(r->data + r->len, p, n);
    r->len += n;
    return true;
}

bool rtp_data_rx(RTPRXI *r, uint8_t *p, int len)
{
    if (r->buf == NULL || p == NULL || len < 12) {
        return false;
    }
    uint32_t flags = ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
    uint32_t ts = ((uint32_t)p[4] << 24) | ((uint32_t)p[5] << 16) | ((uint32_t)p[6] << 8) | p[7];
    uint32_t ssrc =
        ((uint32_t)p[8] << 24) | ((uint32_t)p[9] << 16) | ((uint32_t)p[10] << 8) | p[11];
    if ((flags >> 30) != 2) {
        return false;
    }
    int off = 12 + 4 * (int)((flags >> 24) & 0x0F);
    if (off > len) {
        return false;
    }
    if (flags & 0x10000000) { // extension
        if (off + 4 > len) {
            return false;
        }
        int ext = ((p[off + 2] << 8) | p[off + 3]) * 4;
        if (off + 4 + ext > len) {
            return false;
        }
        off += 4 + ext;
    }
    int end = len;
    if (flags & 0x20000000) { // padding
        if (end - off < 1) {
            return false;
        }
        int pad = p[end - 1];
        if (pad > end - off) {
            return false;
        }
        end -= pad;
    }
    uint8_t pt = (uint8_t)((flags >> 16) & 0x7F);
    if (!r->pt_set) {
        r->pt = pt;
        r->pt_set = 1;
    } else if (pt != r->pt) {
        return false;
    }
    if (r->want_ssrc_set && ssrc != r->want_ssrc) {
        rtp_drop(r, __func__, 0, "ssrc not the session's", ssrc, r->want_ssrc);
        return false;
    }
    if (!r->want_ssrc_set && r->seq_set && ssrc != r->ssrc) {
        // Another sender on our port (an old session still playing), or the
        // camera restarted its stream: only a run of the new SSRC wins.
        if (++r->foreign < RTP_SSRC_SWITCH) {
            rtp_drop(r, __func__, 0, "foreign ssrc", ssrc, r->ssrc);
            return false;
        }
        LOGF(LOG_WARN, "the stream's SSRC changed: prev ssrc[%u], cur ssrc[%u]", r->ssrc, ssrc);
        r->seq_set = 0;
        r->loss = 1; // what is held belongs to the old stream
    }
    r->foreign = 0;
    r->ssrc = ssrc;
    uint16_t seq = (uint16_t)(flags & 0xFFFF);
    if (r->seq_set) {
        int16_t d = (int16_t)(uint16_t)(seq - r->seq);
        if (d <= 0 && d > -1024) {
            rtp_drop(r, __func__, 1, "repeated or late seq", seq, r->seq);
            return false;
        }
        if (d != 1) {
            // A lossy link gives many gaps a second: they are counted, and
            // written as totals at most once every gap_every_ms.
            r->loss = 1;
            r->gaps++;
            r->gaps_all++;
            r->lost += d > 1 ? (uint32_t)(d - 1) : 0;
            r->gap_prev = r->seq;
            r->gap_cur = seq;
        }
    }
    if (r->gaps > 0) {
        uint32_t now = sys_os_get_ms();
        if (!r->gap_logged || now - r->gap_logged_ms >= r->gap_every_ms) {
            rtp_gap_flush(r, now, __func__);
        }
    }
    r->seq_set = 1;
    r->seq = seq;
    r->ts = ts;
    r->payload = p + off;
    r->payload_len = (uint32_t)(end - off);
    r->marker = (uint8_t)((flags >> 23) & 1);
    return true;
}
