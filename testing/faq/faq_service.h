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
    std::vector<fake::HttpRequest> Requests() const;

private:
    fake::HttpReply Answer(const fake::HttpRequest& request);

    fake::HttpsServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> fixtures_;  // path -> file text
    std::map<std::string, std::string> replies_;   // path -> replacing body
};

}  // namespace zqe_faq

#endif
