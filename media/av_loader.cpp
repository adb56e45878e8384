// This file implements the loading of the FFmpeg-backed module: it is
// looked for beside the program (a build tree) and then in the program's
// library folder (an installed system), never on a search path.
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "base/log.h"
#include "base/util.h"
#include "media/av_api.h"

#ifndef CKAV_INSTALL_REL
#define CKAV_INSTALL_REL "../lib/castkeep"
#endif

const CKAV_API *volatile g_ckav;
static pthread_once_t g_once = PTHREAD_ONCE_INIT;

// Opens the module at dir/rel/name; null (with the reason in err) when
// there is none or it is not this program's.
static const CKAV_API *ckav_open(const char *dir, const char *rel, char *err, size_t err_size)
{
    char path[PATH_MAX];
    int n = rel[0] != '\0' ? snprintf(path, sizeof(path), "%s/%s/%s", dir, rel, CKAV_MODULE_NAME)
                           : snprintf(path, sizeof(path), "%s/%s", dir, CKAV_MODULE_NAME);
    if (n < 0 || (size_t)n >= sizeof(path) || access(path, F_OK) != 0) {
        return NULL;
    }
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == NULL) {
        const char *e = dlerror();
        snprintf(err, err_size, "%s", e != NULL ? e : path);
        return NULL;
    }
    typedef const CKAV_API *(*ENTRY)(void);
    ENTRY entry = (ENTRY)dlsym(h, CKAV_MODULE_ENTRY);
    const CKAV_API *api = entry != NULL ? entry() : NULL;
    if (api == NULL || api->version != CKAV_API_VERSION) {
        snprintf(err, err_size, "%s is not this program's (version %d, wanted %d)", path,
                 api != NULL ? api->version : 0, CKAV_API_VERSION);
        dlclose(h);
        return NULL;
    }
    return api; // stays loaded for the life of the process
}

static void ckav_load_once(void)
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    char err[PATH_MAX + 128] = "";
    if (n > 0) {
        exe[n] = '\0';
        char *slash = strrchr(exe, '/');
        if (slash != NULL) {
            *slash = '\0';
            const CKAV_API *api = ckav_open(exe, "", err, sizeof(err));
            if (api == NULL && err[0] == '\0') {
                api = ckav_open(exe, CKAV_INSTALL_REL, err, sizeof(err));
            }
            g_ckav = api;
        }
    }
    if (g_ckav == NULL) {
        LOGF(LOG_ERROR, "%s cannot be loaded: %s; MP4 files and re-encoded audio are not recorded",
             CKAV_MODULE_NAME,
             err[0] != '\0' ? err : "not found beside the program or in its library folder");
    }
}

const CKAV_API *ckav_load(void)
{
    pthread_once(&g_once, ckav_load_once);
    return g_ckav;
}
