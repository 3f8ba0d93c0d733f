/*
 * Runs a fake ANS server for tests: a background loop polls a TCP listener, one client connection
 * and a UDP socket, checks and records the frames it receives, and answers logins and pings as the
 * options dictate. Connection state, sequence counters and options belong to the loop thread, so
 * public methods that change them post a lambda instead of touching them directly. Recorded
 * packets, counters and the connection id are shared with test threads and guarded by mu_.
 * Handlers signal after releasing that lock, which lets WaitUntil predicates call the locking
 * getters.
 */
#include "fake_ans_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fake {

namespace {

constexpr size_t kHeader = kAnsHeaderSize;
constexpr size_t kDigest = kSha1Size;

}  // namespace

// Builds one big-endian frame: complement of the length, length, type, three 64-bit ids, payload
// and optional digest. The length covers the whole frame including the digest, so a length of 30
// (0x001E) is preceded by 0xFFE1. It is stored in 16 bits, so header, payload and digest together
// must stay within 65535 bytes.
std::vector<uint8_t> AnsFrame(const std::string& key, uint16_t type, uint64_t userId, uint64_t asyncId,
                           uint64_t sequence, const std::vector<uint8_t>& payload, bool sign) {
    const size_t length = kHeader + payload.size() + (sign ? kDigest : 0);
    BeWriter o;
    o.u16(static_cast<uint16_t>(~length));
    o.u16(static_cast<uint16_t>(length));
    o.u16(type);
    o.u64(userId);
    o.u64(asyncId);
    o.u64(sequence);
    o.raw(payload);
    if (sign) {
        // The digest covers everything written so far, header included, so it has to be computed
        // last.
        const auto d = KeyedSha1(key, o.b.data(), o.b.size());
        o.raw(d.data(), d.size());
    }
    return o.b;
}

bool AnsSignatureOk(const std::string& key, const std::vector<uint8_t>& p) {
    return EndsInKeyedSha1(key, p, kHeader + kDigest);
}


// Both sockets are bound before the loop starts, so the port numbers are fixed by the time the
// constructor returns. Without options_.listen the TCP port is reserved but refuses connections
// until Listen() is called.
AnsServer::AnsServer(AnsServerOptions options) : options_(std::move(options)) {
    listenFd_ = BindLoopback(SOCK_STREAM, "fake ans");
    udpFd_ = BindLoopback(SOCK_DGRAM, "fake ans");
    tcpPort_ = LocalPort(listenFd_);
    udpPort_ = LocalPort(udpFd_);
    if (options_.listen) {
        ::listen(listenFd_, 8);
        // Set directly rather than posted, because the loop thread does not exist yet.
        listening_ = true;
    }
    loop_.Start([this] { Run(); });
}

AnsServer::~AnsServer() {
    // The loop must end before the descriptors are closed, since Run() polls and reads them.
    loop_.Stop();
    if (connFd_ >= 0) close(connFd_);
    close(listenFd_);
    close(udpFd_);
}

void AnsServer::Listen() {
    // Connections queue in the backlog from here on, even before the server thread
    // starts watching the socket.
    ::listen(listenFd_, 8);
    loop_.Post([this] { listening_ = true; });
}

void AnsServer::PushUnicast(uint64_t deviceId, uint64_t userId, const std::string& notice, uint64_t asyncId) {
    // The lambda captures copies, because it runs later on the loop thread when the caller's
    // arguments may be gone. With no client connected, SendSigned drops the notice.
    loop_.Post([=, this] {
        BeWriter o;
        o.u64(deviceId);
        o.field(notice.data(), notice.size());
        SendSigned(ans_wire::kUnicast, userId, asyncId, o.b);
    });
}

void AnsServer::PushRejectCredentials() {
    loop_.Post([this] {
        // Checked here as well as in SendRaw, so that a push without a connection does not use up
        // a sequence number.
        if (connFd_ >= 0) {
            SendRaw(AnsFrame(options_.sessionKey, ans_wire::kRejectCredentials, 0, 0, serverSequence_++, {}, false));
        }
    });
}

void AnsServer::PushSigned(uint16_t type, const std::vector<uint8_t>& payload) {
    loop_.Post([=, this] { SendSigned(type, 0, 0, payload); });
}

void AnsServer::DropConnection() {
    // Passing false keeps a drop made by the server out of ConnectionsClosedByPeer().
    loop_.Post([this] { CloseConnection(false); });
}

void AnsServer::SetAnswerUdp(bool answer) {
    // Posted because the loop thread reads options_ without a lock; the same holds for the setters
    // below.
    loop_.Post([=, this] { options_.answerUdp = answer; });
}

void AnsServer::SetAnswerTcpPings(bool answer) {
    loop_.Post([=, this] { options_.answerTcpPings = answer; });
}

void AnsServer::SetRejectLogin(bool reject) {
    loop_.Post([=, this] { options_.rejectLogin = reject; });
}

void AnsServer::SetParams(const AnsDeviceParams& params) {
    loop_.Post([=, this] { options_.params = params; });
}

std::vector<AnsReceived> AnsServer::Packets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return packets_;
}

// Filters a snapshot taken by Packets(), so the lock is not held while matching. Leaving udp empty
// accepts both transports.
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
    return signal_.WaitUntil(predicate, timeout);
}

// Rebuilds the poll set each round, since the listener and the connection come and go. The wait
// has no timeout; posted work interrupts it through the wake entry.
void AnsServer::Run() {
    while (!loop_.Stopping()) {
        pollfd fds[4];
        int n = 0;
        fds[n++] = loop_.WakeEntry();
        fds[n++] = pollfd{udpFd_, POLLIN, 0};
        const int listenAt = listening_ ? n : -1;
        if (listening_) fds[n++] = pollfd{listenFd_, POLLIN, 0};
        const int connAt = connFd_ >= 0 ? n : -1;
        if (connFd_ >= 0) fds[n++] = pollfd{connFd_, POLLIN, 0};
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) continue;
        // Posted work runs first, so a changed option already applies to packets read in the same
        // round.
        if (fds[0].revents != 0) loop_.RunPosted();
        if (fds[1].revents != 0) ReadUdp();
        if (listenAt >= 0 && fds[listenAt].revents != 0) Accept();
        // Posted work or Accept() may have closed or replaced the connection since poll returned,
        // hence the second check of connFd_. If it was replaced, the result belongs to the old
        // socket, and the non-blocking read in ReadTcp() copes with finding no data.
        if (connAt >= 0 && connFd_ >= 0 && fds[connAt].revents != 0) ReadTcp();
    }
}

void AnsServer::Accept() {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Only one client is served at a time; a newer connection replaces the older one.
    if (connFd_ >= 0) CloseConnection(false);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    connFd_ = fd;
    // Leftover bytes and sequence numbers from the previous connection must not carry over, or the
    // new client's first frame would be misread or flagged as out of order.
    readBuffer_.clear();
    expectedClientSequence_ = 0;
    serverSequence_ = 0;
    challenge_.resize(16);
    RAND_bytes(challenge_.data(), static_cast<int>(challenge_.size()));
    const uint64_t id = RandomNonZeroU64();  // never 0: the client's "no connection" value
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++connections_;
        connectionId_ = id;
    }
    BeWriter o;
    o.u16(2);  // format
    o.u16(3);  // parameters: connection id, server time, flags
    o.u64(id);
    o.u64(NowMillis());
    o.u64(0x5);
    o.field(challenge_.data(), challenge_.size());
    // Goes out unsigned with a literal sequence of 0 and does not advance serverSequence_, so the
    // next frame sent also carries 0.
    SendRaw(AnsFrame(options_.sessionKey, ans_wire::kChallenge, 0, 0, 0, o.b, false));
    signal_.Changed();
}

void AnsServer::CloseConnection(bool byPeer) {
    if (connFd_ < 0) return;
    close(connFd_);
    connFd_ = -1;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Zero marks the absence of a connection; ids given out by Accept() are non-zero.
        connectionId_ = 0;
        if (byPeer) ++closedByPeer_;
    }
    signal_.Changed();
}

void AnsServer::SendRaw(const std::vector<uint8_t>& bytes) {
    if (connFd_ >= 0) SendAll(connFd_, bytes);
}

void AnsServer::SendSigned(uint16_t type, uint64_t userId, uint64_t asyncId, const std::vector<uint8_t>& payload) {
    // Returning early matters because serverSequence_++ is evaluated before SendRaw could notice
    // the missing connection.
    if (connFd_ < 0) return;
    SendRaw(AnsFrame(options_.sessionKey, type, userId, asyncId, serverSequence_++, payload, true));
}

// Requires at least a full header in p; both callers check that first. The sequence and transport
// verdicts are left to them.
AnsReceived AnsServer::Decode(const std::vector<uint8_t>& p, bool udp) const {
    AnsReceived r;
    r.type = Be16(p.data() + 4);
    r.userId = Be64(p.data() + 6);
    r.asyncId = Be64(p.data() + 14);
    r.sequence = Be64(p.data() + 22);
    r.udp = udp;
    r.signatureOk = AnsSignatureOk(options_.sessionKey, p);
    // The last 20 bytes are taken as the digest whether or not it verifies. A packet too short to
    // hold one keeps an empty payload.
    if (p.size() >= kHeader + kDigest) r.payload.assign(p.begin() + kHeader, p.end() - kDigest);
    r.when = std::chrono::steady_clock::now();
    const auto& b = r.payload;
    if ((r.type == ans_wire::kTimedPing || r.type == ans_wire::kSubscriptions) && b.size() >= 2) {
        const size_t count = Be16(b.data());
        // Stops at the claimed count or at the end of the payload, whichever comes first. A count
        // of 2 in 18 bytes yields both values; in 17 bytes the second would need 2 + 16 = 18, so
        // only one is kept.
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
    // Zero means the peer shut down its side; EAGAIN and EINTR merely mean there is nothing to
    // read now.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        CloseConnection(true);
        return;
    }
    if (n < 0) return;
    readBuffer_.insert(readBuffer_.end(), chunk, chunk + n);
    // TCP may split or join frames, so complete ones are cut from the buffer and a partial one
    // waits for the next read.
    while (readBuffer_.size() >= 4 && connFd_ >= 0) {
        const uint16_t check = Be16(readBuffer_.data());
        const uint16_t length = Be16(readBuffer_.data() + 2);
        // A bad header leaves no way to find the next frame boundary, so the connection is closed.
        // The minimum length also guarantees that each pass removes bytes from the buffer.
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
    // Resynchronises on what arrived, so one gap flags one packet: for 0, 1, 5, 6 only 5 is
    // marked.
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
        // Each field is a 16-bit length followed by its bytes, starting after the 2-byte format
        // and 8-byte id. Fields of 16, 5, 3 and 4 bytes end at 10 + 18 + 7 + 5 + 6 = 46, which
        // must equal the payload size.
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
        // The short circuit matters: fields[0] and fields[1] exist only if the loop kept ok true.
        // ConnectionId() takes mu_, so this must stay outside the locked blocks. The last two
        // fields are parsed but not compared.
        ok = ok && at == b.size() && Be64(b.data() + 2) == ConnectionId() && fields[0] == challenge_ &&
             std::string(fields[1].begin(), fields[1].end()) == options_.loginBlob;
        if (!ok || options_.rejectLogin) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                ++loginsRefused_;
            }
            // The refusal is unsigned and leaves the connection open.
            SendRaw(AnsFrame(options_.sessionKey, ans_wire::kRejectCredentials, 0, 0, serverSequence_++, {}, false));
        } else {
            {
                std::lock_guard<std::mutex> lock(mu_);
                ++loginsAccepted_;
            }
            SendSigned(ans_wire::kDeviceParams, 0, 0, AnsDeviceParamsPayload(options_.params, udpPort_));
        }
    } else if (r.type == ans_wire::kTimedPing && options_.answerTcpPings && r.signatureOk) {
        // Unlike the UDP answer, the echo carries the server's next sequence number.
        SendSigned(ans_wire::kTimedPing, 0, 0, r.payload);
    }
    signal_.Changed();
}

void AnsServer::ReadUdp() {
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    const ssize_t n = recvfrom(udpFd_, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // The cast keeps the comparison signed, so a recvfrom result of -1 is rejected too.
    if (n < static_cast<ssize_t>(kHeader)) return;
    std::vector<uint8_t> packet(buf, buf + n);
    const uint16_t length = Be16(packet.data() + 2);
    // One datagram must be exactly one frame. Anything malformed, or cut off at the buffer size,
    // is dropped without being recorded.
    if (Be16(packet.data()) != static_cast<uint16_t>(~length) || length != packet.size()) return;
    AnsReceived r = Decode(packet, true);
    r.answered = r.type == ans_wire::kTimedPing && r.signatureOk && options_.answerUdp;
    if (r.answered) {
        // The answer echoes the ping's values under the ping's own sequence id.
        const auto answer = AnsFrame(options_.sessionKey, ans_wire::kTimedPing, 0, 0, r.sequence, r.payload, true);
        sendto(udpFd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        // UDP has no connection of its own, so the packet is tagged with the latest TCP
        // connection's number.
        r.connection = connections_;
        packets_.push_back(r);
        if (r.answered) ++udpAnswers_;
    }
    signal_.Changed();
}

std::vector<uint8_t> AnsDeviceParamsPayload(const AnsDeviceParams& p, uint16_t udpPort) {
    const uint64_t now = NowMillis();
    // Values are identified by position alone, so the order must not change. 64-bit values take
    // two slots, high word first: 0x0000000100000002 becomes 1, 2. Unless keepPort overrides it,
    // the server's own UDP port is advertised.
    std::vector<uint32_t> v = {
        p.printInterval, p.maxSubs, p.maxPacketSize, p.maxQuery, p.partialTimeout, p.minDelay, p.maxDelay,
        p.baseInterval, p.retryInterval, p.retryCount, p.tcpKaTime, p.tcpKaInterval, p.tcpKaProbes,
        static_cast<uint32_t>(p.deviceId >> 32), static_cast<uint32_t>(p.deviceId), p.pingBack, p.pingFactor,
        static_cast<uint32_t>(p.generation >> 32), static_cast<uint32_t>(p.generation),
        static_cast<uint32_t>(now >> 32), static_cast<uint32_t>(now), p.keepPort.value_or(udpPort), p.jitter,
        p.externalPort};
    // Being last, this optional value can be left out without shifting the others; the count
    // written below is then 24 instead of 25.
    if (p.enableTcpOnly) v.push_back(*p.enableTcpOnly);
    BeWriter o;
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
