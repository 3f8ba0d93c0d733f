/*
 * Accepts connections on a loop thread and gives each one its own thread in Serve, which reads a
 * message, checks it, answers and repeats until a read, check or send fails. The security triples
 * in force belong to the connection, while the session secret and the configured replies are
 * shared. Setters store under a mutex or in atomics that Serve reads as it handles a message, so a
 * change also reaches connections already open.
 */
#include "fake_vss_device.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace fake {
namespace {

// Each reply code here is its request code with the top bit set, as 0x7C | 0x80 = 0xFC. Serve
// treats any command that is not one of the four requests as a storage command.
constexpr uint8_t kAuth = 0x7C, kAuthReply = 0xFC, kReset = 0x7B, kResetReply = 0xFB, kData = 0x7D,
                  kDataReply = 0xFD, kNegotiate = 0x7A, kNegotiateReply = 0xFA;

}  // namespace

FakeVssDevice::FakeVssDevice(uint64_t handle, const std::array<uint8_t, 20>& secret, uint64_t ownDeviceId)
    : handle_(handle), secret_(secret), ownDeviceId_(ownDeviceId) {
    listenFd_ = BindLoopback(SOCK_STREAM, "FakeVssDevice");
    listen(listenFd_, 16);
    port_ = LocalPort(listenFd_);
    loop_.Start([this] {
        while (!loop_.Stopping()) {
            pollfd fds[2] = {loop_.WakeEntry(), {listenFd_, POLLIN, 0}};
            if (poll(fds, 2, 1000) <= 0) continue;
            if (fds[0].revents) loop_.RunPosted();
            if (!(fds[1].revents & POLLIN)) continue;
            const int fd = accept(listenFd_, nullptr, nullptr);
            if (fd < 0) continue;
            ++connections_;
            // Counted before the thread exists, because Serve lowers open_ when it ends and could
            // otherwise do so first.
            ++open_;
            std::lock_guard<std::mutex> lock(mu_);
            fds_.push_back(fd);
            threads_.emplace_back([this, fd] { Serve(fd); });
            signal_.Changed();
        }
    });
}

// The order matters. Threads held by a pause are released first, and accepting stops before the
// sweep over fds_, which would miss a later connection. Shutting the sockets down wakes blocked
// reads. The joins run without mu_, since Serve takes it on its way out and would deadlock.
// Descriptors are closed last, so no number can be reused while a thread still holds it.
FakeVssDevice::~FakeVssDevice() {
    {
        std::lock_guard<std::mutex> lock(pauseMu_);
        stopping_ = true;
        pauseCv_.notify_all();
    }
    loop_.Stop();
    close(listenFd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : fds_) close(fd);
}

// Serve looks at the flag between messages, so a connection already waiting in VssReadRaw still
// takes and handles one more message before it stops.
void FakeVssDevice::SetPaused(bool paused) {
    std::lock_guard<std::mutex> lock(pauseMu_);
    paused_ = paused;
    pauseCv_.notify_all();
}

void FakeVssDevice::SetChosenTriple(VssTriple t) {
    std::lock_guard<std::mutex> lock(mu_);
    chosen_ = t;
}

std::vector<uint8_t> FakeVssDevice::LastAuthBody() const {
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mu_));
    return lastAuth_;
}

void FakeVssDevice::SetNegotiation(VssTriple chosen, uint32_t firstXid, std::vector<uint8_t> challenge) {
    std::lock_guard<std::mutex> lock(mu_);
    negotiated_ = chosen;
    firstXid_ = firstXid;
    // At most 255 bytes, because Serve sends the challenge's length in a single byte.
    challenge_ = std::move(challenge);
}

void FakeVssDevice::SetCommandReply(uint8_t requestCode, uint8_t replyCode, int16_t status, std::vector<uint8_t> body) {
    std::lock_guard<std::mutex> lock(mu_);
    // Replaces an earlier reply for the same code. Entries for the four codes that Serve handles
    // itself are never looked up.
    replies_[requestCode] = Reply{replyCode, status, std::move(body)};
}

void FakeVssDevice::Notify(const std::vector<uint8_t>& body) {
    // Holding mu_ keeps a connection from leaving the list during the send. It does not hold back
    // Serve, which sends its replies without the lock, so the two could mix on one socket.
    std::lock_guard<std::mutex> lock(mu_);
    for (const Negotiated& n : negotiatedConns_) {
        SendAll(n.fd, VssBuild(n.keys, n.triple, 0x57, 0, 0, ownDeviceId_, handle_, body));
    }
}

std::vector<uint8_t> FakeVssDevice::LastNegotiationBody() const {
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mu_));
    return lastNegotiation_;
}

std::vector<uint32_t> FakeVssDevice::CommandXids() const {
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mu_));
    return commandXids_;
}

void FakeVssDevice::Serve(int fd) {
    // Blocking reads on this connection's own thread.
    int flags = 0;
    (void)flags;
    VssTriple dataTriple;     // (2, 1, 1) until an AUTHENTICATE reply says otherwise
    VssTriple clusterTriple;  // storage commands: (2, 1, 1) until a negotiation says otherwise
    bool challenged = false;
    uint32_t xid = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(pauseMu_);
            pauseCv_.wait(lock, [this] { return !paused_ || stopping_; });
        }
        std::array<uint8_t, 48> header{};
        std::vector<uint8_t> raw;
        if (!VssReadRaw(fd, header, raw, 2u << 20)) break;
        const uint64_t sender = Be64(header.data() + 8);
        if (Be64(header.data() + 16) != handle_) {
            ++badSignatures_;
            break;
        }
        // Derived anew for each message, because the sender's id comes from that message's header
        // and is part of the derivation.
        const VssKeys keys = VssDeriveKeys(secret_, sender, handle_);
        const uint8_t command = header[1];
        const bool storageCommand = command != kAuth && command != kReset && command != kData && command != kNegotiate;
        // Authentication, reset and negotiation use the default triple throughout, so they can be
        // read before or after another one has been agreed.
        const VssTriple triple = command == kData ? dataTriple : storageCommand ? clusterTriple : VssTriple{};
        VssMessage m;
        if (!VssOpen(keys, triple, header, raw, m)) {
            ++badSignatures_;
            signal_.Changed();
            break;
        }
        std::vector<uint8_t> reply;
        if (command == kAuth) {
            VssTriple chosen;
            {
                std::lock_guard<std::mutex> lock(mu_);
                lastAuth_ = m.body;
                chosen = chosen_;
            }
            ++auths_;
            BeWriter body;
            body.u32(0).u8(chosen.mode).u8(chosen.type).u8(chosen.enc).u8(0);
            reply = VssBuild(keys, VssTriple{}, kAuthReply, authStatus_, 0, ownDeviceId_, handle_, body.b);
            // Switched only after the reply is built and only on status 0: the reply itself goes
            // out under the default triple, and a refused connection keeps its old one.
            if (authStatus_ == 0) dataTriple = chosen;
        } else if (command == kReset) {
            ++resets_;
            reply = VssBuild(keys, VssTriple{}, kResetReply, 0, m.xid, ownDeviceId_, handle_, {});
        } else if (command == kData) {
            // The body is a 4-byte length and then the data. Testing the size first keeps the
            // subtraction from wrapping. A 10-byte body may claim up to 6 bytes; a claim of 7
            // closes the connection.
            if (m.body.size() < 4 || Be32(m.body.data()) > m.body.size() - 4) {
                ++badSignatures_;
                break;
            }
            const uint32_t n = Be32(m.body.data());
            dataBytes_ += n;
            if (!echo_) {
                signal_.Changed();
                continue;
            }
            BeWriter body;
            body.u32(n).raw(m.body.data() + 4, n);
            reply = VssBuild(keys, dataTriple, kDataReply, 0, xid++, ownDeviceId_, handle_, body.b);
            // The exchange clears the flag as it reads it, so one request spoils one reply, on
            // whichever connection echoes next.
            if (corruptNext_.exchange(false)) reply[30] ^= 0x5A;
        } else if (command == kNegotiate) {
            ++negotiations_;
            std::lock_guard<std::mutex> lock(mu_);
            lastNegotiation_ = m.body;
            BeWriter body;
            // The challenge is sent once per connection, and the next negotiation is accepted
            // whatever its body holds; tests can inspect that body through LastNegotiationBody.
            if (!challenge_.empty() && !challenged) {
                challenged = true;
                body.u32(0).u8(0).u8(0).u8(0).u8(static_cast<uint8_t>(challenge_.size())).raw(challenge_);
                reply = VssBuild(keys, VssTriple{}, kNegotiateReply, -16128, m.xid, ownDeviceId_, handle_, body.b);
            } else {
                body.u32(firstXid_).u8(negotiated_.mode).u8(negotiated_.type).u8(negotiated_.enc);
                reply = VssBuild(keys, VssTriple{}, kNegotiateReply, 0, m.xid, ownDeviceId_, handle_, body.b);
                clusterTriple = negotiated_;
                negotiatedConns_.push_back({fd, keys, clusterTriple});
            }
        } else {
            // The lock stays held while the reply is built, because the iterator points into
            // replies_, which SetCommandReply may change. A command with no entry is recorded and
            // left unanswered, and the connection stays open.
            std::unique_lock<std::mutex> lock(mu_);
            commandXids_.push_back(m.xid);
            auto it = replies_.find(command);
            if (it == replies_.end()) {
                lock.unlock();
                signal_.Changed();
                continue;
            }
            reply = VssBuild(keys, clusterTriple, it->second.code, it->second.status, m.xid, ownDeviceId_, handle_,
                             it->second.body);
        }
        if (!SendAll(fd, reply)) break;
        signal_.Changed();
    }
    {
        // Taken off the list before the shutdown, so Notify no longer picks this connection. The
        // descriptor itself stays open until the destructor closes it.
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = negotiatedConns_.begin(); it != negotiatedConns_.end();) {
            it = it->fd == fd ? negotiatedConns_.erase(it) : std::next(it);
        }
    }
    shutdown(fd, SHUT_RDWR);
    --open_;
    signal_.Changed();
}

}  // namespace fake
