// A peer device of the storage-service secure tunnels, for the wrapper stack's tests: it
// listens on an ephemeral port of 127.0.0.1 (its direct port and its peer-to-peer port),
// answers AUTHENTICATE choosing a security triple, echoes every data message, answers
// resets, and closes a connection on any message whose signature does not check.
// Connections that the fake proxy relays start without AUTHENTICATE.
//
// Thread safety: the setters and counters may be used from any thread.
#ifndef ZQE_TESTING_FAKE_VSS_DEVICE_H
#define ZQE_TESTING_FAKE_VSS_DEVICE_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_peer_util.h"
#include "fake_vss_device_wire.h"

namespace fake {

class FakeVssDevice {
public:
    // The session (handle and 20-byte secret) every connecting device signs with; the
    // fake's own device id goes into its replies.
    FakeVssDevice(uint64_t handle, const std::array<uint8_t, 20>& secret, uint64_t ownDeviceId);
    ~FakeVssDevice();
    FakeVssDevice(const FakeVssDevice&) = delete;
    FakeVssDevice& operator=(const FakeVssDevice&) = delete;

    uint16_t Port() const { return port_; }

    // The triple the next AUTHENTICATE replies choose (default (2, 1, 1)).
    void SetChosenTriple(VssTriple t);
    // The status AUTHENTICATE replies carry (default 0).
    void SetAuthStatus(int16_t status) { authStatus_ = status; }
    // The next echoed data message goes out with one body signature byte flipped.
    void CorruptNextReply() { corruptNext_ = true; }
    // Stops answering data (resets are still answered).
    void SetEcho(bool on) { echo_ = on; }
    // While paused the fake reads nothing, so the sender's socket buffers fill up.
    void SetPaused(bool paused);
    // Data bytes received in data messages so far.
    uint64_t DataBytes() const { return dataBytes_; }

    // As a storage cluster: the negotiation reply's triple and first xid, and a challenge
    // the first negotiation of each connection gets instead (empty: none).
    void SetNegotiation(VssTriple chosen, uint32_t firstXid, std::vector<uint8_t> challenge);
    // The reply to storage command `requestCode`: its code, status and body (default: no
    // reply at all, so the command stays pending).
    void SetCommandReply(uint8_t requestCode, uint8_t replyCode, int16_t status, std::vector<uint8_t> body);
    // Sends a notification (0x57) with `body` on every connection that negotiated; only
    // while nothing else is being sent on them.
    void Notify(const std::vector<uint8_t>& body);
    int Negotiations() const { return negotiations_; }
    // The body of the last negotiation request, and the xids of the commands received.
    std::vector<uint8_t> LastNegotiationBody() const;
    std::vector<uint32_t> CommandXids() const;

    // What has happened so far.
    int Connections() const { return connections_; }
    int Authentications() const { return auths_; }
    int Resets() const { return resets_; }
    int BadSignatures() const { return badSignatures_; }
    int OpenConnections() const { return open_; }
    // The body of the last AUTHENTICATE received.
    std::vector<uint8_t> LastAuthBody() const;
    // The header version and triple bytes of the last data message (0 when none).
    const StateSignal& Signal() const { return signal_; }

private:
    void Serve(int fd);

    const uint64_t handle_;
    const std::array<uint8_t, 20> secret_;
    const uint64_t ownDeviceId_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    ServerLoop loop_;
    std::mutex mu_;
    VssTriple chosen_;
    std::vector<uint8_t> lastAuth_;
    VssTriple negotiated_;
    uint32_t firstXid_ = 100;
    std::vector<uint8_t> challenge_;
    struct Reply {
        uint8_t code;
        int16_t status;
        std::vector<uint8_t> body;
    };
    std::map<uint8_t, Reply> replies_;
    std::vector<uint8_t> lastNegotiation_;
    std::vector<uint32_t> commandXids_;
    struct Negotiated {
        int fd;
        VssKeys keys;
        VssTriple triple;
    };
    std::vector<Negotiated> negotiatedConns_;
    std::atomic<int> negotiations_{0};
    std::mutex pauseMu_;
    std::condition_variable pauseCv_;
    bool paused_ = false;
    bool stopping_ = false;
    std::atomic<uint64_t> dataBytes_{0};
    std::vector<std::thread> threads_;
    std::vector<int> fds_;
    std::atomic<int16_t> authStatus_{0};
    std::atomic<bool> corruptNext_{false};
    std::atomic<bool> echo_{true};
    std::atomic<int> connections_{0}, auths_{0}, resets_{0}, badSignatures_{0}, open_{0};
    StateSignal signal_;
};

}  // namespace fake

#endif
