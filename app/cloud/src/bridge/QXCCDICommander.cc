// The bridge core, the event pump, and the account, HTTP-information, device, state and
// network operations. Sync, Photrail, catalog and update operations are in their own files.
#include "cloud/QXCCDICommander.h"

#include <google/protobuf/text_format.h>

#include <chrono>

#include "base/QXPAppLog.h"
#include "cloud_shared.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/UIDevice.h"
#include "media/UIImagePickerController.h"

using qx_cloud::yesNo;
using qx_cloud::textFormat;
using qx_cloud::post;

namespace {

// Guards gCameraCheck, which is shared by the whole process rather than held per commander.
std::mutex gCameraMutex;
std::function<bool()> gCameraCheck;

// Copies the check under the lock and calls it after the lock is released. std::mutex is not
// recursive, so a check that itself called setCameraAvailabilityCheck would deadlock if it ran
// inside the locked block. With no check set, the image picker is asked instead.
bool deviceHasCamera() {
    std::function<bool()> check;
    {
        std::lock_guard<std::mutex> lock(gCameraMutex);
        check = gCameraCheck;
    }
    if (check) return check();
    return UIImagePickerController::isSourceTypeAvailable(UIImagePickerControllerSourceTypeCamera);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Records

std::string QXCCDAccount::description() const {
    // This text goes to the log from updateAccount, getCurrentAccount and
    // getLoggedOutAccount_forReason, so the account's password field must stay out of it.
    return NSString::stringWithFormat("<QXCCDAccount userId=%llu userName=%@ accountId=%@>",
                                      static_cast<unsigned long long>(userId.load()), userName.get(), accountId.get());
}

std::string QXDevice::description() const {
    return NSString::stringWithFormat("<QXDevice deviceId=%llu deviceName=%@ deviceClass=%@ state=%d>",
                                      static_cast<unsigned long long>(deviceId), deviceName, deviceClass,
                                      connectionState);
}

// ---------------------------------------------------------------------------------------
// Core

QXCCDICommander::QXCCDICommander(std::shared_ptr<CCDIPort> port)
    : port_(std::move(port)) {}

// Nothing is stopped here: neither the event queue nor the daemon. A running pump holds a
// shared_ptr to the commander, so the destructor cannot run until that pump has ended; call stop()
// explicitly.
QXCCDICommander::~QXCCDICommander() = default;

// Held weakly, so the commander does not keep the manager alive.
void QXCCDICommander::setManager(std::weak_ptr<QXCCDManagerLink> manager) { manager_ = std::move(manager); }

// Returns null once the manager is gone or if none was set, so callers must test the result. They
// should keep it in a local for as long as they use it, since that is what holds the manager alive
// meanwhile.
std::shared_ptr<QXCCDManagerLink> QXCCDICommander::manager() const { return manager_.lock(); }

// Replaces the check for every commander in the process. Passing an empty function brings back the
// image picker query in deviceHasCamera.
void QXCCDICommander::setCameraAvailabilityCheck(std::function<bool()> check) {
    std::lock_guard<std::mutex> lock(gCameraMutex);
    gCameraCheck = std::move(check);
}

// Derives appId_ and appType_, which updateAppState and setForegroundMode send later. Call it
// before start(), which picks the daemon title from the service type. Type 2 with bundle version
// 1.4, for example, gives appId_ "0000000604000003:1.4" and appType_ 2.
void QXCCDICommander::setServiceType(int type) {
    QXPAppLog("setServiceType: %i", type);
    serviceType_ = type;
    const std::string version = NSBundle::mainBundle().objectForInfoDictionaryKey("CFBundleShortVersionString").stringValue();
    struct Row {
        const char* prefix;
        int appType;
    };
    // Indexed by service type, so the order of the rows matters. Types 0, 4 and 5 share app type 0
    // and differ only in their prefix.
    static const Row rows[] = {
        {"0000000604000004:", 0}, {"0000000604000001:", 1}, {"0000000604000003:", 2},
        {"0000000604000002:", 3}, {"0000000604000005:", 0}, {"0000000604000006:", 0},
    };
    const int t = serviceType();
    // The upper bound has to match the last row of the table; a new service type needs both a row
    // and a higher bound here, and the same again in daemonTitle.
    if (t >= 0 && t <= 5) {
        appId_ = std::string(rows[t].prefix) + version;
        appType_ = rows[t].appType;
    } else {
        appId_ = "CCD default";
        appType_ = 0;
    }
}

std::string QXCCDICommander::getCCDCachePath() const {
    QXPAppLog("getCCDCachePath");
    return QXFilePathManager::getDocumentDirectory();
}

// Returns null for types 3 and 5 as well as for anything outside 0 to 5, and start() hands that
// null on to the port as it is. The strings are static, so the pointer stays valid.
const char* QXCCDICommander::daemonTitle(int serviceType) {
    static const char* const titles[] = {"cloud_doc", "photo", "music", nullptr, "remote_files", nullptr};
    return (serviceType >= 0 && serviceType <= 5) ? titles[serviceType] : nullptr;
}

// Sets up logging, waits for an earlier run to end, then launches the daemon. False means either
// that the earlier run outlasted the bound, in which case no launch was tried, or that the launch
// returned a non-zero code. The event queue is not started here; that takes a separate call to
// startEventQueue.
bool QXCCDICommander::start() {
    QXPAppLog("CCDstart");
    // Kept in a local for the whole method, because raw pointers into it are passed to both
    // logInit and start.
    const std::string dataPath = getCCDCachePath();
    port_->logInit(kDaemonLogName, dataPath.c_str());
    // An earlier run still ending is waited for, but never without a bound.
    if (!port_->waitForExitFor(kStopBoundMs)) {
        QXPAppLog("An earlier run of the daemon did not end within %d ms", kStopBoundMs);
        return false;
    }
    const int rc = port_->start(kDaemonProcessName, dataPath.c_str(), nullptr, daemonTitle(serviceType()));
    // May be null, hence the fallback to an empty string: passing null to %s is not allowed.
    const char* held = port_->titleId();
    QXPAppLog("ANSInstanceId = %s", held ? held : "");
    if (rc != 0) {
        QXPAppLog("CCDStart Failed! Error code : %d", rc);
        return false;
    }
    return true;
}

// Destroys the event queue, asks the daemon to shut down and then waits a bounded time for it to
// end. False means that the shutdown was requested but the exit was not seen in time; a later
// start() waits for that same exit again.
bool QXCCDICommander::stop() {
    QXPAppLog("stop");
    // Done before the shutdown, while the daemon can still answer the request. The result is
    // ignored on purpose of the sequence: having no queue to destroy must not keep the daemon from
    // being shut down.
    stopEventQueue();
    port_->shutdown();
    if (!port_->waitForExitFor(kStopBoundMs)) {
        QXPAppLog("The daemon did not end within %d ms", kStopBoundMs);
        return false;
    }
    return true;
}

namespace {
// Holds each value from 0 to 6 exactly once, so disabling and enabling cover the same set of
// levels.
const int kLogLevelOrder[] = {6, 5, 1, 4, 2, 0, 3};
}

void QXCCDICommander::disableCCDLog() {
    QXPAppLog("disableCCDLog");
    for (int level : kLogLevelOrder) port_->logSetLevelEnabled(level, false);
    port_->logStopSpecialLogs();
}

void QXCCDICommander::enableCCDLog() {
    QXPAppLog("enableCCDLog");
    for (int level : kLogLevelOrder) port_->logSetLevelEnabled(level, true);
    // Must come before the start of the special log below; in the reverse order it would stop the
    // log that had just been started.
    port_->logStopSpecialLogs();
    port_->logStartSpecialLog("QXCCDICommander", 0);
}

// The ids are compared in order, so if two stored ids are equal the earlier type wins. An id that
// matches none of the three is reported as QXDatasetTypeRF without being compared with
// rfDatasetId(), so that result does not prove the id is known.
int QXCCDICommander::getDatasetTypeById(uint64_t id) const {
    if (id == vistelDatasetId()) return QXDatasetTypeVistel;
    if (id == docsDatasetId()) return QXDatasetTypeDocs;
    if (id == photrailDatasetId()) return QXDatasetTypePhotrail;
    return QXDatasetTypeRF;
}

// The reverse of getDatasetTypeById for the four known types. Any other type gives 0.
uint64_t QXCCDICommander::getDatasetIdByType(int type) const {
    switch (type) {
        case QXDatasetTypeVistel: return vistelDatasetId();
        case QXDatasetTypeDocs: return docsDatasetId();
        case QXDatasetTypePhotrail: return photrailDatasetId();
        case QXDatasetTypeRF: return rfDatasetId();
        default: return 0;
    }
}

// ---------------------------------------------------------------------------------------
// Event pump

int QXCCDICommander::startEventQueue() {
    // Replaces any existing queue, creates a new one and starts a pump for it on a background
    // dispatch queue. It returns the port's code without waiting for the pump to fetch anything.
    // On failure no pump is started and activePumps_ stays as it was.
    QXPAppLog("startEventQueue");
    if (eventQueueHandle() != 0) {
        QXPAppLog("EventQueue exists already. Destroy current queue and create one.");
        const int rc = stopEventQueue();
        // A queue that the daemon no longer knows is as good as destroyed, so that code does not
        // block a restart. Any other failure is returned and the stored handle is kept.
        if (rc != 0 && rc != QX_CCD_ERROR_NO_EVENT_QUEUE) return rc;
    }
    ccd::EventsCreateQueueInput in;
    ccd::EventsCreateQueueOutput out;
    const int rc = port_->EventsCreateQueue(in, out);
    if (rc == 0) {
        // Stored before the pump is dispatched, because runEventLoop returns at once when it finds
        // a zero handle.
        eventQueueHandle_.store(out.queue_handle());
        QXPAppLog("Get queue handle: %llu", static_cast<unsigned long long>(out.queue_handle()));
        {
            std::lock_guard<std::mutex> lock(pumpMutex_);
            // Counted here and not inside the block, so that a caller who waits right after this
            // method returns already sees the pump, even if the dispatch queue has not run it yet.
            ++activePumps_;
            pumpCv_.notify_all();
        }
        // The block holds this shared_ptr, which keeps the commander alive until the pump has
        // ended. The commander must therefore already be owned by a shared_ptr when this method is
        // called.
        auto self = std::static_pointer_cast<QXCCDICommander>(shared_from_this());
        dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_BACKGROUND, 0), [self] {
            self->runEventLoop();
            std::lock_guard<std::mutex> lock(self->pumpMutex_);
            // Lowered only after runEventLoop has returned, so a pump that is still dispatching
            // its last batch is still counted.
            --self->activePumps_;
            self->pumpCv_.notify_all();
        });
    } else {
        QXPAppLog("Error! Fail to startEventQueue. Error Code: %i", rc);
    }
    return rc;
}

// Asks the daemon to destroy the queue and does not wait for the pump to finish. A caller that
// needs the pump gone should follow up with waitForPumpCount(0, boundMs).
int QXCCDICommander::stopEventQueue() {
    QXPAppLog("stopEventQueue");
    ccd::EventsDestroyQueueInput in;
    in.set_queue_handle(eventQueueHandle());
    const int rc = port_->EventsDestroyQueue(in);
    if (rc == 0) {
        // A pump that reads this zero returns after its current batch. After a failure the handle
        // is kept, so the call can be repeated for the same queue.
        eventQueueHandle_.store(0);
    } else {
        QXPAppLog("Error stopEventQueue: %i", rc);
    }
    return rc;
}

int QXCCDICommander::activePumpCount() const {
    std::lock_guard<std::mutex> lock(pumpMutex_);
    return activePumps_;
}

// Waits for exactly this count, not for at least or at most. The predicate is tested under
// pumpMutex_ before sleeping, so a change made before the call is not missed. After a successful
// stopEventQueue, waitForPumpCount(0, 500) gives true if the last pump ends within 500 ms and
// false otherwise.
bool QXCCDICommander::waitForPumpCount(int count, int boundMs) const {
    std::unique_lock<std::mutex> lock(pumpMutex_);
    return pumpCv_.wait_for(lock, std::chrono::milliseconds(boundMs), [&] { return activePumps_ == count; });
}

// The body of one pump: it blocks in EventsDequeue, hands each event to dispatchEvent in order,
// and repeats. It ends on a zero handle or on the first dequeue error, and it does not restart
// itself; that takes another startEventQueue.
void QXCCDICommander::runEventLoop() {
    QXPAppLog("Begin runEventLoop");
    ccd::EventsDequeueInput in;
    ccd::EventsDequeueOutput out;
    if (eventQueueHandle() == 0) return;
    for (;;) {
        QXPAppLog("Send eventsDequeue request");
        // Both messages are reused from round to round. Clearing them keeps the last round's
        // events from being left in the output and dispatched again.
        in.Clear();
        out.Clear();
        // Read afresh each round and kept in a local, so the request and the error lines below
        // name the same handle even if another thread changes the stored one during the wait.
        const uint64_t handle = eventQueueHandle();
        in.set_queue_handle(handle);
        in.set_timeout(180000);
        const int rc = port_->EventsDequeue(in, out);
        if (rc != 0) {
            if (rc == QX_CCD_ERROR_NO_EVENT_QUEUE) {
                QXPAppLog("Error! Invalid eventQueueHandle(%llu). Stop runEventLoop. Need to be restarted . Error Code: %i",
                          static_cast<unsigned long long>(handle), rc);
                // Posted only when the queue itself is gone, as a signal that it must be started
                // again. Other errors end the loop too, but leave only a log line.
                post(QXNotificationEventQueueDestroyed);
            } else {
                QXPAppLog("Error! Fail to dequeue events from eventQueueHandle(%llu). Stop runEvenLoop. Error Code: %i",
                          static_cast<unsigned long long>(handle), rc);
            }
            return;
        }
        QXPAppLog("Get %i events", out.events_size());
        for (int i = 0; i < out.events_size(); ++i) {
            const ccd::CcdiEvent event = out.events(i);
            dispatchEvent(event, i);
        }
        // Tested after the batch and not between events, so events already fetched are still
        // delivered when the queue is stopped halfway through.
        if (eventQueueHandle() == 0) return;
    }
}

// Turns one daemon event into notifications, on the pump's thread. The branches are tried in order
// and only the first match runs. Slow work here delays the next dequeue. The index i is the
// event's place in its batch and serves only the log.
void QXCCDICommander::dispatchEvent(const ccd::CcdiEvent& e, int i) {
    using U = unsigned long long;
    if (e.has_dataset_content_change()) {
        const uint64_t id = e.dataset_content_change().dataset_id();
        QXPAppLog("Event[%i] has dataset_content_change", i);
        QXPAppLog("EventDatasetContentChange dataset_id: %llu", static_cast<U>(id));
        // Changes to datasets that the current service type does not use are dropped without a
        // notification.
        if (!isDatasetInUsed(id)) return;
        // While isFileDeleting() is true, service type 0 drops the change. It is not kept for
        // later, so whoever ends the deletion has to refresh by other means.
        if (serviceType() == 0 && isFileDeleting()) {
            QXPAppLog("should post notification. isFileDeleting: %i", 1);
            return;
        }
        NSDictionary info{{"datasetId", NSValueBox(static_cast<U>(id))}, {"datasetType", getDatasetTypeById(id)}};
        post(QXNotificationDatasetContentChange, info);
        const int t = serviceType();
        // For these types observers get a second notification with the same dictionary, after the
        // content change one.
        if (t == 1 || t == 2 || t == 3) post(QXNotificationVistelRefreshStart, info);
    } else if (e.has_device_connection_change()) {
        const auto& c = e.device_connection_change();
        QXPAppLog("Event[%i] has_device_connection_change - device_id: %llu, status: state %i, standby_since: %llu, updating : %i",
                  i, static_cast<U>(c.device_id()), static_cast<int>(c.status().state()),
                  static_cast<U>(c.status().standby_since()), c.status().updating() ? 1 : 0);
        const bool used = isDeviceInUsed(c.device_id());
        QXPAppLog(used ? "device in used" : "device not in used");
        if (!used) return;
        // The new state travels only in this dictionary; no QXDevice record is updated here. An
        // observer that keeps device records has to apply the values itself.
        post(QXNotificationDeviceConnectionChange,
             {{"deviceId", NSValueBox(static_cast<U>(c.device_id()))},
              {"state", static_cast<int>(c.status().state())},
              {"standbySince", NSValueBox(static_cast<U>(c.status().standby_since()))},
              {"updating", c.status().updating() ? 1 : 0}});
    } else if (e.has_device_info_change()) {
        const auto& c = e.device_info_change();
        QXPAppLog("Event[%i] has_device_info_change - device_id: %llu, change_type: %i, device_name: %s, protocol_version: %s",
                  i, static_cast<U>(c.device_id()), static_cast<int>(c.change_type()), c.device_name(),
                  c.protocol_version());
        const bool used = isDeviceInUsed(c.device_id());
        QXPAppLog(used ? "device in used" : "device not in used");
        if (!used) return;
        post(QXNotificationDeviceInfoChange,
             {{"deviceId", NSValueBox(static_cast<U>(c.device_id()))},
              {"deviceName", c.device_name()},
              {"changeType", static_cast<int>(c.change_type())},
              {"protocolVersion", c.protocol_version()}});
    } else if (e.has_doc_tarnwell_completion()) {
        QXPAppLog("Event[%i] has_doc_tarnwell_completion", i);
        // This kind and the next four are posted without a dictionary, so observers learn only
        // that something happened and must query the details themselves.
        post(QXNotificationDocTarnwellCompletion);
    } else if (e.has_doc_tarnwell_engine_state_change()) {
        QXPAppLog("Event[%i] has_doc_tarnwell_engine_state_change", i);
        post(QXNotificationDocTarnwellEngineStateChange);
    } else if (e.has_vexa_status_change()) {
        QXPAppLog("Event[%i] has_vexa_status_change", i);
        post(QXNotificationVEXAStatusChange);
    } else if (e.has_lan_devices_change()) {
        QXPAppLog("Event[%i] has_lan_devices_change", i);
        post(QXNotificationLanDevicesChange);
    } else if (e.has_lan_devices_probe_request()) {
        QXPAppLog("Event[%i] has_lan_devices_probe_request", i);
        post(QXNotificationLanDevicesProbeRequest);
    } else if (e.has_storage_node_change()) {
        const auto& c = e.storage_node_change();
        QXPAppLog("Event[%i] has_storage_node_change - device_id: %llu, change_type: %i", i,
                  static_cast<U>(c.device_id()), static_cast<int>(c.change_type()));
        // Unlike the two device events above, this one is not filtered through isDeviceInUsed, so
        // observers see changes for any device id.
        post(QXNotificationStorageNodeChange, {{"deviceId", NSValueBox(static_cast<U>(c.device_id()))},
                                               {"changeType", static_cast<int>(c.change_type())}});
    } else if (e.has_sw_update_progress()) {
        QXPAppLog("Event[%i] has_sw_update_progress", i);
        post(QXNotificationSWUpdateProgress);
    } else if (e.has_user_login()) {
        const uint64_t uid = e.user_login().user_id();
        QXPAppLog("Event[%i] has_user_login - user_id: %llu", i, static_cast<U>(uid));
        auto m = manager();
        // The manual flag works once: it suppresses this notification and is cleared, so the next
        // login event is posted again. Without a manager the login counts as not manual and is
        // posted.
        if (m && m->isManualLogin()) {
            QXPAppLog("isManualLogin. Do not post UserLogin notification.");
            m->setIsManualLogin(false);
            return;
        }
        post(QXNotificationUserLogin, {{"userId", NSValueBox(static_cast<U>(uid))}});
    } else if (e.has_user_logout()) {
        const auto& c = e.user_logout();
        auto m = manager();
        // Read into a local before the flag is cleared at the end of the branch. With no manager
        // the logout counts as not manual, so observers are told.
        const bool manual = m && m->isManualLogout();
        QXPAppLog("Event[%i] has_user_logout - user_id: %llu, reason: %i, isManualLogout: %i", i,
                  static_cast<U>(c.user_id()), static_cast<int>(c.reason()), manual ? 1 : 0);
        if (!manual) {
            NSDictionary info{{"userId", NSValueBox(static_cast<U>(c.user_id()))},
                              {"reason", static_cast<int>(c.reason())}};
            const auto account = userAccount();
            // The event supplies the id and the reason, while the name comes from the stored
            // account. Without an account or with an empty name the key is missing, and observers
            // must allow for that.
            if (account && !account->userName.get().empty()) info.setObject_forKey(account->userName.get(), "userName");
            post(QXNotificationUserLogout, info);
        }
        // Cleared after any logout event, whether or not the notification was posted, so one
        // manual logout cannot silence a later one.
        if (m) m->setIsManualLogout(false);
    } else if (e.has_async_upload_completion()) {
        const auto& c = e.async_upload_completion();
        QXPAppLog("Event[%i] has_async_upload_completion()", i);
        // A key is added only for a field the event carries. Observers can thus tell a missing
        // handle from a handle of 0, but must not expect any of the four keys to be there.
        NSDictionary info;
        if (c.has_handle()) {
            QXPAppLog("has handle: %llu", static_cast<U>(c.handle()));
            info.setObject_forKey(NSValueBox(static_cast<U>(c.handle())), "handle");
        }
        if (c.has_transaction_id()) {
            QXPAppLog("has transaction_id: %llu", static_cast<U>(c.transaction_id()));
            info.setObject_forKey(NSValueBox(static_cast<U>(c.transaction_id())), "transactionId");
        }
        if (c.has_user_id()) {
            QXPAppLog("has user_id: %llu", static_cast<U>(c.user_id()));
            info.setObject_forKey(NSValueBox(static_cast<U>(c.user_id())), "userId");
        }
        if (c.has_upload_status()) {
            QXPAppLog("has upload_status: %i", static_cast<int>(c.upload_status()));
            info.setObject_forKey(NSValueBox(static_cast<unsigned>(c.upload_status())), "uploadStatus");
        }
        post(QXNotificationAsyncUploadCompletion, info);
    } else if (e.has_dataset_change()) {
        QXPAppLog("Event[%i] has_dataset_change()", i);
        NSArray ids;
        // The ids are passed on without the isDatasetInUsed filter, so observers have to pick out
        // their own. An empty list is still posted, with an empty array.
        for (uint64_t id : e.dataset_change().dataset_id()) {
            QXPAppLog("changed dataset id: %llu", static_cast<U>(id));
            ids.emplace_back(static_cast<U>(id));
        }
        post(QXNotificationDatasetChange, {{"datasets", ids}});
    } else if (e.has_su_message()) {
        QXPAppLog("Event[%i] has_su_message()", i);
        post(QXNotificationSuMessage);
    } else if (e.has_power_mode_change()) {
        QXPAppLog("Event[%i] has_power_mode_change()", i);
        NSDictionary info;
        // The notification is posted even when the mode is missing; the dictionary is then empty.
        if (e.power_mode_change().has_power_mode()) {
            info.setObject_forKey(static_cast<int>(e.power_mode_change().power_mode()), "powerMode");
        }
        post(QXNotificationPowerModeChange, info);
    } else if (e.has_sync_feature_status_change()) {
        const auto& c = e.sync_feature_status_change();
        QXPAppLog("Event[%i] has_sync_feature_status_change()", i);
        NSDictionary info;
        if (c.has_device_id()) {
            QXPAppLog("Event[%i] EventSyncFeatureStatusChange deviceId: %llu", i, static_cast<U>(c.device_id()));
            info.setObject_forKey(NSValueBox(static_cast<U>(c.device_id())), "deviceId");
        }
        if (c.has_feature()) {
            QXPAppLog("Event[%i] EventSyncFeatureStatusChange feature: %i", i, static_cast<int>(c.feature()));
            info.setObject_forKey(static_cast<int>(c.feature()), "syncFeature");
        }
        // The four keys below appear together or not at all, depending on whether the event
        // carries a status.
        if (c.has_status()) {
            const auto& s = c.status();
            QXPAppLog("Event[%i] EventSyncFeatureStatusChange featureSyncStatus: %i, peding_files: %i, failed_files: %i", i,
                      static_cast<int>(s.status()), static_cast<int>(s.pending_files()),
                      static_cast<int>(s.failed_files()));
            QXPAppLog("Event[%i] EventSyncFeatureStatusChange error: %i", i, static_cast<int>(s.error()));
            info.setObject_forKey(static_cast<int>(s.status()), QXFieldFeatureSyncStatus);
            info.setObject_forKey(static_cast<int>(s.error()), QXFieldError);
            // Observers must look this key up exactly as it is spelled here.
            info.setObject_forKey(static_cast<int>(s.pending_files()), "pendinf_files");
            info.setObject_forKey(static_cast<int>(s.failed_files()), "failed_files");
        }
        post(QXNotificationSyncFeatureStatusChange, info);
    } else {
        QXPAppLog("Event[%i] Unkonwn event.", i);
        // Event kinds with no branch above are still announced, though without any data.
        post(QXNotificationUnknownEvent);
    }
}

// Decides which datasets matter to the current service type, using the stored dataset ids that
// getOwnedDatasetsForUser_andSaveIn_withCache fills in. Type 1, for example, accepts the Vistel
// and Photrail ids, while types 2 and 3 accept only the Vistel one. An unknown type accepts
// nothing.
bool QXCCDICommander::isDatasetInUsed(uint64_t id) const {
    switch (serviceType()) {
        case 0: return id == docsDatasetId();
        case 1: return id == vistelDatasetId() || id == photrailDatasetId();
        case 2:
        case 3: return id == vistelDatasetId();
        case 4: return id == rfDatasetId();
        case 5: return true;
        default: return false;
    }
}

// Decides whether device events reach observers. Type 5 accepts any non-zero id, type 4 the
// manager's remote devices, and types 1 to 3 only the media server. Type 0 and unknown types
// accept none, so they get no connection or info notifications.
bool QXCCDICommander::isDeviceInUsed(uint64_t id) const {
    using U = unsigned long long;
    // Must come first. With no manager the media server id below falls back to 0, and an event
    // with id 0 would then count as a match.
    if (id == 0) return false;
    const int t = serviceType();
    if (t == 5) return true;
    auto m = manager();
    if (t == 4) {
        if (!m) return false;
        for (uint64_t remote : m->remoteDeviceIds()) {
            QXPAppLog("check remote device id:%llu, event device Id:%llu", static_cast<U>(remote), static_cast<U>(id));
            if (remote == id) {
                QXPAppLog("found device!");
                return true;
            }
        }
        return false;
    }
    if (t == 1 || t == 2 || t == 3) {
        const uint64_t server = m ? m->mediaServerDeviceId() : 0;
        QXPAppLog("media server deviceId:%llu, event device Id:%llu", static_cast<U>(server), static_cast<U>(id));
        return server == id;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Account

void QXCCDICommander::updateAccount(QXCCDAccountPtr account) {
    QXPAppLog("updateAccount: %@", account ? account->description() : std::string("(null)"));
    // The mutex covers only the pointer. The account object itself is shared with anyone who
    // already holds it, so changes to its fields are not covered by this lock.
    std::lock_guard<std::mutex> lock(accountMutex_);
    userAccount_ = std::move(account);
}

// Returns a copy of the pointer, so the account stays alive for the caller even if updateAccount
// replaces it meanwhile.
QXCCDAccountPtr QXCCDICommander::userAccount() const {
    std::lock_guard<std::mutex> lock(accountMutex_);
    return userAccount_;
}

// Gives 0 when no account is set. The requests that use this value send that 0 on without checking
// it.
uint64_t QXCCDICommander::accountUserId() const {
    const auto account = userAccount();
    return account ? account->userId.load() : 0;
}

// Logs in with the account's name and password and on success writes the returned id into that
// account. It does not make the account current; that is the job of updateAccount. After a failure
// userId keeps its old value.
int QXCCDICommander::signinForAccount_withAgreement(const QXCCDAccountPtr& account, bool agreement) {
    QXPAppLog("signinForAccount: %@  withAgreement: %i;", account ? account->userName.get() : std::string("(null)"),
              agreement ? 1 : 0);
    // Rejected before the daemon is contacted, so a null account or an empty field costs no
    // request.
    if (!account || account->userName.get().empty() || account->password.get().empty()) {
        QXPAppLog("Error: the user name and password are required.");
        return QX_CCD_ERROR_PARAMETER;
    }
    ccd::LoginInput in;
    ccd::LoginOutput out;
    in.set_user_name(account->userName.get());
    in.set_password(account->password.get());
    in.set_qx_eula_agreed(agreement);
    const int rc = port_->Login(in, out);
    if (rc == 0) {
        QXPAppLog("Signin success! LoginResponse: %llu", static_cast<unsigned long long>(out.user_id()));
        account->userId = out.user_id();
    } else {
        QXPAppLog("Error: CCDLogin: %i", rc);
    }
    return rc;
}

// Only sends the request. The stored account stays in place, and the manager's manual-logout flag
// is not set here; dispatchEvent reads that flag when the logout event arrives, so it has to be
// set beforehand if the notification is to be suppressed.
int QXCCDICommander::signoutForUser(uint64_t userId) {
    QXPAppLog("signoutForUser: %llu", static_cast<unsigned long long>(userId));
    ccd::LogoutInput in;
    // With 0 the field is left unset, which is not the same as sending a user id of 0.
    if (userId != 0) in.set_local_user_id(userId);
    const int rc = port_->Logout(in);
    if (rc == 0) {
        QXPAppLog("Signout success!");
    } else {
        QXPAppLog("Error! Fail to logout. Error code: %d", rc);
    }
    return rc;
}

// Fills the account from the daemon's list of players. A return of 0 means only that the query
// worked: with no players the account is left as it was, so the caller has to look at its fields
// to see whether anyone is logged in.
int QXCCDICommander::getCurrentAccount(const QXCCDAccountPtr& account) {
    QXPAppLog("getCurrentAccount : %@", account ? account->description() : std::string("(null)"));
    ccd::GetSystemStateInput in;
    ccd::GetSystemStateOutput out;
    in.set_get_players(true);
    const int rc = port_->GetSystemState(in, out);
    if (rc != 0) {
        QXPAppLog("getSystemState Failed!! Error code: %i", rc);
        return rc;
    }
    QXPAppLog("getSystemState Pass!");
    if (out.has_players()) {
        QXPAppLog("has_players");
        const auto& players = out.players().players();
        // Only the first player is copied, and only the fields it carries; the others keep their
        // old values. The loop further down merely logs the whole list.
        if (!players.empty() && account) {
            const auto& p = players.Get(0);
            if (p.has_user_id()) {
                QXPAppLog("has user id: %llu", static_cast<unsigned long long>(p.user_id()));
                account->userId = p.user_id();
            }
            if (p.has_account_id()) {
                QXPAppLog("has account id %@", p.account_id());
                account->accountId = p.account_id();
            }
            if (p.has_username()) {
                QXPAppLog("has username: %@", p.username());
                account->userName = p.username();
            }
        }
        for (int i = 0; i < players.size(); ++i) {
            const auto& p = players.Get(i);
            QXPAppLog("player[%i] %s, user_id: %llu, account_id: %s, connected_to_infra: %i, elevated_privileges: %i", i,
                      p.username(), static_cast<unsigned long long>(p.user_id()), p.account_id(),
                      p.connected_to_infra() ? 1 : 0, p.has_elevated_privileges() ? 1 : 0);
        }
    }
    return 0;
}

// Reports the first logged-out user only. With an empty list it still returns 0 and leaves both
// outputs untouched, so pass in an empty optional and test it afterwards to see whether there was
// a user. Either output may be null.
int QXCCDICommander::getLoggedOutAccount_forReason(const QXCCDAccountPtr& account, std::optional<int>* reason) {
    QXPAppLog("getLoggedOutAccount : %@", account ? account->description() : std::string("(null)"));
    ccd::GetSystemStateInput in;
    ccd::GetSystemStateOutput out;
    in.set_get_logged_out_users(true);
    const int rc = port_->GetSystemState(in, out);
    if (rc != 0) {
        QXPAppLog("getSystemState Failed!! Error code: %i", rc);
        return rc;
    }
    QXPAppLog("getSystemState Pass! logged_out_users_size : %i", out.logged_out_users_size());
    if (out.logged_out_users_size() > 0) {
        const auto& u = out.logged_out_users(0);
        if (reason) *reason = static_cast<int>(u.reason());
        if (account) {
            account->userId = u.user_id();
            account->userName = u.username();
        }
    }
    for (int i = 0; i < out.logged_out_users_size(); ++i) {
        const auto& u = out.logged_out_users(i);
        QXPAppLog("logged out user[%i] %s, user_id: %llu, reason: %i", i, u.username(),
                  static_cast<unsigned long long>(u.user_id()), static_cast<int>(u.reason()));
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// HTTP information, linking, owned datasets

int QXCCDICommander::getInfraHttpInfo_forUser(NSDictionary& info, uint64_t userId) {
    QXPAppLog("getInfraHttpInfo: %@ forUser: %llu", NSValueBox(info), static_cast<unsigned long long>(userId));
    ccd::GetInfraHttpInfoInput in;
    ccd::GetInfraHttpInfoOutput out;
    // A user id of 0 leaves the field unset, as in signoutForUser.
    if (userId != 0) in.set_user_id(userId);
    in.set_service(ccd::INFRA_HTTP_SERVICE_OPS);
    in.set_secure(true);
    const int rc = port_->GetInfraHttpInfo(in, out);
    if (rc == 0) {
        // Started afresh so that an infraUrl from an earlier call cannot remain beside a new
        // ticket when the new address does not parse. On failure the caller's dictionary is not
        // touched.
        info = NSDictionary();
        // The address is kept only when it parses as a URL.
        if (auto url = NSURL::URLWithString(out.url_prefix())) info.setObject_forKey(url->absoluteString(), "infraUrl");
        info.setObject_forKey(out.service_ticket(), "serviceTicket");
        info.setObject_forKey(out.session_handle(), "sessionHandle");
        QXPAppLog("Success: GetInfraHttpInfo");
    } else {
        QXPAppLog("Error: GetInfraHttpInfo: %i", rc);
    }
    return rc;
}

// Merges three keys into the caller's dictionary and leaves its other entries alone, whereas
// getInfraHttpInfo_forUser replaces the whole dictionary. The address is stored as received,
// without being parsed as a URL. On failure nothing is written.
int QXCCDICommander::getLocalHttpInfo(NSDictionary& info) {
    QXPAppLog("start getLocalHTTPInfo");
    ccd::GetLocalHttpInfoInput in;
    ccd::GetLocalHttpInfoOutput out;
    in.set_user_id(accountUserId());
    in.set_service(ccd::LOCAL_HTTP_SERVICE_REMOTE_FILES);
    const int rc = logOutcome(port_->GetLocalHttpInfo(in, out), "End getLocalHTTPInfo --- PASS!",
                              "End getLocalHTTPInfo -- FAIL!");
    if (rc == 0) {
        info.setObject_forKey(out.service_ticket(), "serviceTicket");
        info.setObject_forKey(out.session_handle(), "sessionHandle");
        info.setObject_forKey(out.url_prefix(), "localUrl");
    }
    return rc;
}

// Registers this device under the user, describing it by its name, its class and whether it has a
// camera. A user id of 0 is refused before any request is sent.
int QXCCDICommander::linkDeviceForUser(uint64_t userId) {
    QXPAppLog("linkDeviceForUser: %llu", static_cast<unsigned long long>(userId));
    if (userId == 0) {
        QXPAppLog("Error! userId is required");
        return QX_CCD_ERROR_PARAMETER;
    }
    ccd::LinkDeviceInput in;
    in.set_user_id(userId);
    in.set_device_name(UIDevice::currentDevice().name());
    // The class depends only on the end of the model string: "iPad" gives "Tablet", while "iPhone"
    // and anything else that does not end in "Pad" gives "Phone".
    in.set_device_class(NSString::hasSuffix(UIDevice::currentDevice().model(), "Pad") ? "Tablet" : "Phone");
    in.set_is_norvel_device(false);
    in.set_device_has_camera(deviceHasCamera());
    return port_->LinkDevice(in);
}

int QXCCDICommander::unlinkDeviceForUser(uint64_t userId) {
    QXPAppLog("unlinkDeviceForUser: %llu", static_cast<unsigned long long>(userId));
    if (userId == 0) {
        QXPAppLog("Error! userId is required.");
        return QX_CCD_ERROR_PARAMETER;
    }
    ccd::UnlinkDeviceInput in;
    in.set_user_id(userId);
    const int rc = port_->UnlinkDevice(in);
    // The log line carries no code, so the reason for a failure reaches only the caller through
    // the return value.
    QXPAppLog(rc == 0 ? "UnlinkDevice success!" : "Error! Fail to unlink device.");
    return rc;
}

// Lists the user's datasets and, as a side effect, stores the ids that isDatasetInUsed and
// getDatasetTypeById compare against. Event filtering therefore depends on this having run. On
// failure both the caller's list and the stored ids stay as they were.
int QXCCDICommander::getOwnedDatasetsForUser_andSaveIn_withCache(uint64_t userId, std::vector<QXDatasetPtr>* datasets,
                                                                 bool withCache) {
    QXPAppLog("getOwnedDatasetsForUser:%llu andSaveIn:%@ withCache:%@", static_cast<unsigned long long>(userId),
              datasets ? NSString::stringWithFormat("(%zu datasets)", datasets->size()) : std::string("(null)"),
              yesNo(withCache));
    if (userId == 0) {
        QXPAppLog("Error! userId and datasetList are required.");
        return QX_CCD_ERROR_PARAMETER;
    }
    // Stands in for a missing list, so that a caller who only wants the stored ids refreshed can
    // pass null.
    std::vector<QXDatasetPtr> scratch;
    if (!datasets) datasets = &scratch;
    ccd::ListOwnedDatasetsInput in;
    ccd::ListOwnedDatasetsOutput out;
    in.set_user_id(userId);
    in.set_show_all_device_classes(true);
    in.set_only_use_cache(withCache);
    const int rc = port_->ListOwnedDatasets(in, out);
    if (rc != 0) {
        QXPAppLog("Error: ListOwnedDatasets: %i", rc);
        return rc;
    }
    QXPAppLog("ListOwnedDatasets success. Dataset size: %i", out.dataset_details_size());
    // Emptied only once the request has succeeded, so a failed refresh does not cost the caller
    // the old list.
    datasets->clear();
    auto m = manager();
    for (const auto& d : out.dataset_details()) {
        auto record = std::make_shared<QXDataset>();
        if (d.has_contenttype()) record->contentType = d.contenttype();
        if (d.has_datasetid()) record->datasetId = d.datasetid();
        if (d.has_datasetname()) record->datasetName = d.datasetname();
        if (d.has_clusterid()) record->clusterId = d.clusterid();
        // Names must match exactly, including case. If several datasets match the same id slot,
        // the last one in the reply wins. A name missing from the reply leaves its stored id
        // unchanged.
        if (d.has_datasetname()) {
            const std::string& name = d.datasetname();
            // The PC's media-metadata dataset is named after its directory ("... VCS").
            if (name == "Media MetaData" || name == "Media MetaData VCS") {
                setVistelDatasetId(record->datasetId);
            } else if (name == "Doc Tarnwell") {
                // This name and "Cloud Doc" below fill the same id slot; the manager's flag
                // records which of the two was found.
                setDocsDatasetId(record->datasetId);
                if (m) m->setIsOldDocsApi(true);
            } else if (name == "Cloud Doc") {
                setDocsDatasetId(record->datasetId);
                if (m) m->setIsOldDocsApi(false);
            } else if (name == "Photrail") {
                setPhotrailDatasetId(record->datasetId);
            } else if (name == "Device Storage") {
                setRfDatasetId(record->datasetId);
            }
        }
        // Datasets with unrecognised names are listed too. The record is moved away here, so it
        // must not be used after this line.
        datasets->push_back(std::move(record));
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Linked devices and storage access

int QXCCDICommander::getLinkedDevices_withCache(QXDeviceArray& devices, bool withCache) {
    QXPAppLog("Begin getLinkedDevices withCache:%@", yesNo(withCache));
    ccd::ListLinkedDevicesInput in;
    ccd::ListLinkedDevicesOutput out;
    in.set_user_id(accountUserId());
    in.set_only_use_cache(withCache);
    in.set_storage_nodes_only(false);
    const int rc = port_->ListLinkedDevices(in, out);
    if (rc != 0) {
        QXPAppLog("End getLinkedDevices -- FAIL! Error Code: %i", rc);
        return rc;
    }
    QXPAppLog("Get linked devices size: %i", out.devices_size());
    // Built separately and moved into place at the end, so the caller has either the old list or
    // the complete new one. The records are new objects on which rfAccessEnabled is not set, so
    // updateRFAccessEnableForDevices_withCache has to run again after a refresh.
    QXDeviceArray fresh;
    for (const auto& d : out.devices()) {
        auto r = std::make_shared<QXDevice>();
        r->isDeviceLinked = true;
        // The status fields count only if the device carries a connection status at all. Without
        // one the record gets standbySince 0, isUpdating false and connectionState 1.
        const bool status = d.has_connection_status();
        const auto& s = d.connection_status();
        r->standbySince = status && s.has_standby_since() ? s.standby_since() : 0;
        r->isUpdating = status && s.has_updating() ? s.updating() : false;
        r->connectionState = status && s.has_state() ? static_cast<int>(s.state()) : 1;
        // Left at the record's default when the field is missing.
        // updateMediaServerAccessEnableForDevices_withCache may later overwrite it with the
        // setting from the user's storage.
        if (d.has_feature_media_server_capable()) r->isMediaServer = d.feature_media_server_capable();
        r->deviceClass = d.has_device_class() ? d.device_class() : "";
        r->deviceName = d.has_device_name() ? d.device_name() : "";
        r->deviceId = d.has_device_id() ? d.device_id() : 0;
        r->protocolVersion = d.has_protocol_version() ? d.protocol_version() : "";
        r->isNorvel = d.has_is_norvel() ? d.is_norvel() : false;
        r->isStorageNode = d.has_is_storage_node() ? d.is_storage_node() : false;
        fresh.push_back(std::move(r));
    }
    devices = std::move(fresh);
    return 0;
}

// Shared by the two update methods below; mediaServer chooses which flag is read and which record
// field is written. It changes the records through their pointers, so anyone else holding the same
// records sees the change, even though the array itself is const.
int QXCCDICommander::markStorageAccess(const QXDeviceArray* devices, bool withCache, bool mediaServer) {
    using U = unsigned long long;
    const size_t count = devices ? devices->size() : 0;
    QXPAppLog(mediaServer ? "updateMediaServerAccessEnableForDevices(%i):%@ withCache:%@"
                          : "updateRFAccessEnableForDevices(%i):%@ withCache:%@",
              static_cast<int>(count), NSString::stringWithFormat("(%zu devices)", count), yesNo(withCache));
    // A null array and an empty one are treated alike, as a parameter error, and no request is
    // sent.
    if (count == 0) {
        QXPAppLog("devices should not be empty.");
        return QX_CCD_ERROR_PARAMETER;
    }
    ccd::ListUserStorageInput in;
    ccd::ListUserStorageOutput out;
    in.set_user_id(accountUserId());
    in.set_only_use_cache(withCache);
    const int rc = port_->ListUserStorage(in, out);
    if (rc != 0) {
        QXPAppLog("Fail to listUserStorage. error code: %i", rc);
        return rc;
    }
    QXPAppLog("ListUserStorage success. get user storage size : %i", out.user_storage_size());
    for (const auto& s : out.user_storage()) {
        const uint64_t cluster = s.has_storageclusterid() ? s.storageclusterid() : 0;
        // A missing field counts as disabled.
        const bool flag = mediaServer ? (s.has_featuremediaserverenabled() && s.featuremediaserverenabled())
                                      : (s.has_featureremotefileaccessenabled() && s.featureremotefileaccessenabled());
        for (const auto& r : *devices) {
            QXPAppLog(mediaServer
                          ? "checking device: %@ (%llu) userStorage cluster ID: %llu, media server enabled status: %i"
                          : "checking device: %@ (%llu). userStorage cluster ID: %llu, enabled status: %i",
                      r->deviceName, static_cast<U>(r->deviceId), static_cast<U>(cluster), flag ? 1 : 0);
            // A storage entry belongs to the device whose id equals its cluster id. With devices
            // 11 and 12 and one entry for cluster 12 that is enabled, device 12 is set to true and
            // device 11 keeps its value, since devices without an entry are not reset.
            if (r->deviceId == cluster) {
                if (mediaServer) {
                    r->isMediaServer = flag;
                    QXPAppLog("found device: %@, set mediaserver access enabled: %@", r->deviceName, yesNo(r->isMediaServer));
                } else {
                    r->rfAccessEnabled = flag;
                    QXPAppLog("found device: %@, set access enabled: %@", r->deviceName, yesNo(r->rfAccessEnabled));
                }
                // Ends only the search for this storage entry; the outer loop goes on with the
                // next one. If two records had the same id, only the first would be updated.
                break;
            }
        }
    }
    return 0;
}

int QXCCDICommander::updateRFAccessEnableForDevices_withCache(const QXDeviceArray* devices, bool withCache) {
    return markStorageAccess(devices, withCache, false);
}

int QXCCDICommander::updateMediaServerAccessEnableForDevices_withCache(const QXDeviceArray* devices, bool withCache) {
    return markStorageAccess(devices, withCache, true);
}

// ---------------------------------------------------------------------------------------
// App, system and power state

namespace {
// Sends the app's identity and foreground mode for both methods below. The failure text is itself
// used as a format string and must hold exactly one integer conversion for the code, whereas the
// success text is printed as plain text.
int appState(CCDIPort& port, const std::string& appId, int appType, bool foreground, const char* success,
             const char* failure) {
    ccd::UpdateAppStateInput in;
    ccd::UpdateAppStateOutput out;
    in.set_app_id(appId);
    // The number is checked before the cast, so a value the enum does not define is sent as
    // CCD_APP_DEFAULT.
    in.set_app_type(ccd::CcdApp_t_IsValid(appType) ? static_cast<ccd::CcdApp_t>(appType) : ccd::CCD_APP_DEFAULT);
    in.set_foreground_mode(foreground);
    const int rc = port.UpdateAppState(in, out);
    if (rc == 0) {
        QXPAppLog("%s", success);
    } else {
        QXPAppLog(failure, rc);
    }
    // Looked at even when the call succeeded, because the reply can carry its own error for the
    // foreground mode. That error is only logged; the caller sees just rc.
    if (out.has_foreground_mode_err()) QXPAppLog("has foreground mode err. Error code: %d", out.foreground_mode_err());
    return rc;
}
}  // namespace

// Always reports the foreground. It relies on appId_ and appType_, so setServiceType should have
// been called first.
int QXCCDICommander::updateAppState() {
    QXPAppLog("updateAppState");
    return appState(*port_, appId_, appType_, true, "updateAppState success!", "updateAppState fail! error code : %i");
}

int QXCCDICommander::setForegroundMode(bool foreground) {
    QXPAppLog("setForgroundMode: %@", yesNo(foreground));
    return appState(*port_, appId_, appType_, foreground, "setForgroundMode success!",
                    "setForgroundMode fail! error code : %i");
}

int QXCCDICommander::setStreamPowerMode(bool on) {
    QXPAppLog("setStreamPowerMode: %@", yesNo(on));
    ccd::UpdateSystemStateInput in;
    ccd::UpdateSystemStateOutput out;
    in.set_stream_power_mode(on);
    const int rc = port_->UpdateSystemState(in, out);
    if (rc == 0) {
        QXPAppLog("setStreamPowerMode success!");
    } else {
        QXPAppLog("setStreamPowerMode fail! error code : %i", rc);
    }
    return rc;
}

// Returns a connection state and not an error code. A failed request, an empty reply and a reply
// without a state all give DEVICE_CONNECTION_OFFLINE, so the caller cannot tell them from a device
// that really is offline; only the log shows the code.
int QXCCDICommander::getPersonalCloudState(const QXDevicePtr& device) {
    QXPAppLog("getPersonalCloudState: %@(%llu)", device ? device->deviceName : std::string("(null)"),
              static_cast<unsigned long long>(device ? device->deviceId : 0));
    ccd::GetPersonalCloudStateInput in;
    ccd::GetPersonalCloudStateOutput out;
    in.set_user_id(accountUserId());
    in.set_only_use_cache(false);
    // A null device is sent as id 0 instead of being refused.
    in.add_get_device_connection_status(device ? device->deviceId : 0);
    const int rc = port_->GetPersonalCloudState(in, out);
    // The order matters: the size is tested before element 0 is read.
    if (rc == 0 && out.device_connection_status_size() > 0 && out.device_connection_status(0).has_state()) {
        QXPAppLog("DeviceConnectionStatus = %s", textFormat(out.device_connection_status(0)));
        return static_cast<int>(out.device_connection_status(0).state());
    }
    QXPAppLog("getPersonalCloudState: %i", rc);
    return ccd::DEVICE_CONNECTION_OFFLINE;
}

// Describes the local device and writes the answer into the given record, including its deviceId.
// Passing the record of another device would therefore overwrite its identity. Fields missing from
// the reply keep their old values.
int QXCCDICommander::getSystemState(const QXDevicePtr& device) {
    QXPAppLog("getSystemState: %@", device ? device->description() : std::string("(null)"));
    if (!device) {
        QXPAppLog("'device' must not be nil.");
        return QX_ERROR_REQUIRED_MISSING;
    }
    ccd::GetSystemStateInput in;
    ccd::GetSystemStateOutput out;
    in.set_get_device_id(true);
    in.set_get_disk_info(true);
    in.set_get_device_locale(true);
    in.set_get_network_info(true);
    in.set_get_power_mode(true);
    in.set_get_players(false);
    in.set_get_vexa_status(false);
    const int rc = port_->GetSystemState(in, out);
    if (rc != 0) {
        QXPAppLog("getSystemState Failed!! Error code: %i", rc);
        return rc;
    }
    QXPAppLog("getSystemState Pass!");
    if (out.has_device_id()) {
        QXPAppLog("getSystemState has_device_id(): %llu", static_cast<unsigned long long>(out.device_id()));
        device->deviceId = out.device_id();
    }
    if (out.has_device_locale()) {
        QXPAppLog("getSystemState has_device_locale(): %s", out.device_locale());
        device->deviceLocale = out.device_locale();
    }
    if (out.has_power_mode_status()) {
        QXPAppLog("getSystemState has_power_mode_status(): %i", static_cast<int>(out.power_mode_status().power_mode()));
        device->powerMode = static_cast<int>(out.power_mode_status().power_mode());
    }
    return 0;
}

// Gives 0 both when the request fails and when the reply has no id, so treat 0 as no id. In the
// second case the log shows code 0.
uint64_t QXCCDICommander::getLocalDeviceId() {
    ccd::GetSystemStateInput in;
    ccd::GetSystemStateOutput out;
    in.set_get_device_id(true);
    const int rc = port_->GetSystemState(in, out);
    if (rc != 0 || !out.has_device_id()) {
        QXPAppLog("getLocalDeviceId failed: %i", rc);
        return 0;
    }
    QXPAppLog("getLocalDeviceId: %llu", static_cast<unsigned long long>(out.device_id()));
    return out.device_id();
}

int QXCCDICommander::ownershiipSync() {
    QXPAppLog("ownershipSync");
    ccd::NoParamRequest in;
    return port_->OwnershipSync(in);
}

// ---------------------------------------------------------------------------------------
// Network, wake-up and device name

int QXCCDICommander::setOnlyUseMobileNetwork(bool onlyMobile) {
    QXPAppLog("setOnlyUseMobileNetwork: %@", yesNo(onlyMobile));
    // This setting belongs to the system state and carries no user id, unlike setUseMobileNetwork
    // below, which changes the sync settings of the current user.
    ccd::UpdateSystemStateInput in;
    ccd::UpdateSystemStateOutput out;
    in.set_only_mobile_network_available(onlyMobile);
    const int rc = port_->UpdateSystemState(in, out);
    if (rc == 0) {
        QXPAppLog("setOnlyUseMobileNetwork success!");
    } else {
        QXPAppLog("setOnlyUseMobileNetwork fail! error code : %i", rc);
    }
    return rc;
}

int QXCCDICommander::reportNetworkChangesToCCD() {
    QXPAppLog("reportNetworkChangesToCCD");
    ccd::UpdateSystemStateInput in;
    ccd::UpdateSystemStateOutput out;
    // Both reports are sent together on each call, with no check here that the network really
    // changed, so the caller decides when the call is due.
    in.set_report_network_connected(true);
    in.set_report_different_network(true);
    const int rc = port_->UpdateSystemState(in, out);
    if (rc == 0) {
        QXPAppLog("reportNetworkChangesToCCD success!");
    } else {
        QXPAppLog("reportNetworkChangesToCCD fail! error code : %i", rc);
    }
    return rc;
}

int QXCCDICommander::setUseMobileNetwork(bool use) {
    QXPAppLog("setUseMobileNetwork: %@", yesNo(use));
    ccd::UpdateSyncSettingsInput in;
    ccd::UpdateSyncSettingsOutput out;
    in.set_user_id(accountUserId());
    in.set_mobile_network_data(use);
    const int rc = port_->UpdateSyncSettings(in, out);
    // The reply can carry a separate error for each setting. These are only logged, so a caller
    // that needs them cannot get them from the return value.
    if (out.has_auto_sync_err()) QXPAppLog("has_auto_sync_err: %i", out.auto_sync_err());
    if (out.has_background_data_err()) QXPAppLog("has_background_data_err: %i", out.background_data_err());
    if (out.has_mobile_network_data_err()) QXPAppLog("has_mobile_network_data_err: %i", out.mobile_network_data_err());
    return rc;
}

int QXCCDICommander::setMyDeviceName(const std::string& name) {
    QXPAppLog("setMyDeviceName: %@", name);
    ccd::UpdateSyncSettingsInput in;
    ccd::UpdateSyncSettingsOutput out;
    // The doubled word is right: protobuf puts set_ before the field name, and the field itself is
    // called set_my_device_name.
    in.set_set_my_device_name(name);
    return updateSyncSettings(in, out, "End setMyDeviceName --- PASS!", "End setMyDeviceName --- FAIL!");
}

// Takes the user id from the manager and not from the stored account. Without a manager the
// request still goes out, with user id 0.
int QXCCDICommander::remoteWakeup(uint64_t deviceId) {
    QXPAppLog("remoteWakeup");
    auto m = manager();
    ccd::RemoteWakeupInput in;
    in.set_user_id(m ? m->accountUserId() : 0);
    in.set_device_to_wake(deviceId);
    return logOutcome(port_->RemoteWakeup(in), "End remoteWakeup --- PASS!", "End remoteWakeup --- FAIL!");
}
