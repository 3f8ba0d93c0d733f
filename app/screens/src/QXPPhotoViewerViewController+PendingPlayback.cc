// Stand-in bodies for the viewer's video, seek bar and video download operations, so that
// the screen builds and pages before they land. The group that defines them removes this
// file.
#include "screens/QXPPhotoViewerViewController.h"

void QXPPhotoViewerViewController::stopCastToVideo() {}
void QXPPhotoViewerViewController::stopVideo() {}
void QXPPhotoViewerViewController::handleDownloadItems() {}
void QXPPhotoViewerViewController::addSeekBar() {}
void QXPPhotoViewerViewController::removeSeekBar() {}
void QXPPhotoViewerViewController::setSeekBarCurrentTime(float) {}
void QXPPhotoViewerViewController::setupVideoDownloadView(int32_t) {}
void QXPPhotoViewerViewController::removeVideoDownloadView() {}
void QXPPhotoViewerViewController::playbackCurrentTimeChange(const NSNotification&) {}
void QXPPhotoViewerViewController::seekBarValueChange(const NSNotification&) {}
void QXPPhotoViewerViewController::seekBarValueChangeDone(const NSNotification&) {}
void QXPPhotoViewerViewController::onDownloadComplete(const NSNotification&) {}
void QXPPhotoViewerViewController::onProgressUpdate(const NSNotification&) {}
void QXPPhotoViewerViewController::handleHeadPhonePlugChange(const NSNotification&) {}
void QXPPhotoViewerViewController::videoButtonClick(QXPPhotoView*) {}
void QXPPhotoViewerViewController::clickCancelButton() {}
