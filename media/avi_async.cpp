// This file implements the AVI writer's second thread: gathered chunks are
// written while the caller goes on reading and parsing, so a rewrite of a
// whole file costs little more than its writes.
#include "media/avi_async.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/log.h"

// Two batches pass between one caller and one writing thread. avi_async_post fills next, copying
// the pieces that lie outside the caller's kept blocks, waits until pending is clear and swaps
// next with work; the thread then writes work with the lock released and clears pending. A failed
// write sets failed, which stays set, so later posts that get as far as the swap, and later waits,
// return -1. avi_async_stop waits for the last batch before it tells the thread to end.
typedef struct {
    struct iovec *iov; // the pieces in file order (owned)
    int n;             // pieces used
    int cap;           // pieces allocated
    uint8_t *bytes;    // AVI_ASYNC_BYTES_MAX bytes: the pieces copied (owned)
    size_t len;        // bytes used
} AVI_ASYNC_BATCH;

struct AVI_ASYNC {
    int fd;               // written at its position
    pthread_t thread;     // the writing thread
    pthread_mutex_t lock; // guards the fields below
    pthread_cond_t cond;  // signalled on every change of them
    // Filled without the lock, since the thread touches only work; the lock is needed just for the
    // swap.
    AVI_ASYNC_BATCH next; // being filled by the caller
    AVI_ASYNC_BATCH work; // handed over
    bool pending;         // work waits or is being written
    bool quit;            // the thread is to end
    bool failed;          // a write failed: nothing more is written
};

int avi_writev_fd(int fd, struct iovec *iov, int n)
{
    while (n > 0) {
        ssize_t w = writev(fd, iov, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return -1;
        }
        // Drops the pieces written whole, then trims the one cut short: with pieces of 8, 100 and
        // 1 bytes and w = 50, the first goes, w becomes 42, and the second keeps its last 58
        // bytes.
        while (n > 0 && (size_t)w >= iov->iov_len) {
            w -= (ssize_t)iov->iov_len;
            iov++;
            n--;
        }
        if (n > 0) {
            iov->iov_base = (uint8_t *)iov->iov_base + w;
            iov->iov_len -= (size_t)w;
        }
    }
    return 0;
}

static void *avi_async_thread(void *arg)
{
    AVI_ASYNC *a = (AVI_ASYNC *)arg;
    pthread_mutex_lock(&a->lock);
    for (;;) {
        while (!a->pending && !a->quit) {
            pthread_cond_wait(&a->cond, &a->lock);
        }
        // Work is looked for before the thread ends, so a batch handed over is still written when
        // quit is set.
        if (!a->pending) {
            break;
        }
        bool skip = a->failed;
        pthread_mutex_unlock(&a->lock);
        bool ok = skip || avi_writev_fd(a->fd, a->work.iov, a->work.n) == 0;
        if (!ok && !skip) {
            LOGF(LOG_ERROR, "writev failed, err[%d] [%s]", errno, strerror(errno));
        }
        pthread_mutex_lock(&a->lock);
        // Both fields change under one hold of the lock, so a caller that sees pending clear also
        // sees how that write ended.
        a->failed = a->failed || !ok;
        a->pending = false;
        pthread_cond_broadcast(&a->cond);
    }
    pthread_mutex_unlock(&a->lock);
    return NULL;
}

static void avi_async_batch_free(AVI_ASYNC_BATCH *b)
{
    free(b->iov);
    free(b->bytes);
}

AVI_ASYNC *avi_async_start(int fd)
{
    // Zeroed memory gives both batches a NULL iov and a cap of 0, which realloc and free accept.
    AVI_ASYNC *a = (AVI_ASYNC *)calloc(1, sizeof(AVI_ASYNC));
    if (a == NULL) {
        return NULL;
    }
    a->fd = fd;
    a->next.bytes = (uint8_t *)malloc(AVI_ASYNC_BYTES_MAX);
    a->work.bytes = (uint8_t *)malloc(AVI_ASYNC_BYTES_MAX);
    pthread_mutex_init(&a->lock, NULL);
    pthread_cond_init(&a->cond, NULL);
    if (a->next.bytes == NULL || a->work.bytes == NULL ||
        pthread_create(&a->thread, NULL, avi_async_thread, a) != 0) {
        LOGF(LOG_WARN, "no second thread, writing on the caller's");
        pthread_mutex_destroy(&a->lock);
        pthread_cond_destroy(&a->cond);
        avi_async_batch_free(&a->next);
        avi_async_batch_free(&a->work);
        free(a);
        return NULL;
    }
    return a;
}

static bool avi_async_kept(const uint8_t *p, size_t len, const uint8_t *const *keep, int keeps,
                           size_t keep_len)
{
    for (int i = 0; i < keeps; i++) {
        // len is checked against keep_len first so that keep_len - len cannot wrap: in a block of
        // 1000 bytes, a piece of 100 may start at offset 900 at the latest.
        if (keep[i] != NULL && p >= keep[i] && len <= keep_len &&
            (size_t)(p - keep[i]) <= keep_len - len) {
            return true;
        }
    }
    return false;
}

void avi_iov_add(struct iovec *iov, int *n, const void *p, size_t len)
{
    if (*n > 0) {
        struct iovec *last = &iov[*n - 1];
        if ((const uint8_t *)last->iov_base + last->iov_len == (const uint8_t *)p) {
            last->iov_len += len;
            return;
        }
    }
    iov[(*n)++] = {(void *)p, len};
}

// Waits, the lock held, until nothing handed over is left to write; true
// when a write failed.
static bool avi_async_idle_locked(AVI_ASYNC *a)
{
    while (a->pending) {
        pthread_cond_wait(&a->cond, &a->lock);
    }
    return a->failed;
}

int avi_async_post(AVI_ASYNC *a, const struct iovec *iov, int n, const uint8_t *const *keep,
                   int keeps, size_t keep_len)
{
    // A first pass adds up the copies, so the memcpy below cannot run past bytes: 65536 fits,
    // 65537 returns 1.
    size_t copied = 0;
    for (int i = 0; i < n; i++) {
        if (!avi_async_kept((const uint8_t *)iov[i].iov_base, iov[i].iov_len, keep, keeps,
                            keep_len)) {
            copied += iov[i].iov_len;
        }
    }
    if (copied > AVI_ASYNC_BYTES_MAX) {
        return 1;
    }
    AVI_ASYNC_BATCH *b = &a->next;
    // Room for n entries is enough, as avi_iov_add can only join pieces, not split them.
    if (n > b->cap) {
        struct iovec *grown = (struct iovec *)realloc(b->iov, sizeof(struct iovec) * (size_t)n);
        if (grown == NULL) {
            LOGF(LOG_ERROR, "malloc failed");
            return -1;
        }
        b->iov = grown;
        b->cap = n;
    }
    b->n = 0;
    b->len = 0;
    for (int i = 0; i < n; i++) {
        uint8_t *p = (uint8_t *)iov[i].iov_base;
        size_t len = iov[i].iov_len;
        if (!avi_async_kept(p, len, keep, keeps, keep_len)) {
            memcpy(b->bytes + b->len, p, len);
            p = b->bytes + b->len;
            b->len += len;
        }
        avi_iov_add(b->iov, &b->n, p, len);
    }
    // The wait for the previous batch comes only now, so the copying above runs beside its write.
    pthread_mutex_lock(&a->lock);
    bool failed = avi_async_idle_locked(a);
    if (!failed) {
        // Swapping the structs hands over the buffers without copying them; pieces that point into
        // bytes stay valid, and the thread's old buffers serve the next batch.
        AVI_ASYNC_BATCH t = a->work;
        a->work = a->next;
        a->next = t;
        a->pending = true;
        pthread_cond_broadcast(&a->cond);
    }
    pthread_mutex_unlock(&a->lock);
    return failed ? -1 : 0;
}

int avi_async_wait(AVI_ASYNC *a)
{
    pthread_mutex_lock(&a->lock);
    bool failed = avi_async_idle_locked(a);
    pthread_mutex_unlock(&a->lock);
    return failed ? -1 : 0;
}

int avi_async_stop(AVI_ASYNC *a)
{
    if (a == NULL) {
        return 0;
    }
    int ret = avi_async_wait(a);
    pthread_mutex_lock(&a->lock);
    a->quit = true;
    pthread_cond_broadcast(&a->cond);
    pthread_mutex_unlock(&a->lock);
    // The thread still uses the lock on its way out, so it must have ended before the lock, the
    // condition and the batches go.
    pthread_join(a->thread, NULL);
    pthread_mutex_destroy(&a->lock);
    pthread_cond_destroy(&a->cond);
    avi_async_batch_free(&a->next);
    avi_async_batch_free(&a->work);
    free(a);
    return ret;
}
