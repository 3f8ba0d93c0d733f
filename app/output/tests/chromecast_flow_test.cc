// The cast playback manager against the fake renderer on 127.0.0.1 and the daemon in
// process (the loopback cloud and the PC stand-in behind it): the scan behind the
// developer switch, the device sheet's connection under the loading alert, a PC photo
// cast and fetched from the daemon byte-exact, the position polls, the renderer's refusal
// as the unsupported-format alert, the volume, the way back to this device, and a long
// library video streamed into its copy.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "manager_flow_fixture.h"
#include "ccdi.hpp"
#include "assets/ALAssetsLibrary.h"
#include "cloud/QXCCDHICommander.h"
#include "cloud/QXCCDIDaemonPort.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXFilePathManager.h"
#include "fake_upnp_renderer.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/UIDevice.h"
#include "keychain_item.h"
#include "net/NSURLConnection.h"
#include "net/Reachability.h"
#include "output/QXPChromecastManager.h"
#include "pc_device.h"
#include "sanitizer_build.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit/UIApplication.h"
#include "uikit/UIImage.h"
#include "uikit_testing/UITestHarness.h"

#if defined(ZQE_ASAN_BUILD) || defined(ZQE_TSAN_BUILD)
#define CAST_FLOW_SANITIZED 1
#endif

#ifdef CAST_FLOW_SANITIZED
// The sanitizer runtime's allocation hooks (its public interface; the compiler's header is
// not installed everywhere).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*));
#endif

namespace {

#ifdef CAST_FLOW_SANITIZED
// The largest single allocation made while tracking is on, on any thread: a whole read of
// a file needs one block of its size.
std::atomic<bool> gTrackAllocations{false};
std::atomic<size_t> gLargestAllocation{0};
void OnMalloc(const volatile void*, size_t size) {
    if (!gTrackAllocations.load(std::memory_order_relaxed)) return;
    size_t seen = gLargestAllocation.load(std::memory_order_relaxed);
    while (size > seen && !gLargestAllocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}
void OnFree(const volatile void*) {}
#endif

constexpr const char* kPhoneName = "Kim's Phone";
constexpr const char* kRendererName = "Fake Renderer";

// The peak resident size of this process in bytes (VmHWM), 0 when unreadable.
uint64_t PeakResident() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Starts the peak anew from the present resident size.
bool ResetPeakResident() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
}

// A media app in the foreground: the daemon's catalog sync runs for the media kinds it shows.
void MediaAppInForeground(bool on) {
    ccd::UpdateAppStateInput in;
    in.set_app_id("media");
    in.set_app_type(ccd::CCD_APP_ALL_MEDIA);
    in.set_foreground_mode(on);
    ccd::UpdateAppStateOutput out;
    CCDIUpdateAppState(in, out);
}

class ChromecastFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    UIUserInterfaceIdiom Idiom() const override { return UIUserInterfaceIdiomPhone; }
    void SetUp() override {
        ManagerFlowTest::SetUp();
        if (HasFatalFailure()) return;
        // The harness gives the alerts a screen; the daemon and the kit run in real time.
        Clock::useReal();
        ASSERT_TRUE(h_.launch());  // the application is active: the scan is allowed
        window_ = h_.makeWindow();
        NSSandbox_SetTemporaryDirectory(tmp_.path());
        UIDevice::currentDevice().setName(kPhoneName);
        ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
        cloud_ = manager_;
        ASSERT_TRUE(cloud_->ccdhiCommander()->localUrl());
        cloud_->updateLocalDevice();
        MediaAppInForeground(true);
        // The cast texts come from the app's string table.
        NSBundle_SetMainBundlePath(ZQE_CAST_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        UIImage::clearNamedCache();

        // The developer switch "1" in the maker's shared group.
        KeychainSettings keys = Keychain_DefaultSettings();
        keys.rootFolder = files_.sub("keychain");
        const std::string group = KeychainGenericPasswordItem::accessGroupWithTeamPrefix(QXPlayToManagerKeychainGroupSuffix);
        keys.accessGroups.push_back(group);
        ASSERT_EQ(Keychain_Configure(keys), KEYCHAIN_STATUS_OK);
        ASSERT_EQ(KeychainGenericPasswordItem(QXPlayToManagerKeychainIdentifier, group).setValueData("1"),
                  KEYCHAIN_STATUS_OK);
        ASSERT_EQ(UIApplication::sharedApplication().applicationState(), UIApplicationStateActive);

        ASSERT_TRUE(renderer_.Start());
        CastSettings cast = CastKit_Settings();
        cast.searchAddress = renderer_.SearchAddress();
        cast.searchRound = std::chrono::milliseconds(300);
        CastKit_SetSettings(cast);

        for (const char* name : {QXPNotificationChromecastConnectStatusChange,
                                 QXPNotificationChromecastConnectedDeviceChanged,
                                 QXPNotificationChromecastStreamPositionChanged}) {
            tokens_.push_back(NSNotificationCenter::defaultCenter().addObserverForName_object_queue_usingBlock(
                name, nullptr, nullptr, [this, name](const NSNotification& note) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    posts_.push_back({name, note.userInfo()});
                }));
        }
        playTo_ = QXPlayToManager::create();
        cast_ = QXPChromecastManager::create(playTo_, QXPSlideshowManager::init());
        cast_->setCloudManager(cloud_);
        cast_->startService();
    }
    void TearDown() override {
        if (cast_) {
            cast_->stopService();
            cast_->stopGetCastPlayVideoProgressTimer();
            if (playTo_->selectedCastDevice()) {
                playTo_->disconnectFromSelectedCastDevice();
                Until([&] { return !playTo_->selectedCastDevice(); });
            }
        }
        for (auto& t : tokens_) NSNotificationCenter::defaultCenter().removeObserver(t.get());
        h_.settle();
        QXPLoadingActivityAlert::dismiss();
        QXAlertView::resetClassStateForTesting();
        cast_.reset();
        playTo_.reset();
        renderer_.Stop();
        CastKit_SetSettings(CastSettings{});
        Keychain_Configure(Keychain_DefaultSettings());
        if (cloud_ && cloud_->isCCDStarted()) MediaAppInForeground(false);
        cloud_.reset();
        UIDevice::currentDevice().setName("");
        UIImage::clearNamedCache();
        NSSandbox_SetTemporaryDirectory("");
        ManagerFlowTest::TearDown();
    }
    // Runs the main queue until `done` holds, within 60 s of real time.
    bool Until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            h_.advance(0.02);
            std::this_thread::yield();
        }
        return true;
    }
    int Count(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& p : posts_) n += p.first == name;
        return n;
    }
    std::vector<std::pair<std::string, NSDictionary>> Posts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return posts_;
    }
    std::vector<fake::UPnPCall> Calls(const std::string& action) const {
        std::vector<fake::UPnPCall> out;
        for (auto& c : renderer_.Commands())
            if (c.action == action) out.push_back(c);
        return out;
    }
    // The scan finds the renderer; the device sheet connects to it.
    void Connect() {
        ASSERT_TRUE(Until([&] { return cast_->connectStatus(); }));
        auto sheet = cast_->getChromecastDevicesListActionSheet();
        int index = -1;
        for (int i = 0; i < sheet->numberOfButtons(); ++i)
            if (sheet->buttonTitleAtIndex(i) == kRendererName) index = i;
        ASSERT_EQ(index, 1) << "this device first, then the renderer";
        const size_t before = Posts().size();
        ASSERT_TRUE(cast_->handleChromecastActionSheet_clickedButtonAtIndex(sheet.get(), index));
        EXPECT_TRUE(QXPLoadingActivityAlert::progressAlert());
        ASSERT_TRUE(Until([&] { return Posts().size() >= before + 2; }));
        const auto posts = Posts();
        EXPECT_EQ(posts[before].first, QXPNotificationChromecastConnectedDeviceChanged);
        EXPECT_EQ(posts[before].second["connecting"].stringValue(), "1");
        EXPECT_EQ(posts[before + 1].first, QXPNotificationChromecastConnectedDeviceChanged);
        EXPECT_EQ(posts[before + 1].second.count(), 0u);
        ASSERT_TRUE(playTo_->isConnected());
        EXPECT_FALSE(QXPLoadingActivityAlert::progressAlert());
        EXPECT_FALSE(QXAlertView::currentAlertView());
    }

    zqe_test::TempDir tmp_{"cast_flow"};      // the app's temporary folder
    zqe_test::TempDir files_{"cast_files"};   // the library, downloads and the keychain
    UITestHarness h_{UIUserInterfaceIdiomPhone, CGSizeMake(320, 568)};
    UIWindowPtr window_;
    fake::FakeUPnPRenderer renderer_{kRendererName};
    std::shared_ptr<QXCCDManager> cloud_;
    std::shared_ptr<QXPlayToManager> playTo_;
    std::shared_ptr<QXPChromecastManager> cast_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, NSDictionary>> posts_;
    std::vector<NSNotificationCenter::ObserverToken> tokens_;
};

TEST_F(ChromecastFlowTest, APcPhotoIsCastFetchedFromTheDaemonPolledRefusedAndLeft) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_EQ(Count(QXPNotificationChromecastConnectStatusChange), 1);
    EXPECT_TRUE(cast_->getChromecastButton()->isSelected());
    auto indicator = cast_->getIndicatorView();
    ASSERT_TRUE(indicator && indicator->title.lock());
    EXPECT_EQ(indicator->title.lock()->text(), "Now Playing on \"Fake Renderer\"");

    // A cloud photo of the PC, as the daemon's catalog lists it, downloaded to this device.
    std::vector<QXMediaRecordPtr> records;
    ASSERT_TRUE(Until([&] { return cloud_->readPhotosFromCCD(&records) == 0 && !records.empty(); }));
    auto record = std::dynamic_pointer_cast<QXPhoto>(records.front());
    ASSERT_TRUE(record && record->id);
    const zqe_pc::Catalog catalog = app().Pc()->CurrentCatalog();
    const zqe_pc::MediaObject* pcPhoto = catalog.Find(*record->id);
    ASSERT_TRUE(pcPhoto);
    const std::string bytes = zqe_test::ReadFile(app().Pc()->Folder() + "/" + pcPhoto->relPath);
    ASSERT_FALSE(bytes.empty());
    const std::string file = files_.sub("downloaded photo.jpg");
    ASSERT_TRUE(zqe_test::WriteFile(file, bytes));
    auto photo = std::make_shared<QXPPhoto>();
    photo->setQxPhoto(record);
    photo->setType(QXPPhotoTypeCloudPhoto);
    photo->setObjectID(*record->id);
    photo->setFileFormat("JPG");
    if (record->url) photo->setRemoteURL(NSURL::URLWithString(*record->url));
    photo->setLocalURL(NSURL::fileURLWithPath(file));

    cast_->playPhoto(photo);
    EXPECT_EQ(cast_->castStatus(), CastStatusPlayPhoto);
    EXPECT_EQ(cast_->getNowPlayPhoto(), photo);
    ASSERT_TRUE(Until([&] { return !Calls("Play").empty(); }));
    const auto commands = renderer_.Commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0].action, "SetAVTransportURI");
    EXPECT_EQ(commands[1].action, "Play");
    const std::string uri = commands[0].args.count("CurrentURI") ? commands[0].args.at("CurrentURI") : "";
    EXPECT_NE(commands[0].args.count("CurrentURIMetaData") ? commands[0].args.at("CurrentURIMetaData").find("imageItem")
                                                            : std::string::npos,
              std::string::npos);
    // The address names this device's primary address and the loopback service's port; the
    // test fetches the same path over 127.0.0.1 (its traffic stays on the loopback), as the
    // renderer would over the network.
    const std::string primary = NetInterface_PrimaryIPv4Address();
    const std::string front = "http://" + (primary.empty() ? std::string("error") : primary) + ":" +
                              std::to_string(cloud_->localHttpPort().value_or(0)) + "/mm/";
    ASSERT_EQ(uri.rfind(front, 0), 0u) << uri;
    const auto url = NSURL::URLWithString("http://127.0.0.1:" + std::to_string(cloud_->localHttpPort().value_or(0)) +
                                          "/mm/" + uri.substr(front.size()));
    ASSERT_TRUE(url) << uri;
    std::optional<NSHTTPURLResponse> response;
    NSError error;
    const std::string got =
        NSURLConnection::sendSynchronousRequest_returningResponse_error(NSURLRequest(*url, 30), &response, &error);
    ASSERT_TRUE(response) << error.localizedDescription;
    EXPECT_EQ(response->statusCode(), 200);
    EXPECT_TRUE(got == bytes) << got.size() << " bytes of " << bytes.size();

    // Playing: the polls post positions and the now-playing button is offered.
    ASSERT_TRUE(Until([&] { return Count(QXPNotificationChromecastStreamPositionChanged) >= 3; }));
    EXPECT_EQ(cast_->playbackStatus(), PlaybackStatusPlaying);
    EXPECT_EQ(cast_->applicationHost()->currentPlayType(), QXPPlayTypeVideo);
    EXPECT_TRUE(cast_->castVideoUpdateTimer());
    auto nowPlaying = cast_->getNowPlayToButton();
    ASSERT_TRUE(nowPlaying);
    EXPECT_EQ(nowPlaying->imageView()->animationImages().size(), 8u);
    EXPECT_TRUE(nowPlaying->imageView()->isAnimating());

    // The volume of the system reaches the renderer.
    NSDictionary volume;
    volume.setObject_forKey(0.5, QXPKeyVolume);
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(QXPNotificationVolumeChange, nullptr,
                                                                               volume);
    ASSERT_TRUE(Until([&] { return !Calls("SetVolume").empty(); }));
    EXPECT_EQ(Calls("SetVolume").back().args["DesiredVolume"], "50");

    // The renderer refuses the format: the unsupported-format alert, and the failed load's
    // error resets the cast (cast status 0, one more availability post).
    renderer_.FailNext("SetAVTransportURI", 714);
    cast_->playPhoto(photo);
    ASSERT_TRUE(Until([&] {
        auto a = QXAlertView::currentAlertView();
        return a && a->message() == std::optional<std::string>("This kind of item cannot be shown here.");
    }));
    ASSERT_TRUE(Until([&] { return Count(QXPNotificationChromecastConnectStatusChange) == 2; }));
    EXPECT_EQ(cast_->castStatus(), CastStatusIdle);

    // Back to this device: the renderer is stopped and the session ends.
    auto sheet = cast_->getChromecastDevicesListActionSheet();
    EXPECT_EQ(sheet->buttonTitleAtIndex(0), kRendererName);
    EXPECT_EQ(sheet->buttonTitleAtIndex(1), kPhoneName);
    const int devicePosts = Count(QXPNotificationChromecastConnectedDeviceChanged);
    ASSERT_TRUE(cast_->handleChromecastActionSheet_clickedButtonAtIndex(sheet.get(), 1));
    EXPECT_EQ(cast_->playbackStatus(), PlaybackStatusStop);
    ASSERT_TRUE(Until([&] { return !playTo_->selectedCastDevice(); }));
    ASSERT_TRUE(Until([&] { return Count(QXPNotificationChromecastConnectedDeviceChanged) >= devicePosts + 2; }));
    EXPECT_EQ(cast_->castStatus(), CastStatusIdle);
    EXPECT_FALSE(cast_->castVideoUpdateTimer());
    EXPECT_FALSE(cast_->getChromecastButton()->isSelected());
    EXPECT_EQ(Count(QXPNotificationChromecastConnectStatusChange), 2) << "availability never changed again";
}

TEST_F(ChromecastFlowTest, ALongLibraryVideoIsStreamedIntoItsCopyNeverReadWhole) {
    // 200 MiB, four times the library's whole-read cap: only a streamed copy can cast it.
    constexpr uint64_t kSize = 200ull << 20;
    const std::string library = files_.sub("Pictures");
    ASSERT_TRUE(NSFileManager::defaultManager().createDirectoryAtPath_withIntermediateDirectories_error(library, true,
                                                                                                      nullptr));
    ALAssetsLibrarySettings settings;
    settings.libraryRoot = library;
    settings.indexPath = files_.sub("assets-index.sqlite");
    ALAssetsLibrary_SetSettings(settings);
    auto piece = [](uint64_t n) {
        std::string s(1 << 20, '\0');
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((n * 131 + i * 7) % 251);
        return s;
    };
    {
        std::ofstream out(library + "/holiday.MOV", std::ios::binary);
        for (uint64_t n = 0; n < (kSize >> 20); ++n) out << piece(n);
        ASSERT_TRUE(out.flush());
    }
    std::string assetURL;
    std::shared_ptr<ALAsset> found;
    auto assets = ALAssetsLibrary::create();
    bool listed = false;
    assets->enumerateGroupsWithTypes_usingBlock_failureBlock(
        ALAssetsGroupSavedPhotos,
        [&](std::shared_ptr<ALAssetsGroup> group, bool*) {
            if (!group) {
                listed = true;
                return;
            }
            group->enumerateAssetsUsingBlock([&](std::shared_ptr<ALAsset> asset, long, bool*) {
                if (!asset) return;
                found = asset;
                assetURL = asset->valueForProperty(ALAssetPropertyAssetURL).stringValue();
            });
        },
        [&](const NSError&) { listed = true; });
    ASSERT_TRUE(Until([&] { return listed; }));
    ASSERT_FALSE(assetURL.empty());

    ASSERT_NO_FATAL_FAILURE(Connect());
    auto video = std::make_shared<QXPPhoto>();
    video->setAsset(found);
    ASSERT_EQ(video->type(), QXPPhotoTypeAssetsVideo);
    video->setTitle("holiday.MOV");
    video->setLocalURL(NSURL::URLWithString(assetURL));

    ASSERT_TRUE(ResetPeakResident());
    const uint64_t before = PeakResident();
#ifdef CAST_FLOW_SANITIZED
    static const int installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
    ASSERT_NE(installed, 0);
    gLargestAllocation = 0;
    gTrackAllocations = true;
#endif
    cast_->playPhoto(video);
    EXPECT_EQ(cast_->castStatus(), CastStatusPlayVideo);
    EXPECT_EQ(cast_->playbackStatus(), PlaybackStatusPlaying);
    EXPECT_EQ(cast_->streamPosition(), -1);
    ASSERT_TRUE(Until([&] { return !Calls("SetAVTransportURI").empty(); }));
    const uint64_t grown = PeakResident() - before;
#ifndef CAST_FLOW_SANITIZED
    EXPECT_LT(grown, 64ull << 20) << "the peak grew by " << (grown >> 20) << " MiB";
#else
    // Shadow memory blurs the peak here: no block anywhere near the file's size was
    // allocated while it was copied and cast (a whole read would need one; the library
    // refuses its own whole read above the cap anyway).
    gTrackAllocations = false;
    (void)grown;
    EXPECT_LT(gLargestAllocation.load(), size_t{16} << 20) << "largest block " << gLargestAllocation.load();
#endif
    auto load = Calls("SetAVTransportURI").front();
    EXPECT_NE(load.args["CurrentURIMetaData"].find("videoItem"), std::string::npos);

    // The copy in the temporary folder is the video, byte for byte.
    std::ifstream copy(QXFilePathManager::getCopiesDirectory() + "/holiday.MOV", std::ios::binary);
    ASSERT_TRUE(copy);
    std::string chunk(1 << 20, '\0');
    for (uint64_t n = 0; n < (kSize >> 20); ++n) {
        ASSERT_TRUE(copy.read(chunk.data(), static_cast<std::streamsize>(chunk.size())));
        ASSERT_TRUE(chunk == piece(n)) << "MiB " << n;
    }
    EXPECT_EQ(copy.peek(), std::ifstream::traits_type::eof());
    ALAssetsLibrary_SetSettings(ALAssetsLibrarySettings{});
}

}  // namespace
