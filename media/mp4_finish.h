// Finishing a fragmented MP4 in place: the sample tables are read back
// from the fragment headers, a plain moov pointing into the existing mdat
// boxes is appended, and the old moov and every moof become free space.
// The media is neither read nor copied, so the cost follows the index, not
// the file's size; the file stays playable whenever the work is cut off.
#ifndef CASTKEEP_MEDIA_MP4_FINISH_H
#define CASTKEEP_MEDIA_MP4_FINISH_H

#define MP4_FINISH_OK 0          // the file is a plain MP4
#define MP4_FINISH_UNSUITABLE -1 // not a fragmented MP4 this can finish; left unchanged
#define MP4_FINISH_FAILED -2     // a write failed; the file is left playable

// A recording cut short by a failed write is finished with the samples
// written whole: a fragment cut short inside its moof (or before its mdat)
// is cut off, or its last mdat is closed at the end of the file first.
// The writes, in order: [the cut fragment removed;] [that mdat's size;] the new moov appended (then
// synced); the old moov turned into free space up to its mvex; each moof turned into free space;
// the old moov wholly free space (then synced). A crash between any two of
// them leaves a file that plays whole: as the fragmented file before the
// second write, through the new moov from then on.
// max_writes: how many of these writes to do (tests cut the finish short
// with it); negative for all.
int mp4_finish_in_place(const char *path, int max_writes);

#endif
