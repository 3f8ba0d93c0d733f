// QXPCameraCapture: the camera of the list screens. The camera button opens the system
// camera (a webcam here; with none the picker says so and offers only Cancel). A photo
// taken there goes into the camera roll with its metadata, from where the Photrail upload
// picks it up by itself; a video goes into the camera roll too. A save that fails is
// logged and shows the unexpected-error alert, so a lost picture never passes unseen.
//
// The older picked-image message (which the album list still answers) bypasses the camera
// roll: the picture is written straight into the Photrail upload folder and handed to the
// daemon at once.
//
// Thread safety: the camera opens from the main queue; saving runs on the queue the
// screen gives (the photo list: a fresh serial queue per picked item, so two quick
// captures may save at once; the album list: the default-priority global queue). Alerts
// go to the main queue.
#ifndef ZQE_APP_SCREENS_QXPCAMERACAPTURE_H
#define ZQE_APP_SCREENS_QXPCAMERACAPTURE_H

#include <functional>
#include <memory>
#include <string>

#include "dispatch/dispatch.h"
#include "media/UIImagePickerController.h"
#include "foundation/NSError.h"
#include "foundation/NSValueBox.h"
#include "uikit/UIImage.h"

class ALAssetsLibrary;
class QXPPhotrailManager;
class UIViewController;

// The picker's delegate on behalf of a screen: it hands each message to the screen's
// functions (the screen itself need not be a picker delegate).
class QXPCameraPickerForwarder : public UIImagePickerControllerDelegate {
public:
    std::function<void(UIImagePickerController*, const NSDictionary&)> didFinishPickingMedia;
    std::function<void(UIImagePickerController*, const UIImagePtr&, const NSDictionary&)> didFinishPickingImage;
    void imagePickerController_didFinishPickingMediaWithInfo(UIImagePickerController* picker,
                                                             const NSDictionary& info) override;
    void imagePickerController_didFinishPickingImage_editingInfo(UIImagePickerController* picker,
                                                                 const UIImagePtr& image,
                                                                 const NSDictionary& editingInfo) override;
};

class QXPCameraCapture {
public:
    // Which list took the picture: they differ in their logs and in what follows a save.
    enum class Screen { PhotoList, AlbumList };

    // On the main queue: the access and free-space checks, then the camera with
    // `delegate`, presented from `presenter` (or the alert that stops it).
    static void openCamera(std::weak_ptr<UIImagePickerControllerDelegate> delegate,
                           std::weak_ptr<UIViewController> presenter);

    // The photo list's save queue, new for each picked item.
    static dispatch_queue_t newPhotoListSaveQueue();

    // A picked item: the picker is dismissed (animated), then on `queue` a photo is
    // written with its metadata into the camera roll and a video saved there. After a
    // photo's save, failed or not, `afterPhotoSave` runs (on the thread the library
    // calls back on). `library` null: a new library for the save.
    static void handlePickedMedia(UIImagePickerController* picker, const NSDictionary& info, dispatch_queue_t queue,
                                  Screen screen, std::function<void()> afterPhotoSave = {},
                                  std::shared_ptr<ALAssetsLibrary> library = nullptr);

    // The older picked-image message (album list): the picker is dismissed and the image
    // written into the Photrail upload folder and handed over at once (through `manager`,
    // the shared one when null). Whether the daemon took it.
    static bool handleOlderPickedImage(UIImagePickerController* picker, const UIImagePtr& image,
                                       std::shared_ptr<QXPPhotrailManager> manager = nullptr);

    // A video's save ended: logged by the screen's form; a failure also shows the alert.
    static void videoDidFinishSaving(const std::string& path, const NSError& error, Screen screen);

    // The file path of a picker's "file://" media URL; empty when it is none.
    static std::string filePathOfMediaURL(const std::string& url);

private:
    static void reportFailedSave(const std::string& what, const NSError& error);
};

#endif
