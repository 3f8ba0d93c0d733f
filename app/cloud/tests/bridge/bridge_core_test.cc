// The bridge core and the event pump against a scripted port: the service-type table,
// the order of start and stop, the event dispatch table and the queue's replacement.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <thread>

#include "cloud/QXCCDICommander.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSString.h"
#include "foundation/NSNotificationCenter.h"
#include "scripted_port.h"
#include "test_support.h"

namespace {

// Builds an event from protobuf text. Partial messages are allowed so that a row can name just the
// fields it is about, even where required ones are absent. A text that does not parse marks the
// test as failed and names the text, but the test runs on with whatever was read.
ccd::CcdiEvent event(const std::string& text) {
    ccd::CcdiEvent e;
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true);
    EXPECT_TRUE(parser.ParseFromString(text, &e)) << text;
    return e;
}

// One notification as it arrived. The thread is kept so that a test can tell a post made by the
// pump from one made by the test itself.
struct Posted {
    std::string name;
    NSDictionary userInfo;
    std::thread::id thread;
};

// Collects every notification of the default centre while it lives.
class NotificationLog {
public:
    NotificationLog() {
        NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
            this,
            [this](const NSNotification& n) {
                // The block runs on whichever thread posts, which may be the pump's, while take()
                // runs on the test's thread; both go through this mutex.
                std::lock_guard<std::mutex> lock(mutex_);
                posted_.push_back({n.name(), n.userInfo(), std::this_thread::get_id()});
            },
            "", nullptr);
    }
    // The registered block holds `this`, so it has to be gone from the centre before the members
    // it writes to are destroyed.
    ~NotificationLog() { NSNotificationCenter::defaultCenter().removeObserver(this); }
    // Hands over what has arrived and leaves the list empty, so each call shows only the
    // notifications since the previous one. That lets a test dispatch one event, take, and judge
    // that event alone.
    std::vector<Posted> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(posted_, {});
    }

private:
    std::mutex mutex_;
    std::vector<Posted> posted_;
};

// Common ground for the bridge tests: one bridge on a scripted port, with a recording manager in
// place of the cloud manager. A test scripts the port or sets manager fields, drives the bridge,
// then compares the recorded port calls or the collected notifications. Bundle path and sandbox
// folders are process-wide settings, so they are set for each test and reset after it.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This version is where the ":2.0" at the end of the expected app ids comes from.
        ASSERT_TRUE(zqe_test::WriteFile(tmp_.sub("Info.json"), R"({"CFBundleShortVersionString": "2.0"})"));
        NSBundle_SetMainBundlePath(tmp_.path());
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        bridge_ = std::make_shared<QXCCDICommander>(port_);
        bridge_->setManager(manager_);
    }
    void TearDown() override {
        // A pump may still be held in its dequeue, so the port lets go first; otherwise the wait
        // below would run into its bound. The paths are reset only after that wait, so no pump is
        // at work while they change.
        port_->release();
        EXPECT_TRUE(bridge_->waitForNoPump(10000));
        NSBundle_SetMainBundlePath("");
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }

    // Members are destroyed in reverse order: the fixture lets go of the bridge first and of the
    // temporary folder last.
    zqe_test::TempDir tmp_{"bridge"};
    std::shared_ptr<ScriptedPort> port_ = std::make_shared<ScriptedPort>();
    std::shared_ptr<RecordingManager> manager_ = std::make_shared<RecordingManager>();
    std::shared_ptr<QXCCDICommander> bridge_;
};

// Each row gets a fresh bridge on the shared port, and the same id and type must show up in the
// getters and in the app state sent to the daemon. The number in the app id does not follow the
// service type: type 0 has ...4, type 1 has ...1 and type 2 has ...3. Types 4 and 5 share app type
// 0 with type 0, and numbers outside the table, 6 and -1, fall back to "CCD default".
TEST_F(BridgeTest, TheServiceTypeTableGivesAppIdAppTypeAndTitleId) {
    struct Row {
        int type;
        const char* appId;
        int appType;
        const char* title;
    };
    const Row rows[] = {
        {0, "0000000604000004:2.0", 0, "cloud_doc"},   {1, "0000000604000001:2.0", 1, "photo"},
        {2, "0000000604000003:2.0", 2, "music"},       {3, "0000000604000002:2.0", 3, "(none)"},
        {4, "0000000604000005:2.0", 0, "remote_files"}, {5, "0000000604000006:2.0", 0, "(none)"},
        {6, "CCD default", 0, "(none)"},               {-1, "CCD default", 0, "(none)"},
    };
    for (const auto& r : rows) {
        auto b = std::make_shared<QXCCDICommander>(port_);
        b->setServiceType(r.type);
        EXPECT_EQ(b->appId(), r.appId) << r.type;
        EXPECT_EQ(b->appType(), r.appType) << r.type;
        // A failed ASSERT leaves the whole test, so the rows after it are not tried.
        ASSERT_TRUE(b->start()) << r.type;
        EXPECT_EQ(port_->startTitle, r.title) << r.type;
        // The port is shared by all rows, so the state is sent again here and the last recorded
        // one is this row's.
        b->updateAppState();
        auto state = port_->last<ccd::UpdateAppStateInput>("UpdateAppState");
        ASSERT_TRUE(state);
        EXPECT_EQ(state->app_id(), r.appId);
        EXPECT_EQ(static_cast<int>(state->app_type()), r.appType);
        EXPECT_TRUE(state->foreground_mode());
    }
}

// Reads the order of the port's calls from its record. Starting waits for an earlier daemon to end
// before launching; stopping destroys the event queue before the shutdown and waits last.
TEST_F(BridgeTest, StartAndStopRunInOrderWithABoundedWait) {
    bridge_->setServiceType(1);
    ASSERT_TRUE(bridge_->start());
    // One folder serves as both the daemon's data path and its log folder, and start has to create
    // it.
    const std::string data = NSString::stringByAppendingPathComponent(
        NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true)[0], "norvel");
    EXPECT_EQ(port_->ops(), (std::vector<std::string>{"logInit", "waitForExitFor", "start"}));
    EXPECT_EQ(port_->logName, "QXCCDICommander");
    EXPECT_EQ(port_->logFolder, data);
    EXPECT_EQ(port_->startPath, data);
    EXPECT_EQ(port_->startProcess, "ccd");
    EXPECT_TRUE(NSFileManager::defaultManager().fileExistsAtPath(data));

    // Drops the calls recorded by start, so the next comparison sees those of stop alone.
    port_->clear();
    EXPECT_TRUE(bridge_->stop());
    EXPECT_EQ(port_->ops(), (std::vector<std::string>{"EventsDestroyQueue", "shutdown", "waitForExitFor"}));

    // A daemon that does not end within the bound: stop says so instead of hanging.
    port_->onWaitForExitFor = [](int ms) { return ms <= 0; };
    EXPECT_FALSE(bridge_->stop());
    // A failing start is NO.
    port_->onWaitForExitFor = nullptr;
    port_->onStart = [](const char*, const char*, const char*, const char*) { return 255; };
    EXPECT_FALSE(bridge_->start());
}

// The types are 0 for Vistel, 1 for documents, 2 for Photrail and 3 for the last id, while the ids
// 10, 30, 20, 40 are not in that order, so a mix-up shows. Type 3 is also the answer for an
// unknown id such as 99, so getting 3 does not prove that the id is known.
TEST_F(BridgeTest, DatasetTypesAndIds) {
    bridge_->setVistelDatasetId(10);
    bridge_->setDocsDatasetId(30);
    bridge_->setPhotrailDatasetId(20);
    bridge_->setRfDatasetId(40);
    EXPECT_EQ(bridge_->getDatasetTypeById(10), 0);
    EXPECT_EQ(bridge_->getDatasetTypeById(30), 1);
    EXPECT_EQ(bridge_->getDatasetTypeById(20), 2);
    EXPECT_EQ(bridge_->getDatasetTypeById(40), 3);
    EXPECT_EQ(bridge_->getDatasetTypeById(99), 3);
    EXPECT_EQ(bridge_->getDatasetIdByType(3), 40u);
    auto fresh = std::make_shared<QXCCDICommander>(port_);
    EXPECT_EQ(fresh->getDatasetTypeById(0), 0);  // an id not found yet matches the first
}

// This is 2^63 + 1, written 9223372036854775809 in the event texts. Read as signed it would turn
// negative, and a double would round it to 2^63, so either detour breaks a comparison.
constexpr uint64_t kBig = 0x8000000000000001ull;  // stays an unsigned 64-bit number

// Table test of the dispatch: each row's text becomes one event, and the notifications taken after
// it must match in number, order, name and contents. The bridge runs as service type 1 with media
// server 500, which decides the rows that post nothing.
TEST_F(BridgeTest, EveryEventRowPostsItsNotification) {
    bridge_->setServiceType(1);
    bridge_->setVistelDatasetId(10);
    bridge_->setPhotrailDatasetId(kBig);
    bridge_->setDocsDatasetId(30);
    manager_->mediaServer = 500;
    auto account = std::make_shared<QXCCDAccount>();
    account->userName = "alice";
    // The user_logout row expects this "alice" as "userName"; the event itself carries only the id
    // and the reason.
    bridge_->updateAccount(account);

    using U = unsigned long long;
    // Ids are boxed as unsigned long long, types as plain int, matching the kinds of number the
    // notifications are expected to hold.
    const NSDictionary photrail{{"datasetId", NSValueBox(static_cast<U>(kBig))}, {"datasetType", 2}};
    const NSDictionary vistel{{"datasetId", NSValueBox(static_cast<U>(10))}, {"datasetType", 0}};
    // An empty `expected` means that the event must post nothing at all.
    struct Row {
        const char* text;
        std::vector<std::pair<std::string, NSDictionary>> expected;
    };
    // Dataset 30 belongs to the documents app and device 501 is not the media server, so both are
    // filtered out. When one event holds a dataset change and a device change, only the dataset
    // change is posted, although device 500 would pass alone. An empty dataset_change still posts,
    // with an empty array, and an empty feature status is filled in as status 3 with zero counts.
    // An event without a row of its own, such as syncback_completion, is posted as unknown.
    const Row rows[] = {
        {"dataset_content_change { dataset_id: 9223372036854775809 }",
         {{QXNotificationDatasetContentChange, photrail}, {QXNotificationVistelRefreshStart, photrail}}},
        {"dataset_content_change { dataset_id: 30 }", {}},
        {"dataset_content_change { dataset_id: 10 } device_connection_change { device_id: 500 status { state: DEVICE_CONNECTION_ONLINE } }",
         {{QXNotificationDatasetContentChange, vistel}, {QXNotificationVistelRefreshStart, vistel}}},
        {"device_connection_change { device_id: 500 status { state: DEVICE_CONNECTION_STANDBY standby_since: 77 updating: true } }",
         {{QXNotificationDeviceConnectionChange,
           {{"deviceId", NSValueBox(static_cast<U>(500))}, {"state", 3}, {"standbySince", NSValueBox(static_cast<U>(77))}, {"updating", 1}}}}},
        {"device_connection_change { device_id: 501 status { state: DEVICE_CONNECTION_ONLINE } }", {}},
        {"device_info_change { device_id: 500 change_type: DEVICE_INFO_CHANGE_TYPE_LINK device_name: \"PC\" protocol_version: \"4\" }",
         {{QXNotificationDeviceInfoChange,
           {{"deviceId", NSValueBox(static_cast<U>(500))}, {"deviceName", "PC"}, {"changeType", 1}, {"protocolVersion", "4"}}}}},
        {"doc_tarnwell_completion { change_type: DOC_TARNWELL_UPDATE file_path_and_name: \"a\" }", {{QXNotificationDocTarnwellCompletion, {}}}},
        {"doc_tarnwell_engine_state_change { engine_started: true }", {{QXNotificationDocTarnwellEngineStateChange, {}}}},
        {"vexa_status_change { status_summary: VEXA_STATUS_SUMMARY_GOOD }", {{QXNotificationVEXAStatusChange, {}}}},
        {"lan_devices_change { timestamp: 1 }", {{QXNotificationLanDevicesChange, {}}}},
        {"lan_devices_probe_request { timestamp: 1 }", {{QXNotificationLanDevicesProbeRequest, {}}}},
        {"storage_node_change { device_id: 9 change_type: STORAGE_NODE_CHANGE_TYPE_DELETED }",
         {{QXNotificationStorageNodeChange, {{"deviceId", NSValueBox(static_cast<U>(9))}, {"changeType", 2}}}}},
        {"sw_update_progress { handle: 1 total_transfer_size: 2 bytes_transferred_cnt: 1 state: SWU_DLSTATE_IN_PROGRESS }",
         {{QXNotificationSWUpdateProgress, {}}}},
        {"user_login { user_id: 9223372036854775809 }", {{QXNotificationUserLogin, {{"userId", NSValueBox(static_cast<U>(kBig))}}}}},
        {"user_logout { user_id: 77 reason: LOGOUT_REASON_CCDI_LOGOUT }",
         {{QXNotificationUserLogout, {{"userId", NSValueBox(static_cast<U>(77))}, {"reason", 2}, {"userName", "alice"}}}}},
        {"async_upload_completion { transaction_id: 5 user_id: 6 handle: 7 upload_status: 2 }",
         {{QXNotificationAsyncUploadCompletion,
           {{"handle", NSValueBox(static_cast<U>(7))}, {"transactionId", NSValueBox(static_cast<U>(5))},
            {"userId", NSValueBox(static_cast<U>(6))}, {"uploadStatus", 2u}}}}},
        {"dataset_change { dataset_id: 1 dataset_id: 9223372036854775809 }",
         {{QXNotificationDatasetChange, {{"datasets", NSArray{NSValueBox(static_cast<U>(1)), NSValueBox(static_cast<U>(kBig))}}}}}},
        {"dataset_change { }", {{QXNotificationDatasetChange, {{"datasets", NSArray{}}}}}},
        {"su_message { source_device_id: 3 }", {{QXNotificationSuMessage, {}}}},
        {"power_mode_change { power_mode: POWER_BACKGROUND }", {{QXNotificationPowerModeChange, {{"powerMode", 3}}}}},
        {"sync_feature_status_change { feature: SYNC_FEATURE_PHOTRAIL_DOWNLOAD_LOW_RES status { } device_id: 8 }",
         {{QXNotificationSyncFeatureStatusChange,
           {{"deviceId", NSValueBox(static_cast<U>(8))}, {"syncFeature", 60}, {QXFieldFeatureSyncStatus, 3},
            {QXFieldError, 0}, {"pendinf_files", 0}, {"failed_files", 0}}}}},
        {"syncback_completion { user_id: 1 dataset_id: 2 component_name: \"c\" component_id: 3 revision: 4 local_path: \"p\" }",
         {{QXNotificationUnknownEvent, {}}}},
        {"", {{QXNotificationUnknownEvent, {}}}},
    };
    // Created after the set-up calls, so that only what the rows dispatch is collected.
    NotificationLog log;
    for (const auto& r : rows) {
        bridge_->dispatchEvent(event(r.text), 0);
        const auto got = log.take();
        // The sizes must agree before the loop indexes both lists, hence ASSERT rather than
        // EXPECT.
        ASSERT_EQ(got.size(), r.expected.size()) << r.text;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, r.expected[i].first) << r.text;
            EXPECT_EQ(got[i].userInfo, r.expected[i].second)
                << r.text << "\n got " << NSValueBox(got[i].userInfo).description() << "\n want "
                << NSValueBox(r.expected[i].second).description();
        }
    }
    // Unsigned ids stay unsigned 64-bit numbers.
    bridge_->dispatchEvent(event("user_login { user_id: 9223372036854775809 }"), 0);
    // Reads the number back through the unsigned accessor, next to the comparison of whole
    // dictionaries above.
    EXPECT_EQ(log.take().at(0).userInfo["userId"].unsignedLongLongValue(), kBig);
}

// The manager's flag announces a sign-in or sign-out that the app started itself. The matching
// event is swallowed and clears the flag, so the next event of the same kind is posted again.
TEST_F(BridgeTest, ManualSignInAndOutMuteOneEventEach) {
    bridge_->setServiceType(1);
    NotificationLog log;
    manager_->manualLogin = true;
    bridge_->dispatchEvent(event("user_login { user_id: 1 }"), 0);
    EXPECT_TRUE(log.take().empty());
    // If the flag stayed set, later sign-ins not started by the app would be muted too.
    EXPECT_FALSE(manager_->manualLogin.load());
    bridge_->dispatchEvent(event("user_login { user_id: 1 }"), 1);
    EXPECT_EQ(log.take().size(), 1u);

    manager_->manualLogout = true;
    bridge_->dispatchEvent(event("user_logout { user_id: 1 }"), 0);
    EXPECT_TRUE(log.take().empty());
    EXPECT_FALSE(manager_->manualLogout.load());
    // Without a user name in the bridge's record: no "userName".
    bridge_->dispatchEvent(event("user_logout { user_id: 1 }"), 0);
    const auto got = log.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].userInfo.contains("userName"));
}

// The ids and devices stay fixed while the service type changes, so each row shows which of them
// that type looks at. Device 8 is both a remote device and the media server, 7 is only a remote
// device, and 9 is neither.
TEST_F(BridgeTest, DatasetAndDeviceFiltersFollowTheServiceType) {
    bridge_->setDocsDatasetId(30);
    bridge_->setRfDatasetId(40);
    bridge_->setVistelDatasetId(10);
    manager_->remoteDevices = {7, 8};
    manager_->mediaServer = 8;
    struct Row {
        int type;
        uint64_t dataset;
        bool datasetUsed;
        uint64_t device;
        bool deviceUsed;
    };
    // Type 0 takes dataset 30 but not even device 8. Type 1 takes dataset 10 and the media server
    // 8, while type 2 refuses device 7. Type 4 takes dataset 40 and the remote device 7, but not
    // 9. Type 5 accepts datasets 123 and 1, which nobody registered, and device 99, but not device
    // 0. Type 9 is outside the table and accepts neither.
    const Row rows[] = {
        {0, 30, true, 8, false}, {0, 10, false, 7, false}, {1, 10, true, 8, true},  {2, 10, true, 7, false},
        {4, 40, true, 7, true},  {4, 30, false, 9, false}, {5, 123, true, 0, false}, {5, 1, true, 99, true},
        {9, 30, false, 8, false},
    };
    for (const auto& r : rows) {
        bridge_->setServiceType(r.type);
        EXPECT_EQ(bridge_->isDatasetInUsed(r.dataset), r.datasetUsed) << r.type << "/" << r.dataset;
        EXPECT_EQ(bridge_->isDeviceInUsed(r.device), r.deviceUsed) << r.type << "/" << r.device;
    }
    // Documents app: a content change while files are deleted posts nothing.
    bridge_->setServiceType(0);
    NotificationLog log;
    bridge_->setIsFileDeleting(true);
    bridge_->dispatchEvent(event("dataset_content_change { dataset_id: 30 }"), 0);
    EXPECT_TRUE(log.take().empty());
    bridge_->setIsFileDeleting(false);
    // The same event is sent again with the flag down, which shows that the flag alone held it
    // back.
    bridge_->dispatchEvent(event("dataset_content_change { dataset_id: 30 }"), 0);
    const auto got = log.take();
    ASSERT_EQ(got.size(), 1u);  // no refresh-start for the documents app
    EXPECT_EQ(got[0].name, QXNotificationDatasetContentChange);
}

// Scripts three batches, the middle one empty, and then the failure -14163. Three notifications
// must come out in script order, so an empty batch neither posts nor ends the pump; the failing
// dequeue does.
TEST_F(BridgeTest, ThePumpPostsBatchesInOrderFromItsOwnThreadUntilTheDequeueFails) {
    bridge_->setServiceType(5);
    port_->scriptEvents({{event("su_message { source_device_id: 1 }"), event("lan_devices_change { timestamp: 1 }")},
                         {},
                         {event("power_mode_change { power_mode: POWER_FOREGROUND }")}},
                        -14163);
    // Has to exist before the pump starts, or early notifications would be lost.
    NotificationLog log;
    ASSERT_EQ(bridge_->startEventQueue(), 0);
    EXPECT_EQ(bridge_->eventQueueHandle(), 41u);
    // With the pump gone nothing more can be posted, so the list taken next is complete.
    ASSERT_TRUE(bridge_->waitForNoPump(10000));
    const auto got = log.take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, QXNotificationSuMessage);
    EXPECT_EQ(got[1].name, QXNotificationLanDevicesChange);
    EXPECT_EQ(got[2].name, QXNotificationPowerModeChange);
    EXPECT_NE(got[0].thread, std::this_thread::get_id());
    // A queue that is 0 at the start never calls destroy; every pass asks with the
    // three-minute time-out and no count.
    EXPECT_TRUE(port_->all<ccd::EventsDestroyQueueInput>("EventsDestroyQueue").empty());
    const auto dequeues = port_->all<ccd::EventsDequeueInput>("EventsDequeue");
    // Three batches and the failing call make four.
    ASSERT_EQ(dequeues.size(), 4u);
    for (const auto& d : dequeues) {
        EXPECT_EQ(d->queue_handle(), 41u);
        EXPECT_EQ(d->timeout(), 180000);
        EXPECT_FALSE(d->has_max_count());
    }
}

// The first pump's dequeue fails with -14162, which brings the queue-destroyed notification. The
// observer answers by stopping the queue and starting a new one, and the test then checks for two
// created queues, one notification and a single pump left.
TEST_F(BridgeTest, ADestroyedQueueIsReplacedByExactlyOnePump) {
    bridge_->setServiceType(1);
    port_->scriptEvents({}, -14162);
    port_->destroyQueueResult = -14162;  // the daemon no longer knows the old queue
    // The manager's answer to the notification, as the cloud manager gives it.
    std::atomic<int> destroyed{0};
    // Captured by value, so the block owns its share of the bridge and the port and does not reach
    // through the fixture.
    auto bridge = bridge_;
    auto port = port_;
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        this,
        [&destroyed, bridge, port](const NSNotification&) {
            // Only the first notification is answered; a second would otherwise start another pump
            // and spoil the counts.
            if (destroyed++ > 0) return;
            // Holding is switched off while the old queue is taken down, and on again before the
            // new pump starts, so that the new one stays in its dequeue and can be counted.
            port->holdWhenEmpty = false;
            bridge->stopEventQueue();
            port->scriptEvents({}, -14163);
            port->holdWhenEmpty = true;
            bridge->startEventQueue();
        },
        QXNotificationEventQueueDestroyed, nullptr);
    ASSERT_EQ(bridge_->startEventQueue(), 0);
    // The first pump ends, the second waits in its dequeue.
    ASSERT_TRUE(port_->waitForCalls("EventsDequeue", 2, 10000));
    // Both pumps can be alive for a moment, since the replacement may start before the first has
    // wound up; the count is therefore awaited, not read at once.
    EXPECT_TRUE(bridge_->waitForPumpCount(1, 10000));
    NSNotificationCenter::defaultCenter().removeObserver(this);
    EXPECT_EQ(port_->all<ccd::EventsCreateQueueInput>("EventsCreateQueue").size(), 2u);
    EXPECT_EQ(bridge_->activePumpCount(), 1);
    EXPECT_EQ(destroyed.load(), 1);
    // The replacement kept the old handle after the -14162 and opened a new one.
    EXPECT_EQ(bridge_->eventQueueHandle(), 42u);
    port_->release();
    EXPECT_TRUE(bridge_->waitForNoPump(10000));
}

}  // namespace
