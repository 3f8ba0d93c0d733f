/*
 * Turns a loopback cloud's services JSON into the daemon's two configuration files.
 * WriteDaemonConfig first has ReadCloudAddresses check every member it needs, then checks for
 * blanks, so bad input leaves the disk untouched. It then makes the folder and writes resolve.list
 * before common.conf, since the latter names the former. Every failure puts a message in `*error`,
 * which must therefore not be null.
 */
#include "daemon_config.h"

#include <filesystem>
#include <sstream>
#include <initializer_list>
#include <utility>

#include "foundation/NSFileManager.h"

namespace zqe_cloud {
namespace {

// The port of "127.0.0.1:<port>", 0 when the text is not of that form.
int LoopbackPort(const nlohmann::ordered_json& services, const char* name) {
    auto it = services.find(name);
    if (it == services.end() || !it->is_string()) return 0;
    const std::string v = it->get<std::string>();
    const std::string prefix = "127.0.0.1:";
    if (v.rfind(prefix, 0) != 0 || v.size() == prefix.size() || v.size() > prefix.size() + 5 ||
        v.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
        return 0;
    const int port = std::stoi(v.substr(prefix.size()));
    return port > 0 && port <= 65535 ? port : 0;
}

// Line breaks count as blanks too: one inside a value would begin a new line in common.conf.
bool HasBlank(const std::string& s) { return s.find_first_of(" \t\r\n") != std::string::npos; }

}  // namespace

bool ReadCloudAddresses(const nlohmann::ordered_json& services, CloudAddresses* out, std::string* error) {
    if (!services.is_object()) {
        *error = "services.json is not a JSON object";
        return false;
    }
    // Filled locally and moved to `*out` at the end, so a failure halfway leaves the caller's
    // struct unchanged.
    CloudAddresses a;
    // Pairs each JSON member with the field it fills; a new text member needs just another pair
    // here. An empty string counts as missing.
    const std::initializer_list<std::pair<const char*, std::string*>> texts = {
        {"domain", &a.domain}, {"ca", &a.caPath}, {"resolve", &a.resolveList}};
    for (auto [name, field] : texts) {
        auto it = services.find(name);
        if (it == services.end() || !it->is_string() || it->get<std::string>().empty()) {
            *error = std::string("services.json has no \"") + name + "\"";
            return false;
        }
        *field = it->get<std::string>();
    }
    const std::initializer_list<std::pair<const char*, int*>> ports = {
        {"ias", &a.ias}, {"nus", &a.nus}, {"vsds", &a.vsds}, {"vcs", &a.vcs},
        {"ops", &a.ops}, {"ans", &a.ans}, {"web", &a.web}};
    // All seven ports are required, including "web", although WriteDaemonConfig writes no line for
    // it.
    for (auto [name, field] : ports) {
        *field = LoopbackPort(services, name);
        if (*field == 0) {
            *error = std::string("services.json has no \"") + name + "\" at 127.0.0.1";
            return false;
        }
    }
    *out = std::move(a);
    return true;
}

bool WriteDaemonConfig(const nlohmann::ordered_json& services, const std::string& appData,
                       const DaemonConfigOptions& options, std::string* error) {
    CloudAddresses a;
    if (!ReadCloudAddresses(services, &a, error)) return false;
    const std::string confDir = appData + "/conf";
    const std::string resolveFile = confDir + "/resolve.list";
    // Checking confDir covers resolveFile as well, as that adds only a fixed name without blanks.
    if (HasBlank(confDir) || HasBlank(a.caPath) || HasBlank(a.domain)) {
        *error = "a configuration value may hold no blank: " + confDir + " / " + a.caPath;
        return false;
    }
    std::error_code ec;
    // The error_code overload reports failure without throwing, and a folder that already exists
    // is no error.
    std::filesystem::create_directories(confDir, ec);
    if (ec) {
        *error = "cannot make " + confDir + ": " + ec.message();
        return false;
    }
    // Both files are replaced whole (never written through a link): a daemon starting
    // meanwhile reads the old settings or the new ones.
    if (!NSData_writeToFile_atomically(a.resolveList + "\n", resolveFile, true)) {
        *error = "cannot write " + resolveFile;
        return false;
    }
    std::ostringstream conf;
    conf << "infraDomain = " << a.domain << "\n"
         << "iasPort = " << a.ias << "\n"
         << "nusPort = " << a.nus << "\n"
         << "vsdsContentPort = " << a.vsds << "\n"
         << "opsPort = " << a.ops << "\n"
         << "vcsPort = " << a.vcs << "\n"
         << "ansPort = " << a.ans << "\n"
         << "resolveList = @" << resolveFile << "\n";
    if (options.trustCloudCa) conf << "caFile = " << a.caPath << "\n";
    for (const std::string& line : options.extraLines) conf << line << "\n";
    // Written last, so a daemon that reads the new settings finds the matching resolve list in
    // place. If this write fails, the new resolve.list stays beside the old common.conf.
    if (!NSData_writeToFile_atomically(conf.str(), confDir + "/common.conf", true)) {
        *error = "cannot write " + confDir + "/common.conf";
        return false;
    }
    return true;
}

}  // namespace zqe_cloud
