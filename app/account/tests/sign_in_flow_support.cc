/*
 * Drives the sign-in screen for the tests as a user would, and reads back what reached the daemon
 * port and the cloud. SetUp prepares the bundle, the network feed, the window and the mediator;
 * ShowScreen must follow before the helpers that use `screen_`. Taps and keys go through the
 * shared application, and waiting goes through Until, which keeps the main queue running. TearDown
 * undoes the process-wide state before the base fixture ends.
 */
#include "sign_in_flow_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include "account/QXAccountLinks.h"
#include "account/QXAgreementSheetAlertView.h"
#include "cloud/QXCCDIDaemonPort.h"
#include "dispatch/clock.h"
#include "foundation/NSBundle.h"
#include "net/Reachability.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "uikit/UIApplication.h"
#include "uikit/UIImage.h"

namespace account_test {

CountingPort::CountingPort() : TappedPort(CCDIDaemonPort::shared()) {}

// Counts the call and records its flag before looking at `loginCode`, so an attempt answered here
// still shows in both. With `loginCode` at -201, `logins()` goes up by one, -201 is returned and
// `out` stays untouched.
int CountingPort::Login(const ccd::LoginInput& in, ccd::LoginOutput& out) {
    ++logins_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        agreements_.push_back(in.qx_eula_agreed());
    }
    // Read once, so the value tested is the value returned even if a test changes the code
    // meanwhile.
    const int code = loginCode.load();
    if (code != 0) return code;
    return TappedPort::Login(in, out);
}

std::vector<bool> CountingPort::agreements() const {
    // The copy is made under the lock, because a login on another thread may be growing the
    // vector.
    std::lock_guard<std::mutex> lock(mutex_);
    return agreements_;
}

void ExpectUnreachableAlert(const UITestHarness& h, const QXAlertViewPtr& alert) {
    const std::string title = NSLocalizedStringFromTable("STRING_INCORRECT", "SignIn", "");
    const std::string message = NSLocalizedStringFromTable("STRING_ERROR_UNREACHABLE", "SignIn", "");
    // The checks below dereference the alert, so a null one has to end the function here.
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title().value_or(""), title);
    EXPECT_EQ(alert->message().value_or(""), message);
    EXPECT_NE(h.label(title), nullptr) << "the title is on screen";
    EXPECT_NE(h.label(message), nullptr) << "the message is on screen";
    EXPECT_EQ(alert->buttonTitleAtIndex(0).value_or(""), NSLocalizedStringFromTable("STRING_OK", "SignIn", ""));
    EXPECT_FALSE(alert->buttonTitleAtIndex(1).has_value()) << "no report button";
}

void SignInFlowTest::SetUp() {
    ManagerFlowTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // before going on.
    if (HasFatalFailure()) return;
    // The build's strings and art beside the fixture's Info.json.
    namespace fs = std::filesystem;
    for (const auto& entry : fs::directory_iterator(ZQE_ACCOUNT_RESOURCES_DIR)) {
        // The fixture's bundle already holds this name, and create_symlink throws when the target
        // path exists.
        if (entry.path().filename() == "Info.json") continue;
        fs::create_symlink(entry.path(), fs::path(bundle_.path()) / entry.path().filename());
    }
    NSBundle::mainBundle().reload();
    UIImage::clearNamedCache();
    UITestHarness::Options o;
    o.idiom = UIUserInterfaceIdiomPhone;
    o.screenSize = {320, 480};
    h_ = std::make_unique<UITestHarness>(o);
    // Real time: with the daemon in process the virtual clock's settle rarely goes quiet
    // and would wait out its bound at every step.
    Clock::useReal();
    UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiomPhone);
    // Wi-Fi, whatever this machine's routes are.
    Reachability_UseScriptedFeed(true);
    Reachability_FeedSnapshot(NetworkSnapshot{"wlan0", true, "wlan"});
    window_ = h_->makeWindow();
    root_ = std::make_shared<UIViewController>();
    root_->setTitle("tabs");
    window_->setRootViewController(root_);
    window_->makeKeyAndVisible();
    mediator_ = QXMediator::sharedMediator();
    mediator_->setRootViewController(root_);
}

void SignInFlowTest::TearDown() {
    // Null when SetUp returned early; there is then no screen or queue to drain.
    if (h_) {
        QXAlertView::resetClassStateForTesting();
        QXAgreementSheetAlertView::resetClassStateForTesting();
        // The mediator is shared by the whole process, so it is detached from this test's root
        // before the root is released.
        if (mediator_) mediator_->setRootViewController(nullptr);
        // The attempts and reports queued by the screen finish before the daemon goes.
        h_->advance(1.0);
    }
    screen_.reset();
    root_.reset();
    window_.reset();
    h_.reset();
    QXAccountLinks::reset();
    Reachability_UseScriptedFeed(false);
    UIImage::clearNamedCache();
    ManagerFlowTest::TearDown();
}

// An ASSERT that fails here returns only from this function, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE.
void SignInFlowTest::ShowScreen(bool startService, std::shared_ptr<CountingPort> port) {
    ASSERT_TRUE(app().CreateAccount(kUser, kPassword).has_value());
    // The same object goes to the manager below, so the tests read the counts of the manager's own
    // calls.
    port_ = port ? std::move(port) : std::make_shared<CountingPort>();
    manager_ = NewManager(port_);
    if (startService) {
        ASSERT_EQ(manager_->startService(QXServiceTypePhoto), 0);
    }
    QXAccountLinks::setCloudManager(manager_);
    screen_ = QXSignInViewController::initWithMediator(mediator_);
    mediator_->presentViewController(screen_, false, nullptr);
    mediator_->setActiveViewController(screen_);
    ASSERT_TRUE(Until([&] { return screen_->presentingViewController() == root_; }));
    // No account yet: the welcome page lies over the form; its sign-in button uncovers it.
    auto welcome = QXSignInViewController::welcomePage();
    ASSERT_NE(welcome, nullptr);
    ASSERT_NO_FATAL_FAILURE(Tap(welcome->btnReady()));
    // 480 is the height of the window set in SetUp: at y = 480 the page is wholly below the
    // screen, while at 479 it would still cover the last row.
    ASSERT_TRUE(Until([&] { return welcome->view()->frame().origin.y >= 480; }));
}

void SignInFlowTest::Tap(const UIViewPtr& view) {
    ASSERT_NE(view, nullptr);
    // A touch while the form moves (the keyboard lifts it) would land beside the view.
    ASSERT_TRUE(Until([&] {
        for (const auto& v : h_->allViews())
            if (v->hasRunningAnimations()) return false;
        return true;
    }));
    // Taken only after the animations end, since the centre moves with the form.
    const CGPoint p = h_->screenCenterOf(view);
    auto& app = UIApplication::sharedApplication();
    for (const auto& w : app.windows()) w->layoutIfNeeded();
    app.sendTouches(nullptr, {UITouchInput{1, UITouchPhaseBegan, p}});
    // The same touch id and point as the press, so the two make up one tap.
    app.sendTouches(nullptr, {UITouchInput{1, UITouchPhaseEnded, p}});
    h_->advance(0.05);
}

void SignInFlowTest::Type(const std::string& text) {
    UIApplication::sharedApplication().sendText(text);
    h_->advance(0.05);
}

void SignInFlowTest::TypeInto(const UITextFieldPtr& field, const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(Tap(field));
    // Keys are sent to the application, not to a field, so without focus here the text would go
    // elsewhere.
    ASSERT_TRUE(field->isFirstResponder());
    Type(text);
}

void SignInFlowTest::SignInAs(const std::string& name, const std::string& password) {
    // Both fields are emptied first, so a repeated attempt on the same screen does not add to the
    // text left by the last one.
    screen_->account()->setText("");
    screen_->password()->setText("");
    ASSERT_NO_FATAL_FAILURE(TypeInto(screen_->account(), name));
    ASSERT_NO_FATAL_FAILURE(TypeInto(screen_->password(), password));
    ASSERT_TRUE(screen_->btnSignin()->isEnabled());
    ASSERT_NO_FATAL_FAILURE(Tap(screen_->btnSignin()));
}

bool SignInFlowTest::Until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    return zqe_test::Eventually(
        [&] {
            // Runs queued main-thread work before each check; without it, a condition that waits
            // on that work would not come true.
            h_->advance(0.05);
            return done();
        },
        bound);
}

// An empty result means no matching request, or that the database could not be opened or queried.
std::vector<SignInFlowTest::OpsRecord> SignInFlowTest::OpsRecords(const std::string& operation) {
    std::vector<OpsRecord> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((app().Cloud()->DataDir() + "/cloud.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it must still be closed.
        sqlite3_close(db);
        return out;
    }
    // The cloud may be writing to the file, so a locked database is retried for up to 5 seconds
    // instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT target, body FROM ops_account_requests WHERE operation = ? ORDER BY id", -1,
                           &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, operation.c_str(), -1, SQLITE_TRANSIENT);
        auto column = [&](int c) {
            const void* p = sqlite3_column_blob(stmt, c);
            // The explicit length keeps bytes after an embedded NUL. A NULL or empty column gives
            // a null pointer and length 0, which becomes an empty string.
            return std::string(static_cast<const char*>(p ? p : ""), static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
        };
        while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back({column(0), column(1)});
    }
    // Finalized before the close, which would otherwise be refused as busy; a null statement is a
    // harmless no-op.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

QXAlertViewPtr SignInFlowTest::Alert() const {
    auto alert = QXAlertView::currentAlertView();
    // A current alert that is not visible counts as none.
    return alert && alert->isVisible() ? alert : nullptr;
}

void SignInFlowTest::CloseAlert() {
    auto alert = Alert();
    ASSERT_NE(alert, nullptr);
    alert->dismissWithClickedButtonIndex_animated(0, false);
    // Waits for the animation flag as well, so the next step does not start during a transition.
    ASSERT_TRUE(Until([&] { return Alert() == nullptr && !QXAlertView::isAnimating(); }));
}

}  // namespace account_test
