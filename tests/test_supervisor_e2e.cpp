// End-to-end tests of the stream supervisors: one stream's trouble (a
// camera that takes the connection and never answers, whose probe waits
// its whole time-out) delays no other stream's files or restarts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/e2ekit.h"

static double now_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

// A camera on loopback that accepts every connection and never answers.
// The connection that comes second (the recorder's client after its first
// probe) is closed at once, as by a camera that drops the stream: the
// recorder then asks the camera again what it serves, and that probe waits
// for its time-out. Each connection's accept and the recorder's close are
// noted.
class HungCamera
{
public:
    int port = 0;
    HungCamera()
    {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        socklen_t len = sizeof(sa);
        if (bind(lfd_, (struct sockaddr *)&sa, sizeof(sa)) != 0 || listen(lfd_, 16) != 0 ||
            getsockname(lfd_, (struct sockaddr *)&sa, &len) != 0) {
            return;
        }
        port = ntohs(sa.sin_port);
        th_ = std::thread([this] { run(); });
    }
    ~HungCamera()
    {
        run_ = false;
        if (th_.joinable())
            th_.join();
        for (auto &c : conns_)
            if (c.fd >= 0)
                close(c.fd);
        close(lfd_);
    }
    int accepted()
    {
        std::lock_guard<std::mutex> g(m_);
        return (int)conns_.size();
    }
    // Whether the recorder has closed connection i (counted from 0).
    bool closed(int i)
    {
        std::lock_guard<std::mutex> g(m_);
        return i < (int)conns_.size() && conns_[i].closed_at > 0;
    }
    double accepted_at(int i)
    {
        std::lock_guard<std::mutex> g(m_);
        return i < (int)conns_.size() ? conns_[i].accepted_at : 0;
    }
    double closed_at(int i)
    {
        std::lock_guard<std::mutex> g(m_);
        return i < (int)conns_.size() ? conns_[i].closed_at : 0;
    }

private:
    struct Conn {
        int fd;
        double accepted_at, closed_at;
    };
    void run()
    {
        while (run_) {
            std::vector<struct pollfd> p = {{lfd_, POLLIN, 0}};
            std::vector<int> which;
            {
                std::lock_guard<std::mutex> g(m_);
                for (size_t i = 0; i < conns_.size(); i++) {
                    if (conns_[i].fd >= 0) {
                        p.push_back({conns_[i].fd, POLLIN, 0});
                        which.push_back((int)i);
                    }
                }
            }
            if (poll(p.data(), p.size(), 50) <= 0)
                continue;
            std::lock_guard<std::mutex> g(m_);
            if (p[0].revents & POLLIN) {
                int fd = accept(lfd_, nullptr, nullptr);
                if (fd >= 0) {
                    conns_.push_back({fd, now_s(), 0});
                    if (conns_.size() == 2) {
                        close(fd); // the stream drops at once
                        conns_.back().fd = -1;
                    }
                }
            }
            for (size_t k = 1; k < p.size(); k++) {
                if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                Conn &c = conns_[which[k - 1]];
                char buf[4096];
                ssize_t n = recv(c.fd, buf, sizeof(buf), 0); // requests read, never answered
                if (n <= 0) {
                    close(c.fd);
                    c.fd = -1;
                    c.closed_at = now_s();
                }
            }
        }
    }
    int lfd_ = -1;
    std::atomic<bool> run_{true};
    std::mutex m_;
    std::vector<Conn> conns_;
    std::thread th_;
};

class SupervisorE2E : public RtspCameraTest
{
};

#define WORKING 7 // streams beside the hung camera

// The users that the stream restarts logged after from name ("rtsp_reconn,
// <url>, <user>"): each working stream has a user of its own.
static std::set<std::string> restarted(const std::string &log, size_t from, const std::string &url)
{
    std::set<std::string> users;
    std::string key = "rtsp_reconn, " + url + ", ";
    for (size_t p = log.find(key, from); p != std::string::npos; p = log.find(key, p + 1)) {
        size_t b = p + key.size(), e = log.find_first_of("\r\n", b);
        users.insert(log.substr(b, e - b));
    }
    return users;
}

// Eight streams in one castkeep: seven on a working camera, one on a
// Motion-JPEG camera that takes the connection and never answers. While
// castkeep waits out its probe of the hung camera, the working camera
// drops its streams: they connect again at once (before that probe is
// over), switch files on time, and record again when the camera is back.
TEST_F(SupervisorE2E, HungCameraDelaysNoOtherStream)
{
    std::vector<std::string> cam_args = {"--audio", "none",    "--protocols", "tcp",
                                         "--size",  "160x120", "--fps",       "10"};
    Proc cam;
    int cp = start_rtsp_peer(cam, dir, cam_args);
    ASSERT_GT(cp, 0);
    HungCamera hung;
    ASSERT_GT(hung.port, 0);
    std::vector<StreamCfg> streams;
    for (int i = 0; i < WORKING; i++) {
        StreamCfg s{url(cp), "s" + std::to_string(i), "", sub("s" + std::to_string(i))};
        s.recordtime = 2;
        s.filefmt = "avi";
        streams.push_back(s);
    }
    // Last: the working streams are recording while its first probe waits.
    StreamCfg h{"http://127.0.0.1:" + std::to_string(hung.port) + "/video.mjpg", "", "",
                sub("hung")};
    h.filefmt = "avi";
    streams.push_back(h);
    ASSERT_TRUE(ck.start(make_config(streams, 0, "<max_streams>8</max_streams>")));

    ASSERT_TRUE(tk_wait_for(
        [&] { return count_of(ck.log(), event_named("rtsp playing")) >= WORKING; }, 20000))
        << ck.log().substr(0, 4000);
    // The hung camera's second probe (its third connection) begins.
    ASSERT_TRUE(tk_wait_for([&] { return hung.accepted() >= 3; }, 20000)) << hung.accepted();
    double probe_at = hung.accepted_at(2);
    // Meanwhile every working stream has switched files on time.
    auto files = [&](int i) { return recordings(dir + "/s" + std::to_string(i)).size(); };
    for (int i = 0; i < WORKING; i++)
        EXPECT_TRUE(tk_wait_for([&] { return files(i) >= 2; }, 3000)) << "stream s" << i;
    std::vector<size_t> files_before;
    for (int i = 0; i < WORKING; i++)
        files_before.push_back(files(i));
    size_t from = ck.log().size();
    cam.stop();
    double dropped_at = now_s();
    bool all =
        tk_wait_for([&] { return restarted(ck.log(), from, url(cp)).size() >= WORKING; }, 20000);
    double restarted_at = now_s();
    ASSERT_TRUE(all) << ck.log().substr(from, 4000);
    // The restarts did not wait for the hung camera's probe.
    EXPECT_FALSE(hung.closed(2) && hung.closed_at(2) < restarted_at)
        << "the probe began " << dropped_at - probe_at << " s before the drop and ended "
        << hung.closed_at(2) - dropped_at << " s after it; the restarts came "
        << restarted_at - dropped_at << " s after it";

    // The camera comes back: every working stream records again, while the
    // hung camera still hangs.
    int plays = count_of(ck.log(), event_named("rtsp playing"));
    cam_args.push_back("--port");
    cam_args.push_back(std::to_string(cp));
    Proc cam2;
    ASSERT_EQ(cp, start_rtsp_peer(cam2, dir, cam_args));
    EXPECT_TRUE(tk_wait_for(
        [&] { return count_of(ck.log(), event_named("rtsp playing")) >= plays + WORKING; }, 20000))
        << ck.log().substr(from, 6000);
    for (int i = 0; i < WORKING; i++) {
        EXPECT_TRUE(tk_wait_for([&] { return files(i) > files_before[i]; }, 5000))
            << "stream s" << i << " recorded nothing after the camera came back";
    }
    EXPECT_EQ(0, ck.stop());
}

// Two hung cameras listed before two working streams: castkeep asks every
// camera what it serves side by side, so the working streams start after
// one probe's wait, not after one for each hung camera before them.
TEST_F(SupervisorE2E, HungCamerasFirstHoldUpTheStartByOneProbe)
{
    Proc cam;
    int cp = start_rtsp_peer(cam, dir, {"--audio", "none", "--size", "160x120", "--fps", "10"});
    ASSERT_GT(cp, 0);
    HungCamera hung[2];
    std::vector<StreamCfg> streams;
    for (int i = 0; i < 2; i++) {
        ASSERT_GT(hung[i].port, 0);
        streams.push_back({"http://127.0.0.1:" + std::to_string(hung[i].port) + "/video.mjpg", "",
                           "", sub("hung" + std::to_string(i))});
    }
    for (int i = 0; i < 2; i++)
        streams.push_back({url(cp), "w" + std::to_string(i), "", sub("w" + std::to_string(i))});
    double t0 = now_s();
    ASSERT_TRUE(ck.start(make_config(streams, 0, "<max_streams>4</max_streams>")));
    ASSERT_TRUE(
        tk_wait_for([&] { return count_of(ck.log(), event_named("rtsp playing")) >= 2; }, 30000))
        << ck.log().substr(0, 4000);
    double took = now_s() - t0;
    // How long the first probe waited for an answer, as the camera saw it.
    ASSERT_TRUE(tk_wait_for([&] { return hung[0].closed(0); }, 20000));
    double probe = hung[0].closed_at(0) - hung[0].accepted_at(0);
    ASSERT_GT(probe, 1.0);
    EXPECT_LT(took, 1.5 * probe) << "the working streams played " << took
                                 << " s after the start; one probe waits " << probe << " s";
    EXPECT_EQ(0, ck.stop());
}

// The encoder a relay sender runs now (its latest "FEEDER <pid>" line), once
// it is that peer's child; 0 otherwise.
static pid_t feeder_of(const Proc &peer)
{
    pid_t pid = 0;
    auto child = [&] {
        std::string o = tk_read(peer.out);
        size_t at = o.rfind("FEEDER ");
        pid = at == std::string::npos ? 0 : atoi(o.c_str() + at + 7);
        std::string stat = pid > 0 ? tk_read("/proc/" + std::to_string(pid) + "/stat") : "";
        size_t close = stat.rfind(')');
        return close != std::string::npos && atoi(stat.c_str() + close + 4) == peer.pid;
    };
    return tk_wait_for(child, 10000) ? pid : 0;
}

#define IDLE_SRT 6 // SRT streams whose senders go quiet

// A stop ends every stream at once: with several SRT connections up and
// quiet (each receive thread waits up to a second before it sees a stop),
// castkeep's stop takes about one such wait, not one for each stream.
TEST_F(SupervisorE2E, StopEndsEveryStreamAtOnce)
{
    Proc senders[IDLE_SRT];
    std::vector<StreamCfg> streams;
    for (int i = 0; i < IDLE_SRT; i++) {
        int port = srt_port();
        ASSERT_GT(port, 0);
        ASSERT_EQ(port, start_peer(senders[i], dir, "srt_sender.py",
                                   {"--port", std::to_string(port), "--kind", "relay", "--video",
                                    "h264", "--audio", "none", "--fps", "10", "--gop", "10"}));
        StreamCfg s{"srt://127.0.0.1:" + std::to_string(port), "", "",
                    sub("q" + std::to_string(i))};
        s.filefmt = "avi";
        streams.push_back(s);
    }
    ASSERT_TRUE(ck.start(make_config(streams, 1, "<max_streams>8</max_streams>")));
    ASSERT_TRUE(tk_wait_for(
        [&] { return count_of(ck.log(), event_named("srt video ready")) >= IDLE_SRT; }, 20000))
        << ck.log().substr(0, 4000);
    for (auto &p : senders) {
        pid_t feeder = feeder_of(p);
        ASSERT_GT(feeder, 0);
        kill(feeder, SIGSTOP); // the connection stays up, without data
    }
    // Every stream's file has stopped growing for half a second: its
    // receive thread waits.
    auto sizes = [&] {
        std::string all;
        for (int i = 0; i < IDLE_SRT; i++) {
            std::string q = dir + "/q" + std::to_string(i);
            for (const auto &f : recordings(q))
                all += f + ":" + std::to_string(tk_file_size(f)) + " ";
        }
        return all;
    };
    std::string last = sizes();
    double still_since = now_s();
    ASSERT_TRUE(tk_wait_for(
        [&] {
            std::string now = sizes();
            if (now != last) {
                last = now;
                still_since = now_s();
            }
            return now_s() - still_since >= 0.5;
        },
        5000));
    double t0 = now_s();
    EXPECT_EQ(0, ck.stop());
    double took = now_s() - t0;
    // One receive wait (a second) and the closing of the files; streams
    // stopped one after another would take a wait each.
    EXPECT_LT(took, 2.0) << IDLE_SRT << " quiet SRT streams";
    EXPECT_NE(std::string::npos, ck.log().find("ckp_stop finished"));
    for (auto &p : senders) {
        pid_t feeder = feeder_of(p);
        if (feeder > 0)
            kill(feeder, SIGCONT);
    }
}
