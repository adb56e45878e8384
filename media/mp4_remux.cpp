// This file implements the rewrites of a closed MP4 recording through
// libavformat: every sample copied into a plain MP4 (a finish that cannot
// be done in place) or into fragments of a given length.
#include "media/mp4.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/log.h"
#include "media/mp4_int.h"

static const char *g_live_flags = "frag_custom+empty_moov+default_base_moof+skip_trailer";

// Options of a fragmented file (written as it grows, or made at a stop).
// Each track's first fragment carries the track's own start time
// (frag_discont, and no shift of the tracks to start at zero): sound that
// starts after the file's first picture keeps its time, where the muxer
// would otherwise move its first sample back to zero and stretch it over
// the gap (up to twice its length, and players find its time invalid).
// The finish turns that start into an edit list.
void mp4_frag_opts(AVFormatContext *oc, AVDictionary **opts)
{
    av_dict_set(opts, "movflags", g_live_flags, 0);
    av_dict_set(opts, "movflags", "+frag_discont", AV_DICT_APPEND);
    oc->avoid_negative_ts = AVFMT_AVOID_NEG_TS_MAKE_NON_NEGATIVE;
}

const char *mp4_av_err(int err, char *buf, size_t size)
{
    av_strerror(err, buf, size);
    return buf;
}

// The temporary name of a rewrite: the name without its extension, or the
// name with ".tmp" when it has none.
static void temp_name(const char *path, const char *out_name, char *tmp, size_t size)
{
    str_copy(tmp, size, out_name != NULL ? out_name : path);
    char *slash = strrchr(tmp, '/');
    char *dot = strrchr(tmp, '.');
    if (dot != NULL && (slash == NULL || dot > slash)) {
        *dot = '\0';
    } else {
        size_t n = strlen(tmp);
        if (n + 4 < size) {
            memcpy(tmp + n, ".tmp", 5);
        }
    }
}

// Copies every sample of in into a new MP4 at out: a plain MP4 when
// frag_us is 0, else fragmented MP4 with a fragment every frag_us of the
// video track (or of the first track). false on any failure (out is then
// removed).
static bool mp4_remux(const char *in, const char *out, int64_t frag_us)
{
    AVFormatContext *ic = NULL, *oc = NULL;
    AVDictionary *opts = NULL;
    AVPacket *pkt = av_packet_alloc();
    bool ok = false, opened = false;
    int err = pkt != NULL ? avformat_open_input(&ic, in, NULL, NULL) : AVERROR(ENOMEM);
    if (err < 0) {
        char eb[128];
        LOGF(LOG_ERROR, "cannot open input file %s: %s", in, mp4_av_err(err, eb, sizeof(eb)));
        av_packet_free(&pkt);
        return false;
    }
    // Reads a few samples where the file's description leaves a value open
    // (the picture size of MPEG-4 Part 2 video).
    if (avformat_find_stream_info(ic, NULL) < 0 ||
        avformat_alloc_output_context2(&oc, NULL, "mp4", out) < 0) {
        goto done;
    }
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        AVStream *st = avformat_new_stream(oc, NULL);
        if (st == NULL || avcodec_parameters_copy(st->codecpar, ic->streams[i]->codecpar) < 0) {
            goto done;
        }
        st->codecpar->codec_tag = 0;
        st->time_base = ic->streams[i]->time_base;
    }
    if (avio_open(&oc->pb, out, AVIO_FLAG_WRITE) < 0) {
        goto done;
    }
    opened = true;
    av_dict_set(&opts, "brand", "mp42", 0);
    if (frag_us > 0) {
        mp4_frag_opts(oc, &opts);
    }
    if (avformat_write_header(oc, &opts) < 0) {
        goto done;
    }
    {
        int ref = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, NULL, 0);
        int64_t frag_start = AV_NOPTS_VALUE;
        while ((err = av_read_frame(ic, pkt)) >= 0) {
            AVStream *ist = ic->streams[pkt->stream_index];
            AVStream *ost = oc->streams[pkt->stream_index];
            if (frag_us > 0 && (pkt->stream_index == ref || ref < 0) &&
                pkt->dts != AV_NOPTS_VALUE) {
                int64_t t = av_rescale_q(pkt->dts, ist->time_base, AV_TIME_BASE_Q);
                if (frag_start == AV_NOPTS_VALUE) {
                    frag_start = t;
                } else if (t - frag_start >= frag_us) {
                    if (av_write_frame(oc, NULL) < 0) {
                        goto done;
                    }
                    frag_start = t;
                }
            }
            av_packet_rescale_ts(pkt, ist->time_base, ost->time_base);
            pkt->pos = -1;
            err = av_write_frame(oc, pkt);
            av_packet_unref(pkt);
            if (err < 0) {
                goto done;
            }
        }
    }
    if (err != AVERROR_EOF || av_write_trailer(oc) < 0) {
        goto done;
    }
    ok = oc->pb->error >= 0;
done:
    av_dict_free(&opts);
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    if (oc != NULL) {
        if (opened && avio_closep(&oc->pb) < 0) {
            ok = false;
        }
        avformat_free_context(oc);
    }
    if (!ok) {
        remove(out);
    }
    return ok;
}

int mp4_finish_remux(const char *path)
{
    // Until the rename succeeds the fragmented file stays in place and
    // playable.
    char tmp[PATH_MAX];
    temp_name(path, NULL, tmp, sizeof(tmp));
    if (!mp4_remux(path, tmp, 0)) {
        LOGF(LOG_ERROR, "%s stays fragmented", path);
        return -1;
    }
    if (rename(tmp, path) != 0) {
        LOGF(LOG_ERROR, "error renaming file %s to %s", tmp, path);
        remove(tmp);
        return -1;
    }
    return 0;
}

int mp4_fragment_file(const char *path, const char *out_name, int duration_ms)
{
    if (path == NULL) {
        return 0;
    }
    char tmp[PATH_MAX];
    temp_name(path, out_name, tmp, sizeof(tmp));
    int64_t seconds = duration_ms >= 1000 ? duration_ms / 1000 : 1;
    if (!mp4_remux(path, tmp, seconds * 1000000)) {
        LOGF(LOG_ERROR, "error while fragmenting file: %s", path);
        return 0;
    }
    if (strcmp(tmp, path) != 0 && rename(tmp, path) != 0) {
        LOGF(LOG_ERROR, "error renaming file %s to %s", tmp, path);
    }
    return 1;
}
