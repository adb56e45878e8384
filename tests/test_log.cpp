// Tests of the rotating log file.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "tests/testkit.h"

class LogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = tk_tempdir();
    }
    void TearDown() override
    {
        log_reset();
        tk_rmtree(dir);
    }
    std::string dir;
};

TEST_F(LogTest, LineFormatAndLevels)
{
    ASSERT_EQ(0, log_init((dir + "/app.log").c_str()));
    EXPECT_TRUE(tk_exists(dir + "/app-1.log"));
    // Default level is ERROR: INFO is dropped, FATAL written, 6 never.
    EXPECT_EQ(0, log_print(LOG_INFO, "%s, dropped\r\n", "f"));
    EXPECT_EQ(9, log_print(LOG_FATAL, "%s, kept\r\n", "f"));
    log_set_level(-3);
    EXPECT_EQ(0, log_print(6, "%s, never\r\n", "f"));
    EXPECT_GT(log_print(LOG_TRACE, "%s, trace %d\r\n", "g", 7), 0);
    log_set_level(9);
    EXPECT_EQ(0, log_print(LOG_FATAL, "%s, silenced\r\n", "f"));
    std::string text = tk_read(dir + "/app-1.log");
    std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] : \[FATAL\] f, kept\r\n)"
                    R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] : \[TRACE\] g, trace 7\r\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LogTest, NamesWithoutExtensionOrEndingInDot)
{
    struct {
        const char *name;
        const char *file;
    } cases[] = {{"/mylog", "/mylog-1.log"}, {"/other.", "/other-2.log"}, {"/x.txt", "/x-3.txt"}};
    for (const auto &c : cases) {
        ASSERT_EQ(0, log_init((dir + c.name).c_str())) << c.name;
        EXPECT_TRUE(tk_exists(dir + c.file)) << c.file;
    }
}

TEST_F(LogTest, RotatesThroughThreeNumberedFiles)
{
    log_set_max_size(1); // 1024 bytes per file
    log_set_level(LOG_TRACE);
    ASSERT_EQ(0, log_init((dir + "/rot.log").c_str()));
    std::string payload(100, 'x');
    // Header is 31 bytes ("[YYYY-MM-DD HH:MM:SS] : [INFO] "), so each line
    // is 31 + 102 = 133 bytes; 8 lines reach 1064 >= 1024.
    int lines = 0;
    while (!tk_exists(dir + "/rot-2.log")) {
        log_print(LOG_INFO, "%s\r\n", payload.c_str());
        ASSERT_LT(++lines, 100);
    }
    EXPECT_EQ(8, lines);
    long first = tk_file_size(dir + "/rot-1.log");
    EXPECT_GE(first, 1024);
    EXPECT_LT(first, 1024 + 133); // at most one line over the limit
    EXPECT_EQ(0, tk_file_size(dir + "/rot-2.log"));
    // Fill files 2 and 3; the next line goes back to a truncated file 1.
    for (int i = 0; i < 16; i++) {
        log_print(LOG_INFO, "%s\r\n", payload.c_str());
    }
    EXPECT_GE(tk_file_size(dir + "/rot-2.log"), 1024);
    EXPECT_GE(tk_file_size(dir + "/rot-3.log"), 1024);
    EXPECT_FALSE(tk_exists(dir + "/rot-4.log"));
    EXPECT_EQ(0, tk_file_size(dir + "/rot-1.log"));
    log_print(LOG_INFO, "%s, after wrap\r\n", "f");
    EXPECT_NE(std::string::npos, tk_read(dir + "/rot-1.log").find("after wrap"));
}

TEST_F(LogTest, NothingWrittenAfterClose)
{
    ASSERT_EQ(0, log_init((dir + "/c.log").c_str()));
    log_print(LOG_ERROR, "%s, before\r\n", "f");
    log_close();
    EXPECT_EQ(0, log_print(LOG_FATAL, "%s, after\r\n", "f"));
    std::string text = tk_read(dir + "/c-1.log");
    EXPECT_NE(std::string::npos, text.find("before"));
    EXPECT_EQ(std::string::npos, text.find("after"));
    log_close(); // twice is harmless
}

// Threads that log while the log is closed and opened again under them
// (a stop while streams still report): nothing is used after it is gone
// (the sanitizer build would say), and every line written is whole.
TEST_F(LogTest, CloseWhileOthersLog)
{
    std::string path = dir + "/cl.log";
    ASSERT_EQ(0, log_init(path.c_str()));
    std::atomic<bool> stop{false};
    auto writer = [&] {
        for (int n = 0; !stop; n++) // each line its own text: none collapse
            log_print(LOG_ERROR, "%s %d\r\n", std::string(100, 'x').c_str(), n);
    };
    std::thread a(writer), b(writer);
    for (int i = 0; i < 200; i++) {
        log_close();
        ASSERT_EQ(0, log_init(path.c_str()));
    }
    EXPECT_TRUE(tk_wait_for([&] { return tk_file_size(dir + "/cl-1.log") > 0; }, 5000));
    stop = true;
    a.join();
    b.join();
    log_close();
    std::string text = tk_read(dir + "/cl-1.log");
    ASSERT_FALSE(text.empty());
    std::regex line(R"(\[[-0-9: ]+\] : \[ERROR\] x{100} [0-9]+\r)");
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        ASSERT_NE(std::string::npos, nl);
        ASSERT_TRUE(std::regex_match(text.substr(pos, nl - pos), line)) << text.substr(pos, nl - pos);
        pos = nl + 1;
    }
}

TEST_F(LogTest, OpenFailureLeavesLogSilent)
{
    EXPECT_EQ(-1, log_init((dir + "/missing/dir/x.log").c_str()));
    EXPECT_EQ(0, log_print(LOG_FATAL, "%s, nowhere\r\n", "f"));
}

static void *writer_thread(void *arg)
{
    int id = (int)(intptr_t)arg;
    std::string body(200, (char)('a' + id));
    for (int i = 0; i < 500; i++) {
        log_print(LOG_ERROR, "%s, %d %s\r\n", "w", id, body.c_str());
    }
    return nullptr;
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave)
{
    ASSERT_EQ(0, log_init((dir + "/mt.log").c_str()));
    pthread_t t[4];
    for (int i = 0; i < 4; i++) {
        pthread_create(&t[i], nullptr, writer_thread, (void *)(intptr_t)i);
    }
    for (auto &th : t) {
        pthread_join(th, nullptr);
    }
    // 2000 lines of ~236 bytes stay within one 1 MiB file.
    std::string text = tk_read(dir + "/mt-1.log");
    std::regex line(R"(\[[-0-9: ]+\] : \[ERROR\] w, ([0-3]) ([a-d]{200})\r)");
    size_t count = 0, pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        ASSERT_NE(std::string::npos, nl);
        std::string l = text.substr(pos, nl - pos);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        EXPECT_EQ(std::string(200, (char)('a' + (m[1].str()[0] - '0'))), m[2].str());
        count++;
        pos = nl + 1;
    }
    EXPECT_EQ(2000u, count);
}

// The lines of a log file without their time stamps: "[LEVEL] text".
static std::vector<std::string> log_lines(const std::string &path)
{
    std::vector<std::string> out;
    std::string text = tk_read(path);
    std::regex head(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] : )");
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find("\r\n", pos);
        if (nl == std::string::npos)
            break;
        out.push_back(std::regex_replace(text.substr(pos, nl - pos), head, ""));
        pos = nl + 2;
    }
    return out;
}

TEST_F(LogTest, RepeatedLinesCollapsePerText)
{
    log_set_level(LOG_TRACE);
    log_set_collapse(LOG_WARN, 60000);
    ASSERT_EQ(0, log_init((dir + "/r.log").c_str()));
    // Two failures interleaved with progress lines, as a camera that stays
    // down logs them: each failure text is written once and counted after.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(i == 0 ? 17 : 0, log_print(LOG_ERROR, "%s, connect fail\r\n", "f"));
        log_print(LOG_INFO, "%s, again in %d s\r\n", "g", i);
        log_print(LOG_WARN, "%s, refused\r\n", "h");
        log_print(LOG_INFO, "%s, same progress\r\n", "g"); // below WARN: never collapsed
    }
    log_print(LOG_FATAL, "%s, connect fail\r\n", "f"); // another level: another line
    log_close();
    std::vector<std::string> want = {"[ERROR] f, connect fail", "[INFO] g, again in 0 s",
                                     "[WARN] h, refused", "[INFO] g, same progress"};
    for (int i = 1; i < 5; i++) {
        want.push_back("[INFO] g, again in " + std::to_string(i) + " s");
        want.push_back("[INFO] g, same progress");
    }
    want.push_back("[FATAL] f, connect fail");
    // Nothing is lost at close: the pending counts are written.
    want.push_back("[ERROR] f, connect fail ... repeated 4 times");
    want.push_back("[WARN] h, refused ... repeated 4 times");
    EXPECT_EQ(want, log_lines(dir + "/r-1.log"));
}

TEST_F(LogTest, CollapseWindowAndSlotsAreBounded)
{
    const int window_ms = 400;
    log_set_collapse(LOG_ERROR, window_ms);
    ASSERT_EQ(0, log_init((dir + "/w.log").c_str()));
    // Once the window has passed, the count comes out before the line is
    // written again, so a steady state still shows up in the log.
    for (int i = 0; i < 3; i++)
        log_print(LOG_ERROR, "%s, down\r\n", "a");
    tk_sleep_ms(window_ms + 200); // time is the input: past the window
    log_print(LOG_ERROR, "%s, down\r\n", "a");
    log_print(LOG_ERROR, "%s, down\r\n", "a");
    // More distinct texts than slots: the oldest gives its slot up, its
    // count written first.
    for (int t = 0; t < 17; t++) {
        log_print(LOG_ERROR, "%s, text %d\r\n", "b", t);
        log_print(LOG_ERROR, "%s, text %d\r\n", "b", t);
    }
    std::vector<std::string> got = log_lines(dir + "/w-1.log");
    log_close();
    std::vector<std::string> want = {"[ERROR] a, down", "[ERROR] a, down ... repeated 2 times",
                                     "[ERROR] a, down"};
    for (int t = 0; t < 15; t++)
        want.push_back("[ERROR] b, text " + std::to_string(t));
    want.push_back("[ERROR] a, down ... repeated 1 times");
    want.push_back("[ERROR] b, text 15");
    want.push_back("[ERROR] b, text 0 ... repeated 1 times");
    want.push_back("[ERROR] b, text 16");
    EXPECT_EQ(want, got);
    // The counts still pending came out at close, oldest line first.
    std::vector<std::string> all = log_lines(dir + "/w-1.log");
    ASSERT_EQ(got.size() + 16, all.size());
    for (int t = 0; t < 16; t++)
        EXPECT_EQ("[ERROR] b, text " + std::to_string(t + 1) + " ... repeated 1 times",
                  all[got.size() + t]);
}

TEST_F(LogTest, ConcurrentRepeatsAreAllCounted)
{
    log_set_collapse(LOG_WARN, 60000);
    log_set_max_size(1); // counts written across a rotation too
    ASSERT_EQ(0, log_init((dir + "/mc.log").c_str()));
    pthread_t t[4];
    for (int i = 0; i < 4; i++)
        pthread_create(&t[i], nullptr, writer_thread, (void *)(intptr_t)i);
    for (auto &th : t)
        pthread_join(th, nullptr);
    log_close();
    EXPECT_TRUE(tk_exists(dir + "/mc-2.log"));
    // Every line each thread wrote is in the files, once or in a count.
    std::regex line(R"(\[ERROR\] w, ([0-3]) ([a-d]{200})( \.\.\. repeated (\d+) times)?)");
    int per_thread[4] = {0, 0, 0, 0};
    for (int f = 1; f <= 3; f++) {
        for (const std::string &l : log_lines(dir + "/mc-" + std::to_string(f) + ".log")) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, line)) << l;
            per_thread[m[1].str()[0] - '0'] += m[4].matched ? std::stoi(m[4].str()) : 1;
        }
    }
    for (int n : per_thread)
        EXPECT_EQ(500, n);
}
