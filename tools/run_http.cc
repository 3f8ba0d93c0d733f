#include "run_http.h"

#include "vpl_time.h"
#include "vplex_http2.h"

namespace zqe_run {

HttpReply HttpCall(const std::string& method, const std::string& url, const std::string& body, const Headers& headers,
                   int timeoutSec) {
    HttpReply reply;
    VPLHttp2 http;
    http.SetUri(url);
    http.SetTimeout(static_cast<VPLTime_t>(timeoutSec) * VPLTIME_SECOND);
    for (const auto& [name, value] : headers) http.AddRequestHeader(name, value);
    if (method == "POST") {
        reply.rc = http.Post(body, reply.body);
    } else if (method == "DELETE") {
        reply.rc = http.Delete(reply.body);
    } else {
        reply.rc = http.Get(reply.body);
    }
    reply.status = http.GetStatusCode();
    return reply;
}

}  // namespace zqe_run
