// This file implements the OS primitives: semaphores as locks and signals,
// clocks and daemonising.
#include "base/sys_os.h"

#include <errno.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "base/log.h"

// Wraps POSIX semaphores, the monotonic clock, fork and an eventfd in small calls. Locks and
// signals are the same heap semaphore, made here with a count of 1 or 0, so the signal calls
// simply forward to the lock calls. The stop state at the end is shared by the whole process: a
// flag that is set once and not cleared, plus an eventfd created on first use, whichever thread
// asks first.
static SYS_HANDLE sys_os_create_sem(unsigned int count)
{
    sem_t *sem = (sem_t *)malloc(sizeof(sem_t));
    if (sem == NULL) {
        return NULL;
    }
    if (sem_init(sem, 0, count) != 0) {
        free(sem);
        return NULL;
    }
    return sem;
}

SYS_HANDLE sys_os_create_mutex(void)
{
    return sys_os_create_sem(1);
}

SYS_HANDLE sys_os_create_sig(void)
{
    return sys_os_create_sem(0);
}

// No thread may still be waiting on the handle, and the caller must drop its copy, since the
// memory is freed here.
void sys_os_destroy_sig_mutex(SYS_HANDLE h)
{
    if (h == NULL) {
        return;
    }
    sem_destroy((sem_t *)h);
    free(h);
}

int sys_os_mutex_enter(SYS_HANDLE h)
{
    if (h == NULL) {
        return -1;
    }
    // A signal handler can interrupt the wait without the semaphore being taken, so only EINTR
    // retries. On -1 the lock is not held and must not be left.
    while (sem_wait((sem_t *)h) != 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

void sys_os_mutex_leave(SYS_HANDLE h)
{
    if (h != NULL) {
        sem_post((sem_t *)h);
    }
}

int sys_os_sig_wait(SYS_HANDLE h)
{
    return sys_os_mutex_enter(h);
}

int sys_os_sig_wait_timeout(SYS_HANDLE h, uint32_t ms)
{
    if (h == NULL) {
        return -1;
    }
    // The deadline is on the clock that never jumps: a step of the system
    // time back by an hour must not make a 250 ms wait last an hour.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t nsec = (uint64_t)ts.tv_nsec + (uint64_t)(ms % 1000) * 1000000u;
    // Carries whole seconds out of the nanoseconds, which must stay below 1000000000. With ms =
    // 1500 and tv_nsec = 700000000, nsec is 1200000000: tv_sec grows by 1 + 1 and tv_nsec becomes
    // 200000000.
    ts.tv_sec += (time_t)(ms / 1000) + (time_t)(nsec / 1000000000u);
    ts.tv_nsec = (long)(nsec % 1000000000u);
    for (;;) {
        if (sem_clockwait((sem_t *)h, CLOCK_MONOTONIC, &ts) == 0) {
            return 0;
        }
        if (errno == EINTR) {
            // The deadline is absolute, so going round again does not lengthen the wait.
            continue;
        }
        return errno == ETIMEDOUT ? -1 : 0;
    }
}

// The semaphore counts, so a sign given before the wait is kept, and two signs let two waits
// through.
void sys_os_sig_sign(SYS_HANDLE h)
{
    sys_os_mutex_leave(h);
}

uint32_t sys_os_get_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint32_t)((uint64_t)t.tv_sec * 1000 + (uint64_t)t.tv_nsec / 1000000);
}

uint32_t sys_os_parse_uptime(const char *path)
{
    char buf[512];
    size_t n = 0;
    FILE *fp = fopen(path, "r");
    if (fp != NULL) {
        n = fread(buf, 1, sizeof(buf) - 1, fp);
        fclose(fp);
    }
    if (n == 0) {
        return (uint32_t)time(NULL);
    }
    buf[n] = '\0';
    char *p = buf;
    // Only the first field counts: "12345.67 54321.00" gives 12345. A line break or the end of the
    // text before any blank means another format, and the Unix time is returned instead.
    while (*p != '\0' && *p != ' ') {
        if (*p == '\r' || *p == '\n') {
            return (uint32_t)time(NULL);
        }
        p++;
    }
    if (*p != ' ') {
        return (uint32_t)time(NULL);
    }
    *p = '\0';
    return (uint32_t)strtod(buf, NULL);
}

uint32_t sys_os_get_uptime(void)
{
    return sys_os_parse_uptime("/proc/uptime");
}

uint32_t get_clock_ts(int rate)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // The product wraps modulo 2^32, which keeps differences right across a wrap. At rate 90000,
    // 2.5 s gives 180000 here plus 45000 from the nanoseconds.
    uint32_t ts = (uint32_t)t.tv_sec * (uint32_t)rate;
    ts += (uint32_t)((double)rate * (double)t.tv_nsec / 1000000000.0 + 0.5);
    return ts;
}

const char *sys_os_get_socket_error(void)
{
    return strerror(errno);
}

int sys_os_daemonize(void)
{
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid > 0) {
        // _exit skips the exit handlers and stdio flushing that the child has inherited too. Only
        // the calling thread lives on in the child, so other threads must be started afterwards.
        _exit(0);
    }
    setsid();
    return 0;
}

void sys_os_sleep_ms(uint32_t ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    // nanosleep writes the unslept rest back into ts, so an interrupted sleep resumes where it
    // stopped.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

char *str_copy(char *dst, size_t dst_size, const char *src)
{
    if (dst == NULL || dst_size == 0) {
        return dst;
    }
    if (src == NULL) {
        dst[0] = '\0';
        return dst;
    }
    size_t n = strnlen(src, dst_size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

char *str_ncopy(char *dst, size_t dst_size, const char *src, size_t n)
{
    if (dst == NULL || dst_size == 0) {
        return dst;
    }
    if (src == NULL) {
        dst[0] = '\0';
        return dst;
    }
    // Reads no further than n bytes, so src may be a slice without a terminator. With n = 10 and
    // dst_size = 4, "abcdef" becomes "abc".
    size_t len = strnlen(src, n);
    if (len > dst_size - 1) {
        len = dst_size - 1;
    }
    memcpy(dst, src, len);
    dst[len] = '\0';
    return dst;
}

static pthread_once_t g_stop_once = PTHREAD_ONCE_INIT;
static int g_stop_fd = -1;
static int g_stop_raised = 0;

static void sys_os_stop_init(void)
{
    // On failure the descriptor stays negative, which poll() ignores; waiters then learn of the
    // stop from the flag alone.
    g_stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (g_stop_fd < 0) {
        LOGF(LOG_ERROR, "eventfd failed: %s", strerror(errno));
    }
}

int sys_os_stop_fd(void)
{
    pthread_once(&g_stop_once, sys_os_stop_init);
    return g_stop_fd;
}

void sys_os_stop_raise(void)
{
    int fd = sys_os_stop_fd();
    // Set before the write, so a waiter woken by the descriptor already finds the stop pending.
    __atomic_store_n(&g_stop_raised, 1, __ATOMIC_SEQ_CST);
    uint64_t one = 1;
    // Never read: the descriptor stays readable for every waiter.
    if (fd >= 0 && write(fd, &one, sizeof(one)) < 0) {
        LOGF(LOG_WARN, "eventfd write failed");
    }
}

bool sys_os_stop_pending(void)
{
    if (__atomic_load_n(&g_stop_raised, __ATOMIC_SEQ_CST) != 0) {
        return true;
    }
    sigset_t pending;
    // sigpending reports only signals that are blocked, so this relies on SIGTERM and SIGINT being
    // blocked in the calling thread.
    return sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1);
}
