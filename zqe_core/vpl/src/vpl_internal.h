// Private helpers shared by the platform layer's sources.
#ifndef ZQE_VPL_INTERNAL_H
#define ZQE_VPL_INTERNAL_H

#include <stdarg.h>
#include <time.h>

#include <atomic>

#include "vpl_th.h"
#include "vpl_time.h"

#if __has_include("vplex_assert.h")
#include "vplex_assert.h"
#else
// The trace's assertion routine; it prints the failure and stops the process.
extern "C" void VPLStack_Trace(const char* file, const char* func, int line, const char* fmt, ...)
    __attribute__((noreturn, format(printf, 4, 5)));
#endif

namespace vpl_internal {

// Units of VPLTime_t, which counts microseconds.
constexpr VPLTime_t kUsPerMs = vpl::kMillisecond;
constexpr VPLTime_t kUsPerSec = vpl::kSecond;
constexpr VPLTime_t kNsPerUs = 1000;

// Stops the process through the C library's assertion failure, after `message` was
// reported at error level. For programming errors that must not run on.
[[noreturn]] void fatal(const char* message, const char* file, int line, const char* func);

// The absolute CLOCK_MONOTONIC deadline `timeout` microseconds from now, saturated at
// {0x7FFFFFFF, 999999999} when the sum passes the largest signed 32-bit second count.
// False when the clock cannot be read.
bool monotonicDeadline(VPLTime_t timeout, struct timespec* deadline);

// vsnprintf into a new malloc'd text of exactly the needed length plus one; null when
// allocation or formatting fails. The caller frees it. Leaves `ap` unusable.
char* vmallocPrintf(const char* format, va_list ap);

inline bool isLive(const VPLMutex__t* mutex)
{
    return mutex != nullptr && mutex->isInitialized == VPL_MARKER_LIVE;
}

// The owner field is read by threads that do not hold the native mutex (to see whether
// they own it already), so every access goes through an atomic view. Only the owner
// writes its own handle there, so a thread sees itself as owner only when it truly is.
inline std::atomic_ref<VPLThread__t> ownerOf(VPLMutex__t* mutex)
{
    return std::atomic_ref<VPLThread__t>(mutex->owner);
}

inline VPLThread__t loadOwner(const VPLMutex__t* mutex)
{
    return ownerOf(const_cast<VPLMutex__t*>(mutex)).load(std::memory_order_relaxed);
}

}  // namespace vpl_internal

#endif
