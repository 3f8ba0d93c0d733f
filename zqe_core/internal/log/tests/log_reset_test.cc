// LOG_ResetForTest: a test process's way to point the log at the next daemon's folder.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "log_test_support.h"

using namespace logtest;

namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = "/opt/app/bin/logtest";

// Paths of the regular files in `folder`, sorted.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        if (entry.is_regular_file()) out.push_back(entry.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class LogReset : public LogTest {
protected:
    void TearDown() override {
        restoreEnvironmentLog();
        LogTest::TearDown();
    }
    // Points the log at the environment's folder again, for the tests after this one
    // (and before a folder of the test goes away).
    static void restoreEnvironmentLog() {
        LOG_SetCalendarClockForTest(fakeClock);
        StdoutCapture quiet(StdoutCapture::Mode::kDiscard);
        ASSERT_TRUE(LOG_ResetForTest());
        LOGInit(kProgram, start().dataDir.c_str());
    }
};

TEST_F(LogReset, TheNextInitTakesEffectAndTheOldDestinationsGetNothingMore) {
    const std::string oldFile = freshLogFolder();
    LOGStartSpecialLog("before.log", 1u << 20);
    {
        StdoutCapture quiet(StdoutCapture::Mode::kDiscard);
        LOG_INFO("before the reset");
    }
    // Switches a daemon's start may change: back as at process start after the reset.
    LOGSetLevelEnabled(LOG_LEVEL_DEBUG, true);
    LOGSetFileOutput(false);

    ASSERT_TRUE(LOG_ResetForTest());
    std::string between;
    {
        StdoutCapture capture;
        LOG_INFO("between the daemons");
        between = capture.stop();
    }
    EXPECT_TRUE(has(between, "| between the daemons")) << between;

    zqe_test::TempDir next("log_reset");
    std::string started;
    {
        StdoutCapture capture;
        LOGInit("/opt/app/bin/second", next.path().c_str());
        LOG_DEBUG("debug is off again");
        LOG_INFO("in the second folder");
        started = capture.stop();
    }
    EXPECT_FALSE(has(started, "called more than once")) << started;
    EXPECT_FALSE(has(started, "debug is off again")) << started;
    EXPECT_TRUE(has(started, "| in the second folder")) << started;

    // The old folder: no new file, and its file and special log end before the reset.
    EXPECT_EQ(logFiles(), std::vector<std::string>{fs::path(oldFile).filename().string()});
    for (const std::string& path : {oldFile, specialLogPath("before.log")}) {
        const std::string text = readFile(path);
        EXPECT_TRUE(has(text, "| before the reset")) << path;
        EXPECT_FALSE(has(text, "between the daemons")) << path;
        EXPECT_FALSE(has(text, "in the second folder")) << path;
    }

    // The new folder holds the new log, with file output on again.
    const std::vector<std::string> files = filesIn(next.path() + "/logs/second");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::path(files[0]).filename().string().rfind("second.", 0), 0u) << files[0];
    const std::string text = readFile(files[0]);
    EXPECT_TRUE(has(text, "| in the second folder")) << text;
    EXPECT_FALSE(has(text, "between the daemons")) << text;

    // The first caller wins again.
    std::string again;
    {
        StdoutCapture capture;
        LOGInit("/opt/app/bin/third", "/nonexistent/folder");
        LOG_INFO("still the second");
        again = capture.stop();
    }
    EXPECT_TRUE(has(again, "LOGInit() was called more than once; ignoring new values")) << again;
    EXPECT_TRUE(has(readFile(files[0]), "| still the second"));
    restoreEnvironmentLog();
}

// A reset from inside the log (here the calendar clock, which is read with the lock held)
// would wait for its own thread's line: it is refused and changes nothing.
std::atomic<int> g_resetFromClock{-1};
void resettingClock(VPLTime_CalendarTime_t* out) {
    int unset = -1;
    g_resetFromClock.compare_exchange_strong(unset, LOG_ResetForTest() ? 1 : 0);
    fakeClock(out);
}

TEST_F(LogReset, IsRefusedFromInsideTheLog) {
    const std::string file = freshLogFolder();
    g_resetFromClock = -1;
    LOG_SetCalendarClockForTest(resettingClock);
    {
        StdoutCapture quiet(StdoutCapture::Mode::kDiscard);
        LOG_INFO("a line whose clock resets");
    }
    LOG_SetCalendarClockForTest(fakeClock);
    EXPECT_EQ(g_resetFromClock.load(), 0);
    EXPECT_TRUE(has(readFile(file), "| a line whose clock resets"));
    std::string out;
    {
        StdoutCapture capture;
        LOGInit("/opt/app/bin/other", "/nonexistent/folder");
        out = capture.stop();
    }
    EXPECT_TRUE(has(out, "LOGInit() was called more than once; ignoring new values")) << out;
}

// Printers write bursts of lines while the log is reset and started again, over and
// over, in two folders: every line reaches standard output once, each file holds whole
// lines of each thread in order, and every log file opened meanwhile is in one of the two
// folders (a roll that a printer found due just before a reset must not open one
// elsewhere). The bursts end (the log's lock lets readers in ahead of a waiting writer,
// so a reset may have to wait for the end of one); the last one runs after the last
// start, with no reset, so that its lines reach a file.
TEST_F(LogReset, LinesWrittenMeanwhileStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kBursts = 20;
    constexpr int kBurst = 300;
    constexpr int kStartsPerBurst = 4;  // at most
    constexpr auto kBound = std::chrono::seconds(30);
    zqe_test::TempDir a("log_reset_a");
    zqe_test::TempDir b("log_reset_b");
    std::mutex mutex;
    std::condition_variable cv;
    int round = 0;     // bursts started
    int finished = 0;  // printers done with the current burst
    bool stop = false;
    int starts = 0;
    std::string out;
    {
        StdoutCapture capture;
        std::vector<std::thread> printers;
        for (int t = 0; t < kThreads; ++t) {
            printers.emplace_back([&, t] {
                int n = 0;
                for (int mine = 1;; ++mine) {
                    {
                        std::unique_lock<std::mutex> lock(mutex);
                        cv.wait(lock, [&] { return stop || round >= mine; });
                        if (stop) return;
                    }
                    for (int k = 0; k < kBurst; ++k) {
                        LOG_INFO("reset t=%d n=%d", t, n++);
                        std::this_thread::yield();
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    ++finished;
                    cv.notify_all();
                }
            });
        }
        const auto burstDone = [&] { return finished == kThreads; };
        for (int burst = 0; burst <= kBursts; ++burst) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++round;
                finished = 0;
            }
            cv.notify_all();
            const auto deadline = std::chrono::steady_clock::now() + kBound;
            bool done = false;
            for (int i = 0; burst < kBursts && i < kStartsPerBurst && !done; ++i) {
                EXPECT_TRUE(LOG_ResetForTest());
                const bool even = starts++ % 2 == 0;
                LOGInit(even ? "resetA" : "resetB", (even ? a : b).path().c_str());
                std::lock_guard<std::mutex> lock(mutex);
                done = burstDone();
            }
            std::unique_lock<std::mutex> lock(mutex);
            if (!cv.wait_until(lock, deadline, burstDone)) {
                ADD_FAILURE() << "burst " << burst << " did not end";
                break;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        cv.notify_all();
        for (std::thread& printer : printers) printer.join();
        out = capture.stop();
    }
    restoreEnvironmentLog();
    EXPECT_GE(starts, kBursts);
    const int lines = round * kBurst;  // per printer

    std::map<std::pair<int, int>, int> printed;
    for (const std::string& raw : splitLines(out)) {
        ParsedLine line;
        ASSERT_TRUE(parseLine(raw, &line)) << "[" << raw << "]";
        int t = -1;
        int n = -1;
        if (sscanf(line.message.c_str(), "reset t=%d n=%d", &t, &n) == 2) ++printed[{t, n}];
        if (has(line.message, "Now writing to log file") || has(line.message, "Failed to open log file")) {
            EXPECT_TRUE(has(line.message, a.path() + "/logs/resetA/") || has(line.message, b.path() + "/logs/resetB/"))
                << raw;
        }
    }
    ASSERT_EQ(printed.size(), static_cast<size_t>(kThreads * lines));
    for (const auto& [key, count] : printed) {
        ASSERT_TRUE(key.first >= 0 && key.first < kThreads && key.second >= 0 && key.second < lines) << key.first;
        ASSERT_EQ(count, 1) << key.first << "/" << key.second;
    }

    std::set<std::pair<int, int>> inFiles;
    std::vector<std::string> files = filesIn(a.path() + "/logs/resetA");
    for (const std::string& path : filesIn(b.path() + "/logs/resetB")) files.push_back(path);
    ASSERT_FALSE(files.empty());
    for (const std::string& path : files) {
        const std::string text = readFile(path);
        ASSERT_TRUE(text.empty() || text.back() == '\n') << path;
        int last[kThreads];
        std::fill(std::begin(last), std::end(last), -1);
        for (const std::string& raw : splitLines(text)) {
            ParsedLine line;
            ASSERT_TRUE(parseLine(raw, &line)) << path << ": [" << raw << "]";
            int t = -1;
            int n = -1;
            if (sscanf(line.message.c_str(), "reset t=%d n=%d", &t, &n) != 2) continue;
            ASSERT_TRUE(t >= 0 && t < kThreads) << raw;
            ASSERT_GT(n, last[t]) << path << ": thread " << t << " out of order";
            last[t] = n;
            ASSERT_TRUE(inFiles.insert({t, n}).second) << raw << " is in two files";
        }
    }
}

}  // namespace
