/*
 * Answers the tunnel transport's questions about its device from values a test has set, and builds
 * the encrypted login blobs those answers carry. Setters and getters meet in maps keyed by device
 * id under one mutex, while simple switches and counters are atomics. Events are kept as
 * serialised bytes, one queue per reader: PostEvent appends to the open queues and wakes
 * GetEvents, which parses them back. FakeDevicePair joins two such fakes by giving each a blob
 * made with the other's server key.
 */
#include "fake_local_info.h"

#include <openssl/evp.h>

#include <chrono>

#include "ccdi_rpc.pb.h"
#include "fake_peer_util.h"

namespace fake {

namespace {

// Returned by the address and credential getters when the test has set nothing usable to answer
// with.
constexpr int kNotFound = -14174;
constexpr int kNoQueue = -14162;

// The 20-byte secret of a key: its first 20 bytes, zero-padded.
std::string SecretOf(const std::string& key) {
    // substr stops at the end of a short key, and resize then fills up: a 6-byte key gets 14 zero
    // bytes.
    std::string s = key.substr(0, kSha1Size);
    s.resize(kSha1Size, '\0');
    return s;
}

// An encrypted blob field: the vector, then AES-128-CBC (no padding) of the 16-bit
// length and the plain bytes, zero-filled to whole blocks.
std::vector<uint8_t> EncryptField(const std::string& serverKey, const std::string& plain, uint8_t ivByte) {
    BeWriter text;
    text.u16(static_cast<uint16_t>(plain.size())).raw(plain.data(), plain.size());
    // Rounds up to whole 16-byte blocks. The 6 bytes of "handle" with the 2-byte length make 8,
    // which becomes 16; a 14-byte text makes exactly 16 and gets no filling.
    text.b.resize((text.b.size() + 15) / 16 * 16, 0);
    const std::string secret = SecretOf(serverKey);
    std::vector<uint8_t> out(16, ivByte);
    // The buffer gets its final size before pointers into it are taken, since growing it later
    // could move it. Its first 16 bytes are the vector, and the cipher text follows.
    out.resize(16 + text.b.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t*>(secret.data()), out.data());
    // The text already fills whole blocks, and out has no room for the extra block that padding
    // would add. With padding off, the final call adds no bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data() + 16, &n, text.b.data(), static_cast<int>(text.b.size()));
    int tail = 0;
    EVP_EncryptFinal_ex(ctx, out.data() + 16 + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

}  // namespace

std::string MakeLoginBlob(uint64_t clientUser, uint64_t clientDevice, uint32_t clientInstance, uint64_t serverUser,
                          uint64_t serverDevice, uint32_t serverInstance, const std::string& sessionKey,
                          const std::string& serverKey) {
    BeWriter w;
    w.u16(44).u16(3);
    w.u64(clientUser).u64(clientDevice).u64(serverUser).u64(serverDevice).u64(0);
    w.u16(5);
    // Each field gets its own vector byte, so the fields start from different cipher states under
    // the same key. The vectors are fixed, so equal arguments give an equal blob.
    w.field(EncryptField(serverKey, sessionKey, 0x11));
    w.field(EncryptField(serverKey, "handle", 0x22));
    w.field(EncryptField(serverKey, "service", 0x33));
    w.field(EncryptField(serverKey, "ticket", 0x44));
    w.str(std::to_string(clientInstance)).str(std::to_string(serverInstance));
    // The digest covers everything before the digest-size field.
    const size_t covered = w.b.size();
    w.u16(kSha1Size);
    // The size field appended above lies outside the digest, because covered was taken before it.
    // The digest is keyed with the whole 20-byte secret, while AES-128 uses only its first 16
    // bytes.
    const auto digest = KeyedSha1(SecretOf(serverKey), w.b.data(), covered);
    w.raw(digest.data(), digest.size());
    return std::string(w.b.begin(), w.b.end());
}

FakeLocalInfo::FakeLocalInfo(uint64_t userId, uint64_t deviceId, uint32_t instanceId)
    : userId_(userId), deviceId_(deviceId), instanceId_(instanceId) {}

void FakeLocalInfo::SetPeer(uint64_t deviceId, const Peer& peer) {
    std::lock_guard<std::mutex> lock(mu_);
    // Replaces the whole entry, including an address set earlier by SetDinAddrPort. A test that
    // needs both calls SetPeer first.
    peers_[deviceId] = peer;
    known_.insert(deviceId);
}

void FakeLocalInfo::SetDinAddrPort(uint64_t deviceId, VPLNet_addr_t addr, uint16_t port) {
    std::lock_guard<std::mutex> lock(mu_);
    // Creates the entry when there is none. Such a peer has an address but no login blob, so
    // GetCcdSessionKey still reports kNotFound, and the device does not become known.
    peers_[deviceId].dinAddr = addr;
    peers_[deviceId].dinPort = port;
}

void FakeLocalInfo::SetServerKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    serverKey_ = key;
}

void FakeLocalInfo::SetRelayCredentials(const std::string& key, const std::string& blob) {
    std::lock_guard<std::mutex> lock(mu_);
    relayKey_ = key;
    relayBlob_ = blob;
}

void FakeLocalInfo::SetPxdServerName(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    pxdServerName_ = name;
}

void FakeLocalInfo::AddKnownDevice(uint64_t deviceId) {
    std::lock_guard<std::mutex> lock(mu_);
    known_.insert(deviceId);
}

void FakeLocalInfo::ForgetDevice(uint64_t deviceId) {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the permission to connect goes. The entry in peers_ stays, so this fake still hands out
    // that device's address and credentials.
    known_.erase(deviceId);
}

void FakeLocalInfo::SetIdleTimeouts(int din, int dex, int p2p, int prx) {
    std::lock_guard<std::mutex> lock(mu_);
    idle_[0] = din;
    idle_[1] = dex;
    idle_[2] = p2p;
    idle_[3] = prx;
}

bool FakeLocalInfo::HasIncomingClientCallback() {
    std::lock_guard<std::mutex> lock(mu_);
    return callback_ != nullptr;
}

int32_t FakeLocalInfo::GetServerTcpDinAddrPort(uint64_t, uint64_t deviceId, uint32_t, VPLNet_addr_t& addr,
                                               uint16_t& port) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = peers_.find(deviceId);
    // A peer stored without a port counts as having no address. The output arguments are left
    // untouched on failure.
    if (it == peers_.end() || it->second.dinPort == 0) return kNotFound;
    addr = it->second.dinAddr;
    port = it->second.dinPort;
    return 0;
}

int32_t FakeLocalInfo::GetCcdSessionKey(uint64_t, uint64_t deviceId, uint32_t, std::string& sessionKey,
                                        std::string& loginBlob) {
    // A forced error wins over stored credentials, and the outputs keep their old values.
    if (credentialError_ != 0) return credentialError_;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = peers_.find(deviceId);
    // The blob decides whether credentials exist; an empty session key alone is not an error.
    if (it == peers_.end() || it->second.loginBlob.empty()) return kNotFound;
    sessionKey = it->second.sessionKey;
    loginBlob = it->second.loginBlob;
    return 0;
}

int32_t FakeLocalInfo::GetCcdServerKey(std::string& serverKey) {
    if (credentialError_ != 0) return credentialError_;
    std::lock_guard<std::mutex> lock(mu_);
    if (serverKey_.empty()) return kNotFound;
    serverKey = serverKey_;
    return 0;
}

int32_t FakeLocalInfo::GetPxdSessionKey(std::string& sessionKey, std::string& loginBlob) {
    if (credentialError_ != 0) return credentialError_;
    std::lock_guard<std::mutex> lock(mu_);
    if (relayBlob_.empty()) return kNotFound;
    sessionKey = relayKey_;
    loginBlob = relayBlob_;
    return 0;
}

int32_t FakeLocalInfo::ResetCcdSessionKey(uint64_t, uint64_t, uint32_t) {
    // A reset is only counted. The stored key and blob stay, so the next read returns the same
    // credentials until a test sets others.
    ++ccdSessionResets_;
    return 0;
}

int32_t FakeLocalInfo::ResetCcdServerKey() {
    ++ccdServerResets_;
    return 0;
}

int32_t FakeLocalInfo::ResetPxdSessionKey() {
    ++pxdSessionResets_;
    return 0;
}

const std::string& FakeLocalInfo::GetPxdServerName() {
    std::lock_guard<std::mutex> lock(mu_);
    return pxdServerName_;
}

const std::string& FakeLocalInfo::GetAnsServerName() { return ansServerName_; }

int32_t FakeLocalInfo::SetAnsNotifyIncomingClientCallback(Ts2::AnsNotifyIncomingClientCallback callback,
                                                          void* context) {
    std::lock_guard<std::mutex> lock(mu_);
    callback_ = callback;
    callbackContext_ = context;
    return 0;
}

int32_t FakeLocalInfo::AnsNotifyIncomingClient(const char* payload, uint32_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    if (callback_ == nullptr || callbackContext_ == nullptr) return -1;
    // The callback runs with mu_ held, so it must not call a method of this object that takes the
    // lock, or it would deadlock. In return, SetAnsNotifyIncomingClientCallback waits for a
    // running call, so the old context is no longer in use once it returns.
    callback_(payload, size, callbackContext_);
    return 0;
}

int32_t FakeLocalInfo::CreateEventQueue(uint64_t& handle) {
    std::lock_guard<std::mutex> lock(mu_);
    handle = nextQueue_++;
    // The lookup itself creates the empty queue. Events posted before this moment are not seen by
    // the new reader. Handles count up from 1 and are not reused, so a stale one cannot reach a
    // newer queue.
    queues_[handle];
    return 0;
}

int32_t FakeLocalInfo::GetEvents(uint64_t handle, int maxCount, int timeoutMs,
                                 std::vector<std::unique_ptr<ccd::CcdiEvent>>& events) {
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [&] {
        auto it = queues_.find(handle);
        // A missing queue also ends the wait, so a reader wakes at once when its queue is
        // destroyed or dropped.
        return it == queues_.end() || !it->second.empty();
    };
    eventsCond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    // The queue is looked up afresh because the wait releases the lock and the queue may be gone
    // by now. A time-out with the queue still open returns 0 and adds no events.
    auto it = queues_.find(handle);
    if (it == queues_.end()) return kNoQueue;
    // The limit counts events the caller already had in the vector: with 3 in it and maxCount 5,
    // at most 2 are added. The rest stay queued in order.
    while (!it->second.empty() && static_cast<int>(events.size()) < maxCount) {
        auto ev = std::make_unique<ccd::CcdiEvent>();
        ev->ParseFromString(it->second.front());
        it->second.pop_front();
        events.push_back(std::move(ev));
    }
    return 0;
}

int32_t FakeLocalInfo::DestroyEventQueue(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mu_);
    queues_.erase(handle);
    eventsCond_.notify_all();
    return 0;
}

void FakeLocalInfo::PostEvent(const ccd::CcdiEvent& event) {
    std::string bytes;
    event.SerializeToString(&bytes);
    std::lock_guard<std::mutex> lock(mu_);
    // Each queue gets its own copy, so one reader's progress does not affect another's. With no
    // queue open, the event is lost.
    for (auto& [handle, q] : queues_) q.push_back(bytes);
    eventsCond_.notify_all();
}

void FakeLocalInfo::DropEventQueues() {
    std::lock_guard<std::mutex> lock(mu_);
    // The old handles are dead after this, and a reader must create a new queue to go on.
    queues_.clear();
    eventsCond_.notify_all();
}

int FakeLocalInfo::OpenEventQueues() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(queues_.size());
}

void FakeLocalInfo::SetTs2Timings(const Ts2Timings& timings) {
    std::lock_guard<std::mutex> lock(mu_);
    timings_ = timings;
}

FakeLocalInfo::Ts2Timings FakeLocalInfo::timings() {
    std::lock_guard<std::mutex> lock(mu_);
    return timings_;
}

int32_t FakeLocalInfo::GetDeviceCcdProtocolVersion(uint64_t deviceId) {
    // This device needs no entry in known_. For others, the -1 below is what
    // HasDeviceCcdProtocolVersion turns into false.
    if (deviceId == deviceId_) return 4;
    std::lock_guard<std::mutex> lock(mu_);
    return known_.count(deviceId) != 0 ? 4 : -1;
}

FakeDevicePair::FakeDevicePair(uint64_t userId, uint64_t deviceA, uint32_t instanceA, uint64_t deviceB,
                               uint32_t instanceB)
    : a(userId, deviceA, instanceA),
      b(userId, deviceB, instanceB),
      keyAtoB("session key from a to b, 32 bytes"),
      keyBtoA("session key from b to a, 32 bytes"),
      relayKeyA("relay session key of device a"),
      relayBlobA("relay blob of device a"),
      relayKeyB("relay session key of device b"),
      relayBlobB("relay blob of device b") {
    const std::string serverKeyA = "server key of device a";
    const std::string serverKeyB = "server key of device b";
    a.SetServerKey(serverKeyA);
    b.SetServerKey(serverKeyB);
    a.SetRelayCredentials(relayKeyA, relayBlobA);
    b.SetRelayCredentials(relayKeyB, relayBlobB);
    FakeLocalInfo::Peer toB;
    toB.sessionKey = keyAtoB;
    // The blob is made with b's server key because b is the side that serves this login; a only
    // carries it along with the session key.
    toB.loginBlob = MakeLoginBlob(userId, deviceA, instanceA, userId, deviceB, instanceB, keyAtoB, serverKeyB);
    a.SetPeer(deviceB, toB);
    FakeLocalInfo::Peer toA;
    toA.sessionKey = keyBtoA;
    toA.loginBlob = MakeLoginBlob(userId, deviceB, instanceB, userId, deviceA, instanceA, keyBtoA, serverKeyA);
    // SetPeer also makes each device known to the other. The direct address stays unset, so
    // GetServerTcpDinAddrPort fails until a test calls SetDinAddrPort.
    b.SetPeer(deviceA, toA);
}

}  // namespace fake
