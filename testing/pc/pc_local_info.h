// The PC's transport credentials as a real PC holds them: its server key, its relay
// session key and login blob, and its session's instance id all come from the cloud's
// identity service, so the login blobs the cloud gives the user's other devices for
// this PC open with its key. The devices that may connect are the user's linked
// devices, listed again when an unknown one knocks. Timings and the rest are the test
// fixture's (fake::FakeLocalInfo).
//
// The PC also keeps a notification-server connection (PcNotifier): the user's other
// devices see it online through it, and the relay's connection requests reach its relay
// listener through it.
//
// Thread safety: every operation from any thread.
#ifndef ZQE_TESTING_PC_PC_LOCAL_INFO_H
#define ZQE_TESTING_PC_PC_LOCAL_INFO_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_local_info.h"

struct ans_client_t;
struct ans_unpacked_t;

namespace zqe_pc {

class CloudLocalInfo : public fake::FakeLocalInfo {
public:
    // What the local information asks the cloud; each returns 0 or the client's error.
    struct Source {
        std::function<int(std::string* key)> serverKey;
        std::function<int(std::string* key, std::string* blob, uint32_t* instanceId)> relayKey;
        std::function<int(std::vector<uint64_t>* ids)> linkedDevices;
    };
    // Fetches the server key, the relay credentials (with the instance id) and the linked
    // devices. Null, with the failing call's code in *error, when one fails.
    static std::unique_ptr<CloudLocalInfo> Create(uint64_t userId, uint64_t deviceId, Source source,
                                                  const std::string& pxdServerName, int* error);

    // A device the PC does not know yet is looked up among the linked devices once more.
    int32_t GetDeviceCcdProtocolVersion(uint64_t deviceId) override;
    bool HasDeviceCcdProtocolVersion(uint64_t deviceId) override { return GetDeviceCcdProtocolVersion(deviceId) >= 0; }
    // A refused credential is fetched again from the cloud.
    int32_t ResetCcdServerKey() override;
    int32_t ResetPxdSessionKey() override;

private:
    CloudLocalInfo(uint64_t userId, uint64_t deviceId, uint32_t instanceId, Source source);
    int refreshDevices();

    Source source_;
    std::mutex refreshMu_;
};

class PcNotifier {
public:
    // Logs in to the notification server `host`:`port` with the PC's notification key and
    // blob; connection requests are handed to `localInfo` (kept, not owned).
    PcNotifier(std::string host, uint16_t port, std::string key, std::string blob, Ts2::LocalInfo* localInfo);
    ~PcNotifier();  // Close()
    PcNotifier(const PcNotifier&) = delete;
    PcNotifier& operator=(const PcNotifier&) = delete;

    // Opens the client (it connects and logs in on its own threads). False when it
    // cannot start.
    bool Open();
    // Closes the client and waits for its threads. Idempotent.
    void Close();
    // True once the server accepted the login (and until the connection drops).
    bool LoggedIn() const;

private:
    static void onLogin(ans_client_t* client);
    static void onDown(ans_client_t* client);
    static void onNotice(ans_client_t* client, ans_unpacked_t* unpacked);

    const std::string host_, key_, blob_;
    const uint16_t port_;
    Ts2::LocalInfo* localInfo_;
    ans_client_t* client_ = nullptr;
};

}  // namespace zqe_pc

#endif
