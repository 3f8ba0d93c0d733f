// The delegate through the application's lifecycle: cast service on focus, foreground
// mode and the background task, significant location changes, the memory report, the
// audio session and its listeners, opened URLs and the answers to its alerts.
#include <cstring>

#include "account/QXSignInViewController.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "output/QXOutputNotifications.h"
#include "output/QXPChromecastManager.h"
#include "photos/QXPNotifications.h"
#include "photos/QXPPhotrailManager.h"
#include "shell/QXPAppDelegate.h"
#include "shell/QXPNavigationMediator.h"
#include "ui/QXPErrorAlertHandler.h"

namespace {

// The name the viewer observes.
constexpr const char* kHeadPhonePlugChange = "QXPNotificationHeadPhonePlugChange";

// A static inside a function is built on first use, so the factory can be set no matter in which
// order the files' globals are initialised. It starts out empty, which showSettingPage checks.
QXPAppDelegate::SettingScreenFactory& settingScreenFactory() {
    static QXPAppDelegate::SettingScreenFactory factory;
    return factory;
}

const char* authorizationStatusName(int status) {
    switch (status) {
        case kCLAuthorizationStatusAuthorized: return "kCLAuthorizationStatusAuthorized";
        case kCLAuthorizationStatusDenied: return "kCLAuthorizationStatusDenied";
        case kCLAuthorizationStatusRestricted: return "kCLAuthorizationStatusRestricted";
        // A status without a case of its own is logged as not determined too.
        default: return "kCLAuthorizationStatusNotDetermined";
    }
}

}  // namespace

// Must be called before showSettingPage can open anything. A later call replaces the factory, and
// an empty one turns the settings page off.
void QXPAppDelegate::setSettingScreenFactory(SettingScreenFactory factory) {
    settingScreenFactory() = std::move(factory);
}

void QXPAppDelegate::applicationWillResignActive(UIApplication*) {
    QXPAppLog("=====applicationWillResignActive");
    // The counterpart of applicationDidBecomeActive. The cast service therefore also stops for a
    // short loss of focus, without the application going to the background.
    castManager()->stopService();
}

void QXPAppDelegate::applicationDidEnterBackground(UIApplication*) {
    QXPAppLog("=====applicationDidEnterBackground=====");
    cloudManager()->setForegroundMode(false);
    // The background task asks the system for time to go on working after the application has left
    // the screen. It is ended on return, on expiry, or when a new one replaces it.
    startBackgroundTask();
}

void QXPAppDelegate::applicationWillEnterForeground(UIApplication*) {
    QXPAppLog("=====applicationWillEnterForeground=====");
    cloudManager()->setIsManualLogout(false);
    // The task begun on the way to the background is no longer needed once the application is in
    // front.
    stopBackgroundTask();
    std::weak_ptr<QXPAppDelegate> weak = selfPtr();
    // The check asks for updates and account data, which would hold up the main thread while the
    // application is coming to the front. The weak pointer lets a delegate that is gone skip it.
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [weak] {
        if (auto d = weak.lock()) d->foregroundCheck();
    });
}

void QXPAppDelegate::applicationDidBecomeActive(UIApplication*) {
    QXPAppLog("=====applicationDidBecomeActive=====");
    castManager()->startService();
}

void QXPAppDelegate::applicationWillTerminate(UIApplication*) {
    QXPAppLog("=====applicationWillTerminate=====");
    cloudManager()->stopCCD();
}

void QXPAppDelegate::applicationDidReceiveMemoryWarning(UIApplication*) {
    QXPAppLog("=====applicationDidReceiveMemoryWarning=====");
    report_memory();
}

void QXPAppDelegate::application_willChangeStatusBarOrientation_duration(UIApplication*, int orientation, double) {
    QXPAppLog("=====willChangeStatusBarOrientation=====");
    setCustomTabbarItems(orientation);
}

void QXPAppDelegate::application_didChangeStatusBarOrientation(UIApplication* app, int) {
    // The stand-in reports the change once it is made; the buttons follow the new one.
    application_willChangeStatusBarOrientation_duration(app, app->statusBarOrientation(), 0);
}

// Runs on a global queue, started by applicationWillEnterForeground. A critical update skips the
// account steps, but the Photrail check at the end still runs.
void QXPAppDelegate::foregroundCheck() {
    if (runSoftwareUpdateCheck() != QXCCDManager::kUpdateCritical) {
        auto cloud = cloudManager();
        // The account is refreshed before it is asked for, so a change made while the application
        // was in the background counts.
        cloud->updateUserAccount();
        if (cloud->isAccountExists()) {
            NSNotificationCenter::defaultCenter().postNotificationName_object(QXNotificationShowFirstRunPage, nullptr);
            QXPAppLog("");
            cloud->updateLocalDevice();
            cloud->updateHttpInfo();
        } else {
            auto account = std::make_shared<QXCCDAccount>();
            // An optional tells "no reason given" from reason 0; the log prints "(null)" for the
            // former.
            std::optional<int> reason;
            cloud->getLoggedOutAccount_forReason(account, &reason);
            QXPAppLog("get logout account: %@ (%llu)", account->userName.get(),
                      static_cast<unsigned long long>(account->userId.load()));
            QXPAppLog("get logout reason: %@", reason ? std::to_string(*reason) : std::string("(null)"));
            // These three reasons have cases of their own in handleUserLogout, so no sign-in page
            // is requested here. Reason 3 just logs, though the text names unlinking for all
            // three; reason 0 or an absent reason asks for the sign-in page.
            if (reason && (*reason == 3 || *reason == 6 || *reason == 4)) {
                QXPAppLog("[Workaround] logout reason is device unlinked. Not to return to signin page");
            } else {
                QXPAppLog("[Workaround] for incorrect logout reason. return to signin page.");
                QXPNavigationMediator::sharedMediator()->requestNavigationWithTag(QXPNavigationTagSignIn);
            }
        }
    }
    photrailManager()->checkPhotrailInitalTime();
}

void QXPAppDelegate::startBackgroundTask() {
    QXPAppLog("startBackgroundTask");
    // The delegate holds one task identifier. A task still running is ended first, because storing
    // the new identifier over it would leave nothing to end it with.
    stopBackgroundTask();
    std::weak_ptr<QXPAppDelegate> weak = selfPtr();
    // The system calls this handler shortly before the time runs out. The task must be ended
    // there, or the application is terminated.
    setBackgroundTask(UIApplication::sharedApplication().beginBackgroundTaskWithExpirationHandler([weak] {
        if (auto d = weak.lock()) d->stopBackgroundTask();
    }));
    photrailManager()->checkPhotrailInitalTime();
}

void QXPAppDelegate::stopBackgroundTask() {
    QXPAppLog("stopBackgroundTask");
    // Taking the identifier and marking it invalid is one atomic step. If the expiry handler and
    // the return to the foreground come together, one gets the identifier and ends the task, while
    // the other gets UIBackgroundTaskInvalid and leaves.
    const UIBackgroundTaskIdentifier task = backgroundTask_.exchange(UIBackgroundTaskInvalid);
    if (task == UIBackgroundTaskInvalid) return;
    QXPAppLog("end background task %lu", task);
    UIApplication::sharedApplication().endBackgroundTask(task);
}

void QXPAppDelegate::startMonitoringSignificantLocationChanges() {
    QXPAppLog("startMonitoringSignificantLocationChanges");
    CLLocationManagerPtr manager;
    {
        // The lock covers the creation, so two callers at once end up with the same manager and
        // the delegate is set a single time. Monitoring is started through a local copy after the
        // lock is released.
        std::lock_guard<std::mutex> guard(locMgrLock_);
        if (!locMgr_) {
            locMgr_ = std::make_shared<CLLocationManager>();
            locMgr_->setDelegate(selfPtr());
        }
        manager = locMgr_;
    }
    manager->startMonitoringSignificantLocationChanges();
}

void QXPAppDelegate::stopMonitoringSignificantLocationChanges() {
    // Does nothing if monitoring was never started. The manager is kept, so a later start uses it
    // again.
    if (auto manager = locMgr()) manager->stopMonitoringSignificantLocationChanges();
}

void QXPAppDelegate::locationManager_didUpdateToLocation_fromLocation(CLLocationManager*,
                                                                      const CLLocationPtr& newLocation,
                                                                      const CLLocationPtr&) {
    QXPAppLog("[newLocation description] = %@", newLocation ? newLocation->description() : std::string("(null)"));
    // A location change may wake the application in the background. Starting the task again
    // replaces the old one with a fresh one and repeats the Photrail check.
    startBackgroundTask();
}

void QXPAppDelegate::locationManager_didUpdateLocations(CLLocationManager*,
                                                        const std::vector<CLLocationPtr>& locations) {
    std::string text;
    // Joins the descriptions with a comma before every entry but the first: two places give "(a,
    // b)", an empty list gives "()", and a null entry shows as "(null)".
    for (const auto& l : locations) text += (text.empty() ? "" : ", ") + (l ? l->description() : "(null)");
    QXPAppLog("[locations description] = %@", "(" + text + ")");
    QXPAppLog("[locations] = %@", "(" + text + ")");
    startBackgroundTask();
}

void QXPAppDelegate::locationManager_didFailWithError(CLLocationManager*, const std::string& error) {
    QXPAppLog("[error description] = %@", error);
}

void QXPAppDelegate::locationManager_didChangeAuthorizationStatus(CLLocationManager*, int status) {
    QXPAppLog("[AuthorizationStatus] = %@", authorizationStatusName(status));
}

void QXPAppDelegate::locationManagerDidPauseLocationUpdates(CLLocationManager* manager) {
    QXPAppLog("locationManager =[%p]", static_cast<void*>(manager));
}

void QXPAppDelegate::locationManagerDidResumeLocationUpdates(CLLocationManager* manager) {
    QXPAppLog("locationManager =[%p]", static_cast<void*>(manager));
}

void QXPAppDelegate::report_memory() {
    uint64_t resident = 0, virtualSize = 0;
    // The call fills in both numbers; the resident size is the one logged.
    if (task_info_memory(&resident, &virtualSize)) {
        QXPAppLog("Memory in use (in bytes): %u", static_cast<unsigned>(resident));
    } else {
        QXPAppLog("Error with task_info(): %s", std::strerror(errno));
    }
}

void QXPAppDelegate::initAudioSession() {
    addHeadPhoneChangeListener();
    addVolumeChangeListener();
    setIgnoreMuteKey();
}

void QXPAppDelegate::addHeadPhoneChangeListener() {
    // The callback is a static function, so the delegate goes along as client data. The route
    // callback makes no use of it, unlike the volume callback.
    AudioSessionAddPropertyListener(kAudioSessionProperty_AudioRouteChange, audioRouteChangeListenerCallback, this);
}

void QXPAppDelegate::addVolumeChangeListener() {
    // The current volume is read first, because the listener reports later changes only. If the
    // read fails, the stored volume stays as it was and the listener is added all the same.
    float volume = 1.0f;
    uint32_t size = sizeof volume;
    if (AudioSessionGetProperty(kAudioSessionProperty_CurrentHardwareOutputVolume, &size, &volume) ==
        kAudioSessionNoError) {
        setSystemVolume(volume);
    }
    // The delegate is passed as a plain pointer that volumeListenerCallback casts back and uses,
    // so it has to live as long as the listener does.
    AudioSessionAddPropertyListener(kAudioSessionProperty_CurrentHardwareOutputVolume, volumeListenerCallback, this);
}

void QXPAppDelegate::setIgnoreMuteKey() {
    std::string error;
    // The playback category keeps sound audible when the mute switch is on. A failure is logged,
    // and the start-up continues.
    if (!AVAudioSession_setCategory(AVAudioSessionCategoryPlayback, &error)) QXPAppLog("error=%@", error);
}

// Announces that headphones were unplugged. The tests narrow the change step by step: it must be a
// route change, a device must have gone, that device must have been wired, and no headphones may
// be left.
void QXPAppDelegate::audioRouteChangeListenerCallback(void* clientData, AudioSessionPropertyID property, uint32_t,
                                                      const void* data) {
    (void)clientData;
    QXPAppLog("audioRouteChangeListenerCallback");
    if (property != kAudioSessionProperty_AudioRouteChange || !data) return;
    const auto& change = *static_cast<const NSDictionary*>(data);
    const int reason = static_cast<int>(change[kAudioSession_AudioRouteChangeKey_Reason].intValue());
    const std::string oldRoute = change[kAudioSession_AudioRouteChangeKey_OldRoute].stringValue();
    if (reason == kAudioSessionRouteChangeReason_NewDeviceAvailable) {
        QXPAppLog("kAudioSessionRouteChangeReason_NewDeviceAvailable");
        return;
    }
    if (reason != kAudioSessionRouteChangeReason_OldDeviceUnavailable) return;
    // The loss of another route, such as a speaker, is no unplugging. The names are compared in
    // full here, while the new route below is searched for a part.
    if (oldRoute != "Headset" && oldRoute != "Headphone" && oldRoute != "LineOut") return;
    QXPAppLog("kAudioSessionRouteChangeReason_OldDeviceUnavailable");
    std::string route;
    // If the new route still contains "Head", sound goes on in private and nothing is posted. From
    // "Headphone" to "Speaker" the search fails and the notification goes out. It also goes out
    // when the new route cannot be read.
    if (AudioSessionGetAudioRoute(&route) && route.find("Head") != std::string::npos) return;
    QXPAppLog("pause");
    NSNotificationCenter::defaultCenter().postNotificationName_object(kHeadPhonePlugChange, nullptr);
}

void QXPAppDelegate::volumeListenerCallback(void* clientData, AudioSessionPropertyID property, uint32_t size,
                                            const void* data) {
    QXPAppLog("volumeListenerCallback");
    // The size is checked before the copy below, which reads a whole float from `data`.
    if (property != kAudioSessionProperty_CurrentHardwareOutputVolume || size < sizeof(float) || !data) return;
    auto* self = static_cast<QXPAppDelegate*>(clientData);
    float volume = 0;
    // The bytes are copied because an untyped pointer says nothing about alignment.
    std::memcpy(&volume, data, sizeof volume);
    // Logged before the new value is stored, so that "old" is still the previous volume.
    QXPAppLog("current=%f old=%f", volume, self->systemVolume());
    self->setSystemVolume(volume);
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(
        QXPNotificationVolumeChange, nullptr, NSDictionary{{QXPKeyVolume, NSValueBox(static_cast<double>(volume))}});
}

// Accepts a file that another application hands over. True means the address was taken on, not
// that the file was sent: it is returned as well when the sending was refused or the user is still
// being asked to enable Photrail.
bool QXPAppDelegate::application_openURL_sourceApplication_annotation(UIApplication*, const std::string& url,
                                                                      const std::string& sourceApplication,
                                                                      const NSValueBox&) {
    QXPAppLog("=====oepnURL=====");
    auto cloud = cloudManager();
    // A file needs a signed-in user whose first run is over, so other cases are turned down before
    // the address is looked at.
    if (!cloud->isAccountExists() || cloud->isAppFirstRun()) {
        QXPAppLog("cannot open URL");
        return false;
    }
    // Searching backwards from position 0 can match at the very start alone. An address with
    // "file:" further inside does not pass.
    if (url.rfind("file:", 0) == 0) {
        // Kept in a member because doSendToEvent takes no argument and reads the address from
        // here.
        _sendToUrl = url;
        QXPAppLog("[senf to event], get url=%@", url);
        QXPAppLog("[senf to event], sourceApplication=%@", sourceApplication);
        if (QXPSettingViewController::getPhotrailValue()) {
            doSendToEvent();
        } else {
            // The delegate answers this alert: the button title STRING_ENABLE_PHOTRAIL leads to
            // the first branch of alertView_clickedButtonAtIndex.
            auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
                NSLocalizedString("STRING_PHOTRAIL_NOT_ENABLED", ""),
                NSLocalizedString("STRING_YOU_HAVENT_ENABLE_PHOTRAIL_CONTENT", ""),
                selfPtr(), NSLocalizedString("STRING_CANCEL", ""),
                {NSLocalizedString("STRING_ENABLE_PHOTRAIL", "")});
            alert->show();
        }
        return true;
    }
    // No social-sharing kit runs in this app: other addresses are not ours to open.
    return false;
}

void QXPAppDelegate::doSendToEvent() {
    QXPAppLog("=== start doSendToEvent ===");
    // The file's own path: the URL's escapes ("%20" for a blank, a letter's UTF-8 bytes)
    // decoded, as the daemon names files.
    const std::string path = NSString::pathOfFileURL(_sendToUrl);
    // Zero means the file was accepted. With another value the user sees an error, the current tab
    // stays selected, and neither the count update nor the confirmation follows.
    const int refused = cloudManager()->sendFileToPhotrail(path);
    if (refused != 0) {
        QXPAppLog("sending %@ to Photrail refused: %d", path, refused);
        QXPErrorAlertHandler::showUnexpectedError();
        return;
    }
    // The tabs come in two forms. With a segmented control, the page number, the selected segment,
    // the tab and the colours have to be set together to agree; without one, a click on the
    // Photrail tab button is carried out instead.
    if (segmented_) {
        _currentPage = QXPTabPhotrail;
        segmented_->setSelectedSegmentIndex(QXPTabPhotrail);
        tabBarController_->setSelectedIndex(QXPTabPhotrail);
        changeCustomSegmentColor();
    } else {
        customTabButtonClick(_photrailTabButton.get());
    }
    // Posted once the Photrail tab has been selected, with the delegate as the sender.
    NSNotificationCenter::defaultCenter().postNotificationName_object(QXPNotificationUpdatePhotrailCount, shared_from_this());
    auto sent = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        NSLocalizedString("STRING_SEND_TO_PHOTRAIL_TITLE", ""), std::nullopt, {}, std::nullopt,
        {NSLocalizedString("STRING_OK", "")});
    sent->show();
}

void QXPAppDelegate::showSettingPage() {
    const bool tablet = QXPIsPad();
    auto& factory = settingScreenFactory();
    // Without a factory there is no page to build, and the call does nothing.
    if (!factory) return;
    auto screen = factory(tablet);
    // The page is pushed onto the stack of the tab in front. If that tab holds no navigation
    // controller, or the factory returned null, nothing opens.
    auto nav = std::dynamic_pointer_cast<UINavigationController>(tabBarController_->selectedViewController());
    if (screen && nav) nav->pushViewController_animated(screen, true);
}

// Several alerts share this delegate, so the pressed button is recognised by its localised title.
// An alert and this method must use the same string key. Titles without a branch, such as the
// cancel buttons, do nothing.
void QXPAppDelegate::alertView_clickedButtonAtIndex(QXAlertView* alert, int index) {
    if (!alert) return;
    // A button without a title becomes an empty text instead of an error.
    const std::string title = alert->buttonTitleAtIndex(static_cast<size_t>(index)).value_or("");
    if (title == NSLocalizedString("STRING_ENABLE_PHOTRAIL", "")) {
        // Enabling is passed to the cloud manager and to the setting that
        // application_openURL_sourceApplication_annotation reads, so the next file is sent without
        // asking.
        cloudManager()->setPhotrailEnabled(true);
        QXPSettingViewController::setPhotrailValue(true);
        QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
            NSLocalizedString("STRING_YOU_JUST_ENABLE_PHOTRAIL", ""),
            NSLocalizedString("STRING_YOU_JUST_ENABLE_PHOTRAIL_CONTENT", ""), {}, std::nullopt,
            {NSLocalizedString("STRING_OK", "")})
            ->show();
        // Unlike the confirmation before it, this alert names the delegate. Its OK comes back to
        // this method and reaches the last branch.
        QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
            NSLocalizedString("STRING_BACKGROUND_UPLOADING", ""),
            NSLocalizedString("STRING_BACKGROUND_UPLOADING_MESSAGE", ""),
            selfPtr(), NSLocalizedString("STRING_DONT_ALLOW", ""),
            {NSLocalizedString("STRING_OK", "")})
            ->show();
    } else if (title == NSLocalizedString("STRING_SETTINGS", "")) {
        showSettingPage();
    } else if (title == NSLocalizedString("STRING_OK", "")) {
        // This OK belongs to the background-uploading question, the one alert here with that
        // button and this delegate. With location access denied the user is told so, and the
        // setting is still switched on afterwards.
        if (CLLocationManager::authorizationStatus() == kCLAuthorizationStatusDenied) {
            QXPErrorAlertHandler::showLocationServiceDenied();
        }
        QXPSettingViewController::handleBackgroundUploadingValueChange(true);
    }
}
