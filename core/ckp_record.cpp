// This file implements the recording pipeline: output file names, the
// frame path into the writer, parameter-set capture, key-frame marking and
// the switch to a new file when a size or time limit is passed.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <new>

extern "C" {
#include <librtmp/rtmp.h>
}

#include "base/log.h"
#include "base/util.h"
#include "bitstream/nalu.h"
#include "bitstream/video_size.h"
#include "core/rua.h"
#include "media/av_api.h"
#include "sources/rtmp_client.h"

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
        char lib[1024], masked[1024];
        if (!rtmp_url_for_lib(url, lib, (int)sizeof(lib)) ||
            !RTMP_ParseURL(lib, &protocol, &h, &port, &playpath, &app)) {
            log_print(LOG_ERROR, "%s, invalid rtmp url %s\r\n", "ckp_get_url_host",
                      rtmp_url_masked(url, masked, (int)sizeof(masked)));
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

// The longest recording path every writer can hold, with room for the
// AVI index side file's ".idx".
static size_t ckp_path_limit(void)
{
    size_t n = sizeof(((RUA *)0)->file_path);
    n = sizeof(((AVICTX *)0)->filename) < n ? sizeof(((AVICTX *)0)->filename) : n;
    n = sizeof(((MP4CTX *)0)->filename) < n ? sizeof(((MP4CTX *)0)->filename) : n;
    n = sizeof(((TSCTX *)0)->filename) < n ? sizeof(((TSCTX *)0)->filename) : n;
    return n - 5;
}

// Creates the file exclusively: a name already on disk (a recording of the
// same second, or anybody's file) is never opened, let alone truncated.
// 1 made, 0 the name exists, -1 failed (logged).
static int ckp_reserve(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        close(fd);
        return 1;
    }
    if (errno == EEXIST) {
        return 0;
    }
    log_print(LOG_ERROR, "%s, cannot create %s: %s\r\n", "ckp_filepath", path, strerror(errno));
    return -1;
}

bool ckp_file_host(const char *url, char *host)
{
    char masked[512];
    memset(host, 0, KEEP_HOST_MAX);
    if (!ckp_get_url_host(url, host, KEEP_HOST_MAX - 1)) {
        log_print(LOG_ERROR, "%s, ckp_get_url_host, %s\r\n", "ckp_filepath",
                  url_mask_password(url, masked, sizeof(masked)));
        return false;
    }
    for (char *p = host; *p != '\0'; p++) {
        if (*p == ':' || *p == '/') {
            *p = '-'; // IPv6 literals; never a path separator from outside
        }
    }
    return true;
}

const char *ckp_file_ext(int filefmt)
{
    static const char *exts[] = {"avi", "mp4", "ts"};
    return filefmt >= 0 && filefmt <= 2 ? exts[filefmt] : "avi";
}

bool ckp_filepath(const char *url, const char *savepath, int filefmt, char *out, int size)
{
    static unsigned int s_counter = 0;
    static pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
    if (savepath[0] != '\0' && access(savepath, F_OK) != 0) {
        log_print(LOG_ERROR, "%s, path %s not exist\r\n", "ckp_filepath", savepath);
        return false;
    }
    char host[KEEP_HOST_MAX];
    if (!ckp_file_host(url, host)) {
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
    const char *ext = ckp_file_ext(filefmt);
    size_t sl = strlen(savepath);
    const char *sep = sl == 0 || savepath[sl - 1] == '/' || savepath[sl - 1] == '\\' ? "" : "/";
    size_t limit = ckp_path_limit() < (size_t)size ? ckp_path_limit() : (size_t)size - 1;
    // A name taken (the same second twice) gets a number before its extension.
    for (int n = 0; n < 100; n++) {
        char num[8] = "";
        if (n > 0) {
            snprintf(num, sizeof(num), "_%d", n);
        }
        char path[PATH_MAX];
        int len =
            snprintf(path, sizeof(path), "%s%s%s_%s%s.%s", savepath, sep, host, stamp, num, ext);
        if (len < 0 || (size_t)len > limit) {
            log_print(LOG_ERROR,
                      "%s, savepath %s leaves no room for the file name %s_%s.%s (%d characters "
                      "at most in all)\r\n",
                      "ckp_filepath", savepath, host, stamp, ext, (int)limit);
            return false;
        }
        int made = ckp_reserve(path);
        if (made < 0) {
            return false;
        }
        if (made > 0) {
            memcpy(out, path, (size_t)len + 1);
            return true;
        }
    }
    log_print(LOG_ERROR, "%s, no free file name for %s_%s.%s\r\n", "ckp_filepath", host, stamp,
              ext);
    return false;
}

void ckp_print_file(RUA *rua, const char *path)
{
    char masked[512];
    url_mask_password(rua->url, masked, sizeof(masked));
    printf("castkeep : %s ==> %s\r\n", masked, path);
    log_print(LOG_INFO, "castkeep : %s ==> %s\r\n", masked, path);
}

static bool ckp_has_writer(const RUA *rua)
{
    return rua->avi != NULL || rua->mp4 != NULL || rua->ts != NULL;
}

static bool ckp_open_writer_at(RUA *rua, const char *path, AVICTX **avi, MP4CTX **mp4, TSCTX **ts,
                               const char *caller);
static bool ckp_writer_failed(RUA *rua);
static void ckp_count_held(RUA *rua, bool held);

// Opens a writer of the rua's format at path (a name ckp_filepath made);
// false (logged, the name removed) on failure.
static bool ckp_open_writer(RUA *rua, const char *path, AVICTX **avi, MP4CTX **mp4, TSCTX **ts,
                            const char *caller)
{
    if (ckp_open_writer_at(rua, path, avi, mp4, ts, caller)) {
        return true;
    }
    remove(path);
    return false;
}

static bool ckp_open_writer_at(RUA *rua, const char *path, AVICTX **avi, MP4CTX **mp4, TSCTX **ts,
                               const char *caller)
{
    *avi = NULL;
    *mp4 = NULL;
    *ts = NULL;
    switch (rua->filefmt) {
    case FILEFMT_AVI:
        *avi = avi_write_open(path);
        if (*avi == NULL) {
            log_print(LOG_ERROR, "%s, avi_write_open failed. %s\r\n", caller, path);
            return false;
        }
        (*avi)->discard_empty = 1;
        // Motion-JPEG over HTTP has no stamps: its pictures' are when they
        // came, and the rate is measured as from arrival times. (The first
        // file opens before the source client is made: its kind is picked
        // by then.)
        (*avi)->v_no_stamps = rua->src != NULL && rua->src->unstamped_video;
        return true;
    case FILEFMT_MP4:
        *mp4 = ckav_load() != NULL ? g_ckav->mp4_write_open(path) : NULL;
        if (*mp4 == NULL) {
            log_print(LOG_ERROR, "%s, mp4_write_open failed. %s\r\n", caller, path);
            return false;
        }
        return true;
    case FILEFMT_TS:
        *ts = ts_write_open(path);
        if (*ts == NULL) {
            log_print(LOG_ERROR, "%s, ts_write_open failed. %s\r\n", caller, path);
            return false;
        }
        (*ts)->discard_empty = 1;
        return true;
    default:
        log_print(LOG_ERROR, "%s, invalid file format %d.\r\n", caller, rua->filefmt);
        return false;
    }
}

// A new recording name for the rua, reserved and made known to retention
// in one step, so that retention never takes it for an old recording.
static bool ckp_new_path(RUA *rua, char *out, int size)
{
    ckp_keep_lock();
    bool ok = ckp_filepath(rua->url, rua->savepath, rua->filefmt, out, size);
    if (ok) {
        ckp_keep_set_name(rua->keep, KEEP_FILE_PENDING, out);
    }
    ckp_keep_unlock();
    return ok;
}

// The writer at path is open (or failed, null): it becomes the file that
// retention keeps its hands off.
static void ckp_new_file_done(RUA *rua, const char *path)
{
    if (path != NULL) {
        ckp_keep_set_name(rua->keep, KEEP_FILE_CURRENT, path);
    }
    ckp_keep_lock();
    ckp_keep_set_name(rua->keep, KEEP_FILE_PENDING, NULL);
    ckp_keep_unlock();
}

bool ckp_rua_start_write(RUA *rua)
{
    if (ckp_has_writer(rua)) {
        return true;
    }
    if (!ckp_rua_open_file(rua)) {
        return false;
    }
    ckp_print_file(rua, rua->file_path);
    return true;
}

bool ckp_rua_open_file(RUA *rua)
{
    if (ckp_has_writer(rua)) {
        return true;
    }
    if (!ckp_new_path(rua, rua->file_path, (int)sizeof(rua->file_path))) {
        log_print(LOG_ERROR, "%s, ckp_filepath failed\r\n", "ckp_rua_start_write");
        return false;
    }
    if (!ckp_open_writer(rua, rua->file_path, &rua->avi, &rua->mp4, &rua->ts,
                         "ckp_rua_start_write")) {
        ckp_new_file_done(rua, NULL);
        return false;
    }
    ckp_new_file_done(rua, rua->file_path);
    rua->switch_due = 0;
    rua->declared = 0; // until a ready event declares the media
    rua->early_said = 0;
    return true;
}

// Closes the writer; an MP4 closed at a restart or stop is then rewritten
// as fragmented MP4 when the stream asks for it.
void ckp_rua_stop_write(RUA *rua)
{
    if (rua->aenc != NULL) {
        rua->aenc->flush(); // the encoder's last packets into the file
    }
    ckp_close_drain(rua);
    ckp_count_held(rua, !ckp_writer_failed(rua));
    if (rua->avi != NULL) {
        avi_write_close(rua->avi);
        rua->avi = NULL;
    }
    if (rua->mp4 != NULL) {
        ckp_finish_mp4(
            rua->mp4, rua->file_path,
            rua->fragment != 0 ? (rua->fragment_duration > 0 ? rua->fragment_duration : 0) : -1);
        rua->mp4 = NULL;
    }
    if (rua->ts != NULL) {
        ts_write_close(rua->ts);
        rua->ts = NULL;
    }
    rua->switch_due = 0;
    rua->lead_len = 0;
    rua->declared = 0;
    ckp_free_audio_recodec(rua);
    ckp_keep_set_name(rua->keep, KEEP_FILE_CURRENT, NULL);
}

static const char *g_fourccs[] = {NULL, "H264", "MP4V", "JPEG", "H265"};

static const char *ckp_audio_name(int codec)
{
    static const char *names[] = {"no",  "G.711 A-law", "G.711 mu-law", "G.726",
                                  "AAC", "G.722",       "Opus"};
    return codec >= 0 && codec <= 6 ? names[codec] : "unknown";
}

static const char *ckp_format_name(int filefmt)
{
    return filefmt == FILEFMT_MP4 ? "MP4" : filefmt == FILEFMT_TS ? "MPEG-TS" : "AVI";
}

void ckp_declare_video(RUA *rua, int codec, int fps, int width, int height, const uint8_t *extra,
                       int extra_len)
{
    if (codec < 1 || codec > 4) {
        return;
    }
    const char *fcc = g_fourccs[codec];
    if (rua->avi != NULL) {
        avi_set_video_info(rua->avi, fps, width, height, fcc);
        if (extra != NULL && extra_len > 0) {
            avi_set_video_extra(rua->avi, extra, extra_len);
        }
    } else if (rua->mp4 != NULL) {
        g_ckav->mp4_set_video_info(rua->mp4, fps, width, height, fcc);
    } else if (rua->ts != NULL) {
        if (codec == VIDEO_CODEC_JPEG) {
            log_print(LOG_WARN, "%s, Motion-JPEG video cannot be carried in %s, not recorded\r\n",
                      "ckp_declare_video", ckp_format_name(rua->filefmt));
            return;
        }
        ts_set_video_info(rua->ts, fps, width, height, fcc);
    }
}

// True when the rua's container stores this audio codec as it comes.
static bool ckp_container_holds(const RUA *rua, int codec)
{
    switch (rua->filefmt) {
    case FILEFMT_AVI:
        return codec >= AUDIO_CODEC_G711A && codec <= AUDIO_CODEC_G722;
    case FILEFMT_MP4:
        return codec == AUDIO_CODEC_AAC || codec == AUDIO_CODEC_OPUS;
    default:
        return codec == AUDIO_CODEC_AAC;
    }
}

void ckp_free_audio_recodec(RUA *rua)
{
    delete rua->adec; // flushes and closes under the codec lock
    rua->adec = NULL;
    delete rua->aenc;
    rua->aenc = NULL;
    rua->recodec_t0_set = 0;
}

static void ckp_decoded_audio_cb(AVFrame *frame, void *user)
{
    RUA *rua = (RUA *)user;
    if (!rua->recodec_t0_set) {
        // Sources hand audio over in blocks (up to a second of G.711): the
        // first block's first sample was taken its length before now.
        rua->recodec_t0 = get_clock_ts(rua->recodec_rate) - (uint32_t)frame->nb_samples;
        rua->recodec_t0_set = 1;
    }
    if (rua->aenc != NULL) {
        rua->aenc->pushFrame(frame);
    }
}

static int ckp_write_audio(RUA *rua, uint8_t *data, int len, uint32_t ts);

// Sound stamped with the time it was taken goes to the file before the
// switch while it was taken before the switch; true when it went there.
// The first sound taken after closes that file.
static bool ckp_drain_audio(RUA *rua, uint8_t *data, int len, uint32_t ts)
{
    if (rua->drain_avi == NULL && rua->drain_mp4 == NULL && rua->drain_ts == NULL) {
        return false;
    }
    if ((int32_t)(ts - rua->drain_until) >= 0) {
        ckp_close_drain(rua);
        return false;
    }
    if (rua->drain_avi != NULL) {
        avi_write_audio(rua->drain_avi, data, len);
    } else if (rua->drain_mp4 != NULL) {
        g_ckav->mp4_write_audio(rua->drain_mp4, data, len, ts);
    } else {
        ts_write_audio(rua->drain_ts, data, len, ts);
    }
    return true;
}

// The encoder's AAC packets: stamped with the time their first sample was
// taken (that of the stream's first sample plus the packet's place in the
// stream), written like received AAC.
static void ckp_recodec_audio_cb(uint8_t *data, int len, int samples, void *user)
{
    (void)samples;
    RUA *rua = (RUA *)user;
    uint32_t ts = rua->recodec_t0 + (uint32_t)rua->aenc->packetPts();
    if (!ckp_drain_audio(rua, data, len, ts)) {
        ckp_write_audio(rua, data, len, ts);
    }
}

// The rate of the stamps of sound stamped with the time it was taken
// (get_clock_ts), 0 when the sound's stamps are the source's own.
static int ckp_taken_audio_rate(RUA *rua)
{
    if (rua->aenc != NULL) {
        return rua->recodec_t0_set ? rua->recodec_rate : 0;
    }
    return ckp_source_taken_audio_rate(rua);
}

bool ckp_init_audio_recodec(RUA *rua, int codec, int sample_rate, int channels, int bits)
{
    ckp_free_audio_recodec(rua);
    if (ckav_load() == NULL) {
        return false;
    }
    rua->adec = g_ckav->new_audio_decoder();
    if (rua->adec == NULL) {
        log_print(LOG_ERROR, "%s, new audio decoder failed\r\n", "ckp_init_audio_recodec");
        return false;
    }
    if (!rua->adec->init(g_ckav->audio_codec_id(codec), sample_rate, channels, bits)) {
        log_print(LOG_ERROR, "%s, audio decoder init failed\r\n", "ckp_init_audio_recodec");
        ckp_free_audio_recodec(rua);
        return false;
    }
    rua->adec->setCallback(ckp_decoded_audio_cb, rua);
    rua->aenc = g_ckav->new_audio_encoder();
    if (rua->aenc == NULL) {
        log_print(LOG_ERROR, "%s, new audio encoder failed\r\n", "ckp_init_audio_recodec");
        ckp_free_audio_recodec(rua);
        return false;
    }
    AENC_PARAMS p = {sample_rate, channels, AV_SAMPLE_FMT_S16, AUDIO_CODEC_AAC, sample_rate,
                     channels,    0,        AV_SAMPLE_FMT_S16};
    if (!rua->aenc->init(&p)) {
        log_print(LOG_ERROR, "%s, audio encoder init failed\r\n", "ckp_init_audio_recodec");
        ckp_free_audio_recodec(rua);
        return false;
    }
    rua->aenc->addCallback(ckp_recodec_audio_cb, rua);
    rua->recodec_rate = sample_rate;
    return true;
}

// Starts the re-encoding to AAC of audio the container cannot hold and
// declares AAC; false (said once, at ERROR) when it cannot start.
static bool ckp_start_recodec(RUA *rua, int codec, int channels, int rate, int bits, uint8_t **asc,
                              int *asc_len)
{
    if (ckp_init_audio_recodec(rua, codec, rate, channels, bits) &&
        rua->aenc->getExtraData(asc, asc_len)) {
        log_print(LOG_INFO, "%s, %s audio re-encoded to AAC for %s\r\n", "ckp_declare_audio",
                  ckp_audio_name(codec), ckp_format_name(rua->filefmt));
        return true;
    }
    ckp_free_audio_recodec(rua);
    log_print(LOG_ERROR, "%s, %s audio cannot be re-encoded to AAC for %s, not recorded\r\n",
              "ckp_declare_audio", ckp_audio_name(codec), ckp_format_name(rua->filefmt));
    return false;
}

void ckp_declare_audio(RUA *rua, int codec, int channels, int rate, int bits, const uint8_t *cfg,
                       int cfg_len)
{
    ckp_free_audio_recodec(rua);
    if (codec == AUDIO_CODEC_NONE || !ckp_has_writer(rua)) {
        return;
    }
    bool recode = !ckp_container_holds(rua, codec);
    uint8_t *asc = NULL;
    int asc_len = 0;
    if (recode) {
        if (!ckp_start_recodec(rua, codec, channels, rate, bits, &asc, &asc_len)) {
            return;
        }
        cfg = asc;
        cfg_len = asc_len;
        codec = AUDIO_CODEC_AAC;
    }
    if (rua->avi != NULL) {
        static const uint16_t tags[] = {0,           AVI_FMT_ALAW, AVI_FMT_MULAW, AVI_FMT_G726,
                                        AVI_FMT_AAC, AVI_FMT_G722};
        avi_set_audio_info(rua->avi, channels, rate, tags[codec]);
        if (codec == AUDIO_CODEC_G726) {
            avi_set_audio_bits(rua->avi, bits);
        }
        if (codec == AUDIO_CODEC_AAC && cfg != NULL && cfg_len >= 1 && cfg_len <= 128) {
            avi_set_audio_extra(rua->avi, cfg, cfg_len);
        }
    } else if (rua->mp4 != NULL) {
        g_ckav->mp4_set_audio_info(rua->mp4, channels, rate,
                           codec == AUDIO_CODEC_OPUS ? MP4_FMT_OPUS : MP4_FMT_AAC);
        if (codec == AUDIO_CODEC_AAC && cfg != NULL && cfg_len >= 1 && cfg_len <= 128) {
            g_ckav->mp4_set_audio_extra(rua->mp4, cfg, cfg_len);
        }
        rua->mp4->a_ts_wall = recode;
    } else if (rua->ts != NULL) {
        ts_set_audio_info(rua->ts, channels, rate, TS_FMT_AAC);
        rua->ts->a_ts_wall = recode;
    }
}

void ckp_writer_update_header(RUA *rua)
{
    if (rua->avi != NULL) {
        avi_update_header(rua->avi);
    } else if (rua->mp4 != NULL) {
        g_ckav->mp4_update_header(rua->mp4);
    } else if (rua->ts != NULL) {
        ts_update_header(rua->ts);
    }
}

void ckp_write_param_sets(RUA *rua)
{
    if (rua->avi != NULL) {
        avi_write_nalu(rua->avi, rua->vps, rua->vps_len, rua->sps, rua->sps_len, rua->pps,
                       rua->pps_len);
    } else if (rua->mp4 != NULL) {
        g_ckav->mp4_write_nalu(rua->mp4, rua->vps, rua->vps_len, rua->sps, rua->sps_len, rua->pps,
                       rua->pps_len);
    } else if (rua->ts != NULL) {
        ts_write_nalu(rua->ts, rua->vps, rua->vps_len, rua->sps, rua->sps_len, rua->pps,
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

static uint64_t ckp_writer_len(RUA *rua)
{
    if (rua->avi != NULL) {
        return (uint64_t)avi_get_file_len(rua->avi);
    }
    if (rua->mp4 != NULL) {
        return g_ckav->mp4_get_file_len(rua->mp4);
    }
    return ts_get_file_len(rua->ts);
}

static uint32_t ckp_writer_duration(RUA *rua)
{
    if (rua->avi != NULL) {
        return avi_get_duration(rua->avi);
    }
    if (rua->mp4 != NULL) {
        return g_ckav->mp4_get_duration(rua->mp4);
    }
    return ts_get_duration(rua->ts);
}

static bool ckp_writer_failed(RUA *rua)
{
    return (rua->avi != NULL && rua->avi->write_failed) ||
           (rua->mp4 != NULL && rua->mp4->write_failed) ||
           (rua->ts != NULL && rua->ts->write_failed);
}

static bool ckp_writer_has_video(RUA *rua)
{
    return (rua->avi != NULL && rua->avi->has_video) || (rua->mp4 != NULL && rua->mp4->has_video) ||
           (rua->ts != NULL && rua->ts->has_video);
}

static bool ckp_writer_has_audio(RUA *rua)
{
    return (rua->avi != NULL && rua->avi->has_audio) || (rua->mp4 != NULL && rua->mp4->has_audio) ||
           (rua->ts != NULL && rua->ts->has_audio);
}

bool ckp_file_switch_check(RUA *rua)
{
    if (!ckp_has_writer(rua)) {
        return false;
    }
    if (rua->recordsize != 0 && ckp_writer_len(rua) > (uint64_t)rua->recordsize * 1024) {
        return true;
    }
    return rua->recordtime != 0 &&
           (uint64_t)ckp_writer_duration(rua) > (uint64_t)rua->recordtime * 1000;
}

static void fourcc_str(const char *fcc4, char *out)
{
    memcpy(out, fcc4, 4);
    out[4] = '\0';
}

void ckp_close_drain(RUA *rua)
{
    if (rua->drain_avi != NULL) {
        avi_write_close(rua->drain_avi);
    }
    if (rua->drain_mp4 != NULL) {
        ckp_finish_mp4(rua->drain_mp4, rua->drain_path, -1);
    }
    if (rua->drain_ts != NULL) {
        ts_write_close(rua->drain_ts);
    }
    rua->drain_avi = NULL;
    rua->drain_mp4 = NULL;
    rua->drain_ts = NULL;
    ckp_keep_set_name(rua->keep, KEEP_FILE_DRAIN, NULL);
}

// Declares on the new writer what the old one declared (with the measured
// frame rate), then closes the old one.
static void ckp_carry_over(RUA *rua, AVICTX *avi, MP4CTX *mp4, TSCTX *ts, bool keep_old)
{
    char fcc[5];
    if (avi != NULL) {
        AVICTX *old = rua->avi;
        if (old->has_video) {
            avi_calc_fps(old);
            fourcc_str(old->v_fourcc, fcc);
            avi_set_video_info(avi, (int)old->v_fps, old->v_width, old->v_height, fcc);
            if (old->v_fps != 0) {
                avi_set_video_rate(avi, old->v_rate_milli); // 12.5 stays 12.5
            }
            avi_set_video_extra(avi, old->v_extra, old->v_extra_len);
        }
        if (old->has_audio) {
            avi_set_audio_info(avi, (int)old->a_chns, (int)old->a_rate, old->a_codec);
            avi_set_audio_bits(avi, old->a_bits);
            avi_set_audio_extra(avi, old->a_extra, old->a_extra_len);
        }
        if (!keep_old) {
            avi_write_close(old);
        }
        avi_update_header(avi);
    } else if (mp4 != NULL) {
        MP4CTX *old = rua->mp4;
        if (old->has_video) {
            g_ckav->mp4_calc_fps(old);
            fourcc_str(old->v_fourcc, fcc);
            g_ckav->mp4_set_video_info(mp4, old->v_fps, (int)old->v_width, (int)old->v_height, fcc);
        }
        if (old->has_audio) {
            g_ckav->mp4_set_audio_info(mp4, old->a_chns, old->a_rate, old->a_codec);
            g_ckav->mp4_set_audio_extra(mp4, old->a_extra, old->a_extra_len);
            mp4->a_ts_wall = old->a_ts_wall;
        }
        if (!keep_old) {
            ckp_finish_mp4(old, rua->file_path, -1); // no fragmentation after a switch
        }
        g_ckav->mp4_update_header(mp4);
    } else if (ts != NULL) {
        TSCTX *old = rua->ts;
        if (old->has_video) {
            ts_calc_fps(old);
            fourcc_str(old->v_fourcc, fcc);
            ts_set_video_info(ts, old->v_fps, (int)old->v_width, (int)old->v_height, fcc);
        }
        if (old->has_audio) {
            ts_set_audio_info(ts, old->a_chns, old->a_rate, old->a_codec);
            ts->a_ts_wall = old->a_ts_wall;
        }
        ts_write_continue(ts, old);
        if (!keep_old) {
            ts_write_close(old);
        }
        ts_update_header(ts);
    }
}

// No new file at a switch. A folder that is gone (its open file gone with
// it) or cannot be written any more takes nothing, so the file is closed
// and the stream waits for the folder as at a connection; otherwise (a
// full disk) the old file stays, and failed writes back off.
static void ckp_switch_lost(RUA *rua)
{
    if (rua->losing || ckp_folder_check(rua) == 0) {
        return;
    }
    rua->losing = 1; // the encoder's last sound, written at the close, switches no more
    ckp_rua_stop_write(rua);
    rua->losing = 0;
    rua->backoff_ms = 0; // the folder's waits start with this one
    ckp_file_wait(rua, RUA_FILE_WAIT_HALT);
}

void ckp_file_switch(RUA *rua)
{
    char path[PATH_MAX];
    if (!ckp_has_writer(rua) || rua->losing) {
        return;
    }
    if (!ckp_new_path(rua, path, (int)sizeof(path))) {
        ckp_switch_lost(rua);
        return;
    }
    AVICTX *avi;
    MP4CTX *mp4;
    TSCTX *ts;
    if (!ckp_open_writer(rua, path, &avi, &mp4, &ts, "ckp_file_switch")) {
        ckp_new_file_done(rua, NULL);
        ckp_switch_lost(rua);
        return;
    }
    // Sound taken before this moment may still be in the encoder, or on
    // its way behind the pictures: the old file stays open for it.
    int drain_rate = ckp_writer_has_audio(rua) ? ckp_taken_audio_rate(rua) : 0;
    bool drain = drain_rate > 0;
    ckp_close_drain(rua);
    ckp_count_held(rua, !ckp_writer_failed(rua));
    ckp_carry_over(rua, avi, mp4, ts, drain);
    if (drain) {
        rua->drain_avi = rua->avi;
        rua->drain_mp4 = rua->mp4;
        rua->drain_ts = rua->ts;
        str_copy(rua->drain_path, sizeof(rua->drain_path), rua->file_path);
        // The new file starts when its first picture was taken (a source
        // may say when): sound from then on goes to it.
        int64_t age_us = media_taken_age_us(&rua->v_taken);
        rua->drain_until = get_clock_ts(drain_rate) - (uint32_t)(int32_t)(age_us * drain_rate / 1000000);
        ckp_keep_set_name(rua->keep, KEEP_FILE_DRAIN, rua->drain_path);
    }
    rua->avi = avi;
    rua->mp4 = mp4;
    rua->ts = ts;
    str_copy(rua->file_path, sizeof(rua->file_path), path);
    ckp_new_file_done(rua, path);
    ckp_keep_switched(rua->keep);
    rua->switch_due = 0;
    if (rua->vps_len > 0 || rua->sps_len > 0 || rua->pps_len > 0) {
        ckp_write_param_sets(rua);
    }
    ckp_print_file(rua, rua->file_path);
    log_print(LOG_DEBUG, "%s, exit\r\n", "ckp_file_switch");
}

static uint32_t ckp_writer_frames(RUA *rua)
{
    if (rua->avi != NULL) {
        return rua->avi->i_frame_video;
    }
    return (uint32_t)(rua->mp4 != NULL ? rua->mp4->i_frame_video : rua->ts->i_frame_video);
}

// True when a key frame arriving now is at or past the time limit, within
// half a frame interval: a camera whose key frames fall on the limit
// gives files of the limit's length, not one GOP more.
static bool ckp_key_at_limit(RUA *rua)
{
    if (rua->recordtime == 0) {
        return false;
    }
    uint64_t dur = ckp_writer_duration(rua);
    uint32_t frames = ckp_writer_frames(rua);
    uint64_t frame_ms = frames >= 2 ? dur / (frames - 1) : 40;
    return dur + frame_ms + frame_ms / 2 >= (uint64_t)rua->recordtime * 1000;
}

// Bytes free for the recordings in the stream's folder; false when it
// cannot be looked at (it does not exist).
static bool ckp_folder_free(const RUA *rua, uint64_t *bytes)
{
    struct statvfs vs;
    if (statvfs(rua->savepath[0] != '\0' ? rua->savepath : ".", &vs) != 0) {
        return false;
    }
    // The blocks kept for root are castkeep's too when it runs as root.
    uint64_t blocks = geteuid() == 0 ? (uint64_t)vs.f_bfree : (uint64_t)vs.f_bavail;
    *bytes = blocks * (uint64_t)vs.f_frsize;
    return true;
}

int ckp_folder_check(const RUA *rua)
{
    const char *folder = rua->savepath[0] != '\0' ? rua->savepath : ".";
    struct stat st;
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return ENOENT;
    }
    struct statvfs vs;
    if (statvfs(folder, &vs) == 0 && (vs.f_flag & ST_RDONLY) != 0) {
        return EROFS;
    }
    if (access(folder, W_OK | X_OK) != 0) {
        return errno == EROFS ? EROFS : EACCES;
    }
    return 0;
}

const char *ckp_folder_cause(int cause)
{
    switch (cause) {
    case ENOENT:
        return "no such folder";
    case EROFS:
        return "read-only file system";
    case EACCES:
        return "permission denied";
    default:
        return "no space";
    }
}

void ckp_backoff_step(RUA *rua)
{
    uint32_t now = sys_os_get_ms();
    rua->backoff_ms = rua->backoff_ms == 0                       ? RUA_BACKOFF_MIN_MS
                      : rua->backoff_ms * 2 > RUA_BACKOFF_MAX_MS ? RUA_BACKOFF_MAX_MS
                                                                 : rua->backoff_ms * 2;
    rua->reopen_at = now + rua->backoff_ms;
    rua->room_at = now + RUA_ROOM_CHECK_MS;
    rua->room_cause = ckp_folder_check(rua);
    uint64_t free_now = 0;
    rua->room_free = ckp_folder_free(rua, &free_now) ? free_now : 0;
}

bool ckp_backoff_due(RUA *rua)
{
    uint32_t now = sys_os_get_ms();
    if ((int32_t)(now - rua->reopen_at) >= 0) {
        return true;
    }
    if ((int32_t)(now - rua->room_at) < 0) {
        return false;
    }
    // The back-off only spaces out tries that fail: once the folder can
    // take a file again (it is back, writable, or space was freed) the next
    // file is tried at once, and the waits start over: the next failure
    // waits 1 s again, and is measured from the space free then.
    rua->room_at = now + RUA_ROOM_CHECK_MS;
    const char *folder = rua->savepath[0] != '\0' ? rua->savepath : ".";
    int cause = ckp_folder_check(rua);
    if (cause != 0) {
        rua->room_cause = cause;
        return false;
    }
    if (rua->room_cause != 0) {
        log_print(LOG_INFO, "%s, %s can take files again: a new file now\r\n", "ckp_backoff_due",
                  folder);
    } else {
        uint64_t free_now = 0;
        if (!ckp_folder_free(rua, &free_now) || free_now < rua->room_free + RUA_ROOM_MIN_BYTES) {
            return false;
        }
        log_print(LOG_INFO, "%s, %s has room again (%llu MB free): a new file now\r\n",
                  "ckp_backoff_due", folder, (unsigned long long)(free_now >> 20));
    }
    rua->backoff_ms = 0;
    rua->room_cause = 0;
    return true;
}

// A writer that failed (a full disk): the next file is tried at once, then
// after waits that double from 1 s up to 30 s while files keep failing,
// so that a full disk is not filled with empty files and the log with
// lines, or as soon as the folder has room again; frames in between are
// lost as they would be anyway.
static void ckp_switch_failed(RUA *rua)
{
    if (rua->backoff_ms != 0) {
        if (!ckp_backoff_due(rua)) {
            return;
        }
        if (rua->backoff_ms == 0) {
            ckp_file_switch(rua); // the folder has room again (said)
            return;
        }
    }
    ckp_backoff_step(rua);
    log_print(LOG_WARN, "%s, writing %s failed: a new file now; if it fails too, again in %u s\r\n",
              "ckp_file_switch", rua->file_path, rua->backoff_ms / 1000);
    ckp_keep_error(rua->keep);
    ckp_file_switch(rua);
}

// Before a frame of len bytes is written: switches when the writer died,
// when the chunk and the index would take the AVI past 2 GiB, or when a
// limit was passed earlier and this frame may open the next file.
static void ckp_switch_before(RUA *rua, int len, bool video, bool at_key, bool key)
{
    if (!ckp_has_writer(rua)) {
        return;
    }
    if (ckp_writer_failed(rua)) {
        ckp_switch_failed(rua);
        return;
    }
    AVICTX *avi = rua->avi;
    if (avi != NULL) {
        uint64_t need =
            (uint64_t)avi_get_file_len(avi) + 8 + (uint64_t)len + 1 + 8 + 16ull * (avi->i_idx + 2);
        if (need >= AVI_MAX_POS) {
            ckp_file_switch(rua);
            return;
        }
    }
    if (video && at_key && key && rua->switch_due == 0 && ckp_key_at_limit(rua)) {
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

// Learns the picture size from a frame while the writer lacks it.
static void ckp_learn_size(RUA *rua, int codec, const uint8_t *data, int len)
{
    bool known = rua->avi != NULL   ? rua->avi->v_width != 0 && rua->avi->v_height != 0
                 : rua->mp4 != NULL ? rua->mp4->v_width != 0 && rua->mp4->v_height != 0
                                    : rua->ts->v_width != 0 && rua->ts->v_height != 0;
    if (known) {
        return;
    }
    int w = 0, h = 0;
    avc_parse_video_size(codec, data, len, &w, &h);
    if (w <= 0 || h <= 0) {
        return;
    }
    if (rua->avi != NULL) {
        rua->avi->v_width = w;
        rua->avi->v_height = h;
        avi_update_header(rua->avi);
    } else if (rua->mp4 != NULL) {
        rua->mp4->v_width = (uint32_t)w;
        rua->mp4->v_height = (uint32_t)h;
    } else {
        rua->ts->v_width = (uint32_t)w;
        rua->ts->v_height = (uint32_t)h;
    }
}

static int ckp_write_video_frame(RUA *rua, int codec, uint8_t *data, int len, uint32_t ts);

// Appends bytes to the held run, growing its buffer; false when out of
// memory (the run is then dropped).
static bool ckp_lead_append(RUA *rua, const uint8_t *data, int len)
{
    if (rua->lead_len + len > rua->lead_cap) {
        int cap = rua->lead_len + len + 4096;
        uint8_t *p = (uint8_t *)realloc(rua->lead, (size_t)cap);
        if (p == NULL) {
            rua->lead_len = 0;
            return false;
        }
        rua->lead = p;
        rua->lead_cap = cap;
    }
    memcpy(rua->lead + rua->lead_len, data, (size_t)len);
    rua->lead_len += len;
    return true;
}

// The connection's first frame: it works (its failure reconnects at once)
// and the stream is up.
static void ckp_media_arrived(RUA *rua)
{
    if (!rua->got_media) {
        rua->got_media = 1;
        ckp_keep_up(rua->keep, rua->src->name);
    }
}

// False (said once a file) for media that come before the ready event has
// declared the open file's media: the file takes nothing before its header
// tells what it holds.
static bool ckp_media_declared(RUA *rua, const char *kind)
{
    if (rua->declared) {
        return true;
    }
    if (!rua->early_said && ckp_has_writer(rua)) {
        rua->early_said = 1;
        char masked[512];
        log_print(LOG_WARN, "%s, %s: %s before the stream was ready, left out of %s\r\n",
                  "ckp_media_declared", url_mask_password(rua->url, masked, sizeof(masked)), kind,
                  rua->file_path);
    }
    return false;
}

int ckp_video_data(RUA *rua, int codec, uint8_t *data, int len, uint32_t ts)
{
    if (rua->src_ctx == NULL) {
        return -1;
    }
    if (!ckp_media_declared(rua, "video")) {
        return -1;
    }
    ckp_media_arrived(rua);
    bool avc = codec_is_avc(codec);
    if (avc && !(rua->flags & RUA_FLAG_PS_DONE)) {
        ckp_capture_param_sets(rua, codec, data, len);
    }
    // Sources hand parameter sets and SEI over as frames of their own (an
    // RTP aggregation packet ahead of a key frame): they open the next
    // picture's frame, so that every writer stores one access unit with one
    // time.
    if (avc && !avc_frame_has_pic(data, len, codec)) {
        if (rua->lead_len + len > RUA_LEAD_MAX) {
            log_print(LOG_WARN, "%s, %d bytes without a picture dropped\r\n", "ckp_video_data",
                      rua->lead_len + len);
            rua->lead_len = 0;
            return 0;
        }
        ckp_lead_append(rua, data, len);
        return 0;
    }
    if (avc && rua->lead_len > 0) {
        bool joined = ckp_lead_append(rua, data, len); // the picture joins the units held
        int n = rua->lead_len;
        rua->lead_len = 0;
        if (joined) {
            return ckp_write_video_frame(rua, codec, rua->lead, n, ts);
        }
    }
    return ckp_write_video_frame(rua, codec, data, len, ts);
}

// A unit's place in an access unit: 1 a slice, 2 a parameter set, 0 other.
static int ckp_unit_kind(int codec, const uint8_t *unit, int len)
{
    if (codec == VIDEO_CODEC_H264) {
        int t = avc_nalu_type(unit, len);
        return t >= 1 && t <= 5 ? 1 : t == H264_NAL_SPS || t == H264_NAL_PPS ? 2 : 0;
    }
    int t = hevc_nalu_type(unit, len);
    return t >= 0 && t <= 31 ? 1 : t >= HEVC_NAL_VPS && t <= HEVC_NAL_PPS ? 2 : 0;
}

// Parameter sets that a sliced encoder's payloader repeats between the
// slices of one picture would, where they stand, start a new access unit
// for every reader (two pictures with one time in MPEG-TS): they move to
// the picture's front, a repeat of a set already there is dropped. The
// frame is left as it is when no set follows a slice.
static void ckp_hoist_sets(RUA *rua, int codec, uint8_t **data, int *len)
{
    struct {
        const uint8_t *p;
        int n, kind;
    } units[64];
    int count = 0, first_slice = -1;
    bool late_set = false;
    const uint8_t *p = *data;
    int left = *len;
    while (left > 0 && count < 64) {
        int sc = 0, ul = 0;
        const uint8_t *next = avc_nalu_split(p, left, &sc, &ul);
        if (next == NULL) {
            return;
        }
        const uint8_t *unit = next - ul;
        int kind = ckp_unit_kind(codec, unit, ul);
        if (kind == 1 && first_slice < 0) {
            first_slice = count;
        }
        late_set |= kind == 2 && first_slice >= 0;
        units[count++] = {unit, ul, kind};
        left -= (int)(next - p);
        p = next;
    }
    if (!late_set || left > 0) {
        return; // nothing to move, or more units than this takes apart
    }
    if (*len > rua->hoist_cap) {
        uint8_t *b = (uint8_t *)realloc(rua->hoist, (size_t)*len);
        if (b == NULL) {
            return;
        }
        rua->hoist = b;
        rua->hoist_cap = *len;
    }
    int out = 0;
    auto put = [&](int i) {
        memcpy(rua->hoist + out, units[i].p, (size_t)units[i].n);
        out += units[i].n;
    };
    for (int i = 0; i < first_slice; i++) {
        put(i);
    }
    for (int i = first_slice; i < count; i++) {
        if (units[i].kind != 2) {
            continue;
        }
        bool seen = false;
        for (int j = 0; j < i && !seen; j++) {
            seen = units[j].kind == 2 && units[j].n == units[i].n &&
                   memcmp(units[j].p, units[i].p, (size_t)units[i].n) == 0;
        }
        if (!seen) {
            put(i);
        }
    }
    for (int i = first_slice; i < count; i++) {
        if (units[i].kind != 2) {
            put(i);
        }
    }
    *data = rua->hoist;
    *len = out;
}

// The frames counted in the status file are those that reached the disk:
// none a failed write lost. MP4 holds its samples until their fragment is
// flushed (every half second): they are counted then, or at the close of
// a file whose writes held (held is true then).
static void ckp_count_held(RUA *rua, bool held)
{
    if (held) {
        ckp_keep_frames(rua->keep, rua->held_frames, rua->held_bytes);
    }
    rua->held_frames = 0;
    rua->held_bytes = 0;
}

static void ckp_count_frame(RUA *rua, int len)
{
    if (ckp_writer_failed(rua)) {
        ckp_count_held(rua, false);
        return;
    }
    if (rua->mp4 == NULL) {
        ckp_keep_frame(rua->keep, len);
        return;
    }
    rua->held_frames++;
    rua->held_bytes += (uint64_t)len;
    if (rua->mp4->flush_ms != rua->held_flush) {
        rua->held_flush = rua->mp4->flush_ms;
        ckp_count_held(rua, rua->mp4->flushed);
    }
}

static int ckp_write_video_frame(RUA *rua, int codec, uint8_t *data, int len, uint32_t ts)
{
    if (codec_is_avc(codec)) {
        ckp_hoist_sets(rua, codec, &data, &len);
    }
    bool at_key = codec_switches_at_key(codec);
    bool key = video_frame_is_key(data, len, codec);
    ckp_switch_before(rua, len, true, at_key, key);
    if (!ckp_has_writer(rua)) {
        return -1;
    }
    ckp_learn_size(rua, codec, data, len);
    int ret;
    if (rua->avi != NULL) {
        rua->avi->v_taken = rua->v_taken;
        ret = avi_write_video(rua->avi, data, len, ts, key ? 1 : 0);
    } else if (rua->mp4 != NULL) {
        rua->mp4->v_taken = rua->v_taken;
        ret = g_ckav->mp4_write_video(rua->mp4, data, len, ts, key ? 1 : 0);
    } else if (rua->ts->has_video) {
        rua->ts->v_taken = rua->v_taken;
        ret = ts_write_video(rua->ts, data, len, ts, key ? 1 : 0);
    } else {
        ret = -1; // video the transport stream does not declare (Motion-JPEG)
    }
    if (ret >= 0) {
        ckp_count_frame(rua, len);
    }
    if (rua->backoff_ms != 0 && ret >= 0 && !ckp_writer_failed(rua) &&
        (int32_t)(sys_os_get_ms() - rua->reopen_at) >= (int32_t)rua->backoff_ms) {
        rua->backoff_ms = 0; // the file has held as long as we waited: the disk is back
    }
    ckp_switch_after(rua, at_key);
    return ret;
}

// Writes one audio frame (received, or AAC from the encoder) and checks
// the limits after it.
static int ckp_write_audio(RUA *rua, uint8_t *data, int len, uint32_t ts)
{
    bool at_key = codec_switches_at_key(rua->video_codec);
    ckp_switch_before(rua, len, false, at_key, false);
    if (!ckp_has_writer(rua) || !ckp_writer_has_audio(rua)) {
        return -1; // no writer, or audio the file does not declare
    }
    int ret;
    if (rua->avi != NULL && rua->avi->a_codec == AVI_FMT_G726 && rua->avi->a_bits >= 2 &&
        rua->avi->a_bits <= 5 && len <= (int)sizeof(rua->g726_buf)) {
        // RTP's G.726 packing is not the one AVI players read.
        g726_repack_for_avi(data, rua->g726_buf, len, rua->avi->a_bits);
        ret = avi_write_audio(rua->avi, rua->g726_buf, len);
    } else if (rua->avi != NULL) {
        ret = avi_write_audio(rua->avi, data, len);
    } else if (rua->mp4 != NULL) {
        ret = g_ckav->mp4_write_audio(rua->mp4, data, len, ts);
    } else if (rua->ts->a_codec == TS_FMT_AAC) {
        ret = ts_write_audio(rua->ts, data, len, ts);
    } else {
        ret = -1;
    }
    if (ret >= 0) {
        ckp_count_frame(rua, len);
    }
    ckp_switch_after(rua, at_key && ckp_has_writer(rua) && ckp_writer_has_video(rua));
    return ret;
}

int ckp_audio_data(RUA *rua, uint8_t *data, int len, uint32_t ts)
{
    if (!ckp_media_declared(rua, "audio")) {
        return -1;
    }
    ckp_media_arrived(rua);
    if (rua->adec != NULL) {
        return rua->adec->decode(data, len, AV_NOPTS_VALUE) ? 0 : -1;
    }
    if (ckp_drain_audio(rua, data, len, ts)) {
        return 0;
    }
    return ckp_write_audio(rua, data, len, ts);
}
