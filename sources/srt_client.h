// The SRT source: connects as an SRT caller through libsrt, demultiplexes
// the MPEG transport stream it receives and hands H.264, H.265, MPEG-4
// Part 2 frames and AAC frames to the core. Three files make it:
// srt_url.cpp reads the URL's options, srt_client.cpp owns the connection
// and its receive thread, ts_frames.cpp makes frames and their stamps from
// the transport stream.
//
// The functions of this module are C++ functions taking a CSrtClient (C++
// linkage): they never clash with libsrt's own C functions named srt_*.
#ifndef CASTKEEP_SOURCES_SRT_CLIENT_H
#define CASTKEEP_SOURCES_SRT_CLIENT_H

#include <stdint.h>

#include "base/src_hooks.h"
#include "base/sys_os.h"
#include "base/sys_wake.h"
#include "sources/ts_parser.h"

#define SRT_EVE_STOPPED 60
#define SRT_EVE_CONNECTING 61
#define SRT_EVE_CONNFAIL 62
#define SRT_EVE_RESUME 64
#define SRT_EVE_NODATA 66
#define SRT_EVE_VIDEOREADY 67
#define SRT_EVE_AUDIOREADY 68

#define SRT_STREAMID_MAX 512   // longest stream id SRT carries
#define SRT_PASSPHRASE_MIN 10  // SRT's passphrase length limits
#define SRT_PASSPHRASE_MAX 79
#define SRT_PS_MAX 256         // largest parameter set kept (with its start code)
#define SRT_HOLD_MAX (8 << 20) // most bytes held while waiting for every stream
#define SRT_HOLD_MS 5000       // longest wait for every stream the PMT lists
#define SRT_TABLES_MS 10000    // longest wait for the program tables of a connection

// Phases of a connection, owned by the receive thread; the log names each
// change (srt_state_name).
typedef enum {
    SRT_STATE_IDLE = 0,   // no receive thread
    SRT_STATE_CONNECTING, // the caller connects
    SRT_STATE_RECEIVING,  // connected: messages are read
    SRT_STATE_NODATA,     // connected, but nothing came for the no-data time-out
    SRT_STATE_ENDED,      // the connect failed or the connection ended: the thread ends
} SRT_STATE;

const char *srt_state_name(SRT_STATE s);

// One SRT session; srt_init, srt_start, srt_stop, srt_destroy. The receive
// thread owns the socket, the epoll and the demultiplexer while it runs;
// srt_stop wakes it through wake and joins it.
typedef struct {
    char url[512];                            // URL given to srt_start
    char user[64];                            // kept for restarts; SRT has no user
    char password[64];                        // kept for restarts; never logged
    char host[128];                           // host from the URL
    char streamid[SRT_STREAMID_MAX + 1];      // stream id option (decoded)
    char passphrase[SRT_PASSPHRASE_MAX + 1];  // encryption passphrase; never logged
    int pbkeylen;                             // AES key length in bytes (0 = libsrt's choice)
    int latency;                              // receive latency in ms, -1 = libsrt's default
    int port;                                 // from the URL
    int opts_logged;                          // unknown URL options were logged
    int socket;                               // libsrt socket, 0 = none
    int epoll;                                // libsrt epoll id, 0 = none
    SYS_WAKE wake;                            // fired by srt_stop; its eventfd is in the epolls
    SYS_THREAD thread;                        // the receive thread, joined by srt_stop
    SRT_STATE state;                          // phase of the connection (the thread's)
    int video_signalled;                      // SRT_EVE_VIDEOREADY sent
    int audio_signalled;                      // SRT_EVE_AUDIOREADY sent
    uint8_t vps[SRT_PS_MAX];                  // first parameter sets of this connection
    int vps_len;
    uint8_t sps[SRT_PS_MAX];
    int sps_len;
    uint8_t pps[SRT_PS_MAX];
    int pps_len;
    TSPARSER ts;                              // the demultiplexer
    uint8_t audio_cfg[32];                    // AudioSpecificConfig made from the first ADTS header
    int audio_cfg_len;
    int video_codec;                          // VIDEO_CODEC_*, 0 none
    int width, height;                        // not learnt by this source: 0
    double frame_rate;                        // from the first two pictures' times; 0 unknown
    int audio_codec;                          // AUDIO_CODEC_AAC or 0
    int sample_rate;                          // from the first ADTS header
    int channels;

    // Streams of this connection: the first video and the first AAC stream
    // the PMT lists are recorded, others ignored.
    int video_pid;             // -1 none
    int video_type;            // its stream type
    int audio_pid;             // -1 none
    int ready;                 // the ready events were sent: frames flow to the core
    uint32_t hold_since;       // sys_os_get_ms when the first frame was held
    uint8_t *hold;             // frames held until every stream is known (owned)
    int hold_len, hold_cap;
    int video_frames;          // pictures of this connection so far
    uint32_t last_vts;         // last video stamp given (90 kHz)
    int have_vstamp;           // a picture of this connection came with a time:
    uint32_t v_stamped;        //   the latest such time (90 kHz)
    int v_unstamped;           //   pictures since it that came without one
    uint32_t v_interval;       // picture interval learnt from the times (90 kHz); 0 none
    uint32_t last_ats;         // time after the last AAC frame (90 kHz)
    int have_vts, have_ats;
    uint32_t vref_clock;       // pictures' times on the wall clock: get_clock_ts(90000)
    uint32_t vref_pts;         //   when the picture of this time (90 kHz) came
    uint32_t vprev_pts;        // the latest picture handed on (90 kHz)
    uint32_t give_taken;       // when, by those times, it was taken (get_clock_ts(90000))
    int have_vref;             // a picture was handed on in this connection
    uint32_t aref_pts;         // end of the AAC PES being handed on (90 kHz)
    uint32_t aref_clock;       // get_clock_ts(90000) when that PES came
    uint32_t vref_line;        // counts the pictures' time lines: the first, and each jump
    uint32_t a_anchor_line;    // the pictures' time line the sound's was laid by
    int have_anchor;           // sound's time line is laid on the wall clock:
    uint32_t a_anchor_pts;     //   this presentation time (90 kHz)
    uint32_t a_anchor_ts;      //   was taken at this get_clock_ts(sample rate)
    int late_logged;           // a stream that came after the start was logged
    int late_restarted;        // connected again for a late stream (kept across connections)
    int reconnect;             // the receive thread ends this connection
    int have_seq;              // a packet of this connection came:
    int32_t last_seq;          //   its sequence number (31 bits, wrapping)
    uint32_t data_since;       // sys_os_get_ms when this connection's first message came; 0 none
    int streams_checked;       // the streams the PMT lists were looked at (this connection)
    int unrec_audio_pid;       // first sound stream the PMT lists that is not recorded; -1 none
    int unrec_audio_type;      //   its stream type
    int unrec_video_pid;       // first video stream of a kind that is not recorded; -1 none
    int unrec_video_type;      //   its stream type
    int warned_audio_type;     // stream types whose loss was last said (across connections),
    int warned_video_type;     //   so that a reconnect does not say it again; 0 none

    // Events (SRT_EVE_*). Video: one access unit (Annex B for H.264/H.265)
    // stamped with its decoding time in 90 kHz (32 bits, wrapping). Audio:
    // one AAC frame with its ADTS header, stamped with the time it was
    // taken as get_clock_ts(sample rate) would have given it then.
    SRC_HOOKS_HELD hooks;
    int rx_timeout;            // no-data time-out, seconds (default 10)
} CSrtClient;

void srt_init(CSrtClient *c);
void srt_set_rx_timeout(CSrtClient *c, int seconds);
// Reads the URL (srt://host:port?streamid=..&passphrase=..&pbkeylen=..&latency=..)
// takes the hooks (null: none) and starts the receive thread; false for a
// URL that cannot be used, or when no thread could be started.
bool srt_start(CSrtClient *c, const SRC_HOOKS *hooks, const char *url, const char *user,
               const char *pass);
// Clears the hooks, wakes the receive thread wherever it waits and
// joins it, then releases the socket; returns at once. Safe twice and
// before a start; a start after it connects again.
bool srt_stop(CSrtClient *c);
void srt_destroy(CSrtClient *c);

// Reads the options of an SRT URL into c (stream id, passphrase, key
// length, latency); false, with the reason logged, for a value SRT cannot
// take (sources/srt_url.cpp). Exposed for tests.
bool srt_parse_url(CSrtClient *c, const char *url);
// The demultiplexer's output for this client (sources/ts_frames.cpp);
// exposed so that tests can feed transport streams without a connection.
void srt_on_pes(uint8_t *data, int len, const TSPES *pes, void *user);
// One received message: demultiplexed, then the connection's tables are
// looked at: streams that cannot be recorded are named once, and a
// connection whose tables were not read within SRT_TABLES_MS of its first
// message is ended (reconnect set). Called by the receive thread; exposed
// for tests.
void srt_feed(CSrtClient *c, const uint8_t *data, int len);

#endif
