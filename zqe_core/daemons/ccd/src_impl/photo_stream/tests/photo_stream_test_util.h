// The daemon as the photo-stream modules see it, for their tests: one signed-in device
// of the loopback cloud behind both seams (the storage client's and the modules' own),
// a storage root in a temporary folder, and a reader of the daemon's events.
#ifndef ZQE_PHOTO_STREAM_TEST_UTIL_H
#define ZQE_PHOTO_STREAM_TEST_UTIL_H

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventManagerPb.hpp"
#include "ccd_error.h"
#include "photo_stream_services.hpp"
#include "vcs_daemon.h"
#include "sqlite_query.h"
#include "test_support.h"

namespace photo_stream_test {

using zqe_test::QueryInt;

inline bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class FakeDaemon : public VcsDaemonServices, public PhotoStreamServices {
public:
    int getSession(uint64_t user, uint64_t& handle, std::string& ticket) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (user != userId) return CCD_ERROR_NOT_SIGNED_IN;
        handle = sessionHandle;
        ticket = serviceTicket;
        return 0;
    }
    int listOwnedDatasets(uint64_t user, ccd::ListOwnedDatasetsOutput& out, bool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (user != userId) return CCD_ERROR_NOT_FOUND;
        out.Clear();
        for (const auto& d : datasets) out.add_dataset_details()->CopyFrom(d);
        return 0;
    }
    int getDeviceId(uint64_t& id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        id = deviceId;
        return 0;
    }
    bool debugVcsHttp() override { return false; }
    bool isAnsConnected() override {
        std::unique_lock<std::mutex> lock(mutex_);
        threadEnd.Catch();
        park(kConnectionCheck, lock);
        return connected;
    }
    int getDatasetName(uint64_t user, uint64_t did, std::string& name) override {
        std::unique_lock<std::mutex> lock(mutex_);
        park(kDatasetName, lock);
        if (user != userId) return CCD_ERROR_NO_USER;
        for (const auto& d : datasets) {
            if (d.datasetid() == did) {
                name = d.datasetname();
                return 0;
            }
        }
        return CCD_ERROR_NOT_FOUND;
    }
    int getDownloadDir(uint64_t user, int kind, ccd::CameraRollDownloadDirSpecInternal& out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (user != userId) return CCD_ERROR_NO_USER;
        if (downloadDirRefusals > 0) {
            --downloadDirRefusals;
            return CCD_ERROR_SHUTTING_DOWN;
        }
        const ccd::CameraRollDownloadDirSpecInternal& d = kind == PHOTRAIL_DOWNLOAD_FULL_RES ? fullRes : lowRes;
        if (d.dir().empty()) return CCD_ERROR_NOT_FOUND;
        out.CopyFrom(d);
        return 0;
    }
    uint64_t changeListPageSize() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return pageSize;
    }

    void addDataset(uint64_t id, const std::string& name, const std::string& host, uint16_t port) {
        vplex::vsDirectory::DatasetDetail d;
        d.set_datasetid(id);
        d.set_datasetname(name);
        d.set_storageclusterhostname(host);
        d.set_storageclusterport(port);
        std::lock_guard<std::mutex> lock(mutex_);
        datasets.push_back(d);
    }
    void setConnected(bool c) {
        std::lock_guard<std::mutex> lock(mutex_);
        connected = c;
    }

    // Calls a test can hold: sync-up's dispatcher checks the connection at each pass
    // outside its engine's lock; sync-down's asks for the dataset's name outside its lock
    // when it fetches a change list (its connection check is made under its lock, so
    // holding that one would also hold the engine's stop).
    enum HeldCall : unsigned { kConnectionCheck = 1u, kDatasetName = 2u };
    // Until releaseCalls(), each of the `calls` (HeldCall bits, added to those held
    // already) waits where it is, so a test can keep a dispatcher from ending while it
    // starts the next engine.
    void holdCalls(unsigned calls) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ |= calls;
    }
    // Waits up to `seconds` until `n` calls have waited since the last releaseCalls().
    bool waitParked(int n, int seconds = 20) {
        std::unique_lock<std::mutex> lock(mutex_);
        return gate_.wait_for(lock, std::chrono::seconds(seconds), [&] { return parked_ >= n; });
    }
    void releaseCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = 0;
        parked_ = 0;
        gate_.notify_all();
        threadEnd.Release();
    }

    // Set before the modules start (then read under the mutex).
    uint64_t userId = 0;
    uint64_t sessionHandle = 0;
    std::string serviceTicket;
    uint64_t deviceId = 0;
    bool connected = true;
    uint64_t pageSize = 500;
    ccd::CameraRollDownloadDirSpecInternal fullRes, lowRes;
    std::vector<vplex::vsDirectory::DatasetDetail> datasets;
    // The next calls of getDownloadDir refused as by a cache that is shutting down.
    int downloadDirRefusals = 0;

    // Armed by a test, it holds the end of the next thread that checks the connection
    // (a dispatcher).
    zqe_test::ThreadEndHold threadEnd;

private:
    void park(HeldCall call, std::unique_lock<std::mutex>& lock) {
        if ((held_ & call) == 0) return;
        ++parked_;
        gate_.notify_all();
        // Bounded, so a test that ends without releasing does not hang its stop.
        gate_.wait_for(lock, std::chrono::seconds(60), [&] { return (held_ & call) == 0; });
    }

    std::mutex mutex_;
    std::condition_variable gate_;
    unsigned held_ = 0;
    int parked_ = 0;
};

// Installs `daemon` behind both seams for the scope.
class InstallServices {
public:
    explicit InstallServices(FakeDaemon* daemon) {
        VCS_SetDaemonServices(daemon);
        PhotoStream_SetServices(daemon);
    }
    ~InstallServices() {
        PhotoStream_SetServices(nullptr);
        VCS_SetDaemonServices(nullptr);
    }
};

// A reader of the daemon's events, from construction on.
class EventReader {
public:
    EventReader() {
        EventManagerPb_Init();
        EventManagerPb_CreateQueue(&handle_);
    }
    ~EventReader() {
        EventManagerPb_DestroyQueue(handle_);
        EventManagerPb_Quit();
    }
    // The feature states posted so far for `feature`, in order (reads what is waiting).
    std::vector<int> States(int feature) {
        google::protobuf::RepeatedPtrField<ccd::CcdiEvent> events;
        EventManagerPb_GetEvents(handle_, 0, 0, &events);
        for (const auto& e : events) {
            if (e.has_sync_feature_status_change()) seen_.push_back(e.sync_feature_status_change());
        }
        std::vector<int> out;
        for (const auto& c : seen_) {
            if (c.feature() == feature) out.push_back(c.status().status());
        }
        return out;
    }
    const std::vector<ccd::EventSyncFeatureStatusChange>& Seen() const { return seen_; }

private:
    uint64_t handle_ = 0;
    std::vector<ccd::EventSyncFeatureStatusChange> seen_;
};

// How many entries `dir` holds whose names do not start with '.'; -1 when it cannot be read.
inline int VisibleEntries(const std::string& dir) {
    std::error_code error;
    int n = 0;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        n += it->path().filename().string()[0] != '.';
    return error ? -1 : n;
}

// Polls `done` every 10 ms for up to `seconds`; true when it held.
inline bool WaitFor(const std::function<bool()>& done, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace photo_stream_test

#endif
