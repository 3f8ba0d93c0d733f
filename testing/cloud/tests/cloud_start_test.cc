// Start-up of the loopback cloud: the files it writes, a well-formed answer from every
// HTTPS service to an empty request, TCP on the notification and relay ports, the
// control interface, and sign-in through the identity proxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cloud_fixture.h"
#include "vplex_error.h"

namespace zqe_cloud_test {
namespace {

using nlohmann::ordered_json;

// A true result shows that something listens on the port and says nothing about its protocol,
// since no byte is sent. If socket() fails, connect on -1 fails as well, so that case also comes
// out as false.
bool AcceptsTcp(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port and address go into the structure in network byte order. Without htons a little-endian
    // machine would take port 8080 (0x1F90) for 36895 (0x901F).
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

using CloudStartTest = CloudTest;

TEST_F(CloudStartTest, WritesServicesAndCaOnceEveryServiceListens) {
    const ordered_json services = ordered_json::parse(zqe_test::ReadFile(dir_.sub("cloud/services.json")));
    const zqe_cloud::ServicePorts& p = cloud_->Ports();
    const std::vector<std::pair<const char*, uint16_t>> expected = {
        {"ias", p.ias}, {"nus", p.nus}, {"vsds", p.vsds}, {"vcs", p.vcs},
        {"ops", p.ops}, {"ans", p.ans}, {"pxd", p.pxd},   {"control", p.control}};
    for (const auto& [key, port] : expected) {
        ASSERT_NE(port, 0) << key;
        EXPECT_EQ(services.at(key), "127.0.0.1:" + std::to_string(port)) << key;
    }
    EXPECT_NE(zqe_test::ReadFile(cloud_->CaPath()).find("BEGIN CERTIFICATE"), std::string::npos);
    // These two ports get a bare connect; the other five services are sent an HTTPS request in the
    // next test.
    EXPECT_TRUE(AcceptsTcp(p.ans));
    EXPECT_TRUE(AcceptsTcp(p.pxd));
}

TEST_F(CloudStartTest, EveryHttpsServiceAnswersAnEmptyRequestWellFormed) {
    const zqe_cloud::ServicePorts& p = cloud_->Ports();
    for (uint16_t port : {p.ias, p.nus, p.vsds}) {
        std::string body;
        int status = 0;
        // The return value covers the transport alone: an HTTP error such as 500 still returns 0
        // and is reported through status.
        ASSERT_EQ(HttpPost(Url(port, "/"), "", &body, &status), 0);
        // These three answer in XML, and SOAP over HTTP carries a fault with status 500, so both
        // the status and the fault element are checked.
        EXPECT_EQ(status, 500);
        EXPECT_NE(body.find("<faultstring>"), std::string::npos) << body;
    }
    for (uint16_t port : {p.vcs, p.ops}) {
        std::string body;
        int status = 0;
        ASSERT_EQ(HttpPost(Url(port, "/"), "", &body, &status), 0);
        EXPECT_GE(status, 400);
        // With exceptions turned off, text that is not JSON parses to a discarded value. An empty
        // body is discarded too, so the error reply must carry a JSON text.
        EXPECT_FALSE(ordered_json::parse(body, nullptr, false).is_discarded()) << body;
    }
}

TEST_F(CloudStartTest, ControlInterfaceCreatesAndDescribesUsers) {
    const std::string control = "http://127.0.0.1:" + std::to_string(cloud_->Ports().control);
    std::string body;
    int status = 0;
    ASSERT_EQ(HttpPost(control + "/users", R"({"name":"kim","password":"pw"})", &body, &status), 0);
    ASSERT_EQ(status, 200);
    const uint64_t id = ordered_json::parse(body).at("id").get<uint64_t>();
    EXPECT_NE(id, 0u);
    // Taking a name twice is a conflict even with another password. The id read back below must
    // still be the first one, which shows that the refused request did not replace the user.
    ASSERT_EQ(HttpPost(control + "/users", R"({"name":"kim","password":"other"})", &body, &status), 0);
    EXPECT_EQ(status, 409);
    ASSERT_EQ(HttpGet(control + "/users/kim", &body, &status), 0);
    ASSERT_EQ(status, 200);
    const ordered_json user = ordered_json::parse(body);
    EXPECT_EQ(user.at("id").get<uint64_t>(), id);
    // The list is empty because kim has been created here but no device has signed in.
    EXPECT_TRUE(user.at("devices").empty());
    ASSERT_EQ(HttpGet(control + "/users/nobody", &body, &status), 0);
    EXPECT_EQ(status, 404);
    // Bad requests are refused, not fatal.
    for (const char* bad : {"", "[]", "{\"name\":1}", "{\"service\":\"ias\"}"}) {
        // The four bodies are no JSON at all, an array, a name of the wrong type and an object
        // without a name. Both addresses must refuse each of them, and each further request also
        // shows that the service survived the one before.
        ASSERT_EQ(HttpPost(control + "/users", bad, &body, &status), 0);
        EXPECT_EQ(status, 400) << bad;
        ASSERT_EQ(HttpPost(control + "/faults", bad, &body, &status), 0);
        EXPECT_EQ(status, 400) << bad;
    }
}

TEST_F(CloudStartTest, SignInWithTheRightPasswordOnlyAndSessionKeysOfEveryType) {
    ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
    // The whole test runs on this one device, so the order matters: logout comes last because the
    // key requests before it need the session.
    Device d = SignIn("kim", "pw");
    ASSERT_NE(d.userId, 0u);

    vplex::ias::LoginRequestType login;
    // The last argument is false for the login and true for the requests below that act within a
    // session.
    FillHeader(login.mutable__inherited(), &d, false);
    login.set_username("kim");
    login.set_namespace_("norvel");
    login.set_password("wrong");
    vplex::ias::LoginResponseType out;
    // The device already holds a session from the right password, and that must not help a login
    // with a wrong one.
    EXPECT_EQ(VPLIas_Login(ias_, kTimeout, login, &out), VPLEX_ERR_INVALID_LOGIN);

    for (const char* type : {"ANS", "PXD", "CCD"}) {
        vplex::ias::GetSessionKeyRequestType req;
        FillHeader(req.mutable__inherited(), &d, true);
        req.set_type(type);
        if (std::string(type) == "CCD") {
            // A device-to-device key names the device to reach.
            auto* device = req.add_keyattributes();
            device->set_attributename("CCDServerDeviceId");
            device->set_attributevalue(std::to_string(d.deviceId));
            auto* user = req.add_keyattributes();
            user->set_attributename("CCDServerUserId");
            user->set_attributevalue(std::to_string(d.userId));
        }
        vplex::ias::GetSessionKeyResponseType key;
        ASSERT_EQ(VPLIas_GetSessionKey(ias_, kTimeout, req, &key), 0) << type;
        // The reply carries the key in a plain and an encrypted form; the test asks only that
        // neither is empty.
        EXPECT_FALSE(key.sessionkey().empty());
        EXPECT_FALSE(key.encryptedsessionkey().empty());
    }
    vplex::ias::GetServerKeyRequestType sk;
    FillHeader(sk.mutable__inherited(), &d, true);
    sk.set_userid(d.userId);
    vplex::ias::GetServerKeyResponseType skOut;
    ASSERT_EQ(VPLIas_GetServerKey(ias_, kTimeout, sk, &skOut), 0);
    EXPECT_EQ(skOut.serverkey().size(), 20u);

    // A wrong ticket is not a session.
    vplex::ias::GetSessionKeyRequestType forged;
    FillHeader(forged.mutable__inherited(), &d, true);
    // The ticket is replaced after FillHeader, which would otherwise overwrite it. Apart from that
    // the request is built like the ANS request accepted above, so the refusal comes down to the
    // ticket.
    forged.mutable__inherited()->set_serviceticket(std::string(20, 'x'));
    forged.set_type("ANS");
    vplex::ias::GetSessionKeyResponseType forgedOut;
    EXPECT_EQ(VPLIas_GetSessionKey(ias_, kTimeout, forged, &forgedOut), -32202);

    vplex::ias::LogoutRequestType logout;
    FillHeader(logout.mutable__inherited(), &d, true);
    vplex::ias::LogoutResponseType logoutOut;
    ASSERT_EQ(VPLIas_Logout(ias_, kTimeout, logout, &logoutOut), 0);
    vplex::ias::GetSessionKeyRequestType after;
    FillHeader(after.mutable__inherited(), &d, true);
    after.set_type("ANS");
    // The same kind of request passed before the logout. It now gets the code a wrong ticket gets,
    // so a caller cannot tell an ended session from one that never existed.
    EXPECT_EQ(VPLIas_GetSessionKey(ias_, kTimeout, after, &forgedOut), -32202);
}

}  // namespace
}  // namespace zqe_cloud_test
