// This file implements castkeep's command line, daemonising and signal
// handling; the recording itself runs in the core.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/sys_os.h"
#include "core/ckp_core.h"

static void ckp_usage(void)
{
    printf("Usage : castkeep -c config\r\n");
    printf("        castkeep -f [-c config]  (stay in the foreground)\r\n");
}

static bool is_config_flag(const char *arg)
{
    return strcasecmp(arg, "-c") == 0 || strcasecmp(arg, "/c") == 0;
}

// Accepts: nothing; -c file; -f; -f -c file; -c file -f.
static bool ckp_parse_args(int argc, char **argv, const char **path, bool *foreground)
{
    *path = CKP_DEFAULT_CONFIG;
    *foreground = false;
    int i = 1;
    bool have_config = false;
    while (i < argc) {
        if (strcmp(argv[i], "-f") == 0 && !*foreground) {
            *foreground = true;
            i++;
        } else if (is_config_flag(argv[i]) && !have_config && i + 1 < argc) {
            *path = argv[i + 1][0] != '\0' ? argv[i + 1] : CKP_DEFAULT_CONFIG;
            have_config = true;
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

void sig_handler(int sig)
{
    LOGF(LOG_DEBUG, "sig=%d", sig);
    ckp_stop();
    exit(0);
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    const char *path;
    bool foreground;
    if (!ckp_parse_args(argc, argv, &path, &foreground)) {
        ckp_usage();
        return 0;
    }
    if (!foreground) {
        sys_os_daemonize();
    }
    signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM are blocked in every thread and taken here by the
    // main thread, so the stop never runs on the task or a source thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, NULL);

    if (!ckp_start(path)) {
        printf("castkeep start failed, view the log file (%s) for details.\r\n", "castkeep.log");
        return 0;
    }
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) {
            sig_handler(sig);
        }
    }
}
