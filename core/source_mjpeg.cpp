// This file makes the Motion-JPEG-over-HTTP client one kind of source, and
// holds the probe that tells such a camera from an RTSP-over-HTTP tunnel
// (the tunnel is then recorded by the RTSP kind).
#include <stddef.h>
#include <stdlib.h>

#include "base/sys_os.h"
#include "bitstream/nalu.h"
#include "core/source.h"
#include "http/http_msg.h"
#include "sources/mjpeg_client.h"

// The client's event numbers are the named set's.
static_assert(MJPEG_EVE_STOPPED == SRC_EV_MJPEG_STOPPED, "SRC_EV_MJPEG_STOPPED");
static_assert(MJPEG_EVE_CONNECTING == SRC_EV_MJPEG_CONNECTING, "SRC_EV_MJPEG_CONNECTING");
static_assert(MJPEG_EVE_CONNFAIL == SRC_EV_MJPEG_CONNFAIL, "SRC_EV_MJPEG_CONNFAIL");
static_assert(MJPEG_EVE_CONNSUCC == SRC_EV_MJPEG_CONNECTED, "SRC_EV_MJPEG_CONNECTED");
static_assert(MJPEG_EVE_RESUME == SRC_EV_MJPEG_RESUME, "SRC_EV_MJPEG_RESUME");
static_assert(MJPEG_EVE_AUTHFAILED == SRC_EV_MJPEG_AUTHFAILED, "SRC_EV_MJPEG_AUTHFAILED");
static_assert(MJPEG_EVE_NODATA == SRC_EV_MJPEG_NODATA, "SRC_EV_MJPEG_NODATA");

#define HTTP_PROBE_TIMEOUT_MS 5000

// The sink first: the client's hooks are handed it (src_sink_hooks).
typedef struct {
    SRC_SINK sink;
    CMjpegClient c;
} SRC_MJPEG;
static_assert(offsetof(SRC_MJPEG, sink) == 0, "the sink begins the record");

static void src_mjpeg_conn_free(void *conn)
{
    http_test_conn_free((HTTPREQ *)conn);
}

// Asks the camera what it serves: an RTSP tunnel goes to the RTSP kind;
// anything else (no answer too: a camera still booting) is Motion-JPEG,
// its open stream kept for the client.
static void src_mjpeg_probe(const char *url, const char *user, const char *pass, SRC_PICK *pick)
{
    int ctt = CTT_NULL, status = 0;
    HTTPREQ *probed = NULL;
    bool ok = http_test(url, user, pass, &ctt, HTTP_PROBE_TIMEOUT_MS, &status, &probed);
    pick->answered = status != 0;
    bool tunnel = ok && ctt == CTT_RTSP_TUNNELLED;
    pick->ops = tunnel ? &src_rtsp_ops : &src_mjpeg_ops;
    pick->why = tunnel ? "RTSP over HTTP: recorded through its tunnel" : NULL;
    pick->conn = probed;
    pick->conn_free = src_mjpeg_conn_free;
}

static void *src_mjpeg_create(void)
{
    SRC_MJPEG *s = (SRC_MJPEG *)calloc(1, sizeof(SRC_MJPEG));
    if (s != NULL) {
        mjpeg_init(&s->c);
    }
    return s;
}

static void src_mjpeg_adopt(void *src, SRC_PICK *pick)
{
    mjpeg_hand_conn(&((SRC_MJPEG *)src)->c, (HTTPREQ *)pick->conn);
    pick->conn = NULL;
}

// The pictures carry no stamps: the client stamps each as it comes
// (get_clock_ts(90000)).
static int src_mjpeg_video_cb(uint8_t *data, int len, int64_t stamp, void *user)
{
    SRC_MJPEG *s = (SRC_MJPEG *)user;
    SRC_FRAME f = {SRC_MEDIA_VIDEO, VIDEO_CODEC_JPEG, data, len, (uint32_t)stamp, 90000, 0, 0, 1};
    return s->sink.frame(&f, s->sink.user);
}

static bool src_mjpeg_start(void *src, const SRC_SINK *sink, const char *url, const char *user,
                            const char *pass)
{
    SRC_MJPEG *s = (SRC_MJPEG *)src;
    SRC_HOOKS h = src_sink_hooks(&s->sink, sink, src_mjpeg_video_cb, NULL);
    return mjpeg_start(&s->c, &h, url, user, pass);
}

static void src_mjpeg_stop(void *src)
{
    mjpeg_stop(&((SRC_MJPEG *)src)->c);
}

static void src_mjpeg_release(void *src)
{
    SRC_MJPEG *s = (SRC_MJPEG *)src;
    mjpeg_destroy(&s->c);
    free(s);
}

static void src_mjpeg_describe(void *src, int event, SRC_MEDIA *m)
{
    (void)src;
    (void)event;
    m->has_video = 1;
    m->video_codec = VIDEO_CODEC_JPEG;
}

static const char *const g_mjpeg_schemes[] = {"http://", "https://", NULL};

const SRC_OPS src_mjpeg_ops = {
    "mjpeg",            // name
    g_mjpeg_schemes,    // schemes
    1,                  // unstamped_video
    src_mjpeg_probe,    // probe
    src_mjpeg_create,   // create
    src_mjpeg_adopt,    // adopt
    src_mjpeg_start,    // start
    src_mjpeg_stop,     // stop
    src_mjpeg_release,  // release
    src_mjpeg_describe, // describe
    NULL,               // taken_audio_rate
    NULL,               // url_host
    NULL,               // global_init
};
