// The camera of the list screens.
#include "screens/QXPCameraCapture.h"

#include <utility>

#include "assets/ALAssetsLibrary.h"
#include "base/QXPAppLog.h"
#include "foundation/NSString.h"
#include "media/UIImagePickerController.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPPhotrailManager.h"
#include "ui/QXPErrorAlertHandler.h"

// Opens the system camera for a list screen and stores what the picker returns, with failures
// written to the log and shown in an alert. The camera and the alerts are sent to the main queue,
// while picked media is handled on a queue the caller supplies. A photo goes to the assets library
// and a movie to the saved photos album by its file path; the older image callback hands its image
// to the photrail manager instead. The forwarder passes picker callbacks to the handlers that are
// set, and closes the picker itself when one is not.
void QXPCameraCapture::openCamera(std::weak_ptr<UIImagePickerControllerDelegate> delegate,
                                  std::weak_ptr<UIViewController> presenter) {
    dispatch_async(dispatch_get_main_queue(), [delegate = std::move(delegate), presenter = std::move(presenter)] {
        auto d = delegate.lock();
        auto p = presenter.lock();
        if (!d || !p) return;  // the screen went away before the main queue ran
        QXPPhotoHandler::callSystemCamera_fromViewController(d, p);
    });
}

dispatch_queue_t QXPCameraCapture::newPhotoListSaveQueue() {
    // A serial queue runs its blocks one at a time in the order they were added. Each call makes a
    // separate queue, so saves that must keep their order have to share one.
    return dispatch_queue_create("com.norvel.qxp.photrail", DISPATCH_QUEUE_SERIAL);
}

std::string QXPCameraCapture::filePathOfMediaURL(const std::string& url) {
    return url.rfind("file://", 0) == 0 ? NSString::pathOfFileURL(url) : std::string{};
}

void QXPCameraCapture::reportFailedSave(const std::string& what, const NSError& error) {
    QXPAppLog("saving the %@ to the camera roll failed: domain=%@ code=%ld %@", what, error.domain, error.code,
              error.localizedDescription);
    // Callers may be on the save queue or in a completion, and UIKit alerts belong on the main
    // thread.
    dispatch_async(dispatch_get_main_queue(), [] { QXPErrorAlertHandler::showUnexpectedError(); });
}

void QXPCameraCapture::handlePickedMedia(UIImagePickerController* picker, const NSDictionary& info,
                                         dispatch_queue_t queue, Screen screen, std::function<void()> afterPhotoSave,
                                         std::shared_ptr<ALAssetsLibrary> library) {
    // The dismissal runs on the caller's thread, so call this on the main thread. The block below
    // does not capture the picker.
    if (picker) picker->dismissViewControllerAnimated_completion(true, nullptr);
    dispatch_async(queue, [info, screen, afterPhotoSave = std::move(afterPhotoSave),
                           library = std::move(library)]() mutable {
        QXPAppLog("info=%@", NSValueBox(info).description());
        const std::string type = info[UIImagePickerControllerMediaType].stringValue();
        // A media type that is neither image nor movie falls through both branches: nothing is
        // saved, no alert appears and afterPhotoSave is not called.
        if (type == kUTTypeImage) {
            auto image = info[UIImagePickerControllerOriginalImage].objectAs<UIImage>();
            const NSValueBox& metadataBox = info[UIImagePickerControllerMediaMetadata];
            // A picker result without metadata is written with an empty dictionary.
            const NSDictionary metadata = metadataBox.dictionary() ? *metadataBox.dictionary() : NSDictionary{};
            if (!image || !image->CGImage()) {
                // Nothing the library could write: a failed save all the same.
                reportFailedSave("photo", NSError::errorWithDomain_code(ALAssetsLibraryErrorDomain,
                                                                        ALAssetsLibraryWriteFailedError,
                                                                        "the picker gave no image"));
                // The callback follows a failed photo as well as a saved one, so a caller can rely
                // on it to finish its work. The movie branch never calls it.
                if (afterPhotoSave) afterPhotoSave();
                return;
            }
            if (!library) library = ALAssetsLibrary::create();
            // The completion holds the library so that it lives until the write is done.
            library->writeImageToSavedPhotosAlbum_metadata_completionBlock(
                image->CGImage(), metadata,
                [library, afterPhotoSave = std::move(afterPhotoSave)](const std::string& url, const NSError& error) {
                    // A missing URL counts as a failure even when no error is set.
                    if (error || url.empty()) {
                        reportFailedSave("photo", error);
                    } else {
                        QXPAppLog("saved to the camera roll: %@", url);
                    }
                    if (afterPhotoSave) afterPhotoSave();
                });
        } else if (type == kUTTypeMovie) {
            const std::string path = filePathOfMediaURL(info[UIImagePickerControllerMediaURL].stringValue());
            if (path.empty()) {
                reportFailedSave("video", NSError::errorWithDomain_code(ALAssetsLibraryErrorDomain,
                                                                        ALAssetsLibraryWriteFailedError,
                                                                        "the picker gave no file"));
                return;
            }
            // The completion keeps its own copy of the path, as the save can finish after this
            // block has returned.
            UISaveVideoAtPathToSavedPhotosAlbum(
                path, [path, screen](const NSError& error) { videoDidFinishSaving(path, error, screen); });
        }
    });
}

bool QXPCameraCapture::handleOlderPickedImage(UIImagePickerController* picker, const UIImagePtr& image,
                                              std::shared_ptr<QXPPhotrailManager> manager) {
    QXPAppLog("image=%@", image ? std::string("an image") : std::string("none"));
    if (picker) picker->dismissViewControllerAnimated_completion(true, nullptr);
    if (!manager) manager = QXPPhotrailManager::defaultPhotrailManager();
    // A null image stops the test before the manager is called, and is reported like a refused
    // one.
    const bool taken = image && manager->saveImageToPhotrailUploadPath(image);
    if (!taken)
        reportFailedSave("picture", NSError::errorWithDomain_code(ALAssetsLibraryErrorDomain,
                                                                  ALAssetsLibraryWriteFailedError,
                                                                  "the upload folder did not take it"));
    return taken;
}

void QXPCameraCapture::videoDidFinishSaving(const std::string& path, const NSError& error, Screen screen) {
    // The album list logs each result, with "(null)" for a success, so this comes before the early
    // return; the photo list logs errors only.
    if (screen == Screen::AlbumList)
        QXPAppLog("complement error=%@", error ? error.localizedDescription : std::string("(null)"));
    if (!error) return;
    if (screen == Screen::PhotoList)
        QXPAppLog("UISaveVideoAtPathToSavedPhotosAlbum error=%@", error.localizedDescription);
    reportFailedSave("video " + path, error);
}

void QXPCameraPickerForwarder::imagePickerController_didFinishPickingMediaWithInfo(UIImagePickerController* picker,
                                                                                  const NSDictionary& info) {
    // A handler that is set takes over closing the picker, as handlePickedMedia does. Without one
    // the picker would stay on screen, since UIKit leaves the dismissal to the delegate.
    if (didFinishPickingMedia) {
        didFinishPickingMedia(picker, info);
    } else if (picker) {
        picker->dismissViewControllerAnimated_completion(true, nullptr);
    }
}

void QXPCameraPickerForwarder::imagePickerController_didFinishPickingImage_editingInfo(UIImagePickerController* picker,
                                                                                      const UIImagePtr& image,
                                                                                      const NSDictionary& editingInfo) {
    // This callback has its own handler: with only didFinishPickingMedia set, an image arriving
    // here is dropped and the picker just closes.
    if (didFinishPickingImage) {
        didFinishPickingImage(picker, image, editingInfo);
    } else if (picker) {
        picker->dismissViewControllerAnimated_completion(true, nullptr);
    }
}
