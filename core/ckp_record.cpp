// This file implements the recording pipeline: output file names, the
// frame path into the writer, parameter-set capture, key-frame marking and
// the switch to a new file when a size or time limit is passed.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <librtmp/rtmp.h>
}

#include "base/log.h"
#include "base/util.h"
#include "bitstream/nalu.h"
#include "bitstream/video_size.h"
#include "core/rua.h"

static const char *g_rtmp_prefixes[] = {"rtmp://",   "rtmpt://",  "rtmps://", "rtmpe://",
                                        "rtmpfp://", "rtmpte://", "rtmpts://"};

static bool has_prefix(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

bool ckp_get_url_host(const char *url, char *host, int size)
{
    if (has_prefix(url, "rtsp://") || has_prefix(url, "http://") || has_prefix(url, "https://") ||
        has_prefix(url, "srt://")) {
        url_split(url, NULL, 0, NULL, 0, NULL, 0, host, size, NULL, NULL, 0);
        return true;
    }
    for (const char *p : g_rtmp_prefixes) {
        if (!has_prefix(url, p)) {
            continue;
        }
        int protocol = 0;
        unsigned int port = 0;
        AVal h = {0, 0}, playpath = {0, 0}, app = {0, 0};
        if (!RTMP_ParseURL(url, &protocol, &h, &port, &playpath, &app)) {
            log_print(LOG_ERROR, "%s, invalid rtmp url %s\r\n", "ckp_get_url_host", url);
            return false;
        }
        if (h.av_len < size) {
            memcpy(host, h.av_val, (size_t)h.av_len);
            host[h.av_len] = '\0';
        }
        free(playpath.av_val);
        return true;
    }
    return false;
}

bool ckp_filepath(const char *url, const char *savepath, int filefmt, char *out, int size)
{
    static unsigned int s_counter = 0;
    static pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
    char masked[512];
    if (savepath[0] != '\0' && access(savepath, F_OK) != 0) {
        log_print(LOG_ERROR, "%s, path %s not exist\r\n", "ckp_filepath", savepath);
        return false;
    }
    char host[64] = "";
    if (!ckp_get_url_host(url, host, 63)) {
        log_print(LOG_ERROR, "%s, ckp_get_url_host, %s\r\n", "ckp_filepath",
                  url_mask_password(url, masked, sizeof(masked)));
        return false;
    }
    time_t now = time(NULL);
    struct tm tm;
    localtime_r(&now, &tm);
    pthread_mutex_lock(&s_lock);
    unsigned int prev = s_counter++;
    srand((unsigned int)now + prev);
    int r = rand();
    pthread_mutex_unlock(&s_lock);
    char stamp[96]; // cut to 30 characters below
    snprintf(stamp, sizeof(stamp), "%04d_%02d_%02d_%02d_%02d_%02d_%03d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, r);
    stamp[30] = '\0';
    static const char *exts[] = {"avi", "mp4", "ts"};
    const char *ext = filefmt >= 0 && filefmt <= 2 ? exts[filefmt] : "avi";
    size_t sl = strlen(savepath);
    if (sl > 0 && (savepath[sl - 1] == '/' || savepath[sl - 1] == '\\')) {
        snprintf(out, (size_t)size, "%s%s_%s.%s", savepath, host, stamp, ext);
    } else if (sl > 0) {
        snprintf(out, (size_t)size, "%s/%s_%s.%s", savepath, host, stamp, ext);
    } else {
        snprintf(out, (size_t)size, "%s_%s.%s", host, stamp, ext);
    }
    for (char *p = out; *p != '\0'; p++) {
        if (*p == ':') {
            *p = '-';
        }
    }
    return true;
}

static void ckp_print_file(RUA *rua)
{
    char masked[512];
    url_mask_password(rua->url, masked, sizeof(masked));
    printf("castkeep : %s ==> %s\r\n", masked, rua->file_path);
    log_print(LOG_INFO, "castkeep : %s ==> %s\r\n", masked, rua->file_path);
}

bool ckp_rua_start_write(RUA *rua)
{
    if (rua->avi != NULL) {
        return true;
    }
    if (!ckp_filepath(rua->url, rua->savepath, rua->filefmt, rua->file_path, 255)) {
        log_print(LOG_ERROR, "%s, ckp_filepath failed\r\n", "ckp_rua_start_write");
        return false;
    }
    if (rua->filefmt != FILEFMT_AVI) {
        log_print(LOG_ERROR, "%s, invalid file format %d.\r\n", "ckp_rua_start_write",
                  rua->filefmt);
        return false;
    }
    rua->avi = avi_write_open(rua->file_path);
    if (rua->avi == NULL) {
        log_print(LOG_ERROR, "%s, avi_write_open failed. %s\r\n", "ckp_rua_start_write",
                  rua->file_path);
        return false;
    }
    rua->avi->discard_empty = 1;
    rua->switch_due = 0;
    ckp_print_file(rua);
    return true;
}

void ckp_write_param_sets(RUA *rua)
{
    if (rua->avi != NULL) {
        avi_write_nalu(rua->avi, rua->vps, rua->vps_len, rua->sps, rua->sps_len, rua->pps,
                       rua->pps_len);
    }
    rua->flags |= RUA_FLAG_PS_DONE;
}

static bool codec_is_avc(int codec)
{
    return codec == VIDEO_CODEC_H264 || codec == VIDEO_CODEC_H265;
}

// Codecs with inter-coded frames: a file must open with a key frame, so a
// switch waits for one.
static bool codec_switches_at_key(int codec)
{
    return codec_is_avc(codec) || codec == VIDEO_CODEC_MP4;
}

// Caches the parameter sets carried in a frame; writes them once complete.
static void ckp_capture_param_sets(RUA *rua, int codec, const uint8_t *data, int len)
{
    const uint8_t *p = data;
    int left = len;
    while (p != NULL && left > 0) {
        int sc = 0, ul = 0;
        const uint8_t *next = avc_nalu_split(p, left, &sc, &ul);
        if (next == NULL) {
            break;
        }
        const uint8_t *unit = next - ul;
        uint8_t *cache = NULL;
        int32_t *cache_len = NULL;
        if (codec == VIDEO_CODEC_H264) {
            int t = avc_nalu_type(unit, ul);
            cache = t == H264_NAL_SPS ? rua->sps : t == H264_NAL_PPS ? rua->pps : NULL;
            cache_len = t == H264_NAL_SPS ? &rua->sps_len : &rua->pps_len;
        } else {
            int t = hevc_nalu_type(unit, ul);
            cache = t == HEVC_NAL_VPS   ? rua->vps
                    : t == HEVC_NAL_SPS ? rua->sps
                    : t == HEVC_NAL_PPS ? rua->pps
                                        : NULL;
            cache_len = t == HEVC_NAL_VPS   ? &rua->vps_len
                        : t == HEVC_NAL_SPS ? &rua->sps_len
                                            : &rua->pps_len;
        }
        if (cache != NULL && ul <= RUA_PS_MAX) {
            memcpy(cache, unit, (size_t)ul);
            *cache_len = ul;
        }
        bool complete =
            rua->sps_len > 0 && rua->pps_len > 0 && (codec == VIDEO_CODEC_H264 || rua->vps_len > 0);
        if (complete) {
            ckp_write_param_sets(rua);
            return;
        }
        left -= (int)(next - p);
        p = next;
    }
}

bool ckp_file_switch_check(RUA *rua)
{
    if (rua->avi == NULL) {
        return false;
    }
    uint64_t len = (uint64_t)avi_get_file_len(rua->avi);
    if (rua->recordsize != 0 && len > (uint64_t)rua->recordsize * 1024) {
        return true;
    }
    return rua->recordtime != 0 &&
           (uint64_t)avi_get_duration(rua->avi) > (uint64_t)rua->recordtime * 1000;
}

void ckp_file_switch(RUA *rua)
{
    char path[256];
    AVICTX *old = rua->avi;
    if (old == NULL || !ckp_filepath(rua->url, rua->savepath, rua->filefmt, path, 255)) {
        return;
    }
    AVICTX *nw = avi_write_open(path);
    if (nw == NULL) {
        log_print(LOG_ERROR, "%s, avi_write_open failed. %s\r\n", "ckp_file_switch", path);
        return;
    }
    nw->discard_empty = 1;
    if (old->has_video) {
        avi_calc_fps(old);
        char fcc[5];
        memcpy(fcc, old->v_fourcc, 4);
        fcc[4] = '\0';
        avi_set_video_info(nw, (int)old->v_fps, old->v_width, old->v_height, fcc);
        avi_set_video_extra(nw, old->v_extra, old->v_extra_len);
    }
    if (old->has_audio) {
        avi_set_audio_info(nw, (int)old->a_chns, (int)old->a_rate, old->a_codec);
        avi_set_audio_bits(nw, old->a_bits);
        avi_set_audio_extra(nw, old->a_extra, old->a_extra_len);
    }
    avi_write_close(old);
    avi_update_header(nw);
    rua->avi = nw;
    str_copy(rua->file_path, sizeof(rua->file_path), path);
    rua->switch_due = 0;
    if (rua->vps_len > 0 || rua->sps_len > 0 || rua->pps_len > 0) {
        ckp_write_param_sets(rua);
    }
    ckp_print_file(rua);
    log_print(LOG_DEBUG, "%s, exit\r\n", "ckp_file_switch");
}

// Before a frame of len bytes is written: switches when the writer died,
// when the chunk and the index would take the AVI past 2 GiB, or when a
// limit was passed earlier and this frame may open the next file.
static void ckp_switch_before(RUA *rua, int len, bool video, bool at_key, bool key)
{
    AVICTX *avi = rua->avi;
    if (avi == NULL) {
        return;
    }
    if (avi->write_failed) {
        ckp_file_switch(rua);
        return;
    }
    uint64_t need =
        (uint64_t)avi_get_file_len(avi) + 8 + (uint64_t)len + 1 + 8 + 16ull * (avi->i_idx + 2);
    if (need >= AVI_MAX_POS) {
        ckp_file_switch(rua);
        return;
    }
    if (rua->switch_due != 0 && video && at_key &&
        (key || sys_os_get_ms() - rua->switch_due >= RUA_KEY_WAIT_MS)) {
        ckp_file_switch(rua);
    }
}

// After a frame: a passed limit switches now, or, for codecs with
// inter-coded frames, at the next key frame so that every file starts
// decodable.
static void ckp_switch_after(RUA *rua, bool at_key)
{
    if (!ckp_file_switch_check(rua)) {
        return;
    }
    if (at_key) {
        if (rua->switch_due == 0) {
            rua->switch_due = sys_os_get_ms();
            if (rua->switch_due == 0) {
                rua->switch_due = 1;
            }
        }
    } else {
        ckp_file_switch(rua);
    }
}

int ckp_video_data(RUA *rua, int codec, uint8_t *data, int len, uint32_t ts)
{
    if (rua->mjpeg == NULL && rua->rtsp == NULL) {
        return -1;
    }
    bool avc = codec_is_avc(codec);
    if (avc && !(rua->flags & RUA_FLAG_PS_DONE)) {
        ckp_capture_param_sets(rua, codec, data, len);
    }
    bool at_key = codec_switches_at_key(codec);
    bool key = video_frame_is_key(data, len, codec);
    ckp_switch_before(rua, len, true, at_key, key);
    AVICTX *avi = rua->avi;
    if (avi == NULL) {
        return -1;
    }
    if (avi->v_width == 0 || avi->v_height == 0) {
        int w = 0, h = 0;
        avc_parse_video_size(codec, data, len, &w, &h);
        if (w > 0 && h > 0) {
            avi->v_width = w;
            avi->v_height = h;
            avi_update_header(avi);
        }
    }
    int ret = avi_write_video(avi, data, len, ts, key ? 1 : 0);
    ckp_switch_after(rua, at_key);
    return ret;
}

int ckp_audio_data(RUA *rua, uint8_t *data, int len, uint32_t ts)
{
    (void)ts;
    bool at_key = codec_switches_at_key(rua->video_codec);
    ckp_switch_before(rua, len, false, at_key, false);
    if (rua->avi == NULL || !rua->avi->has_audio) {
        return -1; // no writer, or audio the file does not declare
    }
    int ret = avi_write_audio(rua->avi, data, len);
    ckp_switch_after(rua, at_key && rua->avi != NULL && rua->avi->has_video);
    return ret;
}
