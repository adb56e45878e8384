// The steps of one GET over a new connection that the Motion-JPEG source
// and the http probe share: URL into a request record, connect, send.
// Implemented in sources/mjpeg_client.cpp.
#ifndef CASTKEEP_SOURCES_MJPEG_CONN_H
#define CASTKEEP_SOURCES_MJPEG_CONN_H

#include "base/sys_wake.h"
#include "http/http_cln.h"

// Fills req from the URL and the credentials; false for a scheme other
// than http(s), an empty host, or a part too long (one ERROR line).
bool mjpeg_parse_url(HTTPREQ *req, const char *url, const char *user, const char *pass);
// Connects (IPv4 preferred) and runs the TLS handshake when asked for
// (one ERROR line on failure). wake, where given, gets the socket
// registered, so that its fire shuts it down.
bool mjpeg_connect(HTTPREQ *req, int timeout_ms, SYS_WAKE *wake);
// Sends a GET with the given extra header lines and credentials; the
// logged copy never shows the Authorization value.
bool mjpeg_send_get(HTTPREQ *req, const char *extra);

#endif
