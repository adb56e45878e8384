// The audio codecs of the sources, as the recording core and the writers
// name them (no FFmpeg needed to name one).
#ifndef CASTKEEP_MEDIA_AUDIO_IDS_H
#define CASTKEEP_MEDIA_AUDIO_IDS_H

#define AUDIO_CODEC_NONE 0
#define AUDIO_CODEC_G711A 1
#define AUDIO_CODEC_G711U 2
#define AUDIO_CODEC_G726 3
#define AUDIO_CODEC_AAC 4
#define AUDIO_CODEC_G722 5
#define AUDIO_CODEC_OPUS 6

#endif
