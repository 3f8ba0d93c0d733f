// The program: the photo app with the cloud client inside, in the UIKit stand-in's window
// host. Options are the host's (--idiom=phone|tablet, --orientation, --screenshot=<png>
// --after=<s>, ...), --cloud <services.json>, --cast-search <address:port> and
// --mail-outbox; other arguments are files handed to the app as opened URLs.
//
// --cloud names the services.json of a loopback cloud (testing/cloud's zqe_cloud writes
// one): before the app starts, the daemon's configuration in the app's data folder is
// written for that cloud (its ports, its CA as "caFile", its host names as
// "resolveList"), the app's own requests (and its web views) trust the same CA and
// resolve the same names, and the app's settings of the maker's web site and of the video
// service name the cloud's (the how-to page and the how-to video's player are its).
// Certificates are verified as always, against the cloud's CA.
//
// --cast-search is where the cast device search sends its queries (a setting of the cast
// stand-in; the LAN's multicast group by default): a renderer on this machine, say. The
// scan itself stays behind the developer switch in the keychain.
//
// --mail-outbox: mail goes into the app's outbox (Documents/Outbox) rather than to the
// desktop's mail program.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/QXPAppLog.h"
#include "cast/CastKit.h"
#include "cloud/QXCCDICommander.h"
#include "cloud/QXCCDIDaemonPort.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXFilePathManager.h"
#include "daemon_config.h"
#include "foundation/NSBundle.h"
#include "net/NSURLConnection.h"
#include "share/MailTransport.h"
#include "shell/QXPAppDelegate.h"
#include "uikit_host/UIKitHost.h"
#ifdef ZQE_WEBENGINE
#include "web/UIWebViewEngine.h"
#endif

namespace {

// Takes "NAME VALUE" (or "NAME=VALUE") out of `args`; false on a missing value, which
// `what` names.
bool TakeValueOption(std::vector<std::string>* args, const std::string& name, const std::string& what,
                     std::string* value, std::string* error) {
    for (size_t i = 0; i < args->size(); ++i) {
        const std::string& a = (*args)[i];
        if (a.rfind(name + "=", 0) == 0) {
            *value = a.substr(name.size() + 1);
            args->erase(args->begin() + static_cast<long>(i));
            if (value->empty()) {
                *error = name + " needs " + what;
                return false;
            }
            return true;
        }
        if (a == name) {
            if (i + 1 >= args->size()) {
                *error = name + " needs " + what;
                return false;
            }
            *value = (*args)[i + 1];
            args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
            return true;
        }
    }
    return true;
}

// Takes the flag `name` out of `args`; whether it was there.
bool TakeFlag(std::vector<std::string>* args, const std::string& name) {
    const auto at = std::find(args->begin(), args->end(), name);
    if (at == args->end()) return false;
    args->erase(at);
    return true;
}

// "<IPv4 address>:<port>", as the cast device search takes it.
bool IsSearchAddress(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size() || colon + 6 < text.size()) return false;
    const std::string port = text.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string::npos) return false;
    const int number = std::stoi(port);
    in_addr host{};
    return number > 0 && number < 65536 && inet_pton(AF_INET, text.substr(0, colon).c_str(), &host) == 1;
}

// Configures the daemon and platform/net for the loopback cloud of `file`.
bool UseLoopbackCloud(const std::string& file, std::string* error) {
    std::ifstream in(file);
    if (!in) {
        *error = "cannot read " + file;
        return false;
    }
    const nlohmann::ordered_json services = nlohmann::ordered_json::parse(in, nullptr, false);
    zqe_cloud::CloudAddresses addresses;
    if (services.is_discarded() || !zqe_cloud::ReadCloudAddresses(services, &addresses, error)) {
        if (services.is_discarded()) *error = file + " is not JSON";
        return false;
    }
    if (!zqe_cloud::WriteDaemonConfig(services, QXFilePathManager::getDocumentDirectory(), {}, error)) return false;
    NSURLLoading_SetCAInfo(addresses.caPath);
    if (!NSURLLoading_SetResolveList(addresses.resolveList)) {
        *error = "the cloud's resolve list was refused";
        return false;
    }
    const std::string host = "www." + addresses.domain;
    NSBundle::mainBundle().setInfoValue("QXMakerWebSiteHost", host + ":" + std::to_string(addresses.web));
    NSBundle::mainBundle().setInfoValue("QXVideoServiceHost", host + ":" + std::to_string(addresses.ops));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The start's first mark in the app log (a start's stages are read from it).
    QXPAppLog("zqe_app starts");
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string cloudServices, castSearch, error;
    UIKitHostOptions options;
    const bool mailOutbox = TakeFlag(&args, "--mail-outbox");
    if (!TakeValueOption(&args, "--cloud", "a services.json", &cloudServices, &error) ||
        !TakeValueOption(&args, "--cast-search", "an address", &castSearch, &error) ||
        !UIKitHostOptions::fromArguments(args, &options, &error)) {
        std::fprintf(stderr, "zqe_app: %s\n", error.c_str());
        return 2;
    }
    if (!castSearch.empty()) {
        if (!IsSearchAddress(castSearch)) {
            std::fprintf(stderr, "zqe_app: --cast-search needs <IPv4 address>:<port>, not %s\n", castSearch.c_str());
            return 2;
        }
        CastSettings cast = CastKit_Settings();
        cast.searchAddress = castSearch;
        CastKit_SetSettings(cast);
    }
    if (mailOutbox) MFMail_SetTransport(MFMail_DocumentsOutbox());
    if (!cloudServices.empty() && !UseLoopbackCloud(cloudServices, &error)) {
        std::fprintf(stderr, "zqe_app: %s\n", error.c_str());
        return 2;
    }
    // The host first: SIGTERM and SIGINT are its from here on, a quit however early.
    UIKitHost host(options);
    // The app's cloud manager talks to the daemon of this process, which starts now (the
    // photo service's, as the launch asks for it) beside the Qt application and the window
    // host; the launch's start of the service then waits for it.
    const std::shared_ptr<CCDIDaemonPort> daemon = CCDIDaemonPort::shared();
    daemon->startAhead(QXCCDICommander::kDaemonLogName, QXCCDICommander::kDaemonProcessName,
                       QXFilePathManager::getDocumentDirectory().c_str(), nullptr,
                       QXCCDICommander::daemonTitle(QXServiceTypePhoto));
    QXCCDManager::setSharedPort(daemon);
#ifdef ZQE_WEBENGINE
    // Loaded when the first web view is about to be made, not before.
    UIWebViewEngine_Install();
#endif
    return host.run(argc, argv, std::make_shared<QXPAppDelegate>());
}
