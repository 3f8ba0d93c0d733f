// The delegate across the background against the daemon in process and the loopback
// cloud: on the return to the foreground without an account, the daemon's record of the
// last sign-out decides whether the sign-in screen is asked for; while monitoring
// significant location changes, each update replaces the background task by a fresh one; a
// file opened from another app reaches Photrail by its own path, or is reported refused.
#include <gtest/gtest.h>

#include "account/QXSignInViewController.h"
#include "base/QXPSettingViewController.h"
#include "ccdi.hpp"
#include "cloud/QXCCDIDaemonPort.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "imageio/ImageIO.h"
#include "location/CLLocationManager.h"
#include "shell/QXPNavigationMediator.h"
#include "shell_flow_support.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit/UIApplication.h"

namespace {

using shell_test::AppLogText;
using shell_test::LaunchedAppTest;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The daemon's own port; the reason of the daemon's record of the last sign-out (made by
// a real sign-out, reason 2) is read as `reason` instead: the daemon raises the other
// reasons only from the cloud's side.
class ReasonPort : public CCDIDaemonPort {
public:
    explicit ReasonPort(int reason) : reason_(reason) {}
    int GetSystemState(const ccd::GetSystemStateInput& in, ccd::GetSystemStateOutput& out) override {
        const int rc = CCDIDaemonPort::GetSystemState(in, out);
        if (rc == 0 && in.get_logged_out_users()) {
            for (auto& user : *out.mutable_logged_out_users()) user.set_reason(static_cast<ccd::LogoutReason_t>(reason_));
        }
        return rc;
    }

private:
    const int reason_;
};

// How many sign-outs the daemon holds a record of.
int LoggedOutUsers() {
    ccd::GetSystemStateInput in;
    in.set_get_logged_out_users(true);
    ccd::GetSystemStateOutput out;
    if (CCDIGetSystemState(in, out) != 0) return -1;
    return out.logged_out_users_size();
}

struct ForegroundCase {
    int reason;  // 0: the daemon holds no sign-out (nobody signed in before)
    bool signInAsked;
};
void PrintTo(const ForegroundCase& c, std::ostream* out) { *out << "reason " << c.reason; }

class ForegroundReasonFlowTest : public LaunchedAppTest, public ::testing::WithParamInterface<ForegroundCase> {
protected:
    bool SignInShown() const { return std::dynamic_pointer_cast<QXSignInViewController>(Presented()) != nullptr; }
};

TEST_P(ForegroundReasonFlowTest, TheLastSignOutsReasonDecidesTheSignInScreen) {
    const ForegroundCase c = GetParam();
    if (c.reason != 0) {
        // Signed in, then out through the daemon, which records the sign-out.
        ASSERT_NO_FATAL_FAILURE(SignInAndSetUp(SignIn{.withPc = false, .expectedSetup = QX_ERROR_NO_MEDIA_SERVER}));
        // (Its answer is the sign-out's: the unlink before it may have signed the user out.)
        manager_->signOut();
        ASSERT_EQ(LoggedOutUsers(), 1);
        manager_->stopCCD();
        ASSERT_TRUE(manager_->ccdiCommander()->waitForNoPump(30000));
    }
    ASSERT_NO_FATAL_FAILURE(Launch(std::make_shared<ReasonPort>(c.reason == 0 ? 2 : c.reason)));
    ASSERT_EQ(LoggedOutUsers(), c.reason == 0 ? 0 : 1) << "the record outlasts the daemon's restart";
    // Without an account the start-up shows the sign-in screen; closed, the foreground
    // check alone may bring it back.
    ASSERT_TRUE(Until([&] { return SignInShown(); }));
    ASSERT_FALSE(appManager_->isAccountExists());
    auto mediator = QXPNavigationMediator::sharedMediator();
    mediator->dismissSelfViewController(Presented(), false, nullptr);
    ASSERT_TRUE(Until([&] { return Presented() == nullptr; }));
    ASSERT_EQ(mediator->activeViewController(), mediator->rootViewController());

    const size_t checksBefore = Count(AppLogText(), "[Workaround]");
    auto& app = UIApplication::sharedApplication();
    app.enterBackground();
    app.enterForeground();
    app.becomeActive();
    ASSERT_TRUE(Until([&] { return Count(AppLogText(), "[Workaround]") > checksBefore; }));
    const std::string logs = AppLogText();
    EXPECT_NE(logs.find(c.reason == 0 ? "get logout reason: (null)" : "get logout reason: " + std::to_string(c.reason)),
              std::string::npos);
    if (c.signInAsked) {
        EXPECT_TRUE(Until([&] { return SignInShown(); }));
    } else {
        // The check's block has ended and what it queued on main has run.
        h_->settle();
        EXPECT_TRUE(Presented() == nullptr) << "the sign-in screen was asked for";
    }
}

INSTANTIATE_TEST_SUITE_P(Reasons, ForegroundReasonFlowTest,
                         ::testing::Values(ForegroundCase{0, true}, ForegroundCase{2, true}, ForegroundCase{3, false},
                                           ForegroundCase{4, false}, ForegroundCase{6, false}),
                         [](const ::testing::TestParamInfo<ForegroundCase>& info) {
                             return info.param.reason == 0 ? std::string("NoneRecorded")
                                                           : "Reason" + std::to_string(info.param.reason);
                         });

TEST_F(LaunchedAppTest, EachLocationUpdateInTheBackgroundRenewsTheBackgroundTask) {
    ASSERT_NO_FATAL_FAILURE(Launch());
    auto& app = UIApplication::sharedApplication();
    delegate_->startMonitoringSignificantLocationChanges();
    auto manager = delegate_->locMgr();
    ASSERT_TRUE(manager);
    EXPECT_TRUE(manager->isMonitoringSignificantLocationChanges());
    EXPECT_EQ(manager->delegate(), delegate_);
    const size_t tasksBefore = app.backgroundTaskCount();
    app.enterBackground();
    const UIBackgroundTaskIdentifier first = delegate_->backgroundTask();
    ASSERT_NE(first, UIBackgroundTaskInvalid);
    ASSERT_EQ(app.backgroundTaskCount(), tasksBefore + 1);

    // The desktop has no position: the updates are handed to the delegate as the platform's
    // manager would, through both of its update operations.
    auto delegate = manager->delegate();
    delegate->locationManager_didUpdateToLocation_fromLocation(manager.get(), std::make_shared<CLLocation>(52.5, 13.4),
                                                               nullptr);
    const UIBackgroundTaskIdentifier second = delegate_->backgroundTask();
    delegate->locationManager_didUpdateLocations(manager.get(), {std::make_shared<CLLocation>(48.1, 11.6)});
    const UIBackgroundTaskIdentifier third = delegate_->backgroundTask();
    for (UIBackgroundTaskIdentifier task : {second, third}) EXPECT_NE(task, UIBackgroundTaskInvalid);
    EXPECT_NE(second, first);
    EXPECT_NE(third, second);
    EXPECT_EQ(app.backgroundTaskCount(), tasksBefore + 1) << "each renewal ends the task it replaces";

    app.enterForeground();
    app.becomeActive();
    EXPECT_EQ(delegate_->backgroundTask(), UIBackgroundTaskInvalid);
    EXPECT_EQ(app.backgroundTaskCount(), tasksBefore);
    delegate_->stopMonitoringSignificantLocationChanges();
    EXPECT_FALSE(manager->isMonitoringSignificantLocationChanges());
}

// A file handed to the app by another app goes to Photrail under its own path: the URL's
// escapes (a blank, a letter outside ASCII) decoded. A file the daemon refuses is reported
// as a failure, never announced as sent.
TEST_F(LaunchedAppTest, AFileOpenedFromAnotherAppReachesPhotrailByItsOwnPathOrIsReportedRefused) {
    ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
    manager_->stopCCD();
    ASSERT_TRUE(manager_->ccdiCommander()->waitForNoPump(30000));
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_TRUE(Until([] { return QXPLoadingActivityAlert::fullViewIndicator() == nullptr; }));
    ASSERT_TRUE(appManager_->isAccountExists());
    QXPSettingViewController::setPhotrailValue(true);
    const auto jpeg = ImageIO_EncodeJPEG(CGImageCreateFilled(8, 8, 0xff3366cc), 0.9);
    ASSERT_TRUE(jpeg);
    const std::string inbox = bundle_.sub("Inbox");
    ASSERT_TRUE(NSFileManager::defaultManager().createDirectoryAtPath_withIntermediateDirectories_error(inbox, true,
                                                                                                      nullptr));
    struct Case {
        std::string name;
        bool present;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"My Photo 1.jpg", true, true},
        {"Fot\xc3\xb6 \xe5\x86\x99.jpg", true, true},
        {"gone.jpg", false, false},
    };
    auto& app = UIApplication::sharedApplication();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = inbox + "/" + c.name;
        if (c.present) ASSERT_TRUE(zqe_test::WriteFile(path, *jpeg));
        while (auto shown = QXAlertView::currentAlertView()) {
            shown->dismissWithClickedButtonIndex_animated(0, false);
            h_->settle();
            if (QXAlertView::currentAlertView() == shown) break;
        }
        const size_t passesBefore = Count(AppLogText(), "End updateSyncSettings --- PASS!");
        ASSERT_TRUE(delegate_->application_openURL_sourceApplication_annotation(
            &app, NSURL::fileURLWithPath(path).absoluteString(), "com.example.files", NSValueBox()));
        ASSERT_TRUE(Until([] {
            auto a = QXAlertView::currentAlertView();
            return a && a->isVisible();
        }));
        auto alert = QXAlertView::currentAlertView();
        if (c.sent) {
            EXPECT_EQ(alert->title(), std::optional<std::string>(NSLocalizedString("STRING_SEND_TO_PHOTRAIL_TITLE", "")));
            EXPECT_EQ(Count(AppLogText(), "End updateSyncSettings --- PASS!"), passesBefore + 1)
                << "the daemon took the file";
        } else {
            EXPECT_NE(alert->title(), std::optional<std::string>(NSLocalizedString("STRING_SEND_TO_PHOTRAIL_TITLE", "")));
            EXPECT_EQ(alert->message(), std::optional<std::string>(NSLocalizedString("STRING_UNEXPECTED_ERROR_MESSAGE", "")));
        }
    }
}

}  // namespace
