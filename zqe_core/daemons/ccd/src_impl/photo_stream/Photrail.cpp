/*
 * Finds new pictures in a fixed set of watched folders and queues them as upload jobs. The
 * exported calls record folders, scan requests and the on/off switch in one shared Watcher; a
 * single worker thread scans the requested folders, hands over pictures that have settled and
 * keeps the rest in a wait queue until they stop changing. Progress lives on disk as the
 * modification times of small marker files, so a scan after a restart goes on from the last
 * marker. Photrail_Init must come before the calls that manage folders, and scans start while the
 * enable marker exists.
 */
#include "Photrail.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "SyncUp.hpp"
#include "ccd_error.h"
#include "exif_parser.h"
#include "file_utils.h"
#include "log.h"
#include "photo_stream_services.hpp"
#include "vcs_daemon.h"
#include "vpl_error.h"
#include "vpl_fs.h"
#include "vpl_time.h"

namespace {

// Valid slot indexes run from 0 to PHOTRAIL_MAX_MONITOR_INDEX inclusive, hence the extra one.
constexpr int kSlots = PHOTRAIL_MAX_MONITOR_INDEX + 1;
// As a wait timeout this means that no queued picture has a deadline, so the worker sleeps until
// it is notified.
constexpr uint64_t kForever = UINT64_MAX;

// One watched folder. fullSyncRequested stays set when a scan fails, so the worker tries the same
// slot again on its next pass.
struct PhotrailDir {
    bool inUse = false;
    bool fullSyncRequested = false;
    std::string path;
    uint64_t userId = 0;
    // Set once a scan of this path completed; its start (wall-clock microseconds) is the
    // time the slot's marker may claim once nothing of the slot waits.
    bool scanned = false;
    uint64_t scanStart = 0;
};

// What tells one state of a file from another: a rewrite changes the size or the
// modification time (kept to the nanosecond), a replacement the inode.
struct FileIdentity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t size = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of `path` itself (a link is not followed); false when it cannot be had.
bool identityOf(const std::string& path, FileIdentity& out) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    out = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
           static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
    return true;
}

// A picture found too soon after its last change. The queue lives in memory alone, which is why
// markerTimeFor holds a slot's marker back to fileTime: a scan after a restart then finds the
// picture again.
struct PhotrailWaitStruct {
    uint64_t discovered = 0;  // monotonic microseconds
    int slot = 0;
    std::string subfolder;    // relative to the slot's path, "" or beginning with "/"
    std::string name;
    uint64_t fileTime = 0;    // modification time, microseconds
    FileIdentity seen;        // as it was when its current wait began
};

// A file handed to the upload engine, so that a later scan that finds it unchanged (its
// time is in the marker's whole second) does not hand it over again.
struct HandedOver {
    int slot = 0;
    FileIdentity identity;
};

// State shared by the exported calls and the worker. Where both mutexes are needed, apiMutex is
// taken first and threadMutex second; the worker loop takes threadMutex alone, which lets
// Photrail_Destroy join it while still holding apiMutex.
struct Watcher {
    std::recursive_mutex apiMutex;
    std::recursive_mutex threadMutex;
    // The _any variant is needed because std::condition_variable does not accept a lock on a
    // recursive mutex. A wait releases one level of that mutex, so the worker must hold it exactly
    // once when it waits.
    std::condition_variable_any cond;
    bool initialised = false;
    bool running = false;
    bool workToDo = false;
    bool enabled = false;
    uint64_t userId = 0;
    // Microseconds a picture has to stay unchanged before it is handed over.
    uint64_t waitQTime = 0;
    std::string internalDir;
    VPLDetachableThreadHandle__t thread;
    PhotrailDir slots[kSlots];
    std::map<std::string, PhotrailWaitStruct> waitQueue;
    std::map<std::string, HandedOver> handedOver;  // by full path
};

// The watcher is built on first use, so Photrail_UnInitClearEnable can take its mutex even if
// Photrail_Init has not run.
Watcher& w() {
    static Watcher watcher;
    return watcher;
}

// The existence of this file is the on/off switch, and its modification time is the oldest a
// picture may be to qualify.
std::string enableMarker(const std::string& dir) { return dir + "/pic_enable.touch"; }
// One file for each slot; its modification time is where the next scan of that slot begins.
std::string srcMarker(const std::string& dir, int index) { return dir + "/pic_src_" + std::to_string(index) + ".touch"; }

// Creates the file or empties it, which also moves its modification time to now. When the open
// fails, the invalid handle itself is returned as the error code.
int destructiveTouch(const std::string& path) {
    const VPLFile_handle_t h = VPLFile_Open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (!VPLFile_IsValidHandle(h)) return h;
    return VPLFile_Close(h);
}

// Sets the marker to `time` (microseconds, whole seconds count).
int touchAt(const std::string& path, uint64_t time) {
    // The time is set after the file has been closed, because creating or truncating it stamps it
    // with the current time.
    int rv = destructiveTouch(path);
    if (rv == 0) rv = VPLFile_SetTime(path.c_str(), time);
    return rv;
}

// Returns the marker's time in microseconds, cut to the whole second, or 0 when there is no
// marker. For a source marker 0 means scanning from the beginning; callers that must tell a
// missing file from an old one pass `exists`.
uint64_t markerTime(const std::string& path, bool* exists = nullptr) {
    VPLFS_stat_t st;
    const bool there = VPLFS_Stat(path.c_str(), &st) == 0;
    if (exists != nullptr) *exists = there;
    return there ? static_cast<uint64_t>(st.mtime) * VPLTIME_SECOND : 0;
}

// Compares the ending without regard to ASCII case, independent of the locale: "A.JPG" passes,
// while "ajpg" fails because the dot is part of each ending.
bool acceptedPicture(const std::string& name) {
    static const char* const kExt[] = {".jpg", ".jpeg", ".png", ".tif", ".tiff", ".bmp", ".mpo"};
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    for (const char* e : kExt) {
        const size_t n = std::char_traits<char>::length(e);
        if (lower.size() >= n && lower.compare(lower.size() - n, n, e) == 0) return true;
    }
    return false;
}

// Capture time in seconds: EXIF, else the status-change time, else now, the last two
// as local wall-clock seconds.
uint64_t pictureTime(const std::string& path) {
    int64_t exif = 0;
    if (EXIFGetImageTimestamp(path.c_str(), nullptr, &exif) == 0) return static_cast<uint64_t>(exif);
    // tzset fills in `timezone` and `daylight`, which are read below. `timezone` counts seconds
    // west of UTC, so subtracting it gives local time: one hour east it is -3600, and a ctime of
    // 1000000 becomes 1003600.
    tzset();
    VPLFS_stat_t st;
    int64_t t;
    if (VPLFS_Stat(path.c_str(), &st) == 0) {
        LOG_INFO("Use ctime");
        t = static_cast<int64_t>(st.ctime) - timezone;
    } else {
        LOG_INFO("Use send time");
        t = static_cast<int64_t>(VPLTime_GetWallClockTime() / VPLTIME_SECOND) - timezone;
    }
    // `daylight` tells that the zone has summer time rules at all; whether summer time holds at
    // present comes from tm_isdst, and then one more hour is added. In the example above 1003600
    // becomes 1007200.
    if (daylight) {
        const time_t now = time(nullptr);
        struct tm local;
        if (now == static_cast<time_t>(-1)) {
            LOG_ERROR("time Error");
        } else if (localtime_r(&now, &local) == nullptr) {
            LOG_ERROR("localtime Error");
        } else if (local.tm_isdst > 0) {
            t += 3600;
        }
    }
    return t < 0 ? 0 : static_cast<uint64_t>(t);
}

// Queues one upload job and returns 0 or the first error. The dataset and the device id are both
// looked up before the job is added, so a failure of either leaves nothing queued.
int addAsNewSyncUpJob(uint64_t userId, const std::string& path, bool willCopy) {
    uint64_t datasetId = 0;
    int rv = VCS_getDatasetID(userId, PHOTRAIL_DATASET_NAME, datasetId);
    if (rv != 0) {
        LOG_ERROR("Photrail dataset not found: %d", rv);
        return rv;
    }
    const uint64_t time = pictureTime(path);
    uint64_t deviceId = 0;
    rv = PhotoStream_Services().getDeviceId(deviceId);
    if (rv != 0) {
        LOG_ERROR("No device id: %d", rv);
        return rv;
    }
    // The target path is the device id plus the bare file name, without the folders in between:
    // device 7 and /pics/a/1.jpg give "7/1.jpg".
    const std::string cpath = std::to_string(deviceId) + "/" + Util_GetFileName(path);
    LOG_INFO("Upload Pic to VCS: %s,willCopy:%d,exifTime:%llu,datasetId:%llu,cpath:%s", path.c_str(), willCopy ? 1 : 0,
             (unsigned long long)time, (unsigned long long)datasetId, cpath.c_str());
    // A job that could not be queued must fail the scan, so that the file is found again.
    return SyncUp_AddJob(path, willCopy, time, time, datasetId, cpath, ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD);
}

// Runs on the worker with the thread mutex released, so a slow job submission does not block the
// exported calls. The user id can be read without the lock because Photrail_Init sets it before
// the worker starts.
int processFile(const std::string& folder, const std::string& name) {
    std::string path;
    Util_AppendToPath(folder, name, path);
    return addAsNewSyncUpJob(w().userId, path, false);
}

bool isRunning() {
    std::lock_guard<std::recursive_mutex> lock(w().threadMutex);
    return w().running;
}

// Whether `path` was handed over already as it is now. REQUIRES: the thread mutex.
bool alreadyHandedOver(const std::string& path, const FileIdentity& id) {
    const auto it = w().handedOver.find(path);
    return it != w().handedOver.end() && it->second.identity == id;
}

// Notes that `path` went to the upload engine as `id`. REQUIRES: the thread mutex.
void noteHandedOver(const std::string& path, int slot, const FileIdentity& id) { w().handedOver[path] = {slot, id}; }

// Forgets the files of `slot` that a scan from `srcTime` on can no longer find.
// REQUIRES: the thread mutex.
void forgetHandedOverBefore(int slot, uint64_t srcTime) {
    // The comparison mirrors the scan's own filter, so an entry is dropped just when its file is
    // too old to be found. With srcTime at 1000 s, a file of second 999 is forgotten and one of
    // second 1000 is kept.
    for (auto it = w().handedOver.begin(); it != w().handedOver.end();) {
        const bool old = static_cast<uint64_t>(it->second.identity.mtimeSec) * VPLTIME_SECOND < srcTime;
        it = it->second.slot == slot && old ? w().handedOver.erase(it) : std::next(it);
    }
}

// Walks the tree below `root` breadth first, without holding the thread mutex except for short
// accesses to the shared maps. A picture that qualifies is either handed over at once or put into
// the wait queue. Any error ends the walk and is returned; the caller then leaves the slot's
// marker where it was, so the next scan covers the same span again.
int performFullSync(const std::string& root, int index, uint64_t enableTime, uint64_t srcTime) {
    Watcher& s = w();
    // Holds folders relative to the root: "" for the root itself, then "/a", "/a/b" and so on. The
    // leading slash lets root + rel form a path directly.
    std::deque<std::string> folders{""};
    int err = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(s.threadMutex);
        forgetHandedOverBefore(index, srcTime);
    }
    while (!folders.empty() && err == 0 && isRunning()) {
        const std::string rel = folders.front();
        folders.pop_front();
        const std::string folder = root + rel;
        VPLFS_dir__t d;
        int rv = VPLFS_Opendir(folder.c_str(), &d);
        if (rv != 0) {
            LOG_ERROR("Error opening (%s) err=%d", folder.c_str(), rv);
            err = rv;
            break;
        }
        VPLFS_dirent_t e;
        // The running flag is checked again for each entry, so that Photrail_Destroy does not have
        // to wait for a large tree to be walked to its end.
        while (err == 0 && isRunning()) {
            rv = VPLFS_Readdir(&d, &e);
            if (rv != 0) {
                // VPL_ERR_MAX is how the listing reports its end; other codes are real failures
                // and fail the scan.
                if (rv != VPL_ERR_MAX) {
                    LOG_ERROR("Reading dir entries:%d", rv);
                    err = rv;
                }
                break;
            }
            const std::string name = e.filename;
            if (name == "." || name == "..") continue;
            if (name[0] == '.') {
                LOG_DEBUG("Skipping. hidden file posix:%s", name.c_str());
                continue;
            }
            std::string path;
            Util_AppendToPath(folder, name, path);
            VPLFS_stat_t st;
            rv = VPLFS_Stat(path.c_str(), &st);
            if (rv != 0) {
                LOG_ERROR("Error(%d) using stat on (%s,%s)", rv, folder.c_str(), name.c_str());
                err = rv;
                break;
            }
            if (st.isHidden) {
                LOG_DEBUG("Skipping hidden:%s", path.c_str());
                continue;
            }
            // Links are left out, so a link to a parent folder cannot send the walk round in
            // circles.
            if (st.isSymLink) {
                LOG_DEBUG("Skipping symLink:%s", path.c_str());
                continue;
            }
            if (st.type == VPLFS_TYPE_DIR) {
                folders.push_back(rel + "/" + name);
                continue;
            }
            if (st.type != VPLFS_TYPE_FILE) continue;
            const uint64_t fileTime = static_cast<uint64_t>(st.mtime) * VPLTIME_SECOND;
            // All three times are whole seconds. If the enable marker was touched at 1000.7 s it
            // counts as 1000 s, so a picture changed at 1000.2 s still qualifies.
            if (fileTime < enableTime || !acceptedPicture(name) || fileTime < srcTime) continue;
            // Times count in whole seconds, so a picture changed in the second that the
            // marker names is found again by the next scan: unchanged, it went up already.
            FileIdentity id;
            if (!identityOf(path, id)) continue;  // gone since the listing
            {
                std::lock_guard<std::recursive_mutex> lock(s.threadMutex);
                if (alreadyHandedOver(path, id)) {
                    LOG_DEBUG("Unchanged since handed over:%s", path.c_str());
                    continue;
                }
            }
            const uint64_t now = VPLTime_GetWallClockTime();
            LOG_INFO("Pic Discovered:%s,%s, created:%llu,modified:%llu, srcTime:%llu,enableTime:%llu, currTime:%llu",
                     folder.c_str(), name.c_str(), (unsigned long long)st.vpl_ctime, (unsigned long long)fileTime,
                     (unsigned long long)srcTime, (unsigned long long)enableTime, (unsigned long long)now);
            // Its age to the microsecond: in whole seconds a file written a moment ago
            // may look older than the wait and go up while still being written.
            const uint64_t changed = static_cast<uint64_t>(std::max<int64_t>(id.mtimeSec, 0)) * VPLTIME_SECOND +
                                     static_cast<uint64_t>(id.mtimeNsec) / 1000;
            // A modification time in the future would wrap the unsigned subtraction; it counts as
            // age 0 and the picture waits. With a wait of 3 s, a change at 10.9 s and a scan at
            // 13.1 s, the age is 2.2 s and the picture is queued, where whole seconds would have
            // given 3.1 s and sent it.
            const uint64_t age = now > changed ? now - changed : 0;
            if (age > s.waitQTime) {
                rv = processFile(folder, name);
                if (rv != 0) {
                    LOG_ERROR("processFile(%s, %s, %s, %s):%d, size:%llu", folder.c_str(), name.c_str(),
                              (s.internalDir + "/temp").c_str(), (s.internalDir + "/dset").c_str(), rv,
                              (unsigned long long)st.size);
                    err = rv;
                } else {
                    std::lock_guard<std::recursive_mutex> lock(s.threadMutex);
                    // The identity was taken before the job was queued. If the file changed in
                    // between, the next scan sees a different identity and hands it over again.
                    noteHandedOver(path, index, id);
                }
            } else {
                std::lock_guard<std::recursive_mutex> lock(s.threadMutex);
                // A path already queued is overwritten, so its wait starts afresh. The wait is
                // measured on the monotonic clock, which adjustments of the wall clock do not
                // disturb.
                s.waitQueue[path] = {VPLTime_GetMonotonicTime(), index, rel, name, fileTime, id};
            }
        }
        rv = VPLFS_Closedir(&d);
        if (rv != 0) {
            LOG_ERROR("Closedir failed:%d", rv);
            if (err == 0) err = rv;
        }
        if (err != 0) LOG_ERROR("Local traverse error, ending:%d", err);
    }
    if (err != 0) LOG_ERROR("Local traverse additions:%d", err);
    return err;
}

// The time a slot's marker may claim: its scan's start, but never past a file of the
// slot that still waits in the queue. REQUIRES: the thread mutex.
uint64_t markerTimeFor(int index, uint64_t scanStart) {
    // For a scan begun at 1000 s with files of 998 s and 999 s still waiting, the result is 998 s;
    // with nothing waiting it is 1000 s.
    uint64_t t = scanStart;
    for (const auto& [path, entry] : w().waitQueue) {
        if (entry.slot == index) t = std::min(t, entry.fileTime);
    }
    return t;
}

// The worker loop. Each pass rereads the enable marker, scans the slots that asked for it, works
// through the wait queue and then sleeps until it is notified or the next queued picture falls
// due. The thread mutex is held throughout, except around file scans, job submission and the
// reading of the enable marker.
void* photrailRunThread(void*) {
    Watcher& s = w();
    LOG_INFO("Run thread started");
    std::unique_lock<std::recursive_mutex> lock(s.threadMutex);
    while (s.running) {
        lock.unlock();
        bool enabled = false;
        const uint64_t enableTime = markerTime(enableMarker(s.internalDir), &enabled);
        lock.lock();
        s.enabled = enabled;
        for (int index = 0; index < kSlots && s.enabled && s.running; ++index) {
            // Taken as a copy because the mutex is released during the scan, when another thread
            // may remove the slot or give it a new folder.
            const PhotrailDir copy = s.slots[index];
            const uint64_t srcTime = markerTime(srcMarker(s.internalDir, index));
            if (!copy.inUse || !copy.fullSyncRequested) continue;
            // Read before the scan, not after it: a picture changed while the scan was already
            // past its folder is then newer than the marker and is found next time.
            const uint64_t scanStart = VPLTime_GetWallClockTime();
            lock.unlock();
            const int rv = performFullSync(copy.path, index, enableTime, srcTime);
            lock.lock();
            if (rv != 0) {
                LOG_WARN("performFullSync:%d, index:%d, Skipping to the next", rv, index);
                // The request flag and the marker stay as they are, so the scan is repeated on a
                // later pass.
                continue;
            }
            PhotrailDir& slot = s.slots[index];
            // The slot may have changed while the mutex was released. Writing the marker now would
            // let the old folder's scan time hide pictures of the new folder.
            if (!slot.inUse || slot.path != copy.path) {
                LOG_INFO("User changed photrail srcDir:%d, or %s -> %s", slot.inUse ? 1 : 0, copy.path.c_str(),
                         slot.path.c_str());
                continue;
            }
            const int t = touchAt(srcMarker(s.internalDir, index), markerTimeFor(index, scanStart));
            if (t != 0) LOG_ERROR("touch failed:%d, %s", t, srcMarker(s.internalDir, index).c_str());
            slot.fullSyncRequested = false;
            slot.scanned = true;
            slot.scanStart = scanStart;
        }
        // Switching off drops what was waiting, so those pictures are not sent while the feature
        // is disabled.
        if (!s.enabled) s.waitQueue.clear();
        uint64_t waitTimeout = kForever;
        bool processed = false;
        bool restart = true;
        std::set<std::string> failed;  // tried in this round; they wait for the next one
        // Handing over a picture releases the mutex, after which the iterator is no longer relied
        // on; the walk starts again from the front after every attempt. It ends once a full walk
        // finds nothing due, as successes leave the queue and failures are in `failed`.
        while (restart && s.running) {
            restart = false;
            for (auto it = s.waitQueue.begin(); it != s.waitQueue.end() && s.running;) {
                PhotrailWaitStruct& entry = it->second;
                if (failed.count(it->first) != 0) {
                    ++it;
                    continue;
                }
                const PhotrailDir& slot = s.slots[entry.slot];
                if (!slot.inUse) {
                    LOG_ERROR("Should never happen:%d.  Skipping %s.", entry.slot, it->first.c_str());
                    ++it;
                    continue;
                }
                const uint64_t now = VPLTime_GetMonotonicTime();
                const uint64_t age = now > entry.discovered ? now - entry.discovered : 0;
                if (age < s.waitQTime) {
                    // Keeps the shortest remaining wait. With a wait of 5 s and entries aged 2 s
                    // and 4 s, the worker sleeps 1 s.
                    waitTimeout = std::min(waitTimeout, s.waitQTime - age);
                    ++it;
                    continue;
                }
                const std::string folder = slot.path + entry.subfolder;
                std::string path;
                Util_AppendToPath(folder, entry.name, path);
                VPLFS_stat_t st;
                int rv = VPLFS_Stat(path.c_str(), &st);
                FileIdentity current;
                if (rv == 0 && !identityOf(path, current)) rv = VPL_ERR_NOENT;
                if (rv != 0) {
                    LOG_ERROR("VPLFS_Stat:%d, %s", rv, path.c_str());
                    // The file is gone or unreadable, so there is nothing left to send.
                    it = s.waitQueue.erase(it);
                    continue;
                }
                // A picture still being written changed during its wait: it waits again,
                // from now, until it holds still for a whole wait.
                if (!(current == entry.seen)) {
                    LOG_INFO("Still changing, waiting again:%s", path.c_str());
                    entry.seen = current;
                    entry.discovered = now;
                    // The floor of 100 ms keeps the worker from spinning on a changing file when
                    // the configured wait is 0.
                    waitTimeout = std::min(waitTimeout, std::max<uint64_t>(s.waitQTime, 100 * VPLTIME_MILLISECOND));
                    ++it;
                    continue;
                }
                // The entry and its key are copied because both are used after the mutex has been
                // released, when references into the map should not be relied on.
                const PhotrailWaitStruct held = entry;
                const std::string key = it->first;
                lock.unlock();
                LOG_INFO("WaitQ Pic Discovered:%s,%s, created:%llu,modified:%llu, ,enableTime:%llu, currTime:%llu",
                         folder.c_str(), held.name.c_str(), (unsigned long long)st.vpl_ctime,
                         (unsigned long long)st.vpl_mtime, (unsigned long long)enableTime,
                         (unsigned long long)VPLTime_GetWallClockTime());
                rv = processFile(folder, held.name);
                lock.lock();
                const auto again = s.waitQueue.find(key);
                if (rv != 0) {
                    LOG_ERROR("FAILED processFile(%s,%s,%s,%s):%d size:%llu. Skipping.", folder.c_str(),
                              held.name.c_str(), (s.internalDir + "/temp").c_str(), (s.internalDir + "/dset").c_str(),
                              rv, (unsigned long long)st.size);
                    // It stays queued and is tried again after another wait.
                    failed.insert(key);
                    // Restarting the wait spaces out the attempts. The entry staying in the queue
                    // also keeps the slot markers from being advanced below.
                    if (again != s.waitQueue.end()) again->second.discovered = VPLTime_GetMonotonicTime();
                    waitTimeout = std::min(waitTimeout, std::max<uint64_t>(s.waitQTime, 100 * VPLTIME_MILLISECOND));
                    restart = true;
                    break;
                }
                if (again != s.waitQueue.end()) s.waitQueue.erase(again);
                // Records the identity checked before the hand-over, so a change made during it
                // still counts as new at the next scan.
                noteHandedOver(key, held.slot, held.seen);
                processed = true;
                restart = true;
                break;
            }
        }
        // After its scan, a slot's marker may have been held back to a waiting file. With the
        // queue empty it can move up to the scan's start, for example from 998 s to 1000 s, which
        // spares the next scan the older files. Slots with a scan pending are passed over, as that
        // scan will set the marker itself.
        if (s.waitQueue.empty() && processed) {
            for (int index = 0; index < kSlots; ++index) {
                const PhotrailDir& slot = s.slots[index];
                if (!slot.inUse || !slot.scanned || slot.fullSyncRequested) continue;
                const int t = touchAt(srcMarker(s.internalDir, index), slot.scanStart);
                if (t != 0) LOG_ERROR("touch failed:%d, %s", t, srcMarker(s.internalDir, index).c_str());
            }
        }
        LOG_DEBUG("workToDo:%d, waitTimeout:%llu", s.workToDo ? 1 : 0, (unsigned long long)waitTimeout);
        // A call that set workToDo during this pass has already sent its notification, so sleeping
        // here could miss it; the flag makes the loop go round at once. An early wake-up costs no
        // more than an extra pass.
        if (!s.workToDo && s.running) {
            if (waitTimeout == kForever) {
                s.cond.wait(lock);
            } else {
                s.cond.wait_for(lock, std::chrono::microseconds(waitTimeout));
            }
        }
        s.workToDo = false;
    }
    LOG_ALWAYS("RunThread Stopping");
    return nullptr;
}

}  // namespace

// Starts the worker with empty slots, so folders have to be added again after each start; the
// markers in `folder` remain and let their scans resume. `waitTime` is in microseconds. Returns
// CCD_ERROR_ALREADY_INIT if the worker is already set up.
int Photrail_Init(uint64_t userId, const std::string& folder, uint64_t waitTime, int) {
    Watcher& s = w();
    LOG_INFO("Internal PhotrailDir:%s, waitQTime:%llu", folder.c_str(), (unsigned long long)waitTime);
    std::lock_guard<std::recursive_mutex> api(s.apiMutex);
    if (s.initialised) return CCD_ERROR_ALREADY_INIT;
    int rv = Util_CreateDir(folder.c_str());
    if (rv != 0) {
        LOG_ERROR("Util_CreatePath:%d, %s", rv, folder.c_str());
        return rv;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(s.threadMutex);
        s.userId = userId;
        for (PhotrailDir& slot : s.slots) slot = PhotrailDir();
        s.waitQueue.clear();
        s.handedOver.clear();
        s.waitQTime = waitTime;
        s.internalDir = folder;
        // Set before the thread is created, since the worker leaves its loop as soon as it sees
        // this false.
        s.running = true;
        s.workToDo = false;
    }
    LOG_INFO("Starting photrail thread with stack size %d", 0x10000);
    rv = Util_SpawnThread(photrailRunThread, nullptr, 0x10000, true, &s.thread);
    if (rv != 0) {
        LOG_ERROR("VPLThread_Create:%d", rv);
        std::lock_guard<std::recursive_mutex> lock(s.threadMutex);
        s.running = false;
        return rv;
    }
    s.initialised = true;
    return 0;
}

// Stops the worker and waits for it. Queued pictures are not sent first; the markers held back for
// them let a later scan find them.
int Photrail_Destroy() {
    Watcher& s = w();
    LOG_INFO("Called");
    std::lock_guard<std::recursive_mutex> api(s.apiMutex);
    if (!s.initialised) {
        LOG_WARN("Not initialized");
        return CCD_ERROR_NOT_INIT;
    }
    LOG_INFO("Signal Photrail Destroy");
    {
        // This scope must end before the join: the worker needs the thread mutex to see the flag
        // and leave its loop.
        std::lock_guard<std::recursive_mutex> lock(s.threadMutex);
        s.running = false;
        s.workToDo = true;
        s.cond.notify_all();
    }
    VPLDetachableThread_Join(&s.thread);
    s.initialised = false;
    return 0;
}

// Changes the marker file first and the in-memory flag after it, so a file error leaves the flag
// untouched. Enabling again moves the marker to now, and pictures older than that no longer
// qualify. The worker is not notified here; it sees the change on its next pass.
int Photrail_Enable(bool enable) {
    Watcher& s = w();
    LOG_INFO("Enable:%d", enable ? 1 : 0);
    std::lock_guard<std::recursive_mutex> api(s.apiMutex);
    if (!s.initialised) {
        LOG_ERROR("Photrail not init.");
        return CCD_ERROR_NOT_INIT;
    }
    const std::string marker = enableMarker(s.internalDir);
    if (enable) {
        const int rv = destructiveTouch(marker);
        if (rv != 0) {
            LOG_ERROR("destructiveTouch:%d, %s", rv, marker.c_str());
            return rv;
        }
    } else {
        const int rv = VPLFile_Delete(marker.c_str());
        // A missing marker already means disabled, so switching off twice succeeds.
        if (rv != 0 && rv != VPL_ERR_NOENT) {
            LOG_ERROR("VPLFile_Delete:%d, %s", rv, marker.c_str());
            return rv;
        }
    }
    std::lock_guard<std::recursive_mutex> lock(s.threadMutex);
    s.enabled = enable;
    return 0;
}

// Answers from the marker file, not from the flag in memory, so the result is right even before
// the worker's first pass. `enabled` must not be null; it is set to false before the check for
// initialisation.
int Photrail_GetEnable(bool* enabled) {
    Watcher& s = w();
    if (enabled == nullptr) return CCD_ERROR_PARAMETER;
    *enabled = false;
    std::lock_guard<std::recursive_mutex> api(s.apiMutex);
    if (!s.initialised) return CCD_ERROR_NOT_INIT;
    bool exists = false;
    const uint64_t t = markerTime(enableMarker(s.internalDir), &exists);
    *enabled = exists;
    if (exists) {
        LOG_INFO("Photrail enable time:%llu", (unsigned long long)t);
    } else {
        LOG_INFO("Photrail disabled");
    }
    return 0;
}

// Works without Photrail_Init, which is why the folder comes from the caller. VPL_ERR_NOTDIR is
// accepted as well, because a path that does not lead through a directory cannot hold a marker.
int Photrail_UnInitClearEnable(const std::string& folder) {
    Watcher& s = w();
    LOG_INFO("UnInitClearEnable:%s", folder.c_str());
    const std::string marker = enableMarker(folder);
    const int rv = VPLFile_Delete(marker.c_str());
    if (rv != 0 && rv != VPL_ERR_NOENT && rv != VPL_ERR_NOTDIR) {
        LOG_ERROR("VPLFile_Delete:%d, %s", rv, marker.c_str());
        return rv;
    }
    std::lock_guard<std::recursive_mutex> lock(s.threadMutex);
    s.enabled = false;
    return 0;
}

// Assigns a folder to a free slot and asks for its first scan. With `forgetSourceTime` the slot's
// marker is deleted and the scan goes back as far as the enable time; otherwise it resumes at the
// marker. A slot in use has to be removed first.
int Photrail_AddMonitorDir(const std::string& folder, int index, bool forgetSourceTime) {
    Watcher& s = w();
    LOG_INFO("Added PhotrailDir %s, Index:%d, rmPrevSrcTime:%d", folder.c_str(), index, forgetSourceTime ? 1 : 0);
    std::lock_guard<std::recursive_mutex> api(s.apiMutex);
    if (!s.initialised) {
        LOG_ERROR("Photrail not init.");
        return CCD_ERROR_NOT_INIT;
    }
    if (index < 0 || index >= kSlots) {
        LOG_ERROR("Index of %d greater than max supported %d", index, kSlots);
        return CCD_ERROR_PARAMETER;
    }
    std::lock_guard<std::recursive_mutex> lock(s.threadMutex);
    if (s.slots[index].inUse) {
        LOG_ERROR("Index %d already initialized to %s, remove before reinitializing", index,
                  s.slots[index].path.c_str());
        return CCD_ERROR_ALREADY_INIT;
    }
    if (forgetSourceTime) {
        const std::string marker = srcMarker(s.internalDir, index);
        const int rv = VPLFile_Delete(marker.c_str());
        if (rv != 0 && rv != VPL_ERR_NOENT) {
            LOG_WARN("VPLFile_Delete:%d, %s, Not critical, continuing.", rv, marker.c_str());
        }
    }
    PhotrailDir& slot = s.slots[index];
    slot = PhotrailDir();
    slot.inUse = true;
    slot.fullSyncRequested = true;
    // Trailing slashes are cut because the relative folders appended during a scan begin with one.
    slot.path = Util_TrimTrailingSlashes(folder);
    s.workToDo = true;
    s.cond.notify_all();
    return 0;
}

// Frees the slot and deletes its marker, so a folder added there later does not inherit the old
// scan time. An index that is out of range or unused is logged and still returns 0.
int Photrail_RemoveMonitorDir(int index) {
    Watcher& s = w();
    LOG_INFO("Removed %d", index);
    std::lock_guard<std::recursive_mutex> api(s.apiMutex);
    if (!s.initialised) {
        LOG_ERROR("Photrail not init.");
        return CCD_ERROR_NOT_INIT;
    }
    std::lock_guard<std::recursive_mutex> lock(s.threadMutex);
    if (index < 0 || index >= kSlots) {
        LOG_WARN("Index of %d greater than max supported %d, nothing to remove.", index, kSlots);
        return 0;
    }
    if (!s.slots[index].inUse) {
        LOG_WARN("Index %d not initialized, nothing to remove", index);
        return 0;
    }
    const std::string marker = srcMarker(s.internalDir, index);
    const int rv = VPLFile_Delete(marker.c_str());
    if (rv != 0 && rv != VPL_ERR_NOENT) LOG_WARN("VPLFile_Delete:%d, %s, Not critical, continuing.", rv, marker.c_str());
    s.slots[index] = PhotrailDir();
    // The highest possible time makes the slot's remembered files count as old, so they can be
    // handed over again if the folder comes back.
    forgetHandedOverBefore(index, UINT64_MAX);
    return 0;
}

// Records a request and returns before the scan has run. Despite the name the scan still begins at
// the slot's marker, so older pictures are not read again.
int Photrail_PerformFullSyncDir(uint64_t userId, int index) {
    Watcher& s = w();
    LOG_INFO("Trigger camera roll upload with index:%d", index);
    std::lock_guard<std::recursive_mutex> api(s.apiMutex);
    if (!s.initialised) {
        LOG_ERROR("Photrail not init.");
        return CCD_ERROR_NOT_INIT;
    }
    std::lock_guard<std::recursive_mutex> lock(s.threadMutex);
    if (index < 0 || index >= kSlots) {
        LOG_ERROR("Index of %d greater than max supported %d.", index, kSlots);
        return CCD_ERROR_PARAMETER;
    }
    if (!s.slots[index].inUse) {
        LOG_ERROR("Index %d not initialized.", index);
        return CCD_ERROR_PARAMETER;
    }
    s.slots[index].userId = userId;
    s.slots[index].fullSyncRequested = true;
    s.workToDo = true;
    s.cond.notify_all();
    return 0;
}

// Queues a single file straight from the calling thread. It bypasses the watcher: no
// initialisation, enable marker or settling wait is involved, and the job is added with willCopy
// true, unlike those from watched folders.
int Photrail_SendToCameraRoll(uint64_t userId, const std::string& file) {
    if (!acceptedPicture(Util_GetFileName(file))) {
        LOG_ERROR("Unsupported Photrail File:%s", file.c_str());
        return CCD_ERROR_PARAMETER;
    }
    return addAsNewSyncUpJob(userId, file, true);
}
