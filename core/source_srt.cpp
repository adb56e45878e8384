// This file makes the SRT client one kind of source. Its pictures carry
// the time they were taken, and its sound is stamped by that time too.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "bitstream/nalu.h"
#include "core/source.h"
#include "sources/srt_client.h"

// The client's event numbers are the named set's.
static_assert(SRT_EVE_STOPPED == SRC_EV_SRT_STOPPED, "SRC_EV_SRT_STOPPED");
static_assert(SRT_EVE_CONNECTING == SRC_EV_SRT_CONNECTING, "SRC_EV_SRT_CONNECTING");
static_assert(SRT_EVE_CONNFAIL == SRC_EV_SRT_CONNFAIL, "SRC_EV_SRT_CONNFAIL");
static_assert(SRT_EVE_RESUME == SRC_EV_SRT_RESUME, "SRC_EV_SRT_RESUME");
static_assert(SRT_EVE_NODATA == SRC_EV_SRT_NODATA, "SRC_EV_SRT_NODATA");
static_assert(SRT_EVE_VIDEOREADY == SRC_EV_SRT_VIDEOREADY, "SRC_EV_SRT_VIDEOREADY");
static_assert(SRT_EVE_AUDIOREADY == SRC_EV_SRT_AUDIOREADY, "SRC_EV_SRT_AUDIOREADY");

// The sink first: the client's hooks are handed it (src_sink_hooks).
typedef struct {
    SRC_SINK sink;
    CSrtClient c;
} SRC_SRT;
static_assert(offsetof(SRC_SRT, sink) == 0, "the sink begins the record");

static void *src_srt_create(void)
{
    SRC_SRT *s = (SRC_SRT *)calloc(1, sizeof(SRC_SRT));
    if (s != NULL) {
        srt_init(&s->c);
    }
    return s;
}

// stamp: the decoding time in 90 kHz (32 bits).
static int src_srt_video_cb(uint8_t *data, int len, int64_t stamp, void *user)
{
    SRC_SRT *s = (SRC_SRT *)user;
    SRC_FRAME f = {SRC_MEDIA_VIDEO, s->c.video_codec, data, len, (uint32_t)stamp,
                   90000,           s->c.give_taken,  1,    -1};
    return s->sink.frame(&f, s->sink.user);
}

// stamp: when it was taken, in the sample rate (32 bits).
static int src_srt_audio_cb(uint8_t *data, int len, int64_t stamp, void *user)
{
    SRC_SRT *s = (SRC_SRT *)user;
    SRC_FRAME f = {SRC_MEDIA_AUDIO,
                   s->c.audio_codec,
                   data,
                   len,
                   (uint32_t)stamp,
                   (uint32_t)s->c.sample_rate,
                   0,
                   0,
                   -1};
    return s->sink.frame(&f, s->sink.user);
}

static bool src_srt_start(void *src, const SRC_SINK *sink, const char *url, const char *user,
                          const char *pass)
{
    SRC_SRT *s = (SRC_SRT *)src;
    SRC_HOOKS h = src_sink_hooks(&s->sink, sink, src_srt_video_cb, src_srt_audio_cb);
    return srt_start(&s->c, &h, url, user, pass);
}

static void src_srt_stop(void *src)
{
    srt_stop(&((SRC_SRT *)src)->c);
}

static void src_srt_release(void *src)
{
    SRC_SRT *s = (SRC_SRT *)src;
    srt_destroy(&s->c);
    free(s);
}

// A stream of the transport stream is known. Video comes with the
// connection's first parameter sets; the source reports video and audio
// one after the other before any frame.
static void src_srt_describe(void *src, int event, SRC_MEDIA *m)
{
    CSrtClient *c = &((SRC_SRT *)src)->c;
    if (event != SRT_EVE_VIDEOREADY) {
        m->has_audio = 1;
        m->audio_codec = c->audio_codec;
        m->channels = c->channels;
        m->sample_rate = c->sample_rate;
        m->bits = 16;
        m->audio_cfg = c->audio_cfg;
        m->audio_cfg_len = c->audio_cfg_len;
        // Stamped with the time it was taken (as re-encoded sound is): the
        // writers lay it beside the pictures by that time.
        m->audio_taken = 1;
        return;
    }
    m->has_video = 1;
    m->video_codec = c->video_codec;
    m->fps = (int)c->frame_rate;
    bool hevc = c->video_codec == VIDEO_CODEC_H265;
    if (c->sps_len > 0 && c->pps_len > 0 && (!hevc || c->vps_len > 0)) {
        static_assert(SRT_PS_MAX <= SRC_PS_MAX, "SRT parameter sets fit the declaration");
        m->vps_len = hevc ? c->vps_len : 0;
        memcpy(m->vps, c->vps, (size_t)m->vps_len);
        m->sps_len = c->sps_len;
        memcpy(m->sps, c->sps, (size_t)c->sps_len);
        m->pps_len = c->pps_len;
        memcpy(m->pps, c->pps, (size_t)c->pps_len);
        m->sets_given = 1;
    }
}

static int src_srt_taken_audio_rate(void *src)
{
    int rate = ((SRC_SRT *)src)->c.sample_rate;
    return rate > 0 ? rate : 0;
}

static const char *const g_srt_schemes[] = {"srt://", NULL};

const SRC_OPS src_srt_ops = {
    "srt",                    // name
    g_srt_schemes,            // schemes
    0,                        // unstamped_video
    NULL,                     // probe
    src_srt_create,           // create
    NULL,                     // adopt
    src_srt_start,            // start
    src_srt_stop,             // stop
    src_srt_release,          // release
    src_srt_describe,         // describe
    src_srt_taken_audio_rate, // taken_audio_rate
    NULL,                     // url_host
    NULL,                     // global_init
};
