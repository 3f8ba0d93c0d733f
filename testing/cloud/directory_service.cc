// The storage directory service: datasets, subscriptions, linked devices and the
// storage assignment of each user. Every request names its session (the directory
// ticket is checked) and the user, which must be the session's.
#include <array>

#include "cloud_services.h"

namespace zqe_cloud {
namespace {

// The dataset kinds and subscription roles by number, as they travel by name.
const std::array<const char*, 19> kDatasetTypes = {
    "",         "USER",        "CAMERA",     "VISTEL_FI",    "CR_UP",         "CR_DOWN",
    "PIM",      "CACHE",       "PIM_CONTACTS", "PIM_EVENTS", "PIM_NOTES",     "PIM_TASKS",
    "PIM_FAVORITES", "MEDIA",  "MEDIA_METADATA", "FS",       "VIRT_DRIVE",    "VISTEL_MEDIA",
    "USER_CONTENT_METADATA"};
// The index is the number kept in subscriptions.role. SubscriptionRecord tests for 1 (PRODUCER)
// and 2 (CONSUMER) as plain numbers, so an entry inserted or moved here would change the meaning
// of rows already stored.
const std::array<const char*, 7> kRoles = {"GENERAL", "PRODUCER", "CONSUMER", "VISTEL_SERVER",
                                           "VISTEL_CLIENT", "WRITER", "READER"};
constexpr int64_t kStorageTypeNode = 1;   // a personal storage node: one of the user's devices
constexpr int64_t kStorageTypeCloud = 2;
// Counted without the device being linked: with eight such devices linked already, a ninth is
// refused by LinkDevice.
constexpr int64_t kMaxOtherMakersDevices = 8;
// Must stay the index of "FS" in kDatasetTypes, because DatasetRecord turns the stored number back
// into a name through that table.
constexpr int64_t kDatasetTypeFs = 15;
// The name given to the dataset that RegisterStorageNodeRecord makes for a node with remote file
// access.
constexpr const char* kDeviceStorageName = "Device Storage";

// Finds the index of an exact, case-sensitive match, starting at `first`. Dataset callers pass 1
// so that an empty type name does not match the blank entry 0; the role caller passes 0 because
// GENERAL is a real role. No match gives no value, which request handlers answer as a bad request.
template <size_t N>
std::optional<int> EnumValue(const std::array<const char*, N>& names, const std::string& text, size_t first) {
    for (size_t i = first; i < N; ++i)
        if (text == names[i]) return static_cast<int>(i);
    return std::nullopt;
}

// A missing element and one that does not parse both give no value, so callers cannot tell them
// apart. The number is parsed as signed and then reinterpreted: a parsed -1 becomes
// 18446744073709551615, which lets ids above the signed range travel as negative decimals.
std::optional<uint64_t> IdOf(const XmlElement& r, const char* name) {
    std::optional<std::string> t = r.ChildText(name);
    if (!t) return std::nullopt;
    std::optional<int64_t> v = ParseDecimal64(*t);
    if (!v) return std::nullopt;
    return static_cast<uint64_t>(*v);
}

// An absent element gives no value rather than false, so each caller chooses its own default:
// LinkDevice uses false for its limits, while OptBool keeps the absence as null.
std::optional<bool> BoolOf(const XmlElement& r, const char* name) {
    std::optional<std::string> t = r.ChildText(name);
    if (!t) return std::nullopt;
    return ParseBoolText(*t);
}

// Keeps "not sent" apart from "sent": an absent element becomes a database null, while a present
// one gives its text. The COALESCE updates below depend on this, since null keeps the old column
// value and a text replaces it.
DbValue OptText(const XmlElement& r, const char* name) {
    std::optional<std::string> t = r.ChildText(name);
    if (!t) return nullptr;
    return *t;
}

// Stored as 1 or 0, or as null when the request does not say. DeviceRecord later leaves the
// element out for a null instead of reporting false.
DbValue OptBool(const XmlElement& r, const char* name) {
    std::optional<bool> b = BoolOf(r, name);
    if (!b) return nullptr;
    return static_cast<int64_t>(*b);
}

// The caller's session and user; on failure `*error` holds the answer.
struct Caller {
    SessionRow session;
    uint64_t userId = 0;
};

// The gate that each operation passes through CALLER_OR_RETURN. It tests in order that the session
// elements are there, that the session and ticket are accepted, and that userId is the session's
// user. `*error` is written only when no caller is returned, so it must not be read after success.
std::optional<Caller> CheckCaller(CloudContext& ctx, const XmlElement& r, SoapAnswer* error) {
    const XmlElement* session = r.Child("session");
    std::optional<uint64_t> handle = session ? IdOf(*session, "sessionHandle") : std::nullopt;
    // The ticket travels as base64 and is checked in decoded form against kTicketVs. The identity
    // service checks its own tickets with kTicketIas, so the kind must match the service.
    std::optional<std::string> ticket = session ? session->ChildText("serviceTicket") : std::nullopt;
    if (!handle || !ticket) {
        *error = SoapFailure(codes::kBadRequest, "session missing");
        return std::nullopt;
    }
    // CheckSession reports the reason through `why`, and that number goes to the client unchanged.
    // Only the message text is chosen here.
    int why = 0;
    std::optional<SessionRow> s = ctx.CheckSession(*handle, Base64Decode(*ticket), kTicketVs, &why);
    if (!s) {
        *error = SoapFailure(why, why == codes::kDeviceUnlinked ? "device unlinked" : "session not valid");
        return std::nullopt;
    }
    std::optional<uint64_t> user = IdOf(r, "userId");
    // A missing or malformed userId gets the same answer as another user's id. After this point
    // handlers use c->userId and need not compare it again.
    if (!user || *user != s->userId) {
        *error = SoapFailure(codes::kNotFound, "not the session's user");
        return std::nullopt;
    }
    return Caller{*s, *user};
}

// A device of the caller's user named by the request's deviceId.
std::optional<uint64_t> UsersDevice(CloudContext& ctx, const Caller& c, const XmlElement& r, SoapAnswer* error) {
    // Reads deviceId from the request, which may name another device than the one the session
    // belongs to. This is how one device of a user can rename, link or unlink another.
    std::optional<uint64_t> device = IdOf(r, "deviceId");
    if (!device) {
        *error = SoapFailure(codes::kBadRequest, "deviceId missing");
        return std::nullopt;
    }
    std::optional<DbRow> row = ctx.db.QueryOne("SELECT user_id FROM devices WHERE id = ?", {Id(*device)});
    // An unknown device and a device of another user give the same answer. Handlers rely on this
    // test, because their later updates select the row by device id alone.
    if (!row || AsId((*row)[0]) != c.userId) {
        *error = SoapFailure(codes::kNotFound, "no such device of the user");
        return std::nullopt;
    }
    return device;
}

// Expects variables named `ctx` and `r` in the handler and returns from it on failure. It also
// leaves `failure` declared, which handlers pass on to UsersDevice. As it expands to several
// statements with declarations, it can stand once per scope and not as the body of an unbraced if.
#define CALLER_OR_RETURN(name)                                  \
    SoapAnswer failure;                                         \
    std::optional<Caller> name = CheckCaller(ctx, r, &failure); \
    if (!name) return failure

// Makes the dataset's top directory, the component with the empty path. Callers run it inside the
// transaction that inserts the dataset, so that a dataset is not stored without its root.
uint64_t CreateRootComponent(CloudContext& ctx, uint64_t datasetId) {
    const uint64_t id = RandomId();
    const int64_t now = static_cast<int64_t>(NowMs()) * 1000;  // microseconds
    ctx.db.Exec(
        "INSERT INTO components (id, dataset_id, path, is_dir, origin_device, version, created_ns, changed_ns) "
        "VALUES (?, ?, '', 1, 0, 0, ?, ?)",
        {Id(id), Id(datasetId), now, now});
    return id;
}

}  // namespace

std::optional<uint64_t> CreateAccountRecord(CloudContext& ctx, const std::string& name, const std::string& password) {
    // The account's datasets, as the service makes them with every account.
    static const std::pair<const char*, const char*> kAccountDatasets[] = {{"Photrail", "MEDIA"},
                                                                          {"Cloud Doc", "USER"}};
    // CreateUserRecord and this function both take the database lock, so the lock has to allow a
    // second acquisition by the same thread. Holding it here keeps other lock holders from seeing
    // the new user before the datasets exist.
    auto lock = ctx.db.Lock();
    std::optional<uint64_t> userId = CreateUserRecord(ctx, name, password);
    // Nothing has been written for the datasets yet, so a refused name (empty or taken) can simply
    // return.
    if (!userId) return std::nullopt;
    // Covers the datasets and their roots together, but not the user row, which CreateUserRecord
    // has already inserted.
    ctx.db.InTransaction([&] {
        for (const auto& [datasetName, typeName] : kAccountDatasets) {
            const uint64_t id = RandomId();
            // created_for is empty because no device asked for these datasets, and DatasetRecord
            // then omits the createdFor element. The type lookup is dereferenced without a test,
            // so each type name in kAccountDatasets must also stand in kDatasetTypes.
            ctx.db.Exec(
                "INSERT INTO datasets (id, user_id, name, type, content_type, created_for, cluster_id, version, "
                "last_updated) VALUES (?, ?, ?, ?, ?, '', ?, 0, ?)",
                {Id(id), Id(*userId), std::string(datasetName), static_cast<int64_t>(*EnumValue(kDatasetTypes, typeName, 1)),
                 "application/octet-stream", ctx.options.clusterId, static_cast<int64_t>(NowMs()) * 1000});
            CreateRootComponent(ctx, id);
        }
    });
    return userId;
}

namespace {

// Creates a named dataset for the user and answers with its new id. Names are unique per user: a
// second request with the same name gets kDatasetExists and not the id of the existing dataset.
SoapAnswer AddDataSet(CloudContext& ctx, const XmlElement& r) {
    CALLER_OR_RETURN(c);
    std::optional<std::string> name = r.ChildText("datasetName");
    std::optional<std::string> typeName = r.ChildText("datasetTypeId");
    if (!name || name->empty() || !typeName)
        return SoapFailure(codes::kBadRequest, "datasetName or datasetTypeId missing");
    std::optional<int> type = EnumValue(kDatasetTypes, *typeName, 1);
    if (!type) return SoapFailure(codes::kBadRequest, "unknown dataset type");
    // Held from the name check through the insert, so that two requests taking this lock cannot
    // both find the name free and both create it.
    auto lock = ctx.db.Lock();
    if (ctx.db.QueryOne("SELECT id FROM datasets WHERE user_id = ? AND name = ?", {Id(c->userId), *name}))
        return SoapFailure(codes::kDatasetExists, "dataset exists");
    // A new dataset lives on the user's own cluster. The configured cluster is only the fallback
    // for when the user row is not found.
    std::optional<DbRow> u = ctx.db.QueryOne("SELECT cluster_id FROM users WHERE id = ?", {Id(c->userId)});
    const uint64_t id = RandomId();
    char createdFor[32];
    // The creating device in lower-case hex: device 255 gives "d_ff". The longest result is "d_"
    // and 16 digits with the closing zero, 19 bytes, so the buffer of 32 does not cut it.
    snprintf(createdFor, sizeof createdFor, "d_%llx", static_cast<unsigned long long>(c->session.deviceId));
    ctx.db.InTransaction([&] {
        ctx.db.Exec(
            "INSERT INTO datasets (id, user_id, name, type, content_type, created_for, cluster_id, version, last_updated) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?)",
            {Id(id), Id(c->userId), *name, static_cast<int64_t>(*type), "application/octet-stream",
             std::string(createdFor), u ? AsInt((*u)[0]) : ctx.options.clusterId,
             static_cast<int64_t>(NowMs()) * 1000});
        CreateRootComponent(ctx, id);
    });
    // Sent after the transaction, so a device that reacts by asking for the cloud info finds the
    // dataset and its root in place.
    ctx.NotifyUser(c->userId, c->session.deviceId, notice::DatasetUpdate(c->userId, id));
    return SoapAnswer{codes::kOk, {}, XmlOut().Id("datasetId", id).str()};
}

// Subscribes one of the user's devices to one of the user's datasets. Both ids are checked against
// the user before the row is written, and the device may be another than the one making the
// request.
SoapAnswer AddDatasetSubscription(CloudContext& ctx, const XmlElement& r) {
    CALLER_OR_RETURN(c);
    std::optional<uint64_t> device = UsersDevice(ctx, *c, r, &failure);
    if (!device) return failure;
    std::optional<uint64_t> dataset = IdOf(r, "datasetId");
    if (!dataset) return SoapFailure(codes::kBadRequest, "datasetId missing");
    // A request without a role subscribes as GENERAL, number 0. A role that is sent but unknown is
    // refused instead of falling back to this default.
    int role = 0;
    if (std::optional<std::string> roleName = r.ChildText("role")) {
        std::optional<int> v = EnumValue(kRoles, *roleName, 0);
        if (!v) return SoapFailure(codes::kBadRequest, "unknown role");
        role = *v;
    }
    auto lock = ctx.db.Lock();
    // Selecting by both id and user makes another user's dataset look like one that does not
    // exist.
    if (!ctx.db.QueryOne("SELECT id FROM datasets WHERE id = ? AND user_id = ?", {Id(*dataset), Id(c->userId)}))
        return SoapFailure(codes::kNotFound, "no such dataset");
    // Both limits are optional. An absent or unparsable one is stored as null, and
    // SubscriptionRecord then leaves its element out.
    std::optional<uint64_t> maxSize = IdOf(r, "maxSize"), maxFiles = IdOf(r, "maxFiles");
    // A row that collides on the table's unique key is replaced whole, not merged. A repeated
    // subscription that leaves out the filter therefore drops the earlier filter, and its creation
    // time starts anew.
    ctx.db.Exec(
        "INSERT OR REPLACE INTO subscriptions (user_id, device_id, dataset_id, role, device_root, filter, max_size, "
        "max_files, created_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {Id(c->userId), Id(*device), Id(*dataset), static_cast<int64_t>(role), OptText(r, "deviceRoot"),
         OptText(r, "filter"), maxSize ? DbValue(Id(*maxSize)) : DbValue(nullptr),
         maxFiles ? DbValue(Id(*maxFiles)) : DbValue(nullptr), static_cast<int64_t>(NowMs())});
    ctx.NotifyUser(c->userId, c->session.deviceId, notice::SubscriptionUpdate(c->userId, *device, *dataset));
    return SoapAnswer{};
}

SoapAnswer DeleteSubscriptions(CloudContext& ctx, const XmlElement& r) {
    CALLER_OR_RETURN(c);
    std::optional<uint64_t> device = UsersDevice(ctx, *c, r, &failure);
    if (!device) return failure;
    // Ids and names end up in one list. An id that does not parse and a name that the user has no
    // dataset for are passed over silently, so the request can succeed without deleting anything.
    std::vector<uint64_t> datasets;
    for (const XmlElement* e : r.ChildrenNamed("datasetIds"))
        if (std::optional<int64_t> v = ParseDecimal64(e->text)) datasets.push_back(static_cast<uint64_t>(*v));
    auto lock = ctx.db.Lock();
    for (const XmlElement* e : r.ChildrenNamed("datasetNames")) {
        // Names are resolved within the caller's user only, since different users may have
        // datasets of the same name.
        if (std::optional<DbRow> row =
                ctx.db.QueryOne("SELECT id FROM datasets WHERE user_id = ? AND name = ?", {Id(c->userId), e->text}))
            datasets.push_back(AsId((*row)[0]));
    }
    for (uint64_t dataset : datasets) {
        // The delete is confined to the device that UsersDevice accepted, so the dataset ids need
        // no ownership check. A notice goes out only when the delete reports a change: a dataset
        // named both by id and by name is deleted and announced once, as its second round finds no
        // row.
        if (ctx.db.Exec("DELETE FROM subscriptions WHERE device_id = ? AND dataset_id = ?", {Id(*device), Id(dataset)}))
            ctx.NotifyUser(c->userId, c->session.deviceId, notice::SubscriptionUpdate(c->userId, *device, dataset));
    }
    return SoapAnswer{};
}

// Reads columns by position, so the order must match the device SELECT in GetCloudInfo. Columns
// that may be null are tested and their elements left out. The class is not tested: only linked
// devices are queried, and LinkDevice requires a class.
std::string DeviceRecord(const DbRow& d) {
    // id, device_class, device_name, is_norvel, has_camera, os_version, protocol_version, model_number, build_info
    XmlOut o;
    o.Id("deviceId", AsId(d[0])).Text("deviceClass", AsText(d[1]));
    if (!std::holds_alternative<std::nullptr_t>(d[2])) o.Text("deviceName", AsText(d[2]));
    if (!std::holds_alternative<std::nullptr_t>(d[3])) o.Bool("isNorvel", AsInt(d[3]) != 0);
    if (!std::holds_alternative<std::nullptr_t>(d[4])) o.Bool("hasCamera", AsInt(d[4]) != 0);
    if (!std::holds_alternative<std::nullptr_t>(d[5])) o.Text("osVersion", AsText(d[5]));
    if (!std::holds_alternative<std::nullptr_t>(d[6])) o.Text("protocolVersion", AsText(d[6]));
    if (!std::holds_alternative<std::nullptr_t>(d[7])) o.Text("modelNumber", AsText(d[7]));
    if (!std::holds_alternative<std::nullptr_t>(d[8])) o.Text("buildInfo", AsText(d[8]));
    // Each record is wrapped in its own "devices" element, so GetCloudInfo can append the records
    // one after another to form a repeated element. The other record builders work the same way.
    return XmlOut().Nested("devices", o).str();
}

// Column order must match the dataset SELECT in GetCloudInfo. The stored type number becomes a
// name again, with "USER" for anything outside 1 to 18: type 15 gives "FS", while 0 or 19 gives
// "USER".
std::string DatasetRecord(CloudContext& ctx, const DbRow& d) {
    // id, name, type, content_type, created_for, cluster_id, last_updated, user_id, size
    const int64_t type = AsInt(d[2]);
    XmlOut o;
    o.Id("datasetId", AsId(d[0]))
        .Text("datasetName", AsText(d[1]))
        .Text("contentType", AsText(d[3]));
    // Datasets made with the account have no creating device and go out without this element.
    if (!AsText(d[4]).empty()) o.Text("createdFor", AsText(d[4]));
    // Cluster name, host and id all come from the one cluster_id column; cluster 3 is named
    // "loopback-c3". For a dataset hosted by a storage node that column holds the node's device
    // id, so the host asked of ClusterHost is the node's.
    o.Id("lastUpdated", AsId(d[6]))
        .Text("storageClusterName", "loopback-c" + std::to_string(AsInt(d[5])))
        .Text("storageClusterHostName", ctx.ClusterHost(AsInt(d[5])))
        .Int("storageClusterPort", ctx.ports.vcs)
        .Id("sizeOnDisk", AsId(d[8]))
        .Text("datasetType", type > 0 && type < static_cast<int64_t>(kDatasetTypes.size()) ? kDatasetTypes[type] : "USER")
        .Id("clusterId", AsId(d[5]))
        .Id("userId", AsId(d[7]))
        .Bool("suspendedFlag", false);
    return XmlOut().Nested("datasets", o).str();
}

// Turns a role into four permission flags. Role 0 sets all four; role 1, a producer, sets the two
// upload flags only; role 2, a consumer, sets the two download flags only. The column order must
// match the subscription SELECT in GetCloudInfo.
std::string SubscriptionRecord(const DbRow& s) {
    // dataset_id, name, content_type, device_root, filter, max_size, max_files, created_ms, role
    const int64_t role = AsInt(s[8]);
    const bool producerOrGeneral = role != 2;  // consumers only download
    XmlOut o;
    o.Id("datasetId", AsId(s[0])).Text("datasetName", AsText(s[1]));
    if (!std::holds_alternative<std::nullptr_t>(s[4])) o.Text("filter", AsText(s[4]));
    if (!std::holds_alternative<std::nullptr_t>(s[3])) o.Text("deviceRoot", AsText(s[3]));
    // The dataset root is written even though it is empty, unlike deviceRoot and filter, which are
    // left out when null.
    o.Text("datasetRoot", "")
        .Bool("uploadOk", producerOrGeneral)
        .Bool("downloadOk", role != 1)
        .Bool("uploadDeleteOk", producerOrGeneral)
        .Bool("downloadDeleteOk", role != 1)
        .Text("contentType", AsText(s[2]));
    if (!std::holds_alternative<std::nullptr_t>(s[5])) o.Id("maxSize", AsId(s[5]));
    if (!std::holds_alternative<std::nullptr_t>(s[6])) o.Id("maxFiles", AsId(s[6]));
    o.Id("creationTime", AsId(s[7]));
    return XmlOut().Nested("subscriptions", o).str();
}

// The values RegisterStorageNodeRecord accepts in a route. GetUserStorageAddress compares against
// "PROXY" and "DIRECT_INTERNAL" by text, so a renamed entry must be changed there too.
const char* const kRouteTypes[] = {"DIRECT_INTERNAL", "DIRECT_EXTERNAL", "PROXY"};
const char* const kPortTypes[] = {"PORT_VSSI", "PORT_HTTP", "PORT_VISTEL", "PORT_VISTEL_SECURE"};

// Taking the array by reference lets the compiler deduce its length, so the lists above can grow
// without a separate count. The match is exact and case-sensitive.
template <size_t N>
bool OneOf(const char* const (&names)[N], const std::string& text) {
    for (const char* n : names)
        if (text == n) return true;
    return false;
}

// A storage node's routes as kept in its row (JSON).
nlohmann::ordered_json RoutesJson(const std::vector<StorageRoute>& routes) {
    // Starting from an explicit array makes a node without routes store "[]". A
    // default-constructed value would be written as "null".
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const StorageRoute& r : routes)
        out.push_back({{"route_type", r.routeType}, {"server", r.server}, {"port", r.port}, {"port_type", r.portType}});
    return out;
}

// The inverse of RoutesJson; the four key names must agree in both functions.
std::vector<StorageRoute> RoutesOf(const std::string& text) {
    std::vector<StorageRoute> out;
    // The false argument turns parse exceptions off. Malformed text gives a discarded value, which
    // is not an array, so the node is treated as having no routes.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!j.is_array()) return out;
    // A missing key takes its default, an empty text or port 0. An entry that is not an object, or
    // a key with a value of the wrong type, makes value() throw, so the column is expected to hold
    // what RoutesJson wrote.
    for (const auto& r : j)
        out.push_back({r.value("route_type", ""), r.value("server", ""), r.value("port", uint16_t{0}),
                       r.value("port_type", "")});
    return out;
}

// device_id, name, routes, media_server, remote_file_access, access_handle, access_ticket
std::string StorageNodeAssignment(const DbRow& n) {
    XmlOut o;
    // The node's device id serves as its storage cluster id. A client sends that id back to
    // GetUserStorageAddress, which looks it up as a device id first.
    o.Id("storageClusterId", AsId(n[0]))
        .Text("storageName", AsText(n[1]))
        .Int("storageType", kStorageTypeNode)
        .Id("usageLimit", 0)
        .Bool("isMediaServer", AsInt(n[3]) != 0)
        .Id("accessHandle", AsId(n[5]));
    // Each stored route becomes a storageAccess element of its own with a single port, in stored
    // order. A server reachable on two ports therefore appears twice.
    for (const StorageRoute& r : RoutesOf(AsText(n[2]))) {
        XmlOut route;
        route.Text("routeType", r.routeType).Text("protocol", "VS").Text("server", r.server);
        route.Nested("ports", XmlOut().Text("portType", r.portType).Int("port", r.port));
        o.Nested("storageAccess", route);
    }
    // The media server flag is reported a second time here under its feature name; both elements
    // read the same column, so they cannot disagree.
    o.Bool("featureMediaServerEnabled", AsInt(n[3]) != 0)
        .Bool("featureRemoteFileAccessEnabled", AsInt(n[4]) != 0)
        .Bytes("devSpecAccessTicket", AsText(n[6]));
    return XmlOut().Nested("storageAssignments", o).str();
}

std::string StorageAssignment(CloudContext& ctx, int64_t cluster) {
    XmlOut port;
    port.Text("portType", "PORT_HTTP").Int("port", ctx.ports.vcs);
    // The cloud storage is offered by one route only, the relay on the loopback address. Direct
    // addresses for it come from GetUserStorageAddress.
    XmlOut route;
    route.Text("routeType", "PROXY").Text("protocol", "VS").Text("server", "127.0.0.1");
    route.Nested("ports", XmlOut().Text("portType", "PORT_VISTEL").Int("port", ctx.ports.pxd));
    XmlOut o;
    // The usage limit is 1 shifted left by 40, which is 1099511627776. The shift needs the 64-bit
    // literal, as it would overflow a 32-bit int.
    o.Id("storageClusterId", static_cast<uint64_t>(cluster))
        .Text("storageName", "Loopback cloud storage")
        .Int("storageType", kStorageTypeCloud)
        .Id("usageLimit", 1ull << 40)
        .Nested("storageAccess", route);
    return XmlOut().Nested("storageAssignments", o).str();
}

// Answers a client's whole view in one go: devices, datasets, the subscriptions of one device,
// then the cloud storage followed by the user's storage nodes. Each part is a run of elements
// appended to `out`.
SoapAnswer GetCloudInfo(CloudContext& ctx, const XmlElement& r) {
    CALLER_OR_RETURN(c);
    // Only selects whose subscriptions are listed; without it the session's own device is used. It
    // is not passed through UsersDevice: the subscription query also filters by user, so a device
    // of another user yields an empty list and no error.
    std::optional<uint64_t> device = IdOf(r, "deviceId");
    // Held over all the queries, so the parts describe one state. Otherwise a dataset deleted in
    // between under the lock could appear in one part and be absent from another.
    auto lock = ctx.db.Lock();
    std::string out;
    for (const DbRow& d : ctx.db.Query(
             "SELECT id, device_class, device_name, is_norvel, has_camera, os_version, protocol_version, model_number, "
             "build_info FROM devices WHERE user_id = ? AND linked = 1 ORDER BY rowid",
             {Id(c->userId)}))
        out += DeviceRecord(d);
    // The size adds up the revision rows of the components not marked deleted: a component with
    // revisions of 100 and 150 counts 250. SUM over no rows is null, which COALESCE turns into 0
    // for an empty dataset.
    for (const DbRow& d : ctx.db.Query(
             "SELECT d.id, d.name, d.type, d.content_type, d.created_for, d.cluster_id, d.last_updated, d.user_id, "
             "(SELECT COALESCE(SUM(r.size), 0) FROM components c JOIN revisions r ON r.comp_id = c.id "
             " WHERE c.dataset_id = d.id AND c.deleted = 0) FROM datasets d WHERE d.user_id = ? ORDER BY d.rowid",
             {Id(c->userId)}))
        out += DatasetRecord(ctx, d);
    // The join supplies the dataset's name and content type, and it drops a subscription whose
    // dataset no longer exists.
    for (const DbRow& s : ctx.db.Query(
             "SELECT s.dataset_id, d.name, d.content_type, s.device_root, s.filter, s.max_size, s.max_files, "
             "s.created_ms, s.role FROM subscriptions s JOIN datasets d ON d.id = s.dataset_id "
             "WHERE s.user_id = ? AND s.device_id = ? ORDER BY s.rowid",
             {Id(c->userId), Id(device.value_or(c->session.deviceId))}))
        out += SubscriptionRecord(s);
    std::optional<DbRow> u = ctx.db.QueryOne("SELECT cluster_id FROM users WHERE id = ?", {Id(c->userId)});
    out += StorageAssignment(ctx, u ? AsInt((*u)[0]) : ctx.options.clusterId);
    for (const DbRow& n : ctx.db.Query("SELECT device_id, name, routes, media_server, remote_file_access, access_handle, "
                                       "access_ticket FROM storage_nodes WHERE user_id = ? ORDER BY rowid",
                                       {Id(c->userId)}))
        out += StorageNodeAssignment(n);
    return SoapAnswer{codes::kOk, {}, out};
}

// Resolves a storage id from GetCloudInfo into addresses. The id can mean two things, tried in
// order: a storage node of the user by device id, then the user's cloud cluster. An absent id or
// one that matches neither is answered as not found.
SoapAnswer GetUserStorageAddress(CloudContext& ctx, const XmlElement& r) {
    CALLER_OR_RETURN(c);
    std::optional<uint64_t> storage = IdOf(r, "storageClusterId");
    std::optional<DbRow> u = ctx.db.QueryOne("SELECT cluster_id FROM users WHERE id = ?", {Id(c->userId)});
    if (storage) {
        if (std::optional<DbRow> node = ctx.db.QueryOne(
                "SELECT routes, access_handle, access_ticket FROM storage_nodes WHERE device_id = ? AND user_id = ?",
                {Id(*storage), Id(c->userId)})) {
            // The node's own routes: the first direct one, the internal one, and the relay.
            XmlOut o;
            std::vector<StorageRoute> routes = RoutesOf(AsText((*node)[0]));
            // Takes the first route that is not a relay, internal or external. With PROXY,
            // DIRECT_EXTERNAL a:80 and DIRECT_INTERNAL b:90 stored in that order, directAddress is
            // a with port 80. If all routes are relays, both direct elements are absent.
            for (const StorageRoute& route : routes) {
                if (route.routeType == "PROXY") continue;
                o.Text("directAddress", route.server).Int("directPort", route.port);
                break;
            }
            // The relay is the one run beside this service, whatever server a PROXY route in the
            // node's row names.
            o.Text("proxyAddress", "127.0.0.1").Int("proxyPort", ctx.ports.pxd);
            // Searched separately because the direct address above may have been an external
            // route. In the example above this gives b; without an internal route the element is
            // absent.
            for (const StorageRoute& route : routes)
                if (route.routeType == "DIRECT_INTERNAL") {
                    o.Text("internalDirectAddress", route.server);
                    break;
                }
            o.Id("accessHandle", AsId((*node)[1])).Bytes("accessTicket", AsText((*node)[2]));
            return SoapAnswer{codes::kOk, {}, o.str()};
        }
    }
    // The cluster column is signed, so the id is cast back before comparing. A user has one cloud
    // cluster, and any other number is refused even if it is a cluster of someone else.
    if (!storage || !u || static_cast<int64_t>(*storage) != AsInt((*u)[0]))
        return SoapFailure(codes::kNotFound, "no such storage of the user");
    const std::string proxy = "127.0.0.1";  // raw sockets do not use the resolve map
    XmlOut o;
    o.Text("directAddress", "127.0.0.1")
        .Int("directPort", ctx.ports.vcs)
        .Text("proxyAddress", proxy)
        .Int("proxyPort", ctx.ports.pxd)
        .Text("internalDirectAddress", "127.0.0.1")
        .Int("directSecurePort", ctx.ports.vcs);
    return SoapAnswer{codes::kOk, {}, o.str()};
}

// Marks a registered device as linked and stores what it says of itself. Registration through the
// identity service must come first, since UsersDevice needs the row. All limits are tested before
// the update, so a refused device keeps its earlier state.
SoapAnswer LinkDevice(CloudContext& ctx, const XmlElement& r) {
    CALLER_OR_RETURN(c);
    std::optional<uint64_t> device = UsersDevice(ctx, *c, r, &failure);
    if (!device) return failure;
    std::optional<std::string> deviceClass = r.ChildText("deviceClass");
    if (!deviceClass) return SoapFailure(codes::kBadRequest, "deviceClass missing");
    // Held from the counts through the update. Two devices linking at once under this lock cannot
    // both take the last free place.
    auto lock = ctx.db.Lock();
    // For the limits, a device that does not say counts as another maker's. The stored column
    // stays null in that case, and the count below uses COALESCE to treat null the same way.
    const bool makers = BoolOf(r, "isNorvel").value_or(false);
    // A device linked again (a new sign-in of a linked device) counts once.
    std::optional<DbRow> linked = ctx.db.QueryOne(
        "SELECT COUNT(*) FROM devices WHERE user_id = ? AND linked = 1 AND id != ?", {Id(c->userId), Id(*device)});
    const int64_t others = linked ? AsInt((*linked)[0]) : 0;
    // With no other device linked, this one is the first, even when it is itself linked already
    // and links again. The test comes before the limits, so its code wins when several conditions
    // hold.
    if (ctx.options.firstDeviceMustBeMakers && others == 0 && !makers)
        return SoapFailure(codes::kFirstDeviceNotMakers, "the first linked device must be one of the maker's");
    if (!makers) {
        std::optional<DbRow> otherMakers = ctx.db.QueryOne(
            "SELECT COUNT(*) FROM devices WHERE user_id = ? AND linked = 1 AND COALESCE(is_norvel, 0) = 0 AND id != ?",
            {Id(c->userId), Id(*device)});
        if (otherMakers && AsInt((*otherMakers)[0]) >= kMaxOtherMakersDevices)
            return SoapFailure(codes::kTooManyDevices, "too many devices of other makers");
    }
    // `others` leaves this device out. With a limit of 5, four others still let it in as the
    // fifth, and five others refuse it.
    if (others >= ctx.options.maxLinkedDevices)
        return SoapFailure(codes::kDeviceLimit, "the account's device limit is reached");
    // Only the name survives being left out of the request. The other columns are overwritten, so
    // linking again without osVersion sets it to null; UpdateDeviceInfo is the operation that
    // keeps omitted values.
    ctx.db.Exec(
        "UPDATE devices SET linked = 1, device_class = ?, device_name = COALESCE(?, device_name), is_norvel = ?, "
        "has_camera = ?, os_version = ?, protocol_version = ?, model_number = ?, build_info = ? WHERE id = ?",
        {*deviceClass, OptText(r, "deviceName"), OptBool(r, "isNorvel"), OptBool(r, "hasCamera"),
         OptText(r, "osVersion"), OptText(r, "protocolVersion"), OptText(r, "modelNumber"), OptText(r, "buildInfo"),
         Id(*device)});
    ctx.NotifyUser(c->userId, c->session.deviceId, notice::DeviceLinked(c->userId, *device));
    return SoapAnswer{};
}

// Keeps the device row, so the same device can be linked again later, but removes its
// subscriptions and ends its live sessions. Subscriptions do not come back with a new link and
// have to be added again.
SoapAnswer UnlinkDevice(CloudContext& ctx, const XmlElement& r) {
    CALLER_OR_RETURN(c);
    std::optional<uint64_t> device = UsersDevice(ctx, *c, r, &failure);
    if (!device) return failure;
    std::vector<DbRow> sessions;
    {
        // The inner scope ends the lock before NotifyUser is called, while the state change and
        // the stored notices stay together under it.
        auto lock = ctx.db.Lock();
        ctx.db.Exec("UPDATE devices SET linked = 0 WHERE id = ?", {Id(*device)});
        ctx.db.Exec("DELETE FROM subscriptions WHERE device_id = ?", {Id(*device)});
        // Must be read before the sessions are expired below: that update moves them off 0, and
        // this query would then find none to tell.
        sessions = ctx.db.Query("SELECT handle FROM sessions WHERE device_id = ? AND expired = 0", {Id(*device)});
        // The unlinked device hears of it first, then its sessions end.
        for (const DbRow& s : sessions)
            ctx.db.Exec("INSERT INTO notices (user_id, device_id, payload) VALUES (?, ?, ?)",
                        {Id(c->userId), Id(*device), notice::SessionExpired(AsId(s[0]), true)});
        // Touches only sessions still at 0, so one that already ended, such as by Logout with
        // value 1, keeps its own reason.
        ctx.db.Exec("UPDATE sessions SET expired = ? WHERE device_id = ? AND expired = 0",
                    {kSessionUnlinked, Id(*device)});
    }
    ctx.NotifyUser(c->userId, *device, notice::DeviceUnlinked(c->userId, *device));
    return SoapAnswer{};
}

// Changes only the name shown for the device; the registered_name written at registration is a
// separate column. A missing element is refused, since this operation would otherwise have nothing
// to do.
SoapAnswer SetDeviceName(CloudContext& ctx, const XmlElement& r) {
    CALLER_OR_RETURN(c);
    std::optional<uint64_t> device = UsersDevice(ctx, *c, r, &failure);
    if (!device) return failure;
    std::optional<std::string> name = r.ChildText("deviceName");
    if (!name) return SoapFailure(codes::kBadRequest, "deviceName missing");
    ctx.db.Exec("UPDATE devices SET device_name = ? WHERE id = ?", {*name, Id(*device)});
    ctx.NotifyUser(c->userId, c->session.deviceId, notice::DeviceUpdate(c->userId, *device));
    return SoapAnswer{};
}

SoapAnswer UpdateDeviceInfo(CloudContext& ctx, const XmlElement& r) {
    CALLER_OR_RETURN(c);
    std::optional<uint64_t> device = UsersDevice(ctx, *c, r, &failure);
    if (!device) return failure;
    // Each omitted element becomes null and COALESCE keeps the stored value, so a request with
    // only osVersion changes that column alone. Class, maker and camera flags are not part of this
    // operation and change only through LinkDevice.
    ctx.db.Exec(
        "UPDATE devices SET device_name = COALESCE(?, device_name), os_version = COALESCE(?, os_version), "
        "protocol_version = COALESCE(?, protocol_version), model_number = COALESCE(?, model_number), "
        "build_info = COALESCE(?, build_info) WHERE id = ?",
        {OptText(r, "deviceName"), OptText(r, "osVersion"), OptText(r, "protocolVersion"), OptText(r, "modelNumber"),
         OptText(r, "buildInfo"), Id(*device)});
    ctx.NotifyUser(c->userId, c->session.deviceId, notice::DeviceUpdate(c->userId, *device));
    return SoapAnswer{};
}

}  // namespace

// Registers a device as a storage node, or updates it when registered before, and returns the
// handle and ticket for reaching it. No value means nothing was written: a route was not
// acceptable, the user is unknown, or the device is not the user's.
std::optional<StorageNodeAccess> RegisterStorageNodeRecord(CloudContext& ctx, const std::string& user,
                                                           const StorageNode& node) {
    // Every route is checked before the database is touched, so one bad route refuses the whole
    // node. An empty route list passes.
    for (const StorageRoute& r : node.routes)
        if (!OneOf(kRouteTypes, r.routeType) || !OneOf(kPortTypes, r.portType) || r.server.empty()) return std::nullopt;
    StorageNodeAccess access;
    uint64_t userId = 0;
    // Stays 0 unless a dataset is created below, and so tells the end of the function whether a
    // second notice is due.
    uint64_t hostedDataset = 0;
    {
        // The scope holds the lock for the lookups and writes, and frees it before the notices go
        // out. The early returns inside release it as well.
        auto lock = ctx.db.Lock();
        std::optional<DbRow> u = ctx.db.QueryOne("SELECT id FROM users WHERE name = ?", {user});
        if (!u) return std::nullopt;
        userId = AsId((*u)[0]);
        if (!ctx.db.QueryOne("SELECT id FROM devices WHERE id = ? AND user_id = ?", {Id(node.deviceId), Id(userId)}))
            return std::nullopt;
        // A node registered again keeps its handle and ticket, so the ones already given out in
        // storage assignments still match its row. Only a new node gets random ones.
        if (std::optional<DbRow> old = ctx.db.QueryOne(
                "SELECT access_handle, access_ticket FROM storage_nodes WHERE device_id = ?", {Id(node.deviceId)})) {
            access = {AsId((*old)[0]), AsText((*old)[1])};
        } else {
            access = {RandomId(), RandomBytes(20)};
        }
        // Replaces the row whole, so name, routes and both flags take the values of this call, and
        // created_ms becomes the time of the latest registration.
        ctx.db.Exec(
            "INSERT OR REPLACE INTO storage_nodes (device_id, user_id, name, routes, media_server, remote_file_access, "
            "access_handle, access_ticket, created_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {Id(node.deviceId), Id(userId), node.name, RoutesJson(node.routes).dump(),
             static_cast<int64_t>(node.mediaServer), static_cast<int64_t>(node.remoteFileAccess),
             Id(access.accessHandle), access.accessTicket, static_cast<int64_t>(NowMs())});
        // A node with remote file access hosts the user's dataset of its own files: the
        // dataset's cluster id names the node, so the user's other devices relay there.
        if (node.remoteFileAccess &&
            !ctx.db.QueryOne("SELECT id FROM datasets WHERE user_id = ? AND cluster_id = ?",
                             {Id(userId), Id(node.deviceId)})) {
            // The query above makes this happen once per node: a later registration finds the
            // dataset by its cluster id and creates no second one. The id is also kept outside the
            // scope for the notice.
            const uint64_t id = hostedDataset = RandomId();
            char createdFor[32];
            snprintf(createdFor, sizeof createdFor, "d_%llx", static_cast<unsigned long long>(node.deviceId));
            // The dataset and its root directory are written together or not at all.
            ctx.db.InTransaction([&] {
                ctx.db.Exec(
                    "INSERT INTO datasets (id, user_id, name, type, content_type, created_for, cluster_id, version, "
                    "last_updated) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?)",
                    {Id(id), Id(userId), std::string(kDeviceStorageName), static_cast<int64_t>(kDatasetTypeFs),
                     "application/octet-stream", std::string(createdFor), Id(node.deviceId),
                     static_cast<int64_t>(NowMs()) * 1000});
                CreateRootComponent(ctx, id);
            });
        }
    }
    ctx.NotifyUser(userId, node.deviceId,
                   notice::StorageNodeUpdate(userId, node.deviceId));
    // Follows the node's own notice, so devices hear of the storage before the dataset that lives
    // on it.
    if (hostedDataset != 0) ctx.NotifyUser(userId, node.deviceId, notice::DatasetUpdate(userId, hostedDataset));
    return access;
}

// Removes only the storage_nodes row. The dataset the node hosted stays, so registering the device
// again finds it and makes no second one, but the access handle and ticket will be new. False
// means an unknown user or no such node of that user.
bool RemoveStorageNodeRecord(CloudContext& ctx, const std::string& user, uint64_t deviceId) {
    uint64_t userId = 0;
    {
        auto lock = ctx.db.Lock();
        std::optional<DbRow> u = ctx.db.QueryOne("SELECT id FROM users WHERE name = ?", {user});
        if (!u) return false;
        userId = AsId((*u)[0]);
        // The result of the delete doubles as the existence test: no row removed means there was
        // nothing to announce, and the function returns before the notice.
        if (!ctx.db.Exec("DELETE FROM storage_nodes WHERE device_id = ? AND user_id = ?", {Id(deviceId), Id(userId)}))
            return false;
    }
    ctx.NotifyUser(userId, deviceId, notice::StorageNodeUpdate(userId, deviceId));
    return true;
}

// Describes the service for the SOAP front: its name, namespace, element suffixes, answer wrapping
// and the table of operations.
SoapService DirectoryService(const std::string& domain) {
    SoapService s;
    s.name = "vsds";
    s.ns = "urn:vsds.wsapi." + domain;
    s.requestSuffix = "Input";
    s.answerSuffix = "Output";
    // Every answer begins with an error element, also a successful one, where it carries the kOk
    // code. The operation's content follows only on success, so a failed answer has nothing else
    // in it.
    s.wrap = [](const std::string&, const SoapAnswer& a) {
        XmlOut error;
        error.Int("errorCode", a.errorCode);
        if (!a.errorMessage.empty()) error.Text("errorDetail", a.errorMessage);
        return XmlOut().Nested("error", error).str() + (a.errorCode == codes::kOk ? a.content : std::string());
    };
    // Requests reach a handler through this table by operation name. A new handler has to be
    // entered here under the exact name clients send, without the "Input" suffix.
    s.operations = {
        {"AddDataSet", AddDataSet},
        {"AddDatasetSubscription", AddDatasetSubscription},
        {"DeleteSubscriptions", DeleteSubscriptions},
        {"GetCloudInfo", GetCloudInfo},
        {"LinkDevice", LinkDevice},
        {"UnlinkDevice", UnlinkDevice},
        {"SetDeviceName", SetDeviceName},
        {"UpdateDeviceInfo", UpdateDeviceInfo},
        {"GetUserStorageAddress", GetUserStorageAddress},
    };
    return s;
}

}  // namespace zqe_cloud
