// The manager's remote-file operations against the daemon in process, the loopback cloud
// and the PC stand-in, which serves its folder over tunnels: listings compared with the
// folder itself, a read and a delete of an awkward name, a new folder, and uploads
// through the daemon's queue (done, refused, and cancelled while the PC is offline).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "manager_flow_fixture.h"
#include "cloud/QXCCDHICommander.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSFileManager.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
constexpr std::chrono::milliseconds kRemoteFilesFlowWait{90000};

using zqe_test::Eventually;

std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

class RemoteFilesFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    void SetUp() override {
        ManagerFlowTest::SetUp();
        if (HasFatalFailure()) return;
        // The remote-file app signed in and set up: the PC is among its remote devices.
        SignInAndSetUp({.service = QXServiceTypeRemoteFiles});
        for (const auto& d : manager_->remoteDevicesList())
            if (d->deviceId == app().Pc()->DeviceId()) pc_ = d;
        ASSERT_TRUE(pc_) << "the PC is not among the remote devices";
        ASSERT_EQ(pc_->rfDatasetId.get(), std::optional<uint64_t>(app().Pc()->HostedDataset()));
        folder_ = app().Pc()->Folder();
    }

    // A folder listing, asked again while the PC's tunnel comes up.
    int list(const std::string& path, std::vector<QXFilePtr>* out, const std::string* condition = nullptr,
             const std::string* column = nullptr) {
        int rc = -1;
        Eventually([&] {
            out->clear();
            QXCCDHIError error;
            rc = manager_->readRemoteFiles_WithPath_fromDevice_WithSQLCondition_sortByColumn_error(
                out, path, pc_, condition, column, &error);
            return rc == 0;
        });
        return rc;
    }
    // A GET of a loopback address with the session headers, as a reader of remoteUrl does.
    std::string fetch(const NSURL& url, long* status) {
        NSMutableURLRequest request(url);
        for (const auto& [name, value] : manager_->httpHeaders())
            request.setValue_forHTTPHeaderField(value.stringValue(), name);
        std::optional<NSHTTPURLResponse> response;
        NSError error;
        std::string body = NSURLConnection::sendSynchronousRequest_returningResponse_error(request, &response, &error);
        *status = response ? response->statusCode() : 0;
        return body;
    }
    // The upload's state, or "gone" once the daemon no longer knows it.
    std::string progressOf(int32_t id, NSDictionary* progress) {
        QXCCDHIError error;
        const int rc = manager_->getAsyncUploadProgress_forRequestId_error(progress, id, &error);
        if (rc == 404) return "gone";
        if (rc != 0) return "failed " + std::to_string(rc);
        return (*progress)["uploadStatus"].stringValue();
    }

    zqe_test::TempDir local_{"remote_files_local"};
    QXDevicePtr pc_;
    std::string folder_;
};

TEST_F(RemoteFilesFlowTest, ListingsMatchThePcsFolder) {
    const fs::path share = fs::path(folder_) / "Share";
    fs::create_directories(share / "Inner");
    ASSERT_TRUE(zqe_test::WriteFile((share / "a.txt").string(), "hello"));
    ASSERT_TRUE(zqe_test::WriteFile((share / "Inner" / "b.bin").string(), Pattern(1000, 1)));
    {
        // Sparse: the size travels, the bytes are never read.
        const fs::path big = share / "big.bin";
        ASSERT_TRUE(zqe_test::WriteFile(big.string(), ""));
        ASSERT_EQ(::truncate(big.c_str(), 3LL << 30), 0);
    }
    fs::create_directory_symlink("Inner", share / "to inner");
    fs::create_symlink("a.txt", share / "to a");
    fs::create_symlink("nowhere", share / "dangling");

    std::vector<QXFilePtr> files;
    ASSERT_EQ(list("Share", &files), 0);
    struct Expect {
        int32_t type;
        int64_t size;
        std::optional<std::string> target;
    };
    const std::map<std::string, Expect> expected = {
        {"Inner", {QXFileTypeFolder, 0, std::nullopt}},
        {"a.txt", {QXFileTypeFile, 5, std::nullopt}},
        {"big.bin", {QXFileTypeFile, 3LL << 30, std::nullopt}},
        {"dangling", {QXFileTypeFileShortcut, 0, std::nullopt}},
        {"to a", {QXFileTypeFileShortcut, 0, std::string("Share/a.txt")}},
        {"to inner", {QXFileTypeFolderShortcut, 0, std::string("Share/Inner")}},
    };
    ASSERT_EQ(files.size(), expected.size());
    for (const auto& f : files) {
        ASSERT_TRUE(f->entryName);
        SCOPED_TRACE(*f->entryName);
        const auto it = expected.find(*f->entryName);
        ASSERT_NE(it, expected.end());
        EXPECT_EQ(f->fileName, f->entryName);
        EXPECT_EQ(f->fileType, it->second.type);
        EXPECT_EQ(f->size, it->second.size);
        EXPECT_EQ(f->shortcutTargetPath, it->second.target);
        struct stat st{};
        ASSERT_EQ(::lstat((share / *f->entryName).c_str(), &st), 0);
        EXPECT_EQ(f->updatedTime, static_cast<int64_t>(st.st_mtime));
        EXPECT_EQ(std::to_string(f->updatedTime.value_or(0)).size(), 10u);
        EXPECT_EQ(f->path, "Share/" + *f->entryName);
        EXPECT_EQ(f->objectId, std::to_string(pc_->deviceId) + "/" + std::to_string(st.st_mtime) + "/Share/" +
                                   *f->entryName);
    }

    // A page of the listing sorted by name, and a file's bytes from its remoteUrl.
    const std::string page = "index='1' AND max='2'";
    const std::string byName = "name";
    ASSERT_EQ(list("Share/", &files, &page, &byName), 0);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]->entryName, "a.txt");
    EXPECT_EQ(files[1]->entryName, "big.bin");
    ASSERT_TRUE(files[0]->remoteUrl);
    long status = 0;
    EXPECT_EQ(fetch(*files[0]->remoteUrl, &status), "hello");
    EXPECT_EQ(status, 200);

    // The root: a folder's path is its name and "/".
    ASSERT_EQ(list("", &files), 0);
    std::set<std::string> rootPaths;
    for (const auto& f : files) rootPaths.insert(f->path.value_or(""));
    EXPECT_EQ(rootPaths.count("Share/"), 1u);
}

TEST_F(RemoteFilesFlowTest, AnAwkwardNameIsReadThenDeletedAndANewFolderAppears) {
    const fs::path sub = fs::path(folder_) / "Share" / "sub dir";
    fs::create_directories(sub);
    const std::string bytes = Pattern(200000, 5);
    const std::string name = "a b%c #1.txt";
    ASSERT_TRUE(zqe_test::WriteFile((sub / name).string(), bytes));
    ASSERT_TRUE(zqe_test::WriteFile((sub / "a b%c ").string(), "a neighbour the delete must not reach"));
    const std::string path = "Share/sub dir/" + name;

    std::vector<QXFilePtr> files;
    ASSERT_EQ(list("Share/sub dir", &files), 0);
    QXFilePtr file;
    QXCCDHIError error;
    ASSERT_EQ(manager_->getRemoteFile_fromPath_inDevice_error(&file, path, pc_, &error), 0);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->entryName, name);
    EXPECT_EQ(file->size, static_cast<int64_t>(bytes.size()));
    ASSERT_TRUE(file->remoteUrl);
    long status = 0;
    EXPECT_TRUE(fetch(*file->remoteUrl, &status) == bytes);
    EXPECT_EQ(status, 200);

    ASSERT_EQ(manager_->deleteRemoteFile_toDevice_error(path, pc_, &error), 0);
    EXPECT_EQ(error.code, 200);
    EXPECT_FALSE(fs::exists(sub / name));
    EXPECT_TRUE(fs::exists(sub / "a b%c "));
    EXPECT_EQ(manager_->deleteRemoteFile_toDevice_error(path, pc_, &error), 404);

    ASSERT_EQ(manager_->createRemoteDirectory_toDevice_error("Share/New folder #2", pc_, &error), 0);
    EXPECT_TRUE(fs::is_directory(fs::path(folder_) / "Share" / "New folder #2"));
    ASSERT_EQ(manager_->getRemoteFile_fromPath_inDevice_error(&file, std::string("Share/New folder #2"), pc_, &error),
              0);
    EXPECT_EQ(file->fileType, QXFileTypeFolder);
}

TEST_F(RemoteFilesFlowTest, UploadsThroughTheQueue) {
    std::vector<QXFilePtr> files;
    ASSERT_EQ(list("", &files), 0);  // the tunnel is up

    const std::string bytes = Pattern(300000, 11);
    const std::string source = local_.sub("IMG 0001.JPG");
    ASSERT_TRUE(zqe_test::WriteFile(source, bytes));
    int32_t id = -7;
    QXCCDHIError error;
    ASSERT_EQ(manager_->uploadRemoteFile_WithFileName_forRequestId_toDevice_atFolder_error(source, std::nullopt, &id,
                                                                                         pc_, "Mobile Uploads", &error),
              0);
    EXPECT_EQ(error.code, 200);
    EXPECT_GT(id, 0);
    NSDictionary progress;
    std::string state;
    EXPECT_TRUE(Eventually([&] {
        state = progressOf(id, &progress);
        return state == "done" || state == "error";
    })) << state;
    EXPECT_EQ(state, "done");
    EXPECT_EQ(progress["totalSize"].longLongValue(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(progress["uploadSize"].longLongValue(), static_cast<int64_t>(bytes.size()));
    const fs::path arrived = fs::path(folder_) / "Mobile Uploads" / "IMG 0001.JPG";
    EXPECT_TRUE(zqe_test::ReadFile(arrived.string()) == bytes);

    // Refused by the daemon (no such source file): its code, and no id handed out.
    int32_t untouched = 4321;
    EXPECT_EQ(manager_->uploadRemoteFile_WithFileName_forRequestId_toDevice_atFolder_error(
                  local_.sub("missing.jpg"), std::nullopt, &untouched, pc_, "Mobile Uploads", &error),
              400);
    EXPECT_EQ(error.code, 400);
    EXPECT_EQ(untouched, 4321);

    // The PC offline: the upload waits in the queue until it is cancelled.
    ASSERT_TRUE(app().Pc()->SetOffline(true));
    const std::string later = local_.sub("later.bin");
    ASSERT_TRUE(zqe_test::WriteFile(later, Pattern(1000, 3)));
    int32_t queued = -7;
    ASSERT_EQ(manager_->uploadRemoteFile_WithFileName_forRequestId_toDevice_atFolder_error(later, std::nullopt, &queued,
                                                                                         pc_, "Mobile Uploads", &error),
              0);
    // The daemon hands ids out again once a request is finished and read: the id of the
    // first upload may come back here, which is why a refusal must hand out none.
    EXPECT_GT(queued, 0);
    state = progressOf(queued, &progress);
    EXPECT_TRUE(state == "wait" || state == "active") << state;
    EXPECT_FALSE(fs::exists(fs::path(folder_) / "Mobile Uploads" / "later.bin"));
    EXPECT_EQ(manager_->cancelAsyncUpload_error(queued, &error), 0);
    EXPECT_EQ(error.code, 200);
    // Cancelled: the daemon reports it cancelling, then ended ("error", its word for a
    // request that did not complete), and then forgets it; it is never done.
    std::set<std::string> seen;
    EXPECT_TRUE(Eventually([&] {
        state = progressOf(queued, &progress);
        seen.insert(state);
        return state == "gone";
    })) << state;
    for (const auto& s : seen) EXPECT_TRUE(s == "cancelling" || s == "error" || s == "gone") << s;
    EXPECT_FALSE(fs::exists(fs::path(folder_) / "Mobile Uploads" / "later.bin"));
    ASSERT_TRUE(app().Pc()->SetOffline(false));
}

}  // namespace
