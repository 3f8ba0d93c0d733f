// The SOAP call and the identity and update proxies against the fake SOAP service over
// real TLS on 127.0.0.1. Reply bodies are written by hand from the services' element
// rules.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_soap_service.h"
#include "test_ca.h"
#include "vpl_error.h"
#include "vplex_error.h"
#include "vplex_http2.h"
#include "vplex_ias.h"
#include "vplex_nus.h"
#include "vplex_soap.h"
#include "vplex_xml_test_support.h"

namespace {

using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;

constexpr VPLTime_t kTimeout = 10 * 1000 * 1000;
// The namespace also starts the SOAP action: with "/Login" appended it is the key under which the
// fake service looks up its reply.
const std::string kIasNs = "urn:ias.wsapi.norvelcloud.com";
const std::string kNusNs = "urn:nus.wsapi.norvelcloud.com";
// Leaves out ErrorCode on purpose, so each reply can add the code it needs after these elements.
const std::string kHeader =
    "<Version>2.0</Version><MessageId>r-1</MessageId><TimeStamp>1700000000999</TimeStamp>";

// An identity or update reply element inside the fake's envelope.
std::string Reply(const std::string& ns, const std::string& operation, const std::string& children) {
    // The children go in as raw XML, so callers escape text themselves. For "Login" the element is
    // LoginResponse with the service namespace as its default namespace.
    return fake::FakeSoapService::Envelope("<" + operation + "Response xmlns=\"" + ns + "\">" + children + "</" +
                                           operation + "Response>");
}

// Picks values that strain the parser: a session handle above the signed 64-bit maximum, base64
// text with a trailing newline, and an escaped ampersand in the display name.
const std::string kLoginChildren =
    kHeader +
    "<ErrorCode>0</ErrorCode><SessionHandle>12345678901234567890</SessionHandle>"
    "<SessionSecret>c2VjcmV0LWJ5dGVz\n</SessionSecret><AccountId>acc-1</AccountId><UserId>42</UserId>"
    "<DisplayName>Alice &amp; Bob</DisplayName><StorageRegion>eu</StorageRegion>";

// The values set here appear literally in the envelope that
// LoginSendsTheEnvelopeAndFillsTheResponse expects, so a change here must be made there too.
vplex::ias::LoginRequestType DaemonLogin(const std::string& password = "s3cret") {
    vplex::ias::LoginRequestType login;
    login.mutable__inherited()->set_version("2.0");
    login.mutable__inherited()->set_messageid("ccd-1700000000000");
    login.mutable__inherited()->set_deviceid(123456789);
    login.set_username("alice");
    login.set_namespace_("norvel");
    login.set_password(password);
    return login;
}

// Gives each test its own certificate authority, TLS service and pair of proxies. The service is
// started first because the proxies need its port, and the authority's certificate is written to a
// file so that the client accepts the service.
class SoapTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.Start());
        ASSERT_TRUE(ca_.WriteCertFile(dir_.sub("ca.pem")));
        // Set through a static call and not on a proxy, so it would outlast this fixture; TearDown
        // therefore sets it again.
        VPLHttp2::SetCaFile(dir_.sub("ca.pem"));
        ASSERT_EQ(VPLIas_CreateProxy(host_, service_.port(), &ias_), 0);
        ASSERT_EQ(VPLNus_CreateProxy(host_, service_.port(), &nus_), 0);
    }
    // The proxies are destroyed while host_ and the service still exist, and each destroy must
    // report success.
    void TearDown() override {
        EXPECT_EQ(VPLIas_DestroyProxy(ias_), 0);
        EXPECT_EQ(VPLNus_DestroyProxy(nus_), 0);
        VPLHttp2::SetCaFile("");
        service_.Stop();
    }

    void ReplyLogin(const std::string& children) {
        service_.SetReplyBody(kIasNs + "/Login", Reply(kIasNs, "Login", children));
    }

    xmltest::TempDir dir_;
    fake::TestCa ca_;
    // Has to stay below ca_, from which it is constructed: members are initialised in the order of
    // their declaration.
    fake::FakeSoapService service_{ca_};
    // A writable array and not a string literal, because the proxies keep a pointer to this text
    // and HostTextIsHeldByReference rewrites it. It must live as long as the proxies do.
    char host_[32] = "127.0.0.1";
    VPLSoapProxy* ias_ = nullptr;
    VPLSoapProxy* nus_ = nullptr;
};

TEST_F(SoapTest, LoginSendsTheEnvelopeAndFillsTheResponse) {
    ReplyLogin(kLoginChildren);
    // The exchange is logged to standard output, so the capture has to be open before the call is
    // made.
    xmltest::StdoutCapture capture;
    vplex::ias::LoginResponseType response;
    ASSERT_EQ(VPLIas_Login(ias_, kTimeout, DaemonLogin(), &response), 0);
    std::string log = capture.stop();

    ASSERT_EQ(service_.Calls().size(), 1u);
    fake::SoapCall call = service_.Calls()[0];
    EXPECT_EQ(call.target, "/ias/services/IdentityAuthenticationSOAP");
    EXPECT_EQ(call.action, kIasNs + "/Login");
    EXPECT_EQ(call.contentType, "text/xml; charset=utf-8");
    // Compared as a whole, which fixes the order of the elements: the inherited Version, MessageId
    // and DeviceId come before the login's own fields. Fields that were not set do not appear.
    EXPECT_EQ(call.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
              "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><S:Body>"
              "<Login xmlns=\"urn:ias.wsapi.norvelcloud.com\"><Version>2.0</Version>"
              "<MessageId>ccd-1700000000000</MessageId><DeviceId>123456789</DeviceId><Username>alice</Username>"
              "<Namespace>norvel</Namespace><Password>s3cret</Password></Login></S:Body></S:Envelope>");

    EXPECT_TRUE(response.IsInitialized());
    // Above 9223372036854775807, so parsing through a signed 64-bit type would lose it.
    EXPECT_EQ(response.sessionhandle(), 12345678901234567890ull);
    EXPECT_EQ(response.sessionsecret(), "secret-bytes");
    EXPECT_EQ(response.userid(), 42u);
    EXPECT_EQ(response.displayname(), "Alice & Bob");
    EXPECT_EQ(response._inherited().timestamp(), 1700000000999ull);
    // Serialising and parsing back shows that the message filled from XML is also a complete
    // protobuf message with nothing lost on the wire.
    std::string wire;
    ASSERT_TRUE(response.SerializeToString(&wire));
    vplex::ias::LoginResponseType back;
    ASSERT_TRUE(back.ParseFromString(wire));
    EXPECT_TRUE(MessageDifferencer::Equals(back, response));

    // The exchange is logged whole, the password masked.
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos) << "the session secret is masked too";
    EXPECT_NE(log.find("<Password>*</Password>"), std::string::npos);
    // Masking is limited to chosen elements: the session handle stays readable in the log.
    EXPECT_NE(log.find("<SessionHandle>12345678901234567890</SessionHandle>"), std::string::npos);
    EXPECT_NE(log.find("SOAP timing: ias " + kIasNs + "/Login: "), std::string::npos);
}

TEST_F(SoapTest, InvalidLoginLeavesTheResponseAlone) {
    // This reply also lacks the SessionHandle, which with code 0 would be reported as an
    // incomplete response. The service's own error has to win over that.
    ReplyLogin(kHeader + "<ErrorCode>908</ErrorCode><ErrorMessage>wrong password</ErrorMessage>");
    vplex::ias::LoginResponseType response;
    response.set_displayname("untouched");
    xmltest::StdoutCapture capture;
    EXPECT_EQ(VPLIas_Login(ias_, kTimeout, DaemonLogin(), &response), VPLEX_ERR_INVALID_LOGIN);
    std::string log = capture.stop();
    // The eleven bytes are one for the tag, one for the length and nine for "untouched". Any other
    // field filled from the failed reply would raise the count.
    EXPECT_EQ(response.ByteSizeLong(), 11u);
    EXPECT_EQ(response.displayname(), "untouched");
    EXPECT_NE(log.find("VPLIas_Login| error 908: wrong password"), std::string::npos) << log;
}

TEST_F(SoapTest, ServiceCodesAreMapped) {
    // Codes from 1 to 9999 become -30000 minus the code, so 440 gives -30440 and 9999 gives
    // -39999. 10000 falls outside that range and becomes a bad response, while a negative code
    // passes through unchanged.
    struct Case {
        int code;
        int result;
    } cases[] = {{440, -30440}, {1, -30001}, {9999, -39999}, {10000, VPLEX_ERR_BAD_RESPONSE}, {-14, -14}};
    for (const Case& c : cases) {
        service_.SetReplyBody(kIasNs + "/Logout",
                              Reply(kIasNs, "Logout", kHeader + "<ErrorCode>" + std::to_string(c.code) + "</ErrorCode>"));
        vplex::ias::LogoutResponseType response;
        EXPECT_EQ(VPLIas_Logout(ias_, kTimeout, vplex::ias::LogoutRequestType(), &response), c.result) << c.code;
        // The reply did carry a version, message id and timestamp, but a failed call must not copy
        // even these into the response.
        EXPECT_FALSE(response.has__inherited());
    }
}

// Calls the mapping directly, without a service reply, and adds zero to the codes tried: 2262
// gives -30000 - 2262 = -32262.
TEST_F(SoapTest, ErrorMapping) {
    EXPECT_EQ(VPLSoapUtil_InfraErrToVPLErr(0), 0);
    EXPECT_EQ(VPLSoapUtil_InfraErrToVPLErr(-14), -14);
    EXPECT_EQ(VPLSoapUtil_InfraErrToVPLErr(1), -30001);
    EXPECT_EQ(VPLSoapUtil_InfraErrToVPLErr(2262), -32262);
    EXPECT_EQ(VPLSoapUtil_InfraErrToVPLErr(9999), -39999);
    xmltest::StdoutCapture capture;
    // Out of range is the case that also leaves a log line, since the original code cannot be told
    // from the result.
    EXPECT_EQ(VPLSoapUtil_InfraErrToVPLErr(10000), VPLEX_ERR_BAD_RESPONSE);
    EXPECT_NE(capture.stop().find("Error code (10000) not in expected range!"), std::string::npos);
}

TEST_F(SoapTest, FaultWithStatus500) {
    fake::HttpReply fault;
    fault.status = 500;
    fault.body = fake::FakeSoapService::Fault("S:Server", "internal");
    service_.SetReply(kIasNs + "/Login", fault);
    vplex::ias::LoginResponseType response;
    xmltest::StdoutCapture capture;
    // The HTTP status decides the result; the fault in the body is not turned into a service code.
    EXPECT_EQ(VPLIas_Login(ias_, kTimeout, DaemonLogin(), &response), VPLEX_ERR_HTTP_STATUS);
    EXPECT_NE(capture.stop().find("HTTP result: 500"), std::string::npos);
    EXPECT_EQ(response.ByteSizeLong(), 0u);
}

TEST_F(SoapTest, RepliesThatCannotBeUsed) {
    // All of these replies arrive with a good HTTP status and fail on their content: a required
    // field missing, a single field given twice, an element with a namespace prefix, and the
    // response of another operation. `logged` is only searched for as a part of the output, so the
    // last two leave open which fields are named.
    struct Case {
        std::string body;
        std::string logged;
    } cases[] = {
        {Reply(kIasNs, "Login", kHeader + "<ErrorCode>0</ErrorCode><SessionSecret>AA==</SessionSecret><UserId>1</UserId>"),
         "Incomplete Login response: SessionHandle"},
        {Reply(kIasNs, "Login", kLoginChildren + "<UserId>43</UserId>"),
         "Error in Login response: Duplicate of non-repeated field UserId"},
        {fake::FakeSoapService::Envelope("<ns2:LoginResponse>" + kLoginChildren + "</ns2:LoginResponse>"),
         "Incomplete Login response: "},
        {Reply(kIasNs, "Logout", kHeader + "<ErrorCode>0</ErrorCode>"), "Incomplete Login response: "},
    };
    for (const Case& c : cases) {
        service_.SetReplyBody(kIasNs + "/Login", c.body);
        // A new message for each case, so the size of 0 below proves that nothing from this reply
        // was kept, not even fields parsed before the error.
        vplex::ias::LoginResponseType response;
        xmltest::StdoutCapture capture;
        EXPECT_EQ(VPLIas_Login(ias_, kTimeout, DaemonLogin(), &response), VPLEX_ERR_BAD_RESPONSE) << c.logged;
        EXPECT_NE(capture.stop().find(c.logged), std::string::npos) << c.logged;
        EXPECT_EQ(response.ByteSizeLong(), 0u);
    }
}

TEST_F(SoapTest, RequestTooLargeIsNeverSent) {
    vplex::ias::LoginResponseType response;
    xmltest::StdoutCapture capture;
    // The password alone is 16384 characters, more than the request buffer can take with the
    // envelope around it. The overflow is found while writing, so the service records no call.
    EXPECT_EQ(VPLIas_Login(ias_, kTimeout, DaemonLogin(std::string(16384, 'p')), &response),
              VPLEX_ERR_REQUEST_OVERFLOW);
    EXPECT_NE(capture.stop().find("Unexpected overflow!"), std::string::npos);
    EXPECT_TRUE(service_.Calls().empty());
}

TEST_F(SoapTest, TransportFailuresPassThrough) {
    fake::HttpReply cut;
    cut.body = Reply(kIasNs, "Login", kLoginChildren);
    // Half of the body is enough to be sure the reply ends inside the content, before the closing
    // tags.
    cut.cutAfter = cut.body.size() / 2;
    service_.SetReply(kIasNs + "/Login", cut);
    vplex::ias::LoginResponseType response;
    EXPECT_EQ(VPLIas_Login(ias_, kTimeout, DaemonLogin(), &response), VPLEX_ERR_TRUNCATED);

    // A tag longer than the parse state's reader buffer: the reader takes no more bytes.
    ReplyLogin(kLoginChildren + "<Odd a=\"" + std::string(600, 'x') + "\"/>");
    // The refusal by the reader keeps its own code and is not reported as a bad response, although
    // all the login fields came before the long tag.
    EXPECT_EQ(VPLIas_Login(ias_, kTimeout, DaemonLogin(), &response), VPLEX_ERR_RECV_REFUSED);
    EXPECT_EQ(response.ByteSizeLong(), 0u);
}

TEST_F(SoapTest, UnknownSchemeIsRejectedByTheTransport) {
    VPLSoapProxy proxy;
    // Init accepts the scheme value 2 without checking it; the error only appears when the call is
    // made.
    ASSERT_EQ(VPLSoapProxy_Init(&proxy, 2, host_, service_.port(), "ias", "", ""), 0);
    // The writer object sits at the start of this buffer and its text follows in the same memory.
    // Words of uint32_t give it alignment, and Init is told the size in bytes: 1024 * 4 = 4096.
    std::vector<uint32_t> buffer(1024);
    auto* writer = reinterpret_cast<VPLXmlWriter*>(buffer.data());
    VPLXmlWriter_Init(writer, buffer.size() * 4);
    VPLSoap_WriteRequestStart(writer, "Login", kIasNs.c_str());
    char readerBuffer[64];
    VPLXmlReader reader;
    VPLXmlReader_Init(&reader, readerBuffer, sizeof readerBuffer, nullptr, nullptr, nullptr, nullptr);
    int rv = VPLSoapProxy_Call_common(&proxy, VPLIAS_PORT_NAME, (kIasNs + "/Login").c_str(), writer, &reader, kTimeout);
    // The exact code is left to the transport. It only has to be negative and not
    // VPLEX_ERR_HTTP_STATUS, which would mean that a reply had come back.
    EXPECT_LT(rv, 0);
    EXPECT_NE(rv, VPLEX_ERR_HTTP_STATUS);
    EXPECT_TRUE(service_.Calls().empty());
    EXPECT_EQ(VPLSoapProxy_Destroy(&proxy), 0);
    EXPECT_EQ(VPLSoapProxy_Init(nullptr, 1, host_, 1, "ias", "", ""), VPL_ERR_INVALID);
    EXPECT_EQ(VPLSoapProxy_Destroy(nullptr), VPL_ERR_INVALID);
}

TEST_F(SoapTest, MissingHandlesAndHosts) {
    vplex::ias::LoginResponseType response;
    EXPECT_EQ(VPLIas_Login(nullptr, kTimeout, DaemonLogin(), &response), VPL_ERR_INVALID);
    EXPECT_EQ(VPLIas_Login(ias_, kTimeout, DaemonLogin(), nullptr), VPL_ERR_INVALID);
    vplex::nus::GetSystemUpdateResponseType update;
    EXPECT_EQ(VPLNus_GetSystemUpdate(nullptr, kTimeout, vplex::nus::GetSystemUpdateRequestType(), &update),
              VPL_ERR_INVALID);
    // The null checks come before any network traffic.
    EXPECT_TRUE(service_.Calls().empty());

    // A non-null start value that is never dereferenced; it lets the next check see that a failed
    // create sets the output to null.
    VPLSoapProxy* proxy = reinterpret_cast<VPLSoapProxy*>(this);
    EXPECT_EQ(VPLIas_CreateProxy(nullptr, 443, &proxy), VPL_ERR_INVALID);
    EXPECT_EQ(proxy, nullptr);
    EXPECT_EQ(VPLNus_CreateProxy(host_, 443, nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPLIas_DestroyProxy(nullptr), VPL_ERR_INVALID);
}

TEST_F(SoapTest, HostTextIsHeldByReference) {
    // The daemon moves a proxy to another host by rewriting its host text in place.
    ReplyLogin(kLoginChildren);
    // Writes into the same array the proxies point to, so the existing handle uses the new host on
    // its next call without being created again.
    std::snprintf(host_, sizeof host_, "localhost");
    vplex::ias::LoginResponseType response;
    EXPECT_EQ(VPLIas_Login(ias_, kTimeout, DaemonLogin(), &response), 0);
    std::snprintf(host_, sizeof host_, "127.0.0.2");  // nothing listens there
    EXPECT_LT(VPLIas_Login(ias_, kTimeout, DaemonLogin(), &response), 0);
    // Only the call to "localhost" got through; a proxy holding a copy of the first address would
    // have reached the service twice.
    EXPECT_EQ(service_.Calls().size(), 1u);
}

TEST_F(SoapTest, EveryIdentityOperation) {
    // Each operation has its own request and response types, so `call` hides them behind one
    // signature: it makes the call, checks the field special to that operation, and hands back the
    // inherited header for the common checks in the loop.
    struct Case {
        std::string operation;
        std::string children;
        std::function<int(vplex::ias::AbstractResponseType*)> call;
        std::string requestElement;
    };
    std::vector<Case> cases = {
        {"GetSessionKey", "<SessionKey>AQI=</SessionKey><InstanceId>4294967295</InstanceId>",
         [&](vplex::ias::AbstractResponseType* header) {
             vplex::ias::GetSessionKeyRequestType request;
             request.set_type("ANS");
             vplex::ias::GetSessionKeyResponseType response;
             int rv = VPLIas_GetSessionKey(ias_, kTimeout, request, &response);
             // The largest unsigned 32-bit value, which a signed parse would reject or turn
             // negative.
             EXPECT_EQ(response.instanceid(), 4294967295u);
             *header = response._inherited();
             return rv;
         },
         "<GetSessionKey xmlns=\"" + kIasNs + "\"><Type>ANS</Type></GetSessionKey>"},
        {"Logout", "",
         [&](vplex::ias::AbstractResponseType* header) {
             // With no field set, the request element still goes out as an opening and a closing
             // tag with nothing between them.
             vplex::ias::LogoutResponseType response;
             int rv = VPLIas_Logout(ias_, kTimeout, vplex::ias::LogoutRequestType(), &response);
             *header = response._inherited();
             return rv;
         },
         "<Logout xmlns=\"" + kIasNs + "\"></Logout>"},
        {"RegisterVirtualDevice", "<DeviceId>77</DeviceId><RenewalToken>AQID</RenewalToken>",
         [&](vplex::ias::AbstractResponseType* header) {
             vplex::ias::RegisterVirtualDeviceRequestType request;
             request.set_username("u");
             vplex::ias::RegisterVirtualDeviceResponseType response;
             int rv = VPLIas_RegisterVirtualDevice(ias_, kTimeout, request, &response);
             // The base64 text "AQID" has to arrive as the three raw bytes 1, 2 and 3.
             EXPECT_EQ(response.renewaltoken(), "\x01\x02\x03");
             *header = response._inherited();
             return rv;
         },
         "<RegisterVirtualDevice xmlns=\"" + kIasNs + "\"><Username>u</Username></RegisterVirtualDevice>"},
        {"RenewVirtualDeviceCredentials", "<IssueDate>1</IssueDate><SerialNumber>-1</SerialNumber>",
         [&](vplex::ias::AbstractResponseType* header) {
             vplex::ias::RenewVirtualDeviceCredentialsRequestType request;
             // The serial number travels as signed text: UINT64_MAX is written as -1, and the -1
             // in the reply has to be read back as UINT64_MAX.
             request.set_serialnumber(UINT64_MAX);
             vplex::ias::RenewVirtualDeviceCredentialsResponseType response;
             int rv = VPLIas_RenewVirtualDeviceCredentials(ias_, kTimeout, request, &response);
             EXPECT_EQ(response.serialnumber(), UINT64_MAX);
             *header = response._inherited();
             return rv;
         },
         "<RenewVirtualDeviceCredentials xmlns=\"" + kIasNs +
             "\"><SerialNumber>-1</SerialNumber></RenewVirtualDeviceCredentials>"},
        {"GetServerKey", "<ServerKey>AAAA</ServerKey>",
         [&](vplex::ias::AbstractResponseType* header) {
             vplex::ias::GetServerKeyRequestType request;
             request.set_userid(42);
             vplex::ias::GetServerKeyResponseType response;
             int rv = VPLIas_GetServerKey(ias_, kTimeout, request, &response);
             // "AAAA" decodes to three zero bytes. The length is given explicitly because a string
             // made from a literal would stop at the first of them.
             EXPECT_EQ(response.serverkey(), std::string(3, '\0'));
             *header = response._inherited();
             return rv;
         },
         "<GetServerKey xmlns=\"" + kIasNs + "\"><UserId>42</UserId></GetServerKey>"},
    };
    size_t calls = 0;
    for (const Case& c : cases) {
        service_.SetReplyBody(kIasNs + "/" + c.operation,
                              Reply(kIasNs, c.operation, kHeader + "<ErrorCode>0</ErrorCode>" + c.children));
        vplex::ias::AbstractResponseType header;
        EXPECT_EQ(c.call(&header), 0) << c.operation;
        EXPECT_EQ(header.messageid(), "r-1") << c.operation;
        // The service keeps its calls over the whole loop, so each operation must add exactly one.
        // The assertion also makes sure there is an entry before back() is used.
        ASSERT_EQ(service_.Calls().size(), ++calls);
        fake::SoapCall call = service_.Calls().back();
        EXPECT_EQ(call.action, kIasNs + "/" + c.operation);
        // The Body tags are part of the searched text, so the request element must be the only
        // thing inside the body.
        EXPECT_NE(call.body.find("<S:Body>" + c.requestElement + "</S:Body>"), std::string::npos) << call.body;
    }
}

TEST_F(SoapTest, SystemUpdate) {
    vplex::nus::GetSystemUpdateRequestType request;
    request.mutable__inherited()->set_version("2.0");
    request.mutable__inherited()->set_deviceid(5);
    request.set_runtimetypemask(256);
    service_.SetReplyBody(kNusNs + "/GetSystemUpdate",
                          Reply(kNusNs, "GetSystemUpdate",
                                kHeader + "<DeviceId>5</DeviceId><ErrorCode>0</ErrorCode>"
                                          "<ContentPrefixURL>https://c/</ContentPrefixURL>"
                                          "<TitleVersion><TitleId>t</TitleId><Version>3</Version></TitleVersion>"
                                          "<UploadAuditData>1</UploadAuditData>"));
    vplex::nus::GetSystemUpdateResponseType response;
    ASSERT_EQ(VPLNus_GetSystemUpdate(nus_, kTimeout, request, &response), 0);
    EXPECT_EQ(response.contentprefixurl(), "https://c/");
    // TitleVersion is a repeated field, so one element in the reply gives a list of length one.
    ASSERT_EQ(response.titleversion_size(), 1);
    fake::SoapCall call = service_.Calls().at(0);
    EXPECT_EQ(call.target, "/nus/services/NetUpdateSOAP");
    EXPECT_NE(call.body.find("<S:Body><GetSystemUpdate xmlns=\"" + kNusNs +
                             "\"><Version>2.0</Version><DeviceId>5</DeviceId><RunTimeTypeMask>256</RunTimeTypeMask>"
                             "</GetSystemUpdate></S:Body>"),
              std::string::npos)
        << call.body;

    service_.SetReplyBody(kNusNs + "/GetSystemUpdate",
                          Reply(kNusNs, "GetSystemUpdate",
                                kHeader + "<DeviceId>5</DeviceId><ErrorCode>908</ErrorCode>"
                                          "<UploadAuditData>1</UploadAuditData>"));
    vplex::nus::GetSystemUpdateResponseType refused;
    // Code 908 gives the same result from the update service as from the identity service.
    EXPECT_EQ(VPLNus_GetSystemUpdate(nus_, kTimeout, request, &refused), VPLEX_ERR_INVALID_LOGIN);
}

TEST_F(SoapTest, ConcurrentCallsOnOneHandle) {
    ReplyLogin(kLoginChildren);
    constexpr int kThreads = 4;
    // Starts at 1, so a slot that no thread has written cannot pass for success.
    std::vector<int> results(kThreads, 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it; by reference,
        // threads could write to the wrong slot.
        threads.emplace_back([&, i] {
            vplex::ias::LoginResponseType response;
            results[i] = VPLIas_Login(ias_, kTimeout, DaemonLogin(), &response);
            // A result of 0 is not enough: a reply mixed up between threads would show in the user
            // id, and -1 then marks that thread as failed.
            if (response.userid() != 42) results[i] = -1;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(results, std::vector<int>(kThreads, 0));
    // Allows up to a second for the service to have recorded all the calls, as its own threads may
    // lag behind the clients.
    EXPECT_TRUE(service_.WaitForCalls(kThreads, 1s));
}

}  // namespace
