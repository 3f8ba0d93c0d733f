// Two-way sync between two configurations on two local folders (two devices) over one
// folder of the in-memory cloud.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ccd_error.h"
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
    void remove(SyncConfigHandle h) {
        EXPECT_EQ(0, mgr_->SyncConfig_Remove(h));
        handles_.erase(std::find(handles_.begin(), handles_.end(), h));
    }
    std::unique_ptr<SyncConfigDb> openDb(const std::string& local) {
        auto db = std::make_unique<SyncConfigDb>(local + "/.sync_temp", 0, kTwoWayUser, kTwoWayDataset, "1");
        EXPECT_EQ(0, db->openDbReadOnly());
        return db;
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

// Cloud changes met by a full disk on this device: whether the database could not record
// the folder to scan, the file to fetch or the failed fetch, the files here stay as they
// were, the configuration shows an error rather than being done, and once space is back
// the changes come down with no notification, with no revision or conflict copy of its own.
TEST_F(TwoWayTest, ChangesMetByAFullDiskComeDownOnceSpaceIsBackWithoutANotification) {
    const std::string two(100000, 't'), twoChanged(200000, 'x'), three(300000, 'y');
    writeFile(a_, "docs/one.txt", "one", kTwoWayT0);
    writeFile(a_, "two.txt", two, kTwoWayT0);
    SyncConfigHandle a = add(a_);
    ASSERT_TRUE(waitFor([&] { return idle(a) && same(a_) && fake_.files("sync").size() == 2; }));
    for (const size_t leave : {size_t{0}, size_t{20000}, size_t{250000}}) {
        SCOPED_TRACE("bytes left free: " + std::to_string(leave));
        std::string why;
        auto disk = zqe_test::SmallDisk::Mount(8 << 20, &why);
        if (!disk) GTEST_SKIP() << why;
        const std::string b = disk->root() + "/b";
        fake_.putFile("sync/two.txt", two, (uint64_t)kTwoWayT0 * 1000000);
        fake_.remove("sync/three.bin");
        SyncConfigHandle hb = add(b);
        ASSERT_TRUE(waitFor([&] { return idle(hb) && same(b); }));
        uint64_t compId = 0, revision = 0;
        ASSERT_TRUE(fake_.revisionOf("sync/two.txt", compId, revision));

        ASSERT_TRUE(disk->Fill(leave));
        fake_.putFile("sync/two.txt", twoChanged, (uint64_t)(kTwoWayT0 + 100) * 1000000);
        fake_.putFile("sync/three.bin", three, (uint64_t)(kTwoWayT0 + 100) * 1000000);
        notify();
        EXPECT_TRUE(waitFor([&] { return sync_test::showsError(mgr_, hb); }));
        std::map<std::string, std::string> meanwhile = localFiles(b);
        EXPECT_EQ(meanwhile["docs/one.txt"], "one");
        EXPECT_TRUE(meanwhile["two.txt"] == two || meanwhile["two.txt"] == twoChanged);
        EXPECT_TRUE(!meanwhile.count("three.bin") || meanwhile["three.bin"] == three);

        disk->Free();
        EXPECT_TRUE(waitFor([&] { return idle(hb) && same(b); }));
        EXPECT_EQ(localFiles(b).size(), 3u);
        uint64_t compIdAfter = 0, revisionAfter = 0;
        ASSERT_TRUE(fake_.revisionOf("sync/two.txt", compIdAfter, revisionAfter));
        EXPECT_EQ(revisionAfter, revision + 1);
        remove(hb);
    }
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

// A file synced under a name that is no longer a valid entry (one that is not UTF-8,
// recorded by an earlier version) is never taken as deleted: its cloud copy stays, and so
// does the local file.
TEST_F(TwoWayTest, ASyncedEntryWhoseNameIsNoLongerValidIsNoDelete) {
    writeFile(a_, "ok.txt", "ok", kTwoWayT0);
    SyncConfigHandle a = add(a_);
    ASSERT_TRUE(waitFor([&] { return idle(a) && same(a_); }));
    remove(a);

    const std::string name = "caf\xe9.txt";
    writeFile(a_, name, "latin-1", kTwoWayT0);
    fake_.putFile("sync/" + name, "latin-1", static_cast<uint64_t>(kTwoWayT0) * 1000000);
    uint64_t compId = 0, revision = 0;
    ASSERT_TRUE(fake_.revisionOf("sync/" + name, compId, revision));
    {
        SyncConfigDb db(a_ + "/.sync_temp", 0, kTwoWayUser, kTwoWayDataset, "1");
        ASSERT_EQ(0, db.openDb());
        SCRow_syncHistoryTree row;
        row.name = name;
        row.comp_id_exists = true;
        row.comp_id = compId;
        row.revision_exists = true;
        row.revision = revision;
        row.local_mtime_exists = true;
        row.local_mtime = static_cast<uint64_t>(kTwoWayT0) * 1000000;
        row.is_on_qxs = true;
        ASSERT_EQ(0, db.syncHistoryTree_add(row));
    }
    fake_.clearCalls();
    a = add(a_);
    ASSERT_TRUE(waitFor([&] { return idle(a) && !fake_.calls(FakeVcs::kReadFolder).empty(); }));
    EXPECT_TRUE(fake_.calls(FakeVcs::kDeleteFile).empty());
    EXPECT_TRUE(fake_.files("sync").count(name));
    EXPECT_EQ("latin-1", localFiles(a_)[name]);
}

// A run that stops after counting a failed upload, download or placing, before its error
// pass, leaves the counted rows for the next start. The downloads' folder is unchanged in
// the cloud, so the next start's listing passes it by and no new decision replaces their
// rows: the next start retries them by itself.
TEST_F(TwoWayTest, RowsCountedFailedBeforeAStopAreRetriedAtTheNextStart) {
    fake_.putFile("sync/album/one.txt", "1");
    fake_.putFile("sync/album/p.jpg", "picture");
    fake_.putFile("sync/album/two.txt", "2");
    writeFile(a_, "up.txt", "local", kTwoWayT0);
    // The first run's error pass would come only after an hour.
    sync_test::setQuickTiming(3600000000);
    // up.txt gets no storage address for its upload, one.txt none for its download (three
    // transient failures count one); p.jpg and two.txt are fetched but cannot be placed: a
    // file stands where their folder was.
    fake_.failNext(FakeVcs::kAccessInfoPut, CCD_ERROR_VCS_TRANSIENT, 3);
    fake_.failNext(FakeVcs::kAccessInfoGet, CCD_ERROR_VCS_TRANSIENT, 3);
    fake_.holdCalls(FakeVcs::kS3Get, true);
    SyncConfigHandle h = add(a_);
    ASSERT_TRUE(waitFor([&] { return fake_.heldCalls() == 1; }));
    ASSERT_EQ(0, rmdir((a_ + "/album").c_str()));
    ASSERT_TRUE(zqe_test::WriteFile(a_ + "/album", "in the way"));
    fake_.holdCalls(FakeVcs::kS3Get, false);
    struct Counted {
        std::vector<std::string> uploads, downloads, placings;
    };
    auto counted = [&] {
        Counted c;
        auto db = openDb(a_);
        c.uploads = sync_test::countedUploads(*db);
        uint64_t maxId = 0, after = 0;
        SCRow_downloadChangeLog down;
        if (db->downloadChangeLog_getMaxRowId(maxId) == 0) {
            for (after = 0; db->downloadChangeLog_getErrDownloadAfterRowId(after, maxId, down) == 0; after = down.row_id)
                c.downloads.push_back(down.name + ":" + std::to_string(down.download_err_count));
            for (after = 0; db->downloadChangeLog_getErrCopybackAfterRowId(after, maxId, down) == 0; after = down.row_id)
                c.placings.push_back(down.name + ":" + std::to_string(down.copyback_err_count) +
                                     (down.download_succeeded ? ":fetched" : ""));
        }
        return c;
    };
    Counted first;
    ASSERT_TRUE(waitFor([&] {
        first = counted();
        return idle(h) && first.uploads.size() == 1 && first.downloads.size() == 1 && first.placings.size() == 2;
    }));
    remove(h);
    EXPECT_EQ(std::vector<std::string>{"up.txt:1"}, first.uploads);
    EXPECT_EQ(std::vector<std::string>{"one.txt:1"}, first.downloads);
    EXPECT_EQ((std::vector<std::string>{"p.jpg:1:fetched", "two.txt:1:fetched"}), first.placings);
    EXPECT_EQ(2u, fake_.calls(FakeVcs::kS3Get).size());
    EXPECT_FALSE(fake_.files("sync").count("up.txt"));
    ASSERT_EQ(0, unlink((a_ + "/album").c_str()));
    ASSERT_EQ(0, mkdir((a_ + "/album").c_str(), 0755));

    sync_test::setQuickTiming(300000);
    h = add(a_);
    // The status reads idle during an error pass too: the rows' going is what tells the
    // retries done.
    Counted left;
    ASSERT_TRUE(waitFor(
        [&] {
            left = counted();
            return idle(h) && same(a_) && fake_.files("sync").size() == 4 && left.uploads.empty() &&
                   left.downloads.empty() && left.placings.empty();
        },
        std::chrono::milliseconds(20000)))
        << "local files: " << localFiles(a_).size() << ", cloud files: " << fake_.files("sync").size()
        << ", counted rows: " << left.uploads.size() + left.downloads.size() + left.placings.size();
    EXPECT_EQ("picture", zqe_test::ReadFile(a_ + "/album/p.jpg"));
    EXPECT_EQ("local", fake_.files("sync")["up.txt"]);
    // p.jpg and two.txt were placed from the bodies the first run kept; only one.txt was
    // fetched again.
    EXPECT_EQ(3u, fake_.calls(FakeVcs::kS3Get).size());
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
