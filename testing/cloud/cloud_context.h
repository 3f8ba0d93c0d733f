// What the loopback cloud's services share: the options, the state database, the
// injected faults, the ports, and small helpers every service uses (random ids and
// secrets, digests, session checks, notices queued for the notification server).
//
// Thread safety: CloudContext members may be used from any service thread; the
// database serialises its statements, FaultTable has its own lock.
#ifndef ZQE_TESTING_CLOUD_CLOUD_CONTEXT_H
#define ZQE_TESTING_CLOUD_CLOUD_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud_db.h"
#include "https_server.h"
#include "loopback_cloud.h"

namespace zqe_cloud {

class FaultTable {
public:
    void Add(const Fault& fault);
    // The fault for the next call of `operation` of `service`, counted down; nullopt
    // when none is pending.
    std::optional<Fault> Take(const std::string& service, const std::string& operation);
    // How many calls of `operation` of `service` have been handed a fault so far.
    int Taken(const std::string& service, const std::string& operation);

private:
    std::mutex mu_;
    std::vector<Fault> faults_;
    std::map<std::pair<std::string, std::string>, int> taken_;
};

// The identity service's answers and the error codes the services put in them.
namespace codes {
constexpr int kOk = 0;
constexpr int kInvalidLogin = 908;          // identity: wrong user name or password
constexpr int kSessionInvalid = 2202;       // the session is unknown, expired or its ticket wrong
constexpr int kDeviceUnlinked = 2283;       // the session's device was unlinked
constexpr int kDatasetExists = 2285;
constexpr int kTooManyDevices = 2240;       // more devices of other makers than an account may link
constexpr int kFirstDeviceNotMakers = 2239; // the first linked device must be one of the maker's
constexpr int kDeviceLimit = 2262;          // the account's limit of linked devices is reached
constexpr int kBadRequest = 1002;           // a required element is missing or malformed
constexpr int kNotFound = 1004;             // the named record does not exist
}  // namespace codes

// Service ids of the tickets the daemon derives from its session secret.
constexpr const char* kTicketIas = "IAS";
constexpr const char* kTicketVs = "Virtual Storage";
constexpr const char* kTicketOps = "OPS";

// sessions.expired: 0 live, 1 ended (sign-out, expiry), 2 ended by unlinking its device.
constexpr int64_t kSessionLive = 0;
constexpr int64_t kSessionEnded = 1;
constexpr int64_t kSessionUnlinked = 2;

struct SessionRow {
    uint64_t handle = 0;
    uint64_t userId = 0;
    uint64_t deviceId = 0;
    std::string secret;
};

struct CloudContext {
    CloudOptions options;
    CloudDb db;
    FaultTable faults;
    ServicePorts ports;
    std::string objectsDir;  // DataDir/objects
    // Wakes the notification server after notices were queued.
    std::function<void()> noticesQueued;

    std::string ClusterHost(int64_t cluster) const;
    std::string VcsUrlPrefix(int64_t cluster) const;  // "https://www-c<n>.<domain>:<vcs port>"

    // A session by handle whose ticket for `serviceId` is `ticket`; nullopt when the
    // session is unknown, expired or the ticket wrong, with `*why` (when given) set to
    // codes::kDeviceUnlinked for a session ended by unlinking its device, else to
    // codes::kSessionInvalid.
    std::optional<SessionRow> CheckSession(uint64_t handle, const std::string& ticket, const char* serviceId,
                                           int* why = nullptr);
    // Queues `notice` for every device of `userId` that has a live session, except
    // `exceptDevice` (0: none), and wakes the notification server.
    void NotifyUser(uint64_t userId, uint64_t exceptDevice, const std::string& notice);
    // Bumps the version of `datasetId` and tells the user's other devices; returns the
    // new version. REQUIRES: the database lock.
    int64_t DatasetChanged(uint64_t datasetId, uint64_t byDevice);
};

std::string RandomBytes(size_t n);
// A random id above 0 and below 2^62 (every decimal and signed form reads alike).
uint64_t RandomId();
std::string Sha1(std::string_view bytes);
std::string Sha256(std::string_view bytes);
std::string Hex(std::string_view bytes);
// The ticket the daemon derives for a service: SHA-1 over the base64 text of the
// session secret followed by the service id.
std::string ServiceTicket(const std::string& secret, const char* serviceId);
uint64_t NowMs();

// Notices as the notification server carries them (the first byte is the kind).
namespace notice {
std::string DatasetContentUpdate(uint64_t userId, uint64_t datasetId);
std::string DatasetUpdate(uint64_t userId, uint64_t datasetId);
std::string SubscriptionUpdate(uint64_t userId, uint64_t deviceId, uint64_t datasetId);
std::string DeviceLinked(uint64_t userId, uint64_t deviceId);
std::string DeviceUnlinked(uint64_t userId, uint64_t deviceId);
std::string DeviceUpdate(uint64_t userId, uint64_t deviceId);
// A storage node of the user was added, changed or removed: one notice with the node's
// connection record and the user-storage record.
std::string StorageNodeUpdate(uint64_t userId, uint64_t nodeDeviceId);
std::string SessionExpired(uint64_t handle, bool deviceUnlinked);
}  // namespace notice

// Applies a fault's transport part (delay, drop, cut) to a reply.
fake::HttpReply WithTransportFault(const std::optional<Fault>& fault, fake::HttpReply reply);

// The first value of a query parameter of `target` ("/a?b=1&c=2"), percent-decoded.
std::optional<std::string> QueryParam(const std::string& target, const std::string& name);
std::string PercentDecode(std::string_view text);

}  // namespace zqe_cloud

#endif
