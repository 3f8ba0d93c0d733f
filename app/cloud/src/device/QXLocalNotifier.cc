/*
 * Presents a text at once as a local notification with one fixed sound name, through the shared
 * application object, keeping no state.
 */
#include "cloud/QXLocalNotifier.h"

#include "base/QXPAppLog.h"
#include "uikit/UIApplication.h"

void QXLocalNotifier::presentLocalNotificationNow(const std::string& alertText) {
    UILocalNotification notification;
    notification.alertBody = alertText;
    notification.soundName = QXLocalNotificationSoundName;
    QXPAppLog("present local notification");
    UIApplication::sharedApplication().presentLocalNotificationNow(notification);
}
