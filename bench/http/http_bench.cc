// The HTTP client against a loopback server: a 256 MiB download with GetToFile, timed
// against the curl command-line tool fetching the same body in the same run (counter
// "ratio" = client time / curl time; the goal is at most 1.1), and the time from Cancel
// to the return of a running request.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "https_server.h"
#include "test_ca.h"
#include "vpl_error.h"
#include "vplex_http2.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kBodySize = 256ull * 1024 * 1024;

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

void BM_GetToFileVsCurlTool(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    Loopback loop(tls);
    if (!loop.ok) {
        state.SkipWithError("loopback server did not start");
        return;
    }
    const std::string url = loop.server->Url("/body");
    const std::string ours = loop.dir + "/ours.bin", theirs = loop.dir + "/curl.bin";
    double oursTotal = 0, curlTotal = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        int rc;
        {
            VPLHttp2 http;
            http.SetUri(url);
            rc = http.GetToFile(ours, nullptr, nullptr);
        }
        double oursTime = std::chrono::duration<double>(Clock::now() - start).count();
        double curlTime = RunCurlTool(url, theirs, loop.caFile);
        if (rc != VPL_OK || curlTime < 0 || std::filesystem::file_size(ours) != kBodySize ||
            std::filesystem::file_size(theirs) != kBodySize) {
            state.SkipWithError("a download failed");
            return;
        }
        state.SetIterationTime(oursTime);
        oursTotal += oursTime;
        curlTotal += curlTime;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
    state.counters["curl_s"] = curlTotal / state.iterations();
    state.counters["ours_s"] = oursTotal / state.iterations();
    state.counters["ratio"] = oursTotal / curlTotal;
}
BENCHMARK(BM_GetToFileVsCurlTool)->ArgName("tls")->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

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

}  // namespace

BENCHMARK_MAIN();
