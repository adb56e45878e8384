// This file implements the bounded message queue used for the core's
// source events.
#include "base/hqueue.h"

#include <stdlib.h>
#include <string.h>

#include "base/log.h"

// Fixed-size units pass from producers to one consumer through a ring lying behind its header in
// the same block. front and rear count units taken and put; their difference is the fill, and the
// remainder by slots picks the slot. Unless HQ_NO_EVENT is set, producers hold the lock from the
// full test until rear has moved, and each side signals the other after its step. The consumer
// side never enters the lock. The calls that hand out slot pointers need their Post calls to
// finish the step.
static uint8_t *hq_slot(HQUEUE *q, uint32_t counter)
{
    return (uint8_t *)q + q->ring_offset + (size_t)(counter % (uint32_t)q->slots) * q->unit_size;
}

static bool hq_full(const HQUEUE *q)
{
    // One slot stays empty so that equal counters can only mean an empty queue. With 4 slots,
    // front 5 and rear 8 the sum is 4, so 3 units already fill it.
    return (uint32_t)(q->rear - q->front + 1) == (uint32_t)q->slots;
}

HQUEUE *hqCreate(uint32_t slots, uint32_t unit_size, uint32_t flags)
{
    // With a single slot hq_full would hold from the start (0 - 0 + 1 == 1) and no put could
    // succeed.
    if (slots < 2 || unit_size == 0) {
        LOGF(LOG_ERROR, "malloc HQUEUE fail");
        return NULL;
    }
    size_t len = sizeof(HQUEUE) + (size_t)slots * unit_size;
    HQUEUE *q = (HQUEUE *)calloc(1, len);
    if (q == NULL) {
        LOGF(LOG_ERROR, "malloc HQUEUE fail");
        return NULL;
    }
    q->flags = (int32_t)flags;
    q->slots = (int32_t)slots;
    q->unit_size = unit_size;
    q->ring_offset = sizeof(HQUEUE);
    if (!(flags & HQ_NO_EVENT)) {
        q->lock = sys_os_create_mutex();
        q->sig_not_empty = sys_os_create_sig();
        q->sig_not_full = sys_os_create_sig();
        if (q->lock == NULL || q->sig_not_empty == NULL || q->sig_not_full == NULL) {
            LOGF(LOG_ERROR, "malloc HQUEUE fail");
            hqDelete(q);
            return NULL;
        }
    }
    return q;
}

// Takes no lock, so producers and consumer must have stopped before; pointers into the ring die
// with the block.
void hqDelete(HQUEUE *q)
{
    if (q == NULL) {
        return;
    }
    if (!(q->flags & HQ_NO_EVENT)) {
        sys_os_destroy_sig_mutex(q->lock);
        sys_os_destroy_sig_mutex(q->sig_not_empty);
        sys_os_destroy_sig_mutex(q->sig_not_full);
    }
    free(q);
}

static bool hq_put(HQUEUE *q, const void *unit, bool bounded, uint32_t timeout_ms)
{
    if (q == NULL || unit == NULL) {
        return false;
    }
    bool no_event = (q->flags & HQ_NO_EVENT) != 0;
    if (!no_event) {
        sys_os_mutex_enter(q->lock);
    }
    uint32_t start = sys_os_get_ms();
    for (;;) {
        if (!hq_full(q)) {
            // The bytes go in before rear moves, because the consumer compares the counters
            // without the lock and would otherwise be shown an unfilled slot.
            memcpy(hq_slot(q, q->rear), unit, q->unit_size);
            q->rear++;
            if (!no_event) {
                sys_os_sig_sign(q->sig_not_empty);
                sys_os_mutex_leave(q->lock);
            }
            return true;
        }
        if (no_event) {
            return false;
        }
        // Without HQ_PUT_WAIT a full queue refuses at once, even when hqBufPutTimeout gave a time.
        if (!(q->flags & HQ_PUT_WAIT)) {
            q->put_failures++;
            sys_os_mutex_leave(q->lock);
            return false;
        }
        if (bounded) {
            // Each round waits only for the time left: 30 ms gone of 100 leaves 70. The test below
            // also keeps that subtraction from wrapping.
            uint32_t waited = sys_os_get_ms() - start;
            if (waited >= timeout_ms) {
                sys_os_mutex_leave(q->lock);
                return false;
            }
            sys_os_sig_wait_timeout(q->sig_not_full, timeout_ms - waited);
        } else {
            // The lock stays held while waiting. The consumer can still make room since it never
            // enters the lock, but other producers are held up.
            sys_os_sig_wait(q->sig_not_full);
        }
    }
}

bool hqBufPut(HQUEUE *q, const void *unit)
{
    return hq_put(q, unit, false, 0);
}

bool hqBufPutTimeout(HQUEUE *q, const void *unit, uint32_t timeout_ms)
{
    return hq_put(q, unit, true, timeout_ms);
}

// Waits for a unit; returns false when the queue is empty and may not wait.
static bool hq_wait_unit(HQUEUE *q)
{
    for (;;) {
        if (q->front != q->rear) {
            return true;
        }
        if (!(q->flags & HQ_GET_WAIT) || (q->flags & HQ_NO_EVENT)) {
            return false;
        }
        sys_os_sig_wait(q->sig_not_empty);
    }
}

bool hqBufGet(HQUEUE *q, void *unit)
{
    if (q == NULL || unit == NULL) {
        return false;
    }
    if (!hq_wait_unit(q)) {
        return false;
    }
    // The unit is copied out before front moves, as a producer may refill the slot from then on.
    memcpy(unit, hq_slot(q, q->front), q->unit_size);
    q->front++;
    if (!(q->flags & HQ_NO_EVENT)) {
        sys_os_sig_sign(q->sig_not_full);
    }
    return true;
}

bool hqBufGetTimeout(HQUEUE *q, void *unit, uint32_t timeout_ms)
{
    if (q == NULL || unit == NULL) {
        return false;
    }
    uint32_t start = sys_os_get_ms();
    while (q->front == q->rear) {
        uint32_t waited = sys_os_get_ms() - start;
        if ((q->flags & HQ_NO_EVENT) || waited >= timeout_ms) {
            return false;
        }
        sys_os_sig_wait_timeout(q->sig_not_empty, timeout_ms - waited);
    }
    memcpy(unit, hq_slot(q, q->front), q->unit_size);
    q->front++;
    if (!(q->flags & HQ_NO_EVENT)) {
        sys_os_sig_sign(q->sig_not_full);
    }
    return true;
}

bool hqBufIsEmpty(HQUEUE *q)
{
    return q == NULL || q->front == q->rear;
}

bool hqBufIsFull(HQUEUE *q)
{
    return q != NULL && hq_full(q);
}

bool hqBufPeek(HQUEUE *q, void *unit)
{
    if (q == NULL || unit == NULL) {
        return false;
    }
    if (!hq_wait_unit(q)) {
        return false;
    }
    memcpy(unit, hq_slot(q, q->front), q->unit_size);
    return true;
}

void *hqBufGetWait(HQUEUE *q)
{
    if (q == NULL || !hq_wait_unit(q)) {
        return NULL;
    }
    return hq_slot(q, q->front);
}

void hqBufGetWaitPost(HQUEUE *q)
{
    if (q == NULL) {
        return;
    }
    // Nothing checks that a unit is there, so call this once per non-null hqBufGetWait. On an
    // empty queue front would pass rear, which hq_wait_unit takes for a unit.
    q->front++;
    if (!(q->flags & HQ_NO_EVENT)) {
        sys_os_sig_sign(q->sig_not_full);
    }
}

void *hqBufPutPtrWait(HQUEUE *q)
{
    if (q == NULL) {
        return NULL;
    }
    bool no_event = (q->flags & HQ_NO_EVENT) != 0;
    if (!no_event) {
        sys_os_mutex_enter(q->lock);
    }
    for (;;) {
        if (!hq_full(q)) {
            return hq_slot(q, q->rear);
        }
        if (no_event) {
            return NULL;
        }
        if (!(q->flags & HQ_PUT_WAIT)) {
            q->put_failures++;
            sys_os_mutex_leave(q->lock);
            return NULL;
        }
        sys_os_sig_wait(q->sig_not_full);
    }
}

void hqBufPutPtrWaitPost(HQUEUE *q, bool committed)
{
    if (q == NULL) {
        return;
    }
    // An uncommitted slot leaves rear alone, so the next put gets the same slot. The signal is
    // posted even then; a woken consumer compares the counters again and goes on waiting.
    if (committed) {
        q->rear++;
    }
    if (!(q->flags & HQ_NO_EVENT)) {
        sys_os_sig_sign(q->sig_not_empty);
        sys_os_mutex_leave(q->lock);
    }
}
