// The cast playback manager offscreen on the virtual clock, over a play-to manager and a
// slideshow manager of its own: device availability, the device choice sheet and its
// clicks, the receiver's media and photo statuses, play-to errors, the playback controls
// during a cast slideshow, the position poll, and the buttons and the indicator.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/UIDevice.h"
#include "output/QXPChromecastManager.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit/UIImage.h"
#include "uikit_testing/UITestHarness.h"

namespace {

constexpr const char* kPhoneName = "Kim's Phone";

// A renderer at `port` of the loopback; by default port 9, where nothing listens, so a
// session with it fails to start at once.
CastDeviceRef Device(const std::string& id, const std::string& name, int port = 9) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    return std::make_shared<CastDevice>(id, name, "127.0.0.1", base + "/description.xml", base + "/av",
                                        base + "/rc");
}

// A port of the loopback whose backlog takes connections that nothing ever accepts or
// answers, so a request to it waits; closing it resets what waits there.
class SilentPort {
public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~SilentPort() { close(); }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    int port() const { return port_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Counts this manager's four notifications and keeps their userInfo.
class Posts {
public:
    Posts() {
        for (const char* name : {QXPNotificationChromecastConnectStatusChange,
                                 QXPNotificationChromecastStreamStatusChanged,
                                 QXPNotificationChromecastConnectedDeviceChanged,
                                 QXPNotificationChromecastStreamPositionChanged}) {
            tokens_.push_back(NSNotificationCenter::defaultCenter().addObserverForName_object_queue_usingBlock(
                name, nullptr, nullptr, [this, name](const NSNotification& note) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    seen_.push_back({name, note.userInfo()});
                }));
        }
    }
    ~Posts() {
        for (auto& t : tokens_) NSNotificationCenter::defaultCenter().removeObserver(t.get());
    }
    int count(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& s : seen_) n += s.first == name;
        return n;
    }
    int total() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(seen_.size());
    }
    std::vector<std::pair<std::string, NSDictionary>> all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, NSDictionary>> seen_;
    std::vector<NSNotificationCenter::ObserverToken> tokens_;
};

class ChromecastTest : public ::testing::Test {
protected:
    void SetUp() override {
        NSSandbox_SetHomeDirectory(home_.path());
        NSSandbox_SetTemporaryDirectory(home_.sub("tmp"));
        NSBundle_SetMainBundlePath(ZQE_CAST_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        UIImage::clearNamedCache();
        UIDevice::currentDevice().setName(kPhoneName);
        window_ = h_.makeWindow();
        playTo_ = QXPlayToManager::create();
        slideshow_ = QXPSlideshowManager::init();
        manager_ = QXPChromecastManager::create(playTo_, slideshow_);
        manager_->startService();
    }
    void TearDown() override {
        manager_->stopService();
        manager_->stopGetCastPlayVideoProgressTimer();
        slideshow_->stop();
        slideshow_->removeAllObservers();
        h_.settle();
        QXPLoadingActivityAlert::dismiss();
        QXAlertView::resetClassStateForTesting();
        manager_.reset();
        playTo_.reset();
        UIDevice::currentDevice().setName("");
        NSBundle_SetMainBundlePath("");
        UIImage::clearNamedCache();
        NSSandbox_SetTemporaryDirectory("");
        NSSandbox_SetHomeDirectory("");
    }
    // The device list as the kit reports it; the change reaches the manager on main.
    void Online(const CastDeviceRef& d) {
        playTo_->deviceDidComeOnline(d);
        ASSERT_TRUE(h_.settle());
    }
    void Offline(const CastDeviceRef& d) {
        playTo_->deviceDidGoOffline(d);
        ASSERT_TRUE(h_.settle());
    }
    void Post(const char* name, NSDictionary info = {}) {
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(name, nullptr, std::move(info));
        ASSERT_TRUE(h_.settle());
    }
    static NSDictionary Info(const std::string& key, NSValueBox value) {
        NSDictionary d;
        d.setObject_forKey(std::move(value), key);
        return d;
    }
    std::optional<std::string> AlertMessage() const {
        auto a = QXAlertView::currentAlertView();
        return a ? a->message() : std::nullopt;
    }
    std::optional<std::string> AlertTitle() const {
        auto a = QXAlertView::currentAlertView();
        return a ? a->title() : std::nullopt;
    }
    // Waits, bounded, for work the kit does on its own threads to reach main.
    bool Until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            h_.advance(0.05);
            std::this_thread::yield();
        }
        return true;
    }

    zqe_test::TempDir home_{"chromecast"};
    UITestHarness h_{UIUserInterfaceIdiomPhone, CGSizeMake(320, 568)};
    UIWindowPtr window_;
    std::shared_ptr<QXPlayToManager> playTo_;
    std::shared_ptr<QXPSlideshowManager> slideshow_;
    std::shared_ptr<QXPChromecastManager> manager_;
    Posts posts_;
};

TEST_F(ChromecastTest, AvailabilityIsPostedOnlyWhenItChangesAndAnEmptyListEndsTheCast) {
    const auto a = Device("uuid:a", "Living Room"), b = Device("uuid:b", "Kitchen");
    EXPECT_FALSE(manager_->connectStatus());
    Online(a);
    EXPECT_TRUE(manager_->connectStatus());
    Online(b);
    Online(a);  // the same device again
    Offline(a);
    EXPECT_TRUE(manager_->connectStatus());
    EXPECT_EQ(posts_.count(QXPNotificationChromecastConnectStatusChange), 1);

    manager_->setCastStatus(CastStatusPlayPhoto);
    Offline(b);
    EXPECT_FALSE(manager_->connectStatus());
    EXPECT_EQ(manager_->castStatus(), CastStatusIdle);
    EXPECT_EQ(posts_.count(QXPNotificationChromecastConnectStatusChange), 2);
    EXPECT_EQ(posts_.total(), 2);

    // After stopService nothing is followed any more.
    manager_->stopService();
    Online(a);
    EXPECT_FALSE(manager_->connectStatus());
    EXPECT_EQ(posts_.total(), 2);
}

TEST_F(ChromecastTest, TheSheetListsThisDeviceFirstThenEveryOtherDeviceThenCancel) {
    Online(Device("uuid:a", "Living Room"));
    Online(Device("uuid:p", kPhoneName));  // a device named like the phone is not listed twice
    Online(Device("uuid:b", "Kitchen"));
    Online(Device("uuid:c", "Living Room"));  // two devices of one name: both listed

    auto sheet = manager_->getChromecastDevicesListActionSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->title(), "Cast to");
    EXPECT_FALSE(sheet->delegate());
    std::vector<std::string> titles;
    for (int i = 0; i < sheet->numberOfButtons(); ++i) titles.push_back(sheet->buttonTitleAtIndex(i));
    EXPECT_EQ(titles, (std::vector<std::string>{kPhoneName, "Living Room", "Kitchen", "Living Room", "Cancel"}));
    EXPECT_EQ(sheet->destructiveButtonIndex(), 0);
    EXPECT_EQ(sheet->cancelButtonIndex(), 4);
    EXPECT_EQ(sheet->entryAtIndex(3).deviceID, "uuid:c");
}

TEST_F(ChromecastTest, SheetClicksThatChangeNothing) {
    const auto gone = Device("uuid:b", "Kitchen");
    Online(Device("uuid:a", "Living Room"));
    Online(gone);
    auto sheet = manager_->getChromecastDevicesListActionSheet();
    manager_->applicationHost()->setCurrentPlayType(QXPPlayTypeVideo);
    manager_->setPlaybackStatus(PlaybackStatusPause);
    posts_.clear();

    // Another screen's sheet, even one titled like ours, is left to its owner.
    auto other = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
        "Cast to", {}, "Cancel", "", {"Living Room"});
    EXPECT_FALSE(manager_->handleChromecastActionSheet_clickedButtonAtIndex(other.get(), 0));
    EXPECT_EQ(manager_->playbackStatus(), PlaybackStatusPause);
    EXPECT_TRUE(manager_->handleChromecastActionSheet_clickedButtonAtIndex(sheet.get(), sheet->cancelButtonIndex()));
    EXPECT_EQ(manager_->playbackStatus(), PlaybackStatusPause);

    // A device that went offline after the sheet was built.
    Offline(gone);
    posts_.clear();
    EXPECT_TRUE(manager_->handleChromecastActionSheet_clickedButtonAtIndex(sheet.get(), 2));
    EXPECT_FALSE(QXPLoadingActivityAlert::progressAlert());
    EXPECT_EQ(playTo_->selectedCastDevice(), nullptr);

    // This device while no cast device is selected: stop and play type 0, nothing posted.
    EXPECT_TRUE(manager_->handleChromecastActionSheet_clickedButtonAtIndex(sheet.get(), 0));
    EXPECT_EQ(manager_->playbackStatus(), PlaybackStatusStop);
    EXPECT_EQ(manager_->applicationHost()->currentPlayType(), QXPPlayTypeNothing);
    ASSERT_TRUE(h_.settle());
    EXPECT_EQ(posts_.total(), 0);
}

TEST_F(ChromecastTest, ChoosingADeviceConnectsUnderTheLoadingAlertAndAFailedStartShowsTheCastFailedAlert) {
    // The renderer takes the session's first request and stays silent, so the session is
    // still starting while the loading alert is looked at.
    SilentPort renderer;
    ASSERT_NE(renderer.port(), 0);
    Online(Device("uuid:a", "Living Room", renderer.port()));
    auto sheet = manager_->getChromecastDevicesListActionSheet();
    posts_.clear();
    EXPECT_TRUE(manager_->handleChromecastActionSheet_clickedButtonAtIndex(sheet.get(), 1));
    ASSERT_TRUE(h_.settle());
    auto seen = posts_.all();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, QXPNotificationChromecastConnectedDeviceChanged);
    EXPECT_EQ(seen[0].second["connecting"].stringValue(), "1");
    auto loading = QXPLoadingActivityAlert::progressAlert();
    ASSERT_TRUE(loading);
    EXPECT_EQ(loading->title(), std::optional<std::string>("Connecting..."));

    // The renderer goes without an answer: the session fails to start, the loading alert
    // goes and the cast-failed alert comes.
    renderer.close();
    ASSERT_TRUE(Until([&] { return AlertTitle() == std::optional<std::string>("Casting failed"); }));
    EXPECT_FALSE(QXPLoadingActivityAlert::progressAlert());
    EXPECT_EQ(posts_.count(QXPNotificationChromecastConnectedDeviceChanged), 2);
    EXPECT_EQ(posts_.all().back().second.count(), 0u);
    EXPECT_EQ(playTo_->selectedCastDevice(), nullptr);
}

TEST_F(ChromecastTest, AnIdleMediaStatusResetsOnlyWhatPlays) {
    // Without a media channel the receiver's player state reads 0 (idle).
    struct Case {
        int playback;
        bool resets;
    };
    for (const Case c : {Case{PlaybackStatusStop, false}, Case{PlaybackStatusPlaying, true},
                         Case{PlaybackStatusPause, true}}) {
        SCOPED_TRACE(c.playback);
        manager_->applicationHost()->setCurrentPlayType(QXPPlayTypeVideo);
        manager_->setCastStatus(CastStatusPlayVideo);
        manager_->setPlaybackStatus(c.playback);
        manager_->startGetCastPlayVideoProgressTimer();
        posts_.clear();
        Post(QXNotificationCastRAMPStatusUpdate);
        EXPECT_EQ(posts_.count(QXPNotificationChromecastStreamStatusChanged), c.resets ? 1 : 0);
        EXPECT_EQ(manager_->castStatus(), c.resets ? CastStatusIdle : CastStatusPlayVideo);
        EXPECT_EQ(manager_->playbackStatus(), PlaybackStatusStop);
        EXPECT_EQ(manager_->applicationHost()->currentPlayType(), c.resets ? QXPPlayTypeNothing : QXPPlayTypeVideo);
        EXPECT_EQ(manager_->castVideoUpdateTimer() == nullptr, c.resets);
        manager_->stopGetCastPlayVideoProgressTimer();
    }
}

TEST_F(ChromecastTest, PlayToErrors) {
    struct Case {
        const char* what;
        bool withError;
        int castStatus;
        int castAfter, playbackAfter;
        bool alert;
    };
    const Case cases[] = {
        {"no error value", false, CastStatusPlayVideo, CastStatusPlayVideo, PlaybackStatusPlaying, false},
        {"while a video is cast", true, CastStatusPlayVideo, CastStatusIdle, PlaybackStatusStop, true},
        {"while a photo is cast", true, CastStatusPlayPhoto, CastStatusIdle, PlaybackStatusPlaying, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QXAlertView::resetClassStateForTesting();
        manager_->setCastStatus(c.castStatus);
        manager_->setPlaybackStatus(PlaybackStatusPlaying);
        manager_->setVideoPosition(12);
        posts_.clear();
        auto error = std::make_shared<QXPlayToError>(NSError::errorWithDomain_code("upnp", 701), NSValueBox());
        Post(QXNotificationPlayToManagerError,
             c.withError ? Info(QXPlayToErrorKey, error) : Info("other", std::string("x")));
        EXPECT_EQ(manager_->castStatus(), c.castAfter);
        EXPECT_EQ(manager_->playbackStatus(), c.playbackAfter);
        EXPECT_EQ(manager_->streamPosition(), c.castStatus == CastStatusPlayVideo && c.withError ? 0 : 12);
        EXPECT_EQ(posts_.count(QXPNotificationChromecastConnectStatusChange), c.withError ? 1 : 0);
        ASSERT_TRUE(h_.advance(0.5));
        EXPECT_EQ(AlertTitle() == std::optional<std::string>("Casting failed"), c.alert);
    }
}

TEST_F(ChromecastTest, APhotoStatusCompletesACastSlideshowStepWhateverItsStateAndOtherwiseZeroIsUnsupported) {
    auto photo = std::make_shared<QXPPhoto>();
    photo->setType(QXPPhotoTypeCloudPhoto);
    auto playlist = std::make_shared<std::vector<QXPPhotoPtr>>(std::vector<QXPPhotoPtr>{photo});
    slideshow_->setPlaylist(playlist);
    slideshow_->setIndex(0);

    manager_->startPlaySlideShow();
    EXPECT_EQ(manager_->castStatus(), CastStatusPlaySlideShow);
    EXPECT_EQ(manager_->playbackStatus(), PlaybackStatusPlaying);
    EXPECT_FALSE(slideshow_->isSlideshowing());
    // The only observer reports the step shown: the slideshow's step timer is armed.
    Post(QXNotificationPlayToPhotoStatus, Info(QXPlayToStateKey, 0));
    EXPECT_TRUE(slideshow_->isSlideshowing());
    EXPECT_FALSE(AlertMessage());

    // Pausing a cast slideshow only leaves it; stopping it sets photo cast.
    manager_->pausePlay();
    EXPECT_FALSE(slideshow_->isSlideshowing());
    EXPECT_EQ(manager_->castStatus(), CastStatusPlaySlideShow);
    EXPECT_EQ(manager_->playbackStatus(), PlaybackStatusPlaying);
    manager_->stopPlay();
    EXPECT_EQ(manager_->castStatus(), CastStatusPlayPhoto);
    EXPECT_EQ(manager_->playbackStatus(), PlaybackStatusPlaying);

    // Outside a slideshow: 1 is fine, 0 is a photo the receiver could not show.
    Post(QXNotificationPlayToPhotoStatus, Info(QXPlayToStateKey, 1));
    ASSERT_TRUE(h_.advance(0.5));
    EXPECT_FALSE(AlertMessage());
    Post(QXNotificationPlayToPhotoStatus, Info(QXPlayToStateKey, 0));
    ASSERT_TRUE(h_.advance(0.5));
    EXPECT_EQ(AlertMessage(), std::optional<std::string>("This kind of item cannot be shown here."));
}

TEST_F(ChromecastTest, WithoutADeviceNothingIsCastAndAVideoStepIsNotShown) {
    auto video = std::make_shared<QXPPhoto>();
    video->setType(QXPPhotoTypeCloudVideo);
    auto photo = std::make_shared<QXPPhoto>();
    photo->setType(QXPPhotoTypeCloudPhoto);
    manager_->playPhoto(photo);
    manager_->playPhoto_setPosition(video, 5);
    manager_->slideshowPhoto(photo);
    EXPECT_EQ(manager_->castStatus(), CastStatusIdle);
    EXPECT_EQ(manager_->playbackStatus(), PlaybackStatusStop);
    EXPECT_EQ(manager_->getNowPlayPhoto(), nullptr);
    EXPECT_EQ(manager_->getNowPlayToButton(), nullptr);
}

TEST_F(ChromecastTest, ThePositionPollKeepsOneTimerAndStopsPosting) {
    manager_->startGetCastPlayVideoProgressTimer();
    const auto timer = manager_->castVideoUpdateTimer();
    ASSERT_TRUE(timer);
    manager_->startGetCastPlayVideoProgressTimer();
    EXPECT_EQ(manager_->castVideoUpdateTimer(), timer);
    ASSERT_TRUE(h_.advance(3.5));
    EXPECT_EQ(posts_.count(QXPNotificationChromecastStreamPositionChanged), 3);

    // The end of the receiver session stops it: no position follows.
    Post(QXNotificationPlayToManagerSessionDidEnd);
    EXPECT_FALSE(manager_->castVideoUpdateTimer());
    EXPECT_FALSE(timer->isValid());
    ASSERT_TRUE(h_.advance(3));
    EXPECT_EQ(posts_.count(QXPNotificationChromecastStreamPositionChanged), 3);
    EXPECT_EQ(posts_.count(QXPNotificationChromecastConnectedDeviceChanged), 1);
}

TEST_F(ChromecastTest, TheCastButtonAndTheIndicatorOnScreen) {
    auto button = manager_->getChromecastButton();
    ASSERT_TRUE(button);
    EXPECT_TRUE(CGRectEqualToRect(button->frame(), CGRectMake(0, 0, 32, 32)));
#ifdef ZQE_CAST_ART
    EXPECT_TRUE(button->imageForState(UIControlStateNormal));
    EXPECT_TRUE(button->imageForState(UIControlStateSelected));
    EXPECT_NE(button->imageForState(UIControlStateNormal), button->imageForState(UIControlStateSelected));
#endif
    EXPECT_FALSE(button->isSelected());

    auto indicator = manager_->getIndicatorView();
    ASSERT_TRUE(indicator);
    auto label = indicator->title.lock();
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), "Now Playing on \"\"");

    button->setFrame(CGRectMake(20, 100, 32, 32));
    window_->addSubview(button);
    indicator->setFrame(CGRectMake(20, 200, QXPPlayToIndicator::kWidth, QXPPlayToIndicator::kHeight));
    window_->addSubview(indicator);
    ASSERT_TRUE(h_.settle());
#ifdef ZQE_CAST_ART
    // Pictures only where the art is painted (the thread-sanitizer tree has neither, and
    // Qt's own painting threads are not instrumented there).
    const Snapshot shot = h_.snapshot();
    // The art is drawn inside the button's frame.
    EXPECT_GT(shot.fractionDifferent(CGRectMake(20, 100, 32, 32), shot.pixelAtPoint(CGPointMake(10, 90)), 16), 0.05);
    // The indicator's text is drawn in it.
    EXPECT_GT(shot.fractionDifferent(CGRectMake(20, 200, 280, 44), shot.pixelAtPoint(CGPointMake(10, 190)), 16),
              0.02);
#endif
    EXPECT_TRUE(h_.label("Now Playing on \"\""));
}

// The phone's viewer widens the indicator to its navigation bar, 320 points upright and 568
// turned: the text stays centred in the band and may use its whole width.
TEST_F(ChromecastTest, TheIndicatorsTextStaysCentredWhenTheBandIsWidened) {
    auto backdrop = std::make_shared<UIView>(CGRectMake(0, 0, 568, 568));
    backdrop->setBackgroundColor(UIColor::blackColor());
    window_->addSubview(backdrop);
    for (const CGFloat width : {CGFloat(320), CGFloat(568)}) {
        SCOPED_TRACE(width);
        auto indicator = manager_->getIndicatorView();
        ASSERT_TRUE(indicator);
        backdrop->addSubview(indicator);
        indicator->setFrame(CGRectMake(0, 100, width, QXPPlayToIndicator::kHeight));
        ASSERT_TRUE(h_.settle());
        auto label = indicator->title.lock();
        ASSERT_TRUE(label);
        const CGRect text = label->convertRect_toView(label->bounds(), nullptr);
        EXPECT_NEAR(CGRectGetMidX(text), width / 2, 0.5) << "the label is off the band's centre";
        EXPECT_GE(text.size.width, width - 16) << "the label leaves part of the band unused";
#ifdef ZQE_CAST_ART
        // The white text's ends, found along the band's rows, sit evenly about its centre
        // (looked at where the band is wholly on the upright screen).
        if (width <= h_.interfaceSize().width) {
            const Snapshot shot = h_.snapshot();
            int left = -1, right = -1;
            for (int y = 100; y < 100 + static_cast<int>(QXPPlayToIndicator::kHeight); ++y)
                for (int x = 0; x < static_cast<int>(width); ++x)
                    if (shot.redAt(CGPointMake(x, y)) > 128) {
                        if (left < 0 || x < left) left = x;
                        if (x > right) right = x;
                    }
            EXPECT_GE(left, 0) << "no text drawn";
            EXPECT_NEAR((left + right) / 2.0, width / 2, 3) << "text from " << left << " to " << right;
        }
#endif
        indicator->removeFromSuperview();
    }
    backdrop->removeFromSuperview();
}

}  // namespace
