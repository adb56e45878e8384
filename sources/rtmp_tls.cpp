// This file implements the TLS front of the RTMP source: the verified TLS
// session and the pump between it and librtmp's socket pair.
#include "sources/rtmp_tls.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "base/util.h"

#define RTMP_TLS_BUF 16384 // one TLS record

// Writes all of buf to the plain socket; false when it is gone.
static bool rtmp_tls_put(int fd, const char *buf, int len)
{
    while (len > 0) {
        ssize_t n = send(fd, buf, (size_t)len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        buf += n;
        len -= (int)n;
    }
    return true;
}

// Carries bytes both ways until either side closes or fails, or the
// receive thread's wake-up fires.
static void *rtmp_tls_pump(void *arg)
{
    RTMP_TLS *t = (RTMP_TLS *)arg;
    static __thread char buf[RTMP_TLS_BUF];
    while (!sys_wake_fired(t->wake)) {
        struct pollfd pfd[3] = {
            {t->req.cfd, POLLIN, 0}, {t->inner, POLLIN, 0}, {sys_wake_fd(t->wake), POLLIN, 0}};
        bool pending = http_cln_pending(&t->req);
        if (!pending) {
            int r = poll(pfd, 3, -1); // a poll without the wake's eventfd ignores it
            if (r < 0 && errno != EINTR) {
                break;
            }
            if (r <= 0 || pfd[2].revents != 0) {
                continue; // a fire ends the loop
            }
        }
        if (pending || (pfd[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            int n = http_cln_recv(&t->req, buf, RTMP_TLS_BUF);
            if (n <= 0 || !rtmp_tls_put(t->inner, buf, n)) {
                break;
            }
        }
        if (pfd[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(t->inner, buf, RTMP_TLS_BUF, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0 || http_cln_tx(&t->req, buf, (int)n) != (int)n) {
                break;
            }
        }
    }
    shutdown(t->inner, SHUT_RDWR); // librtmp reads the end of the stream
    return NULL;
}

int rtmp_tls_start(RTMP_TLS *t, int fd, const char *host, int port, int timeout_ms, SYS_WAKE *wake)
{
    memset(t, 0, sizeof(*t));
    t->inner = t->outer = -1;
    t->wake = wake;
    t->req.cfd = fd;
    t->req.flags |= HTTP_REQ_TLS;
    t->req.port = (uint32_t)port;
    str_copy(t->req.host, sizeof(t->req.host), host);
    if (!http_cln_ssl_conn(&t->req, timeout_ms)) {
        return -1;
    }
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
        LOGF(LOG_ERROR, "socketpair failed: %s", strerror(errno));
        return -1;
    }
    t->outer = sp[0];
    t->inner = sp[1];
    if (sys_thread_start(&t->pump, rtmp_tls_pump, t, __func__) != 0) {
        close(t->outer);
        t->outer = -1;
        return -1;
    }
    return t->outer;
}

void rtmp_tls_stop(RTMP_TLS *t)
{
    if (t->req.cfd > 0) {
        shutdown(t->req.cfd, SHUT_RDWR); // the pump's read ends
    }
    if (t->inner >= 0) {
        shutdown(t->inner, SHUT_RDWR);
    }
    sys_thread_join(&t->pump);
    http_cln_free_req(&t->req); // the session and the TCP socket
    if (t->inner >= 0) {
        close(t->inner);
    }
    t->inner = -1;
    t->outer = -1; // librtmp's end: RTMP_Close closed it
}
