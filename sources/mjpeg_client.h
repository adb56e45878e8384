// The HTTP(S) Motion-JPEG source: one GET, a multipart/x-mixed-replace
// answer, every image/jpeg part handed to the core (http_test, the probe
// that tells such a camera from an RTSP-over-HTTP tunnel, is declared in
// sources/http_probe.h).
#ifndef CASTKEEP_SOURCES_MJPEG_CLIENT_H
#define CASTKEEP_SOURCES_MJPEG_CLIENT_H

#include <pthread.h>
#include <stdint.h>

#include "base/src_hooks.h"
#include "base/sys_os.h"
#include "base/sys_wake.h"
#include "http/http_chunked.h"
#include "http/http_cln.h"
#include "sources/http_probe.h"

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

// Results of a receive step (mjpeg_rx).
typedef enum {
    MJPEG_RX_RECONNECT = 2, // the same request again, now with credentials
    MJPEG_RX_PROGRESS = 1,  // a response header or a part was taken
    MJPEG_RX_MORE = 0,      // more bytes needed
    MJPEG_RX_CLOSED = -1,   // receive failed or the connection closed
    MJPEG_RX_REFUSED = -2,  // the response or a part is not acceptable
    MJPEG_RX_AUTH = -3,     // credentials rejected or missing
    MJPEG_RX_NOMEM = -4,    // no memory for the bytes to hold
} MJPEG_RX_RESULT;

// Where the multipart parser is in the answer.
typedef enum {
    MJPEG_PARSE_RESPONSE,    // the response header is awaited
    MJPEG_PARSE_PART_HEADER, // a part's delimiter line and header lines
    MJPEG_PARSE_PART_BODY,   // a part's image, Content-Length bytes
    MJPEG_PARSE_PART_TO_END, // a part's image without a length: up to the next delimiter
} MJPEG_PARSE_STATE;

// One Motion-JPEG session; created with mjpeg_init, ended with
// mjpeg_destroy. The receive thread owns the connection while it runs.
typedef struct {
    HTTPREQ req;               // peer, path, credentials, socket (-1: none), TLS
    SYS_WAKE wake;             // fired by mjpeg_stop: wakes the receive thread at once
    SYS_THREAD thread;         // the receive thread, joined by mjpeg_stop
    int status;                // HTTP status of the response
    char url[512];             // URL given to mjpeg_start
    char user[64];             // user name given to mjpeg_start
    char pass[64];             // password given to mjpeg_start
    SRC_HOOKS_HELD hooks;      // events (MJPEG_EVE_*), and pictures (pointing into the
                               // client's buffer) stamped get_clock_ts(90000) as they came
    int rx_timeout;            // no-data time-out, seconds (default 10)
    HTTPREQ *handed;           // a probe's connection that answered with the stream (owned),
                               // taken by the receive thread instead of a connect of its own

    uint8_t *in; // received bytes not yet taken apart (owned)
    int in_len, in_cap;
    uint8_t *sbuf; // multipart body bytes, dechunked (owned)
    int s_len, s_cap;
    int chunked;             // the body uses chunked transfer coding
    HTTP_CHUNKED chunk;      // its decoder, while chunked
    MJPEG_PARSE_STATE parse; // where the multipart parser is
    int part_hdr;            // bytes of the current part's delimiter and header at sbuf's front
    int part_len;            // its image's Content-Length (MJPEG_PARSE_PART_BODY)
    int scan_pos;            // sbuf offset the search for a part's end has reached (0: from its start)
} CMjpegClient;

void mjpeg_init(CMjpegClient *c);
void mjpeg_set_rx_timeout(CMjpegClient *c, int seconds);
// Takes the hooks (null: none) and starts the receive thread; false for a
// URL that cannot be used or when no thread could be started.
bool mjpeg_start(CMjpegClient *c, const SRC_HOOKS *hooks, const char *url, const char *user,
                 const char *pass);
// Clears the hooks, wakes the receive thread, joins it and releases
// the connection; safe to call twice and before a start. A start after a
// stop starts the client again.
void mjpeg_stop(CMjpegClient *c);
void mjpeg_destroy(CMjpegClient *c);
// Gives the client the connection a probe left open because its answer
// already was the multipart stream (single-client servers and cameras with
// one stream slot would refuse a second one): the next start records from
// it. The client owns conn from here on, started or not.
void mjpeg_hand_conn(CMjpegClient *c, HTTPREQ *conn);
// One receive step on the connection: a MJPEG_RX_RESULT.
int mjpeg_rx(CMjpegClient *c);
const char *mjpeg_rx_result_name(int r);
const char *mjpeg_parse_state_name(MJPEG_PARSE_STATE s);

#endif
