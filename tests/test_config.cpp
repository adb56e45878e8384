// Tests of the configuration reader.
#include <gtest/gtest.h>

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
