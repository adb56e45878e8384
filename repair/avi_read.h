// The AVI reader: opens a finished or cut-off recording, describes its
// streams and returns its media chunks one by one in file order.
#ifndef CASTKEEP_REPAIR_AVI_READ_H
#define CASTKEEP_REPAIR_AVI_READ_H

#include <stdint.h>

#include "media/avi.h"

#define AVI_PKT_VIDEO 0
#define AVI_PKT_AUDIO 1
#define AVI_PKT_OTHER (-1)
#define AVI_PKT_HEADROOM 128           // spare bytes in front of the data
#define AVI_READ_MAX_CHUNK (64u << 20) // largest chunk accepted

// One chunk read by avi_read_pkt; caller-owned, zeroed before first use and
// reused across calls. data points into the reader's read window, or into
// buf for chunks larger than the window; either way it is valid until the
// next call on the reader. The caller frees buf when done.
typedef struct {
    int32_t type;  // AVI_PKT_*
    uint8_t *buf;  // owned allocation, data starts AVI_PKT_HEADROOM in
    uint32_t size; // capacity of buf after the headroom
    uint8_t *data; // buf + AVI_PKT_HEADROOM
    uint32_t len;  // payload length
    // The chunk as it lies in the read window (header, data, pad byte),
    // or NULL when data is in buf; chunk_avail bytes are readable there.
    const uint8_t *chunk;
    uint32_t chunk_avail;
} AVIPKT;

AVICTX *avi_read_open(const char *path);
// As avi_read_open; with AVI_READ_NO_INDEX the index is not loaded (for
// tools that read the file once from start to end and never seek).
#define AVI_READ_NO_INDEX 1
// With AVI_READ_TWO_WINDOWS the reader takes turns between two windows, so
// the chunks handed out stay intact through the next refill too (for a
// writer that writes them on another thread meanwhile).
#define AVI_READ_TWO_WINDOWS 2
AVICTX *avi_read_open_ex(const char *path, int flags);
// Even-rounded chunk length (> 0), 0 at the end of the movi data, -1 on error.
int avi_read_pkt(AVICTX *ctx, AVIPKT *pkt);
// True when a whole media chunk lies at or after the read position (past
// an idx1 chunk there): the reader stopped short of chunks it could read.
bool avi_read_more(AVICTX *ctx);
int avi_seek_pos(AVICTX *ctx, long pos, long total);
int avi_seek_back_pos(AVICTX *ctx);
int avi_seek_tail(AVICTX *ctx);
void avi_read_close(AVICTX *ctx);
// Rates a camera may have, pictures per 1000 s: others are damage.
#define AVI_RATE_MIN_MILLI 100
#define AVI_RATE_MAX_MILLI 240000
bool avi_rate_plausible(uint32_t milli);
// The latest rate note (AVI_TIME_FCC) the writer left in the recording's
// side file that the recording bears out, in pictures per 1000 s (notes
// of impossible rates, of more pictures than the side file names before
// them or than the file holds, found, or that the sound recorded with
// them belies, are passed over); *pictures gets its count. 0 when there is
// no side file or it holds no such note (a file of an older writer, one
// whose rate was given, one cut off before its first note).
uint32_t avi_read_side_rate(const AVICTX *ctx, uint32_t found, uint32_t *pictures);

int avi_ctx_init(AVICTX *ctx);
int avi_parse_header(AVICTX *ctx);
int avi_find_hdr_list(AVICTX *ctx, uint32_t *offset, uint32_t *len);
int avi_parse_stream_list(AVICTX *ctx, uint32_t offset, uint32_t len);
int avi_load_movi_list(AVICTX *ctx);
int avi_load_idx(AVICTX *ctx);

#endif
