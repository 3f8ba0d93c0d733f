/*
 * Keeps the record of the signed-in user in memory and changes it under the cache lock. The record
 * arrives whole through loadFromDisk or starts with setUser. Folder methods store photo-stream
 * paths collapsed and compare or hand them out expanded. The local services have an order:
 * createLocalInfoObj first, then startStreamService, which passes that object on, and finally
 * takeLocalServers under the lock followed by LocalServers::stop without it. Waiting threads pass
 * through two lists, from addUpdateWaiter over moveWaiters to wakeupAndClearWaiters, which hands
 * them their result.
 */
#include "cache_player.hpp"

#include <cinttypes>
#include <arpa/inet.h>

#include <cstring>

#include "cache.hpp"
#include "cache_lock.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "device_credential_store.hpp"
#include "local_info_ccd.hpp"
#include "log.h"
#include "virtual_device.hpp"
#include "vpl_error.h"
#include "vpl_plat.h"
#include "vpl_socket.h"
#include "vpl_time.h"

// ---------------------------------------------------------------------------------------
// CachedUserDataFlags

void CachedUserDataFlags::set(const CachedUserDataFlags& o) {
    // Set union: a member that is already true stays true whatever `o` holds.
    dsets = dsets || o.dsets;
    subs = subs || o.subs;
    devices = devices || o.devices;
    psns = psns || o.psns;
    other = other || o.other;
}

void CachedUserDataFlags::unset(const CachedUserDataFlags& o) {
    // Set difference: {dsets, psns} minus DSETS_SUBS_DEVICES leaves {psns}, and members of `o`
    // that were not set make no difference.
    dsets = dsets && !o.dsets;
    subs = subs && !o.subs;
    devices = devices && !o.devices;
    psns = psns && !o.psns;
    other = other && !o.other;
}

std::string CachedUserDataFlags::debugString() const {
    std::string s = "{ ";
    if (dsets) s += "dsets ";
    if (subs) s += "subs ";
    if (devices) s += "devices ";
    if (psns) s += "psns ";
    return s + "}";
}

// The initializers are positional, in the declaration order dsets, subs, devices, psns, other.
// Reordering or inserting a field in the struct would silently change what these constants mean.
const CachedUserDataFlags CachedUserDataFlags::NONE{};
const CachedUserDataFlags CachedUserDataFlags::DSETS{true, false, false, false, false};
const CachedUserDataFlags CachedUserDataFlags::SUBS{false, true, false, false, false};
const CachedUserDataFlags CachedUserDataFlags::DEVICES{false, false, true, false, false};
const CachedUserDataFlags CachedUserDataFlags::PSNS{false, false, false, true, false};
const CachedUserDataFlags CachedUserDataFlags::DEVICES_PSNS{false, false, true, true, false};
const CachedUserDataFlags CachedUserDataFlags::DSETS_SUBS_DEVICES{true, true, true, false, false};
const CachedUserDataFlags CachedUserDataFlags::DSETS_SUBS_DEVICES_PSNS{true, true, true, true, false};
const CachedUserDataFlags CachedUserDataFlags::ALL{true, true, true, true, true};

// ---------------------------------------------------------------------------------------
// Photo-stream paths

namespace {

// The application home directory, or false (logged) when there is none.
bool homePrefix(std::string* out) {
    // `*out` is written only on success, so a caller that ignores the result keeps the string it
    // passed in; expand_photrail_path relies on this.
    const char* home = nullptr;
    const int rc = VPL_GetAppHomeDirectory(&home);
    if (rc != 0 || home == nullptr) {
        LOG_ERROR("Failed to get App home directory: %d", rc);
        return false;
    }
    *out = home;
    return true;
}

bool startsWith(const std::string& s, const std::string& prefix) {
    // An empty prefix matches nothing here; otherwise an empty home directory would put the
    // placeholder in front of every path. A string shorter than the prefix is no match either, as
    // compare() clips the range to its length.
    return !prefix.empty() && s.compare(0, prefix.size(), prefix) == 0;
}

// The local device id from the credential store, or 0 (logged).
uint64_t localDeviceId(const char* caller) {
    // 0 serves as "unknown" for the callers, which must test for it before searching, or an entry
    // with id 0 could match.
    uint64_t id = 0;
    const int rc = DeviceCredentialStore::Instance().GetDeviceId(&id);
    if (rc != 0) {
        LOG_ERROR("%s: failed to get the local device id: %d", caller, rc);
        return 0;
    }
    return id;
}

}  // namespace

// With the home directory "/home/app", "/home/app/photos" becomes "[PHOTRAIL]/photos", while
// "/sdcard/photos" is returned as it is. The path also stays unchanged when the home directory
// cannot be read, and expansion later leaves such a path alone.
std::string collapse_photrail_path(const std::string& path) {
    std::string home;
    if (!homePrefix(&home) || !startsWith(path, home)) return path;
    return PHOTRAIL_PATH_PLACEHOLDER + path.substr(home.size());
}

std::string expand_photrail_path(const std::string& stored) {
    // Only a placeholder at the very start counts. Paths from outside the home directory were
    // stored in full and pass through.
    if (!startsWith(stored, PHOTRAIL_PATH_PLACEHOLDER)) return stored;
    std::string home;
    // The result is ignored on purpose of the fallback: without a home directory `home` stays
    // empty and "[PHOTRAIL]/photos" gives "/photos".
    homePrefix(&home);
    return home + stored.substr(strlen(PHOTRAIL_PATH_PLACEHOLDER));
}

// ---------------------------------------------------------------------------------------
// CachePlayer

CachePlayer::CachePlayer() : streamService_(std::make_unique<HttpService>()) {}
// Defaulted here because destroying the unique_ptr members needs their complete types. Members go
// in reverse order of declaration, so the HTTP service is destroyed before the local information
// it was given a plain pointer to.
CachePlayer::~CachePlayer() = default;

int CachePlayer::loadFromDisk(uint64_t userId, int playerIndex) {
    CACHE_REQUIRE_WRITE_LOCK();
    // The read fills a temporary that is swapped in only on success, so a read that fails halfway
    // never shows up in the slot. A failure also drops the user who was there before, because
    // reset() runs. The activation id is not set here; the caller gives it through
    // setActivationId.
    ccd::CachedUserData loaded;
    const int rc = readCachedUserData(userId, loaded.mutable_summary(), loaded.mutable_details());
    if (rc != 0) {
        reset();
        return rc;
    }
    data_.Swap(&loaded);
    playerIndex_ = playerIndex;
    return 0;
}

void CachePlayer::reset() {
    // Touches only the identity and the record. The HTTP service, the local information, the
    // refresh state and the waiter lists stay as they are and are handled by their own methods.
    playerIndex_ = -1;
    activationId_ = 0;
    data_.Clear();
}

void CachePlayer::setUser(uint64_t userId, const char* username, const char* accountId) {
    ccd::CachedUserSummary& s = summary();
    // The summary is cleared before the arguments are read, so `username` and `accountId` must not
    // point into this slot's own summary. Null for either is stored as empty text. The details are
    // left alone.
    s.Clear();
    s.set_user_id(userId);
    set_username(username != nullptr ? username : "");
    s.set_account_id(accountId != nullptr ? accountId : "");
}

void CachePlayer::clear_camera_download_full_res_dirs() {
    details().clear_photrail_download_dirs_full_res();
    // The dropping mode is one flag for both download lists, so emptying either list switches it
    // off for the other as well.
    details().set_photrail_storage_conservation_dropping_mode(false);
}

void CachePlayer::clear_camera_download_low_res_dirs() {
    details().clear_photrail_download_dirs_low_res();
    details().set_photrail_storage_conservation_dropping_mode(false);
}

int CachePlayer::createLocalInfoObj(uint32_t instanceId) {
    // An existing object is kept even if `instanceId` differs from the one it was made with. To
    // get a new one, the old one must first leave through takeLocalServers.
    if (localInfo_) {
        LOG_WARN("LocalInfo obj already present");
        return 0;
    }
    const uint64_t deviceId = VirtualDevice_GetDeviceId();
    if (deviceId == 0) {
        LOG_ERROR("No deviceId assigned locally");
        return CCD_ERROR_NOT_INIT;
    }
    // The user id is read from the record at this moment, so the record has to be filled before
    // this call.
    localInfo_ = LocalInfoCcd_Create(user_id(), deviceId, instanceId);
    if (!localInfo_) {
        LOG_ERROR("No memory for LocalInfo_Ccd obj");
        return CCD_ERROR_NOMEM;
    }
    return 0;
}

// Run createLocalInfoObj first: the service receives whatever localInfo_ holds now, which is a
// null pointer if nothing was made. The service keeps no ownership, as only the plain pointer is
// passed.
int CachePlayer::startStreamService() {
    if (streamService_->IsStarted()) {
        LOG_ERROR("HTTP Service Service already started");
        return VPL_ERR_EMPTY_HANDLE;
    }
    uint64_t deviceId = 0;
    int rc = DeviceCredentialStore::Instance().GetDeviceId(&deviceId);
    if (rc != 0) {
        LOG_ERROR("Failed to get the local device id: %d", rc);
        return rc;
    }
    const VPLNet_addr_t addr = VPLNet_ResolveAddress(__ccdConfig.vistelUserServerName);
    char addrText[INET_ADDRSTRLEN] = "";
    struct in_addr in {};
    in.s_addr = addr;
    inet_ntop(AF_INET, &in, addrText, sizeof(addrText));
    streamService_->Configure(user_id(), deviceId, addrText, static_cast<uint16_t>(__ccdConfig.vistelUserServerPort),
                              localInfo_.get());
    rc = streamService_->Start();
    if (rc != 0) {
        LOG_ERROR("Stream service failed to start for user %" PRIu64 ": %d", user_id(), rc);
        streamService_->Stop(true);
        return rc;
    }
    return 0;
}

CachePlayer::LocalServers::LocalServers() = default;
CachePlayer::LocalServers::LocalServers(LocalServers&&) noexcept = default;
CachePlayer::LocalServers& CachePlayer::LocalServers::operator=(LocalServers&&) noexcept = default;
CachePlayer::LocalServers::~LocalServers() = default;

CachePlayer::LocalServers CachePlayer::takeLocalServers() {
    CACHE_REQUIRE_WRITE_LOCK();
    LocalServers taken;
    taken.streamService = std::move(streamService_);
    taken.localInfo = std::move(localInfo_);
    // Moving left streamService_ null, and streamService() dereferences it unchecked, so a fresh
    // service has to take its place before the lock is released. localInfo_ may stay null, which
    // lets createLocalInfoObj make a new one for the next activation.
    streamService_ = std::make_unique<HttpService>();
    return taken;
}

void CachePlayer::LocalServers::stop(bool wait) {
    CACHE_REQUIRE_NO_LOCK();
    LOG_INFO("Stopping stream service.");
    // The order matters: the service is stopped and deleted first, because it was configured with
    // a plain pointer to the local information deleted last. A second call finds both pointers
    // null and does nothing more than log.
    if (streamService) streamService->Stop(wait);
    streamService.reset();
    localInfo.reset();
}

bool CachePlayer::isLocalDeviceLinked() const {
    CACHE_REQUIRE_LOCK();
    LOG_DEBUG("isLocalDeviceLinked");
    const uint64_t id = localDeviceId("isLocalDeviceLinked");
    // Ends here when the id is unknown, so a failed read of the credential store looks the same to
    // the caller as a device that is not linked.
    if (id == 0) return false;
    for (const auto& d : details().cached_devices()) {
        if (d.deviceid() == id) return true;
    }
    return false;
}

const std::string& CachePlayer::localDeviceName() const {
    CACHE_REQUIRE_LOCK();
    LOG_DEBUG("localDeviceName");
    // The method returns a reference, so the "no name" answer needs an object that outlives the
    // call. A name that is found lives inside the record instead: copy it before releasing the
    // lock.
    static const std::string kEmpty;
    const uint64_t id = localDeviceId("localDeviceName");
    if (id == 0) return kEmpty;
    for (const auto& d : details().cached_devices()) {
        if (d.deviceid() == id) return d.devicename();
    }
    return kEmpty;
}

bool CachePlayer::isLocalDeviceStorageNode() const {
    CACHE_REQUIRE_LOCK();
    LOG_DEBUG("isLocalDeviceStorageNode");
    const uint64_t id = localDeviceId("isLocalDeviceStorageNode");
    return id != 0 && findStorageNode(id) != nullptr;
}

const vplex::vsDirectory::DatasetDetail* CachePlayer::findDatasetDetail(uint64_t datasetId) const {
    CACHE_REQUIRE_LOCK();
    for (const auto& ds : details().datasets()) {
        if (ds.details().datasetid() == datasetId) return &ds.details();
    }
    return nullptr;
}

const ccd::CachedStorageNode* CachePlayer::findStorageNode(uint64_t deviceId) const {
    CACHE_REQUIRE_LOCK();
    for (const auto& n : details().cached_storage_nodes()) {
        if (n.device_id() == deviceId) return &n;
    }
    return nullptr;
}

ccd::CachedStatEvent* CachePlayer::findStatEvent(const std::string& eventId) {
    CACHE_REQUIRE_LOCK();
    // The entry returned can be modified although only some hold of the lock is checked. A caller
    // that changes it needs the write lock.
    for (auto& e : *details().mutable_stat_event_list()) {
        if (e.event_id() == eventId) return &e;
    }
    return nullptr;
}

ccd::CachedStatEvent* CachePlayer::getOrAddStatEvent(const std::string& eventId) {
    CACHE_REQUIRE_WRITE_LOCK();
    // An existing entry comes back untouched; its count is not raised here. Only a new entry
    // starts with count 1.
    if (ccd::CachedStatEvent* found = findStatEvent(eventId)) return found;
    ccd::CachedStatEvent* e = details().add_stat_event_list();
    e->set_app_id("");
    e->set_event_id(eventId);
    e->set_start_time_ms(0);
    e->set_event_count(1);
    return e;
}

int CachePlayer::add_camera_upload_dir(const std::string& dir, int32_t* index) {
    CACHE_REQUIRE_WRITE_LOCK();
    *index = -1;
    if (dir.empty()) {
        LOG_ERROR("Cannot set empty directory");
        return CCD_ERROR_PARAMETER;
    }
    // Marks which indexes are taken. An index belongs to its folder for as long as the entry
    // exists and is independent of the position in the list.
    bool used[CACHE_MAX_CAMERA_UPLOAD_DIRS] = {};
    for (const auto& d : details().camera_upload_dirs()) {
        // The comparison is exact text on the expanded path, so `dir` must be a current full path,
        // and "/a/b" and "/a/b/" count as two folders.
        if (expand_photrail_path(d.directory()) == dir) {
            LOG_WARN("Already exists:%s at index:%d", dir.c_str(), static_cast<int>(d.index()));
            *index = static_cast<int32_t>(d.index());
            return CCD_ERROR_ALREADY;
        }
        // The stored index is unsigned, so this one bound keeps the write inside the array. An
        // entry with a larger index is still compared by path above but takes none of the six
        // places.
        if (d.index() < CACHE_MAX_CAMERA_UPLOAD_DIRS) used[d.index()] = true;
    }
    int free = -1;
    // Picks the lowest gap: with 0, 1 and 3 in use the new folder gets 2, so indexes freed by a
    // removal are used again.
    for (int i = 0; i < CACHE_MAX_CAMERA_UPLOAD_DIRS && free < 0; ++i) {
        if (!used[i]) free = i;
    }
    if (free < 0) {
        LOG_ERROR("Maximum photrail directories of %d reached, could not add %s", CACHE_MAX_CAMERA_UPLOAD_DIRS,
                  dir.c_str());
        return CCD_ERROR_LIMIT_REACHED;
    }
    ccd::PhotrailDir* entry = details().add_camera_upload_dirs();
    entry->set_index(static_cast<uint64_t>(free));
    // Stored collapsed, while `dir` was compared in expanded form above; both sides have to keep
    // to this or duplicates would go unnoticed.
    entry->set_directory(collapse_photrail_path(dir));
    entry->set_never_init(true);
    *index = free;
    LOG_DEBUG("added %s as %s", dir.c_str(), entry->directory().c_str());
    return 0;
}

int CachePlayer::remove_camera_upload_dir(const std::string& dir, int32_t* index) {
    CACHE_REQUIRE_WRITE_LOCK();
    *index = -1;
    auto* dirs = details().mutable_camera_upload_dirs();
    for (int i = 0; i < dirs->size(); ++i) {
        if (expand_photrail_path(dirs->Get(i).directory()) != dir) continue;
        *index = static_cast<int32_t>(dirs->Get(i).index());
        LOG_INFO("Removing camera directory %s with index:%d", dir.c_str(), *index);
        // Swapping avoids shifting the entries but changes their order: removing A from A(0),
        // B(1), C(2) leaves C(2), B(1). The others keep their index values, so callers must go by
        // index() and not by position. For the last entry the swap is with itself.
        dirs->SwapElements(i, dirs->size() - 1);
        dirs->RemoveLast();
        return 0;
    }
    LOG_WARN("Could not find %s to remove", dir.c_str());
    return CCD_ERROR_DIR_NOT_FOUND;
}

int CachePlayer::clear_camera_upload_never_init(const std::string& dir) {
    CACHE_REQUIRE_WRITE_LOCK();
    for (auto& d : *details().mutable_camera_upload_dirs()) {
        if (expand_photrail_path(d.directory()) == dir) {
            // Clearing a flag that is already clear also returns 0, so the call may be repeated.
            d.clear_never_init();
            return 0;
        }
    }
    LOG_WARN("Clearing never_init of non-existent directory:%s", dir.c_str());
    return CCD_ERROR_DIR_NOT_FOUND;
}

int CachePlayer::get_camera_upload_dir(const std::string& dir, int32_t* index, bool* neverInit) const {
    CACHE_REQUIRE_LOCK();
    *index = -1;
    *neverInit = false;
    for (const auto& d : details().camera_upload_dirs()) {
        // Both outputs were given defaults above, so a caller that ignores the error code sees
        // index -1 and never_init false.
        if (expand_photrail_path(d.directory()) == dir) {
            *index = static_cast<int32_t>(d.index() & 0xFFFFFFFFu);
            *neverInit = d.never_init();
            return 0;
        }
    }
    LOG_WARN("Camera upload dir does not exist:%s", dir.c_str());
    return CCD_ERROR_DIR_NOT_FOUND;
}

void CachePlayer::get_camera_upload_dirs(google::protobuf::RepeatedPtrField<ccd::PhotrailDir>* out) const {
    CACHE_REQUIRE_LOCK();
    *out = details().camera_upload_dirs();
    // Only the copy is expanded; the record keeps the collapsed paths that are written to disk.
    for (auto& d : *out) d.set_directory(expand_photrail_path(d.directory()));
}

namespace {

void addDownloadDir(google::protobuf::RepeatedPtrField<ccd::CameraRollDownloadDirSpecInternal>* list,
                    const std::string& dir, uint32_t maxSize, uint32_t maxFiles, uint32_t percentage,
                    uint64_t bytes) {
    ccd::CameraRollDownloadDirSpecInternal* spec = list->Add();
    // Shared by the full and low resolution lists, so both store paths in the same collapsed form
    // that copyExpanded reverses.
    spec->set_dir(collapse_photrail_path(dir));
    spec->set_max_size(maxSize);
    spec->set_max_files(maxFiles);
    spec->set_preserve_free_disk_percentage(percentage);
    spec->set_preserve_free_disk_size_bytes(bytes);
    LOG_DEBUG("added %s as %s", dir.c_str(), spec->dir().c_str());
}

void copyExpanded(const google::protobuf::RepeatedPtrField<ccd::CameraRollDownloadDirSpecInternal>& in,
                  google::protobuf::RepeatedPtrField<ccd::CameraRollDownloadDirSpecInternal>* out) {
    *out = in;
    // The assignment above replaced whatever `out` held, and the paths are then expanded in that
    // copy alone.
    for (auto& d : *out) d.set_dir(expand_photrail_path(d.dir()));
}

}  // namespace

void CachePlayer::add_camera_download_full_res_dir(const std::string& dir, uint32_t maxSize, uint32_t maxFiles,
                                                   uint32_t percentage, uint64_t bytes) {
    CACHE_REQUIRE_WRITE_LOCK();
    addDownloadDir(details().mutable_photrail_download_dirs_full_res(), dir, maxSize, maxFiles, percentage, bytes);
}

void CachePlayer::add_camera_download_low_res_dir(const std::string& dir, uint32_t maxSize, uint32_t maxFiles,
                                                  uint32_t percentage, uint64_t bytes) {
    CACHE_REQUIRE_WRITE_LOCK();
    addDownloadDir(details().mutable_photrail_download_dirs_low_res(), dir, maxSize, maxFiles, percentage, bytes);
}

void CachePlayer::get_camera_download_full_res_dirs(
    google::protobuf::RepeatedPtrField<ccd::CameraRollDownloadDirSpecInternal>* out) const {
    CACHE_REQUIRE_LOCK();
    copyExpanded(details().photrail_download_dirs_full_res(), out);
}

void CachePlayer::get_camera_download_low_res_dirs(
    google::protobuf::RepeatedPtrField<ccd::CameraRollDownloadDirSpecInternal>* out) const {
    CACHE_REQUIRE_LOCK();
    copyExpanded(details().photrail_download_dirs_low_res(), out);
}

void CachePlayer::addUpdateWaiter(UpdateRecordWaiter* waiter) {
    CACHE_REQUIRE_WRITE_LOCK();
    // The list borrows the pointer: the waiter must stay alive until its semaphore is posted by
    // wakeupAndClearWaiters.
    waitersNew.push_back(waiter);
    // Both times become now, so the refresh is due at once. They are set before the wake-up so
    // that the monitor finds them when it runs.
    nextUpdate = maxUpdate = VPLTime_GetMonotonicTime();
    wakeMonitor();
}

void CachePlayer::wakeMonitor() {
    // Without a semaphore nothing happens; a waiter just added then simply stays in waitersNew.
    if (monitorSem != nullptr) VPLSem_Post(monitorSem);
}

void CachePlayer::moveWaiters() {
    LOG_INFO("Moving %lu records", static_cast<unsigned long>(waitersNew.size()));
    // Two lists keep apart who is answered by which refresh. If A was moved here and B arrives
    // while that refresh runs, B stays in waitersNew and is not woken with a result that may
    // predate its request.
    waitersInProgress.insert(waitersInProgress.end(), waitersNew.begin(), waitersNew.end());
    waitersNew.clear();
}

void CachePlayer::wakeupAndClearWaiters(int32_t rv) {
    LOG_INFO("Waking %lu threads with rv %d", static_cast<unsigned long>(waitersInProgress.size()), rv);
    for (UpdateRecordWaiter* w : waitersInProgress) {
        // The result must be in place before the post, because the woken thread reads it at once.
        // After the post `w` must not be touched again: it lives on that thread's stack and may
        // already be gone.
        w->rv = rv;
        VPLSem_Post(&w->sem);
    }
    // The pointers may dangle by now, so the list is emptied before anyone can walk it again.
    waitersInProgress.clear();
}
