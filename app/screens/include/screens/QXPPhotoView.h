// One page of the photo viewer: a zoomable scroll view showing one still image (a photo,
// a thumbnail, one picture of a multi-picture file) or, for a video, its still image with
// a play button; it plays the video in place with a movie player.
//
// The viewer makes one page per loaded item, the slideshow uses one page for its
// pictures, and the photo data source fills a page's image through setImage_MediaType.
// The page serves its own pinch and double-tap zoom and hands single taps to the viewer.
//
// Ownership: the page owns its image view, player, timer, button and tap view; it holds
// the viewer (`scroller`) and the interactive delegate weakly.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_SCREENS_QXPPHOTOVIEW_H
#define ZQE_APP_SCREENS_QXPPHOTOVIEW_H

#include <cstdint>
#include <memory>
#include <optional>

#include "dispatch/NSTimer.h"
#include "foundation/NSNotificationCenter.h"
#include "media/MPMoviePlayerController.h"
#include "net/NSURLConnection.h"
#include "photos/QXPPhotoDataSource.h"
#include "uikit/UIAlertView.h"
#include "uikit/UIControl.h"
#include "uikit/UIImageView.h"
#include "uikit/UIScrollView.h"

class QXPPhotoView;
class QXPPhotoViewerViewController;

// The page's callbacks to its owner (the viewer sets itself).
class PhotoViewInteractiveDelegate {
public:
    virtual ~PhotoViewInteractiveDelegate() = default;
    // The play button of a video page was tapped.
    virtual void videoButtonClick(QXPPhotoView* page) = 0;
    // A single tap landed on the page (optional).
    virtual void touchOnView(const UITouchSet& touches) { (void)touches; }
};

class QXPPhotoView : public UIScrollView,
                     public UIScrollViewDelegate,
                     public UIAlertViewDelegate,
                     public QXPPhotoViewerPage {
public:
    // initWithFrame: is this with media type 0. The page is its own scroll-view delegate,
    // so make it with std::make_shared and call this right after.
    static std::shared_ptr<QXPPhotoView> initWithFrame_MediaType(CGRect frame, int32_t mediaType);
    explicit QXPPhotoView(CGRect frame);
    ~QXPPhotoView() override;

    // --- fields ---
    std::shared_ptr<QXPPhotoViewerViewController> scroller() const { return scroller_.lock(); }
    void setScroller(const std::shared_ptr<QXPPhotoViewerViewController>& viewer) { scroller_ = viewer; }
    int32_t index() const { return index_; }
    void setIndex(int32_t index) { index_ = index; }
    UIImageViewPtr imageView() const { return imageView_; }
    void setImageView(UIImageViewPtr view) { imageView_ = std::move(view); }
    int32_t mediaType() const { return mediaType_; }
    std::shared_ptr<MPMoviePlayerController> moviePlayerViewController() const { return moviePlayer_; }
    void setMoviePlayerViewController(std::shared_ptr<MPMoviePlayerController> player) {
        moviePlayer_ = std::move(player);
    }
    std::shared_ptr<PhotoViewInteractiveDelegate> interactiveDelegate() const { return interactiveDelegate_.lock(); }
    void setInteractiveDelegate(const std::shared_ptr<PhotoViewInteractiveDelegate>& d) { interactiveDelegate_ = d; }
    bool responseTouchEvent() const { return responseTouchEvent_; }
    void setResponseTouchEvent(bool on) { responseTouchEvent_ = on; }
    bool showFocusAnimation() const { return showFocusAnimation_; }
    void setShowFocusAnimation(bool on) { showFocusAnimation_ = on; }
    // The fit of the current image and bounds, and the page's greatest zoom. Kept at the
    // scroll view's own precision: a fit rounded to a float would differ from the zoom
    // scale the page was set to, and the page would count as zoomed before any zoom.
    CGFloat minScale() const { return minScale_; }
    void setMinScale(CGFloat s) { minScale_ = s; }
    CGFloat maxScale() const { return maxScale_; }
    void setMaxScale(CGFloat s) { maxScale_ = s; }
    int32_t playerState() const { return playerState_; }
    void setPlayerState(int32_t s) { playerState_ = s; }
    UIButtonPtr videoPlayButton() const { return videoPlayButton_; }
    UIViewPtr videoTapView() const { return videoTapView_; }

    // --- content ---
    // Resets the zoom, sets the media type, shows the image (a 1 x 1 black one when
    // none) at its own size and fits it to the page.
    void setImage_MediaType(UIImagePtr image, int32_t mediaType) override;
    void setMediaType(int32_t mediaType);

    // --- zoom ---
    // Whether the zoom scale stands above the minimum (beyond rounding).
    bool isZoomed() const;
    // Whether the page has a zoom range at all (a video page, a locked page and a picture
    // that fits only at the greatest zoom have none).
    bool canZoom() const;
    void turnOffZoom();
    void lockZoom();
    void unlockZoom();
    // Fit scale as the minimum, 3.0 (4.0 on a tablet) as the maximum; a video page does
    // not zoom.
    void setMaxMinZoomScalesForCurrentBounds();
    UIView* viewForZoomingInScrollView(UIScrollView* s) override;
    void layoutSubviews() override;

    // --- playback (the page side the viewer uses) ---
    void playVideo(const std::optional<NSURL>& url) override;
    void stopVideo();

    // Page zoom, touches, movie playback.
    // initWithFrame_MediaType with media type 0.
    static std::shared_ptr<QXPPhotoView> initWithFrame(CGRect frame);
    // The image view with `frame`, content mode centre, added to the page.
    void loadSubviewsWithFrame(CGRect frame);

    // The play button: 85 x 85, centred, above the image view; only on video pages.
    void initVideoButton();
    void removeVideoButton();
    void showVideoButton();
    void hideVideoButton();
    // The button's action: videoButtonClick to the interactive delegate.
    void clickVideoButton();

    // The rectangle (image-view coordinates) the page shows at `scale` around `center`.
    CGRect zoomRectForScale_withCenter(CGFloat scale, CGPoint center) const;
    // Zoomed: back to the fit, animated. Otherwise to half the maximum zoom around
    // `location` (image-view coordinates), animated; to the maximum where half of it would
    // not enlarge the fit. Without a zoom range it does nothing.
    void zoomToLocation(CGPoint location);
    void scrollViewWillBeginZooming_withView(UIScrollView* s, UIView* v) override;

    // A double tap zooms (only while responseTouchEvent holds, not in a slideshow); a
    // single tap stops a video and toggles the chrome 0.2 s later, so that a double tap
    // can take the toggle back; in a slideshow it stops the show at once.
    void touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void toggleChromeDisplay();
    void displayControlPanel();

    // Plays `url` in the page: a paused player resumes where it was; otherwise the page
    // makes its player (the first time, starting at `startPosition` seconds), loads the
    // address and starts once it is playable. Posts the position every 1.0 s.
    void playVideo_startPosition(const std::optional<NSURL>& url, double startPosition);
    void pauseVideo();
    void initPlayback();
    void initPlaybackWithPosition(double position);
    void registerForNotifications();
    void startUpdateTimer();
    void stopUpdateTimer();
    // Posts "PlaybackCurrentTime" with the whole seconds played (nothing without a player).
    void updateTimeLeft();
    // The player stops; the viewer hears of the end.
    void videoPlaybackCompleted();
    void MPMoviePlayerLoadStateDidChange(const NSNotification& note);
    // Any finish ends the playback and lets the player go; an error first shows
    // STRING_UNSUPPORT_FILE.
    void myMovieFinishedCallback(const NSNotification& note);
    // The seek bar: moving pauses a playing player at the value; releasing seeks to the
    // whole seconds and plays again unless the user had paused.
    void seekBarValueChange(const NSNotification& note);
    void seekBarValueChangeDone(const NSNotification& note);

protected:
    std::shared_ptr<QXPPhotoView> self() { return std::static_pointer_cast<QXPPhotoView>(shared_from_this()); }
    // Zoom limits and zoom back to 1.
    void resetZoomToOne();
    // The image view's origin, its (zoomed) size kept.
    void placeImageViewAt(CGPoint origin);
    void dropPlayer();
    // The player's first playable state started it (once per player).
    bool startedOnLoad_ = false;

public:

protected:
    std::weak_ptr<QXPPhotoViewerViewController> scroller_;
    int32_t index_ = 0;
    UIImageViewPtr imageView_;
    int32_t mediaType_ = 0;
    std::shared_ptr<MPMoviePlayerController> moviePlayer_;
    std::weak_ptr<PhotoViewInteractiveDelegate> interactiveDelegate_;
    bool responseTouchEvent_ = false;
    bool showFocusAnimation_ = false;
    CGFloat minScale_ = 1.0;
    CGFloat maxScale_ = 3.0;
    UIButtonPtr videoPlayButton_;
    UIViewPtr videoTapView_;
    std::shared_ptr<NSTimer> myTimer_;
    int32_t playerState_ = 0;
};
using QXPPhotoViewPtr = std::shared_ptr<QXPPhotoView>;

#endif
