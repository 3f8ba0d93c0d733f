// The cloud manager's account web services against the daemon in process and the
// loopback cloud: registration reaching the ops service by the daemon's central base
// (over TLS with verification), the account then signing in, the page addresses, the
// confirmation-mail resend and the feedback log upload with the daemon's own logs.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unzip.h>

#include <string>
#include <vector>

#include "manager_flow_fixture.h"
#include "base/QXPAppLog.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "net/NSURLConnection.h"
#include "test_support.h"

namespace {

using json = nlohmann::ordered_json;

// One row of the ops service's record of account requests.
struct Recorded {
    std::string operation, method, target, contentType, body;
};

// The ops service's records, read from the cloud's SQLite file.
std::vector<Recorded> OpsRecords(const std::string& dataDir) {
    std::vector<Recorded> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((dataDir + "/cloud.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT operation, method, target, content_type, body FROM ops_account_requests ORDER BY id",
                           -1, &stmt, nullptr) == SQLITE_OK) {
        auto column = [&](int c) {
            const void* p = sqlite3_column_blob(stmt, c);
            return std::string(static_cast<const char*>(p ? p : ""), static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
        };
        while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back({column(0), column(1), column(2), column(3), column(4)});
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

// Every byte of every file below `folder`.
std::string AllBytesBelow(const std::string& folder) {
    std::string all;
    auto& fm = NSFileManager::defaultManager();
    for (const std::string& name : fm.contentsOfDirectoryAtPath_error(folder, nullptr).value_or(std::vector<std::string>{})) {
        bool isDir = false;
        const std::string path = folder + "/" + name;
        if (fm.fileExistsAtPath_isDirectory(path, &isDir) && isDir) {
            all += AllBytesBelow(path);
        } else {
            all += NSData_dataWithContentsOfFile(path).value_or("");
        }
    }
    return all;
}

std::string ListTree(const std::string& folder) {
    std::string out;
    auto& fm = NSFileManager::defaultManager();
    for (const std::string& name : fm.contentsOfDirectoryAtPath_error(folder, nullptr).value_or(std::vector<std::string>{})) {
        bool isDir = false;
        out += folder + "/" + name + "\n";
        if (fm.fileExistsAtPath_isDirectory(folder + "/" + name, &isDir) && isDir) out += ListTree(folder + "/" + name);
    }
    return out;
}

std::vector<std::string> ZipNames(const std::string& path) {
    std::vector<std::string> names;
    unzFile zip = unzOpen64(path.c_str());
    if (!zip) return names;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        char name[512];
        unz_file_info64 info{};
        unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0);
        names.emplace_back(name);
    }
    unzClose(zip);
    return names;
}

NSDictionary Form(const std::string& email, const std::string& password) {
    return NSDictionary{{"userFirstName", "Ann"},   {"userLastName", "Lee"},   {"userEmail", email},
                        {"reenterUserEmail", email}, {"userPwd", password},    {"reenterUserPwd", password},
                        {"countryCode", "DE"},      {"language", "de"}};
}

class ManagerAccountFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    std::string BundleInfo() const override {
        return R"({"CFBundleName": "Photos", "CFBundleShortVersionString": "2.0"})";
    }
    // The idiom the process starts with.
    UIUserInterfaceIdiom Idiom() const override { return UIDevice::currentDevice().userInterfaceIdiom(); }
    void SetUp() override {
        ManagerFlowTest::SetUp();
        if (HasFatalFailure()) return;
        manager_ = NewManager();
    }
    std::string OpsBase() {
        return "https://" + app().CentralHost() + ":" + std::to_string(app().Addresses().ops);
    }
    void InjectFault(const std::string& operation, int error) {
        json answer;
        ASSERT_EQ(app().Control("POST", "/faults",
                                json{{"service", "ops"}, {"operation", operation}, {"error", error}}, &answer),
                  200);
    }
    std::string AppLog() {
        return AllBytesBelow(QXPAppLog_Folder());
    }

};

TEST_F(ManagerAccountFlowTest, LogUploadCarriesTheDaemonLogsThenTheAppLogs) {
    ASSERT_EQ(manager_->startService(QXServiceTypePhoto), 0);
    const std::string daemonLogs = app().AppDataPath() + "/logs/QXCCDICommander";
    // The daemon's log root is set once per process, at its first start: in the sandbox
    // of the first test of this process (ctest runs each test in a process of its own,
    // and this one comes first in the file).
    if (!NSFileManager::defaultManager().fileExistsAtPath(daemonLogs))
        GTEST_SKIP() << "the daemon logs into an earlier test's sandbox";
    // The daemon writes its start log at start; the login log stands beside it.
    ASSERT_TRUE(NSFileManager::defaultManager().fileExistsAtPath(daemonLogs + "/special_logs/CCDStart.log"))
        << ListTree(app().Home());
    ASSERT_TRUE(zqe_test::WriteFile(daemonLogs + "/special_logs/CCDLogin.log", "login\n"));
    const std::vector<std::string> daemonFiles = QXOPSCommander::filesByModDate(daemonLogs);

    ASSERT_TRUE(manager_->logUpload_enableShareData_enableNotifyMail_email("it broke", true, true, "ann@example.test"));
    std::vector<Recorded> records = OpsRecords(app().Cloud()->DataDir());
    ASSERT_EQ(records.size(), 1u);
    const Recorded upload = records[0];
    EXPECT_EQ(upload.operation, "logUpload");
    const std::string boundary = QXOPSCommander::kLogUploadBoundary;
    EXPECT_EQ(upload.contentType, "multipart/form-data; boundary=" + boundary);
    const std::string sep = "\r\n--" + boundary + "\r\n";
    EXPECT_EQ(upload.body.rfind(sep + "Content-Disposition: form-data; name=\"userId\"\r\n\r\n0" + sep +
                                    "Content-Disposition: form-data; name=\"email\"\r\n\r\nann@example.test" + sep +
                                    "Content-Disposition: form-data; name=\"description\"\r\n\r\nFile:Single Zipped Log"
                                    "\nApplication:Photos 2.0\nDevice:",
                                0),
              0u);
    const std::string marker = "name=\"Upload\";filename=\"";
    const size_t at = upload.body.find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::string archivePath = upload.body.substr(at + marker.size(), upload.body.find('"', at + marker.size()) - at - marker.size());
    EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(archivePath));
    const size_t bytes = upload.body.find("Content-Type:text/plain\r\n\r\n", at) + 27;
    const std::string end = "\r\n--" + boundary + "--\r\n";
    ASSERT_EQ(upload.body.substr(upload.body.size() - end.size()), end);
    const std::string zip = upload.body.substr(bytes, upload.body.size() - end.size() - bytes);
    ASSERT_TRUE(zqe_test::WriteFile(bundle_.sub("got.zip"), zip));
    const std::vector<std::string> names = ZipNames(bundle_.sub("got.zip"));
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "CCDStart.log");
    EXPECT_EQ(names[1], "CCDLogin.log");
    // Then the daemon's own log files, oldest first, then the app's hourly logs.
    size_t i = 2;
    for (const std::string& f : daemonFiles) {
        if (f == "special_logs") continue;
        ASSERT_LT(i, names.size());
        EXPECT_EQ(names[i++], f);
    }
    ASSERT_LT(i, names.size());
    EXPECT_NE(names[i].find(".log"), std::string::npos);
    EXPECT_EQ(names[i].rfind("20", 0), 0u) << names[i];

    // Sharing off: an archive without entries; refused with 500: NO. No zip stays.
    ASSERT_TRUE(manager_->logUpload_enableShareData_enableNotifyMail_email("", false, false, ""));
    InjectFault("logUpload", 500);
    EXPECT_FALSE(manager_->logUpload_enableShareData_enableNotifyMail_email("x", true, false, ""));
    records = OpsRecords(app().Cloud()->DataDir());
    ASSERT_EQ(records.size(), 2u);  // the faulted call is answered before it is recorded
    EXPECT_EQ(records[1].body.find("name=\"email\""), std::string::npos);
    EXPECT_NE(records[1].body.find(std::string("PK\x05\x06", 4)), std::string::npos);
    for (const std::string& name : NSFileManager::defaultManager()
                                       .contentsOfDirectoryAtPath_error(NSTemporaryDirectory(), nullptr)
                                       .value_or(std::vector<std::string>{}))
        EXPECT_EQ(name.find(".zip"), std::string::npos) << name;
}

TEST_F(ManagerAccountFlowTest, RegisteredAccountSignsInAndNoLogHoldsThePassword) {
    ASSERT_EQ(manager_->startService(QXServiceTypePhoto), 0);
    const std::string email = "ann@example.test", password = "Pw&Secret9";
    EXPECT_EQ(manager_->registeNewAcount(Form(email, password)), 0);
    uint64_t userId = 0;
    EXPECT_EQ(app().SignIn(email, password, &userId), 0);
    EXPECT_NE(userId, 0u);
    // The same address again is refused as already registered.
    EXPECT_EQ(manager_->registeNewAcount(Form(email, password)), 914);
    // A form the service refuses for its data.
    EXPECT_EQ(manager_->registeNewAcount(Form("no-at-sign", password)), -107);

    // The ops service (TLS only) got the eight fields in the query of an empty POST.
    const std::vector<Recorded> records = OpsRecords(app().Cloud()->DataDir());
    ASSERT_GE(records.size(), 1u);
    EXPECT_EQ(records[0].operation, "register");
    EXPECT_EQ(records[0].method, "POST");
    EXPECT_EQ(records[0].body, "");
    EXPECT_EQ(records[0].target,
              "/ops/json/register?userFirstName=Ann&userLastName=Lee&userEmail=ann%40example.test"
              "&reenterUserEmail=ann%40example.test&userPwd=*&reenterUserPwd=*&countryCode=DE&language=de");

    const std::string log = AppLog();
    EXPECT_NE(log.find("userPwd=*"), std::string::npos);
    EXPECT_NE(log.find("reenterUserPwd=*"), std::string::npos);
    const std::string cloudBytes = AllBytesBelow(app().Cloud()->DataDir());
    for (const std::string& secret : {password, std::string("Pw%26Secret9"), std::string("Secret9")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(cloudBytes.find(secret), std::string::npos) << secret;
    }
}

TEST_F(ManagerAccountFlowTest, PageAddressesAndTheResend) {
    EXPECT_EQ(manager_->getForgotPasswordUrlString(), std::nullopt);
    EXPECT_EQ(manager_->getLogUploadUrlString(), std::nullopt);
    ASSERT_EQ(manager_->startService(QXServiceTypePhoto), 0);
    EXPECT_EQ(manager_->getForgotPasswordUrlString(), OpsBase() + "/ops/forgotpassword");
    EXPECT_EQ(manager_->getLogUploadUrlString(), OpsBase() + "/ops/json/logUpload");
    // The page itself answers over verified TLS.
    const std::optional<std::string> page = NSData_dataWithContentsOfURL(*NSURL::URLWithString(OpsBase() + "/ops/forgotpassword"));
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("forgotpassword"), std::string::npos);

    ASSERT_TRUE(app().CreateAccount("kim@example.test", "secret-pw"));
    EXPECT_TRUE(manager_->sendActivationMail(NSDictionary{{"userEmail", "kim@example.test"}}));
    // Refused by the service: NO, not YES whatever the reply.
    EXPECT_FALSE(manager_->sendActivationMail(NSDictionary{{"userEmail", "nobody@example.test"}}));
    InjectFault("resendconfirmemail", 500);
    EXPECT_FALSE(manager_->sendActivationMail(NSDictionary{{"userEmail", "kim@example.test"}}));
    const std::vector<Recorded> records = OpsRecords(app().Cloud()->DataDir());
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[1].target, "/ops/json/resendconfirmemail?userEmail=kim%40example.test");
}

}  // namespace
