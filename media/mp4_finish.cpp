// This file implements the in-place finish of a fragmented MP4: it reads
// the top-level boxes, the fragmented moov and every moof (never the
// media), builds a plain moov whose chunk offsets point into the existing
// mdat boxes, appends it, and turns the old boxes into free space.
#include "media/mp4_finish.h"

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/util.h"

#define FIN_BOX_MAX (64u << 20)       // largest moov or moof read back
#define FIN_TRUN_MAX 1000000u         // most samples one trun may declare
#define FIN_NON_SYNC 0x00010000u      // sample_is_non_sync_sample
#define FIN_SIZE_NON_SYNC 0x80000000u // FinSample.size: not a sync sample
#define FIN_OPUS_PREROLL_MS 80        // decoder pre-roll of Opus

static const char *g_fn = "mp4_finish_in_place";

struct FinSample {
    uint32_t size;  // bytes, FIN_SIZE_NON_SYNC set for a non-sync sample
    uint32_t delta; // decoding time to the next sample; the last one's own duration
    int32_t cto;    // composition time offset
};

struct FinChunk {
    uint64_t offset; // of the chunk's first byte in the file
    uint32_t count;  // samples in it
};

struct FinTrack {
    uint32_t id;                                       // track_ID
    uint32_t timescale;                                // mdhd time scale
    uint32_t def_sdi, def_dur, def_size, def_flags;    // trex defaults
    bool aac, opus;                                    // sample entry kind
    bool started;                                      // a sample was read
    uint64_t first_dts;                                // decoding time of the first sample
    uint64_t last_dts;                                 // and of the last
    uint64_t next_dts;                                 // after the last sample
    std::vector<FinSample> samples;
    std::vector<FinChunk> chunks;
};

struct FinBox {
    uint64_t off;  // of the box header in the file
    uint64_t size; // whole box
    uint32_t hdr;  // header bytes
    char type[5];
};

// A box inside a buffer.
struct BufBox {
    const uint8_t *p; // the box
    size_t size;      // whole box
    size_t hdr;       // header bytes
    char type[5];
};

// The box at the front of [p, p + left); false when no whole box is there.
static bool buf_box(const uint8_t *p, size_t left, BufBox *b)
{
    if (left < 8) {
        return false;
    }
    uint64_t size = rb32(p);
    size_t hdr = 8;
    if (size == 1) {
        if (left < 16) {
            return false;
        }
        size = rb64(p + 8);
        hdr = 16;
    } else if (size == 0) {
        size = left;
    }
    if (size < hdr || size > left) {
        return false;
    }
    b->p = p;
    b->size = (size_t)size;
    b->hdr = hdr;
    memcpy(b->type, p + 4, 4);
    b->type[4] = '\0';
    return true;
}

// Walks the children of a box: for (BufBox c; box_next(parent, &pos, &c);).
static bool box_next(const BufBox &parent, size_t *pos, BufBox *c)
{
    size_t at = parent.hdr + *pos;
    if (at >= parent.size || !buf_box(parent.p + at, parent.size - at, c)) {
        return false;
    }
    *pos += c->size;
    return true;
}

static bool box_child(const BufBox &parent, const char *type, BufBox *out)
{
    size_t pos = 0;
    BufBox c;
    while (box_next(parent, &pos, &c)) {
        if (memcmp(c.type, type, 4) == 0) {
            *out = c;
            return true;
        }
    }
    return false;
}

// pread or pwrite of the whole length; false on any failure or short end.
static bool io_all(int fd, uint8_t *p, size_t len, uint64_t off, bool write)
{
    while (len > 0) {
        ssize_t n = write ? pwrite(fd, p, len, (off_t)off) : pread(fd, p, len, (off_t)off);
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= (size_t)n;
        off += (uint64_t)n;
    }
    return true;
}

static bool read_all(int fd, void *buf, size_t len, uint64_t off)
{
    return io_all(fd, (uint8_t *)buf, len, off, false);
}

static bool write_all(int fd, const void *buf, size_t len, uint64_t off)
{
    return io_all(fd, (uint8_t *)buf, len, off, true);
}

// ---- building boxes ----

static void put8(std::string &o, uint8_t v)
{
    o.push_back((char)v);
}

static void put16(std::string &o, uint16_t v)
{
    put8(o, (uint8_t)(v >> 8));
    put8(o, (uint8_t)v);
}

static void put32(std::string &o, uint32_t v)
{
    put16(o, (uint16_t)(v >> 16));
    put16(o, (uint16_t)v);
}

static void put64(std::string &o, uint64_t v)
{
    put32(o, (uint32_t)(v >> 32));
    put32(o, (uint32_t)v);
}

static size_t box_open(std::string &o, const char *type)
{
    size_t at = o.size();
    put32(o, 0);
    o.append(type, 4);
    return at;
}

static void box_close(std::string &o, size_t at)
{
    wb32((uint8_t *)&o[at], (uint32_t)(o.size() - at));
}

// Full box header: size placeholder, type, version, flags.
static size_t full_open(std::string &o, const char *type, uint8_t version, uint32_t flags)
{
    size_t at = box_open(o, type);
    put32(o, ((uint32_t)version << 24) | (flags & 0xFFFFFFu));
    return at;
}

static void copy_box(std::string &o, const BufBox &b)
{
    o.append((const char *)b.p, b.size);
}

// ---- the fragmented moov ----

// Time fields of an mvhd, tkhd or mdhd: version 0 holds them in 32 bits,
// version 1 in 64.
struct TimeHead {
    uint8_t version;
    uint32_t flags;
    uint64_t ctime, mtime;
    uint32_t scale_or_id; // mvhd/mdhd time scale; tkhd track_ID
    const uint8_t *rest;  // the fields after duration
    size_t rest_len;
};

static bool time_head(const BufBox &b, bool tkhd, TimeHead *t)
{
    const uint8_t *p = b.p + b.hdr;
    size_t n = b.size - b.hdr;
    if (n < 4) {
        return false;
    }
    t->version = p[0];
    t->flags = rb32(p) & 0xFFFFFFu;
    size_t w = t->version == 1 ? 8 : 4;
    size_t dur_at = 4 + 2 * w + 4 + (tkhd ? 4 : 0);
    if (t->version > 1 || n < dur_at + w) {
        return false;
    }
    t->ctime = w == 8 ? rb64(p + 4) : rb32(p + 4);
    t->mtime = w == 8 ? rb64(p + 4 + w) : rb32(p + 4 + w);
    t->scale_or_id = rb32(p + 4 + 2 * w);
    t->rest = p + dur_at + w;
    t->rest_len = n - dur_at - w;
    return true;
}

static void put_time_head(std::string &o, const char *type, const TimeHead &t, uint64_t duration,
                          bool tkhd)
{
    bool wide = duration > UINT32_MAX || t.ctime > UINT32_MAX || t.mtime > UINT32_MAX;
    size_t at = full_open(o, type, wide ? 1 : 0, t.flags);
    if (wide) {
        put64(o, t.ctime);
        put64(o, t.mtime);
    } else {
        put32(o, (uint32_t)t.ctime);
        put32(o, (uint32_t)t.mtime);
    }
    put32(o, t.scale_or_id);
    if (tkhd) {
        put32(o, 0); // reserved
    }
    if (wide) {
        put64(o, duration);
    } else {
        put32(o, (uint32_t)duration);
    }
    o.append((const char *)t.rest, t.rest_len);
    box_close(o, at);
}

struct FinMovie {
    std::vector<uint8_t> moov; // the fragmented moov, read whole
    BufBox root;
    std::vector<FinTrack> tracks;
    std::vector<FinBox> mdats;
    size_t mvex_at; // of the mvex box within the moov
};

static FinTrack *track_by_id(FinMovie &m, uint32_t id)
{
    for (FinTrack &t : m.tracks) {
        if (t.id == id) {
            return &t;
        }
    }
    return NULL;
}

// Reads the tracks and their fragment defaults from the fragmented moov.
static const char *parse_moov(FinMovie &m)
{
    if (!buf_box(m.moov.data(), m.moov.size(), &m.root)) {
        return "moov unreadable";
    }
    BufBox c, mvex;
    size_t pos = 0;
    while (box_next(m.root, &pos, &c)) {
        if (memcmp(c.type, "trak", 4) != 0) {
            continue;
        }
        BufBox tkhd, mdia, mdhd, minf, stbl, stsd;
        TimeHead th, mh;
        if (!box_child(c, "tkhd", &tkhd) || !time_head(tkhd, true, &th) ||
            !box_child(c, "mdia", &mdia) || !box_child(mdia, "mdhd", &mdhd) ||
            !time_head(mdhd, false, &mh) || mh.scale_or_id == 0 ||
            !box_child(mdia, "minf", &minf) || !box_child(minf, "stbl", &stbl) ||
            !box_child(stbl, "stsd", &stsd) || stsd.size < stsd.hdr + 16) {
            return "track description incomplete";
        }
        if (track_by_id(m, th.scale_or_id) != NULL) {
            return "two tracks with one id";
        }
        FinTrack t = {};
        t.id = th.scale_or_id;
        t.timescale = mh.scale_or_id;
        const uint8_t *entry = stsd.p + stsd.hdr + 8;
        t.aac = memcmp(entry + 4, "mp4a", 4) == 0;
        t.opus = memcmp(entry + 4, "Opus", 4) == 0;
        m.tracks.push_back(t);
    }
    if (!box_child(m.root, "mvex", &mvex)) {
        return "not fragmented";
    }
    m.mvex_at = (size_t)(mvex.p - m.moov.data());
    pos = 0;
    while (box_next(mvex, &pos, &c)) {
        if (memcmp(c.type, "trex", 4) != 0 || c.size < c.hdr + 24) {
            continue;
        }
        const uint8_t *p = c.p + c.hdr;
        FinTrack *t = track_by_id(m, rb32(p + 4));
        if (t != NULL) {
            t->def_sdi = rb32(p + 8);
            t->def_dur = rb32(p + 12);
            t->def_size = rb32(p + 16);
            t->def_flags = rb32(p + 20);
        }
    }
    return m.tracks.empty() ? "no tracks" : NULL;
}

// ---- the fragments ----

// Whether [off, off + len) lies inside one mdat's payload.
static bool in_mdat(const FinMovie &m, uint64_t off, uint64_t len)
{
    size_t lo = 0, hi = m.mdats.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (m.mdats[mid].off + m.mdats[mid].size <= off) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == m.mdats.size()) {
        return false;
    }
    const FinBox &b = m.mdats[lo];
    return off >= b.off + b.hdr && len <= b.off + b.size - off;
}

// Appends a sample decoded at dts; the previous sample's delta becomes the
// distance to it.
static const char *add_sample(FinTrack *t, uint64_t dts, uint32_t size, uint32_t dur,
                              uint32_t flags, int32_t cto)
{
    if (size & FIN_SIZE_NON_SYNC) {
        return "sample too large";
    }
    if (t->started) {
        if (dts <= t->last_dts || dts - t->last_dts > UINT32_MAX) {
            return "decoding times out of order";
        }
        t->samples.back().delta = (uint32_t)(dts - t->last_dts);
    } else {
        t->first_dts = dts;
        t->started = true;
    }
    FinSample s = {size | ((flags & FIN_NON_SYNC) ? FIN_SIZE_NON_SYNC : 0u), dur, cto};
    t->samples.push_back(s);
    t->last_dts = dts;
    t->next_dts = dts + dur;
    return NULL;
}

static const char *parse_trun(FinMovie &m, FinTrack *t, const BufBox &b, uint64_t base,
                              uint64_t *cursor, uint64_t *dts, uint32_t tf_dur, uint32_t tf_size,
                              uint32_t tf_flags)
{
    const uint8_t *p = b.p + b.hdr, *end = b.p + b.size;
    if (end - p < 8) {
        return "trun too short";
    }
    uint8_t version = p[0];
    uint32_t flags = rb32(p) & 0xFFFFFFu;
    uint32_t count = rb32(p + 4);
    p += 8;
    if (flags & 0x1) {
        if (end - p < 4) {
            return "trun too short";
        }
        *cursor = base + (uint64_t)(int64_t)(int32_t)rb32(p);
        p += 4;
    }
    uint32_t first_flags = 0;
    bool has_first = (flags & 0x4) != 0;
    if (has_first) {
        if (end - p < 4) {
            return "trun too short";
        }
        first_flags = rb32(p);
        p += 4;
    }
    size_t per = 4 * (((flags & 0x100) != 0) + ((flags & 0x200) != 0) + ((flags & 0x400) != 0) +
                      ((flags & 0x800) != 0));
    if (count > FIN_TRUN_MAX || (uint64_t)count * per > (uint64_t)(end - p)) {
        return "trun sample count beyond its box";
    }
    uint64_t start = *cursor, bytes = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t dur = tf_dur, size = tf_size, sflags = tf_flags;
        int32_t cto = 0;
        if (flags & 0x100) {
            dur = rb32(p);
            p += 4;
        }
        if (flags & 0x200) {
            size = rb32(p);
            p += 4;
        }
        if (flags & 0x400) {
            sflags = rb32(p);
            p += 4;
        }
        if (flags & 0x800) {
            uint32_t v = rb32(p);
            p += 4;
            if (version == 0 && v > INT32_MAX) {
                return "composition offset too large";
            }
            cto = (int32_t)v;
        }
        if (i == 0 && has_first) {
            sflags = first_flags;
        }
        const char *err = add_sample(t, *dts, size, dur, sflags, cto);
        if (err != NULL) {
            return err;
        }
        *dts += dur;
        bytes += size;
    }
    if (count > 0) {
        if (!in_mdat(m, start, bytes)) {
            return "sample data outside the mdat boxes";
        }
        t->chunks.push_back(FinChunk{start, count});
    }
    *cursor = start + bytes;
    return NULL;
}

static const char *parse_moof(FinMovie &m, const uint8_t *buf, size_t len, uint64_t moof_off)
{
    BufBox moof, traf;
    if (!buf_box(buf, len, &moof)) {
        return "moof unreadable";
    }
    uint64_t implicit = moof_off; // where a traf's data begins without an explicit base
    size_t pos = 0;
    while (box_next(moof, &pos, &traf)) {
        if (memcmp(traf.type, "traf", 4) != 0) {
            continue;
        }
        BufBox tfhd, c;
        if (!box_child(traf, "tfhd", &tfhd) || tfhd.size < tfhd.hdr + 8) {
            return "traf without tfhd";
        }
        const uint8_t *p = tfhd.p + tfhd.hdr, *end = tfhd.p + tfhd.size;
        uint32_t flags = rb32(p) & 0xFFFFFFu;
        FinTrack *t = track_by_id(m, rb32(p + 4));
        if (t == NULL) {
            return "fragment of an unknown track";
        }
        p += 8;
        uint64_t base = (flags & 0x20000) ? moof_off : implicit;
        uint32_t dur = t->def_dur, size = t->def_size, sflags = t->def_flags;
        static const uint32_t fields[] = {0x1, 0x2, 0x8, 0x10, 0x20};
        for (uint32_t f : fields) {
            if (!(flags & f)) {
                continue;
            }
            size_t w = f == 0x1 ? 8 : 4;
            if ((size_t)(end - p) < w) {
                return "tfhd too short";
            }
            uint32_t v = rb32(p);
            if (f == 0x1) {
                base = rb64(p);
            } else if (f == 0x8) {
                dur = v;
            } else if (f == 0x10) {
                size = v;
            } else if (f == 0x20) {
                sflags = v;
            }
            p += w;
        }
        uint64_t dts = t->next_dts;
        if (box_child(traf, "tfdt", &c) && c.size >= c.hdr + 8) {
            const uint8_t *q = c.p + c.hdr;
            if (q[0] == 1 && c.size >= c.hdr + 12) {
                dts = rb64(q + 4);
            } else {
                dts = rb32(q + 4);
            }
        }
        uint64_t cursor = base;
        size_t tpos = 0;
        while (box_next(traf, &tpos, &c)) {
            if (memcmp(c.type, "trun", 4) != 0) {
                continue;
            }
            const char *err = parse_trun(m, t, c, base, &cursor, &dts, dur, size, sflags);
            if (err != NULL) {
                return err;
            }
        }
        implicit = cursor;
    }
    return NULL;
}

// ---- the plain moov ----

// Edit list and durations of a track, in movie time (as libavformat's
// muxer lays them out: an empty edit for a late start, then the media).
struct FinTimes {
    uint64_t media;  // mdhd duration, track time
    int64_t delay;   // empty edit, movie time
    uint64_t edit;   // the media edit, movie time
    uint64_t tkhd;   // track duration, movie time
};

static FinTimes track_times(const FinTrack &t, uint32_t movie_scale)
{
    FinTimes r = {};
    uint64_t dts = t.first_dts;
    int64_t start = (int64_t)t.first_dts + t.samples[0].cto;
    int64_t end = start;
    for (const FinSample &s : t.samples) {
        int64_t e = (int64_t)dts + s.cto + s.delta;
        if (e > end) {
            end = e;
        }
        dts += s.delta;
        r.media += s.delta;
    }
    uint64_t pts_span = (uint64_t)(end - start);
    r.delay = start > 0 ? (int64_t)((uint64_t)start * movie_scale / t.timescale) : 0;
    r.edit = (pts_span * movie_scale + t.timescale - 1) / t.timescale;
    r.tkhd = r.edit + (uint64_t)(r.delay > 0 ? r.delay : 0);
    return r;
}

static void put_edts(std::string &o, const FinTrack &t, const FinTimes &tm)
{
    bool wide = tm.edit > INT32_MAX || tm.delay > INT32_MAX;
    size_t edts = box_open(o, "edts");
    size_t elst = full_open(o, "elst", wide ? 1 : 0, 0);
    put32(o, tm.delay > 0 ? 2 : 1);
    if (tm.delay > 0) {
        if (wide) {
            put64(o, (uint64_t)tm.delay);
            put64(o, UINT64_MAX); // empty: media time -1
        } else {
            put32(o, (uint32_t)tm.delay);
            put32(o, UINT32_MAX);
        }
        put32(o, 0x00010000); // rate 1
    }
    int64_t media_time = tm.delay > 0 ? t.samples[0].cto : 0;
    if (wide) {
        put64(o, tm.edit);
        put64(o, (uint64_t)media_time);
    } else {
        put32(o, (uint32_t)tm.edit);
        put32(o, (uint32_t)media_time);
    }
    put32(o, 0x00010000);
    box_close(o, elst);
    box_close(o, edts);
}

// Decoder pre-roll as sample groups: AAC needs the one sample before,
// Opus 80 ms of samples before (none for the first ones, which have no
// such samples).
static void put_roll_groups(std::string &o, const FinTrack &t)
{
    struct Run {
        uint32_t count;
        int16_t distance;
        uint32_t group;
    };
    std::vector<Run> runs;
    std::vector<int16_t> groups;
    int64_t preroll = (int64_t)t.timescale * FIN_OPUS_PREROLL_MS / 1000;
    for (size_t i = 0; i < t.samples.size(); i++) {
        int distance = 1;
        if (t.opus) {
            int64_t left = preroll;
            distance = 0;
            for (size_t j = i; j > 0 && left > 0 && distance <= 32; j--) {
                left -= t.samples[j - 1].delta;
                distance++;
            }
            if (left > 0) {
                distance = 0;
            }
            if (distance > 32) {
                return; // more pre-roll than a sample group describes
            }
        }
        if (!runs.empty() && runs.back().distance == -distance) {
            runs.back().count++;
        } else {
            uint32_t group = 0;
            if (distance != 0) {
                groups.push_back((int16_t)-distance);
                group = (uint32_t)groups.size();
            }
            runs.push_back(Run{1, (int16_t)-distance, group});
        }
    }
    if (groups.empty()) {
        return;
    }
    size_t at = full_open(o, "sgpd", 1, 0);
    o.append("roll", 4);
    put32(o, 2); // default description length
    put32(o, (uint32_t)groups.size());
    for (int16_t d : groups) {
        put16(o, (uint16_t)d);
    }
    box_close(o, at);
    at = full_open(o, "sbgp", 0, 0);
    o.append("roll", 4);
    put32(o, (uint32_t)runs.size());
    for (const Run &r : runs) {
        put32(o, r.count);
        put32(o, r.group);
    }
    box_close(o, at);
}

static void put_sample_tables(std::string &o, const FinTrack &t)
{
    const std::vector<FinSample> &s = t.samples;
    size_t n = s.size();
    // stts: runs of equal deltas.
    size_t at = full_open(o, "stts", 0, 0);
    size_t count_at = o.size();
    put32(o, 0);
    uint32_t entries = 0;
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && s[j].delta == s[i].delta) {
            j++;
        }
        put32(o, (uint32_t)(j - i));
        put32(o, s[i].delta);
        entries++;
        i = j;
    }
    wb32((uint8_t *)&o[count_at], entries);
    box_close(o, at);
    // stss when some but not all samples are sync samples.
    size_t keys = 0;
    bool cts = false;
    for (const FinSample &x : s) {
        keys += !(x.size & FIN_SIZE_NON_SYNC);
        cts = cts || x.cto != 0;
    }
    if (keys > 0 && keys < n) {
        at = full_open(o, "stss", 0, 0);
        put32(o, (uint32_t)keys);
        for (size_t i = 0; i < n; i++) {
            if (!(s[i].size & FIN_SIZE_NON_SYNC)) {
                put32(o, (uint32_t)(i + 1));
            }
        }
        box_close(o, at);
    }
    if (cts) {
        bool negative = false;
        for (const FinSample &x : s) {
            negative = negative || x.cto < 0;
        }
        at = full_open(o, "ctts", negative ? 1 : 0, 0);
        count_at = o.size();
        put32(o, 0);
        entries = 0;
        for (size_t i = 0; i < n;) {
            size_t j = i + 1;
            while (j < n && s[j].cto == s[i].cto) {
                j++;
            }
            put32(o, (uint32_t)(j - i));
            put32(o, (uint32_t)s[i].cto);
            entries++;
            i = j;
        }
        wb32((uint8_t *)&o[count_at], entries);
        box_close(o, at);
    }
    // stsc: runs of chunks with the same sample count.
    at = full_open(o, "stsc", 0, 0);
    count_at = o.size();
    put32(o, 0);
    entries = 0;
    for (size_t i = 0; i < t.chunks.size(); i++) {
        if (i == 0 || t.chunks[i].count != t.chunks[i - 1].count) {
            put32(o, (uint32_t)(i + 1));
            put32(o, t.chunks[i].count);
            put32(o, 1); // sample description
            entries++;
        }
    }
    wb32((uint8_t *)&o[count_at], entries);
    box_close(o, at);
    // stsz: one size for all, or each.
    bool same = true;
    for (size_t i = 1; i < n && same; i++) {
        same = (s[i].size & ~FIN_SIZE_NON_SYNC) == (s[0].size & ~FIN_SIZE_NON_SYNC);
    }
    at = full_open(o, "stsz", 0, 0);
    put32(o, same ? (s[0].size & ~FIN_SIZE_NON_SYNC) : 0);
    put32(o, (uint32_t)n);
    if (!same) {
        for (const FinSample &x : s) {
            put32(o, x.size & ~FIN_SIZE_NON_SYNC);
        }
    }
    box_close(o, at);
    // stco, or co64 once an offset needs more than 32 bits.
    bool wide = false;
    for (const FinChunk &c : t.chunks) {
        wide = wide || c.offset > UINT32_MAX;
    }
    at = full_open(o, wide ? "co64" : "stco", 0, 0);
    put32(o, (uint32_t)t.chunks.size());
    for (const FinChunk &c : t.chunks) {
        if (wide) {
            put64(o, c.offset);
        } else {
            put32(o, (uint32_t)c.offset);
        }
    }
    box_close(o, at);
    if (t.aac || t.opus) {
        put_roll_groups(o, t);
    }
}

// The sample table: the sample descriptions as they were, the rest built
// from the fragments.
static void put_stbl(std::string &o, const BufBox &stbl, const FinTrack &t)
{
    size_t at = box_open(o, "stbl");
    BufBox stsd;
    box_child(stbl, "stsd", &stsd);
    copy_box(o, stsd);
    put_sample_tables(o, t);
    box_close(o, at);
}

static void put_mdia(std::string &o, const BufBox &mdia, const FinTrack &t, const FinTimes &tm)
{
    size_t at = box_open(o, "mdia");
    size_t pos = 0;
    BufBox c;
    while (box_next(mdia, &pos, &c)) {
        if (memcmp(c.type, "mdhd", 4) == 0) {
            TimeHead h;
            time_head(c, false, &h);
            put_time_head(o, "mdhd", h, tm.media, false);
        } else if (memcmp(c.type, "minf", 4) == 0) {
            size_t minf = box_open(o, "minf");
            size_t mpos = 0;
            BufBox m;
            while (box_next(c, &mpos, &m)) {
                if (memcmp(m.type, "stbl", 4) == 0) {
                    put_stbl(o, m, t);
                } else {
                    copy_box(o, m);
                }
            }
            box_close(o, minf);
        } else {
            copy_box(o, c);
        }
    }
    box_close(o, at);
}

static std::string build_moov(const FinMovie &m)
{
    std::string o;
    size_t moov = box_open(o, "moov");
    uint32_t movie_scale = 1000;
    BufBox mvhd;
    TimeHead mh = {};
    if (box_child(m.root, "mvhd", &mvhd) && time_head(mvhd, false, &mh) && mh.scale_or_id > 0) {
        movie_scale = mh.scale_or_id;
    }
    uint64_t movie_dur = 0;
    std::vector<FinTimes> times;
    for (const FinTrack &t : m.tracks) {
        FinTimes tm = {};
        if (!t.samples.empty()) {
            tm = track_times(t, movie_scale);
            movie_dur = tm.tkhd > movie_dur ? tm.tkhd : movie_dur;
        }
        times.push_back(tm);
    }
    size_t pos = 0;
    BufBox c;
    while (box_next(m.root, &pos, &c)) {
        if (memcmp(c.type, "mvhd", 4) == 0) {
            put_time_head(o, "mvhd", mh, movie_dur, false);
        } else if (memcmp(c.type, "trak", 4) == 0) {
            BufBox tkhd;
            TimeHead th;
            box_child(c, "tkhd", &tkhd);
            time_head(tkhd, true, &th);
            size_t i = 0;
            while (m.tracks[i].id != th.scale_or_id) {
                i++;
            }
            const FinTrack &t = m.tracks[i];
            if (t.samples.empty()) {
                continue; // a declared track that never got a sample
            }
            size_t trak = box_open(o, "trak");
            size_t tpos = 0;
            BufBox k;
            while (box_next(c, &tpos, &k)) {
                if (memcmp(k.type, "tkhd", 4) == 0) {
                    put_time_head(o, "tkhd", th, times[i].tkhd, true);
                    put_edts(o, t, times[i]);
                } else if (memcmp(k.type, "mdia", 4) == 0) {
                    put_mdia(o, k, t, times[i]);
                } else if (memcmp(k.type, "edts", 4) != 0) {
                    copy_box(o, k);
                }
            }
            box_close(o, trak);
        } else if (memcmp(c.type, "mvex", 4) != 0) {
            copy_box(o, c);
        }
    }
    box_close(o, moov);
    return o;
}

// ---- the file ----

static const char *scan_file(int fd, uint64_t file_size, FinMovie &m, FinBox *moov,
                             std::vector<FinBox> &moofs)
{
    bool have_moov = false;
    for (uint64_t off = 0; off < file_size;) {
        uint8_t h[16];
        size_t want = file_size - off >= 16 ? 16 : (size_t)(file_size - off);
        if (want < 8 || !read_all(fd, h, want, off)) {
            return "truncated box header";
        }
        FinBox b = {};
        b.off = off;
        b.size = rb32(h);
        b.hdr = 8;
        if (b.size == 1) {
            if (want < 16) {
                return "truncated box header";
            }
            b.size = rb64(h + 8);
            b.hdr = 16;
        } else if (b.size == 0) {
            return "box open to the end of the file";
        }
        if (b.size < b.hdr || b.size > file_size - off) {
            return "box beyond the end of the file";
        }
        memcpy(b.type, h + 4, 4);
        if (memcmp(b.type, "moov", 4) == 0) {
            if (have_moov) {
                return "second moov";
            }
            have_moov = true;
            *moov = b;
        } else if (memcmp(b.type, "moof", 4) == 0) {
            moofs.push_back(b);
        } else if (memcmp(b.type, "mdat", 4) == 0) {
            m.mdats.push_back(b);
        }
        off += b.size;
    }
    if (!have_moov) {
        return "no moov";
    }
    if (moov->size > FIN_BOX_MAX) {
        return "moov too large";
    }
    m.moov.resize((size_t)moov->size);
    if (!read_all(fd, m.moov.data(), m.moov.size(), moov->off)) {
        return "moov unreadable";
    }
    return parse_moov(m);
}

static const char *read_fragments(int fd, FinMovie &m, const std::vector<FinBox> &moofs)
{
    std::vector<uint8_t> buf;
    for (const FinBox &b : moofs) {
        if (b.size > FIN_BOX_MAX) {
            return "moof too large";
        }
        buf.resize((size_t)b.size);
        if (!read_all(fd, buf.data(), buf.size(), b.off)) {
            return "moof unreadable";
        }
        const char *err = parse_moof(m, buf.data(), buf.size(), b.off);
        if (err != NULL) {
            return err;
        }
    }
    for (const FinTrack &t : m.tracks) {
        if (!t.samples.empty()) {
            return NULL;
        }
    }
    return "no samples";
}

int mp4_finish_in_place(const char *path, int max_writes)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        log_print(LOG_ERROR, "%s, cannot open %s\r\n", g_fn, path);
        return MP4_FINISH_UNSUITABLE;
    }
    struct stat st;
    FinMovie m;
    FinBox moov = {};
    std::vector<FinBox> moofs;
    const char *why = fstat(fd, &st) != 0 ? "fstat failed" : NULL;
    uint64_t size = why == NULL ? (uint64_t)st.st_size : 0;
    if (why == NULL) {
        why = scan_file(fd, size, m, &moov, moofs);
    }
    if (why == NULL) {
        why = read_fragments(fd, m, moofs);
    }
    if (why != NULL) {
        log_print(LOG_WARN, "%s, %s: %s\r\n", g_fn, path, why);
        close(fd);
        return MP4_FINISH_UNSUITABLE;
    }
    std::string plain = build_moov(m);
    m.moov.clear();
    m.moov.shrink_to_fit();
    m.tracks.clear();
    m.tracks.shrink_to_fit();

    // The plain moov goes after everything and reaches the disk before any
    // old box changes: until then the file is the fragmented one (readers
    // take its first moov). Then the old moov becomes free space up to its
    // mvex, which stands alone, so that readers meeting the moof boxes
    // before the new moov know their tracks' defaults and pass them over;
    // the moof boxes become free space, and last the old moov wholly.
    int ret = MP4_FINISH_OK;
    int writes = 0;
    if (max_writes < 0 || writes++ < max_writes) {
        if (!write_all(fd, plain.data(), plain.size(), size) || fsync(fd) != 0) {
            log_print(LOG_ERROR, "%s, %s: appending the index failed\r\n", g_fn, path);
            if (ftruncate(fd, (off_t)size) != 0 || fsync(fd) != 0) {
                log_print(LOG_ERROR, "%s, %s: cannot cut the partial index\r\n", g_fn, path);
            }
            close(fd);
            return MP4_FINISH_FAILED;
        }
    }
    struct Header {
        uint64_t off;  // where it goes
        uint32_t size; // 0: keep the box's size field, change its type
    };
    std::vector<Header> steps;
    steps.push_back(Header{moov.off, (uint32_t)m.mvex_at});
    for (const FinBox &b : moofs) {
        steps.push_back(Header{b.off, 0});
    }
    steps.push_back(Header{moov.off, (uint32_t)moov.size});
    for (const Header &h : steps) {
        if (max_writes >= 0 && writes++ >= max_writes) {
            break;
        }
        uint8_t hdr[8];
        wb32(hdr, h.size);
        memcpy(hdr + 4, "free", 4);
        bool ok = h.size > 0 ? write_all(fd, hdr, 8, h.off) : write_all(fd, hdr + 4, 4, h.off + 4);
        if (!ok) {
            log_print(LOG_ERROR, "%s, %s: freeing an old header failed\r\n", g_fn, path);
            ret = MP4_FINISH_FAILED;
            break;
        }
    }
    if (fsync(fd) != 0 && ret == MP4_FINISH_OK) {
        log_print(LOG_ERROR, "%s, %s: fsync failed\r\n", g_fn, path);
        ret = MP4_FINISH_FAILED;
    }
    close(fd);
    return ret;
}
