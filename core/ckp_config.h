// The XML configuration file: log switches, the stream limit and the
// stream entries, and the mistakes found in it.
#ifndef CASTKEEP_CORE_CKP_CONFIG_H
#define CASTKEEP_CORE_CKP_CONFIG_H

#include <stdint.h>

#define CKP_STREAMS_DEFAULT 2 // streams recorded at most without max_streams
#define CKP_STREAMS_LIMIT 64  // highest max_streams

#define CKP_NOTES 32     // configuration mistakes kept for the log
#define CKP_NOTE_LEN 320 // one mistake's text, with its NUL

#define FILEFMT_AVI 0
#define FILEFMT_MP4 1
#define FILEFMT_TS 2

// One stream to record, in file order; owned by the core's stream list.
typedef struct CKP_STREAM {
    struct CKP_STREAM *next;   // next entry in file order
    char url[512];             // source URL; its scheme selects the source
    int32_t url_too_long;      // length of a url that did not fit (url then holds it masked)
    char user[32];             // user name for authentication
    char pass[32];             // password for authentication
    char savepath[256];        // directory for the recordings
    int32_t filefmt;           // FILEFMT_*
    int32_t framerate;         // declared frame rate, 0 = source or measured
    int32_t recordsize;        // split size in KB, 0 = none
    int32_t recordtime;        // split time in seconds, 0 = none
    int32_t fragment;          // MP4: fragment at stop/reconnect
    int32_t fragment_duration; // fragment length, ms
    int32_t reconnect_max;     // longest wait between failed connections, s; 0 = 10
    int32_t keep_days;         // delete recordings older than this, days; 0 = keep
    int32_t keep_mb;           // keep the recordings under this in all, MB; 0 = no limit
    int32_t min_free_mb;       // delete the oldest while less is free, MB; 0 = off
} CKP_STREAM;

// Settings read from the configuration file.
typedef struct {
    uint8_t log_enable;  // non-zero keeps the log open
    int32_t log_level;   // lowest level written
    int32_t max_streams; // streams recorded at most (1..64)
    CKP_STREAM *streams; // stream entries, owned here
    int stream_count;    // entries in streams
    char status_file[256]; // status for monitoring, "" none
    int note_count;      // mistakes found (only the first CKP_NOTES kept)
    char notes[CKP_NOTES][CKP_NOTE_LEN]; // each a log line without line end
} CKP_CONFIG;

// Reads path (null or empty: "castkeep.cfg") into cfg, which the caller
// has cleared; false when the file is missing, empty or malformed.
bool ckp_read_config(const char *path, CKP_CONFIG *cfg);
int ckp_get_file_format(const char *text);
// The containers (core/ckp_file.cpp): the index of a configured name (any
// case; -1 for none), whether its files are fragmented on request, and
// their names for a message ("avi, mp4 or ts").
int ckp_format_by_name(const char *name);
bool ckp_format_fragments(int filefmt);
const char *ckp_format_names(void);
const char *ckp_file_ext(int filefmt);
// Logs every mistake the reader found at WARN, one line each.
void ckp_log_config_notes(const CKP_CONFIG *cfg);
// Frees the stream list and clears it.
void ckp_free_streams(CKP_CONFIG *cfg);

#endif
