// The SRT source's frames from its transport stream: which streams of the
// program map are recorded, the access units and ADTS frames made from
// their PES, and the stamps the core gets. Used by sources/srt_client.cpp;
// srt_feed and srt_on_pes are in sources/srt_client.h.
#ifndef CASTKEEP_SOURCES_TS_FRAMES_H
#define CASTKEEP_SOURCES_TS_FRAMES_H

#include "sources/srt_client.h"

// A new connection: every stream, parameter set and time is learnt again
// and the demultiplexer starts clean.
void srt_frames_reset(CSrtClient *c);
// The demultiplexer's question for every stream a PMT lists (TS_STREAM_CB):
// the first video and the first AAC stream are gathered.
bool srt_want_stream(int type, int pid, void *user);
// An event to the core under the hooks' lock (sources/srt_client.cpp).
void srt_notify(CSrtClient *c, int event);

#endif
