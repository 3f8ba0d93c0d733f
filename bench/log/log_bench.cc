// LOGPrint against plain write(2) of the same formatted lines, with one writer and with
// 8, measured in the same run. Each log run carries the counter "ratio": its lines per
// second over those of the reference run with the same number of writers just before it
// (goals: at least 0.6 with one writer, at least 0.9 with 8). With one writer a second
// reference writes each line to the log's two destinations, standard output and the
// file, as the log does; "ratio_both" is the log's rate over that one, the share of the
// log's cost that is its own work rather than its second write.
//
// The reference with 8 writers: each writer appends through its own O_APPEND descriptor
// of one file. The lines of all writers must end up in one file, as the log's do, so the
// reference pays the file's own write lock as the log does; but each writer has its own
// open file, so it does not also queue on the file-position lock that write(2) takes on
// a description shared by several threads (which would hold the reference back to the
// pace of the lock instead of the pace of writing). pwrite(2) on one shared descriptor
// would avoid that lock as well, but it appends only through a Linux quirk of O_APPEND;
// separate descriptors are what independent appenders really do.
//
// Both write into small files: the log rolls to a new file at 1 MiB (with its default
// byte limit) and deletes old ones, and the reference empties its file at 1 MiB. A file
// that grew by gigabytes would leave so much unwritten data that the kernel throttles
// whichever writer runs next, which is not what either costs.
//
// The reference that does the log's work (the line judged against with one writer,
// counter "ratio_same_work", goal at least 0.9): each line is formatted as the log
// formats it (the local calendar time, the level, the thread's id, the source file's base
// name, line and function, then the message from its format and arguments) and written
// to standard output and to the file.
//
// The log also copies every line to standard output; that goes to /dev/null here, and
// the results are printed on the original standard output.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "log.h"
#include "vpl_th.h"
#include "vpl_time.h"

namespace {

constexpr int kManyWriters = 8;
const std::string kPayload(64, 'p');
std::string g_referencePath;
std::atomic<uint64_t> g_referenceBytes{0};

// The line the log writes for LOG_INFO("bench line %d of thread %d %s", ...).
std::string formattedLine(int n, int thread) {
    VPLTime_CalendarTime_t now;
    VPLTime_GetCalendarTimeLocal(&now);
    char line[512];
    snprintf(line, sizeof line, "%02d:%02d:%02d.%06u%s|%llu|%s:%d:%s| bench line %d of thread %d %s\n", now.hour,
             now.min, now.sec, static_cast<unsigned>(now.usec), " INFO  ",
             static_cast<unsigned long long>(VPLThread_GetNativeId()), "log_bench.cc", __LINE__, "BM_LogPrint", n,
             thread, kPayload.c_str());
    return line;
}

void BM_WriteReference(benchmark::State& state) {
    const std::string line = formattedLine(0, state.thread_index());
    const int fd = open(g_referencePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) {
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            state.SkipWithError("write failed");
            break;
        }
        if (g_referenceBytes.fetch_add(line.size(), std::memory_order_relaxed) + line.size() >= LOG_FILE_ROLL_SIZE) {
            g_referenceBytes.store(0, std::memory_order_relaxed);
            if (ftruncate(fd, 0) != 0) {
                state.SkipWithError("truncate failed");
                break;
            }
        }
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}

// The same line to standard output and to the file, as the log writes it.
void BM_WriteBothReference(benchmark::State& state) {
    const std::string line = formattedLine(0, state.thread_index());
    const int fd = open(g_referencePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) {
        if (write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
            write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            state.SkipWithError("write failed");
            break;
        }
        if (g_referenceBytes.fetch_add(line.size(), std::memory_order_relaxed) + line.size() >= LOG_FILE_ROLL_SIZE) {
            g_referenceBytes.store(0, std::memory_order_relaxed);
            if (ftruncate(fd, 0) != 0) {
                state.SkipWithError("truncate failed");
                break;
            }
        }
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}

// Formats one line as the log does into `buf` (of `size` bytes); its length.
size_t formatAsTheLog(char* buf, size_t size, unsigned long long threadId, const char* sourceFile, int line,
                      const char* function, const char* fmt, ...) {
    VPLTime_CalendarTime_t now;
    VPLTime_GetCalendarTimeLocal(&now);
    const char* slash = strrchr(sourceFile, '/');
    int len = snprintf(buf, size, "%02d:%02d:%02d.%06u%s|%llu|%s:%d:%s| ", now.hour, now.min, now.sec,
                       static_cast<unsigned>(now.usec), " INFO  ", threadId, slash ? slash + 1 : sourceFile, line,
                       function);
    va_list args;
    va_start(args, fmt);
    len += vsnprintf(buf + len, size - len - 1, fmt, args);
    va_end(args);
    buf[len++] = '\n';
    return static_cast<size_t>(len);
}

// The log's work without the log: format each line, then write it to standard output and
// to the file.
void BM_FormatWriteBothReference(benchmark::State& state) {
    const int thread = state.thread_index();
    const unsigned long long threadId = VPLThread_GetNativeId();  // the log also asks once per thread
    const int fd = open(g_referencePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("open failed");
        return;
    }
    char line[512];
    int n = 0;
    for (auto _ : state) {
        const size_t len = formatAsTheLog(line, sizeof line, threadId, __FILE__, __LINE__, __func__,
                                          "bench line %d of thread %d %s", n++, thread, kPayload.c_str());
        if (write(STDOUT_FILENO, line, len) != static_cast<ssize_t>(len) ||
            write(fd, line, len) != static_cast<ssize_t>(len)) {
            state.SkipWithError("write failed");
            break;
        }
        if (g_referenceBytes.fetch_add(len, std::memory_order_relaxed) + len >= LOG_FILE_ROLL_SIZE) {
            g_referenceBytes.store(0, std::memory_order_relaxed);
            if (ftruncate(fd, 0) != 0) {
                state.SkipWithError("truncate failed");
                break;
            }
        }
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}

void BM_LogPrint(benchmark::State& state) {
    const int thread = state.thread_index();
    int n = 0;
    for (auto _ : state) {
        LOG_INFO("bench line %d of thread %d %s", n++, thread, kPayload.c_str());
    }
    state.SetItemsProcessed(state.iterations());
}

// Runs of the two alternate, so that each log run is compared with a reference run
// made just before it, under the same load of the machine.
constexpr int kPairs = 3;

// The writer count of a run from its name (".../threads:N").
int writersOf(const std::string& name) {
    const size_t at = name.rfind("threads:");
    return at == std::string::npos ? 1 : std::atoi(name.c_str() + at + 8);
}

// Adds "ratio" to each log run: its lines per second over those of the reference run
// with as many writers reported just before it. At the end, prints the ratios of each
// writer count, the median and the range.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Plain columns: the results go to a descriptor, not to a terminal.
    RatioReporter() : benchmark::ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> copy = runs;
        for (Run& run : copy) {
            const auto rate = run.counters.find("items_per_second");
            if (rate == run.counters.end()) continue;
            const std::string name = run.benchmark_name();
            const int writers = writersOf(name);
            if (name.rfind("BM_WriteReference", 0) == 0) {
                referenceRate_[writers] = rate->second.value;
            } else if (name.rfind("BM_WriteBothReference", 0) == 0) {
                bothRate_[writers] = rate->second.value;
            } else if (name.rfind("BM_FormatWriteBothReference", 0) == 0) {
                sameWorkRate_[writers] = rate->second.value;
            } else if (name.rfind("BM_LogPrint", 0) == 0 && referenceRate_[writers] > 0) {
                const double ratio = rate->second.value / referenceRate_[writers];
                run.counters["ratio"] = benchmark::Counter(ratio);
                ratios_[writers].push_back(ratio);
                if (bothRate_[writers] > 0) {
                    const double both = rate->second.value / bothRate_[writers];
                    run.counters["ratio_both"] = benchmark::Counter(both);
                    bothRatios_[writers].push_back(both);
                }
                if (sameWorkRate_[writers] > 0) {
                    const double same = rate->second.value / sameWorkRate_[writers];
                    run.counters["ratio_same_work"] = benchmark::Counter(same);
                    sameWorkRatios_[writers].push_back(same);
                }
            }
        }
        ConsoleReporter::ReportRuns(copy);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto print = [this](const char* what, std::map<int, std::vector<double>>& all) {
            for (auto& [writers, ratios] : all) {
                std::sort(ratios.begin(), ratios.end());
                GetOutputStream() << what << ", " << writers << (writers == 1 ? " writer" : " writers") << ": median "
                                  << ratios[ratios.size() / 2] << ", range " << ratios.front() << " .. "
                                  << ratios.back() << " over " << ratios.size() << " pairs\n";
            }
        };
        print("LOGPrint / write(2) to the file", ratios_);
        print("LOGPrint / write(2) to standard output and the file", bothRatios_);
        print("LOGPrint / the same formatting, then write(2) to standard output and the file", sameWorkRatios_);
    }

private:
    std::map<int, double> referenceRate_;
    std::map<int, double> bothRate_;
    std::map<int, std::vector<double>> ratios_;
    std::map<int, std::vector<double>> bothRatios_;
    std::map<int, double> sameWorkRate_;
    std::map<int, std::vector<double>> sameWorkRatios_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    char tmpl[] = "/tmp/log_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    g_referencePath = dir + "/reference.log";

    // Results go to the original standard output; the log's copy to /dev/null.
    fflush(stdout);
    const int results = dup(STDOUT_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
    std::ofstream resultStream("/dev/fd/" + std::to_string(results));

    LOGInit("logbench", dir.c_str());
    for (int writers : {1, kManyWriters}) {
        for (int pair = 0; pair < kPairs; ++pair) {
            benchmark::RegisterBenchmark("BM_WriteReference", BM_WriteReference)
                ->Threads(writers)
                ->UseRealTime()
                ->MinTime(1.0);
            if (writers == 1) {
                benchmark::RegisterBenchmark("BM_WriteBothReference", BM_WriteBothReference)
                    ->Threads(writers)
                    ->UseRealTime()
                    ->MinTime(1.0);
                benchmark::RegisterBenchmark("BM_FormatWriteBothReference", BM_FormatWriteBothReference)
                    ->Threads(writers)
                    ->UseRealTime()
                    ->MinTime(1.0);
            }
            benchmark::RegisterBenchmark("BM_LogPrint", BM_LogPrint)->Threads(writers)->UseRealTime()->MinTime(1.0);
        }
    }
    RatioReporter reporter;
    reporter.SetOutputStream(&resultStream);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    resultStream.flush();

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
