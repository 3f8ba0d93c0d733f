// The viewer's paging, page loading, chrome and rotation.
//
// Pages: only the current item and its two neighbours have one. A page shows its
// thumbnail first (asked from "viewer.queue") and, for a still item, its full-screen
// picture after (the one-at-a-time operation queue, current item first). Late answers
// stay off the wrong page: the queued work of an earlier page change is cancelled, an
// answer is applied only to a slot that still holds a page, and only an answer for the
// item current when it arrives raises the alert, feeds the external screen or casts.
#include <algorithm>
#include <cmath>

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "foundation/UIDevice.h"
#include "output/QXPChromecastManager.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPPhotoManager.h"
#include "photos/QXPResizeOperation.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "screens_shared.h"
#include "ui/QXPErrorAlertHandler.h"
#include "uikit/UIKit.h"

using qx_screens::IsVideoType;

namespace {

constexpr CGFloat kPageGap = 5;           // on each side of a page inside its slot
constexpr double kChromeHideDelay = 5.0;  // seconds the bars stay after they came back
constexpr double kChromeFade = 0.4;

bool IsStillType(int32_t type) {
    return type == QXPPhotoTypeAssetsPhoto || type == QXPPhotoTypeCloudPhoto || type == QXPPhotoTypePhotrail;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Geometry

void QXPPhotoViewerViewController::setupScrollView() {
    auto s = std::make_shared<UIScrollView>(frameForPagingScrollView());
    s->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight |
                           UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleRightMargin |
                           UIViewAutoresizingFlexibleTopMargin | UIViewAutoresizingFlexibleBottomMargin);
    s->setDelegate(std::static_pointer_cast<UIScrollViewDelegate>(self()));
    s->setMultipleTouchEnabled(true);
    s->setScrollEnabled(true);
    s->setDirectionalLockEnabled(true);
    s->setCanCancelContentTouches(true);
    s->setDelaysContentTouches(true);
    s->setClipsToBounds(true);
    s->setAlwaysBounceHorizontal(true);
    s->setBackgroundColor(UIColor::blackColor());
    s->setAutoresizesSubviews(true);
    s->setPagingEnabled(true);
    s->setShowsVerticalScrollIndicator(false);
    s->setShowsHorizontalScrollIndicator(false);
    view()->addSubview(s);
    scrollView_ = s;
}

CGRect QXPPhotoViewerViewController::frameForPagingScrollView() const {
    // The root view covers the screen in the interface orientation of the moment (the
    // screen itself stays portrait here while the root view turns).
    CGRect frame = isViewLoaded() ? const_cast<QXPPhotoViewerViewController*>(this)->view()->bounds()
                                  : UIScreen::mainScreen()->bounds();
    frame.origin.x -= kPageGap;
    frame.origin.y = 0;
    frame.size.width += 2 * kPageGap;
    return frame;
}

CGRect QXPPhotoViewerViewController::frameForPageAtIndex(int32_t index) const {
    CGRect bounds = scrollView_ ? scrollView_->bounds() : frameForPagingScrollView();
    const CGFloat w = bounds.size.width;
    const int32_t position = getPositionIndex(index);
    return CGRectMake(w * position + kPageGap, bounds.origin.y, w - 2 * kPageGap, bounds.size.height);
}

void QXPPhotoViewerViewController::setupScrollViewContentSize() {
    if (!scrollView_) return;
    const int32_t count = dataSource_ ? dataSource_->numberOfPhotos() : 0;
    // The paging view is fitted to the root view first: resizing with every margin
    // flexible would share a change of the root view between the paging view and its
    // negative margins, and the pages would stand off the screen's centre.
    scrollView_->setFrame(frameForPagingScrollView());
    CGRect frame = scrollView_->frame();
    scrollView_->setContentSize(CGSizeMake(frame.size.width * std::max(count, 1), frame.size.height));
}

int32_t QXPPhotoViewerViewController::getPositionIndex(int32_t indexOrPosition) const {
    const int32_t count = dataSource_ ? dataSource_->numberOfPhotos() : 0;
    if (count <= 0) return 0;
    // Kept inside the list: an offset pulled past either end (or any index outside the
    // list) maps to the first or last item, never to a slot that does not exist.
    return std::clamp(count - 1 - indexOrPosition, 0, count - 1);
}

void QXPPhotoViewerViewController::scrollToIndex(int32_t index) {
    if (!scrollView_) return;
    CGRect frame = scrollView_->frame();
    const CGFloat w = frame.size.width;
    scrollView_->scrollRectToVisible_animated(CGRectMake(w * getPositionIndex(index), 0, w, frame.size.height), false);
}

// ---------------------------------------------------------------------------------------
// Page loading

void QXPPhotoViewerViewController::setCurrentDisplayIndex(int32_t index) {
    QXPAppStatus::setCurrentPlayType(0);
    currentIndex_ = index;
    errorMessageDisplay_ = true;

    // The previous item's multi-picture state goes.
    motionmanager_.reset();
    if (mpoSlider_) mpoSlider_->removeFromSuperview();
    mpoSlider_.reset();
    removeMPOIndicator();
    if (focusIndicator_) focusIndicator_->removeFromSuperview();
    focusIndicator_.reset();
    mpo_.reset();

    loadThumbnail(index);
    loadThumbnail(index + 1);
    loadThumbnail(index - 1);

    QXPPhotoPtr photo = getCurrentPhoto();
    if (photo && photo->isMPO() && photo->downloadStatus() != QXPDownloadStatusDownloaded) showLoadDataView();
    if (photo && IsStillType(photo->type())) loadFullScreenPhoto(index);

    for (int32_t i = 0; i < static_cast<int32_t>(photoViews_.size()); ++i) {
        if (i < index - 1 || i > index + 1) unloadPhoto(i);
    }
}

void QXPPhotoViewerViewController::loadThumbnail(int32_t index) {
    if (!dataSource_ || index < 0 || index >= dataSource_->numberOfPhotos() ||
        index >= static_cast<int32_t>(photoViews_.size()))
        return;
    QXPPhotoPtr photo = dataSource_->photoAtIndex(index);
    if (index == currentIndex_) checkAirPlayScreen(photo && IsVideoType(photo->type()));

    if (QXPPhotoViewPtr page = photoViews_[static_cast<size_t>(index)]) {
        page->turnOffZoom();
        if ((index == currentIndex_ + 1 || index == currentIndex_ - 1) && page->mediaType() == QXPViewerMediaTypeVideo) {
            auto player = page->moviePlayerViewController();
            if (player && player->playbackState() != MPMoviePlaybackStateStopped) player->stop();
        }
        if (isCheckedAirPlay_) {
            std::weak_ptr<QXPPhotoViewerViewController> weak = self();
            const int32_t current = currentIndex_;
            dataSource_->imageAtIndex_photoView_usingBlock(
                current, nullptr, [weak, current](int32_t, QXPPhotoPtr item, std::shared_ptr<NSObject> image) {
                    auto viewer = weak.lock();
                    if (!viewer || !item || IsVideoType(item->type())) return;
                    viewer->setAirplayContent_setImage(current, std::dynamic_pointer_cast<UIImage>(image));
                });
        }
        return;
    }

    auto page = QXPPhotoView::initWithFrame_MediaType(frameForPageAtIndex(index), getMediaType(index));
    page->setInteractiveDelegate(std::static_pointer_cast<PhotoViewInteractiveDelegate>(self()));
    page->setScroller(self());
    page->setIndex(index);
    page->setBackgroundColor(UIColor::clearColor());
    scrollView_->addSubview(page);
    photoViews_[static_cast<size_t>(index)] = page;

    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    dispatch_async(viewerQueue_ ? viewerQueue_ : dispatch_get_main_queue(), [weak, page, photo, index] {
        QXPPhotoManager::defaultPhotoManager()->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(
            photo, true, false, index, [weak, page, index](int32_t, UIImagePtr thumbnail) {
                dispatch_async(dispatch_get_main_queue(), [weak, page, index, thumbnail] {
                    auto viewer = weak.lock();
                    if (!viewer || !viewer->dataSource_) return;
                    // A thumbnail later than the full-screen picture (which enabled the
                    // page's zoom when it came) would replace the sharp picture with a
                    // blurred one: it is dropped.
                    if (page->responseTouchEvent()) return;
                    // The item is read again: the list may have changed meanwhile.
                    QXPPhotoPtr item = viewer->dataSource_->photoAtIndex(index);
                    const int32_t rotation = item ? item->rotation() : 0;
                    page->setImage_MediaType(getRotateImage_rotation(thumbnail, rotation), viewer->getMediaType(index));
                });
            });
    });
}

void QXPPhotoViewerViewController::loadFullScreenPhoto(int32_t index) {
    if (!dataSource_ || index < 0 || index >= dataSource_->numberOfPhotos()) return;
    // Work of an earlier page change that has not started never runs.
    operationQueue_->cancelAllOperations();

    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    const int32_t requested = index;
    QXPResizeCallback deliver = [weak, requested](int32_t i, QXPPhotoPtr photo, std::shared_ptr<NSObject> result) {
        auto viewer = weak.lock();
        if (!viewer) return;
        auto mpo = std::dynamic_pointer_cast<QXPMultiPictureObject>(result);
        auto image = std::dynamic_pointer_cast<UIImage>(result);
        // Made upright here, on the delivering thread; applied on the main queue, where
        // the slot is looked up. The viewer goes with the block, so it is let go there.
        UIImagePtr turned = image && photo ? viewer->getCorrectRotationByType_sourceImage(photo, image) : nullptr;
        const bool hadImage = image != nullptr;
        dispatch_async(dispatch_get_main_queue(), [viewer, i, photo, mpo, hadImage, turned, requested] {
            viewer->applyFullScreenResult(i, photo, mpo, hadImage, turned, requested);
        });
    };
    for (int32_t i : {index, index - 1, index + 1}) {
        QXPPhotoPtr photo = i >= 0 && i < dataSource_->numberOfPhotos() ? dataSource_->photoAtIndex(i) : nullptr;
        operationQueue_->addOperation(
            QXPResizeOperation::initObject_setPhoto_delegate_setCallback(i, photo, nullptr, deliver));
    }
}

void QXPPhotoViewerViewController::applyFullScreenResult(int32_t i, const QXPPhotoPtr& photo,
                                                         const std::shared_ptr<QXPMultiPictureObject>& mpo,
                                                         bool hadImage, const UIImagePtr& turned, int32_t requested) {
    QXPPhotoViewPtr page = i >= 0 && i < static_cast<int32_t>(photoViews_.size()) ? photoViews_[static_cast<size_t>(i)]
                                                                                  : nullptr;
    if (mpo) {
        if (i != currentIndex_ || !page) {
            QXPAppLog("multi-picture result for index %d dropped", i);
            return;
        }
        setLoadMPOtoPhotoView_toPhotoView(mpo, page);
        dismissLoadDataView();
        castManager()->playPhoto(photo);
        return;
    }
    if (!hadImage || !photo) {
        if (i != currentIndex_) return;
        QXPAppLog("no full-screen picture for the current index %d", i);
        // A multi-picture file that could not be had ends its wait: its spinner would turn
        // for ever over a page that gets nothing more.
        if (photo && photo->isMPO()) dismissLoadDataView();
        return;
    }
    // After a further page change only the new current item and its neighbours still
    // have a page: an answer for any other slot is dropped here.
    if (!page) return;
    const bool video = IsVideoType(photo->type());
    if (turned) {
        const bool castingVideo = castManager()->castStatus() == 2;
        page->setImage_MediaType(turned, castingVideo ? QXPViewerMediaTypePhoto : getMediaType(i));
    } else {
        QXPAppLog("can't get the images");
        if (!video && i == currentIndex_) QXPErrorAlertHandler::showUnexpectedError();
    }
    if (i == currentIndex_ && !video) {
        setAirplayContent_setImage(requested, turned);
        castManager()->playPhoto(photo);
        // A multi-picture file that held one ordinary picture ends its wait here.
        if (photo->isMPO()) dismissLoadDataView();
    }
    page->setResponseTouchEvent(true);
    page->unlockZoom();
}

void QXPPhotoViewerViewController::unloadPhoto(int32_t index) {
    if (!dataSource_ || index < 0 || index >= dataSource_->numberOfPhotos() ||
        index >= static_cast<int32_t>(photoViews_.size()))
        return;
    auto& slot = photoViews_[static_cast<size_t>(index)];
    if (!slot) return;
    slot->removeFromSuperview();
    slot.reset();
}

UIImagePtr QXPPhotoViewerViewController::getCorrectRotationByType_sourceImage(const QXPPhotoPtr& photo,
                                                                             const UIImagePtr& image) {
    if (!photo) return image;
    int32_t orientation = photo->rotation();
    UIImagePtr picture = image;
    const bool photrail = photo->type() == QXPPhotoTypePhotrail;
    if (photo->isMPO()) {
        // The file's first picture as stored: a library photo has no file (its local URL
        // is the library's address), so its bytes come through its asset.
        auto url = photo->localURL();
        if (url && url->isFileURL()) {
            picture = UIImage::imageWithContentsOfFile(url->path());
        } else {
            auto asset = photo->asset();
            auto representation = asset ? asset->defaultRepresentation() : nullptr;
            NSError error;
            auto bytes = representation ? representation->dataWithCap(&error) : std::nullopt;
            picture = bytes ? UIImage::imageWithData(NSData{std::move(*bytes)}) : nullptr;
        }
        if (!picture) return nullptr;
        if (!photrail) {
            picture = scaleAndRotateImage_withOrientation(picture, picture->imageOrientation());
        } else {
            orientation = QXPPhotoHandler::mappingPhotrailPhotoOrientation_qxpPhoto(picture->imageOrientation(), *photo);
        }
    } else if (photrail) {
        if (!picture) return nullptr;
        orientation = QXPPhotoHandler::mappingPhotrailPhotoOrientation_qxpPhoto(picture->imageOrientation(), *photo);
    } else if (photo->type() == QXPPhotoTypeAssetsPhoto || photo->type() == QXPPhotoTypeAssetsVideo) {
        if (!picture) return nullptr;
        picture = scaleAndRotateImage_withOrientation(picture, picture->imageOrientation());
    }
    if (!picture) return nullptr;
    return scaleAndRotateImage_withOrientation(picture, orientation);
}

UIImagePtr QXPPhotoViewerViewController::getRotateImage_rotation(const UIImagePtr& image, int32_t rotation) {
    if (!image) return nullptr;
    return UIImage::imageWithCGImage_scale_orientation(image->CGImage(), 1.0, rotation);
}

// ---------------------------------------------------------------------------------------
// Swiping

void QXPPhotoViewerViewController::scrollViewDidScroll(UIScrollView* s) {
    if (!scrollView_ || s != scrollView_.get() || !scrollView_->isScrollEnabled()) return;
    const CGFloat w = scrollView_->frame().size.width;
    if (w <= 0) return;
    const CGFloat x = scrollView_->contentOffset().x;
    // The page whose middle has been passed; getPositionIndex keeps it inside the list.
    const int32_t position = static_cast<int32_t>(std::floor((x - 0.5 * w) / w)) + 1;
    const int32_t index = getPositionIndex(position);
    if (index == currentIndex_) return;
    QXPPhotoPtr leaving = getCurrentPhoto();
    if (!leaving || !IsStillType(leaving->type())) stopCastToVideo();
    setCurrentDisplayIndex(index);
    updateUILayout();
    if (!navigationBarHidden()) setupToolbar();
}

// ---------------------------------------------------------------------------------------
// Chrome

void QXPPhotoViewerViewController::toggleChromeDisplay() { toggleChrome(!navigationBarHidden()); }

void QXPPhotoViewerViewController::toggleChrome(bool hide) {
    // While a cast device is chosen the bars stay.
    if (castManager()->getCurrentDevice()) hide = false;
    hideChrome_setDuration(hide, kChromeFade);
}

void QXPPhotoViewerViewController::hideChrome_setDuration(bool hide, double duration) {
    if (navigationBarHidden() == hide) return;
    cancelChromeDisplayTimer();
    hideAllBars_setDuration(hide, duration);
}

void QXPPhotoViewerViewController::hideAllBars_setDuration(bool hide, double duration) {
    UIApplication::sharedApplication().setStatusBarHidden_withAnimation(hide, UIStatusBarAnimationFade);
    auto nav = navigationController();
    const bool pad = QXPIsPad();
    if (!hide) {
        if (nav) nav->setNavigationBarHidden_animated(false, false);
        if (thumbnailListBackgroundImageView_) thumbnailListBackgroundImageView_->setHidden(false);
        if (thumbnailListTableViewOnIPad_) thumbnailListTableViewOnIPad_->setHidden(false);
        if (seekBarView_) seekBarView_->setHidden(false);
    }
    const CGFloat alpha = hide ? 0 : 1;
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    UIView::animateWithDuration_animations_completion(
        duration,
        [weak, alpha, pad] {
            auto v = weak.lock();
            if (!v) return;
            if (auto n = v->navigationController()) {
                if (!pad) n->toolbar()->setAlpha(alpha);
                n->navigationBar()->setAlpha(alpha);
            }
            if (v->thumbnailListBackgroundImageView_) v->thumbnailListBackgroundImageView_->setAlpha(alpha);
            if (v->thumbnailListTableViewOnIPad_) v->thumbnailListTableViewOnIPad_->setAlpha(alpha);
            if (v->seekBarView_) v->seekBarView_->setAlpha(alpha);
        },
        [weak, hide, pad](bool) {
            auto v = weak.lock();
            if (!v) return;
            auto n = v->navigationController();
            if (n && !pad) n->setToolbarHidden_animated(hide, false);
            if (hide) {
                if (n) n->setNavigationBarHidden_animated(true, false);
                if (v->thumbnailListBackgroundImageView_) v->thumbnailListBackgroundImageView_->setHidden(true);
                if (v->thumbnailListTableViewOnIPad_) v->thumbnailListTableViewOnIPad_->setHidden(true);
                if (v->seekBarView_) v->seekBarView_->setHidden(true);
            }
            if (!v->navigationBarHidden()) {
                v->startChromeDisplayTimer();
                v->setupThumbnailList();
            }
            if (!hide) {
                v->setupToolbar();
                v->syncThumbnailListPositionWithAnimation(false);
            }
        });
}

void QXPPhotoViewerViewController::hideChrome() {
    if (auto timer = chromeHideTimer_.lock(); timer && timer->isValid()) timer->invalidate();
    chromeHideTimer_.reset();
    toggleChrome(true);
}

void QXPPhotoViewerViewController::showChrome() { toggleChrome(false); }

void QXPPhotoViewerViewController::startChromeDisplayTimer() {
    cancelChromeDisplayTimer();
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    auto timer = NSTimer::scheduledTimerWithTimeInterval_target_selector_userInfo_repeats(
        kChromeHideDelay, self(),
        [weak](NSTimer*) {
            if (auto v = weak.lock()) v->hideChrome();
        },
        {}, false);
    chromeHideTimer_ = timer;
}

void QXPPhotoViewerViewController::cancelChromeDisplayTimer() {
    if (auto timer = chromeHideTimer_.lock()) timer->invalidate();
    chromeHideTimer_.reset();
}

bool QXPPhotoViewerViewController::gestureRecognizer_shouldReceiveTouch(UIGestureRecognizer*, UITouch* touch) {
    // A touch on the download gauge's cancel button reaches the button, not the tap.
    UIViewPtr cancel = downloadGaugeCancelButton();
    return !(touch && cancel && touch->view() == cancel);
}

// ---------------------------------------------------------------------------------------
// Rotation

bool QXPPhotoViewerViewController::shouldAutorotateToInterfaceOrientation(int) { return true; }

void QXPPhotoViewerViewController::willRotateToInterfaceOrientation_duration(int orientation, double duration) {
    QXViewController::willRotateToInterfaceOrientation_duration(orientation, duration);
    if (!scrollView_) return;
    scrollView_->setScrollEnabled(false);
    removeThumbnailList();
    hidePopup();
    const CGFloat x = scrollView_->contentOffset().x;
    const CGFloat w = scrollView_->bounds().size.width;
    if (w <= 0) return;
    if (x >= 0) {
        firstVisiblePageIndexBeforeRotation_ = static_cast<int32_t>(std::floor(x / w));
        percentScrolledIntoFirstVisiblePage_ = static_cast<float>((x - w * firstVisiblePageIndexBeforeRotation_) / w);
    } else {
        firstVisiblePageIndexBeforeRotation_ = 0;
        percentScrolledIntoFirstVisiblePage_ = static_cast<float>(x / w);
    }
}

void QXPPhotoViewerViewController::willAnimateRotationToInterfaceOrientation_duration(int orientation,
                                                                                     double duration) {
    QXViewController::willAnimateRotationToInterfaceOrientation_duration(orientation, duration);
    if (mpoSlider_) {
        QXPPhotoViewPtr page = getCurrentPhotoView();
        if (page) {
            CGRect frame = mpoSlider_->frame();
            frame.origin = getMPOSliderPosition_screenHeight(page->frame().size.width, page->frame().size.height);
            mpoSlider_->setFrame(frame);
        }
    }
    UIViewPtr gauge = downloadGaugeView();
    if (gauge) gauge->removeFromSuperview();
    layoutScrollViewSubviews();
    if (gauge && scrollView_) scrollView_->addSubview(gauge);
    if (focusIndicator_) updateGlideviewIcon();
    updateUILayout();
}

void QXPPhotoViewerViewController::layoutScrollViewSubviews() {
    if (!scrollView_) return;
    setupScrollViewContentSize();
    for (const UIViewPtr& sub : scrollView_->subviews()) {
        if (auto page = std::dynamic_pointer_cast<QXPPhotoView>(sub)) {
            page->setFrame(frameForPageAtIndex(page->index()));
            page->setMaxMinZoomScalesForCurrentBounds();
        }
    }
    resetPhotoImageView(currentIndex_);
    resetPhotoImageView(currentIndex_ + 1);
    resetPhotoImageView(currentIndex_ - 1);
    const CGFloat w = scrollView_->bounds().size.width;
    scrollView_->setContentOffset(
        CGPointMake(w * firstVisiblePageIndexBeforeRotation_ + w * percentScrolledIntoFirstVisiblePage_, 0));
    // The spinner stands in the paging view's content, where its flexible margins share the
    // change of width with the pages to its left and right: it is put back on its page.
    centreLoadDataView();
    if (slideshowView_) {
        slideshowView_->setFrame(CGRectMake(0, 0, view()->bounds().size.width, view()->bounds().size.height));
        // Its picture fits the turned page at once, as the pages' do, not only when the
        // next photo comes: fitted to the old page it ran off the sides or left bands.
        slideshowView_->setMaxMinZoomScalesForCurrentBounds();
    }
}

void QXPPhotoViewerViewController::resetPhotoImageView(int32_t index) {
    if (!dataSource_ || index < 0 || index >= dataSource_->numberOfPhotos() ||
        index >= static_cast<int32_t>(photoViews_.size()))
        return;
    if (auto page = photoViews_[static_cast<size_t>(index)]) page->setMaximumZoomScale(5.0);
}

void QXPPhotoViewerViewController::didRotateFromInterfaceOrientation(int fromOrientation) {
    QXViewController::didRotateFromInterfaceOrientation(fromOrientation);
    if (scrollView_) scrollView_->setScrollEnabled(true);
    if (detailView_ && detailView_->isHidden() && !navigationBarHidden()) {
        setupThumbnailList();
        // The strip is built anew at its first rows: the current item's thumbnail is
        // brought back to its middle, as when the chrome shows.
        syncThumbnailListPositionWithAnimation(false);
    }
}

UIViewPtr QXPPhotoViewerViewController::rotatingFooterView() {
    auto nav = navigationController();
    return nav ? std::static_pointer_cast<UIView>(nav->toolbar()) : nullptr;
}

// ---------------------------------------------------------------------------------------
// Multi-picture load spinner

void QXPPhotoViewerViewController::showLoadDataView() {
    dismissLoadDataView();
    QXPPhotoViewPtr page = getCurrentPhotoView();
    if (!page) return;
    auto spinner = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleWhiteLarge);
    spinner->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleRightMargin |
                                 UIViewAutoresizingFlexibleTopMargin | UIViewAutoresizingFlexibleBottomMargin);
    spinner->startAnimating();
    loadDataIndicator_ = spinner;
    if (auto parent = page->superview()) parent->addSubview(spinner);
    centreLoadDataView();
}

void QXPPhotoViewerViewController::centreLoadDataView() {
    QXPPhotoViewPtr page = getCurrentPhotoView();
    if (loadDataIndicator_ && page) loadDataIndicator_->setCenter(page->center());
}

void QXPPhotoViewerViewController::dismissLoadDataView() {
    if (!loadDataIndicator_) return;
    loadDataIndicator_->stopAnimating();
    loadDataIndicator_->removeFromSuperview();
    loadDataIndicator_.reset();
}

// ---------------------------------------------------------------------------------------
// The video download gauge as a view (its class is the download screen's).

UIViewPtr QXPPhotoViewerViewController::downloadGaugeView() const { return downloadView_; }
UIViewPtr QXPPhotoViewerViewController::downloadGaugeCancelButton() const {
    return downloadView_ ? downloadView_->cancelButton.lock() : nullptr;
}
