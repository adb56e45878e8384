// This file implements RTSP over HTTP(S) for the RTSP client: a GET
// connection that carries what the server sends and a POST connection
// that carries our requests in Base64, paired by a session cookie.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "base/log.h"
#include "base/version.h"
#include "rtsp/rtsp_int.h"

void rtsp_tunnel_prepare(CRtspClient *c, bool tls, const char *host, const char *path)
{
    // The tunnel goes to the URL's own port, 554 included.
    HTTPREQ *g = &c->get_req;
    g->flags = tls ? HTTP_REQ_TLS : 0;
    g->port = (uint32_t)c->port;
    str_copy(g->host, sizeof(g->host), host);
    str_copy(g->url, sizeof(g->url), path[0] != '\0' ? path : "/");
}

// Connects one tunnel connection (TLS when asked for); its socket is shut
// down by a stop until the session plays.
static bool rtsp_tunnel_connect(CRtspClient *c, HTTPREQ *req)
{
    bool told = false;
    int fd = rtsp_tcp_connect(c, req->host, (int)req->port, &told);
    if (fd < 0) {
        if (!told) {
            LOGF(LOG_ERROR, "%s:%d connect failed", req->host, (int)req->port);
        }
        return false;
    }
    req->cfd = fd;
    sys_wake_add_fd(&c->wake, fd);
    if ((req->flags & HTTP_REQ_TLS) && !http_cln_ssl_conn(req, c->conn_timeout * 1000)) {
        return false;
    }
    return true;
}

// One request of the tunnel itself (GET or POST), fmt_extra its own lines.
static bool rtsp_tunnel_request(HTTPREQ *req, const char *method, const char *fmt_extra)
{
    char buf[2048];
    bool v6 = is_ipv6_text(req->host);
    int n =
        snprintf(buf, sizeof(buf),
                 "%s %s HTTP/1.1\r\nHost: %s%s%s:%u\r\nUser-Agent: " CKP_USER_AGENT "\r\n%s"
                 "Pragma: no-cache\r\nCache-Control: no-cache\r\n",
                 method, req->url, v6 ? "[" : "", req->host, v6 ? "]" : "", req->port, fmt_extra);
    if (n < 0 || n >= (int)sizeof(buf)) {
        LOGF(LOG_ERROR, "the tunnel's %s to %s would be longer than %d bytes", method, req->host,
             (int)sizeof(buf) - 1);
        return false;
    }
    if (req->flags & HTTP_REQ_AUTH) {
        n += http_cln_auth_line(req, method, buf + n, (int)sizeof(buf) - n);
    }
    if (n + 3 > (int)sizeof(buf)) {
        LOGF(LOG_ERROR, "the tunnel's %s to %s would be longer than %d bytes", method, req->host,
             (int)sizeof(buf) - 1);
        return false;
    }
    n += snprintf(buf + n, sizeof(buf) - (size_t)n, "\r\n");
    char shown[2048];
    http_mask_auth(buf, shown, sizeof(shown));
    log_print(LOG_DEBUG, "TX >> %s", shown); // ends with its blank line
    if (http_cln_tx(req, buf, n) != n) {
        LOGF(LOG_ERROR, "sending the tunnel's %s to %s failed", method, req->host);
        return false;
    }
    return true;
}

// The GET connection: asked again once with credentials after a 401.
static bool rtsp_tunnel_get(CRtspClient *c, const char *cookie)
{
    char extra[256];
    HTTPREQ *get = &c->get_req;
    snprintf(extra, sizeof(extra),
             "x-sessioncookie: %s\r\nAccept: application/x-rtsp-tunnelled\r\n", cookie);
    for (int attempt = 0;; attempt++) {
        if (!rtsp_tunnel_connect(c, get) || !rtsp_tunnel_request(get, "GET", extra) ||
            !http_cln_rx_timeout(get, c->conn_timeout * 1000)) {
            return false;
        }
        HTTPMSG *msg = get->rx_msg;
        if (msg->msg_sub_type == 401) {
            if ((get->flags & HTTP_REQ_AUTH) || attempt > 0 || c->auth.auth_name[0] == '\0') {
                rtsp_notify(c, RTSP_EVE_AUTHFAILED);
                LOGF(LOG_ERROR, "%s refused the credentials", c->host);
                return false;
            }
            get->auth_info = c->auth;
            http_cln_auth_set(get, NULL, NULL);
            sys_wake_del_fd(&c->wake, get->cfd);
            http_cln_free_req(get);
            continue;
        }
        if (msg->msg_sub_type != 200 || msg->ctt_type != CTT_RTSP_TUNNELLED) {
            LOGF(LOG_ERROR,
                 "%s answered the tunnel's GET with status %d and content type %d: no RTSP "
                 "tunnel there",
                 c->host, msg->msg_sub_type, msg->ctt_type);
            return false;
        }
        return true;
    }
}

bool rtsp_over_http_start(CRtspClient *c)
{
    char cookie[64];
    snprintf(cookie, sizeof(cookie), "%x%x%x", (unsigned)rand(), (unsigned)rand(), sys_os_get_ms());
    HTTPREQ *get = &c->get_req;
    if (!rtsp_tunnel_get(c, cookie)) {
        return false;
    }
    // Bytes that came with the answer belong to the RTSP stream.
    int extra_bytes = get->dlen - get->hdr_len;
    if (get->hdr_len > 0 && extra_bytes > 0 && extra_bytes < RTSP_RX_BUF) {
        memcpy(c->rbuf, get->p_rbuf + get->hdr_len, (size_t)extra_bytes);
        c->rlen = extra_bytes;
    }
    // The POST connection carries the same credentials as the GET one.
    HTTPREQ *post = &c->post_req;
    post->flags = get->flags;
    post->port = get->port;
    str_copy(post->host, sizeof(post->host), get->host);
    str_copy(post->url, sizeof(post->url), get->url);
    post->auth_mode = get->auth_mode;
    post->auth_info = get->auth_info;
    char extra[256];
    snprintf(extra, sizeof(extra),
             "x-sessioncookie: %s\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
             "Content-Length: 32767\r\n",
             cookie);
    if (!rtsp_tunnel_connect(c, post) || !rtsp_tunnel_request(post, "POST", extra)) {
        return false;
    }
    c->fd = get->cfd;
    c->over_tcp = 1;
    return true;
}

bool rtsp_tunnel_send(CRtspClient *c, const char *buf, int len)
{
    char b64[6000];
    int n = base64_encode((const uint8_t *)buf, len, b64, sizeof(b64));
    if (n <= 0 || http_cln_tx(&c->post_req, b64, n) != n) {
        if (sys_wake_fired(&c->wake)) {
            return false; // a stop: the TEARDOWN is a courtesy
        }
        LOGF(LOG_ERROR, "%s: sending %s on the tunnel's POST connection failed", c->host,
             c->last_method);
        return false;
    }
    return true;
}

RTSP_RX rtsp_over_http_rx(CRtspClient *c)
{
    if (c->fd < 0) {
        return RTSP_RX_ENDED;
    }
    int room = RTSP_RX_BUF - c->rlen;
    int n = room > 0 ? http_cln_recv(&c->get_req, (char *)c->rbuf + c->rlen, room) : 0;
    return rtsp_ctrl_read(c, n, __func__);
}

bool rtsp_tunnel_pending(CRtspClient *c)
{
    return http_cln_pending(&c->get_req);
}

void rtsp_tunnel_wake_fds(CRtspClient *c, bool on)
{
    int fds[2] = {c->get_req.cfd, c->post_req.cfd};
    for (int fd : fds) {
        if (fd > 0) { // the connections' own "none" is 0
            if (on) {
                sys_wake_add_fd(&c->wake, fd);
            } else {
                sys_wake_del_fd(&c->wake, fd);
            }
        }
    }
}

void rtsp_tunnel_shutdown(CRtspClient *c)
{
    http_cln_shutdown(&c->get_req);
    http_cln_shutdown(&c->post_req);
}

void rtsp_tunnel_free(CRtspClient *c)
{
    rtsp_tunnel_wake_fds(c, false);
    // The connections own their sockets, TLS sessions and answers.
    http_cln_free_req(&c->get_req);
    http_cln_free_req(&c->post_req);
    memset(&c->get_req, 0, sizeof(c->get_req));
    memset(&c->post_req, 0, sizeof(c->post_req));
}
