// The MPEG transport stream writer: one program with at most one video
// stream (H.264, H.265, MPEG-4 Part 2) and one AAC audio stream, written as
// plain 188-byte packets. Tables once at the start, one PES per frame,
// presentation times from the sources' timestamps laid on the wall clock,
// and a program clock reference in adaptation-field-only packets on the
// PCR PID.
#ifndef CASTKEEP_MEDIA_TS_H
#define CASTKEEP_MEDIA_TS_H

#include <limits.h>
#include <stdint.h>
#include <stdio.h>

#include "base/sys_os.h"
#include "media/media_clock.h"
#include "media/writer.h"

#define TS_PACKET_SIZE 188
#define TS_PMT_PID 0x0020
#define TS_VIDEO_PID 0x0100
#define TS_AUDIO_PID 0x0101
#define TS_STREAM_H264 0x1B
#define TS_STREAM_H265 0x24
#define TS_STREAM_MPEG4 0x10
#define TS_STREAM_AAC 0x0F
#define TS_FMT_AAC 255
#define TS_IO_BUF_SIZE (512u << 10) // a frame's packets leave in one write
#define TS_HOLD_MS 200                // sound waits at most this long for a picture to leave with
#define TS_PCR_INTERVAL_90K 3600 // a PCR at least every 40 ms of stream time
#define TS_PCR_LEAD_90K 9000     // the clock reference runs 100 ms behind the stamps
#define TS_PCR_MAX_GAP_90K 9000  // never more between two clock references (100 ms)
#define TS_AUDIO_LAG_90K 27000   // re-encoded sound's lag behind the pictures before it shows

typedef struct {
    uint8_t has_audio : 1;
    uint8_t has_video : 1;
    uint8_t fps_measure : 1;
    uint8_t header_written : 1;
    uint8_t write_failed : 1; // a packet could not be written
    uint8_t v_key_written : 1; // first video key frame written
    uint8_t discard_empty : 1; // close removes a file that got no frame
    uint8_t frame_written : 1; // a video or audio frame is in the file
    uint8_t a_ts_wall : 1;     // audio timestamps are get_clock_ts stamps (re-encoded audio)
    uint8_t refused_said : 1;  // media refused before the tables were logged (once a file)
    uint8_t key_wait_said : 1; // pictures left out before the first key frame were logged

    FILE *f;
    uint32_t a_early;        // sound frames left out, taken before the file's first picture
    MEDIA_TAKEN v_taken;     // when the picture being written was taken, where its source says
    const AU_SPLIT *v_split; // the units of the frame being written (the writer table's call), or null
    char *io_buf;            // f's buffer, TS_IO_BUF_SIZE (owned)
    uint32_t held_ms;        // when the sound f holds unwritten came; 0 none
    char filename[PATH_MAX]; // its name
    SYS_HANDLE mutex;

    uint8_t cc_pat; // continuity counters, 0..15
    uint8_t cc_pmt;
    uint8_t cc_video;
    uint8_t cc_audio;

    int v_fps;
    char v_fourcc[4]; // "H264", "H265" or "MP4V"
    uint32_t v_width;
    uint32_t v_height;

    int a_rate;
    uint16_t a_codec; // 255 = AAC
    int a_chns;

    int i_frame_video;
    int i_frame_audio;

    uint32_t v_s_time; // sys_os_get_ms of the first and latest frames; 0 unset
    uint32_t v_e_time;
    uint32_t a_s_time;
    uint32_t a_e_time;

    uint64_t pcr_last;   // last program clock reference (90 kHz); 0 none yet
    uint64_t v_pes_pts;  // stamp of the latest video PES; 0 none yet
    uint64_t a_pes_pts;  // stamp of the latest audio PES; 0 none yet
    MEDIA_CLOCK v_clock; // stamps: video in 90 kHz, audio in samples
    uint64_t v_first_pts; // stamp of the first picture
    uint8_t *early_sets;  // parameter sets given before the first picture, written with it
    int early_sets_len;
    MEDIA_CLOCK a_clock;
    uint64_t file_len; // bytes written
    uint64_t good_len; // bytes on disk up to the end of the last whole PES: a failed write
                       // cuts the file back to it
    uint8_t good_frame; // a frame lies within good_len
} TSCTX;

TSCTX *ts_write_open(const char *path);
void ts_set_video_info(TSCTX *ctx, int fps, int width, int height, const char *fourcc);
void ts_set_video_extra(TSCTX *ctx, const uint8_t *data, int len);
void ts_set_audio_info(TSCTX *ctx, int channels, int sample_rate, uint16_t format_tag);
void ts_set_audio_extra(TSCTX *ctx, const uint8_t *data, int len);
int ts_update_header(TSCTX *ctx);
int ts_write_nalu(TSCTX *ctx, const uint8_t *vps, int vps_len, const uint8_t *sps, int sps_len,
                  const uint8_t *pps, int pps_len);
// ts: the source's timestamp (90 kHz video, sample-rate audio). Video
// before the first key frame, and audio before it, is left out: it cannot
// be decoded (respectively played in step with pictures).
int ts_write_video(TSCTX *ctx, const uint8_t *data, int len, uint32_t ts, int key);
int ts_write_audio(TSCTX *ctx, const uint8_t *data, int len, uint32_t ts);
int ts_calc_fps(TSCTX *ctx);
// The next file of the same stream (a switch, before its first frame) goes
// on with prev's time line: its first picture comes a picture's time after
// prev's last, as the source stamped it, where a time laid anew on the
// wall clock could fall on or before it (a source that runs a little ahead
// of the wall clock, a burst).
void ts_write_continue(TSCTX *ctx, TSCTX *prev);
uint64_t ts_get_file_len(TSCTX *ctx);
uint32_t ts_get_duration(TSCTX *ctx);
void ts_write_close(TSCTX *ctx);

// MPEG-2 CRC-32 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, no inversion).
uint32_t ts_crc32(const uint8_t *data, int len);
// The 90 kHz clock: microseconds of the clock that never jumps × 9 / 100.
uint64_t ts_clock_90k(void);
// Builds the 7-byte ADTS header for a raw AAC frame of len bytes.
void ts_adts_header(uint8_t *out, int rate, int channels, int len);

#endif
