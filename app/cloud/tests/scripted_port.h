// A port whose answers a test scripts, and that records every request it was given: the
// bridge's logic without a daemon. Only what the real daemon cannot be made to answer
// is scripted here; the flow tests use the daemon itself.
#ifndef ZQE_APP_CLOUD_TESTS_SCRIPTED_PORT_H
#define ZQE_APP_CLOUD_TESTS_SCRIPTED_PORT_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <chrono>
#include <string>
#include <vector>

#include "cloud/QXCCDIPort.h"
#include "cloud/QXCCDManagerLink.h"

// Answers the bridge's port calls from hooks and fixed results, and logs the calls for the test to
// look up by operation name. Apart from titleId, a call is first recorded under mutex_ and then
// answered, by its hook if one is set and otherwise by a default that is mostly 0. Events follow
// another path: EventsDequeue hands out the batches given to scriptEvents, then the end result.
// RecordingManager covers the bridge's other side, giving it the state it asks for and keeping
// what it sets. Hooks are read without the lock, so they are set before the calls begin.
class ScriptedPort : public CCDIPort {
public:
    // One recorded call: op is the port method's name, and request is a copy of its input. The
    // request is null for start, shutdown, waitForExitFor and logInit, which take no message.
    struct Call {
        std::string op;
        std::shared_ptr<google::protobuf::Message> request;
    };

    // Calls so far, in order.
    std::vector<Call> calls() {
        // Hands out a copy, so a test can walk through it while other threads go on recording.
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<std::string> ops() {
        std::vector<std::string> out;
        // Goes through calls(), which takes the lock itself; locking mutex_ here as well would
        // deadlock, since it is not recursive.
        for (const auto& c : calls()) out.push_back(c.op);
        return out;
    }
    // The last request of `op` (null when none).
    template <typename T>
    std::shared_ptr<T> last(const std::string& op) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Searches from the newest call backwards, so the first match is the latest one.
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
            // The cast is unchecked: T must be the input type of op, such as ccd::LoginInput for
            // "Login". For an operation recorded without a message the result is null too, so null
            // does not prove that there was no call.
            if (it->op == op) return std::static_pointer_cast<T>(it->request);
        }
        return nullptr;
    }
    template <typename T>
    std::vector<std::shared_ptr<T>> all(const std::string& op) {
        // Gives the matching requests oldest first; the messages are shared with the log and
        // outlive a later clear().
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::shared_ptr<T>> out;
        for (const auto& c : calls_) {
            if (c.op == op) out.push_back(std::static_pointer_cast<T>(c.request));
        }
        return out;
    }
    // Waits (bounded) until `op` was called `count` times.
    bool waitForCalls(const std::string& op, size_t count, int boundMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counts over the whole log each time, so calls made before the wait count too and clear()
        // starts the count again. True means the calls were recorded, not that they were answered,
        // as recording comes before the hook runs.
        return callCv_.wait_for(lock, std::chrono::milliseconds(boundMs), [&] {
            size_t n = 0;
            for (const auto& c : calls_) n += c.op == op;
            return n >= count;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the log is emptied; hooks, event batches and a release() already given stay as they
        // are.
        calls_.clear();
    }

    // ----- scripts (set before the calls) -----
    std::function<int(const char*, const char*, const char*, const char*)> onStart;
    // Left unset, waitForExitFor answers true, unlike the integer hooks, which default to 0.
    std::function<bool(int)> onWaitForExitFor;
    std::function<int(const ccd::GetSystemStateInput&, ccd::GetSystemStateOutput&)> onGetSystemState;
    std::function<int(const ccd::LoginInput&, ccd::LoginOutput&)> onLogin;
    std::function<int(const ccd::ListOwnedDatasetsInput&, ccd::ListOwnedDatasetsOutput&)> onListOwnedDatasets;
    std::function<int(const ccd::ListLinkedDevicesInput&, ccd::ListLinkedDevicesOutput&)> onListLinkedDevices;
    std::function<int(const ccd::ListUserStorageInput&, ccd::ListUserStorageOutput&)> onListUserStorage;
    std::function<int(const ccd::GetPersonalCloudStateInput&, ccd::GetPersonalCloudStateOutput&)> onPersonalCloudState;
    std::function<int(const ccd::GetSyncStateInput&, ccd::GetSyncStateOutput&)> onGetSyncState;
    std::function<int(const ccd::UpdateSyncSettingsInput&, ccd::UpdateSyncSettingsOutput&)> onUpdateSyncSettings;
    std::function<int(const ccd::ListSyncSubscriptionsInput&, ccd::ListSyncSubscriptionsOutput&)> onListSubscriptions;
    std::function<int(const ccd::SWUpdateCheckInput&, ccd::SWUpdateCheckOutput&)> onSWUpdateCheck;
    std::function<int(const ccd::SWUpdateSetCcdVersionInput&)> onSetCcdVersion;
    std::function<int(const ccd::SWUpdateGetDownloadProgressInput&, ccd::SWUpdateGetDownloadProgressOutput&)> onProgress;
    std::function<int(const ccd::SWUpdateEndDownloadInput&)> onEndDownload;
    // The hook's return value becomes the call's result, and it may fill the output even when it
    // returns an error.
    std::function<int(const ccd::MCAQueryMetadataObjectsInput&, ccd::MCAQueryMetadataObjectsOutput&)> onQuery;
    // The fixed answers of LinkDevice and EventsDestroyQueue, which have no hook.
    int linkResult = 0;
    int destroyQueueResult = 0;

    // The event source: batches handed out in order by the dequeue; once they are used
    // up the dequeue answers `endResult`.
    void scriptEvents(std::vector<std::vector<ccd::CcdiEvent>> batches, int endResult) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Replaces batches still left from an earlier script rather than adding to them.
        batches_ = std::deque<std::vector<ccd::CcdiEvent>>(batches.begin(), batches.end());
        endResult_ = endResult;
    }
    // Counts up with each queue created: the first gets 41, the next 42, so a test can tell the
    // queues apart.
    uint64_t nextQueueHandle = 41;
    // When set, a dequeue with no batch left waits for release() before it answers.
    std::atomic<bool> holdWhenEmpty{false};
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stays true from here on, so later dequeues without a batch answer at once even while
        // holdWhenEmpty is set.
        released_ = true;
        cv_.notify_all();
    }


    // ----- the port -----
    int start(const char* p, const char* a, const char* o, const char* t) override {
        // A null title is kept as "(none)" to tell it from an empty one; for the path and the
        // process null and empty look the same.
        startTitle = t ? t : "(none)";
        startPath = a ? a : "";
        startProcess = p ? p : "";
        // Recorded after the fields are set, so a test that has seen this call through
        // waitForCalls also sees their values.
        record("start", nullptr);
        return onStart ? onStart(p, a, o, t) : 0;
    }
    const char* titleId() override { return "0"; }
    int shutdown() override {
        record("shutdown", nullptr);
        return 0;
    }
    bool waitForExitFor(int ms) override {
        record("waitForExitFor", nullptr);
        return onWaitForExitFor ? onWaitForExitFor(ms) : true;
    }
    void logInit(const char* name, const char* folder) override {
        logName = name ? name : "";
        logFolder = folder ? folder : "";
        record("logInit", nullptr);
    }

    int EventsCreateQueue(const ccd::EventsCreateQueueInput& in, ccd::EventsCreateQueueOutput& out) override {
        record("EventsCreateQueue", copy(in));
        out.set_queue_handle(nextQueueHandle++);
        return 0;
    }
    int EventsDestroyQueue(const ccd::EventsDestroyQueueInput& in) override {
        record("EventsDestroyQueue", copy(in));
        return destroyQueueResult;
    }
    int EventsDequeue(const ccd::EventsDequeueInput& in, ccd::EventsDequeueOutput& out) override {
        // Must come before the lock below, because record() takes the same mutex.
        record("EventsDequeue", copy(in));
        std::unique_lock<std::mutex> lock(mutex_);
        // With no batch left the answer is endResult_, at once or, when held, after release() or
        // 30 seconds. The wait gives up mutex_ meanwhile, so other calls can still be recorded.
        if (batches_.empty()) {
            // A held source waits (bounded) until the test lets it end.
            if (holdWhenEmpty) cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
            return endResult_;
        }
        // Hands out the whole front batch in one answer, whatever the request asks for. An empty
        // batch is a success without events, which differs from having no batch left.
        for (const auto& e : batches_.front()) *out.add_events() = e;
        batches_.pop_front();
        return 0;
    }
// Builds an override that records the call under the method's own name, then asks the hook. The
// lock is already free by then, so a hook may itself use last() or ops(). Without a hook the
// output is left untouched and the result is 0.
#define SCRIPTED2(Op, In, Out, Hook)                                   \
    int Op(const ccd::In& in, ccd::Out& out) override {                \
        record(#Op, copy(in));                                         \
        return Hook ? Hook(in, out) : 0;                               \
    }
    // This first line records as "GetSystemState" and asks onGetSystemState. Some hooks have
    // shorter names than their operation: MCAQueryMetadataObjects asks onQuery, but is looked up
    // by its full name.
    SCRIPTED2(GetSystemState, GetSystemStateInput, GetSystemStateOutput, onGetSystemState)
    SCRIPTED2(Login, LoginInput, LoginOutput, onLogin)
    SCRIPTED2(ListOwnedDatasets, ListOwnedDatasetsInput, ListOwnedDatasetsOutput, onListOwnedDatasets)
    SCRIPTED2(ListLinkedDevices, ListLinkedDevicesInput, ListLinkedDevicesOutput, onListLinkedDevices)
    SCRIPTED2(ListUserStorage, ListUserStorageInput, ListUserStorageOutput, onListUserStorage)
    SCRIPTED2(GetPersonalCloudState, GetPersonalCloudStateInput, GetPersonalCloudStateOutput, onPersonalCloudState)
    SCRIPTED2(GetSyncState, GetSyncStateInput, GetSyncStateOutput, onGetSyncState)
    SCRIPTED2(UpdateSyncSettings, UpdateSyncSettingsInput, UpdateSyncSettingsOutput, onUpdateSyncSettings)
    SCRIPTED2(ListSyncSubscriptions, ListSyncSubscriptionsInput, ListSyncSubscriptionsOutput, onListSubscriptions)
    SCRIPTED2(SWUpdateCheck, SWUpdateCheckInput, SWUpdateCheckOutput, onSWUpdateCheck)
    SCRIPTED2(SWUpdateGetDownloadProgress, SWUpdateGetDownloadProgressInput, SWUpdateGetDownloadProgressOutput, onProgress)
    SCRIPTED2(MCAQueryMetadataObjects, MCAQueryMetadataObjectsInput, MCAQueryMetadataObjectsOutput, onQuery)
    int UpdateAppState(const ccd::UpdateAppStateInput& in, ccd::UpdateAppStateOutput&) override {
        // From here on the overrides are written out, as they lack an output, ignore it or fill it
        // with a fixed value.
        record("UpdateAppState", copy(in));
        return 0;
    }
    int UpdateSystemState(const ccd::UpdateSystemStateInput& in, ccd::UpdateSystemStateOutput&) override {
        record("UpdateSystemState", copy(in));
        return 0;
    }
    int GetInfraHttpInfo(const ccd::GetInfraHttpInfoInput& in, ccd::GetInfraHttpInfoOutput& out) override {
        record("GetInfraHttpInfo", copy(in));
        // A fixed prefix, so addresses built from it can be compared exactly.
        out.set_url_prefix("https://www.example.test:443");
        return 0;
    }
    int Logout(const ccd::LogoutInput& in) override {
        record("Logout", copy(in));
        return 0;
    }
    int LinkDevice(const ccd::LinkDeviceInput& in) override {
        record("LinkDevice", copy(in));
        return linkResult;
    }
    int RemoteWakeup(const ccd::RemoteWakeupInput& in) override {
        record("RemoteWakeup", copy(in));
        return 0;
    }
    int UnlinkDevice(const ccd::UnlinkDeviceInput& in) override {
        record("UnlinkDevice", copy(in));
        return 0;
    }
    int AddSyncSubscription(const ccd::AddSyncSubscriptionInput& in) override {
        record("AddSyncSubscription", copy(in));
        return 0;
    }
    int DeleteSyncSubscriptions(const ccd::DeleteSyncSubscriptionsInput& in) override {
        record("DeleteSyncSubscriptions", copy(in));
        return 0;
    }
    int SWUpdateSetCcdVersion(const ccd::SWUpdateSetCcdVersionInput& in) override {
        record("SWUpdateSetCcdVersion", copy(in));
        return onSetCcdVersion ? onSetCcdVersion(in) : 0;
    }
    int SWUpdateBeginDownload(const ccd::SWUpdateBeginDownloadInput& in, ccd::SWUpdateBeginDownloadOutput& out) override {
        record("SWUpdateBeginDownload", copy(in));
        // Every download gets the same handle, so a test can expect 7 in the calls that follow.
        out.set_handle(7);
        return 0;
    }
    int SWUpdateEndDownload(const ccd::SWUpdateEndDownloadInput& in) override {
        record("SWUpdateEndDownload", copy(in));
        return onEndDownload ? onEndDownload(in) : 0;
    }

    // Not guarded by mutex_: read them once the start or logInit call is known to be recorded.
    std::string startTitle, startPath, startProcess, logName, logFolder;

private:
    template <typename T>
    static std::shared_ptr<google::protobuf::Message> copy(const T& m) {
        // The caller's message is only borrowed for the call, so the log keeps its own copy, made
        // with the concrete type that last() and all() cast back to.
        return std::make_shared<T>(m);
    }
    void record(const std::string& op, std::shared_ptr<google::protobuf::Message> request) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({op, std::move(request)});
        // Wakes waitForCalls, which recounts after each recorded call.
        callCv_.notify_all();
    }

    std::mutex mutex_;
    // Used for release() alone; recorded calls have their own variable below, so they do not wake
    // a held dequeue.
    std::condition_variable cv_;
    std::condition_variable callCv_;
    bool released_ = false;
    std::vector<Call> calls_;
    std::deque<std::vector<ccd::CcdiEvent>> batches_;
    // What the dequeue answers when scriptEvents was never called.
    int endResult_ = -14163;
};

// The cloud manager's stand-in: holds the marks the pump reads and records what the
// bridge hands it.
class RecordingManager : public QXCCDManagerLink {
public:
    // The login and logout marks and the user id are atomics, so they are read and set without the
    // mutex.
    bool isManualLogin() override { return manualLogin.load(); }
    void setIsManualLogin(bool v) override { manualLogin.store(v); }
    bool isManualLogout() override { return manualLogout.load(); }
    void setIsManualLogout(bool v) override { manualLogout.store(v); }
    uint64_t mediaServerDeviceId() override {
        // The members are public, so a test that changes this one or the device list while the
        // bridge is running must hold the same mutex.
        std::lock_guard<std::mutex> lock(mutex);
        return mediaServer;
    }
    std::vector<uint64_t> remoteDeviceIds() override {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns a copy, which stays valid when the test changes the list afterwards.
        return remoteDevices;
    }
    void setIsOldDocsApi(bool v) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Stored as 0 or 1, so a test can tell a false that was set from the -1 of a call that
        // never came.
        oldDocsApi = v ? 1 : 0;
    }
    void setPlaylistPath(const std::string& p) override {
        std::lock_guard<std::mutex> lock(mutex);
        playlistPath = p;
    }
    uint64_t accountUserId() override { return userId.load(); }

    std::atomic<bool> manualLogin{false};
    std::atomic<bool> manualLogout{false};
    std::atomic<uint64_t> userId{0};
    std::mutex mutex;
    uint64_t mediaServer = 0;
    std::vector<uint64_t> remoteDevices;
    int oldDocsApi = -1;  // -1: never set
    std::string playlistPath;
};

#endif
