// This file implements the AVI reader: it walks the RIFF structure of a
// finished or cut-off recording, reads the stream headers and returns the
// movi chunks one by one; the index is loaded only for seeking (what damage
// asks of the reader is in avi_mend.cpp).
#include "repair/avi_read.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/log.h"
#include "repair/avi_read_int.h"

// Larger extra data is left out without an error, so a damaged size field cannot cause a big
// allocation here.
#define AVI_READ_MAX_EXTRA (64u * 1024u) // stream extra data kept

size_t avi_pread(AVICTX *ctx, uint64_t offset, void *buf, size_t len)
{
    int fd = fileno(ctx->f);
    size_t got = 0;
    while (got < len) {
        ssize_t n = pread(fd, (uint8_t *)buf + got, len - got, (off_t)(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += (size_t)n;
    }
    return got;
}

const uint8_t *avi_window(AVICTX *ctx, uint64_t offset, uint32_t len, uint32_t *avail)
{
    if (offset >= ctx->win_off && offset + len <= ctx->win_off + ctx->win_len) {
        *avail = len;
        return (const uint8_t *)ctx->io_buf + (offset - ctx->win_off);
    }
    if (ctx->before_refill != NULL) {
        ctx->before_refill(ctx->refill_user);
    }
    if (ctx->io_spare != NULL) {
        // The window just left stays as it is until the next refill.
        char *left = ctx->io_buf;
        ctx->io_buf = ctx->io_spare;
        ctx->io_spare = left;
    }
    size_t n = avi_pread(ctx, offset, ctx->io_buf, AVI_READ_WINDOW);
    ctx->win_off = offset;
    ctx->win_len = (uint32_t)n;
    *avail = n < len ? (uint32_t)n : len;
    return (const uint8_t *)ctx->io_buf;
}

bool avi_read_at(AVICTX *ctx, uint64_t offset, void *buf, size_t len, size_t *got)
{
    if (len > AVI_READ_WINDOW || ctx->io_buf == NULL) {
        *got = avi_pread(ctx, offset, buf, len);
    } else {
        uint32_t avail = 0;
        const uint8_t *p = avi_window(ctx, offset, (uint32_t)len, &avail);
        memcpy(buf, p, avail);
        *got = avail;
    }
    return *got == len;
}

bool avi_read_chunk_hdr(AVICTX *ctx, uint64_t offset, CHUNK_HDR *h, size_t *got)
{
    uint8_t b[12];
    memset(b, 0, sizeof(b));
    avi_read_at(ctx, offset, b, sizeof(b), got);
    memcpy(h->fcc, b, 4);
    h->size = avi_rl32(b + 4);
    memcpy(h->type, b + 8, 4);
    return *got >= 8;
}

int avi_find_hdr_list(AVICTX *ctx, uint32_t *offset, uint32_t *len)
{
    uint64_t tlen = ctx->file_end > 12 ? ctx->file_end - 12 : 0;
    uint64_t off = 12;
    while (off < tlen) {
        CHUNK_HDR h;
        size_t got;
        if (!avi_read_chunk_hdr(ctx, off, &h, &got)) {
            LOGF(LOG_ERROR, "fread failed!!!");
            return -1;
        }
        if (fcc_is(h.fcc, "LIST") && fcc_is(h.type, "hdrl")) {
            // Its size only bounds the walk over its children, which stops
            // at the movi list in any case (see avi_parse_header).
            *offset = (uint32_t)(off + 12);
            *len = h.size >= 4 && h.size <= tlen ? h.size - 4 : (uint32_t)(tlen - off);
            return 0;
        }
        if (h.size > tlen) {
            LOGF(LOG_ERROR, "riff.len=%d, tlen=%d", (int)h.size, (int)tlen);
            return -1;
        }
        off += chunk_extent(h.size);
    }
    return -1;
}

// Reads size bytes at the current position into a new buffer, or skips
// them when they are too many; false on a read failure.
static bool avi_read_extra(AVICTX *ctx, uint64_t offset, uint32_t size, uint8_t **out, int *out_len)
{
    // Nothing to keep counts as success, and *out stays as it was.
    if (size == 0 || size > AVI_READ_MAX_EXTRA) {
        return true;
    }
    uint8_t *p = (uint8_t *)malloc(size);
    if (p == NULL) {
        return true; // the extra data is skipped
    }
    size_t got;
    if (!avi_read_at(ctx, offset, p, size, &got)) {
        free(p);
        return false;
    }
    // A second format chunk for the same kind of stream replaces the first; the old buffer is
    // released only after the new one was read in full.
    free(*out);
    *out = p;
    *out_len = (int)size;
    return true;
}

typedef struct {
    const char *record; // name of the format record, for messages
    const char *kind;   // "video" or "audio"
    uint32_t size;      // bytes of the record in the file
    uint32_t min;       // fewest bytes accepted: the fields after them read as 0
} STRF_KIND;

// Reads a stream format chunk at off: its record into rec and the bytes
// after it into the stream's extra data; 0 or -1.
static int avi_read_strf(AVICTX *ctx, uint64_t off, uint32_t size, const STRF_KIND *k, uint8_t *rec,
                         uint8_t **extra, int *extra_len)
{
    size_t got;
    if (size < k->min) {
        log_print(LOG_ERROR, "%s, riff.len=%d, sizeof(%s)=%d", "avi_parse_stream_list", (int)size,
                  k->record, (int)k->size);
        return -1;
    }
    uint32_t have = size < k->size ? size : k->size;
    memset(rec, 0, k->size);
    if (!avi_read_at(ctx, off + 8, rec, have, &got)) {
        log_print(LOG_ERROR, "%s, fread %s failed", "avi_parse_stream_list", k->record);
        return -1;
    }
    if (!avi_read_extra(ctx, off + 8 + have, size - have, extra, extra_len)) {
        log_print(LOG_ERROR, "%s, fread %s extra info failed", "avi_parse_stream_list", k->kind);
        return -1;
    }
    return 0;
}

int avi_walk_stream_list(AVICTX *ctx, uint64_t offset, uint64_t end, bool loose, uint64_t *stop)
{
    uint64_t off = offset;
    int last = 0; // 1 vids, 2 auds
    bool vids_h = false, vids_f = false, auds_h = false, auds_f = false;
    while (off + 8 <= end) {
        CHUNK_HDR h;
        size_t got;
        uint8_t b[8];
        if (!avi_read_at(ctx, off, b, 8, &got)) {
            if (loose) {
                break;
            }
            log_print(LOG_ERROR, "%s, rlen=%d", "avi_parse_stream_list", (int)got);
            return -1;
        }
        memcpy(h.fcc, b, 4);
        h.size = avi_rl32(b + 4);
        if (loose && (fcc_is(h.fcc, "LIST") || off + 8 + h.size > end ||
                      (fcc_is(h.fcc, "strh") && h.size != AVISHDR_SIZE))) {
            break;
        }
        if (off + 8 + h.size > end || fcc_is(h.fcc, "LIST")) {
            // A list in a stream list: this one's size took in what follows.
            log_print(LOG_ERROR, "%s, riff.len=%d, tlen=%d", "avi_parse_stream_list", (int)h.size,
                      (int)end);
            return -1;
        }
        uint8_t rec[AVISHDR_SIZE];
        if (fcc_is(h.fcc, "strh")) {
            if (h.size != AVISHDR_SIZE) {
                log_print(LOG_ERROR, "%s, riff.len=%d, sizeof(AVISHDR)=%d", "avi_parse_stream_list",
                          (int)h.size, AVISHDR_SIZE);
                return -1;
            }
            if (!avi_read_at(ctx, off + 8, rec, AVISHDR_SIZE, &got)) {
                log_print(LOG_ERROR, "%s, fread AVISHDR failed", "avi_parse_stream_list");
                return -1;
            }
            if (memcmp(rec, "vids", 4) == 0) {
                avi_unpack_shdr(&ctx->str_v, rec);
                last = 1;
                vids_h = true;
            } else if (memcmp(rec, "auds", 4) == 0) {
                avi_unpack_shdr(&ctx->str_a, rec);
                last = 2;
                auds_h = true;
            } else {
                last = 0;
            }
        } else if (fcc_is(h.fcc, "strf") && last == 1) {
            static const STRF_KIND vids = {"BMPHDR", "video", BMPHDR_SIZE, BMPHDR_SIZE};
            if (avi_read_strf(ctx, off, h.size, &vids, rec, &ctx->v_extra, &ctx->v_extra_len) !=
                0) {
                return -1;
            }
            avi_unpack_bmp(&ctx->bmp, rec);
            vids_f = true;
        } else if (fcc_is(h.fcc, "strf") && last == 2) {
            // Many tools write the 16-byte PCMWAVEFORMAT for PCM: no cbSize.
            static const STRF_KIND auds = {"WAVEFMT", "audio", WAVEFMT_SIZE, WAVEFMT_SIZE - 2};
            if (avi_read_strf(ctx, off, h.size, &auds, rec, &ctx->a_extra, &ctx->a_extra_len) !=
                0) {
                return -1;
            }
            avi_unpack_wave(&ctx->wave, rec);
            auds_f = true;
        }
        off += chunk_extent(h.size);
    }
    *stop = off;
    if (vids_h && vids_f) {
        ctx->has_video = 1;
    }
    if (auds_h && auds_f) {
        ctx->has_audio = 1;
    }
    return (vids_h && vids_f) || (auds_h && auds_f) ? 0 : -1;
}

int avi_parse_stream_list(AVICTX *ctx, uint32_t offset, uint32_t len)
{
    uint64_t stop;
    return avi_walk_stream_list(ctx, offset, (uint64_t)offset + len, false, &stop);
}

int avi_parse_header(AVICTX *ctx)
{
    uint32_t hdrl_off = 0, hdrl_len = 0;
    if (avi_find_hdr_list(ctx, &hdrl_off, &hdrl_len) != 0) {
        return -1;
    }
    uint64_t end = (uint64_t)hdrl_off + hdrl_len;
    // The stream lists lie between hdrl's start and the movi list, whatever
    // hdrl's size says (a damaged one would hide a stream or run into the
    // media); what else lies there (JUNK, LIST INFO) is passed over.
    uint32_t movi_list = ctx->movi_offset >= 12 ? ctx->movi_offset - 12 : 0;
    if (movi_list > hdrl_off) {
        end = movi_list;
    }
    uint64_t off = hdrl_off;
    bool avih = false;
    while (off + 8 <= end) {
        CHUNK_HDR h;
        size_t got;
        if (!avi_read_chunk_hdr(ctx, off, &h, &got)) {
            LOGF(LOG_ERROR, "fread failed!!!");
            return -1;
        }
        bool strl = fcc_is(h.fcc, "LIST") && fcc_is(h.type, "strl");
        bool fits = off + 8 + h.size <= end;
        if (strl || fcc_is(h.fcc, "strh")) {
            if (strl && fits && h.size >= 4 &&
                avi_parse_stream_list(ctx, (uint32_t)(off + 12), h.size - 4) == 0) {
                off += chunk_extent(h.size);
                continue;
            }
            uint64_t stop = avi_mend_stream_list(ctx, strl ? off + 12 : off, end);
            if (stop != 0) {
                off = stop;
                continue;
            }
        }
        if (fcc_is(h.fcc, "LIST") && fcc_is(h.type, "movi")) {
            break; // hdrl ended before it, whatever its size says
        }
        if (!fits) {
            LOGF(avih && (ctx->has_video || ctx->has_audio) ? LOG_WARN : LOG_ERROR,
                 "riff.len=%d, tlen=%d", (int)h.size, (int)end);
            if (avih && (ctx->has_video || ctx->has_audio)) {
                break; // damage after the streams: what was read stands
            }
            return -1;
        }
        if (fcc_is(h.fcc, "avih")) {
            if (h.size != AVIMHDR_SIZE) {
                LOGF(LOG_ERROR, "riff.len=%d, sizeof(AVIMHDR)=%d", (int)h.size, AVIMHDR_SIZE);
                return -1;
            }
            uint8_t rec[AVIMHDR_SIZE];
            if (!avi_read_at(ctx, off + 8, rec, AVIMHDR_SIZE, &got)) {
                LOGF(LOG_ERROR, "fread failed!!!");
                return -1;
            }
            avi_unpack_mhdr(&ctx->avi_hdr, rec);
            avih = true;
        }
        off += chunk_extent(h.size);
    }
    if (!avih) {
        LOGF(LOG_ERROR, "avih_f=0");
        return -1;
    }
    return ctx->has_video || ctx->has_audio ? 0 : -1;
}

void avi_take_movi(AVICTX *ctx, uint64_t off, uint32_t size)
{
    uint64_t tlen = ctx->file_end > 12 ? ctx->file_end - 12 : 0;
    ctx->movi_offset = (uint32_t)(off + 12);
    uint64_t end = off + 8 + (uint64_t)size;
    // An unfinished file's size (0xFFFFFFFF) or a damaged one: the movi
    // data runs to the end of the file. A size that ends the list before
    // its chunks do is found out while they are read (avi_read_pkt).
    ctx->movi_end = (uint32_t)(size > tlen || end > ctx->file_end ? ctx->file_end : end);
}

int avi_load_movi_list(AVICTX *ctx)
{
    uint64_t tlen = ctx->file_end > 12 ? ctx->file_end - 12 : 0;
    uint64_t off = 12;
    while (off < tlen) {
        CHUNK_HDR h;
        size_t got;
        if (!avi_read_chunk_hdr(ctx, off, &h, &got)) {
            if (avi_search_movi(ctx) == 0) {
                return 0;
            }
            LOGF(LOG_ERROR, "rlen = %d", (int)got);
            return -1;
        }
        if (fcc_is(h.fcc, "LIST") && fcc_is(h.type, "movi")) {
            avi_take_movi(ctx, off, h.size);
            return 0;
        }
        if (h.size > tlen) {
            if (avi_search_movi(ctx) == 0) {
                return 0;
            }
            LOGF(LOG_ERROR, "riff.len = %d, tlen = %d", (int)h.size, (int)tlen);
            return -1;
        }
        off += chunk_extent(h.size);
    }
    return avi_search_movi(ctx);
}

static int avi_load_idx_data(AVICTX *ctx, FILE *fp, uint64_t offset, uint64_t size)
{
    uint32_t count = (uint32_t)(size / AVI_IDX_ENTRY_SIZE);
    if (count == 0) {
        return 0;
    }
    uint8_t *raw = (uint8_t *)malloc((size_t)count * AVI_IDX_ENTRY_SIZE);
    AVIIDX *idx = (AVIIDX *)malloc((size_t)count * sizeof(AVIIDX));
    if (raw == NULL || idx == NULL) {
        log_print(LOG_ERROR, "%s, p_ctx->idx == NULL", "avi_load_idx");
        free(raw);
        free(idx);
        return -1;
    }
    size_t want = (size_t)count * AVI_IDX_ENTRY_SIZE;
    size_t got = 0;
    bool ok = fp == ctx->f ? avi_read_at(ctx, offset, raw, want, &got)
                           : fseeko(fp, (off_t)offset, SEEK_SET) == 0 &&
                                 fread(raw, AVI_IDX_ENTRY_SIZE, count, fp) == count;
    if (!ok) {
        free(raw);
        free(idx);
        return 0; // a short read leaves the index empty
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *e = raw + (size_t)i * AVI_IDX_ENTRY_SIZE;
        if (memcmp(e, AVI_TIME_FCC, 4) != 0) { // rate notes name no chunk
            avi_unpack_idx(&idx[n++], e);
        }
    }
    free(raw);
    free(ctx->idx);
    ctx->idx = idx;
    ctx->i_idx = n;
    return 0;
}

bool avi_rate_plausible(uint32_t milli)
{
    return milli >= AVI_RATE_MIN_MILLI && milli <= AVI_RATE_MAX_MILLI;
}

// Seconds of sound in bytes of the file's sound chunks (AAC: chunks), 0
// when the format does not say.
static double avi_sound_seconds(const AVICTX *ctx, uint64_t bytes, uint32_t chunks)
{
    if (!ctx->has_audio) {
        return 0;
    }
    if (ctx->a_codec == AVI_FMT_AAC) {
        return ctx->a_rate != 0 ? (double)chunks * 1024.0 / ctx->a_rate : 0;
    }
    return ctx->wave.nAvgBytesPerSec != 0 ? (double)bytes / ctx->wave.nAvgBytesPerSec : 0;
}

// A note the side file bears out: pictures the side file names before
// it, a rate a camera can have, and one that fits the sound recorded
// with the pictures.
static bool avi_note_plausible(const AVICTX *ctx, uint32_t pictures, uint32_t milli,
                               uint32_t named, uint64_t sound_bytes, uint32_t sound_chunks)
{
    if (pictures < 2 || pictures > named || !avi_rate_plausible(milli)) {
        return false;
    }
    double sound = avi_sound_seconds(ctx, sound_bytes, sound_chunks);
    double seen = (double)(pictures - 1) * 1000.0 / milli;
    return sound < 2.0 || (seen < sound * 1.5 + 1.0 && seen > sound / 1.5 - 1.0);
}

uint32_t avi_read_side_rate(const AVICTX *ctx, uint32_t found, uint32_t *pictures)
{
    char name[PATH_MAX + 8];
    snprintf(name, sizeof(name), "%s.idx", ctx->filename);
    FILE *fp = fopen(name, "rb");
    if (fp == NULL) {
        return 0;
    }
    uint32_t rate = 0, named = 0, sound_chunks = 0;
    uint64_t sound_bytes = 0;
    uint8_t block[AVI_IDX_ENTRY_SIZE * 256];
    size_t n;
    while ((n = fread(block, 1, sizeof(block), fp)) > 0) {
        for (size_t i = 0; i + AVI_IDX_ENTRY_SIZE <= n; i += AVI_IDX_ENTRY_SIZE) {
            const uint8_t *e = block + i;
            if (memcmp(e + 2, "dc", 2) == 0) {
                named++;
            } else if (memcmp(e + 2, "wb", 2) == 0) {
                sound_chunks++;
                sound_bytes += avi_rl32(e + 12);
            }
            if (memcmp(e, AVI_TIME_FCC, 4) != 0) {
                continue;
            }
            uint32_t p = avi_rl32(e + 8), v = avi_rl32(e + 12);
            uint32_t milli = avi_rl32(e + 4) == AVI_TIME_MILLI ? v : avi_measured_milli(p, v);
            // The file may have lost a few of the pictures named (a cut
            // tail, damage), never more than it holds by far.
            if (avi_note_plausible(ctx, p, milli, named, sound_bytes, sound_chunks) &&
                p <= found + found / 4 + 8) {
                rate = milli;
                *pictures = p;
            } else {
                LOGF(LOG_WARN, "rate note of %u pictures (%u) ignored", p, v);
            }
        }
    }
    fclose(fp);
    return rate;
}

int avi_load_idx(AVICTX *ctx)
{
    uint64_t flen = ctx->file_end;
    bool found = false;
    uint64_t idx_off = 0, idx_size = 0;
    if (flen > 24) {
        uint64_t off = 12;
        while (off < flen - 12) {
            CHUNK_HDR h;
            size_t got;
            if (!avi_read_chunk_hdr(ctx, off, &h, &got)) {
                LOGF(LOG_ERROR, "rlen = %d", (int)got);
                return -1;
            }
            if (h.size > flen - 12) {
                LOGF(LOG_ERROR, "riff.len=%d, tlen=%d", (int)h.size, (int)(flen - 12));
                return -1;
            }
            if (fcc_is(h.fcc, "idx1")) {
                found = true;
                idx_off = off + 8;
                if (off + 8 + h.size == flen) {
                    ctx->avif_idx = 1;
                    idx_size = h.size;
                    break;
                }
                idx_size = h.size < flen - idx_off ? h.size : flen - idx_off;
            }
            off += chunk_extent(h.size);
        }
    }
    if (found) {
        return avi_load_idx_data(ctx, ctx->f, idx_off, idx_size);
    }
    char name[PATH_MAX + 8];
    snprintf(name, sizeof(name), "%s.idx", ctx->filename);
    FILE *fp = fopen(name, "rb");
    if (fp == NULL) {
        LOGF(LOG_ERROR, "p_ctx->idx_f == NULL");
        return -1;
    }
    int ret = -1;
    if (fseeko(fp, 0, SEEK_END) == 0) {
        off_t len = ftello(fp);
        ret = len >= 0 ? avi_load_idx_data(ctx, fp, 0, (uint64_t)len) : -1;
    }
    fclose(fp);
    return ret;
}

int avi_ctx_init(AVICTX *ctx)
{
    if (fseeko(ctx->f, 0, SEEK_END) != 0) {
        return -1;
    }
    off_t flen = ftello(ctx->f);
    if (flen < 0) {
        return -1;
    }
    // Our files stay below 2 GiB; anything longer is read up to 4 GiB.
    ctx->file_end = flen > 0xFFFFFFF0LL ? 0xFFFFFFF0u : (uint32_t)flen;
    uint8_t b[12];
    size_t got;
    if (!avi_read_at(ctx, 0, b, sizeof(b), &got)) {
        LOGF(LOG_ERROR, "fread failed!!!");
        return -1;
    }
    if (memcmp(b, "RIFF", 4) != 0 || memcmp(b + 8, "AVI ", 4) != 0) {
        LOGF(LOG_ERROR, "invalid riff!!!");
        return -1;
    }
    uint32_t riff_len = avi_rl32(b + 4);
    if ((uint64_t)riff_len + 8 != (uint64_t)ctx->file_end) {
        LOGF(LOG_WARN, "flen=%d, riff.len=%d", (int)ctx->file_end, (int)riff_len);
    }
    // The movi list first: it bounds the header (see avi_parse_header).
    bool movi = avi_load_movi_list(ctx) == 0;
    if (avi_parse_header(ctx) != 0) {
        LOGF(LOG_ERROR, "avi_parse_header failed");
        return -1;
    }
    if (!movi) {
        LOGF(LOG_ERROR, "avi_load_movi_list failed");
        return -1;
    }
    if (!ctx->skip_idx) {
        avi_load_idx(ctx);
    }
    ctx->offset = ctx->movi_offset;
    ctx->pkt_index = -1;
    if (ctx->has_video) {
        memcpy(ctx->v_fourcc, ctx->str_v.fccHandler, 4);
        uint32_t scale = ctx->str_v.dwScale;
        uint64_t milli = scale != 0 ? ((uint64_t)ctx->str_v.dwRate * 1000 + scale / 2) / scale : 0;
        ctx->v_rate_milli = milli <= 1000000 ? (uint32_t)milli : 0;
        ctx->v_fps = ctx->v_rate_milli != 0 ? (ctx->v_rate_milli + 500) / 1000 : 0;
        ctx->v_fps = ctx->v_rate_milli != 0 && ctx->v_fps == 0 ? 1 : ctx->v_fps;
        ctx->v_width = ctx->bmp.biWidth;
        ctx->v_height = ctx->bmp.biHeight;
        ctx->i_frame_video = ctx->str_v.dwLength;
    }
    if (ctx->has_audio) {
        ctx->i_frame_audio = ctx->str_a.dwLength;
        ctx->a_rate = ctx->wave.nSamplesPerSec;
        ctx->a_chns = ctx->wave.nChannels;
        ctx->a_codec = ctx->wave.wFormatTag;
        if (ctx->a_codec == AVI_FMT_G726) {
            ctx->a_bits = ctx->wave.wBitsPerSample;
        }
    }
    return 0;
}

// The window's pages are made present at once, not one page fault at a
// time as the first reads fill them (dear on virtual machines).
static char *avi_window_alloc(void)
{
    void *p = mmap(NULL, AVI_READ_WINDOW, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    // MAP_FAILED is not NULL. Turning it into NULL lets the readers test the pointer and fall back
    // to direct reads.
    return p != MAP_FAILED ? (char *)p : NULL;
}

AVICTX *avi_read_open(const char *path)
{
    return avi_read_open_ex(path, 0);
}

AVICTX *avi_read_open_ex(const char *path, int flags)
{
    AVICTX *ctx = (AVICTX *)calloc(1, sizeof(AVICTX));
    if (ctx == NULL) {
        log_print(LOG_ERROR, "%s, malloc fail!!!", "avi_read_open");
        return NULL;
    }
    ctx->f = fopen(path, "rb");
    if (ctx->f == NULL) {
        log_print(LOG_ERROR, "%s, fopen [%s] failed!!!", "avi_read_open", path);
        free(ctx);
        return NULL;
    }
    // The read window: chunks come in file order, so a few large reads
    // serve them all.
    ctx->io_buf = avi_window_alloc();
    if ((flags & AVI_READ_TWO_WINDOWS) != 0 && ctx->io_buf != NULL) {
        ctx->io_spare = avi_window_alloc();
    }
    str_copy(ctx->filename, sizeof(ctx->filename), path);
    ctx->skip_idx = (flags & AVI_READ_NO_INDEX) != 0;
    if (avi_ctx_init(ctx) != 0) {
        log_print(LOG_ERROR, "%s, avi_ctx_init failed!!!", "avi_read_open");
        avi_read_close(ctx);
        return NULL;
    }
    char fcc[5];
    memcpy(fcc, ctx->v_fourcc, 4);
    fcc[4] = '\0';
    log_print(LOG_INFO, "%s, avi[%s],video codec[%s],fps[%d],size[%d x %d],audio codec[%u].",
              "avi_read_open", path, fcc, (int)ctx->v_fps, ctx->bmp.biWidth, ctx->bmp.biHeight,
              ctx->wave.wFormatTag);
    return ctx;
}

int avi_read_pkt(AVICTX *ctx, AVIPKT *pkt)
{
    if (ctx == NULL || pkt == NULL) {
        return -1;
    }
    for (;;) {
        if (ctx->f == NULL) {
            LOGF(LOG_ERROR, "p_ctx->f is null!!!");
            return -1;
        }
        uint8_t b[8];
        size_t got;
        bool have_hdr = avi_read_at(ctx, ctx->offset, b, 8, &got);
        // The list's end (a size below 4 puts it before its first chunk).
        if (ctx->offset >= ctx->movi_end && (!have_hdr || !avi_movi_goes_on(ctx, b))) {
            return 0;
        }
        if (!have_hdr) {
            LOGF(LOG_ERROR, "fread failed");
            return -1;
        }
        if (!avi_media_hdr(b) && !avi_other_movi_id(b) && memcmp(b, "idx1", 4) != 0 &&
            memcmp(b, "RIFF", 4) != 0) {
            avi_header_from_side(ctx, b); // else passed over below
        }
        uint32_t len = avi_rl32(b + 4);
        bool media = b[2] == 'd' && b[3] == 'c';
        bool audio = b[2] == 'w' && b[3] == 'b';
        if (memcmp(b, "idx1", 4) == 0 || memcmp(b, "RIFF", 4) == 0) {
            return 0; // past the movi data, whatever its size said
        }
        if (len == 0 && !media && !audio) {
            // An empty chunk of a movi list's own kinds ends the data. Zero
            // bytes (what a power loss or a file system check leaves of a
            // chunk header) are no chunk: the chunks after them count.
            if (!avi_other_movi_id(b) && avi_pass_damage(ctx, len)) {
                continue;
            }
            return 0;
        }
        // Bytes that are no chunk header (a length that left the chunks
        // behind) are damage like a length no chunk can have.
        bool known = avi_media_hdr(b) || avi_other_movi_id(b);
        bool past_end = (uint64_t)ctx->offset + 8 + len > ctx->movi_end;
        if (past_end && avi_movi_goes_on(ctx, b)) {
            continue; // the chunk runs past the list's end: the size is damage
        }
        if (past_end || len > AVI_READ_MAX_CHUNK || !known) {
            if (avi_pass_damage(ctx, len)) {
                continue;
            }
            bool cut = known && len <= AVI_READ_MAX_CHUNK &&
                       (uint64_t)ctx->offset + 8 + len > ctx->file_end;
            if (cut) {
                LOGF(LOG_ERROR, "fread len %d", (int)len);
            } else {
                LOGF(LOG_ERROR, "invalid len (%d)", (int)len);
            }
            return -1;
        }
        if (len == 0) {
            ctx->offset += 8; // an empty media chunk is passed over
            continue;
        }
        if (memcmp(b, "LIST", 4) == 0 && len >= 4) {
            ctx->offset += 12; // a "rec " list: its chunks are read one by one
            continue;
        }
        if (avi_length_is_damage(ctx, len)) {
            continue;
        }
        uint64_t at = (uint64_t)ctx->offset + 8;
        uint32_t avail = 0;
        uint32_t framed = 8 + len + (len & 1); // header, data and pad byte
        pkt->chunk = NULL;
        if (framed <= AVI_READ_WINDOW && ctx->io_buf != NULL) {
            // Served in place from the read window, framed as in the file:
            // no copy.
            uint32_t got = 0;
            const uint8_t *c = avi_window(ctx, ctx->offset, framed, &got);
            avail = got > 8 ? (got - 8 < len ? got - 8 : len) : 0;
            pkt->data = (uint8_t *)c + 8;
            pkt->chunk = c;
            pkt->chunk_avail = got;
        } else {
            if (ctx->before_refill != NULL) {
                ctx->before_refill(ctx->refill_user);
            }
            if (pkt->buf == NULL || pkt->size < len) {
                free(pkt->buf);
                pkt->buf = (uint8_t *)malloc((size_t)len + AVI_PKT_HEADROOM);
                pkt->size = pkt->buf != NULL ? len : 0;
                if (pkt->buf == NULL) {
                    pkt->data = NULL;
                    LOGF(LOG_ERROR, "malloc failed");
                    return -1;
                }
            }
            pkt->data = pkt->buf + AVI_PKT_HEADROOM;
            avail = (uint32_t)avi_pread(ctx, at, pkt->data, len);
        }
        if (avail != len) {
            free(pkt->buf);
            pkt->buf = pkt->data = NULL;
            pkt->chunk = NULL;
            pkt->size = 0;
            LOGF(LOG_ERROR, "fread len %d", (int)len);
            return -1;
        }
        pkt->type = media ? AVI_PKT_VIDEO : audio ? AVI_PKT_AUDIO : AVI_PKT_OTHER;
        pkt->len = len;
        uint32_t even = len + (len & 1);
        ctx->offset += even + 8;
        ctx->pkt_index = (int32_t)ctx->pkt_count;
        ctx->pkt_count++;
        return (int)even;
    }
}

// Accepts only stream 00 and flags equal to AVI_KEY_FLAG; an entry with further bits set does not
// count.
static bool avi_is_video_key(const AVIIDX *e)
{
    return memcmp(e->fcc, "00dc", 4) == 0 && e->flags == AVI_KEY_FLAG;
}

static int avi_seek_to(AVICTX *ctx, uint32_t index, const char *name)
{
    long prev = ctx->f != NULL ? ftell(ctx->f) : -1;
    uint32_t pos = ctx->idx[index].offset;
    if (ctx->f == NULL || fseeko(ctx->f, (off_t)pos, SEEK_SET) != 0) {
        log_print(LOG_ERROR, "%s, index[%d], fpos[%d], prev pos[%ld]!!!", name, (int)index,
                  (int)pos, prev);
        return -1;
    }
    ctx->offset = pos;
    ctx->pkt_count = index;
    ctx->pkt_index = (int32_t)index;
    log_print(LOG_INFO, "%s, index[%d], new pos[%d], set pos[%d], prev pos[%ld].", name, (int)index,
              (int)pos, (int)pos, prev);
    return 0;
}

int avi_seek_pos(AVICTX *ctx, long pos, long total)
{
    if (ctx == NULL) {
        LOGF(LOG_ERROR, "p_ctx is null!!!");
        return -1;
    }
    if (pos > total) {
        LOGF(LOG_ERROR, "pos[%ld] > total[%ld]!!!", pos, total);
        return -1;
    }
    if (!ctx->avif_idx || ctx->idx == NULL) {
        LOGF(LOG_ERROR, "avif_idx[%d],idx[%p]!!!", ctx->avif_idx, (void *)ctx->idx);
        return -1;
    }
    if ((int32_t)ctx->i_frame_video <= 0 || total <= 0 || pos < 0) {
        LOGF(LOG_ERROR, "i_frame_video[%d],total[%d],pos[%d]!!!", (int)ctx->i_frame_video,
             (int)total, (int)pos);
        return -1;
    }
    double start_d = (double)pos * ((double)ctx->i_frame_video / (double)total);
    uint32_t start = (uint32_t)start_d;
    if (start >= ctx->i_idx) {
        LOGF(LOG_ERROR, "index[%d],i_idx[%d]!!!", (int)start, (int)ctx->i_idx);
        return -1;
    }
    for (uint32_t i = start; i < ctx->i_idx; i++) {
        if (avi_is_video_key(&ctx->idx[i])) {
            return avi_seek_to(ctx, i, "avi_seek_pos");
        }
    }
    return -1;
}

// Goes to the nearest video key frame before the current chunk. As a seek sets pkt_index too,
// repeated calls step back one key frame at a time.
int avi_seek_back_pos(AVICTX *ctx)
{
    if (ctx == NULL || ctx->idx == NULL || ctx->i_idx == 0) {
        return -1;
    }
    // The signed 64-bit counter can pass below zero and end the loop; before the first read it
    // starts at -2 and the result is -1.
    for (int64_t i = (int64_t)ctx->pkt_index - 1; i >= 0; i--) {
        // More chunks may have been read than the index has entries, so the upper bound is checked
        // as well.
        if ((uint64_t)i < ctx->i_idx && avi_is_video_key(&ctx->idx[i])) {
            return avi_seek_to(ctx, (uint32_t)i, "avi_seek_back_pos");
        }
    }
    return -1;
}

// Searches from the end for the last video key frame, so reading can resume at the final picture
// that starts a decodable run.
int avi_seek_tail(AVICTX *ctx)
{
    if (ctx == NULL || ctx->idx == NULL || ctx->i_idx == 0) {
        return -1;
    }
    for (int64_t i = (int64_t)ctx->i_idx - 1; i >= 0; i--) {
        if (avi_is_video_key(&ctx->idx[i])) {
            return avi_seek_to(ctx, (uint32_t)i, "avi_seek_tail");
        }
    }
    return -1;
}

void avi_read_close(AVICTX *ctx)
{
    if (ctx == NULL) {
        return;
    }
    if (ctx->f != NULL) {
        fclose(ctx->f);
    }
    if (ctx->io_buf != NULL) {
        munmap(ctx->io_buf, AVI_READ_WINDOW);
    }
    if (ctx->io_spare != NULL) {
        munmap(ctx->io_spare, AVI_READ_WINDOW);
    }
    free(ctx->idx);
    free(ctx->side);
    free(ctx->v_extra);
    free(ctx->a_extra);
    free(ctx);
}
