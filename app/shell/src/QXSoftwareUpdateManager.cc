/*
 * Asks the CCD manager whether an update exists for a GUID and the app's version, and turns the
 * answer into alerts. getSoftwareUpdateForGUID asks on the calling thread and returns the result;
 * checkSoftwareUpdateForGUID_inBackground asks on a thread of its own and can show a progress
 * alert. Both hand the outcome to the main queue, where the result alert is shown, and the button
 * pressed comes back through alertView_clickedButtonAtIndex to install, skip or exit. Alerts,
 * worker thread and stored values have separate locks, since worker threads and the main queue
 * share them.
 */
#include "shell/QXSoftwareUpdateManager.h"

#include <cmath>

#include "base/QXPAppLog.h"
#include "cloud/QXCCDICommander.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSUserDefaults.h"
#include "net/Reachability.h"
#include "uikit/UIApplication.h"
#include "uikit/UIControls.h"
#include "uikit/UIFont.h"
#include "uikit/UILabel.h"

namespace {

constexpr const char* kTable = "SoftwareUpdate";
// The empty lines make room in an alert's message for subviews: the activity indicator or the
// do-not-remind box. They also mark the alert that gets the box, because later code compares the
// whole message, padding included.
constexpr const char* kPadding = "\n\n\n\n";

std::string Text(const std::string& key) { return NSLocalizedStringFromTable(key, kTable, ""); }

std::string ShortVersion() {
    return NSBundle::mainBundle().objectForInfoDictionaryKey("CFBundleShortVersionString").stringValue();
}

// The padded message of the background optional-update alert: the one alert that gets
// the do-not-remind box.
std::string PaddedOptionalMessage() { return Text("STRING_OPTIONAL_UPDATE_MSG") + kPadding; }

}  // namespace

std::shared_ptr<QXSoftwareUpdateManager> QXSoftwareUpdateManager::sharedInstance() {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    // Never destroyed: its threads and queued alerts may reach it until the process ends.
    static auto* instance = new std::shared_ptr<QXSoftwareUpdateManager>(std::make_shared<QXSoftwareUpdateManager>());
    return *instance;
}

// Drops whatever registrations this object still has; the observer's closure holds only a weak
// pointer, so it does not keep the manager alive.
QXSoftwareUpdateManager::~QXSoftwareUpdateManager() { NSNotificationCenter::defaultCenter().removeObserver(this); }

std::shared_ptr<QXSoftwareUpdateManager> QXSoftwareUpdateManager::self() {
    // Works only while a shared_ptr owns the manager, so it must not be called from the
    // constructor or the destructor.
    return std::static_pointer_cast<QXSoftwareUpdateManager>(shared_from_this());
}

std::shared_ptr<QXCCDManager> QXSoftwareUpdateManager::ccdManager() const {
    {
        std::lock_guard<std::mutex> lock(managerLock_);
        // A manager that was given but has since been destroyed yields null here, not the shared
        // one; callers therefore test the result.
        if (ccdManagerGiven_) return ccdManager_.lock();
    }
    return QXCCDManager::sharedCCDManager();
}

void QXSoftwareUpdateManager::setCcdManager(std::shared_ptr<QXCCDManager> manager) {
    std::lock_guard<std::mutex> lock(managerLock_);
    // Only a weak reference is kept, so the caller must keep the manager alive. Passing null goes
    // back to the shared manager.
    ccdManagerGiven_ = manager != nullptr;
    ccdManager_ = manager;
}

std::string QXSoftwareUpdateManager::guid() const {
    std::lock_guard<std::mutex> lock(valueLock_);
    return guid_;
}

void QXSoftwareUpdateManager::setGuid(const std::string& guid) {
    std::lock_guard<std::mutex> lock(valueLock_);
    guid_ = guid;
}

std::string QXSoftwareUpdateManager::latestVersion() const {
    std::lock_guard<std::mutex> lock(valueLock_);
    return latestVersion_;
}

void QXSoftwareUpdateManager::setLatestVersion(const std::string& version) {
    std::lock_guard<std::mutex> lock(valueLock_);
    latestVersion_ = version;
}

QXAlertViewPtr QXSoftwareUpdateManager::alertView() const {
    std::lock_guard<std::mutex> lock(alertLock_);
    return alertView_;
}

QXAlertViewPtr QXSoftwareUpdateManager::progressView() const {
    std::lock_guard<std::mutex> lock(progressLock_);
    return progressView_;
}

std::shared_ptr<NSThread> QXSoftwareUpdateManager::thread() const {
    std::lock_guard<std::mutex> lock(threadLock_);
    return thread_;
}

void QXSoftwareUpdateManager::addObserver() {
    // The exchange lets just the first of several calls register, so one power mode change is not
    // handled twice.
    if (observing_.exchange(true)) return;
    // A weak pointer, because the notification centre would otherwise hold the manager for as long
    // as it is registered.
    std::weak_ptr<QXSoftwareUpdateManager> weak = self();
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        this,
        [weak](const NSNotification& note) {
            if (auto me = weak.lock()) me->handlePowerModeChange(note);
        },
        QXNotificationPowerModeChange, nullptr);
}

void QXSoftwareUpdateManager::removeObserver() {
    // Clears the flag and unregisters only if it was set, so a later addObserver can register
    // again.
    if (!observing_.exchange(false)) return;
    NSNotificationCenter::defaultCenter().removeObserver_name_object(this, QXNotificationPowerModeChange, nullptr);
}

int QXSoftwareUpdateManager::getNetworkStatus() {
    // Mobile access with the setting off is kept apart from no network, so that the check on
    // request can ask for the setting instead of reporting a lost connection. Wi-Fi is usable
    // whatever the setting says.
    const NetworkStatus status = Reachability::reachabilityForInternetConnection()->currentReachabilityStatus();
    const bool useMobile = NSUserDefaults::standardUserDefaults().boolForKey(keyUseMobileNetwork);
    if (status == ReachableViaWWAN && useMobile) {
        QXPAppLog("Use mobile network");
        return QXSUMNetworkUsable;
    }
    if (status == ReachableViaWWAN) {
        QXPAppLog("can not use mobile network");
        return QXSUMNetworkMobileBlocked;
    }
    if (status == ReachableViaWiFi) {
        QXPAppLog("use wifi");
        return QXSUMNetworkUsable;
    }
    QXPAppLog("no network");
    return QXSUMNetworkNone;
}

// ---------------------------------------------------------------------------------------
// The check without progress display.

int QXSoftwareUpdateManager::getSoftwareUpdateForGUID(const std::string& guid) {
    // Stored before the network test, because a check put off here is later redone by
    // handlePowerModeChange with the stored GUID.
    setGuid(guid);
    if (getNetworkStatus() != QXSUMNetworkUsable) {
        QXPAppLog("It's NO_SYNC mode now. Skip checking for updates.");
        // The cleared flag and the observer belong together: handlePowerModeChange redoes the
        // check only while the flag is false, and hears of a change only while registered.
        hasChecked_.store(false);
        addObserver();
        return kNoUpdate;
    }
    // Set before the call to the manager, so that a power mode change arriving during it does not
    // start a second check.
    hasChecked_.store(true);
    removeObserver();

    auto manager = ccdManager();
    if (!manager) return kNoUpdate;
    int result = kNoUpdate;
    std::string latest;
    const int rc = manager->checkSoftwareUpdateForGUID_andVersion_toResult_andLatestVersion_isUpdateCache(
        guid, ShortVersion(), &result, &latest, false);
    setLatestVersion(latest);
    // A failed call looks to the caller like no update, and no alert is queued for it.
    if (rc != 0) return kNoUpdate;

    bool warn = true;
    // Only a critical update with an account present depends on the infra connection. Connected
    // gives warn = true and the Install or Exit alert; not connected gives false and the
    // compatibility message. Without an account warn stays true.
    if (result == kCriticalUpdate && manager->isAccountExists()) warn = manager->isInfraConnected();
    {
        std::lock_guard<std::mutex> lock(alertLock_);
        // The strong reference keeps the manager alive until the main queue has run the block.
        auto me = self();
        dispatch_async(dispatch_get_main_queue(), [me, result, latest, warn] {
            me->presentBackgroundResult(result, latest, warn);
        });
    }
    // The caller is told kNoUpdate although the result was critical: in this case the queued alert
    // is the compatibility message with just an OK button.
    if (result == kCriticalUpdate && !warn) return kNoUpdate;
    return result;
}

void QXSoftwareUpdateManager::closeResultAlert() {
    QXAlertViewPtr open;
    {
        std::lock_guard<std::mutex> lock(alertLock_);
        // Taken out under the lock and dismissed after it. The mutex is not recursive, and
        // alertView_clickedButtonAtIndex takes the same one.
        open = std::move(alertView_);
        alertView_.reset();
    }
    if (!open) return;
    // Without a delegate the dismissal cannot come back as the user's answer, which for button 0
    // could mean Skip or Exit.
    open->setDelegate({});
    open->dismissWithClickedButtonIndex_animated(0, false);
}

void QXSoftwareUpdateManager::showResultAlert(QXAlertViewPtr alert) {
    {
        // The alert is recorded before it is shown, so alertView() already finds it when a button
        // is pressed; the lock ends before show.
        std::lock_guard<std::mutex> lock(alertLock_);
        alertView_ = alert;
    }
    alert->show();
}

void QXSoftwareUpdateManager::presentBackgroundResult(int result, const std::string& latest, bool warn) {
    // Runs on the main queue, since it closes and shows alerts. A result that is neither critical
    // nor optional changes nothing, so an alert already open stays. The skipped version is looked
    // at only for optional updates; a critical one is shown each time.
    if (result == kCriticalUpdate) {
        closeResultAlert();
        showResultAlert(warn ? makeAlert("STRING_NEW_UPDATES_FOUND", "STRING_CRITICAL_UPDATE_MSG", "STRING_EXIT",
                                         "STRING_INSTALL", true)
                             : makeAlert("STRING_ATTENTION", "STRING_COMPATIBILITY_MSG", "STRING_OK", {}, true));
    } else if (result == kOptionalUpdate) {
        // An exact text comparison: with 2.1 stored, a latest version of 2.1 stays silent while
        // 2.1.1 asks again. The return comes before closeResultAlert, so an open alert is left
        // alone.
        if (NSUserDefaults::standardUserDefaults().stringForKey(QXSUM_SKIPPED_VERSION) == latest) return;
        closeResultAlert();
        // The padding makes this message equal to PaddedOptionalMessage, by which
        // willPresentAlertView knows to add the box.
        showResultAlert(makeAlert("STRING_NEW_UPDATES_FOUND", "STRING_OPTIONAL_UPDATE_MSG", "STRING_SKIP",
                                  "STRING_INSTALL", true, kPadding));
    }
}

QXAlertViewPtr QXSoftwareUpdateManager::makeAlert(const std::string& titleKey, const std::string& messageKey,
                                                  const std::string& cancelKey, const std::string& otherKey,
                                                  bool withDelegate, const std::string& messageSuffix) {
    // Stays empty without withDelegate, so the answers to such an alert never reach this manager.
    // Only builds: recording and showing are up to the caller, and no lock is taken, so it may be
    // called with alertLock_ held.
    std::weak_ptr<QXAlertViewDelegate> delegate;
    if (withDelegate) delegate = std::static_pointer_cast<QXAlertViewDelegate>(self());
    std::vector<std::string> others;
    if (!otherKey.empty()) others.push_back(Text(otherKey));
    // An empty title or cancel key becomes nullopt, meaning no title or no such button, rather
    // than a lookup of an empty key.
    return QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        titleKey.empty() ? std::nullopt : std::optional<std::string>(Text(titleKey)),
        Text(messageKey) + messageSuffix, delegate,
        cancelKey.empty() ? std::nullopt : std::optional<std::string>(Text(cancelKey)), others);
}

// ---------------------------------------------------------------------------------------
// The check on request.

QXAlertViewPtr QXSoftwareUpdateManager::createProgressView() {
    // The message is nothing but padding, leaving room for the indicator, and there is no button:
    // the alert goes away when the check dismisses it.
    auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        Text("STRING_CHECKING_FOR_UPDATES"), std::string(kPadding), std::static_pointer_cast<QXAlertViewDelegate>(self()),
        std::nullopt, {});
    auto indicator = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleWhiteLarge);
    indicator->setCenter(CGPointMake(150, 80));
    indicator->startAnimating();
    alert->addSubview(indicator);
    return alert;
}

void QXSoftwareUpdateManager::checkSoftwareUpdateForGUID_inBackground(const std::string& guid, bool inBackground) {
    // A request by the user gets an alert for each reason the check cannot run. In the background
    // the same states end silently at the status test further down.
    const int status = getNetworkStatus();
    if (!inBackground) {
        if (status == QXSUMNetworkMobileBlocked) {
            auto alert = makeAlert("STRING_ENABLE_MOBILE", "STRING_ENABLE_MOBILE_MSG", "STRING_OK", {}, false);
            dispatch_async(dispatch_get_main_queue(), [alert] { alert->show(); });
            return;
        }
        if (status == QXSUMNetworkNone) {
            auto alert = makeAlert("STRING_NETWORK_LOST", "STRING_NETWORK_LOST_MSG", "STRING_OK", {}, false);
            dispatch_async(dispatch_get_main_queue(), [alert] { alert->show(); });
            return;
        }
        QXAlertViewPtr progress;
        {
            std::lock_guard<std::mutex> lock(progressLock_);
            // An existing progress alert is used again, so repeated requests do not stack up
            // several of them.
            if (!progressView_) progressView_ = createProgressView();
            progress = progressView_;
        }
        // Queued before the thread starts. The main queue keeps its order, so the block with the
        // result runs after this one and finds the progress alert already shown.
        dispatch_async(dispatch_get_main_queue(), [progress] { progress->show(); });
    }
    if (status != QXSUMNetworkUsable) return;
    // Held from the test to the start, so two callers at once cannot both find no running thread
    // and start two.
    std::lock_guard<std::mutex> lock(threadLock_);
    if (thread_ && !thread_->isFinished()) return;  // that thread answers
    std::weak_ptr<QXSoftwareUpdateManager> weak = self();
    // The thread holds the manager weakly until it runs; if the manager is gone by then, no check
    // is made.
    thread_ = NSThread::create([weak, guid] {
        if (auto me = weak.lock()) me->checkSoftwareUpdateForGUID(guid);
    });
    thread_->setThreadPriority(0.4);
    thread_->start();
}

void QXSoftwareUpdateManager::checkSoftwareUpdateForGUID(const std::string& guid) {
    if (alertView()) {
        // The open result alert answers; a progress alert of this request must not stay.
        QXAlertViewPtr progress;
        {
            std::lock_guard<std::mutex> lock(progressLock_);
            progress = std::move(progressView_);
            progressView_.reset();
        }
        if (progress) {
            dispatch_async(dispatch_get_main_queue(), [progress] {
                progress->setDelegate({});
                progress->dismissWithClickedButtonIndex_animated(0, false);
            });
        }
        return;
    }
    auto manager = ccdManager();
    int result = kNoUpdate;
    std::string latest;
    // Without a manager an error code stands in for the answer, so the block below still runs and
    // closes the progress alert.
    const int rc = manager ? manager->checkSoftwareUpdateForGUID_andVersion_toResult_andLatestVersion_isUpdateCache(
                                 guid, ShortVersion(), &result, &latest, true)
                           : QX_ERROR_CCD_NOT_STARTED;
    setLatestVersion(latest);
    setGuid(guid);
    // The progress alert's visibility and every alert are main-thread matters: the choice
    // of the result alert is made there.
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me, rc, result, latest] {
        bool askedFor = false;
        QXAlertViewPtr progress;
        {
            std::lock_guard<std::mutex> lock(me->progressLock_);
            // A visible progress alert is the sign that the user is waiting. It sets askedFor,
            // which decides whether "no updates" is said aloud and whether a skipped version is
            // offered anyway.
            if (me->progressView_ && me->progressView_->isVisible()) {
                progress = std::move(me->progressView_);
                me->progressView_.reset();
                askedFor = true;
            }
        }
        if (progress) {
            // Cleared first, so that closing the progress alert is not taken for an answer to it.
            progress->setDelegate({});
            progress->dismissWithClickedButtonIndex_animated(0, false);
        }
        QXAlertViewPtr chosen;
        {
            std::lock_guard<std::mutex> lock(me->alertLock_);
            // Errors other than kErrorNoUpdateForVersion choose no alert. No update is reported
            // only when asked for, a critical update is shown either way, and an optional one is
            // held back only in the background and only if its version was skipped.
            if (rc == kErrorNoUpdateForVersion) {
                if (askedFor) chosen = me->makeAlert({}, "STRING_NO_UPDATES_MSG", "STRING_OK", {}, true);
            } else if (rc == 0 && result == kCriticalUpdate) {
                chosen = me->makeAlert("STRING_NEW_UPDATES_FOUND", "STRING_CRITICAL_UPDATE_MSG", "STRING_EXIT",
                                       "STRING_INSTALL", true);
            } else if (rc == 0 && result == kOptionalUpdate) {
                if (askedFor) {
                    // No padding here, so the alert has no do-not-remind box and its Skip stores
                    // no version.
                    chosen = me->makeAlert("STRING_NEW_UPDATES_FOUND", "STRING_OPTIONAL_UPDATE_MSG", "STRING_SKIP",
                                           "STRING_INSTALL", true);
                } else if (NSUserDefaults::standardUserDefaults().stringForKey(QXSUM_SKIPPED_VERSION) != latest) {
                    chosen = me->makeAlert("STRING_NEW_UPDATES_FOUND", "STRING_OPTIONAL_UPDATE_MSG", "STRING_SKIP",
                                           "STRING_INSTALL", true, kPadding);
                }
            } else if (rc == 0) {
                if (askedFor) chosen = me->makeAlert({}, "STRING_NO_UPDATES_MSG", "STRING_OK", {}, true);
            }
            if (chosen) me->alertView_ = chosen;
        }
        // Shown after alertLock_ is released, because the alert's button handler takes that lock
        // too.
        if (chosen) chosen->show();
    });
}

// ---------------------------------------------------------------------------------------
// The deferred check.

void QXSoftwareUpdateManager::handlePowerModeChange(const NSNotification& note) {
    // Nothing is started in the background, and the observer stays registered, so a later change
    // in the foreground can still redo the check.
    if (UIApplication::sharedApplication().applicationState() == UIApplicationStateBackground) return;
    QXPAppLog("handlePowerModeChange");
    const NSValueBox& mode = note.userInfo().objectForKey("powerMode");
    if (mode.isNil()) {
        QXPAppLog("Error. Event power mode change should contains new value of powerMode.");
        return;
    }
    QXPAppLog("Power mode is :%i", mode.intValue());
    // A change to mode 1 is passed over, as is any change once a check has been made.
    if (mode.intValue() == 1 || hasChecked_.load()) return;
    if (getNetworkStatus() == QXSUMNetworkUsable) {
        {
            std::lock_guard<std::mutex> lock(threadLock_);
            if (!thread_ || thread_->isFinished()) {
                std::weak_ptr<QXSoftwareUpdateManager> weak = self();
                // The GUID is copied now, so the thread works with the value of this moment even
                // if setGuid is called before it runs.
                const std::string g = guid();
                thread_ = NSThread::create([weak, g] {
                    if (auto me = weak.lock()) me->getSoftwareUpdateForGUID(g);
                });
                thread_->start();
            }
        }
        // No further change starts a check until getSoftwareUpdateForGUID again finds the network
        // unusable, which clears the flag and registers anew.
        hasChecked_.store(true);
        removeObserver();
    }
    QXPAppLog("Redo checking for updates");
}

// ---------------------------------------------------------------------------------------
// The alerts' answers.

void QXSoftwareUpdateManager::willPresentAlertView(QXAlertView* alert) {
    // Alerts are told apart by their full message. The optional alert of a check on request has no
    // padding and so fails this test.
    if (!alert || alert->message() != PaddedOptionalMessage()) return;
    const UIFontPtr font = UIFont::systemFontOfSize(UIFont::labelFontSize());
    const CGSize room = CGSizeMake(241, 120);
    // The padding is measured in the label font to learn how high the gap is that the box and its
    // text must fit into.
    const CGSize padding = NSString_sizeWithFont_constrainedToSize_lineBreakMode(kPadding, font, room,
                                                                                NSLineBreakByWordWrapping);
    const std::string remind = Text("STRING_DONT_REMIND_ME");
    const CGSize text = NSString_sizeWithFont_constrainedToSize_lineBreakMode(remind, font, room,
                                                                             NSLineBreakByWordWrapping);
    const CGFloat g = padding.height, f = text.height;
    // Centres the text in the gap, whose lower edge is taken at 170, and drops fractions. With g =
    // 80 and f = 20 this is 170 - 80 + 30 = 120; with g = 81 it is 119.5, cut to 119.
    const CGFloat y = std::trunc(170 - g + (g - f) / 2);

    auto label = std::make_shared<UILabel>(CGRectMake(49, y, text.width, f));
    label->setText(remind);
    label->setTextColor(UIColor::whiteColor());
    label->setBackgroundColor(UIColor::clearColor());
    label->setNumberOfLines(0);
    label->setLineBreakMode(NSLineBreakByWordWrapping);
    label->sizeToFit();
    alert->addSubview(label);

    // The box covers x from 20 to 41, which leaves 8 points before the label at 49; both start at
    // the same y.
    auto box = std::make_shared<UIButton>(CGRectMake(20, y, 21, 22));
    box->setBackgroundImage_forState(UIImage::imageNamed("check_box_unchecked_n"), UIControlStateNormal);
    box->setBackgroundImage_forState(UIImage::imageNamed("check_box_checked_n"), UIControlStateSelected);
    box->addTarget_action_forControlEvents(self(), &QXSoftwareUpdateManager::checkboxSelected,
                                           UIControlEventTouchUpInside);
    // Kept so that the Skip answer can read whether the box was ticked.
    checkButton_ = box;
    alert->addSubview(box);
}

void QXSoftwareUpdateManager::checkboxSelected(UIButton* button) {
    if (button) button->setSelected(!button->isSelected());
}

void QXSoftwareUpdateManager::alertView_clickedButtonAtIndex(QXAlertView* alert, int index) {
    if (!alert) return;
    {
        std::lock_guard<std::mutex> lock(alertLock_);
        // Only the recorded alert is forgotten. An answer from an older alert must not clear the
        // pointer to a newer one.
        if (alertView_.get() == alert) {
            alertView_->setDelegate({});
            alertView_.reset();
        }
    }
    // Answers are recognised by their localized button title, not by index, as the alerts carry
    // different buttons. A missing title becomes an empty string; OK matches no branch and needs
    // no action.
    const std::string title = alert->buttonTitleAtIndex(static_cast<size_t>(index)).value_or("");
    if (title == Text("STRING_INSTALL")) {
        // Whether the update is required is read from the message text, so the critical alert must
        // keep exactly this message, without padding.
        install(alert->message() == Text("STRING_CRITICAL_UPDATE_MSG"));
        cancelThread();
    } else if (title == Text("STRING_SKIP")) {
        // checkButton_ may still hold the box of an earlier alert, so its state counts only if
        // this alert had one.
        const bool hadBox = alert->message() == PaddedOptionalMessage();
        if (hadBox && checkButton_ && checkButton_->isSelected()) {
            NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
            // Stores the version that presentBackgroundResult and the background check compare
            // with; a different version asks again.
            defaults.setObject_forKey(latestVersion(), QXSUM_SKIPPED_VERSION);
            defaults.synchronize();
        }
        cancelThread();
    } else if (title == Text("STRING_EXIT")) {
        exitApp();
    }
}

void QXSoftwareUpdateManager::install(bool required) {
    // The address is fetched on a global queue to keep the main queue free; opening it and asking
    // again return to the main queue, where the alerts live.
    auto me = self();
    const std::string g = guid();
    // A required update still stands after the hand-off: where opening the address sends
    // the app to the background, the next return to the foreground checks and asks again;
    // where the app stays in front (the desktop, or an address that could not be had) the
    // launch stays stopped behind the loading indicator, so the alert is raised again at
    // once and Install or Exit stay the ways on.
    const auto askAgain = [me, required] {
        if (!required || UIApplication::sharedApplication().applicationState() != UIApplicationStateActive) return;
        // An alert raised in the meantime already asks. The one just answered does not count,
        // because the click handler cleared alertView_ before calling install.
        if (me->alertView()) return;
        me->presentBackgroundResult(kCriticalUpdate, me->latestVersion(), true);
    };
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [me, g, askAgain] {
        auto manager = me->ccdManager();
        std::optional<std::string> url;
        const int rc = manager ? manager->getSoftwareUpdateForGUID_andVersion_toURL(g, ShortVersion(), &url)
                               : QX_ERROR_CCD_NOT_STARTED;
        // Only a web address is handed on, and only to the platform's opener: an address
        // from a downloaded package is outside input and never reaches a shell.
        std::optional<std::string> address;
        if (rc == 0 && url) address = QXParseUpdateAddress(*url);
        if (!address) {
            // The logged error can be 0: the manager's call succeeded, but it gave no address or
            // one that QXParseUpdateAddress did not accept.
            QXPAppLog("Failed to get software update. error = %d", rc);
            dispatch_async(dispatch_get_main_queue(), askAgain);
            return;
        }
        const std::string open = *address;
        dispatch_async(dispatch_get_main_queue(), [open, askAgain] {
            if (!UIApplication::sharedApplication().openURL(open)) QXPAppLog("The update address could not be opened");
            askAgain();
        });
    });
}

void QXSoftwareUpdateManager::cancelThread() {
    std::lock_guard<std::mutex> lock(threadLock_);
    if (thread_) thread_->cancel();
    // Letting go of the thread allows the next request to start a new one without waiting for this
    // one to finish.
    thread_.reset();
}

void QXSoftwareUpdateManager::exitApp() {
    QXPAppLog("exit app");
    // The one way out: the daemon stopped within its bound (past it the stop logs and the
    // way out goes on), the defaults on disk, then the platform's terminate.
    if (auto manager = ccdManager(); manager && manager->isCCDStarted()) manager->stopCCD();
    if (!NSUserDefaults::standardUserDefaults().synchronize()) QXPAppLog("the user defaults could not be written");
    UIApplication::sharedApplication().terminate();
}

void QXSoftwareUpdateManager::resetForTesting() {
    // Brings the manager back to its unused state. References are only dropped: open alerts are
    // not dismissed and a running thread is not cancelled. Each lock is released before the next
    // is taken.
    removeObserver();
    hasChecked_.store(false);
    {
        std::lock_guard<std::mutex> lock(threadLock_);
        thread_.reset();
    }
    {
        std::lock_guard<std::mutex> lock(progressLock_);
        progressView_.reset();
    }
    {
        std::lock_guard<std::mutex> lock(alertLock_);
        alertView_.reset();
    }
    checkButton_.reset();
    setGuid({});
    setLatestVersion({});
    setCcdManager(nullptr);
}

// ---------------------------------------------------------------------------------------
// The uncaught-exception log.

std::string QXUncaughtExceptionRecord(const NSException& exception) {
    // The record starts with a line break, so the rule of 40 equal signs begins on a line of its
    // own, whatever the log wrote before it.
    const std::string separator(40, '=');
    std::string record = "\n" + separator + "\n" + "Uncaught Exception\n" + separator + "\n";
    record += NSString::stringWithFormat("Name: %@\n", exception.name());
    record += NSString::stringWithFormat("Reason: %@\n", exception.reason());
    record += NSString::stringWithFormat("User Info: %@\n", NSValueBox(exception.userInfo()));
    record += NSString::stringWithFormat("Call Stack Symbols: %@\n", NSValueBox(exception.callStackSymbols()));
    return record;
}

void QXUncaughtExceptionHandler(const NSException& exception) {
    // The record is passed as the argument of %@ and not as the format, so a percent sign in an
    // exception's reason is copied as plain text.
    QXPAppLog_Write("QXUncaughtExceptionHandler", __LINE__,
                    NSString::stringWithFormat("%@", QXUncaughtExceptionRecord(exception)));
}
