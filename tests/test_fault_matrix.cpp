// The fault matrix: every source kind against every fault a recorder meets
// in the field, each run recording one source into AVI, MP4 and MPEG-TS at
// once (one stream per container), so that one fault hits all three.
//
// Each test is one (case, source) pair; its verdict per container goes to
// the folder named by CK_FAULTS_TABLE (when set) as lines
// "case source container RESULT [reason]", which scripts/faults prints as a
// table.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/e2ekit.h"
#include "tests/mediakit.h"

namespace {

enum Src { RTSP_TCP, RTSP_UDP, RTSP_TUNNEL, MJPEG, RTMP, SRT };
enum Case { RESTARTS, FREEZE, LOSS, DISK, KILL, TERM };
const char *const kSrc[] = {"rtsp_tcp", "rtsp_udp", "rtsp_tunnel", "mjpeg", "rtmp", "srt"};
const char *const kCase[] = {"restarts", "freeze", "loss", "disk", "kill", "sigterm"};
const char *const kFmt[] = {"avi", "mp4", "ts"};
const int kRestarts = 20;

uint32_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

int frames_of(const std::string &f)
{
    return atoi(probe_stream(f, "v:0")["nb_read_frames"].c_str());
}

long rss_kb(pid_t pid)
{
    std::string s = tk_read("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(s.c_str() + at + 6);
}

// Every process below pid (its children, theirs ...).
std::vector<pid_t> descendants(pid_t pid)
{
    std::vector<pid_t> out, todo = {pid};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        std::string kids = tk_read("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) +
                                   "/children");
        for (const char *c = kids.c_str(); *c;) {
            pid_t k = (pid_t)strtol(c, (char **)&c, 10);
            if (k <= 0)
                break;
            out.push_back(k);
            todo.push_back(k);
        }
    }
    return out;
}

// The test server(s) of one source kind, one URL per recorded stream.
struct Server {
    Src src;
    std::string dir;
    int streams = 3;
    std::vector<std::string> args; // extra arguments (credentials, ...)
    std::vector<Proc> procs;       // SRT: a sender per stream (one caller each)
    std::vector<int> ports;
    int udp_lo = 0;          // RTSP over UDP: the server's RTP port range
    std::string sent_file;   // what the peer reports it sent
    int fps = 25;

    bool start()
    {
        bool again = !ports.empty();
        if (src == SRT) {
            procs.resize(streams);
            for (int k = 0; k < streams; k++) {
                int port = again ? ports[k] : srt_port();
                std::vector<std::string> a = {"--port", std::to_string(port), "--progress",
                                              dir + "/progress" + std::to_string(k)};
                a.insert(a.end(), args.begin(), args.end());
                if (start_peer(procs[k], dir, "srt_sender.py", a) != port)
                    return false;
                if (!again)
                    ports.push_back(port);
            }
            return true;
        }
        procs.resize(1);
        std::vector<std::string> a = args;
        if (again)
            a.insert(a.end(), {"--port", std::to_string(ports[0])});
        int port = 0;
        if (src == MJPEG) {
            fps = 10;
            sent_file = dir + "/mjpeg_sent.log";
            a.insert(a.end(), {"--frames-dir", fixture("jpeg"), "--fps", "10", "--log", sent_file});
            port = start_mjpeg_peer(procs[0], dir, a);
        } else if (src == RTMP) {
            a.insert(a.end(), {"--gop", "25", "--publish", "a:h264:aac"});
            port = start_peer(procs[0], dir, "rtmp_server.py", a);
        } else {
            sent_file = dir + "/rtsp_sent" + std::to_string(again);
            a.insert(a.end(), {"--audio", "aac", "--stats", sent_file});
            if (src == RTSP_TCP)
                a.insert(a.end(), {"--protocols", "tcp"});
            if (src == RTSP_UDP) {
                if (udp_lo == 0)
                    udp_lo = 20000 + 16 * (int)(getpid() % 600);
                a.insert(a.end(), {"--protocols", "udp", "--udp-ports",
                                   std::to_string(udp_lo) + "-" + std::to_string(udp_lo + 15)});
            }
            port = start_rtsp_peer(procs[0], dir, a);
        }
        if (port <= 0 || (again && port != ports[0]))
            return false;
        ports = {port};
        return true;
    }
    // The server goes away and comes back on the same port(s).
    bool restart()
    {
        if (src == SRT) {
            for (auto &p : procs)
                kill(p.pid, SIGUSR1); // the encoder ends, the listener comes back
            return true;
        }
        if (src == RTMP) {
            kill(procs[0].pid, SIGUSR2); // nginx again on its port
            return true;
        }
        procs[0].stop(15);
        return start();
    }
    void stop()
    {
        for (auto &p : procs)
            p.stop(15);
    }
    // The processes that serve the stream (frozen by SIGSTOP).
    std::vector<pid_t> serving() const
    {
        std::vector<pid_t> out;
        for (const auto &p : procs) {
            if (src == SRT || src == RTMP) {
                for (pid_t d : descendants(p.pid))
                    out.push_back(d); // nginx and its publishers; SRT's encoders
            } else {
                out.push_back(p.pid);
            }
        }
        return out;
    }
    void signal_all(int sig) const
    {
        for (pid_t p : serving())
            kill(p, sig);
    }
    std::string url(int k) const
    {
        std::string host = "127.0.0.1:" + std::to_string(ports[src == SRT ? k : 0]);
        switch (src) {
        case RTSP_TCP:
        case RTSP_UDP:
            return "rtsp://" + host + "/cam";
        case RTSP_TUNNEL:
            return "http://" + host + "/cam";
        case MJPEG:
            return "http://" + host + "/cam.mjpg";
        case RTMP:
            return "rtmp://" + host + "/live/a";
        case SRT:
            return "srt://" + host;
        }
        return "";
    }
    // Pictures the server sent to all its callers so far; -1 when it does
    // not tell.
    long sent() const
    {
        if (src == SRT) {
            long n = 0;
            for (int k = 0; k < streams; k++) {
                // The latest encoder's progress (one per caller).
                std::string last;
                for (int run = 1;; run++) {
                    std::string f = dir + "/progress" + std::to_string(k) + "." + std::to_string(run);
                    if (!tk_exists(f))
                        break;
                    last = f;
                }
                std::string t = tk_read(last);
                size_t at = t.rfind("\nframe=");
                n += at == std::string::npos ? 0 : atol(t.c_str() + at + 7);
            }
            return n;
        }
        if (src == MJPEG)
            return count_of(tk_read(sent_file), "SENT part");
        if (src == RTMP)
            return -1;
        return (long)peer_stats(sent_file)["video_frames"];
    }
    // Log needles of the source kind.
    std::string ready() const
    {
        static const char *r[] = {"rtsp playing",    "rtsp playing",     "rtsp playing",
                                  "mjpeg connected", "rtmp video ready", "srt video ready"};
        return event_named(r[src]);
    }
    // The source stopped, for any reason.
    std::vector<std::string> stopped() const
    {
        auto out = gone();
        for (const char *e : {"rtsp stopped", "rtsp connect failed", "mjpeg stopped",
                              "mjpeg connect failed", "rtmp stopped", "rtmp connect failed",
                              "srt stopped", "srt connect failed"})
            out.push_back(event_named(e));
        return out;
    }
    std::vector<std::string> gone() const // the source noticed it gets nothing
    {
        switch (src) {
        case MJPEG:
            return {event_named("mjpeg no data")};
        case RTMP:
            return {event_named("rtmp no data"), event_named("rtmp stopped"),
                    event_named("rtmp connect failed")};
        case SRT:
            return {event_named("srt no data"), event_named("srt stopped"),
                    event_named("srt connect failed")};
        default:
            return {event_named("rtsp no data")};
        }
    }
};

// Faults of castkeep this matrix found and that are not mended yet: the
// cell is marked, not failed, when the check fails with this text.
struct KnownFault {
    Case kase;
    Src src;
    int fmt; // container index, -1 for all
    const char *says; // in the failed check's text
    const char *what;
};
const std::vector<KnownFault> kKnown = {};

int count_any(const std::string &text, const std::vector<std::string> &needles)
{
    int n = 0;
    for (const auto &s : needles)
        n += count_of(text, s);
    return n;
}

// A tunnel camera that does not answer the probe is taken for a
// Motion-JPEG one: any source kind's connecting event counts.
const std::vector<std::string> connecting = {event_named("rtsp connecting"),
                                             event_named("mjpeg connecting"),
                                             event_named("rtmp connecting"),
                                             event_named("srt connecting")};

class FaultMatrix : public ::testing::TestWithParam<std::tuple<Case, Src>>
{
protected:
    void SetUp() override
    {
        kase = std::get<0>(GetParam());
        src = std::get<1>(GetParam());
        dir = tk_tempdir();
        ck.dir = dir;
        server.src = src;
        server.dir = dir;
        // MPEG-TS declares no Motion-JPEG video: a camera of JPEG pictures
        // is recorded into AVI and MP4 only.
        server.streams = src == MJPEG ? 2 : 3;
        for (int k = 0; k < 3; k++)
            verdict[k] = k < server.streams ? "" : "n/a MPEG-TS holds no Motion-JPEG";
    }
    void TearDown() override
    {
        ck.stop(9);
        server.stop();
        write_verdicts();
        if (getenv("CK_FAULTS_KEEP") == nullptr)
            tk_rmtree(dir);
        else
            printf("kept %s\n", dir.c_str());
    }
    void write_verdicts();
    // Fails the container's cell with the reason when !ok.
    bool cell(int k, bool ok, const std::string &what)
    {
        for (const auto &kf : kKnown)
            if (!ok && kf.kase == kase && kf.src == src && (kf.fmt == k || kf.fmt < 0) &&
                what.find(kf.says) != std::string::npos) {
                if (verdict[k].empty())
                    verdict[k] = std::string("SKIP known fault: ") + kf.what;
                known = kf.what;
                return false;
            }
        if (!ok) {
            cell_line = __LINE__ + 1;
            ADD_FAILURE() << kFmt[k] << ": " << what;
            cell_failures++;
            if (verdict[k].empty())
                verdict[k] = "FAIL " + what.substr(0, what.find('\n'));
        }
        return ok;
    }
    std::vector<StreamCfg> streams(const std::string &root, int recordtime = 0)
    {
        mkdir(root.c_str(), 0755);
        std::vector<StreamCfg> out;
        for (int k = 0; k < server.streams; k++) {
            std::string d = root + "/" + kFmt[k];
            mkdir(d.c_str(), 0755);
            StreamCfg s{server.url(k), "", "", d};
            s.filefmt = kFmt[k];
            s.recordtime = recordtime;
            s.reconnect_max = 1;
            out.push_back(s);
        }
        return out;
    }
    bool start_ck(const std::vector<StreamCfg> &s, const std::string &extra = "")
    {
        cfg = s;
        return ck.start(make_config(s, 1, "<max_streams>3</max_streams>\n" + extra));
    }
    int readies() { return count_of(ck.log(), server.ready()); }
    bool all_ready(int connections, int ms = 30000)
    {
        return tk_wait_for([&] { return readies() >= connections * server.streams; }, ms);
    }
    std::vector<std::string> files(int k) { return recordings(cfg[k].savepath, std::string(".") + kFmt[k]); }
    // Waits until every stream has nfiles files and more, its newest
    // holding n pictures and more.
    bool pictures(int n, size_t nfiles = 1, int ms = 30000)
    {
        return tk_wait_for(
            [&] {
                for (int k = 0; k < server.streams; k++) {
                    auto fs = files(k);
                    if (fs.size() < nfiles || packets_in(fs.back()) < n)
                        return false;
                }
                return true;
            },
            ms, 200);
    }
    // What ffmpeg says decoding the file ("" when clean).
    std::string decode_problems(const std::string &f)
    {
        std::string errors = decode_errors(f);
        if (src == MJPEG) {
            // Pictures without stamps of their own are stamped on arrival:
            // two that arrive together (a loaded machine) are closer than
            // the frame rate, which ffmpeg's constant-rate output reports.
            std::string kept;
            std::istringstream in(errors);
            for (std::string line; std::getline(in, line);)
                if (line.find("non monotonically increasing dts") == std::string::npos &&
                    line.find("Last message repeated") == std::string::npos)
                    kept += line + "\n";
            errors = kept;
        }
        return errors;
    }
    // A file closed properly: AVI with its index and no side file, MP4 with
    // its movie header; every one decodes clean.
    bool finished(int k, const std::string &f, std::string *why)
    {
        std::string errors = decode_problems(f);
        if (!errors.empty()) {
            *why = f + " does not decode clean: " + errors.substr(0, 300);
            return false;
        }
        if (k == 0) {
            AviLayout l = avi_layout(f);
            if (!l.ok || !l.has_idx1 || tk_exists(f + ".idx")) {
                *why = f + " unfinished AVI " + l.error;
                return false;
            }
        }
        if (k == 1 && count_in(mp4_top_boxes(tk_read(f)), "moov") != 1) {
            *why = f + " has no movie header";
            return false;
        }
        return true;
    }
    void expect_all_finished(int k)
    {
        for (const auto &f : files(k)) {
            std::string why;
            cell(k, finished(k, f, &why), why);
        }
    }

    void restarts();
    void freeze();
    void loss();
    void disk();
    void killed();
    void sigterm();

    Case kase;
    Src src;
    std::string dir;
    Server server;
    Castkeep ck;
    std::vector<StreamCfg> cfg;
    std::string verdict[3];
    int cell_failures = 0; // failures charged to one container
    int cell_line = 0;
    std::string known; // a known fault seen
};

void FaultMatrix::write_verdicts()
{
    const char *table = getenv("CK_FAULTS_TABLE");
    if (table == nullptr || *table == '\0')
        return;
    const ::testing::TestResult *r =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    std::string skipped, failed;
    int failures = 0;
    for (int i = 0; i < r->total_part_count(); i++) {
        const auto &part = r->GetTestPartResult(i);
        std::string msg = part.message();
        msg = msg.substr(0, msg.find('\n'));
        if (part.skipped() && skipped.empty())
            skipped = msg;
        if (part.failed()) {
            failures++;
            if (failed.empty() && part.line_number() != cell_line)
                failed = std::string(part.file_name() ? part.file_name() : "") + ":" +
                         std::to_string(part.line_number()) + " " + msg;
        }
    }
    std::ofstream out(std::string(table) + "/" + kCase[kase] + "_" + kSrc[src]);
    for (int k = 0; k < 3; k++) {
        std::string v = verdict[k];
        if (v.empty()) {
            if (r->Skipped() && known.empty())
                v = skipped.compare(0, 4, "n/a ") == 0 ? skipped : "SKIP " + skipped;
            else if (failures > cell_failures)
                v = "FAIL " + failed;
            else
                v = "PASS";
        }
        std::replace(v.begin(), v.end(), '\t', ' ');
        out << kCase[kase] << "\t" << kSrc[src] << "\t" << kFmt[k] << "\t" << v << "\n";
    }
}

// The server restarted twenty times: one finished file per connection in
// every container, each decoding clean, and descriptors, threads and
// memory back to where they were after the first restarts.
void FaultMatrix::restarts()
{
    // One malloc arena: glibc gives threads arenas of their own, which
    // grow the resident size by some megabytes over the first dozens of
    // connections and then stay; a leak shows with one arena too. Fixed
    // mmap and trim thresholds: glibc otherwise raises both after the
    // first large buffer is freed, and the heap's top then swings by 4 MB
    // from connection to connection (seen with SRT's buffers) while what
    // is in use stays flat.
    setenv("MALLOC_ARENA_MAX", "1", 1);
    setenv("MALLOC_MMAP_THRESHOLD_", "131072", 1);
    setenv("MALLOC_TRIM_THRESHOLD_", "131072", 1);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(start_ck(streams(dir)));
    ASSERT_TRUE(all_ready(1)) << ck.log().substr(0, 3000);
    // The fewest over two seconds: a sample taken while a session is set
    // up counts its sockets too.
    auto fewest = [](const std::function<long()> &count) { return tk_fewest(count); };
    auto fds = [&] { return (long)ck.fd_count(); };
    auto threads = [&] { return (long)ck.thread_count(); };
    auto rss = [&] { return rss_kb(ck.proc.pid); };
    long fd0 = 0, th0 = 0, rss0 = 0;
    for (int i = 1; i <= kRestarts; i++) {
        // Pictures of every connection, in a file of its own.
        EXPECT_TRUE(pictures(server.fps / 2, (size_t)i)) << "connection " << i;
        if (i == 4) { // libraries and pools taken by the first connections
            fd0 = fewest(fds);
            th0 = fewest(threads);
        }
        if (i == kRestarts / 2) // buffers grown to the streams' sizes
            rss0 = fewest(rss);
        ASSERT_TRUE(server.restart()) << "restart " << i;
        ASSERT_TRUE(all_ready(i + 1)) << "restart " << i << "\n" << ck.log().substr(0, 3000);
    }
    EXPECT_TRUE(pictures(server.fps / 2, (size_t)kRestarts + 1));
    EXPECT_LE(fewest(fds), fd0 + 1);
    EXPECT_LE(fewest(threads), th0);
    // A leak of 70 kB a connection would show; the heap's high-water mark
    // may still step once (1.6 MB seen over 60 RTSP/UDP restarts, flat
    // before and after; with SRT, 0.4 MB over restarts 10 to 30).
    EXPECT_LE(fewest(rss), rss0 + 2048)
        << "kB resident after " << kRestarts << " restarts, against after " << kRestarts / 2;
    EXPECT_EQ(0, ck.stop());
    std::string log = ck.log();
    for (int k = 0; k < server.streams; k++) {
        auto fs = files(k);
        cell(k, (int)fs.size() == kRestarts + 1,
             std::to_string(fs.size()) + " files for " + std::to_string(kRestarts + 1) +
                 " connections");
        expect_all_finished(k);
    }
}

// The server frozen: the source gives up within its no-data time-out and
// a second, the file is finished, and recording resumes once it thaws.
void FaultMatrix::freeze()
{
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(start_ck(streams(dir)));
    ASSERT_TRUE(all_ready(1)) << ck.log().substr(0, 3000);
    EXPECT_TRUE(pictures(2 * server.fps));
    size_t before = ck.log().size();
    server.signal_all(SIGSTOP);
    uint32_t t0 = now_ms();
    auto gone = [&] {
        return count_any(ck.log().substr(before), server.gone()) >= server.streams;
    };
    bool noticed = tk_wait_for(gone, 15000);
    double secs = (now_ms() - t0) / 1000.0;
    // The files of the frozen connections are finished once the source
    // has been stopped (the restart closes them).
    tk_wait_for([&] { return !files(0).empty() && avi_layout(files(0)[0]).has_idx1; }, 3000);
    std::vector<std::string> first(server.streams);
    for (int k = 0; k < server.streams; k++) {
        auto fs = files(k);
        if (cell(k, fs.size() == 1, std::to_string(fs.size()) + " files while frozen")) {
            first[k] = fs[0];
            std::string why;
            cell(k, finished(k, fs[0], &why), "not finished at the no-data stop: " + why);
        }
    }
    server.signal_all(SIGCONT);
    ASSERT_TRUE(noticed) << "no stop within 15 s of the freeze\n" << ck.log().substr(before, 4000);
    EXPECT_LE(secs, 11.0) << "noticed " << secs << " s after the freeze";
    bool back = all_ready(2, 30000);
    EXPECT_TRUE(pictures(server.fps, 2));
    EXPECT_EQ(0, ck.stop());
    ASSERT_TRUE(back) << "no reconnect after the thaw\n" << ck.log().substr(before, 6000);
    for (int k = 0; k < server.streams; k++) {
        auto fs = files(k);
        cell(k, fs.size() >= 2, "no recording after the thaw");
        expect_all_finished(k);
    }
}

// 5 % of the packets to and from the server's UDP ports dropped:
// recording goes on (damaged pictures may be left out or decode with
// errors), castkeep neither crashes nor stalls.
void FaultMatrix::loss()
{
    if (src != RTSP_UDP && src != SRT)
        GTEST_SKIP() << "n/a loss applies to RTP over UDP and SRT";
    if (!can_lose_packets())
        GTEST_SKIP() << "needs root and nft (nftables) for packet loss";
    ASSERT_TRUE(server.start());
    std::vector<std::unique_ptr<LinkLoss>> losses;
    if (src == SRT) {
        for (int p : server.ports)
            losses.emplace_back(new LinkLoss(std::to_string(p), 5));
    } else {
        losses.emplace_back(new LinkLoss(
            std::to_string(server.udp_lo) + "-" + std::to_string(server.udp_lo + 15), 5));
    }
    for (const auto &l : losses)
        ASSERT_TRUE(l->made);
    ASSERT_TRUE(start_ck(streams(dir)));
    ASSERT_TRUE(all_ready(1)) << ck.log().substr(0, 3000);
    auto sizes = [&](int k) {
        long n = 0;
        for (const auto &f : files(k))
            n += tk_file_size(f);
        return n;
    };
    auto lost = [&] {
        int n = 0;
        for (const auto &l : losses)
            n += l->dropped();
        return n;
    };
    // Under loss a while: packets lost, pictures recorded.
    EXPECT_TRUE(tk_wait_for([&] { return lost() >= 20; }, 30000, 200));
    EXPECT_TRUE(pictures(3 * server.fps / 2));
    long mid[3];
    for (int k = 0; k < server.streams; k++)
        mid[k] = sizes(k);
    // The files go on growing, to some seconds of pictures.
    EXPECT_TRUE(tk_wait_for(
        [&] {
            for (int k = 0; k < server.streams; k++)
                if (sizes(k) <= mid[k])
                    return false;
            return true;
        },
        20000, 200));
    EXPECT_TRUE(pictures(3 * server.fps + server.fps));
    int dropped = 0;
    for (const auto &l : losses)
        dropped += l->dropped();
    EXPECT_GE(dropped, 20) << "the link lost too little";
    for (int k = 0; k < server.streams; k++)
        cell(k, sizes(k) > mid[k], "files stopped growing under loss");
    EXPECT_TRUE(tk_process_alive(ck.proc.pid));
    EXPECT_EQ(0, ck.stop());
    for (int k = 0; k < server.streams; k++) {
        auto fs = files(k);
        if (!cell(k, !fs.empty(), "no file"))
            continue;
        int n = 0;
        for (const auto &f : fs) {
            cell(k, tk_sh("ffmpeg -v quiet -i '" + f + "' -f null - 2>/dev/null") == 0,
                 f + " cannot be read");
            n += frames_of(f);
        }
        // Some seconds of pictures at least, whatever the loss spoiled.
        cell(k, n >= 3 * server.fps, std::to_string(n) + " pictures in 12 s");
    }
}

// The end of a log, for a failure's report.
static std::string tail_of(const std::string &s, size_t n)
{
    return s.size() > n ? s.substr(s.size() - n) : s;
}

// The disk fills while recording and is freed: recording resumes, and
// the files closed before it filled are kept whole.
void FaultMatrix::disk()
{
    std::string mnt = dir + "/disk";
    mkdir(mnt.c_str(), 0755);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=6m") != 0)
        GTEST_SKIP() << "no tmpfs mount here (needs root)";
    struct Unmount {
        std::string p;
        ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt};
    ASSERT_TRUE(server.start());
    std::string status = dir + "/castkeep.prom";
    ASSERT_TRUE(start_ck(streams(mnt, 2), "<status_file>" + status + "</status_file>\n"));
    ASSERT_TRUE(tk_wait_for(
        [&] {
            for (int k = 0; k < server.streams; k++)
                if (files(k).size() < 3)
                    return false;
            return true;
        },
        30000))
        << ck.log().substr(0, 3000);
    // The files closed so far, with their pictures.
    std::vector<std::map<std::string, int>> kept(server.streams);
    for (int k = 0; k < server.streams; k++) {
        auto fs = files(k);
        for (size_t i = 0; i + 1 < fs.size(); i++)
            kept[k][fs[i]] = frames_of(fs[i]);
    }
    tk_sh("dd if=/dev/zero of='" + mnt + "/filler' bs=64k 2>/dev/null");
    // A writer that fails cuts its file back to its last whole frame and so
    // frees a little room, which another stream's next frames then take:
    // the disk is kept full while it is looked at.
    auto top_up = [&] {
        tk_sh("dd if=/dev/zero of='" + mnt + "/filler2' bs=4k oflag=append conv=notrunc 2>/dev/null");
    };
    // Room freed meanwhile (a failed file cut back, a file without frames
    // removed, an MP4 finish given up) is taken at once, not at the next
    // look: another stream would record into it.
    std::atomic<bool> watching{true};
    std::thread keep_full([&] {
        int fd = open((mnt + "/filler3").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        static const char block[512] = {0};
        while (watching) {
            while (fd >= 0 && write(fd, block, sizeof(block)) == (ssize_t)sizeof(block)) {
            }
            usleep(2000);
        }
        if (fd >= 0)
            close(fd);
    });
    // While the disk is full no frame reaches it: the status file counts
    // none, and every stream's last frame ages (the file is rewritten at
    // least every 5 s, so one rewrite at least lies between the two looks).
    auto sample = [&](const char *name, int k) {
        std::string t = tk_read(status);
        std::string key = "\n" + std::string(name) + "{stream=\"" + std::to_string(k) + "\"} ";
        size_t at = t.find(key);
        return at == std::string::npos ? -1.0 : atof(t.c_str() + at + key.size());
    };
    auto all_aged = [&](double s) {
        return tk_wait_for(
            [&] {
                top_up();
                for (int k = 0; k < server.streams; k++)
                    if (sample("castkeep_stream_last_frame_age_seconds", k) < s)
                        return false;
                return true;
            },
            (int)(s * 1000) + 8000);
    };
    all_aged(1);
    std::vector<double> counted(server.streams);
    for (int k = 0; k < server.streams; k++)
        counted[k] = sample("castkeep_stream_recorded_frames_total", k);
    all_aged(6);
    for (int k = 0; k < server.streams; k++) {
        double age = sample("castkeep_stream_last_frame_age_seconds", k);
        cell(k, age >= 6,
             "the last frame is " + std::to_string(age) + " s old while the disk is full");
        double n = sample("castkeep_stream_recorded_frames_total", k);
        cell(k, n == counted[k],
             "frames counted while the disk is full: " + std::to_string(counted[k]) + " then " +
                 std::to_string(n));
    }
    watching = false;
    keep_full.join();
    // The files there are while the disk is full (those that got nothing
    // may go when closed).
    std::vector<std::vector<std::string>> full(server.streams);
    for (int k = 0; k < server.streams; k++)
        full[k] = files(k);
    auto fresh = [&](int k) {
        std::vector<std::string> out;
        for (const auto &f : files(k))
            if (std::find(full[k].begin(), full[k].end(), f) == full[k].end() &&
                tk_file_size(f) > 0)
                out.push_back(f);
        return out;
    };
    ASSERT_EQ(0, unlink((mnt + "/filler").c_str()));
    unlink((mnt + "/filler2").c_str());
    unlink((mnt + "/filler3").c_str());
    // Each container records two more files once there is room again
    // (after its back-off of up to 8 s; a file opened while the disk was
    // full stays empty and is removed). The wait is for a third: the
    // newest file may have been opened just now, and one the stop closes
    // before its first picture is removed too.
    tk_wait_for(
        [&] {
            for (int k = 0; k < server.streams; k++)
                if (fresh(k).size() < 3)
                    return false;
            return true;
        },
        25000);
    EXPECT_TRUE(tk_process_alive(ck.proc.pid));
    EXPECT_EQ(0, ck.stop());
    for (int k = 0; k < server.streams; k++) {
        auto fs = files(k);
        for (const auto &[f, n] : kept[k])
            cell(k, tk_exists(f) && frames_of(f) == n,
                 f + " changed after the disk filled (" + std::to_string(n) + " pictures)");
        auto back = fresh(k);
        // What was recorded after space came back is whole.
        std::string listing;
        for (const auto &f : fs)
            listing += " " + f.substr(f.rfind('/') + 1) + ":" + std::to_string(tk_file_size(f));
        if (cell(k, back.size() >= 2,
                 "recording did not resume once space was freed;" + listing + "\n" +
                     tail_of(ck.log(), 4000))) {
            std::string why;
            cell(k, finished(k, back[0], &why) && frames_of(back[0]) > 0, why);
        }
        // Every file, those the full disk cut too, plays to its end.
        for (const auto &f : fs) {
            std::string errors = decode_problems(f);
            cell(k, tk_file_size(f) > 0, f + " is empty");
            cell(k, errors.empty() && frames_of(f) > 0,
                 f + " does not decode clean: " + errors.substr(0, 300));
        }
    }
}

// castkeep killed mid-recording: riffmend repairs the AVI with every whole
// chunk, MP4 and MPEG-TS play, and at most a second of what the server
// sent is missing.
void FaultMatrix::killed()
{
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(start_ck(streams(dir)));
    ASSERT_TRUE(all_ready(1)) << ck.log().substr(0, 3000);
    // Some seconds recorded (the MP4 file's fragments flushed).
    EXPECT_TRUE(pictures(4 * server.fps));
    long sent = server.sent();
    EXPECT_EQ(128 + 9, ck.stop(9));
    long recorded = 0;
    for (int k = 0; k < server.streams; k++) {
        auto fs = files(k);
        if (!cell(k, fs.size() == 1, std::to_string(fs.size()) + " files"))
            continue;
        std::string f = fs[0];
        if (k == 0) {
            AviLayout cut = avi_layout(f);
            std::string out;
            cell(k, tk_run({RIFFMEND_BIN, "-r", f}, dir, &out) == 0, "riffmend: " + out);
            f = f.substr(0, f.size() - 4) + "_fixed.avi";
            AviLayout l = avi_layout(f);
            cell(k, l.ok && l.has_idx1, "repaired file: " + l.error);
            // Every chunk but, at most, one the kill cut short.
            cell(k, l.chunks.size() + 1 >= cut.chunks.size(),
                 std::to_string(l.chunks.size()) + " chunks of " +
                     std::to_string(cut.chunks.size()) + " kept");
        }
        std::string errors = decode_problems(f);
        cell(k, errors.empty(), f + " does not play: " + errors);
        recorded += frames_of(f);
    }
    // Each connection starts with a whole picture, so what was sent is in
    // the files but for the last second of each.
    RecordProperty("sent", (int)sent);
    RecordProperty("recorded", (int)recorded);
    if (sent >= 0) {
        EXPECT_GE(recorded, sent - server.streams * server.fps)
            << "sent " << sent << " pictures to " << server.streams << " callers";
    }
}

// SIGTERM in every phase of a stream's life: castkeep stops within 3 s
// with status 0 and every file it leaves is finished.
void FaultMatrix::sigterm()
{
    struct Phase {
        const char *name;
        std::function<bool()> reach; // brings castkeep to the phase
    };
    bool auth = src != RTMP;
    std::vector<Phase> phases;
    // Each phase runs a castkeep of its own in a folder of its own.
    int runs = 0;
    auto fresh = [&] {
        ck.dir = dir + "/run" + std::to_string(++runs);
        return streams(ck.dir);
    };
    auto cfg_start = [&](int recordtime, bool frag) {
        auto s = fresh();
        for (auto &c : s)
            c.recordtime = recordtime;
        if (frag)
            for (auto &c : s) {
                c.fragment = 1;
                c.fragment_duration = 500;
            }
        return start_ck(s);
    };
    phases.push_back({"connecting", [&] {
                          server.signal_all(SIGSTOP);
                          // An http camera is probed at the start, one
                          // stream after another, 5 s each when it never
                          // answers.
                          bool ok = cfg_start(0, false) &&
                                    tk_wait_for([&] { return count_any(ck.log(), connecting) >=
                                                             server.streams; },
                                                5000 * server.streams + 10000);
                          // Time is the input: half a second into the
                          // wait for an answer.
                          tk_sleep_ms(500);
                          return ok;
                      }});
    phases.push_back({"recording", [&] {
                          return cfg_start(0, false) && all_ready(1) && pictures(server.fps);
                      }});
    phases.push_back({"switching files", [&] {
                          if (!cfg_start(1, false) || !all_ready(1))
                              return false;
                          // Right after a file switch: a new file's line.
                          int n = count_of(ck.stdout_text(), " ==> ");
                          return tk_wait_for(
                              [&] { return count_of(ck.stdout_text(), " ==> ") > n + 1; }, 10000);
                      }});
    phases.push_back({"finishing an MP4", [&] {
                          if (!cfg_start(0, true) || !all_ready(1))
                              return false;
                          // Fragments of the MP4 file written.
                          pictures(2 * server.fps);
                          // The server leaves: the source stops and its
                          // files are being finished.
                          size_t before = ck.log().size();
                          server.stop();
                          return tk_wait_for(
                              [&] { return count_any(ck.log().substr(before), server.stopped()) > 0; },
                              15000);
                      }});
    // Last, as it starts a server of its own.
    if (auth) {
        phases.push_back({"authenticating", [&] {
                              // A server that wants credentials, given wrong ones.
                              server.stop();
                              server.ports.clear();
                              if (src == SRT)
                                  server.args = {"--passphrase", "rightpassphrase"};
                              else
                                  server.args = {"--auth", "digest"};
                              if (!server.start())
                                  return false;
                              auto s = fresh();
                              for (auto &c : s) {
                                  if (src == SRT) {
                                      c.url += "?passphrase=wrongpassphrase";
                                  } else {
                                      c.user = "admin";
                                      c.pass = "wrongpass";
                                  }
                              }
                              if (!start_ck(s))
                                  return false;
                              std::string refused = event_named(
                                  src == SRT     ? "srt connect failed"
                                  : src == MJPEG ? "mjpeg auth failed"
                                                 : "rtsp auth failed");
                              return tk_wait_for(
                                  [&] { return count_of(ck.log(), refused) >= server.streams; },
                                  20000);
                          }});
    }
    ASSERT_TRUE(server.start());
    for (auto &ph : phases) {
        SCOPED_TRACE(ph.name);
        bool reached = ph.reach();
        uint32_t t0 = now_ms();
        int status = ck.stop(15);
        double secs = (now_ms() - t0) / 1000.0;
        server.signal_all(SIGCONT);
        EXPECT_TRUE(reached) << ck.log().substr(0, 3000);
        for (int k = 0; k < server.streams; k++) {
            cell(k, status == 0, std::string(ph.name) + ": exit status " + std::to_string(status));
            cell(k, secs <= 3.0, std::string(ph.name) + ": stopped after " + std::to_string(secs) + " s");
            for (const auto &f : files(k)) {
                std::string why;
                cell(k, finished(k, f, &why), std::string(ph.name) + ": " + why);
            }
        }
    }
}

TEST_P(FaultMatrix, Cell)
{
    switch (kase) {
    case RESTARTS:
        restarts();
        break;
    case FREEZE:
        freeze();
        break;
    case LOSS:
        loss();
        break;
    case DISK:
        disk();
        break;
    case KILL:
        killed();
        break;
    case TERM:
        sigterm();
        break;
    }
    if (!known.empty() && !HasFailure())
        GTEST_SKIP() << "known fault: " << known;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultMatrix,
    ::testing::Combine(::testing::Values(RESTARTS, FREEZE, LOSS, DISK, KILL, TERM),
                       ::testing::Values(RTSP_TCP, RTSP_UDP, RTSP_TUNNEL, MJPEG, RTMP, SRT)),
    [](const ::testing::TestParamInfo<std::tuple<Case, Src>> &i) {
        return std::string(kCase[std::get<0>(i.param)]) + "_" + kSrc[std::get<1>(i.param)];
    });

} // namespace
