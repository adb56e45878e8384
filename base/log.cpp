// This file implements the rotating log: numbered or time-stamped file
// names, a size limit per file and one lock so lines never interleave.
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
} LOG_CTX;

static const LOG_CTX g_log_start = {NULL, NULL, LOG_ERROR, 0, 1024, 0, 3, 1, 0, {0}};
static LOG_CTX g_log = g_log_start;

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
    g_log.fp = log_open_file(name);
    if (g_log.fp == NULL) {
        return -1;
    }
    g_log.written = 0;
    g_log.lock = sys_os_create_mutex();
    if (g_log.lock == NULL) {
        printf("log init mutex failed[%s]\r\n", strerror(errno));
        fclose(g_log.fp);
        g_log.fp = NULL;
        return -1;
    }
    if (!g_log.time_name) {
        str_copy(g_log.base_name, sizeof(g_log.base_name), name);
    }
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

void log_close(void)
{
    SYS_HANDLE lock = g_log.lock;
    sys_os_mutex_enter(lock);
    if (g_log.fp != NULL) {
        fclose(g_log.fp);
        g_log.fp = NULL;
    }
    g_log.lock = NULL;
    sys_os_mutex_leave(lock);
    sys_os_destroy_sig_mutex(lock);
}

void log_reset(void)
{
    log_close();
    g_log = g_log_start;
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

int log_vprint(int level, const char *fmt, va_list ap)
{
    if (level < g_log.level || level > LOG_FATAL || level < 0) {
        return 0;
    }
    if (g_log.fp == NULL || g_log.lock == NULL) {
        return 0;
    }
    time_t now = time(NULL);
    struct tm tm;
    localtime_r(&now, &tm);

    int text_len = 0;
    if (sys_os_mutex_enter(g_log.lock) != 0) {
        return 0;
    }
    if (g_log.fp == NULL) {
        sys_os_mutex_leave(g_log.lock);
        return 0;
    }
    int n =
        fprintf(g_log.fp, "[%04d-%02d-%02d %02d:%02d:%02d] : [%s] ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, g_level_names[level]);
    if (n > 0) {
        g_log.written += (uint32_t)n;
    }
    text_len = vfprintf(g_log.fp, fmt, ap);
    if (text_len > 0) {
        g_log.written += (uint32_t)text_len;
    }
    fflush(g_log.fp);
    // Rotation happens under the same lock, so two writers crossing the
    // limit at once move on by one file only.
    if ((uint64_t)g_log.written >= (uint64_t)g_log.max_size * 1024) {
        char name[300];
        if (g_log.time_name) {
            log_build_time_name(g_log.base_name, name, sizeof(name));
        } else {
            str_copy(name, sizeof(name), g_log.base_name);
        }
        log_reopen_locked(name);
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
