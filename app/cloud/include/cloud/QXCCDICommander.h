// QXCCDICommander, the command bridge: the one object through which the app talks to its
// in-process daemon. It starts and stops the daemon, fills the daemon interface's
// request messages, turns their responses into the app's records and values, and pumps
// the daemon's events into notifications of the default notification centre.
//
// Every operation that calls the daemon runs on its caller's thread and blocks until the
// daemon answers; the bridge adds no retry, time-out or lock of its own. Results are 0,
// the daemon's negative code unchanged, or one of the bridge's own refusals below, made
// before any daemon call. Records, dictionaries and lists handed in are the caller's:
// they are changed only where an operation says so, and a failed call leaves them as
// they were unless it says otherwise.
//
// Thread safety: the operations may be called from any thread (the daemon locks its own
// state). The dataset ids, isFileDeleting and the event-queue handle are atomic; the
// account record is swapped and read as one step. setServiceType and the manager link
// are set before start.
#ifndef ZQE_APP_CLOUD_QXCCDICOMMANDER_H
#define ZQE_APP_CLOUD_QXCCDICOMMANDER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/QXPAppLog.h"
#include "ccdi_rpc.pb.h"
#include "cloud/QXCCDIPort.h"
#include "cloud/QXCCDManagerLink.h"
#include "cloud/QXCCDRecords.h"
#include "cloud/QXFilePathManager.h"
#include "dispatch/NSObject.h"
#include "foundation/NSValueBox.h"

// Codes of the app and the daemon's codes the bridge returns itself.
constexpr int QX_ERROR_REQUIRED_MISSING = -14001;  // the app refused: a required value is missing
constexpr int QX_CCD_ERROR_PARAMETER = -14101;     // the daemon's invalid argument
constexpr int QX_CCD_ERROR_NO_EVENT_QUEUE = -14162;

// Notifications of the event pump (posted with no sender, on the pump's thread).
#define QXNotificationCCDStarted "QXNotificationCCDStarted"
#define QXNotificationEventQueueDestroyed "QXNotificationEventQueueDestroyed"
#define QXNotificationDatasetContentChange "QXNotificationDatasetContentChange"
#define QXNotificationVistelRefreshStart "QXNotificationVistelRefreshStart"
#define QXNotificationDeviceConnectionChange "QXNotificationDeviceConnectionChange"
#define QXNotificationDeviceInfoChange "QXNotificationDeviceInfoChange"
#define QXNotificationDocTarnwellCompletion "QXNotificationDocTarnwellCompletion"
#define QXNotificationDocTarnwellEngineStateChange "QXNotificationDocTarnwellEngineStateChange"
#define QXNotificationVEXAStatusChange "QXNotificationVEXAStatusChange"
#define QXNotificationLanDevicesChange "QXNotificationLanDevicesChange"
#define QXNotificationLanDevicesProbeRequest "QXNotificationLanDevicesProbeRequest"
#define QXNotificationStorageNodeChange "QXNotificationStorageNodeChange"
#define QXNotificationSWUpdateProgress "QXNotificationSWUpdateProgress"
#define QXNotificationUserLogin "QXNotificationUserLogin"
#define QXNotificationUserLogout "QXNotificationUserLogout"
#define QXNotificationAsyncUploadCompletion "QXNotificationAsyncUploadCompletion"
#define QXNotificationDatasetChange "QXNotificationDatasetChange"
#define QXNotificationSuMessage "QXNotificationSuMessage"
#define QXNotificationPowerModeChange "QXNotificationPowerModeChange"
#define QXNotificationSyncFeatureStatusChange "QXNotificationSyncFeatureStatusChange"
#define QXNotificationUnknownEvent "QXNotificationUnknownEvent"
#define QXFieldFeatureSyncStatus "QXFieldFeatureSyncStatus"
#define QXFieldError "QXFieldError"

// Dataset types (the "datasetType" of notifications).
enum QXDatasetType : int { QXDatasetTypeVistel = 0, QXDatasetTypeDocs = 1, QXDatasetTypePhotrail = 2, QXDatasetTypeRF = 3 };

class QXCCDICommander : public NSObject {
public:
    // `port`: the daemon's (CCDIDaemonPort::shared()) in the app, a scripted one in tests.
    explicit QXCCDICommander(std::shared_ptr<CCDIPort> port);
    ~QXCCDICommander() override;

    // The cloud manager (weakly held; set before start).
    void setManager(std::weak_ptr<QXCCDManagerLink> manager);

    // ----- Core -----------------------------------------------------------------------
    void setServiceType(int type);
    int serviceType() const { return serviceType_; }
    const std::string& appId() const { return appId_; }
    int appType() const { return appType_; }
    std::string getCCDCachePath() const;
    // Starts the daemon (after waiting, bounded, for an earlier run to end). YES when
    // CCDStart returned 0.
    bool start();
    // What start() hands the daemon: its log's name, the process name and the title of
    // a service type (nullptr for one without).
    static constexpr const char* kDaemonLogName = "QXCCDICommander";
    static constexpr const char* kDaemonProcessName = "ccd";
    static const char* daemonTitle(int serviceType);
    // Closes the event queue, asks the daemon to stop and waits for it within
    // kStopBoundMs. False when the daemon had not ended within the bound (logged); the
    // caller then leaves through the terminate path.
    bool stop();
    static constexpr int kStopBoundMs = 30000;
    void enableCCDLog();
    void disableCCDLog();
    int getDatasetTypeById(uint64_t datasetId) const;
    uint64_t getDatasetIdByType(int datasetType) const;
    bool isFileDeleting() const { return isFileDeleting_.load(); }
    void setIsFileDeleting(bool v) { isFileDeleting_.store(v); }
    uint64_t vistelDatasetId() const { return vistelDatasetId_.load(); }
    uint64_t docsDatasetId() const { return docsDatasetId_.load(); }
    uint64_t rfDatasetId() const { return rfDatasetId_.load(); }
    uint64_t photrailDatasetId() const { return photrailDatasetId_.load(); }
    void setVistelDatasetId(uint64_t v) { vistelDatasetId_.store(v); }
    void setDocsDatasetId(uint64_t v) { docsDatasetId_.store(v); }
    void setRfDatasetId(uint64_t v) { rfDatasetId_.store(v); }
    void setPhotrailDatasetId(uint64_t v) { photrailDatasetId_.store(v); }

    // ----- Event pump -----------------------------------------------------------------
    int startEventQueue();
    int stopEventQueue();
    void runEventLoop();
    bool isDatasetInUsed(uint64_t datasetId) const;
    bool isDeviceInUsed(uint64_t deviceId) const;
    uint64_t eventQueueHandle() const { return eventQueueHandle_.load(); }
    // Pumps running now, and a bounded wait until none runs (for stop paths and tests).
    int activePumpCount() const;
    bool waitForNoPump(int boundMs) const { return waitForPumpCount(0, boundMs); }
    bool waitForPumpCount(int count, int boundMs) const;
    // Handles one event as the pump does (index: its place in the batch).
    void dispatchEvent(const ccd::CcdiEvent& event, int index);

    // ----- Account --------------------------------------------------------------------
    void updateAccount(QXCCDAccountPtr account);
    QXCCDAccountPtr userAccount() const;
    int signinForAccount_withAgreement(const QXCCDAccountPtr& account, bool agreement);
    int signoutForUser(uint64_t userId);
    int getCurrentAccount(const QXCCDAccountPtr& account);
    int getLoggedOutAccount_forReason(const QXCCDAccountPtr& account, std::optional<int>* reason);

    // ----- HTTP information, linking, owned datasets -----------------------------------
    int getInfraHttpInfo_forUser(NSDictionary& info, uint64_t userId);
    int getLocalHttpInfo(NSDictionary& info);
    int linkDeviceForUser(uint64_t userId);
    int unlinkDeviceForUser(uint64_t userId);
    // `datasets` may be null (only the ids are learnt).
    int getOwnedDatasetsForUser_andSaveIn_withCache(uint64_t userId, std::vector<QXDatasetPtr>* datasets,
                                                    bool withCache);
    // Whether the device has a camera source; replaceable so tests need no video device.
    static void setCameraAvailabilityCheck(std::function<bool()> check);

    // ----- Linked devices and storage access ------------------------------------------
    int getLinkedDevices_withCache(QXDeviceArray& devices, bool withCache);
    int updateRFAccessEnableForDevices_withCache(const QXDeviceArray* devices, bool withCache);
    int updateMediaServerAccessEnableForDevices_withCache(const QXDeviceArray* devices, bool withCache);

    // ----- App, system and power state ------------------------------------------------
    int updateAppState();
    int setForegroundMode(bool foreground);
    int setStreamPowerMode(bool on);
    int getPersonalCloudState(const QXDevicePtr& device);
    int getSystemState(const QXDevicePtr& device);
    // This device's id at the daemon and nothing else; 0 when the daemon gave none.
    uint64_t getLocalDeviceId();
    int ownershiipSync();

    // ----- Sync state -----------------------------------------------------------------
    int syncOnce();
    int getDatasetSyncSummary_forDatasetType(NSDictionary* summary, int datasetType);
    int getDatasetSyncSummary_forDatasetId(NSDictionary* summary, uint64_t datasetId);
    int getSyncStatusForFeature_withCache(int feature, bool withCache);
    int getSyncSummary_ForFeature_withCache(NSDictionary& summary, int feature, bool withCache);
    int getSyncState_withCache(const QXDevicePtr& device, bool withCache);

    // ----- Sync subscriptions ---------------------------------------------------------
    int addSyncSubscription();
    bool checkVistelSyncSubscription(ccd::SyncSubscriptionDetail detail);
    int checkCrUploadSyncSubscription(ccd::SyncSubscriptionDetail detail);
    int checkCameraRollSyncSubscription(ccd::SyncSubscriptionDetail detail);
    int subscribeWithDataSetId_forType_andRootDir(uint64_t datasetId, int type, const char* rootDir);
    int deleteSyncSubscriptionWithDatasetId(uint64_t datasetId);

    // ----- Sync settings and Photrail folders -----------------------------------------
    std::string getPhotrailUploadPath() const;
    std::string getDummyPhotrailUploadPath() const;
    std::string getPhotrailDownloadPath() const;
    int setPhotrailPath(bool enabled);
    int setPhotrailEnabled(bool enabled);
    int setCameraUploadEnabled(bool enabled);
    // Hands every entry of the upload folder to the daemon; 0, or the code of the first
    // hand-over the daemon refused (the uploader keeps that photo).
    int triggerPhotrailUpload();
    int sendFileToPhotrail(const std::string& path);
    int clearCrUploadFolder();

    // ----- Network, wake-up, device name ----------------------------------------------
    int setOnlyUseMobileNetwork(bool onlyMobile);
    int reportNetworkChangesToCCD();
    int setUseMobileNetwork(bool use);
    int setMyDeviceName(const std::string& name);
    int remoteWakeup(uint64_t deviceId);

    // ----- Catalog --------------------------------------------------------------------
    // `list` null: -14001. `search`/`sort` null: none given.
    int getMetadataObjects_forType_fromMediaServer_search_sortBy(std::vector<QXMediaRecordPtr>* list, int type,
                                                                 uint64_t mediaServerId, const std::string* search,
                                                                 const std::string* sort);
    static std::vector<QXMediaRecordPtr> parseMediaObjects_ForType(const ccd::MCAQueryMetadataObjectsOutput& output,
                                                                   unsigned type);

    // ----- Software update ------------------------------------------------------------
    int checkSoftwareUpdateForGUID_andVersion_toBitmask_andLatestVersion_isUpdateCache(
        const std::string& guid, const std::string& version, uint64_t* mask, std::string* latestVersion,
        bool updateCache);
    int getSoftwareUpdateForGUID_andVersion_toURL(const std::string& guid, const std::string& version,
                                                  std::optional<std::string>* url);
    // Pause between two progress polls of a download.
    static constexpr int kProgressPollIntervalMs = 250;

private:
    uint64_t accountUserId() const;
    std::shared_ptr<QXCCDManagerLink> manager() const;
    std::string photrailFolder(const char* name) const;
    int markStorageAccess(const QXDeviceArray* devices, bool withCache, bool mediaServer);
    // Logs how one daemon call ended, under the caller's name: `passNote` when `rc` is 0,
    // "`failNote` Error Code: <rc>" otherwise (a null note logs nothing). Gives `rc` back.
    static int logOutcome(int rc, const char* passNote, const char* failNote,
                          QXPLogSite where = {});
    // One change of the account's sync settings (the user id is filled in), its outcome
    // logged as logOutcome does.
    int updateSyncSettings(ccd::UpdateSyncSettingsInput& in, ccd::UpdateSyncSettingsOutput& out,
                           const char* passNote, const char* failNote,
                           QXPLogSite where = {});

    std::shared_ptr<CCDIPort> port_;
    std::weak_ptr<QXCCDManagerLink> manager_;
    std::atomic<uint64_t> eventQueueHandle_{0};
    mutable std::mutex accountMutex_;
    QXCCDAccountPtr userAccount_;
    std::string appId_;
    int appType_ = 0;
    std::atomic<bool> isFileDeleting_{false};
    int serviceType_ = 0;
    std::atomic<uint64_t> vistelDatasetId_{0};
    std::atomic<uint64_t> docsDatasetId_{0};
    std::atomic<uint64_t> rfDatasetId_{0};
    std::atomic<uint64_t> photrailDatasetId_{0};

    mutable std::mutex pumpMutex_;
    mutable std::condition_variable pumpCv_;
    int activePumps_ = 0;
};

// ---------------------------------------------------------------------------------------
// Helpers of the bridge, public for their tests and the fuzz target.

// Version order: digit runs by value, other characters by code, a text that runs out
// first orders first. <0, 0 or >0.
int QXCompareVersions(const std::string& a, const std::string& b);

// True when `path` is `home` or lies below it (component boundaries; "/home/ab" is not
// below "/home/a").
bool QXPathIsInside(const std::string& path, const std::string& home);

// The address named by an update package: extracts only "package.txt" of the zip at
// `zipPath` into `folder` (an entry with an absolute name, a ".." component or a link is
// refused, and the text is capped at kQXPackageTextLimit bytes) and returns its text
// when it is an http or https address; nullopt otherwise.
constexpr size_t kQXPackageTextLimit = 4096;
std::optional<std::string> QXReadUpdatePackage(const std::string& zipPath, const std::string& folder);
// The address check alone: the whole text, unchanged, as an http or https URL with a host.
std::optional<std::string> QXParseUpdateAddress(const std::string& text);

#endif
