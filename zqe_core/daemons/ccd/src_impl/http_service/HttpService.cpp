/*
 * Holds one user's settings for the local HTTP server and controls the server's lifetime.
 * Configure and SetLimits store values that the next Start hands to a new server; Stop takes that
 * server out, shuts it down and waits for its threads. The settings and the server pointer share
 * one mutex, which is held just long enough to read or change them, so Start, Stop and GetPort
 * keep the server alive through its reference count once the lock is gone. The server information
 * calls go straight to the tunnel transport's operations and need no running server.
 */
#include "HttpService.hpp"

#include <arpa/inet.h>

#include <mutex>
#include <new>

#include "HttpSvc_Ccd_Server.hpp"
#include "HttpSvc_Ts.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "log.h"

namespace {

// How long Stop waits for the connection threads to leave.
constexpr VPLTime_t kStopWait = 10ULL * 1000 * 1000;

}  // namespace

// The mutex guards all the other fields. A non-null server means started, and the pointer stands
// for one counted reference.
struct HttpService::Impl {
    mutable std::mutex mutex;
    uint64_t userId = 0;
    uint64_t deviceId = 0;
    // Kept in network byte order, the order in which inet_pton fills s_addr in Configure.
    VPLNet_addr_t listenAddr = htonl(INADDR_LOOPBACK);
    uint16_t port = 0;
    Ts2::LocalInfo* localInfo = nullptr;
    HttpServiceLimits limits;
    HttpSvc::Ccd::Server* server = nullptr;
};

HttpService::HttpService() : impl_(std::make_unique<Impl>()) {
    // The configuration's bounds; a service made before the configuration was read (only
    // tests do that) sees zeros and so the built-in bounds.
    HttpServiceLimits configured;
    configured.maxLoopbackConnections = __ccdConfig.httpSvcMaxLoopbackConnections;
    configured.maxOtherConnections = __ccdConfig.httpSvcMaxOtherConnections;
    configured.maxConnectionsPerPeer = __ccdConfig.httpSvcMaxConnectionsPerPeer;
    configured.headerTimeoutMs = __ccdConfig.httpSvcHeaderTimeoutMs;
    configured.idleTimeoutMs = __ccdConfig.httpSvcIdleTimeoutMs;
    configured.bodyTimeoutMs = __ccdConfig.httpSvcBodyTimeoutMs;
    configured.sendTimeoutMs = __ccdConfig.httpSvcSendTimeoutMs;
    SetLimits(configured);
}

HttpService::~HttpService() {
    if (impl_->server != nullptr) {
        LOG_CRITICAL("server == NULL");
        Stop(false);
    }
}

void HttpService::Configure(uint64_t userId, uint64_t deviceId, const std::string& listenAddress, uint16_t port,
                            Ts2::LocalInfo* localInfo) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->userId = userId;
    impl_->deviceId = deviceId;
    in_addr parsed{};
    impl_->listenAddr = inet_pton(AF_INET, listenAddress.c_str(), &parsed) == 1 ? parsed.s_addr : INADDR_ANY;
    impl_->port = port;
    impl_->localInfo = localInfo;
}

void HttpService::SetLimits(const HttpServiceLimits& limits) {
    // Each field is judged by itself: an idleTimeoutMs of 5000 with zeros elsewhere gives 5000 and
    // the built-in values for the rest.
    const HttpServiceLimits defaults;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    HttpServiceLimits& l = impl_->limits;
    l.maxLoopbackConnections = limits.maxLoopbackConnections > 0 ? limits.maxLoopbackConnections
                                                                  : defaults.maxLoopbackConnections;
    l.maxOtherConnections = limits.maxOtherConnections > 0 ? limits.maxOtherConnections : defaults.maxOtherConnections;
    l.maxConnectionsPerPeer =
        limits.maxConnectionsPerPeer > 0 ? limits.maxConnectionsPerPeer : defaults.maxConnectionsPerPeer;
    l.headerTimeoutMs = limits.headerTimeoutMs > 0 ? limits.headerTimeoutMs : defaults.headerTimeoutMs;
    l.idleTimeoutMs = limits.idleTimeoutMs > 0 ? limits.idleTimeoutMs : defaults.idleTimeoutMs;
    l.bodyTimeoutMs = limits.bodyTimeoutMs > 0 ? limits.bodyTimeoutMs : defaults.bodyTimeoutMs;
    l.sendTimeoutMs = limits.sendTimeoutMs > 0 ? limits.sendTimeoutMs : defaults.sendTimeoutMs;
}

bool HttpService::IsStarted() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->server != nullptr;
}

int HttpService::Start() {
    HttpSvc::Ccd::Server* server = nullptr;
    VPLNet_addr_t addr;
    uint16_t port;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->server != nullptr) return 0;
        server = new (std::nothrow) HttpSvc::Ccd::Server(impl_->userId, impl_->localInfo, impl_->limits);
        if (server == nullptr) return CCD_ERROR_NOMEM;
        server->AddRef();  // the service's
        // Set before the server has started, so a second Start returns 0 at once. The pointer
        // stays whatever server->Start returns, and Stop is what clears it.
        impl_->server = server;
        // Without this second reference, a Stop on another thread could give up the last one while
        // server->Start is still running outside the lock.
        server->AddRef();  // this call's
        addr = impl_->listenAddr;
        port = impl_->port;
    }
    int rv = server->Start(addr, port);
    HttpSvc::Utils::DestroyPtr(server);
    return rv;
}

int HttpService::Stop(bool userSignedOut) {
    HttpSvc::Ccd::Server* server = nullptr;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        server = impl_->server;
        // Taking the pointer out under the lock gives the server to one caller: of two concurrent
        // Stops the second finds null and returns 0. The service's reference passes to the local
        // pointer.
        impl_->server = nullptr;
    }
    if (server == nullptr) return 0;
    // Has to come before the wait, since the agents leave after they are told to stop.
    server->Stop(userSignedOut);
    // Every agent and thread holds a reference: only the service's is left once they are
    // gone, and nothing of theirs touches the cache or the stores after that.
    const bool gone = server->WaitForRefCount(1, kStopWait);
    if (!gone) LOG_ERROR("HTTP service threads still running after %llu us", static_cast<unsigned long long>(kStopWait));
    // With every agent gone the workers are idle, and joined; otherwise they are left to
    // end after their agents.
    server->EndWorkers(gone);
    HttpSvc::Utils::DestroyPtr(server);
    return 0;
}

uint16_t HttpService::GetPort() const {
    HttpSvc::Ccd::Server* server = nullptr;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        server = impl_->server;
        if (server == nullptr) return 0;
        // Taken under the lock, so a concurrent Stop cannot free the server before its port is
        // read.
        server->AddRef();
    }
    uint16_t port = server->GetPort();
    HttpSvc::Utils::DestroyPtr(server);
    return port;
}

int HttpService::UpdateServerInfo(uint64_t deviceId, bool) {
    uint64_t userId;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        userId = impl_->userId;
    }
    // The user is copied first so that the transport is called without the mutex. A user of 0, the
    // value before Configure, skips the call.
    if (userId != 0) HttpSvc::Ts_GetOps().updateServerInfo(userId, deviceId);
    return 0;
}

int HttpService::RemoveServerInfo(uint64_t deviceId) {
    HttpSvc::Ts_GetOps().removeServerInfo(deviceId);
    return 0;
}

int HttpService::RefreshServerInfo(bool networkChanged) {
    uint64_t userId;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        userId = impl_->userId;
    }
    if (userId != 0) HttpSvc::Ts_GetOps().refreshServerInfo(userId, networkChanged);
    return 0;
}
