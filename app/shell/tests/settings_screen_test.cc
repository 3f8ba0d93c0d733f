// The settings screens, the account row and the help lists, offscreen on the UI harness.
// The cloud manager stands over a port that answers no daemon call (the real daemon is in
// the flow tests); the help lists ask the loopback FAQ service.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "account/QXFeedbackViewController.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDIPort.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXFAQClient.h"
#include "dispatch/dispatch.h"
#include "faq_service.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "net/Reachability.h"
#include "shell/QXHelpViewController.h"
#include "shell/QXPAccountPageViewController.h"
#include "shell/QXPSettingScreen.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "ui/QXLoadingView.h"
#include "uikit/UIApplication.h"
#include "uikit/UIImage.h"
#include "uikit_testing/UITestHarness.h"
#include "web/UIWebViewRecorder.h"
#include "web_testing/ServerPageBackend.h"

namespace {

using std::chrono::seconds;

class RecordingHooks : public QXPSettingHooks {
public:
    void startMonitoringSignificantLocationChanges() override { ++starts; }
    void stopMonitoringSignificantLocationChanges() override { ++stops; }
    void recordPhotrailStartTime() override {
        NSUserDefaults::standardUserDefaults().setObject_forKey(NSDate::date(), QXPPhotrailCreateTimeKey);
    }
    int starts = 0, stops = 0;
};

NetworkSnapshot WiFi() { return NetworkSnapshot{"wlan0", true, "wlan"}; }
NetworkSnapshot Mobile() { return NetworkSnapshot{"wwan0", false, "wwan"}; }

UITestHarness::Options Phone() {
    UITestHarness::Options o;
    o.idiom = UIUserInterfaceIdiomPhone;
    o.screenSize = CGSizeMake(320, 568);
    return o;
}

UITestHarness::Options Tablet() {
    UITestHarness::Options o;
    o.idiom = UIUserInterfaceIdiomPad;
    o.screenSize = CGSizeMake(768, 1024);
    return o;
}

// The common ground: a fresh home, the app's resources as the main bundle, fresh defaults,
// system version 7, Wi-Fi, and a cloud manager that reaches no daemon.
class SettingsTestBase {
protected:
    void SetUpBase() {
        NSSandbox_SetHomeDirectory(home_.path());
        NSSandbox_SetTemporaryDirectory(home_.sub("tmp"));
        NSBundle_SetMainBundlePath(ZQE_SHELL_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        UIImage::clearNamedCache();
        NSUserDefaults::resetStandardUserDefaults();
        QXPAppStatus::reset();
        QXPAppStatus::setOsVersion(7.0f);
        QXPAppStatus::setNetworkStatus(QXPNetworkStatusWiFi);
        Reachability_UseScriptedFeed(true);
        Reachability_FeedSnapshot(WiFi());
        manager_ = QXCCDManager::create(std::make_shared<CCDIPort>());
        manager_->setServiceType(QXServiceTypePhoto);
        QXPSettingsLinks::setCloudManager(manager_);
        QXPSettingViewController::setHooks(hooks_);
    }
    void TearDownBase(UITestHarness& h) {
        h.settle();
        QXAlertView::resetClassStateForTesting();
        QXPSettingViewController::setHooks(nullptr);
        QXPSettingsLinks::reset();
        manager_.reset();
        Reachability_UseScriptedFeed(false);
        QXPAppStatus::reset();
        NSUserDefaults::resetStandardUserDefaults();
        NSBundle_SetMainBundlePath("");
        UIImage::clearNamedCache();
        NSSandbox_SetTemporaryDirectory("");
        NSSandbox_SetHomeDirectory("");
    }
    // `root` in a navigation controller as the key window's root; settled.
    std::shared_ptr<UINavigationController> Show(UITestHarness& h, const UIViewControllerPtr& root) {
        window_ = h.makeWindow();
        auto nc = std::make_shared<UINavigationController>(root);
        window_->setRootViewController(nc);
        EXPECT_TRUE(h.settle());
        return nc;
    }
    static std::shared_ptr<QXAlertView> Alert() { return QXAlertView::currentAlertView(); }
    // The rectangle of `view` in the interface's coordinates (the root view's: the screen
    // stays portrait and the root view turns with the interface).
    CGRect OnScreen(const UIViewPtr& view) const {
        return view->convertRect_toView(view->bounds(), window_->rootViewController()->view().get());
    }
#ifdef ZQE_SHELL_ART
    // The version row's number: the bundle's version (the build writes the project's into
    // the bundle), shown inside its row and drawn there. (The thread-sanitizer tree reads
    // the source's resources, which carry no version.)
    void ExpectVersionShown(const QXPSettingScreen& screen, const Snapshot& shot) const {
        auto number = screen.VersionNumberLabel.lock();
        ASSERT_TRUE(number);
        const std::string version =
            NSBundle::mainBundle().objectForInfoDictionaryKey("CFBundleShortVersionString").stringValue();
        EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << "the bundle's version: "
                                                                                       << version;
        EXPECT_EQ(number->text(), version);
        EXPECT_TRUE(CGRectContainsRect(OnScreen(screen.VersionCell), OnScreen(number)));
        // On the screen's pixels (the snapshot's points): the number's ink in its place.
        const CGRect drawn = number->window()->convertRect_toView(
            number->convertRect_toView(number->bounds(), nullptr), nullptr);
        const CGRect row = screen.VersionCell->window()->convertRect_toView(
            screen.VersionCell->convertRect_toView(screen.VersionCell->bounds(), nullptr), nullptr);
        const uint32_t background = shot.pixelAtPoint(CGPointMake(row.origin.x + 2, row.origin.y + 2));
        EXPECT_GT(shot.fractionDifferent(drawn, background, 40), 0.01) << "no number drawn in the version row";
    }
#endif

    zqe_test::TempDir home_{"settings_screen"};
    std::shared_ptr<QXCCDManager> manager_;
    std::shared_ptr<RecordingHooks> hooks_ = std::make_shared<RecordingHooks>();
    UIWindowPtr window_;
};

class PhoneSettingsTest : public ::testing::Test, protected SettingsTestBase {
protected:
    void SetUp() override { SetUpBase(); }
    void TearDown() override { TearDownBase(h_); }
    UITestHarness h_{Phone()};
};

// ---------------------------------------------------------------------------------------
// Sections and rows

struct RowsCase {
    bool tablet;
    bool photrail;
    std::vector<std::vector<std::string>> rows;  // cell names by section
    std::vector<CGFloat> footers;                // footer height by section
};

std::string NameOf(const QXPSettingScreen& s, const UITableViewCellPtr& cell) {
    if (cell == s.NorvelCloudAccountCell) return "account";
    if (cell == s.MobileNetworkDownloadingCell) return "mobile";
    if (cell == s.PhotrailCell) return "photrail";
    if (cell == s.BackgroundUploadingCell) return "background";
    if (cell == s.CheckForUpdateCell) return "update";
    if (cell == s.VersionCell) return "version";
    if (cell == s.HelpCell) return "help";
    if (cell == s.SendFeedbackCell) return "feedback";
    return "?";
}

class SettingsRowsTest : public ::testing::TestWithParam<RowsCase>, protected SettingsTestBase {
protected:
    void SetUp() override { SetUpBase(); }
    void TearDown() override { TearDownBase(*h_); }
    std::unique_ptr<UITestHarness> h_ =
        std::make_unique<UITestHarness>(GetParam().tablet ? Tablet() : Phone());
};

TEST_P(SettingsRowsTest, SectionsRowsAndFootersFollowThePhotrailSwitch) {
    const RowsCase& c = GetParam();
    QXPSettingViewController::setPhotrailValue(c.photrail);
    auto screen = c.tablet ? QXPSettingScreen::initForPad() : QXPSettingScreen::init();
    Show(*h_, screen);
    auto table = screen->tableView.lock();
    ASSERT_TRUE(table);
    ASSERT_EQ(screen->numberOfSectionsInTableView(table.get()), static_cast<int>(c.rows.size()));
    for (size_t s = 0; s < c.rows.size(); ++s) {
        const int section = static_cast<int>(s);
        ASSERT_EQ(screen->tableView_numberOfRowsInSection(table.get(), section), static_cast<int>(c.rows[s].size()))
            << "section " << s;
        for (size_t r = 0; r < c.rows[s].size(); ++r) {
            auto cell = screen->tableView_cellForRowAtIndexPath(
                table.get(), NSIndexPath::indexPathForRow_inSection(static_cast<int>(r), section));
            EXPECT_EQ(NameOf(*screen, cell), c.rows[s][r]) << "section " << s << " row " << r;
        }
        EXPECT_EQ(screen->tableView_heightForFooterInSection(table.get(), section), c.footers[s]) << "section " << s;
        EXPECT_EQ(screen->tableView_viewForFooterInSection(table.get(), section) != nullptr, c.footers[s] > 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    PhoneAndTablet, SettingsRowsTest,
    ::testing::Values(RowsCase{false, false, {{"account", "mobile"}, {"photrail"}, {"update", "version", "help", "feedback"}},
                               {60, 60, 0}},
                      RowsCase{false, true,
                               {{"account", "mobile"}, {"photrail"}, {"background"}, {"update", "version", "help", "feedback"}},
                               {60, 60, 60, 0}},
                      RowsCase{true, false, {{"mobile"}, {"photrail"}, {"update", "version"}}, {60, 60, 0}},
                      RowsCase{true, true, {{"mobile"}, {"photrail"}, {"background"}, {"update", "version"}},
                               {60, 60, 60, 0}}));

// ---------------------------------------------------------------------------------------
// Where the rows stand

// The green of a switch that is on, at its track's left end (a point of the switch
// taken to the screen, which stays portrait while the interface turns).
bool IsSwitchGreen(const Snapshot& shot, const UIViewPtr& control) {
    const CGPoint p = control->convertPoint_toView(CGPointMake(8, 15), nullptr);
    return shot.redAt(p) < 120 && shot.greenAt(p) > 180 && shot.blueAt(p) < 150;
}


TEST_F(PhoneSettingsTest, RowsStandInTheirSectionsWithTheFootersBetween) {
    QXPSettingViewController::setPhotrailValue(true);
    QXPSettingViewController::setBackgroundUploadingValue(true);
    QXPSettingViewController::setMobileNetworkDownloadingValuee(false);
    auto screen = QXPSettingScreen::init();
    auto nc = Show(h_, screen);
    EXPECT_EQ(screen->title(), "Settings");
    EXPECT_TRUE(screen->hidesBottomBarWhenPushed());

    auto account = h_.label("NorvelCloud Account");
    auto mobile = h_.label("Use Mobile Network");
    auto photrail = h_.label("Photrail");
    auto background = h_.label("Background uploading");
    auto mobileFooter = h_.label(NSLocalizedString("STRING_USE_MOBILE_NETWORK_FOOTER", ""));
    auto photrailFooter = h_.label(NSLocalizedString("STRING_PHOTRAIL_FOOTER", ""));
    ASSERT_TRUE(account && mobile && photrail && background && mobileFooter && photrailFooter);

    const CGRect navBar = OnScreen(nc->navigationBar());
    const CGRect a = OnScreen(screen->NorvelCloudAccountCell), m = OnScreen(screen->MobileNetworkDownloadingCell);
    const CGRect p = OnScreen(screen->PhotrailCell), b = OnScreen(screen->BackgroundUploadingCell);
    // Section 0: the account row first, the mobile-network row right below it.
    EXPECT_GE(a.origin.y, CGRectGetMaxY(navBar));
    EXPECT_EQ(a.size.height, 44);
    EXPECT_EQ(m.origin.y, CGRectGetMaxY(a));
    // Its footer (60 points, the label inset 20 on each side) between it and section 1.
    const CGRect f0 = OnScreen(mobileFooter);
    EXPECT_EQ(f0.origin.y, CGRectGetMaxY(m));
    EXPECT_EQ(f0.size.height, 60);
    EXPECT_EQ(f0.origin.x, 20);
    EXPECT_EQ(f0.size.width, 320 - 40);
    EXPECT_GE(p.origin.y, CGRectGetMaxY(f0));
    const CGRect f1 = OnScreen(photrailFooter);
    EXPECT_EQ(f1.origin.y, CGRectGetMaxY(p));
    EXPECT_GE(b.origin.y, CGRectGetMaxY(f1));
    // The labels sit inside their rows, the switches at the right end of theirs.
    for (const auto& [label, row] : {std::pair{mobile, m}, std::pair{photrail, p}, std::pair{background, b}}) {
        const CGRect l = OnScreen(label);
        EXPECT_EQ(l.origin.x, 15);
        EXPECT_TRUE(CGRectContainsRect(row, l)) << label->text();
    }
    auto photrailSwitch = screen->photrailSwitch.lock();
    auto mobileSwitch = screen->mobileNetworkDownloadingSwitch.lock();
    ASSERT_TRUE(photrailSwitch && mobileSwitch);
    const CGRect ps = OnScreen(photrailSwitch);
    EXPECT_TRUE(CGRectContainsRect(p, ps));
    EXPECT_EQ(CGRectGetMaxX(ps), 320 - 20);

    // Pixels: the Photrail switch is on (green at its left end), the mobile one off.
    Snapshot shot = h_.snapshot();
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(IsSwitchGreen(shot, photrailSwitch));
    EXPECT_FALSE(IsSwitchGreen(shot, mobileSwitch));
    // The footer's text is drawn in its band, not the rows' white.
    EXPECT_GT(shot.fractionDifferent(f0, shot.pixelAtPoint(CGPointMake(f0.origin.x + 1, f0.origin.y + 1)), 30), 0.0);
#ifdef ZQE_SHELL_ART
    ExpectVersionShown(*screen, shot);
#endif
    if (const char* keep = std::getenv("ZQE_SHELL_KEEP_SHOTS")) shot.writePNG(std::string(keep) + "/phone_settings.png");
}

TEST_F(PhoneSettingsTest, PhotrailWithoutNetworkShowsTheAlertAndTurnsTheSwitchBack) {
    QXPAppStatus::setNetworkStatus(QXPNetworkStatusMobileBlocked);
    auto screen = QXPSettingScreen::init();
    Show(h_, screen);
    auto photrail = screen->photrailSwitch.lock();
    ASSERT_TRUE(photrail);
    ASSERT_FALSE(photrail->isOn());
    h_.tap(photrail);
    ASSERT_TRUE(Alert());
    EXPECT_EQ(Alert()->title(), NSLocalizedString("STRING_INTERNET_CONNECTION_IS_LOST", ""));
    EXPECT_EQ(Alert()->message(), NSLocalizedString("STRING_YOU_HAVE_USE_MOBILE_NETWORK", ""));
    EXPECT_EQ(Alert()->buttonTitleAtIndex(0), "OK");
    EXPECT_FALSE(photrail->isOn());
    EXPECT_FALSE(QXPSettingViewController::getPhotrailValue());
    EXPECT_EQ(screen->numberOfSectionsInTableView(screen->tableView.lock().get()), 3);
}

TEST_F(PhoneSettingsTest, PhotrailOffClearsItsTimesAndBackgroundUploading) {
    // Before the cloud set-up the manager takes the switch at once (the set-up passes it
    // on); the daemon's own answer is in the flow tests.
    QXPSettingViewController::setPhotrailValue(true);
    QXPSettingViewController::setPhotrailRefreshTime(1234.5);
    QXPSettingViewController::setBackgroundUploadingValue(true);
    ASSERT_TRUE(NSUserDefaults::standardUserDefaults().objectForKey(QXPPhotrailCreateTimeKey).date());
    auto screen = QXPSettingScreen::init();
    Show(h_, screen);
    auto photrail = screen->photrailSwitch.lock();
    ASSERT_TRUE(photrail && photrail->isOn());
    ASSERT_TRUE(screen->BackgroundUploadingCell->window());
    h_.tap(photrail);
    ASSERT_TRUE(h_.settle());
    EXPECT_FALSE(photrail->isOn());
    EXPECT_FALSE(Alert());
    EXPECT_FALSE(QXPSettingViewController::getPhotrailValue());
    EXPECT_TRUE(NSUserDefaults::standardUserDefaults().objectForKey(QXPPhotrailCreateTimeKey).isNil());
    EXPECT_EQ(QXPSettingViewController::getPhotrailRefreshTime(), 0);
    EXPECT_FALSE(QXPSettingViewController::getBackgroundUploadingValue());
    EXPECT_EQ(hooks_->stops, 1);
    // The reload took the background-uploading section away.
    EXPECT_EQ(screen->numberOfSectionsInTableView(screen->tableView.lock().get()), 3);
    EXPECT_FALSE(screen->BackgroundUploadingCell->window());
}

TEST_F(PhoneSettingsTest, BackgroundUploadingStaysOnWhenLocationIsDenied) {
    QXPSettingViewController::setPhotrailValue(true);
    // The location stand-in always authorises; denial is what only a double gives.
    QXPSettingsLinks::setLocationAuthorizationStatus([] { return 2; });
    auto screen = QXPSettingScreen::init();
    Show(h_, screen);
    auto background = screen->backgroundUploadingSwitch.lock();
    ASSERT_TRUE(background);
    ASSERT_FALSE(background->isOn());
    h_.tap(background);
    EXPECT_TRUE(background->isOn());
    EXPECT_TRUE(QXPSettingViewController::getBackgroundUploadingValue());
    EXPECT_EQ(hooks_->starts, 1);
    ASSERT_TRUE(Alert());
}

TEST_F(PhoneSettingsTest, TheAccountRowPushesOneAccountPage) {
    auto screen = QXPSettingScreen::init();
    auto nc = Show(h_, screen);
    auto table = screen->tableView.lock();
    const NSIndexPath accountRow = NSIndexPath::indexPathForRow_inSection(0, 0);
    screen->tableView_didSelectRowAtIndexPath(table.get(), accountRow);
    ASSERT_TRUE(h_.settle());
    screen->callAccountPage();
    ASSERT_TRUE(h_.settle());
    ASSERT_EQ(nc->viewControllers().size(), 2u);
    EXPECT_TRUE(std::dynamic_pointer_cast<QXPAccountPageViewController>(nc->topViewController()));
    EXPECT_TRUE(h_.button("Sign Out"));

    // The page's title reads whole and stands in the middle of the bar, clear of the back
    // button (which gives way to it), on the 320-point phone.
    ASSERT_TRUE(h_.advance(1.0));  // past the push
    const Snapshot shot = h_.snapshot();  // drawn, and so laid out
    auto bar = nc->navigationBar();
    auto title = bar->titleLabel();
    ASSERT_TRUE(title && title->window());
    EXPECT_EQ(title->text(), NSLocalizedString("STRING_NORVEL_CLOUD_ACCOUNT", ""));
    const CGRect t = OnScreen(title);
    EXPECT_GE(t.size.width, title->sizeThatFits(CGSizeMake(1000, 44)).width) << "the title is cut";
    EXPECT_NEAR(CGRectGetMidX(t), 160, 1) << "the title stands off the bar's middle";
    auto back = bar->backButton();
    ASSERT_TRUE(back && back->window());
    EXPECT_LE(CGRectGetMaxX(OnScreen(back)), t.origin.x);
    // Drawn: the title's white ink at its right end, where a cut title ends in its dots.
    const CGRect end = CGRectMake(CGRectGetMaxX(t) - 12, t.origin.y, 12, t.size.height);
    EXPECT_GT(shot.fractionDifferent(end, shot.pixelAtPoint(CGPointMake(end.origin.x, bar->frame().origin.y + 2)), 60),
              0.02);
}

TEST_F(PhoneSettingsTest, SendFeedbackOpensOnlyWithAUsableNetwork) {
    auto screen = QXPSettingScreen::init();
    auto nc = Show(h_, screen);
    QXPAppStatus::setNetworkStatus(QXPNetworkStatusNone);
    screen->callSendFeedback();
    ASSERT_TRUE(h_.settle());
    EXPECT_EQ(nc->viewControllers().size(), 1u);
    ASSERT_TRUE(Alert());
    EXPECT_EQ(Alert()->title(), NSLocalizedString("STRING_INTERNET_CONNECTION_IS_LOST", ""));
    QXAlertView::resetClassStateForTesting();

    QXPAppStatus::setNetworkStatus(QXPNetworkStatusMobileAllowed);
    screen->callSendFeedback();
    ASSERT_TRUE(h_.settle());
    ASSERT_EQ(nc->viewControllers().size(), 2u);
    auto feedback = std::dynamic_pointer_cast<QXFeedbackViewController>(nc->topViewController());
    ASSERT_TRUE(feedback);
    EXPECT_EQ(feedback->pViewController(), screen);
}

// ---------------------------------------------------------------------------------------
// Tablet

class TabletSettingsTest : public ::testing::Test, protected SettingsTestBase {
protected:
    void SetUp() override { SetUpBase(); }
    void TearDown() override { TearDownBase(h_); }
    // The tablet's settings shown turned to landscape while the help service gives no
    // answer (a port nobody listens on).
    std::shared_ptr<QXPSettingViewControllerForIPad> ShowTurnedWithoutHelpService() {
        QXPSettingsLinks::setFAQBaseAddress("http://127.0.0.1:1/api/onlinefaq");
        auto settings = QXPSettingViewControllerForIPad::init();
        Show(h_, settings);
        h_.rotate(UIInterfaceOrientationLandscapeLeft);
        EXPECT_TRUE(h_.advance(1.0));
        return settings;
    }
    UITestHarness h_{Tablet()};
};

TEST_F(TabletSettingsTest, TheListStandsLeftAndTheGeneralPageRight) {
    QXPSettingViewController::setPhotrailValue(true);
    auto settings = QXPSettingViewControllerForIPad::init();
    settings->setTitleString("Photos");
    auto nc = Show(h_, settings);
    h_.rotate(UIInterfaceOrientationLandscapeLeft);
    ASSERT_TRUE(h_.advance(1.0));  // past the rotation's animation
    ASSERT_EQ(window_->rootViewController()->view()->bounds().size.width, 1024);
    EXPECT_TRUE(nc->isNavigationBarHidden());
    ASSERT_EQ(settings->pages.size(), 4u);
    EXPECT_EQ(settings->pages[0], settings->accountPage);
    EXPECT_EQ(settings->pages[1], settings->generalPage);
    EXPECT_EQ(settings->pages[3], settings->helpViewContrller);
    EXPECT_EQ(settings->accountPage->pViewController(), settings);
    EXPECT_EQ(settings->helpViewContrller->rootNavigationController(), nc);
    EXPECT_TRUE(settings->generalPage->isInitForPad());

    // The list: four titled rows on the left, the general one selected and shown.
    auto master = settings->masterView.lock();
    ASSERT_TRUE(master);
    auto list = master->tableView.lock();
    EXPECT_EQ(list->indexPathForSelectedRow(), NSIndexPath::indexPathForRow_inSection(1, 0));
    const char* titles[] = {"NorvelCloud Account", "General", "Send Feedback", "Help"};
    CGFloat lastY = -1;
    for (int row = 0; row < 4; ++row) {
        auto cell = list->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(row, 0));
        ASSERT_TRUE(cell) << row;
        EXPECT_EQ(cell->textLabel()->text(), titles[row]);
        const CGRect r = OnScreen(cell);
        EXPECT_LT(CGRectGetMaxX(r), UISplitViewController::kMasterWidth + 1);
        EXPECT_GT(r.origin.y, lastY);
        lastY = r.origin.y;
    }
    EXPECT_EQ(master->navigationItem()->leftBarButtonItem()->title(), "\u2770 Photos");
    auto detail = settings->detailViewNavigationController.lock();
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->topViewController(), settings->generalPage);

    // The general page's rows stand right of the list, in their sections.
    auto general = settings->generalPage;
    const CGRect m = OnScreen(general->MobileNetworkDownloadingCell), p = OnScreen(general->PhotrailCell);
    const CGRect b = OnScreen(general->BackgroundUploadingCell), u = OnScreen(general->CheckForUpdateCell);
    const CGRect v = OnScreen(general->VersionCell);
    EXPECT_GE(m.origin.x, UISplitViewController::kMasterWidth);
    EXPECT_GE(p.origin.y, CGRectGetMaxY(m) + 60);
    EXPECT_GE(b.origin.y, CGRectGetMaxY(p) + 60);
    EXPECT_GE(u.origin.y, CGRectGetMaxY(b) + 60);
    EXPECT_EQ(v.origin.y, CGRectGetMaxY(u));
    EXPECT_FALSE(general->HelpCell->window());
    EXPECT_FALSE(general->NorvelCloudAccountCell->window());
    auto footer = h_.label(NSLocalizedString("STRING_PHOTRAIL_UPLOADING_DESCRIPTION", ""));
    ASSERT_TRUE(footer);
    EXPECT_EQ(OnScreen(footer).origin.x, OnScreen(general->tableView.lock()).origin.x + 30);

    Snapshot shot = h_.snapshot();
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(IsSwitchGreen(shot, general->photrailSwitch.lock()));
    EXPECT_FALSE(IsSwitchGreen(shot, general->mobileNetworkDownloadingSwitch.lock()));
#ifdef ZQE_SHELL_ART
    ExpectVersionShown(*general, shot);
#endif
    if (const char* keep = std::getenv("ZQE_SHELL_KEEP_SHOTS")) shot.writePNG(std::string(keep) + "/tablet_settings.png");
}

// The tablet's help pane, chosen in the list while the help service gives no answer: it
// shows its background and the app's own pages, not a black pane.
TEST_F(TabletSettingsTest, TheHelpPaneShowsItsBackgroundAndTheAppsPagesWithoutAnAnswer) {
    auto settings = ShowTurnedWithoutHelpService();
    auto master = settings->masterView.lock();
    ASSERT_TRUE(master);
    master->tableView_didSelectRowAtIndexPath(master->tableView.lock().get(), NSIndexPath::indexPathForRow_inSection(3, 0));
    auto help = settings->helpViewContrller;
    ASSERT_TRUE(zqe_test::Eventually(
        [&] {
            h_.advance(0.1);
            return help->isViewLoaded() && help->view()->window() && help->itemList.size() == 3;
        },
        seconds(30)));
    ASSERT_TRUE(h_.advance(1.0));
#ifdef ZQE_SHELL_ART
    // Below the rows, in the pane's lower half: the screens' woven background (the build's
    // art; the thread-sanitizer tree paints none).
    const Snapshot shot = h_.snapshot();
    const UIViewPtr pane = help->view();
    const CGRect b = pane->bounds();
    const CGPoint low = pane->window()->convertPoint_toView(
        pane->convertPoint_toView(CGPointMake(CGRectGetMidX(b), b.size.height * 0.8), nullptr), nullptr);
    EXPECT_GT(shot.redAt(low) + shot.greenAt(low) + shot.blueAt(low), 120) << "a black pane";
#endif
    EXPECT_FALSE(Alert());
}

TEST_F(TabletSettingsTest, FeedbackWithoutNetworkAlertsAndStillOpens) {
    auto settings = QXPSettingViewControllerForIPad::init();
    Show(h_, settings);
    QXPAppStatus::setNetworkStatus(QXPNetworkStatusNone);
    auto master = settings->masterView.lock();
    master->tableView_didSelectRowAtIndexPath(master->tableView.lock().get(), NSIndexPath::indexPathForRow_inSection(2, 0));
    ASSERT_TRUE(h_.settle());
    ASSERT_TRUE(Alert());
    EXPECT_EQ(Alert()->title(), NSLocalizedString("STRING_INTERNET_CONNECTION_IS_LOST", ""));
    auto detail = settings->detailViewNavigationController.lock();
    ASSERT_EQ(detail->viewControllers().size(), 1u);
    EXPECT_EQ(detail->topViewController(), settings->feedbackViewController);
}

// The share of the points of `rect` (screen points) that pass `test`.
double ShareOf(const Snapshot& shot, CGRect rect, const std::function<bool(int, int, int)>& test) {
    int hits = 0, all = 0;
    for (CGFloat y = rect.origin.y; y < CGRectGetMaxY(rect); y += 1)
        for (CGFloat x = rect.origin.x; x < CGRectGetMaxX(rect); x += 1, ++all) {
            const CGPoint p = CGPointMake(x + 0.5, y + 0.5);
            if (test(shot.redAt(p), shot.greenAt(p), shot.blueAt(p))) ++hits;
        }
    return all ? static_cast<double>(hits) / all : 0;
}

// The help pane chosen in landscape, then the tablet turned upright: the pane narrows and
// its rows with it, each row's disclosure mark drawn inside the pane; the chosen entry of
// the list reads white on its blue.
TEST_F(TabletSettingsTest, AfterATurnTheHelpRowsFitTheirPaneAndTheChosenEntryReadsWhite) {
    auto settings = ShowTurnedWithoutHelpService();
    auto master = settings->masterView.lock();
    ASSERT_TRUE(master);
    auto list = master->tableView.lock();
    auto helpEntry = list->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(3, 0));
    ASSERT_TRUE(helpEntry);
    h_.tap(helpEntry);
    auto help = settings->helpViewContrller;
    ASSERT_TRUE(zqe_test::Eventually(
        [&] {
            h_.advance(0.1);
            return help->isViewLoaded() && help->view()->window() && help->itemList.size() == 3 &&
                   h_.viewsOfClass<QXLoadingView>().empty();
        },
        seconds(30)));
    h_.rotate(UIInterfaceOrientationPortrait);
    ASSERT_TRUE(h_.advance(1.0));  // past the rotation's animation

    // Upright the screen's points are the interface's.
    const CGRect pane = h_.interfaceFrameOf(help->view());
    ASSERT_EQ(CGRectGetMaxX(pane), 768);
    const Snapshot shot = h_.snapshot();
    auto table = help->tableView.lock();
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        auto cell = table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(row, 0));
        ASSERT_TRUE(cell);
        const CGRect r = h_.interfaceFrameOf(cell);
        EXPECT_EQ(r.origin.x, pane.origin.x);
        EXPECT_EQ(CGRectGetMaxX(r), CGRectGetMaxX(pane));
        // The mark: blue ink in the row's last 40 points.
        const CGRect end = CGRectMake(CGRectGetMaxX(pane) - 40, r.origin.y, 40, r.size.height);
        EXPECT_GT(ShareOf(shot, end, [](int red, int green, int blue) { return blue > red + 80 && blue > green; }),
                  0.005)
            << "no disclosure mark at the row's end";
    }
    EXPECT_EQ(table->contentSize().width, pane.size.width) << "the rows would drag sideways";

    ASSERT_EQ(list->indexPathForSelectedRow(), NSIndexPath::indexPathForRow_inSection(3, 0));
    helpEntry = list->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(3, 0));
    ASSERT_TRUE(helpEntry);
    const CGRect text = h_.interfaceFrameOf(helpEntry->textLabel());
    EXPECT_GT(ShareOf(shot, text, [](int red, int green, int blue) { return red > 235 && green > 235 && blue > 235; }),
              0.002)
        << "the chosen entry's text is not white";
    if (const char* keep = std::getenv("ZQE_SHELL_KEEP_SHOTS")) shot.writePNG(std::string(keep) + "/tablet_help_turned.png");
}

// Pushed from a tab, as the app opens it, the tablet's settings hide the tab bar and take
// its room: the screen reaches the foot, with no black band where the bar was, also after
// a turn.
TEST_F(TabletSettingsTest, PushedFromATabTheScreenTakesTheHiddenTabBarsRoomAlsoAfterATurn) {
    window_ = h_.makeWindow();
    auto nc = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
    auto tabs = std::make_shared<UITabBarController>();
    tabs->setViewControllers({nc, std::make_shared<UIViewController>()});
    window_->setRootViewController(tabs);
    ASSERT_TRUE(h_.settle());
    auto settings = QXPSettingViewControllerForIPad::init();
    nc->pushViewController_animated(settings, true);
    ASSERT_TRUE(h_.advance(1.0));  // past the push's animation
    ASSERT_EQ(nc->topViewController(), settings);
    EXPECT_TRUE(tabs->tabBar()->isHidden());
    const CGFloat foot = h_.interfaceSize().height;
    EXPECT_EQ(CGRectGetMaxY(h_.interfaceFrameOf(settings->view())), foot);
#ifdef ZQE_SHELL_ART
    // The bar's band shows the screen's background (the built art), not black.
    const Snapshot shot = h_.snapshot();
    for (CGFloat x : {100.0, 500.0}) {
        const uint32_t pixel = shot.pixelAtPoint(CGPointMake(x, foot - 20));
        EXPECT_GT(((pixel >> 16) & 0xff) + ((pixel >> 8) & 0xff) + (pixel & 0xff), 60u) << "black at x " << x;
    }
#endif

    // A turn lays the tab bar controller out again; the screen keeps the room in the new
    // orientation and after turning back.
    for (int orientation : {UIInterfaceOrientationLandscapeLeft, UIInterfaceOrientationPortrait}) {
        SCOPED_TRACE(orientation);
        h_.rotate(orientation);
        ASSERT_TRUE(h_.advance(1.0));  // past the turn's animation
        EXPECT_TRUE(tabs->tabBar()->isHidden());
        const CGSize size = h_.interfaceSize();
        const CGRect frame = h_.interfaceFrameOf(settings->view());
        EXPECT_EQ(CGRectGetMaxY(frame), size.height);
        EXPECT_EQ(CGRectGetMaxX(frame), size.width);
    }
}

// ---------------------------------------------------------------------------------------
// Help lists

// The help lists of a device (`Device`, the phone's or the tablet's fixture) against
// the loopback FAQ service.
template <class Device>
class HelpTestOn : public Device {
protected:
    void SetUp() override {
        Device::SetUp();
        ASSERT_TRUE(faq_.Start());
        QXPSettingsLinks::setFAQBaseAddress(faq_.BaseAddress());
    }
    void TearDown() override {
        faq_.HoldReplies(false);
        Device::TearDown();
        faq_.Stop();
    }
    // Runs the main queue and the animations until `done` holds (the list is fetched on a
    // worker).
    bool SettleUntil(const std::function<bool()>& done) {
        return zqe_test::Eventually(
            [&] {
                this->h_.advance(0.1);
                return done();
            },
            seconds(30));
    }
    std::vector<fake::HttpRequest> DeptRequests() const {
        std::vector<fake::HttpRequest> out;
        for (const auto& r : faq_.Requests())
            if (r.target.find("/deptfaq") != std::string::npos) out.push_back(r);
        return out;
    }
    // The department lists one topic, "Sharing an album", whose page the service itself
    // serves (held back with the other replies).
    void ListTopicPage() {
        faq_.SetReply("deptfaq", std::string(R"({"intStatus": 0, "Data": [
        {"DeptID": 20, "CategoryID": 7, "faqID": "a", "Title": "Sharing an album", "content": "", "LinkURL": ")") +
                                     faq_.BaseAddress() + "/pages/share" +
                                     R"(", "DeptName": "Photo", "CategoryName": "Albums", "DeptPic": "", "categoryPic": ""}]})");
    }
    size_t PageRequests() const {
        size_t n = 0;
        for (const auto& r : faq_.Requests()) n += r.target.find("/pages/share") != std::string::npos;
        return n;
    }
    bool LoadingViewShown() const { return !this->h_.template viewsOfClass<QXLoadingView>().empty(); }
    // Opens the only topic of `list` while the service holds its page back: true once the
    // page stands on `nc`, its web view loading under its spinner, and the push is over.
    // The page, or null when it did not open so.
    std::shared_ptr<QXHelpWebViewController> OpenTopicWhileItsPageWaits(const std::shared_ptr<UINavigationController>& nc,
                                                                        QXHelpViewController& list) {
        faq_.HoldReplies(true);
        TapWhileWaiting(list.tableView.lock()->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(0, 0)));
        std::shared_ptr<QXHelpWebViewController> topic;
        const bool opened = RunMainWhileWaiting([&] {
            topic = std::dynamic_pointer_cast<QXHelpWebViewController>(nc->topViewController());
            return topic && PageRequests() == 1 && faq_.HeldRequests() == 1 && LoadingViewShown();
        });
        auto web = topic ? topic->webView.lock() : nullptr;
        // Past the push (the waiting request no longer holds the clock back).
        if (!opened || !web || !web->isLoading() || !this->h_.advance(1.0)) return nullptr;
        return topic;
    }
    // The service answers what it held: the page left before is gone with its web view,
    // and `list` shows its topic again without a spinner.
    ::testing::AssertionResult PageGoneOnceAnswered(const std::weak_ptr<QXHelpWebViewController>& topic,
                                                    const std::weak_ptr<UIWebView>& web, QXHelpViewController& list) {
        faq_.HoldReplies(false);
        if (SettleUntil([&] {
                return faq_.HeldRequests() == 0 && !topic.lock() && !web.lock() && list.itemList.size() == 1 &&
                       !LoadingViewShown();
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the page stays behind: held " << faq_.HeldRequests() << ", page "
                                             << !topic.expired() << ", web view " << !web.expired() << ", topics "
                                             << list.itemList.size() << ", spinner " << LoadingViewShown();
    }
    std::shared_ptr<QXHelpViewController> Help() {
        auto help = std::make_shared<QXHelpViewController>();
        help->setTitle("Help");
        return help;
    }
    // While the service holds its answer back: a tap on `view` and the main queue run
    // until `done` holds, as the app runs while a request waits (the harness's own taps
    // and settles wait for the network's transfers to end).
    void TapWhileWaiting(const UIViewPtr& view) { this->h_.tapRunningOnlyTheMainQueue(view); }
    bool RunMainWhileWaiting(const std::function<bool()>& done) {
        return zqe_test::Eventually(
            [&] {
                Dispatch_DrainMainQueue();
                return done();
            },
            seconds(30));
    }
    // While a help screen loads: every spinner stands below `nc`'s navigation bar, and the
    // bar is drawn as without one (not dimmed). The bar's Back button, or null when none
    // shows.
    std::shared_ptr<UIButton> BackButtonBesideSpinner(const std::shared_ptr<UINavigationController>& nc) {
        auto bar = nc->navigationBar();
        const CGRect barFrame = this->OnScreen(bar);
        for (auto& loading : this->h_.template viewsOfClass<QXLoadingView>())
            EXPECT_GE(this->OnScreen(loading).origin.y, CGRectGetMaxY(barFrame)) << "the spinner covers the navigation bar";
        // Near the bar's right end, in the screen's pixels (the screen stays portrait while
        // the interface turns), the same with the spinners as with them hidden.
        const CGPoint inBar = bar->window()->convertPoint_toView(
            bar->convertPoint_toView(CGPointMake(bar->bounds().size.width - 4, bar->bounds().size.height / 2), nullptr),
            nullptr);
        auto brightness = [&] {
            const Snapshot shot = this->h_.snapshot();
            return shot.redAt(inBar) + shot.greenAt(inBar) + shot.blueAt(inBar);
        };
        const int shown = brightness();
        const auto spinners = this->h_.template viewsOfClass<QXLoadingView>();
        for (auto& loading : spinners) loading->setHidden(true);
        const int bare = brightness();
        for (auto& loading : spinners) loading->setHidden(false);
        EXPECT_NEAR(shown, bare, 15) << "the bar is dimmed";
        auto back = bar->backButton();
        return back && back->window() ? back : nullptr;
    }
    // With ZQE_SHELL_KEEP_SHOTS set, the screen as the user sees it now, as `name`.png.
    void Picture(const std::string& name) const {
        if (const char* keep = std::getenv("ZQE_SHELL_KEEP_SHOTS"))
            this->h_.snapshot().writePNG(std::string(keep) + "/" + name + ".png");
    }

    zqe_faq::FaqService faq_;
};

// Two topics of the photo app's department, the second's title longer than its row.
constexpr const char* kTwoTopicsReply = R"({"intStatus": 0, "Data": [
    {"DeptID": 20, "CategoryID": 7, "faqID": "a", "Title": "Sharing an album", "content": "", "LinkURL": "http://faq.test/share", "DeptName": "Photo", "CategoryName": "Albums", "DeptPic": "", "categoryPic": ""},
    {"DeptID": 20, "CategoryID": 7, "faqID": "b", "Title": "Why do the photos I took on my camera while I was travelling abroad without a network not show up in the Photrail list once I am back home on my own Wi-Fi network again?", "content": "", "LinkURL": "http://faq.test/photrail", "DeptName": "Photo", "CategoryName": "Photrail", "DeptPic": "", "categoryPic": ""}]})";

class HelpListTest : public HelpTestOn<PhoneSettingsTest> {};

TEST_F(HelpListTest, ThePhotoAppAsksDepartment20AndListsItsTopics) {
    faq_.SetReply("deptfaq", R"({"intStatus": 0, "Data": [
        {"DeptID": 20, "CategoryID": 7, "faqID": "a", "Title": "Sharing an album", "content": "", "LinkURL": "http://faq.test/share album", "DeptName": "Photo", "CategoryName": "Albums", "DeptPic": "", "categoryPic": ""},
        {"DeptID": 20, "CategoryID": 7, "faqID": "b", "Title": "Turning Photrail on", "content": "", "LinkURL": "http://faq.test/photrail", "DeptName": "Photo", "CategoryName": "Photrail", "DeptPic": "", "categoryPic": ""}]})");
    auto help = Help();
    auto nc = Show(h_, help);
    ASSERT_TRUE(SettleUntil([&] { return help->itemList.size() == 2 && !LoadingViewShown(); }));
    auto requests = DeptRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].target.find("deptId=20"), std::string::npos) << requests[0].target;
    EXPECT_FALSE(Alert());

    auto table = help->tableView.lock();
    auto first = table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(0, 0));
    auto second = table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(1, 0));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->textLabel()->text(), "Sharing an album");
    EXPECT_EQ(second->textLabel()->text(), "Turning Photrail on");
    EXPECT_EQ(OnScreen(second).origin.y - OnScreen(first).origin.y, 55);

    // A topic opens its page, the blank of its address escaped.
    h_.tap(first);
    ASSERT_TRUE(SettleUntil([&] { return nc->viewControllers().size() == 2; }));
    auto page = std::dynamic_pointer_cast<QXHelpWebViewController>(nc->topViewController());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->title(), "Sharing an album");
    ASSERT_TRUE(page->onlineURL());
    EXPECT_EQ(page->onlineURL()->absoluteString(), "http://faq.test/share%20album");
    auto web = page->webView.lock();
    ASSERT_TRUE(web);
    auto* recorder = UIWebViewRecorder::of(*web);
    ASSERT_NE(recorder, nullptr);
    ASSERT_FALSE(recorder->calls().empty());
    EXPECT_EQ(recorder->calls().front(), "load http://faq.test/share%20album");

    // Coming back fetches the list again.
    ASSERT_TRUE(h_.advance(1.0));  // past the push
    nc->popViewControllerAnimated(false);
    ASSERT_TRUE(SettleUntil([&] { return DeptRequests().size() == 2; }));
    ASSERT_TRUE(SettleUntil([&] { return !LoadingViewShown(); })) << help->itemList.size();
    EXPECT_EQ(help->itemList.size(), 2u);
}

TEST_F(HelpListTest, ANonZeroStatusShowsTheReportAlert) {
    faq_.SetReply("deptfaq", R"({"intStatus": 3, "Data": []})");
    std::atomic<int> uploads{0};
    auto token = NSNotificationCenter::defaultCenter().addObserverForName_object_queue_usingBlock(
        "QXNotificationSendFeedbackClicked", nullptr, nullptr, [&](const NSNotification&) { ++uploads; });
    auto help = Help();
    Show(h_, help);
    ASSERT_TRUE(SettleUntil([&] { return Alert() != nullptr && !LoadingViewShown(); }));
    EXPECT_TRUE(help->itemList.empty());
    EXPECT_EQ(Alert()->title(), NSLocalizedStringFromTable("STRING_REPORT_ISSUE_TITLE", "SignIn", ""));
    EXPECT_EQ(Alert()->message(), NSLocalizedStringFromTable("STRING_REPORT_ISSUE", "SignIn", ""));
    EXPECT_EQ(Alert()->buttonTitleAtIndex(0), "Report");
    EXPECT_EQ(Alert()->buttonTitleAtIndex(1), "Close");
    // "Close" only dismisses.
    ASSERT_TRUE(SettleUntil([&] { return Alert() && Alert()->isVisible() && !QXAlertView::isAnimating(); }));
    auto close = h_.button("Close");
    ASSERT_TRUE(close);
    h_.tap(close);
    ASSERT_TRUE(SettleUntil([&] { return Alert() == nullptr; }));
    EXPECT_EQ(uploads.load(), 0);
    NSNotificationCenter::defaultCenter().removeObserver(token.get());
}

// No answer from the help service (it cannot be reached, or its reply cannot be read):
// the list shows the help pages that come with the app, each row titled and drawn, and a
// row opens its page; no alert, as no service spoke.
TEST_F(HelpListTest, WithoutAnAnswerTheListShowsTheAppsOwnPagesAndNoAlert) {
    const struct {
        const char* name;
        bool reachable;  // else nothing listens at the address
    } cases[] = {{"an unreadable reply", true}, {"no service", false}};
    const NSArray pages = QXFAQClient("", QXServiceTypePhoto).getOfflineCatagory();
    ASSERT_EQ(pages.size(), 3u) << "the app's own help pages";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        faq_.SetReply("deptfaq", "not json");
        // Port 1 on the loopback: refused at once.
        QXPSettingsLinks::setFAQBaseAddress(c.reachable ? faq_.BaseAddress() : "http://127.0.0.1:1/api/onlinefaq");
        auto help = Help();
        auto nc = Show(h_, help);
        ASSERT_TRUE(SettleUntil([&] { return help->itemList.size() == pages.size() && !LoadingViewShown(); }));
        EXPECT_FALSE(Alert());
        auto table = help->tableView.lock();
        const Snapshot shot = h_.snapshot();
        for (size_t i = 0; i < pages.size(); ++i) {
            auto cell = table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(static_cast<int>(i), 0));
            ASSERT_TRUE(cell) << i;
            EXPECT_EQ(cell->textLabel()->text(), pages[i]["Title"].stringValue());
            EXPECT_FALSE(cell->textLabel()->text().empty()) << i;
            const CGRect text = cell->textLabel()->convertRect_toView(cell->textLabel()->bounds(), nullptr);
            EXPECT_GT(shot.fractionDifferent(text, shot.pixelAtPoint(CGPointMake(text.origin.x + 1, text.origin.y + 1)),
                                             60),
                      0.01)
                << "row " << i << " shows no text";
        }
        h_.tap(table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(0, 0)));
        ASSERT_TRUE(SettleUntil([&] { return nc->viewControllers().size() == 2; }));
        auto page = std::dynamic_pointer_cast<QXHelpWebViewController>(nc->topViewController());
        ASSERT_TRUE(page && page->onlineURL());
        EXPECT_EQ(page->onlineURL()->path(), std::filesystem::canonical(pages[0]["LinkURL"].stringValue()).string());
        ASSERT_TRUE(h_.advance(1.0));  // past the push
        window_->setRootViewController(nullptr);
        ASSERT_TRUE(h_.settle());
    }
}

TEST_F(HelpListTest, MobileNetworkNotAllowedListsTheOfflineTopics) {
    Reachability_FeedSnapshot(Mobile());
    NSUserDefaults::standardUserDefaults().setBool_forKey(false, keyUseMobileNetwork);
    EXPECT_FALSE(QXHelpViewController::canUseNetWork());
    auto help = Help();
    Show(h_, help);
    ASSERT_TRUE(h_.settle());
    EXPECT_FALSE(LoadingViewShown());
    EXPECT_TRUE(DeptRequests().empty());
    EXPECT_EQ(help->itemList.size(), QXFAQClient("", QXServiceTypePhoto).getOfflineCatagory().size());

    NSUserDefaults::standardUserDefaults().setBool_forKey(true, keyUseMobileNetwork);
    EXPECT_TRUE(QXHelpViewController::canUseNetWork());
}

// The FAQ service comes over plain HTTP: a topic it lists opens only a web address,
// never a file of the device, whatever its "LinkURL" says.
TEST_F(HelpListTest, AnOnlineTopicNamingAFileOpensNothing) {
    faq_.SetReply("deptfaq", R"({"intStatus": 0, "Data": [
        {"DeptID": 20, "CategoryID": 7, "faqID": "a", "Title": "Passwords", "content": "", "LinkURL": "/etc/passwd", "DeptName": "Photo", "CategoryName": "x", "DeptPic": "", "categoryPic": ""},
        {"DeptID": 20, "CategoryID": 7, "faqID": "b", "Title": "Keys", "content": "", "LinkURL": "file:///etc/passwd", "DeptName": "Photo", "CategoryName": "x", "DeptPic": "", "categoryPic": ""}]})");
    auto help = Help();
    auto nc = Show(h_, help);
    ASSERT_TRUE(SettleUntil([&] { return help->itemList.size() == 2 && !LoadingViewShown(); }));
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        auto cell = help->tableView.lock()->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(row, 0));
        ASSERT_TRUE(cell);
        h_.tap(cell);
        ASSERT_TRUE(SettleUntil([&] { return nc->viewControllers().size() == 2; }));
        auto page = std::dynamic_pointer_cast<QXHelpWebViewController>(nc->topViewController());
        ASSERT_TRUE(page);
        // No address: the page's web view is given nothing to load.
        EXPECT_FALSE(page->onlineURL()) << page->onlineURL()->absoluteString();
        ASSERT_TRUE(h_.advance(1.0));
        nc->popViewControllerAnimated(false);
        ASSERT_TRUE(SettleUntil([&] { return nc->viewControllers().size() == 1 && !LoadingViewShown(); }));
    }
}

// Each way the help service fails to answer, met from the settings: the help shows the
// app's own pages, no spinner stays and no report is offered (no service spoke); back in
// the settings and into the help again once the service answers, its topics are listed.
TEST_F(HelpListTest, EachFailureOfTheServiceListsTheAppsPagesAndTheNextVisitTheTopics) {
    auto failing = [](int status, std::string body) { return fake::HttpReply::Text(status, std::move(body)); };
    struct Case {
        const char* name;
        fake::HttpReply reply;
    };
    std::vector<Case> cases = {{"500", failing(500, "Error: internal")},
                               {"503", failing(503, "busy")},
                               {"dropped", {}},
                               {"cut", failing(200, kTwoTopicsReply)},
                               {"garbled", failing(200, std::string("\xff\xfe{\"intStatus\"\x80: 0}"))}};
    cases[2].reply.dropConnection = true;
    cases[3].reply.cutAfter = 40;
    const size_t pages = QXFAQClient("", QXServiceTypePhoto).getOfflineCatagory().size();
    auto settings = QXPSettingScreen::init();
    auto nc = Show(h_, settings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        faq_.SetFault("deptfaq", c.reply);
        settings->callHelp();
        auto help = std::dynamic_pointer_cast<QXHelpViewController>(nc->topViewController());
        ASSERT_TRUE(help);
        ASSERT_TRUE(SettleUntil([&] { return help->itemList.size() == pages && !LoadingViewShown(); }));
        EXPECT_TRUE(help->itemListIsOffline);
        EXPECT_FALSE(Alert());
        ASSERT_TRUE(h_.advance(1.0));  // past the push
        Picture(std::string("phone_help_") + c.name);
        nc->popViewControllerAnimated(false);
        ASSERT_TRUE(h_.settle());

        faq_.SetFault("deptfaq", std::nullopt);
        faq_.SetReply("deptfaq", kTwoTopicsReply);
        settings->callHelp();
        help = std::dynamic_pointer_cast<QXHelpViewController>(nc->topViewController());
        ASSERT_TRUE(help);
        ASSERT_TRUE(SettleUntil([&] { return help->itemList.size() == 2 && !LoadingViewShown(); }));
        EXPECT_FALSE(help->itemListIsOffline);
        EXPECT_FALSE(Alert());
        ASSERT_TRUE(h_.advance(1.0));
        Picture(std::string("phone_help_after_") + c.name);
        nc->popViewControllerAnimated(false);
        ASSERT_TRUE(h_.settle());
    }
}

// The tab taken back to its root while the help list still loads (as a sign-out does to
// the screens above a tab's root): the list's spinner goes with it instead of covering
// the tab's root for good, and the late answer offers no report there.
TEST_F(HelpListTest, TheListTakenAwayWhileItLoadsTakesItsSpinnerWithIt) {
    auto root = std::make_shared<UIViewController>();
    auto nc = Show(h_, root);
    auto settings = QXPSettingScreen::init();
    nc->pushViewController_animated(settings, false);
    ASSERT_TRUE(h_.settle());
    faq_.SetReply("deptfaq", R"({"intStatus": 3, "Data": []})");
    faq_.HoldReplies(true);
    nc->pushViewController_animated(Help(), false);
    ASSERT_TRUE(RunMainWhileWaiting([&] { return faq_.HeldRequests() == 1 && LoadingViewShown(); }));
    Picture("phone_help_loading");

    nc->popToRootViewControllerAnimated(false);
    Dispatch_DrainMainQueue();
    ASSERT_EQ(nc->topViewController(), root);
    faq_.HoldReplies(false);
    ASSERT_TRUE(h_.settle());
    Picture("phone_help_taken_away");
    EXPECT_FALSE(LoadingViewShown()) << "the help's spinner covers the tab";
    EXPECT_FALSE(Alert());
}

// On the phone, Help opened from the settings while the help service is slow to answer
// (then answering with a failure): the spinner leaves the navigation bar to be seen and
// used, Back takes the user to the settings at once, the spinner goes with the list and
// the late answer offers no report over the settings.
TEST_F(HelpListTest, BackLeavesTheListWhileItsTopicsLoad) {
    auto settings = QXPSettingScreen::init();
    auto nc = Show(h_, settings);
    faq_.SetReply("deptfaq", R"({"intStatus": 3, "Data": []})");
    faq_.HoldReplies(true);
    settings->callHelp();
    std::weak_ptr<QXHelpViewController> help = std::dynamic_pointer_cast<QXHelpViewController>(nc->topViewController());
    ASSERT_TRUE(help.lock());
    ASSERT_TRUE(RunMainWhileWaiting([&] { return faq_.HeldRequests() == 1 && LoadingViewShown(); }));
    // Past the push (the waiting request no longer holds the clock back).
    ASSERT_TRUE(h_.advance(1.0));
    Picture("phone_help_loading_bar");

    auto back = BackButtonBesideSpinner(nc);
    ASSERT_TRUE(back);

    TapWhileWaiting(back);
    ASSERT_TRUE(RunMainWhileWaiting([&] { return nc->topViewController() == settings; }))
        << "Back takes no touch while the list loads";
    EXPECT_FALSE(LoadingViewShown()) << "the help's spinner stays over the settings";

    // The late answer, a failure, while the settings show.
    faq_.HoldReplies(false);
    ASSERT_TRUE(SettleUntil([&] { return faq_.HeldRequests() == 0 && !help.lock(); })) << "the list stays behind";
    ASSERT_TRUE(h_.advance(1.0));
    Picture("phone_help_back_while_loading");
    EXPECT_EQ(nc->topViewController(), settings);
    EXPECT_EQ(nc->viewControllers().size(), 1u);
    EXPECT_FALSE(LoadingViewShown());
    EXPECT_FALSE(Alert()) << "a report of the help offered over the settings";
    EXPECT_EQ(DeptRequests().size(), 1u);
}

// On the phone, a topic opened while its page's server is slow to answer: the page's
// spinner leaves the navigation bar to be seen and used, Back takes the user to the list
// at once (which asks for its topics again), and the page goes with its spinner and its
// web view, whose load so ends.
TEST_F(HelpListTest, BackLeavesATopicPageWhileItLoads) {
    ServerPages serverPages;
    ListTopicPage();
    auto settings = QXPSettingScreen::init();
    auto nc = Show(h_, settings);
    settings->callHelp();
    auto help = std::dynamic_pointer_cast<QXHelpViewController>(nc->topViewController());
    ASSERT_TRUE(help);
    ASSERT_TRUE(SettleUntil([&] { return help->itemList.size() == 1 && !LoadingViewShown(); }));
    ASSERT_TRUE(h_.advance(1.0));  // past the push

    const std::weak_ptr<QXHelpWebViewController> topic = OpenTopicWhileItsPageWaits(nc, *help);
    ASSERT_TRUE(topic.lock());
    const std::weak_ptr<UIWebView> web = topic.lock()->webView;
    Picture("phone_help_topic_loading");

    auto back = BackButtonBesideSpinner(nc);
    ASSERT_TRUE(back);

    TapWhileWaiting(back);
    ASSERT_TRUE(RunMainWhileWaiting([&] { return nc->topViewController() == help; }))
        << "Back takes no touch while the page loads";
    // Only the list's own spinner may show now (it asks for its topics again).
    for (auto& loading : h_.viewsOfClass<QXLoadingView>())
        EXPECT_TRUE(loading->isDescendantOfView(help->view().get())) << "the page's spinner stays over the list";

    ASSERT_TRUE(PageGoneOnceAnswered(topic, web, *help));
    ASSERT_TRUE(h_.advance(1.0));
    Picture("phone_help_back_from_loading_topic");
    EXPECT_EQ(nc->topViewController(), help);
    EXPECT_FALSE(Alert());
    EXPECT_EQ(PageRequests(), 1u);
    EXPECT_EQ(DeptRequests().size(), 2u);
}

using TabletHelpTest = HelpTestOn<TabletSettingsTest>;

// On the tablet, a topic opened from the help pane while its page's server is slow to
// answer: the page stands over the whole settings with the settings' navigation bar shown,
// and its spinner leaves that bar to be seen and used; Back takes the user to the
// settings at once (the bar hidden again), and the page goes with its spinner and its web
// view, whose load so ends.
TEST_F(TabletHelpTest, BackLeavesATopicPageWhileItLoads) {
    ServerPages serverPages;
    ListTopicPage();
    auto settings = QXPSettingViewControllerForIPad::init();
    settings->setTitleString("Photos");
    auto nc = Show(h_, settings);
    h_.rotate(UIInterfaceOrientationLandscapeLeft);
    ASSERT_TRUE(h_.advance(1.0));  // past the rotation's animation
    auto master = settings->masterView.lock();
    ASSERT_TRUE(master);
    h_.tap(master->tableView.lock()->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(3, 0)));
    auto help = settings->helpViewContrller;
    ASSERT_TRUE(SettleUntil([&] { return help->itemList.size() == 1 && !LoadingViewShown(); }));
    ASSERT_TRUE(nc->isNavigationBarHidden());

    const std::weak_ptr<QXHelpWebViewController> topic = OpenTopicWhileItsPageWaits(nc, *help);
    ASSERT_TRUE(topic.lock());
    const std::weak_ptr<UIWebView> web = topic.lock()->webView;
    EXPECT_FALSE(nc->isNavigationBarHidden());
    Picture("tablet_help_topic_loading");

    auto back = BackButtonBesideSpinner(nc);
    ASSERT_TRUE(back);

    TapWhileWaiting(back);
    ASSERT_TRUE(RunMainWhileWaiting([&] { return nc->topViewController() == settings; }))
        << "Back takes no touch while the page loads";
    EXPECT_TRUE(nc->isNavigationBarHidden());

    ASSERT_TRUE(PageGoneOnceAnswered(topic, web, *help));
    ASSERT_TRUE(h_.advance(1.0));
    Picture("tablet_help_back_from_loading_topic");
    EXPECT_EQ(nc->topViewController(), settings);
    EXPECT_FALSE(Alert());
    EXPECT_EQ(PageRequests(), 1u);
}

// The tablet's help pane left for the general page while its list still loads (the help
// service slow to answer, then answering with a failure): the spinner goes with the pane,
// the general page takes touches, and the late answer offers no report over it. The pane
// chosen again asks anew and tells its failure there; once the service answers, the next
// visit lists the topics.
TEST_F(TabletHelpTest, LeavingTheHelpPaneWhileItsListLoadsLeavesNoSpinnerOrReportBehind) {
    auto settings = QXPSettingViewControllerForIPad::init();
    Show(h_, settings);
    auto master = settings->masterView.lock();
    ASSERT_TRUE(master);
    auto entries = master->tableView.lock();
    auto entry = [&](int row) { return entries->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(row, 0)); };
    auto help = settings->helpViewContrller;
    auto general = settings->generalPage;
    auto detail = settings->detailViewNavigationController.lock();
    ASSERT_TRUE(detail);

    faq_.SetReply("deptfaq", R"({"intStatus": 3, "Data": []})");
    faq_.HoldReplies(true);
    TapWhileWaiting(entry(3));
    ASSERT_TRUE(RunMainWhileWaiting([&] { return faq_.HeldRequests() == 1 && LoadingViewShown(); }));
    Picture("tablet_help_loading");

    TapWhileWaiting(entry(1));
    ASSERT_TRUE(RunMainWhileWaiting([&] { return detail->topViewController() == general; }));
    Picture("tablet_help_left_while_loading");
    EXPECT_FALSE(LoadingViewShown()) << "the help's spinner stays over the general page";
    auto mobile = general->mobileNetworkDownloadingSwitch.lock();
    ASSERT_TRUE(mobile);
    const bool before = mobile->isOn();
    TapWhileWaiting(mobile);
    EXPECT_NE(mobile->isOn(), before) << "the general page takes no touch";

    // The late answer, a failure, while the general page shows.
    faq_.HoldReplies(false);
    ASSERT_TRUE(h_.settle());
    EXPECT_EQ(detail->topViewController(), general);
    EXPECT_FALSE(LoadingViewShown());
    EXPECT_FALSE(Alert()) << "a report of the help offered over the general page";
    Picture("tablet_help_late_answer");

    // Chosen again, the help asks anew and tells its failure.
    h_.tap(entry(3));
    ASSERT_TRUE(SettleUntil([&] { return Alert() != nullptr && !LoadingViewShown(); }));
    EXPECT_EQ(DeptRequests().size(), 2u);
    EXPECT_EQ(Alert()->title(), NSLocalizedStringFromTable("STRING_REPORT_ISSUE_TITLE", "SignIn", ""));
    ASSERT_TRUE(SettleUntil([&] { return Alert() && Alert()->isVisible() && !QXAlertView::isAnimating(); }));
    Picture("tablet_help_failed");
    auto close = h_.button("Close");
    ASSERT_TRUE(close);
    h_.tap(close);
    ASSERT_TRUE(SettleUntil([&] { return Alert() == nullptr; }));

    // The service answers again: the next visit lists its topics, the long title in its
    // row.
    faq_.SetReply("deptfaq", kTwoTopicsReply);
    h_.tap(entry(1));
    h_.tap(entry(3));
    ASSERT_TRUE(SettleUntil([&] { return help->itemList.size() == 2 && !LoadingViewShown(); }));
    EXPECT_FALSE(Alert());
    auto table = help->tableView.lock();
    auto longRow = table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(1, 0));
    ASSERT_TRUE(longRow);
    EXPECT_TRUE(CGRectContainsRect(OnScreen(longRow), OnScreen(longRow->textLabel())));
    Picture("tablet_help_listed");
}

TEST(HelpTopicTest, OnlineTopicsOpenWebAddressesAndOfflineOnesOnlyTheAppsPages) {
    zqe_test::TempDir bundle("help_topics");
    const std::string page = bundle.sub("9901001-iOS-ENG.html");
    ASSERT_TRUE(zqe_test::WriteFile(page, "<html></html>"));
    // A link among the resources that leads out of them.
    ASSERT_EQ(::symlink("/etc/passwd", bundle.sub("out.html").c_str()), 0);
    NSBundle_SetMainBundlePath(bundle.path());
    struct Restore {
        ~Restore() { NSBundle_SetMainBundlePath(""); }
    } restore;
    const std::string resources = NSBundle::mainBundle().resourcePath();
    const std::string opened = NSURL::fileURLWithPath(std::filesystem::canonical(page).string()).absoluteString();
    struct Case {
        std::string link;
        bool offline;
        std::optional<std::string> opened;
    };
    const std::vector<Case> cases = {
        {"http://faq.test/a b", false, "http://faq.test/a%20b"},
        {"https://faq.test/x", false, "https://faq.test/x"},
        {"/etc/passwd", false, std::nullopt},
        {"file:///etc/passwd", false, std::nullopt},
        {"javascript:alert(1)", false, std::nullopt},
        {page, false, std::nullopt},
        {page, true, opened},
        {NSURL::fileURLWithPath(page).absoluteString(), true, opened},
        {"/etc/passwd", true, std::nullopt},
        {resources + "/../../../../../../etc/passwd", true, std::nullopt},
        {bundle.sub("out.html"), true, std::nullopt},
        {resources, true, std::nullopt},
        {"http://faq.test/x", true, std::nullopt},
        {"", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link + (c.offline ? " (offline)" : " (online)"));
        const auto url = QXHelpViewController::topicURL(c.link, c.offline);
        EXPECT_EQ(url ? std::optional<std::string>(url->absoluteString()) : std::nullopt, c.opened);
    }
}

TEST(HelpDepartmentTest, EachServiceTypeHasItsDepartment) {
    const std::pair<int, int> table[] = {{0, 40}, {1, 20}, {2, 31}, {3, 35}, {4, 50}, {5, 60}, {6, 10}, {-1, 10}};
    for (const auto& [service, dept] : table) EXPECT_EQ(QXHelpDepartmentIdForServiceType(service), dept) << service;
}

}  // namespace
