// The assertion-failure routine of every module.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "vplex_assert.h"
#include "vplex_trace.h"

// Prints the failed assertion to standard output, repeats it through the trace, then aborts the
// process, so it does not return to its caller.
extern "C" void VPLStack_Trace(const char* file, const char* func, int line, const char* fmt, ...) {
    if (file == nullptr) file = "*";
    va_list args;
    va_start(args, fmt);

    if (func != nullptr) {
        printf("ASSERTION FAILED: %s:%s:%d:\n", file, func, line);
    } else {
        printf("ASSERTION FAILED: %s:%d:\n", file, line);
    }
    // Printing uses up a list, so it gets a copy and args stays whole for VPLTrace_VTrace.
    va_list copy;
    va_copy(copy, args);
    vprintf(fmt, copy);
    va_end(copy);
    printf("\n");

    VPLTrace_Trace(VPLTRACE_LEVEL_ALL, file, line, func, true, VPLTRACE_GRP_VPL, 0, "ASSERTION FAILED!");
    VPLTrace_VTrace(VPLTRACE_LEVEL_ALL, file, line, func, true, VPLTRACE_GRP_VPL, 0, fmt, args);
    va_end(args);

    printf("(Backtrace support disabled.)\n");
    VPLTrace_Trace(VPLTRACE_LEVEL_ALL, __FILE__, __LINE__, "VPLStack_Trace", true, VPLTRACE_GRP_VPL, 0,
                   "(Backtrace support disabled.)");
    // abort need not flush buffered output, so the text could be lost without this.
    fflush(stdout);
    abort();
}
