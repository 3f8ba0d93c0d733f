// The album list's camera: the camera button, a picked item saved into the camera roll on
// the default-priority global queue, and the older picked-image message, whose picture
// goes straight into the Photrail upload folder.
#include "dispatch/dispatch.h"
#include "screens/QXPAlbumListViewController.h"
#include "screens/QXPCameraCapture.h"

std::shared_ptr<QXPCameraPickerForwarder> QXPAlbumListViewController::cameraDelegate() {
    if (!cameraDelegate_) {
        cameraDelegate_ = std::make_shared<QXPCameraPickerForwarder>();
        std::weak_ptr<QXPAlbumListViewController> weak = self();
        cameraDelegate_->didFinishPickingMedia = [weak](UIImagePickerController* picker, const NSDictionary& info) {
            if (auto me = weak.lock()) {
                me->imagePickerController_didFinishPickingMediaWithInfo(picker, info);
            } else if (picker) {
                picker->dismissViewControllerAnimated_completion(true, nullptr);
            }
        };
        cameraDelegate_->didFinishPickingImage = [](UIImagePickerController* picker, const UIImagePtr& image,
                                                    const NSDictionary&) {
            QXPCameraCapture::handleOlderPickedImage(picker, image);
        };
    }
    return cameraDelegate_;
}

void QXPAlbumListViewController::didClickCameraButton() {
    if (detailViewcontroller_) viewDetailDone();
    QXPCameraCapture::openCamera(cameraDelegate(), std::static_pointer_cast<UIViewController>(self()));
}

void QXPAlbumListViewController::imagePickerController_didFinishPickingMediaWithInfo(UIImagePickerController* picker,
                                                                                    const NSDictionary& info) {
    QXPCameraCapture::handlePickedMedia(picker, info, dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                                        QXPCameraCapture::Screen::AlbumList);
}
