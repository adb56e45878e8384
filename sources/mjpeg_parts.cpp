// This file implements the Motion-JPEG multipart parser: bytes are read
// into `in`; once the response header is accepted, the body (dechunked when
// the server uses chunked transfer coding) moves into `sbuf`, where the
// parts are cut out and delivered in place.
#include "sources/mjpeg_parts.h"

#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/sys_os.h"
#include "base/util.h"

const char *mjpeg_parse_state_name(MJPEG_PARSE_STATE s)
{
    switch (s) {
    case MJPEG_PARSE_RESPONSE:
        return "response header";
    case MJPEG_PARSE_PART_HEADER:
        return "part header";
    case MJPEG_PARSE_PART_BODY:
        return "part image";
    case MJPEG_PARSE_PART_TO_END:
        return "part image without length";
    }
    return "unknown";
}

bool mjpeg_buf_reserve(uint8_t **buf, int *cap, int used, int len, int limit)
{
    int64_t need = (int64_t)used + len + 1;
    if (need > limit) {
        return false;
    }
    if (need <= *cap) {
        return true;
    }
    int64_t ncap = *cap > 0 ? *cap : 4096;
    while (ncap < need) {
        ncap *= 2;
    }
    if (ncap > limit) {
        ncap = limit;
    }
    uint8_t *p = (uint8_t *)realloc(*buf, (size_t)ncap);
    if (p == NULL) {
        return false;
    }
    *buf = p;
    *cap = (int)ncap;
    return true;
}

static void buf_consume(uint8_t *buf, int *used, int n)
{
    memmove(buf, buf + n, (size_t)(*used - n));
    *used -= n;
    buf[*used] = 0;
}

void mjpeg_parts_reset(CMjpegClient *c)
{
    c->parse = MJPEG_PARSE_RESPONSE;
    c->in_len = c->s_len = 0;
    c->scan_pos = 0;
    c->part_hdr = c->part_len = 0;
    c->chunked = 0;
    http_chunked_init(&c->chunk, MJPEG_MAX_PART + MJPEG_MAX_HEADER, c->req.host);
}

void mjpeg_parts_begin(CMjpegClient *c, bool chunked)
{
    c->chunked = chunked;
    http_chunked_init(&c->chunk, MJPEG_MAX_PART + MJPEG_MAX_HEADER, c->req.host);
    c->parse = MJPEG_PARSE_PART_HEADER;
}

// Length of the header block at p (up to and including the blank line),
// 0 when it does not end within len bytes.
static int find_header_end(const uint8_t *p, int len)
{
    for (int i = 0; i + 1 < len; i++) {
        if (p[i] == '\n' && p[i + 1] == '\n') {
            return i + 2;
        }
        if (i + 3 < len && p[i] == '\r' && p[i + 1] == '\n' && p[i + 2] == '\r' &&
            p[i + 3] == '\n') {
            return i + 4;
        }
    }
    return 0;
}

int mjpeg_parse_response(CMjpegClient *c)
{
    if (!http_is_http_msg((const char *)c->in)) {
        return -1;
    }
    int end = find_header_end(c->in, c->in_len);
    if (end == 0) {
        return http_header_check(__func__, c->req.host, (const char *)c->in, c->in_len,
                                 MJPEG_MAX_HEADER);
    }
    HTTPMSG *msg = http_get_msg_buf(end + 1);
    if (msg == NULL) {
        LOGF(LOG_ERROR, "%s: no message buffer free for the response header", c->req.host);
        return -1;
    }
    memcpy(msg->msg_buf, c->in, (size_t)end);
    msg->msg_buf[end] = '\0';
    http_log_rx(c->req.host, msg->msg_buf);
    int parsed = http_msg_parse_part1(msg->msg_buf, end, msg);
    if (parsed != end || msg->msg_type != 1) {
        LOGF(LOG_ERROR, "%s: the response header (%d bytes) is no HTTP response: refused",
             c->req.host, end);
        http_free_msg(msg);
        return -1;
    }
    http_free_msg(c->req.rx_msg);
    c->req.rx_msg = msg;
    buf_consume(c->in, &c->in_len, end);
    return 1;
}

bool mjpeg_take_body(CMjpegClient *c)
{
    if (!c->chunked) {
        if (!mjpeg_buf_reserve(&c->sbuf, &c->s_cap, c->s_len, c->in_len, MJPEG_BUF_LIMIT)) {
            LOGF(LOG_ERROR, "%s: the stream exceeds the buffer limit", c->req.host);
            return false;
        }
        memcpy(c->sbuf + c->s_len, c->in, (size_t)c->in_len);
        c->s_len += c->in_len;
        c->sbuf[c->s_len] = 0;
        c->in_len = 0;
        return true;
    }
    int pos = 0;
    while (pos < c->in_len) {
        const uint8_t *data = NULL;
        int n = 0;
        int used = http_chunked_step(&c->chunk, c->in + pos, c->in_len - pos, &data, &n);
        if (used < 0) {
            return false;
        }
        if (used == 0) {
            break; // a size line not yet whole, or the body is done
        }
        if (n > 0) {
            if (!mjpeg_buf_reserve(&c->sbuf, &c->s_cap, c->s_len, n, MJPEG_BUF_LIMIT)) {
                LOGF(LOG_ERROR, "%s: the stream exceeds the buffer limit", c->req.host);
                return false;
            }
            memcpy(c->sbuf + c->s_len, data, (size_t)n);
            c->s_len += n;
            c->sbuf[c->s_len] = 0;
        }
        pos += used;
    }
    if (http_chunked_ended(&c->chunk)) {
        pos = c->in_len; // after the last chunk: nothing more is the stream's
    }
    buf_consume(c->in, &c->in_len, pos);
    return true;
}

// True when the line (without its end) is a boundary delimiter.
static bool is_delimiter(const uint8_t *line, int len, const char *boundary)
{
    int i = 0;
    while (i < len && line[i] == '-') {
        i++;
    }
    size_t bl = strlen(boundary);
    return bl > 0 && (size_t)(len - i) >= bl && memcmp(line + i, boundary, bl) == 0;
}

// Finds the next delimiter line that starts after `from` in sbuf; returns
// the offset of the line break before it, or -1. A search that finds none
// goes on next time from the last line break it saw (whose line may be
// incomplete), so a long part is searched through once, not at every read.
static int find_next_delimiter(CMjpegClient *c, int from)
{
    int i = c->scan_pos > from ? c->scan_pos : from;
    c->scan_pos = c->s_len;
    for (; i < c->s_len; i++) {
        if (c->sbuf[i] != '\n') {
            continue;
        }
        c->scan_pos = i;
        int ls = i + 1;
        const uint8_t *eol = (const uint8_t *)memchr(c->sbuf + ls, '\n', (size_t)(c->s_len - ls));
        int ll = eol != NULL ? (int)(eol - (c->sbuf + ls)) : c->s_len - ls;
        if (ll >= 2 && c->sbuf[ls] == '-' && c->sbuf[ls + 1] == '-' &&
            is_delimiter(c->sbuf + ls, ll, c->req.boundary)) {
            return i > 0 && c->sbuf[i - 1] == '\r' ? i - 1 : i;
        }
    }
    return -1;
}

// Parses one part header at the front of sbuf: 1 with *hdr_len and
// *ctt_len (-1 when the part has no Content-Length) set, 0 more bytes
// needed, -1 not acceptable (logged).
static int mjpeg_parse_part_header(CMjpegClient *c, int *hdr_len, int *ctt_len)
{
    int skip = 0;
    while (skip < c->s_len && (c->sbuf[skip] == '\r' || c->sbuf[skip] == '\n')) {
        skip++;
    }
    int end = find_header_end(c->sbuf + skip, c->s_len - skip);
    if (end == 0) {
        if (c->s_len - skip >= MJPEG_MAX_HEADER) {
            LOGF(LOG_ERROR, "%s: a part header over %d bytes: refused", c->req.host,
                 MJPEG_MAX_HEADER);
            return -1;
        }
        return 0;
    }
    HTTPMSG *msg = http_get_msg_buf(end + 1);
    if (msg == NULL) {
        LOGF(LOG_ERROR, "%s: no message buffer free for a part header", c->req.host);
        return -1;
    }
    memcpy(msg->msg_buf, c->sbuf + skip, (size_t)end);
    msg->msg_buf[end] = '\0';
    // The delimiter line, then the header lines of the part.
    char *text = msg->msg_buf;
    int pos = 0;
    bool found = false;
    while (pos < end) {
        int ll = 0;
        bool more = false;
        if (!http_get_line(text + pos, end - pos, &ll, &more) || ll < 2) {
            break;
        }
        bool delim =
            is_delimiter((const uint8_t *)text + pos, (int)strlen(text + pos), c->req.boundary);
        pos += ll;
        if (delim) {
            found = true;
            break;
        }
    }
    int ret = -1;
    if (!found) {
        LOGF(LOG_ERROR, "%s: no boundary line in a part header", c->req.host);
    } else if (http_line_parse(text + pos, end - pos, ':', &msg->hdr_ctx) <= 0 ||
               http_find_headline(msg, "Content-Type") == NULL) {
        LOGF(LOG_ERROR, "%s: a part header without header lines", c->req.host);
    } else {
        http_ctt_parse(msg);
        const char *cl = http_get_headline(msg, "Content-Length");
        if (msg->ctt_type != CTT_JPG) {
            LOGF(LOG_ERROR, "%s: a part is not image/jpeg", c->req.host);
        } else if (cl != NULL && (atol(cl) <= 0 || atol(cl) > MJPEG_MAX_PART)) {
            LOGF(LOG_ERROR, "%s: part length %.24s refused", c->req.host, cl);
        } else {
            *hdr_len = skip + end;
            *ctt_len = cl != NULL ? (int)atol(cl) : -1;
            ret = 1;
        }
    }
    http_free_msg(msg);
    return ret;
}

int mjpeg_parse_parts(CMjpegClient *c)
{
    int ret = MJPEG_RX_MORE;
    for (;;) {
        if (c->parse == MJPEG_PARSE_PART_HEADER) {
            if (c->s_len <= 16) {
                return ret;
            }
            int hdr_len = 0, ctt_len = 0;
            int r = mjpeg_parse_part_header(c, &hdr_len, &ctt_len);
            if (r < 0) {
                return MJPEG_RX_REFUSED;
            }
            if (r == 0) {
                return ret;
            }
            c->part_hdr = hdr_len;
            c->part_len = ctt_len;
            c->parse = ctt_len >= 0 ? MJPEG_PARSE_PART_BODY : MJPEG_PARSE_PART_TO_END;
        }
        int len, total;
        if (c->parse == MJPEG_PARSE_PART_BODY) {
            len = c->part_len;
            total = c->part_hdr + c->part_len;
            if (c->s_len < total) {
                return ret;
            }
        } else if (c->parse == MJPEG_PARSE_PART_TO_END) {
            // No Content-Length: the image runs to the next delimiter.
            int next = find_next_delimiter(c, c->part_hdr);
            if ((next >= 0 ? next : c->s_len) - c->part_hdr > MJPEG_MAX_PART) {
                LOGF(LOG_ERROR, "%s: a part without Content-Length is over %d MiB: refused",
                     c->req.host, MJPEG_MAX_PART >> 20);
                return MJPEG_RX_REFUSED;
            }
            if (next < 0) {
                return ret;
            }
            len = next - c->part_hdr;
            total = next;
        } else {
            return ret; // no part before the response header
        }
        src_hooks_video(&c->hooks, c->sbuf + c->part_hdr, len, get_clock_ts(90000));
        buf_consume(c->sbuf, &c->s_len, total);
        c->scan_pos = 0;
        c->parse = MJPEG_PARSE_PART_HEADER;
        ret = MJPEG_RX_PROGRESS;
    }
}
