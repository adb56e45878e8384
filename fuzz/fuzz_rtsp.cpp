// RTSP answers and their session descriptions, read as the client reads
// them: headers, session, transport, media, codecs and codec parameters;
// and the URLs that name a camera.
#include <string.h>

#include "base/util.h"
#include "fuzz/fuzzkit.h"
#include "rtp/rtp_rx.h"
#include "rtsp/rtsp_msg.h"

// Runs the SDP getters in the order that builds on m: media info first, attributes next, then
// codec, size and fmtp lookups. The results are dropped, since only the parsing is under test.
// When the message has no such media, nothing else runs.
static void read_media(RTSPMSG *msg, const char *kind)
{
    SDP_MEDIA m;
    memset(&m, 0, sizeof(m));
    if (!sdp_get_media_info(msg, kind, &m)) {
        return;
    }
    sdp_get_media_attrs(msg, kind, &m);
    char control[256];
    sdp_get_media_control(msg, kind, control, sizeof(control));
    int codec = 0, rate = 0, channels = 0, bits = 0, w = 0, h = 0, pt = 0;
    sdp_get_video_codec(&m, &codec);
    sdp_get_audio_codec(&m, &codec, &rate, &channels, &bits);
    sdp_get_video_size(&m, &w, &h);
    static const char *encodings[] = {"H264", "H265", "MP4V-ES", "MPEG4-GENERIC", "MP4A-LATM"};
    for (const char *enc : encodings) {
        char params[512];
        if (!sdp_get_fmtp(&m, enc, &pt, params, sizeof(params))) {
            // An encoding without an fmtp line is skipped, so the parameter names are tried only
            // on text that sdp_get_fmtp has filled in.
            continue;
        }
        static const char *names[] = {"sprop-parameter-sets", "sprop-sps", "sprop-pps",
                                      "sprop-vps", "config", "sizelength", "sprop-max-don-diff"};
        for (const char *name : names) {
            char value[512];
            if (!sdp_fmtp_value(params, name, value, sizeof(value))) {
                continue;
            }
            uint8_t bin[512];
            // Each value goes through both decoders whatever its name, so base64 text also reaches
            // the hex reader and the reverse.
            base64_decode(value, (int)strlen(value), bin, sizeof(bin));
            int n = 0;
            // The converted bytes come back in a heap buffer that the caller owns; free also takes
            // a null result.
            free(hex_str_to_bin(value, &n));
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fk_init_pools();
    std::string text((const char *)data, size);
    // The same bytes as a URL.
    if (size < 600) {
        char scheme[16], user[64], pass[64], host[256], path[256], masked[1024];
        int port = 0;
        // Input bytes may hold zeros, and a C string ends at the first one: "ab", zero, "cd" is
        // tried as "ab".
        std::string url = text.substr(0, strnlen(text.c_str(), text.size()));
        url_split(url.c_str(), scheme, sizeof(scheme), user, sizeof(user), pass, sizeof(pass),
                  host, sizeof(host), &port, path, sizeof(path));
        url_mask_password(url.c_str(), masked, sizeof(masked));
    }
    // The extra byte holds the terminator written at index size.
    RTSPMSG *msg = http_get_msg_buf((int)size + 1);
    if (msg == NULL) {
        return 0;
    }
    memcpy(msg->msg_buf, data, size);
    msg->msg_buf[size] = '\0';
    int end = rtsp_pkt_find_end(msg->msg_buf, (int)size);
    // Header parsing must consume exactly the bytes up to the header end, or the getters are not
    // run.
    if (end > 0 && rtsp_msg_parse_part1(msg->msg_buf, end, msg) == end) {
        // The body is parsed only when all of it is in the input, which keeps the terminator
        // inside the buffer. With size 300, end 100 and ctt_len 200 it lands on index 300, the
        // last of 301 bytes.
        if (msg->ctt_len > 0 && msg->ctt_len <= (int)size - end) {
            msg->msg_buf[end + msg->ctt_len] = '\0';
            rtsp_msg_parse_part2(msg->msg_buf + end, msg->ctt_len, msg);
        }
        char buf[256];
        int timeout = 0;
        uint16_t ports[2] = {0, 0}, server[2] = {0, 0};
        rtsp_get_headline_string(msg, "Content-Base", buf, sizeof(buf));
        rtsp_is_line_exist(msg, "Public", "GET_PARAMETER");
        rtsp_get_session_info(msg, buf, sizeof(buf), &timeout);
        rtsp_get_cbase(msg, buf, sizeof(buf));
        rtsp_get_tcp_transport_info(msg, ports);
        rtsp_get_udp_transport_info(msg, ports, server, buf, sizeof(buf));
        read_media(msg, "video");
        read_media(msg, "audio");
    }
    http_free_msg(msg);
    return 0;
}
