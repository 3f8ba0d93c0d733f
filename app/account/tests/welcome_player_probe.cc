// The welcome page's how-to video in the browser engine, in the host's window on a real X
// server: the play button fetches the video address from the infrastructure service (a
// TLS fake on 127.0.0.1, verification on), loads the app's player page, and the page's
// "apiready:" signal makes the welcome page run the player set-up with the video id.
// Prints each navigation the page was asked about ("nav=<address>"), the service's
// requests and the page's video id, and whether the browser engine's library was in the
// process before the tap and after the player came ("engine-before=", "engine-after=":
// the program loads it only for its first web view); run by the welcome page's engine
// test.
//
// The embedded player's own address (on the video service's host) is answered NO here
// after it was recorded, so nothing leaves the machine; every other navigation gets the
// welcome page's own answer.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "account/QXAccountLinks.h"
#include "account/QXWelcomeViewController.h"
#include "cloud/QXCCDIPort.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLocale.h"
#include "https_server.h"
#include "net/NSURLConnection.h"
#include "net/Reachability.h"
#include "test_ca.h"
#include "test_support.h"
#include "uikit/UIKit.h"
#include "uikit_host/UIKitHost.h"
#include "web/UIWebViewEngine.h"

namespace {

// Whether the browser engine's library is mapped into this process.
const char* EngineLoaded() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("libQt6WebEngineCore") != std::string::npos) return "loaded";
    return "not loaded";
}

// The video address the service hands out: its last piece up to "&" is the id, with a
// quote that the set-up script must carry as a string literal.
constexpr const char* kVideoReply = R"({"videoUrl": "https://www.youtube.com/v/how'to-1&hl=en"})";

// The daemon's one answer the page needs: where the infrastructure service is.
class InfraPort : public CCDIPort {
public:
    explicit InfraPort(std::string base) : base_(std::move(base)) {}
    int GetInfraHttpInfo(const ccd::GetInfraHttpInfoInput&, ccd::GetInfraHttpInfoOutput& out) override {
        out.set_url_prefix(base_);
        return 0;
    }

private:
    std::string base_;
};

class RecordingWelcome : public QXWelcomeViewController {
public:
    RecordingWelcome() : QXWelcomeViewController(kNibName, nullptr, false) {}
    bool webView_shouldStartLoadWithRequest_navigationType(UIWebView* w, const NSURLRequest& request,
                                                           UIWebViewNavigationType type) override {
        const std::string address = request.URL().absoluteString();
        navigations.push_back(address);
        if (request.URL().host() == videoServiceHost()) {
            // The player is in place; finish outside the engine's callback.
            if (onPlayer) dispatch_async(dispatch_get_main_queue(), onPlayer);
            onPlayer = nullptr;
            return false;
        }
        return QXWelcomeViewController::webView_shouldStartLoadWithRequest_navigationType(w, request, type);
    }
    std::vector<std::string> navigations;
    dispatch_block_t onPlayer;
};

struct Delegate : UIApplicationDelegate {
    explicit Delegate(const std::string& infraBase) : infraBase(infraBase) {}

    bool application_didFinishLaunchingWithOptions(UIApplication* app, const NSDictionary&) override {
        // No address leaves for the desktop's opener.
        app->setURLOpener([this](const std::string& url) {
            opened.push_back(url);
            return false;
        });
        manager = QXCCDManager::create(std::make_shared<InfraPort>(infraBase));
        QXAccountLinks::setCloudManager(manager);
        window = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
        page = std::make_shared<RecordingWelcome>();
        page->onPlayer = [this] { finish(0); };
        window->setRootViewController(page);
        window->makeKeyAndVisible();
        // The page with its web view stands; nothing has been loaded into it.
        std::printf("engine-before=%s\n", EngineLoaded());
        // The user's tap on the play button, once the launch is over.
        dispatch_async(dispatch_get_main_queue(),
                       [this] { page->moviePlayer()->sendActionsForControlEvents(UIControlEventTouchUpInside); });
        dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 60 * NSEC_PER_SEC), dispatch_get_main_queue(),
                       [this] { finish(1); });
        return true;
    }

    void finish(int status) {
        if (finished) return;
        finished = true;
        exitStatus = status;
        for (const std::string& n : page->navigations) std::printf("nav=%s\n", n.c_str());
        for (const std::string& o : opened) std::printf("opened=%s\n", o.c_str());
        std::printf("video-id=%s\n", page->videoId().value_or("(none)").c_str());
        std::printf("finished=%s\n", status == 0 ? "player" : "timeout");
        std::printf("engine-after=%s\n", EngineLoaded());
        std::fflush(stdout);
        // The page and its engine view go while the host's window is still there.
        window->setRootViewController(nullptr);
        window->setHidden(true);
        page.reset();
        window.reset();
        QXAccountLinks::reset();
        manager.reset();
        dispatch_async(dispatch_get_main_queue(), [] { UIApplication::sharedApplication().terminate(); });
    }

    std::string infraBase;
    std::shared_ptr<QXCCDManager> manager;
    UIWindowPtr window;
    std::shared_ptr<RecordingWelcome> page;
    std::vector<std::string> opened;
    bool finished = false;
    int exitStatus = 1;
};

}  // namespace

int main(int argc, char** argv) {
    zqe_test::TempDir dir("welcome_player");
    NSSandbox_SetHomeDirectory(dir.sub("home"));
    NSSandbox_SetTemporaryDirectory(dir.sub("tmp"));
    // The app's strings and its player page.
    NSBundle_SetMainBundlePath(ZQE_ACCOUNT_RESOURCES_DIR);
    NSLocale_SetPreferredLanguages({"en"});
    Reachability_UseScriptedFeed(true);
    Reachability_FeedSnapshot(NetworkSnapshot{"wlan0", true, "wlan"});

    fake::TestCa ca;
    if (!ca.WriteCertFile(dir.sub("ca.pem"))) return 2;
    NSURLLoading_SetCAInfo(dir.sub("ca.pem"));
    fake::HttpsServer service(fake::HttpsServer::Options{true, ca.Issue()});
    if (!service.Start()) return 2;
    service.Enqueue(fake::HttpReply::Text(200, kVideoReply, "application/json"));

    // The program's own order: the engine is installed before the Qt application exists,
    // and loaded when the first web view is about to be made.
    UIWebViewEngine_Install();
    UIKitHostOptions o;
    o.idiom = UIUserInterfaceIdiomPhone;
    o.screenSize = {320, 480};
    o.orientation = UIInterfaceOrientationPortrait;
    UIKitHost host(o);
    auto delegate = std::make_shared<Delegate>(service.Url(""));
    host.run(argc, argv, delegate);

    for (const fake::HttpRequest& r : service.Requests()) std::printf("service=%s\n", r.target.c_str());
    std::fflush(stdout);
    service.Stop();
    NSURLLoading_SetCAInfo("");
    return delegate->exitStatus;
}
