/*
 * Signs a device in to the cloud services, then links it, registers its storage and moves files in
 * and out of datasets. SignIn has to succeed first, since it creates the SOAP proxies and fills
 * the ids, session handle and tickets that later calls send. Directory and key calls go over SOAP,
 * storage node calls over local HTTP, and file metadata over HTTPS to the cluster host. Put and
 * Get ask there for an access URL and then transfer the bytes through it. Methods returning int
 * give 0 on success, a library code, a negated HTTP status, or -1 for an unusable reply.
 */
#include "pc_cloud.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "vplex_http2.h"
#include "vplex_ias.h"
#include "vplex_vs_directory.h"

namespace zqe_pc {

namespace vsd = vplex::vsDirectory;
using json = nlohmann::ordered_json;

namespace {

// Passed to each request separately, so an operation made of several requests, such as the three
// in Put, may take a multiple of it.
constexpr VPLTime_t kTimeout = 10ull * 1000 * 1000;

// The buffer holds four characters per started group of three bytes, plus one for the NUL that
// EVP_EncodeBlock appends. A 20-byte ticket needs 4 * 7 = 28 characters, so 29 are allocated.
std::string Base64(const std::string& bytes) {
    std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned length leaves out the NUL, so this trims the string to the text alone.
    b64.resize(static_cast<size_t>(n));
    return b64;
}

// A service ticket: SHA-1 over the base64 text of the session secret and the service name.
std::string Ticket(const std::string& secret, const char* service) {
    // The secret enters the hash as base64 text, not as raw bytes, and the service name follows
    // with no separator. Changing either gives a different ticket.
    const std::string input = Base64(secret) + service;
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
    // The digest is 20 raw bytes that may include zeros, hence the explicit length. StorageHeaders
    // has to encode it before it can go in a header.
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

VPLSoapProxy* Proxy(void* p) { return static_cast<VPLSoapProxy*>(p); }

// A read position in a string it does not own: the string must outlive the transfer, and `at`
// never passes its end.
struct Body {
    const std::string* bytes;
    size_t at = 0;
};

// Upload callback that hands over the next piece and moves the position on. With 10000 bytes and a
// 4096-byte buffer, successive calls return 4096, 4096, 1808 and then 0.
int64_t SendBody(VPLHttp2*, void* ctx, char* buf, uint64_t size) {
    auto* b = static_cast<Body*>(ctx);
    const size_t n = std::min<size_t>(size, b->bytes->size() - b->at);
    std::memcpy(buf, b->bytes->data() + b->at, n);
    b->at += n;
    return static_cast<int64_t>(n);
}

// Percent-encodes each path component (letters, digits and "-._~" stay, "/" separates).
std::string EncodePath(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned char so that bytes from 0x80 up stay non-negative, which isalnum and the
    // index into `hex` both need. UTF-8 is encoded byte by byte: C3 A9 becomes "%C3%A9", and a
    // space "%20".
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

// Host names are built from the domain, while the services' entries supply only their ports. With
// the domain "example.test", clusterHost becomes "www-c1.example.test". A missing or non-string
// domain, or one service without a port, fails the whole result.
std::optional<CloudEndpoints> CloudEndpoints::FromServicesJson(const json& s) {
    auto port = [&](const char* key) -> std::optional<uint16_t> {
        auto it = s.find(key);
        if (it == s.end() || !it->is_string()) return std::nullopt;
        const std::string v = it->get<std::string>();
        // The last colon is the one that counts, so earlier colons in the value do no harm:
        // "host:8443" gives 8443.
        const size_t colon = v.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        return static_cast<uint16_t>(std::atoi(v.c_str() + colon + 1));
    };
    if (!s.contains("domain") || !s["domain"].is_string()) return std::nullopt;
    CloudEndpoints e;
    const std::string domain = s["domain"].get<std::string>();
    e.host = "www." + domain;
    e.clusterHost = "www-c1." + domain;
    e.ansHost = "ans-c1." + domain;
    e.pxdHost = "pxd-c1." + domain;
    // The first pair fixes the list's element type, which lets the others be bare braces. The
    // pointers write straight into `e`, which is dropped whole if a port is missing.
    for (auto [key, field] : {std::pair{"ias", &e.ias}, {"vsds", &e.vsds}, {"vcs", &e.vcs}, {"pxd", &e.pxd},
                              {"control", &e.control}, {"ans", &e.ans}}) {
        auto p = port(key);
        if (!p) return std::nullopt;
        *field = *p;
    }
    return e;
}

CloudClient::CloudClient(CloudEndpoints endpoints) : ep_(std::move(endpoints)) {}

// Either proxy may be absent, because SignIn can fail before making one or both.
CloudClient::~CloudClient() {
    if (ias_) VPLIas_DestroyProxy(Proxy(ias_));
    if (vsds_) VPLVsDirectory_DestroyProxy(Proxy(vsds_));
}

// Runs in three steps: register a device or take the caller's, renew its credentials, then log the
// user in. A non-null `identity` is both input and output, so passing it back on the next run
// skips registration. With null, each call registers a new device.
int CloudClient::SignIn(const std::string& user, const std::string& password, const std::string& deviceName,
                        DeviceIdentity* identity) {
    VPLSoapProxy* p = nullptr;
    int rc = 0;
    // Proxies are kept between calls, so a repeated SignIn reuses them. If the second cannot be
    // made, the first stays for a later try or the destructor.
    if (!ias_) {
        if ((rc = VPLIas_CreateProxy(ep_.host.c_str(), ep_.ias, &p)) != 0) return rc;
        ias_ = p;
    }
    if (!vsds_) {
        if ((rc = VPLVsDirectory_CreateProxy(ep_.host.c_str(), ep_.vsds, &p)) != 0) return rc;
        vsds_ = p;
    }
    // Reads deviceId_ at the time of each call: a first registration goes out without a device id,
    // while the renewal and login after it carry the one just obtained.
    auto header = [&](vplex::ias::AbstractRequestType* h) {
        h->set_version("2.0");
        h->set_messageid("pc-1");
        if (deviceId_) h->set_deviceid(deviceId_);
    };
    std::string renewalToken;
    // A device id of 0 means the caller has no registered device yet.
    if (identity != nullptr && identity->deviceId != 0) {
        deviceId_ = identity->deviceId;
        renewalToken = identity->renewalToken;
    } else {
        vplex::ias::RegisterVirtualDeviceRequestType reg;
        header(reg.mutable__inherited());
        reg.set_username(user);
        reg.set_password(password);
        reg.set_hardwareinfo("pc");
        reg.set_devicename(deviceName);
        vplex::ias::RegisterVirtualDeviceResponseType regOut;
        if ((rc = VPLIas_RegisterVirtualDevice(Proxy(ias_), kTimeout, reg, &regOut)) != 0) return rc;
        deviceId_ = regOut._inherited().deviceid();
        renewalToken = regOut.renewaltoken();
    }

    vplex::ias::RenewVirtualDeviceCredentialsRequestType renew;
    header(renew.mutable__inherited());
    renew.set_renewaltoken(renewalToken);
    vplex::ias::RenewVirtualDeviceCredentialsResponseType renewOut;
    if ((rc = VPLIas_RenewVirtualDeviceCredentials(Proxy(ias_), kTimeout, renew, &renewOut)) != 0) return rc;
    // Stored before the login, so the caller holds the token from this renewal even when the login
    // then fails.
    if (identity != nullptr) *identity = DeviceIdentity{deviceId_, renewOut.renewaltoken()};

    vplex::ias::LoginRequestType login;
    header(login.mutable__inherited());
    login.set_username(user);
    login.set_namespace_("norvel");
    login.set_password(password);
    vplex::ias::LoginResponseType out;
    if ((rc = VPLIas_Login(Proxy(ias_), kTimeout, login, &out)) != 0) return rc;
    // Session state changes only once the login has succeeded. Both tickets come from the same
    // secret and differ by service name: one goes with the IAS key requests, the other with
    // directory and storage requests.
    userId_ = out.userid();
    sessionHandle_ = out.sessionhandle();
    secret_ = out.sessionsecret();
    iasTicket_ = Ticket(secret_, "IAS");
    vsTicket_ = Ticket(secret_, "Virtual Storage");
    return 0;
}

// Uses the directory proxy, session and device id that SignIn left. The reply's content is not
// used; only the return code reaches the caller.
int CloudClient::LinkAsPc(const std::string& deviceName) {
    vsd::LinkDeviceInput in;
    in.mutable_session()->set_sessionhandle(sessionHandle_);
    in.mutable_session()->set_serviceticket(vsTicket_);
    in.set_userid(userId_);
    in.set_deviceid(deviceId_);
    in.set_deviceclass("PC");
    in.set_devicename(deviceName);
    in.set_isnorvel(false);
    in.set_hascamera(false);
    in.set_osversion("Linux");
    in.set_protocolversion("4");
    vsd::LinkDeviceOutput out;
    return VPLVsDirectory_LinkDevice(Proxy(vsds_), kTimeout, in, &out);
}

namespace {
// Carries no session or ticket. A status other than 200 comes back negated, so 404 gives -404.
int Control(uint16_t port, const std::string& path, const json& body, json* reply) {
    VPLHttp2 http;
    http.SetUri("http://127.0.0.1:" + std::to_string(port) + path);
    http.SetTimeout(kTimeout);
    std::string response;
    const int rc = http.Post(body.dump(), response);
    if (rc != 0) return rc;
    if (http.GetStatusCode() != 200) return -http.GetStatusCode();
    // Parsing with exceptions off turns malformed text into a discarded value instead of throwing,
    // and the call still returns 0.
    if (reply) *reply = json::parse(response, nullptr, false);
    return 0;
}
}  // namespace

// The node is tied to the signed-in device by deviceId_, so SignIn comes first. An empty `routes`
// is sent as an empty array.
int CloudClient::RegisterStorageNode(const std::string& user, const std::string& name,
                                     const std::vector<Route>& routes) {
    json r = json::array();
    for (const Route& route : routes)
        r.push_back({{"route_type", route.type}, {"server", route.server}, {"port", route.port},
                     {"port_type", "PORT_VISTEL"}});
    const json body{{"name", user},         {"device_id", deviceId_},     {"storage_name", name},
                    {"routes", r},          {"media_server", true},       {"remote_file_access", true}};
    return Control(ep_.control, "/storage_nodes", body, nullptr);
}

// Names the node by user and device id alone; the storage name plays no part.
int CloudClient::RemoveStorageNode(const std::string& user) {
    return Control(ep_.control, "/storage_nodes/remove", json{{"name", user}, {"device_id", deviceId_}}, nullptr);
}

int CloudClient::cloudInfo(vsd::GetCloudInfoOutput* out) {
    vsd::GetCloudInfoInput in;
    in.mutable_session()->set_sessionhandle(sessionHandle_);
    in.mutable_session()->set_serviceticket(vsTicket_);
    in.set_userid(userId_);
    in.set_deviceid(deviceId_);
    return VPLVsDirectory_GetCloudInfo(Proxy(vsds_), kTimeout, in, out);
}

// Finds the dataset or creates it. Type and name must both match before an existing one is taken,
// and 0 stands for failure of either request.
uint64_t CloudClient::MediaMetadataDataset() {
    constexpr const char* kName = "Media MetaData VCS";
    vsd::GetCloudInfoOutput out;
    if (cloudInfo(&out) != 0) return 0;
    for (const auto& d : out.datasets())
        if (d.datasettype() == vsd::USER_CONTENT_METADATA && d.datasetname() == kName) return d.datasetid();
    vsd::AddDataSetInput add;
    add.mutable_session()->set_sessionhandle(sessionHandle_);
    add.mutable_session()->set_serviceticket(vsTicket_);
    add.set_userid(userId_);
    add.set_datasetname(kName);
    add.set_datasettypeid(vsd::USER_CONTENT_METADATA);
    vsd::AddDataSetOutput addOut;
    if (VPLVsDirectory_AddDataSet(Proxy(vsds_), kTimeout, add, &addOut) != 0) return 0;
    return addOut.datasetid();
}

// The dataset whose cluster id is this device's id. The has_clusterid test keeps an unset field's
// default from being compared. A result of 0 covers both a failed request and no match.
uint64_t CloudClient::HostedDataset() {
    vsd::GetCloudInfoOutput out;
    if (cloudInfo(&out) != 0) return 0;
    for (const auto& d : out.datasets())
        if (d.has_clusterid() && d.clusterid() == deviceId_) return d.datasetid();
    return 0;
}

// `ids` is replaced rather than appended to, and is left untouched when the request fails.
int CloudClient::LinkedDevices(std::vector<uint64_t>* ids) {
    vsd::GetCloudInfoOutput out;
    if (int rc = cloudInfo(&out); rc != 0) return rc;
    ids->clear();
    for (const auto& d : out.devices()) ids->push_back(d.deviceid());
    return 0;
}

int CloudClient::ServerKey(std::string* key) {
    vplex::ias::GetServerKeyRequestType req;
    iasHeader(req.mutable__inherited());
    req.set_userid(userId_);
    vplex::ias::GetServerKeyResponseType out;
    if (int rc = VPLIas_GetServerKey(Proxy(ias_), kTimeout, req, &out); rc != 0) return rc;
    *key = out.serverkey();
    return 0;
}

// The three outputs are written only after the request succeeds.
int CloudClient::SessionKey(const std::string& type, std::string* key, std::string* blob, uint32_t* instanceId) {
    vplex::ias::GetSessionKeyRequestType req;
    iasHeader(req.mutable__inherited());
    req.set_type(type);
    vplex::ias::GetSessionKeyResponseType out;
    if (int rc = VPLIas_GetSessionKey(Proxy(ias_), kTimeout, req, &out); rc != 0) return rc;
    *key = out.sessionkey();
    *blob = out.encryptedsessionkey();
    *instanceId = out.instanceid();
    return 0;
}

// Unlike the header that SignIn builds, this one carries the session handle and IAS ticket, so it
// is of use only after a login.
void CloudClient::iasHeader(vplex::ias::AbstractRequestType* h) const {
    h->set_version("2.0");
    h->set_messageid("pc-keys");
    h->set_deviceid(deviceId_);
    h->set_sessionhandle(sessionHandle_);
    h->set_serviceticket(iasTicket_);
}

// The session handle is printed as a signed number, so one with its top bit set appears negative:
// all 64 bits set gives "-1". The ticket's raw bytes go as base64.
std::vector<std::pair<std::string, std::string>> CloudClient::StorageHeaders() const {
    return {{"X-qx-userId", std::to_string(userId_)},
            {"X-qx-sessionHandle", std::to_string(static_cast<int64_t>(sessionHandle_))},
            {"X-qx-serviceTicket", Base64(vsTicket_)},
            {"X-qx-deviceId", std::to_string(deviceId_)}};
}

// A method other than GET or DELETE is sent as POST, and only POST uses `body`. `reply` is written
// on status 200 alone.
int CloudClient::rest(const char* method, const std::string& path, const std::string& body, std::string* reply) {
    VPLHttp2 http;
    http.SetUri("https://" + ep_.clusterHost + ":" + std::to_string(ep_.vcs) + path);
    http.SetTimeout(kTimeout);
    for (const auto& [k, v] : StorageHeaders()) http.AddRequestHeader(k, v);
    std::string response;
    const std::string m = method;
    const int rc = m == "GET" ? http.Get(response) : m == "DELETE" ? http.Delete(response) : http.Post(body, response);
    if (rc != 0) return rc;
    if (http.GetStatusCode() != 200) return -http.GetStatusCode();
    if (reply) *reply = response;
    return 0;
}

// Three steps: get an upload URL for the dataset, send the bytes there, then post metadata that
// binds that URL to the path. The path appears only in the last step, so a failure before it posts
// nothing under that name.
int CloudClient::Put(uint64_t dataset, const std::string& path, const std::string& bytes) {
    const std::string ds = std::to_string(dataset);
    std::string text;
    int rc = rest("GET", "/vcs/accessinfo/" + ds + "/?method=PUT", "", &text);
    if (rc != 0) return rc;
    const json access = json::parse(text, nullptr, false);
    // Malformed text parses to a discarded value, which is not an object, so it ends here too.
    if (!access.is_object() || !access.contains("accessUrl")) return -1;
    {
        VPLHttp2 http;
        http.SetUri(access.at("accessUrl").get<std::string>());
        http.SetTimeout(kTimeout);
        if (access.contains("header"))
            for (auto& [k, v] : access.at("header").items()) http.AddRequestHeader(k, v.get<std::string>());
        Body b{&bytes};
        std::string response;
        rc = http.PutWithCallback(SendBody, &b, bytes.size(), nullptr, nullptr, response);
        if (rc != 0) return rc;
        if (http.GetStatusCode() != 200) return -http.GetStatusCode();
    }
    // Whole seconds scaled to milliseconds, widened to 64 bits before multiplying: 1700000000
    // becomes 1700000000000.
    const uint64_t nowMs = static_cast<uint64_t>(time(nullptr)) * 1000;
    const json commit{{"size", bytes.size()},
                      {"updateDevice", deviceId_},
                      {"accessUrl", access.at("accessUrl")},
                      {"createDate", nowMs},
                      {"lastChanged", nowMs}};
    return rest("POST", "/vcs/filemetadata/" + ds + "/" + EncodePath(path), commit.dump(), nullptr);
}

// Resolves a path in two requests, first to its component id and then to its newest revision; Get
// and Delete need both. *compId may already be set when the second request fails.
int CloudClient::latest(uint64_t dataset, const std::string& path, uint64_t* compId, uint64_t* revision) {
    const std::string ds = std::to_string(dataset);
    std::string text;
    int rc = rest("POST", "/vcs/metadata/getcompid/" + ds + "/" + EncodePath(path), "", &text);
    if (rc != 0) return rc;
    const json comp = json::parse(text, nullptr, false);
    if (!comp.is_object() || !comp.contains("compId")) return -1;
    *compId = comp["compId"].get<uint64_t>();
    rc = rest("GET", "/vcs/metadata/filemetadata/" + ds + "/" + EncodePath(path) + "?compId=" + std::to_string(*compId),
              "", &text);
    if (rc != 0) return rc;
    const json meta = json::parse(text, nullptr, false);
    *revision = 0;
    // Takes the highest number whatever the order, so revisions 3, 7, 5 give 7. An entry without a
    // number counts as 0.
    if (meta.is_object() && meta.contains("revisionList") && meta["revisionList"].is_array())
        for (const auto& r : meta["revisionList"]) *revision = std::max(*revision, r.value("revision", uint64_t{0}));
    // With no usable list, the revision count stands in for the newest number. If that is 0 or
    // absent as well, the lookup fails with -1.
    if (*revision == 0 && meta.is_object()) *revision = meta.value("numOfRevisions", uint64_t{0});
    return *revision == 0 ? -1 : 0;
}

// Here the access request names the path, component and revision, whereas Put names only the
// dataset. The download sends the headers that came with the URL, not StorageHeaders.
int CloudClient::Get(uint64_t dataset, const std::string& path, std::string* bytes) {
    uint64_t compId = 0, revision = 0;
    int rc = latest(dataset, path, &compId, &revision);
    if (rc != 0) return rc;
    std::string text;
    rc = rest("GET", "/vcs/accessinfo/" + std::to_string(dataset) + "/" + EncodePath(path) + "?compId=" +
                         std::to_string(compId) + "&revision=" + std::to_string(revision) + "&method=GET",
              "", &text);
    if (rc != 0) return rc;
    const json access = json::parse(text, nullptr, false);
    if (!access.is_object() || !access.contains("accessUrl")) return -1;
    VPLHttp2 http;
    http.SetUri(access.at("accessUrl").get<std::string>());
    http.SetTimeout(kTimeout);
    if (access.contains("header"))
        for (auto& [k, v] : access.at("header").items()) http.AddRequestHeader(k, v.get<std::string>());
    rc = http.Get(*bytes);
    if (rc != 0) return rc;
    return http.GetStatusCode() == 200 ? 0 : -http.GetStatusCode();
}

// Looks the file up first, so a path that does not resolve returns that error and no delete is
// sent. The request names the newest revision found.
int CloudClient::Delete(uint64_t dataset, const std::string& path) {
    uint64_t compId = 0, revision = 0;
    const int rc = latest(dataset, path, &compId, &revision);
    if (rc != 0) return rc;
    return rest("DELETE", "/vcs/metadata/file/" + std::to_string(dataset) + "/" + EncodePath(path) +
                              "?compId=" + std::to_string(compId) + "&revision=" + std::to_string(revision),
                "", nullptr);
}

}  // namespace zqe_pc
