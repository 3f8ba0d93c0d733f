// Special logs: copies of every line from their start until their byte limit.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "log_test_support.h"

using namespace logtest;

namespace {

// The base fixture's TearDown stops the special logs and turns file output back on, so a test may
// end with its logs still running and nothing of the next test reaches them. The special log
// folder outlives a test, which is why each test here uses file names of its own.
class LogSpecial : public LogTest {};

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST_F(LogSpecial, StopsAfterTheLineThatCrossesItsLimit) {
    LOGStartSpecialLog("limit100.log", 100);
    StdoutCapture capture;
    LOG_INFO("first");
    LOG_INFO("second line, which takes the file past its limit");
    LOG_INFO("third");
    LOG_INFO("fourth");
    const std::vector<std::string> out = splitLines(capture.stop());
    ASSERT_EQ(out.size(), 4u);
    // The added bytes are the newlines that splitLines dropped. Both checks guard the setup: the
    // first line alone must stay under 100 bytes and the first two together must reach it, or the
    // comparison below would not test the crossing.
    ASSERT_LT(out[0].size() + 1, 100u);
    ASSERT_GE(out[0].size() + out[1].size() + 2, 100u);
    // The crossing line is kept whole instead of being cut at byte 100, and the third and fourth
    // lines are absent.
    EXPECT_EQ(readFile(specialLogPath("limit100.log")), out[0] + "\n" + out[1] + "\n");
}

TEST_F(LogSpecial, LimitZeroLeavesAnEmptyFile) {
    LOGStartSpecialLog("empty.log", 0);
    {
        StdoutCapture quiet(StdoutCapture::Mode::kDiscard);
        LOG_INFO("not for the special log");
        LOG_INFO("nor this");
    }
    // readFile returns an empty string for a missing file too, so only this check shows that the
    // file was created.
    ASSERT_TRUE(exists(specialLogPath("empty.log")));
    EXPECT_EQ(readFile(specialLogPath("empty.log")), "");
}

TEST_F(LogSpecial, RestartUnderTheSameNameTruncatesAndKeepsOneRecord) {
    StdoutCapture capture;
    LOGStartSpecialLog("again.log", 10000);
    LOG_INFO("before restart");
    LOGStartSpecialLog("again.log", 10000);
    LOG_INFO("after restart");
    const std::string out = capture.stop();
    const std::vector<std::string> lines = splitLines(readFile(specialLogPath("again.log")));
    // One line proves two things: the restart emptied the file, and the name is registered once,
    // since a second record would have written "after restart" twice.
    ASSERT_EQ(lines.size(), 1u);
    ParsedLine line;
    ASSERT_TRUE(parseLine(lines[0], &line));
    EXPECT_EQ(line.message, "after restart");
    EXPECT_NE(out.find("Now start writing to special log file \"" + specialLogPath("again.log") + "\""),
              std::string::npos);
}

TEST_F(LogSpecial, OthersReceiveTheStartLineOfANewOne) {
    StdoutCapture capture;
    LOGStartSpecialLog("older.log", 10000);
    LOGStartSpecialLog("newer.log", 10000);
    capture.stop();
    const std::vector<std::string> older = splitLines(readFile(specialLogPath("older.log")));
    // The single line is the start line of newer.log. The start line of older.log is not in its
    // own file, just as newer.log stays empty below.
    ASSERT_EQ(older.size(), 1u);
    ParsedLine line;
    ASSERT_TRUE(parseLine(older[0], &line));
    EXPECT_EQ(line.tag, " ALWAYS");
    EXPECT_EQ(line.function, "LOGStartSpecialLog");
    EXPECT_EQ(line.message, "Now start writing to special log file \"" + specialLogPath("newer.log") + "\"");
    EXPECT_EQ(readFile(specialLogPath("newer.log")), "");
}

TEST_F(LogSpecial, StoppedAndSwitchedOffLogsReceiveNothing) {
    StdoutCapture capture;
    LOGStartSpecialLog("stopped.log", 10000);
    LOGStartSpecialLog("quiet.log", 10000);
    LOG_INFO("to both");
    LOGSetFileOutput(false);
    LOG_INFO("file output off");
    // Output goes back on before the stop, so that the missing "after stop" line can be put down
    // to the stop and not to the switch.
    LOGSetFileOutput(true);
    LOGStopSpecialLogs();
    LOG_INFO("after stop");
    const std::string out = capture.stop();
    for (const char* name : {"stopped.log", "quiet.log"}) {
        const std::string text = readFile(specialLogPath(name));
        EXPECT_NE(text.find("| to both\n"), std::string::npos) << name;
        EXPECT_EQ(text.find("file output off"), std::string::npos) << name;
        EXPECT_EQ(text.find("after stop"), std::string::npos) << name;
    }
    // Standard output still gets both lines, which shows that they were logged and only kept out
    // of the files.
    EXPECT_NE(out.find("| file output off\n"), std::string::npos);
    EXPECT_NE(out.find("| after stop\n"), std::string::npos);
}

TEST_F(LogSpecial, NullNameIsIgnored) {
    StdoutCapture capture;
    LOGStartSpecialLog(nullptr, 100);
    EXPECT_EQ(capture.stop(), "");
}

// The open fails with an error number the platform layer reports while translating it;
// that report is a line produced inside the log while it holds its lock.
TEST_F(LogSpecial, OpenFailureIsLoggedWithoutDeadlock) {
    const std::string path = specialLogPath("a_folder.log");
    // A folder at the log's path makes opening it for writing fail, even for a privileged user.
    std::filesystem::create_directories(path);
    StdoutCapture capture;
    LOGStartSpecialLog("a_folder.log", 100);
    // This call would hang if the failed open had left the log's lock held.
    LOG_INFO("still logging");
    const std::string out = capture.stop();
    EXPECT_NE(out.find("##ERR##"), std::string::npos);
    EXPECT_NE(out.find("| Failed to open special log file \"" + path + "\": -"), std::string::npos) << out;
    // The platform layer's report of the untranslatable error number arrived too.
    EXPECT_NE(out.find("!!WRN!!"), std::string::npos) << out;
    EXPECT_NE(out.find("| still logging\n"), std::string::npos);
    std::filesystem::remove_all(path);
}

// A link planted at the special log's path receives nothing: the file is not opened.
TEST_F(LogSpecial, ALinkAtItsPathIsNotWrittenThrough) {
    const std::string path = specialLogPath("planted.log");
    // No special log may have been started yet when this test runs alone, and symlink() fails if
    // the parent folder is missing.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string target = path + ".target";
    {
        FILE* f = fopen(target.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Known content in the target reveals both a truncation and an append made through the
        // link.
        fputs("keep", f);
        fclose(f);
    }
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    {
        StdoutCapture quiet(StdoutCapture::Mode::kDiscard);
        LOGStartSpecialLog("planted.log", 10000);
        LOG_INFO("not through the link");
        LOGStopSpecialLogs();
    }
    EXPECT_EQ(readFile(target), "keep");
    // Removing the path takes away the link itself and not what it points to, so the target needs
    // its own removal.
    std::filesystem::remove(path);
    std::filesystem::remove(target);
}
