// Shows the alert scene in the window host and lets the host take its screenshot: run as
//   app_ui_alert_probe --idiom=phone --screen=568 --orientation=portrait --screenshot=<png> --after=<s>
// by the alert tests under Xvfb. The Resources folder beside the program is the bundle.
#include <cstdio>
#include <string>
#include <vector>

#include "alert_scene.h"
#include "uikit_host/UIKitHost.h"

namespace {
struct Delegate : UIApplicationDelegate {
    ui_test::AlertScene scene;
    bool application_didFinishLaunchingWithOptions(UIApplication* app, const NSDictionary&) override {
        app->setStatusBarHidden(true);
        scene = ui_test::AlertScene_Show();
        return true;
    }
};
}  // namespace

int main(int argc, char** argv) {
    UIKitHostOptions options;
    std::string error;
    if (!UIKitHostOptions::fromArguments(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    UIKitHost host(options);
    return host.run(argc, argv, std::make_shared<Delegate>());
}
