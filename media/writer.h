// The writer table: every container (AVI, MP4, MPEG-TS) is one record of
// operations on its own context, so that the recording core opens, feeds
// and closes a file without knowing which container it writes.
#ifndef CASTKEEP_MEDIA_WRITER_H
#define CASTKEEP_MEDIA_WRITER_H

#include <limits.h>
#include <stdint.h>

#include "bitstream/au_split.h"
#include "media/audio_ids.h"
#include "media/media_clock.h"

// The longest file name every writer holds (each writer's context keeps
// its name in a buffer at least this long).
#define MEDIA_WRITER_PATH_MAX PATH_MAX

// What the core reads of an open writer between frames.
typedef struct {
    uint8_t failed;     // a write failed: the file takes nothing more
    uint8_t has_video;  // a video stream is declared
    uint8_t has_audio;  // an audio stream is declared
    uint8_t size_known; // the picture size is declared
    uint8_t started;    // the header is in the file (media were written after it)
    uint8_t flushed;    // held samples reached the file with the last flush (MEDIA_WRITER.holds)
    uint32_t flush_ms;  // when the writer last flushed held samples (MEDIA_WRITER.holds)
    uint32_t frames;    // pictures counted
    uint32_t duration;  // ms of media written
    uint64_t length;    // bytes in the file
    uint64_t room;      // the largest frame the file still takes (AVI's 2 GiB), in bytes
} MEDIA_WRITER_STATE;

// One container's operations. ctx is the writer's own context, made by
// open and freed by close; every other operation takes an open one.
typedef struct {
    const char *name;   // as the log names the container ("AVI", "MP4", "MPEG-TS")
    uint8_t holds;      // samples stay in memory until a flush (counted when they reach the file)
    uint8_t slow_close; // close rewrites the file: the core runs it on its finisher thread

    // A new file at path (a name the core reserved). no_stamps: the
    // source stamps pictures as they arrive (the rate is measured from
    // arrival times). Null (logged) on failure.
    void *(*open)(const char *path, int no_stamps);
    // Whether the container stores a codec of the sources as it comes
    // (VIDEO_CODEC_* of bitstream/nalu.h, AUDIO_CODEC_* of audio_ids.h).
    bool (*holds_video)(int codec);
    bool (*holds_audio)(int codec);
    // Declarations, applied by update_header. fourcc names the video codec;
    // extra holds its parameter sets (Annex B). ts_wall: the sound's stamps
    // are get_clock_ts stamps of when it was taken, laid beside the
    // pictures by that time.
    void (*set_video)(void *ctx, int fps, int width, int height, const char *fourcc,
                      const uint8_t *extra, int extra_len);
    void (*set_audio)(void *ctx, int codec, int channels, int rate, int bits, const uint8_t *cfg,
                      int cfg_len, int ts_wall);
    // The picture size, once learnt from the frames.
    void (*set_size)(void *ctx, int width, int height);
    // Sound stamped with the time it was taken from now on (ts_wall above).
    void (*audio_wall)(void *ctx);
    int (*update_header)(void *ctx);
    // A new file of the same stream takes what prev declared (the measured
    // rate with it) and goes on with its time line; prev stays open.
    void (*carry_over)(void *ctx, void *prev);
    int (*write_sets)(void *ctx, const uint8_t *vps, int vps_len, const uint8_t *sps, int sps_len,
                      const uint8_t *pps, int pps_len);
    // One access unit: ts the source's stamp (90 kHz), taken when the
    // source says it was taken. split: the frame's units (made where it
    // entered the core), read instead of searching the frame again; null
    // for callers without one (the writer then searches). <0 when it was
    // not written.
    int (*write_video)(void *ctx, const uint8_t *data, int len, uint32_t ts, int key,
                       const MEDIA_TAKEN *taken, const AU_SPLIT *split);
    // One audio frame, ts in samples. <0 when it was not written.
    int (*write_audio)(void *ctx, const uint8_t *data, int len, uint32_t ts);
    void (*state)(void *ctx, MEDIA_WRITER_STATE *st);
    // Finishes the file and frees ctx; 0, or -1 when it could not be
    // finished cleanly.
    int (*close)(void *ctx);
    // Rewrites a closed file as fragments of duration_ms; null where the
    // container has none.
    int (*fragment)(const char *path, int duration_ms);
} MEDIA_WRITER;

// An open file: the container's record and its context; both null when
// no file is open.
typedef struct {
    const MEDIA_WRITER *ops;
    void *ctx;
} MEDIA_FILE;

// The records of the writers linked with the core (the MP4 writer's
// comes through media/av_api.h).
extern const MEDIA_WRITER avi_writer;
extern const MEDIA_WRITER ts_writer;

#endif
