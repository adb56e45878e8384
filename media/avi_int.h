// The AVI writer's own helpers shared by its files (avi_write.cpp,
// avi_header.cpp, avi_output.cpp); not for its callers.
#ifndef CASTKEEP_MEDIA_AVI_INT_H
#define CASTKEEP_MEDIA_AVI_INT_H

#include <string.h>
#include <sys/uio.h>

#include "media/avi.h"

// The pad byte a chunk of len bytes takes after it (0 or 1).
static inline uint32_t avi_pad(uint32_t len)
{
    return len & 1;
}

static inline bool avi_fourcc_is(const AVICTX *ctx, const char *fcc)
{
    return memcmp(ctx->v_fourcc, fcc, 4) == 0;
}

static inline uint32_t avi_channels(const AVICTX *ctx)
{
    return ctx->a_chns == 0 ? 1 : ctx->a_chns; // 0 would divide by zero
}

// avi_header.cpp: bytes into the file through stdio (false when short), a
// chunk header, the header rewritten in place while recording (back to the
// end after it), and the rate measured from the pictures.
bool avi_put(AVICTX *ctx, const void *data, size_t len);
bool avi_put_tag(AVICTX *ctx, const char *fcc, uint32_t size);
int avi_rewrite_header(AVICTX *ctx);
uint32_t avi_rate_so_far(const AVICTX *ctx, uint32_t min_span);
void avi_note_stamp(AVICTX *ctx, uint32_t ts);
void avi_measure_fps(AVICTX *ctx, uint32_t min_span);

// avi_output.cpp: the held small chunks written (with the pieces after
// them), a chunk held (1), to be written now (0) or a failure (-1), the
// second thread ended, and a chunk gathered for one writev.
int avi_write_held(AVICTX *ctx, struct iovec *iov, int n);
int avi_hold_chunk(AVICTX *ctx, const struct iovec *iov, int n, uint32_t total);
int avi_async_end(AVICTX *ctx);
bool avi_gather_chunk(AVICTX *ctx, const char *fcc, const uint8_t *prefix, int prefix_len,
                      const uint8_t *data, int data_len);

#endif
