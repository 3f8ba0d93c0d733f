// The HTTP client against a loopback server: a 256 MiB download with GetToFile, timed in
// the same run against two references fetching the same body into a file: libcurl in
// this process with the client's own settings (counter "ratio_libcurl" = client time /
// libcurl time; the goal is at most 1.05, plain and TLS), and the curl command-line tool
// ("ratio_curl_tool", which also counts the tool's start); "ratio_libcurl_best" sets the
// fastest runs of each against each other. Also what a small call holds on the heap, and
// the time from Cancel to the return of a running request, and the rate of small service
// calls against libcurl reusing one connection. The daemon's log runs without files and
// with its trace, debug and information levels off (see main).
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "https_server.h"
#include "log.h"
#include "test_ca.h"
#include "vpl_error.h"
#include "vplex_http2.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kBodySize = 256ull * 1024 * 1024;

// The calling thread's CPU time in seconds.
double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

using zqe_bench::Median;

struct Loopback {
    explicit Loopback(bool tls) {
        char pattern[] = "/tmp/http_bench_XXXXXX";
        dir = ::mkdtemp(pattern) ? pattern : "";
        caFile = dir + "/ca.pem";
        ca.WriteCertFile(caFile);
        server = std::make_unique<fake::HttpsServer>(fake::HttpsServer::Options{tls, tls ? ca.Issue() : fake::PemCert{}});
        server->SetHandler([](const fake::HttpRequest&) {
            fake::HttpReply reply;
            reply.patternBodySize = kBodySize;
            return reply;
        });
        ok = !dir.empty() && server->Start();
        VPLHttp2::SetCaFile(caFile);
    }
    ~Loopback() {
        server->Stop();
        VPLHttp2::SetCaFile("");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    fake::TestCa ca;
    std::string dir, caFile;
    std::unique_ptr<fake::HttpsServer> server;
    bool ok = false;
};

// Runs the curl tool; its wall time in seconds, or a negative value when it failed.
double RunCurlTool(const std::string& url, const std::string& out, const std::string& caFile) {
    std::vector<std::string> args = {"curl", "-s", "-S", "--noproxy", "*", "--cacert", caFile, "-o", out, url};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The in-process reference: one libcurl transfer with the settings the client uses for a
// download (HTTP/1.1, the CA file, libcurl's largest receive buffer),
// written to the file with write(2). Its wall time in seconds, or a negative value when
// it failed.
double RunLibcurl(const std::string& url, const std::string& out, const std::string& caFile) {
    auto start = Clock::now();
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    auto write = +[](char* data, size_t size, size_t count, void* ctx) -> size_t {
        const int file = *static_cast<int*>(ctx);
        size_t len = size * count, done = 0;
        while (done < len) {
            ssize_t n = ::write(file, data + done, len - done);
            if (n <= 0) return 0;
            done += static_cast<size_t>(n);
        }
        return len;
    };
    int file = fd;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(CURL_MAX_READ_SIZE));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &file);
    const CURLcode rc = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    const bool closed = ::close(fd) == 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return rc == CURLE_OK && closed ? seconds : -1;
}

void BM_GetToFile(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    Loopback loop(tls);
    if (!loop.ok) {
        state.SkipWithError("loopback server did not start");
        return;
    }
    const std::string url = loop.server->Url("/body");
    const std::string ours = loop.dir + "/ours.bin", theirs = loop.dir + "/curl.bin",
                      inProcess = loop.dir + "/libcurl.bin";
    double oursTotal = 0, curlTotal = 0, libcurlTotal = 0;
    double oursBest = 1e9, libcurlBest = 1e9;
    auto runOurs = [&](int* rc) {
        auto start = Clock::now();
        VPLHttp2 http;
        http.SetUri(url);
        *rc = http.GetToFile(ours, nullptr, nullptr);
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    bool oursFirst = true;
    for (auto _ : state) {
        // Every download makes a new file: freeing the blocks of an earlier one is not timed.
        for (const std::string* file : {&ours, &theirs, &inProcess}) std::filesystem::remove(*file);
        int rc = VPL_OK;
        double oursTime = 0, libcurlTime = 0;
        // Taking turns, so that neither profits from going second (warm caches, a server
        // thread already scheduled).
        if (oursFirst) oursTime = runOurs(&rc);
        libcurlTime = RunLibcurl(url, inProcess, loop.caFile);
        if (!oursFirst) oursTime = runOurs(&rc);
        oursFirst = !oursFirst;
        double curlTime = RunCurlTool(url, theirs, loop.caFile);
        if (rc != VPL_OK || curlTime < 0 || libcurlTime < 0 || std::filesystem::file_size(ours) != kBodySize ||
            std::filesystem::file_size(theirs) != kBodySize || std::filesystem::file_size(inProcess) != kBodySize) {
            state.SkipWithError("a download failed");
            return;
        }
        state.SetIterationTime(oursTime);
        oursTotal += oursTime;
        curlTotal += curlTime;
        libcurlTotal += libcurlTime;
        oursBest = std::min(oursBest, oursTime);
        libcurlBest = std::min(libcurlBest, libcurlTime);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
    state.counters["curl_s"] = curlTotal / state.iterations();
    state.counters["libcurl_s"] = libcurlTotal / state.iterations();
    state.counters["ours_s"] = oursTotal / state.iterations();
    state.counters["ratio_curl_tool"] = oursTotal / curlTotal;
    state.counters["ratio_libcurl"] = oursTotal / libcurlTotal;
    // The best runs against each other: on a busy machine, the least disturbed estimate
    // (the page cache's writeback of earlier downloads lands on whichever runs then).
    state.counters["ratio_libcurl_best"] = oursBest / libcurlBest;
}
BENCHMARK(BM_GetToFile)->ArgName("tls")->Arg(0)->Arg(1)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

// What a small call (a SOAP request with a 2 KiB answer, read as it comes) holds on the
// heap while its answer arrives, beyond what was in use before it started (counter
// "reserved_kib"; glibc's allocator statistics, sampled in the receive callback).
void BM_SmallCallMemory(benchmark::State& state) {
    Loopback loop(true);
    if (!loop.ok) {
        state.SkipWithError("loopback server did not start");
        return;
    }
    loop.server->SetHandler([](const fake::HttpRequest&) { return fake::HttpReply::Text(200, std::string(2048, 'x')); });
    auto inUse = [] {
        const struct mallinfo2 m = mallinfo2();
        return static_cast<double>(m.uordblks + m.hblkhd);
    };
    struct Peak {
        double* peak;
        double (*inUse)();
    };
    double worst = 0;
    for (auto _ : state) {
        double peak = 0;
        Peak ctx{&peak, +inUse};
        auto recv = [](VPLHttp2*, void* c, const char*, uint32_t size) -> int32_t {
            auto* p = static_cast<Peak*>(c);
            *p->peak = std::max(*p->peak, p->inUse());
            return static_cast<int32_t>(size);
        };
        const double before = inUse();
        VPLHttp2 http;
        http.SetUri(loop.server->Url("/soap"));
        if (http.PostWithReceiveCallback("<Envelope/>", recv, &ctx, nullptr, nullptr) != VPL_OK) {
            state.SkipWithError("the call failed");
            return;
        }
        worst = std::max(worst, peak - before);
    }
    state.counters["reserved_kib"] = worst / 1024;
}
BENCHMARK(BM_SmallCallMemory)->Iterations(20)->Unit(benchmark::kMicrosecond);

// From Cancel on another thread to the return of a request that is receiving a body.
void BM_CancelLatency(benchmark::State& state) {
    Loopback loop(true);
    if (!loop.ok) {
        state.SkipWithError("loopback server did not start");
        return;
    }
    loop.server->SetHandler([](const fake::HttpRequest&) {
        fake::HttpReply reply;
        reply.patternBodySize = kBodySize;
        reply.stallAfter = 64 * 1024;
        return reply;
    });
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool receiving = false;
    };
    for (auto _ : state) {
        Shared shared;
        VPLHttp2 http;
        http.SetUri(loop.server->Url("/stall"));
        auto recv = [](VPLHttp2*, void* ctx, const char*, uint32_t size) -> int32_t {
            auto* s = static_cast<Shared*>(ctx);
            std::lock_guard<std::mutex> lock(s->mutex);
            s->receiving = true;
            s->cv.notify_all();
            return static_cast<int32_t>(size);
        };
        int rc = 0;
        Clock::time_point returned;
        std::thread request([&] {
            rc = http.GetWithCallback(recv, &shared, nullptr, nullptr);
            returned = Clock::now();
        });
        {
            std::unique_lock<std::mutex> lock(shared.mutex);
            shared.cv.wait_for(lock, std::chrono::seconds(10), [&] { return shared.receiving; });
        }
        // Let the transfer settle into its wait for more bytes, then cancel.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto cancelled = Clock::now();
        http.Cancel();
        request.join();
        if (rc != VPL_ERR_CANCELED) {
            state.SkipWithError("the request did not end as cancelled");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(returned - cancelled).count());
    }
}
BENCHMARK(BM_CancelLatency)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

// Service calls: a small SOAP-sized POST over TLS on loopback, each call a new VPLHttp2
// object as the daemon makes them, against libcurl reusing one handle (and so one
// connection) for every call with the client's own settings, and against libcurl with a
// new handle per call (what a new connection costs libcurl itself). They take turns in
// batches of 20 calls, so that all meet the same load of the machine, ours and the
// reference each going first every other time.
//
// Each batch is timed on the wall clock and on the calling thread's CPU clock (the
// client's own work: a loaded machine takes turns from both, but it does not add to what
// either computes). Counters: calls per second of ours and of the reference, their
// ratios by the sums ("ratio_reused_handle", wall) and by the median over the
// iterations of each iteration's ratio ("ratio_reused_handle_median" on the wall clock,
// "cpu_ratio_reused_handle_median" on the CPU clock; a batch that another process's
// burst slowed counts as one iteration among many, where in the sums it weighs as much
// as its delay), "ratio_new_handle", and the goal: at least 0.9 of the reference by the
// CPU median ("within_goal_soap" 1 or 0).
//
// The client writes two information lines per call to the daemon's log; the log runs
// here with its information level off (as bench/log measures what a line costs), so the
// figures are those of the client's transfer, not of its logging.
void BM_SoapCalls(benchmark::State& state) {
    Loopback loop(true);
    if (!loop.ok) {
        state.SkipWithError("loopback server did not start");
        return;
    }
    const std::string answer = "<Envelope><Body><Answer>" + std::string(1500, 'a') + "</Answer></Body></Envelope>";
    loop.server->SetHandler([&](const fake::HttpRequest&) { return fake::HttpReply::Text(200, answer, "text/xml"); });
    const std::string url = loop.server->Url("/soap");
    const std::string request = "<Envelope><Body><Call>" + std::string(1000, 'c') + "</Call></Body></Envelope>";

    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    headers = curl_slist_append(headers, "Content-Type: text/xml; charset=utf-8");
    std::string gathered;
    auto gather = +[](char* data, size_t size, size_t count, void* ctx) -> size_t {
        static_cast<std::string*>(ctx)->append(data, size * count);
        return size * count;
    };
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_CAINFO, loop.caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, gather);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &gathered);

    constexpr int kBatch = 20;
    constexpr double kGoal = 0.9;
    double oursTime = 0, referenceTime = 0, freshTime = 0;
    int64_t calls = 0;
    std::vector<double> ratios, cpuRatios;
    struct Batch {
        double wall = -1, cpu = 0;  // seconds; wall negative when a call failed
    };
    auto timed = [](auto&& calls) {
        Batch b;
        const double cpu = ThreadCpuSeconds();
        const auto start = Clock::now();
        if (!calls()) return b;
        b.wall = std::chrono::duration<double>(Clock::now() - start).count();
        b.cpu = ThreadCpuSeconds() - cpu;
        return b;
    };
    auto runOurs = [&] {
        return timed([&] {
            for (int i = 0; i < kBatch; ++i) {
                VPLHttp2 http;
                http.SetUri(url);
                http.AddRequestHeader("Content-Type", "text/xml; charset=utf-8");
                std::string response;
                if (http.Post(request, response) != VPL_OK || response != answer) return false;
            }
            return true;
        });
    };
    auto runReference = [&] {
        return timed([&] {
            for (int i = 0; i < kBatch; ++i) {
                gathered.clear();
                if (curl_easy_perform(easy) != CURLE_OK || gathered != answer) return false;
            }
            return true;
        });
    };
    // Both connections open and warm before the first timed batch.
    runOurs();
    runReference();
    bool oursFirst = true;
    for (auto _ : state) {
        // Taking turns: the batch that follows the new-handle batch below (its new
        // connections and their server threads just ended) starts slower, so neither
        // takes that place every time.
        Batch ours, reference;
        if (oursFirst) ours = runOurs();
        if (!oursFirst || ours.wall >= 0) reference = runReference();
        if (!oursFirst && reference.wall >= 0) ours = runOurs();
        oursFirst = !oursFirst;
        if (ours.wall < 0) {
            state.SkipWithError("a call failed");
            break;
        }
        if (reference.wall < 0) {
            state.SkipWithError("a reference call failed");
            break;
        }
        // What a new connection costs libcurl itself: a fresh handle per call, the same
        // settings.
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            CURL* fresh = curl_easy_duphandle(easy);
            gathered.clear();
            const CURLcode rc = curl_easy_perform(fresh);
            curl_easy_cleanup(fresh);
            if (rc != CURLE_OK || gathered != answer) {
                state.SkipWithError("a reference call failed");
                break;
            }
        }
        freshTime += std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(ours.wall);
        ratios.push_back(reference.wall / ours.wall);
        if (ours.cpu > 0) cpuRatios.push_back(reference.cpu / ours.cpu);
        oursTime += ours.wall;
        referenceTime += reference.wall;
        calls += kBatch;
    }
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    if (calls == 0) return;
    state.counters["calls_per_s"] = calls / oursTime;
    state.counters["reference_calls_per_s"] = calls / referenceTime;
    state.counters["ratio_reused_handle"] = referenceTime / oursTime;
    state.counters["ratio_new_handle"] = freshTime / oursTime;
    state.counters["ratio_reused_handle_median"] = Median(ratios);
    const double cpuMedian = Median(cpuRatios);
    state.counters["cpu_ratio_reused_handle_median"] = cpuMedian;
    state.counters["goal"] = kGoal;
    state.counters["within_goal_soap"] = cpuMedian >= kGoal ? 1 : 0;
    state.counters["connections"] = static_cast<double>(loop.server->AcceptedConnections());
}
BENCHMARK(BM_SoapCalls)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The client's information lines (two per call) would cost a line's formatting and
    // write each; the log runs without files and without its chatty levels, warnings on.
    LOGInit("http_bench", nullptr);
    for (int level = LOG_LEVEL_TRACE; level <= LOG_LEVEL_INFO; ++level) LOGSetLevelEnabled(level, false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
