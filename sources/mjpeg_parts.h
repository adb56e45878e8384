// The multipart parser of the Motion-JPEG source: the response header,
// the body (dechunked where chunked) and the image/jpeg parts cut out of it.
// Used by the receive step in sources/mjpeg_client.cpp only.
#ifndef CASTKEEP_SOURCES_MJPEG_PARTS_H
#define CASTKEEP_SOURCES_MJPEG_PARTS_H

#include <stdint.h>

#include "sources/mjpeg_client.h"

// Bytes `in` and `sbuf` hold at most: one part and two headers.
#define MJPEG_BUF_LIMIT (MJPEG_MAX_PART + 2 * MJPEG_MAX_HEADER)

// Makes room for len more bytes (and a NUL) in a growing buffer holding
// used bytes; false when out of memory or past limit.
bool mjpeg_buf_reserve(uint8_t **buf, int *cap, int used, int len, int limit);
// Back to the start of an answer: nothing held, the response header awaited.
void mjpeg_parts_reset(CMjpegClient *c);
// Parses the HTTP response header at the front of `in`: 1 parsed (the
// message is req.rx_msg and the header left `in`), 0 more bytes needed, -1
// not acceptable (logged).
int mjpeg_parse_response(CMjpegClient *c);
// The accepted response's body follows: parts from here on, through the
// chunked decoder when chunked.
void mjpeg_parts_begin(CMjpegClient *c, bool chunked);
// Moves body bytes from `in` to `sbuf`, dechunked; false (logged) when the
// coding is broken or the buffer limit is passed.
bool mjpeg_take_body(CMjpegClient *c);
// Cuts the complete parts out of sbuf and hands each to the video
// hook: MJPEG_RX_PROGRESS, MJPEG_RX_MORE or MJPEG_RX_REFUSED (logged).
int mjpeg_parse_parts(CMjpegClient *c);

#endif
