// The check before cloud actions: what the user sees and what the action hears for each
// network status and state of the cloud PC, with a real cloud manager (no daemon behind
// it, so a wake-up fails) and the alerts offscreen.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/QXPAppStatus.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/NSOperation.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "screens/QXPNetworkCheck.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit_testing/UITestHarness.h"

namespace {

// Adds nothing to the delegate interface. The tests only need an object whose identity can be
// compared with the delegate the alert reports.
struct Listener : QXAlertViewDelegate {};

// Network status, alerts, user defaults, sandbox folders and main bundle are process-wide, so
// SetUp points them at this test's own values and TearDown puts them back. The cloud manager
// belongs to the fixture and is handed to the check as an argument.
class NetworkCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // The home folder is redirected before the user defaults are reset and the manager is
        // made, so whatever either looks up under it falls inside home_.
        NSSandbox_SetHomeDirectory(home_.path());
        NSSandbox_SetTemporaryDirectory(home_ / "tmp");
        NSUserDefaults::resetStandardUserDefaults();
        NSBundle_SetMainBundlePath(ZQE_SCREENS_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        window_ = h_.makeWindow();
        manager_ = QXCCDManager::create(std::make_shared<CCDIPort>());
    }
    // Runs before the members are destroyed, so the sandbox paths are already cleared when home_
    // goes away.
    void TearDown() override {
        QXPLoadingActivityAlert::dismiss();
        QXAlertView::resetClassStateForTesting();
        QXPAppStatus::reset();
        NSBundle_SetMainBundlePath("");
        NSBundle::mainBundle().reload();
        manager_.reset();
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }
    // An empty state means that no media server is known, which is a different case from a server
    // that is offline. The device id is the same for each state, so the cases differ in
    // connectionState alone.
    void SetServer(std::optional<int> state) {
        if (!state) {
            manager_->setMediaServer(nullptr);
            return;
        }
        auto d = std::make_shared<QXDevice>();
        d->deviceId = 42;
        d->connectionState = *state;
        manager_->setMediaServer(d);
    }
    // The alert on screen once the queue settled, or null.
    QXAlertViewPtr Shown() {
        // Time has to move on before the look, as the alert may still be queued. An alert that is
        // current but not visible counts as none.
        h_.advance(1.0);
        auto a = QXAlertView::currentAlertView();
        return a && a->isVisible() ? a : nullptr;
    }

    // Members are destroyed from the bottom up: the window goes before the harness that made it,
    // and the folder goes last.
    zqe_test::TempDir home_{"network_check"};
    UITestHarness h_{UIUserInterfaceIdiomPhone, {320, 480}, 1};
    UIWindowPtr window_;
    std::shared_ptr<QXCCDManager> manager_;
};

TEST_F(NetworkCheck, EachNetworkAndCloudPcStateGivesItsAlertAndItsAnswerAtOnce) {
    struct Case {
        int network;
        std::optional<int> server;
        std::optional<std::string> titleKey;  // none: no alert
        bool answer;
    };
    // The first row pairs a blocked mobile network with an online cloud PC and still expects
    // false, so a good PC state cannot outweigh the network. The last row has no server at all and
    // expects true without an alert.
    const std::vector<Case> cases = {
        {QXPNetworkStatusMobileBlocked, QXPCloudPCConnectionOnline, "STRING_INTERNET_CONNECTION_IS_LOST", false},
        // The cloud PC is not looked at without a network.
        {QXPNetworkStatusNone, QXPCloudPCConnectionOffline, "STRING_INTERNET_CONNECTION_IS_LOST", false},
        {QXPNetworkStatusWiFi, QXPCloudPCConnectionOffline, "STRING_CANT_CONNECT_TO_YOUR_PC", false},
        {QXPNetworkStatusMobileAllowed, QXPCloudPCConnectionOffline, "STRING_CANT_CONNECT_TO_YOUR_PC", false},
        {QXPNetworkStatusWiFi, QXPCloudPCConnectionOnline, std::nullopt, true},
        {QXPNetworkStatusMobileAllowed, std::nullopt, std::nullopt, true},
    };
    auto listener = std::make_shared<Listener>();
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "network " << c.network << " server " << c.server.value_or(-1));
        QXPAppStatus::setNetworkStatus(c.network);
        SetServer(c.server);
        std::vector<bool> answers;
        QXPNetworkCheck::checkNetworkScenarios([&](bool ok) { answers.push_back(ok); }, listener, manager_);
        // Comparing the whole vector catches a missing, a wrong and a repeated answer alike. It
        // stands before Shown(), which runs the queue and would hide an answer that came late.
        EXPECT_EQ(answers, std::vector<bool>{c.answer}) << "answered before the call returned";
        auto shown = Shown();
        if (!c.titleKey) {
            EXPECT_EQ(shown, nullptr);
            continue;
        }
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->title(), NSLocalizedString(*c.titleKey, ""));
        // A blocked mobile network and no network share one title. The message, the delegate and
        // the Cancel and Settings buttons, in that order, are checked for the blocked case.
        if (c.network == QXPNetworkStatusMobileBlocked) {
            EXPECT_EQ(shown->message(), NSLocalizedString("STRING_YOU_HAVE_USE_MOBILE_NETWORK", ""));
            EXPECT_EQ(shown->delegate(), listener);
            ASSERT_EQ(shown->buttons().size(), 2u);
            EXPECT_EQ(shown->buttons()[0]->titleForState(UIControlStateNormal), NSLocalizedString("STRING_CANCEL", ""));
            EXPECT_EQ(shown->buttons()[1]->titleForState(UIControlStateNormal), NSLocalizedString("STRING_SETTINGS", ""));
        }
        EXPECT_EQ(answers.size(), 1u) << "the alert's buttons never answer again";
        // Clears the alert so that the next row cannot find this one as the current alert.
        QXAlertView::resetClassStateForTesting();
    }
    // Without a cloud manager at all (no daemon port, so none is made) no media server is
    // known: the answer is yes, at once.
    QXPAppStatus::setNetworkStatus(QXPNetworkStatusWiFi);
    QXCCDManager::setSharedPort(nullptr);
    if (!QXCCDManager::sharedCCDManager()) {
        std::vector<bool> answers;
        QXPNetworkCheck::checkNetworkScenarios([&](bool ok) { answers.push_back(ok); }, listener);
        EXPECT_EQ(answers, std::vector<bool>{true});
        EXPECT_EQ(Shown(), nullptr);
    }
    // Without a continuation nothing is shown.
    QXPAppStatus::setNetworkStatus(QXPNetworkStatusNone);
    // With this network status a check that has a continuation does show an alert, as the second
    // row above proves, so the silence here comes from the missing continuation.
    QXPNetworkCheck::checkNetworkScenarios(nullptr, listener, manager_);
    EXPECT_EQ(Shown(), nullptr);
}

TEST_F(NetworkCheck, AStandbyCloudPcIsWokenBehindTheWaitAlertAndTheAnswerComesOnTheMainThreadAfterIt) {
    QXPAppStatus::setNetworkStatus(QXPNetworkStatusWiFi);
    SetServer(QXPCloudPCConnectionStandby);
    std::vector<bool> answers;
    // Both flags are filled in inside the continuation, because they describe the moment of the
    // answer. By the time the wait below returns, the alert's state could have changed.
    bool alertClosedFirst = false;
    bool onMain = false;
    QXPNetworkCheck::checkNetworkScenarios(
        [&](bool ok) {
            answers.push_back(ok);
            onMain = NSThread::isMainThread();
            auto a = QXPLoadingActivityAlert::progressAlert();
            // Closed means that there is no progress alert, that it is not visible, or that it
            // already carries another title.
            alertClosedFirst = !a || !a->isVisible() || a->title() != NSLocalizedString("STRING_WAIT_FOR_PC", "");
        },
        std::weak_ptr<QXAlertViewDelegate>(), manager_);
    EXPECT_TRUE(answers.empty()) << "a wake-up answers later";
    ASSERT_TRUE(QXPLoadingActivityAlert::progressAlert());
    EXPECT_EQ(QXPLoadingActivityAlert::progressAlert()->title(), NSLocalizedString("STRING_WAIT_FOR_PC", ""));
    // No daemon stands behind this manager: the wake-up fails and the action is dropped.
    ASSERT_TRUE(zqe_test::Eventually([&] {
        h_.settle();
        return !answers.empty();
    }));
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(alertClosedFirst);
}

}  // namespace
