// The infrastructure web-service client's session values.
#include "cloud/QXOPSCommander.h"

#include "base/QXPAppLog.h"

// Returns a copy made under the lock, so the caller can go on using it while another thread
// replaces the value.
std::optional<NSURL> QXOPSCommander::infraURL() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return infraURL_;
}

void QXOPSCommander::setInfraURL(std::optional<NSURL> url) {
    std::lock_guard<std::mutex> lock(mutex_);
    infraURL_ = std::move(url);
}

std::optional<std::string> QXOPSCommander::serviceTicket() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serviceTicket_;
}

void QXOPSCommander::setServiceTicket(std::optional<std::string> ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    serviceTicket_ = std::move(ticket);
}

std::optional<std::string> QXOPSCommander::sessionHandle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionHandle_;
}

void QXOPSCommander::setSessionHandle(std::optional<std::string> handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionHandle_ = std::move(handle);
}

// Takes no lock itself, because each setter locks mutex_ and a std::mutex must not be locked twice
// by one thread. The three values are therefore cleared one after another, and a reader on another
// thread can see the ticket gone while the handle is still there.
void QXOPSCommander::reset() {
    QXPAppLog("reset");
    setServiceTicket(std::nullopt);
    setSessionHandle(std::nullopt);
    setInfraURL(std::nullopt);
}
