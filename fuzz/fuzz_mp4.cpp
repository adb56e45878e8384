// Fragmented MP4 recordings, damaged: the finish in place either leaves
// the file exactly as it was or turns it into a file it no longer takes
// for a fragmented one (a last fragment cut short in its header dropped,
// the rest only added to).
#include <fstream>
#include <iterator>
#include <string>

#include "base/log.h"
#include "fuzz/fuzzkit.h"
#include "media/mp4_finish.h"

static std::string read_back(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fk_write_file(data, size, "mp4");
    std::string in((const char *)data, size);
    int r = mp4_finish_in_place(path.c_str(), -1);
    std::string out = read_back(path);
    if (r == MP4_FINISH_UNSUITABLE && out != in) {
        __builtin_trap(); // refused, yet changed
    }
    if (r == MP4_FINISH_OK &&
        (out.empty() || mp4_finish_in_place(path.c_str(), -1) != MP4_FINISH_UNSUITABLE)) {
        __builtin_trap(); // finished, yet emptied or still fragmented
    }
    return 0;
}
