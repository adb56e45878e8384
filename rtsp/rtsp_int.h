// What the RTSP client's files share among themselves (the session in
// rtsp_client.cpp, the depacketizers in rtsp_media.cpp, the TCP and UDP
// transports in rtsp_tcp.cpp and rtsp_udp.cpp, the HTTP tunnel in
// rtsp_tunnel.cpp); not for callers.
#ifndef CASTKEEP_RTSP_RTSP_INT_H
#define CASTKEEP_RTSP_RTSP_INT_H

#include <sys/socket.h>

#include "rtsp/rtsp_client.h"

#define RTSP_CTRL_TAG (1ull << 63) // epoll data of the control connection
#define RTSP_WAKE_TAG (1ull << 62) // epoll data of the stop's wake-up
#define RTSP_SOCK_RCVBUF 1048576   // receive buffer asked for every socket

// What one step of the receive thread saw (the numbers order them: the
// step reports the most it saw).
typedef enum {
    RTSP_RX_ENDED = -1,  // the connection ended (or failed)
    RTSP_RX_NOTHING = 1, // nothing came within the wait
    RTSP_RX_CONTROL = 2, // control data only (or a datagram not taken)
    RTSP_RX_MEDIA = 3,   // media taken (before PLAY: any answer)
} RTSP_RX;

// The answer a message parse gives.
typedef enum {
    RTSP_MSG_FAILED = -1,    // the connection cannot go on
    RTSP_MSG_INCOMPLETE = 0, // more bytes are needed
    RTSP_MSG_HANDLED = 1,    // one message taken from the buffer
} RTSP_MSG_STEP;

// ---- session (rtsp_client.cpp)

// Calls the notify hook under the hooks' lock.
void rtsp_notify(CRtspClient *c, int event);
// True once a stop was asked (the wake, or castkeep's): what fails from
// then on is the stop's doing and is not logged as a fault.
bool rtsp_stopping(CRtspClient *c);
// Parses the message at the front of the receive buffer and hands it to
// the state that waits for it.
RTSP_MSG_STEP rtsp_msg_parser(CRtspClient *c);

// ---- TCP transport (rtsp_tcp.cpp)

// Connects to host:port within the connect time-out, c->addr and c->family
// set; a stop (the wake, or castkeep's) ends the wait at once. The socket
// (blocking, sends bounded by the same time-out), or -1 with *told true
// when the failure was logged (a name that does not resolve, a stop) and
// false when the caller is to log the failed connection.
int rtsp_tcp_connect(CRtspClient *c, const char *host, int port, bool *told);
// Reads what the plain control connection holds and takes it apart
// (RTSP_RX_ENDED when the connection ended or cannot go on, else
// RTSP_RX_CONTROL).
RTSP_RX rtsp_over_tcp_rx(CRtspClient *c);
// Takes n bytes just read into the receive buffer apart; n of 0 or less
// is the end of the connection (or an interrupted read), told with who.
RTSP_RX rtsp_ctrl_read(CRtspClient *c, ssize_t n, const char *who);

// ---- depacketizers (rtsp_media.cpp)

// Prepares the depacketizers for the media the DESCRIBE answer named.
void rtsp_init_rxi(CRtspClient *c);
void rtsp_deinit_rxi(CRtspClient *c);
// The receive state of a channel's depacketizer (0 video, 1 audio), or null.
RTPRXI *rtsp_channel_rxi(CRtspClient *c, int idx);
// One RTP packet of a channel; 1 when it was taken, 0 when it was dropped.
int rtsp_video_rtp(CRtspClient *c, uint8_t *p, int len);
int rtsp_audio_rtp(CRtspClient *c, uint8_t *p, int len);

// ---- UDP transport (rtsp_udp.cpp)

// Makes the RTP (and RTCP) sockets of a channel on a free port pair;
// false when no RTP socket could be made.
bool rtsp_udp_open(CRtspClient *c, int idx);
// Keeps the address the Transport header's source names.
void rtsp_udp_set_source(CRtspClient *c, RTSP_CHANNEL *ch, const char *source);
// From now on the channels' sockets are read (the session plays).
void rtsp_udp_watch(CRtspClient *c);
// One datagram on fd; true when it was taken as the stream's.
bool rtsp_udp_rx(CRtspClient *c, int fd);
// Closes every channel's sockets.
void rtsp_udp_close(CRtspClient *c);

// ---- RTSP over HTTP (rtsp_tunnel.cpp)

// Names the tunnel's GET connection from the URL's parts.
void rtsp_tunnel_prepare(CRtspClient *c, bool tls, const char *host, const char *path);
// Opens the GET and POST connections; c->fd is the GET one's socket.
bool rtsp_over_http_start(CRtspClient *c);
// Sends one request (Base64 on the POST connection); false after one
// ERROR line.
bool rtsp_tunnel_send(CRtspClient *c, const char *buf, int len);
// Reads what the GET connection carries and takes it apart, as
// rtsp_over_tcp_rx.
RTSP_RX rtsp_over_http_rx(CRtspClient *c);
// TLS holds bytes already decrypted that epoll cannot see.
bool rtsp_tunnel_pending(CRtspClient *c);
// Registers (on) or removes (off) the tunnel's sockets at the stop's wake.
void rtsp_tunnel_wake_fds(CRtspClient *c, bool on);
// Shuts both connections down (a blocked read or write returns).
void rtsp_tunnel_shutdown(CRtspClient *c);
// Closes both connections and forgets them.
void rtsp_tunnel_free(CRtspClient *c);

#endif
