/*
 * Keeps a PC's transport keys and known devices in step with a cloud, and passes relay connection
 * requests from a notification client to the tunnel layer. Create fetches everything once through
 * the Source callbacks; later the overrides call the same callbacks again when a device is unknown
 * or a key is reset. The notifier half works through static callbacks that receive only the client
 * pointer, so a process-wide registry under one mutex maps each client to its local information
 * and login state. Open adds the entry and Close removes it.
 */
#include "pc_local_info.h"

#include <map>

#include "ans_device.h"

namespace zqe_pc {

namespace {
// The first byte of a notice names its kind; this kind carries a relay connection
// request for the device's relay listener.
constexpr uint8_t kNoticeClientConnect = 4;
}  // namespace

CloudLocalInfo::CloudLocalInfo(uint64_t userId, uint64_t deviceId, uint32_t instanceId, Source source)
    : FakeLocalInfo(userId, deviceId, instanceId), source_(std::move(source)) {}

std::unique_ptr<CloudLocalInfo> CloudLocalInfo::Create(uint64_t userId, uint64_t deviceId, Source source,
                                                       const std::string& pxdServerName, int* error) {
    std::string serverKey, relayKey, relayBlob;
    uint32_t instance = 0;
    int rc = source.serverKey(&serverKey);
    // Runs before construction because the constructor needs the instance id, and before `source`
    // is moved from; a server key failure skips it and keeps the first error code.
    if (rc == 0) rc = source.relayKey(&relayKey, &relayBlob, &instance);
    if (rc != 0) {
        *error = rc;
        return nullptr;
    }
    std::unique_ptr<CloudLocalInfo> info(new CloudLocalInfo(userId, deviceId, instance, std::move(source)));
    info->SetServerKey(serverKey);
    info->SetRelayCredentials(relayKey, relayBlob);
    info->SetPxdServerName(pxdServerName);
    if ((rc = info->refreshDevices()) != 0) {
        *error = rc;
        return nullptr;
    }
    *error = 0;
    return info;
}

int CloudLocalInfo::refreshDevices() {
    std::lock_guard<std::mutex> lock(refreshMu_);
    std::vector<uint64_t> ids;
    const int rc = source_.linkedDevices(&ids);
    if (rc != 0) return rc;
    for (uint64_t id : ids) AddKnownDevice(id);
    return 0;
}

// A negative version means unknown. The base lookup is named explicitly because an unqualified
// call would recurse; if the refresh fails, the first negative result is returned.
int32_t CloudLocalInfo::GetDeviceCcdProtocolVersion(uint64_t deviceId) {
    int32_t v = FakeLocalInfo::GetDeviceCcdProtocolVersion(deviceId);
    if (v >= 0 || refreshDevices() != 0) return v;
    return FakeLocalInfo::GetDeviceCcdProtocolVersion(deviceId);
}

// The base reset comes first so that the fetched key is stored over its result. A failed fetch
// leaves what the base reset left, and still returns 0.
int32_t CloudLocalInfo::ResetCcdServerKey() {
    FakeLocalInfo::ResetCcdServerKey();
    std::string key;
    if (source_.serverKey(&key) == 0) SetServerKey(key);
    return 0;
}

int32_t CloudLocalInfo::ResetPxdSessionKey() {
    FakeLocalInfo::ResetPxdSessionKey();
    std::string key, blob;
    uint32_t instance = 0;
    // The instance id is the session's and stays the same for every key it is given.
    if (source_.relayKey(&key, &blob, &instance) == 0) SetRelayCredentials(key, blob);
    return 0;
}

// ---------------------------------------------------------------------------------------

namespace {
struct NotifierRegistry {
    std::mutex mu;
    std::map<ans_client_t*, std::pair<Ts2::LocalInfo*, bool>> clients;  // -> (local info, logged in)
};
NotifierRegistry& Registry() {
    static NotifierRegistry r;
    return r;
}
}  // namespace

PcNotifier::PcNotifier(std::string host, uint16_t port, std::string key, std::string blob, Ts2::LocalInfo* localInfo)
    : host_(std::move(host)), key_(std::move(key)), blob_(std::move(blob)), port_(port), localInfo_(localInfo) {}

PcNotifier::~PcNotifier() { Close(); }

bool PcNotifier::Open() {
    if (client_ != nullptr) return true;
    ans_open_params_t p;
    p.server_name = host_.c_str();
    p.server_port = port_;
    p.blob = blob_.data();
    p.blob_length = static_cast<int>(blob_.size());
    p.key = key_.data();
    p.key_length = static_cast<int>(key_.size());
    p.device_type = "default";
    p.client_name = "pc";
    p.callbacks.login_completed = onLogin;
    p.callbacks.connection_down = onDown;
    p.callbacks.receive_notification = onNotice;
    // Registered before the client runs, so its first callbacks find it.
    std::lock_guard<std::mutex> lock(Registry().mu);
    // The registry lock is held across this call, so a callback on a client thread waits until the
    // entry below exists.
    client_ = ans_open(&p);
    if (client_ == nullptr) return false;
    Registry().clients[client_] = {localInfo_, false};
    return true;
}

void PcNotifier::Close() {
    if (client_ == nullptr) return;
    ans_client_t* c = client_;
    client_ = nullptr;
    // Called without the registry lock, since callbacks still finishing need it while the close
    // waits for them. The entry goes only afterwards, so they still find it.
    ans_close(c, 1);
    std::lock_guard<std::mutex> lock(Registry().mu);
    Registry().clients.erase(c);
}

// Before Open and after Close `client_` is null, which is never a key, so the answer is false.
bool PcNotifier::LoggedIn() const {
    std::lock_guard<std::mutex> lock(Registry().mu);
    auto it = Registry().clients.find(client_);
    return it != Registry().clients.end() && it->second.second;
}

void PcNotifier::onLogin(ans_client_t* client) {
    std::lock_guard<std::mutex> lock(Registry().mu);
    auto it = Registry().clients.find(client);
    if (it != Registry().clients.end()) it->second.second = true;
}

void PcNotifier::onDown(ans_client_t* client) {
    std::lock_guard<std::mutex> lock(Registry().mu);
    auto it = Registry().clients.find(client);
    if (it != Registry().clients.end()) it->second.second = false;
}

// The kind byte is stripped: a 3-byte message 4, 10, 20 hands on the 2 bytes 10, 20. Other kinds
// and empty messages are dropped.
void PcNotifier::onNotice(ans_client_t* client, ans_unpacked_t* u) {
    if (u->message == nullptr || u->message_length < 1 || u->message[0] != kNoticeClientConnect) return;
    Ts2::LocalInfo* info = nullptr;
    {
        std::lock_guard<std::mutex> lock(Registry().mu);
        auto it = Registry().clients.find(client);
        if (it == Registry().clients.end()) return;
        info = it->second.first;
    }
    // Runs outside the lock, so the local information's work cannot block other registry users; it
    // must outlive the open client.
    info->AnsNotifyIncomingClient(reinterpret_cast<const char*>(u->message + 1),
                                  static_cast<uint32_t>(u->message_length - 1));
}

}  // namespace zqe_pc
