// This file implements the http(s) probe, http_test: one GET (again with
// credentials after a 401) whose answer header tells what the URL serves.
#include "sources/http_probe.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/sys_os.h"
#include "base/util.h"
#include "base/version.h"
#include "sources/mjpeg_conn.h"

// Reads the probe's answer header into req within timeout_ms per read; a
// stop asked for meanwhile ends the wait (the probe runs as castkeep
// starts, before the stop can be taken), and so does a fire of wake.
static bool http_test_rx_timeout(HTTPREQ *req, int timeout_ms, SYS_WAKE *wake)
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
                LOGF(LOG_INFO, "stop asked: probe given up");
                return false;
            }
            if (sret == 0) {
                LOGF(LOG_WARN, "%s: no answer within %d ms", req->host, timeout_ms);
                return false;
            }
            if (sret < 0) {
                LOGF(LOG_ERROR, "%s: waiting for the answer failed: %s", req->host,
                     strerror(errno));
                return false;
            }
        }
        int n = req->mlen - req->dlen > 0
                    ? http_cln_recv(req, req->p_rbuf + req->dlen, req->mlen - req->dlen)
                    : 0;
        if (n <= 0 && wake != NULL && sys_wake_fired(wake)) {
            return false; // the owner stops: nothing to say
        }
        if (n <= 0) {
            LOGF(LOG_INFO, "%s: the connection %s after %d bytes of the answer", req->host,
                 n == 0 ? "closed" : "failed", req->dlen);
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
            if (http_header_check(__func__, req->host, req->p_rbuf, req->dlen, req->mlen) < 0) {
                return false;
            }
            continue;
        }
        HTTPMSG *msg = http_get_msg_buf(end + 1);
        if (msg == NULL) {
            LOGF(LOG_ERROR, "%s: no message buffer free for the answer", req->host);
            return false;
        }
        memcpy(msg->msg_buf, req->p_rbuf, (size_t)end);
        msg->msg_buf[end] = '\0';
        http_log_rx(req->host, msg->msg_buf);
        int parsed = http_msg_parse_part1(msg->msg_buf, end, msg);
        if (parsed != end || msg->msg_type != 1) {
            LOGF(LOG_ERROR, "%s: the answer header (%d bytes) is no HTTP response", req->host,
                 end);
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

// Closes the probe's connection, its socket unregistered first.
static void http_test_close(HTTPREQ *req, SYS_WAKE *wake)
{
    if (wake != NULL) {
        sys_wake_del_fd(wake, req->cfd);
    }
    http_cln_free_req(req);
}

bool http_test(const char *url, const char *user, const char *pass, int *ctt_type, int timeout_ms,
               int *status, HTTPREQ **stream, SYS_WAKE *wake)
{
    if (status != NULL) {
        *status = 0;
    }
    if (stream != NULL) {
        *stream = NULL;
    }
    HTTPREQ *req = (HTTPREQ *)calloc(1, sizeof(HTTPREQ));
    if (req != NULL) {
        req->cfd = -1;
    }
    if (req == NULL || url == NULL || !mjpeg_parse_url(req, url, user, pass)) {
        free(req);
        return false;
    }
    bool ok = false;
    for (int attempt = 0; attempt < 2; attempt++) {
        if ((wake != NULL && sys_wake_fired(wake)) || !mjpeg_connect(req, timeout_ms, wake)) {
            break;
        }
        char extra[160];
        snprintf(extra, sizeof(extra), "x-sessioncookie: %x%x%x\r\nUser-Agent: %s\r\n",
                 (unsigned)rand(), (unsigned)rand(), sys_os_get_ms(), CKP_USER_AGENT);
        if (!mjpeg_send_get(req, extra) || !http_test_rx_timeout(req, timeout_ms, wake)) {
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
                if (wake != NULL) {
                    sys_wake_del_fd(wake, req->cfd); // the source registers it with its own
                }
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
        http_test_close(req, wake);
        http_free_msg(challenge);
    }
    http_test_close(req, wake);
    free(req);
    return ok;
}
