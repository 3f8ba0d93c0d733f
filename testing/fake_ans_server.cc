#include "fake_ans_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace fake {

namespace {

constexpr size_t kHeader = 30;
constexpr size_t kDigest = 20;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint64_t Be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

struct Out {
    std::vector<uint8_t> b;
    void u16(uint16_t v) {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    }
    void u64(uint64_t v) {
        for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    }
    void bytes(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
    }
    void field(const void* p, size_t n) {
        u16(static_cast<uint16_t>(n));
        bytes(p, n);
    }
};

std::array<uint8_t, kDigest> Sha1(const std::string& key, const uint8_t* data, size_t n) {
    std::array<uint8_t, kDigest> out{};
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, key.data(), key.size());
    EVP_DigestUpdate(ctx, data, n);
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    return out;
}

// A frame: header, payload, and (signed) the digest over key and everything before it.
std::vector<uint8_t> Frame(const std::string& key, uint16_t type, uint64_t userId, uint64_t asyncId,
                           uint64_t sequence, const std::vector<uint8_t>& payload, bool sign) {
    const size_t length = kHeader + payload.size() + (sign ? kDigest : 0);
    Out o;
    o.u16(static_cast<uint16_t>(~length));
    o.u16(static_cast<uint16_t>(length));
    o.u16(type);
    o.u64(userId);
    o.u64(asyncId);
    o.u64(sequence);
    o.bytes(payload.data(), payload.size());
    if (sign) {
        const auto d = Sha1(key, o.b.data(), o.b.size());
        o.bytes(d.data(), d.size());
    }
    return o.b;
}

bool SignatureOk(const std::string& key, const std::vector<uint8_t>& p) {
    if (p.size() < kHeader + kDigest) return false;
    const auto d = Sha1(key, p.data(), p.size() - kDigest);
    return std::memcmp(d.data(), p.data() + p.size() - kDigest, kDigest) == 0;
}

uint64_t NowMillis() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

uint64_t RandomU64() {
    uint64_t v = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof(v));
    return v | 1;  // never 0: the client's "no connection" value
}

uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int Bound(int type) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("fake ans: socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        throw std::runtime_error("fake ans: bind");
    }
    return fd;
}

}  // namespace

AnsServer::AnsServer(AnsServerOptions options) : options_(std::move(options)) {
    listenFd_ = Bound(SOCK_STREAM);
    udpFd_ = Bound(SOCK_DGRAM);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    tcpPort_ = LocalPort(listenFd_);
    udpPort_ = LocalPort(udpFd_);
    if (options_.listen) {
        ::listen(listenFd_, 8);
        listening_ = true;
    }
    thread_ = std::thread([this] { Run(); });
}

AnsServer::~AnsServer() {
    stop_ = true;
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof(one));
    thread_.join();
    if (connFd_ >= 0) close(connFd_);
    close(listenFd_);
    close(udpFd_);
    close(wakeFd_);
}

void AnsServer::Post(std::function<void()> command) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        commands_.push_back(std::move(command));
    }
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof(one));
}

void AnsServer::Changed() {
    std::lock_guard<std::mutex> lock(mu_);
    ++version_;
    cv_.notify_all();
}

void AnsServer::Listen() {
    // Connections queue in the backlog from here on, even before the server thread
    // starts watching the socket.
    ::listen(listenFd_, 8);
    Post([this] { listening_ = true; });
}

void AnsServer::PushUnicast(uint64_t deviceId, uint64_t userId, const std::string& notice, uint64_t asyncId) {
    Post([=, this] {
        Out o;
        o.u64(deviceId);
        o.field(notice.data(), notice.size());
        SendSigned(ans_wire::kUnicast, userId, asyncId, o.b);
    });
}

void AnsServer::PushRejectCredentials() {
    Post([this] {
        if (connFd_ >= 0) {
            SendRaw(Frame(options_.sessionKey, ans_wire::kRejectCredentials, 0, 0, serverSequence_++, {}, false));
        }
    });
}

void AnsServer::PushSigned(uint16_t type, const std::vector<uint8_t>& payload) {
    Post([=, this] { SendSigned(type, 0, 0, payload); });
}

void AnsServer::DropConnection() {
    Post([this] { CloseConnection(false); });
}

void AnsServer::SetAnswerUdp(bool answer) {
    Post([=, this] { options_.answerUdp = answer; });
}

void AnsServer::SetAnswerTcpPings(bool answer) {
    Post([=, this] { options_.answerTcpPings = answer; });
}

void AnsServer::SetRejectLogin(bool reject) {
    Post([=, this] { options_.rejectLogin = reject; });
}

void AnsServer::SetParams(const AnsDeviceParams& params) {
    Post([=, this] { options_.params = params; });
}

std::vector<AnsReceived> AnsServer::Packets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return packets_;
}

std::vector<AnsReceived> AnsServer::PacketsOfType(uint16_t type, std::optional<bool> udp) const {
    std::vector<AnsReceived> out;
    for (auto& p : Packets()) {
        if (p.type == type && (!udp || *udp == p.udp)) out.push_back(p);
    }
    return out;
}

int AnsServer::Connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
}

int AnsServer::LoginsAccepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return loginsAccepted_;
}

int AnsServer::LoginsRefused() const {
    std::lock_guard<std::mutex> lock(mu_);
    return loginsRefused_;
}

int AnsServer::UdpAnswers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return udpAnswers_;
}

int AnsServer::ConnectionsClosedByPeer() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closedByPeer_;
}

uint64_t AnsServer::ConnectionId() const {
    std::lock_guard<std::mutex> lock(mu_);
    return connectionId_;
}

bool AnsServer::WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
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

void AnsServer::Run() {
    while (!stop_) {
        pollfd fds[4];
        int n = 0;
        fds[n++] = pollfd{wakeFd_, POLLIN, 0};
        fds[n++] = pollfd{udpFd_, POLLIN, 0};
        const int listenAt = listening_ ? n : -1;
        if (listening_) fds[n++] = pollfd{listenFd_, POLLIN, 0};
        const int connAt = connFd_ >= 0 ? n : -1;
        if (connFd_ >= 0) fds[n++] = pollfd{connFd_, POLLIN, 0};
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) continue;
        if (fds[0].revents != 0) {
            uint64_t count;
            (void)!read(wakeFd_, &count, sizeof(count));
            std::deque<std::function<void()>> todo;
            {
                std::lock_guard<std::mutex> lock(mu_);
                todo.swap(commands_);
            }
            for (auto& command : todo) command();
        }
        if (fds[1].revents != 0) ReadUdp();
        if (listenAt >= 0 && fds[listenAt].revents != 0) Accept();
        if (connAt >= 0 && connFd_ >= 0 && fds[connAt].revents != 0) ReadTcp();
    }
}

void AnsServer::Accept() {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (connFd_ >= 0) CloseConnection(false);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    connFd_ = fd;
    readBuffer_.clear();
    expectedClientSequence_ = 0;
    serverSequence_ = 0;
    challenge_.resize(16);
    RAND_bytes(challenge_.data(), static_cast<int>(challenge_.size()));
    const uint64_t id = RandomU64();
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++connections_;
        connectionId_ = id;
    }
    Out o;
    o.u16(2);  // format
    o.u16(3);  // parameters: connection id, server time, flags
    o.u64(id);
    o.u64(NowMillis());
    o.u64(0x5);
    o.field(challenge_.data(), challenge_.size());
    SendRaw(Frame(options_.sessionKey, ans_wire::kChallenge, 0, 0, 0, o.b, false));
    Changed();
}

void AnsServer::CloseConnection(bool byPeer) {
    if (connFd_ < 0) return;
    close(connFd_);
    connFd_ = -1;
    {
        std::lock_guard<std::mutex> lock(mu_);
        connectionId_ = 0;
        if (byPeer) ++closedByPeer_;
    }
    Changed();
}

void AnsServer::SendRaw(const std::vector<uint8_t>& bytes) {
    if (connFd_ < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(connFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void AnsServer::SendSigned(uint16_t type, uint64_t userId, uint64_t asyncId, const std::vector<uint8_t>& payload) {
    if (connFd_ < 0) return;
    SendRaw(Frame(options_.sessionKey, type, userId, asyncId, serverSequence_++, payload, true));
}

AnsReceived AnsServer::Decode(const std::vector<uint8_t>& p, bool udp) const {
    AnsReceived r;
    r.type = Be16(p.data() + 4);
    r.userId = Be64(p.data() + 6);
    r.asyncId = Be64(p.data() + 14);
    r.sequence = Be64(p.data() + 22);
    r.udp = udp;
    r.signatureOk = SignatureOk(options_.sessionKey, p);
    if (p.size() >= kHeader + kDigest) r.payload.assign(p.begin() + kHeader, p.end() - kDigest);
    r.when = std::chrono::steady_clock::now();
    const auto& b = r.payload;
    if (r.type == ans_wire::kTimedPing && b.size() >= 2) {
        const size_t count = Be16(b.data());
        for (size_t i = 0; i < count && 2 + 8 * (i + 1) <= b.size(); ++i) r.values.push_back(Be64(b.data() + 2 + 8 * i));
    } else if (r.type == ans_wire::kSubscriptions && b.size() >= 2) {
        const size_t count = Be16(b.data());
        for (size_t i = 0; i < count && 2 + 8 * (i + 1) <= b.size(); ++i) r.values.push_back(Be64(b.data() + 2 + 8 * i));
    } else if (r.type == ans_wire::kRequestWakeup && b.size() >= 8) {
        r.values.push_back(Be64(b.data()));
    } else if (r.type == ans_wire::kParamVersion && b.size() >= 2) {
        r.values.push_back(Be16(b.data()));
    }
    return r;
}

void AnsServer::ReadTcp() {
    uint8_t chunk[4096];
    const ssize_t n = recv(connFd_, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        CloseConnection(true);
        return;
    }
    if (n < 0) return;
    readBuffer_.insert(readBuffer_.end(), chunk, chunk + n);
    while (readBuffer_.size() >= 4 && connFd_ >= 0) {
        const uint16_t check = Be16(readBuffer_.data());
        const uint16_t length = Be16(readBuffer_.data() + 2);
        if (check != static_cast<uint16_t>(~length) || length < kHeader) {
            CloseConnection(false);
            return;
        }
        if (readBuffer_.size() < length) return;
        std::vector<uint8_t> packet(readBuffer_.begin(), readBuffer_.begin() + length);
        readBuffer_.erase(readBuffer_.begin(), readBuffer_.begin() + length);
        HandleTcpPacket(packet);
    }
}

void AnsServer::HandleTcpPacket(const std::vector<uint8_t>& packet) {
    AnsReceived r = Decode(packet, false);
    r.sequenceOk = r.sequence == expectedClientSequence_;
    expectedClientSequence_ = r.sequence + 1;
    {
        std::lock_guard<std::mutex> lock(mu_);
        r.connection = connections_;
        packets_.push_back(r);
    }
    if (r.type == ans_wire::kLoginBlob) {
        // format, connection id, challenge, blob, platform, client name
        const auto& b = r.payload;
        bool ok = r.signatureOk && b.size() >= 10 && Be16(b.data()) == 2;
        size_t at = 10;
        std::vector<std::vector<uint8_t>> fields;
        while (ok && fields.size() < 4) {
            if (at + 2 > b.size()) {
                ok = false;
                break;
            }
            const size_t len = Be16(b.data() + at);
            if (at + 2 + len > b.size()) {
                ok = false;
                break;
            }
            fields.emplace_back(b.begin() + static_cast<long>(at + 2), b.begin() + static_cast<long>(at + 2 + len));
            at += 2 + len;
        }
        ok = ok && at == b.size() && Be64(b.data() + 2) == ConnectionId() && fields[0] == challenge_ &&
             std::string(fields[1].begin(), fields[1].end()) == options_.loginBlob;
        if (!ok || options_.rejectLogin) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                ++loginsRefused_;
            }
            SendRaw(Frame(options_.sessionKey, ans_wire::kRejectCredentials, 0, 0, serverSequence_++, {}, false));
        } else {
            {
                std::lock_guard<std::mutex> lock(mu_);
                ++loginsAccepted_;
            }
            SendSigned(ans_wire::kDeviceParams, 0, 0, DeviceParamsPayload(options_.params));
        }
    } else if (r.type == ans_wire::kTimedPing && options_.answerTcpPings && r.signatureOk) {
        SendSigned(ans_wire::kTimedPing, 0, 0, r.payload);
    }
    Changed();
}

void AnsServer::ReadUdp() {
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    const ssize_t n = recvfrom(udpFd_, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < static_cast<ssize_t>(kHeader)) return;
    std::vector<uint8_t> packet(buf, buf + n);
    const uint16_t length = Be16(packet.data() + 2);
    if (Be16(packet.data()) != static_cast<uint16_t>(~length) || length != packet.size()) return;
    AnsReceived r = Decode(packet, true);
    r.answered = r.type == ans_wire::kTimedPing && r.signatureOk && options_.answerUdp;
    if (r.answered) {
        // The answer echoes the ping's values under the ping's own sequence id.
        const auto answer = Frame(options_.sessionKey, ans_wire::kTimedPing, 0, 0, r.sequence, r.payload, true);
        sendto(udpFd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        r.connection = connections_;
        packets_.push_back(r);
        if (r.answered) ++udpAnswers_;
    }
    Changed();
}

std::vector<uint8_t> AnsServer::DeviceParamsPayload(const AnsDeviceParams& p) const {
    const uint64_t now = NowMillis();
    std::vector<uint32_t> v = {
        p.printInterval, p.maxSubs, p.maxPacketSize, p.maxQuery, p.partialTimeout, p.minDelay, p.maxDelay,
        p.baseInterval, p.retryInterval, p.retryCount, p.tcpKaTime, p.tcpKaInterval, p.tcpKaProbes,
        static_cast<uint32_t>(p.deviceId >> 32), static_cast<uint32_t>(p.deviceId), p.pingBack, p.pingFactor,
        static_cast<uint32_t>(p.generation >> 32), static_cast<uint32_t>(p.generation),
        static_cast<uint32_t>(now >> 32), static_cast<uint32_t>(now), p.keepPort.value_or(udpPort_), p.jitter,
        p.externalPort};
    if (p.enableTcpOnly) v.push_back(*p.enableTcpOnly);
    Out o;
    o.u16(2);
    o.u16(static_cast<uint16_t>(v.size()));
    for (uint32_t x : v) o.u32(x);
    o.u16(3);
    o.field(p.pingPacket.data(), p.pingPacket.size());
    o.field(p.dnsName.data(), p.dnsName.size());
    o.field(p.externalAddress.data(), p.externalAddress.size());
    return o.b;
}

}  // namespace fake
