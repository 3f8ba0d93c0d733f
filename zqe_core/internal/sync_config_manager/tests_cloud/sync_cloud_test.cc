// The upload engine against the loopback cloud: the real storage client over
// TLS on 127.0.0.1. What the engine sent is checked in the cloud's own record of objects
// (path, revision, SHA-1 of the stored bytes). Listings are not relied on: the loopback
// cloud takes the listing index as counted from 0 where the storage client counts from 1,
// so the first entry of every folder page is missing from what the engine reads.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cctype>
#include <map>

#include "cloud_fixture.h"
#include "file_utils.h"
#include "sync_config_manager.h"
#include "sync_config_vcs.h"
#include "sync_test_util.h"

using sync_test::localFiles;
using sync_test::waitFor;
using sync_test::writeFile;

namespace zqe_cloud_test {
namespace {

namespace vsd = vplex::vsDirectory;
const time_t kT0 = 1700000000;

class SyncCloudTest : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        SyncConfig_SetVcsOps(nullptr);
        SyncConfigTiming t;
        t.attemptWait = 2000;
        t.errorRetryWait = 300000;
        SyncConfig_SetTiming(t);
        ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
        phone_ = SignIn("kim", "pw");
        Link(phone_, "phone");
        vsd::AddDataSetInput in;
        *in.mutable_session() = Session(phone_);
        in.set_userid(phone_.userId);
        in.set_datasetname("Photos");
        in.set_datasettypeid(vsd::MEDIA);
        vsd::AddDataSetOutput out;
        ASSERT_EQ(VPLVsDirectory_AddDataSet(vsds_, kTimeout, in, &out), 0);
        dataset_ = out.datasetid();
        int err = 0;
        mgr_ = CreateSyncConfigManager(err);
        ASSERT_EQ(0, err);
        access_.deviceId = phone_.deviceId;
        access_.sessionHandle = phone_.sessionHandle;
        access_.serviceTicket = phone_.vsTicket;
        access_.urlPrefix = "https://" + cloud_->ClusterHost(1) + ":" + std::to_string(cloud_->Ports().vcs);
    }
    void TearDown() override {
        for (SyncConfigHandle h : handles_) mgr_->SyncConfig_Remove(h);
        if (mgr_) DestroySyncConfigManager(mgr_);
        SyncConfig_SetTiming(SyncConfigTiming());
        CloudTest::TearDown();
    }
    SyncConfigHandle add(SyncType type, const std::string& local, const std::string& server) {
        SyncConfigHandle h = nullptr;
        EXPECT_EQ(0, mgr_->SyncConfig_Add(h, phone_.userId, VcsDataset(dataset_, VcsCategory::metadata()), type,
                                          SyncPolicy(), local, server, access_, nullptr, false, nullptr, nullptr));
        handles_.push_back(h);
        EXPECT_EQ(0, mgr_->SyncConfig_Enable(h));
        return h;
    }
    bool idle(SyncConfigHandle h) {
        SyncConfigStatus s;
        bool e = false, w = false;
        mgr_->SyncConfig_GetStatus(h, s, e, w);
        return s == SYNC_CONFIG_STATUS_DONE && !w;
    }
    Device phone_;
    uint64_t dataset_ = 0;
    SyncConfigManager* mgr_ = nullptr;
    DatasetAccessInfo access_;
    std::vector<SyncConfigHandle> handles_;
};

// The cloud's own record of the user's objects: path -> (latest revision, SHA-1 in hex).
std::map<std::string, std::pair<int64_t, std::string>> cloudObjects(zqe_cloud::LoopbackCloud& cloud) {
    std::map<std::string, std::pair<int64_t, std::string>> out;
    auto user = cloud.DescribeUser("kim");
    if (!user) return out;
    for (const auto& o : (*user)["objects"]) {
        std::string sha = o["sha1"].is_string() ? o["sha1"].get<std::string>() : "";
        for (auto& c : sha) c = static_cast<char>(tolower(c));
        out[o["path"].get<std::string>()] = {o["revision"].get<int64_t>(), sha};
    }
    return out;
}

std::string sha1Hex(const std::string& bytes) {
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    std::string out;
    char buf[3];
    for (unsigned char b : md) {
        snprintf(buf, sizeof(buf), "%02x", b);
        out += buf;
    }
    return out;
}

// Every local file is in the cloud below `server` with the same bytes, and nothing else.
bool cloudHolds(zqe_cloud::LoopbackCloud& cloud, const std::string& server, const std::string& local) {
    auto objects = cloudObjects(cloud);
    auto files = localFiles(local);
    size_t below = 0;
    for (const auto& o : objects)
        if (o.first.rfind(server + "/", 0) == 0) below++;
    if (below != files.size()) return false;
    for (const auto& f : files) {
        auto it = objects.find(server + "/" + f.first);
        if (it == objects.end() || it->second.second != sha1Hex(f.second)) return false;
    }
    return true;
}

TEST_F(SyncCloudTest, UploadsAreCommittedByteExactRevisedAndDeleted) {
    const std::string up = dir_.sub("up");
    writeFile(up, "top.txt", "top", kT0);
    writeFile(up, "a/b/deep.bin", std::string(70000, 'd') + "end", kT0);
    SyncConfigHandle u = add(SYNC_TYPE_ONE_WAY_UPLOAD, up, "photos");
    ASSERT_TRUE(waitFor([&] { return idle(u) && cloudHolds(*cloud_, "photos", up); },
                        std::chrono::milliseconds(30000)));
    EXPECT_EQ(1, cloudObjects(*cloud_)["photos/top.txt"].first);

    writeFile(up, "top.txt", "TOP", kT0 + 10);  // same size, new time: revision 2
    mgr_->ReportLocalChange(u, up);
    ASSERT_TRUE(waitFor([&] { return idle(u) && cloudHolds(*cloud_, "photos", up); },
                        std::chrono::milliseconds(30000)));
    EXPECT_EQ(2, cloudObjects(*cloud_)["photos/top.txt"].first);

    ASSERT_EQ(0, Util_rmRecursive(up + "/a", up + "/.sync_temp/to_delete"));
    mgr_->ReportLocalChange(u, up);
    ASSERT_TRUE(waitFor([&] { return idle(u) && cloudHolds(*cloud_, "photos", up); },
                        std::chrono::milliseconds(30000)));
}

}  // namespace
}  // namespace zqe_cloud_test
