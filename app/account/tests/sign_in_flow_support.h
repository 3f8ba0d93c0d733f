// The sign-in screen against the daemon in process and the loopback cloud, in the
// offscreen harness: a phone window whose root stands for the tabs, the screen presented
// on it through the mediator, the screen's cloud manager over a port in front of the
// daemon's own that counts the logins (and can answer them itself).
#ifndef ZQE_APP_ACCOUNT_TESTS_SIGN_IN_FLOW_SUPPORT_H
#define ZQE_APP_ACCOUNT_TESTS_SIGN_IN_FLOW_SUPPORT_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../cloud/tests/tapped_port.h"
#include "account/QXSignInViewController.h"
#include "manager_flow_fixture.h"
#include "uikit_testing/UITestHarness.h"

namespace account_test {

// The daemon's port, counting the logins with their agreement flag; with `loginCode` set
// the login answers that code without reaching the daemon.
class CountingPort : public TappedPort {
public:
    CountingPort();
    int Login(const ccd::LoginInput& in, ccd::LoginOutput& out) override;

    int logins() const { return logins_.load(); }
    std::vector<bool> agreements() const;
    std::atomic<int> loginCode{0};

private:
    std::atomic<int> logins_{0};
    mutable std::mutex mutex_;
    std::vector<bool> agreements_;
};

// The message of a service that cannot be reached, on screen: its title, its text and
// its one button, as the user reads them (each account screen shows the same).
void ExpectUnreachableAlert(const UITestHarness& h, const QXAlertViewPtr& alert);

class SignInFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    UIUserInterfaceIdiom Idiom() const override { return UIUserInterfaceIdiomPhone; }
    void SetUp() override;
    void TearDown() override;

    // The account, the manager over the counting port with the service started, the
    // screen presented over the root, the welcome page's sign-in button pressed so the
    // form shows. `port` stands in for the counting port made here when given.
    void ShowScreen(bool startService = true, std::shared_ptr<CountingPort> port = nullptr);
    // A tap at the view's centre, and keys typed, as the user does; the main queue then
    // runs 50 ms (the harness's own tap waits for the clock to settle, which the daemon
    // in process keeps busy).
    void Tap(const UIViewPtr& view);
    void Type(const std::string& text);
    // Types into a field as the user does: a tap, then the keys.
    void TypeInto(const UITextFieldPtr& field, const std::string& text);
    // Fills both fields and presses sign-in.
    void SignInAs(const std::string& name, const std::string& password);
    // Runs the main queue until `done` holds (bounded, 60 s unless `bound` says more).
    bool Until(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(60));
    // The cloud's records of the ops service's `operation` requests, oldest first (read
    // from its SQLite file).
    struct OpsRecord {
        std::string target, body;
    };
    std::vector<OpsRecord> OpsRecords(const std::string& operation);
    // The ordinary alert on screen now (null when none).
    QXAlertViewPtr Alert() const;
    // Closes the alert on screen with its button 0 and waits until it is gone.
    void CloseAlert();

    std::unique_ptr<UITestHarness> h_;
    UIWindowPtr window_;
    UIViewControllerPtr root_;
    QXMediatorPtr mediator_;
    std::shared_ptr<CountingPort> port_;
    std::shared_ptr<QXSignInViewController> screen_;
};

}  // namespace account_test

#endif
