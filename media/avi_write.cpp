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
#include "media/avi_int.h"
#include "media/writer.h"

int avi_video_codec(const AVICTX *ctx)
{
    return avi_fourcc_is(ctx, "H264")   ? VIDEO_CODEC_H264
           : avi_fourcc_is(ctx, "H265") ? VIDEO_CODEC_H265
           : avi_fourcc_is(ctx, "MP4V") ? VIDEO_CODEC_MP4
                                        : VIDEO_CODEC_JPEG;
}

AVICTX *avi_write_open(const char *path)
{
    AVICTX *ctx = (AVICTX *)calloc(1, sizeof(AVICTX));
    if (ctx == NULL) {
        LOGF(LOG_ERROR, "malloc fail!!!");
        return NULL;
    }
    char idx_name[PATH_MAX + 8];
    if (strlen(path) >= sizeof(ctx->filename) ||
        snprintf(idx_name, sizeof(idx_name), "%s.idx", path) >= (int)sizeof(ctx->filename)) {
        LOGF(LOG_ERROR, "path too long: %s", path);
        free(ctx);
        return NULL;
    }
    str_copy(ctx->filename, sizeof(ctx->filename), path);
    ctx->f = fopen(path, "wb+");
    if (ctx->f == NULL) {
        LOGF(LOG_ERROR, "fopen [%s] failed!!!", path);
        free(ctx);
        return NULL;
    }
    ctx->idx_f = fopen(idx_name, "wb+");
    if (ctx->idx_f == NULL) {
        LOGF(LOG_ERROR, "fopen [%s] failed!!!", idx_name);
        fclose(ctx->f);
        remove(path);
        free(ctx);
        return NULL;
    }
    ctx->mutex = sys_os_create_mutex();
    return ctx;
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
        LOGF(LOG_WARN, "%s: %s %s, refused", ctx->filename, what,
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
        LOGF(LOG_INFO, "%s: pictures before the first key frame left out", ctx->filename);
    }
    return false;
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
            LOGF(LOG_ERROR, "cannot cut %s back to %llu bytes: %s", ctx->filename,
                 (unsigned long long)x.len, strerror(errno));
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
        LOGF(LOG_ERROR, "ret[%d] err[%d] [%s]!!!", -1, errno, strerror(errno));
        avi_write_fail(ctx);
        return -1;
    }
    bool picture = true;
    if (avi_fourcc_is(ctx, "H264")) {
        picture = au_has_pic(ctx->v_split, data, len, VIDEO_CODEC_H264);
    } else if (avi_fourcc_is(ctx, "H265")) {
        picture = au_has_pic(ctx->v_split, data, len, VIDEO_CODEC_H265);
    }
    if (picture) {
        ctx->i_frame_video++;
        avi_note_stamp(ctx, ts);
    }
    avi_note_time(ctx, &ctx->v_s_time, &ctx->v_e_time, media_taken_ms(&ctx->v_taken));
    if (!avi_note_rate(ctx)) {
        LOGF(LOG_ERROR, "ret[%d] err[%d] [%s]!!!", -1, errno, strerror(errno));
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
        bool with_ps = ctx->ps_buf != NULL && !au_has_sps(ctx->v_split, data, len, codec);
        if (avi_write_video_chunk(ctx, with_ps ? ctx->ps_buf : NULL, with_ps ? ctx->ps_len : 0,
                                  data, len, ts, key) < 0) {
            log_print(LOG_ERROR, "%s, avi_write_video_frame failed", name);
            return -1;
        }
        free(ctx->ps_buf);
        ctx->ps_buf = NULL;
        ctx->ps_len = 0;
        ctx->v_key_written = 1;
        return 0;
    }
    if (avi_write_video_frame(ctx, data, len, ts, key) < 0) {
        log_print(LOG_ERROR, "%s, avi_write_video_frame failed", name);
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
        LOGF(LOG_ERROR, "ret[%d]!!!", -1);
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
        LOGF(LOG_ERROR, "index does not fit below 2 GiB!!!");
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
        LOGF(LOG_ERROR, "idx real len[%d] != idx file len[%d],idx_fix_off[%d]!!!",
             (int)(16 * entries), (int)side_len, (int)(ctx->idx_fix_off * 4));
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
            LOGF(LOG_ERROR, "write idx into avi file failed!!!");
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

static_assert(sizeof(AVICTX::filename) >= MEDIA_WRITER_PATH_MAX, "names as long as the core makes");

// The AVI writer as the recording core drives it (media/writer.h).

static void *avi_writer_open(const char *path, int no_stamps)
{
    AVICTX *ctx = avi_write_open(path);
    if (ctx != NULL) {
        ctx->discard_empty = 1;
        // Motion-JPEG over HTTP has no stamps: its pictures' are when they
        // came, and the rate is measured as from arrival times.
        ctx->v_no_stamps = no_stamps != 0;
    }
    return ctx;
}

static bool avi_writer_holds_video(int codec)
{
    return codec >= VIDEO_CODEC_H264 && codec <= VIDEO_CODEC_H265;
}

static bool avi_writer_holds_audio(int codec)
{
    return codec >= AUDIO_CODEC_G711A && codec <= AUDIO_CODEC_G722;
}

static void avi_writer_set_video(void *c, int fps, int width, int height, const char *fourcc,
                                 const uint8_t *extra, int extra_len)
{
    AVICTX *ctx = (AVICTX *)c;
    avi_set_video_info(ctx, fps, width, height, fourcc);
    if (extra != NULL && extra_len > 0) {
        avi_set_video_extra(ctx, extra, extra_len);
    }
}

static void avi_writer_set_audio(void *c, int codec, int channels, int rate, int bits,
                                 const uint8_t *cfg, int cfg_len, int ts_wall)
{
    (void)ts_wall; // AVI lays sound chunk by chunk, not by time
    static const uint16_t tags[] = {0,           AVI_FMT_ALAW, AVI_FMT_MULAW, AVI_FMT_G726,
                                    AVI_FMT_AAC, AVI_FMT_G722};
    if (!avi_writer_holds_audio(codec)) {
        return;
    }
    AVICTX *ctx = (AVICTX *)c;
    avi_set_audio_info(ctx, channels, rate, tags[codec]);
    if (codec == AUDIO_CODEC_G726) {
        avi_set_audio_bits(ctx, bits);
    }
    if (codec == AUDIO_CODEC_AAC && cfg != NULL && cfg_len >= 1 && cfg_len <= 128) {
        avi_set_audio_extra(ctx, cfg, cfg_len);
    }
}

static void avi_writer_set_size(void *c, int width, int height)
{
    AVICTX *ctx = (AVICTX *)c;
    ctx->v_width = width;
    ctx->v_height = height;
    avi_update_header(ctx);
}

static void avi_writer_audio_wall(void *c)
{
    (void)c;
}

static int avi_writer_update_header(void *c)
{
    return avi_update_header((AVICTX *)c);
}

static void avi_writer_carry_over(void *c, void *p)
{
    AVICTX *ctx = (AVICTX *)c, *old = (AVICTX *)p;
    if (old->has_video) {
        avi_calc_fps(old);
        // Its 4 characters: the fourcc is read no further.
        avi_set_video_info(ctx, (int)old->v_fps, old->v_width, old->v_height, old->v_fourcc);
        if (old->v_fps != 0) {
            avi_set_video_rate(ctx, old->v_rate_milli); // 12.5 stays 12.5
        }
        avi_set_video_extra(ctx, old->v_extra, old->v_extra_len);
    }
    if (old->has_audio) {
        avi_set_audio_info(ctx, (int)old->a_chns, (int)old->a_rate, old->a_codec);
        avi_set_audio_bits(ctx, old->a_bits);
        avi_set_audio_extra(ctx, old->a_extra, old->a_extra_len);
    }
}

static int avi_writer_write_sets(void *c, const uint8_t *vps, int vps_len, const uint8_t *sps,
                                 int sps_len, const uint8_t *pps, int pps_len)
{
    return avi_write_nalu((AVICTX *)c, vps, vps_len, sps, sps_len, pps, pps_len);
}

static int avi_writer_write_video(void *c, const uint8_t *data, int len, uint32_t ts, int key,
                                  const MEDIA_TAKEN *taken, const AU_SPLIT *split)
{
    AVICTX *ctx = (AVICTX *)c;
    ctx->v_taken = *taken;
    ctx->v_split = split; // for this frame only
    int ret = avi_write_video(ctx, data, len, ts, key);
    ctx->v_split = NULL;
    return ret;
}

static int avi_writer_write_audio(void *c, const uint8_t *data, int len, uint32_t ts)
{
    (void)ts;
    AVICTX *ctx = (AVICTX *)c;
    uint8_t g726[8192]; // RTP packets of G.726 (blocks of at most 8160 bytes)
    if (ctx->a_codec == AVI_FMT_G726 && ctx->a_bits >= 2 && ctx->a_bits <= 5 &&
        len <= (int)sizeof(g726)) {
        // RTP's G.726 packing is not the one AVI players read.
        g726_repack_for_avi(data, g726, len, ctx->a_bits);
        return avi_write_audio(ctx, g726, len);
    }
    return avi_write_audio(ctx, data, len);
}

static void avi_writer_state(void *c, MEDIA_WRITER_STATE *st)
{
    AVICTX *ctx = (AVICTX *)c;
    memset(st, 0, sizeof(*st));
    st->failed = ctx->write_failed;
    st->has_video = ctx->has_video;
    st->has_audio = ctx->has_audio;
    st->size_known = ctx->v_width != 0 && ctx->v_height != 0;
    st->started = ctx->header_written;
    st->frames = ctx->i_frame_video;
    st->duration = avi_get_duration(ctx);
    st->length = (uint64_t)avi_get_file_len(ctx);
    // A chunk's header and pad byte, the index entries it adds and idx1's
    // header keep the file below 2 GiB.
    uint64_t taken = st->length + 8 + 1 + 8 + 16ull * (ctx->i_idx + 2);
    st->room = taken < AVI_MAX_POS ? AVI_MAX_POS - taken : 0;
}

static int avi_writer_close(void *c)
{
    return avi_write_close((AVICTX *)c);
}

const MEDIA_WRITER avi_writer = {
    "AVI",
    0, // every chunk goes to the file as it comes
    0,
    avi_writer_open,
    avi_writer_holds_video,
    avi_writer_holds_audio,
    avi_writer_set_video,
    avi_writer_set_audio,
    avi_writer_set_size,
    avi_writer_audio_wall,
    avi_writer_update_header,
    avi_writer_carry_over,
    avi_writer_write_sets,
    avi_writer_write_video,
    avi_writer_write_audio,
    avi_writer_state,
    avi_writer_close,
    NULL,
};
