// The log's process-wide state and the steps shared by its sources. Private to the log.
#ifndef ZQE_LOG_INTERNAL_H
#define ZQE_LOG_INTERNAL_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log.h"
#include "vpl_th.h"
#include "vpl_time.h"

namespace zqe_log {

struct SpecialLogFile {
    uint32_t maxSize = 0;
    int fd = -1;
    std::string path;
    // Set by printing threads, which share the read side of the lock.
    std::atomic<bool> full{false};
};

// TRACE and DEBUG are off at process start, the other levels on.
constexpr bool levelEnabledAtStart(int level) { return level >= LOG_LEVEL_INFO; }

// Everything below `lock` is guarded by it unless it is atomic. Level switches, the file
// output switch and the seams are atomic because they are read without the lock.
struct LogState {
    VPLSlimRWLock__t lock = VPLSLIMRWLOCK_INIT;
    std::atomic<bool> initialised{false};
    bool nextInitTakesEffect = false;  // set by LOG_ResetForTest, taken by the next LOGInit
    std::string name = "null";
    std::string root;  // empty: no files at all
    std::atomic<bool> levelEnabled[LOG_NUM_LEVELS] = {
        levelEnabledAtStart(0), levelEnabledAtStart(1), levelEnabledAtStart(2), levelEnabledAtStart(3),
        levelEnabledAtStart(4), levelEnabledAtStart(5), levelEnabledAtStart(6)};
    static_assert(LOG_NUM_LEVELS == 7, "one initialiser per level");
    std::atomic<bool> fileOutput{true};
    uint64_t maxTotalSize = LOG_DEFAULT_MAX_TOTAL_SIZE;  // 0: no byte limit
    uint64_t maxFiles = LOG_DEFAULT_MAX_FILES;
    int fd = -1;       // current log file
    // Bytes in the current file: its size when opened plus what the log appended since.
    // Printing threads decide on a roll by size from it, without a status call per line;
    // the roll itself reads the real size.
    std::atomic<uint64_t> fileBytes{0};
    std::string path;  // its path (the last one tried)
    int day = -1;      // day of the month it was opened; -1: open at the first line
    std::vector<std::unique_ptr<SpecialLogFile>> specials;  // oldest first
    std::atomic<LOGCalendarClock_t> clock{nullptr};
    std::atomic<LOGLineAllocator_t> allocator{nullptr};
};

// The state, alive for the whole process (never destroyed, so threads and exit handlers
// may log until the very end).
LogState& state();

// The log's lock, with a per-thread note of the side this thread holds, so that a line
// produced while the log itself holds the lock (a platform report from a failing file
// call, an assertion) is written without taking it again.
enum class LockSide { kNone, kRead, kWrite };
void lockRead(LogState& s);
void lockWrite(LogState& s);
void unlock(LogState& s);
LockSide heldSide();

// Holds the write side for a scope.
class WriteLockHold {
public:
    explicit WriteLockHold(LogState& s) : s_(s) { lockWrite(s_); }
    ~WriteLockHold() { unlock(s_); }
    WriteLockHold(const WriteLockHold&) = delete;
    WriteLockHold& operator=(const WriteLockHold&) = delete;

private:
    LogState& s_;
};

// The current calendar time from the clock seam or local time.
void now(VPLTime_CalendarTime_t* out);

// Formats one line and writes it to standard output, the special logs and the log file.
// The caller holds one side of the lock; nothing here takes it or looks at the level
// switches.
void emitAt(const VPLTime_CalendarTime_t& when, int level, const char* sourceFile, int line, const char* function,
            const char* fmt, va_list args);
void emitV(int level, const char* sourceFile, int line, const char* function, const char* fmt, va_list args);
void emit(int level, const char* sourceFile, int line, const char* function, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Whether the current log file is due to roll, given today's day and its size.
bool rollDue(const LogState& s, int today, uint64_t size);

// Rolls to a new log file and purges at most one old one. Write side held.
void rollLogFile(LogState& s);

// Closes and forgets every special log. Write side held.
void closeSpecialLogs(LogState& s);
// Closes the log file and every special log. Write side held.
void closeLogFiles(LogState& s);

}  // namespace zqe_log

#endif
