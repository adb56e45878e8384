// Tests of the rotating log file.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <regex>
#include <string>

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
        log_close();
        log_set_level(LOG_ERROR);
        log_set_max_size(1024);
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
