// The application delegate: its status accessors, the device model table, the launch
// sequence and the start-up check.
#include "shell/QXPAppDelegate.h"

#include <map>

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "shell/QXPSettingScreen.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/dispatch.h"
#include "foundation/BetaTestingKit.h"
#include "foundation/NSBundle.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/UIDevice.h"
#include "output/QXPChromecastManager.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPDatabaseManager.h"
#include "photos/QXPPhoto.h"
#include "photos/QXPPhotoDataSource.h"
#include "photos/QXPPhotoManager.h"
#include "photos/QXPPhotrailManager.h"
#include "screens/QXPSceneHandler.h"
#include "shell/QXPNavigationMediator.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit/UIAppearance.h"

// Values chosen for this app.
const char* const QXPAppDelegate::kUpdateServiceProductId = "b3e8d4a1-7c2f-4a96-8e15-2d9f6c0a7e41";

QXPAppDelegatePtr QXPGetAppDelegate() {
    return std::dynamic_pointer_cast<QXPAppDelegate>(UIApplication::sharedApplication().delegate());
}

std::string QXPDeviceModelName(const std::string& hardwareModelIdentifier) {
    // The machines this app is known to run on, by the firmware's product name.
    static const std::map<std::string, std::string> kModels = {
        {"Standard PC (Q35 + ICH9, 2009)", "Virtual PC (Q35)"},
        {"Standard PC (i440FX + PIIX, 1996)", "Virtual PC (i440FX)"},
        {"VirtualBox", "VirtualBox PC"},
        {"VMware Virtual Platform", "VMware PC"},
        {"Google Compute Engine", "Cloud PC"},
        {"Surface Laptop", "Surface Laptop"},
        {"ThinkPad X1 Carbon", "ThinkPad X1 Carbon"},
        {"XPS 13 9310", "XPS 13"},
        {"MacBookPro18,1", "MacBook Pro (16-inch, 2021)"},
        {"Macmini9,1", "Mac mini (M1, 2020)"},
    };
    auto found = kModels.find(hardwareModelIdentifier);
    return found == kModels.end() ? "Linux PC" : found->second;
}

// A placeholder app-status host for the cast manager: it reads and writes QXPAppStatus.
namespace {
class StatusCastHost : public QXPCastApplicationHost {
public:
    int currentPlayType() const override { return QXPAppStatus::currentPlayType(); }
    void setCurrentPlayType(int playType) override { QXPAppStatus::setCurrentPlayType(playType); }
    float systemVolume() const override { return QXPAppStatus::systemVolume(); }
};

class DelegateSettingHooks : public QXPSettingHooks {
public:
    explicit DelegateSettingHooks(std::weak_ptr<QXPAppDelegate> delegate) : delegate_(std::move(delegate)) {}
    void startMonitoringSignificantLocationChanges() override {
        if (auto d = delegate_.lock()) d->startMonitoringSignificantLocationChanges();
    }
    void stopMonitoringSignificantLocationChanges() override {
        if (auto d = delegate_.lock()) d->stopMonitoringSignificantLocationChanges();
    }
    void recordPhotrailStartTime() override {
        QXPPhotrailManager::setPhotrailInitialTime(QXPPhotrailManager::getCurrentDate());
    }

private:
    std::weak_ptr<QXPAppDelegate> delegate_;
};
}  // namespace

QXPAppDelegate::QXPAppDelegate(Services services) : services_(std::move(services)) {}

QXPAppDelegate::~QXPAppDelegate() = default;

std::shared_ptr<QXCCDManager> QXPAppDelegate::cloudManager() const {
    return services_.cloudManager ? services_.cloudManager : QXCCDManager::sharedCCDManager();
}
std::shared_ptr<QDDownloadManager> QXPAppDelegate::downloadManager() const {
    return services_.downloadManager ? services_.downloadManager : QDDownloadManager::sharedQDDownloadManager();
}
std::shared_ptr<QXPCloudPhotoManager2> QXPAppDelegate::cloudPhotoManager() const {
    return services_.cloudPhotoManager ? services_.cloudPhotoManager : QXPCloudPhotoManager2::sharedInstance();
}
std::shared_ptr<QXPPhotrailManager> QXPAppDelegate::photrailManager() const {
    return services_.photrailManager ? services_.photrailManager : QXPPhotrailManager::defaultPhotrailManager();
}
std::shared_ptr<QXPChromecastManager> QXPAppDelegate::castManager() const {
    return services_.castManager ? services_.castManager : QXPChromecastManager::shareInstance();
}

int QXPAppDelegate::networkStatus() const { return QXPGetNetworkStatus(); }
void QXPAppDelegate::setNetworkStatus(int status) { QXPAppStatus::setNetworkStatus(status); }
int QXPAppDelegate::cloudPCConnectionStatus() const { return QXPGetCloudPCConnectionStatus(); }
void QXPAppDelegate::setCloudPCConnectionStatus(int status) { QXPAppStatus::setCloudPCConnectionStatus(status); }
bool QXPAppDelegate::canUseMobileNetwork() const { return QXPCanUseMobileNetwork(); }
void QXPAppDelegate::setCanUseMobileNetwork(bool can) { QXPAppStatus::setCanUseMobileNetwork(can); }
float QXPAppDelegate::osVersion() const { return QXPAppStatus::osVersion(); }
void QXPAppDelegate::setOsVersion(float version) { QXPAppStatus::setOsVersion(version); }
float QXPAppDelegate::systemVolume() const { return QXPAppStatus::systemVolume(); }
void QXPAppDelegate::setSystemVolume(float volume) { QXPAppStatus::setSystemVolume(volume); }
int QXPAppDelegate::currentPlayType() const { return QXPAppStatus::currentPlayType(); }
void QXPAppDelegate::setCurrentPlayType(int playType) { QXPAppStatus::setCurrentPlayType(playType); }

CLLocationManagerPtr QXPAppDelegate::locMgr() const {
    std::lock_guard<std::mutex> guard(locMgrLock_);
    return locMgr_;
}
void QXPAppDelegate::setLocMgr(CLLocationManagerPtr manager) {
    std::lock_guard<std::mutex> guard(locMgrLock_);
    locMgr_ = std::move(manager);
}

bool QXPAppDelegate::application_didFinishLaunchingWithOptions(UIApplication* app, const NSDictionary& options) {
    (void)options;  // the launch options are not read
    QXPAppLog("=====didFinishLaunchingWithOptions=====");
    auto cloud = cloudManager();
    // The cloud client starts in the process before anything else.
    cloud->startService(QXServiceTypePhoto);

    auto& bundle = NSBundle::mainBundle();
    QXPAppLog("Application: %@ %@ (%@)", bundle.objectForInfoDictionaryKey("CFBundleExecutable").stringValue(),
              bundle.objectForInfoDictionaryKey("CFBundleShortVersionString").stringValue(),
              bundle.objectForInfoDictionaryKey("CFBundleVersion").stringValue());
    auto& device = UIDevice::currentDevice();
    QXPAppLog("Device: %@", QXPDeviceModelName(device.hardwareModelIdentifier()));
    QXPAppLog("Platform: %@ %@", device.systemName(), device.systemVersion());
    QXPAppStatus::recordSystemVersion();

    installUncaughtExceptionLogger();

    BetaTestingKit::setSink([](const std::string& line) { QXPAppLog("%@", line); });
    BetaTestingKit::setOptions({.logToConsole = false, .logToSTDERR = false});
    // The kit's token identifies the app's account with the kit: a setting of the bundle
    // (its Info.json), never a value in the code. Without one the kit stays grounded.
    BetaTestingKit::takeOff(NSBundle::mainBundle().objectForInfoDictionaryKey(kBetaTestingKitTokenKey).stringValue());

    app->setStatusBarHidden(false);

    // What the lower areas read or call upwards, filled before anything can ask.
    auto self = selfPtr();
    QXPSettingViewController::setHooks(std::make_shared<DelegateSettingHooks>(self));
    QXPSettingsLinks::installForApplication(cloud);
    castManager()->setApplicationHost(std::make_shared<StatusCastHost>());
    QXPSetNetworkStatusFunction([] { return QXPGetNetworkStatus(); });
    QXPSetDefaultPhotoImageSource(QXPPhotoManager::imageSourceFor(QXPPhotoManager::defaultPhotoManager()));
    QXPSetRotationLookup([](const QXPPhoto& photo) {
        return QXPDatabaseManager::defaultManager()->getPhotoRotation(photo);
    });

    addObserver();

    setIsCheckedUseMobileNetwork(QXPSettingViewController::getUseMobileNetworkValue());
    setNetworkStatus(checkNetworkStatus());
    setCanUseMobileNetwork(networkStatus() == QXPNetworkStatusWiFi ||
                           networkStatus() == QXPNetworkStatusMobileAllowed);
    setIsHideOnlineContent(QXPSettingViewController::getHideOnlineContentValue());

    setBackgroundTask(UIBackgroundTaskInvalid);

    window_ = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());

    if (osVersion() >= 7.0f) {
        auto grey = UIColor::colorWithRed_green_blue_alpha(0.59, 0.59, 0.59, 1.0);
        UIAppearance<UISegmentedControl>().set("tintColor", [grey](UISegmentedControl& c) { c.setTintColor(grey); });
    }

    _currentPage = QXPTabEvents;

    tabBarController_ = std::make_shared<UITabBarController>();
    tabBarController_->setDelegate(std::static_pointer_cast<UITabBarControllerDelegate>(self));
    // The screens' scene services make the room the tab bar leaves when a selection hides
    // it; they reach the tab bar controller through this.
    std::weak_ptr<UITabBarController> tabs = tabBarController_;
    QXPSceneHandler::setTabBarControllerSource([tabs] { return tabs.lock(); });
    tabBarController_->setViewControllers(makeTabViewControllers());

    if (QXPIsPad()) {
        buildTabletSegmentedControl();
    } else {
        buildPhoneTabButtons();
    }

    window_->setRootViewController(tabBarController_);
    tabBarController_->setSelectedIndex(_currentPage);
    window_->makeKeyAndVisible();

    QXPNavigationMediator::sharedMediator()->setRootViewController(window_->rootViewController());

    QXPLoadingActivityAlert::fullViewLoadingIndicator(tabBarController_->view());

    cloudPhotoManager()->start();

    // Whether the cached account can be set up is known now: the cloud client runs in
    // the process and answers at once. A user who must sign in sees the sign-in screen
    // from here, not after the update check's round trip to its service and a hop
    // through a low-priority queue; the check runs beside it.
    cloud->updateUserAccount();
    const bool setUp = cloud->isAccountExists() && !cloud->isAppFirstRun();
    if (!setUp) QXPNavigationMediator::sharedMediator()->requestNavigationWithTag(QXPNavigationTagSignIn);
    std::weak_ptr<QXPAppDelegate> weak = self;
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_LOW, 0), [weak, setUp] {
        if (auto d = weak.lock()) d->startupCheck(setUp);
    });

    if (QXPSettingViewController::getBackgroundUploadingValue()) startMonitoringSignificantLocationChanges();

    initAudioSession();
    return true;
}

void QXPAppDelegate::startupCheck(bool setUpCachedAccount) {
    if (runSoftwareUpdateCheck() == QXCCDManager::kUpdateCritical) {
        // The update manager shows its own dialog; nothing else starts, and the sign-in
        // screen the launch showed goes (an app that must be updated signs nobody in).
        if (!setUpCachedAccount)
            QXPNavigationMediator::sharedMediator()->requestNavigationWithTag(QXPNavigationTagDismissTop);
        return;
    }
    // Without an account to set up, the launch showed the sign-in screen already; a
    // sign-in the user made meanwhile sets itself up.
    if (!setUpCachedAccount) return;
    auto cloud = cloudManager();
    cloud->updateNetworkStatus();
    cloud->setUseMobileNetwork(NSUserDefaults::standardUserDefaults().boolForKey(keyUseMobileNetwork));
    cloud->setPhotrailEnabled(QXPSettingViewController::getPhotrailValue());
    cloud->setupConfigWithCache(true);
    auto downloads = downloadManager();
    downloads->setDownloadPriorityQueue(QDDownloadPriorityLow, 2);
    downloads->setDownloadPriorityQueue(QDDownloadPriorityNormal, 3);
    downloads->setDownloadPriorityQueue(QDDownloadPriorityHigh, 1);
    downloads->resumeDownload();
}
