// The viewer's slideshow and casting: play and pause, the slideshow page over the pages,
// the steps of the slideshow clock, the cast button, the cast manager's notifications and
// the cast indicator under the navigation bar.
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "foundation/UIDevice.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "ui/QXPErrorAlertHandler.h"

namespace {

// Decides how an item goes to the cast device: the three still-picture types are sent with
// playPhoto, while for other types the callers pause, resume or hand over a video with its
// position. A missing photo is compared as type 0.
bool isCastAsPhoto(const QXPPhotoPtr& photo) {
    const int32_t t = photo ? photo->type() : 0;
    return t == QXPPhotoTypeAssetsPhoto || t == QXPPhotoTypeCloudPhoto || t == QXPPhotoTypePhotrail;
}

}  // namespace

// A manager held in the member wins over the shared instance. The slideshow code goes through this
// accessor, so adding the observer, starting the timer and removing the observer reach the same
// manager as long as the member is unchanged.
std::shared_ptr<QXPSlideshowManager> QXPPhotoViewerViewController::slideshowManager() const {
    return slideshowManager_ ? slideshowManager_ : QXPSlideshowManager::shareInstance();
}

// Same rule as slideshowManager(): the member if set, otherwise the shared instance.
std::shared_ptr<QXPChromecastManager> QXPPhotoViewerViewController::castManager() const {
    return castManager_ ? castManager_ : QXPChromecastManager::shareInstance();
}

// ---------------------------------------------------------------------------------------
// Play and pause

void QXPPhotoViewerViewController::playButtonClicked(UIButton*) {
    // Playing forks on the current item. A photo starts the slideshow from its index; a video
    // plays on the cast device, else from the local copy, else its download is asked for.
    hidePopup();
    auto photo = getCurrentPhoto();
    if (!photo) return;
    const int32_t network = QXPGetNetworkStatus();
    // The network matters just for an item that is not yet downloaded; a downloaded one plays
    // offline. This test comes before the cancelling below, so a refused tap leaves running
    // downloads alone.
    if (photo->downloadStatus() != QXPDownloadStatusDownloaded && network != QXPNetworkStatusMobileAllowed &&
        network != QXPNetworkStatusWiFi) {
        QXPErrorAlertHandler::showYourConnectionIsLost();
        return;
    }
    if (operationQueue_) operationQueue_->cancelAllOperations();
    if (auto downloads = dataSource_ ? dataSource_->downloadManager() : nullptr) downloads->cancelAllDownloadsWithPriority(4);
    // Set before the slideshow starts: playSlideShow and nextSlideShowing end the slideshow when
    // this flag is false, so a skip over a video would otherwise stop it at once.
    isReplay_ = true;
    if (getMediaType(currentIndex_) == 0) {
        // Play type 2 stands for the slideshow, 1 for a video and 0 for nothing playing.
        // setupToolbar shows the pause button for a value other than 0, so the type is set before
        // the toolbar is rebuilt.
        QXPAppStatus::setCurrentPlayType(2);
        auto manager = slideshowManager();
        // dataSource_ needs no test here, because getCurrentPhoto() returned an item and it does
        // so just with a data source. The playlist is handed over before the index that points
        // into it.
        manager->setPlaylist(dataSource_->images());
        manager->setIndex(currentIndex_);
        startSlideShow();
    } else {
        QXPAppStatus::setCurrentPlayType(1);
        setCurrentStatus(StatusVideo);
        auto cast = castManager();
        if (cast->getCurrentDevice()) {
            setupToolbar();
            // A stream duration of 0 is taken as no video loaded on the device, so the cast starts
            // afresh; with a duration the loaded stream is resumed.
            if (cast->streamDuration() == 0) playCastVideo();
            else resumePlayCastVideo();
        } else if (photo->downloadStatus() == QXPDownloadStatusDownloaded) {
            playLocalVideo();
        } else {
            // The video is not on the device yet, so the status goes back to StatusPhoto. A
            // download that is waiting or running is left as it is; otherwise one is requested at
            // normal priority and the layout is refreshed to show its state.
            setCurrentStatus(StatusPhoto);
            const int32_t status = photo->downloadStatus();
            if (status == QXPDownloadStatusWaiting || status == QXPDownloadStatusDownloading) return;
            if (auto manager = actionPhotoManager()) manager->makeAvailableOfflineForPhotos_setHighPriority({photo}, false);
            updateUILayout();
        }
    }
    setupToolbar();
    showChrome();
}

void QXPPhotoViewerViewController::pauseBtnClicked(UIButton*) {
    // The branch reads the status before anything is stopped, because stopSlideShow() itself sets
    // it back to StatusPhoto.
    if (currentStatus_ == StatusVideo) {
        pauseVideo();
    } else if (currentStatus_ == StatusSlideshow) {
        stopSlideShow(true);
        stopChromecastSlideshow();
        slideshowManager()->setPlaylist(nullptr);
    }
    // Cleared here whatever the branch did: stopSlideShow() leaves the play type set for cast
    // states other than 0 and 1. It has to precede setupToolbar(), which picks play or pause from
    // it.
    QXPAppStatus::setCurrentPlayType(0);
    isNeedToCastFirstPhoto_ = false;
    updateUILayout();
    setupToolbar();
}

// ---------------------------------------------------------------------------------------
// Slideshow

void QXPPhotoViewerViewController::startSlideShow() {
    // The status comes first. stopSlideShow() returns at once in any other status, so the skip
    // inside playSlideShow could not end the slideshow, and the picture callbacks would drop their
    // pictures.
    setCurrentStatus(StatusSlideshow);
    // The slideshow page is made on first use and kept: stopSlideShow() takes it off the screen
    // but does not release it, so later starts reuse it.
    if (!slideshowView_) {
        CGRect b = view()->bounds();
        slideshowView_ = QXPPhotoView::initWithFrame_MediaType(CGRectMake(0, 0, b.size.width, b.size.height),
                                                               getMediaType(currentIndex_));
    }
    slideshowView_->turnOffZoom();
    slideshowView_->setScroller(self());
    slideshowView_->setIndex(currentIndex_);
    // Minimum and maximum are both 1.0, which leaves no range to zoom in while the slideshow runs.
    slideshowView_->setMinimumZoomScale(1.0);
    slideshowView_->setMaximumZoomScale(1.0);
    // The paging view is hidden while the slideshow page lies over it; stopSlideShow() shows it
    // again.
    if (scrollView_) scrollView_->setHidden(true);
    view()->addSubview(slideshowView_);
    updateUILayout();
    playSlideShow(currentIndex_);
    if (currentStatus_ != StatusSlideshow) return;  // the start skip ended it
    auto cast = castManager();
    // With a device connected the slideshow starts there too. The current photo is sent separately
    // just when isNeedToCastFirstPhoto_ asks for it, and pausing clears that flag.
    if (cast->getCurrentDevice()) {
        cast->startPlaySlideShow();
        if (isNeedToCastFirstPhoto_) cast->playPhoto(getCurrentPhoto());
    }
    // Registered last, after the return above: a slideshow that ended during the skip has already
    // removed its observer, and registering now would leave the viewer listening to the clock with
    // no slideshow on screen.
    slideshowManager()->addObserver(self());
}

void QXPPhotoViewerViewController::playSlideShow(int32_t index) {
    // The search runs towards lower indexes and wraps from 0 to the last item. With 5 items,
    // starting at 1, and videos at 1 and 0, currentIndex_ goes 1, 0, -1, is wrapped to 4, and item
    // 4 is played.
    const int32_t count = dataSource_ ? dataSource_->numberOfPhotos() : 0;
    // A multi-picture item needs its own test, because getMediaType() counts it as a photo. The
    // test looks at the current item, which is the same as item i: both callers pass currentIndex_
    // and the loop keeps index equal to it.
    auto passedOver = [this](int32_t i) {
        auto photo = dataSource_->photoAtIndex(i);
        auto current = getCurrentPhoto();
        return !photo || getMediaType(i) == 1 || (current && current->isMPO());
    };
    // Each item is looked at once at most: a list without a photo to show ends the
    // slideshow after one pass.
    int32_t examined = 0;
    while (count > 0 && passedOver(index)) {
        // With a single video in the list examined reaches 1, which equals count, so the slideshow
        // ends instead of looping on the same item.
        if (++examined >= count) {
            stopSlideShow(true);
            return;
        }
        currentIndex_ = currentIndex_ - 1;
        if (!checkNetworkStatus() || !isReplay_) {
            stopSlideShow(true);
            return;
        }
        if (currentIndex_ < 0 || currentIndex_ >= count) currentIndex_ = count - 1;
        updateUILayout();
        index = currentIndex_;
    }
    // An empty list skips the loop, whose condition needs count above 0, and ends the slideshow
    // here.
    if (count <= 0) {
        stopSlideShow(true);
        return;
    }
    playPhoto(index);
}

void QXPPhotoViewerViewController::nextSlideShowing() {
    // Checked again at each step, since the connection can go while a slideshow runs.
    // checkNetworkStatus() shows the alert itself, so this just has to stop.
    if (!checkNetworkStatus() || !isReplay_) {
        stopSlideShow(true);
        return;
    }
    const int32_t count = dataSource_ ? dataSource_->numberOfPhotos() : 0;
    // An index below 0 wraps to the last item. With an empty list it becomes -1 again, and
    // playSlideShow then stops because count is 0.
    if (currentIndex_ < 0) currentIndex_ = count - 1;
    playSlideShow(currentIndex_);
    updateUILayout();
}

// Shows the item at currentIndex_; the parameter is ignored, so callers must have set
// currentIndex_ first. This is the path for the first picture, while later steps come through
// timesup() and playPhoto2_setIndex().
void QXPPhotoViewerViewController::playPhoto(int32_t) {
    if (!slideshowView_ || !dataSource_) return;
    slideshowView_->setIndex(currentIndex_);
    // The picture can arrive after the viewer is gone. The weak pointer keeps the request from
    // holding the viewer alive and turns a late answer into nothing.
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    dataSource_->imageAtIndex_photoView_usingBlock(
        currentIndex_, slideshowView_, [weak](int32_t code, QXPPhotoPtr photo, std::shared_ptr<NSObject> picture) {
            auto image = std::dynamic_pointer_cast<UIImage>(picture);
            dispatch_async(dispatch_get_main_queue(), [weak, code, photo, image] {
                auto v = weak.lock();
                // The code sent with the request is the item's index. If the slideshow ended or
                // moved on meanwhile, say request 4 answered when the index is already 3, the
                // picture is stale and is dropped.
                if (!v || v->currentStatus() != StatusSlideshow || code != v->currentIndex()) return;
                // A failed load and an object that is not a UIImage both end up here as null,
                // because of the dynamic cast above. Either one ends the slideshow with an error.
                if (!image) {
                    v->stopSlideShow(true);
                    QXPErrorAlertHandler::showUnexpectedError();
                    return;
                }
                v->setSlideShowImageAndCheckNextIndex_setIndex_sourceQXPPhoto(
                    v->getCorrectRotationByType_sourceImage(photo, image), code, photo);
                // The timer starts after the picture has been set, so loading time does not eat
                // into the time the picture is shown.
                v->slideshowManager()->startTimerOnce();
            });
        });
}

void QXPPhotoViewerViewController::timesup(const NSDictionary& step) {
    // The slideshow manager calls this with the next index and photo in the dictionary.
    // currentIndex_ moves before the transition starts, so the refresh queued below already
    // describes the new item.
    const int32_t index = step.objectForKey(QXPSlideshowIndex).intValue();
    auto photo = step.objectForKey(QXPSlideshowPhoto).objectAs<QXPPhoto>();
    currentIndex_ = index;
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    UIView::transitionWithView_duration_options_animations_completion(
        view(), 1.0, UIViewAnimationOptionTransitionCrossDissolve,
        [weak, photo, index] {
            auto v = weak.lock();
            if (!v) return;
            v->playPhoto2_setIndex(photo, index);
            // Queued rather than called directly, so the bars are laid out on a later turn of the
            // main queue, outside the animation block of the cross-dissolve.
            dispatch_async(dispatch_get_main_queue(), [weak] {
                if (auto again = weak.lock()) again->updateUILayout();
            });
        },
        nullptr);
}

void QXPPhotoViewerViewController::playPhoto2_setIndex(const QXPPhotoPtr& photo, int32_t index) {
    // Unlike playPhoto, this takes the photo from the clock's step instead of looking it up by
    // index, and checks just the status when the picture arrives.
    if (!dataSource_ || !slideshowView_ || !photo) return;
    slideshowView_->setIndex(index);
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    dataSource_->imageAtIndex2_photoView_usingBlock(
        photo, slideshowView_, [weak, index](int32_t, QXPPhotoPtr shown, std::shared_ptr<NSObject> picture) {
            auto image = std::dynamic_pointer_cast<UIImage>(picture);
            dispatch_async(dispatch_get_main_queue(), [weak, index, shown, image] {
                auto v = weak.lock();
                if (!v || v->currentStatus() != StatusSlideshow) return;
                if (!image) {
                    v->stopSlideShow(true);
                    QXPErrorAlertHandler::showUnexpectedError();
                    return;
                }
                v->setSlideShowImageAndCheckNextIndex_setIndex_sourceQXPPhoto(
                    v->getCorrectRotationByType_sourceImage(shown, image), index, shown);
                // Reports the step as finished once the picture is up. The first picture calls
                // startTimerOnce() at this point instead.
                v->slideshowManager()->observerActionIsDone(v.get());
            });
        });
}

void QXPPhotoViewerViewController::setSlideShowImageAndCheckNextIndex_setIndex_sourceQXPPhoto(const UIImagePtr& image,
                                                                                              int32_t index,
                                                                                              const QXPPhotoPtr& photo) {
    if (!image || !slideshowView_) return;
    // The slideshow page is set as a photo page whatever the item was. The same picture goes to
    // the second screen as well, except for the two video types.
    slideshowView_->setImage_MediaType(image, 0);
    const int32_t type = photo ? photo->type() : 0;
    if (type != QXPPhotoTypeAssetsVideo && type != QXPPhotoTypeCloudVideo) setAirplayContent_setImage(index, image);
}

void QXPPhotoViewerViewController::stopSlideShow(bool scrollToCurrent) {
    // This test makes the call harmless when no slideshow runs, so didClickChromecastButton and
    // viewWillDisappear can call it without asking first.
    if (currentStatus_ != StatusSlideshow) return;
    stopSlideShowTimer();
    const int castStatus = castManager()->castStatus();
    // In other cast states the play type is left as it is; pauseBtnClicked clears it by itself
    // after this call.
    if (castStatus == 0 || castStatus == 1) QXPAppStatus::setCurrentPlayType(0);
    // From here on, picture callbacks still in flight see a different status and drop their
    // pictures.
    setCurrentStatus(StatusPhoto);
    // During the slideshow currentIndex_ moved while the pages behind stayed put, so they are
    // brought to the current item. viewWillDisappear passes false, as the pages are leaving the
    // screen.
    if (scrollToCurrent) {
        setCurrentDisplayIndex(currentIndex_);
        scrollToIndex(currentIndex_);
    }
    if (scrollView_) scrollView_->setHidden(false);
    if (slideshowView_) slideshowView_->removeFromSuperview();
    setupToolbar();
    startChromeDisplayTimer();
}

bool QXPPhotoViewerViewController::isSlideShowing() const { return currentStatus_ == StatusSlideshow; }

void QXPPhotoViewerViewController::stopSlideShowTimer() { slideshowManager()->removeObserver(this); }

void QXPPhotoViewerViewController::stopChromecastSlideshow() {
    // Leaves the device alone when none is connected.
    auto cast = castManager();
    if (cast->getCurrentDevice()) cast->stopPlaySlideShow();
}

void QXPPhotoViewerViewController::videoPlaybackCompleted() {
    // With a device connected the play type is not touched here.
    if (!castManager()->getCurrentDevice()) QXPAppStatus::setCurrentPlayType(0);
    if (seekBarView_)
        if (auto slider = seekBarView_->seekBar.lock()) slider->setValue_animated(0, false);
    // The toolbar's button follows the play type, now 0: play again, not pause. The
    // screen's view is never made first responder here, so a rebuild gated on that would
    // leave the pause button over an ended video; the screen being shown is what counts.
    if (isViewLoaded() && view()->window()) setupToolbar();
}

// ---------------------------------------------------------------------------------------
// Casting

void QXPPhotoViewerViewController::didClickChromecastButton() {
    // Local playback and the slideshow are stopped before the device list opens. The chrome timer
    // is cancelled so that the bars stay up while the sheet is open; on the tablet the sheet
    // points at a bar item.
    pauseVideo();
    setupToolbar();
    stopSlideShow(true);
    hidePopup();
    cancelChromeDisplayTimer();
    auto sheet = castManager()->getChromecastDevicesListActionSheet();
    if (!sheet) return;
    sheet->setDelegate(self());
    if (QXPIsPad()) {
        // The item is read from the member at this moment because setupToolbar() makes a new one
        // when it runs, and the calls above have just run it.
        sheet->showFromBarButtonItem_animated(barButtonChromecast_, true);
    } else {
        // On the phone the sheet is shown in the tab bar controller's view when there is one, else
        // in the viewer's own view.
        auto parent = parentViewController();
        auto tabs = parent ? parent->tabBarController() : nullptr;
        sheet->showInView(tabs ? tabs->view() : view());
    }
    menuActionSheet_ = sheet;
}

void QXPPhotoViewerViewController::handleChromecastDeviceChange(const NSNotification& note) {
    // Just the presence of the key counts, not its value. It is read before the hop to the main
    // queue, so the block need not hold the notification.
    const bool connecting = note.userInfo().contains("connecting");
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    dispatch_async(dispatch_get_main_queue(), [weak, connecting] {
        auto v = weak.lock();
        if (!v) return;
        if (connecting) {
            v->pauseVideo();
            return;
        }
        auto cast = v->castManager();
        v->setCurrentCastDevice(cast->getCurrentDevice());
        auto photo = v->getCurrentPhoto();
        if (v->currentCastDevice()) {
            v->cancelChromeDisplayTimer();
            // A still picture goes to the new device at once. A video is paused here and handed
            // over at its local position just if it was playing, which play type 1 tells.
            if (isCastAsPhoto(photo)) {
                cast->playPhoto(photo);
            } else {
                v->pauseLocalVideo();
                if (QXPAppStatus::currentPlayType() == 1) cast->playPhoto_setPosition(photo, v->getCurrentVideoPosition());
            }
        } else {
            v->startChromeDisplayTimer();
            if (photo && !isCastAsPhoto(photo)) {
                // The device is gone while a video was playing: the seek bar takes the stream's
                // last position before local playback starts, the reverse of the handover above.
                if (QXPAppStatus::currentPlayType() == 1) {
                    v->setSeekBarCurrentTime(static_cast<float>(cast->streamPosition()));
                    v->playLocalVideo();
                }
                v->pauseCastToVideo();
            }
        }
        v->updateUILayout();
        v->setupToolbar();
    });
}

void QXPPhotoViewerViewController::handleChromecastConnectStatusChange(const NSNotification&) {
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    // The interface is touched on the main queue, whatever thread posts the notification.
    dispatch_async(dispatch_get_main_queue(), [weak] {
        if (auto v = weak.lock()) {
            v->updateUILayout();
            v->setupToolbar();
        }
    });
}

void QXPPhotoViewerViewController::handleChromecastStreamPositionChanged(const NSNotification&) {
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    dispatch_async(dispatch_get_main_queue(), [weak] {
        auto v = weak.lock();
        if (!v) return;
        auto cast = v->castManager();
        // The duration is set before the position, so the position is applied to a bar that
        // already has the stream's length.
        v->setDuration(static_cast<int32_t>(cast->streamDuration()));
        v->setSeekBarCurrentTime(static_cast<float>(cast->streamPosition()));
    });
}

void QXPPhotoViewerViewController::handleChromecastStreamStatusChange(const NSNotification&) {
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    dispatch_async(dispatch_get_main_queue(), [weak] {
        auto v = weak.lock();
        if (!v) return;
        auto cast = v->castManager();
        auto list = v->dataSource() ? v->dataSource()->images() : nullptr;
        const int32_t i = v->currentIndex();
        // The index is checked against the list as it is when the block runs, since the list may
        // have changed after the notification was posted.
        QXPPhotoPtr photo = list && i >= 0 && static_cast<size_t>(i) < list->size() ? (*list)[i] : nullptr;
        auto playing = cast->getNowPlayPhoto();
        // The page changes just when the device plays the very video on screen; news about another
        // item leaves it alone, though the toolbar is rebuilt either way.
        if (photo && !isCastAsPhoto(photo) && playing && photo->isEqual(*playing)) {
            // A playback status other than 0 means the device is busy with this video, so the
            // page's play button is hidden; at 0 the video is stopped here too.
            if (cast->playbackStatus() != 0) {
                if (auto page = v->getCurrentPhotoView()) page->hideVideoButton();
            } else {
                v->stopVideo();
            }
        }
        v->setupToolbar();
    });
}

void QXPPhotoViewerViewController::setupChromecastIndicator() {
    auto nav = navigationController();
    if (!nav) return;
    auto bar = nav->navigationBar();
    // The indicator is fetched and added to the bar once, then later calls just place it again,
    // which is how it follows a changed bar size.
    if (!chromecastToIndicator_) {
        chromecastToIndicator_ = castManager()->getIndicatorView();
        if (!chromecastToIndicator_) return;
        bar->addSubview(chromecastToIndicator_);
    }
    CGRect f = chromecastToIndicator_->frame();
    const CGRect b = bar->frame();
    // The indicator is a subview of the bar, so y equal to the bar's height puts it right under
    // the bar. On the tablet it keeps its width and is centred: a bar of 1024 and an indicator of
    // 300 give x = 362. On the phone it takes the bar's width, cut to a whole number.
    f.origin.y = static_cast<CGFloat>(static_cast<int>(b.size.height));
    if (QXPIsPad()) f.origin.x = (b.size.width - f.size.width) * 0.5;
    else f.size.width = static_cast<CGFloat>(static_cast<int>(b.size.width));
    chromecastToIndicator_->setFrame(f);
}

void QXPPhotoViewerViewController::removeChromecastIndicator() {
    if (chromecastToIndicator_) chromecastToIndicator_->removeFromSuperview();
    // Dropping the pointer makes the next setup ask the cast manager again and add the view to the
    // bar of that time.
    chromecastToIndicator_.reset();
}

void QXPPhotoViewerViewController::hideChromecastIndicator() {
    removeChromecastIndicator();
    // With the indicator gone the bars may fade again. Callers that do not want a timer must
    // cancel it after this call, as viewWillDisappear does.
    startChromeDisplayTimer();
}

void QXPPhotoViewerViewController::showChromecastIndicator() {
    setupChromecastIndicator();
    showChrome();
    // Cancelled last, so the bars stay up as long as the indicator hangs under the navigation bar.
    cancelChromeDisplayTimer();
}

void QXPPhotoViewerViewController::handleDisplayChromecastIndicator() {
    currentCastDevice_ = castManager()->getCurrentDevice();
    // Without a device every bar shows at once; bars already on screen stay as they are
    // (no fade timer starts for them).
    if (!currentCastDevice_ && navigationBarHidden()) hideAllBars_setDuration(false, 0);
    // Shows or removes the indicator according to the device, besides refreshing the current
    // item's bars.
    updateUILayout();
}
