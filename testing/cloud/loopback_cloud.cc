#include "loopback_cloud.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cloud_context.h"
#include "cloud_schema.h"
#include "cloud_services.h"
#include "cloud_notify.h"
#include "fake_peer_util.h"
#include "https_server.h"
#include "test_ca.h"

namespace zqe_cloud {
namespace {

using ordered_json = nlohmann::ordered_json;

// Makes one level only, so the parent must exist. A path that already exists counts as success,
// which lets a restart reuse its data folder.
bool MakeDir(const std::string& path) { return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

// Gives nullopt when the file cannot be opened, while an empty file gives an empty string. Callers
// use the difference to tell a missing file from one that is there.
std::optional<std::string> ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes through a temporary file and a rename, so a reader never sees half a file.
bool WriteWhole(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
    // The temporary file sits beside the target, so the rename stays within one file system and
    // replaces the old file in a single step.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << bytes;
        // Small writes can sit in the stream's buffer, so a full disk may show only at the flush.
        // Testing the stream before it would miss that.
        out.flush();
        if (!out) return false;
    }
    // The mode is set before the rename, so the file does not appear under its final name first
    // and change permissions afterwards. Unlike a mode given at creation, chmod is not narrowed by
    // the umask.
    chmod(tmp.c_str(), mode);
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

// Turns a JSON body into a Fault, or returns nullopt with the reason in *error. *error is written
// only on failure, so a caller should look at the result first.
std::optional<Fault> ReadFaultRequest(const nlohmann::ordered_json& body, std::string* error) {
    auto fail = [&](const char* why) {
        *error = why;
        return std::nullopt;
    };
    if (!body.is_object()) return fail("the body is not a JSON object");
    auto service = body.find("service"), operation = body.find("operation");
    if (service == body.end() || operation == body.end() || !service->is_string() || !operation->is_string())
        return fail("\"service\" and \"operation\" are required");
    Fault f;
    f.service = service->get<std::string>();
    f.operation = operation->get<std::string>();
    // An absent key is accepted and leaves *out unset, so the caller can tell "not given" from a
    // given 0. A value of another type, or one outside low to high, makes the helper return false.
    auto integer = [&](const char* key, int64_t low, int64_t high, std::optional<int>* out) {
        auto it = body.find(key);
        if (it == body.end()) return true;
        if (!it->is_number_integer()) return false;
        // A large unsigned value would wrap when read as int64_t: 18446744073709551615 would
        // become -1 and pass as an "error". Any unsigned value above high is therefore replaced by
        // high + 1, which the range check below refuses. The limits used here are far from the
        // int64_t maximum, so the addition cannot overflow.
        const int64_t v = it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(high)
                              ? high + 1
                              : it->get<int64_t>();
        if (v < low || v > high) return false;
        *out = static_cast<int>(v);
        return true;
    };
    std::optional<int> count;
    if (!integer("count", 1, 1000000, &count)) return fail("\"count\" must be 1 to 1000000");
    f.count = count.value_or(1);
    if (!integer("error", INT32_MIN, INT32_MAX, &f.error)) return fail("\"error\" must be an integer");
    if (!integer("delay_ms", 0, 600000, &f.delayMs)) return fail("\"delay_ms\" must be 0 to 600000");
    // A flag that is missing or is not a boolean reads as false and is not reported as an error.
    auto flag = [&](const char* key) {
        auto it = body.find(key);
        return it != body.end() && it->is_boolean() && it->get<bool>();
    };
    f.drop = flag("drop");
    f.cut = flag("cut");
    f.stall = flag("stall");
    f.garble = flag("garble");
    f.replace = flag("replace");
    // A request must name at least one effect; "replace" or "count" alone is not enough. For the
    // two numbers the test is whether they were given, so "error": 0 or "delay_ms": 0 satisfies
    // it.
    if (!f.error && !f.delayMs && !f.drop && !f.cut && !f.stall && !f.garble)
        return fail("one of \"error\", \"delay_ms\", \"drop\", \"cut\", \"stall\", \"garble\" is required");
    return f;
}

// Fills *node from a JSON body and returns false with a reason in *error when the body does not
// fit. A bad route is found after *node has been partly filled, so the node must not be used after
// a false return.
bool ReadStorageNodeRequest(const nlohmann::ordered_json& body, StorageNode* node, std::string* error) {
    auto fail = [&](const char* why) {
        *error = why;
        return false;
    };
    if (!body.is_object()) return fail("the body is not a JSON object");
    auto device = body.find("device_id");
    // Negative and fractional ids fail the unsigned test. Zero passes here.
    if (device == body.end() || !device->is_number_unsigned()) return fail("\"device_id\" is required");
    // The object to search is a parameter because the same helper reads both the body and each
    // route. A missing or non-string value yields the fallback.
    auto text = [&](const char* key, const std::string& fallback, const nlohmann::ordered_json& in) {
        auto it = in.find(key);
        return it != in.end() && it->is_string() ? it->get<std::string>() : fallback;
    };
    auto flag = [&](const char* key) {
        auto it = body.find(key);
        return it != body.end() && it->is_boolean() && it->get<bool>();
    };
    *node = StorageNode();
    node->deviceId = device->get<uint64_t>();
    node->name = text("storage_name", "", body);
    node->mediaServer = flag("media_server");
    node->remoteFileAccess = flag("remote_file_access");
    auto routes = body.find("routes");
    // Routes are optional, and a node without them is complete at this point.
    if (routes == body.end()) return true;
    if (!routes->is_array()) return fail("\"routes\" must be an array");
    for (const auto& r : *routes) {
        // The order of these tests matters: indexing a const JSON object needs the key to exist,
        // and reading the number needs the type to be right. The limit is checked on 64 bits,
        // before the cast to uint16_t below could cut a larger value down.
        if (!r.is_object() || !r.contains("port") || !r["port"].is_number_unsigned() || r["port"].get<uint64_t>() > 65535)
            return fail("a route needs a port of 0 to 65535");
        StorageRoute route;
        // A fresh StorageRoute supplies the fallbacks, so a field left out keeps the struct's own
        // default. The type's text is taken as it comes and is not checked here.
        route.routeType = text("route_type", route.routeType, r);
        route.server = text("server", route.server, r);
        route.port = static_cast<uint16_t>(r["port"].get<uint64_t>());
        route.portType = text("port_type", route.portType, r);
        node->routes.push_back(route);
    }
    return true;
}

// Reads back the ports from the object that Services() builds. Each key in the table must be there
// and valid, or the whole result is nullopt; other keys, such as "domain" and "resolve", are
// ignored.
std::optional<ServicePorts> PortsOfServices(const nlohmann::ordered_json& services) {
    ServicePorts p;
    const std::pair<const char*, uint16_t*> keys[] = {{"ias", &p.ias},         {"nus", &p.nus},   {"vsds", &p.vsds},
                                                      {"vcs", &p.vcs},         {"ops", &p.ops},   {"ans", &p.ans},
                                                      {"ans_udp", &p.ansUdp},  {"pxd", &p.pxd},   {"web", &p.web},
                                                      {"control", &p.control}};
    if (!services.is_object()) return std::nullopt;
    const std::string prefix = "127.0.0.1:";
    for (const auto& [key, port] : keys) {
        auto it = services.find(key);
        if (it == services.end() || !it->is_string()) return std::nullopt;
        const std::string v = it->get<std::string>();
        // Exactly the prefix and one to five digits are accepted. With at most 99999 to convert,
        // stoul below can neither throw nor overflow.
        if (v.compare(0, prefix.size(), prefix) != 0 || v.size() == prefix.size() || v.size() > prefix.size() + 5 ||
            v.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
            return std::nullopt;
        const unsigned long n = std::stoul(v.substr(prefix.size()));
        if (n == 0 || n > 65535) return std::nullopt;
        *port = static_cast<uint16_t>(n);
    }
    return p;
}

// Holds the state behind LoopbackCloud. The server handlers and the notice hook capture a pointer
// to this object, so it must stay in place and outlive the servers' threads.
class LoopbackCloud::Impl {
public:
    explicit Impl(CloudOptions options) { ctx.options = std::move(options); }

    bool Start();
    void Stop();
    bool LoadOrMakeCertificates();
    fake::HttpReply Control(const fake::HttpRequest& request);
    ordered_json Services() const;
    std::string ResolveList() const;
    std::optional<ordered_json> Describe(const std::string& name);
    int Expire(const std::string& name, uint64_t deviceId);

    CloudContext ctx;
    // Describes the most recent failure. A later success does not clear it, so it means something
    // only after a call has reported failure.
    std::string lastError;
    // Set once the servers have been tried, even if one failed, because StopServices does nothing
    // without it.
    bool started = false;
    fake::PemCert serverCert;
    // Null until Start reaches them; a failed start can leave the later ones null.
    std::unique_ptr<fake::HttpsServer> ias, nus, vsds, vcs, ops, web, control;
    std::unique_ptr<NotificationServer> ans;
    // The notification server the services wake, once it runs: they may serve requests
    // before it exists (their threads start first), so the hook never reads `ans`.
    std::atomic<NotificationServer*> ansToWake{nullptr};
    // Held by Start while the servers start and their ports are recorded; every request
    // passes it first, so no handler reads the ports (ctx.ports) before they are set.
    std::mutex startGate;
    // Built with a reference to *ans, so it has to be destroyed before ans.
    std::unique_ptr<RelayService> pxd;
    // Filled in by Start before the servers exist, and handed to HandleSoap for each request.
    SoapService iasService, nusService, vsdsService;
    // The TCP ports of a stopped cloud, refusing connections as a cloud that is down does
    // and kept from other sockets until the next Start listens on them again.
    std::vector<std::unique_ptr<fake::RefusingPort>> heldPorts;
    // Takes the servers down and closes the database, without holding the ports. Stop adds that
    // part, while a failed Start uses this alone.
    void StopServices();
};

// Loads the CA and the server certificate from the data folder, making and saving whichever pair
// is not complete. Keeping them on disk lets clients that trust ca.pem go on doing so after a
// restart.
bool LoopbackCloud::Impl::LoadOrMakeCertificates() {
    const std::string dir = ctx.options.dataDir;
    const std::string caKeyPath = dir + "/ca-key.pem", caPath = dir + "/ca.pem";
    const std::string certPath = dir + "/server.pem", keyPath = dir + "/server-key.pem";
    try {
        std::optional<std::string> caCert = ReadWhole(caPath), caKey = ReadWhole(caKeyPath);
        std::unique_ptr<fake::TestCa> ca;
        // Both halves are needed, since a certificate without its key cannot sign. If only one
        // file can be read, a new pair replaces it.
        if (caCert && caKey) {
            ca = std::make_unique<fake::TestCa>(fake::PemCert{*caCert, *caKey});
        } else {
            ca = std::make_unique<fake::TestCa>("zqe loopback cloud CA", fake::CertValidity::kLongTerm);
            // The key keeps the default mode 0600, while the certificate is made readable to
            // others because clients need it to verify the servers.
            if (!WriteWhole(caKeyPath, ca->keyPem()) || !WriteWhole(caPath, ca->certPem(), 0644)) {
                lastError = "cannot write the CA into " + dir;
                return false;
            }
        }
        std::optional<std::string> cert = ReadWhole(certPath), key = ReadWhole(keyPath);
        if (cert && key) {
            serverCert = {*cert, *key};
        } else {
            serverCert = ca->Issue({"*." + ctx.options.domain, ctx.options.domain, "localhost", "127.0.0.1"},
                                   fake::CertValidity::kLongTerm);
            if (!WriteWhole(keyPath, serverCert.keyPem) || !WriteWhole(certPath, serverCert.certPem, 0644)) {
                lastError = "cannot write the server certificate into " + dir;
                return false;
            }
        }
    } catch (const std::exception& e) {
        // Failures that the certificate helpers throw become an ordinary false return, so Start
        // can close the database and report them.
        lastError = e.what();
        return false;
    }
    return true;
}

// Brings everything up in order: folders, database, certificates, HTTP servers, notification
// server, relay and finally services.json. Failures before the servers are tried clean up by hand;
// later ones go through StopServices, which leaves the wanted ports in the options so the call can
// be repeated.
bool LoopbackCloud::Impl::Start() {
    if (started) {
        lastError = "already started";
        return false;
    }
    const std::string dir = ctx.options.dataDir;
    // An empty folder name is refused, as the paths built from it would otherwise begin at the
    // file system root.
    if (dir.empty() || !MakeDir(dir)) {
        lastError = "cannot make the data folder " + dir;
        return false;
    }
    ctx.objectsDir = dir + "/objects";
    if (!MakeDir(ctx.objectsDir)) {
        lastError = "cannot make " + ctx.objectsDir;
        return false;
    }
    // Bodies whose writing was cut short by a crash never became objects.
    for (const auto& entry : std::filesystem::directory_iterator(ctx.objectsDir, std::filesystem::directory_options::skip_permission_denied))
        if (entry.path().extension() == ".part") std::filesystem::remove(entry.path());
    if (!ctx.db.Open(dir + "/cloud.db", kCloudSchema, &lastError)) return false;
    if (!LoadOrMakeCertificates()) {
        // The started flag is not set yet, so Stop would do nothing and the database has to be
        // closed here.
        ctx.db.Close();
        return false;
    }
    iasService = IdentityService(ctx.options.domain);
    vsdsService = DirectoryService(ctx.options.domain);
    nusService = UpdateService(ctx.options.domain);
    // Set before any service thread starts.
    ctx.noticesQueued = [this] {
        // The pointer is loaded once, so the one tested is the one called. It is null before the
        // notification server exists and again during shutdown, and the wake is then skipped.
        if (NotificationServer* a = ansToWake.load()) a->Wake();
    };

    const ServicePorts& want = ctx.options.ports;
    std::unique_lock gate(startGate);
    // Creates one server, puts the gate in front of its handler and starts it. The object is
    // stored before it is started, so StopServices also finds a server that failed to listen.
    auto https = [&](std::unique_ptr<fake::HttpsServer>* server, fake::HttpsServer::Handler handler, bool tls,
                     uint16_t port) {
        fake::HttpsServer::Options o;
        o.tls = tls;
        o.port = port;
        o.cert = serverCert;
        o.recordRequests = false;
        *server = std::make_unique<fake::HttpsServer>(o);
        (*server)->SetHandler([this, handler = std::move(handler)](const fake::HttpRequest& r) {
            { std::lock_guard passed(startGate); }
            // The gate is already released here. Requests therefore wait only for Start and not
            // for one another.
            return handler(r);
        });
        return (*server)->Start();
    };
    // The chain stops at the first server that cannot start and leaves the rest null. The maker
    // site and the control port are served without TLS.
    bool ok = https(&ias, [this](const fake::HttpRequest& r) { return HandleSoap(ctx, iasService, r); }, true, want.ias) &&
              https(&vsds, [this](const fake::HttpRequest& r) { return HandleSoap(ctx, vsdsService, r); }, true,
                    want.vsds) &&
              https(&nus,
                    [this](const fake::HttpRequest& r) {
                        // This port serves two kinds of request: a GET fetches content, and other
                        // methods are treated as SOAP calls.
                        if (r.method == "GET") return HandleNusContent(ctx, r);
                        return HandleSoap(ctx, nusService, r);
                    },
                    true, want.nus) &&
              https(&vcs, [this](const fake::HttpRequest& r) { return HandleVcs(ctx, r); }, true, want.vcs) &&
              https(&ops, [this](const fake::HttpRequest& r) { return HandleOps(ctx, r); }, true, want.ops) &&
              https(&web, [this](const fake::HttpRequest& r) { return HandleMakerSite(ctx, r); }, false, want.web) &&
              https(&control, [this](const fake::HttpRequest& r) { return Control(r); }, false, want.control);
    if (ok) {
        // The ports are read back from the servers, because a wanted port of 0 leaves the choice
        // to the system.
        ctx.ports.ias = ias->port();
        ctx.ports.vsds = vsds->port();
        ctx.ports.nus = nus->port();
        ctx.ports.vcs = vcs->port();
        ctx.ports.ops = ops->port();
        ctx.ports.web = web->port();
        ctx.ports.control = control->port();
        try {
            ans = std::make_unique<NotificationServer>(ctx);
            // Published only after the constructor has finished, so a handler thread cannot wake a
            // half-built server. If the constructor throws, the pointer stays null.
            ansToWake.store(ans.get());
            pxd = std::make_unique<RelayService>(ctx, *ans);
            ctx.ports.ans = ans->TcpPort();
            ctx.ports.ansUdp = ans->UdpPort();
            ctx.ports.pxd = pxd->Port();
        } catch (const std::exception& e) {
            lastError = e.what();
            ok = false;
        }
    } else {
        lastError = "a service could not listen";
    }
    // Written after the ports are recorded, since Services() reads them from ctx.ports.
    // PortsOfServices can read the addresses back from this file's JSON.
    if (ok && !WriteWhole(dir + "/services.json", Services().dump(2) + "\n", 0644)) {
        lastError = "cannot write services.json";
        ok = false;
    }
    // Listening again where it was, or on other ports after a failed start: either way
    // nothing need hold the old ones now.
    heldPorts.clear();
    // Set for a failed start too, so that the StopServices call below cleans up the servers that
    // did come up.
    started = true;
    gate.unlock();  // Stop joins the servers' threads, which may wait at the gate
    if (!ok) StopServices();
    return ok;
}

// Stops the services and takes over their ports. If ias was listening on 41234, that number goes
// into the options, so the next Start asks for 41234 and not for any free port.
void LoopbackCloud::Impl::Stop() {
    if (!started) return;
    // A cloud started again comes back on its addresses, as a real one does: the
    // devices' proxies and the registered routes stay right.
    const ServicePorts had = ctx.ports;
    // This call zeroes ctx.ports, which is why the ports were copied first.
    StopServices();
    ctx.options.ports = had;
    // The UDP port is remembered in the options as well, but is not held, because refusing a
    // connection is a matter for TCP.
    for (uint16_t port : {had.ias, had.nus, had.vsds, had.vcs, had.ops, had.ans, had.pxd, had.web, had.control})
        heldPorts.push_back(std::make_unique<fake::RefusingPort>(port));
}

void LoopbackCloud::Impl::StopServices() {
    if (!started) return;
    // The HTTP services first: none of them can queue a notice once they are gone.
    for (auto* s : {&ias, &vsds, &nus, &vcs, &ops, &web, &control}) {
        if (*s) (*s)->Stop();
        // Resetting is harmless for a server that was never made, so a partly failed start needs
        // no special case.
        s->reset();
    }
    pxd.reset();
    // The relay, which refers to the notification server, is gone by now. The shared pointer is
    // cleared before the server is destroyed, so the hook cannot find a dead object.
    ansToWake.store(nullptr);
    ans.reset();
    // Closed after the servers and the relay, because their work goes through the same context and
    // database.
    ctx.db.Close();
    ctx.ports = ServicePorts{};
    started = false;
}

// Gives each service's address together with the domain, the CA path and the resolve list. The
// keys must match those in PortsOfServices. On a stopped cloud the addresses end in ":0".
ordered_json LoopbackCloud::Impl::Services() const {
    auto at = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
    const ServicePorts& p = ctx.ports;
    return ordered_json{{"ias", at(p.ias)},         {"nus", at(p.nus)},   {"vsds", at(p.vsds)},
                        {"vcs", at(p.vcs)},         {"ops", at(p.ops)},   {"ans", at(p.ans)},
                        {"pxd", at(p.pxd)},         {"web", at(p.web)},   {"control", at(p.control)},
                        {"ans_udp", at(p.ansUdp)},  {"domain", ctx.options.domain},
                        {"ca", ctx.options.dataDir + "/ca.pem"}, {"resolve", ResolveList()}};
}

// Lists host:port:address entries, the form curl's --resolve takes, joined by commas. Each host is
// paired with each running service's port, so five hosts and eight ports give 40 entries. The
// control port and the UDP port are left out.
std::string LoopbackCloud::Impl::ResolveList() const {
    const std::string d = ctx.options.domain;
    const std::string c = std::to_string(ctx.options.clusterId);
    const std::vector<std::string> hosts = {"www." + d, "www-c" + c + "." + d, "ans-c" + c + "." + d,
                                            "pxd-c" + c + "." + d, d};
    const ServicePorts& p = ctx.ports;
    std::string out;
    for (const std::string& h : hosts) {
        for (uint16_t port : {p.ias, p.nus, p.vsds, p.vcs, p.ops, p.ans, p.pxd, p.web}) {
            // A port of 0 means not running, so a stopped cloud yields an empty string.
            if (port == 0) continue;
            if (!out.empty()) out += ",";
            out += h + ":" + std::to_string(port) + ":127.0.0.1";
        }
    }
    return out;
}

// Collects what the database holds about one user, or nullopt if the name is unknown. The lock is
// held over all the queries, so the lists belong to the same moment. Rows are read by position, so
// a change to a SELECT list must be matched in the code that reads it.
std::optional<ordered_json> LoopbackCloud::Impl::Describe(const std::string& name) {
    auto lock = ctx.db.Lock();
    std::optional<DbRow> u = ctx.db.QueryOne("SELECT id, cluster_id FROM users WHERE name = ?", {name});
    if (!u) return std::nullopt;
    const DbValue uid = (*u)[0];
    ordered_json out{{"id", AsId(uid)}, {"name", name}, {"cluster_id", AsInt((*u)[1])}};
    ordered_json devices = ordered_json::array();
    for (const DbRow& d : ctx.db.Query(
             "SELECT id, linked, device_class, device_name, registered_name FROM devices WHERE user_id = ? ORDER BY rowid",
             {uid}))
        devices.push_back({{"id", AsId(d[0])}, {"linked", AsInt(d[1]) != 0}, {"class", AsText(d[2])},
                           {"name", AsText(d[3])}, {"registered_name", AsText(d[4])}});
    ordered_json datasets = ordered_json::array();
    for (const DbRow& d :
         ctx.db.Query("SELECT id, name, type, version FROM datasets WHERE user_id = ? ORDER BY rowid", {uid}))
        datasets.push_back({{"id", AsId(d[0])}, {"name", AsText(d[1])}, {"type", AsInt(d[2])}, {"version", AsInt(d[3])}});
    ordered_json subs = ordered_json::array();
    for (const DbRow& s : ctx.db.Query(
             "SELECT device_id, dataset_id, role FROM subscriptions WHERE user_id = ? ORDER BY rowid", {uid}))
        subs.push_back({{"device", AsId(s[0])}, {"dataset", AsId(s[1])}, {"role", AsInt(s[2])}});
    ordered_json objects = ordered_json::array();
    // One entry is made per revision, so a path with three revisions appears three times. The LEFT
    // JOIN keeps a revision whose object row is missing, and components marked deleted are left
    // out.
    for (const DbRow& o : ctx.db.Query(
             "SELECT c.dataset_id, c.path, r.revision, r.size, o.sha1 FROM components c "
             "JOIN datasets d ON d.id = c.dataset_id JOIN revisions r ON r.comp_id = c.id "
             "LEFT JOIN objects o ON o.key = r.object_key WHERE d.user_id = ? AND c.deleted = 0 "
             "ORDER BY c.dataset_id, c.path, r.revision",
             {uid}))
        objects.push_back({{"dataset", AsId(o[0])}, {"path", AsText(o[1])}, {"revision", AsInt(o[2])},
                           {"size", AsInt(o[3])}, {"sha1", AsText(o[4])}});
    ordered_json nodes = ordered_json::array();
    // The routes column holds JSON text. It is parsed with exceptions off, so a malformed value
    // does not make the whole description fail.
    for (const DbRow& n : ctx.db.Query(
             "SELECT device_id, name, routes, media_server, remote_file_access FROM storage_nodes WHERE user_id = ? "
             "ORDER BY rowid",
             {uid}))
        nodes.push_back({{"device", AsId(n[0])}, {"name", AsText(n[1])},
                         {"routes", ordered_json::parse(AsText(n[2]), nullptr, false)},
                         {"media_server", AsInt(n[3]) != 0}, {"remote_file_access", AsInt(n[4]) != 0}});
    out["devices"] = devices;
    out["datasets"] = datasets;
    out["subscriptions"] = subs;
    out["objects"] = objects;
    out["storage_nodes"] = nodes;
    return out;
}

// Ends a user's live sessions and queues a notice for each one tied to a device. A deviceId of 0
// means all devices. Returns the number of sessions ended, which is 0 for an unknown user.
int LoopbackCloud::Impl::Expire(const std::string& name, uint64_t deviceId) {
    std::vector<DbRow> sessions;
    uint64_t userId = 0;
    {
        auto lock = ctx.db.Lock();
        std::optional<DbRow> u = ctx.db.QueryOne("SELECT id FROM users WHERE name = ?", {name});
        if (!u) return 0;
        userId = AsId((*u)[0]);
        // The same condition is appended to both statements, so they choose the same rows. Its
        // placeholder comes last, which is why the device id is added to the end of args.
        const std::string which = deviceId != 0 ? " AND device_id = ?" : "";
        std::vector<DbValue> args = {(*u)[0]};
        if (deviceId != 0) args.push_back(Id(deviceId));
        // The handles are read before the update, because afterwards the rows no longer match
        // "expired = 0". Keeping both under one lock stops other users of the lock from adding a
        // session in between.
        sessions = ctx.db.Query("SELECT handle, device_id FROM sessions WHERE user_id = ? AND expired = 0" + which, args);
        for (const DbRow& s : sessions) {
            // A session with device id 0 has no device to notify. It is still ended and counted.
            if (AsId(s[1]) != 0)
                ctx.db.Exec("INSERT INTO notices (user_id, device_id, payload) VALUES (?, ?, ?)",
                            {Id(userId), s[1], notice::SessionExpired(AsId(s[0]), false)});
        }
        // The new value fills the first placeholder, in SET, and the filter values follow. For
        // user 7 and device 42 the list is kSessionEnded, 7, 42.
        std::vector<DbValue> update = {DbValue(kSessionEnded)};
        update.insert(update.end(), args.begin(), args.end());
        ctx.db.Exec("UPDATE sessions SET expired = ? WHERE user_id = ? AND expired = 0" + which, update);
    }
    // Called after the lock is released, so the woken server need not wait for this function to
    // read the notices. The hook is empty until Start has set it.
    if (ctx.noticesQueued) ctx.noticesQueued();
    return static_cast<int>(sessions.size());
}

// Answers the control port by matching method and path in turn. Bad input gives 400, an exception
// 500, and a request that matches nothing 404, including a known path with the wrong method.
fake::HttpReply LoopbackCloud::Impl::Control(const fake::HttpRequest& request) {
    // Without a '?' find returns npos and substr keeps the whole target; "/users?x=1" becomes
    // "/users".
    const std::string path = request.target.substr(0, request.target.find('?'));
    ordered_json body;
    if (request.method == "POST") {
        // Parsed with exceptions off, so bad JSON is answered with 400 here. Every POST needs an
        // object, even if its path turns out to be unknown.
        body = ordered_json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return JsonError(400, "the body is not a JSON object");
    }
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = body.find(key);
        if (it == body.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    try {
        if (request.method == "POST" && path == "/users") {
            std::optional<std::string> name = text("name"), password = text("password");
            if (!name || !password || name->empty() || password->empty())
                return JsonError(400, "\"name\" and \"password\" are required");
            std::optional<uint64_t> id = CreateAccountRecord(ctx, *name, *password);
            if (!id) return JsonError(409, "the name is taken");
            return JsonReply(200, {{"id", *id}});
        }
        if (request.method == "GET" && path.rfind("/users/", 0) == 0) {
            // The 7 is the length of "/users/". Decoding comes after the prefix is cut off, so an
            // encoded slash stays part of the name.
            std::optional<ordered_json> user = Describe(PercentDecode(path.substr(7)));
            if (!user) return JsonError(404, "no such user");
            return JsonReply(200, *user);
        }
        if (request.method == "POST" && path == "/sessions/expire") {
            std::optional<std::string> name = text("name");
            if (!name) return JsonError(400, "\"name\" is required");
            uint64_t deviceId = 0;
            if (auto device = body.find("device_id"); device != body.end()) {
                // An explicit 0 is refused because Expire takes 0 to mean every device. Only
                // leaving the key out asks for that.
                if (!device->is_number_unsigned() || device->get<uint64_t>() == 0)
                    return JsonError(400, "\"device_id\" must be a device id");
                deviceId = device->get<uint64_t>();
            }
            // An unknown name is answered with a count of 0 and not with 404.
            return JsonReply(200, {{"expired", Expire(*name, deviceId)}});
        }
        // Adding and removing share the check of name and device id; the remove path returns
        // before the rest of the node is read.
        if (request.method == "POST" && (path == "/storage_nodes" || path == "/storage_nodes/remove")) {
            std::optional<std::string> name = text("name");
            auto device = body.find("device_id");
            if (!name || device == body.end() || !device->is_number_unsigned())
                return JsonError(400, "\"name\" and \"device_id\" are required");
            if (path == "/storage_nodes/remove") {
                if (!RemoveStorageNodeRecord(ctx, *name, device->get<uint64_t>()))
                    return JsonError(404, "no such storage node");
                return JsonReply(200, ordered_json::object());
            }
            StorageNode node;
            std::string error;
            if (!ReadStorageNodeRequest(body, &node, &error)) return JsonError(400, error);
            std::optional<StorageNodeAccess> access = RegisterStorageNodeRecord(ctx, *name, node);
            if (!access) return JsonError(404, "no such device of the user, or a route of an unknown type");
            // The ticket is encoded because JSON strings must be valid text and cannot carry
            // arbitrary bytes.
            return JsonReply(200, {{"access_handle", access->accessHandle},
                                   {"access_ticket", Base64Encode(access->accessTicket)}});
        }
        if (request.method == "POST" && path == "/updates") {
            UpdateTitle title;
            std::string error;
            if (!ReadUpdateRequest(body, &title, &error)) return JsonError(400, error);
            if (!PublishUpdateTitle(ctx, title)) return JsonError(500, "the package cannot be written");
            return JsonReply(200, ordered_json::object());
        }
        if (request.method == "POST" && path == "/faults") {
            std::string error;
            std::optional<Fault> f = ReadFaultRequest(body, &error);
            if (!f) return JsonError(400, error);
            ctx.faults.Add(*f);
            return JsonReply(200, ordered_json::object());
        }
    } catch (const std::exception& e) {
        return JsonError(500, e.what());
    }
    return JsonError(404, "no such control operation");
}

LoopbackCloud::LoopbackCloud(CloudOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Joins the server threads before the Impl they use is destroyed. Ports that Stop holds are let go
// again along with it.
LoopbackCloud::~LoopbackCloud() { Stop(); }
bool LoopbackCloud::Start() {
    // A cloud started again on its earlier ports can find one of them held for a moment
    // by another process's short-lived socket (they were ephemeral ports when first
    // chosen): like a restarted service, it tries again for a little while.
    const ServicePorts& p = impl_->ctx.options.ports;
    // The OR is nonzero as soon as one port was asked for. With every port 0 the system picks free
    // ones, so there is no earlier port to wait for.
    const bool fixedPorts = (p.ias | p.nus | p.vsds | p.vcs | p.ops | p.ans | p.ansUdp | p.pxd | p.web | p.control) != 0;
    for (int attempt = 1;; ++attempt) {
        if (impl_->Start()) return true;
        // Up to 20 attempts are made with 100 ms between them, which adds about 1.9 seconds of
        // waiting. Being started already is not cured by waiting, so it ends the loop; the text
        // must stay equal to the one Impl::Start sets.
        if (!fixedPorts || attempt == 20 || impl_->lastError == "already started") return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
void LoopbackCloud::Stop() { impl_->Stop(); }
const std::string& LoopbackCloud::LastError() const { return impl_->lastError; }
// Refers to the live record, which goes back to zeros on Stop. Copy it if the numbers are needed
// afterwards.
const ServicePorts& LoopbackCloud::Ports() const { return impl_->ctx.ports; }
const std::string& LoopbackCloud::DataDir() const { return impl_->ctx.options.dataDir; }
std::string LoopbackCloud::CaPath() const { return impl_->ctx.options.dataDir + "/ca.pem"; }
std::string LoopbackCloud::Domain() const { return impl_->ctx.options.domain; }
std::string LoopbackCloud::Host() const { return "www." + impl_->ctx.options.domain; }
std::string LoopbackCloud::ClusterHost(int64_t cluster) const { return impl_->ctx.ClusterHost(cluster); }
std::string LoopbackCloud::ResolveList() const { return impl_->ResolveList(); }
nlohmann::ordered_json LoopbackCloud::ServicesJson() const { return impl_->Services(); }

std::optional<uint64_t> LoopbackCloud::CreateUser(const std::string& name, const std::string& password) {
    // An empty password is refused before the database is touched, as the control port does for
    // its own requests.
    if (password.empty()) return std::nullopt;
    return CreateUserRecord(impl_->ctx, name, password);
}

std::optional<uint64_t> LoopbackCloud::CreateAccount(const std::string& name, const std::string& password) {
    if (password.empty()) return std::nullopt;
    return CreateAccountRecord(impl_->ctx, name, password);
}

std::optional<nlohmann::ordered_json> LoopbackCloud::DescribeUser(const std::string& name) {
    return impl_->Describe(name);
}

int LoopbackCloud::ExpireSessions(const std::string& name, uint64_t deviceId) {
    return impl_->Expire(name, deviceId);
}

// Goes into the same set of faults as a POST to /faults, but without the range checks of
// ReadFaultRequest.
void LoopbackCloud::InjectFault(const Fault& fault) { impl_->ctx.faults.Add(fault); }

int LoopbackCloud::FaultsTaken(const std::string& service, const std::string& operation) {
    return impl_->ctx.faults.Taken(service, operation);
}

std::optional<StorageNodeAccess> LoopbackCloud::RegisterStorageNode(const std::string& user, const StorageNode& node) {
    return RegisterStorageNodeRecord(impl_->ctx, user, node);
}

bool LoopbackCloud::RemoveStorageNode(const std::string& user, uint64_t deviceId) {
    return RemoveStorageNodeRecord(impl_->ctx, user, deviceId);
}

// An exception is turned into false with its text in lastError. When PublishUpdateTitle itself
// returns false, lastError is left as it was.
bool LoopbackCloud::PublishUpdate(const UpdateTitle& title) {
    try {
        return PublishUpdateTitle(impl_->ctx, title);
    } catch (const std::exception& e) {
        impl_->lastError = e.what();
        return false;
    }
}

}  // namespace zqe_cloud
