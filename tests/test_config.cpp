// Tests of the configuration reader.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "core/ckp_config.h"
#include "tests/testkit.h"

class ConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = tk_tempdir();
    }
    void TearDown() override
    {
        ckp_free_streams(&cfg);
        tk_rmtree(dir);
    }
    bool read(const std::string &text)
    {
        ckp_free_streams(&cfg);
        cfg = CKP_CONFIG();
        tk_write(dir + "/c.cfg", text);
        return ckp_read_config((dir + "/c.cfg").c_str(), &cfg);
    }
    std::string dir;
    CKP_CONFIG cfg = CKP_CONFIG();
};

TEST_F(ConfigTest, FullFile)
{
    ASSERT_TRUE(read("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n"
                     "<log_enable>1</log_enable><LOG_LEVEL>1</LOG_LEVEL>\n"
                     "<status_file>/run/ck/castkeep.prom\n</status_file>\n"
                     "<castkeep><url>rtsp://cam1/live</url><user>admin</user><pass> p w </pass>"
                     "<savepath>/rec/</savepath><filefmt>MP4</filefmt><framerate>25</framerate>"
                     "<recordsize>1024</recordsize><fragment>1</fragment>"
                     "<fragment_duration>2500</fragment_duration>"
                     "<reconnect_max>30</reconnect_max><keep_days>7</keep_days>"
                     "<keep_mb>500</keep_mb><min_free_mb>200</min_free_mb></castkeep>\n"
                     "<castkeep><url>\n  http://cam2/video\n</url><filefmt>mkv</filefmt>"
                     "<recordtime>600</recordtime></castkeep>\n"
                     "<castkeep><url>srt://cam3</url></castkeep>\n</config>\n"));
    EXPECT_EQ(1, cfg.log_enable);
    EXPECT_EQ(1, cfg.log_level);
    EXPECT_STREQ("/run/ck/castkeep.prom", cfg.status_file);
    ASSERT_EQ(2, cfg.stream_count);
    CKP_STREAM *a = cfg.streams;
    EXPECT_STREQ("rtsp://cam1/live", a->url);
    EXPECT_STREQ("admin", a->user);
    EXPECT_STREQ("p w ", a->pass); // leading blanks skipped, trailing kept
    EXPECT_STREQ("/rec/", a->savepath);
    EXPECT_EQ(FILEFMT_MP4, a->filefmt);
    EXPECT_EQ(25, a->framerate);
    EXPECT_EQ(1024, a->recordsize);
    EXPECT_EQ(0, a->recordtime);
    EXPECT_EQ(1, a->fragment);
    EXPECT_EQ(2500, a->fragment_duration);
    EXPECT_EQ(30, a->reconnect_max);
    EXPECT_EQ(7, a->keep_days);
    EXPECT_EQ(500, a->keep_mb);
    EXPECT_EQ(200, a->min_free_mb);
    CKP_STREAM *b = a->next;
    ASSERT_NE(nullptr, b);
    EXPECT_STREQ("http://cam2/video", b->url);
    EXPECT_EQ(FILEFMT_AVI, b->filefmt);
    EXPECT_EQ(600, b->recordtime);
    EXPECT_EQ(0, b->reconnect_max); // the default wait
    EXPECT_EQ(0, b->keep_days + b->keep_mb + b->min_free_mb); // retention off
    EXPECT_EQ(nullptr, b->next);
}

TEST_F(ConfigTest, EntriesAndValues)
{
    // Empty url is skipped and does not count; only the first run of stream
    // elements is read; log_enable keeps its low 8 bits.
    ASSERT_TRUE(read("<c><log_enable>256</log_enable>"
                     "<castkeep><url></url></castkeep>"
                     "<castkeep><url>rtsp://a/</url><framerate> +7x</framerate>"
                     "<recordsize>abc</recordsize><filefmt>ts</filefmt></castkeep>"
                     "<other/>"
                     "<castkeep><url>rtsp://late/</url></castkeep></c>"));
    EXPECT_EQ(0, cfg.log_enable);
    EXPECT_EQ(0, cfg.log_level);
    ASSERT_EQ(1, cfg.stream_count);
    EXPECT_STREQ("rtsp://a/", cfg.streams->url);
    EXPECT_EQ(7, cfg.streams->framerate);
    EXPECT_EQ(0, cfg.streams->recordsize);
    EXPECT_EQ(FILEFMT_TS, cfg.streams->filefmt);

    // Over-long texts are cut to their field.
    std::string longurl = "rtsp://" + std::string(600, 'h');
    ASSERT_TRUE(read("<c><castkeep><url>" + longurl + "</url><user>" + std::string(40, 'u') +
                     "</user></castkeep></c>"));
    EXPECT_EQ(511u, strlen(cfg.streams->url));
    EXPECT_EQ(31u, strlen(cfg.streams->user));

    ASSERT_TRUE(read("<c><log_level>3</log_level></c>"));
    EXPECT_EQ(0, cfg.stream_count);
    EXPECT_EQ(3, cfg.log_level);
}

TEST_F(ConfigTest, FileFormats)
{
    EXPECT_EQ(FILEFMT_MP4, ckp_get_file_format("Mp4"));
    EXPECT_EQ(FILEFMT_TS, ckp_get_file_format("TS"));
    EXPECT_EQ(FILEFMT_AVI, ckp_get_file_format("avi"));
    EXPECT_EQ(FILEFMT_AVI, ckp_get_file_format("flv"));
    EXPECT_EQ(FILEFMT_AVI, ckp_get_file_format(nullptr));
}

TEST_F(ConfigTest, BadFiles)
{
    EXPECT_FALSE(read(""));
    EXPECT_FALSE(read("<c><castkeep><url>x</castkeep></c>"));
    EXPECT_FALSE(read("   \n"));
    cfg = CKP_CONFIG();
    EXPECT_FALSE(ckp_read_config((dir + "/missing.cfg").c_str(), &cfg));
    EXPECT_FALSE(ckp_read_config(dir.c_str(), &cfg)); // a directory
}

// A configuration that cannot be read says why: the system's reason, or
// where the XML goes wrong.
TEST_F(ConfigTest, UnreadableFilesSayWhy)
{
    symlink("loop.cfg", (dir + "/loop.cfg").c_str());
    tk_write(dir + "/empty.cfg", "");
    tk_write(dir + "/blank.cfg", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n");
    tk_write(dir + "/bad.cfg", "<config>\n  <castkeep>\n    <url>rtsp://cam/x</uri>\n");
    const std::string r = "ckp_read_config, ";
    struct {
        const char *name;
        std::string line; // the ERROR line that says why
    } cases[] = {
        {"missing.cfg", r + "open file " + dir + "/missing.cfg failed: No such file or directory"},
        {"loop.cfg", r + "open file " + dir + "/loop.cfg failed: Too many levels of symbolic links"},
        {"", r + "cannot read " + dir + "/: Is a directory"},
        {"empty.cfg", r + "cannot read " + dir + "/empty.cfg: the file is empty"},
        {"blank.cfg", r + "cannot read " + dir + "/blank.cfg: it holds no element"},
        {"bad.cfg", "xxx_hxml_parse, err[-1] at line 3, column 22: the end tag does not close "
                    "the element open"},
    };
    std::string logdir = tk_tempdir();
    log_set_level(LOG_TRACE);
    ASSERT_EQ(0, log_init((logdir + "/c.log").c_str()));
    for (const auto &c : cases) {
        cfg = CKP_CONFIG();
        EXPECT_FALSE(ckp_read_config((dir + "/" + c.name).c_str(), &cfg)) << c.name;
    }
    log_close();
    std::string log = tk_read(logdir + "/c-1.log");
    for (const auto &c : cases) {
        EXPECT_NE(std::string::npos, log.find("[ERROR] " + c.line + "\r\n")) << c.name << "\n" << log;
    }
    tk_rmtree(logdir);
}

TEST_F(ConfigTest, MistakesAreNamed)
{
    // Each snippet sits in a root with one good stream element; every
    // mistake gives one note naming the element and the value, and the
    // setting keeps the value the reader has always made of it.
    struct Case {
        const char *root;   // elements at the root
        const char *stream; // elements in the stream element
        std::vector<std::string> notes; // pieces each note must hold, in order
        int32_t CKP_STREAM::*field;     // a setting to check, or null
        int32_t value;                  // its value
    } cases[] = {
        {"", "<recordtim>600</recordtim>", {"castkeep 1: <recordtim> \"600\": unknown"},
         &CKP_STREAM::recordtime, 0},
        {"<log_levle>1</log_levle>", "", {"<log_levle> \"1\": unknown element"}, nullptr, 0},
        {"", "<recordtime>-5</recordtime>", {"<recordtime> \"-5\": outside 0..31622400"},
         &CKP_STREAM::recordtime, -5},
        {"", "<recordtime>10min</recordtime>", {"<recordtime> \"10min\": not a whole number, read as 10"},
         &CKP_STREAM::recordtime, 10},
        {"", "<recordsize>9999999999</recordsize>", {"<recordsize> \"9999999999\": outside"},
         nullptr, 0},
        {"", "<framerate>-25</framerate>", {"<framerate> \"-25\": outside 0..1000"},
         &CKP_STREAM::framerate, -25},
        {"", "<fragment_duration>-1</fragment_duration><filefmt>mp4</filefmt>",
         {"<fragment_duration> \"-1\": outside"}, &CKP_STREAM::fragment_duration, -1},
        {"", "<reconnect_max>7200</reconnect_max>", {"<reconnect_max> \"7200\": outside 0..3600"},
         &CKP_STREAM::reconnect_max, 7200},
        {"<log_level>7</log_level>", "", {"<log_level> \"7\": outside 0..5"}, nullptr, 0},
        {"", "<filefmt>mkv</filefmt>", {"<filefmt> \"mkv\": not avi, mp4 or ts"},
         &CKP_STREAM::filefmt, FILEFMT_AVI},
        {"", "<fragment>1</fragment>", {"<fragment> \"1\": only MP4"}, &CKP_STREAM::fragment, 1},
        {"", "<savepath>/nonexistent/rec</savepath>",
         {"<savepath> \"/nonexistent/rec\": no such folder"}, nullptr, 0},
        {"", "<recordtime>5</recordtime><RecordTime>9</RecordTime>",
         {"<RecordTime> \"9\": given twice"}, &CKP_STREAM::recordtime, 5},
        {"<max_streams>0</max_streams>", "", {"<max_streams> \"0\": outside 1..64"}, nullptr, 0},
        {"", "<password>hunter2</password>", {"castkeep 1: <password> \"***\": unknown"}, nullptr,
         0},
        // Two mistakes, two lines; good values give none.
        {"<log_enable>300</log_enable>",
         "<recordtime>60</recordtime><framerate>25</framerate><filefmt>TS</filefmt><x/>",
         {"<log_enable> \"300\": outside 0..255", "castkeep 1: <x> \"\": unknown"}, nullptr, 0},
        {"", "<recordtime>60</recordtime><fragment>1</fragment><filefmt>mp4</filefmt>", {},
         &CKP_STREAM::recordtime, 60},
    };
    for (const Case &c : cases) {
        std::string text = std::string("<c>") + c.root + "<castkeep><url>rtsp://cam/</url>" +
                           c.stream + "</castkeep></c>";
        SCOPED_TRACE(text);
        ASSERT_TRUE(read(text));
        ASSERT_EQ(1, cfg.stream_count);
        ASSERT_EQ((int)c.notes.size(), cfg.note_count);
        for (size_t i = 0; i < c.notes.size(); i++) {
            EXPECT_EQ(0, strncmp(cfg.notes[i], "ckp_read_config, ", 17)) << cfg.notes[i];
            EXPECT_NE(nullptr, strstr(cfg.notes[i], c.notes[i].c_str())) << cfg.notes[i];
        }
        if (c.field != nullptr) {
            EXPECT_EQ(c.value, cfg.streams->*c.field);
        }
    }
    // A password cut to its field is named without its text.
    ASSERT_TRUE(read("<c><castkeep><url>rtsp://cam/</url><pass>" + std::string(40, 's') +
                     "</pass></castkeep></c>"));
    ASSERT_EQ(1, cfg.note_count);
    EXPECT_NE(nullptr, strstr(cfg.notes[0], "<pass> \"***\": longer than 31 characters, cut"));
    EXPECT_EQ(nullptr, strstr(cfg.notes[0], "sss"));
    // So is the password of a URL too long for its field, and a value on
    // several lines is named on one.
    ASSERT_TRUE(read("<c><castkeep><url>rtsp://admin:hunter2@cam/" + std::string(600, 'p') +
                     "</url><recordtime>1\n2</recordtime></castkeep></c>"));
    ASSERT_EQ(2, cfg.note_count);
    EXPECT_NE(nullptr, strstr(cfg.notes[0], "<url> \"rtsp://admin:***@cam/ppp"));
    EXPECT_NE(nullptr, strstr(cfg.notes[0], "\": longer than 511 characters, not recorded"));
    EXPECT_NE(nullptr, strstr(cfg.notes[1], "<recordtime> \"1 2\": not a whole number, read as 1"));
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(nullptr, strstr(cfg.notes[i], "hunter2")) << cfg.notes[i];
    // A URL is never cut (cut in its password, it named the user as the
    // host): one too long is kept, masked, to be refused at start.
    const std::string pw(520, 'k');
    const struct {
        std::string url;  // as written, the last two characters blanks or not
        bool fits;
        const char *kept; // what an entry too long holds
    } urls[] = {
        {"rtsp://admin:" + pw + "@cam/live", false, "rtsp://admin:***@cam/live"},
        {"rtsp://cam/" + std::string(500, 'x'), true, nullptr},
        {"rtsp://cam/" + std::string(499, 'x') + " \n", true, nullptr},
        {"rtsp://cam/" + std::string(501, 'x') + " \n", false, "rtsp://cam/xxx"},
    };
    for (const auto &u : urls) {
        std::string url = u.url.substr(0, u.url.find_last_not_of(" \n") + 1);
        SCOPED_TRACE(url.size());
        ASSERT_TRUE(read("<c><castkeep><url>" + u.url + "</url></castkeep></c>"));
        ASSERT_EQ(1, cfg.stream_count);
        EXPECT_EQ(u.fits ? 0 : (int)url.size(), cfg.streams->url_too_long);
        if (u.fits) {
            EXPECT_EQ(url, cfg.streams->url);
            EXPECT_EQ(0, cfg.note_count);
        } else {
            EXPECT_EQ(0, strncmp(u.kept, cfg.streams->url, strlen(u.kept)));
            EXPECT_EQ(1, cfg.note_count);
        }
        EXPECT_EQ(nullptr, strstr(cfg.streams->url, "kkk"));
    }
}

TEST_F(ConfigTest, MaxStreams)
{
    std::string streams;
    for (int i = 0; i < 70; i++)
        streams += "<castkeep><url>rtsp://cam" + std::to_string(i) + "/</url></castkeep>";
    struct {
        const char *max;   // max_streams element, or none
        int entries;       // entries read, the first ones in file order
        int notes;         // mistakes named
    } cases[] = {
        {"", 2, 68},  {"<max_streams>8</max_streams>", 8, 62},
        {"<max_streams>64</max_streams>", 64, 6},
        {"<max_streams>100</max_streams>", 64, 1 + 6},
        {"<max_streams>0</max_streams>", 1, 1 + 69},
        {"<max_streams>4294967298</max_streams>", 64, 1 + 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max);
        ASSERT_TRUE(read(std::string("<c>") + c.max + streams + "</c>"));
        EXPECT_EQ(c.entries, cfg.max_streams);
        ASSERT_EQ(c.entries, cfg.stream_count);
        CKP_STREAM *last = cfg.streams;
        while (last->next != nullptr)
            last = last->next;
        EXPECT_EQ("rtsp://cam" + std::to_string(c.entries - 1) + "/", std::string(last->url));
        EXPECT_EQ(c.notes, cfg.note_count);
        std::string first_skipped = "castkeep " + std::to_string(c.entries + 1) +
                                    ": <castkeep> \"\": more than max_streams (" +
                                    std::to_string(c.entries) + "), not recorded";
        int at = c.notes - (70 - c.entries);
        EXPECT_NE(nullptr, strstr(cfg.notes[at], first_skipped.c_str())) << cfg.notes[at];
    }
    // Stream elements after another element are not read, and say so.
    ASSERT_TRUE(read("<c><castkeep><url>rtsp://a/</url></castkeep><other>1</other>"
                     "<castkeep><url>rtsp://b/</url></castkeep></c>"));
    EXPECT_EQ(1, cfg.stream_count);
    ASSERT_EQ(2, cfg.note_count);
    EXPECT_NE(nullptr, strstr(cfg.notes[0], "<other> \"1\": unknown element, ignored"));
    EXPECT_NE(nullptr, strstr(cfg.notes[1], "castkeep 2: <castkeep> \"\": after another element"));
}
