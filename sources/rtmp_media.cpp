// This file implements the media side of the RTMP source: FLV tags of the
// media messages turned into access units and audio frames for the core,
// the ready events, the frames held until they are sent, and the tag clock.
#include "sources/rtmp_media.h"

#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/sys_os.h"
#include "bitstream/nalu.h"
#include "media/audio_codec.h"

#define RTMP_TS_BACK_MS 1000 // audio and video may interleave this far out of order

// Resets what a connection learns about the stream.
void rtmp_media_reset(CRtmpClient *c)
{
    c->video_codec = c->audio_codec = AUDIO_CODEC_NONE;
    c->width = c->height = 0;
    c->framerate = 0;
    c->sample_rate = 44100;
    c->channels = 2;
    c->aac_cfg_len = 0;
    c->vcfg_ok = 0;
    c->video_signalled = c->audio_signalled = 0;
    memset(&c->meta, 0, sizeof(c->meta));
    c->meta_seen = 0;
    c->first_media_ms = 0;
    c->clock_started = 0;
    c->warned_late = 0;
    rtmp_media_free_held(c);
}

// Raw 32-bit tag stamps onto the stream's 64-bit time line: a wrap is a
// small step, a jump (a publisher that restarted behind a relay) starts a
// new time base right after the last stamp.
static int64_t rtmp_clock(CRtmpClient *c, uint32_t raw)
{
    if (!c->clock_started) {
        c->clock_started = 1;
        c->clock_raw = raw;
        c->clock_ms = raw;
        return c->clock_ms;
    }
    int32_t d = (int32_t)(raw - c->clock_raw);
    if (d < -RTMP_TS_BACK_MS || d > RTMP_TS_JUMP_MS) {
        LOGF(LOG_INFO, "time stamps jump from %u to %u ms: a new time base", c->clock_raw, raw);
        d = 1;
    }
    c->clock_raw = raw;
    c->clock_ms += d;
    return c->clock_ms;
}

void rtmp_media_free_held(CRtmpClient *c)
{
    while (c->held != NULL) {
        RTMP_HELD *h = c->held;
        c->held = h->next;
        free(h);
    }
    c->held_last = NULL;
    c->held_bytes = 0;
}

// Keeps a frame that came before the ready events: from a key frame on
// (nothing before one can be decoded), sound too (the writers leave out
// sound before the first picture; re-encoded sound, stamped when it comes,
// would be laid as if it had all come at the ready events). What passes
// RTMP_HOLD_MAX is given up, and holding starts again at the next key
// frame. True when the frame was kept.
static bool rtmp_hold(CRtmpClient *c, bool video, bool key, const uint8_t *data, int len,
                      int64_t ms)
{
    bool video_held = false;
    for (RTMP_HELD *h = c->held; h != NULL && !video_held; h = h->next) {
        video_held = h->video != 0;
    }
    if (!video_held && !(video && key)) {
        return false;
    }
    if ((int64_t)c->held_bytes + len > RTMP_HOLD_MAX) {
        LOGF(LOG_WARN,
             "more than %d MiB came before the stream's configuration was "
             "known: given up",
             RTMP_HOLD_MAX >> 20);
        rtmp_media_free_held(c);
        return false;
    }
    RTMP_HELD *h = (RTMP_HELD *)malloc(sizeof(RTMP_HELD) + (size_t)len);
    if (h == NULL) {
        return false;
    }
    h->next = NULL;
    h->video = video ? 1 : 0;
    h->ms = ms;
    h->len = len;
    memcpy(h->data, data, (size_t)len);
    if (c->held_last != NULL) {
        c->held_last->next = h;
    } else {
        c->held = h;
    }
    c->held_last = h;
    c->held_bytes += len;
    return true;
}

// After the ready events: the frames held meanwhile, in the order they
// came, of each medium that was declared.
static void rtmp_held_deliver(CRtmpClient *c)
{
    while (c->held != NULL) {
        RTMP_HELD *h = c->held;
        c->held = h->next;
        if (h->video ? c->video_signalled : c->audio_signalled) {
            rtmp_deliver(c, h->video != 0, h->data, h->len, h->ms);
        }
        free(h);
    }
    c->held_last = NULL;
    c->held_bytes = 0;
}

// Sends the ready events once the configurations are known: of every
// medium onMetaData names (or, without it, of both), or of what is known
// RTMP_READY_WAIT_MS after the first media message.
static void rtmp_try_ready(CRtmpClient *c)
{
    if (c->video_signalled || c->audio_signalled) {
        return;
    }
    bool v = c->vcfg_ok != 0;
    bool a = c->audio_codec != AUDIO_CODEC_NONE;
    if (!v && !a) {
        return;
    }
    bool want_v = c->meta_seen ? c->meta.has_video != 0 : true;
    bool want_a = c->meta_seen ? c->meta.has_audio != 0 : true;
    bool waited =
        c->first_media_ms != 0 && sys_os_get_ms() - c->first_media_ms >= RTMP_READY_WAIT_MS;
    if (!waited && ((want_v && !v) || (want_a && !a))) {
        return;
    }
    if (v) {
        c->video_signalled = 1;
        rtmp_notify(c, RTMP_EVE_VIDEOREADY);
    }
    if (a) {
        c->audio_signalled = 1;
        rtmp_notify(c, RTMP_EVE_AUDIOREADY);
    }
    rtmp_held_deliver(c);
}

// A medium whose configuration came after the recording started is not
// declared in the open file: said once, left out until the next connection.
static void rtmp_late(CRtmpClient *c, const char *what)
{
    if (!c->warned_late) {
        c->warned_late = 1;
        LOGF(LOG_WARN,
             "%s appeared after the recording started: not recorded until "
             "the next connection",
             what);
    }
}

static bool rtmp_frame_room(CRtmpClient *c, int need)
{
    if (need <= c->frame_cap) {
        return true;
    }
    uint8_t *p = (uint8_t *)realloc(c->frame, (size_t)need);
    if (p == NULL) {
        LOGF(LOG_ERROR, "no memory for a %d-byte frame", need);
        return false;
    }
    c->frame = p;
    c->frame_cap = need;
    return true;
}

static int rtmp_video_config(CRtmpClient *c, const FLV_VTAG *t)
{
    FLV_VCFG cfg;
    if (flv_video_config(t->codec, t->data, t->len, &cfg) < 0) {
        LOGF(LOG_ERROR, "%s configuration record of %d bytes is truncated or invalid",
             t->codec == VIDEO_CODEC_H265 ? "HEVC" : "AVC", t->len);
        return -1;
    }
    bool same = c->vcfg_ok && c->vcfg.codec == cfg.codec && c->vcfg.sets_len == cfg.sets_len &&
                memcmp(c->vcfg.sets, cfg.sets, (size_t)cfg.sets_len) == 0 &&
                c->vcfg.nal_len_size == cfg.nal_len_size;
    if (same) {
        c->vcfg_ok = 2; // the sets go in front of the next key frame again
        return 0;
    }
    if (c->video_signalled) {
        LOGF(LOG_INFO, "the video configuration changed: a new connection and file");
        return -1;
    }
    memcpy(&c->vcfg, &cfg, sizeof(cfg));
    c->vcfg_ok = 2;
    c->video_codec = cfg.codec;
    return 0;
}

static int rtmp_video_rx(CRtmpClient *c, const uint8_t *body, int len, int64_t ms)
{
    FLV_VTAG t;
    if (flv_video_tag(body, len, &t) < 0) {
        LOGF(LOG_WARN, "dataLen=%d", len);
        return 0;
    }
    if (t.kind == FLV_V_CONFIG) {
        return rtmp_video_config(c, &t);
    }
    if (t.kind != FLV_V_FRAME || t.len == 0) {
        return 0;
    }
    if (!c->vcfg_ok || t.codec != c->vcfg.codec) {
        return 0; // no configuration yet
    }
    rtmp_try_ready(c);
    if (!c->video_signalled && c->audio_signalled) {
        rtmp_late(c, "video");
        return 0;
    }
    int n = flv_annexb_size(t.data, t.len, c->vcfg.nal_len_size);
    if (n < 0) {
        LOGF(LOG_WARN, "a %d-byte tag whose unit lengths do not add up: dropped", len);
        return 0;
    }
    // The first key frame after a configuration record opens with its sets.
    int lead = c->vcfg_ok == 2 && t.key ? c->vcfg.sets_len : 0;
    if (!rtmp_frame_room(c, lead + n)) {
        return 0;
    }
    memcpy(c->frame, c->vcfg.sets, (size_t)lead);
    flv_annexb_write(t.data, t.len, c->vcfg.nal_len_size, c->frame + lead);
    if (lead > 0) {
        c->vcfg_ok = 1;
    }
    if (!c->video_signalled) {
        if (!rtmp_hold(c, true, t.key != 0, c->frame, lead + n, ms) && lead > 0) {
            c->vcfg_ok = 2; // the sets open the next key frame then
        }
        return 0;
    }
    return rtmp_deliver(c, true, c->frame, lead + n, ms);
}

static int rtmp_audio_rx(CRtmpClient *c, const uint8_t *body, int len, int64_t ms)
{
    FLV_ATAG t;
    if (flv_audio_tag(body, len, &t) < 0) {
        LOGF(LOG_WARN, "dataLen=%d", len);
        return 0;
    }
    if (t.kind == FLV_A_IGNORE) {
        if (t.codec == AUDIO_CODEC_NONE && !c->warned_late) {
            c->warned_late = 1;
            LOGF(LOG_WARN, "sound format %d is not recorded", t.format);
        }
        return 0;
    }
    if (t.kind == FLV_A_CONFIG) {
        int rate = 0, ch = 0;
        if (t.len > FLV_AAC_CFG_MAX || flv_aac_config(t.data, t.len, &rate, &ch) < 0) {
            LOGF(LOG_WARN, "AAC configuration of %d bytes not readable", t.len);
            return 0;
        }
        bool same = c->audio_codec == AUDIO_CODEC_AAC && c->aac_cfg_len == t.len &&
                    memcmp(c->aac_cfg, t.data, (size_t)t.len) == 0;
        if (same) {
            return 0;
        }
        if (c->audio_signalled) {
            LOGF(LOG_INFO, "the audio configuration changed: a new connection and file");
            return -1;
        }
        memcpy(c->aac_cfg, t.data, (size_t)t.len);
        c->aac_cfg_len = t.len;
        c->sample_rate = rate;
        c->channels = ch;
        c->audio_codec = AUDIO_CODEC_AAC;
        return 0;
    }
    if (t.codec != AUDIO_CODEC_AAC && c->audio_codec == AUDIO_CODEC_NONE) {
        c->audio_codec = t.codec; // G.711: known from its first tag
        c->sample_rate = 8000;
        c->channels = t.channels;
    }
    if (t.codec != c->audio_codec || t.len == 0) {
        return 0;
    }
    rtmp_try_ready(c);
    if (!c->audio_signalled) {
        if (c->video_signalled) {
            rtmp_late(c, "audio");
        } else {
            rtmp_hold(c, false, false, t.data, t.len, ms);
        }
        return 0;
    }
    return rtmp_deliver(c, false, (uint8_t *)t.data, t.len, ms);
}

static void rtmp_metadata_rx(CRtmpClient *c, const uint8_t *body, int len)
{
    FLV_META m;
    if (flv_metadata(body, len, &m) < 0) {
        LOGF(LOG_WARN, "error decoding a %d-byte data message", len);
        return;
    }
    if (!m.has_video && !m.has_audio && m.width == 0) {
        return; // another data message (|RtmpSampleAccess)
    }
    c->meta = m;
    c->meta_seen = 1;
    c->width = m.width;
    c->height = m.height;
    c->framerate = m.framerate;
    LOGF(LOG_INFO, "%dx%d, %.2f fps, video codec %d, audio codec %d, %d Hz", m.width, m.height,
         m.framerate, m.video_codec, m.audio_codec, m.sample_rate);
}

int rtmp_media_message(CRtmpClient *c, int type, const uint8_t *body, int len, uint32_t ts)
{
    if (type == FLV_TAG_SCRIPT) {
        rtmp_metadata_rx(c, body, len);
        rtmp_try_ready(c);
        return 0;
    }
    int64_t ms = rtmp_clock(c, ts);
    uint32_t now = sys_os_get_ms();
    c->last_media_ms = now;
    if (c->first_media_ms == 0) {
        c->first_media_ms = now != 0 ? now : 1;
    }
    int ret =
        type == FLV_TAG_VIDEO ? rtmp_video_rx(c, body, len, ms) : rtmp_audio_rx(c, body, len, ms);
    rtmp_try_ready(c);
    return ret;
}

// An aggregate message: FLV tags back to back (11-byte header, body, 4-byte
// back pointer), stamped relative to the first one.
int rtmp_media_aggregate(CRtmpClient *c, const uint8_t *p, int len, uint32_t ts)
{
    const uint8_t *end = p + len;
    bool first = true;
    uint32_t base = 0;
    while (end - p >= 11) {
        int type = p[0] & 0x1F;
        uint32_t size = (uint32_t)((p[1] << 16) | (p[2] << 8) | p[3]);
        uint32_t t = (uint32_t)((p[7] << 24) | (p[4] << 16) | (p[5] << 8) | p[6]);
        if (size > (uint32_t)(end - p - 11)) {
            LOGF(LOG_WARN, "a tag runs past its aggregate message");
            return 0;
        }
        if (first) {
            base = t;
            first = false;
        }
        if (type == FLV_TAG_AUDIO || type == FLV_TAG_VIDEO || type == FLV_TAG_SCRIPT) {
            if (rtmp_media_message(c, type, p + 11, (int)size, ts + (t - base)) < 0) {
                return -1;
            }
        }
        p += 11 + size;
        p += end - p >= 4 ? 4 : end - p;
    }
    return 0;
}
