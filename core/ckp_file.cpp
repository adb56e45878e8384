// This file implements the recording files of a stream: their names, the
// writer picked once from the configured format, the file opened at a
// ready event, the switch to a new file at a limit or after a failed
// write (with its back-off), and the close.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include "base/log.h"
#include "base/util.h"
#include "core/ckp_writer.h"
#include "core/rua.h"
#include "media/av_api.h"

bool ckp_get_url_host(const char *url, char *host, int size)
{
    const SRC_OPS *kind = src_by_scheme(url);
    if (kind == NULL) {
        return false;
    }
    if (kind->url_host != NULL) {
        return kind->url_host(url, host, size);
    }
    url_split(url, NULL, 0, NULL, 0, NULL, 0, host, size, NULL, NULL, 0);
    return true;
}

// The longest recording path every writer can hold, with room for the
// AVI index side file's ".idx".
static size_t ckp_path_limit(void)
{
    size_t n = sizeof(((RUA *)0)->file_path);
    n = MEDIA_WRITER_PATH_MAX < n ? MEDIA_WRITER_PATH_MAX : n;
    return n - 5;
}

// The containers by configured format (FILEFMT_*, its index): the
// extension of the recordings' names and the writer's record (the MP4
// writer's comes with the FFmpeg module, loaded at its first file).
static const MEDIA_WRITER *ckp_avi_writer(void)
{
    return &avi_writer;
}

static const MEDIA_WRITER *ckp_mp4_writer(void)
{
    return ckav_load() != NULL ? g_ckav->mp4_writer : NULL;
}

static const MEDIA_WRITER *ckp_ts_writer(void)
{
    return &ts_writer;
}

// The first is the default. A new container is one line here and its
// record beside its writer.
static const struct {
    const char *ext;   // the configured name and the recordings' extension
    uint8_t fragments; // the fragment and fragment_duration settings apply
    const MEDIA_WRITER *(*writer)(void);
} g_formats[] = {{"avi", 0, ckp_avi_writer}, {"mp4", 1, ckp_mp4_writer}, {"ts", 0, ckp_ts_writer}};

static_assert(FILEFMT_AVI == 0 && FILEFMT_MP4 == 1 && FILEFMT_TS == 2,
              "g_formats is indexed by the configured format");

#define CKP_FORMATS (int)(sizeof(g_formats) / sizeof(g_formats[0]))

int ckp_format_by_name(const char *name)
{
    for (int i = 0; name != NULL && i < CKP_FORMATS; i++) {
        if (strcasecmp(name, g_formats[i].ext) == 0) {
            return i;
        }
    }
    return -1;
}

bool ckp_format_fragments(int filefmt)
{
    return filefmt >= 0 && filefmt < CKP_FORMATS && g_formats[filefmt].fragments;
}

const char *ckp_format_names(void)
{
    static char names[64];
    if (names[0] == '\0') {
        size_t off = 0;
        for (int i = 0; i < CKP_FORMATS; i++) {
            const char *sep = i == 0 ? "" : i == CKP_FORMATS - 1 ? " or " : ", ";
            off +=
                (size_t)snprintf(names + off, sizeof(names) - off, "%s%s", sep, g_formats[i].ext);
        }
    }
    return names;
}

// Creates the file exclusively: a name already on disk (a recording of the
// same second, or anybody's file) is never opened, let alone truncated.
// 1 made, 0 the name exists, -1 failed (logged).
static int ckp_reserve(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        close(fd);
        return 1;
    }
    if (errno == EEXIST) {
        return 0;
    }
    LOGF(LOG_ERROR, "cannot create %s: %s", path, strerror(errno));
    return -1;
}

bool ckp_file_host(const char *url, char *host)
{
    char masked[512];
    memset(host, 0, KEEP_HOST_MAX);
    if (!ckp_get_url_host(url, host, KEEP_HOST_MAX - 1)) {
        LOGF(LOG_ERROR, "ckp_get_url_host, %s", url_mask_password(url, masked, sizeof(masked)));
        return false;
    }
    for (char *p = host; *p != '\0'; p++) {
        if (*p == ':' || *p == '/') {
            *p = '-'; // IPv6 literals; never a path separator from outside
        }
    }
    return true;
}

const char *ckp_file_ext(int filefmt)
{
    return filefmt >= 0 && filefmt < CKP_FORMATS ? g_formats[filefmt].ext : "avi";
}

bool ckp_filepath(const char *url, const char *savepath, int filefmt, char *out, int size)
{
    static unsigned int s_counter = 0;
    static pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
    if (savepath[0] != '\0' && access(savepath, F_OK) != 0) {
        LOGF(LOG_ERROR, "path %s not exist", savepath);
        return false;
    }
    char host[KEEP_HOST_MAX];
    if (!ckp_file_host(url, host)) {
        return false;
    }
    time_t now = time(NULL);
    struct tm tm;
    localtime_r(&now, &tm);
    pthread_mutex_lock(&s_lock);
    unsigned int prev = s_counter++;
    srand((unsigned int)now + prev);
    int r = rand();
    pthread_mutex_unlock(&s_lock);
    char stamp[96]; // cut to 30 characters below
    snprintf(stamp, sizeof(stamp), "%04d_%02d_%02d_%02d_%02d_%02d_%03d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, r);
    stamp[30] = '\0';
    const char *ext = ckp_file_ext(filefmt);
    size_t sl = strlen(savepath);
    const char *sep = sl == 0 || savepath[sl - 1] == '/' || savepath[sl - 1] == '\\' ? "" : "/";
    size_t limit = ckp_path_limit() < (size_t)size ? ckp_path_limit() : (size_t)size - 1;
    // A name taken (the same second twice) gets a number before its extension.
    for (int n = 0; n < 100; n++) {
        char num[8] = "";
        if (n > 0) {
            snprintf(num, sizeof(num), "_%d", n);
        }
        char path[PATH_MAX];
        int len =
            snprintf(path, sizeof(path), "%s%s%s_%s%s.%s", savepath, sep, host, stamp, num, ext);
        if (len < 0 || (size_t)len > limit) {
            LOGF(LOG_ERROR,
                 "savepath %s leaves no room for the file name %s_%s.%s (%d characters "
                 "at most in all)",
                 savepath, host, stamp, ext, (int)limit);
            return false;
        }
        int made = ckp_reserve(path);
        if (made < 0) {
            return false;
        }
        if (made > 0) {
            memcpy(out, path, (size_t)len + 1);
            return true;
        }
    }
    LOGF(LOG_ERROR, "no free file name for %s_%s.%s", host, stamp, ext);
    return false;
}

void ckp_print_file(RUA *rua, const char *path)
{
    char masked[512];
    url_mask_password(rua->url, masked, sizeof(masked));
    printf("castkeep : %s ==> %s\r\n", masked, path);
    log_print(LOG_INFO, "castkeep : %s ==> %s", masked, path);
}

bool ckp_has_writer(const RUA *rua)
{
    return rua->wr.ops != NULL;
}

MEDIA_WRITER_STATE ckp_writer_state(const RUA *rua)
{
    MEDIA_WRITER_STATE st;
    memset(&st, 0, sizeof(st));
    if (rua->wr.ops != NULL) {
        rua->wr.ops->state(rua->wr.ctx, &st);
    }
    return st;
}

const char *ckp_writer_name(const RUA *rua)
{
    return rua->writer != NULL ? rua->writer->name : "AVI";
}

void ckp_writer_close(MEDIA_FILE *f, const char *path, int fragment_ms)
{
    if (f->ops == NULL) {
        return;
    }
    if (f->ops->slow_close) {
        ckp_finish_file(*f, path, fragment_ms);
    } else {
        f->ops->close(f->ctx);
    }
    f->ops = NULL;
    f->ctx = NULL;
}

void ckp_writer_audio_wall(RUA *rua)
{
    if (rua->wr.ops != NULL) {
        rua->wr.ops->audio_wall(rua->wr.ctx);
    }
}

// Opens a writer of the rua's format at path (a name ckp_filepath made);
// false (logged) on failure. The container is picked at the first file.
static bool ckp_open_writer_at(RUA *rua, const char *path, MEDIA_FILE *out)
{
    out->ops = NULL;
    out->ctx = NULL;
    if (rua->filefmt < 0 || rua->filefmt >= CKP_FORMATS) {
        LOGF(LOG_ERROR, "invalid file format %d.", rua->filefmt);
        return false;
    }
    if (rua->writer == NULL) {
        rua->writer = g_formats[rua->filefmt].writer(); // null when its module cannot load (said)
    }
    // Motion-JPEG over HTTP has no stamps. (The first file opens before
    // the source client is made: its kind is picked by then.)
    void *ctx = rua->writer != NULL
                    ? rua->writer->open(path, rua->src != NULL && rua->src->unstamped_video)
                    : NULL;
    if (ctx == NULL) {
        LOGF(LOG_ERROR, "no %s file opened. %s", ckp_file_ext(rua->filefmt), path);
        return false;
    }
    out->ops = rua->writer;
    out->ctx = ctx;
    return true;
}

// As ckp_open_writer_at; a name that took no file is removed.
static bool ckp_open_writer(RUA *rua, const char *path, MEDIA_FILE *out)
{
    if (ckp_open_writer_at(rua, path, out)) {
        return true;
    }
    remove(path);
    return false;
}

// A new recording name for the rua, reserved and made known to retention
// in one step, so that retention never takes it for an old recording.
static bool ckp_new_path(RUA *rua, char *out, int size)
{
    ckp_keep_lock();
    bool ok = ckp_filepath(rua->url, rua->savepath, rua->filefmt, out, size);
    if (ok) {
        ckp_keep_set_name(rua->keep, KEEP_FILE_PENDING, out);
    }
    ckp_keep_unlock();
    return ok;
}

// The writer at path is open (or failed, null): it becomes the file that
// retention keeps its hands off.
static void ckp_new_file_done(RUA *rua, const char *path)
{
    if (path != NULL) {
        ckp_keep_set_name(rua->keep, KEEP_FILE_CURRENT, path);
    }
    ckp_keep_lock();
    ckp_keep_set_name(rua->keep, KEEP_FILE_PENDING, NULL);
    ckp_keep_unlock();
}

bool ckp_rua_start_write(RUA *rua)
{
    if (ckp_has_writer(rua)) {
        return true;
    }
    if (!ckp_rua_open_file(rua)) {
        return false;
    }
    ckp_print_file(rua, rua->file_path);
    return true;
}

bool ckp_rua_open_file(RUA *rua)
{
    if (ckp_has_writer(rua)) {
        return true;
    }
    if (!ckp_new_path(rua, rua->file_path, (int)sizeof(rua->file_path))) {
        LOGF(LOG_ERROR, "ckp_filepath failed");
        return false;
    }
    if (!ckp_open_writer(rua, rua->file_path, &rua->wr)) {
        ckp_new_file_done(rua, NULL);
        return false;
    }
    ckp_new_file_done(rua, rua->file_path);
    rua->switch_due = 0;
    rua->declared = 0; // until a ready event declares the media
    rua->early_said = 0;
    return true;
}

// Closes the writer; an MP4 closed at a restart or stop is then rewritten
// as fragmented MP4 when the stream asks for it.
void ckp_rua_stop_write(RUA *rua)
{
    if (rua->aenc != NULL) {
        rua->aenc->flush(); // the encoder's last packets into the file
    }
    ckp_close_drain(rua);
    ckp_count_held(rua, !ckp_writer_state(rua).failed);
    ckp_writer_close(&rua->wr, rua->file_path,
                     rua->fragment != 0 ? (rua->fragment_duration > 0 ? rua->fragment_duration : 0)
                                        : -1);
    rua->switch_due = 0;
    rua->lead_len = 0;
    rua->declared = 0;
    ckp_free_audio_recodec(rua);
    ckp_keep_set_name(rua->keep, KEEP_FILE_CURRENT, NULL);
}

bool ckp_file_switch_check(RUA *rua)
{
    if (!ckp_has_writer(rua)) {
        return false;
    }
    MEDIA_WRITER_STATE st = ckp_writer_state(rua);
    if (rua->recordsize != 0 && st.length > (uint64_t)rua->recordsize * 1024) {
        return true;
    }
    return rua->recordtime != 0 && (uint64_t)st.duration > (uint64_t)rua->recordtime * 1000;
}

void ckp_close_drain(RUA *rua)
{
    ckp_writer_close(&rua->drain, rua->drain_path, -1);
    ckp_keep_set_name(rua->keep, KEEP_FILE_DRAIN, NULL);
}

// Declares on the new writer what the old one declared (with the measured
// frame rate), then closes the old one unless it is kept for sound.
static void ckp_carry_over(RUA *rua, MEDIA_FILE *to, bool keep_old)
{
    to->ops->carry_over(to->ctx, rua->wr.ctx);
    if (!keep_old) {
        ckp_writer_close(&rua->wr, rua->file_path, -1); // no fragmentation after a switch
    }
    to->ops->update_header(to->ctx);
}

// No new file at a switch. A folder that is gone (its open file gone with
// it) or cannot be written any more takes nothing, so the file is closed
// and the stream waits for the folder as at a connection; otherwise (a
// full disk) the old file stays, and failed writes back off.
static void ckp_switch_lost(RUA *rua)
{
    if (rua->losing || ckp_folder_check(rua) == 0) {
        return;
    }
    rua->losing = 1; // the encoder's last sound, written at the close, switches no more
    ckp_rua_stop_write(rua);
    rua->losing = 0;
    rua->backoff_ms = 0; // the folder's waits start with this one
    ckp_file_wait(rua, RUA_FILE_WAIT_HALT);
}

void ckp_file_switch(RUA *rua)
{
    char path[PATH_MAX];
    if (!ckp_has_writer(rua) || rua->losing) {
        return;
    }
    if (!ckp_new_path(rua, path, (int)sizeof(path))) {
        ckp_switch_lost(rua);
        return;
    }
    MEDIA_FILE to;
    if (!ckp_open_writer(rua, path, &to)) {
        ckp_new_file_done(rua, NULL);
        ckp_switch_lost(rua);
        return;
    }
    // Sound taken before this moment may still be in the encoder, or on
    // its way behind the pictures: the old file stays open for it.
    int drain_rate = ckp_writer_state(rua).has_audio ? ckp_taken_audio_rate(rua) : 0;
    bool drain = drain_rate > 0;
    ckp_close_drain(rua);
    ckp_count_held(rua, !ckp_writer_state(rua).failed);
    ckp_carry_over(rua, &to, drain);
    if (drain) {
        rua->drain = rua->wr;
        str_copy(rua->drain_path, sizeof(rua->drain_path), rua->file_path);
        // The new file starts when its first picture was taken (a source
        // may say when): sound from then on goes to it.
        int64_t age_us = media_taken_age_us(&rua->v_taken);
        rua->drain_until =
            get_clock_ts(drain_rate) - (uint32_t)(int32_t)(age_us * drain_rate / 1000000);
        ckp_keep_set_name(rua->keep, KEEP_FILE_DRAIN, rua->drain_path);
    }
    rua->wr = to;
    str_copy(rua->file_path, sizeof(rua->file_path), path);
    ckp_new_file_done(rua, path);
    ckp_keep_switched(rua->keep);
    rua->switch_due = 0;
    if (rua->vps_len > 0 || rua->sps_len > 0 || rua->pps_len > 0) {
        ckp_write_param_sets(rua);
    }
    ckp_print_file(rua, rua->file_path);
    LOGF(LOG_DEBUG, "exit");
}

// Bytes free for the recordings in the stream's folder; false when it
// cannot be looked at (it does not exist).
static bool ckp_folder_free(const RUA *rua, uint64_t *bytes)
{
    struct statvfs vs;
    if (statvfs(rua->savepath[0] != '\0' ? rua->savepath : ".", &vs) != 0) {
        return false;
    }
    // The blocks kept for root are castkeep's too when it runs as root.
    uint64_t blocks = geteuid() == 0 ? (uint64_t)vs.f_bfree : (uint64_t)vs.f_bavail;
    *bytes = blocks * (uint64_t)vs.f_frsize;
    return true;
}

int ckp_folder_check(const RUA *rua)
{
    const char *folder = rua->savepath[0] != '\0' ? rua->savepath : ".";
    struct stat st;
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return ENOENT;
    }
    struct statvfs vs;
    if (statvfs(folder, &vs) == 0 && (vs.f_flag & ST_RDONLY) != 0) {
        return EROFS;
    }
    if (access(folder, W_OK | X_OK) != 0) {
        return errno == EROFS ? EROFS : EACCES;
    }
    return 0;
}

const char *ckp_folder_cause(int cause)
{
    switch (cause) {
    case ENOENT:
        return "no such folder";
    case EROFS:
        return "read-only file system";
    case EACCES:
        return "permission denied";
    default:
        return "no space";
    }
}

void ckp_backoff_step(RUA *rua)
{
    uint32_t now = sys_os_get_ms();
    rua->backoff_ms = rua->backoff_ms == 0                       ? RUA_BACKOFF_MIN_MS
                      : rua->backoff_ms * 2 > RUA_BACKOFF_MAX_MS ? RUA_BACKOFF_MAX_MS
                                                                 : rua->backoff_ms * 2;
    rua->reopen_at = now + rua->backoff_ms;
    rua->room_at = now + RUA_ROOM_CHECK_MS;
    rua->room_cause = ckp_folder_check(rua);
    uint64_t free_now = 0;
    rua->room_free = ckp_folder_free(rua, &free_now) ? free_now : 0;
}

bool ckp_backoff_due(RUA *rua)
{
    uint32_t now = sys_os_get_ms();
    if ((int32_t)(now - rua->reopen_at) >= 0) {
        return true;
    }
    if ((int32_t)(now - rua->room_at) < 0) {
        return false;
    }
    // The back-off only spaces out tries that fail: once the folder can
    // take a file again (it is back, writable, or space was freed) the next
    // file is tried at once, and the waits start over: the next failure
    // waits 1 s again, and is measured from the space free then.
    rua->room_at = now + RUA_ROOM_CHECK_MS;
    const char *folder = rua->savepath[0] != '\0' ? rua->savepath : ".";
    int cause = ckp_folder_check(rua);
    if (cause != 0) {
        rua->room_cause = cause;
        return false;
    }
    if (rua->room_cause != 0) {
        LOGF(LOG_INFO, "%s can take files again: a new file now", folder);
    } else {
        uint64_t free_now = 0;
        if (!ckp_folder_free(rua, &free_now) || free_now < rua->room_free + RUA_ROOM_MIN_BYTES) {
            return false;
        }
        LOGF(LOG_INFO, "%s has room again (%llu MB free): a new file now", folder,
             (unsigned long long)(free_now >> 20));
    }
    rua->backoff_ms = 0;
    rua->room_cause = 0;
    return true;
}

// A writer that failed (a full disk): the next file is tried at once, then
// after waits that double from 1 s up to 30 s while files keep failing,
// so that a full disk is not filled with empty files and the log with
// lines, or as soon as the folder has room again; frames in between are
// lost as they would be anyway.
void ckp_switch_failed(RUA *rua)
{
    if (rua->backoff_ms != 0) {
        if (!ckp_backoff_due(rua)) {
            return;
        }
        if (rua->backoff_ms == 0) {
            ckp_file_switch(rua); // the folder has room again (said)
            return;
        }
    }
    ckp_backoff_step(rua);
    LOGF(LOG_WARN, "writing %s failed: a new file now; if it fails too, again in %u s",
         rua->file_path, rua->backoff_ms / 1000);
    ckp_keep_error(rua->keep);
    ckp_file_switch(rua);
}

// Before a frame of len bytes is written: switches when the writer died,
// when the chunk and the index would take the AVI past 2 GiB, or when a
// limit was passed earlier and this frame may open the next file.
