// Stream records: one RUA per configured stream, holding its settings, its
// source client, its writer and its cached parameter sets, and the core
// operations that bind a source to it and carry its frames into files.
#ifndef CASTKEEP_CORE_RUA_H
#define CASTKEEP_CORE_RUA_H

#include <limits.h>
#include <stdint.h>

#include "base/sys_os.h"
#include "base/sys_wake.h"
#include "base/util.h"
#include "bitstream/nalu.h"
#include "core/ckp_config.h"
#include "core/ckp_keep.h"
#include "core/source.h"
#include "media/audio_codec.h"
#include "media/avi.h"
#include "media/mp4.h"
#include "media/ts.h"
#include "media/writer.h"

#define RUA_FLAG_USED 0x01    // record in use
#define RUA_FLAG_PS_DONE 0x20 // parameter sets written to the writer


#define RUA_PS_MAX 512            // largest cached parameter set
#define RUA_KEY_WAIT_MS 10000     // longest wait for a key frame to switch files
#define RUA_RESTART_RETRY_MS 5000 // delay before retrying a failed restart
#define RUA_LEAD_MAX (256 * 1024) // largest run of units held for the next picture
#define RUA_BACKOFF_MIN_MS 1000   // first wait before a new file after a failed write
#define RUA_BACKOFF_MAX_MS 30000  // longest such wait
// While waiting, the folder's free space is looked at this often: a new
// file is tried at once when the folder exists and RUA_ROOM_MIN_BYTES more
// are free than when the last try failed.
#define RUA_ROOM_CHECK_MS 1000
#define RUA_ROOM_MIN_BYTES (1024 * 1024)
// A stream that has no file to write (its folder missing, a full disk at
// a ready event) waits with its source stopped: RUA_FILE_WAIT_HALT until
// its supervisor has stopped the source, RUA_FILE_WAIT from then on.
#define RUA_FILE_WAIT 1
#define RUA_FILE_WAIT_HALT 2
// Reconnects: the first after a connection that gave media is at once,
// later ones wait from RUA_RECONNECT_MIN_MS doubling up to the stream's
// cap (reconnect_max, default RUA_RECONNECT_MAX_S); after credentials
// were refused from RUA_RECONNECT_AUTH_MIN_MS up to RUA_RECONNECT_AUTH_MAX_S
// at least, so that a camera is not locked by failed logins.
#define RUA_RECONNECT_MIN_MS 500
#define RUA_RECONNECT_MAX_S 10
#define RUA_RECONNECT_AUTH_MIN_MS 5000
#define RUA_RECONNECT_AUTH_MAX_S 60
#define RUA_RESTART_PAUSE_MS 100 // a supervisor's pause after a restart at once
#define RUA_SUP_EVENTS 16        // events a supervisor holds before it takes them

// The thread that owns a stream's source: it connects, restarts after the
// back-off, waits for a file, and stops. The task thread hands it the
// events that end a connection; a stop wakes it at once.
typedef struct {
    SYS_THREAD thread;
    pthread_mutex_t lock; // guards the fields below, and the stream's retry_at
    pthread_cond_t cond;  // signalled for an event, a file wait or the stop
    int lock_ok;
    int quit;                     // the stream is being stopped
    int events[RUA_SUP_EVENTS];   // events not yet taken, in order
    uint32_t conns[RUA_SUP_EVENTS]; // the connection each came from (RUA.conn when it was sent)
    int ev_head, ev_count;
    uint32_t pause_until;         // ms clock: no event taken before (after a restart at once)
} RUA_SUPERVISOR;

// One stream being recorded. Taken zeroed from the pool by rua_get_idle.
typedef struct {
    uint8_t flags;             // RUA_FLAG_*
    char url[512];             // source URL
    char user[32];             // user name
    char pass[32];             // password
    char savepath[256];        // directory of the recordings
    char file_path[PATH_MAX];  // file being written
    int32_t filefmt;           // FILEFMT_*
    int32_t framerate;         // declared rate; 0 takes the source's
    MEDIA_TAKEN v_taken;       // when the picture being handed on was taken, where its source says
    uint32_t recordsize;       // KB, 0 = no size limit
    uint32_t recordtime;       // seconds, 0 = no time limit
    int32_t fragment;          // MP4 fragmentation on close
    int32_t fragment_duration; // ms
    uint8_t vps[RUA_PS_MAX];   // cached H.265 VPS, Annex B
    int32_t vps_len;
    uint8_t sps[RUA_PS_MAX]; // cached SPS (H.264 or H.265)
    int32_t sps_len;
    uint8_t pps[RUA_PS_MAX]; // cached PPS
    int32_t pps_len;
    const SRC_OPS *src;  // the kind of the source, picked from the URL
    void *src_ctx;       // the source made by src->create, or null
    const MEDIA_WRITER *writer; // the container of filefmt, picked at the first file (null before)
    MEDIA_FILE wr;              // the file being written: ops null when none is open
    int video_codec;     // codec of the current source (VIDEO_CODEC_*)

    volatile int stopping; // the source is being stopped: events give up
    uint32_t switch_due;   // ms clock when a limit was passed; 0 none
    uint32_t retry_at;     // ms clock of the next restart try; 0 none (under sup.lock)
    uint32_t reconnect_max_ms; // longest wait between failed connections
    uint8_t fails;             // connections ended since the last that gave media (back-off step)
    uint8_t failed;            // connections in a row that gave no media (for the log)
    uint8_t auth_refused;      // the failing connection's credentials were refused
    volatile uint8_t got_media; // the current connection delivered a frame
    uint8_t declared;      // the open file's media were declared by a ready event
    uint8_t early_said;    // media before that were logged for this file
    int probe_answered;    // the http probe got an HTTP answer
    CAudioDecoder *adec;   // re-encoding of audio the container cannot hold
    CAudioEncoder *aenc;
    int recodec_rate;      // its sample rate
    uint32_t recodec_t0;   // get_clock_ts(rate) of the first sample decoded
    int recodec_t0_set;
    uint32_t backoff_ms;   // wait before the next new file after failed writes; 0 none
    uint32_t reopen_at;    // ms clock when a new file may be tried
    uint32_t room_at;      // ms clock of the next look at the folder's free space
    uint64_t room_free;    // bytes free there when the last new file was tried
    int room_cause;        // why the folder took no file then (ckp_folder_check), 0 no space
    uint8_t losing;        // the file is being given up at a switch (no new one)
    uint32_t held_frames;  // MP4 samples taken since its last fragment reached the file
    uint64_t held_bytes;
    uint32_t held_flush;   // the writer's flush_ms when they were counted last
    volatile uint8_t file_wait; // RUA_FILE_WAIT*: no file open, the source waits; 0 none
    // The file before a switch, kept open for sound taken before the
    // switch that comes after it: re-encoded sound the encoder gives out
    // late, and sound that a source sends behind the pictures (SRT's
    // transport stream carries it in blocks).
    MEDIA_FILE drain;          // its writer: ops null when none is kept open
    char drain_path[PATH_MAX]; // its name
    uint32_t drain_until;      // get_clock_ts at the switch, at the sound's stamp rate
    uint8_t *hoist;        // a picture rebuilt with its parameter sets in front
    int hoist_cap;
    KEEP_STREAM *keep;     // the housekeeper's view of this stream (never freed)
    uint8_t *lead;         // units without a picture (parameter sets, SEI)
    int lead_len;          // held to open the next picture's frame
    int lead_cap;
    RUA_SUPERVISOR sup;    // the thread owning the source's lifecycle
    // The source's starts, counted: an event carries the count of the start
    // that sent it, and one of a connection stopped since is not acted on.
    uint32_t conn;
} RUA;

// The pool of stream records: count records (max_streams).
void rua_pool_init(int count);
// Records in the pool; indexes run from 0 to this minus one.
int rua_pool_size(void);
void rua_pool_deinit(void);
RUA *rua_get_idle(void);
void rua_set_online(RUA *rua);
void rua_set_idle(RUA *rua);
int rua_get_index(RUA *rua);
RUA *rua_get_by_index(int index);

// Creates and starts one stream; null when it cannot be started. picked,
// when not null, is the kind a probe at start-up picked (taken over).
RUA *ckp_init(CKP_STREAM *entry, SRC_PICK *picked = NULL);
// Creates and starts every configured stream, in order, their probes
// asked side by side first.
void ckp_init_all(CKP_STREAM *streams);
bool ckp_rua_start_source(RUA *rua);
// The task thread's reaction to a source event: what ends a connection
// goes to the stream's supervisor.
void ckp_rua_event(RUA *rua, int event, uint32_t conn);
// The supervisor: started once the stream's source is known; asked to
// stop (at once, every stream's together) and then joined by ckp_rua_free.
bool ckp_sup_start(RUA *rua);
// An event of the connection started as conn (RUA.conn then).
void ckp_sup_post(RUA *rua, int event, uint32_t conn);
void ckp_sup_wake(RUA *rua);
// No event or retry is taken for ms (after a restart at once).
void ckp_sup_pause(RUA *rua, uint32_t ms);
void ckp_sup_quit(RUA *rua);
// The stream is being stopped, or castkeep is: no source is started again.
bool ckp_sup_quitting(RUA *rua);
void ckp_sup_join(RUA *rua);
// The supervisor's work (ckp_stream.cpp): an event that ends a
// connection, a restart that is due, a stream waiting for a file.
void ckp_rua_ended(RUA *rua, int event);
void ckp_rua_restart(RUA *rua);
void ckp_rua_file_retry(RUA *rua);
// The source is stopped (every stream's at once at a stop).
void ckp_stop_source(RUA *rua);
// The rate of sound the source stamps with the time it was taken, 0 when
// its stamps are its own.
int ckp_source_taken_audio_rate(RUA *rua);
void ckp_rua_stop_write(RUA *rua);
void ckp_rua_free(RUA *rua);
int ckp_notify_callback(int event, void *user);

// Recording pipeline.
bool ckp_rua_start_write(RUA *rua);
// As ckp_rua_start_write, without the "==>" line, which ckp_print_file
// prints once the source has started too.
bool ckp_rua_open_file(RUA *rua);
void ckp_print_file(RUA *rua, const char *path);
bool ckp_filepath(const char *url, const char *savepath, int filefmt, char *out, int size);
bool ckp_get_url_host(const char *url, char *host, int size);
// The host as recording names carry it (':' and '/' made '-') into a
// buffer of KEEP_HOST_MAX (a format's extension: ckp_file_ext).
bool ckp_file_host(const char *url, char *host);
int ckp_video_data(RUA *rua, int codec, uint8_t *data, int len, uint32_t ts);
int ckp_audio_data(RUA *rua, uint8_t *data, int len, uint32_t ts);
void ckp_write_param_sets(RUA *rua);
// Declarations to the writer of the rua's format (codec identifiers of the
// sources); media the container cannot hold is logged and left out.
void ckp_declare_video(RUA *rua, int codec, int fps, int width, int height, const uint8_t *extra,
                       int extra_len);
void ckp_declare_audio(RUA *rua, int codec, int channels, int rate, int bits, const uint8_t *cfg,
                       int cfg_len);
void ckp_writer_update_header(RUA *rua);
// Sound stamped with the time it was taken (as re-encoded sound is
// stamped): the writer lays it beside the pictures by that time.
void ckp_writer_audio_wall(RUA *rua);
// Audio re-encoding to AAC: a decoder for the source's codec feeding an AAC
// encoder whose packets go to the writer. ckp_declare_audio starts it for
// audio the container cannot hold.
bool ckp_init_audio_recodec(RUA *rua, int codec, int sample_rate, int channels, int bits);
void ckp_free_audio_recodec(RUA *rua);
// Closes a writer whose close rewrites its file (MEDIA_WRITER.slow_close)
// on the finisher thread (and, with fragment_ms >= 0, rewrites the file as
// fragments afterwards); ckp_finish_wait returns once every queued file is
// finished.
void ckp_finish_file(MEDIA_FILE file, const char *path, int fragment_ms);
void ckp_finish_wait(void);
// True while the finisher holds a file of this base name (queued or being
// rewritten).
bool ckp_finish_busy(const char *base);
// The back-off of new files after failures: the next wait (one WARN line
// each, by the caller), and whether a new file may be tried now: its wait
// is over, or the folder has room again (looked at once a second).
void ckp_backoff_step(RUA *rua);
bool ckp_backoff_due(RUA *rua);
// Whether the stream's folder can take a new file: 0, or ENOENT (no such
// folder), EROFS (a read-only file system), EACCES (no permission to
// write there); and those causes as the log names them ("no space" for 0).
int ckp_folder_check(const RUA *rua);
const char *ckp_folder_cause(int cause);
// No file can be opened for the stream: its source waits, stopped
// (RUA_FILE_WAIT_HALT asks its supervisor to stop it), until the folder
// takes a file again. One WARN line a try, naming the cause.
void ckp_file_wait(RUA *rua, uint8_t state);
bool ckp_file_switch_check(RUA *rua);
// Closes the file kept open after a switch for re-encoded sound.
void ckp_close_drain(RUA *rua);
void ckp_file_switch(RUA *rua);

#endif
