// The media side of the RTMP source: FLV tags of a connection's media
// messages turned into access units and audio frames, the ready events sent
// once the configurations are known, and the tag clock. Used by the
// receive loop in rtmp_client.cpp only; rtmp_media_message is in
// rtmp_client.h for tests.
#ifndef CASTKEEP_SOURCES_RTMP_MEDIA_H
#define CASTKEEP_SOURCES_RTMP_MEDIA_H

#include "sources/rtmp_client.h"

// Forgets what the last connection learnt about the stream (codecs,
// configurations, metadata, the clock, frames held).
void rtmp_media_reset(CRtmpClient *c);
// Frees the frames held for the ready events.
void rtmp_media_free_held(CRtmpClient *c);
// An aggregate message (FLV tags back to back) whose first tag is stamped
// ts; 0 go on, -1 end the connection.
int rtmp_media_aggregate(CRtmpClient *c, const uint8_t *p, int len, uint32_t ts);

// Implemented in rtmp_client.cpp: an event, and a frame handed to the
// core, each through the hooks under their lock.
void rtmp_notify(CRtmpClient *c, int event);
int rtmp_deliver(CRtmpClient *c, bool video, uint8_t *data, int len, int64_t ms);

#endif
