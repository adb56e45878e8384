// The process-wide pools of 2 KB network buffers and header-line records.
#ifndef CASTKEEP_BASE_SYS_BUF_H
#define CASTKEEP_BASE_SYS_BUF_H

#include <stdint.h>

#include "base/ppstack.h"

// One header line of an HTTP or RTSP message.
typedef struct {
    char header[32];    // header name as received (empty for a body record)
    char *value_string; // value inside the message text, NUL-terminated there
} HDRV;

// Both pools: n network buffers of 2048 bytes and n * 8 header records.
int sys_buf_init(uint32_t n);
void sys_buf_deinit(void);

bool net_buf_init(uint32_t count, uint32_t size);
void net_buf_deinit(void);
char *net_buf_get_idle(void);
// Pool buffers go back to the pool; any other non-null pointer is freed.
void net_buf_free(char *buf);
uint32_t net_buf_get_size(void);
uint32_t net_buf_idle_num(void);

bool hdrv_buf_init(uint32_t count);
void hdrv_buf_deinit(void);
HDRV *hdrv_buf_get_idle(void);
void hdrv_buf_free(HDRV *record);
uint32_t hdrv_buf_idle_num(void);
// A lock-free used list over the header pool, in caller memory.
void hdrv_ctx_ul_init(PPSN_CTX *ul_ctx);
// Moves every record of the list back to the pool.
void hdrv_ctx_free(PPSN_CTX *ul_ctx);

#endif
