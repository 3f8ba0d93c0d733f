#include "photos/QDDownloadConnection.h"

#include "cloud/QXCCDManager.h"
#include "foundation/NSString.h"

std::shared_ptr<QDDownloadSession> QDDownloadSession::fromCCDManager(std::shared_ptr<QXCCDManager> manager) {
    auto session = std::make_shared<QDDownloadSession>();
    // The shared manager is looked up at each call: the app makes it at start-up, after
    // the download manager may already exist.
    auto get = [manager]() { return manager ? manager : QXCCDManager::sharedCCDManager(); };
    session->localHttpPort = [get]() { return get()->localHttpPort(); };
    session->httpHeaders = [get]() { return get()->httpHeaders(); };
    session->isAutoSyncEnabled = [get]() { return get()->isAutoSyncEnabled(); };
    session->isMediaServerOnline = [get]() {
        auto server = get()->mediaServer();
        return server && server->connectionState == 2;
    };
    session->isCCDSetupComplete = [get]() { return get()->isCCDSetupComplete(); };
    return session;
}

std::string QDDownloadConnection::storedFormOfURL(const NSURL& url) {
    const std::string& text = url.absoluteString();
    if (url.host() != "127.0.0.1") return text;
    // After "scheme://authority": the first "/" (or "?"/"#") that follows.
    size_t start = text.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t cut = text.find_first_of("/?#", start);
    if (cut == std::string::npos) return "/";
    std::string rest = text.substr(cut);
    if (rest[0] != '/') rest.insert(0, "/");
    return rest;
}

std::optional<NSURL> QDDownloadConnection::requestURLForText(const std::string& text, std::optional<int> port) {
    if (text.empty()) return std::nullopt;
    if (text.find("http") == std::string::npos) {
        if (!port || text[0] != '/') return std::nullopt;
        return NSURL::URLWithString("http://127.0.0.1:" + std::to_string(*port) + text);
    }
    auto url = NSURL::URLWithString(text);
    if (!url) return std::nullopt;
    if (!port || url->port() == *port || url->host() != "127.0.0.1") return url;
    return NSURL::URLWithString(url->scheme() + "://127.0.0.1:" + std::to_string(*port) + storedFormOfURL(*url));
}

bool QDDownloadConnection::isCurrentLoopback(const NSURL& url, std::optional<int> port) {
    return port && url.host() == "127.0.0.1" && url.port() == *port;
}

NSURLRequest QDDownloadConnection::requestFor(const NSURL& url, const NSDictionary& extraHeader,
                                              const QDDownloadSession* session, double timeout, int64_t rangeStart) {
    NSURLRequest request(url, timeout);
    request.setHTTPMethod("GET");
    request.setHTTPShouldHandleCookies(false);
    request.setCachePolicy(NSURLRequestReloadIgnoringLocalCacheData);
    NSDictionary fields = extraHeader;
    if (fields.count() == 0 && session && session->httpHeaders && session->localHttpPort &&
        isCurrentLoopback(url, session->localHttpPort()))
        fields = session->httpHeaders();
    for (const auto& [name, value] : fields) request.setValue_forHTTPHeaderField(value.stringValue(), name);
    if (rangeStart > 0) request.setValue_forHTTPHeaderField("bytes=" + std::to_string(rangeStart) + "-", "Range");
    return request;
}
