// This file implements the AVI test builders.
#include "tests/avikit.h"

#include <dirent.h>

#include <algorithm>

#include "base/sys_os.h"
#include "bitstream/nalu.h"
#include "media/mp4.h"
#include "tests/mediakit.h"
#include "tests/testkit.h"

// Turns fixture files into video and audio sources, then feeds them to the AVI writer or to
// callbacks. A source holds one string per frame or packet, along with the size, rate and codec
// data that write_avi passes on before the first frame. Both write_avi and play_realtime merge the
// two streams by time: the item due first goes first, and video wins a tie. An unknown fourcc or
// tag gives a source without frames or packets.
VideoSource video_source(const std::string &fourcc)
{
    VideoSource v;
    v.fourcc = fourcc;
    if (fourcc == "H264" || fourcc == "H265") {
        int codec = fourcc == "H264" ? VIDEO_CODEC_H264 : VIDEO_CODEC_H265;
        std::string es =
            tk_read(fixture(codec == VIDEO_CODEC_H264 ? "h264_360.264" : "h265_360.265"));
        auto ps = param_sets(es, codec);
        if (codec == VIDEO_CODEC_H264) {
            // The keys are NAL unit types: 7 is the SPS and 8 the PPS in H.264; H.265 below uses
            // 32, 33 and 34.
            v.sps = ps[7];
            v.pps = ps[8];
            v.extra = v.sps + v.pps;
            v.width = 640;
            v.height = 360;
        } else {
            v.vps = ps[32];
            v.sps = ps[33];
            v.pps = ps[34];
            v.extra = v.vps + v.sps + v.pps;
            v.width = 640;
            v.height = 360; // coded as 368 lines with a conformance window
        }
        v.frames = split_avc_frames(es, codec);
    } else if (fourcc == "MP4V") {
        v.frames = split_mpeg4_frames(tk_read(fixture("mpeg4_360.m4v")));
        v.width = 640;
        v.height = 360;
    } else if (fourcc == "JPEG") {
        std::vector<std::string> names;
        DIR *d = opendir(fixture("jpeg").c_str());
        while (d != nullptr) {
            struct dirent *e = readdir(d);
            if (e == nullptr)
                break;
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        }
        if (d != nullptr)
            closedir(d);
        // readdir gives names in no fixed order, so sorting keeps the frame order the same from
        // run to run. The comparison is by bytes: 10.jpg would come before 2.jpg.
        std::sort(names.begin(), names.end());
        for (const auto &n : names)
            v.frames.push_back(tk_read(fixture("jpeg/" + n)));
        v.width = 320;
        v.height = 240;
    }
    return v;
}

AudioSource audio_source(uint16_t tag, bool adts)
{
    AudioSource a;
    a.tag = tag;
    switch (tag) {
    case AVI_FMT_AAC: {
        std::string es = tk_read(fixture("aac_44k_stereo.aac"));
        a.packets = split_adts(es);
        // The config is built from the first packet's ADTS header, so this has to run before the
        // headers are cut off below.
        if (!a.packets.empty()) {
            const uint8_t *h = (const uint8_t *)a.packets[0].data();
            // ADTS stores the object type minus one. For AAC-LC stereo at 44.1 kHz the fields are
            // profile 2, rate index 4 and channels 2, which pack into the two bytes 0x12 0x10.
            int profile = (h[2] >> 6) + 1;
            int sri = (h[2] >> 2) & 15;
            int ch = ((h[2] & 1) << 2) | (h[3] >> 6);
            a.extra = std::string(1, (char)((profile << 3) | (sri >> 1))) +
                      std::string(1, (char)(((sri & 1) << 7) | (ch << 3)));
        }
        if (!adts) {
            // 7 bytes is the length of an ADTS header without a CRC.
            for (auto &p : a.packets)
                p = p.substr(7);
        }
        a.rate = 44100;
        a.channels = 2;
        // An AAC frame holds 1024 samples, about 23.2 ms at this rate.
        a.packet_ms = 1024.0 * 1000 / 44100;
        break;
    }
    case AVI_FMT_ALAW:
    case AVI_FMT_MULAW:
        // 160 one-byte samples at 8000 Hz last 20 ms, which matches the default packet_ms.
        a.packets =
            split_fixed(tk_read(fixture(tag == AVI_FMT_ALAW ? "g711a.raw" : "g711u.raw")), 160);
        a.rate = 8000;
        break;
    case AVI_FMT_G726:
        // 80 bytes at 4 bits a sample are 160 samples, again 20 ms.
        a.packets = split_fixed(tk_read(fixture("g726_32k.raw")), 80);
        a.rate = 8000;
        a.bits = 4;
        break;
    case AVI_FMT_G722:
        a.packets = split_fixed(tk_read(fixture("g722.raw")), 160);
        a.rate = 16000;
        break;
    case MP4_FMT_OPUS:
        a.packets = split_ogg(tk_read(fixture("opus_48k_stereo.ogg")));
        if (a.packets.size() > 2) {
            a.packets.erase(a.packets.begin(), a.packets.begin() + 2); // OpusHead, OpusTags
        }
        a.rate = 48000;
        a.channels = 2;
        break;
    default:
        break;
    }
    return a;
}

// When the file can't be opened the result stays zero and *ctx_out is not touched, so the caller
// should preset it. A context handed out through ctx_out is still open, and the caller has to
// close it.
WriteResult write_avi(const std::string &path, const VideoSource &v, const AudioSource &a,
                      AVICTX **ctx_out)
{
    WriteResult r;
    AVICTX *ctx = avi_write_open(path.c_str());
    if (ctx == nullptr) {
        return r;
    }
    if (!v.fourcc.empty()) {
        avi_set_video_info(ctx, v.fps, v.width, v.height, v.fourcc.c_str());
        avi_set_video_extra(ctx, (const uint8_t *)v.extra.data(), (int)v.extra.size());
    }
    if (a.tag != 0) {
        avi_set_audio_info(ctx, a.channels, a.rate, a.tag);
        avi_set_audio_bits(ctx, a.bits);
        avi_set_audio_extra(ctx, (const uint8_t *)a.extra.data(), (int)a.extra.size());
    }
    avi_update_header(ctx);
    bool avc = v.fourcc == "H264" || v.fourcc == "H265";
    if (avc) {
        avi_write_nalu(ctx, (const uint8_t *)v.vps.data(), (int)v.vps.size(),
                       (const uint8_t *)v.sps.data(), (int)v.sps.size(),
                       (const uint8_t *)v.pps.data(), (int)v.pps.size());
    }
    size_t vi = 0, ai = 0;
    double frame_ms = 1000.0 / (v.fps > 0 ? v.fps : 25);
    while (vi < v.frames.size() || ai < a.packets.size()) {
        // 1e18 marks a finished stream as later than any real time, so the other one runs on
        // alone. With 40 ms frames and 20 ms packets the order is v0, a0, a1, v1, a2.
        double vt = vi < v.frames.size() ? vi * frame_ms : 1e18;
        double at = ai < a.packets.size() ? ai * a.packet_ms : 1e18;
        if (vt <= at) {
            const std::string &f = v.frames[vi++];
            int codec = v.fourcc == "H264"   ? VIDEO_CODEC_H264
                        : v.fourcc == "H265" ? VIDEO_CODEC_H265
                        : v.fourcc == "MP4V" ? VIDEO_CODEC_MP4
                                             : VIDEO_CODEC_JPEG;
            int key = video_frame_is_key((const uint8_t *)f.data(), (int)f.size(), codec);
            // Video chunks are counted by how far the writer's own counter moves, so a call that
            // leaves it unchanged adds nothing.
            uint32_t before = ctx->i_frame_video;
            avi_write_video(ctx, (const uint8_t *)f.data(), (int)f.size(), 0, key);
            r.video_chunks += (int)(ctx->i_frame_video - before);
        } else {
            const std::string &p = a.packets[ai++];
            if (avi_write_audio(ctx, (const uint8_t *)p.data(), (int)p.size()) > 0)
                r.audio_chunks++;
        }
    }
    if (ctx_out != nullptr) {
        *ctx_out = ctx;
    } else {
        avi_write_close(ctx);
    }
    return r;
}

void play_realtime(const VideoSource &v, const AudioSource &a, int ms,
                   const std::function<void(size_t)> &on_video,
                   const std::function<void(size_t)> &on_audio)
{
    double frame_ms = 1000.0 / (v.fps > 0 ? v.fps : 25);
    // The counts come from ms, not from the source's length: 1000 ms at 25 fps gives indexes 0 to
    // 24. An index may run past a shorter source, so the callback has to wrap it.
    size_t vn = v.frames.empty() ? 0 : (size_t)(ms / frame_ms);
    size_t an = a.packets.empty() ? 0 : (size_t)(ms / a.packet_ms);
    size_t vi = 0, ai = 0;
    uint32_t t0 = sys_os_get_ms();
    while (vi < vn || ai < an) {
        double vt = vi < vn ? vi * frame_ms : 1e18;
        double at = ai < an ? ai * a.packet_ms : 1e18;
        double next = std::min(vt, at);
        // Due times are measured from t0, not from the previous item, so delays don't add up:
        // after a slow callback the overdue items go out without waiting.
        while ((double)(sys_os_get_ms() - t0) < next)
            tk_sleep_ms(1);
        if (vt <= at)
            on_video(vi++);
        else
            on_audio(ai++);
    }
}
