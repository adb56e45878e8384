// FLV tag bodies as RTMP media messages carry them: video tags (H.264 and
// H.265, legacy codec ids and the enhanced FourCC form) with their decoder
// configuration records, audio tags (AAC, G.711) and onMetaData. Pure
// functions over bounded buffers; nothing here touches a socket.
#ifndef CASTKEEP_SOURCES_FLV_TAG_H
#define CASTKEEP_SOURCES_FLV_TAG_H

#include <stdint.h>

#define FLV_PS_MAX 512         // largest parameter set kept, with its start code
#define FLV_SETS_MAX 4096      // all parameter sets of one record, Annex B
#define FLV_AAC_CFG_MAX 32     // largest AudioSpecificConfig kept
#define FLV_TAG_MAX (16 << 20) // largest message RTMP can carry (24-bit length)

// Tag types (the RTMP message types of the same media).
#define FLV_TAG_AUDIO 8
#define FLV_TAG_VIDEO 9
#define FLV_TAG_SCRIPT 18 // a data message: onMetaData

// Video tag kinds.
#define FLV_V_IGNORE 0 // a codec or packet type that is not recorded
#define FLV_V_CONFIG 1 // decoder configuration record
#define FLV_V_FRAME 2  // one access unit of length-prefixed NAL units
#define FLV_V_END 3    // end of sequence

// What a video tag holds; data points into the tag body.
typedef struct {
    int kind;            // FLV_V_*
    int codec;           // VIDEO_CODEC_H264, VIDEO_CODEC_H265, or 0
    int key;             // frame type 1 (a key frame)
    int32_t cts;         // composition time offset, ms
    const uint8_t *data; // the record or the NAL units
    int len;
} FLV_VTAG;

// A decoder configuration record taken apart.
typedef struct {
    int codec;                // VIDEO_CODEC_H264 or VIDEO_CODEC_H265
    int nal_len_size;         // bytes of each NAL unit's length prefix (1..4)
    uint8_t vps[FLV_PS_MAX];  // first VPS (H.265), start code 00 00 00 01 in front
    int vps_len;              // 0 = none
    uint8_t sps[FLV_PS_MAX];  // first SPS
    int sps_len;
    uint8_t pps[FLV_PS_MAX];  // first PPS
    int pps_len;
    uint8_t sets[FLV_SETS_MAX]; // every set of the record in order, Annex B
    int sets_len;
} FLV_VCFG;

// Audio tag kinds.
#define FLV_A_IGNORE 0 // a format that is not recorded (MP3, Speex, ...)
#define FLV_A_CONFIG 1 // AAC AudioSpecificConfig
#define FLV_A_FRAME 2  // one AAC access unit or one block of G.711 samples

typedef struct {
    int kind;            // FLV_A_*
    int codec;           // AUDIO_CODEC_G711A, AUDIO_CODEC_G711U, AUDIO_CODEC_AAC or 0
    int format;          // the FLV sound format (high four bits)
    int channels;        // from the sound type bit: 1 or 2
    const uint8_t *data; // payload after the tag's header bytes
    int len;
} FLV_ATAG;

// Values of an onMetaData message; 0 where the message names none.
typedef struct {
    int width, height;
    double framerate;
    int video_codec;  // VIDEO_CODEC_* from videocodecid (7, 12 or "hvc1"/"avc1")
    int audio_codec;  // AUDIO_CODEC_* from audiocodecid (7, 8, 10)
    int sample_rate;  // audiosamplerate
    int channels;     // from stereo: 1 or 2
    int has_video;    // a videocodecid was named
    int has_audio;    // an audiocodecid was named
} FLV_META;

// Reads a video tag's header; -1 when the body is too short for it.
int flv_video_tag(const uint8_t *body, int len, FLV_VTAG *tag);
// Takes a configuration record of codec apart into cfg; -1 (cfg untouched
// in its sets) when the record is truncated or not one.
int flv_video_config(int codec, const uint8_t *rec, int len, FLV_VCFG *cfg);
// Bytes the Annex B form of a run of length-prefixed NAL units needs, or -1
// when a length runs past the end or is zero.
int flv_annexb_size(const uint8_t *p, int len, int nal_len_size);
// Writes the units as Annex B into out (flv_annexb_size bytes); a unit that
// already starts with a start code is copied as it stands. Returns the
// bytes written, or -1 as flv_annexb_size.
int flv_annexb_write(const uint8_t *p, int len, int nal_len_size, uint8_t *out);

// Reads an audio tag; -1 when too short.
int flv_audio_tag(const uint8_t *body, int len, FLV_ATAG *tag);
// Sample rate and channels of an AudioSpecificConfig; -1 when unreadable.
int flv_aac_config(const uint8_t *cfg, int len, int *rate, int *channels);

// Reads an AMF0 data message (onMetaData, or @setDataFrame onMetaData):
// every object or ECMA array at the top level is walked for the known
// names. -1 when the message is not well-formed AMF0.
int flv_metadata(const uint8_t *body, int len, FLV_META *meta);

// Whether a command message's AMF0 body (the values after the message
// type's own bytes) may be handed to a reader that recurses: false when
// its values nest deeper than a command ever does or switch to AMF3
// (whose objects nest the same way). Malformed bodies are true: they end
// a recursive reader early, as any truncated message does.
bool flv_amf_nesting_ok(const uint8_t *body, int len);

#endif
