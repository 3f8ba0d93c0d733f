// Recording doubles of the local HTTP service, for the daemon core's tests of activation
// and stop orders. The real service is the library `ccd_http_service`.
#include <memory>
#include <mutex>

#include "HttpService.hpp"
#include "ccd_doubles.h"

using ccd_doubles::Call;

// Local HTTP service.
struct HttpService::Impl {
    bool started = false;
    Ts2::LocalInfo* localInfo = nullptr;
};
HttpService::HttpService() : impl_(std::make_unique<Impl>()) {}
HttpService::~HttpService() = default;
void HttpService::Configure(uint64_t, uint64_t, const std::string&, uint16_t, Ts2::LocalInfo* localInfo) {
    impl_->localInfo = localInfo;
    Call("HttpService::Configure");
}
int HttpService::Start() {
    const int rc = Call("HttpService::Start");
    impl_->started = rc == 0;
    return rc;
}
int HttpService::Stop(bool) {
    if (impl_->started) {
        if (auto hook = ccd_doubles::HttpServiceStopHook()) hook(impl_->localInfo);
    }
    impl_->started = false;
    return Call("HttpService::Stop");
}
bool HttpService::IsStarted() const { return impl_->started; }
uint16_t HttpService::GetPort() const {
    if (!impl_->started) return 0;
    const uint16_t port = ccd_doubles::HttpPort();
    return port;
}
int HttpService::UpdateServerInfo(uint64_t, bool) { return Call("HttpService::UpdateServerInfo"); }
int HttpService::RemoveServerInfo(uint64_t) { return Call("HttpService::RemoveServerInfo"); }
int HttpService::RefreshServerInfo(bool) { return Call("HttpService::RefreshServerInfo"); }
