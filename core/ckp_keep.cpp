// This file implements the housekeeper: a thread of its own that deletes
// a stream's oldest recordings as its retention settings ask, and writes
// the status file, so that neither ever holds up a receive thread.
#include "core/ckp_keep.h"

#include <dirent.h>
#include <fcntl.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/log.h"
#include "base/sys_os.h"
#include "core/rua.h"

#define KEEP_MB (1024ull * 1024ull)

static KEEP_STREAM g_slots[CKP_STREAMS_LIMIT];
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static pthread_t g_tid;
static bool g_running;                  // the thread exists
static bool g_run;                      // the thread keeps going
static bool g_status_dirty;             // a state changed since the last write
static char g_status_path[PATH_MAX];    // status file, "" none
static bool g_status_failed;            // the last write failed (logged once)

// ---- names ----

static bool keep_digits(const char **p, int min, int max, long *value)
{
    int n = 0;
    long v = 0;
    while (n < max && (*p)[n] >= '0' && (*p)[n] <= '9') {
        v = v * 10 + ((*p)[n] - '0');
        n++;
    }
    if (n < min) {
        return false;
    }
    *p += n;
    *value = v;
    return true;
}

bool keep_match_name(const char *name, const char *host, const char *ext, time_t *stamp, bool *idx)
{
    size_t hl = strlen(host);
    if (strncmp(name, host, hl) != 0 || name[hl] != '_') {
        return false;
    }
    const char *p = name + hl + 1;
    // YYYY_MM_DD_hh_mm_ss_ then the drawn number.
    static const int widths[6] = {4, 2, 2, 2, 2, 2};
    long f[7];
    for (int i = 0; i < 6; i++) {
        if (!keep_digits(&p, widths[i], widths[i], &f[i]) || *p++ != '_') {
            return false;
        }
    }
    if (!keep_digits(&p, 3, 10, &f[6]) || (p[0] >= '0' && p[0] <= '9')) {
        return false;
    }
    if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31 || f[3] > 23 || f[4] > 59 || f[5] > 60) {
        return false;
    }
    if (*p == '_') { // the number of a name taken twice in one second
        p++;
        long n = 0;
        if (!keep_digits(&p, 1, 2, &n) || n < 1 || (p[0] >= '0' && p[0] <= '9')) {
            return false;
        }
    }
    size_t el = strlen(ext);
    if (*p++ != '.' || strncmp(p, ext, el) != 0) {
        return false;
    }
    p += el;
    if (*p != '\0' && strcmp(p, ".idx") != 0) {
        return false;
    }
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = (int)f[0] - 1900;
    tm.tm_mon = (int)f[1] - 1;
    tm.tm_mday = (int)f[2];
    tm.tm_hour = (int)f[3];
    tm.tm_min = (int)f[4];
    tm.tm_sec = (int)f[5];
    tm.tm_isdst = -1;
    *stamp = mktime(&tm);
    *idx = *p != '\0';
    return true;
}

static const char *keep_base(const char *path)
{
    const char *s = strrchr(path, '/');
    return s != NULL ? s + 1 : path;
}

// ---- slots ----

const char *ckp_keep_kind(int rua_flags)
{
    if (rua_flags & RUA_FLAG_RTSP) {
        return "rtsp";
    }
    if (rua_flags & RUA_FLAG_RTMP) {
        return "rtmp";
    }
    if (rua_flags & RUA_FLAG_SRT) {
        return "srt";
    }
    return "mjpeg";
}

// A stream's folder is looked at once it exists.
static bool keep_has_limits(const KEEP_STREAM *k)
{
    return k->dir_known && (k->keep_days > 0 || k->keep_mb > 0 || k->min_free_mb > 0);
}

static void keep_wake(bool status_change)
{
    if (status_change) {
        g_status_dirty = true;
    }
    pthread_cond_signal(&g_cond);
}

KEEP_STREAM *ckp_keep_open(int index, const CKP_STREAM *entry, const char *host, const char *ext,
                           const char *kind)
{
    if (index < 0 || index >= CKP_STREAMS_LIMIT) {
        return NULL;
    }
    KEEP_STREAM *k = &g_slots[index];
    pthread_mutex_lock(&g_lock);
    memset(k, 0, sizeof(*k));
    k->index = index;
    url_mask_password(entry->url, k->url, sizeof(k->url));
    k->kind = kind;
    k->ext = ext;
    str_copy(k->savepath, sizeof(k->savepath), entry->savepath);
    str_copy(k->dir, sizeof(k->dir), entry->savepath[0] != '\0' ? entry->savepath : ".");
    str_copy(k->host, sizeof(k->host), host);
    struct stat st;
    if (stat(k->dir, &st) == 0) {
        k->dir_dev = st.st_dev;
        k->dir_ino = st.st_ino;
        k->dir_known = 1;
    }
    k->keep_days = entry->keep_days > 0 ? entry->keep_days : 0;
    k->keep_mb = entry->keep_mb > 0 ? entry->keep_mb : 0;
    k->min_free_mb = entry->min_free_mb > 0 ? entry->min_free_mb : 0;
    k->check_due = 1;
    k->started_ms = sys_os_get_ms();
    // Two streams of one host and one container in one folder make names
    // nobody can tell apart: their recordings are one set to retention,
    // each stream's limits apply to all of it, and neither stream's open
    // files are ever deleted.
    for (int i = 0; i < CKP_STREAMS_LIMIT; i++) {
        const KEEP_STREAM *o = &g_slots[i];
        if (i != index && o->used && o->dir_known && k->dir_known && o->dir_dev == k->dir_dev &&
            o->dir_ino == k->dir_ino && strcmp(o->host, k->host) == 0 && o->ext == k->ext) {
            log_print(LOG_WARN,
                      "%s, streams %d and %d record %s files of host %s into %s under the same "
                      "names: retention treats them as one set\r\n",
                      "ckp_keep_open", i, index, ext, host, k->dir);
        }
    }
    k->used = 1;
    keep_wake(true);
    pthread_mutex_unlock(&g_lock);
    return k;
}

void ckp_keep_lock(void)
{
    pthread_mutex_lock(&g_lock);
}

void ckp_keep_unlock(void)
{
    pthread_mutex_unlock(&g_lock);
}

static void keep_set_name_locked(KEEP_STREAM *k, int which, const char *path)
{
    str_copy(k->names[which], sizeof(k->names[which]), path != NULL ? keep_base(path) : "");
    struct stat st;
    if (which == KEEP_FILE_CURRENT && path != NULL && !k->dir_known && stat(k->dir, &st) == 0) {
        k->dir_dev = st.st_dev; // the folder came after the start (a disk mounted late)
        k->dir_ino = st.st_ino;
        k->dir_known = 1;
    }
    if (which == KEEP_FILE_CURRENT) {
        k->check_due = 1;
        keep_wake(true);
    }
}

void ckp_keep_set_name(KEEP_STREAM *k, int which, const char *path)
{
    if (k == NULL || which < 0 || which >= KEEP_FILE_SLOTS) {
        return;
    }
    if (which == KEEP_FILE_PENDING) {
        keep_set_name_locked(k, which, path);
        return;
    }
    pthread_mutex_lock(&g_lock);
    keep_set_name_locked(k, which, path);
    pthread_mutex_unlock(&g_lock);
}

void ckp_keep_frame(KEEP_STREAM *k, int len)
{
    if (k == NULL) {
        return;
    }
    __atomic_add_fetch(&k->bytes, (uint64_t)len, __ATOMIC_RELAXED);
    __atomic_add_fetch(&k->frames, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&k->last_frame_ms, sys_os_get_ms(), __ATOMIC_RELAXED);
    __atomic_store_n(&k->got_frame, 1, __ATOMIC_RELAXED);
}

static void keep_set_up(KEEP_STREAM *k, int up, bool failed, const char *kind)
{
    if (k == NULL) {
        return;
    }
    pthread_mutex_lock(&g_lock);
    if (kind != NULL) {
        k->kind = kind; // an http camera found to tunnel RTSP after all
    }
    if (failed) {
        k->last_error = (int64_t)time(NULL);
    }
    if (k->up != up || failed) {
        k->up = up;
        keep_wake(true);
    }
    pthread_mutex_unlock(&g_lock);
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

// ---- retention ----

// One recording: the media file and its side file under one stem.
typedef struct {
    char stem[NAME_MAX + 1]; // base name of the media file
    time_t stamp;            // the stamp in the name, local time
    uint64_t size;           // bytes of the file and its side file
    uint64_t size_main;      // bytes of the media file (0: absent)
    uint64_t size_idx;       // bytes of the side file (0: absent)
    bool has_main, has_idx;
} KEEP_FILE;

static int keep_file_cmp(const void *a, const void *b)
{
    const KEEP_FILE *x = (const KEEP_FILE *)a, *y = (const KEEP_FILE *)b;
    if (x->stamp != y->stamp) {
        return x->stamp < y->stamp ? -1 : 1;
    }
    int c = strcmp(x->stem, y->stem);
    return c != 0 ? c : (int)x->has_idx - (int)y->has_idx;
}

// The stream's recordings in its folder, oldest first, a file and its side
// file as one; *count set. Null (and 0) when there are none or on failure.
static KEEP_FILE *keep_scan(const KEEP_STREAM *k, int *count)
{
    *count = 0;
    DIR *d = opendir(k->dir);
    if (d == NULL) {
        log_print(LOG_WARN, "%s, cannot read %s: %s\r\n", "ckp_keep", k->dir, strerror(errno));
        return NULL;
    }
    KEEP_FILE *files = NULL;
    int n = 0, cap = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        time_t stamp;
        bool idx;
        if (!keep_match_name(e->d_name, k->host, k->ext, &stamp, &idx)) {
            continue;
        }
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue; // gone meanwhile, or not a file castkeep wrote
        }
        if (n == cap) {
            int nc = cap > 0 ? cap * 2 : 64;
            KEEP_FILE *p = (KEEP_FILE *)realloc(files, sizeof(KEEP_FILE) * (size_t)nc);
            if (p == NULL) {
                log_print(LOG_ERROR, "%s, out of memory listing %s\r\n", "ckp_keep", k->dir);
                break;
            }
            files = p;
            cap = nc;
        }
        KEEP_FILE *f = &files[n++];
        memset(f, 0, sizeof(*f));
        str_copy(f->stem, sizeof(f->stem), e->d_name);
        if (idx) {
            f->stem[strlen(f->stem) - 4] = '\0';
        }
        f->stamp = stamp;
        f->has_idx = idx;
        f->has_main = !idx;
        (idx ? f->size_idx : f->size_main) = (uint64_t)st.st_size;
    }
    closedir(d);
    if (n == 0) {
        free(files);
        return NULL;
    }
    qsort(files, (size_t)n, sizeof(KEEP_FILE), keep_file_cmp);
    int out = 0;
    for (int i = 0; i < n; i++) {
        if (out > 0 && strcmp(files[out - 1].stem, files[i].stem) == 0) {
            KEEP_FILE *g = &files[out - 1]; // the side file joins its media file
            g->has_idx |= files[i].has_idx;
            g->has_main |= files[i].has_main;
            g->size_idx += files[i].size_idx;
            g->size_main += files[i].size_main;
        } else {
            files[out++] = files[i];
        }
    }
    for (int i = 0; i < out; i++) {
        files[i].size = files[i].size_main + files[i].size_idx;
    }
    *count = out;
    return files;
}

// True when some stream writes, drains or is about to open stem in k's
// folder, or the finisher still works on it. Keeper lock held.
static bool keep_protected(const KEEP_STREAM *k, const char *stem)
{
    for (int i = 0; i < CKP_STREAMS_LIMIT; i++) {
        const KEEP_STREAM *o = &g_slots[i];
        bool same_dir = o == k || (o->used && o->dir_known && k->dir_known &&
                                   o->dir_dev == k->dir_dev && o->dir_ino == k->dir_ino);
        if (!same_dir) {
            continue;
        }
        for (int w = 0; w < KEEP_FILE_SLOTS; w++) {
            if (strcmp(o->names[w], stem) == 0) {
                return true;
            }
        }
    }
    return ckp_finish_busy(stem);
}

static uint64_t keep_free_bytes(const char *dir, bool *ok)
{
    struct statvfs vs;
    *ok = statvfs(dir, &vs) == 0;
    return *ok ? (uint64_t)vs.f_bavail * (uint64_t)vs.f_frsize : 0;
}

// Deletes one recording unless it is protected; false when it was kept.
static bool keep_delete(KEEP_STREAM *k, const KEEP_FILE *f, const char *reason)
{
    char path[PATH_MAX]; // folder (256) and name (NAME_MAX) with ".idx"
    const char *sep = k->dir[strlen(k->dir) - 1] == '/' ? "" : "/";
    int del_main = 0, del_idx = 0, err_main = 0, err_idx = 0;
    pthread_mutex_lock(&g_lock);
    if (keep_protected(k, f->stem)) {
        pthread_mutex_unlock(&g_lock);
        return false;
    }
    if (f->has_main) {
        snprintf(path, sizeof(path), "%s%s%s", k->dir, sep, f->stem);
        del_main = unlink(path) == 0 ? 1 : -1;
        err_main = errno;
    }
    if (f->has_idx) {
        snprintf(path, sizeof(path), "%s%s%s.idx", k->dir, sep, f->stem);
        del_idx = unlink(path) == 0 ? 1 : -1;
        err_idx = errno;
    }
    pthread_mutex_unlock(&g_lock);
    const struct {
        int done, err;
        const char *suffix;
        uint64_t size;
    } parts[2] = {{del_main, err_main, "", f->size_main}, {del_idx, err_idx, ".idx", f->size_idx}};
    for (const auto &p : parts) {
        if (p.done > 0) {
            log_print(LOG_INFO, "%s, deleted %s%s%s%s, %llu bytes (%s)\r\n", "ckp_keep", k->dir,
                      sep, f->stem, p.suffix, (unsigned long long)p.size, reason);
        } else if (p.done < 0 && p.err != ENOENT) {
            log_print(LOG_ERROR, "%s, cannot delete %s%s%s%s: %s\r\n", "ckp_keep", k->dir, sep,
                      f->stem, p.suffix, strerror(p.err));
        }
    }
    if (del_main > 0 || del_idx > 0) {
        __atomic_add_fetch(&k->deleted, 1, __ATOMIC_RELAXED);
    }
    return del_main > 0 || del_idx > 0;
}

// Applies the stream's limits: recordings past keep_days, then the oldest
// while the set is above keep_mb or the disk below min_free_mb.
static void keep_check(KEEP_STREAM *k)
{
    int n = 0;
    KEEP_FILE *files = keep_scan(k, &n);
    uint64_t total = 0;
    for (int i = 0; i < n; i++) {
        total += files[i].size;
    }
    time_t cutoff = time(NULL) - (time_t)k->keep_days * 86400;
    uint64_t keep_bytes = (uint64_t)k->keep_mb * KEEP_MB;
    uint64_t min_free = (uint64_t)k->min_free_mb * KEEP_MB;
    bool ok = true;
    for (int i = 0; i < n; i++) {
        const char *reason = NULL;
        if (k->keep_days > 0 && files[i].stamp < cutoff) {
            reason = "keep_days";
        } else if (k->keep_mb > 0 && total > keep_bytes) {
            reason = "keep_mb";
        } else if (k->min_free_mb > 0 && keep_free_bytes(k->dir, &ok) < min_free && ok) {
            reason = "min_free_mb";
        }
        if (reason == NULL) {
            break; // the newer ones are within every limit too
        }
        if (keep_delete(k, &files[i], reason)) {
            total -= files[i].size;
        }
    }
    free(files);
    if (k->min_free_mb > 0) {
        uint64_t left = keep_free_bytes(k->dir, &ok);
        if (ok && left < min_free && !k->low_reported) {
            log_print(LOG_ERROR,
                      "%s, %s has %llu MB free, below min_free_mb %d, and no recording of %s "
                      "(%s) is left to delete; recording goes on\r\n",
                      "ckp_keep", k->dir, (unsigned long long)(left / KEEP_MB), k->min_free_mb,
                      k->url, k->ext);
            k->low_reported = 1;
        } else if (ok && left >= min_free && k->low_reported) {
            log_print(LOG_INFO, "%s, %s has %llu MB free again\r\n", "ckp_keep", k->dir,
                      (unsigned long long)(left / KEEP_MB));
            k->low_reported = 0;
        }
    }
}

// ---- status ----

bool keep_escape_label(const char *value, char *out, size_t size)
{
    size_t o = 0;
    for (const char *p = value; *p != '\0'; p++) {
        const char *rep = *p == '\\' ? "\\\\" : *p == '"' ? "\\\"" : *p == '\n' ? "\\n" : NULL;
        size_t n = rep != NULL ? 2 : 1;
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
    const struct {
        const char *name, *type, *help;
        KEEP_VALUE value;
    } fams[] = {
        {"castkeep_stream_up", "gauge", "1 while the source's connection delivers media, else 0.",
         [](const KEEP_STREAM *k, uint32_t) { return (double)k->up; }},
        {"castkeep_stream_recorded_bytes_total", "counter", "Bytes of media handed to the files.",
         [](const KEEP_STREAM *k, uint32_t) { return (double)k->bytes; }},
        {"castkeep_stream_recorded_frames_total", "counter",
         "Video and audio frames written to the files.",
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
             return (double)(uint32_t)(now - since) / 1000.0;
         }},
    };
    for (const auto &fam : fams) {
        keep_family(fp, fam.name, fam.type, fam.help);
        for (int i = 0; i < count; i++) {
            const KEEP_STREAM *k = &slots[i];
            if (k->used) {
                fprintf(fp, "%s{stream=\"%d\"} %.15g\n", fam.name, k->index, fam.value(k, now_ms));
            }
        }
    }
    return !ferror(fp);
}

// A consistent copy of the slots for writing; keeper lock held.
static void keep_snapshot(KEEP_STREAM *out)
{
    for (int i = 0; i < CKP_STREAMS_LIMIT; i++) {
        const KEEP_STREAM *k = &g_slots[i];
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
    pthread_mutex_lock(&g_lock);
    keep_snapshot(snap);
    g_status_dirty = false;
    pthread_mutex_unlock(&g_lock);
    char tmp[PATH_MAX + 16];
    snprintf(tmp, sizeof(tmp), "%s.tmp", g_status_path);
    FILE *fp = fopen(tmp, "w");
    bool ok = fp != NULL;
    int err = errno;
    if (ok) {
        ok = keep_write_status(fp, snap, CKP_STREAMS_LIMIT, sys_os_get_ms());
        ok = fflush(fp) == 0 && ok;
        err = errno;
        ok = fclose(fp) == 0 && ok;
        ok = ok && rename(tmp, g_status_path) == 0;
        if (!ok) {
            err = errno;
            unlink(tmp);
        }
    }
    if (!ok && !g_status_failed) {
        log_print(LOG_ERROR, "%s, cannot write the status file %s: %s\r\n", "ckp_keep",
                  g_status_path, strerror(err));
    }
    g_status_failed = !ok;
}

static void *keep_thread(void *arg)
{
    (void)arg;
    uint32_t status_at = sys_os_get_ms() - KEEP_STATUS_MS;
    pthread_mutex_lock(&g_lock);
    while (g_run) {
        uint32_t now = sys_os_get_ms();
        bool due[CKP_STREAMS_LIMIT] = {};
        for (int i = 0; i < CKP_STREAMS_LIMIT; i++) {
            KEEP_STREAM *k = &g_slots[i];
            if (k->used && keep_has_limits(k) &&
                (k->check_due || now - k->last_check_ms >= KEEP_CHECK_MS)) {
                due[i] = true;
                k->check_due = 0;
                k->last_check_ms = now;
            }
        }
        bool status = g_status_path[0] != '\0' &&
                      (g_status_dirty || now - status_at >= KEEP_STATUS_MS);
        pthread_mutex_unlock(&g_lock);
        for (int i = 0; i < CKP_STREAMS_LIMIT; i++) {
            if (due[i]) {
                keep_check(&g_slots[i]);
            }
        }
        if (status) {
            keep_status_write();
            status_at = now;
        }
        pthread_mutex_lock(&g_lock);
        bool more = g_status_dirty && g_status_path[0] != '\0';
        for (int i = 0; i < CKP_STREAMS_LIMIT && !more; i++) {
            more = g_slots[i].used && g_slots[i].check_due && keep_has_limits(&g_slots[i]);
        }
        if (g_run && !more) {
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts); // a step of the system time holds up nothing
            ts.tv_sec += 1;
            pthread_cond_clockwait(&g_cond, &g_lock, CLOCK_MONOTONIC, &ts);
        }
    }
    pthread_mutex_unlock(&g_lock);
    return NULL;
}

void ckp_keep_start(const char *status_file)
{
    if (g_running) {
        return;
    }
    str_copy(g_status_path, sizeof(g_status_path), status_file != NULL ? status_file : "");
    bool wanted = g_status_path[0] != '\0';
    for (int i = 0; i < CKP_STREAMS_LIMIT; i++) {
        const KEEP_STREAM *k = &g_slots[i];
        wanted |= k->used && (k->keep_days > 0 || k->keep_mb > 0 || k->min_free_mb > 0);
    }
    if (!wanted) {
        return;
    }
    g_run = true;
    g_status_failed = false;
    if (pthread_create(&g_tid, NULL, keep_thread, NULL) != 0) {
        log_print(LOG_ERROR, "%s, cannot start the housekeeping thread\r\n", "ckp_keep_start");
        g_run = false;
        return;
    }
    g_running = true;
}

void ckp_keep_stop(void)
{
    if (g_running) {
        pthread_mutex_lock(&g_lock);
        g_run = false;
        pthread_cond_signal(&g_cond);
        pthread_mutex_unlock(&g_lock);
        pthread_join(g_tid, NULL);
        g_running = false;
        if (g_status_path[0] != '\0') {
            keep_status_write(); // every stream down
        }
    }
    pthread_mutex_lock(&g_lock);
    memset(g_slots, 0, sizeof(g_slots));
    g_status_path[0] = '\0';
    pthread_mutex_unlock(&g_lock);
}
