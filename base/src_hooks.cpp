// The source clients' hooks and their lock.
#include "base/src_hooks.h"

#include <string.h>

void src_hooks_init(SRC_HOOKS_HELD *held)
{
    memset(&held->h, 0, sizeof(held->h));
    held->lock = sys_os_create_mutex();
}

void src_hooks_deinit(SRC_HOOKS_HELD *held)
{
    src_hooks_clear(held);
    sys_os_destroy_sig_mutex(held->lock);
    held->lock = NULL;
}

void src_hooks_set(SRC_HOOKS_HELD *held, const SRC_HOOKS *hooks)
{
    sys_os_mutex_enter(held->lock);
    if (hooks != NULL) {
        held->h = *hooks;
    } else {
        memset(&held->h, 0, sizeof(held->h));
    }
    sys_os_mutex_leave(held->lock);
}

void src_hooks_clear(SRC_HOOKS_HELD *held)
{
    src_hooks_set(held, NULL);
}

void src_hooks_notify(SRC_HOOKS_HELD *held, int event)
{
    sys_os_mutex_enter(held->lock);
    if (held->h.notify != NULL) {
        held->h.notify(event, held->h.user);
    }
    sys_os_mutex_leave(held->lock);
}

static int src_hooks_media(SRC_HOOKS_HELD *held, bool video, uint8_t *data, int len,
                           int64_t stamp)
{
    int r = 0;
    sys_os_mutex_enter(held->lock);
    SRC_MEDIA_FN fn = video ? held->h.video : held->h.audio;
    if (fn != NULL) {
        r = fn(data, len, stamp, held->h.user);
    }
    sys_os_mutex_leave(held->lock);
    return r;
}

int src_hooks_video(SRC_HOOKS_HELD *held, uint8_t *data, int len, int64_t stamp)
{
    return src_hooks_media(held, true, data, len, stamp);
}

int src_hooks_audio(SRC_HOOKS_HELD *held, uint8_t *data, int len, int64_t stamp)
{
    return src_hooks_media(held, false, data, len, stamp);
}
