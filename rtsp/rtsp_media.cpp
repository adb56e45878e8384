// This file implements the RTSP client's media side: the depacketizer
// each medium of the session description gets, the hand-off of its
// frames to the core's hooks, and the parameter sets for the core.
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "bitstream/nalu.h"
#include "rtsp/rtsp_int.h"

// A frame of a depacketizer, to the core, stamped with its RTP time (under
// the hooks' lock: a stop clears them before it tears down what they touch).
static int rtsp_video_out(uint8_t *data, int len, uint32_t ts, uint16_t seq, void *user)
{
    (void)seq;
    src_hooks_video(&((CRtspClient *)user)->hooks, data, len, ts);
    return 0;
}

static int rtsp_audio_out(uint8_t *data, int len, uint32_t ts, uint16_t seq, void *user)
{
    (void)seq;
    src_hooks_audio(&((CRtspClient *)user)->hooks, data, len, ts);
    return 0;
}

// MP4A-LATM: frames cut from the audioMuxElements, the AudioSpecificConfig
// read from the SDP's StreamMuxConfig. A stream that carries its
// configuration in band (cpresent=1), or one the depacketizer cannot take,
// declares no sound: one WARN line for the connection.
static void rtsp_init_latm(CRtspClient *c, const char *params)
{
    c->latm_on = 1;
    latm_rxi_init(&c->latm, rtsp_audio_out, c);
    char v[512];
    bool out_of_band = sdp_fmtp_value(params, "cpresent", v, sizeof(v)) && atoi(v) == 0;
    uint8_t asc[64];
    int n = -1;
    if (out_of_band && sdp_fmtp_value(params, "config", v, sizeof(v)) && v[0]) {
        int len = 0;
        uint8_t *cfg = hex_str_to_bin(v, &len);
        if (cfg != NULL) {
            n = latm_parse_config(&c->latm, cfg, len, asc, sizeof(asc));
            free(cfg);
        }
    }
    c->aac_cfg = n > 0 ? (uint8_t *)malloc((size_t)n) : NULL;
    if (c->aac_cfg == NULL) {
        LOGF(LOG_WARN, "MP4A-LATM audio %s is not supported: no sound recorded",
             out_of_band ? "with this configuration" : "with its configuration in band");
        c->audio_codec = 0;
        return;
    }
    memcpy(c->aac_cfg, asc, (size_t)n);
    c->aac_cfg_len = n;
    c->channels = c->latm.channels;
}

void rtsp_init_rxi(CRtspClient *c)
{
    if (c->ch[0].control[0] != '\0') {
        switch (c->video_codec) {
        case VIDEO_CODEC_H264:
            h264_rxi_init(&c->h264, rtsp_video_out, c);
            break;
        case VIDEO_CODEC_H265: {
            h265_rxi_init(&c->h265, rtsp_video_out, c);
            char v[32];
            // DONL fields are present only when sprop-max-don-diff > 0.
            if (sdp_fmtp_value(c->video_fmtp, "sprop-max-don-diff", v, sizeof(v)) && atoi(v) > 0) {
                c->h265.donl = 1;
            }
            break;
        }
        case VIDEO_CODEC_MP4: {
            mpeg4_rxi_init(&c->mpeg4, rtsp_video_out, c);
            char cfg[1000];
            if (sdp_fmtp_value(c->video_fmtp, "config", cfg, sizeof(cfg))) {
                int n = 0;
                uint8_t *b = hex_str_to_bin(cfg, &n);
                if (b != NULL) {
                    mpeg4_set_config(&c->mpeg4, b, n);
                    free(b);
                }
            }
            break;
        }
        case VIDEO_CODEC_JPEG:
            mjpeg_rxi_init(&c->mjpeg, rtsp_video_out, c);
            c->mjpeg.width = (uint32_t)c->jpeg_w;
            c->mjpeg.height = (uint32_t)c->jpeg_h;
            break;
        default:
            break;
        }
    }
    if (c->ch[1].control[0] != '\0' && c->audio_codec != 0) {
        int pt = 0;
        char params[1024];
        if (c->audio_codec == 4 &&
            sdp_get_fmtp(&c->ch[1].media, "MP4A-LATM", &pt, params, sizeof(params))) {
            rtsp_init_latm(c, params);
        } else if (c->audio_codec == 4) {
            aac_rxi_init(&c->aac, rtsp_audio_out, c);
            c->aac.sizelength = 13;
            c->aac.indexlength = 3;
            c->aac.indexdeltalength = 3;
            char v[160];
            if (sdp_get_fmtp(&c->ch[1].media, "MPEG4-GENERIC", &pt, params, sizeof(params))) {
                if (sdp_fmtp_value(params, "sizelength", v, sizeof(v)) && v[0])
                    c->aac.sizelength = atoi(v);
                if (sdp_fmtp_value(params, "indexlength", v, sizeof(v)) && v[0])
                    c->aac.indexlength = atoi(v);
                if (sdp_fmtp_value(params, "indexdeltalength", v, sizeof(v)) && v[0])
                    c->aac.indexdeltalength = atoi(v);
                if (sdp_fmtp_value(params, "config", v, sizeof(v)) && v[0]) {
                    c->aac_cfg = hex_str_to_bin(v, &c->aac_cfg_len);
                }
            }
        } else {
            pcm_rxi_init(&c->pcm, rtsp_audio_out, c);
            // Every packet goes on as it comes (an Opus packet is a frame of
            // its own): sound gathered until a marker bit, which most
            // cameras set only at a talk-spurt's start, would wait up to a
            // second, be lost at a stop and land in the next file at a
            // switch, ahead of its pictures.
            c->pcm.frame_per_packet = 1;
        }
    }
}

RTPRXI *rtsp_channel_rxi(CRtspClient *c, int idx)
{
    if (idx == 1) {
        if (c->audio_codec == 4) {
            return c->latm_on ? &c->latm.rxi : &c->aac.rxi;
        }
        return c->audio_codec != 0 ? &c->pcm.rxi : NULL;
    }
    switch (c->video_codec) {
    case VIDEO_CODEC_H264:
        return &c->h264.rxi;
    case VIDEO_CODEC_H265:
        return &c->h265.rxi;
    case VIDEO_CODEC_MP4:
        return &c->mpeg4.rxi;
    case VIDEO_CODEC_JPEG:
        return &c->mjpeg.rxi;
    default:
        return NULL;
    }
}

void rtsp_deinit_rxi(CRtspClient *c)
{
    h264_rxi_deinit(&c->h264);
    h265_rxi_deinit(&c->h265);
    mpeg4_rxi_deinit(&c->mpeg4);
    mjpeg_rxi_deinit(&c->mjpeg);
    aac_rxi_deinit(&c->aac);
    latm_rxi_deinit(&c->latm);
    c->latm_on = 0;
    pcm_rxi_deinit(&c->pcm);
}

int rtsp_video_rtp(CRtspClient *c, uint8_t *p, int len)
{
    switch (c->video_codec) {
    case VIDEO_CODEC_H264:
        return h264_rtp_rx(&c->h264, p, len);
    case VIDEO_CODEC_H265:
        return h265_rtp_rx(&c->h265, p, len);
    case VIDEO_CODEC_MP4:
        return mpeg4_rtp_rx(&c->mpeg4, p, len);
    case VIDEO_CODEC_JPEG:
        return mjpeg_rtp_rx(&c->mjpeg, p, len);
    default:
        return 0;
    }
}

int rtsp_audio_rtp(CRtspClient *c, uint8_t *p, int len)
{
    if (c->audio_codec == 4) {
        return c->latm_on ? latm_rtp_rx(&c->latm, p, len) : aac_rtp_rx(&c->aac, p, len);
    }
    return c->audio_codec != 0 ? pcm_rtp_rx(&c->pcm, p, len) : 0;
}

bool rtsp_get_h264_params(CRtspClient *c, uint8_t *sps, int *sps_len, uint8_t *pps, int *pps_len)
{
    char sets[1000];
    if (!sdp_fmtp_value(c->video_fmtp, "sprop-parameter-sets", sets, sizeof(sets)) || !sets[0]) {
        if (c->h264.sps_len > 0 && c->h264.pps_len > 0) {
            memcpy(sps, c->h264.sps, (size_t)c->h264.sps_len);
            *sps_len = c->h264.sps_len;
            memcpy(pps, c->h264.pps, (size_t)c->h264.pps_len);
            *pps_len = c->h264.pps_len;
            return true;
        }
        return false;
    }
    bool any = false;
    char *save = NULL;
    for (char *part = strtok_r(sets, ",", &save); part != NULL; part = strtok_r(NULL, ",", &save)) {
        uint8_t nal[600];
        int n = base64_decode(part, (int)strlen(part), nal + 4, (int)sizeof(nal) - 4);
        if (n <= 0) {
            break;
        }
        nal[0] = nal[1] = nal[2] = 0;
        nal[3] = 1;
        int t = nal[4] & 0x1F;
        if (t == 7 && n + 4 <= 512) {
            memcpy(sps, nal, (size_t)n + 4);
            *sps_len = n + 4;
            any = true;
        } else if (t == 8 && n + 4 <= 512) {
            memcpy(pps, nal, (size_t)n + 4);
            *pps_len = n + 4;
            any = true;
        }
    }
    return any;
}

bool rtsp_get_h265_params(CRtspClient *c, uint8_t *vps, int *vps_len, uint8_t *sps, int *sps_len,
                          uint8_t *pps, int *pps_len)
{
    const char *names[3] = {"sprop-vps", "sprop-sps", "sprop-pps"};
    uint8_t *outs[3] = {vps, sps, pps};
    int *lens[3] = {vps_len, sps_len, pps_len};
    bool any = false;
    for (int i = 0; i < 3; i++) {
        char text[1000];
        if (!sdp_fmtp_value(c->video_fmtp, names[i], text, sizeof(text)) || !text[0]) {
            continue;
        }
        uint8_t nal[600];
        int n = base64_decode(text, (int)strlen(text), nal + 4, (int)sizeof(nal) - 4);
        if (n <= 0 || n + 4 > 512) {
            continue;
        }
        nal[0] = nal[1] = nal[2] = 0;
        nal[3] = 1;
        memcpy(outs[i], nal, (size_t)n + 4);
        *lens[i] = n + 4;
        any = true;
    }
    if (!any) {
        const uint8_t *caps[3] = {c->h265.vps, c->h265.sps, c->h265.pps};
        int clen[3] = {c->h265.vps_len, c->h265.sps_len, c->h265.pps_len};
        if (clen[0] > 0 && clen[1] > 0 && clen[2] > 0) {
            for (int i = 0; i < 3; i++) {
                memcpy(outs[i], caps[i], (size_t)clen[i]);
                *lens[i] = clen[i];
            }
            return true;
        }
    }
    return any;
}
