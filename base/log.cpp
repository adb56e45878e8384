// This file implements the rotating log: numbered or time-stamped file
// names, a size limit per file, one lock so lines never interleave, and
// the collapsing of a line repeated over and over into one count.
#include "base/log.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "base/sys_os.h"

typedef struct {
    FILE *fp;            // the open log file, null when closed
    SYS_HANDLE lock;     // serialises writers and the reopen
    int level;           // lowest level written
    uint32_t written;    // bytes written to the current file
    uint32_t max_size;   // limit of one file, KB
    int index;           // next file number minus one
    int max_index;       // numbered files in the cycle
    int rotate;          // numbered names on
    int time_name;       // time-stamped names on
    char base_name[256]; // name given to the last open, without number
    int collapse_level;  // lowest level collapsed; above LOG_FATAL: off
    uint32_t collapse_ms; // how long a written line stands for its repeats
} LOG_CTX;

static const LOG_CTX g_log_start = {NULL, NULL, LOG_ERROR, 0, 1024, 0, 3, 1, 0, {0},
                                    LOG_FATAL + 1, 60000};
static LOG_CTX g_log = g_log_start;

#define LOG_SLOTS 16       // distinct lines remembered for collapsing
#define LOG_SLOT_TEXT 1024 // longest text (with its NUL) that is collapsed

// A line written recently and how often it came again since.
typedef struct {
    int used;                // slot holds a line
    int level;               // the line's level
    uint32_t since;          // sys_os_get_ms() when it was written
    uint32_t count;          // repeats not written since then
    uint64_t seq;            // order in which the lines were written
    char text[LOG_SLOT_TEXT]; // the caller's text, NUL-terminated
} LOG_SLOT;

// Guarded by the log lock.
static LOG_SLOT g_slots[LOG_SLOTS];

static const char *g_level_names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

static void log_build_name(const char *name, char *out, size_t out_size)
{
    if (!g_log.rotate) {
        str_copy(out, out_size, name);
        return;
    }
    const char *dot = strrchr(name, '.');
    if (dot != NULL) {
        char stem[256];
        str_ncopy(stem, sizeof(stem), name, (size_t)(dot - name));
        const char *ext = dot[1] != '\0' ? dot + 1 : "log";
        snprintf(out, out_size, "%s-%d.%s", stem, g_log.index + 1, ext);
    } else {
        snprintf(out, out_size, "%s-%d.log", name, g_log.index + 1);
    }
    g_log.index++;
    if (g_log.index >= g_log.max_index) {
        g_log.index = 0;
    }
}

static FILE *log_open_file(const char *name)
{
    char file_name[300];
    log_build_name(name, file_name, sizeof(file_name));
    FILE *fp = fopen(file_name, "w+");
    if (fp == NULL) {
        printf("log init fopen[%s] failed[%s]\r\n", file_name, strerror(errno));
    }
    return fp;
}

int log_init(const char *name)
{
    log_close();
    // The lock outlives every close: a thread may be about to take it.
    if (g_log.lock == NULL && (g_log.lock = sys_os_create_mutex()) == NULL) {
        printf("log init mutex failed[%s]\r\n", strerror(errno));
        return -1;
    }
    FILE *fp = log_open_file(name);
    if (fp == NULL) {
        return -1;
    }
    sys_os_mutex_enter(g_log.lock);
    g_log.fp = fp;
    g_log.written = 0;
    if (!g_log.time_name) {
        str_copy(g_log.base_name, sizeof(g_log.base_name), name);
    }
    sys_os_mutex_leave(g_log.lock);
    return 0;
}

static void log_build_time_name(const char *name, char *out, size_t out_size)
{
    time_t now = time(NULL);
    struct tm tm;
    localtime_r(&now, &tm);
    snprintf(out, out_size, "%s-%04d%02d%02d_%02d%02d%02d.log", name, tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int log_time_init(const char *name)
{
    char file_name[300];
    log_build_time_name(name, file_name, sizeof(file_name));
    g_log.rotate = 0;
    g_log.time_name = 1;
    str_copy(g_log.base_name, sizeof(g_log.base_name), name);
    return log_init(file_name);
}

static void log_flush_slots_locked(uint32_t now, bool all);

void log_close(void)
{
    SYS_HANDLE lock = g_log.lock;
    sys_os_mutex_enter(lock);
    if (lock != NULL) {
        log_flush_slots_locked(sys_os_get_ms(), true);
    }
    if (g_log.fp != NULL) {
        fclose(g_log.fp);
        g_log.fp = NULL;
    }
    sys_os_mutex_leave(lock);
}

void log_reset(void)
{
    log_close();
    sys_os_destroy_sig_mutex(g_log.lock); // no other thread logs now
    g_log = g_log_start;
    memset(g_slots, 0, sizeof(g_slots));
}

// Caller holds the lock.
static int log_reopen_locked(const char *name)
{
    int ret = 0;
    if (g_log.fp != NULL) {
        fclose(g_log.fp);
    }
    g_log.fp = log_open_file(name);
    if (g_log.fp == NULL) {
        ret = -1;
    }
    g_log.written = 0;
    if (!g_log.time_name) {
        str_copy(g_log.base_name, sizeof(g_log.base_name), name);
    }
    return ret;
}

int log_reopen(const char *name)
{
    char copy[300];
    str_copy(copy, sizeof(copy), name);
    sys_os_mutex_enter(g_log.lock);
    int ret = log_reopen_locked(copy);
    sys_os_mutex_leave(g_log.lock);
    return ret;
}

void log_set_level(int level)
{
    g_log.level = level;
}

int log_get_level(void)
{
    return g_log.level;
}

void log_set_max_size(uint32_t kb)
{
    g_log.max_size = kb;
}

void log_set_collapse(int level, uint32_t window_ms)
{
    sys_os_mutex_enter(g_log.lock);
    if (g_log.lock != NULL) {
        log_flush_slots_locked(sys_os_get_ms(), true);
    }
    g_log.collapse_level = level;
    g_log.collapse_ms = window_ms;
    sys_os_mutex_leave(g_log.lock);
}

// Caller holds the lock. Moves on to the next file once the current one
// has reached its size.
static void log_rotate_check_locked(void)
{
    if ((uint64_t)g_log.written < (uint64_t)g_log.max_size * 1024) {
        return;
    }
    char name[300];
    if (g_log.time_name) {
        log_build_time_name(g_log.base_name, name, sizeof(name));
    } else {
        str_copy(name, sizeof(name), g_log.base_name);
    }
    log_reopen_locked(name);
}

// Caller holds the lock.
static void log_header_locked(int level)
{
    time_t now = time(NULL);
    struct tm tm;
    localtime_r(&now, &tm);
    int n =
        fprintf(g_log.fp, "[%04d-%02d-%02d %02d:%02d:%02d] : [%s] ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, g_level_names[level]);
    if (n > 0) {
        g_log.written += (uint32_t)n;
    }
}

// Caller holds the lock. Writes how often a slot's line came again since
// it was written, as that line's text (without its line end) followed by
// the count, and clears the count.
static void log_summary_locked(LOG_SLOT *s)
{
    if (s->count == 0 || g_log.fp == NULL) {
        s->count = 0;
        return;
    }
    size_t len = strlen(s->text);
    while (len > 0 && (s->text[len - 1] == '\n' || s->text[len - 1] == '\r')) {
        len--;
    }
    log_header_locked(s->level);
    int n = fprintf(g_log.fp, "%.*s ... repeated %u times\r\n", (int)len, s->text, s->count);
    if (n > 0) {
        g_log.written += (uint32_t)n;
    }
    fflush(g_log.fp);
    s->count = 0;
    log_rotate_check_locked();
}

// Caller holds the lock. Writes the counts of slots whose window has
// passed (all slots with `all`), oldest line first, and frees those slots.
static void log_flush_slots_locked(uint32_t now, bool all)
{
    for (;;) {
        LOG_SLOT *oldest = NULL;
        for (int i = 0; i < LOG_SLOTS; i++) {
            LOG_SLOT *s = &g_slots[i];
            if (s->used && (all || now - s->since >= g_log.collapse_ms) &&
                (oldest == NULL || s->seq < oldest->seq)) {
                oldest = s;
            }
        }
        if (oldest == NULL) {
            return;
        }
        log_summary_locked(oldest);
        oldest->used = 0;
    }
}

// Caller holds the lock. True when text repeats a line written within the
// window (it is then counted); otherwise the text takes a slot (the
// oldest line's count written first when all are taken) and false.
static bool log_collapse_locked(int level, const char *text, uint32_t now)
{
    static uint64_t seq = 0;
    log_flush_slots_locked(now, false);
    LOG_SLOT *slot = NULL;
    for (int i = 0; i < LOG_SLOTS; i++) {
        LOG_SLOT *s = &g_slots[i];
        if (s->used && s->level == level && strcmp(s->text, text) == 0) {
            s->count++;
            return true;
        }
        if (!s->used) {
            if (slot == NULL || slot->used) {
                slot = s; // the first free slot
            }
        } else if (slot == NULL || (slot->used && s->seq < slot->seq)) {
            slot = s; // else the oldest line
        }
    }
    if (slot->used) {
        log_summary_locked(slot);
    }
    slot->used = 1;
    slot->level = level;
    slot->since = now;
    slot->seq = ++seq;
    slot->count = 0;
    str_copy(slot->text, sizeof(slot->text), text);
    return false;
}

int log_vprint(int level, const char *fmt, va_list ap)
{
    if (level < g_log.level || level > LOG_FATAL || level < 0) {
        return 0;
    }
    if (g_log.fp == NULL || g_log.lock == NULL) {
        return 0;
    }
    // The text is formatted once, outside the lock; a longer text than the
    // buffer is written from the format and never collapsed.
    char text[LOG_SLOT_TEXT];
    va_list aq;
    va_copy(aq, ap);
    int need = vsnprintf(text, sizeof(text), fmt, aq);
    va_end(aq);
    bool fits = need >= 0 && (size_t)need < sizeof(text);

    if (sys_os_mutex_enter(g_log.lock) != 0) {
        return 0;
    }
    if (g_log.fp == NULL) {
        sys_os_mutex_leave(g_log.lock);
        return 0;
    }
    if (level >= g_log.collapse_level && fits &&
        log_collapse_locked(level, text, sys_os_get_ms())) {
        sys_os_mutex_leave(g_log.lock);
        return 0;
    }
    int text_len = 0;
    // A count written just before may have moved the log to a file that
    // could not be opened.
    if (g_log.fp != NULL) {
        log_header_locked(level);
        if (fits) {
            text_len = fputs(text, g_log.fp) >= 0 ? need : 0;
        } else {
            text_len = vfprintf(g_log.fp, fmt, ap);
        }
        // One line a call: the end is added where the text has none.
        size_t flen = strlen(fmt);
        bool ended = fits ? need > 0 && text[need - 1] == '\n' : flen > 0 && fmt[flen - 1] == '\n';
        if (!ended && fputs("\r\n", g_log.fp) >= 0) {
            g_log.written += 2;
        }
        if (text_len > 0) {
            g_log.written += (uint32_t)text_len;
        }
        fflush(g_log.fp);
        // Rotation happens under the same lock, so two writers crossing the
        // limit at once move on by one file only.
        log_rotate_check_locked();
    }
    sys_os_mutex_leave(g_log.lock);
    return text_len > 0 ? text_len : 0;
}

int log_print(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = log_vprint(level, fmt, ap);
    va_end(ap);
    return ret;
}
