// The log: start, printing, formatting and configuration.
#include "log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log_internal.h"
#include "vpl_fs.h"
#include "vpl_string.h"
#include "vpl_th.h"
#include "vplex_assert.h"
#include "vplex_trace.h"

namespace zqe_log {

namespace {

constexpr const char* kLevelTags[LOG_NUM_LEVELS] = {
    " TRACE ", " DBG   ", " INFO  ", "!!WRN!!", "##ERR##", "##CRITICAL##", " ALWAYS",
};

// Most lines fit here; longer ones are formatted again on the heap.
constexpr size_t kStackLineSize = 256;
constexpr char kCutMark[] = "...";

// A line produced while this thread is already writing one (a report from a failing
// write) is written once more at most, so that a failing destination cannot recurse.
constexpr int kMaxEmitDepth = 2;

thread_local LockSide t_held = LockSide::kNone;
thread_local int t_emitDepth = 0;
// A thread's kernel id does not change: one system call per thread, not per line.
thread_local const uint64_t t_threadId = VPLThread_GetNativeId();

// Never destroyed: threads and exit handlers may log until the process is gone.
alignas(LogState) unsigned char g_stateStorage[sizeof(LogState)];

const char* baseName(const char* path) {
    if (path == nullptr) return "*";
    return path + VPLString_LastSlash(path) + 1;
}

// One formatted line: in the stack buffer, or on the heap when longer.
class Line {
public:
    Line() = default;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    void format(const VPLTime_CalendarTime_t& when, int level, const char* sourceFile, int line,
                const char* function, const char* fmt, va_list args);
    const char* data() const { return heap_ ? heap_.get() : stack_; }
    size_t size() const { return len_; }

private:
    // "%02d:%02d:%02d.%06u%s|%llu|%s:%d:%s| " of time, tag, thread, file, line and
    // function, written like snprintf (at most size - 1 bytes and a NUL; the result is the
    // full length). By hand: it is the hot part of every line.
    int formatPrefix(char* buf, size_t size) const {
        PrefixWriter out(buf, size);
        out.number(now_.hour, 2);
        out.text(":", 1);
        out.number(now_.min, 2);
        out.text(":", 1);
        out.number(now_.sec, 2);
        out.text(".", 1);
        out.unsignedNumber(static_cast<unsigned>(now_.usec), 6);
        out.text(kLevelTags[level_]);
        out.text("|", 1);
        out.unsignedNumber(threadId_, 1);
        out.text("|", 1);
        out.text(file_);
        out.text(":", 1);
        out.number(line_, 1);
        out.text(":", 1);
        out.text(function_);
        out.text("| ", 2);
        return out.finish();
    }

    class PrefixWriter {
    public:
        PrefixWriter(char* buf, size_t size) : buf_(size > 0 ? buf : nullptr), room_(size > 0 ? size - 1 : 0) {}
        void text(const char* s) { text(s, strlen(s)); }
        void text(const char* s, size_t n) {
            if (len_ < room_) memcpy(buf_ + len_, s, n < room_ - len_ ? n : room_ - len_);
            len_ += n;
        }
        // Decimal, zero-padded to `width` digits.
        void unsignedNumber(uint64_t v, int width) {
            char digits[24];
            int i = sizeof digits;
            do {
                digits[--i] = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v != 0);
            while (static_cast<int>(sizeof digits) - i < width) digits[--i] = '0';
            text(digits + i, sizeof digits - i);
        }
        // As %0<width>d: a minus sign counts in the width.
        void number(int v, int width) {
            if (v >= 0) return unsignedNumber(static_cast<uint64_t>(v), width);
            text("-", 1);
            unsignedNumber(static_cast<uint64_t>(-static_cast<int64_t>(v)), width - 1);
        }
        int finish() {
            if (buf_ != nullptr) buf_[len_ < room_ ? len_ : room_] = '\0';
            return static_cast<int>(len_);
        }

    private:
        char* buf_;
        size_t room_;
        size_t len_ = 0;
    };

    struct FreeDeleter {
        void operator()(char* p) const { free(p); }
    };

    VPLTime_CalendarTime_t now_{};
    int level_ = 0;
    uint64_t threadId_ = 0;
    const char* file_ = nullptr;
    int line_ = 0;
    const char* function_ = nullptr;
    char stack_[kStackLineSize];
    std::unique_ptr<char, FreeDeleter> heap_;
    size_t len_ = 0;
};

void Line::format(const VPLTime_CalendarTime_t& when, int level, const char* sourceFile, int line,
                  const char* function, const char* fmt, va_list args) {
    now_ = when;
    level_ = level;
    threadId_ = t_threadId;
    file_ = baseName(sourceFile);
    line_ = line;
    function_ = function != nullptr ? function : "<n/a>";

    va_list copy;
    const int prefixLen = formatPrefix(stack_, sizeof stack_);
    const size_t prefix = prefixLen > 0 ? static_cast<size_t>(prefixLen) : 0;
    int msgLen;
    va_copy(copy, args);
    if (prefix < sizeof stack_) {
        msgLen = vsnprintf(stack_ + prefix, sizeof stack_ - prefix, fmt, copy);
    } else {
        msgLen = vsnprintf(nullptr, 0, fmt, copy);
    }
    va_end(copy);
    const size_t total = prefix + (msgLen > 0 ? static_cast<size_t>(msgLen) : 0);

    if (total < sizeof stack_) {
        len_ = total;
    } else {
        const LOGLineAllocator_t allocator = state().allocator.load(std::memory_order_relaxed);
        heap_.reset(static_cast<char*>(allocator != nullptr ? allocator(total + 1) : malloc(total + 1)));
        if (heap_) {
            const int prefix2 = formatPrefix(heap_.get(), total + 1);
            va_copy(copy, args);
            const int msgLen2 = prefix2 >= 0 && static_cast<size_t>(prefix2) <= total
                                    ? vsnprintf(heap_.get() + prefix2, total + 1 - prefix2, fmt, copy)
                                    : 0;
            va_end(copy);
            const size_t total2 = static_cast<size_t>(prefix2 > 0 ? prefix2 : 0) +
                                  static_cast<size_t>(msgLen2 > 0 ? msgLen2 : 0);
            ASSERT_EQUAL(total, total2, "%zu");
            len_ = total;
        } else {
            // The stack buffer holds the first 255 bytes: keep 252 of them and mark the cut.
            len_ = sizeof stack_ - 1;
            memcpy(stack_ + len_ - (sizeof kCutMark - 1), kCutMark, sizeof kCutMark - 1);
        }
    }
    // The buffers have one byte beyond the text (for the NUL); the line feed takes it.
    char* buf = heap_ ? heap_.get() : stack_;
    if (len_ == 0 || buf[len_ - 1] != '\n') buf[len_++] = '\n';
}

void writeLine(LogState& s, const char* data, size_t len) {
    (void)VPLFile_Write(STDOUT_FILENO, data, len);
    if (!s.fileOutput.load(std::memory_order_relaxed)) return;
    for (const std::unique_ptr<SpecialLogFile>& special : s.specials) {
        if (special->full.load(std::memory_order_relaxed)) continue;
        VPLFS_stat_t st;
        if (VPLFS_FStat(special->fd, &st) != VPL_OK || st.size >= special->maxSize) {
            special->full.store(true, std::memory_order_relaxed);
            continue;
        }
        (void)VPLFile_Write(special->fd, data, len);
    }
    if (s.fd >= 0) {
        const ssize_t written = VPLFile_Write(s.fd, data, len);
        if (written > 0) s.fileBytes.fetch_add(static_cast<uint64_t>(written), std::memory_order_relaxed);
    }
}

// Starts the log with the given name and data folder unless it is started. Returns
// whether this call started it.
bool start(const char* programNameOrPath, const char* appDataPath) {
    LogState& s = state();
    {
        WriteLockHold hold(s);
        if (s.initialised.load(std::memory_order_relaxed)) return false;
        s.name = programNameOrPath != nullptr ? std::string(baseName(programNameOrPath)).substr(0, LOG_MAX_NAME_LEN)
                                              : "null";
        s.root = appDataPath != nullptr ? std::string(appDataPath) + "/logs" : std::string();
        s.day = -1;
        s.initialised.store(true, std::memory_order_release);
    }
    VPLTrace_Init(LOGTraceCallback);
    return true;
}

void ensureInit() {
    if (state().initialised.load(std::memory_order_acquire)) return;
    if (start(nullptr, nullptr)) {
        LOG_WARN("NOTE: Please call LOGInit() before other any log functions to avoid race conditions!");
    }
}

// The current file's size from its status; 0 when there is no file or no status.
uint64_t currentFileSize(LogState& s, bool* statFailed) {
    *statFailed = false;
    if (s.fd < 0) return 0;
    VPLFS_stat_t st;
    if (VPLFS_FStat(s.fd, &st) != VPL_OK) {
        *statFailed = true;
        return 0;
    }
    s.fileBytes.store(st.size, std::memory_order_relaxed);
    return st.size;
}

// Rolls when due. Called with the read side held; returns with the read side held. The
// roll itself needs the write side, and of several threads that find it due only the
// first rolls: the others find it no longer due.
void rollIfDue(LogState& s, const VPLTime_CalendarTime_t& today) {
    if (s.root.empty()) return;
    const uint64_t knownSize = s.fd >= 0 ? s.fileBytes.load(std::memory_order_relaxed) : 0;
    if (!rollDue(s, today.day, knownSize)) return;

    unlock(s);
    lockWrite(s);
    bool statFailed;
    const uint64_t size = currentFileSize(s, &statFailed);
    if (s.fd < 0) {
        emit(LOG_LEVEL_ERROR, __FILE__, __LINE__, "log_redirect", "Invalid log file fd of (%s).", s.path.c_str());
    } else if (statFailed) {
        emit(LOG_LEVEL_WARN, __FILE__, __LINE__, "log_redirect", "Failed to stat (%s).", s.path.c_str());
    }
    if (rollDue(s, today.day, size)) rollLogFile(s);
    unlock(s);
    lockRead(s);
}

void printV(int level, const char* sourceFile, int line, const char* function, const char* fmt, va_list args) {
    if (level < 0 || level >= LOG_NUM_LEVELS) return;
    LogState& s = state();
    if (!s.levelEnabled[level].load(std::memory_order_relaxed)) return;
    ensureInit();
    if (heldSide() != LockSide::kNone) {
        // Produced from inside the log on this thread: the lock is already ours.
        emitV(level, sourceFile, line, function, fmt, args);
        return;
    }
    lockRead(s);
    VPLTime_CalendarTime_t when;
    now(&when);
    rollIfDue(s, when);
    emitAt(when, level, sourceFile, line, function, fmt, args);
    unlock(s);
}

}  // namespace

LogState& state() {
    static LogState* const s = new (g_stateStorage) LogState();
    return *s;
}

void lockRead(LogState& s) {
    (void)VPLSlimRWLock_LockRead(&s.lock);
    t_held = LockSide::kRead;
}

void lockWrite(LogState& s) {
    (void)VPLSlimRWLock_LockWrite(&s.lock);
    t_held = LockSide::kWrite;
}

void unlock(LogState& s) {
    if (t_held == LockSide::kRead) {
        (void)VPLSlimRWLock_UnlockRead(&s.lock);
    } else if (t_held == LockSide::kWrite) {
        (void)VPLSlimRWLock_UnlockWrite(&s.lock);
    }
    t_held = LockSide::kNone;
}

LockSide heldSide() { return t_held; }

void now(VPLTime_CalendarTime_t* out) {
    const LOGCalendarClock_t clock = state().clock.load(std::memory_order_acquire);
    if (clock != nullptr) {
        clock(out);
    } else {
        VPLTime_GetCalendarTimeLocal(out);
    }
}

void emitAt(const VPLTime_CalendarTime_t& when, int level, const char* sourceFile, int line, const char* function,
            const char* fmt, va_list args) {
    if (t_emitDepth >= kMaxEmitDepth) return;
    ++t_emitDepth;
    Line formatted;
    formatted.format(when, level, sourceFile, line, function, fmt, args);
    writeLine(state(), formatted.data(), formatted.size());
    --t_emitDepth;
}

void emitV(int level, const char* sourceFile, int line, const char* function, const char* fmt, va_list args) {
    VPLTime_CalendarTime_t when;
    now(&when);
    emitAt(when, level, sourceFile, line, function, fmt, args);
}

void emit(int level, const char* sourceFile, int line, const char* function, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    emitV(level, sourceFile, line, function, fmt, args);
    va_end(args);
}

}  // namespace zqe_log

using zqe_log::LogState;
using zqe_log::state;
using zqe_log::WriteLockHold;

extern "C" {

void LOGInit(const char* programNameOrPath, const char* appDataPath) {
    if (!zqe_log::start(programNameOrPath, appDataPath)) {
        LOG_WARN("LOGInit() was called more than once; ignoring new values");
    }
}

void LOGPrint(LOGLevel level, const char* sourceFile, int line, const char* function, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    zqe_log::printV(level, sourceFile, line, function, fmt, args);
    va_end(args);
}

void LOGSetLevelEnabled(LOGLevel level, bool enabled) {
    zqe_log::ensureInit();
    if (level < 0 || level >= LOG_NUM_LEVELS) return;
    LogState& s = state();
    WriteLockHold hold(s);
    s.levelEnabled[level].store(enabled, std::memory_order_relaxed);
}

void LOGSetMaxTotalSize(uint64_t maxTotalSize) {
    LogState& s = state();
    if (!s.initialised.load(std::memory_order_acquire)) return;
    WriteLockHold hold(s);
    if (maxTotalSize == 0) {
        s.maxTotalSize = 0;
        s.maxFiles = LOG_UNLIMITED_SIZE_MAX_FILES;
    } else {
        if (maxTotalSize < LOG_MIN_MAX_TOTAL_SIZE) maxTotalSize = LOG_MIN_MAX_TOTAL_SIZE;
        s.maxTotalSize = maxTotalSize;
        s.maxFiles = maxTotalSize / LOG_FILE_ROLL_SIZE;
    }
}

bool LOGSetFileOutput(bool enabled) { return state().fileOutput.exchange(enabled, std::memory_order_relaxed); }

void LOGTraceCallback(int level, const char* sourceFile, int line, const char* function, bool /*appendNewline*/,
                      int /*grpNum*/, int /*subGrp*/, const char* fmt, va_list args) {
    int logLevel;
    switch (level) {
    case VPLTRACE_LEVEL_ALL: logLevel = LOG_LEVEL_ALWAYS; break;
    case VPLTRACE_LEVEL_DEFAULT: logLevel = LOG_LEVEL_CRITICAL; break;
    case VPLTRACE_LEVEL_ERROR: logLevel = LOG_LEVEL_ERROR; break;
    case VPLTRACE_LEVEL_WARN: logLevel = LOG_LEVEL_WARN; break;
    case VPLTRACE_LEVEL_INFO: logLevel = LOG_LEVEL_INFO; break;
    case VPLTRACE_LEVEL_FINE:
    case VPLTRACE_LEVEL_FINER: logLevel = LOG_LEVEL_DEBUG; break;
    case VPLTRACE_LEVEL_FINEST: logLevel = LOG_LEVEL_TRACE; break;
    default: logLevel = LOG_LEVEL_CRITICAL; break;
    }
    zqe_log::printV(logLevel, sourceFile, line, function, fmt, args);
}

void LOG_SetCalendarClockForTest(LOGCalendarClock_t clock) { state().clock.store(clock, std::memory_order_release); }

void LOG_SetLineAllocatorForTest(LOGLineAllocator_t allocator) {
    state().allocator.store(allocator, std::memory_order_release);
}

}  // extern "C"
