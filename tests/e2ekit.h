// End-to-end helpers: test peers started on loopback, castkeep run as a
// user runs it, and the recordings it leaves.
#ifndef CASTKEEP_TESTS_E2EKIT_H
#define CASTKEEP_TESTS_E2EKIT_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testkit.h"

#ifndef CASTKEEP_BIN
#error "CASTKEEP_BIN must name the castkeep program"
#endif
#ifndef CK_PEERS
#error "CK_PEERS must name the test peers folder"
#endif

// A process started for a test, killed when it goes out of scope.
struct Proc {
    pid_t pid = 0;
    std::string out; // file with its standard output and error
    ~Proc();
    void stop(int sig = 15);
};

// Starts a test peer script of CK_PEERS that prints "READY <port>";
// returns the port (0 on failure).
int start_peer(Proc &p, const std::string &dir, const std::string &script,
               const std::vector<std::string> &args);
// The Motion-JPEG and the RTSP test cameras.
int start_mjpeg_peer(Proc &p, const std::string &dir, const std::vector<std::string> &args);
int start_rtsp_peer(Proc &p, const std::string &dir, const std::vector<std::string> &args);
// A free TCP port on 127.0.0.1.
int free_port();
// An even UDP port of the SRT tests' range (19500-19699) that nothing holds,
// nor port + 1 (a relay's encoder takes it), and that no other test program
// running beside this one was handed; 0 when none is found.
int srt_port();

// Loss on the loopback link to and from UDP ports (one port or a range
// "MIN-MAX"; nftables: the kernel here has no netem), in a table of its
// own removed whatever happens.
struct LinkLoss {
    std::string table;
    bool made = false;
    LinkLoss(const std::string &ports, int percent);
    ~LinkLoss();
    int dropped() const; // packets dropped so far
};
// Root with nft: packet loss can be made.
bool can_lose_packets();

struct StreamCfg {
    std::string url;
    std::string user, pass, savepath;
    int recordtime = 0, recordsize = 0;
    std::string filefmt;
    int fragment = 0, fragment_duration = 0;
    int reconnect_max = 0; // seconds; 0 leaves the default
    int keep_days = 0, keep_mb = 0, min_free_mb = 0; // retention; 0 leaves it off
};

// top goes into the root element as it is (status_file, for instance).
std::string make_config(const std::vector<StreamCfg> &streams, int log_level = 0,
                        const std::string &top = "");

// castkeep -f in dir with the configuration; stopped with stop().
struct Castkeep {
    std::string dir;
    std::string bin = CASTKEEP_BIN; // the program to run
    Proc proc;
    bool start(const std::string &config_text);
    // SIGTERM; returns the exit status.
    int stop(int sig = 15);
    std::string log() const; // castkeep-1.log
    std::string stdout_text() const;
    int fd_count() const;
    int thread_count() const;
};

// A test with a scratch folder and a castkeep to run in it (killed at the
// end), for sources on the test RTSP cameras.
class RtspCameraTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    std::string url(int port); // the camera's stream on 127.0.0.1:port
    std::string sub(const std::string &name); // a new folder in dir
    std::string dir;
    Castkeep ck;
};

// For recordings of a white picture and a beep at the start of every
// second: fails where a beep lies more than limit_ms from its picture, or
// (spread_ms >= 0) where a file's beeps after its first part by more than
// spread_ms (the sound drifts); returns how many beeps were found beside
// their pictures. A file's first beep may lie a frame late: decoding
// starts there without the frame before it.
int expect_sound_in_step(const std::vector<std::string> &files, const std::string &dir,
                         int limit_ms, int spread_ms = -1);

// Recordings (*.avi) in a folder, sorted by name.
std::vector<std::string> recordings(const std::string &dir, const std::string &ext = ".avi");
int count_of(const std::string &text, const std::string &needle);
// The debug log's line of a source event, by its name ("rtsp playing",
// "srt no data" ...), as count_of and find look for it.
std::string event_named(const char *name);
// Packets of a recording's stream ("v:0", "a:0") as ffprobe reads them
// without decoding, also of a file still being written (MP4 flushes its
// fragments while it records); 0 when there is none.
int packets_in(const std::string &file, const char *sel = "v:0");
// Waits until the newest recording (ext) in folder holds at least n packets
// of the stream: the evidence that this much was recorded.
bool wait_packets(const std::string &folder, const std::string &ext, int n, int timeout_ms,
                  const char *sel = "v:0");
// Waits until folder holds at least n recordings (ext): the clock passed
// n - 1 limits as the file switches show it.
bool wait_files(const std::string &folder, const std::string &ext, size_t n, int timeout_ms);
// Waits until the recordings in the folders stop growing: after a camera
// ended its streams, what is still on its way has arrived.
bool recordings_settled(const std::vector<std::string> &folders, int timeout_ms = 10000);
// Waits until text() holds needle at least n times.
template <typename F>
bool wait_count(F text, const std::string &needle, int n, int timeout_ms)
{
    return tk_wait_for([&] { return count_of(text(), needle) >= n; }, timeout_ms);
}
// What a test camera reports it sent (its --stats file of "name value"
// lines); an absent name reads 0.
std::map<std::string, double> peer_stats(const std::string &path);

// What a test RTSP camera reported sending (its --stats file).
struct SentStats {
    int video_frames = 0;
    int video_frames_from_key2 = 0; // from its second key frame on
    // Seconds of the camera's running time: first frame, second key frame,
    // ends of the streams.
    double video_start = 0, video_key2_start = 0, video_end = 0, audio_end = 0;
    bool eos = false; // the video has ended
};
SentStats read_sent_stats(const std::string &path);

#endif
