// Helpers of the download engine's tests: reading a local tree, bounded waits, and an
// event recorder for the configuration callback.
#ifndef ZQE_SYNC_TEST_UTIL_H
#define ZQE_SYNC_TEST_UTIL_H

#include <dirent.h>
#include <poll.h>
#include <unistd.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync_config.h"
#include "sync_config_db.h"
#include "sync_config_manager.h"
#include "test_support.h"

namespace sync_test {

// Every file below `root` (relative path -> content), without ".sync_temp". Entries
// that are neither files nor folders are listed with the content "<other>".
inline void readTree(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out) {
    DIR* d = opendir(root.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || (rel.empty() && name == SYNC_TEMP_DIR)) continue;
        std::string path = root + "/" + name;
        std::string r = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            readTree(path, r, out);
        else if (S_ISREG(st.st_mode))
            out[r] = zqe_test::ReadFile(path);
        else
            out[r] = "<other>";
    }
    closedir(d);
}
inline std::map<std::string, std::string> localFiles(const std::string& root) {
    std::map<std::string, std::string> out;
    readTree(root, "", out);
    return out;
}

// Writes `content` to root/rel (making its folders) and sets its modification time to
// `mtimeSecs` seconds after the epoch (file times are kept in whole seconds).
inline void writeFile(const std::string& root, const std::string& rel, const std::string& content, time_t mtimeSecs) {
    std::string path = root + "/" + rel;
    mkdir(root.c_str(), 0755);
    for (size_t pos = root.size() + 1; (pos = path.find('/', pos)) != std::string::npos; pos++)
        mkdir(path.substr(0, pos).c_str(), 0755);
    zqe_test::WriteFile(path, content);
    struct utimbuf t {mtimeSecs, mtimeSecs};
    utime(path.c_str(), &t);
}

// The wall clock now: its second is the one a save made now is stamped with (time() may
// read a coarser clock that is still in the second before), its tv_nsec how far into
// that second now is.
inline timespec wallClockNow() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// Polls `pred` every 5 ms for at most `limit`; true when it held.
inline bool waitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Whether configuration `h` of `mgr` shows an error now.
inline bool showsError(SyncConfigManager* mgr, SyncConfigHandle h) {
    SyncConfigStatus s;
    bool error = false, work = false;
    mgr->SyncConfig_GetStatus(h, s, error, work);
    return error;
}

// The files the engine keeps in .sync_temp besides its database: fetched bodies not yet
// placed ("tmpDown*") and the storage client's own temporary files (".tmp-*").
inline std::vector<std::string> tempFilesLeft(const std::string& root) {
    std::vector<std::string> out;
    DIR* d = opendir((root + "/" SYNC_TEMP_DIR).c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("tmpDown", 0) == 0 || name.rfind(".tmp-", 0) == 0) out.push_back(name);
    }
    closedir(d);
    return out;
}

// A child that tells its parent when its configuration runs: the child writes one byte
// to `fds[1]`; the parent waits for it (bounded) so that a kill delay counts from there,
// not from a fork that a loaded machine makes slow.
inline bool waitForByte(int fd, int timeoutMs = 60000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    char c;
    return read(fd, &c, 1) == 1;
}

// The upload change log's rows counted as failed, in row order, each as "name:count".
inline std::vector<std::string> countedUploads(SyncConfigDb& db) {
    std::vector<std::string> out;
    uint64_t maxId = 0;
    if (db.uploadChangeLog_getMaxRowId(maxId) != 0) return out;
    SCRow_uploadChangeLog row;
    for (uint64_t after = 0; db.uploadChangeLog_getErrAfterRowId(after, maxId, row) == 0; after = row.row_id)
        out.push_back(row.name + ":" + std::to_string(row.upload_err_count));
    return out;
}

// Collects the events of every configuration whose callback context points to it.
class EventLog {
public:
    static void callback(SyncConfigEvent& ev) { static_cast<EventLog*>(ev.callbackContext)->add(ev); }
    void add(const SyncConfigEvent& ev) {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(ev);
    }
    std::vector<SyncConfigEvent> events() const {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }
    int fileEvents(bool deleted) const {
        std::lock_guard<std::mutex> lock(mu_);
        int n = 0;
        for (const auto& e : events_)
            if (e.type == SYNC_CONFIG_EVENT_FILE_DOWNLOADED && e.deleted == deleted) n++;
        return n;
    }
    bool hasFileEvent(const std::string& relPath, bool deleted) const {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& e : events_)
            if (e.type == SYNC_CONFIG_EVENT_FILE_DOWNLOADED && e.deleted == deleted && e.relPath == relPath)
                return true;
        return false;
    }

private:
    mutable std::mutex mu_;
    std::vector<SyncConfigEvent> events_;
};

}  // namespace sync_test

#endif
