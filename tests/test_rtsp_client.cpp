// Tests of the RTSP client's lifecycle against servers in the test itself
// on 127.0.0.1: a stop ends a session being made at once (while it
// connects, or waits for an answer, plain or through the HTTP tunnel) and
// its thread is gone when the stop returns; a stop is safe before a start
// and twice; a start after a stop connects again; every request, the
// tunnel's GET included, names castkeep with CKP_USER_AGENT.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/sys_os.h"
#include "base/version.h"
#include "rtsp/rtsp_client.h"
#include "testkit.h"

namespace {

long entries_of(const char *dir)
{
    long n = 0;
    DIR *d = opendir(dir);
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

long threads_now() { return entries_of("/proc/self/task"); }
long fds_now() { return entries_of("/proc/self/fd"); }

// A listener on 127.0.0.1 whose accept queue is full: a connect to it
// stays unanswered (its SYN is dropped) until it times out. The fillers
// are the connections that fill the queue.
int full_listener(int *port, std::vector<int> *fillers)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (fd < 0 || bind(fd, (struct sockaddr *)&sa, len) != 0 || listen(fd, 0) != 0 ||
        getsockname(fd, (struct sockaddr *)&sa, &len) != 0) {
        return -1;
    }
    *port = ntohs(sa.sin_port);
    for (int i = 0; i < 8; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        fillers->push_back(s);
        if (connect(s, (struct sockaddr *)&sa, len) == 0)
            continue;
        struct pollfd p = {s, POLLOUT, 0};
        if (poll(&p, 1, 300) == 0)
            return fd; // this one hangs: the queue is full
    }
    return -1;
}

// Accepts one connection within ms; -1 when none came.
int accept_within(int lfd, int ms)
{
    struct pollfd p = {lfd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return -1;
    return accept(lfd, nullptr, nullptr);
}

// What a connection sends up to its first blank line, within ms.
std::string head_within(int fd, int ms)
{
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        char buf[2048];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

struct Events {
    std::atomic<int> connecting{0};
    std::atomic<int> failed{0};
};

void on_event(int event, void *user)
{
    Events *e = (Events *)user;
    if (event == RTSP_EVE_CONNECTING)
        e->connecting++;
    if (event == RTSP_EVE_CONNFAIL)
        e->failed++;
}

int ms_since(std::chrono::steady_clock::time_point t0)
{
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - t0)
        .count();
}

const std::string kUserAgent = std::string("User-Agent: ") + CKP_USER_AGENT + "\r\n";

} // namespace

// A stop while the session is being made returns at once, long before the
// connect time-out, and leaves no thread behind.
TEST(RtspClient, StopWhileSessionIsMadeReturnsAtOnce)
{
    struct {
        const char *name;
        const char *scheme;
        bool accepted; // the server takes the connection and never answers
    } cases[] = {
        {"rtsp, connecting", "rtsp", false},
        {"rtsp, OPTIONS unanswered", "rtsp", true},
        {"tunnel, connecting", "http", false},
        {"tunnel, GET unanswered", "http", true},
    };
    // A runtime that starts a helper thread with the first one (a sanitizer)
    // has it before the threads are counted.
    std::thread([] {}).join();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        int port = 0;
        std::vector<int> fillers;
        int lfd = k.accepted ? tk_silent_socket(SOCK_STREAM, &port) : full_listener(&port, &fillers);
        ASSERT_GE(lfd, 0);
        long threads = threads_now();
        CRtspClient c;
        rtsp_init(&c);
        c.conn_timeout = 20; // far longer than any stop may take
        Events ev;
        const SRC_HOOKS hooks = {on_event, NULL, NULL, &ev};
        std::string url = std::string(k.scheme) + "://127.0.0.1:" + std::to_string(port) + "/cam";
        ASSERT_TRUE(rtsp_start(&c, &hooks, url.c_str(), "", ""));
        int conn = -1;
        if (k.accepted) {
            conn = accept_within(lfd, 5000);
            ASSERT_GE(conn, 0);
            EXPECT_NE(std::string::npos, head_within(conn, 5000).find(kUserAgent));
        } else {
            ASSERT_TRUE(tk_wait_for([&] { return ev.connecting.load() > 0; }, 5000));
        }
        auto t0 = std::chrono::steady_clock::now();
        rtsp_close(&c);
        int took = ms_since(t0);
        EXPECT_LT(took, 1000) << "the stop waited " << took << " ms";
        // A joined thread leaves /proc/self/task a moment after the join
        // returns (the kernel wakes the joiner before it reaps the thread).
        EXPECT_TRUE(tk_wait_for([&] { return threads_now() == threads; }, 1000))
            << "the receive thread is joined: " << threads_now() << " threads, " << threads
            << " before";
        EXPECT_EQ(0, ev.failed.load()); // a stop is no failed connection
        rtsp_destroy(&c);
        if (conn >= 0)
            close(conn);
        for (int f : fillers)
            close(f);
        close(lfd);
    }
}

// Stops before a start and twice are harmless; a start after a stop makes
// a new connection whose requests name castkeep; nothing is left open.
TEST(RtspClient, StopsAreSafeAndAStartAfterAStopConnectsAgain)
{
    sys_os_stop_fd(); // castkeep's stop descriptor is made once for the process
    long fds = fds_now();
    int port = 0;
    int lfd = tk_silent_socket(SOCK_STREAM, &port);
    ASSERT_GE(lfd, 0);
    long threads = threads_now();
    CRtspClient c;
    rtsp_init(&c);
    rtsp_close(&c); // before any start
    rtsp_close(&c);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/cam";
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(rtsp_start(&c, NULL, url.c_str(), "", ""));
        int conn = accept_within(lfd, 5000);
        ASSERT_GE(conn, 0);
        std::string head = head_within(conn, 5000);
        EXPECT_EQ(0u, head.find("OPTIONS rtsp://127.0.0.1:")) << head;
        EXPECT_NE(std::string::npos, head.find(kUserAgent)) << head;
        rtsp_close(&c);
        rtsp_close(&c); // twice
        EXPECT_TRUE(tk_wait_for([&] { return threads_now() == threads; }, 1000))
            << threads_now() << " threads, " << threads << " before";
        // The stop closed the connection: the server reads its end.
        char b;
        struct pollfd p = {conn, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 2000));
        EXPECT_EQ(0, recv(conn, &b, 1, 0));
        close(conn);
    }
    rtsp_destroy(&c);
    rtsp_destroy(&c); // safe twice too
    close(lfd);
    EXPECT_EQ(fds, fds_now()) << "every descriptor of the client is closed";
}
