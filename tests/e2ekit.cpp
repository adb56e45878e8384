// This file implements the end-to-end helpers.
#include "tests/e2ekit.h"

#include <cmath>
#include <sstream>

#include <sys/stat.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>

// Signal 9 cannot be caught, so a test that leaves its scope early still ends its child. After an
// earlier stop the pid is 0 and nothing is sent.
Proc::~Proc()
{
    stop(9);
}

void Proc::stop(int sig)
{
    // The guard matters because kill with pid 0 signals the whole process group, the test itself
    // included. Clearing the pid afterwards makes a second stop do nothing, and keeps it from
    // hitting an unrelated process that was given the same number.
    if (pid > 0) {
        kill(pid, sig);
        tk_wait(pid, 5000);
        pid = 0;
    }
}

// Binds to port 0, which lets the kernel choose an unused TCP port, and reads the choice back with
// getsockname. The socket is closed before returning, so the port is not reserved: the caller
// should bind it soon.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (struct sockaddr *)&sa, sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, (struct sockaddr *)&sa, &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// True when nothing holds UDP port on 127.0.0.1.
static bool udp_port_free(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)port);
    // A successful bind is the proof that the port is free. The socket is closed again below, as
    // the probe would otherwise hold the port itself.
    bool ok = fd >= 0 && bind(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// Test programs run side by side (ctest -j): a port free now may be taken
// by another program's sender before ours binds it, and a sender that sees
// the port bound takes it for its own. So each port is handed out to one
// program at a time: it holds the lock of the port's file until it ends,
// and hands the port out again itself once its last user let it go.
int srt_port()
{
    // Seeding with the process id gives programs running side by side different orders of ports,
    // so they seldom try for the same lock.
    static std::mt19937 rng((unsigned)getpid());
    static std::map<int, int> held; // port -> the descriptor holding its lock
    for (int tries = 0; tries < 400; tries++) {
        // Ports are even, from 19500 to 19698, because the port above is checked as well: a draw
        // of 7 gives the pair 19514 and 19515, which no other draw overlaps.
        int port = 19500 + 2 * (int)(rng() % 100);
        if (held.count(port) == 0) {
            std::string lock = "/tmp/castkeep-test-srt-" + std::to_string(port) + ".lock";
            // An flock lock belongs to the open file and is shared by inherited descriptors.
            // Without O_CLOEXEC a spawned child could keep the port locked after this program
            // ended.
            int lfd = open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
            if (lfd < 0)
                continue;
            if (flock(lfd, LOCK_EX | LOCK_NB) != 0) {
                close(lfd); // another program's
                continue;
            }
            // The descriptor stays open on purpose, since closing it would release the lock. If
            // the port turns out to be busy below, the lock is kept and a later draw may try the
            // port again.
            held[port] = lfd;
        }
        if (udp_port_free(port) && udp_port_free(port + 1))
            return port;
    }
    // No pair was found in 400 draws; callers must treat 0 as failure.
    return 0;
}

// Builds an nftables table that drops a share of the UDP packets on loopback, with one rule for
// packets from the ports and one for packets to them, so both directions suffer. The random number
// runs from 0 to 99: a percent of 5 matches 0 to 4, five in a hundred. made is true only if the
// whole chain of commands succeeded.
LinkLoss::LinkLoss(const std::string &ports, int percent)
{
    std::string name = ports;
    std::replace(name.begin(), name.end(), '-', '_');
    table = "inet castkeep_loss_" + name;
    std::string pct = std::to_string(percent);
    made = tk_sh("nft add table " + table + " && nft add chain " + table +
                 " input '{ type filter hook input priority -10 ; policy accept ; }' && "
                 "nft add rule " + table + " input iifname lo udp sport " + ports +
                 " numgen random mod 100 '<' " + pct + " counter drop && "
                 "nft add rule " + table + " input iifname lo udp dport " + ports +
                 " numgen random mod 100 '<' " + pct + " counter drop") == 0;
}

LinkLoss::~LinkLoss()
{
    // Runs even when made is false, because the table may exist although a later command failed.
    // The error message for a missing table is discarded.
    tk_sh("nft delete table " + table + " 2>/dev/null");
}

// Adds up the packet counters of both rules from the table's listing. The 8 skips the word and its
// space, and atoi stops after the digits, so counters of 5 and 3 give 8.
int LinkLoss::dropped() const
{
    std::string counters;
    tk_sh("nft list table " + table, &counters);
    int n = 0;
    for (size_t at = counters.find("packets "); at != std::string::npos;
         at = counters.find("packets ", at + 1))
        n += atoi(counters.c_str() + at + 8);
    return n;
}

bool can_lose_packets()
{
    return geteuid() == 0 && tk_sh("command -v nft >/dev/null") == 0;
}

int start_mjpeg_peer(Proc &p, const std::string &dir, const std::vector<std::string> &args)
{
    return start_peer(p, dir, "mjpeg_server.py", args);
}

// Reads pairs of a name and a number until the first one that does not parse. A repeated name
// keeps its last value, and a file without pairs gives an empty map.
std::map<std::string, double> peer_stats(const std::string &path)
{
    std::map<std::string, double> m;
    std::istringstream in(tk_read(path));
    std::string name;
    double value;
    while (in >> name >> value)
        m[name] = value;
    return m;
}

SentStats read_sent_stats(const std::string &path)
{
    // Indexing the map creates absent names with the value 0, so a statistic the peer did not
    // write reads as 0 and a missing eos as false.
    auto m = peer_stats(path);
    SentStats st;
    st.video_frames = (int)m["video_frames"];
    st.video_frames_from_key2 = (int)m["video_frames_from_key2"];
    st.video_start = m["video_start"];
    st.video_key2_start = m["video_key2_start"];
    st.video_end = m["video_end"];
    st.audio_end = m["audio_end"];
    st.eos = m["eos"] != 0;
    return st;
}

int start_rtsp_peer(Proc &p, const std::string &dir, const std::vector<std::string> &args)
{
    return start_peer(p, dir, "rtsp_server.py", args);
}

// Starts a peer script and waits up to 15 seconds for it to print READY and its port. Returns 0 if
// that does not come; the child may then still be running, and p keeps its pid so that it can be
// stopped.
int start_peer(Proc &p, const std::string &dir, const std::string &script,
               const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(CK_PEERS) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    // The counter gives each peer its own output file, so a READY line left by an earlier peer is
    // not read as this one's.
    static int seq = 0;
    p.out = dir + "/peer" + std::to_string(seq++) + ".out";
    p.pid = tk_spawn(argv, dir, p.out);
    int port = 0;
    tk_wait_for(
        [&] {
            std::string o = tk_read(p.out);
            size_t at = o.find("READY ");
            if (at != std::string::npos) {
                // The 6 skips "READY ", so "READY 8554" gives 8554. If the digits are not there
                // yet, atoi gives 0 and the wait goes on.
                port = atoi(o.c_str() + at + 6);
            }
            return port != 0;
        },
        15000);
    return port;
}

// Optional elements are written only when their field is not empty or zero, so a test cannot use
// this to write an explicit 0. Strings are inserted as they stand and must already be valid XML
// text.
std::string make_config(const std::vector<StreamCfg> &streams, int log_level,
                        const std::string &top)
{
    std::string c = "<?xml version=\"1.0\"?>\n<config>\n<log_enable>1</log_enable><log_level>" +
                    std::to_string(log_level) + "</log_level>\n" + top;
    for (const auto &s : streams) {
        c += "<castkeep><url>" + s.url + "</url>";
        if (!s.user.empty())
            c += "<user>" + s.user + "</user>";
        if (!s.pass.empty())
            c += "<pass>" + s.pass + "</pass>";
        if (!s.savepath.empty())
            c += "<savepath>" + s.savepath + "</savepath>";
        if (!s.filefmt.empty())
            c += "<filefmt>" + s.filefmt + "</filefmt>";
        if (s.recordtime)
            c += "<recordtime>" + std::to_string(s.recordtime) + "</recordtime>";
        if (s.recordsize)
            c += "<recordsize>" + std::to_string(s.recordsize) + "</recordsize>";
        if (s.fragment)
            c += "<fragment>1</fragment><fragment_duration>" +
                 std::to_string(s.fragment_duration) + "</fragment_duration>";
        if (s.reconnect_max)
            c += "<reconnect_max>" + std::to_string(s.reconnect_max) + "</reconnect_max>";
        const std::pair<const char *, int> keep[] = {
            {"keep_days", s.keep_days}, {"keep_mb", s.keep_mb}, {"min_free_mb", s.min_free_mb}};
        for (const auto &k : keep)
            if (k.second)
                c += std::string("<") + k.first + ">" + std::to_string(k.second) + "</" + k.first + ">";
        c += "</castkeep>\n";
    }
    return c + "</config>\n";
}

// True once the banner appears in the output within 5 seconds. The new pid replaces the old one,
// so an earlier run has to be stopped first.
bool Castkeep::start(const std::string &config_text)
{
    tk_write(dir + "/castkeep.cfg", config_text);
    proc.out = dir + "/castkeep.out";
    // The child empties the file only once it runs: the banner of a run
    // before in this folder must not be taken for this one's.
    unlink(proc.out.c_str());
    proc.pid = tk_spawn({bin, "-f"}, dir, proc.out);
    return tk_wait_for([&] { return tk_read(proc.out).find("Corvel") != std::string::npos; }, 5000);
}

// Returns -1 when nothing is running, otherwise what tk_wait reports. The 20 seconds leave room
// for an orderly shutdown, and clearing the pid keeps the destructor of proc from signalling
// again.
int Castkeep::stop(int sig)
{
    if (proc.pid <= 0) {
        return -1;
    }
    kill(proc.pid, sig);
    int status = tk_wait(proc.pid, 20000);
    proc.pid = 0;
    return status;
}

std::string Castkeep::log() const
{
    return tk_read(dir + "/castkeep-1.log");
}

std::string Castkeep::stdout_text() const
{
    return tk_read(proc.out);
}

// Counts the entries that do not begin with a dot, which leaves out the directory's links to
// itself and its parent. A directory that cannot be opened counts as 0.
static int count_dir(const std::string &path)
{
    int n = 0;
    DIR *d = opendir(path.c_str());
    while (d != nullptr) {
        struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        if (e->d_name[0] != '.')
            n++;
    }
    if (d != nullptr)
        closedir(d);
    return n;
}

// Linux lists one entry per open descriptor here, so comparing two counts shows descriptors left
// open. The process must still be running.
int Castkeep::fd_count() const
{
    return count_dir("/proc/" + std::to_string(proc.pid) + "/fd");
}

int Castkeep::thread_count() const
{
    return count_dir("/proc/" + std::to_string(proc.pid) + "/task");
}

std::vector<std::string> recordings(const std::string &dir, const std::string &ext)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (d != nullptr) {
        struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        std::string n = e->d_name;
        if (n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0) {
            out.push_back(dir + "/" + n);
        }
    }
    if (d != nullptr)
        closedir(d);
    // readdir gives no particular order; wait_packets relies on this sort when it takes the last
    // file.
    std::sort(out.begin(), out.end());
    return out;
}

// The closing space and parenthesis keep a name from also matching a longer event name that begins
// with it.
std::string event_named(const char *name)
{
    return std::string("ckp_notify_callback, event ") + name + " (";
}

// The search moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

void RtspCameraTest::SetUp()
{
    dir = tk_tempdir();
    ck.dir = dir;
}

void RtspCameraTest::TearDown()
{
    // The recorder has to end before its folder is removed, or it could still be writing there. If
    // the test stopped it already, this does nothing.
    ck.stop(9);
    tk_rmtree(dir);
}

std::string RtspCameraTest::url(int port)
{
    return "rtsp://127.0.0.1:" + std::to_string(port) + "/cam";
}

std::string RtspCameraTest::sub(const std::string &name)
{
    std::string d = dir + "/" + name;
    // The result is not checked, so asking for the same name again just returns the existing
    // folder.
    mkdir(d.c_str(), 0755);
    return d;
}

// Returns how many beeps were measured over all files. A file without any adds no failure, so
// callers should check the count too.
int expect_sound_in_step(const std::vector<std::string> &files, const std::string &dir,
                         int limit_ms, int spread_ms)
{
    int measured = 0;
    for (const auto &f : files) {
        std::string out;
        if (tk_run({"/usr/bin/python3", std::string(CK_PEERS) + "/av_sync.py", f}, dir, &out,
                   60000) != 0) {
            ADD_FAILURE() << f << ": " << out;
            continue;
        }
        std::istringstream in(out);
        double at, ms, lo = 1e9, hi = -1e9;
        for (int n = 0; in >> at >> ms; n++) {
            EXPECT_LE(std::fabs(ms), limit_ms)
                << f << ": the beep of the picture at " << at << " s is " << ms << " ms off";
            // The first beep must keep to limit_ms but is left out of the spread: offsets of 40, 5
            // and 12 give a spread of 7.
            if (n > 0) {
                lo = std::min(lo, ms);
                hi = std::max(hi, ms);
            }
            measured++;
        }
        // A negative spread_ms turns this check off. With fewer than two beeps hi is still below
        // lo, and the check is skipped.
        if (spread_ms >= 0 && hi >= lo) {
            EXPECT_LE(hi - lo, spread_ms) << f << ": its sound drifts from its pictures";
        }
    }
    return measured;
}

// Has ffprobe read through the file and print the bare packet count of the selected stream. No
// output, as for a missing stream, gives 0.
int packets_in(const std::string &file, const char *sel)
{
    std::string out;
    tk_run({"/usr/bin/ffprobe", "-v", "quiet", "-count_packets", "-select_streams", sel,
            "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", file},
           "", &out, 30000);
    return atoi(out.c_str());
}

bool wait_packets(const std::string &folder, const std::string &ext, int n, int timeout_ms,
                  const char *sel)
{
    return tk_wait_for(
        [&] {
            auto files = recordings(folder, ext);
            // Only the last file by name is counted, so the count starts over when recording moves
            // on to a new file.
            return !files.empty() && packets_in(files.back(), sel) >= n;
        },
        timeout_ms, 200);
}

bool wait_files(const std::string &folder, const std::string &ext, size_t n, int timeout_ms)
{
    return tk_wait_for([&] { return recordings(folder, ext).size() >= n; }, timeout_ms);
}

bool recordings_settled(const std::vector<std::string> &folders, int timeout_ms)
{
    // The sum covers all the folders, so a file that grows or a new one with content in any of
    // them changes it.
    auto bytes = [&] {
        long n = 0;
        for (const auto &d : folders)
            for (const auto &f : recordings(d, ""))
                n += tk_file_size(f);
        return n;
    };
    return tk_wait_settled(bytes, 700, timeout_ms);
}
