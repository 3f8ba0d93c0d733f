// Stand-in bodies for the page's content and zoom operations, so that the viewer shows and
// fits its pages before the page's own file lands. That file replaces this one.
#include <algorithm>
#include <cmath>

#include "screens/QXPPhotoView.h"
#include "foundation/UIDevice.h"
#include "uikit/UIKit.h"

// Shows one picture in a scroll view that acts as its own zoom delegate. Setting an image clears
// the old zoom, sizes the image view to the picture and works out the scale that fits it to the
// page. Each layout pass then centres the picture along any axis where it is smaller than the
// page. The zoom limits depend on the media type, so that is stored before they are computed.
std::shared_ptr<QXPPhotoView> QXPPhotoView::initWithFrame_MediaType(CGRect frame, int32_t mediaType) {
    auto page = std::make_shared<QXPPhotoView>(frame);
    page->setBackgroundColor(UIColor::blackColor());
    // shared_from_this needs an owning shared_ptr, so the delegate is set here and not in the
    // constructor.
    page->setDelegate(std::static_pointer_cast<QXPPhotoView>(page->shared_from_this()));
    page->setShowsHorizontalScrollIndicator(false);
    page->setShowsVerticalScrollIndicator(false);
    page->setDecelerationRate(UIScrollViewDecelerationRateFast);
    page->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    page->imageView_ = std::make_shared<UIImageView>(frame);
    page->imageView_->setContentMode(UIViewContentModeCenter);
    page->addSubview(page->imageView_);
    page->mediaType_ = mediaType;
    return page;
}

QXPPhotoView::QXPPhotoView(CGRect frame) : UIScrollView(frame) {}
QXPPhotoView::~QXPPhotoView() = default;

void QXPPhotoView::setImage_MediaType(UIImagePtr image, int32_t mediaType) {
    // The zoom goes back to 1 before the frame changes, because it is a transform on the image
    // view and would distort the new size.
    setMaximumZoomScale(1.0);
    setMinimumZoomScale(1.0);
    setZoomScale(1.0);
    setContentSize(CGSizeZero);
    setMediaType(mediaType);
    imageView_->setImage(image);
    // Without an image the view gets a 1 by 1 size, and the scale computation below stops early at
    // scale 1.
    CGSize size = image ? image->size() : CGSize{1, 1};
    imageView_->setFrame(CGRect{{0, 0}, size});
    setContentSize(size);
    setMaxMinZoomScalesForCurrentBounds();
    setNeedsLayout();
    layoutIfNeeded();
}

void QXPPhotoView::setMediaType(int32_t mediaType) { mediaType_ = mediaType; }
bool QXPPhotoView::isZoomed() const { return zoomScale() != minimumZoomScale(); }
void QXPPhotoView::turnOffZoom() {
    if (isZoomed()) setZoomScale_animated(minimumZoomScale(), true);
}
// With both limits equal to the current scale, a pinch has no room to move.
void QXPPhotoView::lockZoom() {
    setMaximumZoomScale(zoomScale());
    setMinimumZoomScale(zoomScale());
}
// Restores the limits last stored by setMaxMinZoomScalesForCurrentBounds.
void QXPPhotoView::unlockZoom() {
    setMaximumZoomScale(maxScale_);
    setMinimumZoomScale(minScale_);
}

void QXPPhotoView::setMaxMinZoomScalesForCurrentBounds() {
    setMaximumZoomScale(1.0);
    setMinimumZoomScale(1.0);
    // At scale 1 the image view's frame is the picture's real size, which the ratios below divide
    // by.
    setZoomScale(1.0);
    if (!imageView_->image()) return;
    CGSize b = bounds().size;
    CGSize f = imageView_->frame().size;
    // The smaller ratio makes the whole picture fit: 1600 by 1200 in a 320 by 480 page gives
    // min(0.2, 0.4) = 0.2, shown as 320 by 240.
    minScale_ = static_cast<float>(std::min(b.width / f.width, b.height / f.height));
    maxScale_ = UIDevice::currentDevice().userInterfaceIdiom() == UIUserInterfaceIdiomPad ? 4.0f : 3.0f;
    // Media type 1 stays at the fitted scale, as both limits are the same.
    if (mediaType_ == 1) {
        setMaximumZoomScale(minScale_);
        setMinimumZoomScale(minScale_);
    } else {
        setMaximumZoomScale(maxScale_);
        setMinimumZoomScale(minScale_);
    }
    setZoomScale(minScale_);
    // The image view carries the zoom as a transform: it is placed by its centre, so
    // that its size stays what the zoom made it.
    CGRect frame = imageView_->frame();
    imageView_->setCenter(CGPointMake(frame.size.width / 2, frame.size.height / 2));
    setNeedsLayout();
    layoutIfNeeded();
}

UIView* QXPPhotoView::viewForZoomingInScrollView(UIScrollView*) { return imageView_.get(); }

void QXPPhotoView::layoutSubviews() {
    UIScrollView::layoutSubviews();
    CGSize b = bounds().size;
    CGRect frame = imageView_->frame();
    CGRect centred = frame;
    // A 240 high picture in a 480 high page starts at y = 120. An axis that fills the page starts
    // at 0 so that scrolling covers it, and floor keeps the origin on whole points.
    centred.origin.x = frame.size.width < b.width ? std::floor((b.width - frame.size.width) / 2) : 0;
    centred.origin.y = frame.size.height < b.height ? std::floor((b.height - frame.size.height) / 2) : 0;
    // The centre is set only when it differs, so a settled page is not moved again on each pass.
    if (!CGRectEqualToRect(centred, frame))
        imageView_->setCenter(CGPointMake(centred.origin.x + frame.size.width / 2, centred.origin.y + frame.size.height / 2));
}

void QXPPhotoView::playVideo(const std::optional<NSURL>&) {}
void QXPPhotoView::stopVideo() {}
