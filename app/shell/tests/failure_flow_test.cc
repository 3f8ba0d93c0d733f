// The launched app under failures and across restarts, as the user meets them, against
// the daemon in process, the loopback cloud and the PC stand-in: the cloud PC going
// offline, removed from the account and coming back; the mobile-data switch while only
// the mobile network is there (at once, and after a restart); a sign-out while the
// settings show, and one the cloud does not answer; a launch without network; an update
// the service offers at start-up, signed in or not, and Install of a required one; a report
// sent from the tablet's feedback pane that the service leaves half answered, or answers
// before the sending alert has come up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "assets/ALAssetsLibrary.h"
#include "base/QXPAppStatus.h"
#include "imageio/ImageIO.h"
#include "uikit/UIApplication.h"
#include "account/QXFeedbackViewController.h"
#include "base/QXPSettingViewController.h"
#include "ccdi.hpp"
#include "foundation/NSBundle.h"
#include "foundation/NSUserDefaults.h"
#include "net/Reachability.h"
#include "shell/QXHelpViewController.h"
#include "shell/QXPSettingScreen.h"
#include "shell/QXPAccountPageViewController.h"
#include "account/QXFeedbackViewController.h"
#include "account/QXSignInViewController.h"
#include "shell/QXSoftwareUpdateManager.h"
#include "ui/QXAlertView.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSNotificationCenter.h"
#include "screens/QXPAlbumListViewController.h"
#include "shell_flow_support.h"
#include "test_support.h"
#include "ui/QXPLoadingActivityAlert.h"

namespace {

using shell_test::LaunchedAppTest;
using shell_test::Mobile;
using shell_test::PowerMode;
using shell_test::TabRoot;
using shell_test::WiFi;

// The network as the scripted feed gives it for as long as it lives.
struct ScriptedNetwork {
    explicit ScriptedNetwork(const NetworkSnapshot& network) {
        Reachability_UseScriptedFeed(true);
        Reachability_FeedSnapshot(network);
    }
    ~ScriptedNetwork() { Reachability_UseScriptedFeed(false); }
    ScriptedNetwork(const ScriptedNetwork&) = delete;
    ScriptedNetwork& operator=(const ScriptedNetwork&) = delete;
};

class FailureFlowTest : public LaunchedAppTest {
protected:
    // Signed in with the PC as the media server, then launched again from the cached
    // account with the daemon restarted; returns once the set-up closed the indicator.
    void LaunchSignedIn() {
        ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
        ASSERT_NO_FATAL_FAILURE(EndFirstRun());
        ASSERT_NO_FATAL_FAILURE(Launch());
        ASSERT_TRUE(Until([] { return QXPLoadingActivityAlert::fullViewIndicator() == nullptr; }));
    }
    // The signed-in run before the launch ends: its daemon stops.
    void EndFirstRun() {
        manager_->stopCCD();
        ASSERT_TRUE(manager_->ccdiCommander()->waitForNoPump(30000));
    }
    // The app quits and is launched again (a new window, delegate and daemon run).
    void LaunchAgain() {
        h_.reset();  // the application lets the delegate go
        delegate_.reset();
        appManager_->stopCCD();
        ASSERT_TRUE(appManager_->ccdiCommander()->waitForNoPump(30000));
        h_ = std::make_unique<UITestHarness>(Device());
        ASSERT_NO_FATAL_FAILURE(Launch());
    }
    // The status the screens read becomes `status`; the screen is pictured then.
    void ExpectPcStatus(int status, const std::string& picture) {
        EXPECT_TRUE(Until([status] { return QXPGetCloudPCConnectionStatus() == status; }))
            << QXPGetCloudPCConnectionStatus() << " for " << picture;
        Picture(picture);
    }
    // The tablet settings on top of the selected tab (null: not shown).
    std::shared_ptr<QXPSettingViewControllerForIPad> ShownTabletSettings() {
        auto nav = std::dynamic_pointer_cast<UINavigationController>(delegate_->tabBarController()->selectedViewController());
        return nav ? std::dynamic_pointer_cast<QXPSettingViewControllerForIPad>(nav->topViewController()) : nullptr;
    }
    void Picture(const std::string& name) {
        if (const char* dir = std::getenv("ZQE_SHELL_PICTURES")) h_->snapshot().writePNG(std::string(dir) + "/" + name + ".png");
    }
    // Launched signed in on Wi-Fi (for the rest of the test), the tablet settings shown and
    // their feedback row tapped: the feedback pane on the screen, its animations ended.
    void OpenTabletFeedback() {
        auto& settings = settings_;
        auto& feedback = feedback_;
        network_.emplace(WiFi());
        ASSERT_NO_FATAL_FAILURE(LaunchSignedIn());
        delegate_->showSettingPage();
        ASSERT_TRUE(Until([&] { return (settings = ShownTabletSettings()) && settings->masterView.lock(); }));
        h_->advance(1.0);
        auto master = settings->masterView.lock();
        auto row = master->tableView.lock()->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(2, 0));
        ASSERT_TRUE(row);
        h_->tap(row);
        feedback = settings->feedbackViewController;
        ASSERT_TRUE(feedback);
        ASSERT_TRUE(
            Until([&] { return feedback->isViewLoaded() && feedback->view()->window() && feedback->textView.lock(); }));
        h_->advance(1.0);
    }

    std::optional<ScriptedNetwork> network_;
    std::shared_ptr<QXPSettingViewControllerForIPad> settings_;  // by OpenTabletFeedback
    std::shared_ptr<QXFeedbackViewController> feedback_;
};

std::string SignInText(const char* key) { return NSLocalizedStringFromTable(key, "SignIn", ""); }


TEST_F(FailureFlowTest, ThePcOfflineRemovedAndBackReachesTheStatusAndTheEventsTab) {
    ASSERT_NO_FATAL_FAILURE(LaunchSignedIn());
    auto events = TabRoot<QXPAlbumListViewController>(delegate_->tabBarController(), 1);
    ASSERT_TRUE(events);
    ExpectPcStatus(QXPCloudPCConnectionOnline, "pc_online");

    ASSERT_TRUE(app().Pc()->SetOffline(true));
    ExpectPcStatus(QXPCloudPCConnectionOffline, "pc_offline");

    nlohmann::ordered_json answer;
    ASSERT_EQ(app().Control("POST", "/storage_nodes/remove",
                            {{"name", kUser}, {"device_id", app().Pc()->DeviceId()}}, &answer),
              200)
        << answer.dump();
    ExpectPcStatus(QXPCloudPCConnectionNone, "pc_removed");

    ASSERT_TRUE(app().Pc()->SetOffline(false));
    ExpectPcStatus(QXPCloudPCConnectionOnline, "pc_back");
}

class PhoneFailureFlowTest : public FailureFlowTest {
protected:
    UIUserInterfaceIdiom Idiom() const override { return UIUserInterfaceIdiomPhone; }
    UITestHarness::Options Device() const override { return PhoneDevice(); }
    void SetUp() override {
        FailureFlowTest::SetUp();
        Reachability_UseScriptedFeed(true);
        Reachability_FeedSnapshot(WiFi());
    }
    void TearDown() override {
        Reachability_UseScriptedFeed(false);
        FailureFlowTest::TearDown();
    }
    // The settings screen pushed on the selected tab, as the menu's Settings entry does.
    std::shared_ptr<QXPSettingScreen> ShowSettings() {
        delegate_->showSettingPage();
        std::shared_ptr<QXPSettingScreen> screen;
        Until([&] {
            auto nav = std::dynamic_pointer_cast<UINavigationController>(
                delegate_->tabBarController()->selectedViewController());
            screen = nav ? std::dynamic_pointer_cast<QXPSettingScreen>(nav->topViewController()) : nullptr;
            return screen && screen->mobileNetworkDownloadingSwitch.lock() &&
                   screen->mobileNetworkDownloadingSwitch.lock()->window() != nullptr;
        });
        h_->advance(1.0);  // the push's animation ends
        return screen;
    }
};

TEST_F(PhoneFailureFlowTest, TheMobileDataSwitchTakesEffectAtOnceAndIsKeptAcrossARestart) {
    NSUserDefaults::standardUserDefaults().setBool_forKey(true, keyUseMobileNetwork);
    ASSERT_NO_FATAL_FAILURE(LaunchSignedIn());
    ASSERT_TRUE(Until([] { return PowerMode() == ccd::POWER_FOREGROUND; })) << PowerMode();
    Reachability_FeedSnapshot(Mobile());
    ASSERT_TRUE(Until([] { return QXPGetNetworkStatus() == QXPNetworkStatusMobileAllowed; })) << QXPGetNetworkStatus();
    h_->advance(1.0);
    EXPECT_EQ(PowerMode(), ccd::POWER_FOREGROUND);

    auto screen = ShowSettings();
    ASSERT_TRUE(screen);
    auto mobile = screen->mobileNetworkDownloadingSwitch.lock();
    EXPECT_TRUE(mobile->isOn());
    Picture("mobile_on");
    h_->tap(mobile);
    h_->settle();
    EXPECT_FALSE(mobile->isOn());
    Picture("mobile_off");
    EXPECT_EQ(QXPGetNetworkStatus(), QXPNetworkStatusMobileBlocked);
    EXPECT_FALSE(QXPCanUseMobileNetwork());
    EXPECT_TRUE(Until([] { return PowerMode() == ccd::POWER_NO_SYNC; })) << PowerMode();

    // Started again: the switch and the daemon keep the choice.
    screen.reset();
    mobile.reset();
    ASSERT_NO_FATAL_FAILURE(LaunchAgain());
    ASSERT_TRUE(Until([] { return QXPLoadingActivityAlert::fullViewIndicator() == nullptr; }));
    EXPECT_EQ(QXPGetNetworkStatus(), QXPNetworkStatusMobileBlocked);
    EXPECT_TRUE(Until([] { return PowerMode() == ccd::POWER_NO_SYNC; })) << PowerMode();
    screen = ShowSettings();
    ASSERT_TRUE(screen);
    mobile = screen->mobileNetworkDownloadingSwitch.lock();
    EXPECT_FALSE(mobile->isOn());
    h_->tap(mobile);
    h_->settle();
    EXPECT_EQ(QXPGetNetworkStatus(), QXPNetworkStatusMobileAllowed);
    EXPECT_TRUE(Until([] { return PowerMode() == ccd::POWER_FOREGROUND; })) << PowerMode();
}

TEST_F(PhoneFailureFlowTest, ASignOutWhileTheSettingsShowLeavesTheTabBarShown) {
    ASSERT_NO_FATAL_FAILURE(LaunchSignedIn());
    auto first = TabRoot<QXPAlbumListViewController>(delegate_->tabBarController(), 1);
    auto screen = ShowSettings();
    ASSERT_TRUE(screen);
    EXPECT_TRUE(delegate_->tabBarController()->tabBar()->isHidden());
    nlohmann::ordered_json answer;
    ASSERT_EQ(app().Control("POST", "/sessions/expire", {{"name", kUser}}, &answer), 200);
    ASSERT_TRUE(Until([&] { return TabRoot<QXPAlbumListViewController>(delegate_->tabBarController(), 1) != first; }));
    h_->advance(1.0);
    Picture("signed_out_from_settings");
    EXPECT_FALSE(delegate_->tabBarController()->tabBar()->isHidden());
}

TEST_F(PhoneFailureFlowTest, ALaunchWithoutNetworkClosesTheIndicatorAndTheNetworkComesBack) {
    ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
    ASSERT_NO_FATAL_FAILURE(EndFirstRun());
    Reachability_FeedSnapshot(shell_test::NoNetwork());
    ASSERT_NO_FATAL_FAILURE(Launch());
    EXPECT_TRUE(Until([] { return QXPLoadingActivityAlert::fullViewIndicator() == nullptr; }));
    h_->advance(1.0);
    Picture("launch_no_network");
    EXPECT_EQ(QXPGetNetworkStatus(), QXPNetworkStatusNone);
    EXPECT_FALSE(Presented());
    Reachability_FeedSnapshot(WiFi());
    EXPECT_TRUE(Until([] { return QXPGetNetworkStatus() == QXPNetworkStatusWiFi; }));
    EXPECT_TRUE(Until([] { return PowerMode() == ccd::POWER_FOREGROUND; })) << PowerMode();
    Picture("launch_network_back");
}

TEST_F(PhoneFailureFlowTest, ASignOutTheCloudDoesNotAnswerStillSignsOutForGood) {
    ASSERT_NO_FATAL_FAILURE(LaunchSignedIn());
    auto screen = ShowSettings();
    ASSERT_TRUE(screen);
    screen->callAccountPage();
    h_->advance(1.0);
    auto nc = screen->navigationController();
    auto page = std::dynamic_pointer_cast<QXPAccountPageViewController>(nc->topViewController());
    ASSERT_TRUE(page);
    for (const char* op : {"Logout", "UnlinkDevice"}) {
        app().Cloud()->InjectFault(zqe_cloud::Fault::Drop(std::string(op) == "Logout" ? "ias" : "vsds", op, 50));
    }
    auto signOut = page->signOutButton.lock();
    ASSERT_TRUE(signOut);
    h_->tap(signOut);
    EXPECT_TRUE(Until([&] {
        return !QXPLoadingActivityAlert::fullViewIndicator() && std::dynamic_pointer_cast<QXSignInViewController>(Presented());
    }));
    h_->advance(1.0);
    Picture("signout_unanswered");
    EXPECT_FALSE(appManager_->isAccountExists());

    // Started again: still signed out.
    page.reset();
    nc.reset();
    screen.reset();
    signOut.reset();
    ASSERT_NO_FATAL_FAILURE(LaunchAgain());
    EXPECT_TRUE(Until([&] { return std::dynamic_pointer_cast<QXSignInViewController>(Presented()) != nullptr; }));
    h_->advance(1.0);
    Picture("signout_unanswered_restart");
    EXPECT_FALSE(appManager_->isAccountExists());
}

// A sign-out from the account page while the cloud fails at the logout and at the
// device's unlink, each way it can (refused, the answer cut, garbled, slow): the sign-in
// screen comes at once, the page's wait ends with the bar taking touches again, and the
// account is gone for good (started again, the app asks for a sign-in).
struct SignOutFault {
    const char* name;
    zqe_cloud::Fault (*make)(std::string service, std::string operation);
};

class SignOutFaultFlowTest : public PhoneFailureFlowTest, public ::testing::WithParamInterface<SignOutFault> {};

TEST_P(SignOutFaultFlowTest, TheAccountPageSignsOutForGood) {
    ASSERT_NO_FATAL_FAILURE(LaunchSignedIn());
    auto screen = ShowSettings();
    ASSERT_TRUE(screen);
    h_->tap(screen->NorvelCloudAccountCell);
    auto nc = screen->navigationController();
    std::shared_ptr<QXPAccountPageViewController> page;
    ASSERT_TRUE(Until([&] {
        page = std::dynamic_pointer_cast<QXPAccountPageViewController>(nc->topViewController());
        return page && page->signOutButton.lock() && page->signOutButton.lock()->window();
    }));
    h_->advance(1.0);  // the push's animation ends
    EXPECT_EQ(page->accountName.lock()->text(), kUser);
    Picture(std::string("account_page_") + GetParam().name);
    app().Cloud()->InjectFault(GetParam().make("ias", "Logout"));
    app().Cloud()->InjectFault(GetParam().make("vsds", "UnlinkDevice"));
    h_->tap(page->signOutButton.lock());
    EXPECT_EQ(nc->viewControllers().size(), 1u);
    EXPECT_TRUE(Until([&] {
        return !QXPLoadingActivityAlert::fullViewIndicator() && nc->navigationBar()->isUserInteractionEnabled() &&
               std::dynamic_pointer_cast<QXSignInViewController>(Presented());
    }));
    h_->advance(1.0);
    Picture(std::string("signed_out_") + GetParam().name);
    EXPECT_FALSE(appManager_->isAccountExists());

    page.reset();
    nc.reset();
    screen.reset();
    ASSERT_NO_FATAL_FAILURE(LaunchAgain());
    EXPECT_TRUE(Until([&] { return std::dynamic_pointer_cast<QXSignInViewController>(Presented()) != nullptr; }));
    EXPECT_FALSE(appManager_->isAccountExists());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SignOutFaultFlowTest,
    ::testing::Values(SignOutFault{"Refused", [](std::string s, std::string o) { return zqe_cloud::Fault::Error(s, o, 500); }},
                      SignOutFault{"Cut", [](std::string s, std::string o) { return zqe_cloud::Fault::Cut(s, o); }},
                      SignOutFault{"Garbled", [](std::string s, std::string o) { return zqe_cloud::Fault::Garble(s, o); }},
                      SignOutFault{"Slow",
                                   [](std::string s, std::string o) { return zqe_cloud::Fault::Delay(s, o, 3000); }}),
    [](const ::testing::TestParamInfo<SignOutFault>& info) { return std::string(info.param.name); });

// The pages the settings push (the feedback form, the help), upright and turned, as the
// user sees them in the launched app: below the settings' bar, under status text that
// stands out from the bar behind it.
TEST_F(PhoneFailureFlowTest, ThePagesTheSettingsPushStandBelowTheBarUnderReadableStatusText) {
    ASSERT_NO_FATAL_FAILURE(LaunchSignedIn());
    for (int orientation : {UIInterfaceOrientationPortrait, UIInterfaceOrientationLandscapeRight}) {
        SCOPED_TRACE(orientation);
        if (orientation != UIInterfaceOrientationPortrait) h_->rotate(orientation);
        auto screen = ShowSettings();
        ASSERT_TRUE(screen);
        auto nc = screen->navigationController();
        const std::string turn = orientation == UIInterfaceOrientationPortrait ? "upright" : "turned";
        auto look = [&](const std::string& what) {
            UIViewPtr top = nc->topViewController()->view();
            ASSERT_TRUE(Until([&] { return top->window() != nullptr; }));
            h_->advance(1.0);  // the push's animation ends
            Picture("settings_" + what + "_" + turn);
            // The time, in the middle of the status bar, stands out from the bar's ground
            // (the picture is the upright screen's: turned, the status bar is its right edge).
            const Snapshot shot = h_->snapshot();
            const bool upright = orientation == UIInterfaceOrientationPortrait;
            const CGSize screenSize = h_->options().screenSize;
            const uint32_t ground = shot.pixelAtPoint(upright ? CGPointMake(4, 10) : CGPointMake(screenSize.width - 10, 4));
            const CGRect time = upright ? CGRectMake(screenSize.width / 2 - 30, 4, 60, 12)
                                        : CGRectMake(screenSize.width - 16, screenSize.height / 2 - 30, 12, 60);
            EXPECT_GT(shot.fractionDifferent(time, ground, 80), 0.05) << what << ": the status text does not stand out";
            const CGFloat barBottom = CGRectGetMaxY(h_->interfaceFrameOf(nc->navigationBar()));
            EXPECT_GE(h_->interfaceFrameOf(top).origin.y, barBottom - 0.5) << what << " starts under the bar";
        };
        ASSERT_NO_FATAL_FAILURE(look("root"));
        screen->callSendFeedback();
        ASSERT_TRUE(Until([&] { return std::dynamic_pointer_cast<QXFeedbackViewController>(nc->topViewController()) != nullptr; }));
        ASSERT_NO_FATAL_FAILURE(look("feedback"));
        nc->popViewControllerAnimated(false);
        screen->callHelp();
        ASSERT_TRUE(Until([&] { return std::dynamic_pointer_cast<QXHelpViewController>(nc->topViewController()) != nullptr; }));
        ASSERT_NO_FATAL_FAILURE(look("help"));
        nc->popToRootViewControllerAnimated(false);
        h_->advance(1.0);
        if (orientation != UIInterfaceOrientationPortrait) h_->rotate(UIInterfaceOrientationPortrait);
    }
}

TEST_F(FailureFlowTest, ASignOutWhileTheTabletSettingsShowLeavesTheTabsShown) {
    ASSERT_NO_FATAL_FAILURE(LaunchSignedIn());
    auto first = TabRoot<QXPAlbumListViewController>(delegate_->tabBarController(), 1);
    delegate_->showSettingPage();
    ASSERT_TRUE(Until([&] {
        auto nav = std::dynamic_pointer_cast<UINavigationController>(delegate_->tabBarController()->selectedViewController());
        return nav && std::dynamic_pointer_cast<QXPSettingViewControllerForIPad>(nav->topViewController());
    }));
    h_->advance(1.0);
    Picture("tablet_settings");
    EXPECT_TRUE(delegate_->tabBarController()->tabBar()->isHidden());
    nlohmann::ordered_json answer;
    ASSERT_EQ(app().Control("POST", "/sessions/expire", {{"name", kUser}}, &answer), 200);
    ASSERT_TRUE(Until([&] { return TabRoot<QXPAlbumListViewController>(delegate_->tabBarController(), 1) != first; }));
    h_->advance(1.0);
    Picture("tablet_signed_out_from_settings");
    EXPECT_FALSE(delegate_->tabBarController()->tabBar()->isHidden());
}

// The tablet settings hide the tab bar and take its room: launched turned, then upright
// and turned again, the 49 points at the interface's foot show the settings, not black.
TEST_F(FailureFlowTest, TheTabletSettingsTakeTheHiddenTabBarsRoomTurnedAndUpright) {
    ASSERT_NO_FATAL_FAILURE(LaunchSignedIn());
    delegate_->showSettingPage();
    std::shared_ptr<QXPSettingViewControllerForIPad> settings;
    ASSERT_TRUE(Until([&] { return (settings = ShownTabletSettings()) != nullptr; }));
    h_->advance(1.0);
    const struct {
        int orientation;
        const char* name;
    } turns[] = {{UIInterfaceOrientationLandscapeLeft, "turned"},
                 {UIInterfaceOrientationPortrait, "upright"},
                 {UIInterfaceOrientationLandscapeLeft, "turned_again"}};
    for (const auto& turn : turns) {
        SCOPED_TRACE(turn.name);
        if (UIApplication::sharedApplication().statusBarOrientation() != turn.orientation) {
            h_->rotate(turn.orientation);
            h_->advance(1.0);
        }
        ASSERT_TRUE(delegate_->tabBarController()->tabBar()->isHidden());
        const CGSize size = h_->interfaceSize();
        const CGRect split = h_->interfaceFrameOf(settings->splitVC->view());
        EXPECT_EQ(CGRectGetMaxY(split), size.height) << "the settings end above the interface's foot";
        // The picture as the user holds the tablet: turned left, the screen's left edge is
        // the interface's top.
        Snapshot shot = h_->snapshot();
        if (turn.orientation == UIInterfaceOrientationLandscapeLeft) shot = shot.rotatedClockwise();
        ASSERT_EQ(CGSizeMake(shot.width(), shot.height()), size);
        Picture(std::string("tablet_settings_foot_") + turn.name);
        const CGRect foot = CGRectMake(0, size.height - UITabBar::kHeight, size.width, UITabBar::kHeight);
        EXPECT_GT(shot.fractionDifferent(foot, 0xff000000, 24), 0.9) << "a black band where the tab bar was";
    }
}

// The user writes a report in the tablet settings' feedback pane, turned, and sends it
// with the log while the service takes it and stalls half answered: the sending alert
// stays until the transfer's idle time-out ends it in the failure message, the pane keeps
// what was written and its switch; turned upright, the next send is complete.
TEST_F(FailureFlowTest, ATabletFeedbackTheServiceLeavesHalfAnsweredFailsKeepsTheFormAndSendsAgain) {
    ASSERT_NO_FATAL_FAILURE(OpenTabletFeedback());
    const auto settings = settings_;
    const auto feedback = feedback_;
    auto box = feedback->textView.lock();
    auto submit = feedback->submit.lock();
    auto share = feedback->shareSystemDataSwitch.lock();
    ASSERT_TRUE(submit && share);
    const auto alertSays = [](const std::string& message, const std::string& title) {
        auto alert = QXAlertView::currentAlertView();
        if (!alert || QXAlertView::isAnimating()) return false;
        return title.empty() ? alert->message() == message : alert->title() == title;
    };
    // The pane's form stands whole on the screen, below the detail pane's bar.
    const auto expectOnScreen = [&] {
        const CGRect screen = CGRectMake(0, 0, h_->interfaceSize().width, h_->interfaceSize().height);
        const CGFloat barBottom =
            CGRectGetMaxY(h_->interfaceFrameOf(settings->detailViewNavigationController.lock()->navigationBar()));
        for (const UIViewPtr& v : {UIViewPtr(box), UIViewPtr(share), UIViewPtr(submit)}) {
            const CGRect f = h_->interfaceFrameOf(v);
            EXPECT_TRUE(CGRectContainsRect(screen, f)) << "a part of the form is off the screen";
            EXPECT_GE(f.origin.y, barBottom) << "a part of the form is under the bar";
        }
    };

    h_->tap(box);
    h_->advance(0.3);
    ASSERT_TRUE(box->isFirstResponder());
    const std::string report = "The slideshow stops after one photo";
    h_->type(report);
    ASSERT_EQ(box->text(), report);
    EXPECT_TRUE(submit->isEnabled());
    if (!share->isOn()) h_->tap(share);
    h_->advance(0.3);
    EXPECT_TRUE(share->isOn());
    box->resignFirstResponder();
    h_->advance(0.5);
    expectOnScreen();
    Picture("tablet_feedback_written");

    app().Cloud()->InjectFault(zqe_cloud::Fault::Stall("ops", "logUpload"));
    h_->tap(submit);
    ASSERT_TRUE(Until([&] { return app().Cloud()->FaultsTaken("ops", "logUpload") > 0; }))
        << "nothing was sent; alert "
        << (QXAlertView::currentAlertView()
                ? QXAlertView::currentAlertView()->title().value_or("-") + " / " +
                      QXAlertView::currentAlertView()->message().value_or("-")
                : std::string("none"));
    // The sending alert stands whole on the screen while the service stalls.
    ASSERT_TRUE(Until([&] { return alertSays("", SignInText("STRING_SENDING")); }));
    Picture("tablet_feedback_sending");
    ASSERT_TRUE(zqe_test::Eventually(
        [&] {
            h_->advance(0.1);
            return alertSays(SignInText("STRING_FEED_SEND_FAIL"), "");
        },
        std::chrono::seconds(120)))
        << "no failure message";
    Picture("tablet_feedback_failed");
    h_->tap(h_->button(SignInText("STRING_OK")));
    ASSERT_TRUE(Until([&] { return QXAlertView::currentAlertView() == nullptr; }));
    EXPECT_EQ(box->text(), report);
    EXPECT_TRUE(share->isOn());
    EXPECT_TRUE(submit->isEnabled());
    EXPECT_EQ(settings->detailViewNavigationController.lock()->topViewController(), feedback);

    h_->rotate(UIInterfaceOrientationPortrait);
    h_->advance(1.0);
    expectOnScreen();
    Picture("tablet_feedback_upright_kept");
    h_->tap(submit);
    ASSERT_TRUE(Until([&] { return alertSays(SignInText("STRING_FEED_SEND_COMPLETE"), ""); }));
    Picture("tablet_feedback_upright_complete");
    EXPECT_EQ(app().Cloud()->FaultsTaken("ops", "logUpload"), 1);
}

// A report sent from the tablet settings' feedback pane whose upload the service answers
// before the sending alert has come up whole (it fails it, cuts it off or takes it; the
// half-answered one above answers late): the sending alert comes on the screen and goes,
// once, the answer's message follows alone, and after its OK no alert is left, the pane
// keeps a failed report as written and takes more typing and another send.
struct FeedbackAnswer {
    const char* name;
    std::optional<zqe_cloud::Fault> fault;
    bool sent;
};

class TabletFeedbackAnswerTest : public FailureFlowTest, public ::testing::WithParamInterface<FeedbackAnswer> {};

TEST_P(TabletFeedbackAnswerTest, TheSendingAlertComesAndGoesAndThePaneStaysUsable) {
    ASSERT_NO_FATAL_FAILURE(OpenTabletFeedback());
    auto box = feedback_->textView.lock();
    auto submit = feedback_->submit.lock();
    ASSERT_TRUE(box && submit);
    const std::string sending = SignInText("STRING_SENDING");
    const std::string answer = SignInText(GetParam().sent ? "STRING_FEED_SEND_COMPLETE" : "STRING_FEED_SEND_FAIL");
    const std::string name = GetParam().name;

    // What the alerts did, as "shown <title or message>" (come in whole) and "gone <title
    // or message>"; the sending alert pictured as it stands whole.
    std::vector<std::string> seen;
    bool sendingOnScreen = false;
    const auto named = [](const NSNotification& n) {
        auto alert = std::dynamic_pointer_cast<QXAlertView>(n.object());
        const std::string title = alert ? alert->title().value_or("") : "";
        return title.empty() && alert ? alert->message().value_or("") : title;
    };
    auto& centre = NSNotificationCenter::defaultCenter();
    auto shown = centre.addObserverForName_object_queue_usingBlock(
        QXAlertViewDidShowNotification, nullptr, nullptr, [&](const NSNotification& n) {
            seen.push_back("shown " + named(n));
            if (named(n) != sending) return;
            Picture("tablet_feedback_" + name + (sendingOnScreen ? "_sending_again" : "_sending"));
            sendingOnScreen = h_->label(sending) != nullptr;
        });
    auto gone = centre.addObserverForName_object_queue_usingBlock(
        QXAlertViewDidDismissNotification, nullptr, nullptr, [&](const NSNotification& n) { seen.push_back("gone " + named(n)); });
    struct Unobserve {
        NSNotificationCenter::ObserverToken& a;
        NSNotificationCenter::ObserverToken& b;
        ~Unobserve() {
            NSNotificationCenter::defaultCenter().removeObserver(a.get());
            NSNotificationCenter::defaultCenter().removeObserver(b.get());
        }
    } unobserve{shown, gone};

    h_->tap(box);
    h_->advance(0.3);
    const std::string report = "The slideshow stops after one photo";
    h_->type(report);
    box->resignFirstResponder();
    h_->advance(0.5);
    ASSERT_TRUE(submit->isEnabled());

    if (GetParam().fault) app().Cloud()->InjectFault(*GetParam().fault);
    const auto settledOn = [&](const std::string& what) {
        auto alert = QXAlertView::currentAlertView();
        if (!alert || QXAlertView::isAnimating() || !alert->isVisible()) return false;
        return alert->title() == what || (alert->title().value_or("").empty() && alert->message() == what);
    };
    // The tap runs the main queue until the app is quiet: an upload answered at once has
    // ended by then, while the sending alert has only begun to come up.
    h_->tap(submit);
    ASSERT_TRUE(Until([&] { return settledOn(answer); })) << "no " << answer;
    h_->advance(1.0);
    Picture("tablet_feedback_" + name + "_answer");
    EXPECT_TRUE(settledOn(answer));
    EXPECT_TRUE(sendingOnScreen) << "the sending alert never stood whole on the screen";
    EXPECT_FALSE(h_->label(sending)) << "the sending alert is still on the screen";
    EXPECT_EQ(seen, (std::vector<std::string>{"shown " + sending, "gone " + sending, "shown " + answer}));
    EXPECT_EQ(QXAlertView::sharedQueue().size(), 1u);

    h_->tap(h_->button(SignInText("STRING_OK")));
    ASSERT_TRUE(Until([&] { return QXAlertView::currentAlertView() == nullptr; }));
    h_->advance(1.0);
    Picture("tablet_feedback_" + name + "_closed");
    EXPECT_EQ(seen.size(), 4u) << "an alert came back after the answer's OK: " << seen.back();
    EXPECT_TRUE(QXAlertView::sharedQueue().empty());
    EXPECT_FALSE(QXAlertView::currentAlertView());
    EXPECT_FALSE(QXAlertView::backgroundWindow()) << "the alerts' dimming stays over the pane";
    if (GetParam().sent) {
        EXPECT_EQ(app().Cloud()->FaultsTaken("ops", "logUpload"), GetParam().fault ? 1 : 0);
        return;
    }
    // The report as written, and the pane takes more of it and sends it.
    EXPECT_EQ(box->text(), report);
    EXPECT_EQ(settings_->detailViewNavigationController.lock()->topViewController(), feedback_);
    h_->tap(box);
    h_->advance(0.3);
    ASSERT_TRUE(box->isFirstResponder()) << "the pane takes no typing";
    h_->type(", twice");
    EXPECT_EQ(box->text(), report + ", twice");
    box->resignFirstResponder();
    h_->advance(0.5);
    h_->tap(submit);
    ASSERT_TRUE(Until([&] { return settledOn(SignInText("STRING_FEED_SEND_COMPLETE")); }));
    Picture("tablet_feedback_" + name + "_sent_again");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TabletFeedbackAnswerTest,
    ::testing::Values(FeedbackAnswer{"FailedAtOnce", zqe_cloud::Fault::Error("ops", "logUpload", 500), false},
                      FeedbackAnswer{"CutAtOnce", zqe_cloud::Fault::Cut("ops", "logUpload"), false},
                      FeedbackAnswer{"TakenAtOnce", std::nullopt, true}),
    [](const ::testing::TestParamInfo<FeedbackAnswer>& info) { return std::string(info.param.name); });

// The user's objects in the "Photrail" dataset at the cloud: name -> revision.
std::map<std::string, int> CloudStream(zqe_app_test::AppAgainstCloud& app, const std::string& user) {
    std::map<std::string, int> out;
    nlohmann::ordered_json answer;
    if (app.Control("GET", "/users/" + user, nlohmann::ordered_json::object(), &answer) != 200) return out;
    uint64_t photrail = 0;
    for (const auto& d : answer["datasets"])
        if (d.value("name", "") == "Photrail") photrail = d.value("id", uint64_t{0});
    for (const auto& o : answer["objects"]) {
        if (o.value("dataset", uint64_t{0}) == photrail) {
            const std::string path = o.value("path", "");
            out[path.substr(path.rfind('/') + 1)] = o.value("revision", 0);
        }
    }
    return out;
}

TEST_F(PhoneFailureFlowTest, ACameraRollUploadGoesOnInTheBackgroundAndEndsOnceBack) {
    zqe_test::TempDir library("shell_camera_roll");
    ALAssetsLibrarySettings settings;
    settings.libraryRoot = library.sub("Pictures");
    settings.indexPath = library.sub("index.sqlite");
    std::filesystem::create_directories(settings.libraryRoot);
    constexpr int kPhotos = 4;
    for (int i = 0; i < kPhotos; ++i) {
        auto jpeg = ImageIO_EncodeJPEG(CGImageCreateFilled(64, 48, 0xff2266aa + static_cast<uint32_t>(i)), 0.9);
        ASSERT_TRUE(jpeg);
        // Dated in 2031: after the stream is switched on.
        ASSERT_TRUE(zqe_test::WriteFile(settings.libraryRoot + "/IMG_" + std::to_string(2000 + i) + ".JPG",
                                        *ImageIO_WriteExifDates(*jpeg, "2031:05:01 10:0" + std::to_string(i) + ":00")));
    }
    ALAssetsLibrary_SetSettings(settings);
    ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
    ASSERT_EQ(manager_->setPhotrailEnabled(true), 0);
    QXPSettingViewController::setPhotrailValue(true);
    ASSERT_NO_FATAL_FAILURE(EndFirstRun());
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_TRUE(Until([] { return QXPLoadingActivityAlert::fullViewIndicator() == nullptr; }));
    {
        ccd::UpdateSystemStateInput in;
        in.set_background_mode_interval_sec(900);
        ccd::UpdateSystemStateOutput out;
        ASSERT_EQ(CCDIUpdateSystemState(in, out), 0);
    }
    // The first photo is up: the app goes to the background with the others to go.
    ASSERT_TRUE(Until([&] { return !CloudStream(app(), kUser).empty(); }));
    UIApplication::sharedApplication().enterBackground();
    EXPECT_NE(delegate_->backgroundTask(), UIBackgroundTaskInvalid);
    EXPECT_EQ(PowerMode(), ccd::POWER_BACKGROUND);
    EXPECT_TRUE(Until([&] { return CloudStream(app(), kUser).size() == kPhotos; }))
        << CloudStream(app(), kUser).size() << " of " << kPhotos << " in the background";
    UIApplication::sharedApplication().enterForeground();
    UIApplication::sharedApplication().becomeActive();
    EXPECT_EQ(delegate_->backgroundTask(), UIBackgroundTaskInvalid);
    EXPECT_TRUE(Until([] { return PowerMode() == ccd::POWER_FOREGROUND; })) << PowerMode();
    h_->advance(3.0);
    const auto stream = CloudStream(app(), kUser);
    EXPECT_EQ(stream.size(), static_cast<size_t>(kPhotos));
    for (const auto& [name, revision] : stream) EXPECT_EQ(revision, 1) << name << " was uploaded more than once";
    ALAssetsLibrary_SetSettings({});
}

// An update the service offers at start-up, signed in or not: its alert shows over what
// the launch shows.
struct LaunchUpdateCase {
    const char* name;
    bool signedIn;
    const char* minimum;  // "1.0": optional, "2.5": required (the app is 2.0)
};
void PrintTo(const LaunchUpdateCase& c, std::ostream* out) { *out << c.name; }
class LaunchUpdateFlowTest : public FailureFlowTest, public ::testing::WithParamInterface<LaunchUpdateCase> {
protected:
    void TearDown() override {
        QXSoftwareUpdateManager::sharedInstance()->resetForTesting();
        NSUserDefaults::standardUserDefaults().removeObjectForKey(QXSUM_SKIPPED_VERSION);
        FailureFlowTest::TearDown();
    }
};

// Version 3.0 of the app at the update service, `minimum` the lowest version that may go
// on running; its package names https://apps.example.test/.
nlohmann::ordered_json UpdateTitle(const char* minimum) {
    return {{"title_id", "0001000f00000001"}, {"version", 2},
            {"app_guid", QXPAppDelegate::kUpdateServiceProductId},
            {"app_version", "3.0"}, {"app_min_version", minimum},
            {"ccd_min_version", minimum}, {"app_message", "3.0"},
            {"files", {{"package.txt", "aHR0cHM6Ly9hcHBzLmV4YW1wbGUudGVzdC8="}}}};
}

class RequiredUpdateFlowTest : public FailureFlowTest {
protected:
    void TearDown() override {
        UIApplication::sharedApplication().setURLOpener(nullptr);
        QXSoftwareUpdateManager::sharedInstance()->resetForTesting();
        FailureFlowTest::TearDown();
    }
};

TEST_P(LaunchUpdateFlowTest, TheAlertShowsOverTheLaunch) {
    const LaunchUpdateCase c = GetParam();
    QXSoftwareUpdateManager::sharedInstance()->resetForTesting();
    ASSERT_TRUE(app().PublishUpdate(UpdateTitle(c.minimum)));
    if (c.signedIn) {
        ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
        ASSERT_NO_FATAL_FAILURE(EndFirstRun());
    }
    ASSERT_NO_FATAL_FAILURE(Launch());
    QXAlertViewPtr shown;
    ASSERT_TRUE(Until([&] {
        shown = QXAlertView::currentAlertView();
        return shown && shown->isVisible() && !QXAlertView::isAnimating();
    }));
    h_->advance(1.0);
    Picture(std::string("update_") + c.name);
    const bool required = std::string(c.minimum) == "2.5";
    const auto text = [](const char* key) { return NSLocalizedStringFromTable(key, "SoftwareUpdate", ""); };
    EXPECT_EQ(shown->title(), text("STRING_NEW_UPDATES_FOUND"));
    EXPECT_EQ(shown->message(),
              required ? text("STRING_CRITICAL_UPDATE_MSG") : text("STRING_OPTIONAL_UPDATE_MSG") + "\n\n\n\n");
    EXPECT_EQ(shown->buttonTitleAtIndex(0), text(required ? "STRING_EXIT" : "STRING_SKIP"));
    if (required) {
        // Nothing else starts: no sign-in screen, no set-up (the indicator stays under the alert).
        EXPECT_FALSE(Presented());
        EXPECT_TRUE(QXPLoadingActivityAlert::fullViewIndicator());
    } else if (c.signedIn) {
        EXPECT_TRUE(Until([] { return QXPLoadingActivityAlert::fullViewIndicator() == nullptr; }));
    } else {
        EXPECT_TRUE(std::dynamic_pointer_cast<QXSignInViewController>(Presented()));
    }
}

// Install of a required update on the desktop: the address goes to the desktop's opener and
// the app stays in front, its launch stopped behind the indicator. The alert comes back, so
// the user can install again or leave; the app never sits on the indicator alone.
TEST_F(RequiredUpdateFlowTest, AfterInstallTheAppInFrontAsksAgain) {
    std::vector<std::string> opened;
    UIApplication::sharedApplication().setURLOpener([&opened](const std::string& url) {
        opened.push_back(url);  // the main thread's
        return true;
    });
    QXSoftwareUpdateManager::sharedInstance()->resetForTesting();
    ASSERT_TRUE(app().PublishUpdate(UpdateTitle("2.5")));
    ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
    ASSERT_NO_FATAL_FAILURE(EndFirstRun());
    ASSERT_NO_FATAL_FAILURE(Launch());
    const auto text = [](const char* key) { return NSLocalizedStringFromTable(key, "SoftwareUpdate", ""); };
    const auto shownAlert = [&] {
        QXAlertViewPtr shown;
        Until([&] {
            shown = QXAlertView::currentAlertView();
            return shown && shown->isVisible() && !QXAlertView::isAnimating();
        });
        return shown;
    };
    QXAlertViewPtr first = shownAlert();
    ASSERT_TRUE(first);
    h_->advance(1.0);
    Picture("required_update_before_install");
    auto install = h_->button(text("STRING_INSTALL"));
    ASSERT_TRUE(install);
    h_->tap(install);
    ASSERT_TRUE(Until([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, std::vector<std::string>{"https://apps.example.test/"});
    EXPECT_EQ(UIApplication::sharedApplication().applicationState(), UIApplicationStateActive);

    QXAlertViewPtr again;
    ASSERT_TRUE(Until([&] {
        again = QXAlertView::currentAlertView();
        return again && again != first && again->isVisible() && !QXAlertView::isAnimating();
    }));
    h_->advance(1.0);
    Picture("required_update_after_install");
    EXPECT_FALSE(first->isVisible());
    EXPECT_EQ(again->title(), text("STRING_NEW_UPDATES_FOUND"));
    EXPECT_EQ(again->message(), text("STRING_CRITICAL_UPDATE_MSG"));
    EXPECT_EQ(again->buttonTitleAtIndex(0), text("STRING_EXIT"));
    EXPECT_EQ(again->buttonTitleAtIndex(1), text("STRING_INSTALL"));
    EXPECT_TRUE(h_->button(text("STRING_INSTALL")));
    // Still stopped: no sign-in screen, no set-up.
    EXPECT_FALSE(Presented());
    EXPECT_TRUE(QXPLoadingActivityAlert::fullViewIndicator());
    UIApplication::sharedApplication().setURLOpener(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchUpdateFlowTest,
                         ::testing::Values(LaunchUpdateCase{"OptionalSignedOut", false, "1.0"},
                                           LaunchUpdateCase{"RequiredSignedOut", false, "2.5"},
                                           LaunchUpdateCase{"OptionalSignedIn", true, "1.0"},
                                           LaunchUpdateCase{"RequiredSignedIn", true, "2.5"}),
                         [](const ::testing::TestParamInfo<LaunchUpdateCase>& info) { return std::string(info.param.name); });

}  // namespace
