// The loopback cloud: one stateful stand-in for every service of the cloud, on
// 127.0.0.1, for integration tests, two-device tests and `tools/run`. It speaks the
// services' wire formats from its own code in this folder (never through the daemon's
// encoders) and keeps its state in one SQLite file in its data folder, object bodies as
// files beside it, so a restart on the same folder keeps users, devices, datasets and
// objects.
//
// Services, each on its own ephemeral port of 127.0.0.1 (ServicePorts):
//   ias      identity (SOAP over HTTPS): Login, GetSessionKey (ANS, PXD, CCD),
//            GetServerKey, RegisterVirtualDevice, RenewVirtualDeviceCredentials, Logout
//   nus      update (SOAP over HTTPS): GetSystemUpdate; packages under /nus/content/
//   vsds     directory (SOAP over HTTPS): the nine directory calls
//   vcs      storage REST (JSON over HTTPS, both address forms) and the object store
//            behind its access URLs (/store/<key>, Range supported)
//   ops      statistics (POST /ops/json/storeEvents), the older documents interface
//            (GET /ops/json/readdirectory, delete, download, getPreviewImage, getVideoUrl),
//            the account calls and pages (ops_account.cc) and the how-to video's player
//            page (GET /embed/<video id>, the address getVideoUrl gives for VideoID), HTTPS
//   web      the maker's public web site: the how-to-sign-up page (GET /ops/what), plain HTTP
//   ans      notification server (TCP; its UDP keep-alive port is handed out at login)
//   pxd      relay server (TCP)
//   control  control interface (plain HTTP, JSON; see below)
// Every HTTPS service presents one server certificate issued by the cloud's own CA
// (DataDir/ca.pem) for "localhost", 127.0.0.1 and the wildcard names "*.<domain>"
// ("www.<domain>", "www-c1.<domain>", "ans-c1.<domain>", "pxd-c1.<domain>" ...).
//
// In a test (in process):
//
//   zqe_test::TempDir dir;
//   zqe_cloud::LoopbackCloud cloud({dir.path()});
//   ASSERT_TRUE(cloud.Start());                    // every service listens now
//   VPLHttp2::SetCaFile(cloud.CaPath());           // trust the cloud's CA
//   VPLHttp2::SetResolveList(cloud.ResolveList()); // www.<domain>:<port> -> 127.0.0.1 ...
//   uint64_t uid = cloud.CreateUser("kim", "secret").value();
//   // the identity proxy: host cloud.Host() ("www.norvelcloud.com"), port cloud.Ports().ias
//   cloud.InjectFault(zqe_cloud::Fault::Error("vsds", "GetCloudInfo", 2202));  // the next call fails
//   cloud.Stop();                                  // or the destructor
//
// As a program: `zqe_cloud --data DIR [--domain D]` starts everything, writes
// DIR/services.json ({"ias":"127.0.0.1:<port>", "nus", "vsds", "vcs", "ops", "ans",
// "pxd", "web", "control"}, plus "ans_udp", "domain", "ca" and "resolve", the ResolveList())
// and DIR/ca.pem once every
// service listens, prints the same JSON on one line of standard output, and runs until
// SIGINT or SIGTERM.
//
// Control interface (plain HTTP on 127.0.0.1:<control>, JSON bodies):
//   POST /users            {"name","password"}       -> 200 {"id":<user id>}; 409 when taken.
//                          As the service does, the account comes with its datasets
//                          "Photrail" (MEDIA, the photo stream) and "Cloud Doc" (USER,
//                          documents); CreateAccount is the same in process.
//   GET  /users/<name>                                -> 200 {"id","name","devices":[...],
//                          "datasets":[...],"subscriptions":[...],"objects":[{"dataset",
//                          "path","revision","size","sha1"}],"storage_nodes":[{"device",
//                          "name","routes","media_server","remote_file_access"}]}; 404 when unknown
//   POST /sessions/expire  {"name"[,"device_id"]}     -> 200 {"expired":<count>} (with a
//                          device id, only that device's sessions)
//   POST /storage_nodes    {"name","device_id","storage_name","routes":[{"route_type",
//                          "server","port","port_type"}],"media_server",
//                          "remote_file_access"}      -> 200 {"access_handle",
//                          "access_ticket" (base64)}; 404 unknown user or device
//   POST /storage_nodes/remove {"name","device_id"}   -> 200 {}; 404 when none
//   POST /faults           {"service","operation","count", one of "error":<code>,
//                          "delay_ms":<ms>, "drop":true, "cut":true, "stall":true,
//                          "garble":true, "replace":true} -> 200 {}
//   POST /updates          {"title_id" (hex),"version", optional "app_guid",
//                          "app_version","app_min_version","ccd_min_version",
//                          "app_message", "files":{"<name>":"<base64 bytes>"}}
//                                                    -> 200 {} (PublishUpdate); 500 when the
//                          package cannot be written
// Bad JSON or missing members answer 400 with {"error":"..."}.
//
// Faults: a fault applies to the next `count` calls of one operation of one service and
// is then gone. Operation names: the SOAP operation ("Login", "GetCloudInfo",
// "GetSystemUpdate"), for vcs the operation word of the address ("filemetadata",
// "accessinfo", "datasetchanges", "dir", ...) or "store" for object bodies, for ops
// "storeEvents", for ans and pxd "login". "error": SOAP services answer that service
// error code (ErrorCode / errorCode); vcs and ops answer that HTTP status when it is
// 100-599, else status 200 with the body "ERRCODE(nnnn)"; ans and pxd refuse the login.
// "delay_ms" answers late, "drop" closes the connection without a byte, "cut" sends
// half of the answer's body and closes, "stall" sends half of it and then nothing more
// (the connection stays open until the client gives up), "garble" sends the answer whole
// with its status but only the first half of its body (a reply that arrives complete and
// does not parse). Faults of one operation take their turns in the
// order they were added; "replace" drops the operation's pending faults first.
//
// Thread safety: Start and Stop need external synchronization; every other member may
// be called from any thread while the cloud runs.
#ifndef ZQE_TESTING_CLOUD_LOOPBACK_CLOUD_H
#define ZQE_TESTING_CLOUD_LOOPBACK_CLOUD_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zqe_cloud {

// The notification server's keep-alive parameters, sent to every device at login (a
// client keeps alive only when all three of base, retry and retries are above 0).
struct KeepAliveOptions {
    uint32_t baseSeconds = 120;  // one keep-alive per period
    uint32_t retrySeconds = 10;  // then retries this far apart when unanswered
    uint32_t retryCount = 3;
    uint32_t pingFactor = 4;     // every n-th keep-alive also goes over TCP
};

struct ServicePorts {
    uint16_t ias = 0, nus = 0, vsds = 0, vcs = 0, ops = 0, ans = 0, ansUdp = 0, pxd = 0, web = 0, control = 0;
};

struct CloudOptions {
    std::string dataDir;                   // required; made when missing
    std::string domain = "norvelcloud.com";  // the daemon's service domain
    // The storage cluster of every new user (its hosts are www-c<n>, ans-c<n>, pxd-c<n>).
    int64_t clusterId = 1;
    // LinkDevice refuses a device beyond this many linked devices of one user (2262).
    int maxLinkedDevices = 32;
    // LinkDevice refuses a first linked device that is not one of the maker's
    // (isNorvel unset or false) with 2239. Off by default: the phone and PC stand-ins
    // and the daemon under test link as devices of other makers, as most clients do.
    bool firstDeviceMustBeMakers = false;
    KeepAliveOptions keepAlive{};
    // Where each service listens; 0 (every default) takes an ephemeral port. A cloud
    // started again as a real one comes back (same addresses, so the devices need not be
    // told) gives the Ports() of its earlier run; Start fails when one is taken.
    ServicePorts ports{};
    // The photo stream's publication: a picture a device commits to its folder
    // "<device id>/<name>" of the user's "Photrail" dataset is published to every device
    // as "photos/<name>" (the same object) and, when it is a JPEG, "lowres/<name>" (a copy
    // scaled to about a quarter each way), as the service's photo stream does. Off by
    // default, so that module tests see exactly what they committed; the program turns it
    // on.
    bool publishPhotoStream = false;
};

// One route to a personal storage node, as GetCloudInfo lists it.
struct StorageRoute {
    std::string routeType = "DIRECT_INTERNAL";  // DIRECT_INTERNAL, DIRECT_EXTERNAL or PROXY
    std::string server = "127.0.0.1";
    uint16_t port = 0;
    std::string portType = "PORT_VISTEL";  // PORT_VSSI, PORT_HTTP, PORT_VISTEL, PORT_VISTEL_SECURE
};

// A personal storage node: one of the user's devices that serves storage to the others
// (a storage assignment of type 1 whose storageClusterId is the device id).
struct StorageNode {
    uint64_t deviceId = 0;
    std::string name;
    std::vector<StorageRoute> routes;
    bool mediaServer = false;
    bool remoteFileAccess = false;
};

// What the directory hands the user's other devices for reaching a node; the node's own
// side checks them.
struct StorageNodeAccess {
    uint64_t accessHandle = 0;
    std::string accessTicket;  // raw bytes (base64 in the directory's answers)
};

struct Fault {
    std::string service;    // "ias", "nus", "vsds", "vcs", "ops", "ans", "pxd"
    std::string operation;  // see the top of this file
    int count = 1;          // how many calls it applies to
    std::optional<int> error;
    std::optional<int> delayMs;
    bool drop = false;
    bool cut = false;
    // Sends the head and half of the answer's body, then stays silent with the connection
    // open until the client goes away or the cloud stops.
    bool stall = false;
    // Answers with the status and the first half of the body as the whole body.
    bool garble = false;
    // Added in place of the operation's pending faults rather than after them (which
    // take their turns first), so that a test can change how an operation fails midway.
    bool replace = false;

    static Fault Error(std::string service, std::string operation, int error, int count = 1) {
        Fault f{std::move(service), std::move(operation), count, error, std::nullopt, false, false};
        return f;
    }
    static Fault Delay(std::string service, std::string operation, int delayMs, int count = 1) {
        return Fault{std::move(service), std::move(operation), count, std::nullopt, delayMs, false, false};
    }
    static Fault Drop(std::string service, std::string operation, int count = 1) {
        return Fault{std::move(service), std::move(operation), count, std::nullopt, std::nullopt, true, false};
    }
    static Fault Cut(std::string service, std::string operation, int count = 1) {
        return Fault{std::move(service), std::move(operation), count, std::nullopt, std::nullopt, false, true};
    }
    static Fault Stall(std::string service, std::string operation, int count = 1) {
        Fault f{std::move(service), std::move(operation), count, std::nullopt, std::nullopt, false, false};
        f.stall = true;
        return f;
    }
    static Fault Garble(std::string service, std::string operation, int count = 1) {
        Fault f{std::move(service), std::move(operation), count, std::nullopt, std::nullopt, false, false};
        f.garble = true;
        return f;
    }
};

struct UpdateTitle {
    std::string titleId;  // hexadecimal, e.g. "0001000f00000001"
    int32_t version = 1;
    std::string appGuid, appVersion, appMinVersion, ccdMinVersion, appMessage;
    std::vector<std::pair<std::string, std::string>> files;  // the package's contents
};

// The ports of a services.json (ServicesJson()): what a cloud started again on the same
// addresses gives as CloudOptions::ports. nullopt when a service is missing or is not
// "127.0.0.1:<port>".
std::optional<ServicePorts> PortsOfServices(const nlohmann::ordered_json& services);

class LoopbackCloud {
public:
    explicit LoopbackCloud(CloudOptions options);
    ~LoopbackCloud();  // Stop()
    LoopbackCloud(const LoopbackCloud&) = delete;
    LoopbackCloud& operator=(const LoopbackCloud&) = delete;

    // Opens (or makes) the state in the data folder, makes the CA and server
    // certificate on first start (kept in the folder), starts every service and writes
    // DataDir/services.json and DataDir/ca.pem. True when all of it worked; false (with
    // nothing left running, and the reason in LastError()) otherwise.
    bool Start();
    // Stops every service and joins their threads; the state stays on disk. Idempotent.
    // The next Start listens on the same ports again, as a real cloud comes back on its
    // addresses; meanwhile the TCP ports refuse connections and are given to no other
    // socket that asks the system for a port (the notification server's UDP port is
    // merely asked for again).
    void Stop();
    const std::string& LastError() const;

    const ServicePorts& Ports() const;
    const std::string& DataDir() const;
    std::string CaPath() const;          // DataDir/ca.pem
    std::string Domain() const;
    std::string Host() const;            // "www.<domain>", the central host
    std::string ClusterHost(int64_t cluster) const;  // "www-c<n>.<domain>"
    // Entries for VPLHttp2::SetResolveList: every host the daemon forms (central, and
    // www-c, ans-c, pxd-c of the cluster) on every port of the cloud (the web site's
    // too, which the app's pages reach by the central host), to 127.0.0.1.
    std::string ResolveList() const;
    // The contents of services.json.
    nlohmann::ordered_json ServicesJson() const;

    // The control interface's operations, in process. CreateUser: the new user's id, or
    // nullopt when the name is taken or empty; a bare user without datasets, so that a
    // module test sees only the datasets it made itself.
    std::optional<uint64_t> CreateUser(const std::string& name, const std::string& password);
    // What POST /users does: the user with the account's datasets "Photrail" and
    // "Cloud Doc", as the service makes an account. nullopt as CreateUser.
    std::optional<uint64_t> CreateAccount(const std::string& name, const std::string& password);
    // What GET /users/<name> answers; nullopt for an unknown user.
    std::optional<nlohmann::ordered_json> DescribeUser(const std::string& name);
    // Expires every session of the user, or with `deviceId` only those of that device of
    // the user (each signed-in device is told by the notification server); returns how
    // many were expired.
    int ExpireSessions(const std::string& name, uint64_t deviceId = 0);
    // Registers (or replaces) `node` as a storage node of the user; the device must be
    // one of the user's. The user's other signed-in devices get a storage-node notice.
    // Returns the node's access handle and ticket (kept across replacements), or
    // nullopt for an unknown user or device or a route of an unknown type.
    std::optional<StorageNodeAccess> RegisterStorageNode(const std::string& user, const StorageNode& node);
    // Removes the user's storage node of `deviceId`; false when there was none.
    bool RemoveStorageNode(const std::string& user, uint64_t deviceId);
    void InjectFault(const Fault& fault);
    // How many calls of `operation` of `service` have met an injected fault so far: a
    // test waits on it to know that a call has reached the cloud and is being failed or
    // held.
    int FaultsTaken(const std::string& service, const std::string& operation);

    // Publishes a system update: GetSystemUpdate offers the title at `version` (its
    // FsSize is the package's size), and the package, a zip made with minizip holding
    // `files` (name -> bytes), is served in chunks at "<ContentPrefixURL>/<titleId>/
    // <version as %08X>?offset=<n>&chunksize=<n>", filled with zero bytes up to a
    // multiple of 16. A later publication of the same title replaces it. False when the
    // package cannot be written.
    bool PublishUpdate(const UpdateTitle& title);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zqe_cloud

#endif
