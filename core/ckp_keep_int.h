// What the two files of the housekeeper share: the slots of the streams,
// the folders and sets of recordings, and the keeper lock. Not for other
// modules: they use core/ckp_keep.h.
#ifndef CASTKEEP_CORE_CKP_KEEP_INT_H
#define CASTKEEP_CORE_CKP_KEEP_INT_H

#include <pthread.h>

#include "base/log.h"
#include "core/ckp_keep.h"

// The housekeeper's lines carry its name as their tag, whichever of its
// functions writes them: users look for "ckp_keep, deleted ..." (README).
#define KEEP_LOG(level, fmt, ...) log_print(level, "ckp_keep, " fmt, ##__VA_ARGS__)

#define KEEP_MB (1024ull * 1024ull)
#define KEEP_AHEAD_MS 2000 // keep_mb leaves room for this much more recording

// A folder that recordings go to; read for all its sets at once.
typedef struct {
    int used;
    char path[256]; // as its first stream spells it
    dev_t dev;      // identity of the folder
    ino_t ino;
    int read_done;         // read at least once
    struct timespec mtime; // its modification time before the last read
    uint32_t read_ms;      // sys_os_get_ms of the last read
    uint32_t entries;      // entries seen at the last read
    int lost;              // a file castkeep opened was not seen: read again
} KEEP_DIR;

// One set of recordings: every stream of one host and one container in one
// folder writes names of the same shape. The list is the keeper thread's
// alone; the rest is set once under the keeper lock.
typedef struct {
    int used;
    int dir; // its folder in g_keep_dirs
    char host[KEEP_HOST_MAX];
    const char *ext;
    int reported;     // streams named by the last "one set" WARN
    KEEP_FILE *files; // files[first .. first + count), oldest first
    int first, count, cap;
    uint64_t total;  // bytes of the listed recordings
    KEEP_FILE *live; // entries being written or finished (their keys)
    int live_n, live_cap;
    uint64_t bytes_seen;      // bytes its streams had written at the last pass
    uint32_t bytes_ms;        // sys_os_get_ms of that pass
    uint64_t rate, rate_prev; // bytes per second over the last two passes
    int low_reported;         // the out-of-space ERROR was logged
    int sized;                // entries carry their sizes (keep_mb asks for them)
    int want_sizes;           // some stream of it has keep_mb
} KEEP_SET;

// Slot i belongs to the stream of pool index i. The folders and sets are
// made by keep_bind under g_keep_lock and live until ckp_keep_stop; a set's
// list is the keeper thread's alone.
extern KEEP_STREAM g_keep_slots[CKP_STREAMS_LIMIT];
extern KEEP_SET g_keep_sets[CKP_STREAMS_LIMIT];
extern KEEP_DIR g_keep_dirs[CKP_STREAMS_LIMIT];
extern pthread_mutex_t g_keep_lock;

// Finds or makes the folder and the set of slot k (k->set stays -1 while
// its folder does not exist); keeper lock held.
void keep_bind(KEEP_STREAM *k);
// One pass of retention over every set with limits; the keeper thread's.
// A long pass (a first read of a large folder, thousands of deletions)
// ends early once keep_running() says castkeep stops.
void keep_pass(void);
bool keep_running(void);

#endif
