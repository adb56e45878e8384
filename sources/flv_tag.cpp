// This file implements the reading of FLV tag bodies: video and audio tag
// headers, decoder configuration records, length-prefixed NAL units to
// Annex B, AAC configurations and the AMF0 onMetaData message.
#include "sources/flv_tag.h"

#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/util.h"
#include "bitstream/nalu.h"
#include "media/audio_codec.h"

// Takes FLV tag bodies apart without copying the media: the tag readers classify a body and point
// into it, so it must outlive the tag. A configuration body goes on to flv_video_config or
// flv_aac_config, and the former yields the NAL length size that the Annex B conversion needs for
// later frames. Metadata takes a separate path, where amf_props and amf_skip_value recurse into
// each other over one shared cursor. In the tag readers -1 means a body too short for its form,
// while 0 with kind still cleared means one that is not handled.
#define FLV_CODEC_AVC 7
#define FLV_CODEC_HEVC 12
// Puts the first character in the top byte, the order in which the four bytes stand in the stream,
// so the result compares directly with an rb32 read.
#define FLV_FOURCC(a, b, c, d) (((uint32_t)(a) << 24) | ((b) << 16) | ((c) << 8) | (d))
#define FLV_FOURCC_AVC1 FLV_FOURCC('a', 'v', 'c', '1')
#define FLV_FOURCC_HVC1 FLV_FOURCC('h', 'v', 'c', '1')

static int32_t rb24s(const uint8_t *p)
{
    int32_t v = (int32_t)((p[0] << 16) | (p[1] << 8) | p[2]);
    // Bit 23 is the sign: FF FF FE is read as 0xFFFFFE and becomes -2. Composition times can be
    // negative.
    return v & 0x800000 ? v - 0x1000000 : v;
}

static int flv_fourcc_codec(uint32_t fourcc)
{
    return fourcc == FLV_FOURCC_AVC1   ? VIDEO_CODEC_H264
           : fourcc == FLV_FOURCC_HVC1 ? VIDEO_CODEC_H265
                                       : VIDEO_CODEC_NONE;
}

// The enhanced form: bit 7 set, frame type in bits 4-6, packet type in
// bits 0-3, then a FourCC.
static int flv_video_tag_ex(const uint8_t *body, int len, FLV_VTAG *tag)
{
    if (len < 5) {
        return -1;
    }
    // The mask drops the flag in bit 7, which would otherwise be taken as part of the frame type.
    int frame_type = (body[0] >> 4) & 7;
    int packet_type = body[0] & 0x0F;
    tag->codec = flv_fourcc_codec(rb32(body + 1));
    tag->key = frame_type == 1;
    if (tag->codec == VIDEO_CODEC_NONE || frame_type == 5) {
        return 0; // another codec, or a command frame
    }
    switch (packet_type) {
    case 0: // sequence start
        tag->kind = FLV_V_CONFIG;
        tag->data = body + 5;
        tag->len = len - 5;
        return 0;
    case 1: // coded frames with a composition time
        // The flag byte and FourCC take 5 bytes and the composition time 3, so a 20-byte body
        // leaves 12 bytes of data.
        if (len < 8) {
            return -1;
        }
        tag->kind = FLV_V_FRAME;
        tag->cts = rb24s(body + 5);
        tag->data = body + 8;
        tag->len = len - 8;
        return 0;
    case 2:
        tag->kind = FLV_V_END;
        return 0;
    case 3: // coded frames, composition time 0
        // cts keeps the 0 from the memset in flv_video_tag.
        tag->kind = FLV_V_FRAME;
        tag->data = body + 5;
        tag->len = len - 5;
        return 0;
    // Other packet types are passed over, not reported as errors, so the caller can go on with the
    // next tag.
    default:
        return 0;
    }
}

// Clears the tag first, so each early return leaves kind and data in a defined state. Callers test
// the result, then kind, and only then use data.
int flv_video_tag(const uint8_t *body, int len, FLV_VTAG *tag)
{
    memset(tag, 0, sizeof(*tag));
    if (len < 1) {
        return -1;
    }
    if (body[0] & 0x80) {
        return flv_video_tag_ex(body, len, tag);
    }
    // In the older form the high half is the frame type and the low half the codec: 0x17 is a key
    // frame (1) of AVC (7).
    int frame_type = body[0] >> 4;
    int codec_id = body[0] & 0x0F;
    tag->codec = codec_id == FLV_CODEC_AVC    ? VIDEO_CODEC_H264
                 : codec_id == FLV_CODEC_HEVC ? VIDEO_CODEC_H265
                                              : VIDEO_CODEC_NONE;
    tag->key = frame_type == 1;
    // Tested before the length, so a short command frame or a short body of another codec is not
    // taken for an error.
    if (tag->codec == VIDEO_CODEC_NONE || frame_type == 5) {
        return 0;
    }
    if (len < 5) {
        return -1;
    }
    // Byte 1 is the packet type and bytes 2 to 4 the composition time. These fields are filled
    // before the switch, so data is set even when the packet type is unknown and kind stays
    // cleared.
    tag->cts = rb24s(body + 2);
    tag->data = body + 5;
    tag->len = len - 5;
    switch (body[1]) {
    case 0:
        tag->kind = FLV_V_CONFIG;
        break;
    case 1:
        tag->kind = FLV_V_FRAME;
        break;
    case 2:
        tag->kind = FLV_V_END;
        break;
    default:
        break;
    }
    return 0;
}

// Keeps one parameter set: the first of its kind in its own slot, every
// one in the run of all sets. False when the run is full.
static bool flv_keep_set(FLV_VCFG *cfg, int kind, const uint8_t *p, int n)
{
    static const uint8_t sc[4] = {0, 0, 0, 1};
    uint8_t *slot = kind == 0 ? cfg->vps : kind == 1 ? cfg->sps : cfg->pps;
    int *slot_len = kind == 0 ? &cfg->vps_len : kind == 1 ? &cfg->sps_len : &cfg->pps_len;
    // Length 0 marks a free slot. A set too large for the slot is still added to the run below,
    // and a later one of its kind may then take the slot.
    if (*slot_len == 0 && n + 4 <= FLV_PS_MAX) {
        memcpy(slot, sc, 4);
        memcpy(slot + 4, p, (size_t)n);
        *slot_len = n + 4;
    }
    // Checked before copying, start code included, so a full run stays intact.
    if (cfg->sets_len + 4 + n > FLV_SETS_MAX) {
        return false;
    }
    memcpy(cfg->sets + cfg->sets_len, sc, 4);
    memcpy(cfg->sets + cfg->sets_len + 4, p, (size_t)n);
    cfg->sets_len += 4 + n;
    return true;
}

// One run of count units (16-bit length, bytes) from *p; false when it
// runs past end.
static bool flv_read_units(FLV_VCFG *cfg, int kind, int count, const uint8_t **p,
                           const uint8_t *end)
{
    // Leaves *p behind the last unit, where the caller continues. A negative kind walks over the
    // units without storing them, and empty units are skipped.
    for (int i = 0; i < count; i++) {
        if (end - *p < 2) {
            return false;
        }
        int n = rb16(*p);
        *p += 2;
        // Compares with the bytes left before the pointer moves, so *p never passes end.
        if (n > end - *p) {
            return false;
        }
        if (n > 0 && kind >= 0 && !flv_keep_set(cfg, kind, *p, n)) {
            return false;
        }
        *p += n;
    }
    return true;
}

static int flv_avc_config(const uint8_t *rec, int len, FLV_VCFG *cfg)
{
    if (len < 7 || rec[0] != 1) {
        return -1;
    }
    // The field holds the size minus one: 0xFF & 3 is 3, giving 4-byte lengths.
    cfg->nal_len_size = (rec[4] & 3) + 1;
    const uint8_t *p = rec + 6, *end = rec + len;
    // The low five bits are the SPS count, so 0xE1 means one. One more byte must remain after
    // these units, because the PPS count is read next.
    if (!flv_read_units(cfg, 1, rec[5] & 0x1F, &p, end) || end - p < 1) {
        return -1;
    }
    int pps_count = *p++;
    return flv_read_units(cfg, 2, pps_count, &p, end) ? 0 : -1;
}

static int flv_hevc_config(const uint8_t *rec, int len, FLV_VCFG *cfg)
{
    // The fixed part is 23 bytes, with the length size in byte 21 and the number of arrays in byte
    // 22.
    if (len < 23 || rec[0] != 1) {
        return -1;
    }
    cfg->nal_len_size = (rec[21] & 3) + 1;
    int arrays = rec[22];
    const uint8_t *p = rec + 23, *end = rec + len;
    for (int a = 0; a < arrays; a++) {
        if (end - p < 3) {
            return -1;
        }
        int type = p[0] & 0x3F; // above it: completeness and a reserved bit
        int count = rb16(p + 1);
        p += 3;
        // Arrays of other NAL types get -1: their units still have to be walked to reach the next
        // array.
        int kind = type == HEVC_NAL_VPS ? 0 : type == HEVC_NAL_SPS ? 1 : type == HEVC_NAL_PPS ? 2 : -1;
        if (!flv_read_units(cfg, kind, count, &p, end)) {
            return -1;
        }
    }
    return 0;
}

int flv_video_config(int codec, const uint8_t *rec, int len, FLV_VCFG *cfg)
{
    // Parsing goes into a local copy, so a bad record leaves the caller's previous configuration
    // unchanged.
    FLV_VCFG c;
    memset(&c, 0, sizeof(c));
    c.codec = codec;
    int ret = codec == VIDEO_CODEC_H264   ? flv_avc_config(rec, len, &c)
              : codec == VIDEO_CODEC_H265 ? flv_hevc_config(rec, len, &c)
                                          : -1;
    // Requires a set of each needed kind that also fitted its slot, since the lengths tested are
    // those of the slots.
    if (ret < 0 || c.sps_len == 0 || c.pps_len == 0 ||
        (codec == VIDEO_CODEC_H265 && c.vps_len == 0)) {
        return -1;
    }
    memcpy(cfg, &c, sizeof(c));
    return 0;
}

static bool flv_has_start_code(const uint8_t *p, int n)
{
    // Both start code forms count, and the length tests come first so that short units are not
    // read past their end.
    return (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) ||
           (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1);
}

// Runs twice over the same input: with out null it only counts, then it writes. With 2-byte
// lengths, 00 02 65 88 becomes 00 00 00 01 65 88, so 4 bytes grow to 6.
static int flv_annexb(const uint8_t *p, int len, int nal_len_size, uint8_t *out)
{
    if (nal_len_size < 1 || nal_len_size > 4) {
        return -1;
    }
    // The output can be larger than the input: with 1-byte lengths a 2-byte entry becomes 5 bytes.
    // The 64-bit sum is reduced to int only after the limit test.
    int64_t total = 0;
    const uint8_t *end = p + len;
    while (p < end) {
        if (end - p < nal_len_size) {
            return -1;
        }
        uint32_t n = 0;
        for (int i = 0; i < nal_len_size; i++) {
            n = (n << 8) | p[i];
        }
        p += nal_len_size;
        // An empty unit or one running past the end rejects the whole frame, even if earlier units
        // were good.
        if (n == 0 || n > (uint32_t)(end - p)) {
            return -1;
        }
        // A unit that already begins with a start code is copied as it is, otherwise it would get
        // two.
        bool sc = flv_has_start_code(p, (int)n);
        if (out != NULL) {
            if (!sc) {
                static const uint8_t code[4] = {0, 0, 0, 1};
                memcpy(out + total, code, 4);
                total += 4;
            }
            memcpy(out + total, p, n);
        } else if (!sc) {
            total += 4;
        }
        total += n;
        p += n;
    }
    // This limit is tested after the walk, so it does not bound the writing pass.
    return total > FLV_TAG_MAX * 3 ? -1 : (int)total;
}

int flv_annexb_size(const uint8_t *p, int len, int nal_len_size)
{
    return flv_annexb(p, len, nal_len_size, NULL);
}

// out must hold the size flv_annexb_size returned for the same arguments; call that first and do
// not write when it is negative.
int flv_annexb_write(const uint8_t *p, int len, int nal_len_size, uint8_t *out)
{
    return flv_annexb(p, len, nal_len_size, out);
}

int flv_audio_tag(const uint8_t *body, int len, FLV_ATAG *tag)
{
    memset(tag, 0, sizeof(*tag));
    if (len < 1) {
        return -1;
    }
    // 0xAF splits into format 10 (AAC) and, from bit 0, two channels.
    tag->format = body[0] >> 4;
    tag->channels = (body[0] & 1) ? 2 : 1;
    // G.711 data starts right after the first byte. AAC has a packet type byte in between, so its
    // data starts at 2.
    if (tag->format == 7 || tag->format == 8) {
        tag->codec = tag->format == 7 ? AUDIO_CODEC_G711A : AUDIO_CODEC_G711U;
        tag->kind = FLV_A_FRAME;
        tag->data = body + 1;
        tag->len = len - 1;
        return 0;
    }
    if (tag->format != 10) {
        return 0;
    }
    if (len < 3) {
        return -1;
    }
    tag->codec = AUDIO_CODEC_AAC;
    tag->kind = body[1] == 0 ? FLV_A_CONFIG : body[1] == 1 ? FLV_A_FRAME : FLV_A_IGNORE;
    tag->data = body + 2;
    tag->len = len - 2;
    return 0;
}

int flv_aac_config(const uint8_t *cfg, int len, int *rate, int *channels)
{
    static const int rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};
    if (len < 2) {
        return -1;
    }
    // object type (5 bits, 31 = escape of 6 more), frequency index (4
    // bits, 15 = a 24-bit rate), channel configuration (4 bits)
    uint64_t bits = 0;
    // Up to 8 bytes are packed from the top with zeros behind them, so a field of w bits at pos is
    // read by shifting right by 64 - pos - w. The longest form needs 5 + 6 + 4 + 24 + 4 = 43 bits.
    int n = len < 8 ? len : 8;
    for (int i = 0; i < 8; i++) {
        bits = (bits << 8) | (i < n ? cfg[i] : 0);
    }
    int pos = 5;
    if ((bits >> 59) == 31) {
        pos += 6;
    }
    // For 12 10 the object type is 2, the index 4 (44100) and the channel configuration 2.
    int idx = (int)((bits >> (64 - pos - 4)) & 0xF);
    pos += 4;
    int r;
    if (idx == 15) {
        r = (int)((bits >> (64 - pos - 24)) & 0xFFFFFF);
        pos += 24;
    } else if (idx < 13) {
        r = rates[idx];
    } else {
        return -1;
    }
    // Rounds the bits used up to bytes and rejects a config that would take its fields from the
    // zero padding: the short form needs (9 + 4 + 7) / 8 = 2 bytes, one with an explicit rate (33
    // + 4 + 7) / 8 = 5.
    if ((pos + 4 + 7) / 8 > len || r <= 0) {
        return -1;
    }
    // Configuration 7 stands for 8 channels. 0 and values above 7 give no direct count and are
    // taken as stereo.
    int ch = (int)((bits >> (64 - pos - 4)) & 0xF);
    *rate = r;
    *channels = ch == 0 ? 2 : ch == 7 ? 8 : ch > 7 ? 2 : ch;
    return 0;
}

// AMF0 reading, bounded by the message and by nesting depth.
#define AMF_DEPTH_MAX 32

// The cursor shared by the recursive readers. too_deep is kept apart from an ordinary failure so
// that flv_amf_nesting_ok can tell excess depth from a truncated message.
typedef struct {
    const uint8_t *p, *end;
    FLV_META *meta;
    bool too_deep; // nesting past AMF_DEPTH_MAX, or an AMF3 value
} AMF_RD;

static bool amf_skip_value(AMF_RD *r, int depth);

static bool amf_take(AMF_RD *r, int n)
{
    // A failed take leaves the cursor where it was.
    if (n < 0 || r->end - r->p < n) {
        return false;
    }
    r->p += n;
    return true;
}

// Applies one named value of an onMetaData object.
// A number a server sent as an integer in [0, hi]; 0 when it is not one
// (NaN, negative, or too large to convert).
static double amf_whole(double num, double hi)
{
    return num >= 0 && num <= hi ? num : 0;
}

static void amf_apply(FLV_META *m, const char *name, int nlen, int type, double num,
                      const uint8_t *str, int slen)
{
    char key[32];
    // The name in the message has no terminator, hence the copy. One too long for key matches none
    // of the names below.
    if (nlen >= (int)sizeof(key)) {
        return;
    }
    memcpy(key, name, (size_t)nlen);
    key[nlen] = '\0';
    if (type == 1 && strcasecmp(key, "stereo") == 0) {
        m->channels = num != 0 ? 2 : 1;
        return;
    }
    if (type == 2 && strcasecmp(key, "videocodecid") == 0 && slen == 4) {
        m->video_codec = flv_fourcc_codec(rb32(str));
        m->has_video = 1;
        return;
    }
    // Written as a negated range so that NaN, for which both comparisons are false, is rejected as
    // well.
    if (type != 0 || !(num >= 0 && num < 4294967296.0)) {
        return;
    }
    if (strcasecmp(key, "width") == 0) {
        m->width = (int)amf_whole(num, 65535);
    } else if (strcasecmp(key, "height") == 0) {
        m->height = (int)amf_whole(num, 65535);
    } else if (strcasecmp(key, "framerate") == 0) {
        m->framerate = num;
    } else if (strcasecmp(key, "videocodecid") == 0) {
        // The number is either an old codec id or a FourCC packed into a number: 1635148593 is
        // 0x61766331, "avc1".
        uint32_t id = (uint32_t)amf_whole(num, 4294967295.0);
        m->video_codec = id == FLV_CODEC_AVC    ? VIDEO_CODEC_H264
                         : id == FLV_CODEC_HEVC ? VIDEO_CODEC_H265
                                                : flv_fourcc_codec(id);
        // Set even when the codec is unknown, so callers can tell unsupported video from no video.
        m->has_video = 1;
    } else if (strcasecmp(key, "audiosamplerate") == 0) {
        m->sample_rate = (int)amf_whole(num, 1000000);
    } else if (strcasecmp(key, "audiocodecid") == 0) {
        int id = (int)amf_whole(num, 255);
        m->audio_codec = id == 7 ? AUDIO_CODEC_G711A : id == 8 ? AUDIO_CODEC_G711U
                         : id == 10                   ? AUDIO_CODEC_AAC
                                                      : AUDIO_CODEC_NONE;
        m->has_audio = 1;
    }
}

// The properties of an object or ECMA array up to the end marker; with
// apply set, known names are taken into the metadata.
static bool amf_props(AMF_RD *r, int depth, bool apply)
{
    if (depth > AMF_DEPTH_MAX) {
        r->too_deep = true;
        return false;
    }
    for (;;) {
        if (r->end - r->p < 3) {
            return false;
        }
        int nlen = rb16(r->p);
        // The end marker is an empty name followed by 9: 00 00 09.
        if (nlen == 0 && r->p[2] == 9) {
            r->p += 3;
            return true;
        }
        const char *name = (const char *)r->p + 2;
        if (!amf_take(r, 2 + nlen) || r->p >= r->end) {
            return false;
        }
        // Only looks at the type and leaves the cursor on it, because amf_skip_value below reads
        // it again and does the advancing for known and unknown names alike.
        int type = r->p[0];
        const uint8_t *v = r->p + 1;
        // The value is read before amf_skip_value has checked it, so each branch tests the
        // remaining bytes itself.
        if (apply && type == 0 && r->end - v >= 8) {
            uint64_t u = rb64(v);
            double d;
            // Reinterprets the bits as an IEEE double: 40 94 followed by six zero bytes is 1280.
            memcpy(&d, &u, sizeof(d));
            amf_apply(r->meta, name, nlen, 0, d, NULL, 0);
        } else if (apply && type == 1 && r->end - v >= 1) {
            amf_apply(r->meta, name, nlen, 1, v[0], NULL, 0);
        } else if (apply && type == 2 && r->end - v >= 2 && rb16(v) <= r->end - v - 2) {
            amf_apply(r->meta, name, nlen, 2, 0, v + 2, rb16(v));
        }
        if (!amf_skip_value(r, depth + 1)) {
            return false;
        }
    }
}

static bool amf_skip_value(AMF_RD *r, int depth)
{
    if (depth > AMF_DEPTH_MAX) {
        r->too_deep = true;
        return false;
    }
    if (r->p >= r->end) {
        return false;
    }
    int type = *r->p++;
    switch (type) {
    case 0: // number
        return amf_take(r, 8);
    case 1: // boolean
        return amf_take(r, 1);
    case 2: // string
        return r->end - r->p >= 2 && amf_take(r, 2 + rb16(r->p));
    case 3: // object
        // Nested objects are walked with apply off, so a "width" inside one does not replace the
        // outer value.
        return amf_props(r, depth, false);
    case 5: // null
    case 6: // undefined
        return true;
    case 7: // reference
        return amf_take(r, 2);
    case 8: // ECMA array: a count not to be trusted, then properties
        return amf_take(r, 4) && amf_props(r, depth, false);
    case 10: { // strict array
        if (r->end - r->p < 4) {
            return false;
        }
        uint32_t count = rb32(r->p);
        r->p += 4;
        // A huge count cannot run on for long: each element consumes at least its type byte, and
        // the walk fails once the message is used up.
        for (uint32_t i = 0; i < count; i++) {
            if (!amf_skip_value(r, depth + 1)) {
                return false;
            }
        }
        return true;
    }
    case 11: // date
        return amf_take(r, 10);
    case 12: // long string
        // The length is compared with the bytes left first, so the conversion to int below cannot
        // turn negative.
        return r->end - r->p >= 4 && rb32(r->p) <= (uint32_t)(r->end - r->p - 4) &&
               amf_take(r, 4 + (int)rb32(r->p));
    case 15: // XML document
        return r->end - r->p >= 4 && rb32(r->p) <= (uint32_t)(r->end - r->p - 4) &&
               amf_take(r, 4 + (int)rb32(r->p));
    case 16: // typed object: class name, then properties
        return r->end - r->p >= 2 && amf_take(r, 2 + rb16(r->p)) && amf_props(r, depth, false);
    case 17: // switch to AMF3
        // AMF3 has its own encoding that is not walked here. Its depth stays unknown, so it is
        // reported like excess nesting.
        r->too_deep = true;
        return false;
    // The length of an unknown type is unknown too, so nothing after it could be located.
    default:
        return false;
    }
}

// Answers only the depth question: a truncated or malformed message still returns true. meta can
// be null because amf_skip_value never applies values.
bool flv_amf_nesting_ok(const uint8_t *body, int len)
{
    AMF_RD r = {body, body + len, NULL, false};
    while (r.p < r.end && amf_skip_value(&r, 1)) {
    }
    return !r.too_deep;
}

// Walks the top-level values in turn. Strings, such as the message name, are skipped without being
// compared, and objects and ECMA arrays have their properties applied. On -1 meta may already hold
// values read before the error.
int flv_metadata(const uint8_t *body, int len, FLV_META *meta)
{
    memset(meta, 0, sizeof(*meta));
    AMF_RD r = {body, body + len, meta, false};
    while (r.p < r.end) {
        int type = r.p[0];
        bool ok;
        if (type == 3) {
            // amf_props expects the cursor behind the type byte, which amf_skip_value would
            // otherwise have consumed.
            r.p++;
            ok = amf_props(&r, 1, true);
        } else if (type == 8) {
            r.p++;
            ok = amf_take(&r, 4) && amf_props(&r, 1, true);
        } else {
            ok = amf_skip_value(&r, 1);
        }
        if (!ok) {
            return -1;
        }
    }
    return 0;
}
