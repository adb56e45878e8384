// This file implements the table of FFmpeg-backed entry points: built into
// the loadable module, or linked into programs that carry that code.
#include "media/av_api.h"

#include <stdarg.h>
#include <stdio.h>

#include <new>

extern "C" {
#include <libavutil/log.h>
}

#include "base/log.h"

// Gives callers one constant table for reaching the MP4 writer and creating audio decoders and
// encoders. Setup routes FFmpeg's messages into the program's log before the table is handed out.
// A module build returns it from an exported entry; a linked build returns it from ckav_load,
// which keeps it in g_ckav.
int ckp_av_level_map(int av_level)
{
    switch (av_level) {
    case AV_LOG_PANIC:
    case AV_LOG_FATAL:
        return LOG_FATAL;
    case AV_LOG_ERROR:
        return LOG_ERROR;
    case AV_LOG_WARNING:
        return LOG_WARN;
    case AV_LOG_INFO:
        return LOG_INFO;
    case AV_LOG_VERBOSE:
    case AV_LOG_TRACE:
        return LOG_TRACE;
    case AV_LOG_DEBUG:
        return LOG_DEBUG;
    default:
        return LOG_INFO;
    }
}

static void ckav_log_callback(void *avcl, int level, const char *fmt, va_list vl)
{
    (void)avcl;
    // FFmpeg leaves level filtering to a custom callback. Higher numbers are more verbose, so at
    // AV_LOG_QUIET (-8) even a panic (0) stops here.
    if (av_log_get_level() < level) {
        return;
    }
    char buf[4096];
    vsnprintf(buf, sizeof(buf), fmt, vl);
    log_print(ckp_av_level_map(level), "%s", buf);
}

static CAudioDecoder *ckav_new_audio_decoder(void)
{
    return new (std::nothrow) CAudioDecoder();
}

static CAudioEncoder *ckav_new_audio_encoder(void)
{
    return new (std::nothrow) CAudioEncoder();
}

static const CKAV_API g_api = {
    CKAV_API_VERSION, &mp4_writer, ckav_new_audio_decoder, ckav_new_audio_encoder, audio_codec_id,
};

// FFmpeg speaks through the program's log, and only when asked.
static const CKAV_API *ckav_setup(void)
{
    av_log_set_callback(ckav_log_callback);
    av_log_set_level(AV_LOG_QUIET);
    return &g_api;
}

#ifdef CKAV_MODULE
// Unmangled and exported because the loader finds it with dlsym by the name in CKAV_MODULE_ENTRY.
extern "C" __attribute__((visibility("default"))) const CKAV_API *ckav_module_api(void)
{
    return ckav_setup();
}
#else
const CKAV_API *volatile g_ckav;

const CKAV_API *ckav_load(void)
{
    // Later calls skip setup, so a log level raised since then is not reset to quiet.
    if (g_ckav == NULL) {
        g_ckav = ckav_setup();
    }
    return g_ckav;
}
#endif
