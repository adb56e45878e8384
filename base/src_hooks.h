// What a source client (RTSP, Motion-JPEG, RTMP, SRT) hands its events and
// frames to: one record of hooks, given with the client's start, and the
// one lock that guards them and every call through them. A stop clears
// them before it tears down what they touch, so no call comes after it.
#ifndef CASTKEEP_BASE_SRC_HOOKS_H
#define CASTKEEP_BASE_SRC_HOOKS_H

#include <stdint.h>

#include "base/sys_os.h"

typedef void (*SRC_NOTIFY_FN)(int event, void *user);
// data is valid only during the call. stamp: on the client's own clock
// (its header says which).
typedef int (*SRC_MEDIA_FN)(uint8_t *data, int len, int64_t stamp, void *user);

// Any hook may be null: that event or medium is not wanted.
typedef struct {
    SRC_NOTIFY_FN notify; // connection events (the client's event numbers)
    SRC_MEDIA_FN video;   // access units or pictures
    SRC_MEDIA_FN audio;   // audio frames
    void *user;           // handed back to every hook
} SRC_HOOKS;

// The hooks a client holds, with their lock.
typedef struct {
    SRC_HOOKS h;
    SYS_HANDLE lock;
} SRC_HOOKS_HELD;

// No hooks; the lock made (null when none could be: the calls then go
// unguarded, as every null handle does).
void src_hooks_init(SRC_HOOKS_HELD *held);
void src_hooks_deinit(SRC_HOOKS_HELD *held);
// Takes a copy of hooks (null: none), under the lock: a call through the
// old ones has returned by then.
void src_hooks_set(SRC_HOOKS_HELD *held, const SRC_HOOKS *hooks);
void src_hooks_clear(SRC_HOOKS_HELD *held);
// Calls through the hooks under the lock; nothing (0) for a null hook.
void src_hooks_notify(SRC_HOOKS_HELD *held, int event);
int src_hooks_video(SRC_HOOKS_HELD *held, uint8_t *data, int len, int64_t stamp);
int src_hooks_audio(SRC_HOOKS_HELD *held, uint8_t *data, int len, int64_t stamp);

#endif
