// The check before cloud actions.
#include "screens/QXPNetworkCheck.h"

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "ui/QXPErrorAlertHandler.h"
#include "ui/QXPLoadingActivityAlert.h"

// Calls the continuation once on each path: with false after showing an alert, with true when the
// action may go on. The answer comes before this method returns, except when a PC has to be woken.
void QXPNetworkCheck::checkNetworkScenarios(Continuation continuation,
                                            std::weak_ptr<QXAlertViewDelegate> mobileAlertDelegate,
                                            std::shared_ptr<QXCCDManager> manager) {
    if (!continuation) return;
    const int32_t network = QXPGetNetworkStatus();
    if (network == QXPNetworkStatusMobileBlocked) {
        auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
            NSLocalizedString("STRING_INTERNET_CONNECTION_IS_LOST", ""),
            NSLocalizedString("STRING_YOU_HAVE_USE_MOBILE_NETWORK", ""), std::move(mobileAlertDelegate),
            NSLocalizedString("STRING_CANCEL", ""), {NSLocalizedString("STRING_SETTINGS", "")});
        alert->show();
        // The answer is given at once, without waiting for the alert; its buttons go to the
        // delegate.
        continuation(false);
        return;
    }
    if (network != QXPNetworkStatusMobileAllowed && network != QXPNetworkStatusWiFi) {
        QXPErrorAlertHandler::showYourConnectionIsLost();
        continuation(false);
        return;
    }
    if (!manager) manager = QXCCDManager::sharedCCDManager();
    // Without a cloud manager (no daemon port installed) no media server is known.
    QXDevicePtr server = manager ? manager->mediaServer() : nullptr;
    // No known server counts as no connection, which is neither offline nor standby, so the check
    // ends with true.
    const int state = server ? server->connectionState : QXPCloudPCConnectionNone;
    QXPAppLog("mediaServer.connectionState=%i", state);
    if (state == QXPCloudPCConnectionOffline) {
        QXPAppLog("QXDeviceConnectionOffline");
        QXPErrorAlertHandler::showCannotConnectToYourCloudPc();
        continuation(false);
        return;
    }
    if (state == QXPCloudPCConnectionStandby) {
        QXPAppLog("QXDeviceConnectionStandby");
        QXPLoadingActivityAlert::showLoadingAlertNoMessage_showLoadingIndicator_buttonTitle_setDelegate(
            NSLocalizedString("STRING_WAIT_FOR_PC", ""), true, std::nullopt, {});
        // Waking the PC is kept off the calling thread while the loading alert is up. The block
        // holds manager and server so both outlive the call, and it is mutable so the continuation
        // can be moved on to the main queue.
        dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                       [manager, server, continuation = std::move(continuation)]() mutable {
                           const bool woken = manager->remoteWakeUpCloudPC(server);
                           dispatch_async(dispatch_get_main_queue(), [woken, continuation = std::move(continuation)] {
                               // Dismissed first, because the continuation may put up an alert of
                               // its own.
                               QXPLoadingActivityAlert::dismiss();
                               continuation(woken);
                           });
                       });
        return;
    }
    QXPAppLog("QXDeviceConnectionOnline");
    continuation(true);
}
