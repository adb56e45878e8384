// Small helpers shared by the tests: temporary folders, files and child
// processes.
#ifndef CASTKEEP_TESTS_TESTKIT_H
#define CASTKEEP_TESTS_TESTKIT_H

#include <sys/types.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A fresh folder under /tmp (no dots in its path), removed by the caller.
std::string tk_tempdir();
void tk_rmtree(const std::string &dir);
std::string tk_read(const std::string &path);
bool tk_write(const std::string &path, const std::string &data);
bool tk_exists(const std::string &path);
long tk_file_size(const std::string &path);
// Starts argv in cwd with stdout and stderr to out_path; returns the pid.
pid_t tk_spawn(const std::vector<std::string> &argv, const std::string &cwd,
               const std::string &out_path);
// Waits up to timeout_ms; returns the exit status, or -1 on time-out
// (the child is then killed).
int tk_wait(pid_t pid, int timeout_ms);
// Runs argv to completion (bounded), returns its status and output.
int tk_run(const std::vector<std::string> &argv, const std::string &cwd, std::string *out,
           int timeout_ms = 30000);
// Runs a shell command line; returns its status and output.
int tk_sh(const std::string &cmd, std::string *out = nullptr);
// Milliseconds of the monotonic clock.
long long tk_now_ms();
// Polls pred() every every_ms until it holds or timeout_ms have passed on
// the monotonic clock (a slow pred() does not stretch the bound); returns
// pred()'s last value.
template <typename F> bool tk_wait_for(F pred, int timeout_ms, int every_ms = 20)
{
    extern void tk_sleep_ms(int ms);
    long long end = tk_now_ms() + timeout_ms;
    while (tk_now_ms() < end) {
        if (pred()) {
            return true;
        }
        tk_sleep_ms(every_ms);
    }
    return pred();
}
// Waits until value() has stayed the same for quiet_ms (nothing more is
// coming), at most timeout_ms; returns whether it settled.
template <typename F> bool tk_wait_settled(F value, int quiet_ms, int timeout_ms,
                                           int every_ms = 100)
{
    extern void tk_sleep_ms(int ms);
    long long end = tk_now_ms() + timeout_ms;
    auto last = value();
    long long since = tk_now_ms();
    while (tk_now_ms() < end) {
        tk_sleep_ms(every_ms);
        auto v = value();
        if (v != last) {
            last = v;
            since = tk_now_ms();
        } else if (tk_now_ms() - since >= quiet_ms) {
            return true;
        }
    }
    return false;
}
void tk_sleep_ms(int ms);
// The fewest of count() over samples taken every 100 ms for ms: a figure
// (descriptors, threads) taken while a connection comes or goes counts
// that connection's too.
template <typename F> long tk_fewest(F count, int ms = 2000)
{
    long m = count();
    for (int t = 0; t < ms; t += 100) {
        tk_sleep_ms(100);
        long v = count();
        m = v < m ? v : m;
    }
    return m;
}
// A socket on 127.0.0.1 at a free port (*port), one of SOCK_STREAM
// listening (it never accepts: a silent server) or SOCK_DGRAM; -1 on failure.
int tk_silent_socket(int type, int *port);
// A listening socket on 127.0.0.1 (*port) whose queue of connections is
// full (one connection, *filler, waits to be taken): a SYN to it goes
// unanswered, and a connect waits out its time. -1 on failure.
int tk_full_listener(int *port, int *filler);
// Pids of running processes whose command line contains needle.
std::vector<pid_t> tk_find_processes(const std::string &needle);
bool tk_process_alive(pid_t pid);

// A test with its own temporary folder and a TRACE-level log in it.
class LoggedTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    // Everything the code under test logged so far.
    std::string log_text();
    std::string dir;
};

#endif
