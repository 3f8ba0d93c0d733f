// The daemon as the document engines see it, for their tests: one signed-in user behind
// both seams (the storage client's and the engines' own), the daemon's events as the
// app reads them, the queue set up in a temporary work directory, and a ticket handler
// whose outcome each test decides.
#ifndef ZQE_DOC_TEST_UTIL_H
#define ZQE_DOC_TEST_UTIL_H

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "DocTarnwell.hpp"
#include "EventManagerPb.hpp"
#include "ccd_error.h"
#include "doc_request_queue.hpp"
#include "doc_services.hpp"
#include "vcs_daemon.h"
#include "vpl_fs.h"
#include "sqlite_query.h"
#include "test_support.h"

namespace doc_test {

class FakeDocDaemon : public VcsDaemonServices, public DocServices {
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
        return id == 0 ? CCD_ERROR_NOT_INIT : 0;
    }
    bool debugVcsHttp() override { return false; }
    bool isAnsConnected() override {
        threadEnd.Catch();
        std::lock_guard<std::mutex> lock(mutex_);
        return connected;
    }
    int getSignedInUser(uint64_t& user) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!signedIn) return CCD_ERROR_NO_USER;
        user = userId;
        return 0;
    }
    int getCloudDocSyncEnabled(uint64_t user, bool& enabled) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (user != userId && otherUsers.count(user) == 0) return CCD_ERROR_NO_USER;
        enabled = user == userId ? syncEnabled : true;
        return 0;
    }
    int getDatasetName(uint64_t user, uint64_t did, std::string& name) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (user != userId) return CCD_ERROR_NO_USER;
        for (const auto& d : datasets) {
            if (d.datasetid() == did) {
                name = d.datasetname();
                return 0;
            }
        }
        return CCD_ERROR_NOT_FOUND;
    }
    std::string documentsFolder(uint64_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return docsFolder;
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
    void set(const std::function<void(FakeDocDaemon&)>& change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change(*this);
    }

    // Set before the engines start (then read and changed under the mutex).
    uint64_t userId = 0;
    uint64_t sessionHandle = 0;
    std::string serviceTicket;
    uint64_t deviceId = 0;
    bool connected = true;
    bool signedIn = true;
    bool syncEnabled = true;
    std::set<uint64_t> otherUsers;  // further users of the cache (sync on)
    std::string docsFolder;         // ends in "/"
    std::vector<vplex::vsDirectory::DatasetDetail> datasets;
    // Armed by a test, it holds the end of the next thread that checks the connection
    // (the dispatcher).
    zqe_test::ThreadEndHold threadEnd;

private:
    std::mutex mutex_;
};

// Installs `daemon` behind both seams for the scope.
class InstallServices {
public:
    explicit InstallServices(FakeDocDaemon* daemon) {
        VCS_SetDaemonServices(daemon);
        Doc_SetServices(daemon);
    }
    ~InstallServices() {
        Doc_SetServices(nullptr);
        VCS_SetDaemonServices(nullptr);
    }
};

// The document events of the daemon, from construction on.
class DocEvents {
public:
    DocEvents() {
        EventManagerPb_Init();
        EventManagerPb_CreateQueue(&handle_);
    }
    ~DocEvents() {
        EventManagerPb_DestroyQueue(handle_);
        EventManagerPb_Quit();
    }
    std::vector<ccd::EventDocTarnwellCompletion> Completions() {
        Drain();
        std::lock_guard<std::mutex> lock(mutex_);
        return completions_;
    }
    // engine_started of each engine-state event, in order.
    std::vector<bool> EngineStates() {
        Drain();
        std::lock_guard<std::mutex> lock(mutex_);
        return states_;
    }
    std::vector<ccd::EventSyncBackCompletion> SyncBacks() {
        Drain();
        std::lock_guard<std::mutex> lock(mutex_);
        return syncBacks_;
    }

private:
    void Drain() {
        google::protobuf::RepeatedPtrField<ccd::CcdiEvent> events;
        EventManagerPb_GetEvents(handle_, 0, 0, &events);
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& e : events) {
            if (e.has_doc_tarnwell_completion()) completions_.push_back(e.doc_tarnwell_completion());
            if (e.has_doc_tarnwell_engine_state_change())
                states_.push_back(e.doc_tarnwell_engine_state_change().engine_started());
            if (e.has_syncback_completion()) syncBacks_.push_back(e.syncback_completion());
        }
    }
    uint64_t handle_ = 0;
    std::mutex mutex_;
    std::vector<ccd::EventDocTarnwellCompletion> completions_;
    std::vector<bool> states_;
    std::vector<ccd::EventSyncBackCompletion> syncBacks_;
};

// Polls `done` every 10 ms for up to `seconds`; true when it held.
inline bool WaitFor(const std::function<bool()>& done, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The listing as JSON (null on failure).
inline nlohmann::ordered_json RequestList() {
    char* text = nullptr;
    if (DocTarnwell_GetRequestListInJson(&text) != 0) return nullptr;
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
    free(text);
    return j;
}

// True when the listing works and no request is active.
inline bool QueueIdle() {
    const nlohmann::ordered_json list = RequestList();
    if (!list.is_object()) return false;
    for (const auto& r : list["requestList"]) {
        if (r["active"].get<bool>()) return false;
    }
    return true;
}

using zqe_test::QueryInt;

// The names in a folder (no "." entries), sorted.
inline std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    VPLFS_dir__t d;
    if (VPLFS_Opendir(dir.c_str(), &d) != 0) return names;
    VPLFS_dirent_t e;
    while (VPLFS_Readdir(&d, &e) == 0) {
        if (e.filename[0] != '.') names.push_back(e.filename);
    }
    VPLFS_Closedir(&d);
    std::sort(names.begin(), names.end());
    return names;
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The queue initialised on `workDir` (ending in "/") with the daemon's callbacks and
// `handler`; at the end of the scope processing stops, the running ticket is awaited
// and the queue released.
class QueueScope {
public:
    QueueScope(const std::string& workDir, DocTarnwellTicketHandler handler) {
        DocTarnwell_SetTicketHandler(handler);
        ok = DocTarnwell_Queue().init(workDir, DocTarnwell_CompletionCb, DocTarnwell_EngineStateCb) == 0;
    }
    ~QueueScope() {
        DocTarnwell_StopProcessing(false);
        EXPECT_TRUE(WaitFor(QueueIdle, 20));
        DocTarnwell_Queue().release();
        DocTarnwell_SetTicketHandler(nullptr);
    }
    bool ok = false;
};

}  // namespace doc_test

#endif
