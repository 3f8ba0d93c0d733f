// The account screens against the daemon in process and the loopback cloud, offscreen on
// the UI harness: the one retry after "already signed in" on the sign-in screen and on
// the verify page, the sign-up chain to the verify page's sign-in, the address already
// registered, the verify page's password alert and its message of a cloud that is down,
// the first-run page's answers and the feedback upload (also one the service leaves half
// answered). "Already signed in" comes from the daemon itself: the user is signed in there
// already and the screen's login asks not to skip that (see RepeatLoginPort).
// The ops service records every account request in the cloud's SQLite file; the tests
// read what reached it there.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/QXAccountLinks.h"
#include "account/QXFeedbackViewController.h"
#include "account/QXFirstRunViewController.h"
#include "account/QXPasswordChangeAlertView.h"
#include "account/QXSignUpViewController.h"
#include "account/QXVerifyNorvelIDViewController.h"
#include "cloud/QXCCDIDaemonPort.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSLocale.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "net/Reachability.h"
#include "screens/QXPSceneHandler.h"
#include "sign_in_flow_support.h"
#include "ui/QXAlertView.h"
#include "uikit/UIViewController.h"

namespace account_test {
namespace {

// The decoded value of `name` in the query of `target` (none when absent).
std::optional<std::string> QueryValue(const std::string& target, const std::string& name) {
    const size_t q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    const std::string query = target.substr(q + 1);
    size_t at = 0;
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(at, end - at);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            const std::string raw = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
            std::string value;
            for (size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '%' && i + 2 < raw.size()) {
                    value += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    value += raw[i] == '+' ? ' ' : raw[i];
                }
            }
            return value;
        }
        at = end + 1;
    }
    return std::nullopt;
}

std::string SignInText(const std::string& key) { return NSLocalizedStringFromTable(key, "SignIn", ""); }

// Counts the posts of one notification (from any thread).
class PostCount {
public:
    explicit PostCount(const std::string& name) {
        token_ = NSNotificationCenter::defaultCenter().addObserverForName_object_queue_usingBlock(
            name, nullptr, nullptr, [this](const NSNotification&) { ++count_; });
    }
    ~PostCount() { NSNotificationCenter::defaultCenter().removeObserver(token_.get()); }
    int count() const { return count_.load(); }

private:
    std::atomic<int> count_{0};
    NSNotificationCenter::ObserverToken token_;
};

// The daemon's port, counting the logins. The next `strictLogins` logins reach the
// daemon without skip_if_already_correct, so that a user already signed in there gets
// "already signed in" (-14117) from the daemon itself; the app's own logins always let
// the daemon skip a login of the user it has, so no other path of the app reaches that
// answer with one device. (Another user signed in at the daemon does not serve: the
// loopback identity service, like the real one, refuses a second user on a device
// registered by the first, and the retry would meet -9607.) While `holdSlot` is on,
// every sign-out is followed at once by a login of `holder` at the daemon, so that the
// retry meets a signed-in user again.
class RepeatLoginPort : public CountingPort {
public:
    explicit RepeatLoginPort(zqe_app_test::AppAgainstCloud& app) : app_(app) {}
    int Login(const ccd::LoginInput& in, ccd::LoginOutput& out) override {
        if (strictLogins.load() > 0) {
            --strictLogins;
            ccd::LoginInput strict = in;
            strict.set_skip_if_already_correct(false);
            return CountingPort::Login(strict, out);
        }
        return CountingPort::Login(in, out);
    }
    int Logout(const ccd::LogoutInput& in) override {
        const int rc = CountingPort::Logout(in);
        ++logouts;
        if (holdSlot.load()) holderLogin = app_.SignIn(holder, holderPassword);
        return rc;
    }
    std::atomic<int> strictLogins{0};
    std::atomic<bool> holdSlot{false};
    std::atomic<int> holderLogin{1};
    std::atomic<int> logouts{0};
    std::string holder, holderPassword;  // set before holdSlot

private:
    zqe_app_test::AppAgainstCloud& app_;
};

class AccountFlowTest : public SignInFlowTest {
protected:
    void SetUp() override {
        SignInFlowTest::SetUp();
        if (HasFatalFailure()) return;
        NSLocale_SetCurrentLocaleIdentifier("en_US");
        NSLocale_SetPreferredLanguages({"en-US"});
    }
    void TearDown() override {
        QXPasswordChangeAlertView::resetClassStateForTesting();
        SignInFlowTest::TearDown();
        NSLocale_SetPreferredLanguages({});
        NSLocale_SetCurrentLocaleIdentifier("");
    }
    // The manager over a repeat-login port, started and installed for the account screens.
    void StartManager() {
        repeatPort_ = std::make_shared<RepeatLoginPort>(app());
        port_ = repeatPort_;
        manager_ = NewManager(port_);
        ASSERT_EQ(manager_->startService(QXServiceTypePhoto), 0);
        QXAccountLinks::setCloudManager(manager_);
    }
    // `name` signed in at the daemon, outside the screens, and the next `strict` logins
    // through the port not skipping that: they meet "already signed in".
    void SignInAtTheDaemon(const std::string& name, const std::string& password, int strict) {
        ASSERT_EQ(app().SignIn(name, password), 0);
        repeatPort_->holder = name;
        repeatPort_->holderPassword = password;
        repeatPort_->strictLogins = strict;
    }
    // Signed in (no PC), the feedback screen pushed as the phone's settings push it: over
    // the settings screen, its opener, on a navigation controller that is the window's root.
    void ShowFeedback(std::shared_ptr<UINavigationController>& nc,
                      std::shared_ptr<QXFeedbackViewController>& feedback) {
        ASSERT_NO_FATAL_FAILURE(SignInAndSetUp({.withPc = false, .expectedSetup = QX_ERROR_NO_MEDIA_SERVER}));
        QXAccountLinks::setCloudManager(manager_);
        auto settings = std::make_shared<UIViewController>();
        nc = std::make_shared<UINavigationController>(settings);
        // The settings' bar, as the settings style their navigation controller's.
        QXPSceneHandler::setupNavigationBarWoodenStyle(nc);
        window_->setRootViewController(nc);
        feedback = QXFeedbackViewController::init();
        feedback->setPViewController(settings);
        nc->pushViewController_animated(feedback, false);
        ASSERT_TRUE(Until([&] { return feedback->isViewLoaded() && feedback->textView.lock(); }));
        // As the app lays it out: below the bar, not under it.
        EXPECT_GE(h_->interfaceFrameOf(feedback->view()).origin.y, CGRectGetMaxY(h_->interfaceFrameOf(nc->navigationBar())))
            << "the form starts under the bar";
    }
    // Three stand-ins presented one over the other (the sign-in screen, the welcome page,
    // the sign-up form's place), the last presenting `top`: the stack the verify page and
    // the sign-up form stand on.
    void ShowStack(const UIViewControllerPtr& top, int standIns = 3) {
        UIViewControllerPtr under = root_;
        for (int i = 0; i < standIns; ++i) {
            auto next = std::make_shared<UIViewController>();
            under->presentViewController_animated_completion(next, false, nullptr);
            under = next;
        }
        under->presentViewController_animated_completion(top, false, nullptr);
        ASSERT_TRUE(Until([&] { return top->presentingViewController() == under && top->isViewLoaded(); }));
    }
    void Fill(const std::weak_ptr<UITextField>& weak, const std::string& text) {
        auto field = weak.lock();
        ASSERT_TRUE(field);
        // Focused directly: the form scrolls its fields under the keyboard, and a tap at a
        // field's old place may land elsewhere.
        ASSERT_TRUE(field->becomeFirstResponder());
        Type(text);
        field->resignFirstResponder();
        ASSERT_EQ(field->text(), text);
    }
    // Fills the form, taps sign-up, then Agree in the agreement.
    void SignUpAndAgree(const std::shared_ptr<QXSignUpViewController>& form, const std::string& email,
                        const std::string& password) {
        ASSERT_NO_FATAL_FAILURE(Fill(form->account, email));
        ASSERT_NO_FATAL_FAILURE(Fill(form->password, password));
        ASSERT_NO_FATAL_FAILURE(Fill(form->confirmPassword, password));
        ASSERT_NO_FATAL_FAILURE(Fill(form->firstName, "Ann"));
        ASSERT_NO_FATAL_FAILURE(Fill(form->lastName, "Lee"));
        auto button = form->btnSignup.lock();
        ASSERT_TRUE(button->isEnabled());
        // Pressed through the control: on the 480-point phone the button stands below the
        // keyboard's edge of the scroll view.
        button->sendActionsForControlEvents(UIControlEventTouchUpInside);
        ASSERT_TRUE(Until([&] { return form->agreementAlert() && form->agreementAlert()->isVisible(); }));
        auto agreement = form->agreementAlert();
        ASSERT_EQ(agreement->tag(), QXSignUpViewController::kAgreementAlertTag);
        ASSERT_EQ(agreement->buttonTitleAtIndex(1), SignInText("STRING_AGREE"));
        // Agree: the alert's press reaches its delegate, the form.
        form->alertView_clickedButtonAtIndex(agreement.get(), 1);
    }
    // The verify page over the stack, for `name` with `password`.
    std::shared_ptr<QXVerifyNorvelIDViewController> ShowVerifyPage(const std::string& name,
                                                                  const std::string& password) {
        manager_->userAccount()->userName = name;
        auto verify = QXVerifyNorvelIDViewController::init();
        verify->setPassword(password);
        ShowStack(verify);
        return verify;
    }
    bool StackClosed() const { return root_->presentedViewController() == nullptr; }

    std::shared_ptr<RepeatLoginPort> repeatPort_;
};

// ----- The one retry after "already signed in" -------------------------------------------

TEST_F(AccountFlowTest, OnTheSignInScreenAlreadySignedInSignsOutAndTriesOnceMore) {
    repeatPort_ = std::make_shared<RepeatLoginPort>(app());
    ASSERT_NO_FATAL_FAILURE(ShowScreen(true, repeatPort_));
    ASSERT_NO_FATAL_FAILURE(SignInAtTheDaemon(kUser, kPassword, 1));
    PostCount setups(QXNotificationCCDSetupComplete);

    ASSERT_NO_FATAL_FAILURE(SignInAs(kUser, kPassword));
    ASSERT_TRUE(Until([&] { return StackClosed() && setups.count() > 0; }));
    EXPECT_EQ(port_->logins(), 2) << "the refused attempt and the one retry";
    EXPECT_EQ(repeatPort_->logouts.load(), 1);
    EXPECT_EQ(QXSignInViewController::lastResult(), 0);
    EXPECT_EQ(manager_->userAccount()->userName.get(), kUser);
    EXPECT_NE(manager_->userAccount()->userId.load(), 0u);
    EXPECT_EQ(QXAlertView::currentAlertView(), nullptr);
}

TEST_F(AccountFlowTest, OnTheSignInScreenASecondAlreadySignedInIsReportedNotRetried) {
    repeatPort_ = std::make_shared<RepeatLoginPort>(app());
    ASSERT_NO_FATAL_FAILURE(ShowScreen(true, repeatPort_));
    ASSERT_NO_FATAL_FAILURE(SignInAtTheDaemon(kUser, kPassword, 2));
    repeatPort_->holdSlot = true;
    ASSERT_NO_FATAL_FAILURE(SignInAs(kUser, kPassword));
    ASSERT_TRUE(Until([&] { return Alert() != nullptr; }));
    EXPECT_EQ(repeatPort_->holderLogin.load(), 0) << "the user was signed in again before the retry";
    EXPECT_EQ(QXSignInViewController::lastResult(), -14117);
    EXPECT_EQ(Alert()->tag(), QXSignInViewController::kReportIssueAlertTag);
    EXPECT_EQ(Alert()->title().value_or(""), SignInText("STRING_REPORT_ISSUE_TITLE"));
    repeatPort_->holdSlot = false;
    h_->advance(0.5);
    EXPECT_EQ(port_->logins(), 2) << "one retry only";
    EXPECT_EQ(screen_->presentingViewController(), root_);
    EXPECT_TRUE(screen_->btnSignin()->isEnabled());
}

TEST_F(AccountFlowTest, OnTheVerifyPageAlreadySignedInSignsOutAndTriesOnceMoreAsThePagesUser) {
    const std::string email = "cy@example.test", password = "Pw&Secret9";
    ASSERT_TRUE(app().CreateAccount(email, password).has_value());
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_NO_FATAL_FAILURE(SignInAtTheDaemon(email, password, 1));
    PostCount setups(QXNotificationCCDSetupComplete);
    auto verify = ShowVerifyPage(email, password);
    ASSERT_NO_FATAL_FAILURE(Tap(verify->btnSignin.lock()));
    ASSERT_TRUE(Until([&] { return StackClosed() && setups.count() > 0; }));
    EXPECT_EQ(port_->logins(), 2);
    EXPECT_EQ(manager_->userAccount()->userName.get(), email) << "the retry signs in the page's user";
    EXPECT_NE(manager_->userAccount()->userId.load(), 0u);
}

TEST_F(AccountFlowTest, OnTheVerifyPageASecondAlreadySignedInIsReportedNotRetried) {
    const std::string email = "dee@example.test", password = "Pw&Secret9";
    ASSERT_TRUE(app().CreateAccount(email, password).has_value());
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_NO_FATAL_FAILURE(SignInAtTheDaemon(email, password, 2));
    repeatPort_->holdSlot = true;
    auto verify = ShowVerifyPage(email, password);
    ASSERT_NO_FATAL_FAILURE(Tap(verify->btnSignin.lock()));
    const std::string expected = NSString::stringWithFormat(SignInText("STRING_UNKNOWN_ERROR"), -14117, -14117);
    ASSERT_TRUE(Until([&] { return Alert() && Alert()->message() == expected; }));
    EXPECT_EQ(repeatPort_->holderLogin.load(), 0);
    repeatPort_->holdSlot = false;
    EXPECT_TRUE(verify->btnSignin.lock()->isEnabled());
    h_->advance(0.5);
    EXPECT_EQ(port_->logins(), 2) << "one retry only";
    EXPECT_FALSE(StackClosed());
}

// ----- Sign-up and the verify page --------------------------------------------------------

TEST_F(AccountFlowTest, ANewAccountSignsUpResendsTheMailAndSignsInClosingTheFourPresenters) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    auto form = QXSignUpViewController::init();
    ASSERT_NO_FATAL_FAILURE(ShowStack(form, 2));
    const std::string email = "ann@example.test", password = "Pw&Secret9";
    ASSERT_NO_FATAL_FAILURE(SignUpAndAgree(form, email, password));
    ASSERT_TRUE(Until([&] { return form->verifyViewController() && form->presentedViewController(); }));
    EXPECT_EQ(form->errorCode(), 0);
    auto verify = form->verifyViewController();
    EXPECT_EQ(verify->tempPassword(), password);

    // The eight fields reached the service as typed; the country is the locale's region.
    std::vector<OpsRecord> registered = OpsRecords("register");
    ASSERT_EQ(registered.size(), 1u);
    const std::string& target = registered[0].target;
    const std::pair<const char*, std::string> fields[] = {
        {"userFirstName", "Ann"}, {"userLastName", "Lee"}, {"userEmail", email}, {"reenterUserEmail", email},
        {"userPwd", "*"},         {"reenterUserPwd", "*"}, {"countryCode", "US"}, {"language", "en-US"},
    };
    for (const auto& [name, value] : fields) EXPECT_EQ(QueryValue(target, name), value) << name << " in " << target;

    // Resend reaches the cloud, and the page says so only then.
    ASSERT_TRUE(Until([] { return QXAlertView::currentAlertView() == nullptr && !QXAlertView::isAnimating(); }));
    verify->sendMailAgain(nullptr);
    ASSERT_TRUE(Until([&] { return Alert() && Alert()->message() == SignInText("STRING_SEND_SUCCESS"); }));
    std::vector<OpsRecord> resent = OpsRecords("resendconfirmemail");
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(QueryValue(resent[0].target, "userEmail"), email);
    ASSERT_NO_FATAL_FAILURE(CloseAlert());

    // Sign-in: the four presenters close together and the cloud is set up.
    PostCount setups(QXNotificationCCDSetupComplete);
    ASSERT_NO_FATAL_FAILURE(Tap(verify->btnSignin.lock()));
    ASSERT_TRUE(Until([&] { return StackClosed() && setups.count() > 0; }));
    EXPECT_EQ(setups.count(), 1);
    EXPECT_NE(manager_->userAccount()->userId.load(), 0u);
    EXPECT_EQ(manager_->userAccount()->userName.get(), email);
}

TEST_F(AccountFlowTest, AnAddressAlreadyRegisteredShowsItsMessageAndWithoutARegionTheCountryIsEN) {
    NSLocale_SetCurrentLocaleIdentifier("en");
    ASSERT_TRUE(app().CreateAccount("bo@example.test", "Pw&Secret9").has_value());
    ASSERT_NO_FATAL_FAILURE(StartManager());
    auto form = QXSignUpViewController::init();
    ASSERT_NO_FATAL_FAILURE(ShowStack(form, 2));
    EXPECT_EQ(form->selectCountryIndex(), QXSignUpViewController::kNoCountry);
    ASSERT_NO_FATAL_FAILURE(SignUpAndAgree(form, "bo@example.test", "Pw&Secret9"));
    ASSERT_TRUE(Until([&] { return Alert() && Alert()->message() == SignInText("STRING_EMAIL_REGISTERED"); }))
        << "code " << form->errorCode() << ", alert "
        << (QXAlertView::currentAlertView() ? QXAlertView::currentAlertView()->message().value_or("-") : "none")
        << ", registered " << OpsRecords("register").size();
    EXPECT_EQ(Alert()->title(), SignInText("STRING_INCORRECT"));
    EXPECT_EQ(form->errorCode(), 914);
    EXPECT_EQ(form->presentedViewController(), nullptr);
    std::vector<OpsRecord> registered = OpsRecords("register");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(QueryValue(registered[0].target, "countryCode"), "EN");
}

// The registration service failing each way a user may meet it: a garbled answer, an
// error status, a cut connection and an answer that stalls half sent. The agreement goes
// with the tap on Agree, the progress ends (the stalled answer at the transfer's idle
// time-out) in the unknown-error message with its code over the form, which keeps what
// was typed; the next try registers and the verify page shows. (Each try has an address
// of its own: the service may have made the account of a try whose answer was lost, and
// the same address then meets "already registered".)
TEST_F(AccountFlowTest, ARegistrationTheServiceFailsEndsInItsMessageOverTheKeptFormAndTheNextTryRegisters) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    auto form = QXSignUpViewController::init();
    ASSERT_NO_FATAL_FAILURE(ShowStack(form, 2));
    const std::string email = "flo@example.test", password = "Pw&Secret9";
    ASSERT_NO_FATAL_FAILURE(Fill(form->account, email));
    ASSERT_NO_FATAL_FAILURE(Fill(form->password, password));
    ASSERT_NO_FATAL_FAILURE(Fill(form->confirmPassword, password));
    ASSERT_NO_FATAL_FAILURE(Fill(form->firstName, "Flo"));
    ASSERT_NO_FATAL_FAILURE(Fill(form->lastName, "Ray"));
    auto picture = [&](const std::string& what) {
        if (const char* keep = std::getenv("ZQE_KEEP_SHOTS"))
            h_->snapshot().writePNG(std::string(keep) + "/signup_" + what + ".png");
    };
    auto settled = [&] {
        if (QXAlertView::isAnimating()) return false;
        for (const auto& v : h_->allViews())
            if (v->hasRunningAnimations()) return false;
        return true;
    };
    // Sign-up pressed, then Agree tapped in the agreement as the user does.
    auto signUpAndAgree = [&] {
        form->btnSignup.lock()->sendActionsForControlEvents(UIControlEventTouchUpInside);
        ASSERT_TRUE(Until([&] { return form->agreementAlert() && form->agreementAlert()->isVisible() && settled(); }));
        ASSERT_NO_FATAL_FAILURE(Tap(h_->button(SignInText("STRING_AGREE"))));
    };
    const struct {
        const char* name;
        zqe_cloud::Fault fault;
    } cases[] = {
        {"garbled", zqe_cloud::Fault::Garble("ops", "register")},
        {"error", zqe_cloud::Fault::Error("ops", "register", 500)},
        {"cut", zqe_cloud::Fault::Cut("ops", "register")},
        {"stalled", zqe_cloud::Fault::Stall("ops", "register")},
    };
    const std::string unknown = NSString::stringWithFormat(SignInText("STRING_UNKNOWN_ERROR"), -1);
    auto retype = [&](const std::string& address) {
        auto field = form->account.lock();
        field->setText("");
        field->sendActionsForControlEvents(UIControlEventEditingChanged);
        ASSERT_NO_FATAL_FAILURE(Fill(form->account, address));
    };
    int taken = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string address = std::string(c.name) + "@example.test";
        ASSERT_NO_FATAL_FAILURE(retype(address));
        app().Cloud()->InjectFault(c.fault);
        ASSERT_NO_FATAL_FAILURE(signUpAndAgree());
        ASSERT_TRUE(Until([&] { return app().Cloud()->FaultsTaken("ops", "register") > taken; }));
        ++taken;
        if (c.fault.stall) {
            ASSERT_TRUE(Until([&] { return Alert() && Alert()->title() == SignInText("STRING_SIGNING_UP") && settled(); }));
            picture("progress_" + std::string(c.name));
        }
        ASSERT_TRUE(Until([&] { return Alert() && Alert()->message() == unknown && settled(); },
                          std::chrono::seconds(120)))
            << "code " << form->errorCode();
        picture("failed_" + std::string(c.name));
        EXPECT_EQ(form->errorCode(), -1);
        EXPECT_FALSE(form->agreementAlert() && form->agreementAlert()->isVisible()) << "the agreement stays up";
        EXPECT_EQ(form->presentedViewController(), nullptr);
        ASSERT_NO_FATAL_FAILURE(Tap(h_->button(SignInText("STRING_OK"))));
        ASSERT_TRUE(Until([&] { return Alert() == nullptr && settled(); }));
        EXPECT_EQ(form->account.lock()->text(), address);
        EXPECT_EQ(form->password.lock()->text(), password);
        EXPECT_EQ(form->lastName.lock()->text(), "Ray");
        EXPECT_TRUE(form->btnSignup.lock()->isEnabled());
    }
    picture("kept");
    ASSERT_NO_FATAL_FAILURE(retype(email));
    ASSERT_NO_FATAL_FAILURE(signUpAndAgree());
    ASSERT_TRUE(Until([&] { return form->verifyViewController() && form->presentedViewController(); }));
    EXPECT_EQ(form->errorCode(), 0);
    ASSERT_TRUE(Until([&] { return Alert() == nullptr && settled(); }));
    picture("verify");
}

// On the phone, at the app's system version, the sign-up form's and the verify page's
// bars with their titles stand below the status bar, whose clock stays readable.
TEST_F(AccountFlowTest, TheSignUpFormAndTheVerifyPageShowTheirBarsBelowTheStatusBar) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    const CGFloat statusBar = UIApplication::sharedApplication().statusBarFrame().size.height;
    ASSERT_GT(statusBar, 0);
    const auto expectBelow = [&](const std::string& page, const UIViewPtr& bar, const UIViewPtr& title) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(bar && title);
        if (const char* keep = std::getenv("ZQE_KEEP_SHOTS"))
            h_->snapshot().writePNG(std::string(keep) + "/bars_" + page + ".png");
        EXPECT_GE(h_->interfaceFrameOf(bar).origin.y, statusBar) << "the bar is under the status bar";
        EXPECT_GE(h_->interfaceFrameOf(title).origin.y, statusBar) << "the title is under the status bar";
        // The clock, in the middle of the status bar, stands out from the bar's ground.
        const Snapshot shot = h_->snapshot();
        const CGFloat width = h_->interfaceSize().width;
        const uint32_t ground = shot.pixelAtPoint(CGPointMake(4, 10));
        EXPECT_GT(shot.fractionDifferent(CGRectMake(width / 2 - 30, 4, 60, 12), ground, 80), 0.05)
            << "the clock does not stand out";
    };
    auto form = QXSignUpViewController::init();
    ASSERT_NO_FATAL_FAILURE(ShowStack(form, 2));
    ASSERT_NO_FATAL_FAILURE(expectBelow("signup", form->toolbar.lock(), form->signUp.lock()));
    root_->dismissViewControllerAnimated_completion(false, nullptr);
    ASSERT_TRUE(Until([&] { return StackClosed(); }));
    auto verify = ShowVerifyPage("dee@example.test", "Pw&Secret9");
    ASSERT_TRUE(verify);
    ASSERT_NO_FATAL_FAILURE(expectBelow("verify", verify->toolbar.lock(), verify->verifyNorvelID.lock()));
}

TEST_F(AccountFlowTest, AWrongPasswordOnTheVerifyPageShowsThePasswordAlertWhoseSuccessClosesTheStackOnce) {
    const std::string email = "cy@example.test", password = "Pw&Secret9";
    ASSERT_TRUE(app().CreateAccount(email, password).has_value());
    ASSERT_NO_FATAL_FAILURE(StartManager());
    PostCount closeVerify(QXNotificationCloseVerifyID);
    auto verify = ShowVerifyPage(email, "not-the-password");
    ASSERT_NO_FATAL_FAILURE(Tap(verify->btnSignin.lock()));
    ASSERT_TRUE(Until([&] {
        auto alert = verify->passwordChangeAlert();
        return alert && alert->isVisible() && !QXPasswordChangeAlertView::isAnimating();
    }));
    auto alert = verify->passwordChangeAlert();
    EXPECT_EQ(alert->norvelID(), email);
    EXPECT_EQ(alert->password(), "");

    // The right password in the alert: signed in, the verify page's stack closes once.
    ASSERT_TRUE(Until([&] {
        for (const auto& v : h_->allViews())
            if (v->hasRunningAnimations()) return false;
        return true;
    }));
    ASSERT_NO_FATAL_FAILURE(TypeInto(alert->passwordTextField(), password));
    ASSERT_TRUE(alert->signInButton()->isEnabled());
    ASSERT_NO_FATAL_FAILURE(Tap(alert->signInButton()));
    ASSERT_TRUE(Until([&] { return closeVerify.count() > 0 && StackClosed(); }));
    h_->advance(0.5);
    EXPECT_EQ(closeVerify.count(), 1);
    EXPECT_EQ(manager_->userAccount()->userName.get(), email);
}

// A cloud that is down refuses the daemon's connection: the page says the service cannot
// be reached, not an unknown error with its number, and the sign-in button is back.
TEST_F(AccountFlowTest, OnTheVerifyPageACloudThatRefusesTheConnectionIsShownAsUnreachable) {
    const std::string email = "eve@example.test", password = "Pw&Secret9";
    ASSERT_TRUE(app().CreateAccount(email, password).has_value());
    ASSERT_NO_FATAL_FAILURE(StartManager());
    auto verify = ShowVerifyPage(email, password);
    app().Cloud()->Stop();
    ASSERT_NO_FATAL_FAILURE(Tap(verify->btnSignin.lock()));
    // The progress alert has no button; the result's has one.
    ASSERT_TRUE(Until([&] { return Alert() && Alert()->buttonTitleAtIndex(0).has_value(); }));
    ExpectUnreachableAlert(*h_, Alert());
    ASSERT_TRUE(Until([&] { return verify->btnSignin.lock()->isEnabled(); }));
    EXPECT_FALSE(StackClosed());
}

// ----- The first-run page --------------------------------------------------------------

// The users signed in at the daemon now.
int SignedInAtTheDaemon() {
    ccd::GetSystemStateInput in;
    in.set_get_players(true);
    ccd::GetSystemStateOutput out;
    if (CCDIDaemonPort::shared()->GetSystemState(in, out) != 0) return -1;
    int n = 0;
    for (const auto& p : out.players().players()) n += p.user_id() != 0;
    return n;
}

class RecordingFirstRunDelegate : public QXFirstRunViewControllerDelegate {
public:
    void isThisYouYES() override { events.push_back("yes"); }
    void isThisYouNO() override {
        events.push_back("no");
        // What the sign-out left by the time the page tells the delegate.
        accountAtNo = manager->isAccountExists();
        signedInAtNo = SignedInAtTheDaemon();
    }
    std::shared_ptr<QXCCDManager> manager;
    std::vector<std::string> events;
    bool accountAtNo = true;
    int signedInAtNo = -1;
};

TEST_F(AccountFlowTest, FirstRunNoSignsOutAtTheDaemonBeforeTheDelegateHearsOfIt) {
    ASSERT_NO_FATAL_FAILURE(SignInAndSetUp({.withPc = false, .expectedSetup = QX_ERROR_NO_MEDIA_SERVER}));
    QXAccountLinks::setCloudManager(manager_);
    ASSERT_EQ(SignedInAtTheDaemon(), 1);
    auto page = QXFirstRunViewController::initWithNibName_bundle("QXFirstRunViewController", nullptr);
    auto delegate = std::make_shared<RecordingFirstRunDelegate>();
    delegate->manager = manager_;
    page->setDelegate(delegate);
    ASSERT_NO_FATAL_FAILURE(ShowStack(page, 2));
    EXPECT_EQ(page->email.lock()->text(), kUser);
    ASSERT_NO_FATAL_FAILURE(Tap(page->no.lock()));
    ASSERT_TRUE(Until([&] { return !delegate->events.empty(); }));
    EXPECT_EQ(delegate->events, std::vector<std::string>{"no"});
    EXPECT_FALSE(delegate->accountAtNo);
    EXPECT_EQ(delegate->signedInAtNo, 0);
    // The page does not close itself on "no".
    EXPECT_EQ(page->presentingViewController()->presentingViewController()->presentingViewController(), root_);
}

// The shell asks for the first-run page from the daemon's event thread (a sign-in it
// hears of while the sign-in screen shows) and from its foreground check's queue: the
// screen shows the page all the same, made and presented on the main queue.
TEST_F(AccountFlowTest, AFirstRunPageAskedForOffTheMainQueueIsPresentedOverTheSignInScreen) {
    ASSERT_NO_FATAL_FAILURE(SignInAndSetUp({.withPc = false, .expectedSetup = QX_ERROR_NO_MEDIA_SERVER}));
    QXAccountLinks::setCloudManager(manager_);
    screen_ = QXSignInViewController::initWithMediator(mediator_);
    mediator_->presentViewController(screen_, false, nullptr);
    mediator_->setActiveViewController(screen_);
    ASSERT_TRUE(Until([&] { return screen_->presentingViewController() == root_; }));
    ASSERT_FALSE(screen_->showFirstRunPageByAddSubView());
    auto posted = std::make_shared<std::atomic<bool>>(false);
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [posted] {
        NSNotificationCenter::defaultCenter().postNotificationName_object(QXNotificationShowFirstRunPage, nullptr);
        *posted = true;
    });
    std::shared_ptr<QXFirstRunViewController> page;
    ASSERT_TRUE(Until([&] {
        page = QXSignInViewController::firstRunPage();
        return *posted && page && page->presentingViewController() == screen_ && page->email.lock();
    }));
    EXPECT_TRUE(screen_->showFirstRunPageByPresent());
    EXPECT_EQ(page->email.lock()->text(), kUser);
}

TEST_F(AccountFlowTest, FirstRunYesOnTheSignInScreenKeepsTheAccountSetsTheCloudUpAndCloses) {
    ASSERT_NO_FATAL_FAILURE(SignInAndSetUp({.withPc = false, .expectedSetup = QX_ERROR_NO_MEDIA_SERVER}));
    QXAccountLinks::setCloudManager(manager_);
    auto& defaults = NSUserDefaults::standardUserDefaults();
    defaults.removeObjectForKey(QXUserDefaultKeyAccountInfo);
    defaults.setBool_forKey(false, QXUserDefaultKeyAppWasLaunched);
    screen_ = QXSignInViewController::initWithMediator(mediator_);
    mediator_->presentViewController(screen_, false, nullptr);
    mediator_->setActiveViewController(screen_);
    ASSERT_TRUE(Until([&] { return screen_->presentingViewController() == root_; }));
    // A signed-in account on the app's first run: the page lies over the form.
    auto page = QXSignInViewController::firstRunPage();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(screen_->showFirstRunPageByAddSubView());
    ASSERT_TRUE(Until([&] { return page->yes.lock() && page->view()->superview() == screen_->view(); }));
    // Inside the screen as when presented: the known account's name under its caption.
    EXPECT_EQ(page->email.lock()->text(), kUser);
    EXPECT_EQ(page->view()->frame(), screen_->view()->bounds());
    PostCount setups(QXNotificationCCDSetupComplete);
    ASSERT_TRUE(Until([&] {
        for (const auto& v : h_->allViews())
            if (v->hasRunningAnimations()) return false;
        return true;
    }));
    ASSERT_NO_FATAL_FAILURE(Tap(page->yes.lock()));
    ASSERT_TRUE(Until([&] { return StackClosed() && setups.count() > 0; }));
    EXPECT_TRUE(defaults.boolForKey(QXUserDefaultKeyAppWasLaunched));
    const NSDictionary info = defaults.dictionaryForKey(QXUserDefaultKeyAccountInfo).value_or(NSDictionary());
    EXPECT_EQ(info["userName"].stringValue(), kUser);
    EXPECT_EQ(static_cast<uint64_t>(info["userId"].unsignedLongLongValue()), manager_->userAccount()->userId.load());
    EXPECT_TRUE(manager_->isAccountExists()) << "yes keeps the account";
}

// ----- Feedback -------------------------------------------------------------------------

TEST_F(AccountFlowTest, FeedbackOnlyOnAllowedNetworksAndASentReportReturnsTheSettingsToTheirRoot) {
    std::shared_ptr<UINavigationController> nc;
    std::shared_ptr<QXFeedbackViewController> feedback;
    ASSERT_NO_FATAL_FAILURE(ShowFeedback(nc, feedback));
    // The account's id ("kim") is no address: the e-mail field waits for the user's.
    EXPECT_EQ(feedback->emailText.lock()->text(), "");
    auto box = feedback->textView.lock();
    box->setText("The album stays empty");
    feedback->textViewDidChange(box.get());

    // Mobile network only, its use off: the alert, and nothing reaches the cloud.
    Reachability_FeedSnapshot(NetworkSnapshot{"wwan0", false, "wwan"});
    NSUserDefaults::standardUserDefaults().setBool_forKey(false, keyUseMobileNetwork);
    // Pressed through the control: on the 480-point phone the button is below the fold.
    auto submit = feedback->submit.lock();
    ASSERT_TRUE(submit->isEnabled());
    submit->sendActionsForControlEvents(UIControlEventTouchUpInside);
    ASSERT_TRUE(Until([] { return QXAlertView::currentAlertView() != nullptr; }));
    EXPECT_EQ(QXAlertView::currentAlertView()->title(),
              NSLocalizedStringFromTable("STRING_ENABLE_MOBILE", "SoftwareUpdate", ""));
    h_->advance(0.5);
    EXPECT_TRUE(OpsRecords("logUpload").empty());
    ASSERT_NO_FATAL_FAILURE(CloseAlert());

    // Wi-Fi: the upload reaches the cloud; OK on the result returns to the root.
    Reachability_FeedSnapshot(NetworkSnapshot{"wlan0", true, "wlan"});
    submit->sendActionsForControlEvents(UIControlEventTouchUpInside);
    ASSERT_TRUE(Until([&] { return Alert() && Alert()->message() == SignInText("STRING_FEED_SEND_COMPLETE"); }));
    std::vector<OpsRecord> uploads = OpsRecords("logUpload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_NE(uploads[0].body.find("The album stays empty"), std::string::npos);
    EXPECT_EQ(nc->viewControllers().size(), 2u);
    ASSERT_TRUE(Until([] { return !QXAlertView::isAnimating(); }));
    ASSERT_NO_FATAL_FAILURE(Tap(h_->button(SignInText("STRING_OK"))));
    EXPECT_TRUE(Until([&] { return nc->viewControllers().size() == 1u; }));
}

// The service takes the upload and answers half a reply, then nothing: the sending alert
// stays while the screen's main queue runs, the transfer's idle time-out ends it with the
// failure message, the form keeps what the user wrote, and sending again works.
TEST_F(AccountFlowTest, AFeedbackSendThatTheServiceLeavesHalfAnsweredFailsAndSendsAgain) {
    std::shared_ptr<UINavigationController> nc;
    std::shared_ptr<QXFeedbackViewController> feedback;
    ASSERT_NO_FATAL_FAILURE(ShowFeedback(nc, feedback));
    auto box = feedback->textView.lock();
    box->setText("Photos load slowly");
    feedback->textViewDidChange(box.get());
    auto picture = [&](const std::string& what) {
        if (const char* keep = std::getenv("ZQE_KEEP_SHOTS"))
            h_->snapshot().writePNG(std::string(keep) + "/feedback_" + what + ".png");
    };

    app().Cloud()->InjectFault(zqe_cloud::Fault::Stall("ops", "logUpload"));
    auto submit = feedback->submit.lock();
    submit->sendActionsForControlEvents(UIControlEventTouchUpInside);
    ASSERT_TRUE(Until([&] { return app().Cloud()->FaultsTaken("ops", "logUpload") > 0; })) << "nothing was sent";
    ASSERT_TRUE(Until([&] {
        return Alert() && Alert()->title() == SignInText("STRING_SENDING") && !QXAlertView::isAnimating();
    }));
    std::atomic<bool> ran{false};
    dispatch_async(dispatch_get_main_queue(), [&] { ran = true; });
    EXPECT_TRUE(Until([&] { return ran.load(); })) << "the main queue is held";
    picture("sending");

    // The transfer stays idle until its time-out (a minute); then the failure.
    ASSERT_TRUE(Until([&] { return Alert() && Alert()->message() == SignInText("STRING_FEED_SEND_FAIL"); },
                      std::chrono::seconds(120)))
        << "no failure message";
    ASSERT_TRUE(Until([] { return !QXAlertView::isAnimating(); }));
    picture("failed");
    ASSERT_NO_FATAL_FAILURE(Tap(h_->button(SignInText("STRING_OK"))));
    ASSERT_TRUE(Until([&] { return Alert() == nullptr; }));
    EXPECT_EQ(nc->viewControllers().size(), 2u) << "a failed send left the form";
    EXPECT_EQ(box->text(), "Photos load slowly");
    EXPECT_TRUE(submit->isEnabled());

    // The service answers again: the second send is complete and OK returns to the root.
    submit->sendActionsForControlEvents(UIControlEventTouchUpInside);
    ASSERT_TRUE(Until([&] { return Alert() && Alert()->message() == SignInText("STRING_FEED_SEND_COMPLETE"); }));
    EXPECT_EQ(OpsRecords("logUpload").size(), 2u);
    ASSERT_TRUE(Until([] { return !QXAlertView::isAnimating(); }));
    ASSERT_NO_FATAL_FAILURE(Tap(h_->button(SignInText("STRING_OK"))));
    EXPECT_TRUE(Until([&] { return nc->viewControllers().size() == 1u; }));
}

}  // namespace
}  // namespace account_test
