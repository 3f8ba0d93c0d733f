// The delegate's daemon events against the daemon in process and the loopback cloud: the
// sign-out reasons and their effects (the nested reason-less sign-out included), a session
// expired at the cloud, the network status as the routing table and the mobile-network
// preference change, and a critical update that stops the start-up at its alert.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "account/QXAccountLinks.h"
#include "account/QXPasswordChangeAlertView.h"
#include "account/QXSignInViewController.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDICommander.h"
#include "cloud/QXCCDIDaemonPort.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSBundle.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "net/Reachability.h"
#include "shell/QXPAppDelegate.h"
#include "shell/QXSoftwareUpdateManager.h"
#include "../../cloud/tests/tapped_port.h"
#include "shell_flow_support.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"

namespace {

using shell_test::LaunchedAppTest;

// Every post of one notification, with its user info, on any thread.
class PostLog {
public:
    explicit PostLog(const std::string& name) {
        token_ = NSNotificationCenter::defaultCenter().addObserverForName_object_queue_usingBlock(
            name, nullptr, nullptr, [this](const NSNotification& note) {
                std::lock_guard<std::mutex> lock(mutex_);
                posts_.push_back(note.userInfo());
            });
    }
    ~PostLog() { NSNotificationCenter::defaultCenter().removeObserver(token_.get()); }
    std::vector<NSDictionary> Posts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return posts_;
    }
    size_t Count() const { return Posts().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<NSDictionary> posts_;
    NSNotificationCenter::ObserverToken token_;
};

class EventsFlowTest : public LaunchedAppTest {
protected:
    void SetUp() override {
        LaunchedAppTest::SetUp();
        // The sign-out clean-up reaches the process's shared managers, as in the app,
        // where the shared cloud manager stands over the daemon's own port.
        QXCCDManager::setSharedPort(CCDIDaemonPort::shared());
    }
    void TearDown() override {
        if (delegate_ && delegate_->passwordChangeAlertview) delegate_->passwordChangeAlertview->dismissAnimated(false);
        QXPasswordChangeAlertView::resetClassStateForTesting();
        QXAccountLinks::reset();
        QXSoftwareUpdateManager::sharedInstance()->resetForTesting();
        Reachability_UseScriptedFeed(false);
        LaunchedAppTest::TearDown();
    }
    // Signed in and set up, then launched as the app is later: the cached account, the
    // daemon restarted; returns once the set-up closed the launch indicator.
    // The app's manager stands over `port` when given.
    void LaunchSignedIn(std::shared_ptr<CCDIPort> port = nullptr) {
        ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
        userId_ = manager_->userAccount()->userId.load();
        manager_->stopCCD();
        ASSERT_TRUE(manager_->ccdiCommander()->waitForNoPump(30000));
        ASSERT_NO_FATAL_FAILURE(Launch(std::move(port)));
        // The account screens (the password-change alert) ask the app's cloud manager.
        QXAccountLinks::setCloudManager(appManager_);
        ASSERT_TRUE(Until([] { return QXPLoadingActivityAlert::fullViewIndicator() == nullptr; }))
            << "the set-up's completion closes the launch indicator";
        ASSERT_EQ(Presented(), nullptr);
        ASSERT_TRUE(appManager_->isAccountExists());
    }
    UIViewControllerPtr FirstTab() const { return delegate_->tabBarController()->viewControllers().front(); }
    bool SignInShown() const { return std::dynamic_pointer_cast<QXSignInViewController>(Presented()) != nullptr; }
    static QXAlertViewPtr VisibleAlert() {
        auto a = QXAlertView::currentAlertView();
        return a && a->isVisible() ? a : nullptr;
    }
    // The password-change alert stands in a window of its own, outside the alert queue.
    std::shared_ptr<QXPasswordChangeAlertView> VisiblePasswordAlert() const {
        auto a = delegate_ ? delegate_->passwordChangeAlertview : nullptr;
        return a && a->isVisible() ? a : nullptr;
    }
    // The title of the dialog shown (the queue's or the password-change alert), or none.
    std::optional<std::string> ShownAlertTitle() const {
        if (auto p = VisiblePasswordAlert()) return p->title();
        if (auto a = VisibleAlert()) return a->title();
        return std::nullopt;
    }

    uint64_t userId_ = 0;
};

// --- the sign-out reasons --------------------------------------------------------------

struct LogoutCase {
    int reason;             // 0: the post carries none
    bool cleansUp;          // the user's preference keys are wiped
    bool clearsAccount;     // the cloud manager's clearUserData ran (and posted the nested sign-out)
    bool showsSignIn;
    const char* alertTitle; // the dialog shown, or null
};

void PrintTo(const LogoutCase& c, std::ostream* out) { *out << "reason " << c.reason; }

class LogoutReasonFlowTest : public EventsFlowTest, public ::testing::WithParamInterface<LogoutCase> {};

TEST_P(LogoutReasonFlowTest, TheReasonGivesItsTableEffects) {
    const LogoutCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(LaunchSignedIn());
    auto& defaults = NSUserDefaults::standardUserDefaults();
    defaults.setBool_forKey(true, KeyPhotrail);  // one of the user's preference keys
    const auto tabBefore = FirstTab();
    PostLog logouts(QXNotificationUserLogout);

    // The post arrives on a thread of the cloud client, as the event pump's does.
    NSDictionary info{{"userId", static_cast<unsigned long long>(userId_)}};
    if (c.reason != 0) info.setObject_forKey(c.reason, "reason");
    std::thread pump([&] {
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(QXNotificationUserLogout, nullptr,
                                                                                   info);
    });
    pump.join();

    ASSERT_TRUE(Until([&] { return FirstTab() != tabBefore; })) << "the tabs are rebuilt";
    EXPECT_EQ(delegate_->tabBarController()->selectedIndex(), QXPTabEvents);
    if (c.showsSignIn) {
        EXPECT_TRUE(Until([&] { return SignInShown(); }));
    }
    if (c.alertTitle) {
        ASSERT_TRUE(Until([&] { return ShownAlertTitle().has_value(); }));
        EXPECT_EQ(ShownAlertTitle(), std::optional<std::string>(c.alertTitle));
    }
    h_->advance(0.5);
    EXPECT_EQ(SignInShown(), c.showsSignIn);
    if (!c.alertTitle) {
        EXPECT_EQ(VisibleAlert(), nullptr);
    }

    EXPECT_EQ(defaults.objectForKey(KeyPhotrail).isNil(), c.cleansUp);
    const auto posts = logouts.Posts();
    ASSERT_EQ(posts.size(), c.clearsAccount ? 2u : 1u);
    if (c.clearsAccount) {
        // clearUserData's own post (made inside the handler, so heard first here): the
        // user id, no reason; the delegate handles it as reason 0.
        EXPECT_EQ(posts[0]["userId"].unsignedLongLongValue(), userId_);
        EXPECT_TRUE(posts[0]["reason"].isNil());
        EXPECT_EQ(posts[1]["reason"].intValue(), c.reason);
    }
    if (c.reason == 3) {
        EXPECT_FALSE(appManager_->isAccountExists());
        EXPECT_EQ(VisibleAlert(), delegate_->deviceUnlinkedAlertview);
    }
    if (c.reason == 4) {
        auto alert = VisiblePasswordAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(VisibleAlert(), nullptr) << "not through the alert queue";
        EXPECT_EQ(alert->norvelID(), kUser);
        EXPECT_TRUE(appManager_->isAccountExists()) << "no clean-up for an invalid session";
    }
    if (c.reason == 6) {
        // The daemon still holds the account: it is looked up again and recorded.
        const auto stored = defaults.dictionaryForKey(QXUserDefaultKeyAccountInfo);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->objectForKey("userName").stringValue(), kUser);
        EXPECT_EQ(stored->objectForKey("userId").unsignedLongLongValue(), userId_);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, LogoutReasonFlowTest,
    ::testing::Values(LogoutCase{0, true, false, false, nullptr},
                      LogoutCase{3, true, true, true, "Device Unlinked"},
                      LogoutCase{4, false, false, false, "Sign in to NorvelCloud"},
                      LogoutCase{6, true, true, true, nullptr}),
    [](const ::testing::TestParamInfo<LogoutCase>& info) { return "Reason" + std::to_string(info.param.reason); });

// --- a device unlinked while the user signs in again ------------------------------------

// The state letter of thread `tid` of this process ('S' while it sleeps in a wait), or 0.
char ThreadState(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// The daemon's port, holding the next login at its start until `release` holds (bounded).
class HeldLoginPort : public TappedPort {
public:
    HeldLoginPort() : TappedPort(CCDIDaemonPort::shared()) {}
    int Login(const ccd::LoginInput& in, ccd::LoginOutput& out) override {
        if (hold.exchange(false)) {
            held = true;
            EXPECT_TRUE(zqe_test::Eventually(release, std::chrono::seconds(30))) << "the login was never let go";
        }
        return TappedPort::Login(in, out);
    }
    std::atomic<bool> hold{false}, held{false};
    std::function<bool()> release;
};

// The device is unlinked (the daemon signs out with reason 3) while the user signs in again
// at once: the sign-out's clean-up waits for the sign-in and spares it, and the app shows
// what is true: the user signed in, no sign-in screen and no "device unlinked" alert.
TEST_F(EventsFlowTest, ADeviceUnlinkedWhileTheUserSignsInAgainLeavesTheAppSignedIn) {
    auto port = std::make_shared<HeldLoginPort>();
    ASSERT_NO_FATAL_FAILURE(LaunchSignedIn(port));
    const auto tabBefore = FirstTab();
    const auto cleanUps = [] {
        const std::string log = shell_test::AppLogText();
        size_t n = 0;
        for (size_t at = log.find("Remove Photrail thumbnails"); at != std::string::npos;
             at = log.find("Remove Photrail thumbnails", at + 1))
            ++n;
        return n;
    };
    const size_t cleanUpsBefore = cleanUps();
    // The sign-in holds the sign-in turn, stopped at its login, until the sign-out's
    // handler has done the scene clean-up and waits for that turn.
    std::atomic<pid_t> pumpThread{0};
    port->release = [&] {
        const pid_t tid = pumpThread.load();
        return tid != 0 && cleanUps() > cleanUpsBefore && ThreadState(tid) == 'S';
    };
    port->hold = true;
    std::atomic<int> signIn{1};
    std::thread user([&] { signIn = appManager_->signinWithName_andPassword_withAgreement(kUser, kPassword, true); });
    ASSERT_TRUE(zqe_test::Eventually([&] { return port->held.load(); }, std::chrono::seconds(30)));
    std::thread pump([&] {
        pumpThread = static_cast<pid_t>(::syscall(SYS_gettid));
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(
            QXNotificationUserLogout, nullptr,
            NSDictionary{{"userId", static_cast<unsigned long long>(userId_)}, {"reason", 3}});
    });
    user.join();
    pump.join();
    ASSERT_EQ(signIn.load(), 0);
    ASSERT_TRUE(appManager_->isAccountExists()) << "the clean-up did not spare the sign-in";

    ASSERT_TRUE(Until([&] { return FirstTab() != tabBefore; })) << "the tabs are rebuilt";
    h_->advance(1.0);
    if (const char* dir = std::getenv("ZQE_SHELL_PICTURES"))
        h_->interfaceSnapshot().writePNG(std::string(dir) + "/unlinked_while_signing_in.png");
    EXPECT_FALSE(SignInShown()) << "the sign-in screen stands over the signed-in app";
    EXPECT_EQ(ShownAlertTitle(), std::nullopt) << "an alert stands over the signed-in app";
    EXPECT_FALSE(h_->label(NSLocalizedStringFromTable("STRING_DEVICE_IS_UNLINK", "SignIn", "")));
    EXPECT_TRUE(appManager_->isAccountExists());
    EXPECT_EQ(appManager_->userAccount()->userName.get(), kUser);
}

// --- a session expired at the cloud -----------------------------------------------------

TEST_F(EventsFlowTest, ASessionExpiredAtTheCloudSignsTheAppOutAndLeadsToTheSignInScreen) {
    ASSERT_NO_FATAL_FAILURE(LaunchSignedIn());
    PostLog logouts(QXNotificationUserLogout);
    nlohmann::ordered_json answer;
    ASSERT_EQ(app().Control("POST", "/sessions/expire", {{"name", kUser}}, &answer), 200);
    ASSERT_GE(answer["expired"].get<int>(), 1);
    // The daemon finds its session gone and signs out with "session invalid".
    ASSERT_TRUE(Until([&] {
        for (const auto& p : logouts.Posts())
            if (p["reason"].intValue() == 4) return true;
        return false;
    }));
    ASSERT_TRUE(Until([&] { return VisiblePasswordAlert() != nullptr; }));
    auto alert = VisiblePasswordAlert();
    EXPECT_EQ(alert->norvelID(), kUser);
    // The alert's way to the sign-in screen is its sign-out link, which posts the
    // notification; the delegate answers it with the sign-in root.
    ASSERT_TRUE(alert->linkLabel());
    alert->attributedLabel_didSelectLinkWithURL(alert->linkLabel().get(), QXPasswordChangeSignOutAction);
    EXPECT_TRUE(Until([&] { return SignInShown(); })) << "the sign-in root shows";
}

// --- network status -----------------------------------------------------------------------

TEST_F(EventsFlowTest, TheNetworkNotificationFollowsUsabilityNotTheKindOfNetwork) {
    Reachability_UseScriptedFeed(true);
    Reachability_FeedSnapshot(NetworkSnapshot{std::string("wlan0"), true, "wlan"});
    NSUserDefaults::standardUserDefaults().setBool_forKey(true, keyUseMobileNetwork);
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_EQ(QXPGetNetworkStatus(), QXPNetworkStatusWiFi);
    ASSERT_TRUE(QXPCanUseMobileNetwork());
    PostLog changes(QXPNotificationNetworkStatusChange);

    // Wi-Fi to an allowed mobile network: usable before and after, nothing announced.
    Reachability_FeedSnapshot(NetworkSnapshot{std::string("wwan0"), false, "wwan"});
    ASSERT_TRUE(Until([] { return QXPGetNetworkStatus() == QXPNetworkStatusMobileAllowed; }));
    h_->advance(0.3);
    EXPECT_EQ(changes.Count(), 0u);

    // The preference turned off while only the mobile network is there: announced once.
    NSUserDefaults::standardUserDefaults().setBool_forKey(false, keyUseMobileNetwork);
    ASSERT_TRUE(Until([&] { return changes.Count() >= 1; }));
    h_->advance(0.3);
    EXPECT_EQ(changes.Count(), 1u);
    EXPECT_EQ(QXPGetNetworkStatus(), QXPNetworkStatusMobileBlocked);
    EXPECT_FALSE(QXPCanUseMobileNetwork());
    EXPECT_FALSE(delegate_->isCheckedUseMobileNetwork());

    // The check before a transfer answers at once, NO, with the alert queued.
    bool answered = false, answer = true;
    delegate_->checkNetworkScenarios([&](bool ok) {
        answered = true;
        answer = ok;
    });
    EXPECT_TRUE(answered);
    EXPECT_FALSE(answer);
    ASSERT_TRUE(Until([] { return VisibleAlert() != nullptr; }));
    EXPECT_EQ(VisibleAlert()->title(), NSLocalizedString("STRING_INTERNET_CONNECTION_IS_LOST", ""));
    NSUserDefaults::standardUserDefaults().removeObjectForKey(keyUseMobileNetwork);
}

// --- a critical update at start-up -------------------------------------------------------

TEST_F(EventsFlowTest, ACriticalUpdateStopsTheStartUpAtItsAlert) {
    const nlohmann::ordered_json title = {
        {"title_id", "0001000f00000001"}, {"version", 2},
        {"app_guid", QXPAppDelegate::kUpdateServiceProductId}, {"app_version", "3.0"},
        {"app_min_version", "2.5"}, {"ccd_min_version", "2.5"}, {"app_message", "3.0"}};
    ASSERT_TRUE(app().PublishUpdate(title));
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_TRUE(Until([] { return VisibleAlert() != nullptr; }));
    auto alert = VisibleAlert();
    EXPECT_EQ(alert->title(), NSLocalizedStringFromTable("STRING_NEW_UPDATES_FOUND", "SoftwareUpdate", ""));
    EXPECT_EQ(alert->buttonTitleAtIndex(0), NSLocalizedStringFromTable("STRING_EXIT", "SoftwareUpdate", ""));
    // Nothing after the check ran: no sign-in screen for the account-less launch.
    h_->advance(1.0);
    EXPECT_FALSE(SignInShown());
}

}  // namespace
