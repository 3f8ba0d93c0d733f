/*
 * Surrounds each test with the process-wide state a manager reads, and takes it away again. SetUp
 * runs the base fixture first and then sets the globals; TearDown stops the managers, resets the
 * bundle path, camera check, defaults and system version, and leaves the base for last. NewManager
 * keeps every manager in managers_, so TearDown reaches one even after the test has dropped its
 * own pointer. SignInAndSetUp builds on NewManager and leaves its result in manager_.
 */
#include "manager_flow_fixture.h"

#include "base/QXPAppStatus.h"
#include "ccdi.hpp"
#include "cloud/QXCCDICommander.h"
#include "cloud/QXCCDIDaemonPort.h"
#include "dispatch/clock.h"
#include "foundation/NSBundle.h"
#include "foundation/NSUserDefaults.h"

namespace zqe_app_test {

AppCloudOptions ManagerFlowTest::Options() const {
    AppCloudOptions o;
    o.startDaemon = false;  // the manager starts it, as the app does
    return o;
}

void ManagerFlowTest::SetUp() {
    AppCloudTest::SetUp();
    // A fatal failure in the base returns only from the base's SetUp, so it has to be checked
    // here.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(zqe_test::WriteFile(bundle_.sub("Info.json"), BundleInfo()));
    NSBundle_SetMainBundlePath(bundle_.path());
    UIDevice::currentDevice().setUserInterfaceIdiom(Idiom());
    QXPAppStatus::recordSystemVersion();  // the screens lay out as the launched app's
    QXCCDICommander::setCameraAvailabilityCheck([] { return false; });
    NSUserDefaults::resetStandardUserDefaults();
}

// Uses EXPECT, not ASSERT: a wait that fails is reported and the remaining steps still run.
void ManagerFlowTest::TearDown() {
    // Before the managers stop the daemon: see AppCloudTest::TearDown.
    EXPECT_TRUE(Clock::settle(kSettleBound)) << "the test's work on the app platform did not end within "
                                             << kSettleBound.count() << " ms";
    // A manager the test has already stopped is skipped.
    for (auto& m : managers_) {
        if (m->isCCDStarted()) {
            m->stopCCD();
            EXPECT_TRUE(m->ccdiCommander()->waitForNoPump(30000));
        }
    }
    // Both members share ownership, so a manager is let go only once both are cleared.
    manager_.reset();
    managers_.clear();
    NSUserDefaults::resetStandardUserDefaults();
    QXCCDICommander::setCameraAvailabilityCheck(nullptr);
    NSBundle_SetMainBundlePath("");
    QXPAppStatus::setOsVersion(0.0f);
    AppCloudTest::TearDown();
}

std::shared_ptr<QXCCDManager> ManagerFlowTest::NewManager(std::shared_ptr<CCDIPort> port) {
    managers_.push_back(QXCCDManager::create(port ? std::move(port) : CCDIDaemonPort::shared()));
    return managers_.back();
}

// An ASSERT here returns only from this function; a caller that must not go on checks
// HasFatalFailure().
void ManagerFlowTest::SignInAndSetUp(const SignIn& how) {
    if (how.createAccount) {
        ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
    }
    manager_ = NewManager();
    ASSERT_EQ(manager_->startService(how.service), 0);
    if (how.withPc) {
        ASSERT_TRUE(app().StartPc(kUser, kPassword)) << app().LastError();
    }
    ASSERT_EQ(manager_->signinWithName_andPassword_withAgreement(kUser, kPassword, true), 0);
    ASSERT_EQ(manager_->setupConfigWithCache(false), how.expectedSetup);
    // Skipped when setup is expected to fail or another service is started, so such tests need no
    // media server.
    if (how.withPc && how.service == QXServiceTypePhoto && how.expectedSetup == 0) {
        ASSERT_EQ(manager_->mediaServerDeviceId(), app().Pc()->DeviceId());
    }
}

void ManagerFlowTest::SetMediaAppForeground(bool on) {
    ccd::UpdateAppStateInput in;
    in.set_app_id("media");
    in.set_app_type(ccd::CCD_APP_ALL_MEDIA);
    in.set_foreground_mode(on);
    ccd::UpdateAppStateOutput out;
    CCDIUpdateAppState(in, out);
}

}  // namespace zqe_app_test
