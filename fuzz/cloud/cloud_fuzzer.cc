// The loopback cloud's request readers on hostile input: SOAP requests of the identity,
// directory and update services, JSON bodies and addresses of the storage service, and
// the control interface's fault and storage-node requests. The first byte picks the reader; the rest is
// the request. State is an in-memory database holding one signed-in user with a
// dataset, so requests with the fixed session reach the operations behind the checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud_context.h"
#include "cloud_schema.h"
#include "cloud_services.h"

namespace {

using zqe_cloud::CloudContext;

constexpr uint64_t kUser = 1001;
constexpr uint64_t kDevice = 2002;
constexpr uint64_t kHandle = 4242;
constexpr uint64_t kDataset = 3003;
const char* const kSecret = "fuzz-session-secret!";

struct World {
    CloudContext ctx;
    zqe_cloud::SoapService ias, vsds, nus;
    World() {
        ctx.options.dataDir = "/nonexistent";
        ctx.objectsDir = "/nonexistent";
        std::string error;
        if (!ctx.db.Open(":memory:", zqe_cloud::kCloudSchema, &error)) std::abort();
        using zqe_cloud::Id;
        ctx.db.Exec("INSERT INTO users (id, name, salt, password_hash, cluster_id, created_ms) VALUES (?, 'kim', 's', 'h', 1, 0)",
                    {Id(kUser)});
        ctx.db.Exec("INSERT INTO devices (id, user_id, linked, device_class) VALUES (?, ?, 1, 'Phone')",
                    {Id(kDevice), Id(kUser)});
        ctx.db.Exec("INSERT INTO sessions (handle, user_id, device_id, secret, created_ms) VALUES (?, ?, ?, ?, 0)",
                    {Id(kHandle), Id(kUser), Id(kDevice), std::string(kSecret)});
        ctx.db.Exec(
            "INSERT INTO datasets (id, user_id, name, type, content_type, cluster_id, last_updated) "
            "VALUES (?, ?, 'Photos', 13, 'x', 1, 0)",
            {Id(kDataset), Id(kUser)});
        ctx.db.Exec(
            "INSERT INTO components (id, dataset_id, path, is_dir, origin_device, version, created_ns, changed_ns) "
            "VALUES (1, ?, '', 1, 0, 0, 0, 0)",
            {Id(kDataset)});
        ias = zqe_cloud::IdentityService("norvelcloud.com");
        vsds = zqe_cloud::DirectoryService("norvelcloud.com");
        nus = zqe_cloud::UpdateService("norvelcloud.com");
    }
};

fake::HttpRequest StorageRequest(const std::string& method, const std::string& target, const std::string& body) {
    fake::HttpRequest r;
    r.method = method;
    r.target = target;
    r.version = "HTTP/1.1";
    r.body = body;
    r.headers = {{"X-qx-userId", std::to_string(kUser)},
                 {"X-qx-sessionHandle", std::to_string(kHandle)},
                 {"X-qx-serviceTicket", zqe_cloud::Base64Encode(zqe_cloud::ServiceTicket(kSecret, zqe_cloud::kTicketVs))}};
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The state grows with every accepted request; a fresh one now and then keeps long
    // runs within the fuzzer's memory limit.
    static World* world = nullptr;
    static unsigned runs = 0;
    if (runs++ % 2000 == 0) {
        delete world;
        world = new World();
    }
    if (size < 1) return 0;
    const uint8_t mode = data[0] % 6;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    CloudContext& ctx = world->ctx;
    switch (mode) {
    case 0:
    case 1:
    case 2: {
        fake::HttpRequest r;
        r.method = "POST";
        r.target = "/";
        r.body = input;
        const zqe_cloud::SoapService& s = mode == 0 ? world->ias : mode == 1 ? world->vsds : world->nus;
        zqe_cloud::HandleSoap(ctx, s, r);
        break;
    }
    case 3:
        zqe_cloud::HandleVcs(ctx, StorageRequest("POST", "/vcs/filemetadata/" + std::to_string(kDataset) + "/a/b?compId=0", input));
        zqe_cloud::HandleVcs(ctx, StorageRequest("POST", "/vcs/metadata/url/" + std::to_string(kDataset) + "/a/b?compId=1&revision=1", input));
        zqe_cloud::HandleVcs(ctx, StorageRequest("POST", "/vcs/filemetadata/" + std::to_string(kDataset) + "/a/c?moveFrom=a/b", input));
        break;
    case 4: {
        // The address itself; methods that change nothing on disk outside the database.
        const char* const methods[] = {"GET", "POST", "DELETE"};
        const std::string method = methods[input.empty() ? 0 : static_cast<uint8_t>(input[0]) % 3];
        const std::string target = input.empty() ? "/" : "/vcs/" + input.substr(1);
        zqe_cloud::HandleVcs(ctx, StorageRequest(method, target, "{}"));
        break;
    }
    default: {
        const nlohmann::ordered_json body = nlohmann::ordered_json::parse(input, nullptr, false);
        std::string error;
        zqe_cloud::ReadFaultRequest(body, &error);
        zqe_cloud::StorageNode node;
        if (zqe_cloud::ReadStorageNodeRequest(body, &node, &error)) {
            node.deviceId = kDevice;  // listed by GetCloudInfo through the directory reader
            zqe_cloud::RegisterStorageNodeRecord(ctx, "kim", node);
        }
        zqe_cloud::HandleOps(ctx, StorageRequest("POST", "/ops/json/storeEvents?eventInfo=" + input, ""));
        break;
    }
    }
    return 0;
}
