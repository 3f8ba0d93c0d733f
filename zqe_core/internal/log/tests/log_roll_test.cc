// Rolling to new log files by day and by size, and purging old ones.
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "log_test_support.h"

using namespace logtest;

namespace {

class LogRoll : public LogTest {};

void quietInfo(const char* message) {
    StdoutCapture quiet(StdoutCapture::Mode::kDiscard);
    LOG_INFO("%s", message);
}

// Writes lines of `lineSize` bytes of message until the newest file holds at least
// `bytes`; no roll happens on the way while the file is below 1 MiB.
void fillNewestFile(uint64_t bytes, size_t lineSize) {
    const std::string message(lineSize, 'f');
    StdoutCapture quiet(StdoutCapture::Mode::kDiscard);
    struct stat st {};
    while (stat(newestLogFile().c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) < bytes) {
        LOG_INFO("%s", message.c_str());
    }
}

uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string messageOf(const std::string& line) {
    ParsedLine parsed;
    return parseLine(line, &parsed) ? parsed.message : "<not a log line: " + line + ">";
}

}  // namespace

TEST_F(LogRoll, NewDayStartsANewFile) {
    freshLogFolder();
    setTimeOfDay(23, 59, 59, 0);
    quietInfo("late evening");
    const std::string evening = newestLogFile();
    jumpToNextDay(0, 0, 1);
    quietInfo("just after midnight");
    const std::string morning = newestLogFile();
    ASSERT_NE(morning, evening);
    ASSERT_EQ(logFiles().size(), 2u);

    const std::vector<std::string> old = splitLines(readFile(evening));
    ASSERT_GE(old.size(), 2u);
    EXPECT_EQ(messageOf(old[old.size() - 2]), "late evening");
    EXPECT_EQ(messageOf(old.back()), "Time to switch to new log file (" + morning + "); closing this log.");

    const std::vector<std::string> fresh = splitLines(readFile(morning));
    ASSERT_EQ(fresh.size(), 3u);
    EXPECT_EQ(messageOf(fresh[0]), "Now writing to log file \"" + morning + "\"");
    EXPECT_EQ(messageOf(fresh[1]), "Purging old logs \"" + start().logDir + "\"");
    EXPECT_EQ(messageOf(fresh[2]), "just after midnight");
    ParsedLine first;
    ASSERT_TRUE(parseLine(fresh[2], &first));
    EXPECT_EQ(first.hour, 0);
    EXPECT_EQ(first.second, 1);
}

TEST_F(LogRoll, SameDayOfALaterMonthDoesNotRoll) {
    std::string current = freshLogFolder();
    while (dayOfMonth() > 28) current = freshLogFolder();
    jumpMonths(1);
    quietInfo("a month later");
    EXPECT_EQ(newestLogFile(), current);
    EXPECT_EQ(messageOf(splitLines(readFile(current)).back()), "a month later");
}

TEST_F(LogRoll, RollsBySizeOnlyWithAByteLimit) {
    LOGSetMaxTotalSize(0);
    const std::string unlimited = freshLogFolder();
    fillNewestFile(LOG_FILE_ROLL_SIZE + 4096, 1000);
    quietInfo("no byte limit");
    EXPECT_EQ(newestLogFile(), unlimited);

    LOGSetMaxTotalSize(10485760);
    quietInfo("over 1 MiB with a byte limit");
    const std::string next = newestLogFile();
    ASSERT_NE(next, unlimited);
    EXPECT_GE(fileSize(unlimited), LOG_FILE_ROLL_SIZE);
    EXPECT_EQ(messageOf(splitLines(readFile(unlimited)).back()),
              "Time to switch to new log file (" + next + "); closing this log.");
    EXPECT_EQ(messageOf(splitLines(readFile(next)).back()), "over 1 MiB with a byte limit");

    // The roll happens at the first line once the file holds 1 MiB, not before.
    const std::string rolled = freshLogFolder();
    fillNewestFile(LOG_FILE_ROLL_SIZE - 2000, 1000);
    quietInfo("still below");
    EXPECT_EQ(newestLogFile(), rolled);
}

// Change times (whole seconds) of the files in the log folder.
std::map<std::string, time_t> changeTimes() {
    std::map<std::string, time_t> times;
    for (const std::string& name : logFiles()) {
        struct stat st {};
        if (stat(logPath(name).c_str(), &st) == 0) times[name] = st.st_ctime;
    }
    return times;
}

// Rolls to the next day and checks the purge rules on what went: at most one file, never
// one changed in the same second as the new file, and the one with the oldest change
// time, named in the new file's "Delete" line. Returns the number of files deleted.
int rollAndCheckPurge() {
    const std::map<std::string, time_t> before = changeTimes();
    jumpToNextDay(8, 0, 0);
    quietInfo("rolled");
    const std::map<std::string, time_t> after = changeTimes();
    const std::string newest = logFiles().back();
    const time_t newTime = after.at(newest);
    std::vector<std::string> deleted;
    for (const auto& [name, time] : before) {
        if (after.count(name) == 0) deleted.push_back(name);
    }
    EXPECT_LE(deleted.size(), 1u);
    if (deleted.empty()) return 0;
    const time_t deletedTime = before.at(deleted[0]);
    EXPECT_NE(deletedTime, newTime);
    for (const auto& [name, time] : after) {
        if (time != newTime) {
            EXPECT_LE(deletedTime, time) << name;
        }
    }
    const std::vector<std::string> lines = splitLines(readFile(logPath(newest)));
    EXPECT_GE(lines.size(), 2u);
    if (lines.size() >= 2) {
        EXPECT_EQ(messageOf(lines[lines.size() - 2]), "Delete \"" + logPath(deleted[0]) + "\"");
    }
    return static_cast<int>(deleted.size());
}

// A file count limit holds once the older files carry an earlier change time.
TEST_F(LogRoll, PurgeKeepsTheFileCountLimit) {
    struct Case {
        uint64_t maxTotalSize;
        size_t files;
    };
    const Case cases[] = {{0, 3}, {1000, 4}, {10485760, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.maxTotalSize));
        LOGSetMaxTotalSize(c.maxTotalSize);
        freshLogFolder();
        while (logFiles().size() < c.files) {
            ASSERT_EQ(rollAndCheckPurge(), 0) << "nothing is deleted up to the limit";
        }
        // Every file but the current one (which the next roll writes to) is now older
        // than the files to come: the next rolls each delete one of them.
        ASSERT_TRUE(waitForNextChangeSecond());
        for (int roll = 0; roll < 2; ++roll) {
            EXPECT_EQ(rollAndCheckPurge(), 1);
            EXPECT_EQ(logFiles().size(), c.files);
        }
    }
}

// Files changed in the same second as the new file are never deleted, so a burst of
// rolls may leave the folder above its limit; whatever goes obeys the rules.
TEST_F(LogRoll, FilesOfTheNewFilesSecondAreNeverDeleted) {
    LOGSetMaxTotalSize(0);
    freshLogFolder();
    for (int roll = 0; roll < 6; ++roll) {
        const size_t before = logFiles().size();
        const int deleted = rollAndCheckPurge();
        if (deleted == 0 && before + 1 > LOG_UNLIMITED_SIZE_MAX_FILES) {
            // Over the limit with nothing deleted: every file shares the new one's second.
            const std::map<std::string, time_t> after = changeTimes();
            const time_t newTime = after.at(logFiles().back());
            for (const auto& [name, time] : after) EXPECT_EQ(time, newTime) << name;
        }
    }
}

TEST_F(LogRoll, ByteLimitDeletesBeforeTheCountLimitIsReached) {
    LOGSetMaxTotalSize(LOG_MIN_MAX_TOTAL_SIZE);  // 4 MiB, 4 files
    freshLogFolder();
    // Files of about 1.5 MiB each: three of them pass 4 MiB. One line carries at most
    // LOG_MAX_MESSAGE_LEN bytes, so the half MiB beyond the roll size is appended to each
    // file directly, as by an earlier process whose lines had no bound.
    const std::string extra(500 * 1024, 'x');
    for (int file = 0; file < 3; ++file) {
        fillNewestFile(LOG_FILE_ROLL_SIZE, 1000);
        std::ofstream(newestLogFile(), std::ios::app) << extra << '\n';
        if (file < 2) quietInfo("next file");
    }
    const std::vector<std::string> before = logFiles();
    ASSERT_EQ(before.size(), 3u);
    ASSERT_TRUE(waitForNextChangeSecond());
    quietInfo("fourth file");
    // Four files are within the count limit, but 4.5 MiB are over the byte limit: one of
    // the two files that are not written any more goes (which one, when both were last
    // changed in the same second, depends on the listing order).
    const std::vector<std::string> after = logFiles();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1], before[2]);
    const bool firstGone = after[0] == before[1];
    const bool secondGone = after[0] == before[0];
    EXPECT_TRUE(firstGone || secondGone);
    const std::vector<std::string> lines = splitLines(readFile(logPath(after.back())));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(messageOf(lines[lines.size() - 2]), "Delete \"" + logPath(firstGone ? before[0] : before[1]) + "\"");
}

TEST_F(LogRoll, FileOutputOffStillRollsButWritesNothing) {
    const std::string before = freshLogFolder();
    const uint64_t sizeBefore = fileSize(before);
    EXPECT_TRUE(LOGSetFileOutput(false));
    std::string out;
    {
        StdoutCapture capture;
        LOG_INFO("to standard output only");
        jumpToNextDay(7, 0, 0);
        LOG_INFO("new day, output off");
        out = capture.stop();
    }
    EXPECT_EQ(fileSize(before), sizeBefore);
    const std::string created = newestLogFile();
    ASSERT_NE(created, before);
    EXPECT_EQ(fileSize(created), 0u);
    EXPECT_NE(out.find("| to standard output only\n"), std::string::npos);
    EXPECT_NE(out.find("| new day, output off\n"), std::string::npos);
    EXPECT_NE(out.find("Now writing to log file \"" + created + "\""), std::string::npos);

    EXPECT_FALSE(LOGSetFileOutput(true));
    quietInfo("written again");
    EXPECT_EQ(messageOf(splitLines(readFile(created)).back()), "written again");
}
