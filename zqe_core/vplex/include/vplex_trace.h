// The platform layer's trace: leveled lines with a group and a sub-group, produced or
// not according to compiled-in per-group settings, and handed to one trace callback.
//
// Until a callback is registered the trace prints its own lines to standard output
// (VPLTrace_vprintf). The daemon's log registers its callback at LOGInit, so in the
// running system every trace line, and every platform report (VPL_Report), ends up in
// the log.
//
// All functions may be called from any thread. The settings are read-only; each line is
// built in a buffer of its own call; the registered callback must itself be safe for
// concurrent calls.
#ifndef ZQE_VPLEX_TRACE_H
#define ZQE_VPLEX_TRACE_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>

#include "vpl_plat.h"
#include "vplex_assert.h"

// Trace levels. Lower is more important; ALL and DEBUG are always produced.
#define VPLTRACE_LEVEL_DEBUG   (-2)  // "***DEBUG***"
#define VPLTRACE_LEVEL_ALL     (-1)  // " ALL "
#define VPLTRACE_LEVEL_DEFAULT   0   // "^^DEFAULT^^"; in the settings: "use the next level up"
#define VPLTRACE_LEVEL_ERROR     1   // "##ERR##"
#define VPLTRACE_LEVEL_WARN      2   // "!!WRN!!"
#define VPLTRACE_LEVEL_INFO      3   // " INF "
#define VPLTRACE_LEVEL_FINE      4   // " FN1 "
#define VPLTRACE_LEVEL_FINER     5   // " FN2 "
#define VPLTRACE_LEVEL_FINEST    6   // " FN3 "
#define VPLTRACE_LEVEL_OFF       7   // the "off" level of the settings

// Groups and sub-groups. A sub-group names a source area within a group.
#define VPLTRACE_GRP_VPL 0  // the platform layer
#define VPLTRACE_GRP_LIB 1  // the daemon's libraries
#define VPLTRACE_GRP_APP 2
#define VPLTRACE_GRP_BVS 3
#define VPLTRACE_NUM_GROUPS 4
#define VPLTRACE_NUM_SUBGROUPS 32
#define VPLTRACE_SUBGRP_SOCKET 6   // the socket write
#define VPLTRACE_SUBGRP_XML    10  // the XML reader and the HTTP client
#define VPLTRACE_SUBGRP_TRACE  31  // the trace's own lines

// Compiled-in settings. The trace reads them once; nothing changes them at run time.
#define VPLTRACE_GLOBAL_ENABLE 1
#define VPLTRACE_DEFAULT_LEVEL VPLTRACE_LEVEL_INFO
#define VPLTRACE_VPL_ENABLE 1
#define VPLTRACE_VPL_ENABLE_MASK 0xFFFFFFFFu
#define VPLTRACE_VPL_DISABLE_MASK 0u
#define VPLTRACE_VPL_LEVEL VPLTRACE_LEVEL_DEFAULT
#define VPLTRACE_LIB_ENABLE 1
#define VPLTRACE_LIB_ENABLE_MASK 0xFFFFFFFFu
#define VPLTRACE_LIB_DISABLE_MASK 0u
#define VPLTRACE_LIB_LEVEL VPLTRACE_LEVEL_DEFAULT
#define VPLTRACE_APP_ENABLE 1
#define VPLTRACE_APP_ENABLE_MASK 0xFFFFFFFFu
#define VPLTRACE_APP_DISABLE_MASK 0u
#define VPLTRACE_APP_LEVEL VPLTRACE_LEVEL_DEFAULT
#define VPLTRACE_BVS_ENABLE 1
#define VPLTRACE_BVS_ENABLE_MASK 0xFFFFFFFFu
#define VPLTRACE_BVS_DISABLE_MASK 0u
#define VPLTRACE_BVS_LEVEL VPLTRACE_LEVEL_DEFAULT

// The default printer's line limit: longer messages are written in two parts instead of
// being cut.
#define VPLTRACE_MSG_BUF_LEN 768

#ifdef __cplusplus
extern "C" {
#endif

// The trace callback: receives every produced line. `functionName` is never null
// ("<n/a>" stands in); `appendNewline` asks the printer to end the line with a line
// feed. `args` is valid only during the call.
typedef void (*VPLTrace_LogCallback_t)(int level, const char* sourceFilePath, int line,
                                       const char* functionName, bool appendNewline,
                                       int grpNum, int subGrp, const char* fmt, va_list args);

// Starts the trace. The first call records the base of the monotonic clock, registers
// `callback` when it is non-null (otherwise the default printer stays), produces the
// trace start line (and "No VPLex log file (stdout only)" without a callback) and
// registers the platform report callback (vplDebugCallback). Every later call changes
// nothing and produces an ERR line when `callback` differs from the registered one (a
// null `callback` stands for the default printer), else a WRN line. Intended for
// start-up; concurrent first calls initialise once.
void VPLTrace_Init(VPLTrace_LogCallback_t callback);

// 1 when a line of `level` in that group and sub-group would be produced, else 0.
// Levels above VPLTRACE_LEVEL_OFF count as OFF; ALL and DEBUG always give 1. A group
// outside 0..3 or a sub-group outside 0..31 fails the assertion "Bad group/subgroup"
// and stops the process. Initialises the trace (with a note on standard error) when
// VPLTrace_Init was not called yet.
int VPLTrace_On(int level, int grpNum, int subGrp);

// The effective level of a group and sub-group: VPLTRACE_LEVEL_OFF unless the global
// switch and the group's switch are on and the sub-group's bit is set in the group's
// enable mask and clear in its disable mask; then the sub-group's level, else the
// group's, else the default level (each 0 meaning "not set"). Initialises the trace like
// VPLTrace_On. The group and sub-group must be in range (checked by VPLTrace_On).
int VPLTrace_GetLevel(int grpNum, int subGrp);

// The levels the registered callback keeps of what the trace hands it, one bit per level
// (bit `level - VPLTRACE_LEVEL_DEBUG`); all of them until the callback says otherwise.
// Only the registered callback can say so: for any other `callback` this changes
// nothing. A callback that filters by level (the daemon's log) tells its filter here, so
// that lines it would drop are not handed to it, nor formatted for it.
void VPLTrace_SetKeptLevels(VPLTrace_LogCallback_t callback, unsigned mask);

// 1 unless the registered callback drops lines of `level` (VPLTrace_SetKeptLevels);
// levels outside DEBUG..OFF always give 1. Cheaper than the call of a line, for callers
// on a hot path that skip the call (and its arguments) of a line no one keeps.
int VPLTrace_Kept(int level);

// Hands the line to the trace callback when VPLTrace_On says it is produced and the
// callback keeps its level (VPLTrace_Kept). A null `functionName` becomes "<n/a>".
void VPLTrace_Trace(int level, const char* sourceFilePath, int line, const char* functionName,
                    bool appendNewline, int grpNum, int subGrp, const char* fmt, ...)
    __attribute__((format(printf, 8, 9)));

// VPLTrace_Trace with an argument list.
void VPLTrace_VTrace(int level, const char* sourceFilePath, int line, const char* functionName,
                     bool appendNewline, int grpNum, int subGrp, const char* fmt, va_list args);

// Produces a hex dump of `len` bytes at `data`, one line per 16 bytes: the row address,
// the bytes in hex (short last row padded), and the bytes as characters of their low 7
// bits ("." when not printable). Nothing for `len` 0 or when the level is not produced.
void VPLTrace_DumpBuf(int level, const char* sourceFilePath, int line, const char* functionName,
                      bool appendNewline, int grpNum, int subGrp, const void* data, size_t len);

// The default callback: prints one line to standard output and flushes, as
// "ssss.uuuuuu<level text><group><sub-group>,<thread>|<file>:<line>:<function>| <message>".
// A message that does not fit in VPLTRACE_MSG_BUF_LEN bytes is written whole, after the
// prefix, straight to standard output. Lines of concurrent callers do not mix.
void VPLTrace_vprintf(int level, const char* sourceFilePath, int line, const char* functionName,
                      bool appendNewline, int grpNum, int subGrp, const char* fmt, va_list args);

// The platform report callback that VPLTrace_Init registers: produces the report's
// message in group VPL, sub-group 0, at trace level ERR for report level 1, WRN for 3,
// INFO for 6; any other report level first produces "Unexpected level %d" and then uses
// level ALL.
void vplDebugCallback(const VPL_ReportMsg_t* report);

#ifdef __cplusplus
}
#endif

// Trace macros: the calling file, line and function are filled in. Every line ends with a
// line feed.
#define VPLTRACE_LOG(level, grp, subgrp, ...) \
    VPLTrace_Trace((level), __FILE__, __LINE__, __func__, true, (grp), (subgrp), __VA_ARGS__)
// VPLTRACE_LOG for a hot path: no call at all, and the arguments not evaluated, when the
// callback drops the level (VPLTrace_Kept). A statement.
#define VPLTRACE_LOG_KEPT(level, grp, subgrp, ...)                              \
    do {                                                                       \
        if (VPLTrace_Kept(level)) VPLTRACE_LOG((level), grp, subgrp, __VA_ARGS__); \
    } while (0)
#define VPLTRACE_LOG_ALWAYS(grp, subgrp, ...) VPLTRACE_LOG(VPLTRACE_LEVEL_ALL, grp, subgrp, __VA_ARGS__)
#define VPLTRACE_LOG_ERR(grp, subgrp, ...) VPLTRACE_LOG(VPLTRACE_LEVEL_ERROR, grp, subgrp, __VA_ARGS__)
#define VPLTRACE_LOG_WARN(grp, subgrp, ...) VPLTRACE_LOG(VPLTRACE_LEVEL_WARN, grp, subgrp, __VA_ARGS__)
#define VPLTRACE_LOG_INFO(grp, subgrp, ...) VPLTRACE_LOG(VPLTRACE_LEVEL_INFO, grp, subgrp, __VA_ARGS__)
#define VPLTRACE_LOG_FINE(grp, subgrp, ...) VPLTRACE_LOG(VPLTRACE_LEVEL_FINE, grp, subgrp, __VA_ARGS__)
#define VPLTRACE_LOG_FINER(grp, subgrp, ...) VPLTRACE_LOG(VPLTRACE_LEVEL_FINER, grp, subgrp, __VA_ARGS__)
#define VPLTRACE_LOG_FINEST(grp, subgrp, ...) VPLTRACE_LOG(VPLTRACE_LEVEL_FINEST, grp, subgrp, __VA_ARGS__)
#define VPLTRACE_DUMP_BUF(level, grp, subgrp, data, len) \
    VPLTrace_DumpBuf((level), __FILE__, __LINE__, __func__, true, (grp), (subgrp), (data), (len))

#endif
