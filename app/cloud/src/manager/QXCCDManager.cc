// The cloud manager core: creation, the daemon's start and stop, the HTTP information,
// sign-in and sign-out, the cloud set-up, and the dataset and device refreshes with their
// copies in the user defaults. The event, network and media parts are in their own files.
#include "cloud/QXCCDManager.h"

#include <chrono>

#include "base/QXPAppLog.h"
#include "cloud/QXCCDHICommander.h"
#include "cloud_shared.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSString.h"
#include "foundation/NSUserDefaults.h"
#include "uikit/UIApplication.h"

using qx_cloud::yesNo;
using qx_cloud::post;

namespace {

NSUserDefaults& defaults() { return NSUserDefaults::standardUserDefaults(); }

// A protocol version as a whole number: its leading digits ("2.5" is 2), 0 for an empty
// text or one that does not start with a number.
int protocolVersionOf(const std::string& text) { return NSString::intValue(text); }

// The refresh-time key of a dataset type; none for the types that keep no time.
const char* updatedTimeKey(int datasetType) {
    switch (datasetType) {
        case QXDatasetTypeVistel: return QXUserDefaultKeyVistelUpdatedTime;
        case QXDatasetTypeDocs: return QXUserDefaultKeyDocsUpdatedTime;
        case QXDatasetTypePhotrail: return QXUserDefaultKeyPhotrailUpdatedTime;
        default: return nullptr;
    }
}

std::string archive(const NSValueBox& root) { return NSKeyedArchiver::archivedDataWithRootObject(root); }

// The stored archive under `key`, decoded; nil when absent or not an archive.
NSValueBox unarchive(const char* key) {
    const std::optional<std::string> data = defaults().dataForKey(key);
    if (!data) return {};
    return NSKeyedUnarchiver::unarchiveObjectWithData(*data);
}

// Tells an absent or foreign value from an empty list: decoded is false unless the value holds an
// array. Entries that are not a T are left out, so the result can be shorter than the stored
// array.
template <typename T>
std::vector<std::shared_ptr<T>> recordsOf(const NSValueBox& value, bool* decoded) {
    std::vector<std::shared_ptr<T>> out;
    *decoded = value.array() != nullptr;
    if (!*decoded) return out;
    for (const NSValueBox& e : *value.array()) {
        if (auto r = e.objectAs<T>()) out.push_back(std::move(r));
    }
    return out;
}

template <typename T>
NSArray boxesOf(const std::vector<std::shared_ptr<T>>& records) {
    NSArray out;
    for (const auto& r : records) out.emplace_back(r);
    return out;
}

std::string deviceList(const QXDeviceArray& devices) {
    std::string out;
    for (const auto& d : devices) {
        if (!out.empty()) out += ", ";
        out += NSString::stringWithFormat("%@ (%llu)", d->deviceName, static_cast<unsigned long long>(d->deviceId));
    }
    return out;
}

// Guards the port and the creation of the shared manager. sharedPort() takes no lock itself, so
// its callers hold this one first. The port pointer lives on the heap and is never freed, so
// static destruction at exit cannot take it from code still running.
std::mutex gSharedMutex;
std::shared_ptr<CCDIPort>& sharedPort() {
    static auto* port = new std::shared_ptr<CCDIPort>;
    return *port;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Creation

std::shared_ptr<QXCCDManager> QXCCDManager::sharedCCDManager() {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    // Never destroyed: daemon events and queued work may reach it until the process ends.
    static auto* instance = new std::shared_ptr<QXCCDManager>;
    // A missing port is not remembered: the call returns null and a later one tries again.
    // create() runs its whole init() while gSharedMutex is held, and that mutex is not recursive,
    // so nothing init() calls on this thread may ask for the shared manager.
    if (!*instance) {
        if (!sharedPort()) {
            QXPAppLog("Error! No daemon port installed; the cloud manager cannot be made.");
            return nullptr;
        }
        *instance = create(sharedPort());
    }
    return *instance;
}

// Matters only until the shared manager exists; once sharedCCDManager() has built one, that
// instance keeps the port it was created with.
void QXCCDManager::setSharedPort(std::shared_ptr<CCDIPort> port) {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    sharedPort() = std::move(port);
}

// init() runs after make_shared because it calls shared_from_this(), which has no owner to find
// inside the constructor. A manager made without this second step would have no observers,
// restored records or network watcher.
std::shared_ptr<QXCCDManager> QXCCDManager::create(std::shared_ptr<CCDIPort> port) {
    auto manager = std::make_shared<QXCCDManager>(Private{}, std::move(port));
    manager->init();
    return manager;
}

QXCCDManager::QXCCDManager(Private, std::shared_ptr<CCDIPort> port) {
    opsCommander_ = std::make_shared<QXOPSCommander>();
    ccdiCommander_ = std::make_shared<QXCCDICommander>(std::move(port));
    ccdiCommander_->setIsFileDeleting(false);
    ccdhiCommander_ = std::make_shared<QXCCDHICommander>();
    dispatchQueue_ = dispatch_queue_create("QXCCDManagerQueue", DISPATCH_QUEUE_SERIAL);
    userAccount_ = std::make_shared<QXCCDAccount>();
    localDevice_ = std::make_shared<QXDevice>();
}

QXCCDManager::~QXCCDManager() {
    if (observing_) NSNotificationCenter::defaultCenter().removeObserver(this);
    if (reachability_) reachability_->stopNotifier();
}

// The order matters. The record classes are registered before the archived datasets and devices
// are decoded, the commander learns of its manager before restoreDatasets() hands it dataset ids,
// and reachability_ exists before registerObservers() names it as a sender.
void QXCCDManager::init() {
    QXRegisterRecordClasses();
    // Weak, because the manager owns both commanders: a strong pointer stored in either would form
    // a cycle and the destructor would never run.
    std::weak_ptr<QXCCDManager> weak = std::static_pointer_cast<QXCCDManager>(shared_from_this());
    ccdiCommander_->setManager(weak);
    // Each loopback request carries the header table as it is at that moment.
    ccdhiCommander_->setHttpHeadersSource([weak] {
        QXCCDHICommander::HeaderFields fields;
        if (auto self = weak.lock()) {
            for (const auto& [name, value] : self->httpHeaders()) fields.emplace_back(name, value.stringValue());
        }
        return fields;
    });

    // The saved record holds the user id and name; sign-in does not put the password in it.
    // Without a record, the account made by the constructor stays as it is.
    const std::optional<NSDictionary> info = defaults().dictionaryForKey(QXUserDefaultKeyAccountInfo);
    if (info) {
        const std::string name = info->objectForKey("userName").stringValue();
        QXPAppLog("accountInfo exists, userName: %@", name);
        QXCCDAccountPtr account = userAccount();
        account->userId = info->objectForKey("userId").unsignedLongLongValue();
        account->userName = name;
        ccdiCommander_->updateAccount(account);
    } else {
        QXPAppLog("accountInfo does not exist.");
    }

    restoreDatasets();
    restoreDevices();

    reachability_ = Reachability::reachabilityForInternetConnection();
    reachability_->startNotifier();
    registerObservers();
}

// Every handler is wrapped in a closure that locks a weak pointer first, so a notification that
// arrives once the manager is going away is dropped, and the notification centre does not keep the
// manager alive. Passing this as the observer lets the destructor remove them all with one call.
void QXCCDManager::registerObservers() {
    auto& center = NSNotificationCenter::defaultCenter();
    std::weak_ptr<QXCCDManager> weak = std::static_pointer_cast<QXCCDManager>(shared_from_this());
    auto on = [&](const char* name, void (QXCCDManager::*handler)(const NSNotification&), const NSObject* sender) {
        center.addObserver_selector_name_object(
            this,
            [weak, handler](const NSNotification& note) {
                if (auto self = weak.lock()) ((*self).*handler)(note);
            },
            name, sender);
    };
    on(QXNotificationStorageNodeChange, &QXCCDManager::handleStorageNodeChange, nullptr);
    on(QXNotificationDeviceConnectionChange, &QXCCDManager::handleDeviceConnectionChange, nullptr);
    on(QXNotificationDeviceInfoChange, &QXCCDManager::handleDeviceInfoChange, nullptr);
    center.addObserver_selector_name_object(
        this,
        [weak](const NSNotification&) {
            if (auto self = weak.lock()) self->handleEventQueueDestroyed();
        },
        QXNotificationEventQueueDestroyed, nullptr);
    on(QXNotificationDatasetContentChange, &QXCCDManager::handleDatasetContentChange, nullptr);
    on(QXNotificationDatasetChange, &QXCCDManager::handleDatasetChange, nullptr);
    on(QXNotificationPowerModeChange, &QXCCDManager::handlePowerModeChange, nullptr);
    on(QXNotificationSyncFeatureStatusChange, &QXCCDManager::handleSyncFeatureStatusChange, nullptr);
    on(kReachabilityChangedNotification, &QXCCDManager::handleNetworkChange, reachability_.get());
    on(UIApplicationWillTerminateNotification.c_str(), &QXCCDManager::handleApplicationWillTerminate, nullptr);
    observing_ = true;
}

// ---------------------------------------------------------------------------------------
// Core

void QXCCDManager::setServiceType(int serviceType) {
    serviceType_.store(serviceType);
    ccdiCommander_->setServiceType(serviceType);
}

int QXCCDManager::startService(int serviceType) {
    setServiceType(serviceType);
    return startCCD();
}

// The event queue is started only once the daemon has come up. A failed start returns before the
// notification and the flag, so a later call tries again.
int QXCCDManager::startCCD() {
    if (isCCDStarted_.load()) {
        QXPAppLog("CCD has been started");
        return 0;
    }
    if (!ccdiCommander_->start()) return QX_ERROR_CCD_START_FAILED;
    ccdiCommander_->startEventQueue();
    post(QXNotificationCCDStarted);
    isCCDStarted_.store(true);
    return 0;
}

void QXCCDManager::stopCCD() {
    if (!ccdiCommander_->stop()) QXPAppLog("stopCCD: the daemon had not ended within the bound.");
}

// Fetches two sets of session data: the local one for loopback requests, then the infrastructure
// one for opsCommander_. The account id is read before httpMutex_ is taken, so accountMutex_ is
// not acquired under it. The header table is emptied first and stays empty when the local fetch
// fails, so later requests carry no headers from an earlier session.
int QXCCDManager::updateHttpInfo() {
    NSDictionary local;
    const int rc = ccdiCommander_->getLocalHttpInfo(local);
    const uint64_t userId = accountUserId();
    {
        std::lock_guard<std::mutex> lock(httpMutex_);
        httpHeaders_ = NSDictionary();
        if (rc == 0) {
            httpHeaders_.setObject_forKey(std::to_string(userId), "x-qx-userId");
            httpHeaders_.setObject_forKey(local.objectForKey("sessionHandle").stringValue(), "x-qx-sessionHandle");
            httpHeaders_.setObject_forKey(local.objectForKey("serviceTicket").stringValue(), "x-qx-serviceTicket");
            const auto url = NSURL::URLWithString(local.objectForKey("localUrl").stringValue());
            if (url && url->port() >= 0) {
                localHttpPort_ = url->port();
            } else {
                localHttpPort_.reset();
            }
        }
    }
    if (rc != 0) {
        QXPAppLog("updateHttpInfo: getLocalHttpInfo failed. Error Code: %i", rc);
        return rc;
    }
    // Called after the lock's block has closed: the local client's header source calls
    // httpHeaders(), which takes httpMutex_, and that mutex must not be locked twice on one
    // thread.
    handSessionToLocalClient(local.objectForKey("serviceTicket").stringValue(),
                             local.objectForKey("sessionHandle").stringValue(),
                             local.objectForKey("localUrl").stringValue());

    NSDictionary infra;
    ccdiCommander_->getInfraHttpInfo_forUser(infra, userId);
    opsCommander_->setInfraURL(NSURL::URLWithString(infra.objectForKey("infraUrl").stringValue()));
    opsCommander_->setServiceTicket(infra.objectForKey("serviceTicket").stringValue());
    opsCommander_->setSessionHandle(infra.objectForKey("sessionHandle").stringValue());
    return 0;
}

void QXCCDManager::setIsCCDLogEnabled(bool enabled) {
    isCCDLogEnabled_.store(enabled);
    if (enabled) {
        ccdiCommander_->enableCCDLog();
    } else {
        ccdiCommander_->disableCCDLog();
    }
}

// Needs both a reachable network and a local device whose power mode is not 1. Without a network
// it answers at once and leaves the device record alone; otherwise updateLocalDevice() runs before
// the mode is read.
bool QXCCDManager::isAutoSyncEnabled() {
    if (!reachability_ || !reachability_->isReachable()) {
        QXPAppLog("Network is unavailable, return NO.");
        return false;
    }
    updateLocalDevice();
    return localDevice()->powerMode != 1;
}

void QXCCDManager::handSessionToLocalClient(const std::string& ticket, const std::string& handle,
                                            const std::string& localUrl) {
    ccdhiCommander_->setServiceTicket(ticket);
    ccdhiCommander_->setSessionHandle(handle);
    ccdhiCommander_->setLocalUrl(localUrl);
}

void QXCCDManager::resetLocalServiceClient() { ccdhiCommander_->reset(); }

// ---------------------------------------------------------------------------------------
// Properties

QXCCDAccountPtr QXCCDManager::userAccount() const {
    std::lock_guard<std::mutex> lock(accountMutex_);
    return userAccount_;
}

// The lock covers swapping the pointer, not the fields of the record, which callers of
// userAccount() share. accountUserId() dereferences the pointer unchecked, so this must not be
// given null.
void QXCCDManager::setUserAccount(QXCCDAccountPtr account) {
    std::lock_guard<std::mutex> lock(accountMutex_);
    userAccount_ = std::move(account);
}

QXDevicePtr QXCCDManager::localDevice() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return localDevice_;
}

void QXCCDManager::setLocalDevice(QXDevicePtr device) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    localDevice_ = std::move(device);
}

QXDevicePtr QXCCDManager::mediaServer() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return mediaServer_;
}

void QXCCDManager::setMediaServer(QXDevicePtr device) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Runs before the assignment because the comparison still needs the old server.
    resetCastAddressesOnServerChange(mediaServer_, device);
    mediaServer_ = std::move(device);
}

// Hands out a copy of the list made under the lock, so callers can loop over it while a refresh
// replaces devices_. The records inside are shared with the manager, and a change made to one is
// seen by both.
QXDeviceArray QXCCDManager::devices() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return devices_;
}

void QXCCDManager::setDevices(QXDeviceArray devices) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    devices_ = std::move(devices);
}

std::vector<QXDatasetPtr> QXCCDManager::datasets() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return datasets_;
}

QXDeviceArray QXCCDManager::docsDevices() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return docsDevices_;
}

void QXCCDManager::setDocsDevices(QXDeviceArray devices) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    docsDevices_ = std::move(devices);
}

QXDeviceArray QXCCDManager::remoteDevicesList() const {
    std::lock_guard<std::mutex> lock(remoteDevicesLock_);
    return remoteDevicesList_;
}

NSDictionary QXCCDManager::httpHeaders() const {
    std::lock_guard<std::mutex> lock(httpMutex_);
    return httpHeaders_;
}

std::optional<int> QXCCDManager::localHttpPort() const {
    std::lock_guard<std::mutex> lock(httpMutex_);
    return localHttpPort_;
}

uint64_t QXCCDManager::mediaServerDeviceId() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return mediaServer_ ? mediaServer_->deviceId : 0;
}

std::vector<uint64_t> QXCCDManager::remoteDeviceIds() {
    std::lock_guard<std::mutex> lock(remoteDevicesLock_);
    std::vector<uint64_t> ids;
    for (const auto& d : remoteDevicesList_) ids.push_back(d->deviceId);
    return ids;
}

uint64_t QXCCDManager::accountUserId() { return userAccount()->userId.load(); }

// ---------------------------------------------------------------------------------------
// Account, sign-in and sign-out

int QXCCDManager::signinWithName_andPassword_withAgreement(const std::string& name, const std::string& password,
                                                           bool agreement) {
    QXPAppLog("signinWithName: %@", name);
    if (!isCCDStarted_.load()) return QX_ERROR_CCD_NOT_STARTED;
    if (name.empty() || password.empty()) {
        QXPAppLog("User name and password are required for signin");
        return QX_ERROR_REQUIRED_MISSING;
    }
    // Taken before the name and password are stored: a running sign-out's clean-up
    // would reset the record under them.
    std::lock_guard<std::recursive_mutex> turn(signInOutMutex_);
    QXCCDAccountPtr account = userAccount();
    account->userName = name;
    account->password = password;
    return signinAccountWithAgreement(agreement);
}

// Signs in, links the device, then records the account; the saved info and the counter change only
// after both remote steps succeeded. The mutex is recursive because
// signinWithName_andPassword_withAgreement() already holds it on the way in, and signOut() takes
// it again when the link is refused.
int QXCCDManager::signinAccountWithAgreement(bool agreement) {
    std::lock_guard<std::recursive_mutex> turn(signInOutMutex_);
    setIsManualLogin(true);
    QXCCDAccountPtr account = userAccount();
    const int rc = ccdiCommander_->signinForAccount_withAgreement(account, agreement);
    if (rc != 0) {
        account->password = std::string();
        // No login event will come for this attempt: a mark left set would make the pump
        // swallow the next genuine user-login notification.
        setIsManualLogin(false);
        return rc;
    }
    const int link = ccdiCommander_->linkDeviceForUser(account->userId.load());
    // Just these two link errors undo the sign-in, through signOut() and its full clean-up. The
    // caller gets the link error, not the result of signOut().
    if (link == QX_ERROR_LINK_NO_MAKER_DEVICE || link == QX_ERROR_LINK_DEVICE_LIMIT) {
        QXPAppLog("The service refused the device link (%i); signing out.", link);
        signOut();
        return link;
    }
    if (link != 0) {
        QXPAppLog("Fail to link device. Error Code: %i", link);
        return link;
    }
    ccdiCommander_->updateAccount(account);
    NSDictionary info;
    info.setObject_forKey(static_cast<unsigned long long>(account->userId.load()), "userId");
    info.setObject_forKey(account->userName.get(), "userName");
    defaults().setObject_forKey(info, QXUserDefaultKeyAccountInfo);
    defaults().setBool_forKey(true, QXUserDefaultKeyAppWasLaunched);
    defaults().setBool_forKey(false, QXUserDefaultKeyUsePassCode);
    // Counted last and with the turn held, which is how clearUserDataAfterLogout() recognises a
    // sign-in that finished while it waited.
    ++signInsDone_;
    return 0;
}

// The device is unlinked before the user is signed out. Failures of both steps are only logged:
// the local data is cleared whatever the service answers, and the caller gets the sign-out's code.
int QXCCDManager::signOut() {
    std::lock_guard<std::recursive_mutex> turn(signInOutMutex_);
    setIsManualLogout(true);
    ccdiCommander_->setUseMobileNetwork(false);
    const uint64_t userId = accountUserId();
    if (ccdiCommander_->unlinkDeviceForUser(userId) != 0) QXPAppLog("Error! Fail to unlink device.");
    const int rc = ccdiCommander_->signoutForUser(userId);
    if (rc != 0) QXPAppLog("Error! Fail to logout");
    clearUserData();
    return rc;
}

// With the count at 3 on entry, a sign-in that completes while this waits raises it to 4; the two
// differ, nothing is cleared and false is returned. Reading the count after taking the lock would
// give 4 both times and wipe the new user's data.
bool QXCCDManager::clearUserDataAfterLogout() {
    // Counted before the turn is waited for: a sign-in that holds the turn now, or takes
    // it first, and succeeds belongs to after the sign-out and must stay whole.
    const uint64_t before = signInsDone_.load();
    std::lock_guard<std::recursive_mutex> turn(signInOutMutex_);
    if (signInsDone_.load() != before) {
        QXPAppLog("A sign-in succeeded after the sign-out; its data stays.");
        return false;
    }
    clearUserData();
    return true;
}

// Expects signInOutMutex_ to be held, as signOut() and clearUserDataAfterLogout() do, so that no
// sign-in fills the records while they are being emptied. remoteDevicesLock_ and lock_ are taken
// one after the other here, not nested.
void QXCCDManager::clearUserData() {
    if (serviceType_.load() == QXServiceTypePhoto) setIsPhotrailEnabled(false);
    opsCommander_->reset();
    resetLocalServiceClient();
    {
        std::lock_guard<std::mutex> lock(remoteDevicesLock_);
        remoteDevicesList_.clear();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        mediaServer_.reset();
        devices_.clear();
        // A fresh record rather than an edit in place: other threads may hold the old one.
        auto local = std::make_shared<QXDevice>();
        local->reset();
        localDevice_ = std::move(local);
        docsDevices_.clear();
    }
    setIsCCDSetupComplete(false);
    resetCastAddresses();

    // The notification carries the id of the user who left, so it is filled in and posted before
    // reset() clears the record.
    QXCCDAccountPtr account = userAccount();
    NSDictionary info;
    info.setObject_forKey(static_cast<unsigned long long>(account->userId.load()), "userId");
    post(QXNotificationUserLogout, std::move(info));
    account->reset();

    clearUserDefaults();

    auto& fm = NSFileManager::defaultManager();
    fm.removeItemAtPath_error(ccdiCommander_->getPhotrailUploadPath(), nullptr);
    fm.removeItemAtPath_error(ccdiCommander_->getPhotrailDownloadPath(), nullptr);
}

int QXCCDManager::updateUserAccount() {
    const int state = ccdiCommander_->updateAppState();
    if (state != 0) {
        QXPAppLog("updateAppState fail! %i", state);
        return state;
    }
    QXCCDAccountPtr account = userAccount();
    const int rc = ccdiCommander_->getCurrentAccount(account);
    ccdiCommander_->updateAccount(account);
    return rc;
}

int QXCCDManager::getLoggedOutAccount_forReason(const QXCCDAccountPtr& account, std::optional<int>* reason) {
    return ccdiCommander_->getLoggedOutAccount_forReason(account, reason);
}

bool QXCCDManager::isAccountExists() { return accountUserId() != 0; }

// The launch key is set by a completed sign-in and removed by clearUserDefaults(), so this answers
// true again after a sign-out.
bool QXCCDManager::isAppFirstRun() { return !defaults().boolForKey(QXUserDefaultKeyAppWasLaunched); }

// ---------------------------------------------------------------------------------------
// Cloud setup

int QXCCDManager::setupConfigWithCache(bool withCache) {
    const int type = serviceType_.load();
    QXPAppLog("setupConfigWithCache: %@ serviceType: %i", yesNo(withCache), type);
    auto finish = [](int code) {
        NSDictionary info;
        info.setObject_forKey(code, "ResultErrorCode");
        post(QXNotificationCCDSetupComplete, std::move(info));
        return code;
    };

    if (!isCCDStarted_.load()) {
        QXPAppLog("ccd is not started.");
        // startCCD() is called inside the log statement's arguments, so removing this line would
        // also remove the start. Its result is only logged, and a failed start still goes on to
        // the account check.
        QXPAppLog("startCCD: %i", startCCD());
    }
    if (!isAccountExists()) {
        QXPAppLog("Error! No account found. Please signin before setupConfig.");
        return finish(QX_ERROR_REQUIRED_MISSING);
    }
    updateHttpInfo();
    updateDatasetsWithCache(withCache);
    // False whatever the caller asked for: the device list bypasses the cache, while the datasets
    // and the sync state follow withCache.
    const int devicesRc = updateDevicesWithCache(false);
    if (devicesRc != 0) {
        setIsCCDSetupComplete(true);
        QXPAppLog("fail to update devices. error code: %i", devicesRc);
        return finish(devicesRc);
    }

    int result = 0;
    switch (type) {
        case QXServiceTypeMusic:
        case QXServiceTypeVideo: result = ccdiCommander_->getSyncState_withCache(localDevice(), withCache); break;
        case QXServiceTypePhoto:
            result = ccdiCommander_->getSyncState_withCache(localDevice(), withCache);
            ccdiCommander_->setPhotrailPath(isPhotrailEnabled());
            break;
        case QXServiceTypeDocs:
            if (isOldDocsApi()) {
                QXPAppLog("Old Docs in used. Need to get Root Dir");
                getRootDirForServiceType(QXServiceTypeDocs);
                if (docsDevices().empty()) QXPAppLog("The result of docs root is empty.");
            }
            break;
        default: break;
    }
    QXPAppLog("setup complete, result: %i", result);
    // The mark follows the sync result, not the checks below. With result 0 and no media server,
    // the set-up counts as complete while the code sent out is QX_ERROR_NO_MEDIA_SERVER.
    if (result == 0) setIsCCDSetupComplete(true);

    int code = result;
    const bool needsMediaServer =
        type == QXServiceTypePhoto || type == QXServiceTypeMusic || type == QXServiceTypeVideo;
    // The missing server is tested first because the version check assumes version 2 when it knows
    // no server, and would pass. Either finding replaces the sync result in code.
    if (needsMediaServer && mediaServerDeviceId() == 0) {
        QXPAppLog("Error! No media server was found.");
        code = QX_ERROR_NO_MEDIA_SERVER;
    } else if (!isCloudPCVersionValidWithCache(withCache)) {
        QXPAppLog("Error! Cloud PC Version is too old.");
        code = QX_ERROR_CLOUD_PC_TOO_OLD;
    }
    finish(code);

    if (type == QXServiceTypeDocs && isAutoSyncEnabled()) {
        // The strong pointer keeps the manager alive until the queued refresh has run. It is
        // queued after the completion notification is posted and has no effect on the returned
        // code.
        auto self = std::static_pointer_cast<QXCCDManager>(shared_from_this());
        dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [self] { self->refreshDocs(); });
    }
    return code;
}

// Answers whether the protocol version is above 1. The starting value 2 makes an unknown cloud PC
// count as valid: no device found, no known server, or a service type outside both branches all
// return true. A known media server reporting "1.9" gives 1 and one with an empty version gives 0,
// and both are refused.
bool QXCCDManager::isCloudPCVersionValidWithCache(bool withCache) {
    QXPAppLog("isCloudPCVersionValidWithCache: %@", yesNo(withCache));
    const int type = serviceType_.load();
    int version = 2;
    if (type == QXServiceTypePhoto || type == QXServiceTypeMusic || type == QXServiceTypeVideo) {
        const QXDevicePtr server = mediaServer();
        if (server && server->deviceId != 0) version = protocolVersionOf(server->protocolVersion);
    } else if (type == QXServiceTypeDocs || type == QXServiceTypeRemoteFiles) {
        QXPAppLog("Search for cloud PC ...");
        QXPAppLog("Protocol version 1: only the cloud PC has the storage-node feature.");
        QXPAppLog("Protocol version 2: several devices may be storage nodes, only the cloud PC is a media server.");
        std::lock_guard<std::recursive_mutex> lock(lock_);
        ccdiCommander_->updateMediaServerAccessEnableForDevices_withCache(&devices_, withCache);
        QXDevicePtr candidate;
        for (const auto& d : devices_) {
            const int v = protocolVersionOf(d->protocolVersion);
            QXPAppLog("device %llu %@ version %@ mediaServer %@ storageNode %@",
                      static_cast<unsigned long long>(d->deviceId), d->deviceName, d->protocolVersion,
                      yesNo(d->isMediaServer), yesNo(d->isStorageNode));
            // A device of version 2 or later that is both media server and storage node ends the
            // search and beats a version 1 storage node seen before it. Among version 1 nodes
            // alone, the last in the list stays. chooseMediaServer() applies the same rule, so the
            // two have to change together.
            if (v == 1 && d->isStorageNode) {
                candidate = d;
            } else if (v >= 2 && d->isMediaServer && d->isStorageNode) {
                candidate = d;
                break;
            }
        }
        if (candidate) {
            QXPAppLog("Cloud PC: %@ (%llu) version %@", candidate->deviceName,
                      static_cast<unsigned long long>(candidate->deviceId), candidate->protocolVersion);
            version = protocolVersionOf(candidate->protocolVersion);
        } else {
            QXPAppLog("Cloud PC Not Found.");
        }
    }
    QXPAppLog("current Cloud PC protocol version: %i", version);
    return version > 1;
}

int QXCCDManager::getDatasetSyncSummary_forDatasetType(NSDictionary* summary, int datasetType) {
    QXPAppLog("getDatasetSyncSummary forDatasetType: %i", datasetType);
    return ccdiCommander_->getDatasetSyncSummary_forDatasetType(summary, datasetType);
}

int QXCCDManager::getSyncStatusForFeature_withCache(int feature, bool withCache) {
    const int status = ccdiCommander_->getSyncStatusForFeature_withCache(feature, withCache);
    QXPAppLog("getSyncStatusForFeature: %i = %i", feature, status);
    return status;
}

int QXCCDManager::getSyncSummary_ForFeature_withCache(NSDictionary& summary, int feature, bool withCache) {
    return ccdiCommander_->getSyncSummary_ForFeature_withCache(summary, feature, withCache);
}

// The stored time must be strictly later: with 100 stored, a caller passing 99 gets true and one
// passing 100 gets false. A type without a key compares against 0, so from time 0 up the answer is
// false.
bool QXCCDManager::hasUpdatedDataSince_forDatasetType(double time, int datasetType) {
    const char* key = updatedTimeKey(datasetType);
    const double stored = key ? defaults().doubleForKey(key) : 0;
    QXPAppLog("hasUpdatedDataSince: %f stored: %f type: %i", time, stored, datasetType);
    return time < stored;
}

void QXCCDManager::setDataUpdatedTime_forDatasetType(double time, int datasetType) {
    if (const char* key = updatedTimeKey(datasetType)) defaults().setDouble_forKey(time, key);
    defaults().synchronize();
}

double QXCCDManager::getUpdatedTime(int datasetType) {
    const char* key = updatedTimeKey(datasetType);
    return key ? defaults().doubleForKey(key) : 0;
}

void QXCCDManager::setPlaylistPath(const std::string& path) {
    defaults().setObject_forKey(path, QXUserDefaultKeyMusicPlaylist);
}

std::optional<std::string> QXCCDManager::getPlaylistPath() { return defaults().stringForKey(QXUserDefaultKeyMusicPlaylist); }

int QXCCDManager::refreshDocs() {
    QXPAppLog("refreshDocs");
    post(QXNotificationDocsRefresh);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Datasets and devices

void QXCCDManager::updateDatasetsWithCache(bool withCache) {
    QXPAppLog("updateDatasetsWithCache: %@", yesNo(withCache));
    // Held through the call because the commander is given datasets_ itself to fill.
    // storeDatasets() locks it again, which works only because lock_ is recursive; it runs after a
    // failed fetch too and saves whatever the list then holds.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const int rc = ccdiCommander_->getOwnedDatasetsForUser_andSaveIn_withCache(accountUserId(), &datasets_, withCache);
    if (rc != 0) {
        QXPAppLog("Fail to updateDatasets. error code: %i", rc);
    } else {
        for (const auto& d : datasets_) {
            QXPAppLog("dataset %llu %@", static_cast<unsigned long long>(d->datasetId.load()), d->datasetName);
        }
    }
    if (serviceType_.load() == QXServiceTypeDocs) docsDatasetId_.store(ccdiCommander_->docsDatasetId());
    storeDatasets();
}

// Unlike the dataset refresh, a failure returns before anything is saved or chosen, so the stored
// copies and the media server stay as they were. On success the service type decides what follows:
// remote files collects its devices, photo, music and video pick a media server, and other types
// just save the list.
int QXCCDManager::updateDevicesWithCache(bool withCache) {
    QXPAppLog("updateDevicesWithCache: %@", yesNo(withCache));
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const int rc = ccdiCommander_->getLinkedDevices_withCache(devices_, withCache);
    QXPAppLog("getLinkedDevices: %i [%@]", rc, deviceList(devices_));
    if (rc != 0) return rc;
    const int type = serviceType_.load();
    if (type == QXServiceTypeRemoteFiles) {
        collectRemoteDevices(withCache);
    } else if (type == QXServiceTypePhoto || type == QXServiceTypeMusic || type == QXServiceTypeVideo) {
        chooseMediaServer(withCache);
    }
    storeDevices();
    return 0;
}

// Expects the caller to hold lock_, since it uses devices_ and mediaServer_ without locking. Given
// A (version 1, storage node), B (version 2, media server and storage node) and C (version 1), A
// is taken first, B replaces it and ends the loop, and C is not looked at. When nothing fits,
// mediaServer_ becomes null and mediaServerDeviceId() gives 0.
void QXCCDManager::chooseMediaServer(bool withCache) {
    ccdiCommander_->updateMediaServerAccessEnableForDevices_withCache(&devices_, withCache);
    QXDevicePtr chosen;
    for (const auto& d : devices_) {
        const int v = protocolVersionOf(d->protocolVersion);
        if (v == 1 && d->isStorageNode) {
            chosen = d;
        } else if (v >= 2 && d->isMediaServer && d->isStorageNode) {
            chosen = d;
            break;
        }
    }
    if (!chosen) {
        QXPAppLog("No Cloud PC found. Set media server to nil.");
    } else {
        QXPAppLog("media server: %@ (%llu)", chosen->deviceName, static_cast<unsigned long long>(chosen->deviceId));
    }
    resetCastAddressesOnServerChange(mediaServer_, chosen);
    mediaServer_ = std::move(chosen);
}

// Expects lock_ to be held and takes remoteDevicesLock_ inside it, the same order as
// storeDevices() within a refresh. Code holding remoteDevicesLock_ must therefore not go on to
// take lock_, or two threads could block each other. When auto sync is off it returns before the
// list is cleared, so the earlier remote devices stay.
void QXCCDManager::collectRemoteDevices(bool withCache) {
    if (!isAutoSyncEnabled()) {
        QXPAppLog("Power Mode is NoSync, not to refresh devices.");
        return;
    }
    ccdiCommander_->updateRFAccessEnableForDevices_withCache(&devices_, withCache);
    std::lock_guard<std::mutex> listLock(remoteDevicesLock_);
    remoteDevicesList_.clear();
    for (const auto& ds : datasets_) {
        const bool storage = ds->datasetName == "Device Storage";
        const bool virtDrive = ds->datasetName == "Virt Drive";
        if (!storage && !virtDrive) continue;
        for (const auto& d : devices_) {
            // A dataset's cluster id names the device that hosts it. Where one device hosts both
            // kinds, the later dataset in datasets_ decides its rfDatasetId and upload path.
            if (d->deviceId != ds->clusterId.load()) continue;
            d->rfDatasetId = std::optional<uint64_t>(ds->datasetId.load());
            if (virtDrive) {
                d->rfUploadPath = std::optional<std::string>("Mobile Uploads");
            } else {
                const auto started = std::chrono::steady_clock::now();
                updateRfUploadPath(d);
                QXPAppLog("updateRfUploadPath took %lld ms",
                          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - started)
                                                     .count()));
            }
            // Checked after the dataset id and upload path are set, so a device with its access
            // disabled has them filled in too but does not enter the list.
            if (!d->rfAccessEnabled.load()) {
                QXPAppLog("device %@ found with its remote-file access disabled", d->deviceName);
                continue;
            }
            // A device hosting both kinds of dataset is listed once.
            bool listed = false;
            // Compares pointers, not ids: the list was cleared above and is filled from devices_,
            // so the same device is the same object.
            for (const auto& r : remoteDevicesList_) listed = listed || r == d;
            if (!listed) {
                QXPAppLog("remote device %@ state %i", d->deviceName, d->connectionState);
                remoteDevicesList_.push_back(d);
            }
        }
    }
}

void QXCCDManager::updateRfUploadPath(const QXDevicePtr& device) {
    device->rfUploadPath = std::optional<std::string>("[USERPROFILE]/Mobile Uploads");
    QXPAppLog("updateRfUploadPath: %@ %@", device->deviceName, std::string("[USERPROFILE]/Mobile Uploads"));
}

int QXCCDManager::setUseMobileNetwork(bool use) {
    QXPAppLog("setUseMobileNetwork: %@", yesNo(use));
    const int rc = ccdiCommander_->setUseMobileNetwork(use);
    if (rc != 0) QXPAppLog("ERROR. Fail to setUseMobileNetwork. Error Code: %i", rc);
    return rc;
}

// Drops what is stored for the account, including the launch mark, the mobile-network choice and
// the pass code, so the next user starts without them. A new per-user key has to be added to this
// list, or it would outlive the sign-out.
void QXCCDManager::clearUserDefaults() {
    QXPAppLog("clearUserDefaults, serviceType: %i", serviceType_.load());
    static const char* const kKeys[] = {
        QXUserDefaultKeyAccountInfo,        QXUserDefaultKeyDatasets,         QXUserDefaultKeyDevices,
        QXUserDefaultKeyLocalDevice,        QXUserDefaultKeyMediaServer,      QXUserDefaultKeyRemoteDevices,
        QXUserDefaultKeyDocsUpdatedTime,    QXUserDefaultKeyVistelUpdatedTime, QXUserDefaultKeyPhotrailUpdatedTime,
        QXUserDefaultKeyMusicPlaylist,      QXUserDefaultKeyAppWasLaunched,   keyUseMobileNetwork,
        QXUserDefaultKeyUsePassCode,        QXUserDefaultKeyPassCode,
    };
    for (const char* key : kKeys) defaults().removeObjectForKey(key);
}

// The records are encoded under lock_ and written to the defaults after the block ends, so a
// direct call holds the lock only for the encoding. A caller that already has it, such as
// updateDatasetsWithCache(), keeps it throughout.
void QXCCDManager::storeDatasets() {
    QXPAppLog("storeDatasets");
    std::string data;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        data = archive(boxesOf(datasets_));
    }
    defaults().setObject_forKey(NSData{std::move(data)}, QXUserDefaultKeyDatasets);
    defaults().synchronize();
}

void QXCCDManager::storeDevices() {
    QXPAppLog("storeDevices");
    std::string devicesData, serverData, remoteData;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        devicesData = archive(boxesOf(devices_));
        // With no media server an empty box is archived; restoreDevices() then finds no record in
        // it and puts a new QXDevice in its place.
        serverData = archive(mediaServer_ ? NSValueBox(mediaServer_) : NSValueBox());
    }
    {
        std::lock_guard<std::mutex> listLock(remoteDevicesLock_);
        remoteData = archive(boxesOf(remoteDevicesList_));
    }
    defaults().setObject_forKey(NSData{std::move(devicesData)}, QXUserDefaultKeyDevices);
    defaults().setObject_forKey(NSData{std::move(serverData)}, QXUserDefaultKeyMediaServer);
    defaults().setObject_forKey(NSData{std::move(remoteData)}, QXUserDefaultKeyRemoteDevices);
    defaults().synchronize();
}

void QXCCDManager::storeLocalDevice() {
    QXPAppLog("storeLocalDevice");
    const std::string data = archive(NSValueBox(localDevice()));
    defaults().setObject_forKey(NSData{data}, QXUserDefaultKeyLocalDevice);
    defaults().synchronize();
}

void QXCCDManager::restoreDatasets() {
    bool decoded = false;
    std::vector<QXDatasetPtr> stored = recordsOf<QXDataset>(unarchive(QXUserDefaultKeyDatasets), &decoded);
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Without a stored array the list is cleared and the dataset ids below are left untouched.
    if (!decoded) {
        QXPAppLog("no stored datasets.");
        datasets_.clear();
        return;
    }
    datasets_ = std::move(stored);
    for (const auto& d : datasets_) {
        const uint64_t id = d->datasetId.load();
        QXPAppLog("restored dataset %llu %@", static_cast<unsigned long long>(id), d->datasetName);
        // The document dataset's id is recovered from its name. "Doc Tarnwell" turns the old
        // documents API on and "Cloud Doc" turns it off; should both be stored, the later one in
        // the list wins.
        if (d->datasetName == "Cloud Doc" || d->datasetName == "Doc Tarnwell") {
            setIsOldDocsApi(d->datasetName == "Doc Tarnwell");
            docsDatasetId_.store(id);
            ccdiCommander_->setDocsDatasetId(id);
        } else if (d->datasetName == "Media MetaData VCS") {
            ccdiCommander_->setVistelDatasetId(id);
        }
    }
}

void QXCCDManager::restoreDevices() {
    bool decoded = false;
    // decoded is not looked at in this method: a missing or unreadable list simply gives no
    // devices.
    QXDeviceArray devices = recordsOf<QXDevice>(unarchive(QXUserDefaultKeyDevices), &decoded);
    QXDevicePtr server = unarchive(QXUserDefaultKeyMediaServer).objectAs<QXDevice>();
    // A new record stands in for a missing one because the log lines below read its name and id
    // without a null check.
    if (!server) server = std::make_shared<QXDevice>();
    QXDevicePtr local = unarchive(QXUserDefaultKeyLocalDevice).objectAs<QXDevice>();
    if (!local) local = std::make_shared<QXDevice>();
    QXDeviceArray remote = recordsOf<QXDevice>(unarchive(QXUserDefaultKeyRemoteDevices), &decoded);
    QXPAppLog("restored devices: [%@]", deviceList(devices));
    QXPAppLog("restored media server: %@ (%llu)", server->deviceName, static_cast<unsigned long long>(server->deviceId));
    QXPAppLog("restored local device: %@ (%llu)", local->deviceName, static_cast<unsigned long long>(local->deviceId));
    QXPAppLog("restored remote devices: [%@]", deviceList(remote));
    {
        // Decoding is finished before the lock is taken, so the lock covers just the hand-over. It
        // is released again before remoteDevicesLock_ is acquired.
        std::lock_guard<std::recursive_mutex> lock(lock_);
        devices_ = std::move(devices);
        resetCastAddressesOnServerChange(mediaServer_, server);
        mediaServer_ = std::move(server);
        localDevice_ = std::move(local);
    }
    std::lock_guard<std::mutex> listLock(remoteDevicesLock_);
    remoteDevicesList_ = std::move(remote);
}
