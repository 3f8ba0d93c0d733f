// Sync state, sync subscriptions, sync settings and the Photrail folders.
#include <google/protobuf/text_format.h>
#include <sys/stat.h>

#include "base/QXPAppLog.h"
#include "cloud/QXCCDICommander.h"
#include "cloud_shared.h"
#include "foundation/NSFileManager.h"
#include "foundation/UTF8.h"

using qx_cloud::yesNo;
using qx_cloud::textFormat;

// ---------------------------------------------------------------------------------------
// Sync state

int QXCCDICommander::syncOnce() {
    ccd::SyncOnceInput in;
    ccd::SyncOnceOutput out;
    in.set_app_id(appId_);
    in.set_user_id(accountUserId());
    const int rc = port_->SyncOnce(in, out);
    if (rc != 0) {
        QXPAppLog("Fail to syncOnce! error code: %i", rc);
    } else {
        QXPAppLog("syncOnce success.");
    }
    return rc;
}

// Only turns the type into a dataset id; the null check on the summary and the query itself are
// left to the id variant.
int QXCCDICommander::getDatasetSyncSummary_forDatasetType(NSDictionary* summary, int datasetType) {
    QXPAppLog("getDatasetSyncSummary: %@ forDatasetType: %i", summary ? NSValueBox(*summary) : NSValueBox(),
              datasetType);
    return getDatasetSyncSummary_forDatasetId(summary, getDatasetIdByType(datasetType));
}

// Adds to the caller's dictionary without clearing it, so keys from an earlier call survive when
// the reply lacks those fields.
int QXCCDICommander::getDatasetSyncSummary_forDatasetId(NSDictionary* summary, uint64_t datasetId) {
    QXPAppLog("getDatasetSyncSummary: %@ forDatasetId: %llu", summary ? NSValueBox(*summary) : NSValueBox(),
              static_cast<unsigned long long>(datasetId));
    if (!summary) {
        QXPAppLog("syncSummary should not be nil!");
        return QX_ERROR_REQUIRED_MISSING;
    }
    ccd::GetSyncStateInput in;
    ccd::GetSyncStateOutput out;
    in.set_user_id(accountUserId());
    in.add_get_sync_states_for_datasets(datasetId);
    const int rc = port_->GetSyncState(in, out);
    // Success with no summary also ends here and returns 0, so a result of 0 does not promise that
    // any key was written.
    if (rc != 0 || out.dataset_sync_state_summary_size() == 0) {
        QXPAppLog("has no dataset_sync_state_summary");
        return rc;
    }
    QXPAppLog("has dataset_sync_state_summary: %i", out.dataset_sync_state_summary_size());
    // One dataset is asked for, so one summary is expected; if several came, they would share the
    // same keys and the last one holding a field would win.
    for (const auto& s : out.dataset_sync_state_summary()) {
        if (s.has_pending_files_upload()) {
            QXPAppLog("pending_files_upload: %u", s.pending_files_upload());
            summary->setObject_forKey(s.pending_files_upload(), "pending_files_upload");
        }
        if (s.has_pending_files_download()) {
            QXPAppLog("pending_files_download: %u", s.pending_files_download());
            summary->setObject_forKey(s.pending_files_download(), "pending_files_download");
        }
        if (s.has_status()) {
            QXPAppLog("status: %i", static_cast<int>(s.status()));
            summary->setObject_forKey(static_cast<unsigned>(s.status()), "status");
        }
        if (s.has_total_files_uploaded()) {
            QXPAppLog("total_files_uploaded: %u", s.total_files_uploaded());
            summary->setObject_forKey(s.total_files_uploaded(), "total_files_uploaded");
        }
        if (s.has_total_files_downloaded()) {
            QXPAppLog("total_files_downloaded: %u", s.total_files_downloaded());
            summary->setObject_forKey(s.total_files_downloaded(), "total_files_downloaded");
        }
    }
    return 0;
}

// The result is ambiguous at 0: it stands for a failed call, a reply without exactly one summary,
// a summary without a status, or a status whose value is 0. Callers that must tell these apart
// need getSyncSummary_ForFeature_withCache(), which returns the error code and sets the status key
// only when a status came.
int QXCCDICommander::getSyncStatusForFeature_withCache(int feature, bool withCache) {
    QXPAppLog("getSyncStatusForFeature:%i", feature);
    ccd::GetSyncStateInput in;
    ccd::GetSyncStateOutput out;
    in.set_user_id(accountUserId());
    in.add_get_sync_states_for_features(static_cast<ccd::SyncFeature_t>(feature));
    in.set_only_use_cache(withCache);
    const int rc = port_->GetSyncState(in, out);
    if (rc == 0 && out.feature_sync_state_summary_size() == 1 && out.feature_sync_state_summary(0).has_status()) {
        QXPAppLog("has_status: %s", textFormat(out.feature_sync_state_summary(0)));
        return static_cast<int>(out.feature_sync_state_summary(0).status());
    }
    QXPAppLog("has no sync status");
    return 0;
}

int QXCCDICommander::getSyncSummary_ForFeature_withCache(NSDictionary& summary, int feature, bool withCache) {
    QXPAppLog("getSyncSummary: %@ ForFeature: %i withCache: %@", NSValueBox(summary), feature, yesNo(withCache));
    // Cleared before the query, so after a failure the caller holds an empty dictionary and not
    // values from an earlier call. The log line above still shows the old content.
    summary = NSDictionary();
    ccd::GetSyncStateInput in;
    ccd::GetSyncStateOutput out;
    in.set_user_id(accountUserId());
    in.add_get_sync_states_for_features(static_cast<ccd::SyncFeature_t>(feature));
    in.set_only_use_cache(withCache);
    const int rc = port_->GetSyncState(in, out);
    // A reply with zero or several summaries leaves the dictionary empty while rc may still be 0,
    // so callers should look for the key and not rely on the code alone.
    if (rc == 0 && out.feature_sync_state_summary_size() == 1) {
        const auto& s = out.feature_sync_state_summary(0);
        if (s.has_status()) summary.setObject_forKey(static_cast<int>(s.status()), QXFieldFeatureSyncStatus);
        if (s.has_pending_files()) summary.setObject_forKey(static_cast<int>(s.pending_files()), "pendinf_files");
        if (s.has_failed_files()) summary.setObject_forKey(static_cast<int>(s.failed_files()), "failed_files");
    } else {
        QXPAppLog("has no sync status or size of summary is larger then one");
    }
    return rc;
}

// Copies the daemon's view of this device into the given object. Nothing in the object changes if
// the call fails. On success the two flags are always written, falling back to false, while the
// name and playlist path are replaced only when the reply carries them.
int QXCCDICommander::getSyncState_withCache(const QXDevicePtr& device, bool withCache) {
    QXPAppLog("getSyncState: %@ withCache: %@", device ? device->description() : std::string("(null)"),
              yesNo(withCache));
    if (!device) {
        QXPAppLog("'device' must not be nil.");
        return QX_ERROR_REQUIRED_MISSING;
    }
    ccd::GetSyncStateInput in;
    ccd::GetSyncStateOutput out;
    in.set_user_id(accountUserId());
    in.set_only_use_cache(withCache);
    in.set_get_device_name(true);
    in.set_get_is_camera_roll_upload_enabled(true);
    in.set_get_media_playlist_path(true);
    const int rc = port_->GetSyncState(in, out);
    if (rc != 0) {
        QXPAppLog("getSyncState Fail!! Error code: %i", rc);
        return rc;
    }
    QXPAppLog("getSyncState Pass!!");
    if (out.has_is_camera_roll_upload_enabled()) {
        QXPAppLog("has_is_camera_roll_upload_enabled: %i", out.is_camera_roll_upload_enabled() ? 1 : 0);
        device->isCameraRollUploadEnabled = out.is_camera_roll_upload_enabled();
    } else {
        QXPAppLog("No as_is_camera_roll_upload_enabled, use default value: %i", 0);
        device->isCameraRollUploadEnabled = false;
    }
    if (out.has_is_device_linked()) {
        QXPAppLog("has_is_device_linked: %i", out.is_device_linked() ? 1 : 0);
        device->isDeviceLinked = out.is_device_linked();
    } else {
        device->isDeviceLinked = false;
    }
    if (out.has_my_device_name()) {
        QXPAppLog("has_my_device_name: %s", out.my_device_name());
        device->deviceName = out.my_device_name();
    }
    if (out.has_media_playlist_path()) {
        QXPAppLog("has_media_playlist_path: %s", out.media_playlist_path());
        device->playlistPath = out.media_playlist_path();
        // The manager may be gone, so it is tested before use; it gets the same path as the
        // device, which keeps the two in step.
        if (auto m = manager()) m->setPlaylistPath(device->playlistPath);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Sync subscriptions

int QXCCDICommander::addSyncSubscription() {
    // Makes sure that a VISTEL_FI subscription with an acceptable folder exists. It lists the
    // current ones, lets checkVistelSyncSubscription() keep or delete the match, and subscribes
    // again if none was kept. A failed listing returns at once, since without the list an existing
    // subscription could not be recognised.
    ccd::ListSyncSubscriptionsInput in;
    ccd::ListSyncSubscriptionsOutput out;
    in.set_user_id(accountUserId());
    const int rc = logOutcome(port_->ListSyncSubscriptions(in, out), "End listSyncSubscriptions --- PASS!",
                              "End listSyncSubscriptions --- FAIL!");
    if (rc != 0) return rc;
    // False covers both cases that need a new subscription: none was found, or the one found was
    // just deleted.
    bool kept = false;
    for (const auto& detail : out.subs()) {
        // The presence test comes first because a protobuf getter returns a default value for an
        // unset field. Only the first match is checked.
        if (detail.dataset_details().has_datasettype() &&
            detail.dataset_details().datasettype() == vplex::vsDirectory::VISTEL_FI) {
            kept = checkVistelSyncSubscription(detail);
            break;
        }
    }
    const int t = serviceType();
    // For other service types nothing is added and the result is 0.
    if ((t == 1 || t == 2 || t == 3) && !kept) {
        return subscribeWithDataSetId_forType_andRootDir(vistelDatasetId(), ccd::SUBSCRIPTION_TYPE_NORMAL, nullptr);
    }
    return 0;
}

namespace {
// The subscription's folder as UTF-8 text, or nullopt when it is not valid UTF-8.
std::optional<std::string> rootOf(const ccd::SyncSubscriptionDetail& d) {
    // The path comes from the daemon, so its encoding is checked before it is compared with the
    // app's own paths.
    const std::string root = d.has_absolute_device_root() ? d.absolute_device_root() : "";
    if (!UTF8_IsValid(root)) return std::nullopt;
    return root;
}
}  // namespace

// True tells addSyncSubscription() to keep the subscription. A root that is not valid UTF-8 is
// also kept, because it cannot be judged; the two camera roll checks below delete in that case.
// False is returned after the delete request, whatever its outcome.
bool QXCCDICommander::checkVistelSyncSubscription(ccd::SyncSubscriptionDetail detail) {
    QXPAppLog("Found SyncSubscription (Vistel) datasetId: %llu",
              static_cast<unsigned long long>(detail.dataset_details().datasetid()));
    const auto root = rootOf(detail);
    // The folder must lie inside the app's home: a folder that merely contains the home's
    // path somewhere ("/elsewhere/<home>/x") or shares its first characters ("<home>x")
    // is some other app's.
    if (!root || QXPathIsInside(*root, NSHomeDirectory())) return true;
    QXPAppLog("The absolute_device_root is wrong, delete the existed sync subscription");
    deleteSyncSubscriptionWithDatasetId(detail.dataset_details().datasetid());
    return false;
}

// Returns 1 to keep and 0 after asking for deletion. The root must equal the upload folder
// exactly, as text, so even a trailing slash makes it a mismatch. Asking for the folder's path
// also creates the folder if it does not exist.
int QXCCDICommander::checkCrUploadSyncSubscription(ccd::SyncSubscriptionDetail detail) {
    QXPAppLog("Found SyncSubscription (CR Upload) datasetId: %llu",
              static_cast<unsigned long long>(detail.dataset_details().datasetid()));
    const auto root = rootOf(detail);
    if (root && *root == getPhotrailUploadPath()) return 1;
    QXPAppLog("The absolute_device_root is wrong, delete the existed sync subscription");
    deleteSyncSubscriptionWithDatasetId(detail.dataset_details().datasetid());
    return 0;
}

// Works as the upload check does, but against the download folder.
int QXCCDICommander::checkCameraRollSyncSubscription(ccd::SyncSubscriptionDetail detail) {
    QXPAppLog("Found SyncSubscription (CameraRoll) datasetId: %llu",
              static_cast<unsigned long long>(detail.dataset_details().datasetid()));
    const auto root = rootOf(detail);
    if (root && *root == getPhotrailDownloadPath()) return 1;
    QXPAppLog("The absolute_device_root is wrong, delete the existed sync subscription");
    deleteSyncSubscriptionWithDatasetId(detail.dataset_details().datasetid());
    return 0;
}

int QXCCDICommander::subscribeWithDataSetId_forType_andRootDir(uint64_t datasetId, int type, const char* rootDir) {
    ccd::AddSyncSubscriptionInput in;
    in.set_user_id(accountUserId());
    in.set_dataset_id(datasetId);
    // The type arrives as a plain int, and a protobuf enum field should hold only declared values,
    // so an unknown number becomes the normal type.
    in.set_subscription_type(ccd::SyncSubscriptionType_t_IsValid(type) ? static_cast<ccd::SyncSubscriptionType_t>(type)
                                                                       : ccd::SUBSCRIPTION_TYPE_NORMAL);
    // Null leaves the field unset, as addSyncSubscription() does; building a string from a null
    // pointer would be undefined behaviour.
    if (rootDir) in.set_device_root(rootDir);
    return logOutcome(port_->AddSyncSubscription(in), "End addSyncSubscription --- PASS!",
                      "End addSyncSubscription --- FAIL!");
}

int QXCCDICommander::deleteSyncSubscriptionWithDatasetId(uint64_t datasetId) {
    QXPAppLog("deleteSyncSubscriptionWithDatasetId: %llu", static_cast<unsigned long long>(datasetId));
    ccd::DeleteSyncSubscriptionsInput in;
    in.set_user_id(accountUserId());
    in.add_dataset_ids(datasetId);
    return logOutcome(port_->DeleteSyncSubscriptions(in), "End deleteSyncSubscription --- PASS!",
                      "End deleteSyncSubscription --- FAIL!");
}

// ---------------------------------------------------------------------------------------
// Photrail folders and sync settings

int QXCCDICommander::logOutcome(int rc, const char* passNote, const char* failNote, QXPLogSite where) {
    // Returns rc unchanged, so a port call can be wrapped in place. A null note silences that
    // outcome, which lets a caller log a richer message itself. The function and line come from
    // the given site, so the log points there and not to this helper.
    const char* function = where.function;
    const int line = where.line;
    if (rc == 0) {
        if (passNote) QXPAppLog_Write(function, line, passNote);
    } else if (failNote) {
        QXPAppLog_Write(function, line, NSString::stringWithFormat("%@ Error Code: %i", failNote, rc));
    }
    return rc;
}

// Fills in the user id for each settings change, so callers set only the fields they want changed.
// The reply is the caller's own object because setPhotrailPath() reads error fields from it
// afterwards.
int QXCCDICommander::updateSyncSettings(ccd::UpdateSyncSettingsInput& in, ccd::UpdateSyncSettingsOutput& out,
                                        const char* passNote, const char* failNote, QXPLogSite where) {
    in.set_user_id(accountUserId());
    return logOutcome(port_->UpdateSyncSettings(in, out), passNote, failNote, where);
}

std::string QXCCDICommander::photrailFolder(const char* name) const {
    const std::string path = NSString::stringByAppendingPathComponent(QXFilePathManager::getDocumentDirectory(), name);
    // Creates the folder on first use, open to its owner only. mkdir makes a single level, so the
    // document directory must already exist. The path is returned whether or not the creation
    // worked.
    if (!NSFileManager::defaultManager().fileExistsAtPath(path)) ::mkdir(path.c_str(), 0700);
    return path;
}

std::string QXCCDICommander::getPhotrailUploadPath() const { return photrailFolder("CR_UPLOAD"); }
// This is the folder registered with the daemon as the camera roll upload dir. Photos from the
// real upload folder are instead handed over one by one by triggerPhotrailUpload(), so the two
// paths must not be swapped.
std::string QXCCDICommander::getDummyPhotrailUploadPath() const { return photrailFolder("CR_DUMMY_UPLOAD"); }
std::string QXCCDICommander::getPhotrailDownloadPath() const { return photrailFolder("CR_DOWN"); }

// Brings the daemon's camera roll folders in line with the app's own two. It reads the registered
// dirs, removes those that are not the app's, then adds or removes the app's own in one request
// holding just the differences. Service types other than 1 are refused before anything is touched.
int QXCCDICommander::setPhotrailPath(bool enabled) {
    if (serviceType() != 1) return QX_ERROR_REQUIRED_MISSING;
    QXPAppLog("updateSyncSettings, setPhotrailPath");
    const std::string down = getPhotrailDownloadPath();
    const std::string dummy = getDummyPhotrailUploadPath();
    bool downFound = false;
    bool upFound = false;

    ccd::GetSyncStateInput sin;
    ccd::GetSyncStateOutput sout;
    sin.set_user_id(accountUserId());
    sin.set_get_camera_roll_upload_dirs(true);
    sin.set_get_camera_roll_download_dirs(true);
    const int src =
        logOutcome(port_->GetSyncState(sin, sout), "End getSyncState --- PASS!", "End getSyncState --- FAIL!");
    // If the state cannot be read, both found flags stay false: enabling then asks for both
    // folders, and disabling ends with 0 and no request.
    if (src == 0) {
        for (const auto& spec : sout.camera_roll_low_res_download_dirs()) {
            QXPAppLog("found camera roll download dir: %@", spec.dir());
            if (spec.dir() == down) {
                downFound = true;
                continue;
            }
            QXPAppLog("remove camera roll download dir: %@", spec.dir());
            ccd::UpdateSyncSettingsInput in;
            ccd::UpdateSyncSettingsOutput out;
            // The download removal is a single-valued field, so each foreign dir needs its own
            // request. A failed removal is logged and the loop goes on; it does not affect the
            // returned code.
            in.set_remove_camera_roll_low_res_download_dir(spec.dir());
            updateSyncSettings(in, out, nullptr, "End remove camera roll download dir --- FAIL!");
        }
        for (const auto& dir : sout.camera_roll_upload_dirs()) {
            QXPAppLog("found camera roll upload dir: %@", dir);
            if (dir == dummy) {
                upFound = true;
                continue;
            }
            QXPAppLog("remove camera roll upload dir: %@", dir);
            ccd::UpdateSyncSettingsInput in;
            ccd::UpdateSyncSettingsOutput out;
            in.add_remove_camera_roll_upload_dirs(dir);
            updateSyncSettings(in, out, nullptr, "End remove camera roll upload dir --- FAIL!");
        }
    }
    // Nothing is sent when the wanted state already holds. With enabled true, upFound true and
    // downFound false, neither test returns and the request below adds only the download folder.
    if (enabled && upFound && downFound) return 0;
    if (!enabled && !downFound && !upFound) return 0;

    ccd::UpdateSyncSettingsInput in;
    ccd::UpdateSyncSettingsOutput out;
    if (enabled) {
        if (!downFound) {
            auto* spec = in.mutable_add_camera_roll_low_res_download_dir();
            spec->set_dir(down);
            spec->set_max_files(1000);
        }
        // The doubled "add" is right: protobuf puts add_ before the name of a repeated field,
        // which here is add_camera_roll_upload_dirs.
        if (!upFound) in.add_add_camera_roll_upload_dirs(dummy);
    } else {
        if (downFound) in.set_remove_camera_roll_low_res_download_dir(down);
        if (upFound) in.add_remove_camera_roll_upload_dirs(dummy);
    }
    // The refusal names the folders' own errors as well, so it is logged here.
    const int rc = updateSyncSettings(in, out, "updateSyncSettings, setPhotrailPath --- PASS!", nullptr);
    if (rc != 0) {
        QXPAppLog("End updateSyncSettings, setPhotrailPath--- FAIL! Error Code: %i, add error: %i, remove error: %i", rc,
                  out.add_camera_roll_low_res_download_dir_err(), out.remove_camera_roll_low_res_download_dir_err());
    }
    return rc;
}

int QXCCDICommander::setPhotrailEnabled(bool enabled) {
    if (serviceType() != 1) return QX_ERROR_REQUIRED_MISSING;
    // The folders are settled before the switch is changed. Their result is not passed on; the
    // caller hears only the outcome of the switch.
    setPhotrailPath(enabled);
    ccd::UpdateSyncSettingsInput in;
    ccd::UpdateSyncSettingsOutput out;
    in.set_enable_camera_roll(enabled);
    return updateSyncSettings(in, out, "updateSyncSettings, setPhotrailEnabled --- PASS!",
                              "End updateSyncSettings, setPhotrailEnabled --- FAIL!");
}

// Has no service type check and leaves foreign dirs alone, unlike setPhotrailEnabled(). Enabling
// sends the switch and the folder in one request; disabling turns the switch off and leaves the
// folder registered.
int QXCCDICommander::setCameraUploadEnabled(bool enabled) {
    QXPAppLog("updateSyncSettings, set camera roll enabled:%d", enabled ? 1 : 0);
    ccd::UpdateSyncSettingsInput in;
    ccd::UpdateSyncSettingsOutput out;
    in.set_enable_camera_roll(enabled);
    if (enabled) in.add_add_camera_roll_upload_dirs(getDummyPhotrailUploadPath());
    return updateSyncSettings(in, out, "End updateSyncSettings --- PASS!", "End updateSyncSettings --- FAIL!");
}

int QXCCDICommander::triggerPhotrailUpload() {
    QXPAppLog("triggerPhotrailUpload");
    const auto names = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(getPhotrailUploadPath(), nullptr);
    NSArray listed;
    if (names) {
        // This copy serves only the log line; the sending loop below walks the original names.
        for (const auto& n : *names) listed.emplace_back(n);
    }
    QXPAppLog("pictures to upload: %@", names ? NSValueBox(listed) : NSValueBox());
    // A folder that cannot be listed counts as nothing to send and gives 0, the same as an empty
    // one.
    if (!names) return 0;
    // Every file is handed over; the first refusal is what the caller hears, so that the
    // uploader keeps a photo the daemon did not take even when a later one went through.
    int first = 0;
    for (const auto& name : *names) {
        const int rc = sendFileToPhotrail(NSString::stringWithFormat("%@/%@", getPhotrailUploadPath(), name));
        // Results of 0, -5, 0, -7 give -5: later successes do not clear it and later failures do
        // not replace it.
        if (rc != 0 && first == 0) first = rc;
    }
    return first;
}

// Handing over a file is a settings update with one field set, so it takes one request per file.
// The path must be complete, as triggerPhotrailUpload() builds it; the file itself is not removed
// here.
int QXCCDICommander::sendFileToPhotrail(const std::string& path) {
    QXPAppLog("sendFileToPhotrail: %@", path);
    ccd::UpdateSyncSettingsInput in;
    ccd::UpdateSyncSettingsOutput out;
    in.set_send_file_to_camera_roll(path);
    return updateSyncSettings(in, out, "End updateSyncSettings --- PASS!", "End updateSyncSettings --- FAIL!");
}

// Empties the upload folder but keeps the folder itself. The result is 0 on each path, including a
// failed listing or removal, so it cannot be used to confirm that the folder is empty.
int QXCCDICommander::clearCrUploadFolder() {
    QXPAppLog("clearCrUploadFolder");
    const std::string folder = getPhotrailUploadPath();
    if (folder.empty()) {
        QXPAppLog("End clearCrUploadFolder --- FAIL! Cannot find the CrUploadPath");
        return 0;
    }
    const auto names = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(folder, nullptr);
    if (!names) return 0;
    // The names were collected beforehand, so removing entries does not disturb the loop, and one
    // that cannot be removed does not stop the rest.
    for (const auto& name : *names) {
        QXPAppLog("Remove file: %@", name);
        NSFileManager::defaultManager().removeItemAtPath_error(NSString::stringByAppendingPathComponent(folder, name),
                                                               nullptr);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Helpers

bool QXPathIsInside(const std::string& path, const std::string& home) {
    // Compares text only and looks nothing up on disk. Trailing slashes are dropped first, so
    // "/home/app//" becomes "/home/app"; the size test keeps a lone "/" from being stripped to
    // nothing.
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    // Without this an empty home would match every absolute path, since the prefix test passes on
    // zero characters and path[0] is a slash.
    if (h.empty()) return false;
    if (path == h) return true;
    // Root needs its own rule: the general test below would want a second slash at index 1 and so
    // reject "/a".
    if (h == "/") return !path.empty() && path[0] == '/';
    // The character after the prefix must be a slash. With home "/home/app", 9 characters long,
    // "/home/app/x" has a slash at index 9 and is inside, while "/home/appx" has an "x" there and
    // is not. The size test comes first so that index exists.
    return path.size() > h.size() && path.compare(0, h.size(), h) == 0 && path[h.size()] == '/';
}
