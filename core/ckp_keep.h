// Housekeeping of the recordings, off the receive threads: each stream's
// retention and disk guard (keep_days, keep_mb, min_free_mb) and the
// status file that monitoring reads (Prometheus text format).
#ifndef CASTKEEP_CORE_CKP_KEEP_H
#define CASTKEEP_CORE_CKP_KEEP_H

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include "core/ckp_config.h"

#define KEEP_CHECK_MS 1000       // longest time between two retention checks
#define KEEP_STATUS_MS 5000      // longest time between two status writes
#define KEEP_STATUS_SLACK_MS 200 // the status is written this much early
#define KEEP_HOST_MAX 64         // host as it stands in file names, with its NUL
#define KEEP_RESCAN_FEW 2000     // a folder of at most this many entries ...
#define KEEP_RESCAN_FEW_MS 10000 // ... is read again at most this often,
#define KEEP_RESCAN_MS 180000    // a larger one at most this often
#define KEEP_LOG_EACH 4          // a pass deleting more writes one summary line
#define KEEP_CREATED_MAX 8       // files opened between two passes, per stream

// Names a stream holds that retention must never delete.
#define KEEP_FILE_CURRENT 0 // the file being written
#define KEEP_FILE_PENDING 1 // a name reserved for the next file, not yet open
#define KEEP_FILE_DRAIN 2   // the file before a switch, still taking sound
#define KEEP_FILE_SLOTS 3

// One stream as the housekeeper sees it. Slot i belongs to the stream
// record of pool index i and lives as long as the process; the texts are
// set once by ckp_keep_open, the names under the keeper lock, the figures
// by the stream's threads through the functions below.
typedef struct {
    int used;                                     // slot opened
    int index;                                    // pool index, "stream" label
    char url[512];                                // source URL, password masked
    const char *kind;                             // "rtsp", "rtmp", "mjpeg", "srt"
    const char *ext;                              // "avi", "mp4", "ts"
    char savepath[256];                           // as configured
    char dir[256];                                // folder scanned: savepath or "."
    char host[KEEP_HOST_MAX];                     // file name prefix before "_"
    dev_t dir_dev;                                // the folder's identity, so that
    ino_t dir_ino;                                // two spellings of it meet
    int dir_known;                                // dir_dev/dir_ino are set
    int32_t keep_days;                            // 0: off
    int32_t keep_mb;                              // 0: off
    int32_t min_free_mb;                          // 0: off
    char names[KEEP_FILE_SLOTS][NAME_MAX + 1];    // KEEP_FILE_* base names, "" none
    int set;                                      // its set of recordings, -1 none yet
    char created[KEEP_CREATED_MAX][NAME_MAX + 1]; // files opened since the last pass
    int created_n;                                // entries of created
    int created_lost;                             // more were opened: read the folder again
    int check_due;                                // a retention check is wanted
    int up;                                       // the connection delivers media
    uint64_t bytes;                               // bytes handed to the writers
    uint64_t frames;                              // video and audio frames written
    uint64_t switches;                            // file switches
    uint64_t reconnects;                          // connections started again
    uint64_t deleted;                             // recordings deleted by retention
    int64_t last_error;                           // Unix time of the last failure, 0 none
    uint32_t last_frame_ms;                       // sys_os_get_ms of the last frame
    uint32_t started_ms;                          // sys_os_get_ms when opened
    int got_frame;                                // a frame has ever been written
} KEEP_STREAM;

// Starts the housekeeping thread when a stream asks for retention or
// status_file is set (null or "" for none); call after the streams were
// opened. ckp_keep_stop writes the last status (every stream down) and
// ends the thread; both are safe to call twice.
void ckp_keep_start(const char *status_file);
void ckp_keep_stop(void);

// The slot of pool index for a started stream; kind is the name of its
// source's kind ("rtsp", "mjpeg" ...). Null when index is out of range.
KEEP_STREAM *ckp_keep_open(int index, const CKP_STREAM *entry, const char *host, const char *ext,
                           const char *kind);

// Reserving a new file name and registering it happen under this lock,
// so that retention never sees the name unowned.
void ckp_keep_lock(void);
void ckp_keep_unlock(void);
// Sets or clears ("" or null) one of the stream's names (a full path or a
// base name); a new current file asks for a retention check. Call with the
// keeper lock held for KEEP_FILE_PENDING, without it otherwise.
void ckp_keep_set_name(KEEP_STREAM *k, int which, const char *path);

// Figures, from the stream's threads; k may be null.
void ckp_keep_frame(KEEP_STREAM *k, int len);
// frames frames of bytes bytes in all, that reached the file together.
void ckp_keep_frames(KEEP_STREAM *k, uint32_t frames, uint64_t bytes);
// The connection delivers media; kind is the name of its source's kind now.
void ckp_keep_up(KEEP_STREAM *k, const char *kind);
// The connection ended (a failure: its time is kept).
void ckp_keep_down(KEEP_STREAM *k);
void ckp_keep_reconnect(KEEP_STREAM *k);
void ckp_keep_switched(KEEP_STREAM *k);
void ckp_keep_error(KEEP_STREAM *k);

// A recording of a set in its list, the media file and its side file as
// one, in 16 bytes. The name is kept as its parts, so that it can be
// rebuilt: host "_" YYYY_MM_DD_hh_mm_ss "_" number (digits wide) ["_" dup]
// "." ext. Its size is kept in KiB, rounded up (a deletion's log line
// looks at the files themselves).
typedef struct {
    uint64_t year : 14; // the stamp, as written
    uint64_t mon : 4;
    uint64_t day : 5;
    uint64_t hour : 5;
    uint64_t min : 6;
    uint64_t sec : 6;
    uint64_t digits : 4;    // digits of the drawn number as written (3 to 10)
    uint64_t dup : 7;       // N of a name taken twice in one second, 0 none
    uint64_t number_hi : 2; // bits 32 and 33 of the drawn number
    uint64_t flags : 5;     // KEEP_F_*
    uint32_t number_lo;     // bits 0 to 31 of the drawn number
    uint32_t kib;           // KiB of its files, as last looked at
} KEEP_FILE;

#define KEEP_F_MAIN 1  // the media file exists
#define KEEP_F_IDX 2   // the side file exists
#define KEEP_F_LIVE 4  // being written or finished: its size is read each pass
#define KEEP_F_STUCK 8 // could not be deleted; tried again after the next read
#define KEEP_F_GONE 16 // deleted, about to leave the list

// Parses a recording name of host and ext into f (its flags say which
// file it is); false when the name is none of the set's.
bool keep_parse_name(const char *name, const char *host, const char *ext, KEEP_FILE *f);
// Rebuilds the base name of f (its side file when idx); false when it does
// not fit in size.
bool keep_file_name(const KEEP_FILE *f, const char *host, const char *ext, bool idx, char *out,
                    size_t size);
// Order of a set's list: oldest stamp first, then by number and dup.
int keep_file_cmp(const KEEP_FILE *a, const KEEP_FILE *b);
// Whether a folder is read again: never read yet; or its modification time
// differs from the one at the last read (or the keeper lost track of a file
// castkeep opened) and the last read is at least KEEP_RESCAN_FEW_MS old
// (KEEP_RESCAN_MS when it had more than KEEP_RESCAN_FEW entries).
bool keep_read_due(bool read_done, bool changed, uint32_t entries, uint32_t since_read_ms);

// A recording name of this host and extension: host "_" stamp
// ("YYYY_MM_DD_hh_mm_ss_" and a drawn number of 3 to 10 digits), an
// optional "_N" (1 to 99), "." ext, and optionally ".idx". Sets *stamp to
// the stamp's local time and *idx for a side file.
bool keep_match_name(const char *name, const char *host, const char *ext, time_t *stamp, bool *idx);
// Writes value as a label value of the text format (backslash, double
// quote and newline escaped) into out; false when it does not fit.
bool keep_escape_label(const char *value, char *out, size_t size);
// Writes the status of every opened slot to fp; false on a write failure.
bool keep_write_status(FILE *fp, const KEEP_STREAM *slots, int count, uint32_t now_ms);

#endif
