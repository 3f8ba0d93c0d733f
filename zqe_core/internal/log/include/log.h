// The daemon's one log.
//
// Every module writes leveled lines through LOGPrint (usually through the LOG_* macros
// below, which fill in the calling file, line and function). Each line goes to standard
// output, to every active special log and to the current log file under
// "<data folder>/logs/<name>/". The log file rolls over to a new one at the first line of
// a new day of the month, or at 1 MiB when a total byte limit is set; at each roll at
// most one old file is deleted when the folder holds more files or bytes than allowed.
// A special log is a separate file receiving a copy of every line from its start until
// it reaches its own byte limit.
//
// LOGInit also starts the trace (vplex_trace.h) with the log's callback, so trace lines
// and platform reports arrive here too.
//
// Line format: "hh:mm:ss.uuuuuu<tag>|<thread id>|<file>:<line>:<function>| <message>\n"
// in local time, with the level tags below.
//
// Thread safety: every function may be called from any thread at any time. Printing
// threads share the read side of the log's lock and write concurrently; each line
// reaches each destination in one write, so lines never mix. Rolling, special logs and
// configuration take the write side.
#ifndef ZQE_LOG_H
#define ZQE_LOG_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vpl_time.h"

// Levels and their tags.
#define LOG_LEVEL_TRACE    0  // " TRACE "       off at start
#define LOG_LEVEL_DEBUG    1  // " DBG   "       off at start
#define LOG_LEVEL_INFO     2  // " INFO  "
#define LOG_LEVEL_WARN     3  // "!!WRN!!"
#define LOG_LEVEL_ERROR    4  // "##ERR##"
#define LOG_LEVEL_CRITICAL 5  // "##CRITICAL##"
#define LOG_LEVEL_ALWAYS   6  // " ALWAYS"
#define LOG_NUM_LEVELS     7

typedef int LOGLevel;

// Limits.
#define LOG_MAX_NAME_LEN 63                          // characters of the log name
#define LOG_MAX_MESSAGE_LEN 4096                      // bytes of one line's message, escapes included
#define LOG_DEFAULT_MAX_TOTAL_SIZE (4u * 1024 * 1024)  // total byte limit at start
#define LOG_MIN_MAX_TOTAL_SIZE (4u * 1024 * 1024)      // smaller limits are raised to it
#define LOG_DEFAULT_MAX_FILES 4                       // file count limit at start
#define LOG_UNLIMITED_SIZE_MAX_FILES 3                // file count limit without byte limit
#define LOG_FILE_ROLL_SIZE (1024u * 1024)             // a file rolls at this size (with a byte limit)

// LOGCreateDirs' result when it cannot copy the path.
#define LOG_ERR_CREATE_DIRS_NO_MEMORY (-1)

#ifdef __cplusplus
extern "C" {
#endif

// Starts the log, once per process: the first caller wins. Sets the log name to the base
// name of `programNameOrPath` ("null" when null; cut to LOG_MAX_NAME_LEN characters) and
// the log root to "<appDataPath>/logs" (null: no log files at all, only standard output),
// then starts the trace with LOGTraceCallback (the trace start line is the first line,
// which opens the first log file). A later call changes nothing and logs the warning
// "LOGInit() was called more than once; ignoring new values" (a test's LOG_ResetForTest
// aside).
void LOGInit(const char* programNameOrPath, const char* appDataPath);

// Writes one line at `level` from file:line in `function` (either may be null). A level
// outside 0..6, or a disabled level, returns at once at the cost of one table look-up.
// Before LOGInit the log starts without name and root (standard output only) with a
// warning. A line feed is added unless the message ends with one.
//
// Messages carry outside text (names, answers of servers, search texts), so the log
// keeps every message to one line of bounded size, whatever the caller passes: each
// control character (bytes below 0x20, and 0x7f) other than a final line feed is written
// as "\n", "\r", "\t" or "\xHH", and a message whose escaped form passes
// LOG_MAX_MESSAGE_LEN bytes is cut there (never inside an escape or a UTF-8 character)
// and ends in "...[N more bytes]" with the count of bytes left out. A line that cannot be
// allocated is cut to 255 bytes ending in "...".
void LOGPrint(LOGLevel level, const char* sourceFile, int line, const char* function, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Turns a level on or off. Levels outside 0..6 are ignored. Starts the log like LOGPrint
// when LOGInit was not called yet.
void LOGSetLevelEnabled(LOGLevel level, bool enabled);

// Sets the total byte limit of the log folder. 0: no byte limit (files no longer roll by
// size) and a file count limit of 3. Otherwise the limit is `maxTotalSize` raised to
// 4 MiB, and the file count limit that value divided by 1 MiB. Ignored before LOGInit.
void LOGSetMaxTotalSize(uint64_t maxTotalSize);

// Switches writing to the log file and the special logs on or off and returns the
// previous switch (on at start). Files are still opened, rolled and purged while off;
// standard output always gets every line.
bool LOGSetFileOutput(bool enabled);

// Starts a special log "<root>/<name>/special_logs/<fileName>" (truncated) that receives
// every line until its size reaches `maxSize`; the line that crosses the limit is written
// whole, nothing after it. Restarting one under the same name truncates it again; full
// special logs are dropped. Ignored for a null name, before LOGInit, or without a log
// root. Failures are reported on standard error and in the log.
void LOGStartSpecialLog(const char* fileName, uint32_t maxSize);

// Closes and forgets every special log. Ignored before LOGInit.
void LOGStopSpecialLogs(void);

// The trace callback that LOGInit registers: prints like LOGPrint at the log level of the
// trace level (-1 ALWAYS, 0 CRITICAL, 1 ERR, 2 WRN, 3 INFO, 4 and 5 DBG, 6 TRACE, others
// CRITICAL). The newline flag, group and sub-group are not used.
void LOGTraceCallback(int level, const char* sourceFile, int line, const char* function, bool appendNewline,
                      int grpNum, int subGrp, const char* fmt, va_list args);

// Creates every folder named in `path` before its last '/' (the last component is a file
// name), outermost first, each with permission 0755. Existing folders are fine. Returns
// 0, the first other failure (a code of vpl_error.h), or LOG_ERR_CREATE_DIRS_NO_MEMORY.
int LOGCreateDirs(const char* path);

// ---------------------------------------------------------------------------------------
// Test seams

// Replaces the calendar clock of line time stamps, file names and the roll-by-day
// decision; null restores local time (VPLTime_GetCalendarTimeLocal). The clock is called
// from printing threads concurrently and must stay callable until replaced.
typedef void (*LOGCalendarClock_t)(VPLTime_CalendarTime_t* now);
void LOG_SetCalendarClockForTest(LOGCalendarClock_t clock);

// Replaces the allocator of lines that do not fit the stack buffer or need escapes (null
// restores malloc). Lets a test make that allocation fail. Memory it returns is freed
// with free().
typedef void* (*LOGLineAllocator_t)(size_t size);
void LOG_SetLineAllocatorForTest(LOGLineAllocator_t allocator);

// For a test process that starts and stops several daemons one after another, each in
// its own data folder: closes the log file and the special logs and puts the name, the
// root, the limits and the switches back as at process start, so that the next LOGInit
// takes effect as the first one did (once; the one after it is ignored again). Until
// then lines go to standard output only: nothing writes into the old folder. The trace
// keeps its callback, and the seams above are left as they are. Lines that other threads
// are writing meanwhile are finished first, whole, in the old destinations. Refused
// (false, nothing changed) on a thread that is itself inside the log, such as a calendar
// clock seam; true otherwise, also when the log was never started.
bool LOG_ResetForTest(void);

#ifdef __cplusplus
}
#endif

// The daemon's log macros.
#define LOG_LEVEL(level, ...) LOGPrint((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOG_TRACE(...) LOG_LEVEL(LOG_LEVEL_TRACE, __VA_ARGS__)
#define LOG_DEBUG(...) LOG_LEVEL(LOG_LEVEL_DEBUG, __VA_ARGS__)
#define LOG_INFO(...) LOG_LEVEL(LOG_LEVEL_INFO, __VA_ARGS__)
#define LOG_WARN(...) LOG_LEVEL(LOG_LEVEL_WARN, __VA_ARGS__)
#define LOG_ERROR(...) LOG_LEVEL(LOG_LEVEL_ERROR, __VA_ARGS__)
#define LOG_CRITICAL(...) LOG_LEVEL(LOG_LEVEL_CRITICAL, __VA_ARGS__)
#define LOG_ALWAYS(...) LOG_LEVEL(LOG_LEVEL_ALWAYS, __VA_ARGS__)

#endif
