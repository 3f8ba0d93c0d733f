// Many printing threads, rolls under load and configuration calls racing with printers.
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "log_test_support.h"

using namespace logtest;

namespace {

// Drives the log from several threads at once and then judges it by the files left behind. Each
// test notes the path of a fresh first file, runs its threads with standard output discarded,
// joins them, and only then reads that file and the later ones, so reading never overlaps with
// writing. The first test demands complete, ordered output from each thread. The second only
// demands that each line found still parses, because file output is switched off and on meanwhile.
class LogConcurrency : public LogTest {};

// 8 threads x 10000 lines x 64 payload bytes is 5120000 bytes, almost 4.9 MiB before prefixes,
// which is what forces several rolls at 1 MiB.
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 10000;
// Has no spaces and fits the 128-byte buffer below, so %127s reads it back whole.
const std::string kPayload(64, 'p');

// Comparing paths as text works because the names carry date and time from the largest unit to the
// smallest. The order of logFiles() is kept, and the storm test relies on it being oldest first.
std::vector<std::string> filesAfter(const std::string& firstPath) {
    std::vector<std::string> paths;
    for (const std::string& name : logFiles()) {
        if (logPath(name) >= firstPath) paths.push_back(logPath(name));
    }
    return paths;
}

}  // namespace

TEST_F(LogConcurrency, EightThreadsLeaveOnlyWholeLines) {
    // Files roll at 1 MiB while the threads print, and none is deleted.
    LOGSetMaxTotalSize(uint64_t{1} << 30);
    const std::string first = freshLogFolder();
    LOGStartSpecialLog("storm.log", 256 * 1024);
    {
        StdoutCapture quiet(StdoutCapture::Mode::kDiscard);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int n = 0; n < kLinesPerThread; ++n) LOG_INFO("storm t=%d n=%d %s", t, n, kPayload.c_str());
            });
        }
        for (std::thread& thread : threads) thread.join();
    }

    const std::vector<std::string> files = filesAfter(first);
    ASSERT_GT(files.size(), 2u) << "the storm should have rolled the file";
    // The number expected next from each thread. It runs on across files, so a line lost at a roll
    // is noticed too.
    int next[kThreads] = {};
    std::map<int, uint64_t> threadIds;
    std::set<uint64_t> distinctIds;
    for (const std::string& path : files) {
        const std::string text = readFile(path);
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.back(), '\n') << path;
        for (const std::string& raw : splitLines(text)) {
            ParsedLine line;
            ASSERT_TRUE(parseLine(raw, &line)) << path << ": [" << raw << "]";
            int t = -1;
            int n = -1;
            char payload[128] = {};
            // The log's own lines, such as the one naming a new file, are skipped here, but they
            // had to parse first.
            if (sscanf(line.message.c_str(), "storm t=%d n=%d %127s", &t, &n, payload) != 3) continue;
            // Guards the index into next[].
            ASSERT_TRUE(t >= 0 && t < kThreads) << raw;
            ASSERT_EQ(n, next[t]) << "thread " << t << " lost or reordered a line";
            ASSERT_EQ(payload, kPayload) << raw;
            ++next[t];
            if (threadIds.count(t) == 0) {
                threadIds[t] = line.threadId;
                distinctIds.insert(line.threadId);
            }
            ASSERT_EQ(line.threadId, threadIds[t]);
        }
    }
    // Catches lines missing at a thread's end, which leave no gap for the check above to find.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLinesPerThread) << "thread " << t;
    EXPECT_EQ(distinctIds.size(), static_cast<size_t>(kThreads));

    const std::string special = readFile(specialLogPath("storm.log"));
    EXPECT_GE(special.size(), 256u * 1024);
    ASSERT_EQ(special.back(), '\n');
    for (const std::string& raw : splitLines(special)) {
        ParsedLine line;
        ASSERT_TRUE(parseLine(raw, &line)) << "[" << raw << "]";
    }
}

TEST_F(LogConcurrency, ConfigurationCallsRaceWithPrinters) {
    const std::string first = freshLogFolder();
    std::atomic<bool> done{false};
    {
        StdoutCapture quiet(StdoutCapture::Mode::kDiscard);
        std::thread configurer([&done] {
            bool on = false;
            while (!done.load()) {
                LOGSetFileOutput(on);
                LOGSetLevelEnabled(LOG_LEVEL_DEBUG, on);
                LOGSetMaxTotalSize(on ? 0 : LOG_DEFAULT_MAX_TOTAL_SIZE);
                if (on) {
                    LOGStartSpecialLog("race.log", 4096);
                } else {
                    LOGStopSpecialLogs();
                }
                on = !on;
            }
        });
        std::vector<std::thread> printers;
        for (int t = 0; t < 4; ++t) {
            printers.emplace_back([t] {
                for (int n = 0; n < 2000; ++n) {
                    LOG_INFO("race t=%d n=%d", t, n);
                    LOG_DEBUG("debug t=%d n=%d", t, n);
                }
            });
        }
        for (std::thread& printer : printers) printer.join();
        // Must come after the printers are joined, to keep the race going while they print, and
        // before joining the configurer, whose loop ends only on this flag.
        done.store(true);
        configurer.join();
    }
    std::vector<std::string> paths = filesAfter(first);
    paths.push_back(specialLogPath("race.log"));
    for (const std::string& path : paths) {
        for (const std::string& raw : splitLines(readFile(path))) {
            ParsedLine line;
            ASSERT_TRUE(parseLine(raw, &line)) << path << ": [" << raw << "]";
        }
    }
}
