// This file implements retention over the sets of recordings: their names,
// their lists in memory, the reads of their folders and the deletions that
// keep_days, keep_mb and min_free_mb ask for.
//
// Each folder is read once at start. From then on every set (one host and
// one container in one folder) is a list kept up to date from the files
// castkeep opens and deletes itself; a folder is read again only when its
// modification time moved, at most every KEEP_RESCAN_FEW_MS
// (KEEP_RESCAN_MS for a large one), so that files others put there or took
// away are seen too. A check is then a walk over the oldest entries of a
// list and a stat of the files being written.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/log.h"
#include "base/sys_os.h"
#include "core/ckp_keep_int.h"
#include "core/rua.h"

// ---- names ----

static bool keep_digits(const char **p, int min, int max, uint64_t *value)
{
    int n = 0;
    uint64_t v = 0;
    while (n < max && (*p)[n] >= '0' && (*p)[n] <= '9') {
        v = v * 10 + (uint64_t)((*p)[n] - '0');
        n++;
    }
    if (n < min) {
        return false;
    }
    *p += n;
    *value = v;
    return true;
}

static_assert(sizeof(KEEP_FILE) == 16, "a list entry is 16 bytes");

static uint64_t keep_number(const KEEP_FILE *f)
{
    return (uint64_t)f->number_hi << 32 | f->number_lo;
}

bool keep_parse_name(const char *name, const char *host, const char *ext, KEEP_FILE *f)
{
    size_t hl = strlen(host);
    if (strncmp(name, host, hl) != 0 || name[hl] != '_') {
        return false;
    }
    const char *p = name + hl + 1;
    // YYYY_MM_DD_hh_mm_ss_ then the drawn number.
    static const int widths[6] = {4, 2, 2, 2, 2, 2};
    uint64_t v[6];
    for (int i = 0; i < 6; i++) {
        if (!keep_digits(&p, widths[i], widths[i], &v[i]) || *p++ != '_') {
            return false;
        }
    }
    const char *num = p;
    uint64_t number;
    if (!keep_digits(&p, 3, 10, &number) || (p[0] >= '0' && p[0] <= '9')) {
        return false;
    }
    if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 60) {
        return false;
    }
    int digits = (int)(p - num);
    uint64_t dup = 0;
    if (*p == '_') { // the number of a name taken twice in one second
        p++;
        if (!keep_digits(&p, 1, 2, &dup) || dup < 1 || (p[0] >= '0' && p[0] <= '9')) {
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
    memset(f, 0, sizeof(*f));
    f->number_lo = (uint32_t)number;
    f->number_hi = number >> 32;
    f->year = (uint16_t)v[0];
    f->mon = (uint8_t)v[1];
    f->day = (uint8_t)v[2];
    f->hour = (uint8_t)v[3];
    f->min = (uint8_t)v[4];
    f->sec = (uint8_t)v[5];
    f->digits = (unsigned)digits;
    f->dup = dup;
    f->flags = *p != '\0' ? KEEP_F_IDX : KEEP_F_MAIN;
    return true;
}

bool keep_file_name(const KEEP_FILE *f, const char *host, const char *ext, bool idx, char *out,
                    size_t size)
{
    char dup[8] = "";
    if (f->dup > 0) {
        snprintf(dup, sizeof(dup), "_%u", (unsigned)f->dup);
    }
    int n = snprintf(out, size, "%s_%04u_%02u_%02u_%02u_%02u_%02u_%0*llu%s.%s%s", host,
                     (unsigned)f->year, (unsigned)f->mon, (unsigned)f->day, (unsigned)f->hour,
                     (unsigned)f->min, (unsigned)f->sec, (int)f->digits,
                     (unsigned long long)keep_number(f), dup, ext, idx ? ".idx" : "");
    return n >= 0 && (size_t)n < size;
}

// The stamp of f in local time, as the name gives it.
static time_t keep_stamp(const KEEP_FILE *f)
{
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = (int)f->year - 1900;
    tm.tm_mon = (int)f->mon - 1;
    tm.tm_mday = (int)f->day;
    tm.tm_hour = (int)f->hour;
    tm.tm_min = (int)f->min;
    tm.tm_sec = (int)f->sec;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

bool keep_match_name(const char *name, const char *host, const char *ext, time_t *stamp, bool *idx)
{
    KEEP_FILE f;
    if (!keep_parse_name(name, host, ext, &f)) {
        return false;
    }
    *stamp = keep_stamp(&f);
    *idx = (f.flags & KEEP_F_IDX) != 0;
    return true;
}

int keep_file_cmp(const KEEP_FILE *a, const KEEP_FILE *b)
{
    const uint64_t ka[] = {a->year, a->mon,         a->day,    a->hour, a->min,
                           a->sec,  keep_number(a), a->digits, a->dup};
    const uint64_t kb[] = {b->year, b->mon,         b->day,    b->hour, b->min,
                           b->sec,  keep_number(b), b->digits, b->dup};
    for (size_t i = 0; i < sizeof(ka) / sizeof(ka[0]); i++) {
        if (ka[i] != kb[i]) {
            return ka[i] < kb[i] ? -1 : 1;
        }
    }
    return 0;
}

static int keep_file_qcmp(const void *a, const void *b)
{
    return keep_file_cmp((const KEEP_FILE *)a, (const KEEP_FILE *)b);
}

bool keep_read_due(bool read_done, bool changed, uint32_t entries, uint32_t since_read_ms)
{
    if (!read_done) {
        return true;
    }
    uint32_t every = entries > KEEP_RESCAN_FEW ? KEEP_RESCAN_MS : KEEP_RESCAN_FEW_MS;
    return changed && since_read_ms >= every;
}

// ---- retention ----

// What the keeper needs of one stream for a pass, taken under the lock.
typedef struct {
    int set; // -1: not part of a pass
    int32_t keep_days, keep_mb, min_free_mb;
    char names[2][NAME_MAX + 1];                  // the file written and the one draining
    char created[KEEP_CREATED_MAX][NAME_MAX + 1]; // files opened since the last pass
    int created_n;
    uint64_t bytes; // bytes written so far
} KEEP_VIEW;

static KEEP_VIEW g_view[CKP_STREAMS_LIMIT]; // the keeper thread's own

// The limits of a set: the strictest of its streams, and the stream whose
// limit it is (its deleted count grows).
typedef struct {
    int32_t keep_days, keep_mb, min_free_mb;
    int days_by, mb_by, free_by; // slot indexes, -1 none
} KEEP_LIMITS;

// Deletions of one pass, for its log lines.
typedef struct {
    int n;                     // recordings deleted
    uint64_t bytes;            // their bytes
    unsigned reasons;          // bit 0 keep_days, 1 keep_mb, 2 min_free_mb
    char oldest[NAME_MAX + 1]; // first deleted
    char newest[NAME_MAX + 1]; // last deleted
    struct {
        KEEP_FILE f;       // what was deleted (flags: which parts)
        uint64_t bytes[2]; // of its media file and its side file
        const char *reason;
    } each[KEEP_LOG_EACH];
    int failed; // deletions that failed after the first
} KEEP_PASS_LOG;

static const char *keep_reasons[3] = {"keep_days", "keep_mb", "min_free_mb"};

static uint64_t keep_file_size(const KEEP_FILE *f)
{
    return (uint64_t)f->kib * 1024;
}

static uint32_t keep_kib(uint64_t bytes)
{
    uint64_t k = (bytes + 1023) / 1024;
    return k > UINT32_MAX ? UINT32_MAX : (uint32_t)k;
}

static const char *keep_sep(const char *dir)
{
    return dir[0] != '\0' && dir[strlen(dir) - 1] == '/' ? "" : "/";
}

// Position of key in the set's list, -1 when absent.
static int keep_list_find(const KEEP_SET *s, const KEEP_FILE *key)
{
    int lo = s->first, hi = s->first + s->count;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        int c = keep_file_cmp(&s->files[mid], key);
        if (c == 0) {
            return mid;
        }
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return -1;
}

// Inserts f in order (new files come last, so this is an append);
// returns its position, -1 when out of memory.
static int keep_list_insert(KEEP_SET *s, const KEEP_FILE *f)
{
    if (s->first + s->count == s->cap) {
        if (s->first > 0 && s->first >= s->count) {
            memmove(s->files, s->files + s->first, sizeof(KEEP_FILE) * (size_t)s->count);
            s->first = 0;
        } else {
            int nc = s->cap > 0 ? s->cap * 2 : 64;
            KEEP_FILE *p = (KEEP_FILE *)realloc(s->files, sizeof(KEEP_FILE) * (size_t)nc);
            if (p == NULL) {
                KEEP_LOG(LOG_ERROR, "out of memory listing the recordings of %s", s->host);
                return -1;
            }
            s->files = p;
            s->cap = nc;
        }
    }
    int end = s->first + s->count;
    int at = end;
    while (at > s->first && keep_file_cmp(&s->files[at - 1], f) > 0) {
        at--; // files older than the newest are rare: a short walk back
    }
    if (at < end) {
        memmove(s->files + at + 1, s->files + at, sizeof(KEEP_FILE) * (size_t)(end - at));
    }
    s->files[at] = *f;
    s->count++;
    s->total += keep_file_size(f);
    return at;
}

// Drops the entries marked gone.
static void keep_list_compact(KEEP_SET *s)
{
    while (s->count > 0 && (s->files[s->first].flags & KEEP_F_GONE)) {
        s->first++;
        s->count--;
    }
    int out = s->first;
    for (int i = s->first; i < s->first + s->count; i++) {
        if (!(s->files[i].flags & KEEP_F_GONE)) {
            s->files[out++] = s->files[i];
        }
    }
    s->count = out - s->first;
    if (s->count == 0) {
        s->first = 0;
    }
}

static void keep_live_add(KEEP_SET *s, const KEEP_FILE *f)
{
    for (int i = 0; i < s->live_n; i++) {
        if (keep_file_cmp(&s->live[i], f) == 0) {
            return;
        }
    }
    if (s->live_n == s->live_cap) {
        int nc = s->live_cap > 0 ? s->live_cap * 2 : 8;
        KEEP_FILE *p = (KEEP_FILE *)realloc(s->live, sizeof(KEEP_FILE) * (size_t)nc);
        if (p == NULL) {
            return; // its size stays as last read
        }
        s->live = p;
        s->live_cap = nc;
    }
    s->live[s->live_n++] = *f;
}

// Reads the sizes of f's files into it (its flags follow), and the bytes
// of each into bytes[0] (media file) and bytes[1] (side file) when given;
// false when neither exists.
static bool keep_stat_file(const KEEP_SET *s, const KEEP_DIR *d, KEEP_FILE *f,
                           uint64_t *bytes = NULL)
{
    char name[NAME_MAX + 1], path[PATH_MAX];
    unsigned flags = f->flags & ~(unsigned)(KEEP_F_MAIN | KEEP_F_IDX);
    uint64_t part[2] = {0, 0};
    for (int idx = 0; idx < 2; idx++) {
        struct stat st;
        if (!keep_file_name(f, s->host, s->ext, idx != 0, name, sizeof(name))) {
            continue;
        }
        snprintf(path, sizeof(path), "%s%s%s", d->path, keep_sep(d->path), name);
        if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
            continue; // gone, or not a file castkeep wrote
        }
        part[idx] = (uint64_t)st.st_size;
        flags |= idx ? KEEP_F_IDX : KEEP_F_MAIN;
    }
    f->flags = flags;
    f->kib = keep_kib(part[0]) + keep_kib(part[1]);
    if (bytes != NULL) {
        bytes[0] = part[0];
        bytes[1] = part[1];
    }
    return (flags & (KEEP_F_MAIN | KEEP_F_IDX)) != 0;
}

// The same for an entry of the list, whose total follows.
static bool keep_restat(KEEP_SET *s, const KEEP_DIR *d, KEEP_FILE *f, uint64_t *bytes = NULL)
{
    uint64_t before = keep_file_size(f);
    bool ok = keep_stat_file(s, d, f, bytes);
    s->total = s->total - before + keep_file_size(f);
    return ok;
}

// True when some stream writes, drains or is about to open name (a base
// name) in d, or the finisher still works on it. Keeper lock held.
static bool keep_protected(const KEEP_DIR *d, const char *name)
{
    for (int i = 0; i < CKP_STREAMS_LIMIT; i++) {
        const KEEP_STREAM *o = &g_keep_slots[i];
        if (!o->used || !o->dir_known || o->dir_dev != d->dev || o->dir_ino != d->ino) {
            continue;
        }
        for (int w = 0; w < KEEP_FILE_SLOTS; w++) {
            if (strcmp(o->names[w], name) == 0) {
                return true;
            }
        }
    }
    return ckp_finish_busy(name);
}

// Reads folder d for every set of it: entries the list knows keep their
// sizes, only new files are looked at, vanished ones leave. One pass over
// the folder's entries, one stat for each new file and nothing else.
static void keep_read_dir(int di, const struct timespec *mtime, uint32_t now)
{
    KEEP_DIR *d = &g_keep_dirs[di];
    d->read_done = 1;
    d->read_ms = now;
    d->mtime = *mtime;
    d->lost = 0;
    KEEP_FILE *found[CKP_STREAMS_LIMIT] = {};
    int found_n[CKP_STREAMS_LIMIT] = {}, found_cap[CKP_STREAMS_LIMIT] = {};
    int sets[CKP_STREAMS_LIMIT], nsets = 0;
    for (int i = 0; i < CKP_STREAMS_LIMIT; i++) {
        if (g_keep_sets[i].used && g_keep_sets[i].dir == di) {
            sets[nsets++] = i;
        }
    }
    DIR *dh = opendir(d->path);
    if (dh == NULL) {
        KEEP_LOG(LOG_WARN, "cannot read %s: %s", d->path, strerror(errno));
        return;
    }
    int dfd = dirfd(dh);
    uint32_t entries = 0;
    bool short_of_memory = false;
    struct dirent *e;
    bool stopped = false;
    while ((e = readdir(dh)) != NULL) {
        entries++;
        if ((entries & 1023) == 0 && !keep_running()) {
            stopped = true; // castkeep stops: the read is left unfinished
            break;
        }
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) {
            continue;
        }
        for (int j = 0; j < nsets; j++) {
            int si = sets[j];
            const KEEP_SET *s = &g_keep_sets[si];
            KEEP_FILE f;
            if (!keep_parse_name(e->d_name, s->host, s->ext, &f)) {
                continue;
            }
            // A file the list knows keeps the size it had; a new one is
            // looked at (a file castkeep writes is live and looked at
            // every pass anyway).
            int at = keep_list_find(s, &f);
            const KEEP_FILE *old = at >= 0 ? &s->files[at] : NULL;
            if (!s->want_sizes) {
                // Sizes only count for keep_mb: a deletion looks at its file.
                if (old != NULL) {
                    f.flags |= old->flags & KEEP_F_LIVE;
                }
            } else if (old != NULL && (old->flags & f.flags) && !(old->flags & KEEP_F_GONE)) {
                // The whole size goes with the media file's entry (or the
                // side file's, when there is none), so that joined they
                // count it once.
                f.kib = (f.flags & KEEP_F_IDX) && (old->flags & KEEP_F_MAIN) ? 0 : old->kib;
                f.flags |= old->flags & KEEP_F_LIVE;
            } else {
                struct stat st;
                if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !S_ISREG(st.st_mode)) {
                    continue; // gone meanwhile, or not a file castkeep wrote
                }
                f.kib = keep_kib((uint64_t)st.st_size);
                if (old != NULL) {
                    f.flags |= old->flags & KEEP_F_LIVE;
                }
            }
            if (found_n[si] == found_cap[si]) {
                int nc = found_cap[si] > 0 ? found_cap[si] * 2 : 64;
                KEEP_FILE *p = (KEEP_FILE *)realloc(found[si], sizeof(KEEP_FILE) * (size_t)nc);
                if (p == NULL) {
                    short_of_memory = true;
                    continue;
                }
                found[si] = p;
                found_cap[si] = nc;
            }
            found[si][found_n[si]++] = f;
        }
    }
    closedir(dh);
    if (stopped) {
        for (int j = 0; j < nsets; j++) {
            free(found[sets[j]]);
        }
        d->read_done = 0;
        return;
    }
    d->entries = entries;
    if (short_of_memory) {
        KEEP_LOG(LOG_ERROR, "out of memory listing %s", d->path);
    }
    for (int j = 0; j < nsets; j++) {
        int si = sets[j];
        KEEP_SET *s = &g_keep_sets[si];
        KEEP_FILE *nf = found[si];
        int n = found_n[si];
        if (n > 1) {
            qsort(nf, (size_t)n, sizeof(KEEP_FILE), keep_file_qcmp);
        }
        int out = 0; // a side file and its media file become one entry
        s->total = 0;
        for (int i = 0; i < n; i++) {
            if (out > 0 && keep_file_cmp(&nf[out - 1], &nf[i]) == 0) {
                KEEP_FILE *g = &nf[out - 1];
                uint64_t kib = (uint64_t)g->kib + nf[i].kib;
                g->kib = kib > UINT32_MAX ? UINT32_MAX : (uint32_t)kib;
                g->flags |= nf[i].flags;
            } else {
                nf[out++] = nf[i];
            }
        }
        for (int i = 0; i < out; i++) {
            s->total += keep_file_size(&nf[i]);
        }
        free(s->files);
        s->files = nf;
        s->first = 0;
        s->count = out;
        s->cap = found_cap[si];
        s->sized = s->want_sizes;
    }
    KEEP_LOG(LOG_DEBUG, "read %s: %u entries", d->path, entries);
}

// Adds the files the set's streams opened or are writing to its list, as
// live entries.
static void keep_add_live(KEEP_SET *s, const KEEP_DIR *d, const char *name)
{
    KEEP_FILE key;
    if (name[0] == '\0' || !keep_parse_name(name, s->host, s->ext, &key) ||
        (key.flags & KEEP_F_IDX)) {
        return;
    }
    int at = keep_list_find(s, &key);
    if (at < 0) {
        key.flags = 0;
        if (!keep_stat_file(s, d, &key)) {
            return; // already removed (a file that never got a frame)
        }
        key.flags |= KEEP_F_LIVE;
        at = keep_list_insert(s, &key);
        if (at < 0) {
            return;
        }
    }
    s->files[at].flags &= (uint8_t)~KEEP_F_GONE;
    s->files[at].flags |= KEEP_F_LIVE;
    keep_live_add(s, &s->files[at]);
}

// Sizes of the live entries; one no stream holds any more is final after
// this look and leaves the live ones. Returns the bytes of their side
// files (an AVI appends its index from it at its close).
static uint64_t keep_refresh_live(KEEP_SET *s, const KEEP_DIR *d)
{
    uint64_t idx_bytes = 0;
    for (int i = s->live_n - 1; i >= 0; i--) {
        int at = keep_list_find(s, &s->live[i]);
        bool drop = at < 0;
        if (!drop) {
            KEEP_FILE *f = &s->files[at];
            char name[NAME_MAX + 1];
            keep_file_name(f, s->host, s->ext, false, name, sizeof(name));
            pthread_mutex_lock(&g_keep_lock);
            bool held = keep_protected(d, name);
            pthread_mutex_unlock(&g_keep_lock);
            uint64_t bytes[2];
            if (!keep_restat(s, d, f, bytes)) {
                f->flags |= KEEP_F_GONE;
                drop = true;
            } else if (!held) {
                f->flags &= ~(unsigned)KEEP_F_LIVE; // closed: its size is final
                drop = true;
            } else {
                idx_bytes += bytes[1];
            }
        }
        if (drop) {
            s->live[i] = s->live[--s->live_n];
        }
    }
    keep_list_compact(s);
    return idx_bytes;
}

static uint64_t keep_free_bytes(const char *dir, bool *ok)
{
    struct statvfs vs;
    *ok = statvfs(dir, &vs) == 0;
    return *ok ? (uint64_t)vs.f_bavail * (uint64_t)vs.f_frsize : 0;
}

// Deletes one recording unless it is protected: 1 deleted, 2 it was gone
// already, 0 kept (in use), -1 a deletion failed (logged, the first of a
// pass).
static int keep_delete(KEEP_SET *s, const KEEP_DIR *d, KEEP_FILE *f, KEEP_PASS_LOG *pl)
{
    char name[NAME_MAX + 1], path[PATH_MAX];
    const char *sep = keep_sep(d->path);
    int done[2] = {0, 0}, err[2] = {0, 0};
    keep_file_name(f, s->host, s->ext, false, name, sizeof(name));
    uint64_t bytes[2]; // for the log line, and the set's total follows
    keep_restat(s, d, f, bytes);
    pthread_mutex_lock(&g_keep_lock);
    if (keep_protected(d, name)) {
        pthread_mutex_unlock(&g_keep_lock);
        return 0;
    }
    for (int idx = 0; idx < 2; idx++) {
        if (f->flags & (idx ? KEEP_F_IDX : KEEP_F_MAIN)) {
            snprintf(path, sizeof(path), "%s%s%s%s", d->path, sep, name, idx ? ".idx" : "");
            done[idx] = unlink(path) == 0 ? 1 : -1;
            err[idx] = errno;
        }
    }
    pthread_mutex_unlock(&g_keep_lock);
    int result = 2;
    unsigned parts = 0;
    for (int idx = 0; idx < 2; idx++) {
        if (done[idx] > 0) {
            parts |= idx ? KEEP_F_IDX : KEEP_F_MAIN;
            result = result == -1 ? -1 : 1;
        } else if (done[idx] < 0 && err[idx] != ENOENT) {
            if (pl->failed++ == 0) {
                KEEP_LOG(LOG_ERROR, "cannot delete %s%s%s%s: %s", d->path, sep, name,
                         idx ? ".idx" : "", strerror(err[idx]));
            }
            result = -1;
        }
    }
    if (parts != 0) {
        KEEP_FILE gone = *f;
        gone.flags = parts;
        uint64_t gone_bytes[2] = {(parts & KEEP_F_MAIN) ? bytes[0] : 0,
                                  (parts & KEEP_F_IDX) ? bytes[1] : 0};
        if (pl->n < KEEP_LOG_EACH) {
            pl->each[pl->n].f = gone;
            pl->each[pl->n].bytes[0] = gone_bytes[0];
            pl->each[pl->n].bytes[1] = gone_bytes[1];
        }
        if (pl->n == 0) {
            str_copy(pl->oldest, sizeof(pl->oldest), name);
        }
        str_copy(pl->newest, sizeof(pl->newest), name);
        pl->n++;
        pl->bytes += gone_bytes[0] + gone_bytes[1];
    }
    return result;
}

// The lines of a pass: each deletion when there were few, else one line
// for all.
static void keep_log_pass(const KEEP_SET *s, const KEEP_DIR *d, const KEEP_PASS_LOG *pl)
{
    const char *sep = keep_sep(d->path);
    if (pl->n <= KEEP_LOG_EACH) {
        for (int i = 0; i < pl->n; i++) {
            const KEEP_FILE *f = &pl->each[i].f;
            char name[NAME_MAX + 1];
            keep_file_name(f, s->host, s->ext, false, name, sizeof(name));
            if (f->flags & KEEP_F_MAIN) {
                KEEP_LOG(LOG_INFO, "deleted %s%s%s, %llu bytes (%s)", d->path, sep, name,
                         (unsigned long long)pl->each[i].bytes[0], pl->each[i].reason);
            }
            if (f->flags & KEEP_F_IDX) {
                KEEP_LOG(LOG_INFO, "deleted %s%s%s.idx, %llu bytes (%s)", d->path, sep, name,
                         (unsigned long long)pl->each[i].bytes[1], pl->each[i].reason);
            }
        }
    } else {
        char why[48] = "";
        for (int r = 0; r < 3; r++) {
            if (pl->reasons & (1u << r)) {
                if (why[0] != '\0') {
                    strcat(why, ", ");
                }
                strcat(why, keep_reasons[r]);
            }
        }
        KEEP_LOG(LOG_INFO, "deleted %d recordings from %s, %llu bytes (%s), oldest %s, newest %s",
                 pl->n, d->path, (unsigned long long)pl->bytes, why, pl->oldest, pl->newest);
    }
    if (pl->failed > 1) {
        KEEP_LOG(LOG_ERROR, "%d more deletions in %s failed", pl->failed - 1, d->path);
    }
}

// Applies the set's limits: recordings past keep_days, then the oldest
// while the set with the files being written, and room for what they
// write until the next check, is above keep_mb, or the disk below
// min_free_mb.
static void keep_apply(KEEP_SET *s, const KEEP_DIR *d, const KEEP_LIMITS *lim, uint64_t ahead,
                       const char *url)
{
    KEEP_PASS_LOG pl;
    memset(&pl, 0, sizeof(pl));
    time_t cutoff = time(NULL) - (time_t)lim->keep_days * 86400;
    uint64_t keep_bytes = (uint64_t)lim->keep_mb * KEEP_MB;
    uint64_t min_free = (uint64_t)lim->min_free_mb * KEEP_MB;
    bool ok = true;
    int deleted_by[3] = {0, 0, 0};
    for (int i = s->first; i < s->first + s->count; i++) {
        KEEP_FILE *f = &s->files[i];
        if ((i & 255) == 0 && !keep_running()) {
            break; // castkeep stops: the rest waits for the next start
        }
        if (f->flags & KEEP_F_GONE) {
            continue;
        }
        int reason = -1;
        if (lim->keep_days > 0 && keep_stamp(f) < cutoff) {
            reason = 0;
        } else if (lim->keep_mb > 0 && s->total + ahead > keep_bytes) {
            reason = 1;
        } else if (lim->min_free_mb > 0 && keep_free_bytes(d->path, &ok) < min_free && ok) {
            reason = 2;
        }
        if (reason < 0) {
            break; // the newer ones are within every limit too
        }
        if (f->flags & KEEP_F_STUCK) {
            continue;
        }
        int n_before = pl.n;
        int r = keep_delete(s, d, f, &pl);
        if (pl.n > n_before) {
            if (n_before < KEEP_LOG_EACH) {
                pl.each[n_before].reason = keep_reasons[reason];
            }
            pl.reasons |= 1u << reason;
            deleted_by[reason]++;
        }
        if (r == 0) {
            continue; // in use
        }
        if (r < 0) {
            // What was deleted of it is gone; the rest is left for a later
            // read of the folder to bring back.
            f->flags |= KEEP_F_STUCK;
            if (!keep_restat(s, d, f)) {
                f->flags |= KEEP_F_GONE;
            }
            continue;
        }
        s->total -= keep_file_size(f);
        f->flags |= KEEP_F_GONE;
    }
    keep_list_compact(s);
    if (pl.n > 0 || pl.failed > 0) {
        keep_log_pass(s, d, &pl);
    }
    const int by[3] = {lim->days_by, lim->mb_by, lim->free_by};
    for (int r = 0; r < 3; r++) {
        if (deleted_by[r] > 0 && by[r] >= 0) {
            __atomic_add_fetch(&g_keep_slots[by[r]].deleted, (uint64_t)deleted_by[r],
                               __ATOMIC_RELAXED);
        }
    }
    if (lim->min_free_mb > 0) {
        uint64_t left = keep_free_bytes(d->path, &ok);
        if (ok && left < min_free && !s->low_reported) {
            KEEP_LOG(LOG_ERROR,
                     "%s has %llu MB free, below min_free_mb %d, and no recording of %s "
                     "(%s) is left to delete; recording goes on",
                     d->path, (unsigned long long)(left / KEEP_MB), lim->min_free_mb, url, s->ext);
            s->low_reported = 1;
        } else if (ok && left >= min_free && s->low_reported) {
            KEEP_LOG(LOG_INFO, "%s has %llu MB free again", d->path,
                     (unsigned long long)(left / KEEP_MB));
            s->low_reported = 0;
        }
    }
}

static bool keep_same_time(const struct timespec *a, const struct timespec *b)
{
    return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

// One pass over every set with limits.
void keep_pass(void)
{
    uint32_t now = sys_os_get_ms();
    bool lost[CKP_STREAMS_LIMIT] = {};
    char url[CKP_STREAMS_LIMIT][512];
    pthread_mutex_lock(&g_keep_lock);
    for (int i = 0; i < CKP_STREAMS_LIMIT; i++) {
        KEEP_STREAM *k = &g_keep_slots[i];
        KEEP_VIEW *v = &g_view[i];
        v->set = -1;
        if (!k->used) {
            continue;
        }
        keep_bind(k); // a folder that did not exist at start
        k->check_due = 0;
        if (k->set < 0) {
            continue; // a stream without limits shares its files' sizes all the same
        }
        v->set = k->set;
        v->keep_days = k->keep_days;
        v->keep_mb = k->keep_mb;
        v->min_free_mb = k->min_free_mb;
        str_copy(v->names[0], sizeof(v->names[0]), k->names[KEEP_FILE_CURRENT]);
        str_copy(v->names[1], sizeof(v->names[1]), k->names[KEEP_FILE_DRAIN]);
        v->created_n = k->created_n;
        memcpy(v->created, k->created, sizeof(v->created[0]) * (size_t)k->created_n);
        k->created_n = 0;
        v->bytes = __atomic_load_n(&k->bytes, __ATOMIC_RELAXED);
        if (k->created_lost) {
            lost[g_keep_sets[k->set].dir] = true;
            k->created_lost = 0;
        }
    }
    pthread_mutex_unlock(&g_keep_lock);

    bool wanted[CKP_STREAMS_LIMIT] = {}; // sets with limits
    KEEP_LIMITS lims[CKP_STREAMS_LIMIT];
    uint64_t bytes[CKP_STREAMS_LIMIT] = {};
    for (int i = 0; i < CKP_STREAMS_LIMIT; i++) {
        lims[i] = KEEP_LIMITS{0, 0, 0, -1, -1, -1};
    }
    for (int i = 0; i < CKP_STREAMS_LIMIT; i++) {
        const KEEP_VIEW *v = &g_view[i];
        if (v->set < 0) {
            continue;
        }
        KEEP_LIMITS *l = &lims[v->set];
        bytes[v->set] += v->bytes;
        if (v->keep_days <= 0 && v->keep_mb <= 0 && v->min_free_mb <= 0) {
            continue;
        }
        if (!wanted[v->set]) {
            str_copy(url[v->set], sizeof(url[0]), g_keep_slots[i].url);
        }
        wanted[v->set] = true;
        if (v->keep_days > 0 && (l->keep_days == 0 || v->keep_days < l->keep_days)) {
            l->keep_days = v->keep_days;
            l->days_by = i;
        }
        if (v->keep_mb > 0 && (l->keep_mb == 0 || v->keep_mb < l->keep_mb)) {
            l->keep_mb = v->keep_mb;
            l->mb_by = i;
        }
        if (v->min_free_mb > l->min_free_mb) {
            l->min_free_mb = v->min_free_mb;
            l->free_by = i;
        }
    }
    for (int si = 0; si < CKP_STREAMS_LIMIT; si++) {
        KEEP_SET *s = &g_keep_sets[si];
        if (wanted[si]) {
            s->want_sizes = lims[si].keep_mb > 0;
            if (s->want_sizes && !s->sized && g_keep_dirs[s->dir].read_done) {
                // A stream with keep_mb joined late: every size is wanted.
                for (int i = s->first; i < s->first + s->count; i++) {
                    keep_restat(s, &g_keep_dirs[s->dir], &s->files[i]);
                }
                s->sized = 1;
            }
        }
    }
    // Folders first: what others did there since the last read.
    for (int di = 0; di < CKP_STREAMS_LIMIT; di++) {
        KEEP_DIR *d = &g_keep_dirs[di];
        bool any = false;
        for (int si = 0; si < CKP_STREAMS_LIMIT && !any; si++) {
            any = wanted[si] && g_keep_sets[si].dir == di;
        }
        if (!d->used || !any) {
            continue;
        }
        d->lost |= lost[di];
        struct stat st;
        struct timespec mtime = {0, 0};
        if (stat(d->path, &st) == 0) {
            mtime = st.st_mtim;
        }
        bool changed = !keep_same_time(&mtime, &d->mtime) || d->lost;
        if (!keep_running()) {
            return;
        }
        if (keep_read_due(d->read_done != 0, changed, d->entries, now - d->read_ms)) {
            keep_read_dir(di, &mtime, now);
        }
    }
    for (int si = 0; si < CKP_STREAMS_LIMIT; si++) {
        if (!wanted[si]) {
            continue;
        }
        KEEP_SET *s = &g_keep_sets[si];
        const KEEP_DIR *d = &g_keep_dirs[s->dir];
        for (int i = 0; i < CKP_STREAMS_LIMIT; i++) {
            const KEEP_VIEW *v = &g_view[i];
            if (v->set != si) {
                continue;
            }
            for (int c = 0; c < v->created_n; c++) {
                keep_add_live(s, d, v->created[c]);
            }
            keep_add_live(s, d, v->names[0]);
            keep_add_live(s, d, v->names[1]);
        }
        uint64_t idx_bytes = keep_refresh_live(s, d);
        // What the streams write until the next check, at the higher of the
        // last two rates, and the side files an AVI close moves into its file.
        uint32_t dt = now - s->bytes_ms;
        uint64_t rate = 0;
        if (s->bytes_ms != 0 && dt > 0 && bytes[si] >= s->bytes_seen) {
            rate = (bytes[si] - s->bytes_seen) * 1000 / dt;
        }
        s->rate_prev = s->rate;
        s->rate = rate;
        s->bytes_seen = bytes[si];
        s->bytes_ms = now != 0 ? now : 1;
        uint64_t top = s->rate > s->rate_prev ? s->rate : s->rate_prev;
        uint64_t ahead = lims[si].keep_mb > 0 ? top * KEEP_AHEAD_MS / 1000 + idx_bytes : 0;
        keep_apply(s, d, &lims[si], ahead, url[si]);
    }
}
