// A port in front of the daemon's own: every call goes on to the daemon unchanged, and
// the port keeps the name, the calling thread and a copy of the request of each operation
// (not of the event dequeue, which the pump calls without end) so that a flow test can
// tell which daemon calls an operation of the manager made.
#ifndef ZQE_APP_CLOUD_TESTS_TAPPED_PORT_H
#define ZQE_APP_CLOUD_TESTS_TAPPED_PORT_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/QXCCDIPort.h"

// Wraps another CCDIPort and passes each call to it, noting most operations first so that a test
// can ask what was called. An operation goes through record() or recordName(), which append a Call
// under mutex_, and then to inner_, whose result is returned as it is. The readers ops(), count()
// and requests() take the same mutex and pick the entries of the calling thread, so a test must
// ask on the thread that drove the manager. A test usually calls clear(), runs one operation and
// then reads; localHttpInfoUser is the one setting that alters what inner_ receives.
class TappedPort : public CCDIPort {
public:
    // The port shares ownership of the inner port, which must not be null because the forwarding
    // methods use it without a check.
    explicit TappedPort(std::shared_ptr<CCDIPort> inner) : inner_(std::move(inner)) {}

    // The operations called on the calling thread since the last clear(), in order (the
    // manager's event handlers call the daemon on the pump's thread meanwhile).
    std::vector<std::string> ops() {
        // The result is built as a copy while the lock is held, so the caller can walk it while
        // other threads go on recording.
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& c : calls_) {
            // Entries of other threads stay in calls_ but are left out here; an empty result
            // therefore means no recorded call on this thread, not that the daemon was left alone.
            if (c.thread == std::this_thread::get_id()) out.push_back(c.op);
        }
        return out;
    }
    // Takes no lock itself, because ops() locks mutex_ and a std::mutex must not be locked twice
    // by one thread. Each match adds 1: with Login, SyncOnce, Login recorded, count("Login") is 2
    // and count("Logout") is 0.
    size_t count(const std::string& op) {
        size_t n = 0;
        for (const auto& o : ops()) n += o == op;
        return n;
    }
    // The requests of `op` made on the calling thread since the last clear().
    template <typename T>
    std::vector<T> requests(const std::string& op) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<T> out;
        for (const auto& c : calls_) {
            // The cast is not checked at run time, so T must be the input type that the method
            // named `op` takes, such as ccd::LoginInput for "Login". Entries made by recordName()
            // hold a null request, so "start" and "shutdown" can be counted but not asked for
            // here. The messages are copied out and stay valid after clear().
            if (c.op == op && c.thread == std::this_thread::get_id()) out.push_back(static_cast<const T&>(*c.request));
        }
        return out;
    }
    // When set, the local-information request goes on with this user id (for an id no
    // account of the test cloud can have); recorded as the caller sent it.
    std::atomic<uint64_t> localHttpInfoUser{0};

    // Drops the entries of all threads, not just the caller's. localHttpInfoUser keeps its value.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

    int start(const char* p, const char* a, const char* o, const char* t) override {
        // Recorded by name alone, as the arguments are plain strings and not a protobuf message
        // that a Call could hold.
        recordName("start");
        return inner_->start(p, a, o, t);
    }
    // titleId(), waitForExitFor() and the log methods below are forwarded without a record, so
    // they never show up in ops().
    const char* titleId() override { return inner_->titleId(); }
    int shutdown() override {
        recordName("shutdown");
        return inner_->shutdown();
    }
    bool waitForExitFor(int boundMs) override { return inner_->waitForExitFor(boundMs); }
    void logInit(const char* name, const char* folder) override { inner_->logInit(name, folder); }
    void logSetLevelEnabled(int level, bool enabled) override { inner_->logSetLevelEnabled(level, enabled); }
    void logStopSpecialLogs() override { inner_->logStopSpecialLogs(); }
    void logStartSpecialLog(const char* file, uint32_t max) override { inner_->logStartSpecialLog(file, max); }

    int EventsCreateQueue(const ccd::EventsCreateQueueInput& in, ccd::EventsCreateQueueOutput& out) override {
        // Recording comes before forwarding here and in the methods below, so a call that fails or
        // is still blocked in the daemon is already listed. The lock is released when record()
        // returns; holding it during the daemon call would stall other threads that record
        // meanwhile.
        record("EventsCreateQueue", in);
        return inner_->EventsCreateQueue(in, out);
    }
    int EventsDequeue(const ccd::EventsDequeueInput& in, ccd::EventsDequeueOutput& out) override {
        // Left out of the record on purpose, which also keeps calls_ from growing for as long as
        // the pump runs.
        return inner_->EventsDequeue(in, out);
    }
    int GetSystemState(const ccd::GetSystemStateInput& in, ccd::GetSystemStateOutput& out) override {
        record("GetSystemState", in);
        return inner_->GetSystemState(in, out);
    }
    int UpdateSystemState(const ccd::UpdateSystemStateInput& in, ccd::UpdateSystemStateOutput& out) override {
        record("UpdateSystemState", in);
        return inner_->UpdateSystemState(in, out);
    }
    int UpdateAppState(const ccd::UpdateAppStateInput& in, ccd::UpdateAppStateOutput& out) override {
        record("UpdateAppState", in);
        return inner_->UpdateAppState(in, out);
    }
    int GetLocalHttpInfo(const ccd::GetLocalHttpInfoInput& in, ccd::GetLocalHttpInfoOutput& out) override {
        record("GetLocalHttpInfo", in);
        // Read once into a local, so the test for 0 and the id sent on agree even if another
        // thread changes the setting in between. 0 means that the request goes on as it came.
        const uint64_t user = localHttpInfoUser.load();
        if (user == 0) return inner_->GetLocalHttpInfo(in, out);
        // The input is const and belongs to the caller, so the id is changed in a copy; the other
        // fields of the request stay as sent.
        ccd::GetLocalHttpInfoInput changed = in;
        changed.set_user_id(user);
        return inner_->GetLocalHttpInfo(changed, out);
    }
    int GetInfraHttpInfo(const ccd::GetInfraHttpInfoInput& in, ccd::GetInfraHttpInfoOutput& out) override {
        record("GetInfraHttpInfo", in);
        return inner_->GetInfraHttpInfo(in, out);
    }
    int Login(const ccd::LoginInput& in, ccd::LoginOutput& out) override {
        record("Login", in);
        return inner_->Login(in, out);
    }
    int ListLinkedDevices(const ccd::ListLinkedDevicesInput& in, ccd::ListLinkedDevicesOutput& out) override {
        record("ListLinkedDevices", in);
        return inner_->ListLinkedDevices(in, out);
    }
    int ListOwnedDatasets(const ccd::ListOwnedDatasetsInput& in, ccd::ListOwnedDatasetsOutput& out) override {
        record("ListOwnedDatasets", in);
        return inner_->ListOwnedDatasets(in, out);
    }
    int ListSyncSubscriptions(const ccd::ListSyncSubscriptionsInput& in, ccd::ListSyncSubscriptionsOutput& out) override {
        record("ListSyncSubscriptions", in);
        return inner_->ListSyncSubscriptions(in, out);
    }
    int ListUserStorage(const ccd::ListUserStorageInput& in, ccd::ListUserStorageOutput& out) override {
        record("ListUserStorage", in);
        return inner_->ListUserStorage(in, out);
    }
    int GetPersonalCloudState(const ccd::GetPersonalCloudStateInput& in, ccd::GetPersonalCloudStateOutput& out) override {
        record("GetPersonalCloudState", in);
        return inner_->GetPersonalCloudState(in, out);
    }
    int SyncOnce(const ccd::SyncOnceInput& in, ccd::SyncOnceOutput& out) override {
        record("SyncOnce", in);
        return inner_->SyncOnce(in, out);
    }
    int GetSyncState(const ccd::GetSyncStateInput& in, ccd::GetSyncStateOutput& out) override {
        record("GetSyncState", in);
        return inner_->GetSyncState(in, out);
    }
    int UpdateSyncSettings(const ccd::UpdateSyncSettingsInput& in, ccd::UpdateSyncSettingsOutput& out) override {
        record("UpdateSyncSettings", in);
        return inner_->UpdateSyncSettings(in, out);
    }
    int SWUpdateCheck(const ccd::SWUpdateCheckInput& in, ccd::SWUpdateCheckOutput& out) override {
        record("SWUpdateCheck", in);
        return inner_->SWUpdateCheck(in, out);
    }
    int SWUpdateBeginDownload(const ccd::SWUpdateBeginDownloadInput& in, ccd::SWUpdateBeginDownloadOutput& out) override {
        record("SWUpdateBeginDownload", in);
        return inner_->SWUpdateBeginDownload(in, out);
    }
    int SWUpdateGetDownloadProgress(const ccd::SWUpdateGetDownloadProgressInput& in, ccd::SWUpdateGetDownloadProgressOutput& out) override {
        record("SWUpdateGetDownloadProgress", in);
        return inner_->SWUpdateGetDownloadProgress(in, out);
    }
    int MCAQueryMetadataObjects(const ccd::MCAQueryMetadataObjectsInput& in, ccd::MCAQueryMetadataObjectsOutput& out) override {
        record("MCAQueryMetadataObjects", in);
        return inner_->MCAQueryMetadataObjects(in, out);
    }
    int EventsDestroyQueue(const ccd::EventsDestroyQueueInput& in) override {
        record("EventsDestroyQueue", in);
        return inner_->EventsDestroyQueue(in);
    }
    int Logout(const ccd::LogoutInput& in) override {
        record("Logout", in);
        return inner_->Logout(in);
    }
    int LinkDevice(const ccd::LinkDeviceInput& in) override {
        record("LinkDevice", in);
        return inner_->LinkDevice(in);
    }
    int UnlinkDevice(const ccd::UnlinkDeviceInput& in) override {
        record("UnlinkDevice", in);
        return inner_->UnlinkDevice(in);
    }
    int RemoteWakeup(const ccd::RemoteWakeupInput& in) override {
        record("RemoteWakeup", in);
        return inner_->RemoteWakeup(in);
    }
    int AddSyncSubscription(const ccd::AddSyncSubscriptionInput& in) override {
        record("AddSyncSubscription", in);
        return inner_->AddSyncSubscription(in);
    }
    int DeleteSyncSubscriptions(const ccd::DeleteSyncSubscriptionsInput& in) override {
        record("DeleteSyncSubscriptions", in);
        return inner_->DeleteSyncSubscriptions(in);
    }
    // The input is the shared NoParamRequest type, so requests() has to be asked for
    // ccd::NoParamRequest under this name.
    int OwnershipSync(const ccd::NoParamRequest& in) override {
        record("OwnershipSync", in);
        return inner_->OwnershipSync(in);
    }
    int SWUpdateEndDownload(const ccd::SWUpdateEndDownloadInput& in) override {
        record("SWUpdateEndDownload", in);
        return inner_->SWUpdateEndDownload(in);
    }
    int SWUpdateSetCcdVersion(const ccd::SWUpdateSetCcdVersionInput& in) override {
        record("SWUpdateSetCcdVersion", in);
        return inner_->SWUpdateSetCcdVersion(in);
    }

private:
    // One recorded operation: its method name, a copy of its input and the thread that made it.
    // The request is held by the protobuf base class so that inputs of different types fit in one
    // list; it is null for operations recorded by name.
    struct Call {
        std::string op;
        std::shared_ptr<google::protobuf::Message> request;
        std::thread::id thread;
    };
    template <typename T>
    void record(const char* op, const T& in) {
        std::lock_guard<std::mutex> lock(mutex_);
        // make_shared<T>(in) copies the message, so later changes by the caller do not reach the
        // record. The thread id is taken here because record() runs on the thread that called the
        // port.
        calls_.push_back({op, std::make_shared<T>(in), std::this_thread::get_id()});
    }
    void recordName(const char* op) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({op, nullptr, std::this_thread::get_id()});
    }

    std::shared_ptr<CCDIPort> inner_;
    // Guards calls_ alone; the forwarding to inner_ happens outside it.
    std::mutex mutex_;
    // In the order in which the calls took the lock, over all threads, which is also the order of
    // each single thread's own calls.
    std::vector<Call> calls_;
};

#endif
