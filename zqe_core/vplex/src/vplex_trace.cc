// The trace: start, the produce-or-not decision, the hand-off to the callback, hex dumps
// and the platform report callback.
#include "vplex_trace.h"

#include <atomic>
#include <cstdio>

#include "vpl_plat.h"
#include "vpl_time.h"
#include "vplex_trace_internal.h"

namespace {

// Decides whether a trace line is produced and passes it to the one registered callback. The trace
// starts once, through VPLTrace_Init or, failing that, through ensureInit on first use; claimInit
// picks the single winner. VPLTrace_Trace packs its arguments for VPLTrace_VTrace, which asks
// VPLTrace_On about the compiled settings and VPLTrace_Kept about the callback's mask before the
// hand-off. Hex dumps and platform reports take the same path. The shared state is three atomics,
// so tracing needs no lock here.
std::atomic<bool> g_initialised{false};
// Never null: it begins as the built-in printer and startTrace stores only a non-null callback, so
// VPLTrace_VTrace can call it unchecked.
std::atomic<VPLTrace_LogCallback_t> g_callback{VPLTrace_vprintf};
// One bit per level, bit 0 for VPLTRACE_LEVEL_DEBUG; all bits are set until the callback narrows
// them.
std::atomic<unsigned> g_keptLevels{~0u};

constexpr int kBytesPerRow = 16;

// The first caller initialises; every other caller (concurrent ones included) returns
// false and changes nothing.
bool claimInit() {
    bool expected = false;
    return g_initialised.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

// Runs once, in the thread that won claimInit. The flag is already set by then, so the log lines
// below do not start the trace again.
void startTrace(VPLTrace_LogCallback_t callback) {
    // The process's monotonic time starts here.
    (void)VPLTime_GetMonotonicTime();
    // Stored before the first log line, so that the start time goes to the caller's callback.
    if (callback != nullptr) g_callback.store(callback, std::memory_order_release);

    VPLTime_CalendarTime_t now{};
    VPLTime_GetCalendarTimeLocal(&now);
    VPLTRACE_LOG_ALWAYS(VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_TRACE,
                        "VPLex trace start time: %d/%02d/%02d %02d:%02d:%02d.%03d", now.year,
                        now.month, now.day, now.hour, now.min, now.sec, now.msec);
    if (callback == nullptr) {
        VPLTRACE_LOG_ALWAYS(VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_TRACE, "No VPLex log file (stdout only)");
    }
    VPL_SetReportCallback(vplDebugCallback);
}

// Both numbers later index arrays in the settings, and the sub-group is also a shift count, so
// they are checked before effectiveLevel sees them.
void checkGroup(int grpNum, int subGrp) {
    if (grpNum < 0 || grpNum >= VPLTRACE_NUM_GROUPS || subGrp < 0 || subGrp >= VPLTRACE_NUM_SUBGROUPS) {
        FAILED_ASSERT("Bad group/subgroup: %d/%d", grpNum, subGrp);
    }
}

}  // namespace

void vplex_trace::ensureInit() {
    // The usual path on each call: one atomic load. A thread that loses claimInit goes on without
    // waiting for startTrace to finish.
    if (g_initialised.load(std::memory_order_acquire)) return;
    if (claimInit()) {
        fputs("NOTE: it is recommended that you call VPLTrace_Init() before using other VPLTrace functions!\n",
              stderr);
        startTrace(nullptr);
    }
}

using vplex_trace::ensureInit;

extern "C" {

void VPLTrace_Init(VPLTrace_LogCallback_t callback) {
    if (claimInit()) {
        startTrace(callback);
        return;
    }
    // Null stands for the built-in printer, so it compares equal when no callback was set. A late
    // call reports itself but leaves the callback as it is.
    const VPLTrace_LogCallback_t asked = callback != nullptr ? callback : VPLTrace_vprintf;
    if (asked != g_callback.load(std::memory_order_acquire)) {
        VPLTRACE_LOG_ERR(VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_TRACE,
                         "VPLTrace_Init was already called, and the logCallback is different!");
    } else {
        VPLTRACE_LOG_WARN(VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_TRACE, "VPLTrace_Init was already called");
    }
}

int VPLTrace_GetLevel(int grpNum, int subGrp) {
    ensureInit();
    // An out-of-range group would index past the settings: refuse it as VPLTrace_On does.
    checkGroup(grpNum, subGrp);
    return vplex_trace::effectiveLevel(vplex_trace::compiledSettings(), grpNum, subGrp);
}

int VPLTrace_On(int level, int grpNum, int subGrp) {
    ensureInit();
    checkGroup(grpNum, subGrp);
    if (level > VPLTRACE_LEVEL_OFF) level = VPLTRACE_LEVEL_OFF;
    // These two levels ignore the settings, even a disabled group; only the kept mask can still
    // drop them.
    if (level == VPLTRACE_LEVEL_ALL || level == VPLTRACE_LEVEL_DEBUG) return 1;
    // Started and checked above: not VPLTrace_GetLevel, which would do both again on
    // every trace call.
    const int effective = vplex_trace::effectiveLevel(vplex_trace::compiledSettings(), grpNum, subGrp);
    // With an effective level of 3, a message of level 3 passes and one of level 4 does not. An
    // effective level of OFF must be tested apart, since as a number it would let every level
    // through.
    return (effective != VPLTRACE_LEVEL_OFF && level <= effective) ? 1 : 0;
}

void VPLTrace_SetKeptLevels(VPLTrace_LogCallback_t callback, unsigned mask) {
    // Only the callback now in use may set the mask; a call for another one, or for null, is
    // ignored.
    if (callback == nullptr || callback != g_callback.load(std::memory_order_acquire)) return;
    g_keptLevels.store(mask, std::memory_order_relaxed);
}

int VPLTrace_Kept(int level) {
    // A level outside the mask's range has no bit, and shifting by its offset would be invalid, so
    // it counts as kept.
    if (level < VPLTRACE_LEVEL_DEBUG || level > VPLTRACE_LEVEL_OFF) return 1;
    return static_cast<int>((g_keptLevels.load(std::memory_order_relaxed) >> (level - VPLTRACE_LEVEL_DEBUG)) & 1u);
}

void VPLTrace_VTrace(int level, const char* sourceFilePath, int line, const char* functionName,
                     bool appendNewline, int grpNum, int subGrp, const char* fmt, va_list args) {
    if (!VPLTrace_On(level, grpNum, subGrp) || !VPLTrace_Kept(level)) return;
    const VPLTrace_LogCallback_t callback = g_callback.load(std::memory_order_acquire);
    // The callback consumes args; the caller may afterwards only end the list, and must pass a
    // copy if it needs the arguments again.
    callback(level, sourceFilePath, line, functionName != nullptr ? functionName : "<n/a>", appendNewline,
             grpNum, subGrp, fmt, args);
}

void VPLTrace_Trace(int level, const char* sourceFilePath, int line, const char* functionName,
                    bool appendNewline, int grpNum, int subGrp, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    VPLTrace_VTrace(level, sourceFilePath, line, functionName, appendNewline, grpNum, subGrp, fmt, args);
    va_end(args);
}

void VPLTrace_DumpBuf(int level, const char* sourceFilePath, int line, const char* functionName,
                      bool appendNewline, int grpNum, int subGrp, const void* data, size_t len) {
    // Tested before the loop, so a dump that is switched off costs no formatting.
    if (len == 0 || !VPLTrace_On(level, grpNum, subGrp) || !VPLTrace_Kept(level)) return;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t rowStart = 0; rowStart < len; rowStart += kBytesPerRow) {
        // 20 bytes make two rows, of 16 and 4; the second pads 12 hex columns with three blanks
        // each to keep the text column aligned.
        const size_t rowLen = (len - rowStart < kBytesPerRow) ? len - rowStart : kBytesPerRow;
        // Address, 16 hex columns, the blank, 16 characters.
        char row[32 + kBytesPerRow * 3 + 1 + kBytesPerRow + 1];
        int pos = snprintf(row, sizeof row, "%10p ", static_cast<const void*>(bytes + rowStart));
        if (pos < 0 || static_cast<size_t>(pos) >= sizeof row) pos = 0;
        for (size_t i = 0; i < kBytesPerRow; ++i) {
            if (i < rowLen) {
                pos += snprintf(row + pos, sizeof row - pos, " %02x", bytes[rowStart + i]);
            } else {
                pos += snprintf(row + pos, sizeof row - pos, "   ");
            }
        }
        row[pos++] = ' ';
        for (size_t i = 0; i < rowLen; ++i) {
            // Printable in the C locale, whatever locale the process runs in.
            const unsigned char c = bytes[rowStart + i] & 0x7F;
            row[pos++] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
        }
        row[pos] = '\0';
        // The row is an argument, not the format, because its text column may contain a percent
        // sign.
        VPLTrace_Trace(level, sourceFilePath, line, functionName, appendNewline, grpNum, subGrp, "%s", row);
    }
}

void vplDebugCallback(const VPL_ReportMsg_t* report) {
    if (report == nullptr) return;
    int level;
    switch (report->level) {
    case VPL_REPORT_LEVEL_ERROR: level = VPLTRACE_LEVEL_ERROR; break;
    case VPL_REPORT_LEVEL_WARNING: level = VPLTRACE_LEVEL_WARN; break;
    case VPL_REPORT_LEVEL_INFO: level = VPLTRACE_LEVEL_INFO; break;
    default:
        VPLTRACE_LOG_ERR(VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_TRACE, "Unexpected level %d", report->level);
        // An unknown report level is logged as an error, and the report itself still goes out at a
        // level that VPLTrace_On lets through.
        level = VPLTRACE_LEVEL_ALL;
        break;
    }
    VPLTrace_Trace(level, report->file, report->line, nullptr, true, VPLTRACE_GRP_VPL, 0, "%s",
                   report->msg != nullptr ? report->msg : "");
}

}  // extern "C"
