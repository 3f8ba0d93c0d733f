// The program: the photo app with the cloud client inside, in the UIKit stand-in's window
// host. Options are the host's (--idiom=phone|tablet, --orientation, --screenshot=<png>
// --after=<s>, ...); other arguments are files handed to the app as opened URLs.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cloud/QXCCDIDaemonPort.h"
#include "cloud/QXCCDManager.h"
#include "shell/QXPAppDelegate.h"
#include "uikit_host/UIKitHost.h"
#ifdef ZQE_WEBENGINE
#include "web/UIWebViewEngine.h"
#endif

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    UIKitHostOptions options;
    std::string error;
    if (!UIKitHostOptions::fromArguments(args, &options, &error)) {
        std::fprintf(stderr, "zqe_app: %s\n", error.c_str());
        return 2;
    }
#ifdef ZQE_WEBENGINE
    UIWebViewEngine_RegisterSchemes();  // before the Qt application exists
#endif
    // The app's cloud manager talks to the daemon of this process.
    QXCCDManager::setSharedPort(CCDIDaemonPort::shared());
    UIKitHost host(options);
#ifdef ZQE_WEBENGINE
    UIWebViewEngine_Install();
#endif
    return host.run(argc, argv, std::make_shared<QXPAppDelegate>());
}
