// This file implements the test helpers.
#include "tests/testkit.h"

#include "base/log.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

// Gives tests scratch folders, whole-file reads and writes, child processes with a time limit,
// /proc lookups and loopback sockets. A shell command passes through tk_sh, tk_run, tk_spawn and
// tk_wait, and its output travels through a temporary file that is read back once the wait is
// over. LoggedTest pairs a folder with a log inside it, while a listener registered at static
// initialisation resets the process-wide log around each test.
std::string tk_tempdir()
{
    char tmpl[] = "/tmp/cktestXXXXXX";
    char *d = mkdtemp(tmpl);
    return d != nullptr ? std::string(d) : std::string();
}

void tk_rmtree(const std::string &dir)
{
    // Only a path with the tk_tempdir prefix reaches rm -rf, so the empty string of a failed
    // mkdtemp removes nothing.
    if (dir.rfind("/tmp/cktest", 0) == 0) {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
}

// Reads to end of file instead of asking for the size first, which /proc files need because they
// report size 0. A missing file gives an empty string, just as an empty one does.
std::string tk_read(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool tk_write(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
    return f.good();
}

bool tk_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

long tk_file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// argv[0] must be a path, since execv does not search PATH. The child reports a failed chdir or
// exec as status 127, as a shell does.
pid_t tk_spawn(const std::vector<std::string> &argv, const std::string &cwd,
               const std::string &out_path)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        // Opened after the chdir, so a relative out_path is resolved inside cwd.
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, 0);
            close(devnull);
        }
        std::vector<char *> args;
        for (const auto &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers that the child inherited from the test
        // process.
        _exit(127);
    }
    return pid;
}

long long tk_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void tk_sleep_ms(int ms)
{
    // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// t adds up the sleeps and not the clock, so the real wait can run longer. A timeout_ms of 25
// polls at 0, 10, 20 and 30, then kills.
int tk_wait(pid_t pid, int timeout_ms)
{
    for (int t = 0;; t += 10) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) {
                return WEXITSTATUS(status);
            }
            // A death by signal is told apart the shell's way: SIGKILL (9) gives 137.
            return 128 + WTERMSIG(status);
        }
        if (r < 0 || t >= timeout_ms) {
            kill(pid, SIGKILL);
            // Blocks until the killed child is reaped, so it does not stay behind as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        tk_sleep_ms(10);
    }
}

int tk_run(const std::vector<std::string> &argv, const std::string &cwd, std::string *out,
           int timeout_ms)
{
    char tmpl[] = "/tmp/ckoutXXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) {
        // Only the name is needed here; the child opens the file itself.
        close(fd);
    }
    pid_t pid = tk_spawn(argv, cwd, tmpl);
    int status = tk_wait(pid, timeout_ms);
    // Read whatever the status, so a timed-out command still yields what it had written.
    if (out != nullptr) {
        *out = tk_read(tmpl);
    }
    unlink(tmpl);
    return status;
}

int tk_sh(const std::string &cmd, std::string *out)
{
    return tk_run({"/bin/sh", "-c", cmd}, "", out, 300000);
}

bool tk_process_alive(pid_t pid)
{
    std::string stat = tk_read("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) {
        return false;
    }
    // The state letter follows the command name in parentheses, and that name may hold a ')'
    // itself, so the last one counts: "42 (a) b) S" gives S. A zombie (Z) counts as not alive.
    size_t rp = stat.rfind(')');
    return rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] != 'Z';
}

std::vector<pid_t> tk_find_processes(const std::string &needle)
{
    std::vector<pid_t> pids;
    DIR *d = opendir("/proc");
    if (d == nullptr) {
        return pids;
    }
    while (struct dirent *e = readdir(d)) {
        pid_t pid = (pid_t)atoi(e->d_name);
        // atoi turns names such as "self" into 0, which drops them; the test's own process is left
        // out too.
        if (pid <= 0 || pid == getpid()) {
            continue;
        }
        std::string cmd = tk_read(std::string("/proc/") + e->d_name + "/cmdline");
        // Arguments in cmdline are separated by NUL; spaces let needle span several of them.
        for (char &c : cmd) {
            if (c == '\0') {
                c = ' ';
            }
        }
        if (cmd.find(needle) != std::string::npos && tk_process_alive(pid)) {
            pids.push_back(pid);
        }
    }
    closedir(d);
    return pids;
}

// The log is process-wide: every test starts with it as a new process
// has it, whatever the tests before it did.
namespace
{
class LogResetListener : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo &) override
    {
        log_reset();
    }
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        log_reset();
    }
};

// The initialiser is run for its side effect, and Google Test takes ownership of the listener.
const bool g_log_reset_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LogResetListener);
    return true;
}();
} // namespace

void LoggedTest::SetUp()
{
    dir = tk_tempdir();
    log_set_level(LOG_TRACE);
    log_init((dir + "/test.log").c_str());
}

void LoggedTest::TearDown()
{
    // The log is closed before its folder is deleted.
    log_close();
    tk_rmtree(dir);
}

std::string LoggedTest::log_text()
{
    // The file number goes on across tests run in one process.
    std::string text;
    // A number without a file adds nothing to the text.
    for (int i = 1; i <= 3; i++) {
        text += tk_read(dir + "/test-" + std::to_string(i) + ".log");
    }
    return text;
}

int tk_full_listener(int *port, int *filler)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    *filler = -1;
    // Port 0 lets the kernel choose; getsockname then stores the chosen port in sa, which also
    // serves as the address for connect below.
    if (fd < 0 || bind(fd, (struct sockaddr *)&sa, len) != 0 || listen(fd, 0) != 0 ||
        getsockname(fd, (struct sockaddr *)&sa, &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    *filler = socket(AF_INET, SOCK_STREAM, 0);
    if (*filler < 0 || connect(*filler, (struct sockaddr *)&sa, len) != 0) {
        if (*filler >= 0)
            close(*filler);
        close(fd);
        return -1;
    }
    return fd;
}

int tk_silent_socket(int type, int *port)
{
    int fd = socket(AF_INET, type, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    // listen applies to the stream type only, so a datagram socket goes straight on to
    // getsockname.
    if (fd < 0 || bind(fd, (struct sockaddr *)&sa, len) != 0 ||
        (type == SOCK_STREAM && listen(fd, 64) != 0) ||
        getsockname(fd, (struct sockaddr *)&sa, &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}
