// The manager's document listing against the daemon in process and the loopback cloud:
// another device of the user (a second sign-in of its own) puts documents into the
// user's "Cloud Doc" dataset through the storage REST service; the newer interface lists
// them through the daemon's loopback service, serves their content, gives the dataset's
// changes and deletes; the older interface reads the same dataset's device folders and
// deletes through the operations service.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>

#include "manager_flow_fixture.h"
#include "base/QXPAppLog.h"
#include "cloud/QXCCDHICommander.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSUserDefaults.h"
#include "net/NSURLConnection.h"
#include "pc_cloud.h"
#include "test_support.h"

namespace {

using json = nlohmann::ordered_json;
constexpr const char* kDoclistFlowUser = "kim";
constexpr const char* kDoclistFlowPassword = "secret-pw";
constexpr const char* kTabletName = "Kim's tablet";
constexpr int kTimeoutSec = 30;

// Strict escaping of each segment of a path ("/" kept).
std::string EscapePath(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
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

// One exchange through platform/net (which trusts the cloud's CA); 0 when an answer came,
// with its body and status.
int HttpCall(const std::string& method, const std::string& url, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers, std::string* reply, int* status) {
    std::optional<NSURL> u = NSURL::URLWithString(url);
    if (!u) return -1;
    NSMutableURLRequest request(*u, kTimeoutSec);
    request.setHTTPMethod(method);
    if (method != "GET") request.setHTTPBody(body);
    for (const auto& [name, value] : headers) request.setValue_forHTTPHeaderField(value, name);
    std::optional<NSHTTPURLResponse> response;
    NSError error;
    *reply = NSURLConnection::sendSynchronousRequest_returningResponse_error(request, &response, &error);
    if (!response) return -1;
    *status = static_cast<int>(response->statusCode());
    return 0;
}

std::string Hex(uint64_t id) {
    char text[24];
    snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(id));
    return text;
}

class DocListFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    void SetUp() override {
        ManagerFlowTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(app().CreateAccount(kDoclistFlowUser, kDoclistFlowPassword));
        manager_ = NewManager();
        ASSERT_EQ(manager_->startService(QXServiceTypeDocs), 0);
        ASSERT_EQ(manager_->signinWithName_andPassword_withAgreement(kDoclistFlowUser, kDoclistFlowPassword, true), 0);

        // The other device: signed in and linked on its own, as an installation elsewhere.
        tablet_ = std::make_unique<zqe_pc::CloudClient>(*zqe_pc::CloudEndpoints::FromServicesJson(app().Services()));
        ASSERT_EQ(tablet_->SignIn(kDoclistFlowUser, kDoclistFlowPassword, kTabletName), 0);
        ASSERT_EQ(tablet_->LinkAsPc(kTabletName), 0);

        ASSERT_EQ(manager_->setupConfigWithCache(false), 0);
        ASSERT_FALSE(manager_->isOldDocsApi());
        ASSERT_NE(manager_->docsDatasetId(), 0u);
        ASSERT_EQ(manager_->updateDevicesWithCache(false), 0);
        ASSERT_TRUE(manager_->getDeviceName(tablet_->DeviceId()));
    }
    void TearDown() override {
        tablet_.reset();
        ManagerFlowTest::TearDown();
    }

    // The tablet's upload of `bytes` as `path` of the documents dataset (a new revision
    // when it exists), through the storage REST service's document form.
    void Put(const std::string& path, const std::string& bytes) {
        const std::string ds = std::to_string(manager_->docsDatasetId());
        const std::string server = "https://" + app().ClusterHost() + ":" + std::to_string(app().Addresses().vcs);
        std::string body;
        int status = 0;
        ASSERT_EQ(HttpCall("GET", server + "/vcs/accessinfo/" + ds + "/?method=PUT", "", tablet_->StorageHeaders(),
                                   &body, &status),
                  0);
        ASSERT_EQ(status, 200) << body;
        const json access = json::parse(body, nullptr, false);
        ASSERT_TRUE(access.is_object() && access.contains("accessUrl")) << body;
        std::vector<std::pair<std::string, std::string>> headers;
        for (auto& [k, v] : access.at("header").items()) headers.emplace_back(k, v.get<std::string>());
        ASSERT_EQ(HttpCall("PUT", access.at("accessUrl").get<std::string>(), bytes, headers, &body, &status), 0);
        ASSERT_EQ(status, 200) << body;
        const json commit{{"size", bytes.size()}, {"updateDevice", tablet_->DeviceId()},
                          {"accessUrl", access.at("accessUrl")}, {"lastChanged", 1700000000000ull}};
        ASSERT_EQ(HttpCall("POST", server + "/vcs/filemetadata/" + ds + "/" + EscapePath(path) +
                                               "?prefixServiceName=clouddoc",
                                   commit.dump(), tablet_->StorageHeaders(), &body, &status),
                  0);
        ASSERT_EQ(status, 200) << body;
    }
    // GET of `url` with `headers`; the body, status in *status.
    static std::string Fetch(const NSURL& url, const NSDictionary& headers, long* status) {
        NSMutableURLRequest request(url);
        for (const auto& [name, value] : headers) request.setValue_forHTTPHeaderField(value.stringValue(), name);
        std::optional<NSHTTPURLResponse> response;
        NSError error;
        std::string body = NSURLConnection::sendSynchronousRequest_returningResponse_error(request, &response, &error);
        *status = response ? response->statusCode() : 0;
        return body;
    }
    static const QXDocument* Named(const QXDocumentArray& docs, const std::string& name) {
        for (const auto& d : docs)
            if (d->entryName == name) return d.get();
        return nullptr;
    }
    // Every line of the app log so far.
    static std::string AppLog() {
        std::string all;
        const std::string folder = QXPAppLog_Folder();
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') all += zqe_test::ReadFile(folder + "/" + e->d_name);
            closedir(d);
        }
        return all;
    }

    std::unique_ptr<zqe_pc::CloudClient> tablet_;
};

TEST_F(DocListFlowTest, NewInterfaceListsServesChangesAndDeletes) {
    const std::string first = "first draft\n", second = std::string("second\0draft\xff", 14);
    ASSERT_NO_FATAL_FAILURE(Put("plan #1?.txt", first));
    ASSERT_NO_FATAL_FAILURE(Put("plan #1?.txt", second));
    ASSERT_NO_FATAL_FAILURE(Put("notes.txt", "notes"));

    QXCCDHIError error;
    std::optional<QXDocumentArray> docs = manager_->ListDocs(&error);
    ASSERT_TRUE(docs);
    EXPECT_EQ(error.code, 200);
    ASSERT_EQ(docs->size(), 2u);
    const QXDocument* plan = Named(*docs, "plan #1?.txt");
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->numOfRevisions.intValue(), 2);
    EXPECT_EQ(plan->revision.intValue(), 2);
    EXPECT_TRUE(plan->isConflict);
    EXPECT_EQ(plan->size.intValue(), static_cast<int>(second.size()));
    EXPECT_EQ(plan->deviceId, tablet_->DeviceId());
    EXPECT_EQ(plan->deviceName, kTabletName);
    EXPECT_EQ(plan->fileName, "plan #1?.txt");
    EXPECT_TRUE(NSUserDefaults::standardUserDefaults().objectForKey(QXUserDefaultKeyCurrentDirVersion).isNumber());

    // The content address serves the latest revision byte for byte.
    ASSERT_TRUE(plan->fileRemoteUrl);
    long status = 0;
    EXPECT_EQ(Fetch(*plan->fileRemoteUrl, manager_->httpHeaders(), &status), second);
    EXPECT_EQ(status, 200);

    // The changes since the start name both documents; since the current version, none.
    NSValueBox current;
    std::optional<QXDocumentArray> changes = manager_->getDataSetChangeList_currentVersion(NSValueBox(0), &current);
    ASSERT_TRUE(changes);
    EXPECT_TRUE(Named(*changes, "plan #1?.txt"));
    EXPECT_TRUE(Named(*changes, "notes.txt"));
    ASSERT_TRUE(current.isNumber());
    changes = manager_->getDataSetChangeList_currentVersion(current, &current);
    ASSERT_TRUE(changes);
    EXPECT_TRUE(changes->empty());

    // Delete both: the first goes, the second is then gone (404) and stops the loop.
    QXDocumentArray both;
    for (const auto& d : *docs) both.push_back(d);
    std::sort(both.begin(), both.end(), [](const auto& a, const auto& b) { return *a->entryName < *b->entryName; });
    ASSERT_EQ(manager_->deleteFiles({both[1]}), 0);  // "plan #1?.txt": its name reached the cloud whole
    EXPECT_FALSE(manager_->ccdiCommander()->isFileDeleting());
    docs = manager_->ListDocs(nullptr);
    ASSERT_TRUE(docs);
    ASSERT_EQ(docs->size(), 1u);
    EXPECT_EQ((*docs)[0]->entryName, "notes.txt");
    EXPECT_EQ(manager_->deleteFiles({both[1], both[0]}), 404);
    EXPECT_FALSE(manager_->ccdiCommander()->isFileDeleting());
    docs = manager_->ListDocs(nullptr);
    ASSERT_TRUE(docs);
    EXPECT_EQ(docs->size(), 1u);  // the second was never sent

    changes = manager_->getDataSetChangeList_currentVersion(current, nullptr);
    ASSERT_TRUE(changes);
    ASSERT_EQ(changes->size(), 1u);
    EXPECT_EQ((*changes)[0]->entryName, "plan #1?.txt");
    EXPECT_EQ((*changes)[0]->deleteTime.intValue(), 1);
}

TEST_F(DocListFlowTest, OldInterfaceReadsDeviceFoldersAndDeletesThroughTheOperationsService) {
    constexpr uint64_t kRemoved = 0xFEED;
    const std::string tablet = Hex(tablet_->DeviceId());
    const std::string tricky = "x&path=/" + tablet + "/files/keep.doc";
    ASSERT_NO_FATAL_FAILURE(Put(tablet + "/files/keep.doc", "keep"));
    ASSERT_NO_FATAL_FAILURE(Put(tablet + "/files/" + tricky, "tricky bytes"));
    ASSERT_NO_FATAL_FAILURE(Put(Hex(kRemoved) + "/files/old.xlsx", "old"));
    manager_->setIsOldDocsApi(true);

    ASSERT_EQ(manager_->getRootDirForServiceType(QXServiceTypeDocs), 0);
    QXDeviceArray roots = manager_->docsDevices();
    ASSERT_EQ(roots.size(), 2u);
    std::sort(roots.begin(), roots.end(), [](const auto& a, const auto& b) { return a->deviceId < b->deviceId; });
    const bool tabletFirst = tablet_->DeviceId() < kRemoved;
    const QXDevicePtr& linked = roots[tabletFirst ? 0 : 1];
    const QXDevicePtr& removed = roots[tabletFirst ? 1 : 0];
    EXPECT_EQ(linked->deviceId, tablet_->DeviceId());
    EXPECT_EQ(linked->deviceName, kTabletName);
    EXPECT_EQ(removed->deviceId, kRemoved);
    EXPECT_EQ(removed->deviceName, "Removed Device");

    std::optional<QXDocumentArray> docs = manager_->readDirectory();
    ASSERT_TRUE(docs);
    ASSERT_EQ(docs->size(), 2u);  // "x&path=" is a folder below files/, so a "dir" entry
    const QXDocument* keep = Named(*docs, "keep.doc");
    const QXDocument* old = Named(*docs, "old.xlsx");
    ASSERT_TRUE(keep && old);
    EXPECT_EQ(keep->deviceName, kTabletName);
    EXPECT_EQ(old->deviceName, "Removed Device");
    EXPECT_EQ(old->fileType.intValue(), 3);
    EXPECT_EQ(keep->size.doubleValue(), 4.0);

    // The record's address carries no session; opened with it, it serves the bytes.
    ASSERT_TRUE(keep->fileRemoteUrl);
    const std::string ticket = manager_->opsCommander()->serviceTicket().value_or("");
    const std::string handle = manager_->opsCommander()->sessionHandle().value_or("");
    ASSERT_FALSE(ticket.empty());
    EXPECT_EQ(keep->fileRemoteUrl->absoluteString().find("serviceTicket"), std::string::npos);
    long status = 0;
    EXPECT_NE(Fetch(*keep->fileRemoteUrl, NSDictionary(), &status), "keep");
    EXPECT_EQ(status, 401);
    std::optional<NSURL> open = manager_->sessionAddressOfDocumentUrl(*keep->fileRemoteUrl);
    ASSERT_TRUE(open);
    EXPECT_EQ(Fetch(*open, NSDictionary(), &status), "keep");
    EXPECT_EQ(status, 200);

    // A name holding "&path=" stays one value: it deletes itself, never keep.doc. A file
    // already gone fails, the rest are still sent, the first failure is returned.
    auto doc = [](uint64_t device, const std::string& name) {
        auto d = std::make_shared<QXDocument>();
        d->deviceId = device;
        d->entryName = name;
        return d;
    };
    EXPECT_EQ(manager_->deleteFiles({doc(tablet_->DeviceId(), tricky), doc(tablet_->DeviceId(), "missing.doc"),
                                     doc(kRemoved, "old.xlsx")}),
              QXCCDManager::kDocsQueryError);
    EXPECT_FALSE(manager_->ccdiCommander()->isFileDeleting());
    docs = manager_->readDirectory();
    ASSERT_TRUE(docs);
    ASSERT_EQ(docs->size(), 1u);
    EXPECT_EQ((*docs)[0]->entryName, "keep.doc");
    std::optional<QXDocumentArray> folder =
        manager_->readDirectoryWithPath_forDevice("/" + tablet + "/files/x&path=/" + tablet + "/files", *linked);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->empty());

    // The session pair never reached the app log.
    const std::string log = AppLog();
    EXPECT_EQ(log.find(ticket), std::string::npos);
    EXPECT_EQ(log.find(manager_->urlEncodedString(ticket)), std::string::npos);
    EXPECT_EQ(log.find("sessionHandle=" + handle), std::string::npos);
}

}  // namespace
