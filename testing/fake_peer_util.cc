/*
 * Implements the byte packing, keyed hashing, loopback sockets and thread hand-over that the fakes
 * build on. A fake runs its poll loop as the body given to ServerLoop; other threads reach it
 * through Post, which queues a command and then writes the eventfd, and the loop answers with
 * RunPosted. StateSignal works in the other direction: the fake bumps a version counter after a
 * change, and a waiting thread re-runs its predicate. Both depend on publishing the state first
 * and signalling second.
 */
#include "fake_peer_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace fake {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t Be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint64_t Be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

BeWriter& BeWriter::u8(uint8_t v) {
    b.push_back(v);
    return *this;
}

BeWriter& BeWriter::u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
    return *this;
}

BeWriter& BeWriter::u32(uint32_t v) {
    // The shift is signed so that the loop can end: it runs 24, 16, 8, 0 and stops at -8.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    return *this;
}

BeWriter& BeWriter::u64(uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    return *this;
}

BeWriter& BeWriter::raw(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
    return *this;
}

BeWriter& BeWriter::raw(const std::vector<uint8_t>& v) { return raw(v.data(), v.size()); }

BeWriter& BeWriter::field(const void* p, size_t n) {
    // The prefix keeps only the low 16 bits of the length, so `n` must be at most 65535 to match
    // the bytes that follow.
    u16(static_cast<uint16_t>(n));
    return raw(p, n);
}

BeWriter& BeWriter::field(const std::vector<uint8_t>& v) { return field(v.data(), v.size()); }

BeWriter& BeWriter::str(const std::string& s) { return field(s.data(), s.size()); }

std::array<uint8_t, kSha1Size> KeyedSha1(const std::string& key, const uint8_t* data, size_t n) {
    std::array<uint8_t, kSha1Size> out{};
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, key.data(), key.size());
    EVP_DigestUpdate(ctx, data, n);
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    return out;
}

bool EndsInKeyedSha1(const std::string& key, const std::vector<uint8_t>& bytes, size_t minSize) {
    // The second test keeps the subtraction below from wrapping when `minSize` is under 20. With
    // 50 bytes, the first 30 are hashed and the last 20 compared.
    if (bytes.size() < minSize || bytes.size() < kSha1Size) return false;
    const auto d = KeyedSha1(key, bytes.data(), bytes.size() - kSha1Size);
    return std::memcmp(d.data(), bytes.data() + bytes.size() - kSha1Size, kSha1Size) == 0;
}

uint64_t NowMillis() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

uint64_t RandomNonZeroU64() {
    uint64_t v = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof(v));
    // Setting the lowest bit rules out 0, so results are odd: 6 becomes 7.
    return v | 1;
}

int BindLoopback(int type, const char* who, uint16_t port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error(std::string(who) + ": socket");
    if (type == SOCK_STREAM) {
        // So that a server can start again on this port while the connections of its
        // earlier run still linger (TIME_WAIT, FIN_WAIT2): the kernel lets a new listener
        // share the port only with sockets that carry the flag too, and accepted sockets
        // inherit it from their listener.
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        // The caller never receives the descriptor when this throws, so it is closed here.
        close(fd);
        throw std::runtime_error(std::string(who) + ": bind");
    }
    return fd;
}

RefusingPort::RefusingPort() : RefusingPort(0) {}

RefusingPort::RefusingPort(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (port != 0) {
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // The number is read back from the socket because binding port 0 lets the kernel choose. If
    // the bind fails, port_ stays 0 and the destructor still closes fd_.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) port_ = LocalPort(fd_);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) close(fd_);
}

uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

bool SendAll(int fd, const uint8_t* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer
        // into an error return instead of a SIGPIPE that would end the process.
        const ssize_t sent = send(fd, data + done, n - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

ServerLoop::ServerLoop() {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) throw std::runtime_error("fake server: eventfd");
}

ServerLoop::~ServerLoop() {
    // The thread must be joined before the eventfd closes, since it polls that descriptor.
    Stop();
    close(wakeFd_);
}

void ServerLoop::Start(std::function<void()> body) { thread_ = std::thread(std::move(body)); }

void ServerLoop::Stop() {
    // The flag is set before the wake, so the woken thread finds it. A thread never started or
    // already joined is not joinable, and the join is skipped.
    stop_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
}

void ServerLoop::Wake() {
    const uint64_t one = 1;
    // A full counter still leaves the eventfd readable, so a failed write loses no wake.
    (void)!write(wakeFd_, &one, sizeof(one));
}

void ServerLoop::Post(std::function<void()> command) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        commands_.push_back(std::move(command));
    }
    Wake();
}

// The eventfd is cleared before the queue is taken. A command posted after the swap therefore
// leaves the descriptor readable for the next poll; in the reverse order its wake could be
// swallowed while it sat in the queue.
void ServerLoop::RunPosted() {
    uint64_t count;
    (void)!read(wakeFd_, &count, sizeof(count));
    std::deque<std::function<void()>> todo;
    {
        std::lock_guard<std::mutex> lock(mu_);
        todo.swap(commands_);
    }
    // Commands run without the lock, so one may call Post itself; what it posts waits for the next
    // round.
    for (auto& command : todo) command();
}

void StateSignal::Changed() {
    std::lock_guard<std::mutex> lock(mu_);
    ++version_;
    cv_.notify_all();
}

bool StateSignal::WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
    // The deadline is fixed once, so frequent changes do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        // The version is noted before the predicate runs. A change during the predicate makes the
        // version differ from `seen`, and the wait below returns at once instead of missing it.
        const uint64_t seen = version_;
        lock.unlock();
        if (predicate()) return true;
        lock.lock();
        if (!cv_.wait_until(lock, deadline, [&] { return version_ != seen; })) {
            lock.unlock();
            return predicate();
        }
    }
}

}  // namespace fake
