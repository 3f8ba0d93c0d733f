// QXCCDManager, the cloud manager: the one object through which the app's screens and
// data layers reach the cloud. It owns the command bridge to the in-process daemon, the
// infrastructure web-service client and the loopback-service client; it signs the user
// in (daemon login, then device link) and out, keeps the account, the user's datasets
// and linked devices, the chosen media server (the user's cloud PC) and this device's
// record in the user defaults across launches, sets the cloud configuration up after a
// sign-in or at launch, and follows the daemon's events and the network.
//
// One manager per process in the app (sharedCCDManager, never destroyed). Tests and a
// "restarted" app make more through create(), each over the port it is given and the
// standard user defaults of the moment.
//
// Results: 0, the daemon's negative code unchanged, or one of the app's codes below.
//
// Thread safety: every operation may be called from any thread. The dataset and device
// refreshes hold the manager's re-entrant lock for their whole run; the remote-file
// device list has a lock of its own, taken after the manager's lock whenever both are
// held (never the other way round). The account record is swapped and read as one step
// and its fields are atomic; the flags are atomic. Notifications are posted synchronously
// on the calling thread (the daemon-event handlers run on the bridge's event-pump thread).
#ifndef ZQE_APP_CLOUD_QXCCDMANAGER_H
#define ZQE_APP_CLOUD_QXCCDMANAGER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/QXAlerts.h"
#include "cloud/QXCCDICommander.h"
#include "cloud/QXCCDIPort.h"
#include "cloud/QXCCDManagerLink.h"
#include "cloud/QXCCDRecords.h"
#include "cloud/QXOPSCommander.h"
#include "dispatch/NSObject.h"
#include "dispatch/NSOperation.h"
#include "dispatch/dispatch.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSValueBox.h"
#include "net/NSURLConnection.h"
#include "net/Reachability.h"

class QXCCDHICommander;

// Codes the manager adds to the daemon's.
constexpr int QX_ERROR_CLOUD_PC_TOO_OLD = -104;     // the cloud PC's protocol version is below 2
constexpr int QX_ERROR_NO_MEDIA_SERVER = -105;      // the service needs a media server and none is known
constexpr int QX_ERROR_CCD_START_FAILED = -200;     // the daemon failed to start
constexpr int QX_ERROR_CCD_NOT_STARTED = -201;      // the daemon is not started
constexpr int QX_ERROR_CCD_SETUP_INCOMPLETE = -202; // the cloud set-up is not complete
// The link refusals after which a sign-in signs the user out again.
constexpr int QX_ERROR_LINK_NO_MAKER_DEVICE = -32239;
constexpr int QX_ERROR_LINK_DEVICE_LIMIT = -32262;

// Notifications of the manager (default centre, no sender).
#define QXNotificationCCDSetupComplete "QXNotificationCCDSetupComplete"  // {"ResultErrorCode": int}
#define QXNotificationDocsRefresh "QXNotificationDocsRefresh"
#define QXNotificationVistelRefreshComplete "QXNotificationVistelRefreshComplete"
// A device event handed on: the event's keys and "device" (the listed QXDevice of its id).
#define QXNotificationDeviceChange "QXNotificationDeviceChange"

// User-default keys of the signed-in state (the fourteen clearUserDefaults removes).
#define QXUserDefaultKeyAccountInfo "QXUserDefaultKeyAccountInfo"  // {"userId", "userName"}
#define QXUserDefaultKeyDatasets "QXUserDefaultKeyDatasets"
#define QXUserDefaultKeyDevices "QXUserDefaultKeyDevices"
#define QXUserDefaultKeyLocalDevice "QXUserDefaultKeyLocalDevice"
#define QXUserDefaultKeyMediaServer "QXUserDefaultKeyMediaServer"
#define QXUserDefaultKeyRemoteDevices "QXUserDefaultKeyRemoteDevices"
#define QXUserDefaultKeyDocsUpdatedTime "QXUserDefaultKeyDocsUpdatedTime"
#define QXUserDefaultKeyVistelUpdatedTime "QXUserDefaultKeyVistelUpdatedTime"
#define QXUserDefaultKeyPhotrailUpdatedTime "QXUserDefaultKeyPhotrailUpdatedTime"
#define QXUserDefaultKeyMusicPlaylist "QXUserDefaultKeyMusicPlaylist"
#define QXUserDefaultKeyAppWasLaunched "QXUserDefaultKeyAppWasLaunched"
#define keyUseMobileNetwork "keyUseMobileNetwork"
#define QXUserDefaultKeyUsePassCode "QXUserDefaultKeyUsePassCode"
#define QXUserDefaultKeyPassCode "QXUserDefaultKeyPassCode"

// Service types (which app of the family runs).
enum QXServiceType : int {
    QXServiceTypeDocs = 0,
    QXServiceTypePhoto = 1,
    QXServiceTypeMusic = 2,
    QXServiceTypeVideo = 3,
    QXServiceTypeRemoteFiles = 4,
    QXServiceTypeAll = 5,
};

class QXCCDManager;

// The manager's parts that come with the documents and casting layers: the documents
// service's root folders and the cast addresses. The app installs the real ones at
// start-up; until then, and in tests, a recording double stands in.
class QXCCDManagerParts {
public:
    virtual ~QXCCDManagerParts() = default;
    // The devices that hold the documents service's root folders for `serviceType`
    // (the manager keeps them as docsDevices).
    virtual QXDeviceArray getRootDirForServiceType(QXCCDManager& manager, int serviceType) = 0;
    // Drops the cached cast addresses of the cloud PC, so the next one is probed anew.
    virtual void resetCastAddresses(QXCCDManager& manager) = 0;
};

class QXCCDManager : public NSObject, public QXCCDManagerLink, public QXAlertDelegate {
    struct Private {};

public:
    // The one manager of the process, made on first use over the port installed by
    // setSharedPort (the app installs the daemon's own port at start-up, before this).
    static std::shared_ptr<QXCCDManager> sharedCCDManager();
    static void setSharedPort(std::shared_ptr<CCDIPort> port);
    // A new manager over `port`, initialised: the cached account and the stored datasets
    // and devices are read from the standard user defaults now, and the daemon-event and
    // network handlers registered. Its destructor removes them.
    static std::shared_ptr<QXCCDManager> create(std::shared_ptr<CCDIPort> port);

    QXCCDManager(Private, std::shared_ptr<CCDIPort> port);
    ~QXCCDManager() override;

    // ----- Core ---------------------------------------------------------------------
    // setServiceType, then startCCD; its result.
    int startService(int serviceType);
    void setServiceType(int serviceType);
    // 0 (also when already started, without touching the bridge), or -200 when the daemon
    // failed to start; a later call then tries again.
    int startCCD();
    void stopCCD();
    // Renews the loopback service's headers and port and the two clients' session values.
    // 0, or the bridge's code of the loopback information (the headers are then empty and
    // the infrastructure information is not asked for).
    int updateHttpInfo();
    void setIsCCDLogEnabled(bool enabled);
    // The network is reachable and this device's power mode (refreshed from the daemon)
    // is not "no sync".
    bool isAutoSyncEnabled();
    // Strict escaping for one query value or one path segment: the UTF-8 bytes of `text`,
    // every byte but ASCII letters, digits and "-._~" as %XX (upper-case hex). Unlike the
    // local-service client's address escaping, "/", "&", "+" and "%" are escaped too.
    static std::string urlEncodedString(const std::string& text);

    bool isCCDStarted() const { return isCCDStarted_.load(); }
    bool isCCDSetupComplete() const { return isCCDSetupComplete_.load(); }
    void setIsCCDSetupComplete(bool v) { isCCDSetupComplete_.store(v); }
    bool isCCDLogEnabled() const { return isCCDLogEnabled_.load(); }
    bool isOldDocsApi() const { return isOldDocsApi_.load(); }
    void setIsOldDocsApi(bool v) override { isOldDocsApi_.store(v); }
    bool isManualLogout() override { return isManualLogout_.load(); }
    void setIsManualLogout(bool v) override { isManualLogout_.store(v); }
    bool isManualLogin() override { return isManualLogin_.load(); }
    void setIsManualLogin(bool v) override { isManualLogin_.store(v); }
    bool isPhotrailEnabled() const { return isPhotrailEnabled_.load(); }
    void setIsPhotrailEnabled(bool v) { isPhotrailEnabled_.store(v); }
    bool isVEXAExpired() const { return isVEXAExpired_.load(); }
    uint64_t docsDatasetId() const { return docsDatasetId_.load(); }
    int serviceType() const { return serviceType_.load(); }

    QXCCDAccountPtr userAccount() const;
    void setUserAccount(QXCCDAccountPtr account);
    QXDevicePtr localDevice() const;
    void setLocalDevice(QXDevicePtr device);
    // None, or a record whose deviceId may be 0 (both mean "no media server").
    QXDevicePtr mediaServer() const;
    void setMediaServer(QXDevicePtr device);
    QXDeviceArray devices() const;
    void setDevices(QXDeviceArray devices);
    std::vector<QXDatasetPtr> datasets() const;
    QXDeviceArray docsDevices() const;
    void setDocsDevices(QXDeviceArray devices);
    QXDeviceArray remoteDevicesList() const;
    // The session headers of the loopback service (x-qx-userId, x-qx-sessionHandle,
    // x-qx-serviceTicket); empty after a failed updateHttpInfo.
    NSDictionary httpHeaders() const;
    // The loopback service's port; none before the first successful updateHttpInfo.
    std::optional<int> localHttpPort() const;

    const std::shared_ptr<QXCCDICommander>& ccdiCommander() const { return ccdiCommander_; }
    const std::shared_ptr<QXOPSCommander>& opsCommander() const { return opsCommander_; }
    const std::shared_ptr<QXCCDHICommander>& ccdhiCommander() const { return ccdhiCommander_; }
    const dispatch_queue_t& dispatchQueue() const { return dispatchQueue_; }
    const std::shared_ptr<Reachability>& reachability() const { return reachability_; }
    bool isCloudPcDoaminCacheValidated() const { return isCloudPcDoaminCacheValidated_.load(); }
    void setIsCloudPcDoaminCacheValidated(bool v) { isCloudPcDoaminCacheValidated_.store(v); }
    // The documents and cast-address parts (none: the set-up skips the root lookup).
    std::shared_ptr<QXCCDManagerParts> parts() const;
    void setParts(std::shared_ptr<QXCCDManagerParts> parts);

    // QXCCDManagerLink (read by the bridge).
    uint64_t mediaServerDeviceId() override;
    std::vector<uint64_t> remoteDeviceIds() override;
    uint64_t accountUserId() override;

    // ----- Account, sign-in and sign-out --------------------------------------------
    // -201 before the daemon started, -14001 for an empty name or password; otherwise
    // signinAccountWithAgreement's result.
    int signinWithName_andPassword_withAgreement(const std::string& name, const std::string& password,
                                                 bool agreement);
    // Daemon login with the name and password in userAccount, then the device link. A
    // failed login clears the password and isManualLogin; a link refused with -32239 or
    // -32262 signs the user out again; any other link failure is returned with nothing
    // stored.
    int signinAccountWithAgreement(bool agreement);
    // Unlink, daemon logout and clearUserData, whatever fails; the logout's result.
    int signOut();
    void clearUserData();
    int updateUserAccount();
    int getLoggedOutAccount_forReason(const QXCCDAccountPtr& account, std::optional<int>* reason);
    bool isAccountExists();
    bool isAppFirstRun();

    // ----- Cloud setup ----------------------------------------------------------------
    // Posts QXNotificationCCDSetupComplete once with the result.
    int setupConfigWithCache(bool withCache);
    bool isCloudPCVersionValidWithCache(bool withCache);
    int getDatasetSyncSummary_forDatasetType(NSDictionary* summary, int datasetType);
    int getSyncStatusForFeature_withCache(int feature, bool withCache);
    int getSyncSummary_ForFeature_withCache(NSDictionary& summary, int feature, bool withCache);
    // Refresh times by dataset type (0 Vistel, 1 documents, 2 Photrail), full doubles.
    bool hasUpdatedDataSince_forDatasetType(double time, int datasetType);
    void setDataUpdatedTime_forDatasetType(double time, int datasetType);
    double getUpdatedTime(int datasetType);
    void setPlaylistPath(const std::string& path) override;
    std::optional<std::string> getPlaylistPath();
    int refreshDocs();

    // ----- Datasets and devices: refresh and persistence -----------------------------
    void updateDatasetsWithCache(bool withCache);
    // 0, or the code of the linked-device listing (then nothing changes).
    int updateDevicesWithCache(bool withCache);
    void updateRfUploadPath(const QXDevicePtr& device);
    int setUseMobileNetwork(bool use);
    void storeDatasets();
    void restoreDatasets();
    void storeDevices();
    void storeLocalDevice();
    void restoreDevices();
    void clearUserDefaults();

    // --- events, network, power, software update, cleaner (QXCCDManagerEvents.cc) ---
    void handleStorageNodeChange(const NSNotification& note);
    void handleDeviceConnectionChange(const NSNotification& note);
    void handleDeviceInfoChange(const NSNotification& note);
    void handleEventQueueDestroyed();
    void handleDatasetContentChange(const NSNotification& note);
    void handleDatasetChange(const NSNotification& note);
    void handleSyncFeatureStatusChange(const NSNotification& note);
    bool isSyncFeatureInUsed(int feature);
    QXDevicePtr findDeviceByDeviceId(uint64_t deviceId);
    std::optional<std::string> getDeviceName(uint64_t deviceId);
    int getDeviceConnectionState(const NSValueBox& deviceId);
    bool isInfraConnected();
    // YES when the device is, or within 60 seconds of the daemon's acceptance comes,
    // online (the online event confirms it; the bound reads the one clock). Blocks its
    // caller: never the main thread. One wake-up at a time: a second caller waits.
    bool remoteWakeUpCloudPC(const QXDevicePtr& cloudPc);
    void updateLocalDevice();
    void updateNetworkStatus();
    void handleNetworkChange(const NSNotification& note);
    void handlePowerModeChange(const NSNotification& note);
    int setForegroundMode(bool foreground);
    int setStreamPowerMode(bool on);
    int checkSoftwareUpdateForGUID_andVersion_toResult_andLatestVersion_isUpdateCache(
        const std::string& guid, const std::string& version, int* result, std::string* latestVersion,
        bool updateCache);
    int getSoftwareUpdateForGUID_andVersion_toURL(const std::string& guid, const std::string& version,
                                                  std::optional<std::string>* url);
    void sslError();
    // The secure-connection alert (tag 9610) asks the user to correct the device's clock;
    // either of its buttons leaves the app through UIApplication::terminate().
    static constexpr int kSSLErrorAlertTag = 9610;
    void alertView_clickedButtonAtIndex(QXAlert& alert, int buttonIndex) override;
    // Will-terminate: the daemon is stopped with the bounded wait (past the bound the way
    // out goes on) and the user defaults are written.
    void handleApplicationWillTerminate(const NSNotification& note);
    // The update result of the daemon's mask: 1 none, 2 optional (bit 0 or 2 of the low
    // 32 bits), else 3 critical (bit 1 or 3).
    enum : int { kUpdateNone = 1, kUpdateOptional = 2, kUpdateCritical = 3 };
    static int updateResultOfMask(uint64_t mask);
    // --- end of events block ---

    // --- media reads and Photrail (QXCCDManagerMedia.cc) ---
    std::optional<NSURL> readPhotoURL_withFormat_width_height(const NSURL& url, const std::string& format,
                                                              int32_t width, int32_t height);
    int readPhotoAlbumsFromCCD(std::vector<QXMediaRecordPtr>* list);
    int readPhotosFromCCD(std::vector<QXMediaRecordPtr>* list);
    int readVideos(std::vector<QXMediaRecordPtr>* list);
    int readVideos_WithSQLCondition_sortByField(std::vector<QXMediaRecordPtr>* list, const std::string* condition,
                                                const std::string* field);
    int readVideoAlbums(std::vector<QXMediaRecordPtr>* list);
    int readVideoAlbums_WithSQLCondition_sortByField(std::vector<QXMediaRecordPtr>* list,
                                                     const std::string* condition, const std::string* field);
    int readSongs(std::vector<QXMediaRecordPtr>* list);
    int readPhotrailPhotos(std::vector<QXMediaRecordPtr>* list);
    int deletePhotrailItem(const std::shared_ptr<QXPhoto>& photo);
    std::string getPhotrailUploadPath();
    int setPhotrailEnabled(bool enabled);
    int triggerPhotrailUpload();
    int sendFileToPhotrail(const std::string& path);
    int clearCrUploadFolder();
    int syncVistel();
    int refreshPhotrail();
    // --- end of media block ---

    // --- media-server requests, tag edits and cast addresses (QXCCDManagerTags.cc) ---
    // --- end of tags block ---

    // --- remote files on the user's PC (QXCCDManagerRemoteFiles.cc) ---
    // --- end of remote-files block ---

    // --- account web services (QXCCDManagerAccount.cc) ---
    // --- end of account block ---

    // --- cloud documents: record operations (QXCCDManagerDocuments.cc) ---
    // Synchronous exchanges with the daemon's "/clouddoc/" handler about one document
    // (its entryName and compId; the move and the delete also its revision). The name
    // travels escaped as a path (QXDocument::pathSegmentEscaped), the moved-from name as
    // a query value, so no name can add or cut off a parameter.
    //
    // Appends one record per stored revision of `doc` to `list` (never clears it): 0
    // after a clean read (also with no "revisionList", a 200 reply that is no UTF-8 text,
    // or an element that is no object: the records before it stay); -1 when the reply is
    // no JSON object (an error status or failed exchange included), "revisionList" is
    // null, or the document has no compId (nothing is sent).
    int readConflictDocs_forDoc(std::vector<std::shared_ptr<class QXDocument>>& list, const QXDocument& doc);
    // Renames or moves `doc` to `newName`. 0 on success (a 200 reply), else the HTTP
    // status or the negative transport code; `doc` is not changed.
    int moveDocument_toNewDocName(const QXDocument& doc, const std::string& newName);
    // Deletes `doc` (that revision of it). Results as for the move.
    int deleteDocument(const QXDocument& doc);
    // --- end of documents block ---

    // --- document listing, dataset changes and document roots (QXCCDManagerDocList.cc) ---
    // --- end of document-listing block ---

private:
    void init();
    void registerObservers();
    // The media-server choice of a device refresh. REQUIRES: lock_ held.
    void chooseMediaServer(bool withCache);
    // The remote-file device step of a device refresh. REQUIRES: lock_ held.
    void collectRemoteDevices(bool withCache);
    // The loopback-service client's session values: handed on after a successful
    // updateHttpInfo, cleared at sign-out.
    void handSessionToLocalClient(const std::string& ticket, const std::string& handle, const std::string& localUrl);
    void resetLocalServiceClient();

    // Guards datasets_, devices_, mediaServer_, localDevice_, docsDevices_, the HTTP
    // state and the account pointer; held across whole refreshes.
    mutable std::recursive_mutex lock_;
    // Guards remoteDevicesList_ alone; taken after lock_ when both are held.
    mutable std::mutex remoteDevicesLock_;
    // Short locks of single values read by many threads (never held across a call out).
    mutable std::mutex accountMutex_;  // userAccount_
    mutable std::mutex httpMutex_;     // httpHeaders_, localHttpPort_
    mutable std::mutex partsMutex_;    // parts_
    std::shared_ptr<QXCCDManagerParts> parts_;

    // Wake-up wait of the cloud PC.
    std::optional<uint64_t> mStandbyDeviceId_;  // guarded by mCondition_'s lock
    std::shared_ptr<NSCondition> mCondition_;   // guarded by lock_; replaced by each wake-up
    std::shared_ptr<QXOPSCommander> opsCommander_;
    std::shared_ptr<QXCCDICommander> ccdiCommander_;
    std::shared_ptr<QXCCDHICommander> ccdhiCommander_;
    std::vector<QXDatasetPtr> datasets_;
    QXDeviceArray docsDevices_;
    std::atomic<bool> isPhotrailEnabled_{false};
    std::atomic<bool> isVEXAExpired_{false};
    std::atomic<uint64_t> docsDatasetId_{0};
    dispatch_queue_t dispatchQueue_;
    std::optional<std::string> cachedCloudPcIpAndPort_;  // guarded by lock_
    std::atomic<bool> isCloudPcDoaminCacheValidated_{false};

    std::atomic<bool> isCCDStarted_{false};
    std::atomic<bool> isCCDSetupComplete_{false};
    std::atomic<bool> isCCDLogEnabled_{true};
    std::atomic<bool> isOldDocsApi_{false};
    std::atomic<bool> isManualLogout_{false};
    std::atomic<bool> isManualLogin_{false};
    std::atomic<bool> isCloudPcInTheSameDomain_{false};
    QXCCDAccountPtr userAccount_;  // guarded by accountMutex_
    std::atomic<int> serviceType_{0};
    QXDevicePtr localDevice_;
    QXDevicePtr mediaServer_;
    NSDictionary httpHeaders_;  // guarded by httpMutex_
    QXDeviceArray remoteDevicesList_;  // guarded by remoteDevicesLock_
    std::optional<int> localHttpPort_;  // guarded by httpMutex_
    QXDeviceArray devices_;

    std::shared_ptr<Reachability> reachability_;

    // State of the blocks above, each in its own group (tags, remote files, account,
    // documents, document listing).
    // --- tags state ---
    // --- remote-files state ---
    // --- account state ---
    // --- documents state ---
    // --- document-listing state ---
    bool observing_ = false;
};

#endif
