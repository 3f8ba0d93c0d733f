// Shared by the log's tests. The log is process-wide and its first LOGInit wins, so one
// global test environment starts it once per process, into a temporary data folder,
// with a calendar clock the tests move. Every test leaves the log's switches and limits
// as it found them; the clock only ever moves forward, so log file names (which carry
// the time they were opened) sort in the order the files were made.
#ifndef ZQE_LOG_TEST_SUPPORT_H
#define ZQE_LOG_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vpl_time.h"

namespace logtest {

constexpr const char* kLogName = "logtest";

// What the environment saw when it started the log.
struct StartRecord {
    std::string dataDir;   // the temporary data folder given to LOGInit
    std::string logDir;    // <dataDir>/logs/logtest
    std::string stdoutText;  // standard output during LOGInit
    std::string firstFileName;
    std::string firstFileText;  // the first log file right after LOGInit
};
const StartRecord& start();

// The fake clock: each reading returns the current fake time and moves it on by one
// microsecond, so that two files are never opened at the same time stamp.
void fakeClock(VPLTime_CalendarTime_t* out);  // the log's calendar clock seam
// Moves to the next calendar day at hh:mm:ss.
void jumpToNextDay(int hour, int minute, int second);
// Moves `months` months on, same day of the month and time of day (the day must exist
// in the target month: days up to 28 always do).
void jumpMonths(int months);
// The fake clock's day of the month.
int dayOfMonth();
// Moves to hh:mm:ss.usec of the current day; must be later than now.
void setTimeOfDay(int hour, int minute, int second, int usec);

// Names of the regular files in the log folder, sorted (oldest first).
std::vector<std::string> logFiles();
std::string logPath(const std::string& name);
std::string newestLogFile();  // full path
std::string readFile(const std::string& path);
std::vector<std::string> splitLines(const std::string& text);  // without the line feeds
std::string specialLogPath(const std::string& fileName);

// Starts a new log file (the next day) and deletes every other file of the log folder.
// Returns the new file's path.
std::string freshLogFolder();

// Waits (bounded) until files changed from now on carry a later change time, in whole
// seconds, than every file now in the log folder. False when the deadline passed.
bool waitForNextChangeSecond();

// One parsed log line.
struct ParsedLine {
    int hour = 0, minute = 0, second = 0, usec = 0;
    std::string tag;
    uint64_t threadId = 0;
    std::string file;
    int line = 0;
    std::string function;
    std::string message;
};
// Parses a line (without its line feed) of the log's format; false when it is not one.
bool parseLine(const std::string& line, ParsedLine* out);

// Base of the log's tests: lets a roll that an earlier test made due happen before the
// test starts, and restores the log's switches, limits and seams afterwards.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Standard output captured (or, with Mode::kDiscard, thrown away) while it lives.
using zqe_test::StdoutCapture;

}  // namespace logtest

#endif
