// The daemon's configuration for a loopback cloud, written from the cloud's
// services.json (LoopbackCloud::ServicesJson() or the file zqe_cloud writes) exactly as
// an installation configures the daemon by file: "<appData>/conf/common.conf" with the
// service domain, every service port, the cloud's CA ("caFile") and its host names
// ("resolveList"). The resolve list is longer than one configuration value may be (255
// characters), so it goes to "<appData>/conf/resolve.list" and the key names that file
// ("@<path>").
//
// Configuration values are single words: `appData` and the CA path must hold no blanks.
#ifndef ZQE_TESTING_CLOUD_DAEMON_CONFIG_H
#define ZQE_TESTING_CLOUD_DAEMON_CONFIG_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zqe_cloud {

struct DaemonConfigOptions {
    // Writes "caFile" with the cloud's CA. Off: the daemon checks the cloud against the
    // system trust store (and refuses it).
    bool trustCloudCa = true;
    // Further "name = value" lines, written after the cloud's (a later line wins).
    std::vector<std::string> extraLines;
};

// The values of `services` a daemon needs, or false with `*error` when `services` is not
// a loopback cloud's (a member missing or not "127.0.0.1:<port>").
struct CloudAddresses {
    std::string domain, caPath, resolveList;
    int ias = 0, nus = 0, vsds = 0, vcs = 0, ops = 0, ans = 0;
    int web = 0;  // the maker's web site (plain HTTP), which the app's how-to page is on
};
bool ReadCloudAddresses(const nlohmann::ordered_json& services, CloudAddresses* out, std::string* error);

// Writes (replacing) "<appData>/conf/common.conf" and "<appData>/conf/resolve.list",
// making the folder. False with `*error` on a bad services.json, a blank in a path or a
// failed write.
bool WriteDaemonConfig(const nlohmann::ordered_json& services, const std::string& appData,
                       const DaemonConfigOptions& options, std::string* error);

}  // namespace zqe_cloud

#endif
