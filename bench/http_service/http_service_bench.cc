// The local HTTP service serving media, against nginx serving the same files on the same
// machine in the same run: one 1 MiB pinned file (the /mm/ content path) and one small
// cached thumbnail (the /mm/ thumbnail path), each fetched by 8 client threads. The
// client honours "Connection: close" as RFC 9112 9.3 asks: after an answer that says it,
// it connects anew, and a connection that ends without saying so is a failure.
//
// The service answers pinned content with "Connection: close", so each of its answers
// costs a connection; the pinned file's reference is nginx doing the same work, closing
// each connection too (a server of its own with keepalive_timeout 0). The thumbnail's
// answers keep their connection, against nginx keeping its connections alive.
//
// Counters: requests per second of each server; their ratio (service / nginx) as the
// median of the iterations' ratios ("ratio") and by the sums ("ratio_sums"), with the
// goal ("goal", "within_goal_<path>" 1 or 0 by "ratio": at least 0.9 for the pinned
// file, 0.8 for the thumbnail); each server's CPU time per request
// ("cpu_us_per_request_service", "cpu_us_per_request_nginx", medians) and their ratio
// ("cpu_ratio", nginx / service); the client threads' CPU time per request against each
// ("client_cpu_us_per_request_service", "client_cpu_us_per_request_nginx"; the request
// rate depends on both sides' costs); and the connections each server's answers made the
// client open ("conns_service", "conns_nginx", per iteration).
//
// Set-up: nginx-light is installed with apt-get when no nginx is on the PATH; it runs as
// a child of this process on an ephemeral port of 127.0.0.1 with a configuration in a
// temporary folder, and is stopped (by its process id) at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "HttpService.hpp"
#include "HttpSvc_Ts.hpp"
#include "cache.hpp"
#include "ccd_config.hpp"
#include "ccd_storage.hpp"
#include "ccd_types.pb.h"
#include "keychain.h"
#include "log.h"
#include "pin_manager.hpp"
#include "virtual_device.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kUser = 0x42;
constexpr int kThreads = 8;
constexpr size_t kBigSize = 1024 * 1024;
constexpr size_t kThumbSize = 6 * 1024;
const char kDevice[] = "00000000000000ab";

std::string Varint(uint64_t v) {
    std::string out;
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
    return out;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string B64(const std::string& in) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += a[v >> 18 & 63];
        out += a[v >> 12 & 63];
        out += i + 1 < in.size() ? a[v >> 6 & 63] : '=';
        out += i + 2 < in.size() ? a[v & 63] : '=';
    }
    return out;
}

int Connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the head (status line and fields, without the blank line) has a Connection
// field that lists "close".
bool SaysClose(const std::string& head) {
    for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
        const size_t next = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        if (strncasecmp(line.c_str(), "Connection:", 11) != 0) continue;
        std::string value = line.substr(11);
        for (char& c : value) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        for (size_t at = 0; (at = value.find("close", at)) != std::string::npos; at += 5) {
            const size_t before = value.find_last_not_of(" \t", at == 0 ? std::string::npos : at - 1);
            const size_t after = value.find_first_not_of(" \t", at + 5);
            const bool startsToken = at == 0 || before == std::string::npos || value[before] == ',';
            const bool endsToken = after == std::string::npos || value[after] == ',';
            if (startsToken && endsToken) return true;
        }
    }
    return false;
}

// A client of one connection at a time: sends the GET, reads the head and exactly
// Content-Length body bytes, and connects anew before the next GET when the answer said
// "Connection: close". False on any failure, an answer other than 200 with `expectBody`
// bytes, or a connection that ends though the answer did not say so.
class KeepAliveClient {
public:
    explicit KeepAliveClient(uint16_t port) : port_(port), fd_(Connect(port)) {
        if (fd_ >= 0) ++connections_;
    }
    ~KeepAliveClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool Fetch(const std::string& request, size_t expectBody) {
        if (fd_ < 0) {
            buf_.clear();
            if ((fd_ = Connect(port_)) < 0) return false;
            ++connections_;
        }
        if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return false;
        const std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        if (head.compare(0, 12, "HTTP/1.1 200") != 0) return false;
        size_t cl = std::string::npos;
        for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"})
            if ((cl = head.find(name)) != std::string::npos) break;
        if (cl == std::string::npos) return false;
        const size_t length = std::strtoull(head.c_str() + head.find(':', cl) + 1, nullptr, 10);
        if (length != expectBody) return false;
        while (buf_.size() < length)
            if (!fill()) return false;
        buf_.erase(0, length);
        if (SaysClose(head)) {
            close(fd_);
            fd_ = -1;
        }
        return true;
    }
    int Connections() const { return connections_; }

private:
    bool fill() {
        char tmp[65536];
        ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }
    uint16_t port_;
    int fd_;
    int connections_ = 0;
    std::string buf_;
};

// The calling thread's CPU time, seconds.
double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// This process's CPU time, all threads, seconds.
double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The time a process has run on a CPU, seconds (the scheduler's count, to the nanosecond;
// /proc/<pid>/stat's ticks are too coarse for a few hundred requests); 0 when it is gone.
double RunTimeOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long ns = 0;
    in >> ns;
    return static_cast<double>(ns) * 1e-9;
}

using zqe_bench::Median;

// One measurement: 8 threads, each fetching `perThread` times on its own client.
struct Measured {
    double rps = 0;           // requests per second; 0 when any fetch failed
    double clientCpu = 0;     // CPU seconds of the client threads
    int connections = 0;      // the client opened
};

Measured Measure(uint16_t port, const std::string& request, size_t bodySize, int perThread) {
    std::atomic<bool> failed{false};
    std::atomic<int> opened{0};
    std::mutex cpuMutex;
    double clientCpu = 0;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            const double cpu = ThreadCpuSeconds();
            KeepAliveClient c(port);
            for (int i = 0; i < perThread && !failed; ++i)
                if (!c.Fetch(request, bodySize)) failed = true;
            opened += c.Connections();
            std::lock_guard<std::mutex> lock(cpuMutex);
            clientCpu += ThreadCpuSeconds() - cpu;
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Measured m;
    m.connections = opened;
    m.clientCpu = clientCpu;
    m.rps = failed ? 0.0 : kThreads * perThread / seconds;
    return m;
}

uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool HaveNginx() { return std::system("command -v nginx >/dev/null 2>&1 || test -x /usr/sbin/nginx") == 0; }

std::string NginxBinary() { return std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx"; }

// The two servers and their files, set up once for every benchmark.
struct World {
    std::string dir;
    std::string bigPath, thumbUrl, bigUrl;
    HttpService service;
    uint16_t servicePort = 0;
    uint16_t nginxPort = 0;       // keeps its connections alive
    uint16_t nginxClosePort = 0;  // closes each connection after its answer
    pid_t nginx = -1;
    std::vector<pid_t> nginxProcesses;  // the master and its workers
    std::string error;

    World() {
        char pattern[] = "/tmp/http_service_bench_XXXXXX";
        dir = ::mkdtemp(pattern) ? pattern : "";
        if (dir.empty()) {
            error = "no temporary folder";
            return;
        }
        for (int level = 0; level <= 3; ++level) LOGSetLevelEnabled(static_cast<LOGLevel>(level), false);
        KeychainSettings ks;
        ks.rootFolder = dir + "/keychain";
        ks.bundleSeedId = "SEEDBENCH1";
        ks.bundleId = "tobrin.bench";
        ks.accessGroups = {"SEEDBENCH1.qxtool", "SEEDBENCH1.credentials"};
        Keychain_Configure(ks);
        CCDStorage_Init(dir.c_str());
        const std::string root = dir + "/cc";
        WriteFile(root + "/device/deviceId", std::string("\0\0\0\0\0\0\x30\x39", 8));
        WriteFile(root + "/device/dev_cred_clear", "clear");
        WriteFile(root + "/device/dev_cred_secret", "secret");
        VirtualDevice_LoadCredentials();
        ccd::CachedUserSummary summary;
        summary.set_user_id(kUser);
        summary.set_username("bench");
        ccd::CachedUserDetails details;
        details.set_is_fake_user(false);
        details.mutable_session()->set_session_handle(77);
        details.mutable_session()->set_vs_ticket(std::string(20, 'V'));
        char userDir[64];
        snprintf(userDir, sizeof userDir, "/cache/users/%016llx", static_cast<unsigned long long>(kUser));
        const std::string s = summary.SerializePartialAsString();
        WriteFile(root + userDir + "/userdata.bin", Varint(1) + Varint(s.size()) + s + details.SerializePartialAsString());
        ccd::CCDMainState main;
        main.set_logged_in_user(kUser);
        WriteFile(root + "/cache/main.bin", Varint(1) + main.SerializePartialAsString());
        if (Cache_Init() != 0) {
            error = "cache";
            return;
        }
        PinnedMediaManager_SetPinDir(root + "/pin/");
        if (PinnedMediaManager_Init() != 0) {
            error = "pin store";
            return;
        }
        __ccdConfig.useThumbnailCache = 1;

        // The files: the same bytes for both servers.
        std::string big(kBigSize, '\0'), thumb(kThumbSize, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
        for (size_t i = 0; i < thumb.size(); ++i) thumb[i] = static_cast<char>(i * 17 + 3);
        const std::string www = dir + "/www";
        bigPath = www + "/big.mp4";
        WriteFile(bigPath, big);
        WriteFile(www + "/thumb.jpg", thumb);
        PinnedMediaManager_InsertOrUpdatePinnedMediaItem(bigPath, "big1", 0xab);
        bigUrl = std::string("/mm/") + kDevice + "/c/" + B64("big1") + "/" + B64("big1") + ".mp4";
        WriteFile(root + userDir + "/mm/ph/t/ca" + kDevice + "/coalbum/" + B64("t1") + ".jpg", thumb);
        thumbUrl = std::string("/mm/") + kDevice + "/t/" + B64("t1") + "/" + B64("album") + "/jpg";

        service.Configure(kUser, 12345, "127.0.0.1", 0, nullptr);
        if (service.Start() != 0 || (servicePort = service.GetPort()) == 0) {
            error = "service";
            return;
        }
        startNginx(www);
    }

    void startNginx(const std::string& www) {
        if (!HaveNginx() &&
            std::system("(apt-get install -y -qq nginx-light >/dev/null 2>&1 || (apt-get update -qq >/dev/null 2>&1 && "
                        "apt-get install -y -qq nginx-light >/dev/null 2>&1))") != 0) {
            error = "nginx-light could not be installed";
            return;
        }
        nginxPort = FreePort();
        nginxClosePort = FreePort();
        while (nginxClosePort == nginxPort) nginxClosePort = FreePort();
        const std::string conf = dir + "/nginx.conf";
        std::ofstream(conf) << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes auto;\n"
                            << "daemon off;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
                            << "events { worker_connections 256; }\n"
                            << "http {\n  access_log off;\n  sendfile on;\n  tcp_nodelay on;\n"
                            << "  keepalive_requests 1000000;\n  keepalive_timeout 60s;\n"
                            << "  client_body_temp_path " << dir << "/tmp;\n  proxy_temp_path " << dir << "/tmp;\n"
                            << "  fastcgi_temp_path " << dir << "/tmp;\n  uwsgi_temp_path " << dir << "/tmp;\n"
                            << "  scgi_temp_path " << dir << "/tmp;\n"
                            << "  server {\n    listen 127.0.0.1:" << nginxPort << ";\n    root " << www
                            << ";\n  }\n"
                            << "  server {\n    listen 127.0.0.1:" << nginxClosePort
                            << ";\n    keepalive_timeout 0;\n    root " << www << ";\n  }\n}\n";
        std::filesystem::create_directories(dir + "/tmp");
        const std::string bin = NginxBinary();
        std::vector<std::string> args = {bin, "-p", dir, "-c", conf};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&nginx, bin.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            nginx = -1;
            error = "nginx did not start";
            return;
        }
        for (int i = 0; i < 500; ++i) {
            const int a = Connect(nginxPort), b = Connect(nginxClosePort);
            if (a >= 0) close(a);
            if (b >= 0) close(b);
            if (a >= 0 && b >= 0) {
                findNginxProcesses();
                return;
            }
            usleep(10000);
        }
        error = "nginx does not listen";
    }

    // The master and the workers it started (its children by /proc).
    void findNginxProcesses() {
        nginxProcesses = {nginx};
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(e.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // "pid (comm) state ppid ...": the fields after the last ')'.
            const size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 1));
            std::string state;
            long ppid = 0;
            rest >> state >> ppid;
            if (ppid == nginx) nginxProcesses.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }

    double nginxRunTime() const {
        double total = 0;
        for (pid_t p : nginxProcesses) total += RunTimeOf(p);
        return total;
    }

    ~World() {
        if (nginx > 0) {
            kill(nginx, SIGTERM);
            int st;
            waitpid(nginx, &st, 0);
        }
        service.Stop(false);
        PinnedMediaManager_Destroy();
        Cache_Quit();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

World& world() {
    static World w;
    return w;
}

// The service against nginx, in turns. Besides requests per second, what each server's
// side cost in CPU time per request (the service: this process's CPU time less its client
// threads'; nginx: its processes' run time), which another load of the machine does not
// inflate as it does the wall clock. Goal: the median of the iterations' request rate
// ratios at least `goal`.
void Run(benchmark::State& state, const std::string& serviceTarget, uint16_t nginxPort, const std::string& nginxTarget,
         size_t size, int perThread, double goal, const char* goalName) {
    World& w = world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const std::string serviceReq = "GET " + serviceTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string nginxReq = "GET " + nginxTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const double requests = static_cast<double>(kThreads) * perThread;
    double serviceRps = 0, nginxRps = 0;
    double serviceConns = 0, nginxConns = 0;
    std::vector<double> ratios, serviceCpu, nginxCpu, serviceClientCpu, nginxClientCpu;
    auto service = [&] {
        const double before = ProcessCpuSeconds();
        Measured m = Measure(w.servicePort, serviceReq, size, perThread);
        serviceCpu.push_back((ProcessCpuSeconds() - before - m.clientCpu) / requests);
        serviceClientCpu.push_back(m.clientCpu / requests);
        return m;
    };
    auto reference = [&] {
        const double before = w.nginxRunTime();
        Measured m = Measure(nginxPort, nginxReq, size, perThread);
        nginxCpu.push_back((w.nginxRunTime() - before) / requests);
        nginxClientCpu.push_back(m.clientCpu / requests);
        return m;
    };
    bool serviceFirst = true;
    for (auto _ : state) {
        // Alternating which server goes first spreads the machine's other load evenly.
        Measured s, n;
        if (serviceFirst) {
            s = service();
            n = reference();
        } else {
            n = reference();
            s = service();
        }
        serviceConns += s.connections;
        nginxConns += n.connections;
        serviceFirst = !serviceFirst;
        if (s.rps == 0 || n.rps == 0) {
            state.SkipWithError("a fetch failed");
            return;
        }
        serviceRps += s.rps;
        nginxRps += n.rps;
        ratios.push_back(s.rps / n.rps);
    }
    state.counters["rps_service"] = serviceRps / state.iterations();
    state.counters["rps_nginx"] = nginxRps / state.iterations();
    state.counters["ratio_sums"] = nginxRps > 0 ? serviceRps / nginxRps : 0;
    const double ratio = Median(ratios);
    state.counters["ratio"] = ratio;
    state.counters["cpu_us_per_request_service"] = Median(serviceCpu) * 1e6;
    state.counters["cpu_us_per_request_nginx"] = Median(nginxCpu) * 1e6;
    state.counters["client_cpu_us_per_request_service"] = Median(serviceClientCpu) * 1e6;
    state.counters["client_cpu_us_per_request_nginx"] = Median(nginxClientCpu) * 1e6;
    state.counters["cpu_ratio"] = Median(serviceCpu) > 0 ? Median(nginxCpu) / Median(serviceCpu) : 0;
    state.counters["goal"] = goal;
    state.counters[goalName] = ratio >= goal ? 1 : 0;
    state.counters["conns_service"] = serviceConns / state.iterations();
    state.counters["conns_nginx"] = nginxConns / state.iterations();
}

void BM_PinnedFile1MiB(benchmark::State& state) {
    Run(state, world().bigUrl, world().nginxClosePort, "/big.mp4", kBigSize, 100, 0.9, "within_goal_pinned_file");
}
void BM_CachedThumbnail(benchmark::State& state) {
    Run(state, world().thumbUrl, world().nginxPort, "/thumb.jpg", kThumbSize, 2000, 0.8, "within_goal_thumbnail");
}

BENCHMARK(BM_PinnedFile1MiB)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedThumbnail)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
