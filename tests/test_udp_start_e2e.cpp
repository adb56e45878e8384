// End-to-end tests of the first recording after a start on RTSP cameras
// that refuse TCP and send RTP over UDP before, with or right after their
// PLAY answer (as VLC's RTSP server does): every first AVI file opens in
// every reader and starts with a key frame.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2ekit.h"
#include "tests/mediakit.h"

#ifndef RIFFMEND_BIN
#error "RIFFMEND_BIN must name the riffmend program"
#endif

namespace
{

class UdpStartE2E : public RtspCameraTest
{
protected:
    StreamCfg avi_stream(const std::string &stream_url, const std::string &folder)
    {
        StreamCfg s{stream_url, "", "", sub(folder)};
        s.filefmt = "avi";
        return s;
    }
};

// Video chunks of the folder's first recording (0 while there is none, or
// while it is no AVI file the walker can read).
int first_file_pictures(const std::string &folder)
{
    auto files = recordings(folder);
    if (files.empty())
        return 0;
    int n = 0;
    for (const auto &c : avi_layout(files[0]).chunks)
        n += c.id == "00dc";
    return n;
}

std::string format_of(const std::string &path)
{
    std::string out;
    tk_run({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of",
            "default=nw=1:nk=1", path},
           "", &out, 60000);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// The checks every first file must pass: an AVI that ffprobe and ffmpeg
// read clean, that starts with a key frame of the codec, and that
// riffmend reads whole.
void expect_first_file_readable(const std::string &folder, const std::string &codec,
                                const std::string &dir)
{
    SCOPED_TRACE(folder);
    auto files = recordings(folder);
    ASSERT_FALSE(files.empty());
    const std::string &f = files[0];
    EXPECT_EQ("RIFF", tk_read(f).substr(0, 4));
    EXPECT_EQ("avi", format_of(f));
    EXPECT_EQ("", decode_errors(f));
    EXPECT_EQ("K_", first_video_flags(f).substr(0, 2));
    auto v = probe_stream(f, "v:0");
    EXPECT_EQ(codec, v["codec_name"]);
    std::string out;
    ASSERT_EQ(0, tk_run({RIFFMEND_BIN, f}, dir, &out)) << out;
    std::string fixed = f.substr(0, f.size() - 4) + "_fixed.avi";
    EXPECT_EQ(v["nb_read_frames"], probe_stream(fixed, "v:0")["nb_read_frames"]);
    remove(fixed.c_str()); // not a recording of the stream
}

// Nothing of the streams reached a file before its header: no writer
// refused media, and no frame came before the ready event.
void expect_no_early_media(const std::string &log)
{
    EXPECT_EQ(0, count_of(log, ", refused")) << log.substr(0, 4000);
    EXPECT_EQ(0, count_of(log, "before the stream was ready")) << log.substr(0, 4000);
}

bool port_open(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

} // namespace

// RTP before, with and right after the PLAY answer, on an H.264 stream that
// starts at a key frame, one that starts in the middle of a GOP, and a
// Motion-JPEG stream of the same server: every first file opens. Over UDP
// the datagrams that came early wait for the answer; interleaved ones that
// come ahead of it are left out (said once).
TEST_F(UdpStartE2E, RtpAroundThePlayAnswerGivesReadableFirstFiles)
{
    const struct {
        const char *mode, *timing;
    } cases[] = {{"udp-early", "before"},
                 {"udp-early", "with"},
                 {"udp-early", "after"},
                 {"tcp-early", "before"}};
    for (const auto &c : cases) {
        const char *timing = c.timing;
        bool udp = std::string(c.mode) == "udp-early";
        SCOPED_TRACE(std::string(c.mode) + " " + timing);
        Proc cam;
        int port = start_peer(cam, dir, "rtsp_hostile.py", {"--mode", c.mode, "--early", timing});
        ASSERT_GT(port, 0);
        std::string base = "rtsp://127.0.0.1:" + std::to_string(port);
        std::string t = std::string(c.mode) + "_" + timing;
        StreamCfg key = avi_stream(base + "/cam", t + "_key");
        StreamCfg mid = avi_stream(base + "/mid", t + "_mid");
        StreamCfg jpeg = avi_stream(base + "/mjpeg", t + "_mjpeg");
        ASSERT_TRUE(ck.start(make_config({key, mid, jpeg}, 1, "<max_streams>3</max_streams>")));
        // A second of pictures in each stream's first file.
        bool recorded = tk_wait_for(
            [&] {
                return first_file_pictures(key.savepath) >= 25 &&
                       first_file_pictures(mid.savepath) >= 25 &&
                       first_file_pictures(jpeg.savepath) >= 25;
            },
            15000);
        EXPECT_TRUE(recorded);
        EXPECT_EQ(0, ck.stop());
        std::string log = ck.log();
        if (udp) { // the server refused TCP: the sessions went over UDP
            EXPECT_GE(count_of(log, "client_port="), 3);
        } else {
            EXPECT_EQ(3, count_of(log, "sends media before its PLAY answer: left out"));
        }
        expect_no_early_media(log);
        expect_first_file_readable(key.savepath, "h264", dir);
        expect_first_file_readable(mid.savepath, "h264", dir);
        expect_first_file_readable(jpeg.savepath, "mjpeg", dir);
        remove((dir + "/castkeep-1.log").c_str()); // the next start logs anew
    }
}

// VLC's RTSP server refuses TCP and starts its RTP over UDP as it answers
// PLAY; a client joins its stream wherever the GOP stands (the file lasts
// longer than the test: the loop's seam is no part of this). Ten first files
// (five starts of two streams): every one opens.
TEST_F(UdpStartE2E, VlcServerFirstFilesOpen)
{
    const char *vlc = "/usr/bin/cvlc";
    if (access(vlc, X_OK) != 0)
        GTEST_SKIP() << "VLC is not installed (vlc-bin): skipped";
    // VLC refuses to run as root: it runs as an ordinary user, who must
    // read the file it serves.
    std::vector<std::string> as_user;
    if (geteuid() == 0) {
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr || access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "no unprivileged user (nobody) or no setpriv to run VLC: skipped";
        as_user = {"/usr/bin/setpriv", "--reuid=" + std::to_string(pw->pw_uid),
                   "--regid=" + std::to_string(pw->pw_gid), "--clear-groups", "--"};
    }
    std::string media = sub("media");
    chmod(dir.c_str(), 0755);
    chmod(media.c_str(), 0755);
    std::string file = media + "/cam.mp4";
    std::string out;
    ASSERT_EQ(0, tk_run({"/usr/bin/ffmpeg",
                         "-v",
                         "error",
                         "-f",
                         "lavfi",
                         "-i",
                         "testsrc2=size=320x240:rate=25",
                         "-t",
                         "60",
                         "-c:v",
                         "libx264",
                         "-preset",
                         "ultrafast",
                         "-bf",
                         "0",
                         "-g",
                         "50",
                         "-pix_fmt",
                         "yuv420p",
                         file},
                        dir, &out))
        << out;
    chmod(file.c_str(), 0644);
    int port = free_port();
    std::vector<std::string> argv = as_user;
    for (const std::string &a :
         {std::string(vlc), std::string("-I"), std::string("dummy"), std::string("--no-audio"),
          file, std::string("--loop"),
          "--sout=#rtp{sdp=rtsp://127.0.0.1:" + std::to_string(port) + "/cam}"})
        argv.push_back(a);
    Proc server;
    server.out = dir + "/vlc.out";
    server.pid = tk_spawn(argv, media, server.out);
    ASSERT_TRUE(tk_wait_for([&] { return port_open(port); }, 15000)) << tk_read(server.out);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/cam";
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE("start " + std::to_string(round + 1));
        StreamCfg a = avi_stream(url, "vlc" + std::to_string(round) + "a");
        StreamCfg b = avi_stream(url, "vlc" + std::to_string(round) + "b");
        ASSERT_TRUE(ck.start(make_config({a, b}, 1)));
        bool recorded = tk_wait_for(
            [&] {
                return first_file_pictures(a.savepath) >= 25 &&
                       first_file_pictures(b.savepath) >= 25;
            },
            15000);
        EXPECT_TRUE(recorded);
        EXPECT_EQ(0, ck.stop());
        std::string log = ck.log();
        expect_no_early_media(log);
        expect_first_file_readable(a.savepath, "h264", dir);
        expect_first_file_readable(b.savepath, "h264", dir);
        remove((dir + "/castkeep-1.log").c_str()); // the next start logs anew
    }
}
