// The sign-in screen against the daemon in process and the loopback cloud: a created
// user's sign-in closes the screen through the mediator and sets the cloud up; each
// result code comes from the real stack and shows its message; a cloud that is down is
// told as unreachable; the issue report reaches the cloud; without a network nothing
// reaches the daemon.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "account/QXAgreementSheetAlertView.h"
#include "account/QXForgetPasswordViewController.h"
#include "ccdi.hpp"
#include "cloud/QXCCDManager.h"
#include "foundation/NSBundle.h"
#include "foundation/NSNotificationCenter.h"
#include "dispatch/NSOperation.h"
#include "dispatch/dispatch.h"
#include "net/Reachability.h"
#include "sign_in_flow_support.h"
#include "uikit/UIApplication.h"

namespace account_test {
namespace {

std::string SignInString(const char* key) { return NSLocalizedStringFromTable(key, "SignIn", ""); }

using SignInFlow = SignInFlowTest;

TEST_F(SignInFlow, ACreatedUserSignsInAndTheScreenClosesThroughTheMediatorAndTheSetUpRuns) {
    ASSERT_NO_FATAL_FAILURE(ShowScreen());
    std::atomic<int> setups{0}, setupCode{-1};
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        this,
        [&](const NSNotification& note) {
            setupCode = static_cast<int>(note.userInfo()["ResultErrorCode"].intValue());
            ++setups;
        },
        QXNotificationCCDSetupComplete, nullptr);
    // One field alone leaves the button off; both turn it on.
    EXPECT_FALSE(screen_->btnSignin()->isEnabled());
    ASSERT_NO_FATAL_FAILURE(TypeInto(screen_->account(), kUser));
    EXPECT_FALSE(screen_->btnSignin()->isEnabled());
    ASSERT_NO_FATAL_FAILURE(TypeInto(screen_->password(), kPassword));
    EXPECT_TRUE(screen_->btnSignin()->isEnabled());
    ASSERT_NO_FATAL_FAILURE(Tap(screen_->btnSignin()));
    // The screen is gone through the mediator, and the set-up runs.
    ASSERT_TRUE(Until([&] { return mediator_->activeViewController() == root_ && root_->presentedViewController() == nullptr; }));
    ASSERT_TRUE(Until([&] { return setups.load() > 0; }));
    NSNotificationCenter::defaultCenter().removeObserver(this);
    EXPECT_EQ(setups.load(), 1);
    EXPECT_EQ(port_->logins(), 1);
    EXPECT_EQ(QXSignInViewController::lastResult(), 0);
    EXPECT_TRUE(manager_->isAccountExists());
}

// Holds the device listing of the set-up after a sign-in (made on the sign-in screen's
// queue, once armed) until the test lets it go: the attempt then outlasts the screen's
// dismissal, as a set-up slower than the dismissal's animation does.
class HoldingPort : public CountingPort {
public:
    int ListLinkedDevices(const ccd::ListLinkedDevicesInput& in, ccd::ListLinkedDevicesOutput& out) override {
        if (armed.load() && !NSThread::isMainThread()) {
            std::unique_lock lock(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
        }
        return CountingPort::ListLinkedDevices(in, out);
    }
    bool held() {
        std::lock_guard lock(mutex_);
        return held_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::atomic<bool> armed{false};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, released_ = false;
};

// The screen lives on the main thread, and so do the pages it holds (the forgotten-password
// page's web view among them, which the browser engine can only take down there): after a
// sign-in whose set-up on the screen's queue outlasts the screen's dismissal, the screen
// is still let go on the main thread.
TEST_F(SignInFlow, AfterASignInTheScreenAndItsPagesAreLetGoOnTheMainThread) {
    auto port = std::make_shared<HoldingPort>();
    ASSERT_NO_FATAL_FAILURE(ShowScreen(true, port));
    static std::atomic<int> onMain{0}, elsewhere{0};
    onMain = elsewhere = 0;
    struct Mark : UIView {
        using UIView::UIView;
        ~Mark() override { ++(NSThread::isMainThread() ? onMain : elsewhere); }
    };
    screen_->view()->addSubview(std::make_shared<Mark>(CGRectZero));
    // The forgotten-password page opened and left, as a user who looked first does.
    screen_->forgetPassword(nullptr);
    ASSERT_TRUE(Until([&] { return screen_->presentedViewController() != nullptr; }));
    auto navigation = std::dynamic_pointer_cast<UINavigationController>(screen_->presentedViewController());
    ASSERT_TRUE(navigation);
    auto page = std::dynamic_pointer_cast<QXForgetPasswordViewController>(navigation->topViewController());
    ASSERT_TRUE(page);
    page->view()->addSubview(std::make_shared<Mark>(CGRectZero));
    h_->advance(1.0);  // the page has come in
    page->clickBackButton();
    ASSERT_TRUE(Until([&] { return screen_->presentedViewController() == nullptr && !page->view()->window(); }));
    page.reset();
    navigation.reset();

    port->armed = true;
    ASSERT_NO_FATAL_FAILURE(SignInAs(kUser, kPassword));
    std::weak_ptr<QXSignInViewController> gone = screen_;
    UIViewPtr view = screen_->view();
    screen_.reset();
    // Dismissed while the set-up still runs on the screen's queue.
    ASSERT_TRUE(Until([&] { return port->held() && !view->window(); }));
    view.reset();
    port->release();
    ASSERT_TRUE(Until([&] { return gone.expired() && onMain.load() + elsewhere.load() == 2; }));
    EXPECT_EQ(elsewhere.load(), 0) << "let go off the main thread";
    EXPECT_EQ(onMain.load(), 2);
}

TEST_F(SignInFlow, WithoutANetworkTheConnectionLostAlertShowsAndNothingReachesTheDaemon) {
    ASSERT_NO_FATAL_FAILURE(ShowScreen());
    ASSERT_NO_FATAL_FAILURE(TypeInto(screen_->account(), kUser));
    ASSERT_NO_FATAL_FAILURE(TypeInto(screen_->password(), kPassword));
    Reachability_FeedSnapshot(NetworkSnapshot{});
    port_->clear();
    ASSERT_NO_FATAL_FAILURE(Tap(screen_->btnSignin()));
    ASSERT_TRUE(Until([&] { return Alert() != nullptr; }));
    EXPECT_EQ(Alert()->title().value_or(""), SignInString("STRING_CONNECT_LOST"));
    EXPECT_EQ(Alert()->message().value_or(""), NSLocalizedStringFromTable("STRING_NETWORK_LOST_MSG", "SoftwareUpdate", ""));
    h_->advance(0.5);
    EXPECT_EQ(port_->logins(), 0);
    EXPECT_TRUE(port_->ops().empty());
    // Ready again behind the alert, the typed texts kept.
    EXPECT_TRUE(screen_->account()->isEnabled());
    EXPECT_TRUE(screen_->btnSignin()->isEnabled());
    EXPECT_EQ(screen_->account()->text(), kUser);
    EXPECT_EQ(screen_->presentingViewController(), root_);
}

// A cloud that refuses a user's first linked device unless it is one of the maker's. The
// daemon under test links as a device of another maker, and the created user has no
// linked device yet, so every sign-in that reaches the device link is refused by that
// rule; the rows that never reach it, or are faulted before it, answer as anywhere.
class SignInFlowUnderTheMakersRule : public SignInFlowTest {
protected:
    zqe_app_test::AppCloudOptions Options() const override {
        zqe_app_test::AppCloudOptions o = SignInFlowTest::Options();
        o.cloud.firstDeviceMustBeMakers = true;
        return o;
    }
};

// Each code from the real stack, one attempt after the other on the same screen.
TEST_F(SignInFlowUnderTheMakersRule, EachResultOfTheRealStackShowsItsMessage) {
    ASSERT_NO_FATAL_FAILURE(ShowScreen());
    struct Row {
        const char* what;
        std::function<void()> arrange;
        std::string password;
        int code;
        std::string title, message;
    };
    const std::string limit = NSString::stringWithFormat(SignInString("STRING_EXCEEDS_DEVICES_LIMIT").c_str(), 32);
    const std::vector<Row> rows = {
        {"wrong password", [] {}, "not-the-password", -9607, SignInString("STRING_INVALID_MSG"),
         SignInString("STRING_INCORRECT_MSG")},
        {"invalid user name", [&] { app().Cloud()->InjectFault(zqe_cloud::Fault::Error("ias", "Login", 998)); },
         kPassword, -30998, SignInString("STRING_INVALID_MSG"), SignInString("STRING_INCORRECT_MSG")},
        {"device limit", [&] { app().Cloud()->InjectFault(zqe_cloud::Fault::Error("vsds", "LinkDevice", 2262)); },
         kPassword, -32262, SignInString("STRING_NON_NORVEL_DEVICE"), limit},
        // Nothing scripted: the cloud's own rule refuses the daemon's first device link.
        {"first device not the maker's", [] {}, kPassword, -32239, SignInString("STRING_NON_NORVEL_DEVICE_LINK"),
         NSLocalizedString(SignInString("STRING_ID_IS_VAILD"), "")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.arrange();
        ASSERT_NO_FATAL_FAILURE(SignInAs(kUser, row.password));
        ASSERT_TRUE(Until([&] { return Alert() != nullptr; }));
        EXPECT_EQ(QXSignInViewController::lastResult(), row.code);
        EXPECT_EQ(Alert()->title().value_or(""), row.title);
        EXPECT_EQ(Alert()->message().value_or(""), row.message);
        EXPECT_EQ(Alert()->buttonTitleAtIndex(0).value_or(""), SignInString("STRING_OK"));
        EXPECT_FALSE(QXSignInViewController::isSigningIn());
        EXPECT_TRUE(screen_->btnSignin()->isEnabled());
        EXPECT_EQ(screen_->presentingViewController(), root_);
        ASSERT_NO_FATAL_FAILURE(CloseAlert());
    }
    EXPECT_NE(limit.find("32"), std::string::npos) << limit;
}

// The keyboard's return key, from each field, as the user meets it on a phone whose
// keyboard covers the screen's foot: it puts the keyboard away, the form back where it
// rests and the logo back, leaves the field's text as typed and never signs in: not with
// a field empty, not with both filled, not after a wrong password was refused. The
// sign-in button then signs in.
TEST_F(SignInFlow, TheReturnKeyPutsTheKeyboardAwayFromEachFieldAndNeverSignsIn) {
    auto& app = UIApplication::sharedApplication();
    app.setSoftKeyboardEmulated(true);
    struct Restore {
        ~Restore() { UIApplication::sharedApplication().setSoftKeyboardEmulated(false); }
    } restore;
    ASSERT_NO_FATAL_FAILURE(ShowScreen());
    auto picture = [&](const std::string& name) {
        if (const char* keep = std::getenv("ZQE_KEEP_SHOTS")) h_->snapshot().writePNG(std::string(keep) + "/" + name + ".png");
    };
    auto still = [&] {
        for (const auto& v : h_->allViews())
            if (v->hasRunningAnimations()) return false;
        return true;
    };
    // Into `field` (typing `text`), then the return key.
    auto returnFrom = [&](const UITextFieldPtr& field, const std::string& text, const std::string& name) {
        ASSERT_NO_FATAL_FAILURE(Tap(field));
        ASSERT_TRUE(field->isFirstResponder());
        if (!text.empty()) Type(text);
        ASSERT_TRUE(Until([&] { return screen_->keyboardIsShown() && still(); }));
        // Up as far as keeps the wordmark below the status bar.
        EXPECT_EQ(screen_->scrollView()->contentOffset().y, 118);
        EXPECT_TRUE(screen_->icon()->isHidden());
        picture("return_" + name + "_typing");
        const std::string typed = field->text();
        const int logins = port_->logins();
        Type("\n");
        ASSERT_TRUE(Until([&] { return !app.isKeyboardShown() && !screen_->keyboardIsShown() && still(); }));
        EXPECT_FALSE(field->isFirstResponder());
        EXPECT_EQ(field->text(), typed);
        EXPECT_EQ(screen_->scrollView()->contentOffset().y, 0);
        EXPECT_FALSE(screen_->icon()->isHidden());
        EXPECT_FALSE(QXSignInViewController::isSigningIn());
        EXPECT_FALSE(screen_->indicator()->isAnimating());
        EXPECT_FALSE(Alert());
        EXPECT_EQ(port_->logins(), logins) << "the return key signed in";
        picture("return_" + name + "_returned");
    };
    {
        SCOPED_TRACE("both fields empty");
        ASSERT_NO_FATAL_FAILURE(returnFrom(screen_->account(), "", "empty_account"));
        ASSERT_NO_FATAL_FAILURE(returnFrom(screen_->password(), "", "empty_password"));
        EXPECT_FALSE(screen_->btnSignin()->isEnabled());
    }
    {
        SCOPED_TRACE("the account only");
        ASSERT_NO_FATAL_FAILURE(returnFrom(screen_->account(), kUser, "account_only"));
        ASSERT_NO_FATAL_FAILURE(returnFrom(screen_->password(), "", "account_only_password"));
        EXPECT_FALSE(screen_->btnSignin()->isEnabled());
    }
    {
        SCOPED_TRACE("both filled, the password wrong");
        ASSERT_NO_FATAL_FAILURE(returnFrom(screen_->password(), "not-the-password", "wrong_password"));
        EXPECT_TRUE(screen_->btnSignin()->isEnabled());
        EXPECT_EQ(port_->logins(), 0);
        ASSERT_NO_FATAL_FAILURE(Tap(screen_->btnSignin()));
        ASSERT_TRUE(Until([&] { return Alert() != nullptr; }));
        EXPECT_EQ(Alert()->message().value_or(""), SignInString("STRING_INCORRECT_MSG"));
        picture("return_wrong_password_refused");
        ASSERT_NO_FATAL_FAILURE(CloseAlert());
        EXPECT_EQ(port_->logins(), 1);
        ASSERT_NO_FATAL_FAILURE(returnFrom(screen_->password(), "", "after_refusal"));
        ASSERT_NO_FATAL_FAILURE(returnFrom(screen_->account(), "", "after_refusal_account"));
    }
    // The right password, and the button: signed in.
    ASSERT_NO_FATAL_FAILURE(Tap(screen_->btnDeletePwd()));
    EXPECT_FALSE(screen_->btnSignin()->isEnabled());
    ASSERT_NO_FATAL_FAILURE(returnFrom(screen_->password(), kPassword, "right_password"));
    ASSERT_NO_FATAL_FAILURE(Tap(screen_->btnSignin()));
    ASSERT_TRUE(Until([&] { return root_->presentedViewController() == nullptr; }));
    EXPECT_EQ(port_->logins(), 2);
    EXPECT_EQ(QXSignInViewController::lastResult(), 0);
}

// A cloud that is down refuses the daemon's connection: the user is told the service
// cannot be reached, not asked to report an issue.
TEST_F(SignInFlow, ACloudThatRefusesTheConnectionIsShownAsUnreachable) {
    ASSERT_NO_FATAL_FAILURE(ShowScreen());
    app().Cloud()->Stop();
    ASSERT_NO_FATAL_FAILURE(SignInAs(kUser, kPassword));
    ASSERT_TRUE(Until([&] { return Alert() != nullptr; }));
    EXPECT_EQ(QXSignInViewController::lastResult(), -9039);
    ExpectUnreachableAlert(*h_, Alert());
    EXPECT_NE(Alert()->tag(), QXSignInViewController::kReportIssueAlertTag);
    EXPECT_TRUE(screen_->btnSignin()->isEnabled());
    EXPECT_EQ(screen_->presentingViewController(), root_);
}

// The cloud's answer to the login cut off halfway (the connection closed before the body
// it announced was all there): for the user the network failed, as when the service is not
// reached; nothing to report. A second try on the same screen signs in.
TEST_F(SignInFlow, ALoginAnswerCutShortIsShownAsUnreachable) {
    ASSERT_NO_FATAL_FAILURE(ShowScreen());
    app().Cloud()->InjectFault(zqe_cloud::Fault::Cut("ias", "Login"));
    ASSERT_NO_FATAL_FAILURE(SignInAs(kUser, kPassword));
    ASSERT_TRUE(Until([&] { return Alert() != nullptr && !QXAlertView::isAnimating(); }));
    h_->advance(0.5);
    if (const char* keep = std::getenv("ZQE_KEEP_SHOTS")) h_->snapshot().writePNG(std::string(keep) + "/sign_in_cut_answer.png");
    EXPECT_EQ(QXSignInViewController::lastResult(), -9612);
    ExpectUnreachableAlert(*h_, Alert());
    EXPECT_NE(Alert()->tag(), QXSignInViewController::kReportIssueAlertTag);
    ASSERT_NO_FATAL_FAILURE(CloseAlert());
    ASSERT_NO_FATAL_FAILURE(SignInAs(kUser, kPassword));
    EXPECT_TRUE(Until([&] { return mediator_->activeViewController() == root_ && root_->presentedViewController() == nullptr; }))
        << "the screen closes";
}

// Every code of a service not reached, or of an answer cut off on the way, shows the
// unreachable message; the codes of an answer that came but was wrong, and the others,
// still offer a report. The port answers
// the codes the loopback cloud cannot make (a network down, a connection reset).
TEST_F(SignInFlow, EachCodeOfAServiceNotReachedShowsTheUnreachableMessage) {
    ASSERT_NO_FATAL_FAILURE(ShowScreen());
    const struct {
        int code;
        bool unreachable;
    } rows[] = {
        {-9601, true},  {-9096, true},  {-9039, true},  {-9032, true},  {-9033, true},  {-9031, true},
        {-9034, true},  {-9612, true},  {-9605, false}, {-9613, false}, {-9003, false}, {-9087, false},
        {-9028, false}, {-9029, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        port_->loginCode = row.code;
        ASSERT_NO_FATAL_FAILURE(SignInAs(kUser, kPassword));
        ASSERT_TRUE(Until([&] { return Alert() != nullptr; }));
        EXPECT_EQ(QXSignInViewController::lastResult(), row.code);
        if (row.unreachable) {
            ExpectUnreachableAlert(*h_, Alert());
            EXPECT_NE(Alert()->tag(), QXSignInViewController::kReportIssueAlertTag);
        } else {
            EXPECT_EQ(Alert()->tag(), QXSignInViewController::kReportIssueAlertTag);
            EXPECT_EQ(Alert()->title().value_or(""), SignInString("STRING_REPORT_ISSUE_TITLE"));
        }
        ASSERT_NO_FATAL_FAILURE(CloseAlert());
    }
}

TEST_F(SignInFlow, TheServiceAgreementSheetsAgreeSignsInAgainWithTheAgreement) {
    ASSERT_NO_FATAL_FAILURE(ShowScreen());
    app().Cloud()->InjectFault(zqe_cloud::Fault::Error("ias", "Login", 440));
    ASSERT_NO_FATAL_FAILURE(SignInAs(kUser, kPassword));
    // The sheet takes presses once it stands.
    ASSERT_TRUE(Until([&] {
        return QXSignInViewController::lastResult() == -30440 && h_->button(SignInString("STRING_AGREE")) != nullptr &&
               !QXAgreementSheetAlertView::isAnimating();
    }));
    // The controls are usable behind the sheet.
    EXPECT_FALSE(QXSignInViewController::isSigningIn());
    EXPECT_TRUE(screen_->btnSignin()->isEnabled());
    Tap(h_->button(SignInString("STRING_AGREE")));
    ASSERT_TRUE(Until([&] { return mediator_->activeViewController() == root_ && root_->presentedViewController() == nullptr; }));
    EXPECT_EQ(port_->agreements(), (std::vector<bool>{false, true}));
    EXPECT_EQ(QXSignInViewController::lastResult(), 0);
}

TEST_F(SignInFlow, AnUnexpectedCodeOffersAReportThatUploadsTheLogWithTheCodeAndTheAccount) {
    ASSERT_NO_FATAL_FAILURE(ShowScreen());
    // -201 is the manager's own code (daemon not started); the port answers it here.
    port_->loginCode = -201;
    ASSERT_NO_FATAL_FAILURE(SignInAs(kUser, kPassword));
    ASSERT_TRUE(Until([&] { return Alert() != nullptr; }));
    EXPECT_EQ(QXSignInViewController::lastResult(), -201);
    auto report = Alert();
    EXPECT_EQ(report->tag(), QXSignInViewController::kReportIssueAlertTag);
    EXPECT_EQ(report->title().value_or(""), SignInString("STRING_REPORT_ISSUE_TITLE"));
    EXPECT_EQ(report->buttonTitleAtIndex(0).value_or(""), SignInString("STRING_REPORT"));
    EXPECT_EQ(report->buttonTitleAtIndex(1).value_or(""), SignInString("STRING_CLOSE"));
    // Close sends nothing (the alert's press reaches its delegate, the screen).
    screen_->alertView_clickedButtonAtIndex(report.get(), 1);
    ASSERT_TRUE(Until([&] { return Alert() == nullptr && !QXAlertView::isAnimating(); }));
    h_->advance(0.5);
    EXPECT_TRUE(OpsRecords("logUpload").empty());
    // Again, and Report.
    ASSERT_NO_FATAL_FAILURE(SignInAs(kUser, kPassword));
    ASSERT_TRUE(Until([&] { return Alert() != nullptr; }));
    screen_->alertView_clickedButtonAtIndex(Alert().get(), 0);
    std::vector<OpsRecord> uploads;
    ASSERT_TRUE(Until([&] {
        uploads = OpsRecords("logUpload");
        return !uploads.empty();
    }));
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_NE(uploads[0].body.find("name=\"email\"\r\n\r\n" + std::string(kUser)), std::string::npos);
    EXPECT_NE(uploads[0].body.find("<-201>"), std::string::npos);
    EXPECT_TRUE(screen_->indicator()->isHidden());
}

// A cloud that takes the daemon's call and then stops answering (nothing, or half an
// answer): the spinner turns while the screen stays live, the call's time-out ends the
// wait with the unreachable message, and a second try signs in once the cloud answers.
struct StallCase {
    const char* name;
    zqe_cloud::Fault fault;
};

class SignInStall : public SignInFlowTest, public ::testing::WithParamInterface<StallCase> {
protected:
    // A picture of the screen as the user sees it, kept when ZQE_KEEP_SHOTS names a folder.
    void Picture(const std::string& what) {
        if (const char* keep = std::getenv("ZQE_KEEP_SHOTS"))
            h_->snapshot().writePNG(std::string(keep) + "/sign_in_" + GetParam().name + "_" + what + ".png");
    }
};

TEST_P(SignInStall, TheSpinnerTurnsUntilTheTimeOutEndsItWithTheUnreachableMessageAndASecondTrySignsIn) {
    const zqe_cloud::Fault& fault = GetParam().fault;
    ASSERT_NO_FATAL_FAILURE(ShowScreen());
    app().Cloud()->InjectFault(fault);
    ASSERT_NO_FATAL_FAILURE(SignInAs(kUser, kPassword));

    // The cloud holds the call: the user sees the spinner and its caption, the buttons
    // are off, and the main queue still runs.
    ASSERT_TRUE(Until([&] { return app().Cloud()->FaultsTaken(fault.service, fault.operation) > 0; }))
        << "the call never reached the cloud";
    EXPECT_TRUE(QXSignInViewController::isSigningIn());
    EXPECT_TRUE(screen_->indicator()->isAnimating());
    EXPECT_FALSE(screen_->indicator()->isHidden());
    EXPECT_NE(h_->label(SignInString("STRING_SIGNING")), nullptr) << "the signing-in caption is not on screen";
    EXPECT_FALSE(screen_->btnSignin()->isEnabled());
    EXPECT_FALSE(screen_->btnBack()->isEnabled());
    std::atomic<bool> ran{false};
    dispatch_async(dispatch_get_main_queue(), [&] { ran = true; });
    EXPECT_TRUE(Until([&] { return ran.load(); })) << "the main queue is held";
    Picture("waiting");

    // The call's time-out ends it: the unreachable message, the controls back.
    ASSERT_TRUE(Until([&] { return Alert() != nullptr; })) << "no alert after the time-out";
    EXPECT_EQ(QXSignInViewController::lastResult(), -9096);
    ExpectUnreachableAlert(*h_, Alert());
    EXPECT_TRUE(screen_->indicator()->isHidden());
    EXPECT_TRUE(screen_->btnSignin()->isEnabled());
    EXPECT_TRUE(screen_->btnBack()->isEnabled());
    Picture("timed_out");
    ASSERT_NO_FATAL_FAILURE(CloseAlert());

    // The cloud answers again: the second try signs in and the screen closes.
    ASSERT_NO_FATAL_FAILURE(Tap(screen_->btnSignin()));
    ASSERT_TRUE(Until([&] {
        return mediator_->activeViewController() == root_ && root_->presentedViewController() == nullptr;
    })) << "the second try did not sign in: result " << QXSignInViewController::lastResult();
    EXPECT_EQ(QXSignInViewController::lastResult(), 0);
    EXPECT_TRUE(manager_->isAccountExists());
}

// Longer than the daemon's 30 s call time-out, shorter than the test's bound.
constexpr int kHeld = 45000;

INSTANTIATE_TEST_SUITE_P(
    Cloud, SignInStall,
    ::testing::Values(StallCase{"login_silent", zqe_cloud::Fault::Delay("ias", "Login", kHeld)},
                      StallCase{"login_half", zqe_cloud::Fault::Stall("ias", "Login")},
                      StallCase{"link_silent", zqe_cloud::Fault::Delay("vsds", "LinkDevice", kHeld)}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace account_test
