// Replies the storage service should never send, met by the two modes that bring cloud
// changes down (two-way and one-way download): a listing of the wrong shape deletes
// nothing and is read again later; a folder whose listing fails holds up no other
// folder; a body of another length than the listed revision is never placed; the
// storage client's left-over temporary files are removed at the next pass.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake_vcs.h"
#include "sync_engine_fixture.h"

using sync_test::EventLog;
using sync_test::localFiles;
using sync_test::waitFor;
using zqe_test::FakeVcs;

namespace {

const uint64_t kUser = 61;
const uint64_t kDataset = 62;

class CloudReplyFaultsTest : public sync_test::ManagerTest<::testing::TestWithParam<SyncType>> {
protected:
    void TearDown() override {
        if (h_) mgr_->SyncConfig_Remove(h_);
        ManagerTest::TearDown();
    }
    void start() {
        ASSERT_EQ(0, mgr_->SyncConfig_Add(h_, kUser, VcsDataset(kDataset, VcsCategory::metadata()), GetParam(),
                                          SyncPolicy(), local_, "sync", access_, nullptr, false, EventLog::callback,
                                          &events_));
        ASSERT_EQ(0, mgr_->SyncConfig_Enable(h_));
    }
    bool idle() {
        SyncConfigStatus s;
        bool e = false, w = false;
        mgr_->SyncConfig_GetStatus(h_, s, e, w);
        return s == SYNC_CONFIG_STATUS_DONE && !w && !e;
    }
    bool mirrors() { return idle() && localFiles(local_) == fake_.files("sync"); }
    void notify() {
        vplex::syncagent::notifier::DatasetContentUpdate n;
        n.set_recipient_uid(kUser);
        n.set_dataset_id(kDataset);
        mgr_->ReportRemoteChange(n);
    }
    ino_t inode(const std::string& rel) {
        struct stat st {};
        stat((local_ + "/" + rel).c_str(), &st);
        return st.st_ino;
    }

    zqe_test::TempDir dir_{"replies"};
    std::string local_ = dir_.sub("local");
    SyncConfigHandle h_ = nullptr;
    EventLog events_;
};

// Each reply stands for the folder's listing once; the one after it is the true one. The
// synced files stay where they are (same inode, no delete event) and the folder's new
// file arrives when the listing is read again.
TEST_P(CloudReplyFaultsTest, AListingOfTheWrongShapeDeletesNothingAndIsReadAgain) {
    const char* const replies[] = {
        R"({"numOfFiles":2,"currentDirVersion":999,"fileList":"a.txt"})",
        R"({"numOfFiles":2,"currentDirVersion":999,"fileList":{"name":"a.txt","type":"file"}})",
        R"({"numOfFiles":0,"currentDirVersion":999,"fileList":"a.txt"})",
        R"({"numOfFiles":2,"currentDirVersion":999,"fileList":[{"type":"file"},{"name":"b.txt","type":"file"}]})",
        R"({"numOfFiles":2,"currentDirVersion":999,"fileList":[]})",
        (R"({"currentDirVersion":999,"fileList":[{"name":"a.txt","type":"file","compId":5,)"
         R"("latestRevision":{"revision":1,"size":1}}]})"),
        // Entries that cannot be read, and a count that is no number.
        R"({"numOfFiles":"2","currentDirVersion":999999,"fileList":[1,2,"three"]})",
        // One entry read, one that cannot be: the second is not known to be gone.
        (R"({"numOfFiles":2,"currentDirVersion":999,"fileList":[{"name":"a.txt","type":"file","compId":5,)"
         R"("latestRevision":{"revision":1,"size":1}},7]})"),
        (R"({"numOfFiles":2,"currentDirVersion":999,"fileList":[{"name":"a.txt","type":"file","compId":5,)"
         R"("latestRevision":{"revision":1,"size":1}},{"name":"b.txt","type":"folder","compId":6}]})"),
        // An entry without its component id or revision.
        (R"({"numOfFiles":2,"currentDirVersion":999,"fileList":[{"name":"a.txt","type":"file","compId":5,)"
         R"("latestRevision":{"revision":1,"size":1}},{"name":"b.txt","type":"file"}]})"),
        // A count above the entries the only page holds.
        (R"({"numOfFiles":2,"currentDirVersion":999,"fileList":[{"name":"a.txt","type":"file","compId":5,)"
         R"("latestRevision":{"revision":1,"size":1}}]})"),
    };
    fake_.putFile("sync/a.txt", "A");
    fake_.putFile("sync/b.txt", "BB");
    start();
    ASSERT_TRUE(waitFor([&] { return mirrors(); }));
    const ino_t a = inode("a.txt"), b = inode("b.txt");
    int n = 0;
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        fake_.scriptListing("sync", reply);
        const std::string added = "new" + std::to_string(n++) + ".txt";
        fake_.putFile("sync/" + added, "new");
        notify();
        ASSERT_TRUE(waitFor([&] { return mirrors() && localFiles(local_).count(added); }));
        EXPECT_EQ(a, inode("a.txt"));
        EXPECT_EQ(b, inode("b.txt"));
        EXPECT_EQ(0, events_.fileEvents(true));
    }
}

// A folder whose listing keeps failing is skipped; the folders listed after it still
// come down, and nothing of the failing folder is deleted.
TEST_P(CloudReplyFaultsTest, AFolderWhoseListingFailsHoldsUpNoOtherFolder) {
    fake_.putFile("sync/d1/x.txt", "x");
    fake_.putFile("sync/d2/y.txt", "y");
    start();
    ASSERT_TRUE(waitFor([&] { return mirrors(); }));
    fake_.scriptListing("sync/d1", "not a reply", 1000000);
    fake_.putFile("sync/d1/x2.txt", "x2");
    fake_.putFile("sync/d2/y2.txt", "y2");
    notify();
    ASSERT_TRUE(waitFor([&] { return localFiles(local_).count("d2/y2.txt") == 1; }));
    // The failing folder is tried again at each retry, never taken as empty.
    size_t listed = fake_.calls(FakeVcs::kReadFolder).size();
    ASSERT_TRUE(waitFor([&] { return fake_.calls(FakeVcs::kReadFolder).size() > listed + 2; }));
    auto files = localFiles(local_);
    EXPECT_EQ("x", files["d1/x.txt"]);
    EXPECT_EQ(0u, files.count("d1/x2.txt"));
    EXPECT_EQ(0, events_.fileEvents(true));
}

// A body shorter or longer than the listed revision is not placed; the next attempt
// fetches the true one. The file on disk is only ever a listed revision.
TEST_P(CloudReplyFaultsTest, ABodyOfAnotherLengthIsNeverPlacedAndFetchedAgain) {
    for (const std::string& body : {std::string("AA"), std::string("AAAAAAAA")}) {
        SCOPED_TRACE(body);
        const std::string rel = "f" + std::to_string(body.size()) + ".txt";
        fake_.putFile("sync/" + rel, "AAAA");
        fake_.replaceNextDownload("sync/" + rel, body);
        if (!h_)
            start();
        else
            notify();
        ASSERT_TRUE(waitFor([&] { return mirrors() && localFiles(local_).count(rel); }));
        EXPECT_EQ("AAAA", localFiles(local_)[rel]);
        EXPECT_FALSE(events_.hasFileEvent(rel, true));
    }
    EXPECT_GE(fake_.calls(FakeVcs::kS3Get).size(), 4u);
}

// A download killed inside the storage client leaves its temporary ".tmp-*" file in
// .sync_temp; the next pass removes it and nothing else there.
TEST_P(CloudReplyFaultsTest, LeftOverClientTemporaryFilesAreRemovedAtTheNextPass) {
    ASSERT_EQ(0, mkdir(local_.c_str(), 0755));
    ASSERT_EQ(0, mkdir((local_ + "/.sync_temp").c_str(), 0755));
    zqe_test::WriteFile(local_ + "/.sync_temp/.tmp-abcdefghijkl", "half a body");
    zqe_test::WriteFile(local_ + "/.sync_temp/kept", "not ours to remove");
    fake_.putFile("sync/a.txt", "A");
    start();
    ASSERT_TRUE(waitFor([&] { return mirrors(); }));
    struct stat st;
    EXPECT_NE(0, stat((local_ + "/.sync_temp/.tmp-abcdefghijkl").c_str(), &st));
    EXPECT_EQ("not ours to remove", zqe_test::ReadFile(local_ + "/.sync_temp/kept"));
}

INSTANTIATE_TEST_SUITE_P(DownModes, CloudReplyFaultsTest,
                         ::testing::Values(SYNC_TYPE_TWO_WAY, SYNC_TYPE_ONE_WAY_DOWNLOAD),
                         [](const ::testing::TestParamInfo<SyncType>& p) {
                             return p.param == SYNC_TYPE_TWO_WAY ? std::string("TwoWay") : std::string("OneWayDown");
                         });

}  // namespace
