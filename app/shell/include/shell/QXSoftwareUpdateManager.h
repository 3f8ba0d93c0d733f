// QXSoftwareUpdateManager: asks the cloud's software-update service, through the cloud
// manager and the daemon, whether a newer version of the app exists, and tells the user:
// no update, an optional update (install or skip, with a box that skips this version for
// good) or a critical update (install or exit).
//
// Two ways in: getSoftwareUpdateForGUID (no progress display; start-up and each return to
// the foreground; without a usable network it waits for the daemon's next power-mode
// change and runs then, once) and checkSoftwareUpdateForGUID_inBackground (the settings'
// check-for-update row; behind a progress alert, on a thread of its own).
//
// Install asks the cloud manager for the new version's address and opens it only when it
// is an http or https address, handed to the platform's opener (never a shell). For a
// critical update the alert comes back once the hand-off is done while the app is still
// in front (nothing else would lift the stopped launch there). Exit
// leaves the app the one way out: the daemon stopped with the bounded wait, the user
// defaults written, then UIApplication::terminate().
//
// Also here: QXUncaughtExceptionHandler, the handler start-up installs with
// NSSetUncaughtExceptionHandler; it writes the exception into the app log.
//
// Thread safety: every operation may be called from any thread, except the alert
// delegate calls and checkboxSelected (main thread). Three locks guard the check thread,
// the progress alert and the result alert; none is held while another is taken.
#ifndef ZQE_APP_SHELL_QXSOFTWAREUPDATEMANAGER_H
#define ZQE_APP_SHELL_QXSOFTWAREUPDATEMANAGER_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "dispatch/NSObject.h"
#include "dispatch/NSOperation.h"
#include "foundation/NSException.h"
#include "foundation/NSNotificationCenter.h"
#include "ui/QXAlertView.h"
#include "uikit/UIControl.h"

class QXCCDManager;

// The version the user chose to skip (text); kept at sign-out.
#define QXSUM_SKIPPED_VERSION "QXSUM_SKIPPED_VERSION"

// The update check's own network scale (not the delegate's): usable at all or not.
enum QXSUMNetworkStatus : int {
    QXSUMNetworkNone = 0,           // no network
    QXSUMNetworkMobileBlocked = 1,  // only the mobile network, and its use is not allowed
    QXSUMNetworkUsable = 2,         // Wi-Fi, or the mobile network allowed
};

class QXSoftwareUpdateManager : public NSObject, public QXAlertViewDelegate {
public:
    // Check results.
    enum : int { kNoUpdate = 1, kOptionalUpdate = 2, kCriticalUpdate = 3 };
    // The service knows no update for this version.
    static constexpr int kErrorNoUpdateForVersion = -14325;

    static std::shared_ptr<QXSoftwareUpdateManager> sharedInstance();

    // The check without progress display; the result (1, 2 or 3; 1 after a failure or
    // while deferred). Blocks: never on the main thread.
    int getSoftwareUpdateForGUID(const std::string& guid);
    // The check on request (settings pass inBackground NO). Returns at once.
    void checkSoftwareUpdateForGUID_inBackground(const std::string& guid, bool inBackground);
    // The body of the requested check, run on its thread.
    void checkSoftwareUpdateForGUID(const std::string& guid);
    void handlePowerModeChange(const NSNotification& note);
    void addObserver();
    void removeObserver();
    int getNetworkStatus();
    QXAlertViewPtr createProgressView();

    // Alert delegate (main thread).
    void willPresentAlertView(QXAlertView* alert) override;
    void alertView_clickedButtonAtIndex(QXAlertView* alert, int index) override;
    void checkboxSelected(UIButton* button);

    // State, for the screens and tests.
    bool hasChecked() const { return hasChecked_.load(); }
    std::string guid() const;
    std::string latestVersion() const;
    QXAlertViewPtr alertView() const;
    QXAlertViewPtr progressView() const;
    UIButtonPtr checkButton() const { return checkButton_; }
    std::shared_ptr<NSThread> thread() const;
    // The cloud manager asked (default: the shared one). The manager is held weakly: once
    // the given one is gone, the checks find none and report no update.
    std::shared_ptr<QXCCDManager> ccdManager() const;
    void setCcdManager(std::shared_ptr<QXCCDManager> manager);

    // Back to a fresh launch's state: observer removed, alerts and thread forgotten (tests).
    void resetForTesting();

    QXSoftwareUpdateManager() = default;
    ~QXSoftwareUpdateManager() override;

private:
    std::shared_ptr<QXSoftwareUpdateManager> self();
    void presentBackgroundResult(int result, const std::string& latest, bool warn);
    // Closes the open result alert (index 0, not animated, delegate cleared). Main thread.
    void closeResultAlert();
    void showResultAlert(QXAlertViewPtr alert);
    QXAlertViewPtr makeAlert(const std::string& titleKey, const std::string& messageKey, const std::string& cancelKey,
                             const std::string& otherKey, bool withDelegate, const std::string& messageSuffix = {});
    void startThread(std::function<void()> body);
    void cancelThread();
    // `required`: the answered alert was the critical-update alert.
    void install(bool required);
    void exitApp();
    void setLatestVersion(const std::string& version);
    void setGuid(const std::string& guid);

    mutable std::mutex threadLock_;    // thread_
    mutable std::mutex progressLock_;  // progressView_
    mutable std::mutex alertLock_;     // alertView_
    mutable std::mutex valueLock_;     // guid_, latestVersion_ (read by several threads)
    mutable std::mutex managerLock_;   // ccdManager_
    std::shared_ptr<NSThread> thread_;
    QXAlertViewPtr progressView_;
    QXAlertViewPtr alertView_;
    UIButtonPtr checkButton_;  // main thread
    std::string guid_, latestVersion_;
    std::atomic<bool> hasChecked_{false};
    std::atomic<bool> observing_{false};
    std::weak_ptr<QXCCDManager> ccdManager_;
    bool ccdManagerGiven_ = false;  // guarded by managerLock_
};

// Writes the exception's record into the app log as one line: a line feed, a separator
// of 40 "=", "Uncaught Exception", the separator, then the name, reason, user info and
// call stack symbols, one line each. It neither rethrows nor ends the process.
void QXUncaughtExceptionHandler(const NSException& exception);
// The record the handler writes.
std::string QXUncaughtExceptionRecord(const NSException& exception);

#endif
