// QXPChromecastManager: the one object through which the screens cast to a device on the
// local network. It sits between the screens (the lists and the viewer) and the play-to
// manager, keeps the three states every screen reads (whether devices are available,
// what is being cast, whether it plays), turns the play-to manager's notifications into
// those states and into four notifications of its own (output/QXOutputNotifications.h),
// builds the device choice sheet and handles its clicks, casts photos, videos and
// slideshow steps (obtaining for each item an address the receiver can fetch), polls the
// position of a cast video and hands out the cast button, the animated now-playing
// button and the now-playing indicator. During a cast slideshow it is an observer of the
// slideshow manager and reports a step shown when the receiver reports the photo.
//
// A library item is copied into the system temporary folder for the receiver: a photo
// through the whole-read of the asset (refused above the library's cap) and redrawn
// upright, a video streamed through the asset's copy in small pieces, so a long video
// never sits in memory. The copy and the address look-up (requests to the loopback
// service) run on a global queue; the load goes out only when no later cast came first.
//
// Threads: every state read and change, the position poll and everything shown (sheet,
// buttons, indicator, alerts) happen on the main thread. The observed notifications are
// delivered on the main queue whatever thread posts them, so this manager's own four
// notifications are posted from the main thread.
#ifndef ZQE_APP_OUTPUT_QXPCHROMECASTMANAGER_H
#define ZQE_APP_OUTPUT_QXPCHROMECASTMANAGER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cast/CastKit.h"
#include "dispatch/NSObject.h"
#include "dispatch/NSTimer.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSValueBox.h"
#include "output/QXOutputNotifications.h"
#include "output/QXPSlideshowManager.h"
#include "output/QXPlayToManager.h"
#include "photos/QXPPhoto.h"
#include "uikit/UIAlertView.h"
#include "uikit/UIControl.h"
#include "uikit/UILabel.h"

class QXCCDManager;

// What is being cast (`castStatus`).
enum QXPCastStatus : int {
    CastStatusIdle = 0,
    CastStatusPlayPhoto = 1,
    CastStatusPlayVideo = 2,
    CastStatusPlaySlideShow = 3,
};

// Whether the cast item plays (`playbackStatus`).
enum QXPPlaybackStatus : int {
    PlaybackStatusStop = 0,
    PlaybackStatusPlaying = 1,
    PlaybackStatusPause = 2,
};

// The application delegate's play type (0 nothing, 1 a video, 2 a slideshow).
enum QXPPlayType : int {
    QXPPlayTypeNothing = 0,
    QXPPlayTypeVideo = 1,
    QXPPlayTypeSlideshow = 2,
};

// What the manager uses of the application delegate: the shared play type and the system
// output volume. The application shell installs its delegate at start-up; until then a
// plain store (play type 0, volume 1.0) stands in. Called on the main thread.
class QXPCastApplicationHost {
public:
    virtual ~QXPCastApplicationHost() = default;
    virtual int currentPlayType() const = 0;
    virtual void setCurrentPlayType(int playType) = 0;
    virtual float systemVolume() const = 0;
};

// The now-playing indicator: its content comes from the layout "QXPPlayToIndicator"
// (registered by this area); `title` is the label that shows the text.
class QXPPlayToIndicator : public UIView {
public:
    explicit QXPPlayToIndicator(CGRect frame = CGRectZero) : UIView(frame) {}
    // Loads the layout with a new indicator as owner and returns the layout's first
    // top-level view (that view is the indicator); null when the layout is missing.
    static std::shared_ptr<QXPPlayToIndicator> init();
    // The layout's size.
    static constexpr CGFloat kWidth = 280, kHeight = 44;

    std::weak_ptr<UILabel> title;
};

// The device choice sheet: each button carries what it stands for, so a click is
// recognised by the sheet and the button, never by a localized title.
class QXPCastDeviceSheet : public UIActionSheet {
public:
    enum class Choice { ThisDevice, CastDevice, Cancel };
    struct Entry {
        Choice choice = Choice::Cancel;
        std::string deviceID;  // for CastDevice
    };
    QXPCastDeviceSheet() = default;
    // The entry of a button index; a Cancel entry outside the sheet.
    Entry entryAtIndex(int index) const;
    void addEntry(const std::string& title, Entry entry);

private:
    std::vector<Entry> entries_;
};

class QXPChromecastManager : public NSObject, public SlideshowTimesupCallerDelegate {
public:
    // The process's manager, made on first use (thread-safe), over the process's play-to
    // and slideshow managers.
    static std::shared_ptr<QXPChromecastManager> shareInstance();
    // A manager of its own over the given ones (tests); null ones are fetched from their
    // shared instances on first use.
    static std::shared_ptr<QXPChromecastManager> create(std::shared_ptr<QXPlayToManager> playTo,
                                                        std::shared_ptr<QXPSlideshowManager> slideshow);
    ~QXPChromecastManager() override;

    // Installs the application delegate's part (null: the plain store again).
    void setApplicationHost(std::shared_ptr<QXPCastApplicationHost> host);
    std::shared_ptr<QXPCastApplicationHost> applicationHost() const;
    // The cloud manager that gives the receiver's addresses (null: the process's shared one).
    void setCloudManager(std::shared_ptr<QXCCDManager> manager);

    // Starts the play-to manager's scan and registers the seven observations; sent by
    // the application delegate each time the application becomes active. A second start
    // without a stop registers nothing more.
    void startService();
    // Stops the scan and removes every observation; sent each time the application is
    // about to resign active.
    void stopService();

    // A new device choice sheet without delegate: the present target first (destructive),
    // this device's name when it is not the target, every other online device, Cancel.
    std::shared_ptr<QXPCastDeviceSheet> getChromecastDevicesListActionSheet();
    // YES when `sheet` is the device choice sheet (the caller then does nothing more).
    bool handleChromecastActionSheet_clickedButtonAtIndex(UIActionSheet* sheet, int index);
    CastDeviceRef getCurrentDevice() const;

    void playPhoto(const QXPPhotoPtr& photo);
    // `position` in seconds, -1 from the beginning.
    void playPhoto_setPosition(const QXPPhotoPtr& photo, double position);
    void slideshowPhoto(const QXPPhotoPtr& photo);
    void castMedia_setPosition(const QXPPhotoPtr& photo, double position);

    void pausePlay();
    void resumePlay();
    void stopPlay();
    void setVideoPosition(double position);
    void startPlaySlideShow();
    void stopPlaySlideShow();
    // The slideshow step {QXPSlideshowIndex, QXPSlideshowPhoto}.
    void timesup(const NSDictionary& step) override;

    // A new cast button (32 x 32), selected while a device is selected.
    UIButtonPtr getChromecastButton() const;
    // A new animated now-playing button while a device is selected and a video plays,
    // else null.
    UIButtonPtr getNowPlayToButton() const;
    // A new indicator showing `Now Playing on "<device name>"`.
    std::shared_ptr<QXPPlayToIndicator> getIndicatorView() const;
    QXPPhotoPtr getNowPlayPhoto() const { return nowPlayingPhoto_; }
    void showCastFailDialog();

    bool connectStatus() const { return connectStatus_; }
    int castStatus() const { return castStatus_; }
    int playbackStatus() const { return playbackStatus_; }
    double streamPosition() const { return streamPosition_; }
    double streamDuration() const { return streamDuration_; }
    // The position poll while it runs, else null.
    std::shared_ptr<NSTimer> castVideoUpdateTimer() const { return castVideoUpdateTimer_; }
    std::shared_ptr<QXPlayToManager> playToManager() const;

    // The handlers of the observed notifications (main thread).
    void handleCastDeviceChange(const NSNotification& note);
    void handleCastRAMPStatusUpdate(const NSNotification& note);
    void handlePlayToManagerError(const NSNotification& note);
    void handleSessionChange(const NSNotification& note);
    void handleVolumeChange(const NSNotification& note);
    void handlePlayToPhotoStatus(const NSNotification& note);

    // Inner steps, public for the screens' tests.
    void setCastStatus(int status);
    void setPlaybackStatus(int status);
    void startGetCastPlayVideoProgressTimer();
    void stopGetCastPlayVideoProgressTimer();
    void getCastStreamPosition();
    void updatePlayingStatus();
    void castErrorHandle();

    // The button and indicator geometry.
    static constexpr CGFloat kButtonSize = 32;
    static constexpr double kNowPlayingCycle = 1.0;  // seconds per animation cycle
    static constexpr int kNowPlayingFrames = 8;
    static constexpr double kPositionPollInterval = 1.0;

    QXPChromecastManager(std::shared_ptr<QXPlayToManager> playTo, std::shared_ptr<QXPSlideshowManager> slideshow);

private:
    std::shared_ptr<QXPSlideshowManager> slideshowManager();
    std::shared_ptr<QXCCDManager> cloudManager() const;
    void setPlayType(int playType);
    void post(const char* name, NSDictionary userInfo = {});
    // Loads `url` (empty: none) unless a later cast came first.
    void loadCast(uint64_t generation, const std::optional<std::string>& url, const std::string& contentType,
                  long orientation, double position);
    std::shared_ptr<QXPChromecastManager> self();

    mutable std::shared_ptr<QXPlayToManager> playToManager_;  // fetched on first use (main thread)
    std::shared_ptr<QXPSlideshowManager> slideshowManager_;
    std::shared_ptr<QXCCDManager> cloudManager_;
    std::shared_ptr<QXPCastApplicationHost> defaultHost_;
    std::shared_ptr<QXPCastApplicationHost> host_;

    bool connectStatus_ = false;
    int castStatus_ = CastStatusIdle;
    int playbackStatus_ = PlaybackStatusStop;
    double streamPosition_ = 0;
    double streamDuration_ = 0;
    std::shared_ptr<NSTimer> castVideoUpdateTimer_;
    QXPPhotoPtr nowPlayingPhoto_;
    uint64_t castGeneration_ = 0;
    std::vector<NSNotificationCenter::ObserverToken> observations_;
};

#endif
