// The application delegate launched in the offscreen harness against the daemon in
// process and the loopback cloud: the managers it drives are the test's own, over the
// fixture's manager, and the build's strings and art are in the main bundle.
#ifndef ZQE_APP_SHELL_TESTS_SHELL_FLOW_SUPPORT_H
#define ZQE_APP_SHELL_TESTS_SHELL_FLOW_SUPPORT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "manager_flow_fixture.h"
#include "net/Reachability.h"
#include "output/QXPChromecastManager.h"
#include "output/QXPlayToManager.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPPhotrailManager.h"
#include "shell/QXPAppDelegate.h"
#include "uikit_testing/UITestHarness.h"

namespace shell_test {

// The cloud set-ups completed while it lives (QXNotificationCCDSetupComplete), and the
// last one's code.
class SetUpsSeen {
public:
    SetUpsSeen();
    ~SetUpsSeen();
    SetUpsSeen(const SetUpsSeen&) = delete;
    SetUpsSeen& operator=(const SetUpsSeen&) = delete;
    int count() const { return count_.load(); }
    int code() const { return code_.load(); }

private:
    std::atomic<int> count_{0}, code_{-1};
};

// The daemon's signed-in user id (0: nobody).
uint64_t DaemonUserId();

// Everything the app log holds now (all its files, in the folder's order).
std::string AppLogText();

// The daemon's power mode, or 0 when it cannot be read.
int PowerMode();

// The network as the scripted reachability feed gives it.
NetworkSnapshot WiFi();
NetworkSnapshot Mobile();
NetworkSnapshot NoNetwork();

// The root screen of tab `i` (in its navigation controller), when it is a T.
template <typename T>
std::shared_ptr<T> TabRoot(const std::shared_ptr<UITabBarController>& tabs, size_t i) {
    const auto list = tabs->viewControllers();
    auto nav = i < list.size() ? std::dynamic_pointer_cast<UINavigationController>(list[i]) : nullptr;
    return nav && !nav->viewControllers().empty() ? std::dynamic_pointer_cast<T>(nav->viewControllers().front())
                                                  : nullptr;
}

class LaunchedAppTest : public zqe_app_test::ManagerFlowTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // The harness's device; tablet landscape 1024x768 unless a test says otherwise.
    virtual UITestHarness::Options Device() const;
    // A phone in portrait, 320x568.
    static UITestHarness::Options PhoneDevice();

    // A delegate over a new manager (NewManager, over `port` when given) and managers of
    // its own, launched.
    void Launch(std::shared_ptr<CCDIPort> port = nullptr);
    // Runs the main queue until `done` holds (bounded, 60 s).
    bool Until(const std::function<bool()>& done);
    // The controller the tab bar controller presents now (null: none).
    UIViewControllerPtr Presented() const;

    std::unique_ptr<UITestHarness> h_;
    std::shared_ptr<QXCCDManager> appManager_;
    std::shared_ptr<QDDownloadManager> downloads_;
    std::shared_ptr<QXPCloudPhotoManager2> library_;
    std::shared_ptr<QXPPhotrailManager> photrail_;
    std::shared_ptr<QXPlayToManager> playTo_;
    std::shared_ptr<QXPChromecastManager> cast_;
    QXPAppDelegatePtr delegate_;
};

}  // namespace shell_test

#endif
