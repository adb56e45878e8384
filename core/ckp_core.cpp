// This file implements the core's lifecycle: start-up order, the task
// thread that consumes source events and the orderly stop.
#include "core/ckp_core.h"

#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include "base/log.h"
#include "base/sys_buf.h"
#include "base/sys_os.h"
#include "base/util.h"
#include "core/rua.h"
#include "http/http_msg.h"

CKP_GLOBALS g_ckp;

// The task thread only hands events on: what ends a connection goes to
// the stream's supervisor, which does the restarts. Nothing here waits on
// the network or sleeps.
static void *ckp_task_thread(void *arg)
{
    (void)arg;
    CKP_MSG msg;
    while (ckp_running()) {
        if (hqBufGetTimeout(g_ckp.queue, &msg, 250)) {
            if (msg.type == CKP_MSG_EXIT) {
                break;
            }
            // Once castkeep stops, no source is started again.
            if (msg.type == CKP_MSG_EVENT && !sys_os_stop_pending()) {
                ckp_rua_event(rua_get_by_index(msg.rua_index), msg.event, msg.conn);
            }
        }
    }
    while (!hqBufIsEmpty(g_ckp.queue)) {
        hqBufGet(g_ckp.queue, &msg);
    }
    LOGF(LOG_INFO, "exit");
    __atomic_store_n(&g_ckp.task_running, 0, __ATOMIC_SEQ_CST);
    return NULL;
}

bool ckp_start(const char *config_path)
{
    printf("Corvel castkeep %s\r\n", CKP_VERSION);
    g_ckp.cfg.log_enable = 0;
    g_ckp.cfg.log_level = 0;
    g_ckp.cfg.status_file[0] = '\0';
    ckp_free_streams(&g_ckp.cfg);
    if (config_path == NULL || config_path[0] == '\0') {
        config_path = CKP_DEFAULT_CONFIG;
    }
    log_init("castkeep.log");
    if (!ckp_read_config(config_path, &g_ckp.cfg)) {
        printf("Read config file %s failed!!!\r\n", config_path);
        LOGF(LOG_ERROR, "read config file %s failed", config_path);
        return false;
    }
    if (g_ckp.cfg.log_enable) {
        log_set_level(g_ckp.cfg.log_level);
        // A camera that stays down or refuses the password fails the same
        // way at every attempt: its WARN and ERROR lines are written once a
        // minute with a count, not at every attempt. Progress lines carry
        // the attempt's figures and are written as they come.
        log_set_collapse(LOG_WARN, CKP_LOG_COLLAPSE_MS);
        ckp_log_config_notes(&g_ckp.cfg);
    } else {
        log_close();
    }
    return ckp_start1() != 0;
}

// Descriptors one stream may hold at once: RTSP control, tunnel and four
// UDP ports, TLS and HTTP probes, the file, its index and the file kept
// open for sound after a switch; with room to spare.
#define CKP_FDS_PER_STREAM 16
#define CKP_FDS_BASE 64

// Raises the soft limit of open descriptors to what the configured streams
// may need, as far as the hard limit allows.
static void ckp_raise_fd_limit(int streams)
{
    struct rlimit rl;
    rlim_t need = (rlim_t)CKP_FDS_BASE + (rlim_t)streams * CKP_FDS_PER_STREAM;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= need) {
        return;
    }
    rlim_t cur = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max != RLIM_INFINITY && rl.rlim_max < need ? rl.rlim_max : need;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur < need) {
        LOGF(LOG_WARN, "open files limited to %lu, %d streams may need %lu",
             (unsigned long)(rl.rlim_cur > cur ? rl.rlim_cur : cur), streams, (unsigned long)need);
    }
}

int ckp_start1(void)
{
    int streams = g_ckp.cfg.max_streams > 0 ? g_ckp.cfg.max_streams : CKP_STREAMS_DEFAULT;
    // Two slots a stream, four at least (three messages, as ever with the
    // default two streams): a source thread seldom waits for the task
    // thread to take an event.
    uint32_t slots = streams > 2 ? (uint32_t)streams * 2 : 4;
    g_ckp.queue = hqCreate(slots, sizeof(CKP_MSG), HQ_PUT_WAIT | HQ_GET_WAIT);
    if (g_ckp.queue == NULL) {
        LOGF(LOG_ERROR, "create queue failed");
        return 0;
    }
    __atomic_or_fetch(&g_ckp.run_flags, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&g_ckp.task_running, 1, __ATOMIC_SEQ_CST);
    if (sys_thread_start(&g_ckp.task, ckp_task_thread, NULL, "ckp_task_thread") != 0) {
        // Without it no source event would be taken: nothing is started.
        __atomic_store_n(&g_ckp.task_running, 0, __ATOMIC_SEQ_CST);
        __atomic_and_fetch(&g_ckp.run_flags, (uint8_t)~1u, __ATOMIC_RELEASE);
        return 0;
    }
    // Every HTTP and RTSP parser of the process shares these pools. A
    // stream holds at most two messages at once (the tunnel's GET answer
    // and the message being handled), each of at most HTTP_MAX_LINES
    // header and body lines: the pools hold twice what the streams can
    // take (8 a stream), and every session gives all back when it closes.
    sys_buf_init((uint32_t)streams * 8);
    rua_pool_init(streams);
    ckp_raise_fd_limit(streams);
    src_global_init(g_ckp.cfg.log_level); // the libraries the sources use log through ours
    http_msg_buf_init(streams * 8);
    ckp_init_all(g_ckp.cfg.streams);
    ckp_keep_start(g_ckp.cfg.status_file);
    return 1;
}

void ckp_stop(void)
{
    __atomic_and_fetch(&g_ckp.run_flags, (uint8_t)~1u, __ATOMIC_RELEASE);
    // Every source stuck in a connect or a wait for an answer (a frozen
    // server) gives up now, all at once, rather than one after another as
    // each is stopped below.
    sys_os_stop_raise();
    CKP_MSG msg = {CKP_MSG_EXIT, 0, 0, 0};
    // Sources may keep filling the queue after the task thread has left:
    // the exit message is offered in bounded steps, and not at all once
    // the task thread is gone.
    bool queued = g_ckp.queue == NULL;
    while (!queued) {
        queued = hqBufPutTimeout(g_ckp.queue, &msg, 100);
        if (!queued && __atomic_load_n(&g_ckp.task_running, __ATOMIC_SEQ_CST) == 0) {
            break;
        }
    }
    sys_thread_join(&g_ckp.task);
    // Every stream stops at once: each supervisor stops its own source
    // (a TEARDOWN, a closing wait), side by side; then each is joined.
    for (int i = 0; i < rua_pool_size(); i++) {
        RUA *rua = rua_get_by_index(i);
        if (rua != NULL && (rua->flags & RUA_FLAG_USED)) {
            ckp_sup_quit(rua);
        }
    }
    for (int i = 0; i < rua_pool_size(); i++) {
        ckp_rua_free(rua_get_by_index(i));
    }
    ckp_finish_wait(); // every MP4 recording rewritten before the exit
    ckp_keep_stop();   // the last status says every stream is down
    hqDelete(g_ckp.queue);
    g_ckp.queue = NULL;
    rua_pool_deinit();
    http_msg_buf_deinit();
    sys_buf_deinit();
    ckp_free_streams(&g_ckp.cfg);
    log_print(LOG_DEBUG, "ckp_stop finished");
    log_close();
}
