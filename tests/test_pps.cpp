// Tests of the unit pools, used lists, linked list and buffer pools.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/log.h"
#include "base/ppstack.h"
#include "base/sys_buf.h"
#include "tests/testkit.h"

class PoolTest : public LoggedTest
{
};

TEST_F(PoolTest, PopPushOrderAndIndexes)
{
    PPSN_CTX *fl = pps_ctx_fl_init(2, 64, true);
    ASSERT_NE(nullptr, fl);
    void *u0 = pps_fl_pop(fl);
    void *u1 = pps_fl_pop(fl);
    EXPECT_EQ(0, pps_get_index(fl, u0));
    EXPECT_EQ(1, pps_get_index(fl, u1));
    EXPECT_EQ(nullptr, pps_fl_pop(fl));
    EXPECT_EQ(1, pps_fl_push(fl, u1));
    EXPECT_EQ(u1, pps_fl_pop(fl));
    EXPECT_EQ(u0, pps_get_node_by_index(fl, 0));
    EXPECT_EQ(nullptr, pps_get_node_by_index(fl, 2));
    EXPECT_NE(std::string::npos, log_text().find("pps_get_node_by_index, index [2]error!!!"));
    EXPECT_EQ(3u, fl->pop_cnt);
    EXPECT_EQ(1u, fl->push_cnt);
    pps_fl_free(fl);
}

TEST_F(PoolTest, RefusesDoubleFreeAndBadPointers)
{
    PPSN_CTX *fl = pps_ctx_fl_init(3, 40, true);
    char *u = (char *)pps_fl_pop(fl);
    EXPECT_EQ(1, pps_fl_push(fl, u));
    uint32_t before = fl->node_num;
    EXPECT_EQ(0, pps_fl_push(fl, u));
    EXPECT_EQ(before, fl->node_num);
    EXPECT_NE(std::string::npos, log_text().find("unit node 0 already in freelist !!!"));
    EXPECT_EQ(0, pps_fl_push(fl, u + 8)); // middle of a unit
    EXPECT_NE(std::string::npos, log_text().find("pps_safe_node, unit ptr error,pps_ctx[0x"));
    EXPECT_EQ(-1, pps_get_index(fl, u + 8));
    char outside[16];
    EXPECT_EQ(0, pps_fl_push(fl, outside));
    EXPECT_EQ(-1, pps_get_index(fl, outside));
    EXPECT_EQ(before, fl->node_num);
    // After all that the pool still hands out its three units.
    for (int i = 0; i < 3; i++) {
        EXPECT_NE(nullptr, pps_fl_pop(fl));
    }
    EXPECT_EQ(nullptr, pps_fl_pop(fl));
    pps_fl_free(fl);
}

TEST_F(PoolTest, UsedListsAndWalks)
{
    PPSN_CTX *fl = pps_ctx_fl_init(4, 16, true);
    PPSN_CTX *ul = pps_ctx_ul_init(fl, true);
    void *a = pps_fl_pop(fl);
    void *b = pps_fl_pop(fl);
    void *c = pps_fl_pop(fl);
    EXPECT_FALSE(pps_used_node(ul, a)); // empty list
    EXPECT_NE(std::string::npos, log_text().find("used list is empty"));
    EXPECT_EQ(1, pps_ctx_ul_add(ul, a));
    EXPECT_EQ(1, pps_ctx_ul_add(ul, b));
    EXPECT_EQ(1, pps_ctx_ul_add_head(ul, c));
    EXPECT_EQ(0, pps_ctx_ul_add(ul, a)); // already listed
    EXPECT_EQ(0, pps_fl_push(fl, a));    // still in a used list
    void *order[3];
    int n = 0;
    for (void *u = pps_lookup_start(ul); u != nullptr; u = pps_lookup_next(ul, u)) {
        order[n++] = u;
    }
    pps_lookup_end(ul);
    ASSERT_EQ(3, n);
    EXPECT_EQ(c, order[0]);
    EXPECT_EQ(a, order[1]);
    EXPECT_EQ(b, order[2]);
    EXPECT_EQ(1, pps_ctx_ul_del(ul, a));
    EXPECT_EQ(0, pps_ctx_ul_del(ul, a));
    EXPECT_EQ(1, pps_fl_push(fl, a));
    EXPECT_EQ(2u, ul->node_num);
    pps_ctx_fl_reset(fl);
    EXPECT_EQ(4u, fl->node_num);
    pps_ul_free(ul);
    pps_fl_free(fl);
}

TEST_F(PoolTest, AssignChecksLength)
{
    char mem[64];
    EXPECT_EQ(nullptr, pps_ctx_fl_init_assign(mem, sizeof(mem), 4, 64, false));
    EXPECT_NE(std::string::npos, log_text().find("assign mem len too short!!!"));
}

TEST_F(PoolTest, LinkedList)
{
    LINKED_LIST *l = list_create(true);
    for (int i = 0; i < 3; i++) {
        int *v = (int *)malloc(sizeof(int));
        *v = i;
        ASSERT_EQ(1, list_push_back(l, v));
    }
    EXPECT_EQ(0, list_push_back(l, nullptr));
    LINKED_NODE *n = list_lookup_start(l);
    ASSERT_NE(nullptr, n);
    LINKED_NODE *second = list_lookup_next(n);
    free(second->data);
    list_remove_node(l, second);
    int seen[3], k = 0;
    for (LINKED_NODE *x = l->head; x != nullptr; x = x->next)
        seen[k++] = *(int *)x->data;
    list_lookup_end(l);
    ASSERT_EQ(2, k);
    EXPECT_EQ(0, seen[0]);
    EXPECT_EQ(2, seen[1]);
    list_free(l);
}

TEST_F(PoolTest, BufferPools)
{
    ASSERT_EQ(1, sys_buf_init(8));
    EXPECT_EQ(2048u, net_buf_get_size());
    EXPECT_EQ(8u, net_buf_idle_num());
    const uint32_t lines = 8 * 64; // a quarter of the messages at their most lines
    EXPECT_EQ(lines, hdrv_buf_idle_num());
    char *b = net_buf_get_idle();
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(7u, net_buf_idle_num());
    net_buf_free(b);
    EXPECT_EQ(8u, net_buf_idle_num());
    net_buf_free((char *)malloc(4096)); // heap buffer: freed, pool unchanged
    EXPECT_EQ(8u, net_buf_idle_num());
    // Returned buffers go to the tail: the whole pool cycles.
    char *first = net_buf_get_idle();
    net_buf_free(first);
    EXPECT_NE(first, net_buf_get_idle());

    PPSN_CTX ul;
    hdrv_ctx_ul_init(&ul);
    for (int i = 0; i < 5; i++) {
        HDRV *h = hdrv_buf_get_idle();
        ASSERT_NE(nullptr, h);
        snprintf(h->header, sizeof(h->header), "H%d", i);
        ASSERT_EQ(1, pps_ctx_ul_add(&ul, h));
    }
    EXPECT_EQ(lines - 5, hdrv_buf_idle_num());
    hdrv_ctx_free(&ul);
    EXPECT_EQ(lines, hdrv_buf_idle_num());
    EXPECT_EQ(0u, ul.node_num);
    EXPECT_EQ(1, sys_buf_init(8)); // a second init has no effect
    sys_buf_deinit();
    EXPECT_EQ(0u, net_buf_get_size());
}
