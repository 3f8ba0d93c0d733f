// Stand-in bodies for the viewer's multi-picture, external screen and tablet strip
// operations, so that the screen builds and pages before they land. The group that
// defines them removes this file.
#include "screens/QXPPhotoViewerViewController.h"

// Covers the viewer's thumbnail strip, external screen and multi-picture calls. Most return at
// once, while the queries report an empty strip, no AirPlay and a zero slider position. The two
// picker operations do create views: one keeps its button in airplayView_, the other builds a new
// view per call.
void QXPPhotoViewerViewController::setupThumbnailListForPad() {}
void QXPPhotoViewerViewController::setupThumbnailList() {}
void QXPPhotoViewerViewController::removeThumbnailList() {}
void QXPPhotoViewerViewController::syncThumbnailListPositionWithAnimation(bool) {}
void QXPPhotoViewerViewController::removeUIItemForIPad() {}
void QXPPhotoViewerViewController::removeAirplayScreen() {}
bool QXPPhotoViewerViewController::checkAirplayEnable() { return false; }
UIButtonPtr QXPPhotoViewerViewController::setAirPlayView() {
    // The button is made on first use and then reused, so repeated calls return the same one.
    if (!airplayView_) airplayView_ = UIButton::buttonWithType(UIButtonTypeCustom);
    return airplayView_;
}
void QXPPhotoViewerViewController::checkAirPlayScreen(bool) {}
void QXPPhotoViewerViewController::setAirplayContent_setImage(int32_t, const UIImagePtr&) {}
void QXPPhotoViewerViewController::screenDidConnect(const NSNotification&) {}
void QXPPhotoViewerViewController::setLoadMPOtoPhotoView_toPhotoView(const std::shared_ptr<QXPMultiPictureObject>&,
                                                                     const QXPPhotoViewPtr&) {}
void QXPPhotoViewerViewController::removeMPOIndicator() {}
CGPoint QXPPhotoViewerViewController::getMPOSliderPosition_screenHeight(CGFloat, CGFloat) { return CGPointZero; }
void QXPPhotoViewerViewController::updateGlideviewIcon() {}
int QXPPhotoViewerViewController::tableView_numberOfRowsInSection(UITableView*, int) { return 0; }
// With zero rows reported above, a table has no reason to ask for a cell, so null is not expected
// to reach it.
UITableViewCellPtr QXPPhotoViewerViewController::tableView_cellForRowAtIndexPath(UITableView*, NSIndexPath) {
    return nullptr;
}
// Each call makes a separate 32 by 32 view that the viewer does not keep, so the caller owns it.
UIViewPtr QXPPhotoViewerViewController::routePickerView() {
    return std::make_shared<UIView>(CGRectMake(0, 0, 32, 32));
}
