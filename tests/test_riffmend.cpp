// Tests of riffmend as a program: command line, output naming, exit
// statuses, repairs of cut-off recordings and damaged inputs.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "bitstream/nalu.h"
#include "tests/avikit.h"
#include "tests/mediakit.h"
#include "tests/testkit.h"

static const char *kUsage =
    "riffmend options <filename>\r\n-h print this help\r\n-r remove the input file\r\n"
    "-o <filename> the fixed file save path\r\n";

class RiffmendTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = tk_tempdir();
    }
    void TearDown() override
    {
        tk_rmtree(dir);
    }
    int run(const std::vector<std::string> &args, std::string *out)
    {
        std::vector<std::string> argv = {RIFFMEND_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return tk_run(argv, dir, out, 60000);
    }
    // riffmend under strace, the calls of the kinds given (-e trace=...)
    // written to trace.txt; false when strace cannot trace here.
    bool traced(const std::string &kinds, const std::vector<std::string> &args, int *status,
                std::string *out)
    {
        if (tk_run({"/usr/bin/strace", "-o", "/dev/null", "/bin/true"}, dir, nullptr) != 0)
            return false;
        // LeakSanitizer cannot run under ptrace (sanitizer builds).
        std::vector<std::string> argv = {"/usr/bin/strace", "-o", "trace.txt", "-E",
                                         "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", "-e",
                                         "trace=" + kinds, RIFFMEND_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        *status = tk_run(argv, dir, out, 60000);
        return true;
    }
    // An H.264 + AAC recording cut off as a crash leaves it: no idx1, sizes
    // 0xFFFFFFFF, and the last chunk half written.
    std::string make_cut(const std::string &rel, int frames)
    {
        std::string path = dir + "/" + rel;
        VideoSource v = video_source("H264");
        v.frames.resize(frames);
        AVICTX *ctx = nullptr;
        write_avi(path, v, audio_source(AVI_FMT_AAC), &ctx);
        fclose(ctx->f);
        fclose(ctx->idx_f);
        ctx->f = ctx->idx_f = nullptr;
        avi_write_close(ctx);
        std::string f = tk_read(path);
        AviLayout l = avi_layout(path);
        const RiffChunk &last = l.chunks.back();
        tk_write(path, f.substr(0, last.offset + 8 + last.size / 2));
        return path;
    }
    // A recording many read windows long, cut off: pictures of many sizes,
    // no two alike, one larger than a window; sound of odd length (pad
    // bytes); the last chunk half written. *cut gets its layout before the
    // cut.
    std::string make_long(const std::string &rel, AviLayout *cut)
    {
        std::string path = dir + "/" + rel;
        AVICTX *ctx = avi_write_open(path.c_str());
        avi_set_video_info(ctx, 25, 1920, 1080, "JPEG");
        avi_set_audio_info(ctx, 1, 8000, AVI_FMT_ALAW);
        avi_update_header(ctx);
        for (int i = 0; i < 900; i++) {
            std::string pic((size_t)(4000 + (i * 7919) % 40000), '\0');
            if (i == 400)
                pic.resize((5u << 20) + 3);
            for (size_t k = 0; k < pic.size(); k += 97)
                pic[k] = (char)(i + k / 97);
            avi_write_video(ctx, (const uint8_t *)pic.data(), (int)pic.size(), 0, 1);
            std::string pcm((size_t)(161 + 2 * (i % 3)), (char)i);
            avi_write_audio(ctx, (const uint8_t *)pcm.data(), (int)pcm.size());
        }
        avi_write_flush(ctx); // the sound held for the next picture
        fclose(ctx->f);
        fclose(ctx->idx_f);
        ctx->f = ctx->idx_f = nullptr;
        avi_write_close(ctx);
        *cut = avi_layout(path);
        std::string in = tk_read(path);
        const RiffChunk &last = cut->chunks.back();
        tk_write(path, in.substr(0, last.offset + 8 + last.size / 2));
        return path;
    }
    std::string dir;
};

TEST_F(RiffmendTest, CommandLine)
{
    std::string out;
    EXPECT_EQ(255, run({}, &out));
    EXPECT_EQ(kUsage, out);
    EXPECT_EQ(0, run({"-h", "never_opened.avi"}, &out));
    EXPECT_EQ(kUsage, out);
    EXPECT_EQ(0, run({"-r"}, &out)); // no input
    EXPECT_EQ(kUsage, out);
    EXPECT_EQ(255, run({"x.avi", "-o"}, &out));
    EXPECT_EQ(kUsage, out);
    for (const char *name : {"cam1.mp4", "cam1", "cam1.", "rec.d/cam"}) {
        EXPECT_EQ(255, run({name}, &out)) << name;
        EXPECT_EQ(std::string(name) + " is not avi file\r\n" + kUsage, out);
    }
    EXPECT_EQ(255, run({"missing.avi"}, &out));
    EXPECT_EQ("avi_read_open (missing.avi) failed\r\n", out);
    EXPECT_TRUE(tk_exists(dir + "/riffmend-1.log"));
    EXPECT_NE(std::string::npos,
              tk_read(dir + "/riffmend-1.log").find("[ERROR] avi_read_open, fopen [missing.avi]"));
}

TEST_F(RiffmendTest, OutputNaming)
{
    mkdir((dir + "/rec").c_str(), 0755);
    mkdir((dir + "/elsewhere").c_str(), 0755);
    make_cut("rec/cam1.avi", 30);
    make_cut("CAM.AVI", 30);
    struct {
        std::vector<std::string> args;
        std::string output; // relative to dir
    } cases[] = {
        {{"rec/cam1.avi"}, "rec/cam1_fixed.avi"},
        {{"-o", "out.avi", "rec/cam1.avi"}, "rec/out.avi"},
        {{"-O", dir + "/elsewhere/abs.avi", "rec/cam1.avi"}, "elsewhere/abs.avi"},
        {{"CAM.AVI"}, "CAM_fixed.AVI"},
        {{"ignored.avi", "CAM.AVI"}, "CAM_fixed.AVI"}, // the last input counts
    };
    for (const auto &c : cases) {
        std::string out;
        ASSERT_EQ(0, run(c.args, &out)) << out;
        std::string input = c.args.back();
        std::string shown = c.output.rfind("elsewhere", 0) == 0 ? dir + "/" + c.output : c.output;
        EXPECT_EQ(input + " fixed, output path " + shown + "\r\n", out);
        EXPECT_TRUE(tk_exists(dir + "/" + c.output)) << c.output;
        EXPECT_EQ("", decode_errors(dir + "/" + c.output));
        unlink((dir + "/" + c.output).c_str());
    }
    EXPECT_TRUE(tk_exists(dir + "/rec/cam1.avi")); // no -r: input kept
}

TEST_F(RiffmendTest, RepairsCutOffRecording)
{
    // 1000 chunks and a half-written 1001st; the declared rate is carried
    // over, and 25 stands in when the input has none.
    struct {
        uint32_t in_rate, in_scale, out_rate;
    } rates[] = {{12, 1, 12}, {0, 1, 25}, {30, 0, 25}};
    std::vector<std::string> jpgs = video_source("JPEG").frames;
    for (const auto &r : rates) {
        std::string path = dir + "/long.avi";
        AVICTX *ctx = avi_write_open(path.c_str());
        avi_set_video_info(ctx, 0, 320, 240, "JPEG");
        avi_update_header(ctx);
        for (int i = 0; i < 1001; i++) {
            const std::string &j = jpgs[i % jpgs.size()];
            avi_write_video(ctx, (const uint8_t *)j.data(), (int)j.size(), 0, 1);
        }
        fclose(ctx->f);
        fclose(ctx->idx_f);
        ctx->f = ctx->idx_f = nullptr;
        avi_write_close(ctx);
        AviLayout cut = avi_layout(path);
        ASSERT_EQ(1001u, cut.chunks.size());
        std::string f = tk_read(path);
        f = f.substr(0, cut.chunks.back().offset + 100);
        const size_t strh = 32 + 56 + 20; // video stream header data
        for (int i = 0; i < 4; i++) {
            f[strh + 20 + i] = (char)(r.in_scale >> (8 * i));
            f[strh + 24 + i] = (char)(r.in_rate >> (8 * i));
        }
        tk_write(path, f);

        std::string out;
        ASSERT_EQ(0, run({"-r", "long.avi"}, &out)) << out;
        EXPECT_EQ("long.avi fixed, output path long_fixed.avi\r\n", out);
        std::string fixed = dir + "/long_fixed.avi";
        AviLayout l = avi_layout(fixed);
        ASSERT_TRUE(l.ok);
        EXPECT_EQ(1000u, l.chunks.size());
        EXPECT_EQ(16000u, l.idx1_size);
        EXPECT_EQ((uint32_t)tk_file_size(fixed) - 8, l.riff_size);
        EXPECT_EQ(l.idx1_offset - (l.movi_list_offset + 12) + 4, l.movi_size);
        for (const auto &e : l.index)
            EXPECT_EQ(0x10u, e.flags);
        std::string g = tk_read(fixed);
        EXPECT_EQ(r.out_rate, le32(g, strh + 24));
        EXPECT_EQ(1000000u / r.out_rate, le32(g, 32));
        EXPECT_EQ(1000u, le32(g, 32 + 16));
        EXPECT_FALSE(tk_exists(path));
        EXPECT_FALSE(tk_exists(path + ".idx"));
        EXPECT_FALSE(tk_exists(fixed + ".idx"));
        EXPECT_EQ("", decode_errors(fixed));
        unlink(fixed.c_str());
    }
    EXPECT_NE(std::string::npos, tk_read(dir + "/riffmend-1.log").find("[DEBUG]"));
}

TEST_F(RiffmendTest, H264WithAudioKeepsEveryCompleteChunk)
{
    std::string path = make_cut("cam.avi", 60);
    AviLayout cut = avi_layout(path);
    std::string out;
    ASSERT_EQ(0, run({"cam.avi"}, &out)) << out;
    AviLayout l = avi_layout(dir + "/cam_fixed.avi");
    EXPECT_EQ(cut.chunks.size(), l.chunks.size());
    for (size_t i = 0; i < l.chunks.size(); i++) {
        EXPECT_EQ(cut.chunks[i].id, l.chunks[i].id);
        EXPECT_EQ(cut.chunks[i].size, l.chunks[i].size);
    }
    // Key flags on the key frames only: players seek to decodable pictures.
    std::vector<std::string> frames = video_source("H264").frames;
    size_t pic = 0, keys = 0;
    for (const auto &e : l.index) {
        if (e.id != "00dc")
            continue;
        ASSERT_LT(pic, frames.size());
        const std::string &f = frames[pic++];
        bool key = avc_frame_is_key((const uint8_t *)f.data(), (int)f.size(), VIDEO_CODEC_H264);
        EXPECT_EQ(key ? 0x10u : 0u, e.flags) << "picture " << pic - 1;
        keys += key;
    }
    EXPECT_EQ(60u, pic);
    EXPECT_GT(keys, 1u);
    EXPECT_LT(keys, pic);
    EXPECT_EQ("", decode_errors(dir + "/cam_fixed.avi"));
    auto p = probe_stream(dir + "/cam_fixed.avi", "v:0");
    EXPECT_EQ("h264", p["codec_name"]);
    EXPECT_EQ("640", p["width"]);
    EXPECT_EQ("60", p["nb_read_frames"]);
    EXPECT_EQ("aac", probe_stream(dir + "/cam_fixed.avi", "a:0")["codec_name"]);
}

TEST_F(RiffmendTest, FailedWriteKeepsInputAndIsNotFixed)
{
    // A file-size limit makes every write past it fail (EFBIG): in the
    // first block written, and many windows in, on the writing thread.
    AviLayout cut;
    struct {
        std::string name;
        int limit_kib;
    } cases[] = {{make_cut("big.avi", 100).substr(dir.size() + 1), 64},
                 {make_long("long.avi", &cut).substr(dir.size() + 1), 12 * 1024}};
    for (const auto &c : cases) {
        std::string path = dir + "/" + c.name;
        std::string base = c.name.substr(0, c.name.size() - 4);
        std::string before = tk_read(path);
        std::string cmd = "ulimit -f " + std::to_string(c.limit_kib) + "; trap '' XFSZ; exec " +
                          std::string(RIFFMEND_BIN) + " -r " + c.name;
        std::string out;
        EXPECT_EQ(255, tk_run({"/bin/sh", "-c", cmd}, dir, &out)) << c.name;
        EXPECT_EQ(std::string::npos, out.find("fixed, output path")) << out;
        EXPECT_NE(std::string::npos, out.find(c.name + " not fixed")) << out;
        EXPECT_TRUE(before == tk_read(path)) << c.name;
        EXPECT_TRUE(tk_exists(path + ".idx"));
        // The half-written copy is not left behind.
        EXPECT_FALSE(tk_exists(dir + "/" + base + "_fixed.avi")) << c.name;
        EXPECT_FALSE(tk_exists(dir + "/" + base + "_fixed.avi.idx")) << c.name;
    }
}

// With -r the repaired file and its directory entry are flushed to the disk
// before the input goes: a power cut right after must not take both.
TEST_F(RiffmendTest, InputRemovedOnlyOnceRepairIsOnDisk)
{
    make_cut("cam.avi", 50);
    std::string out;
    int status = -1;
    if (!traced("fsync,unlink,unlinkat", {"-r", "cam.avi"}, &status, &out))
        GTEST_SKIP() << "strace cannot trace here";
    ASSERT_EQ(0, status) << out;
    EXPECT_FALSE(tk_exists(dir + "/cam.avi"));
    EXPECT_TRUE(avi_layout(dir + "/cam_fixed.avi").ok);
    std::string trace = tk_read(dir + "/trace.txt");
    size_t gone = trace.find("\"cam.avi\"");
    ASSERT_NE(std::string::npos, gone) << trace;
    std::string before = trace.substr(0, gone);
    size_t first = before.find("fsync(");
    ASSERT_NE(std::string::npos, first) << trace;
    EXPECT_NE(std::string::npos, before.find("fsync(", first + 1)) << trace; // file and folder
}

// The chunks are written on a second thread from the reader's windows
// while it reads on: a recording many windows long, a picture larger than
// a window among its chunks, comes out with every complete chunk's bytes
// as they were, in order.
TEST_F(RiffmendTest, LongRecordingKeepsEveryByteAcrossReadWindows)
{
    AviLayout cut;
    std::string in = tk_read(make_long("long.avi", &cut));
    ASSERT_EQ(1800u, cut.chunks.size());
    ASSERT_GT(in.size(), 6 * (size_t)AVI_READ_WINDOW);

    std::string out;
    ASSERT_EQ(0, run({"long.avi"}, &out)) << out;
    std::string fixed = dir + "/long_fixed.avi";
    AviLayout l = avi_layout(fixed);
    ASSERT_TRUE(l.ok) << l.error;
    ASSERT_EQ(cut.chunks.size() - 1, l.chunks.size());
    std::string g = tk_read(fixed);
    size_t in_movi = cut.movi_list_offset + 12, out_movi = l.movi_list_offset + 12;
    size_t movi_len = cut.chunks.back().offset - in_movi;
    ASSERT_EQ(movi_len, l.idx1_offset - out_movi);
    EXPECT_TRUE(in.compare(in_movi, movi_len, g, out_movi, movi_len) == 0);
}

TEST_F(RiffmendTest, DamagedInputsAreLeftAlone)
{
    std::string good = tk_read(make_cut("src.avi", 10));
    struct {
        const char *name;
        std::string data;
    } cases[] = {{"zero.avi", ""},
                 {"short.avi", good.substr(0, 11)},
                 {"notriff.avi", "JUNK" + good.substr(4)},
                 {"nomovi.avi", good.substr(0, 200)}};
    for (const auto &c : cases) {
        tk_write(dir + "/" + c.name, c.data);
        std::string out;
        EXPECT_EQ(255, run({"-r", c.name}, &out)) << c.name;
        EXPECT_EQ(std::string("avi_read_open (") + c.name + ") failed\r\n", out);
        EXPECT_EQ(c.data, tk_read(dir + "/" + c.name));
    }
    // Writing onto the input itself is refused.
    std::string out;
    EXPECT_EQ(255, run({"-o", "src.avi", "src.avi"}, &out));
    EXPECT_EQ(good, tk_read(dir + "/src.avi"));
}

// A path under dir of exactly len characters ending in name: folders of at
// most 200 characters each are made on the way.
static std::string long_path(const std::string &dir, size_t len, const std::string &name)
{
    std::string p = dir;
    auto room = [&]() { return len - p.size() - 1 - name.size(); };
    while (room() > 100) {
        p += "/" + std::string(std::min<size_t>(200, room() - 50), 'd');
        mkdir(p.c_str(), 0755);
    }
    return p + "/" + std::string(room(), 'f') + name;
}

static std::set<std::string> files_under(const std::string &dir)
{
    std::set<std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_directory()) {
            out.insert(e.path().string());
        }
    }
    return out;
}

// Long output and input paths are carried whole: the repaired file lands at
// the name given and nowhere else, its side index goes with it, and with -r
// only then the input. A path longer than PATH_MAX is refused before
// anything is written.
TEST_F(RiffmendTest, LongPaths)
{
    struct {
        size_t out_len; // characters of the -o path, 0: the default name
        size_t in_len;  // characters of the input path, 0: short
        bool fixed;
    } cases[] = {{250, 0, true},
                 {299, 0, true},
                 {300, 0, true},
                 {1000, 0, true},
                 {0, 300, true},
                 {0, 1000, true},
                 {PATH_MAX + 100, 0, false},
                 {0, PATH_MAX - 4, false}};
    int n = 0;
    for (const auto &c : cases) {
        std::string sub = dir + "/" + std::to_string(n++);
        mkdir(sub.c_str(), 0755);
        std::string input = c.in_len ? long_path(sub, c.in_len, ".avi") : sub + "/cam.avi";
        std::string want;
        std::vector<std::string> args = {"-r"};
        if (c.out_len) {
            std::string leaf = long_path(sub, c.out_len, ".avi");
            want = leaf;
            args.insert(args.end(), {"-o", leaf});
        } else {
            want = input.substr(0, input.size() - 4) + "_fixed.avi";
        }
        std::string label = std::to_string(c.out_len) + "/" + std::to_string(c.in_len);
        if (c.in_len > PATH_MAX - 8) {
            // The writer cannot make a recording there; copy one in place.
            std::string src = make_cut("src.avi", 40);
            ASSERT_EQ(0, rename(src.c_str(), input.c_str())) << label;
            rename((src + ".idx").c_str(), (input + ".idx").c_str());
        } else {
            ASSERT_EQ(input, make_cut(input.substr(dir.size() + 1), 40)) << label;
        }
        std::string before = tk_read(input);
        std::set<std::string> present = files_under(sub);
        args.push_back(input);
        std::string out;
        int status = run(args, &out);
        std::set<std::string> after = files_under(sub);
        if (!c.fixed) {
            EXPECT_EQ(255, status) << label << out;
            EXPECT_NE(std::string::npos, out.find("path too long")) << label << out;
            EXPECT_EQ(present, after) << label;
            EXPECT_EQ(before, tk_read(input)) << label;
            continue;
        }
        ASSERT_EQ(0, status) << label << out;
        EXPECT_EQ(input + " fixed, output path " + want + "\r\n", out) << label;
        // The input and its side index are gone; the output alone is new.
        present.erase(input);
        present.erase(input + ".idx");
        present.insert(want);
        EXPECT_EQ(present, after) << label;
        EXPECT_EQ("", decode_errors(want)) << label;
        EXPECT_EQ(avi_layout(want).chunks.size(), avi_layout(want).index.size()) << label;
        EXPECT_GT(avi_layout(want).chunks.size(), 40u) << label;
    }
}

TEST_F(RiffmendTest, LinksNoMediaOrNetworkLibrary)
{
    std::string out;
    ASSERT_EQ(0, tk_run({"/usr/bin/ldd", RIFFMEND_BIN}, "", &out));
    for (const char *lib : {"libav", "libsw", "librtmp", "libsrt", "libssl", "libcrypto"}) {
        EXPECT_EQ(std::string::npos, out.find(lib)) << lib << "\n" << out;
    }
}

// A closed recording made by the writer castkeep records with.
static std::string make_recording(const std::string &path, const char *fourcc, uint16_t tag,
                                  int frames)
{
    VideoSource v = video_source(fourcc);
    v.frames.resize(frames);
    write_avi(path, v, audio_source(tag));
    return tk_read(path);
}

static std::string patch32(std::string s, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[off + i] = (char)(v >> (8 * i));
    return s;
}

// The media chunks of a file as ids and payloads, walked independently.
static std::vector<std::string> chunk_payloads(const std::string &path)
{
    AviLayout l = avi_layout(path);
    std::string f = tk_read(path);
    std::vector<std::string> out;
    for (const auto &c : l.chunks)
        out.push_back(c.id.substr(2) + f.substr(c.offset + 8, c.size));
    return out;
}

// Damaged sizes are no reason to give a recording up: riffmend reads past
// them and, with -r, deletes the input only when the repaired file holds
// every whole chunk; players read it (ffprobe, ffmpeg decoding). A file
// with no frame is never "fixed".
TEST_F(RiffmendTest, DamagedSizesAreRepairedWhole)
{
    const std::string jpeg = make_recording(dir + "/jpeg.avi", "JPEG", AVI_FMT_ALAW, 40);
    const std::string h264 = make_recording(dir + "/h264.avi", "H264", AVI_FMT_AAC, 60);
    const AviLayout lj = avi_layout(dir + "/jpeg.avi"), lh = avi_layout(dir + "/h264.avi");
    const std::vector<std::string> cj = chunk_payloads(dir + "/jpeg.avi");
    const std::vector<std::string> ch = chunk_payloads(dir + "/h264.avi");
    auto strl = [](const std::string &f, int n) { // offset of the n-th strl's LIST
        size_t off = 12 + 12 + 64;
        for (int i = 0; i < n; i++)
            off += 8 + le32(f, off + 4);
        return off;
    };
    struct Case {
        std::string name;
        std::string data;
        bool h264;
        size_t lost; // leading chunks the damage destroyed
    };
    std::vector<Case> cases;
    for (uint32_t size : {0u, 1u, 3u, 4u, 100u}) {
        cases.push_back({"movi size " + std::to_string(size),
                         patch32(h264, lh.movi_list_offset + 4, size), true, 0});
        cases.push_back({"JPEG movi size " + std::to_string(size),
                         patch32(jpeg, lj.movi_list_offset + 4, size), false, 0});
    }
    uint32_t first_h = lh.chunks[0].offset, first_j = lj.chunks[0].offset;
    cases.push_back({"movi smaller than its first chunk",
                     patch32(h264, lh.movi_list_offset + 4, first_h - lh.movi_list_offset - 8 + 50),
                     true, 0});
    cases.push_back(
        {"movi past the end", patch32(h264, lh.movi_list_offset + 4, 0x7FFFFFF0), true, 0});
    cases.push_back(
        {"movi ends at a chunk in the middle",
         patch32(h264, lh.movi_list_offset + 4, lh.chunks[30].offset - lh.movi_list_offset - 8),
         true, 0});
    cases.push_back(
        {"first chunk 0xffffffff long", patch32(jpeg, first_j + 4, 0xFFFFFFFF), false, 1});
    cases.push_back({"hdrl size 0xffffffff", patch32(h264, 16, 0xFFFFFFFF), true, 0});
    cases.push_back({"video strl size 4", patch32(h264, strl(h264, 0) + 4, 4), true, 0});
    cases.push_back(
        {"audio strl size 0xffffffff", patch32(h264, strl(h264, 1) + 4, 0xFFFFFFFF), true, 0});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tk_write(dir + "/in.avi", c.data);
        std::string out;
        ASSERT_EQ(0, run({"-r", "in.avi"}, &out)) << out;
        EXPECT_EQ("in.avi fixed, output path in_fixed.avi\r\n", out);
        EXPECT_FALSE(tk_exists(dir + "/in.avi"));
        std::string fixed = dir + "/in_fixed.avi";
        const std::vector<std::string> &all = c.h264 ? ch : cj;
        std::vector<std::string> want(all.begin() + (long)c.lost, all.end());
        EXPECT_TRUE(want == chunk_payloads(fixed))
            << chunk_payloads(fixed).size() << " chunks of " << want.size();
        EXPECT_EQ("", decode_errors(fixed));
        auto v = probe_stream(fixed, "v:0");
        EXPECT_EQ(c.h264 ? "h264" : "mjpeg", v["codec_name"]);
        size_t pictures = 0;
        for (const auto &w : want)
            pictures += w.compare(0, 2, "dc") == 0;
        EXPECT_EQ(std::to_string(pictures), v["nb_read_frames"]);
        EXPECT_EQ(c.h264 ? "aac" : "pcm_alaw", probe_stream(fixed, "a:0")["codec_name"]);
        unlink(fixed.c_str());
    }

    // Random damage to the list sizes and the first chunk's length: a
    // repair is either whole, or not "fixed" and the input untouched.
    uint32_t seed = 12345;
    auto rnd = [&]() { return seed = seed * 1103515245u + 12345u; };
    const size_t fields[] = {16, strl(h264, 0) + 4, strl(h264, 1) + 4, lh.movi_list_offset + 4,
                             first_h + 4};
    int fixed_count = 0, tried = 0;
    for (size_t field : fields) {
        for (int k = 0; k < 12; k++, tried++) {
            uint32_t r = rnd();
            uint32_t v = k < 4 ? r % 16 : k < 8 ? r % (uint32_t)h264.size() : r;
            std::string data = patch32(h264, field, v);
            tk_write(dir + "/in.avi", data);
            std::string out;
            int status = run({"-r", "in.avi"}, &out);
            std::string label = "field " + std::to_string(field) + " = " + std::to_string(v);
            if (status == 0) {
                fixed_count++;
                ASSERT_EQ("in.avi fixed, output path in_fixed.avi\r\n", out) << label;
                std::vector<std::string> got = chunk_payloads(dir + "/in_fixed.avi");
                if (field == first_h + 4) {
                    // The first chunk is damaged (as long as its length
                    // says, or lost); every chunk after it is kept.
                    ASSERT_GE(got.size() + 1, ch.size()) << label;
                    ASSERT_LE(got.size(), ch.size()) << label;
                    EXPECT_TRUE(
                        std::equal(ch.begin() + 1, ch.end(), got.end() - (long)(ch.size() - 1)))
                        << label;
                } else {
                    EXPECT_TRUE(ch == got) << label << ": " << got.size() << " chunks";
                }
                EXPECT_EQ("h264", probe_stream(dir + "/in_fixed.avi", "v:0")["codec_name"])
                    << label;
                unlink((dir + "/in_fixed.avi").c_str());
            } else {
                EXPECT_EQ(255, status) << label;
                EXPECT_EQ(std::string::npos, out.find("fixed, output path")) << label << out;
                EXPECT_TRUE(data == tk_read(dir + "/in.avi")) << label;
            }
        }
    }
    printf("random damage: %d of %d repaired whole\n", fixed_count, tried);

    // A stream whose header is lost: its chunks cannot be kept, so the
    // copy is no repair and the input stays, -r or not.
    size_t auds = h264.find("auds");
    ASSERT_NE(std::string::npos, auds);
    std::string no_auds = h264.substr(0, auds) + "xxxx" + h264.substr(auds + 4);
    tk_write(dir + "/lost.avi", no_auds);
    {
        std::string out;
        EXPECT_EQ(255, run({"-r", "lost.avi"}, &out));
        size_t sound = 0;
        for (const auto &c : ch)
            sound += c.compare(0, 2, "wb") == 0;
        EXPECT_EQ("lost.avi not fixed, lost_fixed.avi holds " + std::to_string(ch.size() - sound) +
                      " of " + std::to_string(ch.size()) + " chunks\r\n",
                  out);
        EXPECT_TRUE(no_auds == tk_read(dir + "/lost.avi"));
        EXPECT_TRUE(tk_exists(dir + "/lost_fixed.avi"));
    }

    // Nothing but a header: no frame to keep, nothing "fixed", input kept.
    std::string empty =
        patch32(h264.substr(0, lh.movi_list_offset + 12), lh.movi_list_offset + 4, 0xFFFFFFFF);
    tk_write(dir + "/empty.avi", empty);
    std::string out;
    EXPECT_EQ(255, run({"-r", "empty.avi"}, &out));
    EXPECT_EQ("empty.avi not fixed, no frame found\r\n", out);
    EXPECT_EQ(empty, tk_read(dir + "/empty.avi"));
    EXPECT_FALSE(tk_exists(dir + "/empty_fixed.avi"));
}

// The sound of a file as ffmpeg decodes it, raw.
static std::string decoded_sound(const std::string &path)
{
    std::string out;
    tk_run({"/bin/sh", "-c",
            "/usr/bin/ffmpeg -v error -i '" + path + "' -map 0:a -f s16le - | md5sum"},
           "", &out, 60000);
    return out;
}

// PCM as ffmpeg and many tools write it: a 16-byte wave format (no
// cbSize). The sound survives the repair, as it was.
TEST_F(RiffmendTest, SixteenByteWaveFormatKeepsTheSound)
{
    struct {
        const char *name, *codec, *channels;
    } cases[] = {{"s16_mono", "pcm_s16le", "1"},
                 {"s16_stereo", "pcm_s16le", "2"},
                 {"u8_mono", "pcm_u8", "1"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = dir + "/" + c.name + ".avi";
        std::string out;
        ASSERT_EQ(0, tk_run({"/usr/bin/ffmpeg",
                             "-v",
                             "error",
                             "-f",
                             "lavfi",
                             "-i",
                             "testsrc=size=160x120:rate=10",
                             "-f",
                             "lavfi",
                             "-i",
                             "sine=frequency=1000:sample_rate=8000",
                             "-t",
                             "3",
                             "-c:v",
                             "mjpeg",
                             "-c:a",
                             c.codec,
                             "-ac",
                             c.channels,
                             in},
                            dir, &out, 60000))
            << out;
        std::string f = tk_read(in);
        size_t strf = f.find("strf", f.find("auds"));
        ASSERT_NE(std::string::npos, strf);
        ASSERT_EQ(16u, le32(f, strf + 4)); // the form under test
        std::string sound = decoded_sound(in);
        // Cut off as a crash would leave it: no index, a half chunk.
        AviLayout l = avi_layout(in);
        ASSERT_GT(l.chunks.size(), 40u);
        const RiffChunk &last = l.chunks.back();
        tk_write(in, patch32(f.substr(0, last.offset + 8 + last.size / 2), l.movi_list_offset + 4,
                             0xFFFFFFFF));
        ASSERT_EQ(0, run({std::string(c.name) + ".avi"}, &out)) << out;
        EXPECT_EQ(std::string(c.name) + ".avi fixed, output path " + c.name + "_fixed.avi\r\n",
                  out);
        std::string fixed = dir + "/" + c.name + "_fixed.avi";
        auto a = probe_stream(fixed, "a:0");
        EXPECT_EQ(c.codec, a["codec_name"]);
        EXPECT_EQ("8000", a["sample_rate"]);
        EXPECT_EQ(c.channels, a["channels"]);
        EXPECT_EQ("", decode_errors(fixed));
        // Every whole sound chunk is there, and plays as it did: the
        // original's sound but for the piece the cut took.
        size_t in_sound = 0, out_sound = 0;
        for (size_t i = 0; i + 1 < l.chunks.size(); i++)
            in_sound += l.chunks[i].id == "01wb" ? l.chunks[i].size : 0;
        for (const auto &ch : avi_layout(fixed).chunks)
            out_sound += ch.id == "01wb" ? ch.size : 0;
        EXPECT_EQ(in_sound, out_sound);
        double secs = stream_end(fixed, "a:0");
        int bytes_per_sec = 8000 * atoi(c.channels) * (std::string(c.codec) == "pcm_u8" ? 1 : 2);
        EXPECT_NEAR((double)out_sound / bytes_per_sec, secs, 0.05);
        if (last.id != "01wb") {
            EXPECT_EQ(sound, decoded_sound(fixed)); // the cut took a picture only
        }
    }
}

// A cut-off recording's rate comes from the side index's last rate note,
// which follows the recording longer than its header (written in its first
// second); a side index of an older writer, without notes, leaves the
// header's rate. Notes say pictures and span in ms (older writers) or the
// rate itself, fractions kept. A note the recording belies (no pictures,
// a rate no camera has, more pictures than the side index names before
// it, a span the sound recorded with them contradicts) is passed over.
TEST_F(RiffmendTest, RateFromTheSideIndexNotes)
{
    struct Note {
        uint32_t flags, pictures, value;
        uint32_t after; // placed after this many pictures' entries (0: pictures)
    };
    auto note = [](const Note &n) {
        std::string e = std::string(AVI_TIME_FCC) + std::string(12, '\0');
        return patch32(patch32(patch32(e, 4, n.flags), 8, n.pictures), 12, n.value);
    };
    const uint32_t ms = 0, milli = AVI_TIME_MILLI;
    struct {
        const char *name;
        int frames;
        uint32_t header_rate;
        std::vector<Note> notes;
        uint32_t rate, scale, usec;
    } cases[] = {
        {"notes", 40, 25, {{ms, 11, 1000}, {ms, 31, 3000}}, 10, 1, 100000},
        {"the last note counts", 40, 12, {{ms, 13, 1000}, {ms, 37, 3000}}, 12, 1, 83333},
        {"older side index", 40, 12, {}, 12, 1, 83333},
        {"older side index, no rate", 40, 0, {}, 25, 1, 40000},
        {"a fractional rate", 40, 25, {{milli, 30, 12500}}, 25, 2, 80000},
        {"a note of no pictures", 40, 12, {{ms, 0, 1000000, 5}}, 12, 1, 83333},
        {"a rate no camera has", 40, 12, {{milli, 35, 1000000}}, 12, 1, 83333},
        {"a header rate no camera has", 40, 1000, {}, 25, 1, 40000},
        {"more pictures than named", 40, 12, {{milli, 39, 30000, 10}}, 12, 1, 83333},
        {"a good note, then a bad one", 40, 12, {{milli, 20, 10000}, {ms, 0, 1000000, 30}},
         10, 1, 100000},
        {"the sound belies the note", 100, 12, {{milli, 90, 2000}}, 12, 1, 83333},
        {"the sound bears the note out", 100, 12, {{milli, 90, 25000}}, 25, 1, 40000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = make_cut("cam.avi", c.frames);
        std::string f = tk_read(path);
        const size_t strh = 32 + 56 + 20;
        tk_write(path, patch32(f, strh + 24, c.header_rate));
        std::string side = tk_read(path + ".idx");
        ASSERT_EQ(0u, side.size() % 16);
        // The writer puts a note among the entries after the pictures it counts.
        std::string noted;
        size_t next = 0;
        uint32_t pictures = 0;
        for (size_t i = 0; i + 16 <= side.size(); i += 16) {
            noted += side.substr(i, 16);
            pictures += side.compare(i, 4, "00dc") == 0;
            while (next < c.notes.size() &&
                   pictures == (c.notes[next].after ? c.notes[next].after
                                                    : c.notes[next].pictures))
                noted += note(c.notes[next++]);
        }
        ASSERT_EQ(c.notes.size(), next);
        tk_write(path + ".idx", noted);
        std::string out;
        ASSERT_EQ(0, run({"cam.avi"}, &out)) << out;
        std::string g = tk_read(dir + "/cam_fixed.avi");
        EXPECT_EQ(c.rate, le32(g, strh + 24));
        EXPECT_EQ(c.scale, le32(g, strh + 20));
        EXPECT_EQ(c.usec, le32(g, 32));
        EXPECT_EQ(std::to_string(c.rate) + "/" + std::to_string(c.scale),
                  probe_stream(dir + "/cam_fixed.avi", "v:0")["r_frame_rate"]);
        unlink((dir + "/cam_fixed.avi").c_str());
    }
}

// Zero bytes where chunk headers were (a power loss, a file system check
// zeroing a block of a killed recording) are no end of the recording:
// riffmend reads on at the next whole chunk, and the repair holds every
// chunk whose header survived, and those the side index names too. An empty chunk of a movi list's own kind
// still ends the data, but riffmend then never says "fixed" nor deletes
// the input while whole chunks lie after it.
TEST_F(RiffmendTest, ZeroedChunkHeadersArePassedOver)
{
    // A Motion-JPEG + A-law recording killed as castkeep leaves it.
    std::string path = dir + "/cam.avi";
    VideoSource v = video_source("JPEG");
    AudioSource a = audio_source(AVI_FMT_ALAW);
    std::vector<std::string> pics;
    for (int i = 0; i < 104; i++)
        pics.push_back(v.frames[i % v.frames.size()]);
    v.frames = pics;
    AVICTX *ctx = nullptr;
    write_avi(path, v, a, &ctx);
    avi_write_flush(ctx);
    fclose(ctx->f);
    fclose(ctx->idx_f);
    ctx->f = ctx->idx_f = nullptr;
    avi_write_close(ctx);
    const std::string rec = tk_read(path);
    const std::string side = tk_read(path + ".idx");
    std::string out;
    ASSERT_EQ(0, run({"-o", "whole.avi", "cam.avi"}, &out)) << out;
    AviLayout l = avi_layout(path);
    ASSERT_TRUE(l.ok) << l.error;
    ASSERT_GT(rec.size(), 60000u);
    int pictures = 0;
    for (const auto &c : l.chunks)
        pictures += c.id == "00dc";
    ASSERT_EQ(104, pictures);
    const RiffChunk &mid = l.chunks[l.chunks.size() / 2];
    // The file system block from 40960 on that holds a chunk header.
    size_t block = 40960;
    for (const auto &ch : l.chunks)
        if (ch.offset >= block) {
            block = ch.offset / 4096 * 4096;
            break;
        }
    struct {
        const char *name;
        size_t from, to; // bytes zeroed
        bool junk;       // an empty JUNK chunk there instead
        bool side;       // the side index is there
    } cases[] = {
        {"a zeroed block", block, block + 4096, false, false},
        {"one zeroed chunk header", mid.offset, mid.offset + 8, false, false},
        {"a zeroed block, side index", block, block + 4096, false, true},
        {"one zeroed chunk header, side index", mid.offset, mid.offset + 8, false, true},
        {"an empty JUNK chunk", mid.offset, mid.offset + 8, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = rec;
        if (c.junk)
            bad = patch32(bad.replace(c.from, 4, "JUNK"), c.from + 4, 0);
        else
            bad.replace(c.from, c.to - c.from, std::string(c.to - c.from, '\0'));
        tk_write(path, bad);
        unlink((path + ".idx").c_str());
        if (c.side)
            tk_write(path + ".idx", side);
        // Chunks whose header is gone; the side index names them.
        size_t lost = 0;
        for (const auto &ch : l.chunks)
            lost += ch.offset + 8 > c.from && ch.offset < c.to;
        ASSERT_GE(lost, 1u);
        if (c.side)
            lost = 0;
        int status = run({"-r", "cam.avi"}, &out);
        if (c.junk) {
            EXPECT_NE(0, status) << out;
            EXPECT_NE(std::string::npos, out.find("not fixed")) << out;
            EXPECT_TRUE(tk_exists(path));
            continue;
        }
        ASSERT_EQ(0, status) << out;
        EXPECT_NE(std::string::npos, out.find("fixed")) << out;
        EXPECT_FALSE(tk_exists(path));
        AviLayout g = avi_layout(dir + "/cam_fixed.avi");
        ASSERT_TRUE(g.ok) << g.error;
        EXPECT_EQ(l.chunks.size() - lost, g.chunks.size());
        if (c.side && c.to - c.from == 8) { // the picture itself was whole
            EXPECT_EQ(chunk_payloads(dir + "/whole.avi"), chunk_payloads(dir + "/cam_fixed.avi"));
        }
        unlink((dir + "/cam_fixed.avi").c_str());
    }
}

// A recording killed in its first second, before any rate note reached
// the side index: its header has the rate the pictures' stamps told after
// the first few, and the repair keeps it (fractions too).
TEST_F(RiffmendTest, RecordingKilledInItsFirstSecondKeepsItsRate)
{
    struct {
        double fps;
        const char *probed;
    } cases[] = {{10, "10/1"}, {12.5, "25/2"}, {7.5, "15/2"}};
    std::string jpg = video_source("JPEG").frames[0];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.probed);
        std::string path = dir + "/cam.avi";
        AVICTX *ctx = avi_write_open(path.c_str());
        avi_set_video_info(ctx, 0, 320, 240, "JPEG");
        avi_set_audio_info(ctx, 1, 8000, AVI_FMT_ALAW);
        ASSERT_EQ(0, avi_update_header(ctx));
        std::string pcm(160, '\x55');
        for (int i = 0; i < 8; i++) { // all within a second, written at once
            avi_write_video(ctx, (const uint8_t *)jpg.data(), (int)jpg.size(),
                            (uint32_t)(i * 90000 / c.fps), 1);
            avi_write_audio(ctx, (const uint8_t *)pcm.data(), (int)pcm.size());
        }
        avi_write_flush(ctx);
        fclose(ctx->f);
        fclose(ctx->idx_f);
        ctx->f = ctx->idx_f = nullptr;
        avi_write_close(ctx);
        std::string out;
        ASSERT_EQ(0, run({"-r", "cam.avi"}, &out)) << out;
        EXPECT_EQ(c.probed, probe_stream(dir + "/cam_fixed.avi", "v:0")["r_frame_rate"]);
        unlink((dir + "/cam_fixed.avi").c_str());
    }
}
