// The castkeep process: start, the core task thread, stop, and the bridges
// that route the media libraries' logs into the log file.
#ifndef CASTKEEP_CORE_CKP_CORE_H
#define CASTKEEP_CORE_CKP_CORE_H

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>

#include "base/hqueue.h"
#include "base/sys_wake.h"
#include "core/ckp_config.h"

#define CKP_VERSION "V5.9"
#define CKP_DEFAULT_CONFIG "castkeep.cfg"
#define CKP_LOG_COLLAPSE_MS 60000 // repeated WARN/ERROR lines: one count a minute

#define CKP_MSG_EVENT 1 // a source event for one stream record
#define CKP_MSG_EXIT 10 // leave the task thread

// One event-queue message (16 bytes).
typedef struct {
    int32_t type;      // CKP_MSG_*
    int32_t rua_index; // index of the stream record in its pool; 0 for exit
    int32_t event;     // source event code; 0 for exit
    uint32_t conn;     // the start of the source that sent it (RUA.conn)
} CKP_MSG;

// Core globals, one instance.
typedef struct {
    uint8_t run_flags;         // bit 0: the task thread keeps running
    HQUEUE *queue;             // event queue, 4 slots, waiting both ends
    SYS_THREAD task;           // the task thread, joined by ckp_stop
    volatile int task_running; // 1 while the task thread runs
    CKP_CONFIG cfg;            // log switches and stream entries
} CKP_GLOBALS;

extern CKP_GLOBALS g_ckp;

// The core runs (bit 0 of run_flags, read by every thread).
static inline bool ckp_running(void)
{
    return (__atomic_load_n(&g_ckp.run_flags, __ATOMIC_ACQUIRE) & 1) != 0;
}

// Banner, log, configuration, then ckp_start1; false when the
// configuration cannot be read.
bool ckp_start(const char *config_path);
int ckp_start1(void);
// Stops the task thread, then every stream at once (each supervisor stops
// its source), frees the records and pools, closes the log.
void ckp_stop(void);
// SIGINT/SIGTERM: logs, stops the core and ends the process with status 0.
void sig_handler(int sig);

#endif
