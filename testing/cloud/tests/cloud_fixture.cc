/*
 * Runs a loopback cloud around each test and acts as its client. Starting it points the HTTP
 * client at the cloud's CA and host names before the identity and directory proxies are created,
 * and stopping it undoes both. SignIn turns a name and password into a Device, whose session
 * handle and derived tickets the header and session builders put into later requests. Upload uses
 * those headers to fetch an upload address, store the bytes there and commit them under a path.
 */
#include "cloud_fixture.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace zqe_cloud_test {

std::string Base64(const std::string& bytes) {
    // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock also writes a
    // terminating zero, hence the extra byte. For a 20-byte ticket that is 4 * 7 + 1 = 29, and the
    // resize to the returned 28 drops the zero. Empty input gives an empty string.
    std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    b64.resize(static_cast<size_t>(n));
    return b64;
}

std::string Ticket(const std::string& secret, const char* service) {
    // The service name follows the base64 text directly, with no separator, so one secret gives a
    // different ticket for each service.
    const std::string input = Base64(secret) + service;
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
    // The ticket is the raw 20-byte digest and may contain zero bytes, so the length is passed
    // explicitly.
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

void CloudTest::SetUp() {
    cloud_ = std::make_unique<zqe_cloud::LoopbackCloud>(zqe_cloud::CloudOptions{dir_.sub("cloud")});
    StartCloud();
}

void CloudTest::TearDown() { StopCloud(); }

void CloudTest::StartCloud() {
    // The CA path, the resolve list and the ports are read after Start, and the proxies come last.
    // A failed assertion leaves this function early with the remaining proxies still null.
    ASSERT_TRUE(cloud_->Start()) << cloud_->LastError();
    ASSERT_EQ(VPLHttp2::SetCaFile(cloud_->CaPath()), 0);
    ASSERT_EQ(VPLHttp2::SetResolveList(cloud_->ResolveList()), 0);
    host_ = cloud_->Host();
    ASSERT_EQ(VPLIas_CreateProxy(host_.c_str(), cloud_->Ports().ias, &ias_), 0);
    ASSERT_EQ(VPLVsDirectory_CreateProxy(host_.c_str(), cloud_->Ports().vsds, &vsds_), 0);
}

void CloudTest::StopCloud() {
    // A proxy can be null here when StartCloud ended at a failed assertion before creating it.
    if (ias_) VPLIas_DestroyProxy(ias_);
    if (vsds_) VPLVsDirectory_DestroyProxy(vsds_);
    // Cleared so that a second StopCloud, such as the one in TearDown after a failed restart, does
    // not destroy the same proxies again.
    ias_ = vsds_ = nullptr;
    cloud_->Stop();
    // These settings are made through static calls and would outlast the fixture, so they are
    // reset to keep a later test from inheriting this cloud's.
    VPLHttp2::SetCaFile("");
    VPLHttp2::SetResolveList("");
}

std::string CloudTest::Url(uint16_t port, const std::string& path) const {
    return "https://" + cloud_->Host() + ":" + std::to_string(port) + path;
}

void CloudTest::FillHeader(vplex::ias::AbstractRequestType* h, const Device* d, bool withSession) const {
    h->set_version("2.0");
    h->set_messageid("ccd-1");
    // Registration happens before the device has an id, so the field is left out while there is no
    // device or its id is still 0.
    if (d && d->deviceId) h->set_deviceid(d->deviceId);
    if (withSession && d) {
        h->set_sessionhandle(d->sessionHandle);
        h->set_serviceticket(d->iasTicket);
        h->set_serviceid("IAS");
    }
}

// The order is fixed: registration returns the device id and a renewal token, and the renewal and
// login headers carry that id. The checks are EXPECTs because a fatal assertion cannot be used in
// a function that returns a value.
Device CloudTest::SignIn(const std::string& user, const std::string& password) {
    Device d;
    vplex::ias::RegisterVirtualDeviceRequestType reg;
    FillHeader(reg.mutable__inherited(), nullptr, false);
    reg.set_username(user);
    reg.set_password(password);
    reg.set_hardwareinfo("hw");
    reg.set_devicename("iOS12345");
    vplex::ias::RegisterVirtualDeviceResponseType regOut;
    EXPECT_EQ(VPLIas_RegisterVirtualDevice(ias_, kTimeout, reg, &regOut), 0);
    d.deviceId = regOut._inherited().deviceid();
    EXPECT_NE(d.deviceId, 0u);

    vplex::ias::RenewVirtualDeviceCredentialsRequestType renew;
    FillHeader(renew.mutable__inherited(), &d, false);
    renew.set_renewaltoken(regOut.renewaltoken());
    vplex::ias::RenewVirtualDeviceCredentialsResponseType renewOut;
    EXPECT_EQ(VPLIas_RenewVirtualDeviceCredentials(ias_, kTimeout, renew, &renewOut), 0);
    EXPECT_FALSE(renewOut.secretdevicecredentials().empty());

    vplex::ias::LoginRequestType login;
    FillHeader(login.mutable__inherited(), &d, false);
    login.set_username(user);
    login.set_namespace_("norvel");
    login.set_password(password);
    vplex::ias::LoginResponseType out;
    EXPECT_EQ(VPLIas_Login(ias_, kTimeout, login, &out), 0);
    d.userId = out.userid();
    d.sessionHandle = out.sessionhandle();
    d.secret = out.sessionsecret();
    // One session secret yields three tickets. The IAS one goes into identity headers, the Virtual
    // Storage one into both directory sessions and storage headers.
    d.iasTicket = Ticket(d.secret, "IAS");
    d.vsTicket = Ticket(d.secret, "Virtual Storage");
    d.opsTicket = Ticket(d.secret, "OPS");
    return d;
}

// The session handle is written as a signed decimal, so a handle with its top bit set appears
// negative: 2^64 - 1 becomes -1. The ticket is binary and is therefore sent as base64.
std::vector<std::pair<std::string, std::string>> CloudTest::StorageHeaders(const Device& d) {
    return {{"X-qx-userId", std::to_string(d.userId)},
            {"X-qx-sessionHandle", std::to_string(static_cast<int64_t>(d.sessionHandle))},
            {"X-qx-serviceTicket", Base64(d.vsTicket)},
            {"X-qx-deviceId", std::to_string(d.deviceId)}};
}

int CloudTest::Upload(const Device& d, uint16_t vcsPort, uint64_t dataset, const std::string& path,
                      const std::string& bytes, nlohmann::ordered_json* commit, bool withTimes) {
    const std::string server = "https://" + cloud_->ClusterHost(1) + ":" + std::to_string(vcsPort);
    std::string body;
    int status = 0;
    int rc = HttpGet(server + "/vcs/accessinfo/" + std::to_string(dataset) + "/?method=PUT", &body, &status,
                     StorageHeaders(d));
    // A client error is returned as it is, otherwise the status is negated: a 503 comes back as
    // -503.
    if (rc != 0 || status != 200) return rc ? rc : -status;
    // Parsing without exceptions turns a malformed body into a value that is not an object, so a
    // garbled reply ends in -1 on the next line.
    const nlohmann::ordered_json access = nlohmann::ordered_json::parse(body, nullptr, false);
    if (!access.is_object() || !access.contains("accessUrl")) return -1;
    // Put sends a file, so the bytes are written to disk first; each upload reuses the same name.
    const std::string file = dir_.sub("upload.bin");
    if (!zqe_test::WriteFile(file, bytes)) return -1;
    {
        VPLHttp2 http;
        http.SetUri(access.at("accessUrl").get<std::string>());
        http.SetTimeout(kTimeout);
        // The access reply dictates the headers of the PUT, which are passed on unchanged.
        for (auto& [k, v] : access.at("header").items()) http.AddRequestHeader(k, v.get<std::string>());
        std::string response;
        rc = http.Put(file, nullptr, nullptr, response);
        if (rc != 0 || http.GetStatusCode() != 200) return rc ? rc : -http.GetStatusCode();
    }
    // The commit repeats the access URL of the PUT, which connects the path to the bytes just
    // stored.
    nlohmann::ordered_json request{
        {"size", bytes.size()}, {"updateDevice", d.deviceId}, {"accessUrl", access.at("accessUrl")}};
    if (withTimes) {
        request["createDate"] = 1700000000000ull;
        request["lastChanged"] = 1700000000000ull;
    }
    rc = HttpPost(server + "/vcs/filemetadata/" + std::to_string(dataset) + "/" + path, request.dump(), &body, &status,
                  StorageHeaders(d));
    if (rc != 0 || status != 200) return rc ? rc : -status;
    // Written on success only. A reply that does not parse still returns 0, with a discarded JSON
    // value in *commit.
    if (commit) *commit = nlohmann::ordered_json::parse(body, nullptr, false);
    return 0;
}

vplex::vsDirectory::SessionInfo CloudTest::Session(const Device& d) const {
    vplex::vsDirectory::SessionInfo s;
    s.set_sessionhandle(d.sessionHandle);
    s.set_serviceticket(d.vsTicket);
    return s;
}

void CloudTest::Link(const Device& d, const std::string& name) {
    vplex::vsDirectory::LinkDeviceInput in;
    *in.mutable_session() = Session(d);
    in.set_userid(d.userId);
    in.set_deviceid(d.deviceId);
    in.set_deviceclass("Phone");
    in.set_devicename(name);
    // Devices linked through here count toward the limit on devices of other makers.
    in.set_isnorvel(false);
    in.set_hascamera(true);
    in.set_osversion("iOS 9.3");
    in.set_protocolversion("4");
    vplex::vsDirectory::LinkDeviceOutput out;
    ASSERT_EQ(VPLVsDirectory_LinkDevice(vsds_, kTimeout, in, &out), 0);
}

namespace {

int Request(const char* method, const std::string& url, const std::string& body, std::string* response, int* status,
            const std::vector<std::pair<std::string, std::string>>& headers) {
    VPLHttp2 http;
    http.SetUri(url);
    http.SetTimeout(kTimeout);
    for (const auto& [k, v] : headers) http.AddRequestHeader(k, v);
    // Any method other than POST is sent as a GET, and the body is then ignored.
    const int rc = std::string(method) == "POST" ? http.Post(body, *response) : http.Get(*response);
    *status = http.GetStatusCode();
    return rc;
}

}  // namespace

int HttpPost(const std::string& url, const std::string& body, std::string* response, int* status,
             const std::vector<std::pair<std::string, std::string>>& headers) {
    return Request("POST", url, body, response, status, headers);
}

int HttpGet(const std::string& url, std::string* response, int* status,
            const std::vector<std::pair<std::string, std::string>>& headers) {
    return Request("GET", url, "", response, status, headers);
}

std::vector<std::pair<std::string, zqe_cloud::Fault>> ReadFaults(const std::string& operation) {
    using zqe_cloud::Fault;
    return {{"500", Fault::Error("vcs", operation, 500)},
            {"503", Fault::Error("vcs", operation, 503)},
            {"dropped", Fault::Drop("vcs", operation)},
            {"cut", Fault::Cut("vcs", operation)},
            {"not JSON", Fault::Garble("vcs", operation)}};
}

}  // namespace zqe_cloud_test
