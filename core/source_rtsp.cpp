// This file makes the RTSP client (and its RTSP-over-HTTP tunnel) one kind
// of source: its hooks give frame records, and its session
// description what a ready event declares.
#include <stddef.h>
#include <stdlib.h>

#include "bitstream/nalu.h"
#include "core/source.h"
#include "rtsp/rtsp_client.h"

// The client's event numbers are the named set's.
static_assert(RTSP_EVE_STOPPED == SRC_EV_RTSP_STOPPED, "SRC_EV_RTSP_STOPPED");
static_assert(RTSP_EVE_CONNECTING == SRC_EV_RTSP_CONNECTING, "SRC_EV_RTSP_CONNECTING");
static_assert(RTSP_EVE_CONNFAIL == SRC_EV_RTSP_CONNFAIL, "SRC_EV_RTSP_CONNFAIL");
static_assert(RTSP_EVE_CONNSUCC == SRC_EV_RTSP_PLAYING, "SRC_EV_RTSP_PLAYING");
static_assert(RTSP_EVE_RESUME == SRC_EV_RTSP_RESUME, "SRC_EV_RTSP_RESUME");
static_assert(RTSP_EVE_AUTHFAILED == SRC_EV_RTSP_AUTHFAILED, "SRC_EV_RTSP_AUTHFAILED");
static_assert(RTSP_EVE_NODATA == SRC_EV_RTSP_NODATA, "SRC_EV_RTSP_NODATA");

// The sink first: the client's hooks are handed it (src_sink_hooks).
typedef struct {
    SRC_SINK sink;
    CRtspClient c;
} SRC_RTSP;
static_assert(offsetof(SRC_RTSP, sink) == 0, "the sink begins the record");

static void *src_rtsp_create(void)
{
    SRC_RTSP *s = (SRC_RTSP *)calloc(1, sizeof(SRC_RTSP));
    if (s != NULL) {
        rtsp_init(&s->c);
    }
    return s;
}

// stamp: the RTP time (32 bits) in the medium's clock rate.
static int src_rtsp_media(SRC_RTSP *s, int media, int codec, uint8_t *data, int len, int64_t stamp,
                          uint32_t rate)
{
    SRC_FRAME f = {media, codec, data, len, (uint32_t)stamp, rate, 0, 0, -1};
    return s->sink.frame(&f, s->sink.user);
}

static int src_rtsp_video_cb(uint8_t *data, int len, int64_t stamp, void *user)
{
    SRC_RTSP *s = (SRC_RTSP *)user;
    return src_rtsp_media(s, SRC_MEDIA_VIDEO, s->c.video_codec, data, len, stamp, 90000);
}

static int src_rtsp_audio_cb(uint8_t *data, int len, int64_t stamp, void *user)
{
    SRC_RTSP *s = (SRC_RTSP *)user;
    return src_rtsp_media(s, SRC_MEDIA_AUDIO, s->c.audio_codec, data, len, stamp,
                          (uint32_t)s->c.sample_rate);
}

static bool src_rtsp_start(void *src, const SRC_SINK *sink, const char *url, const char *user,
                           const char *pass)
{
    SRC_RTSP *s = (SRC_RTSP *)src;
    SRC_HOOKS h = src_sink_hooks(&s->sink, sink, src_rtsp_video_cb, src_rtsp_audio_cb);
    return rtsp_start(&s->c, &h, url, user, pass);
}

static void src_rtsp_stop(void *src)
{
    rtsp_close(&((SRC_RTSP *)src)->c);
}

static void src_rtsp_release(void *src)
{
    SRC_RTSP *s = (SRC_RTSP *)src;
    rtsp_destroy(&s->c);
    free(s);
}

// The session is playing: its video and audio, and the parameter sets of
// its session description.
static void src_rtsp_describe(void *src, int event, SRC_MEDIA *m)
{
    (void)event;
    CRtspClient *c = &((SRC_RTSP *)src)->c;
    m->has_video = 1;
    m->video_codec = c->video_codec;
    if (c->video_codec == VIDEO_CODEC_H264) {
        m->sets_given = rtsp_get_h264_params(c, m->sps, &m->sps_len, m->pps, &m->pps_len);
    } else if (c->video_codec == VIDEO_CODEC_H265) {
        m->sets_given =
            rtsp_get_h265_params(c, m->vps, &m->vps_len, m->sps, &m->sps_len, m->pps, &m->pps_len);
    }
    m->width = c->jpeg_w;
    m->height = c->jpeg_h;
    m->has_audio = 1;
    m->audio_codec = c->audio_codec;
    m->channels = c->channels;
    m->sample_rate = c->sample_rate;
    m->bits = c->bits;
    m->audio_cfg = c->aac_cfg;
    m->audio_cfg_len = c->aac_cfg_len;
}

static const char *const g_rtsp_schemes[] = {"rtsp://", NULL};

const SRC_OPS src_rtsp_ops = {
    "rtsp",            // name
    g_rtsp_schemes,    // schemes
    0,                 // unstamped_video
    NULL,              // probe
    src_rtsp_create,   // create
    NULL,              // adopt
    src_rtsp_start,    // start
    src_rtsp_stop,     // stop
    src_rtsp_release,  // release
    src_rtsp_describe, // describe
    NULL,              // taken_audio_rate
    NULL,              // url_host
    NULL,              // global_init
};
