// The viewer's unit tests' one set-up: the app's surroundings without a daemon (a sandbox
// home and temporary folder of the test, fresh defaults, the app's resources as the main
// bundle, a cloud port that answers nothing, Wi-Fi on a 7.0 system, no alert left over),
// the UI harness offscreen on the phone (320 x 480) or, when a test class says so, the
// tablet (768 x 1024) in the orientation the class names, and a window. The viewer is opened over Photrail items whose files
// are real JPEGs, pushed on a navigation controller in the window.
//
// The pages' full-screen pictures come from the image source PageImageSource() gives: by
// default one the test arms with an item's downloaded picture (an image or a
// multi-picture record); cached pictures are never answered, so nothing reaches a page
// unless the test hands it out. A test class may give a source of its own, such as the
// HeldImageSource below, which holds every request until the test answers it.
#ifndef ZQE_APP_SCREENS_TESTS_VIEWER_UNIT_FIXTURE_H
#define ZQE_APP_SCREENS_TESTS_VIEWER_UNIT_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../../photos/tests/mpo_maker.h"
#include "base/QXPAppStatus.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "media/CMMotionManager.h"
#include "photos/QXPPhotoManager.h"
#include "photos/QXPResizeOperation.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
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
    void cachedImageForPhoto_usingBlock_withRequestCode(const QXPPhotoPtr&, PictureBlock, int32_t) override {}

private:
    std::mutex mutex_;
    std::shared_ptr<NSObject> picture_;
};

// Holds every full-screen request (nothing is on the device, so each goes to the cached
// image) until the test answers it.
class HeldImageSource : public QXPPhotoImageSource {
public:
    struct Request {
        int32_t code;
        QXPPhotoPtr photo;
        PictureBlock block;
    };
    std::shared_ptr<NSObject> getDownloadedImageForPhoto(const QXPPhotoPtr&) override { return nullptr; }
    void cachedImageForPhoto_usingBlock_withRequestCode(const QXPPhotoPtr& photo, PictureBlock block,
                                                        int32_t code) override {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back({code, photo, std::move(block)});
    }
    std::vector<int32_t> codes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int32_t> out;
        for (const auto& r : requests_) out.push_back(r.code);
        return out;
    }
    bool asked(int32_t code) const {
        auto c = codes();
        return std::find(c.begin(), c.end(), code) != c.end();
    }
    // Answers every held request for `code` with `image` (on this thread, as a photo
    // manager may) and forgets them.
    void answer(int32_t code, const UIImagePtr& image) {
        std::vector<Request> due;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = requests_.begin(); it != requests_.end();) {
                if (it->code == code) {
                    due.push_back(std::move(*it));
                    it = requests_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& r : due) r.block(r.code, image);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

class ViewerUnitTest : public ::testing::Test {
protected:
    virtual bool Tablet() const { return false; }
    // The interface orientation the screen starts in (the window host starts the tablet in
    // landscape).
    virtual int StartOrientation() const { return UIInterfaceOrientationPortrait; }
    // The source of the pages' full-screen pictures (called once, in SetUp).
    virtual std::shared_ptr<QXPPhotoImageSource> PageImageSource() { return source_; }

    void SetUp() override {
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
        NSBundle_SetMainBundlePath(ZQE_SCREENS_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        UIImage::clearNamedCache();
        QXCCDManager::setSharedPort(std::make_shared<CCDIPort>());
        QXPAppStatus::reset();
        QXPAppStatus::setOsVersion(7.0f);
        QXPAppStatus::setNetworkStatus(QXPNetworkStatusWiFi);
        QXAlertView::resetClassStateForTesting();
        source_ = std::make_shared<ArmedImageSource>();
        QXPSetDefaultPhotoImageSource(PageImageSource());
        UITestHarness::Options screen;
        screen.idiom = Tablet() ? UIUserInterfaceIdiomPad : UIUserInterfaceIdiomPhone;
        screen.screenSize = Tablet() ? CGSizeMake(768, 1024) : CGSizeMake(320, 480);
        screen.orientation = StartOrientation();
        harness_ = std::make_unique<UITestHarness>(screen);
        window_ = harness_->makeWindow();
    }
    void TearDown() override {
        CMMotionManager::setGyroAvailableForTesting(false);
        if (navigation_) navigation_->setViewControllers({});
        viewer_.reset();
        navigation_.reset();
        if (window_) window_->setRootViewController(nullptr);
        // The thumbnails and operations still in flight finish before the folder goes.
        zqe_test::Eventually([] { return Dispatch_DrainMainQueue() == 0; }, kWait, std::chrono::milliseconds(20));
        window_.reset();
        harness_.reset();
        QXPSetDefaultPhotoImageSource(nullptr);
        source_.reset();
        QXAlertView::resetClassStateForTesting();
        QXPAppStatus::reset();
        UIImage::clearNamedCache();
        NSBundle_SetMainBundlePath("");
        NSBundle::mainBundle().reload();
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

    // A data source over `items` (with `photos` as its photo manager when given).
    static QXPPhotoDataSourcePtr SourceOf(std::vector<QXPPhotoPtr> items,
                                          const std::shared_ptr<QXPPhotoManager>& photos = nullptr) {
        auto source = QXPPhotoDataSource::init();
        if (photos) source->setPhotoManager(photos);
        source->setImages(std::make_shared<std::vector<QXPPhotoPtr>>(std::move(items)));
        return source;
    }

    // The viewer over `items` at `index`, pushed on a navigation controller in the window
    // (kept in viewer_; a viewer opened before leaves).
    void Open(const QXPPhotoDataSourcePtr& items, int32_t index) {
        OpenViewer(QXPPhotoViewerViewController::initWithDataSource_andStartWithPhotoAtIndex(items, index));
    }
    // The same for a viewer the test made (to hand it managers of its own first).
    void OpenViewer(const QXPPhotoViewerViewControllerPtr& viewer) {
        viewer_ = viewer;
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
