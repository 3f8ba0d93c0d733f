// The log: start, printing, formatting and configuration.
#include "log.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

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

// The log level a trace line of `traceLevel` is written at (LOGTraceCallback).
int logLevelOfTrace(int traceLevel) {
    switch (traceLevel) {
    case VPLTRACE_LEVEL_ALL: return LOG_LEVEL_ALWAYS;
    case VPLTRACE_LEVEL_DEFAULT: return LOG_LEVEL_CRITICAL;
    case VPLTRACE_LEVEL_ERROR: return LOG_LEVEL_ERROR;
    case VPLTRACE_LEVEL_WARN: return LOG_LEVEL_WARN;
    case VPLTRACE_LEVEL_INFO: return LOG_LEVEL_INFO;
    case VPLTRACE_LEVEL_FINE:
    case VPLTRACE_LEVEL_FINER: return LOG_LEVEL_DEBUG;
    case VPLTRACE_LEVEL_FINEST: return LOG_LEVEL_TRACE;
    default: return LOG_LEVEL_CRITICAL;
    }
}

// Tells the trace which of its levels the log writes, so that it does not hand over (nor
// format) the lines of a level that is off. Called whenever a level changes. REQUIRES: the
// write side held.
void tellTraceKeptLevels(LogState& s) {
    unsigned mask = 0;
    for (int level = VPLTRACE_LEVEL_DEBUG; level <= VPLTRACE_LEVEL_OFF; ++level) {
        if (s.levelEnabled[logLevelOfTrace(level)].load(std::memory_order_relaxed))
            mask |= 1u << (level - VPLTRACE_LEVEL_DEBUG);
    }
    VPLTrace_SetKeptLevels(LOGTraceCallback, mask);
}

thread_local LockSide t_held = LockSide::kNone;
thread_local int t_emitDepth = 0;
// A thread's kernel id does not change: one system call per thread, not per line, and
// its digits are written once.
struct ThreadIdText {
    uint64_t id;
    char digits[24];
    size_t len;
    ThreadIdText() : id(VPLThread_GetNativeId()) {
        char reversed[24];
        size_t n = 0;
        uint64_t v = id;
        do {
            reversed[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        for (len = 0; len < n; ++len) digits[len] = reversed[n - 1 - len];
    }
};
thread_local const ThreadIdText t_threadId;

// Never destroyed: threads and exit handlers may log until the process is gone.
alignas(LogState) unsigned char g_stateStorage[sizeof(LogState)];

const char* baseName(const char* path) {
    if (path == nullptr) return "*";
    return path + VPLString_LastSlash(path) + 1;
}

constexpr std::array<size_t, LOG_NUM_LEVELS> kLevelTagLengths = [] {
    std::array<size_t, LOG_NUM_LEVELS> lengths{};
    for (int level = 0; level < LOG_NUM_LEVELS; ++level) lengths[level] = std::char_traits<char>::length(kLevelTags[level]);
    return lengths;
}();

// Escaping of messages: every control character (bytes below 0x20, and 0x7f) becomes a
// visible escape, so no text that a caller passes on, however it reached the caller, can
// start a line of its own or move a terminal's cursor. Other bytes stay as they are.
constexpr size_t kMaxEscape = 4;  // "\xHH"

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whether the message needs no escape: no control character, except one line feed at its
// very end (the line's own end).
bool isPlain(const char* s, size_t n) {
    if (n > 0 && s[n - 1] == '\n') --n;
    // Eight bytes at a time: a byte below 0x20, or one equal to 0x7f, sets its high bit in
    // `low` or `del` (bytes of 0x80 and above never do, so UTF-8 passes).
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, s + i, 8);
        const uint64_t low = (w - 0x20 * kOnes) & ~w & kHigh;
        const uint64_t x = w ^ (0x7f * kOnes);
        const uint64_t del = (x - kOnes) & ~x & kHigh;
        if ((low | del) != 0) return false;
    }
    for (; i < n; ++i) {
        if (isControl(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// Writes the escaped form of s[0..n) to `out`, at most `room` bytes, never splitting an
// escape or a UTF-8 sequence. Returns the bytes written; *used receives the input bytes
// they stand for.
size_t escapeInto(char* out, size_t room, const char* s, size_t n, size_t* used) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t o = 0;
    size_t i = 0;
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        char piece[kMaxEscape];
        size_t len = 1;
        if (!isControl(c)) {
            piece[0] = static_cast<char>(c);
        } else if (c == '\n' || c == '\r' || c == '\t') {
            piece[0] = '\\';
            piece[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
            len = 2;
        } else {
            piece[0] = '\\';
            piece[1] = 'x';
            piece[2] = kHex[c >> 4];
            piece[3] = kHex[c & 0xf];
            len = 4;
        }
        if (o + len > room) break;
        memcpy(out + o, piece, len);
        o += len;
    }
    if (i < n) {
        // Cut: leave out the start of a character whose continuation did not fit.
        for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k) {
            --i;
            --o;
        }
    }
    *used = i;
    return o;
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
        const size_t fileLen = strlen(file_);
        const size_t functionLen = strlen(function_);
        char lineDigits[12];
        const size_t lineLen = line_ >= 0 ? decimal(static_cast<uint32_t>(line_), lineDigits) : 0;
        const size_t total = 15 + kLevelTagLengths[level_] + 1 + threadId_->len + 1 + fileLen + 1 + lineLen + 1 +
                             functionLen + 2;
        const bool usual = now_.hour >= 0 && now_.hour < 100 && now_.min >= 0 && now_.min < 100 && now_.sec >= 0 &&
                           now_.sec < 100 && now_.usec >= 0 && now_.usec < 1000000 && line_ >= 0;
        if (!usual || total >= size) return formatPrefixChecked(buf, size);
        // The usual case, written straight into a buffer known to be large enough.
        char* p = buf;
        p = twoDigits(p, now_.hour);
        *p++ = ':';
        p = twoDigits(p, now_.min);
        *p++ = ':';
        p = twoDigits(p, now_.sec);
        *p++ = '.';
        const int usec = now_.usec;
        p = twoDigits(p, usec / 10000);
        p = twoDigits(p, usec / 100 % 100);
        p = twoDigits(p, usec % 100);
        p = put(p, kLevelTags[level_], kLevelTagLengths[level_]);
        *p++ = '|';
        p = put(p, threadId_->digits, threadId_->len);
        *p++ = '|';
        p = put(p, file_, fileLen);
        *p++ = ':';
        p = put(p, lineDigits, lineLen);
        *p++ = ':';
        p = put(p, function_, functionLen);
        *p++ = '|';
        *p++ = ' ';
        *p = '\0';
        return static_cast<int>(total);
    }

    static char* twoDigits(char* p, int v) {
        p[0] = static_cast<char>('0' + v / 10);
        p[1] = static_cast<char>('0' + v % 10);
        return p + 2;
    }
    static char* put(char* p, const char* s, size_t n) {
        memcpy(p, s, n);
        return p + n;
    }
    static size_t decimal(uint32_t v, char* out) {
        char reversed[12];
        size_t n = 0;
        do {
            reversed[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        for (size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
        return n;
    }

    // The same prefix for any field values and buffer size.
    int formatPrefixChecked(char* buf, size_t size) const {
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
        out.text(threadId_->digits, threadId_->len);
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

    void formatEscaped(size_t prefix, size_t raw, const char* fmt, va_list args);
    void cutInStack(size_t prefix, size_t raw);

    VPLTime_CalendarTime_t now_{};
    int level_ = 0;
    const ThreadIdText* threadId_ = nullptr;
    const char* file_ = nullptr;
    int line_ = 0;
    const char* function_ = nullptr;
    char stack_[kStackLineSize];
    std::unique_ptr<char, VPLFreeDeleter> heap_;
    size_t len_ = 0;
};

// The note that ends a message cut at LOG_MAX_MESSAGE_LEN, with the input bytes left out.
constexpr char kCutNoteFormat[] = "...[%zu more bytes]";
constexpr size_t kCutNoteMax = sizeof kCutNoteFormat + 20;

void Line::format(const VPLTime_CalendarTime_t& when, int level, const char* sourceFile, int line,
                  const char* function, const char* fmt, va_list args) {
    now_ = when;
    level_ = level;
    threadId_ = &t_threadId;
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
    const size_t raw = msgLen > 0 ? static_cast<size_t>(msgLen) : 0;

    if (prefix + raw < sizeof stack_ && isPlain(stack_ + prefix, raw)) {
        len_ = prefix + raw;  // most lines: formatted once, nothing to escape
    } else {
        formatEscaped(prefix, raw, fmt, args);
    }
    // The buffers have one byte beyond the text (for the NUL); the line feed takes it.
    char* buf = heap_ ? heap_.get() : stack_;
    if (len_ == 0 || buf[len_ - 1] != '\n') buf[len_++] = '\n';
}

// A line that is long or holds control characters: one heap buffer for the line and,
// when the message did not fit in the stack, its raw text at the end. The message is
// escaped and cut at LOG_MAX_MESSAGE_LEN bytes, so one line never carries more.
void Line::formatEscaped(size_t prefix, size_t raw, const char* fmt, va_list args) {
    const bool rawInStack = prefix + raw < sizeof stack_;
    // Raw bytes that can show, and a few beyond, so a cut can see the character it splits.
    const size_t kept = raw < LOG_MAX_MESSAGE_LEN + kMaxEscape ? raw : LOG_MAX_MESSAGE_LEN + kMaxEscape;
    const size_t escapedMax = kept * kMaxEscape < LOG_MAX_MESSAGE_LEN ? kept * kMaxEscape : LOG_MAX_MESSAGE_LEN;
    const size_t lineRoom = prefix + escapedMax + kCutNoteMax + 2;  // line feed and NUL
    const size_t size = lineRoom + (rawInStack ? 0 : kept + 1);
    const LOGLineAllocator_t allocator = state().allocator.load(std::memory_order_relaxed);
    heap_.reset(static_cast<char*>(allocator != nullptr ? allocator(size) : malloc(size)));
    if (!heap_) return cutInStack(prefix, raw);

    char* line = heap_.get();
    // A prefix longer than the stack buffer leaves the raw text only in the heap copy.
    const char* text = rawInStack ? stack_ + prefix : nullptr;
    if (!rawInStack) {
        char* rawText = line + lineRoom;
        va_list copy;
        va_copy(copy, args);
        const int again = vsnprintf(rawText, kept + 1, fmt, copy);
        va_end(copy);
        ASSERT_EQUAL(raw, static_cast<size_t>(again > 0 ? again : 0), "%zu");
        text = rawText;
    }
    const int prefix2 = formatPrefix(line, lineRoom);
    ASSERT_EQUAL(prefix, static_cast<size_t>(prefix2 > 0 ? prefix2 : 0), "%zu");

    // The message's own final line feed ends the line; any other is escaped.
    const size_t content = raw > 0 && kept == raw && text[raw - 1] == '\n' ? raw - 1 : raw;
    size_t used = 0;
    len_ = prefix + escapeInto(line + prefix, LOG_MAX_MESSAGE_LEN, text, kept < content ? kept : content, &used);
    if (used < content) len_ += snprintf(line + len_, kCutNoteMax, kCutNoteFormat, content - used);
}

// No memory for the line: it is cut to 255 bytes, the last three "...".
void Line::cutInStack(size_t prefix, size_t raw) {
    constexpr size_t kRoom = sizeof stack_ - 1;
    if (prefix + sizeof kCutMark > kRoom) {
        len_ = kRoom;
        memcpy(stack_ + len_ - (sizeof kCutMark - 1), kCutMark, sizeof kCutMark - 1);
        return;
    }
    // The stack holds the message's first bytes (all of it when it fits).
    char text[kStackLineSize];
    const size_t held = raw < kRoom - prefix ? raw : kRoom - prefix;
    memcpy(text, stack_ + prefix, held);
    const size_t content = held == raw && raw > 0 && text[raw - 1] == '\n' ? raw - 1 : raw;
    const size_t n = held < content ? held : content;
    size_t used = 0;
    size_t out = escapeInto(stack_ + prefix, kRoom - prefix, text, n, &used);
    if (used < content) {
        out = escapeInto(stack_ + prefix, kRoom - prefix - (sizeof kCutMark - 1), text, n, &used);
        memcpy(stack_ + prefix + out, kCutMark, sizeof kCutMark - 1);
        out += sizeof kCutMark - 1;
    }
    len_ = prefix + out;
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
        // The file is open for appending, where a positioned write appends too on this
        // system; unlike write(2) it does not take the lock of the shared file position,
        // which all printing threads would queue on.
        const ssize_t written = VPLFile_WriteAt(s.fd, data, len, 0);
        if (written > 0) s.fileBytes.fetch_add(static_cast<uint64_t>(written), std::memory_order_relaxed);
    }
}

// Starts the log with the given name and data folder unless it is started (or, for
// LOGInit, reset by a test since). Returns whether this call started it.
bool start(const char* programNameOrPath, const char* appDataPath, bool fromLOGInit) {
    LogState& s = state();
    bool first;
    {
        WriteLockHold hold(s);
        first = !s.initialised.load(std::memory_order_relaxed);
        if (!first && !(fromLOGInit && s.nextInitTakesEffect)) return false;
        s.nextInitTakesEffect = false;
        s.name = programNameOrPath != nullptr ? std::string(baseName(programNameOrPath)).substr(0, LOG_MAX_NAME_LEN)
                                              : "null";
        s.root = appDataPath != nullptr ? std::string(appDataPath) + "/logs" : std::string();
        s.day = -1;
        s.initialised.store(true, std::memory_order_release);
    }
    // The trace is the process's and keeps pointing here after a reset.
    if (first) {
        VPLTrace_Init(LOGTraceCallback);
        WriteLockHold hold(s);
        tellTraceKeptLevels(s);
    }
    return true;
}

void ensureInit() {
    if (state().initialised.load(std::memory_order_acquire)) return;
    if (start(nullptr, nullptr, false)) {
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
    // No side was held for a moment: a test's LOG_ResetForTest may have taken the files
    // away meanwhile (and a roll now would make a folder at "/null").
    if (!s.root.empty()) {
        bool statFailed;
        const uint64_t size = currentFileSize(s, &statFailed);
        if (s.fd < 0) {
            emit(LOG_LEVEL_ERROR, __FILE__, __LINE__, "log_redirect", "Invalid log file fd of (%s).", s.path.c_str());
        } else if (statFailed) {
            emit(LOG_LEVEL_WARN, __FILE__, __LINE__, "log_redirect", "Failed to stat (%s).", s.path.c_str());
        }
        if (rollDue(s, today.day, size)) rollLogFile(s);
    }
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
        return;
    }
    // Local calendar fields change only at whole seconds (time-zone transitions too), so
    // each thread converts a second once, not every line of it.
    struct SecondFields {
        int64_t second = INT64_MIN;
        VPLTime_CalendarTime_t fields{};
    };
    thread_local SecondFields cache;
    const VPLTime_t wall = VPLTime_GetWallClockTime();
    const time_t second = static_cast<time_t>(wall / VPLTIME_SECOND);
    if (cache.second != static_cast<int64_t>(second)) {
        struct tm tm {};
        localtime_r(&second, &tm);
        cache.fields.year = tm.tm_year + 1900;
        cache.fields.month = tm.tm_mon + 1;
        cache.fields.day = tm.tm_mday;
        cache.fields.hour = tm.tm_hour;
        cache.fields.min = tm.tm_min;
        cache.fields.sec = tm.tm_sec;
        cache.second = second;
    }
    *out = cache.fields;
    out->usec = static_cast<int>(wall % VPLTIME_SECOND);
    out->msec = out->usec / static_cast<int>(VPLTIME_MILLISECOND);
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
    if (!zqe_log::start(programNameOrPath, appDataPath, true)) {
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
    zqe_log::tellTraceKeptLevels(s);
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
    zqe_log::printV(zqe_log::logLevelOfTrace(level), sourceFile, line, function, fmt, args);
}

void LOG_SetCalendarClockForTest(LOGCalendarClock_t clock) { state().clock.store(clock, std::memory_order_release); }

void LOG_SetLineAllocatorForTest(LOGLineAllocator_t allocator) {
    state().allocator.store(allocator, std::memory_order_release);
}

bool LOG_ResetForTest(void) {
    // The write side waits for the lines being written; this thread taking it while it
    // holds a side already would wait for itself.
    if (zqe_log::heldSide() != zqe_log::LockSide::kNone) return false;
    LogState& s = state();
    WriteLockHold hold(s);
    // Started stays set: a line before the next LOGInit must not start the log itself
    // (that start would take the place of the LOGInit to come).
    if (!s.initialised.load(std::memory_order_relaxed)) return true;
    zqe_log::closeLogFiles(s);
    s.name = "null";
    s.root.clear();
    s.path.clear();
    s.day = -1;
    s.maxTotalSize = LOG_DEFAULT_MAX_TOTAL_SIZE;
    s.maxFiles = LOG_DEFAULT_MAX_FILES;
    s.fileOutput.store(true, std::memory_order_relaxed);
    for (int level = 0; level < LOG_NUM_LEVELS; ++level) {
        s.levelEnabled[level].store(zqe_log::levelEnabledAtStart(level), std::memory_order_relaxed);
    }
    zqe_log::tellTraceKeptLevels(s);
    s.nextInitTakesEffect = true;
    return true;
}

}  // extern "C"
