// RTSP messages and session descriptions: parsing of responses (on the
// HTTP message model), the readers of the headers the client uses, and
// the SDP readers for media, codecs and codec parameters.
#ifndef CASTKEEP_RTSP_RTSP_MSG_H
#define CASTKEEP_RTSP_RTSP_MSG_H

#include <stdint.h>

#include "http/http_msg.h"

#define RTSP_MT_DESCRIBE 1
#define RTSP_MT_ANNOUNCE 2
#define RTSP_MT_OPTIONS 3
#define RTSP_MT_PAUSE 4
#define RTSP_MT_PLAY 5
#define RTSP_MT_RECORD 6
#define RTSP_MT_REDIRECT 7
#define RTSP_MT_SETUP 8
#define RTSP_MT_SET_PARAMETER 9
#define RTSP_MT_GET_PARAMETER 10
#define RTSP_MT_TEARDOWN 11

#define SDP_MAX_PT 8
#define SDP_MAX_ATTRS 8

typedef HTTPMSG RTSPMSG;

// What the client keeps of one medium of the session description.
typedef struct {
    int pt_count;                   // payload types on the m= line, 0 = absent
    uint8_t pt[SDP_MAX_PT];         // the payload types in order
    char attrs[SDP_MAX_ATTRS][500]; // the first lines after m=, as "a=..."
} SDP_MEDIA;

bool rtsp_is_rtsp_msg(const char *text);
// Length of the header block up to and including "\r\n\r\n"; 0 when absent.
int rtsp_pkt_find_end(const char *text, int len);
int rtsp_msg_parse_part1(char *text, int len, RTSPMSG *msg);
int rtsp_msg_parse_part2(char *body, int len, RTSPMSG *msg);

bool rtsp_get_headline_string(RTSPMSG *msg, const char *name, char *dst, int size);
bool rtsp_is_line_exist(RTSPMSG *msg, const char *name, const char *word);
// Session identifier and, when timeout is given, the session time-out.
bool rtsp_get_session_info(RTSPMSG *msg, char *session, int size, int *timeout);
bool rtsp_get_cbase(RTSPMSG *msg, char *dst, int size);
bool rtsp_get_tcp_transport_info(RTSPMSG *msg, uint16_t *interleaved);
bool rtsp_get_udp_transport_info(RTSPMSG *msg, uint16_t *client_port, uint16_t *server_port,
                                 char *source, int source_size);

bool sdp_get_media_info(RTSPMSG *msg, const char *media, SDP_MEDIA *out);
void sdp_get_media_attrs(RTSPMSG *msg, const char *media, SDP_MEDIA *out);
bool sdp_get_media_control(RTSPMSG *msg, const char *media, char *dst, int size);
void sdp_get_video_codec(const SDP_MEDIA *m, int *codec);
void sdp_get_audio_codec(const SDP_MEDIA *m, int *codec, int *rate, int *channels, int *bits);
void sdp_get_video_size(const SDP_MEDIA *m, int *width, int *height);
bool sdp_get_fmtp(const SDP_MEDIA *m, const char *encoding, int *pt, char *params, int size);
// Value of name= in an fmtp parameter text, up to ';', space or end.
bool sdp_fmtp_value(const char *params, const char *name, char *dst, int size);

#endif
