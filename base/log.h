// Process-wide rotating log file with six levels and a fixed line header.
#ifndef CASTKEEP_BASE_LOG_H
#define CASTKEEP_BASE_LOG_H

#include <stdarg.h>
#include <stdint.h>

#define LOG_TRACE 0
#define LOG_DEBUG 1
#define LOG_INFO 2
#define LOG_WARN 3
#define LOG_ERROR 4
#define LOG_FATAL 5

// Opens the log under a numbered name (name-1.log, ...); 0 or -1.
int log_init(const char *name);
// Opens the log under a time-stamped name; 0 or -1.
int log_time_init(const char *name);
// Closes the file and the lock; later log_print calls write nothing.
void log_close(void);
// Moves to the next file of the cycle; 0 or -1 (the log then stays closed).
int log_reopen(const char *name);
// Closes the log and puts every setting back to its start value (level
// ERROR, numbering from 1, 1024 KB files, numbered names), as a process
// that has just started has them.
void log_reset(void);
void log_set_level(int level);
int log_get_level(void);
// Size limit of one file in KB (default 1024).
void log_set_max_size(uint32_t kb);
// Collapsing of repeated lines: a line at `level` or above whose level and
// text equal one written less than window_ms ago is counted instead of
// written. When that window has passed (seen at the next line, or at
// close), or the line's slot is needed for another text, the count is
// written as the line's text followed by "... repeated N times". A level
// above LOG_FATAL (the default) turns it off.
void log_set_collapse(int level, uint32_t window_ms);
// Writes one line; returns the bytes of the caller's text written, 0 if none.
// The line end ("\r\n") is added here when the text does not end with one.
int log_print(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int log_vprint(int level, const char *fmt, va_list ap);

// A line tagged with the name of the function that writes it:
// LOGF(LOG_ERROR, "open of %s failed", path) writes "fn, open of ... failed".
#define LOGF(level, fmt, ...) log_print(level, "%s, " fmt, __func__, ##__VA_ARGS__)

#endif
