// This file implements the sound of a recording: audio declared to the
// writer, re-encoded to AAC where the container cannot hold it as it
// comes, and sound stamped with the time it was taken kept for the file
// before a switch while it was taken before the switch.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "base/log.h"
#include "base/util.h"
#include "core/ckp_writer.h"
#include "core/rua.h"
#include "media/av_api.h"

static const char *ckp_audio_name(int codec)
{
    static const char *names[] = {"no",  "G.711 A-law", "G.711 mu-law", "G.726",
                                  "AAC", "G.722",       "Opus"};
    return codec >= 0 && codec <= 6 ? names[codec] : "unknown";
}
void ckp_free_audio_recodec(RUA *rua)
{
    delete rua->adec; // flushes and closes under the codec lock
    rua->adec = NULL;
    delete rua->aenc;
    rua->aenc = NULL;
    rua->recodec_t0_set = 0;
}

static void ckp_decoded_audio_cb(AVFrame *frame, void *user)
{
    RUA *rua = (RUA *)user;
    if (!rua->recodec_t0_set) {
        // Sources hand audio over in blocks (up to a second of G.711): the
        // first block's first sample was taken its length before now.
        rua->recodec_t0 = get_clock_ts(rua->recodec_rate) - (uint32_t)frame->nb_samples;
        rua->recodec_t0_set = 1;
    }
    if (rua->aenc != NULL) {
        rua->aenc->pushFrame(frame);
    }
}

// Sound stamped with the time it was taken goes to the file before the
// switch while it was taken before the switch; true when it went there.
// The first sound taken after closes that file.
bool ckp_drain_audio(RUA *rua, uint8_t *data, int len, uint32_t ts)
{
    if (rua->drain.ops == NULL) {
        return false;
    }
    if ((int32_t)(ts - rua->drain_until) >= 0) {
        ckp_close_drain(rua);
        return false;
    }
    rua->drain.ops->write_audio(rua->drain.ctx, data, len, ts);
    return true;
}

// The encoder's AAC packets: stamped with the time their first sample was
// taken (that of the stream's first sample plus the packet's place in the
// stream), written like received AAC.
static void ckp_recodec_audio_cb(uint8_t *data, int len, int samples, void *user)
{
    (void)samples;
    RUA *rua = (RUA *)user;
    uint32_t ts = rua->recodec_t0 + (uint32_t)rua->aenc->packetPts();
    if (!ckp_drain_audio(rua, data, len, ts)) {
        ckp_write_audio(rua, data, len, ts);
    }
}

// The rate of the stamps of sound stamped with the time it was taken
// (get_clock_ts), 0 when the sound's stamps are the source's own.
int ckp_taken_audio_rate(RUA *rua)
{
    if (rua->aenc != NULL) {
        return rua->recodec_t0_set ? rua->recodec_rate : 0;
    }
    return ckp_source_taken_audio_rate(rua);
}

bool ckp_init_audio_recodec(RUA *rua, int codec, int sample_rate, int channels, int bits)
{
    ckp_free_audio_recodec(rua);
    if (ckav_load() == NULL) {
        return false;
    }
    rua->adec = g_ckav->new_audio_decoder();
    if (rua->adec == NULL) {
        LOGF(LOG_ERROR, "new audio decoder failed");
        return false;
    }
    if (!rua->adec->init(g_ckav->audio_codec_id(codec), sample_rate, channels, bits)) {
        LOGF(LOG_ERROR, "audio decoder init failed");
        ckp_free_audio_recodec(rua);
        return false;
    }
    rua->adec->setCallback(ckp_decoded_audio_cb, rua);
    rua->aenc = g_ckav->new_audio_encoder();
    if (rua->aenc == NULL) {
        LOGF(LOG_ERROR, "new audio encoder failed");
        ckp_free_audio_recodec(rua);
        return false;
    }
    AENC_PARAMS p = {sample_rate, channels, AV_SAMPLE_FMT_S16, AUDIO_CODEC_AAC, sample_rate,
                     channels,    0,        AV_SAMPLE_FMT_S16};
    if (!rua->aenc->init(&p)) {
        LOGF(LOG_ERROR, "audio encoder init failed");
        ckp_free_audio_recodec(rua);
        return false;
    }
    rua->aenc->addCallback(ckp_recodec_audio_cb, rua);
    rua->recodec_rate = sample_rate;
    return true;
}

// Starts the re-encoding to AAC of audio the container cannot hold and
// declares AAC; false (said once, at ERROR) when it cannot start.
static bool ckp_start_recodec(RUA *rua, int codec, int channels, int rate, int bits, uint8_t **asc,
                              int *asc_len)
{
    if (ckp_init_audio_recodec(rua, codec, rate, channels, bits) &&
        rua->aenc->getExtraData(asc, asc_len)) {
        LOGF(LOG_INFO, "%s audio re-encoded to AAC for %s", ckp_audio_name(codec),
             ckp_writer_name(rua));
        return true;
    }
    ckp_free_audio_recodec(rua);
    LOGF(LOG_ERROR, "%s audio cannot be re-encoded to AAC for %s, not recorded",
         ckp_audio_name(codec), ckp_writer_name(rua));
    return false;
}

void ckp_declare_audio(RUA *rua, int codec, int channels, int rate, int bits, const uint8_t *cfg,
                       int cfg_len)
{
    ckp_free_audio_recodec(rua);
    if (codec == AUDIO_CODEC_NONE || !ckp_has_writer(rua)) {
        return;
    }
    bool recode = !rua->wr.ops->holds_audio(codec);
    uint8_t *asc = NULL;
    int asc_len = 0;
    if (recode) {
        if (!ckp_start_recodec(rua, codec, channels, rate, bits, &asc, &asc_len)) {
            return;
        }
        cfg = asc;
        cfg_len = asc_len;
        codec = AUDIO_CODEC_AAC;
    }
    rua->wr.ops->set_audio(rua->wr.ctx, codec, channels, rate, bits, cfg, cfg_len, recode);
}
