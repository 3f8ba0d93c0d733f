/*
 * Runs a relay on one server thread that challenges each accepted connection, checks its signed
 * login and can join two logged-in connections into a byte pipe. Run polls the sockets, ReadConn
 * cuts the stream into packets and HandlePacket acts on them; replies go through Send into a
 * connection's output buffer, which Flush empties as the socket allows. An attempt from one
 * connection is remembered in pending_ until its target asks to join, after which ReadConn hands
 * bytes to Pipe instead of the parser. Connections and pending attempts belong to the server
 * thread, while the counters, records and changeable login settings are shared under mu_. Changes
 * are announced through signal_ after mu_ is released.
 */
#include "fake_relay_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace fake {

namespace {

// Check 2, length 2, type 2, tag 8, operation id 8 and sequence 8 bytes: 30 in all.
constexpr size_t kRelayHeader = 30;
constexpr size_t kRelayDigest = kSha1Size;
constexpr size_t kSecret = 20;
constexpr size_t kChallengeBytes = 16;

// Reads payload fields; any overrun marks it failed and later reads give zeros.
struct In {
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    bool bad = false;
    // `at` never passes `n`, so `n - at` cannot wrap. Once `bad` is set it stays set, which lets
    // callers read a whole payload and test for failure once at the end.
    bool has(size_t k) {
        if (bad || n - at < k) bad = true;
        return !bad;
    }
    uint8_t u8() { return has(1) ? p[at++] : 0; }
    uint16_t u16() {
        if (!has(2)) return 0;
        at += 2;
        return Be16(p + at - 2);
    }
    uint32_t u32() {
        if (!has(4)) return 0;
        at += 4;
        return Be32(p + at - 4);
    }
    uint64_t u64() {
        if (!has(8)) return 0;
        at += 8;
        return Be64(p + at - 8);
    }
    // A length of 5 with 3 bytes left marks the reader bad and gives an empty string. If the
    // length itself is cut off, `len` is 0 but has() still fails.
    std::string field() {
        const uint16_t len = u16();
        if (!has(len)) return {};
        at += len;
        return std::string(reinterpret_cast<const char*>(p + at - len), len);
    }
};

// Cuts or zero-pads the key to exactly 20 bytes: a 25-byte key loses its last 5, a 3-byte key
// gains 17 zeros. Signing and checking both go through here, so they agree on the secret.
std::string SecretOf(const std::string& key) {
    std::string s = key.substr(0, kSecret);
    s.resize(kSecret, '\0');
    return s;
}

std::array<uint8_t, kRelayDigest> Digest(const std::string& key, const uint8_t* data, size_t n) {
    return KeyedSha1(SecretOf(key), data, n);
}

bool SignatureOk(const std::string& key, const std::vector<uint8_t>& p) {
    return EndsInKeyedSha1(SecretOf(key), p, kRelayHeader + kRelayDigest);
}

}  // namespace

// One accepted connection, used by the server thread. It starts in packet mode and turns into one
// end of a pipe when `peer` is set. An fd of -1 means the socket is already closed and the entry
// waits for Run to remove it.
struct RelayServer::Conn {
    int id = 0;
    int fd = -1;
    // Received bytes that do not yet form a whole packet.
    std::vector<uint8_t> in;
    // Bytes the socket has not taken yet; while any remain, Run also polls for POLLOUT.
    std::vector<uint8_t> out;
    uint64_t tag = 0;          // server time of the challenge
    // Counts every packet sent, the challenge included, so the packet after the challenge carries
    // 1.
    uint64_t sendSequence = 0;
    // The number the next incoming packet must carry; the first must carry 0.
    uint64_t recvSequence = 0;
    std::string challenge;
    std::optional<RelayAccount> account;  // after a good login
    int peer = 0;              // joined connection, 0 none
    std::vector<uint8_t> piped;  // pipe bytes not yet a whole packet (untagPipedRejections)
    bool closing = false;      // close once the output is out
    uint32_t addr = 0;         // network order
    uint16_t port = 0;         // host order
};

RelayServer::RelayServer(RelayServerOptions options) : options_(std::move(options)) {
    listenFd_ = BindLoopback(SOCK_STREAM, "fake relay", options_.port);
    if (::listen(listenFd_, 16) != 0) {
        // A constructor that throws gets no destructor call, so the socket is closed here.
        close(listenFd_);
        throw std::runtime_error("fake relay: bind");
    }
    port_ = LocalPort(listenFd_);
    // Started last, because the thread uses the members set above as soon as it runs.
    loop_.Start([this] { Run(); });
}

RelayServer::~RelayServer() {
    // The thread is joined first; after that nothing else uses the connections or the listener.
    loop_.Stop();
    for (auto& [id, c] : conns_) close(c->fd);
    close(listenFd_);
}

// Takes effect at the next login, which copies the setting under the same lock. Connections
// already logged in are not touched.
void RelayServer::SetRejectLogins(bool reject) {
    std::lock_guard<std::mutex> lock(mu_);
    options_.rejectLogins = reject;
}

void RelayServer::SetLoginAnswer(uint16_t type, uint64_t result) {
    std::lock_guard<std::mutex> lock(mu_);
    options_.loginAnswerType = type;
    options_.loginResult = result;
}

int RelayServer::Connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
}
int RelayServer::LoginsAccepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
}
int RelayServer::LoginsRejected() const {
    std::lock_guard<std::mutex> lock(mu_);
    return rejected_;
}
int RelayServer::LoginsFailed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_;
}
int RelayServer::BadPackets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bad_;
}
int RelayServer::Joins() const {
    std::lock_guard<std::mutex> lock(mu_);
    return joins_;
}
std::vector<uint16_t> RelayServer::ReportedPorts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_;
}
std::vector<RelayAttempt> RelayServer::Attempts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return attempts_;
}

// mu_ is not held while the predicate runs, so it may call the counters above, which lock it.
bool RelayServer::WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
    return signal_.WaitUntil(predicate, timeout);
}

// The poll list is rebuilt on each pass: entry 0 is the listener, entry 1 the eventfd, and
// connection `ids[i]` sits at entry `i + 2`. A connection accepted during a pass has no entry
// until the next one.
void RelayServer::Run() {
    while (!loop_.Stopping()) {
        std::vector<pollfd> fds;
        std::vector<int> ids;
        fds.push_back({listenFd_, POLLIN, 0});
        fds.push_back(loop_.WakeEntry());
        for (auto& [id, c] : conns_) {
            short events = POLLIN;
            if (!c->out.empty()) events |= POLLOUT;
            fds.push_back({c->fd, events, 0});
            ids.push_back(id);
        }
        // An interrupted poll is no reason to stop: the entries still hold revents of 0, so the
        // pass simply finds nothing ready.
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
        if (loop_.Stopping()) break;
        if (fds[1].revents & POLLIN) loop_.RunPosted();
        if (fds[0].revents & POLLIN) Accept();
        for (size_t i = 0; i < ids.size(); ++i) {
            auto it = conns_.find(ids[i]);
            if (it == conns_.end()) continue;
            Conn& c = *it->second;
            const short rev = fds[i + 2].revents;
            if (rev & POLLOUT) Flush(c);
            if (rev & (POLLIN | POLLHUP | POLLERR)) ReadConn(c);
        }
        // Connections closed by their peer, and those whose last bytes are out.
        std::vector<int> dead;
        // Ids are gathered first because Close erases from conns_, which would upset this
        // iteration. Close may also mark the partner as closing; if it is not in this list, a
        // later pass collects it, and the poll timeout bounds that delay to about a second.
        for (auto& [id, c] : conns_) {
            if (c->fd < 0 || (c->closing && c->out.empty())) dead.push_back(id);
        }
        for (int id : dead) Close(id);
    }
}

void RelayServer::Accept() {
    // One readable event can stand for several waiting clients, so accepting goes on until the
    // non-blocking listener has none left.
    for (;;) {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        const int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto c = std::make_unique<Conn>();
        c->id = nextId_++;
        c->fd = fd;
        c->addr = a.sin_addr.s_addr;
        c->port = ntohs(a.sin_port);
        c->tag = NowMillis() + static_cast<uint64_t>(c->id);  // distinct per connection
        c->challenge.resize(kChallengeBytes);
        RAND_bytes(reinterpret_cast<unsigned char*>(c->challenge.data()), kChallengeBytes);

        BeWriter o;
        o.u16(1);
        o.u64(RandomNonZeroU64());  // connection id
        o.field(c->challenge.data(), c->challenge.size());
        o.str(options_.serverName);
        o.u64(c->tag);
        o.field(&c->addr, sizeof(c->addr));
        o.u32(c->port);
        // Moving the pointer into the map leaves the Conn where it is, so this reference stays
        // good.
        Conn& ref = *c;
        conns_[c->id] = std::move(c);
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++connections_;
            ports_.push_back(ref.port);
        }
        // The challenge goes out untagged, before any login.
        const uint64_t tag = ref.tag;
        // Send copies the connection's tag into the header, so it is zeroed for this one packet
        // and then put back. The client learns the real tag from the payload and must use it from
        // its first packet on.
        ref.tag = 0;
        Send(ref, relay_wire::kPxdChallenge, 0, o.b, false);
        ref.tag = tag;
        signal_.Changed();
    }
}

// Does one read of up to 4096 bytes; anything left makes the next poll report the socket again.
void RelayServer::ReadConn(Conn& c) {
    uint8_t buf[4096];
    const ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(c.fd);
        // The entry is only marked here, not erased, because Run still holds a reference to it.
        // Run removes it at the end of the pass.
        c.fd = -1;
        return;
    }
    if (n < 0) return;
    if (c.peer != 0) {
        Pipe(c, buf, static_cast<size_t>(n));
        return;
    }
    c.in.insert(c.in.end(), buf, buf + n);
    // `peer` is tested again on each round because HandlePacket may join this connection, and what
    // follows the join packet is no longer packets.
    while (c.peer == 0 && c.in.size() >= 4) {
        const uint16_t check = Be16(c.in.data());
        const uint16_t length = Be16(c.in.data() + 2);
        // The first two bytes must be the complement of the length: 50 is 0x0032, so the check is
        // 0xFFCD. The cast is needed because ~ works on an int and would otherwise give a negative
        // number that matches no length.
        if (static_cast<uint16_t>(~check) != length || length < kRelayHeader) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                ++bad_;
            }
            c.closing = true;
            c.in.clear();
            signal_.Changed();
            return;
        }
        if (c.in.size() < length) return;
        std::vector<uint8_t> p(c.in.begin(), c.in.begin() + length);
        // The packet leaves the buffer before it is handled, so that a join finds only the bytes
        // after it and does not forward the join request itself.
        c.in.erase(c.in.begin(), c.in.begin() + length);
        HandlePacket(c, p);
    }
    if (c.peer != 0 && !c.in.empty()) {
        // Bytes that followed the join belong to the pipe.
        const std::vector<uint8_t> rest = std::move(c.in);
        c.in.clear();
        Pipe(c, rest.data(), rest.size());
    }
}

void RelayServer::Pipe(Conn& from, const uint8_t* data, size_t n) {
    auto it = conns_.find(from.peer);
    if (it == conns_.end()) return;
    Conn& to = *it->second;
    // Held bytes are dropped, not kept for later delivery.
    if (options_.holdPipes) return;
    if (!options_.untagPipedRejections) {
        to.out.insert(to.out.end(), data, data + n);
        Flush(to);
        return;
    }
    // A packet can arrive in pieces, and its tag can only be changed once it is whole, so bytes
    // collect here until the announced length is reached.
    from.piped.insert(from.piped.end(), data, data + n);
    while (from.piped.size() >= kRelayHeader) {
        const uint16_t length = Be16(from.piped.data() + 2);
        if (length < kRelayHeader) {
            // Not a packet stream after all: pass everything on as it is.
            to.out.insert(to.out.end(), from.piped.begin(), from.piped.end());
            from.piped.clear();
            break;
        }
        if (from.piped.size() < length) break;
        if (Be16(from.piped.data() + 4) == relay_wire::kRejectCcdCredentials) {
            // Bytes 6 to 13 are the tag; the rest of the packet goes on unchanged.
            std::fill(from.piped.begin() + 6, from.piped.begin() + 14, 0);
        }
        to.out.insert(to.out.end(), from.piped.begin(), from.piped.begin() + length);
        from.piped.erase(from.piped.begin(), from.piped.begin() + length);
    }
    Flush(to);
}

// Handles one whole packet. ReadConn guarantees at least the 30 header bytes, which the fixed
// offsets below rely on.
void RelayServer::HandlePacket(Conn& c, const std::vector<uint8_t>& p) {
    using namespace relay_wire;
    const uint16_t type = Be16(p.data() + 4);
    const uint64_t tag = Be64(p.data() + 6);
    const uint64_t opId = Be64(p.data() + 14);
    const uint64_t sequence = Be64(p.data() + 22);
    auto bad = [&] {
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++bad_;
        }
        c.closing = true;
        signal_.Changed();
    };
    // The sequence must match exactly, so a repeated or skipped packet ends the connection. The
    // count advances only for packets that pass this test.
    if (sequence != c.recvSequence || tag != c.tag) return bad();
    ++c.recvSequence;

    const bool signedType = type != kRejectPxdCredentials && type != kPxdChallenge;
    // Without this test, the payload size below would wrap for a packet shorter than header and
    // digest. A signed packet of 90 bytes leaves a payload of 40.
    if (signedType && p.size() < kRelayHeader + kRelayDigest) return bad();
    In in{p.data() + kRelayHeader, p.size() - kRelayHeader - (signedType ? kRelayDigest : 0)};

    if (type == kPxdLogin) {
        in.u16();  // version
        in.u64();  // connection id
        const std::string challenge = in.field();
        const std::string blob = in.field();
        in.field();  // server name
        std::optional<RelayAccount> account;
        // The account is found by its blob before the signature is checked, because the key for
        // that check comes from the account. If several entries share a blob, the last one wins.
        for (const auto& a : options_.accounts) {
            if (a.blob == blob) account = a;
        }
        if (!account && options_.lookupAccount) account = options_.lookupAccount(blob);
        bool reject;
        uint16_t answerType;
        uint64_t result;
        {
            // The settings are copied so that the lock is not held while packets are sent.
            std::lock_guard<std::mutex> lock(mu_);
            reject = options_.rejectLogins;
            answerType = options_.loginAnswerType;
            result = options_.loginResult;
        }
        // The payload must be used up exactly, with neither overrun nor leftover bytes, and must
        // echo the challenge of this very connection.
        const bool good = !in.bad && in.at == in.n && account.has_value() && challenge == c.challenge &&
                          SignatureOk(account->key, p);
        // Counted before the answer goes out, so a client that has its answer finds
        // it counted.
        {
            std::lock_guard<std::mutex> lock(mu_);
            // A login that checks out but is answered with another result than kSuccessful counts
            // as failed, not rejected.
            if (reject || !good) {
                ++rejected_;
            } else if (result == kSuccessful) {
                ++accepted_;
            } else {
                ++failed_;
            }
        }
        if (reject || !good) {
            // Sent unsigned, as no account is established. The connection stays open, so the
            // client may try again with the next sequence number.
            Send(c, kRejectPxdCredentials, opId, {}, false);
        } else {
            // Must come before the sends below, which sign with this account's key. It is set even
            // when the configured result is not kSuccessful.
            c.account = account;
            if (!options_.configuration.empty()) {
                BeWriter config;
                config.u16(1);
                config.u16(static_cast<uint16_t>(options_.configuration.size()));
                for (uint32_t v : options_.configuration) config.u32(v);
                Send(c, kSetPxdConfiguration, 0, config.b, true);
            }
            BeWriter o;
            if (answerType == kPxdResponse) o.u16(1);
            o.u64(result);
            Send(c, answerType, opId, o.b, true);
        }
        signal_.Changed();
        return;
    }
    // Everything else needs a logged-in connection and its key.
    if (!c.account || !SignatureOk(c.account->key, p)) return bad();

    if (type == kStartConnectionAttempt) {
        // Reads the request and builds from it the message for the target. The sender's identity
        // in that message comes from the logged-in account, not from the packet.
        RelayAttempt a;
        in.u16();
        in.field();  // name
        a.targetUser = in.u64();
        a.targetDevice = in.u64();
        a.targetInstance = in.field();
        a.serverName = in.field();
        a.requestId = in.u64();
        const uint16_t count = in.u16();
        BeWriter m;
        m.u16(1);
        m.u64(c.account->userId);
        m.u64(c.account->deviceId);
        m.str(c.account->instanceId);
        m.u64(a.requestId);
        m.str(options_.serverName);
        m.str(a.targetInstance);
        m.u16(count);
        for (uint16_t i = 0; i < count; ++i) {
            const std::string ip = in.field();
            const uint32_t port = in.u32();
            const uint8_t flag = in.u8();
            m.str(ip);
            m.u32(port);
            m.u8(flag);
        }
        // Checked after the loop, since a `count` larger than the data shows up only there.
        // Nothing has been recorded up to this point.
        if (in.bad || in.at != in.n) return bad();
        a.message = m.b;
        bool answer;
        {
            std::lock_guard<std::mutex> lock(mu_);
            answer = options_.answerAttempts;
            attempts_.push_back(a);
        }
        // Runs on the server thread without mu_ held, and before the answer is sent.
        if (options_.onAttempt) options_.onAttempt(a);
        if (answer) {
            // Kept only for answered attempts, so an unanswered one cannot be joined. A repeated
            // request id replaces the earlier entry.
            pending_[a.requestId] = Pending{c.id, a.targetUser, a.targetDevice};
            BeWriter o;
            o.u16(1);
            o.u64(kSuccessful);
            Send(c, kPxdResponse, opId, o.b, true);
        }
        signal_.Changed();
        return;
    }
    if (type == kStartProxyConnection) {
        in.u16();
        const uint64_t user = in.u64();
        const uint64_t device = in.u64();
        const std::string instance = in.field();
        const uint64_t requestId = in.u64();
        if (in.bad || in.at != in.n) return bad();
        Conn* requester = nullptr;
        auto pit = pending_.find(requestId);
        // Only the target of the attempt may join it.
        if (pit != pending_.end() && c.account->userId == pit->second.targetUser &&
            c.account->deviceId == pit->second.targetDevice) {
            auto cit = conns_.find(pit->second.requester);
            // A requester whose socket closed earlier in this pass can still be in the map, so its
            // fd is tested too.
            if (cit != conns_.end() && cit->second->fd >= 0) requester = cit->second.get();
        }
        // The request must come from the device it names, for the device that joins.
        const bool ok = requester != nullptr && requester->account->userId == user &&
                        requester->account->deviceId == device && requester->account->instanceId == instance;
        BeWriter o;
        o.u16(1);
        o.u64(ok ? kSuccessful : kOpFailed);
        // Queued before the join, so the joining side gets its answer ahead of any piped bytes.
        Send(c, kPxdResponse, opId, o.b, true);
        if (ok) {
            // An attempt can be joined once; a second request with the same id fails.
            pending_.erase(pit);
            Join(*requester, c);
        }
        signal_.Changed();
        return;
    }
    // Pings and anything else: taken, not answered.
}

// Frames one packet, queues it and tries to send it at once. The length covers header, payload and
// digest and must fit 16 bits: a signed 10-byte payload gives 60, or 0x003C, with check 0xFFC3.
void RelayServer::Send(Conn& c, uint16_t type, uint64_t opId, const std::vector<uint8_t>& payload, bool sign) {
    const size_t length = kRelayHeader + payload.size() + (sign ? kRelayDigest : 0);
    BeWriter o;
    o.u16(static_cast<uint16_t>(~length));
    o.u16(static_cast<uint16_t>(length));
    o.u16(type);
    o.u64(c.tag);
    o.u64(opId);
    o.u64(c.sendSequence++);
    o.raw(payload.data(), payload.size());
    if (sign) {
        // The digest covers header and payload, so it is computed once both are in place.
        const auto d = Digest(c.account ? c.account->key : std::string(), o.b.data(), o.b.size());
        o.raw(d.data(), d.size());
    }
    c.out.insert(c.out.end(), o.b.begin(), o.b.end());
    Flush(c);
}

void RelayServer::Flush(Conn& c) {
    while (!c.out.empty() && c.fd >= 0) {
        const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        // A full socket buffer ends up here too: the rest stays in `out`, and Run calls again on
        // POLLOUT. This method never marks a connection as closed; ReadConn does.
        if (n <= 0) return;
        c.out.erase(c.out.begin(), c.out.begin() + n);
    }
}

void RelayServer::Join(Conn& a, Conn& b) {
    // Both ends are linked before any bytes move, because Pipe finds the receiver through `peer`.
    a.peer = b.id;
    b.peer = a.id;
    // Whatever either side sent after its last packet already belongs to the other.
    for (Conn* from : {&a, &b}) {
        const std::vector<uint8_t> rest = std::move(from->in);
        from->in.clear();
        Pipe(*from, rest.data(), rest.size());
    }
    std::lock_guard<std::mutex> lock(mu_);
    ++joins_;
}

void RelayServer::Close(int id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    const int peer = it->second->peer;
    // ReadConn may have closed the socket already; the test avoids closing a descriptor number
    // that could have been reused since.
    if (it->second->fd >= 0) close(it->second->fd);
    conns_.erase(it);
    // Attempts of a connection that is gone are forgotten, so a later join request for them fails.
    // Erasing returns the next iterator, which keeps the loop valid.
    for (auto p = pending_.begin(); p != pending_.end();) {
        p = p->second.requester == id ? pending_.erase(p) : std::next(p);
    }
    // A pipe ends with either side: the other side's output goes out first.
    auto pit = conns_.find(peer);
    if (pit != conns_.end()) {
        pit->second->peer = 0;
        pit->second->closing = true;
    }
    signal_.Changed();
}

}  // namespace fake
