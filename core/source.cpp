// This file names the sources' events and says what each means, holds
// the list of source kinds that a URL picks from, and the hooks by which
// a kind's client reaches the core.
#include "core/source.h"

#include <stddef.h>
#include <string.h>

// Turns a source's event number into a meaning and a log name, picks the kind of source that
// serves a URL, and relays a client's events to the core. Event lookups and scheme matching both
// scan constant tables, so they share no changing state. A pick starts from the URL's scheme and
// may then be changed by that kind's probe; a connection the probe leaves in it is either adopted
// by a source or closed by src_pick_free.
typedef struct {
    int event;     // SRC_EV_*
    SRC_WHAT what; // its meaning
    const char *name;
} SRC_EVENT_INFO;

static const SRC_EVENT_INFO g_events[] = {
    {SRC_EV_RTSP_STOPPED, SRC_WHAT_STOPPED, "rtsp stopped"},
    {SRC_EV_RTSP_CONNECTING, SRC_WHAT_CONNECTING, "rtsp connecting"},
    {SRC_EV_RTSP_CONNFAIL, SRC_WHAT_CONNFAIL, "rtsp connect failed"},
    {SRC_EV_RTSP_PLAYING, SRC_WHAT_READY, "rtsp playing"},
    {SRC_EV_RTSP_RESUME, SRC_WHAT_RESUME, "rtsp resumed"},
    {SRC_EV_RTSP_AUTHFAILED, SRC_WHAT_AUTHFAILED, "rtsp auth failed"},
    {SRC_EV_RTSP_NODATA, SRC_WHAT_NODATA, "rtsp no data"},
    {SRC_EV_MJPEG_STOPPED, SRC_WHAT_STOPPED, "mjpeg stopped"},
    {SRC_EV_MJPEG_CONNECTING, SRC_WHAT_CONNECTING, "mjpeg connecting"},
    {SRC_EV_MJPEG_CONNFAIL, SRC_WHAT_CONNFAIL, "mjpeg connect failed"},
    {SRC_EV_MJPEG_CONNECTED, SRC_WHAT_READY, "mjpeg connected"},
    {SRC_EV_MJPEG_RESUME, SRC_WHAT_RESUME, "mjpeg resumed"},
    {SRC_EV_MJPEG_AUTHFAILED, SRC_WHAT_AUTHFAILED, "mjpeg auth failed"},
    {SRC_EV_MJPEG_NODATA, SRC_WHAT_NODATA, "mjpeg no data"},
    {SRC_EV_RTMP_STOPPED, SRC_WHAT_STOPPED, "rtmp stopped"},
    {SRC_EV_RTMP_CONNECTING, SRC_WHAT_CONNECTING, "rtmp connecting"},
    {SRC_EV_RTMP_CONNFAIL, SRC_WHAT_CONNFAIL, "rtmp connect failed"},
    {SRC_EV_RTMP_NODATA, SRC_WHAT_NODATA, "rtmp no data"},
    {SRC_EV_RTMP_VIDEOREADY, SRC_WHAT_READY, "rtmp video ready"},
    {SRC_EV_RTMP_AUDIOREADY, SRC_WHAT_READY, "rtmp audio ready"},
    {SRC_EV_SRT_STOPPED, SRC_WHAT_STOPPED, "srt stopped"},
    {SRC_EV_SRT_CONNECTING, SRC_WHAT_CONNECTING, "srt connecting"},
    {SRC_EV_SRT_CONNFAIL, SRC_WHAT_CONNFAIL, "srt connect failed"},
    {SRC_EV_SRT_RESUME, SRC_WHAT_RESUME, "srt resumed"},
    {SRC_EV_SRT_NODATA, SRC_WHAT_NODATA, "srt no data"},
    {SRC_EV_SRT_VIDEOREADY, SRC_WHAT_READY, "srt video ready"},
    {SRC_EV_SRT_AUDIOREADY, SRC_WHAT_READY, "srt audio ready"},
};

// Returns a pointer into the static table, or null for a number not listed, which both callers
// below turn into a fallback of their own.
static const SRC_EVENT_INFO *src_event_info(int event)
{
    for (const SRC_EVENT_INFO &e : g_events) {
        if (e.event == event) {
            return &e;
        }
    }
    return NULL;
}

const char *src_event_name(int event)
{
    const SRC_EVENT_INFO *e = src_event_info(event);
    return e != NULL ? e->name : "unknown";
}

SRC_WHAT src_event_what(int event)
{
    const SRC_EVENT_INFO *e = src_event_info(event);
    return e != NULL ? e->what : SRC_WHAT_OTHER;
}

// Every kind of source; a URL's scheme picks one.
static const SRC_OPS *const g_kinds[] = {&src_rtsp_ops, &src_rtmp_ops, &src_srt_ops,
                                         &src_mjpeg_ops};

const SRC_OPS *src_by_scheme(const char *url)
{
    for (const SRC_OPS *k : g_kinds) {
        for (const char *const *s = k->schemes; *s != NULL; s++) {
            if (strncmp(url, *s, strlen(*s)) == 0) {
                return k;
            }
        }
    }
    return NULL;
}

void src_pick(const char *url, const char *user, const char *pass, SRC_PICK *pick)
{
    pick->ops = src_by_scheme(url);
    // Every field is set before the probe runs, so a kind without a probe, or an unknown scheme,
    // still leaves a pick that src_pick_free can take.
    pick->answered = 1;
    pick->conn = NULL;
    pick->conn_free = NULL;
    pick->why = NULL;
    if (pick->ops != NULL && pick->ops->probe != NULL) {
        // The probe may replace ops: an http URL arrives here as Motion-JPEG and leaves as RTSP
        // when the camera answers with a tunnel.
        pick->ops->probe(url, user, pass, pick);
    }
}

void src_global_init(int log_level)
{
    for (const SRC_OPS *k : g_kinds) {
        if (k->global_init != NULL) {
            k->global_init(log_level);
        }
    }
}

void src_pick_free(SRC_PICK *pick)
{
    if (pick->conn != NULL && pick->conn_free != NULL) {
        pick->conn_free(pick->conn);
    }
    // Cleared so that a second call closes nothing; adopting a connection clears it too, which
    // keeps this function off one now owned by a source.
    pick->conn = NULL;
}

static void src_sink_event(int event, void *user)
{
    SRC_SINK *sink = (SRC_SINK *)user;
    sink->event(event, sink->user);
}

SRC_HOOKS src_sink_hooks(SRC_SINK *held, const SRC_SINK *sink, SRC_MEDIA_FN video,
                         SRC_MEDIA_FN audio)
{
    *held = *sink;
    // The hooks point at the held copy, so the caller's sink may go away after the start, but held
    // must live as long as the client can call.
    SRC_HOOKS h = {src_sink_event, video, audio, held};
    return h;
}
