// This file turns the SRT source's demultiplexed transport stream into
// frames for the core: it picks the streams of the program map, makes one
// access unit of each video PES and one frame of each ADTS frame, stamps
// them (pictures by their decoding times, sound by when it was taken on
// the wall clock) and holds them at the start of a connection until every
// listed stream has shown its first frame, so that the core declares all
// media to a file before the first frame is written.
#include "sources/ts_frames.h"

#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/util.h"
#include "bitstream/nalu.h"
#include "media/audio_codec.h"

// Interval taken for pictures without a time before one was learnt (25/s).
#define SRT_PICTURE_GUESS_90K 3600

// Kinds of held frames.
#define HOLD_VIDEO 1
#define HOLD_AUDIO 2
#define SRT_HOLD_HDR 13 // kind, time, length, when it came

static const int g_aac_rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};

void srt_frames_reset(CSrtClient *c)
{
    ts_parser_reset(&c->ts);
    c->video_pid = c->audio_pid = -1;
    c->video_type = 0;
    c->ready = 0;
    c->hold_len = 0;
    c->hold_since = 0;
    c->vps_len = c->sps_len = c->pps_len = 0;
    c->video_codec = 0;
    c->audio_codec = 0;
    c->audio_cfg_len = 0;
    c->have_vts = c->have_ats = 0;
    c->have_vstamp = 0;
    c->v_unstamped = 0;
    c->v_interval = 0;
    c->have_vref = 0;
    c->have_anchor = 0;
    c->video_frames = 0;
    c->frame_rate = 0;
    c->late_logged = 0;
    c->reconnect = 0;
    c->data_since = 0;
    c->streams_checked = 0;
    c->unrec_audio_pid = c->unrec_video_pid = -1;
    c->unrec_audio_type = c->unrec_video_type = 0;
}

static bool srt_video_type(int type)
{
    return type == 0x1B || type == 0x24 || type == 0x10;
}

// Sound of these stream types is not recorded (only AAC with ADTS is);
// null for a type that is no sound (or may be anything: private data).
static const char *srt_audio_kind(int type)
{
    // clang-format off
    switch (type) {
    case 0x03: return "MPEG-1 audio";
    case 0x04: return "MPEG-2 audio";
    case 0x11: return "AAC in LATM";
    case 0x1C: return "MPEG-4 audio without ADTS";
    case 0x81: return "AC-3";
    case 0x82: return "DTS";
    case 0x83: return "Dolby TrueHD";
    case 0x87: return "E-AC-3";
    default: return NULL;
    }
    // clang-format on
}

// Video of these stream types is not recorded.
static const char *srt_video_kind(int type)
{
    // clang-format off
    switch (type) {
    case 0x01: return "MPEG-1 video";
    case 0x02: return "MPEG-2 video";
    case 0x1E: return "MPEG-4 video";
    case 0x20: return "H.264 (MVC)";
    case 0x33: return "H.266";
    case 0xD1: return "Dirac";
    case 0xEA: return "VC-1";
    default: return NULL;
    }
    // clang-format on
}

// The demultiplexer asks for every stream a PMT lists: the first video and
// the first AAC stream are gathered.
bool srt_want_stream(int type, int pid, void *user)
{
    CSrtClient *c = (CSrtClient *)user;
    if (srt_video_type(type) && c->video_pid < 0 && !c->ready) {
        c->video_pid = pid;
        c->video_type = type;
        return true;
    }
    if (type == 0x0F && c->audio_pid < 0 && !c->ready) {
        c->audio_pid = pid;
        return true;
    }
    // Sound or video of a kind not recorded is named once the whole table
    // is read (srt_check_streams): another stream of it may be recorded.
    if (srt_audio_kind(type) != NULL && c->unrec_audio_pid < 0) {
        c->unrec_audio_pid = pid;
        c->unrec_audio_type = type;
    } else if (srt_video_kind(type) != NULL && c->unrec_video_pid < 0) {
        c->unrec_video_pid = pid;
        c->unrec_video_type = type;
    } else {
        LOGF(LOG_INFO, "stream type 0x%02X on pid %d not recorded", type, pid);
    }
    return false;
}

// A stream of a kind this source cannot record: one WARN where nothing
// else of its medium is recorded (the files lack it), INFO otherwise; a
// reconnect to the same stream does not say it again.
static void srt_name_unrecorded(const char *medium, const char *kind, int type, int pid,
                                int recorded_pid, int *warned_type)
{
    if (recorded_pid >= 0) {
        LOGF(LOG_INFO, "%s on pid %d is %s (stream type 0x%02X), not recorded: pid %d is", medium,
             pid, kind, type, recorded_pid);
        return;
    }
    if (*warned_type == type) {
        return;
    }
    *warned_type = type;
    LOGF(LOG_WARN,
         "%s on pid %d is %s (stream type 0x%02X), which is not recorded: "
         "the files have no %s",
         medium, pid, kind, type, medium);
}

// Once the program map is read: names the streams that are not recorded.
static void srt_check_streams(CSrtClient *c)
{
    c->streams_checked = 1;
    if (c->unrec_audio_pid >= 0) {
        srt_name_unrecorded("sound", srt_audio_kind(c->unrec_audio_type), c->unrec_audio_type,
                            c->unrec_audio_pid, c->audio_pid, &c->warned_audio_type);
    } else if (c->audio_pid >= 0) {
        c->warned_audio_type = 0;
    }
    if (c->unrec_video_pid >= 0) {
        srt_name_unrecorded("video", srt_video_kind(c->unrec_video_type), c->unrec_video_type,
                            c->unrec_video_pid, c->video_pid, &c->warned_video_type);
    } else if (c->video_pid >= 0) {
        c->warned_video_type = 0;
    }
    if (c->video_pid < 0 && c->audio_pid < 0 && c->unrec_audio_pid < 0 && c->unrec_video_pid < 0) {
        LOGF(LOG_WARN, "the program map lists no stream that can be recorded");
    }
}

// Why no table was read, for the log: what came and what was wrong with it.
static void srt_tables_trouble(const TSPARSER *ts, char *out, int size)
{
    int off = 0;
    str_appendf(out, size, &off, "%s",
                !ts->pat_read ? "no PAT" : "a PAT but no PMT of its programs");
    const struct {
        uint32_t n;
        const char *what;
    } counts[] = {{ts->psi_crc, "with a wrong CRC-32"},
                  {ts->psi_lost, "cut by lost or damaged packets"},
                  {ts->psi_bad, "malformed"}};
    for (const auto &k : counts) {
        if (k.n > 0) {
            str_appendf(out, size, &off, ", %u sections %s", k.n, k.what);
        }
    }
}

void srt_feed(CSrtClient *c, const uint8_t *data, int len)
{
    uint32_t now = sys_os_get_ms();
    if (c->data_since == 0) {
        c->data_since = now != 0 ? now : 1;
    }
    ts_parser_parse(&c->ts, data, len);
    if (c->ts.pmts_read > 0) {
        if (!c->streams_checked) {
            srt_check_streams(c);
        }
        return;
    }
    if (!c->reconnect && now - c->data_since >= SRT_TABLES_MS) {
        char why[160];
        srt_tables_trouble(&c->ts, why, sizeof(why));
        LOGF(LOG_WARN, "no program tables read from %s:%d in %d s (%s): connecting again", c->host,
             c->port, SRT_TABLES_MS / 1000, why);
        c->reconnect = 1;
    }
}

static void srt_keep_set(uint8_t *dst, int *dst_len, const uint8_t *unit, int len)
{
    if (*dst_len == 0 && len <= SRT_PS_MAX) {
        memcpy(dst, unit, (size_t)len);
        *dst_len = len;
    }
}

// Drops access unit delimiters and SEI from an Annex B access unit in
// place and keeps the connection's first parameter sets; returns the new
// length (0 when no start code was found).
static int srt_compact_au(CSrtClient *c, uint8_t *data, int len, bool hevc)
{
    int out = 0;
    const uint8_t *p = data;
    int left = len;
    while (left > 0) {
        int sc = 0, ul = 0;
        const uint8_t *next = avc_nalu_split(p, left, &sc, &ul);
        if (next == NULL) {
            break; // no further start code: whatever is left is not a unit
        }
        const uint8_t *unit = next - ul;
        left -= (int)(next - p);
        p = next;
        int t = hevc ? hevc_nalu_type(unit, ul) : avc_nalu_type(unit, ul);
        if (hevc ? (t == 35 || t == 39 || t == 40) : (t == H264_NAL_SEI || t == H264_NAL_AUD)) {
            continue;
        }
        if (hevc && t == HEVC_NAL_VPS) {
            srt_keep_set(c->vps, &c->vps_len, unit, ul);
        } else if (t == (hevc ? HEVC_NAL_SPS : H264_NAL_SPS)) {
            srt_keep_set(c->sps, &c->sps_len, unit, ul);
        } else if (t == (hevc ? HEVC_NAL_PPS : H264_NAL_PPS)) {
            srt_keep_set(c->pps, &c->pps_len, unit, ul);
        }
        memmove(data + out, unit, (size_t)ul);
        out += ul;
    }
    return out;
}

// When the AAC frame of presentation time pts (90 kHz) was taken, on the
// wall clock in samples (as get_clock_ts gives it). Sound reaches us in
// bunches (a PES holds up to half a second): its time is found from the
// latest picture handed on, whose presentation time shares its clock, so
// that the writers lay both streams side by side.
static uint32_t srt_audio_taken(CSrtClient *c, uint32_t pts)
{
    int rate = c->sample_rate;
    int64_t age;
    if (c->have_vref) {
        // By the pictures' clock (laid hours ago, maybe: one difference
        // of wrapping stamps); a little ahead of now where the first
        // picture came late.
        age = (int32_t)(get_clock_ts(90000) - (c->vref_clock + (pts - c->vref_pts)));
    } else {
        // Sound alone: the PES's end was taken when the PES came.
        age = (int32_t)(get_clock_ts(90000) - c->aref_clock) + (int32_t)(c->aref_pts - pts);
    }
    if (age < -9 * 90000 || age > 9 * 90000) {
        age = 0;
    }
    return get_clock_ts(rate) - (uint32_t)(int32_t)(age * rate / 90000);
}

// The stamp of an AAC frame: its presentation time laid on the wall clock
// once (when the first frame is taken), so that stamps follow the sender's
// clock exactly; laid again when the two part by more than a second (the
// encoder restarted, or its clock drifted), and when the pictures' time
// line it was laid by changes: sound laid before the first picture came
// (by its own arrival, which a muxer's bunching puts hundreds of ms off),
// or by the time line of an encoder that restarted since.
static uint32_t srt_audio_stamp(CSrtClient *c, uint32_t pts)
{
    int rate = c->sample_rate;
    uint32_t taken = srt_audio_taken(c, pts);
    int32_t d = (int32_t)(pts - c->a_anchor_pts);
    if (c->have_anchor && c->a_anchor_line == c->vref_line && d > -3600 * 90000 &&
        d < 3600 * 90000) {
        uint32_t ts = c->a_anchor_ts + (uint32_t)(int32_t)((int64_t)d * rate / 90000);
        int32_t off = (int32_t)(ts - taken);
        if (off > -rate && off < rate) {
            return ts;
        }
    }
    c->have_anchor = 1;
    c->a_anchor_line = c->vref_line;
    c->a_anchor_pts = pts;
    c->a_anchor_ts = taken;
    return taken;
}

// ts: the video frame's decoding time, or the audio frame's presentation
// time (90 kHz). came: get_clock_ts(90000) when the frame came (it may
// have been held since).
static void srt_give(CSrtClient *c, int kind, uint8_t *data, int len, uint32_t ts, uint32_t came)
{
    if (kind == HOLD_VIDEO) {
        // The pictures' times are laid on the wall clock once, by the
        // first picture, and again after a jump or where they part from
        // when the pictures come by more than a second (the clocks
        // drift). A picture a busy moment delayed then moves neither the
        // start of the file it opens nor the sound laid beside it.
        int32_t step = (int32_t)(ts - c->vprev_pts);
        int32_t late = (int32_t)(came - (c->vref_clock + (ts - c->vref_pts)));
        if (!c->have_vref || step > 90000 || step < -90000 || late > 90000 || late < -90000) {
            c->vref_line++; // the sound is laid again by this time line
            c->vref_clock = came;
            c->vref_pts = ts;
        }
        c->vprev_pts = ts;
        c->give_taken = c->vref_clock + (ts - c->vref_pts);
        c->have_vref = 1;
        src_hooks_video(&c->hooks, data, len, ts);
    } else if (kind == HOLD_AUDIO) {
        src_hooks_audio(&c->hooks, data, len, srt_audio_stamp(c, ts));
    }
}

// Every stream is known (or the wait is over): the core is told what to
// declare, then the held frames follow in their order.
static void srt_become_ready(CSrtClient *c)
{
    c->ready = 1;
    if ((c->video_pid < 0 || c->video_codec != 0) && (c->audio_pid < 0 || c->audio_codec != 0)) {
        c->late_restarted = 0; // every stream in time: a later lapse may reconnect again
    }
    if (c->video_codec != 0 && !c->video_signalled) {
        c->video_signalled = 1;
        srt_notify(c, SRT_EVE_VIDEOREADY);
    }
    if (c->audio_codec != 0 && !c->audio_signalled) {
        c->audio_signalled = 1;
        srt_notify(c, SRT_EVE_AUDIOREADY);
    }
    if (c->video_codec == 0 && c->video_pid >= 0) {
        LOGF(LOG_WARN, "no video came on pid %d: recorded without it", c->video_pid);
    }
    if (c->audio_codec == 0 && c->audio_pid >= 0) {
        LOGF(LOG_WARN, "no audio came on pid %d: recorded without it", c->audio_pid);
    }
    int pos = 0;
    while (pos + SRT_HOLD_HDR <= c->hold_len) {
        uint8_t *h = c->hold + pos;
        int kind = h[0];
        uint32_t ts, came;
        int len;
        memcpy(&ts, h + 1, 4);
        memcpy(&len, h + 5, 4);
        memcpy(&came, h + 9, 4);
        srt_give(c, kind, h + SRT_HOLD_HDR, len, ts, came);
        pos += SRT_HOLD_HDR + len;
    }
    c->hold_len = 0;
}

// Holds a frame while the connection's streams are being learnt; false
// when it cannot be held (it then goes on at once).
static bool srt_hold(CSrtClient *c, int kind, const uint8_t *data, int len, uint32_t ts)
{
    if (c->hold_len + SRT_HOLD_HDR + len > SRT_HOLD_MAX) {
        return false;
    }
    if (c->hold_len + SRT_HOLD_HDR + len > c->hold_cap) {
        int cap = c->hold_len + SRT_HOLD_HDR + len + (256 << 10);
        uint8_t *p = (uint8_t *)realloc(c->hold, (size_t)cap);
        if (p == NULL) {
            return false;
        }
        c->hold = p;
        c->hold_cap = cap;
    }
    uint8_t *h = c->hold + c->hold_len;
    h[0] = (uint8_t)kind;
    memcpy(h + 1, &ts, 4);
    memcpy(h + 5, &len, 4);
    uint32_t came = get_clock_ts(90000);
    memcpy(h + 9, &came, 4);
    memcpy(h + SRT_HOLD_HDR, data, (size_t)len);
    c->hold_len += SRT_HOLD_HDR + len;
    return true;
}

static void srt_deliver(CSrtClient *c, int kind, uint8_t *data, int len, uint32_t ts)
{
    if (!c->ready) {
        // Video is known with its codec and its rate: two pictures, and
        // the interval between times once pictures came without one.
        bool video_known = c->video_pid < 0 || (c->video_codec != 0 && c->video_frames >= 2 &&
                                                (c->v_interval > 0 || c->v_unstamped == 0));
        bool audio_known = c->audio_pid < 0 || c->audio_codec != 0;
        uint32_t now = sys_os_get_ms();
        if (c->hold_len == 0) {
            c->hold_since = now;
        }
        if (!(video_known && audio_known) && now - c->hold_since < SRT_HOLD_MS &&
            srt_hold(c, kind, data, len, ts)) {
            return;
        }
        srt_become_ready(c);
    }
    srt_give(c, kind, data, len, ts, get_clock_ts(90000));
}

// A stream the program map lists came after the file was declared
// without it: the connection is made again once, so that the next file
// has every stream (a sender that keeps it back longer is recorded
// without it).
static void srt_late_stream(CSrtClient *c, const char *what, int pid)
{
    if (c->late_logged) {
        return;
    }
    c->late_logged = 1;
    if (!c->late_restarted) {
        c->late_restarted = 1;
        c->reconnect = 1;
        LOGF(LOG_WARN, "%s on pid %d came after the recording started: connecting again", what,
             pid);
    } else {
        LOGF(LOG_WARN, "%s on pid %d came after the recording started, not recorded", what, pid);
    }
}

// A picture's time, in decoding order (the DTS where the PES has one). A
// PES need carry a time only every 0.7 s: a picture without one comes one
// picture interval after the one before, the interval learnt from the
// times that came (over the pictures between them), not a tick after it,
// which stamped the pictures between two times alike and played them in
// bursts.
static uint32_t srt_video_time(CSrtClient *c, const TSPES *pes)
{
    if (!pes->has_pts) {
        c->v_unstamped++;
        return c->last_vts + (c->v_interval > 0 ? c->v_interval : SRT_PICTURE_GUESS_90K);
    }
    uint32_t ts = (uint32_t)pes->dts;
    if (c->have_vstamp) {
        uint32_t per = (ts - c->v_stamped) / (uint32_t)(c->v_unstamped + 1);
        if (per > 0 && per < 90000) {
            c->v_interval = per;
        }
    }
    c->v_stamped = ts;
    c->have_vstamp = 1;
    c->v_unstamped = 0;
    return ts;
}

static void srt_on_video(CSrtClient *c, uint8_t *data, int len, const TSPES *pes)
{
    int type = pes->stream_type;
    int codec = type == 0x1B ? VIDEO_CODEC_H264 : type == 0x24 ? VIDEO_CODEC_H265 : VIDEO_CODEC_MP4;
    if (codec != VIDEO_CODEC_MP4) {
        len = srt_compact_au(c, data, len, codec == VIDEO_CODEC_H265);
        if (len <= 0) {
            return; // delimiters and SEI alone, or no unit at all
        }
    }
    if (c->video_codec == 0) {
        if (c->ready) {
            srt_late_stream(c, "video", pes->pid);
            return;
        }
        c->video_codec = codec;
    }
    uint32_t ts = srt_video_time(c, pes);
    // The rate from the first interval the times give (pictures without
    // a time in between are counted, not guessed).
    if (++c->video_frames >= 2 && c->frame_rate == 0 && c->v_interval > 0) {
        c->frame_rate = (double)(int)(90000.0 / c->v_interval + 0.5);
    }
    c->last_vts = ts;
    c->have_vts = 1;
    srt_deliver(c, HOLD_VIDEO, data, len, ts);
}

// Reads the first ADTS header of the connection: sample rate, channels
// and the AudioSpecificConfig; false when it is not one.
static bool srt_learn_adts(CSrtClient *c, const uint8_t *h, int len)
{
    if (len < 7 || h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) {
        return false;
    }
    int idx = (h[2] >> 2) & 0x0F;
    int chns = ((h[2] & 0x01) << 2) | (h[3] >> 6);
    int flen = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
    if (idx > 12 || flen <= 6) {
        return false;
    }
    int profile = ((h[2] >> 6) & 0x03) + 1;
    c->sample_rate = g_aac_rates[idx];
    c->channels = chns != 0 ? chns : 2;
    c->audio_cfg[0] = (uint8_t)((profile << 3) | (idx >> 1));
    c->audio_cfg[1] = (uint8_t)(((idx & 1) << 7) | (chns << 3));
    c->audio_cfg_len = 2;
    c->audio_codec = AUDIO_CODEC_AAC;
    return true;
}

// Length of the ADTS frame at h (left bytes on), 0 when none is whole there.
static int srt_adts_len(const uint8_t *h, int left)
{
    if (left < 7 || h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) {
        return 0;
    }
    int flen = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
    int hdr = (h[1] & 0x01) ? 7 : 9;
    return flen > hdr && flen <= left ? flen : 0;
}

// n AAC frames in 90 kHz units.
static uint32_t srt_frames_90k(const CSrtClient *c, int n)
{
    return (uint32_t)((int64_t)n * 1024 * 90000 / (c->sample_rate > 0 ? c->sample_rate : 44100));
}

// Splits a PES of ADTS frames; each frame goes on with its own time, the
// PES's time plus 1024 samples for every frame before it.
static void srt_on_audio(CSrtClient *c, uint8_t *data, int len, const TSPES *pes)
{
    if (c->audio_codec == 0) {
        if (c->ready) {
            srt_late_stream(c, "AAC", pes->pid);
            return;
        }
        if (!srt_learn_adts(c, data, len)) {
            if (!c->late_logged) {
                LOGF(LOG_WARN, "AAC on pid %d without an ADTS header, not recorded", pes->pid);
                c->late_logged = 1;
            }
            return;
        }
    }
    // Frames of the PES in 90 kHz, each 1024 samples after the one before.
    uint32_t start = pes->has_pts ? (uint32_t)pes->pts : c->last_ats;
    int n = 0;
    for (int pos = 0, flen; (flen = srt_adts_len(data + pos, len - pos)) > 0; pos += flen) {
        n++;
    }
    c->aref_pts = start + srt_frames_90k(c, n);
    c->aref_clock = get_clock_ts(90000);
    int pos = 0;
    for (int k = 0; k < n; k++) {
        int flen = srt_adts_len(data + pos, len - pos);
        srt_deliver(c, HOLD_AUDIO, data + pos, flen, start + srt_frames_90k(c, k));
        pos += flen;
    }
    if (len - pos >= 7) {
        LOGF(LOG_WARN, "damaged ADTS frame at byte %d of %d, rest dropped", pos, len);
    }
    c->last_ats = c->aref_pts;
    c->have_ats = 1;
}

void srt_on_pes(uint8_t *data, int len, const TSPES *pes, void *user)
{
    CSrtClient *c = (CSrtClient *)user;
    if (pes->pid == c->video_pid) {
        srt_on_video(c, data, len, pes);
    } else if (pes->pid == c->audio_pid) {
        srt_on_audio(c, data, len, pes);
    }
}
