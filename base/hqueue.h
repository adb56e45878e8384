// Bounded ring of fixed-size units, many producers and one consumer, with
// optional blocking on both ends.
#ifndef CASTKEEP_BASE_HQUEUE_H
#define CASTKEEP_BASE_HQUEUE_H

#include <stdint.h>

#include "base/sys_os.h"

#define HQ_PUT_WAIT 0x01 // a put on a full queue waits
#define HQ_GET_WAIT 0x02 // a get on an empty queue waits
#define HQ_NO_EVENT 0x04 // no lock, no signals, nothing waits

// Header of one queue; the ring follows it in the same allocation.
typedef struct {
    int32_t flags;            // HQ_* flags
    int32_t slots;            // slots in the ring (holds slots - 1 units)
    uint32_t unit_size;       // bytes per unit
    uint32_t front;           // units taken so far (wraps at 2^32)
    uint32_t rear;            // units put so far (wraps at 2^32)
    uint32_t ring_offset;     // distance from the block start to the ring
    uint32_t put_failures;    // puts refused on a full non-waiting queue
    SYS_HANDLE lock;          // serialises producers
    SYS_HANDLE sig_not_empty; // posted after every put
    SYS_HANDLE sig_not_full;  // posted after every take
} HQUEUE;

// Creates a queue; the caller frees it with hqDelete. Null on failure.
HQUEUE *hqCreate(uint32_t slots, uint32_t unit_size, uint32_t flags);
void hqDelete(HQUEUE *q);
bool hqBufPut(HQUEUE *q, const void *unit);
bool hqBufGet(HQUEUE *q, void *unit);
// Like hqBufGet on a waiting queue, but gives up after timeout_ms.
bool hqBufGetTimeout(HQUEUE *q, void *unit, uint32_t timeout_ms);
bool hqBufIsEmpty(HQUEUE *q);
bool hqBufIsFull(HQUEUE *q);
bool hqBufPeek(HQUEUE *q, void *unit);
// Pointer to the front unit, valid until hqBufGetWaitPost.
void *hqBufGetWait(HQUEUE *q);
void hqBufGetWaitPost(HQUEUE *q);
// Takes the lock and returns the next free slot; the lock is held until
// hqBufPutPtrWaitPost (released at once on null).
void *hqBufPutPtrWait(HQUEUE *q);
void hqBufPutPtrWaitPost(HQUEUE *q, bool committed);
// Like hqBufPut with a waiting queue, but gives up after timeout_ms without
// counting a failure; false then.
bool hqBufPutTimeout(HQUEUE *q, const void *unit, uint32_t timeout_ms);

#endif
