// The HTTP(S) Motion-JPEG source: one GET, a multipart/x-mixed-replace
// answer, every image/jpeg part handed to the core; and http_test, the
// probe that tells such a camera from an RTSP-over-HTTP tunnel.
#ifndef CASTKEEP_SOURCES_MJPEG_CLIENT_H
#define CASTKEEP_SOURCES_MJPEG_CLIENT_H

#include <pthread.h>
#include <stdint.h>

#include "base/sys_os.h"
#include "http/http_cln.h"

#define MJPEG_EVE_STOPPED 20
#define MJPEG_EVE_CONNECTING 21
#define MJPEG_EVE_CONNFAIL 22
#define MJPEG_EVE_CONNSUCC 23
#define MJPEG_EVE_RESUME 25
#define MJPEG_EVE_AUTHFAILED 26
#define MJPEG_EVE_NODATA 27

#define MJPEG_MAX_PART HTTP_MAX_CTT_LEN // largest image accepted (4K JPEGs are 3-6 MB)
#define MJPEG_MAX_HEADER 8192           // largest response or part header
#define MJPEG_CONNECT_TIMEOUT_MS 10000  // connect and TLS handshake

typedef void (*MJPEG_NOTIFY_CB)(int event, void *user);
// data points into the client's buffer and is valid only during the call.
typedef long (*MJPEG_VIDEO_CB)(uint8_t *data, int len, void *user);

// One Motion-JPEG session; created with mjpeg_init, ended with
// mjpeg_destroy. The receive thread owns the connection while it runs.
typedef struct {
    HTTPREQ req;               // peer, path, credentials, socket, TLS
    volatile int running;      // the receive thread loops while set
    volatile int thread_alive; // set before the thread starts, cleared by it
    int header_ok;             // the multipart response header was accepted
    int status;                // HTTP status of the response
    char url[512];             // URL given to mjpeg_start
    char user[64];             // user name given to mjpeg_start
    char pass[64];             // password given to mjpeg_start
    MJPEG_NOTIFY_CB notify_cb; // events, under cb_mutex
    void *user_data;           // handed back to both callbacks
    MJPEG_VIDEO_CB video_cb;   // images, under cb_mutex
    SYS_HANDLE cb_mutex;       // guards the callbacks and every call through them
    SYS_HANDLE fd_mutex;       // guards req.cfd where the thread replaces it and a stop wakes it
    int rx_timeout;            // no-data time-out, seconds (default 10)
    HTTPREQ *handed;           // a probe's connection that answered with the stream (owned),
                               // taken by the receive thread instead of a connect of its own

    uint8_t *in; // received bytes not yet taken apart (owned)
    int in_len, in_cap;
    uint8_t *sbuf; // multipart body bytes, dechunked (owned)
    int s_len, s_cap;
    int chunked;     // the body uses chunked transfer coding
    int chunk_state; // 0 size line, 1 data, 2 CRLF after data, 3 last chunk seen
    int chunk_left;  // data bytes left in the current chunk
    int scan_pos;    // sbuf offset the search for a part's end has reached (0: from its start)
} CMjpegClient;

void mjpeg_init(CMjpegClient *c);
void mjpeg_set_notify_cb(CMjpegClient *c, MJPEG_NOTIFY_CB cb, void *user);
void mjpeg_set_video_cb(CMjpegClient *c, MJPEG_VIDEO_CB cb);
void mjpeg_set_rx_timeout(CMjpegClient *c, int seconds);
bool mjpeg_start(CMjpegClient *c, const char *url, const char *user, const char *pass);
// Clears the callbacks, ends the receive thread (waiting for it) and
// releases the connection; safe to call twice.
void mjpeg_stop(CMjpegClient *c);
void mjpeg_destroy(CMjpegClient *c);
// Gives the client the connection a probe left open because its answer
// already was the multipart stream (single-client servers and cameras with
// one stream slot would refuse a second one): the next start records from
// it. The client owns conn from here on, started or not.
void mjpeg_hand_conn(CMjpegClient *c, HTTPREQ *conn);
// One receive step; see the result codes in the implementation.
int mjpeg_rx(CMjpegClient *c);

// Probes an http(s) URL with one GET. True when the server answered 200;
// *ctt_type gets its content type. *status (may be null) gets the status,
// 0 when no HTTP answer came at all. With stream given, an answer that is a
// multipart stream leaves its connection open in *stream (heap, with the
// answer and what followed it held), for mjpeg_hand_conn or
// http_test_conn_free; *stream is null otherwise.
bool http_test(const char *url, const char *user, const char *pass, int *ctt_type, int timeout_ms,
               int *status = nullptr, HTTPREQ **stream = nullptr);
// Closes and frees a connection http_test left open; null is ignored.
void http_test_conn_free(HTTPREQ *conn);

#endif
