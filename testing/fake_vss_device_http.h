// A storage server's plain HTTP/1.1 range service, for the storage-service interface's
// range reads: on an ephemeral port of 127.0.0.1 it answers "GET <path>" requests
// carrying "Range: bytes=a-b" with 206 and those bytes of one blob, keeps connections
// alive and reads pipelined requests. Modes make it answer in chunks, close after each
// reply ("Connection: close"), or send a whole blob whatever the range.
//
// Thread safety: the setters and counters may be used from any thread.
#ifndef ZQE_TESTING_FAKE_VSS_DEVICE_HTTP_H
#define ZQE_TESTING_FAKE_VSS_DEVICE_HTTP_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_peer_util.h"

namespace fake {

class FakeVssRangeServer {
public:
    explicit FakeVssRangeServer(std::string blob);
    ~FakeVssRangeServer();
    FakeVssRangeServer(const FakeVssRangeServer&) = delete;
    FakeVssRangeServer& operator=(const FakeVssRangeServer&) = delete;

    uint16_t Port() const { return port_; }
    enum class Mode { Ranges, Chunked, CloseEach, WholeBlob };
    void SetMode(Mode m) { mode_ = m; }

    int Requests() const { return requests_; }
    int Connections() const { return connections_; }
    std::string LastRequest() const;

private:
    void Serve(int fd);

    const std::string blob_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    ServerLoop loop_;
    mutable std::mutex mu_;
    std::string lastRequest_;
    std::vector<std::thread> threads_;
    std::vector<int> fds_;
    std::atomic<Mode> mode_{Mode::Ranges};
    std::atomic<int> requests_{0}, connections_{0};
};

}  // namespace fake

#endif
