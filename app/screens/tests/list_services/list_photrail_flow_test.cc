// The Photrail page's switching-on and the list camera against the daemon in process and
// the loopback cloud: Enable turns the stream on at the daemon and stores the setting and
// its start time, background uploading is offered once, and a picture taken with the
// camera lands in the camera roll and reaches the cloud's Photrail dataset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "assets/ALAssetsLibrary.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/clock.h"
#include "foundation/NSBundle.h"
#include "foundation/NSUserDefaults.h"
#include "manager_flow_fixture.h"
#include "media/UIImagePickerController.h"
#include "photos/QXPPhotrailManager.h"
#include "screens/QXPCameraCapture.h"
#include "screens/QXPPhotrailEnabler.h"
#include "ui/QXAlertView.h"
#include "uikit/UIKit.h"
#include "uikit_testing/UITestHarness.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr double kLongSeconds = 90;

// Stands in for a list screen: the picker's delegate that saves the way the photo list
// does, and the delegate of the alerts it raises.
class CameraScreen : public UIViewController, public UIImagePickerControllerDelegate, public QXAlertViewDelegate {
public:
    void imagePickerController_didFinishPickingMediaWithInfo(UIImagePickerController* picker,
                                                             const NSDictionary& info) override {
        QXPCameraCapture::handlePickedMedia(picker, info, QXPCameraCapture::newPhotoListSaveQueue(),
                                            QXPCameraCapture::Screen::PhotoList, [this] { ++saved; });
    }
    std::atomic<int> saved{0};
    std::atomic<int> switchedOn{0}, reloaded{0};
};

class ListPhotrailFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    UIUserInterfaceIdiom Idiom() const override { return UIUserInterfaceIdiomPhone; }
    void SetUp() override {
        ManagerFlowTest::SetUp();
        if (HasFatalFailure()) return;
        Clock::useReal();
        NSBundle_SetMainBundlePath(ZQE_SCREENS_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        fs::create_directories(dir_.sub("Pictures"));
        ALAssetsLibrarySettings s;
        s.libraryRoot = dir_.sub("Pictures");
        s.indexPath = dir_.sub("index.sqlite");
        ALAssetsLibrary_SetSettings(s);
        QXAlertView::resetClassStateForTesting();
        window_ = h_.makeWindow();
        screen_ = std::make_shared<CameraScreen>();
        window_->setRootViewController(screen_);
        // The stream needs no media server: the set-up ends without one.
        ASSERT_NO_FATAL_FAILURE(SignInAndSetUp(SignIn{.withPc = false, .expectedSetup = QX_ERROR_NO_MEDIA_SERVER}));
        manager_->setIsCCDSetupComplete(true);
        ASSERT_EQ(manager_->setPhotrailEnabled(false), 0);  // off at the daemon until Enable
    }
    void TearDown() override {
        if (photrail_) {
            h_.pumpToolkitUntil([&] { return !photrail_->isScanning(); }, kLongSeconds);
            photrail_.reset();
        }
        if (window_) window_->setRootViewController(nullptr);
        screen_.reset();
        window_.reset();
        QXAlertView::resetClassStateForTesting();
        ALAssetsLibrary_SetSettings({});
        QXPAppStatus::reset();
        ManagerFlowTest::TearDown();
    }
    // The names of the user's objects in the cloud's "Photrail" dataset.
    std::set<std::string> CloudStream() {
        std::set<std::string> out;
        json user;
        if (app().Control("GET", std::string("/users/") + kUser, json::object(), &user) != 200) return out;
        uint64_t photrail = 0;
        for (const auto& d : user["datasets"])
            if (d.value("name", "") == "Photrail") photrail = d.value("id", uint64_t{0});
        for (const auto& o : user["objects"])
            if (o.value("dataset", uint64_t{0}) == photrail) out.insert(fs::path(o.value("path", "")).filename().string());
        return out;
    }
    int AlertsTitled(const std::string& title) {
        int n = 0;
        for (const auto& a : QXAlertView::sharedQueue())
            if (a && a->title() && *a->title() == title) ++n;
        return n;
    }
    std::vector<std::string> CameraRoll() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_.sub("Pictures") + "/Camera Roll", ec))
            names.push_back(e.path().filename().string());
        return names;
    }

    UITestHarness h_{UIUserInterfaceIdiomPhone, CGSizeMake(320, 480)};
    zqe_test::TempDir dir_{"list_photrail_flow"};
    UIWindowPtr window_;
    std::shared_ptr<CameraScreen> screen_;
    QXPPhotrailManagerPtr photrail_;
};

TEST_F(ListPhotrailFlowTest, EnableThenACameraPictureReachesTheStream) {
    QXPAppStatus::setNetworkStatus(QXPNetworkStatusMobileAllowed);
    ASSERT_FALSE(QXPSettingViewController::getPhotrailValue());
    const double before = NSDate::date().timeIntervalSince1970();

    QXPPhotrailEnabler::Screen screen;
    screen.alertDelegate = screen_;
    screen.didSwitchOn = [this] { ++screen_->switchedOn; };
    screen.reload = [this] { ++screen_->reloaded; };
    QXPPhotrailEnabler::Parts parts;
    parts.cloud = manager_;
    parts.startUploader = [this] { photrail_ = QXPPhotrailManager::create(manager_); };
    ASSERT_EQ(QXPPhotrailEnabler::clickEnablePhotrailButton(screen, parts),
              QXPPhotrailEnabler::Result::SwitchedOn);
    EXPECT_TRUE(QXPSettingViewController::getPhotrailValue());
    EXPECT_TRUE(NSUserDefaults::standardUserDefaults().objectForKey("KeyPhotrail").boolValue());
    const NSValueBox startBox = NSUserDefaults::standardUserDefaults().objectForKey(QXPPhotrailCreateTimeKey);
    const NSDate* start = startBox.date();
    ASSERT_TRUE(start);
    EXPECT_GE(start->timeIntervalSince1970(), before);
    EXPECT_EQ(screen_->switchedOn.load(), 1);
    EXPECT_EQ(screen_->reloaded.load(), 1);
    ASSERT_TRUE(photrail_);

    // The camera-roll check answers for the group and again at its end: one offer.
    const std::string offer = NSLocalizedString("STRING_BACKGROUND_UPLOADING", "");
    ASSERT_TRUE(h_.pumpToolkitUntil([&] { return AlertsTitled(offer) >= 1; }, kLongSeconds));
    h_.pumpToolkitUntil([] { return Dispatch_DrainMainQueue() == 0; }, 5);
    EXPECT_EQ(AlertsTitled(offer), 1);
    auto alert = QXAlertView::currentAlertView();
    ASSERT_TRUE(alert && QXPPhotrailEnabler::isBackgroundUploadingAlert(*alert));
    alert->dismissWithClickedButtonIndex_animated(1, false);  // OK
    QXPPhotrailEnabler::acceptBackgroundUploading();
    EXPECT_TRUE(QXPSettingViewController::getBackgroundUploadingValue());

    // Capture dates are whole seconds: the picture is taken in a later second than the
    // stream's start, so the uploader counts it as new.
    const double started = start->timeIntervalSince1970();
    ASSERT_TRUE(h_.pumpToolkitUntil(
        [&] { return std::floor(NSDate::date().timeIntervalSince1970()) > std::ceil(started); }, 5));

    // The camera from the list (a webcam; none here, so the sheet says so), and a picture
    // handed in through the picker's own delivery path.
    QXPCameraCapture::openCamera(screen_, screen_);
    std::shared_ptr<UIImagePickerController> picker;
    ASSERT_TRUE(h_.pumpToolkitUntil([&] {
        picker = std::dynamic_pointer_cast<UIImagePickerController>(screen_->presentedViewController());
        return picker != nullptr;
    }, kLongSeconds));
    picker->deliverPickedImageForTesting(UIImage::imageWithCGImage(CGImageCreateFilled(96, 64, 0xff3366aa)));
    ASSERT_TRUE(h_.pumpToolkitUntil([&] { return screen_->saved.load() == 1; }, kLongSeconds));
    const auto roll = CameraRoll();
    ASSERT_EQ(roll.size(), 1u);
    EXPECT_TRUE(h_.pumpToolkitUntil([&] { return screen_->presentedViewController() == nullptr; }, kLongSeconds))
        << "the picker is dismissed";

    // The uploader picks the new photo up from the camera roll and the daemon sends it.
    ASSERT_TRUE(h_.pumpToolkitUntil([&] { return CloudStream().size() == 1; }, kLongSeconds))
        << "in the cloud's Photrail dataset";
    picker.reset();
}

// A desktop whose photo library folder is not there (nothing kept yet) has nothing to ask
// permission for: turning Photrail on offers background uploading, as with a library,
// and shows no photo-access alert.
TEST_F(ListPhotrailFlowTest, EnablingWithNoLibraryFolderOffersUploadingAndAsksNoPermission) {
    ALAssetsLibrarySettings s = ALAssetsLibrary_Settings();
    s.libraryRoot = dir_.sub("not-made") + "/Pictures";
    ALAssetsLibrary_SetSettings(s);
    QXPAppStatus::setNetworkStatus(QXPNetworkStatusWiFi);
    QXPPhotrailEnabler::Screen screen;
    screen.alertDelegate = screen_;
    QXPPhotrailEnabler::Parts parts;
    parts.cloud = manager_;
    parts.startUploader = [this] { photrail_ = QXPPhotrailManager::create(manager_); };
    ASSERT_EQ(QXPPhotrailEnabler::clickEnablePhotrailButton(screen, parts), QXPPhotrailEnabler::Result::SwitchedOn);
    const std::string offer = NSLocalizedString("STRING_BACKGROUND_UPLOADING", "");
    const std::string refused = NSLocalizedString("STRING_NO_PERMISSION_TO_USE_PHOTO", "");
    ASSERT_TRUE(h_.pumpToolkitUntil([&] { return AlertsTitled(offer) + AlertsTitled(refused) >= 1; }, kLongSeconds));
    h_.pumpToolkitUntil([] { return Dispatch_DrainMainQueue() == 0; }, 5);
    EXPECT_EQ(AlertsTitled(refused), 0) << "the photo-access alert";
    EXPECT_EQ(AlertsTitled(offer), 1);
    if (auto alert = QXAlertView::currentAlertView()) alert->dismissWithClickedButtonIndex_animated(0, false);
    EXPECT_FALSE(fs::exists(dir_.sub("not-made"))) << "nothing made in the user's place";
}

}  // namespace
