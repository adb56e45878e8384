// HTTP messages: the record a received request or response is parsed
// into, its pool, and the line, token and parameter readers that every
// text protocol parser of the system uses.
#ifndef CASTKEEP_HTTP_HTTP_MSG_H
#define CASTKEEP_HTTP_HTTP_MSG_H

#include <stdint.h>

#include "base/ppstack.h"
#include "base/sys_buf.h"

#define HTTP_MT_GET 1
#define HTTP_MT_HEAD 2
#define HTTP_MT_MPOST 3
#define HTTP_MT_MSEARCH 4
#define HTTP_MT_NOTIFY 5
#define HTTP_MT_POST 6
#define HTTP_MT_SUBSCRIBE 7
#define HTTP_MT_UNSUBSCRIBE 8

#define CTT_NULL 0
#define CTT_SDP 1
#define CTT_TXT 2
#define CTT_HTM 3
#define CTT_XML 4
#define CTT_BIN 5
#define CTT_JPG 6
#define CTT_RTSP_TUNNELLED 7
#define CTT_MULTIPART 8
#define CTT_FLV 9
#define CTT_JSON 10

#define HTTP_MAX_CTT_LEN (32 << 20) // larger Content-Length values are refused
// Header lines of a message, or lines of its SDP body, at most: a message
// with more is refused, so that one peer never drains the line records
// every parser of the process shares.
#define HTTP_MAX_LINES 128
// Longest header line taken (a longer one refuses the message).
#define HTTP_MAX_LINE_LEN 8192

// Token reader modes.
#define HTTP_TOKEN_PLAIN 1
#define HTTP_TOKEN_DIGITS 2
#define HTTP_TOKEN_SEPARATOR 3

// One parsed message. Records come from the message pool; the text buffer
// belongs to the record and every pointer below points into it.
typedef struct {
    int msg_type;        // -1 not parsed, 0 request, 1 response
    int msg_sub_type;    // request: HTTP_MT_* (0 unknown); response: status
    char first_line[32]; // method name or protocol version
    char *line_rest;     // after the first token: URI and version, or status and reason
    PPSN_CTX hdr_ctx;    // header lines (HDRV), in order
    PPSN_CTX ctt_ctx;    // body: one HDRV with an empty name
    int hdr_len;         // bytes of the header lines with the blank line
    int ctt_len;         // Content-Length, 0 when absent
    int ctt_type;        // CTT_*
    char boundary[256];  // multipart boundary without leading dashes
    char *msg_buf;       // the text (a net_buf or a heap block)
    int buf_size;        // capacity of msg_buf
} HTTPMSG;

bool http_msg_buf_init(int count);
void http_msg_buf_deinit(void);
// A zeroed record with a text buffer of at least size bytes, or null.
HTTPMSG *http_get_msg_buf(int size);
void http_free_msg(HTTPMSG *msg);
uint32_t http_msg_idle_num(void);

bool http_is_http_msg(const char *text);
int http_pkt_find_end(const char *text);
int http_msg_parse_part1(char *text, int len, HTTPMSG *msg);
int http_msg_parse_part2(char *body, int len, HTTPMSG *msg);
int http_line_parse(char *text, int len, char sep, PPSN_CTX *list);
// As http_line_parse for a body of name/value lines, but one of more than
// HTTP_MAX_LINES lines is cut there: the lines after them are left out,
// their count in *left (0 when none).
int http_line_parse_cut(char *text, int len, char sep, PPSN_CTX *list, int *left);
// Looks at a header block not ended yet (len bytes held, cap the most its
// buffer takes): -1, after one ERROR line (with who and host) naming why,
// when it can never be taken (a line over HTTP_MAX_LINE_LEN, more than
// HTTP_MAX_LINES lines, cap bytes without an end); 0 when more may come.
int http_header_check(const char *who, const char *host, const char *text, int len, int cap);
void http_ctt_parse(HTTPMSG *msg);
HDRV *http_find_headline(HTTPMSG *msg, const char *name);
HDRV *http_find_headline_next(HTTPMSG *msg, const char *name, HDRV *after);
// Header value by name, or null.
const char *http_get_headline(HTTPMSG *msg, const char *name);

bool http_get_line(char *text, int len, int *line_len, bool *more);
bool http_get_token(const char *text, int start, int len, char *dst, int dst_size, int *next,
                    int mode);
bool http_get_param(const char *text, int len, const char *name, char *dst, int dst_size);

#endif
