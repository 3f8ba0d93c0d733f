// The password-change alert against the daemon in process and the loopback cloud: the
// session of a signed-in user is expired at the cloud, the daemon signs the user out with
// "session invalid", and the alert asks for the password again. A wrong password gives
// its message and the form back; the right one sets the cloud up again, posts
// QXNotificationCloseVerifyID once and closes the alert; a cloud that is down is told as
// unreachable. The form's own rules (the 320-character limit, the keyboard lift, the
// sign-out link) are checked on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "account/QXAccountLinks.h"
#include "account/QXPasswordChangeAlertView.h"
#include "cloud/QXCCDICommander.h"
#include "dispatch/clock.h"
#include "foundation/NSBundle.h"
#include "foundation/NSNotificationCenter.h"
#include "manager_flow_fixture.h"
#include "sign_in_flow_support.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "uikit/UIApplication.h"
#include "uikit_testing/UITestHarness.h"

namespace {

constexpr std::chrono::milliseconds kLong{90000};

// Counts the posts of one notification (from any thread).
class PostCount {
public:
    explicit PostCount(const std::string& name) {
        token_ = NSNotificationCenter::defaultCenter().addObserverForName_object_queue_usingBlock(
            name, nullptr, nullptr, [this](const NSNotification& note) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++count_;
                reasons_.push_back(note.userInfo()["reason"].intValue());
            });
    }
    ~PostCount() { NSNotificationCenter::defaultCenter().removeObserver(token_.get()); }
    int count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    bool heardReason(int reason) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int r : reasons_)
            if (r == reason) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    int count_ = 0;
    std::vector<int> reasons_;
    NSNotificationCenter::ObserverToken token_;
};

class PasswordChangeFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    UIUserInterfaceIdiom Idiom() const override { return UIUserInterfaceIdiomPhone; }
    void SetUp() override {
        ManagerFlowTest::SetUp();
        if (HasFatalFailure()) return;
        // The build's strings beside the fixture's Info.json.
        namespace fs = std::filesystem;
        for (const auto& entry : fs::directory_iterator(ZQE_ACCOUNT_RESOURCES_DIR)) {
            if (entry.path().filename() == "Info.json") continue;
            fs::create_symlink(entry.path(), fs::path(bundle_.path()) / entry.path().filename());
        }
        NSBundle::mainBundle().reload();
        Clock::useReal();  // the daemon runs in real time
        window_ = h_.makeWindow();
        ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
        QXAccountLinks::setCloudManager(manager_);
    }
    void TearDown() override {
        if (alert_) alert_->dismissAnimated(false);
        alert_.reset();
        h_.advance(0.05);
        QXPasswordChangeAlertView::resetClassStateForTesting();
        QXAlertView::resetClassStateForTesting();
        QXAccountLinks::reset();
        window_.reset();
        ManagerFlowTest::TearDown();
    }
    bool Until(const std::function<bool()>& pred) {
        return zqe_test::Eventually(
            [&] {
                h_.advance(0.02);
                return pred();
            },
            kLong, std::chrono::milliseconds(1));
    }
    // The alert shown and done zooming in.
    void ShowAlert() {
        alert_ = QXPasswordChangeAlertView::init();
        alert_->setNorvelID("someone-else");
        alert_->clearPassword();
        alert_->show();
        ASSERT_TRUE(Until([&] { return alert_->isVisible() && !QXPasswordChangeAlertView::isAnimating(); }));
    }
    void TypePassword(const std::string& text) {
        // A touch during an animation is not delivered: the form must have come to rest.
        ASSERT_TRUE(Until([&] {
            for (const auto& v : h_.allViews())
                if (v->hasRunningAnimations()) return false;
            return true;
        }));
        h_.tap(alert_->passwordTextField());
        ASSERT_TRUE(alert_->passwordTextField()->isFirstResponder());
        h_.type(text);
    }
    // Select-all and delete, as the field reports it to its delegate (one key at a time
    // would wait for the toolkit to settle after each).
    void ClearPassword() {
        auto field = alert_->passwordTextField();
        const std::string text = field->text();
        if (field->delegate()->textField_shouldChangeCharactersInRange_replacementString(
                field.get(), NSMakeRange(0, NSString::length(text)), ""))
            field->setText("");
    }

    UITestHarness h_{UIUserInterfaceIdiomPhone, CGSizeMake(320, 480)};
    UIWindowPtr window_;
    QXPasswordChangeAlertViewPtr alert_;
};

TEST_F(PasswordChangeFlowTest, AfterTheSessionExpiredAWrongPasswordIsToldAndTheRightOneSignsInAgain) {
    PostCount logouts(QXNotificationUserLogout), closeVerify(QXNotificationCloseVerifyID);
    nlohmann::ordered_json answer;
    ASSERT_EQ(app().Control("POST", "/sessions/expire", {{"name", kUser}}, &answer), 200);
    ASSERT_TRUE(Until([&] { return logouts.heardReason(4); })) << "the daemon signs out: session invalid";

    ASSERT_NO_FATAL_FAILURE(ShowAlert());
    EXPECT_EQ(alert_->norvelID(), kUser) << "the cloud manager's user, not the one given before show";
    EXPECT_EQ(alert_->accountLabel()->text(), kUser);
    EXPECT_FALSE(alert_->signInButton()->isEnabled());
    EXPECT_EQ(alert_->signInButton()->alpha(), 0.5);

    // A wrong password: the real stack answers -9607, the form comes back with it.
    ASSERT_NO_FATAL_FAILURE(TypePassword("not-the-password"));
    EXPECT_TRUE(alert_->signInButton()->isEnabled());
    h_.tap(alert_->signInButton());
    ASSERT_TRUE(Until([&] { return alert_->resultAlert() && alert_->resultAlert()->isVisible(); }));
    EXPECT_EQ(alert_->resultAlert()->title(), NSLocalizedStringFromTable("STRING_INVALID_MSG", "SignIn", ""));
    EXPECT_TRUE(alert_->containerView()->isHidden());
    ASSERT_TRUE(Until([&] { return alert_->loadingView() && !alert_->loadingView()->superview(); }))
        << "the loading view goes after the result";
    auto message = alert_->resultAlert();
    ASSERT_TRUE(Until([&] { return !QXAlertView::isAnimating(); }));
    h_.tap(message->buttons().at(0));
    ASSERT_TRUE(Until([&] { return !alert_->containerView()->isHidden(); }));
    EXPECT_EQ(alert_->password(), "not-the-password") << "the typed password stays";
    EXPECT_EQ(closeVerify.count(), 0);

    // The right password: signed in again, verify closes once, the alert goes.
    ClearPassword();
    EXPECT_FALSE(alert_->signInButton()->isEnabled()) << "an emptied field disables sign-in";
    ASSERT_NO_FATAL_FAILURE(TypePassword(kPassword));
    h_.tap(alert_->signInButton());
    ASSERT_TRUE(Until([&] { return closeVerify.count() >= 1; }));
    // The shell closes the alert too when it hears of the login: a second dismissal.
    alert_->dismissWithClickedButtonIndex_animated(1, true);
    ASSERT_TRUE(Until([&] { return !alert_->isVisible(); }));
    EXPECT_EQ(closeVerify.count(), 1);
    EXPECT_FALSE(alert_->alertWindow());
    EXPECT_FALSE(QXPasswordChangeAlertView::isAnimating());
    EXPECT_TRUE(manager_->isAccountExists());
    EXPECT_EQ(manager_->userAccount()->userName.get(), kUser);
    EXPECT_TRUE(window_->isKeyWindow()) << "the window key before the alert is key again";
}

// A cloud that is down refuses the daemon's connection: the alert says the service
// cannot be reached, not that an issue should be reported, and the form comes back.
TEST_F(PasswordChangeFlowTest, ACloudThatRefusesTheConnectionIsToldAsUnreachable) {
    PostCount logouts(QXNotificationUserLogout);
    nlohmann::ordered_json answer;
    ASSERT_EQ(app().Control("POST", "/sessions/expire", {{"name", kUser}}, &answer), 200);
    ASSERT_TRUE(Until([&] { return logouts.heardReason(4); })) << "the daemon signs out: session invalid";
    ASSERT_NO_FATAL_FAILURE(ShowAlert());
    app().Cloud()->Stop();

    ASSERT_NO_FATAL_FAILURE(TypePassword(kPassword));
    h_.tap(alert_->signInButton());
    ASSERT_TRUE(Until([&] { return alert_->resultAlert() && alert_->resultAlert()->isVisible(); }));
    account_test::ExpectUnreachableAlert(h_, alert_->resultAlert());
    EXPECT_EQ(alert_->errorCode(), 0) << "not the report of an issue";
    auto message = alert_->resultAlert();
    ASSERT_TRUE(Until([&] { return !QXAlertView::isAnimating(); }));
    h_.tap(message->buttons().at(0));
    ASSERT_TRUE(Until([&] { return !alert_->containerView()->isHidden(); }));
    EXPECT_EQ(alert_->password(), kPassword) << "the typed password stays for another try";
}

// The phone's sign-out link reads as one link: its underline runs unbroken from its first
// word to its last, blanks included, along the row under the text.
TEST_F(PasswordChangeFlowTest, TheSignOutLinkIsUnderlinedInOneLine) {
    ASSERT_NO_FATAL_FAILURE(ShowAlert());
    h_.settle();
    const Snapshot shot = h_.snapshot();
    if (const char* keep = std::getenv("ZQE_KEEP_SHOTS")) shot.writePNG(std::string(keep) + "/password_change_link.png");
    auto label = alert_->linkLabel();
    ASSERT_TRUE(label);
    ASSERT_NE(label->text().find(' '), std::string::npos) << "the link has more than one word";
    CGFloat r = 0, g = 0, b = 0, a = 0;
    ASSERT_TRUE(label->linkColor()->getRed_green_blue_alpha(&r, &g, &b, &a));
    const CGRect frame = label->convertRect_toView(label->bounds(), nullptr);
    const auto linkColoured = [&](int x, int y) {
        const CGPoint p = CGPointMake(x + 0.5, y + 0.5);
        return std::abs(shot.redAt(p) - r * 255) < 40 && std::abs(shot.greenAt(p) - g * 255) < 40 &&
               std::abs(shot.blueAt(p) - b * 255) < 40;
    };
    // The underline's row is the one with the longest run of the link's colour.
    const int left = static_cast<int>(CGRectGetMinX(frame)), right = static_cast<int>(CGRectGetMaxX(frame));
    int row = -1, longest = 0, runFrom = 0, runTo = 0;
    for (int y = static_cast<int>(CGRectGetMinY(frame)); y < static_cast<int>(CGRectGetMaxY(frame)); ++y) {
        for (int x = left, start = -1; x <= right; ++x) {
            const bool on = x < right && linkColoured(x, y);
            if (on && start < 0) start = x;
            if (!on && start >= 0) {
                if (x - start > longest) longest = x - start, row = y, runFrom = start, runTo = x;
                start = -1;
            }
        }
    }
    ASSERT_GE(row, 0) << "no underline";
    // From the first to the last pixel of the link's colour on that row: no gap.
    int first = right, last = left;
    for (int x = left; x < right; ++x)
        if (linkColoured(x, row)) first = std::min(first, x), last = std::max(last, x);
    EXPECT_EQ(runFrom, first);
    EXPECT_EQ(runTo, last + 1) << "the underline breaks between " << runTo << " and " << last;
    EXPECT_GT(longest, static_cast<int>(frame.size.width) / 2) << "the underline runs under the whole link";
}

TEST_F(PasswordChangeFlowTest, TheFormKeepsItsLimitsAndTheSignOutLinkLeadsByTheServiceType) {
    ASSERT_NO_FATAL_FAILURE(ShowAlert());
    // The keyboard lifts the alert by 60 points; return puts it back and signs nothing in.
    const CGPoint centre = alert_->originalCenter();
    auto field = alert_->passwordTextField();
    h_.tap(field);
    EXPECT_EQ(alert_->center().y, centre.y - 60);
    const std::string longest(320, 'p');
    h_.type(longest);
    EXPECT_EQ(alert_->password(), longest);
    h_.type("q");
    EXPECT_EQ(alert_->password(), longest) << "a 321st character is refused";
    EXPECT_TRUE(field->delegate()->textFieldShouldReturn(field.get()));
    EXPECT_EQ(alert_->center().y, centre.y);
    EXPECT_FALSE(field->isFirstResponder());
    EXPECT_FALSE(alert_->loadingView()) << "return does not sign in";

    // The link: the sign-in page for the photo service, closing sign-up for all datasets.
    PostCount signIn(QXNotificationShowSignInPage), signUp(QXNotificationCloseSignUp);
    alert_->attributedLabel_didSelectLinkWithURL(alert_->linkLabel().get(), QXPasswordChangeSignOutAction);
    EXPECT_EQ(signIn.count(), 1);
    EXPECT_EQ(signUp.count(), 0);
    ASSERT_TRUE(Until([&] { return !alert_->isVisible(); }));
    EXPECT_TRUE(manager_->isAccountExists()) << "the alert itself signs nobody out";

    manager_->setServiceType(5);
    ASSERT_NO_FATAL_FAILURE(ShowAlert());
    EXPECT_TRUE(alert_->password().empty()) << "the form is rebuilt on every show";
    alert_->attributedLabel_didSelectLinkWithURL(alert_->linkLabel().get(), QXPasswordChangeSignOutAction);
    EXPECT_EQ(signUp.count(), 1);
    EXPECT_EQ(signIn.count(), 1);
    ASSERT_TRUE(Until([&] { return !alert_->isVisible(); }));
    manager_->setServiceType(QXServiceTypePhoto);
}

}  // namespace
