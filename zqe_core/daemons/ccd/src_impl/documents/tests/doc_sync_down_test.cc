// Document sync-down: documents changed on another device are read from the change
// list, downloaded and put at their local path under the documents folder, then
// reported by a sync-back event; a hostile change list cannot place files outside the
// folder; the engine's start, stop and purge.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "DocSyncDown.hpp"
#include "ccd_config.hpp"
#include "ccd_storage.hpp"
#include "doc_cloud_util.h"
#include "doc_sync_down_jobs.hpp"
#include "doc_test_util.h"
#include "https_server.h"
#include "test_ca.h"

namespace {

using namespace doc_test;
using json = nlohmann::ordered_json;

class DocSyncDownTest : public zqe_cloud_test::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
        phone_ = SignIn("kim", "pw");
        tablet_ = SignIn("kim", "pw");
        Link(phone_, "phone");
        Link(tablet_, "tablet");
        dataset_ = AddCloudDocDataset(vsds_, Session(phone_), phone_.userId);
        ASSERT_NE(dataset_, 0u);
        SignInAs(daemon_, phone_, dataset_, cloud_->ClusterHost(1), cloud_->Ports().vcs);
        daemon_.docsFolder = dir_.sub("docs") + "/";
        CCDStorage_Init(dir_.sub("app").c_str());
        work_ = std::string(CCDStorage_GetRoot()) + "/dtarnwell/";
        __ccdConfig.syncDownRetryInterval = 900;
    }
    void TearDown() override {
        daemon_.threadEnd.Release();
        DocSyncDown_Stop(false);
        EXPECT_TRUE(DocSyncDown_WaitDestroyed(20000));
        CloudTest::TearDown();
    }

    FakeDocDaemon daemon_;
    InstallServices install_{&daemon_};
    DocEvents events_;
    zqe_cloud_test::Device phone_, tablet_;
    uint64_t dataset_ = 0;
    std::string work_;
    // A test's small disk under the storage root: it goes after TearDown, which stops the
    // engine there.
    std::unique_ptr<zqe_test::SmallDisk> disk_;
};

// The wait for the engine's end returns only once its dispatcher thread has ended, its
// exit included: the engine is mostly destroyed on that thread, which still runs after
// that, and a process that exits under it has it touch freed state.
TEST_F(DocSyncDownTest, TheEngineIsGoneOnlyOnceItsDispatcherThreadHasEnded) {
    daemon_.threadEnd.Arm();
    ASSERT_EQ(DocSyncDown_Start(phone_.userId), 0);
    ASSERT_EQ(DocSyncDown_NotifyDatasetContentChange(dataset_, true), 0);
    ASSERT_TRUE(WaitFor([&] { return daemon_.threadEnd.Caught() != 0; }));
    ASSERT_EQ(DocSyncDown_Stop(false), 0);
    ASSERT_TRUE(daemon_.threadEnd.WaitHeld(std::chrono::seconds(20)));  // it let go of the engine
    const zqe_test::HeldEndWait w =
        zqe_test::WaitAcrossAHeldEnd(daemon_.threadEnd, [] { return DocSyncDown_WaitDestroyed(20000); });
    EXPECT_FALSE(w.returnedWhileHeld) << "the wait returned while the dispatcher thread still ran";
    EXPECT_FALSE(w.threadEndedWhileHeld);
    EXPECT_TRUE(w.answer);
    EXPECT_TRUE(w.threadEndedAfter);
}

TEST_F(DocSyncDownTest, ChangedDocumentsArriveAtTheirLocalPathsThenTheSyncBackIsPosted) {
    const std::string a(150000, 'a'), b = "second document";
    json commitA;
    ASSERT_EQ(Upload(tablet_, cloud_->Ports().vcs, dataset_, "notes/a.txt", a, &commitA), 0);
    ASSERT_EQ(Upload(tablet_, cloud_->Ports().vcs, dataset_, "notes/deep/b.txt", b), 0);
    ASSERT_EQ(DocSyncDown_Start(phone_.userId), 0);
    EXPECT_EQ(DocSyncDown_Start(phone_.userId), CCD_ERROR_ALREADY_INIT);
    ASSERT_EQ(DocSyncDown_NotifyDatasetContentChange(dataset_, false), 0);
    ASSERT_TRUE(WaitFor([&] { return events_.SyncBacks().size() == 2; }));
    EXPECT_EQ(zqe_test::ReadFile(daemon_.docsFolder + "notes/a.txt"), a);
    EXPECT_EQ(zqe_test::ReadFile(daemon_.docsFolder + "notes/deep/b.txt"), b);
    std::map<std::string, ccd::EventSyncBackCompletion> backs;
    for (const auto& e : events_.SyncBacks()) backs[e.component_name()] = e;
    const ccd::EventSyncBackCompletion& ea = backs["notes/a.txt"];
    EXPECT_EQ(ea.user_id(), phone_.userId);
    EXPECT_EQ(ea.dataset_id(), dataset_);
    EXPECT_EQ(ea.component_id(), commitA["compId"].get<uint64_t>());
    EXPECT_EQ(ea.revision(), 1u);
    EXPECT_EQ(ea.local_path(), daemon_.docsFolder + "notes/a.txt");
    EXPECT_EQ(QueryInt(work_ + "db", "SELECT COUNT(*) FROM sd_job"), 0);
    EXPECT_GT(QueryInt(work_ + "db", "SELECT version FROM sd_version WHERE did=" + std::to_string(dataset_)), 0);
    EXPECT_TRUE(Listing(work_ + "tmp").empty());

    // A new revision replaces the local file.
    ASSERT_EQ(Upload(tablet_, cloud_->Ports().vcs, dataset_, "notes/a.txt", "changed"), 0);
    ASSERT_EQ(DocSyncDown_NotifyDatasetContentChange(dataset_, false), 0);
    ASSERT_TRUE(WaitFor([&] { return events_.SyncBacks().size() == 3; }));
    EXPECT_EQ(zqe_test::ReadFile(daemon_.docsFolder + "notes/a.txt"), "changed");
    EXPECT_EQ(events_.SyncBacks()[2].revision(), 2u);
}

TEST_F(DocSyncDownTest, WithoutConnectionNothingIsReadUnlessSyncOnce) {
    daemon_.set([](FakeDocDaemon& d) { d.connected = false; });
    ASSERT_EQ(Upload(tablet_, cloud_->Ports().vcs, dataset_, "n/x.txt", "x"), 0);
    ASSERT_EQ(DocSyncDown_Start(phone_.userId), 0);
    ASSERT_EQ(DocSyncDown_NotifyDatasetContentChange(dataset_, false), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(QueryInt(work_ + "db", "SELECT COUNT(*) FROM sd_version"), 0);
    ASSERT_EQ(DocSyncDown_NotifyDatasetContentChange(dataset_, true), 0);
    ASSERT_TRUE(WaitFor([&] { return events_.SyncBacks().size() == 1; }));
    EXPECT_EQ(zqe_test::ReadFile(daemon_.docsFolder + "n/x.txt"), "x");
}

TEST_F(DocSyncDownTest, StopWithPurgeForgetsJobsAndVersions) {
    EXPECT_EQ(DocSyncDown_Stop(false), CCD_ERROR_NOT_INIT);
    EXPECT_EQ(DocSyncDown_NotifyDatasetContentChange(dataset_, false), CCD_ERROR_NOT_INIT);
    ASSERT_EQ(Upload(tablet_, cloud_->Ports().vcs, dataset_, "n/x.txt", "x"), 0);
    ASSERT_EQ(DocSyncDown_Start(phone_.userId), 0);
    ASSERT_EQ(DocSyncDown_NotifyDatasetContentChange(dataset_, false), 0);
    ASSERT_TRUE(WaitFor([&] { return events_.SyncBacks().size() == 1; }));
    ASSERT_EQ(DocSyncDown_Stop(true), 0);
    ASSERT_TRUE(DocSyncDown_WaitDestroyed(20000));
    EXPECT_EQ(QueryInt(work_ + "db", "SELECT COUNT(*) FROM sd_version"), 0);
    // The next check reads the change list from the start again.
    ASSERT_EQ(::unlink((daemon_.docsFolder + "n/x.txt").c_str()), 0);
    ASSERT_EQ(DocSyncDown_Start(phone_.userId), 0);
    ASSERT_EQ(DocSyncDown_NotifyDatasetContentChange(dataset_, false), 0);
    ASSERT_TRUE(WaitFor([&] { return events_.SyncBacks().size() == 2; }));
    EXPECT_EQ(zqe_test::ReadFile(daemon_.docsFolder + "n/x.txt"), "x");
}

TEST_F(DocSyncDownTest, AJobFinishedButNotRemovedWhenTheDaemonStoppedIsRemovedAtTheNextStart) {
    // What a stop between the copyback's done stamp and the job's removal leaves: a job
    // no pass would pick up, so the store would never empty.
    {
        DocSyncDownJobs jobs(work_);
        ASSERT_EQ(jobs.check(), 0);
        uint64_t done = 0, open = 0;
        ASSERT_EQ(jobs.addJob(dataset_, "n/done.txt", 11, daemon_.docsFolder + "n/done.txt", done), 0);
        ASSERT_EQ(jobs.setJobDoneDownloadTime(done), 0);
        ASSERT_EQ(jobs.setJobDoneCopybackTime(done), 0);
        ASSERT_EQ(jobs.addJob(dataset_, "n/open.txt", 12, daemon_.docsFolder + "n/open.txt", open), 0);
    }
    ASSERT_EQ(DocSyncDown_Start(phone_.userId), 0);
    EXPECT_EQ(QueryInt(work_ + "db", "SELECT COUNT(*) FROM sd_job WHERE docname='n/done.txt'"), 0);
    // A job still to do stays.
    EXPECT_EQ(QueryInt(work_ + "db", "SELECT COUNT(*) FROM sd_job WHERE docname='n/open.txt'"), 1);
}

// What a stop between a replaced job's row and its download's removal leaves: a download
// no job names, which no later pass would delete. The start deletes it before any job
// runs; the download of a job still there, the request queue's copies beside them and
// anything else stay.
TEST_F(DocSyncDownTest, AtTheStartDownloadsNoJobOwnsGoAndEverythingElseStays) {
    daemon_.set([](FakeDocDaemon& d) { d.connected = false; });
    const std::string tmp = work_ + "tmp/";
    uint64_t live = 0;
    {
        DocSyncDownJobs jobs(work_);
        ASSERT_EQ(jobs.check(), 0);
        ASSERT_EQ(jobs.addJob(dataset_, "n/live.txt", 21, daemon_.docsFolder + "n/live.txt", live), 0);
        ASSERT_EQ(jobs.setJobDownloadPath(live, "tmp/sd_" + std::to_string(live)), 0);
    }
    std::filesystem::create_directories(tmp);
    const std::string owned = "sd_" + std::to_string(live), stray = "sd_" + std::to_string(live + 1000);
    for (const std::string& name : {owned, stray, std::string("7_file"), std::string("7_thumb"), std::string("sd_9.part")})
        ASSERT_TRUE(zqe_test::WriteFile(tmp + name, name));
    ASSERT_TRUE(zqe_test::WriteFile(work_ + stray, "beside the folder"));

    ASSERT_EQ(DocSyncDown_Start(phone_.userId), 0);
    std::vector<std::string> kept{"7_file", "7_thumb", owned, "sd_9.part"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Listing(tmp), kept);
    EXPECT_EQ(zqe_test::ReadFile(tmp + owned), owned);
    EXPECT_EQ(zqe_test::ReadFile(work_ + stray), "beside the folder");
    EXPECT_EQ(QueryInt(work_ + "db", "SELECT COUNT(*) FROM sd_job"), 1);
}

// A document changed in the cloud while this device's disk is full: the copy it has
// stays whole; the changes the job store could not take are read again at the next
// retry pass, with no notification; the new revision arrives once space is back.
TEST_F(DocSyncDownTest, AChangeReadOnAFullDiskKeepsTheOldCopyAndArrivesOnceSpaceIsBack) {
    const std::string first(200000, 'a'), second(300000, 'b');
    std::string why;
    disk_ = zqe_test::SmallDisk::Mount(8 << 20, &why);
    if (!disk_) GTEST_SKIP() << why;
    CCDStorage_Init((disk_->root() + "/app").c_str());
    work_ = std::string(CCDStorage_GetRoot()) + "/dtarnwell/";
    daemon_.docsFolder = disk_->root() + "/docs/";
    const std::string local = daemon_.docsFolder + "notes/a.txt";
    __ccdConfig.syncDownRetryInterval = 1;
    // Marks the change-list reads (a delay of 1 ms each) so that the test can count them.
    cloud_->InjectFault(zqe_cloud::Fault::Delay("vcs", "datasetchanges", 1, 1000));
    ASSERT_EQ(Upload(tablet_, cloud_->Ports().vcs, dataset_, "notes/a.txt", first), 0);
    ASSERT_EQ(DocSyncDown_Start(phone_.userId), 0);
    ASSERT_EQ(DocSyncDown_NotifyDatasetContentChange(dataset_, false), 0);
    ASSERT_TRUE(WaitFor([&] { return events_.SyncBacks().size() == 1; }));
    ASSERT_EQ(zqe_test::ReadFile(local), first);

    ASSERT_EQ(Upload(tablet_, cloud_->Ports().vcs, dataset_, "notes/a.txt", second), 0);
    ASSERT_TRUE(disk_->Fill(0));
    const int reads = cloud_->FaultsTaken("vcs", "datasetchanges");
    ASSERT_EQ(DocSyncDown_NotifyDatasetContentChange(dataset_, false), 0);
    // A second read means the first one was done with on the full disk.
    ASSERT_TRUE(WaitFor([&] { return cloud_->FaultsTaken("vcs", "datasetchanges") >= reads + 2; }));
    EXPECT_EQ(zqe_test::ReadFile(local), first);
    disk_->Free();
    EXPECT_TRUE(WaitFor([&] { return events_.SyncBacks().size() == 2; }));
    EXPECT_EQ(zqe_test::ReadFile(local), second);
    EXPECT_TRUE(WaitFor([&] { return QueryInt(work_ + "db", "SELECT COUNT(*) FROM sd_job") == 0; }));
    EXPECT_TRUE(Listing(work_ + "tmp").empty());
    ASSERT_EQ(DocSyncDown_Stop(false), 0);
    ASSERT_TRUE(DocSyncDown_WaitDestroyed(20000));
}

// A change list the cloud did not give (an error status, a connection closed without an
// answer or cut short, an answer that does not parse) is asked for again at the next
// retry pass: no notice may come until the dataset changes again, so without that the
// document would not arrive.
TEST_F(DocSyncDownTest, AChangeListThatCouldNotBeReadIsReadAgainAtTheNextRetryPass) {
    ASSERT_EQ(Upload(tablet_, cloud_->Ports().vcs, dataset_, "notes/a.txt", "the document"), 0);
    const std::string local = daemon_.docsFolder + "notes/a.txt";
    __ccdConfig.syncDownRetryInterval = 1;
    for (const auto& [what, fault] : zqe_cloud_test::ReadFaults("datasetchanges")) {
        SCOPED_TRACE(what);
        ::unlink(local.c_str());
        const int taken = cloud_->FaultsTaken("vcs", "datasetchanges");
        cloud_->InjectFault(fault);
        ASSERT_EQ(DocSyncDown_Start(phone_.userId), 0);
        ASSERT_EQ(DocSyncDown_NotifyDatasetContentChange(dataset_, false), 0);
        ASSERT_TRUE(WaitFor([&] { return cloud_->FaultsTaken("vcs", "datasetchanges") == taken + 1; }));
        EXPECT_TRUE(WaitFor([&] { return zqe_test::ReadFile(local) == "the document"; }));
        // Purged: the next case reads the list from its start again.
        ASSERT_EQ(DocSyncDown_Stop(true), 0);
        ASSERT_TRUE(DocSyncDown_WaitDestroyed(20000));
    }
}

TEST_F(DocSyncDownTest, AJobWhoseDownloadIsLostIsFetchedAgainAndPlaced) {
    // A job marked downloaded whose temporary file is gone: it is fetched again and
    // placed, not left to fail its copy on every pass.
    json commit;
    ASSERT_EQ(Upload(tablet_, cloud_->Ports().vcs, dataset_, "n/lost.txt", "the lost document", &commit), 0);
    const std::string local = daemon_.docsFolder + "n/lost.txt";
    {
        DocSyncDownJobs jobs(work_);
        ASSERT_EQ(jobs.check(), 0);
        uint64_t id = 0;
        ASSERT_EQ(jobs.addJob(dataset_, "n/lost.txt", commit["compId"].get<uint64_t>(), local, id), 0);
        ASSERT_EQ(jobs.setJobDownloadPath(id, "tmp/sd_" + std::to_string(id)), 0);
        ASSERT_EQ(jobs.setJobDoneDownloadTime(id), 0);
    }
    __ccdConfig.syncDownRetryInterval = 1;
    ASSERT_EQ(DocSyncDown_Start(phone_.userId), 0);
    ASSERT_TRUE(WaitFor([&] { return QueryInt(work_ + "db", "SELECT COUNT(*) FROM sd_job") == 0; }));
    EXPECT_EQ(zqe_test::ReadFile(local), "the lost document");
}

constexpr uint64_t kOtherDataset = 78;

// User 11 signed in on device 2, with the documents folder below `dir` and datasets 77
// ("Cloud Doc") and 78 at the scripted storage server on `port`.
void ScriptedUser(FakeDocDaemon& daemon, const zqe_test::TempDir& dir, uint16_t port) {
    daemon.userId = 11;
    daemon.sessionHandle = 1;
    daemon.serviceTicket = "t";
    daemon.deviceId = 2;
    daemon.docsFolder = dir.sub("docs") + "/";
    daemon.addDataset(77, "Cloud Doc", "127.0.0.1", port);
    daemon.addDataset(kOtherDataset, "Other Doc", "127.0.0.1", port);
}

// The engine of ScriptedUser against a scripted storage server over TLS (the test's own
// CA): a test sets the server's handler, starts the engine, which is told of a change of
// dataset 77, and stops it before it looks at what was asked and what is left.
class ScriptedDocSyncDown : public ::testing::Test {
protected:
    // The server, the user and the engine, and the change of dataset 77 announced.
    void StartEngine() {
        __ccdConfig.syncDownRetryInterval = 900;
        ASSERT_TRUE(ca_.WriteCertFile(dir_.sub("ca.pem")));
        ASSERT_EQ(VPLHttp2::SetCaFile(dir_.sub("ca.pem")), 0);
        ASSERT_TRUE(server_.Start());
        ScriptedUser(daemon_, dir_, server_.port());
        install_.emplace(&daemon_);
        CCDStorage_Init(dir_.sub("app").c_str());
        work_ = std::string(CCDStorage_GetRoot()) + "/dtarnwell/";
        ASSERT_EQ(DocSyncDown_Start(11), 0);
        ASSERT_EQ(DocSyncDown_NotifyDatasetContentChange(77, false), 0);
    }
    // Waits until the engine has asked for dataset 78's changes: it takes one dataset at a
    // time, in the order they were announced, so once that request comes everything it was
    // going to ask for dataset 77 has been asked.
    bool PassOverDataset77Ended() {
        const std::string other = "/vcs/datasetchanges/" + std::to_string(kOtherDataset);
        if (DocSyncDown_NotifyDatasetContentChange(kOtherDataset, false) != 0) return false;
        return WaitFor([&] {
            for (const fake::HttpRequest& r : server_.Requests())
                if (r.target.find(other) == 0) return true;
            return false;
        });
    }
    // The requests about dataset 77 (those for dataset 78 left out).
    std::vector<fake::HttpRequest> Requests77() {
        std::vector<fake::HttpRequest> out;
        for (const fake::HttpRequest& r : server_.Requests())
            if (r.target.find("/" + std::to_string(kOtherDataset)) == std::string::npos) out.push_back(r);
        return out;
    }
    // The engine ended, then the server.
    void StopEngine() {
        ASSERT_EQ(DocSyncDown_Stop(false), 0);
        ASSERT_TRUE(DocSyncDown_WaitDestroyed(10000));
        server_.Stop();
        VPLHttp2::SetCaFile("");
    }

    zqe_test::TempDir dir_{"doc_scripted"};
    fake::TestCa ca_;
    fake::HttpsServer server_{fake::HttpsServer::Options{true, ca_.Issue()}};
    FakeDocDaemon daemon_;
    std::optional<InstallServices> install_;
    std::string work_;  // the engine's folder: its database "db" and "tmp"
};
using DocSyncDownHostileList = ScriptedDocSyncDown;
using DocSyncDownBrokenRevisionList = ScriptedDocSyncDown;
using DocSyncDownShortBody = ScriptedDocSyncDown;
using DocSyncDownPagedList = ScriptedDocSyncDown;

// A storage server whose change list names paths outside the documents folder; every
// other request fails for now, so the jobs that were made stay to be looked at.
TEST_F(DocSyncDownHostileList, NamesThatLeaveTheDocumentsFolderGiveNoJob) {
    server_.SetHandler([&](const fake::HttpRequest& r) {
        if (r.target.find("/vcs/datasetchanges/") != 0) return fake::HttpReply::Text(503, "{}", "application/json");
        json list = json::array();
        for (const char* name : {"../escape.txt", "/etc/abs.txt", "a/../../b.txt", "a/./c.txt", "a//d.txt", "..",
                                 "ok/fine.txt"}) {
            list.push_back(json{{"name", name}, {"compId", 5}, {"type", "file"}, {"isDeleted", false}});
        }
        list.push_back(json{{"name", "zero.txt"}, {"compId", 0}, {"type", "file"}, {"isDeleted", false}});
        list.push_back(json{{"name", "gone.txt"}, {"compId", 6}, {"type", "file"}, {"isDeleted", true}});
        list.push_back(json{{"name", "dir"}, {"compId", 7}, {"type", "dir"}, {"isDeleted", false}});
        return fake::HttpReply::Text(200, json{{"currentVersion", 9}, {"changeList", list}}.dump(), "application/json");
    });
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    const std::string db = work_ + "db";
    ASSERT_TRUE(WaitFor([&] { return QueryInt(db, "SELECT version FROM sd_version WHERE did=77") == 9; }));
    ASSERT_TRUE(WaitFor([&] { return QueryInt(db, "SELECT MIN(dl_failed) FROM sd_job") >= 1; }));
    EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM sd_job"), 1);
    EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM sd_job WHERE lpath='" + daemon_.docsFolder + "ok/fine.txt'"), 1);
    ASSERT_NO_FATAL_FAILURE(StopEngine());
    EXPECT_FALSE(Exists(dir_.sub("escape.txt")));
    EXPECT_FALSE(Exists(dir_.sub("b.txt")));
}

// A document whose metadata lists one revision the engine cannot read is dropped: none of
// its revisions is fetched, since the latest cannot be known and a smaller one would be
// placed as the new document.
TEST_F(DocSyncDownBrokenRevisionList, NoRevisionOfTheDocumentIsFetched) {
    server_.SetHandler([&](const fake::HttpRequest& r) {
        if (r.target.find("/vcs/datasetchanges/") == 0) {
            json list = json::array({json{{"name", "a.txt"}, {"compId", 5}, {"type", "file"}, {"isDeleted", false}}});
            return fake::HttpReply::Text(200, json{{"currentVersion", 9}, {"changeList", list}}.dump(),
                                         "application/json");
        }
        if (r.target.find("/vcs/filemetadata/") == 0) {
            json revisions = json::array({json{{"revision", 3}, {"updateDevice", 1}},
                                          json{{"revision", "7"}, {"updateDevice", 1}}});
            return fake::HttpReply::Text(200, json{{"compId", 5}, {"revisionList", revisions}}.dump(),
                                         "application/json");
        }
        return fake::HttpReply::Text(200, "old body", "text/plain");
    });
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    const std::string db = work_ + "db";
    ASSERT_TRUE(WaitFor([&] {
        for (const fake::HttpRequest& r : server_.Requests())
            if (r.target.find("/vcs/filemetadata/") == 0) return true;
        return false;
    }));
    ASSERT_TRUE(WaitFor([&] { return QueryInt(db, "SELECT COUNT(*) FROM sd_job") == 0; }));
    ASSERT_NO_FATAL_FAILURE(StopEngine());
    for (const fake::HttpRequest& r : server_.Requests()) EXPECT_NE(r.target.find("/vcs/file/"), 0u) << r.target;
    EXPECT_FALSE(Exists(daemon_.docsFolder + "a.txt"));
}

// A storage server that sends fewer bytes than the revision has: the download is refused
// and the job retried, and no part of it is kept, neither at the document's local path nor
// as the job's temporary file.
TEST_F(DocSyncDownShortBody, ACutDownloadIsRefusedAndLeavesNoFile) {
    server_.SetHandler([&](const fake::HttpRequest& r) {
        if (r.target.find("/vcs/datasetchanges/") == 0) {
            json list = json::array({json{{"name", "a.txt"}, {"compId", 5}, {"type", "file"}, {"isDeleted", false}}});
            return fake::HttpReply::Text(200, json{{"currentVersion", 9}, {"changeList", list}}.dump(),
                                         "application/json");
        }
        if (r.target.find("/vcs/filemetadata/") == 0) {
            json revisions = json::array({json{{"revision", 3}, {"size", 100}, {"updateDevice", 1}}});
            return fake::HttpReply::Text(200, json{{"compId", 5}, {"revisionList", revisions}}.dump(),
                                         "application/json");
        }
        if (r.target.find("/vcs/accessinfo/") == 0) {
            return fake::HttpReply::Text(
                200, json{{"accessUrl", server_.Url("/store/a")}, {"header", {{"x-store-auth", "t"}}}}.dump(),
                "application/json");
        }
        return fake::HttpReply::Text(200, "cut short", "text/plain");
    });
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    const std::string work = work_;
    ASSERT_TRUE(WaitFor([&] { return QueryInt(work + "db", "SELECT MIN(dl_failed) FROM sd_job") >= 1; }));
    ASSERT_NO_FATAL_FAILURE(StopEngine());
    bool fetched = false;
    for (const fake::HttpRequest& r : server_.Requests()) fetched = fetched || r.target == "/store/a";
    EXPECT_TRUE(fetched);
    EXPECT_EQ(QueryInt(work + "db", "SELECT COUNT(*) FROM sd_job WHERE dl_done_ts IS NULL"), 1);
    EXPECT_FALSE(Exists(daemon_.docsFolder + "a.txt"));
    EXPECT_TRUE(std::filesystem::is_empty(work + "tmp"));
}

}  // namespace

namespace {

// A storage server whose change list comes in pages: from 0 the next version is 4, from
// 4 the list does not move on (next version 4 again).
TEST_F(DocSyncDownPagedList, EveryPageStoresItsVersionAndAListThatDoesNotMoveOnEnds) {
    server_.SetHandler([&](const fake::HttpRequest& r) {
        if (r.target.find("/vcs/datasetchanges/") != 0) return fake::HttpReply::Text(503, "{}", "application/json");
        return fake::HttpReply::Text(200, json{{"currentVersion", 9}, {"nextVersion", 4}, {"changeList", json::array()}}.dump(),
                                     "application/json");
    });
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    const std::string db = work_ + "db";
    ASSERT_TRUE(server_.WaitForRequests(2, std::chrono::seconds(20)));
    ASSERT_TRUE(WaitFor([&] { return QueryInt(db, "SELECT version FROM sd_version WHERE did=77") == 4; }));
    ASSERT_TRUE(PassOverDataset77Ended());
    ASSERT_NO_FATAL_FAILURE(StopEngine());
    const auto requests = Requests77();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/vcs/datasetchanges/77?max=500");
    EXPECT_EQ(requests[1].target, "/vcs/datasetchanges/77?changeSince=4&max=500");
}

}  // namespace
