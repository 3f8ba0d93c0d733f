// The player slot of the cache: the signed-in user's record while one is active.
//
// Beside the stored record (summary and details, written to and read from userdata.bin
// by the cache's files), the slot carries what only lives while the user is active: the
// cache monitor's refresh state with its waiting threads, the transport's local
// information and the user's local HTTP service.
//
// Stored photo-stream folder paths under the application home directory are kept with
// that prefix replaced by "[PHOTRAIL]", so that they survive a move of the home
// directory; they are expanded with the current home directory whenever they are
// compared or handed out.
//
// Thread safety: reached only through the cache's lookups with the cache lock held (read
// to read, write to change). Members marked (write) stop the process when the calling
// thread does not hold the lock for write, those marked (read) when it holds no lock.
#ifndef ZQE_CACHE_PLAYER_HPP
#define ZQE_CACHE_PLAYER_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "HttpService.hpp"
#include "ccd_types.pb.h"
#include "vpl_th.h"

namespace Ts2 {
class LocalInfo;
}
struct UpdateContext;

// The kinds of cached directory data that the cache monitor marks stale or refreshes.
struct CachedUserDataFlags {
    bool dsets = false;
    bool subs = false;
    bool devices = false;
    bool psns = false;
    bool other = false;

    // Adds / removes every member of `o`.
    void set(const CachedUserDataFlags& o);
    void unset(const CachedUserDataFlags& o);
    // "{ dsets subs devices psns }" with only the members that are set; `other` is never
    // printed; the empty set gives "{ }".
    std::string debugString() const;
    bool operator==(const CachedUserDataFlags&) const = default;

    static const CachedUserDataFlags NONE;
    static const CachedUserDataFlags DSETS;
    static const CachedUserDataFlags SUBS;
    static const CachedUserDataFlags DEVICES;
    static const CachedUserDataFlags PSNS;
    static const CachedUserDataFlags DEVICES_PSNS;
    static const CachedUserDataFlags DSETS_SUBS_DEVICES;
    static const CachedUserDataFlags DSETS_SUBS_DEVICES_PSNS;
    static const CachedUserDataFlags ALL;
};

// The placeholder of the application home directory in stored photo-stream paths.
#define PHOTRAIL_PATH_PLACEHOLDER "[PHOTRAIL]"
// Number of photo-stream upload folder indexes (0..5).
#define CACHE_MAX_CAMERA_UPLOAD_DIRS 6

class CachePlayer {
public:
    // A thread waiting for the monitor's next refresh. Lives on the waiting thread's
    // stack; the lists hold plain pointers and never free them.
    struct UpdateRecordWaiter {
        VPLSem__t sem;  // count 0, maximum 1, made by the waiting thread
        int32_t rv = 0;
    };

    // Empty record, no waiters, no local information, HTTP service constructed (not
    // started), player index -1, activation id 0.
    CachePlayer();
    ~CachePlayer();
    CachePlayer(const CachePlayer&) = delete;
    CachePlayer& operator=(const CachePlayer&) = delete;

    // -1 while the slot holds nobody, else the player index (always 0 here).
    int player_index() const { return playerIndex_; }
    bool isSignedIn() const { return playerIndex_ != -1; }
    uint32_t activationId() const { return activationId_; }

    uint64_t user_id() const { return data_.summary().user_id(); }
    const std::string& username() const { return data_.summary().username(); }
    const ccd::CachedUserSummary& summary() const { return data_.summary(); }
    // Marks the summary present, as details() below does for the details: once present,
    // nothing is written, so readers under the shared cache lock may call it side by side.
    ccd::CachedUserSummary& summary() {
        if (data_.has_summary()) return const_cast<ccd::CachedUserSummary&>(data_.summary());
        return *data_.mutable_summary();
    }
    const ccd::CachedUserDetails& details() const { return data_.details(); }
    // Marks the details present (empty when they were absent). Once they are present it
    // writes nothing, so that readers holding the cache lock for read may call it side by
    // side (the message's own mutable accessor marks its presence on every call).
    ccd::CachedUserDetails& details() {
        if (data_.has_details()) return const_cast<ccd::CachedUserDetails&>(data_.details());
        return *data_.mutable_details();
    }

    // Reads the user's userdata.bin into the slot (readCachedUserData) and sets the
    // player index to `playerIndex`. On failure the slot holds nobody and the read's code
    // is returned. (write)
    int loadFromDisk(uint64_t userId, int playerIndex);

    // Gives the slot its activation id (never 0).
    void setActivationId(uint32_t id) { activationId_ = id; }

    // Empties the slot: nobody signed in, empty record, activation id 0. Used after
    // each deactivation and when an activation fails.
    void reset();

    // Clears the summary, then sets user id, user name and account id.
    void setUser(uint64_t userId, const char* username, const char* accountId);
    void set_username(const std::string& username) { summary().set_username(username); }

    // The record's session for writing (created empty when absent).
    ccd::UserSession& getSession() { return *details().mutable_session(); }

    // Settings: the three enable setters store the negation in disable_*.
    void set_background_data(bool enable) { details().set_disable_background_data(!enable); }
    void set_auto_sync(bool enable) { details().set_disable_auto_sync(!enable); }
    void set_mobile_network_data(bool enable) { details().set_disable_mobile_network_data(!enable); }
    void set_enable_camera_roll_trigger(bool enable) { details().set_enable_camera_roll_trigger(enable); }
    // Empty the download list and switch the storage-conservation dropping mode off.
    void clear_camera_download_full_res_dirs();
    void clear_camera_download_low_res_dirs();

    // Local services of the activation.
    // Makes the transport's local information for the user, this device and the
    // instance id. 0 (also when it exists already, with a warning); CCD_ERROR_NOT_INIT
    // when the device has no id yet; CCD_ERROR_NOMEM when it cannot be made.
    int createLocalInfoObj(uint32_t instanceId);
    // Configures the HTTP service (address of vistelUserServerName, port
    // vistelUserServerPort, the local information) and starts it. 0; VPL_ERR_EMPTY_HANDLE
    // when it runs already; the device id's read code; the start's code (the service is
    // stopped again).
    int startStreamService();
    // The HTTP service (with the transport it runs) and the local information it uses,
    // once taken out of the slot. Their stop waits for the transport's threads, and those
    // take the cache lock (credential and route queries): it runs with no hold of the
    // lock, or a thread of theirs waiting for it would never end.
    struct LocalServers {
        // Out of line, where the local information's type is complete.
        LocalServers();
        LocalServers(LocalServers&&) noexcept;
        LocalServers& operator=(LocalServers&&) noexcept;
        ~LocalServers();
        std::unique_ptr<HttpService> streamService;
        std::unique_ptr<Ts2::LocalInfo> localInfo;
        // Stops the HTTP service (with `wait`), then deletes it and the local
        // information. REQUIRES: no hold of the cache lock.
        void stop(bool wait);
    };
    // Takes the HTTP service and the local information out of the slot, which is left
    // with no local information and a new HTTP service, configured by nothing and not
    // started. (write)
    LocalServers takeLocalServers();
    Ts2::LocalInfo* localInfo() const { return localInfo_.get(); }
    HttpService& streamService() { return *streamService_; }
    const HttpService& streamService() const { return *streamService_; }

    // Linked-device questions about this device (read). A failure to read the device id
    // is logged and answers false / empty.
    bool isLocalDeviceLinked() const;
    const std::string& localDeviceName() const;
    bool isLocalDeviceStorageNode() const;
    // The first cached dataset / storage node with that id, or null (read). Valid while
    // the lock is held.
    const vplex::vsDirectory::DatasetDetail* findDatasetDetail(uint64_t datasetId) const;
    const ccd::CachedStorageNode* findStorageNode(uint64_t deviceId) const;

    // Statistics events. findStatEvent: the first entry with that event id (any app id),
    // or null (read). getOrAddStatEvent: that entry, or a new last entry with app id "",
    // the event id, start time 0 and count 1 (write).
    ccd::CachedStatEvent* findStatEvent(const std::string& eventId);
    ccd::CachedStatEvent* getOrAddStatEvent(const std::string& eventId);

    // Photo-stream upload folders, matched against the expanded stored paths.
    // add: *index = the lowest free index 0..5; CCD_ERROR_PARAMETER for an empty folder;
    // CCD_ERROR_ALREADY with the existing index; CCD_ERROR_LIMIT_REACHED when all six are
    // used (*index -1). (write)
    int add_camera_upload_dir(const std::string& dir, int32_t* index);
    // remove: the entry is swapped with the last and the last removed; *index = its
    // index; CCD_ERROR_DIR_NOT_FOUND (*index -1). (write)
    int remove_camera_upload_dir(const std::string& dir, int32_t* index);
    // Clears never_init of the folder; CCD_ERROR_DIR_NOT_FOUND. (write)
    int clear_camera_upload_never_init(const std::string& dir);
    // The folder's index and never_init; CCD_ERROR_DIR_NOT_FOUND (*index -1). (read)
    int get_camera_upload_dir(const std::string& dir, int32_t* index, bool* neverInit) const;
    // A copy of the folders with the paths expanded. (read)
    void get_camera_upload_dirs(google::protobuf::RepeatedPtrField<ccd::PhotrailDir>* out) const;

    // Photo-stream download folders with their limits (no duplicate check). (write)
    void add_camera_download_full_res_dir(const std::string& dir, uint32_t maxSize, uint32_t maxFiles,
                                          uint32_t preserveFreeDiskPercentage, uint64_t preserveFreeDiskSizeBytes);
    void add_camera_download_low_res_dir(const std::string& dir, uint32_t maxSize, uint32_t maxFiles,
                                         uint32_t preserveFreeDiskPercentage, uint64_t preserveFreeDiskSizeBytes);
    // Copies with the paths expanded. (read)
    void get_camera_download_full_res_dirs(
        google::protobuf::RepeatedPtrField<ccd::CameraRollDownloadDirSpecInternal>* out) const;
    void get_camera_download_low_res_dirs(
        google::protobuf::RepeatedPtrField<ccd::CameraRollDownloadDirSpecInternal>* out) const;

    // Merges a fresh directory answer into the record: linked devices, user storage,
    // storage nodes, this device's subscriptions and datasets, raising the device, storage
    // node and dataset events for what changed, and writes the record when
    // `writeIfChanged` and something changed (a failed write is only logged). Then
    // updates the device-state list and starts the photo-stream watcher. 0;
    // CCD_ERROR_INTERNAL, record untouched, for the fake user. (write)
    int processUpdates(bool writeIfChanged, const UpdateContext& ctx);

    // Update waiters (the cache monitor's side is its own module).
    // Appends to waitersNew, schedules the refresh for now and wakes the monitor. (write)
    void addUpdateWaiter(UpdateRecordWaiter* waiter);
    // Posts monitorSem when set.
    void wakeMonitor();
    // Moves every new waiter (in order) behind the in-progress ones.
    void moveWaiters();
    // Hands `rv` to every in-progress waiter, wakes it and empties the list.
    void wakeupAndClearWaiters(int32_t rv);

    // The cache monitor's refresh state; reset at each activation.
    CachedUserDataFlags upToDate;
    uint64_t nextUpdate = UINT64_MAX;
    uint64_t maxUpdate = UINT64_MAX;
    VPLSem__t* monitorSem = nullptr;
    CachedUserDataFlags refreshing;
    std::vector<UpdateRecordWaiter*> waitersInProgress;
    std::vector<UpdateRecordWaiter*> waitersNew;
    // Monotonic time before which a rejected notification credential is not fetched
    // again; 0 = at once.
    uint64_t nextAnsCredentialRefresh = 0;

private:
    ccd::CachedUserData data_;
    std::unique_ptr<Ts2::LocalInfo> localInfo_;
    std::unique_ptr<HttpService> streamService_;  // never null
    int playerIndex_ = -1;
    uint32_t activationId_ = 0;
};

// Stored form of a photo-stream path: the application home directory prefix replaced by
// the placeholder; other paths unchanged.
std::string collapse_photrail_path(const std::string& path);
// The current form of a stored path: the placeholder replaced by the home directory
// (by the empty text when there is none).
std::string expand_photrail_path(const std::string& stored);

#endif
