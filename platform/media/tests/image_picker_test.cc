// The camera picker: availability on a machine without a camera, its sheet, and the
// delegate flow of picked photos and movies (info keys, dismissal, one result each).
#include <gtest/gtest.h>

#include <QCameraDevice>
#include <QMediaDevices>
#include <cstdlib>
#include <regex>

#include "foundation/NSString.h"
#include "imageio/ImageIO.h"
#include "media/UIImagePickerController.h"
#include "uikit_testing/UITestHarness.h"

namespace {

// Presents a camera picker from a plain root view controller in a phone-sized test window, and
// hands it photos and movies through its ForTesting calls instead of a real capture. The fixture's
// present() puts the picker up; the recording delegates keep what reaches them and dismiss the
// picker, and the tests compare those records with what root still presents. Presenting and
// dismissing take harness time, so presentedViewController() is read only after h.settle() or
// h.advance(). The environment selects Qt's media backend before the first test, because the
// camera list comes from Qt.
struct MediaBackend : ::testing::Environment {
    void SetUp() override { setenv("QT_MEDIA_BACKEND", "gstreamer", 1); }
};
// The variable exists for its initialiser: the call runs before main, so the environment is
// registered by the time the tests start. GoogleTest owns the object and deletes it.
const auto* const kBackend = ::testing::AddGlobalTestEnvironment(new MediaBackend);

// Records every message; dismisses the picker (not animated) on each result, as the
// lists do.
struct MediaDelegate : UIImagePickerControllerDelegate {
    std::vector<NSDictionary> picked;
    int cancels = 0;
    void imagePickerController_didFinishPickingMediaWithInfo(UIImagePickerController* picker,
                                                             const NSDictionary& info) override {
        picked.push_back(info);
        picker->dismissViewControllerAnimated_completion(false, nullptr);
    }
    void imagePickerControllerDidCancel(UIImagePickerController* picker) override {
        ++cancels;
        picker->dismissViewControllerAnimated_completion(false, nullptr);
    }
};

// Takes only the older picked-image message.
struct OlderDelegate : UIImagePickerControllerDelegate {
    std::vector<UIImagePtr> images;
    // Runs parallel to images: one message adds one entry to each, so the same index means the
    // same photo.
    std::vector<size_t> editingInfoSizes;
    void imagePickerController_didFinishPickingImage_editingInfo(UIImagePickerController* picker,
                                                                 const UIImagePtr& image,
                                                                 const NSDictionary& editingInfo) override {
        images.push_back(image);
        editingInfoSizes.push_back(editingInfo.count());
        picker->dismissViewControllerAnimated_completion(false, nullptr);
    }
};

// Overrides nothing, so each message ends in the base class's own version.
struct SilentDelegate : UIImagePickerControllerDelegate {};

class ImagePicker : public ::testing::Test {
protected:
    void SetUp() override {
        window->setRootViewController(root);
        h.settle();
    }
    // Sets the camera source without asking whether it is available, so the sheet comes up on a
    // machine without a camera too. The advance lets the animated presentation finish before the
    // caller looks at the sheet. An empty d is allowed and stands for a picker without a delegate.
    // An earlier picker must be gone from root before the next call.
    UIImagePickerControllerPtr present(const std::shared_ptr<UIImagePickerControllerDelegate>& d) {
        auto picker = UIImagePickerController::init();
        picker->setSourceType(UIImagePickerControllerSourceTypeCamera);
        picker->setDelegate(d);
        root->presentViewController_animated_completion(picker, true, nullptr);
        h.advance(1.0);
        return picker;
    }
    static bool machineHasCamera() { return !QMediaDevices::videoInputs().isEmpty(); }
    UITestHarness h{UIUserInterfaceIdiomPhone, {320, 568}, 1};
    // Made by h, so it has to stay declared after it: members are initialised in the order of
    // their declaration.
    UIWindowPtr window = h.makeWindow();
    UIViewControllerPtr root = std::make_shared<UIViewController>();
    // The sides differ on purpose: a width and height swapped in the metadata would show.
    UIImagePtr photo = UIImage::imageWithCGImage(CGImageCreateFilled(64, 48, 0xff3366cc));
};

TEST_F(ImagePicker, WithoutACameraNothingIsAvailableAndTheSheetOffersOnlyCancel) {
    // The expectations below hold only without a camera; the next test compares the picker with
    // Qt's list on either kind of machine.
    if (machineHasCamera()) GTEST_SKIP() << "this machine has a camera";
    for (auto source : {UIImagePickerControllerSourceTypeCamera, UIImagePickerControllerSourceTypePhotoLibrary,
                        UIImagePickerControllerSourceTypeSavedPhotosAlbum}) {
        EXPECT_FALSE(UIImagePickerController::isSourceTypeAvailable(source)) << source;
        EXPECT_TRUE(UIImagePickerController::availableMediaTypesForSourceType(source).empty()) << source;
    }
    EXPECT_FALSE(UIImagePickerController::isCameraDeviceAvailable(UIImagePickerControllerCameraDeviceRear));
    EXPECT_FALSE(UIImagePickerController::isCameraDeviceAvailable(UIImagePickerControllerCameraDeviceFront));

    auto d = std::make_shared<MediaDelegate>();
    auto picker = present(d);
    ASSERT_EQ(root->presentedViewController(), picker);
    EXPECT_FALSE(picker->isCameraRunning());
    EXPECT_EQ(picker->statusText(), "No camera is available");
    ASSERT_NE(h.label("No camera is available"), nullptr);
    auto shutter = h.button("Take Photo");
    ASSERT_NE(shutter, nullptr);
    EXPECT_FALSE(shutter->isEnabled());
    // The disabled button and the direct call are two ways to the shutter, and neither may produce
    // a result.
    h.tap(shutter);
    picker->takePicture();
    // Movies have to be among the types before the video mode is accepted. Without this line
    // startVideoCapture() could return false because of the mode, and not because there is no
    // camera.
    picker->setMediaTypes({kUTTypeImage, kUTTypeMovie});
    picker->setCameraCaptureMode(UIImagePickerControllerCameraCaptureModeVideo);
    EXPECT_FALSE(picker->startVideoCapture());
    // Lets queued work run first, so that a result delivered late would be caught by the next
    // check as well.
    h.settle();
    EXPECT_TRUE(d->picked.empty());

    h.tap(h.button("Cancel"));
    h.settle();
    EXPECT_EQ(d->cancels, 1);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    // The presentation has already ended with a cancel, so a second one must not reach the
    // delegate: the count stays 1.
    picker->cancel();
    EXPECT_EQ(d->cancels, 1);
}

TEST_F(ImagePicker, TheCameraIsAvailableExactlyWhenTheMediaBackendListsOne) {
    // The picker answers without waking the backend where the system has no capture node;
    // that short cut must never hide a camera the backend would list.
    const bool listed = machineHasCamera();
    EXPECT_EQ(UIImagePickerController::isSourceTypeAvailable(UIImagePickerControllerSourceTypeCamera), listed);
    // Any listed camera has to count as the rear one, whichever way it faces; the front device is
    // not compared here.
    EXPECT_EQ(UIImagePickerController::isCameraDeviceAvailable(UIImagePickerControllerCameraDeviceRear), listed);
}

TEST_F(ImagePicker, APickedPhotoReachesTheDelegateOnceInTheInfoKeys) {
    auto d = std::make_shared<MediaDelegate>();
    auto picker = present(d);
    picker->deliverPickedImageForTesting(photo);
    // Checked without settling: the delegate is called within the deliver call itself.
    ASSERT_EQ(d->picked.size(), 1u);
    // Refers into the vector, and a later push_back may move its elements. Read it only before the
    // second result is delivered below.
    const NSDictionary& info = d->picked[0];
    EXPECT_EQ(info[UIImagePickerControllerMediaType].stringValue(), "public.image");
    EXPECT_EQ(info[UIImagePickerControllerOriginalImage].objectAs<UIImage>(), photo);
    // No metadata was passed in, so the picker builds it: the size comes from the 64x48 photo, the
    // orientation is 1, and both dates are filled in.
    const NSValueBox& metadata = info[UIImagePickerControllerMediaMetadata];
    EXPECT_EQ(metadata[kCGImagePropertyPixelWidth].intValue(), 64);
    EXPECT_EQ(metadata[kCGImagePropertyPixelHeight].intValue(), 48);
    EXPECT_EQ(metadata[kCGImagePropertyOrientation].intValue(), 1);
    // Checks the form and not the time itself: "2015:01:31 09:05:00" matches, while dashes in the
    // date would not.
    std::regex exifDate(R"(\d{4}:\d\d:\d\d \d\d:\d\d:\d\d)");
    for (auto* key : {kCGImagePropertyExifDateTimeOriginal, kCGImagePropertyExifDateTimeDigitized})
        EXPECT_TRUE(std::regex_match(metadata[kCGImagePropertyExifDictionary][key].stringValue(), exifDate)) << key;
    EXPECT_FALSE(info.contains(UIImagePickerControllerMediaURL));
    h.settle();
    EXPECT_EQ(root->presentedViewController(), nullptr);

    // Whatever comes after the result in the same presentation is dropped.
    picker->deliverPickedImageForTesting(photo);
    picker->deliverPickedMovieForTesting("/tmp/late.mp4");
    picker->cancel();
    EXPECT_EQ(d->picked.size(), 1u);
    EXPECT_EQ(d->cancels, 0);

    // Presented again, the picker takes a new result; metadata given is passed as it is.
    root->presentViewController_animated_completion(picker, false, nullptr);
    h.settle();
    NSDictionary given{{kCGImagePropertyOrientation, 6}};
    picker->deliverPickedImageForTesting(photo, given);
    ASSERT_EQ(d->picked.size(), 2u);
    // The given dictionary holds the orientation alone, so equality also proves that no size or
    // date was added to it.
    EXPECT_EQ(d->picked[1][UIImagePickerControllerMediaMetadata], NSValueBox(given));
}

TEST_F(ImagePicker, ARecordedMovieComesAsTheFileURLOfItsPath) {
    auto d = std::make_shared<MediaDelegate>();
    auto picker = present(d);
    // The space and the '#' are the point: a bare '#' in a URL would start a fragment and cut the
    // path short. The test creates no file there, as only the path is converted.
    std::string path = "/tmp/camera take/clip #1.mp4";
    picker->deliverPickedMovieForTesting(path);
    ASSERT_EQ(d->picked.size(), 1u);
    const NSDictionary& info = d->picked[0];
    EXPECT_EQ(info[UIImagePickerControllerMediaType].stringValue(), "public.movie");
    std::string url = info[UIImagePickerControllerMediaURL].stringValue();
    // rfind from position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(url.rfind("file://", 0), 0u) << url;
    EXPECT_EQ(url.find(' '), std::string::npos) << url;
    // The round trip shows that the escaping loses nothing, the '#' included.
    EXPECT_EQ(NSString::pathOfFileURL(url), path);
    EXPECT_FALSE(info.contains(UIImagePickerControllerOriginalImage));
    h.settle();
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(ImagePicker, DelegatesThatLeaveMessagesOutGetThePlatformsDefaults) {
    // Only the older message: a photo arrives there, with the image and no editing info.
    auto older = std::make_shared<OlderDelegate>();
    auto picker = present(older);
    picker->deliverPickedImageForTesting(photo);
    ASSERT_EQ(older->images.size(), 1u);
    EXPECT_EQ(older->images[0], photo);
    EXPECT_EQ(older->editingInfoSizes[0], 0u);
    h.settle();
    EXPECT_EQ(root->presentedViewController(), nullptr);

    // A movie has no older form: the picker goes away by itself.
    picker = present(older);
    picker->deliverPickedMovieForTesting("/tmp/clip.mp4");
    h.advance(1.0);
    // Still the one photo from before: the movie was not passed off as an image.
    EXPECT_EQ(older->images.size(), 1u);
    EXPECT_EQ(root->presentedViewController(), nullptr);

    // A delegate that takes nothing, and no delegate at all: results and cancel dismiss.
    auto silent = std::make_shared<SilentDelegate>();
    // Both elements are spelled with the base pointer type because a braced list in a range-for
    // needs one common type.
    for (auto d : {std::shared_ptr<UIImagePickerControllerDelegate>(silent),
                   std::shared_ptr<UIImagePickerControllerDelegate>()}) {
        picker = present(d);
        picker->deliverPickedImageForTesting(photo);
        h.advance(1.0);
        EXPECT_EQ(root->presentedViewController(), nullptr);
        picker = present(d);
        h.tap(h.button("Cancel"));
        h.advance(1.0);
        EXPECT_EQ(root->presentedViewController(), nullptr);
    }
}

TEST_F(ImagePicker, ADelegateThatIsAlsoANavigationDelegateIsTheNavigationsToo) {
    struct Both : UIImagePickerControllerDelegate, UINavigationControllerDelegate {};
    auto both = std::make_shared<Both>();
    auto picker = UIImagePickerController::init();
    picker->setDelegate(both);
    EXPECT_EQ(picker->delegate(), both);
    // The qualified call is needed to reach the navigation controller's own delegate, since the
    // picker's delegate() hides it. The cast selects the second base of Both, the one the picker
    // must have found from the pointer given to setDelegate().
    EXPECT_EQ(picker->UINavigationController::delegate(), std::static_pointer_cast<UINavigationControllerDelegate>(both));
    auto only = std::make_shared<MediaDelegate>();
    picker->setDelegate(only);
    // The old delegate is still alive in both, so a null here means that setDelegate() cleared it
    // and not that it expired.
    EXPECT_EQ(picker->UINavigationController::delegate(), nullptr);
}

TEST_F(ImagePicker, TheVideoModeNeedsMoviesAmongTheMediaTypes) {
    auto picker = UIImagePickerController::init();
    // A new picker's media types do not include movies, so the request is ignored and the mode
    // stays at photo.
    picker->setCameraCaptureMode(UIImagePickerControllerCameraCaptureModeVideo);
    EXPECT_EQ(picker->cameraCaptureMode(), UIImagePickerControllerCameraCaptureModePhoto);
    picker->setMediaTypes({kUTTypeImage, kUTTypeMovie});
    picker->setCameraCaptureMode(UIImagePickerControllerCameraCaptureModeVideo);
    EXPECT_EQ(picker->cameraCaptureMode(), UIImagePickerControllerCameraCaptureModeVideo);
    // Taking movies away takes the video mode with them.
    picker->setMediaTypes({kUTTypeImage});
    EXPECT_EQ(picker->cameraCaptureMode(), UIImagePickerControllerCameraCaptureModePhoto);
}

}  // namespace
