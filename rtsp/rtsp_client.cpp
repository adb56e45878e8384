// This file implements the RTSP session: the request and answer sequence
// as a state machine, authentication, keep-alive and silence, and the
// receive thread with its start and stop.
#include "rtsp/rtsp_client.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "base/sys_os.h"
#include "base/version.h"
#include "bitstream/nalu.h"
#include "rtsp/rtsp_int.h"

const char *rtsp_state_name(int state)
{
    switch (state) {
    case RTSP_ST_IDLE:
        return "idle";
    case RTSP_ST_OPTIONS:
        return "options";
    case RTSP_ST_DESCRIBE:
        return "describe";
    case RTSP_ST_SETUP_VIDEO:
        return "setup video";
    case RTSP_ST_SETUP_AUDIO:
        return "setup audio";
    case RTSP_ST_PLAY:
        return "play";
    case RTSP_ST_PLAYING:
        return "playing";
    default:
        return "unknown";
    }
}

static void rtsp_set_state(CRtspClient *c, RTSP_STATE state)
{
    if (c->state != state) {
        LOGF(LOG_DEBUG, "%s: %s -> %s", c->host, rtsp_state_name(c->state), rtsp_state_name(state));
    }
    c->state = state;
}

bool rtsp_stopping(CRtspClient *c)
{
    return sys_wake_fired(&c->wake) || sys_os_stop_pending();
}

void rtsp_notify(CRtspClient *c, int event)
{
    src_hooks_notify(&c->hooks, event);
}

static void rtsp_client_reset(CRtspClient *c)
{
    c->over_tcp = 1;
    c->early_dropped = 0;
    c->auth_demanded = c->auth_mode = c->auth_retry = c->get_param = 0;
    c->state = RTSP_ST_IDLE;
    c->fd = -1;
    memset(&c->addr, 0, sizeof(c->addr));
    c->cseq = 0;
    c->session[0] = c->uri[0] = '\0';
    c->session_timeout = 60;
    c->rlen = 0;
    memset(c->ch, 0, sizeof(c->ch));
    for (RTSP_CHANNEL &ch : c->ch) {
        ch.rtp_fd = ch.rtcp_fd = -1;
    }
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
    rtsp_tunnel_free(c);
}

void rtsp_init(CRtspClient *c)
{
    memset(c, 0, sizeof(*c));
    src_hooks_init(&c->hooks);
    c->rx_timeout = 10;
    c->conn_timeout = 5;
    c->rbuf = (uint8_t *)malloc(RTSP_RX_BUF + 1);
    c->epfd = -1;
    c->wake.efd = c->exited.efd = -1;
    sys_wake_init(&c->wake); // a failure is logged, and refuses the start
    sys_wake_init(&c->exited);
    rtsp_client_reset(c);
}

// The control connection's sockets are shut down by a stop while the
// session is being made (on), not once it plays (off): a stop then ends
// it with a TEARDOWN on them.
static void rtsp_ctrl_wake(CRtspClient *c, bool on)
{
    if (c->over_http) {
        rtsp_tunnel_wake_fds(c, on);
    } else if (on) {
        sys_wake_add_fd(&c->wake, c->fd);
    } else {
        sys_wake_del_fd(&c->wake, c->fd);
    }
}

// ---- requests

// Builds and sends one request; extra holds method-specific header lines.
static bool rcua_send_rtsp_msg(CRtspClient *c, const char *method, const char *target,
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
         str_appendf(buf, sizeof(buf), &off, "%sUser-Agent: " CKP_USER_AGENT "\r\n\r\n", extra);
    if (!ok) {
        LOGF(LOG_ERROR, "%s request too long (%d bytes at most)", method, (int)sizeof(buf) - 1);
        return false;
    }
    char shown[4096];
    http_mask_auth(buf, shown, sizeof(shown));
    log_print(LOG_DEBUG, "TX >> %s", shown); // ends with its blank line
    str_copy(c->last_method, sizeof(c->last_method), method);
    c->answer_due = sys_os_get_ms() + RTSP_ANSWER_MS;
    c->answer_due += c->answer_due == 0; // 0 means none due
    if (c->over_http) {
        return rtsp_tunnel_send(c, buf, off);
    }
    int sent = 0;
    while (sent < off) {
        ssize_t n = send(c->fd, buf + sent, (size_t)(off - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (!rtsp_stopping(c)) {
                LOGF(LOG_ERROR, "%s: sending %s failed after %d of %d bytes: %s", c->host, method,
                     sent, off, n < 0 ? strerror(errno) : "nothing sent");
            }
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
    return rcua_send_rtsp_msg(c, "SETUP", url, transport);
}

static bool rtsp_setup_channel(CRtspClient *c, int idx)
{
    rtsp_set_state(c, idx == 0 ? RTSP_ST_SETUP_VIDEO : RTSP_ST_SETUP_AUDIO);
    RTSP_CHANNEL *ch = &c->ch[idx];
    if (c->over_tcp) {
        ch->interleaved = (uint16_t)(2 * idx);
    } else if (!rtsp_udp_open(c, idx)) {
        return false;
    }
    return rtsp_send_setup(c, idx);
}

// Sends the request of the current state again (after a 401).
static bool rtsp_send_state_request(CRtspClient *c)
{
    switch (c->state) {
    case RTSP_ST_OPTIONS:
        return rcua_send_rtsp_msg(c, "OPTIONS", c->uri, "");
    case RTSP_ST_DESCRIBE:
        return rcua_send_rtsp_msg(c, "DESCRIBE", c->uri, "Accept: application/sdp\r\n");
    case RTSP_ST_SETUP_VIDEO:
    case RTSP_ST_SETUP_AUDIO:
        // Sockets made for a UDP attempt are kept for the repeat.
        return rtsp_send_setup(c, c->state == RTSP_ST_SETUP_VIDEO ? 0 : 1);
    case RTSP_ST_PLAY:
        return rcua_send_rtsp_msg(c, "PLAY", c->uri, "Range: npt=0.000-\r\n");
    default:
        return false;
    }
}

// ---- answers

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
    rtsp_set_state(c, RTSP_ST_PLAY);
    return rcua_send_rtsp_msg(c, "PLAY", c->uri, "Range: npt=0.000-\r\n");
}

static bool rtsp_options_res(CRtspClient *c, RTSPMSG *msg)
{
    if (msg->msg_sub_type != 200) {
        LOGF(LOG_ERROR, "OPTIONS answered %d", msg->msg_sub_type);
        return false;
    }
    c->get_param = rtsp_is_line_exist(msg, "Public", "GET_PARAMETER");
    c->cseq++;
    rtsp_set_state(c, RTSP_ST_DESCRIBE);
    return rtsp_send_state_request(c);
}

static bool rtsp_describe_res(CRtspClient *c, RTSPMSG *msg)
{
    if (msg->msg_sub_type != 200) {
        LOGF(LOG_ERROR, "DESCRIBE answered %d", msg->msg_sub_type);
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
        LOGF(LOG_ERROR, "no video or audio medium");
        return false;
    }
    c->cseq++;
    return rtsp_next_setup(c, 0);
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
        LOGF(LOG_ERROR, "SETUP answered %d", msg->msg_sub_type);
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
        rtsp_udp_set_source(c, ch, source);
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
        LOGF(LOG_ERROR, "PLAY answered %d", msg->msg_sub_type);
        return false;
    }
    rtsp_get_session_info(msg, c->session, sizeof(c->session), &c->session_timeout);
    if (c->state == RTSP_ST_PLAYING) {
        return true;
    }
    rtsp_set_state(c, RTSP_ST_PLAYING);
    rtsp_ctrl_wake(c, false); // a stop ends the session with a TEARDOWN now
    c->last_keepalive = sys_os_get_ms();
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
        LOGF(LOG_ERROR, "%s asks for credentials and none are set", c->host);
        return false;
    }
    bool sent = c->auth_demanded && c->auth_mode != HTTP_AUTH_NONE;
    HTTP_AUTH_INFO next = c->auth;
    int mode = http_auth_choose(msg, &next, __func__, c->host);
    if (mode == HTTP_AUTH_NONE) {
        rtsp_notify(c, RTSP_EVE_AUTHFAILED);
        return false;
    }
    if (sent && (c->auth_retry > 2 || http_auth_refused(c->auth_mode, &c->auth, mode, &next))) {
        rtsp_notify(c, RTSP_EVE_AUTHFAILED);
        LOGF(LOG_ERROR, "%s refused the credentials", c->host);
        return false;
    }
    if (sent) {
        LOGF(LOG_INFO, "%s renewed its challenge (%s): answering it", c->host,
             next.auth_stale ? "stale nonce" : "another kind");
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

// One answer, taken by the state that waits for it.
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
    case RTSP_ST_OPTIONS:
        return rtsp_options_res(c, msg);
    case RTSP_ST_DESCRIBE:
        return rtsp_describe_res(c, msg);
    case RTSP_ST_SETUP_VIDEO:
    case RTSP_ST_SETUP_AUDIO:
        return rtsp_setup_res(c, msg, c->state == RTSP_ST_SETUP_VIDEO ? 0 : 1);
    case RTSP_ST_PLAY:
    case RTSP_ST_PLAYING:
        return rtsp_play_res(c, msg);
    default:
        return true;
    }
}

// ---- answers as they come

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
        log_print(LOG_DEBUG, "RX << %s", shown);
    }
    free(text);
    free(shown);
}

RTSP_MSG_STEP rtsp_msg_parser(CRtspClient *c)
{
    int end = rtsp_pkt_find_end((const char *)c->rbuf, c->rlen);
    if (end == 0) {
        // More may come, unless what came can never make a header.
        return http_header_check(__func__, c->host, (const char *)c->rbuf, c->rlen, RTSP_RX_BUF) < 0
                   ? RTSP_MSG_FAILED
                   : RTSP_MSG_INCOMPLETE;
    }
    RTSPMSG *msg = http_get_msg_buf(c->rlen + 1);
    if (msg == NULL) {
        LOGF(LOG_ERROR, "no message buffer of %d bytes free", c->rlen + 1);
        return RTSP_MSG_FAILED;
    }
    memcpy(msg->msg_buf, c->rbuf, (size_t)end);
    msg->msg_buf[end] = '\0';
    int parsed = rtsp_msg_parse_part1(msg->msg_buf, end, msg);
    if (parsed != end) {
        if (parsed >= 0) { // a failure says why where it is found
            LOGF(LOG_ERROR, "%s sent a header of %d bytes of which %d parse: answer refused",
                 c->host, end, parsed);
        }
        http_free_msg(msg);
        c->rlen = 0;
        return RTSP_MSG_FAILED;
    }
    int total = end;
    if (msg->ctt_len > 0) {
        if ((int64_t)end + msg->ctt_len > RTSP_RX_BUF) {
            LOGF(LOG_ERROR,
                 "%s sent Content-Length %d, past the receive buffer of %d bytes: answer refused",
                 c->host, msg->ctt_len, RTSP_RX_BUF - end);
            http_free_msg(msg);
            return RTSP_MSG_FAILED;
        }
        if (c->rlen < end + msg->ctt_len) {
            http_free_msg(msg);
            return RTSP_MSG_INCOMPLETE;
        }
        if (msg->buf_size < end + msg->ctt_len + 1) {
            http_free_msg(msg);
            return RTSP_MSG_FAILED;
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
    return ok ? RTSP_MSG_HANDLED : RTSP_MSG_FAILED;
}

// One wait for events (a second at most): what came.
static RTSP_RX rtsp_epoll_rx(CRtspClient *c)
{
    struct epoll_event evs[10];
    int n = epoll_wait(c->epfd, evs, 10, 1000);
    if (n == 0 || sys_wake_fired(&c->wake)) {
        return RTSP_RX_NOTHING; // the caller sees a stop
    }
    if (n < 0) {
        return RTSP_RX_CONTROL;
    }
    RTSP_RX got = RTSP_RX_NOTHING;
    for (int i = 0; i < n; i++) {
        if (!(evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ||
            (evs[i].data.u64 & RTSP_WAKE_TAG)) {
            continue; // the wake stays readable until the next start
        }
        if (evs[i].data.u64 & RTSP_CTRL_TAG) {
            if (c->over_http) {
                // TLS may hold decrypted bytes that epoll cannot see.
                do {
                    if (rtsp_over_http_rx(c) == RTSP_RX_ENDED) {
                        return RTSP_RX_ENDED;
                    }
                } while (rtsp_tunnel_pending(c));
            } else if (rtsp_over_tcp_rx(c) == RTSP_RX_ENDED) {
                return RTSP_RX_ENDED;
            }
            // Interleaved media comes on this connection; with UDP only the
            // datagrams count once the session plays.
            RTSP_RX kind =
                c->over_tcp || c->state != RTSP_ST_PLAYING ? RTSP_RX_MEDIA : RTSP_RX_CONTROL;
            got = got > kind ? got : kind;
        } else if (rtsp_udp_rx(c, (int)evs[i].data.u64)) {
            got = RTSP_RX_MEDIA;
        } else if (got < RTSP_RX_CONTROL) {
            got = RTSP_RX_CONTROL;
        }
    }
    return got;
}

static void rtsp_keep_alive(CRtspClient *c)
{
    uint32_t now = sys_os_get_ms();
    if ((int32_t)(now - c->last_keepalive) >= (c->session_timeout - 5) * 1000) {
        c->cseq++;
        c->last_keepalive = now;
        rcua_send_rtsp_msg(c, c->get_param ? "GET_PARAMETER" : "OPTIONS", c->uri, "");
    }
}

// The control connection, plain or through the tunnel, and its first
// request.
static bool rtsp_client_start(CRtspClient *c)
{
    if (c->over_http) {
        if (!rtsp_over_http_start(c)) {
            return false;
        }
    } else {
        bool told = false;
        c->fd = rtsp_tcp_connect(c, c->host, c->port, &told);
        if (c->fd < 0) {
            if (!told) {
                LOGF(LOG_ERROR, "%s:%d connect fail!!!", c->host, c->port);
            }
            return false;
        }
        rtsp_ctrl_wake(c, true);
    }
    c->cseq = 1;
    rtsp_set_state(c, RTSP_ST_OPTIONS);
    return rcua_send_rtsp_msg(c, "OPTIONS", c->uri, "");
}

// ---- the receive thread

// Reads until the connection ends or a stop comes: silence is told
// (RTSP_EVE_NODATA) and its end (RTSP_EVE_RESUME), an answer that does not
// come whole in time ends the connection.
static void rtsp_rx_loop(CRtspClient *c)
{
    c->last_data = sys_os_get_ms();
    bool nodata = false;
    while (!sys_wake_fired(&c->wake)) {
        RTSP_RX r = rtsp_epoll_rx(c);
        if (r == RTSP_RX_ENDED) {
            break;
        }
        uint32_t now = sys_os_get_ms();
        if (r == RTSP_RX_MEDIA) {
            c->last_data = now;
            if (nodata) {
                rtsp_notify(c, RTSP_EVE_RESUME);
                nodata = false;
            }
        } else if (!nodata && (int32_t)(now - c->last_data) >= c->rx_timeout * 1000) {
            LOGF(LOG_WARN, "no data for %d s", c->rx_timeout);
            rtsp_notify(c, RTSP_EVE_NODATA);
            nodata = true;
        }
        if (c->answer_due != 0 && (int32_t)(now - c->answer_due) >= 0) {
            // A camera may leave a keep-alive unanswered; an answer
            // begun and not ended, or none while the session is being
            // set up, ends the connection (unless the silence was told
            // already: the core then makes the session again).
            bool begun = c->rlen > 0 && rtsp_is_rtsp_msg((const char *)c->rbuf);
            if (begun || (c->state != RTSP_ST_PLAYING && !nodata)) {
                LOGF(LOG_WARN, "%s: no whole answer to %s within %d s: connection given up",
                     c->host, c->last_method, RTSP_ANSWER_MS / 1000);
                break;
            }
            c->answer_due = 0;
        }
        if (c->state == RTSP_ST_PLAYING && !sys_wake_fired(&c->wake)) {
            rtsp_keep_alive(c);
        }
    }
}

static void *tcp_rx_thread(void *arg)
{
    CRtspClient *c = (CRtspClient *)arg;
    rtsp_notify(c, RTSP_EVE_CONNECTING);
    if (!rtsp_client_start(c)) {
        if (!sys_wake_fired(&c->wake)) {
            rtsp_notify(c, RTSP_EVE_CONNFAIL);
        }
    } else {
        struct epoll_event ev;
        ev.events = EPOLLIN;
        ev.data.u64 = RTSP_CTRL_TAG | (uint64_t)c->fd;
        epoll_ctl(c->epfd, EPOLL_CTL_ADD, c->fd, &ev);
        rtsp_rx_loop(c);
        if (c->state == RTSP_ST_PLAYING && sys_wake_fired(&c->wake)) {
            // We end a session that plays: tell the server, so that it stops
            // sending (cameras have few session slots; UDP would go on).
            // rtsp_close shuts the connection down under a send that
            // takes longer than RTSP_TEARDOWN_WAIT_MS.
            c->cseq++;
            rcua_send_rtsp_msg(c, "TEARDOWN", c->uri, "");
        }
        epoll_ctl(c->epfd, EPOLL_CTL_DEL, c->fd, NULL);
        rtsp_notify(c, RTSP_EVE_STOPPED);
    }
    LOGF(LOG_DEBUG, "exit");
    sys_wake_fire(&c->exited);
    return NULL;
}

// The epoll set of the receive thread, made once, with the stop's wake
// in it; false after one ERROR line.
static bool rtsp_epoll_make(CRtspClient *c)
{
    if (sys_wake_fd(&c->wake) < 0 || sys_wake_fd(&c->exited) < 0) {
        return false; // sys_wake_init said why
    }
    if (c->epfd >= 0) {
        return true;
    }
    c->epfd = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev;
    ev.events = EPOLLIN;
    ev.data.u64 = RTSP_WAKE_TAG;
    if (c->epfd < 0 || epoll_ctl(c->epfd, EPOLL_CTL_ADD, sys_wake_fd(&c->wake), &ev) != 0) {
        LOGF(LOG_ERROR, "epoll set not made: %s", strerror(errno));
        if (c->epfd >= 0) {
            close(c->epfd);
        }
        c->epfd = -1;
        return false;
    }
    return true;
}

bool rtsp_start(CRtspClient *c, const SRC_HOOKS *hooks, const char *url, const char *user,
                const char *pass)
{
    src_hooks_set(&c->hooks, hooks);
    if (c->thread.started) {
        LOGF(LOG_ERROR, "%s: the session runs already (rtsp_close first)", c->host);
        return false;
    }
    URL_CONN uc;
    if (!url_split_conn(url, &uc, __func__)) {
        return false;
    }
    char *scheme = uc.scheme, *u = uc.user, *p = uc.pass, *host = uc.host, *path = uc.path;
    int port = uc.port;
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
        rtsp_tunnel_prepare(c, tls, host, path);
    }
    str_copy(c->host, sizeof(c->host), host);
    str_copy(c->path, sizeof(c->path), path);
    str_copy(c->user, sizeof(c->user), user);
    str_copy(c->pass, sizeof(c->pass), pass);
    str_copy(c->auth.auth_name, sizeof(c->auth.auth_name), u[0] ? u : (user ? user : ""));
    str_copy(c->auth.auth_pwd, sizeof(c->auth.auth_pwd), p[0] ? p : (pass ? pass : ""));
    bool v6 = strchr(host, ':') != NULL; // an IPv6 literal, a zone too (no name holds ':')
    const char *sep = path[0] == '/' ? "" : "/";
    int ul = snprintf(c->uri, sizeof(c->uri), v6 ? "rtsp://[%s]:%d%s%s" : "rtsp://%s:%d%s%s", host,
                      c->port, sep, path);
    if (ul < 0 || ul >= (int)sizeof(c->uri)) {
        LOGF(LOG_ERROR, "the request URI would be longer than %d characters, not connected",
             (int)sizeof(c->uri) - 1);
        return false;
    }
    str_copy(c->url, sizeof(c->url), c->uri); // keeps IPv6 brackets for a restart
    if (!rtsp_epoll_make(c)) {
        return false;
    }
    sys_wake_reset(&c->wake);
    sys_wake_reset(&c->exited);
    return sys_thread_start(&c->thread, tcp_rx_thread, c, __func__) == 0;
}

void rtsp_close(CRtspClient *c)
{
    src_hooks_clear(&c->hooks);
    // Woken, the thread gives up a connection being made at once (its
    // sockets are shut down) and ends a playing session with a TEARDOWN;
    // a thread that has not ended by RTSP_TEARDOWN_WAIT_MS (a send that
    // blocks) gets its sockets shut down under it.
    sys_wake_fire(&c->wake);
    if (c->thread.started && !sys_wake_wait(&c->exited, RTSP_TEARDOWN_WAIT_MS)) {
        LOGF(LOG_INFO, "%s: the session did not end within %d ms: its connection is shut down",
             c->host, RTSP_TEARDOWN_WAIT_MS);
        if (c->over_http) {
            rtsp_tunnel_shutdown(c);
        } else if (c->fd >= 0) {
            shutdown(c->fd, SHUT_RDWR); // wakes a blocked send or read at once
        }
    }
    sys_thread_join(&c->thread);
    if (!c->over_http && c->fd >= 0) {
        sys_wake_del_fd(&c->wake, c->fd);
        close(c->fd); // the tunnel's sockets belong to its connections
    }
    c->fd = -1;
    rtsp_udp_close(c);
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
    sys_wake_deinit(&c->wake);
    sys_wake_deinit(&c->exited);
    free(c->rbuf);
    c->rbuf = NULL;
    src_hooks_deinit(&c->hooks);
}
