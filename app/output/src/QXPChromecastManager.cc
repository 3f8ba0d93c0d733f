/*
 * Casts photos, videos and slideshows to a chosen receiver and tells the app about it through
 * notifications. startService scans for devices and subscribes the handlers on the main queue; the
 * device sheet then connects or disconnects. A cast sets the statuses first, obtains an address
 * for the file in the background and returns to main, where loadCast sends it. Reports from the
 * receiver drive the playback status and the timer that polls the position. castStatus_ says what
 * kind of media is cast, playbackStatus_ whether it runs, and most paths change both.
 */
#include "output/QXPChromecastManager.h"

#include <utility>

#include "assets/ALAssetsLibrary.h"
#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXFilePathManager.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "photos/QXPPhotoHandler.h"
#include "ui/QXAlertView.h"
#include "ui/QXPErrorAlertHandler.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit/UIImage.h"
#include "uikit/UIImageView.h"
#include "uikit/UIViewController.h"

namespace {

// The plain store that stands in for the application delegate until the shell installs it.
class PlainApplicationHost : public QXPCastApplicationHost {
public:
    int currentPlayType() const override { return playType_; }
    void setCurrentPlayType(int playType) override { playType_ = playType; }
    // Until a real host is installed, each video cast therefore sets the receiver to 1.0.
    float systemVolume() const override { return 1.0f; }

private:
    int playType_ = QXPPlayTypeNothing;
};

// Callers treat every type outside these three as a video, so a new still type has to be added
// here.
bool IsPhotoKind(int32_t type) {
    return type == QXPPhotoTypeAssetsPhoto || type == QXPPhotoTypeCloudPhoto || type == QXPPhotoTypePhotrail;
}

const char* CastStatusName(int status) {
    switch (status) {
        case CastStatusIdle: return "CastStatusIdle";
        case CastStatusPlayPhoto: return "CastStatusPlayPhoto";
        case CastStatusPlayVideo: return "CastStatusPlayVideo";
        case CastStatusPlaySlideShow: return "CastStatusPlaySlideShow";
        default: return "unknown";
    }
}

const char* PlaybackStatusName(int status) {
    switch (status) {
        case PlaybackStatusStop: return "PlaybackStatusStop";
        case PlaybackStatusPlaying: return "PlaybackStatusPlaying";
        case PlaybackStatusPause: return "PlaybackStatusPause";
        default: return "unknown";
    }
}

// The file in the system temporary folder that a library video is copied to: only the
// title's last component, made safe, names it (the title comes from the library).
std::string TemporaryCopyPath(const std::string& title) {
    std::string name = safeFileNameComponent(title);
    // A title that leaves nothing usable, as "_" or an empty name, falls back to a fixed file
    // name.
    if (name == "_" || name.empty()) name = "cast-video";
    return NSString::stringByAppendingPathComponent(QXFilePathManager::getCopiesDirectory(), name);
}

constexpr const char* kIndicatorNib = "QXPPlayToIndicator";

// The indicator's layout: one view with the label bound to the owner's `title`.
std::vector<UIViewPtr> IndicatorNib(const std::shared_ptr<NSObject>& owner) {
    // When the owner is itself an indicator it is filled in and returned as the view; otherwise a
    // new one is made.
    auto view = std::dynamic_pointer_cast<QXPPlayToIndicator>(owner);
    if (!view) view = std::make_shared<QXPPlayToIndicator>();
    view->setFrame(CGRectMake(0, 0, QXPPlayToIndicator::kWidth, QXPPlayToIndicator::kHeight));
    view->setBackgroundColor(UIColor::colorWithWhite_alpha(0, 0.6));
    // Leaves a margin of 8 on each side: the label starts at 8 and is 16 narrower than the view.
    auto label = std::make_shared<UILabel>(CGRectMake(8, 0, QXPPlayToIndicator::kWidth - 16, QXPPlayToIndicator::kHeight));
    label->setTextAlignment(NSTextAlignmentCenter);
    label->setTextColor(UIColor::whiteColor());
    label->setBackgroundColor(UIColor::clearColor());
    label->setFont(UIFont::systemFontOfSize(14));
    // The phone's viewer widens the indicator to its navigation bar: the text keeps the
    // band's centre and its margins.
    label->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    view->addSubview(label);
    // title is a weak reference; the label stays alive as a subview, so it has to be added to the
    // view.
    view->title = label;
    return {view};
}

void RegisterIndicatorNib() {
    // Registers the layout on first use and leaves one already registered under this name in
    // place.
    if (!UINib::hasNib(kIndicatorNib)) UINib::registerNib(kIndicatorNib, IndicatorNib);
}

}  // namespace

// ----- The indicator and the sheet ---------------------------------------------------

std::shared_ptr<QXPPlayToIndicator> QXPPlayToIndicator::init() {
    // The layout has to be registered before it can be loaded by name.
    RegisterIndicatorNib();
    auto owner = std::make_shared<QXPPlayToIndicator>();
    auto objects = UINib::loadNibNamed_owner(kIndicatorNib, owner);
    if (objects.empty()) return nullptr;
    auto view = std::dynamic_pointer_cast<QXPPlayToIndicator>(objects.front());
    // A layout may fill the owner's title yet return a different view; the reference is then
    // carried over to the view that is handed out.
    if (view && view != owner) view->title = owner->title;
    return view;
}

QXPCastDeviceSheet::Entry QXPCastDeviceSheet::entryAtIndex(int index) const {
    // An index without an entry yields a default Entry, so callers need no range check of their
    // own.
    if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return {};
    return entries_[static_cast<size_t>(index)];
}

void QXPCastDeviceSheet::addEntry(const std::string& title, Entry entry) {
    const int index = addButtonWithTitle(title);
    if (index < 0) return;
    // entries_ runs parallel to the button indexes. Had two buttons been added without entries,
    // the next would get index 2, the vector would grow to 3, and slots 0 and 1 would hold default
    // entries.
    if (entries_.size() <= static_cast<size_t>(index)) entries_.resize(static_cast<size_t>(index) + 1);
    entries_[static_cast<size_t>(index)] = std::move(entry);
}

// ----- Creation ------------------------------------------------------------------------

QXPChromecastManager::QXPChromecastManager(std::shared_ptr<QXPlayToManager> playTo,
                                           std::shared_ptr<QXPSlideshowManager> slideshow)
    : playToManager_(std::move(playTo)), slideshowManager_(std::move(slideshow)),
      defaultHost_(std::make_shared<PlainApplicationHost>()), host_(defaultHost_) {}

QXPChromecastManager::~QXPChromecastManager() {
    for (const auto& token : observations_) NSNotificationCenter::defaultCenter().removeObserver(token.get());
    // A repeating timer stays scheduled until it is invalidated; dropping the pointer is not
    // enough.
    if (castVideoUpdateTimer_) castVideoUpdateTimer_->invalidate();
}

std::shared_ptr<QXPChromecastManager> QXPChromecastManager::shareInstance() {
    // The null arguments leave both managers to be looked up when they are first needed, not
    // during construction.
    static std::shared_ptr<QXPChromecastManager> instance = create(nullptr, nullptr);
    return instance;
}

std::shared_ptr<QXPChromecastManager> QXPChromecastManager::create(std::shared_ptr<QXPlayToManager> playTo,
                                                                   std::shared_ptr<QXPSlideshowManager> slideshow) {
    return std::make_shared<QXPChromecastManager>(std::move(playTo), std::move(slideshow));
}

std::shared_ptr<QXPChromecastManager> QXPChromecastManager::self() {
    // Works only while a shared pointer owns the manager, as create arranges. Calling it from the
    // constructor or destructor would throw.
    return std::static_pointer_cast<QXPChromecastManager>(shared_from_this());
}

void QXPChromecastManager::setApplicationHost(std::shared_ptr<QXPCastApplicationHost> host) {
    // A null host brings back the default one, so host_ can be used without a null check.
    host_ = host ? std::move(host) : defaultHost_;
}

std::shared_ptr<QXPCastApplicationHost> QXPChromecastManager::applicationHost() const { return host_; }

void QXPChromecastManager::setCloudManager(std::shared_ptr<QXCCDManager> manager) {
    cloudManager_ = std::move(manager);
}

std::shared_ptr<QXCCDManager> QXPChromecastManager::cloudManager() const {
    // Unlike the play-to manager below, the shared instance is not stored here, so a manager set
    // later takes over at once.
    return cloudManager_ ? cloudManager_ : QXCCDManager::sharedCCDManager();
}

std::shared_ptr<QXPlayToManager> QXPChromecastManager::playToManager() const {
    // The first use stores the shared manager, even though the method is const; later calls return
    // the same one.
    if (!playToManager_) playToManager_ = QXPlayToManager::sharedManager();
    return playToManager_;
}

std::shared_ptr<QXPSlideshowManager> QXPChromecastManager::slideshowManager() {
    if (!slideshowManager_) slideshowManager_ = QXPSlideshowManager::shareInstance();
    return slideshowManager_;
}

// The play type is kept by the application host, not by this class.
void QXPChromecastManager::setPlayType(int playType) { host_->setCurrentPlayType(playType); }

void QXPChromecastManager::post(const char* name, NSDictionary userInfo) {
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(name, nullptr, std::move(userInfo));
}

// ----- Service -------------------------------------------------------------------------

void QXPChromecastManager::startService() {
    playToManager()->startScanPlayToDevices();
    // A second call starts the scan again but must not subscribe twice, or each notification would
    // be handled twice.
    if (!observations_.empty()) return;
    // Delivered on the main queue whatever thread the play-to manager or the audio
    // session posts on: every state change of this manager happens on main.
    std::weak_ptr<QXPChromecastManager> weak = self();
    // Each block holds the manager weakly, so a subscription does not keep it alive and a late
    // notification finds nothing to call.
    auto observe = [&](const char* name, void (QXPChromecastManager::*handler)(const NSNotification&)) {
        observations_.push_back(NSNotificationCenter::defaultCenter().addObserverForName_object_queue_usingBlock(
            name, nullptr, dispatch_get_main_queue(), [weak, handler](const NSNotification& note) {
                if (auto me = weak.lock()) ((*me).*handler)(note);
            }));
    };
    observe(QXNotificationCastDeviceChange, &QXPChromecastManager::handleCastDeviceChange);
    observe(QXNotificationCastRAMPStatusUpdate, &QXPChromecastManager::handleCastRAMPStatusUpdate);
    observe(QXNotificationPlayToManagerError, &QXPChromecastManager::handlePlayToManagerError);
    observe(QXNotificationPlayToManagerSessionDidStart, &QXPChromecastManager::handleSessionChange);
    observe(QXNotificationPlayToManagerSessionDidEnd, &QXPChromecastManager::handleSessionChange);
    observe(QXPNotificationVolumeChange, &QXPChromecastManager::handleVolumeChange);
    observe(QXNotificationPlayToPhotoStatus, &QXPChromecastManager::handlePlayToPhotoStatus);
}

void QXPChromecastManager::stopService() {
    playToManager()->stopScanPlayToDevices();
    for (const auto& token : observations_) NSNotificationCenter::defaultCenter().removeObserver(token.get());
    // Emptying the list is what allows a later startService to subscribe again. The statuses, the
    // position poll and a running session are left alone.
    observations_.clear();
}

// ----- States --------------------------------------------------------------------------

void QXPChromecastManager::setCastStatus(int status) {
    QXPAppLog("CastStatusIdle = 0, CastStatusPlayPhoto = 1, CastStatusPlayVideo = 2, CastStatusPlaySlideShow = 3");
    QXPAppLog("castStatus %s -> %s", CastStatusName(castStatus_), CastStatusName(status));
    // The two status setters only log and store. They post nothing, so a caller that wants
    // listeners to know has to post for itself.
    castStatus_ = status;
}

void QXPChromecastManager::setPlaybackStatus(int status) {
    QXPAppLog("PlaybackStatusStop = 0, PlaybackStatusPlaying = 1, PlaybackStatusPause = 2");
    QXPAppLog("playbackStatus %s -> %s", PlaybackStatusName(playbackStatus_), PlaybackStatusName(status));
    playbackStatus_ = status;
}

// Only a change between none and some is announced: going from one device to two posts nothing,
// going from one to none posts and sets the cast status to idle.
void QXPChromecastManager::handleCastDeviceChange(const NSNotification&) {
    const bool available = !playToManager()->arrayOfPlayToDevices().empty();
    if (available != connectStatus_) {
        connectStatus_ = available;
        post(QXPNotificationChromecastConnectStatusChange);
    }
    if (!connectStatus_) setCastStatus(CastStatusIdle);
}

// ----- The device choice ---------------------------------------------------------------

CastDeviceRef QXPChromecastManager::getCurrentDevice() const { return playToManager()->selectedCastDevice(); }

// The current target comes first, then this device if it is not the target, the other receivers,
// and Cancel last. With "TV" selected, a phone named "Phone" and the receivers "TV" and "Den", the
// sheet reads TV, Phone, Den, Cancel.
std::shared_ptr<QXPCastDeviceSheet> QXPChromecastManager::getChromecastDevicesListActionSheet() {
    const std::string phone = UIDevice::currentDevice().name();
    const CastDeviceRef selected = playToManager()->selectedCastDevice();
    const std::string current = selected ? selected->friendlyName() : phone;

    auto sheet = std::make_shared<QXPCastDeviceSheet>();
    sheet->setTitle(QXLocalized("STRING_CAST_TO"));
    using Choice = QXPCastDeviceSheet::Choice;
    // The device ID is stored with the entry because the tap arrives later, when the list of
    // receivers may have changed.
    sheet->addEntry(current, selected ? QXPCastDeviceSheet::Entry{Choice::CastDevice, selected->deviceID()}
                                      : QXPCastDeviceSheet::Entry{Choice::ThisDevice, {}});
    sheet->setDestructiveButtonIndex(0);
    if (current != phone) sheet->addEntry(phone, {Choice::ThisDevice, {}});
    for (const CastDeviceRef& device : playToManager()->arrayOfPlayToDevices()) {
        // Leaves out the target already listed on top; the comparison is by friendly name.
        if (!device || device->friendlyName() == current) continue;
        sheet->addEntry(device->friendlyName(), {Choice::CastDevice, device->deviceID()});
    }
    sheet->addEntry(QXLocalized("STRING_CANCEL"), {Choice::Cancel, {}});
    // Cancel has just been added, so it is the last button: with four buttons its index is 3.
    sheet->setCancelButtonIndex(sheet->numberOfButtons() - 1);
    std::string listed;
    for (int i = 0; i < sheet->numberOfButtons(); ++i)
        listed += (i == 0 ? "" : ", ") + sheet->buttonTitleAtIndex(i);
    QXPAppLog("cast device sheet: %@", listed);
    return sheet;
}

// The return value says whether the sheet was one of this manager's, not whether anything was
// done. True also covers Cancel and a receiver that has gone; false leaves the sheet to the
// caller.
bool QXPChromecastManager::handleChromecastActionSheet_clickedButtonAtIndex(UIActionSheet* sheet, int index) {
    auto* ours = dynamic_cast<QXPCastDeviceSheet*>(sheet);
    if (!ours) return false;
    QXPAppLog("cast device sheet: chose %@", ours->buttonTitleAtIndex(index));
    if (index == ours->cancelButtonIndex()) return true;
    const QXPCastDeviceSheet::Entry entry = ours->entryAtIndex(index);
    const CastDeviceRef selected = playToManager()->selectedCastDevice();
    switch (entry.choice) {
        case QXPCastDeviceSheet::Choice::Cancel:
            return true;
        case QXPCastDeviceSheet::Choice::ThisDevice:
            // The play type and playback status are reset even without a selected receiver; the
            // disconnection and the notification need one.
            setPlayType(QXPPlayTypeNothing);
            setPlaybackStatus(PlaybackStatusStop);
            if (selected) {
                // Cast status stays until the session-ended report resets it.
                playToManager()->disconnectFromSelectedCastDevice();
                post(QXPNotificationChromecastConnectedDeviceChanged);
            }
            return true;
        case QXPCastDeviceSheet::Choice::CastDevice: {
            CastDeviceRef chosen;
            // The receiver is looked up again by its ID in the present list, since the entry holds
            // no pointer to it.
            for (const CastDeviceRef& device : playToManager()->arrayOfPlayToDevices())
                if (device && device->deviceID() == entry.deviceID) chosen = device;
            // Gone offline since the sheet was built, or already the target: nothing to do.
            if (!chosen || (selected && selected->deviceID() == chosen->deviceID())) return true;
            NSDictionary info;
            // The key marks a connection still in progress. handleSessionChange posts the same
            // notification without it once the outcome is known.
            info.setObject_forKey(std::string("1"), QXPChromecastConnectingKey);
            post(QXPNotificationChromecastConnectedDeviceChanged, std::move(info));
            playToManager()->connectToSelectedCastDevice(chosen);
            // Stays up until a session start or end is reported, when handleSessionChange
            // dismisses it.
            QXPLoadingActivityAlert::showLoadingAlertNoMessage_showLoadingIndicator_buttonTitle_setDelegate(
                QXLocalized("STRING_CONNECTING"), true, std::nullopt, {});
            return true;
        }
    }
    return true;
}

// ----- Casting -------------------------------------------------------------------------

void QXPChromecastManager::playPhoto(const QXPPhotoPtr& photo) {
    if (!photo || !playToManager()->selectedCastDevice()) return;
    // A video does not interrupt playback that is running, while a photo replaces it.
    if (!IsPhotoKind(photo->type()) && playbackStatus_ == PlaybackStatusPlaying) return;
    // Resumes at the last known position, cut to whole seconds: 12.7 becomes 12 and 0.4 becomes 0.
    // A position of zero or below becomes -1, the value slideshowPhoto also passes for a cast
    // without a position.
    const double position = streamPosition_ > 0 ? static_cast<double>(static_cast<int64_t>(streamPosition_)) : -1;
    playPhoto_setPosition(photo, position);
}

void QXPChromecastManager::playPhoto_setPosition(const QXPPhotoPtr& photo, double position) {
    if (!photo || !playToManager()->selectedCastDevice()) return;
    if (IsPhotoKind(photo->type())) {
        // A photo counts as stopped playback. An idle report from the receiver is then ignored in
        // handleCastRAMPStatusUpdate, and the cast status stays at photo.
        setCastStatus(CastStatusPlayPhoto);
        setPlaybackStatus(PlaybackStatusStop);
        stopGetCastPlayVideoProgressTimer();
    } else {
        setCastStatus(CastStatusPlayVideo);
        setPlaybackStatus(PlaybackStatusPlaying);
        streamPosition_ = position;
        // The receiver takes over the volume of the host at the start of each video; later changes
        // arrive through handleVolumeChange.
        playToManager()->setVolume(static_cast<double>(host_->systemVolume()));
    }
    castMedia_setPosition(photo, position);
}

void QXPChromecastManager::slideshowPhoto(const QXPPhotoPtr& photo) {
    if (!photo || !playToManager()->selectedCastDevice() || !IsPhotoKind(photo->type())) return;
    // Unlike a single photo, a slideshow counts as playing, so getNowPlayToButton offers its
    // button while it runs.
    setCastStatus(CastStatusPlaySlideShow);
    setPlaybackStatus(PlaybackStatusPlaying);
    castMedia_setPosition(photo, -1);
}

void QXPChromecastManager::castMedia_setPosition(const QXPPhotoPtr& photo, double position) {
    if (!photo) return;
    nowPlayingPhoto_ = photo;
    // Each cast takes the next number, and loadCast drops an address with an older one. If cast 5
    // is still waiting when cast 6 starts, the answer for 5 is discarded. The number rises before
    // the early returns below, so even a cast that fails cancels the one before it.
    const uint64_t generation = ++castGeneration_;
    const int32_t type = photo->type();
    const long rotation = photo->rotation();
    std::weak_ptr<QXPChromecastManager> weak = self();
    auto cloud = cloudManager();

    if (type == QXPPhotoTypeAssetsPhoto || type == QXPPhotoTypeAssetsVideo) {
        const auto localURL = photo->localURL();
        if (!localURL) return;
        const bool isPhoto = type == QXPPhotoTypeAssetsPhoto;
        const std::string title = photo->title();
        auto library = ALAssetsLibrary::create();
        library->assetForURL_resultBlock_failureBlock(
            localURL->absoluteString(),
            [weak, library, cloud, isPhoto, title, generation, rotation, position](std::shared_ptr<ALAsset> asset) {
                (void)library;  // held until the look-up answered
                auto representation = asset ? asset->defaultRepresentation() : nullptr;
                if (!representation) return;
                // The copy and the address look-up do file and network work: off main.
                dispatch_async(dispatch_get_global_queue(0, 0), [=] {
                    std::string path;
                    NSError error;
                    if (isPhoto) {
                        // A photo is redrawn upright, so its bytes are read whole (within the cap).
                        const auto data = representation->dataWithCap(&error);
                        if (!data) {
                            QXPAppLog("asset read failed: %@ %ld", error.domain, error.code);
                            return;
                        }
                        path = QXPPhotoHandler::saveTmpImageFile_setTitle_isPhoto(*data, title, true);
                        // The call above returns a path rather than a success flag, so the file's
                        // presence shows whether the copy was written.
                        if (!NSFileManager::defaultManager().fileExistsAtPath(path)) {
                            QXPAppLog("asset copy not written: %@", path);
                            return;
                        }
                    } else {
                        // A video is streamed into the copy, never held in memory.
                        path = TemporaryCopyPath(title);
                        if (!representation->copyToPath(path, &error)) {
                            QXPAppLog("asset copy failed: %@ %ld", error.domain, error.code);
                            return;
                        }
                    }
                    // A library item has no remote address or content ID to offer, so the address
                    // is requested for the local copy alone.
                    const auto url = cloud ? cloud->getPublicUrlWithContentUrl_localPath_contentId(std::nullopt, path,
                                                                                                  std::nullopt)
                                           : std::nullopt;
                    // castGeneration_ and the play-to manager are used on main only. The weak
                    // pointer allows for the manager having gone during the copy.
                    dispatch_async(dispatch_get_main_queue(), [=] {
                        if (auto me = weak.lock())
                            me->loadCast(generation, url, isPhoto ? "photo" : "video", rotation, position);
                    });
                });
            },
            [](const NSError& error) {
                // A refused library loads nothing and shows nothing.
                QXPAppLog("asset look-up failed: %@ %ld", error.domain, error.code);
            });
        // The library branch ends here; its cast is completed by the blocks above.
        return;
    }

    const bool photrail = type == QXPPhotoTypePhotrail;
    // A Photrail item passes no content ID and has to be found by its remote address or local
    // path.
    const std::optional<std::string> contentId =
        photrail ? std::nullopt : std::optional<std::string>(photo->objectID());
    const auto remote = photo->remoteURL();
    const std::optional<std::string> contentUrl =
        remote ? std::optional<std::string>(remote->absoluteString()) : std::nullopt;
    const auto local = photo->localURL();
    const std::optional<std::string> localPath = local ? std::optional<std::string>(local->path()) : std::nullopt;
    const std::string contentType = (type == QXPPhotoTypeCloudPhoto || photrail) ? "photo" : "video";
    const QXPPhoto& item = *photo;
    long orientation = rotation;
    if (photrail) {
        // A Photrail file carries its own orientation, combined with the user's rotation.
        const UIImagePtr image = localPath ? UIImage::imageWithContentsOfFile(*localPath) : nullptr;
        // Without a local file or a readable image the mapping starts from orientation 0.
        const int32_t decoded = image ? static_cast<int32_t>(image->imageOrientation()) : 0;
        orientation = QXPPhotoHandler::mappingPhotrailPhotoOrientation_qxpPhoto(decoded, item);
    }
    // The block uses only the cloud manager and values read from the photo beforehand, so the
    // photo is not touched off the main thread.
    dispatch_async(dispatch_get_global_queue(0, 0), [=] {
        const auto url = cloud ? cloud->getPublicUrlWithContentUrl_localPath_contentId(contentUrl, localPath, contentId)
                               : std::nullopt;
        dispatch_async(dispatch_get_main_queue(), [=] {
            if (auto me = weak.lock()) me->loadCast(generation, url, contentType, orientation, position);
        });
    });
}

void QXPChromecastManager::loadCast(uint64_t generation, const std::optional<std::string>& url,
                                    const std::string& contentType, long orientation, double position) {
    // A later cast replaced this one while its address was being obtained.
    if (generation != castGeneration_) return;
    // Without an address the play-to manager sends nothing; the statuses stay as set.
    playToManager()->castMediaURL_contentType_orientation_autoplay_from(url.value_or(std::string()), contentType,
                                                                        orientation, false, position);
}

// ----- Receiver status and the position poll -------------------------------------------

void QXPChromecastManager::handleCastRAMPStatusUpdate(const NSNotification&) {
    const auto channel = playToManager()->castRAMP();
    // A missing channel is read as state 0.
    const int state = channel ? channel->playerState() : 0;
    if (state == kCastPlayerStateIdle) {
        // Already stopped: nothing is reset and no notification goes out. This also protects a
        // photo cast, whose playback status is stop from the beginning.
        if (playbackStatus_ == PlaybackStatusStop) return;
        setPlayType(QXPPlayTypeNothing);
        setPlaybackStatus(PlaybackStatusStop);
        setCastStatus(CastStatusIdle);
        streamDuration_ = 0;
        streamPosition_ = 0;
        stopGetCastPlayVideoProgressTimer();
    } else if (state == kCastPlayerStatePlaying) {
        setPlayType(QXPPlayTypeVideo);
        setPlaybackStatus(PlaybackStatusPlaying);
        // Receivers may report playing repeatedly; the call does nothing if the timer exists.
        startGetCastPlayVideoProgressTimer();
        // Reads the position at once, so that listeners do not have to wait for the first tick.
        updatePlayingStatus();
    }
    // States other than idle and playing change nothing here but are still announced.
    post(QXPNotificationChromecastStreamStatusChanged);
}

void QXPChromecastManager::updatePlayingStatus() {
    setPlaybackStatus(PlaybackStatusPlaying);
    const auto channel = playToManager()->castRAMP();
    // Without a channel both values fall back to 0 and the notification is posted all the same.
    streamPosition_ = channel ? channel->streamPosition() : 0;
    streamDuration_ = channel ? channel->streamDuration() : 0;
    post(QXPNotificationChromecastStreamPositionChanged);
}

void QXPChromecastManager::startGetCastPlayVideoProgressTimer() {
    if (castVideoUpdateTimer_) {
        QXPAppLog("the position poll runs already");
        return;
    }
    std::weak_ptr<QXPChromecastManager> weak = self();
    castVideoUpdateTimer_ = NSTimer::scheduledTimerWithTimeInterval_target_selector_userInfo_repeats(
        kPositionPollInterval, self(),
        [weak](NSTimer*) {
            if (auto me = weak.lock()) me->getCastStreamPosition();
        },
        {}, true);
}

void QXPChromecastManager::stopGetCastPlayVideoProgressTimer() {
    if (!castVideoUpdateTimer_) return;
    castVideoUpdateTimer_->invalidate();
    // The pointer doubles as the sign that the poll runs; without the reset a later start would
    // return early.
    castVideoUpdateTimer_.reset();
}

// Does the same reading as updatePlayingStatus but leaves the playback status alone, so a tick
// cannot turn a pause back into playing.
void QXPChromecastManager::getCastStreamPosition() {
    const auto channel = playToManager()->castRAMP();
    streamPosition_ = channel ? channel->streamPosition() : 0;
    streamDuration_ = channel ? channel->streamDuration() : 0;
    post(QXPNotificationChromecastStreamPositionChanged);
}

void QXPChromecastManager::setVideoPosition(double position) {
    // An unchanged position sends no seek. Otherwise the new value is stored at once, and the next
    // poll replaces it with the receiver's own.
    if (position == streamPosition_) return;
    streamPosition_ = position;
    playToManager()->playStreamFrom(position);
}

// ----- Playback controls and the slideshow ---------------------------------------------

void QXPChromecastManager::pausePlay() {
    // A slideshow is paused by no longer taking its steps: the receiver gets no command and the
    // statuses stay as they are.
    if (castStatus_ == CastStatusPlaySlideShow) {
        slideshowManager()->removeObserver(this);
        return;
    }
    setPlaybackStatus(PlaybackStatusPause);
    stopGetCastPlayVideoProgressTimer();
    playToManager()->pauseMedia();
}

// Only the command is sent. The playing status and the poll return when the receiver reports that
// it plays, in handleCastRAMPStatusUpdate.
void QXPChromecastManager::resumePlay() { playToManager()->playMedia(); }

void QXPChromecastManager::stopPlay() {
    if (castStatus_ == CastStatusPlaySlideShow) {
        slideshowManager()->removeObserver(this);
        // The last photo is still on the receiver, so the cast goes on as a plain photo.
        setCastStatus(CastStatusPlayPhoto);
    } else {
        setPlaybackStatus(PlaybackStatusStop);
        stopGetCastPlayVideoProgressTimer();
        setCastStatus(CastStatusIdle);
        // The receiver keeps the media, paused.
        playToManager()->pauseMedia();
    }
    // With the position at 0, the next playPhoto passes -1 instead of resuming where this item was
    // left.
    streamPosition_ = 0;
    streamDuration_ = 0;
}

void QXPChromecastManager::startPlaySlideShow() {
    setCastStatus(CastStatusPlaySlideShow);
    setPlaybackStatus(PlaybackStatusPlaying);
    // Nothing is cast here; the photos follow one by one as the slideshow calls timesup.
    slideshowManager()->addObserver(self());
}

// Ends the slideshow but not the cast: the session stays and no command is sent to the receiver.
void QXPChromecastManager::stopPlaySlideShow() {
    setCastStatus(CastStatusPlayPhoto);
    setPlaybackStatus(PlaybackStatusStop);
    slideshowManager()->removeObserver(this);
}

void QXPChromecastManager::timesup(const NSDictionary& step) {
    // Called by the slideshow's step on the main thread.
    auto photo = step[QXPSlideshowPhoto].objectAs<QXPPhoto>();
    if (!photo) return;
    // Recorded before slideshowPhoto makes its checks, so the current item follows the slideshow
    // even if the step is not cast.
    nowPlayingPhoto_ = photo;
    slideshowPhoto(photo);
}

void QXPChromecastManager::handlePlayToPhotoStatus(const NSNotification& note) {
    if (castStatus_ == CastStatusPlaySlideShow) {
        // Whatever the receiver says, the step counts as shown.
        slideshowManager()->observerActionIsDone(this);
        return;
    }
    if (!note.userInfo()[QXPlayToStateKey].boolValue()) QXPErrorAlertHandler::showUnsupportedItemFormatAlert();
}

void QXPChromecastManager::handleVolumeChange(const NSNotification& note) {
    // The value is passed on without being stored; a new video cast asks the host again.
    playToManager()->setVolume(note.userInfo()[QXPKeyVolume].doubleValue());
}

// ----- Session and errors --------------------------------------------------------------

void QXPChromecastManager::handleSessionChange(const NSNotification& note) {
    // Serves both the start and the end of a session, since either report can carry an error. Only
    // an end resets the state below, while both dismiss the connecting alert and announce the
    // change.
    if (!note.userInfo()[QXPlayToErrorKey].isNil()) showCastFailDialog();
    if (note.name() == QXNotificationPlayToManagerSessionDidEnd) {
        setCastStatus(CastStatusIdle);
        setPlayType(QXPPlayTypeNothing);
        setPlaybackStatus(PlaybackStatusStop);
        stopGetCastPlayVideoProgressTimer();
        // Without this the slideshow would go on sending its steps to a manager that has no
        // session.
        slideshowManager()->removeObserver(this);
    }
    QXPLoadingActivityAlert::dismiss();
    post(QXPNotificationChromecastConnectedDeviceChanged);
}

void QXPChromecastManager::handlePlayToManagerError(const NSNotification& note) {
    if (note.userInfo()[QXPlayToErrorKey].isNil()) return;
    showCastFailDialog();
    castErrorHandle();
}

void QXPChromecastManager::castErrorHandle() {
    // A video goes through stopPlay so that the poll ends, the position is cleared and the
    // receiver is paused. For a photo or slideshow only the cast status is reset.
    if (castStatus_ == CastStatusPlayVideo) stopPlay();
    setCastStatus(CastStatusIdle);
    // Posted although connectStatus_ is unchanged, so listeners should read the state and not
    // assume that it flipped.
    post(QXPNotificationChromecastConnectStatusChange);
}

void QXPChromecastManager::showCastFailDialog() {
    QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        QXLocalized("STRING_CASTING_FAILED"), QXLocalized("STRING_CASTING_FAILED_DESCRIPTION"), {},
        QXLocalized("STRING_OK"), {})
        ->show();
}

// ----- Buttons and indicator -----------------------------------------------------------

UIButtonPtr QXPChromecastManager::getChromecastButton() const {
    auto button = std::make_shared<UIButton>(CGRectMake(0, 0, kButtonSize, kButtonSize), UIButtonTypeCustom);
    button->setImage_forState(UIImage::imageNamed("playto_n"), UIControlStateNormal);
    button->setImage_forState(UIImage::imageNamed("playto_f"), UIControlStateSelected);
    // The selected look is set once, when the button is made; it does not follow a later
    // connection or disconnection.
    button->setSelected(getCurrentDevice() != nullptr);
    return button;
}

UIButtonPtr QXPChromecastManager::getNowPlayToButton() const {
    // Callers must expect null. A video or slideshow in progress gets a button, whereas a single
    // photo does not, since its playback status is stop.
    if (!getCurrentDevice() || playbackStatus_ != PlaybackStatusPlaying) return nullptr;
    auto button = std::make_shared<UIButton>(CGRectMake(0, 0, kButtonSize, kButtonSize), UIButtonTypeCustom);
    button->setImage_forState(UIImage::imageNamed("nowplay_n"), UIControlStateNormal);
    button->setImage_forState(UIImage::imageNamed("nowplay_p"), UIControlStateHighlighted);
    button->setImage_forState(UIImage::imageNamed("nowplay_d"), UIControlStateDisabled);
    std::vector<UIImagePtr> frames;
    // Frames are numbered from 1 up to and including kNowPlayingFrames; one whose image is missing
    // is skipped and the animation is that much shorter.
    for (int i = 1; i <= kNowPlayingFrames; ++i) {
        if (auto image = UIImage::imageNamed(NSString::stringWithFormat("nowplay_f_%d.png", i)))
            frames.push_back(std::move(image));
    }
    auto imageView = button->imageView();
    imageView->setAnimationImages(std::move(frames));
    imageView->setAnimationDuration(kNowPlayingCycle);
    // In UIKit a repeat count of 0 means that the animation loops without end.
    imageView->setAnimationRepeatCount(0);
    imageView->startAnimating();
    return button;
}

std::shared_ptr<QXPPlayToIndicator> QXPChromecastManager::getIndicatorView() const {
    auto view = QXPPlayToIndicator::init();
    if (!view) return nullptr;
    const CastDeviceRef device = getCurrentDevice();
    // The label is held weakly, so it is locked before use. With no receiver selected the text
    // keeps an empty pair of quotes.
    if (auto label = view->title.lock())
        label->setText(NSString::stringWithFormat("Now Playing on \"%@\"", device ? device->friendlyName() : ""));
    return view;
}
