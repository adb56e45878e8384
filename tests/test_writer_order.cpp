// Tests that every writer (AVI, MP4, MPEG-TS) keeps a file readable
// whatever order its caller keeps: media before the file's header, media
// of a stream the header does not declare, and pictures before the first
// key frame are refused, with one log line a file.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "bitstream/nalu.h"
#include "media/avi.h"
#include "media/mp4.h"
#include "media/ts.h"
#include "tests/avikit.h"
#include "tests/mediakit.h"
#include "tests/testkit.h"

namespace
{

// One writer behind the operations the recording core uses.
struct Writer {
    const char *name;
    const char *ext;
    const char *format; // ffprobe's format_name
    void *(*open)(const char *path);
    void (*declare)(void *ctx, const VideoSource &v, const AudioSource &a);
    void (*header)(void *ctx);
    void (*nalu)(void *ctx, const VideoSource &v);
    void (*video)(void *ctx, const std::string &f, uint32_t ts, int key);
    void (*audio)(void *ctx, const std::string &p, uint32_t ts);
    void (*close)(void *ctx);
};

#define U8(s) ((const uint8_t *)(s).data())
#define LEN(s) ((int)(s).size())

const Writer kAvi = {
    "AVI",
    ".avi",
    "avi",
    [](const char *p) -> void * {
        AVICTX *c = avi_write_open(p);
        if (c != nullptr)
            c->discard_empty = 1;
        return c;
    },
    [](void *c, const VideoSource &v, const AudioSource &a) {
        if (!v.fourcc.empty()) {
            avi_set_video_info((AVICTX *)c, v.fps, v.width, v.height, v.fourcc.c_str());
            avi_set_video_extra((AVICTX *)c, U8(v.extra), LEN(v.extra));
        }
        if (a.tag != 0) {
            avi_set_audio_info((AVICTX *)c, a.channels, a.rate, a.tag);
            avi_set_audio_extra((AVICTX *)c, U8(a.extra), LEN(a.extra));
        }
    },
    [](void *c) { avi_update_header((AVICTX *)c); },
    [](void *c, const VideoSource &v) {
        avi_write_nalu((AVICTX *)c, U8(v.vps), LEN(v.vps), U8(v.sps), LEN(v.sps), U8(v.pps),
                       LEN(v.pps));
    },
    [](void *c, const std::string &f, uint32_t ts, int key) {
        avi_write_video((AVICTX *)c, U8(f), LEN(f), ts, key);
    },
    [](void *c, const std::string &p, uint32_t) { avi_write_audio((AVICTX *)c, U8(p), LEN(p)); },
    [](void *c) { avi_write_close((AVICTX *)c); },
};

const Writer kMp4 = {
    "MP4",
    ".mp4",
    "mov,mp4,m4a,3gp,3g2,mj2",
    [](const char *p) -> void * { return mp4_write_open(p); },
    [](void *c, const VideoSource &v, const AudioSource &a) {
        if (!v.fourcc.empty())
            mp4_set_video_info((MP4CTX *)c, v.fps, v.width, v.height, v.fourcc.c_str());
        if (a.tag != 0) {
            mp4_set_audio_info((MP4CTX *)c, a.channels, a.rate, a.tag);
            mp4_set_audio_extra((MP4CTX *)c, U8(a.extra), LEN(a.extra));
        }
    },
    [](void *c) { mp4_update_header((MP4CTX *)c); },
    [](void *c, const VideoSource &v) {
        mp4_write_nalu((MP4CTX *)c, U8(v.vps), LEN(v.vps), U8(v.sps), LEN(v.sps), U8(v.pps),
                       LEN(v.pps));
    },
    [](void *c, const std::string &f, uint32_t ts, int key) {
        std::string copy = f; // the writer may rewrite start codes in place
        mp4_write_video((MP4CTX *)c, (const uint8_t *)copy.data(), LEN(copy), ts, key);
    },
    [](void *c, const std::string &p, uint32_t ts) {
        mp4_write_audio((MP4CTX *)c, U8(p), LEN(p), ts);
    },
    [](void *c) { mp4_write_close((MP4CTX *)c); },
};

const Writer kTs = {
    "MPEG-TS",
    ".ts",
    "mpegts",
    [](const char *p) -> void * {
        TSCTX *c = ts_write_open(p);
        if (c != nullptr)
            c->discard_empty = 1;
        return c;
    },
    [](void *c, const VideoSource &v, const AudioSource &a) {
        if (!v.fourcc.empty())
            ts_set_video_info((TSCTX *)c, v.fps, v.width, v.height, v.fourcc.c_str());
        if (a.tag != 0)
            ts_set_audio_info((TSCTX *)c, a.channels, a.rate, a.tag);
    },
    [](void *c) { ts_update_header((TSCTX *)c); },
    [](void *c, const VideoSource &v) {
        ts_write_nalu((TSCTX *)c, U8(v.vps), LEN(v.vps), U8(v.sps), LEN(v.sps), U8(v.pps),
                      LEN(v.pps));
    },
    [](void *c, const std::string &f, uint32_t ts, int key) {
        ts_write_video((TSCTX *)c, U8(f), LEN(f), ts, key);
    },
    [](void *c, const std::string &p, uint32_t ts) {
        ts_write_audio((TSCTX *)c, U8(p), LEN(p), ts);
    },
    [](void *c) { ts_write_close((TSCTX *)c); },
};

int codec_of(const std::string &fourcc)
{
    return fourcc == "H264" ? VIDEO_CODEC_H264 : VIDEO_CODEC_JPEG;
}

int lines_with(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

// What a caller does wrong before it gets the order right.
enum Fault {
    MEDIA_BEFORE_HEADER,    // frames and sound between the declarations and the header
    MEDIA_BEFORE_DECLARING, // frames and sound right after the open
    PICTURES_BEFORE_KEY,    // the stream starts between two key frames
    UNDECLARED_SOUND,       // sound into a file that declares none
};

const char *fault_name(Fault f)
{
    static const char *names[] = {"media before the header", "media before the declarations",
                                  "pictures before the first key frame",
                                  "sound the file does not declare"};
    return names[f];
}

struct Case {
    const Writer *w;
    const char *fourcc;
    Fault fault;
};

class WriterOrderTest : public LoggedTest
{
};

std::string format_of(const std::string &path)
{
    std::string out;
    tk_run({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of",
            "csv=p=0", path},
           "", &out, 60000);
    while (!out.empty() && strchr("\r\n\"", out.back()) != nullptr)
        out.pop_back();
    if (!out.empty() && out[0] == '"')
        out.erase(0, 1);
    return out;
}

// True when the file begins as its container must: "RIFF", an "ftyp" box,
// or a PAT.
bool starts_right(const Writer *w, const std::string &data)
{
    if (w == &kAvi)
        return data.compare(0, 4, "RIFF") == 0;
    if (w == &kMp4)
        return data.size() >= 8 && data.compare(4, 4, "ftyp") == 0;
    return data.size() >= 188 && (uint8_t)data[0] == 0x47 &&
           (((uint8_t)data[1] & 0x1F) << 8 | (uint8_t)data[2]) == 0;
}

// Sound stored in a file that declares no sound: AVI chunks of a sound
// stream, transport packets on the sound PID, an MP4 sound track.
int stray_sound(const Writer *w, const std::string &path)
{
    if (w == &kAvi) {
        int n = 0;
        for (const auto &c : avi_layout(path).chunks)
            n += c.id == "01wb" || c.id == "00wb";
        return n;
    }
    if (w == &kTs) {
        std::string d = tk_read(path);
        int n = 0;
        for (size_t i = 0; i + 188 <= d.size(); i += 188)
            n += (((uint8_t)d[i + 1] & 0x1F) << 8 | (uint8_t)d[i + 2]) == TS_AUDIO_PID;
        return n;
    }
    return probe_stream(path, "a:0").count("codec_name") ? 1 : 0;
}

} // namespace

TEST_F(WriterOrderTest, MediaOutOfOrderIsRefusedAndTheFileStaysReadable)
{
    const Case cases[] = {
        {&kAvi, "H264", MEDIA_BEFORE_HEADER},    {&kAvi, "JPEG", MEDIA_BEFORE_HEADER},
        {&kAvi, "H264", MEDIA_BEFORE_DECLARING}, {&kAvi, "JPEG", MEDIA_BEFORE_DECLARING},
        {&kAvi, "H264", PICTURES_BEFORE_KEY},    {&kAvi, "H264", UNDECLARED_SOUND},
        {&kMp4, "H264", MEDIA_BEFORE_HEADER},    {&kMp4, "JPEG", MEDIA_BEFORE_HEADER},
        {&kMp4, "H264", MEDIA_BEFORE_DECLARING}, {&kMp4, "H264", PICTURES_BEFORE_KEY},
        {&kMp4, "H264", UNDECLARED_SOUND},       {&kTs, "H264", MEDIA_BEFORE_HEADER},
        {&kTs, "H264", MEDIA_BEFORE_DECLARING},  {&kTs, "H264", PICTURES_BEFORE_KEY},
        {&kTs, "H264", UNDECLARED_SOUND},
    };
    AudioSource aac = audio_source(AVI_FMT_AAC);
    ASSERT_FALSE(aac.packets.empty());
    int n = 0;
    for (const Case &c : cases) {
        std::string what = std::string(c.w->name) + " " + c.fourcc + ": " + fault_name(c.fault);
        SCOPED_TRACE(what);
        VideoSource v = video_source(c.fourcc);
        ASSERT_GE(v.frames.size(), 60u);
        const int codec = codec_of(c.fourcc);
        AudioSource a = c.fault == UNDECLARED_SOUND ? AudioSource() : aac;
        std::string path = dir + "/case" + std::to_string(n++) + c.w->ext;
        size_t log_from = log_text().size();

        void *ctx = c.w->open(path.c_str());
        ASSERT_NE(nullptr, ctx);
        const int early = 10; // pictures the caller hands over out of order
        uint32_t vts = 1000, ats = 1000;
        size_t ai = 0;
        // One picture and the sound of its time (25 pictures, 44.1 kHz).
        auto step = [&](size_t i, bool video) {
            const std::string &f = v.frames[i];
            if (video) {
                int key = video_frame_is_key(U8(f), LEN(f), codec) ? 1 : 0;
                c.w->video(ctx, f, vts, key);
            }
            vts += 3600;
            for (; ats + 1024 <= 1000 + (uint32_t)((i + 1) * 44100 / 25); ats += 1024)
                c.w->audio(ctx, aac.packets[ai++ % aac.packets.size()], ats);
        };
        if (c.fault == MEDIA_BEFORE_DECLARING) {
            for (int i = 0; i < early; i++)
                step((size_t)i, true);
        }
        c.w->declare(ctx, v, a);
        if (c.fault == MEDIA_BEFORE_HEADER) {
            c.w->nalu(ctx, v);
            for (int i = 0; i < early; i++)
                step((size_t)i, true);
        }
        c.w->header(ctx);
        c.w->nalu(ctx, v);
        // The pictures that come once the order is right; before the header
        // they were all refused, so the file opens with the next key frame.
        size_t from = c.fault == UNDECLARED_SOUND ? 0 : (size_t)early;
        size_t first_key = from;
        while (first_key < v.frames.size() &&
               !video_frame_is_key(U8(v.frames[first_key]), LEN(v.frames[first_key]), codec))
            first_key++;
        ASSERT_LT(first_key, 60u);
        for (size_t i = from; i < 60; i++)
            step(i, true);
        c.w->close(ctx);

        std::string data = tk_read(path);
        EXPECT_TRUE(starts_right(c.w, data)) << data.substr(0, 4);
        EXPECT_EQ(c.w->format, format_of(path));
        EXPECT_EQ("", decode_errors(path));
        EXPECT_EQ("K_", first_video_flags(path).substr(0, 2));
        EXPECT_EQ(std::to_string(60 - first_key), probe_stream(path, "v:0")["nb_read_frames"]);
        std::string log = log_text().substr(log_from); // what this case logged
        switch (c.fault) {
        case MEDIA_BEFORE_HEADER:
        case MEDIA_BEFORE_DECLARING:
            // The sound declared comes once the header is there.
            EXPECT_EQ("aac", probe_stream(path, "a:0")["codec_name"]);
            EXPECT_EQ(1, lines_with(log, ", refused")) << log;
            break;
        case PICTURES_BEFORE_KEY:
            EXPECT_EQ(1, lines_with(log, "pictures before the first key frame left out")) << log;
            break;
        case UNDECLARED_SOUND:
            EXPECT_EQ(0, stray_sound(c.w, path));
            EXPECT_EQ(1, lines_with(log, "of a stream")) << log;
            break;
        }
    }
}
