// The per-user loopback HTTP service, one embedded in each signed-in user's record,
// configured and started at activation. Thread-safe: every member takes the service's
// mutex.
#ifndef ZQE_HTTP_SERVICE_HPP
#define ZQE_HTTP_SERVICE_HPP

#include <cstdint>
#include <memory>
#include <string>

namespace Ts2 {
class LocalInfo;
}

class HttpService {
public:
    // Listens on 127.0.0.1, port 0 (chosen by the system) until configured otherwise.
    HttpService();
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Stores the values; nothing is started. `localInfo` is not owned and must outlive
    // the service.
    void Configure(uint64_t userId, uint64_t deviceId, const std::string& listenAddress, uint16_t port,
                   Ts2::LocalInfo* localInfo);
    // Creates the server and starts the transport and the listening socket; 0 or a
    // negative code.
    int Start();
    // Stops and frees the server; 0 when none exists, else the server's stop code.
    int Stop(bool wait);
    bool IsStarted() const;
    // The listening port, 0 when not started.
    uint16_t GetPort() const;
    // Tell the transport that a storage node's route information changed or that the
    // device is no longer a storage node.
    int UpdateServerInfo(uint64_t deviceId, bool flag);
    int RemoveServerInfo(uint64_t deviceId);
    // Refreshes the transport routes' server information; the daemon core ignores the
    // result.
    int RefreshServerInfo(bool networkChanged);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

#endif
