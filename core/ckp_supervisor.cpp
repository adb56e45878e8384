// This file implements the stream supervisor: one thread a stream that
// owns its source's lifecycle. The task thread hands it the events that end
// a connection; it connects again (at once, or after the back-off), waits
// for a file when none can be opened, and stops the source when the stream
// stops. Whatever it waits for (a probe, a TEARDOWN, a back-off), no other
// stream waits with it; a stop wakes it at once.
#include <errno.h>
#include <string.h>
#include <time.h>

#include "base/log.h"
#include "base/sys_os.h"
#include "core/ckp_core.h"
#include "core/rua.h"

// How often a stream waiting for a file looks whether one can be opened
// (the back-off and the folder's free space say when it is tried).
#define CKP_SUP_FILE_LOOK_MS 250

static bool ckp_sup_running(void)
{
    return ckp_running() && !sys_os_stop_pending();
}

// Waits on the condition for at most ms (forever for -1); the lock held.
static void ckp_sup_wait(RUA_SUPERVISOR *s, int32_t ms)
{
    if (ms < 0) {
        pthread_cond_wait(&s->cond, &s->lock);
        return;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&s->cond, &s->lock, &ts);
}

static void *ckp_sup_thread(void *arg)
{
    RUA *rua = (RUA *)arg;
    RUA_SUPERVISOR *s = &rua->sup;
    pthread_mutex_lock(&s->lock);
    while (!s->quit) {
        uint32_t now = sys_os_get_ms();
        int32_t wait = -1;
        bool running = ckp_sup_running();
        if (s->pause_until != 0 && (int32_t)(now - s->pause_until) < 0) {
            wait = (int32_t)(s->pause_until - now);
        } else if (!running) {
            s->pause_until = 0; // once castkeep stops, no source is started again
        } else if (s->ev_count > 0) {
            s->pause_until = 0;
            int event = s->events[s->ev_head];
            uint32_t conn = s->conns[s->ev_head];
            s->ev_head = (s->ev_head + 1) % RUA_SUP_EVENTS;
            s->ev_count--;
            pthread_mutex_unlock(&s->lock);
            if (conn == __atomic_load_n(&rua->conn, __ATOMIC_ACQUIRE)) {
                ckp_rua_ended(rua, event);
            } else {
                // Sent by a connection stopped since (a NODATA, then its
                // STOPPED): the connection running now goes on.
                LOGF(LOG_DEBUG, "event %s (%d) of an earlier connection passed over",
                     src_event_name(event), event);
            }
            pthread_mutex_lock(&s->lock);
            continue;
        } else if (__atomic_load_n(&rua->file_wait, __ATOMIC_ACQUIRE) != 0) {
            s->pause_until = 0;
            pthread_mutex_unlock(&s->lock);
            ckp_rua_file_retry(rua);
            pthread_mutex_lock(&s->lock);
            if (__atomic_load_n(&rua->file_wait, __ATOMIC_ACQUIRE) == 0 || s->ev_count > 0 ||
                s->quit) {
                continue;
            }
            wait = CKP_SUP_FILE_LOOK_MS;
        } else if (rua->retry_at != 0) {
            s->pause_until = 0;
            int32_t left = (int32_t)(rua->retry_at - now);
            if (left <= 0) {
                rua->retry_at = 0;
                pthread_mutex_unlock(&s->lock);
                ckp_rua_restart(rua);
                pthread_mutex_lock(&s->lock);
                continue;
            }
            wait = left;
        } else {
            s->pause_until = 0;
        }
        ckp_sup_wait(s, wait);
    }
    pthread_mutex_unlock(&s->lock);
    // Every stream's supervisor stops its source at once at a stop: a
    // TEARDOWN or a closing wait of one never adds to another's.
    ckp_stop_source(rua);
    return NULL;
}

bool ckp_sup_start(RUA *rua)
{
    RUA_SUPERVISOR *s = &rua->sup;
    memset(s, 0, sizeof(*s));
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    bool ok = pthread_mutex_init(&s->lock, NULL) == 0;
    if (ok && pthread_cond_init(&s->cond, &ca) != 0) {
        pthread_mutex_destroy(&s->lock);
        ok = false;
    }
    pthread_condattr_destroy(&ca);
    if (!ok) {
        LOGF(LOG_ERROR, "lock init failed");
        return false;
    }
    s->lock_ok = 1;
    return sys_thread_start(&s->thread, ckp_sup_thread, rua, "ckp_sup_thread") == 0;
}

void ckp_sup_post(RUA *rua, int event, uint32_t conn)
{
    RUA_SUPERVISOR *s = &rua->sup;
    if (!s->lock_ok) {
        return;
    }
    pthread_mutex_lock(&s->lock);
    int dropped = -1;
    if (s->ev_count == RUA_SUP_EVENTS) {
        // Full: the oldest goes (most likely of a connection gone since),
        // never the newest, which may be the one that ends the connection.
        dropped = s->events[s->ev_head];
        s->ev_head = (s->ev_head + 1) % RUA_SUP_EVENTS;
        s->ev_count--;
    }
    int at = (s->ev_head + s->ev_count) % RUA_SUP_EVENTS;
    s->events[at] = event;
    s->conns[at] = conn;
    s->ev_count++;
    pthread_cond_signal(&s->cond);
    pthread_mutex_unlock(&s->lock);
    if (dropped >= 0) {
        LOGF(LOG_WARN, "event %s (%d) dropped: %d came after it meanwhile", src_event_name(dropped),
             dropped, RUA_SUP_EVENTS);
    }
}

void ckp_sup_wake(RUA *rua)
{
    RUA_SUPERVISOR *s = &rua->sup;
    if (s->lock_ok) {
        pthread_mutex_lock(&s->lock);
        pthread_cond_signal(&s->cond);
        pthread_mutex_unlock(&s->lock);
    }
}

void ckp_sup_pause(RUA *rua, uint32_t ms)
{
    RUA_SUPERVISOR *s = &rua->sup;
    if (s->lock_ok) {
        pthread_mutex_lock(&s->lock);
        uint32_t at = sys_os_get_ms() + ms;
        s->pause_until = at != 0 ? at : 1;
        pthread_mutex_unlock(&s->lock);
    }
}

void ckp_sup_quit(RUA *rua)
{
    RUA_SUPERVISOR *s = &rua->sup;
    if (s->lock_ok) {
        pthread_mutex_lock(&s->lock);
        __atomic_store_n(&s->quit, 1, __ATOMIC_RELEASE);
        pthread_cond_signal(&s->cond);
        pthread_mutex_unlock(&s->lock);
    }
}

bool ckp_sup_quitting(RUA *rua)
{
    return __atomic_load_n(&rua->sup.quit, __ATOMIC_ACQUIRE) != 0 || sys_os_stop_pending();
}

void ckp_sup_join(RUA *rua)
{
    RUA_SUPERVISOR *s = &rua->sup;
    if (!s->lock_ok) {
        return;
    }
    ckp_sup_quit(rua);
    sys_thread_join(&s->thread);
    pthread_cond_destroy(&s->cond);
    pthread_mutex_destroy(&s->lock);
    s->lock_ok = 0;
}
