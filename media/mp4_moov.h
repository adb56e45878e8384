// The plain moov of a finished MP4, built from the sample tables the
// in-place finish reads back from a fragmented file, and the views both
// read ISO boxes through. Shared by mp4_finish.cpp and mp4_moov.cpp only.
#ifndef CASTKEEP_MEDIA_MP4_MOOV_H
#define CASTKEEP_MEDIA_MP4_MOOV_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#define MP4_SIZE_NON_SYNC 0x80000000u // MP4_SAMPLE.size: not a sync sample

// One sample read back from a fragment: 12 bytes, so a recording's table
// stays small (an hour of 25 fps video with AAC is about 3 MB).
struct MP4_SAMPLE {
    uint32_t size;  // bytes, MP4_SIZE_NON_SYNC set for a non-sync sample
    uint32_t delta; // decoding time to the next sample; the last one's own duration
    int32_t cto;    // composition time offset
};

// The samples of one trun: contiguous in the file.
struct MP4_CHUNK {
    uint64_t offset; // of the chunk's first byte in the file
    uint32_t count;  // samples in it
};

// A track of the fragmented file and what its fragments hold.
struct MP4_TRACK {
    uint32_t id;                                    // track_ID
    uint32_t timescale;                             // mdhd time scale
    uint32_t def_sdi, def_dur, def_size, def_flags; // trex defaults
    bool aac, opus;                                 // sample entry kind
    bool started;                                   // a sample was read
    uint64_t first_dts;                             // decoding time of the first sample
    uint64_t last_dts;                              // and of the last
    uint64_t next_dts;                              // after the last sample
    std::vector<MP4_SAMPLE> samples;                // in decoding order
    std::vector<MP4_CHUNK> chunks;                  // in file order
};

// A top-level box of the file.
struct MP4_FILE_BOX {
    uint64_t off;  // of the box header in the file
    uint64_t size; // whole box
    uint32_t hdr;  // header bytes
    char type[5];  // NUL-terminated
};

// A box inside a buffer; valid while the buffer is.
struct MP4_BOX {
    const uint8_t *p; // the box
    size_t size;      // whole box
    size_t hdr;       // header bytes
    char type[5];
};

// Time fields of an mvhd, tkhd or mdhd: version 0 holds them in 32 bits,
// version 1 in 64.
struct MP4_TIME_HEAD {
    uint8_t version;
    uint32_t flags;
    uint64_t ctime, mtime;
    uint32_t scale_or_id; // mvhd/mdhd time scale; tkhd track_ID
    const uint8_t *rest;  // the fields after duration, in the box
    size_t rest_len;      // their length
};

// The fragmented file as read back. It owns its copy of the moov; root
// points into it.
struct MP4_MOVIE {
    std::vector<uint8_t> moov;       // the fragmented moov, read whole
    MP4_BOX root = {};               // a view of it
    std::vector<MP4_TRACK> tracks;   // in the moov's order
    std::vector<MP4_FILE_BOX> mdats; // in file order
    size_t mvex_at = 0;              // of the mvex box within the moov
    uint64_t cut_mdat = 0;           // an mdat the end of the file cut short, 0 none
    bool past_cut = false;           // a sample past the end of the file was met
};

// The box at the front of [p, p + left); false when no whole box is there.
bool mp4_box_read(const uint8_t *p, size_t left, MP4_BOX *b);
// Walks the children of a box: for (MP4_BOX c; mp4_box_next(parent, &pos, &c);).
bool mp4_box_next(const MP4_BOX &parent, size_t *pos, MP4_BOX *c);
// The first child of the given type.
bool mp4_box_child(const MP4_BOX &parent, const char *type, MP4_BOX *out);
// The time fields of an mvhd, mdhd or (tkhd set) tkhd; false when the box is
// too short or of an unknown version.
bool mp4_time_head(const MP4_BOX &b, bool tkhd, MP4_TIME_HEAD *t);
// The plain moov for the movie: its boxes as they were, durations and an
// edit list from the samples, the sample tables rebuilt, no mvex. Every
// track with samples is described; tracks without are left out.
std::string mp4_moov_build(const MP4_MOVIE &m);

#endif
