// The client side of an HTTP or HTTPS connection as the stream sources use
// it: connection record, TLS, sending, receiving one response, and Basic
// and Digest authentication.
#ifndef CASTKEEP_HTTP_HTTP_CLN_H
#define CASTKEEP_HTTP_HTTP_CLN_H

#include <stdint.h>

#include "base/sys_os.h"
#include "http/http_msg.h"

#define HTTP_REQ_AUTH 0x01 // credentials in use: every request carries Authorization
#define HTTP_REQ_TLS 0x02  // https

#define HTTP_AUTH_BASIC 0
#define HTTP_AUTH_DIGEST 1
#define HTTP_AUTH_NONE (-1) // no usable challenge: credentials withheld

#define HTTP_READ_TO_CLOSE 0x200000 // body length of a response read to the close
// Time the answer to a request (header and body) has to come whole after
// the request was sent; a stream's body is the owner's to bound.
#define HTTP_ANSWER_MS 10000
#define HTTP_WAIT_LATE (-3) // http_cln_wait: the answer is past its time

typedef struct ssl_st SSL;

// Credentials and the latest challenge; shared with the RTSP client.
typedef struct {
    char auth_name[64];      // user name
    char auth_pwd[64];       // password
    char auth_uri[256];      // Digest uri
    char auth_qop[32];       // "auth" or empty
    char auth_nonce[128];    // server nonce
    char auth_cnonce[128];   // client nonce of the latest response
    char auth_realm[128];    // realm
    char auth_algorithm[32]; // as the server named it, or empty
    int auth_opaque_flag;    // the challenge carried opaque
    char auth_opaque[128];   // opaque value
    uint32_t auth_nc;        // request counter
    char auth_ncstr[12];     // the counter as %08X
    char auth_response[100]; // latest response, lower-case hex
    int auth_stale;          // the latest challenge said stale=true (a new nonce, same password)
} HTTP_AUTH_INFO;

// One client connection, embedded by value in its owner and zeroed by it.
typedef struct {
    uint32_t flags;           // HTTP_REQ_*
    int cfd;                  // connected socket, -1 when none (0 in a record its owner
                              // zeroed is read as none too)
    uint32_t port;            // peer port
    char host[256];           // peer host
    char url[256];            // request path, also the Digest uri
    short family;             // AF_INET or AF_INET6
    char rcv_buf[2049];       // inline receive buffer
    char *dyn_recv_buf;       // heap receive buffer, or null
    int dlen;                 // bytes held
    int hdr_len;              // header block length, 0 until found
    int ctt_len;              // content length of the message being received
    char boundary[260];       // multipart boundary (Motion-JPEG)
    char *p_rbuf;             // current receive buffer, null before the first read
    int mlen;                 // capacity of p_rbuf
    HTTPMSG *rx_msg;          // last complete message, or null
    int auth_mode;            // HTTP_AUTH_*
    HTTP_AUTH_INFO auth_info; // credentials and challenge
    SSL *ssl;                 // TLS session, or null
    SYS_HANDLE ssl_mutex;     // serialises every use of ssl
    uint32_t due;             // monotonic ms by which the answer must be whole (set by
                              // http_cln_tx); 0 none due (the owner clears it for a stream)
} HTTPREQ;

bool http_cln_ssl_conn(HTTPREQ *req, int timeout_ms);
int http_cln_tx(HTTPREQ *req, const char *data, int len);
// Reads into buf (TLS or plain); bytes read, 0 when closed, -1 on error.
int http_cln_recv(HTTPREQ *req, char *buf, int len);
// True when decrypted TLS bytes wait to be read.
bool http_cln_pending(HTTPREQ *req);
bool http_cln_rx(HTTPREQ *req);
bool http_cln_rx_timeout(HTTPREQ *req, int timeout_ms);
// Waits up to timeout_ms for bytes (as sock_wait), never past the answer's
// time: then HTTP_WAIT_LATE after one WARN line naming the host.
int http_cln_wait(HTTPREQ *req, int timeout_ms);
// Wakes a receive blocked on this connection (from another thread).
void http_cln_shutdown(HTTPREQ *req);
void http_cln_free_req(HTTPREQ *req);
int http_cln_auth_set(HTTPREQ *req, const char *user, const char *pass);
int http_cln_auth_line(HTTPREQ *req, const char *method, char *buf, int size);
bool http_get_digest_info(HTTPMSG *msg, HTTP_AUTH_INFO *info);
// Reads the challenges of a 401 into info and returns the mode to answer
// with: Digest when a usable Digest challenge is offered, else Basic when
// Basic is offered or no challenge at all; HTTP_AUTH_NONE (one ERROR line
// naming why, with who and host) when nothing offered can be answered, so
// that the password is never sent.
int http_auth_choose(HTTPMSG *msg, HTTP_AUTH_INFO *info, const char *who, const char *host);
// True when a 401 to credentials just sent refuses them: the challenge is
// the one they answered (same scheme, realm and algorithm) and not a stale
// nonce renewed (stale=true with another nonce), which is answered again.
bool http_auth_refused(int prev_mode, const HTTP_AUTH_INFO *prev, int mode,
                       const HTTP_AUTH_INFO *next);
bool http_calc_auth_digest(HTTP_AUTH_INFO *info, const char *method);
// True when the message offers a Basic challenge.
bool http_has_basic_challenge(HTTPMSG *msg);
// Copies text for the log with the value of any Authorization line, and
// the secrets of every URL and query in it (url_mask_text), replaced by
// "***".
void http_mask_auth(const char *text, char *out, int size);
// Logs a received message's header (DEBUG) masked as http_mask_auth masks.
void http_log_rx(const char *host, const char *text);

#endif
