// The trace's own printer to standard output, the callback until the log registers its.
#include <cstdio>
#include <cstdint>

#include "vpl_string.h"
#include "vpl_th.h"
#include "vpl_time.h"
#include "vplex_trace.h"
#include "vplex_trace_internal.h"

namespace {

// Appends to the line, failing the process when the part before the message does not fit
// (a message is never cut, but the prefix has to fit in the buffer).
void appendPrefix(char* buf, unsigned long& currMsgLen, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void appendPrefix(char* buf, unsigned long& currMsgLen, const char* fmt, ...) {
    const unsigned long MSG_BUF_LEN = VPLTRACE_MSG_BUF_LEN;
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(buf + currMsgLen, MSG_BUF_LEN - currMsgLen, fmt, args);
    va_end(args);
    if (n > 0) currMsgLen += static_cast<unsigned long>(n);
    ASSERT_GREATER(MSG_BUF_LEN, currMsgLen, "%lu");
}

}  // namespace

extern "C" void VPLTrace_vprintf(int level, const char* sourceFilePath, int line, const char* functionName,
                                 bool appendNewline, int grpNum, int subGrp, const char* fmt, va_list args) {
    const vplex_trace::Settings& settings = vplex_trace::compiledSettings();
    vplex_trace::ensureInit();

    char buf[VPLTRACE_MSG_BUF_LEN];
    unsigned long len = 0;
    buf[0] = '\0';
    if (settings.showTime) {
        const VPLTime_t now = VPLTime_GetMonotonicTime();
        appendPrefix(buf, len, "%04llu.%06u", static_cast<unsigned long long>(now / VPLTIME_SECOND),
                     static_cast<unsigned>(now % VPLTIME_SECOND));
    }
    appendPrefix(buf, len, "%s", vplex_trace::levelText(level));
    appendPrefix(buf, len, "%s%d,", vplex_trace::groupName(grpNum), subGrp);
    if (settings.showThread) {
        appendPrefix(buf, len, "%p|", reinterpret_cast<void*>(static_cast<uintptr_t>(VPLThread_Self())));
    }
    if (sourceFilePath != nullptr) {
        appendPrefix(buf, len, "%s:%d:", sourceFilePath + VPLString_LastSlash(sourceFilePath) + 1, line);
    }
    if (settings.showFunction && functionName != nullptr) appendPrefix(buf, len, "%s|", functionName);
    appendPrefix(buf, len, " ");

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
