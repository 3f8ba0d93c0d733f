// The download path's connection helper: where a stored address is fetched from, and the
// request for it. The daemon's loopback HTTP service takes a new port at every start, so
// a loopback address is stored without its port and gets the current one back here; the
// daemon's session header fields (x-qx-...) go only to 127.0.0.1 on that current port,
// never to another host or port, and are never logged.
//
// Thread safety: every function may be called from any thread; a QDDownloadSession's
// functions are called from download threads.
#ifndef ZQE_APP_PHOTOS_QDDOWNLOADCONNECTION_H
#define ZQE_APP_PHOTOS_QDDOWNLOADCONNECTION_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/NSValueBox.h"
#include "net/NSURLConnection.h"

class QXCCDManager;

// What the downloads ask of the cloud manager. fromCCDManager reads the one manager of
// the process (or the given one); tests of the downloads alone fill the functions.
struct QDDownloadSession {
    std::function<std::optional<int>()> localHttpPort;  // the loopback service's port
    std::function<NSDictionary()> httpHeaders;          // its session header fields
    std::function<bool()> isAutoSyncEnabled;
    std::function<bool()> isMediaServerOnline;  // the media server's connection state is 2
    std::function<bool()> isCCDSetupComplete;

    static std::shared_ptr<QDDownloadSession> fromCCDManager(std::shared_ptr<QXCCDManager> manager = nullptr);
};

// A Content-Range field: "bytes S-E/T" (206) or "bytes */T" (416).
struct QDContentRange {
    std::optional<int64_t> start;  // none for "*" or when malformed
    std::optional<int64_t> total;  // none for "*" or when malformed
};

class QDDownloadConnection {
public:
    // Parses a server's Content-Range; parts that are not plain decimal numbers of 64
    // bits are none.
    static QDContentRange parseContentRange(const std::optional<std::string>& field);
    // The stored form of an address: for the host 127.0.0.1 what follows its port (path,
    // query, fragment, from "/"); any other address whole.
    static std::string storedFormOfURL(const NSURL& url);
    // The address to request for `text` (a stored form or a whole address): a text
    // without "http" is a loopback form and goes to 127.0.0.1 on `port`; a 127.0.0.1
    // address on another port moves to `port`; anything else stays. None when no address
    // can be made (a loopback form while the port is unknown, or malformed text).
    static std::optional<NSURL> requestURLForText(const std::string& text, std::optional<int> port);
    // A GET of `url`: no cookies, no cache, `timeout`. The header fields are `extraHeader`
    // when it has any; otherwise the session's fields, only for 127.0.0.1 on the session's
    // current port. `rangeStart` above 0 adds "Range: bytes=<rangeStart>-", and with it
    // "If-Range: <validator>" when `validator` is not empty (a server whose file is no
    // longer that one answers with the whole new file).
    static NSURLRequest requestFor(const NSURL& url, const NSDictionary& extraHeader, const QDDownloadSession* session,
                                   double timeout, int64_t rangeStart, const std::string& validator = "");
    // The validator of an answer that If-Range may name: its strong ETag, else its
    // Last-Modified; empty when it has neither.
    static std::string validatorOf(const NSHTTPURLResponse& response);
    // True for 127.0.0.1 on `port`.
    static bool isCurrentLoopback(const NSURL& url, std::optional<int> port);
};

#endif
