// This file implements how the AVI writer's chunks reach the disk: one
// write per chunk while recording (small ones held to leave with the next),
// and the batched and gathered writes of tools that rewrite a whole file.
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
int avi_write_held(AVICTX *ctx, struct iovec *iov, int n)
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
int avi_hold_chunk(AVICTX *ctx, const struct iovec *iov, int n, uint32_t total)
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
int avi_async_end(AVICTX *ctx)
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
            LOGF(LOG_ERROR, "fflush failed, err[%d] [%s]", errno, strerror(errno));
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
        LOGF(LOG_ERROR, "writev failed, err[%d] [%s]", errno, strerror(errno));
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
bool avi_gather_chunk(AVICTX *ctx, const char *fcc, const uint8_t *prefix, int prefix_len,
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
