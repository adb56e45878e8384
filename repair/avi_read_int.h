// The AVI reader's own helpers shared by its files (avi_read.cpp, the
// plain reader, and avi_mend.cpp, its tolerance of damage); not for its
// callers.
#ifndef CASTKEEP_REPAIR_AVI_READ_INT_H
#define CASTKEEP_REPAIR_AVI_READ_INT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "media/avi.h"
#include "repair/avi_read.h"

typedef struct {
    char fcc[4];   // chunk id
    uint32_t size; // chunk size
    char type[4];  // list type when fcc is "LIST"
} CHUNK_HDR;

static inline uint64_t chunk_extent(uint32_t size)
{
    return (uint64_t)size + 8 + (size & 1);
}

static inline bool fcc_is(const char *fcc, const char *s)
{
    return memcmp(fcc, s, 4) == 0;
}

// A media chunk's header ("00dc", "01wb", ...) with a length a chunk of a
// recording can have.
static inline bool avi_media_hdr(const uint8_t *b)
{
    bool digits = b[0] >= '0' && b[0] <= '9' && b[1] >= '0' && b[1] <= '9';
    bool kind = (b[2] == 'd' && (b[3] == 'c' || b[3] == 'b')) || (b[2] == 'w' && b[3] == 'b');
    return digits && kind && avi_rl32(b + 4) <= AVI_READ_MAX_CHUNK;
}

// A chunk id a movi list holds besides media: stream data of other kinds
// ("00pc", "02tx"), index and padding chunks, "rec " lists.
static inline bool avi_other_movi_id(const uint8_t *b)
{
    bool digits = b[0] >= '0' && b[0] <= '9' && b[1] >= '0' && b[1] <= '9';
    return (digits && ((b[2] == 'p' && b[3] == 'c') || (b[2] == 't' && b[3] == 'x'))) ||
           (b[0] == 'i' && b[1] == 'x') || memcmp(b, "JUNK", 4) == 0 || memcmp(b, "LIST", 4) == 0;
}

// avi_read.cpp: reading the file.
// Reads up to len bytes at offset straight from the file; bytes read.
size_t avi_pread(AVICTX *ctx, uint64_t offset, void *buf, size_t len);
// Makes the read window cover [offset, offset + len), len at most the
// window's size, and returns where those bytes start in it; *avail gets how
// many of them the file holds. Chunks are read in file order, so most
// calls are served from the window without a system call.
const uint8_t *avi_window(AVICTX *ctx, uint64_t offset, uint32_t len, uint32_t *avail);
// Reads len bytes at offset, through the read window when they fit in it
// (*got bytes read); true when all of them were read.
bool avi_read_at(AVICTX *ctx, uint64_t offset, void *buf, size_t len, size_t *got);
// Reads a chunk header and the list type after it; true when at least the
// 8-byte header was read (the type then reads as zeros if absent).
bool avi_read_chunk_hdr(AVICTX *ctx, uint64_t offset, CHUNK_HDR *h, size_t *got);
// Walks the chunks of one stream list from offset up to end. With loose
// set (a list whose size is damage) the walk ends quietly where the list
// must have ended, at the next list or a chunk that does not fit, and
// *stop gets that offset; otherwise those are failures.
int avi_walk_stream_list(AVICTX *ctx, uint64_t offset, uint64_t end, bool loose, uint64_t *stop);
// Takes the movi list whose header is at off.
void avi_take_movi(AVICTX *ctx, uint64_t off, uint32_t size);

// avi_mend.cpp: reading past damage.
// A stream list at off whose size is damage (or whose header is lost, its
// strh at off): its chunks are read up to the next list. The offset where
// that ended, or 0 when it held no stream.
uint64_t avi_mend_stream_list(AVICTX *ctx, uint64_t from, uint64_t end);
// Where a damaged size before it hides the movi list: its header looked
// for in the first AVI_HDR_SEARCH bytes, where every header of ours lies.
int avi_search_movi(AVICTX *ctx);
// Damage at the read position: a chunk length no chunk can have (the
// file's end, or the cap, is past it). Reading goes on at the next whole
// media chunk when there is one; false when the file holds no more.
bool avi_pass_damage(AVICTX *ctx, uint32_t len);
// A media chunk at the read position that is not followed by what may
// follow a chunk: when a whole chunk starts inside it, its length is
// damage (it would take in the chunks after it) and reading goes on there.
// Otherwise it stands (the last chunk before a crash's leftovers).
bool avi_length_is_damage(AVICTX *ctx, uint32_t len);
// The movi list's size ends it before the chunk at the read position, a
// whole media chunk: the size is damage, and the chunks are read to the end
// of the file as in an unfinished list.
bool avi_movi_goes_on(AVICTX *ctx, const uint8_t *b);
// Bytes at the read position that are no chunk header (zeroed, damaged)
// where the side file names a chunk that lies whole in the file: b gets
// the header the writer wrote there. False when it names none.
bool avi_header_from_side(AVICTX *ctx, uint8_t *b);

#endif
