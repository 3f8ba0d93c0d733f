// QXPErrorAlertHandler: the one place where the application's recurring error and
// permission messages are worded. Each operation shows a QXAlertView with the message's
// texts and a single OK button, no delegate and no action; the shared alert queue decides
// when it comes on screen.
//
// Texts come from the main bundle's default string table (a missing key shows the key
// itself); the location-service and free-space alerts carry fixed English texts.
//
// Thread safety: the nine queued operations may be called from any thread: they return
// at once and build and show the alert in a block on the main queue (a later turn of the
// main run loop even when called there). showLocationServiceDenied and showNoFreeSpace
// build and show the alert at once and must be called on the main thread.
#ifndef ZQE_APP_UI_QXPERRORALERTHANDLER_H
#define ZQE_APP_UI_QXPERRORALERTHANDLER_H

#include <functional>

class QXPErrorAlertHandler {
public:
    static void showThereWasAProblemWhenDeletingFileAlert();
    static void showCannotDeleteFileYourConnectionIsLostAlert();
    static void showAccessPhotoAlert();
    static void showNoOpenInAlert();
    static void showCannotConnectToYourCloudPc();
    static void showYourConnectionIsLost();
    static void showUnexpectedError();
    static void showAccessCameraAlert();
    static void showUnsupportedItemFormatAlert();
    static void showLocationServiceDenied();
    static void showNoFreeSpace();

    // Whether the system version is 6 or later, as the application shell reports it (it
    // installs its own check at start-up). Without one, the device's version is read.
    static void setOSVersionAtLeast6Check(std::function<bool()> check);

    QXPErrorAlertHandler() = delete;
};

#endif
