// QXLocalNotifier: shows a local notification with a given text at once, with the sound
// "Glass.aiff", through the application object.
//
// Thread safety: main thread only (the application object's rule).
#ifndef ZQE_APP_CLOUD_QXLOCALNOTIFIER_H
#define ZQE_APP_CLOUD_QXLOCALNOTIFIER_H

#include <string>

#define QXLocalNotificationSoundName "Glass.aiff"

class QXLocalNotifier {
public:
    QXLocalNotifier() = delete;
    static void presentLocalNotificationNow(const std::string& alertText);
};

#endif
