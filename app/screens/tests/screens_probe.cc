// Shows one of the screens' test scenes in the window host and lets the host take its
// screenshot, for the comparisons of the real window under Xvfb: run as
//   app_screens_probe --scene=<name> --folder=<dir> --idiom=phone --screen=480
//                     --orientation=portrait --screenshot=<png> --after=<s>
// The scene is written into (and read from) <dir>; every other argument goes to the host.
// A screen adds its scene by one line in kScenes (and its scene source to the probe's
// sources in CMakeLists.txt).
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "album_list_scene.h"
#include "photo_list_scene.h"
#include "uikit_host/UIKitHost.h"
#include "viewer_scene.h"

namespace {

// Shows a scene in the folder and keeps it alive for as long as the returned handle.
using SceneShow = std::function<std::shared_ptr<void>(const std::string& folder)>;

template <typename Scene>
std::shared_ptr<void> Keep(Scene scene) {
    return std::make_shared<Scene>(std::move(scene));
}

struct SceneEntry {
    const char* name;
    SceneShow show;
};

const SceneEntry kScenes[] = {
    {"viewer", [](const std::string& folder) { return Keep(viewer_test::ViewerScene_Show(folder)); }},
    {"photo-list", [](const std::string& folder) { return Keep(photo_list_test::PhotoListScene_Show(folder)); }},
    {"album-list", [](const std::string& folder) { return Keep(album_list_test::AlbumListScene_Show(folder)); }},
};

const SceneEntry* FindScene(std::string_view name) {
    for (const SceneEntry& entry : kScenes)
        if (name == entry.name) return &entry;
    return nullptr;
}

struct Delegate : UIApplicationDelegate {
    Delegate(const SceneEntry* entry, std::string folder) : entry(entry), folder(std::move(folder)) {}
    bool application_didFinishLaunchingWithOptions(UIApplication*, const NSDictionary&) override {
        scene = entry->show(folder);
        return scene != nullptr;
    }
    const SceneEntry* entry;
    std::string folder;
    std::shared_ptr<void> scene;
};

bool TakeOption(std::string_view arg, std::string_view option, std::string* value) {
    if (arg.substr(0, option.size()) != option) return false;
    *value = std::string(arg.substr(option.size()));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string sceneName, folder;
    std::vector<std::string> hostArguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (TakeOption(arg, "--scene=", &sceneName) || TakeOption(arg, "--folder=", &folder)) continue;
        hostArguments.emplace_back(arg);
    }
    const SceneEntry* entry = FindScene(sceneName);
    if (!entry) {
        std::fprintf(stderr, "unknown scene \"%s\"; scenes:", sceneName.c_str());
        for (const SceneEntry& known : kScenes) std::fprintf(stderr, " %s", known.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    if (folder.empty()) {
        std::fprintf(stderr, "--folder=<dir> is missing\n");
        return 2;
    }
    UIKitHostOptions options;
    std::string error;
    if (!UIKitHostOptions::fromArguments(hostArguments, &options, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    UIKitHost host(options);
    // The host's own options are parsed above; the toolkit gets only the program name.
    int toolkitArgc = 1;
    return host.run(toolkitArgc, argv, std::make_shared<Delegate>(entry, folder));
}
