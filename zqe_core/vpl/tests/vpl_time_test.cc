/*
 * Checks the monotonic clock, the wall clock and the conversion to calendar fields, all in
 * microseconds. Tests that need a known wall time set g_fakeWall, install fakeWallClock and take
 * it out again before they end, because the source is process-wide.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "vpl_time.h"

namespace {

// Runs in a fresh process, where this is the first call of the monotonic clock.
void checkFirstMonotonicCall()
{
    VPLTime_t first = VPLTime_GetMonotonicTime();
    struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    VPLTime_t second = VPLTime_GetMonotonicTime();
    fprintf(stderr, "first %llu second %llu\n", (unsigned long long)first, (unsigned long long)second);
    // Only the exit code reaches the parent test. The pause of 2 ms must show as at least 2000
    // microseconds.
    _exit(first == 0 && second >= 2000 ? 0 : 1);
}

TEST(VplMonotonicDeathTest, FirstCallIsZeroThenGrows)
{
    // This style runs the binary afresh for the child instead of continuing a fork, so clock calls
    // made by earlier tests cannot spoil the zero.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(checkFirstMonotonicCall(), ::testing::ExitedWithCode(0), "");
}

VPLTime_t g_fakeWall = 0;
VPLTime_t fakeWallClock()
{
    return g_fakeWall;
}

TEST(VplMonotonic, IndependentOfWallClock)
{
    VPLTime_t before = VPLTime_GetMonotonicTime();
    g_fakeWall = 1000;  // a wall clock stepped back to 1970
    VPLTime_SetWallClockSourceForTest(fakeWallClock);
    // A non-fatal check on purpose of order: an ASSERT here would return early and leave the fake
    // clock installed for later tests.
    EXPECT_EQ(VPLTime_GetWallClockTime(), 1000u);
    VPLTime_t after = VPLTime_GetMonotonicTime();
    VPLTime_SetWallClockSourceForTest(nullptr);
    EXPECT_GE(after, before);
}

TEST(VplWallClock, MatchesSystemTime)
{
    VPLTime_t now = VPLTime_GetWallClockTime();
    time_t sys = time(nullptr);
    // The casts make the subtraction signed. One second of slack covers a second boundary passing
    // between the two reads.
    EXPECT_LE((time_t)(now / 1000000) - sys, 1);
    EXPECT_LE(sys - (time_t)(now / 1000000), 1);
}

TEST(VplCalendar, UtcFields)
{
    // 2014-03-05 06:07:08.123456 UTC
    VPLTime_t t = 1393999628ULL * 1000000 + 123456;
    VPLTime_CalendarTime_t cal;
    VPLTime_ConvertToCalendarTimeUtc(t, &cal);
    EXPECT_EQ(cal.year, 2014);
    EXPECT_EQ(cal.month, 3);
    EXPECT_EQ(cal.day, 5);
    EXPECT_EQ(cal.hour, 6);
    EXPECT_EQ(cal.min, 7);
    EXPECT_EQ(cal.sec, 8);
    EXPECT_EQ(cal.msec, 123);
    EXPECT_EQ(cal.usec, 123456) << "the whole sub-second part";
    // Null outputs are accepted; the test passes if both calls simply return.
    VPLTime_ConvertToCalendarTimeUtc(t, nullptr);
    VPLTime_GetCalendarTimeLocal(nullptr);
}

TEST(VplCalendar, LocalTimeFollowsTheWallClock)
{
    // The largest fraction shows that it is cut, not rounded: msec must be 999 and the second must
    // not carry over.
    g_fakeWall = 1393999628ULL * 1000000 + 999999;
    VPLTime_SetWallClockSourceForTest(fakeWallClock);
    VPLTime_CalendarTime_t cal;
    VPLTime_GetCalendarTimeLocal(&cal);
    VPLTime_SetWallClockSourceForTest(nullptr);
    time_t secs = 1393999628;
    struct tm tm;
    // The C library supplies the expected fields, so the test holds in whatever time zone it runs.
    localtime_r(&secs, &tm);
    EXPECT_EQ(cal.year, tm.tm_year + 1900);
    EXPECT_EQ(cal.hour, tm.tm_hour);
    EXPECT_EQ(cal.min, tm.tm_min);
    EXPECT_EQ(cal.msec, 999);
    EXPECT_EQ(cal.usec, 999999);
}

}  // namespace
