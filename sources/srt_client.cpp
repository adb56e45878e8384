// This file implements the SRT source: the caller connection through
// libsrt, the receive thread with its silence detection, and the hand-off
// of demultiplexed frames to the core.
//
// Frames are held back at the start of a connection until every stream the
// PMT lists (one video, one AAC) has shown its first frame, so that the
// core declares all media to a file before the first frame is written.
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
#include <strings.h>

#include "base/log.h"
#include "base/util.h"
#include "bitstream/nalu.h"
#include "media/audio_codec.h"

#define SRT_RECV_MAX 1500    // larger than any SRT live message (1456 bytes)
#define SRT_EPOLL_WAIT_MS 1000
// Messages come a few TS packets at a time, hundreds a second, and waking
// for each costs more than handling it (libsrt's threads then signal a
// waiting reader for every one, too): after a pass the thread rests this
// long, and the next pass takes all that came meanwhile. libsrt holds it:
// 100 ms of a 6 Mbit/s stream is 75 KB of its 10 MB buffer.
#define SRT_REST_MS 100
#define SRT_LATENCY_MAX 60000
// Interval taken for pictures without a time before one was learnt (25/s).
#define SRT_PICTURE_GUESS_90K 3600

// Kinds of held frames.
#define HOLD_VIDEO 1
#define HOLD_AUDIO 2
#define SRT_HOLD_HDR 13 // kind, time, length, when it came

static const int g_aac_rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};

// libsrt's own log goes into ours (it writes to stderr otherwise).
static void srt_log_bridge(void *opaque, int level, const char *file, int line, const char *area,
                           const char *message)
{
    (void)opaque;
    (void)file;
    (void)line;
    (void)area;
    size_t n = strlen(message);
    while (n > 0 && (message[n - 1] == '\n' || message[n - 1] == '\r')) {
        n--;
    }
    log_print(LOG_DEBUG, "%s, %.*s\r\n", "libsrt", (int)n, message);
}

static void srt_notify(CSrtClient *c, int event)
{
    sys_os_mutex_enter(c->cb_mutex);
    if (c->notify_cb != NULL) {
        c->notify_cb(event, c->user_data);
    }
    sys_os_mutex_leave(c->cb_mutex);
}

static bool srt_want_stream(int type, int pid, void *user);

void srt_init(CSrtClient *c)
{
    memset(c, 0, sizeof(*c));
    c->sample_rate = 44100;
    c->channels = 2;
    c->rx_timeout = 10;
    c->latency = -1;
    c->video_pid = c->audio_pid = -1;
    c->unrec_audio_pid = c->unrec_video_pid = -1;
    c->cb_mutex = sys_os_create_mutex();
    ts_parser_init(&c->ts);
    ts_parser_set_callback(&c->ts, srt_on_pes, srt_want_stream, c);
    srt_startup();
    srt_setloghandler(NULL, srt_log_bridge);
    srt_setloglevel(g_srt_log_level);
}

void srt_set_notify_cb(CSrtClient *c, SRT_NOTIFY_CB cb, void *user)
{
    sys_os_mutex_enter(c->cb_mutex);
    c->notify_cb = cb;
    c->user_data = user;
    sys_os_mutex_leave(c->cb_mutex);
}

void srt_set_video_cb(CSrtClient *c, SRT_VIDEO_CB cb)
{
    sys_os_mutex_enter(c->cb_mutex);
    c->video_cb = cb;
    sys_os_mutex_leave(c->cb_mutex);
}

void srt_set_audio_cb(CSrtClient *c, SRT_AUDIO_CB cb)
{
    sys_os_mutex_enter(c->cb_mutex);
    c->audio_cb = cb;
    sys_os_mutex_leave(c->cb_mutex);
}

void srt_set_rx_timeout(CSrtClient *c, int seconds)
{
    c->rx_timeout = seconds > 0 ? seconds : 10;
}

// Decodes one option value into out (size bytes); false when it is longer.
static bool srt_opt_value(const char *v, int vlen, char *out, int size)
{
    if (vlen >= size) {
        return false; // decoding never lengthens a value, but may shorten it
    }
    url_decode(out, v, vlen);
    return true;
}

// A whole decimal number in [lo, hi], else -1.
static int srt_opt_int(const char *v, int vlen, int lo, int hi)
{
    if (vlen < 1 || vlen > 9) {
        return -1;
    }
    int n = 0;
    for (int i = 0; i < vlen; i++) {
        if (v[i] < '0' || v[i] > '9') {
            return -1;
        }
        n = n * 10 + (v[i] - '0');
    }
    return n >= lo && n <= hi ? n : -1;
}

// One option of the query; false when its value cannot be used.
static bool srt_read_option(CSrtClient *c, const char *key, int klen, const char *v, int vlen,
                            char *unknown, int unknown_size, int *unknown_off)
{
    auto is = [&](const char *name) {
        return (int)strlen(name) == klen && strncasecmp(key, name, (size_t)klen) == 0;
    };
    if (is("streamid")) {
        if (!srt_opt_value(v, vlen, c->streamid, sizeof(c->streamid))) {
            log_print(LOG_ERROR, "%s, streamid longer than %d characters\r\n", "srt_start",
                      SRT_STREAMID_MAX);
            return false;
        }
    } else if (is("passphrase")) {
        char tmp[SRT_PASSPHRASE_MAX + 1];
        int n = 0;
        if (srt_opt_value(v, vlen, tmp, sizeof(tmp))) {
            n = (int)strlen(tmp);
        }
        if (n < SRT_PASSPHRASE_MIN || n > SRT_PASSPHRASE_MAX) {
            log_print(LOG_ERROR, "%s, passphrase must have %d to %d characters\r\n", "srt_start",
                      SRT_PASSPHRASE_MIN, SRT_PASSPHRASE_MAX);
            return false;
        }
        memcpy(c->passphrase, tmp, sizeof(tmp));
    } else if (is("pbkeylen")) {
        int n = srt_opt_int(v, vlen, 0, 32);
        if (n != 0 && n != 16 && n != 24 && n != 32) {
            log_print(LOG_ERROR, "%s, pbkeylen must be 16, 24 or 32, not %.*s\r\n", "srt_start",
                      vlen > 16 ? 16 : vlen, v);
            return false;
        }
        c->pbkeylen = n;
    } else if (is("latency")) {
        int n = srt_opt_int(v, vlen, 0, SRT_LATENCY_MAX);
        if (n < 0) {
            log_print(LOG_ERROR, "%s, latency must be 0 to %d ms, not %.*s\r\n", "srt_start",
                      SRT_LATENCY_MAX, vlen > 16 ? 16 : vlen, v);
            return false;
        }
        c->latency = n;
    } else if (!(is("mode") && vlen == 6 && strncasecmp(v, "caller", 6) == 0)) {
        // Only the name is kept for the log: values may be secrets.
        str_appendf(unknown, unknown_size, unknown_off, "%s%.*s", *unknown_off > 0 ? ", " : "",
                    klen > 32 ? 32 : klen, key);
    }
    return true;
}

bool srt_parse_url(CSrtClient *c, const char *url)
{
    char scheme[32], host[100];
    int port = -1;
    bool fit =
        url_split(url, scheme, sizeof(scheme), NULL, 0, NULL, 0, host, sizeof(host), &port, NULL, 0);
    if (!fit) {
        log_print(LOG_ERROR, "%s, the URL's host is longer than %d characters, not connected\r\n",
                  "srt_start", (int)sizeof(host) - 1);
        return false;
    }
    if (strcasecmp(scheme, "srt") != 0 || port <= 0 || port > 65535 || host[0] == '\0') {
        return false;
    }
    str_copy(c->host, sizeof(c->host), host);
    c->port = port;
    c->streamid[0] = '\0';
    c->passphrase[0] = '\0';
    c->pbkeylen = 0;
    c->latency = -1;
    // The options are read as the masking of printed URLs reads them: a
    // passphrase the masking would miss is never taken.
    URL_PARTS u;
    url_parse(url, &u);
    const char *pos = u.query >= 0 ? url + u.query + 1 : url + u.end;
    char unknown[256] = "";
    int unknown_off = 0;
    URL_OPTION opt;
    while (url_query_next(&pos, url + u.end, &opt)) {
        char key[32];
        url_option_key(&opt, key, sizeof(key));
        const char *v = opt.value_len >= 0 ? opt.value : opt.key + opt.key_len;
        if (!srt_read_option(c, key, (int)strlen(key), v, opt.value_len >= 0 ? opt.value_len : 0,
                             unknown, sizeof(unknown), &unknown_off)) {
            return false;
        }
    }
    if (unknown_off > 0 && !c->opts_logged) {
        log_print(LOG_WARN, "%s, URL options not used by this source, ignored: %s\r\n",
                  "srt_start", unknown);
    }
    c->opts_logged = 1;
    return true;
}

// A new connection: every stream is learnt again.
static void srt_reset_connection(CSrtClient *c)
{
    ts_parser_reset(&c->ts);
    c->video_pid = c->audio_pid = -1;
    c->video_type = 0;
    c->ready = 0;
    c->hold_len = 0;
    c->hold_since = 0;
    c->vps_len = c->sps_len = c->pps_len = 0;
    c->video_codec = 0;
    c->audio_codec = 0;
    c->audio_cfg_len = 0;
    c->have_vts = c->have_ats = 0;
    c->have_vstamp = 0;
    c->v_unstamped = 0;
    c->v_interval = 0;
    c->have_vref = 0;
    c->have_anchor = 0;
    c->video_frames = 0;
    c->have_seq = 0;
    c->frame_rate = 0;
    c->late_logged = 0;
    c->reconnect = 0;
    c->data_since = 0;
    c->streams_checked = 0;
    c->unrec_audio_pid = c->unrec_video_pid = -1;
    c->unrec_audio_type = c->unrec_video_type = 0;
}

static bool srt_set_opt(int sock, SRT_SOCKOPT opt, const void *v, int len, const char *name)
{
    if (srt_setsockopt(sock, 0, opt, v, len) == 0) {
        return true;
    }
    log_print(LOG_ERROR, "%s, srt_setsockopt %s failure. err=%s\r\n", "srt_connect", name,
              srt_getlasterror_str());
    return false;
}

// Sets the socket's options from the URL.
static bool srt_set_options(CSrtClient *c, int sock)
{
    if (!srt_set_opt(sock, SRTO_STREAMID, c->streamid, (int)strlen(c->streamid),
                     "SRTO_STREAMID")) {
        return false;
    }
    if (c->latency >= 0 && !srt_set_opt(sock, SRTO_LATENCY, &c->latency, sizeof(int),
                                        "SRTO_LATENCY")) {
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

// Logs why a connect failed, naming passphrase trouble plainly.
static void srt_log_connect_failure(CSrtClient *c, int sock)
{
    int reason = srt_getrejectreason(sock);
    if (reason == SRT_REJ_BADSECRET) {
        log_print(LOG_ERROR, "%s, wrong passphrase for %s:%d: the peer refused the key\r\n",
                  "srt_connect", c->host, c->port);
    } else if (reason == SRT_REJ_UNSECURE) {
        log_print(LOG_ERROR, "%s, %s:%d: %s\r\n", "srt_connect", c->host, c->port,
                  c->passphrase[0] != '\0' ? "the peer does not encrypt but a passphrase is set"
                                           : "the peer encrypts: a passphrase is needed");
    } else {
        log_print(LOG_ERROR, "%s, srt_connect failure. ip=%s, port=%d\r\n", "srt_connect", c->host,
                  c->port);
        log_print(LOG_INFO, "%s, %s\r\n", "srt_connect", srt_rejectreason_str(reason));
    }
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
    // The library ends the attempt after conn_ms itself; the bound here
    // only guards against a state that never settles.
    uint32_t t0 = sys_os_mono_ms();
    int ret = 0;
    for (;;) {
        if (!c->running || sys_os_stop_pending()) {
            ret = SOCK_WAIT_STOP;
            break;
        }
        SRT_SOCKSTATUS st = srt_getsockstate(sock);
        if (st == SRTS_CONNECTED) {
            ret = 1;
            break;
        }
        if (st != SRTS_CONNECTING || sys_os_mono_ms() - t0 > (uint32_t)conn_ms + 1000) {
            break;
        }
        SRTSOCKET ready[1];
        int rn = 1;
        srt_epoll_wait(ep, NULL, NULL, ready, &rn, 100, NULL, NULL, NULL, NULL);
    }
    srt_epoll_release(ep);
    return ret;
}

// Connects the caller socket; on success c->socket and c->epoll are set.
static bool srt_cln_connect(CSrtClient *c)
{
    srt_notify(c, SRT_EVE_CONNECTING);
    NET_ADDR addr;
    if (!host_resolve(c->host, 1, &addr) || (!addr.has_ipv4 && !addr.has_ipv6)) {
        log_print(LOG_ERROR, "%s, invalid ip %s\r\n", "srt_connect", c->host);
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
        log_print(LOG_ERROR, "%s, srt_create_socket failure. err=%s\r\n", "srt_connect",
                  srt_getlasterror_str());
        return false;
    }
    if (!srt_set_options(c, sock)) {
        srt_close(sock);
        return false;
    }
    int r = srt_connect_wait(c, sock, (struct sockaddr *)&sa, sa_len);
    if (r != 1) {
        if (r == SOCK_WAIT_STOP) {
            log_print(LOG_INFO, "%s, stop asked: connect to %s:%d given up\r\n", "srt_connect",
                      c->host, c->port);
        } else {
            srt_log_connect_failure(c, sock);
        }
        srt_close(sock);
        return false;
    }
    int32_t km = SRT_KM_S_UNSECURED;
    int km_len = sizeof(km);
    if (c->passphrase[0] != '\0' && srt_getsockflag(sock, SRTO_KMSTATE, &km, &km_len) == 0 &&
        (km == SRT_KM_S_BADSECRET || km == SRT_KM_S_NOSECRET)) {
        log_print(LOG_ERROR, "%s, wrong passphrase for %s:%d: the stream cannot be decrypted\r\n",
                  "srt_connect", c->host, c->port);
        srt_close(sock);
        return false;
    }
    int ep = srt_epoll_create();
    int modes = SRT_EPOLL_IN | SRT_EPOLL_ERR;
    if (ep < 0 || srt_epoll_add_usock(ep, sock, &modes) != 0) {
        log_print(LOG_ERROR, "%s, srt_epoll_add_usock failed, epoll=%d, fd=%d, modes=%d, %s\r\n",
                  "srt_connect", ep, sock, modes, srt_getlasterror_str());
        if (ep >= 0) {
            srt_epoll_release(ep);
        }
        srt_close(sock);
        return false;
    }
    c->socket = sock;
    c->epoll = ep;
    log_print(LOG_INFO, "%s, connected to %s:%d\r\n", "srt_connect", c->host, c->port);
    return true;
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
            log_print(LOG_WARN, "%s, %u packets lost on the link, damaged PES dropped\r\n",
                      "srt_recv", lost);
            ts_parser_lost(&c->ts);
        }
    }
    c->last_seq = seq;
    c->have_seq = 1;
}

// Reads every message waiting; false when the connection is gone.
static bool srt_read_messages(CSrtClient *c, bool *nodata, int *idle)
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
            log_print(LOG_WARN, "%s, srt_recvmsg failed, sock=%d, ret=%d, err=%s\r\n",
                      "rx_thread", c->socket, n, srt_getlasterror_str());
            return true;
        }
        if (n == 0) {
            return true;
        }
        if (*nodata) {
            srt_notify(c, SRT_EVE_RESUME);
            *nodata = false;
        }
        *idle = 0;
        srt_check_sequence(c, mc.pktseq);
        srt_feed(c, buf, n);
        if (c->reconnect) {
            return false;
        }
    }
}

static void *srt_rx_thread(void *arg)
{
    CSrtClient *c = (CSrtClient *)arg;
    srt_reset_connection(c);
    if (!srt_cln_connect(c)) {
        if (c->running) {
            srt_notify(c, SRT_EVE_CONNFAIL);
        }
        __atomic_store_n(&c->thread_alive, 0, __ATOMIC_SEQ_CST);
        return NULL;
    }
    bool nodata = false;
    int idle = 0;
    while (c->running) {
        SRTSOCKET ready[1];
        int rn = 1;
        int ret = srt_epoll_wait(c->epoll, ready, &rn, NULL, NULL, SRT_EPOLL_WAIT_MS, NULL, NULL,
                                 NULL, NULL);
        if (ret < 0) {
            int err = srt_getlasterror(NULL);
            if (err != SRT_ETIMEOUT) {
                log_print(LOG_ERROR, "%s, srt_epoll_wait failed. err=%d\r\n", "rx_thread", err);
                break;
            }
            if (++idle >= c->rx_timeout && !nodata) {
                log_print(LOG_WARN, "%s, nothing received from %s:%d for %d s: connecting again\r\n",
                          "rx_thread", c->host, c->port, idle);
                srt_notify(c, SRT_EVE_NODATA);
                nodata = true;
            }
            continue;
        }
        if (rn <= 0) {
            continue;
        }
        SRT_SOCKSTATUS st = srt_getsockstate(c->socket);
        if (st == SRTS_BROKEN || st == SRTS_CLOSED || st == SRTS_NONEXIST) {
            log_print(LOG_INFO, "%s, the peer closed the connection\r\n", "rx_thread");
            srt_epoll_remove_usock(c->epoll, c->socket);
            break;
        }
        if (!srt_read_messages(c, &nodata, &idle)) {
            if (!c->reconnect) {
                log_print(LOG_INFO, "%s, the connection broke\r\n", "rx_thread");
            }
            srt_epoll_remove_usock(c->epoll, c->socket);
            break;
        }
        if (idle == 0 && c->running) {
            sys_os_sleep_ms(SRT_REST_MS);
        }
    }
    srt_notify(c, SRT_EVE_STOPPED);
    log_print(LOG_DEBUG, "%s, exit\r\n", "rx_thread");
    __atomic_store_n(&c->thread_alive, 0, __ATOMIC_SEQ_CST);
    return NULL;
}

bool srt_start(CSrtClient *c, const char *url, const char *user, const char *pass)
{
    if (url == NULL || !srt_parse_url(c, url)) {
        return false;
    }
    str_copy(c->url, sizeof(c->url), url);
    str_copy(c->user, sizeof(c->user), user != NULL ? user : "");
    str_copy(c->password, sizeof(c->password), pass != NULL ? pass : "");
    char masked[512];
    log_print(LOG_INFO, "%s, url=%s, ip=%s, port=%d, streamid=%s\r\n", "srt_start",
              url_mask_password(url, masked, sizeof(masked)), c->host, c->port, c->streamid);
    c->running = 1;
    c->thread_alive = 1;
    if (sys_os_create_thread(srt_rx_thread, c) == 0) {
        log_print(LOG_ERROR, "%s, sys_os_create_thread failed!!!\r\n", "srt_start");
        c->running = 0;
        c->thread_alive = 0;
        return false;
    }
    return true;
}

bool srt_stop(CSrtClient *c)
{
    sys_os_mutex_enter(c->cb_mutex);
    c->notify_cb = NULL;
    c->user_data = NULL;
    c->video_cb = NULL;
    c->audio_cb = NULL;
    sys_os_mutex_leave(c->cb_mutex);
    c->running = 0;
    // The thread notices within one epoll wait (or its connect time-out);
    // the socket and the epoll are released only once it has ended.
    while (__atomic_load_n(&c->thread_alive, __ATOMIC_SEQ_CST) != 0) {
        sys_os_sleep_ms(10);
    }
    if (c->socket != 0) {
        srt_close(c->socket);
        c->socket = 0;
    }
    if (c->epoll != 0) {
        srt_epoll_release(c->epoll);
        c->epoll = 0;
    }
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
    sys_os_destroy_sig_mutex(c->cb_mutex);
    c->cb_mutex = NULL;
    srt_cleanup();
}

// ---------------------------------------------------------------------------
// Frames

static bool srt_video_type(int type)
{
    return type == 0x1B || type == 0x24 || type == 0x10;
}

// Sound of these stream types is not recorded (only AAC with ADTS is);
// null for a type that is no sound (or may be anything: private data).
static const char *srt_audio_kind(int type)
{
    switch (type) {
    case 0x03: return "MPEG-1 audio";
    case 0x04: return "MPEG-2 audio";
    case 0x11: return "AAC in LATM";
    case 0x1C: return "MPEG-4 audio without ADTS";
    case 0x81: return "AC-3";
    case 0x82: return "DTS";
    case 0x83: return "Dolby TrueHD";
    case 0x87: return "E-AC-3";
    default: return NULL;
    }
}

// Video of these stream types is not recorded.
static const char *srt_video_kind(int type)
{
    switch (type) {
    case 0x01: return "MPEG-1 video";
    case 0x02: return "MPEG-2 video";
    case 0x1E: return "MPEG-4 video";
    case 0x20: return "H.264 (MVC)";
    case 0x33: return "H.266";
    case 0xD1: return "Dirac";
    case 0xEA: return "VC-1";
    default: return NULL;
    }
}

// The demultiplexer asks for every stream a PMT lists: the first video and
// the first AAC stream are gathered.
static bool srt_want_stream(int type, int pid, void *user)
{
    CSrtClient *c = (CSrtClient *)user;
    if (srt_video_type(type) && c->video_pid < 0 && !c->ready) {
        c->video_pid = pid;
        c->video_type = type;
        return true;
    }
    if (type == 0x0F && c->audio_pid < 0 && !c->ready) {
        c->audio_pid = pid;
        return true;
    }
    // Sound or video of a kind not recorded is named once the whole table
    // is read (srt_check_streams): another stream of it may be recorded.
    if (srt_audio_kind(type) != NULL && c->unrec_audio_pid < 0) {
        c->unrec_audio_pid = pid;
        c->unrec_audio_type = type;
    } else if (srt_video_kind(type) != NULL && c->unrec_video_pid < 0) {
        c->unrec_video_pid = pid;
        c->unrec_video_type = type;
    } else {
        log_print(LOG_INFO, "%s, stream type 0x%02X on pid %d not recorded\r\n",
                  "srt_want_stream", type, pid);
    }
    return false;
}

// A stream of a kind this source cannot record: one WARN where nothing
// else of its medium is recorded (the files lack it), INFO otherwise; a
// reconnect to the same stream does not say it again.
static void srt_name_unrecorded(const char *medium, const char *kind, int type, int pid,
                                int recorded_pid, int *warned_type)
{
    if (recorded_pid >= 0) {
        log_print(LOG_INFO, "%s, %s on pid %d is %s (stream type 0x%02X), not recorded: pid %d is\r\n",
                  "srt_check_streams", medium, pid, kind, type, recorded_pid);
        return;
    }
    if (*warned_type == type) {
        return;
    }
    *warned_type = type;
    log_print(LOG_WARN, "%s, %s on pid %d is %s (stream type 0x%02X), which is not recorded: "
              "the files have no %s\r\n",
              "srt_check_streams", medium, pid, kind, type, medium);
}

// Once the program map is read: names the streams that are not recorded.
static void srt_check_streams(CSrtClient *c)
{
    c->streams_checked = 1;
    if (c->unrec_audio_pid >= 0) {
        srt_name_unrecorded("sound", srt_audio_kind(c->unrec_audio_type), c->unrec_audio_type,
                            c->unrec_audio_pid, c->audio_pid, &c->warned_audio_type);
    } else if (c->audio_pid >= 0) {
        c->warned_audio_type = 0;
    }
    if (c->unrec_video_pid >= 0) {
        srt_name_unrecorded("video", srt_video_kind(c->unrec_video_type), c->unrec_video_type,
                            c->unrec_video_pid, c->video_pid, &c->warned_video_type);
    } else if (c->video_pid >= 0) {
        c->warned_video_type = 0;
    }
    if (c->video_pid < 0 && c->audio_pid < 0 && c->unrec_audio_pid < 0 &&
        c->unrec_video_pid < 0) {
        log_print(LOG_WARN, "%s, the program map lists no stream that can be recorded\r\n",
                  "srt_check_streams");
    }
}

// Why no table was read, for the log: what came and what was wrong with it.
static void srt_tables_trouble(const TSPARSER *ts, char *out, int size)
{
    int off = 0;
    str_appendf(out, size, &off, "%s", !ts->pat_read ? "no PAT" : "a PAT but no PMT of its programs");
    const struct {
        uint32_t n;
        const char *what;
    } counts[] = {{ts->psi_crc, "with a wrong CRC-32"},
                  {ts->psi_lost, "cut by lost or damaged packets"},
                  {ts->psi_bad, "malformed"}};
    for (const auto &k : counts) {
        if (k.n > 0) {
            str_appendf(out, size, &off, ", %u sections %s", k.n, k.what);
        }
    }
}

void srt_feed(CSrtClient *c, const uint8_t *data, int len)
{
    uint32_t now = sys_os_get_ms();
    if (c->data_since == 0) {
        c->data_since = now != 0 ? now : 1;
    }
    ts_parser_parse(&c->ts, data, len);
    if (c->ts.pmts_read > 0) {
        if (!c->streams_checked) {
            srt_check_streams(c);
        }
        return;
    }
    if (!c->reconnect && now - c->data_since >= SRT_TABLES_MS) {
        char why[160];
        srt_tables_trouble(&c->ts, why, sizeof(why));
        log_print(LOG_WARN, "%s, no program tables read from %s:%d in %d s (%s): connecting again\r\n",
                  "srt_feed", c->host, c->port, SRT_TABLES_MS / 1000, why);
        c->reconnect = 1;
    }
}

static void srt_keep_set(uint8_t *dst, int *dst_len, const uint8_t *unit, int len)
{
    if (*dst_len == 0 && len <= SRT_PS_MAX) {
        memcpy(dst, unit, (size_t)len);
        *dst_len = len;
    }
}

// Drops access unit delimiters and SEI from an Annex B access unit in
// place and keeps the connection's first parameter sets; returns the new
// length (0 when no start code was found).
static int srt_compact_au(CSrtClient *c, uint8_t *data, int len, bool hevc)
{
    int out = 0;
    const uint8_t *p = data;
    int left = len;
    while (left > 0) {
        int sc = 0, ul = 0;
        const uint8_t *next = avc_nalu_split(p, left, &sc, &ul);
        if (next == NULL) {
            break; // no further start code: whatever is left is not a unit
        }
        const uint8_t *unit = next - ul;
        left -= (int)(next - p);
        p = next;
        int t = hevc ? hevc_nalu_type(unit, ul) : avc_nalu_type(unit, ul);
        if (hevc ? (t == 35 || t == 39 || t == 40) : (t == H264_NAL_SEI || t == H264_NAL_AUD)) {
            continue;
        }
        if (hevc && t == HEVC_NAL_VPS) {
            srt_keep_set(c->vps, &c->vps_len, unit, ul);
        } else if (t == (hevc ? HEVC_NAL_SPS : H264_NAL_SPS)) {
            srt_keep_set(c->sps, &c->sps_len, unit, ul);
        } else if (t == (hevc ? HEVC_NAL_PPS : H264_NAL_PPS)) {
            srt_keep_set(c->pps, &c->pps_len, unit, ul);
        }
        memmove(data + out, unit, (size_t)ul);
        out += ul;
    }
    return out;
}

// When the AAC frame of presentation time pts (90 kHz) was taken, on the
// wall clock in samples (as get_clock_ts gives it). Sound reaches us in
// bunches (a PES holds up to half a second): its time is found from the
// latest picture handed on, whose presentation time shares its clock, so
// that the writers lay both streams side by side.
static uint32_t srt_audio_taken(CSrtClient *c, uint32_t pts)
{
    int rate = c->sample_rate;
    int64_t age;
    if (c->have_vref) {
        // By the pictures' clock (laid hours ago, maybe: one difference
        // of wrapping stamps); a little ahead of now where the first
        // picture came late.
        age = (int32_t)(get_clock_ts(90000) - (c->vref_clock + (pts - c->vref_pts)));
    } else {
        // Sound alone: the PES's end was taken when the PES came.
        age = (int32_t)(get_clock_ts(90000) - c->aref_clock) + (int32_t)(c->aref_pts - pts);
    }
    if (age < -9 * 90000 || age > 9 * 90000) {
        age = 0;
    }
    return get_clock_ts(rate) - (uint32_t)(int32_t)(age * rate / 90000);
}

// The stamp of an AAC frame: its presentation time laid on the wall clock
// once (when the first frame is taken), so that stamps follow the sender's
// clock exactly; laid again when the two part by more than a second (the
// encoder restarted, or its clock drifted), and when the pictures' time
// line it was laid by changes: sound laid before the first picture came
// (by its own arrival, which a muxer's bunching puts hundreds of ms off),
// or by the time line of an encoder that restarted since.
static uint32_t srt_audio_stamp(CSrtClient *c, uint32_t pts)
{
    int rate = c->sample_rate;
    uint32_t taken = srt_audio_taken(c, pts);
    int32_t d = (int32_t)(pts - c->a_anchor_pts);
    if (c->have_anchor && c->a_anchor_line == c->vref_line && d > -3600 * 90000 &&
        d < 3600 * 90000) {
        uint32_t ts = c->a_anchor_ts + (uint32_t)(int32_t)((int64_t)d * rate / 90000);
        int32_t off = (int32_t)(ts - taken);
        if (off > -rate && off < rate) {
            return ts;
        }
    }
    c->have_anchor = 1;
    c->a_anchor_line = c->vref_line;
    c->a_anchor_pts = pts;
    c->a_anchor_ts = taken;
    return taken;
}

// ts: the video frame's decoding time, or the audio frame's presentation
// time (90 kHz). came: get_clock_ts(90000) when the frame came (it may
// have been held since).
static void srt_give(CSrtClient *c, int kind, uint8_t *data, int len, uint32_t ts, uint32_t came)
{
    sys_os_mutex_enter(c->cb_mutex);
    if (kind == HOLD_VIDEO) {
        // The pictures' times are laid on the wall clock once, by the
        // first picture, and again after a jump or where they part from
        // when the pictures come by more than a second (the clocks
        // drift). A picture a busy moment delayed then moves neither the
        // start of the file it opens nor the sound laid beside it.
        int32_t step = (int32_t)(ts - c->vprev_pts);
        int32_t late = (int32_t)(came - (c->vref_clock + (ts - c->vref_pts)));
        if (!c->have_vref || step > 90000 || step < -90000 || late > 90000 || late < -90000) {
            c->vref_line++; // the sound is laid again by this time line
            c->vref_clock = came;
            c->vref_pts = ts;
        }
        c->vprev_pts = ts;
        c->give_taken = c->vref_clock + (ts - c->vref_pts);
        c->have_vref = 1;
        if (c->video_cb != NULL) {
            c->video_cb(data, len, ts, c->user_data);
        }
    } else if (kind == HOLD_AUDIO && c->audio_cb != NULL) {
        c->audio_cb(data, len, srt_audio_stamp(c, ts), c->user_data);
    }
    sys_os_mutex_leave(c->cb_mutex);
}

// Every stream is known (or the wait is over): the core is told what to
// declare, then the held frames follow in their order.
static void srt_become_ready(CSrtClient *c)
{
    c->ready = 1;
    if ((c->video_pid < 0 || c->video_codec != 0) && (c->audio_pid < 0 || c->audio_codec != 0)) {
        c->late_restarted = 0; // every stream in time: a later lapse may reconnect again
    }
    if (c->video_codec != 0 && !c->video_signalled) {
        c->video_signalled = 1;
        srt_notify(c, SRT_EVE_VIDEOREADY);
    }
    if (c->audio_codec != 0 && !c->audio_signalled) {
        c->audio_signalled = 1;
        srt_notify(c, SRT_EVE_AUDIOREADY);
    }
    if (c->video_codec == 0 && c->video_pid >= 0) {
        log_print(LOG_WARN, "%s, no video came on pid %d: recorded without it\r\n", "srt_ready",
                  c->video_pid);
    }
    if (c->audio_codec == 0 && c->audio_pid >= 0) {
        log_print(LOG_WARN, "%s, no audio came on pid %d: recorded without it\r\n", "srt_ready",
                  c->audio_pid);
    }
    int pos = 0;
    while (pos + SRT_HOLD_HDR <= c->hold_len) {
        uint8_t *h = c->hold + pos;
        int kind = h[0];
        uint32_t ts, came;
        int len;
        memcpy(&ts, h + 1, 4);
        memcpy(&len, h + 5, 4);
        memcpy(&came, h + 9, 4);
        srt_give(c, kind, h + SRT_HOLD_HDR, len, ts, came);
        pos += SRT_HOLD_HDR + len;
    }
    c->hold_len = 0;
}

// Holds a frame while the connection's streams are being learnt; false
// when it cannot be held (it then goes on at once).
static bool srt_hold(CSrtClient *c, int kind, const uint8_t *data, int len, uint32_t ts)
{
    if (c->hold_len + SRT_HOLD_HDR + len > SRT_HOLD_MAX) {
        return false;
    }
    if (c->hold_len + SRT_HOLD_HDR + len > c->hold_cap) {
        int cap = c->hold_len + SRT_HOLD_HDR + len + (256 << 10);
        uint8_t *p = (uint8_t *)realloc(c->hold, (size_t)cap);
        if (p == NULL) {
            return false;
        }
        c->hold = p;
        c->hold_cap = cap;
    }
    uint8_t *h = c->hold + c->hold_len;
    h[0] = (uint8_t)kind;
    memcpy(h + 1, &ts, 4);
    memcpy(h + 5, &len, 4);
    uint32_t came = get_clock_ts(90000);
    memcpy(h + 9, &came, 4);
    memcpy(h + SRT_HOLD_HDR, data, (size_t)len);
    c->hold_len += SRT_HOLD_HDR + len;
    return true;
}

static void srt_deliver(CSrtClient *c, int kind, uint8_t *data, int len, uint32_t ts)
{
    if (!c->ready) {
        // Video is known with its codec and its rate: two pictures, and
        // the interval between times once pictures came without one.
        bool video_known = c->video_pid < 0 || (c->video_codec != 0 && c->video_frames >= 2 &&
                                                 (c->v_interval > 0 || c->v_unstamped == 0));
        bool audio_known = c->audio_pid < 0 || c->audio_codec != 0;
        uint32_t now = sys_os_get_ms();
        if (c->hold_len == 0) {
            c->hold_since = now;
        }
        if (!(video_known && audio_known) && now - c->hold_since < SRT_HOLD_MS &&
            srt_hold(c, kind, data, len, ts)) {
            return;
        }
        srt_become_ready(c);
    }
    srt_give(c, kind, data, len, ts, get_clock_ts(90000));
}

// A stream the program map lists came after the file was declared
// without it: the connection is made again once, so that the next file
// has every stream (a sender that keeps it back longer is recorded
// without it).
static void srt_late_stream(CSrtClient *c, const char *what, int pid)
{
    if (c->late_logged) {
        return;
    }
    c->late_logged = 1;
    if (!c->late_restarted) {
        c->late_restarted = 1;
        c->reconnect = 1;
        log_print(LOG_WARN, "%s, %s on pid %d came after the recording started: connecting again\r\n",
                  "srt_late_stream", what, pid);
    } else {
        log_print(LOG_WARN, "%s, %s on pid %d came after the recording started, not recorded\r\n",
                  "srt_late_stream", what, pid);
    }
}

// A picture's time, in decoding order (the DTS where the PES has one). A
// PES need carry a time only every 0.7 s: a picture without one comes one
// picture interval after the one before, the interval learnt from the
// times that came (over the pictures between them), not a tick after it,
// which stamped the pictures between two times alike and played them in
// bursts.
static uint32_t srt_video_time(CSrtClient *c, const TSPES *pes)
{
    if (!pes->has_pts) {
        c->v_unstamped++;
        return c->last_vts + (c->v_interval > 0 ? c->v_interval : SRT_PICTURE_GUESS_90K);
    }
    uint32_t ts = (uint32_t)pes->dts;
    if (c->have_vstamp) {
        uint32_t per = (ts - c->v_stamped) / (uint32_t)(c->v_unstamped + 1);
        if (per > 0 && per < 90000) {
            c->v_interval = per;
        }
    }
    c->v_stamped = ts;
    c->have_vstamp = 1;
    c->v_unstamped = 0;
    return ts;
}

static void srt_on_video(CSrtClient *c, uint8_t *data, int len, const TSPES *pes)
{
    int type = pes->stream_type;
    int codec = type == 0x1B ? VIDEO_CODEC_H264 : type == 0x24 ? VIDEO_CODEC_H265 : VIDEO_CODEC_MP4;
    if (codec != VIDEO_CODEC_MP4) {
        len = srt_compact_au(c, data, len, codec == VIDEO_CODEC_H265);
        if (len <= 0) {
            return; // delimiters and SEI alone, or no unit at all
        }
    }
    if (c->video_codec == 0) {
        if (c->ready) {
            srt_late_stream(c, "video", pes->pid);
            return;
        }
        c->video_codec = codec;
    }
    uint32_t ts = srt_video_time(c, pes);
    // The rate from the first interval the times give (pictures without
    // a time in between are counted, not guessed).
    if (++c->video_frames >= 2 && c->frame_rate == 0 && c->v_interval > 0) {
        c->frame_rate = (double)(int)(90000.0 / c->v_interval + 0.5);
    }
    c->last_vts = ts;
    c->have_vts = 1;
    srt_deliver(c, HOLD_VIDEO, data, len, ts);
}

// Reads the first ADTS header of the connection: sample rate, channels
// and the AudioSpecificConfig; false when it is not one.
static bool srt_learn_adts(CSrtClient *c, const uint8_t *h, int len)
{
    if (len < 7 || h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) {
        return false;
    }
    int idx = (h[2] >> 2) & 0x0F;
    int chns = ((h[2] & 0x01) << 2) | (h[3] >> 6);
    int flen = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
    if (idx > 12 || flen <= 6) {
        return false;
    }
    int profile = ((h[2] >> 6) & 0x03) + 1;
    c->sample_rate = g_aac_rates[idx];
    c->channels = chns != 0 ? chns : 2;
    c->audio_cfg[0] = (uint8_t)((profile << 3) | (idx >> 1));
    c->audio_cfg[1] = (uint8_t)(((idx & 1) << 7) | (chns << 3));
    c->audio_cfg_len = 2;
    c->audio_codec = AUDIO_CODEC_AAC;
    return true;
}

// Length of the ADTS frame at h (left bytes on), 0 when none is whole there.
static int srt_adts_len(const uint8_t *h, int left)
{
    if (left < 7 || h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) {
        return 0;
    }
    int flen = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
    int hdr = (h[1] & 0x01) ? 7 : 9;
    return flen > hdr && flen <= left ? flen : 0;
}

// n AAC frames in 90 kHz units.
static uint32_t srt_frames_90k(const CSrtClient *c, int n)
{
    return (uint32_t)((int64_t)n * 1024 * 90000 / (c->sample_rate > 0 ? c->sample_rate : 44100));
}

// Splits a PES of ADTS frames; each frame goes on with its own time, the
// PES's time plus 1024 samples for every frame before it.
static void srt_on_audio(CSrtClient *c, uint8_t *data, int len, const TSPES *pes)
{
    if (c->audio_codec == 0) {
        if (c->ready) {
            srt_late_stream(c, "AAC", pes->pid);
            return;
        }
        if (!srt_learn_adts(c, data, len)) {
            if (!c->late_logged) {
                log_print(LOG_WARN, "%s, AAC on pid %d without an ADTS header, not recorded\r\n",
                          "srt_on_audio", pes->pid);
                c->late_logged = 1;
            }
            return;
        }
    }
    // Frames of the PES in 90 kHz, each 1024 samples after the one before.
    uint32_t start = pes->has_pts ? (uint32_t)pes->pts : c->last_ats;
    int n = 0;
    for (int pos = 0, flen; (flen = srt_adts_len(data + pos, len - pos)) > 0; pos += flen) {
        n++;
    }
    c->aref_pts = start + srt_frames_90k(c, n);
    c->aref_clock = get_clock_ts(90000);
    int pos = 0;
    for (int k = 0; k < n; k++) {
        int flen = srt_adts_len(data + pos, len - pos);
        srt_deliver(c, HOLD_AUDIO, data + pos, flen, start + srt_frames_90k(c, k));
        pos += flen;
    }
    if (len - pos >= 7) {
        log_print(LOG_WARN, "%s, damaged ADTS frame at byte %d of %d, rest dropped\r\n",
                  "srt_on_audio", pos, len);
    }
    c->last_ats = c->aref_pts;
    c->have_ats = 1;
}

void srt_on_pes(uint8_t *data, int len, const TSPES *pes, void *user)
{
    CSrtClient *c = (CSrtClient *)user;
    if (pes->pid == c->video_pid) {
        srt_on_video(c, data, len, pes);
    } else if (pes->pid == c->audio_pid) {
        srt_on_audio(c, data, len, pes);
    }
}
