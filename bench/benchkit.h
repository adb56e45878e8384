// Helpers shared by the benchmark programs.
#ifndef CASTKEEP_BENCH_BENCHKIT_H
#define CASTKEEP_BENCH_BENCHKIT_H

#include <stdio.h>

#include <string>

// The whole file at path; empty when it cannot be read.
static inline std::string bench_read_file(const char *path)
{
    std::string s;
    FILE *f = fopen(path, "rb");
    if (f == NULL) {
        return s;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        s.append(buf, n);
    }
    fclose(f);
    return s;
}

#endif
