// The storage directory proxies against the fake directory service on 127.0.0.1 over
// real TLS: the request documents of the nine operations byte for byte, the answers read
// into their outputs, and every way a call fails. Expected documents and messages are
// written by hand from the service's element rules.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "fake_vs_directory_service.h"
#include "test_ca.h"
#include "vpl_error.h"
#include "vplex_error.h"
#include "vplex_http2.h"
#include "vplex_vs_directory.h"
#include "vplex_xml_test_support.h"

namespace {

using google::protobuf::util::MessageDifferencer;
using namespace vplex::vsDirectory;
using fake::FakeVsDirectoryService;
using xmltest::StdoutCapture;
using xmltest::TempDir;

constexpr VPLTime_t kVplexVsDirectoryTimeout = 30ull * 1000 * 1000;
// The top bit is clear, so the handle reads the same as a signed or an unsigned number. Values
// with that bit set are covered by single requests further down.
constexpr uint64_t kHandle = 0x1122334455667788ull;  // 1234605616436508552

// Requests are compared byte for byte, so the pieces join without a space or line feed, even after
// the XML declaration.
const char* const kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><S:Body>";
const char* const kTail = "</S:Body></S:Envelope>";
// The session of most requests: the handle above and the three-byte ticket "tkt".
const char* const kSession =
    "<session><sessionHandle>1234605616436508552</sessionHandle><serviceTicket>dGt0</serviceTicket></session>";

// The request document of `operation` whose request element holds `fields`.
std::string Document(const std::string& operation, const std::string& fields) {
    // The namespace is declared as the default one on the Input element, so the fields inside
    // carry no prefix. The explicit std::string starts the concatenation, as two character
    // pointers cannot be added.
    return std::string(kHead) + "<" + operation + "Input xmlns=\"urn:vsds.wsapi.norvelcloud.com\">" + fields + "</" +
           operation + "Input>" + kTail;
}

template <class Input>
Input WithSession(const std::string& ticket = "tkt") {
    // The ticket is set as raw bytes and becomes base64 only in the document: "tkt" is sent as
    // "dGt0". The other fields stay unset, so a test that fills in nothing more sends a request
    // with just a session.
    Input input;
    input.mutable_session()->set_sessionhandle(kHandle);
    input.mutable_session()->set_serviceticket(ticket);
    return input;
}

// The error detail is left unset on purpose. The comparison tells an unset field from an empty
// one, so this matches only answers without a detail element.
Error OkError() {
    Error error;
    error.set_errorcode(0);
    return error;
}

::testing::AssertionResult SameMessage(const google::protobuf::Message& expected,
                                       const google::protobuf::Message& actual) {
    // Equals also compares which fields are present, so a field set to its default value differs
    // from one never set. Both messages are printed on failure because the result alone does not
    // say where they differ.
    if (MessageDifferencer::Equals(expected, actual)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected:\n"
                                         << expected.DebugString() << "actual:\n"
                                         << actual.DebugString();
}

// The counterpart, written by hand, of the canned GetCloudInfo answer. Fields that are not set
// here must be absent after reading as well, and repeated entries must come in this order.
GetCloudInfoOutput ExpectedCloudInfo() {
    GetCloudInfoOutput out;
    out.mutable_error()->set_errorcode(0);
    // Set to the empty string and not left out: an empty element in the answer counts as present.
    out.mutable_error()->set_errordetail("");

    DeviceInfo* phone = out.add_devices();
    phone->set_deviceid(1001);
    phone->set_deviceclass("iPhone");
    phone->set_devicename("Kim's phone");
    phone->set_isnorvel(false);
    phone->set_hascamera(true);
    phone->set_osversion("iOS 9.3");
    phone->set_protocolversion("4");
    phone->set_modelnumber("Apple:iPhone8,1");
    phone->set_buildinfo("4.2.0");
    DeviceInfo* node = out.add_devices();
    // 18446744073709551614, which does not fit a signed 64-bit number, so an identifier has to
    // survive with its top bit set.
    node->set_deviceid(UINT64_MAX - 1);
    node->set_deviceclass("CloudNode");
    node->set_isvirtdrive(false);
    node->set_ismediaserver(true);
    node->set_featuremediaservercapable(true);

    DatasetDetail* photos = out.add_datasets();
    photos->set_datasetid(17);
    photos->set_datasetname("Photos & Videos");
    photos->set_contenttype("media");
    photos->set_createdfor("d_3e9");
    photos->set_lastupdated(1450000000000000ull);
    photos->set_storageclustername("west");
    photos->set_storageclusterhostname("vs.example.test");
    photos->set_storageclusterport(443);
    photos->set_datasettype(VISTEL_FI);
    photos->set_clusterid(9);
    DatasetDetail* notes = out.add_datasets();
    notes->set_datasetid(18);
    notes->set_datasetname("Notes");
    notes->set_contenttype("notes");
    // Zero is set explicitly, since a zero in the answer is different from no element at all.
    notes->set_lastupdated(0);
    notes->set_datasettype(USER_CONTENT_METADATA);
    notes->set_suspendedflag(false);

    Subscription* sub = out.add_subscriptions();
    sub->set_datasetid(17);
    sub->set_datasetname("Photos & Videos");
    sub->set_uploadok(true);
    sub->set_maxsize(UINT64_MAX);

    UserStorage* storage = out.add_storageassignments();
    storage->set_storageclusterid(1002);
    storage->set_storagename("Home PC");
    storage->set_storagetype(1);
    storage->set_usagelimit(1099511627776ull);
    storage->set_accesshandle(77);
    // The length is given because the bytes begin with a NUL; built from the literal alone the
    // string would be empty. In base64 these four bytes are "AAECAw==".
    storage->set_accessticket(std::string("\0\1\2\3", 4));
    // Lists nested in lists: a storage holds access routes and a route holds ports. The second
    // route has no ports, so a port credited to the wrong route would show.
    StorageAccess* direct = storage->add_storageaccess();
    direct->set_routetype(DIRECT_INTERNAL);
    direct->set_protocol(VS);
    direct->set_server("192.168.1.20");
    StorageAccessPort* vistel = direct->add_ports();
    vistel->set_porttype(PORT_VISTEL);
    vistel->set_port(17000);
    StorageAccessPort* http = direct->add_ports();
    http->set_porttype(PORT_HTTP);
    http->set_port(80);
    StorageAccess* proxy = storage->add_storageaccess();
    proxy->set_routetype(PROXY);
    proxy->set_protocol(VS);
    proxy->set_server("proxy.example.test");
    storage->set_featuremediaserverenabled(true);
    return out;
}

class VsDirectoryProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The ASSERT checks matter for the order: after a failure in SetUp GoogleTest skips the
        // test body but still runs TearDown, which therefore cannot assume that the later steps
        // took place.
        ASSERT_FALSE(dir_.path().empty());
        const std::string caFile = dir_.sub("ca.pem");
        ASSERT_TRUE(ca_.WriteCertFile(caFile));
        // The CA file is a setting of the whole process, not of one proxy. Without it the fake
        // service's certificate, issued by the test's own CA, would not verify.
        ASSERT_EQ(VPLHttp2::SetCaFile(caFile), VPL_OK);
        service_ = std::make_unique<FakeVsDirectoryService>(ca_);
        ASSERT_TRUE(service_->Start());
        // The service is started first because the proxy is created with the port it reports.
        ASSERT_EQ(VPLVsDirectory_CreateProxy(host_, service_->port(), &proxy_), VPL_OK);
    }
    void TearDown() override {
        // Null when SetUp stopped early. The proxy goes before the service so that the client's
        // side is closed first.
        if (proxy_ != nullptr) {
            EXPECT_EQ(VPLVsDirectory_DestroyProxy(proxy_), VPL_OK);
        }
        if (service_) service_->Stop();
        // Puts the process-wide setting back, as the certificate file belongs to this test's
        // temporary directory and later tests must not depend on it.
        VPLHttp2::SetCaFile("");
    }

    // Runs one operation against its canned answer and checks the exchange whole.
    template <class Input, class Output>
    void CheckOperation(const std::string& operation,
                        int (*call)(VPLSoapProxy*, VPLTime_t, const Input&, Output*), const Input& input,
                        const std::string& fields, const Output& expected) {
        // Adds the operation's name to each failure below; nine operations share these lines and
        // the line number alone would not tell them apart.
        SCOPED_TRACE(operation);
        service_->SetOutput(operation, FakeVsDirectoryService::FixtureOutput(operation));
        // The service keeps its calls for the whole test, so the count is taken before and
        // compared afterwards.
        const size_t before = service_->Calls().size();
        Output output;
        ASSERT_EQ(call(proxy_, kVplexVsDirectoryTimeout, input, &output), VPL_OK);
        EXPECT_TRUE(SameMessage(expected, output));
        std::vector<fake::SoapCall> calls = service_->Calls();
        // Exactly one request per call, so a silent retry would fail. It is an ASSERT because
        // back() on an empty list is undefined.
        ASSERT_EQ(calls.size(), before + 1);
        const fake::SoapCall& sent = calls.back();
        EXPECT_EQ(sent.target, "/vsds/services/VirtualStorageDirectoryServicesSOAP");
        EXPECT_EQ(sent.action, "urn:vsds.wsapi.norvelcloud.com/" + operation);
        EXPECT_EQ(sent.contentType, "text/xml; charset=utf-8");
        // Compares the whole body as text, so element order, escaping and the absence of unset
        // fields are checked at once.
        EXPECT_EQ(sent.body, Document(operation, fields));
    }

    TempDir dir_;
    // The service is built from this CA. Members are destroyed in reverse order, so the service
    // goes before the CA and the directory.
    fake::TestCa ca_;
    std::unique_ptr<FakeVsDirectoryService> service_;
    const char* host_ = "127.0.0.1";
    // Stays null until SetUp has created it, which is what TearDown tests.
    VPLSoapProxy* proxy_ = nullptr;
};

// Each operation has a block of its own, so no input or output is carried into the next. The
// expected fields are written out as text and not derived from the input, so a fault in the writer
// cannot hide in both.
TEST_F(VsDirectoryProxyTest, NineOperationsSendTheirRequestsAndReadTheirAnswers) {
    {
        auto in = WithSession<AddDataSetInput>();
        in.set_userid(2);
        in.set_datasetname("Notes");
        // Enumerations travel by name, not by number, as the expected element shows.
        in.set_datasettypeid(USER_CONTENT_METADATA);
        in.set_storageclusterid(1002);
        in.set_version("3.0");
        AddDataSetOutput out;
        out.mutable_error()->set_errorcode(0);
        out.mutable_error()->set_errordetail("created");
        out.set_datasetid(4242);
        CheckOperation("AddDataSet", VPLVsDirectory_AddDataSet, in,
                       std::string(kSession) +
                           "<userId>2</userId><datasetName>Notes</datasetName>"
                           "<datasetTypeId>USER_CONTENT_METADATA</datasetTypeId>"
                           "<storageClusterId>1002</storageClusterId><version>3.0</version>",
                       out);
    }
    {
        auto in = WithSession<AddDatasetSubscriptionInput>();
        in.set_userid(2);
        in.set_deviceid(3);
        in.set_datasetid(17);
        in.set_datasettype(VISTEL_FI);
        in.set_role(PRODUCER);
        in.set_deviceroot("/photos/Camera Roll");
        in.set_filter("*.jpg");
        // Unsigned 64-bit numbers are written as signed decimals. 2 to the power 63 has only the
        // top bit set and so appears as -9223372036854775808.
        in.set_maxsize(1ull << 63);
        in.set_maxfiles(1000);
        AddDatasetSubscriptionOutput out;
        *out.mutable_error() = OkError();
        CheckOperation("AddDatasetSubscription", VPLVsDirectory_AddDatasetSubscription, in,
                       std::string(kSession) +
                           "<userId>2</userId><deviceId>3</deviceId><datasetId>17</datasetId>"
                           "<datasetType>VISTEL_FI</datasetType><role>PRODUCER</role>"
                           "<deviceRoot>/photos/Camera Roll</deviceRoot><filter>*.jpg</filter>"
                           "<maxSize>-9223372036854775808</maxSize><maxFiles>1000</maxFiles>",
                       out);
    }
    {
        auto in = WithSession<DeleteSubscriptionsInput>();
        in.set_userid(2);
        in.set_deviceid(3);
        // A repeated field becomes one element per entry, in the order added, without an element
        // around the list.
        in.add_datasetids(17);
        in.add_datasetids(18);
        DeleteSubscriptionsOutput out;
        *out.mutable_error() = OkError();
        CheckOperation("DeleteSubscriptions", VPLVsDirectory_DeleteSubscriptions, in,
                       std::string(kSession) +
                           "<userId>2</userId><deviceId>3</deviceId><datasetIds>17</datasetIds>"
                           "<datasetIds>18</datasetIds>",
                       out);
    }
    {
        // A 60-byte ticket: 76 base64 characters, a line feed, then the last 4.
        std::string ticket;
        // Base64 turns 57 bytes into the 76 characters of a full line, and the last three bytes,
        // 57 to 59, become "OTo7". The bytes also start with a NUL, so a writer that treated the
        // ticket as a C string would send nothing.
        for (int i = 0; i < 60; ++i) ticket += static_cast<char>(i);
        auto in = WithSession<GetCloudInfoInput>(ticket);
        in.set_userid(2);
        in.set_deviceid(3);
        in.set_version("4.0");
        CheckOperation("GetCloudInfo", VPLVsDirectory_GetCloudInfo, in,
                       "<session><sessionHandle>1234605616436508552</sessionHandle><serviceTicket>"
                       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\nOTo7"
                       "</serviceTicket></session><userId>2</userId><deviceId>3</deviceId><version>4.0</version>",
                       ExpectedCloudInfo());
    }
    {
        auto in = WithSession<LinkDeviceInput>();
        in.set_userid(2);
        in.set_deviceid(3);
        in.set_deviceclass("iPhone");
        // Holds an apostrophe, both angle brackets and an ampersand, each of which must be sent as
        // an entity. The quotation mark is left to SetDeviceName.
        in.set_devicename("Kim's <phone> & more");
        // False is still sent because the field is set; being present decides, not the value.
        in.set_isnorvel(false);
        in.set_hascamera(true);
        in.set_osversion("iOS 9.3");
        in.set_protocolversion("4");
        in.set_modelnumber("Apple:iPhone8,1");
        in.set_buildinfo("4.2.0 (1234)");
        LinkDeviceOutput out;
        *out.mutable_error() = OkError();
        CheckOperation("LinkDevice", VPLVsDirectory_LinkDevice, in,
                       std::string(kSession) +
                           "<userId>2</userId><deviceId>3</deviceId><deviceClass>iPhone</deviceClass>"
                           "<deviceName>Kim&apos;s &lt;phone&gt; &amp; more</deviceName><isNorvel>false</isNorvel>"
                           "<hasCamera>true</hasCamera><osVersion>iOS 9.3</osVersion>"
                           "<protocolVersion>4</protocolVersion><modelNumber>Apple:iPhone8,1</modelNumber>"
                           "<buildInfo>4.2.0 (1234)</buildInfo>",
                       out);
    }
    {
        auto in = WithSession<UnlinkDeviceInput>();
        in.set_userid(2);
        in.set_deviceid(3);
        UnlinkDeviceOutput out;
        *out.mutable_error() = OkError();
        CheckOperation("UnlinkDevice", VPLVsDirectory_UnlinkDevice, in,
                       std::string(kSession) + "<userId>2</userId><deviceId>3</deviceId>", out);
    }
    {
        auto in = WithSession<SetDeviceNameInput>();
        in.set_userid(2);
        // With every bit set the number is written as -1, by the same signed rule as the maximum
        // size above.
        in.set_deviceid(UINT64_MAX);
        in.set_devicename("Kim \"Phone\"");
        SetDeviceNameOutput out;
        *out.mutable_error() = OkError();
        CheckOperation("SetDeviceName", VPLVsDirectory_SetDeviceName, in,
                       std::string(kSession) +
                           "<userId>2</userId><deviceId>-1</deviceId>"
                           "<deviceName>Kim &quot;Phone&quot;</deviceName>",
                       out);
    }
    {
        auto in = WithSession<UpdateDeviceInfoInput>();
        in.set_userid(2);
        in.set_deviceid(3);
        in.set_osversion("iOS 9.3.5");
        in.set_protocolversion("4");
        in.set_buildinfo("4.2.1");
        UpdateDeviceInfoOutput out;
        *out.mutable_error() = OkError();
        CheckOperation("UpdateDeviceInfo", VPLVsDirectory_UpdateDeviceInfo, in,
                       std::string(kSession) +
                           "<userId>2</userId><deviceId>3</deviceId><osVersion>iOS 9.3.5</osVersion>"
                           "<protocolVersion>4</protocolVersion><buildInfo>4.2.1</buildInfo>",
                       out);
    }
    {
        auto in = WithSession<GetUserStorageAddressInput>();
        in.set_userid(2);
        in.set_storageclusterid(1002);
        GetUserStorageAddressOutput out;
        *out.mutable_error() = OkError();
        out.set_directaddress("192.168.1.20");
        out.set_directport(17000);
        out.set_proxyaddress("proxy.example.test");
        out.set_proxyport(443);
        out.set_internaldirectaddress("10.0.0.20");
        out.set_directsecureport(17443);
        // The reading side of the signed rule: a handle with only the top bit set must come back
        // as the same unsigned value.
        out.set_accesshandle(1ull << 63);
        out.set_accessticket("secret");
        CheckOperation("GetUserStorageAddress", VPLVsDirectory_GetUserStorageAddress, in,
                       std::string(kSession) + "<userId>2</userId><storageClusterId>1002</storageClusterId>", out);
    }
}

TEST_F(VsDirectoryProxyTest, ExchangeIsLoggedWithTicketsMasked) {
    service_->SetFixtureOutputs();
    // The eleven bytes encode to "dGlja2V0LXRleHQ=", and the text searched for below leaves out
    // the padding sign.
    auto in = WithSession<GetCloudInfoInput>("ticket-text");
    in.set_userid(2);
    in.set_deviceid(3);
    GetCloudInfoOutput out;
    // Begins after the service and proxy are set up, so the log holds this exchange only.
    StdoutCapture capture;
    ASSERT_EQ(VPLVsDirectory_GetCloudInfo(proxy_, kVplexVsDirectoryTimeout, in, &out), VPL_OK);
    const std::string log = capture.stop();
    // The elements stay in the log with "*" as content. Finding them first gives the two searches
    // for the real tickets a meaning, since these would also succeed on an empty log.
    EXPECT_NE(log.find("<serviceTicket>*</serviceTicket>"), std::string::npos) << log;
    EXPECT_NE(log.find("<accessTicket>*</accessTicket>"), std::string::npos) << log;
    EXPECT_EQ(log.find("dGlja2V0LXRleHQ"), std::string::npos) << "the request's ticket";
    EXPECT_EQ(log.find("AAECAw=="), std::string::npos) << "the answer's ticket";
    EXPECT_NE(log.find("SOAP timing: vsds urn:vsds.wsapi.norvelcloud.com/GetCloudInfo: "), std::string::npos);
}

TEST_F(VsDirectoryProxyTest, ServiceErrorsAreMappedAndLeaveTheOutputAlone) {
    // One recognisable device, 55, stands for what the caller already had.
    GetCloudInfoOutput before;
    before.mutable_error()->set_errorcode(0);
    before.add_devices()->set_deviceid(55);
    GetCloudInfoOutput out = before;

    // The failed answer carries a device as well. If it were copied before the error code was
    // looked at, device 1 would appear in the output.
    service_->SetOutput("GetCloudInfo", FakeVsDirectoryService::ErrorElement(2262, "No such user") +
                                            "<devices><deviceId>1</deviceId><deviceClass>x</deviceClass></devices>");
    auto in = WithSession<GetCloudInfoInput>();
    StdoutCapture capture;
    // The service's code is subtracted from -30000, so 2262 gives -32262.
    EXPECT_EQ(VPLVsDirectory_GetCloudInfo(proxy_, kVplexVsDirectoryTimeout, in, &out), -32262);
    const std::string log = capture.stop();
    EXPECT_TRUE(SameMessage(before, out));
    EXPECT_NE(log.find("error 2262: No such user"), std::string::npos) << log;
    EXPECT_NE(log.find("VPLVsDirectory_GetCloudInfo"), std::string::npos) << "logged under the function's name";

    struct Case {
        int code;
        int result;
    };
    // 908 follows the same rule and gives -30908. 10000 is not mapped this way and counts as a bad
    // response, and a negative code comes back unchanged.
    const Case cases[] = {
        {908, -30908},  // no "invalid login" meaning at the directory service
        {10000, VPLEX_ERR_BAD_RESPONSE},
        {-14, -14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        service_->SetOutput("SetDeviceName", FakeVsDirectoryService::ErrorElement(c.code));
        SetDeviceNameOutput name;
        name.mutable_error()->set_errordetail("kept");
        SetDeviceNameOutput nameBefore = name;
        // The request holds nothing but the session. The result is the service's own code, so
        // absent fields do not stop a request from being sent.
        EXPECT_EQ(
            VPLVsDirectory_SetDeviceName(proxy_, kVplexVsDirectoryTimeout, WithSession<SetDeviceNameInput>(), &name),
            c.result);
        EXPECT_TRUE(SameMessage(nameBefore, name));
    }
}

TEST_F(VsDirectoryProxyTest, UnreadableOrIncompleteAnswersFailWithTheirText) {
    // Supplies a successful error element, so that what goes wrong in such a row lies in the
    // dataset.
    auto withDataset = [](const std::string& dataset) {
        return std::string("<error><errorCode>0</errorCode></error><datasets>") + dataset + "</datasets>";
    };
    struct Case {
        const char* name;
        std::string content;
        const char* logged;
        // Defaults to false, so only the last row has to give it.
        bool prefixed = false;
    };
    // Two kinds of failure with different texts. Content that cannot be read, such as "x1" for a
    // number, gives "Error in", while a readable answer without a required field gives
    // "Incomplete" and the path to that field, with the index in a list, as in
    // datasets[0].lastUpdated.
    const Case cases[] = {
        {"unknown enumeration name",
         withDataset("<datasetId>1</datasetId><datasetName>n</datasetName><contentType>c</contentType>"
                     "<lastUpdated>1</lastUpdated><datasetType>PHOTOS</datasetType>"),
         "Error in GetCloudInfo response: Invalid vplex.vsDirectory.DatasetType: PHOTOS"},
        {"bad number", withDataset("<datasetId>x1</datasetId>"), "Error in GetCloudInfo response: Invalid int64 value: x1"},
        {"second error element", "<error><errorCode>0</errorCode></error><error><errorCode>0</errorCode></error>",
         "Error in GetCloudInfo response: Duplicate of non-repeated field error"},
        {"missing required field deep in a list",
         withDataset("<datasetId>1</datasetId><datasetName>n</datasetName><contentType>c</contentType>"),
         "Incomplete GetCloudInfo response: datasets[0].lastUpdated"},
        {"missing error", "<devices><deviceId>1</deviceId><deviceClass>x</deviceClass></devices>",
         "Incomplete GetCloudInfo response: error"},
        {"missing error code", "<error><errorDetail>d</errorDetail></error>",
         "Incomplete GetCloudInfo response: error.errorCode"},
        {"prefixed answer element", "<error><errorCode>0</errorCode></error>",
         "Incomplete GetCloudInfo response: error", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.prefixed) {
            // The element name is matched with its prefix, so "ns2:GetCloudInfoOutput" is not
            // taken for the answer although the namespace is right. Nothing is read from it, and
            // the error element inside is reported as absent.
            service_->SetReplyBody(FakeVsDirectoryService::Action("GetCloudInfo"),
                                   fake::FakeSoapService::Envelope(
                                       "<ns2:GetCloudInfoOutput xmlns:ns2=\"urn:vsds.wsapi.norvelcloud.com\">" +
                                       c.content + "</ns2:GetCloudInfoOutput>"));
        } else {
            service_->SetOutput("GetCloudInfo", c.content);
        }
        GetCloudInfoOutput out;
        // Something to lose: the check at the end fails if a partly read answer is merged into the
        // caller's output or clears it.
        out.add_subscriptions()->set_datasetid(9);
        GetCloudInfoOutput before = out;
        StdoutCapture capture;
        EXPECT_EQ(VPLVsDirectory_GetCloudInfo(proxy_, kVplexVsDirectoryTimeout, WithSession<GetCloudInfoInput>(), &out),
                  VPLEX_ERR_BAD_RESPONSE);
        const std::string log = capture.stop();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_TRUE(SameMessage(before, out));
    }
}

TEST_F(VsDirectoryProxyTest, HttpStatusOtherThan200Fails) {
    // A complete, successful answer body does not help a 500.
    fake::HttpReply reply;
    reply.status = 500;
    // The body reports error code 0, so the status is the one thing that can make this call fail.
    reply.body = FakeVsDirectoryService::OutputBody("UnlinkDevice", FakeVsDirectoryService::ErrorElement(0));
    service_->SetReply(FakeVsDirectoryService::Action("UnlinkDevice"), reply);
    UnlinkDeviceOutput out;
    StdoutCapture capture;
    EXPECT_EQ(VPLVsDirectory_UnlinkDevice(proxy_, kVplexVsDirectoryTimeout, WithSession<UnlinkDeviceInput>(), &out),
              VPLEX_ERR_HTTP_STATUS);
    EXPECT_NE(capture.stop().find("HTTP result: 500"), std::string::npos);
    // The body has an error element, so its absence here shows that nothing was read from the body
    // into the output.
    EXPECT_FALSE(out.has_error());

    // An operation the service does not know: a SOAP fault with status 500.
    LinkDeviceOutput link;
    // No answer was set for LinkDevice in this test, which is what makes the service reply with
    // the fault.
    EXPECT_EQ(VPLVsDirectory_LinkDevice(proxy_, kVplexVsDirectoryTimeout, WithSession<LinkDeviceInput>(), &link),
              VPLEX_ERR_HTTP_STATUS);
    EXPECT_FALSE(link.has_error());
}

TEST_F(VsDirectoryProxyTest, RequestTooLargeIsNeverSent) {
    // Answers are in place for the operations, so a request that did go out would succeed and be
    // recorded; the failure can only come from the client.
    service_->SetFixtureOutputs();
    auto in = WithSession<LinkDeviceInput>();
    in.set_userid(2);
    in.set_deviceid(3);
    // The name alone is as long as the buffer, so there is no room for the envelope around it.
    in.set_devicename(std::string(VPLSOAP_REQUEST_BUFFER_SIZE, 'n'));
    LinkDeviceOutput out;
    StdoutCapture capture;
    EXPECT_EQ(VPLVsDirectory_LinkDevice(proxy_, kVplexVsDirectoryTimeout, in, &out), VPLEX_ERR_REQUEST_OVERFLOW);
    EXPECT_NE(capture.stop().find("Unexpected overflow!"), std::string::npos);
    EXPECT_FALSE(out.has_error());
    EXPECT_TRUE(service_->Calls().empty());

    // Escaping counts: a name that fits as text overflows once each '&' takes five bytes.
    in.set_devicename(std::string(VPLSOAP_REQUEST_BUFFER_SIZE / 4, '&'));
    EXPECT_EQ(VPLVsDirectory_LinkDevice(proxy_, kVplexVsDirectoryTimeout, in, &out), VPLEX_ERR_REQUEST_OVERFLOW);
    // The same number of plain letters stays at a quarter and leaves the rest for the envelope.
    // The call succeeds on the same proxy, so an overflow leaves it usable.
    in.set_devicename(std::string(VPLSOAP_REQUEST_BUFFER_SIZE / 4, 'n'));
    EXPECT_EQ(VPLVsDirectory_LinkDevice(proxy_, kVplexVsDirectoryTimeout, in, &out), VPL_OK);
    // Just the last of the three requests was sent.
    EXPECT_EQ(service_->Calls().size(), 1u);
}

// The caller's output of UpdateDeviceInfo may still hold the error of an earlier call;
// the answer is read into an output of its own, so it is not taken for a duplicate.
TEST_F(VsDirectoryProxyTest, UpdateDeviceInfoReadsIntoAFreshOutput) {
    auto in = WithSession<UpdateDeviceInfoInput>();
    in.set_userid(2);
    in.set_deviceid(3);
    UpdateDeviceInfoOutput out;
    // Read straight into this output, the answer's error element would be a second one, which the
    // reader refuses as a duplicate of a non-repeated field.
    out.mutable_error()->set_errorcode(5);
    out.mutable_error()->set_errordetail("earlier failure");

    service_->SetOutput("UpdateDeviceInfo", FakeVsDirectoryService::ErrorElement(0, "fine"));
    ASSERT_EQ(VPLVsDirectory_UpdateDeviceInfo(proxy_, kVplexVsDirectoryTimeout, in, &out), VPL_OK);
    // Code and detail both come from the new answer; nothing of the earlier failure remains.
    EXPECT_EQ(out.error().errorcode(), 0);
    EXPECT_EQ(out.error().errordetail(), "fine");

    // A failed answer leaves the caller's output as it was, as with every other call.
    service_->SetOutput("UpdateDeviceInfo", FakeVsDirectoryService::ErrorElement(5, "stale"));
    UpdateDeviceInfoOutput before = out;
    // Code 5 maps to -30005 by the usual offset, and the detail "stale" must not reach the caller.
    EXPECT_EQ(VPLVsDirectory_UpdateDeviceInfo(proxy_, kVplexVsDirectoryTimeout, in, &out), -30005);
    EXPECT_TRUE(SameMessage(before, out));
}

TEST_F(VsDirectoryProxyTest, MissingHandleOrOutputSendsNothing) {
    service_->SetFixtureOutputs();
    GetCloudInfoOutput out;
    // The handle and the output are checked one at a time, so that neither check can stand in for
    // the other.
    EXPECT_EQ(VPLVsDirectory_GetCloudInfo(nullptr, kVplexVsDirectoryTimeout, WithSession<GetCloudInfoInput>(), &out),
              VPL_ERR_INVALID);
    EXPECT_EQ(VPLVsDirectory_GetCloudInfo(proxy_, kVplexVsDirectoryTimeout, WithSession<GetCloudInfoInput>(), nullptr),
              VPL_ERR_INVALID);
    // Checked separately because this operation reads into an output of its own before it touches
    // the caller's.
    EXPECT_EQ(VPLVsDirectory_UpdateDeviceInfo(nullptr, kVplexVsDirectoryTimeout, WithSession<UpdateDeviceInfoInput>(),
                                              nullptr),
              VPL_ERR_INVALID);
    // Covers the three calls above together: a null argument is refused before a request is made.
    EXPECT_TRUE(service_->Calls().empty());
}

TEST(VsDirectoryProxyCreateTest, CreateAndDestroy) {
    // A failed create must set the handle to null. Starting from a non-null value makes that
    // visible, where a null start would pass even if nothing were written. The value is never
    // followed.
    VPLSoapProxy* proxy = reinterpret_cast<VPLSoapProxy*>(&proxy);  // any non-null value
    EXPECT_EQ(VPLVsDirectory_CreateProxy(nullptr, 443, &proxy), VPL_ERR_INVALID);
    EXPECT_EQ(proxy, nullptr);
    // There is no place to store a handle, so the call can only report the error.
    EXPECT_EQ(VPLVsDirectory_CreateProxy("host", 443, nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPLVsDirectory_DestroyProxy(nullptr), VPL_ERR_INVALID);

    const char* host = "vsds.example.test";
    ASSERT_EQ(VPLVsDirectory_CreateProxy(host, 8443, &proxy), VPL_OK);
    ASSERT_NE(proxy, nullptr);
    // The proxy keeps host and port as given and adds the service path and the HTTPS scheme
    // itself; the caller chooses neither.
    EXPECT_EQ(proxy->host, host);
    EXPECT_EQ(proxy->port, 8443);
    EXPECT_STREQ(proxy->servicePath, "vsds");
    EXPECT_EQ(proxy->scheme, VPLSOAP_SCHEME_HTTPS);
    // Releases the proxy, so the pointer must not be used after this line.
    EXPECT_EQ(VPLVsDirectory_DestroyProxy(proxy), VPL_OK);

    // The fake service and the client each have their own copy of the namespace. If they drifted
    // apart, the exchanges above would fail for a reason that is hard to see, so the two are
    // compared directly.
    EXPECT_STREQ(VPLVSDIRECTORY_NAMESPACE, FakeVsDirectoryService::kNamespace);
}

}  // namespace
