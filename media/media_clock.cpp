// This file implements the sample clock shared by the MP4 and MPEG-TS
// writers.
#include "media/media_clock.h"

#include "base/sys_os.h"

int64_t media_clock_next(MEDIA_CLOCK *c, uint32_t ts, int64_t rate, int64_t wall, int64_t min_step)
{
    if (!c->started) {
        c->started = 1;
        c->last_pts = wall;
        c->line_pts = wall;
        c->last_ts = ts;
        return wall;
    }
    // Samples follow the source's time line, not the last sample's time: a
    // sample pushed on to keep the least step (stamps in whole ms give AAC
    // frames of 21, 21 and 22 ms) does not push the ones after it, which
    // would stretch the sound by a frame every few and part it from the
    // pictures.
    int64_t step = (int32_t)(ts - c->last_ts);
    int64_t pts = c->line_pts + step;
    bool relaid = false, jumped = false;
    // A time line that jumped, or fell behind the wall clock (the source
    // went quiet while its time ran on), is laid on the wall clock again.
    // One that runs ahead of it step by step is a backlog coming in a burst
    // (a server that was stalled): its samples keep the source's spacing,
    // never a wall clock that cannot tell them apart.
    if (step > MEDIA_CLOCK_SLACK * rate || step < -MEDIA_CLOCK_SLACK * rate ||
        wall - pts > MEDIA_CLOCK_SLACK * rate) {
        pts = wall;
        relaid = jumped = true;
        if (c->grid && c->step > 0 && wall > c->last_pts) {
            pts = c->last_pts + (wall - c->last_pts + c->step / 2) / c->step * c->step;
        }
    }
    // Never back, and after a jump or a step back (an encoder restarted
    // behind a relay) at least one true interval on: laid on a wall clock
    // that is just past the last sample (the file's time ran a little
    // ahead of it), or behind it, two pictures would be a tick apart,
    // which players and ffmpeg read as one time. A repeated stamp takes the
    // least step.
    int64_t least = (relaid || step < 0) && c->step > min_step ? c->step : min_step;
    int64_t line = pts;
    if (pts < c->last_pts + least) {
        pts = c->last_pts + least;
        relaid = true;
    }
    // The time line goes on from where the source put this sample, unless
    // it was laid anew or stepped back (it goes on from here then, as the
    // samples after it do), or the samples ran far ahead of it (a source
    // whose stamps come too close), so that a later gap is not swallowed.
    c->line_pts = jumped || step < 0 || pts - line > rate / 4 ? pts : line;
    // The distance to a sample laid anew (the source's time line jumped)
    // is no sample interval: the step stays the last true one. A second or
    // more is one where it repeats (a camera of one picture a second or
    // slower), not where it stands alone (pictures lost).
    int64_t d = pts - c->last_pts;
    if (!relaid && (d < rate || (d - c->interval <= d / 8 && c->interval - d <= d / 8))) {
        c->step = d;
    }
    c->interval = relaid ? 0 : d;
    c->last_pts = pts;
    c->last_ts = ts;
    return pts;
}

int64_t media_clock_age(uint32_t ts, int rate)
{
    int64_t age = (int32_t)(get_clock_ts(rate) - ts);
    return age > -10 * (int64_t)rate && age < 10 * (int64_t)rate ? age : 0;
}

int64_t media_taken_age_us(const MEDIA_TAKEN *t)
{
    return t->set ? media_clock_age(t->at, 90000) * 100 / 9 : 0;
}

uint32_t media_taken_ms(const MEDIA_TAKEN *t)
{
    return sys_os_get_ms() - (uint32_t)(int32_t)(media_taken_age_us(t) / 1000);
}

uint32_t media_duration_ms(bool has_video, uint32_t v_s, uint32_t v_e, bool has_audio,
                           uint32_t a_s, uint32_t a_e)
{
    uint32_t d = has_video ? v_e - v_s : 0;
    if (has_audio && a_e - a_s > d) {
        d = a_e - a_s;
    }
    return d;
}
