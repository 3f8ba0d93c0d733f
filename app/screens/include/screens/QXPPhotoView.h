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
    float minScale() const { return minScale_; }
    void setMinScale(float s) { minScale_ = s; }
    float maxScale() const { return maxScale_; }
    void setMaxScale(float s) { maxScale_ = s; }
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
    bool isZoomed() const;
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

    // --- h56b (page zoom, touches, movie playback) ---
    // --- end h56b ---

protected:
    std::weak_ptr<QXPPhotoViewerViewController> scroller_;
    int32_t index_ = 0;
    UIImageViewPtr imageView_;
    int32_t mediaType_ = 0;
    std::shared_ptr<MPMoviePlayerController> moviePlayer_;
    std::weak_ptr<PhotoViewInteractiveDelegate> interactiveDelegate_;
    bool responseTouchEvent_ = false;
    bool showFocusAnimation_ = false;
    float minScale_ = 1.0f;
    float maxScale_ = 3.0f;
    UIButtonPtr videoPlayButton_;
    UIViewPtr videoTapView_;
    std::shared_ptr<NSTimer> myTimer_;
    int32_t playerState_ = 0;
};
using QXPPhotoViewPtr = std::shared_ptr<QXPPhotoView>;

#endif
