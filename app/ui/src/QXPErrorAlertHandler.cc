// The error-alert catalogue: one operation per recurring message.
#include "ui/QXPErrorAlertHandler.h"

#include <optional>
#include <string>

#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/UIDevice.h"
#include "ui/QXAlertView.h"

namespace {

// A static inside a function is made on first use, so the order in which files are initialised
// does not matter. The reference lets the setter replace the stored function.
std::function<bool()>& versionCheck() {
    static std::function<bool()> check;
    return check;
}

bool osVersionAtLeast6() {
    // A check that has been set decides alone; the system version is read only when there is none.
    if (versionCheck()) return versionCheck()();
    return UIDevice_SystemVersionValue() >= 6;
}

// The alert has no delegate, so nothing is told when OK is pressed. It shows at once, so the
// caller must be on the main thread.
void showAlert(std::optional<std::string> title, std::optional<std::string> message) {
    auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        std::move(title), std::move(message), {}, QXLocalized("STRING_OK"), {});
    alert->show();
}

// The queued form: logged, looked up and shown in a later turn of the main queue. Keys
// are given as null where the alert has no such text.
void queued(const char* function, const char* titleKey, const char* messageKey) {
    std::string fn = function;
    // The two keys are captured as bare pointers and read later, so they must outlive this call,
    // as string literals do. The function name is copied.
    dispatch_async(dispatch_get_main_queue(), [fn, titleKey, messageKey] {
        // The line number is the same for all alerts queued here; the function name tells them
        // apart in the log.
        QXPAppLog_Write(fn.c_str(), __LINE__, "");
        std::optional<std::string> message, title;
        if (messageKey) message = QXLocalized(messageKey);
        if (titleKey) title = QXLocalized(titleKey);
        showAlert(std::move(title), std::move(message));
    });
}

}  // namespace

// Passing an empty function brings back the test of the system version. Nothing locks the stored
// check, so set it on the main queue, where it is read.
void QXPErrorAlertHandler::setOSVersionAtLeast6Check(std::function<bool()> check) {
    versionCheck() = std::move(check);
}

void QXPErrorAlertHandler::showThereWasAProblemWhenDeletingFileAlert() {
    queued(__PRETTY_FUNCTION__, "STRING_FAIL", "STRING_ERROR_MESSAGE_PROBLEM_WHEN_DELETE");
}

void QXPErrorAlertHandler::showCannotDeleteFileYourConnectionIsLostAlert() {
    queued(__PRETTY_FUNCTION__, "STRING_INTERNET_CONNECTION_IS_LOST", "STRING_ERROR_MESSAGE_LOST_CONNECTION");
}

// Does not use queued, because the message key depends on the system version. The version is
// tested inside the block, so a check set before the block runs still counts. Version 6.0 gives
// the IOS6 text and 5.1 the IOS5 text.
void QXPErrorAlertHandler::showAccessPhotoAlert() {
    std::string fn = __PRETTY_FUNCTION__;
    dispatch_async(dispatch_get_main_queue(), [fn] {
        QXPAppLog_Write(fn.c_str(), __LINE__, "");
        // The message is chosen when the alert is built.
        std::string message = QXLocalized(osVersionAtLeast6() ? "STRING_NO_PERMISSION_TO_USE_CAMERA_MESSAGE_IOS6"
                                                              : "STRING_NO_PERMISSION_TO_USE_CAMERA_MESSAGE_IOS5");
        std::string title = QXLocalized("STRING_NO_PERMISSION_TO_USE_PHOTO");
        showAlert(title, message);
    });
}

void QXPErrorAlertHandler::showNoOpenInAlert() {
    queued(__PRETTY_FUNCTION__, "STRING_NO_ITEMS_TO_OPEN_IN_TITLE", "STRING_NO_ITEMS_TO_OPEN_IN");
}

void QXPErrorAlertHandler::showCannotConnectToYourCloudPc() {
    // The title carries the whole message here; the null key leaves the body out.
    queued(__PRETTY_FUNCTION__, "STRING_CANT_CONNECT_TO_YOUR_PC", nullptr);
}

void QXPErrorAlertHandler::showYourConnectionIsLost() {
    queued(__PRETTY_FUNCTION__, "STRING_INTERNET_CONNECTION_IS_LOST", "STRING_INTERNET_CONNECTION_IS_LOST_CONTENT");
}

void QXPErrorAlertHandler::showUnexpectedError() {
    queued(__PRETTY_FUNCTION__, nullptr, "STRING_UNEXPECTED_ERROR_MESSAGE");
}

void QXPErrorAlertHandler::showAccessCameraAlert() {
    queued(__PRETTY_FUNCTION__, "STRING_NO_PERMISSION_TO_USE_CAMERA", "STRING_ERROR_MESSAGE_PHOTRAIL_CANNOT_USE_CAMERA");
}

void QXPErrorAlertHandler::showUnsupportedItemFormatAlert() {
    queued(__PRETTY_FUNCTION__, nullptr, "STRING_UNSUPPORT_ITEM_FORMAT");
}

// Unlike the queued alerts, this one shows within the call itself, so it must be made on the main
// thread. Its text is fixed and does not go through QXLocalized.
void QXPErrorAlertHandler::showLocationServiceDenied() {
    QXPAppLog("CLLocationManager AuthorizationStatusDenied");
    showAlert("No Permission to Access Location Service",
              "Norvel Photo need your permission to access your location before enabling Background Uploading. You "
              "have to enable this option in iOS \"Settings > Privacy > Location Service\"");
}

// Shown within the call with fixed text, under the same main thread rule as
// showLocationServiceDenied.
void QXPErrorAlertHandler::showNoFreeSpace() {
    QXPAppLog("No free space");
    showAlert("Attention",
              "Your device does not have enough memory for saving photos. Please check it before using Camera");
}
