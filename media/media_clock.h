// Sample times for the writers that stamp samples: the source's timestamps
// laid on the wall clock at the stream's first sample.
#ifndef CASTKEEP_MEDIA_MEDIA_CLOCK_H
#define CASTKEEP_MEDIA_MEDIA_CLOCK_H

#include <stdint.h>

typedef struct {
    uint8_t started;
    uint32_t last_ts; // source timestamp of the last sample
    int64_t last_pts; // its time in the stream's units
    int64_t step;     // distance to the sample before, in those units
} MEDIA_CLOCK;

// The next sample's time, in units of rate per second. wall is the wall
// clock in the same units. The first sample is stamped with wall; later
// ones follow the source's timestamps (32-bit, wrapping), never repeat or
// go back (at least min_step apart), and a source time line that leaves the
// wall clock by more than a second is laid on it again.
int64_t media_clock_next(MEDIA_CLOCK *c, uint32_t ts, int64_t rate, int64_t wall, int64_t min_step);

#endif
