// This file implements the HTTP message parser and its pool, and the line,
// token and parameter readers shared by the text protocol parsers.
#include "http/http_msg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"

// Parses received text in place: line ends become terminators, and header values are pointers into
// the same buffer, not copies. A record comes from the pool with its buffer; part 1 reads the
// first line, the header lines and the content fields, and part 2 attaches the body, relying on
// the content type part 1 found. Record, line records and buffer are given back together, after
// which no pointer taken from the message may be used. The two pool lists are process-wide and
// must be set up before a record is asked for.
static PPSN_CTX *g_msg_fl = NULL; // free records
static PPSN_CTX *g_msg_ul = NULL; // records in use

// A call while the pool exists returns true and keeps its size, whatever count is passed. If the
// second list fails, the first is released again, so the call can be repeated.
bool http_msg_buf_init(int count)
{
    if (g_msg_fl != NULL) {
        return true;
    }
    g_msg_fl = pps_ctx_fl_init((uint32_t)count, sizeof(HTTPMSG), true);
    if (g_msg_fl == NULL) {
        return false;
    }
    g_msg_ul = pps_ctx_ul_init(g_msg_fl, true);
    if (g_msg_ul == NULL) {
        http_msg_buf_deinit();
        return false;
    }
    return true;
}

void http_msg_buf_deinit(void)
{
    pps_ul_free(g_msg_ul);
    g_msg_ul = NULL;
    pps_fl_free(g_msg_fl);
    g_msg_fl = NULL;
}

uint32_t http_msg_idle_num(void)
{
    return pps_node_count(g_msg_fl);
}

// Takes a shared network buffer when size fits one, else a heap block. A size of zero or less
// takes neither and so ends in null. The record joins the used list only once it is complete.
HTTPMSG *http_get_msg_buf(int size)
{
    HTTPMSG *msg = (HTTPMSG *)pps_fl_pop(g_msg_fl);
    if (msg == NULL) {
        LOGF(LOG_ERROR, "message pool used up: no message record free");
        return NULL;
    }
    // Wipes what the last message left, above all msg_buf, which the check below reads to tell
    // whether a buffer was found.
    memset(msg, 0, sizeof(HTTPMSG));
    msg->msg_type = -1;
    hdrv_ctx_ul_init(&msg->hdr_ctx);
    hdrv_ctx_ul_init(&msg->ctt_ctx);
    if (size > 0 && (uint32_t)size <= net_buf_get_size()) {
        msg->msg_buf = net_buf_get_idle();
        msg->buf_size = (int)net_buf_get_size();
    } else if (size > 0) {
        msg->msg_buf = (char *)malloc((size_t)size);
        msg->buf_size = size;
    }
    if (msg->msg_buf == NULL) {
        LOGF(LOG_ERROR, "no buffer free for a message of %d bytes", size);
        pps_fl_push(g_msg_fl, msg);
        return NULL;
    }
    msg->msg_buf[0] = '\0';
    pps_ctx_ul_add(g_msg_ul, msg);
    return msg;
}

// Releases the line records before the buffer their values point into, and leaves the used list
// before joining the free list. Null is accepted.
void http_free_msg(HTTPMSG *msg)
{
    if (msg == NULL) {
        return;
    }
    hdrv_ctx_free(&msg->hdr_ctx);
    hdrv_ctx_free(&msg->ctt_ctx);
    net_buf_free(msg->msg_buf); // heap blocks go back to the heap
    msg->msg_buf = NULL;
    pps_ctx_ul_del(g_msg_ul, msg);
    pps_fl_push(g_msg_fl, msg);
}

bool http_is_http_msg(const char *text)
{
    static const char *starts[] = {"GET",    "POST",      "HEAD",        "M-POST",   "M-SEARCH",
                                   "NOTIFY", "SUBSCRIBE", "UNSUBSCRIBE", "HTTP/1.1", "HTTP/1.0"};
    if (text == NULL) {
        return false;
    }
    for (const char *s : starts) {
        if (strncmp(text, s, strlen(s)) == 0) {
            return true;
        }
    }
    return false;
}

// Gives the length of the header block with its blank line, or 0 while that has not arrived. For
// "GET / HTTP/1.1" and two CR LF pairs the first CR is at 14 and the result is 18.
int http_pkt_find_end(const char *text)
{
    if (text == NULL) {
        return 0;
    }
    for (const char *p = text; *p != '\0'; p++) {
        // The tests stop at the first mismatch, so near the end the terminator fails them before
        // anything behind it is read.
        if (p[0] == '\r' && p[1] == '\n' && p[2] == '\r' && p[3] == '\n') {
            return (int)(p - text) + 4;
        }
        if (p[0] == '\n' && p[1] == '\n') {
            return (int)(p - text) + 2;
        }
    }
    return 0;
}

// Terminates the line in place and reports in line_len where the next one starts. "A: 1", CR LF
// and one more byte (len 7) give 6, with more true. Reaching len with neither a line end nor a
// terminator gives false.
bool http_get_line(char *text, int len, int *line_len, bool *more)
{
    int i = 0;
    for (;;) {
        while (i < len && text[i] != '\0' && text[i] != '\r' && text[i] != '\n') {
            i++;
        }
        if (i >= len) {
            return false; // stopped at the length limit on an ordinary character
        }
        if (text[i] == '\0') {
            *line_len = i;
            *more = i != len;
            return true;
        }
        // A line ending in a comma continues on the next line.
        if (i > 0 && text[i - 1] == ',') {
            int j = i;
            // The line end is overwritten with spaces, so the joined lines come out as one string
            // and line_len covers them all.
            while (j < len && (text[j] == '\r' || text[j] == '\n')) {
                text[j++] = ' ';
            }
            i = j;
            continue;
        }
        break;
    }
    if (text[i] == '\r' && i + 1 < len && text[i + 1] == '\n') {
        text[i] = text[i + 1] = '\0';
        *line_len = i + 2;
    } else {
        text[i] = '\0';
        *line_len = i + 1;
    }
    *more = *line_len < len;
    return true;
}

// Slash, dot and hyphen are not in the set, which keeps HTTP/1.1, M-SEARCH and Content-Length
// whole as single tokens.
static bool is_token_sep(char c)
{
    return strchr(" \t\r\n,:{}()'\"?<>=;", c) != NULL || c == '\0';
}

// The result tells whether text follows the token, not whether a token was found. Callers have to
// look at dst, which is emptied first and stays empty on failure.
bool http_get_token(const char *text, int start, int len, char *dst, int dst_size, int *next,
                    int mode)
{
    if (dst != NULL && dst_size > 0) {
        dst[0] = '\0';
    }
    int pos = start;
    while (pos < len && (text[pos] == ' ' || text[pos] == '\t')) {
        pos++;
    }
    if (pos >= len || text[pos] == '\0') {
        *next = pos;
        return false;
    }
    int begin = pos, end;
    int after;
    if (mode == HTTP_TOKEN_SEPARATOR && is_token_sep(text[pos])) {
        begin = pos;
        end = after = pos + 1;
    } else if (text[pos] == '[') {
        // Brackets hold a token together although it contains colons: "[::1]:80" gives "::1" and
        // next 5, on the colon. Without a closing bracket the token runs to len.
        const char *rb = (const char *)memchr(text + pos, ']', (size_t)(len - pos));
        begin = pos + 1;
        end = rb != NULL ? (int)(rb - text) : len;
        after = rb != NULL ? end + 1 : len;
    } else {
        end = pos;
        while (end < len && !is_token_sep(text[end])) {
            end++;
        }
        after = end;
        if (end == begin && mode == HTTP_TOKEN_PLAIN) {
            end = after = pos + 1; // a lone separator is the token
        }
    }
    int tlen = end - begin;
    // A token that does not fit with its terminator is not shortened: dst stays empty and next
    // keeps the caller's value.
    if (tlen >= dst_size) {
        return after < len && text[after] != '\0';
    }
    if (mode == HTTP_TOKEN_DIGITS) {
        // One character that is no digit rejects the whole token: dst stays empty, but next still
        // moves past it.
        for (int i = begin; i < end; i++) {
            if (text[i] < '0' || text[i] > '9') {
                *next = after;
                return after < len && text[after] != '\0';
            }
        }
    }
    memcpy(dst, text + begin, (size_t)tlen);
    dst[tlen] = '\0';
    *next = after;
    return after < len && text[after] != '\0';
}

static bool is_param_sep(char c)
{
    return c == ',' || c == ';' || c == '&';
}

// Walks the items of a list such as a=1; b="x;y" up to the first whose name is equal, case
// included; b gives x;y. An item without '=' is found too, with an empty value, so true does not
// mean that dst holds text.
bool http_get_param(const char *text, int len, const char *name, char *dst, int dst_size)
{
    if (dst != NULL && dst_size > 0) {
        dst[0] = '\0';
    }
    int pos = 0;
    while (pos < len && text[pos] != '\0') {
        while (pos < len && (text[pos] == ' ' || text[pos] == '\t' || is_param_sep(text[pos]))) {
            pos++;
        }
        if (pos >= len || text[pos] == '\0') {
            break;
        }
        int nb = pos;
        while (pos < len && text[pos] != '\0' && text[pos] != '=' && text[pos] != ' ' &&
               text[pos] != '\t' && !is_param_sep(text[pos])) {
            pos++;
        }
        int ne = pos;
        while (pos < len && (text[pos] == ' ' || text[pos] == '\t')) {
            pos++;
        }
        int vb = pos, ve = pos;
        if (pos < len && text[pos] == '=') {
            pos++;
            while (pos < len && (text[pos] == ' ' || text[pos] == '\t')) {
                pos++;
            }
            if (pos < len && text[pos] == '"') {
                vb = ++pos;
                while (pos < len && text[pos] != '\0' && text[pos] != '"') {
                    pos++;
                }
                if (pos >= len || text[pos] != '"') {
                    return false; // no closing quote
                }
                ve = pos++;
            } else {
                vb = pos;
                while (pos < len && text[pos] != '\0' && !is_param_sep(text[pos])) {
                    pos++;
                }
                ve = pos;
                while (ve > vb && (text[ve - 1] == ' ' || text[ve - 1] == '\t')) {
                    ve--;
                }
            }
        }
        while (pos < len && (text[pos] == ' ' || text[pos] == '\t')) {
            pos++;
        }
        // The lengths are compared too, because strncmp over the item's length alone would let the
        // item "a" match the name "ab".
        if ((size_t)(ne - nb) == strlen(name) && strncmp(text + nb, name, (size_t)(ne - nb)) == 0) {
            if (dst != NULL && dst_size > 0) {
                str_ncopy(dst, (size_t)dst_size, text + vb, (size_t)(ve - vb));
            }
            return true;
        }
        if (pos < len && text[pos] != '\0' && !is_param_sep(text[pos])) {
            return false; // an item followed by something else
        }
    }
    return false;
}

// Compares without case. A word not in the table gives 0, which the caller stores as a request of
// unknown method instead of refusing it.
static int http_method_code(const char *token)
{
    static const struct {
        const char *name;
        int code;
    } methods[] = {{"GET", HTTP_MT_GET},
                   {"POST", HTTP_MT_POST},
                   {"HEAD", HTTP_MT_HEAD},
                   {"M-POST", HTTP_MT_MPOST},
                   {"M-SEARCH", HTTP_MT_MSEARCH},
                   {"NOTIFY", HTTP_MT_NOTIFY},
                   {"SUBSCRIBE", HTTP_MT_SUBSCRIBE},
                   {"UNSUBSCRIBE", HTTP_MT_UNSUBSCRIBE}};
    for (const auto &m : methods) {
        if (strcasecmp(token, m.name) == 0) {
            return m.code;
        }
    }
    return 0;
}

// Leaves msg_type at -1 when the line cannot be used, which is how http_msg_parse_part1 learns of
// it. "GET /a HTTP/1.1" gives first_line "GET" and line_rest "/a HTTP/1.1".
static void http_parse_first_line(char *line, int len, HTTPMSG *msg)
{
    char token[256];
    int next = 0;
    http_get_token(line, 0, len, token, sizeof(token), &next, HTTP_TOKEN_PLAIN);
    size_t tlen = strlen(token);
    // Thirty characters and the terminator fit first_line. A word too long for token comes back
    // empty and is caught by the lower bound.
    if (tlen < 1 || tlen > 30) {
        return;
    }
    str_copy(msg->first_line, sizeof(msg->first_line), token);
    while (next < len && line[next] == ' ') {
        next++;
    }
    msg->line_rest = line + next;
    if (strcasecmp(token, "HTTP/1.1") == 0 || strcasecmp(token, "HTTP/1.0") == 0) {
        char code[16];
        int after = 0;
        http_get_token(line, next, len, code, sizeof(code), &after, HTTP_TOKEN_DIGITS);
        if (code[0] == '\0') {
            return;
        }
        msg->msg_type = 1;
        msg->msg_sub_type = atoi(code);
    } else {
        msg->msg_type = 0;
        msg->msg_sub_type = http_method_code(token);
    }
}

// Header lines (sep ':') or body lines; cut (not null) takes at most
// HTTP_MAX_LINES lines and counts the rest in *cut instead of refusing.
static int http_line_parse_ex(char *text, int len, char sep, PPSN_CTX *list, int *cut)
{
    int pos = 0;
    while (pos < len) {
        int line_len = 0;
        bool more = false;
        char *line = text + pos;
        if (!http_get_line(line, len - pos, &line_len, &more)) {
            LOGF(LOG_ERROR, "a line without its end: message refused");
            return -1;
        }
        // A terminator met before len also reads as an empty line, with line_len 0, so text
        // shorter than len ends the block too.
        if (line[0] == '\0') { // the blank line ends the block
            return pos + line_len;
        }
        // The line records are shared by every parser of the process: one
        // message may not take more than its share.
        if (pps_node_count(list) >= HTTP_MAX_LINES) {
            // Of 130 lines that all have line ends, the 129th gets here; one line end is counted
            // behind it and the line itself is added, so *cut grows by 2.
            if (cut == NULL) {
                LOGF(LOG_ERROR, "more than %d lines: message refused", HTTP_MAX_LINES);
                return -1;
            }
            int from = pos + line_len, end = from;
            while (end < len && text[end] != '\0') {
                *cut += text[end] == '\n';
                end++;
            }
            *cut += 1 + (end > from && text[end - 1] != '\n'); // this line, a last without its end
            return len;
        }
        if (sep == ':' && (int)strlen(line) > HTTP_MAX_LINE_LEN) {
            LOGF(LOG_ERROR, "a header line over %d bytes (%d): message refused", HTTP_MAX_LINE_LEN,
                 (int)strlen(line));
            return -1;
        }
        char name[256];
        int next = 0;
        // "Host: a" gives the name Host with next 4, on the colon, and a value starting at 6. A
        // name too long for the array comes back empty, which refuses the message.
        http_get_token(line, 0, line_len, name, sizeof(name), &next, HTTP_TOKEN_PLAIN);
        while (line[next] == ' ' || line[next] == '\t') {
            next++;
        }
        if (name[0] == '\0' || line[next] != sep) {
            LOGF(LOG_ERROR, "a line without a name and '%c': message refused", sep);
            return -1;
        }
        next++;
        while (line[next] == ' ' || line[next] == '\t') {
            next++;
        }
        HDRV *h = hdrv_buf_get_idle();
        if (h == NULL) {
            LOGF(LOG_ERROR, "line records used up: message refused");
            return -1;
        }
        str_copy(h->header, sizeof(h->header), name);
        // The value is not copied, so text has to outlive list. Records already added stay on the
        // list when a later line fails; for a message, http_free_msg returns them.
        h->value_string = line + next;
        pps_ctx_ul_add(list, h);
        pos += line_len;
        if (!more) {
            return pos;
        }
    }
    return pos;
}

int http_line_parse(char *text, int len, char sep, PPSN_CTX *list)
{
    return http_line_parse_ex(text, len, sep, list, NULL);
}

// Clears *left first because the parser only adds to it.
int http_line_parse_cut(char *text, int len, char sep, PPSN_CTX *list, int *left)
{
    *left = 0;
    return http_line_parse_ex(text, len, sep, list, left);
}

int http_header_check(const char *who, const char *host, const char *text, int len, int cap)
{
    int lines = 0, longest = 0, start = 0;
    for (int i = 0; i < len; i++) {
        if (text[i] == '\n') {
            lines++;
            longest = i - start > longest ? i - start : longest;
            start = i + 1;
        }
    }
    // The tail without a line end counts as well, so one endless line is refused once it passes
    // the limit, before the buffer is full.
    longest = len - start > longest ? len - start : longest;
    char why[96];
    if (longest > HTTP_MAX_LINE_LEN) {
        snprintf(why, sizeof(why), "a header line over %d bytes", HTTP_MAX_LINE_LEN);
    } else if (lines > HTTP_MAX_LINES + 1) {
        // The extra line allowed is the request or status line: with 128 header lines it makes 129
        // line ends, and the 130th refuses the block.
        snprintf(why, sizeof(why), "a header of more than %d lines", HTTP_MAX_LINES);
    } else if (len >= cap) {
        snprintf(why, sizeof(why), "a header block not ended within %d bytes", cap);
    } else {
        return 0;
    }
    log_print(LOG_ERROR, "%s, %s sent %s: answer refused", who, host, why);
    return -1;
}

static int http_ctt_code(const char *type)
{
    static const struct {
        const char *name;
        int code;
    } types[] = {{"application/sdp", CTT_SDP},
                 {"text/plain", CTT_TXT},
                 {"text/html", CTT_HTM},
                 {"application/soap+xml", CTT_XML},
                 {"text/xml", CTT_XML},
                 {"application/xml", CTT_XML},
                 {"application/octet-stream", CTT_BIN},
                 {"image/jpeg", CTT_JPG},
                 {"application/x-rtsp-tunnelled", CTT_RTSP_TUNNELLED},
                 {"multipart/x-mixed-replace", CTT_MULTIPART},
                 {"video/x-flv", CTT_FLV},
                 {"application/json", CTT_JSON}};
    for (const auto &t : types) {
        if (strcasecmp(type, t.name) == 0) {
            return t.code;
        }
    }
    return CTT_NULL;
}

// Reads the content fields; false when the Content-Length is unusable.
static bool http_ctt_parse_checked(HTTPMSG *msg)
{
    bool ok = true;
    for (HDRV *h = (HDRV *)pps_lookup_start(&msg->hdr_ctx); h != NULL;
         h = (HDRV *)pps_lookup_next(&msg->hdr_ctx, h)) {
        if (strcasecmp(h->header, "Content-Length") == 0) {
            char *end = NULL;
            long v = strtol(h->value_string, &end, 10);
            // At least one digit must have been read, and the range of 0 to 33554432 also keeps
            // the cast to int exact.
            ok = end != h->value_string && v >= 0 && v <= HTTP_MAX_CTT_LEN;
            msg->ctt_len = ok ? (int)v : 0;
        } else if (strcasecmp(h->header, "Content-Type") == 0) {
            char type[64];
            const char *v = h->value_string;
            int n = 0;
            // Cuts the parameters off: "text/xml; charset=utf-8" leaves the 8 characters of
            // text/xml. The bound of 63 keeps room for the terminator.
            while (v[n] != '\0' && v[n] != ';' && v[n] != ' ' && v[n] != '\t' && n < 63) {
                n++;
            }
            str_ncopy(type, sizeof(type), v, (size_t)n);
            msg->ctt_type = http_ctt_code(type);
            const char *b = msg->ctt_type == CTT_MULTIPART ? strstr(v, "boundary=") : NULL;
            if (b != NULL) {
                // Steps over the 9 characters of "boundary=". An opening quote and then the dashes
                // are dropped here, a closing quote by the loop below, so a quoted --abc is stored
                // as abc.
                b += 9;
                if (*b == '"') {
                    b++;
                }
                while (*b == '-') {
                    b++;
                }
                str_copy(msg->boundary, sizeof(msg->boundary), b);
                size_t bl = strlen(msg->boundary);
                while (bl > 0 && strchr("\" \t;", msg->boundary[bl - 1]) != NULL) {
                    msg->boundary[--bl] = '\0';
                }
            }
        }
    }
    pps_lookup_end(&msg->hdr_ctx);
    return ok;
}

// Drops the verdict: an unusable length just leaves ctt_len at 0.
void http_ctt_parse(HTTPMSG *msg)
{
    http_ctt_parse_checked(msg);
}

// Returns the offset where the body starts, or -1. The content fields are read last because they
// are looked up among the listed header lines. "GET / HTTP/1.1" with a blank line gives 16 + 2 =
// 18, as http_pkt_find_end does.
int http_msg_parse_part1(char *text, int len, HTTPMSG *msg)
{
    msg->msg_type = -1;
    int fl = 0;
    bool more = false;
    if (!http_get_line(text, len, &fl, &more) || fl <= 0) {
        return -1;
    }
    http_parse_first_line(text, fl, msg);
    if (msg->msg_type == -1) {
        LOGF(LOG_ERROR, "first line is no HTTP request or status: message refused");
        return -1;
    }
    msg->hdr_len = http_line_parse(text + fl, len - fl, ':', &msg->hdr_ctx);
    // 0 means that nothing followed the first line, not even the blank line, and is refused like
    // an error.
    if (msg->hdr_len <= 0) {
        return -1;
    }
    if (!http_ctt_parse_checked(msg)) {
        const char *cl = http_get_headline(msg, "Content-Length");
        LOGF(LOG_ERROR, "Content-Length %.40s out of range (0 to %d): message refused",
             cl != NULL ? cl : "", HTTP_MAX_CTT_LEN);
        return -1;
    }
    return msg->hdr_len + fl;
}

// Needs ctt_type and ctt_len from http_msg_parse_part1. The body is not copied, so it must stay in
// place as long as the message.
int http_msg_parse_part2(char *body, int len, HTTPMSG *msg)
{
    HDRV *h = hdrv_buf_get_idle();
    if (h == NULL) {
        LOGF(LOG_ERROR, "line records used up: body refused");
        return -1;
    }
    h->header[0] = '\0';
    h->value_string = body;
    pps_ctx_ul_add(&msg->ctt_ctx, h);
    int t = msg->ctt_type;
    // The range relies on the values of the codes: SDP, TXT, HTM and XML are 1 to 4. These and
    // JSON are measured up to a terminator; other types may contain zero bytes and take the whole
    // len.
    if ((t >= CTT_SDP && t <= CTT_XML) || t == CTT_JSON) {
        int n = (int)strnlen(body, (size_t)len);
        if (n != msg->ctt_len) {
            LOGF(LOG_ERROR, "a text body of %d bytes where Content-Length says %d", n, msg->ctt_len);
        }
        return n;
    }
    return len;
}

// Passing the last hit as after walks through repeated headers of one name; null starts at the
// first line. An after that is not in the list finds nothing.
HDRV *http_find_headline_next(HTTPMSG *msg, const char *name, HDRV *after)
{
    if (msg == NULL || name == NULL) {
        return NULL;
    }
    HDRV *found = NULL;
    bool passed = after == NULL;
    for (HDRV *h = (HDRV *)pps_lookup_start(&msg->hdr_ctx); h != NULL;
         h = (HDRV *)pps_lookup_next(&msg->hdr_ctx, h)) {
        if (!passed) {
            passed = h == after;
            continue;
        }
        if (strcasecmp(h->header, name) == 0) {
            found = h;
            // Leaves by break, not return, so that pps_lookup_end below still runs.
            break;
        }
    }
    pps_lookup_end(&msg->hdr_ctx);
    return found;
}

HDRV *http_find_headline(HTTPMSG *msg, const char *name)
{
    return http_find_headline_next(msg, name, NULL);
}

const char *http_get_headline(HTTPMSG *msg, const char *name)
{
    HDRV *h = http_find_headline(msg, name);
    return h != NULL ? h->value_string : NULL;
}
