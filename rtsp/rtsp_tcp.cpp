// This file implements the RTSP client's TCP transport: the connection to
// the server, whose wait a stop cuts short, and the split of what the
// control connection carries into messages and interleaved packets.
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "rtsp/rtsp_int.h"

// Logs one ERROR line saying why a host did not resolve (its name, or
// the zone of an IPv6 literal).
static void rtsp_resolve_failed(const char *host)
{
    const char *pct = strchr(host, '%');
    const char *why = "the name does not resolve";
    char buf[160];
    if (pct != NULL) {
        if (if_nametoindex(pct + 1) == 0 && strspn(pct + 1, "0123456789") != strlen(pct + 1)) {
            snprintf(buf, sizeof(buf), "its zone %s names no interface of this host", pct + 1);
            why = buf;
        } else {
            why = "a zone is taken only with a link-local address (fe80::/10)";
        }
    }
    LOGF(LOG_ERROR, "%s: %s", host, why);
}

// Waits for a connect in progress on fd: 0 connected, or an errno value
// (EINTR when a stop ended the wait).
static int rtsp_connect_wait(CRtspClient *c, int fd, uint32_t timeout_ms)
{
    int r = sock_wait(fd, POLLOUT, (int)timeout_ms, sys_wake_fd(&c->wake));
    if (r == SOCK_WAIT_STOP || rtsp_stopping(c)) {
        return EINTR;
    }
    if (r == 0) {
        return ETIMEDOUT;
    }
    int err = 0;
    socklen_t el = sizeof(err);
    if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) {
        err = errno;
    }
    return err;
}

int rtsp_tcp_connect(CRtspClient *c, const char *host, int port, bool *told)
{
    *told = false;
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t len = 0;
    if (host_resolve(host, 0, &c->addr) && c->addr.has_ipv4) {
        c->addr.ipv4.sin_port = htons((uint16_t)port);
        memcpy(&ss, &c->addr.ipv4, sizeof(c->addr.ipv4));
        len = sizeof(c->addr.ipv4);
        c->family = AF_INET;
    } else if (c->addr.has_ipv6) {
        c->addr.ipv6.sin6_port = htons((uint16_t)port);
        memcpy(&ss, &c->addr.ipv6, sizeof(c->addr.ipv6));
        len = sizeof(c->addr.ipv6);
        c->family = AF_INET6;
    }
    int err = 0;
    int fd = -1;
    if (len > 0) {
        fd = socket(c->family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            LOGF(LOG_ERROR, "socket failed: %s", strerror(errno));
            *told = true;
            return -1;
        }
        err = connect(fd, (struct sockaddr *)&ss, len) == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            err = rtsp_connect_wait(c, fd, (uint32_t)c->conn_timeout * 1000);
        }
    }
    if (len == 0 || err != 0) {
        if (fd >= 0) {
            close(fd);
        }
        *told = true;
        if (rtsp_stopping(c)) {
            LOGF(LOG_INFO, "stop asked: connecting to %s given up", host);
        } else if (len == 0) {
            rtsp_resolve_failed(host);
        } else {
            *told = false; // the caller says what it was connecting for
        }
        return -1;
    }
    // Blocking from here on, with sends bounded by the same time-out.
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    struct timeval tv;
    tv.tv_sec = c->conn_timeout;
    tv.tv_usec = 0;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int size = RTSP_SOCK_RCVBUF;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        LOGF(LOG_WARN, "setsockopt SO_RCVBUF failed: %s", strerror(errno));
    }
    return fd;
}

// An interleaved packet ($, channel, length, RTP or RTCP).
static void rtsp_tcp_rtp_rx(CRtspClient *c, uint8_t *frame, int len)
{
    if (c->state != RTSP_ST_PLAYING) {
        // Sent ahead of the PLAY answer: the core has not been told what the
        // session carries, so nothing of it can be recorded yet.
        if (!c->early_dropped) {
            c->early_dropped = 1;
            LOGF(LOG_INFO, "%s sends media before its PLAY answer: left out", c->host);
        }
        return;
    }
    int channel = frame[1];
    if (c->ch[0].control[0] && channel == c->ch[0].interleaved) {
        rtsp_video_rtp(c, frame + 4, len - 4);
    } else if (c->ch[1].control[0] && channel == c->ch[1].interleaved) {
        rtsp_audio_rtp(c, frame + 4, len - 4);
    } // RTCP and unknown channels are dropped
}

// Takes apart the held bytes: RTSP messages and $-framed packets.
// RTSP_RX_CONTROL, or RTSP_RX_ENDED when the connection cannot go on.
static RTSP_RX rtsp_tcp_data_rx(CRtspClient *c)
{
    while (c->rlen > 0) {
        c->rbuf[c->rlen] = 0;
        if (rtsp_is_rtsp_msg((const char *)c->rbuf)) {
            RTSP_MSG_STEP r = rtsp_msg_parser(c);
            if (r == RTSP_MSG_FAILED) {
                return RTSP_RX_ENDED;
            }
            if (r == RTSP_MSG_INCOMPLETE) {
                return c->rlen >= RTSP_RX_BUF ? RTSP_RX_ENDED : RTSP_RX_CONTROL;
            }
            continue;
        }
        if (c->rbuf[0] != '$') {
            if (c->rlen < 8) {
                return RTSP_RX_CONTROL; // perhaps the start of a message
            }
            LOGF(LOG_WARN,
                 "%s sent 0x%02X where a message or an interleaved packet begins: skipped to the "
                 "next one",
                 c->host, c->rbuf[0]);
            int i = 1;
            for (; i + 4 <= c->rlen; i++) {
                if (c->rbuf[i] == '$' && (c->rbuf[i + 1] == c->ch[0].interleaved ||
                                          c->rbuf[i + 1] == c->ch[1].interleaved)) {
                    break;
                }
                if (c->rbuf[i] == 'R' && c->rlen - i >= 8 &&
                    rtsp_is_rtsp_msg((const char *)c->rbuf + i)) {
                    break;
                }
            }
            memmove(c->rbuf, c->rbuf + i, (size_t)(c->rlen - i));
            c->rlen -= i;
            continue;
        }
        if (c->rlen < 4) {
            return RTSP_RX_CONTROL;
        }
        int len = (c->rbuf[2] << 8) | c->rbuf[3];
        if (c->rlen < len + 4) {
            return RTSP_RX_CONTROL; // the buffer holds up to 64 KiB: any frame fits
        }
        rtsp_tcp_rtp_rx(c, c->rbuf, len + 4);
        memmove(c->rbuf, c->rbuf + len + 4, (size_t)(c->rlen - len - 4));
        c->rlen -= len + 4;
    }
    return RTSP_RX_CONTROL;
}

RTSP_RX rtsp_ctrl_read(CRtspClient *c, ssize_t n, const char *who)
{
    if (n <= 0) {
        if (n < 0 && errno == EINTR) {
            return RTSP_RX_CONTROL;
        }
        if (rtsp_stopping(c)) {
            return RTSP_RX_ENDED; // the stop shut the connection down
        }
        if (n == 0) {
            log_print(LOG_WARN, "%s, %s closed the connection (session %s)", who, c->host,
                      rtsp_state_name(c->state));
        } else {
            log_print(LOG_WARN, "%s, reading from %s failed: %s (session %s)", who, c->host,
                      strerror(errno), rtsp_state_name(c->state));
        }
        return RTSP_RX_ENDED;
    }
    c->rlen += (int)n;
    return rtsp_tcp_data_rx(c);
}

RTSP_RX rtsp_over_tcp_rx(CRtspClient *c)
{
    if (c->fd < 0) {
        return RTSP_RX_ENDED;
    }
    int room = RTSP_RX_BUF - c->rlen;
    ssize_t n = room > 0 ? recv(c->fd, c->rbuf + c->rlen, (size_t)room, 0) : 0;
    return rtsp_ctrl_read(c, n, __func__);
}
