// The application log against real files in a temporary sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/QXPAppLog.h"
#include "dispatch/clock.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLocale.h"
#include "test_support.h"

namespace {

class AppLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        NSSandbox_SetTemporaryDirectory(tmp_.path());
        NSTimeZone_SetSystemTimeZoneName("UTC");
    }
    void TearDown() override {
        Clock::useReal();
        NSTimeZone_SetSystemTimeZoneName("");
        NSSandbox_SetTemporaryDirectory("");
    }

    static std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        return std::chrono::system_clock::from_time_t(timegm(&tm));
    }

    std::vector<std::string> lines(const std::string& file) const {
        std::vector<std::string> out;
        std::istringstream in(zqe_test::ReadFile(QXPAppLog_Folder() + "/" + file));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    zqe_test::TempDir tmp_{"app_log"};
};

// The function's name as the compiler spells it (GCC and clang differ in the details).
std::string g_logOneName;
void logOne(const std::string& text) {
    g_logOneName = __PRETTY_FUNCTION__;
    QXPAppLog("%@", text);
}

TEST_F(AppLogTest, StatementsAcrossTheHourLandInTwoHourFiles) {
    Clock::useVirtual(utc(2026, 3, 7, 10, 59, 59));
    logOne("before");
    ASSERT_TRUE(Clock::advance(1.0));
    logOne("after");

    const auto hour10 = lines("2026-03-07-10.log");
    const auto hour11 = lines("2026-03-07-11.log");
    ASSERT_EQ(hour10.size(), 1u);
    ASSERT_EQ(hour11.size(), 1u);
    EXPECT_EQ(hour10[0].rfind("2026-03-07-10:59:59.000 " + g_logOneName + " [Line ", 0), 0u) << hour10[0];
    EXPECT_EQ(hour10[0].substr(hour10[0].size() - 8), "]:before");
    EXPECT_EQ(hour11[0].rfind("2026-03-07-11:00:00.000 ", 0), 0u) << hour11[0];
    EXPECT_EQ(hour11[0].substr(hour11[0].size() - 7), "]:after");
}

// The stamp carries the milliseconds of the statement's time; the second and the file's
// hour stay those of the time itself (no rounding up into the next second or hour).
TEST_F(AppLogTest, TheStampCarriesMilliseconds) {
    Clock::useVirtual(utc(2026, 3, 7, 10, 59, 59) + std::chrono::milliseconds(7));
    logOne("early");
    ASSERT_TRUE(Clock::advance(0.992));
    logOne("late");
    const auto got = lines("2026-03-07-10.log");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].rfind("2026-03-07-10:59:59.007 " + g_logOneName + " [Line ", 0), 0u) << got[0];
    EXPECT_EQ(got[1].rfind("2026-03-07-10:59:59.999 ", 0), 0u) << got[1];
}

// A statement's stamp and hour file follow the device's time zone as it is at that
// statement, also on a thread that wrote under another zone before.
TEST_F(AppLogTest, TheStampFollowsATimeZoneChangedBetweenTwoStatements) {
    Clock::useVirtual(utc(2026, 3, 7, 10, 15, 0));
    logOne("in utc");
    NSTimeZone_SetSystemTimeZoneName("Asia/Tokyo");  // 9 hours ahead, no summer time
    logOne("in tokyo");
    NSTimeZone_SetSystemTimeZoneName("UTC");
    logOne("in utc again");
    const auto utcLines = lines("2026-03-07-10.log");
    ASSERT_EQ(utcLines.size(), 2u);
    EXPECT_EQ(utcLines[0].rfind("2026-03-07-10:15:00.000 ", 0), 0u) << utcLines[0];
    EXPECT_NE(utcLines[1].find("in utc again"), std::string::npos) << utcLines[1];
    const auto tokyo = lines("2026-03-07-19.log");
    ASSERT_EQ(tokyo.size(), 1u);
    EXPECT_EQ(tokyo[0].rfind("2026-03-07-19:15:00.000 ", 0), 0u) << tokyo[0];
}

// The descriptors of this process that are open on `path`.
int OpenOn(const std::string& path) {
    int n = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link;
        if (std::filesystem::read_symlink(fd.path(), link) == path) ++n;
    }
    return n;
}

// One open of the hour's file serves every line of the hour; the first line of the next
// hour lets it go and keeps the new hour's file open instead.
TEST_F(AppLogTest, TheHoursFileStaysOpenUntilTheHourRolls) {
    Clock::useVirtual(utc(2026, 3, 7, 10, 59, 58));
    const std::string hour10 = QXPAppLog_Folder() + "/2026-03-07-10.log";
    const std::string hour11 = QXPAppLog_Folder() + "/2026-03-07-11.log";
    logOne("one");
    EXPECT_EQ(OpenOn(hour10), 1);
    logOne("two");
    EXPECT_EQ(OpenOn(hour10), 1);
    ASSERT_TRUE(Clock::advance(2.0));
    logOne("three");
    EXPECT_EQ(OpenOn(hour10), 0);
    EXPECT_EQ(OpenOn(hour11), 1);
    EXPECT_EQ(lines("2026-03-07-10.log").size(), 2u);
    EXPECT_EQ(lines("2026-03-07-11.log").size(), 1u);
}

// The file kept open is removed by someone: the next line makes it anew rather than
// going into the removed one.
TEST_F(AppLogTest, AHoursFileRemovedWhileOpenIsMadeAnew) {
    Clock::useVirtual(utc(2026, 3, 7, 12, 0, 0));
    logOne("first");
    const std::string file = QXPAppLog_Folder() + "/2026-03-07-12.log";
    ASSERT_EQ(::unlink(file.c_str()), 0);
    logOne("second");
    const auto got = lines("2026-03-07-12.log");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("]:second"), std::string::npos) << got[0];
    EXPECT_EQ(OpenOn(file), 1);
}

TEST_F(AppLogTest, EmptyMessageNonAsciiTextAndARemovedFolder) {
    Clock::useVirtual(utc(2026, 3, 7, 8, 0, 0));
    QXPAppLog("");
    ASSERT_TRUE(zqe_test::RemoveTree(QXPAppLog_Folder()));
    logOne("Grüße 写真");
    const auto got = lines("2026-03-07-08.log");
    ASSERT_EQ(got.size(), 1u);  // the first line went with the folder
    EXPECT_NE(got[0].find("]:Grüße 写真"), std::string::npos);

    QXPAppLog("");
    const auto again = lines("2026-03-07-08.log");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].back(), ':');  // nothing after the colon
}

TEST_F(AppLogTest, AFolderThatCannotBeOpenedDropsTheLineAndTheCallerGoesOn) {
    ASSERT_TRUE(zqe_test::WriteFile(QXPAppLog_Folder(), "not a folder"));
    logOne("lost");
    EXPECT_EQ(zqe_test::ReadFile(QXPAppLog_Folder()), "not a folder");
}

// A link planted where the hour's log goes receives nothing: the line is dropped.
TEST_F(AppLogTest, ALinkAtTheHoursFileIsNotWrittenThrough) {
    Clock::useVirtual(utc(2026, 3, 7, 9, 0, 0));
    QXPAppLog("makes the folder");
    const std::string target = tmp_.sub("elsewhere");
    ASSERT_TRUE(zqe_test::WriteFile(target, "keep"));
    const std::string hour = QXPAppLog_Folder() + "/2026-03-07-10.log";
    ASSERT_EQ(::symlink(target.c_str(), hour.c_str()), 0);
    ASSERT_TRUE(Clock::advance(3600.0));
    logOne("not through the link");
    EXPECT_EQ(zqe_test::ReadFile(target), "keep");
}

TEST_F(AppLogTest, TwentyThreadsOfFiveHundredLinesLeaveEveryLineWhole) {
    Clock::useVirtual(utc(2026, 3, 7, 9, 15, 0));
    constexpr int kThreads = 20;
    constexpr int kLines = 500;
    // Long enough lines that a torn write would show.
    const std::string pad(200, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &pad] {
            for (int i = 0; i < kLines; ++i) QXPAppLog("t%d-%d %@", t, i, pad);
        });
    }
    for (auto& th : threads) th.join();

    const auto got = lines("2026-03-07-09.log");
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> seen;
    for (const auto& l : got) {
        const auto colon = l.find("]:t");
        ASSERT_NE(colon, std::string::npos) << l;
        ASSERT_EQ(l.rfind("2026-03-07-09:15:00.000 ", 0), 0u) << l;
        const std::string msg = l.substr(colon + 2);
        const auto blank = msg.find(' ');
        ASSERT_NE(blank, std::string::npos) << l;
        ASSERT_EQ(msg.substr(blank + 1), pad) << l;
        seen.insert(msg.substr(0, blank));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// The hourly file names of `count` hours from `first` on ("2026-02-20-00.log" ...).
std::vector<std::string> HourNames(std::chrono::system_clock::time_point first, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        const std::time_t t = std::chrono::system_clock::to_time_t(first + std::chrono::hours(i));
        std::tm tm{};
        gmtime_r(&t, &tm);
        char name[32];
        std::strftime(name, sizeof name, "%Y-%m-%d-%H.log", &tm);
        names.push_back(name);
    }
    return names;
}

std::set<std::string> Entries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Months of hourly files must not pile up: opening an hour's file deletes the oldest
// hourly files past the bound (a week of hours), never the one just opened and nothing
// the log did not name (other names, a folder or a link named like an hour's file, the
// link's target). Within the hour nothing is deleted again; the next hour's file is.
TEST_F(AppLogTest, OpeningAnHoursFileKeepsOnlyTheNewestWeekOfHourlyFiles) {
    const std::string folder = QXPAppLog_Folder();
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    const int kPlanted = 200;
    const std::vector<std::string> old = HourNames(utc(2026, 2, 20, 0, 0, 0), kPlanted);
    for (const std::string& name : old) ASSERT_TRUE(zqe_test::WriteFile(folder + "/" + name, "old\n"));
    const std::vector<std::string> others = {"notes.txt", "2026-01-01-00.log.gz", "2026-01-01-0.log", "2026-01-01-xx.log"};
    for (const std::string& name : others) ASSERT_TRUE(zqe_test::WriteFile(folder + "/" + name, "other"));
    ASSERT_TRUE(std::filesystem::create_directory(folder + "/2026-01-01-02.log"));
    const std::string target = tmp_.sub("target.log");
    ASSERT_TRUE(zqe_test::WriteFile(target, "keep"));
    ASSERT_EQ(::symlink(target.c_str(), (folder + "/2026-01-01-03.log").c_str()), 0);

    Clock::useVirtual(utc(2026, 3, 7, 10, 30, 0));
    logOne("a new hour");
    std::set<std::string> expected(old.end() - (QXPAppLog_KeptFiles - 1), old.end());
    expected.insert("2026-03-07-10.log");
    for (const std::string& name : others) expected.insert(name);
    expected.insert({"2026-01-01-02.log", "2026-01-01-03.log"});
    EXPECT_EQ(Entries(folder), expected);
    EXPECT_EQ(zqe_test::ReadFile(target), "keep");

    // Within the hour nothing goes; the next hour's file takes the oldest along.
    ASSERT_TRUE(zqe_test::WriteFile(folder + "/2026-02-01-00.log", "older still"));
    logOne("same hour");
    EXPECT_TRUE(std::filesystem::exists(folder + "/2026-02-01-00.log"));
    ASSERT_TRUE(Clock::advance(3600.0));
    logOne("next hour");
    EXPECT_FALSE(std::filesystem::exists(folder + "/2026-02-01-00.log"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + old[kPlanted - QXPAppLog_KeptFiles + 1]));
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + old[kPlanted - QXPAppLog_KeptFiles + 2]));
    EXPECT_EQ(lines("2026-03-07-10.log").size(), 2u);
    EXPECT_EQ(lines("2026-03-07-11.log").size(), 1u);
}

// A clock set back opens an hour older than every file there: that file stays, the
// oldest of the others go.
TEST_F(AppLogTest, AnHoursFileOlderThanTheOthersIsNeverTheOneDeleted) {
    const std::string folder = QXPAppLog_Folder();
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    const std::vector<std::string> old = HourNames(utc(2026, 2, 20, 0, 0, 0), QXPAppLog_KeptFiles);
    for (const std::string& name : old) ASSERT_TRUE(zqe_test::WriteFile(folder + "/" + name, "old\n"));
    Clock::useVirtual(utc(2025, 1, 1, 0, 0, 0));
    logOne("from the past");
    EXPECT_EQ(lines("2025-01-01-00.log").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + old.front()));
    EXPECT_EQ(Entries(folder).size(), QXPAppLog_KeptFiles);
}

}  // namespace

// A statement made after the thread's own formatter is gone is written whole, and
// nothing of it is left behind: so it is when the program exits, whose thread-local
// objects go before the statics (the app's screens are held by statics and log as they
// go). A thread's thread-local objects go in the reverse order they were made, so one
// made before the thread's first statement logs after the formatter is gone.
TEST_F(AppLogTest, AStatementMadeAfterTheThreadsFormatterIsGoneIsWritten) {
    Clock::useVirtual(utc(2026, 3, 7, 10, 15, 0));
    struct LogsAtItsEnd {
        bool made = true;
        ~LogsAtItsEnd() { QXPAppLog("%@", std::string("at the end")); }
    };
    std::thread([] {
        thread_local LogsAtItsEnd last;
        EXPECT_TRUE(last.made);
        QXPAppLog("%@", std::string("before the end"));
    }).join();
    const auto got = lines("2026-03-07-10.log");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].rfind("2026-03-07-10:15:00.000 ", 0), 0u) << got[0];
    EXPECT_EQ(got[1].rfind("2026-03-07-10:15:00.000 ", 0), 0u) << got[1];
    EXPECT_EQ(got[1].substr(got[1].size() - 12), "]:at the end");
}
