// Shows the photo list scene in the window host and lets the host take its screenshot:
// run as
//   app_screens_list_probe --idiom=phone --screen=480 --orientation=portrait --screenshot=<png> --after=<s>
// with LIST_PROBE_FOLDER naming the scene's folder, by the list tests under Xvfb.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "photo_list_scene.h"
#include "uikit_host/UIKitHost.h"

namespace {
struct Delegate : UIApplicationDelegate {
    photo_list_test::PhotoListScene scene;
    bool application_didFinishLaunchingWithOptions(UIApplication*, const NSDictionary&) override {
        const char* folder = std::getenv("LIST_PROBE_FOLDER");
        if (!folder || !*folder) return false;
        scene = photo_list_test::PhotoListScene_Show(folder);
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
    if (!std::getenv("LIST_PROBE_FOLDER")) {
        std::fprintf(stderr, "LIST_PROBE_FOLDER is not set\n");
        return 2;
    }
    UIKitHost host(options);
    return host.run(argc, argv, std::make_shared<Delegate>());
}
