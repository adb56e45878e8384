// This file implements the SRT source's connection: the caller socket
// through libsrt, the receive thread with its silence detection, and the
// one way it ends (a stop wakes it wherever it waits and joins it).
//
// libsrt brings <syslog.h>, whose level names clash with ours: it comes
// first, its error level is kept under a name of our own, and our log's
// names replace syslog's.
#include <srt/srt.h>
static const int g_srt_log_level = LOG_ERR;
#undef LOG_DEBUG
#undef LOG_INFO
#undef LOG_WARN
#undef LOG_ERROR

#include "sources/srt_client.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/util.h"
#include "sources/ts_frames.h"

#define SRT_RECV_MAX 1500 // larger than any SRT live message (1456 bytes)
// Longest wait for a message; a silent second counts towards the no-data
// time-out. A stop does not wait it out: the wake-up is in the same epoll.
#define SRT_EPOLL_WAIT_MS 1000
// Messages come a few TS packets at a time, hundreds a second, and waking
// for each costs more than handling it (libsrt's threads then signal a
// waiting reader for every one, too): after a pass the thread rests this
// long, and the next pass takes all that came meanwhile. libsrt holds it:
// 100 ms of a 6 Mbit/s stream is 75 KB of its 10 MB buffer.
#define SRT_REST_MS 100
// Step of the wait for a connect to settle (the wake-up ends it at once).
#define SRT_CONNECT_STEP_MS 100

// libsrt's own log goes into ours (it writes to stderr otherwise).
static void srt_log_bridge(void *opaque, int level, const char *file, int line, const char *area,
                           const char *message)
{
    (void)opaque;
    (void)level;
    (void)file;
    (void)line;
    (void)area;
    size_t n = strlen(message);
    while (n > 0 && (message[n - 1] == '\n' || message[n - 1] == '\r')) {
        n--;
    }
    LOGF(LOG_DEBUG, "libsrt: %.*s", (int)n, message);
}

void srt_notify(CSrtClient *c, int event)
{
    src_hooks_notify(&c->hooks, event);
}

const char *srt_state_name(SRT_STATE s)
{
    switch (s) {
    case SRT_STATE_IDLE:
        return "idle";
    case SRT_STATE_CONNECTING:
        return "connecting";
    case SRT_STATE_RECEIVING:
        return "receiving";
    case SRT_STATE_NODATA:
        return "no data";
    case SRT_STATE_ENDED:
        return "ended";
    }
    return "unknown";
}

static void srt_set_state(CSrtClient *c, SRT_STATE s)
{
    if (c->state != s) {
        LOGF(LOG_DEBUG, "%s:%d %s -> %s", c->host, c->port, srt_state_name(c->state),
             srt_state_name(s));
        c->state = s;
    }
}

void srt_init(CSrtClient *c)
{
    memset(c, 0, sizeof(*c));
    c->sample_rate = 44100;
    c->channels = 2;
    c->rx_timeout = 10;
    c->latency = -1;
    c->video_pid = c->audio_pid = -1;
    c->unrec_audio_pid = c->unrec_video_pid = -1;
    src_hooks_init(&c->hooks);
    // Without an eventfd (logged) a stop still ends the thread, within
    // one wait for a message.
    sys_wake_init(&c->wake);
    ts_parser_init(&c->ts);
    ts_parser_set_callback(&c->ts, srt_on_pes, srt_want_stream, c);
    srt_startup();
    srt_setloghandler(NULL, srt_log_bridge);
    srt_setloglevel(g_srt_log_level);
}

void srt_set_rx_timeout(CSrtClient *c, int seconds)
{
    c->rx_timeout = seconds > 0 ? seconds : 10;
}

static bool srt_set_opt(int sock, SRT_SOCKOPT opt, const void *v, int len, const char *name)
{
    if (srt_setsockopt(sock, 0, opt, v, len) == 0) {
        return true;
    }
    LOGF(LOG_ERROR, "srt_setsockopt %s failure. err=%s", name, srt_getlasterror_str());
    return false;
}

// Sets the socket's options from the URL.
static bool srt_set_options(CSrtClient *c, int sock)
{
    if (!srt_set_opt(sock, SRTO_STREAMID, c->streamid, (int)strlen(c->streamid), "SRTO_STREAMID")) {
        return false;
    }
    if (c->latency >= 0 &&
        !srt_set_opt(sock, SRTO_LATENCY, &c->latency, sizeof(int), "SRTO_LATENCY")) {
        return false;
    }
    if (c->passphrase[0] != '\0') {
        if (c->pbkeylen > 0 &&
            !srt_set_opt(sock, SRTO_PBKEYLEN, &c->pbkeylen, sizeof(int), "SRTO_PBKEYLEN")) {
            return false;
        }
        if (!srt_set_opt(sock, SRTO_PASSPHRASE, c->passphrase, (int)strlen(c->passphrase),
                         "SRTO_PASSPHRASE")) {
            return false;
        }
    }
    return true;
}

// Puts the stop's eventfd into an epoll, so that a wait there ends when
// the stop comes; false when there is none (the wait then ends by its
// time-out).
static bool srt_epoll_add_wake(CSrtClient *c, int ep)
{
    int fd = sys_wake_fd(&c->wake);
    int modes = SRT_EPOLL_IN;
    if (fd < 0) {
        return false; // no eventfd: said once by sys_wake_init
    }
    if (srt_epoll_add_ssock(ep, fd, &modes) != 0) {
        LOGF(LOG_WARN, "srt_epoll_add_ssock failed, %s: a stop waits for the poll's end",
             srt_getlasterror_str());
        return false;
    }
    return true;
}

// Waits up to ms for a socket of ep or for the stop: what srt_epoll_wait
// returns (-1 with SRT_ETIMEOUT on time-out). want_read: the socket is
// waited for to read, else to write (a connect).
static int srt_epoll_wait_or_stop(int ep, bool want_read, int ms, int *ready)
{
    SRTSOCKET socks[1];
    SYSSOCKET woke[1];
    int rn = 1, wn = 1;
    int ret = want_read ? srt_epoll_wait(ep, socks, &rn, NULL, NULL, ms, woke, &wn, NULL, NULL)
                        : srt_epoll_wait(ep, NULL, NULL, socks, &rn, ms, woke, &wn, NULL, NULL);
    *ready = ret < 0 ? 0 : rn;
    return ret;
}

// Connects without blocking, so that a stop of the source or of castkeep
// ends a connect to a silent peer at once, not after its time-out:
// 1 connected, 0 failed, SOCK_WAIT_STOP stopped.
static int srt_connect_wait(CSrtClient *c, int sock, const struct sockaddr *sa, int sa_len)
{
    int conn_ms = 3000;
    int len = sizeof(conn_ms);
    srt_getsockflag(sock, SRTO_CONNTIMEO, &conn_ms, &len);
    bool no = false;
    int ep = srt_epoll_create();
    int modes = SRT_EPOLL_OUT | SRT_EPOLL_ERR;
    if (ep < 0 || srt_setsockflag(sock, SRTO_RCVSYN, &no, sizeof(no)) != 0 ||
        srt_epoll_add_usock(ep, sock, &modes) != 0 || srt_connect(sock, sa, sa_len) == SRT_ERROR) {
        if (ep >= 0) {
            srt_epoll_release(ep);
        }
        return 0;
    }
    srt_epoll_add_wake(c, ep);
    // The library ends the attempt after conn_ms itself; the bound here
    // only guards against a state that never settles.
    uint32_t t0 = sys_os_get_ms();
    int ret = 0;
    for (;;) {
        if (sys_wake_fired(&c->wake) || sys_os_stop_pending()) {
            ret = SOCK_WAIT_STOP;
            break;
        }
        SRT_SOCKSTATUS st = srt_getsockstate(sock);
        if (st == SRTS_CONNECTED) {
            ret = 1;
            break;
        }
        if (st != SRTS_CONNECTING || sys_os_get_ms() - t0 > (uint32_t)conn_ms + 1000) {
            break;
        }
        int ready;
        srt_epoll_wait_or_stop(ep, false, SRT_CONNECT_STEP_MS, &ready);
    }
    srt_epoll_release(ep);
    return ret;
}

// srt_connect: connects the caller socket; on success c->socket and
// c->epoll are set. Every failure is one line here.
static bool srt_connect(CSrtClient *c)
{
    srt_notify(c, SRT_EVE_CONNECTING);
    NET_ADDR addr;
    if (!host_resolve(c->host, 1, &addr) || (!addr.has_ipv4 && !addr.has_ipv6)) {
        LOGF(LOG_ERROR, "invalid ip %s", c->host);
        return false;
    }
    struct sockaddr_storage sa;
    int sa_len;
    memset(&sa, 0, sizeof(sa));
    if (addr.has_ipv4) {
        addr.ipv4.sin_port = htons((uint16_t)c->port);
        memcpy(&sa, &addr.ipv4, sizeof(addr.ipv4));
        sa_len = sizeof(addr.ipv4);
    } else {
        addr.ipv6.sin6_port = htons((uint16_t)c->port);
        memcpy(&sa, &addr.ipv6, sizeof(addr.ipv6));
        sa_len = sizeof(addr.ipv6);
    }
    int sock = srt_create_socket();
    if (sock == SRT_INVALID_SOCK) {
        LOGF(LOG_ERROR, "srt_create_socket failure. err=%s", srt_getlasterror_str());
        return false;
    }
    if (!srt_set_options(c, sock)) {
        srt_close(sock);
        return false;
    }
    int r = srt_connect_wait(c, sock, (struct sockaddr *)&sa, sa_len);
    if (r != 1) {
        // Why, naming passphrase trouble plainly.
        int reason = srt_getrejectreason(sock);
        if (r == SOCK_WAIT_STOP) {
            LOGF(LOG_INFO, "stop asked: connect to %s:%d given up", c->host, c->port);
        } else if (reason == SRT_REJ_BADSECRET) {
            LOGF(LOG_ERROR, "wrong passphrase for %s:%d: the peer refused the key", c->host,
                 c->port);
        } else if (reason == SRT_REJ_UNSECURE) {
            LOGF(LOG_ERROR, "%s:%d: %s", c->host, c->port,
                 c->passphrase[0] != '\0' ? "the peer does not encrypt but a passphrase is set"
                                          : "the peer encrypts: a passphrase is needed");
        } else {
            LOGF(LOG_ERROR, "srt_connect failure. ip=%s, port=%d", c->host, c->port);
            LOGF(LOG_INFO, "%s", srt_rejectreason_str(reason));
        }
        srt_close(sock);
        return false;
    }
    int32_t km = SRT_KM_S_UNSECURED;
    int km_len = sizeof(km);
    if (c->passphrase[0] != '\0' && srt_getsockflag(sock, SRTO_KMSTATE, &km, &km_len) == 0 &&
        (km == SRT_KM_S_BADSECRET || km == SRT_KM_S_NOSECRET)) {
        LOGF(LOG_ERROR, "wrong passphrase for %s:%d: the stream cannot be decrypted", c->host,
             c->port);
        srt_close(sock);
        return false;
    }
    int ep = srt_epoll_create();
    int modes = SRT_EPOLL_IN | SRT_EPOLL_ERR;
    if (ep < 0 || srt_epoll_add_usock(ep, sock, &modes) != 0) {
        LOGF(LOG_ERROR, "srt_epoll_add_usock failed, epoll=%d, fd=%d, modes=%d, %s", ep, sock,
             modes, srt_getlasterror_str());
        if (ep >= 0) {
            srt_epoll_release(ep);
        }
        srt_close(sock);
        return false;
    }
    srt_epoll_add_wake(c, ep);
    c->socket = sock;
    c->epoll = ep;
    LOGF(LOG_INFO, "connected to %s:%d", c->host, c->port);
    return true;
}

// Closes what srt_connect made.
static void srt_release(CSrtClient *c)
{
    if (c->socket != 0) {
        srt_close(c->socket);
        c->socket = 0;
    }
    if (c->epoll != 0) {
        srt_epoll_release(c->epoll);
        c->epoll = 0;
    }
}

// Packets SRT gave up on (too late to be sent again) leave a gap in its
// sequence numbers: the pictures and sound they belonged to are damaged,
// whatever their continuity counters say.
static void srt_check_sequence(CSrtClient *c, int32_t seq)
{
    if (seq < 0) {
        return; // not told
    }
    if (c->have_seq) {
        uint32_t lost = ((uint32_t)seq - (uint32_t)c->last_seq - 1u) & 0x7FFFFFFFu;
        if (lost != 0 && lost < 0x40000000u) {
            LOGF(LOG_WARN, "%u packets lost on the link, damaged PES dropped", lost);
            ts_parser_lost(&c->ts);
        }
    }
    c->last_seq = seq;
    c->have_seq = 1;
}

// Reads every message waiting; false when the connection is gone.
static bool srt_read_messages(CSrtClient *c, int *idle)
{
    uint8_t buf[SRT_RECV_MAX];
    for (;;) {
        SRT_MSGCTRL mc = srt_msgctrl_default;
        int n = srt_recvmsg2(c->socket, (char *)buf, sizeof(buf), &mc);
        if (n < 0) {
            int err = srt_getlasterror(NULL);
            if (err == SRT_EASYNCRCV) {
                return true;
            }
            SRT_SOCKSTATUS st = srt_getsockstate(c->socket);
            if (st == SRTS_BROKEN || st == SRTS_CLOSED || st == SRTS_NONEXIST) {
                return false;
            }
            LOGF(LOG_WARN, "srt_recvmsg failed, sock=%d, ret=%d, err=%s", c->socket, n,
                 srt_getlasterror_str());
            return true;
        }
        if (n == 0) {
            return true;
        }
        if (c->state == SRT_STATE_NODATA) {
            srt_notify(c, SRT_EVE_RESUME);
            srt_set_state(c, SRT_STATE_RECEIVING);
        }
        *idle = 0;
        srt_check_sequence(c, mc.pktseq);
        srt_feed(c, buf, n);
        if (c->reconnect) {
            return false;
        }
    }
}

// rx_thread: the receive thread of one start. It connects, reads until
// the connection ends or the stop fires, and releases the socket.
static void *rx_thread(void *arg)
{
    CSrtClient *c = (CSrtClient *)arg;
    srt_frames_reset(c);
    c->have_seq = 0;
    srt_set_state(c, SRT_STATE_CONNECTING);
    if (!srt_connect(c)) {
        if (!sys_wake_fired(&c->wake)) {
            srt_notify(c, SRT_EVE_CONNFAIL);
        }
        srt_set_state(c, SRT_STATE_ENDED);
        return NULL;
    }
    srt_set_state(c, SRT_STATE_RECEIVING);
    int idle = 0;
    while (!sys_wake_fired(&c->wake)) {
        int rn;
        int ret = srt_epoll_wait_or_stop(c->epoll, true, SRT_EPOLL_WAIT_MS, &rn);
        if (ret < 0) {
            int err = srt_getlasterror(NULL);
            if (err != SRT_ETIMEOUT) {
                LOGF(LOG_ERROR, "srt_epoll_wait failed. err=%d", err);
                break;
            }
            if (++idle >= c->rx_timeout && c->state != SRT_STATE_NODATA) {
                LOGF(LOG_WARN, "nothing received from %s:%d for %d s: connecting again", c->host,
                     c->port, idle);
                srt_notify(c, SRT_EVE_NODATA);
                srt_set_state(c, SRT_STATE_NODATA);
            }
            continue;
        }
        if (rn <= 0) {
            continue; // the stop's wake-up: the loop's test ends it
        }
        SRT_SOCKSTATUS st = srt_getsockstate(c->socket);
        if (st == SRTS_BROKEN || st == SRTS_CLOSED || st == SRTS_NONEXIST) {
            LOGF(LOG_INFO, "the peer closed the connection");
            srt_epoll_remove_usock(c->epoll, c->socket);
            break;
        }
        if (!srt_read_messages(c, &idle)) {
            if (!c->reconnect) {
                LOGF(LOG_INFO, "the connection broke");
            }
            srt_epoll_remove_usock(c->epoll, c->socket);
            break;
        }
        if (idle == 0) {
            sys_wake_wait(&c->wake, SRT_REST_MS); // a stop cuts the rest short
        }
    }
    srt_notify(c, SRT_EVE_STOPPED);
    srt_release(c);
    srt_set_state(c, SRT_STATE_ENDED);
    LOGF(LOG_DEBUG, "exit");
    return NULL;
}

bool srt_start(CSrtClient *c, const SRC_HOOKS *hooks, const char *url, const char *user,
               const char *pass)
{
    src_hooks_set(&c->hooks, hooks);
    if (url == NULL || !srt_parse_url(c, url)) {
        return false;
    }
    if (c->thread.started) {
        // The thread of the last start (ended, or ending now) is joined
        // before another is made.
        sys_wake_fire(&c->wake);
        sys_thread_join(&c->thread);
        srt_release(c);
    }
    str_copy(c->url, sizeof(c->url), url);
    str_copy(c->user, sizeof(c->user), user != NULL ? user : "");
    str_copy(c->password, sizeof(c->password), pass != NULL ? pass : "");
    char masked[512];
    // The stream id names the stream and goes in clear in the handshake
    // (the passphrase encrypts only the payload); it is shown as every
    // printed URL shows it (url_mask_password hides options named as
    // secrets, and the stream id is none).
    char id[sizeof(c->streamid) + 8];
    LOGF(LOG_INFO, "url=%s, ip=%s, port=%d, streamid=%s",
         url_mask_password(url, masked, sizeof(masked)), c->host, c->port,
         url_mask_streamid(c->streamid, id, sizeof(id)));
    sys_wake_reset(&c->wake);
    c->state = SRT_STATE_IDLE;
    return sys_thread_start(&c->thread, rx_thread, c, __func__) == 0;
}

bool srt_stop(CSrtClient *c)
{
    src_hooks_clear(&c->hooks);
    // The thread wakes from any wait (connect, message, rest) and ends;
    // the socket and the epoll are released once it has.
    sys_wake_fire(&c->wake);
    sys_thread_join(&c->thread);
    srt_release(c);
    c->state = SRT_STATE_IDLE;
    c->video_signalled = 0;
    c->audio_signalled = 0;
    return true;
}

void srt_destroy(CSrtClient *c)
{
    srt_stop(c);
    ts_parser_deinit(&c->ts);
    free(c->hold);
    c->hold = NULL;
    c->hold_cap = c->hold_len = 0;
    src_hooks_deinit(&c->hooks);
    sys_wake_deinit(&c->wake);
    srt_cleanup();
}
