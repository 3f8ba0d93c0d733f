// The app's update check against the daemon in process and the loopback cloud: an update
// published through the control interface is found and offered; exit leaves through the
// platform's terminate after the daemon's bounded stop and the defaults' write (past the
// bound too); install opens only a web address; skipping with the box ticked stores the
// version; without a usable network the check waits for the first power-mode change
// other than 1 and runs then, once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/QXPAppLog.h"
#include "cloud/QXCCDICommander.h"
#include "cloud/QXCCDIDaemonPort.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "manager_flow_fixture.h"
#include "net/Reachability.h"
#include "screens/QXPMenuHandler.h"
#include "shell/QXPAppDelegate.h"
#include "shell/QXPSettingScreen.h"
#include "shell_flow_support.h"
#include "shell/QXSoftwareUpdateManager.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "uikit/UIApplication.h"
#include "uikit_testing/UITestHarness.h"

namespace {

using json = nlohmann::ordered_json;
using shell_test::Mobile;
using shell_test::NoNetwork;
using shell_test::WiFi;

// The daemon's own port, with the update checks counted and, on request, the stop's wait
// reported as past its bound (the daemon still stops; only the answer is late).
class CountingPort : public CCDIDaemonPort {
public:
    std::atomic<int> checks{0}, shutdowns{0}, waits{0};
    std::atomic<bool> stopPastBound{false};
    int SWUpdateCheck(const ccd::SWUpdateCheckInput& in, ccd::SWUpdateCheckOutput& out) override {
        ++checks;
        return CCDIDaemonPort::SWUpdateCheck(in, out);
    }
    int shutdown() override {
        ++shutdowns;
        return CCDIDaemonPort::shutdown();
    }
    bool waitForExitFor(int boundMs) override {
        ++waits;
        const bool ended = CCDIDaemonPort::waitForExitFor(boundMs);
        return stopPastBound ? false : ended;
    }
};

std::string Base64(const std::string& bytes) {
    static const char* const kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kDigits[(n >> s) & 63];
    }
    if (i + 1 == bytes.size()) {
        const uint32_t n = uint8_t(bytes[i]) << 16;
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += kDigits[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

class UpdateFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    void SetUp() override {
        ManagerFlowTest::SetUp();
        if (HasFatalFailure()) return;
        Clock::useReal();
        ASSERT_TRUE(h_.launch());
        window_ = h_.makeWindow();
        NSSandbox_SetTemporaryDirectory(tmp_.path());
        Reachability_UseScriptedFeed(true);
        Reachability_FeedSnapshot(WiFi());
        port_ = std::make_shared<CountingPort>();
        cloud_ = NewManager(port_);
        ASSERT_EQ(cloud_->startService(QXServiceTypePhoto), 0);
        update_ = QXSoftwareUpdateManager::sharedInstance();
        update_->resetForTesting();
        update_->setCcdManager(cloud_);
        UIApplication::sharedApplication().setURLOpener([this](const std::string& url) {
            std::lock_guard<std::mutex> lock(mutex_);
            opened_.push_back(url);
            return true;
        });
    }
    void TearDown() override {
        if (update_) {
            if (auto t = update_->thread()) {
                EXPECT_TRUE(Until([&] { return t->isFinished(); }));
            }
        }
        h_.settle();
        QXAlertView::resetClassStateForTesting();
        if (update_) update_->resetForTesting();
        UIApplication::sharedApplication().setURLOpener(nullptr);
        Reachability_UseScriptedFeed(false);
        NSUserDefaults::standardUserDefaults().removeObjectForKey(QXSUM_SKIPPED_VERSION);
        cloud_.reset();
        NSSandbox_SetTemporaryDirectory("");
        ManagerFlowTest::TearDown();
    }
    // Runs the main queue until `done` holds, within 60 s of real time.
    bool Until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            h_.advance(0.02);
            std::this_thread::yield();
        }
        return true;
    }
    // Publishes version `version` of the app with `minimum` as the lowest version that
    // may go on running (the app is "2.0"), its package naming `address`. The app names
    // itself to the daemon as its client too, so the client's minimum is the same.
    void Publish(const std::string& version, const std::string& minimum, const std::string& address) {
        const json title = {{"title_id", "0001000f00000001"}, {"version", 2},
                            {"app_guid", QXPAppDelegate::kUpdateServiceProductId}, {"app_version", version},
                            {"app_min_version", minimum}, {"ccd_min_version", minimum},
                            {"app_message", version}, {"files", {{"package.txt", Base64(address)}}}};
        ASSERT_TRUE(app().PublishUpdate(title));
    }
    // The result alert once it is on screen.
    QXAlertViewPtr ShownAlert() {
        QXAlertViewPtr shown;
        Until([&] {
            shown = QXAlertView::currentAlertView();
            return shown && shown->isVisible() && !QXAlertView::isAnimating();
        });
        return shown;
    }
    void Press(const std::string& title) {
        auto button = h_.button(title);
        ASSERT_TRUE(button) << title;
        h_.tap(button);
    }
    std::string Logs() { return shell_test::AppLogText(); }
    std::vector<std::string> Opened() {
        std::lock_guard<std::mutex> lock(mutex_);
        return opened_;
    }

    zqe_test::TempDir tmp_{"update_flow"};
    UITestHarness h_{UIUserInterfaceIdiomPad, CGSizeMake(1024, 768)};
    UIWindowPtr window_;
    std::shared_ptr<CountingPort> port_;
    std::shared_ptr<QXCCDManager> cloud_;
    std::shared_ptr<QXSoftwareUpdateManager> update_;
    std::mutex mutex_;
    std::vector<std::string> opened_;
};

// Exit stops the daemon with the bounded wait, writes the defaults and leaves through
// terminate; past the bound it logs and leaves the same way.
class UpdateExitFlowTest : public UpdateFlowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UpdateExitFlowTest, ACriticalUpdateBlocksWithItsAlertAndExitLeavesThroughTerminate) {
    const bool pastBound = GetParam();
    port_->stopPastBound = pastBound;
    ASSERT_NO_FATAL_FAILURE(Publish("3.0", "2.5", "https://apps.example.test/photo-3.0"));

    EXPECT_EQ(update_->getSoftwareUpdateForGUID(QXPAppDelegate::kUpdateServiceProductId), QXSoftwareUpdateManager::kCriticalUpdate);
    EXPECT_EQ(update_->latestVersion(), "3.0");
    EXPECT_TRUE(update_->hasChecked());
    auto alert = ShownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "STRING_NEW_UPDATES_FOUND");
    EXPECT_EQ(alert->message(), "STRING_CRITICAL_UPDATE_MSG");
    EXPECT_EQ(alert->buttonTitleAtIndex(0), "STRING_EXIT");
    EXPECT_EQ(alert->buttonTitleAtIndex(1), "STRING_INSTALL");
    EXPECT_EQ(update_->alertView(), alert);

    // A value set just before the exit must be on disk afterwards.
    NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
    defaults.setObject_forKey("kept-at-exit", "UpdateFlowProbe");
    const int shutdownsBefore = port_->shutdowns.load();
    ASSERT_NO_FATAL_FAILURE(Press("STRING_EXIT"));
    ASSERT_TRUE(Until([] { return UIApplication::sharedApplication().isTerminated(); }));
    // (The cloud manager's own will-terminate handler may stop it once more.)
    EXPECT_GE(port_->shutdowns.load(), shutdownsBefore + 1);
    EXPECT_GE(port_->waits.load(), 1);
    std::ifstream file(defaults.path(), std::ios::binary);
    std::ostringstream stored;
    stored << file.rdbuf();
    EXPECT_NE(stored.str().find("kept-at-exit"), std::string::npos) << "the defaults were not written before the exit";
    const std::string logs = Logs();
    EXPECT_NE(logs.find("exit app"), std::string::npos);
    EXPECT_EQ(logs.find("The daemon did not end within") != std::string::npos, pastBound) << logs;
    defaults.removeObjectForKey("UpdateFlowProbe");
}

INSTANTIATE_TEST_SUITE_P(StopWithinAndPastTheBound, UpdateExitFlowTest, ::testing::Bool());

// Install opens the package's address only when it is a web address, and hands it to the
// platform's opener exactly as it stands (one argument, never through a shell).
struct InstallCase {
    const char* name;
    const char* address;
    bool opened;
};
void PrintTo(const InstallCase& c, std::ostream* out) { *out << c.address; }
class UpdateInstallFlowTest : public UpdateFlowTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(UpdateInstallFlowTest, InstallOpensOnlyAWebAddress) {
    const InstallCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Publish("3.0", "2.5", c.address));
    ASSERT_EQ(update_->getSoftwareUpdateForGUID(QXPAppDelegate::kUpdateServiceProductId), QXSoftwareUpdateManager::kCriticalUpdate);
    const QXAlertViewPtr answered = ShownAlert();
    ASSERT_TRUE(answered);
    ASSERT_NO_FATAL_FAILURE(Press("STRING_INSTALL"));
    if (c.opened) {
        ASSERT_TRUE(Until([&] { return !Opened().empty(); }));
        EXPECT_EQ(Opened(), std::vector<std::string>{c.address});
    } else {
        ASSERT_TRUE(Until([&] { return Logs().find("Failed to get software update.") != std::string::npos; }));
        h_.settle();
        EXPECT_TRUE(Opened().empty());
    }
    // The answered alert is forgotten; the update is still required and the app still in
    // front, so its alert is up again, whether the address was opened or refused.
    ASSERT_TRUE(Until([&] { return update_->alertView() && update_->alertView() != answered; }));
    EXPECT_EQ(ShownAlert(), update_->alertView());
    EXPECT_EQ(update_->alertView()->message(), "STRING_CRITICAL_UPDATE_MSG");
    EXPECT_FALSE(UIApplication::sharedApplication().isTerminated());
}

INSTANTIATE_TEST_SUITE_P(Addresses, UpdateInstallFlowTest,
                         ::testing::Values(InstallCase{"https", "https://apps.example.test/photo-3.0", true},
                                           InstallCase{"HttpInCapitals", "HTTP://APPS.EXAMPLE.TEST/photo-3.0", true},
                                           InstallCase{"ShellCharacters",
                                                       "https://apps.example.test/p?a=1;touch%20x&b=$(id)|`id`'\"", true},
                                           InstallCase{"file", "file:///etc/passwd", false},
                                           InstallCase{"mailto", "mailto:x@example.test", false},
                                           InstallCase{"NoHost", "https:///photo-3.0", false},
                                           InstallCase{"Blank", "https://apps.example.test/photo 3.0", false},
                                           InstallCase{"CommandAfterANewline", "https://apps.example.test/\nreboot", false}),
                         [](const ::testing::TestParamInfo<InstallCase>& info) { return std::string(info.param.name); });

TEST_F(UpdateFlowTest, SkippingWithTheBoxTickedStoresTheVersionAndTheNextCheckStaysQuiet) {
    ASSERT_NO_FATAL_FAILURE(Publish("3.0", "1.0", "https://apps.example.test/photo-3.0"));
    NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();

    // Skip without the box: nothing stored, the next check offers the version again.
    for (bool tick : {false, true}) {
        SCOPED_TRACE(tick ? "box ticked" : "box not ticked");
        ASSERT_EQ(update_->getSoftwareUpdateForGUID(QXPAppDelegate::kUpdateServiceProductId),
                  QXSoftwareUpdateManager::kOptionalUpdate);
        auto alert = ShownAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->message(), std::string("STRING_OPTIONAL_UPDATE_MSG") + "\n\n\n\n");
        auto box = update_->checkButton();
        ASSERT_TRUE(box) << "the background alert carries the box";
        EXPECT_EQ(box->frame().origin.x, 20);
        EXPECT_EQ(box->frame().size.width, 21);
        EXPECT_EQ(box->frame().size.height, 22);
        EXPECT_TRUE(h_.label("STRING_DONT_REMIND_ME"));
        if (tick) {
            h_.tap(box);
            ASSERT_TRUE(box->isSelected());
        }
        ASSERT_NO_FATAL_FAILURE(Press("STRING_SKIP"));
        ASSERT_TRUE(Until([] { return !QXAlertView::currentAlertView(); }));
        EXPECT_EQ(defaults.stringForKey(QXSUM_SKIPPED_VERSION), tick ? std::optional<std::string>("3.0") : std::nullopt);
    }

    // The skipped version opens no alert at the next check.
    const int checks = port_->checks.load();
    EXPECT_EQ(update_->getSoftwareUpdateForGUID(QXPAppDelegate::kUpdateServiceProductId), QXSoftwareUpdateManager::kOptionalUpdate);
    EXPECT_EQ(port_->checks.load(), checks + 1);
    h_.settle();
    EXPECT_FALSE(QXAlertView::currentAlertView());
    EXPECT_FALSE(update_->alertView());
}

TEST_F(UpdateFlowTest, WithoutNetworkTheCheckWaitsAndRunsOnceOnTheFirstPowerModeOtherThanOne) {
    auto post = [](NSDictionary info) {
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(QXNotificationPowerModeChange, nullptr,
                                                                                   std::move(info));
    };
    NSUserDefaults::standardUserDefaults().setBool_forKey(false, keyUseMobileNetwork);
    for (const NetworkSnapshot& unusable : {NoNetwork(), Mobile()}) {
        Reachability_FeedSnapshot(unusable);
        EXPECT_EQ(update_->getSoftwareUpdateForGUID(QXPAppDelegate::kUpdateServiceProductId), QXSoftwareUpdateManager::kNoUpdate);
        EXPECT_FALSE(update_->hasChecked());
    }
    EXPECT_EQ(port_->checks.load(), 0);
    EXPECT_NE(Logs().find("It's NO_SYNC mode now. Skip checking for updates."), std::string::npos);

    post(NSDictionary{{"powerMode", 2}});  // still no usable network: the deferral stays
    post(NSDictionary{});                  // no mode: logged, the deferral stays
    Reachability_FeedSnapshot(WiFi());
    post(NSDictionary{{"powerMode", 1}});  // no-sync mode
    EXPECT_FALSE(update_->thread());
    EXPECT_FALSE(update_->hasChecked());
    EXPECT_NE(Logs().find("Error. Event power mode change should contains new value of powerMode."), std::string::npos);

    post(NSDictionary{{"powerMode", 3}});
    EXPECT_TRUE(update_->hasChecked());
    auto thread = update_->thread();
    ASSERT_TRUE(thread);
    ASSERT_TRUE(Until([&] { return thread->isFinished(); }));
    EXPECT_EQ(port_->checks.load(), 1);
    EXPECT_EQ(update_->guid(), QXPAppDelegate::kUpdateServiceProductId);

    post(NSDictionary{{"powerMode", 2}});
    post(NSDictionary{{"powerMode", 3}});
    EXPECT_EQ(update_->thread(), thread) << "no second check";
    EXPECT_EQ(port_->checks.load(), 1);
    NSUserDefaults::standardUserDefaults().removeObjectForKey(keyUseMobileNetwork);
}

// The settings' check-for-update row asks the update manager on request, as the app wires
// it: its progress alert, then the answer of the daemon's check, which offers even a
// version skipped before; without a usable network only an alert says so and the daemon
// is not asked.
struct UpdateRowCase {
    const char* name;
    NetworkSnapshot network;
    bool published;       // version 3.0 published (the app is 2.0)
    const char* title;    // the alert's title ("" none)
    const char* message;  // and message
    int checks;           // checks the daemon ran
    const char* answer;   // the button that closes it
};
void PrintTo(const UpdateRowCase& c, std::ostream* out) { *out << c.name; }
// The settings screen as the app wires it, for the check-for-update row.
class UpdateRowTest : public UpdateFlowTest {
protected:
    void TearDown() override {
        screen_.reset();
        QXPSettingsLinks::reset();
        QXPAppDelegate::setSettingScreenFactory(nullptr);
        QXPMenuHandler::setSettingPageMaker(nullptr);
        UpdateFlowTest::TearDown();
    }
    // The settings screen as the app wires it, on screen; its table and the row.
    void ShowRow(std::shared_ptr<UITableView>* table, NSIndexPath* row) {
        QXPSettingsLinks::installForApplication(cloud_);
        screen_ = QXPSettingScreen::init();
        window_->setRootViewController(std::make_shared<UINavigationController>(screen_));
        *table = screen_->tableView.lock();
        ASSERT_TRUE(*table);
        ASSERT_TRUE(Until([&] { return screen_->CheckForUpdateCell->window() != nullptr; }));
        *row = (*table)->indexPathForCell(screen_->CheckForUpdateCell.get());
    }
    std::shared_ptr<QXPSettingScreen> screen_;
};
class UpdateRowFlowTest : public UpdateRowTest, public ::testing::WithParamInterface<UpdateRowCase> {};

TEST_P(UpdateRowFlowTest, TheRowAsksTheDaemonAndAnswersWithItsAlert) {
    const UpdateRowCase c = GetParam();
    if (c.published) {
        ASSERT_NO_FATAL_FAILURE(Publish("3.0", "1.0", "https://apps.example.test/photo-3.0"));
    }
    NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
    defaults.setObject_forKey("3.0", QXSUM_SKIPPED_VERSION);
    defaults.setBool_forKey(false, keyUseMobileNetwork);
    Reachability_FeedSnapshot(c.network);
    std::shared_ptr<UITableView> table;
    NSIndexPath row;
    ASSERT_NO_FATAL_FAILURE(ShowRow(&table, &row));
    ASSERT_EQ(table->cellForRowAtIndexPath(row), screen_->CheckForUpdateCell);

    screen_->tableView_didSelectRowAtIndexPath(table.get(), row);
    QXAlertViewPtr shown;
    ASSERT_TRUE(Until([&] {
        shown = QXAlertView::currentAlertView();
        return shown && shown->isVisible() && !QXAlertView::isAnimating() && shown->title().value_or("") == c.title &&
               shown->message().value_or("") == c.message;
    })) << (shown ? shown->title().value_or("") + " / " + shown->message().value_or("") : std::string("no alert"));
    if (auto t = update_->thread()) {
        ASSERT_TRUE(Until([&] { return t->isFinished(); }));
    }
    EXPECT_EQ(port_->checks.load(), c.checks);
    // The progress alert has gone: the answer is the one alert left.
    ASSERT_NO_FATAL_FAILURE(Press(c.answer));
    EXPECT_TRUE(Until([] { return !QXAlertView::currentAlertView(); }));
    defaults.removeObjectForKey(keyUseMobileNetwork);
}

INSTANTIATE_TEST_SUITE_P(
    Networks, UpdateRowFlowTest,
    ::testing::Values(
        UpdateRowCase{"SkippedVersionOffered", WiFi(), true, "STRING_NEW_UPDATES_FOUND", "STRING_OPTIONAL_UPDATE_MSG", 1,
                      "STRING_SKIP"},
        UpdateRowCase{"NoUpdate", WiFi(), false, "", "STRING_NO_UPDATES_MSG", 1, "STRING_OK"},
        UpdateRowCase{"NoNetwork", NoNetwork(), true, "STRING_NETWORK_LOST", "STRING_NETWORK_LOST_MSG", 0, "STRING_OK"},
        UpdateRowCase{"MobileNotAllowed", Mobile(), true, "STRING_ENABLE_MOBILE", "STRING_ENABLE_MOBILE_MSG", 0,
                      "STRING_OK"}),
    [](const ::testing::TestParamInfo<UpdateRowCase>& info) { return std::string(info.param.name); });

// The row's check when the update service fails: the progress alert goes away and no
// other alert is left, and the row asks again afterwards.
struct ServiceFaultCase {
    const char* name;
    zqe_cloud::Fault fault;
};
void PrintTo(const ServiceFaultCase& c, std::ostream* out) { *out << c.name; }
class UpdateServiceFaultFlowTest : public UpdateRowTest, public ::testing::WithParamInterface<ServiceFaultCase> {};

TEST_P(UpdateServiceFaultFlowTest, TheProgressAlertGoesAndTheRowAsksAgain) {
    const ServiceFaultCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Publish("3.0", "1.0", "https://apps.example.test/photo-3.0"));
    app().Cloud()->InjectFault(c.fault);
    std::shared_ptr<UITableView> table;
    NSIndexPath row;
    ASSERT_NO_FATAL_FAILURE(ShowRow(&table, &row));

    screen_->tableView_didSelectRowAtIndexPath(table.get(), row);
    ASSERT_TRUE(Until([&] { return port_->checks.load() == 1 && update_->thread() && update_->thread()->isFinished(); }));
    EXPECT_TRUE(Until([] { return !QXAlertView::currentAlertView() && !QXAlertView::isAnimating(); }))
        << (QXAlertView::currentAlertView() ? QXAlertView::currentAlertView()->title().value_or("(no title)") : "");
    EXPECT_FALSE(update_->progressView());
    EXPECT_FALSE(update_->alertView());

    // The service answers again: the row's next check offers the version.
    screen_->tableView_didSelectRowAtIndexPath(table.get(), row);
    QXAlertViewPtr shown;
    ASSERT_TRUE(Until([&] {
        shown = QXAlertView::currentAlertView();
        return shown && shown->isVisible() && !QXAlertView::isAnimating() &&
               shown->message().value_or("") == "STRING_OPTIONAL_UPDATE_MSG";
    })) << (shown ? shown->title().value_or("") + " / " + shown->message().value_or("") : std::string("no alert"));
    ASSERT_NO_FATAL_FAILURE(Press("STRING_SKIP"));
    EXPECT_TRUE(Until([] { return !QXAlertView::currentAlertView(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UpdateServiceFaultFlowTest,
    ::testing::Values(ServiceFaultCase{"ServiceError", zqe_cloud::Fault::Error("nus", "GetSystemUpdate", 9001)},
                      ServiceFaultCase{"ConnectionDropped", zqe_cloud::Fault::Drop("nus", "GetSystemUpdate")},
                      ServiceFaultCase{"AnswerCut", zqe_cloud::Fault::Cut("nus", "GetSystemUpdate")}),
    [](const ::testing::TestParamInfo<ServiceFaultCase>& info) { return std::string(info.param.name); });

}  // namespace
