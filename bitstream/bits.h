// A big-endian bit reader that never reads past its end: missing bits read
// as zero, as the parameter-set parsers require.
#ifndef CASTKEEP_BITSTREAM_BITS_H
#define CASTKEEP_BITSTREAM_BITS_H

#include <stdint.h>

typedef struct {
    const uint8_t *data; // first byte
    uint32_t len;        // bytes available
    uint64_t pos;        // bit position from data
    uint8_t overlong;    // 1 once an Exp-Golomb code too long to hold was met
} BITREADER;

static inline void bits_init(BITREADER *br, const uint8_t *data, uint32_t len)
{
    br->data = data;
    br->len = len;
    br->pos = 0;
    br->overlong = 0;
}

static inline uint32_t bits_read1(BITREADER *br)
{
    uint64_t byte = br->pos >> 3;
    uint32_t bit = 0;
    if (byte < br->len) {
        bit = (br->data[byte] >> (7 - (br->pos & 7))) & 1;
    }
    br->pos++;
    return bit;
}

// Reads n bits (n <= 32).
static inline uint32_t bits_read(BITREADER *br, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        v = (v << 1) | bits_read1(br);
    }
    return v;
}

static inline void bits_skip(BITREADER *br, uint32_t n)
{
    br->pos += n;
}

// Exp-Golomb code with at most 31 leading zero bits; a code that starts
// past the end is a missing field and reads as zero. A longer code cannot
// be held: it reads as 0xFFFFFFFF and marks the reader overlong.
static inline uint32_t bits_read_ue(BITREADER *br)
{
    if (br->pos >= (uint64_t)br->len * 8) {
        br->pos++;
        return 0;
    }
    int zeros = 0;
    while (bits_read1(br) == 0) {
        if (++zeros >= 32) {
            br->overlong = 1;
            return 0xFFFFFFFFu;
        }
    }
    if (zeros == 0) {
        return 0;
    }
    return (uint32_t)(((uint64_t)1 << zeros) - 1 + bits_read(br, zeros));
}

static inline int32_t bits_read_se(BITREADER *br)
{
    uint32_t k = bits_read_ue(br);
    if (k & 1) {
        return (int32_t)((k + 1) / 2);
    }
    return -(int32_t)(k / 2);
}

#endif
