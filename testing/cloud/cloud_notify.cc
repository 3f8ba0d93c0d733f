/*
 * Runs a TCP and UDP notification server on one polling thread, and a relay server whose
 * connection attempts become notices for it. A TCP peer gets a challenge, answers with a login
 * checked against the session_keys table, and then exchanges packets signed with its key. The
 * relay callback inserts a row into the notices table and calls Wake, which posts Deliver to the
 * polling thread; Login calls Deliver too, so rows wait for devices that connect later. While that
 * thread runs, it alone touches the connection map, which therefore has no lock.
 */
#include "cloud_notify.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "fake_ans_server.h"

namespace zqe_cloud {
namespace {

using fake::Be16;
using fake::Be64;
using fake::BeWriter;
namespace wire = fake::ans_wire;

constexpr size_t kHeader = fake::kAnsHeaderSize;
constexpr size_t kDigest = fake::kSha1Size;
// The length field of a packet has 16 bits, so no packet can be longer than this.
constexpr size_t kMaxPacket = 65535;
constexpr uint16_t kQueryDeviceList = 39;
constexpr uint16_t kStateCompat = 42;
constexpr uint64_t kStateOnline = 1;
constexpr uint64_t kStateOffline = 3;
constexpr uint32_t kMaxSubscriptions = 128;
constexpr uint64_t kResultSuccessful = 5;
constexpr uint64_t kResultDeviceUnavailable = 8;
constexpr char kNoticeClientConnect = 4;

// A reader of one payload; every read past the end marks it bad and gives zeros.
struct In {
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    bool bad = false;
    // Once bad is set it stays set, so a parser can read all its fields in a row and check bad
    // once at the end.
    bool Need(size_t k) {
        if (at + k > n) bad = true;
        return !bad;
    }
    uint16_t u16() { return Need(2) ? (at += 2, Be16(p + at - 2)) : 0; }
    uint64_t u64() { return Need(8) ? (at += 8, Be64(p + at - 8)) : 0; }
    // A field is a 16-bit length followed by that many bytes. With a length of 5 and only 3 bytes
    // left, it gives an empty string and sets bad.
    std::string field() {
        const size_t len = u16();
        if (!Need(len)) return std::string();
        std::string s(reinterpret_cast<const char*>(p + at), len);
        at += len;
        return s;
    }
};

}  // namespace

// State of one TCP peer, owned by conns_ and destroyed by Close. Code that may have called Close
// must not use its Conn reference again; it has to look the id up first.
struct NotificationServer::Conn {
    int id = 0;
    int fd = -1;
    // Bytes received but not yet taken out as whole packets.
    std::vector<uint8_t> in;
    std::string challenge;
    uint64_t connectionId = 0;
    bool loggedIn = false;
    // Set by a good login; it signs what is sent and checks what arrives, over TCP and for this
    // connection's UDP pings.
    std::string key;
    uint64_t userId = 0;
    uint64_t deviceId = 0;
    uint64_t sendSequence = 0;
    uint16_t clientPort = 0;
    // Devices whose state changes are reported to this peer; each subscription packet replaces the
    // whole list.
    std::vector<uint64_t> watched;
};

NotificationServer::NotificationServer(CloudContext& ctx) : ctx_(ctx) {
    listenFd_ = fake::BindLoopback(SOCK_STREAM, "cloud ans", ctx.options.ports.ans);
    try {
        udpFd_ = fake::BindLoopback(SOCK_DGRAM, "cloud ans", ctx.options.ports.ansUdp);
    } catch (...) {
        // The destructor does not run when a constructor throws, so each failure path closes the
        // sockets opened so far.
        close(listenFd_);
        throw;
    }
    if (::listen(listenFd_, 64) != 0) {
        close(listenFd_);
        close(udpFd_);
        throw std::runtime_error("cloud ans: listen");
    }
    tcpPort_ = fake::LocalPort(listenFd_);
    udpPort_ = fake::LocalPort(udpFd_);
    // The thread starts last, when both sockets and port numbers are in place for Run to use.
    loop_.Start([this] { Run(); });
}

NotificationServer::~NotificationServer() {
    // The thread must have ended before the connections and sockets it polls are closed.
    loop_.Stop();
    for (auto& [id, c] : conns_)
        if (c->fd >= 0) close(c->fd);
    close(listenFd_);
    close(udpFd_);
}

void NotificationServer::Wake() {
    // Deliver walks conns_, so it is posted to the server thread instead of running on the
    // caller's.
    loop_.Post([this] { Deliver(); });
}

void NotificationServer::Run() {
    while (!loop_.Stopping()) {
        std::vector<pollfd> fds = {loop_.WakeEntry(), {listenFd_, POLLIN, 0}, {udpFd_, POLLIN, 0}};
        // Ids are kept beside the poll entries because handling one event may close other
        // connections. Ids only count up, whereas the system may reuse a closed socket's number at
        // once.
        std::vector<int> ids;
        for (auto& [id, c] : conns_) {
            fds.push_back({c->fd, POLLIN, 0});
            ids.push_back(id);
        }
        // There is no timeout, so posted work and stopping depend on the wake entry to end the
        // wait. An interrupted poll goes round again and rebuilds the list.
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) loop_.RunPosted();
        if (fds[1].revents) Accept();
        if (fds[2].revents) ReadUdp();
        for (size_t i = 0; i < ids.size(); ++i) {
            auto it = conns_.find(ids[i]);
            // The first three entries are the wake entry and the two listening sockets, so ids[0]
            // belongs to fds[3]. A connection accepted in this round is not in the list and is
            // first read in the next one.
            if (fds[i + 3].revents && it != conns_.end()) Read(*it->second);
        }
    }
}

void NotificationServer::Accept() {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) return;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_unique<Conn>();
    c->id = nextId_++;
    c->fd = fd;
    // The port the peer is seen to connect from; Login reports it back as the device's external
    // port.
    c->clientPort = ntohs(peer.sin_port);
    c->challenge = RandomBytes(16);
    c->connectionId = fake::RandomNonZeroU64();
    BeWriter o;
    o.u16(2);  // format
    o.u16(3);  // parameters: connection id, server time, flags
    o.u64(c->connectionId);
    o.u64(fake::NowMillis());
    o.u64(0x5);
    o.str(c->challenge);
    // Sent unsigned with an empty key, as no session key is known before the login.
    fake::SendAll(fd, fake::AnsFrame(std::string(), wire::kChallenge, 0, 0, 0, o.b, false));
    conns_[c->id] = std::move(c);
}

void NotificationServer::Close(int id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    // What the state report needs is copied out before the entry is erased. The report comes after
    // the erase so that Online no longer counts this connection; a device with another logged-in
    // connection is still reported online.
    const bool wasOnline = it->second->loggedIn;
    const uint64_t user = it->second->userId, device = it->second->deviceId;
    close(it->second->fd);
    conns_.erase(it);
    if (wasOnline) DeviceStateChanged(user, device);
}

void NotificationServer::Read(Conn& c) {
    uint8_t chunk[8192];
    // One chunk is taken per round; if more is waiting, poll reports the socket again.
    const ssize_t n = recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        Close(c.id);
        return;
    }
    if (n < 0) return;
    c.in.insert(c.in.end(), chunk, chunk + n);
    const int id = c.id;
    // Handling a packet may destroy c, so the id is looked up before c.in is touched again. Four
    // bytes are enough to read the check and length words.
    while (conns_.count(id) && c.in.size() >= 4) {
        const uint16_t check = Be16(c.in.data());
        const uint16_t length = Be16(c.in.data() + 2);
        // The first word must be the bitwise complement of the length: for length 100 (0x0064) it
        // is 0xFF9B. A mismatch means the stream is out of step, so the connection ends. The
        // minimum size lets Handle and Login subtract the header and digest without wrapping below
        // zero.
        if (check != static_cast<uint16_t>(~length) || length < kHeader + kDigest) {
            Close(id);
            return;
        }
        // The rest of the packet has not arrived; the bytes stay buffered for the next read.
        if (c.in.size() < length) return;
        std::vector<uint8_t> packet(c.in.begin(), c.in.begin() + length);
        c.in.erase(c.in.begin(), c.in.begin() + length);
        Handle(c, packet);
    }
}

void NotificationServer::SendSigned(Conn& c, uint16_t type, uint64_t userId, uint64_t asyncId,
                                    const std::vector<uint8_t>& payload) {
    if (c.fd < 0) return;
    // A failed send posts the close instead of doing it here, because callers such as
    // DeviceStateChanged and Deliver are looping over conns_ and still hold c. The id is captured,
    // not the reference, since the connection may be gone by then.
    if (!fake::SendAll(c.fd, fake::AnsFrame(c.key, type, userId, asyncId, c.sendSequence++, payload, true)))
        loop_.Post([this, id = c.id] { Close(id); });
}

bool NotificationServer::Online(uint64_t deviceId) const {
    for (const auto& [id, c] : conns_)
        if (c->loggedIn && c->deviceId == deviceId) return true;
    return false;
}

// The payload holds two counted lists in the same order, ids and then states. For device 7 online
// and 9 offline it reads 2, 7, 9, 2, 1, 3.
void NotificationServer::SendStates(Conn& c, const std::vector<uint64_t>& devices, uint64_t asyncId) {
    BeWriter o;
    o.u16(static_cast<uint16_t>(devices.size()));
    for (uint64_t d : devices) o.u64(d);
    o.u16(static_cast<uint16_t>(devices.size()));
    for (uint64_t d : devices) o.u64(Online(d) ? kStateOnline : kStateOffline);
    SendSigned(c, kStateCompat, c.userId, asyncId, o.b);
}

void NotificationServer::DeviceStateChanged(uint64_t userId, uint64_t deviceId) {
    for (auto& [id, c] : conns_) {
        if (!c->loggedIn || c->userId != userId) continue;
        for (uint64_t w : c->watched) {
            if (w != deviceId) continue;
            BeWriter o;
            o.u64(deviceId);
            o.u64(Online(deviceId) ? kStateOnline : kStateOffline);
            SendSigned(*c, wire::kDeviceUpdate, userId, 0, o.b);
            // One update is enough even if the peer listed the device twice.
            break;
        }
    }
}

void NotificationServer::Login(Conn& c, const std::vector<uint8_t>& p) {
    In in{p.data() + kHeader, p.size() - kHeader - kDigest};
    const uint16_t format = in.u16();
    const uint64_t connectionId = in.u64();
    const std::string challenge = in.field();
    const std::string blob = in.field();
    in.field();  // platform
    in.field();  // client name
    std::optional<DbRow> row;
    try {
        row = ctx_.db.QueryOne(
            "SELECT k.key, k.user_id, k.device_id FROM session_keys k JOIN sessions s ON s.handle = k.session_handle "
            "WHERE k.blob = ? AND k.kind = 'ANS' AND s.expired = 0",
            {blob});
    } catch (const std::exception&) {
        row.reset();
    }
    std::optional<Fault> fault = ctx_.faults.Take("ans", "login");
    // The whole payload must be used up, and the connection id and challenge must be those sent on
    // this connection, so a login recorded on another one does not fit. The row is tested before
    // its key is used for the signature.
    const bool good = !in.bad && in.at == in.n && format == 2 && connectionId == c.connectionId &&
                      challenge == c.challenge && row && fake::AnsSignatureOk(AsText((*row)[0]), p);
    if (fault && fault->drop) {
        Close(c.id);
        return;
    }
    if (!good || (fault && fault->error)) {
        // The connection stays open and not logged in, so the peer may send another login against
        // the same challenge.
        fake::SendAll(c.fd, fake::AnsFrame(std::string(), wire::kRejectCredentials, 0, 0, c.sendSequence++, {}, false));
        return;
    }
    c.key = AsText((*row)[0]);
    c.userId = AsId((*row)[1]);
    c.deviceId = AsId((*row)[2]);
    // Must be set before DeviceStateChanged and Deliver below: Online and the search for a
    // receiver both skip connections that are not logged in.
    c.loggedIn = true;
    fake::AnsDeviceParams params;
    params.deviceId = c.deviceId;
    params.generation = 1;
    // The service names its subscription limit, so a list a device sends after its login
    // goes out at once instead of waiting for the next login.
    params.maxSubs = kMaxSubscriptions;
    params.dnsName = "ans-c" + std::to_string(ctx_.options.clusterId) + "." + ctx_.options.domain;
    params.externalAddress = {{127, 0, 0, 1}};
    params.externalPort = c.clientPort;
    params.baseInterval = ctx_.options.keepAlive.baseSeconds;
    params.retryInterval = ctx_.options.keepAlive.retrySeconds;
    params.retryCount = ctx_.options.keepAlive.retryCount;
    params.pingFactor = ctx_.options.keepAlive.pingFactor;
    // The parameters go out before the reports and notices, so they are the first signed packet
    // the device receives.
    SendSigned(c, wire::kDeviceParams, c.userId, 0, fake::AnsDeviceParamsPayload(params, udpPort_));
    DeviceStateChanged(c.userId, c.deviceId);
    Deliver();
}

void NotificationServer::Handle(Conn& c, const std::vector<uint8_t>& p) {
    const uint16_t type = Be16(p.data() + 4);
    const uint64_t asyncId = Be64(p.data() + 14);
    if (type == wire::kLoginBlob) {
        // A second login on a logged-in connection is ignored, leaving its key and device as they
        // are.
        if (!c.loggedIn) Login(c, p);
        return;
    }
    // Everything else needs a logged-in connection and its key.
    if (!c.loggedIn || !fake::AnsSignatureOk(c.key, p)) {
        Close(c.id);
        return;
    }
    In in{p.data() + kHeader, p.size() - kHeader - kDigest};
    if (type == wire::kTimedPing) {
        // The ping payload goes back unchanged, without the old header and digest; AnsFrame makes
        // new ones.
        SendSigned(c, wire::kTimedPing, 0, 0, std::vector<uint8_t>(p.begin() + kHeader, p.end() - kDigest));
    } else if (type == wire::kSubscriptions || type == kQueryDeviceList) {
        // Both types carry a 16-bit count and that many 64-bit ids, and both are answered with the
        // states. Only a subscription changes the watched list. Reading stops at the first missing
        // id, so a large count in a short packet costs little.
        const uint16_t count = in.u16();
        std::vector<uint64_t> devices;
        for (uint16_t i = 0; i < count && !in.bad; ++i) devices.push_back(in.u64());
        if (in.bad) return Close(c.id);
        if (type == wire::kSubscriptions) c.watched = devices;
        SendStates(c, devices, asyncId);
    } else if (type == wire::kRequestWakeup) {
        const uint64_t target = in.u64();
        BeWriter o;
        // The answer only tells whether the target is logged in now; nothing is sent to the
        // target.
        o.u64(Online(target) ? kResultSuccessful : kResultDeviceUnavailable);
        SendSigned(c, wire::kResponse, c.userId, asyncId, o.b);
    } else if (type == wire::kDeviceShutdown) {
        Close(c.id);
    }
    // Parameter versions, plain pings and anything else need no answer.
}

void NotificationServer::Deliver() {
    std::vector<DbRow> notices;
    try {
        // Rows are sent in id order, so a device gets its notices in the order they were queued.
        notices = ctx_.db.Query("SELECT id, user_id, device_id, payload FROM notices ORDER BY id");
    } catch (const std::exception&) {
        return;
    }
    for (const DbRow& n : notices) {
        for (auto& [id, c] : conns_) {
            // Both user and device must match. A notice with no matching connection stays in the
            // table for a later Deliver.
            if (!c->loggedIn || c->deviceId != AsId(n[2]) || c->userId != AsId(n[1])) continue;
            const std::string payload = AsText(n[3]);
            BeWriter o;
            o.u64(c->deviceId);
            o.str(payload);
            if (o.b.size() + kHeader + kDigest > kMaxPacket) break;
            // The notice's row id travels as the packet's async id.
            SendSigned(*c, wire::kUnicast, c->userId, static_cast<uint64_t>(AsInt(n[0])), o.b);
            try {
                // The row goes only after the send, and a failed delete leaves it to be sent again
                // by the next Deliver.
                ctx_.db.Exec("DELETE FROM notices WHERE id = ?", {n[0]});
            } catch (const std::exception&) {
            }
            // One connection per notice: the first match in conns_ order, which is the oldest.
            break;
        }
    }
}

void NotificationServer::ReadUdp() {
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(udpFd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // A ping payload has a 16-bit word and three 64-bit values, 26 bytes. The cast keeps the
    // comparison signed, so a recvfrom result of -1 is also turned away.
    if (n < static_cast<ssize_t>(kHeader + kDigest + 2 + 3 * 8)) return;
    std::vector<uint8_t> p(buf, buf + n);
    const uint16_t length = Be16(p.data() + 2);
    // A datagram holds exactly one packet, so its length word must equal the number of bytes
    // received.
    if (Be16(p.data()) != static_cast<uint16_t>(~length) || length != p.size() || Be16(p.data() + 4) != wire::kTimedPing)
        return;
    // The third ping value names the TCP connection, whose key signs the ping.
    const uint64_t connectionId = Be64(p.data() + kHeader + 2 + 16);
    for (auto& [id, c] : conns_) {
        if (!c->loggedIn || c->connectionId != connectionId) continue;
        if (!fake::AnsSignatureOk(c->key, p)) return;
        // The answer repeats the ping's own sequence number, read at offset 22, and leaves the TCP
        // connection's counter alone.
        const auto answer = fake::AnsFrame(c->key, wire::kTimedPing, 0, 0, Be64(p.data() + 22),
                                           std::vector<uint8_t>(p.begin() + kHeader, p.end() - kDigest), true);
        sendto(udpFd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        return;
    }
}

namespace {
// The incoming-request message with its target instance replaced: kind (16 bits), the
// requester's user and device (64 bits each) and instance (field), the request id (64
// bits), the relay's name (field), the target instance (field), then the addresses.
// The message as it was when it does not read so.
std::vector<uint8_t> WithTargetInstance(const std::vector<uint8_t>& m, const std::string& instance) {
    // Starts at offset 18, past the kind, user and device. The first skip passes the requester's
    // instance, the 8 bytes added next are the request id, and the second skip passes the relay's
    // name.
    size_t at = 2 + 8 + 8;
    auto skipField = [&] {
        if (at + 2 > m.size()) return false;
        // Moves past the length word and the bytes it counts: 00 03 advances by 5.
        at += 2 + ((static_cast<size_t>(m[at]) << 8) | m[at + 1]);
        return at <= m.size();
    };
    if (!skipField()) return m;
    at += 8;
    if (at > m.size() || !skipField()) return m;
    const size_t start = at;
    if (!skipField()) return m;
    fake::BeWriter w;
    w.raw(m.data(), start);
    w.str(instance);
    // The new name may differ in length, so the tail is copied from where the old field ended.
    w.raw(m.data() + at, m.size() - at);
    return w.b;
}
}  // namespace

RelayService::RelayService(CloudContext& ctx, NotificationServer& notifications) {
    fake::RelayServerOptions o;
    // The host a target's client for a request connects to: an address, since raw sockets
    // do not go through the HTTP client's resolve map.
    o.serverName = "127.0.0.1";
    o.port = ctx.options.ports.pxd;
    // Both callbacks keep references to their captures, so the context and the notification server
    // must outlive this service.
    o.lookupAccount = [&ctx](const std::string& blob) -> std::optional<fake::RelayAccount> {
        if (std::optional<Fault> f = ctx.faults.Take("pxd", "login"); f && (f->error || f->drop)) return std::nullopt;
        try {
            std::optional<DbRow> row = ctx.db.QueryOne(
                "SELECT k.key, k.user_id, k.device_id, k.instance_id FROM session_keys k JOIN sessions s "
                "ON s.handle = k.session_handle WHERE k.blob = ? AND k.kind = 'PXD' AND s.expired = 0",
                {blob});
            if (!row) return std::nullopt;
            return fake::RelayAccount{blob, AsText((*row)[0]), AsId((*row)[1]), AsId((*row)[2]), AsText((*row)[3])};
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    o.onAttempt = [&ctx, &notifications](const fake::RelayAttempt& a) {
        // Only a device of the same user may reach the target: the message names the
        // requester's user right after its two-byte kind.
        if (a.message.size() < 10 || Be64(a.message.data() + 2) != a.targetUser) return;
        std::vector<uint8_t> message = a.message;
        // An attempt for instance 0 (a daemon opens its relays without naming one) goes
        // to the instance the target device is logged in at the relay with.
        if (a.targetInstance.empty() || a.targetInstance == "0") {
            try {
                std::optional<DbRow> row = ctx.db.QueryOne(
                    "SELECT k.instance_id FROM session_keys k JOIN sessions s ON s.handle = k.session_handle "
                    "WHERE k.device_id = ? AND k.kind = 'PXD' AND s.expired = 0 ORDER BY k.rowid DESC LIMIT 1",
                    {Id(a.targetDevice)});
                if (row) message = WithTargetInstance(a.message, std::to_string(AsInt((*row)[0])));
            } catch (const std::exception&) {
                return;
            }
        }
        // The notice is the byte 4 followed by the message.
        std::string payload(1, kNoticeClientConnect);
        payload.append(message.begin(), message.end());
        try {
            ctx.db.Exec("INSERT INTO notices (user_id, device_id, payload) VALUES (?, ?, ?)",
                        {Id(a.targetUser), Id(a.targetDevice), payload});
        } catch (const std::exception&) {
            return;
        }
        // Called after the insert, so the Deliver it triggers finds the new row.
        notifications.Wake();
    };
    server_ = std::make_unique<fake::RelayServer>(std::move(o));
}

}  // namespace zqe_cloud
