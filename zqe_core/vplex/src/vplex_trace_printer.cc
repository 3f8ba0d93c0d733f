// The trace's own printer to standard output, the callback until the log registers its.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vpl_string.h"
#include "vpl_th.h"
#include "vpl_time.h"
#include "vplex_trace.h"
#include "vplex_trace_internal.h"

namespace {

// The line's prefix, built piece by piece without a printf call per field (every trace
// line pays for it). The process fails when the prefix does not fit in the buffer (a
// message is never cut, but the prefix has to fit).
class Prefix {
public:
    explicit Prefix(char* buf) : buf_(buf) {}

    void text(const char* s) {
        const size_t n = strlen(s);
        if (len_ + n < VPLTRACE_MSG_BUF_LEN) memcpy(buf_ + len_, s, n);
        len_ += n;
    }
    // As %0<width>llu.
    void decimal(unsigned long long v, int width = 1) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n < width) digits[n++] = '0';
        while (n > 0) put(digits[--n]);
    }
    // As %d.
    void signedDecimal(int v) {
        if (v < 0) put('-');
        decimal(v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v));
    }
    // As %p.
    void pointer(uintptr_t v) {
        if (v == 0) return text("(nil)");
        static constexpr char kHex[] = "0123456789abcdef";
        char digits[2 * sizeof v];
        int n = 0;
        for (; v != 0; v >>= 4) digits[n++] = kHex[v & 0xf];
        put('0');
        put('x');
        while (n > 0) put(digits[--n]);
    }
    // The prefix's length; stops the process when it did not fit.
    unsigned long finish() {
        const unsigned long MSG_BUF_LEN = VPLTRACE_MSG_BUF_LEN;
        const unsigned long currMsgLen = len_;
        ASSERT_GREATER(MSG_BUF_LEN, currMsgLen, "%lu");
        buf_[len_] = '\0';
        return len_;
    }

private:
    void put(char c) {
        if (len_ < VPLTRACE_MSG_BUF_LEN - 1) buf_[len_] = c;
        ++len_;
    }

    char* buf_;
    unsigned long len_ = 0;
};

}  // namespace

extern "C" void VPLTrace_vprintf(int level, const char* sourceFilePath, int line, const char* functionName,
                                 bool appendNewline, int grpNum, int subGrp, const char* fmt, va_list args) {
    const vplex_trace::Settings& settings = vplex_trace::compiledSettings();
    vplex_trace::ensureInit();

    char buf[VPLTRACE_MSG_BUF_LEN];
    Prefix prefix(buf);
    if (settings.showTime) {
        const VPLTime_t now = VPLTime_GetMonotonicTime();
        prefix.decimal(static_cast<unsigned long long>(now / VPLTIME_SECOND), 4);
        prefix.text(".");
        prefix.decimal(static_cast<unsigned long long>(now % VPLTIME_SECOND), 6);
    }
    prefix.text(vplex_trace::levelText(level));
    prefix.text(vplex_trace::groupName(grpNum));
    prefix.signedDecimal(subGrp);
    prefix.text(",");
    if (settings.showThread) {
        prefix.pointer(static_cast<uintptr_t>(VPLThread_Self()));
        prefix.text("|");
    }
    if (sourceFilePath != nullptr) {
        prefix.text(sourceFilePath + VPLString_LastSlash(sourceFilePath) + 1);
        prefix.text(":");
        prefix.signedDecimal(line);
        prefix.text(":");
    }
    if (settings.showFunction && functionName != nullptr) {
        prefix.text(functionName);
        prefix.text("|");
    }
    prefix.text(" ");
    const unsigned long len = prefix.finish();

    va_list copy;
    va_copy(copy, args);
    const int msgLen = vsnprintf(buf + len, sizeof buf - len, fmt, copy);
    va_end(copy);

    flockfile(stdout);
    if (msgLen >= 0 && len + static_cast<unsigned long>(msgLen) < sizeof buf) {
        // The line feed goes where the NUL is: at position 767 at the latest.
        size_t total = len + static_cast<size_t>(msgLen);
        if (appendNewline) buf[total++] = '\n';
        fwrite(buf, 1, total, stdout);
    } else {
        // Too long for the buffer: the prefix, then the message formatted straight out,
        // so that nothing is cut.
        fwrite(buf, 1, len, stdout);
        va_copy(copy, args);
        vfprintf(stdout, fmt, copy);
        va_end(copy);
        if (appendNewline) fputc('\n', stdout);
    }
    fflush(stdout);
    funlockfile(stdout);
}
