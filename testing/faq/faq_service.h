// The online FAQ service on loopback: plain HTTP on an ephemeral port of 127.0.0.1,
// answering GET "/api/onlinefaq/dept", "/category", "/faq" and "/deptfaq" with JSON
// {"intStatus", "Data"} from fixture files (fixtures/*.json beside this file). "/category"
// and "/deptfaq" keep the records of the asked "deptId", "/faq" those of "deptId" and
// "categoryid"; every other address gets 404. A test may replace a path's whole reply
// body (SetReply) to send a status, a malformed list or no JSON at all.
//
// Thread safety: every member may be called from any thread while the service runs.
#ifndef ZQE_TESTING_FAQ_FAQ_SERVICE_H
#define ZQE_TESTING_FAQ_FAQ_SERVICE_H

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "https_server.h"

namespace zqe_faq {

class FaqService {
public:
    FaqService();
    ~FaqService();
    FaqService(const FaqService&) = delete;
    FaqService& operator=(const FaqService&) = delete;

    // Reads the fixtures and starts listening; false when either fails.
    bool Start();
    void Stop();

    // "http://127.0.0.1:<port>/api/onlinefaq".
    std::string BaseAddress() const;
    // Answers `path` ("dept", "category", "faq" or "deptfaq") with `body` from now on;
    // none: from the fixtures again.
    void SetReply(const std::string& path, std::optional<std::string> body);
    // Answers `path` with `reply` as it stands (status, body, delay, cut, stall, drop)
    // from now on; none: as before. Takes precedence over SetReply.
    void SetFault(const std::string& path, std::optional<fake::HttpReply> reply);
    // While on, each request that arrives waits for its answer until it is turned off
    // (or the service stops); the answer is then made as things stand at that time.
    void HoldReplies(bool on);
    // Requests that arrived and wait for their answer now.
    size_t HeldRequests() const;
    std::vector<fake::HttpRequest> Requests() const;

private:
    fake::HttpReply Answer(const fake::HttpRequest& request);

    fake::HttpsServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> fixtures_;  // path -> file text
    std::map<std::string, std::string> replies_;   // path -> replacing body
    std::map<std::string, fake::HttpReply> faults_;  // path -> replacing reply
    std::condition_variable released_;
    bool hold_ = false, stopping_ = false;
    size_t held_ = 0;
};

}  // namespace zqe_faq

#endif
