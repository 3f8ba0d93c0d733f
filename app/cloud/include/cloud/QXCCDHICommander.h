// QXCCDHICommander: the app's synchronous HTTP client of the daemon's loopback HTTP
// service (cloud documents, dataset changes, remote files). One call is one exchange on
// the caller's thread; the client keeps no queue, retry or cache.
//
// The cloud manager owns one, hands it the service's base address, ticket and session
// handle after each successful local-info read, and gives it the source of the session
// headers: every request carries exactly the fields that source answers at that moment
// ("x-qx-userId", "x-qx-sessionHandle", "x-qx-serviceTicket") and nothing of the client's
// own. Requests use the URL-loading defaults (an idle time-out of 60 s, no cookies).
//
// Addresses:
//   POST "/clouddoc/..."   localUrl + address-escaped path; a "moveFrom=" name is then
//                          component-escaped up to "&compId=" (its "&" and "+" survive)
//   POST, other paths      localUrl + path as given
//   other methods, a map   (localUrl + path + "?compId=" + the map's compId), address-escaped;
//                          no other entry of the map is sent
//   DELETE, no map         localUrl + address-escaped path
//   GET/PUT, no map        localUrl + path as given (their callers escape)
// A POST with a map carries the body of createJSONData.
//
// Outcomes (the error record is filled only when the caller passes one):
//   status 200   the body as UTF-8 text (nullopt when it is no valid UTF-8); code 200
//   other status the status in decimal ("404"); code = status, description = the body
//   no response  the transport error's code in decimal (negative); code = that code
//
// Thread safety: the three properties are read and written under a lock; calls from
// several threads run independently, without a lock around the exchange.
#ifndef ZQE_APP_CLOUD_QXCCDHICOMMANDER_H
#define ZQE_APP_CLOUD_QXCCDHICOMMANDER_H

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/NSObject.h"
#include "foundation/NSValueBox.h"

#define QXCCDHICommanderErrorDomain "QXCCDHICommander"

// The client's error record: domain, code and two texts, either of which may be absent.
struct QXCCDHIError {
    std::string domain;
    long code = 0;
    std::optional<std::string> description;
    std::optional<std::string> failureReason;
};

class QXCCDHICommander : public NSObject {
public:
    using HeaderFields = std::vector<std::pair<std::string, std::string>>;

    // `path` begins with "/" and may carry a query; `method` "GET", "POST", "PUT" or
    // "DELETE"; `parms` may be null.
    std::optional<std::string> request_withHttpMethod_andParms_error(const std::string& path,
                                                                    const std::string& method,
                                                                    const NSDictionary* parms,
                                                                    QXCCDHIError* error) const;

    // One exchange without a body to localUrl + `path`, sent as given: for an address the
    // caller escaped part by part (document names with QXDocument's escapings), which
    // the whole-address escapings above would escape a second time. Outcomes as above.
    std::optional<std::string> requestEscapedPath_withHttpMethod_error(const std::string& path,
                                                                      const std::string& method,
                                                                      QXCCDHIError* error) const;

    // The request body of a POST: {"key":value,...} with each value's plain text form,
    // unquoted and unescaped (a caller sending a JSON string passes it quoted).
    static std::string createJSONData(const NSDictionary& parms);
    // The platform's escaping of a URL text: every byte outside the URL character set,
    // and "%", becomes %XX; the reserved characters ("/", "?", "&", "=", "+", ...) stay.
    static std::string addressEscapedString(const std::string& text);
    // For a name inside a query value that is already address-escaped: as the address
    // escaping but "%" stays (escapes present survive), "&" becomes %26 and "+" %2B.
    static std::string componentEscapedString(const std::string& text);
    // Component-escapes, in place, the moved-from name of an address: the text after the
    // first "moveFrom=" up to the first "&compId=" after it (to the end without one).
    static std::string& encodeOldDocName(std::string& address);

    // Logs "reset" and clears localUrl, sessionHandle and serviceTicket, in that order.
    void reset();

    std::optional<std::string> localUrl() const;
    std::optional<std::string> serviceTicket() const;
    std::optional<std::string> sessionHandle() const;
    void setLocalUrl(std::optional<std::string> v);
    void setServiceTicket(std::optional<std::string> v);
    void setSessionHandle(std::optional<std::string> v);

    // The source of the session header fields (the cloud manager's header table); none:
    // requests carry no session fields.
    void setHttpHeadersSource(std::function<HeaderFields()> source);

private:
    // Sends `method` to `address` (with `body` when given) and maps the outcome.
    std::optional<std::string> exchange(const std::string& address, const std::string& method,
                                        const std::string* body, QXCCDHIError* error) const;

    mutable std::mutex mutex_;
    std::optional<std::string> localUrl_, serviceTicket_, sessionHandle_;
    std::function<HeaderFields()> headersSource_;
};

#endif
