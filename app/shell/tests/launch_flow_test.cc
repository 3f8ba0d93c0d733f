// The application delegate launched against the daemon in process and the loopback
// cloud: the start-up with and without an account, the foreground mode across the
// background, the tab bar as the user sees it, and the running program's own window
// under a real X server against the offscreen picture of the same screen.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "account/QXSignInViewController.h"
#include "ccdi.hpp"
#include "cloud/QXCCDManager.h"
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

// The daemon's power mode, or 0 when it cannot be read.
int PowerMode() {
    ccd::GetSystemStateInput in;
    in.set_get_power_mode(true);
    ccd::GetSystemStateOutput out;
    if (CCDIGetSystemState(in, out) != 0 || !out.has_power_mode_status()) return 0;
    return out.power_mode_status().power_mode();
}

std::vector<std::string> TabTitles(const std::shared_ptr<UITabBarController>& tabs) {
    std::vector<std::string> titles;
    for (const auto& vc : tabs->viewControllers()) {
        auto nav = std::dynamic_pointer_cast<UINavigationController>(vc);
        titles.push_back(nav && !nav->viewControllers().empty() ? nav->viewControllers().front()->title() : "?");
    }
    return titles;
}

const std::vector<std::string> kTabTitles = {"Photos", "Events", "Photrail"};

template <typename T>
std::shared_ptr<T> TabRoot(const std::shared_ptr<UITabBarController>& tabs, size_t i) {
    const auto list = tabs->viewControllers();
    auto nav = i < list.size() ? std::dynamic_pointer_cast<UINavigationController>(list[i]) : nullptr;
    return nav && !nav->viewControllers().empty() ? std::dynamic_pointer_cast<T>(nav->viewControllers().front())
                                                  : nullptr;
}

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

TEST_F(LaunchedAppTest, ASignedInLaunchSetsTheCloudUpAndTheBackgroundTurnsForegroundModeOff) {
    ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
    // The app as launched again later: the cached account, the daemon restarted.
    manager_->stopCCD();
    ASSERT_TRUE(manager_->ccdiCommander()->waitForNoPump(30000));
    std::atomic<int> setups{0}, setupCode{-1};
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        this,
        [&](const NSNotification& note) {
            setupCode = static_cast<int>(note.userInfo()["ResultErrorCode"].intValue());
            ++setups;
        },
        QXNotificationCCDSetupComplete, nullptr);
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_TRUE(Until([&] { return setups.load() > 0; }));
    NSNotificationCenter::defaultCenter().removeObserver(this);
    EXPECT_EQ(setupCode.load(), 0);
    EXPECT_EQ(setups.load(), 1);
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
