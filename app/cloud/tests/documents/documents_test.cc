// Cloud documents without a daemon: the escapings of document names, the manager's
// revision reader, move and delete against a scripted plain-HTTP local service on
// 127.0.0.1 (exact request targets, reply handling), and the document store on a real
// SQLite file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/QXPAppLog.h"
#include "cloud/QXCCDHICommander.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXDDatabaseManager.h"
#include "cloud/QXDocument.h"
#include "cloud/QXDocumentEntries.h"
#include "cloud/QXFilePathManager.h"
#include "dispatch/NSOperation.h"
#include "dispatch/clock.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "https_server.h"
#include "net/Reachability.h"
#include "scripted_port.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// The same value goes out as a decimal number in the scripted revision reply and is written to the
// SQLite store, so both ways must carry all 64 bits.
constexpr uint64_t kPhoneId = 0xF00D0000000000A1ull;  // above 2^63: the id must stay unsigned

// A scripted port whose local-service information names the test's server.
class LocalServicePort : public ScriptedPort {
public:
    // Filled by the fixture once the server runs, since its port number is not known earlier, and
    // before the manager asks for it.
    std::string urlPrefix;
    // Reports success with a fixed ticket and handle. The handle is the one the request tests
    // expect back in the "x-qx-sessionHandle" field, so the two must change together.
    int GetLocalHttpInfo(const ccd::GetLocalHttpInfoInput&, ccd::GetLocalHttpInfoOutput& out) override {
        out.set_url_prefix(urlPrefix);
        out.set_service_ticket("local-ticket");
        out.set_session_handle("local-handle");
        return 0;
    }
};

// Joins the contents of the entries in the log folder. A folder that can't be listed counts as
// empty and gives an empty text, so a caller that wants to show something is absent must first
// find a text that has to be there.
std::string AllLogLines() {
    std::string all;
    const auto files = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(QXPAppLog_Folder(), nullptr);
    for (const std::string& f : files.value_or(std::vector<std::string>{}))
        all += zqe_test::ReadFile(QXPAppLog_Folder() + "/" + f);
    return all;
}

// Gives each test its own home and temporary directory and a virtual clock. The fixtures below
// call this SetUp first and this TearDown last, so whatever they create lives entirely inside the
// redirected directories.
class DocumentSandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::useVirtual();
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
    }
    // The defaults are reset while the test's home is still set, and only then do the directories
    // and the clock go back, so nothing set here reaches the next test.
    void TearDown() override {
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
        Clock::useReal();
    }
    // A member is destroyed after TearDown has run, so the directories still exist while the
    // derived fixtures shut down.
    zqe_test::TempDir tmp_{"documents"};
};

// Joins a real manager to a scripted server. The port tells the manager the server's address and
// session, a test queues a reply and calls the manager, and the server keeps the request for
// comparison.
class DocumentOpsTest : public DocumentSandboxTest {
protected:
    // The order matters: the server must run before its port number can be read, and the port must
    // hold the address before the manager asks for it. A failed ASSERT here skips the test body,
    // but TearDown still runs.
    void SetUp() override {
        DocumentSandboxTest::SetUp();
        Reachability_UseScriptedFeed(true);
        ASSERT_TRUE(server_.Start());
        port_->urlPrefix = "http://127.0.0.1:" + std::to_string(server_.port());
        manager_ = QXCCDManager::create(port_);
        // Makes the manager fetch the address and the session fields from the port. Without this
        // step it would not know where to send the requests of the tests.
        ASSERT_EQ(manager_->updateHttpInfo(), 0);
        auto phone = std::make_shared<QXDevice>();
        phone->deviceId = kPhoneId;
        phone->deviceName = "Kim's phone";
        // The revision reader looks up device names in this list: the phone's id gives "Kim's
        // phone", while id 99 in the scripted reply is not listed and gives no name.
        manager_->setDevices({phone});
    }
    // Takes things down in the reverse order of SetUp, so the manager is gone before the server it
    // talks to stops.
    void TearDown() override {
        manager_.reset();
        server_.Stop();
        Reachability_UseScriptedFeed(false);
        DocumentSandboxTest::TearDown();
    }
    // Sets just the name, component id and revision, which are what the requests are built from.
    // In a call such as f(*Doc(...)) the temporary pointer keeps the record alive until the full
    // expression ends.
    static QXDocumentPtr Doc(const std::string& name, int compId, int revision) {
        auto d = std::make_shared<QXDocument>();
        d->entryName = name;
        d->compId = compId;
        d->revision = revision;
        return d;
    }
    // The target of the `n`th request (1-based) once it has arrived.
    std::string TargetOf(size_t n) {
        if (!server_.WaitForRequests(n, 10s)) return "(no request)";
        return server_.Requests()[n - 1].target;
    }

    fake::HttpsServer server_{fake::HttpsServer::PlainHttp()};
    std::shared_ptr<LocalServicePort> port_ = std::make_shared<LocalServicePort>();
    std::shared_ptr<QXCCDManager> manager_;
};

// Each request names the entry as one segment under "/clouddoc/", whatever the cloud
// named it: a name cannot add a parameter, override compId or revision, or climb out.
TEST_F(DocumentOpsTest, EachOperationSendsTheNameAsOneSegment) {
    // newName is used by the "move" rows alone. The target is the complete path and query as it
    // arrives on the wire, so a change in parameter order also fails.
    struct Row {
        const char* op;  // "read", "move", "delete"
        std::string name, newName;
        const char* method;
        std::string target;
    };
    // In "x?compId=9&revision=1" the '?', '=' and '&' become %3F, %3D and %26, so the only compId
    // the service can read is the 5 added after the name. In "../../rf" the slashes become %2F,
    // which leaves no dot segment, so its dots stay. A name that is just "." or ".." would itself
    // be such a segment, so there the dots become %2E. Reads send compId alone, while moves and
    // deletes also send the revision.
    const std::vector<Row> rows = {
        {"read", "a b.doc", "", "GET", "/clouddoc/filemetadata/a%20b.doc?compId=5"},
        {"read", "a\\b.doc", "", "GET", "/clouddoc/filemetadata/a%5Cb.doc?compId=5"},
        {"read", "Work/q?x#y%z.doc", "", "GET", "/clouddoc/filemetadata/Work%2Fq%3Fx%23y%25z.doc?compId=5"},
        {"read", "../../rf/file/43/secret", "", "GET", "/clouddoc/filemetadata/..%2F..%2Frf%2Ffile%2F43%2Fsecret?compId=5"},
        {"move", "Old & new+1.doc", "New name.doc", "POST",
         "/clouddoc/file/New%20name.doc?moveFrom=Old%20%26%20new%2B1.doc&compId=5&revision=2"},
        {"move", "a.doc", "x&y.doc", "POST", "/clouddoc/file/x%26y.doc?moveFrom=a.doc&compId=5&revision=2"},
        {"move", "50%.doc", "Work/why?.doc", "POST",
         "/clouddoc/file/Work%2Fwhy%3F.doc?moveFrom=50%25.doc&compId=5&revision=2"},
        {"move", "a.doc", "..", "POST", "/clouddoc/file/%2E%2E?moveFrom=a.doc&compId=5&revision=2"},
        {"delete", "x?compId=9&revision=1", "", "DELETE",
         "/clouddoc/file/x%3FcompId%3D9%26revision%3D1?compId=5&revision=2"},
        {"delete", "x&path=/y", "", "DELETE", "/clouddoc/file/x%26path%3D%2Fy?compId=5&revision=2"},
        {"delete", "a b#c.doc", "", "DELETE", "/clouddoc/file/a%20b%23c.doc?compId=5&revision=2"},
        {"delete", "../../rf/file/43/secret", "", "DELETE",
         "/clouddoc/file/..%2F..%2Frf%2Ffile%2F43%2Fsecret?compId=5&revision=2"},
        {"delete", "..", "", "DELETE", "/clouddoc/file/%2E%2E?compId=5&revision=2"},
        {"delete", ".", "", "DELETE", "/clouddoc/file/%2E?compId=5&revision=2"},
    };
    // Each row queues one reply and causes one request, so after row i the server must have i + 1
    // requests and the row's own is at index i. An operation that sent a second request would
    // shift the later rows.
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(std::string(row.op) + " " + row.name);
        // Queued before the call, which returns only with its result. For a read, "{}" is a reply
        // without a revision list, so it succeeds with no records.
        server_.Enqueue(fake::HttpReply::Text(200, "{}", "application/json"));
        // Keeps the record alive for the reference below, which the calls in all three branches
        // use.
        const QXDocumentPtr held = Doc(row.name, 5, 2);
        const QXDocument& doc = *held;
        std::vector<QXDocumentPtr> list;
        if (std::string(row.op) == "read")
            EXPECT_EQ(manager_->readConflictDocs_forDoc(list, doc), 0);
        else if (std::string(row.op) == "move")
            EXPECT_EQ(manager_->moveDocument_toNewDocName(doc, row.newName), 0);
        else
            EXPECT_EQ(manager_->deleteDocument(doc), 0);
        // Must be fatal, because the next line indexes the request list.
        ASSERT_TRUE(server_.WaitForRequests(i + 1, 10s));
        const fake::HttpRequest got = server_.Requests()[i];
        EXPECT_EQ(got.method, row.method);
        EXPECT_EQ(got.target, row.target);
        EXPECT_EQ(got.Header("x-qx-sessionHandle"), "local-handle");
        // Holds for the POST of a move too: both names and the numbers travel in the target alone.
        EXPECT_TRUE(got.body.empty());
    }
}

TEST_F(DocumentOpsTest, RevisionsBecomeRecordsOfTheDocument) {
    // The reply announces three revisions but lists two. The records keep the announced number, so
    // numOfRevisions is 3 below and not the length of the list.
    server_.Enqueue(fake::HttpReply::Text(200, R"({"name":"plan.doc","numOfRevisions":3,"revisionList":[
        {"revision":1,"size":10,"lastChanged":1700000000123,"updateDevice":)" + std::to_string(kPhoneId) +
                                                   R"(,"downloadUrl":"x","previewUri":"/clouddoc/preview/plan.doc?compId=5&revision=1"},
        {"revision":"7","size":70,"lastChanged":null,"updateDevice":99,"downloadUrl":"","previewUri":""}]})",
                                               "application/json"));
    // Starts with one record already in the list, so a reader that cleared or replaced it would be
    // noticed. The new records are therefore at index 1 and 2.
    std::vector<QXDocumentPtr> list{std::make_shared<QXDocument>()};
    // The name asked about is a path with backslashes, while the reply says "plan.doc". The
    // records and their content address carry the reply's name.
    ASSERT_EQ(manager_->readConflictDocs_forDoc(list, *Doc("Work\\old\\plan.doc", 5, 0)), 0);
    ASSERT_EQ(list.size(), 3u) << "appended to what the list held";
    const QXDocument& a = *list[1];
    EXPECT_EQ(a.entryName, "plan.doc");
    // Built from the revision and the name, so revision 7 below gives "R7_plan.doc" and the
    // records of one document stay distinct.
    EXPECT_EQ(a.objectId, "R1_plan.doc");
    EXPECT_EQ(a.compId.intValue(), 5);
    EXPECT_EQ(a.numOfRevisions.intValue(), 3);
    EXPECT_EQ(a.revision.intValue(), 1);
    EXPECT_EQ(a.size.intValue(), 10);
    // lastChanged is kept as sent, with no conversion to seconds. A double holds a whole number of
    // this size exactly.
    EXPECT_DOUBLE_EQ(a.modifyTime.doubleValue(), 1700000000123.0);
    // The one updateDevice number of the reply fills both the id and the number field, and both
    // must keep the top bit.
    EXPECT_EQ(a.deviceId, kPhoneId);
    EXPECT_EQ(a.updateDevice.unsignedLongLongValue(), kPhoneId);
    EXPECT_EQ(a.deviceName, "Kim's phone");
    EXPECT_EQ(a.fileName, "plan.doc") << "the last part, backslashes read as slashes";
    EXPECT_TRUE(a.isConflict);
    ASSERT_TRUE(a.thumbRemoteUrl);
    // The preview address is the service's prefix followed by previewUri unchanged, while the
    // content address below is put together from the port, the name, the component id and the
    // revision.
    EXPECT_EQ(a.thumbRemoteUrl->absoluteString(), port_->urlPrefix + "/clouddoc/preview/plan.doc?compId=5&revision=1");
    ASSERT_TRUE(a.fileRemoteUrl);
    EXPECT_EQ(a.fileRemoteUrl->absoluteString(), "http://127.0.0.1:" + std::to_string(server_.port()) +
                                                     "/clouddoc/file/plan.doc?compId=5&revision=1");
    const QXDocument& b = *list[2];
    EXPECT_EQ(b.revision.intValue(), 7) << "a numeric text counts as the number";
    EXPECT_EQ(b.objectId, "R7_plan.doc");
    EXPECT_DOUBLE_EQ(b.modifyTime.doubleValue(), 0.0) << "null lastChanged";
    EXPECT_FALSE(b.deviceName) << "an unknown device has no name";
}

// The names and preview paths of the cloud's replies become addresses on the loopback
// service and nowhere else: the content address keeps its "/clouddoc/file/" segment, the
// preview address its host and port, in the revision reader and the listing alike.
TEST(DocumentAddressTest, ReplyPartsNeverMoveAnAddressOffTheLoopbackService) {
    const std::string base = "http://127.0.0.1:4000";
    // Each row runs through both readers, the revision reader and the directory listing, and both
    // must give the same two addresses.
    struct Row {
        std::string name, previewUri;
        std::string file;                    // the content address's path and query
        std::optional<std::string> preview;  // the preview address
    };
    // The preview path is put right behind the host and port, so its first character decides what
    // it means. With '@' the host and port would turn into user information and the text after it
    // into the host; a '.' or ':' would run on from the port. Such paths give no preview address.
    // A path that starts with "//" is kept, because behind a host it is still only a path. The
    // content address is built in every row, whatever the preview path is.
    const std::vector<Row> rows = {
        {"plan.doc", "/clouddoc/preview/p?compId=5", "/clouddoc/file/plan.doc?compId=5&revision=1",
         base + "/clouddoc/preview/p?compId=5"},
        {"a", "@evil.test/steal", "/clouddoc/file/a?compId=5&revision=1", std::nullopt},
        {"a", ".evil.test/steal", "/clouddoc/file/a?compId=5&revision=1", std::nullopt},
        {"a", ":1/x", "/clouddoc/file/a?compId=5&revision=1", std::nullopt},
        {"a", "http://evil.test/x", "/clouddoc/file/a?compId=5&revision=1", std::nullopt},
        {"a", "", "/clouddoc/file/a?compId=5&revision=1", std::nullopt},
        {"a", "//evil.test/x", "/clouddoc/file/a?compId=5&revision=1", base + "//evil.test/x"},
        {"../../rf/file/43/secret", "/p", "/clouddoc/file/..%2F..%2Frf%2Ffile%2F43%2Fsecret?compId=5&revision=1",
         base + "/p"},
        {"..", "/p", "/clouddoc/file/%2E%2E?compId=5&revision=1", base + "/p"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + " | " + row.previewUri);
        // One object serves both reply shapes: an element of revisionList for the revision reader
        // and the latestRevision of an entry for the listing.
        const nlohmann::json revision = {{"revision", 1}, {"size", 1}, {"updateDevice", 1}, {"previewUri", row.previewUri}};
        // Has a name and a component id but no revision, so the "revision=1" in the expected
        // address can only come from the reply.
        QXDocument doc;
        doc.entryName = row.name;
        doc.compId = 5;
        std::vector<QXDocumentPtr> revisions;
        ASSERT_EQ(QXDocument::appendRevisionsFromReply(
                      nlohmann::json{{"name", row.name}, {"numOfRevisions", 1}, {"revisionList", nlohmann::json::array({revision})}}.dump(), doc,
                      {base, "4000", "5", nullptr}, revisions),
                  0);
        // The listing takes parsed JSON, not text, and finds the component id in the entry itself,
        // where the revision reader is handed it as "5".
        const QXDocumentArray listed = QXDocumentEntries::directoryEntries(
            NSValueBox::JSONObjectWithData(
                nlohmann::json::array({{{"name", row.name}, {"compId", 5}, {"latestRevision", revision}}}).dump()),
            base, "4000", nullptr);
        // Both sizes are checked fatally because the loop below takes the first record of each
        // list.
        ASSERT_EQ(revisions.size(), 1u);
        ASSERT_EQ(listed.size(), 1u);
        for (const QXDocumentPtr& d : {revisions[0], listed[0]}) {
            ASSERT_TRUE(d->fileRemoteUrl);
            EXPECT_EQ(d->fileRemoteUrl->absoluteString(), base + row.file);
            // A missing preview is compared as an empty optional, so an address where none is due
            // and a missing one where one is due both fail, with the value printed.
            EXPECT_EQ(d->thumbRemoteUrl ? std::optional<std::string>(d->thumbRemoteUrl->absoluteString()) : std::nullopt,
                      row.preview);
        }
    }
}

TEST_F(DocumentOpsTest, RevisionReplyOutcomes) {
    // The number of records is checked apart from the result, because a read can return 0 and
    // still add nothing.
    struct Row {
        const char* what;
        fake::HttpReply reply;
        int result;
        size_t records;
        bool conflict;
    };
    // Fixes status and content type, so the rows built with it differ in their body alone.
    auto json = [](const std::string& body) { return fake::HttpReply::Text(200, body, "application/json"); };
    // A missing or non-array revisionList is a success without records, but an explicit null is an
    // error. In the [{...},5,{...}] row the read keeps the first record, stops at the 5 and never
    // reaches the third element. That one record is still marked as a conflict, so the flag does
    // not come from counting the records added. The bare number matters because the local client
    // gives a failed request's status as its text, such as "404".
    const std::vector<Row> rows = {
        {"one revision", json(R"({"name":"a","numOfRevisions":1,"revisionList":[{"revision":1}]})"), 0, 1, false},
        {"no revisionList", json(R"({"name":"a","numOfRevisions":0})"), 0, 0, false},
        {"empty revisionList", json(R"({"name":"a","numOfRevisions":0,"revisionList":[]})"), 0, 0, false},
        {"null revisionList", json(R"({"name":"a","revisionList":null})"), -1, 0, false},
        {"an element that is no object stops the read",
         json(R"({"name":"a","numOfRevisions":2,"revisionList":[{"revision":1},5,{"revision":2}]})"), 0, 1, true},
        {"revisionList that is no array", json(R"({"name":"a","revisionList":"x"})"), 0, 0, false},
        {"not found", fake::HttpReply::Text(404, R"({"error":"gone"})", "application/json"), -1, 0, false},
        {"no JSON", json("<html>busy</html>"), -1, 0, false},
        {"a bare number", json("200"), -1, 0, false},
        {"no UTF-8 text", json("{\"name\":\"\xff\xfe\"}"), 0, 0, false},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        server_.Enqueue(row.reply);
        // A new list for each row, so records of one reply can't be counted for the next.
        std::vector<QXDocumentPtr> list;
        EXPECT_EQ(manager_->readConflictDocs_forDoc(list, *Doc("a", 5, 1)), row.result);
        ASSERT_EQ(list.size(), row.records);
        for (const auto& r : list) EXPECT_EQ(r->isConflict, row.conflict);
        ASSERT_TRUE(server_.WaitForRequests(i + 1, 10s));
    }

    // A document without a component id is never asked about.
    QXDocument bare;
    // The component id is left unset, which must end the read with -1 before anything is sent.
    bare.entryName = "a";
    std::vector<QXDocumentPtr> list;
    EXPECT_EQ(manager_->readConflictDocs_forDoc(list, bare), -1);
    // One request for each row and none for the last call.
    EXPECT_EQ(server_.Requests().size(), rows.size());
}

TEST_F(DocumentOpsTest, MoveAndDeleteGiveTheStatusOrTheTransportCode) {
    // Both operations get the same reply in each row and must give the same result: 0 for status
    // 200, otherwise the status itself.
    struct Row {
        fake::HttpReply reply;
        int result;
    };
    // An empty body is still a success, as the status alone decides. In the last row the body
    // holds a negative number, yet the result is 500.
    const std::vector<Row> rows = {
        {fake::HttpReply::Text(200, R"({"numOfRequests":1})", "application/json"), 0},
        {fake::HttpReply::Text(200, "", "application/json"), 0},
        {fake::HttpReply::Text(404, "gone"), 404},
        {fake::HttpReply::Text(500, "-14001 inside"), 500},
    };
    // Each row sends a move and a delete, so the expected totals are 2, 4, 6 and 8.
    size_t sent = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.result);
        server_.Enqueue(row.reply);
        EXPECT_EQ(manager_->moveDocument_toNewDocName(*Doc("a.doc", 5, 2), "b.doc"), row.result);
        // Queued a second time because each request uses up one reply.
        server_.Enqueue(row.reply);
        EXPECT_EQ(manager_->deleteDocument(*Doc("a.doc", 5, 2)), row.result);
        sent += 2;
        ASSERT_TRUE(server_.WaitForRequests(sent, 10s));
    }

    // Nobody listening: the negative transport code.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // Zeroed, so the port is 0 and the system picks a free one at bind; getsockname then tells
    // which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(listener);  // bound, never listening: the port refuses
    // Replaces the address in the manager's own client and leaves the session as it is, so the
    // calls below differ from the earlier ones only in where they go.
    manager_->ccdhiCommander()->setLocalUrl("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    // HTTP statuses are positive, so the sign is enough to tell a request that got no answer from
    // one that was refused with a status.
    EXPECT_LT(manager_->moveDocument_toNewDocName(*Doc("a.doc", 5, 2), "b.doc"), 0);
    EXPECT_LT(manager_->deleteDocument(*Doc("a.doc", 5, 2)), 0);
}

// ----- the document store -----

class DocumentStoreTest : public DocumentSandboxTest {
protected:
    // The store is created after the home directory is redirected, so its database file lands in
    // this test's own folder.
    void SetUp() override {
        DocumentSandboxTest::SetUp();
        store_ = QXDDatabaseManager::create();
    }
    // Releases the store while its folder is still the current home.
    void TearDown() override {
        store_.reset();
        DocumentSandboxTest::TearDown();
    }
    // Sets just the name and the file type, the two fields the sort and filter tests work with.
    static QXDocumentPtr Doc(const std::string& name, int fileType) {
        auto d = std::make_shared<QXDocument>();
        d->entryName = name;
        d->fileType = fileType;
        return d;
    }
    // Tells the two kinds of result apart: a plain record gives its name, a stored object gives
    // its name behind "core:". An object of any other type is skipped and shows up as a list that
    // is too short.
    static std::vector<std::string> Names(const std::vector<std::shared_ptr<NSObject>>& objects) {
        std::vector<std::string> out;
        for (const auto& o : objects) {
            if (auto d = std::dynamic_pointer_cast<QXDocument>(o)) out.push_back(d->entryName.value_or("?"));
            else if (auto c = std::dynamic_pointer_cast<NSManagedObject>(o))
                out.push_back("core:" + c->valueForKey("entryName").stringValue());
        }
        return out;
    }
    static std::vector<std::string> Names(const std::vector<QXDocumentPtr>& docs) {
        std::vector<std::string> out;
        for (const auto& d : docs) out.push_back(d->entryName.value_or("?"));
        return out;
    }

    std::shared_ptr<QXDDatabaseManager> store_;
};

TEST_F(DocumentStoreTest, AddingTwiceStoresTwoAndRemovingTheNameLeavesOne) {
    // The same record goes in twice to show that a name is not a unique key: each add makes a new
    // stored object.
    auto doc = Doc("same.doc", 1);
    ASSERT_TRUE(store_->addDocument(*doc));
    ASSERT_TRUE(store_->addDocument(*doc));
    ASSERT_TRUE(store_->addDocuments({Doc("other.doc", 1)}));
    // The list comes back sorted by name, so "other.doc" is first although it was added last.
    EXPECT_EQ(Names(store_->getQXDocuments()), (std::vector<std::string>{"other.doc", "same.doc", "same.doc"}));
    // Removes one match for each call, so one of the two copies stays.
    EXPECT_TRUE(store_->removeQXDocumentWithEntryName("same.doc"));
    EXPECT_EQ(Names(store_->getQXDocuments()), (std::vector<std::string>{"other.doc", "same.doc"}));
    // Finding nothing to remove counts as success, unlike an update, which returns false when no
    // record has the name.
    EXPECT_TRUE(store_->removeQXDocumentWithEntryName("not stored"));
    EXPECT_EQ(store_->getQXDocuments().size(), 2u);

    // What another store object on the same file reads: the commits are on disk.
    auto again = QXDDatabaseManager::create();
    EXPECT_EQ(Names(again->getQXDocuments()), (std::vector<std::string>{"other.doc", "same.doc"}));
    EXPECT_TRUE(again->removeAllObjects());
    EXPECT_TRUE(again->getQXDocuments().empty());
    EXPECT_TRUE(again->removeAllObjects()) << "an empty store commits nothing and succeeds";
}

TEST_F(DocumentStoreTest, UpdateChangesTheRevisionFieldsOfEveryMatchAndAddsNothing) {
    auto doc = Doc("plan.doc", 2);
    doc->mimeType = "text/plain";
    doc->version = 4;
    doc->revision = 1;
    // The same record twice in one call gives two stored objects, so the update has more than one
    // match to change.
    ASSERT_TRUE(store_->addDocuments({doc, doc}));
    // Carries the name to look for and the new values. The version is left unset on purpose, to
    // show that an unset one does not wipe the stored 4.
    QXDocument change;
    change.entryName = "plan.doc";
    change.revision = 2;
    change.numOfRevisions = 2;
    change.isConflict = true;
    change.mimeType = "image/png";  // not one of the fields an update writes
    change.fileRemoteUrl = NSURL::URLWithString("http://127.0.0.1:9/clouddoc/file/plan.doc?compId=1&revision=2");
    EXPECT_TRUE(store_->updateDocument(change));
    const auto docs = store_->getQXDocuments();
    ASSERT_EQ(docs.size(), 2u);
    for (const auto& d : docs) {
        EXPECT_EQ(d->revision.intValue(), 2);
        EXPECT_TRUE(d->isConflict);
        EXPECT_EQ(d->mimeType, "text/plain");
        EXPECT_EQ(d->version.intValue(), 4) << "a record without a version keeps the stored one";
        EXPECT_EQ(d->fileRemoteUrl, change.fileRemoteUrl);
    }
    QXDocument missing;
    missing.entryName = "missing.doc";
    // An unknown name gives false, and the count below shows that the update did not insert it.
    EXPECT_FALSE(store_->updateDocument(missing));
    EXPECT_EQ(store_->getQXDocuments().size(), 2u);
}

TEST_F(DocumentStoreTest, QueriesSortByTheirColumnAndTheKindQueryReadsItsFlagTheOtherWay) {
    // Added in the order b, a, c, so a sorted result can't come from the order of storage.
    ASSERT_TRUE(store_->addDocuments({Doc("b.doc", 2), Doc("a.doc", 1), Doc("c.doc", 2)}));
    const std::vector<std::string> up{"a.doc", "b.doc", "c.doc"}, down{"c.doc", "b.doc", "a.doc"};
    // Column 9 is entryName. Type 4 returns all three records though none has that file type,
    // while type 2 below picks only b and c. With the same flag true, this query sorts downwards
    // and the plain one below upwards; callers of either depend on that.
    EXPECT_EQ(Names(store_->getDocumentsWithType_sortByColumn_asending_isCore(4, 9, true, false)), down);
    EXPECT_EQ(Names(store_->getDocumentsWithType_sortByColumn_asending_isCore(4, 9, false, false)), up);
    EXPECT_EQ(Names(store_->getQXDocumentsSortByColumn_asending_isCore(9, true, false)), up);
    EXPECT_EQ(Names(store_->getQXDocumentsSortByColumn_asending_isCore(9, false, false)), down);
    EXPECT_EQ(Names(store_->getDocumentsWithType_sortByColumn_asending_isCore(2, 9, false, false)),
              (std::vector<std::string>{"b.doc", "c.doc"}));
    // With the last argument true the stored objects come back instead of records copied from
    // them, in the same downward order as above.
    EXPECT_EQ(Names(store_->getDocumentsWithType_sortByColumn_asending_isCore(2, 9, true, true)),
              (std::vector<std::string>{"core:c.doc", "core:b.doc"}))
        << "the stored objects themselves";
    EXPECT_EQ(Names(store_->getQXDocuments_sortByColumn_asending("entryName == 'b.doc'", 9, true)),
              (std::vector<std::string>{"b.doc"}));
    EXPECT_EQ(Names(store_->getQXDocuments_sortByColumn_asending("fileType = 2", 9, false)),
              (std::vector<std::string>{"c.doc", "b.doc"}));
    EXPECT_EQ(Names(store_->getQXDocuments_sortByColumn_asending("", 9, true)), up);
    // A filter that can't be read gives an empty list, not an error or the full list. The cases
    // are a cut-off comparison, an unknown key, a compound and an unknown operator; if the OR were
    // accepted, its "1 == 1" would match every record.
    for (const char* bad : {"entryName == ", "noSuchKey == 1", "entryName == 'b.doc' OR 1 == 1", "entryName ~ 'b'"})
        EXPECT_TRUE(store_->getQXDocuments_sortByColumn_asending(bad, 9, true).empty()) << bad;
}

TEST_F(DocumentStoreTest, ColumnNumbersNameTheirAttributes) {
    // 27 and -1 lie outside the valid range of 0 to 26 and fall back to fileRemoteUrl, the name of
    // column 1.
    const std::vector<std::pair<int, std::string>> rows = {
        {0, "thumbRemoteUrl"},     {1, "fileRemoteUrl"}, {9, "entryName"},   {15, "deleteDisplayTime"},
        {25, "isConflict"},        {26, "version"},      {27, "fileRemoteUrl"}, {-1, "fileRemoteUrl"},
    };
    for (const auto& [column, name] : rows) EXPECT_EQ(QXDDatabaseManager::getColumnName(column), name) << column;
    // Every column sorts by an attribute of the model.
    const auto model = QXDDatabaseManager::documentModel();
    // There are 27 columns and, as checked below, 27 attributes. A new attribute therefore needs a
    // column number as well as new limits here.
    for (int c = 0; c < 27; ++c)
        EXPECT_TRUE(model->entityNamed(QXDocumentEntityName)->attributeNamed(QXDDatabaseManager::getColumnName(c))) << c;
    EXPECT_EQ(model->entityNamed(QXDocumentEntityName)->attributes.size(), 27u);
}

TEST_F(DocumentStoreTest, RecordsComeBackAsStoredAndAStoredObjectWithoutAPreviewHasNone) {
    // The preview address and the deletion fields are left unset and must come back as unset, not
    // as an empty text or zero.
    QXDocument d;
    d.createDisplayTime = "2026/12/16";
    // The half second shows that the fraction survives; .5 is exact in a double, so rounding plays
    // no part.
    d.createTime = 1700000000.5;
    d.datasetId = "77";
    d.datasetName = "Cloud Doc";
    d.entryName = "Work/plan.doc";
    d.mimeType = "application/msword";
    d.size = 12345;
    d.fileRemoteUrl = NSURL::URLWithString("http://127.0.0.1:8/clouddoc/file/plan.doc?compId=3&revision=2");
    // SQLite's integers are signed with 64 bits, so an id with its top bit set shows whether the
    // store gives back the same unsigned value.
    d.deviceId = kPhoneId;
    d.updateDevice = static_cast<unsigned long long>(kPhoneId);
    d.compId = 3;
    d.revision = 2;
    d.isConflict = true;
    ASSERT_TRUE(store_->addDocument(d));
    const auto docs = store_->getQXDocuments();
    ASSERT_EQ(docs.size(), 1u);
    const QXDocument& r = *docs[0];
    EXPECT_EQ(r.createDisplayTime, d.createDisplayTime);
    EXPECT_DOUBLE_EQ(r.createTime.doubleValue(), 1700000000.5);
    EXPECT_EQ(r.datasetId, "77");
    EXPECT_EQ(r.entryName, "Work/plan.doc");
    EXPECT_EQ(r.size.intValue(), 12345);
    EXPECT_EQ(r.fileRemoteUrl, d.fileRemoteUrl);
    EXPECT_FALSE(r.thumbRemoteUrl);
    EXPECT_FALSE(r.deleteDisplayTime);
    EXPECT_TRUE(r.deleteTime.isNil());
    EXPECT_EQ(r.deviceId, kPhoneId);
    EXPECT_EQ(r.updateDevice.unsignedLongLongValue(), kPhoneId);
    EXPECT_TRUE(r.isConflict);
}

TEST_F(DocumentStoreTest, OldInterfaceAddressesAreStoredWithoutTheSession) {
    const std::string base = "https://www.example.test/ops/json/";
    // Puts ticket and handle into both addresses at different places: in front in the first, split
    // by other parameters in the second. Their removal must leave the '?' and the '&' between the
    // remaining parameters correct. Both values contain "sEcReT", which the searches below look
    // for.
    auto fill = [&](QXDocument& d) {
    d.entryName = "plan.doc";
    d.fileRemoteUrl = NSURL::URLWithString(base + "download?serviceTicket=TICKET-sEcReT&sessionHandle=HANDLE-sEcReT"
                                                  "&userId=42&userName=kim&path=%2FWork%2Fplan.doc&datasetId=7");
    d.thumbRemoteUrl = NSURL::URLWithString(base + "getPreviewImage?userId=42&sessionHandle=HANDLE-sEcReT"
                                                   "&path=%2Fplan.doc&serviceTicket=TICKET-sEcReT&datasetId=7");
    };
    QXDocument d;
    fill(d);
    ASSERT_TRUE(store_->addDocument(d));
    QXDocument changed;  // an update writes both addresses too
    fill(changed);
    changed.revision = 2;
    ASSERT_TRUE(store_->updateDocument(changed));

    const auto docs = store_->getQXDocuments();
    ASSERT_EQ(docs.size(), 1u);
    ASSERT_TRUE(docs[0]->fileRemoteUrl && docs[0]->thumbRemoteUrl);
    // The remaining parameters keep their order and their escaping: "%2FWork%2Fplan.doc" is not
    // decoded and encoded anew.
    EXPECT_EQ(docs[0]->fileRemoteUrl->absoluteString(),
              base + "download?userId=42&userName=kim&path=%2FWork%2Fplan.doc&datasetId=7");
    EXPECT_EQ(docs[0]->thumbRemoteUrl->absoluteString(), base + "getPreviewImage?userId=42&path=%2Fplan.doc&datasetId=7");

    // Nothing of the session in the store's files nor in the log.
    const std::string caches = QXFilePathManager::getCachesDirectory();
    // Counted so that the loop can't pass by finding no store file at all.
    size_t storeFiles = 0;
    for (const std::string& f :
         NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(caches, nullptr).value_or(std::vector<std::string>{})) {
        // Compares the start of the name only, which also takes in files that SQLite keeps beside
        // a database under the same name, such as a write-ahead log.
        if (f.rfind(QXDocumentDatabaseName ".sqlite", 0) != 0) continue;
        ++storeFiles;
        // Searches the raw bytes and not a query result, so leftovers in a page or log that no
        // query returns would be found too.
        const std::string bytes = zqe_test::ReadFile(caches + "/" + f);
        EXPECT_EQ(bytes.find("sEcReT"), std::string::npos) << f;
    }
    EXPECT_GE(storeFiles, 1u);
    // First shows that the log did record work on this document; without that, the missing secret
    // in the next check would prove nothing.
    EXPECT_NE(AllLogLines().find("plan.doc"), std::string::npos);
    EXPECT_EQ(AllLogLines().find("sEcReT"), std::string::npos);
}

TEST_F(DocumentStoreTest, BackgroundAddIsVisibleOnMainAfterSettle) {
    ASSERT_TRUE(store_->addDocument(*Doc("main.doc", 1)));
    // Fetched as stored objects before the worker starts, so main already holds "main.doc" with
    // its old values when the worker changes it.
    auto mainObjects = store_->getQXDocumentsSortByColumn_asending_isCore(9, true, true);
    ASSERT_EQ(mainObjects.size(), 1u);
    bool added = false;
    // The thread takes its variables by reference. They stay valid because the test waits for the
    // thread before it leaves this scope.
    auto worker = NSThread::create([&] {
        added = store_->addDocument(*Doc("worker.doc", 2));
        QXDocument change;
        change.entryName = "main.doc";
        change.revision = 9;
        // Keeps a failed add visible: the update runs only after a successful add, and its result
        // can't hide an earlier false.
        added = added && store_->updateDocument(change);
    });
    worker->start();
    // Lets the worker run to its end and its saved changes reach main. The checks below, including
    // the read of "added", rely on that.
    ASSERT_TRUE(Clock::settle());
    ASSERT_TRUE(worker->isFinished());
    EXPECT_TRUE(added);
    EXPECT_EQ(Names(store_->getQXDocuments()), (std::vector<std::string>{"main.doc", "worker.doc"}));
    // Uses the object fetched before the worker ran, not a new fetch, so the 9 can be there only
    // if the change was merged into it.
    auto core = std::dynamic_pointer_cast<NSManagedObject>(mainObjects[0]);
    ASSERT_TRUE(core);
    EXPECT_EQ(core->valueForKey("revision").intValue(), 9) << "merged into the object main holds";
    // The store keeps a context for each worker thread, and none may be left once the thread has
    // finished.
    EXPECT_EQ(store_->threadContextCount(), 0u);
}

}  // namespace
