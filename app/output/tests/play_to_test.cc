// The play-to manager without the daemon: the orientation map, odd messages from the
// receiver, the device list under concurrent reports, the developer switch's gate, and a
// session against the fake renderer on 127.0.0.1 (loads, commands, failures, the
// disconnect, the resume after the application was inactive).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "https_server.h"
#include "play_to_support.h"

namespace {

using namespace play_to_test;

TEST(PlayToOrientation, MapsAsWritten) {
    const std::pair<long, long> cases[] = {{0, 1}, {1, 3}, {2, 6}, {3, 8},  {4, 2},  {5, 4},
                                           {6, 5}, {7, 7}, {8, 1}, {100, 1}, {-1, 1}, {LONG_MIN, 1}};
    for (auto [orientation, exif] : cases)
        EXPECT_EQ(QXPlayToManager::mapUIImageOrientationToEXIFOrientation(orientation), exif) << orientation;
}

class PlayToManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedKeychain_ = Keychain_GetSettings();
        SetUpKeychain(tmp_.sub("keychain"), "1");
        LaunchApplication();
        ASSERT_TRUE(renderer_.Start());
        PointKitAt(renderer_);
        manager_ = QXPlayToManager::create();
        log_ = std::make_unique<NotificationLog>(manager_.get());
    }
    void TearDown() override {
        if (manager_) {
            manager_->stopScanPlayToDevices();
            endSession();
        }
        log_.reset();
        manager_.reset();
        renderer_.Stop();
        UIApplication::sharedApplication().resetForTesting();
        CastKit_SetSettings(CastSettings{});
        Keychain_Configure(savedKeychain_);
    }

    // Scans until the renderer is listed, then connects to it.
    void connect() {
        manager_->startScanPlayToDevices();
        ASSERT_TRUE(RunMainUntil([&] { return !manager_->arrayOfPlayToDevices().empty(); }));
        manager_->connectToSelectedCastDevice(manager_->arrayOfPlayToDevices().front());
        ASSERT_TRUE(RunMainUntil([&] { return manager_->isConnected(); }));
        ASSERT_TRUE(RunMainUntil([&] { return log_->count(QXNotificationPlayToManagerSessionDidStart) == 1; }));
    }
    void endSession() {
        if (!manager_->isConnected()) return;
        manager_->disconnectFromSelectedCastDevice();
        EXPECT_TRUE(RunMainUntil([&] { return !manager_->isConnected(); }));
    }
    // The commands after the first `from`, polls left out.
    std::vector<fake::UPnPCall> commandsAfter(size_t from) const {
        auto c = renderer_.Commands();
        return std::vector<fake::UPnPCall>(c.begin() + static_cast<long>(std::min(from, c.size())), c.end());
    }
    bool waitCommands(size_t count) {
        return RunMainUntil([&] { return renderer_.Commands().size() >= count; });
    }

    zqe_test::TempDir tmp_{"play_to"};
    KeychainSettings savedKeychain_;
    fake::FakeUPnPRenderer renderer_{"Living Room", "uuid:renderer-one"};
    std::shared_ptr<QXPlayToManager> manager_;
    std::unique_ptr<NotificationLog> log_;
};

// Messages of the receiver that are not what the channel expects change nothing but what
// they name: a PHOTO_STATUS whose state is not an integer that fits reads as 0.
TEST_F(PlayToManagerTest, OddInboundMessagesLeaveTheStateAsTheyShould) {
    struct Case {
        const char* json;
        std::optional<long> photoState;  // the posted photo status, none when none is posted
        int playerState;                 // the channel's player state afterwards
    };
    const Case cases[] = {
        {R"([{"type":"PHOTO_STATUS","state":1}])", std::nullopt, kCastPlayerStateUnknown},  // not an object
        {R"("PHOTO_STATUS")", std::nullopt, kCastPlayerStateUnknown},
        {R"(42)", std::nullopt, kCastPlayerStateUnknown},
        {R"({"type":"PHOTO_STATUS"})", 0, kCastPlayerStateUnknown},  // "state" missing
        {R"({"type":"PHOTO_STATUS","state":"1"})", 0, kCastPlayerStateUnknown},  // text
        {R"({"type":"PHOTO_STATUS","state":9223372036854775808})", 0, kCastPlayerStateUnknown},  // 2^63
        {R"({"type":"PHOTO_STATUS","state":1e300})", 0, kCastPlayerStateUnknown},
        {R"({"type":"PHOTO_STATUS","state":1.5})", 0, kCastPlayerStateUnknown},
        {R"({"type":"PHOTO_STATUS","state":{"state":1}})", 0, kCastPlayerStateUnknown},  // nested
        {R"({"type":"PHOTO_STATUS","state":null})", 0, kCastPlayerStateUnknown},
        {R"({"type":"PHOTO_STATUS","state":1})", 1, kCastPlayerStateUnknown},
        {R"({"type":"PHOTO_STATUS","state":1.0})", 1, kCastPlayerStateUnknown},
        {R"({"type":{"t":"PHOTO_STATUS"},"state":1})", std::nullopt, kCastPlayerStateUnknown},
        {R"({"state":1})", std::nullopt, kCastPlayerStateUnknown},  // no type
        {R"({"type":"STATUS","status":"playing"})", std::nullopt, kCastPlayerStateUnknown},
        {R"({"type":"STATUS","status":{"state":"2"}})", std::nullopt, kCastPlayerStateUnknown},
        {R"({"type":"STATUS","status":{"state":{"v":2}}})", std::nullopt, kCastPlayerStateUnknown},
        {R"({"type":"RESPONSE","cmd_id":9223372036854775808,"status":{"state":2}})", std::nullopt,
         kCastPlayerStateUnknown},  // no such command
        {R"({"type":"STATUS","status":{"state":2,"current_time":1,"duration":5}})", std::nullopt,
         kCastPlayerStatePlaying},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        log_->clear();
        auto stream = std::make_shared<QXPlayToMessageStream>();
        stream->setDelegate(manager_);
        bool ok = false;
        NSValueBox message = NSValueBox::JSONObjectWithData(c.json, &ok);
        ASSERT_TRUE(ok);
        stream->didReceiveMessage(message);
        auto photo = log_->named(QXNotificationPlayToPhotoStatus);
        if (c.photoState) {
            ASSERT_EQ(photo.size(), 1u);
            EXPECT_TRUE(photo[0].userInfo[QXPlayToStateKey].isNumber());
            EXPECT_EQ(photo[0].userInfo[QXPlayToStateKey].longLongValue(), *c.photoState);
            EXPECT_EQ(photo[0].thread, std::this_thread::get_id());  // on the delivering thread
        } else {
            EXPECT_TRUE(photo.empty());
        }
        EXPECT_EQ(stream->playerState(), c.playerState);
        // The manager's connection is untouched by what a channel it does not hold says.
        EXPECT_FALSE(manager_->isConnected());
        EXPECT_EQ(manager_->selectedCastDevice(), nullptr);
        EXPECT_EQ(log_->count(QXNotificationCastRAMPStatusUpdate), 0u);
    }
    ASSERT_TRUE(Dispatch_RunMainUntil([] { return true; }, 100ms));
}

CastDeviceRef device(const std::string& id, const std::string& name = "TV") {
    return std::make_shared<const CastDevice>(id, name, "127.0.0.1", "http://127.0.0.1:1/d.xml", "", "");
}

TEST_F(PlayToManagerTest, DeviceReportsKeepOneEntryPerIdInTheOrderLastSeen) {
    struct Report {
        bool online;
        const char* id;
    };
    struct Case {
        const char* name;
        std::vector<Report> reports;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"twice online moves to the end", {{true, "a"}, {true, "b"}, {true, "a"}}, {"b", "a"}},
        {"offline removes", {{true, "a"}, {true, "b"}, {false, "a"}}, {"b"}},
        {"offline of an unknown one", {{true, "a"}, {false, "c"}}, {"a"}},
        {"back online", {{true, "a"}, {false, "a"}, {true, "a"}}, {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = QXPlayToManager::create();
        NotificationLog log(m.get());
        for (const Report& r : c.reports) {
            // A new record each time, as the kit makes one per report.
            if (r.online) m->deviceDidComeOnline(device(r.id, std::string("TV ") + r.id));
            else m->deviceDidGoOffline(device(r.id));
        }
        std::vector<std::string> ids;
        for (auto& d : m->arrayOfPlayToDevices()) ids.push_back(d->deviceID());
        EXPECT_EQ(ids, c.listed);
        auto changes = log.named(QXNotificationCastDeviceChange);
        ASSERT_EQ(changes.size(), c.reports.size());  // every report is posted
        for (size_t i = 0; i < changes.size(); ++i) {
            auto box = changes[i].userInfo[QXPlayToChangedDeviceKey].objectAs<QXPlayToDeviceBox>();
            ASSERT_TRUE(box);
            EXPECT_EQ(box->device()->deviceID(), c.reports[i].id);
        }
    }
}

// Reports from several threads beside readers: no entry is ever listed twice and the
// copies handed out stay whole while the list changes.
TEST_F(PlayToManagerTest, ConcurrentReportsNeverListADeviceTwice) {
    std::atomic<bool> go{false}, done{false};
    std::atomic<int> duplicates{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 100; ++i) {
                std::string id = "dev-" + std::to_string((i + t) % 3);
                if ((i + t) % 4 == 3) manager_->deviceDidGoOffline(device(id));
                else manager_->deviceDidComeOnline(device(id));
            }
        });
    std::thread reader([&] {
        while (!go.load()) std::this_thread::yield();
        while (!done.load()) {
            auto list = manager_->arrayOfPlayToDevices();
            for (size_t i = 0; i < list.size(); ++i)
                for (size_t j = i + 1; j < list.size(); ++j)
                    if (list[i]->deviceID() == list[j]->deviceID()) duplicates.fetch_add(1);
        }
    });
    go.store(true);
    for (auto& t : threads) t.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(duplicates.load(), 0);
    auto list = manager_->arrayOfPlayToDevices();
    EXPECT_LE(list.size(), 3u);
    EXPECT_EQ(log_->count(QXNotificationCastDeviceChange), 400u);
}

// The scan runs only with the application active and a switch that is neither missing,
// empty nor "0". Each gated manager scans beside one that is let through: once that one
// lists the renderer, a gated one that had scanned would have listed it as well.
TEST_F(PlayToManagerTest, TheDeveloperSwitchAndTheApplicationStateGateTheScan) {
    struct Case {
        std::optional<std::string> value;
        bool active;
        bool scans;
    };
    const Case cases[] = {
        {std::nullopt, true, false}, {"", true, false}, {"0", true, false},
        {"1", true, true},           {"no", true, true}, {"1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(missing)") + (c.active ? " active" : " inactive"));
        SetSwitch(c.value);
        if (!c.active) UIApplication::sharedApplication().resignActive();
        auto gated = QXPlayToManager::create();
        NotificationLog log(gated.get());
        gated->startScanPlayToDevices();
        if (!c.active) UIApplication::sharedApplication().becomeActive();
        SetSwitch("1");
        auto witness = QXPlayToManager::create();
        witness->startScanPlayToDevices();
        ASSERT_TRUE(RunMainUntil([&] { return !witness->arrayOfPlayToDevices().empty(); }));
        if (c.scans) {
            ASSERT_TRUE(RunMainUntil([&] { return log.count(QXNotificationCastDeviceChange) == 1; }));
            ASSERT_EQ(gated->arrayOfPlayToDevices().size(), 1u);
            EXPECT_EQ(gated->arrayOfPlayToDevices().front()->friendlyName(), "Living Room");
        } else {
            EXPECT_TRUE(gated->arrayOfPlayToDevices().empty());
            EXPECT_TRUE(log.all().empty());
        }
        // Stopping empties the list and posts nothing.
        size_t posted = log.all().size();
        gated->stopScanPlayToDevices();
        EXPECT_TRUE(gated->arrayOfPlayToDevices().empty());
        EXPECT_EQ(log.all().size(), posted);
        witness->stopScanPlayToDevices();
    }
}

// The switch as the maker's developer tool leaves it: written by a program of its own
// (another bundle id, entitled only to the tools' shared group) into the keychain folder
// the app uses, and read by the app with the entitlements it ships with.
TEST_F(PlayToManagerTest, TheSwitchTheDeveloperToolWritesTurnsTheShippedAppsScanOn) {
    const std::string folder = tmp_.sub("shared-keychain");
    KeychainSettings tool = Keychain_DefaultSettings();
    tool.rootFolder = folder;
    tool.bundleId = "com.norvel.cloud.devtool";
    tool.accessGroups = {tool.bundleSeedId + "." + QXPlayToManagerKeychainGroupSuffix};
    ASSERT_EQ(Keychain_Configure(tool), KEYCHAIN_STATUS_OK);
    ASSERT_EQ(KeychainGenericPasswordItem(QXPlayToManagerKeychainIdentifier, DevToolGroup()).setValueData("1"),
              KEYCHAIN_STATUS_OK);

    KeychainSettings app = Keychain_DefaultSettings();
    app.rootFolder = folder;
    ASSERT_EQ(Keychain_Configure(app), KEYCHAIN_STATUS_OK);
    manager_->startScanPlayToDevices();
    ASSERT_TRUE(RunMainUntil([&] { return log_->count(QXNotificationCastDeviceChange) == 1; }));
    ASSERT_EQ(manager_->arrayOfPlayToDevices().size(), 1u);
    EXPECT_EQ(manager_->arrayOfPlayToDevices().front()->friendlyName(), "Living Room");
}

TEST_F(PlayToManagerTest, CommandsWithoutAChannelAnswerFalseAndSendNothing) {
    EXPECT_FALSE(manager_->setVolume(0.5));
    EXPECT_FALSE(manager_->setMuted(true));
    EXPECT_FALSE(manager_->playMedia());
    EXPECT_FALSE(manager_->playStreamFrom(3));
    EXPECT_FALSE(manager_->pauseMedia());
    EXPECT_FALSE(manager_->castMediaURL_autoplay("http://127.0.0.1:1/a.jpg", true));
    manager_->disconnectFromSelectedCastDevice();
    ASSERT_TRUE(RunMainUntil([] { return true; }));
    // With a session and channel but no URL, no load either.
    connect();
    size_t before = renderer_.Commands().size();
    EXPECT_FALSE(manager_->castMediaURL_autoplay("", true));
    EXPECT_TRUE(manager_->setMuted(true));  // a witness that the queue has run
    ASSERT_TRUE(waitCommands(before + 1));
    auto after = commandsAfter(before);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].action, "SetMute");
    EXPECT_EQ(after[0].args["DesiredMute"], "1");
    EXPECT_TRUE(log_->named(QXNotificationPlayToManagerError).empty());
}

TEST_F(PlayToManagerTest, ASessionLoadsPlaysSeeksOnceAndReportsFailures) {
    fake::HttpsServer photos(fake::HttpsServer::Options{false, {}});
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(5000, 'x') + "\xFF\xD9";
    photos.SetHandler([&](const fake::HttpRequest&) { return fake::HttpReply::Text(200, jpeg, "image/jpeg"); });
    ASSERT_TRUE(photos.Start());
    renderer_.SetFetch(true);
    connect();
    auto start = log_->named(QXNotificationPlayToManagerSessionDidStart);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].userInfo.count(), 0u);
    EXPECT_EQ(manager_->selectedCastDevice()->deviceID(), "uuid:renderer-one");

    // A photo: SetAVTransportURI with an image item, then Play; the renderer fetches it
    // once it has answered.
    size_t before = renderer_.Commands().size();
    std::string url = photos.Url("/photo/a.jpg");
    ASSERT_TRUE(manager_->castMediaURL_contentType_orientation_autoplay_from(url, "photo", 2, false, -1));
    ASSERT_TRUE(waitCommands(before + 2));
    auto c = commandsAfter(before);
    EXPECT_EQ(c[0].action, "SetAVTransportURI");
    EXPECT_EQ(c[0].args["CurrentURI"], url);
    EXPECT_NE(c[0].args["CurrentURIMetaData"].find("object.item.imageItem"), std::string::npos);
    EXPECT_EQ(c[1].action, "Play");
    ASSERT_TRUE(renderer_.WaitForFetches(1, 30s)) << "the renderer did not fetch the photo";
    auto fetched = renderer_.Fetches();
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].status, 200);
    EXPECT_EQ(fetched[0].body, jpeg);
    ASSERT_TRUE(RunMainUntil([&] {
        for (auto& p : log_->named(QXNotificationPlayToPhotoStatus))
            if (p.userInfo[QXPlayToStateKey].longLongValue() == 1) return true;
        return false;
    }));
    ASSERT_TRUE(RunMainUntil([&] { return log_->count(QXNotificationCastRAMPStatusUpdate) >= 2; }));
    auto status = log_->named(QXNotificationCastRAMPStatusUpdate).back();
    EXPECT_EQ(status.userInfo[QXPlayToRampKey].objectAs<QXPlayToMessageStream>(), manager_->castRAMP());
    // Start position -1: the statuses that show it playing with a duration bring no seek.
    EXPECT_EQ(commandsAfter(before).size(), 2u);

    // A refused format: the command fails with the renderer's code, the photo with 0.
    before = renderer_.Commands().size();
    renderer_.FailNext("SetAVTransportURI", 714);
    ASSERT_TRUE(manager_->castMediaURL_contentType_orientation_autoplay_from(url, "photo", 0, false, -1));
    ASSERT_TRUE(RunMainUntil([&] { return log_->count(QXNotificationPlayToManagerError) == 1; }));
    auto error = ErrorOf(log_->named(QXNotificationPlayToManagerError)[0]);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), CastUPnPErrorDomain);
    EXPECT_EQ(error->code(), 714);
    ASSERT_TRUE(RunMainUntil([&] {
        auto p = log_->named(QXNotificationPlayToPhotoStatus);
        return !p.empty() && p.back().userInfo[QXPlayToStateKey].longLongValue() == 0;
    }));
    EXPECT_EQ(commandsAfter(before).size(), 1u);  // no Play after the refusal

    // A video from 0: played once the receiver shows it playing with a duration, seeked
    // to 0 once only.
    before = renderer_.Commands().size();
    ASSERT_TRUE(manager_->castMediaURL_contentType_orientation_autoplay_from(photos.Url("/v.mp4"), "video", 0, true, 0));
    ASSERT_TRUE(waitCommands(before + 4));
    for (int i = 0; i < 3; ++i) {  // three more polls
        size_t n = log_->count(QXNotificationCastRAMPStatusUpdate);
        ASSERT_TRUE(RunMainUntil([&] { return log_->count(QXNotificationCastRAMPStatusUpdate) > n; }));
    }
    std::vector<std::string> actions;
    for (auto& call : commandsAfter(before)) actions.push_back(call.action);
    EXPECT_EQ(actions, (std::vector<std::string>{"SetAVTransportURI", "Play", "Seek", "Play"}));
    EXPECT_EQ(commandsAfter(before)[2].args["Target"], "0:00:00");

    // Volume and stop.
    before = renderer_.Commands().size();
    ASSERT_TRUE(manager_->setVolume(0.5));
    ASSERT_TRUE(waitCommands(before + 1));
    EXPECT_EQ(commandsAfter(before)[0].action, "SetVolume");
    EXPECT_EQ(commandsAfter(before)[0].args["DesiredVolume"], "50");
    before = renderer_.Commands().size();
    ASSERT_TRUE(manager_->pauseMedia());
    ASSERT_TRUE(waitCommands(before + 1));
    EXPECT_EQ(commandsAfter(before)[0].action, "Stop");

    // The disconnect: the receiver's stop, then the session ends.
    before = renderer_.Commands().size();
    manager_->disconnectFromSelectedCastDevice();
    ASSERT_TRUE(RunMainUntil([&] { return log_->count(QXNotificationPlayToManagerSessionDidEnd) == 1; }));
    EXPECT_FALSE(manager_->isConnected());
    EXPECT_EQ(manager_->selectedCastDevice(), nullptr);
    ASSERT_FALSE(commandsAfter(before).empty());
    EXPECT_EQ(commandsAfter(before)[0].action, "Stop");
    EXPECT_FALSE(ErrorOf(log_->named(QXNotificationPlayToManagerSessionDidEnd)[0]));
    photos.Stop();
}

// A renderer that never answers the receiver's stop holds the disconnect back for the
// stop's bound only; the session then ends.
TEST_F(PlayToManagerTest, AReceiverStopThatGetsNoAnswerIsGivenUpAfterItsBound) {
    connect();
    renderer_.HoldNext("Stop");
    auto asked = std::chrono::steady_clock::now();
    manager_->disconnectFromSelectedCastDevice();
    ASSERT_TRUE(renderer_.WaitHeld(10s));
    ASSERT_TRUE(RunMainUntil([&] { return log_->count(QXNotificationPlayToManagerSessionDidEnd) == 1; }, 15000ms));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_GE(waited, QXPlayToManager::kReceiverStopTimeout - 0.5);
    EXPECT_FALSE(manager_->isConnected());
    // The renderer was still holding its answer when the session ended.
    EXPECT_TRUE(renderer_.WaitHeld(0ms));
    renderer_.ReleaseHeld();
}

TEST_F(PlayToManagerTest, ASessionThatCannotStartIsReportedOnTheStartNotification) {
    auto gone = std::make_shared<const CastDevice>("uuid:gone", "Gone", "127.0.0.1", "http://127.0.0.1:1/d.xml",
                                                   "http://127.0.0.1:1/avt", "");
    manager_->connectToSelectedCastDevice(gone);
    ASSERT_TRUE(RunMainUntil([&] { return log_->count(QXNotificationPlayToManagerSessionDidStart) == 1; }));
    auto error = ErrorOf(log_->named(QXNotificationPlayToManagerSessionDidStart)[0]);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), CastKitErrorDomain);
    EXPECT_EQ(manager_->selectedCastDevice(), nullptr);
    EXPECT_EQ(log_->count(QXNotificationPlayToManagerSessionDidEnd), 0u);
}

TEST_F(PlayToManagerTest, InactiveAndActiveAgainResumesTheSessionQuietly) {
    connect();
    auto first = manager_->castRAMP();
    auto session = manager_->castSession();
    UIApplication::sharedApplication().resignActive();
    // The session has ended (the kit resumes only an idle session) and is kept.
    ASSERT_TRUE(RunMainUntil([&] { return session->sessionState() == kCastSessionStateIdle; }));
    EXPECT_TRUE(manager_->isResuming());
    EXPECT_EQ(manager_->castRAMP(), first);
    EXPECT_TRUE(manager_->selectedCastDevice());
    UIApplication::sharedApplication().becomeActive();
    ASSERT_TRUE(RunMainUntil([&] { return manager_->castRAMP() != first && !manager_->isResuming(); }));
    EXPECT_TRUE(manager_->isConnected());
    EXPECT_EQ(log_->count(QXNotificationPlayToManagerSessionDidStart), 1u);  // none for the resume
    EXPECT_EQ(log_->count(QXNotificationPlayToManagerSessionDidEnd), 0u);
    // The new channel works.
    size_t before = renderer_.Commands().size();
    ASSERT_TRUE(manager_->setVolume(0.25));
    ASSERT_TRUE(waitCommands(before + 1));
    EXPECT_EQ(commandsAfter(before)[0].args["DesiredVolume"], "25");
}

TEST_F(PlayToManagerTest, GoingInactiveWithoutASessionLeavesNothingToResume) {
    UIApplication::sharedApplication().resignActive();
    UIApplication::sharedApplication().becomeActive();
    ASSERT_TRUE(RunMainUntil([&] { return !manager_->isResuming(); }));
    // A witness queued behind both: a connect to a device that is not there.
    manager_->connectToSelectedCastDevice(
        std::make_shared<const CastDevice>("uuid:gone", "Gone", "127.0.0.1", "http://127.0.0.1:1/d.xml", "", ""));
    ASSERT_TRUE(RunMainUntil([&] { return !log_->all().empty(); }));
    auto posted = log_->all();
    ASSERT_EQ(posted.size(), 1u);  // no end notification of a resume
    EXPECT_EQ(posted[0].name, QXNotificationPlayToManagerSessionDidStart);
}

// The kit refuses a resume while the end it was asked for has not run yet: here the
// session's worker is held in a command, so the end waits behind it.
TEST_F(PlayToManagerTest, ARefusedResumeEndsTheSessionWithCode123) {
    connect();
    renderer_.HoldNext("SetVolume");
    ASSERT_TRUE(manager_->setVolume(0.5));
    ASSERT_TRUE(renderer_.WaitHeld(10s));
    UIApplication::sharedApplication().resignActive();
    ASSERT_TRUE(RunMainUntil([&] { return manager_->isResuming(); }));
    UIApplication::sharedApplication().becomeActive();
    ASSERT_TRUE(RunMainUntil([&] { return log_->count(QXNotificationPlayToManagerSessionDidEnd) == 1; }));
    auto error = ErrorOf(log_->named(QXNotificationPlayToManagerSessionDidEnd)[0]);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), QXPlayToResumeErrorDomain);
    EXPECT_EQ(error->code(), 123);
    EXPECT_TRUE(error->errorInfo().isNil());
    EXPECT_FALSE(manager_->isResuming());
    // The end the kit still owes then clears the connection.
    renderer_.ReleaseHeld();
    ASSERT_TRUE(RunMainUntil([&] { return !manager_->isConnected(); }));
    EXPECT_EQ(manager_->selectedCastDevice(), nullptr);
}

}  // namespace
