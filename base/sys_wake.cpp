// This file implements the stop of a receive thread: an eventfd to poll,
// registered sockets shut down, and a joinable thread.
#include "base/sys_wake.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"

// Lets one thread stop another that may be blocked in poll() or inside a socket call. A fire sets
// a flag, makes the eventfd readable and shuts down the registered sockets; the flag is what
// decides, the other two only end the blocking. The lock guards the socket slots, while the flag
// is atomic and read without it. The owner fires, joins the thread, and resets before starting it
// again.
int sys_wake_init(SYS_WAKE *w)
{
    w->fired = 0;
    for (int &fd : w->fds) {
        fd = -1;
    }
    w->lock_ok = pthread_mutex_init(&w->lock, NULL) == 0;
    w->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->efd < 0 || !w->lock_ok) {
        LOGF(LOG_ERROR, "eventfd failed: %s", strerror(errno));
        return -1;
    }
    return 0;
}

void sys_wake_deinit(SYS_WAKE *w)
{
    if (w->efd >= 0) {
        close(w->efd);
    }
    // Clearing efd and lock_ok turns a second call into a no-op.
    w->efd = -1;
    if (w->lock_ok) {
        pthread_mutex_destroy(&w->lock);
    }
    w->lock_ok = 0;
}

void sys_wake_reset(SYS_WAKE *w)
{
    uint64_t v;
    if (w->efd >= 0) {
        // One read takes the whole counter, however many fires it holds; the next fails at once
        // because the descriptor is non-blocking.
        while (read(w->efd, &v, sizeof(v)) == (ssize_t)sizeof(v)) {
        }
    }
    __atomic_store_n(&w->fired, 0, __ATOMIC_SEQ_CST);
}

void sys_wake_fire(SYS_WAKE *w)
{
    // Comes before the write and the lock: a thread woken by poll() sees the flag, and a socket
    // being added is caught either by the loop below or by the check in sys_wake_add_fd.
    __atomic_store_n(&w->fired, 1, __ATOMIC_SEQ_CST);
    if (w->efd >= 0) {
        uint64_t one = 1;
        (void)!write(w->efd, &one, sizeof(one));
    }
    if (w->lock_ok) {
        pthread_mutex_lock(&w->lock);
        for (int fd : w->fds) {
            if (fd >= 0) {
                shutdown(fd, SHUT_RDWR);
            }
        }
        pthread_mutex_unlock(&w->lock);
    }
}

bool sys_wake_fired(const SYS_WAKE *w)
{
    return __atomic_load_n(&w->fired, __ATOMIC_SEQ_CST) != 0;
}

int sys_wake_fd(const SYS_WAKE *w)
{
    return w->efd;
}

void sys_wake_add_fd(SYS_WAKE *w, int fd)
{
    if (fd < 0 || !w->lock_ok) {
        return;
    }
    pthread_mutex_lock(&w->lock);
    for (int &slot : w->fds) {
        if (slot < 0) {
            slot = fd;
            break;
        }
    }
    if (sys_wake_fired(w)) {
        shutdown(fd, SHUT_RDWR); // the stop came before the socket was known
    }
    pthread_mutex_unlock(&w->lock);
}

void sys_wake_del_fd(SYS_WAKE *w, int fd)
{
    if (fd < 0 || !w->lock_ok) {
        return;
    }
    // Waits for a running fire to finish its shutdowns. Closing the socket first could let its
    // number be reused, and the fire would then shut down a stranger's socket.
    pthread_mutex_lock(&w->lock);
    for (int &slot : w->fds) {
        if (slot == fd) {
            slot = -1;
        }
    }
    pthread_mutex_unlock(&w->lock);
}

bool sys_wake_wait(SYS_WAKE *w, uint32_t ms)
{
    if (sys_wake_fired(w)) {
        return true;
    }
    if (w->efd < 0) {
        return false;
    }
    struct pollfd p = {w->efd, POLLIN, 0};
    int ret;
    do {
        ret = poll(&p, 1, (int)ms);
    } while (ret < 0 && errno == EINTR);
    // The flag gives the answer, so a fire that arrives just as the time runs out still counts.
    return sys_wake_fired(w);
}

int sys_thread_start(SYS_THREAD *t, void *(*fn)(void *), void *arg, const char *who)
{
    t->started = 0;
    // pthread_create returns its error code rather than setting errno.
    int err = pthread_create(&t->id, NULL, fn, arg);
    if (err != 0) {
        log_print(LOG_ERROR, "%s, no thread could be started: %s", who, strerror(err));
        return -1;
    }
    t->started = 1;
    return 0;
}

void sys_thread_join(SYS_THREAD *t)
{
    if (!t->started) {
        return;
    }
    pthread_join(t->id, NULL);
    // A thread may be joined only once; clearing this makes a repeated call harmless.
    t->started = 0;
}
