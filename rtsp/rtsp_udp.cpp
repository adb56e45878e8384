// This file implements the RTSP client's UDP transport: the port pairs and
// sockets of the channels, the check that a datagram comes from the server
// (or the source its SETUP answer named), and the reading of datagrams.
#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "base/log.h"
#include "rtsp/rtsp_int.h"

uint16_t rtsp_get_udp_port(void)
{
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    static uint32_t next = 0;
    pthread_mutex_lock(&lock);
    if (next == 0) {
        // A recorder started again soon after another one must not take the
        // ports an old session (never torn down) may still be sending to.
        next = 40000 + 2 * (uint32_t)((getpid() * 2654435761u + (uint32_t)time(NULL)) % 12000);
    }
    uint16_t port = (uint16_t)next;
    next = next + 2 > 65534 ? 40000 : next + 2;
    pthread_mutex_unlock(&lock);
    return port;
}

// A UDP socket bound to port on every address of the family; -1 after
// one ERROR line.
static int rcua_init_udp_connection(uint16_t port, int family)
{
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOGF(LOG_ERROR, "socket(SOCK_DGRAM) failed: %s", strerror(errno));
        return -1;
    }
    int size = RTSP_SOCK_RCVBUF;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t len;
    if (family == AF_INET6) {
        struct sockaddr_in6 *a = (struct sockaddr_in6 *)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        len = sizeof(*a);
    } else {
        struct sockaddr_in *a = (struct sockaddr_in *)&ss;
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        len = sizeof(*a);
    }
    if (bind(fd, (struct sockaddr *)&ss, len) != 0) {
        LOGF(LOG_ERROR, "binding UDP port %d failed: %s", port, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

bool rtsp_udp_open(CRtspClient *c, int idx)
{
    RTSP_CHANNEL *ch = &c->ch[idx];
    // Sockets made for an earlier attempt are kept for the repeat.
    for (int attempt = 0; attempt < 16 && ch->rtp_fd < 0; attempt++) {
        ch->client_port = rtsp_get_udp_port();
        ch->rtp_fd = rcua_init_udp_connection(ch->client_port, c->family);
    }
    if (ch->rtp_fd < 0) {
        return false;
    }
    if (ch->rtcp_fd < 0) {
        ch->rtcp_fd = rcua_init_udp_connection((uint16_t)(ch->client_port + 1), c->family);
        if (ch->rtcp_fd < 0) {
            LOGF(LOG_WARN, "no RTCP socket on port %d: RTCP is not read", ch->client_port + 1);
        }
    }
    // The sockets are read only once the session plays (rtsp_udp_watch).
    return true;
}

// The session plays and the core has been told so: the UDP sockets are
// read from now on. A server may send RTP before or with its PLAY answer;
// those datagrams waited in the sockets and come now, after the ready
// event, so that no frame reaches a file before its media are declared.
void rtsp_udp_watch(CRtspClient *c)
{
    for (RTSP_CHANNEL &ch : c->ch) {
        int fds[2] = {ch.rtp_fd, ch.rtcp_fd};
        for (int fd : fds) {
            if (fd >= 0) {
                struct epoll_event ev;
                ev.events = EPOLLIN;
                ev.data.u64 = (uint64_t)fd;
                epoll_ctl(c->epfd, EPOLL_CTL_ADD, fd, &ev);
            }
        }
    }
}

void rtsp_udp_close(CRtspClient *c)
{
    for (RTSP_CHANNEL &ch : c->ch) {
        int *fds[2] = {&ch.rtp_fd, &ch.rtcp_fd};
        for (int *fd : fds) {
            if (*fd >= 0) {
                if (c->epfd >= 0) {
                    epoll_ctl(c->epfd, EPOLL_CTL_DEL, *fd, NULL);
                }
                close(*fd);
            }
            *fd = -1;
        }
    }
}

// The Transport header's source: its datagrams are the stream's as well
// as the server's own.
void rtsp_udp_set_source(CRtspClient *c, RTSP_CHANNEL *ch, const char *source)
{
    memset(&ch->source, 0, sizeof(ch->source));
    if (source[0] == '\0') {
        return;
    }
    if (c->family == AF_INET6) {
        struct sockaddr_in6 *a = (struct sockaddr_in6 *)&ch->source;
        if (inet_pton(AF_INET6, source, &a->sin6_addr) == 1) {
            a->sin6_family = AF_INET6;
            return;
        }
    } else {
        struct sockaddr_in *a = (struct sockaddr_in *)&ch->source;
        if (inet_pton(AF_INET, source, &a->sin_addr) == 1) {
            a->sin_family = AF_INET;
            return;
        }
    }
    LOGF(LOG_WARN, "source %s is no address of the server's family: ignored", source);
}

static bool same_host(const struct sockaddr_storage *from, const struct sockaddr_storage *addr)
{
    if (from->ss_family == AF_INET && addr->ss_family == AF_INET) {
        return ((const struct sockaddr_in *)from)->sin_addr.s_addr ==
               ((const struct sockaddr_in *)addr)->sin_addr.s_addr;
    }
    if (from->ss_family == AF_INET6 && addr->ss_family == AF_INET6) {
        return memcmp(&((const struct sockaddr_in6 *)from)->sin6_addr,
                      &((const struct sockaddr_in6 *)addr)->sin6_addr, 16) == 0;
    }
    return false;
}

// True when a datagram comes from the server or the source its SETUP
// answer named.
static bool rtsp_udp_sender_ok(CRtspClient *c, const RTSP_CHANNEL *ch,
                               const struct sockaddr_storage *from)
{
    struct sockaddr_storage server;
    memset(&server, 0, sizeof(server));
    if (c->family == AF_INET6) {
        memcpy(&server, &c->addr.ipv6, sizeof(c->addr.ipv6));
        server.ss_family = AF_INET6;
    } else {
        memcpy(&server, &c->addr.ipv4, sizeof(c->addr.ipv4));
        server.ss_family = AF_INET;
    }
    return same_host(from, &server) || same_host(from, &ch->source);
}

// The silence timer counts only the datagrams taken: strays must not keep
// a dead session alive.
bool rtsp_udp_rx(CRtspClient *c, int fd)
{
    uint8_t buf[2048];
    struct sockaddr_storage from;
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl);
    if (n < 13) {
        if (n >= 0) {
            LOGF(LOG_ERROR, "a datagram of %d bytes is too short for RTP: dropped", (int)n);
        }
        return false;
    }
    for (int i = 0; i < 2; i++) {
        RTSP_CHANNEL *ch = &c->ch[i];
        if (fd != ch->rtp_fd && fd != ch->rtcp_fd) {
            continue;
        }
        if (!rtsp_udp_sender_ok(c, ch, &from)) {
            return false; // only the server's packets are taken
        }
        if (fd == ch->rtcp_fd || (buf[1] >= 192 && buf[1] <= 210)) {
            return true; // RTCP: the server is alive
        }
        return (i == 0 ? rtsp_video_rtp(c, buf, (int)n) : rtsp_audio_rtp(c, buf, (int)n)) > 0;
    }
    return false;
}
