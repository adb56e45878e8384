// Close time and peak memory of one finish of a fragmented MP4 recording:
// in place, or by the full copy through libavformat that it replaced.
// Prints "seconds writeback_seconds rss_before_kB peak_kB".
// Usage: mp4_finish_bench inplace|copy FILE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "bench/benchkit.h"
#include "media/mp4.h"
#include "media/mp4_finish.h"

static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// A /proc/self/status field in kB.
static long status_kb(const char *field)
{
    std::string s = bench_read_file("/proc/self/status");
    size_t at = s.find(field);
    return at == std::string::npos ? -1 : atol(s.c_str() + at + strlen(field) + 1);
}

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "inplace") != 0 && strcmp(argv[1], "copy") != 0)) {
        fprintf(stderr, "usage: %s inplace|copy FILE\n", argv[0]);
        return 2;
    }
    bool inplace = strcmp(argv[1], "inplace") == 0;
    long before = status_kb("VmRSS:");
    // The peak from here on: VmHWM falls back to the present RSS.
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0 || write(fd, "5", 1) != 1) {
        fprintf(stderr, "cannot reset the peak RSS\n");
        return 1;
    }
    close(fd);
    double t0 = now_s();
    int ret = inplace ? mp4_finish_in_place(argv[2], -1) : mp4_finish_remux(argv[2]);
    double t1 = now_s();
    long peak = status_kb("VmHWM:");
    sync(); // what the finish left for the disk to write
    double t2 = now_s();
    if (ret != 0) {
        fprintf(stderr, "finish failed: %d\n", ret);
        return 1;
    }
    printf("%.4f %.4f %ld %ld\n", t1 - t0, t2 - t1, before, peak);
    return 0;
}
