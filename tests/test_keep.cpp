// Unit tests of the housekeeper: which names are a stream's recordings,
// how they are kept in a set's list, when a folder is read again, and
// label values in the status file.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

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
        {"10.0.0.5_2024_05_01_12_30_59_9999999999.avi", "10.0.0.5", "avi", true, false},
        {"10.0.0.5_2024_05_01_12_30_59_0000000123_42.avi.idx", "10.0.0.5", "avi", true, true},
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
            // The list keeps the name as its parts: it must come back as written.
            KEEP_FILE f;
            ASSERT_TRUE(keep_parse_name(c.name, c.host, c.ext, &f));
            EXPECT_EQ(c.idx ? KEEP_F_IDX : KEEP_F_MAIN, (int)f.flags);
            char back[256];
            ASSERT_TRUE(keep_file_name(&f, c.host, c.ext, c.idx, back, sizeof(back)));
            EXPECT_STREQ(c.name, back);
            EXPECT_FALSE(keep_file_name(&f, c.host, c.ext, c.idx, back, strlen(c.name)));
        }
    }
}

// A set's list runs oldest first by the stamp, then the number as drawn,
// then a name taken twice in one second; a side file is its recording.
TEST(Keep, ListOrder)
{
    const char *in_order[] = {
        "cam_2023_12_31_23_59_59_999.avi",
        "cam_2024_01_01_00_00_00_007.avi",
        "cam_2024_01_01_00_00_00_0007.avi",
        "cam_2024_01_01_00_00_00_123.avi",
        "cam_2024_01_01_00_00_00_123_1.avi",
        "cam_2024_01_01_00_00_00_123_2.avi",
        "cam_2024_01_01_00_00_00_124.avi",
        "cam_2024_01_01_00_00_01_100.avi",
        "cam_2024_01_01_00_01_00_100.avi",
        "cam_2024_01_01_01_00_00_100.avi",
        "cam_2024_01_02_00_00_00_100.avi",
        "cam_2024_02_01_00_00_00_100.avi",
        "cam_2025_01_01_00_00_00_100.avi",
    };
    const size_t n = sizeof(in_order) / sizeof(in_order[0]);
    std::vector<KEEP_FILE> files(n);
    for (size_t i = 0; i < n; i++)
        ASSERT_TRUE(keep_parse_name(in_order[i], "cam", "avi", &files[i])) << in_order[i];
    for (size_t i = 0; i < n; i++) {
        for (size_t j = 0; j < n; j++) {
            int c = keep_file_cmp(&files[i], &files[j]);
            EXPECT_EQ(i < j ? -1 : i > j ? 1 : 0, c < 0 ? -1 : c > 0 ? 1 : 0)
                << in_order[i] << " against " << in_order[j];
        }
    }
    KEEP_FILE idx;
    ASSERT_TRUE(keep_parse_name("cam_2024_01_01_00_00_00_123.avi.idx", "cam", "avi", &idx));
    EXPECT_EQ(0, keep_file_cmp(&idx, &files[3]));
}

// A folder is read at start, then again only when its modification time
// moved (or a file castkeep opened went unseen), and not sooner than its
// size allows.
TEST(Keep, FolderReadAgain)
{
    const struct {
        bool read_done, changed;
        uint32_t entries, since_ms;
        bool due;
    } cases[] = {
        {false, false, 0, 0, true},                                 // never read
        {false, true, 100000, 0, true},
        {true, false, 10, 3600000, false},                          // unchanged, however long
        {true, false, 100000, 3600000, false},
        {true, true, 10, KEEP_RESCAN_FEW_MS - 1, false},            // changed, read too recently
        {true, true, 10, KEEP_RESCAN_FEW_MS, true},
        {true, true, KEEP_RESCAN_FEW, KEEP_RESCAN_FEW_MS, true},
        {true, true, KEEP_RESCAN_FEW + 1, KEEP_RESCAN_FEW_MS, false}, // a large folder waits
        {true, true, 100000, KEEP_RESCAN_MS - 1, false},
        {true, true, 100000, KEEP_RESCAN_MS, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.due, keep_read_due(c.read_done, c.changed, c.entries, c.since_ms))
            << c.read_done << " " << c.changed << " " << c.entries << " " << c.since_ms;
    }
    EXPECT_GE(KEEP_RESCAN_MS, 60000); // a large folder: minutes between reads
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
