// The RTMP source (rtmp, rtmpt, rtmps, rtmpe, rtmpfp, rtmpte, rtmpts):
// plays a live stream through librtmp and hands every FLV video tag to the
// core as one Annex B access unit and every audio tag as one audio frame.
#ifndef CASTKEEP_SOURCES_RTMP_CLIENT_H
#define CASTKEEP_SOURCES_RTMP_CLIENT_H

#include <stdint.h>

#include "base/src_hooks.h"
#include "base/sys_os.h"
#include "base/sys_wake.h"
#include "sources/flv_tag.h"
#include "sources/rtmp_tls.h"

#define RTMP_EVE_STOPPED 40
#define RTMP_EVE_CONNECTING 41
#define RTMP_EVE_CONNFAIL 42
#define RTMP_EVE_NODATA 46 // no media message for RTMP_NODATA_MS
#define RTMP_EVE_VIDEOREADY 47
#define RTMP_EVE_AUDIOREADY 48

#define RTMP_NODATA_MS 10000     // silence that ends a connection
#define RTMP_READY_WAIT_MS 2000  // wait for the other medium's configuration
#define RTMP_TS_JUMP_MS 10000    // larger steps of the tag clock start a new time base
#define RTMP_HOLD_MAX (8 << 20)  // bytes of media held while the ready events wait

// A frame received before the ready events, delivered after them.
typedef struct RTMP_HELD {
    struct RTMP_HELD *next;
    int video;  // 1 an access unit, 0 an audio frame
    int64_t ms; // its time line stamp
    int len;
    uint8_t data[]; // len bytes
} RTMP_HELD;

// The phases of one connection, in the order the receive thread goes
// through them; the log names them (rtmp_phase_name).
typedef enum {
    RTMP_PHASE_IDLE = 0,  // no connection: before a start, after the thread's end
    RTMP_PHASE_TCP,       // resolving the host and the TCP connect
    RTMP_PHASE_TLS,       // the TLS handshake of rtmps and rtmpts
    RTMP_PHASE_HANDSHAKE, // the RTMP handshake (RTMP_Connect1)
    RTMP_PHASE_STARTING,  // the connect and play commands, up to the start of playing
    RTMP_PHASE_PLAYING,   // media messages
    RTMP_PHASE_CLOSING,   // the session being closed
} RTMP_PHASE;

// One RTMP session; rtmp_init, rtmp_start ... rtmp_stop, rtmp_destroy. The
// receive thread owns the librtmp session and the buffers while it runs;
// rtmp_stop fires wake and joins it.
typedef struct {
    char url[512];  // URL given to rtmp_start (may carry a password)
    char user[64];  // kept for restarts
    char pass[64];
    SYS_WAKE wake;             // fired by the stop: ends every wait and read of the thread
    SYS_THREAD rx;             // the receive thread, joined by the stop (or the next start)
    volatile int thread_alive; // set by rtmp_start, cleared by the thread as it ends
    volatile int phase;        // RTMP_PHASE_* of the connection, written by the thread
    int sock;                  // a copy of the TCP socket registered with wake, -1 none
    RTMP_TLS tls;              // the verified TLS front (rtmps, rtmpts)

    // Events (RTMP_EVE_*), access units and audio frames; the frames are
    // stamped on the stream's own time line in milliseconds (gap-free
    // across publisher restarts and 32-bit wraps).
    SRC_HOOKS_HELD hooks;

    // What the stream is, learnt anew at each start; read by the core at
    // the ready events.
    int video_codec;        // VIDEO_CODEC_*, 0 none
    int audio_codec;        // AUDIO_CODEC_*, 0 none
    int width, height;      // from onMetaData
    double framerate;       // from onMetaData
    int sample_rate;        // Hz
    int channels;
    uint8_t aac_cfg[FLV_AAC_CFG_MAX]; // AudioSpecificConfig
    int aac_cfg_len;
    FLV_VCFG vcfg;          // the video configuration record, taken apart
    int vcfg_ok;            // vcfg holds a record
    int video_signalled;    // RTMP_EVE_VIDEOREADY sent this connection
    int audio_signalled;    // RTMP_EVE_AUDIOREADY sent this connection
    FLV_META meta;          // the last onMetaData
    int meta_seen;
    uint32_t first_media_ms; // sys_os_get_ms of the first media message; 0 none
    uint32_t last_media_ms;  // of the latest one

    // Tag clock: raw 32-bit stamps laid on a 64-bit time line.
    int clock_started;
    uint32_t clock_raw;     // last raw stamp
    int64_t clock_ms;       // its place on the time line

    // Frames from the first key frame on that came while the ready events
    // waited for the other medium's configuration (G.711 is known only
    // from its first tag, which may follow the first key frame): delivered
    // once they are sent, so a connection's recording starts at its first
    // key frame. Owned; at most RTMP_HOLD_MAX bytes.
    RTMP_HELD *held, *held_last;
    int held_bytes;

    uint8_t *frame;         // Annex B output of one tag (owned)
    int frame_cap;
    int warned_late;        // a medium that appeared after the start was reported
} CRtmpClient;

void rtmp_init(CRtmpClient *c);
// Takes the hooks (null: none) and starts the receive thread (a thread of the last start that ended
// by itself is joined first); false (logged) for a URL that cannot be played or when the thread
// cannot be created.
bool rtmp_start(CRtmpClient *c, const SRC_HOOKS *hooks, const char *url, const char *user,
                const char *pass);
// Clears the hooks, wakes the receive thread in whatever phase it is
// and joins it; safe twice, before a start and after a destroy. A start
// after a stop connects anew.
void rtmp_stop(CRtmpClient *c);
// Stops and frees what rtmp_init made; safe twice.
void rtmp_destroy(CRtmpClient *c);
// The name of a phase for the log ("tcp connect", "playing", ...).
const char *rtmp_phase_name(int phase);

// The URL librtmp is given: credentials ("user:pass@") left out, since
// RTMP plays carry none and librtmp would take them for the host. False
// when it does not fit.
bool rtmp_url_for_lib(const char *url, char *out, int size);
// The URL for log lines: the password and the values of librtmp's secret
// options (conn=, pageUrl=, token=, ...) replaced by ***.
char *rtmp_url_masked(const char *url, char *out, int size);

// True on an RTMP receive thread whose client is being stopped: librtmp's
// complaints about the connection the stop shut are no faults then.
bool rtmp_thread_stopping(void);

// One media message as the receive thread handles it (type 8 audio, 9
// video, 18 data); for tests. Result: 0 go on, -1 end the connection.
int rtmp_media_message(CRtmpClient *c, int type, const uint8_t *body, int len, uint32_t ts);

#endif
