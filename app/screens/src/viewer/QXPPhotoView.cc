// The viewer page: its image and zoom, its taps, and the movie it plays in place.
#include "screens/QXPPhotoView.h"
#include "base/QXPAppStatus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/QXPAppLog.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "ui/QXAlertView.h"
#include "uikit/CGContext.h"
#include "uikit/UIColor.h"
#include "uikit/UIControl.h"
#include "uikit/UIGestureRecognizer.h"

namespace {

constexpr CGFloat kPlayButtonSide = 85;
// A single tap waits this long before it toggles the chrome, which gives a second tap time to
// cancel it and zoom instead.
constexpr double kChromeToggleDelay = 0.2;
constexpr double kPositionInterval = 1.0;
// The delayed call is scheduled and cancelled under this same name; the two must match or a double
// tap would toggle the chrome as well.
const SEL kToggleChromeDisplay = "toggleChromeDisplay";

// The 1 x 1 black picture a page shows when it has no image of its own.
UIImagePtr BlackPixel() {
    UIGraphicsBeginImageContextWithOptions(CGSizeMake(1, 1), true, 1);
    CGContextSetFillColorWithColor(UIGraphicsGetCurrentContext(), UIColor::blackColor()->CGColor());
    UIRectFill(CGRectMake(0, 0, 1, 1));
    UIImagePtr image = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    return image;
}

// A resource image read by path ("<name>.png" of the main bundle); null when missing.
UIImagePtr ResourceImage(const std::string& name) {
    const std::string path = NSBundle::mainBundle().pathForResource_ofType(name, "png");
    return path.empty() ? nullptr : UIImage::imageWithContentsOfFile(path);
}

// The movie player takes a local path or a "file://" address.
std::string PlayablePath(const std::optional<NSURL>& url) {
    // No address gives an empty path, which playVideo_startPosition passes on to the player as it
    // is.
    if (!url) return {};
    return url->isFileURL() ? url->path() : url->absoluteString();
}

}  // namespace

// ---- construction and content ----

QXPPhotoView::QXPPhotoView(CGRect frame) : UIScrollView(frame) {}

QXPPhotoView::~QXPPhotoView() {
    // Observers are registered under the page's raw address, so they must be gone before that
    // address becomes invalid. The repeating timer would otherwise go on firing, though its block
    // holds the page only weakly.
    NSNotificationCenter::defaultCenter().removeObserver(this);
    if (myTimer_) myTimer_->invalidate();
}

std::shared_ptr<QXPPhotoView> QXPPhotoView::initWithFrame(CGRect frame) { return initWithFrame_MediaType(frame, 0); }

std::shared_ptr<QXPPhotoView> QXPPhotoView::initWithFrame_MediaType(CGRect frame, int32_t mediaType) {
    auto page = std::make_shared<QXPPhotoView>(frame);
    page->setBackgroundColor(UIColor::blackColor());
    // The page is its own scroll delegate, which is how viewForZoomingInScrollView gets asked. The
    // reference is weak, so the page does not keep itself alive.
    page->setDelegate(std::weak_ptr<UIScrollViewDelegate>(page));
    page->setShowsVerticalScrollIndicator(false);
    page->setShowsHorizontalScrollIndicator(false);
    page->setDecelerationRate(UIScrollViewDecelerationRateFast);
    page->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    // The image view comes before the play button, because initVideoButton places the button above
    // it.
    page->loadSubviewsWithFrame(frame);
    page->mediaType_ = mediaType;
    if (mediaType == QXPViewerMediaTypeVideo) page->initVideoButton();
    return page;
}

void QXPPhotoView::loadSubviewsWithFrame(CGRect frame) {
    imageView_ = std::make_shared<UIImageView>(frame);
    imageView_->setContentMode(UIViewContentModeCenter);
    addSubview(imageView_);
}

void QXPPhotoView::setImage_MediaType(UIImagePtr image, int32_t mediaType) {
    // The zoom goes back to 1 before the image view gets its new frame, since a frame set on a
    // scaled view would not stand for the picture's own size.
    resetZoomToOne();
    setContentSize(CGSizeZero);
    // The type has to be set before the zoom range is worked out below, because a video page gets
    // no range.
    setMediaType(mediaType);
    if (!image) image = BlackPixel();
    if (!imageView_) loadSubviewsWithFrame(CGRectZero);
    imageView_->setImage(image);
    const CGSize size = image ? image->size() : CGSizeMake(1, 1);
    imageView_->setFrame(CGRectMake(0, 0, size.width, size.height));
    setContentSize(size);
    setMaxMinZoomScalesForCurrentBounds();
    setNeedsLayout();
    layoutIfNeeded();
}

void QXPPhotoView::setMediaType(int32_t mediaType) {
    mediaType_ = mediaType;
    if (mediaType == QXPViewerMediaTypeVideo)
        initVideoButton();
    else
        removeVideoButton();
}

void QXPPhotoView::showVideoButton() {
    if (!videoPlayButton_) initVideoButton();
}

void QXPPhotoView::hideVideoButton() { removeVideoButton(); }

void QXPPhotoView::initVideoButton() {
    // Calling this again keeps the existing button, so setMediaType and showVideoButton can both
    // ask for it without stacking two.
    if (videoPlayButton_) return;
    const CGRect f = frame();
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    // Centred in the page: a 320 x 480 frame puts the 85-point button at (117.5, 197.5). The
    // flexible margins set below keep it centred when the page is resized.
    button->setFrame(CGRectMake((f.size.width - kPlayButtonSide) / 2, (f.size.height - kPlayButtonSide) / 2,
                                kPlayButtonSide, kPlayButtonSide));
    button->setBackgroundImage_forState(ResourceImage("MVP_photo_movie_player_n"), UIControlStateNormal);
    button->setBackgroundImage_forState(ResourceImage("MVP_photo_movie_player_p"), UIControlStateHighlighted);
    button->addTarget_action_forControlEvents(self(), &QXPPhotoView::clickVideoButton, UIControlEventTouchUpInside);
    button->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleRightMargin |
                                UIViewAutoresizingFlexibleTopMargin | UIViewAutoresizingFlexibleBottomMargin);
    videoPlayButton_ = button;
    // The button can go directly above the image view only while that view is a child of this
    // page; otherwise it goes on top of everything.
    if (imageView_ && imageView_->superview().get() == this)
        insertSubview_aboveSubview(button, imageView_);
    else
        addSubview(button);
}

void QXPPhotoView::removeVideoButton() {
    if (!videoPlayButton_) return;
    videoPlayButton_->removeFromSuperview();
    videoPlayButton_.reset();
}

void QXPPhotoView::clickVideoButton() {
    if (auto d = interactiveDelegate()) d->videoButtonClick(this);
}

// ---- zoom ----

void QXPPhotoView::resetZoomToOne() {
    // The limits move to 1 before the scale does, so that the new scale lies within them when it
    // is set.
    setMaximumZoomScale(1.0);
    setMinimumZoomScale(1.0);
    setZoomScale(1.0);
}

namespace {
// Zoom scales closer than this count as the same (rounding of the scroll view's steps).
constexpr CGFloat kZoomTolerance = 1e-4;
}  // namespace

// The tolerance is relative: with a minimum of 0.5 the page counts as zoomed only above 0.50005.
bool QXPPhotoView::isZoomed() const { return zoomScale() > minimumZoomScale() * (1 + kZoomTolerance); }

bool QXPPhotoView::canZoom() const { return maximumZoomScale() > minimumZoomScale() * (1 + kZoomTolerance); }

CGRect QXPPhotoView::zoomRectForScale_withCenter(CGFloat scale, CGPoint center) const {
    const CGRect f = frame();
    // The visible area shrinks as the scale grows: a 320 x 480 page at scale 2 shows 160 x 240
    // around the centre. The centre is in the image view's own coordinates, as
    // touchesBegan_withEvent supplies it.
    const CGFloat w = f.size.width / scale, h = f.size.height / scale;
    return CGRectMake(center.x - w / 2, center.y - h / 2, w, h);
}

void QXPPhotoView::zoomToLocation(CGPoint location) {
    // A double tap works as a switch: a zoomed page returns to the fit wherever the tap landed,
    // and the location matters only when zooming in.
    if (isZoomed()) {
        QXPAppLog("zoom back to the fit");
        setZoomScale_animated(minimumZoomScale(), true);
        return;
    }
    // No range (the picture fits only at the greatest zoom, or the page is locked): a zoom
    // would only move the picture off its centre.
    if (!canZoom()) {
        QXPAppLog("no zoom range");
        return;
    }
    // Half the maximum is the usual target, and the full maximum is taken when half would not
    // enlarge anything. With a maximum of 3, a fit of 0.5 zooms to 1.5, while a fit of 2 zooms to
    // 3.
    CGFloat scale = maximumZoomScale() * 0.5;
    if (scale <= minimumZoomScale() * (1 + kZoomTolerance)) scale = maximumZoomScale();
    QXPAppLog("zoom to %.4f times the fit around (%.1f, %.1f)", scale / minimumZoomScale(), location.x, location.y);
    zoomToRect_animated(zoomRectForScale_withCenter(scale, location), true);
}

void QXPPhotoView::turnOffZoom() {
    // The location is a dummy, because zoomToLocation does not use it on the way back to the fit.
    if (isZoomed()) zoomToLocation(CGPointZero);
}

void QXPPhotoView::lockZoom() {
    // With both limits at the current scale, isZoomed and canZoom turn false, so double taps leave
    // the picture alone until unlockZoom.
    setMaximumZoomScale(zoomScale());
    setMinimumZoomScale(zoomScale());
}

void QXPPhotoView::unlockZoom() {
    setMaximumZoomScale(maxScale_);
    // minScale_ holds the unclamped fit, which exceeds the maximum for very small pictures, so the
    // minimum is capped here as it is in setMaxMinZoomScalesForCurrentBounds.
    setMinimumZoomScale(std::min(minScale_, maxScale_));
}

void QXPPhotoView::setMaxMinZoomScalesForCurrentBounds() {
    // The scale must be 1 while the image view's frame is read below, since a zoomed frame would
    // give a wrong fit.
    resetZoomToOne();
    if (!imageView_ || !imageView_->image()) return;
    const CGSize b = bounds().size;
    const CGSize image = imageView_->frame().size;
    if (image.width <= 0 || image.height <= 0) return;
    // The smaller ratio makes the whole picture visible: 1600 x 1200 in a 320 x 480 page gives
    // min(0.2, 0.4) = 0.2, shown as 320 x 240.
    const CGFloat fit = std::min(b.width / image.width, b.height / image.height);
    minScale_ = fit;
    maxScale_ = QXPIsPad() ? 4.0 : 3.0;
    // A video's still picture has both limits at the fit, so it cannot be zoomed by pinching.
    if (mediaType_ == QXPViewerMediaTypeVideo) {
        setMaximumZoomScale(fit);
        setMinimumZoomScale(fit);
        setZoomScale(fit);
    } else {
        // An image more than three times smaller than the page fits at more than the
        // maximum; the range would be empty, so the fit is held at the maximum there.
        const CGFloat least = std::min<CGFloat>(fit, maxScale_);
        setMaximumZoomScale(maxScale_);
        setMinimumZoomScale(least);
        setZoomScale(least);
    }
    // Starts from the corner; the layout pass forced below then centres the picture if it is
    // smaller than the page.
    placeImageViewAt(CGPointZero);
    setNeedsLayout();
    layoutIfNeeded();
}

// Moves the image view's frame to `origin` keeping its (zoomed) size. Through the centre,
// since a frame set on a scaled view would count as its unscaled size.
void QXPPhotoView::placeImageViewAt(CGPoint origin) {
    if (!imageView_) return;
    const CGSize size = imageView_->frame().size;
    imageView_->setCenter(CGPointMake(origin.x + size.width / 2, origin.y + size.height / 2));
}

UIView* QXPPhotoView::viewForZoomingInScrollView(UIScrollView*) { return imageView_.get(); }

void QXPPhotoView::scrollViewWillBeginZooming_withView(UIScrollView*, UIView*) { setScrollEnabled(true); }

void QXPPhotoView::layoutSubviews() {
    UIScrollView::layoutSubviews();
    if (!imageView_) return;
    const CGSize b = bounds().size;
    const CGRect f = imageView_->frame();
    // The zoomed size carries the scale's rounding (200 x 1.6 comes out a hair above 320),
    // which must not move the picture a whole point.
    const auto half = [](CGFloat room) { return std::floor(room / 2 + 1e-3); };
    // A side smaller than the page is centred and a larger one starts at 0, so that scrolling can
    // reach all of it. A 320 x 240 picture in a 320 x 480 page lands at (0, 120).
    const CGFloat x = b.width > f.size.width + 1e-3 ? half(b.width - f.size.width) : 0;
    const CGFloat y = b.height > f.size.height + 1e-3 ? half(b.height - f.size.height) : 0;
    // Moves the picture only on a real change, so a settled one is left alone when layout runs
    // again, as it does during scrolling.
    if (x != f.origin.x || y != f.origin.y) placeImageViewAt(CGPointMake(x, y));
}

// ---- touches and chrome ----

void QXPPhotoView::touchesBegan_withEvent(const UITouchSet& touches, UIEvent*) {
    if (!responseTouchEvent_) return;
    UITouchPtr touch = touches.anyObject();
    // Only touches on the page itself count, not those on the play button or the movie's tap view.
    // Image views ignore touches by default, so a tap on the picture arrives here too.
    if (!touch || touch->view().get() != this || touch->tapCount() != 2) return;
    auto viewer = scroller();
    if (viewer && viewer->isSlideShowing()) return;
    // Withdraws the chrome toggle that the first tap of this double tap scheduled in
    // touchesEnded_withEvent.
    NSObject::cancelPreviousPerformRequestsWithTarget_selector_object(this, kToggleChromeDisplay, nullptr);
    if (mediaType_ != QXPViewerMediaTypeVideo && imageView_) zoomToLocation(touch->locationInView(imageView_.get()));
}

void QXPPhotoView::touchesEnded_withEvent(const UITouchSet& touches, UIEvent*) {
    UITouchPtr touch = touches.anyObject();
    // The end of a double tap carries a count of 2 and is dropped here; touchesBegan_withEvent has
    // already handled it.
    if (!touch || touch->view().get() != this || touch->tapCount() != 1) return;
    auto viewer = scroller();
    // During a slide show a tap acts at once, without the delay, because double taps do nothing
    // then and there is no second tap to wait for.
    if (viewer && viewer->isSlideShowing()) {
        viewer->toggleChromeDisplay();
        viewer->stopSlideShow(true);
        if (mediaType_ == QXPViewerMediaTypeVideo) stopVideo();
        return;
    }
    if (mediaType_ == QXPViewerMediaTypeVideo) stopVideo();
    // The delayed call may come after the page is gone, so it holds the page weakly.
    std::weak_ptr<QXPPhotoView> weak = self();
    performSelector_afterDelay(
        kToggleChromeDisplay,
        [weak] {
            if (auto page = weak.lock()) page->toggleChromeDisplay();
        },
        kChromeToggleDelay);
    showFocusAnimation_ = true;
    if (auto d = interactiveDelegate()) d->touchOnView(touches);
}

void QXPPhotoView::toggleChromeDisplay() {
    if (auto viewer = scroller()) viewer->toggleChromeDisplay();
}

void QXPPhotoView::displayControlPanel() { toggleChromeDisplay(); }

// ---- playback ----

void QXPPhotoView::playVideo(const std::optional<NSURL>& url) { playVideo_startPosition(url, 0); }

void QXPPhotoView::playVideo_startPosition(const std::optional<NSURL>& url, double startPosition) {
    // The state records what the user wants: 1 for playing, 2 for paused. seekBarValueChangeDone
    // reads it to decide how to go on after a drag.
    playerState_ = 1;
    // The start position counts only when a player is created here; an existing player keeps its
    // own position.
    if (!moviePlayer_) {
        initPlaybackWithPosition(startPosition);
        setAutoresizesSubviews(true);
        setContentMode(UIViewContentModeScaleAspectFill);
        auto viewer = scroller();
        // In a slide show the picture is replaced by black and the type by photo, which also
        // removes the play button from under the movie.
        if (viewer && viewer->isSlideShowing()) setImage_MediaType(nullptr, QXPViewerMediaTypePhoto);
        if (videoTapView_) videoTapView_->removeFromSuperview();
        UIViewPtr playerView = moviePlayer_->view();
        videoTapView_ = std::make_shared<UIView>(playerView->frame());
        videoTapView_->setBackgroundColor(UIColor::clearColor());
        videoTapView_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        auto tap = std::make_shared<UITapGestureRecognizer>();
        tap->setNumberOfTapsRequired(1);
        std::weak_ptr<QXPPhotoView> weak = self();
        tap->addAction([weak](UIGestureRecognizer*) {
            if (auto page = weak.lock()) page->displayControlPanel();
        });
        videoTapView_->addGestureRecognizer(tap);
        addSubview(playerView);
        // The clear tap view goes in after the player's view and so lies on top, where it catches
        // taps that bring up the controls while the movie plays on.
        addSubview(videoTapView_);
    }
    // A paused movie resumes where it stopped. Otherwise the address is loaded, and playing starts
    // in MPMoviePlayerLoadStateDidChange once enough has arrived.
    if (moviePlayer_->playbackState() == MPMoviePlaybackStatePaused) {
        moviePlayer_->play();
        playerState_ = 1;
    } else {
        moviePlayer_->setContentURL(PlayablePath(url));
        moviePlayer_->prepareToPlay();
    }
    startUpdateTimer();
}

void QXPPhotoView::initPlayback() { initPlaybackWithPosition(0); }

void QXPPhotoView::initPlaybackWithPosition(double position) {
    auto& centre = NSNotificationCenter::defaultCenter();
    std::weak_ptr<QXPPhotoView> weak = self();
    // Old seek bar observers go first, so that setting up playback again does not make each seek
    // run twice.
    centre.removeObserver_name_object(this, SeekBarValueChangeNotification, nullptr);
    centre.removeObserver_name_object(this, SeekBarValueChangeDoneNotification, nullptr);
    centre.addObserver_selector_name_object(
        this,
        [weak](const NSNotification& n) {
            if (auto page = weak.lock()) page->seekBarValueChange(n);
        },
        SeekBarValueChangeNotification, nullptr);
    centre.addObserver_selector_name_object(
        this,
        [weak](const NSNotification& n) {
            if (auto page = weak.lock()) page->seekBarValueChangeDone(n);
        },
        SeekBarValueChangeDoneNotification, nullptr);
    // Must run before moviePlayer_ is replaced, because the old player's observers are removed by
    // its address.
    dropPlayer();
    // Each new player may start itself once on loading; without this reset a second movie would
    // load and not start.
    startedOnLoad_ = false;
    // Made without content: the address comes with the play call.
    moviePlayer_ = MPMoviePlayerController::initWithContentURL("");
    moviePlayer_->setFullscreen(true);
    moviePlayer_->setControlStyle(MPMovieControlStyleNone);
    moviePlayer_->setInitialPlaybackTime(position);
    UIViewPtr playerView = moviePlayer_->view();
    const CGRect f = frame();
    playerView->setFrame(CGRectMake(0, 0, f.size.width, f.size.height));
    playerView->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    moviePlayer_->setScalingMode(MPMovieScalingModeAspectFit);
    // Comes last because the observers are tied to the new player's address, which keeps
    // notifications from other pages' players out.
    registerForNotifications();
}

// Stops observing the old player and lets it go.
void QXPPhotoView::dropPlayer() {
    if (!moviePlayer_) return;
    auto& centre = NSNotificationCenter::defaultCenter();
    centre.removeObserver_name_object(this, MPMoviePlayerLoadStateDidChangeNotification, moviePlayer_.get());
    centre.removeObserver_name_object(this, MPMoviePlayerPlaybackDidFinishNotification, moviePlayer_.get());
    moviePlayer_.reset();
}

void QXPPhotoView::registerForNotifications() {
    if (!moviePlayer_) return;
    auto& centre = NSNotificationCenter::defaultCenter();
    std::weak_ptr<QXPPhotoView> weak = self();
    centre.addObserver_selector_name_object(
        this,
        [weak](const NSNotification& n) {
            if (auto page = weak.lock()) page->MPMoviePlayerLoadStateDidChange(n);
        },
        MPMoviePlayerLoadStateDidChangeNotification, moviePlayer_.get());
    centre.addObserver_selector_name_object(
        this,
        [weak](const NSNotification& n) {
            if (auto page = weak.lock()) page->myMovieFinishedCallback(n);
        },
        MPMoviePlayerPlaybackDidFinishNotification, moviePlayer_.get());
}

void QXPPhotoView::startUpdateTimer() {
    // Ending the old timer first leaves at most one running, however often play is called.
    stopUpdateTimer();
    std::weak_ptr<QXPPhotoView> weak = self();
    myTimer_ = NSTimer::scheduledTimerWithTimeInterval_target_selector_userInfo_repeats(
        kPositionInterval, self(),
        [weak](NSTimer*) {
            if (auto page = weak.lock()) page->updateTimeLeft();
        },
        {}, true);
}

void QXPPhotoView::stopUpdateTimer() {
    if (myTimer_) myTimer_->invalidate();
    myTimer_.reset();
}

void QXPPhotoView::updateTimeLeft() {
    if (!moviePlayer_) return;
    const double now = moviePlayer_->currentPlaybackTime();
    char text[32];
    // The position goes out as text in whole seconds, cut and not rounded: 12.7 is sent as "12".
    // Observers must read it under the key exactly as spelled below.
    std::snprintf(text, sizeof text, "%i", static_cast<int>(now));
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(
        QXPNotificationPlaybackCurrentTime, nullptr, NSDictionary{{"PlaybackCurrentTIme", NSValueBox(std::string(text))}});
}

void QXPPhotoView::pauseVideo() {
    playerState_ = 2;
    // The position stands still during a pause, so the updates stop; playVideo_startPosition
    // starts them again.
    stopUpdateTimer();
    if (moviePlayer_) moviePlayer_->pause();
}

void QXPPhotoView::stopVideo() {
    // Also runs for a tap on a video page with no movie playing: each step copes with a missing
    // player, and the viewer is still told that playback is over.
    auto viewer = scroller();
    if (viewer) viewer->setCurrentStatus(QXPPhotoViewerViewController::StatusPhoto);
    if (videoTapView_) {
        videoTapView_->removeFromSuperview();
        videoTapView_.reset();
    }
    if (moviePlayer_) moviePlayer_->view()->removeFromSuperview();
    // The views are taken down before the player is stopped, because the stop may run
    // myMovieFinishedCallback, which lets the player go.
    videoPlaybackCompleted();
    if (myTimer_) myTimer_->invalidate();
    myTimer_.reset();
}

void QXPPhotoView::videoPlaybackCompleted() {
    // The stop may report the finish at once, and the finish lets the player go: hold it
    // here until the stop returned.
    if (auto player = moviePlayer_) player->stop();
    if (auto viewer = scroller()) viewer->videoPlaybackCompleted();
}

void QXPPhotoView::MPMoviePlayerLoadStateDidChange(const NSNotification&) {
    auto player = moviePlayer_;
    if (!player) return;
    // The load state is a set of flags, so each is tested by its bit; both may be set in one
    // report.
    const int state = player->loadState();
    // The player may report "playable" and "plays through" apart: the page starts on the
    // first and keeps listening until the second brought the real duration, so that the
    // seek bar does not keep the catalog's rounded length. Each starts things once.
    if ((state & MPMovieLoadStatePlayable) && !startedOnLoad_ &&
        player->playbackState() != MPMoviePlaybackStatePlaying) {
        startedOnLoad_ = true;
        playerState_ = 1;
        player->play();
        if (auto viewer = scroller()) viewer->setCurrentStatus(QXPPhotoViewerViewController::StatusVideo);
    }
    if (state & MPMovieLoadStatePlaythroughOK) {
        // Once the duration is known the page stops listening, so later load changes neither set
        // it again nor restart the movie.
        NSNotificationCenter::defaultCenter().removeObserver_name_object(
            this, MPMoviePlayerLoadStateDidChangeNotification, player.get());
        startedOnLoad_ = true;
        if (auto viewer = scroller()) viewer->setDuration(static_cast<int32_t>(player->duration()));
    }
}

void QXPPhotoView::myMovieFinishedCallback(const NSNotification& note) {
    // The page holds itself until the end, since the viewer is called on the way and might release
    // it.
    auto keep = self();
    auto player = moviePlayer_;  // alive until this returns, whatever the steps drop
    const int reason = note.userInfo()[MPMoviePlayerPlaybackDidFinishReasonUserInfoKey].intValue();
    QXPAppLog("movie finished, reason %d", reason);
    if (reason == MPMovieFinishReasonPlaybackError) {
        auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
            std::nullopt, NSLocalizedString("STRING_UNSUPPORT_FILE", ""), std::weak_ptr<QXAlertViewDelegate>(),
            NSLocalizedString("STRING_OK", ""), {});
        alert->show();
    }
    // All of the page's observers go before stopVideo, so that stopping the player cannot lead
    // back into this callback. The next playback registers them again with its new player.
    NSNotificationCenter::defaultCenter().removeObserver(this);
    stopVideo();
    // Sends the final position; it needs the player, so it has to come before the reset below.
    updateTimeLeft();
    moviePlayer_.reset();
    if (myTimer_) myTimer_->invalidate();
    myTimer_.reset();
}

void QXPPhotoView::seekBarValueChange(const NSNotification& note) {
    if (!moviePlayer_) return;
    // Pauses during the drag without touching playerState_, so that seekBarValueChangeDone can
    // still tell whether the movie was playing before.
    if (moviePlayer_->playbackState() == MPMoviePlaybackStatePlaying) moviePlayer_->pause();
    moviePlayer_->setCurrentPlaybackTime(note.userInfo()["SeekBarValueChange"].doubleValue());
}

void QXPPhotoView::seekBarValueChangeDone(const NSNotification& note) {
    if (!moviePlayer_) return;
    // The drag follows fractions of a second, but the final position is taken in whole seconds.
    moviePlayer_->setCurrentPlaybackTime(note.userInfo()["SeekBarValueChange"].intValue());
    // Restores what the user had chosen before the drag: a paused movie stays paused at the new
    // position, a playing one goes on from there.
    if (playerState_ == 2)
        moviePlayer_->pause();
    else if (playerState_ == 1)
        moviePlayer_->play();
}
