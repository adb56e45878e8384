// This file implements the connection of the RTMP source: the receive
// thread's lifecycle (start, the stop that wakes it in any phase, the join),
// the connect phase by phase, and the receive loop with its silence watch.
// The librtmp session's checked reads are in rtmp_session.cpp, what the
// media messages carry is read in rtmp_media.cpp.
//
// librtmp's own TLS (rtmps, rtmpts) checks no certificate in Debian's build
// (GnuTLS without verification): castkeep makes the TLS session itself
// (rtmp_tls.cpp) and librtmp speaks plain RTMP through it.
#include "sources/rtmp_client.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "base/sys_os.h"
#include "base/util.h"
#include "sources/rtmp_media.h"
#include "sources/rtmp_session.h"

#define RTMP_CONNECT_TIMEOUT_MS 10000 // TCP connect

// The client whose receive thread is the calling thread, if any.
static thread_local CRtmpClient *t_client = NULL;

bool rtmp_thread_stopping(void)
{
    return t_client != NULL && sys_wake_fired(&t_client->wake);
}

const char *rtmp_phase_name(int phase)
{
    switch (phase) {
    case RTMP_PHASE_IDLE:
        return "idle";
    case RTMP_PHASE_TCP:
        return "tcp connect";
    case RTMP_PHASE_TLS:
        return "tls handshake";
    case RTMP_PHASE_HANDSHAKE:
        return "rtmp handshake";
    case RTMP_PHASE_STARTING:
        return "connect and play";
    case RTMP_PHASE_PLAYING:
        return "playing";
    case RTMP_PHASE_CLOSING:
        return "closing";
    default:
        return "unknown";
    }
}

static void rtmp_set_phase(CRtmpClient *c, RTMP_PHASE phase)
{
    if (c->phase != phase) {
        LOGF(LOG_DEBUG, "%s -> %s", rtmp_phase_name(c->phase), rtmp_phase_name(phase));
        c->phase = phase;
    }
}

// librtmp sets its TLS context up lazily, unguarded, in the first
// RTMP_Init: done once here, before any receive thread runs.
static void rtmp_lib_once(void)
{
    RTMP *r = RTMP_Alloc();
    if (r != NULL) {
        RTMP_Init(r);
        RTMP_Free(r);
    }
}

void rtmp_init(CRtmpClient *c)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, rtmp_lib_once);
    memset(c, 0, sizeof(*c));
    c->sock = -1;
    c->tls.inner = c->tls.outer = -1;
    c->sample_rate = 44100;
    c->channels = 2;
    src_hooks_init(&c->hooks);
    sys_wake_init(&c->wake); // a failure is logged; rtmp_start refuses then
}

void rtmp_notify(CRtmpClient *c, int event)
{
    src_hooks_notify(&c->hooks, event);
}

int rtmp_deliver(CRtmpClient *c, bool video, uint8_t *data, int len, int64_t ms)
{
    if (video) {
        src_hooks_video(&c->hooks, data, len, ms);
    } else {
        src_hooks_audio(&c->hooks, data, len, ms);
    }
    return 0;
}

bool rtmp_url_for_lib(const char *url, char *out, int size)
{
    // The user info as the masking reads it: what is hidden is what goes.
    URL_PARTS u;
    if (!url_parse(url, &u)) {
        return false; // read two ways: refused at start
    }
    size_t head = u.at >= 0 ? (size_t)u.auth : 0;
    const char *rest = u.at >= 0 ? url + u.at + 1 : url;
    if (head + strlen(rest) + 1 > (size_t)size) {
        return false;
    }
    memcpy(out, url, head);
    memcpy(out + head, rest, strlen(rest) + 1);
    return true;
}

char *rtmp_url_masked(const char *url, char *out, int size)
{
    return url_mask_password(url, out, (size_t)size);
}

// Registers the connection's TCP socket with the wake-up, so that a stop
// shuts it down wherever librtmp or the TLS front blocks on it. A copy is
// registered: librtmp may close its own descriptor at any time, and the
// number must not be reused under the stop's shutdown. False (logged)
// when no copy can be made.
static bool rtmp_watch_sock(CRtmpClient *c, int fd)
{
    c->sock = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (c->sock < 0) {
        LOGF(LOG_ERROR, "no descriptor for the stop's copy of the socket: %s", strerror(errno));
        return false;
    }
    sys_wake_add_fd(&c->wake, c->sock); // shut down at once when the stop came first
    return true;
}

static void rtmp_unwatch_sock(CRtmpClient *c)
{
    if (c->sock >= 0) {
        sys_wake_del_fd(&c->wake, c->sock);
        close(c->sock);
    }
    c->sock = -1;
}

// Resolves host and connects to port (IPv4 preferred), waiting up to
// RTMP_CONNECT_TIMEOUT_MS; a stop of this client or of castkeep ends the
// wait at once. Returns a blocking socket whose sends time out alike, or
// -1 (the caller logs the failure).
static int rtmp_tcp_connect(CRtmpClient *c, const char *host, int port)
{
    int family = 0;
    int fd =
        tcp_connect_host(host, port, RTMP_CONNECT_TIMEOUT_MS, NULL, &family, sys_wake_fd(&c->wake));
    if (fd < 0) {
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

// The steps of a connection, each in its phase, up to playing: 1 playing,
// 0 a step failed in the phase the client is left in (rtmp_connect says
// which), -1 a fault logged here.
static int rtmp_link_up(CRtmpClient *c, RTMP *r, const char *host)
{
    rtmp_set_phase(c, RTMP_PHASE_TCP);
    int fd = host[0] != '\0' ? rtmp_tcp_connect(c, host, r->Link.port) : -1;
    if (fd < 0) {
        return 0;
    }
    if (!rtmp_watch_sock(c, fd)) {
        close(fd);
        return -1;
    }
    int lib_fd = fd;
    if (r->Link.protocol & RTMP_FEATURE_SSL) {
        rtmp_set_phase(c, RTMP_PHASE_TLS);
        lib_fd = rtmp_tls_start(&c->tls, fd, host, r->Link.port, RTMP_CONNECT_TIMEOUT_MS, &c->wake);
        if (lib_fd < 0) {
            return 0;
        }
        r->Link.protocol &= ~RTMP_FEATURE_SSL; // TLS is ours; librtmp speaks plain RTMP
    }
    struct timeval tv = {RTMP_NODATA_MS / 1000, 0};
    setsockopt(lib_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    r->m_sb.sb_socket = lib_fd; // closed by RTMP_Close from here on
    rtmp_set_phase(c, RTMP_PHASE_HANDSHAKE);
    if (sys_wake_fired(&c->wake) || !RTMP_Connect1(r, NULL)) {
        return 0;
    }
    rtmp_set_phase(c, RTMP_PHASE_STARTING);
    if (!rtmp_session_start_playing(r)) {
        return 0;
    }
    rtmp_set_phase(c, RTMP_PHASE_PLAYING);
    return 1;
}

// Connects and starts playing; NULL (logged) when that fails. A failure
// that a stop caused is no fault of the server and is said to be a stop.
static RTMP *rtmp_connect(CRtmpClient *c, char *liburl)
{
    char masked[1024];
    rtmp_url_masked(c->url, masked, sizeof(masked));
    RTMP *r = rtmp_session_new(liburl, masked);
    if (r == NULL) {
        return NULL;
    }
    char host[256];
    int hl = r->Link.hostname.av_len < (int)sizeof(host) ? r->Link.hostname.av_len : 0;
    memcpy(host, r->Link.hostname.av_val, (size_t)hl);
    host[hl] = '\0';
    int up = rtmp_link_up(c, r, host);
    if (up == 1) {
        LOGF(LOG_INFO, "playing %s", masked);
        return r;
    }
    if (up == 0 && (sys_wake_fired(&c->wake) || sys_os_stop_pending())) {
        LOGF(LOG_INFO, "stop asked: connect given up. url=%s", masked);
    } else if (up == 0 && c->phase == RTMP_PHASE_TLS) {
        LOGF(LOG_ERROR, "TLS to %s refused. url=%s", host, masked);
    } else if (up == 0 && c->phase == RTMP_PHASE_STARTING) {
        LOGF(LOG_ERROR, "RTMP_ConnectStream failed. url=%s", masked);
    } else if (up == 0) {
        LOGF(LOG_ERROR, "RTMP_Connect failed. url=%s", masked); // tcp connect, rtmp handshake
    }
    rtmp_set_phase(c, RTMP_PHASE_CLOSING);
    rtmp_session_free(r);
    return NULL;
}

// Reads messages until the connection ends, the stop, a fault or silence.
// Returns the event that ends it.
static int rtmp_play(CRtmpClient *c, RTMP *r)
{
    RTMPPacket pkt;
    memset(&pkt, 0, sizeof(pkt));
    c->last_media_ms = sys_os_get_ms();
    int event = RTMP_EVE_STOPPED;
    while (!sys_wake_fired(&c->wake)) {
        if (!RTMP_IsConnected(r)) {
            LOGF(LOG_INFO, "the server closed the stream");
            break;
        }
        int got = rtmp_session_read(r, &pkt);
        if (got < 0) {
            break;
        }
        if (sys_os_get_ms() - c->last_media_ms >= RTMP_NODATA_MS) {
            LOGF(LOG_WARN, "no media for %d s: reconnecting", RTMP_NODATA_MS / 1000);
            event = RTMP_EVE_NODATA;
            break;
        }
        if (!got) {
            // A read that failed leaves librtmp's chunk state undefined (a
            // time-out mid-message, or bytes that are no RTMP): the
            // connection is made again.
            if (!sys_wake_fired(&c->wake)) {
                LOGF(LOG_WARN, "reading from the server failed: reconnecting");
            }
            rtmp_session_drop(r, &pkt);
            break;
        }
        if (!RTMPPacket_IsReady(&pkt)) {
            continue;
        }
        int ret = 0;
        const uint8_t *body = (const uint8_t *)pkt.m_body;
        int len = (int)pkt.m_nBodySize;
        if (len > 0 && rtmp_session_is_media(pkt.m_packetType)) {
            ret = rtmp_media_message(c, pkt.m_packetType, body, len, pkt.m_nTimeStamp);
        } else if (len > 0 && pkt.m_packetType == RTMP_PACKET_TYPE_FLASH_VIDEO) {
            ret = rtmp_media_aggregate(c, body, len, pkt.m_nTimeStamp);
        } else if (len > 0 && !rtmp_session_command(r, &pkt)) {
            ret = -1; // control and commands: pings, chunk size, status
        }
        RTMPPacket_Free(&pkt);
        memset(&pkt, 0, sizeof(pkt));
        if (ret < 0) {
            break;
        }
    }
    rtmp_session_drop(r, &pkt);
    return event;
}

// One run of the receive thread: a connection from the connect to its
// end, then the event that ended it (the core restarts the source).
static void *rtmp_rx_thread(void *arg)
{
    CRtmpClient *c = (CRtmpClient *)arg;
    t_client = c;
    rtmp_notify(c, RTMP_EVE_CONNECTING);
    rtmp_media_reset(c);
    int event = RTMP_EVE_CONNFAIL;
    char *liburl = (char *)malloc(sizeof(c->url));
    RTMP *r = NULL;
    if (liburl != NULL && rtmp_url_for_lib(c->url, liburl, (int)sizeof(c->url)) &&
        !sys_wake_fired(&c->wake)) {
        r = rtmp_connect(c, liburl);
    }
    if (r != NULL) {
        event = rtmp_play(c, r);
        rtmp_set_phase(c, RTMP_PHASE_CLOSING);
        if (sys_wake_fired(&c->wake)) {
            r->m_stream_id = 0; // stopped: no goodbye on the shut connection
        }
        rtmp_unwatch_sock(c);
        rtmp_session_free(r);
    }
    rtmp_unwatch_sock(c);
    rtmp_tls_stop(&c->tls);
    rtmp_set_phase(c, RTMP_PHASE_IDLE);
    rtmp_notify(c, event);
    free(liburl);
    t_client = NULL;
    __atomic_store_n(&c->thread_alive, 0, __ATOMIC_SEQ_CST);
    return NULL;
}

// Wakes the receive thread wherever it waits and joins it; nothing when
// none was started.
static void rtmp_end_thread(CRtmpClient *c)
{
    if (c->rx.started) {
        sys_wake_fire(&c->wake);
        sys_thread_join(&c->rx);
    }
}

bool rtmp_start(CRtmpClient *c, const SRC_HOOKS *hooks, const char *url, const char *user,
                const char *pass)
{
    src_hooks_set(&c->hooks, hooks);
    char masked[1024];
    if (url == NULL) {
        return false;
    }
    rtmp_url_masked(url, masked, sizeof(masked));
    if (strlen(url) >= sizeof(c->url)) {
        LOGF(LOG_ERROR, "url longer than %d characters: %s", (int)sizeof(c->url) - 1, masked);
        return false;
    }
    if (sys_wake_fd(&c->wake) < 0) {
        LOGF(LOG_ERROR, "the client has no wake-up: not started. url=%s", masked);
        return false;
    }
    rtmp_end_thread(c);
    sys_wake_reset(&c->wake);
    str_copy(c->url, sizeof(c->url), url);
    str_copy(c->user, sizeof(c->user), user != NULL ? user : "");
    str_copy(c->pass, sizeof(c->pass), pass != NULL ? pass : "");
    c->thread_alive = 1;
    if (sys_thread_start(&c->rx, rtmp_rx_thread, c, __func__) != 0) {
        c->thread_alive = 0;
        return false;
    }
    return true;
}

void rtmp_stop(CRtmpClient *c)
{
    if (c->hooks.lock == NULL) {
        return; // never initialised, or destroyed
    }
    src_hooks_clear(&c->hooks);
    rtmp_end_thread(c);
}

void rtmp_destroy(CRtmpClient *c)
{
    rtmp_stop(c);
    rtmp_media_free_held(c);
    free(c->frame);
    c->frame = NULL;
    c->frame_cap = 0;
    if (c->hooks.lock != NULL) {
        src_hooks_deinit(&c->hooks);
        sys_wake_deinit(&c->wake);
    }
}
