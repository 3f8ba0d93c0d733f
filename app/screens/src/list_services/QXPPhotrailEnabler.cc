// Switching the Photrail stream on from a list screen.
#include "screens/QXPPhotrailEnabler.h"

#include <atomic>
#include <utility>

#include "assets/ALAssetsLibrary.h"
#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSBundle.h"
#include "location/CLLocationManager.h"
#include "photos/QXPPhotrailManager.h"
#include "ui/QXAlertView.h"
#include "ui/QXPErrorAlertHandler.h"

// Works in a fixed order: network, daemon, stored settings, camera roll, uploader, reload. A
// failure in the first two returns early with nothing stored. SwitchedOn says nothing about
// camera-roll access, whose answer arrives through the blocks.
QXPPhotrailEnabler::Result QXPPhotrailEnabler::clickEnablePhotrailButton(const Screen& screen, Parts parts) {
    const int32_t network = QXPGetNetworkStatus();
    if (network == QXPNetworkStatusNone) {
        QXPErrorAlertHandler::showYourConnectionIsLost();
        return Result::ConnectionLost;
    }
    if (network == QXPNetworkStatusMobileBlocked) {
        QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
            QXLocalized("STRING_INTERNET_CONNECTION_IS_LOST"), QXLocalized("STRING_YOU_HAVE_USE_MOBILE_NETWORK"),
            screen.alertDelegate, QXLocalized("STRING_CANCEL"), {QXLocalized("STRING_SETTINGS")})
            ->show();
        return Result::MobileNetworkNotAllowed;
    }
    // Any other status is ignored without an alert.
    if (network != QXPNetworkStatusMobileAllowed && network != QXPNetworkStatusWiFi) return Result::Ignored;

    auto cloud = parts.cloud ? parts.cloud : QXCCDManager::sharedCCDManager();
    // A missing cloud manager is treated like a refusal by the daemon.
    const int result = cloud ? cloud->setPhotrailEnabled(true) : -1;
    if (result != 0) {
        QXPAppLog("the daemon did not turn the stream on: %d", result);
        return Result::Refused;
    }
    // Stored only after the daemon agreed, so the settings do not show a stream that was refused.
    QXPSettingViewController::setPhotrailShowEnableFirst(false);
    QXPSettingViewController::setPhotrailValue(true);  // also records the new start time
    if (screen.didSwitchOn) screen.didSwitchOn();

    // Camera-roll access: the enumeration calls back once per group and once at its end;
    // only the first call offers background uploading.
    auto library = parts.library ? parts.library : ALAssetsLibrary::create();
    // Shared by the copies of the block. exchange returns the old value, so the first call gets
    // true and shows the alert, and later calls get false and return.
    auto offerPending = std::make_shared<std::atomic<bool>>(true);
    library->enumerateGroupsWithTypes_usingBlock_failureBlock(
        ALAssetsGroupSavedPhotos,
        [library, offerPending, delegate = screen.alertDelegate](std::shared_ptr<ALAssetsGroup>, bool*) {
            QXPAppLog("access camera success");
            if (!offerPending->exchange(false)) return;
            QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
                QXLocalized("STRING_BACKGROUND_UPLOADING"), QXLocalized("STRING_BACKGROUND_UPLOADING_MESSAGE"),
                delegate, QXLocalized("STRING_DONT_ALLOW"), {QXLocalized("STRING_OK")})
                ->show();
        },
        [library](const NSError& error) {
            QXPAppLog("camera roll refused: %@", error.localizedDescription);
            QXPErrorAlertHandler::showAccessPhotoAlert();
        });

    if (parts.startUploader) {
        parts.startUploader();
    } else {
        QXPPhotrailManager::defaultPhotrailManager();  // made on first use; it watches the camera roll
    }
    if (screen.reload) screen.reload();
    return Result::SwitchedOn;
}

bool QXPPhotrailEnabler::isBackgroundUploadingAlert(const QXAlertView& alert) {
    // The alert is recognised by its title, so this text must stay the same as the one used when
    // it is shown. An alert without a title does not match.
    return alert.title() && *alert.title() == QXLocalized("STRING_BACKGROUND_UPLOADING");
}

// A denied location permission brings up a notice but does not stop the setting from being
// switched on.
void QXPPhotrailEnabler::acceptBackgroundUploading() {
    if (CLLocationManager::authorizationStatus() == kCLAuthorizationStatusDenied)
        QXPErrorAlertHandler::showLocationServiceDenied();
    QXPSettingViewController::handleBackgroundUploadingValueChange(true);
}
