// The manager's document listing, deleting, change list and document roots against two
// scripted plain-HTTP servers on 127.0.0.1: one standing in for the infrastructure web
// service (older interface), one for the daemon's loopback service (newer interface).
// The manager gets both addresses and the session values from its port, as after a
// sign-in. What the real services cannot be made to answer (null fields, bare error
// texts, a failing status in the middle of a delete) is scripted here; the flow test
// runs the same operations against the daemon and the loopback cloud.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <map>

#include "base/QXPAppLog.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "https_server.h"
#include "net/Reachability.h"
#include "scripted_port.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kDoclistUserId = 9001;
constexpr uint64_t kDocsDataset = 77;
// Session values holding characters a query must escape.
constexpr const char* kOpsTicket = "T1ck+t/Ops=";
constexpr const char* kOpsHandle = "-4242";

// The scripted port, answering the two address look-ups with the scripted servers.
class DocPort : public ScriptedPort {
public:
    // Filled in by SetUp once both servers run, because their ports are part of the addresses.
    std::string localUrl, infraUrl;
    int GetLocalHttpInfo(const ccd::GetLocalHttpInfoInput&, ccd::GetLocalHttpInfoOutput& out) override {
        out.set_url_prefix(localUrl);
        // This pair differs from the infrastructure one, so a request signed with the wrong pair
        // shows up in the compared targets.
        out.set_session_handle("77");
        out.set_service_ticket("bG9jYWw=");
        return 0;
    }
    int GetInfraHttpInfo(const ccd::GetInfraHttpInfoInput&, ccd::GetInfraHttpInfoOutput& out) override {
        out.set_url_prefix(infraUrl);
        out.set_session_handle(kOpsHandle);
        out.set_service_ticket(kOpsTicket);
        return 0;
    }
};

// Every query parameter of a request target, decoded; a repeated name is kept once per
// occurrence in `counts`.
std::map<std::string, std::string> Params(const std::string& target, std::map<std::string, int>* counts = nullptr) {
    std::map<std::string, std::string> out;
    const size_t q = target.find('?');
    if (q == std::string::npos) return out;
    std::string query = target.substr(q + 1);
    size_t at = 0;
    // The bound is <= so that an empty piece after a last "&" is still read. For "a=1&b=2", 7
    // characters long, the pieces end at 3 and 7, and `at` becomes 4 and then 8, which ends the
    // loop.
    while (at <= query.size()) {
        size_t amp = query.find('&', at);
        if (amp == std::string::npos) amp = query.size();
        const std::string pair = query.substr(at, amp - at);
        // Only the first "=" splits name from value; later ones stay in the value.
        const size_t eq = pair.find('=');
        auto decode = [](const std::string& s) {
            std::string d;
            for (size_t i = 0; i < s.size(); ++i) {
                // Two characters must follow the "%", otherwise it is kept as it stands. A "+" is
                // not turned into a space.
                if (s[i] == '%' && i + 2 < s.size()) {
                    d += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    d += s[i];
                }
            }
            return d;
        };
        // Decoding comes after the split at "&" and "=", so an escaped "%26" stays inside its
        // value instead of starting a new parameter.
        const std::string name = decode(pair.substr(0, eq));
        // A repeated name overwrites the earlier value, so the last one wins here and only
        // `counts` shows that there were several.
        out[name] = eq == std::string::npos ? std::string() : decode(pair.substr(eq + 1));
        if (counts) ++(*counts)[name];
        at = amp + 1;
    }
    return out;
}

// The query as it was sent, not decoded, for tests that compare the escaping itself.
std::string Query(const std::string& target) {
    const size_t q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

QXDevicePtr Device(uint64_t id, const std::string& name) {
    auto d = std::make_shared<QXDevice>();
    d->deviceId = id;
    d->deviceName = name;
    return d;
}

QXDocumentPtr Doc(uint64_t deviceId, const std::string& name, int compId) {
    auto d = std::make_shared<QXDocument>();
    d->deviceId = deviceId;
    d->entryName = name;
    d->compId = compId;
    return d;
}

// A folder listing of the infrastructure service with these entries.
std::string Folder(const std::string& entries) { return R"({"directory":{"entryList":[)" + entries + "]}}"; }

class DocListTest : public ::testing::Test {
protected:
    // The sandbox folders and the cleared defaults come before the manager is created, so it
    // starts without state left by another test.
    void SetUp() override {
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
        Reachability_UseScriptedFeed(true);
        ASSERT_TRUE(ops_.Start());
        ASSERT_TRUE(local_.Start());
        port_->localUrl = "http://127.0.0.1:" + std::to_string(local_.port());
        port_->infraUrl = "http://127.0.0.1:" + std::to_string(ops_.port());
        // Reads oldDocs_ at each call, so a test can change the dataset's name after the manager
        // exists and have it seen at the next dataset update.
        port_->onListOwnedDatasets = [this](const ccd::ListOwnedDatasetsInput&, ccd::ListOwnedDatasetsOutput& out) {
            auto* d = out.add_dataset_details();
            d->set_datasetid(kDocsDataset);
            d->set_datasetname(oldDocs_ ? "Doc Tarnwell" : "Cloud Doc");
            return 0;
        };
        manager_ = QXCCDManager::create(port_);
        auto account = std::make_shared<QXCCDAccount>();
        account->userId = kDoclistUserId;
        account->userName = "kim & co";
        manager_->setUserAccount(account);
        manager_->setServiceType(QXServiceTypeDocs);
        // Needs the port's addresses set above; without this call the manager would not hold the
        // scripted servers' addresses and session values.
        ASSERT_EQ(manager_->updateHttpInfo(), 0);
    }
    // The manager goes first, while the servers it talks to still run; the process-wide feed,
    // defaults and sandbox folders are put back last.
    void TearDown() override {
        manager_.reset();
        ops_.Stop();
        local_.Stop();
        Reachability_UseScriptedFeed(false);
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }
    // The dataset's name decides the interface: "Doc Tarnwell" selects the older one, "Cloud Doc"
    // the newer. Tests call this first, since it also gives the manager the dataset id 77 that
    // their requests carry. The last check confirms that the switch took place.
    void UseOldDocs(bool old) {
        oldDocs_ = old;
        manager_->updateDatasetsWithCache(false);
        ASSERT_EQ(manager_->docsDatasetId(), kDocsDataset);
        ASSERT_EQ(manager_->isOldDocsApi(), old);
    }
    // Every line of the app log so far.
    std::string AppLog() {
        std::string all;
        const std::string folder = QXPAppLog_Folder();
        // A log folder that cannot be opened gives an empty text, so a test that looks for
        // something absent should also look for something present.
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') all += zqe_test::ReadFile(folder + "/" + e->d_name);
            closedir(d);
        }
        return all;
    }

    zqe_test::TempDir tmp_{"doclist"};
    std::shared_ptr<DocPort> port_ = std::make_shared<DocPort>();
    fake::HttpsServer ops_{fake::HttpsServer::PlainHttp()};
    fake::HttpsServer local_{fake::HttpsServer::PlainHttp()};
    std::shared_ptr<QXCCDManager> manager_;
    bool oldDocs_ = true;
};

TEST_F(DocListTest, OldFoldersAreReadPerDeviceAndTheirRecordsCarryNoSessionValues) {
    UseOldDocs(true);
    // The folders are asked for in this order, so the first queued reply belongs to AB12 and the
    // second to 1A2B.
    manager_->setDocsDevices({Device(0xab12, "Gone PC"), Device(0x1a2b, "Kim's PC")});
    // The first folder fails with the query error (the client's "Error:vssQueryError").
    ops_.Enqueue(fake::HttpReply::Text(420, "query error"));
    ops_.Enqueue(fake::HttpReply::Text(200, Folder(R"(
        {"entryName":"sub","entryType":"dir"},
        {"entryName":"x y.doc","entryType":"file","datasetId":"77","datasetName":null,"mimeType":"application/msword",
         "recordId":"5","recordLocation":null,"createTime":1000,"modifyTime":2000,"deleteTime":null,"size":null,
         "createDisplayTime":"2024-01-01 00:00:01","modifyDisplayTime":null,"deleteDisplayTime":null,
         "objectId":"server's own","fileName":"ignored","fileType":0},
        {"entryName":"Talks\\Q1.PPTX","entryType":"file","objectId":null,"fileName":null,"fileType":null,"size":12})")));
    // The failure of the first device's folder does not spoil the whole reading: the second
    // device's records still come back.
    const std::optional<QXDocumentArray> docs = manager_->readDirectory();
    ASSERT_TRUE(docs);
    // Three entries came, but the one of type "dir" gives no record.
    ASSERT_EQ(docs->size(), 2u);

    const std::vector<fake::HttpRequest> requests = ops_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // In the ticket "+" becomes %2B, "/" becomes %2F and "=" becomes %3D. A bare "+" could be read
    // as a space by the server.
    const std::string session = "serviceTicket=T1ck%2Bt%2FOps%3D&sessionHandle=-4242";
    // The device id stands in the path as upper-case hexadecimal without a prefix, 0xab12 giving
    // "/AB12/files".
    EXPECT_EQ(requests[0].target, "/ops/json/readdirectory?" + session + "&userId=9001&datasetId=77&path=%2FAB12%2Ffiles");
    EXPECT_EQ(requests[1].target, "/ops/json/readdirectory?" + session + "&userId=9001&datasetId=77&path=%2F1A2B%2Ffiles");

    const QXDocument& a = *(*docs)[0];
    EXPECT_EQ(a.deviceId, 0x1a2bu);
    EXPECT_EQ(a.deviceName, "Kim's PC");
    EXPECT_EQ(a.entryName, "x y.doc");
    EXPECT_EQ(a.datasetName, "");           // null gives the empty text
    EXPECT_EQ(a.modifyDisplayTime, "");
    EXPECT_EQ(a.createDisplayTime, "2024-01-01 00:00:01");
    EXPECT_TRUE(a.size.isNil());            // null gives no value
    EXPECT_EQ(a.modifyTime.doubleValue(), 2000.0);
    // 0x1a2b is 4096 + 2560 + 32 + 11 = 6699.
    EXPECT_EQ(a.objectId, "6699/x y.doc");  // the device id in decimal, not the reply's
    EXPECT_EQ(a.fileName, "x y.doc");
    // The reply said 0, so the type is worked out by the client and not copied.
    EXPECT_EQ(a.fileType.intValue(), 1);
    const QXDocument& b = *(*docs)[1];
    // Object id, file name and type are worked out only where the reply has a value to replace.
    // This entry sent null for all three, so they stay empty or without a value.
    EXPECT_EQ(b.objectId, "");
    EXPECT_EQ(b.fileName, "");
    EXPECT_TRUE(b.fileType.isNil());
    EXPECT_EQ(b.size.doubleValue(), 12.0);

    // The record's addresses: the query values escaped, no session pair.
    ASSERT_TRUE(a.fileRemoteUrl && a.thumbRemoteUrl);
    EXPECT_EQ(a.fileRemoteUrl->path(), "/ops/json/download");
    EXPECT_EQ(Query(a.fileRemoteUrl->absoluteString()),
              "userId=9001&userName=kim%20%26%20co&path=%2F1A2B%2Ffiles%2Fx%20y.doc&datasetId=77");
    // The thumbnail's path has "thumbs" in place of "files", and its query names no user name.
    EXPECT_EQ(Query(a.thumbRemoteUrl->absoluteString()), "userId=9001&path=%2F1A2B%2Fthumbs%2Fx%20y.doc&datasetId=77");
    // Rebuilt for opening: the current pair first.
    std::optional<NSURL> open = manager_->sessionAddressOfDocumentUrl(*a.fileRemoteUrl);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->absoluteString(), port_->infraUrl + "/ops/json/download?" + session +
                                          "&userId=9001&userName=kim%20%26%20co&path=%2F1A2B%2Ffiles%2Fx%20y.doc"
                                          "&datasetId=77");
    // A stale pair is replaced, a foreign address refused, and nothing without a session.
    std::optional<NSURL> stale = NSURL::URLWithString(port_->infraUrl +
                                                      "/ops/json/getPreviewImage?serviceTicket=old&sessionHandle=1&userId=9001");
    ASSERT_TRUE(stale);
    // Both old values are dropped, not just preceded by new ones, and the rest of the query keeps
    // its place.
    EXPECT_EQ(manager_->sessionAddressOfDocumentUrl(*stale)->absoluteString(),
              port_->infraUrl + "/ops/json/getPreviewImage?" + session + "&userId=9001");
    // The host is the same but the port is not the infrastructure server's; adding the session
    // pair here would hand it to another server.
    EXPECT_FALSE(manager_->sessionAddressOfDocumentUrl(*NSURL::URLWithString("http://127.0.0.1:9/ops/json/download?x=1")));
    // Taking away the ticket alone is enough for the address to be refused, though the handle is
    // still set.
    manager_->opsCommander()->setServiceTicket(std::nullopt);
    EXPECT_FALSE(manager_->sessionAddressOfDocumentUrl(*a.fileRemoteUrl));

    const std::string log = AppLog();
    // Finding the file name proves that the log was written and read; without it the two searches
    // for session values would pass on an empty text.
    EXPECT_NE(log.find("x y.doc"), std::string::npos);
    EXPECT_EQ(log.find("T1ck"), std::string::npos);
    EXPECT_EQ(log.find("-4242"), std::string::npos);
}

TEST_F(DocListTest, OldFolderRepliesThatGiveNoList) {
    UseOldDocs(true);
    const QXDevicePtr pc = Device(0x1a2b, "PC");
    // `none` tells a reading that failed from one that worked and found nothing. A page that is no
    // JSON counts as the second, an empty list, while a null directory counts as the first.
    struct Case {
        int status;
        std::string body;
        bool none;
        size_t records;
    } cases[] = {
        {420, "x", true, 0},                                                 // "Error:vssQueryError"
        {500, "x", true, 0},                                                 // "Error:Unknown error"
        {200, "vssQueryError", true, 0},                                     // bare texts
        {200, "Unknown error", true, 0},
        {200, R"({"directory":null})", true, 0},
        {200, "<html>not json</html>", false, 0},
        {200, Folder(R"({"entryName":"a","entryType":"dir"})"), false, 0},   // only folders
        {200, R"({"directory":{}})", false, 0},
    };
    for (const Case& c : cases) {
        ops_.Enqueue(fake::HttpReply::Text(c.status, c.body));
        std::optional<QXDocumentArray> docs = manager_->readDirectoryWithPath_forDevice("/1A2B/files", *pc);
        EXPECT_EQ(!docs, c.none) << c.status << " " << c.body;
        if (docs) {
            EXPECT_EQ(docs->size(), c.records) << c.body;
        }
    }
    // No device known: nothing is sent.
    const size_t sent = ops_.Requests().size();
    // With an empty device list there is no folder to ask for, so the answer is no value rather
    // than an empty list.
    manager_->setDocsDevices({});
    EXPECT_FALSE(manager_->readDirectory());
    EXPECT_EQ(ops_.Requests().size(), sent);
}

TEST_F(DocListTest, RootLookupFillsTheDocumentDevices) {
    UseOldDocs(true);
    // Two linked devices share one id, and the phone's id 7 has no folder in the reply.
    const QXDevicePtr pc = Device(0x1a2b, "Kim's PC"), twin = Device(0x1a2b, "Kim's PC again"), phone = Device(7, "phone");
    manager_->setDevices({pc, phone, twin});
    const QXDeviceArray before{phone};
    // "1A2B" matches both pc and twin and gives two roots; "00FF" is 255, matches no linked device
    // and gives one named "Removed Device". That makes three, and the phone is not among them.
    const std::string root = Folder(R"({"entryName":"1A2B","entryType":"dir"},{"entryName":"00FF","entryType":"dir"})");
    struct Case {
        int status;
        std::string body;
        int result;
        std::vector<std::pair<uint64_t, std::string>> roots;  // none: unchanged
        bool unchanged;
    } cases[] = {
        {200, root, 0, {{0x1a2b, "Kim's PC"}, {0x1a2b, "Kim's PC again"}, {255, "Removed Device"}}, false},
        {200, "vssQueryError", QXCCDManager::kDocsQueryError, {}, true},
        {200, "Unknown error", QXCCDManager::kDocsUnknownError, {}, true},
        {420, "x", 0, {}, false},  // "Error:vssQueryError" is no JSON: no roots
        {200, R"({"directory":null})", 0, {}, true},
    };
    for (const Case& c : cases) {
        // Set again for each case, so that "unchanged" is measured against a known list and not
        // against what the previous case left.
        manager_->setDocsDevices(before);
        ops_.Enqueue(fake::HttpReply::Text(c.status, c.body));
        EXPECT_EQ(manager_->getRootDirForServiceType(QXServiceTypeDocs), c.result) << c.body;
        EXPECT_EQ(Params(ops_.Requests().back().target)["path"], "/");
        const QXDeviceArray got = manager_->docsDevices();
        if (c.unchanged) {
            // Compares the shared pointers, so an unchanged list must hold the very same records.
            EXPECT_EQ(got, before) << c.body;
            continue;
        }
        ASSERT_EQ(got.size(), c.roots.size()) << c.body;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i]->deviceId, c.roots[i].first);
            EXPECT_EQ(got[i]->deviceName, c.roots[i].second);
        }
        if (!got.empty()) {
            EXPECT_EQ(got[0], pc);  // the linked record itself
        }
    }
    // Another service type sends nothing and changes nothing.
    const size_t sent = ops_.Requests().size();
    // The photo type also answers 0, so the result alone does not show that nothing was done; the
    // request count and the device list do.
    manager_->setDocsDevices(before);
    EXPECT_EQ(manager_->getRootDirForServiceType(QXServiceTypePhoto), 0);
    EXPECT_EQ(ops_.Requests().size(), sent);
    EXPECT_EQ(manager_->docsDevices(), before);
}

TEST_F(DocListTest, OldDeleteSendsEveryFileKeepsNamesWholeAndReturnsTheFirstFailure) {
    UseOldDocs(true);
    std::atomic<int> raisedDuringRequests{0};
    int answered = 0;
    ops_.SetHandler([&](const fake::HttpRequest&) {
        // Counts the requests that arrive while the deleting flag is up. Four requests must give
        // four, so the flag may not drop between files or after a failure.
        if (manager_->ccdiCommander()->isFileDeleting()) ++raisedDuringRequests;
        ++answered;
        if (answered == 2) return fake::HttpReply::Text(420, "no such file");
        if (answered == 3) return fake::HttpReply::Text(500, "broken");
        return fake::HttpReply::Text(200, "{}");
    });
    const QXDocumentArray docs{Doc(0x1a2b, "x&path=/y", 1), Doc(0x1a2b, "gone.doc", 2), Doc(0x1a2b, "c.doc", 3),
                               Doc(0x1a2b, "d.doc", 4)};
    // The second file fails with 420 and the third with 500. The result belongs to the second, and
    // the fourth file is still sent.
    EXPECT_EQ(manager_->deleteFiles(docs), QXCCDManager::kDocsQueryError);
    EXPECT_FALSE(manager_->ccdiCommander()->isFileDeleting());
    const std::vector<fake::HttpRequest> requests = ops_.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(raisedDuringRequests.load(), 4);
    std::map<std::string, int> counts;
    std::map<std::string, std::string> first = Params(requests[0].target, &counts);
    EXPECT_EQ(requests[0].target.substr(0, requests[0].target.find('?')), "/ops/json/delete");
    EXPECT_EQ(first["path"], "/1A2B/files/x&path=/y");
    // Unescaped, the name "x&path=/y" would add a second path parameter; the count would be 2 and
    // the last value, "/y", would name another file.
    EXPECT_EQ(counts["path"], 1);
    EXPECT_EQ(first["userId"], "9001");
    EXPECT_EQ(first["datasetId"], "77");
    EXPECT_EQ(Params(requests[3].target)["path"], "/1A2B/files/d.doc");

    // Each failing reply form counts; success everywhere gives 0.
    struct Case {
        int status;
        std::string body;
        int result;
    } cases[] = {{200, "{}", 0},
                 {200, "vssQueryError", QXCCDManager::kDocsQueryError},
                 {200, "Unknown error", QXCCDManager::kDocsUnknownError},
                 {500, "x", QXCCDManager::kDocsUnknownError},
                 {504, "x", QXCCDManager::kDocsRequestFailed}};
    for (const Case& c : cases) {
        ops_.SetHandler([&](const fake::HttpRequest&) { return fake::HttpReply::Text(c.status, c.body); });
        EXPECT_EQ(manager_->deleteFiles({Doc(1, "a", 1)}), c.result) << c.status << " " << c.body;
        EXPECT_FALSE(manager_->ccdiCommander()->isFileDeleting());
    }
}

// Unlike the older interface, which sends every file, this one gives up at the first failure and
// returns the HTTP status itself.
TEST_F(DocListTest, NewDeleteStopsAtTheFirstFailureWithTheFlagLowered) {
    UseOldDocs(false);
    local_.Enqueue(fake::HttpReply::Text(200, "{}"));
    local_.Enqueue(fake::HttpReply::Text(404, "gone"));
    const QXDocumentArray docs{Doc(0, "a?b#c%d.doc", 5), Doc(0, "dir/gone.doc", 6), Doc(0, "never.doc", 7)};
    EXPECT_EQ(manager_->deleteFiles(docs), 404);
    EXPECT_FALSE(manager_->ccdiCommander()->isFileDeleting());
    const std::vector<fake::HttpRequest> requests = local_.Requests();
    // The third document was never asked for; only two replies were queued.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].target, "/clouddoc/file/a%3Fb%23c%25d.doc?compId=5");
    // Even the "/" of a name is escaped, so the whole name stays one segment of the path. The
    // component id follows as a parameter.
    EXPECT_EQ(requests[1].target, "/clouddoc/file/dir%2Fgone.doc?compId=6");

    // An empty list sends nothing.
    EXPECT_EQ(manager_->deleteFiles({}), 0);
    EXPECT_FALSE(manager_->ccdiCommander()->isFileDeleting());
    EXPECT_EQ(local_.Requests().size(), 2u);
}

TEST_F(DocListTest, NewListingReadsEveryEntry) {
    UseOldDocs(false);
    // 0x2a is 42. The second entry gives its origin as the text "0x2a" and must still find this
    // device.
    auto other = Device(0x2a, "Kim's tablet");
    manager_->setDevices({other});
    // Numbers come both as JSON numbers and as texts ("9", "4294967304", "0x2a"), and the records
    // must read either form.
    local_.Enqueue(fake::HttpReply::Text(200, R"({"currentDirVersion":12,"fileList":[
        {"name":"Reports\\2013\\plan.docx","compId":7,"numOfRevisions":2,"originDevice":43,"version":"9",
         "latestRevision":{"revision":3,"size":120,"lastChanged":1700,"updateDevice":18446744073709551615,
                           "previewUri":"/clouddoc/preview/p?compId=7","downloadUrl":"unused"}},
        {"name":"q?#%.txt","compId":"4294967304","numOfRevisions":1,"originDevice":"0x2a","version":1,
         "latestRevision":{"revision":1,"size":5,"lastChanged":null,"updateDevice":42,"previewUri":""}}]})"));
    QXCCDHIError error;
    const std::optional<QXDocumentArray> docs = manager_->ListDocs(&error);
    ASSERT_TRUE(docs);
    ASSERT_EQ(docs->size(), 2u);
    EXPECT_EQ(error.code, 200);
    EXPECT_EQ(local_.Requests()[0].target, "/clouddoc/dir/");
    // The listing also stores the directory version in the user defaults.
    EXPECT_EQ(NSUserDefaults::standardUserDefaults().integerForKey(QXUserDefaultKeyCurrentDirVersion), 12);

    const QXDocument& a = *(*docs)[0];
    EXPECT_EQ(a.fileName, "plan.docx");
    // Built from the latest revision (3), the component id (7) and the full entry name. The file
    // name above is only the part after the last backslash.
    EXPECT_EQ(a.objectId, "R3_7_Reports\\2013\\plan.docx");
    // Two revisions make a conflict; the second entry has one and is not marked.
    EXPECT_TRUE(a.isConflict);
    EXPECT_EQ(a.deviceId, 43u);
    EXPECT_EQ(a.deviceName, std::nullopt);  // not a linked device
    EXPECT_EQ(a.updateDevice.unsignedLongLongValue(), UINT64_MAX);
    EXPECT_EQ(a.version.intValue(), 9);
    EXPECT_EQ(a.modifyTime.doubleValue(), 1700.0);
    ASSERT_TRUE(a.fileRemoteUrl && a.thumbRemoteUrl);
    const std::string port = std::to_string(local_.port());
    // Put together from the name, component id and revision; the reply's "downloadUrl" is not
    // used. The backslashes are escaped as %5C.
    EXPECT_EQ(a.fileRemoteUrl->absoluteString(),
              "http://127.0.0.1:" + port + "/clouddoc/file/Reports%5C2013%5Cplan.docx?compId=7&revision=3");
    EXPECT_EQ(a.thumbRemoteUrl->absoluteString(), port_->localUrl + "/clouddoc/preview/p?compId=7");

    const QXDocument& b = *(*docs)[1];
    EXPECT_FALSE(b.isConflict);
    // 4294967304 is 2^32 + 8, so a 32-bit read would leave 8 and name another component.
    EXPECT_EQ(b.compId.longLongValue(), 4294967304);  // component ids are 64-bit
    EXPECT_EQ(b.deviceId, 0x2au);
    EXPECT_EQ(b.deviceName, "Kim's tablet");
    // A null time reads as 0.
    EXPECT_EQ(b.modifyTime.doubleValue(), 0.0);
    ASSERT_TRUE(b.fileRemoteUrl);
    // "?", "#" and "%" of the name cannot end the path or forge an escape.
    EXPECT_EQ(b.fileRemoteUrl->absoluteString(),
              "http://127.0.0.1:" + port + "/clouddoc/file/q%3F%23%25.txt?compId=4294967304&revision=1");
}

TEST_F(DocListTest, NewListingRepliesThatGiveLittleOrNothing) {
    UseOldDocs(false);
    struct Case {
        int status;
        std::string body;
        bool none;
        size_t records;
        long code;
    } cases[] = {
        {404, "gone", true, 0, 404},                                           // "404" is no JSON object
        {200, R"({"currentDirVersion":3})", false, 0, 200},                    // no fileList
        {200, R"({"currentDirVersion":3,"fileList":null})", false, 0, 200},
        {200, R"({"fileList":[{"name":"a","latestRevision":{}},7,{"name":"b"}]})", false, 1, 200},
        {200, "not json", true, 0, 200},
    };
    for (const Case& c : cases) {
        local_.Enqueue(fake::HttpReply::Text(c.status, c.body));
        QXCCDHIError error;
        const std::optional<QXDocumentArray> docs = manager_->ListDocs(&error);
        EXPECT_EQ(!docs, c.none) << c.body;
        if (docs) {
            EXPECT_EQ(docs->size(), c.records) << c.body;
        }
        // The code is the HTTP status, so it is 200 even for a body that cannot be read. A caller
        // has to check the returned value as well.
        EXPECT_EQ(error.code, c.code) << c.body;
    }
}

TEST_F(DocListTest, ChangeListSinceAVersion) {
    UseOldDocs(false);
    local_.Enqueue(fake::HttpReply::Text(200, R"({"currentVersion":31,"changeList":[
        {"name":"a/b c.txt","compId":4,"isDeleted":true},{"name":"d","compId":"1099511627781","isDeleted":false}]})"));
    NSValueBox current;
    std::optional<QXDocumentArray> changes = manager_->getDataSetChangeList_currentVersion(NSValueBox(17), &current);
    ASSERT_TRUE(changes);
    // The dataset id 77 goes into the path and the given version into the query.
    EXPECT_EQ(local_.Requests().back().target, "/ds/datasetchanges/77?changeSince=17");
    EXPECT_EQ(current.intValue(), 31);
    ASSERT_EQ(changes->size(), 2u);
    EXPECT_EQ((*changes)[0]->entryName, "a/b c.txt");
    EXPECT_EQ((*changes)[0]->compId.intValue(), 4);
    // The change list has only a flag for deletion, and deleteTime holds it as 1 or 0, not as a
    // time.
    EXPECT_EQ((*changes)[0]->deleteTime.intValue(), 1);
    // 1099511627781 is 2^40 + 5; cut to 32 bits it would be 5.
    EXPECT_EQ((*changes)[1]->compId.longLongValue(), 1099511627781);
    EXPECT_EQ((*changes)[1]->deleteTime.intValue(), 0);

    // A failed exchange gives none and leaves the version as it was.
    local_.Enqueue(fake::HttpReply::Text(500, "broken"));
    // The version may be a text, and it is escaped like any other value: "&" becomes %26 and "="
    // becomes %3D, so it cannot add a parameter of its own.
    EXPECT_FALSE(manager_->getDataSetChangeList_currentVersion(NSValueBox("31&x=1"), &current));
    EXPECT_EQ(local_.Requests().back().target, "/ds/datasetchanges/77?changeSince=31%26x%3D1");
    // Still the 31 of the first call, so a caller can ask again from the same version after a
    // failure.
    EXPECT_EQ(current.intValue(), 31);
}

}  // namespace
