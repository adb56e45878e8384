// End-to-end tests: castkeep records the GStreamer RTSP camera into MP4 and
// MPEG-TS files: codecs, timing, rotation, fragmentation, a killed recorder
// (and an AVI recording a kill cut off, repaired).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include "tests/e2ekit.h"
#include "tests/mediakit.h"

class ContainersE2E : public RtspCameraTest
{
protected:
    // A stream of the camera at stream_url recorded as fmt into a new folder.
    StreamCfg stream(const std::string &stream_url, const std::string &folder, const char *fmt)
    {
        StreamCfg s{stream_url, "", "", sub(folder)};
        s.filefmt = fmt;
        return s;
    }
};

static double num(std::map<std::string, std::string> &m, const char *key)
{
    return atof(m[key].c_str());
}

// Video at the camera's 25 pictures a second lasts as long as its pictures;
// sound starts with the video and ends with it. The file opens at
// the first key frame castkeep saw: it holds every picture the camera sent
// from its second key frame on, at least.
static void expect_timing(const std::string &f, bool audio, const SentStats &sent)
{
    auto v = probe_stream(f, "v:0");
    int frames = atoi(v["nb_read_frames"].c_str());
    EXPECT_GE(frames, sent.video_frames_from_key2);
    EXPECT_LE(frames, sent.video_frames);
    EXPECT_EQ("25/1", v["r_frame_rate"]);
    double vdur = num(v, "duration");
    bool has_dur = v["duration"] != "N/A" && !v["duration"].empty(); // MPEG-TS: none per stream
    if (has_dur) {
        EXPECT_NEAR(frames * 0.04, vdur, frames * 0.04 * 0.02);
    }
    if (!audio)
        return;
    auto a = probe_stream(f, "a:0");
    // Together, but for the sound frame that straddles the first picture,
    // which MPEG-TS keeps at its time (128 ms of AAC at 8 kHz).
    EXPECT_NEAR(num(v, "start_time"), num(a, "start_time"),
                std::max(0.1, 1024 / num(a, "sample_rate") + 0.02));
    if (has_dur) {
        // Sound ends where the pictures end, as far apart as the camera's
        // two streams ended: within 2 %, give or take the frame sound is
        // cut in at each end (AAC: 1024 samples) and a picture.
        double frame = a["codec_name"] == "aac" ? 1024.0 / num(a, "sample_rate") : 0.02;
        double vend = num(v, "start_time") + vdur;
        double aend = num(a, "start_time") + num(a, "duration");
        EXPECT_NEAR(vend + (sent.audio_end - sent.video_end), aend,
                    vdur * 0.02 + 2 * frame + 0.04)
            << "camera: video ended at " << sent.video_end << " s, sound at " << sent.audio_end;
    }
}

struct ContainerCase {
    const char *video, *audio;
    const char *vcodec; // "" when the file must not have the stream
    const char *mp4_acodec, *ts_acodec;
};

TEST_F(ContainersE2E, CodecsIntoMp4AndTs)
{
    const ContainerCase cases[] = {
        {"h264", "aac", "h264", "aac", "aac"},
        {"h265", "aac", "hevc", "aac", "aac"},
        {"mpeg4", "aac", "mpeg4", "aac", "aac"},
        {"mjpeg", "aac", "mjpeg", "aac", "aac"}, // no Motion-JPEG in MPEG-TS
        {"h264", "pcmu", "h264", "aac", "aac"},  // G.711 re-encoded to AAC
        {"h264", "opus", "h264", "opus", "aac"}, // Opus is stored as Opus in MP4
    };
    for (const auto &c : cases) {
        // One camera per container, each ending its streams 5 s after the
        // DESCRIBE: what it reports is then all it sent, however loaded
        // the machine is.
        std::string name = std::string(c.video) + c.audio;
        Proc cam[2];
        StreamCfg st[2];
        const char *fmts[2] = {"mp4", "ts"};
        for (int i = 0; i < 2; i++) {
            int port = start_rtsp_peer(cam[i], dir,
                                       {"--video", c.video, "--audio", c.audio, "--stats",
                                        dir + "/sent_" + name + fmts[i], "--eos-after", "5"});
            ASSERT_GT(port, 0);
            st[i] = stream(url(port), name + fmts[i], fmts[i]);
        }
        tk_rmtree(dir + "/castkeep-1.log");
        ASSERT_TRUE(ck.start(make_config({st[0], st[1]})));
        EXPECT_TRUE(tk_wait_for(
            [&] {
                return read_sent_stats(dir + "/sent_" + name + "mp4").eos &&
                       read_sent_stats(dir + "/sent_" + name + "ts").eos;
            },
            30000));
        // The last packets on their way: until the files stop growing.
        EXPECT_TRUE(recordings_settled({st[0].savepath, st[1].savepath}));
        EXPECT_EQ(0, ck.stop());
        std::string log = ck.log();
        for (const auto &s : st) {
            bool is_ts = s.filefmt == "ts";
            SCOPED_TRACE(std::string(c.video) + "+" + c.audio + " into " + s.filefmt);
            SentStats sent = read_sent_stats(dir + "/sent_" + name + s.filefmt);
            ASSERT_GT(sent.video_frames_from_key2, 0);
            auto files = recordings(s.savepath, is_ts ? ".ts" : ".mp4");
            ASSERT_EQ(1u, files.size());
            const std::string &f = files[0];
            EXPECT_EQ("", decode_errors(f));
            bool video = !(is_ts && std::string(c.video) == "mjpeg");
            auto v = probe_stream(f, "v:0");
            EXPECT_EQ(video ? c.vcodec : "", v["codec_name"]);
            if (video) {
                EXPECT_EQ("320", v["width"]);
                EXPECT_EQ("240", v["height"]);
                EXPECT_EQ("K_", first_video_flags(f).substr(0, 2));
            }
            const char *acodec = is_ts ? c.ts_acodec : c.mp4_acodec;
            EXPECT_EQ(acodec, probe_stream(f, "a:0")["codec_name"]);
            if (video)
                expect_timing(f, acodec[0] != '\0', sent);
            if (!is_ts) {
                std::string gst;
                EXPECT_EQ(0, tk_run({"/usr/bin/gst-discoverer-1.0", f}, dir, &gst));
                EXPECT_EQ(std::string::npos, gst.find("rror")) << gst;
            }
        }
        if (std::string(c.video) == "mjpeg") {
            EXPECT_NE(std::string::npos,
                      log.find("Motion-JPEG video cannot be carried in MPEG-TS"));
        }
        if (std::string(c.audio) == "pcmu") {
            EXPECT_NE(std::string::npos, log.find("mu-law audio re-encoded to AAC for MP4"));
            EXPECT_NE(std::string::npos, log.find("mu-law audio re-encoded to AAC for MPEG-TS"));
        }
        if (std::string(c.audio) == "opus") { // stored as Opus in MP4, re-encoded for MPEG-TS
            EXPECT_EQ(std::string::npos, log.find("Opus audio re-encoded to AAC for MP4"));
            EXPECT_NE(std::string::npos, log.find("Opus audio re-encoded to AAC for MPEG-TS"));
        }
        if (std::string(c.audio) == "aac") { // never re-encoded
            EXPECT_EQ(std::string::npos, log.find("re-encoded"));
        }
    }
}

// Files split by time (4 s) and by size (60 KB) with a 2 s GOP: every
// file opens with a key frame and the same streams; the pictures of all
// files add up to what the camera sent (a picture lost at a switch would
// take a GOP with it).
TEST_F(ContainersE2E, RotationAtKeyFrames)
{
    for (bool by_size : {false, true}) {
        SCOPED_TRACE(by_size ? "by size" : "by time");
        std::string tag = by_size ? "size" : "time";
        // A camera for each container, so that each knows what it sent.
        Proc cams[2];
        std::string stats[2];
        std::vector<StreamCfg> streams;
        for (int i = 0; i < 2; i++) {
            stats[i] = sub(tag + std::to_string(i)) + "/sent";
            int port = start_rtsp_peer(
                cams[i], dir, {"--video", "h264", "--audio", "aac", "--stats", stats[i]});
            ASSERT_GT(port, 0);
            const char *fmt = i == 0 ? "mp4" : "ts";
            streams.push_back(stream(url(port), fmt + tag, fmt));
            if (by_size)
                streams.back().recordsize = 60;
            else
                streams.back().recordtime = 4;
        }
        ASSERT_TRUE(ck.start(make_config(streams)));
        // Two switches in each stream: two files at the limit and the one
        // open at the stop.
        // The file open at the stop has pictures and sound on disk too.
        for (const auto &s : streams) {
            EXPECT_TRUE(wait_files(s.savepath, "." + s.filefmt, 3, 30000)) << s.filefmt;
            EXPECT_TRUE(wait_packets(s.savepath, "." + s.filefmt, 1, 10000, "a:0")) << s.filefmt;
        }
        EXPECT_EQ(0, ck.stop());
        for (int i = 0; i < 2; i++) {
            const StreamCfg &s = streams[i];
            SCOPED_TRACE(s.filefmt);
            cams[i].stop(15);
            int sent = (int)peer_stats(stats[i])["video_frames"];
            auto files = recordings(s.savepath, "." + s.filefmt);
            ASSERT_GE(files.size(), 2u);
            int total = 0;
            for (const auto &f : files) {
                SCOPED_TRACE(f);
                EXPECT_EQ("", decode_errors(f));
                EXPECT_EQ("K_", first_video_flags(f).substr(0, 2));
                EXPECT_EQ("h264", probe_stream(f, "v:0")["codec_name"]);
                EXPECT_EQ("aac", probe_stream(f, "a:0")["codec_name"]);
                if (s.filefmt == "mp4") {
                    EXPECT_EQ(0, count_in(mp4_top_boxes(tk_read(f)), "moof"));
                }
                int frames = atoi(probe_stream(f, "v:0")["nb_read_frames"].c_str());
                total += frames;
                // A key frame on the limit starts the next file: 4 s files,
                // not a GOP longer (the last one ends at the stop).
                if (!by_size && f != files.back()) {
                    EXPECT_LE(frames, 4 * 25 + 1);
                }
            }
            // Pictures still on their way at the stop may be missing.
            EXPECT_LE(total, sent);
            EXPECT_GE(total, sent - 25) << files.size() << " files";
        }
    }
}

// fragment 1: the file closed at the stop is fragmented under its own name;
// files closed by a switch stay plain.
TEST_F(ContainersE2E, FragmentedOnStop)
{
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--video", "h264", "--audio", "aac"});
    ASSERT_GT(port, 0);
    StreamCfg s = stream(url(port), "frag", "mp4");
    s.fragment = 1;
    s.fragment_duration = 1000;
    s.recordtime = 4;
    ASSERT_TRUE(ck.start(make_config({s})));
    // A file closed by a switch, and a few fragments of the next one.
    ASSERT_TRUE(wait_files(s.savepath, ".mp4", 2, 20000));
    EXPECT_TRUE(wait_packets(s.savepath, ".mp4", 25, 20000));
    EXPECT_EQ(0, ck.stop());
    auto files = recordings(s.savepath, ".mp4");
    ASSERT_GE(files.size(), 2u);
    int fragmented = 0;
    for (const auto &f : files) {
        SCOPED_TRACE(f);
        EXPECT_EQ("", decode_errors(f));
        auto boxes = mp4_top_boxes(tk_read(f));
        int moofs = count_in(boxes, "moof");
        EXPECT_EQ(0, count_in(boxes, "mfra")); // no random-access box at the end
        if (moofs > 0) {
            fragmented++;
            auto pv = probe_stream(f, "v:0");
            double dur = num(pv, "duration");
            EXPECT_GE(moofs, (int)dur); // one fragment per second
            EXPECT_LE(moofs, (int)dur + 1);
        }
    }
    EXPECT_EQ(1, fragmented);
    for (const auto &f : recordings(s.savepath, "")) { // no temporary file left
        std::string name = f.substr(f.rfind('/') + 1);
        EXPECT_TRUE(name == "." || name == ".." ||
                    (name.size() > 4 && name.compare(name.size() - 4, 4, ".mp4") == 0))
            << name;
    }
}

// castkeep killed while writing: both files open and decode up to the end.
TEST_F(ContainersE2E, KilledRecorderLeavesPlayableFiles)
{
    // One camera per container, each reporting what it sent.
    Proc cam[2];
    std::vector<StreamCfg> s;
    const char *fmts[2] = {"mp4", "ts"};
    for (int i = 0; i < 2; i++) {
        int port = start_rtsp_peer(cam[i], dir, {"--video", "h264", "--audio", "aac", "--stats",
                                                 dir + "/sent_" + fmts[i]});
        ASSERT_GT(port, 0);
        s.push_back(stream(url(port), fmts[i], fmts[i]));
    }
    ASSERT_TRUE(ck.start(make_config(s)));
    // More than 50 pictures sent and recorded by each (the MP4 file's
    // last fragment flushed, 4 s in).
    for (int i = 0; i < 2; i++) {
        std::string ext = std::string(".") + fmts[i];
        EXPECT_TRUE(wait_packets(s[i].savepath, ext, 4 * 25, 20000)) << fmts[i];
    }
    // A session's stream starts with a key frame: what the camera had sent
    // by the kill (its report lags up to 250 ms) is what the file may hold,
    // less the last second MP4 may miss and what was on its way.
    int had_sent[2];
    for (int i = 0; i < 2; i++)
        had_sent[i] = (int)peer_stats(dir + "/sent_" + fmts[i])["video_frames"];
    EXPECT_EQ(128 + 9, ck.stop(9));
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(fmts[i]);
        ASSERT_GT(had_sent[i], 50);
        auto files = recordings(s[i].savepath, std::string(".") + fmts[i]);
        ASSERT_EQ(1u, files.size());
        EXPECT_EQ("", decode_errors(files[0]));
        int frames = atoi(probe_stream(files[0], "v:0")["nb_read_frames"].c_str());
        EXPECT_GE(frames, had_sent[i] - (i == 0 ? 25 : 0) - 10) << had_sent[i] << " sent";
        EXPECT_GT(atoi(probe_stream(files[0], "a:0")["nb_read_frames"].c_str()), 100);
    }
}

// castkeep killed while recording AVI: the file keeps the chunks written so
// far and its side index, and riffmend turns it into a finished file that
// decodes clean, sound and pictures side by side.
TEST_F(ContainersE2E, KilledAviRecordingIsRepaired)
{
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--video", "h264", "--audio", "pcma"});
    ASSERT_GT(port, 0);
    StreamCfg avi = stream(url(port), "avi", "avi");
    ASSERT_TRUE(ck.start(make_config({avi})));
    // About 5 s of pictures on the disk.
    EXPECT_TRUE(wait_packets(avi.savepath, ".avi", 110 + 5, 20000));
    EXPECT_EQ(128 + 9, ck.stop(9));
    auto files = recordings(avi.savepath);
    ASSERT_EQ(1u, files.size());
    const std::string rec = files[0];
    AviLayout cut = avi_layout(rec);
    ASSERT_TRUE(cut.ok) << cut.error;
    EXPECT_FALSE(cut.has_idx1);
    EXPECT_TRUE(tk_exists(rec + ".idx"));

    std::string out;
    ASSERT_EQ(0, tk_run({RIFFMEND_BIN, "-r", rec}, dir, &out)) << out;
    std::string fixed = rec.substr(0, rec.size() - 4) + "_fixed.avi";
    EXPECT_FALSE(tk_exists(rec));
    AviLayout l = avi_layout(fixed);
    ASSERT_TRUE(l.ok) << l.error;
    ASSERT_TRUE(l.has_idx1);
    // Every chunk but, at most, one the kill cut short.
    EXPECT_LE(l.chunks.size(), cut.chunks.size());
    EXPECT_GE(l.chunks.size() + 1, cut.chunks.size());
    EXPECT_EQ(16 * l.chunks.size(), l.idx1_size);
    EXPECT_EQ("", decode_errors(fixed));
    auto v = probe_stream(fixed, "v:0");
    EXPECT_EQ("h264", v["codec_name"]);
    EXPECT_GE(atoi(v["nb_read_frames"].c_str()), 110); // about 5 s
    EXPECT_EQ("pcm_alaw", probe_stream(fixed, "a:0")["codec_name"]);
    // Sound placed where it belongs (a wrong rate would be off by seconds).
    EXPECT_NEAR(stream_end(fixed, "v:0"), stream_end(fixed, "a:0"), 0.8);
}

// A camera that never answers: no empty files are left behind.
TEST_F(ContainersE2E, DownCameraLeavesNoFiles)
{
    StreamCfg mp4 = stream(url(free_port()), "mp4", "mp4");
    StreamCfg ts = stream(url(free_port()), "ts", "ts");
    ASSERT_TRUE(ck.start(make_config({mp4, ts})));
    ASSERT_TRUE(tk_wait_for([&] { return count_of(ck.log(), event_named("rtsp connect failed")) >= 4; }, 20000));
    EXPECT_EQ(0, ck.stop());
    EXPECT_TRUE(recordings(mp4.savepath, ".mp4").empty());
    EXPECT_TRUE(recordings(ts.savepath, ".ts").empty());
}

// Camera sound that MP4 and MPEG-TS cannot hold arrives as AAC-LC at the
// camera's rate and channel count, plays the camera's tone and lasts as long
// as the pictures; Opus into AVI likewise.
TEST_F(ContainersE2E, ReencodedAudio)
{
    struct {
        const char *audio;
        const char *rate;
        const char *first_fmt, *second_fmt;
    } cases[] = {
        {"pcmu", "8000", "mp4", "ts"},   {"pcma", "8000", "mp4", "ts"},
        {"g722", "16000", "mp4", "ts"},  {"g726", "8000", "mp4", "ts"},
        {"opus", "48000", "avi", "avi"},
    };
    for (const auto &c : cases) {
        // A camera per stream, ending its streams after 6 s (see above).
        Proc cam[2];
        std::vector<StreamCfg> streams;
        std::vector<std::string> sent_of;
        for (const char *fmt : {c.first_fmt, c.second_fmt}) {
            std::string name = std::string(c.audio) + fmt + std::to_string(streams.size());
            sent_of.push_back(dir + "/sent_" + name);
            int port = start_rtsp_peer(cam[streams.size()], dir,
                                       {"--video", "h264", "--audio", c.audio, "--stats",
                                        sent_of.back(), "--eos-after", "6"});
            ASSERT_GT(port, 0);
            streams.push_back(stream(url(port), name, fmt));
        }
        ASSERT_TRUE(ck.start(make_config(streams)));
        EXPECT_TRUE(tk_wait_for(
            [&] { return read_sent_stats(sent_of[0]).eos && read_sent_stats(sent_of[1]).eos; },
            30000));
        // The last packets on their way: until the files stop growing.
        EXPECT_TRUE(recordings_settled({streams[0].savepath, streams[1].savepath}));
        EXPECT_EQ(0, ck.stop());
        for (size_t i = 0; i < streams.size(); i++) {
            const StreamCfg &s = streams[i];
            SCOPED_TRACE(std::string(c.audio) + " into " + s.filefmt);
            auto files = recordings(s.savepath, "." + s.filefmt);
            ASSERT_EQ(1u, files.size());
            const std::string &f = files[0];
            EXPECT_EQ("", decode_errors(f));
            auto a = probe_stream(f, "a:0");
            EXPECT_EQ("aac", a["codec_name"]);
            EXPECT_EQ("LC", a["profile"]);
            EXPECT_EQ(c.rate, a["sample_rate"]);
            EXPECT_EQ(std::string(c.audio) == "opus" ? "2" : "1", a["channels"]);
            if (s.filefmt == "avi") {
                EXPECT_EQ("0x00ff", a["codec_tag"]);
            } else {
                expect_timing(f, true, read_sent_stats(sent_of[i]));
            }
            EXPECT_NEAR(1000.0, tone_hz(f), 50.0);
        }
    }
}

// Re-encoded sound through file switches and a camera restart: every file
// has its AAC track, the encoder is started again for the new connection.
TEST_F(ContainersE2E, ReencodedAudioThroughSwitchesAndRestart)
{
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--audio", "pcma"});
    ASSERT_GT(port, 0);
    StreamCfg s = stream(url(port), "rec", "mp4");
    s.recordtime = 3;
    ASSERT_TRUE(ck.start(make_config({s})));
    // A file at the limit, and the next one recording.
    ASSERT_TRUE(wait_files(s.savepath, ".mp4", 2, 20000));
    EXPECT_TRUE(wait_packets(s.savepath, ".mp4", 25, 20000));
    cam.stop(15);
    // The session ends and its file is closed.
    EXPECT_TRUE(wait_count([&] { return ck.log(); }, event_named("rtsp stopped"), 1, 20000));
    size_t before = recordings(s.savepath, ".mp4").size();
    EXPECT_GE(before, 2u);
    Proc back;
    ASSERT_EQ(port,
              start_rtsp_peer(back, dir, {"--audio", "pcma", "--port", std::to_string(port)}));
    ASSERT_TRUE(tk_wait_for(
        [&] { return count_of(ck.log(), "A-law audio re-encoded to AAC for MP4") >= 2; }, 15000));
    // A file of the new session with its sound.
    EXPECT_TRUE(tk_wait_for(
        [&] {
            auto f = recordings(s.savepath, ".mp4");
            return f.size() > before && packets_in(f.back(), "a:0") > 0 &&
                   packets_in(f.back()) >= 25;
        },
        20000, 200));
    EXPECT_EQ(0, ck.stop());
    auto files = recordings(s.savepath, ".mp4");
    EXPECT_GT(files.size(), before);
    for (const auto &f : files) {
        SCOPED_TRACE(f);
        EXPECT_EQ("", decode_errors(f));
        EXPECT_EQ("aac", probe_stream(f, "a:0")["codec_name"]);
        EXPECT_EQ("K_", first_video_flags(f).substr(0, 2));
    }
}

// FFmpeg is mapped only by a process that needs it (an MP4 file, sound
// re-encoded): AVI with the camera's AAC leaves it out. A program without
// its FFmpeg module says why MP4 is not recorded and records AVI still.
TEST_F(ContainersE2E, FFmpegLoadedOnlyWhenNeeded)
{
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--audio", "aac"});
    ASSERT_GT(port, 0);
    auto maps = [&] { return tk_read("/proc/" + std::to_string(ck.proc.pid) + "/maps"); };
    StreamCfg avi = stream(url(port), "avi", "avi");
    ASSERT_TRUE(ck.start(make_config({avi})));
    ASSERT_TRUE(tk_wait_for([&] {
        auto f = recordings(avi.savepath);
        return !f.empty() && tk_file_size(f[0]) > 100000; // pictures and sound are being written
    }, 10000));
    std::string m = maps();
    EXPECT_NE(std::string::npos, m.find("castkeep")) << "no maps read";
    EXPECT_EQ(std::string::npos, m.find("libavcodec"));
    EXPECT_EQ(0, ck.stop());

    StreamCfg mp4 = stream(url(port), "mp4", "mp4");
    ASSERT_TRUE(ck.start(make_config({mp4})));
    ASSERT_TRUE(tk_wait_for([&] { return maps().find("libavformat") != std::string::npos; }, 10000));
    EXPECT_TRUE(wait_packets(mp4.savepath, ".mp4", 2 * 25, 20000));
    EXPECT_EQ(0, ck.stop());
    auto files = recordings(mp4.savepath, ".mp4");
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ("", decode_errors(files[0]));

    // The program alone in a folder of its own: no module beside it.
    std::string alone = sub("alone");
    ASSERT_EQ(0, tk_sh("cp '" + ck.bin + "' '" + alone + "/castkeep'"));
    ck.bin = alone + "/castkeep";
    StreamCfg mp4b = stream(url(port), "mp4b", "mp4");
    StreamCfg avib = stream(url(port), "avib", "avi");
    ASSERT_TRUE(ck.start(make_config({mp4b, avib})));
    EXPECT_TRUE(tk_wait_for(
        [&] { return ck.log().find("castkeep-av.so cannot be loaded") != std::string::npos; },
        10000));
    EXPECT_TRUE(wait_packets(avib.savepath, ".avi", 2 * 40, 20000));
    EXPECT_EQ(0, ck.stop());
    EXPECT_NE(std::string::npos, ck.log().find("castkeep-av.so cannot be loaded"));
    EXPECT_TRUE(recordings(mp4b.savepath, ".mp4").empty());
    auto kept = recordings(avib.savepath);
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ("", decode_errors(kept[0]));
    EXPECT_GT(atoi(probe_stream(kept[0], "v:0")["nb_read_frames"].c_str()), 40);
}
