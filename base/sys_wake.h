// The one way a source's receive thread is stopped: a wake-up that a stop
// fires, which the thread polls beside its sockets (an eventfd) and which
// shuts down the sockets it registered (for libraries that block inside a
// read of their own), and a joinable thread that the stop then joins.
#ifndef CASTKEEP_BASE_SYS_WAKE_H
#define CASTKEEP_BASE_SYS_WAKE_H

#include <pthread.h>
#include <stdint.h>

#define SYS_WAKE_FDS 4 // sockets a thread may register at once

// Owned by the source record; sys_wake_init before the first start,
// sys_wake_deinit once the thread is joined for good.
typedef struct {
    int efd;                    // eventfd, readable once fired; -1 none
    volatile int fired;         // the stop was asked for
    pthread_mutex_t lock;       // guards fds
    int fds[SYS_WAKE_FDS];      // sockets shut down by a fire; -1 free
    int lock_ok;                // lock initialised
} SYS_WAKE;

// 0, or -1 when no eventfd could be made (one ERROR line).
int sys_wake_init(SYS_WAKE *w);
// Safe twice and after a failed init.
void sys_wake_deinit(SYS_WAKE *w);
// Clears a fire before the next start (the thread is not running).
void sys_wake_reset(SYS_WAKE *w);
// Fires: marks the stop, makes the eventfd readable and shuts down every
// registered socket (SHUT_RDWR: a blocked recv or send returns at once).
// Safe from any thread, and to call again.
void sys_wake_fire(SYS_WAKE *w);
bool sys_wake_fired(const SYS_WAKE *w);
// The eventfd to poll() (POLLIN) beside a socket; -1 when there is none.
int sys_wake_fd(const SYS_WAKE *w);
// A socket the thread blocks on: shut down when the wake fires (at once,
// when it has fired already). Removed before the socket is closed.
void sys_wake_add_fd(SYS_WAKE *w, int fd);
void sys_wake_del_fd(SYS_WAKE *w, int fd);
// Waits up to ms for the fire; true when it came (a back-off that a stop
// cuts short).
bool sys_wake_wait(SYS_WAKE *w, uint32_t ms);

// A joinable thread: started once, joined by its owner.
typedef struct {
    pthread_t id; // valid while started
    int started;  // 1 from a successful start until the join
} SYS_THREAD;

// 0, or -1 with one ERROR line naming who (the caller logs nothing more).
int sys_thread_start(SYS_THREAD *t, void *(*fn)(void *), void *arg, const char *who);
// Joins a started thread; nothing when none runs. Never from the thread itself.
void sys_thread_join(SYS_THREAD *t);

#endif
