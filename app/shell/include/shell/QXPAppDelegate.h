// QXPAppDelegate, the application delegate: the application shell.
//
// At launch it starts the cloud client through the cloud manager, logs the environment,
// starts the beta-testing kit, reads the network and display preferences, builds the
// window with its three tabs (Photos, Events, Photrail), covers it with the full-view
// loading indicator and starts the cloud photo library; then it reads the cached
// account from the cloud client: without one to set up it asks the navigation mediator
// for the sign-in screen at once, and on the low-priority global queue it runs the
// update check and, with one, sets the cloud up from the cached account. It follows the application
// through its lifecycle (foreground mode of the cloud client, a background task while in
// the background, significant location changes to renew it, the audio session) and takes
// files other applications hand over for the Photrail stream.
//
// The process-wide status every screen reads (network status, cloud PC state, whether
// the network may be used, the system version, what plays now, the output volume) is
// stored through base's QXPAppStatus: the delegate writes it there as it learns it, and
// its accessors here read it back, so the readers on other threads see one atomic value.
//
// Thread safety: the launch, lifecycle, tab and alert operations run on the main thread;
// the start-up and foreground checks run on global queues and call only the cloud and
// download managers and the mediator (which moves to the main thread itself). The status
// accessors and `backgroundTask` and `locMgr` may be used from any thread.
#ifndef ZQE_APP_SHELL_QXPAPPDELEGATE_H
#define ZQE_APP_SHELL_QXPAPPDELEGATE_H

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/NSNotificationCenter.h"
#include "location/CLLocationManager.h"
#include "media/AudioSession.h"
#include "net/Reachability.h"
#include "ui/QXAlertView.h"
#include "ui/QXSmallControls.h"
#include "uikit/UIKit.h"

class QXCCDManager;
class QDDownloadManager;
class QXPCloudPhotoManager2;
class QXPPhotrailManager;
class QXPChromecastManager;
class QXPAppDelegate;
using QXPAppDelegatePtr = std::shared_ptr<QXPAppDelegate>;

// The shared application's delegate (null before launch or when another delegate runs).
QXPAppDelegatePtr QXPGetAppDelegate();

// The device's model name for the log: a table over the hardware model identifier,
// "Linux PC" for any identifier it does not know.
std::string QXPDeviceModelName(const std::string& hardwareModelIdentifier);

// The tabs, in the tab bar controller's order.
enum QXPTabIndex : int { QXPTabPhotos = 0, QXPTabEvents = 1, QXPTabPhotrail = 2 };

// (An application delegate rather than a responder: the stand-in's responder is a
// second, non-virtual object root.)
class QXPAppDelegate : public UIApplicationDelegate,
                       public UITabBarControllerDelegate,
                       public QXAlertViewDelegate,
                       public CLLocationManagerDelegate {
public:
    // The managers the delegate drives; a null one is the process's shared one (tests
    // give their own).
    struct Services {
        std::shared_ptr<QXCCDManager> cloudManager;
        std::shared_ptr<QDDownloadManager> downloadManager;
        std::shared_ptr<QXPCloudPhotoManager2> cloudPhotoManager;
        std::shared_ptr<QXPPhotrailManager> photrailManager;
        std::shared_ptr<QXPChromecastManager> castManager;
    };
    QXPAppDelegate() : QXPAppDelegate(Services{}) {}
    explicit QXPAppDelegate(Services services);
    ~QXPAppDelegate() override;

    std::shared_ptr<QXCCDManager> cloudManager() const;
    std::shared_ptr<QDDownloadManager> downloadManager() const;
    std::shared_ptr<QXPCloudPhotoManager2> cloudPhotoManager() const;
    std::shared_ptr<QXPPhotrailManager> photrailManager() const;
    std::shared_ptr<QXPChromecastManager> castManager() const;

    // Fields, launch, lifecycle, background task, location, audio, opened URLs, tabs.
    // The bundle's Info.json key of the beta-testing kit's token (a UUID text).
    static constexpr const char* kBetaTestingKitTokenKey = "QXBetaTestingKitToken";
    // The product identifier the update service knows this app by (a UUID text).
    static const char* const kUpdateServiceProductId;

    // Fields.
    std::string _sendToUrl;  // the last file URL handed over for Photrail
    std::shared_ptr<QXPIconButton> _photosTabButton, _eventsTabButton, _photrailTabButton;
    std::array<UIViewPtr, 3> segment;  // the tablet control's segment views, in order
    UIColorPtr origianlSegmentColor;    // tint of an unselected segment on tablets
    int _currentPage = QXPTabEvents;
    std::shared_ptr<Reachability> _internetReach;
    std::shared_ptr<class QXPasswordChangeAlertView> passwordChangeAlertview;  // created once on first need, then kept
    QXAlertViewPtr deviceUnlinkedAlertview;  // created once on first need, then kept

    // Properties.
    UIWindowPtr window() const override { return window_; }
    void setWindow(UIWindowPtr w) { window_ = std::move(w); }
    std::shared_ptr<UITabBarController> tabBarController() const { return tabBarController_; }
    std::shared_ptr<UISegmentedControl> segmentedControl() const { return segmented_; }
    int networkStatus() const;
    void setNetworkStatus(int status);
    int cloudPCConnectionStatus() const;
    void setCloudPCConnectionStatus(int status);
    bool isCheckedUseMobileNetwork() const { return isCheckedUseMobileNetwork_.load(); }
    void setIsCheckedUseMobileNetwork(bool on) { isCheckedUseMobileNetwork_.store(on); }
    bool canUseMobileNetwork() const;
    void setCanUseMobileNetwork(bool can);
    bool isHideOnlineContent() const { return isHideOnlineContent_.load(); }
    void setIsHideOnlineContent(bool on) { isHideOnlineContent_.store(on); }
    float osVersion() const;
    void setOsVersion(float version);
    float systemVolume() const;
    void setSystemVolume(float volume);
    int currentPlayType() const;
    void setCurrentPlayType(int playType);
    CLLocationManagerPtr locMgr() const;
    void setLocMgr(CLLocationManagerPtr manager);
    UIBackgroundTaskIdentifier backgroundTask() const { return backgroundTask_.load(); }
    void setBackgroundTask(UIBackgroundTaskIdentifier task) { backgroundTask_.store(task); }
    bool inside = false;  // guard against re-entering the tablet's segment action

    // Launch (QXPAppDelegate.cc).
    bool application_didFinishLaunchingWithOptions(UIApplication* app, const NSDictionary& options) override;
    // The start-up check run on the low-priority global queue after the launch: the
    // update check, then (unless a critical update is required) the set-up from the
    // cached account when the launch found one to set up.
    void startupCheck(bool setUpCachedAccount);
    // (QXPAppDelegate+Events.cc) The update check with the update-service product id: 1 none, 2 optional, 3 a
    // critical update is required (its dialog is then shown by the update manager).
    int runSoftwareUpdateCheck();
    // The handlers' side of the shell (QXPAppDelegate+Events.cc; its owner fills the
    // bodies): the observer registrations of the launch, the network check (0-3 from the
    // reachability and the mobile-network preference) and the uncaught-exception logger.
    void addObserver();
    int checkNetworkStatus();
    void installUncaughtExceptionLogger();

    // Lifecycle, background task, location, audio, opened URLs (QXPAppDelegate+Lifecycle.cc).
    void applicationWillResignActive(UIApplication* app) override;
    void applicationDidEnterBackground(UIApplication* app) override;
    void applicationWillEnterForeground(UIApplication* app) override;
    void applicationDidBecomeActive(UIApplication* app) override;
    void applicationWillTerminate(UIApplication* app) override;
    void applicationDidReceiveMemoryWarning(UIApplication* app) override;
    void application_willChangeStatusBarOrientation_duration(UIApplication* app, int orientation, double duration);
    void application_didChangeStatusBarOrientation(UIApplication* app, int oldOrientation) override;
    bool application_openURL_sourceApplication_annotation(UIApplication* app, const std::string& url,
                                                          const std::string& sourceApplication,
                                                          const NSValueBox& annotation) override;
    // The check queued on the default-priority global queue on return to the foreground.
    void foregroundCheck();
    void startBackgroundTask();
    void stopBackgroundTask();
    void startMonitoringSignificantLocationChanges();
    void stopMonitoringSignificantLocationChanges();
    void report_memory();
    void initAudioSession();
    void setIgnoreMuteKey();
    void addHeadPhoneChangeListener();
    void addVolumeChangeListener();
    void doSendToEvent();
    void showSettingPage();
    void alertView_clickedButtonAtIndex(QXAlertView* alert, int index) override;
    // The audio session's listeners (client data: the delegate).
    static void audioRouteChangeListenerCallback(void* clientData, AudioSessionPropertyID property, uint32_t size,
                                                 const void* data);
    static void volumeListenerCallback(void* clientData, AudioSessionPropertyID property, uint32_t size,
                                       const void* data);
    // Location manager delegate.
    void locationManager_didUpdateToLocation_fromLocation(CLLocationManager* manager, const CLLocationPtr& newLocation,
                                                          const CLLocationPtr& oldLocation) override;
    void locationManager_didUpdateLocations(CLLocationManager* manager,
                                            const std::vector<CLLocationPtr>& locations) override;
    void locationManager_didFailWithError(CLLocationManager* manager, const std::string& error) override;
    void locationManager_didChangeAuthorizationStatus(CLLocationManager* manager, int status) override;
    void locationManagerDidPauseLocationUpdates(CLLocationManager* manager) override;
    void locationManagerDidResumeLocationUpdates(CLLocationManager* manager) override;
    // The settings screen the Settings buttons push; filled in by the settings side of
    // the shell (null: nothing is pushed).
    using SettingScreenFactory = std::function<UIViewControllerPtr(bool tablet)>;
    static void setSettingScreenFactory(SettingScreenFactory factory);

    // Tabs (QXPAppDelegate+Tabs.cc).
    void setCustomTabbarItems(int orientation);
    void customTabButtonClick(UIButton* sender);
    void segmentedControl_(UISegmentedControl* control);
    void changeCustomSegmentColor();
    UIBarButtonItemPtr segmentedControlItem(const std::shared_ptr<UISegmentedControl>& control);
    void rebuildTabbarViewControllers();
    // The three tab roots, each in a navigation controller of its own, in tab order.
    std::vector<UIViewControllerPtr> makeTabViewControllers();
    // The tablet's toolbar over the tab bar (null on a phone, or before the build).
    UIToolbarPtr tabToolbar() const { return tabToolbar_; }

    // Daemon events, network and cloud-PC status; update check and exception log.
    // The network status 0 to 3 from a new reachability wrapper of the internet
    // connection and the mobile-network preference (logged how it decided).
    int getNetworkUsable();
    // Copies the media server's connection state (0: none) into the status and announces
    // it, changed or not.
    void getCloudPCConnectionStatus();
    // Whether a network operation may go ahead; `completion` is called on the caller's
    // thread before this returns (alerts are only queued on the main queue).
    void checkNetworkScenarios(const std::function<void(bool)>& completion);
    // The notification handlers (registered by addObserver; each runs on the posting
    // thread and hands every alert, navigation and tab rebuild to the main queue).
    void handleReachabilityChanged(const NSNotification& note);
    void handleCCDSetupComplete(const NSNotification& note);
    void handleVistelRefreshStart(const NSNotification& note);
    void handleVistelRefreshComplete(const NSNotification& note);
    void handleDeviceConnectionChange(const NSNotification& note);
    void ShowSignInPage(const NSNotification& note);
    void handleUserLogout(const NSNotification& note);
    void handleUserLogin(const NSNotification& note);
    // The observer of the preferences "keyUseMobileNetwork", "AccessPhotoPermission" and
    // "KeyPhotrail".
    void observeValueForKeyPath(const std::string& key, const NSValueBox& newValue);

private:
    // Stored properties.
    void buildTabletSegmentedControl();
    void addTabletToolbar(CGFloat height);
    CGFloat tabBarHeight() const;
    void buildPhoneTabButtons();
    void tintSelectedSegment();
    QXPAppDelegatePtr selfPtr() { return std::dynamic_pointer_cast<QXPAppDelegate>(shared_from_this()); }
    Services services_;
    UIWindowPtr window_;
    std::shared_ptr<UITabBarController> tabBarController_;
    std::shared_ptr<UISegmentedControl> segmented_;
    UIToolbarPtr tabToolbar_;
    std::atomic<bool> isCheckedUseMobileNetwork_{false};
    std::atomic<bool> isHideOnlineContent_{false};
    mutable std::mutex locMgrLock_;
    CLLocationManagerPtr locMgr_;
    std::atomic<UIBackgroundTaskIdentifier> backgroundTask_{UIBackgroundTaskInvalid};
    // Registrations and the network check's lock.
    // Ends the delegate's notification and preference registrations with the delegate.
    struct EventRegistrations {
        const void* owner = nullptr;
        bool registered = false;
        ~EventRegistrations();
    };
    // The activity indicator is on while feature 1, 2 or 60 syncs.
    bool isPhotoDataSyncing();
    void showDeviceUnlinkedAlert();
    void showPasswordChangeAlert();
    void storeAccountInfo();
    std::mutex networkCheckLock_;  // one network check at a time: compare and store as one step
    EventRegistrations registrations_;
};

#endif
