/*
 * Runs the cloud program as a child and talks to it over HTTP. Start keeps the services line the
 * child prints, Restart compares the next process's line with it, and Control takes the address
 * from it, so Control needs a successful Start first.
 */
#include "device_faults_peers.h"

#include <filesystem>

#include "vplex_http2.h"

namespace device_faults {

using json = nlohmann::ordered_json;

bool CloudChild::Start(const std::string& dataDir) {
    dataDir_ = dataDir;
    error_.clear();
    std::error_code ec;
    std::filesystem::create_directories(dataDir, ec);
    if (!child_.Spawn({ZQE_CLOUD_BINARY, "--data", dataDir, "--keep-ports"}, dataDir + "/stderr.log")) {
        error_ = "cannot start the cloud: " + child_.LastError();
        return false;
    }
    std::optional<json> services =
        child_.WaitFor([](const json& j) { return j.contains("control"); }, std::chrono::seconds(60));
    if (!services) {
        error_ = "the cloud printed no services (see " + dataDir + "/stderr.log)";
        // The child was spawned but stayed silent or ended; this reaps it.
        child_.Kill();
        return false;
    }
    services_ = *services;
    return true;
}

bool CloudChild::Restart() {
    // Copied first, because Start overwrites services_ with the new process's line.
    const json before = services_;
    child_.Kill();
    if (!Start(dataDir_)) return false;
    if (services_ != before) {
        error_ = "the cloud came back on other addresses: " + services_.dump();
        return false;
    }
    return true;
}

json CloudChild::Control(const std::string& method, const std::string& path, const json& body, int* status) {
    VPLHttp2 http;
    http.SetUri("http://" + services_.value("control", std::string()) + path);
    http.SetTimeout(30ull * 1000 * 1000);
    std::string response;
    // Any method other than "GET" goes out as a POST.
    const int rc = method == "GET" ? http.Get(response) : http.Post(body.is_null() ? "" : body.dump(), response);
    *status = rc == 0 ? http.GetStatusCode() : 0;
    // With exceptions off, an empty or malformed response gives a discarded value in place of a
    // throw.
    return json::parse(response, nullptr, false);
}

}  // namespace device_faults
