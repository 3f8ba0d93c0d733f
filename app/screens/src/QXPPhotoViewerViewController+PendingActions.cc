// Stand-in bodies for the viewer's actions, slideshow and casting operations, so that the
// screen builds and pages before they land. The group that defines them removes this
// file.
#include "screens/QXPPhotoViewerViewController.h"

// Takes the viewer's slideshow, casting, share and delete calls. None of them changes the viewer's
// state; isSlideShowing reads currentStatus_, and the image operation returns its input.
void QXPPhotoViewerViewController::startSlideShow() {}
void QXPPhotoViewerViewController::stopSlideShow(bool) {}
// The answer comes from currentStatus_ alone, which setCurrentStatus writes. Starting or stopping
// the slideshow here does not touch that field, so the result follows the last status that was
// set.
bool QXPPhotoViewerViewController::isSlideShowing() const { return currentStatus_ == StatusSlideshow; }
void QXPPhotoViewerViewController::hidePopup() {}
void QXPPhotoViewerViewController::handleDisplayChromecastIndicator() {}
void QXPPhotoViewerViewController::showChromecastIndicator() {}
void QXPPhotoViewerViewController::removeChromecastIndicator() {}
void QXPPhotoViewerViewController::hideChromecastIndicator() {}
void QXPPhotoViewerViewController::handleChromecastDeviceChange(const NSNotification&) {}
void QXPPhotoViewerViewController::handleChromecastConnectStatusChange(const NSNotification&) {}
void QXPPhotoViewerViewController::handleChromecastStreamPositionChanged(const NSNotification&) {}
void QXPPhotoViewerViewController::handleChromecastStreamStatusChange(const NSNotification&) {}
void QXPPhotoViewerViewController::deletePhotoConfirm(UIButton*) {}
void QXPPhotoViewerViewController::didClickRightButton(UIButton*) {}
void QXPPhotoViewerViewController::didClickShareButton() {}
void QXPPhotoViewerViewController::didClickChromecastButton() {}
void QXPPhotoViewerViewController::pauseBtnClicked(UIButton*) {}
void QXPPhotoViewerViewController::playButtonClicked(UIButton*) {}
void QXPPhotoViewerViewController::viewDetailDone() {}
// The orientation is ignored and the same image is returned, so a null image comes back as null.
UIImagePtr QXPPhotoViewerViewController::scaleAndRotateImage_withOrientation(const UIImagePtr& image, int32_t) {
    return image;
}
