// This file implements the Motion-JPEG source's connection and its receive
// thread: connect, GET, credentials, the receive loop, and the stop that
// wakes the thread and joins it.
#include "sources/mjpeg_client.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "base/log.h"
#include "base/sys_os.h"
#include "base/util.h"
#include "base/version.h"
#include "sources/mjpeg_conn.h"
#include "sources/mjpeg_parts.h"

const char *mjpeg_rx_result_name(int r)
{
    switch (r) {
    case MJPEG_RX_RECONNECT:
        return "credentials asked for";
    case MJPEG_RX_PROGRESS:
        return "progress";
    case MJPEG_RX_MORE:
        return "more bytes needed";
    case MJPEG_RX_CLOSED:
        return "connection closed";
    case MJPEG_RX_REFUSED:
        return "answer refused";
    case MJPEG_RX_AUTH:
        return "credentials refused";
    case MJPEG_RX_NOMEM:
        return "out of memory";
    }
    return "unknown";
}

static void mjpeg_notify(CMjpegClient *c, int event)
{
    src_hooks_notify(&c->hooks, event);
}

// An empty connection record: no socket (-1), no TLS, no credentials.
static void mjpeg_req_clear(HTTPREQ *req)
{
    memset(req, 0, sizeof(*req));
    req->cfd = -1;
}

void mjpeg_init(CMjpegClient *c)
{
    memset(c, 0, sizeof(*c));
    mjpeg_req_clear(&c->req);
    c->rx_timeout = 10;
    src_hooks_init(&c->hooks);
    sys_wake_init(&c->wake); // without an eventfd, the registered socket still wakes
    mjpeg_parts_reset(c);
}

void mjpeg_set_rx_timeout(CMjpegClient *c, int seconds)
{
    c->rx_timeout = seconds > 0 ? seconds : 10;
}

bool mjpeg_parse_url(HTTPREQ *req, const char *url, const char *user, const char *pass)
{
    URL_CONN uc;
    if (!url_split_conn(url, &uc, __func__)) {
        return false;
    }
    char *scheme = uc.scheme, *u = uc.user, *p = uc.pass, *host = uc.host, *path = uc.path;
    int port = uc.port;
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

bool mjpeg_connect(HTTPREQ *req, int timeout_ms, SYS_WAKE *wake)
{
    int family = 0;
    errno = 0;
    int fd = tcp_connect_host(req->host, (int)req->port, (uint32_t)timeout_ms, NULL, &family,
                              wake != NULL ? sys_wake_fd(wake) : -1);
    int err = errno;
    req->family = (short)family;
    if (fd == 0) {
        close(fd); // descriptor 0 is "none" in records their owners zeroed: never kept
        fd = -1;
        err = EBADF;
    }
    if (fd < 0) {
        if (sys_os_stop_pending() || (wake != NULL && sys_wake_fired(wake))) {
            return false; // a stop has said so already, or needs no word
        }
        if (err == ECONNREFUSED) {
            LOGF(LOG_ERROR, "connection to %s:%u refused", req->host, req->port);
        } else if (err == ETIMEDOUT) {
            LOGF(LOG_ERROR, "%s:%u did not answer within %d ms", req->host, req->port, timeout_ms);
        } else if (err != 0) {
            LOGF(LOG_ERROR, "connect to %s:%u failed: %s", req->host, req->port, strerror(err));
        } else {
            LOGF(LOG_ERROR, "connect to %s:%u failed", req->host, req->port);
        }
        return false;
    }
    if (wake != NULL) {
        sys_wake_add_fd(wake, fd); // shut down at once when the stop came meanwhile
    }
    req->cfd = fd;
    if (req->flags & HTTP_REQ_TLS) {
        return http_cln_ssl_conn(req, timeout_ms);
    }
    return true;
}

bool mjpeg_send_get(HTTPREQ *req, const char *extra)
{
    char buf[1024];
    bool v6 = is_ipv6_text(req->host); // an IPv6 literal goes in brackets
    int n = snprintf(buf, sizeof(buf), "GET %s HTTP/1.1\r\nHost: %s%s%s:%u\r\nAccept: */*\r\n%s",
                     req->url, v6 ? "[" : "", req->host, v6 ? "]" : "", req->port, extra);
    if (n < 0 || n >= (int)sizeof(buf)) {
        LOGF(LOG_ERROR, "%s: the request does not fit in %d bytes", req->host, (int)sizeof(buf));
        return false;
    }
    if (req->flags & HTTP_REQ_AUTH) {
        n += http_cln_auth_line(req, "GET", buf + n, (int)sizeof(buf) - n);
    }
    if (n + 3 > (int)sizeof(buf)) {
        LOGF(LOG_ERROR, "%s: the request does not fit in %d bytes", req->host, (int)sizeof(buf));
        return false;
    }
    n += snprintf(buf + n, sizeof(buf) - (size_t)n, "\r\n");
    char shown[1024];
    http_mask_auth(buf, shown, sizeof(shown));
    log_print(LOG_DEBUG, "TX >> %s", shown);
    return http_cln_tx(req, buf, n) == n;
}

// Closes the connection the thread used (its socket unregistered first, so
// that a later fire never shuts down whatever reuses the number).
static void mjpeg_close_conn(CMjpegClient *c)
{
    sys_wake_del_fd(&c->wake, c->req.cfd);
    http_cln_free_req(&c->req);
    c->req.cfd = -1;
}

// Accepts or refuses the response header just parsed.
static int mjpeg_accept_response(CMjpegClient *c)
{
    HTTPMSG *msg = c->req.rx_msg;
    c->status = msg->msg_sub_type;
    if (c->status == 401) {
        if (c->req.flags & HTTP_REQ_AUTH) {
            LOGF(LOG_ERROR, "%s refused the credentials", c->req.host);
            return MJPEG_RX_AUTH;
        }
        if (c->req.auth_info.auth_name[0] == '\0') {
            LOGF(LOG_ERROR, "%s asks for credentials and none are set", c->req.host);
            return MJPEG_RX_AUTH;
        }
        http_cln_auth_set(&c->req, NULL, NULL);
        return MJPEG_RX_RECONNECT;
    }
    if (c->status != 200 && c->status != 206) {
        LOGF(LOG_ERROR, "%s answered status %d", c->req.host, c->status);
        return MJPEG_RX_REFUSED;
    }
    if (msg->ctt_type != CTT_MULTIPART || msg->boundary[0] == '\0') {
        LOGF(LOG_ERROR, "%s does not send a multipart stream", c->req.host);
        return MJPEG_RX_REFUSED;
    }
    const char *te = http_get_headline(msg, "Transfer-Encoding");
    mjpeg_parts_begin(c, te != NULL && strcasestr(te, "chunked") != NULL);
    str_copy(c->req.boundary, sizeof(c->req.boundary), msg->boundary);
    http_free_msg(msg);
    c->req.rx_msg = NULL;
    c->req.due = 0; // the body is the stream: no end is due
    mjpeg_notify(c, MJPEG_EVE_CONNSUCC);
    return MJPEG_RX_PROGRESS;
}

// Takes apart the bytes held: the response header first, then the parts.
static int mjpeg_rx_held(CMjpegClient *c)
{
    if (c->parse == MJPEG_PARSE_RESPONSE) {
        if (c->in_len < 16) {
            return MJPEG_RX_MORE;
        }
        int r = mjpeg_parse_response(c);
        if (r < 0) {
            return MJPEG_RX_REFUSED;
        }
        if (r == 0) {
            return MJPEG_RX_MORE;
        }
        r = mjpeg_accept_response(c);
        if (r != MJPEG_RX_PROGRESS) {
            return r;
        }
    }
    if (!mjpeg_take_body(c)) {
        return MJPEG_RX_REFUSED;
    }
    if (c->chunked && http_chunked_ended(&c->chunk)) {
        LOGF(LOG_INFO, "%s ended the stream", c->req.host);
        int r = mjpeg_parse_parts(c);
        return r < 0 ? r : MJPEG_RX_CLOSED;
    }
    return mjpeg_parse_parts(c);
}

int mjpeg_rx(CMjpegClient *c)
{
    // Bytes are read straight into the buffer that keeps them: the body of
    // a plain (not chunked) stream goes to sbuf without a further copy.
    bool direct = c->parse != MJPEG_PARSE_RESPONSE && !c->chunked;
    uint8_t **buf = direct ? &c->sbuf : &c->in;
    int *used = direct ? &c->s_len : &c->in_len;
    int *cap = direct ? &c->s_cap : &c->in_cap;
    int room = MJPEG_BUF_LIMIT - *used - 1 < 16384 ? MJPEG_BUF_LIMIT - *used - 1 : 16384;
    if (room <= 0) {
        LOGF(LOG_ERROR, "%s: the stream exceeds the buffer limit (in the %s)", c->req.host,
             mjpeg_parse_state_name(c->parse));
        return MJPEG_RX_REFUSED;
    }
    if (!mjpeg_buf_reserve(buf, cap, *used, room, MJPEG_BUF_LIMIT)) {
        LOGF(LOG_ERROR, "%s: no memory for %d more bytes", c->req.host, room);
        return MJPEG_RX_NOMEM;
    }
    int n = http_cln_recv(&c->req, (char *)*buf + *used, room);
    if (n <= 0) {
        if (!sys_wake_fired(&c->wake)) {
            int err = errno;
            LOGF(LOG_INFO, "%s: the connection %s%s in the %s (%d bytes held)", c->req.host,
                 n == 0 ? "closed" : "failed: ", n == 0 ? "" : strerror(err),
                 mjpeg_parse_state_name(c->parse), c->in_len + c->s_len);
        }
        return MJPEG_RX_CLOSED;
    }
    *used += n;
    (*buf)[*used] = 0;
    return mjpeg_rx_held(c);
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
    if (held > 0 && !mjpeg_buf_reserve(&c->in, &c->in_cap, 0, held, MJPEG_BUF_LIMIT)) {
        LOGF(LOG_ERROR, "no memory for the probe's %d bytes", held);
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
    sys_wake_add_fd(&c->wake, h->cfd);
    c->req.cfd = h->cfd;
    c->req.family = h->family;
    c->req.ssl = h->ssl;
    c->req.ssl_mutex = h->ssl_mutex;
    // Credentials the probe was asked for stay in use (and a Digest
    // challenge's nonce and count with them).
    c->req.flags |= h->flags & HTTP_REQ_AUTH;
    c->req.auth_mode = h->auth_mode;
    memcpy(&c->req.auth_info, &h->auth_info, sizeof(h->auth_info));
    h->cfd = -1;
    h->ssl = NULL;
    h->ssl_mutex = NULL;
    http_test_conn_free(h);
    LOGF(LOG_INFO, "%s answered the probe with the stream: recorded from that connection",
         c->req.host);
    return true;
}

// Receives on the connection until it ends or a stop fires: the
// MJPEG_RX_RESULT that ended it (MJPEG_RX_PROGRESS for a stop). held: the
// bytes of a probe's answer wait in `in` to be taken apart first.
static int mjpeg_rx_loop(CMjpegClient *c, bool held)
{
    int idle = 0;
    bool nodata = false;
    int ret = MJPEG_RX_PROGRESS;
    while (!sys_wake_fired(&c->wake)) {
        if (held) {
            held = false;
            ret = mjpeg_rx_held(c);
            if (ret == MJPEG_RX_RECONNECT || ret < 0) {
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
                ret = MJPEG_RX_CLOSED;
                break;
            }
            if (sret < 0) {
                LOGF(LOG_ERROR, "%s: waiting for the stream failed: %s", c->req.host,
                     strerror(errno));
                ret = MJPEG_RX_CLOSED;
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
        if (ret == MJPEG_RX_RECONNECT || ret < 0) {
            break;
        }
    }
    return ret;
}

static void *mjpeg_rx_thread(void *arg)
{
    CMjpegClient *c = (CMjpegClient *)arg;
    mjpeg_notify(c, MJPEG_EVE_CONNECTING);
    bool stopped_event = true;
    for (;;) {
        mjpeg_parts_reset(c);
        // The probe's connection, when it already carries the stream, is
        // the first one; its answer and what followed it are held.
        bool held = !sys_wake_fired(&c->wake) && mjpeg_take_handed(c);
        if (!held && (sys_wake_fired(&c->wake) ||
                      !mjpeg_connect(&c->req, MJPEG_CONNECT_TIMEOUT_MS, &c->wake) ||
                      !mjpeg_send_get(&c->req, "User-Agent: " CKP_USER_AGENT
                                               "\r\nRange: bytes=0-\r\n"))) {
            if (!sys_wake_fired(&c->wake)) {
                mjpeg_notify(c, MJPEG_EVE_CONNFAIL);
            }
            stopped_event = false;
            break;
        }
        int ret = mjpeg_rx_loop(c, held);
        if (ret == MJPEG_RX_RECONNECT && !sys_wake_fired(&c->wake)) {
            // The same request again, now with credentials.
            HTTPMSG *challenge = c->req.rx_msg;
            c->req.rx_msg = NULL;
            mjpeg_close_conn(c);
            http_free_msg(challenge);
            continue;
        }
        if (ret < 0 && !sys_wake_fired(&c->wake)) {
            if (ret == MJPEG_RX_AUTH) {
                mjpeg_notify(c, MJPEG_EVE_AUTHFAILED);
            }
            LOGF(LOG_ERROR, "%s: mjpeg_rx failed (%s): the connection ends", c->req.host,
                 mjpeg_rx_result_name(ret));
        }
        break;
    }
    if (stopped_event) {
        mjpeg_notify(c, MJPEG_EVE_STOPPED);
    }
    LOGF(LOG_DEBUG, "%s: the receive thread ends", c->req.host);
    return NULL;
}

// Ends the receive thread, if one was started: fires the wake (the thread's
// socket is shut down, its waits return), joins it and closes its
// connection. Leaves the hooks and a handed connection alone.
static void mjpeg_end_thread(CMjpegClient *c)
{
    sys_wake_fire(&c->wake);
    sys_thread_join(&c->thread);
    mjpeg_close_conn(c);
    mjpeg_parts_reset(c);
}

bool mjpeg_start(CMjpegClient *c, const SRC_HOOKS *hooks, const char *url, const char *user,
                 const char *pass)
{
    src_hooks_set(&c->hooks, hooks);
    mjpeg_end_thread(c); // one that ended by itself (or was never stopped) is joined first
    mjpeg_req_clear(&c->req);
    if (url == NULL || !mjpeg_parse_url(&c->req, url, user, pass)) {
        return false;
    }
    str_copy(c->url, sizeof(c->url), url);
    str_copy(c->user, sizeof(c->user), user);
    str_copy(c->pass, sizeof(c->pass), pass);
    sys_wake_reset(&c->wake);
    return sys_thread_start(&c->thread, mjpeg_rx_thread, c, "mjpeg_start") == 0;
}

void mjpeg_stop(CMjpegClient *c)
{
    src_hooks_clear(&c->hooks);
    mjpeg_end_thread(c);
    http_test_conn_free(c->handed); // a start that never ran leaves it
    c->handed = NULL;
    mjpeg_req_clear(&c->req);
}

void mjpeg_destroy(CMjpegClient *c)
{
    mjpeg_stop(c);
    free(c->in);
    free(c->sbuf);
    c->in = c->sbuf = NULL;
    c->in_cap = c->s_cap = 0;
    src_hooks_deinit(&c->hooks);
    sys_wake_deinit(&c->wake);
}
