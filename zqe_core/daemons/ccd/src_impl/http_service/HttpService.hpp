// The per-user local HTTP service, one embedded in each signed-in user's record,
// configured and started at activation. It listens on the configured address (the
// setting vistelUserServerName, "0.0.0.0" by default: every local address, since cast
// devices on the network fetch media from it) and runs the user's tunnel transport while
// it runs (HttpSvc_Ccd_Server.hpp). Thread-safe: every member takes the service's mutex
// only briefly; Start and Stop run the server outside it.
#ifndef ZQE_HTTP_SERVICE_HPP
#define ZQE_HTTP_SERVICE_HPP

#include <cstdint>
#include <memory>
#include <string>

namespace Ts2 {
class LocalInfo;
}

// What one client can hold of the service. Past a cap a new connection is refused at
// once (a 503 and a close, no thread); the two caps are counted apart, so clients on
// the network never take the places of the app's loopback connections, and one address
// on the network holds at most maxConnectionsPerPeer of the others' places, so one
// device cannot take them all. A connection whose next request head does not arrive in
// time is closed: the head of the first request within headerTimeoutMs of the connect,
// each later one within idleTimeoutMs of the previous answer for its first byte and
// headerTimeoutMs from that byte for the rest. So is one whose request body stops: each
// read of the body must receive something within bodyTimeoutMs; and one that stops
// taking its answer: each send must get rid of something within sendTimeoutMs. A value
// of 0 or below keeps the default.
struct HttpServiceLimits {
    int maxLoopbackConnections = 64;
    int maxOtherConnections = 16;
    int maxConnectionsPerPeer = 8;
    int headerTimeoutMs = 20 * 1000;
    int idleTimeoutMs = 60 * 1000;
    int bodyTimeoutMs = 20 * 1000;
    int sendTimeoutMs = 60 * 1000;
};

class HttpService {
public:
    // Listens on 127.0.0.1, port 0 (chosen by the system) until configured otherwise.
    HttpService();
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Stores the values; nothing is started. `listenAddress` is a dotted IPv4 address
    // (an unparsable text listens on every local address). `localInfo` is not owned and
    // must outlive the service.
    void Configure(uint64_t userId, uint64_t deviceId, const std::string& listenAddress, uint16_t port,
                   Ts2::LocalInfo* localInfo);
    // The limits the next Start gives the server (the defaults until set).
    void SetLimits(const HttpServiceLimits& limits);
    // Creates the server and starts the transport and the listening socket; 0 (also when
    // already started) or a negative code. A listening socket that cannot be opened is
    // only logged: the service runs and GetPort gives 0.
    int Start();
    // Stops the server: shuts every connection and the listening socket down, stops the
    // transport, waits (at most 10 s) until every connection thread has left, and frees
    // the server. `userSignedOut` is true at sign-out. 0, also when none was started.
    int Stop(bool userSignedOut);
    bool IsStarted() const;
    // The listening port, 0 when not started.
    uint16_t GetPort() const;
    // Tell the transport that a storage node's route information changed or that the
    // device is no longer a storage node. `flag` is not used. Both return 0.
    int UpdateServerInfo(uint64_t deviceId, bool flag);
    int RemoveServerInfo(uint64_t deviceId);
    // Refreshes the transport routes' server information (networkChanged: true when the
    // network changed, false when the notification connection came up); 0.
    int RefreshServerInfo(bool networkChanged);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

#endif
