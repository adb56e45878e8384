// This file implements the RTSP message parser, the header readers and the
// session-description readers.
#include "rtsp/rtsp_msg.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/util.h"
#include "bitstream/nalu.h"

// Received RTSP text becomes a message on the HTTP model here, and the readers then answer
// questions about it. rtsp_msg_parse_part1 takes the first line and the headers,
// rtsp_msg_parse_part2 the description lines, so part 1 comes first and its ctt_len tells how much
// body belongs to the message. Header readers look in the parsed headers; sdp_get_media_info,
// sdp_get_media_attrs and sdp_get_media_control walk the description records. The codec, size and
// fmtp readers see only the SDP_MEDIA those first two fill, so they come last. The order of this
// table is tied to the RTSP_MT_ numbers: index 7, SETUP, is RTSP_MT_SETUP, 8.
static const char *g_methods[] = {"DESCRIBE",      "ANNOUNCE",      "OPTIONS",  "PAUSE",
                                  "PLAY",          "RECORD",        "REDIRECT", "SETUP",
                                  "SET_PARAMETER", "GET_PARAMETER", "TEARDOWN"};

// Compares case-sensitive prefixes only, so true does not mean the message is complete. The text
// must end in a NUL; rtsp_tcp_data_rx writes one behind the held bytes before it asks.
bool rtsp_is_rtsp_msg(const char *text)
{
    if (text == NULL) {
        return false;
    }
    if (strncmp(text, "RTSP/1.0", 8) == 0) {
        return true;
    }
    for (const char *m : g_methods) {
        if (strncmp(text, m, strlen(m)) == 0) {
            return true;
        }
    }
    return false;
}

int rtsp_pkt_find_end(const char *text, int len)
{
    // The bound i + 3 < len keeps the four-byte look-ahead inside the text, and a NUL ends the
    // search early. For "A\r\n\r\n" with len 5 the match is at i = 1 and the result is 5, the
    // offset of the first body byte.
    for (int i = 0; i + 3 < len && text[i] != '\0'; i++) {
        if (text[i] == '\r' && text[i + 1] == '\n' && text[i + 2] == '\r' && text[i + 3] == '\n') {
            return i + 4;
        }
    }
    return 0;
}

// Returns the bytes taken by the first line and the headers, or -1 when the message is refused.
// msg_type stays -1 until the first line is accepted, then is 1 for a response and 0 for a
// request. line_rest points into text, so the buffer must stay in place as long as that field is
// used.
int rtsp_msg_parse_part1(char *text, int len, RTSPMSG *msg)
{
    msg->msg_type = -1;
    int fl = 0;
    bool more = false;
    if (!http_get_line(text, len, &fl, &more) || fl <= 0) {
        return -1;
    }
    char token[64];
    int next = 0;
    http_get_token(text, 0, fl, token, sizeof(token), &next, HTTP_TOKEN_PLAIN);
    size_t tl = strlen(token);
    if (tl < 1 || tl > 30) {
        LOGF(LOG_ERROR, "first line is no RTSP request or status: message refused");
        return -1;
    }
    str_copy(msg->first_line, sizeof(msg->first_line), token);
    while (text[next] == ' ') {
        next++;
    }
    msg->line_rest = text + next;
    if (strcasecmp(token, "RTSP/1.0") == 0) {
        char code[16];
        int after = 0;
        http_get_token(text, next, fl, code, sizeof(code), &after, HTTP_TOKEN_DIGITS);
        if (code[0] == '\0') {
            LOGF(LOG_ERROR, "status line without a status code: message refused");
            return -1;
        }
        msg->msg_type = 1;
        msg->msg_sub_type = atoi(code);
    } else {
        msg->msg_type = 0;
        msg->msg_sub_type = 0;
        // A method outside the table is not refused: the message stays a request with msg_sub_type
        // 0. The bound 11 is the length of g_methods and has to follow it when a method is added.
        for (int i = 0; i < 11; i++) {
            if (strcasecmp(token, g_methods[i]) == 0) {
                msg->msg_sub_type = i + 1;
            }
        }
    }
    // Header parsing starts behind the first line, so hdr_len leaves that line out and the return
    // value adds fl back.
    msg->hdr_len = http_line_parse(text + fl, len - fl, ':', &msg->hdr_ctx);
    if (msg->hdr_len <= 0) {
        return -1;
    }
    const char *cl = http_get_headline(msg, "Content-Length");
    if (cl != NULL) {
        char *end = NULL;
        long v = strtol(cl, &end, 10);
        // end == cl means no digit was read. The range is checked while the value is still a long,
        // so a huge number cannot wrap in the cast to int. Without the header, ctt_len keeps what
        // the caller put there.
        if (end == cl || v < 0 || v > HTTP_MAX_CTT_LEN) {
            LOGF(LOG_ERROR, "Content-Length %.40s out of range (0 to %d): message refused", cl,
                 HTTP_MAX_CTT_LEN);
            return -1;
        }
        msg->ctt_len = (int)v;
    }
    return msg->hdr_len + fl;
}

int rtsp_msg_parse_part2(char *body, int len, RTSPMSG *msg)
{
    // SDP lines: name is the line type letter, value the text after '='.
    // A longer description is cut (what the session needs comes first,
    // the media lines), and the session goes on: said at WARN.
    int left = 0;
    int ret = http_line_parse_cut(body, len, '=', &msg->ctt_ctx, &left);
    if (left > 0) {
        LOGF(LOG_WARN, "session description of more than %d lines: the last %d left out",
             HTTP_MAX_LINES, left);
    }
    return ret < 0 ? -1 : ret;
}

// A value that does not fit is refused rather than cut, and dst is then left as it was. The size
// includes the closing NUL: with 256, up to 255 characters pass.
bool rtsp_get_headline_string(RTSPMSG *msg, const char *name, char *dst, int size)
{
    const char *v = http_get_headline(msg, name);
    if (v == NULL) {
        return false;
    }
    if ((int)strlen(v) >= size) {
        LOGF(LOG_ERROR, "the %s header's value of %d characters does not fit in %d", name,
             (int)strlen(v), size - 1);
        return false;
    }
    str_copy(dst, (size_t)size, v);
    return true;
}

// A substring test that ignores case, so word also matches inside a longer word. Both sides are
// lowered in local copies, which leaves the stored header as received.
bool rtsp_is_line_exist(RTSPMSG *msg, const char *name, const char *word)
{
    char v[256];
    if (!rtsp_get_headline_string(msg, name, v, sizeof(v))) {
        return false;
    }
    char w[64];
    str_copy(w, sizeof(w), word);
    return strstr(to_lower_str(v), to_lower_str(w)) != NULL;
}

bool rtsp_get_session_info(RTSPMSG *msg, char *session, int size, int *timeout)
{
    const char *v = http_get_headline(msg, "Session");
    if (v == NULL) {
        return false;
    }
    // The identifier ends at the first ';' or blank: "12345678;timeout=30" gives "12345678", the
    // form to send back to the server.
    size_t n = strcspn(v, "; \t");
    str_ncopy(session, (size_t)size, v, n);
    if (timeout != NULL) {
        char copy[256];
        str_copy(copy, sizeof(copy), v);
        const char *t = strstr(to_lower_str(copy), "timeout=");
        if (t != NULL) {
            // Zero, negative or unreadable values become 60 and anything from 1 to 9 is raised to
            // 10, so 5 gives 10 and 30 stays 30. Without a timeout parameter the caller's value
            // stands.
            int val = atoi(t + 8);
            *timeout = val <= 0 ? 60 : val < 10 ? 10 : val;
        }
    }
    return true;
}

bool rtsp_get_cbase(RTSPMSG *msg, char *dst, int size)
{
    const char *v = http_get_headline(msg, "Content-Base");
    if (v == NULL) {
        return false;
    }
    str_copy(dst, (size_t)size, v);
    return true;
}

// Of a channel pair only the first number is kept, since atoi stops at the dash: "interleaved=2-3"
// gives 2. The TCP receiver compares the channel byte of each packet with this number, which is
// why packets on the second channel are dropped there.
bool rtsp_get_tcp_transport_info(RTSPMSG *msg, uint16_t *interleaved)
{
    const char *v = http_get_headline(msg, "Transport");
    char val[32];
    if (v == NULL || !http_get_param(v, (int)strlen(v), "interleaved", val, sizeof(val))) {
        return false;
    }
    *interleaved = (uint16_t)atoi(val);
    return true;
}

// Each port is written only when its parameter is present, and one of the two is enough for true,
// so a caller that needs both must preset them. A range such as "5000-5001" gives 5000.
bool rtsp_get_udp_transport_info(RTSPMSG *msg, uint16_t *client_port, uint16_t *server_port,
                                 char *source, int source_size)
{
    const char *v = http_get_headline(msg, "Transport");
    if (v == NULL) {
        return false;
    }
    char cp[32], sp[32];
    bool c = http_get_param(v, (int)strlen(v), "client_port", cp, sizeof(cp));
    bool s = http_get_param(v, (int)strlen(v), "server_port", sp, sizeof(sp));
    if (c)
        *client_port = (uint16_t)atoi(cp);
    if (s)
        *server_port = (uint16_t)atoi(sp);
    // A missing source becomes an empty string, so the caller can tell it from an address; passing
    // NULL skips the lookup.
    if (source != NULL && source_size > 0 &&
        !http_get_param(v, (int)strlen(v), "source", source, source_size)) {
        source[0] = '\0';
    }
    return c || s;
}

// The m= record of a medium and the records after it, up to the next m=.
static HDRV *sdp_find_media(RTSPMSG *msg, const char *media)
{
    for (HDRV *h = (HDRV *)pps_lookup_start(&msg->ctt_ctx); h != NULL;
         h = (HDRV *)pps_lookup_next(&msg->ctt_ctx, h)) {
        // The blank after the name is required, so "video" does not match a medium whose name
        // merely begins with it. Reading that character is within the string, because the
        // comparison before it has matched the whole name.
        if (strcmp(h->header, "m") == 0 &&
            strncasecmp(h->value_string, media, strlen(media)) == 0 &&
            h->value_string[strlen(media)] == ' ') {
            pps_lookup_end(&msg->ctt_ctx);
            return h;
        }
    }
    pps_lookup_end(&msg->ctt_ctx);
    return NULL;
}

// For "video 0 RTP/AVP 96 97" the list becomes 96, 97 in the order offered; the codec readers look
// at the first entry. The count is cleared first, so an absent medium reads as having no payload
// types.
bool sdp_get_media_info(RTSPMSG *msg, const char *media, SDP_MEDIA *out)
{
    out->pt_count = 0;
    HDRV *m = sdp_find_media(msg, media);
    if (m == NULL) {
        return false;
    }
    const char *v = m->value_string;
    int len = (int)strlen(v);
    char tok[64];
    int pos = 0;
    http_get_token(v, 0, len, tok, sizeof(tok), &pos, HTTP_TOKEN_PLAIN);   // media
    http_get_token(v, pos, len, tok, sizeof(tok), &pos, HTTP_TOKEN_PLAIN); // port
    // A port range "n/2" shows up as extra tokens; skip them.
    char transport[64];
    // An empty token ends the loop too, so a line that stops after the port does not spin here and
    // fails the transport test.
    do {
        http_get_token(v, pos, len, transport, sizeof(transport), &pos, HTTP_TOKEN_PLAIN);
    } while (transport[0] != '\0' &&
             (isdigit((unsigned char)transport[0]) || strcmp(transport, "/") == 0));
    if (strcasecmp(transport, "RTP/AVP") != 0) {
        return false;
    }
    while (pos < len) {
        char pt[16];
        http_get_token(v, pos, len, pt, sizeof(pt), &pos, HTTP_TOKEN_DIGITS);
        // Something other than digits ends the list, and the types read so far still count.
        if (pt[0] == '\0') {
            break;
        }
        if (out->pt_count >= SDP_MAX_PT) {
            return false;
        }
        out->pt[out->pt_count++] = (uint8_t)atoi(pt);
    }
    return out->pt_count > 0;
}

void sdp_get_media_attrs(RTSPMSG *msg, const char *media, SDP_MEDIA *out)
{
    // Clearing all slots matters: sdp_get_video_size stops at the first empty one, while the
    // rtpmap and fmtp readers scan all of them and must not meet lines of an earlier description.
    memset(out->attrs, 0, sizeof(out->attrs));
    HDRV *m = sdp_find_media(msg, media);
    if (m == NULL) {
        return;
    }
    int n = 0;
    // Every record up to the next m= takes a slot, c= and b= lines included, so an attribute
    // behind the first SDP_MAX_ATTRS records is not seen by the codec readers. snprintf cuts a
    // line at 499 characters.
    for (HDRV *h = (HDRV *)pps_lookup_next(&msg->ctt_ctx, m); h != NULL && n < SDP_MAX_ATTRS;
         h = (HDRV *)pps_lookup_next(&msg->ctt_ctx, h)) {
        if (strcmp(h->header, "m") == 0) {
            break;
        }
        snprintf(out->attrs[n++], sizeof(out->attrs[0]), "%s=%s", h->header, h->value_string);
    }
}

// Walks the records themselves and not the kept attrs, so a control line is found however far down
// the medium it stands. dst is empty on false; the media side takes an empty control as a medium
// not in use.
bool sdp_get_media_control(RTSPMSG *msg, const char *media, char *dst, int size)
{
    dst[0] = '\0';
    HDRV *m = sdp_find_media(msg, media);
    if (m == NULL) {
        return false;
    }
    for (HDRV *h = (HDRV *)pps_lookup_next(&msg->ctt_ctx, m); h != NULL;
         h = (HDRV *)pps_lookup_next(&msg->ctt_ctx, h)) {
        if (strcmp(h->header, "m") == 0) {
            break;
        }
        if (strcmp(h->header, "a") == 0 && strncmp(h->value_string, "control:", 8) == 0) {
            const char *c = h->value_string + 8;
            while (*c == ' ')
                c++;
            str_copy(dst, (size_t)size, c);
            return true;
        }
    }
    return false;
}

// Encoding token of the first rtpmap line ("H264/90000"), or false.
static bool sdp_rtpmap(const SDP_MEDIA *m, int *pt, char *enc, int size)
{
    // The first rtpmap line decides, even when it is malformed. "a=rtpmap:96 H264/90000" gives pt
    // 96 and enc "H264/90000".
    for (int i = 0; i < SDP_MAX_ATTRS; i++) {
        const char *a = m->attrs[i];
        if (strncmp(a, "a=rtpmap:", 9) != 0) {
            continue;
        }
        const char *p = a + 9;
        *pt = atoi(p);
        p += strspn(p, "0123456789");
        if (*p != ' ') {
            return false;
        }
        while (*p == ' ')
            p++;
        size_t n = strcspn(p, " \t\r\n");
        str_ncopy(enc, (size_t)size, p, n);
        return enc[0] != '\0';
    }
    return false;
}

void sdp_get_video_codec(const SDP_MEDIA *m, int *codec)
{
    if (m->pt_count == 0) {
        return;
    }
    // Payload type 26 is JPEG by the static RTP assignment and needs no rtpmap. An rtpmap that
    // names a known encoding overrides it; an unknown one leaves *codec as it was.
    if (m->pt[0] == 26) {
        *codec = VIDEO_CODEC_JPEG;
    }
    int pt = 0;
    char enc[64];
    if (!sdp_rtpmap(m, &pt, enc, sizeof(enc))) {
        return;
    }
    if (strcasecmp(enc, "H264/90000") == 0)
        *codec = VIDEO_CODEC_H264;
    else if (strcasecmp(enc, "JPEG/90000") == 0)
        *codec = VIDEO_CODEC_JPEG;
    else if (strcasecmp(enc, "MP4V-ES/90000") == 0)
        *codec = VIDEO_CODEC_MP4;
    else if (strcasecmp(enc, "H265/90000") == 0)
        *codec = VIDEO_CODEC_H265;
}

void sdp_get_audio_codec(const SDP_MEDIA *m, int *codec, int *rate, int *channels, int *bits)
{
    if (m->pt_count == 0) {
        return;
    }
    // Static payload types: 0 PCMU, 8 PCMA, 9 G722.
    if (m->pt[0] == 0)
        *codec = 2;
    else if (m->pt[0] == 8)
        *codec = 1;
    else if (m->pt[0] == 9)
        *codec = 5;
    int pt = 0;
    char enc[64];
    if (sdp_rtpmap(m, &pt, enc, sizeof(enc))) {
        // Upper case first, because strstr below is case-sensitive and servers write names such as
        // "opus" in lower case.
        to_upper_str(enc);
        if (strstr(enc, "G726") != NULL) {
            *codec = 3;
            // The number behind "G726-" is the bit rate in kbit/s; at 8000 samples a second,
            // dividing by 8 gives bits per sample. "G726-32/8000" gives 4, and a missing number
            // falls back to 2.
            int kbit = atoi(enc + 5);
            *bits = kbit / 8 > 0 ? kbit / 8 : 2;
        } else if (strstr(enc, "G722") != NULL)
            *codec = 5;
        else if (strstr(enc, "PCMU") != NULL)
            *codec = 2;
        else if (strstr(enc, "PCMA") != NULL)
            *codec = 1;
        else if (strstr(enc, "MPEG4-GENERIC") != NULL || strstr(enc, "MP4A-LATM") != NULL)
            *codec = 4;
        else if (strstr(enc, "OPUS") != NULL)
            *codec = 6;
        // "OPUS/48000/2" gives rate 48000 and 2 channels; "PCMU/8000" has no second slash and
        // gives 1 channel.
        const char *s1 = strchr(enc, '/');
        if (s1 != NULL) {
            *rate = atoi(s1 + 1);
            const char *s2 = strchr(s1 + 1, '/');
            *channels = s2 != NULL ? atoi(s2 + 1) : 1;
        }
    }
    // This has to follow the rtpmap: RTP lists G722 with a clock of 8000 although it is sampled at
    // 16000, so the rate just read would be wrong for it.
    if (*codec == 5) {
        *rate = 16000;
        *channels = 1;
    } else if (*codec == 6) {
        *rate = 48000;
    }
    if (*channels <= 0) {
        *channels = 1;
    }
}

void sdp_get_video_size(const SDP_MEDIA *m, int *width, int *height)
{
    for (int i = 0; i < SDP_MAX_ATTRS && m->attrs[i][0] != '\0'; i++) {
        int w = 0, h = 0;
        // A line with a missing, zero or too large dimension is passed over and the search goes
        // on. When none qualifies, width and height keep the caller's values.
        if (strncasecmp(m->attrs[i], "a=x-dimensions:", 15) == 0 &&
            sscanf(m->attrs[i] + 15, "%d,%d", &w, &h) == 2 && w > 0 && h > 0 && w < 65536 &&
            h < 65536) {
            *width = w;
            *height = h;
            return;
        }
    }
}

// Works in two steps: the rtpmap whose encoding starts with the given name yields the payload
// type, then the fmtp line of that type yields the parameters. True means only that the encoding
// was found; params is empty when it has no fmtp line.
bool sdp_get_fmtp(const SDP_MEDIA *m, const char *encoding, int *pt, char *params, int size)
{
    params[0] = '\0';
    int found = -1;
    for (int i = 0; i < SDP_MAX_ATTRS && found < 0; i++) {
        const char *a = m->attrs[i];
        if (strncmp(a, "a=rtpmap:", 9) != 0)
            continue;
        const char *p = a + 9;
        int t = atoi(p);
        p += strspn(p, "0123456789");
        while (*p == ' ')
            p++;
        if (strncasecmp(p, encoding, strlen(encoding)) == 0)
            found = t;
    }
    if (found < 1) {
        return false;
    }
    *pt = found;
    char prefix[32];
    // The blank at the end of the prefix keeps type 9 from matching the line of type 96.
    snprintf(prefix, sizeof(prefix), "a=fmtp:%d ", found);
    for (int i = 0; i < SDP_MAX_ATTRS; i++) {
        if (strncmp(m->attrs[i], prefix, strlen(prefix)) == 0) {
            str_copy(params, (size_t)size, m->attrs[i] + strlen(prefix));
            break;
        }
    }
    return true;
}

bool sdp_fmtp_value(const char *params, const char *name, char *dst, int size)
{
    dst[0] = '\0';
    size_t nl = strlen(name);
    for (const char *p = params; (p = strstr(p, name)) != NULL; p += nl) {
        // The name must stand at the start or behind ';' or a blank, and be followed by '=', so
        // "config" is not found inside a longer parameter name. In "mode=AAC-hbr;config=1190" it
        // gives "1190".
        if ((p == params || p[-1] == ';' || p[-1] == ' ') && p[nl] == '=') {
            const char *v = p + nl + 1;
            size_t n = strcspn(v, "; \t\r\n");
            // A value that does not fit gives false with dst empty, never a cut one, since half a
            // configuration would be decoded as a whole. "config=" with nothing behind it gives
            // true and an empty dst, which is why callers also test the first character.
            if ((int)n >= size) {
                return false;
            }
            str_ncopy(dst, (size_t)size, v, n);
            return true;
        }
    }
    return false;
}
