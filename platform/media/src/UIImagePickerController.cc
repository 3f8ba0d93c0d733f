// The camera picker: its capture sheet, the Qt Multimedia capture underneath, and the
// one result per presentation.
#include "media/UIImagePickerController.h"

#include <QCamera>
#include <QCameraDevice>
#include <QCoreApplication>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QObject>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>
#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <filesystem>
#include <sys/stat.h>

#include "foundation/NSFileManager.h"
#include "foundation/NSString.h"
#include "imageio/CGImageQt.h"
#include "imageio/ImageIO.h"
#include "log.h"
#include "uikit/CGContext.h"
#include "uikit/UIControl.h"
#include "uikit/UILabel.h"

namespace {

constexpr char kNoCamera[] = "No camera is available";
constexpr char kCameraNotReady[] = "The camera is not ready";
constexpr CGFloat kBarHeight = 64;

// Whether the system has a video capture node (/dev/video<n>) at all. The media backend
// finds its cameras among them; asking it with none there would only load and start the
// backend (its plug-ins listed, on a first start each one loaded by a scanner process) on
// the caller's thread, the main one while the first screen is built, to answer "none".
bool anyVideoNode() {
    std::error_code ec;
    // The error-code forms keep an unreadable /dev from throwing: the loop ends and the answer is
    // "none". Only the start of the name is compared, so "video0" matches and "v4l" does not.
    for (auto it = std::filesystem::directory_iterator("/dev", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        if (it->path().filename().string().rfind("video", 0) == 0) return true;
    return false;
}

// The video inputs, or none without the application object (the backend needs it).
QList<QCameraDevice> videoInputs() {
    if (!QCoreApplication::instance() || !anyVideoNode()) return {};
    return QMediaDevices::videoInputs();
}

// The input for `device`: the front one only when an input faces the user; the rear one
// prefers an input that says it faces away, else the default, else the first.
std::optional<QCameraDevice> inputFor(UIImagePickerControllerCameraDevice device) {
    auto inputs = videoInputs();
    if (inputs.isEmpty()) return std::nullopt;
    if (device == UIImagePickerControllerCameraDeviceFront) {
        for (auto& d : inputs)
            if (d.position() == QCameraDevice::FrontFace) return d;
        return std::nullopt;
    }
    for (auto& d : inputs)
        if (d.position() == QCameraDevice::BackFace) return d;
    QCameraDevice preferred = QMediaDevices::defaultVideoInput();
    return preferred.isNull() ? inputs.front() : preferred;
}

std::string exifDateNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // The text takes 19 characters and its terminator, so 32 bytes are enough. The time is local,
    // with colons in the date part as EXIF writes it.
    char text[32];
    std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &tm);
    return text;
}

bool isRegularFile(const std::string& path) {
    struct stat st{};
    // stat follows symbolic links, so a link to a regular file counts. A missing file or an empty
    // path gives false.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

NSDictionary UIImagePicker_CaptureMetadata(int pixelWidth, int pixelHeight) {
    // Read once, so that the original, digitized and TIFF dates agree even when a second passes
    // meanwhile. Orientation 1 means that the pixels are stored upright.
    std::string date = exifDateNow();
    return NSDictionary{
        {kCGImagePropertyPixelWidth, pixelWidth},
        {kCGImagePropertyPixelHeight, pixelHeight},
        {kCGImagePropertyOrientation, 1},
        {kCGImagePropertyExifDictionary,
         NSDictionary{{kCGImagePropertyExifDateTimeOriginal, date},
                      {kCGImagePropertyExifDateTimeDigitized, date},
                      {kCGImagePropertyExifPixelXDimension, pixelWidth},
                      {kCGImagePropertyExifPixelYDimension, pixelHeight}}},
        {kCGImagePropertyTIFFDictionary,
         NSDictionary{{kCGImagePropertyTIFFDateTime, date}, {kCGImagePropertyTIFFOrientation, 1}}},
    };
}

// ---------------------------------------------------------------------------------------
// Delegate defaults: what the platform does for a delegate that leaves a message out.

void UIImagePickerControllerDelegate::imagePickerController_didFinishPickingMediaWithInfo(
    UIImagePickerController* picker, const NSDictionary& info) {
    // A photo is passed on to the older image message with empty editing info, so a delegate that
    // implements only that one still gets its picture. If it implements neither, the default of
    // the second dismisses the picker. A movie has no older message here and dismisses at once.
    if (info[UIImagePickerControllerMediaType].stringValue() == kUTTypeImage) {
        auto image = info[UIImagePickerControllerOriginalImage].objectAs<UIImage>();
        imagePickerController_didFinishPickingImage_editingInfo(picker, image, NSDictionary{});
        return;
    }
    picker->dismissViewControllerAnimated_completion(true, nullptr);
}

void UIImagePickerControllerDelegate::imagePickerController_didFinishPickingImage_editingInfo(
    UIImagePickerController* picker, const UIImagePtr&, const NSDictionary&) {
    picker->dismissViewControllerAnimated_completion(true, nullptr);
}

void UIImagePickerControllerDelegate::imagePickerControllerDidCancel(UIImagePickerController* picker) {
    picker->dismissViewControllerAnimated_completion(true, nullptr);
}

// ---------------------------------------------------------------------------------------
// The sheet: the preview over black, a status line, and the bar with Cancel, the shutter
// and the mode switch.

// The latest frame, converted only when the compositor draws it.
class CameraPreviewView : public UIView {
public:
    CameraPreviewView() {
        setBackgroundColor(UIColor::blackColor());
        setClipsToBounds(true);
    }
    // Set by Capture while it lives and cleared when it ends; without it only the black background
    // shows.
    std::function<CGImageRef()> frameSource;
    void drawRect(CGRect) override {
        CGImageRef frame = frameSource ? frameSource() : nullptr;
        if (!frame || frame->width() <= 0 || frame->height() <= 0) return;
        CGRect b = bounds();
        // The smaller ratio shows the whole frame, with black bars on the other axis. A 640x480
        // frame in a 320x416 view gives min(0.5, 0.87) = 0.5, so it is drawn 320x240, 88 points
        // from the top.
        CGFloat s = std::min(b.size.width / frame->width(), b.size.height / frame->height());
        CGSize size = CGSizeMake(frame->width() * s, frame->height() * s);
        UIImage::imageWithCGImage(frame)->drawInRect(CGRectMake(b.origin.x + (b.size.width - size.width) / 2,
                                                                b.origin.y + (b.size.height - size.height) / 2,
                                                                size.width, size.height));
    }
};

class ImagePickerCapturePage : public UIViewController {
public:
    std::shared_ptr<CameraPreviewView> preview = std::make_shared<CameraPreviewView>();
    std::shared_ptr<UILabel> status = std::make_shared<UILabel>();
    std::shared_ptr<UIButton> cancel = UIButton::buttonWithType(UIButtonTypeRoundedRect);
    std::shared_ptr<UIButton> shutter = UIButton::buttonWithType(UIButtonTypeRoundedRect);
    std::shared_ptr<UIButton> mode = UIButton::buttonWithType(UIButtonTypeRoundedRect);

    void loadView() override {
        auto v = std::make_shared<UIView>(UIScreen::mainScreen()->bounds());
        v->setBackgroundColor(UIColor::blackColor());
        v->addSubview(preview);
        status->setTextColor(UIColor::whiteColor());
        status->setTextAlignment(NSTextAlignmentCenter);
        status->setNumberOfLines(0);
        v->addSubview(status);
        cancel->setTitle_forState("Cancel", UIControlStateNormal);
        shutter->setTitle_forState("Take Photo", UIControlStateNormal);
        mode->setTitle_forState("Video", UIControlStateNormal);
        for (auto& b : {cancel, shutter, mode}) v->addSubview(b);
        setView(v);
        // Comes after setView, because layout() takes its sizes from view().
        layout();
    }
    void viewWillLayoutSubviews() override { layout(); }

    // Places everything from the view's current size. At 320x480 the preview is 416 high and the
    // status line starts at 178, centred on it. The buttons are min(100, 280 / 3) = 93.3 wide and
    // 44 high at y 426, with gaps of 10 between them. From a width of 340 on they stay 100 wide
    // and the gaps grow. The max calls keep sizes from going negative in a very small view.
    void layout() {
        CGRect b = view()->bounds();
        CGFloat w = b.size.width, h = b.size.height;
        preview->setFrame(CGRectMake(0, 0, w, std::max<CGFloat>(0, h - kBarHeight)));
        status->setFrame(CGRectMake(16, std::max<CGFloat>(0, (h - kBarHeight) / 2 - 30), std::max<CGFloat>(0, w - 32), 60));
        CGFloat y = h - kBarHeight + 10, bw = std::min<CGFloat>(100, (w - 40) / 3);
        cancel->setFrame(CGRectMake(10, y, bw, kBarHeight - 20));
        shutter->setFrame(CGRectMake((w - bw) / 2, y, bw, kBarHeight - 20));
        mode->setFrame(CGRectMake(w - 10 - bw, y, bw, kBarHeight - 20));
    }
};

// ---------------------------------------------------------------------------------------
// The capture objects, alive while the sheet is on screen with a camera.

struct UIImagePickerController::Capture {
    // A plain pointer, since the picker owns this object through capture_ and resets it in its own
    // destructor.
    UIImagePickerController* owner;
    QObject context;  // owns the connections; everything runs on the main thread
    // Declared before the camera, the recorder and the sink, so it is destroyed after them:
    // members end in reverse order.
    QMediaCaptureSession session;
    QCamera camera;
    QImageCapture imageCapture;
    QMediaRecorder recorder;
    QVideoSink sink;
    QVideoFrame lastFrame;
    std::string recordingPath;
    bool discardRecording = false;

    // Joins the parts into one session and connects their signals, which lead back to the picker:
    // errors to setStatus(), state changes to updateControls(), and a finished photo or movie to
    // deliver().
    Capture(UIImagePickerController* picker, const QCameraDevice& device) : owner(picker), camera(device) {
        session.setCamera(&camera);
        session.setImageCapture(&imageCapture);
        session.setRecorder(&recorder);
        session.setVideoSink(&sink);
        recorder.setMediaFormat(QMediaFormat(QMediaFormat::MPEG4));
        // Frames may come from the backend's thread; the context queues them onto main.
        QObject::connect(&sink, &QVideoSink::videoFrameChanged, &context, [this](const QVideoFrame& frame) {
            if (!frame.isValid()) return;
            // Only the newest frame is kept. Conversion to an image waits for the preview's draw,
            // so frames that arrive between two draws cost no conversion.
            lastFrame = frame;
            owner->page_->preview->setNeedsDisplay();
        });
        owner->page_->preview->frameSource = [this]() -> CGImageRef {
            return lastFrame.isValid() ? CGImage_FromQImage(lastFrame.toImage()) : nullptr;
        };
        QObject::connect(&camera, &QCamera::errorOccurred, &context, [this](QCamera::Error, const QString& text) {
            owner->setStatus(text.isEmpty() ? "The camera failed" : text.toStdString());
        });
        QObject::connect(&camera, &QCamera::activeChanged, &context, [this](bool) { owner->updateControls(); });
        QObject::connect(&imageCapture, &QImageCapture::readyForCaptureChanged, &context,
                         [this](bool) { owner->updateControls(); });
        QObject::connect(&imageCapture, &QImageCapture::imageCaptured, &context, [this](int, const QImage& image) {
            CGImageRef cg = CGImage_FromQImage(image);
            if (!cg) {
                owner->setStatus("The photo could not be taken");
                return;
            }
            // The size in the metadata is taken from the converted image, so it matches the
            // picture handed over with it.
            owner->deliver(NSDictionary{{UIImagePickerControllerMediaType, kUTTypeImage},
                                        {UIImagePickerControllerOriginalImage, UIImage::imageWithCGImage(cg)},
                                        {UIImagePickerControllerMediaMetadata,
                                         UIImagePicker_CaptureMetadata(cg->width(), cg->height())}});
        });
        QObject::connect(&imageCapture, &QImageCapture::errorOccurred, &context,
                         [this](int, QImageCapture::Error, const QString& text) {
                             owner->setStatus(text.isEmpty() ? "The photo could not be taken" : text.toStdString());
                         });
        QObject::connect(&recorder, &QMediaRecorder::errorOccurred, &context,
                         [this](QMediaRecorder::Error, const QString& text) {
                             owner->setStatus(text.isEmpty() ? "The recording failed" : text.toStdString());
                             // Makes the stop that follows remove the file instead of delivering
                             // it, and leaves the error text above in place.
                             discardRecording = true;
                         });
        QObject::connect(&recorder, &QMediaRecorder::recorderStateChanged, &context,
                         [this](QMediaRecorder::RecorderState state) { recorderStateChanged(state); });
        // Started last, so that the connections already exist when the camera first reports a
        // change or an error.
        camera.start();
    }

    // The signals are disconnected before anything is stopped. Otherwise stopping the recorder
    // would reach recorderStateChanged(), which could deliver a movie from a sheet that is going
    // away. For the same reason an unfinished recording is removed here by hand.
    ~Capture() {
        // The function captures this object, and the preview belongs to the page, which can
        // outlive it; a later draw must not call it.
        owner->page_->preview->frameSource = nullptr;
        owner->page_->preview->setNeedsDisplay();
        QObject::disconnect(&sink, nullptr, &context, nullptr);
        QObject::disconnect(&camera, nullptr, &context, nullptr);
        QObject::disconnect(&imageCapture, nullptr, &context, nullptr);
        QObject::disconnect(&recorder, nullptr, &context, nullptr);
        if (recorder.recorderState() != QMediaRecorder::StoppedState) {
            recorder.stop();
            removeRecording();
        }
        camera.stop();
    }

    bool isRecording() const { return recorder.recorderState() == QMediaRecorder::RecordingState; }

    // Returns false only when a recording is already running. True means that the recorder was
    // asked to start: a failure arrives later through errorOccurred, and the movie through
    // recorderStateChanged().
    bool startRecording() {
        if (isRecording()) return false;
        std::string dir = NSTemporaryDirectory();
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        // A name of our own that no other capture of this process takes.
        static int counter = 0;
        char stamp[32];
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
        // The counter tells apart two recordings begun in the same second, whose time stamps are
        // equal.
        recordingPath = dir + "capture_" + stamp + "_" + std::to_string(++counter) + ".mp4";
        // Clears what a cancel or an error left set for an earlier recording; otherwise this one
        // would be removed when it stops.
        discardRecording = false;
        recorder.setOutputLocation(QUrl::fromLocalFile(QString::fromStdString(recordingPath)));
        recorder.record();
        return true;
    }

    // Removes both the file asked for and the one the recorder reports, as the two names can
    // differ. Errors are ignored, so a file that was never written, or is already gone after the
    // first removal, does no harm.
    void removeRecording() {
        std::error_code ec;
        if (!recordingPath.empty()) std::filesystem::remove(recordingPath, ec);
        QString actual = recorder.actualLocation().toLocalFile();
        if (!actual.isEmpty()) std::filesystem::remove(actual.toStdString(), ec);
    }

    // Each state change refreshes the buttons, but only a stop yields a result. The file is then
    // either removed or handed to deliver(), whether the stop came from the shutter, cancel() or
    // the recorder itself.
    void recorderStateChanged(QMediaRecorder::RecorderState state) {
        owner->updateControls();
        if (state != QMediaRecorder::StoppedState) return;
        QString actual = recorder.actualLocation().toLocalFile();
        std::string path = actual.isEmpty() ? recordingPath : actual.toStdString();
        if (discardRecording || !isRegularFile(path)) {
            removeRecording();
            // A discarded recording gets no message here: it was either cancelled or has already
            // shown the recorder's own error.
            if (!discardRecording) owner->setStatus("The recording failed");
            return;
        }
        owner->deliver(NSDictionary{{UIImagePickerControllerMediaType, kUTTypeMovie},
                                    {UIImagePickerControllerMediaURL,
                                     NSString::fileURLOfPath(path)}});
    }
};

// ---------------------------------------------------------------------------------------

bool UIImagePickerController::isSourceTypeAvailable(UIImagePickerControllerSourceType source) {
    // Looks at the inputs anew on each call, so a camera plugged in or removed changes the answer.
    // Sources other than the camera are reported as unavailable.
    return source == UIImagePickerControllerSourceTypeCamera && !videoInputs().isEmpty();
}

namespace {
// Read by isCameraDeviceAvailable() alone. isSourceTypeAvailable() and the device lookup in
// viewDidAppear() still go by the machine's real inputs.
std::atomic<int> gCameraDeviceForTesting{-1};  // -1 the machine's answer, else 0 or 1
}  // namespace

bool UIImagePickerController::isCameraDeviceAvailable(UIImagePickerControllerCameraDevice device) {
    // Loaded once, so the test and the answer use the same value even if another thread changes it
    // in between. A forced answer holds for front and rear alike.
    const int forced = gCameraDeviceForTesting.load();
    if (forced >= 0) return forced == 1;
    return inputFor(device).has_value();
}

void UIImagePickerController::setCameraDeviceAvailableForTesting(std::optional<bool> available) {
    // No value gives -1 and so restores the machine's answer; true gives 1 and false gives 0.
    gCameraDeviceForTesting.store(available ? (*available ? 1 : 0) : -1);
}

std::vector<std::string> UIImagePickerController::availableMediaTypesForSourceType(
    UIImagePickerControllerSourceType source) {
    if (!isSourceTypeAvailable(source)) return {};
    return {kUTTypeImage, kUTTypeMovie};
}

UIImagePickerController::UIImagePickerController() : UINavigationController(std::make_shared<ImagePickerCapturePage>()) {
    // The cast holds because the page just passed to the base class is the only controller on the
    // stack.
    page_ = std::static_pointer_cast<ImagePickerCapturePage>(topViewController());
    setNavigationBarHidden(true);
    // Loads the page before updateControls(): loadView() sets fixed button titles, which would
    // overwrite the ones chosen for the current mode if it ran later.
    page_->view();
    updateControls();
}

// Ends the capture while the other members still exist, because its destructor reaches the preview
// through page_.
UIImagePickerController::~UIImagePickerController() { capture_.reset(); }

// The sheet's buttons hold the picker weakly; wired once the picker is owned.
void UIImagePickerController::wireControls() {
    // Both viewDidLoad() and viewWillAppear() call this. Wiring twice would run each action twice
    // for a tap, and the mode switch would flip and flip back.
    if (wired_) return;
    wired_ = true;
    // A strong pointer would make a cycle, from the picker to its page, the button, the action and
    // back, and the picker would never be freed.
    std::weak_ptr<UIImagePickerController> w = std::static_pointer_cast<UIImagePickerController>(shared_from_this());
    page_->cancel->addAction_forControlEvents(
        [w](UIControl*, UIEvent*) {
            if (auto me = w.lock()) me->cancel();
        },
        UIControlEventTouchUpInside);
    page_->shutter->addAction_forControlEvents(
        [w](UIControl*, UIEvent*) {
            auto me = w.lock();
            if (!me) return;
            // One button serves as photo shutter, record and stop. The order of the tests mirrors
            // the titles that updateControls() gives it.
            if (me->mode_ != UIImagePickerControllerCameraCaptureModeVideo)
                me->takePicture();
            else if (me->capture_ && me->capture_->isRecording())
                me->stopVideoCapture();
            else
                me->startVideoCapture();
        },
        UIControlEventTouchUpInside);
    page_->mode->addAction_forControlEvents(
        [w](UIControl*, UIEvent*) {
            auto me = w.lock();
            if (!me) return;
            me->setCameraCaptureMode(me->mode_ == UIImagePickerControllerCameraCaptureModePhoto
                                         ? UIImagePickerControllerCameraCaptureModeVideo
                                         : UIImagePickerControllerCameraCaptureModePhoto);
        },
        UIControlEventTouchUpInside);
}

void UIImagePickerController::viewDidLoad() {
    UINavigationController::viewDidLoad();
    wireControls();
}

void UIImagePickerController::setMediaTypes(std::vector<std::string> types) {
    mediaTypes_ = std::move(types);
    // Without the movie type the mode button is hidden, so a picker left in video mode would give
    // the user no way back to photos.
    if (std::find(mediaTypes_.begin(), mediaTypes_.end(), kUTTypeMovie) == mediaTypes_.end())
        mode_ = UIImagePickerControllerCameraCaptureModePhoto;
    updateControls();
}

// Ignores a request it can't meet and gives no sign of it. The movie type has to be in the media
// types before video mode is asked for, so setMediaTypes() comes first.
void UIImagePickerController::setCameraCaptureMode(UIImagePickerControllerCameraCaptureMode mode) {
    bool movies = std::find(mediaTypes_.begin(), mediaTypes_.end(), kUTTypeMovie) != mediaTypes_.end();
    if (mode == UIImagePickerControllerCameraCaptureModeVideo && !movies) return;
    if (capture_ && capture_->isRecording()) return;  // the mode stays while recording
    mode_ = mode;
    updateControls();
}

void UIImagePickerController::setDelegate(std::weak_ptr<UIImagePickerControllerDelegate> d) {
    delegate_ = d;
    // The base class gets the same object if it also implements the navigation delegate, and null
    // if it does not or is already gone.
    UINavigationController::setDelegate(std::dynamic_pointer_cast<UINavigationControllerDelegate>(d.lock()));
}

// True implies that capture_ is set; takePicture(), startVideoCapture() and updateControls() rely
// on this when they use it without a further test.
bool UIImagePickerController::isCameraRunning() const { return capture_ && capture_->camera.isActive(); }

std::string UIImagePickerController::statusText() const { return page_->status->text(); }

void UIImagePickerController::setStatus(const std::string& text) {
    // A machine without a camera is an ordinary state and is shown but not logged. The comparison
    // is by content, as text is a std::string.
    if (!text.empty() && text != kNoCamera) LOG_WARN("camera: %s", text.c_str());
    page_->status->setText(text);
}

// Derives all button states from the mode, the media types, the capture and delivered_, so it has
// to run after a change to any of them.
void UIImagePickerController::updateControls() {
    bool movies = std::find(mediaTypes_.begin(), mediaTypes_.end(), kUTTypeMovie) != mediaTypes_.end();
    bool recording = capture_ && capture_->isRecording();
    bool video = mode_ == UIImagePickerControllerCameraCaptureModeVideo;
    page_->shutter->setTitle_forState(video ? (recording ? "Stop" : "Record") : "Take Photo", UIControlStateNormal);
    // Recording needs only a running camera, while a photo also waits until the image capture is
    // ready. isCameraRunning() is tested first because it guards the use of capture_.
    page_->shutter->setEnabled(!delivered_ && isCameraRunning() &&
                               (video || capture_->imageCapture.isReadyForCapture()));
    page_->mode->setHidden(!movies);
    // Names the mode a tap switches to, not the current one.
    page_->mode->setTitle_forState(video ? "Photo" : "Video", UIControlStateNormal);
    page_->mode->setEnabled(!recording);
}

void UIImagePickerController::viewWillAppear(bool animated) {
    UINavigationController::viewWillAppear(animated);
    wireControls();
    // A new presentation takes a new result.
    delivered_ = false;
    updateControls();
}

void UIImagePickerController::viewDidAppear(bool animated) {
    UINavigationController::viewDidAppear(animated);
    // An appearance without a disappearance before it keeps the running camera. If no camera was
    // found, the next appearance looks again.
    if (capture_) return;
    auto device = inputFor(device_);
    if (!device) {
        setStatus(kNoCamera);
        updateControls();
        return;
    }
    // Cleared before the capture is built, so that an error reported while the camera starts stays
    // visible.
    setStatus("");
    capture_ = std::make_unique<Capture>(this, *device);
    // Needed even though Capture reports changes itself: while its constructor runs, capture_ is
    // not yet assigned, so an update made then sees no running camera.
    updateControls();
}

void UIImagePickerController::viewDidDisappear(bool animated) {
    UINavigationController::viewDidDisappear(animated);
    // Turns the camera off and drops a recording in progress. The update after it then finds no
    // capture and disables the shutter.
    capture_.reset();
    updateControls();
}

void UIImagePickerController::takePicture() {
    if (delivered_ || mode_ != UIImagePickerControllerCameraCaptureModePhoto) return;
    if (!isCameraRunning() || !capture_->imageCapture.isReadyForCapture()) {
        // With no capture at all, the "no camera" text already on screen is the better answer and
        // is kept.
        if (capture_) setStatus(kCameraNotReady);
        return;
    }
    // Only asks for the photo, which is kept in memory. It arrives later through imageCaptured,
    // and from there deliver() passes it on.
    capture_->imageCapture.capture();
}

bool UIImagePickerController::startVideoCapture() {
    if (delivered_ || mode_ != UIImagePickerControllerCameraCaptureModeVideo || !isCameraRunning()) return false;
    bool started = capture_->startRecording();
    updateControls();
    return started;
}

void UIImagePickerController::stopVideoCapture() {
    // The movie is not ready here; recorderStateChanged() delivers it once the recorder reports
    // that it has stopped.
    if (capture_ && capture_->isRecording()) capture_->recorder.stop();
}

void UIImagePickerController::cancel() {
    if (delivered_) return;
    // Set before the recorder is stopped and the delegate called, so that a photo still on its way
    // or a second cancel is ignored.
    delivered_ = true;
    if (capture_ && capture_->isRecording()) {
        // Has to precede the stop, since recorderStateChanged() reads it to decide between
        // removing and delivering the file.
        capture_->discardRecording = true;
        capture_->recorder.stop();
    }
    updateControls();
    auto keep = shared_from_this();  // the delegate may drop the picker while it runs
    if (auto d = delegate())
        d->imagePickerControllerDidCancel(this);
    else
        dismissViewControllerAnimated_completion(true, nullptr);
}

void UIImagePickerController::deliver(NSDictionary info) {
    // Shares its flag with cancel(): whichever comes first decides the presentation, and later
    // results are dropped until viewWillAppear() clears it.
    if (delivered_) return;
    delivered_ = true;
    updateControls();
    auto keep = shared_from_this();
    // Without a delegate nobody else would close the sheet, so the picker dismisses itself.
    if (auto d = delegate())
        d->imagePickerController_didFinishPickingMediaWithInfo(this, info);
    else
        dismissViewControllerAnimated_completion(true, nullptr);
}

void UIImagePickerController::deliverPickedImageForTesting(const UIImagePtr& image, NSDictionary metadata) {
    if (!image) return;
    // Given metadata is passed on unchanged. Empty metadata is built from the image's pixel size,
    // or 0 by 0 when it has no CGImage.
    if (metadata.count() == 0) {
        CGImageRef cg = image->CGImage();
        metadata = UIImagePicker_CaptureMetadata(cg ? cg->width() : 0, cg ? cg->height() : 0);
    }
    deliver(NSDictionary{{UIImagePickerControllerMediaType, kUTTypeImage},
                         {UIImagePickerControllerOriginalImage, image},
                         {UIImagePickerControllerMediaMetadata, std::move(metadata)}});
}

void UIImagePickerController::deliverPickedMovieForTesting(const std::string& path) {
    // The path is not looked up on disk, unlike that of a real recording. The result still goes
    // through deliver(), so a second one in the same presentation is dropped.
    deliver(NSDictionary{{UIImagePickerControllerMediaType, kUTTypeMovie},
                         {UIImagePickerControllerMediaURL, NSString::fileURLOfPath(path)}});
}
