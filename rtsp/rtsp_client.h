// The RTSP source: OPTIONS, DESCRIBE, SETUP per medium and PLAY over one
// control connection, RTP interleaved on it or over UDP, Basic and Digest
// credentials, keep-alive and silence detection; frames leave through the
// depacketizers to the core's hooks.
#ifndef CASTKEEP_RTSP_RTSP_CLIENT_H
#define CASTKEEP_RTSP_RTSP_CLIENT_H

#include <stdint.h>
#include <sys/socket.h>

#include "base/src_hooks.h"
#include "base/sys_os.h"
#include "base/sys_wake.h"
#include "base/util.h"
#include "http/http_cln.h"
#include "rtp/rtp_rx.h"
#include "rtsp/rtsp_msg.h"

#define RTSP_EVE_STOPPED 0
#define RTSP_EVE_CONNECTING 1
#define RTSP_EVE_CONNFAIL 2
#define RTSP_EVE_CONNSUCC 3
#define RTSP_EVE_RESUME 5
#define RTSP_EVE_AUTHFAILED 6
#define RTSP_EVE_NODATA 7

// Control connection receive buffer: holds the largest interleaved frame
// (a 4-byte header and 65535 bytes) or RTSP message.
#define RTSP_RX_BUF (4 + 65535 + 1)
// Time an answer (header and body) has to come whole after its request;
// a server that takes longer (one byte a second) loses the connection.
#define RTSP_ANSWER_MS 10000
// Longest a stop waits for a playing session's TEARDOWN to go out; the
// connection is then shut down under it.
#define RTSP_TEARDOWN_WAIT_MS 2000

// Where a session stands: the request waiting for its answer, then
// playing. The numbers are the ones the log and older notes show.
typedef enum {
    RTSP_ST_IDLE = 0,        // no connection
    RTSP_ST_OPTIONS = 1,     // OPTIONS sent
    RTSP_ST_DESCRIBE = 2,    // DESCRIBE sent
    RTSP_ST_SETUP_VIDEO = 3, // SETUP of channel 0 (video) sent
    RTSP_ST_SETUP_AUDIO = 4, // SETUP of channel 1 (audio) sent
    RTSP_ST_PLAY = 7,        // PLAY sent
    RTSP_ST_PLAYING = 8,     // PLAY answered: media are recorded
} RTSP_STATE;

// The state's name for the log ("playing"); never null.
const char *rtsp_state_name(int state);

typedef struct {
    int rtp_fd;                     // UDP socket for RTP, -1 when none
    int rtcp_fd;                    // UDP socket for RTCP, -1 when none
    char control[256];              // control URL of the medium; empty: not offered
    uint16_t client_port;           // local RTP port (UDP)
    uint16_t interleaved;           // RTP channel over TCP (RTCP is + 1)
    SDP_MEDIA media;                // payload types and attribute lines
    uint32_t ssrc;                  // SSRC the SETUP answer announced
    int ssrc_set;                   // ssrc is valid
    struct sockaddr_storage source; // UDP sender the SETUP answer named (ss_family 0: none)
} RTSP_CHANNEL;

// One RTSP session; rtsp_init before use, rtsp_destroy after. The record
// is the caller's; the receive thread reads and writes it between
// rtsp_start and rtsp_close, the core reads the media fields at the
// RTSP_EVE_CONNSUCC event (from the thread's notify hook).
typedef struct {
    int over_tcp;                    // RTP interleaved on the control connection
    int early_dropped;               // interleaved media before the PLAY answer was said
    int auth_demanded;               // the server answered 401
    int auth_mode;                   // HTTP_AUTH_*
    int auth_retry;                  // 401 answers in a row
    int get_param;                   // the server lists GET_PARAMETER
    RTSP_STATE state;                // where the session stands
    int fd;                          // control connection, -1 when none
    NET_ADDR addr;                   // the server's addresses
    int family;                      // AF_INET or AF_INET6 in use
    uint32_t last_keepalive;         // monotonic ms of the last keep-alive
    uint32_t last_data;              // monotonic ms of the last media accepted
    uint32_t answer_due;             // monotonic ms by which the answer to the last request
                                     // must be whole (RTSP_ANSWER_MS after it); 0 none due
    char last_method[16];            // method of the last request sent
    uint32_t cseq;                   // CSeq of the next request
    char session[64];                // session identifier
    char uri[256];                   // request URI
    int session_timeout;             // seconds
    uint8_t *rbuf;                   // receive buffer (owned)
    int rlen;                        // bytes held
    RTSP_CHANNEL ch[2];              // 0 video, 1 audio
    int video_codec;                 // VIDEO_CODEC_*
    int audio_codec;                 // AUDIO_CODEC_* values of the core
    int sample_rate, channels, bits; // audio description
    uint8_t *aac_cfg;                // AudioSpecificConfig (owned), or null
    int aac_cfg_len;
    int jpeg_w, jpeg_h;    // picture size from the SDP
    char video_fmtp[1024]; // parameter text of the video fmtp line
    char url[512];         // normalised URL (no credentials)
    char host[128];
    char path[200];
    int port;
    HTTP_AUTH_INFO auth;     // credentials and Digest state
    int over_http;           // RTSP tunnelled through HTTP(S)
    HTTPREQ get_req;         // tunnel: the GET connection, which carries the server's side
    HTTPREQ post_req;        // tunnel: the POST connection, which carries our requests
    char user[64], pass[64]; // as given to rtsp_start
    int epfd;                // epoll set of the receive thread, -1 none
    SYS_WAKE wake;           // fired by a stop: in epfd, and shuts the sockets of a
                             // connection being made
    SYS_WAKE exited;         // fired by the receive thread as it ends
    SYS_THREAD thread;       // the receive thread, joined by rtsp_close
    SRC_HOOKS_HELD hooks;    // events (RTSP_EVE_*), and frames stamped with their RTP time
    int rx_timeout;      // no-data time-out, seconds
    int conn_timeout;    // connect time-out, seconds
    H264RXI h264;        // video depacketizer by codec
    H265RXI h265;
    MPEG4RXI mpeg4;
    MJPEGRXI mjpeg;
    AACRXI aac;   // audio depacketizer by codec
    LATMRXI latm; // AAC in MP4A-LATM (when latm_on)
    int latm_on;
    PCMRXI pcm;
} CRtspClient;

void rtsp_init(CRtspClient *c);
void rtsp_destroy(CRtspClient *c);
// Takes the hooks (null: none) and starts the receive thread, which
// connects and plays; false (one ERROR line) when the URL is refused or no
// thread could be started.
bool rtsp_start(CRtspClient *c, const SRC_HOOKS *hooks, const char *url, const char *user,
                const char *pass);
// Clears the hooks, wakes the thread and joins it, releases
// everything; a start may follow. A playing session is ended with a
// TEARDOWN that may take RTSP_TEARDOWN_WAIT_MS at most; a session being made
// ends at once. Safe twice and before a start.
void rtsp_close(CRtspClient *c);
// Parameter sets (Annex B, 4-byte start code) from the SDP or the stream.
bool rtsp_get_h264_params(CRtspClient *c, uint8_t *sps, int *sps_len, uint8_t *pps, int *pps_len);
bool rtsp_get_h265_params(CRtspClient *c, uint8_t *vps, int *vps_len, uint8_t *sps, int *sps_len,
                          uint8_t *pps, int *pps_len);
uint16_t rtsp_get_udp_port(void);

#endif
