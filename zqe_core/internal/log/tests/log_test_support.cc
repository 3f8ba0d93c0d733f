/*
 * Runs the log in a temporary folder under a fake clock, and reads back what it wrote. A global
 * test environment starts the log once, before the first test, and records the folder and the
 * startup output; the path functions build on that record, so they are of use only after this
 * setup. Tests move the fake time forward to make the log roll, then pick the newest file by name
 * and split and parse its lines. The fixture resets the log's switches after a test, while the
 * clock, the folder and the log files carry over to the next one.
 */
#include "log_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <cstring>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "log.h"
#include "vpl_time.h"

namespace fs = std::filesystem;

namespace logtest {

namespace {

constexpr int64_t kUsPerSec = 1000000;
// The fake time has no zone and no leap seconds, so midnights are exact multiples of this value.
constexpr int64_t kUsPerDay = 86400 * kUsPerSec;

// Fake local time in microseconds since 1970, read as UTC fields. Starts on
// 2014-01-05 10:00:00.
std::atomic<int64_t> g_fakeUs{1388916000LL * kUsPerSec};

StartRecord g_start;

// The environment is registered during static initialisation and owned by the test framework,
// which deletes it.
class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dataFolder_.emplace("log_tests");
        g_start.dataDir = dataFolder_->path();
        g_start.logDir = g_start.dataDir + "/logs/" + kLogName;
        // The clock goes in before LOGInit, so that the lines written at startup already carry
        // fake time.
        LOG_SetCalendarClockForTest(fakeClock);
        {
            StdoutCapture capture;
            LOGInit("/opt/app/bin/logtest", g_start.dataDir.c_str());
            g_start.stdoutText = capture.stop();
        }
        const std::vector<std::string> files = logFiles();
        if (!files.empty()) {
            g_start.firstFileName = files.front();
            g_start.firstFileText = readFile(logPath(files.front()));
        }
    }
    void TearDown() override {
        // The special logs write below this folder, so they stop before it is given up.
        LOGStopSpecialLogs();
        dataFolder_.reset();
    }

private:
    // Optional, so that the folder is made in SetUp and released in TearDown, not when static
    // objects are built and destroyed.
    std::optional<zqe_test::TempDir> dataFolder_;
};

::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace

const StartRecord& start() { return g_start; }

void fakeClock(VPLTime_CalendarTime_t* out) {
    // Each read moves the time on by one microsecond, so successive reads differ, even from
    // several threads: 10:00:00.000000 is followed by 10:00:00.000001.
    VPLTime_ConvertToCalendarTimeUtc(static_cast<VPLTime_t>(g_fakeUs.fetch_add(1)), out);
}

void jumpToNextDay(int hour, int minute, int second) {
    const int64_t now = g_fakeUs.load();
    // Division drops the time of day. From 2014-01-05 10:00:00, day 16075 since 1970, the result
    // is the midnight that starts day 16076, whatever the hour was.
    const int64_t nextDay = (now / kUsPerDay + 1) * kUsPerDay;
    g_fakeUs.store(nextDay + (hour * 3600 + minute * 60 + second) * kUsPerSec);
}

void jumpMonths(int months) {
    const int64_t now = g_fakeUs.load();
    const time_t secs = static_cast<time_t>(now / kUsPerSec);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    // timegm() normalises the fields: month 12 becomes January of the next year, but January 31
    // plus one month lands in March. A caller that needs the same day of the month must start from
    // day 28 or earlier.
    tm.tm_mon += months;
    g_fakeUs.store(static_cast<int64_t>(timegm(&tm)) * kUsPerSec + now % kUsPerSec);
}

int dayOfMonth() {
    VPLTime_CalendarTime_t now;
    // Reads the time directly instead of through fakeClock, so asking for the day does not advance
    // it.
    VPLTime_ConvertToCalendarTimeUtc(static_cast<VPLTime_t>(g_fakeUs.load()), &now);
    return now.day;
}

void setTimeOfDay(int hour, int minute, int second, int usec) {
    const int64_t now = g_fakeUs.load();
    const int64_t target = (now / kUsPerDay) * kUsPerDay + (hour * 3600 + minute * 60 + second) * kUsPerSec + usec;
    // Time may only move forward within the day: after freshLogFolder has set noon, 23:59:59 is
    // accepted and 08:00 fails the test and leaves the clock alone.
    ASSERT_GT(target, now);
    g_fakeUs.store(target);
}

std::vector<std::string> logFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a missing folder yields an empty list instead of an exception. The
    // filter below also leaves out the special_logs subfolder.
    for (const fs::directory_entry& entry : fs::directory_iterator(start().logDir, ec)) {
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified. Callers take the last name as the newest file, which relies
    // on names that sort by time.
    std::sort(names.begin(), names.end());
    return names;
}

std::string logPath(const std::string& name) { return start().logDir + "/" + name; }

std::string newestLogFile() {
    const std::vector<std::string> files = logFiles();
    return files.empty() ? std::string() : logPath(files.back());
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A missing or empty file inserts nothing, so both give an empty string.
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    // "a\nb\n" gives two lines with no empty one at the end, and an unterminated last line is
    // kept.
    while (begin < text.size()) {
        const size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            lines.push_back(text.substr(begin));
            break;
        }
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

std::string specialLogPath(const std::string& fileName) { return start().logDir + "/special_logs/" + fileName; }

std::string freshLogFolder() {
    // The jump comes first, so that the line logged next finds a new day and opens a new file. The
    // older files are then deleted and the current one spared. Noon leaves room for setTimeOfDay
    // to move later in the same day.
    jumpToNextDay(12, 0, 0);
    {
        StdoutCapture quiet(StdoutCapture::Mode::kDiscard);
        LOG_INFO("starting over");
    }
    const std::string current = newestLogFile();
    for (const std::string& name : logFiles()) {
        if (logPath(name) != current) fs::remove(logPath(name));
    }
    return current;
}

// The purge spares files changed in the same second as the new file, and change times follow the
// real clock, not the fake one. Waiting here makes the existing files older than the ones to come;
// false means that three seconds were not enough.
bool waitForNextChangeSecond() {
    time_t newest = 0;
    for (const std::string& name : logFiles()) {
        struct stat st {};
        if (stat(logPath(name).c_str(), &st) == 0) newest = std::max(newest, st.st_ctime);
    }
    // A probe outside the log folder shows the change time the file system gives now.
    const std::string probe = start().dataDir + "/ctime_probe";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        // Opening an existing file does not renew its change time, so each pass also appends a
        // byte.
        const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            (void)!write(fd, "x", 1);
            struct stat st {};
            const bool later = fstat(fd, &st) == 0 && st.st_ctime > newest;
            close(fd);
            if (later) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

namespace {

// Reads `count` decimal digits at `pos`.
bool digits(const std::string& s, size_t pos, size_t count, int* value) {
    // A count of 0 succeeds with the value 0, which is why parseLine rejects an empty line number
    // itself. On failure the output is left as it was.
    if (pos + count > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *value = v;
    return true;
}

}  // namespace

// Hand-written rather than a std::regex: the concurrency test parses some 80,000 lines.
bool parseLine(const std::string& s, ParsedLine* out) {
    // Tags differ in length, from 7 to 12 characters, and none is the start of another, so their
    // order here does not matter.
    static const char* const kTags[] = {" TRACE ", " DBG   ", " INFO  ", "!!WRN!!", "##ERR##", "##CRITICAL##",
                                        " ALWAYS"};
    // In "10:00:00.000001" the fields start at 0, 3, 6 and 9, and the tag at 15. The left-to-right
    // order matters: each digit check proves the string long enough for the compare() after it,
    // which throws when its position is past the end. Field ranges are not checked.
    if (!digits(s, 0, 2, &out->hour) || s.compare(2, 1, ":") != 0 || !digits(s, 3, 2, &out->minute) ||
        s.compare(5, 1, ":") != 0 || !digits(s, 6, 2, &out->second) || s.compare(8, 1, ".") != 0 ||
        !digits(s, 9, 6, &out->usec)) {
        return false;
    }
    size_t pos = 15;
    out->tag.clear();
    for (const char* tag : kTags) {
        if (s.compare(pos, strlen(tag), tag) == 0) {
            out->tag = tag;
            break;
        }
    }
    if (out->tag.empty()) return false;
    pos += out->tag.size();
    if (s.compare(pos, 1, "|") != 0) return false;
    const size_t tidEnd = s.find('|', pos + 1);
    if (tidEnd == std::string::npos || tidEnd == pos + 1) return false;
    for (size_t i = pos + 1; i < tidEnd; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    out->threadId = std::stoull(s.substr(pos + 1, tidEnd - pos - 1));
    // file:line:function| message
    const size_t fnEnd = s.find("| ", tidEnd + 1);
    if (fnEnd == std::string::npos) return false;
    const std::string where = s.substr(tidEnd + 1, fnEnd - tidEnd - 1);
    const size_t colon1 = where.find(':');
    const size_t colon2 = colon1 == std::string::npos ? colon1 : where.find(':', colon1 + 1);
    if (colon2 == std::string::npos || colon2 == colon1 + 1) return false;
    out->file = where.substr(0, colon1);
    int line = 0;
    if (!digits(where, colon1 + 1, colon2 - colon1 - 1, &line)) return false;
    out->line = line;
    out->function = where.substr(colon2 + 1);
    out->message = s.substr(fnEnd + 2);
    return true;
}

void LogTest::SetUp() {
    StdoutCapture quiet(StdoutCapture::Mode::kDiscard);
    // A roll still due from the previous test, after a time jump for example, happens at this line
    // and stays out of what the next test captures.
    LOG_INFO("next test");
}

void LogTest::TearDown() {
    LOGStopSpecialLogs();
    LOGSetMaxTotalSize(LOG_DEFAULT_MAX_TOTAL_SIZE);
    LOGSetFileOutput(true);
    LOG_SetLineAllocatorForTest(nullptr);
    LOGSetLevelEnabled(LOG_LEVEL_TRACE, false);
    LOGSetLevelEnabled(LOG_LEVEL_DEBUG, false);
    // Relies on the levels from INFO up being numbered without gaps below LOG_NUM_LEVELS.
    for (int level = LOG_LEVEL_INFO; level < LOG_NUM_LEVELS; ++level) LOGSetLevelEnabled(level, true);
}

}  // namespace logtest
