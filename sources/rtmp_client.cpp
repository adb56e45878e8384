// This file implements the RTMP source: the connection through librtmp,
// the receive loop with its silence watch, and the turning of FLV tags into
// access units and audio frames for the core.
//
// librtmp's own TLS (rtmps, rtmpts) checks no certificate in Debian's build
// (GnuTLS without verification): castkeep makes the TLS session itself
// (rtmp_tls.cpp) and librtmp speaks plain RTMP through it.
#include "sources/rtmp_client.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

// Debian's librtmp is built with CRYPTO: its session record has the
// encryption fields, and so must ours.
#define CRYPTO
extern "C" {
#include <librtmp/rtmp.h>
}

#include "base/log.h"
#include "base/sys_os.h"
#include "base/util.h"
#include "bitstream/nalu.h"
#include "media/audio_codec.h"

#define RTMP_CONNECT_TIMEOUT_MS 10000 // TCP connect
#define RTMP_TS_BACK_MS 1000          // audio and video may interleave this far out of order
#define RTMP_CHUNK_MAX 0xFFFFFF       // largest chunk size a peer may set
#define RTMP_CHANNELS_MAX 64          // chunk stream ids a server may use (they use a handful)

// The client whose receive thread is the calling thread, if any.
static thread_local CRtmpClient *t_client = NULL;

bool rtmp_thread_stopping(void)
{
    return t_client != NULL && !t_client->running;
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
    c->cb_mutex = sys_os_create_mutex();
    c->sock_mutex = sys_os_create_mutex();
}

void rtmp_set_notify_cb(CRtmpClient *c, RTMP_NOTIFY_CB cb, void *user)
{
    sys_os_mutex_enter(c->cb_mutex);
    c->notify_cb = cb;
    c->user_data = user;
    sys_os_mutex_leave(c->cb_mutex);
}

void rtmp_set_video_cb(CRtmpClient *c, RTMP_MEDIA_CB cb)
{
    sys_os_mutex_enter(c->cb_mutex);
    c->video_cb = cb;
    sys_os_mutex_leave(c->cb_mutex);
}

void rtmp_set_audio_cb(CRtmpClient *c, RTMP_MEDIA_CB cb)
{
    sys_os_mutex_enter(c->cb_mutex);
    c->audio_cb = cb;
    sys_os_mutex_leave(c->cb_mutex);
}

static void rtmp_notify(CRtmpClient *c, int event)
{
    sys_os_mutex_enter(c->cb_mutex);
    if (c->notify_cb != NULL) {
        c->notify_cb(event, c->user_data);
    }
    sys_os_mutex_leave(c->cb_mutex);
}

static int rtmp_deliver(CRtmpClient *c, bool video, uint8_t *data, int len, int64_t ms)
{
    sys_os_mutex_enter(c->cb_mutex);
    RTMP_MEDIA_CB cb = video ? c->video_cb : c->audio_cb;
    if (cb != NULL) {
        cb(data, len, ms, c->user_data);
    }
    sys_os_mutex_leave(c->cb_mutex);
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

// Raw 32-bit tag stamps onto the stream's 64-bit time line: a wrap is a
// small step, a jump (a publisher that restarted behind a relay) starts a
// new time base right after the last stamp.
static int64_t rtmp_clock(CRtmpClient *c, uint32_t raw)
{
    if (!c->clock_started) {
        c->clock_started = 1;
        c->clock_raw = raw;
        c->clock_ms = raw;
        return c->clock_ms;
    }
    int32_t d = (int32_t)(raw - c->clock_raw);
    if (d < -RTMP_TS_BACK_MS || d > RTMP_TS_JUMP_MS) {
        log_print(LOG_INFO, "%s, time stamps jump from %u to %u ms: a new time base\r\n",
                  "rtmp_clock", c->clock_raw, raw);
        d = 1;
    }
    c->clock_raw = raw;
    c->clock_ms += d;
    return c->clock_ms;
}

static void rtmp_held_free(CRtmpClient *c)
{
    while (c->held != NULL) {
        RTMP_HELD *h = c->held;
        c->held = h->next;
        free(h);
    }
    c->held_last = NULL;
    c->held_bytes = 0;
}

// Keeps a frame that came before the ready events: from a key frame on
// (nothing before one can be decoded), sound too (the writers leave out
// sound before the first picture; re-encoded sound, stamped when it comes,
// would be laid as if it had all come at the ready events). What passes
// RTMP_HOLD_MAX is given up, and holding starts again at the next key
// frame. True when the frame was kept.
static bool rtmp_hold(CRtmpClient *c, bool video, bool key, const uint8_t *data, int len,
                      int64_t ms)
{
    bool video_held = false;
    for (RTMP_HELD *h = c->held; h != NULL && !video_held; h = h->next) {
        video_held = h->video != 0;
    }
    if (!video_held && !(video && key)) {
        return false;
    }
    if ((int64_t)c->held_bytes + len > RTMP_HOLD_MAX) {
        log_print(LOG_WARN, "%s, more than %d MiB came before the stream's configuration was "
                            "known: given up\r\n",
                  "rtmp_hold", RTMP_HOLD_MAX >> 20);
        rtmp_held_free(c);
        return false;
    }
    RTMP_HELD *h = (RTMP_HELD *)malloc(sizeof(RTMP_HELD) + (size_t)len);
    if (h == NULL) {
        return false;
    }
    h->next = NULL;
    h->video = video ? 1 : 0;
    h->ms = ms;
    h->len = len;
    memcpy(h->data, data, (size_t)len);
    if (c->held_last != NULL) {
        c->held_last->next = h;
    } else {
        c->held = h;
    }
    c->held_last = h;
    c->held_bytes += len;
    return true;
}

static int rtmp_deliver(CRtmpClient *c, bool video, uint8_t *data, int len, int64_t ms);

// After the ready events: the frames held meanwhile, in the order they
// came, of each medium that was declared.
static void rtmp_held_deliver(CRtmpClient *c)
{
    while (c->held != NULL) {
        RTMP_HELD *h = c->held;
        c->held = h->next;
        if (h->video ? c->video_signalled : c->audio_signalled) {
            rtmp_deliver(c, h->video != 0, h->data, h->len, h->ms);
        }
        free(h);
    }
    c->held_last = NULL;
    c->held_bytes = 0;
}

// Sends the ready events once the configurations are known: of every
// medium onMetaData names (or, without it, of both), or of what is known
// RTMP_READY_WAIT_MS after the first media message.
static void rtmp_try_ready(CRtmpClient *c)
{
    if (c->video_signalled || c->audio_signalled) {
        return;
    }
    bool v = c->vcfg_ok != 0;
    bool a = c->audio_codec != AUDIO_CODEC_NONE;
    if (!v && !a) {
        return;
    }
    bool want_v = c->meta_seen ? c->meta.has_video != 0 : true;
    bool want_a = c->meta_seen ? c->meta.has_audio != 0 : true;
    bool waited = c->first_media_ms != 0 &&
                  sys_os_get_ms() - c->first_media_ms >= RTMP_READY_WAIT_MS;
    if (!waited && ((want_v && !v) || (want_a && !a))) {
        return;
    }
    if (v) {
        c->video_signalled = 1;
        rtmp_notify(c, RTMP_EVE_VIDEOREADY);
    }
    if (a) {
        c->audio_signalled = 1;
        rtmp_notify(c, RTMP_EVE_AUDIOREADY);
    }
    rtmp_held_deliver(c);
}

// A medium whose configuration came after the recording started is not
// declared in the open file: said once, left out until the next connection.
static void rtmp_late(CRtmpClient *c, const char *what)
{
    if (!c->warned_late) {
        c->warned_late = 1;
        log_print(LOG_WARN, "%s, %s appeared after the recording started: not recorded until "
                            "the next connection\r\n",
                  "rtmp_late", what);
    }
}

static bool rtmp_frame_room(CRtmpClient *c, int need)
{
    if (need <= c->frame_cap) {
        return true;
    }
    uint8_t *p = (uint8_t *)realloc(c->frame, (size_t)need);
    if (p == NULL) {
        log_print(LOG_ERROR, "%s, no memory for a %d-byte frame\r\n", "rtmp_video_rx", need);
        return false;
    }
    c->frame = p;
    c->frame_cap = need;
    return true;
}

static int rtmp_video_config(CRtmpClient *c, const FLV_VTAG *t)
{
    FLV_VCFG cfg;
    if (flv_video_config(t->codec, t->data, t->len, &cfg) < 0) {
        log_print(LOG_ERROR, "%s, %s configuration record of %d bytes is truncated or invalid\r\n",
                  "rtmp_video_rx", t->codec == VIDEO_CODEC_H265 ? "HEVC" : "AVC", t->len);
        return -1;
    }
    bool same = c->vcfg_ok && c->vcfg.codec == cfg.codec && c->vcfg.sets_len == cfg.sets_len &&
                memcmp(c->vcfg.sets, cfg.sets, (size_t)cfg.sets_len) == 0 &&
                c->vcfg.nal_len_size == cfg.nal_len_size;
    if (same) {
        c->vcfg_ok = 2; // the sets go in front of the next key frame again
        return 0;
    }
    if (c->video_signalled) {
        log_print(LOG_INFO, "%s, the video configuration changed: a new connection and file\r\n",
                  "rtmp_video_rx");
        return -1;
    }
    memcpy(&c->vcfg, &cfg, sizeof(cfg));
    c->vcfg_ok = 2;
    c->video_codec = cfg.codec;
    return 0;
}

static int rtmp_video_rx(CRtmpClient *c, const uint8_t *body, int len, int64_t ms)
{
    FLV_VTAG t;
    if (flv_video_tag(body, len, &t) < 0) {
        log_print(LOG_WARN, "%s, dataLen=%d\r\n", "rtmp_video_rx", len);
        return 0;
    }
    if (t.kind == FLV_V_CONFIG) {
        return rtmp_video_config(c, &t);
    }
    if (t.kind != FLV_V_FRAME || t.len == 0) {
        return 0;
    }
    if (!c->vcfg_ok || t.codec != c->vcfg.codec) {
        return 0; // no configuration yet
    }
    rtmp_try_ready(c);
    if (!c->video_signalled && c->audio_signalled) {
        rtmp_late(c, "video");
        return 0;
    }
    int n = flv_annexb_size(t.data, t.len, c->vcfg.nal_len_size);
    if (n < 0) {
        log_print(LOG_WARN, "%s, a %d-byte tag whose unit lengths do not add up: dropped\r\n",
                  "rtmp_video_rx", len);
        return 0;
    }
    // The first key frame after a configuration record opens with its sets.
    int lead = c->vcfg_ok == 2 && t.key ? c->vcfg.sets_len : 0;
    if (!rtmp_frame_room(c, lead + n)) {
        return 0;
    }
    memcpy(c->frame, c->vcfg.sets, (size_t)lead);
    flv_annexb_write(t.data, t.len, c->vcfg.nal_len_size, c->frame + lead);
    if (lead > 0) {
        c->vcfg_ok = 1;
    }
    if (!c->video_signalled) {
        if (!rtmp_hold(c, true, t.key != 0, c->frame, lead + n, ms) && lead > 0) {
            c->vcfg_ok = 2; // the sets open the next key frame then
        }
        return 0;
    }
    return rtmp_deliver(c, true, c->frame, lead + n, ms);
}

static int rtmp_audio_rx(CRtmpClient *c, const uint8_t *body, int len, int64_t ms)
{
    FLV_ATAG t;
    if (flv_audio_tag(body, len, &t) < 0) {
        log_print(LOG_WARN, "%s, dataLen=%d\r\n", "rtmp_audio_rx", len);
        return 0;
    }
    if (t.kind == FLV_A_IGNORE) {
        if (t.codec == AUDIO_CODEC_NONE && !c->warned_late) {
            c->warned_late = 1;
            log_print(LOG_WARN, "%s, sound format %d is not recorded\r\n", "rtmp_audio_rx",
                      t.format);
        }
        return 0;
    }
    if (t.kind == FLV_A_CONFIG) {
        int rate = 0, ch = 0;
        if (t.len > FLV_AAC_CFG_MAX || flv_aac_config(t.data, t.len, &rate, &ch) < 0) {
            log_print(LOG_WARN, "%s, AAC configuration of %d bytes not readable\r\n",
                      "rtmp_audio_rx", t.len);
            return 0;
        }
        bool same = c->audio_codec == AUDIO_CODEC_AAC && c->aac_cfg_len == t.len &&
                    memcmp(c->aac_cfg, t.data, (size_t)t.len) == 0;
        if (same) {
            return 0;
        }
        if (c->audio_signalled) {
            log_print(LOG_INFO,
                      "%s, the audio configuration changed: a new connection and file\r\n",
                      "rtmp_audio_rx");
            return -1;
        }
        memcpy(c->aac_cfg, t.data, (size_t)t.len);
        c->aac_cfg_len = t.len;
        c->sample_rate = rate;
        c->channels = ch;
        c->audio_codec = AUDIO_CODEC_AAC;
        return 0;
    }
    if (t.codec != AUDIO_CODEC_AAC && c->audio_codec == AUDIO_CODEC_NONE) {
        c->audio_codec = t.codec; // G.711: known from its first tag
        c->sample_rate = 8000;
        c->channels = t.channels;
    }
    if (t.codec != c->audio_codec || t.len == 0) {
        return 0;
    }
    rtmp_try_ready(c);
    if (!c->audio_signalled) {
        if (c->video_signalled) {
            rtmp_late(c, "audio");
        } else {
            rtmp_hold(c, false, false, t.data, t.len, ms);
        }
        return 0;
    }
    return rtmp_deliver(c, false, (uint8_t *)t.data, t.len, ms);
}

static void rtmp_metadata_rx(CRtmpClient *c, const uint8_t *body, int len)
{
    FLV_META m;
    if (flv_metadata(body, len, &m) < 0) {
        log_print(LOG_WARN, "%s, error decoding a %d-byte data message\r\n", "rtmp_metadata_rx",
                  len);
        return;
    }
    if (!m.has_video && !m.has_audio && m.width == 0) {
        return; // another data message (|RtmpSampleAccess)
    }
    c->meta = m;
    c->meta_seen = 1;
    c->width = m.width;
    c->height = m.height;
    c->framerate = m.framerate;
    log_print(LOG_INFO, "%s, %dx%d, %.2f fps, video codec %d, audio codec %d, %d Hz\r\n",
              "rtmp_metadata_rx", m.width, m.height, m.framerate, m.video_codec, m.audio_codec,
              m.sample_rate);
}

int rtmp_media_message(CRtmpClient *c, int type, const uint8_t *body, int len, uint32_t ts)
{
    if (type == RTMP_PACKET_TYPE_INFO) {
        rtmp_metadata_rx(c, body, len);
        rtmp_try_ready(c);
        return 0;
    }
    int64_t ms = rtmp_clock(c, ts);
    uint32_t now = sys_os_get_ms();
    c->last_media_ms = now;
    if (c->first_media_ms == 0) {
        c->first_media_ms = now != 0 ? now : 1;
    }
    int ret = type == RTMP_PACKET_TYPE_VIDEO ? rtmp_video_rx(c, body, len, ms)
                                             : rtmp_audio_rx(c, body, len, ms);
    rtmp_try_ready(c);
    return ret;
}

// An aggregate message: FLV tags back to back (11-byte header, body, 4-byte
// back pointer), stamped relative to the first one.
static int rtmp_aggregate_rx(CRtmpClient *c, const uint8_t *p, int len, uint32_t ts)
{
    const uint8_t *end = p + len;
    bool first = true;
    uint32_t base = 0;
    while (end - p >= 11) {
        int type = p[0] & 0x1F;
        uint32_t size = (uint32_t)((p[1] << 16) | (p[2] << 8) | p[3]);
        uint32_t t = (uint32_t)((p[7] << 24) | (p[4] << 16) | (p[5] << 8) | p[6]);
        if (size > (uint32_t)(end - p - 11)) {
            log_print(LOG_WARN, "%s, a tag runs past its aggregate message\r\n",
                      "rtmp_aggregate_rx");
            return 0;
        }
        if (first) {
            base = t;
            first = false;
        }
        if (type == RTMP_PACKET_TYPE_AUDIO || type == RTMP_PACKET_TYPE_VIDEO ||
            type == RTMP_PACKET_TYPE_INFO) {
            if (rtmp_media_message(c, type, p + 11, (int)size, ts + (t - base)) < 0) {
                return -1;
            }
        }
        p += 11 + size;
        p += end - p >= 4 ? 4 : end - p;
    }
    return 0;
}

// Publishes the connection's descriptor to the stop (a duplicate, so that
// librtmp may close its own at any time without the number being reused
// under the stop's shutdown). False when a stop came first.
static bool rtmp_publish_sock(CRtmpClient *c, int fd)
{
    sys_os_mutex_enter(c->sock_mutex);
    bool ok = c->running != 0;
    if (ok) {
        c->sock = dup(fd);
    }
    sys_os_mutex_leave(c->sock_mutex);
    return ok;
}

static void rtmp_unpublish_sock(CRtmpClient *c)
{
    sys_os_mutex_enter(c->sock_mutex);
    if (c->sock >= 0) {
        close(c->sock);
        c->sock = -1;
    }
    sys_os_mutex_leave(c->sock_mutex);
}

// True when the header this file was built with matches the library's
// session record (a build without CRYPTO would place every later field
// elsewhere).
static bool rtmp_layout_ok(RTMP *r)
{
    return r->m_sb.sb_socket == -1 && r->m_inChunkSize == RTMP_DEFAULT_CHUNKSIZE &&
           r->m_outChunkSize == RTMP_DEFAULT_CHUNKSIZE;
}

static bool rtmp_start_playing(RTMP *r);

// Closes and frees a session with what RTMP_SetupURL allocated for it:
// the AMF values of the URL's conn= options (RTMP_Close leaves them), one
// set per connection attempt.
static void rtmp_session_free(RTMP *r)
{
    RTMP_Close(r);
    AMF_Reset(&r->Link.extras);
    RTMP_Free(r);
}

// Logs a failed connect; one that a stop caused is no fault of the server
// and is said to be a stop.
static void rtmp_connect_failed(CRtmpClient *c, const char *what, const char *masked)
{
    if (!c->running || sys_os_stop_pending()) {
        log_print(LOG_INFO, "%s, stop asked: connect given up. url=%s\r\n", "rtmp_connect", masked);
    } else {
        log_print(LOG_ERROR, "%s, %s. url=%s\r\n", "rtmp_connect", what, masked);
    }
}

static RTMP *rtmp_connect(CRtmpClient *c, char *liburl)
{
    char masked[1024];
    rtmp_url_masked(c->url, masked, sizeof(masked));
    RTMP *r = RTMP_Alloc();
    if (r == NULL) {
        log_print(LOG_ERROR, "%s, RTMP_Alloc failed\r\n", "rtmp_connect");
        return NULL;
    }
    RTMP_Init(r);
    if (!rtmp_layout_ok(r)) {
        log_print(LOG_ERROR, "%s, librtmp's session record is not the one castkeep was built "
                             "for\r\n",
                  "rtmp_connect");
        RTMP_Free(r);
        return NULL;
    }
    r->Link.timeout = RTMP_NODATA_MS / 1000;
    if (!RTMP_SetupURL(r, liburl)) {
        log_print(LOG_ERROR, "%s, RTMP_SetupURL failed. url=%s\r\n", "rtmp_connect", masked);
        rtmp_session_free(r);
        return NULL;
    }
    r->Link.lFlags |= RTMP_LF_LIVE;
    RTMP_SetBufferMS(r, 36000000);
    char host[256];
    int hl = r->Link.hostname.av_len < (int)sizeof(host) ? r->Link.hostname.av_len : 0;
    memcpy(host, r->Link.hostname.av_val, (size_t)hl);
    host[hl] = '\0';
    int family = 0;
    int fd = hl > 0 ? tcp_connect_host(host, r->Link.port, RTMP_CONNECT_TIMEOUT_MS, NULL, &family)
                    : -1;
    if (fd <= 0) {
        rtmp_connect_failed(c, "RTMP_Connect failed", masked);
        rtmp_session_free(r);
        return NULL;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (!rtmp_publish_sock(c, fd)) {
        close(fd);
        rtmp_session_free(r);
        return NULL;
    }
    int lib_fd = fd;
    if (r->Link.protocol & RTMP_FEATURE_SSL) {
        lib_fd = rtmp_tls_start(&c->tls, fd, host, r->Link.port, RTMP_CONNECT_TIMEOUT_MS);
        if (lib_fd < 0) {
            char what[300];
            snprintf(what, sizeof(what), "TLS to %s refused", host);
            rtmp_connect_failed(c, what, masked);
            rtmp_session_free(r);
            return NULL;
        }
        r->Link.protocol &= ~RTMP_FEATURE_SSL; // TLS is ours; librtmp speaks plain RTMP
    }
    struct timeval tv = {RTMP_NODATA_MS / 1000, 0};
    setsockopt(lib_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    r->m_sb.sb_socket = lib_fd;
    if (!RTMP_Connect1(r, NULL)) {
        rtmp_connect_failed(c, "RTMP_Connect failed", masked);
        rtmp_session_free(r);
        return NULL;
    }
    if (!rtmp_start_playing(r)) {
        rtmp_connect_failed(c, "RTMP_ConnectStream failed", masked);
        rtmp_session_free(r);
        return NULL;
    }
    log_print(LOG_INFO, "%s, playing %s\r\n", "rtmp_connect", masked);
    return r;
}

// Resets what a connection learns about the stream.
static void rtmp_reset_stream(CRtmpClient *c)
{
    c->video_codec = c->audio_codec = AUDIO_CODEC_NONE;
    c->width = c->height = 0;
    c->framerate = 0;
    c->sample_rate = 44100;
    c->channels = 2;
    c->aac_cfg_len = 0;
    c->vcfg_ok = 0;
    c->video_signalled = c->audio_signalled = 0;
    memset(&c->meta, 0, sizeof(c->meta));
    c->meta_seen = 0;
    c->first_media_ms = 0;
    c->clock_started = 0;
    c->warned_late = 0;
    rtmp_held_free(c);
}

// Frees what a failed read left in pkt. librtmp may have copied the
// channel's stored partial message into it, body included: that body is
// freed with the session, not here.
static void rtmp_packet_drop(RTMP *r, RTMPPacket *pkt)
{
    int ch = pkt->m_nChannel;
    if (pkt->m_body != NULL && ch >= 0 && ch < r->m_channelsAllocatedIn &&
        r->m_vecChannelsIn[ch] != NULL && r->m_vecChannelsIn[ch]->m_body == pkt->m_body) {
        pkt->m_body = NULL;
    }
    RTMPPacket_Free(pkt);
    memset(pkt, 0, sizeof(*pkt));
}

// The bodies of the partial messages librtmp holds per chunk stream.
static void rtmp_partials(RTMP *r, char **bodies)
{
    for (int ch = 0; ch < RTMP_CHANNELS_MAX; ch++) {
        bodies[ch] = ch < r->m_channelsAllocatedIn && r->m_vecChannelsIn[ch] != NULL
                         ? r->m_vecChannelsIn[ch]->m_body
                         : NULL;
    }
}

// True when the server broke the chunk stream: a chunk stream id past any
// real server's, or a new message on a chunk stream whose message was not
// complete (librtmp then drops the partial one, not always freeing it).
static bool rtmp_chunking_broken(RTMP *r, char **before, const RTMPPacket *pkt)
{
    if (r->m_channelsAllocatedIn > RTMP_CHANNELS_MAX + 10) {
        log_print(LOG_ERROR, "%s, the server uses chunk stream %d: refused\r\n", "rtmp_play",
                  r->m_channelsAllocatedIn - 10);
        return true;
    }
    char *now[RTMP_CHANNELS_MAX];
    rtmp_partials(r, now);
    for (int ch = 0; ch < RTMP_CHANNELS_MAX; ch++) {
        if (before[ch] != NULL && now[ch] != before[ch] && before[ch] != pkt->m_body) {
            log_print(LOG_ERROR, "%s, a message on chunk stream %d was left unfinished: "
                                 "refused\r\n",
                      "rtmp_play", ch);
            // A full header started the new message: librtmp forgot the
            // old body without freeing it (other headers free it).
            if (now[ch] != NULL && r->m_vecChannelsIn[ch]->m_headerType == RTMP_PACKET_SIZE_LARGE) {
                RTMPPacket old;
                memset(&old, 0, sizeof(old));
                old.m_body = before[ch];
                RTMPPacket_Free(&old);
            }
            return true;
        }
    }
    return false;
}

// Reads the next chunk from the server into pkt, refusing chunking no
// real server sends: 1 a read was made, 0 the read failed, -1 the
// connection must end (logged).
static int rtmp_read_checked(RTMP *r, RTMPPacket *pkt)
{
    if (r->m_inChunkSize < 1 || r->m_inChunkSize > RTMP_CHUNK_MAX) {
        log_print(LOG_ERROR, "%s, the server set a chunk size of %d: refused\r\n", "rtmp_play",
                  r->m_inChunkSize);
        return -1;
    }
    char *partials[RTMP_CHANNELS_MAX];
    rtmp_partials(r, partials);
    int got = RTMP_ReadPacket(r, pkt);
    if (got && rtmp_chunking_broken(r, partials, pkt)) {
        rtmp_packet_drop(r, pkt);
        return -1;
    }
    return got ? 1 : 0;
}

// Audio, video and data (metadata) messages.
static bool rtmp_is_media(int type)
{
    return type == RTMP_PACKET_TYPE_AUDIO || type == RTMP_PACKET_TYPE_VIDEO ||
           type == RTMP_PACKET_TYPE_INFO;
}

// Hands a control or command message to librtmp; false (logged) when its
// AMF values nest too deep for librtmp's recursive reader, which a server
// could otherwise drive off the end of the thread's stack.
static bool rtmp_command(RTMP *r, RTMPPacket *pkt)
{
    const uint8_t *body = (const uint8_t *)pkt->m_body;
    int len = (int)pkt->m_nBodySize;
    bool amf = pkt->m_packetType == RTMP_PACKET_TYPE_INVOKE ||
               (pkt->m_packetType == RTMP_PACKET_TYPE_FLEX_MESSAGE && len >= 1);
    int skip = pkt->m_packetType == RTMP_PACKET_TYPE_FLEX_MESSAGE ? 1 : 0;
    if (amf && !flv_amf_nesting_ok(body + skip, len - skip)) {
        log_print(LOG_ERROR, "%s, a command from the server nests its values too deep: "
                             "refused\r\n", "rtmp_command");
        return false;
    }
    RTMP_ClientPacket(r, pkt);
    return true;
}

// The messages of the connect step up to the start of playing (as
// RTMP_ConnectStream reads them), every one checked as in rtmp_play.
static bool rtmp_start_playing(RTMP *r)
{
    RTMPPacket pkt;
    memset(&pkt, 0, sizeof(pkt));
    r->m_mediaChannel = 0;
    while (!r->m_bPlaying && RTMP_IsConnected(r) && rtmp_read_checked(r, &pkt) > 0) {
        if (!RTMPPacket_IsReady(&pkt)) {
            continue;
        }
        // Media before play is ignored.
        bool ok = pkt.m_nBodySize == 0 || rtmp_is_media(pkt.m_packetType) || rtmp_command(r, &pkt);
        RTMPPacket_Free(&pkt);
        memset(&pkt, 0, sizeof(pkt));
        if (!ok) {
            break;
        }
    }
    rtmp_packet_drop(r, &pkt);
    return r->m_bPlaying;
}

// Reads messages until the connection ends, the stop, a fault or silence.
// Returns the event that ends it.
static int rtmp_play(CRtmpClient *c, RTMP *r)
{
    RTMPPacket pkt;
    memset(&pkt, 0, sizeof(pkt));
    c->last_media_ms = sys_os_get_ms();
    int event = RTMP_EVE_STOPPED;
    while (c->running) {
        if (!RTMP_IsConnected(r)) {
            log_print(LOG_INFO, "%s, the server closed the stream\r\n", "rtmp_play");
            break;
        }
        int got = rtmp_read_checked(r, &pkt);
        if (got < 0) {
            break;
        }
        if (sys_os_get_ms() - c->last_media_ms >= RTMP_NODATA_MS) {
            log_print(LOG_WARN, "%s, no media for %d s: reconnecting\r\n", "rtmp_play",
                      RTMP_NODATA_MS / 1000);
            event = RTMP_EVE_NODATA;
            break;
        }
        if (!got) {
            // A read that failed leaves librtmp's chunk state undefined (a
            // time-out mid-message, or bytes that are no RTMP): the
            // connection is made again.
            if (c->running) {
                log_print(LOG_WARN, "%s, reading from the server failed: reconnecting\r\n",
                          "rtmp_play");
            }
            rtmp_packet_drop(r, &pkt);
            break;
        }
        if (!RTMPPacket_IsReady(&pkt)) {
            continue;
        }
        int ret = 0;
        const uint8_t *body = (const uint8_t *)pkt.m_body;
        int len = (int)pkt.m_nBodySize;
        if (len > 0 && rtmp_is_media(pkt.m_packetType)) {
            ret = rtmp_media_message(c, pkt.m_packetType, body, len, pkt.m_nTimeStamp);
        } else if (len > 0 && pkt.m_packetType == RTMP_PACKET_TYPE_FLASH_VIDEO) {
            ret = rtmp_aggregate_rx(c, body, len, pkt.m_nTimeStamp);
        } else if (len > 0 && !rtmp_command(r, &pkt)) {
            ret = -1; // control and commands: pings, chunk size, status
        }
        RTMPPacket_Free(&pkt);
        memset(&pkt, 0, sizeof(pkt));
        if (ret < 0) {
            break;
        }
    }
    rtmp_packet_drop(r, &pkt);
    return event;
}

static void *rtmp_rx_thread(void *arg)
{
    CRtmpClient *c = (CRtmpClient *)arg;
    t_client = c;
    char *liburl = (char *)malloc(sizeof(c->url));
    rtmp_notify(c, RTMP_EVE_CONNECTING);
    rtmp_reset_stream(c);
    RTMP *r = NULL;
    if (liburl != NULL && rtmp_url_for_lib(c->url, liburl, (int)sizeof(c->url)) && c->running) {
        r = rtmp_connect(c, liburl);
    }
    if (r == NULL) {
        rtmp_unpublish_sock(c);
        rtmp_tls_stop(&c->tls);
        rtmp_notify(c, RTMP_EVE_CONNFAIL);
    } else {
        int event = rtmp_play(c, r);
        if (!c->running) {
            r->m_stream_id = 0; // stopped: no goodbye on the shut connection
        }
        rtmp_unpublish_sock(c);
        rtmp_session_free(r);
        rtmp_tls_stop(&c->tls);
        rtmp_notify(c, event);
    }
    free(liburl);
    t_client = NULL;
    __atomic_store_n(&c->thread_alive, 0, __ATOMIC_SEQ_CST);
    return NULL;
}

bool rtmp_start(CRtmpClient *c, const char *url, const char *user, const char *pass)
{
    char masked[1024];
    if (url == NULL) {
        return false;
    }
    rtmp_url_masked(url, masked, sizeof(masked));
    if (strlen(url) >= sizeof(c->url)) {
        log_print(LOG_ERROR, "%s, url longer than %d characters: %s\r\n", "rtmp_start",
                  (int)sizeof(c->url) - 1, masked);
        return false;
    }
    str_copy(c->url, sizeof(c->url), url);
    str_copy(c->user, sizeof(c->user), user != NULL ? user : "");
    str_copy(c->pass, sizeof(c->pass), pass != NULL ? pass : "");
    c->running = 1;
    c->thread_alive = 1;
    if (sys_os_create_thread(rtmp_rx_thread, c) == 0) {
        log_print(LOG_ERROR, "%s, sys_os_create_thread failed!!!\r\n", "rtmp_start");
        c->running = 0;
        c->thread_alive = 0;
        return false;
    }
    return true;
}

static void rtmp_wake(CRtmpClient *c)
{
    sys_os_mutex_enter(c->sock_mutex);
    if (c->sock >= 0) {
        shutdown(c->sock, SHUT_RDWR);
    }
    sys_os_mutex_leave(c->sock_mutex);
}

void rtmp_stop(CRtmpClient *c)
{
    if (c->cb_mutex == NULL) {
        return;
    }
    rtmp_set_notify_cb(c, NULL, NULL);
    rtmp_set_video_cb(c, NULL);
    rtmp_set_audio_cb(c, NULL);
    sys_os_mutex_enter(c->sock_mutex);
    c->running = 0;
    sys_os_mutex_leave(c->sock_mutex);
    rtmp_wake(c);
    while (__atomic_load_n(&c->thread_alive, __ATOMIC_SEQ_CST) != 0) {
        sys_os_sleep_ms(10);
        rtmp_wake(c);
    }
}

void rtmp_destroy(CRtmpClient *c)
{
    rtmp_stop(c);
    rtmp_held_free(c);
    free(c->frame);
    c->frame = NULL;
    c->frame_cap = 0;
    sys_os_destroy_sig_mutex(c->cb_mutex);
    sys_os_destroy_sig_mutex(c->sock_mutex);
    c->cb_mutex = c->sock_mutex = NULL;
}
