// Tests of the Motion-JPEG source's lifecycle against a camera on
// loopback: a stop wakes the receive thread and joins it, is safe before a
// start and twice, and a start after a stop records again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/sys_buf.h"
#include "base/sys_os.h"
#include "base/sys_wake.h"
#include "http/http_msg.h"
#include "sources/mjpeg_client.h"
#include "tests/testkit.h"

namespace {

// A camera on 127.0.0.1 that takes one connection at a time: silent (it
// never answers) or a multipart answer of three parts (plain or chunked),
// then it waits for the client to go.
struct Cam {
    enum Mode { SILENT, STREAM, CHUNKED } mode;
    int lfd = -1, port = 0;
    std::atomic<bool> quit{false};
    std::atomic<int> taken{0};  // connections accepted
    std::atomic<int> closed{0}; // connections the client closed
    std::thread th;

    explicit Cam(Mode m) : mode(m)
    {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (lfd < 0 || bind(lfd, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(lfd, 4) != 0 ||
            getsockname(lfd, (struct sockaddr *)&a, &len) != 0) {
            return;
        }
        port = ntohs(a.sin_port);
        th = std::thread([this] { run(); });
    }
    ~Cam()
    {
        quit = true;
        if (th.joinable()) {
            th.join();
        }
        if (lfd >= 0) {
            close(lfd);
        }
    }
    std::string answer() const
    {
        std::string parts;
        for (int i = 0; i < 3; i++) {
            parts += "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 6\r\n\r\nJPEG-" +
                     std::to_string(i) + "\r\n";
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                           "boundary=frame\r\n";
        if (mode != CHUNKED) {
            return head + "\r\n" + parts;
        }
        char size[32];
        snprintf(size, sizeof(size), "%zx;part=all\r\n", parts.size());
        return head + "Transfer-Encoding: chunked\r\n\r\n" + size + parts + "\r\n";
    }
    bool wait_readable(int fd)
    {
        while (!quit) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                return true;
            }
        }
        return false;
    }
    void run()
    {
        while (wait_readable(lfd)) {
            int fd = accept(lfd, NULL, NULL);
            if (fd < 0) {
                continue;
            }
            taken++;
            if (mode != SILENT) {
                std::string a = answer();
                (void)!write(fd, a.data(), a.size());
            }
            char buf[2048];
            while (wait_readable(fd)) { // the request, then the client's close
                if (read(fd, buf, sizeof(buf)) <= 0) {
                    closed++;
                    break;
                }
            }
            close(fd);
        }
    }
};

struct Seen {
    std::atomic<int> frames{0};
    std::atomic<int> connecting{0};
};

int on_frame(uint8_t *data, int len, int64_t stamp, void *user)
{
    Seen *s = (Seen *)user;
    if (len == 6 && memcmp(data, "JPEG-", 5) == 0) {
        s->frames++;
    }
    return 0;
}

void on_event(int event, void *user)
{
    if (event == MJPEG_EVE_CONNECTING) {
        ((Seen *)user)->connecting++;
    }
}

} // namespace

class MjpegClient : public LoggedTest
{
protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        sys_buf_init(8);
        http_msg_buf_init(4);
    }
    void TearDown() override
    {
        EXPECT_EQ(4u, http_msg_idle_num()); // every message went back
        http_msg_buf_deinit();
        sys_buf_deinit();
        LoggedTest::TearDown();
    }
};

TEST_F(MjpegClient, StopIsSafeBeforeAStartAndTwice)
{
    CMjpegClient c;
    mjpeg_init(&c);
    mjpeg_stop(&c);
    mjpeg_stop(&c);
    EXPECT_EQ(-1, c.req.cfd);
    EXPECT_EQ(0, c.thread.started);
    // A probe's connection handed over and never started is closed by the stop.
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    HTTPREQ *h = (HTTPREQ *)calloc(1, sizeof(HTTPREQ));
    h->cfd = sv[0];
    mjpeg_hand_conn(&c, h);
    mjpeg_stop(&c);
    char ch;
    EXPECT_EQ(0, read(sv[1], &ch, 1)); // the other end is closed
    close(sv[1]);
    mjpeg_destroy(&c);
}

// Connected (and, with a stream, recording): the stop wakes the thread
// where it waits, joins it and closes the connection; no callback comes
// after it. The next start connects again and records again.
TEST_F(MjpegClient, StopWakesAndJoinsAndAStartAfterItRecordsAgain)
{
    for (Cam::Mode mode : {Cam::SILENT, Cam::STREAM, Cam::CHUNKED}) {
        SCOPED_TRACE(mode == Cam::SILENT ? "silent" : mode == Cam::STREAM ? "stream" : "chunked");
        Cam cam(mode);
        ASSERT_GT(cam.port, 0);
        std::string url = "http://127.0.0.1:" + std::to_string(cam.port) + "/cam.mjpg";
        Seen seen;
        CMjpegClient c;
        mjpeg_init(&c);
        for (int run = 1; run <= 3; run++) {
            SCOPED_TRACE("run " + std::to_string(run));
            const SRC_HOOKS hooks = {on_event, on_frame, NULL, &seen};
            ASSERT_TRUE(mjpeg_start(&c, &hooks, url.c_str(), "", ""));
            EXPECT_TRUE(tk_wait_for([&] { return cam.taken == run; }, 5000));
            if (mode != Cam::SILENT) {
                EXPECT_TRUE(tk_wait_for([&] { return seen.frames == 3 * run; }, 5000));
            }
            mjpeg_stop(&c);
            EXPECT_EQ(0, c.thread.started);
            EXPECT_EQ(-1, c.req.cfd);
            EXPECT_TRUE(tk_wait_for([&] { return cam.closed == run; }, 5000));
            EXPECT_EQ(run, seen.connecting.load());
        }
        mjpeg_stop(&c); // once more: nothing left to do
        EXPECT_EQ(mode == Cam::SILENT ? 0 : 9, seen.frames.load());
        mjpeg_destroy(&c);
    }
    EXPECT_EQ(std::string::npos, log_text().find("[ERROR]")) << log_text();
}

// A camera whose queue of connections is full never answers the SYN: the
// connect would wait out its time (MJPEG_CONNECT_TIMEOUT_MS, 10 s); a stop
// ends it at once, and says nothing of a failed connection.
TEST_F(MjpegClient, StopDuringTheConnectReturnsAtOnce)
{
    int port = 0, filler = -1;
    int lfd = tk_full_listener(&port, &filler);
    ASSERT_GE(lfd, 0);
    char want[32]; // this process's socket in SYN_SENT towards the camera
    snprintf(want, sizeof(want), "0100007F:%04X 02", port);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cam.mjpg";
    CMjpegClient c;
    mjpeg_init(&c);
    for (int run = 1; run <= 2; run++) { // the second run is a restart
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_TRUE(mjpeg_start(&c, NULL, url.c_str(), "", ""));
        ASSERT_TRUE(tk_wait_for(
            [&] { return tk_read("/proc/self/net/tcp").find(want) != std::string::npos; }, 5000));
        uint32_t t0 = sys_os_get_ms();
        mjpeg_stop(&c);
        EXPECT_LT(sys_os_get_ms() - t0, (uint32_t)MJPEG_CONNECT_TIMEOUT_MS / 5);
        EXPECT_EQ(0, c.thread.started);
    }
    mjpeg_destroy(&c);
    close(filler);
    close(lfd);
    EXPECT_EQ(std::string::npos, log_text().find("[ERROR]")) << log_text();
}

// A probe of a camera that takes the connection and never answers waits
// out the answer's time (HTTP_ANSWER_MS) unless its owner's wake fires: then it ends at once,
// quietly; fired before, it does not connect at all.
TEST_F(MjpegClient, ProbeEndsWhenItsWakeFires)
{
    Cam cam(Cam::SILENT);
    ASSERT_GT(cam.port, 0);
    std::string url = "http://127.0.0.1:" + std::to_string(cam.port) + "/cam.mjpg";
    const int timeout_ms = 20000;
    for (bool before : {true, false}) {
        SCOPED_TRACE(before ? "fired before the probe" : "fired while it waits");
        SYS_WAKE wake;
        ASSERT_EQ(0, sys_wake_init(&wake));
        if (before) {
            sys_wake_fire(&wake);
        }
        int taken = cam.taken;
        std::atomic<bool> done{false};
        bool ok = true;
        int status = -1;
        uint32_t t0 = sys_os_get_ms();
        std::thread probe([&] {
            int ctt = 0;
            ok = http_test(url.c_str(), "", "", &ctt, timeout_ms, &status, nullptr, &wake);
            done = true;
        });
        if (!before) {
            EXPECT_TRUE(tk_wait_for([&] { return cam.taken == taken + 1; }, 5000));
            sys_wake_fire(&wake);
        }
        probe.join();
        EXPECT_TRUE(done);
        EXPECT_FALSE(ok);
        EXPECT_EQ(0, status);
        EXPECT_LT(sys_os_get_ms() - t0, (uint32_t)HTTP_ANSWER_MS / 2); // the answer's time: 10 s
        EXPECT_EQ(before ? taken : taken + 1, cam.taken.load());
        sys_wake_deinit(&wake);
    }
    EXPECT_EQ(std::string::npos, log_text().find("[ERROR]")) << log_text();
    EXPECT_EQ(std::string::npos, log_text().find("[WARN]")) << log_text();
}
