// Tests of the OS primitives and clocks.
#include <gtest/gtest.h>
#include <time.h>

#include "base/sys_os.h"
#include "tests/testkit.h"

TEST(SysOs, NullHandles)
{
    // Enter and both waits must report -1 for a null handle; the calls without a checked result
    // only have to return without crashing.
    EXPECT_EQ(-1, sys_os_mutex_enter(nullptr));
    sys_os_mutex_leave(nullptr);
    sys_os_sig_sign(nullptr);
    sys_os_destroy_sig_mutex(nullptr);
    EXPECT_EQ(-1, sys_os_sig_wait(nullptr));
    EXPECT_EQ(-1, sys_os_sig_wait_timeout(nullptr, 10));
}

TEST(SysOs, SignalTimesOutAndWakes)
{
    SYS_HANDLE sig = sys_os_create_sig();
    ASSERT_NE(nullptr, sig);
    uint32_t t0 = sys_os_get_ms();
    EXPECT_EQ(-1, sys_os_sig_wait_timeout(sig, 1500));
    uint32_t waited = sys_os_get_ms() - t0;
    EXPECT_GE(waited, 1490u);
    EXPECT_LT(waited, 3000u);
    // Signalled before anyone waits: the signal must be kept, so the next wait returns 0 instead
    // of timing out.
    sys_os_sig_sign(sig);
    EXPECT_EQ(0, sys_os_sig_wait_timeout(sig, 1500));
    sys_os_destroy_sig_mutex(sig);
}

TEST(SysOs, ClockTimestamps)
{
    uint32_t a = get_clock_ts(90000);
    tk_sleep_ms(100);
    uint32_t b = get_clock_ts(90000);
    uint32_t d = b - a; // unsigned difference survives the 2^32 wrap
    EXPECT_GE(d, 9000u);
    // 90 ticks per ms: 100 ms give 9000, and up to 200 ms of late wake-up is allowed.
    EXPECT_LT(d, 9000u + 90u * 200);
    // One clock with sys_os_get_ms, the one that never jumps.
    uint32_t ms = sys_os_get_ms();
    uint32_t k = get_clock_ts(1000);
    // k is read after ms, so the unsigned difference stays small; in the opposite order a tick
    // between them would wrap to a huge value.
    EXPECT_LE((uint32_t)(k - ms), 2u);
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    EXPECT_LE((uint32_t)((uint32_t)(mono.tv_sec * 1000 + mono.tv_nsec / 1000000) - ms), 2u);
}

TEST(SysOs, UptimeParsing)
{
    std::string dir = tk_tempdir();
    tk_write(dir + "/up", "12345.67 999.00\n");
    EXPECT_EQ(12345u, sys_os_parse_uptime((dir + "/up").c_str()));
    tk_write(dir + "/bad", "12345\n");
    uint32_t now = (uint32_t)time(nullptr);
    // Without a second number the parser falls back to wall-clock seconds, as it does for a
    // missing file.
    EXPECT_LE(sys_os_parse_uptime((dir + "/bad").c_str()) - now, 2u);
    EXPECT_LE(sys_os_parse_uptime((dir + "/none").c_str()) - now, 2u);
    EXPECT_GT(sys_os_get_uptime(), 0u);
    tk_rmtree(dir);
}

TEST(SysOs, BoundedCopies)
{
    char buf[4];
    // Four bytes hold three characters and the terminator.
    EXPECT_STREQ("abc", str_copy(buf, sizeof(buf), "abcdef"));
    EXPECT_STREQ("ab", str_ncopy(buf, sizeof(buf), "abcdef", 2));
    EXPECT_STREQ("", str_copy(buf, sizeof(buf), nullptr));
}
