// This file implements the AVI writer's header: the streams declared, the
// rate measured from the pictures, and the header records at the front of
// the file, written at the start and rewritten while recording.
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
#include "media/avi_int.h"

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
        LOGF(LOG_ERROR, "malloc fail!!!");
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
void avi_note_stamp(AVICTX *ctx, uint32_t ts)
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
uint32_t avi_rate_so_far(const AVICTX *ctx, uint32_t min_span)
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
void avi_measure_fps(AVICTX *ctx, uint32_t min_span)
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
    LOGF(LOG_DEBUG, "stime=%u, etime=%u, frames=%d, stamped=%u, fps=%u.%03u", ctx->v_s_time,
         ctx->v_e_time, (int)ctx->i_frame_video, ctx->ts_count, milli / 1000, milli % 1000);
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

bool avi_put(AVICTX *ctx, const void *data, size_t len)
{
    // Every write runs under the context's mutex (or in one thread): the
    // stream's own lock would only cost time.
    return len == 0 || fwrite_unlocked(data, 1, len, ctx->f) == len;
}

bool avi_put_tag(AVICTX *ctx, const char *fcc, uint32_t size)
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
    LOGF(LOG_DEBUG, "enter...");
    if (avi_write_flush(ctx) != 0) {
        return -1;
    }
    uint32_t hdr_len = avi_header_len(ctx);
    if (ctx->chunks_written && hdr_len != ctx->movi_offset) {
        // Rewriting a header of another length would overwrite media.
        LOGF(LOG_ERROR, "header length %u != %u after media chunks, refused", hdr_len,
             ctx->movi_offset);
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
        LOGF(LOG_ERROR, "write header failed, err[%d] [%s]!!!", errno, strerror(errno));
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

// Rewrites the header in place while recording and goes back to the end.
int avi_rewrite_header(AVICTX *ctx)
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
