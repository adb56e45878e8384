// Builds an unfinished AVI recording of a given size from an H.264
// elementary stream, as a crash would leave it: the process ends without
// closing the writer, so there is no idx1 and the sizes are 0xFFFFFFFF.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "bitstream/nalu.h"
#include "media/avi.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: avi_bloat stream.264 out.avi megabytes\n");
        return 2;
    }
    std::string es = bench_read_file(argv[1]);
    long target = atol(argv[3]) * 1024L * 1024L;
    // Access units: every picture with the units before it.
    std::vector<std::string> frames;
    std::string pending;
    const uint8_t *p = (const uint8_t *)es.data();
    int left = (int)es.size();
    while (p != NULL && left > 0) {
        int sc = 0, ul = 0;
        const uint8_t *next = avc_nalu_split(p, left, &sc, &ul);
        if (next == NULL) {
            break;
        }
        const uint8_t *unit = next - ul;
        pending.append((const char *)unit, (size_t)ul);
        int type = avc_nalu_type(unit, ul);
        if (type == 1 || type == 5) {
            frames.push_back(pending);
            pending.clear();
        }
        left -= (int)(next - p);
        p = next;
    }
    if (frames.empty()) {
        fprintf(stderr, "no frames in %s\n", argv[1]);
        return 1;
    }
    AVICTX *ctx = avi_write_open(argv[2]);
    if (ctx == NULL) {
        return 1;
    }
    avi_set_video_info(ctx, 25, 640, 360, "H264");
    avi_update_header(ctx);
    ctx->ps_written = 1;
    std::string pcm(160, '\x55');
    avi_set_audio_info(ctx, 1, 8000, AVI_FMT_ALAW);
    for (size_t i = 0; avi_get_file_len(ctx) < target; i++) {
        const std::string &f = frames[i % frames.size()];
        bool key = avc_frame_is_key((const uint8_t *)f.data(), (int)f.size(), VIDEO_CODEC_H264);
        if (avi_write_video(ctx, (const uint8_t *)f.data(), (int)f.size(), 0, key) < 0) {
            return 1;
        }
        for (int a = 0; a < 2; a++) {
            avi_write_audio(ctx, (const uint8_t *)pcm.data(), (int)pcm.size());
        }
    }
    _exit(0); // no close: the recording stays unfinished
}
