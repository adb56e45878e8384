// This file implements the decoder of chunked transfer coding.
#include "http/http_chunked.h"

#include <stdio.h>
#include <string.h>

#include "base/log.h"
#include "base/util.h"

// Decodes a chunked body as a state machine that holds no body bytes itself. The caller passes its
// unread bytes to http_chunked_step, moves on by the count returned and calls again. The state
// goes from size line to data to the line end after it and back, until a size of 0 leads through
// the trailer to done. Any coding error ends in the broken state, which no step leaves; only a new
// http_chunked_init does.
void http_chunked_init(HTTP_CHUNKED *d, int64_t max_chunk, const char *peer)
{
    d->state = HTTP_CHUNK_SIZE;
    d->left = 0;
    d->max_chunk = max_chunk;
    d->line_len = 0;
    d->peer = peer;
}

// Already true in the trailer, before the closing blank line has been read.
bool http_chunked_ended(const HTTP_CHUNKED *d)
{
    return d->state == HTTP_CHUNK_TRAILER || d->state == HTTP_CHUNK_DONE;
}

const char *http_chunk_state_name(HTTP_CHUNK_STATE s)
{
    switch (s) {
    case HTTP_CHUNK_SIZE:
        return "size line";
    case HTTP_CHUNK_DATA:
        return "chunk data";
    case HTTP_CHUNK_DATA_END:
        return "end of chunk data";
    case HTTP_CHUNK_TRAILER:
        return "trailer";
    case HTTP_CHUNK_DONE:
        return "done";
    case HTTP_CHUNK_BROKEN:
        return "broken";
    }
    return "unknown";
}

// One ERROR line naming the sender, what is wrong and where; the body
// is refused from here on.
static int http_chunked_broken(HTTP_CHUNKED *d, const char *why)
{
    LOGF(LOG_ERROR, "%s: %s (in the %s): chunked body refused", d->peer != NULL ? d->peer : "peer",
         why, http_chunk_state_name(d->state));
    d->state = HTTP_CHUNK_BROKEN;
    return -1;
}

static bool is_blank(uint8_t ch)
{
    return ch == ' ' || ch == '\t';
}

// Reads the size line of len bytes (its end included): the chunk's size,
// then blanks, then extensions after ';' (ignored), then the line end.
static int http_chunked_size_line(HTTP_CHUNKED *d, const uint8_t *line, int len)
{
    int i = 0;
    while (i < len && is_blank(line[i])) {
        i++;
    }
    int64_t size = 0;
    int digits = 0;
    // "1A" gives 1, then 1 * 16 + 10 = 26. Testing the limit after each digit stops a long run of
    // digits before size can grow far past max_chunk.
    for (int v; i < len && (v = hex_char_value((char)line[i])) >= 0; i++, digits++) {
        size = size * 16 + v;
        if (size > d->max_chunk) {
            char why[96];
            snprintf(why, sizeof(why), "a chunk over the %lld bytes accepted",
                     (long long)d->max_chunk);
            return http_chunked_broken(d, why);
        }
    }
    while (i < len && is_blank(line[i])) {
        i++;
    }
    // The line includes its '\n', which stops the loops above, so line[i] is still inside it.
    if (digits == 0 || (line[i] != ';' && line[i] != '\r' && line[i] != '\n')) {
        return http_chunked_broken(d, "a chunk size line without a hexadecimal size");
    }
    d->left = size;
    d->state = size > 0 ? HTTP_CHUNK_DATA : HTTP_CHUNK_TRAILER;
    d->line_len = 0;
    return len;
}

int http_chunked_step(HTTP_CHUNKED *d, const uint8_t *in, int len, const uint8_t **data,
                      int *data_len)
{
    *data = NULL;
    *data_len = 0;
    if (len <= 0) {
        return d->state == HTTP_CHUNK_BROKEN ? -1 : 0;
    }
    switch (d->state) {
    case HTTP_CHUNK_SIZE: {
        const uint8_t *nl = (const uint8_t *)memchr(in, '\n', (size_t)len);
        // Nothing is taken here, so the caller must offer these bytes again with more behind them.
        if (nl == NULL) {
            if (len > HTTP_CHUNK_LINE_MAX) {
                return http_chunked_broken(d, "a chunk size line without its end");
            }
            return 0;
        }
        return http_chunked_size_line(d, in, (int)(nl - in) + 1);
    }
    case HTTP_CHUNK_DATA: {
        // Compared as 64 bits; left is narrowed only when it is no larger than len.
        int n = (int64_t)len < d->left ? len : (int)d->left;
        *data = in;
        *data_len = n;
        d->left -= n;
        if (d->left == 0) {
            d->state = HTTP_CHUNK_DATA_END;
        }
        return n;
    }
    case HTTP_CHUNK_DATA_END:
        // One byte is taken per call, so CR and LF may arrive in separate reads.
        if (in[0] == '\n') {
            d->state = HTTP_CHUNK_SIZE;
        } else if (in[0] != '\r') {
            return http_chunked_broken(d, "chunk data not followed by CRLF");
        }
        return 1;
    case HTTP_CHUNK_TRAILER: {
        // Trailer fields are not used: passed over line by line, up to the
        // blank line that ends the body.
        int i = 0;
        // CR is not counted, so "\r\n" is a blank line. line_len lives in the record because a
        // trailer line may be split between calls.
        while (i < len && d->state == HTTP_CHUNK_TRAILER) {
            uint8_t ch = in[i++];
            if (ch == '\n') {
                d->state = d->line_len == 0 ? HTTP_CHUNK_DONE : HTTP_CHUNK_TRAILER;
                d->line_len = 0;
            } else if (ch != '\r') {
                d->line_len++;
            }
        }
        return i;
    }
    case HTTP_CHUNK_DONE:
        // Also 0 when more bytes are needed: the state tells the two apart.
        return 0;
    case HTTP_CHUNK_BROKEN:
        return -1;
    }
    return -1;
}
