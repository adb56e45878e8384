// The sources, as one shape: every kind of source (RTSP, Motion-JPEG over
// HTTP, RTMP, SRT) is a record of operations picked once from the URL, its
// frames reach the core through one callback with one frame record, and its
// connection's life through one named set of events (the log shows the
// number and the name). The core reads what an event means and what a
// source delivers without asking which kind sent it.
#ifndef CASTKEEP_CORE_SOURCE_H
#define CASTKEEP_CORE_SOURCE_H

#include <stdint.h>

#include "base/src_hooks.h"

// The values are those of the source clients' own event numbers.
typedef enum {
    SRC_EV_RTSP_STOPPED = 0,
    SRC_EV_RTSP_CONNECTING = 1,
    SRC_EV_RTSP_CONNFAIL = 2,
    SRC_EV_RTSP_PLAYING = 3,
    SRC_EV_RTSP_RESUME = 5,
    SRC_EV_RTSP_AUTHFAILED = 6,
    SRC_EV_RTSP_NODATA = 7,
    SRC_EV_MJPEG_STOPPED = 20,
    SRC_EV_MJPEG_CONNECTING = 21,
    SRC_EV_MJPEG_CONNFAIL = 22,
    SRC_EV_MJPEG_CONNECTED = 23,
    SRC_EV_MJPEG_RESUME = 25,
    SRC_EV_MJPEG_AUTHFAILED = 26,
    SRC_EV_MJPEG_NODATA = 27,
    SRC_EV_RTMP_STOPPED = 40,
    SRC_EV_RTMP_CONNECTING = 41,
    SRC_EV_RTMP_CONNFAIL = 42,
    SRC_EV_RTMP_NODATA = 46,
    SRC_EV_RTMP_VIDEOREADY = 47,
    SRC_EV_RTMP_AUDIOREADY = 48,
    SRC_EV_SRT_STOPPED = 60,
    SRC_EV_SRT_CONNECTING = 61,
    SRC_EV_SRT_CONNFAIL = 62,
    SRC_EV_SRT_RESUME = 64,
    SRC_EV_SRT_NODATA = 66,
    SRC_EV_SRT_VIDEOREADY = 67,
    SRC_EV_SRT_AUDIOREADY = 68,
} SRC_EVENT;

// What an event means, whatever the source.
typedef enum {
    SRC_WHAT_OTHER = 0,
    SRC_WHAT_STOPPED,    // the connection ended
    SRC_WHAT_CONNECTING, // a connection is being made
    SRC_WHAT_CONNFAIL,   // it could not be made, or broke
    SRC_WHAT_READY,      // the media are known: the file may declare them
    SRC_WHAT_RESUME,     // media come again after a pause
    SRC_WHAT_AUTHFAILED, // the credentials were refused
    SRC_WHAT_NODATA,     // no media came for the source's silence limit
} SRC_WHAT;

// "rtsp playing", "srt no data" ...; "unknown" for a value not listed.
const char *src_event_name(int event);
SRC_WHAT src_event_what(int event);

// ---- frames ----

#define SRC_MEDIA_VIDEO 1
#define SRC_MEDIA_AUDIO 2

// One frame handed to the core: an access unit of video (Annex B for
// H.264/H.265, a whole JPEG) or one audio frame.
typedef struct {
    int media; // SRC_MEDIA_*
    int codec; // VIDEO_CODEC_* or AUDIO_CODEC_*
    uint8_t *data;
    int len;
    uint32_t ts;         // stamp, in units of clock_rate
    uint32_t clock_rate; // 90000 for video; the sample rate for audio
    uint32_t taken;      // when it was taken (get_clock_ts(90000)), where taken_set
    uint8_t taken_set;
    int8_t key; // 1 a key frame, 0 not, -1 not known
} SRC_FRAME;

// Where a source delivers: frames and events, with the stream's pointer.
typedef struct {
    int (*frame)(const SRC_FRAME *f, void *user);
    int (*event)(int event, void *user);
    void *user;
} SRC_SINK;

// The hooks a kind gives its client's start: events go to the sink as
// they are, frames through the kind's own video and audio hooks, which
// make frame records of them. The kind's record begins with its SRC_SINK
// (held): the sink is copied there, and the hooks' user pointer is it.
SRC_HOOKS src_sink_hooks(SRC_SINK *held, const SRC_SINK *sink, SRC_MEDIA_FN video,
                         SRC_MEDIA_FN audio);

// ---- what a ready event tells ----

#define SRC_PS_MAX 512 // largest parameter set

// The media a source knows at a ready event. The core fills the sets with
// those it holds before asking; a source that gives its own sets writes
// them there and says so (sets_given).
typedef struct {
    uint8_t has_video; // declare the video (these fields hold it)
    int video_codec;
    int fps;           // the source's rate, taken when none is configured; 0 none
    int width, height; // 0 not known
    uint8_t vps[SRC_PS_MAX], sps[SRC_PS_MAX], pps[SRC_PS_MAX];
    int32_t vps_len, sps_len, pps_len;
    uint8_t sets_given; // the sets above come with the declaration
    uint8_t has_audio;  // declare the audio
    int audio_codec, channels, sample_rate, bits;
    const uint8_t *audio_cfg; // AudioSpecificConfig or null
    int audio_cfg_len;
    uint8_t audio_taken; // sound is stamped with the time it was taken
} SRC_MEDIA;

// ---- picking a kind ----

struct SRC_OPS;

// What picking a kind learnt: the probe of an http(s) URL answered (or
// not), and the connection it left open on the stream itself.
typedef struct {
    const struct SRC_OPS *ops;     // the kind picked; null for none
    int answered;                  // an HTTP answer came (no probe: 1)
    void *conn;                    // the probe's open connection, or null
    void (*conn_free)(void *conn); // how it is closed when nobody adopts it
    const char *why;               // what the probe found, for the log, when it picked another kind
} SRC_PICK;

// One kind of source.
typedef struct SRC_OPS {
    const char *name;           // "rtsp", "mjpeg", "rtmp", "srt": the status file's kind
    const char *const *schemes; // URL prefixes taken, null-ended
    uint8_t unstamped_video;    // pictures carry no stamps: timed as they come
    // Decides which kind serves a URL of these schemes (an http probe);
    // null when the scheme says it all.
    void (*probe)(const char *url, const char *user, const char *pass, SRC_PICK *pick);
    void *(*create)(void);                    // a stopped source; null when out of memory
    void (*adopt)(void *src, SRC_PICK *pick); // takes the probe's connection; may be null
    bool (*start)(void *src, const SRC_SINK *sink, const char *url, const char *user,
                  const char *pass);
    void (*stop)(void *src);    // returns once its threads are gone; safe twice
    void (*release)(void *src); // stops and frees
    void (*describe)(void *src, int event, SRC_MEDIA *m); // at a ready event
    // The rate of sound stamped with the time it was taken, 0 when its
    // stamps are the source's own; null for a kind that never does so.
    int (*taken_audio_rate)(void *src);
    // The host a URL of this kind names, for the recordings' names (false,
    // logged, for a URL it cannot read); null: the host as the URL writes it.
    bool (*url_host)(const char *url, char *host, int size);
    // Once at start-up, before any source: the kind's library set up (its
    // log through castkeep's at the configured level); may be null.
    void (*global_init)(int log_level);
} SRC_OPS;

// Every kind's global_init.
void src_global_init(int log_level);

// The kind whose schemes take the URL, without probing; null for none.
const SRC_OPS *src_by_scheme(const char *url);

// The kind for the URL (probing an http(s) URL); pick->ops null for none.
void src_pick(const char *url, const char *user, const char *pass, SRC_PICK *pick);
// Frees a probe connection nobody adopted.
void src_pick_free(SRC_PICK *pick);

extern const SRC_OPS src_rtsp_ops;
extern const SRC_OPS src_mjpeg_ops;
extern const SRC_OPS src_rtmp_ops;
extern const SRC_OPS src_srt_ops;

#endif
