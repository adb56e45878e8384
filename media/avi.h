// The AVI file: its header records, the context shared by the writer and
// the reader, and the writer's operations.
#ifndef CASTKEEP_MEDIA_AVI_H
#define CASTKEEP_MEDIA_AVI_H

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/uio.h>

#include "base/sys_os.h"
#include "media/media_clock.h"
#include "media/writer.h"

#define AVI_KEY_FLAG 0x10             // index flag of a key frame
#define AVI_IDX_ENTRY_SIZE 16         // one index entry, file and side file
#define AVI_IDX_FIX_WORDS 128         // staging block: 32 entries
#define AVI_MAX_POS 0x7FFFFFFFu       // file positions stay below 2 GiB
#define AVI_IO_BUF_SIZE (1u << 20)    // stdio buffer for batched writing
#define AVI_IDX_BUF_SIZE (256u << 10) // and for its index side file
#define AVI_READ_WINDOW (4u << 20)    // reader's window over the file
#define AVI_HOLD_MAX (64u << 10)      // small chunks held to leave with the next large one
#define AVI_HOLD_CHUNK 4096           // the largest chunk held
#define AVI_HOLD_MS 200               // the longest a held chunk waits
#define AVI_SG_MAX 1020               // pieces gathered before one writev
#define AVI_SG_ARENA 8192             // their chunk headers and pad bytes

// Rate measurement: pictures that span at least AVI_FPS_SPAN_MS give the
// rate (written into the header then), and while it is measured the side
// file gets an AVI_TIME_FCC entry about every AVI_FPS_SPAN_MS: fcc, flags
// 0, pictures counted (in place of the offset), ms from the first picture
// to the latest (in place of the length). A repair rebuilds the rate of a
// cut-off recording from the last one; idx1 never holds them, and side
// files without them (older writers) read as before.
#define AVI_FPS_SPAN_MS 1000
#define AVI_TIME_FCC "time"
// Rate notes of this writer say the rate itself: flags AVI_TIME_MILLI,
// pictures counted, pictures per 1000 s measured (from the pictures'
// stamps where the source gives them). Notes with flags 0 (older
// writers) hold the span in ms as above. The first note comes once
// AVI_FPS_EARLY pictures tell the rate.
#define AVI_TIME_MILLI 1
#define AVI_FPS_EARLY 5
// Stamps further apart than this (90 kHz) are a new time line, not an
// interval between pictures.
#define AVI_TS_JUMP (3 * 90000)

#define AVI_FMT_ALAW 6
#define AVI_FMT_MULAW 7
#define AVI_FMT_G726 100
#define AVI_FMT_AAC 255
#define AVI_FMT_G722 655

// Main header, 56 bytes in the file.
typedef struct {
    uint32_t dwMicroSecPerFrame;    // microseconds per video frame
    uint32_t dwMaxBytesPerSec;      // 0xFFFFFFFF
    uint32_t dwPaddingGranularity;  // 0
    uint32_t dwFlags;               // 0x910
    uint32_t dwTotalFrames;         // video frames
    uint32_t dwInitialFrames;       // 0
    uint32_t dwStreams;             // 1 or 2
    uint32_t dwSuggestedBufferSize; // 0x100000
    uint32_t dwWidth;               // picture width
    uint32_t dwHeight;              // picture height
    uint32_t dwReserved[4];         // zero
} AVIMHDR;

// Stream header, 56 bytes in the file.
typedef struct {
    char fccType[4];    // "vids" or "auds"
    char fccHandler[4]; // video fourcc; audio: the value 1
    uint32_t dwFlags;
    uint16_t wPriority;
    uint16_t wLanguage;
    uint32_t dwInitialFrames;
    uint32_t dwScale; // rate / scale = units per second
    uint32_t dwRate;
    uint32_t dwStart;
    uint32_t dwLength; // in scale units
    uint32_t dwSuggestedBufferSize;
    uint32_t dwQuality;
    uint32_t dwSampleSize;
    int16_t rcLeft, rcTop, rcRight, rcBottom; // frame rectangle
} AVISHDR;

// Bitmap info header, 40 bytes in the file.
typedef struct {
    uint32_t biSize; // 40
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;     // 1
    uint16_t biBitCount;   // 24
    char biCompression[4]; // video fourcc
    uint32_t biSizeImage;  // width * height * 3
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
} BMPHDR;

// Wave format, 18 bytes in the file.
typedef struct {
    uint16_t wFormatTag; // AVI_FMT_*
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize; // extra bytes after the record
} WAVEFMT;

// One index entry, as stored in idx1 and in the side file.
typedef struct {
    char fcc[4];     // "00dc" or "01wb"
    uint32_t flags;  // AVI_KEY_FLAG or 0
    uint32_t offset; // absolute offset of the chunk id
    uint32_t length; // payload length without pad byte
} AVIIDX;

// One AVI file being written or read. The writer owns everything in it;
// the reader (riffmend) uses the same record.
typedef struct {
    uint8_t has_audio;      // audio stream declared / found
    uint8_t has_video;      // video stream declared / found
    uint8_t fps_measure;    // rate measured from the frames
    uint8_t ps_written;     // parameter sets written
    uint8_t v_key_written;  // first video key frame written
    uint8_t chunks_written; // a media chunk exists in the file
    uint8_t write_failed;   // a write failed; the writer is dead
    uint8_t batched;        // chunks leave in large blocks, not one by one
    uint8_t discard_empty;  // a file that got no media chunk is removed at close
    uint8_t header_written; // the header is in the file: media chunks may follow
    uint8_t refused_said;   // media refused before the header were logged (once a file)
    uint8_t key_wait_said;  // pictures left out before the first key frame were logged
    char *io_buf;           // stdio buffer of f when batched or reading (owned)
    char *idx_io_buf;       // stdio buffer of idx_f when batched (owned)

    AVIMHDR avi_hdr; // main header, kept in memory
    AVISHDR str_v;   // video stream header
    BMPHDR bmp;      // video format
    AVISHDR str_a;   // audio stream header
    WAVEFMT wave;    // audio format

    FILE *f;            // the AVI file
    char filename[PATH_MAX]; // its name
    SYS_HANDLE mutex;   // serialises the locked operations

    uint32_t v_fps;   // frames per second, 0 = unknown (v_rate_milli rounded)
    uint32_t v_rate_milli; // pictures per 1000 s, 0 = unknown: the rate the header carries
    char v_fourcc[4]; // "H264", "H265", "MP4V", "JPEG"
    int v_width;      // picture width, 0 until known
    int v_height;     // picture height, 0 until known
    uint8_t *v_extra; // parameter sets, Annex B (owned)
    int v_extra_len;  // bytes of v_extra

    uint32_t a_rate;  // samples per second
    uint16_t a_codec; // AVI_FMT_* format tag
    uint32_t a_chns;  // channels
    uint16_t a_bits;  // G.726 bits per sample, 0 = default
    // Formats without a rule of the writer's: the wave format as declared.
    uint16_t a_layout_bits; // bits per sample, 0 = 8
    uint16_t a_block;       // block align, 0 = channels
    uint32_t a_byte_rate;   // bytes per second, 0 = derived
    uint8_t *a_extra; // AudioSpecificConfig (owned)
    int a_extra_len;  // bytes of a_extra

    uint8_t *ps_buf; // parameter sets waiting for the first key frame (owned)
    int ps_len;      // bytes of ps_buf

    uint32_t movi_offset; // offset just after the "movi" fourcc
    uint32_t movi_end;    // end of the movi data (0 while open)
    uint32_t file_end;    // file length (0 while open)

    uint32_t i_frame_video; // video frames counted
    uint32_t i_frame_audio; // audio chunks written
    uint32_t a_total_len;   // audio payload bytes written

    uint32_t v_s_time, v_e_time; // first and last video chunk, ms clock
    MEDIA_TAKEN v_taken;         // when the picture being written was taken, where its source says
    const AU_SPLIT *v_split;     // the units of the frame being written (the writer table's call), or null
    uint32_t a_s_time, a_e_time; // first and last audio chunk, ms clock

    uint32_t i_idx;                         // index entries (written or loaded)
    FILE *idx_f;                            // the side file
    uint8_t idx_fix[AVI_IDX_FIX_WORDS * 4]; // staged entries, LE
    uint32_t idx_fix_off;                   // 32-bit words used in idx_fix
    uint32_t i_time;                        // rate notes among the entries
    uint32_t time_span;                     // span in the latest, ms
    uint32_t time_pictures;                 // pictures counted in the latest
    uint32_t hdr_rate_milli;                // the rate in the header on disk
    uint32_t hdr_ms;                        // span (ms) when it was written

    // The pictures' own stamps (90 kHz, 32-bit, wrapping), for the rate:
    // where they lie from the first picture's, and how far they reach.
    uint8_t v_no_stamps; // the source stamps pictures as they arrive (Motion-JPEG over HTTP)
    uint8_t ts_started;
    uint32_t ts_last;
    uint32_t ts_count; // pictures stamped
    int64_t ts_pos, ts_min, ts_max;

    // Reader state.
    int avif_idx;       // idx1 ends exactly at the file end
    bool skip_idx;      // the index is not loaded at open
    uint32_t offset;    // next chunk header to read
    uint64_t f_pos;     // writer: position of f, tracked to spare ftell calls
    uint64_t disk_pos;  // writer, recording: end of the last whole chunk on disk
    uint64_t idx_disk;  // writer, recording: bytes of the side file on disk
    uint64_t win_off;   // reader: file offset of the read window in io_buf
    uint32_t win_len;   // reader: valid bytes in the window
    char *io_spare;     // reader: the window filled next, in turn with io_buf (owned)
    uint32_t pkt_count; // packets read
    int32_t pkt_index;  // index of the last packet returned
    AVIIDX *idx;        // loaded index entries (owned)
    AVIIDX *side;       // reader: the side file's chunk entries, loaded at the first damage (owned)
    uint32_t n_side;    // their count
    uint8_t side_loaded;

    // Writer, gathered mode: chunks are written later with writev, from
    // the caller's memory (see avi_write_set_gather).
    struct iovec *sg_iov;
    int sg_n;
    uint8_t *sg_arena;
    int sg_arena_len;
    // Writer, recording: small chunks (sound) wait here for the next large
    // one (a picture) or AVI_HOLD_MS, and leave in the same call.
    uint8_t *hold;     // AVI_HOLD_MAX bytes, allocated at first use (owned)
    uint32_t hold_len; // bytes held
    uint32_t hold_ms;  // when the first of them came
    const void *sg_window;       // the AVI reader whose read windows the gathered chunks lie in
    struct AVI_ASYNC *sg_async;  // writes them on a second thread (owned)
    const uint8_t *sg_src; // the next chunk as it lies framed in the caller's memory
    uint32_t sg_src_avail; // bytes readable at sg_src
    // Reader: called before the read window (or a large chunk's buffer)
    // is refilled, while the data it handed out is still intact.
    void (*before_refill)(void *user);
    void *refill_user;
} AVICTX;

// Serialised sizes of the records.
#define AVIMHDR_SIZE 56
#define AVISHDR_SIZE 56
#define BMPHDR_SIZE 40
#define WAVEFMT_SIZE 18

void avi_pack_mhdr(const AVIMHDR *h, uint8_t *out);
void avi_unpack_mhdr(AVIMHDR *h, const uint8_t *in);
void avi_pack_shdr(const AVISHDR *h, uint8_t *out);
void avi_unpack_shdr(AVISHDR *h, const uint8_t *in);
void avi_pack_bmp(const BMPHDR *h, uint8_t *out);
void avi_unpack_bmp(BMPHDR *h, const uint8_t *in);
void avi_pack_wave(const WAVEFMT *h, uint8_t *out);
void avi_unpack_wave(WAVEFMT *h, const uint8_t *in);
void avi_unpack_idx(AVIIDX *e, const uint8_t *in);
uint32_t avi_rl32(const uint8_t *p);
uint16_t avi_rl16(const uint8_t *p);
void avi_wl32(uint8_t *p, uint32_t v);
void avi_wl16(uint8_t *p, uint16_t v);

// Writer. open creates path and path".idx"; close finishes and frees.
AVICTX *avi_write_open(const char *path);
void avi_set_video_info(AVICTX *ctx, int fps, int width, int height, const char *fourcc);
void avi_set_video_extra(AVICTX *ctx, const uint8_t *data, int len);
void avi_set_audio_info(AVICTX *ctx, int channels, int sample_rate, uint16_t format_tag);
// G.726 only: the code size in bits (2..5) from the encoding name.
void avi_set_audio_bits(AVICTX *ctx, int bits);
// G.726 as RTP carries it (RFC 3551: the first code word in the low bits of
// a byte) into the packing players read in AVI (the first code word in the
// high bits): len bytes of code words of bits bits from in to out.
void g726_repack_for_avi(const uint8_t *in, uint8_t *out, int len, int bits);
void avi_set_audio_extra(AVICTX *ctx, const uint8_t *data, int len);
// Formats the writer has no rule of its own for (PCM, for one): the wave
// format's bits per sample, block align and bytes per second as another
// file declared them. Ignored for the formats of AVI_FMT_*.
void avi_set_audio_layout(AVICTX *ctx, int bits, int block_align, int byte_rate);
// The rate of pictures counted over span_ms (first to latest), rounded,
// at least 1; 0 when they tell none (fewer than two, or no span).
uint32_t avi_measured_fps(uint32_t pictures, uint32_t span_ms);
// The same in pictures per 1000 s: from arrival times in ms, so a rate
// within 2 % of a whole number is taken as that number (arrival jitter);
// 0 when they tell none.
uint32_t avi_measured_milli(uint32_t pictures, uint32_t span_ms);
// A given rate in pictures per 1000 s (12500 for 12.5 fps), as
// avi_set_video_info gives whole ones; 0 leaves it as it was.
void avi_set_video_rate(AVICTX *ctx, uint32_t milli);
// The header's rate as dwRate / dwScale for pictures per 1000 s: the
// pair reduced (25000 gives 25 / 1); 25 / 1 for 0.
void avi_rate_pair(uint32_t milli, uint32_t *rate, uint32_t *scale);
// For tools that rewrite a whole file (riffmend): chunks go to disk in
// large blocks instead of one write per chunk, so a crash of the tool may
// lose the last blocks. Call right after avi_write_open.
void avi_write_set_batched(AVICTX *ctx);
// Batched, and besides: chunk data is not copied but gathered and written
// with writev from the caller's memory, which must stay unchanged until
// avi_write_flush (the writer flushes itself before anything else reaches
// the file, and when its gather list is full). Frames it must copy itself
// (parameter sets put in front) are written at once.
void avi_write_set_gather(AVICTX *ctx);
// Gathered mode: the data of the next chunk written lies framed in the
// caller's memory, as a chunk of another AVI file: its 8-byte header right
// in front, the pad byte after it, avail bytes readable from chunk. Where
// those bytes equal what the writer would write, they are written as they
// lie, one run with the chunks before them (no headers of its own). Holds
// for the next chunk only: set it before each one (NULL when not framed).
void avi_write_set_source(AVICTX *ctx, const uint8_t *chunk, uint32_t avail);
// Gathered mode: the chunks lie in the read windows of the AVI reader src,
// opened with AVI_READ_TWO_WINDOWS. They are written on a second thread
// while the caller reads on: a flush hands them over and returns, and the
// window they lie in stays intact until the next flush (the reader's next
// refill goes to its other window). NULL ends that and waits until all is
// written. 0, or -1 when a write failed.
int avi_write_set_window(AVICTX *ctx, const AVICTX *src);
// Writes what is gathered, or hands it to the second thread (a failure
// then shows at a later flush, or where the window is set to NULL); 0, or
// -1 when the write failed.
int avi_write_flush(AVICTX *ctx);
int avi_update_header(AVICTX *ctx);
int avi_write_nalu(AVICTX *ctx, const uint8_t *vps, int vps_len, const uint8_t *sps, int sps_len,
                   const uint8_t *pps, int pps_len);
int avi_write_video(AVICTX *ctx, const uint8_t *data, int len, uint32_t ts, int key);
int avi_write_h264(AVICTX *ctx, const uint8_t *data, int len, uint32_t ts, int key);
int avi_write_h265(AVICTX *ctx, const uint8_t *data, int len, uint32_t ts, int key);
int avi_write_video_frame(AVICTX *ctx, const uint8_t *data, int len, uint32_t ts, int key);
int avi_write_audio(AVICTX *ctx, const uint8_t *data, int len);
int avi_calc_fps(AVICTX *ctx);
int avi_write_header(AVICTX *ctx);
int avi_write_idx(AVICTX *ctx);
// Finishes the file and frees the context; 0 when the file was finished
// cleanly (idx1 appended, header final, side file removed), -1 otherwise.
int avi_write_close(AVICTX *ctx);
int64_t avi_get_file_len(AVICTX *ctx);
// The video codec (VIDEO_CODEC_* of bitstream/nalu.h) the fourcc names;
// VIDEO_CODEC_JPEG for any other.
int avi_video_codec(const AVICTX *ctx);
uint32_t avi_get_duration(AVICTX *ctx);
// Bytes the header takes with the current declarations (= movi_offset).
uint32_t avi_header_len(const AVICTX *ctx);

#endif
