// The MP4 writer's own helpers shared by its files (mp4_write.cpp,
// mp4_remux.cpp); not for its callers.
#ifndef CASTKEEP_MEDIA_MP4_INT_H
#define CASTKEEP_MEDIA_MP4_INT_H

#include <stddef.h>

struct AVFormatContext;
struct AVDictionary;

// The muxer options of a fragmented file, written as it grows or made
// from a closed one.
void mp4_frag_opts(AVFormatContext *oc, AVDictionary **opts);
// FFmpeg's text for an error code, in buf.
const char *mp4_av_err(int err, char *buf, size_t size);

#endif
