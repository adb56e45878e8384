// The recorder's use of FFmpeg (the MP4 writer and audio re-encoding)
// through one table of entry points. The program loads the code behind it
// as a module on first use, so a process that records only AVI or MPEG-TS
// without re-encoding never maps FFmpeg's libraries (tens of megabytes of
// codecs); programs that link that code in use the same table.
#ifndef CASTKEEP_MEDIA_AV_API_H
#define CASTKEEP_MEDIA_AV_API_H

#include <stdint.h>

#include "media/audio_codec.h"
#include "media/mp4.h"
#include "media/writer.h"

#define CKAV_API_VERSION 2
#define CKAV_MODULE_NAME "castkeep-av.so"
#define CKAV_MODULE_ENTRY "ckav_module_api"

typedef struct {
    int version; // CKAV_API_VERSION of the code behind the table
    const MEDIA_WRITER *mp4_writer; // the MP4 writer (media/writer.h)
    CAudioDecoder *(*new_audio_decoder)(void);
    CAudioEncoder *(*new_audio_encoder)(void);
    enum AVCodecID (*audio_codec_id)(int codec);
} CKAV_API;

// The table, loading the code behind it on the first call (thread-safe);
// null, said once at ERROR, when it cannot be had.
const CKAV_API *ckav_load(void);
// The table once ckav_load gave it; null before.
extern const CKAV_API *volatile g_ckav;

// FFmpeg's log level → the program's.
int ckp_av_level_map(int av_level);

#endif
