// The application log: one line per statement, appended to the file of the current local
// hour in the folder "aplogs" of the temporary directory.
//
// A line is "yyyy-MM-dd-HH:mm:ss.SSS <function> [Line <n>]:<message>\n" (the stamp to the
// millisecond, so that the log can time what the app does); the file is named by the
// first 13 characters of the line's own time stamp ("2026-12-15-10.log"). The stamp reads
// the foundation stand-in's one clock (NSDate), so virtual time moves it too.
//
// The hour's file is opened for appending by the first statement of the hour and kept
// open for the next ones; the first statement of another hour closes it and opens its
// own. Opening an hour's file (once an hour, and at the process's first statement) keeps
// the folder within QXPAppLog_KeptFiles hourly files, a week of hours: the oldest files
// named as the log names them go, never the one just opened; nothing else in the folder
// is touched. Each line is written with one write, under a lock, so it is in the file
// when the statement returns and statements on several threads never overwrite each
// other. A file removed while open (its folder removed) is made anew by the next
// statement. A folder or file that cannot be made or opened drops the line silently; the
// caller never notices.
//
// Callers never put passwords, session handles, tickets or keys into a message.
//
// Thread safety: may be called from any thread.
#ifndef ZQE_APP_BASE_QXPAPPLOG_H
#define ZQE_APP_BASE_QXPAPPLOG_H

#include <cstddef>
#include <string>

#include "foundation/NSString.h"

// The number of hourly files the folder keeps at most.
inline constexpr size_t QXPAppLog_KeptFiles = 7 * 24;

// Appends one line with the given function name, source line and message.
void QXPAppLog_Write(const char* function, int line, const std::string& message);

// The folder of the log files ("<temporary directory>/aplogs").
std::string QXPAppLog_Folder();

// QXPAppLog(format, args...): the statement. The format takes printf conversions and %@.
#define QXPAppLog(...) QXPAppLog_Write(__PRETTY_FUNCTION__, __LINE__, NSString::stringWithFormat(__VA_ARGS__))

// The caller's function and line, for a helper that logs under its caller's name: give it
// a parameter `QXPLogSite where = {}` and the default fills in where it was called from.
// (Compiler builtins rather than std::source_location, which clang 14 over libstdc++ 12,
// the fuzz build, lacks.)
struct QXPLogSite {
    const char* function;
    int line;
    QXPLogSite(const char* function = __builtin_FUNCTION(), int line = __builtin_LINE())
        : function(function), line(line) {}
};

#endif
