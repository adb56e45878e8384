// Thin layer over POSIX: locks, wake-up signals and clocks (threads: base/sys_wake.h).
#ifndef CASTKEEP_BASE_SYS_OS_H
#define CASTKEEP_BASE_SYS_OS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

// A lock or a signal is a heap-allocated POSIX unnamed semaphore (count 1
// for a lock, 0 for a signal). Null handles are accepted everywhere.
typedef void *SYS_HANDLE;

SYS_HANDLE sys_os_create_mutex(void);
SYS_HANDLE sys_os_create_sig(void);
void sys_os_destroy_sig_mutex(SYS_HANDLE h);
int sys_os_mutex_enter(SYS_HANDLE h);
void sys_os_mutex_leave(SYS_HANDLE h);
int sys_os_sig_wait(SYS_HANDLE h);
int sys_os_sig_wait_timeout(SYS_HANDLE h, uint32_t ms);
void sys_os_sig_sign(SYS_HANDLE h);

// Milliseconds, truncated to 32 bits (wraps after ~49.7 days), of the
// clock that all durations and time-outs use: one that never jumps
// (CLOCK_MONOTONIC), so that the system time set anew (NTP at boot on a
// box without a clock chip, date -s) neither cuts a file short nor
// stretches its time line nor holds up a wait. Only differences mean
// anything; file names and log lines take the local time.
uint32_t sys_os_get_ms(void);
// Seconds since boot (falls back to the Unix time when unreadable).
uint32_t sys_os_get_uptime(void);
// Parses the text of an uptime file; exposed for tests.
uint32_t sys_os_parse_uptime(const char *path);
// The clock of sys_os_get_ms in units of rate per second, 32-bit, wrapping.
uint32_t get_clock_ts(int rate);
const char *sys_os_get_socket_error(void);
// Forks; the parent exits with status 0, the child starts a new session.
int sys_os_daemonize(void);
void sys_os_sleep_ms(uint32_t ms);
// The stop of the process. SIGTERM and SIGINT are blocked everywhere and
// taken by the main thread once it is free; the stop it then runs raises
// the stop for good. Network waits give up at once when it is raised or
// a stop signal is waiting: sys_os_stop_fd() turns readable then, for
// poll() beside a socket.
void sys_os_stop_raise(void);
int sys_os_stop_fd(void);
bool sys_os_stop_pending(void);

// Bounded copy that always NUL-terminates; returns dst.
char *str_copy(char *dst, size_t dst_size, const char *src);
// Copies at most n bytes of src (bounded by dst_size - 1) and terminates.
char *str_ncopy(char *dst, size_t dst_size, const char *src, size_t n);

#endif
