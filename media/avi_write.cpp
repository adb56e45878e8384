// This file implements the AVI writer: media chunks appended as they come,
// index entries staged into a side file so that a cut-off recording stays
// recoverable, and the idx1 chunk and final header written at close.
#include <errno.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/log.h"
#include "bitstream/nalu.h"
#include "media/avi.h"
#include "media/avi_async.h"

static uint32_t avi_pad(uint32_t len)
{
    return len & 1;
}

static bool avi_fourcc_is(const AVICTX *ctx, const char *fcc)
{
    return memcmp(ctx->v_fourcc, fcc, 4) == 0;
}

int avi_video_codec(const AVICTX *ctx)
{
    return avi_fourcc_is(ctx, "H264")   ? VIDEO_CODEC_H264
           : avi_fourcc_is(ctx, "H265") ? VIDEO_CODEC_H265
           : avi_fourcc_is(ctx, "MP4V") ? VIDEO_CODEC_MP4
                                        : VIDEO_CODEC_JPEG;
}

static uint32_t avi_channels(const AVICTX *ctx)
{
    return ctx->a_chns == 0 ? 1 : ctx->a_chns; // 0 would divide by zero
}

uint32_t avi_header_len(const AVICTX *ctx)
{
    uint32_t len = 12 + 8 + 68; // RIFF, LIST hdrl header, hdrl content
    if (ctx->has_video) {
        len += 124 + (uint32_t)ctx->v_extra_len + avi_pad((uint32_t)ctx->v_extra_len);
    }
    if (ctx->has_audio) {
        len += 102 + (uint32_t)ctx->a_extra_len + avi_pad((uint32_t)ctx->a_extra_len);
    }
    return len + 12; // LIST movi header
}

AVICTX *avi_write_open(const char *path)
{
    AVICTX *ctx = (AVICTX *)calloc(1, sizeof(AVICTX));
    if (ctx == NULL) {
        log_print(LOG_ERROR, "%s, malloc fail!!!\r\n", "avi_write_open");
        return NULL;
    }
    char idx_name[PATH_MAX + 8];
    if (strlen(path) >= sizeof(ctx->filename) ||
        snprintf(idx_name, sizeof(idx_name), "%s.idx", path) >= (int)sizeof(ctx->filename)) {
        log_print(LOG_ERROR, "%s, path too long: %s\r\n", "avi_write_open", path);
        free(ctx);
        return NULL;
    }
    str_copy(ctx->filename, sizeof(ctx->filename), path);
    ctx->f = fopen(path, "wb+");
    if (ctx->f == NULL) {
        log_print(LOG_ERROR, "%s, fopen [%s] failed!!!\r\n", "avi_write_open", path);
        free(ctx);
        return NULL;
    }
    ctx->idx_f = fopen(idx_name, "wb+");
    if (ctx->idx_f == NULL) {
        log_print(LOG_ERROR, "%s, fopen [%s] failed!!!\r\n", "avi_write_open", idx_name);
        fclose(ctx->f);
        remove(path);
        free(ctx);
        return NULL;
    }
    ctx->mutex = sys_os_create_mutex();
    return ctx;
}

void avi_write_set_batched(AVICTX *ctx)
{
    if (ctx == NULL || ctx->f == NULL || ctx->io_buf != NULL) {
        return;
    }
    ctx->io_buf = (char *)malloc(AVI_IO_BUF_SIZE);
    if (ctx->io_buf != NULL && setvbuf(ctx->f, ctx->io_buf, _IOFBF, AVI_IO_BUF_SIZE) == 0) {
        ctx->batched = 1;
    }
    ctx->idx_io_buf = (char *)malloc(AVI_IDX_BUF_SIZE);
    if (ctx->idx_io_buf != NULL && ctx->idx_f != NULL) {
        setvbuf(ctx->idx_f, ctx->idx_io_buf, _IOFBF, AVI_IDX_BUF_SIZE);
    }
}

void avi_write_set_gather(AVICTX *ctx)
{
    avi_write_set_batched(ctx);
    if (ctx == NULL || !ctx->batched || ctx->sg_iov != NULL) {
        return;
    }
    ctx->sg_iov = (struct iovec *)malloc(sizeof(struct iovec) * AVI_SG_MAX);
    ctx->sg_arena = (uint8_t *)malloc(AVI_SG_ARENA);
    if (ctx->sg_iov == NULL || ctx->sg_arena == NULL) {
        free(ctx->sg_iov);
        free(ctx->sg_arena);
        ctx->sg_iov = NULL;
        ctx->sg_arena = NULL;
    }
}

// Writes the pieces at the file's descriptor, past what stdio holds (it is
// flushed first); a partial write goes on where it stopped. Changes iov.
static int avi_writev_all(AVICTX *ctx, struct iovec *iov, int n)
{
    if (ctx->f == NULL || fflush(ctx->f) != 0) {
        return -1;
    }
    return avi_writev_fd(fileno(ctx->f), iov, n);
}

// Writes the held chunks, and the pieces after them in the same call.
static int avi_write_held(AVICTX *ctx, struct iovec *iov, int n)
{
    struct iovec all[8];
    int k = 0;
    if (ctx->hold_len > 0) {
        all[k++] = {ctx->hold, ctx->hold_len};
    }
    size_t total = 0;
    for (int i = 0; i < n && k < 8; i++) {
        all[k++] = iov[i];
    }
    for (int i = 0; i < k; i++) {
        total += all[i].iov_len;
    }
    ctx->hold_len = 0;
    if (k == 0) {
        return 0;
    }
    int ret = avi_writev_all(ctx, all, k);
    if (ret == 0) {
        ctx->disk_pos += total; // whole chunks, written at the end of the file
    }
    return ret;
}

// Holds a small chunk to leave with the next one: 1 held (or written with
// the others held), 0 not held (too large, or no memory) and to be written
// now, -1 a write failed.
static int avi_hold_chunk(AVICTX *ctx, const struct iovec *iov, int n, uint32_t total)
{
    if (total > AVI_HOLD_CHUNK) {
        return 0;
    }
    if (ctx->hold == NULL && (ctx->hold = (uint8_t *)malloc(AVI_HOLD_MAX)) == NULL) {
        return 0;
    }
    if (ctx->hold_len + total > AVI_HOLD_MAX) {
        return 0; // the held chunks leave with this one
    }
    uint32_t now = sys_os_get_ms();
    if (ctx->hold_len == 0) {
        ctx->hold_ms = now;
    }
    for (int i = 0; i < n; i++) {
        memcpy(ctx->hold + ctx->hold_len, iov[i].iov_base, iov[i].iov_len);
        ctx->hold_len += (uint32_t)iov[i].iov_len;
    }
    // Held chunks are due once the first has waited long enough (a
    // recording of sound alone, or pictures that stopped coming).
    if (now - ctx->hold_ms < AVI_HOLD_MS) {
        return 1;
    }
    return avi_write_held(ctx, NULL, 0) == 0 ? 1 : -1;
}

// Ends the second thread once it has written all it was given.
static int avi_async_end(AVICTX *ctx)
{
    int ret = avi_async_stop(ctx->sg_async);
    ctx->sg_async = NULL;
    if (ret != 0) {
        ctx->write_failed = 1;
    }
    return ret;
}

int avi_write_set_window(AVICTX *ctx, const AVICTX *src)
{
    if (ctx == NULL) {
        return -1;
    }
    int ret = avi_async_end(ctx);
    ctx->sg_window = src;
    if (src != NULL && src->io_spare != NULL && ctx->sg_iov != NULL && ctx->f != NULL) {
        // The thread writes at the descriptor: stdio's bytes go first.
        if (fflush(ctx->f) != 0) {
            log_print(LOG_ERROR, "%s, fflush failed, err[%d] [%s]\r\n", "avi_write_set_window",
                      errno, strerror(errno));
            ctx->write_failed = 1;
            return -1;
        }
        ctx->sg_async = avi_async_start(fileno(ctx->f));
    }
    return ret;
}

// Hands the gather list to the second thread: the pieces in the reader's
// two windows are written from there, the others copied. 1 when those are
// too many to copy (written here, once the thread is done).
static int avi_write_handed(AVICTX *ctx)
{
    const AVICTX *src = (const AVICTX *)ctx->sg_window;
    const uint8_t *keep[2] = {(const uint8_t *)src->io_buf, (const uint8_t *)src->io_spare};
    int ret = avi_async_post(ctx->sg_async, ctx->sg_iov, ctx->sg_n, keep, 2, AVI_READ_WINDOW);
    if (ret > 0 && avi_async_wait(ctx->sg_async) != 0) {
        ret = -1;
    }
    return ret;
}

int avi_write_flush(AVICTX *ctx)
{
    if (ctx == NULL) {
        return 0;
    }
    if (ctx->hold_len > 0 && avi_write_held(ctx, NULL, 0) != 0) {
        ctx->write_failed = 1;
        return -1;
    }
    if (ctx->sg_n == 0) {
        // Nothing handed over is left in use once this returns.
        if (ctx->sg_async != NULL && avi_async_wait(ctx->sg_async) != 0) {
            ctx->write_failed = 1;
            return -1;
        }
        return 0;
    }
    if (ctx->f == NULL) {
        // The file was given up: nothing more reaches its descriptor.
        ctx->sg_n = 0;
        ctx->sg_arena_len = 0;
        ctx->write_failed = 1;
        return -1;
    }
    // A failure of the second thread was logged where it happened.
    int ret = ctx->sg_async != NULL ? avi_write_handed(ctx) : 1;
    bool logged = ret < 0;
    if (ret > 0) {
        ret = avi_writev_all(ctx, ctx->sg_iov, ctx->sg_n);
    }
    ctx->sg_n = 0;
    ctx->sg_arena_len = 0;
    if (ret != 0 && logged) {
        ctx->write_failed = 1;
    } else if (ret != 0) {
        log_print(LOG_ERROR, "%s, writev failed, err[%d] [%s]\r\n", "avi_write_flush", errno,
                  strerror(errno));
        ctx->write_failed = 1;
    }
    return ret;
}

void avi_write_set_source(AVICTX *ctx, const uint8_t *chunk, uint32_t avail)
{
    if (ctx != NULL) {
        ctx->sg_src = chunk;
        ctx->sg_src_avail = avail;
    }
}

// Adds a piece to the gather list, as part of the piece before it when it
// starts where that one ends.
static void avi_gather_piece(AVICTX *ctx, const uint8_t *p, size_t len)
{
    avi_iov_add(ctx->sg_iov, &ctx->sg_n, p, len);
}

// Gathers one chunk: the data where the caller keeps it, the header and pad
// byte from the caller's framing when it matches (see avi_write_set_source),
// else from the arena.
static bool avi_gather_chunk(AVICTX *ctx, const char *fcc, const uint8_t *prefix, int prefix_len,
                             const uint8_t *data, int data_len)
{
    const uint8_t *src = ctx->sg_src;
    uint32_t src_avail = ctx->sg_src_avail;
    ctx->sg_src = NULL;
    if ((ctx->sg_n + 4 > AVI_SG_MAX || ctx->sg_arena_len + 9 > AVI_SG_ARENA) &&
        avi_write_flush(ctx) != 0) {
        return false;
    }
    uint32_t len = (uint32_t)(prefix_len + data_len);
    uint8_t hdr[8];
    memcpy(hdr, fcc, 4);
    avi_wl32(hdr + 4, len);
    bool framed = src != NULL && prefix_len == 0 && src + 8 == data && src_avail >= 8 + len;
    if (framed && memcmp(src, hdr, 8) == 0) {
        avi_gather_piece(ctx, src, 8);
    } else {
        framed = false;
        memcpy(ctx->sg_arena + ctx->sg_arena_len, hdr, 8);
        avi_gather_piece(ctx, ctx->sg_arena + ctx->sg_arena_len, 8);
        ctx->sg_arena_len += 8;
    }
    if (prefix_len > 0) {
        avi_gather_piece(ctx, prefix, (size_t)prefix_len);
    }
    if (data_len > 0) {
        avi_gather_piece(ctx, data, (size_t)data_len);
    }
    if (avi_pad(len) != 0) {
        if (framed && src_avail > 8 + len && src[8 + len] == 0) {
            avi_gather_piece(ctx, src + 8 + len, 1);
        } else {
            ctx->sg_arena[ctx->sg_arena_len] = 0;
            avi_gather_piece(ctx, ctx->sg_arena + ctx->sg_arena_len, 1);
            ctx->sg_arena_len++;
        }
    }
    // A prefix is the writer's own and goes away after this call.
    return prefix_len == 0 || avi_write_flush(ctx) == 0;
}

void g726_repack_for_avi(const uint8_t *in, uint8_t *out, int len, int bits)
{
    uint32_t in_acc = 0, out_acc = 0;
    int in_n = 0, out_n = 0, o = 0;
    for (int i = 0; i < len; i++) {
        in_acc |= (uint32_t)in[i] << in_n; // code words from the low bits up
        in_n += 8;
        while (in_n >= bits) {
            uint32_t code = in_acc & ((1u << bits) - 1);
            in_acc >>= bits;
            in_n -= bits;
            out_acc = (out_acc << bits) | code; // and out from the high bits down
            out_n += bits;
            if (out_n >= 8) {
                out[o++] = (uint8_t)(out_acc >> (out_n - 8));
                out_n -= 8;
            }
        }
    }
    // Bits short of a code word (never in whole RTP packets) go out as they are.
    out_acc = (out_acc << in_n) | in_acc;
    out_n += in_n;
    while (out_n >= 8 && o < len) {
        out[o++] = (uint8_t)(out_acc >> (out_n - 8));
        out_n -= 8;
    }
    if (out_n > 0 && o < len) {
        out[o] = (uint8_t)(out_acc << (8 - out_n));
    }
}

void avi_set_video_info(AVICTX *ctx, int fps, int width, int height, const char *fourcc)
{
    if (ctx == NULL) {
        return;
    }
    ctx->v_fps = fps > 0 ? (uint32_t)fps : 0;
    ctx->v_rate_milli = ctx->v_fps * 1000;
    ctx->fps_measure = fps <= 0;
    ctx->v_width = width;
    ctx->v_height = height;
    memset(ctx->v_fourcc, 0, 4);
    if (fourcc != NULL) {
        memcpy(ctx->v_fourcc, fourcc, strnlen(fourcc, 4));
    }
    ctx->has_video = 1;
}

static void avi_replace(uint8_t **dst, int *dst_len, const uint8_t *data, int len)
{
    if (data == NULL || len <= 0) {
        return;
    }
    uint8_t *copy = (uint8_t *)malloc((size_t)len);
    if (copy == NULL) {
        log_print(LOG_ERROR, "%s, malloc fail!!!\r\n", "avi_set_extra");
        return;
    }
    memcpy(copy, data, (size_t)len);
    free(*dst);
    *dst = copy;
    *dst_len = len;
}

void avi_set_video_extra(AVICTX *ctx, const uint8_t *data, int len)
{
    if (ctx != NULL) {
        avi_replace(&ctx->v_extra, &ctx->v_extra_len, data, len);
    }
}

void avi_set_audio_info(AVICTX *ctx, int channels, int sample_rate, uint16_t format_tag)
{
    if (ctx == NULL) {
        return;
    }
    ctx->a_chns = channels > 0 ? (uint32_t)channels : 0;
    ctx->a_rate = sample_rate > 0 ? (uint32_t)sample_rate : 0;
    ctx->a_codec = format_tag;
    ctx->has_audio = 1;
}

void avi_set_audio_bits(AVICTX *ctx, int bits)
{
    if (ctx != NULL && bits >= 2 && bits <= 5) {
        ctx->a_bits = (uint16_t)bits;
    }
}

void avi_set_audio_layout(AVICTX *ctx, int bits, int block_align, int byte_rate)
{
    if (ctx == NULL) {
        return;
    }
    ctx->a_layout_bits = bits > 0 && bits <= 64 ? (uint16_t)bits : 0;
    ctx->a_block = block_align > 0 && block_align <= 0xFFFF ? (uint16_t)block_align : 0;
    ctx->a_byte_rate = byte_rate > 0 ? (uint32_t)byte_rate : 0;
}

void avi_set_audio_extra(AVICTX *ctx, const uint8_t *data, int len)
{
    if (ctx != NULL) {
        avi_replace(&ctx->a_extra, &ctx->a_extra_len, data, len);
    }
}

uint32_t avi_measured_fps(uint32_t pictures, uint32_t span_ms)
{
    if (pictures < 2 || span_ms == 0) {
        return 0;
    }
    // n pictures from the first to the latest are n - 1 intervals.
    double fps = (double)(pictures - 1) * 1000.0 / (double)span_ms + 0.5;
    return fps < 1.0 ? 1 : fps > 1000.0 ? 1000 : (uint32_t)fps;
}

static uint32_t avi_milli_of(double fps)
{
    double milli = fps * 1000.0 + 0.5;
    return milli < 1.0 ? 1 : milli > 1000000.0 ? 1000000 : (uint32_t)milli;
}

uint32_t avi_measured_milli(uint32_t pictures, uint32_t span_ms)
{
    if (pictures < 2 || span_ms == 0) {
        return 0;
    }
    double fps = (double)(pictures - 1) * 1000.0 / (double)span_ms;
    double whole = (double)(uint32_t)(fps + 0.5);
    if (whole >= 1.0 && fps > whole * 0.98 && fps < whole * 1.02) {
        fps = whole;
    }
    return avi_milli_of(fps);
}

void avi_rate_pair(uint32_t milli, uint32_t *rate, uint32_t *scale)
{
    uint32_t r = milli != 0 ? milli : 25000, s = 1000;
    uint32_t a = r, b = s;
    while (b != 0) {
        uint32_t t = a % b;
        a = b;
        b = t;
    }
    *rate = r / a;
    *scale = s / a;
}

void avi_set_video_rate(AVICTX *ctx, uint32_t milli)
{
    if (ctx != NULL && milli != 0) {
        ctx->v_rate_milli = milli;
        ctx->v_fps = (milli + 500) / 1000 != 0 ? (milli + 500) / 1000 : 1;
        ctx->fps_measure = 0;
    }
}

// Notes a counted picture's stamp. Stamps may go back a little (pictures
// sent out of order); one that jumps (a new time line) is laid an average
// interval after the furthest so far.
static void avi_note_stamp(AVICTX *ctx, uint32_t ts)
{
    if (ctx->v_no_stamps) {
        return; // arrival times they are: measured as such
    }
    if (!ctx->ts_started) {
        ctx->ts_started = 1;
        ctx->ts_pos = ctx->ts_min = ctx->ts_max = 0;
    } else {
        int64_t step = (int32_t)(ts - ctx->ts_last);
        if (step > AVI_TS_JUMP || step < -AVI_TS_JUMP) {
            int64_t span = ctx->ts_max - ctx->ts_min;
            ctx->ts_pos = ctx->ts_max + (ctx->ts_count > 1 ? span / (ctx->ts_count - 1) : 0);
        } else {
            ctx->ts_pos += step;
        }
        ctx->ts_min = ctx->ts_pos < ctx->ts_min ? ctx->ts_pos : ctx->ts_min;
        ctx->ts_max = ctx->ts_pos > ctx->ts_max ? ctx->ts_pos : ctx->ts_max;
    }
    ctx->ts_last = ts;
    ctx->ts_count++;
}

// The rate the pictures tell so far, pictures per 1000 s; 0 while they
// tell none yet. Their stamps tell it once AVI_FPS_EARLY pictures came:
// a source's stamps follow the camera, where arrival times carry the
// network's bursts (pictures sent with the PLAY answer, a first picture
// that waited for the connection). Without stamps (all alike) arrival
// times tell it once the pictures span min_span ms (or 100 came).
static uint32_t avi_rate_so_far(const AVICTX *ctx, uint32_t min_span)
{
    int64_t tspan = ctx->ts_max - ctx->ts_min;
    if (ctx->ts_count >= 2 && tspan > 0) {
        if (ctx->ts_count < AVI_FPS_EARLY && min_span > 1) {
            return 0;
        }
        return avi_milli_of((double)(ctx->ts_count - 1) * 90000.0 / (double)tspan);
    }
    uint32_t span = ctx->v_e_time - ctx->v_s_time;
    if (ctx->i_frame_video < 2 || span == 0 || (span < min_span && ctx->i_frame_video < 100)) {
        return 0; // all frames in one millisecond, or too few yet
    }
    return avi_measured_milli(ctx->i_frame_video, span);
}

// Measures the rate (see avi_rate_so_far); until the pictures tell one it
// stays as it was.
static void avi_measure_fps(AVICTX *ctx, uint32_t min_span)
{
    if (!ctx->fps_measure) {
        return;
    }
    uint32_t milli = avi_rate_so_far(ctx, min_span);
    if (milli == 0 || milli == ctx->v_rate_milli) {
        return;
    }
    ctx->v_rate_milli = milli;
    ctx->v_fps = (milli + 500) / 1000 != 0 ? (milli + 500) / 1000 : 1;
    log_print(LOG_DEBUG, "%s, stime=%u, etime=%u, frames=%d, stamped=%u, fps=%u.%03u\r\n",
              "avi_calc_fps", ctx->v_s_time, ctx->v_e_time, (int)ctx->i_frame_video,
              ctx->ts_count, milli / 1000, milli % 1000);
}

int avi_calc_fps(AVICTX *ctx)
{
    if (ctx != NULL) {
        avi_measure_fps(ctx, AVI_FPS_SPAN_MS);
    }
    return 0;
}

static void avi_fill_headers(AVICTX *ctx)
{
    AVIMHDR *m = &ctx->avi_hdr;
    memset(m, 0, sizeof(*m));
    if (ctx->has_video) {
        avi_calc_fps(ctx);
    }
    uint32_t milli = ctx->v_rate_milli != 0 ? ctx->v_rate_milli : ctx->v_fps * 1000;
    if (milli == 0) {
        milli = 25000; // no rate known: players need one
    }
    m->dwMicroSecPerFrame = (uint32_t)((1000000000ull + milli / 2) / milli);
    m->dwMaxBytesPerSec = 0xFFFFFFFF;
    m->dwFlags = 0x910;
    m->dwTotalFrames = ctx->i_frame_video;
    m->dwStreams = ctx->has_audio && ctx->has_video ? 2 : 1;
    m->dwSuggestedBufferSize = 0x100000;
    m->dwWidth = (uint32_t)ctx->v_width;
    m->dwHeight = (uint32_t)ctx->v_height;

    if (ctx->has_video) {
        AVISHDR *s = &ctx->str_v;
        memset(s, 0, sizeof(*s));
        memcpy(s->fccType, "vids", 4);
        memcpy(s->fccHandler, ctx->v_fourcc, 4);
        avi_rate_pair(milli, &s->dwRate, &s->dwScale);
        s->dwLength = ctx->i_frame_video;
        s->dwSuggestedBufferSize = 0x100000;
        s->dwQuality = 0xFFFFFFFF;
        s->rcRight = (int16_t)ctx->v_width;
        s->rcBottom = (int16_t)ctx->v_height;
        BMPHDR *b = &ctx->bmp;
        memset(b, 0, sizeof(*b));
        b->biSize = 40;
        b->biWidth = ctx->v_width;
        b->biHeight = ctx->v_height;
        b->biPlanes = 1;
        b->biBitCount = 24;
        memcpy(b->biCompression, ctx->v_fourcc, 4);
        b->biSizeImage = (uint32_t)ctx->v_width * (uint32_t)ctx->v_height * 3;
    }
    if (ctx->has_audio) {
        uint32_t chns = avi_channels(ctx);
        bool aac = ctx->a_codec == AVI_FMT_AAC;
        AVISHDR *s = &ctx->str_a;
        memset(s, 0, sizeof(*s));
        memcpy(s->fccType, "auds", 4);
        avi_wl32((uint8_t *)s->fccHandler, 1);
        s->dwScale = aac ? 1024 : 1;
        s->dwSuggestedBufferSize = 0x3000;
        s->dwQuality = 0xFFFFFFFF;
        WAVEFMT *w = &ctx->wave;
        memset(w, 0, sizeof(*w));
        w->wFormatTag = ctx->a_codec;
        w->nChannels = (uint16_t)chns;
        w->nSamplesPerSec = ctx->a_rate;
        w->cbSize = (uint16_t)ctx->a_extra_len;
        switch (ctx->a_codec) {
        case AVI_FMT_AAC:
            w->wBitsPerSample = 16;
            w->nBlockAlign = (uint16_t)(768 * chns);
            w->nAvgBytesPerSec = chns * ctx->a_rate / 8;
            break;
        case AVI_FMT_G722:
            // 64 kbit/s: four bits per 16 kHz sample.
            w->wBitsPerSample = 4;
            w->nBlockAlign = (uint16_t)chns;
            w->nAvgBytesPerSec = chns * ctx->a_rate / 2;
            break;
        case AVI_FMT_G726:
            // Players derive the G.726 code size from the byte rate; a
            // declared size keeps the file decodable from the first byte.
            w->wBitsPerSample = ctx->a_bits != 0 ? ctx->a_bits : 8;
            w->nBlockAlign = (uint16_t)chns;
            w->nAvgBytesPerSec = chns * ctx->a_rate * w->wBitsPerSample / 8;
            break;
        case AVI_FMT_ALAW:
        case AVI_FMT_MULAW:
            w->wBitsPerSample = 8;
            w->nBlockAlign = (uint16_t)chns;
            w->nAvgBytesPerSec = chns * ctx->a_rate;
            break;
        default:
            // A format of another file kept as that file declared it
            // (PCM of 16 bits has blocks of 2 bytes a channel).
            w->wBitsPerSample = ctx->a_layout_bits != 0 ? ctx->a_layout_bits : 8;
            w->nBlockAlign = ctx->a_block != 0 ? ctx->a_block : (uint16_t)chns;
            w->nAvgBytesPerSec =
                ctx->a_byte_rate != 0 ? ctx->a_byte_rate : ctx->a_rate * w->nBlockAlign;
            break;
        }
        // AAC frames vary in size: one chunk is one frame (sample size 0),
        // or players would stamp several frames with the same time. Other
        // sound is counted in blocks (for ours, a byte a channel).
        s->dwSampleSize = aac ? 0 : w->nBlockAlign;
        s->dwLength = aac ? ctx->i_frame_audio : ctx->a_total_len / w->nBlockAlign;
        // Players stamp the chunks of a stream with a sample size by its
        // bytes: blocks of nBlockAlign bytes at dwRate a second. For the
        // ADPCM codecs a block lasts longer than one sample.
        s->dwRate = aac ? ctx->a_rate : w->nAvgBytesPerSec / w->nBlockAlign;
        if (ctx->a_total_len != 0 && ctx->a_e_time - ctx->a_s_time > 5000 &&
            ctx->a_e_time > ctx->a_s_time) {
            w->nAvgBytesPerSec = ctx->a_total_len / ((ctx->a_e_time - ctx->a_s_time) / 1000);
        }
    }
}

static bool avi_put(AVICTX *ctx, const void *data, size_t len)
{
    // Every write runs under the context's mutex (or in one thread): the
    // stream's own lock would only cost time.
    return len == 0 || fwrite_unlocked(data, 1, len, ctx->f) == len;
}

static bool avi_put_tag(AVICTX *ctx, const char *fcc, uint32_t size)
{
    uint8_t b[8];
    memcpy(b, fcc, 4);
    avi_wl32(b + 4, size);
    return avi_put(ctx, b, 8);
}

// One stream list: strh, then strf holding the format record and the
// stream's extra data (padded to an even length).
static bool avi_put_strl(AVICTX *ctx, const AVISHDR *strh, const uint8_t *fmt, uint32_t fmt_size,
                         const uint8_t *extra, int extra_len)
{
    static const uint8_t zero = 0;
    uint32_t pad = avi_pad((uint32_t)extra_len);
    uint8_t rec[AVISHDR_SIZE];
    avi_pack_shdr(strh, rec);
    return avi_put_tag(ctx, "LIST",
                       4 + 8 + AVISHDR_SIZE + 8 + fmt_size + (uint32_t)extra_len + pad) &&
           avi_put(ctx, "strl", 4) && avi_put_tag(ctx, "strh", AVISHDR_SIZE) &&
           avi_put(ctx, rec, AVISHDR_SIZE) &&
           avi_put_tag(ctx, "strf", fmt_size + (uint32_t)extra_len) &&
           avi_put(ctx, fmt, fmt_size) && avi_put(ctx, extra, (size_t)extra_len) &&
           avi_put(ctx, &zero, pad);
}

int avi_write_header(AVICTX *ctx)
{
    if (ctx == NULL || ctx->f == NULL) {
        return -1;
    }
    log_print(LOG_DEBUG, "%s, enter...\r\n", "avi_write_header");
    if (avi_write_flush(ctx) != 0) {
        return -1;
    }
    uint32_t hdr_len = avi_header_len(ctx);
    if (ctx->chunks_written && hdr_len != ctx->movi_offset) {
        // Rewriting a header of another length would overwrite media.
        log_print(LOG_ERROR, "%s, header length %u != %u after media chunks, refused\r\n",
                  "avi_write_header", hdr_len, ctx->movi_offset);
        return -1;
    }
    avi_fill_headers(ctx);

    uint8_t rec[AVIMHDR_SIZE];
    bool ok = fseek(ctx->f, 0, SEEK_SET) == 0;
    ok = ok && avi_put_tag(ctx, "RIFF", ctx->file_end < 1 ? 0xFFFFFFFF : ctx->file_end - 8);
    ok = ok && avi_put(ctx, "AVI ", 4);
    // hdrl spans everything between the RIFF header and the movi list.
    ok = ok && avi_put_tag(ctx, "LIST", hdr_len - 12 - 8 - 12) && avi_put(ctx, "hdrl", 4);
    avi_pack_mhdr(&ctx->avi_hdr, rec);
    ok = ok && avi_put_tag(ctx, "avih", AVIMHDR_SIZE) && avi_put(ctx, rec, AVIMHDR_SIZE);
    if (ctx->has_video) {
        uint8_t fmt[BMPHDR_SIZE];
        avi_pack_bmp(&ctx->bmp, fmt);
        ok = ok && avi_put_strl(ctx, &ctx->str_v, fmt, BMPHDR_SIZE, ctx->v_extra, ctx->v_extra_len);
    }
    if (ctx->has_audio) {
        uint8_t fmt[WAVEFMT_SIZE];
        avi_pack_wave(&ctx->wave, fmt);
        ok =
            ok && avi_put_strl(ctx, &ctx->str_a, fmt, WAVEFMT_SIZE, ctx->a_extra, ctx->a_extra_len);
    }
    uint32_t movi_size = ctx->movi_end < 1 ? 0xFFFFFFFF : ctx->movi_end - ctx->movi_offset + 4;
    ok = ok && avi_put_tag(ctx, "LIST", movi_size) && avi_put(ctx, "movi", 4);
    ok = ok && fflush(ctx->f) == 0;
    if (!ok) {
        log_print(LOG_ERROR, "%s, write header failed, err[%d] [%s]!!!\r\n", "avi_write_header",
                  errno, strerror(errno));
        fclose(ctx->f);
        ctx->f = NULL;
        ctx->write_failed = 1;
        return -1;
    }
    ctx->movi_offset = avi_header_len(ctx);
    ctx->f_pos = ctx->movi_offset; // where the stream now stands
    ctx->header_written = 1;
    return 0;
}

// True when the file may take a chunk of this stream: its header is
// written and declares the stream. Whatever order a caller keeps, a chunk
// written before the header would sit where the header belongs (the file
// would start with "00dc", and no reader opens it). Said once a file.
static bool avi_may_write(AVICTX *ctx, bool declared, const char *what)
{
    if (ctx->header_written && declared) {
        return true;
    }
    if (!ctx->refused_said) {
        ctx->refused_said = 1;
        log_print(LOG_WARN, "%s, %s: %s %s, refused\r\n", "avi_may_write", ctx->filename, what,
                  ctx->header_written ? "of a stream the header does not declare"
                                      : "before the file's header");
    }
    return false;
}

// True for a picture the file may start with (or any once it has one);
// the pictures left out before it are said once a file.
static bool avi_key_ok(AVICTX *ctx, int key)
{
    if (ctx->v_key_written || key) {
        return true;
    }
    if (!ctx->key_wait_said) {
        ctx->key_wait_said = 1;
        log_print(LOG_INFO, "%s, %s: pictures before the first key frame left out\r\n",
                  "avi_key_ok", ctx->filename);
    }
    return false;
}

// Rewrites the header in place while recording and goes back to the end.
static int avi_rewrite_header(AVICTX *ctx)
{
    int ret = avi_write_header(ctx);
    if (ret == 0) {
        off_t end = fseeko(ctx->f, 0, SEEK_END) == 0 ? ftello(ctx->f) : -1;
        if (end < 0) {
            ret = -1;
        } else {
            ctx->f_pos = (uint64_t)end;
        }
    }
    return ret;
}

int avi_update_header(AVICTX *ctx)
{
    if (ctx == NULL) {
        return -1;
    }
    sys_os_mutex_enter(ctx->mutex);
    int ret = avi_rewrite_header(ctx);
    if (ret == 0) {
        ctx->disk_pos = ctx->f_pos;
    }
    sys_os_mutex_leave(ctx->mutex);
    return ret;
}

// A recording whose write failed (a full disk) is cut back to its last
// whole chunk, and its side file to its last whole block, before anything
// else: a chunk cut short is a decode error at the end of the file.
// What stdio still holds for them is dropped.
static void avi_cut_to_disk(AVICTX *ctx)
{
    if (ctx->batched || ctx->disk_pos < ctx->movi_offset || ctx->disk_pos == 0) {
        return; // a rewrite (riffmend) says it failed; no recording to keep whole
    }
    const struct {
        FILE *f;
        uint64_t len;
    } files[2] = {{ctx->f, ctx->disk_pos}, {ctx->idx_f, ctx->idx_disk}};
    for (const auto &x : files) {
        if (x.f == NULL) {
            continue;
        }
        __fpurge(x.f);
        if (ftruncate(fileno(x.f), (off_t)x.len) != 0) {
            log_print(LOG_ERROR, "%s, cannot cut %s back to %llu bytes: %s\r\n", "avi_write_fail",
                      ctx->filename, (unsigned long long)x.len, strerror(errno));
        }
    }
}

// Closes both files after a failed write; they stay on disk for repair.
static void avi_write_fail(AVICTX *ctx)
{
    // The second thread is done with the descriptor before it is closed.
    avi_async_end(ctx);
    avi_cut_to_disk(ctx);
    if (ctx->f != NULL) {
        fclose(ctx->f);
        ctx->f = NULL;
    }
    if (ctx->idx_f != NULL) {
        fclose(ctx->idx_f);
        ctx->idx_f = NULL;
    }
    ctx->write_failed = 1;
}

// Stages one side-file entry, writing the block when it is full; false
// when that write failed.
static bool avi_stage_entry(AVICTX *ctx, const char *fcc, uint32_t flags, uint32_t a, uint32_t b)
{
    uint8_t *e = ctx->idx_fix + ctx->idx_fix_off * 4;
    memcpy(e, fcc, 4);
    avi_wl32(e + 4, flags);
    avi_wl32(e + 8, a);
    avi_wl32(e + 12, b);
    ctx->idx_fix_off += 4;
    if (ctx->idx_fix_off >= AVI_IDX_FIX_WORDS) {
        // The side file never names a chunk the file does not hold yet.
        if ((ctx->hold_len > 0 && avi_write_held(ctx, NULL, 0) != 0) ||
            fwrite(ctx->idx_fix, 1, sizeof(ctx->idx_fix), ctx->idx_f) != sizeof(ctx->idx_fix) ||
            (!ctx->batched && fflush(ctx->idx_f) != 0)) {
            return false;
        }
        ctx->idx_disk += sizeof(ctx->idx_fix);
        ctx->idx_fix_off = 0;
    }
    return true;
}

// Appends one chunk made of prefix and data, and its index entry; returns
// the file length after it, or -1 (nothing is counted for data that was
// not written).
static int64_t avi_write_chunk2(AVICTX *ctx, const char *fcc, const uint8_t *prefix, int prefix_len,
                                const uint8_t *data, int data_len, uint32_t flags)
{
    if (data_len < 0 || prefix_len < 0 || (data_len > 0 && data == NULL) ||
        (prefix_len > 0 && prefix == NULL) || (int64_t)data_len + prefix_len > INT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    int len = prefix_len + data_len;
    // The position is tracked, not asked for: ftell costs a system call.
    uint64_t pos = ctx->f_pos;
    uint64_t end = pos + 8 + (uint64_t)len + avi_pad((uint32_t)len);
    if (end > AVI_MAX_POS) {
        errno = EFBIG; // the file stays below 2 GiB
        return -1;
    }
    static const uint8_t zero = 0;
    if (ctx->sg_iov != NULL) {
        if (!avi_gather_chunk(ctx, fcc, prefix, prefix_len, data, data_len)) {
            return -1;
        }
    } else if (!ctx->batched) {
        // While recording, a chunk reaches the kernel whole in one call.
        uint8_t hdr[8];
        memcpy(hdr, fcc, 4);
        avi_wl32(hdr + 4, (uint32_t)len);
        struct iovec iov[4];
        int n = 0;
        iov[n++] = {hdr, sizeof(hdr)};
        if (prefix_len > 0) {
            iov[n++] = {(void *)prefix, (size_t)prefix_len};
        }
        if (data_len > 0) {
            iov[n++] = {(void *)data, (size_t)data_len};
        }
        if (avi_pad((uint32_t)len) != 0) {
            iov[n++] = {(void *)&zero, 1};
        }
        int held = avi_hold_chunk(ctx, iov, n, (uint32_t)(end - pos));
        if (held < 0 || (held == 0 && avi_write_held(ctx, iov, n) != 0)) {
            return -1;
        }
    } else if (!avi_put_tag(ctx, fcc, (uint32_t)len) || !avi_put(ctx, prefix, (size_t)prefix_len) ||
               !avi_put(ctx, data, (size_t)data_len) ||
               !avi_put(ctx, &zero, avi_pad((uint32_t)len))) {
        return -1;
    }
    ctx->f_pos = end;
    ctx->chunks_written = 1;
    if (ctx->idx_f != NULL) {
        if (!avi_stage_entry(ctx, fcc, flags, (uint32_t)pos, (uint32_t)len)) {
            return -1;
        }
        ctx->i_idx++;
    }
    return (int64_t)end;
}

static int64_t avi_write_chunk(AVICTX *ctx, const char *fcc, const uint8_t *data, int len,
                               uint32_t flags)
{
    return avi_write_chunk2(ctx, fcc, NULL, 0, data, len, flags);
}

// Notes when a stream's first and latest chunk were written, for the rates
// measured from them. A batched writer copies a recording at disk speed,
// not at its pace, so its clock tells nothing about the streams.
static void avi_note_time(AVICTX *ctx, uint32_t *first, uint32_t *last, uint32_t now)
{
    if (ctx->batched) {
        return;
    }
    if (*first == 0) {
        *first = now;
    }
    *last = now;
}

// Before a picture, while the rate is measured: measures it, and the
// header gets it as soon as it is known and again whenever it changed
// noticeably (at most about once a second), so a recording cut off later
// plays at its pace. A header that could not be written closed the file
// (the picture's write then fails).
static void avi_rate_before_picture(AVICTX *ctx)
{
    if (!ctx->fps_measure) {
        return;
    }
    avi_calc_fps(ctx);
    uint32_t milli = ctx->v_rate_milli, had = ctx->hdr_rate_milli;
    if (milli == 0 || ctx->batched || ctx->f == NULL || ctx->movi_offset == 0) {
        return;
    }
    uint32_t span = ctx->v_e_time - ctx->v_s_time;
    uint32_t diff = milli > had ? milli - had : had - milli;
    if (had == 0 || (diff * 200ull > had && span - ctx->hdr_ms >= AVI_FPS_SPAN_MS)) {
        if (avi_rewrite_header(ctx) == 0) {
            ctx->hdr_rate_milli = milli;
            ctx->hdr_ms = span;
        }
    }
}

// While the rate is measured, the side file notes pictures and rate as
// soon as they tell one and then about every second, for a repair to
// rebuild the rate from. False when the side file could not be written.
static bool avi_note_rate(AVICTX *ctx)
{
    if (!ctx->fps_measure || ctx->batched || ctx->idx_f == NULL) {
        return true;
    }
    uint32_t span = ctx->v_e_time - ctx->v_s_time;
    bool due = ctx->i_time == 0 || span >= ctx->time_span + AVI_FPS_SPAN_MS;
    if (!due || ctx->i_frame_video == ctx->time_pictures) {
        return true;
    }
    uint32_t milli = avi_rate_so_far(ctx, AVI_FPS_SPAN_MS);
    if (milli == 0) {
        return true;
    }
    if (!avi_stage_entry(ctx, AVI_TIME_FCC, AVI_TIME_MILLI, ctx->i_frame_video, milli)) {
        return false;
    }
    ctx->time_span = span;
    ctx->time_pictures = ctx->i_frame_video;
    ctx->i_time++;
    return true;
}

// Writes a video chunk of prefix + data; see avi_write_video_frame.
static int avi_write_video_chunk(AVICTX *ctx, const uint8_t *prefix, int prefix_len,
                                 const uint8_t *data, int len, uint32_t ts, int key)
{
    if (ctx == NULL || ctx->f == NULL) {
        return -1;
    }
    int64_t end =
        avi_write_chunk2(ctx, "00dc", prefix, prefix_len, data, len, key ? AVI_KEY_FLAG : 0);
    if (end < 0) {
        log_print(LOG_ERROR, "%s, ret[%d] err[%d] [%s]!!!\r\n", "avi_write_video_frame", -1, errno,
                  strerror(errno));
        avi_write_fail(ctx);
        return -1;
    }
    bool picture = true;
    if (avi_fourcc_is(ctx, "H264")) {
        picture = avc_frame_has_pic(data, len, VIDEO_CODEC_H264);
    } else if (avi_fourcc_is(ctx, "H265")) {
        picture = avc_frame_has_pic(data, len, VIDEO_CODEC_H265);
    }
    if (picture) {
        ctx->i_frame_video++;
        avi_note_stamp(ctx, ts);
    }
    avi_note_time(ctx, &ctx->v_s_time, &ctx->v_e_time, media_taken_ms(&ctx->v_taken));
    if (!avi_note_rate(ctx)) {
        log_print(LOG_ERROR, "%s, ret[%d] err[%d] [%s]!!!\r\n", "avi_write_video_frame", -1, errno,
                  strerror(errno));
        avi_write_fail(ctx);
        return -1;
    }
    return (int)end;
}

int avi_write_video_frame(AVICTX *ctx, const uint8_t *data, int len, uint32_t ts, int key)
{
    return avi_write_video_chunk(ctx, NULL, 0, data, len, ts, key);
}

int avi_write_nalu(AVICTX *ctx, const uint8_t *vps, int vps_len, const uint8_t *sps, int sps_len,
                   const uint8_t *pps, int pps_len)
{
    if (ctx == NULL) {
        return 0;
    }
    sys_os_mutex_enter(ctx->mutex);
    int staged = 0;
    if (!ctx->ps_written) {
        const uint8_t *sets[3] = {vps, sps, pps};
        int lens[3] = {vps_len, sps_len, pps_len};
        int first = -1;
        if (avi_fourcc_is(ctx, "H264")) {
            first = 1;
        } else if (avi_fourcc_is(ctx, "H265")) {
            first = 0;
        }
        int total = 0;
        for (int i = first; first >= 0 && i < 3; i++) {
            if (sets[i] != NULL && lens[i] > 0 && lens[i] <= 65536) {
                total += lens[i];
            }
        }
        uint8_t *buf = total > 0 ? (uint8_t *)malloc((size_t)total) : NULL;
        if (buf != NULL) {
            int off = 0;
            for (int i = first; i < 3; i++) {
                if (sets[i] != NULL && lens[i] > 0 && lens[i] <= 65536) {
                    memcpy(buf + off, sets[i], (size_t)lens[i]);
                    off += lens[i];
                }
            }
            free(ctx->ps_buf);
            ctx->ps_buf = buf;
            ctx->ps_len = total;
            staged = 1;
        }
        ctx->ps_written = (uint8_t)staged;
    }
    sys_os_mutex_leave(ctx->mutex);
    return staged;
}

static int avi_write_avc(AVICTX *ctx, const uint8_t *data, int len, uint32_t ts, int key,
                         const char *name)
{
    if (!avi_may_write(ctx, ctx->has_video, "video") || !ctx->ps_written) {
        return 0;
    }
    if (!ctx->v_key_written) {
        if (!avi_key_ok(ctx, key)) {
            return 0;
        }
        // The parameter sets open the first key frame's chunk: a decoder
        // reads them with the picture they belong to.
        int codec = avi_video_codec(ctx);
        bool with_ps = ctx->ps_buf != NULL && !avc_frame_has_sps(data, len, codec);
        if (avi_write_video_chunk(ctx, with_ps ? ctx->ps_buf : NULL, with_ps ? ctx->ps_len : 0,
                                  data, len, ts, key) < 0) {
            log_print(LOG_ERROR, "%s, avi_write_video_frame failed\r\n", name);
            return -1;
        }
        free(ctx->ps_buf);
        ctx->ps_buf = NULL;
        ctx->ps_len = 0;
        ctx->v_key_written = 1;
        return 0;
    }
    if (avi_write_video_frame(ctx, data, len, ts, key) < 0) {
        log_print(LOG_ERROR, "%s, avi_write_video_frame failed\r\n", name);
        return -1;
    }
    return 0;
}

int avi_write_h264(AVICTX *ctx, const uint8_t *data, int len, uint32_t ts, int key)
{
    return avi_write_avc(ctx, data, len, ts, key, "avi_write_h264");
}

int avi_write_h265(AVICTX *ctx, const uint8_t *data, int len, uint32_t ts, int key)
{
    return avi_write_avc(ctx, data, len, ts, key, "avi_write_h265");
}

int avi_write_video(AVICTX *ctx, const uint8_t *data, int len, uint32_t ts, int key)
{
    if (ctx == NULL) {
        return -1;
    }
    sys_os_mutex_enter(ctx->mutex);
    avi_rate_before_picture(ctx);
    int ret;
    if (ctx->f == NULL) {
        ret = -1; // the writer is dead
    } else if (!avi_may_write(ctx, ctx->has_video, "video")) {
        ret = 0;
    } else if (avi_fourcc_is(ctx, "H264")) {
        ret = avi_write_h264(ctx, data, len, ts, key);
    } else if (avi_fourcc_is(ctx, "H265")) {
        ret = avi_write_h265(ctx, data, len, ts, key);
    } else if (!avi_key_ok(ctx, key)) {
        ret = 0; // inter-coded frames before the first key frame cannot be decoded
    } else {
        ret = avi_write_video_frame(ctx, data, len, ts, key);
        if (ret >= 0 && key) {
            ctx->v_key_written = 1;
        }
    }
    sys_os_mutex_leave(ctx->mutex);
    return ret;
}

int avi_write_audio(AVICTX *ctx, const uint8_t *data, int len)
{
    if (ctx == NULL) {
        return -1;
    }
    if (ctx->has_video &&
        (avi_fourcc_is(ctx, "H264") || avi_fourcc_is(ctx, "H265") || avi_fourcc_is(ctx, "MP4V")) &&
        !ctx->v_key_written) {
        return 0;
    }
    if (ctx->a_codec == AVI_FMT_AAC && data != NULL && len >= 2 && data[0] == 0xFF &&
        data[1] >= 0xF0) {
        if (len <= 7) {
            return 0; // shorter than its ADTS header: nothing to store
        }
        data += 7;
        len -= 7;
    }
    sys_os_mutex_enter(ctx->mutex);
    if (ctx->f == NULL) {
        sys_os_mutex_leave(ctx->mutex);
        return -1;
    }
    if (!avi_may_write(ctx, ctx->has_audio, "audio")) {
        sys_os_mutex_leave(ctx->mutex);
        return 0;
    }
    // The chunk id names the stream by its place among the stream lists:
    // without video the sound is stream 0 (players skip "01wb" there).
    int64_t end = avi_write_chunk(ctx, ctx->has_video ? "01wb" : "00wb", data, len, AVI_KEY_FLAG);
    if (end < 0) {
        log_print(LOG_ERROR, "%s, ret[%d]!!!\r\n", "avi_write_audio", -1);
        avi_write_fail(ctx);
        sys_os_mutex_leave(ctx->mutex);
        return -1;
    }
    ctx->i_frame_audio++;
    ctx->a_total_len += (uint32_t)len;
    avi_note_time(ctx, &ctx->a_s_time, &ctx->a_e_time, sys_os_get_ms());
    sys_os_mutex_leave(ctx->mutex);
    return (int)end;
}

int avi_write_idx(AVICTX *ctx)
{
    if (ctx == NULL || ctx->f == NULL) {
        return -1;
    }
    if (ctx->f_pos + 8 + 16ull * ctx->i_idx > AVI_MAX_POS) {
        log_print(LOG_ERROR, "%s, index does not fit below 2 GiB!!!\r\n", "avi_write_idx");
        return -1;
    }
    if (avi_write_flush(ctx) != 0) {
        return -1;
    }
    if (!avi_put_tag(ctx, "idx1", 16 * ctx->i_idx)) {
        return -1;
    }
    if (ctx->idx_f == NULL) {
        return 0;
    }
    if (ctx->idx_fix_off > 0) {
        size_t n = ctx->idx_fix_off * 4;
        if (fwrite(ctx->idx_fix, 1, n, ctx->idx_f) != n) {
            return -1;
        }
        ctx->idx_fix_off = 0;
    }
    if (fflush(ctx->idx_f) != 0) {
        return -1;
    }
    long side_len = ftell(ctx->idx_f);
    uint64_t entries = (uint64_t)ctx->i_idx + ctx->i_time;
    if (side_len < 0 || (uint64_t)side_len != 16ull * entries) {
        log_print(LOG_ERROR, "%s, idx real len[%d] != idx file len[%d],idx_fix_off[%d]!!!\r\n",
                  "avi_write_idx", (int)(16 * entries), (int)side_len, (int)(ctx->idx_fix_off * 4));
        return -1;
    }
    if (fseek(ctx->f, 0, SEEK_END) != 0 || fseek(ctx->idx_f, 0, SEEK_SET) != 0) {
        return -1;
    }
    uint8_t block[512];
    for (;;) {
        size_t n = fread(block, 1, sizeof(block), ctx->idx_f);
        if (n == 0) {
            return ferror(ctx->idx_f) ? -1 : 0;
        }
        if (ctx->i_time > 0) {
            // The rate notes stay out of idx1: players read every entry.
            size_t kept = 0;
            for (size_t i = 0; i + AVI_IDX_ENTRY_SIZE <= n; i += AVI_IDX_ENTRY_SIZE) {
                if (memcmp(block + i, AVI_TIME_FCC, 4) != 0) {
                    memmove(block + kept, block + i, AVI_IDX_ENTRY_SIZE);
                    kept += AVI_IDX_ENTRY_SIZE;
                }
            }
            n = kept;
        }
        if (n > 0 && fwrite(block, 1, n, ctx->f) != n) {
            log_print(LOG_ERROR, "%s, write idx into avi file failed!!!\r\n", "avi_write_idx");
            return -1;
        }
    }
}

int avi_write_close(AVICTX *ctx)
{
    if (ctx == NULL) {
        return -1;
    }
    sys_os_mutex_enter(ctx->mutex);
    avi_async_end(ctx);
    int ret = -1;
    if (ctx->f != NULL && !ctx->write_failed) {
        uint64_t pos = ctx->f_pos;
        ctx->movi_end = (uint32_t)pos;
        // The rate over the whole file, however short it is.
        avi_measure_fps(ctx, 1);
        if (pos > 0 && avi_write_idx(ctx) == 0) {
            long end = ftell(ctx->f);
            ctx->file_end = end > 0 ? (uint32_t)end : 0;
            if (end > 0 && avi_write_header(ctx) == 0 && fflush(ctx->f) == 0) {
                ret = 0;
            }
        }
    }
    if (ret != 0 && ctx->f != NULL) {
        // Not finished (a write failed, no room for the index): what the
        // finish wrote goes, the file stays as it was recorded.
        avi_cut_to_disk(ctx);
    }
    // A file that never took a chunk, or whose failed write left no whole
    // chunk in it, holds nothing to repair.
    bool untouched =
        ctx->discard_empty &&
        (!ctx->chunks_written || (!ctx->batched && ret != 0 && ctx->disk_pos <= ctx->movi_offset));
    if (ctx->f != NULL && fclose(ctx->f) != 0) {
        ret = -1;
    }
    ctx->f = NULL;
    if (untouched) {
        // No picture and no sound ever came (the source never became
        // ready, or failed before its first frame): no recording to keep.
        remove(ctx->filename);
        if (ctx->idx_f == NULL) {
            char idx_name[PATH_MAX + 8];
            snprintf(idx_name, sizeof(idx_name), "%s.idx", ctx->filename);
            remove(idx_name); // closed by the failure
        }
        ret = 0;
    }
    if (ctx->idx_f != NULL) {
        fclose(ctx->idx_f);
        ctx->idx_f = NULL;
        if (ret == 0) {
            char idx_name[PATH_MAX + 8];
            snprintf(idx_name, sizeof(idx_name), "%s.idx", ctx->filename);
            remove(idx_name);
        }
    }
    ctx->idx_fix_off = 0;
    ctx->i_idx = 0;
    ctx->i_time = 0;
    free(ctx->v_extra);
    free(ctx->a_extra);
    free(ctx->ps_buf);
    free(ctx->idx);
    free(ctx->io_buf); // after fclose: they were the streams' buffers
    free(ctx->idx_io_buf);
    free(ctx->sg_iov);
    free(ctx->sg_arena);
    free(ctx->hold);
    sys_os_mutex_leave(ctx->mutex);
    sys_os_destroy_sig_mutex(ctx->mutex);
    free(ctx);
    return ret;
}

int64_t avi_get_file_len(AVICTX *ctx)
{
    if (ctx == NULL || ctx->f == NULL) {
        return 0;
    }
    return (int64_t)ctx->f_pos;
}

uint32_t avi_get_duration(AVICTX *ctx)
{
    if (ctx == NULL) {
        return 0;
    }
    uint32_t v = ctx->has_video ? ctx->v_e_time - ctx->v_s_time : 0;
    uint32_t a = ctx->has_audio ? ctx->a_e_time - ctx->a_s_time : 0;
    return v > a ? v : a;
}
