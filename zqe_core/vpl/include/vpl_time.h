// Clocks of the platform layer: wall clock and monotonic clock in microseconds, and the
// split of a wall-clock time into calendar fields.
#ifndef ZQE_VPL_TIME_H
#define ZQE_VPL_TIME_H

#include <stdint.h>

// Microseconds, used for points in time and for durations alike.
typedef uint64_t VPLTime_t;

// Units of VPLTime_t, for C and C++ alike: durations are written as multiples of them
// (5 * VPLTIME_SECOND), never as bare powers of ten.
#define VPLTIME_MILLISECOND ((VPLTime_t)1000)
#define VPLTIME_SECOND ((VPLTime_t)1000000)

// All bits set. As a duration: no time-out (wait forever). As a deadline: no deadline.
#define VPLTIME_INVALID ((VPLTime_t)UINT64_MAX)

// Calendar fields of a time. `usec` is the whole sub-second part (0..999999), not only
// the part below the millisecond.
typedef struct {
    int year;   // full year, e.g. 2014
    int month;  // 1..12
    int day;    // day of month, 1..31
    int hour;   // 0..23
    int min;    // 0..59
    int sec;    // 0..60
    int msec;   // 0..999
    int usec;   // 0..999999
} VPLTime_CalendarTime_t;

#ifdef __cplusplus
extern "C" {
#endif

// Wall-clock time in microseconds since 1970-01-01 00:00 UTC. It may step backwards when
// the system clock is set. Thread-safe.
VPLTime_t VPLTime_GetWallClockTime(void);

// Microseconds elapsed since the first call of this function in the process; the first
// call returns 0 and records the base. Read from CLOCK_MONOTONIC, so it never goes back
// when the wall clock is changed. Thread-safe (the base is recorded once, atomically).
VPLTime_t VPLTime_GetMonotonicTime(void);

// Splits a wall-clock time (microseconds since 1970) into UTC calendar fields
// (msec = sub-second microseconds / 1000). A null `out` does nothing. Thread-safe.
void VPLTime_ConvertToCalendarTimeUtc(VPLTime_t time, VPLTime_CalendarTime_t* out);

// The current wall-clock time as local-time calendar fields; the time stamp of every log
// line. A null `out` does nothing. Thread-safe.
void VPLTime_GetCalendarTimeLocal(VPLTime_CalendarTime_t* out);

// Test seam: replaces the source of VPLTime_GetWallClockTime with `source`, or restores
// the system clock when `source` is null. Waits of conditions and semaphores do not read
// the wall clock, so a test can step it without ending or stretching a wait. Thread-safe;
// `source` must stay callable until it is replaced.
void VPLTime_SetWallClockSourceForTest(VPLTime_t (*source)(void));

#ifdef __cplusplus
}

// The same units as typed constants, for C++ code that prefers them to the macros.
namespace vpl {
inline constexpr VPLTime_t kMillisecond = VPLTIME_MILLISECOND;
inline constexpr VPLTime_t kSecond = VPLTIME_SECOND;
}  // namespace vpl
#endif

#endif
