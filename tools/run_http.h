// The main job's HTTP calls: the loopback cloud's control interface and a device's
// loopback HTTP service, both plain HTTP on 127.0.0.1. A small client of its own, so
// that what the job checks does not go through the daemon's client, and so that an
// answer ends at its Content-Length even when the server keeps the connection open.
// Every call is bounded by its time-out.
//
// Thread safety: each call is independent; may be called from any thread.
#ifndef ZQE_TOOLS_RUN_HTTP_H
#define ZQE_TOOLS_RUN_HTTP_H

#include <string>
#include <utility>
#include <vector>

namespace zqe_run {

struct HttpReply {
    int rc = 0;       // 0 when the exchange completed, -1 when it failed or timed out
    int status = 0;   // the HTTP status (0 when none came)
    std::string body;
    bool Ok() const { return rc == 0 && status >= 200 && status < 300; }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request (`method` as given, e.g. "GET", "POST" with `body`) to `url`, which must be
// "http://127.0.0.1:<port>/<path>", with `headers`. The whole exchange is bounded by
// `timeoutMs` milliseconds.
HttpReply HttpCall(const std::string& method, const std::string& url, const std::string& body = "",
                   const Headers& headers = {}, int timeoutMs = 20000);

}  // namespace zqe_run

#endif
