// This file implements the audio decoder and encoder used to re-encode
// audio that a container cannot hold.
#include "media/audio_codec.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "base/log.h"

// Wraps FFmpeg to decode audio to 16-bit samples and to encode samples again, handing results out
// through callbacks. Both classes work alike: init builds the codec, a sample converter if one is
// needed and the work frames; each input is then sent and the ready output drained; uninit takes
// it all down and may run at any stage. The encoder also gathers samples in a buffer, since
// incoming frames need not have the size the codec wants. What a callback receives is valid only
// during the call.
static pthread_mutex_t g_codec_lock = PTHREAD_MUTEX_INITIALIZER;

enum AVCodecID audio_codec_id(int codec)
{
    switch (codec) {
    case AUDIO_CODEC_G711A:
        return AV_CODEC_ID_PCM_ALAW;
    case AUDIO_CODEC_G711U:
        return AV_CODEC_ID_PCM_MULAW;
    case AUDIO_CODEC_G726:
        // RTP carries G.726 with the RFC 3551 packing: the first code word
        // in the low bits of the byte.
        return AV_CODEC_ID_ADPCM_G726LE;
    case AUDIO_CODEC_AAC:
        return AV_CODEC_ID_AAC;
    case AUDIO_CODEC_G722:
        return AV_CODEC_ID_ADPCM_G722;
    case AUDIO_CODEC_OPUS:
        return AV_CODEC_ID_OPUS;
    default:
        return AV_CODEC_ID_NONE;
    }
}

// The result is in bits per second. G.711 has 8 bits a sample, so 8000 Hz mono gives 64000. AAC at
// 44100 Hz stereo has r = 88200 and gives 16 * 88200 / 7 = 201600. G.726 and G.722 ignore rate and
// channels.
int audio_default_bitrate(int codec, int rate, int channels)
{
    int r = rate * channels;
    switch (codec) {
    case AUDIO_CODEC_G711A:
    case AUDIO_CODEC_G711U:
        return 8 * r;
    case AUDIO_CODEC_G726:
        return 16000;
    case AUDIO_CODEC_G722:
        return 64000;
    case AUDIO_CODEC_AAC:
        return 16 * r / 7;
    default:
        return r;
    }
}

// The lock is shared by all codecs, so an open cannot overlap another open or close made through
// this pair of functions.
int avcodec_thread_open(AVCodecContext *ctx, const AVCodec *codec, AVDictionary **options)
{
    pthread_mutex_lock(&g_codec_lock);
    int ret = avcodec_open2(ctx, codec, options);
    pthread_mutex_unlock(&g_codec_lock);
    return ret;
}

// Frees the context as well as closing the codec. ctx is a copy of the caller's pointer, so the
// caller has to null its own.
void avcodec_thread_close(AVCodecContext *ctx)
{
    pthread_mutex_lock(&g_codec_lock);
    avcodec_free_context(&ctx);
    pthread_mutex_unlock(&g_codec_lock);
}

CAudioDecoder::CAudioDecoder()
    : m_bInited(false), m_nSamplerate(0), m_nChannels(0), m_pCodec(NULL), m_pContext(NULL),
      m_pFrame(NULL), m_pResampledFrame(NULL), m_pSwrCtx(NULL), m_nDstFormat(AV_SAMPLE_FMT_S16),
      m_pCallback(NULL), m_pUserdata(NULL)
{
}

CAudioDecoder::~CAudioDecoder()
{
    uninit();
}

// May be called again on a live object: the old codec is closed first and the callback is kept.
// m_bInited is set last, so decode refuses a decoder that is only partly built.
bool CAudioDecoder::init(enum AVCodecID codec_id, int sample_rate, int channels, int bits)
{
    uninit();
    m_pCodec = avcodec_find_decoder(codec_id);
    if (m_pCodec == NULL) {
        LOGF(LOG_ERROR, "m_pCodec is NULL");
        return false;
    }
    m_pContext = avcodec_alloc_context3(m_pCodec);
    if (m_pContext == NULL) {
        LOGF(LOG_ERROR, "avcodec_alloc_context3 failed");
        return false;
    }
    m_pContext->sample_rate = sample_rate;
    av_channel_layout_default(&m_pContext->ch_layout, channels > 0 ? channels : 1);
    if (codec_id == AV_CODEC_ID_ADPCM_G726 || codec_id == AV_CODEC_ID_ADPCM_G726LE) {
        // The width of a G.726 code word must be known before the codec is opened. At 8000 samples
        // a second 4 bits give 32000; without a width, 2 bits and 16000 are used, the same rate as
        // in audio_default_bitrate.
        m_pContext->bits_per_coded_sample = bits > 0 ? bits : 2;
        m_pContext->bit_rate = bits > 0 ? bits * 8000 : 16000;
    }
    if (avcodec_thread_open(m_pContext, m_pCodec, NULL) < 0) {
        LOGF(LOG_ERROR, "avcodec_thread_open failed");
        avcodec_free_context(&m_pContext);
        return false;
    }
    // The converter changes the sample format only; rate and layout are the same on both sides.
    // G.711 decodes to S16 and needs none, while AAC decodes to planar float.
    if (m_pContext->sample_fmt != m_nDstFormat) {
        int err = swr_alloc_set_opts2(&m_pSwrCtx, &m_pContext->ch_layout, m_nDstFormat,
                                      m_pContext->sample_rate, &m_pContext->ch_layout,
                                      m_pContext->sample_fmt, m_pContext->sample_rate, 0, NULL);
        if (err < 0 || swr_init(m_pSwrCtx) < 0) {
            LOGF(LOG_ERROR, "swr_init failed");
            uninit();
            return false;
        }
        m_pResampledFrame = av_frame_alloc();
    }
    m_pFrame = av_frame_alloc();
    if (m_pFrame == NULL || (m_pSwrCtx != NULL && m_pResampledFrame == NULL)) {
        LOGF(LOG_ERROR, "av_frame_alloc failed");
        uninit();
        return false;
    }
    m_nSamplerate = sample_rate;
    m_nChannels = channels;
    m_bInited = true;
    return true;
}

void CAudioDecoder::setCallback(AUDIO_FRAME_CB cb, void *user)
{
    m_pCallback = cb;
    m_pUserdata = user;
}

// Passes the frame on as it is when no converter is needed. Either frame is unreferenced after the
// callback, so a callback that wants the samples later must copy or reference them.
void CAudioDecoder::deliver(AVFrame *frame)
{
    if (m_pCallback == NULL) {
        return;
    }
    if (m_pSwrCtx == NULL) {
        m_pCallback(frame, m_pUserdata);
        return;
    }
    AVFrame *out = m_pResampledFrame;
    // These fields are set for each frame because av_frame_unref resets them; swr_convert_frame
    // needs them to allocate the output samples.
    out->sample_rate = frame->sample_rate;
    av_channel_layout_copy(&out->ch_layout, &frame->ch_layout);
    out->format = m_nDstFormat;
    if (swr_convert_frame(m_pSwrCtx, out, frame) < 0) {
        av_frame_unref(out);
        return;
    }
    out->pts = frame->pts;
    out->pkt_dts = frame->pkt_dts;
    m_pCallback(out, m_pUserdata);
    av_frame_unref(out);
}

bool CAudioDecoder::decode(const uint8_t *data, int len, int64_t pts)
{
    if (!m_bInited || data == NULL || len <= 0) {
        return false;
    }
    AVPacket *pkt = av_packet_alloc();
    if (pkt == NULL) {
        return false;
    }
    // The packet borrows data without a buffer reference: avcodec_send_packet makes its own copy,
    // and av_packet_free leaves the caller's bytes alone.
    pkt->data = (uint8_t *)data;
    pkt->size = len;
    pkt->pts = pkt->dts = pts;
    int ret = avcodec_send_packet(m_pContext, pkt);
    av_packet_free(&pkt);
    if (ret < 0) {
        LOGF(LOG_ERROR, "error submitting the packet to the decoder");
        return false;
    }
    for (;;) {
        ret = avcodec_receive_frame(m_pContext, m_pFrame);
        // EAGAIN means the decoder wants more input, the normal end of the loop. Draining this far
        // keeps the next packet from being turned away because frames are waiting.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            return true;
        }
        if (ret < 0) {
            LOGF(LOG_ERROR, "error during decoding");
            return false;
        }
        deliver(m_pFrame);
        av_frame_unref(m_pFrame);
    }
}

// The null packet starts draining, after which the decoder takes no more packets, so this belongs
// at the end of a stream.
void CAudioDecoder::flush()
{
    if (m_pContext != NULL && m_pContext->codec != NULL) {
        avcodec_send_packet(m_pContext, NULL);
    }
}

// Can run twice or on a half-built decoder, as the FFmpeg free functions accept null and clear the
// pointers they are given.
void CAudioDecoder::uninit()
{
    if (m_pContext != NULL) {
        flush();
        AVCodecContext *ctx = m_pContext;
        m_pContext = NULL;
        avcodec_thread_close(ctx);
    }
    av_frame_free(&m_pFrame);
    av_frame_free(&m_pResampledFrame);
    swr_free(&m_pSwrCtx);
    m_pCodec = NULL;
    m_bInited = false;
}

// The mutex lives as long as the object, not one codec, so callbacks can be added before init. The
// buffers are zeroed because uninit frees their pointers.
CAudioEncoder::CAudioEncoder()
    : m_nCodecId(AV_CODEC_ID_NONE), m_bInited(false), m_pCodecCtx(NULL), m_pContext(NULL),
      m_pFrame(NULL), m_pResampleFrame(NULL), m_pSwrCtx(NULL), m_nSamples(0), m_nNextPts(0),
      m_pPacket(NULL), m_pMutex(sys_os_create_mutex()), m_pCallbacks(NULL)
{
    memset(&m_EncodeParams, 0, sizeof(m_EncodeParams));
    memset(&m_AudioBuffer, 0, sizeof(m_AudioBuffer));
}

CAudioEncoder::~CAudioEncoder()
{
    uninit();
    while (m_pCallbacks != NULL) {
        CallbackNode *n = m_pCallbacks;
        m_pCallbacks = n->next;
        delete n;
    }
    sys_os_destroy_sig_mutex(m_pMutex);
}

// Works on a copy of params, so the sample format can be overridden. m_bInited is set last; after
// a failed call pushFrame and flush do nothing.
bool CAudioEncoder::init(const AENC_PARAMS *params)
{
    uninit();
    m_EncodeParams = *params;
    m_nCodecId = audio_codec_id(params->codec);
    if (m_nCodecId == AV_CODEC_ID_AAC) {
        // The FFmpeg AAC encoder takes planar float. p below refers to this copy, so a source in
        // another format gets a converter.
        m_EncodeParams.dst_samplefmt = AV_SAMPLE_FMT_FLTP;
    }
    const AENC_PARAMS &p = m_EncodeParams;
    const AVCodec *codec = avcodec_find_encoder(m_nCodecId);
    if (codec == NULL) {
        LOGF(LOG_ERROR, "avcodec_find_encoder failed, %d", (int)m_nCodecId);
        return false;
    }
    m_pCodecCtx = avcodec_alloc_context3(codec);
    if (m_pCodecCtx == NULL) {
        LOGF(LOG_ERROR, "avcodec_alloc_context3 failed");
        return false;
    }
    AVCodecContext *c = m_pCodecCtx;
    c->codec_type = AVMEDIA_TYPE_AUDIO;
    c->codec_id = m_nCodecId;
    c->time_base = AVRational{1, p.dst_samplerate};
    c->sample_rate = p.dst_samplerate;
    av_channel_layout_default(&c->ch_layout, p.dst_channels);
    c->sample_fmt = (enum AVSampleFormat)p.dst_samplefmt;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // params give kilobits and the default comes in bits: 64 becomes 64000.
    c->bit_rate = p.bitrate > 0 ? (int64_t)p.bitrate * 1000
                                : audio_default_bitrate(p.codec, p.dst_samplerate, p.dst_channels);
    if (m_nCodecId == AV_CODEC_ID_AAC) {
        c->profile = FF_PROFILE_AAC_LOW;
    } else if (m_nCodecId == AV_CODEC_ID_ADPCM_G726 || m_nCodecId == AV_CODEC_ID_ADPCM_G726LE) {
        // The code word width follows from the rate at 8000 samples a second: 16000 gives 2 bits.
        // The rate is then set to what whole bits amount to, so 35000 becomes 4 bits and 32000.
        c->bits_per_coded_sample = (int)(c->bit_rate / 8000);
        c->bit_rate = c->bits_per_coded_sample * 8000;
    }
    if (avcodec_thread_open(c, codec, NULL) < 0) {
        LOGF(LOG_ERROR, "avcodec_thread_open failed, audio encoder");
        uninit();
        return false;
    }
    m_pContext = c;
    m_pFrame = av_frame_alloc();
    if (p.src_samplerate != p.dst_samplerate || p.src_channels != p.dst_channels ||
        p.src_samplefmt != p.dst_samplefmt) {
        AVChannelLayout in, out;
        av_channel_layout_default(&in, p.src_channels);
        av_channel_layout_default(&out, p.dst_channels);
        int err = swr_alloc_set_opts2(&m_pSwrCtx, &out, (enum AVSampleFormat)p.dst_samplefmt,
                                      p.dst_samplerate, &in, (enum AVSampleFormat)p.src_samplefmt,
                                      p.src_samplerate, 0, NULL);
        if (err < 0 || swr_init(m_pSwrCtx) < 0) {
            LOGF(LOG_ERROR, "swr_init failed, audio encoder");
            uninit();
            return false;
        }
        m_pResampleFrame = av_frame_alloc();
    }
    if (c->frame_size <= 0) {
        // PCM encoders report 0 because they take frames of any size; 1024 samples is then the
        // portion bufferFrame cuts.
        c->frame_size = 1024;
    }
    int bps = av_get_bytes_per_sample(c->sample_fmt);
    // Interleaved samples all go into data[0], so tlen counts every channel: 1024 samples of
    // 16-bit stereo need 4096 bytes a frame. Planar stereo puts one channel in each buffer.
    m_AudioBuffer.tlen = AENC_BUFFER_FRAMES * c->frame_size * p.dst_channels * bps;
    for (int i = 0; i < 2; i++) {
        m_AudioBuffer.data[i] = (uint8_t *)av_malloc((size_t)m_AudioBuffer.tlen);
        m_AudioBuffer.size[i] = 0;
    }
    m_nSamples = 0;
    m_nNextPts = 0;
    m_pPacket = av_packet_alloc();
    if (m_pPacket == NULL) {
        LOGF(LOG_ERROR, "could not allocate the packet");
        uninit();
        return false;
    }
    if (m_pFrame == NULL || m_AudioBuffer.data[0] == NULL || m_AudioBuffer.data[1] == NULL ||
        (m_pSwrCtx != NULL && m_pResampleFrame == NULL)) {
        LOGF(LOG_ERROR, "av_frame_alloc failed, audio encoder");
        uninit();
        return false;
    }
    m_bInited = true;
    return true;
}

// The same function with the same user is entered once, so its packets are not doubled. New nodes
// go to the head, so the latest is called first.
void CAudioEncoder::addCallback(AUDIO_PACKET_CB cb, void *user)
{
    sys_os_mutex_enter(m_pMutex);
    bool found = false;
    for (CallbackNode *n = m_pCallbacks; n != NULL; n = n->next) {
        found |= n->cb == cb && n->user == user;
    }
    if (!found) {
        m_pCallbacks = new CallbackNode{cb, user, m_pCallbacks};
    }
    sys_os_mutex_leave(m_pMutex);
}

// The data still belongs to the codec context: the caller must not free it or use it after uninit.
bool CAudioEncoder::getExtraData(uint8_t **data, int *len)
{
    if (m_pCodecCtx == NULL || m_pCodecCtx->extradata == NULL || m_pCodecCtx->extradata_size <= 0) {
        return false;
    }
    *data = m_pCodecCtx->extradata;
    *len = m_pCodecCtx->extradata_size;
    return true;
}

int CAudioEncoder::encodeInternal(AVFrame *frame)
{
    if (avcodec_send_frame(m_pCodecCtx, frame) < 0) {
        LOGF(LOG_ERROR, "error sending the frame to the encoder");
        return 0;
    }
    for (;;) {
        int ret = avcodec_receive_packet(m_pCodecCtx, m_pPacket);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            return 1;
        }
        if (ret < 0) {
            LOGF(LOG_ERROR, "error encoding audio frame");
            return 0;
        }
        if (m_pPacket->data != NULL && m_pPacket->size > 0) {
            // The lock is held during the callbacks, so the list cannot change under the loop and
            // addCallback on another thread waits. The count passed is that of the frame just
            // sent, 0 while draining.
            sys_os_mutex_enter(m_pMutex);
            for (CallbackNode *n = m_pCallbacks; n != NULL; n = n->next) {
                n->cb(m_pPacket->data, m_pPacket->size, frame != NULL ? frame->nb_samples : 0,
                      n->user);
            }
            sys_os_mutex_leave(m_pMutex);
        } else {
            LOGF(LOG_WARN, "data is null");
        }
        av_packet_unref(m_pPacket);
    }
}

// Collects samples until fs are there, encodes them and moves the rest to the front. With fs 1024,
// 600 samples held and 500 arriving make one frame and leave 76. The result is that of the last
// frame encoded, or 1 if samples were only stored.
int CAudioEncoder::bufferFrame(AVFrame *frame)
{
    AVCodecContext *c = m_pCodecCtx;
    enum AVSampleFormat fmt = (enum AVSampleFormat)frame->format;
    int bps = av_get_bytes_per_sample(fmt);
    // Planar mono is laid out like interleaved mono, so one buffer is enough.
    bool planar = av_sample_fmt_is_planar(fmt) && frame->ch_layout.nb_channels > 1;
    int sample_bytes = bps * (planar ? 1 : frame->ch_layout.nb_channels);
    int size = sample_bytes * frame->nb_samples;
    int fs = c->frame_size;
    int step = fs * sample_bytes;
    int ret = 1;
    // Whole encoder frames are encoded as soon as they are buffered, so a
    // frame larger than the room left is taken in parts, never dropped.
    for (int off = 0; off < size;) {
        // Rounded down so that a part does not end inside a sample. The inner loop leaves fewer
        // than fs samples behind, which makes room for the next part and keeps the outer loop
        // moving.
        int room = (m_AudioBuffer.tlen - m_AudioBuffer.size[0]) / sample_bytes * sample_bytes;
        int n = size - off < room ? size - off : room;
        memcpy(m_AudioBuffer.data[0] + m_AudioBuffer.size[0], frame->data[0] + off, (size_t)n);
        m_AudioBuffer.size[0] += n;
        if (planar) {
            memcpy(m_AudioBuffer.data[1] + m_AudioBuffer.size[1], frame->data[1] + off, (size_t)n);
            m_AudioBuffer.size[1] += n;
        }
        off += n;
        m_nSamples += n / sample_bytes;
        while (m_nSamples >= fs) {
            m_pFrame->nb_samples = fs;
            m_pFrame->format = c->sample_fmt;
            m_pFrame->sample_rate = c->sample_rate;
            av_channel_layout_copy(&m_pFrame->ch_layout, &c->ch_layout);
            // The frame only points into the sample buffer and holds no buffer reference, so the
            // encoder copies the samples when they are sent. That is why they may be moved right
            // afterwards.
            m_pFrame->data[0] = m_AudioBuffer.data[0];
            m_pFrame->data[1] = planar ? m_AudioBuffer.data[1] : NULL;
            m_pFrame->extended_data = m_pFrame->data;
            m_pFrame->linesize[0] = step;
            m_pFrame->pts = m_nNextPts;
            m_nNextPts += fs;
            ret = encodeInternal(m_pFrame);
            for (int i = 0; i < (planar ? 2 : 1); i++) {
                m_AudioBuffer.size[i] -= step;
                memmove(m_AudioBuffer.data[i], m_AudioBuffer.data[i] + step,
                        (size_t)m_AudioBuffer.size[i]);
            }
            m_nSamples -= fs;
        }
    }
    return ret;
}

int CAudioEncoder::pushFrame(AVFrame *frame)
{
    if (!m_bInited || frame == NULL) {
        return 0;
    }
    if (m_pSwrCtx == NULL) {
        return bufferFrame(frame);
    }
    AVFrame *out = m_pResampleFrame;
    out->sample_rate = m_EncodeParams.dst_samplerate;
    av_channel_layout_default(&out->ch_layout, m_EncodeParams.dst_channels);
    out->format = m_EncodeParams.dst_samplefmt;
    int ret = 0;
    if (swr_convert_frame(m_pSwrCtx, out, frame) >= 0) {
        ret = bufferFrame(out);
    }
    av_frame_unref(out);
    return ret;
}

// Ends the stream: buffered samples go first, then the null frame fetches what the encoder still
// holds. It takes no more frames until init builds a new one.
void CAudioEncoder::flush()
{
    if (!m_bInited) {
        return;
    }
    AVCodecContext *c = m_pCodecCtx;
    if (m_nSamples > 0 && (c->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME)) {
        // The samples short of a whole frame go out as a last, smaller one.
        enum AVSampleFormat fmt = c->sample_fmt;
        bool planar = av_sample_fmt_is_planar(fmt) && c->ch_layout.nb_channels > 1;
        m_pFrame->nb_samples = m_nSamples;
        m_pFrame->format = fmt;
        m_pFrame->sample_rate = c->sample_rate;
        av_channel_layout_copy(&m_pFrame->ch_layout, &c->ch_layout);
        m_pFrame->data[0] = m_AudioBuffer.data[0];
        m_pFrame->data[1] = planar ? m_AudioBuffer.data[1] : NULL;
        m_pFrame->extended_data = m_pFrame->data;
        // Counts the bytes in use: 76 samples of planar float stereo make 76 * 4 = 304 in each
        // plane.
        m_pFrame->linesize[0] = m_nSamples * av_get_bytes_per_sample(fmt) *
                                (planar ? 1 : c->ch_layout.nb_channels);
        m_pFrame->pts = m_nNextPts;
        m_nNextPts += m_nSamples;
        encodeInternal(m_pFrame);
        m_nSamples = 0;
        m_AudioBuffer.size[0] = m_AudioBuffer.size[1] = 0;
    }
    encodeInternal(NULL);
}

// Keeps the callbacks and the mutex, so an encoder set up again serves the same receivers. Samples
// still buffered are dropped, so flush has to come first if they are wanted.
void CAudioEncoder::uninit()
{
    if (m_pCodecCtx != NULL) {
        AVCodecContext *ctx = m_pCodecCtx;
        m_pCodecCtx = NULL;
        m_pContext = NULL;
        avcodec_thread_close(ctx);
    }
    if (m_pFrame != NULL) {
        m_pFrame->data[0] = m_pFrame->data[1] = NULL; // the sample buffers are not the frame's
        av_frame_free(&m_pFrame);
    }
    av_frame_free(&m_pResampleFrame);
    swr_free(&m_pSwrCtx);
    av_packet_free(&m_pPacket);
    for (int i = 0; i < 2; i++) {
        av_freep(&m_AudioBuffer.data[i]);
        m_AudioBuffer.size[i] = 0;
    }
    m_nSamples = 0;
    m_bInited = false;
}
