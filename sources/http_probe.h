// The http(s) probe: one GET that tells what a URL serves (a Motion-JPEG
// stream, an RTSP-over-HTTP tunnel, something else) before a source is made.
#ifndef CASTKEEP_SOURCES_HTTP_PROBE_H
#define CASTKEEP_SOURCES_HTTP_PROBE_H

#include "base/sys_wake.h"
#include "http/http_cln.h"

// Probes an http(s) URL with one GET. True when the server answered 200;
// *ctt_type gets its content type. *status (may be null) gets the status,
// 0 when no HTTP answer came at all. With stream given, an answer that is a
// multipart stream leaves its connection open in *stream (heap, with the
// answer and what followed it held), for mjpeg_hand_conn or
// http_test_conn_free; *stream is null otherwise. wake (may be null) ends
// the probe at once when it fires: its socket is registered meanwhile.
bool http_test(const char *url, const char *user, const char *pass, int *ctt_type, int timeout_ms,
               int *status = nullptr, HTTPREQ **stream = nullptr, SYS_WAKE *wake = nullptr);
// Closes and frees a connection http_test left open; null is ignored.
void http_test_conn_free(HTTPREQ *conn);

#endif
