// This file makes the RTMP client one kind of source. Its stamps are
// milliseconds on the stream's own time line: frames are handed on with
// video in 90 kHz and audio in samples.
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <librtmp/log.h>
#include <librtmp/rtmp.h>
}

#include "base/log.h"
#include "base/sys_os.h"
#include "bitstream/nalu.h"
#include "core/source.h"
#include "sources/rtmp_client.h"

// The client's event numbers are the named set's.
static_assert(RTMP_EVE_STOPPED == SRC_EV_RTMP_STOPPED, "SRC_EV_RTMP_STOPPED");
static_assert(RTMP_EVE_CONNECTING == SRC_EV_RTMP_CONNECTING, "SRC_EV_RTMP_CONNECTING");
static_assert(RTMP_EVE_CONNFAIL == SRC_EV_RTMP_CONNFAIL, "SRC_EV_RTMP_CONNFAIL");
static_assert(RTMP_EVE_NODATA == SRC_EV_RTMP_NODATA, "SRC_EV_RTMP_NODATA");
static_assert(RTMP_EVE_VIDEOREADY == SRC_EV_RTMP_VIDEOREADY, "SRC_EV_RTMP_VIDEOREADY");
static_assert(RTMP_EVE_AUDIOREADY == SRC_EV_RTMP_AUDIOREADY, "SRC_EV_RTMP_AUDIOREADY");

// The sink first: the client's hooks are handed it (src_sink_hooks).
typedef struct {
    SRC_SINK sink;
    CRtmpClient c;
} SRC_RTMP;
static_assert(offsetof(SRC_RTMP, sink) == 0, "the sink begins the record");

static void *src_rtmp_create(void)
{
    SRC_RTMP *s = (SRC_RTMP *)calloc(1, sizeof(SRC_RTMP));
    if (s != NULL) {
        rtmp_init(&s->c);
    }
    return s;
}

// ms: the stream's own time line in milliseconds.
static int src_rtmp_video_cb(uint8_t *data, int len, int64_t ms, void *user)
{
    SRC_RTMP *s = (SRC_RTMP *)user;
    SRC_FRAME f = {SRC_MEDIA_VIDEO,
                   s->c.video_codec,
                   data,
                   len,
                   (uint32_t)(uint64_t)(ms * 90),
                   90000,
                   0,
                   0,
                   -1};
    return s->sink.frame(&f, s->sink.user);
}

static int src_rtmp_audio_cb(uint8_t *data, int len, int64_t ms, void *user)
{
    SRC_RTMP *s = (SRC_RTMP *)user;
    int64_t rate = s->c.sample_rate;
    SRC_FRAME f = {SRC_MEDIA_AUDIO,
                   s->c.audio_codec,
                   data,
                   len,
                   (uint32_t)(uint64_t)(ms * rate / 1000),
                   (uint32_t)rate,
                   0,
                   0,
                   -1};
    return s->sink.frame(&f, s->sink.user);
}

static bool src_rtmp_start(void *src, const SRC_SINK *sink, const char *url, const char *user,
                           const char *pass)
{
    SRC_RTMP *s = (SRC_RTMP *)src;
    SRC_HOOKS h = src_sink_hooks(&s->sink, sink, src_rtmp_video_cb, src_rtmp_audio_cb);
    return rtmp_start(&s->c, &h, url, user, pass);
}

static void src_rtmp_stop(void *src)
{
    rtmp_stop(&((SRC_RTMP *)src)->c);
}

static void src_rtmp_release(void *src)
{
    SRC_RTMP *s = (SRC_RTMP *)src;
    rtmp_destroy(&s->c);
    free(s);
}

// A parameter set of the stream into the declaration (none when too long).
static void src_rtmp_take_set(uint8_t *to, int32_t *to_len, const uint8_t *set, int len)
{
    *to_len = 0;
    if (len > 0 && len <= SRC_PS_MAX) {
        memcpy(to, set, (size_t)len);
        *to_len = len;
    }
}

// The stream's video or audio configuration is known. A medium the stream
// lacks is not declared (no empty track stands in).
static void src_rtmp_describe(void *src, int event, SRC_MEDIA *m)
{
    CRtmpClient *c = &((SRC_RTMP *)src)->c;
    if (event != RTMP_EVE_VIDEOREADY) {
        m->has_audio = 1;
        m->audio_codec = c->audio_codec;
        m->channels = c->channels;
        m->sample_rate = c->sample_rate;
        m->bits = 16;
        m->audio_cfg = c->aac_cfg;
        m->audio_cfg_len = c->aac_cfg_len;
        return;
    }
    m->has_video = 1;
    m->video_codec = c->video_codec;
    if (c->framerate >= 1 && c->framerate < 1000) {
        m->fps = (int)c->framerate;
    }
    m->vps_len = 0;
    if (c->video_codec == VIDEO_CODEC_H265) {
        src_rtmp_take_set(m->vps, &m->vps_len, c->vcfg.vps, c->vcfg.vps_len);
    }
    src_rtmp_take_set(m->sps, &m->sps_len, c->vcfg.sps, c->vcfg.sps_len);
    src_rtmp_take_set(m->pps, &m->pps_len, c->vcfg.pps, c->vcfg.pps_len);
    m->sets_given = 1;
    m->width = c->width;
    m->height = c->height;
}

static const char *const g_rtmp_schemes[] = {"rtmp://",   "rtmpt://",  "rtmps://",  "rtmpe://",
                                             "rtmpfp://", "rtmpte://", "rtmpts://", NULL};

// librtmp reads the URL (its options after the first blank); the host as
// it connects to it.
static bool src_rtmp_url_host(const char *url, char *host, int size)
{
    int protocol = 0;
    unsigned int port = 0;
    AVal h = {0, 0}, playpath = {0, 0}, app = {0, 0};
    char lib[1024], masked[1024];
    if (!rtmp_url_for_lib(url, lib, (int)sizeof(lib)) ||
        !RTMP_ParseURL(lib, &protocol, &h, &port, &playpath, &app)) {
        LOGF(LOG_ERROR, "invalid rtmp url %s",
                  rtmp_url_masked(url, masked, (int)sizeof(masked)));
        return false;
    }
    if (h.av_len < size) {
        memcpy(host, h.av_val, (size_t)h.av_len);
        host[h.av_len] = '\0';
    }
    free(playpath.av_val);
    return true;
}

static int src_rtmp_level_map(int rtmp_level)
{
    switch (rtmp_level) {
    case RTMP_LOGCRIT:
        return LOG_FATAL;
    case RTMP_LOGERROR:
        return LOG_ERROR;
    case RTMP_LOGWARNING:
        return LOG_WARN;
    case RTMP_LOGINFO:
        return LOG_INFO;
    default:
        return LOG_DEBUG;
    }
}

static void src_rtmp_log_callback(int level, const char *fmt, va_list vl)
{
    char buf[2048];
    int n = vsnprintf(buf, sizeof(buf) - 2, fmt, vl);
    if (n < 0) {
        return;
    }
    int lv = src_rtmp_level_map(level);
    log_print(rtmp_thread_stopping() && lv > LOG_DEBUG ? LOG_DEBUG : lv, "%s", buf);
}

static int src_rtmp_level_for(int log_level)
{
    static const int table[] = {RTMP_LOGINFO,    RTMP_LOGINFO,  RTMP_LOGINFO,
                                RTMP_LOGWARNING, RTMP_LOGERROR, RTMP_LOGCRIT};
    if (log_level > LOG_FATAL) {
        return RTMP_LOGERROR;
    }
    if (log_level < 0) {
        return RTMP_LOGINFO;
    }
    return table[log_level];
}

// librtmp logs through castkeep's log, at the configured level (its
// lines while a client stops are debug lines).
static void src_rtmp_global_init(int log_level)
{
    RTMP_LogSetCallback(src_rtmp_log_callback);
    RTMP_LogSetLevel((RTMP_LogLevel)src_rtmp_level_for(log_level));
}

const SRC_OPS src_rtmp_ops = {
    "rtmp",               // name
    g_rtmp_schemes,       // schemes
    0,                    // unstamped_video
    NULL,                 // probe
    src_rtmp_create,      // create
    NULL,                 // adopt
    src_rtmp_start,       // start
    src_rtmp_stop,        // stop
    src_rtmp_release,     // release
    src_rtmp_describe,    // describe
    NULL,                 // taken_audio_rate
    src_rtmp_url_host,    // url_host
    src_rtmp_global_init, // global_init
};
