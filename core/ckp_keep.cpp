// This file implements the housekeeper: a thread of its own that keeps each
// stream's recordings within its retention settings (ckp_keep_list.cpp),
// and a second one that writes the status file, so that neither ever holds
// up a receive thread and the status is written on time whatever
// retention does.
#include "core/ckp_keep.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/sys_os.h"
#include "core/ckp_keep_int.h"
#include "core/rua.h"

// Recording code registers a stream with ckp_keep_open and then reports file names, connection
// changes and frames through the returned slot. Names and states change under g_keep_lock, which
// also guards the sets and folders, while frame counters are updated atomically without it. The
// keeper loops over keep_pass, and the status thread copies the slots under the lock and formats
// the copy after releasing it. Streams are opened before ckp_keep_start so that it can see whether
// limits exist, and ckp_keep_stop comes last because it joins the threads and clears the tables.
KEEP_STREAM g_keep_slots[CKP_STREAMS_LIMIT];
// Slots refer to a set by its index here, and a set refers to its folder by its index in
// g_keep_dirs, so entries must not move while they are in use.
KEEP_SET g_keep_sets[CKP_STREAMS_LIMIT];
KEEP_DIR g_keep_dirs[CKP_STREAMS_LIMIT];
pthread_mutex_t g_keep_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;        // wakes the keeper
static pthread_cond_t g_status_cond = PTHREAD_COND_INITIALIZER; // wakes the status writer
static pthread_t g_tid, g_status_tid;
// This flag and g_status_running are read and written without the lock, so ckp_keep_start and
// ckp_keep_stop must not run at the same time.
static bool g_running;               // the keeper thread exists
static bool g_status_running;        // the status thread exists
static bool g_started;               // ckp_keep_start ran: opens report sets themselves
static bool g_run;                   // the threads keep going
static bool g_status_dirty;          // a state changed since the last write
// Set before the threads are created and cleared after they are joined, which is why the status
// thread can read it without the lock.
static char g_status_path[PATH_MAX]; // status file, "" none
static bool g_status_failed;         // the last write failed (logged once)

// Returns a pointer into path, not a copy: "a/b.mp4" gives "b.mp4", a path without a slash comes
// back whole, and one ending in a slash gives "".
static const char *keep_base(const char *path)
{
    const char *s = strrchr(path, '/');
    return s != NULL ? s + 1 : path;
}

// ---- slots ----

static bool keep_wants_limits(const KEEP_STREAM *k)
{
    return k->keep_days > 0 || k->keep_mb > 0 || k->min_free_mb > 0;
}

// Limits are kept once the stream's folder exists (it may come after the
// start: a disk mounted late).
static bool keep_has_limits(const KEEP_STREAM *k)
{
    return k->dir_known && keep_wants_limits(k);
}

// The keeper lock must be held, since g_status_dirty is shared with the status thread. The flag
// outlives the signal, so a change reported while that thread is busy writing is still seen at its
// next check.
static void keep_wake(bool status_change)
{
    if (status_change) {
        g_status_dirty = true;
        pthread_cond_signal(&g_status_cond);
    }
    pthread_cond_signal(&g_cond);
}

// Finds or makes the folder and the set of slot k; keeper lock held.
void keep_bind(KEEP_STREAM *k)
{
    // A bound slot stays bound. When the folder is still missing, set remains -1 and a later call
    // tries again from the start.
    if (k->set >= 0) {
        return;
    }
    if (!k->dir_known) {
        struct stat st;
        if (stat(k->dir, &st) != 0) {
            return;
        }
        // Device and inode identify the folder, not its spelling: streams saving to "rec" and
        // "./rec" share one entry and so can share a set.
        k->dir_dev = st.st_dev;
        k->dir_ino = st.st_ino;
        k->dir_known = 1;
    }
    int d = -1, free_d = -1;
    // One scan looks for a match and remembers the first free entry on the way; the free one is
    // used only if the whole table holds no match.
    for (int i = 0; i < CKP_STREAMS_LIMIT && d < 0; i++) {
        if (g_keep_dirs[i].used && g_keep_dirs[i].dev == k->dir_dev &&
            g_keep_dirs[i].ino == k->dir_ino) {
            d = i;
        } else if (!g_keep_dirs[i].used && free_d < 0) {
            free_d = i;
        }
    }
    if (d < 0) {
        if (free_d < 0) {
            return; // one a stream at most: cannot happen
        }
        d = free_d;
        KEEP_DIR *nd = &g_keep_dirs[d];
        memset(nd, 0, sizeof(*nd));
        str_copy(nd->path, sizeof(nd->path), k->dir);
        nd->dev = k->dir_dev;
        nd->ino = k->dir_ino;
        nd->used = 1;
    }
    int s = -1, free_s = -1;
    for (int i = 0; i < CKP_STREAMS_LIMIT && s < 0; i++) {
        const KEEP_SET *o = &g_keep_sets[i];
        // ext is compared as a pointer, so callers must pass the same string object for the same
        // container. Equal text at two addresses would make two sets. The host is compared by
        // content.
        if (o->used && o->dir == d && o->ext == k->ext && strcmp(o->host, k->host) == 0) {
            s = i;
        } else if (!o->used && free_s < 0) {
            free_s = i;
        }
    }
    if (s < 0) {
        if (free_s < 0) {
            return;
        }
        s = free_s;
        KEEP_SET *ns = &g_keep_sets[s];
        memset(ns, 0, sizeof(*ns));
        ns->dir = d;
        str_copy(ns->host, sizeof(ns->host), k->host);
        ns->ext = k->ext;
        ns->used = 1;
    }
    k->set = s;
}

// Streams of one host and one container in one folder make names nobody
// can tell apart: their recordings are one set to retention, each
// stream's limits apply to all of it, and no stream's open files are ever
// deleted. One WARN a set names them all; keeper lock held.
static void keep_report_set(int s)
{
    KEEP_SET *set = &g_keep_sets[s];
    char list[CKP_STREAMS_LIMIT * 4 + 16];
    int members[CKP_STREAMS_LIMIT];
    int n = 0;
    for (int i = 0; i < CKP_STREAMS_LIMIT; i++) {
        if (g_keep_slots[i].used && g_keep_slots[i].set == s) {
            members[n++] = i;
        }
    }
    // The member count is the memory of what was reported: two streams warn once, a third joining
    // warns again with all three, and a call with an unchanged count stays silent.
    if (n < 2 || n == set->reported) {
        return;
    }
    set->reported = n;
    size_t o = 0;
    for (int i = 0; i < n; i++) {
        // Members 0, 2 and 5 give the separators "", ", " and " and ", hence the text "0, 2 and
        // 5".
        const char *sep = i == 0 ? "" : i == n - 1 ? " and " : ", ";
        o += (size_t)snprintf(list + o, sizeof(list) - o, "%s%d", sep, members[i]);
    }
    log_print(LOG_WARN,
              "%s, streams %s record %s files of host %s into %s under the same names: retention "
              "treats them as one set",
              "ckp_keep_open", list, set->ext, set->host, g_keep_slots[members[0]].dir);
}

// Fills the slot at index and returns a pointer into the static table, which the caller must not
// free. An index out of range gives NULL, which the reporting functions accept and ignore. The
// pointers kind and ext are stored as they are, so their strings must outlive the slot.
KEEP_STREAM *ckp_keep_open(int index, const CKP_STREAM *entry, const char *host, const char *ext,
                           const char *kind)
{
    if (index < 0 || index >= CKP_STREAMS_LIMIT) {
        return NULL;
    }
    KEEP_STREAM *k = &g_keep_slots[index];
    pthread_mutex_lock(&g_keep_lock);
    memset(k, 0, sizeof(*k));
    k->index = index;
    url_mask_password(entry->url, k->url, sizeof(k->url));
    k->kind = kind;
    k->ext = ext;
    str_copy(k->savepath, sizeof(k->savepath), entry->savepath);
    // dir needs a path that stat can take, so an empty savepath becomes "."; savepath itself keeps
    // the configured text for the status.
    str_copy(k->dir, sizeof(k->dir), entry->savepath[0] != '\0' ? entry->savepath : ".");
    str_copy(k->host, sizeof(k->host), host);
    k->keep_days = entry->keep_days > 0 ? entry->keep_days : 0;
    k->keep_mb = entry->keep_mb > 0 ? entry->keep_mb : 0;
    k->min_free_mb = entry->min_free_mb > 0 ? entry->min_free_mb : 0;
    // Zero is a valid set index, so the cleared slot needs -1 to count as unbound; otherwise
    // keep_bind would return at once and leave it in set 0.
    k->set = -1;
    k->check_due = 1;
    k->started_ms = sys_os_get_ms();
    keep_bind(k);
    // Must precede keep_report_set, which counts used slots only and would miss this stream.
    // Before ckp_keep_start the report is left to that function, so that one warning names all
    // members.
    k->used = 1;
    if (g_started && k->set >= 0) {
        keep_report_set(k->set); // a stream opened late joins its set
    }
    keep_wake(true);
    pthread_mutex_unlock(&g_keep_lock);
    return k;
}

void ckp_keep_lock(void)
{
    pthread_mutex_lock(&g_keep_lock);
}

void ckp_keep_unlock(void)
{
    pthread_mutex_unlock(&g_keep_lock);
}

// Stores the base name with the keeper lock held; a NULL path clears the entry. Only a change of
// the current file queues a created name, makes a check due and wakes the threads.
static void keep_set_name_locked(KEEP_STREAM *k, int which, const char *path)
{
    const char *base = path != NULL ? keep_base(path) : "";
    str_copy(k->names[which], sizeof(k->names[which]), base);
    if (which == KEEP_FILE_CURRENT) {
        if (base[0] != '\0') {
            // The keeper adds it to the set's list at its next pass.
            if (k->created_n < KEEP_CREATED_MAX) {
                str_copy(k->created[k->created_n], sizeof(k->created[0]), base);
                k->created_n++;
            } else {
                // With KEEP_CREATED_MAX names waiting, the new one is not queued; the flag records
                // that the list is incomplete.
                k->created_lost = 1;
            }
        }
        k->check_due = 1;
        keep_wake(true);
    }
}

void ckp_keep_set_name(KEEP_STREAM *k, int which, const char *path)
{
    if (k == NULL || which < 0 || which >= KEEP_FILE_SLOTS) {
        return;
    }
    // The pending name is stored without locking here, so the caller must already hold the lock
    // through ckp_keep_lock. Locking again would deadlock, as the mutex is not recursive.
    if (which == KEEP_FILE_PENDING) {
        keep_set_name_locked(k, which, path);
        return;
    }
    pthread_mutex_lock(&g_keep_lock);
    keep_set_name_locked(k, which, path);
    pthread_mutex_unlock(&g_keep_lock);
}

void ckp_keep_frame(KEEP_STREAM *k, int len)
{
    // len must not be negative: the cast would turn it into a huge unsigned count.
    ckp_keep_frames(k, 1, (uint64_t)len);
}

void ckp_keep_frames(KEEP_STREAM *k, uint32_t frames, uint64_t bytes)
{
    if (k == NULL || frames == 0) {
        return;
    }
    // Atomic updates let a receive thread count frames without waiting for the keeper lock. They
    // are relaxed, so a snapshot may hold the bytes of a frame that its frame count does not
    // include yet.
    __atomic_add_fetch(&k->bytes, bytes, __ATOMIC_RELAXED);
    __atomic_add_fetch(&k->frames, frames, __ATOMIC_RELAXED);
    __atomic_store_n(&k->last_frame_ms, sys_os_get_ms(), __ATOMIC_RELAXED);
    __atomic_store_n(&k->got_frame, 1, __ATOMIC_RELAXED);
}

static void keep_set_up(KEEP_STREAM *k, int up, bool failed, const char *kind)
{
    if (k == NULL) {
        return;
    }
    pthread_mutex_lock(&g_keep_lock);
    if (kind != NULL) {
        k->kind = kind; // an http camera found to tunnel RTSP after all
    }
    if (failed) {
        k->last_error = (int64_t)time(NULL);
    }
    // Reporting an unchanged state wakes nobody, but a failure always does, because last_error has
    // changed even if the stream was already down. A new kind alone waits for the next status
    // write.
    if (k->up != up || failed) {
        k->up = up;
        keep_wake(true);
    }
    pthread_mutex_unlock(&g_keep_lock);
}

void ckp_keep_up(KEEP_STREAM *k, const char *kind)
{
    keep_set_up(k, 1, false, kind);
}

void ckp_keep_down(KEEP_STREAM *k)
{
    keep_set_up(k, 0, true, NULL);
}

void ckp_keep_error(KEEP_STREAM *k)
{
    if (k != NULL) {
        // Passes the present state back in, so a failed write updates the error time and the
        // status without marking the connection down.
        keep_set_up(k, __atomic_load_n(&k->up, __ATOMIC_RELAXED), true, NULL);
    }
}

void ckp_keep_reconnect(KEEP_STREAM *k)
{
    if (k != NULL) {
        __atomic_add_fetch(&k->reconnects, 1, __ATOMIC_RELAXED);
    }
}

void ckp_keep_switched(KEEP_STREAM *k)
{
    if (k != NULL) {
        __atomic_add_fetch(&k->switches, 1, __ATOMIC_RELAXED);
    }
}

// ---- status ----

bool keep_escape_label(const char *value, char *out, size_t size)
{
    size_t o = 0;
    for (const char *p = value; *p != '\0'; p++) {
        const char *rep = *p == '\\' ? "\\\\" : *p == '"' ? "\\\"" : *p == '\n' ? "\\n" : NULL;
        size_t n = rep != NULL ? 2 : 1;
        // Keeps one byte for the terminator. With size 4, "abc" fits exactly, while ab followed by
        // a quote needs 2 + 2 bytes and fails, leaving out empty rather than cut inside an escape.
        if (o + n >= size) {
            out[0] = '\0';
            return false;
        }
        if (rep != NULL) {
            memcpy(out + o, rep, 2);
        } else {
            out[o] = *p;
        }
        o += n;
    }
    out[o] = '\0';
    return true;
}

// One family of the status: its HELP and TYPE lines.
static void keep_family(FILE *fp, const char *name, const char *type, const char *help)
{
    fprintf(fp, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// label="value" with the value escaped (cut to nothing when it cannot be).
static void keep_label(FILE *fp, const char *name, const char *value)
{
    // Sized for a value of PATH_MAX in which every character doubles. Being static, it is shared
    // by all calls, so two status writes must not run at once. The leading comma below relies on a
    // label having been written before.
    static char esc[2 * PATH_MAX + 8];
    keep_escape_label(value, esc, sizeof(esc));
    fprintf(fp, ",%s=\"%s\"", name, esc);
}

bool keep_write_status(FILE *fp, const KEEP_STREAM *slots, int count, uint32_t now_ms)
{
    keep_family(fp, "castkeep_stream_info", "gauge",
                "Configured stream: source kind, URL (password masked), container and folder.");
    for (int i = 0; i < count; i++) {
        const KEEP_STREAM *k = &slots[i];
        if (!k->used) {
            continue;
        }
        fprintf(fp, "castkeep_stream_info{stream=\"%d\"", k->index);
        keep_label(fp, "kind", k->kind);
        keep_label(fp, "url", k->url);
        keep_label(fp, "format", k->ext);
        keep_label(fp, "savepath", k->savepath);
        fprintf(fp, "} 1\n");
    }
    keep_family(fp, "castkeep_stream_file_info", "gauge",
                "File being written by the stream (absent between connections).");
    for (int i = 0; i < count; i++) {
        const KEEP_STREAM *k = &slots[i];
        if (k->used && k->names[KEEP_FILE_CURRENT][0] != '\0') {
            fprintf(fp, "castkeep_stream_file_info{stream=\"%d\"", k->index);
            keep_label(fp, "file", k->names[KEEP_FILE_CURRENT]);
            fprintf(fp, "} 1\n");
        }
    }
    typedef double (*KEEP_VALUE)(const KEEP_STREAM *k, uint32_t now_ms);
    // Each row is one metric family. The loop below goes through families first and streams second
    // because the text format wants all samples of a family together under its HELP and TYPE
    // lines.
    const struct {
        const char *name, *type, *help;
        KEEP_VALUE value;
    } fams[] = {
        {"castkeep_stream_up", "gauge", "1 while the source's connection delivers media, else 0.",
         [](const KEEP_STREAM *k, uint32_t) { return (double)k->up; }},
        {"castkeep_stream_recorded_bytes_total", "counter", "Bytes of media that reached the files.",
         [](const KEEP_STREAM *k, uint32_t) { return (double)k->bytes; }},
        {"castkeep_stream_recorded_frames_total", "counter",
         "Video and audio frames that reached the files.",
         [](const KEEP_STREAM *k, uint32_t) { return (double)k->frames; }},
        {"castkeep_stream_file_switches_total", "counter", "Switches to a new file at a limit.",
         [](const KEEP_STREAM *k, uint32_t) { return (double)k->switches; }},
        {"castkeep_stream_reconnects_total", "counter", "Connections to the source started again.",
         [](const KEEP_STREAM *k, uint32_t) { return (double)k->reconnects; }},
        {"castkeep_stream_deleted_files_total", "counter",
         "Recordings deleted by keep_days, keep_mb or min_free_mb.",
         [](const KEEP_STREAM *k, uint32_t) { return (double)k->deleted; }},
        {"castkeep_stream_last_error_timestamp_seconds", "gauge",
         "Unix time of the last failed or ended connection or failed write, 0 for none.",
         [](const KEEP_STREAM *k, uint32_t) { return (double)k->last_error; }},
        {"castkeep_stream_last_frame_age_seconds", "gauge",
         "Seconds since the last frame was written (since the start before the first).",
         [](const KEEP_STREAM *k, uint32_t now) {
             uint32_t since = k->got_frame ? k->last_frame_ms : k->started_ms;
             // Unsigned subtraction survives the wrap of the millisecond clock: since = 4294967000
             // and now = 1704 give 2000 ms, printed as 2 seconds.
             return (double)(uint32_t)(now - since) / 1000.0;
         }},
    };
    for (const auto &fam : fams) {
        keep_family(fp, fam.name, fam.type, fam.help);
        for (int i = 0; i < count; i++) {
            const KEEP_STREAM *k = &slots[i];
            if (k->used) {
                // Fifteen digits keep large counters whole: 123456789012 prints as such, where
                // plain %g would give 1.23457e+11.
                fprintf(fp, "%s{stream=\"%d\"} %.15g\n", fam.name, k->index, fam.value(k, now_ms));
            }
        }
    }
    // The stream's error flag is sticky, so this one test covers the fprintf calls above.
    return !ferror(fp);
}

// A consistent copy of the slots for writing; keeper lock held.
static void keep_snapshot(KEEP_STREAM *out)
{
    for (int i = 0; i < CKP_STREAMS_LIMIT; i++) {
        const KEEP_STREAM *k = &g_keep_slots[i];
        KEEP_STREAM *s = &out[i];
        memset(s, 0, sizeof(*s));
        s->used = k->used;
        if (!k->used) {
            continue;
        }
        s->index = k->index;
        s->kind = k->kind;
        s->ext = k->ext;
        str_copy(s->url, sizeof(s->url), k->url);
        str_copy(s->savepath, sizeof(s->savepath), k->savepath);
        str_copy(s->names[KEEP_FILE_CURRENT], sizeof(s->names[KEEP_FILE_CURRENT]),
                 k->names[KEEP_FILE_CURRENT]);
        // ckp_keep_stop clears g_run before its last write, so that file shows every stream as
        // down although the slots still hold their last state.
        s->up = g_run ? k->up : 0;
        s->last_error = k->last_error;
        s->started_ms = k->started_ms;
        s->bytes = __atomic_load_n(&k->bytes, __ATOMIC_RELAXED);
        s->frames = __atomic_load_n(&k->frames, __ATOMIC_RELAXED);
        s->switches = __atomic_load_n(&k->switches, __ATOMIC_RELAXED);
        s->reconnects = __atomic_load_n(&k->reconnects, __ATOMIC_RELAXED);
        s->deleted = __atomic_load_n(&k->deleted, __ATOMIC_RELAXED);
        s->last_frame_ms = __atomic_load_n(&k->last_frame_ms, __ATOMIC_RELAXED);
        s->got_frame = __atomic_load_n(&k->got_frame, __ATOMIC_RELAXED);
    }
}

// Writes the status under a temporary name in the same folder and renames
// it over the status file, so that a reader never sees half a file.
static void keep_status_write(void)
{
    static KEEP_STREAM snap[CKP_STREAMS_LIMIT]; // the housekeeper's own
    pthread_mutex_lock(&g_keep_lock);
    keep_snapshot(snap);
    // Cleared under the same lock as the copy: a change made after it sets the flag again and
    // causes another write instead of being lost.
    g_status_dirty = false;
    pthread_mutex_unlock(&g_keep_lock);
    char tmp[PATH_MAX + 16];
    snprintf(tmp, sizeof(tmp), "%s.tmp", g_status_path);
    FILE *fp = fopen(tmp, "w");
    bool ok = fp != NULL;
    int err = errno;
    if (ok) {
        // The clock is read after the snapshot. A time taken before it could be older than the
        // last frame, and the unsigned age would wrap to more than four million seconds.
        ok = keep_write_status(fp, snap, CKP_STREAMS_LIMIT, sys_os_get_ms());
        ok = fflush(fp) == 0 && ok;
        err = errno;
        // The call stands left of the && so that the file is closed even after an earlier failure.
        // Only a fully written and closed file is renamed; otherwise the temporary one is removed
        // and the previous status stays.
        ok = fclose(fp) == 0 && ok;
        ok = ok && rename(tmp, g_status_path) == 0;
        if (!ok) {
            err = errno;
            unlink(tmp);
        }
    }
    if (!ok && !g_status_failed) {
        KEEP_LOG(LOG_ERROR, "cannot write the status file %s: %s", g_status_path, strerror(err));
    }
    // A success resets the flag, so each new run of failures is logged once.
    g_status_failed = !ok;
}

bool keep_running(void)
{
    return __atomic_load_n(&g_run, __ATOMIC_RELAXED);
}

static void keep_deadline(struct timespec *ts, uint32_t ms)
{
    clock_gettime(CLOCK_MONOTONIC, ts); // a step of the system time holds up nothing
    ts->tv_sec += ms / 1000;
    ts->tv_nsec += (long)(ms % 1000) * 1000000L;
    // Both parts are below one second, so one carry is enough: 10.7 s plus 2500 ms gives 12 s and
    // 1.2e9 ns, which becomes 13.2 s.
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_sec++;
        ts->tv_nsec -= 1000000000L;
    }
}

// Retention: a pass over every set at every file switch and at least every
// KEEP_CHECK_MS.
static void *keep_thread(void *arg)
{
    (void)arg;
    pthread_mutex_lock(&g_keep_lock);
    while (g_run) {
        pthread_mutex_unlock(&g_keep_lock);
        keep_pass();
        pthread_mutex_lock(&g_keep_lock);
        // A signal sent while keep_pass ran found nobody waiting, so the due flags are checked
        // before sleeping and lead straight to another pass. Streams without limits or without a
        // known folder do not count here; they must not keep the loop from waiting.
        bool more = false;
        for (int i = 0; i < CKP_STREAMS_LIMIT && !more; i++) {
            more = g_keep_slots[i].used && g_keep_slots[i].check_due &&
                   keep_has_limits(&g_keep_slots[i]);
        }
        if (g_run && !more) {
            struct timespec ts;
            keep_deadline(&ts, KEEP_CHECK_MS);
            pthread_cond_clockwait(&g_cond, &g_keep_lock, CLOCK_MONOTONIC, &ts);
        }
    }
    pthread_mutex_unlock(&g_keep_lock);
    return NULL;
}

// The status file: at every change and every KEEP_STATUS_MS, whatever
// retention is busy with. It aims KEEP_STATUS_SLACK_MS early, so that a
// late wake-up or a slow write never leaves more than KEEP_STATUS_MS
// between two rewrites.
static void *keep_status_thread(void *arg)
{
    (void)arg;
    // Dating the last write one full interval back makes the first turn of the loop write at once.
    uint32_t written_at = sys_os_get_ms() - KEEP_STATUS_MS;
    pthread_mutex_lock(&g_keep_lock);
    while (g_run) {
        uint32_t since = sys_os_get_ms() - written_at;
        if (g_status_dirty || since >= KEEP_STATUS_MS - KEEP_STATUS_SLACK_MS) {
            pthread_mutex_unlock(&g_keep_lock);
            // Taken before the write, so that the time spent writing counts towards the next
            // interval.
            written_at = sys_os_get_ms();
            keep_status_write();
            pthread_mutex_lock(&g_keep_lock);
            // Goes back to the checks instead of waiting, because a change or a stop may have been
            // signalled while the lock was released.
            continue;
        }
        struct timespec ts;
        // Cannot go below zero: a since at or above this difference has already taken the branch
        // above.
        keep_deadline(&ts, KEEP_STATUS_MS - KEEP_STATUS_SLACK_MS - since);
        pthread_cond_clockwait(&g_status_cond, &g_keep_lock, CLOCK_MONOTONIC, &ts);
    }
    pthread_mutex_unlock(&g_keep_lock);
    return NULL;
}

void ckp_keep_start(const char *status_file)
{
    if (g_running || g_status_running) {
        return;
    }
    str_copy(g_status_path, sizeof(g_status_path), status_file != NULL ? status_file : "");
    bool limits = false;
    pthread_mutex_lock(&g_keep_lock);
    g_started = true;
    for (int i = 0; i < CKP_STREAMS_LIMIT; i++) {
        // Asks for configured limits, not for a known folder, so that the keeper also starts for a
        // stream whose folder appears later.
        limits |= g_keep_slots[i].used && keep_wants_limits(&g_keep_slots[i]);
        if (g_keep_sets[i].used) {
            keep_report_set(i);
        }
    }
    pthread_mutex_unlock(&g_keep_lock);
    if (!limits && g_status_path[0] == '\0') {
        return;
    }
    // Must be set before the threads are created, since both leave their loops as soon as they
    // find it false.
    __atomic_store_n(&g_run, true, __ATOMIC_RELAXED);
    g_status_failed = false;
    if (limits) {
        if (pthread_create(&g_tid, NULL, keep_thread, NULL) != 0) {
            LOGF(LOG_ERROR, "cannot start the housekeeping thread");
        } else {
            g_running = true;
        }
    }
    if (g_status_path[0] != '\0') {
        if (pthread_create(&g_status_tid, NULL, keep_status_thread, NULL) != 0) {
            LOGF(LOG_ERROR, "cannot start the status thread");
        } else {
            g_status_running = true;
        }
    }
}

void ckp_keep_stop(void)
{
    if (g_running || g_status_running) {
        // Clearing g_run under the lock closes the gap between a thread's check of it and its
        // wait; without the lock the signal could fall in between and the join would last until
        // the timeout.
        pthread_mutex_lock(&g_keep_lock);
        __atomic_store_n(&g_run, false, __ATOMIC_RELAXED);
        pthread_cond_signal(&g_cond);
        pthread_cond_signal(&g_status_cond);
        pthread_mutex_unlock(&g_keep_lock);
        if (g_running) {
            // The lock is released by now, as the threads need it to leave their wait and end.
            pthread_join(g_tid, NULL);
            g_running = false;
        }
        if (g_status_running) {
            pthread_join(g_status_tid, NULL);
            g_status_running = false;
        }
        if (g_status_path[0] != '\0') {
            // Runs after the join because keep_status_write uses a static buffer, and before the
            // slots are cleared because it still needs their contents.
            keep_status_write(); // every stream down
        }
    }
    // Slots are zeroed in place, so streams must have stopped reporting by now: the frame counters
    // do not take this lock, and a late report would write into a cleared slot.
    pthread_mutex_lock(&g_keep_lock);
    for (int i = 0; i < CKP_STREAMS_LIMIT; i++) {
        // Sets own these two lists; they are freed before the memset wipes the pointers. For a set
        // that never had a list, free gets NULL and does nothing.
        free(g_keep_sets[i].files);
        free(g_keep_sets[i].live);
    }
    memset(g_keep_slots, 0, sizeof(g_keep_slots));
    memset(g_keep_sets, 0, sizeof(g_keep_sets));
    memset(g_keep_dirs, 0, sizeof(g_keep_dirs));
    g_status_path[0] = '\0';
    g_started = false;
    pthread_mutex_unlock(&g_keep_lock);
}
