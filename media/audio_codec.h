// Audio re-encoding with FFmpeg: a decoder for the sources' audio codecs
// (G.711, G.726, G.722, AAC, Opus) and an encoder that gathers decoded
// samples into whole encoder frames and hands each encoded packet to its
// callbacks. The recording core chains them to turn audio a container
// cannot hold into AAC.
#ifndef CASTKEEP_MEDIA_AUDIO_CODEC_H
#define CASTKEEP_MEDIA_AUDIO_CODEC_H

#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswresample/swresample.h>
}

#include "base/sys_os.h"
#include "media/audio_ids.h"

#define AENC_BUFFER_FRAMES 64 // encoder frames the sample buffers hold

// Program audio codec → FFmpeg codec id (AV_CODEC_ID_NONE for others).
enum AVCodecID audio_codec_id(int codec);
// The encoder's bit rate when none is asked for (bit/s).
int audio_default_bitrate(int codec, int rate, int channels);

// avcodec_open2 / avcodec_close under one process-wide lock.
int avcodec_thread_open(AVCodecContext *ctx, const AVCodec *codec, AVDictionary **options);
void avcodec_thread_close(AVCodecContext *ctx);

typedef struct {
    int src_samplerate;
    int src_channels;
    int src_samplefmt; // AVSampleFormat
    int codec;         // program code of the output
    int dst_samplerate;
    int dst_channels;
    int bitrate;       // kbit/s, 0 automatic
    int dst_samplefmt; // AVSampleFormat
} AENC_PARAMS;

typedef void (*AUDIO_FRAME_CB)(AVFrame *frame, void *user);
// One encoded packet: data, length, samples of the frame that produced it
// (0 while flushing), user.
typedef void (*AUDIO_PACKET_CB)(uint8_t *data, int len, int samples, void *user);

class CAudioDecoder
{
public:
    // The methods are virtual: a program that loads this code as a module
    // calls them through the object, not by name.
    CAudioDecoder();
    virtual ~CAudioDecoder();
    virtual bool init(enum AVCodecID codec_id, int sample_rate, int channels, int bits);
    // One packet; pts is AV_NOPTS_VALUE when the source gives none.
    virtual bool decode(const uint8_t *data, int len, int64_t pts);
    virtual void flush();
    virtual void uninit();
    virtual void setCallback(AUDIO_FRAME_CB cb, void *user);

private:
    void deliver(AVFrame *frame);

    bool m_bInited;
    int m_nSamplerate;
    int m_nChannels;
    const AVCodec *m_pCodec;
    AVCodecContext *m_pContext;
    AVFrame *m_pFrame;
    AVFrame *m_pResampledFrame;
    SwrContext *m_pSwrCtx;
    enum AVSampleFormat m_nDstFormat;
    AUDIO_FRAME_CB m_pCallback;
    void *m_pUserdata;
};

class CAudioEncoder
{
public:
    CAudioEncoder(); // virtual methods, as CAudioDecoder's
    virtual ~CAudioEncoder();
    virtual bool init(const AENC_PARAMS *params);
    // Takes one decoded frame; returns the result of the last encode (1
    // when nothing was due), 0 when not initialised or on a failure.
    virtual int pushFrame(AVFrame *frame);
    virtual void addCallback(AUDIO_PACKET_CB cb, void *user);
    virtual bool getExtraData(uint8_t **data, int *len);
    virtual void flush();
    virtual void uninit();
    // Presentation time (in samples, from the first sample taken) of the
    // packet being delivered to the callbacks; the encoder's priming makes
    // the first one negative.
    int64_t packetPts() const { return m_pPacket != NULL ? m_pPacket->pts : 0; }
    int frameSize() const { return m_pContext != NULL ? m_pContext->frame_size : 0; }

private:
    int bufferFrame(AVFrame *frame);
    int encodeInternal(AVFrame *frame);

    enum AVCodecID m_nCodecId;
    bool m_bInited;
    AENC_PARAMS m_EncodeParams;
    AVCodecContext *m_pCodecCtx;
    AVCodecContext *m_pContext; // the same context, for the accessors
    AVFrame *m_pFrame;
    AVFrame *m_pResampleFrame;
    SwrContext *m_pSwrCtx;
    struct {
        uint8_t *data[2];
        int size[2];
        int tlen;
    } m_AudioBuffer;
    int m_nSamples;
    int64_t m_nNextPts; // samples handed to the codec so far
    AVPacket *m_pPacket;
    SYS_HANDLE m_pMutex;
    struct CallbackNode {
        AUDIO_PACKET_CB cb;
        void *user;
        CallbackNode *next;
    } *m_pCallbacks;
};

#endif
