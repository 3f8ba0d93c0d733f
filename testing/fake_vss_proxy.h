// The storage proxy server of the secure tunnels, for the wrapper stack's tests: on an
// ephemeral port of 127.0.0.1 it takes the signed proxy request (version 0, signed with
// the raw session secret), then either answers with an error reply or answers with the
// destination's peer-to-peer address and port and relays bytes between the client and
// the destination device (a fake device on loopback).
//
// Thread safety: the setters and counters may be used from any thread.
#ifndef ZQE_TESTING_FAKE_VSS_PROXY_H
#define ZQE_TESTING_FAKE_VSS_PROXY_H

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_peer_util.h"
#include "fake_vss_device_wire.h"

namespace fake {

class FakeVssProxy {
public:
    // Relays to 127.0.0.1:devicePort; tells clients peer-to-peer port `p2pPort` (0: the
    // device cannot do peer-to-peer).
    FakeVssProxy(uint64_t handle, const std::array<uint8_t, 20>& secret, uint16_t devicePort, uint16_t p2pPort);
    ~FakeVssProxy();
    FakeVssProxy(const FakeVssProxy&) = delete;
    FakeVssProxy& operator=(const FakeVssProxy&) = delete;

    uint16_t Port() const { return port_; }
    // Answer every request with an error reply carrying `status` (0: relay).
    void SetErrorStatus(int16_t status) { errorStatus_ = status; }

    int Requests() const { return requests_; }
    int BadRequests() const { return badRequests_; }
    int OpenRelays() const { return openRelays_; }
    uint64_t LastDestination() const { return lastDestination_; }
    uint16_t LastLocalPort() const { return lastLocalPort_; }
    uint8_t LastConnectionType() const { return lastType_; }
    const StateSignal& Signal() const { return signal_; }

private:
    void Serve(int fd);

    const uint64_t handle_;
    const std::array<uint8_t, 20> secret_;
    const uint16_t devicePort_, p2pPort_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    ServerLoop loop_;
    std::mutex mu_;
    std::vector<std::thread> threads_;
    std::vector<int> fds_;
    std::atomic<int16_t> errorStatus_{0};
    std::atomic<int> requests_{0}, badRequests_{0}, openRelays_{0};
    std::atomic<uint64_t> lastDestination_{0};
    std::atomic<uint16_t> lastLocalPort_{0};
    std::atomic<uint8_t> lastType_{0};
    StateSignal signal_;
};

}  // namespace fake

#endif
