// The common ground of the cloud manager's flow tests: the app's surroundings as a
// launch finds them, and the photo app signed in and set up against the daemon in
// process and the loopback cloud (AppCloudTest).
//
//   class MyFlowTest : public zqe_app_test::ManagerFlowTest {};
//   TEST_F(MyFlowTest, ReadsThePcsPhotos) {
//       SignInAndSetUp();                       // account, manager, PC, sign-in, setup
//       manager_->readPhotosFromCCD(&photos);
//   }
//
// SetUp: a main bundle with an Info.json (BundleInfo()), the interface idiom (Idiom()),
// the system version recorded as the app's launch records it, the camera check off (no
// video device), the standard defaults reset; the daemon is not started (the manager
// starts it, as the app does). TearDown settles the app platform
// as AppCloudTest's does (before the managers stop the daemon), stops every manager made
// through NewManager with the bounded wait and undoes all of it.
#ifndef ZQE_TESTING_APP_CLOUD_MANAGER_FLOW_FIXTURE_H
#define ZQE_TESTING_APP_CLOUD_MANAGER_FLOW_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "app_cloud_fixture.h"
#include "cloud/QXCCDIPort.h"
#include "cloud/QXCCDManager.h"
#include "foundation/UIDevice.h"
#include "test_support.h"

namespace zqe_app_test {

class ManagerFlowTest : public AppCloudTest {
public:
    // A media app in the foreground (on) or not: the daemon syncs the catalog's media kinds
    // while one is.
    static void SetMediaAppForeground(bool on);

protected:
    static constexpr const char* kUser = "kim";
    static constexpr const char* kPassword = "secret-pw";

    // What SignInAndSetUp does.
    struct SignIn {
        QXServiceType service = QXServiceTypePhoto;
        bool createAccount = true;  // off: the account exists (made in another cloud)
        bool withPc = true;       // the PC stand-in signed in as the user's media server first
        int expectedSetup = 0;    // setupConfigWithCache(false)'s expected result
    };

    AppCloudOptions Options() const override;
    // The main bundle's Info.json.
    virtual std::string BundleInfo() const { return R"({"CFBundleShortVersionString": "2.0"})"; }
    virtual UIUserInterfaceIdiom Idiom() const { return UIUserInterfaceIdiomPad; }
    void SetUp() override;
    void TearDown() override;

    // A manager over `port` (the daemon's own when none), stopped by TearDown.
    std::shared_ptr<QXCCDManager> NewManager(std::shared_ptr<CCDIPort> port = nullptr);
    // The account (kUser, kPassword), then manager_ (NewManager) with the service started,
    // the PC stand-in, the sign-in and the setup; with the PC, it is the media server.
    // Fails the test (fatally) when a step does not give what it should.
    void SignInAndSetUp(const SignIn& how);
    void SignInAndSetUp() { SignInAndSetUp(SignIn{}); }

    zqe_test::TempDir bundle_{"manager_flow_bundle"};
    std::shared_ptr<QXCCDManager> manager_;
    std::vector<std::shared_ptr<QXCCDManager>> managers_;
};

}  // namespace zqe_app_test

#endif
