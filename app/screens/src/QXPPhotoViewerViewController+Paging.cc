// The viewer's paging, page loading, chrome and rotation.
#include "screens/QXPPhotoViewerViewController.h"

// Answers the viewer's paging, rotation and chrome calls. The only state written is currentIndex_;
// the other operations return at once or give a fixed or unchanged value. Rectangles come back as
// zero, indexes and images as they were passed in, and the touch and rotation questions are
// answered with yes.
void QXPPhotoViewerViewController::setupScrollView() {}
void QXPPhotoViewerViewController::setupScrollViewContentSize() {}
CGRect QXPPhotoViewerViewController::frameForPagingScrollView() const { return CGRectZero; }
CGRect QXPPhotoViewerViewController::frameForPageAtIndex(int32_t) const { return CGRectZero; }
// The position equals the index, so photo 3 sits at position 3.
int32_t QXPPhotoViewerViewController::getPositionIndex(int32_t i) const { return i; }
void QXPPhotoViewerViewController::scrollToIndex(int32_t) {}
// Stores the index without a range check and without scrolling. It is the same field that
// initWithDataSource_andStartWithPhotoAtIndex fills at the start.
void QXPPhotoViewerViewController::setCurrentDisplayIndex(int32_t index) { currentIndex_ = index; }
void QXPPhotoViewerViewController::loadThumbnail(int32_t) {}
void QXPPhotoViewerViewController::loadFullScreenPhoto(int32_t) {}
void QXPPhotoViewerViewController::unloadPhoto(int32_t) {}
// The photo is not consulted: the caller gets back the image it passed, null included.
UIImagePtr QXPPhotoViewerViewController::getCorrectRotationByType_sourceImage(const QXPPhotoPtr&,
                                                                             const UIImagePtr& image) {
    return image;
}
UIImagePtr QXPPhotoViewerViewController::getRotateImage_rotation(const UIImagePtr& image, int32_t) { return image; }
void QXPPhotoViewerViewController::scrollViewDidScroll(UIScrollView*) {}
void QXPPhotoViewerViewController::toggleChromeDisplay() {}
void QXPPhotoViewerViewController::toggleChrome(bool) {}
void QXPPhotoViewerViewController::hideChrome_setDuration(bool, double) {}
void QXPPhotoViewerViewController::hideAllBars_setDuration(bool, double) {}
void QXPPhotoViewerViewController::hideChrome() {}
void QXPPhotoViewerViewController::showChrome() {}
void QXPPhotoViewerViewController::startChromeDisplayTimer() {}
void QXPPhotoViewerViewController::cancelChromeDisplayTimer() {}
// Every touch is accepted, whichever view it lands on.
bool QXPPhotoViewerViewController::gestureRecognizer_shouldReceiveTouch(UIGestureRecognizer*, UITouch*) { return true; }
bool QXPPhotoViewerViewController::shouldAutorotateToInterfaceOrientation(int) { return true; }
void QXPPhotoViewerViewController::willRotateToInterfaceOrientation_duration(int, double) {}
void QXPPhotoViewerViewController::willAnimateRotationToInterfaceOrientation_duration(int, double) {}
void QXPPhotoViewerViewController::didRotateFromInterfaceOrientation(int) {}
// Callers get null here and must test for it before using the footer.
UIViewPtr QXPPhotoViewerViewController::rotatingFooterView() { return nullptr; }
void QXPPhotoViewerViewController::layoutScrollViewSubviews() {}
void QXPPhotoViewerViewController::resetPhotoImageView(int32_t) {}
void QXPPhotoViewerViewController::showLoadDataView() {}
void QXPPhotoViewerViewController::dismissLoadDataView() {}
