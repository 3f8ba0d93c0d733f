// The play-to manager against the fake renderer on 127.0.0.1 and the daemon in process
// (the loopback cloud, the PC stand-in): the scan behind the developer switch, a session,
// a PC photo cast by its address on the daemon's loopback service and fetched from there
// by the renderer byte-exact, polls, the volume, the disconnect, and a refused resume.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "ccdi.hpp"
#include "cloud/QXCCDManager.h"
#include "manager_flow_fixture.h"
#include "pc_device.h"
#include "play_to_support.h"

namespace {

using namespace play_to_test;
constexpr std::chrono::milliseconds kLong{90000};

class PlayToFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    std::string BundleInfo() const override {
        return R"({"CFBundleShortVersionString": "2.0", "CFBundleIdentifier": "tobrin.photos"})";
    }
    UIUserInterfaceIdiom Idiom() const override { return UIUserInterfaceIdiomPhone; }
    void SetUp() override {
        ManagerFlowTest::SetUp();
        if (HasFatalFailure()) return;
        // The fixture's keychain, entitled to the developer tools' group, with the switch on.
        savedKeychain_ = Keychain_GetSettings();
        ASSERT_NO_FATAL_FAILURE(SetUpKeychain(savedKeychain_.rootFolder, "1"));
        LaunchApplication();
        ASSERT_TRUE(renderer_.Start());
        renderer_.SetFetch(true);
        PointKitAt(renderer_);
    }
    void TearDown() override {
        if (playTo_) {
            playTo_->stopScanPlayToDevices();
            if (playTo_->isConnected()) {
                playTo_->disconnectFromSelectedCastDevice();
                EXPECT_TRUE(RunMainUntil([&] { return !playTo_->isConnected(); }));
            }
        }
        log_.reset();
        playTo_.reset();
        renderer_.Stop();
        CastKit_SetSettings(CastSettings{});
        UIApplication::sharedApplication().resetForTesting();
        Keychain_Configure(savedKeychain_);
        ManagerFlowTest::TearDown();
    }
    void SignInWithPc() {
        ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
        ASSERT_TRUE(manager_->localHttpPort());
        ccd::UpdateAppStateInput in;
        in.set_app_id("media");
        in.set_app_type(ccd::CCD_APP_ALL_MEDIA);
        in.set_foreground_mode(true);
        ccd::UpdateAppStateOutput out;
        CCDIUpdateAppState(in, out);
    }
    // The PC's first photo: its address on the daemon's loopback service and its bytes.
    std::pair<std::string, std::string> PcPhoto() {
        const std::string folder = std::filesystem::path(app().Home()).parent_path().string() + "/pc";
        std::map<std::string, std::string> relPaths;
        for (const auto& o : app().Pc()->CurrentCatalog().objects)
            if (!o.relPath.empty()) relPaths[o.objectId] = o.relPath;
        std::vector<QXMediaRecordPtr> photos;
        EXPECT_TRUE(RunMainUntil([&] { return manager_->readPhotosFromCCD(&photos) == 0 && !photos.empty(); }, kLong));
        if (photos.empty()) return {};
        auto p = std::dynamic_pointer_cast<QXPhoto>(photos[0]);
        if (!p || !p->url || !p->id) return {};
        return {*p->url, zqe_test::ReadFile(folder + "/" + relPaths[*p->id])};
    }
    std::vector<fake::UPnPCall> commandsAfter(size_t from) const {
        auto c = renderer_.Commands();
        return std::vector<fake::UPnPCall>(c.begin() + static_cast<long>(std::min(from, c.size())), c.end());
    }

    KeychainSettings savedKeychain_;
    fake::FakeUPnPRenderer renderer_{"Den TV", "uuid:den-tv"};
    std::shared_ptr<QXPlayToManager> playTo_;
    std::unique_ptr<NotificationLog> log_;
};

TEST_F(PlayToFlowTest, APcPhotoIsCastFetchedFromTheDaemonAndTheSessionEndsAsAsked) {
    ASSERT_NO_FATAL_FAILURE(SignInWithPc());
    auto [url, bytes] = PcPhoto();
    ASSERT_FALSE(url.empty());
    ASSERT_GT(bytes.size(), 2u);

    playTo_ = QXPlayToManager::create();
    log_ = std::make_unique<NotificationLog>(playTo_.get());
    playTo_->startScanPlayToDevices();
    ASSERT_TRUE(RunMainUntil([&] { return log_->count(QXNotificationCastDeviceChange) == 1; }));
    auto devices = playTo_->arrayOfPlayToDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->friendlyName(), "Den TV");

    playTo_->connectToSelectedCastDevice(devices[0]);
    ASSERT_TRUE(RunMainUntil([&] { return log_->count(QXNotificationPlayToManagerSessionDidStart) == 1; }));
    EXPECT_FALSE(ErrorOf(log_->named(QXNotificationPlayToManagerSessionDidStart)[0]));
    ASSERT_TRUE(playTo_->isConnected());

    // The load: SetAVTransportURI with an image item, then Play; the renderer fetches the
    // photo from the daemon once it has answered.
    size_t before = renderer_.Commands().size();
    ASSERT_TRUE(playTo_->castMediaURL_contentType_orientation_autoplay_from(url, "photo", 0, false, -1));
    ASSERT_TRUE(RunMainUntil([&] { return renderer_.Commands().size() >= before + 2; }, kLong));
    auto c = commandsAfter(before);
    EXPECT_EQ(c[0].action, "SetAVTransportURI");
    EXPECT_EQ(c[0].args["CurrentURI"], url);
    EXPECT_NE(c[0].args["CurrentURIMetaData"].find("object.item.imageItem"), std::string::npos);
    EXPECT_EQ(c[1].action, "Play");
    ASSERT_TRUE(renderer_.WaitForFetches(1, kLong)) << "the renderer did not fetch the photo";
    auto fetched = renderer_.Fetches();
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].status, 200);
    EXPECT_TRUE(fetched[0].body == bytes) << fetched[0].body.size() << " bytes of " << bytes.size();

    // Polls post the channel with its position and duration.
    ASSERT_TRUE(RunMainUntil([&] {
        for (auto& p : log_->named(QXNotificationCastRAMPStatusUpdate)) {
            auto ramp = p.userInfo[QXPlayToRampKey].objectAs<QXPlayToMessageStream>();
            if (ramp && ramp->playerState() == kCastPlayerStatePlaying && ramp->streamDuration() == 10) return true;
        }
        return false;
    }));

    before = renderer_.Commands().size();
    ASSERT_TRUE(playTo_->setVolume(0.5));
    ASSERT_TRUE(RunMainUntil([&] { return renderer_.Commands().size() >= before + 1; }));
    EXPECT_EQ(commandsAfter(before)[0].action, "SetVolume");
    EXPECT_EQ(commandsAfter(before)[0].args["DesiredVolume"], "50");

    before = renderer_.Commands().size();
    playTo_->disconnectFromSelectedCastDevice();
    ASSERT_TRUE(RunMainUntil([&] { return log_->count(QXNotificationPlayToManagerSessionDidEnd) == 1; }));
    ASSERT_FALSE(commandsAfter(before).empty());
    EXPECT_EQ(commandsAfter(before)[0].action, "Stop");
    EXPECT_FALSE(playTo_->isConnected());
    EXPECT_EQ(playTo_->selectedCastDevice(), nullptr);

    // Again, and the application resigns and becomes active while the kit cannot resume
    // (its worker is still in a command when the end is asked, so the end waits).
    playTo_->connectToSelectedCastDevice(devices[0]);
    ASSERT_TRUE(RunMainUntil([&] { return playTo_->isConnected(); }));
    renderer_.HoldNext("SetMute");
    ASSERT_TRUE(playTo_->setMuted(true));
    ASSERT_TRUE(renderer_.WaitHeld(std::chrono::seconds(10)));
    UIApplication::sharedApplication().resignActive();
    ASSERT_TRUE(RunMainUntil([&] { return playTo_->isResuming(); }));
    UIApplication::sharedApplication().becomeActive();
    ASSERT_TRUE(RunMainUntil([&] { return log_->count(QXNotificationPlayToManagerSessionDidEnd) == 2; }));
    auto error = ErrorOf(log_->named(QXNotificationPlayToManagerSessionDidEnd)[1]);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), QXPlayToResumeErrorDomain);
    EXPECT_EQ(error->code(), 123);
    renderer_.ReleaseHeld();
    ASSERT_TRUE(RunMainUntil([&] { return !playTo_->isConnected(); }));
}

}  // namespace
