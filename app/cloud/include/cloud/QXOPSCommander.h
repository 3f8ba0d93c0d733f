// QXOPSCommander: the client of the infrastructure web service. The cloud manager makes
// one, gives it the service's base address and session values after each refresh of the
// HTTP information and clears them at sign-out. The requests of the older documents
// interface and of the account pages go through it; here it holds the session values.
//
// Thread safety: the three properties are read and written atomically (each as one
// value) from any thread.
#ifndef ZQE_APP_CLOUD_QXOPSCOMMANDER_H
#define ZQE_APP_CLOUD_QXOPSCOMMANDER_H

#include <mutex>
#include <optional>
#include <string>

#include "dispatch/NSObject.h"
#include "net/NSURLConnection.h"

class QXOPSCommander : public NSObject {
public:
    std::optional<NSURL> infraURL() const;
    void setInfraURL(std::optional<NSURL> url);
    std::optional<std::string> serviceTicket() const;
    void setServiceTicket(std::optional<std::string> ticket);
    std::optional<std::string> sessionHandle() const;
    void setSessionHandle(std::optional<std::string> handle);
    // Logs "reset" and sets the ticket, the handle and the address to none, in that order.
    void reset();

private:
    mutable std::mutex mutex_;
    std::optional<NSURL> infraURL_;
    std::optional<std::string> serviceTicket_;
    std::optional<std::string> sessionHandle_;
};

#endif
