// Two-way sync between two configurations on two local folders (two devices) over one
// folder of the in-memory cloud.
#include <gtest/gtest.h>

#include <atomic>

#include "fake_vcs.h"
#include "sync_config_db.h"
#include "sync_config_vcs.h"
#include "sync_engine_fixture.h"
#include "vpl_error.h"

using sync_test::localFiles;
using sync_test::waitFor;
using sync_test::writeFile;
using zqe_test::FakeVcs;

namespace {

const uint64_t kTwoWayUser = 41;
const uint64_t kTwoWayDataset = 42;
const time_t kTwoWayT0 = 1700000000;

class TwoWayTest : public sync_test::ManagerTest<> {
protected:
    void TearDown() override {
        for (SyncConfigHandle h : handles_) mgr_->SyncConfig_Remove(h);
        ManagerTest::TearDown();
        SyncConfig_SetReaddir(nullptr);
    }
    SyncConfigHandle add(const std::string& local) {
        SyncConfigHandle h = nullptr;
        EXPECT_EQ(0, mgr_->SyncConfig_Add(h, kTwoWayUser, VcsDataset(kTwoWayDataset, VcsCategory::metadata()),
                                          SYNC_TYPE_TWO_WAY, SyncPolicy(), local, "sync", access_, nullptr, false,
                                          nullptr, nullptr));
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
    void notify() {
        vplex::syncagent::notifier::DatasetContentUpdate n;
        n.set_recipient_uid(kTwoWayUser);
        n.set_dataset_id(kTwoWayDataset);
        mgr_->ReportRemoteChange(n);
    }
    bool same(const std::string& local) { return localFiles(local) == fake_.files("sync"); }
    bool settled(SyncConfigHandle a, SyncConfigHandle b) {
        return idle(a) && idle(b) && same(a_) && same(b_);
    }

    zqe_test::TempDir dir_{"tw"};
    std::string a_ = dir_.sub("a"), b_ = dir_.sub("b");
    std::vector<SyncConfigHandle> handles_;
};

TEST_F(TwoWayTest, RoundTripBetweenTwoDevices) {
    // Device A starts with files over an empty cloud folder: they go up.
    writeFile(a_, "docs/one.txt", "one", kTwoWayT0);
    writeFile(a_, "two.txt", "two", kTwoWayT0);
    SyncConfigHandle a = add(a_);
    ASSERT_TRUE(waitFor([&] { return idle(a) && same(a_) && fake_.files("sync").size() == 2; }));
    SyncConfigHandle b = add(b_);
    ASSERT_TRUE(waitFor([&] { return settled(a, b); }));
    EXPECT_EQ("one", zqe_test::ReadFile(b_ + "/docs/one.txt"));

    // A local create on B comes down on A.
    writeFile(b_, "docs/new.txt", "from b", kTwoWayT0 + 5);
    mgr_->ReportLocalChange(b, b_);
    ASSERT_TRUE(waitFor([&] { return idle(b) && fake_.files("sync").count("docs/new.txt"); }));
    notify();
    ASSERT_TRUE(waitFor([&] { return settled(a, b) && localFiles(a_).count("docs/new.txt"); }));

    // A cloud change comes down on both.
    fake_.putFile("sync/two.txt", "two, changed", (uint64_t)(kTwoWayT0 + 100) * 1000000);
    notify();
    ASSERT_TRUE(waitFor([&] { return settled(a, b) && localFiles(a_)["two.txt"] == "two, changed"; }));

    // A cloud delete removes the unchanged local copies.
    fake_.remove("sync/docs/one.txt");
    notify();
    ASSERT_TRUE(waitFor([&] { return settled(a, b) && !localFiles(b_).count("docs/one.txt"); }));
    EXPECT_FALSE(localFiles(a_).count("docs/one.txt"));

    // A local delete goes up and removes the other device's copy.
    ASSERT_EQ(0, unlink((a_ + "/docs/new.txt").c_str()));
    mgr_->ReportLocalChange(a, a_);
    ASSERT_TRUE(waitFor([&] { return idle(a) && !fake_.files("sync").count("docs/new.txt"); }));
    notify();
    ASSERT_TRUE(waitFor([&] { return settled(a, b) && !localFiles(b_).count("docs/new.txt"); }));
}

TEST_F(TwoWayTest, AnEditInConflictIsKeptAsAConflictCopyAndUploaded) {
    writeFile(a_, "f.txt", "base", kTwoWayT0);
    SyncConfigHandle a = add(a_);
    ASSERT_TRUE(waitFor([&] { return idle(a) && same(a_) && fake_.files("sync").size() == 1; }));
    // Both sides change the file: the local edit and another device's new revision.
    writeFile(a_, "f.txt", "local edit", kTwoWayT0 + 50);
    fake_.putFile("sync/f.txt", "cloud edit", (uint64_t)(kTwoWayT0 + 60) * 1000000);
    mgr_->ReportLocalChange(a, a_);
    notify();
    ASSERT_TRUE(waitFor([&] { return idle(a) && same(a_) && fake_.files("sync").size() == 2; }));
    auto files = localFiles(a_);
    EXPECT_EQ("cloud edit", files["f.txt"]);
    std::string copy;
    for (const auto& f : files)
        if (f.first.rfind("f (conflict ", 0) == 0 && f.first.size() > 4 &&
            f.first.compare(f.first.size() - 4, 4, ".txt") == 0)
            copy = f.first;
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ("local edit", files[copy]);
}

TEST_F(TwoWayTest, AFileDeletedInTheCloudDuringItsUploadIsPostedAgainAsRevisionOne) {
    writeFile(a_, "keep.txt", "v1", kTwoWayT0);
    SyncConfigHandle a = add(a_);
    ASSERT_TRUE(waitFor([&] { return idle(a) && same(a_) && fake_.files("sync").size() == 1; }));
    fake_.clearCalls();
    writeFile(a_, "keep.txt", "v2", kTwoWayT0 + 30);
    fake_.remove("sync/keep.txt");  // before the metadata post reaches the cloud
    mgr_->ReportLocalChange(a, a_);
    ASSERT_TRUE(waitFor([&] { return idle(a) && fake_.files("sync")["keep.txt"] == "v2"; }));
    auto posts = fake_.calls(FakeVcs::kPostMetadata);
    ASSERT_EQ(2u, posts.size());
    EXPECT_TRUE(posts[0].hasCompId);
    EXPECT_EQ(2u, posts[0].revision);
    EXPECT_FALSE(posts[1].hasCompId);
    EXPECT_EQ(1u, posts[1].revision);
    notify();
    ASSERT_TRUE(waitFor([&] { return idle(a) && same(a_); }));
    EXPECT_EQ("v2", zqe_test::ReadFile(a_ + "/keep.txt"));
}

TEST_F(TwoWayTest, ARecreatedCloudRootIsNoDeleteOfEverything) {
    writeFile(a_, "x/1", "1", kTwoWayT0);
    writeFile(a_, "2", "2", kTwoWayT0);
    SyncConfigHandle a = add(a_);
    ASSERT_TRUE(waitFor([&] { return idle(a) && same(a_) && fake_.files("sync").size() == 2; }));
    fake_.recreateFolder("sync");
    fake_.putFile("sync/other", "from another device");
    notify();
    ASSERT_TRUE(waitFor([&] { return idle(a) && same(a_) && fake_.files("sync").size() == 3; }));
    EXPECT_EQ("1", zqe_test::ReadFile(a_ + "/x/1"));
    EXPECT_EQ("from another device", zqe_test::ReadFile(a_ + "/other"));
}

TEST_F(TwoWayTest, CloudNamesThatAreNoLocalNamesNeverReachTheFolder) {
    fake_.putFile("sync/ok.txt", "ok");
    fake_.putFile("sync/bad|name", "x");
    fake_.putFile("sync/.sync_temp/evil", "x");
    SyncConfigHandle a = add(a_);
    ASSERT_TRUE(waitFor([&] { return idle(a) && localFiles(a_).count("ok.txt"); }));
    EXPECT_EQ(1u, localFiles(a_).size());
    EXPECT_TRUE(fake_.files("sync").count("bad|name"));
}

std::atomic<int> s_calls{0};
int failAfterTwo(VPLFS_dir__t* dir, VPLFS_dirent_t* entry) {
    if (s_calls++ >= 2) return VPL_ERR_IO;
    return VPLFS_Readdir(dir, entry);
}

TEST_F(TwoWayTest, ADirectoryReadErrorQueuesNoCloudDeletes) {
    for (int i = 0; i < 5; i++) writeFile(a_, "f" + std::to_string(i), "x", kTwoWayT0);
    SyncConfigHandle a = add(a_);
    ASSERT_TRUE(waitFor([&] { return idle(a) && fake_.files("sync").size() == 5; }));
    fake_.clearCalls();
    s_calls = 0;
    SyncConfig_SetReaddir(failAfterTwo);
    mgr_->ReportLocalChange(a, a_);
    ASSERT_TRUE(waitFor([&] { return s_calls > 2 && idle(a); }));
    SyncConfig_SetReaddir(nullptr);
    EXPECT_TRUE(fake_.calls(FakeVcs::kDeleteFile).empty());
    EXPECT_EQ(5u, fake_.files("sync").size());
}

}  // namespace
