// This file implements the MP4 writer on libavformat's MP4 muxer: track
// set-up from parameter sets and declarations, key-frame and audio gating,
// sample times, and crash-safe fragmented writing with a plain MP4 at close
// (mp4_remux.cpp holds the rewrites of a closed file).
#include "media/mp4.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/log.h"
#include "bitstream/nalu.h"
#include "bitstream/video_size.h"
#include "media/mp4_finish.h"
#include "media/mp4_int.h"
#include "media/writer.h"

static uint64_t mono_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000u + (uint64_t)t.tv_nsec / 1000u;
}

static bool fourcc_is(const MP4CTX *ctx, const char *fcc)
{
    return memcmp(ctx->v_fourcc, fcc, 4) == 0;
}

MP4CTX *mp4_write_open(const char *path)
{
    MP4CTX *ctx = (MP4CTX *)calloc(1, sizeof(MP4CTX));
    if (ctx == NULL) {
        LOGF(LOG_ERROR, "malloc fail!!!");
        return NULL;
    }
    ctx->v_clock.grid = 1;
    char eb[128];
    if (strlen(path) >= sizeof(ctx->filename)) {
        LOGF(LOG_ERROR, "path too long: %s", path);
        free(ctx);
        return NULL;
    }
    int err = avformat_alloc_output_context2(&ctx->oc, NULL, "mp4", path);
    if (err >= 0) {
        err = avio_open(&ctx->oc->pb, path, AVIO_FLAG_WRITE);
    }
    if (err < 0) {
        LOGF(LOG_ERROR, "MP4Create failed!!! %s", path);
        LOGF(LOG_ERROR, "%s", mp4_av_err(err, eb, sizeof(eb)));
        avformat_free_context(ctx->oc);
        free(ctx);
        return NULL;
    }
    str_copy(ctx->filename, sizeof(ctx->filename), path);
    ctx->mutex = sys_os_create_mutex();
    return ctx;
}

void mp4_set_video_info(MP4CTX *ctx, int fps, int width, int height, const char *fourcc)
{
    if (ctx == NULL || fourcc == NULL) {
        return;
    }
    ctx->v_fps = fps > 0 ? fps : 0;
    ctx->fps_measure = fps <= 0;
    ctx->v_width = (uint32_t)width;
    ctx->v_height = (uint32_t)height;
    memcpy(ctx->v_fourcc, fourcc, 4);
    ctx->has_video = 1;
}

void mp4_set_audio_info(MP4CTX *ctx, int channels, int sample_rate, uint16_t codec)
{
    if (ctx == NULL) {
        return;
    }
    ctx->a_chns = channels > 0 ? channels : 1;
    ctx->a_rate = sample_rate;
    ctx->a_codec = codec;
    ctx->has_audio = 1;
}

static void set_blob(uint8_t **dst, int *dst_len, const uint8_t *data, int len)
{
    free(*dst);
    *dst = NULL;
    *dst_len = 0;
    if (data == NULL || len <= 0 || len > MP4_EXTRA_MAX) {
        return;
    }
    *dst = (uint8_t *)malloc((size_t)len);
    if (*dst != NULL) {
        memcpy(*dst, data, (size_t)len);
        *dst_len = len;
    }
}

void mp4_set_audio_extra(MP4CTX *ctx, const uint8_t *data, int len)
{
    if (ctx != NULL && data != NULL && len > 0) {
        set_blob(&ctx->a_extra, &ctx->a_extra_len, data, len);
    }
}

static bool set_extradata(AVCodecParameters *par, const uint8_t *data, int len)
{
    av_freep(&par->extradata);
    par->extradata_size = 0;
    if (data == NULL || len <= 0) {
        return true;
    }
    par->extradata = (uint8_t *)av_mallocz((size_t)len + AV_INPUT_BUFFER_PADDING_SIZE);
    if (par->extradata == NULL) {
        return false;
    }
    memcpy(par->extradata, data, (size_t)len);
    par->extradata_size = len;
    return true;
}

static AVStream *new_track(MP4CTX *ctx, enum AVMediaType type, enum AVCodecID id, const char *name)
{
    AVStream *st = avformat_new_stream(ctx->oc, NULL);
    if (st == NULL) {
        log_print(LOG_ERROR, "%s, avformat_new_stream failed", name);
        return NULL;
    }
    st->codecpar->codec_type = type;
    st->codecpar->codec_id = id;
    return st;
}

// The video track; its configuration is completed when the header is
// written (picture size, MPEG-4 configuration).
static int mp4_write_video_info(MP4CTX *ctx, enum AVCodecID id, const uint8_t *extra, int len,
                                const char *name)
{
    if (ctx->v_st != NULL) {
        return 0;
    }
    if (ctx->header_written) {
        log_print(LOG_ERROR, "%s, file already started, no video track", name);
        return -1;
    }
    AVStream *st = new_track(ctx, AVMEDIA_TYPE_VIDEO, id, name);
    if (st == NULL) {
        return -1;
    }
    if (!set_extradata(st->codecpar, extra, len)) {
        log_print(LOG_ERROR, "%s, malloc fail!!!", name);
        return -1;
    }
    st->time_base = AVRational{1, MP4_VIDEO_CLOCK};
    ctx->v_st = st;
    ctx->v_track = st->index + 1;
    return 0;
}

// AudioSpecificConfig of AAC-LC for a rate and channel count.
static int aac_config(int rate, int channels, uint8_t *out)
{
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
    int idx = 4;
    for (int i = 0; i < 13; i++) {
        if (rates[i] == rate) {
            idx = i;
        }
    }
    out[0] = (uint8_t)((2 << 3) | (idx >> 1));
    out[1] = (uint8_t)(((idx & 1) << 7) | ((channels & 0x0F) << 3));
    return 2;
}

static int mp4_write_audio_info(MP4CTX *ctx)
{
    if (ctx->a_st != NULL) {
        return 0;
    }
    if (ctx->header_written) {
        LOGF(LOG_ERROR, "file already started, no audio track");
        return -1;
    }
    bool aac = ctx->a_codec == MP4_FMT_AAC;
    AVStream *st = new_track(ctx, AVMEDIA_TYPE_AUDIO, aac ? AV_CODEC_ID_AAC : AV_CODEC_ID_OPUS,
                             "mp4_write_audio_info");
    if (st == NULL) {
        return -1;
    }
    AVCodecParameters *par = st->codecpar;
    par->sample_rate = ctx->a_rate > 0 ? ctx->a_rate : (aac ? 44100 : 48000);
    av_channel_layout_default(&par->ch_layout, ctx->a_chns);
    st->time_base = AVRational{1, par->sample_rate};
    ctx->a_st = st;
    ctx->a_track = st->index + 1;
    return 0;
}

int mp4_update_header(MP4CTX *ctx)
{
    if (ctx == NULL || ctx->oc == NULL) {
        return -1;
    }
    sys_os_mutex_enter(ctx->mutex);
    int ret = 0;
    if (ctx->has_video && fourcc_is(ctx, "JPEG")) {
        ret |= mp4_write_video_info(ctx, AV_CODEC_ID_MJPEG, NULL, 0, "mp4_write_video_info");
    } else if (ctx->has_video && fourcc_is(ctx, "MP4V")) {
        ret |= mp4_write_video_info(ctx, AV_CODEC_ID_MPEG4, NULL, 0, "mp4_write_video_info");
    }
    if (ctx->has_audio && (ctx->a_codec == MP4_FMT_AAC || ctx->a_codec == MP4_FMT_OPUS)) {
        ret |= mp4_write_audio_info(ctx);
    }
    ctx->declared = 1;
    sys_os_mutex_leave(ctx->mutex);
    return ret != 0 ? -1 : 0;
}

// True when the file may take a sample of this stream: its declarations
// are applied and name the stream. A sample before them would start the
// file without the tracks declared later. Said once a file.
static bool mp4_may_write(MP4CTX *ctx, bool declared, const char *what)
{
    if (ctx->declared && declared) {
        return true;
    }
    if (!ctx->refused_said) {
        ctx->refused_said = 1;
        LOGF(LOG_WARN, "%s: %s %s, refused", ctx->filename, what,
             ctx->declared ? "of a stream the file does not declare" : "before the file's header");
    }
    return false;
}

int mp4_write_nalu(MP4CTX *ctx, const uint8_t *vps, int vps_len, const uint8_t *sps, int sps_len,
                   const uint8_t *pps, int pps_len)
{
    if (ctx == NULL || ctx->oc == NULL) {
        return -1;
    }
    sys_os_mutex_enter(ctx->mutex);
    int ret = 0;
    bool h264 = fourcc_is(ctx, "H264") && sps != NULL && pps != NULL && sps_len > 4 && pps_len > 4;
    bool h265 = fourcc_is(ctx, "H265") && vps != NULL && sps != NULL && pps != NULL &&
                vps_len > 4 && sps_len > 4 && pps_len > 4;
    if (!ctx->v_track_ready && (h264 || h265)) {
        // The sets with their start codes: the muxer builds the AVC / HEVC
        // configuration from them and stores every unit of a frame with its
        // own length prefix.
        int n = (h265 ? vps_len : 0) + sps_len + pps_len;
        uint8_t *extra = (uint8_t *)malloc((size_t)n);
        if (extra == NULL) {
            LOGF(LOG_ERROR, "malloc fail!!!");
            sys_os_mutex_leave(ctx->mutex);
            return -1;
        }
        int off = 0;
        if (h265) {
            memcpy(extra, vps, (size_t)vps_len);
            off = vps_len;
        }
        memcpy(extra + off, sps, (size_t)sps_len);
        memcpy(extra + off + sps_len, pps, (size_t)pps_len);
        ret = mp4_write_video_info(ctx, h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264, extra, n,
                                   __func__);
        if (ret == 0) {
            set_blob(&ctx->v_extra, &ctx->v_extra_len, extra, n);
            if (ctx->v_width == 0 || ctx->v_height == 0) {
                int w = 0, h = 0;
                avc_parse_video_size(h265 ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264, extra, n, &w, &h);
                ctx->v_width = (uint32_t)w;
                ctx->v_height = (uint32_t)h;
            }
            ctx->v_track_ready = 1;
        }
        free(extra);
    }
    sys_os_mutex_leave(ctx->mutex);
    return ret;
}

// A write failed (a full disk): what the file holds past its last whole
// fragment is cut off before anything else, so that it never ends in a
// box cut short, which readers refuse; nothing more reaches it.
static void mp4_fail(MP4CTX *ctx)
{
    if (ctx->write_failed) {
        return;
    }
    ctx->write_failed = 1;
    if (ctx->oc->pb->error >= 0) {
        ctx->oc->pb->error = AVERROR(EIO); // the muxer's writes from here on go nowhere
    }
    if (truncate(ctx->filename, (off_t)ctx->good_end) != 0) {
        LOGF(LOG_ERROR, "cannot cut %s back to %llu bytes: %s", ctx->filename,
             (unsigned long long)ctx->good_end, strerror(errno));
    }
}

// The file's length once everything written has reached it.
static uint64_t mp4_written(MP4CTX *ctx)
{
    int64_t pos = avio_tell(ctx->oc->pb);
    return pos > 0 ? (uint64_t)pos : 0;
}

// Writes the file's header once every declared track is configured: the
// first sample of the file calls it.
static int mp4_start_file(MP4CTX *ctx, const uint8_t *key_frame, int key_len)
{
    if (ctx->header_written) {
        return 0;
    }
    if (ctx->v_st != NULL) {
        AVCodecParameters *par = ctx->v_st->codecpar;
        if ((ctx->v_width == 0 || ctx->v_height == 0) && key_frame != NULL) {
            int codec = fourcc_is(ctx, "H264")   ? VIDEO_CODEC_H264
                        : fourcc_is(ctx, "H265") ? VIDEO_CODEC_H265
                        : fourcc_is(ctx, "MP4V") ? VIDEO_CODEC_MP4
                                                 : VIDEO_CODEC_JPEG;
            int w = 0, h = 0;
            if (ctx->v_split != NULL && ctx->v_split->codec == codec) {
                avc_parse_video_size_split(key_frame, key_len, ctx->v_split, &w, &h);
            } else {
                avc_parse_video_size(codec, key_frame, key_len, &w, &h);
            }
            ctx->v_width = (uint32_t)w;
            ctx->v_height = (uint32_t)h;
        }
        par->width = (int)ctx->v_width;
        par->height = (int)ctx->v_height;
        if (par->codec_id == AV_CODEC_ID_MPEG4 && par->extradata == NULL && key_frame != NULL) {
            // The configuration is what precedes the first VOP.
            int cfg = 0;
            while (cfg + 3 < key_len && !(key_frame[cfg] == 0 && key_frame[cfg + 1] == 0 &&
                                          key_frame[cfg + 2] == 1 && key_frame[cfg + 3] == 0xB6)) {
                cfg++;
            }
            if (cfg + 3 < key_len && cfg > 0) {
                set_extradata(par, key_frame, cfg);
            }
        }
    }
    if (ctx->a_st != NULL) {
        AVCodecParameters *par = ctx->a_st->codecpar;
        if (ctx->a_codec == MP4_FMT_AAC) {
            uint8_t asc[2];
            if (ctx->a_extra != NULL) {
                set_extradata(par, ctx->a_extra, ctx->a_extra_len);
            } else {
                set_extradata(par, asc, aac_config(par->sample_rate, ctx->a_chns, asc));
            }
        } else {
            // Opus identification header: version 1, no pre-skip, 48 kHz
            // input, no gain, channel mapping 0.
            uint8_t head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 0, 0, 0,
                                0x80, 0xBB, 0, 0, 0, 0, 0};
            head[9] = (uint8_t)(ctx->a_chns > 2 ? 2 : ctx->a_chns);
            set_extradata(par, head, sizeof(head));
        }
    }
    AVDictionary *opts = NULL;
    mp4_frag_opts(ctx->oc, &opts);
    av_dict_set(&opts, "brand", "mp42", 0);
    int err = avformat_write_header(ctx->oc, &opts);
    av_dict_free(&opts);
    if (err < 0) {
        char eb[128];
        LOGF(LOG_ERROR, "avformat_write_header failed, %s", mp4_av_err(err, eb, sizeof(eb)));
        mp4_fail(ctx);
        return -1;
    }
    avio_flush(ctx->oc->pb);
    if (ctx->oc->pb->error < 0) {
        char eb[128];
        LOGF(LOG_ERROR, "write failed, %s", mp4_av_err(ctx->oc->pb->error, eb, sizeof(eb)));
        mp4_fail(ctx);
        return -1;
    }
    ctx->good_end = mp4_written(ctx);
    ctx->header_written = 1;
    ctx->t0_us = mono_us();
    ctx->flush_ms = sys_os_get_ms();
    return 0;
}

// Time since the file's start in units of rate; below 0 just after a
// start laid on a picture the source stamps a little ahead of now.
static int64_t mp4_since_start(MP4CTX *ctx, int64_t rate)
{
    return (int64_t)(mono_us() - ctx->t0_us) * rate / 1000000;
}

// The sample's time in track units (see media_clock_next), the wall clock
// counted from the file's first sample.
// age: how long before now the sample was taken, for the first sample.
static int64_t clock_next(MP4CTX *ctx, MEDIA_CLOCK *c, uint32_t ts, int64_t rate, int64_t min_step,
                          int64_t age = 0)
{
    int64_t wall = mp4_since_start(ctx, rate);
    if (!c->started) {
        wall = wall > age ? wall - age : 0;
    }
    return media_clock_next(c, ts, rate, wall, min_step);
}

// Sends the samples held in memory to the file: the file then holds them
// as a complete fragment.
static void mp4_flush_fragment(MP4CTX *ctx)
{
    if (ctx->pending == 0 || ctx->write_failed) {
        return;
    }
    int err = av_write_frame(ctx->oc, NULL);
    avio_flush(ctx->oc->pb);
    if (err < 0 || ctx->oc->pb->error < 0) {
        char eb[128];
        LOGF(LOG_ERROR, "write failed, %s",
             mp4_av_err(err < 0 ? err : ctx->oc->pb->error, eb, sizeof(eb)));
        mp4_fail(ctx);
    } else {
        ctx->flushed = 1;
        ctx->good_end = mp4_written(ctx);
    }
    ctx->pending = 0;
    ctx->v_guessed = ctx->a_guessed = 0; // what the fragment holds is final
    ctx->flush_pictures = 0;
    ctx->flush_ms = sys_os_get_ms();
}

// Writes a held sample to the fragment being gathered and frees it.
static int mp4_send_held(MP4CTX *ctx, AVPacket **held, const char *name)
{
    AVPacket *pkt = *held;
    *held = NULL;
    if (pkt == NULL) {
        return 0;
    }
    int err = ctx->write_failed ? 0 : av_write_frame(ctx->oc, pkt);
    av_packet_free(&pkt);
    if (ctx->write_failed) {
        return -1;
    }
    if (err < 0) {
        char eb[128];
        log_print(LOG_ERROR, "%s, av_write_frame failed, err=%d %s", name, err,
                  mp4_av_err(err, eb, sizeof(eb)));
        mp4_fail(ctx);
        return -1;
    }
    ctx->pending++;
    return 0;
}

// Takes a sample of a track: the one held before it goes to the file with
// the time up to this one as its duration (a picture lost before a
// fragment ends must not stretch the fragment's last sample over the next
// one's time), and this one is held in its place. duration is its length
// if nothing follows. A track's first sample goes straight through: the
// muxer counts the file's time from the first sample it is given, which
// must be the first picture, not sound that came after it. Its duration is
// a guess until the next one follows it (see mp4_maybe_flush).
static int mp4_add_sample(MP4CTX *ctx, AVStream *st, const uint8_t *data, int len, int64_t pts,
                          int64_t duration, int key, const char *name)
{
    if (ctx->write_failed) {
        return -1;
    }
    AVPacket *pkt = av_packet_alloc();
    if (pkt == NULL || av_new_packet(pkt, len) < 0) {
        log_print(LOG_ERROR, "%s, no memory for a sample of %d bytes", name, len);
        av_packet_free(&pkt);
        return -1;
    }
    memcpy(pkt->data, data, (size_t)len);
    AVRational tb = st == ctx->v_st ? AVRational{1, MP4_VIDEO_CLOCK} : AVRational{1, ctx->a_st->codecpar->sample_rate};
    pkt->stream_index = st->index;
    pkt->pts = pkt->dts = av_rescale_q(pts, tb, st->time_base);
    pkt->duration = av_rescale_q(duration, tb, st->time_base);
    if (key) {
        pkt->flags |= AV_PKT_FLAG_KEY;
    }
    bool video = st == ctx->v_st;
    AVPacket **held = video ? &ctx->v_held : &ctx->a_held;
    if (video ? !ctx->v_sent : !ctx->a_sent) {
        if (video) {
            ctx->v_sent = ctx->v_guessed = 1;
        } else {
            ctx->a_sent = ctx->a_guessed = 1;
        }
        return mp4_send_held(ctx, &pkt, name);
    }
    if (*held != NULL) {
        if (pkt->dts > (*held)->dts) {
            (*held)->duration = pkt->dts - (*held)->dts;
        }
        if (video) {
            ctx->v_guessed = 0;
        } else {
            ctx->a_guessed = 0;
        }
    }
    int ret = mp4_send_held(ctx, held, name);
    *held = pkt;
    return ret;
}

// A fragment that ended on a track's first sample would fix its guessed
// duration (and with it the next sample's time): it waits for the track's
// second sample to follow, a few seconds at most.
static void mp4_maybe_flush(MP4CTX *ctx)
{
    uint32_t since = sys_os_get_ms() - ctx->flush_ms;
    if ((ctx->v_guessed || ctx->a_guessed) && since < MEDIA_CLOCK_SLACK * 1000u) {
        return;
    }
    if (ctx->flush_pictures >= MP4_FLUSH_PICTURES || since >= MP4_FLUSH_MS) {
        mp4_flush_fragment(ctx);
    }
}

static int mp4_write_video_frame(MP4CTX *ctx, const uint8_t *data, int len, uint32_t ts, int key)
{
    if (mp4_start_file(ctx, data, len) < 0) {
        return -1;
    }
    bool pic = true;
    if (fourcc_is(ctx, "H264")) {
        pic = au_has_pic(ctx->v_split, data, len, VIDEO_CODEC_H264);
    } else if (fourcc_is(ctx, "H265")) {
        pic = au_has_pic(ctx->v_split, data, len, VIDEO_CODEC_H265);
    }
    int64_t nominal = ctx->v_fps > 0 ? MP4_VIDEO_CLOCK / ctx->v_fps : MP4_VIDEO_CLOCK / 25;
    int64_t age = 0;
    if (!ctx->v_clock.started) {
        ctx->v_clock.step = nominal;
        int64_t age_us = media_taken_age_us(&ctx->v_taken);
        if (ctx->i_frame_audio == 0 && age_us != 0) {
            // The file's time starts when the picture was taken: sound is
            // laid after it by its own age.
            ctx->t0_us -= (uint64_t)age_us;
            age = age_us * MP4_VIDEO_CLOCK / 1000000;
        }
    }
    int64_t pts = clock_next(ctx, &ctx->v_clock, ts, MP4_VIDEO_CLOCK, 1, age);
    int64_t dur = ctx->v_clock.step > 1 ? ctx->v_clock.step : nominal;
    if (mp4_add_sample(ctx, ctx->v_st, data, len, pts, dur, key, "mp4_write_video_frame") < 0) {
        return -1;
    }
    ctx->v_samples++;
    if (pic) {
        ctx->i_frame_video++;
        ctx->flush_pictures++;
    }
    uint32_t now = media_taken_ms(&ctx->v_taken);
    if (ctx->v_s_time == 0) {
        ctx->v_s_time = now;
    }
    ctx->v_e_time = now;
    mp4_maybe_flush(ctx);
    return 0;
}

void mp4_calc_fps(MP4CTX *ctx)
{
    if (ctx == NULL || !ctx->fps_measure || ctx->i_frame_video < 100 ||
        ctx->v_e_time == ctx->v_s_time) {
        return;
    }
    float fps = (float)ctx->i_frame_video * 1000.0f / (float)(ctx->v_e_time - ctx->v_s_time);
    ctx->v_fps = (int)fps;
    LOGF(LOG_DEBUG, "stime=%u, etime=%u, frames=%d, fps=%d", ctx->v_s_time, ctx->v_e_time,
         ctx->i_frame_video, ctx->v_fps);
}

int mp4_write_video(MP4CTX *ctx, const uint8_t *data, int len, uint32_t ts, int key)
{
    if (ctx == NULL || data == NULL || len <= 0) {
        return -1;
    }
    sys_os_mutex_enter(ctx->mutex);
    if (ctx->v_fps == 0) {
        mp4_calc_fps(ctx);
    }
    int ret = 0;
    bool avc = fourcc_is(ctx, "H264") || fourcc_is(ctx, "H265");
    if (!mp4_may_write(ctx, ctx->has_video, "video")) {
        ret = 0;
    } else if (ctx->v_st == NULL || (avc && !ctx->v_track_ready)) {
        ret = 0; // no track yet: nothing can be stored
    } else if (!ctx->v_key_written && !key) {
        // Inter-coded frames before the first key frame cannot be decoded.
        if (!ctx->key_wait_said) {
            ctx->key_wait_said = 1;
            LOGF(LOG_INFO, "%s: pictures before the first key frame left out", ctx->filename);
        }
        ret = 0;
    } else if (avc || fourcc_is(ctx, "MP4V") || fourcc_is(ctx, "JPEG")) {
        ret = mp4_write_video_frame(ctx, data, len, ts, key);
        if (ret < 0) {
            LOGF(LOG_ERROR, "mp4_write_video_frame failed");
        } else {
            ctx->v_key_written = 1;
        }
    }
    sys_os_mutex_leave(ctx->mutex);
    return ret;
}

int mp4_write_audio(MP4CTX *ctx, const uint8_t *data, int len, uint32_t ts)
{
    if (ctx == NULL || data == NULL || len <= 0) {
        return -1;
    }
    sys_os_mutex_enter(ctx->mutex);
    bool inter = fourcc_is(ctx, "H264") || fourcc_is(ctx, "H265") || fourcc_is(ctx, "MP4V");
    if (!mp4_may_write(ctx, ctx->has_audio, "audio") ||
        (ctx->has_video && inter && !ctx->v_key_written)) {
        sys_os_mutex_leave(ctx->mutex);
        return 0;
    }
    int ret = 0;
    int64_t frame = 1024;
    if (ctx->a_codec == MP4_FMT_AAC && len >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0) {
        int hdr = (data[1] & 1) ? 7 : 9; // 9 with a CRC
        if (len <= hdr) {
            sys_os_mutex_leave(ctx->mutex);
            return 0; // shorter than its ADTS header: nothing to store
        }
        if (ctx->a_extra == NULL && !ctx->header_written) {
            // No configuration declared: take it from the ADTS header.
            uint8_t asc[2];
            int profile = ((data[2] >> 6) & 3) + 1, idx = (data[2] >> 2) & 0x0F;
            int chns = ((data[2] & 1) << 2) | (data[3] >> 6);
            asc[0] = (uint8_t)((profile << 3) | (idx >> 1));
            asc[1] = (uint8_t)(((idx & 1) << 7) | (chns << 3));
            set_blob(&ctx->a_extra, &ctx->a_extra_len, asc, 2);
        }
        data += hdr;
        len -= hdr;
    } else if (ctx->a_codec == MP4_FMT_OPUS) {
        frame = ctx->a_rate > 0 ? ctx->a_rate / 50 : 960; // 20 ms, the usual packet
    } else if (ctx->a_codec != MP4_FMT_AAC) {
        sys_os_mutex_leave(ctx->mutex);
        return 0;
    }
    if (ctx->a_st == NULL) {
        ret = -1;
    } else if (mp4_start_file(ctx, NULL, 0) < 0) {
        ret = -1;
    } else {
        int rate = ctx->a_st->codecpar->sample_rate;
        if (ctx->a_first_ts == 0) {
            ctx->a_first_ts = ts != 0 ? ts : 1;
        }
        int64_t age = ctx->a_ts_wall ? media_clock_age(ts, rate) : 0;
        int64_t since_start = mp4_since_start(ctx, rate);
        if (!ctx->a_clock.started && age - since_start > rate / 50) {
            // Sound taken before the file's first picture (the encoder's
            // delay, sound carried behind the pictures) belongs before this
            // file. A track starts with the file: a frame that began before
            // the picture, stamped at its start, would put all the sound of
            // the file late by as much. The 20 ms allowed are the jitter of
            // the two arrival times; the file before a switch holds the
            // frame that straddles it.
            ctx->a_early++;
            sys_os_mutex_leave(ctx->mutex);
            return 0;
        }
        int64_t pts = clock_next(ctx, &ctx->a_clock, ts, rate, ctx->a_codec == MP4_FMT_AAC ? frame : 1,
                                 age);
        ret = mp4_add_sample(ctx, ctx->a_st, data, len, pts, frame, 1, __func__);
        if (ret == 0) {
            ctx->i_frame_audio++;
            uint32_t now = sys_os_get_ms();
            if (ctx->a_s_time == 0) {
                ctx->a_s_time = now;
            }
            ctx->a_e_time = now;
            mp4_maybe_flush(ctx);
        }
    }
    sys_os_mutex_leave(ctx->mutex);
    return ret;
}

uint64_t mp4_get_file_len(MP4CTX *ctx)
{
    if (ctx == NULL || ctx->oc == NULL || ctx->oc->pb == NULL) {
        return 0;
    }
    int64_t pos = avio_tell(ctx->oc->pb);
    return pos > 0 ? (uint64_t)pos : 0;
}

uint32_t mp4_get_duration(MP4CTX *ctx)
{
    if (ctx == NULL) {
        return 0;
    }
    return media_duration_ms(ctx->has_video, ctx->v_s_time, ctx->v_e_time, ctx->has_audio,
                             ctx->a_s_time, ctx->a_e_time);
}

int mp4_write_close(MP4CTX *ctx)
{
    if (ctx == NULL) {
        return 0;
    }
    sys_os_mutex_enter(ctx->mutex);
    mp4_calc_fps(ctx);
    int ret = 0;
    bool started = ctx->header_written;
    if (started) {
        mp4_send_held(ctx, &ctx->v_held, "mp4_write_close");
        mp4_send_held(ctx, &ctx->a_held, "mp4_write_close");
        mp4_flush_fragment(ctx);
        if (av_write_trailer(ctx->oc) < 0) {
            ret = -1;
        }
    }
    if (avio_closep(&ctx->oc->pb) < 0 || ctx->write_failed) {
        ret = -1;
    }
    avformat_free_context(ctx->oc);
    ctx->oc = NULL;
    if (!started || !ctx->flushed) {
        remove(ctx->filename); // nothing was recorded (or nothing reached the disk)
    } else if (ctx->finish == MP4_FINISH_IN_PLACE) {
        int fin = mp4_finish_in_place(ctx->filename, -1);
        if (fin == MP4_FINISH_UNSUITABLE) {
            fin = mp4_finish_remux(ctx->filename);
        }
        ret = fin != MP4_FINISH_OK ? -1 : ret;
    } else if (ctx->finish == MP4_FINISH_REMUX && mp4_finish_remux(ctx->filename) < 0) {
        ret = -1;
    }
    if (ctx->a_early > 0) {
        LOGF(LOG_DEBUG, "%s: %u sound frames taken before its first picture left out",
             ctx->filename, ctx->a_early);
    }
    av_packet_free(&ctx->v_held);
    av_packet_free(&ctx->a_held);
    free(ctx->a_extra);
    free(ctx->v_extra);
    sys_os_mutex_leave(ctx->mutex);
    sys_os_destroy_sig_mutex(ctx->mutex);
    free(ctx);
    return ret;
}

static_assert(sizeof(MP4CTX::filename) >= MEDIA_WRITER_PATH_MAX, "names as long as the core makes");

// The MP4 writer as the recording core drives it (media/writer.h), through
// the table of media/av_api.h.

static void *mp4_writer_open(const char *path, int no_stamps)
{
    (void)no_stamps; // sample times come from the wall clock as samples come
    return mp4_write_open(path);
}

static bool mp4_writer_holds_video(int codec)
{
    return codec >= VIDEO_CODEC_H264 && codec <= VIDEO_CODEC_H265;
}

static bool mp4_writer_holds_audio(int codec)
{
    return codec == AUDIO_CODEC_AAC || codec == AUDIO_CODEC_OPUS;
}

static void mp4_writer_set_video(void *c, int fps, int width, int height, const char *fourcc,
                                 const uint8_t *extra, int extra_len)
{
    (void)extra; // the track takes its sets from the frames
    (void)extra_len;
    mp4_set_video_info((MP4CTX *)c, fps, width, height, fourcc);
}

static void mp4_writer_set_audio(void *c, int codec, int channels, int rate, int bits,
                                 const uint8_t *cfg, int cfg_len, int ts_wall)
{
    (void)bits;
    MP4CTX *ctx = (MP4CTX *)c;
    mp4_set_audio_info(ctx, channels, rate, codec == AUDIO_CODEC_OPUS ? MP4_FMT_OPUS : MP4_FMT_AAC);
    if (codec == AUDIO_CODEC_AAC && cfg != NULL && cfg_len >= 1 && cfg_len <= 128) {
        mp4_set_audio_extra(ctx, cfg, cfg_len);
    }
    ctx->a_ts_wall = ts_wall != 0;
}

static void mp4_writer_set_size(void *c, int width, int height)
{
    MP4CTX *ctx = (MP4CTX *)c;
    ctx->v_width = (uint32_t)width;
    ctx->v_height = (uint32_t)height;
}

static void mp4_writer_audio_wall(void *c)
{
    ((MP4CTX *)c)->a_ts_wall = 1;
}

static int mp4_writer_update_header(void *c)
{
    return mp4_update_header((MP4CTX *)c);
}

static void mp4_writer_carry_over(void *c, void *p)
{
    MP4CTX *ctx = (MP4CTX *)c, *old = (MP4CTX *)p;
    if (old->has_video) {
        mp4_calc_fps(old);
        // Its 4 characters: the fourcc is read no further.
        mp4_set_video_info(ctx, old->v_fps, (int)old->v_width, (int)old->v_height, old->v_fourcc);
    }
    if (old->has_audio) {
        mp4_set_audio_info(ctx, old->a_chns, old->a_rate, old->a_codec);
        mp4_set_audio_extra(ctx, old->a_extra, old->a_extra_len);
        ctx->a_ts_wall = old->a_ts_wall;
    }
}

static int mp4_writer_write_sets(void *c, const uint8_t *vps, int vps_len, const uint8_t *sps,
                                 int sps_len, const uint8_t *pps, int pps_len)
{
    return mp4_write_nalu((MP4CTX *)c, vps, vps_len, sps, sps_len, pps, pps_len);
}

static int mp4_writer_write_video(void *c, const uint8_t *data, int len, uint32_t ts, int key,
                                  const MEDIA_TAKEN *taken, const AU_SPLIT *split)
{
    MP4CTX *ctx = (MP4CTX *)c;
    ctx->v_taken = *taken;
    ctx->v_split = split; // for this frame only
    int ret = mp4_write_video(ctx, data, len, ts, key);
    ctx->v_split = NULL;
    return ret;
}

static int mp4_writer_write_audio(void *c, const uint8_t *data, int len, uint32_t ts)
{
    return mp4_write_audio((MP4CTX *)c, data, len, ts);
}

static void mp4_writer_state(void *c, MEDIA_WRITER_STATE *st)
{
    MP4CTX *ctx = (MP4CTX *)c;
    memset(st, 0, sizeof(*st));
    st->failed = ctx->write_failed;
    st->has_video = ctx->has_video;
    st->has_audio = ctx->has_audio;
    st->size_known = ctx->v_width != 0 && ctx->v_height != 0;
    st->started = ctx->header_written;
    st->flushed = ctx->flushed;
    st->flush_ms = ctx->flush_ms;
    st->frames = (uint32_t)ctx->i_frame_video;
    st->duration = mp4_get_duration(ctx);
    st->length = mp4_get_file_len(ctx);
    st->room = UINT64_MAX; // no limit of the container's own
}

static int mp4_writer_close(void *c)
{
    return mp4_write_close((MP4CTX *)c);
}

static int mp4_writer_fragment(const char *path, int duration_ms)
{
    return mp4_fragment_file(path, NULL, duration_ms);
}

const MEDIA_WRITER mp4_writer = {
    "MP4",
    1, // samples wait in memory for their fragment's flush
    1, // the close rewrites the file (fragments into a plain MP4)
    mp4_writer_open,
    mp4_writer_holds_video,
    mp4_writer_holds_audio,
    mp4_writer_set_video,
    mp4_writer_set_audio,
    mp4_writer_set_size,
    mp4_writer_audio_wall,
    mp4_writer_update_header,
    mp4_writer_carry_over,
    mp4_writer_write_sets,
    mp4_writer_write_video,
    mp4_writer_write_audio,
    mp4_writer_state,
    mp4_writer_close,
    mp4_writer_fragment,
};
