// This file implements riffmend, which rebuilds an AVI recording left
// unfinished by a crash: every readable chunk is copied into a new file
// that gets correct sizes, an index and a final header.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/sys_os.h"
#include "bitstream/nalu.h"
#include "media/avi.h"
#include "repair/avi_read.h"

#define RIFFMEND_FAIL 255 // exit status -1

static void riffmend_usage(void)
{
    printf("riffmend options <filename>\r\n");
    printf("-h print this help\r\n");
    printf("-r remove the input file\r\n");
    printf("-o <filename> the fixed file save path\r\n");
}

static bool same_file(const char *a, const char *b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The picture rate of the repaired file, pictures per 1000 s: what the
// writer measured last, as its side file notes it (a recording cut off
// before its close has the header of an earlier moment at best), else the
// header's, else 25. Rates no camera has are not taken.
static uint32_t riffmend_rate(const AVICTX *in, uint32_t found)
{
    uint32_t pictures = 0;
    uint32_t milli = avi_read_side_rate(in, found, &pictures);
    if (milli != 0) {
        LOGF(LOG_INFO, "rate %u.%03u from the side index (%u pictures), header %u", milli / 1000,
             milli % 1000, pictures, in->v_rate_milli);
        return milli;
    }
    return avi_rate_plausible(in->v_rate_milli) ? in->v_rate_milli : 25000;
}

// Carries the stream description from the damaged file to the new one.
static void riffmend_copy_info(AVICTX *in, AVICTX *out)
{
    if (in->has_video) {
        char fcc[5];
        memcpy(fcc, in->v_fourcc, 4);
        fcc[4] = '\0';
        avi_set_video_info(out, 25, in->v_width, in->v_height, fcc); // rate set once read
        avi_set_video_extra(out, in->v_extra, in->v_extra_len);
    }
    if (in->has_audio) {
        avi_set_audio_info(out, (int)in->a_chns, (int)in->a_rate, in->a_codec);
        avi_set_audio_bits(out, in->a_bits);
        avi_set_audio_layout(out, in->wave.wBitsPerSample, in->wave.nBlockAlign,
                             (int)in->wave.nAvgBytesPerSec);
        avi_set_audio_extra(out, in->a_extra, in->a_extra_len);
    }
    // Parameter sets travel as ordinary video chunks; the rate is fixed.
    out->ps_written = 1;
    out->fps_measure = 0;
    // Every chunk is kept in its place: sound before the first picture
    // too (the writer's gate is for live sources).
    out->v_key_written = 1;
}

// Makes the repaired file and its name durable: only then may the input go.
static bool riffmend_sync(const char *path)
{
    int fd = open(path, O_RDONLY);
    bool ok = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) {
        close(fd);
    }
    char dir[PATH_MAX];
    const char *slash = strrchr(path, '/');
    if (slash == NULL) {
        str_copy(dir, sizeof(dir), ".");
    } else if (slash == path) {
        str_copy(dir, sizeof(dir), "/");
    } else {
        str_ncopy(dir, sizeof(dir), path, (size_t)(slash - path));
    }
    int dfd = open(dir, O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ok = fsync(dfd) == 0 && ok;
        close(dfd);
    }
    if (!ok) {
        LOGF(LOG_ERROR, "fsync [%s] failed, err[%d] [%s]", path, errno, strerror(errno));
    }
    return ok;
}

static void riffmend_flush(void *out)
{
    avi_write_flush((AVICTX *)out);
}

// Copies every readable chunk; false when a write failed. *chunks gets
// the media chunks found, *kept those the output holds (a chunk of a
// stream the output does not declare is not kept). The chunks are written
// from the reader's windows, gathered until it moves on.
static bool riffmend_copy(AVICTX *in, AVICTX *out, uint32_t *chunks, uint32_t *kept)
{
    AVIPKT pkt;
    memset(&pkt, 0, sizeof(pkt));
    bool ok = true;
    in->before_refill = riffmend_flush;
    in->refill_user = out;
    // Chunks are written on a second thread while the next are read.
    ok = avi_write_set_window(out, in) == 0;
    int codec = avi_video_codec(in);
    bool first_picture = true;
    while (ok && avi_read_pkt(in, &pkt) > 0) {
        int ret = 0;
        if ((pkt.type == AVI_PKT_VIDEO && !out->has_video) ||
            (pkt.type == AVI_PKT_AUDIO && !out->has_audio)) {
            (*chunks)++; // found, but of a stream the header lost
            continue;
        }
        uint32_t before = out->i_idx;
        // Chunks that need no change leave as they lie in the window.
        avi_write_set_source(out, pkt.chunk, pkt.chunk_avail);
        if (pkt.type == AVI_PKT_VIDEO) {
            // The index marks the real key frames, so players seek to
            // pictures they can decode; the first picture opens the file
            // as it opened the recording.
            int key = first_picture || video_frame_is_key(pkt.data, (int)pkt.len, codec);
            first_picture = false;
            ret = avi_write_video(out, pkt.data, (int)pkt.len, 0, key);
        } else if (pkt.type == AVI_PKT_AUDIO) {
            ret = avi_write_audio(out, pkt.data, (int)pkt.len);
        }
        if (ret < 0) {
            ok = false;
            break;
        }
        if (pkt.type != AVI_PKT_OTHER) {
            (*chunks)++;
            *kept += out->i_idx - before;
        }
    }
    ok = avi_write_flush(out) == 0 && ok;
    ok = avi_write_set_window(out, NULL) == 0 && ok; // the last chunks are written
    in->before_refill = NULL;
    free(pkt.buf);
    return ok;
}

// Names the repaired file: -o as given (in the input's folder when it names
// no folder), else <input>_fixed.<ext>. False, with the reason printed, when
// the name or its side index would not fit a path.
static bool riffmend_out_path(const char *input, const char *output, char *out, size_t size)
{
    const char *dot = strrchr(input, '.');
    const char *slash = strrchr(input, '/');
    int n;
    if (output == NULL) {
        n = snprintf(out, size, "%.*s_fixed%s", (int)(dot - input), input, dot);
    } else if (strchr(output, '/') == NULL && slash != NULL && slash != input) {
        n = snprintf(out, size, "%.*s/%s", (int)(slash - input), input, output);
    } else {
        n = snprintf(out, size, "%s", output);
    }
    // The writer keeps its index beside the file, as "<name>.idx".
    if (n < 0 || (size_t)n + 4 >= size) {
        printf("output path too long (%d characters, at most %d)\r\n", n, (int)size - 5);
        LOGF(LOG_ERROR, "output path too long (%d characters): %s", n,
             output != NULL ? output : input);
        return false;
    }
    return true;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc < 2) {
        riffmend_usage();
        return RIFFMEND_FAIL;
    }
    const char *input = NULL;
    const char *output = NULL;
    bool remove_input = false;
    for (int i = 1; i < argc; i++) {
        if (strcasecmp(argv[i], "-h") == 0) {
            riffmend_usage();
            return 0;
        } else if (strcasecmp(argv[i], "-r") == 0) {
            remove_input = true;
        } else if (strcasecmp(argv[i], "-o") == 0) {
            if (i + 1 >= argc) {
                riffmend_usage();
                return RIFFMEND_FAIL;
            }
            output = argv[++i];
        } else {
            input = argv[i];
        }
    }
    if (input == NULL) {
        riffmend_usage();
        return 0;
    }

    log_set_level(LOG_DEBUG);
    log_init("riffmend.log");

    char ext[32] = "";
    const char *dot = strrchr(input, '.');
    if (dot != NULL && dot[1] != '\0' && strlen(dot + 1) < sizeof(ext)) {
        str_copy(ext, sizeof(ext), dot + 1);
    }
    if (strcasecmp(ext, "avi") != 0) {
        printf("%s is not avi file\r\n", input);
        riffmend_usage();
        log_close();
        return RIFFMEND_FAIL;
    }
    // The output and its side index (".idx") must be named whole before
    // anything is opened: a cut name could be the input or another file.
    char out_path[PATH_MAX];
    if (!riffmend_out_path(input, output, out_path, sizeof(out_path))) {
        log_close();
        return RIFFMEND_FAIL;
    }

    // Read once, never sought.
    AVICTX *in = avi_read_open_ex(input, AVI_READ_NO_INDEX | AVI_READ_TWO_WINDOWS);
    if (in == NULL) {
        printf("avi_read_open (%s) failed\r\n", input);
        log_close();
        return RIFFMEND_FAIL;
    }
    if (same_file(input, out_path)) {
        // Writing would truncate the recording being repaired.
        printf("%s is the input file, choose another output\r\n", out_path);
        avi_read_close(in);
        log_close();
        return RIFFMEND_FAIL;
    }

    AVICTX *out = avi_write_open(out_path);
    if (out == NULL) {
        printf("avi_write_open (%s) failed\r\n", out_path);
        avi_read_close(in);
        log_close();
        return RIFFMEND_FAIL;
    }
    avi_write_set_gather(out);
    riffmend_copy_info(in, out);
    bool ok = avi_write_header(out) == 0;
    uint32_t chunks = 0, kept = 0;
    ok = ok && riffmend_copy(in, out, &chunks, &kept);
    // Chunks the reader could not reach (damage it found no way past):
    // the input holds more than the output and must stay.
    uint32_t stopped_at = in->offset;
    bool more = ok && avi_read_more(in);
    if (in->has_video) {
        avi_set_video_rate(out, riffmend_rate(in, out->i_frame_video));
    }
    ok = avi_write_close(out) == 0 && ok;
    avi_read_close(in);
    // The input is deleted only once the repaired file is surely on disk.
    ok = ok && (!remove_input || riffmend_sync(out_path));
    char side[PATH_MAX + 8];
    snprintf(side, sizeof(side), "%s.idx", out_path);
    if (!ok) {
        // A half-written copy is of no use and may be what filled the disk.
        remove(out_path);
        remove(side);
        printf("%s not fixed, writing %s failed\r\n", input, out_path);
        LOGF(LOG_ERROR, "writing %s failed, %s kept", out_path, input);
        log_close();
        return RIFFMEND_FAIL;
    }
    if (kept == 0) {
        // Nothing to play: the input stays as it is for another look.
        remove(out_path);
        remove(side);
        printf("%s not fixed, no frame found\r\n", input);
        LOGF(LOG_ERROR, "%s: no frame found, nothing written, input kept", input);
        log_close();
        return RIFFMEND_FAIL;
    }
    if (more) {
        printf("%s not fixed, %s holds the chunks before %u, more lie after it\r\n", input,
               out_path, stopped_at);
        LOGF(LOG_ERROR, "%s: reading stopped at %u before chunks it holds, input kept", input,
             stopped_at);
        log_close();
        return RIFFMEND_FAIL;
    }
    if (kept != chunks) {
        // The copy lacks frames the input holds: the input must stay.
        printf("%s not fixed, %s holds %u of %u chunks\r\n", input, out_path, kept, chunks);
        LOGF(LOG_ERROR, "%s: %u of %u chunks written to %s, input kept", input, kept, chunks,
             out_path);
        log_close();
        return RIFFMEND_FAIL;
    }
    LOGF(LOG_INFO, "%s: %u chunks written to %s", input, chunks, out_path);
    if (remove_input) {
        char in_side[PATH_MAX + 8];
        snprintf(in_side, sizeof(in_side), "%s.idx", input);
        remove(input);
        remove(in_side);
    }
    printf("%s fixed, output path %s\r\n", input, out_path);
    log_close();
    return 0;
}
