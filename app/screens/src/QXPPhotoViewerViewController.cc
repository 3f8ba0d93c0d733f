// The viewer screen: construction, lifecycle, observers, status, bar items and title.
#include "screens/QXPPhotoViewerViewController.h"

// Creates the viewer with its data source and starting index, and answers its lifecycle and status
// calls. The index goes into currentIndex_ as given, with no check against the data source. Of the
// later calls, setCurrentStatus stores a value and loadView passes to the base class; the rest do
// nothing or return fixed answers.
std::shared_ptr<QXPPhotoViewerViewController> QXPPhotoViewerViewController::initWithDataSource_andStartWithPhotoAtIndex(
    QXPPhotoDataSourcePtr dataSource, int32_t index) {
    auto viewer = std::make_shared<QXPPhotoViewerViewController>();
    viewer->currentIndex_ = index;
    viewer->dataSource_ = std::move(dataSource);
    return viewer;
}

QXPPhotoViewerViewController::QXPPhotoViewerViewController() = default;
QXPPhotoViewerViewController::~QXPPhotoViewerViewController() = default;

// Only stores the value; isSlideShowing compares this field with StatusSlideshow.
void QXPPhotoViewerViewController::setCurrentStatus(int32_t status) { currentStatus_ = status; }
void QXPPhotoViewerViewController::loadView() { QXViewController::loadView(); }
void QXPPhotoViewerViewController::viewDidLoad() {}
void QXPPhotoViewerViewController::viewDidUnload() {}
void QXPPhotoViewerViewController::viewWillAppear(bool) {}
void QXPPhotoViewerViewController::viewWillDisappear(bool) {}
void QXPPhotoViewerViewController::didReceiveMemoryWarning() {}
void QXPPhotoViewerViewController::setupToolbar() {}
void QXPPhotoViewerViewController::setTitleWithCurrentPhotoIndex() {}
void QXPPhotoViewerViewController::updateUILayout() {}
// The index is not used: every photo reports media type 0.
int32_t QXPPhotoViewerViewController::getMediaType(int32_t) const { return 0; }
bool QXPPhotoViewerViewController::getMediaIsCloud(int32_t) const { return false; }
// This and getCurrentPhotoView return null, so callers must test the result before using it.
QXPPhotoPtr QXPPhotoViewerViewController::getCurrentPhoto() const { return nullptr; }
QXPPhotoViewPtr QXPPhotoViewerViewController::getCurrentPhotoView() const { return nullptr; }
// Reports the network as available without testing it.
bool QXPPhotoViewerViewController::checkNetworkStatus() { return true; }
void QXPPhotoViewerViewController::addObserver() {}
void QXPPhotoViewerViewController::removeObserver() {}
void QXPPhotoViewerViewController::handleRefreshPhotos(const NSNotification&) {}
void QXPPhotoViewerViewController::alertView_clickedButtonAtIndex(UIAlertView*, int) {}
bool QXPPhotoViewerViewController::navigationBarHidden() const { return false; }
UIButtonPtr QXPPhotoViewerViewController::barButton(const std::string&) { return nullptr; }
