// The program: the photo app with the cloud client inside, in the UIKit stand-in's window
// host. Options are the host's (--idiom=phone|tablet, --orientation, --screenshot=<png>
// --after=<s>, ...) and --cloud <services.json>; other arguments are files handed to the
// app as opened URLs.
//
// --cloud names the services.json of a loopback cloud (testing/cloud's zqe_cloud writes
// one): before the app starts, the daemon's configuration in the app's data folder is
// written for that cloud (its ports, its CA as "caFile", its host names as
// "resolveList"), the app's own requests (and its web views) trust the same CA and
// resolve the same names, and the app's settings of the maker's web site and of the video
// service name the cloud's (the how-to page and the how-to video's player are its).
// Certificates are verified as always, against the cloud's CA.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/QXPAppLog.h"
#include "cloud/QXCCDICommander.h"
#include "cloud/QXCCDIDaemonPort.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXFilePathManager.h"
#include "daemon_config.h"
#include "foundation/NSBundle.h"
#include "net/NSURLConnection.h"
#include "shell/QXPAppDelegate.h"
#include "uikit_host/UIKitHost.h"
#ifdef ZQE_WEBENGINE
#include "web/UIWebViewEngine.h"
#endif

namespace {

// Takes "--cloud FILE" (or "--cloud=FILE") out of `args`; false on a missing value.
bool TakeCloudOption(std::vector<std::string>* args, std::string* file, std::string* error) {
    for (size_t i = 0; i < args->size(); ++i) {
        const std::string& a = (*args)[i];
        if (a.rfind("--cloud=", 0) == 0) {
            *file = a.substr(8);
            args->erase(args->begin() + static_cast<long>(i));
            if (file->empty()) {
                *error = "--cloud needs a services.json";
                return false;
            }
            return true;
        }
        if (a == "--cloud") {
            if (i + 1 >= args->size()) {
                *error = "--cloud needs a services.json";
                return false;
            }
            *file = (*args)[i + 1];
            args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
            return true;
        }
    }
    return true;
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
    std::string cloudServices, error;
    UIKitHostOptions options;
    if (!TakeCloudOption(&args, &cloudServices, &error) || !UIKitHostOptions::fromArguments(args, &options, &error)) {
        std::fprintf(stderr, "zqe_app: %s\n", error.c_str());
        return 2;
    }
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
