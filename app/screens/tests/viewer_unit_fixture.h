// A viewer over Photrail items whose files are real JPEGs, offscreen in the UI harness on
// the phone (320 x 480) or, when a test class says so, the tablet (768 x 1024). The
// items' full-screen pictures come from an image source the test arms with an item's
// downloaded picture (an image or a multi-picture record); cached pictures are never
// answered, so nothing reaches a page unless the test hands it out.
#ifndef ZQE_APP_SCREENS_TESTS_VIEWER_UNIT_FIXTURE_H
#define ZQE_APP_SCREENS_TESTS_VIEWER_UNIT_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "../../photos/tests/mpo_maker.h"
#include "base/QXPAppStatus.h"
#include "dispatch/dispatch.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "media/CMMotionManager.h"
#include "photos/QXPResizeOperation.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "test_support.h"
#include "uikit/UIKit.h"
#include "uikit_testing/UITestHarness.h"

namespace zqe_viewer_unit {

inline constexpr std::chrono::milliseconds kWait{30000};

class ArmedImageSource : public QXPPhotoImageSource {
public:
    void arm(std::shared_ptr<NSObject> picture) {
        std::lock_guard<std::mutex> lock(mutex_);
        picture_ = std::move(picture);
    }
    std::shared_ptr<NSObject> getDownloadedImageForPhoto(const QXPPhotoPtr&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return picture_;
    }
    void cachedImageForPhoto_usingBlock_withRequestCode(const QXPPhotoPtr&, std::function<void(int32_t, UIImagePtr)>,
                                                        int32_t) override {}

private:
    std::mutex mutex_;
    std::shared_ptr<NSObject> picture_;
};

class ViewerUnitTest : public ::testing::Test {
protected:
    virtual bool Tablet() const { return false; }

    void SetUp() override {
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
        QXPAppStatus::reset();
        source_ = std::make_shared<ArmedImageSource>();
        QXPSetDefaultPhotoImageSource(source_);
        harness_ = std::make_unique<UITestHarness>(Tablet() ? UIUserInterfaceIdiomPad : UIUserInterfaceIdiomPhone,
                                                   Tablet() ? CGSizeMake(768, 1024) : CGSizeMake(320, 480));
        window_ = harness_->makeWindow();
    }
    void TearDown() override {
        CMMotionManager::setGyroAvailableForTesting(false);
        if (navigation_) navigation_->setViewControllers({});
        viewer_.reset();
        navigation_.reset();
        if (window_) window_->setRootViewController(nullptr);
        zqe_test::Eventually([] { return Dispatch_DrainMainQueue() == 0; }, kWait, std::chrono::milliseconds(20));
        window_.reset();
        harness_.reset();
        QXPSetDefaultPhotoImageSource(nullptr);
        source_.reset();
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }

    // `count` Photrail items, each a 200 x 150 JPEG of its own grey.
    QXPPhotoDataSourcePtr Items(int count) {
        auto list = std::make_shared<std::vector<QXPPhotoPtr>>();
        for (int i = 0; i < count; ++i) {
            const std::string path = tmp_.sub("IMG_" + std::to_string(i) + ".JPG");
            EXPECT_TRUE(zqe_test::WriteFile(path, mpo_maker::jpeg(200, 150, 0xFF000000u | 0x121212u * (i + 1))));
            auto photo = std::make_shared<QXPPhoto>();
            photo->setType(QXPPhotoTypePhotrail);
            photo->setObjectID(path);
            photo->setLocalURL(NSURL::fileURLWithPath(path));
            list->push_back(photo);
        }
        auto items = QXPPhotoDataSource::init();
        items->setImages(list);
        return items;
    }

    // The viewer over `items` at `index`, pushed on a navigation controller in the window.
    void Open(const QXPPhotoDataSourcePtr& items, int32_t index) {
        viewer_ = QXPPhotoViewerViewController::initWithDataSource_andStartWithPhotoAtIndex(items, index);
        navigation_ = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
        window_->setRootViewController(navigation_);
        harness_->settle();
        navigation_->pushViewController_animated(viewer_, false);
        harness_->settle();
    }

    // Waits until the current page shows a picture.
    bool CurrentPageShowsAPicture() {
        return RunUntil([&] {
            auto page = viewer_->getCurrentPhotoView();
            return page && page->imageView()->image();
        });
    }

    bool RunUntil(const std::function<bool()>& done) {
        return zqe_test::Eventually(
            [&] {
                harness_->settle();
                return done();
            },
            kWait, std::chrono::milliseconds(5));
    }

    zqe_test::TempDir tmp_{"viewer_unit"};
    std::shared_ptr<ArmedImageSource> source_;
    std::unique_ptr<UITestHarness> harness_;
    UIWindowPtr window_;
    std::shared_ptr<UINavigationController> navigation_;
    QXPPhotoViewerViewControllerPtr viewer_;
};

}  // namespace zqe_viewer_unit

#endif
