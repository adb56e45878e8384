// Tests of the SRT source's receive thread against a libsrt listener on
// loopback: a stop returns at once whatever the thread waits for, is safe
// twice and before a start, and a start after a stop connects again.
#include <srt/srt.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/sys_os.h"
#include "sources/srt_client.h"
#include "tests/testkit.h"

namespace {

// The receive thread's longest wait for a message, which a stop once
// waited out; a stop now returns in a small part of it.
const uint32_t kPollMs = 1000;
const uint32_t kStopBoundMs = kPollMs / 4;

// An SRT listener on 127.0.0.1 that accepts every caller and, when asked,
// sends each a few TS null packets every 10 ms.
class Listener
{
public:
    explicit Listener(bool sends) : sends_(sends) {}
    ~Listener() { stop(); }
    bool start()
    {
        ls_ = srt_create_socket();
        sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof(sa);
        bool no = false;
        int modes = SRT_EPOLL_IN | SRT_EPOLL_ERR;
        ep_ = srt_epoll_create();
        if (ls_ == SRT_INVALID_SOCK || ep_ < 0 ||
            srt_setsockflag(ls_, SRTO_RCVSYN, &no, sizeof(no)) != 0 ||
            srt_bind(ls_, (sockaddr *)&sa, sizeof(sa)) != 0 ||
            srt_getsockname(ls_, (sockaddr *)&sa, &len) != 0 || srt_listen(ls_, 4) != 0 ||
            srt_epoll_add_usock(ep_, ls_, &modes) != 0) {
            return false;
        }
        port_ = ntohs(sa.sin_port);
        th_ = std::thread([this] { run(); });
        return true;
    }
    void stop()
    {
        quit_ = true;
        if (th_.joinable())
            th_.join();
        for (SRTSOCKET s : peers_)
            srt_close(s);
        peers_.clear();
        if (ep_ >= 0)
            srt_epoll_release(ep_);
        if (ls_ != SRT_INVALID_SOCK)
            srt_close(ls_);
        ep_ = -1;
        ls_ = SRT_INVALID_SOCK;
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }
    int sent() const { return sent_; }

private:
    void run()
    {
        std::string msg;
        for (int i = 0; i < 7; i++) {
            std::string null(188, '\xFF');
            null[0] = 0x47;
            null[1] = 0x1F;
            null[2] = (char)0xFF;
            null[3] = 0x10;
            msg += null;
        }
        while (!quit_) {
            SRTSOCKET ready[1];
            int rn = 1;
            if (srt_epoll_wait(ep_, ready, &rn, NULL, NULL, 10, NULL, NULL, NULL, NULL) > 0) {
                sockaddr_in from;
                int flen = sizeof(from);
                SRTSOCKET s = srt_accept(ls_, (sockaddr *)&from, &flen);
                if (s != SRT_INVALID_SOCK) {
                    peers_.push_back(s);
                    accepted_++;
                }
            }
            for (SRTSOCKET s : peers_) {
                if (sends_ && srt_getsockstate(s) == SRTS_CONNECTED &&
                    srt_sendmsg2(s, msg.data(), (int)msg.size(), NULL) > 0)
                    sent_++;
            }
        }
    }
    bool sends_;
    SRTSOCKET ls_ = SRT_INVALID_SOCK;
    int ep_ = -1;
    int port_ = 0;
    std::thread th_;
    std::vector<SRTSOCKET> peers_; // the listener thread's own
    std::atomic<bool> quit_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> sent_{0};
};

class SrtStop : public LoggedTest
{
protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        srt_startup(); // the listener's libsrt outlives the client's
    }
    void TearDown() override
    {
        srt_cleanup();
        LoggedTest::TearDown();
    }
    int count(const std::string &text)
    {
        std::string log = log_text();
        int n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1))
            n++;
        return n;
    }
    int connects() { return count("srt_connect, connected to"); }
    static uint32_t timed_stop(CSrtClient *c)
    {
        uint32_t t0 = sys_os_get_ms();
        srt_stop(c);
        return sys_os_get_ms() - t0;
    }
};

} // namespace

// A stop of a connected client returns at once, whether the thread waits
// for a message from a silent peer or rests between passes of a peer that
// sends; the thread is joined (the client can be stopped again, and a
// start after the stop connects again).
TEST_F(SrtStop, StopOfAConnectedClientReturnsAtOnce)
{
    struct Case {
        const char *name;
        bool sends; // the peer sends all the time
    };
    const Case cases[] = {
        {"a silent peer: the thread waits for a message", false},
        {"a peer that sends: the thread rests between passes", true},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        Listener peer(t.sends);
        ASSERT_TRUE(peer.start());
        CSrtClient c;
        srt_init(&c);
        std::atomic<int> events{0};
        const SRC_HOOKS hooks = {[](int, void *u) { ++*(std::atomic<int> *)u; }, NULL, NULL, &events};
        EXPECT_LT(timed_stop(&c), kStopBoundMs) << "a stop before any start";
        std::string url = "srt://127.0.0.1:" + std::to_string(peer.port());
        const int received0 = count(" connecting -> receiving"),
                  ended0 = count(" receiving -> ended");
        for (int round = 1; round <= 2; round++) {
            SCOPED_TRACE("start " + std::to_string(round));
            int before = connects();
            ASSERT_TRUE(srt_start(&c, &hooks, url.c_str(), NULL, NULL));
            ASSERT_TRUE(tk_wait_for([&] { return connects() > before; }, 5000));
            if (t.sends) {
                int sent = peer.sent();
                ASSERT_TRUE(tk_wait_for([&] { return peer.sent() > sent + 10; }, 5000));
            }
            EXPECT_LT(timed_stop(&c), kStopBoundMs);
            EXPECT_LT(timed_stop(&c), kStopBoundMs) << "a second stop";
            EXPECT_EQ(round, peer.accepted());
            // The log names the phases the connection went through.
            EXPECT_EQ(received0 + round, count(" connecting -> receiving"));
            EXPECT_EQ(ended0 + round, count(" receiving -> ended"));
            EXPECT_EQ(SRT_STATE_IDLE, c.state);
        }
        EXPECT_GT(events.load(), 0);
        peer.stop();
        srt_destroy(&c);
    }
}
