// The TLS front of the RTMP source for rtmps and rtmpts: castkeep makes the
// TLS session itself (OpenSSL, the server's certificate checked against the
// system trust store and the URL's host, as for HTTPS) and librtmp speaks
// plain RTMP through a socket pair that a pump thread carries across.
// librtmp's own TLS in Debian's build checks no certificate at all.
#ifndef CASTKEEP_SOURCES_RTMP_TLS_H
#define CASTKEEP_SOURCES_RTMP_TLS_H

#include "base/sys_wake.h"
#include "http/http_cln.h"

// One TLS front; zeroed by its owner (inner and outer -1), used by the
// receive thread only.
typedef struct {
    HTTPREQ req;     // the TCP connection and its verified TLS session
    int inner;       // the pump's end of the socket pair, -1 none
    int outer;       // librtmp's end, -1 none
    SYS_THREAD pump; // the pump thread, joined by rtmp_tls_stop
    SYS_WAKE *wake;  // the receive thread's wake-up: a fire ends the pump at once
} RTMP_TLS;

// Makes the TLS session over the connected socket fd (taken over, closed by
// rtmp_tls_stop also on failure) to host and starts the pump, which ends
// when wake fires. Returns the descriptor librtmp reads and writes, or -1
// (logged: the certificate's fault, or the handshake's).
int rtmp_tls_start(RTMP_TLS *t, int fd, const char *host, int port, int timeout_ms, SYS_WAKE *wake);
// Ends the pump, joins it and frees the session and the descriptors; safe
// to call twice and after a failed start.
void rtmp_tls_stop(RTMP_TLS *t);

#endif
