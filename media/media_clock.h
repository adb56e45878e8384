// Sample times for the writers that stamp samples: the source's timestamps
// laid on the wall clock at the stream's first sample.
#ifndef CASTKEEP_MEDIA_MEDIA_CLOCK_H
#define CASTKEEP_MEDIA_MEDIA_CLOCK_H

#include <stdint.h>

// Seconds a source's time line may stray from the wall clock before it is
// laid on it again: sources deliver audio in blocks of up to a second.
#define MEDIA_CLOCK_SLACK 3

typedef struct {
    uint8_t started;
    uint32_t last_ts; // source timestamp of the last sample
    int64_t last_pts; // its time in the stream's units
    int64_t line_pts; // where the source's time line put it (last_pts may lie a little after)
    int64_t step;     // the last interval between samples that followed the source, in those units
    int64_t interval; // the last distance between two samples, whatever it was
    uint8_t grid;     // pictures: a time line laid anew keeps whole intervals from the last one
} MEDIA_CLOCK;

// The next sample's time, in units of rate per second. wall is the wall
// clock in the same units. The first sample is stamped with wall; later
// ones follow the source's timestamps (32-bit, wrapping), never repeat or
// go back (at least min_step apart); a source time line that jumps by more
// than MEDIA_CLOCK_SLACK seconds, or falls behind the wall clock by more, is
// laid on it again (one that runs ahead, a backlog in a burst, is not).
// With grid set, it is laid on the whole number of intervals from the last
// sample nearest the wall clock: tools that guess a frame rate from the
// times (ffmpeg does) then still find the camera's.
int64_t media_clock_next(MEDIA_CLOCK *c, uint32_t ts, int64_t rate, int64_t wall, int64_t min_step);

// For timestamps that are get_clock_ts(rate) stamps: how long ago (in
// units of rate) the sample stamped ts was taken, below 0 for a time a
// little ahead; 0 when ts is more than 10 seconds off now.
int64_t media_clock_age(uint32_t ts, int rate);

// A picture's time of taking as a source gives it: a get_clock_ts(90000)
// stamp, set says one is given.
typedef struct {
    uint32_t at;
    uint8_t set;
} MEDIA_TAKEN;

// How long ago (µs, below 0 for a time a little ahead) the picture was
// taken; 0 when no time is given or it is more than 10 s off now.
int64_t media_taken_age_us(const MEDIA_TAKEN *t);

// When the picture was taken on the sys_os_get_ms clock: now, less its
// age. A source that hands pictures on in bunches still gives the files
// the spans (and so the switches and rates) of its pictures' clock.
uint32_t media_taken_ms(const MEDIA_TAKEN *t);

// A recording's duration in ms: the longer of its video span and its audio
// span (each on the sys_os_get_ms clock, from the first to the latest
// frame; pictures by when they were taken, see media_taken_ms).
uint32_t media_duration_ms(bool has_video, uint32_t v_s, uint32_t v_e, bool has_audio,
                           uint32_t a_s, uint32_t a_e);

#endif
