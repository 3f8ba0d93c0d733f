// What the tests of the scene services, the photo menu, the download-queue screen and the
// detail page share: the build's strings and art as the main bundle, a sandbox of their
// own, the photo manager's sources made over the sandbox (a real download engine and a
// real cloud photo mirror over a scripted cloud read), and bounded waits that drain the
// main queue while they wait.
#ifndef ZQE_APP_SCREENS_TESTS_QUEUE_TEST_SUPPORT_H
#define ZQE_APP_SCREENS_TESTS_QUEUE_TEST_SUPPORT_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "photos/QXPPhotoManager.h"
#include "test_support.h"
#include "uikit/UIKit.h"
#include "uikit_testing/UITestHarness.h"

namespace queue_test {

constexpr std::chrono::milliseconds kWait{60000};

// While alive: the main bundle is the build's Resources folder, the home and temporary
// folders are a fresh sandbox, the defaults start empty. Afterwards all of it comes back.
class Sandbox {
public:
    explicit Sandbox(const std::string& stem) : tmp_(stem) {
        NSBundle_SetMainBundlePath(ZQE_SCREENS_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        UIImage::clearNamedCache();
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
    }
    ~Sandbox() {
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
        NSBundle_SetMainBundlePath("");
        UIImage::clearNamedCache();
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    std::string sub(const std::string& name) const { return tmp_.sub(name); }

private:
    zqe_test::TempDir tmp_;
};

// Waits, bounded, for `pred`, running the main queue between the looks. Each run is
// short: a download held open by a stalled server never lets the platform become quiet,
// so a full settle would only wait out its own bound.
inline bool SettleUntil(UITestHarness&, const std::function<bool()>& pred, std::chrono::milliseconds limit = kWait) {
    return zqe_test::Eventually(
        [&] {
            Clock::settle(std::chrono::milliseconds(20));
            return pred();
        },
        limit, std::chrono::milliseconds(1));
}

inline std::string Text(const char* key) { return NSLocalizedString(key, ""); }

}  // namespace queue_test

#endif
