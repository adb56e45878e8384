// The librtmp session of one RTMP connection: its setup from the URL, the
// reads of the chunk stream checked against what no real server sends, the
// commands checked before librtmp takes them, and its release. Used by the
// receive thread of rtmp_client.cpp.
#ifndef CASTKEEP_SOURCES_RTMP_SESSION_H
#define CASTKEEP_SOURCES_RTMP_SESSION_H

// Debian's librtmp is built with CRYPTO: its session record has the
// encryption fields, and so must ours.
#ifndef CRYPTO
#define CRYPTO
#endif
extern "C" {
#include <librtmp/rtmp.h>
}

// A session set up for liburl (masked: the URL for the log), live, not yet
// connected; NULL (logged) when it cannot be.
RTMP *rtmp_session_new(char *liburl, const char *masked);
// Closes and frees a session and what RTMP_SetupURL allocated for it.
void rtmp_session_free(RTMP *r);
// Reads the next chunk into pkt: 1 a read was made, 0 the read failed, -1
// the connection must end (logged).
int rtmp_session_read(RTMP *r, RTMPPacket *pkt);
// Frees what a read left in pkt (a stored partial body stays the session's).
void rtmp_session_drop(RTMP *r, RTMPPacket *pkt);
// Audio, video and data (metadata) messages.
bool rtmp_session_is_media(int type);
// Hands a control or command message to librtmp; false (logged) when its
// values nest too deep for librtmp's recursive reader.
bool rtmp_session_command(RTMP *r, RTMPPacket *pkt);
// The messages of the connect step up to the start of playing; true once
// the server plays.
bool rtmp_session_start_playing(RTMP *r);

#endif
