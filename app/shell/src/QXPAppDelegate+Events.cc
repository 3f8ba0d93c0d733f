// The delegate's side that listens: the cloud client's and the platform's notifications
// turned into the application's state (network status, cloud-PC status, the activity
// indicator, the launch indicator), the sign-out reasons and the sign-in, the network
// check the screens run before a transfer, the update check and the exception log.
#include <exception>

#include "account/QXSignInViewController.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDICommander.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSBundle.h"
#include "foundation/NSException.h"
#include "foundation/NSUserDefaults.h"
#include "photos/QXPAssetsManager.h"
#include "photos/QXPNotifications.h"
#include "photos/QXPPhotrailManager.h"
#include "screens/QXPSceneHandler.h"
#include "shell/QXPAppDelegate.h"
#include "shell/QXPNavigationMediator.h"
#include "account/QXPasswordChangeAlertView.h"
#include "shell/QXSoftwareUpdateManager.h"
#include "ui/QXPErrorAlertHandler.h"
#include "ui/QXPLoadingActivityAlert.h"

namespace {

// The sync features whose activity the status-bar indicator shows.
constexpr int kIndicatorFeatures[] = {1, 2, 60};
// The status that getSyncStatusForFeature_withCache reports for a running sync. It is a different
// scale from the 2 in kIndicatorFeatures, which is a feature number.
constexpr int kFeatureSyncing = 2;

// addObserver and the destructor of EventRegistrations both walk this list, so a key added here is
// followed and released alike.
const char* const kObservedKeys[] = {keyUseMobileNetwork, AccessPhotoPermission, KeyPhotrail};

// A text for an alert: from the default table, or from `table`.
std::optional<std::string> AlertText(const char* key, const char* table = nullptr) {
    // The result is optional because the alert's title and message may be left out. Button titles
    // in the list of other buttons are plain strings, hence the dereference where one is passed.
    return table ? NSLocalizedStringFromTable(key, table, "") : NSLocalizedString(key, "");
}

// The work is queued even when the caller is already on the main thread, so it runs after the
// caller's current step. Blocks queued one after another run in that order, which the sign-out
// cases rely on.
void OnMain(std::function<void()> work) { dispatch_async(dispatch_get_main_queue(), std::move(work)); }

}  // namespace

// Undoes addObserver. An object that never registered leaves the notification centre and the
// preferences alone.
QXPAppDelegate::EventRegistrations::~EventRegistrations() {
    if (!registered) return;
    NSNotificationCenter::defaultCenter().removeObserver(owner);
    for (const char* key : kObservedKeys) NSUserDefaults::standardUserDefaults().removeObserver_forKeyPath(owner, key);
}

// ---------------------------------------------------------------------------------------
// Registrations (made once, at launch).

void QXPAppDelegate::addObserver() {
    // A second call must not register again, or one notification would run its handler twice.
    if (registrations_.registered) return;
    registrations_.owner = this;
    registrations_.registered = true;
    // The handlers hold the delegate weakly: the registrations do not keep it alive, and a
    // notification that arrives after its end does nothing.
    std::weak_ptr<QXPAppDelegate> weak = selfPtr();
    auto& center = NSNotificationCenter::defaultCenter();
    using Handler = void (QXPAppDelegate::*)(const NSNotification&);
    // Binds a notification name to a member function. A null `object` accepts the notification
    // from whichever sender posts it.
    auto observe = [&](const std::string& name, Handler handler, const NSObject* object) {
        center.addObserver_selector_name_object(
            this,
            [weak, handler](const NSNotification& note) {
                if (auto self = weak.lock()) (self.get()->*handler)(note);
            },
            name, object);
    };
    // This must exist before the next line, which uses its address as the sender to listen to.
    // Changes posted by another Reachability object, such as the temporary one in
    // getNetworkUsable, are not handled.
    _internetReach = Reachability::reachabilityForInternetConnection();
    observe(kReachabilityChangedNotification, &QXPAppDelegate::handleReachabilityChanged, _internetReach.get());
    observe(QXNotificationCCDSetupComplete, &QXPAppDelegate::handleCCDSetupComplete, nullptr);
    observe(QXPNotificationRefreshStart, &QXPAppDelegate::handleVistelRefreshStart, nullptr);
    observe(QXPNotificationRefreshComplete, &QXPAppDelegate::handleVistelRefreshComplete, nullptr);
    observe(QXNotificationDeviceChange, &QXPAppDelegate::handleDeviceConnectionChange, nullptr);
    observe(QXNotificationShowSignInPage, &QXPAppDelegate::ShowSignInPage, nullptr);
    observe(QXNotificationUserLogout, &QXPAppDelegate::handleUserLogout, nullptr);
    observe(QXNotificationUserLogin, &QXPAppDelegate::handleUserLogin, nullptr);
    // The notifier starts after its observer is in place, so that an early change is not missed.
    _internetReach->startNotifier();
    for (const char* key : kObservedKeys) {
        NSUserDefaults::standardUserDefaults().addObserver_forKeyPath(
            this, key, [weak](const std::string& changed, const NSValueBox& value) {
                if (auto self = weak.lock()) self->observeValueForKeyPath(changed, value);
            });
    }
}

// Reacts to a changed preference. Exceptions are caught and logged here, so that none travels back
// into the code that changed the preference.
void QXPAppDelegate::observeValueForKeyPath(const std::string& key, const NSValueBox& newValue) {
    try {
        if (key == keyUseMobileNetwork) {
            // A removed value is no choice by the user, so the setting keeps what it had.
            if (newValue.isNil() || newValue.isNull()) return;
            // The new setting is stored before the check, because getNetworkUsable reads it from
            // there.
            setIsCheckedUseMobileNetwork(newValue.boolValue());
            QXPAppLog("[%@] change: %i", key, isCheckedUseMobileNetwork());
            checkNetworkStatus();
        } else if (key == AccessPhotoPermission) {
            QXPAppLog("");
            NSNotificationCenter::defaultCenter().postNotificationName_object(QXPNotificationRefreshCameraRoll, nullptr);
        }
        // "KeyPhotrail" is followed but changes nothing here.
    } catch (...) {
        QXPAppLog("exception=%@", NSException::fromExceptionPtr(std::current_exception()).reason());
    }
}

// ---------------------------------------------------------------------------------------
// Network and cloud-PC status.

int QXPAppDelegate::getNetworkUsable() {
    // The state is asked afresh on each call instead of being taken from `_internetReach`. The
    // method changes nothing in the delegate, so checkNetworkScenarios can call it without storing
    // a status or posting.
    const NetworkStatus reach = Reachability::reachabilityForInternetConnection()->currentReachabilityStatus();
    const bool wifi = reach == ReachableViaWiFi, mobile = reach == ReachableViaWWAN;
    const bool allowed = isCheckedUseMobileNetwork();
    QXPAppLog("isWifiReachability=%i, is3GReachability=%i, isCheckedUseMobileNetwork=%i", wifi, mobile, allowed);
    // The user's setting matters on a mobile connection alone. With Wi-Fi the result is
    // QXPNetworkStatusWiFi whether the setting is on or off.
    if (mobile && allowed) {
        QXPAppLog("Use mobile network");
        return QXPNetworkStatusMobileAllowed;
    }
    if (mobile) {
        QXPAppLog("can not use mobile network");
        return QXPNetworkStatusMobileBlocked;
    }
    if (wifi) {
        QXPAppLog("use wifi");
        return QXPNetworkStatusWiFi;
    }
    QXPAppLog("no network");
    return QXPNetworkStatusNone;
}

// Stores the current network status and posts a notification when the usability has flipped. The
// return value is the status, not whether it changed.
int QXPAppDelegate::checkNetworkStatus() {
    bool changed = false;
    int status;
    {
        // The reachability thread and a preference change may check at once: the compare
        // and the store of the usability are one step, so one change posts once.
        std::lock_guard<std::mutex> lock(networkCheckLock_);
        status = getNetworkUsable();
        setNetworkStatus(status);
        // Two statuses count as usable, so a new status does not have to mean a change. Going from
        // Wi-Fi to an allowed mobile network stores the new status but leaves `usable` true and
        // posts nothing; going on to a blocked mobile network makes it false and posts.
        const bool usable = status == QXPNetworkStatusWiFi || status == QXPNetworkStatusMobileAllowed;
        if (usable != canUseMobileNetwork()) {
            setCanUseMobileNetwork(usable);
            changed = true;
        }
    }
    // The post is made after the lock is released. An observer that calls checkNetworkStatus in
    // response would otherwise wait for a mutex its own thread holds.
    if (changed) QXPPostNetworkStatusChangeNotification();
    return status;
}

void QXPAppDelegate::handleReachabilityChanged(const NSNotification&) { checkNetworkStatus(); }

// Returns nothing despite its name: it stores the state of the media server and announces it. The
// notification goes out even if the state is the same as before, and no server counts as
// QXPCloudPCConnectionNone.
void QXPAppDelegate::getCloudPCConnectionStatus() {
    const QXDevicePtr server = cloudManager()->mediaServer();
    setCloudPCConnectionStatus(server ? server->connectionState : QXPCloudPCConnectionNone);
    QXPAppLog("cloudPCConnectionStatus=%i", cloudPCConnectionStatus());
    QXPPostCloudPCConnectionStatusChangeNotification();
}

void QXPAppDelegate::handleDeviceConnectionChange(const NSNotification&) {
    const QXDevicePtr server = cloudManager()->mediaServer();
    QXPAppLog("handleDeviceConnectionChange mediaServer:%@", server ? server->description() : std::string("(null)"));
    QXPAppLog("handleDeviceConnectionChange mediaServer status:%d", server ? server->connectionState : 0);
    std::weak_ptr<QXPAppDelegate> weak = selfPtr();
    // The state is read again on the main thread, so what is stored can be newer than what was
    // logged above.
    OnMain([weak] {
        if (auto self = weak.lock()) self->getCloudPCConnectionStatus();
    });
}

// Tells the caller whether a transfer may start. The completion is called once, on the calling
// thread and before this method returns, while alerts are queued for the main thread. Without a
// completion nothing is checked and no alert appears.
void QXPAppDelegate::checkNetworkScenarios(const std::function<void(bool)>& completion) {
    if (!completion) return;
    const int status = getNetworkUsable();
    if (status == QXPNetworkStatusMobileBlocked) {
        // The delegate answers this alert itself: alertView_clickedButtonAtIndex recognises the
        // settings button by its title and opens the settings page.
        std::weak_ptr<QXAlertViewDelegate> delegate = std::static_pointer_cast<QXAlertViewDelegate>(selfPtr());
        OnMain([delegate] {
            QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
                AlertText("STRING_INTERNET_CONNECTION_IS_LOST"), AlertText("STRING_YOU_HAVE_USE_MOBILE_NETWORK"),
                delegate, AlertText("STRING_CANCEL"), {*AlertText("STRING_SETTINGS")})
                ->show();
        });
        completion(false);
        return;
    }
    if (status == QXPNetworkStatusWiFi || status == QXPNetworkStatusMobileAllowed) {
        const QXDevicePtr server = cloudManager()->mediaServer();
        // A missing media server is treated as state 0.
        const int state = server ? server->connectionState : 0;
        QXPAppLog("mediaServer.connectionState=%i", state);
        // The offline state is the one that refuses. Other states take the second branch and let
        // the transfer go on, although the log line there speaks of online.
        if (state == QXPCloudPCConnectionOffline) {
            QXPAppLog("QXDeviceConnectionOffline");
            OnMain([] { QXPErrorAlertHandler::showCannotConnectToYourCloudPc(); });
            completion(false);
        } else {
            QXPAppLog("QXDeviceConnectionOnline");
            completion(true);
        }
        return;
    }
    auto cloud = cloudManager();
    // No network at all. The alert is kept for a first run for which getUpdatedTime still gives 0;
    // in other cases the caller hears false and the user sees no message from here.
    if (cloud->isAppFirstRun() && cloud->getUpdatedTime(0) == 0) {
        OnMain([] { QXPErrorAlertHandler::showYourConnectionIsLost(); });
    }
    completion(false);
}

// ---------------------------------------------------------------------------------------
// The activity indicator and the set-up.

bool QXPAppDelegate::isPhotoDataSyncing() {
    // One syncing feature is enough, so the loop stops at the first it finds.
    auto cloud = cloudManager();
    for (int feature : kIndicatorFeatures) {
        if (cloud->getSyncStatusForFeature_withCache(feature, true) == kFeatureSyncing) return true;
    }
    return false;
}

void QXPAppDelegate::handleVistelRefreshStart(const NSNotification&) {
    // A start of whichever feature turns the indicator on; handleVistelRefreshComplete decides
    // when it goes off.
    QXPSceneHandler::setNetworkActivityIndicatorVisible(true);
}

void QXPAppDelegate::handleVistelRefreshComplete(const NSNotification& note) {
    const int feature = note.userInfo()[QXPFieldSyncFeature].intValue();
    QXPAppLog("handleVistelRefreshComplete, syncFeature=%i, time=%f", feature,
              note.userInfo()[QXPFieldRefreshTime].doubleValue());
    // Another feature may still be busy. If feature 1 completes while feature 60 still reports
    // status 2, the indicator stays on until a later completion finds none of the listed features
    // syncing.
    if (!isPhotoDataSyncing()) QXPSceneHandler::setNetworkActivityIndicatorVisible(false);
    // The Photrail time is checked again after its own upload, not after the other features'
    // refreshes.
    if (feature == QXPSyncFeaturePhotrailUpload) photrailManager()->checkPhotrailInitalTime();
}

void QXPAppDelegate::handleCCDSetupComplete(const NSNotification& note) {
    QXPSceneHandler::setNetworkActivityIndicatorVisible(isPhotoDataSyncing());
    QXPAppLog("handleCCDSetupComplete, notification userInfo=%@", NSValueBox(note.userInfo()));
    // The code is read here because `note` is a reference that need not outlive this call. The
    // queued block carries the plain number.
    const int code = note.userInfo()["ResultErrorCode"].intValue();
    std::weak_ptr<QXPAppDelegate> weak = selfPtr();
    OnMain([weak, code] {
        auto self = weak.lock();
        if (!self) return;
        // The two known errors add an alert and nothing else. The steps after them run for these
        // codes too, as they do for a set-up without error.
        if (code == QX_ERROR_NO_MEDIA_SERVER) {
            QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
                AlertText("STRING_NO_ASSIGNED_TITLE"), AlertText("STRING_NO_ASSIGNED_MESSAGE"), {},
                AlertText("STRING_OK"), {})
                ->show();
        } else if (code == QX_ERROR_CLOUD_PC_TOO_OLD) {
            // The text comes from the "SignIn" table, and the alert has no title. The empty
            // delegate means that nobody is told of the button pressed.
            QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
                std::nullopt, AlertText("STRING_MUST_UPDATE", "SignIn"), {}, AlertText("STRING_OK"), {})
                ->show();
        }
        QXPAssetsManager::defaultAssetsManager()->startNotifcationAssetsLibraryChange();
        self->photrailManager()->checkPhotrailInitalTime();
        self->getCloudPCConnectionStatus();
        // The loading indicator is taken down for an error code as well, otherwise it would cover
        // the screen after a failed set-up.
        QXPLoadingActivityAlert::dismiss();
    });
}

// ---------------------------------------------------------------------------------------
// Sign-out and sign-in.

void QXPAppDelegate::ShowSignInPage(const NSNotification&) {
    QXPNavigationMediator::sharedMediator()->requestNavigationWithTag(QXPNavigationTagSignIn);
}

void QXPAppDelegate::storeAccountInfo() {
    auto account = cloudManager()->userAccount();
    // Without an account the entry saved earlier stays as it is.
    if (!account) return;
    // showPasswordChangeAlert reads "userName" back from this entry, so the key must be the same
    // in both places.
    NSDictionary info{{"userId", static_cast<unsigned long long>(account->userId.load())},
                      {"userName", account->userName.get()}};
    NSUserDefaults::standardUserDefaults().setObject_forKey(info, QXUserDefaultKeyAccountInfo);
}

void QXPAppDelegate::showDeviceUnlinkedAlert() {
    // The alert is made on first use and kept, so handleUserLogin can find it and dismiss it, and
    // repeated unlinking does not build a second one.
    if (!deviceUnlinkedAlertview) {
        deviceUnlinkedAlertview = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
            AlertText("STRING_DEVICE_IS_UNLINK", "SignIn"), AlertText("STRING_DEVICE_UNLINK_MSG", "SignIn"), {},
            AlertText("STRING_OK", "SignIn"), {});
    }
    deviceUnlinkedAlertview->show();
}

void QXPAppDelegate::showPasswordChangeAlert() {
    // One dialog is reused, so the name and the password field are reset each time before it is
    // shown.
    if (!passwordChangeAlertview) passwordChangeAlertview = QXPasswordChangeAlertView::create();
    auto alert = passwordChangeAlertview;
    // The name comes from the entry that storeAccountInfo saved and not from the cloud manager, so
    // it does not depend on the account still being there.
    const auto info = NSUserDefaults::standardUserDefaults().dictionaryForKey(QXUserDefaultKeyAccountInfo);
    const std::string name = info ? info->objectForKey("userName").stringValue() : std::string();
    alert->setNorvelID(name);
    alert->clearPassword();
    // The dialog asks for the password of a given user. With no saved name it is prepared but not
    // shown.
    if (!name.empty()) alert->show();
}

// Clears what the logout reason calls for on the calling thread, then queues the screen changes
// for the main thread. Each case ends by queueing a rebuild of the tab controllers, after any
// alert or navigation request of its own.
void QXPAppDelegate::handleUserLogout(const NSNotification& note) {
    QXPAppLog("handleUserLogout");
    const uint64_t userId = note.userInfo()["userId"].unsignedLongLongValue();
    const int reason = note.userInfo()["reason"].intValue();  // absent: 0
    QXPAppLog("logout reason: %d", reason);
    QXPAppLog("user has been logout: %llu", static_cast<unsigned long long>(userId));
    std::weak_ptr<QXPAppDelegate> weak = selfPtr();
    const auto rebuild = [weak] {
        if (auto self = weak.lock()) self->rebuildTabbarViewControllers();
    };
    auto cloud = cloudManager();
    switch (reason) {
        // Nothing is cleared for this reason, neither the scenes' data nor the cloud manager's, as
        // the same user is expected to go on.
        case 4:  // session invalid: the user signs in again with the new password
            OnMain([weak] {
                if (auto self = weak.lock()) self->showPasswordChangeAlert();
            });
            OnMain(rebuild);
            return;
        case 0:  // no reason: the cloud manager cleared the user's data itself
            QXPSceneHandler::clearDataForLogout();
            OnMain(rebuild);
            return;
        case 3:  // device unlinked
            QXPSceneHandler::clearDataForLogout();
            // The scenes' data is cleared before this call and regardless of its answer. False
            // means that the cloud manager left the user data alone.
            if (!cloud->clearUserDataAfterLogout()) {
                // A sign-in made meanwhile was spared: its user is signed in, so neither the
                // sign-in screen nor the unlinked alert would be true.
                QXPAppLog("Signed in again after the device was unlinked; no sign-in page.");
                OnMain(rebuild);
                return;
            }
            // The sign-in page is requested first, so that the alert is shown after it, and the
            // rebuild below follows both.
            OnMain([weak] {
                QXPNavigationMediator::sharedMediator()->requestNavigationWithTag(QXPNavigationTagSignIn);
                if (auto self = weak.lock()) self->showDeviceUnlinkedAlert();
            });
            OnMain(rebuild);
            return;
        case 6: {  // another account signed in on this device
            QXPSceneHandler::clearDataForLogout();
            cloud->clearUserDataAfterLogout();
            // The old user's data has to go before the account is updated; userAccount and
            // isAccountExists then describe the account that took over.
            cloud->updateUserAccount();
            auto account = cloud->userAccount();
            QXPAppLog("Use has been changed to : %@(%llu)", account ? account->userName.get() : std::string(),
                      static_cast<unsigned long long>(account ? account->userId.load() : 0));
            // The answer is kept in a local and copied into the block, so the saved account info
            // and the navigation request rest on the same answer even if the account changes
            // before the main queue gets to it.
            const bool exists = cloud->isAccountExists();
            if (exists) {
                storeAccountInfo();
            } else {
                QXPAppLog("Error. No account was found.");
            }
            OnMain([exists] {
                if (exists) QXPNavigationMediator::sharedMediator()->requestNavigationWithTag(QXPNavigationTagSignIn);
            });
            OnMain(rebuild);
            return;
        }
        // Other reasons clear both kinds of data and rebuild the tabs, but request no sign-in page
        // from here.
        default:
            QXPSceneHandler::clearDataForLogout();
            cloud->clearUserDataAfterLogout();
            OnMain(rebuild);
            return;
    }
}

// Closes alerts that the sign-in has made pointless, then takes one of two ways. A known user gets
// the configuration set up at once; a first run, or a missing account, goes through the sign-in
// page.
void QXPAppDelegate::handleUserLogin(const NSNotification&) {
    QXPAppLog("handleUserLogin");
    std::weak_ptr<QXPAppDelegate> weak = selfPtr();
    // The alerts are main-thread objects: whether one shows is asked there.
    OnMain([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Both alerts are created on first use, so the pointer can still be null.
        if (self->passwordChangeAlertview && self->passwordChangeAlertview->isVisible()) {
            QXPAppLog("The password change dialog was shown, dismiss passwordChangeAlertview");
            self->passwordChangeAlertview->dismissWithClickedButtonIndex_animated(1, true);
        }
        if (self->deviceUnlinkedAlertview && self->deviceUnlinkedAlertview->isVisible()) {
            QXPAppLog("The device unlinked dialog was shown, dismiss deviceUnlinkedAlertview");
            self->deviceUnlinkedAlertview->dismissWithClickedButtonIndex_animated(1, true);
        }
    });
    auto cloud = cloudManager();
    if (cloud->isAccountExists() && !cloud->isAppFirstRun()) {
        // The early return keeps a returning user from being sent to the sign-in page. The account
        // info is saved again here, so a later password dialog shows the name of the user who
        // signed in last.
        cloud->setupConfigWithCache(true);
        storeAccountInfo();
        NSUserDefaults::standardUserDefaults().setBool_forKey(true, QXUserDefaultKeyAppWasLaunched);
        return;
    }
    OnMain([] { QXPNavigationMediator::sharedMediator()->requestNavigationWithTag(QXPNavigationTagSignIn); });
    cloud->updateUserAccount();
    // The account is asked for again because updateUserAccount may just have brought one in. If it
    // did, the first-run page is announced; if not, the sign-in request queued above stands alone.
    if (cloud->isAccountExists()) {
        NSNotificationCenter::defaultCenter().postNotificationName_object(QXNotificationShowFirstRunPage, nullptr);
    }
}

// ---------------------------------------------------------------------------------------
// The update check and the exception log.

int QXPAppDelegate::runSoftwareUpdateCheck() {
    auto updates = QXSoftwareUpdateManager::sharedInstance();
    // The manager needs the cloud manager before it is asked. foregroundCheck compares the
    // returned number with kUpdateCritical.
    updates->setCcdManager(cloudManager());
    return updates->getSoftwareUpdateForGUID(kUpdateServiceProductId);
}

// The handler holds for the whole process and replaces one set earlier.
void QXPAppDelegate::installUncaughtExceptionLogger() { NSSetUncaughtExceptionHandler(&QXUncaughtExceptionHandler); }
