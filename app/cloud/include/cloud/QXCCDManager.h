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
#include "cloud/QXCCDHICommander.h"
#include "cloud/QXDocument.h"
#include "cloud/QXOPSCommander.h"
#include "cloud/QXRemoteFileRecords.h"
#include "dispatch/NSObject.h"
#include "dispatch/NSOperation.h"
#include "dispatch/dispatch.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSString.h"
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
// The directory version of the last newer-interface document listing (kept at sign-out).
#define QXUserDefaultKeyCurrentDirVersion "QXUserDefaultKeyCurrentDirVersion"

// Service types (which app of the family runs).
enum QXServiceType : int {
    QXServiceTypeDocs = 0,
    QXServiceTypePhoto = 1,
    QXServiceTypeMusic = 2,
    QXServiceTypeVideo = 3,
    QXServiceTypeRemoteFiles = 4,
    QXServiceTypeAll = 5,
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
    // Strict escaping for one query value: the UTF-8 bytes of `text`, every byte but
    // ASCII letters, digits and "-._~" as %XX (upper-case hex). Unlike the local-service
    // client's address escaping, "/", "&", "+" and "%" are escaped too. The manager's name
    // for NSString::stringByAddingPercentEncodingForQueryValue itself (the app's addresses
    // are built by the builders of cloud/QXAddresses.h, which use it; a name in a path goes
    // through NSString::stringByAddingPercentEncodingForPathSegment).
    static constexpr auto& urlEncodedString = NSString::stringByAddingPercentEncodingForQueryValue;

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

    // QXCCDManagerLink (read by the bridge).
    uint64_t mediaServerDeviceId() override;
    std::vector<uint64_t> remoteDeviceIds() override;
    uint64_t accountUserId() override;

    // ----- Account, sign-in and sign-out --------------------------------------------
    // -201 before the daemon started, -14001 for an empty name or password; otherwise
    // signinAccountWithAgreement's result (a running sign-out ends first).
    int signinWithName_andPassword_withAgreement(const std::string& name, const std::string& password,
                                                 bool agreement);
    // Daemon login with the name and password in userAccount, then the device link. A
    // failed login clears the password and isManualLogin; a link refused with -32239 or
    // -32262 signs the user out again; any other link failure is returned with nothing
    // stored.
    // A sign-in that starts while a sign-out runs waits for it to end.
    int signinAccountWithAgreement(bool agreement);
    // Unlink, daemon logout and clearUserData, whatever fails; the logout's result. A
    // sign-out that starts while a sign-in runs waits for it to end.
    int signOut();
    void clearUserData();
    // clearUserData for a sign-out the daemon reported (the shell's handler, on the event
    // pump's thread): in turn with sign-ins and sign-outs, and not at all when a sign-in
    // succeeded while it waited for its turn (that user is signed in anew). Returns whether
    // it cleared: false when it spared such a sign-in, whose user is not signed out.
    bool clearUserDataAfterLogout();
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
    // The update result of the daemon's mask: 3 critical when bit 1 or 3 of the low 32
    // bits is set, else 2 optional when bit 0 or 2 is, else 1 none.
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
    // Appends the photo stream's records (QXPhotrailReadFolder over the download folder);
    // always 0. `*whole` (when given) says whether they are all the stream holds on the
    // device: false when no download folder is known or it was not listed whole.
    int readPhotrailPhotos(std::vector<QXMediaRecordPtr>* list, bool* whole = nullptr);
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
    // Every request goes out through the local-service client (which adds the session
    // header fields), synchronously on the caller's thread, with no retry.
    //
    // The tag-edit request for `objectId`: POST to "/mediafile/tag/<media server's device
    // id>/<objectId>" on the loopback service, no body yet. None without a base address.
    std::optional<NSMutableURLRequest> getEditTagRequestForObject(const std::string& objectId);
    // The tag edits. 0 done; the transport error's (negative) code, -1 for a rotation;
    // otherwise the HTTP status. The reply body is only logged.
    int deleteMedia_objectId(const std::string& mediaType, const std::string& objectId);
    // `collection` travels as "destination"; `objectId` (the album) is the path's object.
    int deleteFolder_collection_objectId(const std::string& mediaType, const std::string& collection,
                                         const std::string& objectId);
    int rotateImage_objectId_orientation_format(const std::string& mediaType, const std::string& objectId,
                                                int orientation, const std::string& format);
    // `path` (beginning with "/") on the loopback service. YES on status 200, the reply
    // bytes then stored through `result` when given; NO leaves `result` untouched.
    bool sendVistelRequest_withHttpMethod_andBody_returnResult(const std::string& path, const std::string& method,
                                                               const std::optional<std::string>& body,
                                                               std::string* result);
    // The text of an HTTP status for the log (0 offline, 420, 504; else "Unknown error").
    static std::string httpErrorParser(long status);
    // The three-pass backslash repair of QXLocalReply.h (QXReplyRepair::FixIncorrectJSON).
    static void fixIncorrectJSONString(std::string* text);

    // The address a cast device can fetch the item from: the cloud PC's own when it
    // answers on this network (content URL and content id given), else this device's
    // primary address and the loopback service's port, after pinning the local file.
    std::optional<std::string> getPublicUrlWithContentUrl_localPath_contentId(
        const std::optional<std::string>& contentUrl, const std::optional<std::string>& localPath,
        const std::optional<std::string>& contentId);
    // The same-network probe of the cloud PC, run at most once until the cache is dropped.
    bool isCloudPcInTheSameDomain();
    // Reachable through Wi-Fi and a HEAD to http://<ip>:<port> answered within 0.3 s
    // (any status); NO without a dotted IPv4 address and a port from 1 to 65535.
    bool isInTheSameDomainForIp_andPort(const std::string& ip, int port);
    // The cloud PC's addresses ("network_info_list" entries' "ip") and "port" as the reply
    // gives them (the probe reads the port with QXPortOf: a number in range, or none).
    bool getNetowrkInfoOfCloudPcAndReturnIps_andPort(std::optional<std::vector<std::string>>* ips,
                                                     NSValueBox* port);
    // Pins a local file with the mini media server (PUT "/minidms/pin<path>", the path
    // escaped segment by segment, "/" kept, dot segments escaped too). NO without a path.
    bool addWhitelistWithFile_andObjectId(const std::optional<std::string>& path,
                                          const std::optional<std::string>& objectId);
    // The pinned file's "url".
    std::optional<std::string> getUrlOfWhitelistWithFile(const std::string& path);
    // This device's address on the local network (the default route's interface), or
    // "error".
    std::string getDeviceIpAddress();
    // Drops the probe's cache, its result and the cached cloud-PC address: called at
    // sign-out and whenever the chosen media server's device id changes.
    void resetCastAddresses();
    // resetCastAddresses when the two records' device ids differ (none counts as 0).
    void resetCastAddressesOnServerChange(const QXDevicePtr& before, const QXDevicePtr& after);
    std::optional<std::string> cachedCloudPcIpAndPort() const;
    // --- end of tags block ---

    // --- remote files on the user's PC (QXCCDManagerRemoteFiles.cc) ---
    // A linked device's shared storage (its rfDatasetId), through the loopback service's
    // "/rf/" requests; each call is one synchronous exchange on the caller's thread, no
    // lock taken. Listings append to the caller's list (never clearing it) and return 0,
    // 403 for an empty status-200 reply, the client's error code (HTTP status or
    // transport code), or QX_ERROR_JSON_READ. A device without a remote-file dataset, or
    // none, gives QX_ERROR_RF_ARGUMENT and sends nothing. The error record, when given,
    // is the client's record of the exchange.
    int readRemoteFiles_WithPath_fromDevice_error(std::vector<QXFilePtr>* list, const std::optional<std::string>& path,
                                                  const QXDevicePtr& device, QXCCDHIError* error);
    // `condition`: a WHERE-style text of which only index = '..' and max = '..' are read.
    int readRemoteFiles_WithPath_fromDevice_WithSQLCondition_sortByColumn_error(
        std::vector<QXFilePtr>* list, const std::optional<std::string>& path, const QXDevicePtr& device,
        const std::string* condition, const std::string* sortColumn, QXCCDHIError* error);
    // "Public_Desktop" then "Desktop" into the same list; the second listing's result.
    int readRemoteFilesFromDesktops_fromDevice_WithSQLCondition_sortByColumn_error(std::vector<QXFilePtr>* list,
                                                                                 const QXDevicePtr& device,
                                                                                 const std::string* condition,
                                                                                 const std::string* sortColumn,
                                                                                 QXCCDHIError* error);
    int readRemoteLibraries_fromDevice_error(std::vector<QXFilePtr>* list, const QXDevicePtr& device,
                                             QXCCDHIError* error);
    int readRemoteDrive_fromDevice_error(std::vector<QXDrivePtr>* list, const QXDevicePtr& device,
                                         QXCCDHIError* error);
    QXFilePtr parseRemoteFilefromJson_withPath_inDevice(const NSValueBox& entry, const std::optional<std::string>& path,
                                                        const QXDevice& device);
    std::optional<NSURL> getRemoteURL_forDataset(const std::string& path, uint64_t datasetId);
    // One entry's metadata: 0, -1 (empty reply), QX_ERROR_RF_HIDDEN (no record handed
    // out), QX_ERROR_RF_NO_SHORTCUT_TARGET (the record still handed out),
    // QX_ERROR_RF_ARGUMENT, or the error code.
    int getRemoteFile_fromPath_inDevice_error(QXFilePtr* file, const std::optional<std::string>& path,
                                              const QXDevicePtr& device, QXCCDHIError* error);
    // Fills the caller's record with the root's "Desktop" folder: 0, -1 (none), the code.
    int getRemoteDesktop_inDevice_error(QXFile* file, const QXDevicePtr& device, QXCCDHIError* error);
    // Queues the upload of a local file (the daemon reads and sends it) into `folder` as
    // `fileName` (none: the local file's last component). 0 with the request id handed
    // out; a refused request returns its code and hands out no id, so no later progress
    // or cancel call reaches an unrelated upload.
    int uploadRemoteFile_WithFileName_forRequestId_toDevice_atFolder_error(
        const std::string& localPath, const std::optional<std::string>& fileName, int32_t* requestId,
        const QXDevicePtr& device, const std::string& folder, QXCCDHIError* error);
    // Fills "uploadStatus" ("wait", "active", "done", "cancelling", "error"), "totalSize"
    // and "uploadSize": 0, the error code (map untouched) or QX_ERROR_JSON_READ.
    int getAsyncUploadProgress_forRequestId_error(NSDictionary* progress, int32_t requestId, QXCCDHIError* error);
    // The integer value of the reply: 0 when cancelled, else the status or transport code.
    int cancelAsyncUpload_error(int32_t requestId, QXCCDHIError* error);
    int createRemoteDirectory_toDevice_error(const std::string& path, const QXDevicePtr& device, QXCCDHIError* error);
    // The path as one segment after "/rf/file/<dataset>/", sent as built: a listed name
    // such as "../../43/secret" deletes that entry of this dataset, nothing else.
    int deleteRemoteFile_toDevice_error(const std::string& path, const QXDevicePtr& device, QXCCDHIError* error);
    // --- end of remote-files block ---

    // --- account web services (QXCCDManagerAccount.cc) ---
    // The account screens' web services. Each asks the daemon for the infrastructure base
    // (user 0: the central base, no session) and blocks the calling thread for the whole
    // exchange.
    // The forgotten-password page; none when the daemon is not started or the lookup fails.
    // The empty-domain base is replaced by the default infrastructure base (a setting).
    std::optional<std::string> getForgotPasswordUrlString();
    // The log upload's address; as getForgotPasswordUrlString.
    std::optional<std::string> getLogUploadUrlString();
    // The intro video's address from the service; none on any failure.
    std::optional<std::string> getVideoUrlString();
    // registeNewAcount: the sign-up form ("userFirstName", "userLastName", "userEmail",
    // "reenterUserEmail", "userPwd", "reenterUserPwd", "countryCode", "language", in that
    // order); 404 when the base lookup fails, else QXOPSCommander::registeNewAccount's code.
    int registeNewAcount(const NSDictionary& form);
    // Asks the service to send the confirmation mail again ("userEmail"); YES only when the
    // service answered without an error.
    bool sendActivationMail(const NSDictionary& parms);
    // logUpload:enableShareData:enableNotifyMail:email: posts the feedback notification and
    // uploads the logs with the cached account's user id; YES when the service took it.
    bool logUpload_enableShareData_enableNotifyMail_email(const std::string& description, bool shareData,
                                                          bool notifyMail, const std::string& email);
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
    // Older interface (infrastructure client): every documents folder of docsDevices, in
    // order; none when no device is known or no folder gave a record. No lock is taken:
    // the root lookup and clearUserData must not run meanwhile.
    std::optional<QXDocumentArray> readDirectory();
    // One folder ("/<device id in upper-case hex>/files"); none when the service answered
    // with an error.
    std::optional<QXDocumentArray> readDirectoryWithPath_forDevice(const std::string& path, const QXDevice& device);
    // Newer interface (local-service client, "/clouddoc/dir/"): the documents folder; none
    // when the reply is not JSON; *error (when given) is the client's record of the
    // exchange. Stores "currentDirVersion" under QXUserDefaultKeyCurrentDirVersion.
    std::optional<QXDocumentArray> ListDocs(QXCCDHIError* error);
    // Deletes the documents in order with the interface isOldDocsApi names (read afresh
    // for each), with the bridge's file-deletion flag raised and lowered again whatever
    // happens. Newer interface: the first exchange not ending in 200 stops the loop and
    // its status or transport code is returned. Older interface: every document is sent;
    // the first failing reply's code is returned (kDocsQueryError, kDocsUnknownError or
    // kDocsRequestFailed), else 0.
    int deleteFiles(const QXDocumentArray& documents);
    static constexpr int kDocsUnknownError = -300;   // "Unknown error" (any status but 0, 420, 504)
    static constexpr int kDocsQueryError = -301;     // "vssQueryError" (status 420)
    static constexpr int kDocsRequestFailed = -302;  // any other "Error..." (offline, timed out, transport)
    // The change list of the documents dataset since `version` (its text form is sent);
    // none when the exchange fails or the reply is not JSON (*currentVersion then stays).
    std::optional<QXDocumentArray> getDataSetChangeList_currentVersion(const NSValueBox& version,
                                                                      NSValueBox* currentVersion);
    // Fills docsDevices from the documents dataset's root folder under service type 0
    // (the linked devices keeping a folder, "Removed Device" for an unknown id); any
    // other type changes nothing. 0, kDocsQueryError or kDocsUnknownError (docsDevices
    // then unchanged).
    int getRootDirForServiceType(int serviceType);
    // An older-interface folder reply as records (folders left out); none for a null
    // "directory", empty for a text that is no JSON.
    std::optional<QXDocumentArray> parseStringToDocuments_forDevice(const std::string& text, const QXDevice& device);
    // The content and preview addresses of a file at the infrastructure web service,
    // WITHOUT the session pair: records and the document store keep them so, and they may
    // be logged. sessionAddressOfDocumentUrl gives the address to open.
    std::optional<NSURL> buildDownloadUrlWithPath_andEntry(const std::string& path, const std::string& entry);
    std::optional<NSURL> buildThumbUrlWithPath_andEntry(const std::string& path, const std::string& entry);
    // A stored older-interface address with the current serviceTicket and sessionHandle
    // put first in its query (any stale pair removed); none while either is unset or for
    // an address that is not of the infrastructure service's base. Never log the result.
    std::optional<NSURL> sessionAddressOfDocumentUrl(const NSURL& stored);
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
    // Held through a whole sign-in or sign-out, so that the two never interleave: a
    // sign-out whose unlink waits on the cloud would otherwise log out and wipe a sign-in
    // made behind it. Recursive: a refused device link signs out from inside the sign-in.
    std::recursive_mutex signInOutMutex_;
    // Sign-ins that succeeded so far; counted inside the turn above.
    std::atomic<uint64_t> signInsDone_{0};
    mutable std::mutex httpMutex_;     // httpHeaders_, localHttpPort_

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
    // The cloud PC's dotted address and port, as the probe reached it; guarded by lock_.
    std::optional<std::pair<std::string, int>> cachedCloudPc_;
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
    // Counts resetCastAddresses calls, so a probe that was running across one does not
    // store the address it found for the previous user or media server.
    std::atomic<uint64_t> castAddressEpoch_{0};  // changed under lock_
    // --- remote-files state ---
    // --- account state ---
    // --- documents state ---
    // --- document-listing state ---
    bool observing_ = false;
};

#endif
