// The infrastructure web-service client: session values, general requests, the intro
// video link and the account registration.
#include "cloud/QXOPSCommander.h"

#include <array>
#include <string_view>

#include "base/QXPAppLog.h"
#include "foundation/NSLocale.h"

namespace {

// The registration form's keys, in the order the sign-up screen fills them.
constexpr std::array<std::string_view, 8> kFormKeys = {"userFirstName", "userLastName", "userEmail",
                                                       "reenterUserEmail", "userPwd", "reenterUserPwd",
                                                       "countryCode", "language"};

// Nil and null get no special treatment here and come out in their printed form.
std::string ValueText(const NSValueBox& value) {
    return value.isString() ? *value.string() : value.description();
}

// The text as the platform describes a failure: it begins with "Error".
std::string FailureDescription(const NSError& error) {
    // The leading "Error" is part of the contract: sendActivationMail tells failure from success
    // by that beginning.
    return NSString::stringWithFormat("Error Domain=%@ Code=%ld \"%@\"", error.domain, error.code,
                                      error.localizedDescription);
}

// Replaces the value of each `names` parameter in `text` by "*". A value ends at the
// next "&" that starts another pair named in `stops`, or at the end of the text; the
// name must start the query or follow "&", so "userPwd=" never matches inside
// "reenterUserPwd=".
template <size_t N>
std::string MaskValues(std::string text, std::initializer_list<std::string_view> names,
                       const std::array<std::string_view, N>& stops, bool anyAmpersandStops) {
    for (std::string_view name : names) {
        const std::string needle = std::string(name) + "=";
        size_t from = 0;
        while (true) {
            size_t at = text.find(needle, from);
            if (at == std::string::npos) break;
            // Requires a "?" or "&" right before the name. A match at position 0 is passed over
            // too, so a text without its leading "?" would keep its first value unmasked.
            if (at == 0 || (text[at - 1] != '?' && text[at - 1] != '&')) {
                from = at + 1;
                continue;
            }
            const size_t valueStart = at + needle.size();
            size_t valueEnd = text.size();
            // Tries each "&" in turn instead of cutting at the first, because a password may hold
            // a raw one. In "?userPwd=a&b&countryCode=US" the "&" before "b" starts no known pair,
            // so the result is "?userPwd=*&countryCode=US".
            for (size_t amp = text.find('&', valueStart); amp != std::string::npos; amp = text.find('&', amp + 1)) {
                bool stop = anyAmpersandStops;
                for (std::string_view key : stops) {
                    // The "=" behind the key must be there as well, so a value that merely
                    // contains "&language" does not end early.
                    if (text.compare(amp + 1, key.size(), key) == 0 && amp + 1 + key.size() < text.size() &&
                        text[amp + 1 + key.size()] == '=')
                        stop = true;
                }
                if (stop) {
                    valueEnd = amp;
                    break;
                }
            }
            text.replace(valueStart, valueEnd - valueStart, "*");
            // Continues just behind the "*", which guarantees progress and lets a repeated
            // parameter be masked too.
            from = valueStart + 1;
        }
    }
    return text;
}

constexpr std::array<std::string_view, 0> kNoStops{};

// A text that is a whole decimal integer ("914", "-1").
bool IsDecimalText(const NSValueBox& value) {
    const std::string* text = value.string();
    if (!text || text->empty()) return false;
    size_t i = (*text)[0] == '-' || (*text)[0] == '+' ? 1 : 0;
    // Eleven characters are a sign and ten digits, enough for "-2147483648". A lone sign is
    // refused; ten digits can still exceed 32 bits, which parseRegisterReply checks afterwards.
    if (i == text->size() || text->size() > 11) return false;
    for (; i < text->size(); ++i)
        if ((*text)[i] < '0' || (*text)[i] > '9') return false;
    return true;
}

}  // namespace

// Returns a copy made under the lock, so the caller can use it while another thread sets a new
// address. The other getters work the same way.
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

// Must not hold the mutex itself, since each setter locks it and it is not recursive. Another
// thread may therefore see the ticket gone and the handle still present; buildURLText copes by
// sending neither unless both are there.
void QXOPSCommander::reset() {
    QXPAppLog("reset");
    setServiceTicket(std::nullopt);
    setSessionHandle(std::nullopt);
    setInfraURL(std::nullopt);
}

std::string QXOPSCommander::buildURLText(const std::optional<NSURL>& base, const std::string& path,
                                         const std::optional<std::string>& ticket,
                                         const std::optional<std::string>& handle, const NSDictionary& parms) {
    // Without a base the text is just path and query. The request log uses this with an empty
    // path, which yields "?key=value&..." and so the leading "?" that MaskValues needs.
    std::string text = (base ? base->absoluteString() : std::string()) + path;
    bool first = true;
    auto add = [&](const std::string& key, const std::string& value) {
        text += first ? "?" : "&";
        first = false;
        // The value alone is percent-encoded; keys are inserted as they are and must already be
        // fit for a query.
        text += key + "=" + NSString::stringByAddingPercentEncodingForQueryValue(value);
    };
    // Ticket and handle go in as a pair or not at all, and ahead of the caller's parameters.
    if (ticket && handle) {
        add("serviceTicket", *ticket);
        add("sessionHandle", *handle);
    }
    for (const auto& [key, value] : parms) add(key, ValueText(value));
    return text;
}

std::string QXOPSCommander::maskedURLText(const std::string& text) {
    // Two passes because the values end differently: a password runs on to the next known form
    // key, while a ticket or handle ends at the next "&" of any kind.
    std::string masked = MaskValues(text, {"userPwd", "reenterUserPwd"}, kFormKeys, false);
    return MaskValues(masked, {"serviceTicket", "sessionHandle"}, kNoStops, true);
}

// Masks the two passwords alone, which is enough for the registration address because it is built
// without ticket and handle.
std::optional<std::string> QXOPSCommander::hideURLPassword(const std::optional<NSURL>& url) {
    if (!url) return std::nullopt;
    return MaskValues(url->absoluteString(), {"userPwd", "reenterUserPwd"}, kFormKeys, false);
}

// Gives the text that callers put behind "Error:", so 504 becomes "Error:Connection timed out" and
// 403 becomes "Error:Unknown error".
std::string QXOPSCommander::httpErrorParser(long status) {
    switch (status) {
        case 0: return "The Internet connection appears to be offline.";
        case 420: return "vssQueryError";
        case 504: return "Connection timed out";
        default: return "Unknown error";
    }
}

// Refines the service's general code 5002. No error text counts as a password error, -106, and
// that test comes first, so a text naming both problems also gives -106. An unknown text leaves
// 5002 as it was.
int QXOPSCommander::signUpDataFormatErrorParser(const std::optional<std::string>& error) {
    if (!error || error->find("rangePwd") != std::string::npos) return -106;
    if (error->find("invalidEmail") != std::string::npos) return -107;
    return 5002;
}

std::string QXOPSCommander::request_withHttpMethod_andParms(const std::string& path, const std::string& httpMethod,
                                                            const NSDictionary& parms) {
    // The values are copied once at the start, so the logged address and the one requested are the
    // same even if another thread changes the session meanwhile.
    const std::optional<NSURL> base = infraURL();
    const std::optional<std::string> ticket = serviceTicket(), handle = sessionHandle();
    QXPAppLog("infraURL = %@ parms = %@", base ? base->absoluteString() : std::string("(null)"),
              maskedURLText(buildURLText(std::nullopt, "", std::nullopt, std::nullopt, parms)));
    const std::string text = buildURLText(base, path, ticket, handle, parms);
    // Without a base the text is still built, but serves the log alone; the url stays none and the
    // call ends below.
    std::optional<NSURL> url = base ? NSURL::URLWithString(text) : std::nullopt;
    if (!url) {
        NSError error = NSError::errorWithDomain_code(NSURLErrorDomain, NSURLErrorBadURL, "bad URL");
        QXPAppLog("request %@ failed: %@", maskedURLText(text), FailureDescription(error));
        return FailureDescription(error);
    }
    NSURLRequest request = NSURLRequest::requestWithURL(*url);
    request.setHTTPMethod(httpMethod);
    request.setHTTPShouldHandleCookies(false);
    std::optional<NSHTTPURLResponse> response;
    NSError error;
    const std::string body = NSURLConnection::sendSynchronousRequest_returningResponse_error(request, &response, &error);
    QXPAppLog("request URL = %@ status = %ld", maskedURLText(text), response ? response->statusCode() : 0L);
    // The transport is checked before the status, because there may be no response to ask. A
    // missing response without an error gets one made up, so that the returned text still begins
    // with "Error".
    if (error || !response) {
        if (!error) error = NSError::errorWithDomain_code(NSURLErrorDomain, NSURLErrorUnknown, "no response");
        QXPAppLog("request error = %@", FailureDescription(error));
        return FailureDescription(error);
    }
    QXPAppLog("response length = %lu body = %@", static_cast<unsigned long>(body.size()), body);
    // The body of any reply other than 200 is dropped in favour of the short text.
    if (response->statusCode() != 200) return "Error:" + httpErrorParser(response->statusCode());
    return body;
}

std::optional<std::string> QXOPSCommander::requestVideoLink() {
    const std::optional<NSURL> base = infraURL();
    const std::vector<std::string> languages = NSLocale::preferredLanguages();
    const std::string language = languages.empty() ? std::string() : languages.front();
    // Compares the whole language name, so "zh-Hant" asks for CHT while "zh-Hant-TW", like any
    // other language, asks for Default.
    const std::string pair = language == "zh-Hant"   ? "&language=CHT"
                             : language == "zh-Hans" ? "&language=CHS"
                                                     : "&language=Default";
    const std::string text =
        (base ? base->absoluteString() : std::string()) + "/ops/json/getVideoUrl?OS=iOS" + pair + "&VideoID=video1";
    std::optional<NSURL> url = base ? NSURL::URLWithString(text) : std::nullopt;
    if (!url) {
        QXPAppLog(" error = resultError;");
        return std::nullopt;
    }
    NSURLRequest request = NSURLRequest::requestWithURL(*url);
    request.setHTTPShouldHandleCookies(false);
    std::optional<NSHTTPURLResponse> response;
    NSError error;
    const std::string body = NSURLConnection::sendSynchronousRequest_returningResponse_error(request, &response, &error);
    if (error || !response) {
        QXPAppLog(" error = resultError;");
        return std::nullopt;
    }
    // Unlike a transport failure, this returns a text and not none. getVideoUrlString then finds
    // no JSON object in it and reports no link.
    if (response->statusCode() != 200) return "Error:" + httpErrorParser(response->statusCode());
    return body;
}

// Gives -1 for a reply that cannot be read, otherwise the service's status, with 5002 narrowed by
// the first action error. For example, a statusCode of 5002 with actionErrors ["invalidEmail"]
// gives -107.
int QXOPSCommander::parseRegisterReply(const std::optional<std::string>& body) {
    if (!body || body->empty()) return -1;
    const NSValueBox reply = NSValueBox::JSONObjectWithData(*body);
    if (!reply.dictionary()) return -1;
    // A reply that says nothing about the outcome is unreadable, never a success.
    const NSValueBox& status = reply["statusCode"];
    // Takes a number or a text of digits, so 914 and "914" are equal here, while "9x" or a missing
    // status gives -1.
    if (!status.isNumber() && !IsDecimalText(status)) return -1;
    // A number beyond 32 bits is no status this service sends: never read as another.
    const std::optional<int> exact = status.exactIntValue();
    if (!exact) return -1;
    const int code = *exact;
    QXPAppLog("statusCode %d", code);
    if (code != 5002) return code;
    const NSValueBox& errors = reply["actionErrors"];
    // Without a filled list of errors there is nothing to narrow, so the general code is passed
    // on.
    if (errors.count() == 0 || !errors.array()) return 5002;
    const NSValueBox& first = errors[0];
    // A null first entry is passed as none and so ends as -106, while an entry that is not a text
    // is searched in its printed form.
    return signUpDataFormatErrorParser(first.isNil() || first.isNull() ? std::nullopt
                                                                       : std::optional<std::string>(ValueText(first)));
}

int QXOPSCommander::registeNewAccount(const NSDictionary& form) {
    // The two password fields are left out of this line on purpose, as the values are logged here
    // without masking.
    QXPAppLog("countryCode = %@ language = %@ reenterUserEmail = %@ userEmail = %@ userFirstName = %@ "
              "userLastName = %@",
              ValueText(form["countryCode"]), ValueText(form["language"]), ValueText(form["reenterUserEmail"]),
              ValueText(form["userEmail"]), ValueText(form["userFirstName"]), ValueText(form["userLastName"]));
    const std::optional<NSURL> base = infraURL();
    // The form carries the password in the address: it goes only to an https base, where
    // the certificate is checked.
    if (!base || base->scheme() != "https") {
        QXPAppLog("registration refused: the base address is not https");
        return -1;
    }
    // Ticket and handle are passed as none even if a session is set, so a registration carries the
    // form alone.
    const std::string text = buildURLText(base, "/ops/json/register", std::nullopt, std::nullopt, form);
    std::optional<NSURL> url = NSURL::URLWithString(text);
    if (!url) return -1;
    NSURLRequest request = NSURLRequest::requestWithURL(*url);
    request.setHTTPMethod("POST");
    request.setHTTPShouldHandleCookies(false);
    std::optional<NSHTTPURLResponse> response;
    NSError error;
    const std::string body = NSURLConnection::sendSynchronousRequest_returningResponse_error(request, &response, &error);
    QXPAppLog("register URL = %@", hideURLPassword(url).value_or("(null)"));
    // The HTTP status is not looked at: the body decides, and one that is not a JSON object gives
    // -1 like a failed connection.
    if (error || !response) return -1;
    return parseRegisterReply(body);
}
