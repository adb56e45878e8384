// This file implements the stream records: their pool, the binding of a
// source to each, the reaction to source events (restarts), and teardown.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "base/hqueue.h"
#include "base/log.h"
#include "base/ppstack.h"
#include "base/sys_buf.h"
#include "base/util.h"
#include "bitstream/nalu.h"
#include "core/ckp_core.h"
#include "core/rua.h"
#include "core/source.h"
#include "http/http_msg.h"

#define HTTP_PROBE_TIMEOUT_MS 5000
// Why a URL whose user info reads two ways is not recorded, and the cure.
#define CKP_URL_AMBIGUOUS                                                                   \
    "the user info reads two ways (a host, or an '@' after its '/', '?' or '#' ending a "  \
    "user info): not recorded. Write that '@' as %40, or the '/', '?', '#' of the user "   \
    "info as %2F, %3F, %23"

static PPSN_CTX *g_rua_fl = NULL;
static PPSN_CTX *g_rua_ul = NULL;

static int g_rua_count = 0; // records in the pool

void rua_pool_init(int count)
{
    if (g_rua_fl == NULL) {
        g_rua_fl = pps_ctx_fl_init((uint32_t)count, sizeof(RUA), true);
        g_rua_ul = pps_ctx_ul_init(g_rua_fl, true);
        __atomic_store_n(&g_rua_count, g_rua_fl != NULL ? count : 0, __ATOMIC_SEQ_CST);
    }
}

// Read by the task thread, which starts before the pool is made.
int rua_pool_size(void)
{
    return __atomic_load_n(&g_rua_count, __ATOMIC_SEQ_CST);
}

void rua_pool_deinit(void)
{
    pps_ul_free(g_rua_ul);
    g_rua_ul = NULL;
    pps_fl_free(g_rua_fl);
    g_rua_fl = NULL;
    __atomic_store_n(&g_rua_count, 0, __ATOMIC_SEQ_CST);
}

RUA *rua_get_idle(void)
{
    RUA *rua = (RUA *)pps_fl_pop(g_rua_fl);
    if (rua == NULL) {
        log_print(LOG_ERROR, "%s, don't have idle rua!!!\r\n", "rua_get_idle");
        return NULL;
    }
    memset(rua, 0, sizeof(RUA));
    return rua;
}

void rua_set_online(RUA *rua)
{
    pps_ctx_ul_add(g_rua_ul, rua);
    rua->flags |= RUA_FLAG_USED;
}

void rua_set_idle(RUA *rua)
{
    if (rua->flags & RUA_FLAG_USED) {
        pps_ctx_ul_del(g_rua_ul, rua);
    }
    memset(rua, 0, sizeof(RUA));
    pps_fl_push(g_rua_fl, rua);
}

int rua_get_index(RUA *rua)
{
    return pps_get_index(g_rua_fl, rua);
}

RUA *rua_get_by_index(int index)
{
    return (RUA *)pps_get_node_by_index(g_rua_fl, (uint32_t)index);
}

static long ckp_mjpeg_video_cb(uint8_t *data, int len, void *user)
{
    return ckp_video_data((RUA *)user, VIDEO_CODEC_JPEG, data, len, get_clock_ts(90000));
}

static void ckp_mjpeg_notify_cb(int event, void *user)
{
    ckp_notify_callback(event, user);
}

static int ckp_rtsp_video_cb(uint8_t *data, int len, uint32_t ts, uint16_t seq, void *user)
{
    RUA *rua = (RUA *)user;
    return ckp_video_data(rua, rua->video_codec, data, len, ts);
}

static int ckp_rtsp_audio_cb(uint8_t *data, int len, uint32_t ts, uint16_t seq, void *user)
{
    return ckp_audio_data((RUA *)user, data, len, ts);
}

static void ckp_rtsp_notify_cb(int event, void *user)
{
    ckp_notify_callback(event, user);
}

// The cached VPS, SPS and PPS one after the other into extra (room for
// three sets); returns the length.
static int ckp_sets_extra(const RUA *rua, uint8_t *extra)
{
    int n = 0;
    memcpy(extra + n, rua->vps, (size_t)rua->vps_len);
    n += rua->vps_len;
    memcpy(extra + n, rua->sps, (size_t)rua->sps_len);
    n += rua->sps_len;
    memcpy(extra + n, rua->pps, (size_t)rua->pps_len);
    n += rua->pps_len;
    return n;
}

// The RTSP session is playing: declare its media to the writer and take
// the parameter sets of its session description.
static void ckp_rtsp_ready(RUA *rua)
{
    CRtspClient *c = rua->rtsp;
    rua->video_codec = c->video_codec;
    bool got = false;
    if (c->video_codec == VIDEO_CODEC_H264) {
        got = rtsp_get_h264_params(c, rua->sps, &rua->sps_len, rua->pps, &rua->pps_len);
    } else if (c->video_codec == VIDEO_CODEC_H265) {
        got = rtsp_get_h265_params(c, rua->vps, &rua->vps_len, rua->sps, &rua->sps_len, rua->pps,
                                   &rua->pps_len);
    }
    uint8_t extra[3 * RUA_PS_MAX];
    int n = got ? ckp_sets_extra(rua, extra) : 0;
    ckp_declare_video(rua, c->video_codec, rua->framerate, c->jpeg_w, c->jpeg_h, extra, n);
    ckp_declare_audio(rua, c->audio_codec, c->channels, c->sample_rate, c->bits, c->aac_cfg,
                      c->aac_cfg_len);
    ckp_writer_update_header(rua);
}

// RTMP stamps are milliseconds on the stream's own time line; the writers
// take video in 90 kHz and audio in samples.
static int ckp_rtmp_video_cb(uint8_t *data, int len, int64_t ms, void *user)
{
    RUA *rua = (RUA *)user;
    return ckp_video_data(rua, rua->video_codec, data, len, (uint32_t)(uint64_t)(ms * 90));
}

static int ckp_rtmp_audio_cb(uint8_t *data, int len, int64_t ms, void *user)
{
    RUA *rua = (RUA *)user;
    int64_t rate = rua->rtmp != NULL ? rua->rtmp->sample_rate : 44100;
    return ckp_audio_data(rua, data, len, (uint32_t)(uint64_t)(ms * rate / 1000));
}

static void ckp_rtmp_notify_cb(int event, void *user)
{
    ckp_notify_callback(event, user);
}

static int ckp_srt_video_cb(uint8_t *data, int len, uint32_t ts, void *user)
{
    RUA *rua = (RUA *)user;
    rua->v_taken.at = rua->srt->give_taken;
    rua->v_taken.set = 1;
    int ret = ckp_video_data(rua, rua->srt->video_codec, data, len, ts);
    rua->v_taken.set = 0;
    return ret;
}

static int ckp_srt_audio_cb(uint8_t *data, int len, uint32_t ts, void *user)
{
    return ckp_audio_data((RUA *)user, data, len, ts);
}

static void ckp_srt_notify_cb(int event, void *user)
{
    ckp_notify_callback(event, user);
}

// Copies a parameter set of the RTMP source into a cache of the rua.
static void ckp_take_set(uint8_t *cache, int32_t *cache_len, const uint8_t *set, int len)
{
    *cache_len = 0;
    if (len > 0 && len <= RUA_PS_MAX) {
        memcpy(cache, set, (size_t)len);
        *cache_len = len;
    }
}

// The RTMP stream's video or audio configuration is known: declare it.
// A medium the stream lacks is not declared (no empty track stands in).
static void ckp_rtmp_ready(RUA *rua, int event)
{
    CRtmpClient *c = rua->rtmp;
    if (event == RTMP_EVE_VIDEOREADY) {
        rua->video_codec = c->video_codec;
        if (rua->framerate == 0 && c->framerate >= 1 && c->framerate < 1000) {
            rua->framerate = (int32_t)c->framerate;
        }
        rua->vps_len = 0;
        if (c->video_codec == VIDEO_CODEC_H265) {
            ckp_take_set(rua->vps, &rua->vps_len, c->vcfg.vps, c->vcfg.vps_len);
        }
        ckp_take_set(rua->sps, &rua->sps_len, c->vcfg.sps, c->vcfg.sps_len);
        ckp_take_set(rua->pps, &rua->pps_len, c->vcfg.pps, c->vcfg.pps_len);
        uint8_t extra[3 * RUA_PS_MAX];
        int n = ckp_sets_extra(rua, extra);
        ckp_declare_video(rua, c->video_codec, rua->framerate, c->width, c->height, extra, n);
    } else {
        ckp_declare_audio(rua, c->audio_codec, c->channels, c->sample_rate, 16, c->aac_cfg,
                          c->aac_cfg_len);
    }
    ckp_writer_update_header(rua);
}

// The SRT source knows a stream of its transport stream: declare it to
// the writer. Video comes with the connection's first parameter sets.
// The source reports video and audio one after the other before any frame.
static void ckp_srt_ready(RUA *rua, int event)
{
    CSrtClient *c = rua->srt;
    if (event == SRT_EVE_VIDEOREADY) {
        rua->video_codec = c->video_codec;
        if (rua->framerate == 0) {
            rua->framerate = (int)c->frame_rate;
        }
        uint8_t extra[3 * SRT_PS_MAX];
        int n = 0;
        bool hevc = c->video_codec == VIDEO_CODEC_H265;
        if (c->sps_len > 0 && c->pps_len > 0 && (!hevc || c->vps_len > 0)) {
            struct {
                uint8_t *cache;
                int32_t *cache_len;
                const uint8_t *set;
                int len;
            } sets[3] = {{rua->vps, &rua->vps_len, c->vps, hevc ? c->vps_len : 0},
                         {rua->sps, &rua->sps_len, c->sps, c->sps_len},
                         {rua->pps, &rua->pps_len, c->pps, c->pps_len}};
            for (auto &s : sets) {
                memcpy(s.cache, s.set, (size_t)s.len); // SRT_PS_MAX < RUA_PS_MAX
                *s.cache_len = s.len;
                memcpy(extra + n, s.set, (size_t)s.len);
                n += s.len;
            }
        }
        ckp_declare_video(rua, c->video_codec, rua->framerate, 0, 0, extra, n);
    } else {
        ckp_declare_audio(rua, c->audio_codec, c->channels, c->sample_rate, 16, c->audio_cfg,
                          c->audio_cfg_len);
        // The source stamps sound with the time it was taken (as
        // re-encoded sound is stamped): the writers lay it beside the
        // pictures by that time.
        ckp_writer_audio_wall(rua);
    }
    ckp_writer_update_header(rua);
}

static bool is_ready_event(int event)
{
    return src_event_what(event) == SRC_WHAT_READY;
}

// The task thread connects the stream again ms from now.
static void ckp_retry_in(RUA *rua, uint32_t ms)
{
    uint32_t at = sys_os_get_ms() + ms;
    rua->retry_at = at != 0 ? at : 1;
}

// No file can be opened for the stream (its folder missing or read-only,
// a full disk): its source waits, stopped, while the task thread tries
// again after the back-off of failed writes, or as soon as the folder can
// take a file (looked at once a second). One WARN line a try.
void ckp_file_wait(RUA *rua, uint8_t state)
{
    ckp_keep_down(rua->keep);
    ckp_backoff_step(rua);
    const char *folder = rua->savepath[0] != '\0' ? rua->savepath : ".";
    int cause = rua->room_cause;
    const char *when = cause == ENOENT                     ? "it is there"
                       : cause == EROFS || cause == EACCES ? "it is writable"
                                                           : "it has room";
    char masked[1024];
    log_print(LOG_WARN,
              "%s, %s: no file can be opened in %s (%s): trying again in %u s, or as soon as %s\r\n",
              "ckp_file_wait", url_mask_password(rua->url, masked, sizeof(masked)), folder,
              ckp_folder_cause(cause), rua->backoff_ms / 1000, when);
    rua->retry_at = 0;
    __atomic_store_n(&rua->file_wait, state, __ATOMIC_RELEASE);
}

int ckp_notify_callback(int event, void *user)
{
    RUA *rua = (RUA *)user;
    log_print(LOG_DEBUG, "%s, event %s (%d)\r\n", "ckp_notify_callback", src_event_name(event),
              event);
    CKP_MSG msg = {CKP_MSG_EVENT, rua_get_index(rua), event};
    // A full queue is waited on in steps, so that a stop of this source (or
    // of the core) never waits for this thread while it waits for the queue.
    while (!hqBufPutTimeout(g_ckp.queue, &msg, 100)) {
        if (rua->stopping || !(g_ckp.run_flags & 1)) {
            log_print(LOG_ERROR, "%s, hqBufPut failed\r\n", "ckp_notify_callback");
            return -1;
        }
    }
    if (!is_ready_event(event)) {
        return 0;
    }
    if (__atomic_load_n(&rua->file_wait, __ATOMIC_ACQUIRE) != 0) {
        return -1; // the stream waits for a file already (sound ready after video)
    }
    if (!ckp_rua_start_write(rua)) {
        // No file could be opened (a full disk, the folder gone): the
        // stream waits for one, and connects again once it is open.
        ckp_file_wait(rua, RUA_FILE_WAIT_HALT);
        return -1;
    }
    if (event == RTSP_EVE_CONNSUCC && rua->rtsp != NULL) {
        ckp_rtsp_ready(rua);
    } else if ((event == SRT_EVE_VIDEOREADY || event == SRT_EVE_AUDIOREADY) && rua->srt != NULL) {
        ckp_srt_ready(rua, event);
    } else if (event == MJPEG_EVE_CONNSUCC) {
        rua->video_codec = VIDEO_CODEC_JPEG;
        ckp_declare_video(rua, VIDEO_CODEC_JPEG, rua->framerate, 0, 0, NULL, 0);
        ckp_writer_update_header(rua);
    } else if ((event == RTMP_EVE_VIDEOREADY || event == RTMP_EVE_AUDIOREADY) &&
               rua->rtmp != NULL) {
        ckp_rtmp_ready(rua, event);
    }
    if (rua->vps_len > 0 || rua->sps_len > 0 || rua->pps_len > 0) {
        ckp_write_param_sets(rua);
    }
    rua->declared = 1; // frames may go to the file from now on
    return 0;
}

bool ckp_rua_start_source(RUA *rua)
{
    if (rua->rtsp != NULL) {
        rtsp_set_notify_cb(rua->rtsp, ckp_rtsp_notify_cb, rua);
        rtsp_set_audio_cb(rua->rtsp, ckp_rtsp_audio_cb);
        rtsp_set_video_cb(rua->rtsp, ckp_rtsp_video_cb);
        return rtsp_start(rua->rtsp, rua->url, rua->user, rua->pass);
    }
    if (rua->rtmp != NULL) {
        rtmp_set_notify_cb(rua->rtmp, ckp_rtmp_notify_cb, rua);
        rtmp_set_audio_cb(rua->rtmp, ckp_rtmp_audio_cb);
        rtmp_set_video_cb(rua->rtmp, ckp_rtmp_video_cb);
        return rtmp_start(rua->rtmp, rua->url, rua->user, rua->pass);
    }
    if (rua->srt != NULL) {
        srt_set_notify_cb(rua->srt, ckp_srt_notify_cb, rua);
        srt_set_audio_cb(rua->srt, ckp_srt_audio_cb);
        srt_set_video_cb(rua->srt, ckp_srt_video_cb);
        return srt_start(rua->srt, rua->url, rua->user, rua->pass);
    }
    if (rua->mjpeg == NULL) {
        return false;
    }
    mjpeg_set_notify_cb(rua->mjpeg, ckp_mjpeg_notify_cb, rua);
    mjpeg_set_video_cb(rua->mjpeg, ckp_mjpeg_video_cb);
    return mjpeg_start(rua->mjpeg, rua->url, rua->user, rua->pass);
}

// The entry's place among the configured streams (the status file's
// "stream" label), or -1 when it is not one of them.
static int ckp_entry_place(const CKP_STREAM *entry)
{
    int i = 0;
    for (const CKP_STREAM *s = g_ckp.cfg.streams; s != NULL; s = s->next, i++) {
        if (s == entry) {
            return i;
        }
    }
    return -1;
}

// Why the entry's URL is not recorded, or null when it may be.
static const char *ckp_url_refusal(const CKP_STREAM *entry, char *why, int size)
{
    if (entry->url_too_long > 0) {
        snprintf(why, (size_t)size, "the URL has %d characters, more than the %d castkeep holds: "
                 "not recorded", (int)entry->url_too_long, (int)sizeof(entry->url) - 1);
        return why;
    }
    for (const char *c = entry->url; *c != '\0'; c++) {
        if ((unsigned char)*c < 0x20 || *c == 0x7f) {
            return "the URL holds a control character (a line break, a tab, &#10; ...): not "
                   "recorded";
        }
    }
    URL_PARTS parts;
    if (!url_parse(entry->url, &parts)) {
        // Either reading could send the password to a host not meant.
        return CKP_URL_AMBIGUOUS;
    }
    return NULL;
}

RUA *ckp_init(CKP_STREAM *entry)
{
    char masked[512];
    url_mask_password(entry->url, masked, sizeof(masked));
    for (char *c = masked; *c != '\0'; c++) {
        if ((unsigned char)*c < 0x20 || *c == 0x7f) {
            *c = '?'; // one line in the log, whatever the URL holds
        }
    }
    char text[160];
    const char *why = ckp_url_refusal(entry, text, (int)sizeof(text));
    if (why != NULL) {
        log_print(LOG_ERROR, "%s, %s: %s\r\n", "ckp_init", masked, why);
        printf("castkeep : %s : %s\r\n", masked, why);
        return NULL;
    }
    RUA *rua = rua_get_idle();
    if (rua == NULL) {
        log_print(LOG_ERROR, "%s, rua_get_idle return null\r\n", "ckp_init");
        return NULL;
    }
    rua->filefmt = entry->filefmt;
    str_copy(rua->url, sizeof(rua->url), entry->url);
    str_copy(rua->user, sizeof(rua->user), entry->user);
    str_copy(rua->pass, sizeof(rua->pass), entry->pass);
    str_copy(rua->savepath, sizeof(rua->savepath), entry->savepath);
    rua->framerate = entry->framerate;
    rua->recordsize = (uint32_t)entry->recordsize;
    rua->recordtime = (uint32_t)entry->recordtime;
    int32_t cap = entry->reconnect_max > 0 ? entry->reconnect_max : RUA_RECONNECT_MAX_S;
    rua->reconnect_max_ms = (uint32_t)(cap < 3600 ? cap : 3600) * 1000;
    rua->fragment = entry->fragment;
    rua->fragment_duration = entry->fragment_duration;

    if (strncmp(rua->url, "rtsp://", 7) == 0) {
        rua->flags |= RUA_FLAG_RTSP;
    } else if (strncmp(rua->url, "srt://", 6) == 0) {
        rua->flags |= RUA_FLAG_SRT;
    }
    static const char *rtmp_schemes[] = {"rtmp://",   "rtmpt://",  "rtmps://", "rtmpe://",
                                         "rtmpfp://", "rtmpte://", "rtmpts://"};
    for (const char *p : rtmp_schemes) {
        if (strncmp(rua->url, p, strlen(p)) == 0) {
            rua->flags |= RUA_FLAG_RTMP;
        }
    }
    HTTPREQ *probed = NULL; // the probe's connection when it answered with the stream
    if ((strncmp(rua->url, "http://", 7) == 0 || strncmp(rua->url, "https://", 8) == 0)) {
        int ctt = CTT_NULL, status = 0;
        bool ok = http_test(rua->url, rua->user, rua->pass, &ctt, HTTP_PROBE_TIMEOUT_MS, &status,
                            &probed);
        rua->probe_answered = status != 0;
        if (ok && ctt == CTT_RTSP_TUNNELLED) {
            rua->flags |= RUA_FLAG_RTSP;
        } else {
            rua->flags |= RUA_FLAG_MJPEG;
        }
    }
    if (!(rua->flags & (RUA_FLAG_MJPEG | RUA_FLAG_RTSP | RUA_FLAG_RTMP | RUA_FLAG_SRT))) {
        log_print(LOG_ERROR, "%s, invalid url %s\r\n", "ckp_init", masked);
        rua_set_idle(rua);
        return NULL;
    }
    char host[KEEP_HOST_MAX];
    if (!ckp_file_host(rua->url, host)) {
        http_test_conn_free(probed);
        rua_set_idle(rua);
        return NULL;
    }
    // The housekeeper starts once every stream is open: the stream, and
    // its first file, are known to it before it looks at any folder. The
    // stream keeps its place in the configuration whatever the streams
    // before it became.
    int place = ckp_entry_place(entry);
    rua->keep = ckp_keep_open(place >= 0 ? place : rua_get_index(rua), entry, host,
                              ckp_file_ext(rua->filefmt), ckp_keep_kind(rua->flags));
    // Without a file (its folder missing: a disk not mounted yet, a full
    // disk) the stream waits for one rather than being dropped.
    bool have_file = ckp_rua_open_file(rua);
    if (rua->flags & RUA_FLAG_RTSP) {
        rua->rtsp = (CRtspClient *)calloc(1, sizeof(CRtspClient));
        if (rua->rtsp != NULL) {
            rtsp_init(rua->rtsp);
        }
    } else if (rua->flags & RUA_FLAG_RTMP) {
        rua->rtmp = (CRtmpClient *)calloc(1, sizeof(CRtmpClient));
        if (rua->rtmp != NULL) {
            rtmp_init(rua->rtmp);
        }
    } else if (rua->flags & RUA_FLAG_SRT) {
        rua->srt = (CSrtClient *)calloc(1, sizeof(CSrtClient));
        if (rua->srt != NULL) {
            srt_init(rua->srt);
        }
    } else {
        rua->mjpeg = (CMjpegClient *)calloc(1, sizeof(CMjpegClient));
        if (rua->mjpeg != NULL) {
            mjpeg_init(rua->mjpeg);
            // A stream that waits for its folder connects again once it
            // has a file: the probe's stream would be stale by then.
            if (have_file) {
                mjpeg_hand_conn(rua->mjpeg, probed);
                probed = NULL;
            }
        }
    }
    http_test_conn_free(probed);
    if (rua->mjpeg == NULL && rua->rtsp == NULL && rua->rtmp == NULL && rua->srt == NULL) {
        ckp_rua_stop_write(rua);
        rua_set_idle(rua);
        log_print(LOG_ERROR, "%s, new failed\r\n", "ckp_init");
        return NULL;
    }
    if (!have_file) {
        ckp_file_wait(rua, RUA_FILE_WAIT);
    }
    rua_set_online(rua);
    char first[sizeof(rua->file_path)];
    str_copy(first, sizeof(first), rua->file_path);
    if (have_file && !ckp_rua_start_source(rua)) {
        ckp_rua_free(rua);
        return NULL;
    }
    if (have_file) {
        ckp_print_file(rua, first); // a file really started: its source runs
    }
    return rua;
}

// What the shared message pools hold free at a restart: a leak shows as a
// falling count.
static void ckp_log_pools(const char *caller)
{
    log_print(LOG_DEBUG, "%s, pools idle: msg %u, net %u, hdrv %u\r\n", caller,
              http_msg_idle_num(), net_buf_idle_num(), hdrv_buf_idle_num());
}

static void rtsp_reconn(RUA *rua);

// The camera answered its late probe as an RTSP-over-HTTP tunnel: the
// stream records through the RTSP client from now on. False when the
// client cannot be made (the Motion-JPEG source then goes on trying).
static bool ckp_switch_to_rtsp(RUA *rua, const char *masked)
{
    CRtspClient *r = (CRtspClient *)calloc(1, sizeof(CRtspClient));
    if (r == NULL) {
        log_print(LOG_ERROR, "%s, new failed\r\n", "ckp_switch_to_rtsp");
        return false;
    }
    rtsp_init(r);
    log_print(LOG_INFO, "%s, %s is RTSP over HTTP: recorded through its tunnel\r\n",
              "ckp_switch_to_rtsp", masked);
    mjpeg_destroy(rua->mjpeg);
    free(rua->mjpeg);
    rua->mjpeg = NULL;
    rua->rtsp = r;
    rua->flags = (uint8_t)((rua->flags & ~RUA_FLAG_MJPEG) | RUA_FLAG_RTSP);
    rtsp_reconn(rua);
    return true;
}

// Stops whichever source the stream has; its events give up meanwhile.
static void ckp_stop_source(RUA *rua)
{
    rua->stopping = 1;
    if (rua->flags & RUA_FLAG_MJPEG) {
        mjpeg_stop(rua->mjpeg);
    } else if (rua->rtsp != NULL) {
        rtsp_close(rua->rtsp);
    } else if (rua->rtmp != NULL) {
        rtmp_stop(rua->rtmp);
    } else if (rua->srt != NULL) {
        srt_stop(rua->srt);
    }
    rua->stopping = 0;
}

static void mjpeg_reconn(RUA *rua)
{
    CMjpegClient *c = rua->mjpeg;
    char url[512], user[64], pass[64], masked[512];
    str_copy(url, sizeof(url), c->url);
    str_copy(user, sizeof(user), c->user);
    str_copy(pass, sizeof(pass), c->pass);
    log_print(LOG_DEBUG, "%s, %s, %s\r\n", "mjpeg_reconn",
              url_mask_password(url, masked, sizeof(masked)), user);
    ckp_stop_source(rua);
    ckp_log_pools("mjpeg_reconn");
    ckp_rua_stop_write(rua);
    // A reconnected camera may have been reconfigured: its next files get
    // the parameter sets it sends then, never stale ones.
    rua->flags &= (uint8_t)~RUA_FLAG_PS_DONE;
    rua->vps_len = rua->sps_len = rua->pps_len = 0;
    rua->retry_at = 0;
    if (!rua->probe_answered) {
        // The camera gave no HTTP answer when it was probed (still booting):
        // ask again what it serves.
        int ctt = CTT_NULL, status = 0;
        HTTPREQ *probed = NULL;
        bool ok = http_test(url, user, pass, &ctt, HTTP_PROBE_TIMEOUT_MS, &status, &probed);
        rua->probe_answered = status != 0;
        if (ok && ctt == CTT_RTSP_TUNNELLED && ckp_switch_to_rtsp(rua, masked)) {
            return;
        }
        mjpeg_hand_conn(c, probed); // the stream itself: recorded from it
    }
    mjpeg_set_notify_cb(c, ckp_mjpeg_notify_cb, rua);
    mjpeg_set_video_cb(c, ckp_mjpeg_video_cb);
    if (!mjpeg_start(c, url, user, pass)) {
        log_print(LOG_ERROR, "%s, mjpeg_start failed. %s\r\n", "mjpeg_reconn", masked);
        ckp_retry_in(rua, RUA_RESTART_RETRY_MS);
    }
}

// Stops the RTSP or RTMP source, finishes the file and starts the source
// again; a start that fails is tried again after RUA_RESTART_RETRY_MS.
static void ckp_restart(RUA *rua, const char *caller, const char *start_name)
{
    char masked[1024];
    log_print(LOG_DEBUG, "%s, %s, %s\r\n", caller,
              url_mask_password(rua->url, masked, sizeof(masked)), rua->user);
    ckp_stop_source(rua);
    ckp_log_pools(caller);
    ckp_rua_stop_write(rua);
    rua->flags &= (uint8_t)~RUA_FLAG_PS_DONE;
    rua->vps_len = rua->sps_len = rua->pps_len = 0;
    rua->retry_at = 0;
    if (!ckp_rua_start_source(rua)) {
        log_print(LOG_ERROR, "%s, %s failed. %s\r\n", caller, start_name, masked);
        ckp_retry_in(rua, RUA_RESTART_RETRY_MS);
    }
}

static void rtsp_reconn(RUA *rua)
{
    ckp_restart(rua, "rtsp_reconn", "rtsp_start");
}

static void rtmp_reconn(RUA *rua)
{
    ckp_restart(rua, "rtmp_reconn", "rtmp_start");
}

static void srt_reconn(RUA *rua)
{
    ckp_restart(rua, "srt_reconn", "srt_start");
}

// Connects the stream's source again.
static void ckp_rua_restart(RUA *rua)
{
    ckp_keep_reconnect(rua->keep);
    if (rua->flags & RUA_FLAG_MJPEG) {
        mjpeg_reconn(rua);
    } else if (rua->rtsp != NULL) {
        rtsp_reconn(rua);
    } else if (rua->rtmp != NULL) {
        rtmp_reconn(rua);
    } else if (rua->srt != NULL) {
        srt_reconn(rua);
    }
}

// Stops the source and finishes the file until the next try.
static void ckp_rua_halt(RUA *rua)
{
    ckp_stop_source(rua);
    ckp_rua_stop_write(rua);
}

// How long to wait before connecting again after a failed connection: no
// wait after one that delivered media, then growing waits while they keep
// failing, longer ones once credentials were refused.
static uint32_t ckp_reconnect_wait(RUA *rua)
{
    if (rua->got_media) {
        rua->fails = 0;
        rua->failed = 0;
    } else if (rua->failed < 255) {
        rua->failed++;
    }
    rua->got_media = 0;
    bool auth = rua->auth_refused;
    rua->auth_refused = 0;
    uint32_t wait = 0;
    if (rua->fails > 0 || auth) {
        uint32_t base = auth ? RUA_RECONNECT_AUTH_MIN_MS : RUA_RECONNECT_MIN_MS;
        uint32_t cap = rua->reconnect_max_ms;
        if (auth && cap < RUA_RECONNECT_AUTH_MAX_S * 1000) {
            cap = RUA_RECONNECT_AUTH_MAX_S * 1000;
        }
        int shift = rua->fails > 0 ? rua->fails - 1 : 0;
        wait = shift >= 20 || (base << shift) > cap ? cap : base << shift;
    }
    if (rua->fails < 255) {
        rua->fails++;
    }
    return wait;
}

// True for the events of the stream's source that end its connection;
// *auth set for the one that says its credentials were refused.
static bool ckp_event_ends_connection(RUA *rua, int event, bool *auth)
{
    if (rua->flags & RUA_FLAG_MJPEG) {
        *auth = event == MJPEG_EVE_AUTHFAILED;
        return event == MJPEG_EVE_STOPPED || event == MJPEG_EVE_CONNFAIL ||
               event == MJPEG_EVE_NODATA;
    }
    if (rua->rtsp != NULL) {
        *auth = event == RTSP_EVE_AUTHFAILED;
        return event == RTSP_EVE_STOPPED || event == RTSP_EVE_CONNFAIL || event == RTSP_EVE_NODATA;
    }
    if (rua->rtmp != NULL) {
        return event == RTMP_EVE_STOPPED || event == RTMP_EVE_CONNFAIL || event == RTMP_EVE_NODATA;
    }
    if (rua->srt != NULL) {
        return event == SRT_EVE_STOPPED || event == SRT_EVE_CONNFAIL || event == SRT_EVE_NODATA;
    }
    return false;
}

void ckp_rua_event(RUA *rua, int event)
{
    if (rua == NULL || !(rua->flags & RUA_FLAG_USED) ||
        __atomic_load_n(&rua->file_wait, __ATOMIC_ACQUIRE) != 0) {
        return; // a stream waiting for a file connects once it has one
    }
    bool auth = false;
    if (!ckp_event_ends_connection(rua, event, &auth)) {
        if (auth) {
            rua->auth_refused = 1;
        }
        return;
    }
    ckp_keep_down(rua->keep);
    uint32_t wait = ckp_reconnect_wait(rua);
    if (wait == 0) {
        ckp_rua_restart(rua);
        sys_os_sleep_ms(100);
        return;
    }
    char masked[1024];
    log_print(LOG_INFO, "%s, %s: connecting again in %u.%u s (%u failed in a row)\r\n",
              "ckp_rua_event", url_mask_password(rua->url, masked, sizeof(masked)), wait / 1000,
              wait % 1000 / 100, (unsigned)rua->failed);
    ckp_rua_halt(rua);
    ckp_retry_in(rua, wait);
}

// A stream waiting for a file: its source stopped, a file tried when the
// back-off or the folder's free space says so, and the source started once
// one is open.
static void ckp_rua_file_retry(RUA *rua)
{
    if (__atomic_load_n(&rua->file_wait, __ATOMIC_ACQUIRE) == RUA_FILE_WAIT_HALT) {
        ckp_rua_halt(rua);
        ckp_keep_down(rua->keep); // frames that came meanwhile had no file
        rua->flags &= (uint8_t)~RUA_FLAG_PS_DONE;
        rua->vps_len = rua->sps_len = rua->pps_len = 0;
        rua->file_wait = RUA_FILE_WAIT;
    }
    if (!ckp_backoff_due(rua)) {
        return;
    }
    // A folder known not to take a file is not tried (its ERROR would
    // come at every try): the WARN names the cause.
    if (ckp_folder_check(rua) != 0 || !ckp_rua_start_write(rua)) {
        ckp_file_wait(rua, RUA_FILE_WAIT);
        return;
    }
    __atomic_store_n(&rua->file_wait, 0, __ATOMIC_RELEASE);
    rua->backoff_ms = 0;
    rua->got_media = 0;
    if (!ckp_rua_start_source(rua)) {
        char masked[1024];
        log_print(LOG_ERROR, "%s, source start failed. %s\r\n", "ckp_rua_file_retry",
                  url_mask_password(rua->url, masked, sizeof(masked)));
        ckp_retry_in(rua, RUA_RESTART_RETRY_MS);
    }
}

void ckp_rua_retry(RUA *rua)
{
    if (rua == NULL || !(rua->flags & RUA_FLAG_USED)) {
        return;
    }
    if (__atomic_load_n(&rua->file_wait, __ATOMIC_ACQUIRE) != 0) {
        ckp_rua_file_retry(rua);
        return;
    }
    if (rua->retry_at == 0 || (int32_t)(sys_os_get_ms() - rua->retry_at) < 0) {
        return;
    }
    ckp_rua_restart(rua);
}

void ckp_rua_free(RUA *rua)
{
    if (rua == NULL || !(rua->flags & RUA_FLAG_USED)) {
        return;
    }
    rua->stopping = 1;
    if (rua->mjpeg != NULL) {
        mjpeg_destroy(rua->mjpeg);
        free(rua->mjpeg);
        rua->mjpeg = NULL;
    }
    if (rua->rtsp != NULL) {
        rtsp_destroy(rua->rtsp);
        free(rua->rtsp);
        rua->rtsp = NULL;
    }
    if (rua->rtmp != NULL) {
        rtmp_destroy(rua->rtmp);
        free(rua->rtmp);
        rua->rtmp = NULL;
    }
    if (rua->srt != NULL) {
        srt_destroy(rua->srt);
        free(rua->srt);
        rua->srt = NULL;
    }
    ckp_rua_stop_write(rua);
    free(rua->lead);
    rua->lead = NULL;
    free(rua->hoist);
    rua->hoist = NULL;
    rua_set_idle(rua);
}
