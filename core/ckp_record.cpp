// This file implements the frames of a recording on their way into the
// file: the media declared at a ready event, parameter sets captured and
// hoisted, units without a picture held for the next one, key frames
// marked, the picture size learnt, and the switch to a new file checked
// around every frame.
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/util.h"
#include "bitstream/au_split.h"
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

// A unit of a frame with its start code, as the parameter sets are kept
// and the hoisting copies them.
typedef struct {
    const uint8_t *p; // the start code's first byte
    int n;            // the unit's length with its start code
    int type;         // NAL unit type
} CKP_UNIT;

// Lists the units of frame bytes from p on (p at a start code, or the
// frame's start) by a walk, for what the split could not list: the units
// past AU_UNITS_MAX, and start codes with nothing after them (the split
// lists no unit for those; the hoisting places them as it always did).
// Returns the units listed; *rest gets the bytes past the last of them.
static int ckp_units_walk(int codec, const uint8_t *p, int left, CKP_UNIT *units, int max,
                          int *rest)
{
    int count = 0;
    while (left > 0 && count < max) {
        int sc = 0, ul = 0;
        const uint8_t *next = avc_nalu_split(p, left, &sc, &ul);
        if (next == NULL) {
            break;
        }
        const uint8_t *unit = next - ul;
        int t = codec == VIDEO_CODEC_H264 ? avc_nalu_type(unit, ul) : hevc_nalu_type(unit, ul);
        units[count++] = {unit, ul, t};
        left -= (int)(next - p);
        p = next;
    }
    *rest = left;
    return count;
}

// The unit i of a split with its start code.
static CKP_UNIT ckp_split_unit(const uint8_t *data, const AU_SPLIT *split, int i)
{
    const AU_UNIT *u = &split->units[i];
    return {data + u->off - u->sc, u->len + u->sc, u->type};
}

// Keeps one unit when it is a parameter set; true once the sets are
// complete and written.
static bool ckp_capture_unit(RUA *rua, int codec, const CKP_UNIT *u)
{
    uint8_t *cache = NULL;
    int32_t *cache_len = NULL;
    if (codec == VIDEO_CODEC_H264) {
        cache = u->type == H264_NAL_SPS ? rua->sps : u->type == H264_NAL_PPS ? rua->pps : NULL;
        cache_len = u->type == H264_NAL_SPS ? &rua->sps_len : &rua->pps_len;
    } else {
        cache = u->type == HEVC_NAL_VPS   ? rua->vps
                : u->type == HEVC_NAL_SPS ? rua->sps
                : u->type == HEVC_NAL_PPS ? rua->pps
                                          : NULL;
        cache_len = u->type == HEVC_NAL_VPS   ? &rua->vps_len
                    : u->type == HEVC_NAL_SPS ? &rua->sps_len
                                              : &rua->pps_len;
    }
    if (cache == NULL) {
        return false;
    }
    if (u->n <= RUA_PS_MAX) {
        memcpy(cache, u->p, (size_t)u->n);
        *cache_len = u->n;
    }
    bool complete =
        rua->sps_len > 0 && rua->pps_len > 0 && (codec == VIDEO_CODEC_H264 || rua->vps_len > 0);
    if (complete) {
        ckp_write_param_sets(rua);
    }
    return complete;
}

// Caches the parameter sets carried in a frame (read from its split);
// writes them once complete. A frame without a start code holds none.
static void ckp_capture_param_sets(RUA *rua, int codec, const uint8_t *data, int len,
                                   const AU_SPLIT *split)
{
    if (split->count > 0 && split->units[0].sc == 0) {
        return;
    }
    for (int i = 0; i < split->count; i++) {
        CKP_UNIT u = ckp_split_unit(data, split, i);
        if (ckp_capture_unit(rua, codec, &u)) {
            return;
        }
    }
    if (split->count == split->total) {
        return;
    }
    // More units than the split lists: the rest are walked.
    const AU_UNIT *last = &split->units[split->count - 1];
    const uint8_t *p = data + last->off + last->len;
    int left = len - (last->off + last->len);
    while (left > 0) {
        CKP_UNIT u;
        int rest = 0;
        if (ckp_units_walk(codec, p, left, &u, 1, &rest) == 0) {
            return;
        }
        if (ckp_capture_unit(rua, codec, &u)) {
            return;
        }
        p += left - rest;
        left = rest;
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
static void ckp_learn_size(RUA *rua, const uint8_t *data, int len, const AU_SPLIT *split)
{
    if (ckp_writer_state(rua).size_known) {
        return;
    }
    int w = 0, h = 0;
    avc_parse_video_size_split(data, len, split, &w, &h);
    if (w <= 0 || h <= 0) {
        return;
    }
    rua->wr.ops->set_size(rua->wr.ctx, w, h);
}

static int ckp_write_video_frame(RUA *rua, int codec, uint8_t *data, int len, uint32_t ts,
                                 AU_SPLIT *split);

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
    // The frame is split into its units once, here: the tests below, the
    // hoisting, the size learning and the writers read the split.
    AU_SPLIT split;
    au_split(data, len, codec, &split);
    bool avc = codec_is_avc(codec);
    if (avc && !(rua->flags & RUA_FLAG_PS_DONE)) {
        ckp_capture_param_sets(rua, codec, data, len, &split);
    }
    // Sources hand parameter sets and SEI over as frames of their own (an
    // RTP aggregation packet ahead of a key frame): they open the next
    // picture's frame, so that every writer stores one access unit with one
    // time.
    if (avc && !split.has_pic) {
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
            // The units held and the picture make one new frame, split once.
            au_split(rua->lead, n, codec, &split);
            return ckp_write_video_frame(rua, codec, rua->lead, n, ts, &split);
        }
    }
    return ckp_write_video_frame(rua, codec, data, len, ts, &split);
}

// A unit's place in an access unit: 1 a slice, 2 a parameter set, 0 other.
static int ckp_unit_kind(int codec, int t)
{
    if (codec == VIDEO_CODEC_H264) {
        return t >= 1 && t <= 5 ? 1 : t == H264_NAL_SPS || t == H264_NAL_PPS ? 2 : 0;
    }
    return t >= 0 && t <= 31 ? 1 : t >= HEVC_NAL_VPS && t <= HEVC_NAL_PPS ? 2 : 0;
}

#define CKP_HOIST_UNITS 64 // units of a frame the hoisting takes apart

// Parameter sets that a sliced encoder's payloader repeats between the
// slices of one picture would, where they stand, start a new access unit
// for every reader (two pictures with one time in MPEG-TS): they move to
// the picture's front, a repeat of a set already there is dropped. The
// frame is left as it is when no set follows a slice. The units come from
// the frame's split; a frame with start codes that hold nothing (which
// the split does not list, and which move with the units here) is walked.
// True when the frame was rebuilt (in rua->hoist).
static bool ckp_hoist_sets(RUA *rua, int codec, uint8_t **data, int *len, const AU_SPLIT *split)
{
    CKP_UNIT units[CKP_HOIST_UNITS];
    int kinds[CKP_HOIST_UNITS];
    int count = 0, first_slice = -1;
    if (split->total + split->bare > CKP_HOIST_UNITS ||
        (split->count > 0 && split->units[0].sc == 0)) {
        return false; // more units than this takes apart, or no start code
    }
    if (split->bare > 0) {
        int rest = 0;
        count = ckp_units_walk(codec, *data, *len, units, CKP_HOIST_UNITS, &rest);
    } else {
        for (int i = 0; i < split->count; i++) {
            units[count++] = ckp_split_unit(*data, split, i);
        }
    }
    bool late_set = false;
    for (int i = 0; i < count; i++) {
        kinds[i] = ckp_unit_kind(codec, units[i].type);
        if (kinds[i] == 1 && first_slice < 0) {
            first_slice = i;
        }
        late_set |= kinds[i] == 2 && first_slice >= 0;
    }
    if (!late_set) {
        return false; // nothing to move
    }
    if (*len > rua->hoist_cap) {
        uint8_t *b = (uint8_t *)realloc(rua->hoist, (size_t)*len);
        if (b == NULL) {
            return false;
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
        if (kinds[i] != 2) {
            continue;
        }
        bool seen = false;
        for (int j = 0; j < i && !seen; j++) {
            seen = kinds[j] == 2 && units[j].n == units[i].n &&
                   memcmp(units[j].p, units[i].p, (size_t)units[i].n) == 0;
        }
        if (!seen) {
            put(i);
        }
    }
    for (int i = first_slice; i < count; i++) {
        if (kinds[i] != 2) {
            put(i);
        }
    }
    *data = rua->hoist;
    *len = out;
    return true;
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

// split: the frame's; remade when the hoisting rebuilds the frame.
static int ckp_write_video_frame(RUA *rua, int codec, uint8_t *data, int len, uint32_t ts,
                                 AU_SPLIT *split)
{
    if (codec_is_avc(codec) && ckp_hoist_sets(rua, codec, &data, &len, split)) {
        au_split(data, len, codec, split); // the rebuilt frame, split once
    }
    bool at_key = codec_switches_at_key(codec);
    bool key = split->key != 0;
    ckp_switch_before(rua, len, true, at_key, key);
    if (!ckp_has_writer(rua)) {
        return -1;
    }
    ckp_learn_size(rua, data, len, split);
    int ret =
        rua->wr.ops->write_video(rua->wr.ctx, data, len, ts, key ? 1 : 0, &rua->v_taken, split);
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
