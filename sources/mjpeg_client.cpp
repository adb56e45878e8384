// This file implements the Motion-JPEG source and the http(s) probe.
//
// Bytes are read into `in`; once the response header is accepted, the body
// (dechunked when the server uses chunked transfer coding) moves into
// `sbuf`, where the parts are cut out and delivered in place.
#include "sources/mjpeg_client.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "base/sys_os.h"
#include "base/util.h"

// mjpeg_rx results.
#define RX_RECONNECT 2 // reconnect with credentials
#define RX_PROGRESS 1
#define RX_MORE 0       // more bytes needed
#define RX_CLOSED (-1)  // receive failed or connection closed
#define RX_REFUSED (-2) // the response or a part is not acceptable
#define RX_AUTH (-3)    // credentials rejected
#define RX_NOMEM (-4)

static void mjpeg_notify(CMjpegClient *c, int event)
{
    sys_os_mutex_enter(c->cb_mutex);
    if (c->notify_cb != NULL) {
        c->notify_cb(event, c->user_data);
    }
    sys_os_mutex_leave(c->cb_mutex);
}

void mjpeg_init(CMjpegClient *c)
{
    memset(c, 0, sizeof(*c));
    c->rx_timeout = 10;
    c->cb_mutex = sys_os_create_mutex();
    c->fd_mutex = sys_os_create_mutex();
}

void mjpeg_set_notify_cb(CMjpegClient *c, MJPEG_NOTIFY_CB cb, void *user)
{
    sys_os_mutex_enter(c->cb_mutex);
    c->notify_cb = cb;
    c->user_data = user;
    sys_os_mutex_leave(c->cb_mutex);
}

void mjpeg_set_video_cb(CMjpegClient *c, MJPEG_VIDEO_CB cb)
{
    sys_os_mutex_enter(c->cb_mutex);
    c->video_cb = cb;
    sys_os_mutex_leave(c->cb_mutex);
}

void mjpeg_set_rx_timeout(CMjpegClient *c, int seconds)
{
    c->rx_timeout = seconds > 0 ? seconds : 10;
}

// Fills req from the URL and the credentials; false for a scheme other
// than http(s) or an empty host.
static bool mjpeg_parse_url(HTTPREQ *req, const char *url, const char *user, const char *pass)
{
    char scheme[32], u[64], p[64], host[100], path[200];
    int port = -1;
    if (!url_split(url, scheme, sizeof(scheme), u, sizeof(u), p, sizeof(p), host, sizeof(host),
                   &port, path, sizeof(path))) {
        char masked[512];
        log_print(LOG_ERROR, "%s, %s: a part of the URL is too long (host %d, path %d, user and "
                  "password %d characters at most), not connected\r\n", "mjpeg_parse_url",
                  url_mask_password(url, masked, sizeof(masked)), (int)sizeof(host) - 1,
                  (int)sizeof(path) - 1, (int)sizeof(u) - 1);
        return false;
    }
    if (strcasecmp(scheme, "https") == 0) {
        req->flags |= HTTP_REQ_TLS;
        port = port < 0 ? 443 : port;
    } else if (strcasecmp(scheme, "http") == 0) {
        req->flags &= ~(uint32_t)HTTP_REQ_TLS;
        port = port < 0 ? 80 : port;
    } else {
        return false;
    }
    if (host[0] == '\0' || port <= 0 || port > 65535) {
        return false;
    }
    str_copy(req->host, sizeof(req->host), host);
    req->port = (uint32_t)port;
    const char *name = u[0] != '\0' ? u : (user != NULL ? user : "");
    const char *pwd = p[0] != '\0' ? p : (pass != NULL ? pass : "");
    str_copy(req->auth_info.auth_name, sizeof(req->auth_info.auth_name), name);
    str_copy(req->auth_info.auth_pwd, sizeof(req->auth_info.auth_pwd), pwd);
    // A URL without a path asks for the root.
    str_copy(req->url, sizeof(req->url), path[0] != '\0' ? path : "/");
    str_copy(req->auth_info.auth_uri, sizeof(req->auth_info.auth_uri), req->url);
    return true;
}

// Connects (IPv4 preferred) and runs the TLS handshake when asked for.
// guard, where given, is held while the socket is set.
static bool mjpeg_connect(HTTPREQ *req, int timeout_ms, const char *who, SYS_HANDLE guard)
{
    int family = 0;
    errno = 0;
    int fd = tcp_connect_host(req->host, (int)req->port, (uint32_t)timeout_ms, NULL, &family);
    int err = errno;
    req->family = (short)family;
    if (fd <= 0) {
        if (sys_os_stop_pending()) {
            return false; // a stop has said so already
        }
        if (err == ECONNREFUSED) {
            log_print(LOG_ERROR, "%s, connection to %s:%u refused\r\n", who, req->host, req->port);
        } else if (err == ETIMEDOUT) {
            log_print(LOG_ERROR, "%s, tcp_connect_timeout, %s:%u did not answer within %d ms\r\n",
                      who, req->host, req->port, timeout_ms);
        } else if (err != 0) {
            log_print(LOG_ERROR, "%s, connect to %s:%u failed: %s\r\n", who, req->host, req->port,
                      strerror(err));
        } else {
            log_print(LOG_ERROR, "%s, tcp_connect_timeout, %s:%u\r\n", who, req->host, req->port);
        }
        return false;
    }
    if (guard != NULL) {
        sys_os_mutex_enter(guard);
    }
    req->cfd = fd;
    if (guard != NULL) {
        sys_os_mutex_leave(guard);
    }
    if (req->flags & HTTP_REQ_TLS) {
        return http_cln_ssl_conn(req, timeout_ms);
    }
    return true;
}

// Sends a GET with the given extra header lines and credentials; the
// logged copy never shows the Authorization value.
static bool mjpeg_send_get(HTTPREQ *req, const char *extra, const char *who)
{
    char buf[1024];
    bool v6 = is_ipv6_text(req->host); // an IPv6 literal goes in brackets
    int n = snprintf(buf, sizeof(buf), "GET %s HTTP/1.1\r\nHost: %s%s%s:%u\r\nAccept: */*\r\n%s",
                     req->url, v6 ? "[" : "", req->host, v6 ? "]" : "", req->port, extra);
    if (n < 0 || n >= (int)sizeof(buf)) {
        return false;
    }
    if (req->flags & HTTP_REQ_AUTH) {
        n += http_cln_auth_line(req, "GET", buf + n, (int)sizeof(buf) - n);
    }
    if (n + 3 > (int)sizeof(buf)) {
        return false;
    }
    n += snprintf(buf + n, sizeof(buf) - (size_t)n, "\r\n");
    char shown[1024];
    http_mask_auth(buf, shown, sizeof(shown));
    log_print(LOG_DEBUG, "TX >> %s\r\n", shown);
    return http_cln_tx(req, buf, n) == n;
}

// Makes room for len more bytes in a growing buffer; false when out of
// memory or past the limit.
static bool buf_reserve(uint8_t **buf, int *cap, int used, int len, int limit)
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

// Parses the HTTP response header at the front of `in`: 1 parsed (the
// message becomes the current one and the header leaves `in`), 0 more
// bytes needed, -1 not acceptable.
static int mjpeg_parse_header(CMjpegClient *c)
{
    if (!http_is_http_msg((const char *)c->in)) {
        return -1;
    }
    int end = find_header_end(c->in, c->in_len);
    if (end == 0) {
        return http_header_check("mjpeg_rx", c->req.host, (const char *)c->in, c->in_len,
                                 MJPEG_MAX_HEADER);
    }
    HTTPMSG *msg = http_get_msg_buf(end + 1);
    if (msg == NULL) {
        log_print(LOG_ERROR, "%s, get msg buf failed\r\n", "mjpeg_parse_header");
        return -1;
    }
    memcpy(msg->msg_buf, c->in, (size_t)end);
    msg->msg_buf[end] = '\0';
    http_log_rx(c->req.host, msg->msg_buf);
    int parsed = http_msg_parse_part1(msg->msg_buf, end, msg);
    if (parsed != end || msg->msg_type != 1) {
        log_print(LOG_ERROR, "%s, http_msg_parse_part1=%d, http_pkt_len=%d!!!\r\n",
                  "mjpeg_parse_header", parsed, end);
        http_free_msg(msg);
        return -1;
    }
    http_free_msg(c->req.rx_msg);
    c->req.rx_msg = msg;
    buf_consume(c->in, &c->in_len, end);
    return 1;
}

// Moves body bytes from `in` to `sbuf`, decoding chunked transfer coding;
// false when the coding is broken or a buffer limit is passed.
static bool mjpeg_take_body(CMjpegClient *c)
{
    int limit = MJPEG_MAX_PART + 2 * MJPEG_MAX_HEADER;
    if (!c->chunked) {
        if (!buf_reserve(&c->sbuf, &c->s_cap, c->s_len, c->in_len, limit)) {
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
        if (c->chunk_state == 0) { // size line: hex digits, extensions, CRLF
            const uint8_t *nl =
                (const uint8_t *)memchr(c->in + pos, '\n', (size_t)(c->in_len - pos));
            if (nl == NULL) {
                if (c->in_len - pos > 64) {
                    return false;
                }
                break;
            }
            char *end = NULL;
            long size = strtol((const char *)c->in + pos, &end, 16);
            if (end == (char *)c->in + pos || size < 0 ||
                size > MJPEG_MAX_PART + MJPEG_MAX_HEADER) {
                log_print(LOG_ERROR, "%s, bad chunk size line\r\n", "mjpeg_rx");
                return false;
            }
            pos = (int)(nl - c->in) + 1;
            c->chunk_left = (int)size;
            c->chunk_state = size > 0 ? 1 : 3;
        } else if (c->chunk_state == 1) {
            int n = c->in_len - pos < c->chunk_left ? c->in_len - pos : c->chunk_left;
            if (!buf_reserve(&c->sbuf, &c->s_cap, c->s_len, n, limit)) {
                return false;
            }
            memcpy(c->sbuf + c->s_len, c->in + pos, (size_t)n);
            c->s_len += n;
            c->sbuf[c->s_len] = 0;
            pos += n;
            c->chunk_left -= n;
            if (c->chunk_left == 0) {
                c->chunk_state = 2;
            }
        } else if (c->chunk_state == 2) { // CRLF after the data
            if (c->in[pos] == '\n') {
                c->chunk_state = 0;
            } else if (c->in[pos] != '\r') {
                log_print(LOG_ERROR, "%s, chunk not followed by CRLF\r\n", "mjpeg_rx");
                return false;
            }
            pos++;
        } else {
            pos = c->in_len; // after the last chunk: trailers are ignored
        }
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
// needed, -1 not acceptable.
static int mjpeg_parse_header_ex(CMjpegClient *c, int *hdr_len, int *ctt_len)
{
    int skip = 0;
    while (skip < c->s_len && (c->sbuf[skip] == '\r' || c->sbuf[skip] == '\n')) {
        skip++;
    }
    int end = find_header_end(c->sbuf + skip, c->s_len - skip);
    if (end == 0) {
        return c->s_len - skip >= MJPEG_MAX_HEADER ? -1 : 0;
    }
    HTTPMSG *msg = http_get_msg_buf(end + 1);
    if (msg == NULL) {
        log_print(LOG_ERROR, "%s, get msg buf failed\r\n", "mjpeg_parse_header_ex");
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
        log_print(LOG_ERROR, "%s, no boundary line in part header\r\n", "mjpeg_parse_header_ex");
    } else if (http_line_parse(text + pos, end - pos, ':', &msg->hdr_ctx) <= 0 ||
               http_find_headline(msg, "Content-Type") == NULL) {
        log_print(LOG_ERROR, "%s, part header without header lines\r\n", "mjpeg_parse_header_ex");
    } else {
        http_ctt_parse(msg);
        const char *cl = http_get_headline(msg, "Content-Length");
        if (msg->ctt_type != CTT_JPG) {
            log_print(LOG_ERROR, "%s, part is not image/jpeg\r\n", "mjpeg_parse_header_ex");
        } else if (cl != NULL && (atol(cl) <= 0 || atol(cl) > MJPEG_MAX_PART)) {
            log_print(LOG_ERROR, "%s, part length %s refused\r\n", "mjpeg_parse_header_ex", cl);
        } else {
            *hdr_len = skip + end;
            *ctt_len = cl != NULL ? (int)atol(cl) : -1;
            ret = 1;
        }
    }
    http_free_msg(msg);
    return ret;
}

static long mjpeg_deliver(CMjpegClient *c, uint8_t *data, int len)
{
    long r = 0;
    sys_os_mutex_enter(c->cb_mutex);
    if (c->video_cb != NULL) {
        r = c->video_cb(data, len, c->user_data);
    }
    sys_os_mutex_leave(c->cb_mutex);
    return r;
}

// Accepts or refuses the response header just parsed.
static int mjpeg_accept_response(CMjpegClient *c)
{
    HTTPMSG *msg = c->req.rx_msg;
    c->status = msg->msg_sub_type;
    if (c->status == 401) {
        if (c->req.flags & HTTP_REQ_AUTH) {
            log_print(LOG_ERROR, "%s, %s refused the credentials\r\n", "mjpeg_rx", c->req.host);
            return RX_AUTH;
        }
        if (c->req.auth_info.auth_name[0] == '\0') {
            log_print(LOG_ERROR, "%s, %s asks for credentials and none are set\r\n", "mjpeg_rx",
                      c->req.host);
            return RX_AUTH;
        }
        http_cln_auth_set(&c->req, NULL, NULL);
        return RX_RECONNECT;
    }
    if (c->status != 200 && c->status != 206) {
        log_print(LOG_ERROR, "%s, %s answered status %d\r\n", "mjpeg_rx", c->req.host, c->status);
        return RX_REFUSED;
    }
    if (msg->ctt_type != CTT_MULTIPART || msg->boundary[0] == '\0') {
        log_print(LOG_ERROR, "%s, %s does not send a multipart stream\r\n", "mjpeg_rx",
                  c->req.host);
        return RX_REFUSED;
    }
    const char *te = http_get_headline(msg, "Transfer-Encoding");
    c->chunked = te != NULL && strcasestr(te, "chunked") != NULL;
    c->chunk_state = 0;
    str_copy(c->req.boundary, sizeof(c->req.boundary), msg->boundary);
    http_free_msg(msg);
    c->req.rx_msg = NULL;
    c->header_ok = 1;
    c->req.due = 0; // the body is the stream: no end is due
    mjpeg_notify(c, MJPEG_EVE_CONNSUCC);
    return RX_PROGRESS;
}

// Cuts complete parts out of sbuf and delivers them.
static int mjpeg_parse_parts(CMjpegClient *c)
{
    int ret = RX_MORE;
    while (c->s_len > 16) {
        int hdr_len = 0, ctt_len = 0;
        int r = mjpeg_parse_header_ex(c, &hdr_len, &ctt_len);
        if (r < 0) {
            return RX_REFUSED;
        }
        if (r == 0) {
            return ret;
        }
        int total;
        if (ctt_len >= 0) {
            total = hdr_len + ctt_len;
            if (c->s_len < total) {
                return ret;
            }
        } else {
            // No Content-Length: the image runs to the next delimiter.
            int next = find_next_delimiter(c, hdr_len);
            if ((next >= 0 ? next : c->s_len) - hdr_len > MJPEG_MAX_PART) {
                log_print(LOG_ERROR,
                          "%s, a part from %s without Content-Length is over %d MiB: refused\r\n",
                          "mjpeg_rx", c->req.host, MJPEG_MAX_PART >> 20);
                return RX_REFUSED;
            }
            if (next < 0) {
                return ret;
            }
            ctt_len = next - hdr_len;
            total = next;
        }
        mjpeg_deliver(c, c->sbuf + hdr_len, ctt_len);
        buf_consume(c->sbuf, &c->s_len, total);
        c->scan_pos = 0;
        ret = RX_PROGRESS;
    }
    return ret;
}

static int mjpeg_rx_held(CMjpegClient *c);

int mjpeg_rx(CMjpegClient *c)
{
    // Bytes are read straight into the buffer that keeps them: the body of
    // a plain (not chunked) stream goes to sbuf without a further copy.
    bool direct = c->header_ok && !c->chunked;
    uint8_t **buf = direct ? &c->sbuf : &c->in;
    int *used = direct ? &c->s_len : &c->in_len;
    int *cap = direct ? &c->s_cap : &c->in_cap;
    int limit = MJPEG_MAX_PART + 2 * MJPEG_MAX_HEADER;
    int room = limit - *used - 1 < 16384 ? limit - *used - 1 : 16384;
    if (room <= 0) {
        log_print(LOG_ERROR, "%s, stream from %s exceeds the buffer limit\r\n", "mjpeg_rx",
                  c->req.host);
        return RX_REFUSED;
    }
    if (!buf_reserve(buf, cap, *used, room, limit)) {
        return RX_NOMEM;
    }
    int n = http_cln_recv(&c->req, (char *)*buf + *used, room);
    if (n <= 0) {
        log_print(LOG_INFO, "%s, recv return = %d, dlen[%d], mlen[%d]\r\n", "mjpeg_rx", n,
                  c->in_len + c->s_len, c->s_cap);
        return RX_CLOSED;
    }
    *used += n;
    (*buf)[*used] = 0;
    return mjpeg_rx_held(c);
}

// Takes apart the bytes held: the response header first, then the parts.
static int mjpeg_rx_held(CMjpegClient *c)
{
    if (!c->header_ok) {
        if (c->in_len < 16) {
            return RX_MORE;
        }
        int r = mjpeg_parse_header(c);
        if (r < 0) {
            return RX_REFUSED;
        }
        if (r == 0) {
            return RX_MORE;
        }
        r = mjpeg_accept_response(c);
        if (r != RX_PROGRESS) {
            return r;
        }
    }
    if (!mjpeg_take_body(c)) {
        log_print(LOG_ERROR, "%s, stream from %s exceeds the buffer limit or is malformed\r\n",
                  "mjpeg_rx", c->req.host);
        return RX_REFUSED;
    }
    if (c->chunked && c->chunk_state == 3) {
        log_print(LOG_INFO, "%s, %s ended the stream\r\n", "mjpeg_rx", c->req.host);
        int r = mjpeg_parse_parts(c);
        return r < 0 ? r : RX_CLOSED;
    }
    return mjpeg_parse_parts(c);
}

// Resets the receive state for a new connection.
static void mjpeg_reset_rx(CMjpegClient *c)
{
    c->header_ok = 0;
    c->in_len = c->s_len = 0;
    c->scan_pos = 0;
    c->chunked = c->chunk_state = c->chunk_left = 0;
}

void mjpeg_hand_conn(CMjpegClient *c, HTTPREQ *conn)
{
    http_test_conn_free(c->handed);
    c->handed = conn;
}

// Makes the connection a probe handed over this client's own, with the
// bytes it holds; false when there is none.
static bool mjpeg_take_handed(CMjpegClient *c)
{
    HTTPREQ *h = c->handed;
    if (h == NULL) {
        return false;
    }
    c->handed = NULL;
    int held = h->p_rbuf != NULL ? h->dlen : 0;
    if (held > 0 && !buf_reserve(&c->in, &c->in_cap, 0, held, MJPEG_MAX_PART + 2 * MJPEG_MAX_HEADER)) {
        log_print(LOG_ERROR, "%s, no memory for the probe's %d bytes\r\n", "mjpeg_take_handed",
                  held);
        http_test_conn_free(h);
        return false;
    }
    if (held > 0) {
        memcpy(c->in, h->p_rbuf, (size_t)held);
    }
    c->in_len = held;
    if (c->in != NULL) {
        c->in[held] = 0;
    }
    sys_os_mutex_enter(c->fd_mutex);
    c->req.cfd = h->cfd;
    c->req.family = h->family;
    c->req.ssl = h->ssl;
    c->req.ssl_mutex = h->ssl_mutex;
    // Credentials the probe was asked for stay in use (and a Digest
    // challenge's nonce and count with them).
    c->req.flags |= h->flags & HTTP_REQ_AUTH;
    c->req.auth_mode = h->auth_mode;
    memcpy(&c->req.auth_info, &h->auth_info, sizeof(h->auth_info));
    sys_os_mutex_leave(c->fd_mutex);
    h->cfd = 0;
    h->ssl = NULL;
    h->ssl_mutex = NULL;
    http_test_conn_free(h);
    log_print(LOG_INFO, "%s, %s answered the probe with the stream: recorded from that "
                        "connection\r\n",
              "mjpeg_take_handed", c->req.host);
    return true;
}

static void *mjpeg_rx_thread(void *arg)
{
    CMjpegClient *c = (CMjpegClient *)arg;
    mjpeg_notify(c, MJPEG_EVE_CONNECTING);
    bool stopped_event = true;
    for (;;) {
        int idle = 0;
        bool nodata = false;
        mjpeg_reset_rx(c);
        // The probe's connection, when it already carries the stream, is
        // the first one; its answer and what followed it are held.
        bool held = c->running && mjpeg_take_handed(c);
        if (!held &&
            (!c->running ||
             !mjpeg_connect(&c->req, MJPEG_CONNECT_TIMEOUT_MS, "mjpeg_conn", c->fd_mutex) ||
             !mjpeg_send_get(&c->req, "User-Agent: corvelsoft/1.0\r\nRange: bytes=0-\r\n",
                             "mjpeg"))) {
            if (c->running) {
                mjpeg_notify(c, MJPEG_EVE_CONNFAIL);
            }
            stopped_event = false;
            break;
        }
        int ret = RX_PROGRESS;
        while (c->running) {
            if (held) {
                held = false;
                ret = mjpeg_rx_held(c);
                if (ret == RX_RECONNECT || ret < 0) {
                    break;
                }
                continue;
            }
            if (!http_cln_pending(&c->req)) {
                int sret = http_cln_wait(&c->req, 1000);
                if (sret == SOCK_WAIT_STOP) {
                    break; // castkeep stops: the stream ends here
                }
                if (sret == HTTP_WAIT_LATE) {
                    ret = RX_CLOSED;
                    break;
                }
                if (sret < 0) {
                    log_print(LOG_ERROR, "%s, wait err[%s], sret[%d]!!!\r\n", "rx_thread",
                              strerror(errno), sret);
                    ret = RX_CLOSED;
                    break;
                }
                if (sret == 0) {
                    if (++idle >= c->rx_timeout && !nodata) {
                        mjpeg_notify(c, MJPEG_EVE_NODATA);
                        nodata = true;
                    }
                    continue;
                }
                idle = 0;
                if (nodata) {
                    mjpeg_notify(c, MJPEG_EVE_RESUME);
                    nodata = false;
                }
            }
            ret = mjpeg_rx(c);
            if (ret == RX_RECONNECT || ret < 0) {
                break;
            }
        }
        if (ret == RX_RECONNECT && c->running) {
            // The same request again, now with credentials.
            // The socket closes under fd_mutex: a stop waking the thread
            // meanwhile must not shut down whatever reuses its number.
            HTTPMSG *challenge = c->req.rx_msg;
            c->req.rx_msg = NULL;
            sys_os_mutex_enter(c->fd_mutex);
            http_cln_free_req(&c->req);
            sys_os_mutex_leave(c->fd_mutex);
            http_free_msg(challenge);
            continue;
        }
        if (ret < 0 && c->running) {
            if (ret == RX_AUTH) {
                mjpeg_notify(c, MJPEG_EVE_AUTHFAILED);
            }
            log_print(LOG_ERROR, "%s, mjpeg_rx failed. ret = %d\r\n", "rx_thread", ret);
        }
        break;
    }
    if (stopped_event) {
        mjpeg_notify(c, MJPEG_EVE_STOPPED);
    }
    log_print(LOG_DEBUG, "%s, exit\r\n", "rx_thread");
    __atomic_store_n(&c->thread_alive, 0, __ATOMIC_SEQ_CST);
    return NULL;
}

bool mjpeg_start(CMjpegClient *c, const char *url, const char *user, const char *pass)
{
    if (url == NULL || !mjpeg_parse_url(&c->req, url, user, pass)) {
        return false;
    }
    str_copy(c->url, sizeof(c->url), url);
    str_copy(c->user, sizeof(c->user), user);
    str_copy(c->pass, sizeof(c->pass), pass);
    c->running = 1;
    c->thread_alive = 1;
    if (sys_os_create_thread(mjpeg_rx_thread, c) == 0) {
        log_print(LOG_ERROR, "%s, sys_os_create_thread failed!!!\r\n", "mjpeg_start");
        c->running = 0;
        c->thread_alive = 0;
        return false;
    }
    return true;
}

void mjpeg_stop(CMjpegClient *c)
{
    mjpeg_set_notify_cb(c, NULL, NULL);
    mjpeg_set_video_cb(c, NULL);
    c->running = 0;
    // Wake a blocked receive; the socket and the TLS session are freed only
    // once the thread has ended, so no descriptor is reused under it.
    for (;;) {
        sys_os_mutex_enter(c->fd_mutex);
        http_cln_shutdown(&c->req);
        sys_os_mutex_leave(c->fd_mutex);
        if (__atomic_load_n(&c->thread_alive, __ATOMIC_SEQ_CST) == 0) {
            break;
        }
        sys_os_sleep_ms(10);
    }
    http_cln_free_req(&c->req);
    http_test_conn_free(c->handed); // a start that never ran leaves it
    c->handed = NULL;
    mjpeg_reset_rx(c);
    memset(&c->req, 0, sizeof(c->req));
}

void mjpeg_destroy(CMjpegClient *c)
{
    mjpeg_stop(c);
    free(c->in);
    free(c->sbuf);
    c->in = c->sbuf = NULL;
    c->in_cap = c->s_cap = 0;
    sys_os_destroy_sig_mutex(c->cb_mutex);
    c->cb_mutex = NULL;
    sys_os_destroy_sig_mutex(c->fd_mutex);
    c->fd_mutex = NULL;
}

// Reads the probe's answer header into req within timeout_ms per read; a
// stop asked for meanwhile ends the wait (the probe runs as castkeep
// starts, before the stop can be taken).
static bool http_test_rx_timeout(HTTPREQ *req, int timeout_ms)
{
    req->p_rbuf = req->rcv_buf;
    req->mlen = 2048;
    req->dlen = 0;
    for (;;) {
        if (!http_cln_pending(req)) {
            int sret = http_cln_wait(req, timeout_ms);
            if (sret == HTTP_WAIT_LATE) {
                return false;
            }
            if (sret == SOCK_WAIT_STOP) {
                log_print(LOG_INFO, "%s, stop asked: probe given up\r\n", "http_test_rx_timeout");
                return false;
            }
            if (sret == 0) {
                log_print(LOG_WARN, "%s, timeout!!!\r\n", "http_test_rx_timeout");
                return false;
            }
            if (sret < 0) {
                log_print(LOG_ERROR, "%s, wait err[%s], sret[%d]!!!\r\n", "http_test_rx_timeout",
                          strerror(errno), sret);
                return false;
            }
        }
        int n = req->mlen - req->dlen > 0
                    ? http_cln_recv(req, req->p_rbuf + req->dlen, req->mlen - req->dlen)
                    : 0;
        if (n <= 0) {
            log_print(LOG_INFO, "%s, recv return = %d, dlen[%d], mlen[%d]\r\n",
                      "http_test_rx_timeout", n, req->dlen, req->mlen);
            return false;
        }
        req->dlen += n;
        req->p_rbuf[req->dlen] = '\0';
        if (req->dlen < 16) {
            continue;
        }
        if (!http_is_http_msg(req->p_rbuf)) {
            return false;
        }
        int end = http_pkt_find_end(req->p_rbuf);
        if (end == 0) {
            if (http_header_check("http_test", req->host, req->p_rbuf, req->dlen, req->mlen) < 0) {
                return false;
            }
            continue;
        }
        HTTPMSG *msg = http_get_msg_buf(end + 1);
        if (msg == NULL) {
            log_print(LOG_ERROR, "%s, get msg buf failed\r\n", "http_test_rx_timeout");
            return false;
        }
        memcpy(msg->msg_buf, req->p_rbuf, (size_t)end);
        msg->msg_buf[end] = '\0';
        http_log_rx(req->host, msg->msg_buf);
        int parsed = http_msg_parse_part1(msg->msg_buf, end, msg);
        if (parsed != end || msg->msg_type != 1) {
            log_print(LOG_ERROR, "%s, http_msg_parse_part1=%d, http_pkt_len=%d!!!\r\n",
                      "http_test_rx_timeout", parsed, end);
            http_free_msg(msg);
            return false;
        }
        http_free_msg(req->rx_msg);
        req->rx_msg = msg;
        req->ctt_len = msg->ctt_len;
        return true;
    }
}

void http_test_conn_free(HTTPREQ *conn)
{
    if (conn != NULL) {
        http_cln_free_req(conn);
        free(conn);
    }
}

bool http_test(const char *url, const char *user, const char *pass, int *ctt_type, int timeout_ms,
               int *status, HTTPREQ **stream)
{
    if (status != NULL) {
        *status = 0;
    }
    if (stream != NULL) {
        *stream = NULL;
    }
    HTTPREQ *req = (HTTPREQ *)calloc(1, sizeof(HTTPREQ));
    if (req == NULL || url == NULL || !mjpeg_parse_url(req, url, user, pass)) {
        free(req);
        return false;
    }
    bool ok = false;
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!mjpeg_connect(req, timeout_ms, "http_test", NULL)) {
            break;
        }
        char extra[128];
        snprintf(extra, sizeof(extra), "x-sessioncookie: %x%x%x\r\nUser-Agent: corvelsoft\r\n",
                 (unsigned)rand(), (unsigned)rand(), sys_os_get_ms());
        if (!mjpeg_send_get(req, extra, "http_test") || !http_test_rx_timeout(req, timeout_ms)) {
            break;
        }
        int code = req->rx_msg->msg_sub_type;
        if (status != NULL) {
            *status = code;
        }
        if (code == 200) {
            if (ctt_type != NULL) {
                *ctt_type = req->rx_msg->ctt_type;
            }
            if (stream != NULL && req->rx_msg->ctt_type == CTT_MULTIPART) {
                // The stream itself: kept open for the source (a server
                // with one slot refuses a second connection).
                *stream = req;
                return true;
            }
            ok = true;
            break;
        }
        if (code != 401 || (req->flags & HTTP_REQ_AUTH) || req->auth_info.auth_name[0] == '\0') {
            break;
        }
        http_cln_auth_set(req, NULL, NULL);
        HTTPMSG *challenge = req->rx_msg;
        req->rx_msg = NULL;
        http_cln_free_req(req);
        http_free_msg(challenge);
    }
    http_cln_free_req(req);
    free(req);
    return ok;
}
