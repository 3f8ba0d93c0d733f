// The manager's own loopback-service requests against scripted plain-HTTP servers on
// 127.0.0.1: the tag edits' exact requests and results, the generic sender, the reply
// reading with its repair, the pins' escaped paths, and the cloud-PC probe with its
// cache (a HEAD responder, a silent socket, a refused address).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>

#include "cloud/QXCCDHICommander.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXLocalReply.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "fake_peer_util.h"
#include "https_server.h"
#include "net/Reachability.h"
#include "scripted_port.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// The three ids differ so that a mix-up shows: the server's id belongs in tag and deviceinfo
// paths, the local one in pin bodies, and the user's in a request header.
constexpr uint64_t kServerId = 4242;
constexpr uint64_t kLocalId = 171;
constexpr uint64_t kUserId = 42;

// A port that reports `url` as the loopback service's address.
class LocalInfoPort : public ScriptedPort {
public:
    std::string url;
    // The ticket and handle given out here are the values expectSessionFields later looks for in
    // the request headers, which ties what the port reports to what the manager sends.
    int GetLocalHttpInfo(const ccd::GetLocalHttpInfoInput&, ccd::GetLocalHttpInfoOutput& out) override {
        out.set_url_prefix(url);
        out.set_service_ticket("tk-7");
        out.set_session_handle("sh-7");
        return 0;
    }
};

// Puts a real manager between two fakes: port_ tells it where the loopback service is, and
// service_ plays that service, recording each request and answering from a queue or a handler. No
// sign-in takes place; SetUp writes the user, server and local device straight into the manager.
class TagsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both directories are redirected before the manager is created, so that it starts out
        // with paths inside tmp_ and not with those of the account running the test.
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
        Reachability_UseScriptedFeed(true);
        ASSERT_TRUE(service_.Start());
        // The order matters from here on: the service's port is known once it has started, and the
        // port object needs the address before updateHttpInfo fetches it for the manager.
        port_->url = "http://127.0.0.1:" + std::to_string(service_.port());
        manager_ = QXCCDManager::create(port_);
        manager_->userAccount()->userId.store(kUserId);
        ASSERT_EQ(manager_->updateHttpInfo(), 0);
        setServer(kServerId);
        auto local = std::make_shared<QXDevice>();
        local->deviceId = kLocalId;
        manager_->setLocalDevice(local);
    }
    void TearDown() override {
        // The manager is released while the service is still up. The sandbox paths, defaults and
        // reachability feed are process-wide, so they are reset here and do not leak into the next
        // test.
        manager_.reset();
        service_.Stop();
        Reachability_UseScriptedFeed(false);
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }
    // Makes a new device object on each call, so choosing the same id twice hands over two
    // different objects. The cache test relies on this: its answer must survive by id, not by
    // pointer.
    void setServer(uint64_t id) {
        auto server = std::make_shared<QXDevice>();
        server->deviceId = id;
        manager_->setMediaServer(server);
    }
    // Returns copies in the order of arrival. The prefix has to match at position 0, so one kind
    // of request can be counted while others share the same log.
    std::vector<fake::HttpRequest> requestsTo(const std::string& prefix) const {
        std::vector<fake::HttpRequest> out;
        for (const auto& r : service_.Requests())
            if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
        return out;
    }
    // The loopback service answers the cloud PC's network information with `info`.
    void serveDeviceInfo(const json& info) {
        // The info is captured by value because the server calls the handler after this function
        // has returned. A request for another server's id falls through to the 404, which a test
        // that switches servers depends on.
        service_.SetHandler([info](const fake::HttpRequest& r) {
            if (r.method == "GET" && r.target == "/minidms/deviceinfo/" + std::to_string(kServerId))
                return fake::HttpReply::Text(200, info.dump(), "application/json");
            return fake::HttpReply::Text(404, "");
        });
    }
    static void expectSessionFields(const fake::HttpRequest& got) {
        // The whole set of names is compared, so an additional header fails the test just as a
        // missing one does. Host and Content-Length are left out as ordinary HTTP fields that
        // carry no session data.
        std::set<std::string> names;
        for (const auto& [name, value] : got.headers)
            if (name != "Host" && name != "Content-Length") names.insert(name);
        EXPECT_EQ(names, (std::set<std::string>{"x-qx-userId", "x-qx-sessionHandle", "x-qx-serviceTicket"}));
        EXPECT_EQ(got.Header("x-qx-userId"), std::to_string(kUserId));
        EXPECT_EQ(got.Header("x-qx-sessionHandle"), "sh-7");
        EXPECT_EQ(got.Header("x-qx-serviceTicket"), "tk-7");
    }

    // Members are destroyed in reverse order, so the temporary directory declared first goes last,
    // after the manager and the server.
    zqe_test::TempDir tmp_{"tags"};
    fake::HttpsServer service_{fake::HttpsServer::PlainHttp()};
    std::shared_ptr<LocalInfoPort> port_ = std::make_shared<LocalInfoPort>();
    std::shared_ptr<QXCCDManager> manager_;
};

// ---------------------------------------------------------------------------------------
// Tag edits and the generic sender

TEST_F(TagsTest, TagEditsSendTheirExactRequestAndMapTheStatus) {
    // The call is stored as a function so that one row can be run again for each status and still
    // be checked against the same target and body.
    struct Row {
        const char* name;
        std::function<int(QXCCDManager&)> call;
        std::string target;
        std::string body;
    };
    const std::string prefix = "/mediafile/tag/" + std::to_string(kServerId) + "/";
    // Escaping differs by place. The id ../x?y becomes one segment in the path, ..%2Fx%3Fy, yet
    // stands unchanged in the JSON body, while quotes in a collection id are backslash-escaped
    // there. Ids made of dots alone are written as %2E, since a bare .. segment could be folded
    // away as a step to the parent path.
    const std::vector<Row> rows = {
        {"delete", [](QXCCDManager& m) { return m.deleteMedia_objectId("photo", "obj-1"); }, prefix + "obj-1",
         R"({"mediatype":"photo","command":"delete","objectid":"obj-1"})"},
        {"delete folder", [](QXCCDManager& m) { return m.deleteFolder_collection_objectId("photo", "col \"9\"", "alb-2"); },
         prefix + "alb-2", R"({"mediatype":"photo","command":"delete_folder","destination":"col \"9\""})"},
        {"rotate", [](QXCCDManager& m) { return m.rotateImage_objectId_orientation_format("photo", "obj-3", 6, "JPG"); },
         prefix + "obj-3",
         R"({"mediatype":"photo","command":"metadata_edit","objectid":"obj-3","orientation":"6","type":"JPG"})"},
        // An object id is one path segment: it cannot reach another path of the server.
        {"odd id", [](QXCCDManager& m) { return m.deleteMedia_objectId("photo", "../x?y"); }, prefix + "..%2Fx%3Fy",
         R"({"mediatype":"photo","command":"delete","objectid":"../x?y"})"},
        {"dot id", [](QXCCDManager& m) { return m.deleteMedia_objectId("photo", ".."); }, prefix + "%2E%2E",
         R"({"mediatype":"photo","command":"delete","objectid":".."})"},
        {"one dot id", [](QXCCDManager& m) { return m.rotateImage_objectId_orientation_format("photo", ".", 6, "JPG"); },
         prefix + "%2E", R"({"mediatype":"photo","command":"metadata_edit","objectid":".","orientation":"6","type":"JPG"})"},
    };
    // Runs on across rows and statuses because the server's log is not cleared in between: six
    // rows with three statuses end at 18. Waiting for the running total makes back() the request
    // just sent.
    size_t sent = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Status 200 is success whatever the body says; any other status is the result.
        for (const int status : {200, 404, 500}) {
            // Queued before the call, since the call blocks until it has its reply. The body
            // reports a failure even with status 200, which shows that the result 0 rests on the
            // status alone.
            service_.Enqueue(fake::HttpReply::Text(status, R"({"result":"failure"})", "application/json"));
            EXPECT_EQ(row.call(*manager_), status == 200 ? 0 : status);
            ASSERT_TRUE(service_.WaitForRequests(++sent, 10s));
            const fake::HttpRequest got = service_.Requests().back();
            EXPECT_EQ(got.method, "POST");
            EXPECT_EQ(got.target, row.target);
            EXPECT_EQ(got.body, row.body);
            expectSessionFields(got);
        }
    }
}

TEST_F(TagsTest, TagEditsWithoutAnAnswerGiveTheTransportCodeAndRotationMinusOne) {
    fake::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    manager_->ccdhiCommander()->setLocalUrl("http://127.0.0.1:" + std::to_string(refusing.port()));
    const int deleted = manager_->deleteMedia_objectId("photo", "obj-1");
    EXPECT_LT(deleted, 0);
    EXPECT_NE(deleted, -1) << "the transport's own code, not the rotation's -1";
    // The same refused connection has to give the same code for both kinds of delete, whatever its
    // exact value is.
    EXPECT_EQ(manager_->deleteFolder_collection_objectId("photo", "c", "a"), deleted);
    EXPECT_EQ(manager_->rotateImage_objectId_orientation_format("photo", "obj-1", 3, "JPG"), -1);

    // Without a base address nothing is sent at all.
    manager_->ccdhiCommander()->reset();
    // After the reset there is no address to build on, so the request builder returns nothing. The
    // callers must turn that into their usual failure values: a negative code, -1 for the rotation
    // and false for the generic sender.
    EXPECT_FALSE(manager_->getEditTagRequestForObject("obj-1"));
    EXPECT_LT(manager_->deleteMedia_objectId("photo", "obj-1"), 0);
    EXPECT_EQ(manager_->rotateImage_objectId_orientation_format("photo", "obj-1", 3, "JPG"), -1);
    EXPECT_FALSE(manager_->sendVistelRequest_withHttpMethod_andBody_returnResult("/minidms/x", "GET", std::nullopt,
                                                                                nullptr));
    // The log has been collecting since SetUp, so this covers both halves of the test: neither the
    // refused calls nor the ones without an address touched the service.
    EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(TagsTest, GenericSenderHandsOutTheReplyOnlyOnStatus200) {
    struct Row {
        int status;
        std::string body;
        bool withOut;
        bool result;
        std::string out;  // what the out-pointer holds afterwards (it starts as "untouched")
    };
    // An empty body with status 200 still overwrites the out string, which tells it apart from a
    // failure that leaves "untouched" in place. The third row passes a null pointer: the body is
    // dropped and the result is still true.
    const std::vector<Row> rows = {
        {200, R"({"a":1})", true, true, R"({"a":1})"},
        {200, "", true, true, ""},
        {200, "dropped", false, true, "untouched"},
        {404, "not here", true, false, "untouched"},
        {500, "", true, false, "untouched"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(i);
        service_.Enqueue(fake::HttpReply::Text(row.status, row.body));
        std::string out = "untouched";
        EXPECT_EQ(manager_->sendVistelRequest_withHttpMethod_andBody_returnResult(
                      "/minidms/pin/a", "PUT", std::string(R"({"k":"v"})"), row.withOut ? &out : nullptr),
                  row.result);
        EXPECT_EQ(out, row.out);
        // One request is sent per row, so row i is complete when the log holds i + 1 entries.
        ASSERT_TRUE(service_.WaitForRequests(i + 1, 10s));
        const fake::HttpRequest got = service_.Requests().back();
        EXPECT_EQ(got.method, "PUT");
        EXPECT_EQ(got.target, "/minidms/pin/a");
        EXPECT_EQ(got.body, R"({"k":"v"})");
        expectSessionFields(got);
    }
    fake::RefusingPort refusing;
    manager_->ccdhiCommander()->setLocalUrl("http://127.0.0.1:" + std::to_string(refusing.port()));
    std::string out = "untouched";
    // A refused connection looks to the caller like a bad status: false, with the out string left
    // as it was.
    EXPECT_FALSE(manager_->sendVistelRequest_withHttpMethod_andBody_returnResult("/x", "GET", std::nullopt, &out));
    EXPECT_EQ(out, "untouched");
}

TEST(TagsTexts, HttpErrorTexts) {
    // Statuses 0, 420 and 504 have texts of their own here. Both 200 and 404 get the fallback, so
    // the text alone does not tell a success from an error.
    const std::vector<std::pair<long, std::string>> rows = {
        {0, "The Internet connection appears to be offline."},
        {420, "vssQueryError"},
        {504, "Connection timed out"},
        {200, "Unknown error"},
        {404, "Unknown error"},
    };
    for (const auto& [status, text] : rows) EXPECT_EQ(QXCCDManager::httpErrorParser(status), text) << status;
}

// ---------------------------------------------------------------------------------------
// Reply reading and its repair

TEST(TagsReplies, RepairTurnsBackslashRunsAsSpecifiedAndIsIdempotent) {
    // The outcome depends on the length of a backslash run and on what follows it. Before an
    // ordinary character runs of 1, 2, 3, 4 become 2, 2, 4, 4, always even; before a quote they
    // become 1, 1, 3, 3, always odd. A run that already has the right parity is kept, which is why
    // a second pass changes nothing.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"(a\b)", R"(a\\b)"},          {R"(a\\b)", R"(a\\b)"},
        {R"(a\\\b)", R"(a\\\\b)"},      {R"(a\\\\b)", R"(a\\\\b)"},
        {R"(a\")", R"(a\")"},           {R"(a\\")", R"(a\")"},
        {R"(a\\\")", R"(a\\\")"},       {R"(a\\\\")", R"(a\\\")"},
        {R"("C:\Users\kim")", R"("C:\\Users\\kim")"},
        {"no backslash", "no backslash"},
    };
    for (const auto& [in, out] : rows) {
        std::string text = in;
        QXCCDManager::fixIncorrectJSONString(&text);
        EXPECT_EQ(text, out) << in;
        QXCCDManager::fixIncorrectJSONString(&text);
        EXPECT_EQ(text, out) << "twice: " << in;
    }
    // The other repair mode doubles each backslash without looking at what follows: runs of 2, 1
    // and 1 become 4, 2 and 2, even before the quote. A second pass would double them again, so
    // unlike the first mode it must run once.
    EXPECT_EQ(QXRepairedJSONText(R"(\\srv\a\")", QXReplyRepair::DoubleBackslashes), R"(\\\\srv\\a\\")");
}

TEST(TagsReplies, ReadingRepairsOnlyWhatDoesNotParse) {
    // Pairs a reply text and its code with the expected reading. A result of 0 means the JSON was
    // read; anything else is an error or the code itself, so a 200 in this field is not a success.
    struct Row {
        const char* name;
        std::optional<std::string> text;
        long code;
        QXReplyRepair repair;
        long result;
        std::string name0;  // fileList[0].name when result is 0
        bool repaired;
    };
    const auto full = QXReplyRepair::FixIncorrectJSON;
    const auto doubling = QXReplyRepair::DoubleBackslashes;
    // With no text, or with a code other than 200, the code is handed back as the result, while an
    // empty text under 200 has an error of its own. The share row needs the doubling mode: the
    // other repair would keep its leading pair as it is, and the parsed name would start with one
    // backslash instead of two. The last row has no backslash to mend, so it stays unreadable and
    // repaired stays false.
    const std::vector<Row> rows = {
        {"empty 200", std::string(), 200, full, QX_ERROR_EMPTY_REPLY, "", false},
        {"no text", std::nullopt, 200, full, 200, "", false},
        {"status", std::string("404"), 404, full, 404, "", false},
        {"transport", std::string("-1004"), -1004, full, -1004, "", false},
        // Valid as it is: an escaped backslash right before the closing quote survives.
        {"C:\\\\ intact", std::string(R"({"fileList":[{"name":"C:\\"}]})"), 200, full, 0, "C:\\", false},
        {"escaped quote intact", std::string(R"({"fileList":[{"name":"say \"hi\""}]})"), 200, full, 0,
         "say \"hi\"", false},
        // A PC that wrote bare backslashes: repaired, then read.
        {"bare path", std::string(R"({"fileList":[{"name":"C:\Users\kim"}]})"), 200, full, 0, "C:\\Users\\kim", true},
        {"bare share", std::string(R"({"fileList":[{"name":"\\srv\a"}]})"), 200, doubling, 0, "\\\\srv\\a", true},
        {"not JSON", std::string("{\"fileList\":["), 200, full, QX_ERROR_JSON_READ, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QXLocalReply reply = QXReadLocalReply(row.text, row.code, row.repair);
        EXPECT_EQ(reply.result, row.result);
        EXPECT_EQ(reply.repaired, row.repaired);
        // The JSON may be looked into only on result 0. For any other result in the table it has
        // to be nil, so that a caller cannot mistake leftovers for data.
        if (row.result == 0) {
            EXPECT_EQ(reply.json["fileList"][0]["name"].stringValue(), row.name0);
        } else {
            EXPECT_TRUE(reply.json.isNil());
        }
    }
}

// ---------------------------------------------------------------------------------------
// Pins and the mini media server's addresses

TEST_F(TagsTest, PinPathsAreEscapedSegmentBySegment) {
    // Slashes stay as separators and the text between them is escaped. An existing % becomes %25,
    // so the server decodes the name back to the original, and each é turns into two escapes, one
    // per UTF-8 byte. Dots are escaped when they make up a whole segment, as in .., but not inside
    // r.jpg.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"/home/kim/a b.jpg", "/minidms/pin/home/kim/a%20b.jpg"},
        {"/p/50%.jpg", "/minidms/pin/p/50%25.jpg"},
        {"/p/what?.jpg", "/minidms/pin/p/what%3F.jpg"},
        {"/p/#1 x.jpg", "/minidms/pin/p/%231%20x.jpg"},
        {"/p/a+b&c=d.jpg", "/minidms/pin/p/a%2Bb%26c%3Dd.jpg"},
        {"/p/\xc3\xa9t\xc3\xa9.jpg", "/minidms/pin/p/%C3%A9t%C3%A9.jpg"},
        {"/p/../q/./r.jpg", "/minidms/pin/p/%2E%2E/q/%2E/r.jpg"},
    };
    size_t sent = 0;
    for (const auto& [path, target] : rows) {
        SCOPED_TRACE(path);
        service_.Enqueue(fake::HttpReply::Text(200, R"({ "result":"success"})"));
        EXPECT_TRUE(manager_->addWhitelistWithFile_andObjectId(path, std::string("p1")));
        service_.Enqueue(fake::HttpReply::Text(200, R"({"url":"http://127.0.0.1:1/mm/x"})"));
        EXPECT_EQ(manager_->getUrlOfWhitelistWithFile(path), "http://127.0.0.1:1/mm/x");
        // Each path costs two requests, the PUT that pins the file and the GET that asks for its
        // address, so the pair just sent sits at sent - 2 and sent - 1. Both must use the same
        // target, or the lookup would miss the pin.
        sent += 2;
        ASSERT_TRUE(service_.WaitForRequests(sent, 10s));
        const auto all = service_.Requests();
        EXPECT_EQ(all[sent - 2].method, "PUT");
        EXPECT_EQ(all[sent - 2].target, target);
        // 171 is kLocalId: the pin names this device as the source, not the media server. It is
        // written as a JSON number, while the object id is a string.
        EXPECT_EQ(all[sent - 2].body, R"({"sourceDeviceId":171,"sourceObjectId":"p1"})");
        EXPECT_EQ(all[sent - 1].method, "GET");
        EXPECT_EQ(all[sent - 1].target, target);
        EXPECT_EQ(all[sent - 1].body, "");
    }
    EXPECT_FALSE(manager_->addWhitelistWithFile_andObjectId(std::nullopt, std::string("p1")));
    EXPECT_EQ(service_.Requests().size(), sent) << "no path, no request";
}

TEST_F(TagsTest, CastAddressOfALibraryItemIsThePinnedFileOnThisDevicesAddress) {
    const std::string svc = "127.0.0.1:" + std::to_string(service_.port());
    // This device's address on the network, or none at all (no default route): then no
    // cast address can be given.
    const std::string ip = manager_->getDeviceIpAddress();
    // Builds the expected address from the device's own IP and the service's port. The text
    // "error" is how getDeviceIpAddress reports that it has none, and then the expectation is no
    // address at all.
    auto onDevice = [&](const std::string& path) {
        return ip == "error" ? std::nullopt
                             : std::optional<std::string>("http://" + ip + ":" + std::to_string(service_.port()) + path);
    };
    const std::string file = tmp_.sub("tmp/cast 1.jpg");
    service_.SetHandler([&](const fake::HttpRequest& r) {
        // The temporary path goes in unescaped, so this match holds as long as that path has no
        // character that needs escaping. Just the space in the file name is written as %20.
        if (r.target == "/minidms/pin" + tmp_.path() + "/tmp/cast%201.jpg") {
            if (r.method == "PUT") return fake::HttpReply::Text(200, R"({ "result":"success"})");
            // The service names itself by its loopback address, which another device cannot reach.
            // The manager has to replace the host with this device's address and keep the port and
            // path.
            return fake::HttpReply::Text(200, json{{"url", "http://" + svc + "/mm/AB/c/ZZ/ZZ.jpg"}}.dump());
        }
        return fake::HttpReply::Text(404, "");
    });
    // A library item: only a temporary file; the pin's body holds only the device id.
    EXPECT_EQ(manager_->getPublicUrlWithContentUrl_localPath_contentId(std::nullopt, file, std::nullopt),
              onDevice("/mm/AB/c/ZZ/ZZ.jpg"));
    const auto pins = requestsTo("/minidms/pin");
    // Two requests, the PUT and then the GET. Without a content id the PUT's body leaves out
    // sourceObjectId instead of sending it empty.
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(pins[0].body, R"({"sourceDeviceId":171})");

    // A content URL without a content id never runs the probe; its pin failing, the
    // content URL itself takes this device's address.
    EXPECT_EQ(manager_->getPublicUrlWithContentUrl_localPath_contentId("http://" + svc + "/mm/4242/c/o1",
                                                                      tmp_.sub("tmp/gone.jpg"), std::nullopt),
              onDevice("/mm/4242/c/o1"));
    // Checked in two ways: the service was never asked for the PC's addresses, and the cache was
    // not marked valid, which a finished probe would have done even with a NO.
    EXPECT_TRUE(requestsTo("/minidms/deviceinfo").empty());
    EXPECT_FALSE(manager_->isCloudPcDoaminCacheValidated());
    // With neither a content URL nor a file there is nothing to build an address from, so the
    // result is empty.
    EXPECT_EQ(manager_->getPublicUrlWithContentUrl_localPath_contentId(std::nullopt, std::nullopt, std::nullopt),
              std::nullopt);
}

// ---------------------------------------------------------------------------------------
// The cloud-PC probe and its cache

TEST_F(TagsTest, ProbeTakesTheFirstAddressThatAnswersAnyStatusAndCachesIt) {
    fake::HttpsServer pc{fake::HttpsServer::PlainHttp()};
    ASSERT_TRUE(pc.Start());
    pc.SetHandler([](const fake::HttpRequest&) { return fake::HttpReply::Text(404, ""); });
    // 127.0.0.2 refuses (the PC listens on 127.0.0.1 only); the port comes as text.
    serveDeviceInfo({{"network_info_list", json::array({{{"ip", "127.0.0.2"}}, {{"mac", "x"}}, {{"ip", "127.0.0.1"}}})},
                     {"port", std::to_string(pc.port())}});
    const std::string pcAddress = "127.0.0.1:" + std::to_string(pc.port());
    // The content address points at the loopback service. When the probe succeeds, its host and
    // port are exchanged for the PC's and the path stays as it is.
    const std::string content = "http://127.0.0.1:" + std::to_string(service_.port()) + "/mm/4242/c/o1";

    EXPECT_EQ(manager_->getPublicUrlWithContentUrl_localPath_contentId(content, std::nullopt, std::string("o1")),
              "http://" + pcAddress + "/mm/4242/c/o1");
    EXPECT_EQ(manager_->cachedCloudPcIpAndPort(), pcAddress);
    ASSERT_TRUE(pc.WaitForRequests(1, 10s));
    EXPECT_EQ(pc.Requests()[0].method, "HEAD");
    EXPECT_EQ(pc.Requests()[0].target, "/");
    EXPECT_FALSE(pc.Requests()[0].Header("x-qx-sessionHandle")) << "the PC gets no session field";

    // Cached: neither the information nor the PC is asked again.
    EXPECT_TRUE(manager_->isCloudPcInTheSameDomain());
    EXPECT_EQ(manager_->getPublicUrlWithContentUrl_localPath_contentId(content, std::nullopt, std::string("o1")),
              "http://" + pcAddress + "/mm/4242/c/o1");
    // Three questions have been put to the manager by now, yet each server has seen a single
    // request, so the later two were answered from the cache.
    EXPECT_EQ(requestsTo("/minidms/deviceinfo").size(), 1u);
    EXPECT_EQ(pc.Requests().size(), 1u);

    // The same server chosen again keeps the answer; another one drops it.
    setServer(kServerId);
    EXPECT_TRUE(manager_->isCloudPcDoaminCacheValidated());
    // The handler knows kServerId alone, so the information request for the next id gets a 404 and
    // the manager finds no PC to put into the address.
    setServer(kServerId + 1);
    EXPECT_FALSE(manager_->isCloudPcDoaminCacheValidated());
    EXPECT_FALSE(manager_->cachedCloudPcIpAndPort());
    EXPECT_NE(manager_->getPublicUrlWithContentUrl_localPath_contentId(content, std::nullopt, std::string("o1")),
              "http://" + pcAddress + "/mm/4242/c/o1")
        << "the address of the previous server's PC";
}

// The cloud PC's port and addresses come from the daemon's reply: only a number in range
// and a dotted address go into the cast address, so no text of the reply can move the
// address to another host.
TEST_F(TagsTest, ACastAddressNamesOnlyThePcOrThisDeviceWhateverTheReplySays) {
    fake::HttpsServer pc{fake::HttpsServer::PlainHttp()};
    ASSERT_TRUE(pc.Start());
    // The PC really listens and answers, so a row that ends on this device does so because its
    // reply was turned down, not because the probe found nobody.
    pc.SetHandler([](const fake::HttpRequest&) { return fake::HttpReply::Text(200, ""); });
    const std::string p = std::to_string(pc.port());
    const std::string content = "http://127.0.0.1:" + std::to_string(service_.port()) + "/mm/4242/c/o1";
    const std::string ip = manager_->getDeviceIpAddress();
    const std::optional<std::string> onDevice =
        ip == "error" ? std::nullopt
                      : std::optional<std::string>("http://" + ip + ":" + std::to_string(service_.port()) + "/mm/4242/c/o1");
    struct Row {
        std::string name;
        json info;
        std::string content;
        std::optional<std::string> expected;  // "pc": on the PC, else on this device
    };
    // json::array keeps the outer level a list. The inner braces hold a string key with its value
    // and so become an object, giving a list of one address entry.
    const json here = json::array({{{"ip", "127.0.0.1"}}});
    // A port of 65536 plus the real one would look right if cut to 16 bits: 105536 becomes 40000.
    // In the row with a user part, what stands before the @ is not the host, so exchanging only
    // the leading address and port would leave the foreign host in place.
    const std::vector<Row> rows = {
        {"a port with a host after it", {{"network_info_list", here}, {"port", p + "@203.0.113.9"}}, content, onDevice},
        {"a port with a path after it", {{"network_info_list", here}, {"port", p + "/x"}}, content, onDevice},
        {"a port with a blank", {{"network_info_list", here}, {"port", " " + p}}, content, onDevice},
        {"a port out of range", {{"network_info_list", here}, {"port", 65536 + pc.port()}}, content, onDevice},
        {"a negative port", {{"network_info_list", here}, {"port", -pc.port()}}, content, onDevice},
        {"an address with a host after it",
         {{"network_info_list", json::array({{{"ip", "127.0.0.1@203.0.113.9"}}})}, {"port", p}}, content, onDevice},
        {"an address with a port", {{"network_info_list", json::array({{{"ip", "127.0.0.1:1"}}})}, {"port", p}},
         content, onDevice},
        {"a content address with a user part", {{"network_info_list", here}, {"port", p}},
         "http://127.0.0.1:" + std::to_string(service_.port()) + "@203.0.113.9/mm/4242/c/o1",
         "http://127.0.0.1:" + p + "/mm/4242/c/o1"},
        {"a plain reply", {{"network_info_list", here}, {"port", p}}, content, "http://127.0.0.1:" + p + "/mm/4242/c/o1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        serveDeviceInfo(row.info);
        // Needed for each row, since a cached answer from the row before would be used and the new
        // reply would never be read.
        manager_->resetCastAddresses();
        const std::optional<std::string> url =
            manager_->getPublicUrlWithContentUrl_localPath_contentId(row.content, std::nullopt, std::string("o1"));
        EXPECT_EQ(url, row.expected);
        if (url) {
            // Besides comparing the text, the address is parsed and its host checked, because a
            // URL's host can differ from what its beginning suggests. Without an address there is
            // nothing to parse.
            const std::optional<NSURL> parsed = NSURL::URLWithString(*url);
            ASSERT_TRUE(parsed);
            EXPECT_NE(parsed->host(), "203.0.113.9");
        }
    }
}

TEST_F(TagsTest, SigningOutDropsTheCachedCloudPc) {
    fake::HttpsServer pc{fake::HttpsServer::PlainHttp()};
    ASSERT_TRUE(pc.Start());
    pc.SetHandler([](const fake::HttpRequest&) { return fake::HttpReply::Text(200, ""); });
    // The port is a JSON number here and text in the first probe test; both forms are accepted.
    serveDeviceInfo({{"network_info_list", json::array({{{"ip", "127.0.0.1"}}})}, {"port", pc.port()}});
    // The cache has to be filled first, or the checks after the sign-out would hold without
    // anything having been dropped.
    ASSERT_TRUE(manager_->isCloudPcInTheSameDomain());
    ASSERT_EQ(manager_->cachedCloudPcIpAndPort(), "127.0.0.1:" + std::to_string(pc.port()));

    manager_->signOut();
    EXPECT_FALSE(manager_->isCloudPcDoaminCacheValidated());
    EXPECT_FALSE(manager_->cachedCloudPcIpAndPort());
    // Signed out, the next probe asks anew (and, with no base address, finds nothing).
    EXPECT_FALSE(manager_->isCloudPcInTheSameDomain());
    // Still the one request from before the sign-out, so the later probe ended without reaching
    // the PC.
    EXPECT_EQ(pc.Requests().size(), 1u);
}

TEST_F(TagsTest, ProbeSaysNoForASilentPcAfterItsShortTimeOutAndKeepsSayingIt) {
    fake::HttpsServer pc{fake::HttpsServer::PlainHttp()};
    ASSERT_TRUE(pc.Start());
    fake::HttpReply silent;
    // The connection is accepted but no reply follows, unlike a refused port, which would fail at
    // once and never exercise the time-out.
    silent.neverAnswer = true;
    pc.SetHandler([silent](const fake::HttpRequest&) { return silent; });
    serveDeviceInfo({{"network_info_list", json::array({{{"ip", "127.0.0.1"}}})}, {"port", pc.port()}});

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager_->isInTheSameDomainForIp_andPort("127.0.0.1", pc.port()));
    const auto took = std::chrono::steady_clock::now() - start;
    // The probe's own time-out (0.3 s) ends it, not the loader's default of a minute.
    EXPECT_GE(took, 250ms);
    // Kept far above the probe's time-out to allow for a loaded machine, yet well below a minute,
    // so falling back to the loader's default would still fail.
    EXPECT_LT(took, 20s);

    EXPECT_FALSE(manager_->isCloudPcInTheSameDomain());
    // Whether the cache is valid and whether it holds an address are separate facts: after a NO it
    // is valid although no PC was found.
    EXPECT_TRUE(manager_->isCloudPcDoaminCacheValidated());
    // Taken after the first cached probe, so the check compares against the count so far and needs
    // no assumption about how many requests reached the PC before.
    const size_t probes = pc.Requests().size();
    EXPECT_FALSE(manager_->isCloudPcInTheSameDomain());
    EXPECT_EQ(pc.Requests().size(), probes) << "a NO is cached too";
    EXPECT_EQ(requestsTo("/minidms/deviceinfo").size(), 1u);
}

TEST_F(TagsTest, ProbeSaysNoWithoutAnAddressListOrAUsableAddress) {
    struct Row {
        const char* name;
        json info;
    };
    // A missing list, an empty one and one with unusable entries must all lead to NO. The last row
    // mixes a text that is no address with a number where a string belongs, so the reader has to
    // check the type of ip before using it.
    const std::vector<Row> rows = {
        {"port only", {{"port", 80}}},
        {"empty list", {{"network_info_list", json::array()}, {"port", 80}}},
        {"no dotted address", {{"network_info_list", json::array({{{"ip", "not-an-ip"}}, {{"ip", 7}}})}, {"port", 80}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        serveDeviceInfo(row.info);
        // A NO is cached as well, so without this the second row would get the first row's answer
        // and pass untested.
        manager_->resetCastAddresses();
        EXPECT_FALSE(manager_->isCloudPcInTheSameDomain());
        EXPECT_FALSE(manager_->cachedCloudPcIpAndPort());
    }
    // The information request refused: NO as well.
    service_.SetHandler([](const fake::HttpRequest&) { return fake::HttpReply::Text(404, ""); });
    // Clears the last row's NO, so that the 404 is what decides the result here.
    manager_->resetCastAddresses();
    EXPECT_FALSE(manager_->isCloudPcInTheSameDomain());
}

TEST_F(TagsTest, AProbeOverlappingASignOutStoresNothing) {
    fake::HttpsServer pc{fake::HttpsServer::PlainHttp()};
    ASSERT_TRUE(pc.Start());
    // Written by the PC's handler while the test's thread waits in the probe, hence atomic.
    std::atomic<int> answered{0};
    // The PC answers only after the cache was dropped (a sign-out during the probe).
    pc.SetHandler([this, &answered](const fake::HttpRequest&) {
        // The drop comes before the count, so once the test sees the count grow, the cache has
        // already been cleared.
        manager_->resetCastAddresses();
        ++answered;
        return fake::HttpReply::Text(200, "");
    });
    serveDeviceInfo({{"network_info_list", json::array({{{"ip", "127.0.0.1"}}})}, {"port", pc.port()}});
    // The probe gives the PC a short time; on a loaded machine the PC's handler may not
    // run inside it, and then the probe did not overlap a sign-out: wait for the late
    // handler's drop of the cache, and probe again.
    int before = 0;
    for (int attempt = 0; attempt < 10; attempt++) {
        // Read before the probe starts, so a higher value right after it means that the handler
        // ran while the probe was under way. Then the answer must be NO, although the PC did
        // reply.
        before = answered.load();
        const bool same = manager_->isCloudPcInTheSameDomain();
        if (answered.load() > before) {
            EXPECT_FALSE(same);
            break;
        }
        ASSERT_TRUE(zqe_test::Eventually([&] { return answered.load() > before; }));
        // The probe that timed out may have stored its NO after the handler's drop. Left there, it
        // would answer the next attempt from the cache and the PC would not be asked.
        manager_->resetCastAddresses();
    }
    ASSERT_GT(answered.load(), before) << "no probe reached the PC while it ran";
    // Both are checked because the overlapping probe must leave no address and no verdict behind,
    // so that the next question starts a new probe.
    EXPECT_FALSE(manager_->cachedCloudPcIpAndPort());
    EXPECT_FALSE(manager_->isCloudPcDoaminCacheValidated());
    // The handler uses the local counter by reference, and the counter, declared after the server,
    // is destroyed before it. Stopping the server here ends the handler's use of it in time.
    pc.Stop();
}

}  // namespace
