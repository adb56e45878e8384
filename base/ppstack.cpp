// This file implements the unit pools with their free and used lists, and
// the general linked list.
#include "base/ppstack.h"

#include <stdlib.h>
#include <string.h>

#include "base/log.h"

// Hands out equal units of one memory block and takes them back without further allocation, and
// separately keeps a doubly linked list of caller data. A pool block starts with its PPSN_CTX,
// followed by the units, each a PPSN header and its data; links are offsets from fl_base, while
// callers hold data pointers. A unit popped from the free list has flag 0 and belongs to the
// caller, who may put it on a used list (flag 2), take it off again and push it back (flag 1).
// Free and used lists share these headers but have separate locks.
static PPSN *pps_node(PPSN_CTX *ctx, uint32_t off)
{
    return (PPSN *)(ctx->fl_base + off);
}

// Turns a data pointer into the offset of its header. The pointer must have passed the range check
// before, since nothing is tested here.
static uint32_t pps_node_off(PPSN_CTX *ctx, void *unit)
{
    return (uint32_t)((char *)unit - sizeof(PPSN) - ctx->fl_base);
}

PPSN_CTX *pps_ctx_fl_init(uint32_t count, uint32_t data_size, bool need_mutex)
{
    uint64_t unit = sizeof(PPSN) + (uint64_t)data_size;
    uint64_t len = sizeof(PPSN_CTX) + unit * count;
    if (count == 0 || len > 0xFFFFFFFFu) {
        LOGF(LOG_ERROR, "memory malloc failed,len = %d", (int)unit);
        return NULL;
    }
    char *mem = (char *)malloc((size_t)len);
    if (mem == NULL) {
        LOGF(LOG_ERROR, "memory malloc failed,len = %d", (int)unit);
        return NULL;
    }
    PPSN_CTX *ctx = pps_ctx_fl_init_assign(mem, len, count, data_size, need_mutex);
    if (ctx == NULL) {
        free(mem);
    }
    return ctx;
}

// Rebuilds the free list in address order, whatever the headers held before. With 64-bit pointers
// a PPSN_CTX takes 48 bytes and a PPSN 24, so 3 units of 8 data bytes have their headers at 48, 80
// and 112. No header can lie at offset 0, which is why 0 can stand for none.
static void pps_link_all(PPSN_CTX *ctx, uint32_t count)
{
    ctx->head_node = 0;
    ctx->tail_node = 0;
    ctx->node_num = 0;
    uint32_t prev = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t off = (uint32_t)sizeof(PPSN_CTX) + i * ctx->unit_size;
        PPSN *n = pps_node(ctx, off);
        n->prev_node = prev;
        n->next_node = 0;
        n->node_flag = 1;
        if (prev != 0) {
            pps_node(ctx, prev)->next_node = off;
        } else {
            ctx->head_node = off;
        }
        prev = off;
        ctx->node_num++;
    }
    ctx->tail_node = prev;
}

PPSN_CTX *pps_ctx_fl_init_assign(char *mem, uint64_t len, uint32_t count, uint32_t data_size,
                                 bool need_mutex)
{
    uint64_t unit = sizeof(PPSN) + (uint64_t)data_size;
    if (mem == NULL || count == 0 || len < sizeof(PPSN_CTX) + unit * count) {
        LOGF(LOG_ERROR, "assign mem len too short!!!");
        return NULL;
    }
    memset(mem, 0, (size_t)len);
    PPSN_CTX *ctx = (PPSN_CTX *)mem;
    ctx->fl_base = mem;
    ctx->unit_size = (uint32_t)unit;
    ctx->low_offset = (uint32_t)(sizeof(PPSN_CTX) + sizeof(PPSN));
    ctx->high_offset = ctx->low_offset + (count - 1) * ctx->unit_size;
    pps_link_all(ctx, count);
    if (need_mutex) {
        ctx->ctx_mutex = sys_os_create_mutex();
    }
    return ctx;
}

void pps_fl_free(PPSN_CTX *fl_ctx)
{
    if (fl_ctx == NULL) {
        return;
    }
    // The control record lies inside the block, so the mutex has to go before the block is freed.
    sys_os_destroy_sig_mutex(fl_ctx->ctx_mutex);
    free(fl_ctx->fl_base);
}

PPSN_CTX *pps_ctx_ul_init(PPSN_CTX *fl_ctx, bool need_mutex)
{
    if (fl_ctx == NULL) {
        return NULL;
    }
    PPSN_CTX *ul = (PPSN_CTX *)malloc(sizeof(PPSN_CTX));
    if (ul == NULL) {
        LOGF(LOG_ERROR, "memory malloc failed");
        return NULL;
    }
    pps_ctx_ul_init_assign(ul, fl_ctx, need_mutex);
    return ul;
}

// Copies the pool's geometry into an empty list, so that an offset means the same in both and a
// unit changes lists without its data moving. If either argument is null, nothing is written.
bool pps_ctx_ul_init_assign(PPSN_CTX *ul_ctx, PPSN_CTX *fl_ctx, bool need_mutex)
{
    if (ul_ctx == NULL || fl_ctx == NULL) {
        return false;
    }
    memset(ul_ctx, 0, sizeof(PPSN_CTX));
    ul_ctx->fl_base = fl_ctx->fl_base;
    ul_ctx->low_offset = fl_ctx->low_offset;
    ul_ctx->high_offset = fl_ctx->high_offset;
    ul_ctx->unit_size = fl_ctx->unit_size;
    if (need_mutex) {
        ul_ctx->ctx_mutex = sys_os_create_mutex();
    }
    return true;
}

// Releases the list record only. Units still linked keep flag 2 and do not return to the pool, so
// move them first.
void pps_ul_free(PPSN_CTX *ul_ctx)
{
    if (ul_ctx == NULL) {
        return;
    }
    sys_os_destroy_sig_mutex(ul_ctx->ctx_mutex);
    free(ul_ctx);
}

// Both bounds are inclusive and mark the start of unit data, so an address further inside the last
// unit fails.
static bool pps_in_range(PPSN_CTX *ctx, void *unit)
{
    char *p = (char *)unit;
    return p >= ctx->fl_base + ctx->low_offset && p <= ctx->fl_base + ctx->high_offset;
}

bool pps_safe_node(PPSN_CTX *ctx, void *unit)
{
    if (ctx == NULL || unit == NULL || !pps_in_range(ctx, unit)) {
        return false;
    }
    uint32_t off = (uint32_t)((char *)unit - ctx->fl_base);
    uint32_t rel = off - ctx->low_offset;
    if (rel % ctx->unit_size != 0) {
        LOGF(LOG_WARN,
             "unit ptr error,pps_ctx[0x%08x],ptr[0x%08x],low_offset[0x%08x],offset[0x%08x],"
             "like entry[%u]",
             (unsigned)(uintptr_t)ctx, (unsigned)(uintptr_t)unit, ctx->low_offset, off,
             rel / ctx->unit_size);
        return false;
    }
    return true;
}

// Unlinks a node from ctx's list; caller holds the lock.
static void pps_unlink(PPSN_CTX *ctx, uint32_t off)
{
    PPSN *n = pps_node(ctx, off);
    if (n->prev_node != 0) {
        pps_node(ctx, (uint32_t)n->prev_node)->next_node = n->next_node;
    } else {
        ctx->head_node = (uint32_t)n->next_node;
    }
    if (n->next_node != 0) {
        pps_node(ctx, (uint32_t)n->next_node)->prev_node = n->prev_node;
    } else {
        ctx->tail_node = (uint32_t)n->prev_node;
    }
    // Flag 0 marks the unit as held by the caller; both the push and the used-list add insist on
    // it.
    n->prev_node = 0;
    n->next_node = 0;
    n->node_flag = 0;
    ctx->node_num--;
}

// The caller holds the lock and has checked that the flag is 0, since relinking a node that is
// still on a list would break that list's chain.
static void pps_link_head(PPSN_CTX *ctx, uint32_t off, uint64_t flag)
{
    PPSN *n = pps_node(ctx, off);
    n->prev_node = 0;
    n->next_node = ctx->head_node;
    n->node_flag = flag;
    if (ctx->head_node != 0) {
        pps_node(ctx, ctx->head_node)->prev_node = off;
    } else {
        ctx->tail_node = off;
    }
    ctx->head_node = off;
    ctx->node_num++;
}

static void pps_link_tail(PPSN_CTX *ctx, uint32_t off, uint64_t flag)
{
    PPSN *n = pps_node(ctx, off);
    n->next_node = 0;
    n->prev_node = ctx->tail_node;
    n->node_flag = flag;
    if (ctx->tail_node != 0) {
        pps_node(ctx, ctx->tail_node)->next_node = off;
    } else {
        ctx->head_node = off;
    }
    ctx->tail_node = off;
    ctx->node_num++;
}

// Takes the head unit, or returns null when the pool is exhausted. Only the header changes, so the
// data still holds what its last user left there.
void *pps_fl_pop(PPSN_CTX *fl_ctx)
{
    if (fl_ctx == NULL) {
        return NULL;
    }
    sys_os_mutex_enter(fl_ctx->ctx_mutex);
    void *unit = NULL;
    if (fl_ctx->head_node != 0) {
        uint32_t off = fl_ctx->head_node;
        pps_unlink(fl_ctx, off);
        fl_ctx->pop_cnt++;
        unit = fl_ctx->fl_base + off + sizeof(PPSN);
    }
    sys_os_mutex_leave(fl_ctx->ctx_mutex);
    return unit;
}

static int pps_fl_push_at(PPSN_CTX *fl_ctx, void *unit, bool tail, const char *name)
{
    if (fl_ctx == NULL || unit == NULL || !pps_in_range(fl_ctx, unit)) {
        log_print(LOG_WARN, "%s, unit ptr error!!!", name);
        return 0;
    }
    if (!pps_safe_node(fl_ctx, unit)) {
        return 0;
    }
    uint32_t off = pps_node_off(fl_ctx, unit);
    sys_os_mutex_enter(fl_ctx->ctx_mutex);
    PPSN *n = pps_node(fl_ctx, off);
    if (n->node_flag != 0) {
        sys_os_mutex_leave(fl_ctx->ctx_mutex);
        if (n->node_flag == 1) {
            log_print(LOG_WARN, "%s, unit node %d already in freelist !!!", name,
                      pps_get_index(fl_ctx, unit));
        } else {
            log_print(LOG_WARN, "%s, unit node %d still in a used list !!!", name,
                      pps_get_index(fl_ctx, unit));
        }
        return 0;
    }
    if (tail) {
        pps_link_tail(fl_ctx, off, 1);
    } else {
        pps_link_head(fl_ctx, off, 1);
    }
    fl_ctx->push_cnt++;
    sys_os_mutex_leave(fl_ctx->ctx_mutex);
    return 1;
}

// At the head, the unit is the next one that pps_fl_pop hands out.
int pps_fl_push(PPSN_CTX *fl_ctx, void *unit)
{
    return pps_fl_push_at(fl_ctx, unit, false, "pps_fl_push");
}

// At the tail, the unit is reused after those that were already free.
int pps_fl_push_tail(PPSN_CTX *fl_ctx, void *unit)
{
    return pps_fl_push_at(fl_ctx, unit, true, "pps_fl_push_tail");
}

// Puts the whole pool back on the free list without looking at who holds what. Units handed out
// earlier must no longer be used, and used lists over this pool have to be set up anew. The two
// counters keep their values.
void pps_ctx_fl_reset(PPSN_CTX *fl_ctx)
{
    if (fl_ctx == NULL) {
        return;
    }
    sys_os_mutex_enter(fl_ctx->ctx_mutex);
    // The unit count is not stored but follows from the bounds: (136 - 72) / 32 + 1 = 3.
    uint32_t count = (fl_ctx->high_offset - fl_ctx->low_offset) / fl_ctx->unit_size + 1;
    pps_link_all(fl_ctx, count);
    sys_os_mutex_leave(fl_ctx->ctx_mutex);
}

// Takes only a unit with flag 0, so one that is still free or already on a used list is refused
// with 0.
static int pps_ul_add_at(PPSN_CTX *ul_ctx, void *unit, bool head)
{
    if (!pps_safe_node(ul_ctx, unit)) {
        return 0;
    }
    uint32_t off = pps_node_off(ul_ctx, unit);
    sys_os_mutex_enter(ul_ctx->ctx_mutex);
    if (pps_node(ul_ctx, off)->node_flag != 0) {
        sys_os_mutex_leave(ul_ctx->ctx_mutex);
        return 0;
    }
    if (head) {
        pps_link_head(ul_ctx, off, 2);
    } else {
        pps_link_tail(ul_ctx, off, 2);
    }
    sys_os_mutex_leave(ul_ctx->ctx_mutex);
    return 1;
}

int pps_ctx_ul_add(PPSN_CTX *ul_ctx, void *unit)
{
    return pps_ul_add_at(ul_ctx, unit, false);
}

int pps_ctx_ul_add_head(PPSN_CTX *ul_ctx, void *unit)
{
    return pps_ul_add_at(ul_ctx, unit, true);
}

bool pps_used_node(PPSN_CTX *ul_ctx, void *unit)
{
    if (ul_ctx == NULL) {
        return false;
    }
    if (ul_ctx->head_node == 0) {
        LOGF(LOG_WARN, "used list is empty!!!");
        return false;
    }
    if (!pps_safe_node(ul_ctx, unit)) {
        return false;
    }
    return pps_node(ul_ctx, pps_node_off(ul_ctx, unit))->node_flag == 2;
}

// Leaves the unit with flag 0 in the caller's hands; pps_fl_push is still needed to free it. It
// takes the list's lock itself, so calling it during a walk of a locked list would block for ever.
int pps_ctx_ul_del(PPSN_CTX *ul_ctx, void *unit)
{
    if (!pps_used_node(ul_ctx, unit)) {
        return 0;
    }
    sys_os_mutex_enter(ul_ctx->ctx_mutex);
    pps_unlink(ul_ctx, pps_node_off(ul_ctx, unit));
    sys_os_mutex_leave(ul_ctx->ctx_mutex);
    return 1;
}

int pps_get_index(PPSN_CTX *ctx, void *unit)
{
    if (ctx == NULL || unit == NULL || !pps_in_range(ctx, unit)) {
        LOGF(LOG_WARN, "unit ptr error!!!");
        return -1;
    }
    if (!pps_safe_node(ctx, unit)) {
        return -1;
    }
    return (int)(((char *)unit - ctx->fl_base - ctx->low_offset) / ctx->unit_size);
}

void *pps_get_node_by_index(PPSN_CTX *ctx, uint32_t index)
{
    if (ctx == NULL) {
        return NULL;
    }
    uint64_t off = ctx->low_offset + (uint64_t)index * ctx->unit_size;
    if (off > ctx->high_offset) {
        if (index != 0xFFFFFFFFu) {
            LOGF(LOG_WARN, "index [%u]error!!!", index);
        }
        return NULL;
    }
    return ctx->fl_base + off;
}

void *pps_lookup_start(PPSN_CTX *ctx)
{
    if (ctx == NULL) {
        return NULL;
    }
    // Taken before the test for an empty list and kept even when null is returned, so
    // pps_lookup_end is due in that case too.
    sys_os_mutex_enter(ctx->ctx_mutex);
    if (ctx->head_node == 0) {
        return NULL;
    }
    return ctx->fl_base + ctx->head_node + sizeof(PPSN);
}

void *pps_lookup_next(PPSN_CTX *ctx, void *unit)
{
    if (ctx == NULL || unit == NULL || !pps_in_range(ctx, unit)) {
        LOGF(LOG_WARN, "unit ptr error!!!");
        return NULL;
    }
    PPSN *n = pps_node(ctx, pps_node_off(ctx, unit));
    if (n->next_node == 0) {
        return NULL;
    }
    return ctx->fl_base + n->next_node + sizeof(PPSN);
}

void pps_lookup_end(PPSN_CTX *ctx)
{
    if (ctx != NULL) {
        sys_os_mutex_leave(ctx->ctx_mutex);
    }
}

void pps_wait_mutex(PPSN_CTX *ctx)
{
    if (ctx == NULL) {
        LOGF(LOG_WARN, "pps_ctx == NULL!!!");
        return;
    }
    sys_os_mutex_enter(ctx->ctx_mutex);
}

void pps_post_mutex(PPSN_CTX *ctx)
{
    if (ctx == NULL) {
        LOGF(LOG_WARN, "pps_ctx == NULL!!!");
        return;
    }
    sys_os_mutex_leave(ctx->ctx_mutex);
}

uint32_t pps_node_count(PPSN_CTX *ctx)
{
    return ctx != NULL ? ctx->node_num : 0;
}

LINKED_LIST *list_create(bool need_lock)
{
    LINKED_LIST *list = (LINKED_LIST *)calloc(1, sizeof(LINKED_LIST));
    if (list == NULL) {
        LOGF(LOG_ERROR, "memory malloc failed");
        return NULL;
    }
    if (need_lock) {
        list->lock = sys_os_create_mutex();
    }
    return list;
}

// Data is released with free, so it must come from malloc or its relatives. The list must not be
// in a walk by this thread, because the lock is taken here.
void list_free(LINKED_LIST *list)
{
    if (list == NULL) {
        return;
    }
    sys_os_mutex_enter(list->lock);
    LINKED_NODE *n = list->head;
    while (n != NULL) {
        LINKED_NODE *next = n->next;
        free(n->data);
        free(n);
        n = next;
    }
    list->head = list->tail = NULL;
    sys_os_mutex_leave(list->lock);
    sys_os_destroy_sig_mutex(list->lock);
    free(list);
}

// On 0 the list has not taken the data and the caller still owns it.
int list_push_back(LINKED_LIST *list, void *data)
{
    if (list == NULL || data == NULL) {
        return 0;
    }
    LINKED_NODE *n = (LINKED_NODE *)calloc(1, sizeof(LINKED_NODE));
    if (n == NULL) {
        return 0;
    }
    n->data = data;
    sys_os_mutex_enter(list->lock);
    n->prev = list->tail;
    if (list->tail != NULL) {
        list->tail->next = n;
    } else {
        list->head = n;
    }
    list->tail = n;
    sys_os_mutex_leave(list->lock);
    return 1;
}

// Frees the node but not its data, so the caller must first save the data pointer and, to go on
// walking, the next node.
void list_remove_node(LINKED_LIST *list, LINKED_NODE *node)
{
    if (list == NULL || node == NULL) {
        return;
    }
    if (node->prev != NULL) {
        node->prev->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next != NULL) {
        node->next->prev = node->prev;
    } else {
        list->tail = node->prev;
    }
    free(node);
}

LINKED_NODE *list_lookup_start(LINKED_LIST *list)
{
    if (list == NULL) {
        return NULL;
    }
    sys_os_mutex_enter(list->lock);
    return list->head;
}

LINKED_NODE *list_lookup_next(LINKED_NODE *node)
{
    return node != NULL ? node->next : NULL;
}

void list_lookup_end(LINKED_LIST *list)
{
    if (list != NULL) {
        sys_os_mutex_leave(list->lock);
    }
}
