/*
 * Reads the wall and monotonic clocks in microseconds, splits wall time into calendar fields and
 * turns time-outs into absolute deadlines. Local calendar time goes through
 * VPLTime_GetWallClockTime, so a replaced clock source affects it too, while monotonic time and
 * deadlines always read the system clock.
 */
#include "vpl_time.h"

#include <atomic>
#include <cstdint>
#include <ctime>

#include "vpl_internal.h"

using vpl_internal::kUsPerMs;
using vpl_internal::kNsPerUs;
using vpl_internal::kUsPerSec;

namespace {

constexpr uint64_t kNsPerSec = 1000000000;

std::atomic<VPLTime_t (*)(void)> s_wallClockSource{nullptr};

// Base of the monotonic time in nanoseconds; kNoBase until the first call.
constexpr uint64_t kNoBase = UINT64_MAX;
std::atomic<uint64_t> s_monotonicBaseNs{kNoBase};

VPLTime_t systemWallClock()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (VPLTime_t)ts.tv_sec * kUsPerSec + (VPLTime_t)ts.tv_nsec / kNsPerUs;
}

// Undoes the offsets of struct tm, which counts years from 1900 and months from 0. The msec field
// repeats the upper part of usec: 123456 gives 123.
void fillCalendar(const struct tm& tm, VPLTime_t time, VPLTime_CalendarTime_t* out)
{
    out->year = tm.tm_year + 1900;
    out->month = tm.tm_mon + 1;
    out->day = tm.tm_mday;
    out->hour = tm.tm_hour;
    out->min = tm.tm_min;
    out->sec = tm.tm_sec;
    out->usec = (int)(time % kUsPerSec);
    out->msec = out->usec / (int)kUsPerMs;
}

}  // namespace

extern "C" VPLTime_t VPLTime_GetWallClockTime(void)
{
    VPLTime_t (*source)(void) = s_wallClockSource.load(std::memory_order_acquire);
    return source ? source() : systemWallClock();
}

// A null source brings back the system clock.
extern "C" void VPLTime_SetWallClockSourceForTest(VPLTime_t (*source)(void))
{
    s_wallClockSource.store(source, std::memory_order_release);
}

// Counts from the first call, which returns 0. When the exchange fails, it loads the winner's
// base, which may be later than this caller's reading; the final comparison then gives 0 instead
// of wrapping round.
extern "C" VPLTime_t VPLTime_GetMonotonicTime(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t nowNs = (uint64_t)ts.tv_sec * kNsPerSec + (uint64_t)ts.tv_nsec;
    uint64_t base = s_monotonicBaseNs.load(std::memory_order_acquire);
    if (base == kNoBase) {
        // The first caller records the base; a racing caller adopts the winner's.
        if (s_monotonicBaseNs.compare_exchange_strong(base, nowNs, std::memory_order_acq_rel)) {
            return 0;
        }
    }
    return nowNs > base ? (nowNs - base) / kNsPerUs : 0;
}

extern "C" void VPLTime_ConvertToCalendarTimeUtc(VPLTime_t time, VPLTime_CalendarTime_t* out)
{
    if (out == nullptr) {
        return;
    }
    time_t secs = (time_t)(time / kUsPerSec);
    struct tm tm = {};
    gmtime_r(&secs, &tm);
    fillCalendar(tm, time, out);
}

extern "C" void VPLTime_GetCalendarTimeLocal(VPLTime_CalendarTime_t* out)
{
    if (out == nullptr) {
        return;
    }
    VPLTime_t now = VPLTime_GetWallClockTime();
    time_t secs = (time_t)(now / kUsPerSec);
    struct tm tm = {};
    localtime_r(&secs, &tm);
    fillCalendar(tm, now, out);
}

namespace vpl_internal {

// The deadline is on the raw CLOCK_MONOTONIC scale, not relative to s_monotonicBaseNs, so a wait
// must use that clock. At 10.7 s, a time-out of 1500000 gives 1200000000 ns, carried to 12 s and
// 200000000 ns.
bool monotonicDeadline(VPLTime_t timeout, struct timespec* deadline)
{
    constexpr time_t kMaxSec = 0x7FFFFFFF;
    constexpr long kMaxNsec = 999999999;
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return false;
    }
    uint64_t addSec = timeout / kUsPerSec;
    uint64_t nsec = (uint64_t)now.tv_nsec + (timeout % kUsPerSec) * kNsPerUs;
    if (nsec >= kNsPerSec) {
        nsec -= kNsPerSec;
        addSec += 1;
    }
    // Compared by subtraction, so a huge time-out is capped before the addition could overflow
    // time_t.
    if (addSec > (uint64_t)(kMaxSec - now.tv_sec)) {
        deadline->tv_sec = kMaxSec;
        deadline->tv_nsec = kMaxNsec;
    } else {
        deadline->tv_sec = now.tv_sec + (time_t)addSec;
        deadline->tv_nsec = (long)nsec;
    }
    return true;
}

}  // namespace vpl_internal
