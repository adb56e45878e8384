// This file implements the finisher: closing a recording of a writer whose
// close rewrites the whole file (MP4: fragments into a plain MP4, or into
// fragments of the configured length) takes as long as reading and writing
// the file once. It runs on a thread of its own, so that a source thread that
// switches files never stops receiving while the old file is rewritten.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/sys_os.h"
#include "base/sys_wake.h"
#include "core/rua.h"

typedef struct FINISH_JOB {
    MEDIA_FILE file; // the writer to close
    char path[PATH_MAX];
    int fragment_ms; // -1: no fragmentation
    struct FINISH_JOB *next;
} FINISH_JOB;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static FINISH_JOB *g_head, *g_tail;
static int g_busy;       // jobs queued or running
static bool g_running;   // the thread runs its queue
static SYS_THREAD g_thread;   // the last thread started, joined before the next and at the wait
static FINISH_JOB *g_current; // the job being run

static void ckp_finish_run(FINISH_JOB *job)
{
    MEDIA_WRITER_STATE st;
    job->file.ops->state(job->file.ctx, &st);
    job->file.ops->close(job->file.ctx);
    if (job->fragment_ms >= 0 && st.started && job->file.ops->fragment != NULL) {
        job->file.ops->fragment(job->path, job->fragment_ms);
    }
}

static void *ckp_finish_thread(void *arg)
{
    (void)arg;
    pthread_mutex_lock(&g_lock);
    while (g_head != NULL) {
        FINISH_JOB *job = g_head;
        g_head = job->next;
        if (g_head == NULL) {
            g_tail = NULL;
        }
        g_current = job;
        pthread_mutex_unlock(&g_lock);
        ckp_finish_run(job);
        pthread_mutex_lock(&g_lock);
        g_current = NULL;
        free(job);
        g_busy--;
        pthread_cond_broadcast(&g_cond);
    }
    g_running = false;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
    return NULL;
}

void ckp_finish_file(MEDIA_FILE file, const char *path, int fragment_ms)
{
    if (file.ops == NULL) {
        return;
    }
    FINISH_JOB *job = (FINISH_JOB *)calloc(1, sizeof(FINISH_JOB));
    if (job == NULL) {
        LOGF(LOG_ERROR, "malloc fail!!!");
        FINISH_JOB now = {file, "", fragment_ms, NULL};
        str_copy(now.path, sizeof(now.path), path);
        ckp_finish_run(&now);
        return;
    }
    job->file = file;
    str_copy(job->path, sizeof(job->path), path);
    job->fragment_ms = fragment_ms;
    pthread_mutex_lock(&g_lock);
    if (g_tail != NULL) {
        g_tail->next = job;
    } else {
        g_head = job;
    }
    g_tail = job;
    g_busy++;
    bool start = !g_running;
    if (start) {
        // A thread that ended its queue has let go of the lock for good
        // (it clears g_running under it): the join does not wait on us.
        sys_thread_join(&g_thread);
        g_running = sys_thread_start(&g_thread, ckp_finish_thread, NULL, __func__) == 0;
    }
    bool inline_run = !g_running;
    if (inline_run) { // no thread: finish here rather than never
        g_head = g_tail = NULL;
        g_busy--;
    }
    pthread_mutex_unlock(&g_lock);
    if (inline_run) {
        LOGF(LOG_WARN, "no finisher thread, finishing %s in place", job->path);
        ckp_finish_run(job);
        free(job);
    }
}

void ckp_finish_wait(void)
{
    pthread_mutex_lock(&g_lock);
    while (g_busy > 0 || g_running) {
        pthread_cond_wait(&g_cond, &g_lock);
    }
    sys_thread_join(&g_thread);
    pthread_mutex_unlock(&g_lock);
}

static bool ckp_job_is(const FINISH_JOB *job, const char *base)
{
    const char *slash = strrchr(job->path, '/');
    return strcmp(slash != NULL ? slash + 1 : job->path, base) == 0;
}

bool ckp_finish_busy(const char *base)
{
    pthread_mutex_lock(&g_lock);
    bool busy = g_current != NULL && ckp_job_is(g_current, base);
    for (FINISH_JOB *j = g_head; j != NULL && !busy; j = j->next) {
        busy = ckp_job_is(j, base);
    }
    pthread_mutex_unlock(&g_lock);
    return busy;
}
