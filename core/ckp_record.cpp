// This file implements the frames of a recording on their way into the
// file: the media declared at a ready event, parameter sets captured and
// hoisted, units without a picture held for the next one, key frames
// marked, the picture size learnt, and the switch to a new file checked
// around every frame.
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/util.h"
#include "bitstream/nalu.h"
#include "bitstream/video_size.h"
#include "core/ckp_writer.h"
#include "core/rua.h"

static const char *g_fourccs[] = {NULL, "H264", "MP4V", "JPEG", "H265"};

// The video codecs as the log names them.
static const char *ckp_video_name(int codec)
{
    static const char *names[] = {"no", "H.264", "MPEG-4", "Motion-JPEG", "H.265"};
    return codec >= 0 && codec <= 4 ? names[codec] : "unknown";
}

void ckp_declare_video(RUA *rua, int codec, int fps, int width, int height, const uint8_t *extra,
                       int extra_len)
{
    if (codec < 1 || codec > 4 || !ckp_has_writer(rua)) {
        return;
    }
    if (!rua->wr.ops->holds_video(codec)) {
        LOGF(LOG_WARN, "%s video cannot be carried in %s, not recorded", ckp_video_name(codec),
             ckp_writer_name(rua));
        return;
    }
    rua->wr.ops->set_video(rua->wr.ctx, fps, width, height, g_fourccs[codec], extra, extra_len);
}

void ckp_writer_update_header(RUA *rua)
{
    if (ckp_has_writer(rua)) {
        rua->wr.ops->update_header(rua->wr.ctx);
    }
}

void ckp_write_param_sets(RUA *rua)
{
    if (ckp_has_writer(rua)) {
        rua->wr.ops->write_sets(rua->wr.ctx, rua->vps, rua->vps_len, rua->sps, rua->sps_len,
                                rua->pps, rua->pps_len);
    }
    rua->flags |= RUA_FLAG_PS_DONE;
}

static bool codec_is_avc(int codec)
{
    return codec == VIDEO_CODEC_H264 || codec == VIDEO_CODEC_H265;
}

// Codecs with inter-coded frames: a file must open with a key frame, so a
// switch waits for one.
static bool codec_switches_at_key(int codec)
{
    return codec_is_avc(codec) || codec == VIDEO_CODEC_MP4;
}

// Caches the parameter sets carried in a frame; writes them once complete.
static void ckp_capture_param_sets(RUA *rua, int codec, const uint8_t *data, int len)
{
    const uint8_t *p = data;
    int left = len;
    while (p != NULL && left > 0) {
        int sc = 0, ul = 0;
        const uint8_t *next = avc_nalu_split(p, left, &sc, &ul);
        if (next == NULL) {
            break;
        }
        const uint8_t *unit = next - ul;
        uint8_t *cache = NULL;
        int32_t *cache_len = NULL;
        if (codec == VIDEO_CODEC_H264) {
            int t = avc_nalu_type(unit, ul);
            cache = t == H264_NAL_SPS ? rua->sps : t == H264_NAL_PPS ? rua->pps : NULL;
            cache_len = t == H264_NAL_SPS ? &rua->sps_len : &rua->pps_len;
        } else {
            int t = hevc_nalu_type(unit, ul);
            cache = t == HEVC_NAL_VPS   ? rua->vps
                    : t == HEVC_NAL_SPS ? rua->sps
                    : t == HEVC_NAL_PPS ? rua->pps
                                        : NULL;
            cache_len = t == HEVC_NAL_VPS   ? &rua->vps_len
                        : t == HEVC_NAL_SPS ? &rua->sps_len
                                            : &rua->pps_len;
        }
        if (cache != NULL && ul <= RUA_PS_MAX) {
            memcpy(cache, unit, (size_t)ul);
            *cache_len = ul;
        }
        bool complete =
            rua->sps_len > 0 && rua->pps_len > 0 && (codec == VIDEO_CODEC_H264 || rua->vps_len > 0);
        if (complete) {
            ckp_write_param_sets(rua);
            return;
        }
        left -= (int)(next - p);
        p = next;
    }
}

// True when a key frame arriving now is at or past the time limit, within
// half a frame interval: a camera whose key frames fall on the limit
// gives files of the limit's length, not one GOP more.
static bool ckp_key_at_limit(RUA *rua)
{
    if (rua->recordtime == 0) {
        return false;
    }
    MEDIA_WRITER_STATE st = ckp_writer_state(rua);
    uint64_t dur = st.duration;
    uint32_t frames = st.frames;
    uint64_t frame_ms = frames >= 2 ? dur / (frames - 1) : 40;
    return dur + frame_ms + frame_ms / 2 >= (uint64_t)rua->recordtime * 1000;
}

// Before a frame of len bytes is written: switches when the writer died,
// when the frame would not fit the file (AVI's 2 GiB), or when a limit
// was passed earlier and this frame may open the next file.
static void ckp_switch_before(RUA *rua, int len, bool video, bool at_key, bool key)
{
    if (!ckp_has_writer(rua)) {
        return;
    }
    MEDIA_WRITER_STATE st = ckp_writer_state(rua);
    if (st.failed) {
        ckp_switch_failed(rua);
        return;
    }
    if ((uint64_t)len >= st.room) {
        ckp_file_switch(rua);
        return;
    }
    if (video && at_key && key && rua->switch_due == 0 && ckp_key_at_limit(rua)) {
        ckp_file_switch(rua);
        return;
    }
    if (rua->switch_due != 0 && video && at_key &&
        (key || sys_os_get_ms() - rua->switch_due >= RUA_KEY_WAIT_MS)) {
        ckp_file_switch(rua);
    }
}

// After a frame: a passed limit switches now, or, for codecs with
// inter-coded frames, at the next key frame so that every file starts
// decodable.
static void ckp_switch_after(RUA *rua, bool at_key)
{
    if (!ckp_file_switch_check(rua)) {
        return;
    }
    if (at_key) {
        if (rua->switch_due == 0) {
            rua->switch_due = sys_os_get_ms();
            if (rua->switch_due == 0) {
                rua->switch_due = 1;
            }
        }
    } else {
        ckp_file_switch(rua);
    }
}

// Learns the picture size from a frame while the writer lacks it.
// Learns the picture size from a frame while the writer lacks it.
static void ckp_learn_size(RUA *rua, int codec, const uint8_t *data, int len)
{
    if (ckp_writer_state(rua).size_known) {
        return;
    }
    int w = 0, h = 0;
    avc_parse_video_size(codec, data, len, &w, &h);
    if (w <= 0 || h <= 0) {
        return;
    }
    rua->wr.ops->set_size(rua->wr.ctx, w, h);
}

static int ckp_write_video_frame(RUA *rua, int codec, uint8_t *data, int len, uint32_t ts);

// Appends bytes to the held run, growing its buffer; false when out of
// memory (the run is then dropped).
static bool ckp_lead_append(RUA *rua, const uint8_t *data, int len)
{
    if (rua->lead_len + len > rua->lead_cap) {
        int cap = rua->lead_len + len + 4096;
        uint8_t *p = (uint8_t *)realloc(rua->lead, (size_t)cap);
        if (p == NULL) {
            rua->lead_len = 0;
            return false;
        }
        rua->lead = p;
        rua->lead_cap = cap;
    }
    memcpy(rua->lead + rua->lead_len, data, (size_t)len);
    rua->lead_len += len;
    return true;
}

// The connection's first frame: it works (its failure reconnects at once)
// and the stream is up.
static void ckp_media_arrived(RUA *rua)
{
    if (!rua->got_media) {
        rua->got_media = 1;
        ckp_keep_up(rua->keep, rua->src->name);
    }
}

// False (said once a file) for media that come before the ready event has
// declared the open file's media: the file takes nothing before its header
// tells what it holds.
static bool ckp_media_declared(RUA *rua, const char *kind)
{
    if (rua->declared) {
        return true;
    }
    if (!rua->early_said && ckp_has_writer(rua)) {
        rua->early_said = 1;
        char masked[512];
        LOGF(LOG_WARN, "%s: %s before the stream was ready, left out of %s",
             url_mask_password(rua->url, masked, sizeof(masked)), kind, rua->file_path);
    }
    return false;
}

int ckp_video_data(RUA *rua, int codec, uint8_t *data, int len, uint32_t ts)
{
    if (rua->src_ctx == NULL) {
        return -1;
    }
    if (!ckp_media_declared(rua, "video")) {
        return -1;
    }
    ckp_media_arrived(rua);
    bool avc = codec_is_avc(codec);
    if (avc && !(rua->flags & RUA_FLAG_PS_DONE)) {
        ckp_capture_param_sets(rua, codec, data, len);
    }
    // Sources hand parameter sets and SEI over as frames of their own (an
    // RTP aggregation packet ahead of a key frame): they open the next
    // picture's frame, so that every writer stores one access unit with one
    // time.
    if (avc && !avc_frame_has_pic(data, len, codec)) {
        if (rua->lead_len + len > RUA_LEAD_MAX) {
            LOGF(LOG_WARN, "%d bytes without a picture dropped", rua->lead_len + len);
            rua->lead_len = 0;
            return 0;
        }
        ckp_lead_append(rua, data, len);
        return 0;
    }
    if (avc && rua->lead_len > 0) {
        bool joined = ckp_lead_append(rua, data, len); // the picture joins the units held
        int n = rua->lead_len;
        rua->lead_len = 0;
        if (joined) {
            return ckp_write_video_frame(rua, codec, rua->lead, n, ts);
        }
    }
    return ckp_write_video_frame(rua, codec, data, len, ts);
}

// A unit's place in an access unit: 1 a slice, 2 a parameter set, 0 other.
static int ckp_unit_kind(int codec, const uint8_t *unit, int len)
{
    if (codec == VIDEO_CODEC_H264) {
        int t = avc_nalu_type(unit, len);
        return t >= 1 && t <= 5 ? 1 : t == H264_NAL_SPS || t == H264_NAL_PPS ? 2 : 0;
    }
    int t = hevc_nalu_type(unit, len);
    return t >= 0 && t <= 31 ? 1 : t >= HEVC_NAL_VPS && t <= HEVC_NAL_PPS ? 2 : 0;
}

// Parameter sets that a sliced encoder's payloader repeats between the
// slices of one picture would, where they stand, start a new access unit
// for every reader (two pictures with one time in MPEG-TS): they move to
// the picture's front, a repeat of a set already there is dropped. The
// frame is left as it is when no set follows a slice.
static void ckp_hoist_sets(RUA *rua, int codec, uint8_t **data, int *len)
{
    struct {
        const uint8_t *p;
        int n, kind;
    } units[64];
    int count = 0, first_slice = -1;
    bool late_set = false;
    const uint8_t *p = *data;
    int left = *len;
    while (left > 0 && count < 64) {
        int sc = 0, ul = 0;
        const uint8_t *next = avc_nalu_split(p, left, &sc, &ul);
        if (next == NULL) {
            return;
        }
        const uint8_t *unit = next - ul;
        int kind = ckp_unit_kind(codec, unit, ul);
        if (kind == 1 && first_slice < 0) {
            first_slice = count;
        }
        late_set |= kind == 2 && first_slice >= 0;
        units[count++] = {unit, ul, kind};
        left -= (int)(next - p);
        p = next;
    }
    if (!late_set || left > 0) {
        return; // nothing to move, or more units than this takes apart
    }
    if (*len > rua->hoist_cap) {
        uint8_t *b = (uint8_t *)realloc(rua->hoist, (size_t)*len);
        if (b == NULL) {
            return;
        }
        rua->hoist = b;
        rua->hoist_cap = *len;
    }
    int out = 0;
    auto put = [&](int i) {
        memcpy(rua->hoist + out, units[i].p, (size_t)units[i].n);
        out += units[i].n;
    };
    for (int i = 0; i < first_slice; i++) {
        put(i);
    }
    for (int i = first_slice; i < count; i++) {
        if (units[i].kind != 2) {
            continue;
        }
        bool seen = false;
        for (int j = 0; j < i && !seen; j++) {
            seen = units[j].kind == 2 && units[j].n == units[i].n &&
                   memcmp(units[j].p, units[i].p, (size_t)units[i].n) == 0;
        }
        if (!seen) {
            put(i);
        }
    }
    for (int i = first_slice; i < count; i++) {
        if (units[i].kind != 2) {
            put(i);
        }
    }
    *data = rua->hoist;
    *len = out;
}

// The frames counted in the status file are those that reached the disk:
// none a failed write lost. MP4 holds its samples until their fragment is
// flushed (every half second): they are counted then, or at the close of
// a file whose writes held (held is true then).
void ckp_count_held(RUA *rua, bool held)
{
    if (held) {
        ckp_keep_frames(rua->keep, rua->held_frames, rua->held_bytes);
    }
    rua->held_frames = 0;
    rua->held_bytes = 0;
}

static void ckp_count_frame(RUA *rua, int len)
{
    MEDIA_WRITER_STATE st = ckp_writer_state(rua);
    if (st.failed) {
        ckp_count_held(rua, false);
        return;
    }
    if (!rua->wr.ops->holds) {
        ckp_keep_frame(rua->keep, len);
        return;
    }
    rua->held_frames++;
    rua->held_bytes += (uint64_t)len;
    if (st.flush_ms != rua->held_flush) {
        rua->held_flush = st.flush_ms;
        ckp_count_held(rua, st.flushed);
    }
}

static int ckp_write_video_frame(RUA *rua, int codec, uint8_t *data, int len, uint32_t ts)
{
    if (codec_is_avc(codec)) {
        ckp_hoist_sets(rua, codec, &data, &len);
    }
    bool at_key = codec_switches_at_key(codec);
    bool key = video_frame_is_key(data, len, codec);
    ckp_switch_before(rua, len, true, at_key, key);
    if (!ckp_has_writer(rua)) {
        return -1;
    }
    ckp_learn_size(rua, codec, data, len);
    int ret = rua->wr.ops->write_video(rua->wr.ctx, data, len, ts, key ? 1 : 0, &rua->v_taken);
    if (ret >= 0) {
        ckp_count_frame(rua, len);
    }
    if (rua->backoff_ms != 0 && ret >= 0 && !ckp_writer_state(rua).failed &&
        (int32_t)(sys_os_get_ms() - rua->reopen_at) >= (int32_t)rua->backoff_ms) {
        rua->backoff_ms = 0; // the file has held as long as we waited: the disk is back
    }
    ckp_switch_after(rua, at_key);
    return ret;
}

// Writes one audio frame (received, or AAC from the encoder) and checks
// the limits after it.
int ckp_write_audio(RUA *rua, uint8_t *data, int len, uint32_t ts)
{
    bool at_key = codec_switches_at_key(rua->video_codec);
    ckp_switch_before(rua, len, false, at_key, false);
    if (!ckp_has_writer(rua) || !ckp_writer_state(rua).has_audio) {
        return -1; // no writer, or audio the file does not declare
    }
    int ret = rua->wr.ops->write_audio(rua->wr.ctx, data, len, ts);
    if (ret >= 0) {
        ckp_count_frame(rua, len);
    }
    ckp_switch_after(rua, at_key && ckp_has_writer(rua) && ckp_writer_state(rua).has_video);
    return ret;
}

int ckp_audio_data(RUA *rua, uint8_t *data, int len, uint32_t ts)
{
    if (!ckp_media_declared(rua, "audio")) {
        return -1;
    }
    ckp_media_arrived(rua);
    if (rua->adec != NULL) {
        return rua->adec->decode(data, len, AV_NOPTS_VALUE) ? 0 : -1;
    }
    if (ckp_drain_audio(rua, data, len, ts)) {
        return 0;
    }
    return ckp_write_audio(rua, data, len, ts);
}
