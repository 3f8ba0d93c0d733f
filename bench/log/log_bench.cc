// LOGPrint from 8 threads against the same formatted lines written with plain write(2)
// to an append-mode file, measured in the same run. Each log run carries the counter
// "ratio": its lines per second over those of the reference run just before it (the goal
// is at least 0.5).
//
// The log also copies every line to standard output; that goes to /dev/null here, and
// the results are printed on the original standard output.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "log.h"
#include "vpl_th.h"
#include "vpl_time.h"

namespace {

constexpr int kThreads = 8;
const std::string kPayload(64, 'p');
std::string g_dir;
int g_referenceFd = -1;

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
    for (auto _ : state) {
        if (write(g_referenceFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            state.SkipWithError("write failed");
            break;
        }
    }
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

// Adds "ratio" to each log run: its lines per second over those of the reference run
// reported just before it. After the last pair, prints the median ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> copy = runs;
        for (Run& run : copy) {
            const auto rate = run.counters.find("items_per_second");
            if (rate == run.counters.end()) continue;
            if (run.benchmark_name().rfind("BM_WriteReference", 0) == 0) {
                referenceRate_ = rate->second.value;
            } else if (run.benchmark_name().rfind("BM_LogPrint", 0) == 0 && referenceRate_ > 0) {
                const double ratio = rate->second.value / referenceRate_;
                run.counters["ratio"] = benchmark::Counter(ratio);
                ratios_.push_back(ratio);
            }
        }
        ConsoleReporter::ReportRuns(copy);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        if (ratios_.empty()) return;
        std::vector<double> sorted = ratios_;
        std::sort(sorted.begin(), sorted.end());
        GetOutputStream() << "median ratio (LOGPrint / write(2)) over " << sorted.size()
                          << " pairs: " << sorted[sorted.size() / 2] << "\n";
    }

private:
    double referenceRate_ = 0;
    std::vector<double> ratios_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    char tmpl[] = "/tmp/log_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    g_dir = tmpl;
    g_referenceFd = open((g_dir + "/reference.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);

    // Results go to the original standard output; the log's copy to /dev/null.
    fflush(stdout);
    const int results = dup(STDOUT_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
    std::ofstream resultStream("/dev/fd/" + std::to_string(results));

    LOGInit("logbench", g_dir.c_str());
    for (int pair = 0; pair < kPairs; ++pair) {
        benchmark::RegisterBenchmark("BM_WriteReference", BM_WriteReference)
            ->Threads(kThreads)
            ->UseRealTime()
            ->MinTime(1.0);
        benchmark::RegisterBenchmark("BM_LogPrint", BM_LogPrint)->Threads(kThreads)->UseRealTime()->MinTime(1.0);
    }
    RatioReporter reporter;
    reporter.SetOutputStream(&resultStream);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    resultStream.flush();

    close(g_referenceFd);
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
