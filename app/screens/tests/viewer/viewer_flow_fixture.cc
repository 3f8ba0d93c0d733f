/*
 * Puts the photo viewer on the screen over generated PC photos and works its more menu. A test
 * passes the list from Source to OpenViewer, which fills viewer_ and navigation_. ChooseInMoreMenu
 * relies on viewer_, so it comes after OpenViewer. TearDown lets both go before the base fixture
 * ends.
 */
#include "viewer_flow_fixture.h"

#include <cstdio>

#include "base/QXPAppStatus.h"
#include "foundation/NSBundle.h"
#include "ui/QXAlertView.h"

namespace zqe_viewer_test {

std::vector<zqe_pc_library_test::PcLibraryPhoto> ViewerFlowTest::PcLibraryPhotos() const {
    std::vector<zqe_pc_library_test::PcLibraryPhoto> photos;
    for (int i = 0; i < kPcPhotoCount; ++i) {
        char name[16], date[32];
        std::snprintf(name, sizeof name, "p%02d.jpg", i);
        // Days start at 1, so index 0 gets day 01 and index 9 day 10; the names and the dates sort
        // alike.
        std::snprintf(date, sizeof date, "2025:03:%02d 10:00:00", i + 1);
        photos.push_back({"Viewer", name, date, 20 + i});
    }
    return photos;
}

void ViewerFlowTest::TearDown() {
    // Empties the stack so that it no longer holds the viewer when viewer_ is reset; navigation_
    // is null if no viewer was opened.
    if (navigation_) navigation_->setViewControllers({});
    viewer_.reset();
    PcLibraryFlowTest::TearDown();
}

void ViewerFlowTest::RunAsTheApp() {
    QXPAppStatus::setNetworkStatus(QXPNetworkStatusWiFi);
    QXAlertView::resetClassStateForTesting();
}

QXPPhotoDataSourcePtr ViewerFlowTest::Source(bool withVideo) {
    // A copy of the list, so adding the video leaves pcPhotos_ alone; the items themselves are
    // shared, and tests compare them by pointer.
    auto list = std::make_shared<std::vector<QXPPhotoPtr>>(pcPhotos_);
    if (withVideo && pcVideo_) list->push_back(pcVideo_);
    auto source = QXPPhotoDataSource::init();
    source->setImages(list);
    return source;
}

QXPPhotoViewerViewControllerPtr ViewerFlowTest::OpenViewer(const QXPPhotoDataSourcePtr& source, int32_t index) {
    viewer_ = QXPPhotoViewerViewController::initWithDataSource_andStartWithPhotoAtIndex(source, index);
    navigation_ = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
    window_->setRootViewController(navigation_);
    harness_->settle();
    navigation_->pushViewController_animated(viewer_, false);
    harness_->settle();
    return viewer_;
}

void ViewerFlowTest::ChooseInMoreMenu(const std::string& title) {
    viewer_->toggleChrome(false);
    harness_->advance(0.5);
    harness_->tap(viewer_->navigationItem()->rightBarButtonItem()->customView());
    harness_->advance(0.5);  // the sheet comes in
    auto button = harness_->button(NSLocalizedString(title.c_str(), ""));
    ASSERT_TRUE(button) << "no " << title << " in the more menu";
    harness_->tap(button);
    ASSERT_TRUE(RunUntil([&] { return !UIActionSheet::visibleSheet(); }));
}

}  // namespace zqe_viewer_test
