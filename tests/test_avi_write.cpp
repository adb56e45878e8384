// Tests of the AVI writer: real elementary streams written through it must
// decode clean in ffmpeg, and the file must be right at byte level.
#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log.h"
#include "bitstream/nalu.h"
#include "tests/avikit.h"
#include "tests/mediakit.h"
#include "tests/testkit.h"

// Drives the AVI writer through its avi_write_* calls and inspects the files left in the test
// directory. The usual order is open, stream info, avi_update_header, parameter sets, media,
// close. Some tests go through write_avi, while others hold the AVICTX themselves, to change its
// times or position or to read its counters between calls. Results are checked by avi_layout and
// raw little-endian reads for structure, by ffmpeg for decodability, and by the return values and
// log for refusals. Later tests leave the normal path, with a file near its size bound and a
// writer killed in mid-recording.
class AviWriteTest : public LoggedTest
{
};

// Every structural promise of a closed file, checked without the reader.
static void expect_finished(const std::string &path, int chunks)
{
    // A failed ASSERT here leaves only this helper, so the calling test still runs its later
    // checks.
    AviLayout l = avi_layout(path);
    ASSERT_TRUE(l.ok) << l.error;
    long size = tk_file_size(path);
    // A RIFF size leaves out its own 8-byte header, hence the file size less 8.
    EXPECT_EQ((uint32_t)(size - 8), l.riff_size);
    ASSERT_TRUE(l.has_idx1);
    // The list size counts the four bytes of "movi" but not "LIST" and the size field. With the
    // list at 300 and idx1 at 1312, the chunks start at 312 and the size is 1312 - 312 + 4 = 1004.
    EXPECT_EQ(l.idx1_offset - (l.movi_list_offset + 12) + 4, l.movi_size);
    // The index must be the last thing in the file, with no byte after it.
    EXPECT_EQ((uint32_t)size, l.idx1_offset + 8 + l.idx1_size);
    EXPECT_EQ((size_t)chunks, l.chunks.size());
    // An index entry takes 16 bytes: id, flags, offset and length, four bytes each.
    EXPECT_EQ(16u * l.chunks.size(), l.idx1_size);
    ASSERT_EQ(l.chunks.size(), l.index.size());
    for (size_t i = 0; i < l.index.size(); i++) {
        EXPECT_EQ(l.chunks[i].id, l.index[i].id);
        // Entry n must describe chunk n, so the order is checked along with the values. Both
        // offsets point at a chunk's 8-byte header, not at its data.
        EXPECT_EQ(l.chunks[i].offset, l.index[i].offset);
        EXPECT_EQ(l.chunks[i].size, l.index[i].length);
    }
    // The side file serves only an unfinished recording, so a clean close has to remove it.
    EXPECT_FALSE(tk_exists(path + ".idx"));
}

// One pairing of streams. The fourcc, tag and adts flag select the sources, while vcodec and
// acodec are the codec names the probe must report for them.
struct Combo {
    const char *name;
    const char *fourcc; // "" = no video
    uint16_t tag;       // 0 = no audio
    bool adts;
    const char *vcodec, *acodec;
};

TEST_F(AviWriteTest, RealStreamsDecodeClean)
{
    const Combo combos[] = {
        {"h264_aac_adts", "H264", AVI_FMT_AAC, true, "h264", "aac"},
        {"h265_aac_raw", "H265", AVI_FMT_AAC, false, "hevc", "aac"},
        {"h264_alaw", "H264", AVI_FMT_ALAW, false, "h264", "pcm_alaw"},
        {"mp4v_mulaw", "MP4V", AVI_FMT_MULAW, false, "mpeg4", "pcm_mulaw"},
        {"jpeg_g726", "JPEG", AVI_FMT_G726, false, "mjpeg", "adpcm_g726"},
        {"h264_g722", "H264", AVI_FMT_G722, false, "h264", "adpcm_g722"},
        {"h265_only", "H265", 0, false, "hevc", ""},
        {"aac_only", "", AVI_FMT_AAC, true, "", "aac"},
        {"alaw_only", "", AVI_FMT_ALAW, false, "", "pcm_alaw"},
    };
    for (const auto &c : combos) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + c.name + ".avi";
        VideoSource v = video_source(c.fourcc);
        AudioSource a = audio_source(c.tag, c.adts);
        WriteResult r = write_avi(path, v, a);
        expect_finished(path, r.video_chunks + r.audio_chunks);
        EXPECT_EQ("", decode_errors(path));
        if (c.fourcc[0] != '\0') {
            auto p = probe_stream(path, "v:0");
            EXPECT_EQ(c.vcodec, p["codec_name"]);
            EXPECT_EQ(std::to_string(v.width), p["width"]);
            EXPECT_EQ(std::to_string(v.height), p["height"]);
            EXPECT_EQ(std::to_string(v.frames.size()), p["nb_read_frames"]);
            // Equality shows that the writer's gate dropped no frame of a stream that is written
            // from its beginning.
            EXPECT_EQ((int)v.frames.size(), r.video_chunks);
        }
        if (c.tag != 0) {
            auto p = probe_stream(path, "a:0");
            EXPECT_EQ(c.acodec, p["codec_name"]);
            EXPECT_EQ((int)a.packets.size(), r.audio_chunks);
            // Players place the sound where it belongs: it lasts as long as
            // the packets written, whatever the codec's bits per sample.
            EXPECT_NEAR(a.packets.size() * a.packet_ms / 1000, stream_end(path, "a:0"),
                        a.packet_ms / 1000);
        }
    }
}

TEST_F(AviWriteTest, HeaderFieldsAtByteLevel)
{
    std::string path = dir + "/hdr.avi";
    VideoSource v = video_source("H264");
    // A fixed number of frames gives the frame count and the stream length below an exact value to
    // match.
    v.frames.resize(50);
    AudioSource a = audio_source(AVI_FMT_AAC);
    WriteResult r = write_avi(path, v, a);
    std::string f = tk_read(path);
    // Offsets follow from the layout: RIFF(12) LIST hdrl(12) avih(8+56).
    EXPECT_EQ("LIST", f.substr(12, 4));
    uint32_t hdrl = le32(f, 16);
    // Chunks are padded to even length. The pad byte counts in the lists around the chunk, but not
    // in the chunk's own size.
    uint32_t vextra = (uint32_t)v.extra.size(), vpad = vextra & 1;
    // 68 is "hdrl" (4) and avih (8+56). 124 is the video strl: its list header (8), "strl" (4),
    // strh (8+56) and strf (8+40). 102 is the audio strl, where strf is 8+18, and the last 2 are
    // the AAC configuration. With 39 bytes of video extra the sum is 68+124+39+1+102+2 = 336.
    EXPECT_EQ(68u + 124 + vextra + vpad + 102 + 2, hdrl);
    // The avih id stands at 24, so its fields start at 32; the offsets added below count from
    // there.
    size_t avih = 24 + 8;
    EXPECT_EQ("avih", f.substr(24, 4));
    EXPECT_EQ(40000u, le32(f, avih + 0)); // 1000000 / 25
    EXPECT_EQ(0xFFFFFFFFu, le32(f, avih + 4));
    EXPECT_EQ(0x910u, le32(f, avih + 12));
    EXPECT_EQ(50u, le32(f, avih + 16)); // total frames
    EXPECT_EQ(2u, le32(f, avih + 24));  // streams
    EXPECT_EQ(0x100000u, le32(f, avih + 28));
    EXPECT_EQ(640u, le32(f, avih + 32));
    EXPECT_EQ(360u, le32(f, avih + 36));
    size_t vstrl = avih + 56;
    // 4 for "strl", 64 for strh and 48 for strf with its fixed 40-byte header, then the padded
    // extra data.
    EXPECT_EQ(116u + vextra + vpad, le32(f, vstrl + 4));
    // Skips "LIST", size and "strl" (12), then the strh id and size (8), which lands on 108.
    size_t vstrh = vstrl + 12 + 8;
    EXPECT_EQ("vids", f.substr(vstrh, 4));
    EXPECT_EQ("H264", f.substr(vstrh + 4, 4));
    // Rate divided by scale is the frame rate, here 25/1, and the length below counts in the same
    // unit.
    EXPECT_EQ(1u, le32(f, vstrh + 20));  // scale
    EXPECT_EQ(25u, le32(f, vstrh + 24)); // rate
    EXPECT_EQ(50u, le32(f, vstrh + 32)); // length
    EXPECT_EQ(0xFFFFFFFFu, le32(f, vstrh + 40));
    EXPECT_EQ(640u, le16(f, vstrh + 52));
    size_t vstrf = vstrh + 56;
    // The pad byte is missing here on purpose: a chunk size gives the data alone.
    EXPECT_EQ(40u + vextra, le32(f, vstrf + 4));
    size_t bmp = vstrf + 8;
    EXPECT_EQ(40u, le32(f, bmp));
    EXPECT_EQ(24u, le16(f, bmp + 14));
    EXPECT_EQ("H264", f.substr(bmp + 16, 4));
    // The image size is that of an uncompressed 24-bit picture: 640 x 360 x 3 = 691200.
    EXPECT_EQ(640u * 360 * 3, le32(f, bmp + 20));
    EXPECT_EQ(v.extra, f.substr(bmp + 40, vextra));
    // The next list starts after the pad byte, so leaving out vpad would shift all audio offsets
    // when the extra data is odd.
    size_t astrl = bmp + 40 + vextra + vpad;
    EXPECT_EQ("LIST", f.substr(astrl, 4));
    EXPECT_EQ(94u + 2, le32(f, astrl + 4));
    size_t astrh = astrl + 20;
    EXPECT_EQ("auds", f.substr(astrh, 4));
    EXPECT_EQ(1u, le32(f, astrh + 4));
    // An AAC frame holds 1024 samples, so scale over rate makes one unit last 1024/44100 s, about
    // 23 ms. The length can then count chunks.
    EXPECT_EQ(1024u, le32(f, astrh + 20));
    EXPECT_EQ(44100u, le32(f, astrh + 24));
    EXPECT_EQ((uint32_t)r.audio_chunks, le32(f, astrh + 32));
    EXPECT_EQ(0x3000u, le32(f, astrh + 36));
    EXPECT_EQ(0u, le32(f, astrh + 44)); // one AAC frame per chunk
    size_t wave = astrh + 56 + 8;
    EXPECT_EQ(255u, le16(f, wave));
    EXPECT_EQ(2u, le16(f, wave + 2));
    EXPECT_EQ(44100u, le32(f, wave + 4));
    EXPECT_EQ(2u * 44100 / 8, le32(f, wave + 8)); // under 5 s: the initial value
    EXPECT_EQ(1536u, le16(f, wave + 12));
    EXPECT_EQ(16u, le16(f, wave + 14));
    // The two bytes after the 18-byte wave header are the AAC configuration, and this field gives
    // their length.
    EXPECT_EQ(2u, le16(f, wave + 16));
    EXPECT_EQ(a.extra, f.substr(wave + 18, 2));
    // The audio strf data is 18 + 2 = 20 bytes, already even, so the movi list follows with
    // nothing in between.
    EXPECT_EQ("LIST", f.substr(wave + 20, 4));
    EXPECT_EQ("movi", f.substr(wave + 28, 4));
}

TEST_F(AviWriteTest, AverageByteRateFromRecordedTime)
{
    AVICTX *ctx = avi_write_open((dir + "/rate.avi").c_str());
    avi_set_audio_info(ctx, 2, 44100, AVI_FMT_AAC);
    avi_update_header(ctx);
    std::string pkt(200, '\x21');
    for (int i = 0; i < 800; i++)
        avi_write_audio(ctx, (const uint8_t *)pkt.data(), 200);
    // Overrides the times taken while the loop ran, which would span far less than 10 s. The
    // expected rate is then 800 x 200 / 10 = 16000 bytes per second.
    ctx->a_s_time = 1000;
    ctx->a_e_time = 11000; // 10 s, 160000 bytes
    avi_update_header(ctx);
    // Read before the close, so the values must come from the header update above and must already
    // have reached the file.
    std::string f = tk_read(dir + "/rate.avi");
    // With no video the audio strl comes first: RIFF (12), LIST hdrl (12), avih (64), strl and
    // strh headers (20), strh (56) and strf header (8) make 172.
    size_t wave = 12 + 12 + 64 + 20 + 56 + 8;
    EXPECT_EQ(16000u, le32(f, wave + 8));
    EXPECT_EQ(800u, le32(f, wave - 8 - 56 + 32)); // strh length: AAC chunks
    avi_write_close(ctx);
}

// A tool copying a recording (batched) runs at disk speed: however long it
// takes, its clock says nothing about the streams' rates.
TEST_F(AviWriteTest, BatchedWriterMeasuresNoRate)
{
    AVICTX *ctx = avi_write_open((dir + "/copy.avi").c_str());
    avi_write_set_batched(ctx);
    avi_set_audio_info(ctx, 1, 8000, AVI_FMT_ALAW);
    avi_update_header(ctx);
    std::string pkt(160, '\x55');
    for (int i = 0; i < 400; i++) {
        avi_write_audio(ctx, (const uint8_t *)pkt.data(), 160);
        // The pause falls between packets, so the span from first to last write passes the 5 s
        // from which a rate would otherwise be measured.
        if (i == 199)
            tk_sleep_ms(5200); // a slow disk
    }
    ASSERT_EQ(0, avi_write_close(ctx));
    std::string f = tk_read(dir + "/copy.avi");
    size_t wave = 12 + 12 + 64 + 20 + 56 + 8;
    EXPECT_EQ(8000u, le32(f, wave + 8)); // channels x rate, not 64000 bytes / 5 s
}

TEST_F(AviWriteTest, GatesParameterSetsKeyFramesAndAudio)
{
    VideoSource v = video_source("H264");
    AudioSource a = audio_source(AVI_FMT_AAC);
    AVICTX *ctx = avi_write_open((dir + "/gate.avi").c_str());
    avi_set_video_info(ctx, 25, 640, 360, "H264");
    avi_set_audio_info(ctx, 2, 44100, AVI_FMT_AAC);
    avi_set_audio_extra(ctx, (const uint8_t *)a.extra.data(), (int)a.extra.size());
    avi_update_header(ctx);
    // The first access unit without its in-band parameter sets (SEI, IDR).
    std::string idr = v.frames[0].substr(v.sps.size() + v.pps.size());
    // Makes sure that cutting off the parameter sets left a picture; otherwise the drop below
    // would prove nothing about the gate.
    ASSERT_TRUE(avc_frame_has_pic((const uint8_t *)idr.data(), (int)idr.size(), VIDEO_CODEC_H264));
    const std::string &p1 = v.frames[1];
    auto w = [&](const std::string &f, int key) {
        return avi_write_video(ctx, (const uint8_t *)f.data(), (int)f.size(), 0, key);
    };
    EXPECT_EQ(0, w(idr, 1)); // no parameter sets yet: dropped
    EXPECT_EQ(0,
              avi_write_audio(ctx, (const uint8_t *)a.packets[0].data(), (int)a.packets[0].size()));
    // The index count is what tells stored from dropped. For these H.264 frames avi_write_video
    // returns 0 in both cases, as the two stored frames further down show.
    EXPECT_EQ(0u, ctx->i_idx);
    EXPECT_EQ(1, avi_write_nalu(ctx, nullptr, 0, (const uint8_t *)v.sps.data(), (int)v.sps.size(),
                                (const uint8_t *)v.pps.data(), (int)v.pps.size()));
    EXPECT_EQ(0, avi_write_nalu(ctx, nullptr, 0, (const uint8_t *)v.sps.data(), (int)v.sps.size(),
                                nullptr, 0)); // once only
    EXPECT_EQ(0u, ctx->i_idx);                // held for the first key frame
    EXPECT_EQ(0, w(p1, 0));                   // not key before the first key frame: dropped
    // Sound waits for the first stored key frame too, not just for the parameter sets.
    EXPECT_EQ(0,
              avi_write_audio(ctx, (const uint8_t *)a.packets[0].data(), (int)a.packets[0].size()));
    EXPECT_EQ(0u, ctx->i_idx);
    EXPECT_EQ(0, w(idr, 1));
    EXPECT_EQ(0, w(p1, 0));
    // The same IDR and the same following frame that were refused above are now stored, because
    // the parameter sets came first and the key frame second.
    EXPECT_EQ(2u, ctx->i_idx);
    EXPECT_EQ(2u, ctx->i_frame_video);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_GT(
            avi_write_audio(ctx, (const uint8_t *)a.packets[i].data(), (int)a.packets[i].size()),
            0);
    }
    EXPECT_EQ(0, avi_write_close(ctx));
    AviLayout l = avi_layout(dir + "/gate.avi");
    // Two pictures and three sounds; none of the dropped calls left an entry.
    ASSERT_EQ(5u, l.index.size());
    EXPECT_EQ(0x10u, l.index[0].flags); // SPS, PPS and the IDR in one chunk
    EXPECT_EQ(v.sps.size() + v.pps.size() + idr.size(), l.index[0].length);
    std::string f = tk_read(dir + "/gate.avi");
    // The offset is that of the chunk header, so the data starts 8 bytes later. The parameter sets
    // come first, since the decoder needs them before the IDR.
    EXPECT_EQ(v.sps + v.pps + idr, f.substr(l.index[0].offset + 8, l.index[0].length));
    EXPECT_EQ(0u, l.index[1].flags);
    // Video is stream 0 and sound stream 1, hence "01wb". Sound entries carry the key flag 0x10 as
    // well, unlike the P frame before them.
    EXPECT_EQ("01wb", l.index[2].id);
    EXPECT_EQ(0x10u, l.index[2].flags);
    EXPECT_EQ("", decode_errors(dir + "/gate.avi"));
}

// A camera joined in the middle of an MPEG-4 group of pictures: the writer
// starts at the next intra VOP, as it does for H.264.
TEST_F(AviWriteTest, Mpeg4StartsAtIntraFrame)
{
    VideoSource v = video_source("MP4V");
    AudioSource a = audio_source(AVI_FMT_MULAW);
    // Zero means not found; the search starts at frame 1, so it can't be mistaken for a result.
    size_t next_key = 0;
    for (size_t i = 1; i < v.frames.size() && next_key == 0; i++) {
        if (mpeg4_frame_is_key((const uint8_t *)v.frames[i].data(), (int)v.frames[i].size()))
            next_key = i;
    }
    // At least one frame that is not intra must lie before the next key frame, or there would be
    // nothing for the writer to skip.
    ASSERT_GT(next_key, 1u);
    ASSERT_FALSE(mpeg4_frame_is_key((const uint8_t *)v.frames[1].data(), (int)v.frames[1].size()));
    // The elementary stream's headers stay in front, as the RTP configuration would be.
    std::string config = v.frames[0].substr(0, v.frames[0].find(std::string("\0\0\1\xb6", 4)));
    // Removing the first frame moves every index down by one, so the key frame now lies at
    // next_key - 1.
    v.frames.erase(v.frames.begin());
    // With the headers in front of every frame, their presence alone must not make the writer take
    // a frame for a key frame.
    for (auto &f : v.frames)
        f = config + f;
    WriteResult r = write_avi(dir + "/mid.avi", v, a);
    // Everything before the key frame is dropped. With 100 frames and next_key 12, 99 remain after
    // the erase, 11 are skipped and 88 are stored.
    EXPECT_EQ((int)(v.frames.size() - (next_key - 1)), r.video_chunks);
    AviLayout l = avi_layout(dir + "/mid.avi");
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ("00dc", l.index[0].id); // no sound before the first picture
    EXPECT_EQ(0x10u, l.index[0].flags);
    EXPECT_EQ("", decode_errors(dir + "/mid.avi"));
}

// Lays a chunk out as it lies in another AVI file: header, data, pad byte.
static std::string framed_chunk(const char *fcc, const std::string &data, char pad)
{
    std::string c(fcc, 4);
    // Length in little-endian order, lowest byte first: 300 (0x12C) becomes 2C 01 00 00. It leaves
    // out the pad byte added below.
    for (int i = 0; i < 4; i++)
        c += (char)((data.size() >> (8 * i)) & 0xFF);
    c += data;
    if (data.size() & 1)
        c += pad;
    return c;
}

// Gathered writing (riffmend's: chunks written later with writev, from the
// caller's memory) makes the same file as writing chunk by chunk, also when
// the chunks lie framed in another file's layout, some with a foreign chunk
// id or a pad byte that is not zero, the last one cut before its pad byte.
TEST_F(AviWriteTest, GatheredWritingMakesTheSameFile)
{
    VideoSource v = video_source("H264");
    AudioSource a = audio_source(AVI_FMT_AAC); // odd lengths: pad bytes
    // The source "file": every chunk framed, one after the other.
    std::string movi;
    // Holds two header positions per round: at[2i] for the picture and at[2i+1] for the sound.
    // They are offsets, not pointers, because movi can move in memory while it grows.
    std::vector<size_t> at;
    for (size_t i = 0; i < v.frames.size(); i++) {
        at.push_back(movi.size());
        movi += framed_chunk(i % 5 == 1 ? "00db" : "00dc", v.frames[i], '\0');
        at.push_back(movi.size());
        movi += framed_chunk("01wb", a.packets[i % a.packets.size()], i % 3 == 2 ? '\xAA' : '\0');
    }
    std::string paths[3] = {dir + "/plain.avi", dir + "/gathered.avi", dir + "/framed.avi"};
    // Round 0 writes chunk by chunk, round 1 gathers from separate buffers, and round 2 gathers
    // from the framed copy in movi.
    for (int g = 0; g < 3; g++) {
        AVICTX *ctx = avi_write_open(paths[g].c_str());
        ASSERT_NE(nullptr, ctx);
        // From here on the writer may still read a chunk after the call that passed it. The
        // buffers must stay in place and unchanged until a flush or the close, so frames, packets
        // and movi all live outside this loop.
        if (g > 0)
            avi_write_set_gather(ctx);
        avi_set_video_info(ctx, 25, 640, 360, "H264");
        avi_set_audio_info(ctx, a.channels, a.rate, AVI_FMT_AAC);
        avi_set_audio_extra(ctx, (const uint8_t *)a.extra.data(), (int)a.extra.size());
        avi_update_header(ctx);
        avi_write_nalu(ctx, nullptr, 0, (const uint8_t *)v.sps.data(), (int)v.sps.size(),
                       (const uint8_t *)v.pps.data(), (int)v.pps.size());
        for (size_t i = 0; i < v.frames.size(); i++) {
            const std::string &f = v.frames[i];
            const std::string &p = a.packets[i % a.packets.size()];
            const uint8_t *fd = (const uint8_t *)f.data();
            const uint8_t *pd = (const uint8_t *)p.data();
            if (g == 2) {
                const uint8_t *base = (const uint8_t *)movi.data();
                // In the last round p is the final packet, so an odd length makes the source end
                // just before its pad byte.
                size_t last = movi.size() - (p.size() & 1); // the file ends before the pad
                fd = base + at[2 * i] + 8;
                // Gives the start of the framed chunk, 8 bytes before its data, and how many
                // source bytes lie from there to the end. It is set anew before each write, as
                // both values change with the chunk.
                avi_write_set_source(ctx, fd - 8, (uint32_t)(last - at[2 * i]));
            }
            avi_write_video(ctx, fd, (int)f.size(), 0,
                            avc_frame_is_key(fd, (int)f.size(), VIDEO_CODEC_H264));
            if (g == 2) {
                const uint8_t *base = (const uint8_t *)movi.data();
                size_t last = movi.size() - (p.size() & 1);
                pd = base + at[2 * i + 1] + 8;
                avi_write_set_source(ctx, pd - 8, (uint32_t)(last - at[2 * i + 1]));
            }
            avi_write_audio(ctx, pd, (int)p.size());
            // One flush halfway checks that gathering can go on after the pending chunks were
            // written.
            if (g > 0 && i == v.frames.size() / 2) {
                EXPECT_EQ(0, avi_write_flush(ctx)); // as the reader moving its window does
            }
        }
        EXPECT_EQ(0, avi_write_close(ctx));
    }
    AviLayout l = avi_layout(paths[0]);
    ASSERT_TRUE(l.ok) << l.error;
    std::string plain = tk_read(paths[0]);
    for (int g = 1; g < 3; g++) {
        SCOPED_TRACE(paths[g]);
        std::string other = tk_read(paths[g]);
        ASSERT_EQ(plain.size(), other.size());
        // The comparison runs from the movi list to the end, index included; before it only the
        // total length is held equal. EXPECT_TRUE keeps a failure from printing both files.
        EXPECT_TRUE(plain.substr(l.movi_list_offset) == other.substr(l.movi_list_offset));
        EXPECT_EQ("", decode_errors(paths[g]));
    }
}

// G.726 as RTP packs it (first code word in the low bits) becomes, code word
// for code word, what the same encoder writes in AVI packing, at all four
// rates.
TEST_F(AviWriteTest, G726RepackedForAvi)
{
    for (int kbit : {16, 24, 32, 40}) {
        SCOPED_TRACE(kbit);
        std::string le = tk_read(fixture("g726le_" + std::to_string(kbit) + "k.raw"));
        std::string be = tk_read(fixture("g726_" + std::to_string(kbit) + "k.raw"));
        ASSERT_EQ(le.size(), be.size());
        // Two empty fixtures would compare equal and let the test pass without repacking anything.
        ASSERT_FALSE(le.empty());
        std::string out(le.size(), '\0');
        g726_repack_for_avi((const uint8_t *)le.data(), (uint8_t *)&out[0], (int)le.size(),
                            kbit / 8);
        EXPECT_TRUE(out == be);
    }
    // With 4-bit code words, 0x21 holds 1 first in its low half. AVI packing wants the first word
    // in the high half, which gives 0x12; in the same way 0x43 becomes 0x34.
    const uint8_t nibbles[] = {0x21, 0x43};
    uint8_t out[2];
    g726_repack_for_avi(nibbles, out, 2, 4);
    EXPECT_EQ(0x12, out[0]);
    EXPECT_EQ(0x34, out[1]);
}

TEST_F(AviWriteTest, OddPayloadsAndAdtsStrip)
{
    AVICTX *ctx = avi_write_open((dir + "/odd.avi").c_str());
    avi_set_video_info(ctx, 25, 320, 240, "JPEG");
    avi_set_audio_info(ctx, 1, 8000, AVI_FMT_AAC);
    avi_update_header(ctx);
    EXPECT_GT(avi_write_video(ctx, (const uint8_t *)"\xFF\xD8\x01\x02\x03", 5, 0, 1), 0);
    // Two sync bytes and 205 more make 207. The ADTS header takes 7 of them, so 200 bytes of
    // payload must remain.
    std::string adts = "\xFF\xF1" + std::string(205, '\x11');
    EXPECT_GT(avi_write_audio(ctx, (const uint8_t *)adts.data(), 207), 0);
    EXPECT_EQ(0, avi_write_audio(ctx, (const uint8_t *)"\xFF\xF1\x00\x00\x00", 5)); // header only
    EXPECT_EQ(0, avi_write_close(ctx));
    std::string f = tk_read(dir + "/odd.avi");
    AviLayout l = avi_layout(dir + "/odd.avi");
    ASSERT_EQ(2u, l.chunks.size());
    EXPECT_EQ(5u, l.chunks[0].size);
    EXPECT_EQ('\0', f[l.chunks[0].offset + 8 + 5]); // pad byte
    // 8 bytes of header, 5 of data and 1 of padding put the next chunk 14 bytes further on.
    EXPECT_EQ(l.chunks[0].offset + 14, l.chunks[1].offset);
    EXPECT_EQ(5u, l.index[0].length);
    EXPECT_EQ(200u, l.chunks[1].size);
    EXPECT_EQ(std::string(200, '\x11'), f.substr(l.chunks[1].offset + 8, 200));
}

TEST_F(AviWriteTest, FrameRateMeasurement)
{
    std::string jpg = video_source("JPEG").frames[0];
    // Pictures without stamps of their own (all 0): their arrival times
    // tell the rate, a whole one within 2 % of it (arrival jitter).
    struct {
        int frames;
        uint32_t span_ms;
        uint32_t rate, scale, usec;
    } cases[] = {{100, 4000, 25, 1, 40000},
                 {99, 4000, 49, 2, 40816}, // 24.5 is no 25
                 {100, 0, 25, 1, 40000},
                 {150, 5000, 30, 1, 33333},
                 // Short files: a 10 fps camera's 54 pictures, its first second.
                 {54, 5300, 10, 1, 100000},
                 {11, 1000, 10, 1, 100000},
                 {2, 0, 25, 1, 40000}};
    for (const auto &c : cases) {
        std::string path =
            dir + "/fps" + std::to_string(c.frames) + "_" + std::to_string(c.span_ms) + ".avi";
        AVICTX *ctx = avi_write_open(path.c_str());
        avi_set_video_info(ctx, 0, 320, 240, "JPEG");
        EXPECT_EQ(1, ctx->fps_measure);
        avi_update_header(ctx);
        for (int i = 0; i < c.frames; i++) {
            ctx->v_s_time = 5000;
            ctx->v_e_time = 5000 + c.span_ms;
            avi_write_video(ctx, (const uint8_t *)jpg.data(), (int)jpg.size(), 0, 1);
            ctx->v_s_time = 5000;
            ctx->v_e_time = 5000 + c.span_ms;
        }
        EXPECT_EQ(0, avi_write_close(ctx));
        std::string f = tk_read(path);
        EXPECT_EQ(c.usec, le32(f, 32)) << path;
        EXPECT_EQ(c.rate, le32(f, 32 + 56 + 20 + 24)) << path;
        EXPECT_EQ(c.scale, le32(f, 32 + 56 + 20 + 20)) << path;
        EXPECT_EQ("", decode_errors(path));
    }
    // A given rate is never replaced by a measured one.
    AVICTX *ctx = avi_write_open((dir + "/fixed.avi").c_str());
    avi_set_video_info(ctx, 12, 320, 240, "JPEG");
    for (int i = 0; i < 120; i++)
        avi_write_video(ctx, (const uint8_t *)jpg.data(), (int)jpg.size(), 0, 1);
    ctx->v_e_time = ctx->v_s_time + 1000;
    avi_calc_fps(ctx);
    EXPECT_EQ(12u, ctx->v_fps);
    avi_write_close(ctx);
}

// While the rate is measured, the header on disk gets it after the first
// second and the side index notes pictures and span every second; idx1
// holds the chunks only.
TEST_F(AviWriteTest, MeasuredRateReachesTheFileWhileRecording)
{
    std::string path = dir + "/live.avi";
    VideoSource v = video_source("JPEG");
    v.fps = 10;
    AudioSource a = audio_source(AVI_FMT_ALAW);
    AVICTX *ctx = avi_write_open(path.c_str());
    avi_set_video_info(ctx, 0, 320, 240, "JPEG");
    avi_set_audio_info(ctx, 1, 8000, AVI_FMT_ALAW);
    ASSERT_EQ(0, avi_update_header(ctx));
    const size_t rate_at = 32 + 56 + 20 + 24; // video strh's rate
    std::string seen_at_1500;
    play_realtime(
        v, a, 2600,
        [&](size_t i) {
            const std::string &f = v.frames[i % v.frames.size()];
            avi_write_video(ctx, (const uint8_t *)f.data(), (int)f.size(), 0, 1);
            if (seen_at_1500.empty() && ctx->v_e_time - ctx->v_s_time >= 1500)
                seen_at_1500 = tk_read(path);
        },
        [&](size_t i) {
            const std::string &p = a.packets[i % a.packets.size()];
            avi_write_audio(ctx, (const uint8_t *)p.data(), (int)p.size());
        });
    ASSERT_FALSE(seen_at_1500.empty());
    EXPECT_EQ(10u, le32(seen_at_1500, rate_at));
    EXPECT_EQ(100000u, le32(seen_at_1500, 32));
    avi_write_flush(ctx);
    std::string side = tk_read(path + ".idx");
    std::vector<std::pair<uint32_t, uint32_t>> notes; // pictures, rate
    uint32_t named = 0;
    for (size_t i = 0; i + 16 <= side.size(); i += 16) {
        named += side.compare(i, 4, "00dc") == 0;
        if (side.compare(i, 4, AVI_TIME_FCC) == 0) {
            EXPECT_EQ((uint32_t)AVI_TIME_MILLI, le32(side, i + 4));
            notes.push_back({le32(side, i + 8), le32(side, i + 12)});
            EXPECT_EQ(named, notes.back().first); // the pictures before it
        }
    }
    ASSERT_GE(notes.size(), 1u) << side.size() / 16 << " entries";
    for (size_t i = 0; i < notes.size(); i++) {
        EXPECT_GE(notes[i].first, 10u * (i + 1));
        EXPECT_EQ(10000u, notes[i].second);
    }
    EXPECT_EQ(0, avi_write_close(ctx));
    AviLayout l = avi_layout(path);
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.chunks.size(), l.index.size());
    for (const auto &e : l.index)
        EXPECT_NE(AVI_TIME_FCC, e.id);
    std::string f = tk_read(path);
    EXPECT_EQ(10u, le32(f, rate_at));
    EXPECT_EQ("10/1", probe_stream(path, "v:0")["r_frame_rate"]);
    EXPECT_EQ("", decode_errors(path));
}

// The rate comes from the pictures' own stamps (90 kHz, as every source
// hands them over), not from when they arrived: pictures that came all at
// once (a server sending before its PLAY answer, a backlog) are written at
// the camera's rate, fractional rates stay fractional, and stamps that
// wrap around 2^32 or jump (a new time line) change nothing. The header on
// disk has the rate from the first few pictures on (a recording killed in
// its first second keeps it), and the side index's notes say it.
TEST_F(AviWriteTest, RateFromThePicturesStamps)
{
    std::string jpg = video_source("JPEG").frames[0];
    struct {
        const char *name;
        double fps;
        uint32_t first_ts;
        int jump_at; // a jump of the stamps before this picture (0: none)
        uint32_t rate, scale, usec;
        const char *probed;
    } cases[] = {
        {"10 fps", 10, 1000, 0, 10, 1, 100000, "10/1"},
        {"25 fps, stamps wrap", 25, 0xFFFFFFFFu - 3600 * 12, 0, 25, 1, 40000, "25/1"},
        {"12.5 fps", 12.5, 77, 0, 25, 2, 80000, "25/2"},
        {"29.97 fps", 30000.0 / 1001, 5, 0, 2997, 100, 33367, "2997/100"},
        {"7.5 fps", 7.5, 0, 0, 15, 2, 133333, "15/2"},
        {"10 fps, a new time line", 10, 1000, 17, 10, 1, 100000, "10/1"},
    };
    const size_t rate_at = 32 + 56 + 20 + 24, scale_at = rate_at - 4;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/stamped.avi";
        AVICTX *ctx = avi_write_open(path.c_str());
        avi_set_video_info(ctx, 0, 320, 240, "JPEG");
        ASSERT_EQ(0, avi_update_header(ctx));
        // Seconds of pictures, and at least a block of side-file entries.
        int frames = std::max((int)(c.fps * 3), 40);
        double ts = c.first_ts;
        for (int i = 0; i < frames; i++) {
            if (c.jump_at != 0 && i == c.jump_at)
                ts += 90000.0 * 3600;
            uint32_t stamp = (uint32_t)(uint64_t)(ts + 0.5);
            avi_write_video(ctx, (const uint8_t *)jpg.data(), (int)jpg.size(), stamp, 1);
            ts += 90000.0 / c.fps;
            if (i + 1 == AVI_FPS_EARLY + 1) {
                // A recording killed now: the header has the rate already.
                std::string early = tk_read(path);
                EXPECT_EQ(c.rate, le32(early, rate_at));
                EXPECT_EQ(c.scale, le32(early, scale_at));
            }
        }
        std::string killed = tk_read(path);
        EXPECT_EQ(c.rate, le32(killed, rate_at));
        EXPECT_EQ(c.scale, le32(killed, scale_at));
        EXPECT_EQ(c.usec, le32(killed, 32));
        avi_write_flush(ctx);
        std::string side = tk_read(path + ".idx");
        uint32_t noted = 0;
        for (size_t i = 0; i + 16 <= side.size(); i += 16)
            if (side.compare(i, 4, AVI_TIME_FCC) == 0)
                noted = le32(side, i + 12);
        EXPECT_EQ((uint64_t)c.rate * 1000 / c.scale, noted);
        EXPECT_EQ(0, avi_write_close(ctx));
        std::string f = tk_read(path);
        EXPECT_EQ(c.rate, le32(f, rate_at));
        EXPECT_EQ(c.scale, le32(f, scale_at));
        EXPECT_EQ(c.usec, le32(f, 32));
        EXPECT_EQ(c.probed, probe_stream(path, "v:0")["r_frame_rate"]);
        unlink(path.c_str());
    }
}

TEST_F(AviWriteTest, StaysBelowTwoGigabytes)
{
    std::string path = dir + "/big.avi";
    AVICTX *ctx = avi_write_open(path.c_str());
    avi_set_video_info(ctx, 25, 320, 240, "JPEG");
    avi_update_header(ctx);
    std::string jpg(1000, '\x42');
    ASSERT_GT(avi_write_video(ctx, (const uint8_t *)jpg.data(), 1000, 0, 1), 0);
    // Jump near the bound (a sparse file) instead of writing 2 GiB.
    ASSERT_EQ(0, fseek(ctx->f, 0x7FFFFFFFL - 1000, SEEK_SET));
    ctx->f_pos = 0x7FFFFFFFL - 1000; // the writer tracks its position
    EXPECT_GT(avi_write_video(ctx, (const uint8_t *)jpg.data(), 400, 0, 1), 0);
    EXPECT_EQ(-1, avi_write_video(ctx, (const uint8_t *)jpg.data(), 1000, 0, 1));
    EXPECT_NE(std::string::npos, log_text().find("avi_write_video_chunk, ret[-1]"));
    EXPECT_EQ(nullptr, ctx->f); // dead: every later write fails
    EXPECT_EQ(-1, avi_write_audio(ctx, (const uint8_t *)"ab", 2));
    EXPECT_EQ(-1, avi_write_close(ctx));
    EXPECT_TRUE(tk_exists(path + ".idx")); // kept for the repair
    EXPECT_LT(tk_file_size(path), 0x7FFFFFFFL);
}

TEST_F(AviWriteTest, HeaderLengthFrozenOnceMediaExists)
{
    std::string path = dir + "/frozen.avi";
    AVICTX *ctx = avi_write_open(path.c_str());
    avi_set_video_info(ctx, 25, 320, 240, "JPEG");
    ASSERT_EQ(0, avi_update_header(ctx));
    std::string jpg = video_source("JPEG").frames[0];
    ASSERT_GT(avi_write_video(ctx, (const uint8_t *)jpg.data(), (int)jpg.size(), 0, 1), 0);
    EXPECT_EQ(0, avi_update_header(ctx)); // same length: fine
    // A second stream needs another strl list. The longer header would run over the chunks already
    // written, so the update has to fail and leave the file as it was.
    avi_set_audio_info(ctx, 1, 8000, AVI_FMT_ALAW);
    EXPECT_EQ(-1, avi_update_header(ctx));
    EXPECT_NE(std::string::npos, log_text().find("after media chunks, refused"));
    // Takes the audio back out, so that the header written at the close has its first length
    // again.
    ctx->has_audio = 0;
    EXPECT_GT(avi_write_video(ctx, (const uint8_t *)jpg.data(), (int)jpg.size(), 0, 1), 0);
    EXPECT_EQ(0, avi_write_close(ctx));
    EXPECT_EQ("", decode_errors(path));
    expect_finished(path, 2);
}

TEST_F(AviWriteTest, ZeroChannelsCountAsOne)
{
    std::string path = dir + "/mono.avi";
    AVICTX *ctx = avi_write_open(path.c_str());
    avi_set_audio_info(ctx, 0, 8000, AVI_FMT_ALAW);
    avi_update_header(ctx);
    std::string pkt = tk_read(fixture("g711a.raw")).substr(0, 160);
    for (int i = 0; i < 10; i++)
        avi_write_audio(ctx, (const uint8_t *)pkt.data(), 160);
    EXPECT_EQ(0, avi_write_close(ctx));
    std::string f = tk_read(path);
    size_t strh = 12 + 12 + 64 + 20;
    // For A-law the length counts sample frames, not chunks: 10 packets of 160 bytes over one
    // channel make 1600. Zero channels could not serve as a divisor.
    EXPECT_EQ(1600u, le32(f, strh + 32)); // length = bytes / 1 channel
    EXPECT_EQ(1u, le16(f, strh + 56 + 8 + 2));
    EXPECT_EQ("", decode_errors(path));
}

TEST_F(AviWriteTest, OpenFailures)
{
    // The parent directory doesn't exist, so fopen fails; the caller gets null and the log names
    // the step.
    EXPECT_EQ(nullptr, avi_write_open((dir + "/missing/x.avi").c_str()));
    EXPECT_NE(std::string::npos, log_text().find("avi_write_open, fopen ["));
    EXPECT_EQ(-1, avi_write_close(nullptr));
    EXPECT_EQ(0, avi_get_file_len(nullptr));
    EXPECT_EQ(0u, avi_get_duration(nullptr));
}

// A child writes a recording and is killed: header, chunks and whole side
// file entries must survive.
TEST_F(AviWriteTest, SurvivesSigkill)
{
    std::string path = dir + "/killed.avi";
    VideoSource v = video_source("H264");
    AudioSource a = audio_source(AVI_FMT_AAC);
    pid_t pid = fork();
    if (pid == 0) {
        AVICTX *w = avi_write_open(path.c_str());
        avi_set_video_info(w, 25, 640, 360, "H264");
        avi_set_video_extra(w, (const uint8_t *)v.extra.data(), (int)v.extra.size());
        avi_set_audio_info(w, 2, 44100, AVI_FMT_AAC);
        avi_set_audio_extra(w, (const uint8_t *)a.extra.data(), (int)a.extra.size());
        avi_update_header(w);
        avi_write_nalu(w, nullptr, 0, (const uint8_t *)v.sps.data(), (int)v.sps.size(),
                       (const uint8_t *)v.pps.data(), (int)v.pps.size());
        for (size_t i = 0;; i++) {
            const std::string &fr = v.frames[i % v.frames.size()];
            avi_write_video(w, (const uint8_t *)fr.data(), (int)fr.size(), 0, i % 25 == 0);
            const std::string &p = a.packets[i % a.packets.size()];
            avi_write_audio(w, (const uint8_t *)p.data(), (int)p.size());
            usleep(2000);
        }
    }
    ASSERT_GT(pid, 0);
    // Killed once a few blocks of the side index are on disk.
    EXPECT_TRUE(tk_wait_for([&] { return avi_layout(path).chunks.size() > 3 * 100; }, 10000));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    AviLayout l = avi_layout(path);
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(0xFFFFFFFFu, l.riff_size);
    EXPECT_EQ(0xFFFFFFFFu, l.movi_size);
    EXPECT_FALSE(l.has_idx1);
    ASSERT_GT(l.chunks.size(), 100u);
    long side = tk_file_size(path + ".idx");
    ASSERT_GE(side, 0);
    EXPECT_EQ(0, side % 512); // whole blocks of 32 entries
    EXPECT_LE((size_t)side / 16, l.chunks.size());
    EXPECT_GT((size_t)side / 16 + 32, l.chunks.size());
    std::string idx = tk_read(path + ".idx");
    for (size_t i = 0; i < idx.size() / 16; i++) {
        EXPECT_EQ(l.chunks[i].offset, le32(idx, i * 16 + 8));
        EXPECT_EQ(l.chunks[i].size, le32(idx, i * 16 + 12));
    }
    // riffmend turns it into a finished file holding every complete chunk.
    std::string out;
    ASSERT_EQ(0, tk_run({RIFFMEND_BIN, path}, dir, &out)) << out;
    std::string fixed = dir + "/killed_fixed.avi";
    expect_finished(fixed, (int)l.chunks.size());
    EXPECT_EQ("", decode_errors(fixed));
}

// While recording, small chunks (sound) wait in memory to leave with the
// next large one (a picture), or once they have waited long enough.
TEST_F(AviWriteTest, SmallChunksLeaveWithTheNextLargeOne)
{
    std::string path = dir + "/held.avi";
    AVICTX *w = avi_write_open(path.c_str());
    avi_set_video_info(w, 25, 320, 240, "JPEG");
    avi_set_audio_info(w, 1, 8000, AVI_FMT_ALAW);
    avi_update_header(w);
    std::string jpg = video_source("JPEG").frames[0];
    // A picture at or under the threshold could be held back like the sound, and the sizes checked
    // below would not apply.
    ASSERT_GT(jpg.size(), (size_t)AVI_HOLD_CHUNK);
    std::string pcm(160, '\x55');
    long header = tk_file_size(path);
    avi_write_audio(w, (const uint8_t *)pcm.data(), (int)pcm.size());
    // The size on disk hasn't moved, so the sound is still in memory.
    EXPECT_EQ(header, tk_file_size(path));
    avi_write_video(w, (const uint8_t *)jpg.data(), (int)jpg.size(), 0, 1);
    // The held sound goes out together with the picture: 8 + 160 bytes, then 8, the picture and
    // its pad byte if the length is odd.
    long both = header + 8 + 160 + 8 + (long)jpg.size() + (long)(jpg.size() & 1);
    EXPECT_EQ(both, tk_file_size(path));
    avi_write_audio(w, (const uint8_t *)pcm.data(), (int)pcm.size());
    EXPECT_EQ(both, tk_file_size(path));
    tk_sleep_ms(AVI_HOLD_MS + 50);
    // This write comes after the holding time has passed, so it sends out the waiting chunk and
    // its own: 2 x 168 = 336 bytes more.
    avi_write_audio(w, (const uint8_t *)pcm.data(), (int)pcm.size());
    EXPECT_EQ(both + 2 * (8 + 160), tk_file_size(path));
    avi_write_close(w);
    expect_finished(path, 4);
}
