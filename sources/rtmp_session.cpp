// This file implements the librtmp session of an RTMP connection as
// castkeep uses it: set up from the URL, read with its chunk stream checked
// against what no real server sends, commands checked before librtmp's
// recursive reader takes them, and freed with what the URL allocated.
#include "sources/rtmp_session.h"

#include <string.h>

#include "base/log.h"
#include "sources/flv_tag.h"
#include "sources/rtmp_client.h"

#define RTMP_CHUNK_MAX 0xFFFFFF // largest chunk size a peer may set
#define RTMP_CHANNELS_MAX 64    // chunk stream ids a server may use (they use a handful)

// True when the header this file was built with matches the library's
// session record (a build without CRYPTO would place every later field
// elsewhere).
static bool rtmp_session_layout_ok(RTMP *r)
{
    return r->m_sb.sb_socket == -1 && r->m_inChunkSize == RTMP_DEFAULT_CHUNKSIZE &&
           r->m_outChunkSize == RTMP_DEFAULT_CHUNKSIZE;
}

// Closes and frees a session with what RTMP_SetupURL allocated for it:
// the AMF values of the URL's conn= options (RTMP_Close leaves them), one
// set per connection attempt.
void rtmp_session_free(RTMP *r)
{
    RTMP_Close(r);
    AMF_Reset(&r->Link.extras);
    RTMP_Free(r);
}

// A librtmp session set up for the URL, not yet connected; NULL (logged)
// when it cannot be.
RTMP *rtmp_session_new(char *liburl, const char *masked)
{
    RTMP *r = RTMP_Alloc();
    if (r == NULL) {
        LOGF(LOG_ERROR, "RTMP_Alloc failed");
        return NULL;
    }
    RTMP_Init(r);
    if (!rtmp_session_layout_ok(r)) {
        LOGF(LOG_ERROR, "librtmp's session record is not the one castkeep was built for");
        RTMP_Free(r);
        return NULL;
    }
    r->Link.timeout = RTMP_NODATA_MS / 1000;
    if (!RTMP_SetupURL(r, liburl)) {
        LOGF(LOG_ERROR, "RTMP_SetupURL failed. url=%s", masked);
        rtmp_session_free(r);
        return NULL;
    }
    r->Link.lFlags |= RTMP_LF_LIVE;
    RTMP_SetBufferMS(r, 36000000);
    return r;
}

// Frees what a failed read left in pkt. librtmp may have copied the
// channel's stored partial message into it, body included: that body is
// freed with the session, not here.
void rtmp_session_drop(RTMP *r, RTMPPacket *pkt)
{
    int ch = pkt->m_nChannel;
    if (pkt->m_body != NULL && ch >= 0 && ch < r->m_channelsAllocatedIn &&
        r->m_vecChannelsIn[ch] != NULL && r->m_vecChannelsIn[ch]->m_body == pkt->m_body) {
        pkt->m_body = NULL;
    }
    RTMPPacket_Free(pkt);
    memset(pkt, 0, sizeof(*pkt));
}

// The bodies of the partial messages librtmp holds per chunk stream.
static void rtmp_session_partials(RTMP *r, char **bodies)
{
    for (int ch = 0; ch < RTMP_CHANNELS_MAX; ch++) {
        bodies[ch] = ch < r->m_channelsAllocatedIn && r->m_vecChannelsIn[ch] != NULL
                         ? r->m_vecChannelsIn[ch]->m_body
                         : NULL;
    }
}

// True when the server broke the chunk stream: a chunk stream id past any
// real server's, or a new message on a chunk stream whose message was not
// complete (librtmp then drops the partial one, not always freeing it).
static bool rtmp_session_broken(RTMP *r, char **before, const RTMPPacket *pkt)
{
    if (r->m_channelsAllocatedIn > RTMP_CHANNELS_MAX + 10) {
        LOGF(LOG_ERROR, "the server uses chunk stream %d: refused", r->m_channelsAllocatedIn - 10);
        return true;
    }
    char *now[RTMP_CHANNELS_MAX];
    rtmp_session_partials(r, now);
    for (int ch = 0; ch < RTMP_CHANNELS_MAX; ch++) {
        if (before[ch] != NULL && now[ch] != before[ch] && before[ch] != pkt->m_body) {
            LOGF(LOG_ERROR,
                 "a message on chunk stream %d was left unfinished: "
                 "refused",
                 ch);
            // A full header started the new message: librtmp forgot the
            // old body without freeing it (other headers free it).
            if (now[ch] != NULL && r->m_vecChannelsIn[ch]->m_headerType == RTMP_PACKET_SIZE_LARGE) {
                RTMPPacket old;
                memset(&old, 0, sizeof(old));
                old.m_body = before[ch];
                RTMPPacket_Free(&old);
            }
            return true;
        }
    }
    return false;
}

// Reads the next chunk from the server into pkt, refusing chunking no
// real server sends: 1 a read was made, 0 the read failed, -1 the
// connection must end (logged).
int rtmp_session_read(RTMP *r, RTMPPacket *pkt)
{
    if (r->m_inChunkSize < 1 || r->m_inChunkSize > RTMP_CHUNK_MAX) {
        LOGF(LOG_ERROR, "the server set a chunk size of %d: refused", r->m_inChunkSize);
        return -1;
    }
    char *partials[RTMP_CHANNELS_MAX];
    rtmp_session_partials(r, partials);
    int got = RTMP_ReadPacket(r, pkt);
    if (got && rtmp_session_broken(r, partials, pkt)) {
        rtmp_session_drop(r, pkt);
        return -1;
    }
    return got ? 1 : 0;
}

// Audio, video and data (metadata) messages.
bool rtmp_session_is_media(int type)
{
    return type == RTMP_PACKET_TYPE_AUDIO || type == RTMP_PACKET_TYPE_VIDEO ||
           type == RTMP_PACKET_TYPE_INFO;
}

// Hands a control or command message to librtmp; false (logged) when its
// AMF values nest too deep for librtmp's recursive reader, which a server
// could otherwise drive off the end of the thread's stack.
bool rtmp_session_command(RTMP *r, RTMPPacket *pkt)
{
    const uint8_t *body = (const uint8_t *)pkt->m_body;
    int len = (int)pkt->m_nBodySize;
    bool amf = pkt->m_packetType == RTMP_PACKET_TYPE_INVOKE ||
               (pkt->m_packetType == RTMP_PACKET_TYPE_FLEX_MESSAGE && len >= 1);
    int skip = pkt->m_packetType == RTMP_PACKET_TYPE_FLEX_MESSAGE ? 1 : 0;
    if (amf && !flv_amf_nesting_ok(body + skip, len - skip)) {
        LOGF(LOG_ERROR, "a command from the server nests its values too deep: "
                        "refused");
        return false;
    }
    RTMP_ClientPacket(r, pkt);
    return true;
}

// The messages of the connect step up to the start of playing (as
// RTMP_ConnectStream reads them), every one checked as the receive loop checks them.
bool rtmp_session_start_playing(RTMP *r)
{
    RTMPPacket pkt;
    memset(&pkt, 0, sizeof(pkt));
    r->m_mediaChannel = 0;
    while (!r->m_bPlaying && RTMP_IsConnected(r) && rtmp_session_read(r, &pkt) > 0) {
        if (!RTMPPacket_IsReady(&pkt)) {
            continue;
        }
        // Media before play is ignored.
        bool ok = pkt.m_nBodySize == 0 || rtmp_session_is_media(pkt.m_packetType) ||
                  rtmp_session_command(r, &pkt);
        RTMPPacket_Free(&pkt);
        memset(&pkt, 0, sizeof(pkt));
        if (!ok) {
            break;
        }
    }
    rtmp_session_drop(r, &pkt);
    return r->m_bPlaying;
}
