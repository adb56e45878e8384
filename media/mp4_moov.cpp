// This file implements the plain moov of a finished MP4: track and movie
// durations with libavformat's edit-list layout, the sample tables (stts,
// stss, ctts, stsc, stsz, stco or co64, pre-roll groups) from the samples
// read back from the fragments, and the box views over a buffer.
#include "media/mp4_moov.h"

#include <string.h>

#include "base/util.h"

#define MOOV_OPUS_PREROLL_MS 80 // decoder pre-roll of Opus

// The box at the front of [p, p + left); false when no whole box is there.
bool mp4_box_read(const uint8_t *p, size_t left, MP4_BOX *b)
{
    if (left < 8) {
        return false;
    }
    // Sizes on disk are big-endian and count the header itself, so a box without payload has size
    // 8.
    uint64_t size = rb32(p);
    size_t hdr = 8;
    // A size of 1 says that the real size is the 64-bit number after the type, which moves the
    // payload from byte 8 to byte 16.
    if (size == 1) {
        if (left < 16) {
            return false;
        }
        size = rb64(p + 8);
        hdr = 16;
    } else if (size == 0) {
        // A size of 0 means the box runs to the end of what holds it. For a child read through
        // mp4_box_next that is the end of its parent.
        size = left;
    }
    // A size below the header would let a walk stand still, and one beyond left would reach out of
    // the buffer. Past this test size >= hdr holds, so other code can subtract hdr from size
    // without wrapping.
    if (size < hdr || size > left) {
        return false;
    }
    // The view borrows the caller's bytes: it is valid only while that buffer lives and is not
    // resized.
    b->p = p;
    b->size = (size_t)size;
    b->hdr = hdr;
    memcpy(b->type, p + 4, 4);
    b->type[4] = '\0';
    return true;
}

// Walks the children of a box: for (MP4_BOX c; mp4_box_next(parent, &pos, &c);).
bool mp4_box_next(const MP4_BOX &parent, size_t *pos, MP4_BOX *c)
{
    // pos counts from the parent's payload, so callers start it at 0. With an 8-byte parent header
    // and a first child of 100 bytes, the second child is read at 8 + 100 = 108.
    size_t at = parent.hdr + *pos;
    // A damaged child ends the walk just as the end of the parent does; the caller cannot tell the
    // two apart.
    if (at >= parent.size || !mp4_box_read(parent.p + at, parent.size - at, c)) {
        return false;
    }
    *pos += c->size;
    return true;
}

// Finds the first direct child of that type, without descending further. When there is none, out
// keeps what it held.
bool mp4_box_child(const MP4_BOX &parent, const char *type, MP4_BOX *out)
{
    size_t pos = 0;
    MP4_BOX c;
    while (mp4_box_next(parent, &pos, &c)) {
        if (memcmp(c.type, type, 4) == 0) {
            *out = c;
            return true;
        }
    }
    return false;
}

// Reads the fields that mvhd, mdhd and tkhd share, whose times are 4 bytes wide in version 0 and 8
// in version 1. The old duration is skipped, since put_time_head writes a new one.
bool mp4_time_head(const MP4_BOX &b, bool tkhd, MP4_TIME_HEAD *t)
{
    const uint8_t *p = b.p + b.hdr;
    size_t n = b.size - b.hdr;
    if (n < 4) {
        return false;
    }
    t->version = p[0];
    t->flags = rb32(p) & 0xFFFFFFu;
    size_t w = t->version == 1 ? 8 : 4;
    // Offset of the duration: version and flags, two times, the scale or id, and in a tkhd a
    // reserved word. A version 0 tkhd gives 4 + 8 + 4 + 4 = 20, with the rest at 24; a version 1
    // mdhd gives 4 + 16 + 4 = 24, with the rest at 32.
    size_t dur_at = 4 + 2 * w + 4 + (tkhd ? 4 : 0);
    // The duration lies behind the other fields, so this one length test covers every read below.
    if (t->version > 1 || n < dur_at + w) {
        return false;
    }
    t->ctime = w == 8 ? rb64(p + 4) : rb32(p + 4);
    t->mtime = w == 8 ? rb64(p + 4 + w) : rb32(p + 4 + w);
    t->scale_or_id = rb32(p + 4 + 2 * w);
    // Points into the box, so the head must not outlive the moov buffer it was read from.
    t->rest = p + dur_at + w;
    t->rest_len = n - dur_at - w;
    return true;
}

static void put8(std::string &o, uint8_t v)
{
    o.push_back((char)v);
}

// Box fields are big-endian: 0x1234 goes out as 12 34. put32 and put64 are built on this order.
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

// Returns an offset and not a pointer, because the string may move as it grows. The size stays 0
// until box_close gets the same offset, once the whole content has been appended.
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

static void copy_box(std::string &o, const MP4_BOX &b)
{
    o.append((const char *)b.p, b.size);
}

static void put_time_head(std::string &o, const char *type, const MP4_TIME_HEAD &t,
                          uint64_t duration, bool tkhd)
{
    // The version follows the values, not the box that was read: one value above 32 bits widens
    // all three, as the version governs them together.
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
    // What follows the duration is the same in both versions, so it is carried over byte for byte.
    o.append((const char *)t.rest, t.rest_len);
    box_close(o, at);
}

// Edit list and durations of a track, in movie time (as libavformat's
// muxer lays them out: an empty edit for a late start, then the media).
struct MP4_TIMES {
    uint64_t media; // mdhd duration, track time
    int64_t delay;  // empty edit, movie time
    uint64_t edit;  // the media edit, movie time
    uint64_t tkhd;  // track duration, movie time
};

// Needs at least one sample, as it reads samples[0]. Example at 90000 ticks, movie scale 1000,
// first_dts 0: deltas of 3000 and offsets 3000, 6000, 0 show the samples at 3000, 9000 and 6000.
// The span is 3000 to 12000, so media is 9000, delay 33, edit 100 and tkhd 133.
static MP4_TIMES track_times(const MP4_TRACK &t, uint32_t movie_scale)
{
    MP4_TIMES r = {};
    uint64_t dts = t.first_dts;
    int64_t start = (int64_t)t.first_dts + t.samples[0].cto;
    int64_t end = start;
    for (const MP4_SAMPLE &s : t.samples) {
        int64_t e = (int64_t)dts + s.cto + s.delta;
        // With reordered pictures the last one decoded need not be the last one shown, so the
        // latest end over all samples counts.
        if (e > end) {
            end = e;
        }
        dts += s.delta;
        r.media += s.delta;
    }
    uint64_t pts_span = (uint64_t)(end - start);
    r.delay = start > 0 ? (int64_t)((uint64_t)start * movie_scale / t.timescale) : 0;
    // Rounded up, so that the edit does not cut off the end of the last sample by a fraction of a
    // movie tick.
    r.edit = (pts_span * movie_scale + t.timescale - 1) / t.timescale;
    r.tkhd = r.edit + (uint64_t)(r.delay > 0 ? r.delay : 0);
    return r;
}

static void put_edts(std::string &o, const MP4_TRACK &t, const MP4_TIMES &tm)
{
    // Both entries share the box's version, so one large value makes the whole list 64 bits wide.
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
    // The sample tables count time from 0 and do not hold first_dts, so the first sample is shown
    // at its composition offset there. In the example of track_times the entries are (33, -1) and
    // (100, 3000).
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
static void put_roll_groups(std::string &o, const MP4_TRACK &t)
{
    // A run of consecutive samples with one distance, stored negated because the roll counts
    // backwards. group is the 1-based entry in groups, 0 for samples in no group.
    struct Run {
        uint32_t count;
        int16_t distance;
        uint32_t group;
    };
    std::vector<Run> runs;
    std::vector<int16_t> groups;
    // The pre-roll in track ticks: 3840 at a timescale of 48000.
    int64_t preroll = (int64_t)t.timescale * MOOV_OPUS_PREROLL_MS / 1000;
    for (size_t i = 0; i < t.samples.size(); i++) {
        int distance = 1;
        if (t.opus) {
            int64_t left = preroll;
            distance = 0;
            // Walks back over the samples before i until their durations cover the pre-roll. With
            // 960-tick samples and 3840 to cover, sample 4 is the first to reach it, with distance
            // 4; samples 0 to 3 run out of predecessors and get 0.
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
                // Each new run with a distance gets its own entry, even if an earlier run had the
                // same one.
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
    // Two bytes, the size of each 16-bit distance written below.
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

// Needs a track with samples, since the size table reads s[0]; mp4_moov_build leaves out tracks
// without them.
static void put_sample_tables(std::string &o, const MP4_TRACK &t)
{
    const std::vector<MP4_SAMPLE> &s = t.samples;
    size_t n = s.size();
    // stts: runs of equal deltas.
    size_t at = full_open(o, "stts", 0, 0);
    // The entry count is known only after the loop, so its place is remembered as an offset and
    // filled in afterwards.
    size_t count_at = o.size();
    put32(o, 0);
    uint32_t entries = 0;
    for (size_t i = 0; i < n;) {
        // Deltas 3000, 3000, 3000, 3050 become the entries (3, 3000) and (1, 3050).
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
    for (const MP4_SAMPLE &x : s) {
        keys += !(x.size & MP4_SIZE_NON_SYNC);
        cts = cts || x.cto != 0;
    }
    if (keys > 0 && keys < n) {
        at = full_open(o, "stss", 0, 0);
        put32(o, (uint32_t)keys);
        for (size_t i = 0; i < n; i++) {
            if (!(s[i].size & MP4_SIZE_NON_SYNC)) {
                // Sample numbers in the table start at 1.
                put32(o, (uint32_t)(i + 1));
            }
        }
        box_close(o, at);
    }
    if (cts) {
        bool negative = false;
        for (const MP4_SAMPLE &x : s) {
            negative = negative || x.cto < 0;
        }
        // Version 1 makes the offsets signed. The bytes written are the same either way; only
        // their reading differs.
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
        // An entry holds until the next one's first chunk, so only changes are written. Chunks of
        // 15, 15 and 12 samples give (1, 15) and (3, 12).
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
        // The non-sync mark shares the size field, so it is masked off here and wherever a size is
        // written.
        same = (s[i].size & ~MP4_SIZE_NON_SYNC) == (s[0].size & ~MP4_SIZE_NON_SYNC);
    }
    at = full_open(o, "stsz", 0, 0);
    put32(o, same ? (s[0].size & ~MP4_SIZE_NON_SYNC) : 0);
    put32(o, (uint32_t)n);
    if (!same) {
        for (const MP4_SAMPLE &x : s) {
            put32(o, x.size & ~MP4_SIZE_NON_SYNC);
        }
    }
    box_close(o, at);
    // stco, or co64 once an offset needs more than 32 bits.
    bool wide = false;
    for (const MP4_CHUNK &c : t.chunks) {
        // Offsets are absolute file positions of media that stays where it is, so they need no
        // shift for the new moov. A single large one turns the whole table into co64.
        wide = wide || c.offset > UINT32_MAX;
    }
    at = full_open(o, wide ? "co64" : "stco", 0, 0);
    put32(o, (uint32_t)t.chunks.size());
    for (const MP4_CHUNK &c : t.chunks) {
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
static void put_stbl(std::string &o, const MP4_BOX &stbl, const MP4_TRACK &t)
{
    size_t at = box_open(o, "stbl");
    MP4_BOX stsd;
    // Of the old table's children only stsd is kept; the others would stand beside the rebuilt
    // ones.
    if (mp4_box_child(stbl, "stsd", &stsd)) {
        copy_box(o, stsd);
    }
    put_sample_tables(o, t);
    box_close(o, at);
}

// Copies the children in their order and rebuilds only two things: mdhd, which gets the new
// duration, and the sample table inside minf.
static void put_mdia(std::string &o, const MP4_BOX &mdia, const MP4_TRACK &t, const MP4_TIMES &tm)
{
    size_t at = box_open(o, "mdia");
    size_t pos = 0;
    MP4_BOX c;
    while (mp4_box_next(mdia, &pos, &c)) {
        if (memcmp(c.type, "mdhd", 4) == 0) {
            MP4_TIME_HEAD h;
            mp4_time_head(c, false, &h);
            put_time_head(o, "mdhd", h, tm.media, false);
        } else if (memcmp(c.type, "minf", 4) == 0) {
            size_t minf = box_open(o, "minf");
            size_t mpos = 0;
            MP4_BOX m;
            bool stbl = false; // a track has one sample table: a second is damage
            while (mp4_box_next(c, &mpos, &m)) {
                if (memcmp(m.type, "stbl", 4) == 0) {
                    if (!stbl) {
                        put_stbl(o, m, t);
                    }
                    stbl = true;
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

// Expects a movie that parse_moov accepted, with the fragments already read in. Durations are
// worked out for all tracks first, because mvhd needs the longest one and may stand before the
// trak boxes. Then the old moov is walked and its boxes are copied, rebuilt or dropped.
std::string mp4_moov_build(const MP4_MOVIE &m)
{
    std::string o;
    size_t moov = box_open(o, "moov");
    uint32_t movie_scale = 1000;
    MP4_BOX mvhd;
    MP4_TIME_HEAD mh = {};
    if (mp4_box_child(m.root, "mvhd", &mvhd) && mp4_time_head(mvhd, false, &mh) &&
        mh.scale_or_id > 0) {
        movie_scale = mh.scale_or_id;
    }
    uint64_t movie_dur = 0;
    std::vector<MP4_TIMES> times;
    for (const MP4_TRACK &t : m.tracks) {
        MP4_TIMES tm = {};
        if (!t.samples.empty()) {
            tm = track_times(t, movie_scale);
            movie_dur = tm.tkhd > movie_dur ? tm.tkhd : movie_dur;
        }
        // Pushed for tracks without samples too, so that times[i] belongs to tracks[i].
        times.push_back(tm);
    }
    size_t pos = 0;
    MP4_BOX c;
    while (mp4_box_next(m.root, &pos, &c)) {
        if (memcmp(c.type, "mvhd", 4) == 0) {
            put_time_head(o, "mvhd", mh, movie_dur, false);
        } else if (memcmp(c.type, "trak", 4) == 0) {
            MP4_BOX tkhd;
            MP4_TIME_HEAD th;
            mp4_box_child(c, "tkhd", &tkhd);
            mp4_time_head(tkhd, true, &th);
            size_t i = 0;
            // The loop has no bound of its own: it relies on parse_moov having stored a track for
            // every trak of this same moov.
            while (m.tracks[i].id != th.scale_or_id) {
                i++;
            }
            const MP4_TRACK &t = m.tracks[i];
            if (t.samples.empty()) {
                continue; // a declared track that never got a sample
            }
            size_t trak = box_open(o, "trak");
            size_t tpos = 0;
            MP4_BOX k;
            while (mp4_box_next(c, &tpos, &k)) {
                if (memcmp(k.type, "tkhd", 4) == 0) {
                    put_time_head(o, "tkhd", th, times[i].tkhd, true);
                    // The new edit list goes right behind tkhd; an old edts is dropped below, so
                    // the two do not meet.
                    put_edts(o, t, times[i]);
                } else if (memcmp(k.type, "mdia", 4) == 0) {
                    put_mdia(o, k, t, times[i]);
                } else if (memcmp(k.type, "edts", 4) != 0) {
                    copy_box(o, k);
                }
            }
            box_close(o, trak);
        } else if (memcmp(c.type, "mvex", 4) != 0) {
            // Everything else, such as udta, is kept as it was. mvex is left out because it
            // announces fragments, which a plain moov must not do.
            copy_box(o, c);
        }
    }
    box_close(o, moov);
    return o;
}
