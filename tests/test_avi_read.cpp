// Tests of the AVI reader on finished, cut-off and damaged files.
#include <gtest/gtest.h>

#include "base/log.h"
#include "repair/avi_read.h"
#include "tests/avikit.h"
#include "tests/mediakit.h"
#include "tests/testkit.h"

// Fixture for the reader tests. make_file records a known pattern through the AVI writer, and
// read_all drains a reader into a list of results. The tests compare those with avi_layout, which
// gives the chunks' places and sizes without going through avi_read_open, or with bytes built by
// hand.
class AviReadTest : public LoggedTest
{
protected:
    // Reads every packet; returns the results of avi_read_pkt in order.
    std::vector<int> read_all(AVICTX *ctx, std::vector<AVIPKT> *pkts = nullptr)
    {
        // The result that ended the reading is stored too, so a file with 40 packets gives 41
        // entries and callers take size() - 1 as the packet count.
        std::vector<int> rets;
        AVIPKT pkt = {};
        // The bound stops a reader that keeps returning positive results without moving on, so
        // that such a test fails instead of hanging.
        for (int i = 0; i < 100000; i++) {
            int r = avi_read_pkt(ctx, &pkt);
            rets.push_back(r);
            if (r <= 0)
                break;
            if (pkts) {
                // The same pkt goes into the next call, so its bytes have to be copied out before
                // then. The copy holds the payload alone, which is why data is set to the start of
                // buf. The caller frees each buf.
                AVIPKT copy = pkt;
                copy.buf = (uint8_t *)malloc(pkt.len);
                memcpy(copy.buf, pkt.data, pkt.len);
                copy.data = copy.buf;
                pkts->push_back(copy);
            }
        }
        // One free is enough: pkt is passed to every call and its buffer is kept between them.
        free(pkt.buf);
        return rets;
    }
    // A small JPEG + A-law recording with a known chunk pattern.
    std::string make_file(const std::string &name, int frames, bool close = true)
    {
        std::string path = dir + "/" + name;
        AVICTX *ctx = avi_write_open(path.c_str());
        avi_set_video_info(ctx, 25, 320, 240, "JPEG");
        avi_set_audio_info(ctx, 1, 8000, AVI_FMT_ALAW);
        avi_update_header(ctx);
        std::string jpg = video_source("JPEG").frames[0];
        // A-law takes one byte per sample, so 160 bytes are 20 ms at 8000 Hz.
        std::string pcm(160, '\x55');
        for (int i = 0; i < frames; i++) {
            // Each round writes a picture, then sound, so picture i is chunk 2 * i and its sound
            // chunk 2 * i + 1. Pictures 0, 5, 10 and so on are flagged as key, which puts key
            // entries at 0, 10, 20.
            avi_write_video(ctx, (const uint8_t *)jpg.data(), (int)jpg.size(), 0, i % 5 == 0);
            avi_write_audio(ctx, (const uint8_t *)pcm.data(), (int)pcm.size());
        }
        if (close) {
            avi_write_close(ctx);
        } else {
            // Leave it as a crash would: the side file holds whole blocks
            // (the chunks the writer still held are taken as written).
            avi_write_flush(ctx);
            fclose(ctx->f);
            fclose(ctx->idx_f);
            // Both streams are closed by now, and using a closed FILE is undefined, so the
            // pointers are cleared before avi_write_close sees the context.
            ctx->f = ctx->idx_f = nullptr;
            avi_write_close(ctx);
        }
        return path;
    }
};

TEST_F(AviReadTest, FinishedFileReturnsEveryChunkThenEnd)
{
    std::string path = make_file("fin.avi", 20);
    AVICTX *ctx = avi_read_open(path.c_str());
    ASSERT_NE(nullptr, ctx);
    EXPECT_TRUE(ctx->has_video);
    EXPECT_TRUE(ctx->has_audio);
    EXPECT_EQ(0, memcmp(ctx->v_fourcc, "JPEG", 4));
    EXPECT_EQ(25u, ctx->v_fps);
    EXPECT_EQ(320, ctx->v_width);
    EXPECT_EQ(20u, ctx->i_frame_video);
    EXPECT_EQ(8000u, ctx->a_rate);
    EXPECT_EQ(AVI_FMT_ALAW, ctx->a_codec);
    EXPECT_EQ(1, ctx->avif_idx);
    // 20 pictures and 20 sound chunks.
    EXPECT_EQ(40u, ctx->i_idx);
    std::vector<AVIPKT> pkts;
    std::vector<int> rets = read_all(ctx, &pkts);
    ASSERT_EQ(41u, rets.size());
    EXPECT_EQ(0, rets.back()); // idx1 is not a packet
    AviLayout l = avi_layout(path);
    // The ASSERT above fixed the count at 40 packets and an end, so i stays within the 40 chunks
    // the writer made.
    for (size_t i = 0; i < pkts.size(); i++) {
        EXPECT_EQ(l.chunks[i].id == "00dc" ? AVI_PKT_VIDEO : AVI_PKT_AUDIO, pkts[i].type);
        EXPECT_EQ(l.chunks[i].size, pkts[i].len);
        free(pkts[i].buf);
    }
    EXPECT_NE(std::string::npos,
              log_text().find("avi_read_open, avi[" + path +
                              "],video codec[JPEG],fps[25],size[320 x 240],audio codec[6]."));
    avi_read_close(ctx);
}

TEST_F(AviReadTest, CutOffFileReturnsCompleteChunksThenError)
{
    // Without a proper close the file has no idx1, so the last media chunk is also the end of the
    // file.
    std::string path = make_file("cut.avi", 50, false);
    AviLayout l = avi_layout(path);
    ASSERT_EQ(100u, l.chunks.size());
    // Cut the last chunk in half.
    std::string f = tk_read(path);
    const RiffChunk &last = l.chunks.back();
    // offset points at the chunk's 8-byte header. The last chunk is sound of 160 bytes, so its
    // header and 80 bytes of data remain.
    tk_write(path, f.substr(0, last.offset + 8 + last.size / 2));
    AVICTX *ctx = avi_read_open(path.c_str());
    ASSERT_NE(nullptr, ctx);
    EXPECT_NE(std::string::npos, log_text().find("avi_ctx_init, flen="));
    std::vector<int> rets = read_all(ctx);
    // 99 whole chunks and the final error make 100 results. The half chunk must give -1, not a
    // short packet and not the 0 of a normal end.
    EXPECT_EQ(100u, rets.size());
    EXPECT_EQ(-1, rets.back());
    EXPECT_NE(std::string::npos, log_text().find("avi_read_pkt, fread len 160"));
    avi_read_close(ctx);
}

TEST_F(AviReadTest, OddChunkAndJunkChunks)
{
    // Hand-made: RIFF, JUNK, hdrl (avih + one vids strl), JUNK, movi with a
    // 5-byte chunk and a 2-byte one.
    auto u32 = [](uint32_t v) {
        std::string s(4, 0);
        for (int i = 0; i < 4; i++)
            s[i] = (char)(v >> (8 * i));
        return s;
    };
    // The size field holds the length without the pad byte, while the parent list counts the pad.
    // "abcde" becomes 8 + 5 + 1 = 14 bytes with a size of 5.
    auto chunk = [&](const std::string &id, const std::string &data) {
        return id + u32((uint32_t)data.size()) + data + (data.size() & 1 ? std::string(1, 0) : "");
    };
    // A list's size includes its 4-byte type, hence the + 4, but not the "LIST" and size fields
    // themselves.
    auto list = [&](const std::string &type, const std::string &data) {
        return "LIST" + u32((uint32_t)data.size() + 4) + type + data;
    };
    // These pieces add up to the 56 bytes of a stream header, with scale 1 at offset 20 and rate 0
    // at offset 24.
    std::string strh = "vids" + std::string("JPEG") + std::string(12, 0) + u32(1) + u32(0) +
                       std::string(8, 0) + u32(0) + std::string(16, 0);
    // A 40-byte bitmap header: its own size, width 64, height 48, and the codec name at offset 16.
    std::string bmp = u32(40) + u32(64) + u32(48) + std::string(4, 0) + "JPEG" + std::string(20, 0);
    std::string hdrl = list("hdrl", chunk("avih", std::string(56, 0)) +
                                        list("strl", chunk("strh", strh) + chunk("strf", bmp)));
    std::string movi = list("movi", chunk("00dc", "abcde") + chunk("00dc", "fg"));
    // The second JUNK has 7 bytes and so a pad byte. A reader that forgot the pad would look for
    // the movi list one byte too early.
    std::string body = "AVI " + chunk("JUNK", std::string(10, 'j')) + hdrl +
                       chunk("JUNK", std::string(7, 'k')) + movi;
    std::string path = dir + "/junk.avi";
    tk_write(path, "RIFF" + u32((uint32_t)body.size()) + body);
    AVICTX *ctx = avi_read_open(path.c_str());
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(0u, ctx->v_fps); // scale 0: no rate
    // avih and the frame fields of strh are all zero here, so the width can only come from strf.
    EXPECT_EQ(64, ctx->v_width);
    AVIPKT pkt = {};
    uint32_t start = ctx->offset;
    // The result counts the bytes taken after the chunk header, pad included (5 + 1), while len is
    // the payload alone.
    EXPECT_EQ(6, avi_read_pkt(ctx, &pkt));
    EXPECT_EQ(5u, pkt.len);
    EXPECT_EQ(std::string("abcde"), std::string((char *)pkt.data, 5));
    // 8 bytes of header, 5 of data and 1 of padding.
    EXPECT_EQ(start + 14, ctx->offset);
    EXPECT_EQ(2, avi_read_pkt(ctx, &pkt));
    EXPECT_EQ(0, avi_read_pkt(ctx, &pkt));
    free(pkt.buf);
    avi_read_close(ctx);

    // Chunks grouped in "rec " lists (as some writers interleave) are read
    // one by one, JUNK among them passed by as another kind of chunk.
    std::string grouped =
        list("movi", list("rec ", chunk("00dc", "abc") + chunk("01wb", "xy")) +
                         chunk("JUNK", "jj") + list("rec ", chunk("00dc", "defg")));
    body = "AVI " + hdrl + grouped;
    tk_write(path, "RIFF" + u32((uint32_t)body.size()) + body);
    ctx = avi_read_open(path.c_str());
    ASSERT_NE(nullptr, ctx);
    // The buffer was freed above. Clearing pkt keeps the old pointer from being handed to the
    // reader again.
    pkt = {};
    std::vector<std::pair<int, std::string>> got;
    while (avi_read_pkt(ctx, &pkt) > 0)
        got.push_back({pkt.type, std::string((char *)pkt.data, pkt.len)});
    // The "rec " headers give no packet of their own. The header declares a video stream only, yet
    // 01wb still counts as sound, so the type follows the chunk id.
    std::vector<std::pair<int, std::string>> want = {{AVI_PKT_VIDEO, "abc"},
                                                     {AVI_PKT_AUDIO, "xy"},
                                                     {AVI_PKT_OTHER, "jj"},
                                                     {AVI_PKT_VIDEO, "defg"}};
    EXPECT_EQ(want, got);
    free(pkt.buf);
    avi_read_close(ctx);
}

TEST_F(AviReadTest, SeeksToKeyEntries)
{
    // 6 video frames (keys at 0 and 5... every 5th) + 6 audio: 12 entries;
    // the last video key entry is entry 10.
    std::string path = make_file("seek.avi", 6);
    AVICTX *ctx = avi_read_open(path.c_str());
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(12u, ctx->i_idx);
    AVIPKT pkt = {};
    // Entry 11, the last one, is sound, so the seek has to step back to the picture at 10.
    ASSERT_EQ(0, avi_seek_tail(ctx));
    EXPECT_EQ(ctx->idx[10].offset, ctx->offset);
    ASSERT_GT(avi_read_pkt(ctx, &pkt), 0);
    EXPECT_EQ(AVI_PKT_VIDEO, pkt.type);
    // pkt_index names the entry of the packet just read. The seek back below starts from it.
    EXPECT_EQ(10, ctx->pkt_index);
    // Pictures 1 to 4, at entries 2, 4, 6 and 8, are not key and are passed over.
    ASSERT_EQ(0, avi_seek_back_pos(ctx)); // back to the key entry 0
    EXPECT_EQ(ctx->idx[0].offset, ctx->offset);
    EXPECT_EQ(-1, avi_seek_back_pos(ctx)); // nothing before entry 0
    ASSERT_EQ(0, avi_seek_pos(ctx, 1, 1)); // start = 6: next key entry is 10
    EXPECT_EQ(ctx->idx[10].offset, ctx->offset);
    EXPECT_EQ(-1, avi_seek_pos(ctx, 2, 1));
    EXPECT_EQ(-1, avi_seek_pos(nullptr, 0, 1));
    EXPECT_EQ(-1, avi_seek_pos(ctx, -1, 1));
    free(pkt.buf);
    avi_read_close(ctx);

    // An unfinished file has no usable index (its movi size exceeds the
    // file), so seeking is refused while reading works.
    std::string cut = make_file("seekcut.avi", 40, false);
    ctx = avi_read_open(cut.c_str());
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(-1, avi_seek_tail(ctx));
    // 40 pictures and 40 sound chunks; the last result is the end and is not counted.
    EXPECT_EQ(80u, read_all(ctx).size() - 1);
    avi_read_close(ctx);
}

TEST_F(AviReadTest, DamagedFiles)
{
    std::string good = tk_read(make_file("good.avi", 10));
    AviLayout l = avi_layout(dir + "/good.avi");
    uint32_t movi = l.movi_list_offset;
    auto patch32 = [](std::string s, size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++)
            s[off + i] = (char)(v >> (8 * i));
        return s;
    };
    // A crash leaves an unfinished movi list followed by garbage.
    std::string garbage_tail = patch32(good.substr(0, l.idx1_offset), movi + 4, 0xFFFFFFFF) +
                               std::string("\xde\xad\xbe\xef\xff\xff\xff\x7f", 8) +
                               std::string(100, 'g');
    // The patched offsets follow from the layout: RIFF takes 12 bytes, then LIST and its size 8,
    // so the hdrl type is at 20, the avih id at 24 and its size at 28. XOR with 0x20 changes the
    // lowest byte, 0x68 to 0x48, which is the first letter in the file.
    struct {
        const char *name;
        std::string data;
        bool opens;
        std::vector<int> expect_tail; // last results of read_all
        // 0 means the count is not checked.
        size_t packets;
    } cases[] = {
        {"empty", "", false, {}, 0},
        {"11 bytes", good.substr(0, 11), false, {}, 0},
        {"12 bytes", good.substr(0, 12), false, {}, 0},
        {"24 bytes", good.substr(0, 24), false, {}, 0},
        {"not riff", "RIFX" + good.substr(4), false, {}, 0},
        {"not avi", good.substr(0, 8) + "WAVE" + good.substr(12), false, {}, 0},
        {"no hdrl", patch32(good, 20, 0x6c726468 ^ 0x20), false, {}, 0}, // "hdrl" -> "Hdrl"
        {"no movi", good.substr(0, movi) + "JUNK" + good.substr(movi + 4), false, {}, 0},
        {"absurd avih size", patch32(good, 28, 0x7FFFFFF0), false, {}, 0},
        {"garbage after a crash", garbage_tail, true, {-1}, 20},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/damaged.avi";
        tk_write(path, c.data);
        AVICTX *ctx = avi_read_open(path.c_str());
        EXPECT_EQ(c.opens, ctx != nullptr);
        if (ctx == nullptr)
            continue;
        std::vector<int> rets = read_all(ctx);
        // back() on an empty vector is undefined, so a case that opens must name its last result.
        ASSERT_FALSE(c.expect_tail.empty());
        // The garbage reads as a chunk header with length 0x7FFFFFFF and only 100 bytes behind it.
        // The 20 whole chunks before it are returned, then -1, since this is damage and not an
        // end.
        EXPECT_EQ(c.expect_tail.back(), rets.back());
        if (c.packets) {
            EXPECT_EQ(c.packets, rets.size() - 1);
        }
        avi_read_close(ctx);
        EXPECT_EQ(c.data, tk_read(path)); // the reader never writes
    }
    // A zero-length media chunk is passed over; any other id ends the data.
    std::string zero_media =
        good.substr(0, movi + 12) + "01wb" + std::string(4, 0) + good.substr(movi + 12);
    // movi + 12 is where the first chunk starts, after LIST, size and type. The inserted empty
    // chunk is 8 bytes of header, so the list grows by 8 to keep its end in place.
    zero_media = patch32(zero_media, movi + 4, l.movi_size + 8);
    tk_write(dir + "/zm.avi", zero_media);
    AVICTX *ctx = avi_read_open((dir + "/zm.avi").c_str());
    ASSERT_NE(nullptr, ctx);
    // The 20 real chunks and the end: the empty chunk gives no packet and does not stop the
    // reading.
    EXPECT_EQ(21u, read_all(ctx).size());
    avi_read_close(ctx);
    std::string zero_other =
        good.substr(0, movi + 12) + "JUNK" + std::string(4, 0) + good.substr(movi + 12);
    zero_other = patch32(zero_other, movi + 4, l.movi_size + 8);
    tk_write(dir + "/zo.avi", zero_other);
    ctx = avi_read_open((dir + "/zo.avi").c_str());
    ASSERT_NE(nullptr, ctx);
    std::vector<int> rets = read_all(ctx);
    // The empty JUNK lies before the first real chunk, so the data ends at once and none of the 20
    // chunks is returned.
    EXPECT_EQ(1u, rets.size());
    EXPECT_EQ(0, rets[0]);
    avi_read_close(ctx);
}

// Sizes that contradict the file are damage, not the end of the data: a
// movi list "ending" before or inside its chunks, or past the file; a chunk
// length no chunk can have; header lists whose sizes hide a stream or run
// into the media. Every whole chunk is read, in order, then the end.
TEST_F(AviReadTest, DamagedSizesAreReadPast)
{
    std::string good = tk_read(make_file("good.avi", 10));
    AviLayout l = avi_layout(dir + "/good.avi");
    ASSERT_EQ(20u, l.chunks.size());
    uint32_t movi = l.movi_list_offset;
    uint32_t first = l.chunks[0].offset;
    // RIFF header, hdrl list header, and avih with its 8-byte chunk header: 88.
    uint32_t strl_v = 12 + 12 + 64;                        // video strl's LIST
    uint32_t strl_a = strl_v + 8 + le32(good, strl_v + 4); // audio strl's LIST
    auto patch32 = [](std::string s, size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++)
            s[off + i] = (char)(v >> (8 * i));
        return s;
    };
    auto movi_size = [&](uint32_t v) { return patch32(good, movi + 4, v); };
    // A list's size counts from its type field at movi + 8, so this value makes the list end
    // exactly where chunk 10 begins.
    uint32_t to_chunk10 = l.chunks[10].offset - (movi + 8);
    // As a killed recording looks: the size still open and no idx1 behind the media.
    std::string unfinished = movi_size(0xFFFFFFFF).substr(0, l.idx1_offset);
    struct {
        const char *name;
        std::string data;
        // 1 where the first chunk's own length is damaged: that chunk is given up and reading must
        // find its way to the next. Damage to list sizes costs no chunk.
        uint32_t from; // first chunk read (index into l.chunks)
    } cases[] = {
        {"movi size 0", movi_size(0), 0},
        {"movi size 1", movi_size(1), 0},
        {"movi size 3", movi_size(3), 0},
        {"movi size 4", movi_size(4), 0},
        {"movi size 100", movi_size(100), 0},
        {"movi size inside its first chunk", movi_size(first - movi - 8 + 20), 0},
        {"movi size at a chunk in the middle", movi_size(to_chunk10), 0},
        {"movi size inside its last chunk", movi_size(l.movi_size - 10), 0},
        {"movi size past the file", movi_size(0x7FFFFFF0), 0},
        {"first chunk 0xffffffff long", patch32(good, first + 4, 0xFFFFFFFF), 1},
        {"first chunk past the file", patch32(good, first + 4, 0x7FFFFFF0), 1},
        {"first chunk 0 long", patch32(good, first + 4, 0), 1},
        {"unfinished, first chunk 0xffffffff long", patch32(unfinished, first + 4, 0xFFFFFFFF), 1},
        {"hdrl size past the file", patch32(good, 16, 0x7FFFFFF0), 0},
        {"hdrl size 0", patch32(good, 16, 0), 0},
        {"hdrl size 40", patch32(good, 16, 40), 0},
        {"video strl size past the file", patch32(good, strl_v + 4, 0x7FFFFFF0), 0},
        {"video strl size takes in the audio strl",
         patch32(good, strl_v + 4, le32(good, strl_v + 4) + 8 + le32(good, strl_a + 4)), 0},
        {"video strl size 4", patch32(good, strl_v + 4, 4), 0},
        {"audio strl size 0", patch32(good, strl_a + 4, 0), 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/damaged.avi";
        tk_write(path, c.data);
        AVICTX *ctx = avi_read_open(path.c_str());
        ASSERT_NE(nullptr, ctx);
        // Both streams must be found even when a list size cuts off or swallows the strl that
        // describes them.
        EXPECT_EQ(1, ctx->has_video);
        EXPECT_EQ(1, ctx->has_audio);
        EXPECT_EQ(AVI_FMT_ALAW, ctx->a_codec);
        std::vector<AVIPKT> pkts;
        std::vector<int> rets = read_all(ctx, &pkts);
        EXPECT_EQ(0, rets.back());
        // An ASSERT, because the loop below uses the packet number as an index into l.chunks.
        ASSERT_EQ(l.chunks.size() - c.from, pkts.size());
        for (size_t i = 0; i < pkts.size(); i++) {
            const RiffChunk &want = l.chunks[c.from + i];
            EXPECT_EQ(want.size, pkts[i].len) << i;
            EXPECT_EQ(want.id == "00dc" ? AVI_PKT_VIDEO : AVI_PKT_AUDIO, pkts[i].type) << i;
            // Compared with the undamaged file. The cases change size fields only, so a packet
            // taken from a wrong place shows up as different bytes.
            EXPECT_TRUE(memcmp(good.data() + want.offset + 8, pkts[i].data, want.size) == 0) << i;
            free(pkts[i].buf);
        }
        avi_read_close(ctx);
    }
}

TEST_F(AviReadTest, LargeChunksAreRead)
{
    std::string path = dir + "/large.avi";
    AVICTX *w = avi_write_open(path.c_str());
    avi_set_video_info(w, 25, 3840, 2160, "JPEG");
    avi_update_header(w);
    // 3 << 20 is 3145728, an even length, so no pad byte is added and the read result equals the
    // picture's size.
    std::string big(3 << 20, '\x7a'); // a 3 MiB picture
    ASSERT_GT(avi_write_video(w, (const uint8_t *)big.data(), (int)big.size(), 0, 1), 0);
    ASSERT_EQ(0, avi_write_close(w));
    AVICTX *ctx = avi_read_open(path.c_str());
    ASSERT_NE(nullptr, ctx);
    AVIPKT pkt = {};
    EXPECT_EQ((int)big.size(), avi_read_pkt(ctx, &pkt));
    EXPECT_EQ(0, avi_read_pkt(ctx, &pkt));
    free(pkt.buf);
    avi_read_close(ctx);
}
