// Unit pools: one allocation carved into equal units linked by offsets into
// a free list, with optional used lists, and a plain doubly linked list.
#ifndef CASTKEEP_BASE_PPSTACK_H
#define CASTKEEP_BASE_PPSTACK_H

#include <stdint.h>

#include "base/sys_os.h"

// Node header placed just before every unit's data.
typedef struct {
    uint64_t prev_node; // offset of the previous node from fl_base, 0 = none
    uint64_t next_node; // offset of the next node, 0 = none
    uint64_t node_flag; // 0 taken, 1 in the free list, 2 in a used list
} PPSN;

// A list over a pool: the free list (its header starts the pool block) or a
// used list sharing the pool's geometry.
typedef struct {
    char *fl_base;        // pool base
    uint32_t head_node;   // offset of the first node, 0 = empty
    uint32_t tail_node;   // offset of the last node
    uint32_t node_num;    // nodes on this list
    uint32_t low_offset;  // offset of the first unit's data
    uint32_t high_offset; // offset of the last unit's data
    uint32_t unit_size;   // node header + data size
    SYS_HANDLE ctx_mutex; // guards this list, or null
    uint32_t pop_cnt;     // units ever taken from the free list
    uint32_t push_cnt;    // units ever returned to the free list
} PPSN_CTX;

// Pool: allocated here, freed with pps_fl_free.
PPSN_CTX *pps_ctx_fl_init(uint32_t count, uint32_t data_size, bool need_mutex);
PPSN_CTX *pps_ctx_fl_init_assign(char *mem, uint64_t len, uint32_t count, uint32_t data_size,
                                 bool need_mutex);
void pps_fl_free(PPSN_CTX *fl_ctx);
// Used list: allocated here, freed with pps_ul_free.
PPSN_CTX *pps_ctx_ul_init(PPSN_CTX *fl_ctx, bool need_mutex);
bool pps_ctx_ul_init_assign(PPSN_CTX *ul_ctx, PPSN_CTX *fl_ctx, bool need_mutex);
void pps_ul_free(PPSN_CTX *ul_ctx);

void *pps_fl_pop(PPSN_CTX *fl_ctx);
int pps_fl_push(PPSN_CTX *fl_ctx, void *unit);
int pps_fl_push_tail(PPSN_CTX *fl_ctx, void *unit);
void pps_ctx_fl_reset(PPSN_CTX *fl_ctx);
int pps_ctx_ul_add(PPSN_CTX *ul_ctx, void *unit);
int pps_ctx_ul_add_head(PPSN_CTX *ul_ctx, void *unit);
int pps_ctx_ul_del(PPSN_CTX *ul_ctx, void *unit);
bool pps_used_node(PPSN_CTX *ul_ctx, void *unit);
bool pps_safe_node(PPSN_CTX *ctx, void *unit);
int pps_get_index(PPSN_CTX *ctx, void *unit);
void *pps_get_node_by_index(PPSN_CTX *ctx, uint32_t index);
// A walk holds the list's lock from start to end; call end on every path.
void *pps_lookup_start(PPSN_CTX *ctx);
void *pps_lookup_next(PPSN_CTX *ctx, void *unit);
void pps_lookup_end(PPSN_CTX *ctx);
void pps_wait_mutex(PPSN_CTX *ctx);
void pps_post_mutex(PPSN_CTX *ctx);
uint32_t pps_node_count(PPSN_CTX *ctx);

typedef struct LINKED_NODE {
    struct LINKED_NODE *next; // toward the tail
    struct LINKED_NODE *prev; // toward the head
    void *data;               // owned by the list: freed by list_free
} LINKED_NODE;

typedef struct {
    LINKED_NODE *head; // first node, null when empty
    LINKED_NODE *tail; // last node
    SYS_HANDLE lock;   // or null
} LINKED_LIST;

LINKED_LIST *list_create(bool need_lock);
void list_free(LINKED_LIST *list);
int list_push_back(LINKED_LIST *list, void *data);
// Caller holds the lock (inside a lookup walk).
void list_remove_node(LINKED_LIST *list, LINKED_NODE *node);
LINKED_NODE *list_lookup_start(LINKED_LIST *list);
LINKED_NODE *list_lookup_next(LINKED_NODE *node);
void list_lookup_end(LINKED_LIST *list);

#endif
