// The image picker with the camera as its source, over Qt Multimedia: a modal capture
// sheet with a live preview of the camera (QMediaCaptureSession + QCamera, frames through
// a QVideoSink), a shutter (QImageCapture) and, when movies are allowed, a record toggle
// (QMediaRecorder, into the temporary folder). The photo library sources are not offered
// here (the library is the assets module's); isSourceTypeAvailable answers NO for them.
//
// The camera is available when the machine has a video input (QMediaDevices). Desktop
// webcams rarely say which way they face, so any input counts as the rear camera and
// only an input that says it faces the user counts as the front one. With no camera the
// sheet still opens, says so and offers only Cancel.
//
// Results go to the delegate in the platform's info keys, exactly once per presentation
// (a second shutter press, a late recorder report or Cancel after a result are dropped):
//   photo: UIImagePickerControllerMediaType "public.image",
//          UIImagePickerControllerOriginalImage (the UIImage),
//          UIImagePickerControllerMediaMetadata ({Exif} and {TIFF} dates of the capture,
//          pixel size, orientation 1: the ImageIO property shape);
//   movie: UIImagePickerControllerMediaType "public.movie",
//          UIImagePickerControllerMediaURL (the recorded file's "file://" URL).
// The delegate dismisses the picker, as on the platform. The delegate's default bodies
// do what the platform does for a delegate that leaves a message out: a picked-media
// message it does not take goes on as the older picked-image message (images only), and
// a message nobody takes (or no delegate) dismisses the picker.
//
// Thread safety: main thread only (the Qt GUI thread with its event loop running).
#ifndef ZQE_PLATFORM_MEDIA_UIIMAGEPICKERCONTROLLER_H
#define ZQE_PLATFORM_MEDIA_UIIMAGEPICKERCONTROLLER_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/NSValueBox.h"
#include "uikit/UIImage.h"
#include "uikit/UIViewController.h"

#define kUTTypeImage "public.image"
#define kUTTypeMovie "public.movie"

inline const std::string UIImagePickerControllerMediaType = "UIImagePickerControllerMediaType";
inline const std::string UIImagePickerControllerOriginalImage = "UIImagePickerControllerOriginalImage";
inline const std::string UIImagePickerControllerMediaMetadata = "UIImagePickerControllerMediaMetadata";
inline const std::string UIImagePickerControllerMediaURL = "UIImagePickerControllerMediaURL";

enum UIImagePickerControllerSourceType : int {
    UIImagePickerControllerSourceTypePhotoLibrary = 0,
    UIImagePickerControllerSourceTypeCamera = 1,
    UIImagePickerControllerSourceTypeSavedPhotosAlbum = 2,
};
enum UIImagePickerControllerCameraDevice : int {
    UIImagePickerControllerCameraDeviceRear = 0,
    UIImagePickerControllerCameraDeviceFront = 1,
};
enum UIImagePickerControllerCameraCaptureMode : int {
    UIImagePickerControllerCameraCaptureModePhoto = 0,
    UIImagePickerControllerCameraCaptureModeVideo = 1,
};

class UIImagePickerController;

// The picker's delegate. When the same object is also a UINavigationControllerDelegate,
// it becomes the picker's navigation delegate too, as on the platform.
class UIImagePickerControllerDelegate {
public:
    virtual ~UIImagePickerControllerDelegate() = default;
    // Default: an image goes on as the older message; anything else dismisses the picker.
    virtual void imagePickerController_didFinishPickingMediaWithInfo(UIImagePickerController* picker,
                                                                     const NSDictionary& info);
    // Default: dismisses the picker (animated).
    virtual void imagePickerController_didFinishPickingImage_editingInfo(UIImagePickerController* picker,
                                                                         const UIImagePtr& image,
                                                                         const NSDictionary& editingInfo);
    // Default: dismisses the picker (animated).
    virtual void imagePickerControllerDidCancel(UIImagePickerController* picker);
};

class UIImagePickerController : public UINavigationController {
public:
    UIImagePickerController();
    ~UIImagePickerController() override;
    static std::shared_ptr<UIImagePickerController> init() { return std::make_shared<UIImagePickerController>(); }

    // Camera: whether the machine has a video input now. The library sources: NO.
    static bool isSourceTypeAvailable(UIImagePickerControllerSourceType source);
    // Rear: any video input; front: an input that faces the user.
    static bool isCameraDeviceAvailable(UIImagePickerControllerCameraDevice device);
    // Tests: every camera device counts as there (true) or not (false) whatever the
    // machine has; none gives the machine's answer back.
    static void setCameraDeviceAvailableForTesting(std::optional<bool> available);
    // What the camera can take: "public.image" and "public.movie"; empty when the source
    // is not available.
    static std::vector<std::string> availableMediaTypesForSourceType(UIImagePickerControllerSourceType source);

    UIImagePickerControllerSourceType sourceType() const { return source_; }
    // Only the camera is shown here; other sources are kept but show the same sheet.
    void setSourceType(UIImagePickerControllerSourceType source) { source_ = source; }
    // Default {"public.image"}; with "public.movie" the sheet offers the video mode.
    const std::vector<std::string>& mediaTypes() const { return mediaTypes_; }
    void setMediaTypes(std::vector<std::string> types);
    UIImagePickerControllerCameraDevice cameraDevice() const { return device_; }
    void setCameraDevice(UIImagePickerControllerCameraDevice device) { device_ = device; }
    UIImagePickerControllerCameraCaptureMode cameraCaptureMode() const { return mode_; }
    // Video is taken only when mediaTypes allow movies; otherwise the photo mode stays.
    void setCameraCaptureMode(UIImagePickerControllerCameraCaptureMode mode);

    std::shared_ptr<UIImagePickerControllerDelegate> delegate() const { return delegate_.lock(); }
    // Held weakly; also the navigation controller's delegate when it is one.
    void setDelegate(std::weak_ptr<UIImagePickerControllerDelegate> d);

    // The sheet's controls, as a tap on them does (also what tests use). The shutter
    // takes a photo, or starts and stops recording in the video mode; nothing while the
    // camera is not running.
    void takePicture();
    bool startVideoCapture();  // false when not in the video mode or the camera is not running
    void stopVideoCapture();
    void cancel();
    // Whether the camera runs (the sheet is on screen and a camera was opened).
    bool isCameraRunning() const;
    // What the sheet tells the user ("No camera is available", an error), empty otherwise.
    std::string statusText() const;

    // Test hook: a picked photo or movie delivered through the same path the shutter and
    // the recorder take (the info keys above, once per presentation). `metadata` empty:
    // the metadata made for a capture now.
    void deliverPickedImageForTesting(const UIImagePtr& image, NSDictionary metadata = {});
    void deliverPickedMovieForTesting(const std::string& path);

    void viewWillAppear(bool animated) override;
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;

    struct Capture;

private:
    friend struct Capture;
    void deliver(NSDictionary info);
    void setStatus(const std::string& text);
    void updateControls();
    void wireControls();
    std::shared_ptr<class ImagePickerCapturePage> page_;
    std::unique_ptr<Capture> capture_;
    UIImagePickerControllerSourceType source_ = UIImagePickerControllerSourceTypePhotoLibrary;
    std::vector<std::string> mediaTypes_{kUTTypeImage};
    UIImagePickerControllerCameraDevice device_ = UIImagePickerControllerCameraDeviceRear;
    UIImagePickerControllerCameraCaptureMode mode_ = UIImagePickerControllerCameraCaptureModePhoto;
    std::weak_ptr<UIImagePickerControllerDelegate> delegate_;
    bool delivered_ = false;  // a result or cancel went out in this presentation
    bool wired_ = false;
};
using UIImagePickerControllerPtr = std::shared_ptr<UIImagePickerController>;

// The metadata dictionary of a photo taken now: {Exif} DateTimeOriginal and
// DateTimeDigitized (local time, "YYYY:MM:DD HH:MM:SS"), PixelXDimension/YDimension,
// {TIFF} DateTime and Orientation 1, and the top-level PixelWidth/Height and Orientation 1.
NSDictionary UIImagePicker_CaptureMetadata(int pixelWidth, int pixelHeight);

#endif
