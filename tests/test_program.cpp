// Tests of castkeep as a program: command line, start failures, daemon and
// foreground runs, and the clean stop on SIGTERM and SIGINT.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/testkit.h"

#ifndef CASTKEEP_BIN
#error "CASTKEEP_BIN must name the castkeep program"
#endif

static const char *kUsage = "Usage : castkeep -c config\r\n";
static const char *kStartFailed =
    "castkeep start failed, view the log file (castkeep.log) for details.\r\n";

class ProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = tk_tempdir();
    }
    void TearDown() override
    {
        for (pid_t p : tk_find_processes(dir)) {
            kill(p, SIGKILL);
        }
        tk_rmtree(dir);
    }
    int run(const std::vector<std::string> &args, std::string *out)
    {
        std::vector<std::string> argv = {CASTKEEP_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return tk_run(argv, dir, out, 10000);
    }
    // Starts castkeep -f with args; waits until its log shows it running.
    pid_t start_foreground(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {CASTKEEP_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        // The child empties the file only once it runs: a banner left from
        // an earlier run must not be taken for this one's.
        unlink((dir + "/stdout.txt").c_str());
        pid_t pid = tk_spawn(argv, dir, dir + "/stdout.txt");
        tk_wait_for(
            [&] { return tk_read(dir + "/stdout.txt").find("castkeep V5.9") != std::string::npos; },
            5000);
        // The banner comes after SIGINT and SIGTERM are blocked for the
        // main thread to take: a signal sent from now on is handled.
        return pid;
    }
    std::string log()
    {
        return tk_read(dir + "/castkeep-1.log");
    }
    std::string dir;
};

static const char *kConfig =
    "<?xml version=\"1.0\"?>\n<config><log_enable>1</log_enable><log_level>0</log_level>"
    "</config>\n";

TEST_F(ProgramTest, UsageForWrongArgumentLists)
{
    const std::vector<std::vector<std::string>> cases = {
        {"-c"}, {"-x", "file"}, {"-c", "a", "b"}, {"a", "b", "c", "d"}, {"config.cfg"}};
    for (const auto &args : cases) {
        std::string out;
        EXPECT_EQ(0, run(args, &out));
        EXPECT_EQ(0u, out.find(kUsage)) << out;
        EXPECT_EQ(std::string::npos, out.find("Corvel")) << out;
    }
}

TEST_F(ProgramTest, ConfigFailuresReportAndExitZero)
{
    struct {
        const char *name;
        const char *content; // null: no file
    } cases[] = {{"castkeep.cfg", nullptr}, {"empty.cfg", ""}, {"bad.cfg", "<a><b></a>"}};
    for (const auto &c : cases) {
        if (c.content != nullptr) {
            tk_write(dir + "/" + c.name, c.content);
        }
        std::string out;
        // With no argument the default name is used.
        std::vector<std::string> args = {"-f"};
        if (c.content != nullptr) {
            args = {"-f", "-c", c.name};
        }
        EXPECT_EQ(0, run(args, &out)) << c.name;
        std::string expect = std::string("Corvel castkeep V5.9\r\nRead config file ") + c.name +
                             " failed!!!\r\n" + kStartFailed;
        EXPECT_EQ(expect, out) << c.name;
        EXPECT_NE(std::string::npos, log().find("ckp_start, read config file")) << c.name;
    }
}

TEST_F(ProgramTest, ForegroundStopsCleanlyOnSignals)
{
    tk_write(dir + "/my.cfg", kConfig);
    for (int sig : {SIGTERM, SIGINT}) {
        for (const char *flag : {"-c", "-C", "/c"}) {
            pid_t pid = start_foreground({"-f", flag, "my.cfg"});
            ASSERT_TRUE(tk_process_alive(pid));
            kill(pid, sig);
            EXPECT_EQ(0, tk_wait(pid, 5000)) << flag;
            std::string l = log();
            EXPECT_NE(std::string::npos, l.find("sig_handler, sig=" + std::to_string(sig))) << l;
            EXPECT_NE(std::string::npos, l.find("ckp_task_thread, exit")) << l;
            EXPECT_NE(std::string::npos, l.find("] : [DEBUG] ckp_stop finished\r\n")) << l;
        }
    }
}

TEST_F(ProgramTest, DaemonizesAndKeepsRunning)
{
    tk_write(dir + "/daemon.cfg", kConfig);
    std::string out;
    // The parent returns at once with status 0; the child goes on.
    EXPECT_EQ(0, run({"-c", dir + "/daemon.cfg"}, &out));
    std::vector<pid_t> pids;
    ASSERT_TRUE(tk_wait_for(
        [&] {
            pids = tk_find_processes(dir + "/daemon.cfg");
            return !pids.empty();
        },
        3000));
    ASSERT_EQ(1u, pids.size());
    // New session: the child leads it (once it has called setsid).
    auto session_of = [](pid_t pid) {
        std::string stat = tk_read("/proc/" + std::to_string(pid) + "/stat");
        std::string after = stat.substr(stat.rfind(')') + 2);
        int ppid = 0, pgrp = 0, session = 0;
        char state = 0;
        sscanf(after.c_str(), "%c %d %d %d", &state, &ppid, &pgrp, &session);
        return session;
    };
    EXPECT_TRUE(tk_wait_for([&] { return session_of(pids[0]) == pids[0]; }, 2000));
    tk_sleep_ms(300); // time is the input: it stays up
    EXPECT_TRUE(tk_process_alive(pids[0]));
    kill(pids[0], SIGTERM);
    EXPECT_TRUE(tk_wait_for([&] { return !tk_process_alive(pids[0]); }, 5000));
    EXPECT_NE(std::string::npos, log().find("ckp_stop finished"));
}

TEST_F(ProgramTest, LogDisabledLeavesEmptyFile)
{
    tk_write(dir + "/castkeep.cfg", "<c><log_enable>0</log_enable><log_level>0</log_level></c>");
    pid_t pid = start_foreground({"-f"});
    kill(pid, SIGTERM);
    EXPECT_EQ(0, tk_wait(pid, 5000));
    EXPECT_TRUE(tk_exists(dir + "/castkeep-1.log"));
    EXPECT_EQ(0, tk_file_size(dir + "/castkeep-1.log"));
    EXPECT_FALSE(tk_exists(dir + "/castkeep-2.log"));
}

TEST_F(ProgramTest, StreamsThatCannotStartAreLoggedWithoutSecrets)
{
    // Two streams a run; passwords with reserved characters left unencoded.
    struct {
        const char *url1, *url2;
        const char *shown[2];
    } runs[] = {
        {"rtmp://admin:TopSecret1@127.0.0.1:1/live/x",
         "srt://127.0.0.1?passphrase=TopSecret3x",
         {"RTMP_Connect failed. url=rtmp://admin:***@127.0.0.1:1/live/x",
          // Without a port SRT cannot start; its passphrase is masked.
          "ckp_init failed, srt://127.0.0.1?passphrase=***"}},
        {"rtmp://admin:Top/Secret3@127.0.0.1:1/live/y",
         "rtsp://admin:Top?Secret4@127.0.0.1:1/z",
         {"RTMP_Connect failed. url=rtmp://admin:***@127.0.0.1:1/live/y",
          "castkeep : rtsp://admin:***@127.0.0.1:1/z ==> 127.0.0.1_"}},
        {"http://admin:Top@Secret#5@127.0.0.1:1/w",
         "rtsp://admin:Top@Secret6:@127.0.0.1:1/v",
         // Read plainly, the first is user admin:Top at host Secret:
         // refused, as it reads two ways.
         {"castkeep : http://admin:***@127.0.0.1:1/w : the user info reads two ways",
          "castkeep : rtsp://admin:***@127.0.0.1:1/v ==> 127.0.0.1_"}},
    };
    for (const auto &r : runs) {
        unlink((dir + "/castkeep-1.log").c_str());
        tk_write(dir + "/s.cfg", std::string("<c><log_enable>1</log_enable><log_level>0</log_level>"
                                             "<castkeep><url>") +
                                     r.url1 +
                                     "</url><pass>TopSecret2</pass></castkeep>"
                                     "<castkeep><url>" +
                                     r.url2 + "</url></castkeep></c>");
        pid_t pid = start_foreground({"-c", "s.cfg", "-f"});
        ASSERT_TRUE(tk_process_alive(pid));
        // Streams that start keep failing to connect.
        tk_wait_for(
            [&] {
                std::string l = log() + tk_read(dir + "/stdout.txt");
                return l.find(r.shown[0]) != std::string::npos &&
                       l.find(r.shown[1]) != std::string::npos;
            },
            5000);
        kill(pid, SIGTERM);
        EXPECT_EQ(0, tk_wait(pid, 5000));
        std::string l = log() + tk_read(dir + "/stdout.txt");
        for (const char *line : r.shown) {
            EXPECT_NE(std::string::npos, l.find(line)) << line << "\n" << l;
        }
        EXPECT_EQ(std::string::npos, l.find("Secret")) << l;
        EXPECT_NE(std::string::npos, l.find("ckp_stop finished"));
    }
}
