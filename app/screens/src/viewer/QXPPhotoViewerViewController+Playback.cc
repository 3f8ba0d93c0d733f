// The viewer's video side: local and cast playback of the current video, the seek bar
// with its time texts and duration, the headphone pause, the media address of an item,
// the download gauge over a cloud video, and the progress and completion of the current
// item's download.
#include <cmath>
#include <cstdio>

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "output/QXPChromecastManager.h"
#include "output/QXPShareManager.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXDownloadItem.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPDownloadView.h"
#include "screens/QXPListDownloads.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "screens/QXPSceneHandler.h"
#include "screens_shared.h"
#include "ui/QXPErrorAlertHandler.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit/UIApplication.h"
#include "uikit/UIControls.h"

using qx_screens::IsVideoType;

namespace {

// Types 1, 3 and 5 are still pictures.
bool IsPhotoType(int32_t type) {
    return type == QXPPhotoTypeAssetsPhoto || type == QXPPhotoTypeCloudPhoto || type == QXPPhotoTypePhotrail;
}

// "0%i" below 10, "%i" from 10 on.
std::string TwoDigits(int value) {
    // An int prints as at most 11 characters, so 16 bytes hold it with the extra "0" and the
    // ending null. Callers pass values that are not negative; the width test alone would turn -5
    // into "0-5".
    char text[16];
    std::snprintf(text, sizeof text, value < 10 ? "0%i" : "%i", value);
    return text;
}

// "%@ / %@" of the size texts of the part downloaded and of the whole.
std::string ProgressText(double percent, uint64_t fileSize) {
    // Percent runs from 0 to 100, and the fraction of a byte is dropped: 25 percent of 2000 bytes
    // gives 500.
    const auto done = static_cast<int64_t>(percent / 100 * static_cast<double>(fileSize));
    return QXPPhotoHandler::getFileSize(done) + " / " + QXPPhotoHandler::getFileSize(static_cast<int64_t>(fileSize));
}

// The item of the list a download notice is of; null when none.
QXPPhotoPtr FindItem(const QXPPhotoDataSourcePtr& dataSource, const QXPListDownloads::DownloadNote& note) {
    // A missing data source or list gives null just as an unknown item does, so the notice
    // handlers need one test of the result.
    auto images = dataSource ? dataSource->images() : nullptr;
    return images ? note.photoIn(*images) : nullptr;
}

}  // namespace

// ---- time texts ----

std::string QXPPhotoViewerViewController::getTimeString(int32_t seconds) {
    // A negative time shows as "00:00".
    if (seconds < 0) seconds = 0;
    // Hours do not wrap, minutes and seconds do: 3725 gives 1, 2 and 5, shown as "01:02:05". Below
    // one hour the hour part is left out, so 3599 shows as "59:59".
    const int h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
    if (seconds >= 3600) return TwoDigits(h) + ":" + TwoDigits(m) + ":" + TwoDigits(s);
    return TwoDigits(m) + ":" + TwoDigits(s);
}

// The slider's maximum is the duration itself, so its value is a time in seconds and needs no
// scaling when read or set.
void QXPPhotoViewerViewController::setDuration(int32_t seconds) {
    if (!seekBarView_) return;
    if (auto label = seekBarView_->durationTime.lock()) label->setText(getTimeString(seconds));
    if (auto slider = seekBarView_->seekBar.lock()) slider->setMaximumValue(static_cast<float>(seconds));
}

// The text drops the fraction while the slider keeps it: 65.8 shows as "01:05" with the slider at
// 65.8.
void QXPPhotoViewerViewController::setSeekBarCurrentTime(float seconds) {
    if (!seekBarView_) return;
    if (auto label = seekBarView_->currentTime.lock()) label->setText(getTimeString(static_cast<int32_t>(seconds)));
    if (auto slider = seekBarView_->seekBar.lock()) slider->setValue_animated(seconds, true);
}

// The slider is the store of the position: playLocalVideo starts from what is read here. Without a
// bar or slider the video starts at 0.
double QXPPhotoViewerViewController::getCurrentVideoPosition() const {
    if (!seekBarView_) return 0;
    auto slider = seekBarView_->seekBar.lock();
    return slider ? slider->value() : 0;
}

// ---- seek bar ----

void QXPPhotoViewerViewController::addSeekBar() {
    // The bar is built once and reused until removeSeekBar resets it; later calls refresh the
    // duration if the item changed, and then the frame.
    if (!seekBarView_) {
        seekBarView_ = QXPVideoPlayerSeekBarView::init();
        if (!seekBarView_) return;
        if (QXPIsPad()) {
            if (auto bg = seekBarView_->bg.lock()) bg->setHidden(true);
            seekBarView_->setBackgroundColor(UIColor::clearColor());
            // The title view must be read before the bar replaces it, as removeSeekBar puts this
            // saved one back.
            tmpTitleView_ = navigationItem()->titleView();
            navigationItem()->setTitleView(seekBarView_);
        } else {
            seekBarView_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
            view()->addSubview(seekBarView_);
            view()->bringSubviewToFront(seekBarView_);
        }
        // This has to come after the bar exists, because setDuration does nothing without one.
        setupVideoDurationTime();
        // A new bar takes over the navigation bar's state, so it does not show up alone while the
        // chrome is hidden.
        seekBarView_->setHidden(navigationBarHidden());
    } else if (durationItem_.lock() != getCurrentPhoto()) {
        // Another video became current under the same bar: it starts from its own
        // duration, not from the one the previous video left there.
        setupVideoDurationTime();
    }
    if (QXPIsPad()) {
        setSeekBarFrame_iPad();
        return;
    }
    auto navigation = navigationController();
    // With a 44 point bar, y is 44 + 20 = 64. A cast indicator 30 points high moves it to 64 + 30
    // - 2 = 92, so the seek bar overlaps the indicator's offset by 2 points. Without a navigation
    // controller, 44 stands in for the height.
    CGFloat barHeight = navigation ? navigation->navigationBar()->frame().size.height : 44;
    CGFloat y = std::floor(barHeight + 20);
    if (chromecastToIndicator_) y = std::floor(y + chromecastToIndicator_->frame().size.height - 2);
    seekBarView_->setSeekBarFrame(y);
}

// Resetting the pointer makes the next addSeekBar build a new bar, and until then the time setters
// do nothing.
void QXPPhotoViewerViewController::removeSeekBar() {
    if (seekBarView_) seekBarView_->removeFromSuperview();
    seekBarView_.reset();
    navigationItem()->setTitleView(tmpTitleView_);
}

void QXPPhotoViewerViewController::setSeekBarFrame_iPad() {
    if (!seekBarView_) return;
    CGRect f = seekBarView_->frame();
    const int o = UIDevice::currentDevice().orientation();
    // Only the two landscape orientations give 600; portrait, flat and unknown all give 420.
    // Origin and height stay as they were.
    f.size.width = (o == UIDeviceOrientationLandscapeLeft || o == UIDeviceOrientationLandscapeRight) ? 600 : 420;
    seekBarView_->setFrame(f);
}

void QXPPhotoViewerViewController::setupVideoDurationTime() {
    auto photo = getCurrentPhoto();
    // For a still picture or no item, the duration and its owner stay untouched, so returning to
    // the same video finds its value again.
    if (!photo || !IsVideoType(photo->type())) return;
    // The duration belongs to one video: a page change to another one starts again from
    // that video's own.
    if (durationItem_.lock() != photo) videoDuration_ = 0;
    // addSeekBar compares this item with the current one to see whether the duration shown is
    // still the right one.
    durationItem_ = photo;
    // Zero means not known yet. Once a value is found it is kept for this video, while a source
    // that answers 0 is asked again on the next call.
    if (videoDuration_ == 0) {
        auto cast = castManager();
        // The stream's duration is taken only with a device connected and a playback status of 1;
        // otherwise the item's own duration is used.
        if (cast->getCurrentDevice() && cast->playbackStatus() == 1)
            videoDuration_ = cast->streamDuration();
        else
            videoDuration_ = photo->durationSec();
    }
    setDuration(static_cast<int32_t>(videoDuration_));
}

void QXPPhotoViewerViewController::playbackCurrentTimeChange(const NSNotification& note) {
    setSeekBarCurrentTime(static_cast<float>(note.userInfo()["PlaybackCurrentTIme"].doubleValue()));
}

void QXPPhotoViewerViewController::seekBarValueChange(const NSNotification& note) {
    // The chrome must not hide itself during a drag; seekBarValueChangeDone starts the timer
    // again.
    cancelChromeDisplayTimer();
    const double value = note.userInfo()["SeekBarValueChange"].doubleValue();
    if (!seekBarView_) return;
    // During the drag only the text follows. The cast position is sent once, at the end, rather
    // than for every step.
    if (auto label = seekBarView_->currentTime.lock()) label->setText(getTimeString(static_cast<int32_t>(value)));
}

void QXPPhotoViewerViewController::seekBarValueChangeDone(const NSNotification& note) {
    startChromeDisplayTimer();
    const double value = note.userInfo()["SeekBarValueChange"].doubleValue();
    if (seekBarView_)
        if (auto label = seekBarView_->currentTime.lock()) label->setText(getTimeString(static_cast<int32_t>(value)));
    auto cast = castManager();
    // Without a cast device nothing is sought here: the value stays in the slider, where
    // playLocalVideo reads it for its start position.
    if (cast->getCurrentDevice()) cast->setVideoPosition(value);
}

// ---- playback ----

void QXPPhotoViewerViewController::videoButtonClick(QXPPhotoView*) { playButtonClicked(nullptr); }

// Looks for the nearest source first: the library asset, then the item's local copy, then a file
// the download engine has, then the remote address for a photo. A cloud video with no file gets no
// address, and the call starts its download instead, so this is more than a lookup.
std::optional<NSURL> QXPPhotoViewerViewController::getMediaURLByIndex(int32_t index) {
    if (!dataSource_) return std::nullopt;
    auto photo = dataSource_->photoAtIndex(index);
    if (!photo) return std::nullopt;
    const int32_t type = photo->type();
    if (type == QXPPhotoTypeAssetsPhoto || type == QXPPhotoTypeAssetsVideo) {
        auto asset = photo->asset();
        if (!asset) return std::nullopt;
        auto representation = asset->defaultRepresentation();
        if (!representation) return std::nullopt;
        return NSURL::URLWithString(representation->url());
    }
    // A QXPPhotoTypePhotrail item ends here, with no address.
    if (type != QXPPhotoTypeCloudPhoto && type != QXPPhotoTypeCloudVideo) return std::nullopt;
    // Both are needed: a status of downloaded without a local address falls through to the engine.
    if (photo->downloadStatus() == QXPDownloadStatusDownloaded && photo->localURL()) return photo->localURL();
    // The engine knows files by the download object id, so the id is built from the item before
    // asking. This finds a finished file even when the item's own status does not say so.
    if (auto engine = dataSource_->downloadManager())
        if (auto file = engine->isFileDownloadedByObjectId(QXPPhotoHandler::setDownloadObjectId(*photo))) return file;
    if (type == QXPPhotoTypeCloudPhoto) return photo->remoteURL();
    // The empty result tells the caller that there is nothing to play yet. When the download ends,
    // onDownloadComplete starts the video if it is still current and not being shared.
    navigationItem()->setTitle(NSLocalizedString("STRING_DOWNLOADING", ""));
    if (auto manager = dataSource_->photoManager()) manager->makeAvailableOfflineForPhotos_setHighPriority({photo}, false);
    return std::nullopt;
}

void QXPPhotoViewerViewController::playLocalVideo() {
    auto photo = getCurrentPhoto();
    if (!photo) return;
    auto page = getCurrentPhotoView();
    // The status alone decides, for library videos as well. An item not downloaded goes back to
    // the photo status with its video button showing, and no download is requested here.
    if (photo->downloadStatus() == QXPDownloadStatusDownloaded) {
        setCurrentStatus(StatusVideo);
        if (page) page->playVideo_startPosition(getMediaURLByIndex(currentIndex_), getCurrentVideoPosition());
    } else {
        setCurrentStatus(StatusPhoto);
        if (page) page->showVideoButton();
    }
}

void QXPPhotoViewerViewController::playCastVideo() {
    if (auto page = getCurrentPhotoView()) page->hideVideoButton();
    // Hands over the item to start it, whereas resumePlayCastVideo goes on with what the cast
    // manager already holds.
    if (auto photo = getCurrentPhoto()) castManager()->playPhoto(photo);
}

void QXPPhotoViewerViewController::resumePlayCastVideo() {
    if (auto page = getCurrentPhotoView()) page->hideVideoButton();
    castManager()->resumePlay();
}

void QXPPhotoViewerViewController::pauseVideo() {
    // This test must come before pauseLocalVideo, which sets the status to StatusPhoto. It also
    // makes a second pause in a row do nothing, so the play type is not cleared twice.
    if (currentStatus_ != StatusVideo) return;
    pauseLocalVideo();
    pauseCastToVideo();
    QXPAppStatus::setCurrentPlayType(0);
}

void QXPPhotoViewerViewController::pauseLocalVideo() {
    setCurrentStatus(StatusPhoto);
    if (auto page = getCurrentPhotoView()) page->pauseVideo();
}

void QXPPhotoViewerViewController::pauseCastToVideo() { castManager()->pausePlay(); }

void QXPPhotoViewerViewController::stopCastToVideo() { castManager()->stopPlay(); }

void QXPPhotoViewerViewController::stopVideo() {
    auto photo = getCurrentPhoto();
    // Stopping applies to videos; a still picture's page and the current status are left alone.
    if (!photo || IsPhotoType(photo->type())) return;
    // With a cast device connected the status is kept, since only the page's own player is stopped
    // here and the cast goes on until stopCastToVideo.
    if (!castManager()->getCurrentDevice()) setCurrentStatus(StatusPhoto);
    if (auto page = getCurrentPhotoView()) {
        page->stopVideo();
        page->showVideoButton();
    }
}

// The notice is not read, so plugging in and pulling out both pause, and a cast is paused too. The
// toolbar is set up after the pause so that it is built from the new state.
void QXPPhotoViewerViewController::handleHeadPhonePlugChange(const NSNotification&) {
    pauseVideo();
    setupToolbar();
}

// ---- download gauge ----

void QXPPhotoViewerViewController::setupVideoDownloadView(int32_t downloadStatus) {
    // In these two states there is nothing to wait for: the gauge goes and the page under it is
    // shown again.
    if (downloadStatus == QXPDownloadStatusNone || downloadStatus == QXPDownloadStatusDownloaded) {
        removeVideoDownloadView();
        return;
    }
    // A status outside the four handled here leaves the gauge as it is.
    if (downloadStatus != QXPDownloadStatusWaiting && downloadStatus != QXPDownloadStatusDownloading) return;
    // Waiting starts from a fresh gauge, so no size text of an earlier download stays on it.
    // Downloading reuses the gauge, as it comes with every progress notice.
    if (downloadStatus == QXPDownloadStatusWaiting && downloadView_) {
        downloadView_->removeFromSuperview();
        downloadView_.reset();
    }
    if (!downloadView_) {
        downloadView_ = QXPDownloadView::init();
        if (!downloadView_) return;
        // The controller owns the gauge through downloadView_, so the gauge refers back weakly; a
        // strong reference would keep both alive forever.
        downloadView_->delegate = std::weak_ptr<QXPDownloadViewDelegate>(self());
        auto tap = std::make_shared<UITapGestureRecognizer>();
        tap->setNumberOfTapsRequired(1);
        tap->setDelegate(std::weak_ptr<UIGestureRecognizerDelegate>(self()));
        tap->addTarget_action(self(), &QXPPhotoViewerViewController::clickDownloadView);
        downloadView_->addGestureRecognizer(tap);
    }
    // The parent is compared first, so repeated progress does not add the same view again.
    if (scrollView_ && downloadView_->superview() != scrollView_) scrollView_->addSubview(downloadView_);
    // The frame is that of the current page inside the scroll view, so the gauge covers that page
    // and scrolls with it.
    downloadView_->setFrame(frameForPageAtIndex(currentIndex_));
    QXPSceneHandler::setupBackgroundImage_oritentation(downloadView_,
                                                       UIApplication::sharedApplication().statusBarOrientation());
    // The queued block must not keep the controller alive. By the time it runs, the gauge may also
    // be gone, and then the page must not be hidden, which is why both are tested.
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    dispatch_async(dispatch_get_main_queue(), [weak, downloadStatus] {
        auto me = weak.lock();
        if (!me || !me->downloadView_) return;
        auto gauge = me->downloadView_;
        auto photo = me->getCurrentPhoto();
        // The status is the one passed to the call, while the item and its progress are read when
        // the block runs.
        if (downloadStatus == QXPDownloadStatusWaiting) {
            if (auto l = gauge->title.lock()) l->setText(NSLocalizedString("STRING_WAITING_FOR_BEING_DOWNLOADED", ""));
            if (auto l = gauge->content.lock())
                l->setText(NSLocalizedString("STRING_WAITING_FOR_BEING_DOWNLOADED_CONTENT", ""));
            if (auto bar = gauge->progress.lock()) bar->setProgress(0);
        } else {
            if (auto l = gauge->title.lock()) l->setText(NSLocalizedString("STRING_DOWNLOADING", ""));
            if (auto l = gauge->content.lock()) l->setText(NSLocalizedString("STRING_THE_DOWNLOADING_WILL_KEPT", ""));
            const double percent = photo ? photo->downloadProgress() : 0;
            // The item counts to 100 and the bar to 1: 45 percent sets 0.45.
            if (auto bar = gauge->progress.lock()) bar->setProgress(static_cast<float>(percent / 100));
            if (auto l = gauge->progressTitle.lock(); l && photo) l->setText(ProgressText(percent, photo->fileSize()));
        }
        // The page stays hidden under the gauge until removeVideoDownloadView shows it again.
        if (auto page = me->getCurrentPhotoView()) page->setHidden(true);
    });
}

void QXPPhotoViewerViewController::removeVideoDownloadView() {
    // The page is shown even when no gauge exists, so this can be called at any time.
    if (auto page = getCurrentPhotoView()) page->setHidden(false);
    if (downloadView_) downloadView_->removeFromSuperview();
    downloadView_.reset();
}

// The gauge lies over the hidden page, so it takes over the tap that shows or hides the chrome.
void QXPPhotoViewerViewController::clickDownloadView(UIGestureRecognizer*) { toggleChromeDisplay(); }

void QXPPhotoViewerViewController::clickCancelButton() {
    auto photo = getCurrentPhoto();
    if (photo && dataSource_)
        if (auto manager = dataSource_->photoManager()) manager->cancelDownloadPhoto(photo);
    // An MPO picture had its page covered by the gauge as a video has, so its page is set up again
    // before the layout is updated.
    if (photo && photo->isMPO()) setCurrentDisplayIndex(currentIndex_);
    updateUILayout();
}

// ---- download notices ----

void QXPPhotoViewerViewController::onProgressUpdate(const NSNotification& note) {
    const auto n = QXPListDownloads::readDownloadNote(note);
    if (n.failed || n.derived) return;
    const double progress = note.userInfo()["progress"].doubleValue();
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    // Items and views are changed on the main queue. The item is looked up there too, in the list
    // that is current at that moment.
    dispatch_async(dispatch_get_main_queue(), [weak, n, progress] {
        auto me = weak.lock();
        if (!me) return;
        auto photo = FindItem(me->dataSource_, n);
        if (!photo) return;
        // Status and progress are stored before the test for the current item, so a page reached
        // later shows the right state.
        photo->setDownloadStatus(QXPDownloadStatusDownloading);
        // The item keeps whole percents: 37.5 is stored as 37.
        photo->setDownloadProgress(static_cast<int32_t>(progress));
        if (photo != me->getCurrentPhoto()) return;
        me->updateUILayout();
        auto page = me->getCurrentPhotoView();
        if (!page) return;
        // Videos and MPO pictures report in the gauge, other pictures in the loading alert.
        if (page->mediaType() == QXPViewerMediaTypeVideo || photo->isMPO()) {
            if (!me->scrollView_ || !me->downloadView_) return;
            if (auto bar = me->downloadView_->progress.lock()) bar->setProgress_animated(static_cast<float>(progress / 100), true);
            if (auto l = me->downloadView_->progressTitle.lock()) l->setText(ProgressText(progress, photo->fileSize()));
        } else {
            const double total = static_cast<double>(photo->fileSize());
            // This uses the stored whole percent: at 37.5 percent of 2000 bytes the alert gets
            // 740, while the gauge's text would be made from 750.
            QXPLoadingActivityAlert::setTextForSize_andTotalSize(photo->downloadProgress() * total / 100, total);
        }
    });
}

void QXPPhotoViewerViewController::onDownloadComplete(const NSNotification& note) {
    // The engine reports the id the item was queued under (object id and album id): the
    // item is the one of its request, or the one whose whole id it is.
    const auto n = QXPListDownloads::readDownloadNote(note);
    if (n.derived) return;
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    dispatch_async(dispatch_get_main_queue(), [weak, n] {
        auto me = weak.lock();
        if (!me) return;
        auto photo = FindItem(me->dataSource_, n);
        if (photo && !n.failed) {
            // Status and local address are set together, because getMediaURLByIndex wants both
            // before it returns the local copy.
            photo->setDownloadStatus(QXPDownloadStatusDownloaded);
            photo->setLocalURL(NSURL::URLWithString(NSString::fileURLOfPathOrFileURL(n.filePath)));
        }
        if (photo && n.failed) {
            // Nothing downloads it any more: it is shown as an item not on the device (the
            // title, the video gauge, the play button's and the menu's new request), not
            // as one still waiting or downloading. A copy kept before stays kept.
            const int32_t status = photo->downloadStatus();
            if (status == QXPDownloadStatusWaiting || status == QXPDownloadStatusDownloading) {
                photo->setDownloadStatus(QXPDownloadStatusNone);
                photo->setDownloadProgress(0);
            }
        }
        // Items that are not current have their state updated and no more. Past this point the
        // data source is known to exist, since the item was found in it.
        if (!photo || photo != me->getCurrentPhoto()) return;
        if (n.failed) {
            QXPLoadingActivityAlert::dismiss();
            // The flag is cleared once the error is shown, so further failures stay quiet until it
            // is set again.
            if (me->errorMessageDisplay_) {
                QXPErrorAlertHandler::showUnexpectedError();
                me->errorMessageDisplay_ = false;
            }
            if (me->shareMode_)
                if (auto manager = me->dataSource_->photoManager()) manager->cancelDownloadPhoto(photo);
            // A video the play button asked for will not play: the toolbar offers play
            // again, not the pause of a playback still to come.
            if (IsVideoType(photo->type()) && QXPAppStatus::currentPlayType() == 1 &&
                !me->castManager()->getCurrentDevice()) {
                QXPAppStatus::setCurrentPlayType(0);
                me->setupToolbar();
            }
            me->updateUILayout();
            return;
        }
        me->updateUILayout();
        if (auto page = me->getCurrentPhotoView()) {
            // A picture is loaded into its page even when it is about to be shared; a video starts
            // playing only outside share mode.
            if (page->mediaType() != QXPViewerMediaTypeVideo) {
                if (photo->isMPO())
                    me->loadFullScreenPhoto(me->currentIndex_);
                else
                    me->dataSource_->setFullScreenImage_view(photo, page);
            } else if (!me->shareMode_) {
                // The video status and the chrome are in place before the page is told to play.
                me->setCurrentStatus(StatusVideo);
                me->showChrome();
                page->clickVideoButton();
            }
        }
        QXPLoadingActivityAlert::dismiss();
        if (!me->shareMode_) return;
        // Cleared before the share sheet opens, so a later completion does not open it a second
        // time.
        me->shareMode_ = false;
        if (!QXPIsOSVersionAtLeast6()) {
            me->popupActionSheetForShare();
            return;
        }
        auto share = QXPShareManager::shareInstance();
        // On the iPad the sheet is tied to the share button; elsewhere it needs just the
        // controller.
        if (QXPIsPad())
            share->shareItems_onViewController_fromBarButtonItem_completion({photo}, me, me->barButtonShare_,
                                                                            [](bool) {});
        else
            share->shareItems_onViewController_completion({photo}, me, [](bool) {});
    });
}

void QXPPhotoViewerViewController::handleDownloadItems() {
    if (!dataSource_) return;
    // Downloads of other priorities are not cancelled here.
    if (auto engine = dataSource_->downloadManager()) engine->cancelAllDownloadsWithPriority(QDDownloadPriorityHigh);
    auto manager = dataSource_->photoManager();
    auto images = dataSource_->images();
    if (!manager || !images) return;
    // The block works on its own copy of the list, which keeps the items alive and is not affected
    // by later changes to the data source. It holds the manager but not the controller, so the
    // viewer can go away while the cache is being cleared.
    std::vector<QXPPhotoPtr> photos(images->begin(), images->end());
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0),
                   [manager, photos] { manager->removeFullScreenCache(photos); });
}
