/*
 * Accepts clients in loop_ and gives each connection its own thread in Serve, which takes one
 * request, checks it and then sends an error or relays bytes to the device. The counters and
 * last-request fields are atomics that tests read, with signal_ told of changes; mu_ guards the
 * thread and socket lists that the destructor winds down.
 */
#include "fake_vss_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace fake {

FakeVssProxy::FakeVssProxy(uint64_t handle, const std::array<uint8_t, 20>& secret, uint16_t devicePort,
                           uint16_t p2pPort)
    : handle_(handle), secret_(secret), devicePort_(devicePort), p2pPort_(p2pPort) {
    listenFd_ = BindLoopback(SOCK_STREAM, "FakeVssProxy");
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
            std::lock_guard<std::mutex> lock(mu_);
            fds_.push_back(fd);
            threads_.emplace_back([this, fd] { Serve(fd); });
        }
    });
}

FakeVssProxy::~FakeVssProxy() {
    loop_.Stop();
    close(listenFd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Shutting the sockets down wakes threads blocked in recv or poll. They are closed only
        // after the joins, so no Serve thread can meet a reused descriptor number.
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : fds_) close(fd);
}

void FakeVssProxy::Serve(int fd) {
    std::array<uint8_t, 48> header{};
    std::vector<uint8_t> raw;
    VssMessage m;
    const bool read = VssReadRaw(fd, header, raw, 64);
    // The sender's id is taken from the unverified header because the keys must exist before
    // VssOpen can check anything.
    const uint64_t sender = read ? Be64(header.data() + 8) : 0;
    const VssKeys keys = VssDeriveKeys(secret_, sender, handle_);
    // The request is version 0, signed (header and body) with the raw secret.
    if (!read || header[0] != 0 || header[1] != 0x7E || raw.size() != 11 || Be64(header.data() + 16) != handle_ ||
        !VssOpen(keys, VssTriple{}, header, raw, m)) {
        ++badRequests_;
        signal_.Changed();
        shutdown(fd, SHUT_RDWR);
        return;
    }
    ++requests_;
    // The size check above guarantees these 11 bytes: destination in 0 to 7, port in 8 and 9, type
    // in 10.
    lastDestination_ = Be64(m.body.data());
    lastLocalPort_ = Be16(m.body.data() + 8);
    lastType_ = m.body[10];
    if (errorStatus_ != 0) {
        // An error reply is a bare header: nothing signed.
        BeWriter w;
        // These fields fill 28 bytes; the resize to 48 leaves both signature fields zero.
        w.u8(2).u8(0x80).u16(static_cast<uint16_t>(errorStatus_.load())).u32(0).u64(0).u64(handle_).u32(0);
        std::vector<uint8_t> reply = w.b;
        reply.resize(48, 0);
        SendAll(fd, reply);
        signal_.Changed();
        shutdown(fd, SHUT_RDWR);
        return;
    }
    const int device = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(devicePort_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(device, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(device);
        shutdown(fd, SHUT_RDWR);
        return;
    }
    BeWriter body;
    // The two conversions cancel out, leaving the host-order value 0x7F000001 for the writer.
    body.u32(ntohl(htonl(INADDR_LOOPBACK))).u16(p2pPort_);
    // The header names device id 0, yet the keys are those derived for the sender's id.
    SendAll(fd, VssBuild(keys, VssTriple{}, 0xFE, 0, 0, 0, handle_, body.b));
    ++openRelays_;
    signal_.Changed();
    // Relay until either side closes.
    uint8_t buf[65536];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {device, POLLIN, 0}};
        // A timeout leaves both revents at zero, so the loop simply polls again.
        if (poll(fds, 2, 200) < 0) break;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            if (!fds[i].revents) continue;
            const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
            // Index 1 - i is the opposite side. End of stream or a failed send on either side ends
            // the relay for both.
            if (n <= 0 || !SendAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) done = true;
        }
        if (done) break;
    }
    shutdown(device, SHUT_RDWR);
    // The device socket belongs to this call and is closed here; fd is only shut down, as the
    // destructor closes it.
    close(device);
    shutdown(fd, SHUT_RDWR);
    --openRelays_;
    signal_.Changed();
}

}  // namespace fake
