// The PC's side of the loopback cloud: sign-in as a device of a user (identity
// service), linking as a PC (directory service), registering its storage routes as a
// personal storage node (the cloud's control interface), and objects put into and
// listed from a dataset through the storage REST service. Written from the services'
// wire formats through the project's SOAP and HTTP clients, which are the platform's.
//
// The HTTP client must already trust the cloud's CA and resolve its host names
// (VPLHttp2::SetCaFile / SetResolveList, process-wide).
//
// Thread safety: one CloudClient per thread at a time.
#ifndef ZQE_TESTING_PC_PC_CLOUD_H
#define ZQE_TESTING_PC_PC_CLOUD_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vplex_ias_service_types.pb.h"
#include "vplex_vs_directory_service_types.pb.h"

namespace zqe_pc {

struct CloudEndpoints {
    std::string host;         // the central host, e.g. "www.norvelcloud.com"
    std::string clusterHost;  // the storage cluster's host, e.g. "www-c1.norvelcloud.com"
    std::string ansHost;      // the cluster's notification server, e.g. "ans-c1.norvelcloud.com"
    std::string pxdHost;      // the cluster's relay server, e.g. "pxd-c1.norvelcloud.com"
    uint16_t ias = 0, vsds = 0, vcs = 0, pxd = 0, control = 0, ans = 0;
    // From a services.json of the loopback cloud (its "domain", "ias", "vsds", "vcs",
    // "pxd", "control", "ans" members; cluster 1). nullopt when a member is missing.
    static std::optional<CloudEndpoints> FromServicesJson(const nlohmann::ordered_json& services);
};

struct Route {
    std::string type;  // DIRECT_INTERNAL or PROXY
    std::string server = "127.0.0.1";
    uint16_t port = 0;
};

// A device's standing with the identity service: its id and the renewal token of its
// credentials (which the service replaces at each renewal). A PC keeps it, so that it
// signs in again as the same device rather than as a new one.
struct DeviceIdentity {
    uint64_t deviceId = 0;  // 0: none yet
    std::string renewalToken;
};

class CloudClient {
public:
    explicit CloudClient(CloudEndpoints endpoints);
    ~CloudClient();
    CloudClient(const CloudClient&) = delete;
    CloudClient& operator=(const CloudClient&) = delete;

    // Registers a new device (or, given an identity with a device id, takes that
    // device's), takes its credentials and logs in; *identity, when given, is the
    // device's afterwards. 0 or the client's error.
    int SignIn(const std::string& user, const std::string& password, const std::string& deviceName,
               DeviceIdentity* identity = nullptr);
    // Links the signed-in device as the user's PC. 0 or the client's error.
    int LinkAsPc(const std::string& deviceName);
    // Registers the device as the user's storage node with these routes (media server
    // and remote file access on). 0, or the negated HTTP status of the control call.
    int RegisterStorageNode(const std::string& user, const std::string& name, const std::vector<Route>& routes);
    int RemoveStorageNode(const std::string& user);
    // The user's media-metadata dataset (the one the daemons sync their catalogs from:
    // "Media MetaData VCS" of type USER_CONTENT_METADATA), added when the user has none.
    // 0 on failure.
    uint64_t MediaMetadataDataset();
    // The user's dataset that this device hosts (its cluster id is this device's id; the
    // cloud makes it when the storage node is registered with remote file access). 0
    // when there is none or the listing fails.
    uint64_t HostedDataset();
    // The ids of the user's linked devices. 0 or the client's error.
    int LinkedDevices(std::vector<uint64_t>* ids);

    // The transport's credentials from the identity service: this device's server key
    // (which opens the login blobs other devices present), and a session key with its
    // login blob and this session's instance id ("PXD" for the relay, "ANS" for the
    // notification server). 0 or the client's error.
    int ServerKey(std::string* key);
    int SessionKey(const std::string& type, std::string* key, std::string* blob, uint32_t* instanceId);
    // Puts `bytes` as `path` of `dataset` (a new revision when it exists). 0, the
    // client's error, or the negated HTTP status.
    int Put(uint64_t dataset, const std::string& path, const std::string& bytes);
    // The latest revision of `path` into *bytes. 0 or as Put.
    int Get(uint64_t dataset, const std::string& path, std::string* bytes);
    // Deletes the latest revision of `path`. 0 or as Put.
    int Delete(uint64_t dataset, const std::string& path);

    uint64_t UserId() const { return userId_; }
    uint64_t DeviceId() const { return deviceId_; }
    // The storage service's session headers.
    std::vector<std::pair<std::string, std::string>> StorageHeaders() const;

private:
    int cloudInfo(vplex::vsDirectory::GetCloudInfoOutput* out);
    void iasHeader(vplex::ias::AbstractRequestType* header) const;
    // The component id and latest revision of `path`. 0 or as Put.
    int latest(uint64_t dataset, const std::string& path, uint64_t* compId, uint64_t* revision);
    int rest(const char* method, const std::string& path, const std::string& body, std::string* reply);

    CloudEndpoints ep_;
    void* ias_ = nullptr;
    void* vsds_ = nullptr;
    uint64_t userId_ = 0, deviceId_ = 0, sessionHandle_ = 0;
    std::string secret_, iasTicket_, vsTicket_;
    std::string scratch_;  // upload staging file
};

}  // namespace zqe_pc

#endif
