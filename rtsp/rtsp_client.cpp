// This file implements the RTSP client: its receive thread, the request
// and response sequence, authentication, keep-alive, the control
// connection's demultiplexing into messages and interleaved packets, the
// UDP transport, and the hand-off of media to the depacketizers.
#include "rtsp/rtsp_client.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "base/log.h"
#include "base/sys_os.h"
#include "bitstream/nalu.h"

#define CTRL_TAG (1ull << 63) // epoll data of the control connection
#define WAKE_TAG (1ull << 62) // epoll data of the stop's wake-up
#define TEARDOWN_WAIT_MS 2000 // longest wait for the thread to say goodbye

// Milliseconds of a clock that never jumps (keep-alive and silence).
static uint32_t mono_ms(void)
{
    return sys_os_mono_ms();
}

static void rtsp_notify(CRtspClient *c, int event)
{
    sys_os_mutex_enter(c->cb_mutex);
    if (c->notify_cb != NULL) {
        c->notify_cb(event, c->user_data);
    }
    sys_os_mutex_leave(c->cb_mutex);
}

static int rtsp_video_out(uint8_t *data, int len, uint32_t ts, uint16_t seq, void *user)
{
    CRtspClient *c = (CRtspClient *)user;
    sys_os_mutex_enter(c->cb_mutex);
    if (c->video_cb != NULL) {
        c->video_cb(data, len, ts, seq, c->user_data);
    }
    sys_os_mutex_leave(c->cb_mutex);
    return 0;
}

static int rtsp_audio_out(uint8_t *data, int len, uint32_t ts, uint16_t seq, void *user)
{
    CRtspClient *c = (CRtspClient *)user;
    sys_os_mutex_enter(c->cb_mutex);
    if (c->audio_cb != NULL) {
        c->audio_cb(data, len, ts, seq, c->user_data);
    }
    sys_os_mutex_leave(c->cb_mutex);
    return 0;
}

static void rtsp_client_reset(CRtspClient *c)
{
    c->over_tcp = 1;
    c->early_dropped = 0;
    c->auth_demanded = c->auth_mode = c->auth_retry = c->get_param = 0;
    c->state = 0;
    c->fd = 0;
    memset(&c->addr, 0, sizeof(c->addr));
    c->cseq = 0;
    c->session[0] = c->uri[0] = '\0';
    c->session_timeout = 60;
    c->rlen = 0;
    memset(c->ch, 0, sizeof(c->ch));
    c->video_codec = c->audio_codec = 0;
    c->sample_rate = 8000;
    c->channels = 1;
    c->bits = 0;
    free(c->aac_cfg);
    c->aac_cfg = NULL;
    c->aac_cfg_len = 0;
    c->jpeg_w = c->jpeg_h = 0;
    c->video_fmtp[0] = '\0';
    c->url[0] = c->host[0] = c->path[0] = '\0';
    c->port = 554;
    memset(&c->auth, 0, sizeof(c->auth));
    c->over_http = 0;
    // The tunnel's connections own their sockets, TLS sessions and answers.
    http_cln_free_req(&c->get_req);
    http_cln_free_req(&c->post_req);
    memset(&c->get_req, 0, sizeof(c->get_req));
    memset(&c->post_req, 0, sizeof(c->post_req));
}

void rtsp_init(CRtspClient *c)
{
    memset(c, 0, sizeof(*c));
    c->cb_mutex = sys_os_create_mutex();
    c->rx_timeout = 10;
    c->conn_timeout = 5;
    c->rbuf = (uint8_t *)malloc(RTSP_RX_BUF + 1);
    c->epfd = -1;
    c->wake_fd = -1;
    rtsp_client_reset(c);
}

void rtsp_set_notify_cb(CRtspClient *c, RTSP_NOTIFY_CB cb, void *user)
{
    sys_os_mutex_enter(c->cb_mutex);
    c->notify_cb = cb;
    c->user_data = user;
    sys_os_mutex_leave(c->cb_mutex);
}

void rtsp_set_video_cb(CRtspClient *c, RTSP_MEDIA_CB cb)
{
    sys_os_mutex_enter(c->cb_mutex);
    c->video_cb = cb;
    sys_os_mutex_leave(c->cb_mutex);
}

void rtsp_set_audio_cb(CRtspClient *c, RTSP_MEDIA_CB cb)
{
    sys_os_mutex_enter(c->cb_mutex);
    c->audio_cb = cb;
    sys_os_mutex_leave(c->cb_mutex);
}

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

// ---- requests

// Builds and sends one request; extra holds method-specific header lines.
static bool rtsp_send_request(CRtspClient *c, const char *method, const char *target,
                              const char *extra)
{
    char buf[4096];
    int off = 0;
    bool ok = str_appendf(buf, sizeof(buf), &off, "%s %s RTSP/1.0\r\nCSeq: %u\r\n", method, target,
                          c->cseq);
    if (ok && c->auth_demanded) {
        HTTPREQ tmp;
        memset(&tmp, 0, sizeof(tmp));
        tmp.auth_mode = c->auth_mode;
        tmp.auth_info = c->auth;
        int n = http_cln_auth_line(&tmp, method, buf + off, (int)sizeof(buf) - off);
        c->auth = tmp.auth_info;
        off += n;
    }
    if (ok && c->session[0] != '\0' && strcmp(method, "DESCRIBE") != 0) {
        ok = str_appendf(buf, sizeof(buf), &off, "Session: %s\r\n", c->session);
    }
    ok = ok &&
         str_appendf(buf, sizeof(buf), &off, "%sUser-Agent: corvelsoft rtsp client\r\n\r\n", extra);
    if (!ok) {
        log_print(LOG_ERROR, "%s, request too long\r\n", "rcua_send_rtsp_msg");
        return false;
    }
    char shown[4096];
    http_mask_auth(buf, shown, sizeof(shown));
    log_print(LOG_DEBUG, "TX >> %s\r\n", shown);
    str_copy(c->last_method, sizeof(c->last_method), method);
    c->answer_due = mono_ms() + RTSP_ANSWER_MS;
    c->answer_due += c->answer_due == 0; // 0 means none due
    if (c->over_http) {
        char b64[6000];
        int n = base64_encode((const uint8_t *)buf, off, b64, sizeof(b64));
        if (n <= 0 || http_cln_tx(&c->post_req, b64, n) != n) {
            log_print(LOG_ERROR, "%s, slen=%d, offset=%d, send message failed!!!\r\n",
                      "rcua_send_rtsp_msg", 0, n);
            return false;
        }
        return true;
    }
    int sent = 0;
    while (sent < off) {
        ssize_t n = send(c->fd, buf + sent, (size_t)(off - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            log_print(LOG_ERROR, "%s, slen=%d, offset=%d, send message failed!!!\r\n",
                      "rcua_send_rtsp_msg", sent, off);
            return false;
        }
        sent += (int)n;
    }
    return true;
}

static void rtsp_channel_url(CRtspClient *c, int idx, char *out, int size)
{
    const char *ctl = c->ch[idx].control;
    size_t ul = strlen(c->uri);
    if (strncmp(ctl, "rtsp://", 7) == 0) {
        str_copy(out, (size_t)size, ctl);
    } else if (ul > 0 && c->uri[ul - 1] == '/') {
        snprintf(out, (size_t)size, "%s%s", c->uri, ctl);
    } else {
        snprintf(out, (size_t)size, "%s/%s", c->uri, ctl);
    }
}

// Sends the SETUP of a channel whose transport is prepared.
static bool rtsp_send_setup(CRtspClient *c, int idx)
{
    RTSP_CHANNEL *ch = &c->ch[idx];
    char transport[128];
    if (c->over_tcp) {
        snprintf(transport, sizeof(transport),
                 "Transport: RTP/AVP/TCP;unicast;interleaved=%u-%u\r\n", ch->interleaved,
                 ch->interleaved + 1);
    } else {
        snprintf(transport, sizeof(transport), "Transport: RTP/AVP;unicast;client_port=%u-%u\r\n",
                 ch->client_port, ch->client_port + 1);
    }
    char url[512];
    rtsp_channel_url(c, idx, url, sizeof(url));
    return rtsp_send_request(c, "SETUP", url, transport);
}

static int rcua_init_udp_connection(uint16_t port, int family)
{
    int fd = socket(family, SOCK_DGRAM, 0);
    if (fd <= 0) {
        log_print(LOG_ERROR, "%s, socket SOCK_DGRAM error!\n", "rcua_init_udp_connection");
        return -1;
    }
    int size = 1048576;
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
        log_print(LOG_ERROR, "%s, Bind udp socket fail, port = %d, error = %s\r\n",
                  "rcua_init_udp_connection", port, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

static bool rtsp_setup_channel(CRtspClient *c, int idx)
{
    c->state = 3 + idx;
    RTSP_CHANNEL *ch = &c->ch[idx];
    if (c->over_tcp) {
        ch->interleaved = (uint16_t)(2 * idx);
    } else {
        for (int attempt = 0; attempt < 16 && ch->rtp_fd <= 0; attempt++) {
            ch->client_port = rtsp_get_udp_port();
            ch->rtp_fd = rcua_init_udp_connection(ch->client_port, c->family);
        }
        if (ch->rtp_fd <= 0) {
            ch->rtp_fd = 0;
            return false;
        }
        ch->rtcp_fd = rcua_init_udp_connection((uint16_t)(ch->client_port + 1), c->family);
        if (ch->rtcp_fd <= 0) {
            log_print(LOG_WARN, "%s, init rtcp udp connection failed\r\n", "rtsp_setup_channel");
            ch->rtcp_fd = 0;
        }
        // The sockets are read only once the session plays (rtsp_udp_watch).
    }
    return rtsp_send_setup(c, idx);
}

// The session plays and the core has been told so: the UDP sockets are
// read from now on. A server may send RTP before or with its PLAY answer;
// those datagrams waited in the sockets and come now, after the ready
// event, so that no frame reaches a file before its media are declared.
static void rtsp_udp_watch(CRtspClient *c)
{
    for (int i = 0; i < 2; i++) {
        int fds[2] = {c->ch[i].rtp_fd, c->ch[i].rtcp_fd};
        for (int fd : fds) {
            if (fd > 0) {
                struct epoll_event ev;
                ev.events = EPOLLIN;
                ev.data.u64 = (uint64_t)fd;
                epoll_ctl(c->epfd, EPOLL_CTL_ADD, fd, &ev);
            }
        }
    }
}

static bool rtsp_send_state_request(CRtspClient *c)
{
    switch (c->state) {
    case 1:
        return rtsp_send_request(c, "OPTIONS", c->uri, "");
    case 2:
        return rtsp_send_request(c, "DESCRIBE", c->uri, "Accept: application/sdp\r\n");
    case 3:
    case 4:
        // Sockets made for a UDP attempt are kept for the repeat.
        return rtsp_send_setup(c, c->state - 3);
    case 7:
        return rtsp_send_request(c, "PLAY", c->uri, "Range: npt=0.000-\r\n");
    default:
        return false;
    }
}

// ---- media hand-off

// MP4A-LATM: frames cut from the audioMuxElements, the AudioSpecificConfig
// read from the SDP's StreamMuxConfig. A stream that carries its
// configuration in band (cpresent=1), or one the depacketizer cannot take,
// declares no sound: one WARN line for the connection.
static void rtsp_init_latm(CRtspClient *c, const char *params)
{
    c->latm_on = 1;
    latm_rxi_init(&c->latm, rtsp_audio_out, c);
    char v[512];
    bool out_of_band = sdp_fmtp_value(params, "cpresent", v, sizeof(v)) && atoi(v) == 0;
    uint8_t asc[64];
    int n = -1;
    if (out_of_band && sdp_fmtp_value(params, "config", v, sizeof(v)) && v[0]) {
        int len = 0;
        uint8_t *cfg = hex_str_to_bin(v, &len);
        if (cfg != NULL) {
            n = latm_parse_config(&c->latm, cfg, len, asc, sizeof(asc));
            free(cfg);
        }
    }
    c->aac_cfg = n > 0 ? (uint8_t *)malloc((size_t)n) : NULL;
    if (c->aac_cfg == NULL) {
        log_print(LOG_WARN, "%s, MP4A-LATM audio %s is not supported: no sound recorded\r\n",
                  "rtsp_init_latm",
                  out_of_band ? "with this configuration" : "with its configuration in band");
        c->audio_codec = 0;
        return;
    }
    memcpy(c->aac_cfg, asc, (size_t)n);
    c->aac_cfg_len = n;
    c->channels = c->latm.channels;
}

static void rtsp_init_rxi(CRtspClient *c)
{
    if (c->ch[0].control[0] != '\0') {
        switch (c->video_codec) {
        case VIDEO_CODEC_H264:
            h264_rxi_init(&c->h264, rtsp_video_out, c);
            break;
        case VIDEO_CODEC_H265: {
            h265_rxi_init(&c->h265, rtsp_video_out, c);
            char v[32];
            // DONL fields are present only when sprop-max-don-diff > 0.
            if (sdp_fmtp_value(c->video_fmtp, "sprop-max-don-diff", v, sizeof(v)) && atoi(v) > 0) {
                c->h265.donl = 1;
            }
            break;
        }
        case VIDEO_CODEC_MP4: {
            mpeg4_rxi_init(&c->mpeg4, rtsp_video_out, c);
            char cfg[1000];
            if (sdp_fmtp_value(c->video_fmtp, "config", cfg, sizeof(cfg))) {
                int n = 0;
                uint8_t *b = hex_str_to_bin(cfg, &n);
                if (b != NULL) {
                    mpeg4_set_config(&c->mpeg4, b, n);
                    free(b);
                }
            }
            break;
        }
        case VIDEO_CODEC_JPEG:
            mjpeg_rxi_init(&c->mjpeg, rtsp_video_out, c);
            c->mjpeg.width = (uint32_t)c->jpeg_w;
            c->mjpeg.height = (uint32_t)c->jpeg_h;
            break;
        default:
            break;
        }
    }
    if (c->ch[1].control[0] != '\0' && c->audio_codec != 0) {
        int pt = 0;
        char params[1024];
        if (c->audio_codec == 4 &&
            sdp_get_fmtp(&c->ch[1].media, "MP4A-LATM", &pt, params, sizeof(params))) {
            rtsp_init_latm(c, params);
        } else if (c->audio_codec == 4) {
            aac_rxi_init(&c->aac, rtsp_audio_out, c);
            c->aac.sizelength = 13;
            c->aac.indexlength = 3;
            c->aac.indexdeltalength = 3;
            char v[160];
            if (sdp_get_fmtp(&c->ch[1].media, "MPEG4-GENERIC", &pt, params, sizeof(params))) {
                if (sdp_fmtp_value(params, "sizelength", v, sizeof(v)) && v[0])
                    c->aac.sizelength = atoi(v);
                if (sdp_fmtp_value(params, "indexlength", v, sizeof(v)) && v[0])
                    c->aac.indexlength = atoi(v);
                if (sdp_fmtp_value(params, "indexdeltalength", v, sizeof(v)) && v[0])
                    c->aac.indexdeltalength = atoi(v);
                if (sdp_fmtp_value(params, "config", v, sizeof(v)) && v[0]) {
                    c->aac_cfg = hex_str_to_bin(v, &c->aac_cfg_len);
                }
            }
        } else {
            pcm_rxi_init(&c->pcm, rtsp_audio_out, c);
            // Every packet goes on as it comes (an Opus packet is a frame of
            // its own): sound gathered until a marker bit, which most
            // cameras set only at a talk-spurt's start, would wait up to a
            // second, be lost at a stop and land in the next file at a
            // switch, ahead of its pictures.
            c->pcm.frame_per_packet = 1;
        }
    }
}

// The receive state of a channel's depacketizer, or null.
static RTPRXI *rtsp_channel_rxi(CRtspClient *c, int idx)
{
    if (idx == 1) {
        if (c->audio_codec == 4) {
            return c->latm_on ? &c->latm.rxi : &c->aac.rxi;
        }
        return c->audio_codec != 0 ? &c->pcm.rxi : NULL;
    }
    switch (c->video_codec) {
    case VIDEO_CODEC_H264:
        return &c->h264.rxi;
    case VIDEO_CODEC_H265:
        return &c->h265.rxi;
    case VIDEO_CODEC_MP4:
        return &c->mpeg4.rxi;
    case VIDEO_CODEC_JPEG:
        return &c->mjpeg.rxi;
    default:
        return NULL;
    }
}

static void rtsp_deinit_rxi(CRtspClient *c)
{
    h264_rxi_deinit(&c->h264);
    h265_rxi_deinit(&c->h265);
    mpeg4_rxi_deinit(&c->mpeg4);
    mjpeg_rxi_deinit(&c->mjpeg);
    aac_rxi_deinit(&c->aac);
    latm_rxi_deinit(&c->latm);
    c->latm_on = 0;
    pcm_rxi_deinit(&c->pcm);
}

// Both return 1 when the packet was taken, 0 when it was dropped.
static int rtsp_video_rtp(CRtspClient *c, uint8_t *p, int len)
{
    switch (c->video_codec) {
    case VIDEO_CODEC_H264:
        return h264_rtp_rx(&c->h264, p, len);
    case VIDEO_CODEC_H265:
        return h265_rtp_rx(&c->h265, p, len);
    case VIDEO_CODEC_MP4:
        return mpeg4_rtp_rx(&c->mpeg4, p, len);
    case VIDEO_CODEC_JPEG:
        return mjpeg_rtp_rx(&c->mjpeg, p, len);
    default:
        return 0;
    }
}

static int rtsp_audio_rtp(CRtspClient *c, uint8_t *p, int len)
{
    if (c->audio_codec == 4) {
        return c->latm_on ? latm_rtp_rx(&c->latm, p, len) : aac_rtp_rx(&c->aac, p, len);
    }
    return c->audio_codec != 0 ? pcm_rtp_rx(&c->pcm, p, len) : 0;
}

static void rtsp_tcp_rtp_rx(CRtspClient *c, uint8_t *frame, int len)
{
    if (c->state != 8) {
        // Sent ahead of the PLAY answer: the core has not been told what the
        // session carries, so nothing of it can be recorded yet.
        if (!c->early_dropped) {
            c->early_dropped = 1;
            log_print(LOG_INFO, "%s, %s sends media before its PLAY answer: left out\r\n",
                      "rtsp_tcp_rtp_rx", c->host);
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

bool rtsp_get_h264_params(CRtspClient *c, uint8_t *sps, int *sps_len, uint8_t *pps, int *pps_len)
{
    char sets[1000];
    if (!sdp_fmtp_value(c->video_fmtp, "sprop-parameter-sets", sets, sizeof(sets)) || !sets[0]) {
        if (c->h264.sps_len > 0 && c->h264.pps_len > 0) {
            memcpy(sps, c->h264.sps, (size_t)c->h264.sps_len);
            *sps_len = c->h264.sps_len;
            memcpy(pps, c->h264.pps, (size_t)c->h264.pps_len);
            *pps_len = c->h264.pps_len;
            return true;
        }
        return false;
    }
    bool any = false;
    char *save = NULL;
    for (char *part = strtok_r(sets, ",", &save); part != NULL; part = strtok_r(NULL, ",", &save)) {
        uint8_t nal[600];
        int n = base64_decode(part, (int)strlen(part), nal + 4, (int)sizeof(nal) - 4);
        if (n <= 0) {
            break;
        }
        nal[0] = nal[1] = nal[2] = 0;
        nal[3] = 1;
        int t = nal[4] & 0x1F;
        if (t == 7 && n + 4 <= 512) {
            memcpy(sps, nal, (size_t)n + 4);
            *sps_len = n + 4;
            any = true;
        } else if (t == 8 && n + 4 <= 512) {
            memcpy(pps, nal, (size_t)n + 4);
            *pps_len = n + 4;
            any = true;
        }
    }
    return any;
}

bool rtsp_get_h265_params(CRtspClient *c, uint8_t *vps, int *vps_len, uint8_t *sps, int *sps_len,
                          uint8_t *pps, int *pps_len)
{
    const char *names[3] = {"sprop-vps", "sprop-sps", "sprop-pps"};
    uint8_t *outs[3] = {vps, sps, pps};
    int *lens[3] = {vps_len, sps_len, pps_len};
    bool any = false;
    for (int i = 0; i < 3; i++) {
        char text[1000];
        if (!sdp_fmtp_value(c->video_fmtp, names[i], text, sizeof(text)) || !text[0]) {
            continue;
        }
        uint8_t nal[600];
        int n = base64_decode(text, (int)strlen(text), nal + 4, (int)sizeof(nal) - 4);
        if (n <= 0 || n + 4 > 512) {
            continue;
        }
        nal[0] = nal[1] = nal[2] = 0;
        nal[3] = 1;
        memcpy(outs[i], nal, (size_t)n + 4);
        *lens[i] = n + 4;
        any = true;
    }
    if (!any) {
        const uint8_t *caps[3] = {c->h265.vps, c->h265.sps, c->h265.pps};
        int clen[3] = {c->h265.vps_len, c->h265.sps_len, c->h265.pps_len};
        if (clen[0] > 0 && clen[1] > 0 && clen[2] > 0) {
            for (int i = 0; i < 3; i++) {
                memcpy(outs[i], caps[i], (size_t)clen[i]);
                *lens[i] = clen[i];
            }
            return true;
        }
    }
    return any;
}

// ---- responses

static bool rtsp_next_setup(CRtspClient *c, int from)
{
    for (int i = from; i < 2; i++) {
        if (c->ch[i].control[0] != '\0') {
            return rtsp_setup_channel(c, i);
        }
    }
    rtsp_init_rxi(c);
    for (int i = 0; i < 2; i++) {
        RTPRXI *r = rtsp_channel_rxi(c, i);
        if (r != NULL && c->ch[i].ssrc_set) {
            r->want_ssrc = c->ch[i].ssrc;
            r->want_ssrc_set = 1;
        }
    }
    c->state = 7;
    return rtsp_send_request(c, "PLAY", c->uri, "Range: npt=0.000-\r\n");
}

static bool rtsp_describe_res(CRtspClient *c, RTSPMSG *msg)
{
    if (msg->msg_sub_type != 200) {
        log_print(LOG_ERROR, "%s, DESCRIBE answered %d\r\n", "rtsp_describe_res",
                  msg->msg_sub_type);
        return false;
    }
    rtsp_get_session_info(msg, c->session, sizeof(c->session), &c->session_timeout);
    char base[256];
    if (rtsp_get_cbase(msg, base, sizeof(base)) && base[0] != '\0') {
        str_copy(c->uri, sizeof(c->uri), base);
    }
    const char *names[2] = {"video", "audio"};
    for (int i = 0; i < 2; i++) {
        if (!sdp_get_media_info(msg, names[i], &c->ch[i].media)) {
            c->ch[i].control[0] = '\0';
            continue;
        }
        sdp_get_media_control(msg, names[i], c->ch[i].control, sizeof(c->ch[i].control));
        if (c->ch[i].control[0] == '\0') {
            str_copy(c->ch[i].control, sizeof(c->ch[i].control), c->uri);
        }
        sdp_get_media_attrs(msg, names[i], &c->ch[i].media);
    }
    sdp_get_video_codec(&c->ch[0].media, &c->video_codec);
    sdp_get_audio_codec(&c->ch[1].media, &c->audio_codec, &c->sample_rate, &c->channels, &c->bits);
    if (c->video_codec == VIDEO_CODEC_JPEG) {
        sdp_get_video_size(&c->ch[0].media, &c->jpeg_w, &c->jpeg_h);
    }
    static const char *encs[] = {"", "H264", "MP4V-ES", "JPEG", "H265"};
    int pt = 0;
    if (c->video_codec > 0 && c->video_codec <= 4) {
        sdp_get_fmtp(&c->ch[0].media, encs[c->video_codec], &pt, c->video_fmtp,
                     sizeof(c->video_fmtp));
    }
    if (c->ch[0].control[0] == '\0' && c->ch[1].control[0] == '\0') {
        log_print(LOG_ERROR, "%s, no video or audio medium\r\n", "rtsp_describe_res");
        return false;
    }
    c->cseq++;
    return rtsp_next_setup(c, 0);
}

// Keeps the address the Transport header's source names: its datagrams
// are the stream's as well as the server's own.
static void rtsp_set_source(CRtspClient *c, RTSP_CHANNEL *ch, const char *source)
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
    log_print(LOG_WARN, "%s, source %s is no address of the server's family: ignored\r\n",
              "rtsp_setup_res", source);
}

static bool rtsp_setup_res(CRtspClient *c, RTSPMSG *msg, int idx)
{
    RTSP_CHANNEL *ch = &c->ch[idx];
    if (msg->msg_sub_type != 200) {
        if (c->over_tcp) {
            // TCP interleaving refused: this and later channels use UDP.
            c->cseq++;
            c->over_tcp = 0;
            return rtsp_setup_channel(c, idx);
        }
        log_print(LOG_ERROR, "%s, SETUP answered %d\r\n", "rtsp_setup_res", msg->msg_sub_type);
        return false;
    }
    char base[256];
    if (rtsp_get_cbase(msg, base, sizeof(base)) && base[0] != '\0') {
        str_copy(c->uri, sizeof(c->uri), base);
        str_copy(c->auth.auth_uri, sizeof(c->auth.auth_uri), base);
    }
    if (c->session[0] == '\0') {
        rtsp_get_session_info(msg, c->session, sizeof(c->session), &c->session_timeout);
    }
    if (c->over_tcp) {
        if (!rtsp_get_tcp_transport_info(msg, &ch->interleaved)) {
            return false;
        }
    } else {
        uint16_t cp = 0, sp = 0;
        char source[64];
        if (!rtsp_get_udp_transport_info(msg, &cp, &sp, source, sizeof(source))) {
            return false;
        }
        rtsp_set_source(c, ch, source);
    }
    // The stream's SSRC, when announced: packets of any other are dropped.
    const char *tr = http_get_headline(msg, "Transport");
    char ssrc[16];
    if (tr != NULL && http_get_param(tr, (int)strlen(tr), "ssrc", ssrc, sizeof(ssrc)) &&
        ssrc[0] != '\0') {
        char *end = NULL;
        unsigned long v = strtoul(ssrc, &end, 16);
        if (end != NULL && *end == '\0' && v <= 0xFFFFFFFFul) {
            ch->ssrc = (uint32_t)v;
            ch->ssrc_set = 1;
        }
    }
    if (c->session[0] == '\0') {
        snprintf(c->session, sizeof(c->session), "%x%x", (unsigned)rand(), (unsigned)rand());
    }
    c->cseq++;
    return rtsp_next_setup(c, idx + 1);
}

static bool rtsp_play_res(CRtspClient *c, RTSPMSG *msg)
{
    if (msg->msg_sub_type != 200) {
        log_print(LOG_ERROR, "%s, answered %d\r\n", "rtsp_play_res", msg->msg_sub_type);
        return false;
    }
    rtsp_get_session_info(msg, c->session, sizeof(c->session), &c->session_timeout);
    if (c->state == 8) {
        return true;
    }
    c->state = 8;
    c->last_keepalive = mono_ms();
    rtsp_notify(c, RTSP_EVE_CONNSUCC);
    rtsp_udp_watch(c);
    return true;
}

// A 401. Without credentials sent yet, the request goes again with them.
// After credentials, a 401 with the challenge they answered refuses them:
// the attempt ends at once (cameras lock accounts after a few failed logins;
// the core waits long before the next). Only a stale nonce renewed, or a
// challenge of another kind, is answered again at once (at most 3 in a row).
static bool rtsp_unauth_res(CRtspClient *c, RTSPMSG *msg)
{
    if (c->auth.auth_name[0] == '\0') {
        rtsp_notify(c, RTSP_EVE_AUTHFAILED);
        log_print(LOG_ERROR, "%s, %s asks for credentials and none are set\r\n", "rtsp_unauth_res",
                  c->host);
        return false;
    }
    bool sent = c->auth_demanded && c->auth_mode != HTTP_AUTH_NONE;
    HTTP_AUTH_INFO next = c->auth;
    int mode = http_auth_choose(msg, &next, "rtsp_unauth_res", c->host);
    if (mode == HTTP_AUTH_NONE) {
        rtsp_notify(c, RTSP_EVE_AUTHFAILED);
        return false;
    }
    if (sent && (c->auth_retry > 2 || http_auth_refused(c->auth_mode, &c->auth, mode, &next))) {
        rtsp_notify(c, RTSP_EVE_AUTHFAILED);
        log_print(LOG_ERROR, "%s, %s refused the credentials\r\n", "rtsp_unauth_res", c->host);
        return false;
    }
    if (sent) {
        log_print(LOG_INFO, "%s, %s renewed its challenge (%s): answering it\r\n",
                  "rtsp_unauth_res", c->host, next.auth_stale ? "stale nonce" : "another kind");
    }
    c->auth = next;
    c->auth_mode = mode;
    c->auth_demanded = 1;
    if (mode == HTTP_AUTH_DIGEST) {
        str_copy(c->auth.auth_uri, sizeof(c->auth.auth_uri), c->uri);
    }
    c->cseq++;
    c->auth_retry++;
    return rtsp_send_state_request(c);
}

static bool rtsp_client_res(CRtspClient *c, RTSPMSG *msg)
{
    if (msg->msg_type != 1) {
        return false;
    }
    if (msg->msg_sub_type == 401) {
        return rtsp_unauth_res(c, msg);
    }
    c->auth_retry = 0;
    switch (c->state) {
    case 1:
        if (msg->msg_sub_type != 200) {
            log_print(LOG_ERROR, "%s, OPTIONS answered %d\r\n", "rtsp_options_res",
                      msg->msg_sub_type);
            return false;
        }
        c->get_param = rtsp_is_line_exist(msg, "Public", "GET_PARAMETER");
        c->cseq++;
        c->state = 2;
        return rtsp_send_state_request(c);
    case 2:
        return rtsp_describe_res(c, msg);
    case 3:
    case 4:
        return rtsp_setup_res(c, msg, c->state - 3);
    case 7:
    case 8:
        return rtsp_play_res(c, msg);
    default:
        return true;
    }
}

// Logs a received message whole, as it came (Authorization masked).
static void rtsp_log_rx(CRtspClient *c, int len)
{
    if (log_get_level() > LOG_DEBUG) {
        return;
    }
    char *text = (char *)malloc((size_t)len + 1);
    char *shown = (char *)malloc((size_t)len + 64);
    if (text != NULL && shown != NULL) {
        memcpy(text, c->rbuf, (size_t)len);
        text[len] = '\0';
        http_mask_auth(text, shown, len + 64);
        log_print(LOG_DEBUG, "RX << %s\r\n", shown);
    }
    free(text);
    free(shown);
}

// Parses one message at the front of the buffer: 1 handled, 0 incomplete,
// -1 failed.
static int rtsp_msg_parser(CRtspClient *c)
{
    int end = rtsp_pkt_find_end((const char *)c->rbuf, c->rlen);
    if (end == 0) {
        // More may come, unless what came can never make a header.
        return http_header_check("rtsp_msg_parser", c->host, (const char *)c->rbuf, c->rlen,
                                 RTSP_RX_BUF) < 0
                   ? -1
                   : 0;
    }
    RTSPMSG *msg = http_get_msg_buf(c->rlen + 1);
    if (msg == NULL) {
        log_print(LOG_ERROR, "%s, rtsp_get_msg_buf return null!!!\r\n", "rtsp_msg_parser");
        return -1;
    }
    memcpy(msg->msg_buf, c->rbuf, (size_t)end);
    msg->msg_buf[end] = '\0';
    int parsed = rtsp_msg_parse_part1(msg->msg_buf, end, msg);
    if (parsed != end) {
        if (parsed >= 0) { // a failure says why where it is found
            log_print(LOG_ERROR, "%s, rtsp_msg_parse_part1=%d, rtsp_pkt_len=%d!!!\r\n",
                      "rtsp_msg_parser", parsed, end);
        }
        http_free_msg(msg);
        c->rlen = 0;
        return -1;
    }
    int total = end;
    if (msg->ctt_len > 0) {
        if ((int64_t)end + msg->ctt_len > RTSP_RX_BUF) {
            log_print(LOG_ERROR,
                      "%s, %s sent Content-Length %d, past the receive buffer of %d bytes: answer "
                      "refused\r\n",
                      "rtsp_msg_parser", c->host, msg->ctt_len, RTSP_RX_BUF - end);
            http_free_msg(msg);
            return -1;
        }
        if (c->rlen < end + msg->ctt_len) {
            http_free_msg(msg);
            return 0;
        }
        if (msg->buf_size < end + msg->ctt_len + 1) {
            http_free_msg(msg);
            return -1;
        }
        char *body = msg->msg_buf + end;
        memcpy(body, c->rbuf + end, (size_t)msg->ctt_len);
        body[msg->ctt_len] = '\0';
        rtsp_msg_parse_part2(body, msg->ctt_len, msg);
        total += msg->ctt_len;
    }
    rtsp_log_rx(c, total);
    c->answer_due = 0; // a whole answer came (its handling may send the next request)
    while (total < c->rlen && strchr("\r\n ", c->rbuf[total]) != NULL) {
        total++;
    }
    memmove(c->rbuf, c->rbuf + total, (size_t)(c->rlen - total));
    c->rlen -= total;
    bool ok = rtsp_client_res(c, msg);
    http_free_msg(msg);
    return ok ? 1 : -1;
}

// Takes apart the held bytes: RTSP messages and $-framed packets.
static int rtsp_tcp_data_rx(CRtspClient *c)
{
    while (c->rlen > 0) {
        c->rbuf[c->rlen] = 0;
        if (rtsp_is_rtsp_msg((const char *)c->rbuf)) {
            int r = rtsp_msg_parser(c);
            if (r < 0) {
                return -1;
            }
            if (r == 0) {
                return c->rlen >= RTSP_RX_BUF ? -1 : 2;
            }
            continue;
        }
        if (c->rbuf[0] != '$') {
            if (c->rlen < 8) {
                return 2; // perhaps the start of a message
            }
            log_print(LOG_WARN, "%s, magic[0x%02X]!!!\r\n", "rtsp_tcp_data_rx", c->rbuf[0]);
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
            return 2;
        }
        int len = (c->rbuf[2] << 8) | c->rbuf[3];
        if (c->rlen < len + 4) {
            return 2; // the buffer holds up to 64 KiB: any frame fits
        }
        rtsp_tcp_rtp_rx(c, c->rbuf, len + 4);
        memmove(c->rbuf, c->rbuf + len + 4, (size_t)(c->rlen - len - 4));
        c->rlen -= len + 4;
    }
    return 2;
}

static int rtsp_over_tcp_rx(CRtspClient *c)
{
    if (c->fd <= 0) {
        return -1;
    }
    int room = RTSP_RX_BUF - c->rlen;
    ssize_t n;
    if (c->over_http) {
        n = room > 0 ? http_cln_recv(&c->get_req, (char *)c->rbuf + c->rlen, room) : 0;
    } else {
        n = room > 0 ? recv(c->fd, c->rbuf + c->rlen, (size_t)room, 0) : 0;
    }
    if (n <= 0) {
        if (n < 0 && errno == EINTR) {
            return 2;
        }
        log_print(LOG_WARN, "%s, ret = %d, err = %s\r\n", "rtsp_over_tcp_rx", (int)n,
                  n < 0 ? strerror(errno) : "closed");
        return -1;
    }
    c->rlen += (int)n;
    return rtsp_tcp_data_rx(c);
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

// One datagram; true when it was taken as the stream's (the silence timer
// counts only those: strays must not keep a dead session alive).
static bool rtsp_udp_rx(CRtspClient *c, int fd)
{
    uint8_t buf[2048];
    struct sockaddr_storage from;
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl);
    if (n < 13) {
        if (n >= 0) {
            log_print(LOG_ERROR, "%s, recvfrom return %d, err[%s]!!!\r\n", "rtsp_epoll_rx", (int)n,
                      "short datagram");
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

// One wait for events: -1 the connection ended, 1 nothing came, 2 control
// data only, 3 media (or, before PLAY, any answer) came.
static int rtsp_epoll_rx(CRtspClient *c)
{
    struct epoll_event evs[10];
    int n = epoll_wait(c->epfd, evs, 10, 1000);
    if (n == 0) {
        return 1;
    }
    if (n < 0) {
        return 2;
    }
    int got = 1;
    for (int i = 0; i < n; i++) {
        if (!(evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
            continue;
        }
        if (evs[i].data.u64 & WAKE_TAG) {
            uint64_t v;
            if (read(c->wake_fd, &v, sizeof(v)) < 0) {
                // nothing to do: the flag is what counts
            }
            continue;
        }
        if (evs[i].data.u64 & CTRL_TAG) {
            if (rtsp_over_tcp_rx(c) < 0) {
                return -1;
            }
            // TLS may hold decrypted bytes that epoll cannot see.
            while (c->over_http && http_cln_pending(&c->get_req)) {
                if (rtsp_over_tcp_rx(c) < 0) {
                    return -1;
                }
            }
            // Interleaved media comes on this connection; with UDP only the
            // datagrams count once the session plays.
            int kind = c->over_tcp || c->state != 8 ? 3 : 2;
            got = got > kind ? got : kind;
        } else if (rtsp_udp_rx(c, (int)evs[i].data.u64)) {
            got = 3;
        } else if (got < 2) {
            got = 2;
        }
    }
    return got;
}

static void rtsp_keep_alive(CRtspClient *c)
{
    uint32_t now = mono_ms();
    if ((int32_t)(now - c->last_keepalive) >= (c->session_timeout - 5) * 1000) {
        c->cseq++;
        c->last_keepalive = now;
        rtsp_send_request(c, c->get_param ? "GET_PARAMETER" : "OPTIONS", c->uri, "");
    }
}

// When connecting failed because the host did not resolve, logs one ERROR
// line saying why (its name, or the zone of an IPv6 literal) and returns
// true; false for a failed connection, which the caller tells.
static bool rtsp_resolve_failed(const char *who, const char *host, const NET_ADDR *a)
{
    if (a->has_ipv4 || a->has_ipv6) {
        return false;
    }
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
    log_print(LOG_ERROR, "%s, %s: %s\r\n", who, host, why);
    return true;
}

static bool rtsp_client_start(CRtspClient *c)
{
    int fd =
        tcp_connect_host(c->host, c->port, (uint32_t)c->conn_timeout * 1000, &c->addr, &c->family);
    if (fd <= 0) {
        if (!sys_os_stop_pending() && // a stop has said so already
            !rtsp_resolve_failed("rtsp_client_start", c->host, &c->addr)) {
            log_print(LOG_ERROR, "%s, %s:%d connect fail!!!\r\n", "rtsp_client_start", c->host,
                      c->port);
        }
        return false;
    }
    c->fd = fd;
    int size = 1048576;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        log_print(LOG_WARN, "%s, setsockopt SO_RCVBUF error!\n", "rtsp_client_start");
    }
    c->cseq = 1;
    c->state = 1;
    return rtsp_send_request(c, "OPTIONS", c->uri, "");
}

// Connects one tunnel connection (TLS when asked for).
static bool rtsp_http_connect(CRtspClient *c, HTTPREQ *req)
{
    int fd = tcp_connect_host(req->host, (int)req->port, (uint32_t)c->conn_timeout * 1000, &c->addr,
                              &c->family);
    if (fd <= 0) {
        if (!sys_os_stop_pending() && // a stop has said so already
            !rtsp_resolve_failed("rtsp_over_http_start", req->host, &c->addr)) {
            log_print(LOG_ERROR, "%s, %s:%d connect failed\r\n", "rtsp_over_http_start",
                      req->host, (int)req->port);
        }
        return false;
    }
    req->cfd = fd;
    int size = 1048576;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if ((req->flags & HTTP_REQ_TLS) && !http_cln_ssl_conn(req, c->conn_timeout * 1000)) {
        return false;
    }
    return true;
}

static bool rtsp_http_send(HTTPREQ *req, const char *method, const char *fmt_extra)
{
    char buf[2048];
    bool v6 = is_ipv6_text(req->host);
    int n =
        snprintf(buf, sizeof(buf),
                 "%s %s HTTP/1.1\r\nHost: %s%s%s:%u\r\nUser-Agent: Corvelsoft rtsp client\r\n%s"
                 "Pragma: no-cache\r\nCache-Control: no-cache\r\n",
                 method, req->url, v6 ? "[" : "", req->host, v6 ? "]" : "", req->port, fmt_extra);
    if (n < 0 || n >= (int)sizeof(buf)) {
        return false;
    }
    if (req->flags & HTTP_REQ_AUTH) {
        n += http_cln_auth_line(req, method, buf + n, (int)sizeof(buf) - n);
    }
    if (n + 3 > (int)sizeof(buf)) {
        return false;
    }
    n += snprintf(buf + n, sizeof(buf) - (size_t)n, "\r\n");
    char shown[2048];
    http_mask_auth(buf, shown, sizeof(shown));
    log_print(LOG_DEBUG, "TX >> %s\r\n\r\n", shown);
    if (http_cln_tx(req, buf, n) != n) {
        log_print(LOG_ERROR, "%s, http_cln_tx failed\r\n", "rtsp_over_http_start");
        return false;
    }
    return true;
}

// RTSP over HTTP: a GET connection carries what the server sends, a POST
// connection our requests in Base64; both share a session cookie.
static bool rtsp_over_http_start(CRtspClient *c)
{
    char cookie[64];
    snprintf(cookie, sizeof(cookie), "%x%x%x", (unsigned)rand(), (unsigned)rand(), sys_os_get_ms());
    char extra[256];
    HTTPREQ *get = &c->get_req;
    for (int attempt = 0;; attempt++) {
        snprintf(extra, sizeof(extra),
                 "x-sessioncookie: %s\r\nAccept: application/x-rtsp-tunnelled\r\n", cookie);
        if (!rtsp_http_connect(c, get) || !rtsp_http_send(get, "GET", extra) ||
            !http_cln_rx_timeout(get, c->conn_timeout * 1000)) {
            return false;
        }
        HTTPMSG *msg = get->rx_msg;
        if (msg->msg_sub_type == 401) {
            if ((get->flags & HTTP_REQ_AUTH) || attempt > 0 || c->auth.auth_name[0] == '\0') {
                rtsp_notify(c, RTSP_EVE_AUTHFAILED);
                log_print(LOG_ERROR, "%s, %s refused the credentials\r\n", "rtsp_over_http_start",
                          c->host);
                return false;
            }
            get->auth_info = c->auth;
            http_cln_auth_set(get, NULL, NULL);
            http_cln_free_req(get);
            continue;
        }
        if (msg->msg_sub_type != 200 || msg->ctt_type != CTT_RTSP_TUNNELLED) {
            log_print(LOG_ERROR, "%s, msg_sub_type=%d, ctt_type=%d\r\n", "rtsp_over_http_start",
                      msg->msg_sub_type, msg->ctt_type);
            return false;
        }
        break;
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
    snprintf(extra, sizeof(extra),
             "x-sessioncookie: %s\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
             "Content-Length: 32767\r\n",
             cookie);
    if (!rtsp_http_connect(c, post) || !rtsp_http_send(post, "POST", extra)) {
        return false;
    }
    c->fd = get->cfd;
    c->over_tcp = 1;
    c->cseq = 1;
    c->state = 1;
    return rtsp_send_request(c, "OPTIONS", c->uri, "");
}

static void *tcp_rx_thread(void *arg)
{
    CRtspClient *c = (CRtspClient *)arg;
    rtsp_notify(c, RTSP_EVE_CONNECTING);
    if (!(c->over_http ? rtsp_over_http_start(c) : rtsp_client_start(c))) {
        if (c->running) {
            rtsp_notify(c, RTSP_EVE_CONNFAIL);
        }
    } else {
        struct epoll_event ev;
        ev.events = EPOLLIN;
        ev.data.u64 = CTRL_TAG | (uint64_t)c->fd;
        epoll_ctl(c->epfd, EPOLL_CTL_ADD, c->fd, &ev);
        c->last_data = mono_ms();
        bool nodata = false;
        while (c->running) {
            int r = rtsp_epoll_rx(c);
            if (r < 0) {
                break;
            }
            if (r == 3) {
                c->last_data = mono_ms();
                if (nodata) {
                    rtsp_notify(c, RTSP_EVE_RESUME);
                    nodata = false;
                }
            } else if (!nodata && (int32_t)(mono_ms() - c->last_data) >= c->rx_timeout * 1000) {
                log_print(LOG_WARN, "%s, no data for %d s\r\n", "tcp_rx_thread", c->rx_timeout);
                rtsp_notify(c, RTSP_EVE_NODATA);
                nodata = true;
            }
            if (c->answer_due != 0 && (int32_t)(mono_ms() - c->answer_due) >= 0) {
                // A camera may leave a keep-alive unanswered; an answer
                // begun and not ended, or none while the session is being
                // set up, ends the connection (unless the silence was told
                // already: the core then makes the session again).
                bool begun = c->rlen > 0 && rtsp_is_rtsp_msg((const char *)c->rbuf);
                if (begun || (c->state != 8 && !nodata)) {
                    log_print(LOG_WARN,
                              "%s, %s: no whole answer to %s within %d s: connection given up\r\n",
                              "tcp_rx_thread", c->host, c->last_method, RTSP_ANSWER_MS / 1000);
                    break;
                }
                c->answer_due = 0;
            }
            if (c->state == 8 && c->running) {
                rtsp_keep_alive(c);
            }
        }
        if (c->state == 8 && !c->running) {
            // We end a session that plays: tell the server, so that it stops
            // sending (cameras have few session slots; UDP would go on).
            c->cseq++;
            rtsp_send_request(c, "TEARDOWN", c->uri, "");
        }
        epoll_ctl(c->epfd, EPOLL_CTL_DEL, c->fd, NULL);
        rtsp_notify(c, RTSP_EVE_STOPPED);
    }
    log_print(LOG_DEBUG, "%s, exit\r\n", "tcp_rx_thread");
    __atomic_store_n(&c->thread_alive, 0, __ATOMIC_SEQ_CST);
    return NULL;
}

bool rtsp_start(CRtspClient *c, const char *url, const char *user, const char *pass)
{
    char scheme[32], u[64], p[64], host[100], path[200];
    int port = -1;
    if (!url_split(url, scheme, sizeof(scheme), u, sizeof(u), p, sizeof(p), host, sizeof(host),
                   &port, path, sizeof(path))) {
        char masked[512];
        log_print(LOG_ERROR, "%s, %s: a part of the URL is too long (host %d, path %d, user and "
                  "password %d characters at most), not connected\r\n", "rtsp_start",
                  url_mask_password(url, masked, sizeof(masked)), (int)sizeof(host) - 1,
                  (int)sizeof(path) - 1, (int)sizeof(u) - 1);
        return false;
    }
    bool tls = strcasecmp(scheme, "https") == 0;
    if (strcasecmp(scheme, "http") == 0 || tls) {
        c->over_http = 1;
    } else if (strcasecmp(scheme, "rtsp") != 0) {
        return false;
    }
    if (host[0] == '\0') {
        return false;
    }
    // A zone written as URLs write it (fe80::1%25eth0) is the zone eth0.
    char *zone = strstr(host, "%25");
    if (zone != NULL && strchr(host, ':') != NULL) {
        memmove(zone + 1, zone + 3, strlen(zone + 3) + 1);
    }
    int defport = c->over_http ? (tls ? 443 : 80) : 554;
    c->port = port > 0 && port <= 65535 ? port : defport;
    if (c->over_http) {
        // The tunnel goes to the URL's own port, 554 included.
        HTTPREQ *g = &c->get_req;
        g->flags = tls ? HTTP_REQ_TLS : 0;
        g->port = (uint32_t)c->port;
        str_copy(g->host, sizeof(g->host), host);
        str_copy(g->url, sizeof(g->url), path[0] != '\0' ? path : "/");
    }
    str_copy(c->host, sizeof(c->host), host);
    str_copy(c->path, sizeof(c->path), path);
    str_copy(c->user, sizeof(c->user), user);
    str_copy(c->pass, sizeof(c->pass), pass);
    str_copy(c->auth.auth_name, sizeof(c->auth.auth_name), u[0] ? u : (user ? user : ""));
    str_copy(c->auth.auth_pwd, sizeof(c->auth.auth_pwd), p[0] ? p : (pass ? pass : ""));
    bool v6 = strchr(host, ':') != NULL; // an IPv6 literal, a zone too (no name holds ':')
    const char *sep = path[0] == '/' ? "" : "/";
    int ul = snprintf(c->uri, sizeof(c->uri), v6 ? "rtsp://[%s]:%d%s%s" : "rtsp://%s:%d%s%s",
                      host, c->port, sep, path);
    if (ul < 0 || ul >= (int)sizeof(c->uri)) {
        log_print(LOG_ERROR, "%s, the request URI would be longer than %d characters, not "
                  "connected\r\n", "rtsp_start", (int)sizeof(c->uri) - 1);
        return false;
    }
    str_copy(c->url, sizeof(c->url), c->uri); // keeps IPv6 brackets for a restart
    if (c->epfd < 0) {
        c->epfd = epoll_create(10);
        c->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        struct epoll_event ev;
        ev.events = EPOLLIN;
        ev.data.u64 = WAKE_TAG;
        if (c->epfd < 0 || c->wake_fd < 0 ||
            epoll_ctl(c->epfd, EPOLL_CTL_ADD, c->wake_fd, &ev) != 0) {
            log_print(LOG_ERROR, "%s, epoll_create failed\r\n", "CRtspClient");
            return false;
        }
    }
    c->running = 1;
    c->thread_alive = 1;
    if (sys_os_create_thread(tcp_rx_thread, c) == 0) {
        log_print(LOG_ERROR, "%s, sys_os_create_thread failed!!!\r\n", "rtsp_start");
        c->running = 0;
        c->thread_alive = 0;
        return false;
    }
    return true;
}

void rtsp_close(CRtspClient *c)
{
    rtsp_set_notify_cb(c, NULL, NULL);
    rtsp_set_video_cb(c, NULL);
    rtsp_set_audio_cb(c, NULL);
    c->running = 0;
    // Woken, the thread ends a playing session with a TEARDOWN; a thread
    // that does not end in time (a blocked send) gets its sockets shut.
    if (c->wake_fd >= 0) {
        uint64_t one = 1;
        if (write(c->wake_fd, &one, sizeof(one)) < 0) {
            log_print(LOG_WARN, "%s, wake-up failed\r\n", "rtsp_close");
        }
    }
    uint32_t t0 = mono_ms();
    while (__atomic_load_n(&c->thread_alive, __ATOMIC_SEQ_CST) != 0 &&
           (int32_t)(mono_ms() - t0) < TEARDOWN_WAIT_MS) {
        sys_os_sleep_ms(5);
    }
    if (__atomic_load_n(&c->thread_alive, __ATOMIC_SEQ_CST) != 0) {
        if (c->over_http) {
            http_cln_shutdown(&c->get_req);
            http_cln_shutdown(&c->post_req);
        } else if (c->fd > 0) {
            shutdown(c->fd, SHUT_RDWR); // wakes a blocked read at once
        }
        while (__atomic_load_n(&c->thread_alive, __ATOMIC_SEQ_CST) != 0) {
            sys_os_sleep_ms(10);
        }
    }
    if (c->fd > 0 && !c->over_http) {
        close(c->fd); // the tunnel's sockets belong to its connections
    }
    for (int i = 0; i < 2; i++) {
        int fds[2] = {c->ch[i].rtp_fd, c->ch[i].rtcp_fd};
        for (int fd : fds) {
            if (fd > 0) {
                epoll_ctl(c->epfd, EPOLL_CTL_DEL, fd, NULL);
                close(fd);
            }
        }
    }
    rtsp_deinit_rxi(c);
    rtsp_client_reset(c);
}

void rtsp_destroy(CRtspClient *c)
{
    rtsp_close(c);
    if (c->epfd >= 0) {
        close(c->epfd);
        c->epfd = -1;
    }
    if (c->wake_fd >= 0) {
        close(c->wake_fd);
        c->wake_fd = -1;
    }
    free(c->rbuf);
    c->rbuf = NULL;
    sys_os_destroy_sig_mutex(c->cb_mutex);
    c->cb_mutex = NULL;
}
