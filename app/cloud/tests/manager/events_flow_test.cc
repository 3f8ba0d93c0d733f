// The cloud manager's event handling against the daemon in process, the loopback cloud
// and the PC stand-in: the PC going offline and publishing its catalog reach the screens
// as the manager's notifications, a finished Photrail upload as a refresh with its time,
// and an untrusted cloud gives the secure-connection alert whose answer leaves the app
// through terminate with the daemon stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app_cloud_fixture.h"
#include "ccd_core.hpp"
#include "ccdi.hpp"
#include "cloud/QXAlerts.h"
#include "cloud/QXCCDIDaemonPort.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/UIDevice.h"
#include "net/Reachability.h"
#include "pc_device.h"
#include "pc_media.h"
#include "test_support.h"
#include "uikit/UIApplication.h"

namespace {

constexpr const char* kUser = "lee";
constexpr const char* kPassword = "flow-pw-1";
constexpr int kBoundMs = 90000;

// Notifications of the default centre, with a bounded wait for one that matches.
class Seen {
public:
    Seen() {
        NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
            this,
            [this](const NSNotification& n) {
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.push_back({n.name(), n.userInfo()});
                cv_.notify_all();
            },
            "", nullptr);
    }
    ~Seen() { NSNotificationCenter::defaultCenter().removeObserver(this); }
    using Match = std::function<bool(const NSDictionary&)>;
    bool waitFor(const std::string& name, const Match& match, int boundMs = kBoundMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(boundMs), [&] { return countLocked(name, match) > 0; });
    }
    size_t count(const std::string& name, const Match& match = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        return countLocked(name, match);
    }

private:
    size_t countLocked(const std::string& name, const Match& match) {
        size_t n = 0;
        for (const auto& s : seen_) n += s.first == name && (!match || match(s.second));
        return n;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, NSDictionary>> seen_;
};

class ManagerEventsFlow : public zqe_app_test::AppCloudTest {
protected:
    zqe_app_test::AppCloudOptions Options() const override {
        zqe_app_test::AppCloudOptions o;
        o.startDaemon = false;  // the manager starts it, as the app does
        o.trustCloudCa = trustCloudCa_;
        return o;
    }
    void SetUp() override {
        AppCloudTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(zqe_test::WriteFile(bundle_.sub("Info.json"), R"({"CFBundleShortVersionString": "2.0"})"));
        NSBundle_SetMainBundlePath(bundle_.path());
        NSUserDefaults::resetStandardUserDefaults();
        UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiomPad);
        QXCCDICommander::setCameraAvailabilityCheck([] { return false; });
        Reachability_UseScriptedFeed(true);
        Reachability_FeedSnapshot({std::string("wlan0"), true, "wlan"});
        QXRecordingAlertFactory::shared()->reset();
        manager_ = QXCCDManager::create(CCDIDaemonPort::shared());
        ASSERT_EQ(manager_->startService(QXServiceTypePhoto), 0);
        ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
    }
    void TearDown() override {
        if (manager_) {
            if (!UIApplication::sharedApplication().isTerminated()) manager_->stopCCD();
            EXPECT_TRUE(manager_->ccdiCommander()->waitForNoPump(30000));
            manager_.reset();
        }
        pc_.reset();
        QXRecordingAlertFactory::shared()->reset();
        UIApplication::sharedApplication().resetForTesting();
        Reachability_UseScriptedFeed(false);
        QXCCDICommander::setCameraAvailabilityCheck(nullptr);
        NSUserDefaults::resetStandardUserDefaults();
        NSBundle_SetMainBundlePath("");
        AppCloudTest::TearDown();
    }

    // The user's PC: signed in, linked, its routes and catalog published.
    void startPc() {
        zqe_pc::PcOptions o;
        o.folder = pcDir_.sub("folder");
        o.user = kUser;
        o.password = kPassword;
        o.cloud = *zqe_pc::CloudEndpoints::FromServicesJson(app().Services());
        o.relay = true;
        pc_ = std::make_unique<zqe_pc::PcDevice>(o);
        ASSERT_TRUE(pc_->Start()) << pc_->LastError();
    }

    bool trustCloudCa_ = true;
    zqe_test::TempDir bundle_{"events_bundle"};
    zqe_test::TempDir pcDir_{"events_pc"};
    std::shared_ptr<QXCCDManager> manager_;
    std::unique_ptr<zqe_pc::PcDevice> pc_;
};

TEST_F(ManagerEventsFlow, ThePcPublishingAndGoingOfflineReachTheScreensThroughTheManager) {
    startPc();
    ASSERT_EQ(manager_->signinWithName_andPassword_withAgreement(kUser, kPassword, true), 0);
    ASSERT_EQ(manager_->setupConfigWithCache(false), 0);
    ASSERT_TRUE(manager_->isCCDSetupComplete());
    ASSERT_TRUE(manager_->mediaServer());
    ASSERT_EQ(manager_->mediaServer()->deviceId, pc_->DeviceId());
    Seen seen;

    // A new photo on the PC: its catalog is published again, which the daemon announces
    // as a content change of the media-metadata dataset.
    ASSERT_TRUE(zqe_test::WriteFile(pcDir_.sub("folder") + "/Photos/Holiday/harbour.jpg",
                                    zqe_pc::MakeJpeg(80, 60, 7, "2024:08:01 10:00:00")));
    ASSERT_GE(pc_->Publish(), 1);
    EXPECT_TRUE(seen.waitFor(QXNotificationDatasetContentChange, [&](const NSDictionary& info) {
        return info["datasetType"].intValue() == QXDatasetTypeVistel &&
               info["datasetId"].unsignedLongLongValue() == manager_->ccdiCommander()->vistelDatasetId();
    }));

    // The PC goes offline: the manager refreshes its devices and posts the change for the
    // PC, with the PC's record as now listed.
    const uint64_t pcId = pc_->DeviceId();
    ASSERT_TRUE(pc_->SetOffline(true));
    ASSERT_TRUE(seen.waitFor(QXNotificationDeviceChange, [&](const NSDictionary& info) {
        return info["deviceId"].unsignedLongLongValue() == pcId &&
               info["state"].intValue() == ccd::DEVICE_CONNECTION_OFFLINE;
    }));
    EXPECT_EQ(seen.count(QXNotificationDeviceChange, [&](const NSDictionary& info) {
        auto device = info["device"].objectAs<QXDevice>();
        return info["deviceId"].unsignedLongLongValue() == pcId && device && device->deviceId == pcId;
    }), seen.count(QXNotificationDeviceChange, [&](const NSDictionary& info) {
        return info["deviceId"].unsignedLongLongValue() == pcId;
    }));
}

TEST_F(ManagerEventsFlow, AFinishedPhotrailUploadIsAVistelRefreshWithItsTime) {
    startPc();
    ASSERT_EQ(manager_->signinWithName_andPassword_withAgreement(kUser, kPassword, true), 0);
    ASSERT_EQ(manager_->setupConfigWithCache(false), 0);
    // The Photrail upload through the bridge, as the manager's Photrail operations send it.
    const auto& bridge = manager_->ccdiCommander();
    ASSERT_EQ(bridge->setPhotrailEnabled(true), 0);
    Seen seen;
    const double before = NSDate::date().timeIntervalSince1970();
    const std::string photo = bridge->getPhotrailUploadPath() + "/shot.jpg";
    ASSERT_TRUE(zqe_test::WriteFile(photo, zqe_pc::MakeJpeg(64, 48, 3, "2024:09:09 09:09:09")));
    ASSERT_EQ(bridge->sendFileToPhotrail(photo), 0);
    ASSERT_TRUE(seen.waitFor(QXNotificationVistelRefreshComplete, [](const NSDictionary& info) {
        return info["syncFeature"].intValue() == ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD &&
               info[QXFieldFeatureSyncStatus].intValue() == ccd::CCD_FEATURE_STATE_IN_SYNC;
    }));
    const double after = NSDate::date().timeIntervalSince1970();
    // Every in-sync report of the upload carries the time, in full seconds since 1970.
    const auto inSync = [](const NSDictionary& info) {
        return info["syncFeature"].intValue() == ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD &&
               info[QXFieldFeatureSyncStatus].intValue() == ccd::CCD_FEATURE_STATE_IN_SYNC;
    };
    EXPECT_EQ(seen.count(QXNotificationVistelRefreshComplete, [&](const NSDictionary& info) {
        const NSValueBox& t = info["RefreshTime"];
        return inSync(info) && t.kind() == NSValueBox::Kind::real && t.doubleValue() >= before - 1e-3 &&
               t.doubleValue() <= after + 1e-3;
    }), seen.count(QXNotificationVistelRefreshComplete, inSync));
}

class UntrustedCloudFlow : public ManagerEventsFlow {
protected:
    UntrustedCloudFlow() { trustCloudCa_ = false; }
};

TEST_F(UntrustedCloudFlow, TheClockAlertOfAnUntrustedCloudLeavesThroughTerminateWithTheDaemonStopped) {
    // The daemon does not trust the cloud's certificate.
    EXPECT_EQ(manager_->signinWithName_andPassword_withAgreement(kUser, kPassword, true), -9610);
    int result = -1;
    EXPECT_EQ(manager_->checkSoftwareUpdateForGUID_andVersion_toResult_andLatestVersion_isUpdateCache(
                  "photo-guid", "2.0", &result, nullptr, true),
              -9610);
    EXPECT_EQ(result, -1);
    auto& alerts = *QXRecordingAlertFactory::shared();
    EXPECT_TRUE(alerts.shownAlerts().empty());  // queued on main, not shown yet
    ASSERT_TRUE(Dispatch_RunMainUntil([&] { return !alerts.shownAlerts().empty(); }, std::chrono::seconds(30)));
    Dispatch_DrainMainQueue();
    const auto shown = alerts.shownAlerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->tag(), QXCCDManager::kSSLErrorAlertTag);

    size_t willTerminate = 0;
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        this, [&](const NSNotification&) { ++willTerminate; }, UIApplicationWillTerminateNotification, nullptr);
    ASSERT_TRUE(shown[0]->pressButton(0));
    NSNotificationCenter::defaultCenter().removeObserver(this);
    EXPECT_TRUE(UIApplication::sharedApplication().isTerminated());
    EXPECT_EQ(willTerminate, 1u);
    // The daemon was stopped on the way out: nothing is left to shut down and a CCDI
    // call finds no daemon.
    EXPECT_TRUE(manager_->ccdiCommander()->waitForNoPump(30000));
    EXPECT_NE(CCDShutdown(), 0);
    ccd::GetSystemStateInput in;
    in.set_get_players(true);
    ccd::GetSystemStateOutput out;
    EXPECT_NE(CCDIGetSystemState(in, out), 0);
    EXPECT_FALSE(shown[0]->pressButton(0));
}

}  // namespace
