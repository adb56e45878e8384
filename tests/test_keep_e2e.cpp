// End-to-end tests of a recorder left alone for months: retention keeps
// each stream's recordings within keep_days, keep_mb and min_free_mb while
// files beside them stay untouched, and the status file tells monitoring
// how each stream is doing.
#include <gtest/gtest.h>

#include <math.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tests/e2ekit.h"
#include "tests/mediakit.h"
#include "core/ckp_keep.h"

namespace {

const long MB = 1024 * 1024;
// Longest wait for retention to see what others did in a small folder: its
// next read and the check after it.
const int KEEP_WAIT_MS = KEEP_RESCAN_FEW_MS + 5000;

// A tmpfs over a folder, unmounted at the end of the test.
struct Tmpfs {
    std::string path;
    bool mounted = false;
    Tmpfs(const std::string &p, const std::string &size) : path(p)
    {
        mounted = mount("tmpfs", p.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~Tmpfs()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
};

uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

long free_bytes(const std::string &dir)
{
    struct statvfs vs;
    return statvfs(dir.c_str(), &vs) == 0 ? (long)(vs.f_bavail * vs.f_frsize) : -1;
}

// A recording name of host and ext, with the stamp of t (local time).
std::string stamped(const std::string &host, time_t t, const std::string &ext)
{
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), "%Y_%m_%d_%H_%M_%S", &tm);
    return host + "_" + buf + "_123." + ext;
}

// The files of dir that are recordings of host in ext (with side files),
// by name, with their sizes.
std::map<std::string, long> stream_files(const std::string &dir, const std::string &host,
                                         const std::string &ext)
{
    std::regex re(std::regex_replace(host, std::regex("\\."), "\\.") +
                  "_\\d{4}(_\\d{2}){5}_\\d{3,10}(_\\d{1,2})?\\." + ext + "(\\.idx)?");
    std::map<std::string, long> out;
    for (const auto &f : recordings(dir, "")) {
        std::string name = f.substr(dir.size() + 1);
        if (std::regex_match(name, re))
            out[name] = tk_file_size(f);
    }
    return out;
}

// Files under dir that process pid holds open although they were deleted.
int deleted_open_files(pid_t pid, const std::string &dir)
{
    int n = 0;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &fd : recordings(fds, "")) {
        char target[4096];
        ssize_t len = readlink(fd.c_str(), target, sizeof(target) - 1);
        if (len <= 0)
            continue;
        std::string t(target, (size_t)len);
        n += t.rfind(dir + "/", 0) == 0 && t.size() > 10 &&
             t.compare(t.size() - 10, 10, " (deleted)") == 0;
    }
    return n;
}

long total_of(const std::map<std::string, long> &files)
{
    long n = 0;
    for (const auto &f : files)
        n += f.second;
    return n;
}

// "deleted <path>, <bytes> bytes (<reason>)" lines of the log.
struct Deletion {
    std::string path, reason;
    long bytes;
};

std::vector<Deletion> deletions(const std::string &log)
{
    std::vector<Deletion> out;
    std::regex re("\\[INFO\\] ckp_keep, deleted (.+), (\\d+) bytes \\((\\w+)\\)\r");
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it)
        out.push_back({(*it)[1], (*it)[3], atol((*it)[2].str().c_str())});
    return out;
}

} // namespace

class KeepE2E : public RtspCameraTest
{
protected:
    // Files that are not this stream's recordings, dated long ago so that
    // they would go first if retention took them: each must survive.
    std::map<std::string, std::string> foreign_files(const std::string &dir, time_t old)
    {
        const std::string names[] = {
            stamped("127.0.0.2", old, "avi"),              // another host
            "x" + stamped("127.0.0.1", old, "avi"),        // a longer host
            stamped("127.0.0.1", old, "avi") + ".bak",     // a similar name
            stamped("127.0.0.1", old, "ts"),               // a format no stream records
            std::regex_replace(stamped("127.0.0.1", old, "avi"), std::regex("_123"), ""),
            "notes.txt",
        };
        std::map<std::string, std::string> out;
        for (const auto &n : names) {
            std::string data(100 * 1024, (char)('a' + out.size()));
            EXPECT_TRUE(tk_write(dir + "/" + n, data));
            out[n] = data;
        }
        return out;
    }
    void expect_intact(const std::string &dir, const std::map<std::string, std::string> &files)
    {
        for (const auto &f : files)
            EXPECT_EQ(f.second, tk_read(dir + "/" + f.first)) << f.first;
    }
};

// Two streams of one camera into one folder of a small disk: the AVI
// stream is held under keep_mb, the MP4 stream keeps min_free_mb free;
// each deletes only its own recordings, oldest first, never the open ones,
// and a disk filled by others gets one ERROR while recording goes on.
TEST_F(KeepE2E, KeepMbAndMinFreeHoldWhileRecording)
{
    std::string mnt = sub("disk");
    Tmpfs disk(mnt, "12m");
    if (!disk.mounted)
        GTEST_SKIP() << "no tmpfs mount here (needs root)";
    std::string rec = mnt + "/rec";
    mkdir(rec.c_str(), 0755);
    time_t old = time(NULL) - 400 * 86400;
    auto foreign = foreign_files(rec, old);
    // An old recording of the AVI stream with its side file: the first to go.
    std::string old_avi = stamped("127.0.0.1", old, "avi");
    ASSERT_TRUE(tk_write(rec + "/" + old_avi, std::string(50000, 'r')));
    ASSERT_TRUE(tk_write(rec + "/" + old_avi + ".idx", std::string(3000, 'i')));

    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--video", "mjpeg", "--size", "640x480", "--audio", "none"});
    ASSERT_GT(port, 0);
    StreamCfg avi{url(port), "", "", rec};
    avi.filefmt = "avi";
    avi.recordtime = 2;
    avi.keep_mb = 1;
    StreamCfg mp4 = avi;
    mp4.filefmt = "mp4";
    mp4.keep_mb = 0;
    mp4.min_free_mb = 8;
    ASSERT_TRUE(ck.start(make_config({avi, mp4}, 2)));

    // Recording with 2 s files, looked at four times a second, until both
    // streams made files far more than the limits hold and each limit
    // deleted what is checked below (at most 60 s).
    long largest = 0, worst_total = 0, worst_free = 12 * MB;
    std::set<std::string> seen_avi, seen_mp4;
    auto enough = [&] {
        if (seen_avi.size() < 10 + 2 || seen_mp4.size() < 10 + 2)
            return false;
        std::map<std::string, int> n;
        for (const auto &d : deletions(ck.log()))
            n[d.reason]++;
        return n["keep_mb"] >= 5 && n["min_free_mb"] >= 3;
    };
    uint64_t t_end = (uint64_t)time(NULL) + 60;
    while ((uint64_t)time(NULL) < t_end && !enough()) {
        auto a = stream_files(rec, "127.0.0.1", "avi");
        auto m = stream_files(rec, "127.0.0.1", "mp4");
        for (const auto &f : a) {
            largest = std::max(largest, f.second);
            seen_avi.insert(f.first);
        }
        for (const auto &f : m) {
            largest = std::max(largest, f.second);
            seen_mp4.insert(f.first);
        }
        worst_total = std::max(worst_total, total_of(a));
        worst_free = std::min(worst_free, free_bytes(mnt));
        EXPECT_EQ(0, deleted_open_files(ck.proc.pid, rec));
        tk_sleep_ms(250);
    }
    SCOPED_TRACE("largest file " + std::to_string(largest));
    // Both streams recorded many files, far more than the limits hold.
    ASSERT_GE(seen_avi.size(), 10u);
    ASSERT_GE(seen_mp4.size(), 10u);
    ASSERT_GT(largest, 100 * 1024);
    // keep_mb: the closed files and the one growing, within 1 MB and the
    // file that grows until the next switch (and its check) tidies up.
    EXPECT_LE(worst_total, 1 * MB + 2 * largest);
    // min_free_mb: the disk never went lower than the two growing files
    // and the finished MP4's rewrite below the mark (it would fill up).
    EXPECT_GE(worst_free, 8 * MB - 3 * largest);
    expect_intact(rec, foreign);

    std::string log = ck.log();
    auto dels = deletions(log);
    std::map<std::string, int> by_reason;
    for (const auto &d : dels) {
        by_reason[d.reason]++;
        std::string name = d.path.substr(rec.size() + 1);
        EXPECT_EQ(rec + "/" + name, d.path);
        EXPECT_FALSE(tk_exists(d.path)) << d.path;
        // Each stream deleted only its own: AVI by keep_mb, MP4 by min_free_mb.
        bool is_avi = seen_avi.count(name) || name == old_avi || name == old_avi + ".idx";
        bool is_mp4 = seen_mp4.count(name) > 0;
        EXPECT_TRUE(d.reason == "keep_mb" ? is_avi : d.reason == "min_free_mb" && is_mp4)
            << name << " " << d.reason;
    }
    EXPECT_GE(by_reason["keep_mb"], 5);
    EXPECT_GE(by_reason["min_free_mb"], 3);
    EXPECT_FALSE(tk_exists(rec + "/" + old_avi));
    EXPECT_FALSE(tk_exists(rec + "/" + old_avi + ".idx"));
    EXPECT_EQ(1, count_of(log, "deleted " + rec + "/" + old_avi + ", 50000 bytes (keep_mb)"));
    EXPECT_EQ(1, count_of(log, "deleted " + rec + "/" + old_avi + ".idx, 3000 bytes (keep_mb)"));
    // Oldest first: no kept recording is older than a deleted one of its stream.
    for (const std::string ext : {"avi", "mp4"}) {
        auto left = stream_files(rec, "127.0.0.1", ext);
        ASSERT_FALSE(left.empty()) << ext;
        std::string oldest_left = left.begin()->first;
        for (const auto &d : dels) {
            std::string name = d.path.substr(rec.size() + 1);
            if (name.find("." + ext) != std::string::npos) {
                EXPECT_LT(name, oldest_left) << ext;
            }
        }
    }

    // Someone else fills the disk below min_free_mb: the MP4 stream deletes
    // all it may, says so once, and keeps recording.
    long fill = free_bytes(mnt) - 3 * MB;
    ASSERT_GT(fill, 0);
    ASSERT_TRUE(tk_write(mnt + "/filler", std::string(fill, 'f')));
    ASSERT_TRUE(tk_wait_for([&] { return count_of(ck.log(), "is left to delete") >= 1; }, 10000));
    int files_then = count_of(ck.stdout_text(), ".mp4\r\n");
    // The files being written are never deleted, nothing else being left.
    int missing = 0;
    for (int i = 0; i < 28; i++) {
        missing += deleted_open_files(ck.proc.pid, rec);
        tk_sleep_ms(250);
    }
    EXPECT_EQ(0, missing);
    log = ck.log();
    EXPECT_EQ(1, count_of(log, "is left to delete"));
    EXPECT_GE(count_of(ck.stdout_text(), ".mp4\r\n"), files_then + 2); // recording goes on
    // Only the open ones: the one written, the one being finished, the next.
    EXPECT_LE(stream_files(rec, "127.0.0.1", "mp4").size(), 3u);
    // Space comes back: the guard says so.
    ASSERT_EQ(0, unlink((mnt + "/filler").c_str()));
    EXPECT_TRUE(tk_wait_for([&] { return count_of(ck.log(), "MB free again") == 1; }, 10000));
    EXPECT_EQ(0, ck.stop());
    expect_intact(rec, foreign);
    EXPECT_EQ(1, count_of(ck.log(), "[ERROR]")) << ck.log().substr(0, 4000);
    // What is left decodes: deletions never touched a file being written.
    for (const std::string ext : {"avi", "mp4"}) {
        for (const auto &f : stream_files(rec, "127.0.0.1", ext)) {
            if (f.first.find(".idx") == std::string::npos) {
                EXPECT_EQ("", decode_errors(rec + "/" + f.first)) << f.first;
            }
        }
    }
}

// Two streams of one host and one format in one folder write names no one
// can tell apart: castkeep says so, holds the one set under the limit, and
// deletes neither stream's open file.
TEST_F(KeepE2E, SameNamesOfTwoStreamsAreOneSet)
{
    std::string rec = sub("rec");
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--video", "mjpeg", "--size", "640x480", "--audio", "none"});
    ASSERT_GT(port, 0);
    StreamCfg a{url(port), "", "", rec};
    a.recordtime = 2;
    a.keep_mb = 1;
    StreamCfg b = a;
    b.keep_mb = 0;
    b.recordtime = 10; // its open file alone outgrows the limit: older than a's newest
    b.savepath = rec + "/"; // another spelling of the same folder
    ASSERT_TRUE(ck.start(make_config({a, b}, 2)));
    long largest = 0, worst = 0;
    int missing = 0;
    for (int i = 0; i < 64; i++) { // 16 s
        auto files = stream_files(rec, "127.0.0.1", "avi");
        for (const auto &f : files)
            largest = std::max(largest, f.second);
        worst = std::max(worst, total_of(files));
        missing += deleted_open_files(ck.proc.pid, rec); // files being written stay
        tk_sleep_ms(250);
    }
    EXPECT_EQ(0, ck.stop());
    std::string log = ck.log();
    EXPECT_EQ(1, count_of(log, "streams 0 and 1 record avi files of host 127.0.0.1 into " + rec +
                                   " under the same names: retention treats them as one set"))
        << log.substr(0, 3000);
    EXPECT_GE(deletions(log).size(), 5u);
    EXPECT_GT(largest, 100 * 1024);
    EXPECT_LE(worst, 1 * MB + 2 * largest); // both streams grow until their next switch
    EXPECT_EQ(0, missing);
    EXPECT_EQ(0, count_of(log, "[ERROR]"));
}

// keep_mb counts the files being written: at no moment does the set hold
// more than the limit, for one stream and for two streams whose names make
// one set (the second with longer files and no limit of its own).
TEST_F(KeepE2E, KeepMbHoldsWithTheFilesBeingWritten)
{
    // Each limit holds the files being written and a few closed ones.
    const struct {
        const char *name;
        int streams, limit_mb;
    } cases[] = {{"one stream", 1, 1}, {"a shared set", 2, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int limit_mb = c.limit_mb;
        std::string rec = sub("rec" + std::to_string(c.streams));
        Proc cam;
        int port = start_rtsp_peer(cam, dir, {"--video", "mjpeg", "--size", "640x480", "--audio", "none"});
        ASSERT_GT(port, 0);
        StreamCfg a{url(port), "", "", rec};
        a.recordtime = 2;
        a.keep_mb = limit_mb;
        std::vector<StreamCfg> streams = {a};
        if (c.streams == 2) {
            StreamCfg b = a;
            b.keep_mb = 0;
            b.recordtime = 3;
            streams.push_back(b);
        }
        ASSERT_TRUE(ck.start(make_config(streams, 2)));
        long largest = 0, worst = 0;
        int missing = 0;
        // Watched until retention deleted twice what is asked below (at
        // most 30 s): each deletion is a moment the set was at its limit.
        uint64_t t_end = now_ms() + 30000;
        while (now_ms() < t_end && deletions(ck.log()).size() < 2 * 3) {
            auto files = stream_files(rec, "127.0.0.1", "avi");
            for (const auto &f : files)
                largest = std::max(largest, f.second);
            worst = std::max(worst, total_of(files));
            missing += deleted_open_files(ck.proc.pid, rec);
            tk_sleep_ms(40);
        }
        EXPECT_EQ(0, ck.stop());
        std::string log = ck.log();
        // Files large enough that one more would break the limit, and
        // enough of them that retention had to delete.
        EXPECT_GT(largest, 200 * 1024);
        EXPECT_GE(deletions(log).size(), 3u);
        EXPECT_LE(worst, limit_mb * MB) << "largest file " << largest << "\n" << log.substr(0, 6000);
        EXPECT_EQ(0, missing);
        EXPECT_EQ(0, count_of(log, "[ERROR]"));
    }
}

// The list of a set follows what others do in the folder: recordings
// someone took away no longer count towards keep_mb once the folder was
// read again, and recordings someone put there are deleted by its limits.
TEST_F(KeepE2E, FilesOthersAddOrRemoveAreSeen)
{
    std::string rec = sub("rec");
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--video", "mjpeg", "--size", "640x480", "--audio", "none"});
    ASSERT_GT(port, 0);
    StreamCfg s{url(port), "", "", rec};
    s.recordtime = 1;
    s.keep_mb = 2;
    s.keep_days = 5;
    ASSERT_TRUE(ck.start(make_config({s}, 2)));
    // The set at its limit: castkeep deletes.
    ASSERT_TRUE(tk_wait_for([&] { return deletions(ck.log()).size() >= 3; }, 20000));
    long steady = 0, largest = 0;
    for (int i = 0; i < 20; i++) {
        auto files = stream_files(rec, "127.0.0.1", "avi");
        for (const auto &f : files)
            largest = std::max(largest, f.second);
        steady = std::max(steady, total_of(files));
        tk_sleep_ms(100);
    }
    // Someone takes away four closed recordings (not the two newest, which
    // may still be written).
    auto files = stream_files(rec, "127.0.0.1", "avi");
    ASSERT_GE(files.size(), 6u);
    std::vector<std::string> names;
    for (const auto &f : files)
        names.push_back(f.first);
    long removed = 0;
    for (size_t i = names.size() - 6; i < names.size() - 2; i++) {
        removed += files[names[i]];
        ASSERT_EQ(0, unlink((rec + "/" + names[i]).c_str()));
    }
    ASSERT_GT(removed, 2 * largest);
    // Once castkeep has read the folder again, it lets its own recordings
    // fill the room they left instead of deleting them early.
    EXPECT_TRUE(tk_wait_for(
        [&] { return total_of(stream_files(rec, "127.0.0.1", "avi")) >= steady - largest; },
        KEEP_WAIT_MS + 10000)) // the read, then recording into the room
        << "steady " << steady << ", removed " << removed;

    // Someone puts recordings there: one older than keep_days, one young
    // but large, that keep_mb has to make room for.
    time_t now = time(NULL);
    std::string old_one = stamped("127.0.0.1", now - 30 * 86400, "avi");
    std::string young = stamped("127.0.0.1", now - 3600, "avi");
    ASSERT_TRUE(tk_write(rec + "/" + old_one, std::string(1000, 'o')));
    ASSERT_TRUE(tk_write(rec + "/" + young, std::string(600 * 1024, 'y')));
    EXPECT_TRUE(tk_wait_for(
        [&] { return !tk_exists(rec + "/" + old_one) && !tk_exists(rec + "/" + young); },
        KEEP_WAIT_MS));
    EXPECT_EQ(0, ck.stop());
    std::string log = ck.log();
    EXPECT_EQ(1, count_of(log, "deleted " + rec + "/" + old_one + ", 1000 bytes (keep_days)"));
    EXPECT_EQ(1, count_of(log, "deleted " + rec + "/" + young + ", " +
                                   std::to_string(600 * 1024) + " bytes (keep_mb)"));
    EXPECT_EQ(0, count_of(log, "[ERROR]"));
}

// A folder is read at start and again only when its modification time
// says something changed there; a camera that is down changes nothing.
TEST_F(KeepE2E, FolderReadAgainOnlyWhenChanged)
{
    std::string rec = sub("rec");
    time_t now = time(NULL);
    std::string young = stamped("127.0.0.1", now - 86400, "avi");
    ASSERT_TRUE(tk_write(rec + "/" + young, young));
    StreamCfg s{url(free_port()), "", "", rec}; // nothing listens there
    s.keep_days = 5;
    ASSERT_TRUE(ck.start(make_config({s}, 1)));
    const std::string read_line = "ckp_keep, read " + rec + ": ";
    ASSERT_TRUE(tk_wait_for([&] { return count_of(ck.log(), read_line) >= 1; }, 5000));
    // The file opened at start is removed when the first connection fails:
    // one change, seen at most one read later.
    tk_sleep_ms(KEEP_RESCAN_FEW_MS + 2500);
    int reads = count_of(ck.log(), read_line);
    EXPECT_LE(reads, 2);
    // Nothing changes: no read, however many checks.
    tk_sleep_ms(KEEP_RESCAN_FEW_MS + 1500);
    EXPECT_EQ(reads, count_of(ck.log(), read_line));
    // Someone drops an old recording: the folder is read, and it goes.
    std::string old_one = stamped("127.0.0.1", now - 30 * 86400, "avi");
    ASSERT_TRUE(tk_write(rec + "/" + old_one, old_one));
    EXPECT_TRUE(tk_wait_for([&] { return !tk_exists(rec + "/" + old_one); }, KEEP_WAIT_MS));
    EXPECT_EQ(0, ck.stop());
    EXPECT_EQ(reads + 1, count_of(ck.log(), read_line));
    EXPECT_TRUE(tk_exists(rec + "/" + young));
}

// A pass that deletes many recordings writes one line for them all, with
// how many, their bytes and the oldest and newest name; a few get a line
// each (the other tests).
TEST_F(KeepE2E, ManyDeletionsOneSummaryLine)
{
    std::string rec = sub("rec");
    time_t old = time(NULL) - 20 * 86400;
    const int n = 300;
    std::vector<std::string> olds;
    long bytes = 0;
    for (int i = 0; i < n; i++) {
        std::string name = stamped("127.0.0.1", old + i * 10, "avi");
        std::string data(100 + i, 'r');
        ASSERT_TRUE(tk_write(rec + "/" + name, data));
        bytes += (long)data.size();
        if (i % 3 == 0) { // some were cut off and kept their side files
            ASSERT_TRUE(tk_write(rec + "/" + name + ".idx", std::string(16, 'i')));
            bytes += 16;
        }
        olds.push_back(name);
    }
    std::string young = stamped("127.0.0.1", time(NULL) - 86400, "avi");
    ASSERT_TRUE(tk_write(rec + "/" + young, young));
    StreamCfg s{url(free_port()), "", "", rec};
    s.keep_days = 5;
    ASSERT_TRUE(ck.start(make_config({s}, 2)));
    EXPECT_TRUE(tk_wait_for(
        [&] { return stream_files(rec, "127.0.0.1", "avi").size() <= 1; }, 10000));
    EXPECT_EQ(0, ck.stop());
    std::string log = ck.log();
    EXPECT_EQ(1, count_of(log, "ckp_keep, deleted " + std::to_string(n) + " recordings from " + rec +
                                   ", " + std::to_string(bytes) + " bytes (keep_days), oldest " +
                                   olds.front() + ", newest " + olds.back() + "\r\n"))
        << log.substr(0, 3000);
    EXPECT_EQ(0u, deletions(log).size()); // no line per file
    EXPECT_LE(count_of(log, "ckp_keep"), 3);
    EXPECT_TRUE(tk_exists(rec + "/" + young));
}

// Many streams of one host and one format in one folder: one WARN for the
// set, naming every stream, not one per pair.
TEST_F(KeepE2E, OneWarnPerSetOfSameNames)
{
    std::string rec = sub("rec");
    std::string u = url(free_port()); // nothing listens there
    std::vector<StreamCfg> streams;
    for (int i = 0; i < 6; i++) {
        StreamCfg s{u, "", "", i % 2 ? rec + "/" : rec};
        s.filefmt = i < 4 ? "avi" : "mp4";
        s.keep_days = i == 0 ? 5 : 0;
        streams.push_back(s);
    }
    StreamCfg other{"rtsp://127.0.0.2:" + std::to_string(free_port()) + "/cam", "", "", rec};
    streams.push_back(other); // another host: a set of its own
    ASSERT_TRUE(ck.start(make_config(streams, 2, "<max_streams>8</max_streams>\n")));
    const std::string tail = " under the same names: retention treats them as one set";
    EXPECT_TRUE(tk_wait_for([&] { return count_of(ck.log(), tail) >= 2; }, 10000));
    EXPECT_EQ(0, ck.stop());
    std::string log = ck.log();
    EXPECT_EQ(2, count_of(log, tail)) << log.substr(0, 4000);
    EXPECT_EQ(1, count_of(log, "streams 0, 1, 2 and 3 record avi files of host 127.0.0.1 into " +
                                   rec + tail));
    EXPECT_EQ(1, count_of(log, "streams 4 and 5 record mp4 files of host 127.0.0.1 into " + rec +
                                   tail));
}

// keep_days by the stamp in the name: recordings dated back further are
// deleted at start with their side files; younger ones and other files,
// however old, stay.
TEST_F(KeepE2E, KeepDaysByTheStampInTheName)
{
    std::string rec = sub("rec");
    time_t now = time(NULL);
    auto foreign = foreign_files(rec, now - 400 * 86400);
    const struct {
        std::string name;
        bool kept;
    } cases[] = {
        {stamped("127.0.0.1", now - 10 * 86400, "avi"), false},
        {stamped("127.0.0.1", now - 10 * 86400, "avi") + ".idx", false},
        {stamped("127.0.0.1", now - 5 * 86400 - 3600, "avi"), false},
        {stamped("127.0.0.1", now - 4 * 86400, "avi"), true},
        {stamped("127.0.0.1", now - 86400, "avi"), true},
        {stamped("127.0.0.1", now - 86400, "avi") + ".idx", true},
    };
    for (const auto &c : cases)
        ASSERT_TRUE(tk_write(rec + "/" + c.name, c.name));
    Proc cam;
    int port = start_rtsp_peer(cam, dir, {"--audio", "none"});
    ASSERT_GT(port, 0);
    StreamCfg s{url(port), "", "", rec};
    s.keep_days = 5;
    ASSERT_TRUE(ck.start(make_config({s}, 2)));
    ASSERT_TRUE(tk_wait_for([&] { return deletions(ck.log()).size() >= 3; }, 10000));
    // One file, one connection: no switch asks for a check, yet an old
    // recording that turns up is gone within a minute.
    std::string late = stamped("127.0.0.1", now - 30 * 86400, "avi");
    ASSERT_TRUE(tk_write(rec + "/" + late, late));
    EXPECT_TRUE(tk_wait_for([&] { return !tk_exists(rec + "/" + late); }, 61000));
    EXPECT_EQ(0, ck.stop());
    std::string log = ck.log();
    EXPECT_EQ(4u, deletions(log).size()) << log;
    EXPECT_EQ(1, count_of(log, "deleted " + rec + "/" + late + ", " + std::to_string(late.size()) +
                                   " bytes (keep_days)"));
    EXPECT_EQ(1, count_of(ck.stdout_text(), " ==> ")); // the deletion came on its own
    for (const auto &c : cases) {
        EXPECT_EQ(c.kept, tk_exists(rec + "/" + c.name)) << c.name;
        std::string line = "deleted " + rec + "/" + c.name + ", " + std::to_string(c.name.size()) +
                           " bytes (keep_days)";
        EXPECT_EQ(c.kept ? 0 : 1, count_of(log, line)) << c.name;
    }
    expect_intact(rec, foreign);
    // The recording itself went on.
    std::smatch m;
    std::string out = ck.stdout_text();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("==> (\\S+\\.avi)")));
    EXPECT_EQ("", decode_errors(m[1]));
    EXPECT_EQ(0, count_of(log, "[ERROR]"));
}

namespace {

// One sample of the text format.
struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value;
};

// A small reader of the Prometheus text format, strict where node_exporter's
// textfile collector is: HELP and TYPE before a family's samples, each
// family in one block and once, names and label values well formed, counters
// named *_total. error says what is wrong (empty when the text is good).
struct Status {
    std::vector<Sample> samples;
    std::map<std::string, std::string> types;
    std::string error;

    const Sample *find(const std::string &name, const std::string &stream) const
    {
        for (const auto &s : samples)
            if (s.name == name && s.labels.count("stream") && s.labels.at("stream") == stream)
                return &s;
        return nullptr;
    }
    double value(const std::string &name, const std::string &stream = "0") const
    {
        const Sample *s = find(name, stream);
        return s != nullptr ? s->value : NAN;
    }
};

bool metric_name(const std::string &n)
{
    return std::regex_match(n, std::regex("[a-zA-Z_:][a-zA-Z0-9_:]*"));
}

Status parse_status(const std::string &text)
{
    Status st;
    auto fail = [&](const std::string &why, const std::string &line) {
        if (st.error.empty())
            st.error = why + ": [" + line + "]";
    };
    if (text.empty() || text.back() != '\n')
        fail("no final newline", text.substr(text.size() > 40 ? text.size() - 40 : 0));
    std::set<std::string> done;
    std::string family; // the family whose block we are in
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            std::string rest = line.substr(7);
            size_t sp = rest.find(' ');
            std::string name = rest.substr(0, sp);
            std::string arg = sp == std::string::npos ? "" : rest.substr(sp + 1);
            if (!metric_name(name))
                fail("bad family name", line);
            if (name != family) {
                if (done.count(name))
                    fail("family split in two", line);
                if (!family.empty())
                    done.insert(family);
                family = name;
            }
            if (line[2] == 'T') {
                if (st.types.count(name))
                    fail("second TYPE", line);
                if (arg != "counter" && arg != "gauge" && arg != "untyped")
                    fail("bad type", line);
                if (arg == "counter" && !std::regex_search(name, std::regex("_total$")))
                    fail("counter without _total", line);
                st.types[name] = arg;
            } else if (std::regex_search(arg, std::regex("\\\\[^\\\\n]"))) {
                fail("bad escape in HELP", line);
            }
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        Sample s;
        size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ')
            i++;
        s.name = line.substr(0, i);
        if (!metric_name(s.name) || s.name != family || !st.types.count(s.name))
            fail("sample outside its family", line);
        if (i < line.size() && line[i] == '{') {
            i++;
            while (i < line.size() && line[i] != '}') {
                size_t eq = line.find("=\"", i);
                if (eq == std::string::npos) {
                    fail("bad label", line);
                    break;
                }
                std::string lname = line.substr(i, eq - i);
                if (!std::regex_match(lname, std::regex("[a-zA-Z_][a-zA-Z0-9_]*")))
                    fail("bad label name", line);
                std::string v;
                size_t j = eq + 2;
                for (; j < line.size() && line[j] != '"'; j++) {
                    if (line[j] != '\\') {
                        v += line[j];
                        continue;
                    }
                    char e = j + 1 < line.size() ? line[++j] : 0;
                    if (e == 'n')
                        v += '\n';
                    else if (e == '\\' || e == '"')
                        v += e;
                    else
                        fail("bad escape in label value", line);
                }
                if (j >= line.size())
                    fail("label value not closed", line);
                if (s.labels.count(lname))
                    fail("label twice", line);
                s.labels[lname] = v;
                i = j + 1;
                if (i < line.size() && line[i] == ',')
                    i++;
            }
            i++; // '}'
        }
        if (i >= line.size() || line[i] != ' ') {
            fail("no value", line);
            continue;
        }
        std::string val = line.substr(i + 1);
        char *end = nullptr;
        s.value = strtod(val.c_str(), &end);
        if (val.empty() || (*end != '\0' && *end != ' '))
            fail("bad value", line);
        st.samples.push_back(s);
    }
    return st;
}

} // namespace

// The status file while a camera records, stops and comes back: it parses
// as Prometheus text throughout, its figures move while recording, the
// stream goes down when the camera stops, and the password never shows.
TEST_F(KeepE2E, StatusFileFollowsTheStream)
{
    // A folder whose name needs every escape of a label value.
    std::string rec = sub("we\"ird\\\nname");
    std::string status = dir + "/castkeep.prom";
    Proc cam;
    int port = free_port();
    std::vector<std::string> cam_args = {"--audio", "aac", "--auth", "basic", "--user", "u",
                                         "--password", "pw-secret", "--port", std::to_string(port)};
    ASSERT_EQ(port, start_rtsp_peer(cam, dir, cam_args));
    StreamCfg s{"rtsp://u:pw-secret@127.0.0.1:" + std::to_string(port) + "/cam", "", "", rec};
    s.recordtime = 2;
    s.reconnect_max = 1;
    ASSERT_TRUE(ck.start(make_config({s}, 2, "<status_file>" + status + "</status_file>\n")));

    auto read_status = [&] {
        std::string text = tk_read(status);
        EXPECT_EQ(std::string::npos, text.find("pw-secret"));
        Status st = parse_status(text);
        EXPECT_EQ("", st.error) << text;
        return st;
    };
    ASSERT_TRUE(tk_wait_for([&] { return tk_exists(status); }, 5000)); // written at start
    Status st;
    ASSERT_TRUE(tk_wait_for(
        [&] {
            st = read_status();
            return st.value("castkeep_stream_up") == 1 &&
                   st.value("castkeep_stream_recorded_frames_total") > 0;
        },
        15000))
        << tk_read(status);
    const Sample *info = st.find("castkeep_stream_info", "0");
    ASSERT_NE(nullptr, info);
    EXPECT_EQ("rtsp", info->labels.at("kind"));
    EXPECT_EQ("rtsp://u:***@127.0.0.1:" + std::to_string(port) + "/cam", info->labels.at("url"));
    EXPECT_EQ(rec, info->labels.at("savepath"));
    EXPECT_EQ("avi", info->labels.at("format"));
    for (const auto &t : st.types)
        EXPECT_EQ(t.first.size() > 6 && t.first.compare(t.first.size() - 6, 6, "_total") == 0
                      ? "counter"
                      : "gauge",
                  t.second)
            << t.first;

    // Figures move while recording: the next writes (one at least every
    // KEEP_STATUS_MS) show them risen, a file switch among them.
    Status later;
    EXPECT_TRUE(tk_wait_for(
        [&] {
            later = read_status();
            for (const char *n : {"castkeep_stream_recorded_bytes_total",
                                  "castkeep_stream_recorded_frames_total",
                                  "castkeep_stream_file_switches_total"})
                if (later.value(n) <= st.value(n))
                    return false;
            return true;
        },
        3 * KEEP_STATUS_MS, 100))
        << tk_read(status);
    for (const char *n : {"castkeep_stream_recorded_bytes_total",
                          "castkeep_stream_recorded_frames_total",
                          "castkeep_stream_file_switches_total"})
        EXPECT_GT(later.value(n), st.value(n)) << n;
    EXPECT_EQ(1, later.value("castkeep_stream_up"));
    EXPECT_LT(later.value("castkeep_stream_last_frame_age_seconds"), 2.0);
    EXPECT_EQ(0, later.value("castkeep_stream_reconnects_total"));
    EXPECT_EQ(0, later.value("castkeep_stream_last_error_timestamp_seconds"));
    const Sample *file = later.find("castkeep_stream_file_info", "0");
    ASSERT_NE(nullptr, file);
    EXPECT_TRUE(tk_exists(rec + "/" + file->labels.at("file"))) << file->labels.at("file");

    // The camera stops: the stream goes down, its failure time is kept and
    // the reconnects count while it stays away.
    time_t stopped = time(NULL);
    cam.stop();
    ASSERT_TRUE(tk_wait_for(
        [&] {
            st = read_status();
            return st.value("castkeep_stream_up") == 0 &&
                   st.value("castkeep_stream_reconnects_total") >= 2;
        },
        20000))
        << tk_read(status);
    EXPECT_GE(st.value("castkeep_stream_last_error_timestamp_seconds"), (double)stopped);
    EXPECT_LE(st.value("castkeep_stream_last_error_timestamp_seconds"), (double)time(NULL));
    EXPECT_EQ(nullptr, st.find("castkeep_stream_file_info", "0"));
    double frames_down = st.value("castkeep_stream_recorded_frames_total");
    // Time is the input here: the status file shows the last frame 4 s
    // old and more (a write at least every KEEP_STATUS_MS).
    EXPECT_TRUE(tk_wait_for(
        [&] {
            st = read_status();
            return st.value("castkeep_stream_last_frame_age_seconds") >= 4.0;
        },
        4000 + 2 * KEEP_STATUS_MS, 100))
        << tk_read(status);
    // 5.5 s without frames, less the second the failed tries rewrite the file in.
    EXPECT_GE(st.value("castkeep_stream_last_frame_age_seconds"), 4.0);
    EXPECT_EQ(frames_down, st.value("castkeep_stream_recorded_frames_total"));

    // It comes back: up again, and the stop leaves every stream down.
    ASSERT_EQ(port, start_rtsp_peer(cam, dir, cam_args));
    ASSERT_TRUE(tk_wait_for([&] { return read_status().value("castkeep_stream_up") == 1; }, 20000));
    EXPECT_EQ(0, ck.stop());
    st = read_status();
    EXPECT_EQ(0, st.value("castkeep_stream_up"));
    EXPECT_GT(st.value("castkeep_stream_recorded_frames_total"), frames_down);
    // The bytes agree with the files: the media in them, without the
    // containers' headers and indexes.
    double on_disk = 0;
    for (const auto &f : recordings(rec))
        on_disk += tk_file_size(f);
    double bytes = st.value("castkeep_stream_recorded_bytes_total");
    EXPECT_LT(bytes, on_disk);
    EXPECT_GT(bytes, on_disk / 2);
    EXPECT_FALSE(tk_exists(status + ".tmp"));
    EXPECT_EQ(std::string::npos, ck.log().find("pw-secret"));
}
