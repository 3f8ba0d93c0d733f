// The account page and the Photrail switch against the daemon in process and the
// loopback cloud, the user signed in and set up.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "account/QXSignInViewController.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "ccdi.hpp"
#include "cloud/QXCCDManager.h"
#include "foundation/NSBundle.h"
#include "foundation/NSUserDefaults.h"
#include "manager_flow_fixture.h"
#include "shell/QXPAccountPageViewController.h"
#include "shell/QXPNavigationMediator.h"
#include "shell/QXPSettingScreen.h"
#include "shell_flow_support.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit_testing/UITestHarness.h"

namespace {

using shell_test::DaemonUserId;
using std::chrono::seconds;

class CountingHooks : public QXPSettingHooks {
public:
    void startMonitoringSignificantLocationChanges() override {}
    void stopMonitoringSignificantLocationChanges() override { ++stops; }
    void recordPhotrailStartTime() override {
        NSUserDefaults::standardUserDefaults().setObject_forKey(NSDate::date(), QXPPhotrailCreateTimeKey);
    }
    int stops = 0;
};

class SettingsFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    UIUserInterfaceIdiom Idiom() const override { return UIUserInterfaceIdiomPhone; }
    std::string BundleInfo() const override { return R"({"CFBundleShortVersionString": "2.0"})"; }

    void SetUp() override {
        ManagerFlowTest::SetUp();
        QXPAppStatus::setNetworkStatus(QXPNetworkStatusWiFi);
        QXPSettingViewController::setHooks(hooks_);
        ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
        QXPSettingsLinks::setCloudManager(manager_);
    }
    void TearDown() override {
        h_.settle();
        QXPLoadingActivityAlert::dismiss();
        QXAlertView::resetClassStateForTesting();
        window_.reset();
        QXPSettingsLinks::reset();
        QXPSettingViewController::setHooks(nullptr);
        QXPAppStatus::reset();
        ManagerFlowTest::TearDown();
    }
    // The settings screen at the root of the key window's navigation controller, the
    // shell's mediator over it.
    // With `tabRoot`, the settings are pushed over it, as the app pushes them over a tab's
    // root screen.
    std::shared_ptr<UINavigationController> ShowSettings(const std::shared_ptr<QXPSettingScreen>& screen,
                                                         const UIViewControllerPtr& tabRoot = nullptr) {
        window_ = h_.makeWindow();
        auto nc = std::make_shared<UINavigationController>(tabRoot ? tabRoot : UIViewControllerPtr(screen));
        if (tabRoot) nc->pushViewController_animated(screen, false);
        window_->setRootViewController(nc);
        QXPNavigationMediator::sharedMediator()->setRootViewController(nc);
        // The daemon's work keeps the main queue busy, so a settle may not come to rest.
        h_.settle();
        return nc;
    }
    // Runs the main queue and the animations until `done` holds.
    bool Until(const std::function<bool()>& done) {
        return zqe_test::Eventually(
            [&] {
                h_.advance(0.1);
                return done();
            },
            seconds(60));
    }

    UITestHarness h_{UIUserInterfaceIdiomPhone, CGSizeMake(320, 568)};
    UIWindowPtr window_;
    std::shared_ptr<CountingHooks> hooks_ = std::make_shared<CountingHooks>();
};

TEST_F(SettingsFlowTest, TheAccountPageShowsTheUserAndSignsOutThroughTheDaemon) {
    ASSERT_NE(DaemonUserId(), 0u);
    auto screen = QXPSettingScreen::init();
    auto tabRoot = std::make_shared<UIViewController>();
    auto nc = ShowSettings(screen, tabRoot);
    screen->callAccountPage();
    h_.advance(1.0);
    auto page = std::dynamic_pointer_cast<QXPAccountPageViewController>(nc->topViewController());
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->accountName.lock());
    EXPECT_EQ(page->accountName.lock()->text(), kUser);
    auto signOut = page->signOutButton.lock();
    ASSERT_TRUE(signOut);
    EXPECT_EQ(signOut->titleForState(UIControlStateNormal), NSLocalizedString("STRING_SIGN_OUT", ""));

    // The push has ended (a pop is refused while one animates).
    ASSERT_TRUE(Until([&] { return page->view()->window() != nullptr && signOut->window() != nullptr; }));
    h_.advance(2.0);
    page->click(signOut.get());
    // At once: the page waits with the bar closed to touches, and the page and the
    // settings have left the tab, popped to its root.
    EXPECT_FALSE(nc->navigationBar()->isUserInteractionEnabled());
    ASSERT_EQ(nc->viewControllers().size(), 1u);
    EXPECT_EQ(nc->topViewController(), tabRoot);
    // The sign-out returns: the indicator goes and the bar takes touches again.
    ASSERT_TRUE(Until([&] {
        return !QXPLoadingActivityAlert::fullViewIndicator() && nc->navigationBar()->isUserInteractionEnabled();
    }));
    EXPECT_EQ(DaemonUserId(), 0u);
    EXPECT_TRUE(std::dynamic_pointer_cast<QXSignInViewController>(nc->presentedViewController()));
}

TEST_F(SettingsFlowTest, PhotrailTurnedOffClearsItsTimesAndBackgroundUploading) {
    ASSERT_TRUE(manager_->isCCDSetupComplete());
    ASSERT_EQ(manager_->setPhotrailEnabled(true), 0);
    QXPSettingViewController::setPhotrailValue(true);
    QXPSettingViewController::setPhotrailRefreshTime(99.0);
    QXPSettingViewController::setBackgroundUploadingValue(true);
    ASSERT_TRUE(NSUserDefaults::standardUserDefaults().objectForKey(QXPPhotrailCreateTimeKey).date());

    auto screen = QXPSettingScreen::init();
    ShowSettings(screen);
    auto photrail = screen->photrailSwitch.lock();
    ASSERT_TRUE(photrail && photrail->isOn());
    h_.tap(photrail);
    h_.settle();
    EXPECT_FALSE(photrail->isOn());
    EXPECT_FALSE(QXAlertView::currentAlertView());
    EXPECT_FALSE(QXPSettingViewController::getPhotrailValue());
    EXPECT_TRUE(NSUserDefaults::standardUserDefaults().objectForKey(QXPPhotrailCreateTimeKey).isNil());
    EXPECT_EQ(QXPSettingViewController::getPhotrailRefreshTime(), 0);
    EXPECT_FALSE(QXPSettingViewController::getBackgroundUploadingValue());
    EXPECT_EQ(hooks_->stops, 1);
    EXPECT_FALSE(screen->BackgroundUploadingCell->window());
}

}  // namespace
