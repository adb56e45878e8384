// Decoding of HTTP/1.1 chunked transfer coding, fed with the body's bytes
// as they arrive and handing back the data of each chunk.
#ifndef CASTKEEP_HTTP_HTTP_CHUNKED_H
#define CASTKEEP_HTTP_HTTP_CHUNKED_H

#include <stdint.h>

#define HTTP_CHUNK_LINE_MAX 64 // a size line still without its end past this is refused

// Where the decoder is in the body.
typedef enum {
    HTTP_CHUNK_SIZE,     // a chunk-size line: hex digits, extensions, CRLF
    HTTP_CHUNK_DATA,     // the data of a chunk
    HTTP_CHUNK_DATA_END, // the CRLF after a chunk's data
    HTTP_CHUNK_TRAILER,  // after the last chunk: trailer lines up to a blank line
    HTTP_CHUNK_DONE,     // the body is whole; later bytes are not the body's
    HTTP_CHUNK_BROKEN,   // the coding is broken (said once in the log)
} HTTP_CHUNK_STATE;

// One chunked body; plain record, set up by http_chunked_init.
typedef struct {
    HTTP_CHUNK_STATE state; // where the decoder is
    int64_t left;           // data bytes left in the current chunk
    int64_t max_chunk;      // largest chunk accepted, bytes
    int line_len;           // bytes of the trailer line being read
    const char *peer;       // names the sender in log lines (not owned, may be null)
} HTTP_CHUNKED;

// Starts a body: chunks over max_chunk bytes are refused.
void http_chunked_init(HTTP_CHUNKED *d, int64_t max_chunk, const char *peer);
// Decodes from in[0, len): returns the bytes taken (data or coding), 0
// when more bytes are needed before anything can be taken (a size line not
// yet whole) or the body is done, -1 when the coding is broken (one ERROR
// line, the state is HTTP_CHUNK_BROKEN from then on). Chunk data taken
// in this step is *data (within in) for *data_len bytes, 0 when the step
// took coding only. Call again with the bytes that follow what was taken.
int http_chunked_step(HTTP_CHUNKED *d, const uint8_t *in, int len, const uint8_t **data,
                      int *data_len);
// True once the last chunk (size 0) has come: the body has all its data.
bool http_chunked_ended(const HTTP_CHUNKED *d);
const char *http_chunk_state_name(HTTP_CHUNK_STATE s);

#endif
