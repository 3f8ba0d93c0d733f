// The photo list's camera: the camera button, the picked item saved into the camera roll
// on a save queue of its own (then the upload panel refreshed), and the hint bubble that
// points an empty list at the camera button once per kind of list.
#include "base/QXPAppLog.h"
#include "base/QXPSettingViewController.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "media/UIImagePickerController.h"
#include "screens/QXPCameraCapture.h"
#include "screens/QXPPhotoListViewController.h"
#include "ui/QXListWidgets.h"

std::shared_ptr<QXPCameraPickerForwarder> QXPPhotoListViewController::cameraDelegate() {
    if (!cameraDelegate_) {
        cameraDelegate_ = std::make_shared<QXPCameraPickerForwarder>();
        std::weak_ptr<QXPPhotoListViewController> weak = self();
        cameraDelegate_->didFinishPickingMedia = [weak](UIImagePickerController* picker, const NSDictionary& info) {
            if (auto me = weak.lock()) {
                me->imagePickerController_didFinishPickingMediaWithInfo(picker, info);
            } else if (picker) {
                picker->dismissViewControllerAnimated_completion(true, nullptr);
            }
        };
        // The older message is not used by the photo list: the picker only dismisses.
        cameraDelegate_->didFinishPickingImage = [](UIImagePickerController* picker, const UIImagePtr&,
                                                    const NSDictionary&) {
            if (picker) picker->dismissViewControllerAnimated_completion(true, nullptr);
        };
    }
    return cameraDelegate_;
}

void QXPPhotoListViewController::didClickCameraButton() {
    viewDetailDone();
    releaseNoItemsCameraHint();
    QXPCameraCapture::openCamera(cameraDelegate(), std::static_pointer_cast<UIViewController>(self()));
}

void QXPPhotoListViewController::imagePickerController_didFinishPickingMediaWithInfo(UIImagePickerController* picker,
                                                                                    const NSDictionary& info) {
    std::weak_ptr<QXPPhotoListViewController> weak = self();
    QXPCameraCapture::handlePickedMedia(picker, info, QXPCameraCapture::newPhotoListSaveQueue(),
                                        QXPCameraCapture::Screen::PhotoList, [weak] {
                                            if (auto me = weak.lock()) me->updatePhotrailUploadStatus();
                                        });
}

bool QXPPhotoListViewController::showsCameraHint() const {
    return _isPhotrailPhotoList ? QXPSettingViewController::getPhotrailShowHintValue()
                                : QXPSettingViewController::getShowHintValue();
}

void QXPPhotoListViewController::initNoItemsCameraHint() {
    if (_hintView || !showsCameraHint()) return;
    // The bubble points at the camera button; without a camera the list has none, and the
    // bubble would hang off the bar's edge pointing at nothing.
    if (!UIImagePickerController::isCameraDeviceAvailable(UIImagePickerControllerCameraDeviceRear)) return;
    const std::string title = NSLocalizedString(
        _isPhotrailPhotoList ? "STRING_NO_ITEM_FOR_PHOTRAIL_HINT" : "STRING_NO_ITEM_FOR_CAMERA_HINT", "");
    auto hint = QXPHintView::initWithTitle(&title);
    if (!hint) return;
    _hintView = hint;
    rotateHintView(_willUIInterfaceOrientationTo);
    if (auto nav = navigationController()) {
        if (auto bar = nav->navigationBar()) bar->addSubview(hint);
    }
}

void QXPPhotoListViewController::rotateHintView(int) {
    auto hint = std::dynamic_pointer_cast<QXPHintView>(_hintView);
    if (!hint) return;
    CGRect anchor = CGRectZero;
    if (_barButtonCamera && _barButtonCamera->customView()) anchor = _barButtonCamera->customView()->frame();
    QXPAppLog("x=%f, y=%f", anchor.origin.x, anchor.origin.y);
    QXPAppLog("width=%f", static_cast<double>(hint->getWidth()));
    hint->setPosition(CGPointMake(anchor.origin.x + anchor.size.width * 0.5 - hint->getWidth() + 18,
                                  anchor.origin.y + anchor.size.height));
}

void QXPPhotoListViewController::releaseNoItemsCameraHint() {
    if (!_hintView) return;
    if (_isPhotrailPhotoList) {
        QXPSettingViewController::setPhotrailShowHintValue(false);
    } else {
        QXPSettingViewController::setShowHintValue(false);
    }
    _hintView->setHidden(true);
    _hintView->removeFromSuperview();
    _hintView.reset();
}

void QXPPhotoListViewController::tapCameraHintView() { releaseNoItemsCameraHint(); }
