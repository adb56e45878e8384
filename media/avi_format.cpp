// This file implements the little-endian serialisation of the AVI header
// records and index entries.
#include <string.h>

#include "media/avi.h"

// Converts AVI records between structs and their little-endian bytes, one field at a time, so host
// byte order, alignment and struct padding do not affect the file. The four small readers and
// writers carry the numbers, while four-character codes are copied as raw bytes. Each pack
// function and its unpack partner use the same offsets, so a change to one needs the same change
// in the other. Buffer lengths are not checked: the caller provides 56 bytes for a main or stream
// header, 40 for a bitmap header, 18 for a wave format and 16 for an index entry.
uint32_t avi_rl32(const uint8_t *p)
{
    // Each byte is widened to unsigned before its shift, because a top byte of 0x80 or more
    // shifted by 24 would not fit a signed int.
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// The low byte comes first: bytes 0x40 0x1F give 0x1F40, which is 8000.
uint16_t avi_rl16(const uint8_t *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

// Each cast keeps only the low eight bits, so 0x00010203 is stored as 03 02 01 00.
void avi_wl32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

void avi_wl16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void avi_pack_mhdr(const AVIMHDR *h, uint8_t *out)
{
    // The array order is the order in the file: entry i goes to offset 4 * i, so the tenth value
    // ends at byte 40, where the reserved words begin.
    const uint32_t v[10] = {h->dwMicroSecPerFrame,
                            h->dwMaxBytesPerSec,
                            h->dwPaddingGranularity,
                            h->dwFlags,
                            h->dwTotalFrames,
                            h->dwInitialFrames,
                            h->dwStreams,
                            h->dwSuggestedBufferSize,
                            h->dwWidth,
                            h->dwHeight};
    for (int i = 0; i < 10; i++) {
        avi_wl32(out + 4 * i, v[i]);
    }
    for (int i = 0; i < 4; i++) {
        avi_wl32(out + 40 + 4 * i, h->dwReserved[i]);
    }
}

void avi_unpack_mhdr(AVIMHDR *h, const uint8_t *in)
{
    // Pointers in the same order as the values in avi_pack_mhdr; swapping two here would exchange
    // those fields without any error.
    uint32_t *v[10] = {&h->dwMicroSecPerFrame,
                       &h->dwMaxBytesPerSec,
                       &h->dwPaddingGranularity,
                       &h->dwFlags,
                       &h->dwTotalFrames,
                       &h->dwInitialFrames,
                       &h->dwStreams,
                       &h->dwSuggestedBufferSize,
                       &h->dwWidth,
                       &h->dwHeight};
    for (int i = 0; i < 10; i++) {
        *v[i] = avi_rl32(in + 4 * i);
    }
    for (int i = 0; i < 4; i++) {
        h->dwReserved[i] = avi_rl32(in + 40 + 4 * i);
    }
}

void avi_pack_shdr(const AVISHDR *h, uint8_t *out)
{
    memcpy(out, h->fccType, 4);
    memcpy(out + 4, h->fccHandler, 4);
    avi_wl32(out + 8, h->dwFlags);
    avi_wl16(out + 12, h->wPriority);
    avi_wl16(out + 14, h->wLanguage);
    // These eight values fill bytes 16 to 47, between the two 16-bit fields and the rectangle.
    const uint32_t v[8] = {h->dwInitialFrames, h->dwScale,     h->dwRate,
                           h->dwStart,         h->dwLength,    h->dwSuggestedBufferSize,
                           h->dwQuality,       h->dwSampleSize};
    for (int i = 0; i < 8; i++) {
        avi_wl32(out + 16 + 4 * i, v[i]);
    }
    // The rectangle takes four 16-bit values, not 32-bit ones. The cast keeps the bit pattern, so
    // -2 is stored as FE FF.
    avi_wl16(out + 48, (uint16_t)h->rcLeft);
    avi_wl16(out + 50, (uint16_t)h->rcTop);
    avi_wl16(out + 52, (uint16_t)h->rcRight);
    avi_wl16(out + 54, (uint16_t)h->rcBottom);
}

void avi_unpack_shdr(AVISHDR *h, const uint8_t *in)
{
    memcpy(h->fccType, in, 4);
    memcpy(h->fccHandler, in + 4, 4);
    h->dwFlags = avi_rl32(in + 8);
    h->wPriority = avi_rl16(in + 12);
    h->wLanguage = avi_rl16(in + 14);
    uint32_t *v[8] = {&h->dwInitialFrames, &h->dwScale,     &h->dwRate,
                      &h->dwStart,         &h->dwLength,    &h->dwSuggestedBufferSize,
                      &h->dwQuality,       &h->dwSampleSize};
    for (int i = 0; i < 8; i++) {
        *v[i] = avi_rl32(in + 16 + 4 * i);
    }
    // Casting back to int16_t restores the sign that avi_rl16 does not carry: 0xFFFE becomes -2.
    h->rcLeft = (int16_t)avi_rl16(in + 48);
    h->rcTop = (int16_t)avi_rl16(in + 50);
    h->rcRight = (int16_t)avi_rl16(in + 52);
    h->rcBottom = (int16_t)avi_rl16(in + 54);
}

// Signed sizes and resolutions pass through uint32_t with their bits unchanged, so a negative
// height survives packing and unpacking.
void avi_pack_bmp(const BMPHDR *h, uint8_t *out)
{
    avi_wl32(out, h->biSize);
    avi_wl32(out + 4, (uint32_t)h->biWidth);
    avi_wl32(out + 8, (uint32_t)h->biHeight);
    avi_wl16(out + 12, h->biPlanes);
    avi_wl16(out + 14, h->biBitCount);
    // This is a character code, not a number, so its bytes keep their order.
    memcpy(out + 16, h->biCompression, 4);
    avi_wl32(out + 20, h->biSizeImage);
    avi_wl32(out + 24, (uint32_t)h->biXPelsPerMeter);
    avi_wl32(out + 28, (uint32_t)h->biYPelsPerMeter);
    avi_wl32(out + 32, h->biClrUsed);
    avi_wl32(out + 36, h->biClrImportant);
}

void avi_unpack_bmp(BMPHDR *h, const uint8_t *in)
{
    h->biSize = avi_rl32(in);
    h->biWidth = (int32_t)avi_rl32(in + 4);
    h->biHeight = (int32_t)avi_rl32(in + 8);
    h->biPlanes = avi_rl16(in + 12);
    h->biBitCount = avi_rl16(in + 14);
    memcpy(h->biCompression, in + 16, 4);
    h->biSizeImage = avi_rl32(in + 20);
    h->biXPelsPerMeter = (int32_t)avi_rl32(in + 24);
    h->biYPelsPerMeter = (int32_t)avi_rl32(in + 28);
    h->biClrUsed = avi_rl32(in + 32);
    h->biClrImportant = avi_rl32(in + 36);
}

// Writes only the fixed 18 bytes. cbSize announces the extra data, which avi_put_strl writes
// separately after this record.
void avi_pack_wave(const WAVEFMT *h, uint8_t *out)
{
    avi_wl16(out, h->wFormatTag);
    avi_wl16(out + 2, h->nChannels);
    avi_wl32(out + 4, h->nSamplesPerSec);
    avi_wl32(out + 8, h->nAvgBytesPerSec);
    avi_wl16(out + 12, h->nBlockAlign);
    avi_wl16(out + 14, h->wBitsPerSample);
    avi_wl16(out + 16, h->cbSize);
}

void avi_unpack_wave(WAVEFMT *h, const uint8_t *in)
{
    h->wFormatTag = avi_rl16(in);
    h->nChannels = avi_rl16(in + 2);
    h->nSamplesPerSec = avi_rl32(in + 4);
    h->nAvgBytesPerSec = avi_rl32(in + 8);
    h->nBlockAlign = avi_rl16(in + 12);
    h->wBitsPerSample = avi_rl16(in + 14);
    h->cbSize = avi_rl16(in + 16);
}

// The layout must match the entries avi_write_chunk2 builds by hand: code, flags, chunk position,
// then data length without header or pad byte. No terminator is added after the four code bytes.
void avi_unpack_idx(AVIIDX *e, const uint8_t *in)
{
    memcpy(e->fcc, in, 4);
    e->flags = avi_rl32(in + 4);
    e->offset = avi_rl32(in + 8);
    e->length = avi_rl32(in + 12);
}
