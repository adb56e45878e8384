// Audio re-encoding: the codec map, the bit-rate rules, G.711 and G.726
// decoded and gathered into whole AAC frames, and frames larger than the
// sample buffers.
#include <gtest/gtest.h>

#include <vector>

#include "media/audio_codec.h"
#include "tests/mediakit.h"
#include "tests/testkit.h"

class AudioCodecTest : public LoggedTest
{
};

TEST_F(AudioCodecTest, CodecMapAndBitRates)
{
    const struct {
        int codec;
        enum AVCodecID id;
    } map[] = {
        {AUDIO_CODEC_G711A, AV_CODEC_ID_PCM_ALAW},
        {AUDIO_CODEC_G711U, AV_CODEC_ID_PCM_MULAW},
        {AUDIO_CODEC_G726, AV_CODEC_ID_ADPCM_G726LE},
        {AUDIO_CODEC_AAC, AV_CODEC_ID_AAC},
        {AUDIO_CODEC_G722, AV_CODEC_ID_ADPCM_G722},
        {AUDIO_CODEC_OPUS, AV_CODEC_ID_OPUS},
        {0, AV_CODEC_ID_NONE},
        {7, AV_CODEC_ID_NONE},
    };
    for (const auto &m : map)
        EXPECT_EQ(m.id, audio_codec_id(m.codec)) << m.codec;
    const struct {
        int codec, rate, channels, bitrate;
    } rates[] = {
        {AUDIO_CODEC_AAC, 8000, 1, 18285},   {AUDIO_CODEC_AAC, 44100, 2, 201600},
        {AUDIO_CODEC_G711U, 8000, 1, 64000}, {AUDIO_CODEC_G726, 8000, 1, 16000},
        {AUDIO_CODEC_G722, 16000, 1, 64000}, {AUDIO_CODEC_OPUS, 48000, 2, 96000},
    };
    for (const auto &r : rates)
        EXPECT_EQ(r.bitrate, audio_default_bitrate(r.codec, r.rate, r.channels)) << r.codec;
}

struct Collected {
    int packets = 0;
    std::vector<int> samples;
};

static void collect_packet(uint8_t *data, int len, int samples, void *user)
{
    Collected *c = (Collected *)user;
    EXPECT_NE(nullptr, data);
    EXPECT_GT(len, 0);
    c->packets++;
    c->samples.push_back(samples);
}

static void to_encoder(AVFrame *frame, void *user)
{
    ((CAudioEncoder *)user)->pushFrame(frame);
}

static AENC_PARAMS aac_params(int rate, int channels)
{
    return AENC_PARAMS{rate,     channels, AV_SAMPLE_FMT_S16, AUDIO_CODEC_AAC, rate,
                       channels, 0,        AV_SAMPLE_FMT_S16};
}

// 160-sample G.711 packets, as cameras send them: one AAC packet for every
// 1024 samples, about one on every 6.4th packet; the configuration is AAC-LC
// at 8 kHz mono.
TEST_F(AudioCodecTest, G711PacketsBecomeWholeAacFrames)
{
    std::string ulaw = tk_read(fixture("g711u.raw"));
    ASSERT_EQ(32000u, ulaw.size());
    CAudioDecoder dec;
    CAudioEncoder enc;
    ASSERT_TRUE(dec.init(audio_codec_id(AUDIO_CODEC_G711U), 8000, 1, 0));
    AENC_PARAMS p = aac_params(8000, 1);
    ASSERT_TRUE(enc.init(&p));
    Collected c;
    enc.addCallback(collect_packet, &c);
    enc.addCallback(collect_packet, &c); // the same pair once only
    dec.setCallback(to_encoder, &enc);
    int deliveries_with_output = 0;
    for (size_t off = 0; off < ulaw.size(); off += 160) {
        int before = c.packets;
        ASSERT_TRUE(dec.decode((const uint8_t *)ulaw.data() + off, 160, AV_NOPTS_VALUE));
        deliveries_with_output += c.packets > before;
    }
    // 31 whole frames went in; the encoder holds one back (its look-ahead).
    EXPECT_GE(c.packets, 30);
    EXPECT_LE(c.packets, 31);
    EXPECT_EQ(c.packets, deliveries_with_output);
    for (int s : c.samples)
        EXPECT_EQ(1024, s);
    uint8_t *asc = nullptr;
    int asc_len = 0;
    ASSERT_TRUE(enc.getExtraData(&asc, &asc_len));
    ASSERT_GE(asc_len, 2);
    EXPECT_EQ(0x15, asc[0]); // AAC-LC, 8000 Hz
    EXPECT_EQ(0x88, asc[1]); // mono (then the encoder's explicit no-SBR signal)
    enc.flush();             // the rest, with the 256 samples short of a frame
    EXPECT_GE(c.packets, 32);
}

// G.726 bits per sample from the encoding name (G726-32: 4); without a rate
// the decoder takes 2 bits (16 kbit/s).
TEST_F(AudioCodecTest, G726BitsPerSample)
{
    std::string g726 = tk_read(fixture("g726le_32k.raw"));
    ASSERT_EQ(16000u, g726.size());
    for (int bits : {4, 0}) {
        SCOPED_TRACE(bits);
        CAudioDecoder dec;
        ASSERT_TRUE(dec.init(audio_codec_id(AUDIO_CODEC_G726), 8000, 1, bits));
        int samples = 0;
        dec.setCallback([](AVFrame *f, void *u) { *(int *)u += f->nb_samples; }, &samples);
        for (size_t off = 0; off < g726.size(); off += 80)
            ASSERT_TRUE(dec.decode((const uint8_t *)g726.data() + off, 80, AV_NOPTS_VALUE));
        EXPECT_EQ(bits == 4 ? 32000 : 64000, samples);
    }
}

// A decoded frame larger than the room the sample buffers have left (64
// encoder frames) is taken whole: nothing is dropped.
TEST_F(AudioCodecTest, LargeFramesAreNeverDropped)
{
    CAudioEncoder enc;
    AENC_PARAMS p = aac_params(8000, 1);
    ASSERT_TRUE(enc.init(&p));
    Collected c;
    enc.addCallback(collect_packet, &c);
    AVFrame *f = av_frame_alloc();
    f->nb_samples = 100000;
    f->format = AV_SAMPLE_FMT_S16;
    f->sample_rate = 8000;
    av_channel_layout_default(&f->ch_layout, 1);
    ASSERT_EQ(0, av_frame_get_buffer(f, 0));
    int16_t *s = (int16_t *)f->data[0];
    for (int i = 0; i < f->nb_samples; i++)
        s[i] = (int16_t)((i % 8) * 1000 - 4000);
    EXPECT_NE(0, enc.pushFrame(f));
    av_frame_free(&f);
    EXPECT_GE(c.packets, 100000 / 1024 - 1);
    // The encoder took every frame without a failure or a warning.
    EXPECT_EQ(std::string::npos, log_text().find("[ERROR]")) << log_text();
    EXPECT_EQ(std::string::npos, log_text().find("[WARN]")) << log_text();
    enc.flush();
    EXPECT_GE(c.packets, 100000 / 1024 + 1);

    CAudioEncoder idle;
    EXPECT_EQ(0, idle.pushFrame(nullptr)); // not initialised
    uint8_t *asc;
    int len;
    EXPECT_FALSE(idle.getExtraData(&asc, &len));
    CAudioDecoder none;
    EXPECT_FALSE(none.init(AV_CODEC_ID_NONE, 8000, 1, 0));
    EXPECT_FALSE(none.decode((const uint8_t *)"x", 1, AV_NOPTS_VALUE));
}
