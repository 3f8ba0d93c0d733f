// The bridge against the daemon in process and the loopback cloud (the app's fixture),
// with the PC stand-in signed in as the user's PC where a flow needs it: start and stop,
// sign-in and the pump's notifications, linking, datasets and devices, the event queue's
// replacement, Photrail, the catalog and the software update.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app_cloud_fixture.h"
#include "ccd_core.hpp"
#include "ccdi.hpp"
#include "cloud/QXCCDICommander.h"
#include "cloud/QXCCDIDaemonPort.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/UIDevice.h"
#include "pc_device.h"
#include "scripted_port.h"
#include "test_support.h"

namespace {

using json = nlohmann::ordered_json;
constexpr const char* kUser = "kim";
constexpr const char* kPassword = "secret-pw";

using zqe_test::Eventually;

// Notifications of the default centre, collected while it lives.
class Notifications {
public:
    // The empty name and the null object register for notifications of whatever name and sender,
    // so one collector can serve tests that look for several names; named() does the filtering
    // later.
    Notifications() {
        NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
            this,
            [this](const NSNotification& n) {
                // The block runs on the thread that posts, which for the bridge's events is the
                // pump's, while the test thread reads; hence the lock here and in named(). The
                // thread id has to be taken here, since it can't be recovered afterwards.
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.push_back({n.name(), n.userInfo(), std::this_thread::get_id()});
            },
            "", nullptr);
    }
    // Registration is keyed by this object's address, so it must be withdrawn before the members
    // go; the destructor body runs while the mutex and the vector still exist.
    ~Notifications() { NSNotificationCenter::defaultCenter().removeObserver(this); }
    struct Seen {
        std::string name;
        NSDictionary userInfo;
        std::thread::id thread;
    };
    // Returns copies in order of arrival, so a caller can inspect them without holding the lock
    // while more come in. The result is empty when nothing of that name was seen.
    std::vector<Seen> named(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Seen> out;
        for (const auto& s : seen_)
            if (s.name == name) out.push_back(s);
        return out;
    }
    // Counts from the collector's construction, not from this call: a notification that arrived
    // earlier satisfies it at once. To wait for a second one, pass a count of 2.
    bool waitFor(const std::string& name, size_t count = 1, int seconds = 30) {
        return Eventually([&] { return named(name).size() >= count; }, std::chrono::seconds(seconds));
    }

private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

// Fixture that builds a bridge with a recording manager for each test, starts the daemon through
// it and undoes the process-wide settings afterwards. Tests create the cloud account first, then
// call startPc() if they need the PC, then signIn().
class BridgeFlowTest : public zqe_app_test::AppCloudTest {
protected:
    zqe_app_test::AppCloudOptions Options() const override {
        zqe_app_test::AppCloudOptions o;
        o.startDaemon = false;  // the bridge starts it, as the app does
        return o;
    }
    void SetUp() override {
        AppCloudTest::SetUp();
        // A fatal assertion in the base's SetUp only returns from that function, so it has to be
        // asked for here. bridge_ is then still null, which TearDown allows for.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(zqe_test::WriteFile(bundle_.sub("Info.json"), R"({"CFBundleShortVersionString": "2.0"})"));
        NSBundle_SetMainBundlePath(bundle_.path());
        // The idiom and the camera check decide how this device is described when it is linked:
        // the linking test expects class "Tablet" and no camera because of these two lines.
        UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiomPad);
        QXCCDICommander::setCameraAvailabilityCheck([] { return false; });
        // The port is shared by the whole process while the commander is new for each test, so a
        // daemon left running by one test would be met by the next. TearDown therefore checks that
        // the stop succeeded.
        bridge_ = std::make_shared<QXCCDICommander>(CCDIDaemonPort::shared());
        bridge_->setManager(manager_);
        bridge_->setServiceType(1);
        // The daemon's folder is the sandbox's Documents/norvel, where the fixture wrote
        // the configuration.
        ASSERT_EQ(bridge_->getCCDCachePath(), app().AppDataPath());
        // The daemon started ahead must get the same folder and the same title, service type 1,
        // that the bridge has just been given, because the bridge's start() below is expected to
        // take that run as its own.
        if (StartsAhead()) {
            CCDIDaemonPort::shared()->startAhead(QXCCDICommander::kDaemonLogName,
                                                 QXCCDICommander::kDaemonProcessName,
                                                 bridge_->getCCDCachePath().c_str(), nullptr,
                                                 QXCCDICommander::daemonTitle(1));
        }
        ASSERT_TRUE(bridge_->start());
    }
    // The program's way: the daemon's start made ahead through the port, before the
    // bridge's.
    virtual bool StartsAhead() const { return false; }
    void TearDown() override {
        if (bridge_) {
            // Removes the observer of reopenQueueOnDestroy() before stopping; otherwise a queue
            // destroyed during the shutdown would be answered with a new queue and a new pump.
            NSNotificationCenter::defaultCenter().removeObserver(this);
            EXPECT_TRUE(bridge_->stop());
            // Stopping the daemon and the end of the pump are checked separately: a pump thread
            // may still be on its way out, and the bridge must not be left with one when the test
            // ends. The bound is 30 seconds.
            EXPECT_TRUE(bridge_->waitForNoPump(30000));
        }
        // The PC goes before the base's TearDown because it was configured from that fixture's
        // services. The camera check and the bundle path are global and would otherwise carry over
        // into the next test, the path naming a temporary folder of this one.
        pc_.reset();
        QXCCDICommander::setCameraAvailabilityCheck(nullptr);
        NSBundle_SetMainBundlePath("");
        AppCloudTest::TearDown();
    }

    // The manager's answer to a destroyed queue: close it and open a new one.
    void reopenQueueOnDestroy() {
        // The block holds its own shared pointer, so the commander lives as long as the
        // registration does. The registration is under the fixture's address, which is what
        // TearDown removes.
        auto bridge = bridge_;
        NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
            this,
            [bridge](const NSNotification&) {
                // Closing comes first so that the old pump is told to end before another begins;
                // the queue test checks that exactly one pump remains.
                bridge->stopEventQueue();
                bridge->startEventQueue();
            },
            QXNotificationEventQueueDestroyed, nullptr);
    }

    // Signs in with the fixed account, which must already exist in the cloud, and returns its user
    // id, or 0 on failure. The check inside is not fatal, so callers assert that the result is not
    // 0 before going on.
    uint64_t signIn() {
        auto a = std::make_shared<QXCCDAccount>();
        a->userName = kUser;
        a->password = kPassword;
        EXPECT_EQ(bridge_->signinForAccount_withAgreement(a, true), 0);
        // The bridge and the manager learn the user only after a sign-in that yielded an id, so a
        // refused one leaves both as they were.
        if (a->userId != 0) {
            bridge_->updateAccount(a);
            manager_->userId = a->userId.load();
        }
        return a->userId;
    }

    // The user's PC: signed in to the cloud, linked, its routes and catalog published.
    void startPc() {
        // The account must exist before this is called, because the PC signs in as the same user
        // as the bridge; that is what makes it appear among the user's linked devices.
        zqe_pc::PcOptions o;
        o.folder = pcDir_.sub("folder");
        o.user = kUser;
        o.password = kPassword;
        o.cloud = *zqe_pc::CloudEndpoints::FromServicesJson(app().Services());
        o.relay = true;
        pc_ = std::make_unique<zqe_pc::PcDevice>(o);
        ASSERT_TRUE(pc_->Start()) << pc_->LastError();
    }

    zqe_test::TempDir bundle_{"bridge_bundle"};
    // Declared before pc_, so the folder outlives the device that works in it even where TearDown
    // has not released the device.
    zqe_test::TempDir pcDir_{"bridge_pc"};
    std::shared_ptr<RecordingManager> manager_ = std::make_shared<RecordingManager>();
    std::shared_ptr<QXCCDICommander> bridge_;
    std::unique_ptr<zqe_pc::PcDevice> pc_;
};

// The bridge's own start, and one made ahead through the port on a thread of its own (as
// the program does beside its Qt application), which the bridge's start then is: no
// wait for an earlier run, at once in service. Either way the daemon stops within the
// bound and starts again.
class BridgeStartFlowTest : public BridgeFlowTest, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter selects the route: false leaves the start to the bridge, true makes it ahead
    // through the port. The suite's names ByBridge and Ahead follow the same mapping.
    bool StartsAhead() const override { return GetParam(); }
};

TEST_P(BridgeStartFlowTest, StopEndsTheDaemonWithinTheBoundAndAStartAgainWorks) {
    // Holds on both routes: the title passed to the port for service type 1 and the one the bridge
    // uses must agree.
    EXPECT_STREQ(CCDGetTitleId(), "photo");
    ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
    ASSERT_NE(signIn(), 0u);
    ASSERT_TRUE(bridge_->stop());
    // A CCDI call finds no daemon now.
    ccd::GetSystemStateInput in;
    // What is asked for doesn't matter; the call merely has to be a valid request, so that its
    // failure comes from the daemon being gone.
    in.set_get_players(true);
    ccd::GetSystemStateOutput out;
    EXPECT_NE(CCDIGetSystemState(in, out), 0);
    // Started again, the daemon restores the signed-in user from its storage.
    ASSERT_TRUE(bridge_->start());
    // A fresh account object, so the name and id checked below must have been filled in by the
    // restarted daemon and can't be left over from signIn().
    auto current = std::make_shared<QXCCDAccount>();
    ASSERT_EQ(bridge_->getCurrentAccount(current), 0);
    EXPECT_EQ(current->userName, kUser);
    EXPECT_NE(current->userId, 0u);
}

INSTANTIATE_TEST_SUITE_P(ByBridgeAndAhead, BridgeStartFlowTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Ahead" : "ByBridge"; });

TEST_F(BridgeFlowTest, SignInPostsUserLoginFromThePumpUnlessTheManagerSignedIn) {
    ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
    // Collecting starts before the event queue does, so no notification from the pump can slip by
    // unseen.
    Notifications seen;
    ASSERT_EQ(bridge_->startEventQueue(), 0);

    auto wrong = std::make_shared<QXCCDAccount>();
    wrong->userName = kUser;
    wrong->password = "not-it";
    // The refusal must come back as the return value and leave the account's id at 0, since
    // signIn() takes a nonzero id as its sign of success.
    const int refused = bridge_->signinForAccount_withAgreement(wrong, true);
    EXPECT_EQ(refused, -9607) << "the invalid-login code";
    EXPECT_EQ(wrong->userId, 0u);

    // The manager's own sign-in: its login event is muted.
    manager_->manualLogin = true;
    const uint64_t userId = signIn();
    ASSERT_NE(userId, 0u);
    // The test never clears the flag itself; it falls when the muted login event has been handled.
    // Signing out before that could let the flag swallow the second login, the one that must be
    // posted.
    ASSERT_TRUE(Eventually([&] { return !manager_->manualLogin.load(); }));
    ASSERT_EQ(bridge_->signoutForUser(userId), 0);
    ASSERT_TRUE(seen.waitFor(QXNotificationUserLogout));
    // Another sign-in nobody announced: posted, from the pump's thread.
    ASSERT_NE(signIn(), 0u);
    ASSERT_TRUE(seen.waitFor(QXNotificationUserLogin));
    const auto logins = seen.named(QXNotificationUserLogin);
    // Three sign-ins were tried: one refused, one muted, one unannounced. Exactly one notification
    // shows that neither of the first two was posted.
    ASSERT_EQ(logins.size(), 1u);
    // The id was taken from the first sign-in, yet it must match the second, because the same
    // account keeps its user id.
    EXPECT_EQ(logins[0].userInfo["userId"].unsignedLongLongValue(), userId);
    EXPECT_NE(logins[0].thread, std::this_thread::get_id());
    const auto logouts = seen.named(QXNotificationUserLogout);
    EXPECT_EQ(logouts[0].userInfo["reason"].intValue(), ccd::LOGOUT_REASON_CCDI_LOGOUT);
}

TEST_F(BridgeFlowTest, LinksAsTabletSeesThePcAndLearnsTheFourDatasets) {
    ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
    startPc();
    const uint64_t userId = signIn();
    ASSERT_NE(userId, 0u);
    ASSERT_EQ(bridge_->linkDeviceForUser(userId), 0);

    // This device, as the daemon lists it: "Tablet", no camera.
    auto self = std::make_shared<QXDevice>();
    // Asked first for this device's own id, which is how its entry is picked out of the linked
    // devices below.
    ASSERT_EQ(bridge_->getSystemState(self), 0);
    EXPECT_EQ(self->deviceLocale, "en_US");
    ccd::ListLinkedDevicesInput in;
    in.set_user_id(userId);
    ccd::ListLinkedDevicesOutput out;
    ASSERT_EQ(CCDIListLinkedDevices(in, out), 0);
    // Without this flag the checks inside the loop would pass silently if the device were missing
    // from the list.
    bool sawSelf = false;
    for (const auto& d : out.devices()) {
        if (d.device_id() != self->deviceId) continue;
        sawSelf = true;
        EXPECT_EQ(d.device_class(), "Tablet");
        EXPECT_FALSE(d.has_camera());
        EXPECT_EQ(d.device_name(), UIDevice::currentDevice().name());
    }
    EXPECT_TRUE(sawSelf);

    QXDeviceArray devices;
    ASSERT_EQ(bridge_->getLinkedDevices_withCache(devices, false), 0);
    QXDevicePtr pc;
    // Keeps a pointer to the entry rather than a copy, so the media server flag that the update
    // below sets on the array's devices is visible through pc.
    for (const auto& d : devices)
        if (d->deviceId == pc_->DeviceId()) pc = d;
    ASSERT_TRUE(pc) << "the PC is among the linked devices";
    EXPECT_TRUE(pc->isStorageNode);
    ASSERT_EQ(bridge_->updateMediaServerAccessEnableForDevices_withCache(&devices, false), 0);
    EXPECT_TRUE(pc->isMediaServer);

    std::vector<QXDatasetPtr> datasets;
    // Besides filling the list, this call makes the bridge remember the ids of the four datasets;
    // the getters below read what it learned. The last argument turns the cache off, so the answer
    // comes from the service.
    ASSERT_EQ(bridge_->getOwnedDatasetsForUser_andSaveIn_withCache(userId, &datasets, false), 0);
    EXPECT_NE(bridge_->photrailDatasetId(), 0u);
    EXPECT_NE(bridge_->docsDatasetId(), 0u);
    EXPECT_NE(bridge_->vistelDatasetId(), 0u);
    EXPECT_NE(bridge_->rfDatasetId(), 0u);
    EXPECT_EQ(bridge_->vistelDatasetId(), pc_->MetadataDataset());
    EXPECT_EQ(manager_->oldDocsApi, 0);
}

TEST_F(BridgeFlowTest, AQueueTheDaemonDeletedIsReplacedByOnePump) {
    Notifications seen;
    // The observer must be in place before the queue exists, or a destruction could go unanswered
    // and no replacement would be opened.
    reopenQueueOnDestroy();
    ASSERT_EQ(bridge_->startEventQueue(), 0);
    const uint64_t first = bridge_->eventQueueHandle();
    ASSERT_NE(first, 0u);
    ccd::EventsDestroyQueueInput destroy;
    destroy.set_queue_handle(first);
    // Destroys the queue through CCDI directly, behind the bridge's back, so the bridge can learn
    // of it only from its pump.
    ASSERT_EQ(CCDIEventsDestroyQueue(destroy), 0);
    ASSERT_TRUE(seen.waitFor(QXNotificationEventQueueDestroyed));
    // Between closing and reopening the handle may read 0, so being different from the first one
    // is not enough; the wait ends when it is both new and nonzero.
    ASSERT_TRUE(Eventually([&] { return bridge_->eventQueueHandle() != first && bridge_->eventQueueHandle() != 0; }));
    EXPECT_TRUE(bridge_->waitForPumpCount(1, 10000));
    // One destruction gives one notification: closing the old queue as part of the replacement
    // must not post another, which would set off a further replacement.
    EXPECT_EQ(seen.named(QXNotificationEventQueueDestroyed).size(), 1u);
    // The new pump hears the daemon.
    ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
    ASSERT_NE(signIn(), 0u);
    EXPECT_TRUE(seen.waitFor(QXNotificationUserLogin));
}

TEST_F(BridgeFlowTest, PhotrailFoldersReadBackAndAJpegReachesTheStream) {
    ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
    const uint64_t userId = signIn();
    ASSERT_NE(userId, 0u);
    ASSERT_EQ(bridge_->linkDeviceForUser(userId), 0);
    // No list is wanted here, hence the null; the call is made so that the bridge learns the
    // dataset ids that the Photrail calls need.
    ASSERT_EQ(bridge_->getOwnedDatasetsForUser_andSaveIn_withCache(userId, nullptr, false), 0);

    ASSERT_EQ(bridge_->setPhotrailEnabled(true), 0);
    ccd::GetSyncStateInput in;
    in.set_user_id(userId);
    in.set_get_camera_roll_upload_dirs(true);
    in.set_get_camera_roll_download_dirs(true);
    in.set_get_mobile_network_data(true);
    in.set_get_is_camera_roll_upload_enabled(true);
    ccd::GetSyncStateOutput out;
    ASSERT_EQ(CCDIGetSyncState(in, out), 0);
    // Fatal because the next line reads entry 0, which does not exist in an empty list.
    ASSERT_EQ(out.camera_roll_upload_dirs_size(), 1);
    EXPECT_EQ(out.camera_roll_upload_dirs(0), bridge_->getDummyPhotrailUploadPath());
    ASSERT_EQ(out.camera_roll_low_res_download_dirs_size(), 1);
    EXPECT_EQ(out.camera_roll_low_res_download_dirs(0).dir(), bridge_->getPhotrailDownloadPath());
    EXPECT_EQ(out.camera_roll_low_res_download_dirs(0).max_files(), 1000u);
    EXPECT_TRUE(out.is_camera_roll_upload_enabled());
    // Set again: nothing to change.
    EXPECT_EQ(bridge_->setPhotrailPath(true), 0);

    ASSERT_EQ(bridge_->setUseMobileNetwork(true), 0);
    // The message is reused, so it is emptied first; the flag checked below must come from the new
    // answer.
    out.Clear();
    ASSERT_EQ(CCDIGetSyncState(in, out), 0);
    EXPECT_TRUE(out.mobile_network_data());

    // A photo in the upload folder, handed over.
    auto self = std::make_shared<QXDevice>();
    ASSERT_EQ(bridge_->getSystemState(self), 0);
    const std::string upload = bridge_->getPhotrailUploadPath();
    // Four bytes of JPEG start marker and 2000 filler bytes, 2004 in all. It is no decodable
    // picture; the hand-over goes by less than that.
    ASSERT_TRUE(zqe_test::WriteFile(upload + "/IMG_0001.JPG", std::string("\xff\xd8\xff\xe0", 4) + std::string(2000, 'j')));
    EXPECT_EQ(bridge_->triggerPhotrailUpload(), 0);
    // The object's path contains the sending device's id as a folder: device 42 would give
    // "42/IMG_0001.JPG". The search below accepts it anywhere in the path, so a prefix before it
    // does no harm.
    const std::string expected = std::to_string(self->deviceId) + "/IMG_0001.JPG";
    const bool uploaded = Eventually([&] {
        json user;
        // A control request that fails counts as "not yet" and is tried again until the 60 seconds
        // are over.
        if (app().Control("GET", std::string("/users/") + kUser, json::object(), &user) != 200) return false;
        uint64_t photrail = 0;
        // The objects carry a dataset id and no name that could be compared, so the id of the
        // dataset called "Photrail" is looked up first and the objects are matched against it.
        for (const auto& d : user["datasets"])
            if (d.value("name", "") == "Photrail") photrail = d.value("id", uint64_t{0});
        for (const auto& o : user["objects"]) {
            if (o.value("dataset", uint64_t{0}) == photrail && o.value("path", "").find(expected) != std::string::npos)
                return true;
        }
        return false;
    }, std::chrono::seconds(60));
    EXPECT_TRUE(uploaded) << expected << " among the Photrail objects";

    // Refused hand-overs: the daemon's own code comes back.
    ASSERT_TRUE(zqe_test::WriteFile(upload + "/clip.MOV", "movie"));
    EXPECT_EQ(bridge_->sendFileToPhotrail(upload + "/clip.MOV"), -14101);
    // A missing file: the daemon's own code (its file layer's "no such file"), unchanged.
    EXPECT_EQ(bridge_->sendFileToPhotrail(upload + "/missing.jpg"), -9024);
    // The same call returned 0 when the folder held just the JPEG. clip.MOV is still lying there,
    // so the trigger now reports the refusal of that file.
    EXPECT_EQ(bridge_->triggerPhotrailUpload(), -14101);
}

TEST_F(BridgeFlowTest, ThePcsCatalogComesBackAsTheEightRecordKinds) {
    ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
    startPc();
    const uint64_t userId = signIn();
    ASSERT_NE(userId, 0u);
    ASSERT_EQ(bridge_->linkDeviceForUser(userId), 0);
    ASSERT_EQ(bridge_->getOwnedDatasetsForUser_andSaveIn_withCache(userId, nullptr, false), 0);
    ASSERT_EQ(bridge_->addSyncSubscription(), 0);
    // A media app in the foreground: the catalog's sync runs for every media type.
    ccd::UpdateAppStateInput media;
    media.set_app_id("media");
    media.set_app_type(ccd::CCD_APP_ALL_MEDIA);
    media.set_foreground_mode(true);
    ccd::UpdateAppStateOutput mediaOut;
    ASSERT_EQ(CCDIUpdateAppState(media, mediaOut), 0);
    // A destructor does this because a failed assertion leaves the test early by returning. It
    // runs at the end of the test body, before TearDown stops the daemon, so the call still
    // reaches it.
    struct Leave {
        ~Leave() {
            // The foreground app outlives a daemon stop; the next test starts clean.
            ccd::UpdateAppStateInput in;
            in.set_app_id("media");
            in.set_app_type(ccd::CCD_APP_ALL_MEDIA);
            in.set_foreground_mode(false);
            ccd::UpdateAppStateOutput out;
            CCDIUpdateAppState(in, out);
        }
    } leave;
    for (int type = 1; type <= 8; ++type) {
        std::vector<QXMediaRecordPtr> records;
        // The catalog arrives by sync some time after the subscription, so success with no records
        // is treated as "not yet". Requiring at least one record also keeps the type check below
        // from passing on an empty list. Each type has its own 90 seconds.
        const bool found = Eventually([&] {
            return bridge_->getMetadataObjects_forType_fromMediaServer_search_sortBy(&records, type, pc_->DeviceId(),
                                                                                     nullptr, nullptr) == 0 &&
                   !records.empty();
        }, std::chrono::seconds(90));
        ASSERT_TRUE(found) << "type " << type;
        for (const auto& r : records) EXPECT_EQ(r->filterType, type);
    }
}

// The rows of the dispatch table the real daemon raises for the PC: its catalog
// published again (a content change of the media-metadata dataset, then the refresh
// start) and its going offline (a connection change of the media server).
TEST_F(BridgeFlowTest, ThePcPublishingAndGoingOfflineReachTheAppAsNotifications) {
    ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
    startPc();
    const uint64_t userId = signIn();
    ASSERT_NE(userId, 0u);
    ASSERT_EQ(bridge_->linkDeviceForUser(userId), 0);
    ASSERT_EQ(bridge_->getOwnedDatasetsForUser_andSaveIn_withCache(userId, nullptr, false), 0);
    ASSERT_EQ(bridge_->addSyncSubscription(), 0);
    {
        // The manager's mutex guards this field because other threads may read it. It is set
        // before the event queue starts, so the pump finds the media server known from its first
        // event on.
        std::lock_guard<std::mutex> lock(manager_->mutex);
        manager_->mediaServer = pc_->DeviceId();
    }
    Notifications seen;
    ASSERT_EQ(bridge_->startEventQueue(), 0);

    // The path lies inside the folder the PC was started with, so the new photo gives the next
    // Publish() something to count.
    ASSERT_TRUE(zqe_test::WriteFile(pcDir_.sub("folder") + "/Photos/Holiday/sunset.jpg",
                                    zqe_pc::MakeJpeg(80, 60, 42, "2024:07:16 21:00:00")));
    ASSERT_GE(pc_->Publish(), 1);
    ASSERT_TRUE(seen.waitFor(QXNotificationVistelRefreshStart, 1, 60));
    // Read without a wait of its own: the content change precedes the refresh start, which has
    // already been seen.
    const auto changes = seen.named(QXNotificationDatasetContentChange);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes[0].userInfo["datasetId"].unsignedLongLongValue(), bridge_->vistelDatasetId());
    EXPECT_EQ(changes[0].userInfo["datasetType"].intValue(), QXDatasetTypeVistel);

    ASSERT_TRUE(pc_->SetOffline(true));
    const bool offline = Eventually([&] {
        // The PC may cause several connection changes, and other devices may too, so the whole
        // collection is searched on each try for the one with this id and the offline state.
        for (const auto& n : seen.named(QXNotificationDeviceConnectionChange)) {
            if (n.userInfo["deviceId"].unsignedLongLongValue() == pc_->DeviceId() &&
                n.userInfo["state"].intValue() == ccd::DEVICE_CONNECTION_OFFLINE)
                return true;
        }
        return false;
    }, std::chrono::seconds(60));
    EXPECT_TRUE(offline);
}

// One published package through the whole download: the address it gives (or none) and
// the folders left behind. Each package gets a fresh daemon and cloud.
void BridgeFlowTest_DownloadPackage(BridgeFlowTest* t, zqe_app_test::AppAgainstCloud& app, QXCCDICommander& bridge,
                                    const json& files, const std::optional<std::string>& expected) {
    // The package offers version 3.0 and the calls below say that 2.0 is installed, so the check
    // must report an update: a nonzero mask and "3.0" as the latest version.
    const json title = {{"title_id", "0001000f00000001"}, {"version", 2},          {"app_guid", "photo-guid"},
                        {"app_version", "3.0"},           {"app_min_version", "1.0"}, {"ccd_min_version", "1.0"},
                        {"app_message", "3.0"},           {"files", files}};
    ASSERT_TRUE(app.PublishUpdate(title));
    uint64_t mask = 0;
    std::string latest;
    ASSERT_EQ(bridge.checkSoftwareUpdateForGUID_andVersion_toBitmask_andLatestVersion_isUpdateCache("photo-guid", "2.0",
                                                                                                     &mask, &latest, false),
              0);
    EXPECT_NE(mask, 0u);
    EXPECT_EQ(latest, "3.0");
    std::optional<std::string> url;
    // Succeeds even when the package yields no usable address; that outcome is told by the
    // optional staying empty, so the return code and the address are compared separately.
    ASSERT_EQ(bridge.getSoftwareUpdateForGUID_andVersion_toURL("photo-guid", "2.0", &url), 0);
    EXPECT_EQ(url, expected);
    const std::string folder = QXFilePathManager::getTemporaryDirectory();
    // The working folder must be gone whatever the package held. An entry "../evil" unpacked from
    // SW_UPDATE would climb one level and land at evil beside it, which is why that path is
    // checked too.
    EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(folder + "/SW_UPDATE"));
    EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(folder + "/evil"));
    (void)t;
}

TEST_F(BridgeFlowTest, APublishedPackageNamingAnHttpsAddressGivesIt) {
    ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
    ASSERT_NE(signIn(), 0u);
    BridgeFlowTest_DownloadPackage(this, app(), *bridge_,
                                   {{"package.txt", "aHR0cHM6Ly9hcHBzLmV4YW1wbGUudGVzdC9waG90by0zLjA="}},
                                   "https://apps.example.test/photo-3.0");
}

// A package naming a file address counts as a completed download without an address: the call
// returns 0, the optional stays empty and the working folder is removed.
TEST_F(BridgeFlowTest, APublishedPackageNamingAFileAddressGivesNone) {
    ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
    ASSERT_NE(signIn(), 0u);
    BridgeFlowTest_DownloadPackage(this, app(), *bridge_, {{"package.txt", "ZmlsZTovLy9ldGMvcGFzc3dk"}}, std::nullopt);
}

TEST_F(BridgeFlowTest, APublishedPackageWithADotDotEntryWritesNothingOutside) {
    ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
    ASSERT_NE(signIn(), 0u);
    // The two pairs become one JSON object, entry name to encoded content. package.txt is there as
    // well, yet no address is expected: one entry that leaves the folder makes the whole package
    // yield nothing.
    BridgeFlowTest_DownloadPackage(this, app(), *bridge_,
                                   {{"../evil", "b3duZWQ="}, {"package.txt", "aHR0cHM6Ly9hLnRlc3Qv"}}, std::nullopt);
}

}  // namespace
