/*
 * Keeps the daemon's cache in memory and on disk: a main-state file that names the signed-in user,
 * and one record file per user. Cache_Init restores the main state, activates the user it names
 * and lists the stored users; Cache_Quit deactivates that user and empties the slot. Both kinds of
 * file begin with a format version and are replaced whole, except when a sign-out finds that the
 * main state cannot be rewritten and changes the old file in place. The state is shared between
 * threads, so look-ups need the cache lock and their pointers are good only while it is held.
 */
#include "cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cinttypes>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "ans_connection.hpp"
#include "cache_reactivation.hpp"
#include "ccd_error.h"
#include "ccd_storage.hpp"
#include "ccd_util.hpp"
#include "file_utils.h"
#include "log.h"
#include "protobuf_log.h"
#include "virtual_device.hpp"
#include "vpl_error.h"
#include "vpl_fs.h"

namespace {

using google::protobuf::io::ArrayInputStream;
using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;
using google::protobuf::io::StringOutputStream;

// Atomic because Cache_IsInitialized reads it without the cache lock. Cache_Init sets it once the
// state of an earlier run is reset, and Cache_Quit clears it before emptying the slot.
std::atomic<bool> s_ccdCacheIsInit{false};

constexpr size_t kPathSize = 1024;

std::string usersDirPath() {
    char buf[kPathSize];
    CCDStorage_MakeUsersDirPath(sizeof(buf), buf);
    return buf;
}

std::string userDataPath(uint64_t userId) {
    char buf[kPathSize];
    CCDStorage_MakeUserDataPath(sizeof(buf), buf, userId);
    return buf;
}

std::string mainStatePath() {
    char buf[kPathSize];
    CCDStorage_MakeMainStatePath(sizeof(buf), buf);
    return buf;
}

// Creates each missing folder of `path` with mode 0700 and narrows the mode of the
// folders from the storage root down to `path` itself to 0700: the cache files hold
// session secrets, so nobody but the owner may list or enter their folders.
int createPrivateDirs(const std::string& path) {
    // The walk goes from the top down, so a parent exists before its child is made. With root
    // /app/cc and path /app/cc/cache/users, an existing /app keeps its mode, while /app/cc,
    // /app/cc/cache and /app/cc/cache/users are narrowed.
    const std::string root = CCDStorage_GetRoot();
    std::string partial;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        partial = path.substr(0, next);
        pos = next + 1;
        if (partial.empty()) continue;
        const bool underRoot = partial.size() >= root.size() && partial.compare(0, root.size(), root) == 0;
        VPLFS_stat_t st;
        const int statRc = VPLFS_Stat(partial.c_str(), &st);
        if (statRc == VPL_ERR_NOENT) {
            // Another thread or process may make the folder between the stat and this call, so
            // VPL_ERR_EXIST counts as success.
            const int rc = VPLDir_Create(partial.c_str(), CACHE_DIR_MODE);
            if (rc != 0 && rc != VPL_ERR_EXIST) return rc;
        } else if (statRc != 0) {
            return statRc;
        } else if (st.type != VPLFS_TYPE_DIR && !st.isSymLink) {
            // Only a non-folder that is not a symbolic link stops the walk; a linked folder in the
            // path is accepted.
            return VPL_ERR_NOTDIR;
        }
        if (underRoot) chmod(partial.c_str(), CACHE_DIR_MODE);
    }
    return 0;
}

// Writes a whole cache file: temporary file beside it (0600), sync, rename.
int writeCacheFile(const std::string& path, const std::string& bytes) {
    // The folders come first because the temporary file is made in the same folder as the target.
    const int dirRc = createPrivateDirs(Util_GetParentPath(path));
    if (dirRc != 0) {
        LOG_ERROR("Failed to create folder of %s: %d", path.c_str(), dirRc);
        return dirRc;
    }
    const int rc = Util_WriteFile(path.c_str(), bytes.data(), bytes.size());
    // A failed write of the bytes gets the cache's own code; other negative codes pass through
    // unchanged, and a positive result becomes 0.
    if (rc == UTIL_ERR_FWRITE) return CCD_ERROR_WRITE_CACHE;
    return rc < 0 ? rc : 0;
}

bool readVarint(CodedInputStream& in, uint32_t* value) { return in.ReadVarint32(value); }

void cache_restoreMainState() {
    // No failure here reaches the caller. The main state then stays as Cache_Init cleared it,
    // naming no user, so the daemon starts signed out instead of failing to start.
    CACHE_REQUIRE_WRITE_LOCK();
    const std::string path = mainStatePath();
    std::string bytes;
    if (Util_ReadFileToString(path, &bytes) < 0) {
        LOG_INFO("Unable to open static CCD state file at \"%s\"; it may not exist yet", path.c_str());
        return;
    }
    LOG_DEBUG("Parsing from %s", path.c_str());
    ArrayInputStream array(bytes.data(), static_cast<int>(bytes.size()));
    CodedInputStream in(&array);
    uint32_t version = 0;
    if (!readVarint(in, &version)) {
        LOG_ERROR("Failed to read version from %s", path.c_str());
        return;
    }
    if (version != CACHE_FILE_FORMAT_VERSION) {
        LOG_ERROR("Unsupported version (%u) read from %s", version, path.c_str());
        return;
    }
    // Parsed aside: a damaged file leaves the defaults, not a half-read state.
    ccd::CCDMainState parsed;
    // The partial merge accepts a record that lacks required fields; the second test rejects a
    // parse that stopped before the end of the file.
    if (!parsed.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
        LOG_ERROR("Failed to parse from %s", path.c_str());
        return;
    }
    __cache().mainState.Swap(&parsed);
    LOG_DEBUG("Success parsing from %s", path.c_str());
}

std::string maskedOneLine(const google::protobuf::Message& m) {
    std::string text = ProtoToMaskedString(m, ProtoSecretForm::kLength);
    for (auto& c : text) {
        if (c == '\n') c = ' ';
    }
    return text;
}

}  // namespace

CCDCache& __cache() {
    static CCDCache s_cache;
    return s_cache;
}

bool Cache_IsInitialized() { return s_ccdCacheIsInit.load(); }

// ---------------------------------------------------------------------------------------
// Files

int writeCachedData(CachePlayer& player) {
    // The file holds the version, the summary's size, the summary and then the details, which need
    // no size because they run to the end. With version 1 and a 40-byte summary, the bytes are 01
    // 28, the summary, and the details from offset 42. readCachedUserData depends on this order.
    CACHE_REQUIRE_WRITE_LOCK();
    const uint64_t userId = player.summary().user_id();
    LOG_INFO("Begin writing cache file for user %" PRIu64, userId);
    if (!player.summary().has_username()) {
        LOG_ERROR("Attempting to write invalid user data");
        return CCD_ERROR_INVALID_USER_DATA;
    }
    const std::string path = userDataPath(userId);
    LOG_DEBUG("Serializing to %s", path.c_str());
    std::string bytes;
    {
        // The inner block matters: the coded stream hands back its unused buffer space when it is
        // destroyed, so `bytes` has its final length only after the block closes.
        StringOutputStream sink(&bytes);
        CodedOutputStream out(&sink);
        out.WriteVarint32(CACHE_FILE_FORMAT_VERSION);
        // The size lets a reader stop at the end of the summary. The summary must not change
        // between this line and its serialization, which the write lock ensures.
        out.WriteVarint32(static_cast<uint32_t>(player.summary().ByteSizeLong()));
        if (!player.summary().SerializePartialToCodedStream(&out)) {
            LOG_ERROR("Failed to write summary to %s", path.c_str());
            return CCD_ERROR_WRITE_CACHE;
        }
        if (!player.details().SerializePartialToCodedStream(&out)) {
            LOG_ERROR("Serializing to %s failed", path.c_str());
            return CCD_ERROR_WRITE_CACHE;
        }
    }
    const int rc = writeCacheFile(path, bytes);
    if (rc != 0) {
        LOG_ERROR("Writing %s failed: %d", path.c_str(), rc);
        return rc;
    }
    LOG_DEBUG("Success serializing to %s", path.c_str());
    LOG_INFO("Finished writing cache file for user %" PRIu64, userId);
    // Rebuilds the in-memory list of users from disk so that it shows the new summary. A failure
    // here is returned although the user's file has already been replaced.
    const int summariesRc = Cache_UpdateUserSummaries();
    if (summariesRc != 0) {
        LOG_ERROR("Cache_UpdateUserSummaries() returned %d", summariesRc);
        return summariesRc;
    }
    return 0;
}

// A null `details` asks for the summary alone. On failure neither output is changed, so a caller
// can keep using what it had.
int readCachedUserData(uint64_t userId, ccd::CachedUserSummary* summary, ccd::CachedUserDetails* details) {
    const std::string path = userDataPath(userId);
    LOG_DEBUG("Reading user %016" PRIx64 " from %s", userId, path.c_str());
    std::string bytes;
    int rc = Util_ReadFileToString(path, &bytes);
    if (rc < 0) {
        // Read failures are reduced to two codes, out of memory or cannot open, so a caller cannot
        // tell a missing file from an unreadable one.
        rc = rc == VPL_ERR_NOMEM || rc == UTIL_ERR_NO_MEM ? UTIL_ERR_NO_MEM : UTIL_ERR_FOPEN;
        LOG_ERROR("reader.open(%s) returned %d", path.c_str(), rc);
        return rc;
    }
    LOG_DEBUG("Parsing from %s", path.c_str());
    ArrayInputStream array(bytes.data(), static_cast<int>(bytes.size()));
    CodedInputStream in(&array);
    uint32_t version = 0;
    if (!readVarint(in, &version)) {
        LOG_ERROR("Failed to read version from %s", path.c_str());
        return CCD_ERROR_CACHE_CORRUPT;
    }
    if (version != CACHE_FILE_FORMAT_VERSION) {
        LOG_ERROR("Unsupported version (%u) read from %s", version, path.c_str());
        return CCD_ERROR_BAD_CACHE_VERSION;
    }
    uint32_t summarySize = 0;
    // A size beyond the whole file is refused before it is used as a parse limit.
    if (!readVarint(in, &summarySize) || summarySize > bytes.size()) {
        LOG_ERROR("Failed to read summary size from %s", path.c_str());
        return CCD_ERROR_CACHE_CORRUPT;
    }
    // Both records are parsed aside and handed over only when the whole read succeeded.
    ccd::CachedUserSummary parsedSummary;
    const auto limit = in.PushLimit(static_cast<int>(summarySize));
    // The limit keeps the summary parse from running into the details, and it must end exactly
    // there. Unlike the details, a summary that lacks a required field is refused.
    const bool summaryOk = parsedSummary.ParseFromCodedStream(&in) && in.BytesUntilLimit() == 0;
    in.PopLimit(limit);
    if (!summaryOk) {
        LOG_ERROR("Failed to parse summary from %s", path.c_str());
        return CCD_ERROR_CACHE_CORRUPT;
    }
    // The folder name and the record must agree, so a file copied into another user's folder is
    // not loaded as that user.
    if (parsedSummary.user_id() != userId) {
        LOG_ERROR("Serialized userId %" PRIu64 " doesn't match filename \"%s\"", parsedSummary.user_id(), path.c_str());
        return CCD_ERROR_CACHE_CORRUPT;
    }
    LOG_DEBUG("Success parsing summary from %s", path.c_str());
    // The details are not looked at on this path, so a user whose details are damaged can still
    // appear in the list of users.
    if (details == nullptr) {
        summary->Swap(&parsedSummary);
        return 0;
    }
    ccd::CachedUserDetails parsedDetails;
    if (!parsedDetails.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
        LOG_ERROR("Failed to parse details from %s", path.c_str());
        return CCD_ERROR_CACHE_CORRUPT;
    }
    // Missing required fields only cause a warning, and the details are still handed over.
    if (!parsedDetails.IsInitialized()) {
        LOG_WARN("Possible problem parsing details from %s: %s", path.c_str(),
                 parsedDetails.InitializationErrorString().c_str());
    }
    // Fields of a newer schema are not kept: the record is written back as this build
    // knows it.
    parsedDetails.DiscardUnknownFields();
    summary->Swap(&parsedSummary);
    details->Swap(&parsedDetails);
    LOG_DEBUG("Success parsing details from %s", path.c_str());
    return 0;
}

// Rebuilds cachedUsers from the folders under the users directory. writeCachedData calls this with
// the write lock already held, so the take below must be able to nest in the same thread's hold.
int Cache_UpdateUserSummaries() {
    const std::string dir = usersDirPath();
    VPLFS_dir__t listing;
    int rc = VPLFS_Opendir(dir.c_str(), &listing);
    if (rc != 0) {
        LOG_ERROR("VPLFS_Opendir %s failed: %d", dir.c_str(), rc);
        return CCD_ERROR_OPENDIR;
    }
    CacheAutoLock autoLock;
    rc = autoLock.LockForWrite();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        VPLFS_Closedir(&listing);
        return rc;
    }
    CCDCache& cache = __cache();
    // The entries are rebuilt from here on, so a pointer got earlier from
    // cache_getCachedUserSummary must not be used after this call.
    cache.cachedUsers.Clear();
    VPLFS_dirent_t entry;
    for (;;) {
        rc = VPLFS_Readdir(&listing, &entry);
        // VPL_ERR_MAX marks the end of the listing and is turned into success. Another code ends
        // the loop too, but is returned, with the users read so far left in the list.
        if (rc == VPL_ERR_MAX) {
            rc = 0;
            break;
        }
        if (rc != 0) break;
        if (strcmp(entry.filename, ".") == 0 || strcmp(entry.filename, "..") == 0) continue;
        // Folder names are user ids in hexadecimal. Zero stands for a name that is no id, which
        // fits the main state, where a logged-in user of 0 means nobody.
        const uint64_t userId = Util_ParseHexU64(entry.filename);
        if (userId == 0) {
            LOG_INFO("Not a valid userId: \"%s\"; skipping.", entry.filename);
            continue;
        }
        ccd::CachedUserSummary* summary = cache.cachedUsers.add_users();
        // The entry is added first so that it can be filled in place. A failed read drops it
        // again, and one bad record does not hide the other users.
        if (readCachedUserData(userId, summary, nullptr) != 0) {
            LOG_WARN("Failed to read user %s from cache; skipping.", entry.filename);
            cache.cachedUsers.mutable_users()->RemoveLast();
        }
    }
    autoLock.UnlockNow();
    VPLFS_Closedir(&listing);
    return rc;
}

int cache_writeMainState() {
    // Writes the main state as it stands in memory, so callers change it first, under the same
    // hold. The record follows the version directly, with no size, because it runs to the end of
    // the file.
    CACHE_REQUIRE_WRITE_LOCK();
    LOG_INFO("Begin writing CCD main state");
    const std::string path = mainStatePath();
    LOG_DEBUG("Serializing to %s", path.c_str());
    std::string bytes;
    {
        StringOutputStream sink(&bytes);
        CodedOutputStream out(&sink);
        out.WriteVarint32(CACHE_FILE_FORMAT_VERSION);
        if (!__cache().mainState.SerializePartialToCodedStream(&out)) {
            LOG_ERROR("Serializing to %s failed", path.c_str());
            return CCD_ERROR_WRITE_CACHE;
        }
    }
    const int rc = writeCacheFile(path, bytes);
    if (rc != 0) {
        LOG_ERROR("Writing %s failed: %d", path.c_str(), rc);
        return rc;
    }
    LOG_DEBUG("Success serializing to %s: %s", path.c_str(), maskedOneLine(__cache().mainState).c_str());
    LOG_INFO("Finished writing CCD main state");
    return 0;
}

int cache_clearLoggedInUserInPlace(uint64_t userId) {
    // Overwrites just the differing bytes of the existing main.bin. Every check comes before the
    // file is opened for writing, so a refused change leaves it untouched.
    CACHE_REQUIRE_WRITE_LOCK();
    const std::string path = mainStatePath();
    std::string bytes;
    if (Util_ReadFileToString(path, &bytes) < 0) {
        LOG_ERROR("Cannot read %s to sign %" PRIu64 " out in place", path.c_str(), userId);
        return UTIL_ERR_FOPEN;
    }
    ArrayInputStream array(bytes.data(), static_cast<int>(bytes.size()));
    CodedInputStream in(&array);
    uint32_t version = 0;
    ccd::CCDMainState onDisk;
    if (!readVarint(in, &version) || version != CACHE_FILE_FORMAT_VERSION) return CCD_ERROR_BAD_CACHE_VERSION;
    // The record's offset in the file, just after the version; a version below 128 takes one byte,
    // so this is then 1.
    const size_t head = static_cast<size_t>(in.CurrentPosition());
    if (!onDisk.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage()) return CCD_ERROR_CACHE_CORRUPT;
    // Only the file as this daemon writes it is changed, and only the value of the field:
    // a fixed64, so the file keeps its length and needs no room.
    std::string before;
    std::string after;
    onDisk.SerializePartialToString(&before);
    // Offsets are worked out on the re-serialized record, so they fit the file only if both are
    // byte for byte the same. A file that names another user is refused as well.
    if (onDisk.logged_in_user() != userId || before != bytes.substr(head)) {
        LOG_ERROR("%s does not name %" PRIu64 " as written here; not changed in place", path.c_str(), userId);
        return CCD_ERROR_CACHE_CORRUPT;
    }
    onDisk.set_logged_in_user(0);
    onDisk.SerializePartialToString(&after);
    if (after.size() != before.size()) return CCD_ERROR_CACHE_CORRUPT;
    // Narrows the write to the span that differs. For user id 0x1234 the stored bytes are 34 12
    // followed by six zeros, so only the first two bytes of the value are rewritten.
    size_t first = 0;
    while (first < after.size() && after[first] == before[first]) ++first;
    size_t end = after.size();
    while (end > first && after[end - 1] == before[end - 1]) --end;
    const VPLFile_handle_t h = VPLFile_Open(path.c_str(), O_WRONLY | O_CLOEXEC, 0);
    if (!VPLFile_IsValidHandle(h)) {
        LOG_ERROR("Cannot open %s to sign %" PRIu64 " out in place: %d", path.c_str(), userId, static_cast<int>(h));
        return UTIL_ERR_FOPEN;
    }
    // `first` counts from the start of the record, so `head` is added to get the file offset.
    // Success needs both the full count written and a good sync.
    const ssize_t wrote = VPLFile_WriteAt(h, after.data() + first, end - first, static_cast<VPLFile_offset_t>(head + first));
    const int syncRc = VPLFile_Sync(h);
    VPLFile_Close(h);
    if (wrote != static_cast<ssize_t>(end - first) || syncRc != 0) {
        LOG_ERROR("Writing %s in place failed: %d, %d", path.c_str(), static_cast<int>(wrote), syncRc);
        return CCD_ERROR_WRITE_CACHE;
    }
    LOG_INFO("Signed %" PRIu64 " out in %s in place", userId, path.c_str());
    return 0;
}

int cache_writeSignedOutMainState(uint64_t userId) {
    // The caller must already have cleared the logged-in user in memory, since the normal write
    // stores that state as it is.
    CACHE_REQUIRE_WRITE_LOCK();
    int rc = cache_writeMainState();
    if (rc == 0) return 0;
    // A disk with no room takes no new main.bin; the old one, which still names the
    // user, would sign them in again at the next start. What a restart needs (nobody is
    // signed in) fits into the old file's own bytes; the rest of the new state (the users
    // signed out lately) waits for the next write that succeeds.
    const int inPlaceRc = cache_clearLoggedInUserInPlace(userId);
    // Success in place counts as success. If both ways fail, the caller gets the code of the
    // normal write, not that of the fallback.
    return inPlaceRc == 0 ? 0 : rc;
}

// ---------------------------------------------------------------------------------------
// Look-ups

const ccd::CachedUserSummary* cache_getCachedUserSummary(const std::string& username) {
    CACHE_REQUIRE_LOCK();
    // Searches the stored users, signed in or not. The comparison is exact, so a name in different
    // letter case is not found.
    for (const auto& u : __cache().cachedUsers.users()) {
        if (u.username() == username) return &u;
    }
    return nullptr;
}

int32_t cache_getBackgroundModeIntervalSecs() {
    CACHE_REQUIRE_LOCK();
    // A negative stored interval is read as 0, which the notification connection takes as the
    // foreground keep-alive.
    const int32_t v = __cache().mainState.background_mode_interval_sec();
    return v < 0 ? 0 : v;
}

// An index out of range, an empty slot and a slot with nobody signed in all give null, so callers
// need a single check.
CachePlayer* cache_getUserByPlayerIndex(int playerIndex) {
    CACHE_REQUIRE_LOCK();
    if (playerIndex < 0 || playerIndex >= CACHE_MAX_PLAYERS) return nullptr;
    CachePlayer* p = __cache().players[playerIndex].get();
    return p != nullptr && p->isSignedIn() ? p : nullptr;
}

CachePlayer* cache_getUserByUserId(uint64_t userId) {
    CACHE_REQUIRE_LOCK();
    for (auto& p : __cache().players) {
        if (p && p->isSignedIn() && p->user_id() == userId) return p.get();
    }
    return nullptr;
}

// An id from an activation that has ended finds nothing, even if the same user has signed in again
// under a new id. Work started for one activation can use this to notice that it is over.
CachePlayer* cache_getUserByActivationId(uint32_t activationId) {
    CACHE_REQUIRE_LOCK();
    for (auto& p : __cache().players) {
        if (p && p->isSignedIn() && p->activationId() == activationId) return p.get();
    }
    return nullptr;
}

int Cache_GetMaxPlayers() { return CACHE_MAX_PLAYERS; }

// ---------------------------------------------------------------------------------------
// Start and stop

void cache_signOutWithoutDeviceCredentials(uint64_t userId) {
    // Reached when the main state names a user but the device has no credentials to act with. Only
    // the main state changes; the user's own record file is not touched here.
    CACHE_REQUIRE_WRITE_LOCK();
    LOG_ERROR("Device credentials have been removed; logging-out %" PRIu64, userId);
    __cache().mainState.set_logged_in_user(0);
    cache_writeMainState();
}

int Cache_Init() {
    LOG_DEBUG("Cache_Init");
    int rc = createPrivateDirs(usersDirPath());
    if (rc != 0) {
        LOG_ERROR("Failed to create cache users root: %d", rc);
        return rc;
    }
    CCDCache& cache = __cache();
    // The cache-level take would refuse: the cache is not initialised yet.
    ThreadLocks* locks = getThreadLocks();
    rc = cache.lock.lockWrite(locks);
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        return rc;
    }
    // A new slot starts with nobody signed in and activation id 0, whatever an earlier run in this
    // process left behind.
    cache.players[0] = std::make_unique<CachePlayer>();
    cache.onlyMobileNetworkAvailable = false;
    cache.networkDisabled = false;
    cache.streamPowerMode = false;
    // No app has asked for the foreground in this run yet (the process may have run the
    // daemon before: its foreground app must not make this run's first request a repeat).
    cache.foregroundAppId.clear();
    cache.foregroundAppType = 0;
    cache.powerMode = 0;
    // The notification connection sleeps in no-sync mode; a run that ended so must not
    // leave this one's asleep while its power mode starts unchosen.
    ANSConn_ForgetSuspension();
    cache.mainState.Clear();
    // Set before the restore and the activation, while the write lock is still held, because the
    // cache-level lock calls refuse to work until the cache counts as initialized.
    s_ccdCacheIsInit = true;

    cache_restoreMainState();
    // Must follow the restore; before it, the main state is empty and the stored interval would be
    // missed.
    cache.currentBackgroundIntervalSec = cache_getBackgroundModeIntervalSecs();

    const uint64_t loggedIn = cache.mainState.logged_in_user();
    int activationRc = 0;
    if (loggedIn != 0) {
        // Checked before activation, so that a user whose device credentials are gone is signed
        // out and not activated.
        if (!VirtualDevice_HasCredentials()) {
            cache_signOutWithoutDeviceCredentials(loggedIn);
        } else {
            LOG_INFO("Reactivating user %" PRIu64, loggedIn);
            activationRc = cache_activateUser(0, loggedIn);
            if (activationRc != 0) LOG_ERROR("Failed to activate user %" PRIu64, loggedIn);
        }
    }
    Cache_Unlock();
    if (activationRc != 0) {
        // A failed activation may have started modules that write to the cache from their
        // own threads; they stop only without the lock.
        privStopModulesThatWriteToCache();
        // The user never signed out: one whose activation may succeed later (a full disk)
        // stays signed in and is activated once it can be, not at the next start only.
        if (Cache_ActivationMayPassLater(activationRc)) Cache_StartReactivation(loggedIn);
    }
    // A failed activation is logged and perhaps retried, but does not fail the start: the result
    // is that of listing the stored users. The list is read after the lock is released and takes
    // its own hold.
    return Cache_UpdateUserSummaries();
}

int Cache_Quit() {
    LOG_DEBUG("Cache_Quit");
    CCDCache& cache = __cache();
    // Its retries take the cache lock: it ends before the lock is taken here.
    Cache_StopReactivation();
    const int lockRc = Cache_LockWrite();
    CachePlayer* player = cache.players[0].get();
    if (lockRc == 0 && player != nullptr && player->isSignedIn()) {
        cache_deactivateUser(*player, false);
    }
    // From here Cache_IsInitialized reports false, before the user list and the slot are emptied.
    s_ccdCacheIsInit = false;
    cache.cachedUsers.Clear();
    cache.players[0].reset();
    // Runs only if the take above succeeded, so the lock is not released without a hold.
    if (lockRc == 0) cache.lock.unlock(getThreadLocks());
    // Comes after the release, as in Cache_Init: these modules' threads may be waiting for the
    // cache lock and could not end while it is held.
    privStopModulesThatWriteToCache();
    return 0;
}

// ---------------------------------------------------------------------------------------
// Dumps

void Cache_LogSummary() {
    // Lists ids and usernames only, first of the stored users and then of the player slots. If the
    // lock cannot be had, nothing but a warning is logged.
    CacheAutoLock autoLock;
    const int rc = autoLock.LockForRead();
    if (rc != 0) {
        LOG_WARN("LockForRead returned %d", rc);
        return;
    }
    const CCDCache& cache = __cache();
    LOG_INFO("-------------------");
    LOG_INFO("CACHE (summary)");
    for (int i = 0; i < cache.cachedUsers.users_size(); ++i) {
        const auto& u = cache.cachedUsers.users(i);
        LOG_INFO("cached_user[%d]: %" PRIu64 " \"%s\"", i, u.user_id(), u.username().c_str());
    }
    for (int i = 0; i < CACHE_MAX_PLAYERS; ++i) {
        const CachePlayer* p = cache.players[i].get();
        if (p != nullptr && p->isSignedIn()) {
            LOG_INFO("player[%d]: %" PRIu64 " \"%s\"", i, p->user_id(), p->username().c_str());
        } else {
            LOG_INFO("player[%d]: %" PRIu64 " \"%s\"", i, static_cast<uint64_t>(0), "<not signed in>");
        }
    }
    LOG_INFO("-------------------");
}

// Logs the full records with secrets masked, under a read hold that ends before the closing rule
// is printed.
void Cache_LogUserCache() {
    LOG_INFO("-------------------");
    LOG_INFO("CACHE (users)");
    {
        CacheAutoLock autoLock;
        const int rc = autoLock.LockForRead();
        if (rc != 0) {
            LOG_WARN("LockForRead returned %d", rc);
        } else {
            const CCDCache& cache = __cache();
            for (int i = 0; i < cache.cachedUsers.users_size(); ++i) {
                const auto& u = cache.cachedUsers.users(i);
                LOG_INFO("cached_user[%d]: userId=%" PRIu64 ",\n%s", i, u.user_id(),
                         ProtoToMaskedString(u, ProtoSecretForm::kLength).c_str());
            }
            for (int i = 0; i < CACHE_MAX_PLAYERS; ++i) {
                const CachePlayer* p = cache.players[i].get();
                if (p == nullptr || !p->isSignedIn()) {
                    LOG_INFO("player[%d]: <not signed in>", i);
                    continue;
                }
                // The player exposes its summary and details separately, so they are copied into
                // one record that can be masked and printed as a whole.
                ccd::CachedUserData record;
                record.mutable_summary()->CopyFrom(p->summary());
                record.mutable_details()->CopyFrom(p->details());
                LOG_INFO("player[%d]: \"%s\", userId=%" PRIu64 ",\ncachedData=%s\nsession=%s", i, p->username().c_str(),
                         p->user_id(), ProtoToMaskedString(record, ProtoSecretForm::kLength).c_str(),
                         ProtoToMaskedString(p->details().session(), ProtoSecretForm::kLength).c_str());
            }
        }
    }
    LOG_INFO("-------------------");
}

void Cache_LogAllCaches() {
    // Each dump takes the lock for itself, so a sign-in or sign-out between the two can make them
    // differ.
    Cache_LogSummary();
    Cache_LogUserCache();
}
