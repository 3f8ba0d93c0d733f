// The manager's remote-file operations against a scripted plain-HTTP server on 127.0.0.1
// standing in for the loopback service: the exact request targets and bodies, and the
// replies the PC stand-in cannot be made to give (microsecond times, hidden entries,
// refusals, broken JSON).
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "cloud/QXCCDHICommander.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "https_server.h"
#include "net/Reachability.h"
#include "scripted_port.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// Shared default for the fixture device. Expected targets spell it out as text, as in
// "/rf/dir/42/x", so changing it means changing those literals too.
constexpr uint64_t kDataset = 42;
// This is 2^64 - 59, so an id that passed through a signed 64-bit type would print as -59 in the
// objectId checks.
constexpr uint64_t kDevice = 18446744073709551557ull;  // above every signed bound

// Each test gets its own server, manager and sandbox folders. Replies are queued before the
// manager call that uses them, and requests are read back by their position since the start of the
// test, so an added call shifts the indexes that follow it.
class RemoteFilesTest : public ::testing::Test {
protected:
    // The sandbox folders, the defaults and the reachability feed are process-wide, so they are
    // put in place before the manager is created. If the server fails to start, the fatal
    // assertion makes gtest skip the test body, while TearDown still runs.
    void SetUp() override {
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
        Reachability_UseScriptedFeed(true);
        manager_ = QXCCDManager::create(port_);
        ASSERT_TRUE(server_.Start());
        // The port can be asked for here because Start has succeeded; the manager is then pointed
        // at this address instead of a real loopback service.
        base_ = "http://127.0.0.1:" + std::to_string(server_.port());
        manager_->ccdhiCommander()->setLocalUrl(base_);
        device_ = device(kDataset);
    }
    // Tests that stop the server themselves come through this Stop a second time, so it has to
    // bear being repeated. The manager is released while the scripted feed and the sandbox are
    // still in force, and the process-wide settings are put back afterwards for the next test.
    void TearDown() override {
        server_.Stop();
        manager_.reset();
        Reachability_UseScriptedFeed(false);
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }
    // Only the dataset varies between devices; the device id stays kDevice, so the objectId prefix
    // is the same everywhere. Passing nullopt makes a device that has no remote-file dataset.
    static QXDevicePtr device(std::optional<uint64_t> dataset) {
        auto d = std::make_shared<QXDevice>();
        d->deviceId = kDevice;
        d->deviceName = "Kim's PC";
        d->rfDatasetId = dataset;
        return d;
    }
    // The request the server received as number `index` (0-based).
    fake::HttpRequest request(size_t index) {
        // Position 0 needs one request to have arrived, hence index + 1. A timeout records a
        // failure but does not stop the test, so the bounds check below hands back an empty
        // request rather than reading past the end.
        EXPECT_TRUE(server_.WaitForRequests(index + 1, 10s));
        const auto all = server_.Requests();
        return index < all.size() ? all[index] : fake::HttpRequest{};
    }
    // The manager's calls block until they have a result, so a reply must be queued before the
    // call it answers.
    void reply(int status, std::string body) {
        server_.Enqueue(fake::HttpReply::Text(status, std::move(body), "application/json"));
    }
    // The path must already be escaped, slashes included: "Docs%2Fb%20c.txt" gives base_ +
    // "/rf/file/42/Docs%2Fb%20c.txt".
    std::string fileUrl(const std::string& encodedPath, uint64_t dataset = kDataset) const {
        return base_ + "/rf/file/" + std::to_string(dataset) + "/" + encodedPath;
    }

    // Declared first and so destroyed last: the folder outlives the manager and the server even if
    // TearDown did not release them.
    zqe_test::TempDir tmp_{"remote_files"};
    std::shared_ptr<ScriptedPort> port_ = std::make_shared<ScriptedPort>();
    std::shared_ptr<QXCCDManager> manager_;
    fake::HttpsServer server_{fake::HttpsServer::PlainHttp()};
    std::string base_;
    QXDevicePtr device_;
};

// Checks how path, condition and sort column turn into a request target. The condition is not
// forwarded as SQL: just the index and max values are picked out of it and sent as query
// parameters.
TEST_F(RemoteFilesTest, FolderListingsRequestTheirExactTargets) {
    // An empty list is a good reply with result 0, so the rows below can differ in their targets
    // alone.
    const std::string empty = R"({"fileList":[]})";
    const std::string sortName = "name";
    // Blanks around the equals sign are accepted: this yields index=20&max=50.
    const std::string condBoth = "index = '20' AND max = '50'";
    // Keywords match in any letter case, and a missing index is left out of the query rather than
    // sent as 0.
    const std::string condMax = "MAX='7'";
    // Blanks inside the quotes are trimmed, so ' 3 ' is sent as 3, and the clause on name is
    // ignored.
    const std::string condIndex = "Index = ' 3 '\n and name = 'x'";
    // The later of two index clauses wins, giving index=2; the "==9" after it is skipped, and a
    // max without a value adds nothing.
    const std::string condLater = "index='1' and index='2'==9 and max";
    // An index of zero is still a value and is sent as index=0.
    const std::string condC = "index='0' and max='100'";
    // The condition and column are pointers so that a row can pass null, meaning the parameter is
    // absent; they point at the strings above, which outlive the table.
    struct Row {
        std::optional<std::string> path;
        const std::string* condition;
        const std::string* column;
        uint64_t dataset;
        std::string target;
    };
    // Trailing slashes and "." segments go before escaping: "Libraries/./Music//" becomes
    // Libraries%2FMusic. An empty path is not the same as none: the first ends in "42//", the
    // second in "42". The dataset 4294967296000 is 1000 * 2^32, whose low 32 bits are all zero, so
    // a cut to 32 bits would show up as 0.
    const std::vector<Row> rows = {
        {std::string("Computer/C:"), &condC, &sortName, 42, "/rf/dir/42/Computer%2FC%3A?index=0&max=100&sortBy=name"},
        {std::string("Computer/C:/"), &condBoth, nullptr, 42, "/rf/dir/42/Computer%2FC%3A?index=20&max=50"},
        {std::string("Libraries/./Music//"), &condMax, &sortName, 42, "/rf/dir/42/Libraries%2FMusic?max=7&sortBy=name"},
        {std::string("a b&c"), &condIndex, nullptr, 42, "/rf/dir/42/a%20b%26c?index=3"},
        {std::string("x"), &condLater, nullptr, 42, "/rf/dir/42/x?index=2"},
        {std::string("x"), nullptr, &sortName, 42, "/rf/dir/42/x?sortBy=name"},
        {std::string("x"), nullptr, nullptr, 42, "/rf/dir/42/x"},
        {std::string(""), nullptr, nullptr, 42, "/rf/dir/42//"},
        {std::string(""), &condBoth, nullptr, 42, "/rf/dir/42//?index=20&max=50"},
        {std::nullopt, nullptr, nullptr, 42, "/rf/dir/42"},
        {std::string("x"), nullptr, nullptr, 4294967296000ull, "/rf/dir/4294967296000/x"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.target);
        reply(200, empty);
        std::vector<QXFilePtr> list;
        QXCCDHIError error;
        EXPECT_EQ(manager_->readRemoteFiles_WithPath_fromDevice_WithSQLCondition_sortByColumn_error(
                      &list, row.path, device(row.dataset), row.condition, row.column, &error),
                  0);
        EXPECT_EQ(error.code, 200);
        // Each row sends exactly one request, which is why the row number is also the request's
        // position.
        const auto got = request(i);
        EXPECT_EQ(got.method, "GET");
        EXPECT_EQ(got.target, row.target);
    }
    // The fixed folders and the desktop root.
    reply(200, empty);
    reply(200, empty);
    // The desktop call looks for an entry named "Desktop" in the root listing, so its reply must
    // hold one for the call to return 0.
    reply(200, R"({"fileList":[{"name":"Desktop"}]})");
    std::vector<QXFilePtr> files;
    std::vector<QXDrivePtr> drives;
    QXCCDHIError error;
    EXPECT_EQ(manager_->readRemoteLibraries_fromDevice_error(&files, device_, &error), 0);
    EXPECT_EQ(manager_->readRemoteDrive_fromDevice_error(&drives, device_, &error), 0);
    QXFile desktop;
    EXPECT_EQ(manager_->getRemoteDesktop_inDevice_error(&desktop, device_, &error), 0);
    EXPECT_EQ(request(rows.size()).target, "/rf/dir/42/Libraries");
    EXPECT_EQ(request(rows.size() + 1).target, "/rf/dir/42/Computer");
    // The desktop lookup asks for the root with one closing slash, unlike the "//" that a listing
    // of the empty path sends.
    EXPECT_EQ(request(rows.size() + 2).target, "/rf/dir/42/");

    // A device without a remote-file dataset sends nothing.
    EXPECT_EQ(manager_->readRemoteFiles_WithPath_fromDevice_error(&files, std::string("x"), device(std::nullopt), &error),
              QX_ERROR_RF_ARGUMENT);
    // Eleven rows and the three calls above make 14; a fifteenth request would mean the device
    // without a dataset had reached the network.
    EXPECT_EQ(server_.Requests().size(), rows.size() + 3);
}

// Covers the mapping from reply entries to file and drive records, including the fields that are
// derived: path, objectId and remoteUrl.
TEST_F(RemoteFilesTest, ListingEntriesBecomeRecords) {
    // The entries mix both time units, a size of 6 GiB that needs 64 bits, and types the manager
    // has no record type for.
    reply(200, R"({"numOfFiles":6,"fileList":[
        {"name":"Docs","type":"dir","size":0,"lastChanged":1700000000},
        {"name":"big.iso","displayName":"Big disc","type":"file","size":6442450944,"lastChanged":1700000001234567},
        {"name":"to docs","type":"shortcut","target_type":"dir","target_path":"C:\\Docs","lastChanged":1},
        {"name":"to file","type":"shortcut","target_type":"file","target_path":"D:/a.txt","lastChanged":2},
        {"name":"to pipe","type":"shortcut","target_type":"fifo","target_path":"/p","lastChanged":3},
        {"name":"odd","type":"socket","size":-5,"lastChanged":9999999999}]})");
    std::vector<QXFilePtr> list{std::make_shared<QXFile>()};  // kept: the listing only appends
    QXCCDHIError error;
    ASSERT_EQ(manager_->readRemoteFiles_WithPath_fromDevice_error(&list, std::string("Libraries/Music/"), device_,
                                                                  &error),
              0);
    // The one record already in the list plus the six entries of the reply.
    ASSERT_EQ(list.size(), 7u);
    struct Expect {
        const char* entryName;
        const char* fileName;
        int32_t type;
        int64_t size;
        int64_t updated;
        std::optional<std::string> target;
    };
    // A display name changes fileName but not entryName. Microseconds are cut to seconds,
    // 1700000001234567 to 1700000001, while the ten-digit 9999999999 is kept as seconds. A
    // shortcut to something neither file nor folder becomes a file shortcut without a target, an
    // unknown type becomes a plain file, and a negative size passes through unchanged.
    const Expect expected[] = {
        {"Docs", "Docs", QXFileTypeFolder, 0, 1700000000, std::nullopt},
        {"big.iso", "Big disc", QXFileTypeFile, 6442450944, 1700000001, std::nullopt},
        {"to docs", "to docs", QXFileTypeFolderShortcut, 0, 1, std::string("C:\\Docs")},
        {"to file", "to file", QXFileTypeFileShortcut, 0, 2, std::string("D:/a.txt")},
        {"to pipe", "to pipe", QXFileTypeFileShortcut, 0, 3, std::nullopt},
        {"odd", "odd", QXFileTypeFile, -5, 9999999999, std::nullopt},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        const Expect& e = expected[i];
        // Skips the record that was in the list before the call.
        const QXFile& f = *list[i + 1];
        SCOPED_TRACE(e.entryName);
        EXPECT_EQ(f.entryName, e.entryName);
        EXPECT_EQ(f.fileName, e.fileName);
        EXPECT_EQ(f.fileType, e.type);
        EXPECT_EQ(f.size, e.size);
        EXPECT_EQ(f.updatedTime, e.updated);
        EXPECT_EQ(f.shortcutTargetPath, e.target);
        // Paths are built from the entry name, not the display name, and the closing slash of the
        // requested folder is not doubled. For "Big disc" the objectId is therefore
        // "18446744073709551557/1700000001/Libraries/Music/big.iso".
        const std::string path = std::string("Libraries/Music/") + e.entryName;
        EXPECT_EQ(f.path, path);
        EXPECT_EQ(f.objectId, std::to_string(kDevice) + "/" + std::to_string(e.updated) + "/" + path);
        ASSERT_TRUE(f.remoteUrl);
        EXPECT_EQ(f.remoteUrl->absoluteString(), fileUrl(QXCCDManager::urlEncodedString(path)));
    }
    EXPECT_EQ(request(0).target, "/rf/dir/42/Libraries%2FMusic");

    // In the root, a folder's path is its name and "/", a file's "/" and its name.
    reply(200, R"({"fileList":[{"name":"Desktop","type":"dir"},{"name":"a.txt"}]})");
    // Needed because a listing appends; without it the records of the first folder would still be
    // counted.
    list.clear();
    ASSERT_EQ(manager_->readRemoteFiles_WithPath_fromDevice_error(&list, std::string(""), device_, &error), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->path, "Desktop/");
    EXPECT_EQ(list[1]->path, "/a.txt");

    // Drives: the name without its leading blanks; a reply with a bare backslash (as a
    // PC writes a drive's name) is repaired.
    reply(200, R"({"fileList":[{"name":" C:\\","driveType":3},{"name":"\n D:","driveType":"removable"}]})");
    // Here the backslash escapes the closing quote, so the text is not valid JSON as it stands and
    // yields a drive only after the repair.
    reply(200, R"({"fileList":[{"name":"E:\","driveType":2}]})");
    std::vector<QXDrivePtr> drives;
    ASSERT_EQ(manager_->readRemoteDrive_fromDevice_error(&drives, device_, &error), 0);
    ASSERT_EQ(manager_->readRemoteDrive_fromDevice_error(&drives, device_, &error), 0);
    // Two drives from the first reply and one from the second: drive listings append as well.
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives[0]->entryName, "C:\\");
    // The type is kept as text, whether the reply gives a number, as here, or a string.
    EXPECT_EQ(drives[0]->driveType, "3");
    // The path uses the trimmed name, so the leading blank of " C:\" does not end up in it.
    EXPECT_EQ(drives[0]->path, "Computer/C:\\");
    EXPECT_EQ(drives[1]->entryName, "D:");
    EXPECT_EQ(drives[1]->path, "Computer/D:");
    EXPECT_EQ(drives[2]->entryName, "E:\\");
}

// Separates the two outcomes a caller sees: the returned result, and the code in the error record,
// which carries the HTTP status even when the reading of the body fails.
TEST_F(RemoteFilesTest, ListingRepliesAndTheirResults) {
    struct Row {
        const char* what;
        int status;
        std::string body;
        int result;
        std::vector<std::string> names;
        long code;
    };
    // An empty body with status 200 returns 403, whereas a missing or null list counts as an empty
    // folder with result 0. A non-object ends the walk without an error: "a" is kept and "b" is
    // never reached.
    const std::vector<Row> rows = {
        {"empty 200", 200, "", 403, {}, 200},
        {"null list", 200, R"({"fileList":null})", 0, {}, 200},
        {"no list", 200, R"({"other":1})", 0, {}, 200},
        {"refused", 404, R"({"errMsg":"not found"})", 404, {}, 404},
        {"not JSON", 200, "<html>", QX_ERROR_JSON_READ, {}, 200},
        {"walk stops at a non-object", 200, R"({"fileList":[{"name":"a"},7,{"name":"b"}]})", 0, {"a"}, 200},
        // A valid reply is read as it is: an escaped backslash before the quote survives.
        {"valid backslashes", 200, R"({"fileList":[{"name":"C:\\"},{"name":"a\\\\b"}]})", 0, {"C:\\", "a\\\\b"}, 200},
        // A sender's unescaped Windows path is repaired.
        {"unescaped backslashes", 200, R"({"fileList":[{"name":"C:\Users\kim"}]})", 0, {"C:\\Users\\kim"}, 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        reply(row.status, row.body);
        std::vector<QXFilePtr> list;
        QXCCDHIError error;
        EXPECT_EQ(manager_->readRemoteFiles_WithPath_fromDevice_error(&list, std::string("x"), device_, &error),
                  row.result);
        EXPECT_EQ(error.code, row.code);
        std::vector<std::string> names;
        // An entry without a name shows up as "?" and so fails the comparison instead of going
        // unnoticed.
        for (const auto& f : list) names.push_back(f->entryName.value_or("?"));
        EXPECT_EQ(names, row.names);
    }
    // No listener: the transport's negative code.
    server_.Stop();
    std::vector<QXFilePtr> list;
    QXCCDHIError error;
    const int rc = manager_->readRemoteFiles_WithPath_fromDevice_error(&list, std::string("x"), device_, &error);
    EXPECT_LT(rc, 0);
    // With no HTTP status to report, the result and the error record hold the same transport code.
    EXPECT_EQ(rc, error.code);
}

// The call makes two listings, the public desktop and then the user's own. The 500 from the first
// is not returned once the second succeeds.
TEST_F(RemoteFilesTest, DesktopsListingKeepsTheSecondResult) {
    reply(500, "");
    reply(200, R"({"fileList":[{"name":"notes.txt","size":3}]})");
    std::vector<QXFilePtr> list;
    QXCCDHIError error;
    EXPECT_EQ(manager_->readRemoteFilesFromDesktops_fromDevice_WithSQLCondition_sortByColumn_error(
                  &list, device_, nullptr, nullptr, &error),
              0);
    EXPECT_EQ(request(0).target, "/rf/dir/42/Public_Desktop");
    EXPECT_EQ(request(1).target, "/rf/dir/42/Desktop");
    ASSERT_EQ(list.size(), 1u);
    // The record's path starts with the folder it was listed from, which tells a caller which of
    // the two desktops it came from.
    EXPECT_EQ(list[0]->path, "Desktop/notes.txt");
}

TEST_F(RemoteFilesTest, OneEntrysMetadata) {
    QXCCDHIError error;
    QXFilePtr file;
    // A missing path or a missing place for the result is refused before anything is sent, which
    // also leaves the request count at 0 for the row indexes below.
    EXPECT_EQ(manager_->getRemoteFile_fromPath_inDevice_error(&file, std::nullopt, device_, &error),
              QX_ERROR_RF_ARGUMENT);
    EXPECT_EQ(manager_->getRemoteFile_fromPath_inDevice_error(nullptr, std::string("a"), device_, &error),
              QX_ERROR_RF_ARGUMENT);
    EXPECT_TRUE(server_.Requests().empty());

    struct Row {
        const char* what;
        int status;
        std::string body;
        int result;
        bool handedOut;
    };
    // A hidden entry gives an error and no record, but a shortcut whose target is unusable gives
    // an error and the record too, so a caller cannot infer one from the other. An empty 200 is -1
    // here, not the 403 of a listing.
    const std::vector<Row> rows = {
        {"plain", 200, R"({"name":"b c.txt","size":5000000000,"lastChanged":1700000000123456})", 0, true},
        {"hidden", 200, R"({"name":"b c.txt","isHidden":true})", QX_ERROR_RF_HIDDEN, false},
        {"shortcut without target", 200, R"({"name":"b c.txt","type":"shortcut","target_type":"x"})",
         QX_ERROR_RF_NO_SHORTCUT_TARGET, true},
        {"empty", 200, "", -1, false},
        {"refused", 404, "{}", 404, false},
    };
    const std::string path = "Docs/b c.txt";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        reply(row.status, row.body);
        // Fresh for each row, so a record from an earlier row cannot pass for one handed out now.
        QXFilePtr got;
        EXPECT_EQ(manager_->getRemoteFile_fromPath_inDevice_error(&got, path, device_, &error), row.result);
        EXPECT_EQ(request(i).target, "/rf/filemetadata/42/Docs%2Fb%20c.txt");
        EXPECT_EQ(got != nullptr, row.handedOut);
    }
    // Replays the plain row to check the record's fields. 1700000000123456 microseconds become
    // 1700000000 seconds, and the size of 5000000000 exceeds 32 bits.
    reply(200, rows[0].body);
    ASSERT_EQ(manager_->getRemoteFile_fromPath_inDevice_error(&file, path, device_, &error), 0);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path, path);  // the requested path itself, not folder + name
    EXPECT_EQ(file->size, 5000000000);
    EXPECT_EQ(file->updatedTime, 1700000000);
    EXPECT_EQ(file->objectId, std::to_string(kDevice) + "/1700000000/" + path);
    ASSERT_TRUE(file->remoteUrl);
    EXPECT_EQ(file->remoteUrl->absoluteString(), fileUrl("Docs%2Fb%20c.txt"));
}

TEST_F(RemoteFilesTest, DesktopRecordFromTheRoot) {
    QXCCDHIError error;
    // The first entry named "Desktop" is taken, so "second" must not appear. The spelling
    // display_name is understood here as well as displayName.
    reply(200, R"({"fileList":[{"name":"Libraries"},{"name":"Desktop","display_name":"Bureau"},{"name":"Desktop","displayName":"second"}]})");
    QXFile desktop;
    ASSERT_EQ(manager_->getRemoteDesktop_inDevice_error(&desktop, device_, &error), 0);
    EXPECT_EQ(desktop.entryName, "Desktop");
    EXPECT_EQ(desktop.fileName, "Bureau");
    // The entry has no type, which in a listing would make it a file; the desktop record is a
    // folder regardless.
    EXPECT_EQ(desktop.fileType, QXFileTypeFolder);
    EXPECT_EQ(desktop.path, "Desktop");
    // Without a lastChanged value the time part of the objectId is 0.
    EXPECT_EQ(desktop.objectId, std::to_string(kDevice) + "/0/Desktop");
    ASSERT_TRUE(desktop.remoteUrl);
    EXPECT_EQ(desktop.remoteUrl->absoluteString(), fileUrl("Desktop"));

    reply(200, R"({"fileList":[{"name":"Libraries"}]})");
    QXFile none;
    // A root without a desktop is a failure even though the request itself succeeded, and the
    // caller's record is left unfilled.
    EXPECT_EQ(manager_->getRemoteDesktop_inDevice_error(&none, device_, &error), -1);
    EXPECT_FALSE(none.entryName);
    // This call insists on an error record, unlike the progress and upload calls, which accept
    // null. It is refused before sending, so the count below stays at 2.
    EXPECT_EQ(manager_->getRemoteDesktop_inDevice_error(&none, device_, nullptr), QX_ERROR_RF_ARGUMENT);
    EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(RemoteFilesTest, UploadSendsOneJsonObjectAndARefusalHandsOutNoId) {
    struct Row {
        std::string local;
        std::optional<std::string> name;
        std::string folder;
        std::string path;
    };
    // Without a name, the last component of the local path is used: "Documents/x/IMG_0001.JPG"
    // arrives as "Mobile Uploads/IMG_0001.JPG". The second row puts quotes and backslashes in
    // every text field that varies, so the body parses back to the same strings only if they were
    // escaped.
    const std::vector<Row> rows = {
        {"Documents/x/IMG_0001.JPG", std::nullopt, "Mobile Uploads", "Mobile Uploads/IMG_0001.JPG"},
        {"/tmp/a\\b.txt", std::string("say \"hi\".txt"), "C:\\Up", "C:\\Up/say \"hi\".txt"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.path);
        // The reply to an accepted upload is the bare request id as text: 17 for the first row, 18
        // for the second.
        server_.Enqueue(fake::HttpReply::Text(200, std::to_string(17 + i), "text/plain"));
        int32_t id = -1;
        QXCCDHIError error;
        EXPECT_EQ(manager_->uploadRemoteFile_WithFileName_forRequestId_toDevice_atFolder_error(
                      row.local, row.name, &id, device(4294967296000ull), row.folder, &error),
                  0);
        EXPECT_EQ(id, static_cast<int32_t>(17 + i));
        const auto got = request(i);
        EXPECT_EQ(got.method, "POST");
        EXPECT_EQ(got.target, "/rf/async");
        // With exceptions turned off, a malformed body gives a discarded value, so the next
        // assertion can fail and print the body.
        const json body = json::parse(got.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << got.body;
        // Exactly the four fields checked below, so an extra one would be noticed.
        EXPECT_EQ(body.size(), 4u);
        EXPECT_EQ(body.value("datasetId", uint64_t{0}), 4294967296000ull);
        EXPECT_EQ(body.value("op", ""), "upload");
        EXPECT_EQ(body.value("path", ""), row.path);
        EXPECT_EQ(body.value("filepath", ""), row.local);
    }

    // Refused (or not answered at all): the code comes back and the caller's id stays
    // as it was, so a later cancel or progress call cannot name another upload.
    server_.Enqueue(fake::HttpReply::Text(500, "", "text/plain"));
    // A recognisable value that none of the failing calls below may change.
    int32_t id = 1234;
    QXCCDHIError error;
    EXPECT_EQ(manager_->uploadRemoteFile_WithFileName_forRequestId_toDevice_atFolder_error(
                  "a.txt", std::nullopt, &id, device_, "Up", &error),
              500);
    EXPECT_EQ(id, 1234);
    EXPECT_EQ(error.code, 500);
    server_.Enqueue(fake::HttpReply::Text(400, "", "text/plain"));
    // A null error record is allowed; the refusal still comes back as the result.
    EXPECT_EQ(manager_->uploadRemoteFile_WithFileName_forRequestId_toDevice_atFolder_error(
                  "a.txt", std::nullopt, &id, device_, "Up", nullptr),
              400);
    EXPECT_EQ(id, 1234);
    // Nothing listens any more, so the third failure comes from the transport, with a negative
    // code instead of a status.
    server_.Stop();
    const int rc = manager_->uploadRemoteFile_WithFileName_forRequestId_toDevice_atFolder_error(
        "a.txt", std::nullopt, &id, device_, "Up", &error);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(id, 1234);
}

TEST_F(RemoteFilesTest, ProgressAndCancel) {
    reply(200, R"({"id":9,"status":"active","totalSize":6442450944,"xferedSize":1024,"extra":true})");
    NSDictionary progress;
    QXCCDHIError error;
    ASSERT_EQ(manager_->getAsyncUploadProgress_forRequestId_error(&progress, 9, &error), 0);
    EXPECT_EQ(request(0).target, "/rf/async/9");
    // Only three of the reply's five fields are passed on, two under new names: status becomes
    // uploadStatus and xferedSize becomes uploadSize.
    EXPECT_EQ(progress.count(), 3u);
    EXPECT_EQ(progress["uploadStatus"].stringValue(), "active");
    EXPECT_EQ(progress["totalSize"].longLongValue(), 6442450944);
    EXPECT_EQ(progress["uploadSize"].longLongValue(), 1024);

    // A failed poll, with or without the caller's record, leaves the map untouched.
    NSDictionary kept{{"uploadStatus", "wait"}};
    reply(404, R"({"errMsg":"does not exist"})");
    EXPECT_EQ(manager_->getAsyncUploadProgress_forRequestId_error(&kept, 9, &error), 404);
    reply(404, "");
    EXPECT_EQ(manager_->getAsyncUploadProgress_forRequestId_error(&kept, 9, nullptr), 404);
    // A successful status with an unreadable body also counts as a failed poll and must not clear
    // the map.
    reply(200, "not json");
    EXPECT_EQ(manager_->getAsyncUploadProgress_forRequestId_error(&kept, 9, nullptr), QX_ERROR_JSON_READ);
    // The extra parentheses keep the comma inside the braces from being read by the macro as a
    // separator between arguments.
    EXPECT_EQ(kept, (NSDictionary{{"uploadStatus", "wait"}}));

    // Cancel: the integer of the reply.
    const struct {
        int status;
        const char* body;
        int result;
    } cancels[] = {{200, "", 0}, {200, "cancelled", 0}, {404, "{}", 404}, {400, "", 400}};
    // Any 200 counts as cancelled, whatever its body says; another status is returned as the
    // result.
    for (size_t i = 0; i < std::size(cancels); ++i) {
        reply(cancels[i].status, cancels[i].body);
        EXPECT_EQ(manager_->cancelAsyncUpload_error(-3, &error), cancels[i].result);
        // The one good poll and the three failed ones came first, so the cancels start at position
        // 4.
        const auto got = request(4 + i);
        EXPECT_EQ(got.method, "DELETE");
        EXPECT_EQ(got.target, "/rf/async/-3");
    }
}

TEST_F(RemoteFilesTest, ChangesEscapeTheirPathsOnce) {
    struct Row {
        const char* method;
        std::string path;
        std::string target;
    };
    // Escaping the slash keeps the whole path in one segment, so in "..%2F..%2F43%2Fsecret" the
    // dots are part of a longer name. A path that is just "." or ".." would still be a dot
    // segment, which URL handling may resolve away, so its dots are escaped too. A percent sign
    // becomes %25 once: "50%2F.txt" is sent as "50%252F.txt".
    const std::vector<Row> rows = {
        // Every path is one segment of the dataset's address, escaped once.
        {"DELETE", "sub/a b%c #1.txt", "/rf/file/42/sub%2Fa%20b%25c%20%231.txt"},
        {"DELETE", "Docs/x.txt", "/rf/file/42/Docs%2Fx.txt"},  // never Docs%252Fx.txt
        {"DELETE", "50%2F.txt", "/rf/file/42/50%252F.txt"},  // a name holding "%2F" keeps it
        {"DELETE", "é+&=.txt", "/rf/file/42/%C3%A9%2B%26%3D.txt"},
        {"DELETE", "what?.txt", "/rf/file/42/what%3F.txt"},
        // A listed name never leaves the dataset: not another device's, not its root.
        {"DELETE", "../../43/secret", "/rf/file/42/..%2F..%2F43%2Fsecret"},
        {"DELETE", "..", "/rf/file/42/%2E%2E"},
        {"DELETE", ".", "/rf/file/42/%2E"},
        {"PUT", "..", "/rf/dir/42/%2E%2E"},
        {"PUT", "New folder/sub", "/rf/dir/42/New%20folder%2Fsub"},
        {"PUT", "a#b%c", "/rf/dir/42/a%23b%25c"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.path);
        reply(200, "");
        QXCCDHIError error;
        // Both operations share the escaping but not the address: a delete goes to /rf/file, a new
        // folder to /rf/dir.
        const int rc = std::string(row.method) == "DELETE"
                           ? manager_->deleteRemoteFile_toDevice_error(row.path, device_, &error)
                           : manager_->createRemoteDirectory_toDevice_error(row.path, device_, &error);
        EXPECT_EQ(rc, 0);
        const auto got = request(i);
        EXPECT_EQ(got.method, row.method);
        EXPECT_EQ(got.target, row.target);
        // The path travels in the target alone, with nothing repeated in a body.
        EXPECT_TRUE(got.body.empty());
    }
    QXCCDHIError error;
    reply(404, "{}");
    EXPECT_EQ(manager_->deleteRemoteFile_toDevice_error("gone.txt", device_, &error), 404);
    reply(500, "{}");
    EXPECT_EQ(manager_->createRemoteDirectory_toDevice_error("x", device_, &error), 500);
    // Eleven rows and two refusals make 13: a refused change is sent once and not tried again.
    EXPECT_EQ(server_.Requests().size(), rows.size() + 2);
}

}  // namespace
