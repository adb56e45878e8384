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

#include <new>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/util.h"
#include "media/mp4_moov.h"

#define FIN_BOX_MAX (64u << 20)  // largest moov or moof read back
#define FIN_TRUN_MAX 1000000u    // most samples one trun may declare
#define FIN_NON_SYNC 0x00010000u // sample_is_non_sync_sample

static const char *g_fn = "mp4_finish_in_place";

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

static MP4_TRACK *track_by_id(MP4_MOVIE &m, uint32_t id)
{
    for (MP4_TRACK &t : m.tracks) {
        if (t.id == id) {
            return &t;
        }
    }
    return NULL;
}

// Reads the tracks and their fragment defaults from the fragmented moov.
static const char *parse_moov(MP4_MOVIE &m)
{
    if (!mp4_box_read(m.moov.data(), m.moov.size(), &m.root)) {
        return "moov unreadable";
    }
    MP4_BOX c, mvex;
    size_t pos = 0;
    while (mp4_box_next(m.root, &pos, &c)) {
        if (memcmp(c.type, "trak", 4) != 0) {
            continue;
        }
        MP4_BOX tkhd, mdia, mdhd, minf, stbl, stsd;
        MP4_TIME_HEAD th, mh;
        if (!mp4_box_child(c, "tkhd", &tkhd) || !mp4_time_head(tkhd, true, &th) ||
            !mp4_box_child(c, "mdia", &mdia) || !mp4_box_child(mdia, "mdhd", &mdhd) ||
            !mp4_time_head(mdhd, false, &mh) || mh.scale_or_id == 0 ||
            !mp4_box_child(mdia, "minf", &minf) || !mp4_box_child(minf, "stbl", &stbl) ||
            !mp4_box_child(stbl, "stsd", &stsd) || stsd.size < stsd.hdr + 16) {
            return "track description incomplete";
        }
        if (track_by_id(m, th.scale_or_id) != NULL) {
            return "two tracks with one id";
        }
        MP4_TRACK t = {};
        t.id = th.scale_or_id;
        t.timescale = mh.scale_or_id;
        const uint8_t *entry = stsd.p + stsd.hdr + 8;
        t.aac = memcmp(entry + 4, "mp4a", 4) == 0;
        t.opus = memcmp(entry + 4, "Opus", 4) == 0;
        m.tracks.push_back(t);
    }
    MP4_TIME_HEAD mh;
    if (!mp4_box_child(m.root, "mvhd", &c) || !mp4_time_head(c, false, &mh) ||
        mh.scale_or_id == 0) {
        return "movie header missing";
    }
    if (!mp4_box_child(m.root, "mvex", &mvex)) {
        return "not fragmented";
    }
    m.mvex_at = (size_t)(mvex.p - m.moov.data());
    // What follows the mvex stands at the top level for a while during the
    // finish: descriptions of the movie there would be read as its own.
    pos = m.mvex_at - m.root.hdr + mvex.size;
    while (mp4_box_next(m.root, &pos, &c)) {
        if (memcmp(c.type, "udta", 4) != 0 && memcmp(c.type, "meta", 4) != 0 &&
            memcmp(c.type, "free", 4) != 0 && memcmp(c.type, "skip", 4) != 0) {
            return "moov holds more than metadata after its mvex";
        }
    }
    pos = 0;
    while (mp4_box_next(mvex, &pos, &c)) {
        if (memcmp(c.type, "trex", 4) != 0 || c.size < c.hdr + 24) {
            continue;
        }
        const uint8_t *p = c.p + c.hdr;
        MP4_TRACK *t = track_by_id(m, rb32(p + 4));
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
static bool in_mdat(const MP4_MOVIE &m, uint64_t off, uint64_t len)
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
    const MP4_FILE_BOX &b = m.mdats[lo];
    return off >= b.off + b.hdr && len <= b.off + b.size - off;
}

// Appends a sample decoded at dts; the previous sample's delta becomes the
// distance to it.
static const char *add_sample(MP4_TRACK *t, uint64_t dts, uint32_t size, uint32_t dur,
                              uint32_t flags, int32_t cto)
{
    if (size & MP4_SIZE_NON_SYNC) {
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
    MP4_SAMPLE s = {size | ((flags & FIN_NON_SYNC) ? MP4_SIZE_NON_SYNC : 0u), dur, cto};
    t->samples.push_back(s);
    t->last_dts = dts;
    t->next_dts = dts + dur;
    return NULL;
}

static const char *parse_trun(MP4_MOVIE &m, MP4_TRACK *t, const MP4_BOX &b, uint64_t base,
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
    if (per == 0 && count > 0 && tf_size == 0) {
        return "trun of empty samples"; // nothing bounds their count by the file
    }
    uint64_t start = *cursor, bytes = 0;
    uint32_t added = 0;
    for (uint32_t i = 0; i < count && !m.past_cut; i++) {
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
        if (!in_mdat(m, start, bytes + size)) {
            if (m.cut_mdat == 0 || start < m.cut_mdat) {
                return "sample data outside the mdat boxes";
            }
            m.past_cut = true; // this and every later sample were never written
            break;
        }
        const char *err = add_sample(t, *dts, size, dur, sflags, cto);
        if (err != NULL) {
            return err;
        }
        *dts += dur;
        bytes += size;
        added++;
    }
    if (added > 0) {
        t->chunks.push_back(MP4_CHUNK{start, added});
    }
    *cursor = start + bytes;
    return NULL;
}

static const char *parse_moof(MP4_MOVIE &m, const uint8_t *buf, size_t len, uint64_t moof_off)
{
    MP4_BOX moof, traf;
    if (!mp4_box_read(buf, len, &moof)) {
        return "moof unreadable";
    }
    uint64_t implicit = moof_off; // where a traf's data begins without an explicit base
    size_t pos = 0;
    while (mp4_box_next(moof, &pos, &traf)) {
        if (memcmp(traf.type, "traf", 4) != 0) {
            continue;
        }
        MP4_BOX tfhd, c;
        if (!mp4_box_child(traf, "tfhd", &tfhd) || tfhd.size < tfhd.hdr + 8) {
            return "traf without tfhd";
        }
        const uint8_t *p = tfhd.p + tfhd.hdr, *end = tfhd.p + tfhd.size;
        uint32_t flags = rb32(p) & 0xFFFFFFu;
        MP4_TRACK *t = track_by_id(m, rb32(p + 4));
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
        if (mp4_box_child(traf, "tfdt", &c) && c.size >= c.hdr + 8) {
            const uint8_t *q = c.p + c.hdr;
            if (q[0] == 1 && c.size >= c.hdr + 12) {
                dts = rb64(q + 4);
            } else {
                dts = rb32(q + 4);
            }
        }
        // Times are added up in 64 bits: a fragment that starts past any
        // recording's length (2^60 ticks: millennia) is damage.
        if (dts > (1ull << 60)) {
            return "fragment decode time out of range";
        }
        uint64_t cursor = base;
        size_t tpos = 0;
        while (mp4_box_next(traf, &tpos, &c)) {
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

// ---- the file ----

// Reads the top-level boxes. A fragment cut short at the end of the file
// (a write that failed or was cut off inside its moof, or before its
// mdat) sets *tail to where it begins: the file is read as ending there.
static const char *scan_file(int fd, uint64_t file_size, MP4_MOVIE &m, MP4_FILE_BOX *moov,
                             std::vector<MP4_FILE_BOX> &moofs, uint64_t *tail)
{
    bool have_moov = false;
    uint64_t last = 0; // offset of the last box read
    for (uint64_t off = 0; off < file_size;) {
        uint8_t h[16];
        size_t want = file_size - off >= 16 ? 16 : (size_t)(file_size - off);
        if (want < 8 && have_moov) {
            *tail = off; // a box header cut short
            break;
        }
        if (want < 8 || !read_all(fd, h, want, off)) {
            return "truncated box header";
        }
        MP4_FILE_BOX b = {};
        b.off = off;
        b.size = rb32(h);
        b.hdr = 8;
        memcpy(b.type, h + 4, 4);
        if (b.size == 1) {
            if (want < 16) {
                if (have_moov) {
                    *tail = off;
                    break;
                }
                return "truncated box header";
            }
            b.size = rb64(h + 8);
            b.hdr = 16;
        } else if (b.size == 0) {
            return "box open to the end of the file";
        }
        if (b.size < b.hdr) {
            return "box smaller than its header";
        }
        if (b.size > file_size - off && have_moov && memcmp(b.type, "moof", 4) == 0) {
            *tail = off;
            break;
        }
        last = off;
        if (b.size > file_size - off) {
            // A recording cut short (a failed write): its last mdat ends
            // with the file, and the samples past it are left out.
            if (memcmp(b.type, "mdat", 4) != 0 || b.hdr != 8 || file_size - off > UINT32_MAX) {
                return "box beyond the end of the file";
            }
            b.size = file_size - off;
            m.cut_mdat = off;
        }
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
    if (!moofs.empty() && moofs.back().off == last) {
        *tail = last; // a moof whose samples never followed
        moofs.pop_back();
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

static const char *read_fragments(int fd, MP4_MOVIE &m, const std::vector<MP4_FILE_BOX> &moofs)
{
    std::vector<uint8_t> buf;
    for (const MP4_FILE_BOX &b : moofs) {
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
    for (const MP4_TRACK &t : m.tracks) {
        if (!t.samples.empty()) {
            return NULL;
        }
    }
    return "no samples";
}

// A header write of the finish.
struct FinStep {
    uint64_t off;  // of the box
    uint32_t size; // new size field; 0 keeps it and changes only the type
};

// Reads the file and lays out the finish: the size to set on an mdat cut
// short (fix->size 0: none), the plain moov to append at *end and the
// headers to turn into free space, in order. Allocation failures are
// caught here, before anything is written.
static const char *finish_plan(int fd, FinStep *fix, std::string *plain,
                               std::vector<FinStep> *steps, uint64_t *end, uint64_t *cut_frag,
                               uint64_t *tail)
{
    try {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            return "fstat failed";
        }
        *end = (uint64_t)st.st_size;
        MP4_MOVIE m;
        MP4_FILE_BOX moov = {};
        std::vector<MP4_FILE_BOX> moofs;
        const char *why = scan_file(fd, *end, m, &moov, moofs, tail);
        if (why == NULL) {
            why = read_fragments(fd, m, moofs);
        }
        if (why != NULL) {
            return why;
        }
        if (*tail != 0) {
            *end = *tail;
        }
        *plain = mp4_moov_build(m);
        if (m.cut_mdat != 0) {
            *fix = FinStep{m.cut_mdat, (uint32_t)(*end - m.cut_mdat)};
            // Where the fragment cut short begins: its moof.
            for (const MP4_FILE_BOX &b : moofs) {
                if (b.off < m.cut_mdat) {
                    *cut_frag = b.off;
                }
            }
        }
        // The old moov becomes free space up to its mvex, which stands alone,
        // so that readers meeting the moof boxes before the new moov know
        // their tracks' defaults and pass them over; then the moof boxes
        // become free space, and last the old moov wholly.
        steps->reserve(moofs.size() + 2);
        steps->push_back(FinStep{moov.off, (uint32_t)m.mvex_at});
        for (const MP4_FILE_BOX &b : moofs) {
            steps->push_back(FinStep{b.off, 0});
        }
        steps->push_back(FinStep{moov.off, (uint32_t)moov.size});
        return NULL;
    } catch (const std::bad_alloc &) {
        return "out of memory";
    }
}

int mp4_finish_in_place(const char *path, int max_writes)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        log_print(LOG_ERROR, "%s, cannot open %s", g_fn, path);
        return MP4_FINISH_UNSUITABLE;
    }
    std::string plain;
    std::vector<FinStep> steps;
    FinStep fix = {0, 0};
    uint64_t end = 0, cut_frag = 0, tail = 0;
    const char *why = finish_plan(fd, &fix, &plain, &steps, &end, &cut_frag, &tail);
    if (why != NULL) {
        log_print(LOG_WARN, "%s, %s: %s", g_fn, path, why);
        close(fd);
        return MP4_FINISH_UNSUITABLE;
    }
    // The plain moov goes after everything and reaches the disk before any
    // old box changes: until then the file is the fragmented one (readers
    // take its first moov); from then on every step leaves a file that
    // plays through the new moov.
    int writes = 0;
    if (tail != 0 && (max_writes < 0 || writes++ < max_writes)) {
        // A fragment cut short in its header: readers refuse the file
        // while it ends so. It goes; the whole fragments stay.
        if (ftruncate(fd, (off_t)tail) != 0) {
            log_print(LOG_ERROR, "%s, %s: cannot remove the fragment cut short", g_fn, path);
            close(fd);
            return MP4_FINISH_FAILED;
        }
        log_print(LOG_WARN, "%s, %s: a fragment cut short at %llu bytes removed", g_fn, path,
                  (unsigned long long)tail);
    }
    if (fix.size > 0 && (max_writes < 0 || writes++ < max_writes)) {
        // The cut mdat ends where the file does: a whole box for the moov
        // to follow. Readers of the fragmented file see no difference.
        uint8_t size[4];
        wb32(size, fix.size);
        if (!write_all(fd, size, 4, fix.off)) {
            log_print(LOG_ERROR, "%s, %s: closing the cut mdat failed", g_fn, path);
            close(fd);
            return MP4_FINISH_FAILED;
        }
        log_print(LOG_WARN, "%s, %s: cut short at %llu bytes, finished with what was written", g_fn,
                  path, (unsigned long long)end);
    }
    if (max_writes < 0 || writes++ < max_writes) {
        if (!write_all(fd, plain.data(), plain.size(), end) || fsync(fd) != 0) {
            log_print(LOG_ERROR, "%s, %s: appending the index failed", g_fn, path);
            if (cut_frag != 0 && ftruncate(fd, (off_t)cut_frag) == 0 && fsync(fd) == 0) {
                // No room (a full disk): the fragment cut short goes, or the
                // file, left fragmented, would list samples it does not
                // hold. What it frees may make room for the index of the
                // fragments that are whole.
                log_print(LOG_WARN, "%s, %s: the fragment cut short removed from %llu bytes on",
                          g_fn, path, (unsigned long long)cut_frag);
                close(fd);
                return mp4_finish_in_place(path, max_writes);
            }
            if (ftruncate(fd, (off_t)end) != 0 || fsync(fd) != 0) {
                log_print(LOG_ERROR, "%s, %s: cannot cut the partial index", g_fn, path);
            }
            close(fd);
            return MP4_FINISH_FAILED;
        }
    }
    int ret = MP4_FINISH_OK;
    for (const FinStep &h : steps) {
        if (max_writes >= 0 && writes++ >= max_writes) {
            break;
        }
        uint8_t hdr[8];
        wb32(hdr, h.size);
        memcpy(hdr + 4, "free", 4);
        bool ok = h.size > 0 ? write_all(fd, hdr, 8, h.off) : write_all(fd, hdr + 4, 4, h.off + 4);
        if (!ok) {
            log_print(LOG_ERROR, "%s, %s: freeing an old header failed", g_fn, path);
            ret = MP4_FINISH_FAILED;
            break;
        }
    }
    if (fsync(fd) != 0 && ret == MP4_FINISH_OK) {
        log_print(LOG_ERROR, "%s, %s: fsync failed", g_fn, path);
        ret = MP4_FINISH_FAILED;
    }
    close(fd);
    return ret;
}
