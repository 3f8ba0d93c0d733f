// The sign-up chain, the verify page, the first-run page's "no" and the feedback screen
// against the daemon in process and the loopback cloud, offscreen on the UI harness. The
// ops service records every account request in the cloud's SQLite file; the tests read
// what reached it there.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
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
#include "foundation/NSBundle.h"
#include "foundation/NSLocale.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "manager_flow_fixture.h"
#include "net/Reachability.h"
#include "ui/QXAlertView.h"
#include "uikit_testing/UITestHarness.h"

namespace {

struct Recorded {
    std::string operation, target, body;
};

// The ops service's records of account requests, read from the cloud's SQLite file.
std::vector<Recorded> OpsRecords(const std::string& dataDir) {
    std::vector<Recorded> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((dataDir + "/cloud.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT operation, target, body FROM ops_account_requests ORDER BY id", -1, &stmt,
                           nullptr) == SQLITE_OK) {
        auto column = [&](int c) {
            const void* p = sqlite3_column_blob(stmt, c);
            return std::string(static_cast<const char*>(p ? p : ""), static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
        };
        while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back({column(0), column(1), column(2)});
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

std::vector<Recorded> OfOperation(const std::vector<Recorded>& all, const std::string& operation) {
    std::vector<Recorded> out;
    for (const Recorded& r : all) {
        if (r.operation == operation) out.push_back(r);
    }
    return out;
}

// The decoded value of `name` in the query of `target` (none when absent).
std::optional<std::string> QueryValue(const std::string& target, const std::string& name) {
    const size_t q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::string query = target.substr(q + 1);
    size_t at = 0;
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(at, end - at);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            std::string raw = eq == std::string::npos ? std::string() : pair.substr(eq + 1), value;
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

std::string SignIn(const std::string& key) { return NSLocalizedStringFromTable(key, "SignIn", ""); }

UITestHarness::Options Phone() {
    UITestHarness::Options o;
    o.idiom = UIUserInterfaceIdiomPhone;
    o.screenSize = CGSizeMake(320, 568);
    return o;
}

class AccountFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    UIUserInterfaceIdiom Idiom() const override { return UIUserInterfaceIdiomPhone; }
    void SetUp() override {
        ManagerFlowTest::SetUp();
        if (HasFatalFailure()) return;
        NSLocale_SetCurrentLocaleIdentifier("en_US");
        NSLocale_SetPreferredLanguages({"en-US"});
        Reachability_UseScriptedFeed(true);
        Reachability_FeedSnapshot(NetworkSnapshot{"wlan0", true, "wlan"});
    }
    void TearDown() override {
        if (h_) h_->settle();
        QXAlertView::resetClassStateForTesting();
        QXPasswordChangeAlertView::resetClassStateForTesting();
        window_.reset();
        QXAccountLinks::reset();
        Reachability_UseScriptedFeed(false);
        NSLocale_SetPreferredLanguages({});
        NSLocale_SetCurrentLocaleIdentifier("");
        h_.reset();
        ManagerFlowTest::TearDown();
    }
    // manager_ over `port` (the daemon's own when none), started and installed for the
    // account screens.
    void StartManager(std::shared_ptr<CCDIPort> port = nullptr) {
        manager_ = NewManager(std::move(port));
        ASSERT_EQ(manager_->startService(QXServiceTypePhoto), 0);
        QXAccountLinks::setCloudManager(manager_);
    }
    // The harness and a window whose root presents two stand-ins for the sign-in screen
    // and the welcome page, the second presenting `top`: the stack the account pages
    // stand on.
    void ShowStack(const UIViewControllerPtr& top) {
        window_ = h_->makeWindow();
        root_ = std::make_shared<UIViewController>();
        window_->setRootViewController(root_);
        ASSERT_TRUE(h_->settle());
        auto signIn = std::make_shared<UIViewController>();
        welcome_ = std::make_shared<UIViewController>();
        root_->presentViewController_animated_completion(signIn, false, nullptr);
        signIn->presentViewController_animated_completion(welcome_, false, nullptr);
        welcome_->presentViewController_animated_completion(top, false, nullptr);
        ASSERT_TRUE(h_->settle());
    }
    bool Until(const std::function<bool()>& done, double bound = 60) { return h_->pumpToolkitUntil(done, bound); }
    static QXAlertViewPtr Alert() { return QXAlertView::currentAlertView(); }
    void TypeInto(const std::weak_ptr<UITextField>& weak, const std::string& text) {
        auto field = weak.lock();
        ASSERT_TRUE(field);
        field->becomeFirstResponder();
        h_->type(text);
        field->resignFirstResponder();
        ASSERT_EQ(field->text(), text);
    }
    // Fills the form and taps sign-up, then Agree in the agreement.
    void SignUpAndAgree(const std::shared_ptr<QXSignUpViewController>& form, const std::string& email,
                        const std::string& password) {
        TypeInto(form->account, email);
        TypeInto(form->password, password);
        TypeInto(form->confirmPassword, password);
        TypeInto(form->firstName, "Ann");
        TypeInto(form->lastName, "Lee");
        ASSERT_TRUE(form->btnSignup.lock()->isEnabled());
        h_->tap(form->btnSignup.lock());
        ASSERT_TRUE(Until([&] { return form->agreementAlert() && form->agreementAlert()->isVisible(); }, 10));
        EXPECT_EQ(form->agreementAlert()->tag(), QXSignUpViewController::kAgreementAlertTag);
        ASSERT_EQ(form->agreementAlert()->buttons().size(), 2u);
        h_->tap(form->agreementAlert()->buttons()[1]);
    }
    std::vector<Recorded> Records() { return OpsRecords(app().Cloud()->DataDir()); }

    std::unique_ptr<UITestHarness> h_ = std::make_unique<UITestHarness>(Phone());
    UIWindowPtr window_;
    UIViewControllerPtr root_, welcome_;
};

TEST_F(AccountFlowTest, ANewAccountSignsUpResendsTheMailAndSignsInClosingTheStack) {
    StartManager();
    auto form = QXSignUpViewController::init();
    ShowStack(form);
    const std::string email = "ann@example.test", password = "Pw&Secret9";
    SignUpAndAgree(form, email, password);
    ASSERT_TRUE(Until([&] { return form->verifyViewController() && form->presentedViewController(); }));
    EXPECT_EQ(form->errorCode(), 0);
    auto verify = form->verifyViewController();
    EXPECT_EQ(verify->tempPassword(), password);

    // The eight fields reached the service as typed; the country is the locale's region.
    std::vector<Recorded> registered = OfOperation(Records(), "register");
    ASSERT_EQ(registered.size(), 1u);
    const std::string& target = registered[0].target;
    const std::pair<const char*, std::string> fields[] = {
        {"userFirstName", "Ann"}, {"userLastName", "Lee"}, {"userEmail", email}, {"reenterUserEmail", email},
        {"userPwd", "*"},         {"reenterUserPwd", "*"}, {"countryCode", "US"}, {"language", "en-US"},
    };
    for (const auto& [name, value] : fields) EXPECT_EQ(QueryValue(target, name), value) << name << " in " << target;

    // Resend reaches the cloud, and the page says so only then.
    ASSERT_TRUE(Until([] { return !Alert(); }, 10));
    verify->sendMailAgain(nullptr);
    ASSERT_TRUE(Until([] { return Alert() && Alert()->message() == SignIn("STRING_SEND_SUCCESS"); }));
    std::vector<Recorded> resent = OfOperation(Records(), "resendconfirmemail");
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(QueryValue(resent[0].target, "userEmail"), email);
    h_->tap(h_->button(SignIn("STRING_OK")));

    // Sign-in: the four presenters close together and the cloud is set up.
    std::atomic<int> setups{0};
    auto token = NSNotificationCenter::defaultCenter().addObserverForName_object_queue_usingBlock(
        QXNotificationCCDSetupComplete, nullptr, nullptr, [&](const NSNotification&) { ++setups; });
    h_->tap(verify->btnSignin.lock());
    EXPECT_TRUE(Until([&] { return root_->presentedViewController() == nullptr && setups.load() == 1; }));
    EXPECT_NE(manager_->userAccount()->userId.load(), 0u);
    EXPECT_EQ(manager_->userAccount()->userName.get(), email);
    NSNotificationCenter::defaultCenter().removeObserver(token.get());
}

TEST_F(AccountFlowTest, AnAddressAlreadyRegisteredShowsItsMessageAndWithoutARegionTheCountryIsEN) {
    NSLocale_SetCurrentLocaleIdentifier("en");
    ASSERT_TRUE(app().CreateAccount("bo@example.test", "Pw&Secret9").has_value());
    StartManager();
    auto form = QXSignUpViewController::init();
    ShowStack(form);
    EXPECT_EQ(form->selectCountryIndex(), QXSignUpViewController::kNoCountry);
    SignUpAndAgree(form, "bo@example.test", "Pw&Secret9");
    ASSERT_TRUE(Until([] { return Alert() && Alert()->message() == SignIn("STRING_EMAIL_REGISTERED"); }));
    EXPECT_EQ(Alert()->title(), SignIn("STRING_INCORRECT"));
    EXPECT_EQ(form->errorCode(), 914);
    EXPECT_EQ(form->presentedViewController(), nullptr);
    std::vector<Recorded> registered = OfOperation(Records(), "register");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(QueryValue(registered[0].target, "countryCode"), "EN");
}

TEST_F(AccountFlowTest, AWrongPasswordOnTheVerifyPageShowsThePasswordAlertAndItsSuccessClosesTheStack) {
    const std::string email = "cy@example.test";
    ASSERT_TRUE(app().CreateAccount(email, "Pw&Secret9").has_value());
    StartManager();
    manager_->userAccount()->userName = email;
    auto verify = QXVerifyNorvelIDViewController::init();
    verify->setPassword("not-the-password");
    auto form = std::make_shared<UIViewController>();
    ShowStack(form);
    form->presentViewController_animated_completion(verify, false, nullptr);
    ASSERT_TRUE(h_->settle());

    h_->tap(verify->btnSignin.lock());
    ASSERT_TRUE(Until([&] { return verify->passwordChangeAlert() != nullptr; }));
    EXPECT_EQ(verify->passwordChangeAlert()->norvelID(), email);
    EXPECT_EQ(verify->passwordChangeAlert()->password(), "");
    EXPECT_FALSE(verify->btnSignin.lock()->isEnabled());

    // The alert's success posts the notification once: the page closes the whole stack.
    NSNotificationCenter::defaultCenter().postNotificationName_object(QXNotificationCloseVerifyID, nullptr);
    EXPECT_TRUE(Until([&] { return root_->presentedViewController() == nullptr; }, 10));
}

// The daemon's own port, except that every login is answered "already signed in": the
// real stack cannot refuse twice in a row, since the page signs out in between.
class AlwaysSignedInPort : public CCDIDaemonPort {
public:
    int Login(const ccd::LoginInput&, ccd::LoginOutput&) override {
        ++logins;
        return -14117;
    }
    std::atomic<int> logins{0};
};

TEST_F(AccountFlowTest, ASecondAlreadySignedInOnTheVerifyPageIsReportedNotRetried) {
    auto port = std::make_shared<AlwaysSignedInPort>();
    StartManager(port);
    manager_->userAccount()->userName = "dee@example.test";
    auto verify = QXVerifyNorvelIDViewController::init();
    verify->setPassword("Pw&Secret9");
    ShowStack(verify);
    h_->tap(verify->btnSignin.lock());
    const std::string expected = NSString::stringWithFormat(SignIn("STRING_UNKNOWN_ERROR"), -14117, -14117);
    ASSERT_TRUE(Until([&] { return Alert() && Alert()->message() == expected; }));
    EXPECT_EQ(port->logins.load(), 2);
    EXPECT_TRUE(verify->btnSignin.lock()->isEnabled());
    // Nothing else is tried.
    h_->advance(2);
    EXPECT_EQ(port->logins.load(), 2);
}

class RecordingFirstRunDelegate : public QXFirstRunViewControllerDelegate {
public:
    void isThisYouYES() override { events.push_back("yes"); }
    void isThisYouNO() override {
        events.push_back("no");
        // What the sign-out left by the time the page tells the delegate.
        accountAtNo = manager->isAccountExists();
        loginAtNo = manager->signinWithName_andPassword_withAgreement(name, password, true);
    }
    std::shared_ptr<QXCCDManager> manager;
    std::string name, password;
    std::vector<std::string> events;
    bool accountAtNo = true;
    int loginAtNo = 1;
};

TEST_F(AccountFlowTest, FirstRunNoSignsOutBeforeTheDelegateHearsOfIt) {
    SignInAndSetUp({.withPc = false});
    QXAccountLinks::setCloudManager(manager_);
    auto page = QXFirstRunViewController::initWithNibName_bundle("QXFirstRunViewController", nullptr);
    auto delegate = std::make_shared<RecordingFirstRunDelegate>();
    delegate->manager = manager_;
    delegate->name = kUser;
    delegate->password = kPassword;
    page->setDelegate(delegate);
    ShowStack(page);
    EXPECT_EQ(page->email.lock()->text(), kUser);
    h_->tap(page->no.lock());
    EXPECT_EQ(delegate->events, std::vector<std::string>{"no"});
    EXPECT_FALSE(delegate->accountAtNo);
    // The daemon had no signed-in user left: a login then is not "already signed in".
    EXPECT_EQ(delegate->loginAtNo, 0);
    // The page does not close itself on "no".
    EXPECT_EQ(welcome_->presentedViewController(), page);
}

TEST_F(AccountFlowTest, FeedbackOnlyOnAllowedNetworksAndASentReportReturnsTheSettingsToTheirRoot) {
    SignInAndSetUp({.withPc = false});
    QXAccountLinks::setCloudManager(manager_);
    window_ = h_->makeWindow();
    auto settings = std::make_shared<UIViewController>();
    auto nc = std::make_shared<UINavigationController>(settings);
    window_->setRootViewController(nc);
    auto feedback = QXFeedbackViewController::init();
    feedback->setPViewController(settings);
    nc->pushViewController_animated(feedback, false);
    ASSERT_TRUE(h_->settle());
    EXPECT_EQ(feedback->emailText.lock()->text(), kUser);
    auto box = feedback->textView.lock();
    box->setText("The album stays empty");
    feedback->textViewDidChange(box.get());

    // Mobile network only, its use off: the alert, and nothing reaches the cloud.
    Reachability_FeedSnapshot(NetworkSnapshot{"wwan0", false, "wwan"});
    NSUserDefaults::standardUserDefaults().setBool_forKey(false, keyUseMobileNetwork);
    h_->tap(feedback->submit.lock());
    ASSERT_TRUE(Until([] { return Alert() != nullptr; }, 10));
    EXPECT_EQ(Alert()->title(), NSLocalizedStringFromTable("STRING_ENABLE_MOBILE", "SoftwareUpdate", ""));
    h_->advance(1);
    EXPECT_TRUE(OfOperation(Records(), "logUpload").empty());
    h_->tap(h_->button(SignIn("STRING_OK")));
    ASSERT_TRUE(Until([] { return !Alert(); }, 10));

    // Wi-Fi: the upload reaches the cloud; OK on the result returns to the root.
    Reachability_FeedSnapshot(NetworkSnapshot{"wlan0", true, "wlan"});
    h_->tap(feedback->submit.lock());
    ASSERT_TRUE(Until([] { return Alert() && Alert()->message() == SignIn("STRING_FEED_SEND_COMPLETE"); }));
    std::vector<Recorded> uploads = OfOperation(Records(), "logUpload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_NE(uploads[0].body.find("The album stays empty"), std::string::npos);
    EXPECT_EQ(nc->viewControllers().size(), 2u);
    h_->tap(h_->button(SignIn("STRING_OK")));
    EXPECT_TRUE(Until([&] { return nc->viewControllers().size() == 1u; }, 10));
}

}  // namespace
