// Tunnel throughput: 256 MiB written through a virtual tunnel of the segment-and-window
// stack to the accepting tunnel peer over a direct link on 127.0.0.1, timed in the same
// run against two references over the same bytes: a plain loopback TCP connection, and
// OpenSSL's AES-128-CBC plus HMAC-SHA1 in memory (the protection every DATA segment of
// the tunnel gets) in segments of the tunnel's size. Counter "ratio" = tunnel
// throughput / throughput of the slower reference; the goal is at least 0.5.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_local_info.h"
#include "fake_tunnel_peer.h"
#include "log.h"
#include "ts_client.h"

namespace {

using Clock = std::chrono::steady_clock;
// A whole multiple of both kWrite (64 writes) and kSegment (8192 segments). The loops below pass
// full pieces without trimming the last one, so a total that breaks this would read past the end
// of the data.
constexpr size_t kTotal = 256u << 20;
constexpr size_t kWrite = 4u << 20;
constexpr size_t kSegment = 32768;
constexpr uint64_t kUser = 31, kDevA = 0xA1, kDevB = 0xB2;
constexpr uint32_t kInstA = 3, kInstB = 4;

// The fixed seed gives the same bytes on every run.
std::vector<char> Data() {
    std::vector<char> d(kTotal);
    std::mt19937 rng(9);
    for (auto& c : d) c = static_cast<char>(rng());
    return d;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Seconds to move the bytes through a tunnel; negative on failure.
double TunnelSeconds(const std::vector<char>& data) {
    // Declared before the peer, which keeps running on a pointer to devices.b, so it is destroyed
    // after the peer.
    fake::FakeDevicePair devices(kUser, kDevA, kInstA, kDevB, kInstB);
    devices.a.AddKnownDevice(kDevB);
    devices.b.AddKnownDevice(kDevA);
    devices.a.SetVistelMode(12);
    fake::TunnelPeer::Options o;
    o.echo = false;
    o.keepBytes = false;
    fake::TunnelPeer peer(&devices.b, o);
    if (!peer.Start()) return -1;
    devices.a.SetDinAddrPort(kDevB, htonl(INADDR_LOOPBACK), peer.Port());
    std::string err;
    if (Ts2::TS_Init(kUser, kDevA, kInstA, &devices.a, err) != 0) return -1;
    TsOpenParms_t parms;
    parms.user_id = kUser;
    parms.device_id = kDevB;
    parms.instance_id = kInstB;
    parms.service_name = "sink";
    TSIOHandle_t h = 0;
    // Stays -1 unless the open, every write and the wait succeed, so failures still go through the
    // shutdown below.
    double secs = -1;
    if (Ts2::TS_Open(parms, &h, err) == 0) {
        // Started after the open, so connection setup is not counted.
        const auto start = Clock::now();
        bool ok = true;
        for (size_t at = 0; ok && at < data.size(); at += kWrite) ok = Ts2::TS_Write(h, data.data() + at, kWrite, err) == 0;
        // The clock stops when the peer has received everything, not when the last write returns,
        // since written bytes may still be on their way.
        ok = ok && peer.WaitReceived(data.size(), std::chrono::seconds(60));
        if (ok) secs = Seconds(start, Clock::now());
        Ts2::TS_Close(h, err);
    }
    Ts2::TS_Shutdown();
    peer.Stop();
    return secs;
}

// One thread sends and one receives over loopback; returns seconds, or -1 if the bytes did not all
// arrive.
double TcpSeconds(const std::vector<char>& data) {
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one; getsockname writes it back into the
    // address that connect then uses.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(l);
        return -1;
    }
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    // The listen backlog completes the connection, so one thread can connect first and accept
    // afterwards.
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
    const int s = ::accept(l, nullptr, nullptr);
    // Written only by the reader thread and read here only after join, so it needs no lock.
    size_t received = 0;
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        while (received < data.size()) {
            const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            received += static_cast<size_t>(n);
        }
    });
    const auto start = Clock::now();
    size_t sent = 0;
    while (sent < data.size()) {
        // send may take only part of the buffer, hence the running offset. MSG_NOSIGNAL turns a
        // closed connection into an error return instead of SIGPIPE.
        const ssize_t n = ::send(c, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    // Joining before reading the clock times up to the last byte received, as the tunnel
    // measurement does.
    reader.join();
    const double secs = Seconds(start, Clock::now());
    ::close(c);
    ::close(s);
    ::close(l);
    return received == data.size() ? secs : -1;
}

double CryptoSeconds(const std::vector<char>& data) {
    unsigned char key[16] = {1}, iv[16] = {2}, mac[20] = {3};
    // CBC padding adds a full block when the input is already a multiple of 16: 32768 bytes become
    // 32784.
    std::vector<unsigned char> out(kSegment + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto start = Clock::now();
    for (size_t at = 0; at < data.size(); at += kSegment) {
        int n = 0, f = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
        EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(data.data() + at), kSegment);
        EVP_EncryptFinal_ex(ctx, out.data() + n, &f);
        unsigned int maclen = 0;
        // The mac buffer is both key and output, so each digest keys the next segment and the
        // final value depends on all of them.
        HMAC(EVP_sha1(), mac, sizeof(mac), out.data(), static_cast<size_t>(n + f), mac, &maclen);
    }
    const double secs = Seconds(start, Clock::now());
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(mac[0]);
    return secs;
}

void BM_TunnelThroughput(benchmark::State& state) {
    LOGSetLevelEnabled(LOG_LEVEL_INFO, false);
    const std::vector<char> data = Data();
    double tunnel = 0, tcp = 0, crypto = 0;
    for (auto _ : state) {
        tunnel = TunnelSeconds(data);
        tcp = TcpSeconds(data);
        crypto = CryptoSeconds(data);
        // Zero is refused too, because the times are divisors below.
        if (tunnel <= 0 || tcp <= 0 || crypto <= 0) {
            state.SkipWithError("a transfer failed");
            return;
        }
        state.SetIterationTime(tunnel);
    }
    const double mib = static_cast<double>(kTotal) / (1 << 20);
    state.counters["tunnel_MiBps"] = mib / tunnel;
    state.counters["tcp_MiBps"] = mib / tcp;
    state.counters["crypto_MiBps"] = mib / crypto;
    // The lower throughput is the slower reference: tunnel 512, TCP 2560 and crypto 640 MiB/s give
    // 512 / 640 = 0.8.
    state.counters["ratio"] = (mib / tunnel) / std::min(mib / tcp, mib / crypto);
    state.SetBytesProcessed(static_cast<int64_t>(kTotal) * state.iterations());
}
// Manual time keeps data generation and both references out of the reported time. With one
// iteration, the counters describe that single run.
BENCHMARK(BM_TunnelThroughput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
