// This file implements the stream records: their pool, the binding of a
// source (a kind picked from the URL) to each, what its ready events
// declare, the restarts its supervisor runs, and teardown.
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

// Why a URL whose user info reads two ways is not recorded, and the cure.
#define CKP_URL_AMBIGUOUS                                                                          \
    "the user info reads two ways (a host, or an '@' after its '/', '?' or '#' ending a "          \
    "user info): not recorded. Write that '@' as %40, or the '/', '?', '#' of the user "           \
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
        LOGF(LOG_ERROR, "don't have idle rua!!!");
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

// Every frame of every source: video and audio to the recording pipeline.
static int ckp_source_frame(const SRC_FRAME *f, void *user)
{
    RUA *rua = (RUA *)user;
    if (f->media == SRC_MEDIA_AUDIO) {
        return ckp_audio_data(rua, f->data, f->len, f->ts);
    }
    if (!f->taken_set) {
        return ckp_video_data(rua, f->codec, f->data, f->len, f->ts);
    }
    rua->v_taken.at = f->taken;
    rua->v_taken.set = 1;
    int ret = ckp_video_data(rua, f->codec, f->data, f->len, f->ts);
    rua->v_taken.set = 0;
    return ret;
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

static_assert(SRC_PS_MAX == RUA_PS_MAX, "a source's parameter sets fit the stream's cache");

int ckp_source_taken_audio_rate(RUA *rua)
{
    if (rua->src == NULL || rua->src_ctx == NULL || rua->src->taken_audio_rate == NULL) {
        return 0;
    }
    return rua->src->taken_audio_rate(rua->src_ctx);
}

// The source knows (some of) its media: declare them to the writer, with
// the parameter sets it gives.
static void ckp_source_ready(RUA *rua, int event)
{
    SRC_MEDIA m;
    memset(&m, 0, sizeof(m));
    memcpy(m.vps, rua->vps, sizeof(m.vps));
    memcpy(m.sps, rua->sps, sizeof(m.sps));
    memcpy(m.pps, rua->pps, sizeof(m.pps));
    m.vps_len = rua->vps_len;
    m.sps_len = rua->sps_len;
    m.pps_len = rua->pps_len;
    rua->src->describe(rua->src_ctx, event, &m);
    if (m.has_video) {
        rua->video_codec = m.video_codec;
        if (rua->framerate == 0 && m.fps > 0) {
            rua->framerate = m.fps;
        }
        memcpy(rua->vps, m.vps, sizeof(rua->vps));
        memcpy(rua->sps, m.sps, sizeof(rua->sps));
        memcpy(rua->pps, m.pps, sizeof(rua->pps));
        rua->vps_len = m.vps_len;
        rua->sps_len = m.sps_len;
        rua->pps_len = m.pps_len;
        uint8_t extra[3 * RUA_PS_MAX];
        int n = m.sets_given ? ckp_sets_extra(rua, extra) : 0;
        ckp_declare_video(rua, m.video_codec, rua->framerate, m.width, m.height,
                          n > 0 ? extra : NULL, n);
    }
    if (m.has_audio) {
        ckp_declare_audio(rua, m.audio_codec, m.channels, m.sample_rate, m.bits, m.audio_cfg,
                          m.audio_cfg_len);
        if (m.audio_taken) {
            ckp_writer_audio_wall(rua);
        }
    }
    ckp_writer_update_header(rua);
}

static bool is_ready_event(int event)
{
    return src_event_what(event) == SRC_WHAT_READY;
}

// The supervisor connects the stream again ms from now (0: no try due).
static void ckp_retry_in(RUA *rua, uint32_t ms)
{
    uint32_t at = 0;
    if (ms != UINT32_MAX) {
        at = sys_os_get_ms() + ms;
        at = at != 0 ? at : 1;
    }
    if (rua->sup.lock_ok) {
        pthread_mutex_lock(&rua->sup.lock);
    }
    rua->retry_at = at;
    if (rua->sup.lock_ok) {
        pthread_cond_signal(&rua->sup.cond);
        pthread_mutex_unlock(&rua->sup.lock);
    }
}

#define CKP_NO_RETRY UINT32_MAX

// No file can be opened for the stream (its folder missing or read-only,
// a full disk): its source waits, stopped, while the supervisor tries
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
    LOGF(LOG_WARN, "%s: no file can be opened in %s (%s): trying again in %u s, or as soon as %s",
         url_mask_password(rua->url, masked, sizeof(masked)), folder, ckp_folder_cause(cause),
         rua->backoff_ms / 1000, when);
    ckp_retry_in(rua, CKP_NO_RETRY);
    __atomic_store_n(&rua->file_wait, state, __ATOMIC_RELEASE);
    ckp_sup_wake(rua);
}

int ckp_notify_callback(int event, void *user)
{
    RUA *rua = (RUA *)user;
    LOGF(LOG_DEBUG, "event %s (%d)", src_event_name(event), event);
    CKP_MSG msg = {CKP_MSG_EVENT, rua_get_index(rua), event,
                   __atomic_load_n(&rua->conn, __ATOMIC_ACQUIRE)};
    // A full queue is waited on in steps, so that a stop of this source (or
    // of the core) never waits for this thread while it waits for the queue.
    while (!hqBufPutTimeout(g_ckp.queue, &msg, 100)) {
        if (__atomic_load_n(&rua->stopping, __ATOMIC_ACQUIRE) || !ckp_running()) {
            LOGF(LOG_ERROR, "hqBufPut failed");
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
    ckp_source_ready(rua, event);
    if (rua->vps_len > 0 || rua->sps_len > 0 || rua->pps_len > 0) {
        ckp_write_param_sets(rua);
    }
    rua->declared = 1; // frames may go to the file from now on
    return 0;
}

bool ckp_rua_start_source(RUA *rua)
{
    if (rua->src == NULL || rua->src_ctx == NULL) {
        return false;
    }
    if (ckp_sup_quitting(rua)) {
        return true; // stopping: the supervisor stops the source for good
    }
    // Events still queued from the connection before are not acted on.
    __atomic_add_fetch(&rua->conn, 1, __ATOMIC_ACQ_REL);
    SRC_SINK sink = {ckp_source_frame, ckp_notify_callback, rua};
    return rua->src->start(rua->src_ctx, &sink, rua->url, rua->user, rua->pass);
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
        snprintf(why, (size_t)size,
                 "the URL has %d characters, more than the %d castkeep holds: "
                 "not recorded",
                 (int)entry->url_too_long, (int)sizeof(entry->url) - 1);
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

RUA *ckp_init(CKP_STREAM *entry, SRC_PICK *picked)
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
        LOGF(LOG_ERROR, "%s: %s", masked, why);
        printf("castkeep : %s : %s\r\n", masked, why);
        if (picked != NULL) {
            src_pick_free(picked);
        }
        return NULL;
    }
    RUA *rua = rua_get_idle();
    if (rua == NULL) {
        LOGF(LOG_ERROR, "rua_get_idle return null");
        if (picked != NULL) {
            src_pick_free(picked);
        }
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

    // The kind of source is picked once, here (an http(s) URL by asking
    // the camera what it serves), unless the start-up picked it already.
    SRC_PICK pick;
    if (picked != NULL) {
        pick = *picked;
    } else {
        src_pick(rua->url, rua->user, rua->pass, &pick);
    }
    rua->probe_answered = pick.answered;
    rua->src = pick.ops;
    if (rua->src == NULL) {
        LOGF(LOG_ERROR, "invalid url %s", masked);
        rua_set_idle(rua);
        return NULL;
    }
    char host[KEEP_HOST_MAX];
    if (!ckp_file_host(rua->url, host)) {
        src_pick_free(&pick);
        rua_set_idle(rua);
        return NULL;
    }
    // The housekeeper starts once every stream is open: the stream, and
    // its first file, are known to it before it looks at any folder. The
    // stream keeps its place in the configuration whatever the streams
    // before it became.
    int place = ckp_entry_place(entry);
    rua->keep = ckp_keep_open(place >= 0 ? place : rua_get_index(rua), entry, host,
                              ckp_file_ext(rua->filefmt), rua->src->name);
    // Without a file (its folder missing: a disk not mounted yet, a full
    // disk) the stream waits for one rather than being dropped.
    bool have_file = ckp_rua_open_file(rua);
    rua->src_ctx = rua->src->create();
    // A stream that waits for its folder connects again once it has a
    // file: the probe's stream would be stale by then.
    if (rua->src_ctx != NULL && have_file && pick.conn != NULL && rua->src->adopt != NULL) {
        rua->src->adopt(rua->src_ctx, &pick);
    }
    src_pick_free(&pick);
    if (rua->src_ctx == NULL) {
        ckp_rua_stop_write(rua);
        rua_set_idle(rua);
        LOGF(LOG_ERROR, "new failed");
        return NULL;
    }
    rua_set_online(rua);
    if (!ckp_sup_start(rua)) {
        ckp_rua_free(rua);
        return NULL;
    }
    if (!have_file) {
        ckp_file_wait(rua, RUA_FILE_WAIT);
    }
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

typedef struct {
    CKP_STREAM *entry;
    SRC_PICK pick;
    SYS_THREAD thread;
    int probed; // pick holds the probe's answer
} CKP_START_PROBE;

static void *ckp_start_probe(void *arg)
{
    CKP_START_PROBE *p = (CKP_START_PROBE *)arg;
    src_pick(p->entry->url, p->entry->user, p->entry->pass, &p->pick);
    return NULL;
}

void ckp_init_all(CKP_STREAM *streams)
{
    int n = 0;
    for (CKP_STREAM *s = streams; s != NULL; s = s->next) {
        n++;
    }
    CKP_START_PROBE *probes = n > 0 ? (CKP_START_PROBE *)calloc((size_t)n, sizeof(*probes)) : NULL;
    // The cameras whose kind a probe tells are asked all at once: one that
    // takes its time (booting, or never answering) holds up the start of
    // the streams after it by no more than its own probe.
    int i = 0;
    for (CKP_STREAM *s = streams; s != NULL && probes != NULL; s = s->next, i++) {
        char text[160];
        const SRC_OPS *kind = src_by_scheme(s->url);
        probes[i].entry = s;
        if (kind != NULL && kind->probe != NULL &&
            ckp_url_refusal(s, text, (int)sizeof(text)) == NULL) {
            probes[i].probed =
                sys_thread_start(&probes[i].thread, ckp_start_probe, &probes[i], __func__) == 0;
        }
    }
    i = 0;
    for (CKP_STREAM *s = streams; s != NULL; s = s->next, i++) {
        SRC_PICK *picked = NULL;
        if (probes != NULL && probes[i].probed) {
            sys_thread_join(&probes[i].thread);
            picked = &probes[i].pick;
        }
        if (ckp_init(s, picked) == NULL) {
            char masked[512];
            LOGF(LOG_ERROR, "ckp_init failed, %s",
                 url_mask_password(s->url, masked, sizeof(masked)));
        }
    }
    free(probes);
}

// What the shared message pools hold free at a restart: a leak shows as a
// falling count.
static void ckp_log_pools(void)
{
    LOGF(LOG_DEBUG, "pools idle: msg %u, net %u, hdrv %u", http_msg_idle_num(), net_buf_idle_num(),
         hdrv_buf_idle_num());
}

// Stops the stream's source; its events give up meanwhile.
void ckp_stop_source(RUA *rua)
{
    __atomic_store_n(&rua->stopping, 1, __ATOMIC_RELEASE);
    if (rua->src_ctx != NULL) {
        rua->src->stop(rua->src_ctx);
    }
    __atomic_store_n(&rua->stopping, 0, __ATOMIC_RELEASE);
}

// The camera answered its late probe as another kind (an RTSP-over-HTTP
// tunnel): the stream records through that kind from now on. False when
// its source cannot be made (the old one then goes on trying).
static bool ckp_switch_kind(RUA *rua, const SRC_OPS *ops, const char *why, const char *masked)
{
    void *ctx = ops->create();
    if (ctx == NULL) {
        LOGF(LOG_ERROR, "new failed");
        return false;
    }
    if (why != NULL) {
        LOGF(LOG_INFO, "%s is %s", masked, why);
    } else {
        LOGF(LOG_INFO, "%s is recorded as %s", masked, ops->name);
    }
    rua->src->release(rua->src_ctx);
    rua->src_ctx = ctx;
    rua->src = ops;
    return true;
}

// Stops the source, finishes the file and starts the source again (a
// source picked by a probe that nobody answered asks again what the
// camera serves); a start that fails is tried again after
// RUA_RESTART_RETRY_MS.
static void ckp_reconn(RUA *rua)
{
    char masked[1024];
    url_mask_password(rua->url, masked, sizeof(masked));
    // "rtsp_reconn, ...": the restarts of each kind, as the log has named them.
    log_print(LOG_DEBUG, "%s_reconn, %s, %s", rua->src->name, masked, rua->user);
    ckp_stop_source(rua);
    ckp_log_pools();
    ckp_rua_stop_write(rua);
    // A reconnected camera may have been reconfigured: its next files get
    // the parameter sets it sends then, never stale ones.
    rua->flags &= (uint8_t)~RUA_FLAG_PS_DONE;
    rua->vps_len = rua->sps_len = rua->pps_len = 0;
    ckp_retry_in(rua, CKP_NO_RETRY);
    if (rua->src->probe != NULL && !rua->probe_answered) {
        // The camera gave no HTTP answer when it was probed (still booting):
        // ask again what it serves.
        SRC_PICK pick;
        pick.ops = rua->src;
        pick.answered = 0;
        pick.conn = NULL;
        pick.conn_free = NULL;
        pick.why = NULL;
        rua->src->probe(rua->url, rua->user, rua->pass, &pick);
        rua->probe_answered = pick.answered;
        if (pick.ops != NULL && pick.ops != rua->src &&
            ckp_switch_kind(rua, pick.ops, pick.why, masked)) {
            src_pick_free(&pick);
            ckp_reconn(rua);
            return;
        }
        if (rua->src->adopt != NULL) {
            rua->src->adopt(rua->src_ctx, &pick); // the stream itself: recorded from it
        }
        src_pick_free(&pick);
    }
    if (!ckp_rua_start_source(rua)) {
        LOGF(LOG_ERROR, "%s_start failed. %s", rua->src->name, masked);
        ckp_retry_in(rua, RUA_RESTART_RETRY_MS);
    }
}

void ckp_rua_restart(RUA *rua)
{
    ckp_keep_reconnect(rua->keep);
    ckp_reconn(rua);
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

// True for the events that end a connection, or say that its credentials
// were refused: the stream's supervisor acts on them.
static bool ckp_event_for_supervisor(int event)
{
    SRC_WHAT what = src_event_what(event);
    return what == SRC_WHAT_STOPPED || what == SRC_WHAT_CONNFAIL || what == SRC_WHAT_NODATA ||
           what == SRC_WHAT_AUTHFAILED;
}

void ckp_rua_event(RUA *rua, int event, uint32_t conn)
{
    if (rua == NULL || !(rua->flags & RUA_FLAG_USED) || !ckp_event_for_supervisor(event)) {
        return;
    }
    ckp_sup_post(rua, event, conn);
}

void ckp_rua_ended(RUA *rua, int event)
{
    if (!(rua->flags & RUA_FLAG_USED) || __atomic_load_n(&rua->file_wait, __ATOMIC_ACQUIRE) != 0) {
        return; // a stream waiting for a file connects once it has one
    }
    SRC_WHAT what = src_event_what(event);
    if (what == SRC_WHAT_AUTHFAILED) {
        rua->auth_refused = 1;
        return;
    }
    // The source is stopped first: a frame it hands on meanwhile would
    // count for the connection that ended (the status, the back-off).
    ckp_stop_source(rua);
    ckp_keep_down(rua->keep);
    uint32_t wait = ckp_reconnect_wait(rua);
    if (wait == 0) {
        ckp_rua_restart(rua);
        ckp_sup_pause(rua, RUA_RESTART_PAUSE_MS);
        return;
    }
    char masked[1024];
    LOGF(LOG_INFO, "%s: connecting again in %u.%u s (%u failed in a row)",
         url_mask_password(rua->url, masked, sizeof(masked)), wait / 1000, wait % 1000 / 100,
         (unsigned)rua->failed);
    ckp_rua_halt(rua);
    ckp_retry_in(rua, wait);
}

// A stream waiting for a file: its source stopped, a file tried when the
// back-off or the folder's free space says so, and the source started once
// one is open.
void ckp_rua_file_retry(RUA *rua)
{
    if (__atomic_load_n(&rua->file_wait, __ATOMIC_ACQUIRE) == RUA_FILE_WAIT_HALT) {
        ckp_rua_halt(rua);
        ckp_keep_down(rua->keep); // frames that came meanwhile had no file
        rua->flags &= (uint8_t)~RUA_FLAG_PS_DONE;
        rua->vps_len = rua->sps_len = rua->pps_len = 0;
        __atomic_store_n(&rua->file_wait, RUA_FILE_WAIT, __ATOMIC_RELEASE);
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
        LOGF(LOG_ERROR, "source start failed. %s",
             url_mask_password(rua->url, masked, sizeof(masked)));
        ckp_retry_in(rua, RUA_RESTART_RETRY_MS);
    }
}

void ckp_rua_free(RUA *rua)
{
    if (rua == NULL || !(rua->flags & RUA_FLAG_USED)) {
        return;
    }
    ckp_sup_quit(rua);
    ckp_sup_join(rua);
    __atomic_store_n(&rua->stopping, 1, __ATOMIC_RELEASE);
    if (rua->src_ctx != NULL) {
        rua->src->release(rua->src_ctx);
        rua->src_ctx = NULL;
    }
    ckp_rua_stop_write(rua);
    free(rua->lead);
    rua->lead = NULL;
    free(rua->hoist);
    rua->hoist = NULL;
    rua_set_idle(rua);
}
