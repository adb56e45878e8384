// This file implements the global network-buffer and header-record pools.
#include "base/sys_buf.h"

#include <stdlib.h>

#include "base/log.h"

// Keeps two process-wide pools, one of network buffers and one of header records, on top of the
// unit pools. Both are set up before use and handed out by the get_idle calls, which return null
// when a pool is empty or absent. Header records can be gathered on a caller's used list, and
// hdrv_ctx_free returns them together. The pools have their own locks, but setting up and tearing
// down are not locked.
static PPSN_CTX *g_net_buf_fl = NULL;
static uint32_t g_net_buf_size = 0;
static PPSN_CTX *g_hdrv_buf_fl = NULL;

int sys_buf_init(uint32_t n)
{
    if (!net_buf_init(n, 2048)) {
        LOGF(LOG_ERROR, "net_buf_init failed!!!");
        return 0;
    }
    // Line records: n/4 messages of the most lines a message may hold
    // (header and body), in flight at once.
    if (!hdrv_buf_init(n * 64)) {
        LOGF(LOG_ERROR, "hdrv_buf_init failed!!!");
        return 0;
    }
    return 1;
}

void sys_buf_deinit(void)
{
    net_buf_deinit();
    hdrv_buf_deinit();
}

bool net_buf_init(uint32_t count, uint32_t size)
{
    if (g_net_buf_fl != NULL) {
        return true;
    }
    g_net_buf_fl = pps_ctx_fl_init(count, size, true);
    if (g_net_buf_fl == NULL) {
        return false;
    }
    g_net_buf_size = size;
    LOGF(LOG_INFO, "num = %lu", (unsigned long)count);
    return true;
}

// Buffers should be back before this call: without the pool, net_buf_free takes a pointer for
// ordinary heap memory.
void net_buf_deinit(void)
{
    pps_fl_free(g_net_buf_fl);
    g_net_buf_fl = NULL;
    g_net_buf_size = 0;
}

char *net_buf_get_idle(void)
{
    return (char *)pps_fl_pop(g_net_buf_fl);
}

static bool net_buf_in_pool(char *buf)
{
    if (g_net_buf_fl == NULL) {
        return false;
    }
    char *low = g_net_buf_fl->fl_base + g_net_buf_fl->low_offset;
    char *high = g_net_buf_fl->fl_base + g_net_buf_fl->high_offset;
    return buf >= low && buf <= high;
}

void net_buf_free(char *buf)
{
    if (buf == NULL) {
        return;
    }
    if (net_buf_in_pool(buf)) {
        // Returned at the tail, so the buffer freed last is reused last.
        pps_fl_push_tail(g_net_buf_fl, buf);
    } else {
        free(buf);
    }
}

uint32_t net_buf_get_size(void)
{
    return g_net_buf_fl != NULL ? g_net_buf_size : 0;
}

uint32_t net_buf_idle_num(void)
{
    return pps_node_count(g_net_buf_fl);
}

bool hdrv_buf_init(uint32_t count)
{
    if (g_hdrv_buf_fl != NULL) {
        return true;
    }
    g_hdrv_buf_fl = pps_ctx_fl_init(count, sizeof(HDRV), true);
    if (g_hdrv_buf_fl == NULL) {
        return false;
    }
    LOGF(LOG_INFO, "num = %lu", (unsigned long)count);
    return true;
}

void hdrv_buf_deinit(void)
{
    pps_fl_free(g_hdrv_buf_fl);
    g_hdrv_buf_fl = NULL;
}

HDRV *hdrv_buf_get_idle(void)
{
    return (HDRV *)pps_fl_pop(g_hdrv_buf_fl);
}

// The record must be off any used list, as the push refuses a flag other than 0. It is cleared
// before the push because another thread may pop it right afterwards; value_string points into
// message text and is not freed.
void hdrv_buf_free(HDRV *record)
{
    if (record == NULL) {
        return;
    }
    record->header[0] = '\0';
    record->value_string = NULL;
    pps_fl_push(g_hdrv_buf_fl, record);
}

uint32_t hdrv_buf_idle_num(void)
{
    return pps_node_count(g_hdrv_buf_fl);
}

// The list gets no mutex, so one thread at a time may use it; the pool behind it keeps its own.
void hdrv_ctx_ul_init(PPSN_CTX *ul_ctx)
{
    pps_ctx_ul_init_assign(ul_ctx, g_hdrv_buf_fl, false);
}

void hdrv_ctx_free(PPSN_CTX *ul_ctx)
{
    if (ul_ctx == NULL || g_hdrv_buf_fl == NULL) {
        return;
    }
    pps_wait_mutex(ul_ctx);
    while (ul_ctx->head_node != 0) {
        HDRV *rec = (HDRV *)(ul_ctx->fl_base + ul_ctx->head_node + sizeof(PPSN));
        PPSN *n = (PPSN *)(ul_ctx->fl_base + ul_ctx->head_node);
        ul_ctx->head_node = (uint32_t)n->next_node;
        // The flag must be 0 before hdrv_buf_free, or the push would refuse the record. The next
        // offset has already been saved in head_node.
        n->prev_node = n->next_node = n->node_flag = 0;
        ul_ctx->node_num--;
        hdrv_buf_free(rec);
    }
    ul_ctx->tail_node = 0;
    pps_post_mutex(ul_ctx);
}
