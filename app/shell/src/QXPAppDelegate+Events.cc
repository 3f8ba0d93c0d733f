// The delegate's side that listens: the observer registrations of the launch, the
// network check, the update check and the uncaught-exception logger. First forms: the
// reachability is followed and the status computed; the update check reports no update.
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDManager.h"
#include "shell/QXPAppDelegate.h"

void QXPAppDelegate::addObserver() {
    _internetReach = Reachability::reachabilityForInternetConnection();
    _internetReach->startNotifier();
}

int QXPAppDelegate::checkNetworkStatus() {
    const NetworkStatus reach = _internetReach ? _internetReach->currentReachabilityStatus() : NotReachable;
    if (reach == ReachableViaWiFi) return QXPNetworkStatusWiFi;
    if (reach == ReachableViaWWAN) {
        return isCheckedUseMobileNetwork() ? QXPNetworkStatusMobileAllowed : QXPNetworkStatusMobileBlocked;
    }
    return QXPNetworkStatusNone;
}

int QXPAppDelegate::runSoftwareUpdateCheck() { return QXCCDManager::kUpdateNone; }

void QXPAppDelegate::installUncaughtExceptionLogger() {}
