// Damaged AVI recordings: the reader walks every chunk, and riffmend
// repairs the file; a repair it calls done must read back as AVI.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzzkit.h"
#include "repair/avi_read.h"

int riffmend_main(int argc, char **argv);

// Reads every chunk; false when the file does not open.
static bool walk(const std::string &path, int flags)
{
    AVICTX *ctx = avi_read_open_ex(path.c_str(), flags);
    if (ctx == NULL) {
        return false;
    }
    AVIPKT pkt = {};
    for (int n = 0; n < 100000 && avi_read_pkt(ctx, &pkt) > 0; n++) {
    }
    free(pkt.buf);
    avi_read_close(ctx);
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in = fk_write_file(data, size, "avi");
    static std::string dir;
    if (dir.empty()) {
        dir = in.substr(0, in.rfind('/'));
        if (chdir(dir.c_str()) != 0) { // riffmend's log goes there
            abort();
        }
    }
    walk(in, 0);
    std::string out = dir + "/output.avi";
    unlink(out.c_str());
    const char *argv[] = {"riffmend", "-o", out.c_str(), in.c_str(), NULL};
    if (riffmend_main(4, (char **)argv) == 0 && !walk(out, AVI_READ_NO_INDEX)) {
        __builtin_trap(); // "fixed", yet the output does not read as AVI
    }
    return 0;
}
