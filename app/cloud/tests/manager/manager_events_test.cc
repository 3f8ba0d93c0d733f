// The cloud manager's daemon-event handlers, the cloud-PC wake-up, the network status,
// the power mode, the update check and the secure-connection alert, over a scripted
// port. Events come as the bridge's pump turns them into notifications (dispatchEvent)
// or as those notifications themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/QXAlerts.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/clock.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/UIDevice.h"
#include "net/Reachability.h"
#include "scripted_port.h"
#include "test_support.h"
#include "uikit/UIApplication.h"

namespace {

// The scripted port, with a wake-up request whose answer a test can script (an online
// event posted while the request is still in the daemon, or a refusal).
class EventsPort : public ScriptedPort {
public:
    // Left empty, the base port's own answer stands. A test that sets it decides the return code
    // and may post events before the request returns.
    std::function<int(const ccd::RemoteWakeupInput&)> onRemoteWakeup;
    // The base call runs first even when its result is dropped, because it puts the request on the
    // record that port_->all("RemoteWakeup") reads back. Without it the wake-up tests would count
    // no requests.
    int RemoteWakeup(const ccd::RemoteWakeupInput& in) override {
        const int rc = ScriptedPort::RemoteWakeup(in);
        return onRemoteWakeup ? onRemoteWakeup(in) : rc;
    }
};

// Notifications of the default centre by name, with a bounded wait for a count.
class Seen {
public:
    // Registers one observer per name, all under this object's address. The handlers hold that
    // address, so the object has to stay in place until the destructor removes them.
    explicit Seen(std::vector<std::string> names) {
        for (const auto& name : names) {
            NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
                this,
                [this](const NSNotification& n) {
                    // Taken in the handler as well as in the readers, so a notification posted
                    // from another thread is stored whole before it can be read.
                    std::lock_guard<std::mutex> lock(mutex_);
                    seen_.push_back({n.name(), n.userInfo()});
                    cv_.notify_all();
                },
                name, nullptr);
        }
    }
    ~Seen() { NSNotificationCenter::defaultCenter().removeObserver(this); }
    // Hands back a copy made under the lock, so a test can keep and index the result while later
    // notifications are still being appended.
    std::vector<std::pair<std::string, NSDictionary>> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    bool waitForCount(size_t count, int boundMs = 10000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(boundMs), [&] { return seen_.size() >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Name and user info in order of arrival, across all the names this object watches.
    std::vector<std::pair<std::string, NSDictionary>> seen_;
};

NetworkSnapshot wifi() { return {std::string("wlan0"), true, "wlan"}; }
NetworkSnapshot mobile() { return {std::string("wwan0"), false, "wwan"}; }
// A default-built snapshot stands for no network. The network status test expects it to count as
// mobile-only and to bring no connected report.
NetworkSnapshot none() { return {}; }

// Builds a device record by hand. The connection states used in these tests are 1 for offline, 2
// for online and 3 for standby.
QXDevicePtr device(uint64_t id, const std::string& name, int state) {
    auto d = std::make_shared<QXDevice>();
    d->deviceId = id;
    d->deviceName = name;
    d->connectionState = state;
    return d;
}

// Posts in place of the bridge, with no sender object. Tests read the effects straight after this
// call, so they depend on the handlers having run by the time it returns.
void postEvent(const char* name, NSDictionary info) {
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(name, nullptr, std::move(info));
}

// Gives each test a fresh manager over a scripted port. The bundle path, sandbox folders,
// defaults, reachability feed, clock, alert factory and application object are shared by the whole
// process, so whatever a test changes there has to be reset in TearDown or it leaks into the next
// test.
class ManagerEvents : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zqe_test::WriteFile(tmp_.sub("Info.json"), R"({"CFBundleShortVersionString": "2.0"})"));
        NSBundle_SetMainBundlePath(tmp_.path());
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
        // The scripted feed is switched on and given Wi-Fi before the manager exists, so the
        // manager starts from a known network and not from that of the machine running the tests.
        Reachability_UseScriptedFeed(true);
        Reachability_FeedSnapshot(wifi());
        // The listing the device refreshes get: the user's PC (id 77), online.
        port_->onListLinkedDevices = [](const ccd::ListLinkedDevicesInput&, ccd::ListLinkedDevicesOutput& out) {
            auto* d = out.add_devices();
            d->set_device_id(77);
            d->set_device_name("Study PC");
            d->mutable_connection_status()->set_state(ccd::DEVICE_CONNECTION_ONLINE);
            return 0;
        };
        // Created after the listing is scripted, so a device refresh finds the PC whenever it
        // comes. Set-up is not marked complete here; tests that need events to be handled call
        // setIsCCDSetupComplete(true) themselves.
        manager_ = QXCCDManager::create(port_);
        manager_->setServiceType(QXServiceTypePhoto);
        manager_->userAccount()->userId = 18;  // signed in
        QXRecordingAlertFactory::shared()->reset();
    }
    void TearDown() override {
        // The port is released and outstanding work settled while the manager and the test doubles
        // are still in place. Resetting them first would let a late block run against state that
        // is already being taken down.
        port_->release();
        EXPECT_TRUE(Clock::settle());
        manager_.reset();
        QXRecordingAlertFactory::shared()->reset();
        UIApplication::sharedApplication().resetForTesting();
        // Some tests switch to virtual time. The real clock returns only after the work that may
        // be waiting on virtual time has settled.
        Clock::useReal();
        Reachability_UseScriptedFeed(false);
        NSUserDefaults::resetStandardUserDefaults();
        NSBundle_SetMainBundlePath("");
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }

    zqe_test::TempDir tmp_{"manager_events"};
    // The test keeps its own pointer to the port it gives the manager, so it can change the
    // scripted answers and read the recorded calls while the manager uses it.
    std::shared_ptr<EventsPort> port_ = std::make_shared<EventsPort>();
    std::shared_ptr<QXCCDManager> manager_;
};

// ---------------------------------------------------------------------------------------
// Sync-feature status

TEST_F(ManagerEvents, SyncFeatureStatusPostsRefreshNotificationsForTheServiceInUse) {
    // The calendar time has a fraction that a 32-bit float cannot hold near 1.7e9 (its
    // step there is 128 seconds).
    const double wallStart = 1765432109.625;
    // A float would round this time to 1765432064, which is 45.625 seconds off, so the 1e-3
    // tolerance below fails if the time passes through one. The fraction .625 is exact in binary
    // and adds no error of its own.
    Clock::useVirtual(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(wallStart))));
    // The two complete cases post the same notification and differ in whether it carries
    // RefreshTime, which is expected for status 1 alone.
    enum Expect { nothing, start, complete, completeWithTime };
    struct Row {
        int service;
        std::optional<int> feature;
        std::optional<int> status;
        Expect expect;
    };
    // Two things decide the outcome. The feature must belong to the service in use: 40 counts for
    // service 1 but not for 2, and 6 counts for service 3 while 1 does not. Then the status picks
    // the notification: 1 gives complete with a time, 2 gives start, and other values give
    // complete without a time.
    const Row rows[] = {
        {1, 40, 1, completeWithTime},  // a Photrail upload finished
        {2, 40, 1, nothing},           // the music app has no Photrail
        {1, std::nullopt, 1, nothing},
        {1, 1, 2, start},
        {1, 2, 3, complete},
        {1, 60, std::nullopt, complete},  // no status reads as 0: neither in sync nor syncing
        {1, 3, 1, nothing},
        {2, 7, 1, completeWithTime},
        {3, 6, 2, start},
        {3, 1, 1, nothing},
        {0, 1, 1, nothing},
        {4, 40, 1, nothing},
        {5, 1, 1, nothing},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "service " << r.service << " feature " << r.feature.value_or(-1)
                                        << " status " << r.status.value_or(-1));
        manager_->setServiceType(r.service);
        // Made anew for each row, so the counts below cover this row's event alone.
        Seen seen({QXNotificationVistelRefreshStart, QXNotificationVistelRefreshComplete});
        ccd::CcdiEvent e;
        auto* change = e.mutable_sync_feature_status_change();
        change->set_device_id(77);
        // A missing feature is left unset in the message rather than set to 0, so the row tests
        // the handler's treatment of an absent field.
        if (r.feature) change->set_feature(static_cast<ccd::SyncFeature_t>(*r.feature));
        if (r.status) {
            change->mutable_status()->set_status(static_cast<ccd::FeatureSyncStateType_t>(*r.status));
            change->mutable_status()->set_pending_files(4);
        }
        // Takes the pump's path from daemon event to notification on this thread. The result is
        // read right after it with no wait.
        manager_->ccdiCommander()->dispatchEvent(e, 0);
        const auto all = seen.all();
        if (r.expect == nothing) {
            EXPECT_TRUE(all.empty());
            continue;
        }
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].first, r.expect == start ? QXNotificationVistelRefreshStart
                                                   : QXNotificationVistelRefreshComplete);
        const NSDictionary& info = all[0].second;
        // The incoming keys are handed on.
        EXPECT_EQ(info["deviceId"].unsignedLongLongValue(), 77u);
        // The 4 pending files set above come through with a status. Without one, the value reads
        // as 0.
        EXPECT_EQ(info["pendinf_files"].intValue(), r.status ? 4 : 0);
        if (r.expect == completeWithTime) {
            ASSERT_EQ(info["RefreshTime"].kind(), NSValueBox::Kind::real);
            EXPECT_NEAR(info["RefreshTime"].doubleValue(), wallStart, 1e-3);
        } else {
            EXPECT_FALSE(info.contains("RefreshTime"));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Device events

TEST_F(ManagerEvents, DeviceEventsRefreshThenPostTheChangeWithTheListedDevice) {
    struct Row {
        const char* name;
        int service;
        const char* event;
        uint64_t deviceId;
        std::vector<std::string> ops;  // the daemon calls of the refresh, in order
    };
    // Service 4 lists the owned datasets before the devices, while the photo service asks for the
    // devices alone. Device 5 is not in the scripted listing, so its row covers an event about a
    // device the refresh does not find.
    const Row rows[] = {
        {"storage node, photo", 1, QXNotificationStorageNodeChange, 77, {"ListLinkedDevices"}},
        {"storage node, remote files", 4, QXNotificationStorageNodeChange, 77, {"ListOwnedDatasets", "ListLinkedDevices"}},
        {"connection, unknown device", 1, QXNotificationDeviceConnectionChange, 5, {"ListLinkedDevices"}},
        {"device info", 1, QXNotificationDeviceInfoChange, 77, {"ListLinkedDevices"}},
    };
    // Device events are dropped until set-up is complete, so without this no row would see a
    // refresh or a notification.
    manager_->setIsCCDSetupComplete(true);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        manager_->setServiceType(r.service);
        // Set again for each row because the connection event clears it, which would spoil the
        // check at the end of the rows after it.
        manager_->setIsCloudPcDoaminCacheValidated(true);
        port_->clear();
        Seen seen({QXNotificationDeviceChange});
        postEvent(r.event, {{"deviceId", NSValueBox(static_cast<unsigned long long>(r.deviceId))},
                            {"changeType", 3},
                            {"state", 1}});
        std::vector<std::string> refresh;
        // Keeps just the two listing calls, in order. Any other daemon call made during the
        // refresh does not affect the comparison.
        for (const auto& op : port_->ops())
            if (op == "ListOwnedDatasets" || op == "ListLinkedDevices") refresh.push_back(op);
        EXPECT_EQ(refresh, r.ops);
        const auto all = seen.all();
        ASSERT_EQ(all.size(), 1u);
        const NSDictionary& info = all[0].second;
        EXPECT_EQ(info["deviceId"].unsignedLongLongValue(), r.deviceId);
        EXPECT_EQ(info["changeType"].intValue(), 3);
        EXPECT_EQ(info["state"].intValue(), 1);
        auto listed = info["device"].objectAs<QXDevice>();
        // The change is posted for an unlisted device too, but the device key is then left out. An
        // observer has to allow for its absence.
        if (r.deviceId == 77) {
            ASSERT_NE(listed, nullptr);
            EXPECT_EQ(listed->deviceName, "Study PC");
            // Compares pointers: the notification carries the very object in the manager's list,
            // not a copy of it.
            EXPECT_EQ(listed, manager_->findDeviceByDeviceId(77));
        } else {
            EXPECT_EQ(listed, nullptr);
            EXPECT_FALSE(info.contains("device"));
        }
        // Only a connection event drops the same-network probe's cache.
        EXPECT_EQ(manager_->isCloudPcDoaminCacheValidated(), r.event != std::string(QXNotificationDeviceConnectionChange));
    }
}

// The fixture leaves set-up incomplete, and that alone makes the handlers ignore these events.
// Nothing is posted, no daemon call is made, and even the connection event leaves the probe cache
// flag as it was.
TEST_F(ManagerEvents, DeviceAndDatasetEventsBeforeSetUpAreDropped) {
    Seen seen({QXNotificationDeviceChange});
    manager_->setIsCloudPcDoaminCacheValidated(true);
    for (const char* event : {QXNotificationStorageNodeChange, QXNotificationDeviceConnectionChange,
                              QXNotificationDeviceInfoChange, QXNotificationDatasetChange}) {
        postEvent(event, {{"deviceId", NSValueBox(77ull)}, {"state", 2}});
    }
    EXPECT_TRUE(seen.all().empty());
    EXPECT_TRUE(port_->ops().empty());
    EXPECT_TRUE(manager_->isCloudPcDoaminCacheValidated());
}

TEST_F(ManagerEvents, LookupsByIdAnswerTheFirstListedDeviceOrOffline) {
    // Id 9 is listed twice with different names and states, so the answers show that the first
    // match wins: "PC" with state 3, not "PC again" with state 1.
    manager_->setDevices({device(7, "Tablet", 2), device(9, "PC", 3), device(9, "PC again", 1)});
    EXPECT_EQ(manager_->getDeviceName(9), "PC");
    EXPECT_EQ(manager_->getDeviceConnectionState(NSValueBox(9ull)), 3);
    EXPECT_EQ(manager_->getDeviceName(8), std::nullopt);
    // An unlisted device reads as offline, so the state by itself cannot tell an unknown device
    // from a listed one that is offline. The name lookup can, since it gives nullopt.
    EXPECT_EQ(manager_->getDeviceConnectionState(NSValueBox(8ull)), 1);
    EXPECT_EQ(manager_->findDeviceByDeviceId(8), nullptr);
}

TEST_F(ManagerEvents, ADestroyedQueueIsReplacedByANewOne) {
    ASSERT_EQ(manager_->ccdiCommander()->startEventQueue(), 0);
    const uint64_t first = manager_->ccdiCommander()->eventQueueHandle();
    // Destroying the old queue now fails. The manager must still create a new one, or events would
    // stop arriving after the daemon dropped the queue.
    port_->destroyQueueResult = QX_CCD_ERROR_NO_EVENT_QUEUE;  // the daemon no longer knows it
    postEvent(QXNotificationEventQueueDestroyed, {});
    EXPECT_NE(manager_->ccdiCommander()->eventQueueHandle(), 0u);
    EXPECT_NE(manager_->ccdiCommander()->eventQueueHandle(), first);
    // One creation from startEventQueue above and one from the handler, so the event leads to
    // exactly one replacement.
    EXPECT_EQ(port_->all<ccd::EventsCreateQueueInput>("EventsCreateQueue").size(), 2u);
}

// ---------------------------------------------------------------------------------------
// The cloud-PC wake-up (virtual time: the 60-second bound passes without waiting)

TEST_F(ManagerEvents, WakeUpAnswersFromTheRecordedStateOrAsksTheDaemon) {
    struct Row {
        int state;
        bool asks;
        bool answer;
    };
    // The daemon accepts at once and the PC comes online while the request is still
    // being answered.
    port_->onRemoteWakeup = [](const ccd::RemoteWakeupInput& in) {
        postEvent(QXNotificationDeviceConnectionChange, {{"deviceId", NSValueBox(static_cast<unsigned long long>(
                                                                          in.device_to_wake()))},
                                                         {"state", 2}});
        return 0;
    };
    // A connection event before set-up does not confirm a wake-up, so the rows that ask the daemon
    // need this.
    manager_->setIsCCDSetupComplete(true);
    // State 2 is already online and answers true without a request, and state 1 is offline and
    // answers false without one. States 3 and 0 send a request and take their answer from the
    // event.
    const Row rows[] = {{2, false, true}, {1, false, false}, {3, true, true}, {0, true, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.state);
        port_->clear();
        EXPECT_EQ(manager_->remoteWakeUpCloudPC(device(77, "Study PC", r.state)), r.answer);
        const auto requests = port_->all<ccd::RemoteWakeupInput>("RemoteWakeup");
        ASSERT_EQ(requests.size(), r.asks ? 1u : 0u);
        if (r.asks) {
            EXPECT_EQ(requests[0]->device_to_wake(), 77u);
        }
    }
    // The expiry flag marks a wake-up that ran out of time, and none of these rows did.
    EXPECT_FALSE(manager_->isVEXAExpired());
}

TEST_F(ManagerEvents, WakeUpGivesUpAfterSixtySecondsWithoutTheAwaitedOnlineEvent) {
    Clock::useVirtual();
    struct Row {
        const char* name;
        uint64_t eventDevice;
        int eventState;
        bool setUp;
        int refusal;  // the daemon's answer to the request
    };
    // The first three rows each break one condition for a confirming event: the right device, the
    // online state, and completed set-up. In the last row the event would confirm, but the daemon
    // has already refused the request.
    const Row rows[] = {
        {"another device online", 78, 2, true, 0},
        {"the PC on standby", 77, 3, true, 0},
        {"online before set-up", 77, 2, false, 0},
        {"refused", 77, 2, true, -14101},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        manager_->setIsCCDSetupComplete(r.setUp);
        port_->onRemoteWakeup = [&r](const ccd::RemoteWakeupInput&) { return r.refusal; };
        // -1 means the call has not returned yet, 0 that it answered false and 1 that it answered
        // true.
        std::atomic<int> answer{-1};
        auto manager = manager_;
        // The call blocks until it is confirmed or times out, so it runs on a global queue and
        // leaves this thread free to post the event and move the clock. The block writes to this
        // row's answer, so it has to finish before the row ends.
        dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [manager, &answer] {
            answer = manager->remoteWakeUpCloudPC(device(77, "Study PC", 3)) ? 1 : 0;
        });
        ASSERT_TRUE(Clock::settle());  // the request is in and the caller waits (or has its answer)
        postEvent(QXNotificationDeviceConnectionChange, {{"deviceId", NSValueBox(static_cast<unsigned long long>(
                                                                          r.eventDevice))},
                                                         {"state", r.eventState}});
        ASSERT_TRUE(Clock::settle());
        // A refusal answers false without any virtual time passing, and the online event posted
        // afterwards does not change that.
        if (r.refusal != 0) {
            EXPECT_EQ(answer.load(), 0);
            continue;
        }
        EXPECT_EQ(answer.load(), -1);  // still waiting
        // The two steps bracket the bound: at 59.5 seconds the caller still waits, and at 60.5 it
        // has given up. A bound shorter than 59.5 or longer than 60.5 seconds would fail one of
        // the checks.
        ASSERT_TRUE(Clock::advance(59.5));
        EXPECT_EQ(answer.load(), -1);
        ASSERT_TRUE(Clock::advance(1.0));
        EXPECT_EQ(answer.load(), 0);
        EXPECT_TRUE(manager_->isVEXAExpired());
    }
}

TEST_F(ManagerEvents, AnOnlineEventEndsAWaitingWakeUpAtOnce) {
    Clock::useVirtual();
    manager_->setIsCCDSetupComplete(true);
    std::atomic<int> answer{-1};
    auto manager = manager_;
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [manager, &answer] {
        answer = manager->remoteWakeUpCloudPC(device(77, "Study PC", 3)) ? 1 : 0;
    });
    ASSERT_TRUE(Clock::settle());
    // Makes sure the caller is really waiting before the event is posted, which sets this case
    // apart from an event that arrives during the request.
    EXPECT_EQ(answer.load(), -1);
    // The pump's thread confirms it.
    std::thread pump([] { postEvent(QXNotificationDeviceConnectionChange, {{"deviceId", NSValueBox(77ull)}, {"state", 2}}); });
    pump.join();
    // The clock has not been advanced since the call began, so an answer of 1 comes from the event
    // and not from the time limit.
    ASSERT_TRUE(Clock::settle());
    EXPECT_EQ(answer.load(), 1);
}

// ---------------------------------------------------------------------------------------
// Network status, power mode, local device

TEST_F(ManagerEvents, NetworkStatusTellsTheDaemonTheKindOfNetworkInOrder) {
    Clock::useVirtual();
    struct Row {
        NetworkSnapshot snapshot;
        bool onlyMobile;
        bool reported;
    };
    // With no network the daemon is still told mobile-only, but gets no connected report, hence
    // one message. Mobile and Wi-Fi each give two: the kind of network, then the report.
    const Row rows[] = {{none(), true, false}, {mobile(), true, true}, {wifi(), false, true}};
    for (const Row& r : rows) {
        port_->clear();
        Reachability_FeedSnapshot(r.snapshot);
        ASSERT_TRUE(Clock::settle());
        // Feeding a snapshot can itself set off an update. It is left to finish and then cleared,
        // so the count below comes from the direct call alone.
        port_->clear();
        manager_->updateNetworkStatus();
        ASSERT_TRUE(Clock::settle());
        const auto sent = port_->all<ccd::UpdateSystemStateInput>("UpdateSystemState");
        ASSERT_EQ(sent.size(), r.reported ? 2u : 1u);
        EXPECT_TRUE(sent[0]->has_only_mobile_network_available());
        EXPECT_EQ(sent[0]->only_mobile_network_available(), r.onlyMobile);
        if (r.reported) {
            EXPECT_TRUE(sent[1]->report_network_connected());
            EXPECT_TRUE(sent[1]->report_different_network());
        }
    }
    // Updates asked for while one is held up run one after the other, never interleaved.
    port_->clear();
    // The block waits on the manager's own queue and holds back whatever is queued behind it. Both
    // updates are then pending together, which is when their messages could mix.
    auto gate = dispatch_semaphore_create(0);
    dispatch_async(manager_->dispatchQueue(), [gate] { dispatch_semaphore_wait(gate, DISPATCH_TIME_FOREVER); });
    manager_->updateNetworkStatus();
    manager_->updateNetworkStatus();
    // Settling returns while the gate block is still waiting on its semaphore, so the empty record
    // shows that the updates are queued and not merely slow.
    ASSERT_TRUE(Clock::settle());
    EXPECT_TRUE(port_->ops().empty());
    dispatch_semaphore_signal(gate);
    ASSERT_TRUE(Clock::settle());
    const auto sent = port_->all<ccd::UpdateSystemStateInput>("UpdateSystemState");
    ASSERT_EQ(sent.size(), 4u);
    // Two updates of two messages each give kind, report, kind, report, so the kind is at indexes
    // 0 and 2. Interleaved updates could put the two kinds next to each other and fail at index 1.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(sent[i]->has_only_mobile_network_available(), i % 2 == 0) << i;
}

TEST_F(ManagerEvents, AReachabilityChangeDropsTheProbeCacheAndUpdatesTheDaemon) {
    Clock::useVirtual();
    // Starts from no network so that the mobile snapshot below is a real change. The messages this
    // first step causes are cleared before the part under test.
    Reachability_FeedSnapshot(none());
    ASSERT_TRUE(Clock::settle());
    port_->clear();
    manager_->setIsCloudPcDoaminCacheValidated(true);
    // No direct call to updateNetworkStatus follows; the change of network alone has to reach the
    // manager and bring about both effects.
    Reachability_FeedSnapshot(mobile());
    ASSERT_TRUE(Clock::settle());
    EXPECT_FALSE(manager_->isCloudPcDoaminCacheValidated());
    const auto sent = port_->all<ccd::UpdateSystemStateInput>("UpdateSystemState");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0]->only_mobile_network_available());
    EXPECT_TRUE(sent[1]->report_network_connected());
}

TEST_F(ManagerEvents, PowerModeEventsSetTheLocalDeviceOnlyWithAValueAfterSetUp) {
    manager_->localDevice()->powerMode = 2;
    postEvent(QXNotificationPowerModeChange, {{"powerMode", 1}});
    EXPECT_EQ(manager_->localDevice()->powerMode, 2);  // not set up
    manager_->setIsCCDSetupComplete(true);
    // An event without the key must leave the mode at 2. Reading the missing value as a number
    // would overwrite it.
    postEvent(QXNotificationPowerModeChange, {});
    EXPECT_EQ(manager_->localDevice()->powerMode, 2);
    postEvent(QXNotificationPowerModeChange, {{"powerMode", 1}});
    EXPECT_EQ(manager_->localDevice()->powerMode, 1);
}

TEST_F(ManagerEvents, TheLocalDeviceIsRenamedOnlyWhenItsNameDiffersFromTheSystemName) {
    const std::string systemName = UIDevice::currentDevice().name();
    // Counts just the settings calls that carry a device name, since the same call can carry other
    // settings. The port is not cleared in between, so the count runs over the whole test.
    auto renames = [this] {
        size_t n = 0;
        for (const auto& in : port_->all<ccd::UpdateSyncSettingsInput>("UpdateSyncSettings")) {
            if (in->has_set_my_device_name()) ++n;
        }
        return n;
    };
    manager_->localDevice()->deviceName = systemName;
    manager_->updateLocalDevice();
    EXPECT_EQ(renames(), 0u);
    // An empty name counts as different from the system name. The update sends one rename to the
    // daemon and also stores the system name in the local record.
    manager_->localDevice()->deviceName.clear();
    manager_->updateLocalDevice();
    ASSERT_EQ(renames(), 1u);
    EXPECT_EQ(port_->last<ccd::UpdateSyncSettingsInput>("UpdateSyncSettings")->set_my_device_name(), systemName);
    EXPECT_EQ(manager_->localDevice()->deviceName, systemName);
}

TEST_F(ManagerEvents, InfraConnectionFollowsThePersonalCloudState) {
    struct Row {
        int rc;
        std::optional<int> state;
        bool connected;
    };
    // States 2 and 3 count as connected; state 1 and an unset state do not. In the last row the
    // output says 2 but the call fails, so the return code has to be checked before the state is
    // used.
    const Row rows[] = {{0, 2, true}, {0, 3, true}, {0, 1, false}, {0, std::nullopt, false}, {-14101, 2, false}};
    for (const Row& r : rows) {
        port_->onPersonalCloudState = [&r](const ccd::GetPersonalCloudStateInput&, ccd::GetPersonalCloudStateOutput& out) {
            auto* status = out.add_device_connection_status();
            if (r.state) status->set_state(static_cast<ccd::DeviceConnectionState_t>(*r.state));
            return r.rc;
        };
        EXPECT_EQ(manager_->isInfraConnected(), r.connected) << r.rc << " " << r.state.value_or(-1);
    }
}

// ---------------------------------------------------------------------------------------
// The update check and the secure-connection alert

TEST_F(ManagerEvents, UpdateMasksGiveNoneOptionalOrCritical) {
    struct Row {
        uint64_t mask;
        int result;
    };
    // A required bit outranks an optional one (0x3, 0xC): a newer app comes with both.
    const Row rows[] = {{0, 1},   {0x1, 2},  {0x4, 2},  {0x2, 3},           {0x8, 3},
                        {0x3, 3}, {0xC, 3},  {0x10, 1}, {0x100000002ull, 3}, {0x100000004ull, 2}};
    for (const Row& r : rows) {
        port_->onSWUpdateCheck = [&r](const ccd::SWUpdateCheckInput&, ccd::SWUpdateCheckOutput& out) {
            out.set_update_mask(r.mask);
            out.set_latest_app_version("9.0");
            return 0;
        };
        int result = -1;
        std::string latest;
        EXPECT_EQ(manager_->checkSoftwareUpdateForGUID_andVersion_toResult_andLatestVersion_isUpdateCache(
                      "guid", "2.0", &result, &latest, true),
                  0);
        EXPECT_EQ(result, r.result) << std::hex << r.mask;
    }
    // Lets queued main-thread work run first, so an alert waiting there would be seen by the check
    // below.
    ASSERT_TRUE(Clock::settle());
    EXPECT_TRUE(QXRecordingAlertFactory::shared()->shownAlerts().empty());
}

TEST_F(ManagerEvents, OnlySecureConnectionFailuresQueueTheClockAlertOnTheMainQueue) {
    struct Row {
        int rc;
        size_t alerts;
    };
    // The first two codes are the secure-connection failures. The other two are passed back to the
    // caller as they are, with no alert.
    const Row rows[] = {{-9610, 1}, {-9611, 1}, {-9601, 0}, {-14325, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.rc);
        QXRecordingAlertFactory::shared()->reset();
        port_->onSWUpdateCheck = [&r](const ccd::SWUpdateCheckInput&, ccd::SWUpdateCheckOutput&) { return r.rc; };
        int result = -1;
        // The check runs off the main thread, as the alert must still be shown on main. The thread
        // is joined before its result is read, since it writes to locals of this loop.
        std::thread caller([&] {
            EXPECT_EQ(manager_->checkSoftwareUpdateForGUID_andVersion_toResult_andLatestVersion_isUpdateCache(
                          "guid", "2.0", &result, nullptr, false),
                      r.rc);
        });
        caller.join();
        // On failure the result keeps the value the caller gave it, so callers must go by the
        // return code.
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(QXRecordingAlertFactory::shared()->shownAlerts().empty());  // not before main runs
        ASSERT_TRUE(Clock::settle());
        const auto alerts = QXRecordingAlertFactory::shared()->shownAlerts();
        ASSERT_EQ(alerts.size(), r.alerts);
        if (r.alerts) {
            EXPECT_EQ(alerts[0]->tag(), QXCCDManager::kSSLErrorAlertTag);
            EXPECT_EQ(alerts[0]->title, "STRING_CORRECT_YOUR_TIME");
            EXPECT_EQ(alerts[0]->message, "STRING_CORRECT_YOUR_TIME_MSG");
            EXPECT_EQ(alerts[0]->cancelButtonTitle, "STRING_OK");
            EXPECT_TRUE(alerts[0]->otherButtonTitles.empty());
            // The manager is the alert's delegate, which is how a press on its single button gets
            // back to the manager.
            EXPECT_EQ(alerts[0]->delegate(), manager_);
        }
    }
}

TEST_F(ManagerEvents, TheClockAlertEndsTheAppThroughTerminateOnce) {
    ASSERT_EQ(manager_->startCCD(), 0);
    ASSERT_TRUE(Clock::settle());  // the scripted queue's pump has ended
    // Clears the calls made by the start, so the list compared below holds the shutdown sequence
    // alone.
    port_->clear();
    size_t willTerminate = 0;
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        this, [&](const NSNotification&) { ++willTerminate; }, UIApplicationWillTerminateNotification, nullptr);
    // Another alert of the manager ends nothing.
    QXAlertPtr other = QXAlerts_Make("Other", "", manager_, "OK");
    // This alert has the same delegate as the clock alert, so the tag is what tells them apart. A
    // delegate that ignored it would end the app here.
    other->setTag(12);
    other->show();
    ASSERT_TRUE(std::static_pointer_cast<QXRecordedAlert>(other)->pressButton(0));
    EXPECT_FALSE(UIApplication::sharedApplication().isTerminated());

    manager_->sslError();
    manager_->sslError();  // a second failure queues a second alert; each may be tapped
    // Read with no settling in between: called directly on this thread, sslError() has shown its
    // alert by the time it returns.
    auto alerts = QXRecordingAlertFactory::shared()->shownAlertsWithTag(QXCCDManager::kSSLErrorAlertTag);
    ASSERT_EQ(alerts.size(), 2u);
    ASSERT_TRUE(alerts[0]->pressButton(0));
    EXPECT_TRUE(UIApplication::sharedApplication().isTerminated());
    EXPECT_EQ(willTerminate, 1u);
    // Will-terminate stopped the daemon with the bounded wait.
    EXPECT_EQ(port_->ops(), (std::vector<std::string>{"EventsDestroyQueue", "shutdown", "waitForExitFor"}));
    // The second press is delivered, but the app is already terminated, so the notification is not
    // posted again and the daemon gets no further calls.
    ASSERT_TRUE(alerts[1]->pressButton(0));
    EXPECT_EQ(willTerminate, 1u);
    EXPECT_EQ(port_->ops().size(), 3u);
    NSNotificationCenter::defaultCenter().removeObserver(this);
}

TEST_F(ManagerEvents, ADaemonThatDoesNotStopInTimeDoesNotHoldTheWayOut) {
    ASSERT_EQ(manager_->startCCD(), 0);
    ASSERT_TRUE(Clock::settle());
    // False means the daemon was still running when the bounded wait ended.
    port_->onWaitForExitFor = [](int) { return false; };
    NSUserDefaults::standardUserDefaults().setObject_forKey("kept", "probe");
    manager_->sslError();
    auto alerts = QXRecordingAlertFactory::shared()->shownAlertsWithTag(QXCCDManager::kSSLErrorAlertTag);
    ASSERT_EQ(alerts.size(), 1u);
    ASSERT_TRUE(alerts[0]->pressButton(0));
    EXPECT_TRUE(UIApplication::sharedApplication().isTerminated());
    // A second instance opened on the same path reads the stored file, so the check does not pass
    // on a value held only in the shared instance's memory. The defaults have to be on disk even
    // when the daemon fails to stop.
    NSUserDefaults onDisk(NSUserDefaults::standardUserDefaults().path());
    EXPECT_EQ(onDisk.stringForKey("probe"), "kept");
}

}  // namespace
