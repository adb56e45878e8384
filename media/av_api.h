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

#define CKAV_API_VERSION 1
#define CKAV_MODULE_NAME "castkeep-av.so"
#define CKAV_MODULE_ENTRY "ckav_module_api"

typedef struct {
    int version; // CKAV_API_VERSION of the code behind the table
    MP4CTX *(*mp4_write_open)(const char *path);
    void (*mp4_set_video_info)(MP4CTX *ctx, int fps, int width, int height, const char *fourcc);
    void (*mp4_set_audio_info)(MP4CTX *ctx, int channels, int sample_rate, uint16_t codec);
    void (*mp4_set_audio_extra)(MP4CTX *ctx, const uint8_t *data, int len);
    int (*mp4_update_header)(MP4CTX *ctx);
    int (*mp4_write_nalu)(MP4CTX *ctx, const uint8_t *vps, int vps_len, const uint8_t *sps,
                          int sps_len, const uint8_t *pps, int pps_len);
    int (*mp4_write_video)(MP4CTX *ctx, const uint8_t *data, int len, uint32_t ts, int key);
    int (*mp4_write_audio)(MP4CTX *ctx, const uint8_t *data, int len, uint32_t ts);
    void (*mp4_calc_fps)(MP4CTX *ctx);
    int (*mp4_write_close)(MP4CTX *ctx);
    uint64_t (*mp4_get_file_len)(MP4CTX *ctx);
    uint32_t (*mp4_get_duration)(MP4CTX *ctx);
    int (*mp4_fragment_file)(const char *path, const char *out_name, int duration_ms);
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
