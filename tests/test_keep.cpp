// Unit tests of the housekeeper: which names are a stream's recordings,
// and label values in the status file.
#include <gtest/gtest.h>

#include <string.h>

#include "core/ckp_keep.h"

static time_t local_time(int y, int mo, int d, int h, int mi, int s)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

TEST(Keep, RecordingNames)
{
    const time_t t0 = local_time(2024, 5, 1, 12, 30, 59);
    const struct {
        const char *name, *host, *ext;
        bool match, idx;
    } cases[] = {
        {"10.0.0.5_2024_05_01_12_30_59_123.avi", "10.0.0.5", "avi", true, false},
        {"10.0.0.5_2024_05_01_12_30_59_2147483647.avi", "10.0.0.5", "avi", true, false},
        {"10.0.0.5_2024_05_01_12_30_59_123.avi.idx", "10.0.0.5", "avi", true, true},
        {"10.0.0.5_2024_05_01_12_30_59_123_7.avi", "10.0.0.5", "avi", true, false},
        {"10.0.0.5_2024_05_01_12_30_59_123_99.mp4", "10.0.0.5", "mp4", true, false},
        {"fe80--1_2024_05_01_12_30_59_123.ts", "fe80--1", "ts", true, false},
        {"_2024_05_01_12_30_59_123.avi", "", "avi", true, false}, // host too long for a name
        // Other hosts, formats and files beside the recordings.
        {"10.0.0.6_2024_05_01_12_30_59_123.avi", "10.0.0.5", "avi", false, false},
        {"10.0.0.50_2024_05_01_12_30_59_123.avi", "10.0.0.5", "avi", false, false},
        {"x10.0.0.5_2024_05_01_12_30_59_123.avi", "10.0.0.5", "avi", false, false},
        {"10.0.0.5_2024_05_01_12_30_59_123.mp4", "10.0.0.5", "avi", false, false},
        {"10.0.0.5_2024_05_01_12_30_59_123.avi.bak", "10.0.0.5", "avi", false, false},
        {"10.0.0.5_2024_05_01_12_30_59_123.avix", "10.0.0.5", "avi", false, false},
        {"10.0.0.5_2024_05_01_12_30_59_123.mp4.idx", "10.0.0.5", "avi", false, false},
        {"10.0.0.5_2024_05_01_12_30_59_123", "10.0.0.5", "mp4", false, false}, // a rewrite's temp
        {"10.0.0.5_2024_05_01_12_30_59.avi", "10.0.0.5", "avi", false, false},
        {"10.0.0.5_2024_05_01_12_30_59_12.avi", "10.0.0.5", "avi", false, false},
        {"10.0.0.5_2024_05_01_12_30_59_12345678901.avi", "10.0.0.5", "avi", false, false},
        {"10.0.0.5_2024_05_01_12_30_59_123_0.avi", "10.0.0.5", "avi", false, false},
        {"10.0.0.5_2024_05_01_12_30_59_123_100.avi", "10.0.0.5", "avi", false, false},
        {"10.0.0.5_2024_13_01_12_30_59_123.avi", "10.0.0.5", "avi", false, false},
        {"10.0.0.5_2024_5_01_12_30_59_123.avi", "10.0.0.5", "avi", false, false},
        {"10.0.0.5_2024_05_01_12_30_59_123.avi ", "10.0.0.5", "avi", false, false},
        {"10.0.0.5_notes.avi", "10.0.0.5", "avi", false, false},
        {"10.0.0.5", "10.0.0.5", "avi", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        time_t stamp = 0;
        bool idx = !c.idx;
        EXPECT_EQ(c.match, keep_match_name(c.name, c.host, c.ext, &stamp, &idx));
        if (c.match) {
            EXPECT_EQ(t0, stamp);
            EXPECT_EQ(c.idx, idx);
        }
    }
}

TEST(Keep, LabelValuesEscaped)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"/srv/rec", "/srv/rec"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"a\nb", "a\\nb"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[32];
        ASSERT_TRUE(keep_escape_label(c.in, out, sizeof(out)));
        EXPECT_STREQ(c.out, out);
    }
    char small[4];
    EXPECT_FALSE(keep_escape_label("a\"b", small, sizeof(small))); // 5 bytes with its NUL
    EXPECT_STREQ("", small);
    EXPECT_TRUE(keep_escape_label("abc", small, sizeof(small)));
}
