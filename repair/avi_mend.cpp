// This file implements the AVI reader's tolerance of damage: it mends a
// stream list whose size is damaged, finds a movi list hidden by damaged
// sizes, resynchronises on the next whole media chunk after damage and
// takes a damaged chunk header from the recording's side file.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "repair/avi_read.h"
#include "repair/avi_read_int.h"

#define AVI_HDR_SEARCH (1u << 20) // bytes searched for a movi list hidden by damage

uint64_t avi_mend_stream_list(AVICTX *ctx, uint64_t from, uint64_t end)
{
    uint64_t stop = 0;
    if (avi_walk_stream_list(ctx, from, end, true, &stop) != 0 || stop <= from) {
        return 0;
    }
    log_print(LOG_WARN, "%s, stream list at %u read past its damaged size", "avi_parse_header",
              (unsigned)from);
    return stop;
}

int avi_search_movi(AVICTX *ctx)
{
    uint64_t end = ctx->file_end < AVI_HDR_SEARCH ? ctx->file_end : AVI_HDR_SEARCH;
    for (uint64_t off = 12; off + 12 <= end;) {
        uint8_t b[4096];
        size_t got = 0;
        size_t want = end - off < sizeof(b) ? (size_t)(end - off) : sizeof(b);
        avi_read_at(ctx, off, b, want, &got);
        if (got < 12) {
            break;
        }
        for (size_t i = 0; i + 12 <= got; i++) {
            if (memcmp(b + i, "LIST", 4) == 0 && memcmp(b + i + 8, "movi", 4) == 0) {
                log_print(LOG_WARN, "%s, movi list found at %u past damaged chunk sizes",
                          "avi_load_movi_list", (unsigned)(off + i));
                avi_take_movi(ctx, off + i, avi_rl32(b + i + 4));
                return 0;
            }
        }
        off += got - 11;
    }
    return -1;
}

// What may follow a chunk in a movi list: another chunk, or the index or
// list after the movi data.
static bool avi_chunk_may_follow(const uint8_t *b)
{
    return avi_media_hdr(b) || memcmp(b, "idx1", 4) == 0 || memcmp(b, "LIST", 4) == 0 ||
           memcmp(b, "JUNK", 4) == 0 || memcmp(b, "RIFF", 4) == 0 || (b[0] == 'i' && b[1] == 'x');
}

// A media chunk at off that lies whole in the file, followed by the file's
// end or by what may follow a chunk: a chunk header written by a writer,
// not bytes of a picture that look like one.
static bool avi_chunk_confirmed(AVICTX *ctx, uint64_t off, const uint8_t *hdr)
{
    uint64_t end = off + chunk_extent(avi_rl32(hdr + 4));
    if (end > ctx->file_end) {
        return false;
    }
    if (end + 8 > ctx->file_end) {
        return true;
    }
    uint8_t next[8];
    return avi_pread(ctx, end, next, 8) == 8 && avi_chunk_may_follow(next);
}

// The next media chunk at from or after it whose header starts before
// until, 0 when there is none. Linear in the bytes passed over.
static uint64_t avi_resync(AVICTX *ctx, uint64_t from, uint64_t until)
{
    uint64_t base = from;
    while (base + 8 <= until) {
        uint64_t left = until - base;
        uint32_t want = left < AVI_READ_WINDOW ? (uint32_t)left : AVI_READ_WINDOW;
        uint8_t b[4096];
        const uint8_t *p = b;
        uint32_t avail = 0;
        if (ctx->io_buf != NULL) {
            p = avi_window(ctx, base, want, &avail);
        } else {
            avail = (uint32_t)avi_pread(ctx, base, b, want < sizeof(b) ? want : sizeof(b));
        }
        if (avail < 8) {
            break;
        }
        for (uint32_t i = 0; i + 8 <= avail; i++) {
            if (avi_media_hdr(p + i) && avi_chunk_confirmed(ctx, base + i, p + i)) {
                return base + i;
            }
        }
        base += avail - 7;
    }
    return 0;
}

bool avi_pass_damage(AVICTX *ctx, uint32_t len)
{
    uint64_t next = avi_resync(ctx, (uint64_t)ctx->offset + 1, ctx->file_end);
    if (next == 0) {
        return false;
    }
    log_print(LOG_WARN, "%s, damaged chunk header at %u (len %u), %u bytes passed over",
              "avi_read_pkt", ctx->offset, len, (unsigned)(next - ctx->offset));
    if (next >= ctx->movi_end) {
        ctx->movi_end = ctx->file_end;
    }
    ctx->offset = (uint32_t)next;
    return true;
}

bool avi_length_is_damage(AVICTX *ctx, uint32_t len)
{
    uint64_t extent = chunk_extent(len);
    uint64_t end = (uint64_t)ctx->offset + extent;
    static const uint8_t zeros[8] = {0};
    if (end + 8 > ctx->file_end) {
        return false;
    }
    // Looked at in the window the chunk is read from next: no extra read.
    uint8_t copy[8];
    const uint8_t *next = copy;
    if (extent + 8 <= AVI_READ_WINDOW && ctx->io_buf != NULL) {
        uint32_t got = 0;
        const uint8_t *p = avi_window(ctx, ctx->offset, (uint32_t)extent + 8, &got);
        if (got != extent + 8) {
            return false;
        }
        next = p + extent;
    } else if (avi_pread(ctx, end, copy, 8) != 8) {
        return false;
    }
    if (avi_chunk_may_follow(next) || memcmp(next, zeros, 8) == 0) {
        return false;
    }
    uint64_t inside = avi_resync(ctx, (uint64_t)ctx->offset + 1, end);
    if (inside == 0) {
        return false;
    }
    log_print(LOG_WARN, "%s, damaged chunk length at %u (len %u), %u bytes passed over",
              "avi_read_pkt", ctx->offset, len, (unsigned)(inside - ctx->offset));
    ctx->offset = (uint32_t)inside;
    return true;
}

bool avi_movi_goes_on(AVICTX *ctx, const uint8_t *b)
{
    if (ctx->movi_end >= ctx->file_end || !avi_media_hdr(b) ||
        (uint64_t)ctx->offset + 8 + avi_rl32(b + 4) > ctx->file_end) {
        return false;
    }
    log_print(
        LOG_WARN,
        "%s, movi size ends the list at %u before its chunk at %u, read to the end of the file",
        "avi_read_pkt", ctx->movi_end, ctx->offset);
    ctx->movi_end = ctx->file_end;
    return true;
}

// Loads the media chunk entries of the recording's side file, in file
// order (as the writer staged them); none when there is no side file.
static void avi_load_side(AVICTX *ctx)
{
    ctx->side_loaded = 1;
    char name[PATH_MAX + 8];
    snprintf(name, sizeof(name), "%s.idx", ctx->filename);
    FILE *fp = fopen(name, "rb");
    if (fp == NULL) {
        return;
    }
    uint32_t cap = 0;
    uint8_t e[AVI_IDX_ENTRY_SIZE];
    while (fread(e, 1, sizeof(e), fp) == sizeof(e)) {
        if (!avi_media_hdr(e)) {
            continue; // rate notes, damage
        }
        if (ctx->n_side == cap) {
            uint32_t more = cap == 0 ? 1024 : cap * 2;
            AVIIDX *p = more > cap ? (AVIIDX *)realloc(ctx->side, more * sizeof(AVIIDX)) : NULL;
            if (p == NULL) {
                break; // what is loaded still helps
            }
            ctx->side = p;
            cap = more;
        }
        avi_unpack_idx(&ctx->side[ctx->n_side++], e);
    }
    fclose(fp);
}

bool avi_header_from_side(AVICTX *ctx, uint8_t *b)
{
    if (!ctx->side_loaded) {
        avi_load_side(ctx);
    }
    uint32_t lo = 0, hi = ctx->n_side;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (ctx->side[mid].offset < ctx->offset) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo >= ctx->n_side || ctx->side[lo].offset != ctx->offset) {
        return false;
    }
    const AVIIDX *e = &ctx->side[lo];
    if (e->length > AVI_READ_MAX_CHUNK ||
        (uint64_t)e->offset + chunk_extent(e->length) > ctx->file_end) {
        return false;
    }
    memcpy(b, e->fcc, 4);
    avi_wl32(b + 4, e->length);
    log_print(LOG_WARN, "%s, damaged chunk header at %u, taken from the side index (%.4s, %u)",
              "avi_read_pkt", ctx->offset, e->fcc, e->length);
    return true;
}

bool avi_read_more(AVICTX *ctx)
{
    if (ctx == NULL || ctx->f == NULL) {
        return false;
    }
    uint64_t from = ctx->offset;
    uint8_t b[8];
    size_t got;
    if (avi_read_at(ctx, ctx->offset, b, 8, &got) && memcmp(b, "idx1", 4) == 0 &&
        from + 8 + avi_rl32(b + 4) <= ctx->file_end) {
        from += 8 + (uint64_t)avi_rl32(b + 4); // its entries are no chunks
    }
    return avi_resync(ctx, from, ctx->file_end) != 0;
}
