// CCDI operation through which the app changes the signed-in user's sync settings. The
// directory-service calls come first without the cache lock; every stored change then
// happens under one write hold and is persisted; the follow-up work that must not run
// under that hold (power mode, thumbnail migration and thumbnail sync changes) takes the
// lock again afterwards, step by step. Each change reports its own code.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "DocSyncDown.hpp"
#include "DocTarnwell.hpp"
#include "Photrail.hpp"
#include "SyncDown.hpp"
#include "SyncFeatureMgr.hpp"
#include "SyncUp.hpp"
#include "cache.hpp"
#include "cache_monitor.hpp"
#include "cache_power.hpp"
#include "cache_session.hpp"
#include "cache_sync.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "ccd_storage.hpp"
#include "ccdi.hpp"
#include "ccdi_log.hpp"
#include "ccdi_sync_util.hpp"
#include "file_utils.h"
#include "log.h"
#include "mca.hpp"
#include "query.hpp"
#include "vpl_fs.h"

namespace {

// Called by run() between the service calls and the write hold, with no cache lock taken by run().
// It is atomic because a test may set it while another thread is running an update.
std::atomic<void (*)()> s_beforeWriteHook{nullptr};

// The three thumbnail types that a folder migration stops. The same three are spelled out in
// thumbName, enableThumbSync and disableThumbSync, so a further type has to be added in all of
// these places.
constexpr ccd::SyncFeature_t kThumbFeatures[] = {ccd::SYNC_FEATURE_PHOTO_THUMBNAILS, ccd::SYNC_FEATURE_MUSIC_THUMBNAILS,
                                                 ccd::SYNC_FEATURE_VIDEO_THUMBNAILS};

// Short names for log lines only. It takes an int because the disabled types are handled as plain
// ints and may hold other values.
const char* thumbName(int feature) {
    switch (feature) {
    case ccd::SYNC_FEATURE_PHOTO_THUMBNAILS: return "ph_thumb";
    case ccd::SYNC_FEATURE_MUSIC_THUMBNAILS: return "mu_thumb";
    case ccd::SYNC_FEATURE_VIDEO_THUMBNAILS: return "vi_thumb";
    }
    return "unknown";
}

// Counts the changes of one request and the failed ones.
class ChangeTally {
public:
    // A change that was present, with the code put into its error field.
    void processed(int code) {
        // Successful changes are counted too, since the number of parts decides what result()
        // returns.
        n_++;
        if (code != 0) failed_++;
        lone_ = code;
    }
    // A failed request part that changes nothing (a thumbnail type list without the
    // switch): counted as failed, and as the lone request part when it is alone.
    void refused(int code) {
        refused_++;
        failed_++;
        lone_ = code;
    }
    bool any() const { return n_ > 0; }
    // The failed count when more than one part was present and one failed, else the
    // lone part's code, else 0.
    int result() const {
        // For example, three changes with one failure give 1, the count, whereas a single failed
        // change gives its own error code. A lone refused part also gives its code, as parts is
        // then 0 + 1.
        const int parts = n_ + refused_;
        if (parts > 1) return failed_ > 0 ? failed_ : 0;
        return parts == 1 ? lone_ : 0;
    }

private:
    // Changes that were present in the request, whether they succeeded or failed.
    int n_ = 0;
    int refused_ = 0;
    int failed_ = 0;
    // Code of the latest part; it means something only when exactly one part was counted.
    int lone_ = 0;
};

// What the operation must do once the write hold is released.
struct FollowUp {
    // Raised only when a switch really changed its value, so a repeated request does not recompute
    // the power mode.
    bool powerMode = false;
    // A migration record was stored and the copying has yet to be started.
    bool resumeMigration = false;
    bool disableThumbs = false;
    bool reenableThumbs = false;
};

// Writes *rc only on failure, so a caller's earlier value survives success. The text in `what`
// names the request part in the log.
bool isDirectory(const std::string& path, const char* what, int* rc) {
    VPLFS_stat_t st{};
    const int statRc = VPLFS_Stat(path.c_str(), &st);
    if (statRc != 0) {
        LOG_ERROR("%s %s statErr:%d", what, path.c_str(), statRc);
        *rc = statRc;
        return false;
    }
    if (st.type != VPLFS_TYPE_DIR) {
        LOG_ERROR("%s %s not a directory:%d", what, path.c_str(), st.type);
        *rc = CCD_ERROR_DIR_NOT_FOUND;
        return false;
    }
    return true;
}

// Creates the folder with every missing level; the failure's code, logged.
int createFolder(const std::string& path) {
    const int rc = Util_CreatePathEx(path.c_str(), true, true);
    if (rc != 0) LOG_ERROR("Could not create path:%s", path.c_str());
    return rc;
}

// Resolves what can be resolved of a folder path, so that "..", "." and links cannot
// hide that one folder lies inside another.
std::filesystem::path resolvedFolder(const std::string& path) {
    // The error-code form reports a failure instead of throwing. In that case the path is only
    // tidied as text: "/a/b/../c" becomes "/a/c", but links stay unresolved.
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
    if (ec) p = std::filesystem::path(path).lexically_normal();
    std::string s = Util_CleanPath(p.string());
    // An empty cleaned path is taken as the root, so that isWithin then finds every absolute path
    // inside it.
    return std::filesystem::path(s.empty() ? "/" : s);
}

// True when `inner` is `outer` or lies inside it.
bool isWithin(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    // Compares whole path components, not characters: "/data/mm2" does not lie within "/data/mm",
    // although the text begins the same. An inner path that runs out first is the shorter one and
    // so lies outside.
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

// Carries one request through its phases. The object is made for a single run(), as the tally and
// the follow-up flags only build up, and it refers to the request and response, which must outlive
// it.
class SyncSettingsUpdate {
public:
    SyncSettingsUpdate(const ccd::UpdateSyncSettingsInput& in, ccd::UpdateSyncSettingsOutput& out)
        : in_(in), out_(out) {}

    int run();

private:
    bool needsUserChanges() const;
    void applyWithoutUser(int code);
    void applyUnderWriteLock(CachePlayer& user);
    int enableCameraRoll(CachePlayer& user);
    int setSwitch(bool value, bool current, void (CachePlayer::*setter)(bool), CachePlayer& user);
    int removeUploadDirs(CachePlayer& user);
    int addUploadDirs(CachePlayer& user);
    int triggerUploadDir(CachePlayer& user);
    int addDownloadDir(CachePlayer& user, bool fullRes);
    int removeDownloadDir(CachePlayer& user, bool fullRes);
    int configureNotes(CachePlayer& user);
    int enableDeprecatedNotes(CachePlayer& user);
    int enableCloudDoc(CachePlayer& user);
    int migrateThumbs(CachePlayer& user);
    int enableThumbSync(CachePlayer& user);
    void disableThumbSync();
    void reenableThumbSync();
    uint64_t photrailDatasetId(const CachePlayer& user) const;

    const ccd::UpdateSyncSettingsInput& in_;
    ccd::UpdateSyncSettingsOutput& out_;
    // Shared by all phases that apply changes; its result becomes the result of the operation
    // unless a follow-up or the stored record fails.
    ChangeTally tally_;
    FollowUp follow_;
    uint64_t userId_ = 0;
    // Names the sign-in found at the start. The user is looked up by it again under each later
    // hold, because a pointer to the user must not be kept once a lock is released.
    uint32_t activationId_ = 0;
    // Result of preparing the notes dataset in phase 1, kept until configureNotes can report it
    // under the write hold.
    int notesDatasetRc_ = 0;
};

// Has to name every part that applyUnderWriteLock and applyWithoutUser handle: a part left out
// here would be skipped without an error when it is requested alone. The device name and the
// network switch are absent because phase 1 deals with them.
bool SyncSettingsUpdate::needsUserChanges() const {
    return in_.has_enable_camera_roll() || in_.has_set_max_download_rate_bytes_sec() ||
           in_.has_set_max_upload_rate_bytes_sec() || in_.has_background_data() || in_.has_auto_sync() ||
           in_.has_mobile_network_data() || in_.remove_camera_roll_upload_dirs_size() > 0 ||
           in_.add_camera_roll_upload_dirs_size() > 0 || in_.has_trigger_camera_roll_upload_dir() ||
           in_.has_add_camera_roll_full_res_download_dir() || in_.has_remove_camera_roll_full_res_download_dir() ||
           in_.has_add_camera_roll_low_res_download_dir() || in_.has_remove_camera_roll_low_res_download_dir() ||
           in_.has_send_file_to_camera_roll() || in_.has_configure_notes_sync() || in_.has_enable_notes_sync() ||
           in_.has_enable_clouddoc_sync() || in_.has_migrate_mm_thumb_download_path() ||
           in_.has_enable_mm_thumb_sync() || in_.enable_mm_thumb_sync_types_size() > 0;
}

// Returns an error at once when the user or the session cannot be found, with no error field set.
// After that, a failed change does not stop the others; each one puts its code into its own field.
int SyncSettingsUpdate::run() {
    int rc = Cache_GetActivationIdForSyncUser(&activationId_, true, in_.user_id());
    if (rc != 0) {
        LOG_ERROR("Could not get activationId for user:%" PRIu64, in_.user_id());
        return rc;
    }
    userId_ = in_.user_id();
    ccd::UserSession session;
    rc = Cache_GetSessionByActivationId(activationId_, &session);
    if (rc != 0) {
        LOG_ERROR("Could not get session for user:%" PRIu64 " activationId:%d", userId_, activationId_);
        return rc;
    }

    // Phase 1: calls to the directory service and the daemon-wide switch, no hold.
    if (in_.has_set_my_device_name()) {
        vplex::vsDirectory::SetDeviceNameOutput nameOut;
        const int code = Query_SetDeviceName(userId_, Query_SessionInfo(session), in_.set_my_device_name(), &nameOut);
        if (code != 0) {
            LOG_ERROR("Query_SetDeviceName(user=%" PRIu64 ") failed: %d", userId_, code);
        } else {
            LOG_DEBUG("CacheMonitor_MarkLinkedDevicesDirty");
            CacheMonitor_MarkDirty(userId_, CachedUserDataFlags::DEVICES);
        }
        out_.set_set_my_device_name_err(code);
        tally_.processed(code);
    }
    if (in_.has_enable_network_activity()) {
        LOG_ERROR("Deprecated enable_network_activity:%d call will continue to work, but please stop using it soon.",
                  in_.enable_network_activity() ? 1 : 0);
        bool current = false;
        Cache_GetDeprecatedNetworkEnable(&current);
        // Setting the value that is already in force counts as a successful change but asks for no
        // new power mode.
        if (current != in_.enable_network_activity()) {
            Cache_SetDeprecatedNetworkEnable(in_.enable_network_activity());
            follow_.powerMode = true;
        }
        out_.set_enable_network_activity_err(0);
        tally_.processed(0);
    }
    // Done here because the dataset may have to be created, which must not happen under the write
    // hold. A failure does not end the run; configureNotes returns it later.
    if (in_.has_configure_notes_sync() && in_.configure_notes_sync().enable_sync_feature()) {
        notesDatasetRc_ = Cache_CreateNotesDatasetIfNeeded(activationId_);
    }

    // Phase 2: every stored change under one write hold.
    if (void (*hook)() = s_beforeWriteHook.load()) hook();
    int writeRc = 0;
    // A request that only renames the device or sets the network switch takes no write lock and
    // stores no record.
    if (needsUserChanges()) {
        CacheAutoLock lock;
        // The lock lives only in this block, so it is released before the follow-up work takes its
        // own.
        int lockRc = lock.LockForWrite();
        CachePlayer* user = nullptr;
        if (lockRc != 0) {
            LOG_ERROR("Failed to obtain lock");
        } else {
            // Looked up afresh, since the user may have signed out while the service calls were
            // running without a lock.
            user = cache_getUserByActivationId(activationId_);
            if (user == nullptr) {
                LOG_ERROR("Could not get session for user:%" PRIu64, userId_);
                lockRc = CCD_ERROR_NOT_SIGNED_IN;
            }
        }
        // Covers both a failed lock and a missing user; lockRc says which of the two it was.
        if (user == nullptr) {
            applyWithoutUser(lockRc);
        } else {
            applyUnderWriteLock(*user);
            // Written even when some changes failed, because others in the same request may have
            // altered the record.
            writeRc = writeCachedData(*user);
            if (writeRc != 0) LOG_ERROR("writeCachedData:%d", writeRc);
        }
    }

    // Phase 3: follow-up work, each step under its own hold.
    int result = tally_.result();
    if (follow_.powerMode) {
        const int prc = Cache_UpdatePowerMode(activationId_);
        if (prc != 0) {
            LOG_ERROR("Unable to updatePowerMode:%d, activationId:%d", prc, activationId_);
            result = prc;
        }
    }
    // Changes whose record could not be stored (a full disk) would be gone at the next
    // start: they are not reported as done, so that the caller asks again, and a request
    // made again stores the record.
    if (writeRc != 0 && result == 0) result = writeRc;
    // Problems in this step are logged and do not change the result; the migration record has been
    // set by then.
    if (follow_.resumeMigration) {
        CacheAutoLock lock;
        if (lock.LockForRead() == 0) {
            const int mrc = McaThumbResumeMigrate(McaThumbGetMigrate(), activationId_);
            if (mrc != 0) LOG_ERROR("McaThumbResumeMigrate(%d):%d", activationId_, mrc);
        }
    }
    // At most one of these two runs for a request, as enableThumbSync raises one flag or the
    // other.
    if (follow_.disableThumbs) disableThumbSync();
    if (follow_.reenableThumbs) reenableThumbSync();
    return result;
}

// The user (or the lock) is missing: every change that needs the user is refused with
// that code, the camera-roll switch included, so that none is reported as applied.
void SyncSettingsUpdate::applyWithoutUser(int code) {
    auto refuse = [&](bool present, void (ccd::UpdateSyncSettingsOutput::*set)(int32_t)) {
        if (!present) return;
        (out_.*set)(code);
        tally_.processed(code);
    };
    using O = ccd::UpdateSyncSettingsOutput;
    refuse(in_.has_enable_camera_roll(), &O::set_enable_camera_roll_err);
    // The rate limits get the same answer as with a user present, since that answer does not
    // depend on the user.
    if (in_.has_set_max_download_rate_bytes_sec()) {
        out_.set_set_max_download_rate_err(CCD_ERROR_NOT_SUPPORTED);
        tally_.processed(CCD_ERROR_NOT_SUPPORTED);
    }
    if (in_.has_set_max_upload_rate_bytes_sec()) {
        out_.set_set_max_upload_rate_err(CCD_ERROR_NOT_SUPPORTED);
        tally_.processed(CCD_ERROR_NOT_SUPPORTED);
    }
    refuse(in_.has_background_data(), &O::set_background_data_err);
    refuse(in_.has_auto_sync(), &O::set_auto_sync_err);
    refuse(in_.has_mobile_network_data(), &O::set_mobile_network_data_err);
    refuse(in_.remove_camera_roll_upload_dirs_size() > 0, &O::set_remove_camera_roll_upload_dirs_err);
    refuse(in_.add_camera_roll_upload_dirs_size() > 0, &O::set_add_camera_roll_upload_dirs_err);
    refuse(in_.has_trigger_camera_roll_upload_dir(), &O::set_trigger_camera_roll_upload_dir_err);
    refuse(in_.has_add_camera_roll_full_res_download_dir(), &O::set_add_camera_roll_full_res_download_dir_err);
    refuse(in_.has_remove_camera_roll_full_res_download_dir(), &O::set_remove_camera_roll_full_res_download_dir_err);
    refuse(in_.has_add_camera_roll_low_res_download_dir(), &O::set_add_camera_roll_low_res_download_dir_err);
    refuse(in_.has_remove_camera_roll_low_res_download_dir(), &O::set_remove_camera_roll_low_res_download_dir_err);
    refuse(in_.has_send_file_to_camera_roll(), &O::set_send_file_to_camera_roll_err);
    refuse(in_.has_configure_notes_sync(), &O::set_configure_notes_sync_err);
    refuse(in_.has_enable_notes_sync(), &O::set_enable_notes_sync_err);
    refuse(in_.has_enable_clouddoc_sync(), &O::set_enable_clouddoc_sync_err);
    refuse(in_.has_migrate_mm_thumb_download_path(), &O::set_migrate_mm_thumb_download_path_err);
    if (in_.has_enable_mm_thumb_sync()) {
        out_.set_enable_mm_thumb_sync_err(code);
        tally_.processed(code);
    } else if (in_.enable_mm_thumb_sync_types_size() > 0) {
        LOG_ERROR("Specified thumb sync type list without enable or disable request");
        out_.set_enable_mm_thumb_sync_err(CCD_ERROR_PARAMETER);
        tally_.refused(CCD_ERROR_PARAMETER);
    }
}

// Applies the requested parts one after another in a fixed order. Upload folders are removed
// before new ones are added, so a folder named in both lists ends up registered again.
void SyncSettingsUpdate::applyUnderWriteLock(CachePlayer& user) {
    // Runs a change only if its part is present, then puts the code into the matching error field
    // and counts it. Sending each part through this keeps the fields and the tally in agreement.
    auto apply = [&](bool present, void (ccd::UpdateSyncSettingsOutput::*set)(int32_t), auto&& change) {
        if (!present) return;
        const int code = change();
        (out_.*set)(code);
        tally_.processed(code);
    };
    using O = ccd::UpdateSyncSettingsOutput;
    const ccd::CachedUserDetails& d = user.details();
    apply(in_.has_enable_camera_roll(), &O::set_enable_camera_roll_err, [&] { return enableCameraRoll(user); });
    // No bandwidth limits on this platform.
    apply(in_.has_set_max_download_rate_bytes_sec(), &O::set_set_max_download_rate_err,
          [] { return CCD_ERROR_NOT_SUPPORTED; });
    apply(in_.has_set_max_upload_rate_bytes_sec(), &O::set_set_max_upload_rate_err,
          [] { return CCD_ERROR_NOT_SUPPORTED; });
    // The record stores the opposite, "disabled", so it is negated for the comparison. With
    // disable_background_data false the current value is true, and a request for true changes
    // nothing.
    apply(in_.has_background_data(), &O::set_background_data_err, [&] {
        return setSwitch(in_.background_data(), !d.disable_background_data(), &CachePlayer::set_background_data, user);
    });
    apply(in_.has_auto_sync(), &O::set_auto_sync_err, [&] {
        return setSwitch(in_.auto_sync(), !d.disable_auto_sync(), &CachePlayer::set_auto_sync, user);
    });
    apply(in_.has_mobile_network_data(), &O::set_mobile_network_data_err, [&] {
        return setSwitch(in_.mobile_network_data(), !d.disable_mobile_network_data(),
                         &CachePlayer::set_mobile_network_data, user);
    });
    apply(in_.remove_camera_roll_upload_dirs_size() > 0, &O::set_remove_camera_roll_upload_dirs_err,
          [&] { return removeUploadDirs(user); });
    apply(in_.add_camera_roll_upload_dirs_size() > 0, &O::set_add_camera_roll_upload_dirs_err,
          [&] { return addUploadDirs(user); });
    apply(in_.has_trigger_camera_roll_upload_dir(), &O::set_trigger_camera_roll_upload_dir_err,
          [&] { return triggerUploadDir(user); });
    apply(in_.has_add_camera_roll_full_res_download_dir(), &O::set_add_camera_roll_full_res_download_dir_err,
          [&] { return addDownloadDir(user, true); });
    apply(in_.has_remove_camera_roll_full_res_download_dir(), &O::set_remove_camera_roll_full_res_download_dir_err,
          [&] { return removeDownloadDir(user, true); });
    apply(in_.has_add_camera_roll_low_res_download_dir(), &O::set_add_camera_roll_low_res_download_dir_err,
          [&] { return addDownloadDir(user, false); });
    apply(in_.has_remove_camera_roll_low_res_download_dir(), &O::set_remove_camera_roll_low_res_download_dir_err,
          [&] { return removeDownloadDir(user, false); });
    // The path is cleaned before it is handed over; on failure both forms are logged, so a
    // difference made by the cleaning can be seen.
    apply(in_.has_send_file_to_camera_roll(), &O::set_send_file_to_camera_roll_err, [&] {
        const std::string cleaned = Util_CleanPath(in_.send_file_to_camera_roll());
        const int rc = Photrail_SendToCameraRoll(userId_, cleaned);
        if (rc != 0) {
            LOG_ERROR("Photrail_SendToCameraRoll:%d, path(%s), cleanedPath(%s)", rc,
                      in_.send_file_to_camera_roll().c_str(), cleaned.c_str());
        }
        return rc;
    });
    apply(in_.has_configure_notes_sync(), &O::set_configure_notes_sync_err, [&] { return configureNotes(user); });
    apply(in_.has_enable_notes_sync(), &O::set_enable_notes_sync_err, [&] { return enableDeprecatedNotes(user); });
    apply(in_.has_enable_clouddoc_sync(), &O::set_enable_clouddoc_sync_err, [&] { return enableCloudDoc(user); });
    apply(in_.has_migrate_mm_thumb_download_path(), &O::set_migrate_mm_thumb_download_path_err,
          [&] { return migrateThumbs(user); });
    if (in_.has_enable_mm_thumb_sync()) {
        const int code = enableThumbSync(user);
        out_.set_enable_mm_thumb_sync_err(code);
        tally_.processed(code);
    } else if (in_.enable_mm_thumb_sync_types_size() > 0) {
        LOG_ERROR("Specified thumb sync type list without enable or disable request");
        out_.set_enable_mm_thumb_sync_err(CCD_ERROR_PARAMETER);
        tally_.refused(CCD_ERROR_PARAMETER);
    }
}

// Returns 0 when the user has no such dataset. Callers test for 0 before they touch any jobs, so a
// missing dataset only skips that step.
uint64_t SyncSettingsUpdate::photrailDatasetId(const CachePlayer& user) const {
    const vplex::vsDirectory::DatasetDetail* d = ccdi_findPhotrailDataset(user);
    return d == nullptr ? 0 : d->datasetid();
}

// Switches the watcher first and records the wish only where it is needed. Any error other than
// "not initialised" leaves both the record and the queued uploads alone.
int SyncSettingsUpdate::enableCameraRoll(CachePlayer& user) {
    const bool value = in_.enable_camera_roll();
    const int rc = Photrail_Enable(value);
    if (rc == 0) {
        // The running watcher has taken the value, so nothing is left for a later start to apply.
        user.set_enable_camera_roll_trigger(false);
    } else if (rc == CCD_ERROR_NOT_INIT) {
        // The watcher starts in this state when it comes up.
        user.set_enable_camera_roll_trigger(value);
    } else {
        LOG_ERROR("Photrail_Enable:%d", rc);
        return rc;
    }
    // Switching off also drops the uploads already queued for the photo dataset.
    if (!value) {
        const uint64_t dataset = photrailDatasetId(user);
        if (dataset != 0) SyncUp_RemoveJobsByDataset(dataset);
    }
    return 0;
}

// Stores the value and asks for a new power mode only when it differs from the current one. The
// power mode is worked out later in run(), after the write hold.
int SyncSettingsUpdate::setSwitch(bool value, bool current, void (CachePlayer::*setter)(bool), CachePlayer& user) {
    if (value != current) {
        (user.*setter)(value);
        follow_.powerMode = true;
    }
    return 0;
}

// Handles each path by itself: a failure is noted and the next path is still tried. The code
// returned is that of the last failure, so with the codes 0, -5, 0 the result is -5.
int SyncSettingsUpdate::removeUploadDirs(CachePlayer& user) {
    const uint64_t dataset = photrailDatasetId(user);
    if (dataset == 0) LOG_ERROR("failed to find Photrail dataset");
    int last = 0;
    for (const std::string& path : in_.remove_camera_roll_upload_dirs()) {
        const std::string cleaned = Util_CleanPath(path);
        int32_t index = -1;
        // Removes the folder from the record and yields its index, which the watcher call below
        // needs.
        const int rc = user.remove_camera_upload_dir(cleaned, &index);
        if (rc != 0) {
            LOG_ERROR("remove_camera_upload_dir:%s, %d", cleaned.c_str(), rc);
            last = rc;
            continue;
        }
        // Only a warning, as the folder is already gone from the record at this point.
        const int prc = Photrail_RemoveMonitorDir(index);
        if (prc != 0) LOG_WARN("photrail remove:%d, %s, %d", index, cleaned.c_str(), prc);
        // Drops just the queued uploads whose source lies under this folder; those of other
        // folders remain.
        if (dataset != 0) SyncUp_RemoveJobsByDatasetSourcePathPrefix(dataset, cleaned);
    }
    return last;
}

// Creates, checks, records and then watches each folder in turn. As with removal, one bad path
// does not stop the rest, and the last failure is returned.
int SyncSettingsUpdate::addUploadDirs(CachePlayer& user) {
    int last = 0;
    for (const std::string& path : in_.add_camera_roll_upload_dirs()) {
        const std::string cleaned = Util_CleanPath(path);
        int rc = createFolder(cleaned);
        if (rc != 0) {
            last = rc;
            continue;
        }
        // Checked after the creation, so that only an existing directory gets into the record.
        if (!isDirectory(cleaned, "add_camera_roll_dir", &rc)) {
            last = rc;
            continue;
        }
        int32_t index = -1;
        rc = user.add_camera_upload_dir(cleaned, &index);
        // Adding a known folder again is no failure and leaves the result as it was; the watcher
        // is not told a second time.
        if (rc == CCD_ERROR_ALREADY) {
            LOG_WARN("cameraUploadDir %s has already been added", cleaned.c_str());
            continue;
        }
        if (rc != 0) {
            LOG_ERROR("add_camera_upload_dir:%s, %d", cleaned.c_str(), rc);
            last = rc;
            continue;
        }
        rc = Photrail_AddMonitorDir(cleaned, index, true);
        if (rc == 0) {
            // The mark is cleared only once the watcher has accepted the folder. If the watcher is
            // not up yet, the mark stays in the record.
            user.clear_camera_upload_never_init(cleaned);
        } else if (rc != CCD_ERROR_NOT_INIT) {
            LOG_ERROR("Photrail_AddMonitorDir0:%d, %s", rc, cleaned.c_str());
        }
    }
    return last;
}

// Turns the path into the index under which the folder was recorded, because the full sync is
// asked for by index. A folder that was not added before is refused.
int SyncSettingsUpdate::triggerUploadDir(CachePlayer& user) {
    const std::string cleaned = Util_CleanPath(in_.trigger_camera_roll_upload_dir());
    int32_t index = -1;
    bool neverInit = false;
    int rc = user.get_camera_upload_dir(cleaned, &index, &neverInit);
    if (rc != 0) {
        LOG_ERROR("The dir has not been added:%s, %d", cleaned.c_str(), rc);
        return rc;
    }
    rc = Photrail_PerformFullSyncDir(userId_, index);
    if (rc != 0) LOG_ERROR("Photrail_PerformFullSyncDir:%d", rc);
    return rc;
}

// Keeps at most one download folder per resolution. Depending on what is stored it adds the
// folder, updates the limits of the same folder, or refuses a different one.
int SyncSettingsUpdate::addDownloadDir(CachePlayer& user, bool fullRes) {
    const ccd::CameraRollDownloadDirSpec& spec =
        fullRes ? in_.add_camera_roll_full_res_download_dir() : in_.add_camera_roll_low_res_download_dir();
    const char* what = fullRes ? "add_camera_roll_full_res_download_dir" : "add_camera_roll_low_res_download_dir";
    const std::string cleaned = Util_CleanPath(spec.dir());
    // Creation may fail although the folder is there, so the directory check below decides whether
    // to go on. This code is then returned at the end, also when the settings were stored.
    const int fallback = createFolder(cleaned);
    int rc = 0;
    if (!isDirectory(cleaned, what, &rc)) return rc;
    // A value of 100 is accepted and 101 is refused, before the stored record is read or changed.
    if (spec.preserve_free_disk_percentage() > 100) {
        LOG_ERROR(fullRes ? "preserve_free_disk_percentage() is not within 100: %d"
                          : "preserve_free_disk_percentage() is not in not within 100: %d",
                  spec.preserve_free_disk_percentage());
        return CCD_ERROR_PARAMETER;
    }
    google::protobuf::RepeatedPtrField<ccd::CameraRollDownloadDirSpecInternal> stored;
    if (fullRes) {
        user.get_camera_download_full_res_dirs(&stored);
    } else {
        user.get_camera_download_low_res_dirs(&stored);
    }
    bool adding = false;
    if (stored.empty()) {
        LOG_INFO("Adding \"%s\"", cleaned.c_str());
        adding = true;
    } else if (stored.Get(0).dir() != cleaned) {
        LOG_WARN("Cannot add \"%s\"; already downloading to \"%s\"", cleaned.c_str(), stored.Get(0).dir().c_str());
        return CCD_ERROR_LIMIT_REACHED;
    } else {
        const ccd::CameraRollDownloadDirSpecInternal& s = stored.Get(0);
        // Same folder and same limits: returns before the sync configuration is registered again.
        if (s.max_files() == spec.max_files() && s.max_size() == spec.max_size() &&
            s.preserve_free_disk_percentage() == spec.preserve_free_disk_percentage() &&
            s.preserve_free_disk_size_bytes() == spec.preserve_free_disk_size_bytes()) {
            LOG_INFO("Nothing to change");
            return fallback;
        }
        LOG_INFO("Updating \"%s\"", cleaned.c_str());
    }
    // The entry is replaced as a whole, clear then add, so the list keeps a single element.
    if (fullRes) {
        user.clear_camera_download_full_res_dirs();
        user.add_camera_download_full_res_dir(cleaned, spec.max_size(), spec.max_files(),
                                              spec.preserve_free_disk_percentage(),
                                              spec.preserve_free_disk_size_bytes());
    } else {
        user.clear_camera_download_low_res_dirs();
        user.add_camera_download_low_res_dir(cleaned, spec.max_size(), spec.max_files(),
                                             spec.preserve_free_disk_percentage(),
                                             spec.preserve_free_disk_size_bytes());
    }
    // Comes after the record has been changed, since the user passed in is what the configuration
    // is made from.
    cache_registerSyncConfigs(user);
    if (adding) {
        // A new folder: the photo stream is read again from its beginning.
        const uint64_t dataset = photrailDatasetId(user);
        // The reset precedes the notice, so that the check it prompts already starts from the
        // beginning. Changed limits alone do not cause a new read.
        if (dataset != 0) {
            SyncDown_ResetDatasetLastCheckedVersion(dataset);
            SyncDown_NotifyDatasetContentChange(dataset, false);
        }
    }
    return fallback;
}

// Removes the folder for one resolution, and only if the cleaned path equals the stored one
// exactly; a parent or child folder is refused.
int SyncSettingsUpdate::removeDownloadDir(CachePlayer& user, bool fullRes) {
    const std::string cleaned = Util_CleanPath(fullRes ? in_.remove_camera_roll_full_res_download_dir()
                                                       : in_.remove_camera_roll_low_res_download_dir());
    google::protobuf::RepeatedPtrField<ccd::CameraRollDownloadDirSpecInternal> stored;
    if (fullRes) {
        user.get_camera_download_full_res_dirs(&stored);
    } else {
        user.get_camera_download_low_res_dirs(&stored);
    }
    if (stored.empty() || stored.Get(0).dir() != cleaned) {
        LOG_WARN("Cannot remove \"%s\"", cleaned.c_str());
        return CCD_ERROR_DIR_NOT_FOUND;
    }
    if (fullRes) {
        user.clear_camera_download_full_res_dirs();
    } else {
        user.clear_camera_download_low_res_dirs();
    }
    cache_registerSyncConfigs(user);
    const uint64_t dataset = photrailDatasetId(user);
    // The queue is cleared by dataset, and both resolutions use the same photo dataset.
    if (dataset != 0) SyncDown_RemoveJobsByDataset(dataset);
    return 0;
}

// -14174 (nothing registered) is no failure.
int removeNotesFeature(uint64_t userId) {
    const int rc = SyncFeatureMgr_Remove(userId, ccd::SYNC_FEATURE_NOTES);
    if (rc == 0 || rc == CCD_ERROR_NOT_FOUND) return 0;
    LOG_ERROR("SyncFeatureMgr_Remove(%" PRIu64 ",notes):%d", userId, rc);
    return rc;
}

// Turns notes sync on at a given folder, or off. Turning it off keeps the stored path and changes
// only the flag.
int SyncSettingsUpdate::configureNotes(CachePlayer& user) {
    const ccd::SyncFeatureSettingsRequest& req = in_.configure_notes_sync();
    ccd::CachedUserDetails& d = user.details();
    if (!req.enable_sync_feature()) {
        d.set_enable_notes_sync(false);
        LOG_INFO("Removing notes sync");
        return removeNotesFeature(userId_);
    }
    // Checked before anything is written, so a request without a path leaves the record unchanged.
    if (!req.has_set_sync_feature_path()) {
        LOG_ERROR("Enabling notes sync needs set_sync_feature_path");
        return CCD_ERROR_PARAMETER;
    }
    const std::string path = Util_CleanPath(req.set_sync_feature_path());
    // When the folder moves, the old registration is taken down before the new path is registered.
    // A failure here is logged by the helper and does not stop the change.
    if (d.enable_notes_sync() && path != d.notes_sync_path()) removeNotesFeature(userId_);
    // The settings are stored even if preparing the dataset failed in phase 1; that code is still
    // what the caller gets, unless the dataset already existed.
    d.set_enable_notes_sync(true);
    d.set_notes_sync_path(path);
    cache_registerSyncConfigs(user);
    // A "Notes" dataset made meanwhile by another device is the dataset wanted.
    return notesDatasetRc_ == CCD_ERROR_SERVICE_DATASET_EXISTS ? 0 : notesDatasetRc_;
}

// Older switch without a path of its own: it sets the default folder whether it turns notes on or
// off. It is applied after configureNotes, so when both are in one request its values are the ones
// that stay.
int SyncSettingsUpdate::enableDeprecatedNotes(CachePlayer& user) {
    ccd::CachedUserDetails& d = user.details();
    d.set_enable_notes_sync(in_.enable_notes_sync());
    LOG_WARN("Client is using deprecated API.  Using default notes sync location.");
    d.set_notes_sync_path(ccdi_userPath(CCDStorage_MakeNotesDirPath, userId_));
    cache_registerSyncConfigs(user);
    return 0;
}

int SyncSettingsUpdate::enableCloudDoc(CachePlayer& user) {
    const bool value = in_.enable_clouddoc_sync();
    LOG_INFO("Request has enable_clouddoc_sync val %s", value ? "true" : "false");
    // The wish is recorded first and holds whatever the modules below answer; their failures are
    // logged and the change still counts as done.
    user.details().set_enable_clouddoc_sync(value);
    if (value) {
        int rc = DocSyncDown_Start(userId_);
        if (rc != 0) LOG_ERROR("Failed to start DocSyncDown: %d", rc);
        rc = DocTarnwell_StartProcessing(userId_);
        if (rc != 0) LOG_ERROR("Failed to enable Cloud Doc: %d", rc);
    } else {
        // Not waiting: the write hold is kept here.
        int rc = DocSyncDown_Stop(false);
        if (rc != 0) LOG_ERROR("Failed to stop DocSyncDown: %d", rc);
        rc = DocTarnwell_StopProcessing(false);
        if (rc != 0) LOG_ERROR("Failed to disable Cloud Doc: %d", rc);
    }
    return 0;
}

// Checks and records the move of the thumbnail folder. The copying starts later, in phase 3 of
// run(), because it must not run under the write hold.
int SyncSettingsUpdate::migrateThumbs(CachePlayer& user) {
    ccd::CachedUserDetails& d = user.details();
    // The stored record doubles as the sign that a migration is running, so a second request is
    // refused while it exists.
    if (d.has_migrate_mm_thumb_download_path()) {
        LOG_ERROR("A thumbnail folder migration is already under way");
        return CCD_ERROR_ALREADY;
    }
    const std::string mmDir = ccdi_userPath(CCDStorage_MakeUserMmDirPath, userId_);
    // Without a stored path the thumbnails are in the user's default folder, which is also the
    // target when the request names no destination.
    const std::string current = d.has_mm_thumb_download_path() ? d.mm_thumb_download_path() : mmDir;
    std::string target = mmDir;
    if (in_.migrate_mm_thumb_download_path().has_mm_dest_dir()) {
        std::string dest = in_.migrate_mm_thumb_download_path().mm_dest_dir();
        while (!dest.empty() && dest.back() == '/') dest.pop_back();
        // Room for 16 hex digits and the closing zero byte.
        char id[17];
        snprintf(id, sizeof(id), "%016" PRIx64, userId_);
        // For user 255 and destination "/sd/" this gives "/sd/00000000000000ff/mm". The id in the
        // path keeps the users of one destination apart.
        target = dest + "/" + id + "/mm";
    }
    // Compares the texts only. The same folder written in another way passes this test and is
    // caught by the nesting check, with the parameter error.
    if (target == current) {
        LOG_ERROR("Attempt to migrate to same dir(%s,%s)", current.c_str(), target.c_str());
        return CCD_ERROR_ALREADY;
    }
    // The migration deletes the source tree once the copy is done: a destination inside
    // it (or a source inside the destination) would lose the copied thumbnails.
    const std::filesystem::path from = resolvedFolder(current), to = resolvedFolder(target);
    if (isWithin(to, from) || isWithin(from, to)) {
        LOG_ERROR("Cannot migrate thumbnails between nested folders (%s,%s)", current.c_str(), target.c_str());
        return CCD_ERROR_PARAMETER;
    }
    // The mutable accessor creates the record, so from here on a further request counts as
    // "already under way". That is why all refusals come before this line.
    ccd::MediaMetadataThumbMigrateInternal* m = d.mutable_migrate_mm_thumb_download_path();
    m->set_mm_thumb_src_dir(current);
    m->set_mm_thumb_dest_dir(target);
    LOG_INFO("Migrate request: %s", m->ShortDebugString().c_str());
    follow_.resumeMigration = true;
    const vplex::vsDirectory::DatasetDetail* mm = cache_getMediaMetadataDataset(user);
    // All three thumbnail syncs are taken down for the migration, whichever types are disabled.
    // Failures are logged, and the request still counts as accepted; without a dataset there is
    // nothing to take down.
    if (mm != nullptr) {
        LOG_INFO("Removing all thumbnail syncing");
        int failed = 0;
        for (ccd::SyncFeature_t f : kThumbFeatures) {
            const int rc = SyncFeatureMgr_Remove(userId_, mm->datasetid(), f);
            if (rc != 0) {
                LOG_ERROR("SyncFeatureMgr_Remove(%" PRIu64 ",%" PRIu64 ",%s):%d", userId_, mm->datasetid(),
                          thumbName(f), rc);
                failed = rc;
            }
            LOG_INFO("%s sync removed(%" PRIu64 ",%" PRIu64 ")", thumbName(f), userId_, mm->datasetid());
        }
        if (failed != 0) LOG_WARN("stopThumbnailSyncConfigs(%" PRIu64 ",%" PRIu64 "):%d", userId_, mm->datasetid(), failed);
    }
    return 0;
}

// The record lists the disabled types, so an empty list means that all are enabled. This method
// edits only that list; the sync features follow in phase 3 through one of the two flags.
int SyncSettingsUpdate::enableThumbSync(CachePlayer& user) {
    ccd::CachedUserDetails& d = user.details();
    const bool enable = in_.enable_mm_thumb_sync();
    // A set, so that a type named twice is stored once.
    std::set<int> disabled(d.mm_thumb_sync_disabled_types().begin(), d.mm_thumb_sync_disabled_types().end());
    auto store = [&](const std::set<int>& types) {
        d.clear_mm_thumb_sync_disabled_types();
        for (int t : types) {
            d.add_mm_thumb_sync_disabled_types(static_cast<ccd::SyncFeature_t>(t));
            LOG_INFO("After processing: list element %d", t);
        }
    };
    const auto& types = in_.enable_mm_thumb_sync_types();
    if (enable) {
        // Enabling without a type list means all types.
        if (types.empty()) {
            d.clear_mm_thumb_sync_disabled_types();
        } else {
            LOG_INFO("enable %d thumb types, current disable count %d", types.size(),
                     d.mm_thumb_sync_disabled_types_size());
            const size_t before = disabled.size();
            // With photo and music disabled, enabling music leaves only photo in the list. Types
            // that were not disabled are ignored.
            for (int t : types) disabled.erase(t);
            // Erasing can only shrink the set, so an equal size means equal content and the stored
            // list can stay.
            if (disabled.size() != before) store(disabled);
            LOG_INFO("After processing, new disable count %lu", static_cast<unsigned long>(disabled.size()));
        }
        // Raised even if the list did not change, so a repeated request still registers the sync
        // configuration again.
        follow_.reenableThumbs = true;
    } else {
        if (types.empty()) {
            store({ccd::SYNC_FEATURE_PHOTO_THUMBNAILS, ccd::SYNC_FEATURE_MUSIC_THUMBNAILS,
                   ccd::SYNC_FEATURE_VIDEO_THUMBNAILS});
        } else {
            // Adds to what is already disabled: with photo disabled, a request for photo and video
            // leaves photo and video in the list.
            for (int t : types) disabled.insert(t);
            if (!disabled.empty()) store(disabled);
        }
        follow_.disableThumbs = true;
    }
    return 0;
}

// Stops the disabled thumbnail syncs after the write hold of phase 2 is gone. It takes the lock
// and finds the user anew, and its errors are only logged, so they do not reach the caller's
// result.
void SyncSettingsUpdate::disableThumbSync() {
    CacheAutoLock lock;
    const int rc = lock.LockForWrite();
    if (rc != 0) {
        LOG_ERROR("LockForWrite:%d", rc);
        return;
    }
    CachePlayer* user = cache_getUserByActivationId(activationId_);
    if (user == nullptr) {
        LOG_ERROR("Cannot get user for activationId:%d", activationId_);
        return;
    }
    // In this mode registering the configuration again is all that is done: no feature is removed
    // and no cached metadata is cleared.
    if (__ccdConfig.mediaMetadataThumbVirtDownload) {
        LOG_INFO("Disable thumbnail downloads");
        cache_registerSyncConfigs(*user);
        return;
    }
    const vplex::vsDirectory::DatasetDetail* mm = cache_getMediaMetadataDataset(*user);
    if (mm == nullptr) {
        LOG_ERROR("No media metadata dataset for (%" PRIu64 ",%d)", userId_, activationId_);
        return;
    }
    const uint64_t datasetId = mm->datasetid();
    // Works from the whole stored list, so types disabled by earlier requests are removed again as
    // well.
    const std::set<int> disabled(user->details().mm_thumb_sync_disabled_types().begin(),
                                 user->details().mm_thumb_sync_disabled_types().end());
    int failed = 0;
    for (int f : disabled) {
        // The list may hold any feature the app once sent, and only the three thumbnail types may
        // be removed here; others are logged and left alone.
        if (f != ccd::SYNC_FEATURE_PHOTO_THUMBNAILS && f != ccd::SYNC_FEATURE_MUSIC_THUMBNAILS &&
            f != ccd::SYNC_FEATURE_VIDEO_THUMBNAILS) {
            LOG_ERROR("Unexpected SyncFeature %d", f);
            continue;
        }
        const auto feature = static_cast<ccd::SyncFeature_t>(f);
        const int removeRc = SyncFeatureMgr_Remove(userId_, datasetId, feature);
        if (removeRc != 0) {
            LOG_ERROR("SyncFeatureMgr_Remove(%" PRIu64 ",%" PRIu64 ",%s):%d", userId_, datasetId, thumbName(f),
                      removeRc);
            failed = removeRc;
        }
        // Cleared even if the removal just above failed, so one error does not leave the rest of
        // the clean-up undone.
        cache_clearMMCacheByType(*user, feature);
        LOG_INFO("%s sync disabled and removed(%" PRIu64 ",%" PRIu64 ")", thumbName(f), userId_, datasetId);
    }
    if (failed != 0) LOG_WARN("stopDisabledSyncFeatures(%" PRIu64 ",%" PRIu64 "):%d", userId_, datasetId, failed);
}

// Registers the sync configuration from the list as phase 2 left it. Like disableThumbSync it
// takes its own write lock, and a failure ends it with only a log line.
void SyncSettingsUpdate::reenableThumbSync() {
    CacheAutoLock lock;
    const int rc = lock.LockForWrite();
    if (rc != 0) {
        LOG_ERROR("LockForWrite:%d", rc);
        return;
    }
    LOG_INFO("Reenable thumbnail sync");
    CachePlayer* user = cache_getUserByActivationId(activationId_);
    if (user == nullptr) {
        LOG_ERROR("Cannot get user for activationId:%d", activationId_);
        return;
    }
    cache_registerSyncConfigs(*user);
}

}  // namespace

// The single return code sums up the request; with several parts it may be a count of failures, so
// a caller has to read the error fields to learn which part failed.
int CCDIUpdateSyncSettings(const ccd::UpdateSyncSettingsInput& request, ccd::UpdateSyncSettingsOutput& response) {
    int rc = 0;
    CcdiRpcLog log("UpdateSyncSettings", request, &response, &rc);
    SyncSettingsUpdate update(request, response);
    rc = update.run();
    return rc;
}

// The hook stays in place for later updates until it is replaced; a null pointer turns it off.
void CCDI_SetSyncSettingsBeforeWriteHookForTest(void (*hook)()) { s_beforeWriteHook.store(hook); }
