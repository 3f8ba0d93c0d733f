// The application delegate launched against the daemon in process and the loopback
// cloud: the start-up with and without an account (the sign-in screen at once, and a
// sign-in made before the update check answered), the foreground mode across the
// background, the tab bar as the user sees it, and the running program's own window
// under a real X server against the offscreen picture of the same screen.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>

#include "account/QXSignInViewController.h"
#include "ccdi.hpp"
#include "account/QXWelcomeViewController.h"
#include "cloud/QXCCDIDaemonPort.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/dispatch.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "photos/QDDownloadManager.h"
#include "screens/QXPAlbumListViewController.h"
#include "screens/QXPPhotoListViewController.h"
#include "shell/QXPNavigationMediator.h"
#include "shell_flow_support.h"
#include "test_support.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit/UIApplication.h"
#include "uikit_testing/XvfbServer.h"

namespace {

using shell_test::LaunchedAppTest;
using shell_test::PowerMode;
using shell_test::TabRoot;
using shell_test::SetUpsSeen;

std::vector<std::string> TabTitles(const std::shared_ptr<UITabBarController>& tabs) {
    std::vector<std::string> titles;
    for (const auto& vc : tabs->viewControllers()) {
        auto nav = std::dynamic_pointer_cast<UINavigationController>(vc);
        titles.push_back(nav && !nav->viewControllers().empty() ? nav->viewControllers().front()->title() : "?");
    }
    return titles;
}

const std::vector<std::string> kTabTitles = {"Photos", "Events", "Photrail"};

// The daemon's own port, whose update checks wait until the test lets them go on (a
// service that has not answered yet; the loopback cloud answers at once). The wait is
// the dispatch runtime's own, which the harness's clock knows for an idle thread.
class HeldUpdateCheckPort : public CCDIDaemonPort {
public:
    int SWUpdateCheck(const ccd::SWUpdateCheckInput& in, ccd::SWUpdateCheckOutput& out) override {
        ++entered_;
        dispatch_semaphore_wait(gate_, DISPATCH_TIME_FOREVER);
        dispatch_semaphore_signal(gate_);  // every later check goes on at once
        const int rc = CCDIDaemonPort::SWUpdateCheck(in, out);
        ++answered_;
        return rc;
    }
    void release() {
        if (!released_.exchange(true)) dispatch_semaphore_signal(gate_);
    }
    int entered() const { return entered_.load(); }
    int answered() const { return answered_.load(); }
    ~HeldUpdateCheckPort() override { release(); }

private:
    dispatch_semaphore_t gate_ = dispatch_semaphore_create(0);
    std::atomic<bool> released_{false};
    std::atomic<int> entered_{0}, answered_{0};
};

TEST_F(LaunchedAppTest, WithoutAnAccountTheSignInScreenShowsOverTheThreeTabsAndTheDownloadsAreLeftAlone) {
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_TRUE(Until([&] { return std::dynamic_pointer_cast<QXSignInViewController>(Presented()) != nullptr; }));
    // The tabs stand under it, Events selected, the loading indicator still over them.
    auto tabs = delegate_->tabBarController();
    EXPECT_EQ(UIApplication::sharedApplication().keyWindow()->rootViewController(), tabs);
    EXPECT_EQ(TabTitles(tabs), kTabTitles);
    // Photos and Events are the album lists of their kind, the third the Photrail list.
    auto photos = TabRoot<QXPAlbumListViewController>(tabs, 0);
    auto events = TabRoot<QXPAlbumListViewController>(tabs, 1);
    auto photrail = TabRoot<QXPPhotoListViewController>(tabs, 2);
    ASSERT_TRUE(photos && events && photrail);
    EXPECT_FALSE(photos->initWithEventsFlag());
    EXPECT_TRUE(events->initWithEventsFlag());
    EXPECT_TRUE(photrail->isPhotrailPhotoList());
    EXPECT_EQ(tabs->selectedIndex(), 1);
    EXPECT_NE(QXPLoadingActivityAlert::fullViewIndicator(), nullptr);
    EXPECT_EQ(QXPNavigationMediator::sharedMediator()->activeViewController(), Presented());
    // The start-up check ended without a word to the download manager.
    auto& defaults = NSUserDefaults::standardUserDefaults();
    for (const char* key : {QDHighQueueDownloadPolicyKey, QDNormalQueueDownloadPolicyKey, QDLowQueueDownloadPolicyKey})
        EXPECT_TRUE(defaults.objectForKey(key).isNil()) << key;
    EXPECT_TRUE(appManager_->isCCDStarted());
}

// A user signs in on the sign-in screen the launch showed while the update check is still
// waiting for its service: the sign-in sets the cloud up once (the user has no PC: the
// set-up ends without a media server), and the check's answer, when it comes, neither
// sets it up a second time nor brings the sign-in screen back.
TEST_F(LaunchedAppTest, ASignInStartedBeforeTheUpdateCheckAnsweredIsSetUpOnceAndTheScreenStaysClosed) {
    ASSERT_TRUE(app().CreateAccount(kUser, kPassword).has_value());
    auto port = std::make_shared<HeldUpdateCheckPort>();
    SetUpsSeen setups;
    ASSERT_NO_FATAL_FAILURE(Launch(port));
    // The sign-in screen is there while the update check waits.
    ASSERT_TRUE(Until([&] { return std::dynamic_pointer_cast<QXSignInViewController>(Presented()) != nullptr; }));
    ASSERT_TRUE(Until([&] { return port->entered() == 1; }));
    EXPECT_EQ(port->answered(), 0);
    auto screen = std::dynamic_pointer_cast<QXSignInViewController>(Presented());

    // The user's presses and keys (the screen's own actions: a tap would wait for the
    // loading indicator under the screen, which turns until a set-up completes).
    auto press = [&](const UIControlPtr& control) {
        ASSERT_NE(control, nullptr);
        ASSERT_TRUE(control->isEnabled());
        control->sendActionsForControlEvents(UIControlEventTouchUpInside);
        h_->advance(0.05);
    };
    auto typeInto = [&](const UITextFieldPtr& field, const std::string& text) {
        ASSERT_NE(field, nullptr);
        ASSERT_TRUE(field->becomeFirstResponder());
        UIApplication::sharedApplication().sendText(text);
        h_->advance(0.05);
    };
    // No account yet: the welcome page lies over the form; its sign-in button uncovers it.
    auto welcome = QXSignInViewController::welcomePage();
    ASSERT_NE(welcome, nullptr);
    ASSERT_NO_FATAL_FAILURE(press(welcome->btnReady()));
    ASSERT_NO_FATAL_FAILURE(typeInto(screen->account(), kUser));
    ASSERT_NO_FATAL_FAILURE(typeInto(screen->password(), kPassword));
    ASSERT_NO_FATAL_FAILURE(press(screen->btnSignin()));
    ASSERT_TRUE(Until([&] { return setups.count() == 1; }));
    EXPECT_EQ(setups.code(), QX_ERROR_NO_MEDIA_SERVER);
    ASSERT_TRUE(Until([&] { return Presented() == nullptr; }));
    EXPECT_EQ(port->answered(), 0) << "the update check answered before the sign-in was over (" << port->entered()
                                   << " checks asked)";

    // The update check answers now.
    port->release();
    ASSERT_TRUE(Until([&] { return port->answered() == 1; }));
    h_->advance(2.0);
    EXPECT_EQ(setups.count(), 1);
    EXPECT_EQ(Presented(), nullptr);
    EXPECT_EQ(QXPNavigationMediator::sharedMediator()->activeViewController(), delegate_->tabBarController());
    EXPECT_EQ(TabTitles(delegate_->tabBarController()), kTabTitles);
}

TEST_F(LaunchedAppTest, ASignedInLaunchSetsTheCloudUpAndTheBackgroundTurnsForegroundModeOff) {
    ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
    // The app as launched again later: the cached account, the daemon restarted.
    manager_->stopCCD();
    ASSERT_TRUE(manager_->ccdiCommander()->waitForNoPump(30000));
    SetUpsSeen setups;
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_TRUE(Until([&] { return setups.count() > 0; }));
    EXPECT_EQ(setups.code(), 0);
    EXPECT_EQ(setups.count(), 1);
    // The download queues got their policies: low 2, normal 3, high 1.
    auto& defaults = NSUserDefaults::standardUserDefaults();
    EXPECT_EQ(defaults.integerForKey(QDLowQueueDownloadPolicyKey), 2);
    EXPECT_EQ(defaults.integerForKey(QDNormalQueueDownloadPolicyKey), 3);
    EXPECT_EQ(defaults.integerForKey(QDHighQueueDownloadPolicyKey), 1);
    // No sign-in screen: the tabs show.
    h_->advance(0.5);
    EXPECT_EQ(Presented(), nullptr);
    EXPECT_EQ(TabTitles(delegate_->tabBarController()), kTabTitles);

    ASSERT_TRUE(Until([] { return PowerMode() == ccd::POWER_FOREGROUND; })) << PowerMode();
    {
        // A background interval, so that an app leaving the foreground leaves the
        // daemon in background mode rather than in foreground mode for good.
        ccd::UpdateSystemStateInput in;
        in.set_background_mode_interval_sec(900);
        ccd::UpdateSystemStateOutput out;
        ASSERT_EQ(CCDIUpdateSystemState(in, out), 0);
    }
    UIApplication::sharedApplication().enterBackground();
    EXPECT_EQ(PowerMode(), ccd::POWER_BACKGROUND);
    EXPECT_NE(delegate_->backgroundTask(), UIBackgroundTaskInvalid);
    UIApplication::sharedApplication().enterForeground();
    UIApplication::sharedApplication().becomeActive();
    EXPECT_EQ(delegate_->backgroundTask(), UIBackgroundTaskInvalid);
    EXPECT_TRUE(Until([] { return PowerMode() == ccd::POWER_FOREGROUND; })) << PowerMode();
    // The foreground check saw the account and left the sign-in screen away.
    h_->advance(0.5);
    EXPECT_EQ(Presented(), nullptr);
}

}  // namespace
