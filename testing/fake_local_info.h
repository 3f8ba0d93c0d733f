// A fake of the daemon's local information for tests of the tunnel transport, and pairs
// of them for two devices of one user that share their device-to-device credentials.
//
// The login blobs are made here from the device login's wire format (big-endian fields,
// AES-128-CBC under the serving device's server key, keyed SHA-1 digest) with OpenSSL,
// never through the relay family's own code, so a shared mistake cannot pass both sides.
//
// Thread safety: every operation may be called from any thread; setters take the same
// lock as the getters.
#ifndef ZQE_TESTING_FAKE_LOCAL_INFO_H
#define ZQE_TESTING_FAKE_LOCAL_INFO_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ts2_local_info.h"

namespace fake {

// A device login blob for `client` to log in at `server`, carrying `sessionKey`, made
// with the server's `serverKey`.
std::string MakeLoginBlob(uint64_t clientUser, uint64_t clientDevice, uint32_t clientInstance, uint64_t serverUser,
                          uint64_t serverDevice, uint32_t serverInstance, const std::string& sessionKey,
                          const std::string& serverKey);

class FakeLocalInfo : public Ts2::LocalInfo {
public:
    FakeLocalInfo(uint64_t userId, uint64_t deviceId, uint32_t instanceId);

    // What the fake answers.
    struct Peer {
        std::string sessionKey;
        std::string loginBlob;
        VPLNet_addr_t dinAddr = 0;  // network order
        uint16_t dinPort = 0;       // 0: unknown
    };
    void SetPeer(uint64_t deviceId, const Peer& peer);
    void SetDinAddrPort(uint64_t deviceId, VPLNet_addr_t addr, uint16_t port);
    void SetServerKey(const std::string& key);
    void SetRelayCredentials(const std::string& key, const std::string& blob);
    void SetPxdServerName(const std::string& name);
    // The devices that may connect (this device always may).
    void AddKnownDevice(uint64_t deviceId);
    void ForgetDevice(uint64_t deviceId);
    void SetVistelMode(int mode) { vistelMode_ = mode; }
    void SetIdleTimeouts(int din, int dex, int p2p, int prx);
    void SetDevAidParam(int value) { devAid_ = value; }
    void SetLocalProtocolVersion(int version) { protocolVersion_ = version; }
    void SetAllowOldPeerModes(bool allow) { allowOldPeerModes_ = allow; }
    // Make the credential reads fail with `error` (0: normal).
    void SetCredentialError(int error) { credentialError_ = error; }

    // The tunnel layer's sizes and times (defaults: the daemon's configuration defaults);
    // tests shorten them.
    struct Ts2Timings {
        int32_t maxSegmentSize = 32768;
        int32_t maxWindowSize = 131072;
        VPLTime_t retransmitInterval = 20000ull * 1000;
        VPLTime_t eventsTimeout = 300000ull * 1000;
        int32_t attemptPrxP2PDelaySec = 4;
        int32_t usePrxDelaySec = 0;
        VPLTime_t openTimeout = 30000ull * 1000;
        VPLTime_t readTimeout = 30000ull * 1000;
        VPLTime_t closeTimeout = 30000ull * 1000;
        VPLTime_t packetSendTimeout = 18000ull * 1000;
    };
    void SetTs2Timings(const Ts2Timings& timings);
    // How often a tunnel read asked for its time-out. A read asks once it has found its
    // tunnel open, right before it waits for data: a test that needs a read inside that
    // wait (to see what wakes it) waits for this count to rise.
    int ReadTimeoutLookups() const { return readTimeoutLookups_; }
    // Queues a copy of the event for every open event queue (as the daemon's event
    // manager does).
    void PostEvent(const ccd::CcdiEvent& event);
    int OpenEventQueues();
    // Destroys every open event queue, as the event manager drops a reader that fell a
    // whole ring behind; a waiting reader wakes and finds no queue.
    void DropEventQueues();

    // How often each reset ran.
    int ccdSessionKeyResets() const { return ccdSessionResets_; }
    int ccdServerKeyResets() const { return ccdServerResets_; }
    int pxdSessionKeyResets() const { return pxdSessionResets_; }
    bool HasIncomingClientCallback();

    uint64_t GetUserId() override { return userId_; }
    uint64_t GetDeviceId() override { return deviceId_; }
    uint32_t GetInstanceId() override { return instanceId_; }
    int32_t GetServerTcpDinAddrPort(uint64_t userId, uint64_t deviceId, uint32_t instanceId, VPLNet_addr_t& addr,
                                    uint16_t& port) override;
    int32_t GetCcdSessionKey(uint64_t userId, uint64_t deviceId, uint32_t instanceId, std::string& sessionKey,
                             std::string& loginBlob) override;
    int32_t GetCcdServerKey(std::string& serverKey) override;
    int32_t GetPxdSessionKey(std::string& sessionKey, std::string& loginBlob) override;
    int32_t ResetCcdSessionKey(uint64_t userId, uint64_t deviceId, uint32_t instanceId) override;
    int32_t ResetCcdServerKey() override;
    int32_t ResetPxdSessionKey() override;
    const std::string& GetPxdServerName() override;
    const std::string& GetAnsServerName() override;
    int32_t GetVistelMode() override { return vistelMode_; }
    int32_t GetDinConnIdleTimeout() override { return idle_[0]; }
    int32_t GetDexConnIdleTimeout() override { return idle_[1]; }
    int32_t GetP2pConnIdleTimeout() override { return idle_[2]; }
    int32_t GetPrxConnIdleTimeout() override { return idle_[3]; }
    int32_t SetAnsNotifyIncomingClientCallback(Ts2::AnsNotifyIncomingClientCallback callback, void* context) override;
    int32_t AnsNotifyIncomingClient(const char* payload, uint32_t size) override;
    int32_t CreateEventQueue(uint64_t& handle) override;
    int32_t GetEvents(uint64_t handle, int maxCount, int timeoutMs,
                      std::vector<std::unique_ptr<ccd::CcdiEvent>>& events) override;
    int32_t DestroyEventQueue(uint64_t handle) override;
    int32_t GetTs2MaxSegmentSize() override { return timings().maxSegmentSize; }
    int32_t GetTs2MaxWindowSize() override { return timings().maxWindowSize; }
    VPLTime_t GetTs2RetransmitInterval() override { return timings().retransmitInterval; }
    VPLTime_t GetTs2EventsTimeout() override { return timings().eventsTimeout; }
    int32_t GetTs2SendBufSize() override { return 0; }
    int32_t GetTs2DevAidParam() override { return devAid_; }
    int32_t GetTs2AttemptPrxP2PDelaySec() override { return timings().attemptPrxP2PDelaySec; }
    int32_t GetTs2UsePrxDelaySec() override { return timings().usePrxDelaySec; }
    VPLTime_t GetTs2TsOpenTimeout() override { return timings().openTimeout; }
    VPLTime_t GetTs2TsReadTimeout() override {
        ++readTimeoutLookups_;
        return timings().readTimeout;
    }
    VPLTime_t GetTs2TsWriteTimeout() override { return 30000ull * 1000; }
    VPLTime_t GetTs2TsCloseTimeout() override { return timings().closeTimeout; }
    VPLTime_t GetTs2FinWaitTimeout() override { return 30000ull * 1000; }
    VPLTime_t GetTs2PacketSendTimeout() override { return timings().packetSendTimeout; }
    int32_t GetLocalProtocolVersion() override { return protocolVersion_; }
    bool GetTs2AllowOldPeerModes() override { return allowOldPeerModes_; }
    int32_t GetDeviceCcdProtocolVersion(uint64_t deviceId) override;
    bool HasDeviceCcdProtocolVersion(uint64_t deviceId) override { return GetDeviceCcdProtocolVersion(deviceId) >= 0; }

private:
    Ts2Timings timings();

    const uint64_t userId_;
    const uint64_t deviceId_;
    const uint32_t instanceId_;
    std::mutex mu_;
    std::map<uint64_t, Peer> peers_;
    std::set<uint64_t> known_;
    std::string serverKey_;
    std::string relayKey_;
    std::string relayBlob_;
    std::string pxdServerName_ = "127.0.0.1";
    std::string ansServerName_ = "127.0.0.1";
    Ts2::AnsNotifyIncomingClientCallback callback_ = nullptr;
    void* callbackContext_ = nullptr;
    std::atomic<int> vistelMode_{0};
    std::atomic<int> devAid_{0};
    std::atomic<int> protocolVersion_{769};
    std::atomic<bool> allowOldPeerModes_{false};
    std::atomic<int> credentialError_{0};
    int idle_[4] = {0, 0, 0, 300};
    std::atomic<int> ccdSessionResets_{0};
    std::atomic<int> ccdServerResets_{0};
    std::atomic<int> pxdSessionResets_{0};
    std::atomic<int> readTimeoutLookups_{0};
    uint64_t nextQueue_ = 1;
    Ts2Timings timings_;
    std::condition_variable eventsCond_;
    std::map<uint64_t, std::deque<std::string>> queues_;  // serialised events per open queue
};

// Two devices of one user that know each other: each has its own server key and relay
// credentials, and a login blob with a shared device-to-device session key for the other.
struct FakeDevicePair {
    FakeDevicePair(uint64_t userId, uint64_t deviceA, uint32_t instanceA, uint64_t deviceB, uint32_t instanceB);
    FakeLocalInfo a;
    FakeLocalInfo b;
    std::string keyAtoB;  // the session key a uses to log in at b
    std::string keyBtoA;
    std::string relayKeyA, relayBlobA, relayKeyB, relayBlobB;
};

}  // namespace fake

#endif
