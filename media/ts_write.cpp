// This file implements the MPEG transport stream writer: the PAT and PMT,
// PES packets cut into 188-byte transport packets, ADTS framing of AAC and
// the PCR packets that give players a clock.
#include "media/ts.h"

#include <errno.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/log.h"
#include "bitstream/nalu.h"
#include "bitstream/video_size.h"
#include "media/writer.h"

static uint32_t g_crc_table[256];
static pthread_once_t g_crc_once = PTHREAD_ONCE_INIT;

static void crc_table_init(void)
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int b = 0; b < 8; b++) {
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        }
        g_crc_table[i] = c;
    }
}

uint32_t ts_crc32(const uint8_t *data, int len)
{
    pthread_once(&g_crc_once, crc_table_init);
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < len; i++) {
        crc = (crc << 8) ^ g_crc_table[((crc >> 24) ^ data[i]) & 0xFF];
    }
    return crc;
}

uint64_t ts_clock_90k(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t); // never set anew: the time line stays whole
    uint64_t us = (uint64_t)t.tv_sec * 1000000u + (uint64_t)t.tv_nsec / 1000u;
    return us * 9 / 100;
}

// The wall clock (90 kHz) for a file's first picture: when it was taken,
// where its source says (earlier than now where the source held it).
static uint64_t ts_first_wall(TSCTX *ctx)
{
    int64_t now = (int64_t)ts_clock_90k();
    int64_t age = media_taken_age_us(&ctx->v_taken) * 9 / 100;
    return (uint64_t)(now > age ? now - age : now);
}

static void wb16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static void wb32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// A write failed (a full disk): the part of a PES it left at the end of
// the file is cut off, and what the stream still holds is dropped, so the
// file ends with its last whole frame (a frame cut short is a decode error
// at the end of every such file); nothing more reaches it.
static void ts_fail(TSCTX *ctx, const char *fn, const char *what)
{
    if (ctx->write_failed) {
        return;
    }
    log_print(LOG_ERROR, "%s, %s failed, %s: %s", fn, what, ctx->filename, strerror(errno));
    ctx->write_failed = 1;
    __fpurge(ctx->f);
    if (ftruncate(fileno(ctx->f), (off_t)ctx->good_len) != 0) {
        log_print(LOG_ERROR, "%s, cannot cut %s back to %llu bytes: %s", fn, ctx->filename,
                  (unsigned long long)ctx->good_len, strerror(errno));
    }
}

// Everything written so far reached the disk, up to a PES's end.
static void ts_flush(TSCTX *ctx, const char *fn)
{
    if (ctx->write_failed) {
        return;
    }
    if (fflush(ctx->f) != 0) {
        ts_fail(ctx, fn, "fflush");
        return;
    }
    ctx->good_len = ctx->file_len;
    ctx->good_frame |= ctx->frame_written;
}

static void ts_put_packet(TSCTX *ctx, const uint8_t *pkt)
{
    if (ctx->write_failed) {
        return;
    }
    if (fwrite(pkt, 1, TS_PACKET_SIZE, ctx->f) != TS_PACKET_SIZE) {
        ts_fail(ctx, "ts_put_packet", "fwrite");
        return;
    }
    ctx->file_len += TS_PACKET_SIZE;
}

TSCTX *ts_write_open(const char *path)
{
    TSCTX *ctx = (TSCTX *)calloc(1, sizeof(TSCTX));
    if (ctx == NULL) {
        LOGF(LOG_ERROR, "malloc fail!!!");
        return NULL;
    }
    ctx->v_clock.grid = 1;
    if (strlen(path) >= sizeof(ctx->filename)) {
        LOGF(LOG_ERROR, "path too long: %s", path);
        free(ctx);
        return NULL;
    }
    ctx->f = fopen(path, "wb+");
    if (ctx->f == NULL) {
        LOGF(LOG_ERROR, "fopen [%s] failed!!!", path);
        free(ctx);
        return NULL;
    }
    // Packets gather until the frame is whole: a frame leaves in one write
    // (pages of the buffer are touched only as far as the largest frame).
    ctx->io_buf = (char *)malloc(TS_IO_BUF_SIZE);
    if (ctx->io_buf != NULL) {
        setvbuf(ctx->f, ctx->io_buf, _IOFBF, TS_IO_BUF_SIZE);
    }
    str_copy(ctx->filename, sizeof(ctx->filename), path);
    ctx->cc_pat = 15;
    ctx->cc_pmt = 15;
    ctx->mutex = sys_os_create_mutex();
    return ctx;
}

void ts_set_video_info(TSCTX *ctx, int fps, int width, int height, const char *fourcc)
{
    if (ctx == NULL || fourcc == NULL) {
        return;
    }
    ctx->v_fps = fps;
    ctx->v_width = (uint32_t)width;
    ctx->v_height = (uint32_t)height;
    memcpy(ctx->v_fourcc, fourcc, 4);
    ctx->has_video = 1;
    ctx->fps_measure = fps <= 0;
}

void ts_set_video_extra(TSCTX *ctx, const uint8_t *data, int len)
{
    (void)ctx; // the parameter sets travel in the stream
    (void)data;
    (void)len;
}

void ts_set_audio_info(TSCTX *ctx, int channels, int sample_rate, uint16_t format_tag)
{
    if (ctx == NULL) {
        return;
    }
    ctx->a_chns = channels;
    ctx->a_rate = sample_rate;
    ctx->a_codec = format_tag;
    ctx->has_audio = 1;
}

void ts_set_audio_extra(TSCTX *ctx, const uint8_t *data, int len)
{
    (void)ctx; // every ADTS header carries the configuration
    (void)data;
    (void)len;
}

static int ts_video_stream_type(const TSCTX *ctx)
{
    if (memcmp(ctx->v_fourcc, "H264", 4) == 0) {
        return TS_STREAM_H264;
    }
    if (memcmp(ctx->v_fourcc, "H265", 4) == 0) {
        return TS_STREAM_H265;
    }
    if (memcmp(ctx->v_fourcc, "MP4V", 4) == 0) {
        return TS_STREAM_MPEG4;
    }
    return 0;
}

static uint16_t ts_pcr_pid(const TSCTX *ctx)
{
    return ctx->has_video ? TS_VIDEO_PID : TS_AUDIO_PID;
}

// A packet that carries one table section after its pointer field.
static void ts_write_section(TSCTX *ctx, uint16_t pid, uint8_t cc, const uint8_t *sec, int len)
{
    uint8_t pkt[TS_PACKET_SIZE];
    memset(pkt, 0xFF, sizeof(pkt));
    pkt[0] = 0x47;
    pkt[1] = (uint8_t)(0x40 | (pid >> 8));
    pkt[2] = (uint8_t)pid;
    pkt[3] = (uint8_t)(0x10 | cc);
    pkt[4] = 0; // pointer field
    memcpy(pkt + 5, sec, (size_t)len);
    wb32(pkt + 5 + len, ts_crc32(sec, len));
    ts_put_packet(ctx, pkt);
}

static void ts_write_pat(TSCTX *ctx)
{
    static const uint8_t sec[] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00,
                                  0x00, 0x01, 0xE0, TS_PMT_PID};
    ts_write_section(ctx, 0, ctx->cc_pat, sec, (int)sizeof(sec));
    ctx->cc_pat = (uint8_t)((ctx->cc_pat + 1) & 0x0F);
}

static void ts_write_pmt(TSCTX *ctx)
{
    int vtype = ts_video_stream_type(ctx);
    if ((!ctx->has_video && !ctx->has_audio) || (ctx->has_video && vtype == 0) ||
        (ctx->has_audio && ctx->a_codec != TS_FMT_AAC)) {
        return;
    }
    uint8_t sec[32];
    int n = 0;
    int streams = ctx->has_video + ctx->has_audio;
    sec[n++] = 0x02;
    sec[n++] = 0xB0;
    sec[n++] = (uint8_t)(13 + 5 * streams);
    wb16(sec + n, 1);
    n += 2;
    sec[n++] = 0xC1;
    sec[n++] = 0x00;
    sec[n++] = 0x00;
    wb16(sec + n, 0xE000 | ts_pcr_pid(ctx));
    n += 2;
    sec[n++] = 0xF0;
    sec[n++] = 0x00;
    if (ctx->has_video) {
        sec[n++] = (uint8_t)vtype;
        wb16(sec + n, 0xE000 | TS_VIDEO_PID);
        n += 2;
        sec[n++] = 0xF0;
        sec[n++] = 0x00;
    }
    if (ctx->has_audio) {
        sec[n++] = TS_STREAM_AAC;
        wb16(sec + n, 0xE000 | TS_AUDIO_PID);
        n += 2;
        sec[n++] = 0xF0;
        sec[n++] = 0x00;
    }
    ts_write_section(ctx, TS_PMT_PID, ctx->cc_pmt, sec, n);
    ctx->cc_pmt = (uint8_t)((ctx->cc_pmt + 1) & 0x0F);
}

int ts_update_header(TSCTX *ctx)
{
    if (ctx == NULL) {
        return -1;
    }
    sys_os_mutex_enter(ctx->mutex);
    if (!ctx->header_written) {
        ts_write_pat(ctx);
        ts_write_pmt(ctx);
        ctx->header_written = 1;
        ts_flush(ctx, "ts_update_header");
    }
    sys_os_mutex_leave(ctx->mutex);
    return 0;
}

// An adaptation-field-only packet with the program clock reference. Its
// continuity counter repeats the PID's last one, as packets without payload
// must.
static void ts_write_pcr(TSCTX *ctx, uint64_t pcr)
{
    uint16_t pid = ts_pcr_pid(ctx);
    uint8_t cc = pid == TS_VIDEO_PID ? ctx->cc_video : ctx->cc_audio;
    uint64_t base = pcr & 0x1FFFFFFFFull;
    uint8_t pkt[TS_PACKET_SIZE];
    memset(pkt, 0xFF, sizeof(pkt));
    pkt[0] = 0x47;
    pkt[1] = (uint8_t)(pid >> 8);
    pkt[2] = (uint8_t)pid;
    pkt[3] = (uint8_t)(0x20 | ((cc - 1) & 0x0F));
    pkt[4] = 183;  // adaptation field length
    pkt[5] = 0x10; // PCR flag
    pkt[6] = (uint8_t)(base >> 25);
    pkt[7] = (uint8_t)(base >> 17);
    pkt[8] = (uint8_t)(base >> 9);
    pkt[9] = (uint8_t)(base >> 1);
    pkt[10] = (uint8_t)(((base & 1) << 7) | 0x7E); // reserved bits, extension 0
    pkt[11] = 0x00;
    ts_put_packet(ctx, pkt);
    ctx->pcr_last = pcr;
}

static void ts_put_pts(uint8_t *p, uint64_t pts)
{
    p[0] = (uint8_t)((((pts >> 30) & 7) << 1) | 0x21);
    p[1] = (uint8_t)(pts >> 22);
    p[2] = (uint8_t)(((pts >> 15) << 1) | 1);
    p[3] = (uint8_t)(pts >> 7);
    p[4] = (uint8_t)((pts << 1) | 1);
}

// Cuts header + the parts into packets on pid; the data is copied once,
// straight into each packet.
static void ts_packetize(TSCTX *ctx, uint16_t pid, const uint8_t *hdr, int hdr_len,
                         const uint8_t *data, int data_len, const uint8_t *data2, int data2_len)
{
    const uint8_t *parts[3] = {hdr, data, data2};
    int lens[3] = {hdr_len, data_len, data2_len};
    int total = hdr_len + data_len + data2_len;
    int part = 0, off = 0;
    bool first = true;
    while (total > 0) {
        uint8_t *cc = pid == TS_VIDEO_PID ? &ctx->cc_video : &ctx->cc_audio;
        uint8_t pkt[TS_PACKET_SIZE];
        pkt[0] = 0x47;
        pkt[1] = (uint8_t)((first ? 0x40 : 0x00) | (pid >> 8));
        pkt[2] = (uint8_t)pid;
        int pos = 4;
        int take = total >= 184 ? 184 : total;
        if (take < 184) {
            int af = 183 - take;
            pkt[3] = (uint8_t)(0x30 | (*cc & 0x0F));
            pkt[pos++] = (uint8_t)af;
            if (af >= 1) {
                pkt[pos++] = 0x00;
                memset(pkt + pos, 0xFF, (size_t)(af - 1));
                pos += af - 1;
            }
        } else {
            pkt[3] = (uint8_t)(0x10 | (*cc & 0x0F));
        }
        *cc = (uint8_t)((*cc + 1) & 0x0F);
        int need = take;
        while (need > 0) {
            int avail = lens[part] - off;
            if (avail <= 0) {
                part++;
                off = 0;
                continue;
            }
            int n = avail < need ? avail : need;
            memcpy(pkt + pos, parts[part] + off, (size_t)n);
            pos += n;
            off += n;
            need -= n;
        }
        ts_put_packet(ctx, pkt);
        total -= take;
        first = false;
    }
}

// The clock the next PES may run ahead of: the stream with the earlier
// stamps sets it (sound re-encoded at capture time lags the pictures by
// the encoder's delay), so that no PES is stamped before the clock. A
// sound track silent for a second no longer holds the clock back.
static uint64_t ts_pcr_ref(TSCTX *ctx, uint16_t pid, uint64_t pts)
{
    uint64_t &mine = pid == TS_VIDEO_PID ? ctx->v_pes_pts : ctx->a_pes_pts;
    mine = pts;
    uint64_t ref = pts;
    if (pid == TS_VIDEO_PID && ctx->has_audio) {
        if (ctx->a_pes_pts != 0 && ctx->a_pes_pts + 90000 >= pts) {
            ref = ctx->a_pes_pts < pts ? ctx->a_pes_pts : pts;
        } else if (ctx->a_pes_pts == 0 && ctx->a_ts_wall) {
            ref = pts > TS_AUDIO_LAG_90K ? pts - TS_AUDIO_LAG_90K : 0;
        }
    } else if (pid == TS_AUDIO_PID && ctx->has_video && ctx->v_pes_pts != 0 &&
               ctx->v_pes_pts < pts) {
        ref = ctx->v_pes_pts;
    }
    return ref > TS_PCR_LEAD_90K ? ref - TS_PCR_LEAD_90K : 0;
}

// One PES of the data (and a second part), stamped with pts. Clock
// references run ahead of it: one when the last is 40 ms old, and, where
// frames are further apart (low frame rates, sound alone), as many as keep
// them at most 100 ms apart.
static void ts_write_pes(TSCTX *ctx, uint16_t pid, uint8_t stream_id, const uint8_t *data,
                         int len, const uint8_t *data2, int len2, uint64_t pts)
{
    uint64_t pcr = ts_pcr_ref(ctx, pid, pts);
    if (ctx->header_written && pcr != 0 &&
        (ctx->pcr_last == 0 || (pcr > ctx->pcr_last && pcr - ctx->pcr_last >= TS_PCR_INTERVAL_90K))) {
        // A gap of over 2 s is a pause or a jump: no filling across it.
        if (ctx->pcr_last != 0 && pcr - ctx->pcr_last <= 20 * TS_PCR_MAX_GAP_90K) {
            while (pcr - ctx->pcr_last > TS_PCR_MAX_GAP_90K) {
                ts_write_pcr(ctx, ctx->pcr_last + TS_PCR_MAX_GAP_90K);
            }
        }
        ts_write_pcr(ctx, pcr);
    }
    uint8_t hdr[14];
    hdr[0] = 0;
    hdr[1] = 0;
    hdr[2] = 1;
    hdr[3] = stream_id;
    int pes_len = stream_id == 0xE0 ? 0 : 8 + len + len2;
    if (pes_len > 0xFFFF) {
        pes_len = 0; // unbounded, as video
    }
    wb16(hdr + 4, (uint32_t)pes_len);
    hdr[6] = 0x80;
    hdr[7] = 0x80;
    hdr[8] = 0x05;
    ts_put_pts(hdr + 9, pts & 0x1FFFFFFFFull);
    ts_packetize(ctx, pid, hdr, (int)sizeof(hdr), data, len, data2, len2);
    // Pictures reach the kernel before the call returns, with the sound
    // held since the last one; sound alone waits at most TS_HOLD_MS. A
    // killed recorder loses no picture it has been handed.
    if (pid == TS_AUDIO_PID) {
        uint32_t now = sys_os_get_ms();
        if (ctx->held_ms == 0) {
            ctx->held_ms = now != 0 ? now : 1;
        }
        if (now - ctx->held_ms < TS_HOLD_MS) {
            return;
        }
    }
    ctx->held_ms = 0;
    ts_flush(ctx, "ts_write_pes");
}

// Stamps follow the source's 90 kHz timestamps laid on the wall clock;
// parameter sets take the time the next frame is expected at.
static void ts_write_video_frame(TSCTX *ctx, const uint8_t *data, int len, uint32_t ts, bool sets)
{
    bool counted;
    const AU_SPLIT *split = sets ? NULL : ctx->v_split; // a set is no frame of the table's call
    if (memcmp(ctx->v_fourcc, "H264", 4) == 0) {
        counted = au_has_pic(split, data, len, VIDEO_CODEC_H264);
    } else if (memcmp(ctx->v_fourcc, "H265", 4) == 0) {
        counted = au_has_pic(split, data, len, VIDEO_CODEC_H265);
    } else {
        counted = memcmp(ctx->v_fourcc, "MP4V", 4) == 0;
    }
    uint64_t pts;
    if (sets && !ctx->v_clock.started) {
        // Written with the first picture, at its time: a source may hand
        // that on later than it came, and stamp it by when it came.
        uint8_t *p = (uint8_t *)realloc(ctx->early_sets, (size_t)(ctx->early_sets_len + len));
        if (p != NULL) {
            memcpy(p + ctx->early_sets_len, data, (size_t)len);
            ctx->early_sets = p;
            ctx->early_sets_len += len;
        }
        return;
    }
    if (sets) {
        MEDIA_CLOCK *c = &ctx->v_clock;
        pts = (uint64_t)(c->last_pts + c->step);
    } else {
        bool first = !ctx->v_clock.started;
        int64_t wall = first ? (int64_t)ts_first_wall(ctx) : (int64_t)ts_clock_90k();
        pts = (uint64_t)media_clock_next(&ctx->v_clock, ts, 90000, wall, 1);
        if (first) {
            ctx->v_first_pts = pts;
            if (ctx->early_sets != NULL) {
                ts_write_pes(ctx, TS_VIDEO_PID, 0xE0, ctx->early_sets, ctx->early_sets_len, NULL,
                             0, pts);
                free(ctx->early_sets);
                ctx->early_sets = NULL;
                ctx->early_sets_len = 0;
            }
        }
    }
    ctx->frame_written |= !sets;
    ts_write_pes(ctx, TS_VIDEO_PID, 0xE0, data, len, NULL, 0, pts);
    if (counted) {
        ctx->i_frame_video++;
    }
    if (sets) {
        return; // the file's span is that of its pictures
    }
    uint32_t now = media_taken_ms(&ctx->v_taken);
    if (ctx->v_s_time == 0) {
        ctx->v_s_time = now;
    }
    ctx->v_e_time = now;
}

int ts_write_nalu(TSCTX *ctx, const uint8_t *vps, int vps_len, const uint8_t *sps, int sps_len,
                  const uint8_t *pps, int pps_len)
{
    if (ctx == NULL) {
        return 0;
    }
    sys_os_mutex_enter(ctx->mutex);
    const uint8_t *sets[3] = {vps, sps, pps};
    int lens[3] = {vps_len, sps_len, pps_len};
    int first = -1;
    if (memcmp(ctx->v_fourcc, "H264", 4) == 0) {
        first = 1;
    } else if (memcmp(ctx->v_fourcc, "H265", 4) == 0) {
        first = 0;
    }
    if (!ctx->v_clock.started) {
        ctx->early_sets_len = 0; // newer sets replace those still waiting for a picture
    }
    for (int i = first; first >= 0 && i < 3; i++) {
        if (sets[i] != NULL && lens[i] > 0) {
            ts_write_video_frame(ctx, sets[i], lens[i], 0, true);
        }
    }
    sys_os_mutex_leave(ctx->mutex);
    return 0;
}

// True when the file may take a frame of this stream: its tables are
// written and list the stream. A PES before them, or on a PID the PMT does
// not name, is one no reader can place. Said once a file.
static bool ts_may_write(TSCTX *ctx, bool declared, const char *what)
{
    if (ctx->header_written && declared) {
        return true;
    }
    if (!ctx->refused_said) {
        ctx->refused_said = 1;
        LOGF(LOG_WARN, "%s: %s %s, refused", ctx->filename, what,
             ctx->header_written ? "of a stream the tables do not list"
                                 : "before the file's tables");
    }
    return false;
}

int ts_write_video(TSCTX *ctx, const uint8_t *data, int len, uint32_t ts, int key)
{
    if (ctx == NULL || data == NULL || len <= 0) {
        return 0;
    }
    sys_os_mutex_enter(ctx->mutex);
    if (!ts_may_write(ctx, ctx->has_video && ts_video_stream_type(ctx) != 0, "video")) {
        sys_os_mutex_leave(ctx->mutex);
        return 0;
    }
    if (!ctx->v_key_written && !key) {
        if (!ctx->key_wait_said) {
            ctx->key_wait_said = 1;
            LOGF(LOG_INFO, "%s: pictures before the first key frame left out", ctx->filename);
        }
        sys_os_mutex_leave(ctx->mutex);
        return 0;
    }
    ctx->v_key_written = 1;
    ts_write_video_frame(ctx, data, len, ts, false);
    sys_os_mutex_leave(ctx->mutex);
    return 0;
}

static int ts_sampling_index(int rate)
{
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < (int)(sizeof(rates) / sizeof(rates[0])); i++) {
        if (rates[i] == rate) {
            return i;
        }
    }
    return 4;
}

void ts_adts_header(uint8_t *out, int rate, int channels, int len)
{
    int f = len + 7;
    out[0] = 0xFF;
    out[1] = 0xF9;
    out[2] = (uint8_t)(0x40 | (ts_sampling_index(rate) << 2) | ((channels >> 2) & 1));
    out[3] = (uint8_t)((channels << 6) | (f >> 11));
    out[4] = (uint8_t)(f >> 3);
    out[5] = (uint8_t)((f << 5) | 0x1F);
    out[6] = 0xFC;
}

int ts_write_audio(TSCTX *ctx, const uint8_t *data, int len, uint32_t ts)
{
    if (ctx == NULL || data == NULL || len <= 0) {
        return 0;
    }
    if (ctx->has_video && !ctx->v_key_written) {
        return 0;
    }
    uint8_t adts[7];
    int adts_len = 0;
    if (!(len >= 2 && data[0] == 0xFF && data[1] >= 0xF0)) {
        ts_adts_header(adts, ctx->a_rate, ctx->a_chns, len);
        adts_len = 7;
    }
    sys_os_mutex_enter(ctx->mutex);
    if (!ts_may_write(ctx, ctx->has_audio && ctx->a_codec == TS_FMT_AAC, "audio")) {
        sys_os_mutex_leave(ctx->mutex);
        return 0;
    }
    // In samples: every AAC frame holds 1024.
    int64_t rate = ctx->a_rate >= 1000 ? ctx->a_rate : 44100;
    int64_t wall = (int64_t)(ts_clock_90k() * (uint64_t)rate / 90000u);
    if (ctx->a_ts_wall && !ctx->a_clock.started) {
        wall -= media_clock_age(ts, (int)rate); // re-encoded: stamped when taken
        int64_t first_picture = (int64_t)((__int128)ctx->v_first_pts * rate / 90000);
        if (ctx->has_video && ctx->v_clock.started && wall + 1024 <= first_picture) {
            ctx->a_early++;
            sys_os_mutex_leave(ctx->mutex); // wholly before the file's first picture
            return 0;
        }
    }
    int64_t t = media_clock_next(&ctx->a_clock, ts, rate, wall, 1024);
    uint64_t pts = (uint64_t)((__int128)t * 90000 / rate);
    ctx->frame_written = 1;
    ts_write_pes(ctx, TS_AUDIO_PID, 0xC0, adts, adts_len, data, len, pts);
    sys_os_mutex_leave(ctx->mutex);
    ctx->i_frame_audio++;
    uint32_t now = sys_os_get_ms();
    if (ctx->a_s_time == 0) {
        ctx->a_s_time = now;
    }
    ctx->a_e_time = now;
    return 0;
}

int ts_calc_fps(TSCTX *ctx)
{
    if (ctx == NULL || !ctx->fps_measure || ctx->i_frame_video < 100 ||
        ctx->v_e_time == ctx->v_s_time) {
        return 0;
    }
    float fps = (float)ctx->i_frame_video * 1000.0f / (float)(ctx->v_e_time - ctx->v_s_time);
    ctx->v_fps = (int)fps;
    LOGF(LOG_DEBUG, "stime=%u, etime=%u, frames=%d, fps=%d", ctx->v_s_time, ctx->v_e_time,
         ctx->i_frame_video, ctx->v_fps);
    return 0;
}

void ts_write_continue(TSCTX *ctx, TSCTX *prev)
{
    if (ctx == NULL || prev == NULL) {
        return;
    }
    sys_os_mutex_enter(prev->mutex);
    MEDIA_CLOCK v = prev->v_clock, a = prev->a_clock;
    sys_os_mutex_leave(prev->mutex);
    sys_os_mutex_enter(ctx->mutex);
    if (!ctx->v_clock.started && !ctx->a_clock.started) {
        ctx->v_clock = v;
        ctx->a_clock = a;
    }
    sys_os_mutex_leave(ctx->mutex);
}

uint64_t ts_get_file_len(TSCTX *ctx)
{
    return ctx != NULL && ctx->f != NULL ? ctx->file_len : 0;
}

uint32_t ts_get_duration(TSCTX *ctx)
{
    if (ctx == NULL) {
        return 0;
    }
    return media_duration_ms(ctx->has_video, ctx->v_s_time, ctx->v_e_time, ctx->has_audio,
                             ctx->a_s_time, ctx->a_e_time);
}

void ts_write_close(TSCTX *ctx)
{
    if (ctx == NULL) {
        return;
    }
    sys_os_mutex_enter(ctx->mutex);
    if (ctx->f != NULL) {
        ts_flush(ctx, "ts_write_close"); // the sound still held
        if (fclose(ctx->f) != 0 && !ctx->write_failed) {
            LOGF(LOG_ERROR, "fclose failed, %s", ctx->filename);
        }
        ctx->f = NULL;
        free(ctx->io_buf); // after fclose: it was the stream's buffer
        // Nothing recorded, or not one whole frame of it reached the disk
        // (the disk full): no file without a frame is left behind.
        struct stat st;
        bool nothing = !ctx->good_frame || (stat(ctx->filename, &st) == 0 && st.st_size == 0);
        if (ctx->discard_empty && nothing) {
            remove(ctx->filename);
        }
    }
    if (ctx->a_early > 0) {
        LOGF(LOG_DEBUG, "%s: %u sound frames taken before its first picture left out",
             ctx->filename, ctx->a_early);
    }
    free(ctx->early_sets);
    sys_os_mutex_leave(ctx->mutex);
    sys_os_destroy_sig_mutex(ctx->mutex);
    free(ctx);
}

static_assert(sizeof(TSCTX::filename) >= MEDIA_WRITER_PATH_MAX, "names as long as the core makes");

// The transport stream writer as the recording core drives it
// (media/writer.h).

static void *ts_writer_open(const char *path, int no_stamps)
{
    (void)no_stamps; // stamps are laid on the wall clock as frames come
    TSCTX *ctx = ts_write_open(path);
    if (ctx != NULL) {
        ctx->discard_empty = 1;
    }
    return ctx;
}

static bool ts_writer_holds_video(int codec)
{
    return codec == VIDEO_CODEC_H264 || codec == VIDEO_CODEC_H265 || codec == VIDEO_CODEC_MP4;
}

static bool ts_writer_holds_audio(int codec)
{
    return codec == AUDIO_CODEC_AAC;
}

static void ts_writer_set_video(void *c, int fps, int width, int height, const char *fourcc,
                                const uint8_t *extra, int extra_len)
{
    (void)extra; // the sets go in band, in front of the key frames
    (void)extra_len;
    ts_set_video_info((TSCTX *)c, fps, width, height, fourcc);
}

static void ts_writer_set_audio(void *c, int codec, int channels, int rate, int bits,
                                const uint8_t *cfg, int cfg_len, int ts_wall)
{
    (void)codec; // AAC, the one the stream holds
    (void)bits;
    (void)cfg;
    (void)cfg_len;
    TSCTX *ctx = (TSCTX *)c;
    ts_set_audio_info(ctx, channels, rate, TS_FMT_AAC);
    ctx->a_ts_wall = ts_wall != 0;
}

static void ts_writer_set_size(void *c, int width, int height)
{
    TSCTX *ctx = (TSCTX *)c;
    ctx->v_width = (uint32_t)width;
    ctx->v_height = (uint32_t)height;
}

static void ts_writer_audio_wall(void *c)
{
    ((TSCTX *)c)->a_ts_wall = 1;
}

static int ts_writer_update_header(void *c)
{
    return ts_update_header((TSCTX *)c);
}

static void ts_writer_carry_over(void *c, void *p)
{
    TSCTX *ctx = (TSCTX *)c, *old = (TSCTX *)p;
    if (old->has_video) {
        ts_calc_fps(old);
        // Its 4 characters: the fourcc is read no further.
        ts_set_video_info(ctx, old->v_fps, (int)old->v_width, (int)old->v_height, old->v_fourcc);
    }
    if (old->has_audio) {
        ts_set_audio_info(ctx, old->a_chns, old->a_rate, old->a_codec);
        ctx->a_ts_wall = old->a_ts_wall;
    }
    ts_write_continue(ctx, old);
}

static int ts_writer_write_sets(void *c, const uint8_t *vps, int vps_len, const uint8_t *sps,
                                int sps_len, const uint8_t *pps, int pps_len)
{
    return ts_write_nalu((TSCTX *)c, vps, vps_len, sps, sps_len, pps, pps_len);
}

static int ts_writer_write_video(void *c, const uint8_t *data, int len, uint32_t ts, int key,
                                 const MEDIA_TAKEN *taken, const AU_SPLIT *split)
{
    TSCTX *ctx = (TSCTX *)c;
    if (!ctx->has_video) {
        return -1; // video the stream does not declare (Motion-JPEG)
    }
    ctx->v_taken = *taken;
    ctx->v_split = split; // for this frame only
    int ret = ts_write_video(ctx, data, len, ts, key);
    ctx->v_split = NULL;
    return ret;
}

static int ts_writer_write_audio(void *c, const uint8_t *data, int len, uint32_t ts)
{
    TSCTX *ctx = (TSCTX *)c;
    if (ctx->a_codec != TS_FMT_AAC) {
        return -1;
    }
    return ts_write_audio(ctx, data, len, ts);
}

static void ts_writer_state(void *c, MEDIA_WRITER_STATE *st)
{
    TSCTX *ctx = (TSCTX *)c;
    memset(st, 0, sizeof(*st));
    st->failed = ctx->write_failed;
    st->has_video = ctx->has_video;
    st->has_audio = ctx->has_audio;
    st->size_known = ctx->v_width != 0 && ctx->v_height != 0;
    st->started = ctx->header_written;
    st->frames = (uint32_t)ctx->i_frame_video;
    st->duration = ts_get_duration(ctx);
    st->length = ts_get_file_len(ctx);
    st->room = UINT64_MAX; // no limit of the container's own
}

static int ts_writer_close(void *c)
{
    ts_write_close((TSCTX *)c);
    return 0;
}

const MEDIA_WRITER ts_writer = {
    "MPEG-TS",
    0, // a frame's packets leave as it comes
    0,
    ts_writer_open,
    ts_writer_holds_video,
    ts_writer_holds_audio,
    ts_writer_set_video,
    ts_writer_set_audio,
    ts_writer_set_size,
    ts_writer_audio_wall,
    ts_writer_update_header,
    ts_writer_carry_over,
    ts_writer_write_sets,
    ts_writer_write_video,
    ts_writer_write_audio,
    ts_writer_state,
    ts_writer_close,
    NULL,
};
