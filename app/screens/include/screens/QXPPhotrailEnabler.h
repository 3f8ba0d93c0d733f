// QXPPhotrailEnabler: switching the Photrail stream on from a list screen (the enable
// page's button and the hint alert's). Without a network it says the connection is lost;
// on a mobile network whose use is not allowed it offers the settings; otherwise it asks
// the daemon to turn the stream on and, when the daemon agrees, stores the setting with a
// new start time (so only photos taken from now on are uploaded), lets the screen update
// itself, checks camera-roll access (offering background uploading once, or saying that
// access is refused), starts the uploader and lets the screen reload. A refusal of the
// daemon changes nothing.
//
// Thread safety: main thread (the camera-roll check answers on the main thread).
#ifndef ZQE_APP_SCREENS_QXPPHOTRAILENABLER_H
#define ZQE_APP_SCREENS_QXPPHOTRAILENABLER_H

#include <functional>
#include <memory>

class ALAssetsLibrary;
class QXAlertView;
class QXAlertViewDelegate;
class QXCCDManager;

class QXPPhotrailEnabler {
public:
    enum class Result { ConnectionLost, MobileNetworkNotAllowed, Refused, SwitchedOn, Ignored };

    struct Screen {
        // Delegate of the mobile-network and background-uploading alerts (held weakly).
        std::weak_ptr<QXAlertViewDelegate> alertDelegate;
        // Right after the setting is stored: the screen's upload status and hint label.
        std::function<void()> didSwitchOn;
        // Last: the screen's items.
        std::function<void()> reload;
    };
    // Null ones: the shared cloud manager, a new assets library, the shared uploader.
    struct Parts {
        std::shared_ptr<QXCCDManager> cloud;
        std::shared_ptr<ALAssetsLibrary> library;
        std::function<void()> startUploader;
    };

    static Result clickEnablePhotrailButton(const Screen& screen, Parts parts = {});

    // Whether `alert` is the offer of background uploading.
    static bool isBackgroundUploadingAlert(const QXAlertView& alert);
    // Its OK: the location-denied alert when location is denied, and background
    // uploading switched on in every case.
    static void acceptBackgroundUploading();
};

#endif
