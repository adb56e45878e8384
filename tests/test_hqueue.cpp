// Tests of the bounded message queue.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "base/hqueue.h"
#include "tests/testkit.h"

// Drives a bounded queue of int elements through its copying calls, its waiting modes and the
// calls that hand out a slot in place. A queue created with 4 slots is full at three elements.
// Without wait flags a full or empty queue answers false at once; the blocking test adds a second
// thread that shares the queue and an atomic flag with the main one, and joins it before the queue
// is deleted.
TEST(HQueue, HoldsSlotsMinusOneAndCountsFailures)
{
    HQUEUE *q = hqCreate(4, sizeof(int), 0);
    ASSERT_NE(nullptr, q);
    int v = 0;
    EXPECT_FALSE(hqBufGet(q, &v)); // empty, not waiting
    for (int i = 1; i <= 3; i++) {
        EXPECT_TRUE(hqBufPut(q, &i));
    }
    EXPECT_TRUE(hqBufIsFull(q));
    int four = 4;
    EXPECT_FALSE(hqBufPut(q, &four));
    EXPECT_EQ(1u, q->put_failures);
    // Peek must leave the element queued: the loop below still takes 1 first.
    EXPECT_TRUE(hqBufPeek(q, &v));
    EXPECT_EQ(1, v);
    for (int i = 1; i <= 3; i++) {
        ASSERT_TRUE(hqBufGet(q, &v));
        EXPECT_EQ(i, v);
    }
    EXPECT_TRUE(hqBufIsEmpty(q));
    EXPECT_TRUE(hqBufIsEmpty(nullptr));
    EXPECT_FALSE(hqBufPut(nullptr, &v));
    hqDelete(q);
}

struct Taker {
    HQUEUE *q;
    std::atomic<bool> took{false};
};

static void *take_later(void *arg)
{
    Taker *t = (Taker *)arg;
    // Gives the main thread time to enter its put on the full queue.
    tk_sleep_ms(200);
    int v;
    // Raised before the take, because the take releases the put: raised afterwards, the main
    // thread could read it too early.
    t->took = true;
    hqBufGet(t->q, &v);
    return nullptr;
}

TEST(HQueue, BlockedPutReleasedByTake)
{
    HQUEUE *q = hqCreate(4, sizeof(int), HQ_PUT_WAIT | HQ_GET_WAIT);
    ASSERT_NE(nullptr, q);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(hqBufPut(q, &i));
    }
    Taker t;
    t.q = q;
    pthread_t th;
    pthread_create(&th, nullptr, take_later, &t);
    int v = 99;
    EXPECT_TRUE(hqBufPut(q, &v)); // blocks until the take
    EXPECT_TRUE(t.took);
    pthread_join(th, nullptr);
    EXPECT_EQ(0u, q->put_failures);
    // The thread took 0, so 1 and 2 come before the late 99.
    for (int expect : {1, 2, 99}) {
        ASSERT_TRUE(hqBufGet(q, &v));
        EXPECT_EQ(expect, v);
    }
    // A bounded put gives up on a full queue.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(hqBufPut(q, &i));
    }
    EXPECT_FALSE(hqBufPutTimeout(q, &v, 100));
    hqDelete(q);
}

TEST(HQueue, OrderKeptAcrossCounterWrap)
{
    HQUEUE *q = hqCreate(4, sizeof(int), 0);
    ASSERT_NE(nullptr, q);
    // Equal counters mean an empty queue. Fifteen single steps from here carry rear through zero
    // to 13.
    q->front = q->rear = 0xFFFFFFFEu;
    int v = 0;
    for (int round = 0; round < 5; round++) {
        for (int i = 0; i < 3; i++) {
            int x = round * 10 + i;
            ASSERT_TRUE(hqBufPut(q, &x));
        }
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(hqBufGet(q, &v));
            EXPECT_EQ(round * 10 + i, v);
        }
    }
    EXPECT_LT(q->rear, 0x100u); // wrapped
    hqDelete(q);
}

TEST(HQueue, PointerInterface)
{
    HQUEUE *q = hqCreate(4, sizeof(int), HQ_GET_WAIT);
    int *slot = (int *)hqBufPutPtrWait(q);
    ASSERT_NE(nullptr, slot);
    *slot = 42;
    hqBufPutPtrWaitPost(q, true);
    slot = (int *)hqBufPutPtrWait(q);
    hqBufPutPtrWaitPost(q, false); // not committed
    int *front = (int *)hqBufGetWait(q);
    ASSERT_NE(nullptr, front);
    EXPECT_EQ(42, *front);
    // The value is read through the pointer first, since this call gives the slot back.
    hqBufGetWaitPost(q);
    EXPECT_TRUE(hqBufIsEmpty(q));
    hqDelete(q);
}
