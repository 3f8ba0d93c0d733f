// The photo stream against the loopback cloud: a watched folder uploaded by the watcher
// and sync-up (also through 503s), photos of the user's other device brought down by
// sync-down through a paged change list, the folder limits after the downloads, and the
// stops (right after the start; with purge). A scripted storage server plays a hostile
// change list.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <set>

#include <sqlite3.h>

#include "Photrail.hpp"
#include "SyncDown.hpp"
#include "SyncUp.hpp"
#include "ccd_config.hpp"
#include "ccd_storage.hpp"
#include "cloud_fixture.h"
#include "https_server.h"
#include "photo_stream_test_util.h"
#include "sync_down_jobs.hpp"
#include "test_ca.h"
#include "vpl_fs.h"
#include "vpl_time.h"

namespace {

using namespace photo_stream_test;
using json = nlohmann::ordered_json;
namespace vsd = vplex::vsDirectory;

std::string Bytes(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + 7) % 251);
    return s;
}

class PhotoStreamCloudTest : public zqe_cloud_test::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
        phone_ = SignIn("kim", "pw");
        tablet_ = SignIn("kim", "pw");
        Link(phone_, "phone");
        Link(tablet_, "tablet");
        vsd::AddDataSetInput in;
        *in.mutable_session() = Session(phone_);
        in.set_userid(phone_.userId);
        in.set_datasetname("Photrail");
        in.set_datasettypeid(vsd::MEDIA);
        vsd::AddDataSetOutput out;
        ASSERT_EQ(VPLVsDirectory_AddDataSet(vsds_, zqe_cloud_test::kTimeout, in, &out), 0);
        dataset_ = out.datasetid();

        daemon_.userId = phone_.userId;
        daemon_.sessionHandle = phone_.sessionHandle;
        daemon_.serviceTicket = phone_.vsTicket;
        daemon_.deviceId = phone_.deviceId;
        daemon_.addDataset(dataset_, "Photrail", cloud_->ClusterHost(1), cloud_->Ports().vcs);
        CCDStorage_Init(dir_.sub("app").c_str());
        root_ = CCDStorage_GetRoot();
        __ccdConfig.syncUpRetryInterval = 900;
        __ccdConfig.syncDownRetryInterval = 900;
        ::mkdir(dir_.sub("cam").c_str(), 0700);
    }
    void TearDown() override {
        daemon_.releaseCalls();
        Photrail_Destroy();
        SyncUp_Stop(false);
        SyncDown_Stop(false);
        EXPECT_TRUE(SyncUp_WaitDestroyed(20000));
        EXPECT_TRUE(SyncDown_WaitDestroyed(20000));
        CloudTest::TearDown();
    }

    // The cloud's objects of the user: path -> (revision, size).
    std::map<std::string, std::pair<int, uint64_t>> Objects() {
        std::map<std::string, std::pair<int, uint64_t>> out;
        const json user = *cloud_->DescribeUser("kim");
        for (const json& o : user.at("objects")) {
            out[o.at("path").get<std::string>()] = {o.at("revision").get<int>(), o.at("size").get<uint64_t>()};
        }
        return out;
    }
    std::string Cloud(const std::string& name) const { return std::to_string(phone_.deviceId) + "/" + name; }
    // A picture written five seconds ago (well before any scan of this test).
    std::string Put(const std::string& rel, size_t n, int seed) {
        const std::string path = dir_.sub(rel);
        EXPECT_TRUE(zqe_test::WriteFile(path, Bytes(n, seed)));
        EXPECT_EQ(VPLFile_SetTime(path.c_str(), VPLTime_GetWallClockTime() - 5 * VPLTIME_SECOND), 0);
        return path;
    }
    // The watcher over `internal`, enabled since ten seconds ago so that every file counts.
    void StartWatcher() {
        const std::string internal = dir_.sub("photrail");
        ASSERT_EQ(Photrail_Init(phone_.userId, internal, 0, 0), 0);
        ASSERT_EQ(Photrail_Enable(true), 0);
        ASSERT_EQ(VPLFile_SetTime((internal + "/pic_enable.touch").c_str(),
                                  VPLTime_GetWallClockTime() - 10 * VPLTIME_SECOND),
                  0);
    }

    FakeDaemon daemon_;
    InstallServices install_{&daemon_};
    EventReader events_;
    zqe_cloud_test::Device phone_, tablet_;
    uint64_t dataset_ = 0;
    std::string root_;
};

TEST_F(PhotoStreamCloudTest, WatchedFolderGoesUpOncePerPictureWithSyncingThenInSync) {
    ::mkdir(dir_.sub("cam/sub").c_str(), 0700);
    Put("cam/a.jpg", 30000, 1);
    Put("cam/b.JPEG", 20000, 2);
    Put("cam/sub/c.jpg", 10000, 3);
    Put("cam/d.gif", 100, 4);
    Put("cam/.hidden.jpg", 100, 5);
    ASSERT_EQ(::symlink(dir_.sub("cam/a.jpg").c_str(), dir_.sub("cam/link.jpg").c_str()), 0);
    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    StartWatcher();
    ASSERT_EQ(Photrail_AddMonitorDir(dir_.sub("cam"), 0, true), 0);

    ASSERT_TRUE(WaitFor([&] { return Objects().size() == 3; })) << Objects().size();
    const auto objects = Objects();
    const std::map<std::string, std::pair<int, uint64_t>> expected{
        {Cloud("a.jpg"), {1, 30000}}, {Cloud("b.JPEG"), {1, 20000}}, {Cloud("c.jpg"), {1, 10000}}};
    EXPECT_EQ(objects, expected);
    ASSERT_TRUE(WaitFor([&] {
        ccd::FeatureSyncStateSummary s;
        return SyncUp_QueryStatus(phone_.userId, ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD, &s) == 0 &&
               s.status() == ccd::CCD_FEATURE_STATE_IN_SYNC && s.pending_files() == 0;
    }));
    EXPECT_EQ(QueryInt(root_ + "/su/db", "SELECT COUNT(*) FROM su_job"), 0);
    const std::vector<int> states = events_.States(ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), ccd::CCD_FEATURE_STATE_SYNCING);
    EXPECT_EQ(states.back(), ccd::CCD_FEATURE_STATE_IN_SYNC);
    EXPECT_EQ(std::count(states.begin(), states.end(), ccd::CCD_FEATURE_STATE_OUT_OF_SYNC), 0);

    // The marker keeps the scan from queueing them again; a new picture goes up alone.
    // (A picture modified in the second a scan starts is found again by the next scan:
    // it may have been written after the scan passed it.)
    Put("cam/e.jpg", 5000, 6);
    ASSERT_EQ(VPLFile_SetTime(dir_.sub("cam/e.jpg").c_str(), VPLTime_GetWallClockTime() + 2 * VPLTIME_SECOND), 0);
    ASSERT_EQ(Photrail_PerformFullSyncDir(phone_.userId, 0), 0);
    ASSERT_TRUE(WaitFor([&] { return Objects().size() == 4; }));
    for (const auto& [path, rev] : Objects()) EXPECT_EQ(rev.first, 1) << path;
}

TEST_F(PhotoStreamCloudTest, SameNameInTwoWatchedFoldersBothGoUp) {
    ::mkdir(dir_.sub("cam2").c_str(), 0700);
    Put("cam/IMG.JPG", 1000, 1);
    Put("cam2/IMG.JPG", 2000, 2);
    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    StartWatcher();
    ASSERT_EQ(Photrail_AddMonitorDir(dir_.sub("cam"), 0, true), 0);
    ASSERT_EQ(Photrail_AddMonitorDir(dir_.sub("cam2"), 1, true), 0);
    ASSERT_TRUE(WaitFor([&] { return Objects().size() == 2; })) << Objects().size();
    std::set<uint64_t> sizes;
    for (const auto& [path, rev] : Objects()) sizes.insert(rev.second);
    EXPECT_EQ(sizes, (std::set<uint64_t>{1000, 2000}));
    EXPECT_EQ(Objects().count(Cloud("IMG.JPG")), 1u);
    EXPECT_EQ(Objects().count(Cloud("IMG_2.JPG")), 1u);
}

// The name rule holds against the cloud too: a picture whose name is already up (from
// another folder) gets a name of its own instead of becoming revision 2 of that photo;
// and the same picture found again after a restart (the watcher's memory gone, its
// marker dropped) is not uploaded again.
TEST_F(PhotoStreamCloudTest, SameNameAsAPhotoAlreadyUpGetsANameOfItsOwn) {
    Put("cam/IMG.JPG", 1000, 1);
    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    StartWatcher();
    ASSERT_EQ(Photrail_AddMonitorDir(dir_.sub("cam"), 0, true), 0);
    ASSERT_TRUE(WaitFor([&] { return Objects().size() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return QueryInt(root_ + "/su/db", "SELECT COUNT(*) FROM su_job") == 0; }));

    ::mkdir(dir_.sub("cam2").c_str(), 0700);
    Put("cam2/IMG.JPG", 2000, 2);
    ASSERT_EQ(Photrail_AddMonitorDir(dir_.sub("cam2"), 1, true), 0);
    ASSERT_TRUE(WaitFor([&] { return Objects().size() == 2; })) << Objects().size();
    const std::map<std::string, std::pair<int, uint64_t>> expected{{Cloud("IMG.JPG"), {1, 1000}},
                                                                   {Cloud("IMG_2.JPG"), {1, 2000}}};
    EXPECT_EQ(Objects(), expected);

    // A restart that scans the first folder from the start finds IMG.JPG again: the
    // cloud has it as it is, so it neither goes up again nor takes a third name.
    ASSERT_EQ(Photrail_Destroy(), 0);
    StartWatcher();
    const std::string marker = dir_.sub("photrail/pic_src_0.touch");
    ASSERT_EQ(VPLFile_Delete(marker.c_str()), 0);
    ASSERT_EQ(Photrail_AddMonitorDir(dir_.sub("cam"), 0, true), 0);
    ASSERT_TRUE(WaitFor([&] { return Exists(marker); }));
    ASSERT_TRUE(WaitFor([&] {
        ccd::FeatureSyncStateSummary s;
        return QueryInt(root_ + "/su/db", "SELECT COUNT(*) FROM su_job") == 0 &&
               SyncUp_QueryStatus(phone_.userId, ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD, &s) == 0 &&
               s.status() == ccd::CCD_FEATURE_STATE_IN_SYNC;
    }));
    EXPECT_EQ(Objects(), expected);
}

// A picture still being written when its wait ends waits again: only a file that held
// still (size and modification time) for a whole wait goes up, so the cloud never keeps
// a cut one.
TEST_F(PhotoStreamCloudTest, APictureStillBeingWrittenGoesUpOnlyOnceComplete) {
    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    const std::string internal = dir_.sub("photrail");
    ASSERT_EQ(Photrail_Init(phone_.userId, internal, 500 * VPLTIME_MILLISECOND, 0), 0);
    ASSERT_EQ(Photrail_Enable(true), 0);
    ASSERT_EQ(VPLFile_SetTime((internal + "/pic_enable.touch").c_str(), VPLTime_GetWallClockTime() - 10 * VPLTIME_SECOND),
              0);
    const std::string path = dir_.sub("cam/w.jpg");
    const std::string whole = Bytes(40 * 1000, 9);
    ASSERT_TRUE(zqe_test::WriteFile(path, whole.substr(0, 1000)));
    ASSERT_EQ(Photrail_AddMonitorDir(dir_.sub("cam"), 0, true), 0);
    // The writer goes on for two seconds, four waits, a piece every 50 ms.
    FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    for (size_t at = 1000; at < whole.size(); at += 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(std::fwrite(whole.data() + at, 1, 1000, f), 1000u);
        ASSERT_EQ(std::fflush(f), 0);
    }
    std::fclose(f);
    ASSERT_TRUE(WaitFor([&] { return Objects().size() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return QueryInt(root_ + "/su/db", "SELECT COUNT(*) FROM su_job") == 0; }));
    const std::map<std::string, std::pair<int, uint64_t>> expected{{Cloud("w.jpg"), {1, whole.size()}}};
    EXPECT_EQ(Objects(), expected);
}

// A picture changed in the whole second that the scan's marker names is found again by
// the next scan; unchanged, it is not handed over a second time.
TEST_F(PhotoStreamCloudTest, APictureOfTheScansSecondGoesUpOnce) {
    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    StartWatcher();
    const std::string path = dir_.sub("cam/s.jpg");
    ASSERT_TRUE(zqe_test::WriteFile(path, Bytes(3000, 4)));
    // Its time is the start of this second, in which the scan runs (almost always).
    ASSERT_EQ(VPLFile_SetTime(path.c_str(), VPLTime_GetWallClockTime()), 0);
    ASSERT_EQ(Photrail_AddMonitorDir(dir_.sub("cam"), 0, true), 0);
    ASSERT_TRUE(WaitFor([&] { return Objects().size() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return Exists(dir_.sub("photrail/pic_src_0.touch")); }));
    // The next scan also finds a new picture; once it is up and nothing is queued, the
    // scan's jobs are all done.
    Put("cam/n.jpg", 500, 5);
    ASSERT_EQ(VPLFile_SetTime(dir_.sub("cam/n.jpg").c_str(), VPLTime_GetWallClockTime() + 2 * VPLTIME_SECOND), 0);
    ASSERT_EQ(Photrail_PerformFullSyncDir(phone_.userId, 0), 0);
    ASSERT_TRUE(WaitFor([&] { return Objects().size() >= 2; }));
    ASSERT_TRUE(WaitFor([&] { return QueryInt(root_ + "/su/db", "SELECT COUNT(*) FROM su_job") == 0; }));
    const std::map<std::string, std::pair<int, uint64_t>> expected{{Cloud("s.jpg"), {1, 3000}},
                                                                   {Cloud("n.jpg"), {1, 500}}};
    EXPECT_EQ(Objects(), expected);
}

TEST_F(PhotoStreamCloudTest, UploadsThatGet503StayFailedOutOfSyncAndGoUpOnceTheCloudRecovers) {
    daemon_.setConnected(false);
    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    for (int i = 0; i < 3; ++i) {
        const std::string f = Put("cam/p" + std::to_string(i) + ".jpg", 4000 + i, i);
        ASSERT_EQ(SyncUp_AddJob(f, false, 1700000000, 1700000000, dataset_, Cloud("p" + std::to_string(i) + ".jpg"),
                                ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD),
                  0);
    }
    cloud_->InjectFault(zqe_cloud::Fault::Error("vcs", "accessinfo", 503, 3));
    ASSERT_EQ(SyncUp_NotifyConnectionChange(true), 0);  // sync-once: one pass without the connection
    ccd::FeatureSyncStateSummary s;
    ASSERT_TRUE(WaitFor([&] {
        return SyncUp_QueryStatus(phone_.userId, ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD, &s) == 0 &&
               s.status() == ccd::CCD_FEATURE_STATE_OUT_OF_SYNC;
    }));
    EXPECT_EQ(s.failed_files(), 3u);
    EXPECT_TRUE(Objects().empty());
    ccd::FeatureSyncStateSummary path;
    ASSERT_EQ(SyncUp_QueryStatus(phone_.userId, dataset_, dir_.sub("cam"), &path), 0);
    EXPECT_EQ(path.status(), ccd::CCD_FEATURE_STATE_OUT_OF_SYNC);
    EXPECT_EQ(QueryInt(root_ + "/su/db", "SELECT SUM(ul_failed) FROM su_job"), 3);

    ASSERT_EQ(SyncUp_NotifyConnectionChange(true), 0);
    ASSERT_TRUE(WaitFor([&] { return Objects().size() == 3; }));
    ASSERT_TRUE(WaitFor([&] {
        return SyncUp_QueryStatus(phone_.userId, ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD, &s) == 0 &&
               s.status() == ccd::CCD_FEATURE_STATE_IN_SYNC;
    }));
    // The status reads the job store, which the last upload updates before it posts its
    // event: wait for the event rather than expect it already there.
    EXPECT_TRUE(WaitFor([&] {
        const std::vector<int> states = events_.States(ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD);
        return !states.empty() && states.back() == ccd::CCD_FEATURE_STATE_IN_SYNC;
    }));
}

// The upload reads the change list to learn which names the cloud has. One the cloud did
// not give, or gave unreadable, leaves the picture for the next retry pass, with no other
// notice: it goes up then, under a name of its own beside the photo of its name already
// up, which it never replaces.
TEST_F(PhotoStreamCloudTest, AnUploadWhoseChangeListCouldNotBeReadGoesUpAtTheNextRetryPass) {
    ASSERT_EQ(Upload(tablet_, cloud_->Ports().vcs, dataset_, Cloud("IMG.JPG"), Bytes(1000, 1)), 0);
    __ccdConfig.syncUpRetryInterval = 1;
    int n = 2;
    for (const auto& [what, fault] : zqe_cloud_test::ReadFaults("datasetchanges")) {
        SCOPED_TRACE(what);
        const std::string f = Put("cam/p" + std::to_string(n) + ".jpg", 2000 + n, n);
        const int taken = cloud_->FaultsTaken("vcs", "datasetchanges");
        cloud_->InjectFault(fault);
        ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
        ASSERT_EQ(SyncUp_AddJob(f, false, 1700000000, 1700000000, dataset_, Cloud("IMG.JPG"),
                                ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD),
                  0);
        ASSERT_TRUE(WaitFor([&] { return cloud_->FaultsTaken("vcs", "datasetchanges") == taken + 1; }));
        const std::string numbered = Cloud("IMG_" + std::to_string(n) + ".JPG");
        EXPECT_TRUE(WaitFor([&] { return Objects().count(numbered) == 1; }));
        EXPECT_TRUE(WaitFor([&] { return QueryInt(root_ + "/su/db", "SELECT COUNT(*) FROM su_job") == 0; }));
        const std::pair<int, uint64_t> first{1, 1000}, up{1, 2000 + n};
        EXPECT_EQ(Objects()[Cloud("IMG.JPG")], first);
        EXPECT_EQ(Objects()[numbered], up);
        ASSERT_EQ(SyncUp_Stop(false), 0);
        ASSERT_TRUE(SyncUp_WaitDestroyed(20000));
        ++n;
    }
}

// A "pass now" that comes while a pass uploads is not lost when that pass then ends:
// here its only upload fails, and the next pass (also without the connection) must start
// at once rather than after the retry interval.
TEST_F(PhotoStreamCloudTest, APassAskedForDuringAnUploadRunsWhenThatPassEnds) {
    daemon_.setConnected(false);
    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    const std::string f = Put("cam/late.jpg", 3000, 1);
    ASSERT_EQ(SyncUp_AddJob(f, false, 1700000000, 1700000000, dataset_, Cloud("late.jpg"),
                            ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD),
              0);
    // The upload's access request fails, slowly enough for the second notice to come
    // while it is under way.
    zqe_cloud::Fault slow503 = zqe_cloud::Fault::Error("vcs", "accessinfo", 503);
    slow503.delayMs = 1500;
    cloud_->InjectFault(slow503);
    ASSERT_EQ(SyncUp_NotifyConnectionChange(true), 0);
    ccd::FeatureSyncStateSummary s;
    ASSERT_TRUE(WaitFor([&] {
        return SyncUp_QueryStatus(phone_.userId, ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD, &s) == 0 &&
               s.status() == ccd::CCD_FEATURE_STATE_SYNCING;
    }));
    ASSERT_EQ(SyncUp_NotifyConnectionChange(true), 0);
    EXPECT_TRUE(WaitFor([&] { return Objects().size() == 1; })) << "the second pass never ran";
}

TEST_F(PhotoStreamCloudTest, OtherDevicesPhotosComeDownThroughPagesIntoTheirFoldersAndLimitsTrim) {
    // The tablet's photos, as its own upload put them.
    const std::vector<std::string> full = {"20130101_000001.jpg", "20130101_000002.jpg", "20130101_000003.jpg",
                                           "20130101_000004.jpg", "20130101_000005.jpg"};
    for (size_t i = 0; i < full.size(); ++i) {
        ASSERT_EQ(Upload(tablet_, cloud_->Ports().vcs, dataset_, "photos/" + full[i], Bytes(5000 + i, int(i))), 0);
    }
    ASSERT_EQ(Upload(tablet_, cloud_->Ports().vcs, dataset_, "lowres/sub/l1.jpg", Bytes(700, 9)), 0);
    ASSERT_EQ(Upload(tablet_, cloud_->Ports().vcs, dataset_, "other/x.jpg", Bytes(10, 1)), 0);
    ::mkdir(dir_.sub("full").c_str(), 0700);
    daemon_.fullRes.set_dir(dir_.sub("full"));
    daemon_.fullRes.set_max_files(3);
    daemon_.lowRes.set_dir(dir_.sub("low"));
    daemon_.pageSize = 2;

    ASSERT_EQ(SyncDown_Start(phone_.userId), 0);
    ASSERT_EQ(SyncDown_NotifyDatasetContentChange(dataset_, false), 0);
    const std::string low = dir_.sub("low/sub/l1.jpg");
    ASSERT_TRUE(WaitFor([&] { return Exists(low) && Exists(dir_.sub("full/20130101_000005.jpg")); }));
    EXPECT_EQ(zqe_test::ReadFile(low), Bytes(700, 9));
    ASSERT_TRUE(WaitFor([&] { return QueryInt(root_ + "/sd/db", "SELECT COUNT(*) FROM sd_job") == 0; }));
    // The limits ran after the pass: the three newest stay, byte-exact.
    ASSERT_TRUE(WaitFor([&] { return !Exists(dir_.sub("full/20130101_000002.jpg")); }));
    EXPECT_FALSE(Exists(dir_.sub("full/20130101_000001.jpg")));
    for (size_t i = 2; i < full.size(); ++i) {
        EXPECT_EQ(zqe_test::ReadFile(dir_.sub("full/" + full[i])), Bytes(5000 + i, int(i))) << full[i];
    }
    EXPECT_FALSE(Exists(dir_.sub("full/x.jpg")));
    EXPECT_FALSE(Exists(dir_.sub("low/x.jpg")));
    // No temporary file is left, and the stored version is the list's current one.
    std::string body;
    int status = 0;
    ASSERT_EQ(zqe_cloud_test::HttpGet("https://" + cloud_->ClusterHost(1) + ":" + std::to_string(cloud_->Ports().vcs) +
                                          "/vcs/datasetchanges/" + std::to_string(dataset_) + "?changeSince=0",
                                      &body, &status, StorageHeaders(tablet_)),
              0);
    const int64_t current = json::parse(body).at("currentVersion").get<int64_t>();
    EXPECT_EQ(QueryInt(root_ + "/sd/db", "SELECT version FROM sd_version WHERE did=" + std::to_string(dataset_)),
              current);
    EXPECT_EQ(VisibleEntries(root_ + "/sd/tmp"), 0);
    const std::vector<int> states = events_.States(ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_FULL_RES);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), ccd::CCD_FEATURE_STATE_SYNCING);
    EXPECT_EQ(states.back(), ccd::CCD_FEATURE_STATE_IN_SYNC);
}

// A job marked downloaded whose temporary file is gone is fetched again and placed, not
// left to fail its copy on every pass.
// What a daemon stopped between two steps of a job leaves, finished by the next start: a
// download marked done whose file is gone is fetched again and placed; a job whose
// copy-back is done but whose row was not yet deleted (no pass would take it again, and it
// would count as pending for good) is removed at the start, its file left as it is.
TEST_F(PhotoStreamCloudTest, JobsAStoppedDaemonLeftHalfDoneAreFinishedAtTheNextStart) {
    nlohmann::ordered_json lostCommit, placedCommit;
    const std::string lost = "20130101_000001.jpg", placed = "20130101_000002.jpg";
    ASSERT_EQ(Upload(tablet_, cloud_->Ports().vcs, dataset_, "photos/" + lost, Bytes(3000, 4), &lostCommit), 0);
    ASSERT_EQ(Upload(tablet_, cloud_->Ports().vcs, dataset_, "photos/" + placed, Bytes(3000, 5), &placedCommit), 0);
    ::mkdir(dir_.sub("full").c_str(), 0700);
    daemon_.fullRes.set_dir(dir_.sub("full"));
    const std::string lostLocal = dir_.sub("full/" + lost), placedLocal = dir_.sub("full/" + placed);
    {
        SyncDownJobs jobs(root_ + "/sd/");
        ASSERT_EQ(jobs.Check(), 0);
        uint64_t id = 0;
        ASSERT_EQ(jobs.AddJob(dataset_, "photos/" + lost, lostCommit["compId"].get<uint64_t>(), lostLocal,
                              ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_FULL_RES, &id),
                  0);
        ASSERT_EQ(jobs.SetJobDownloadPath(id, "tmp/sd_" + std::to_string(id)), 0);
        ASSERT_EQ(jobs.TimestampJobDoneDownload(id), 0);
        ASSERT_EQ(jobs.AddJob(dataset_, "photos/" + placed, placedCommit["compId"].get<uint64_t>(), placedLocal,
                              ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_FULL_RES, &id),
                  0);
        ASSERT_EQ(jobs.SetJobDownloadPath(id, "tmp/sd_" + std::to_string(id)), 0);
        ASSERT_EQ(jobs.TimestampJobDoneDownload(id), 0);
        ASSERT_TRUE(zqe_test::WriteFile(placedLocal, "as the copy-back left it"));
        ASSERT_EQ(jobs.TimestampJobTryCopyback(id), 0);
        ASSERT_EQ(jobs.TimestampJobDoneCopyback(id), 0);
    }
    __ccdConfig.syncDownRetryInterval = 1;
    ASSERT_EQ(SyncDown_Start(phone_.userId), 0);
    EXPECT_EQ(QueryInt(root_ + "/sd/db", "SELECT COUNT(*) FROM sd_job WHERE cpath='photos/" + placed + "'"), 0);
    ASSERT_TRUE(WaitFor([&] { return QueryInt(root_ + "/sd/db", "SELECT COUNT(*) FROM sd_job") == 0; }));
    // Nothing is reported as still coming down.
    EXPECT_TRUE(WaitFor([&] {
        ccd::FeatureSyncStateSummary s;
        return SyncDown_QueryStatus(phone_.userId, ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_FULL_RES, &s) == 0 &&
               s.status() == ccd::CCD_FEATURE_STATE_IN_SYNC && s.pending_files() == 0;
    }));
    EXPECT_EQ(zqe_test::ReadFile(lostLocal), Bytes(3000, 4));
    EXPECT_EQ(zqe_test::ReadFile(placedLocal), "as the copy-back left it");
}

TEST_F(PhotoStreamCloudTest, StopRightAfterStartEndsTheDispatcherAndPurgeDeletesTheDatabasesAtOnce) {
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
        ASSERT_EQ(SyncDown_Start(phone_.userId), 0);
        EXPECT_EQ(SyncUp_Start(phone_.userId), CCD_ERROR_ALREADY_INIT);
        ASSERT_EQ(SyncUp_Stop(false), 0);
        ASSERT_EQ(SyncDown_Stop(false), 0);
        ASSERT_TRUE(SyncUp_WaitDestroyed(10000)) << i;
        ASSERT_TRUE(SyncDown_WaitDestroyed(10000)) << i;
    }
    EXPECT_EQ(SyncUp_Stop(false), CCD_ERROR_NOT_INIT);
    EXPECT_EQ(SyncUp_NotifyConnectionChange(false), CCD_ERROR_NOT_INIT);
    EXPECT_EQ(SyncDown_NotifyDatasetContentChange(dataset_, false), CCD_ERROR_NOT_INIT);

    daemon_.setConnected(false);
    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    ASSERT_EQ(SyncDown_Start(phone_.userId), 0);
    const std::string f = Put("cam/q.jpg", 100, 1);
    ASSERT_EQ(SyncUp_AddJob(f, true, 1, 1, dataset_, Cloud("q.jpg"), ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD), 0);
    ccd::FeatureSyncStateSummary s;
    EXPECT_EQ(SyncUp_QueryStatus(phone_.userId + 1, ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD, &s), CCD_ERROR_NOT_SIGNED_IN);
    EXPECT_EQ(SyncUp_QueryStatus(phone_.userId, ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_FULL_RES, &s), CCD_ERROR_NOT_FOUND);
    ASSERT_TRUE(Exists(root_ + "/su/db"));
    ASSERT_TRUE(Exists(root_ + "/sd/db"));
    ASSERT_EQ(SyncUp_Stop(true), 0);
    ASSERT_EQ(SyncDown_Stop(true), 0);
    EXPECT_FALSE(Exists(root_ + "/su/db"));
    EXPECT_FALSE(Exists(root_ + "/sd/db"));
    // The next start right away gets a database of its own that the old engines leave alone.
    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    ASSERT_EQ(SyncUp_AddJob(f, false, 1, 1, dataset_, Cloud("q.jpg"), ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD), 0);
    ASSERT_EQ(SyncUp_Stop(false), 0);
    ASSERT_TRUE(SyncUp_WaitDestroyed(10000));
    EXPECT_EQ(QueryInt(root_ + "/su/db", "SELECT COUNT(*) FROM su_job"), 1);
}

// The old dispatchers end only after the next engines have opened their databases at
// the same paths: the purging stop deleted the old files already, and the old engines'
// end leaves the new files (and their write-ahead logs) alone.
TEST_F(PhotoStreamCloudTest, OldDispatchersEndingAfterTheNextStartLeaveTheNewDatabasesAlone) {
    daemon_.setConnected(false);
    daemon_.holdCalls(FakeDaemon::kDatasetName);
    ASSERT_EQ(SyncDown_Start(phone_.userId), 0);
    ASSERT_EQ(SyncDown_NotifyDatasetContentChange(dataset_, true), 0);
    ASSERT_TRUE(daemon_.waitParked(1));  // sync-down's change-list fetch
    daemon_.holdCalls(FakeDaemon::kConnectionCheck);
    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    ASSERT_TRUE(daemon_.waitParked(2));  // sync-up's first pass
    ASSERT_EQ(SyncUp_Stop(true), 0);
    ASSERT_EQ(SyncDown_Stop(true), 0);
    EXPECT_FALSE(Exists(root_ + "/su/db"));
    EXPECT_FALSE(Exists(root_ + "/sd/db"));

    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    ASSERT_EQ(SyncDown_Start(phone_.userId), 0);
    const std::string f = Put("cam/q.jpg", 100, 1);
    ASSERT_EQ(SyncUp_AddJob(f, false, 1, 1, dataset_, Cloud("q.jpg"), ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD), 0);
    daemon_.releaseCalls();
    ASSERT_EQ(SyncUp_Stop(false), 0);
    ASSERT_EQ(SyncDown_Stop(false), 0);
    // Every engine, old and new, is gone after these waits.
    ASSERT_TRUE(SyncUp_WaitDestroyed(10000));
    ASSERT_TRUE(SyncDown_WaitDestroyed(10000));
    EXPECT_EQ(QueryInt(root_ + "/su/db", "SELECT COUNT(*) FROM su_job"), 1);
    EXPECT_EQ(QueryInt(root_ + "/sd/db", "SELECT value FROM sd_admin WHERE id=1"), 2);
}

// The wait for an engine's end returns only once its dispatcher thread has ended, its
// exit included: the engine is mostly destroyed on that thread, which still runs after
// that, and a process that exits under it has it touch freed state or hold blocks that
// the leak check at exit reports.
TEST_F(PhotoStreamCloudTest, AnEngineIsGoneOnlyOnceItsDispatcherThreadHasEnded) {
    struct Engine {
        const char* name;
        std::function<int()> start;  // and have its dispatcher make a pass
        std::function<int()> stop;
        std::function<bool(int)> waitDestroyed;
    };
    const uint64_t user = phone_.userId, dataset = dataset_;
    const Engine engines[] = {
        {"sync-down",
         [&] {
             const int rv = SyncDown_Start(user);
             return rv != 0 ? rv : SyncDown_NotifyDatasetContentChange(dataset, true);
         },
         [] { return SyncDown_Stop(false); }, SyncDown_WaitDestroyed},
        {"sync-up", [&] { return SyncUp_Start(user); }, [] { return SyncUp_Stop(false); }, SyncUp_WaitDestroyed},
    };
    for (const Engine& e : engines) {
        SCOPED_TRACE(e.name);
        daemon_.threadEnd.Arm();
        ASSERT_EQ(e.start(), 0);
        ASSERT_TRUE(WaitFor([&] { return daemon_.threadEnd.Caught() != 0; }));
        ASSERT_EQ(e.stop(), 0);
        // It left its loop and let go of the engine.
        ASSERT_TRUE(daemon_.threadEnd.WaitHeld(std::chrono::seconds(20)));
        const zqe_test::HeldEndWait w =
            zqe_test::WaitAcrossAHeldEnd(daemon_.threadEnd, [&] { return e.waitDestroyed(20000); });
        EXPECT_FALSE(w.returnedWhileHeld) << "the wait returned while the dispatcher thread still ran";
        EXPECT_FALSE(w.threadEndedWhileHeld);
        EXPECT_TRUE(w.answer);
        EXPECT_TRUE(w.threadEndedAfter);
    }
}

// Sync-down of dataset 77 ("Photrail") of user 11 against a scripted storage server
// whose every change-list reply is the same, with the targets of its requests kept.
class ScriptedChangeListTest : public ::testing::Test {
protected:
    static constexpr uint64_t kOtherDataset = 78;
    // Starts the server answering `reply`, the engine (downloads below dl/full and
    // dl/low), and asks for the dataset's change list.
    void Start(const std::string& reply) {
        Start([reply](const std::string&) { return reply; });
    }
    // The same with the reply chosen by the request's target.
    void Start(std::function<std::string(const std::string& target)> replyTo) {
        __ccdConfig.syncDownRetryInterval = 900;
        ASSERT_TRUE(ca_.WriteCertFile(dir_.sub("ca.pem")));
        ASSERT_EQ(VPLHttp2::SetCaFile(dir_.sub("ca.pem")), 0);
        server_.SetHandler([this, replyTo](const fake::HttpRequest& r) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                targets_.push_back(r.target);
            }
            return fake::HttpReply::Text(200, replyTo(r.target), "application/json");
        });
        ASSERT_TRUE(server_.Start());
        daemon_.userId = 11;
        daemon_.sessionHandle = 1;
        daemon_.serviceTicket = "t";
        daemon_.deviceId = 2;
        daemon_.addDataset(77, "Photrail", "127.0.0.1", server_.port());
        daemon_.addDataset(kOtherDataset, "Other", "127.0.0.1", server_.port());
        daemon_.fullRes.set_dir(dir_.sub("dl/full"));
        daemon_.lowRes.set_dir(dir_.sub("dl/low"));
        install_.emplace(&daemon_);
        CCDStorage_Init(dir_.sub("app").c_str());
        root_ = CCDStorage_GetRoot();
        ASSERT_EQ(SyncDown_Start(11), 0);
        started_ = true;
        ASSERT_EQ(SyncDown_NotifyDatasetContentChange(77, false), 0);
    }
    // Stops the engine, waiting for its dispatcher (so what it made of the replies is in
    // the database), and the server.
    void Stop() {
        if (started_) {
            EXPECT_EQ(SyncDown_Stop(false), 0);
            EXPECT_TRUE(SyncDown_WaitDestroyed(10000));
            started_ = false;
        }
        server_.Stop();
        VPLHttp2::SetCaFile("");
    }
    void TearDown() override { Stop(); }
    // Waits until the engine has asked for another dataset's changes: it handles one
    // dataset at a time, in the order they were notified, so once that request comes
    // everything it was going to ask for the earlier dataset has been asked.
    bool PassOverTheEarlierDatasetsEnded() {
        const std::string other = "/vcs/datasetchanges/" + std::to_string(kOtherDataset);
        if (SyncDown_NotifyDatasetContentChange(kOtherDataset, false) != 0) return false;
        return WaitFor([&] {
            for (const std::string& t : Targets())
                if (t.find(other) == 0) return true;
            return false;
        });
    }
    // The targets asked for dataset 77.
    std::vector<std::string> Targets77() {
        std::vector<std::string> out;
        for (const std::string& t : Targets())
            if (t.find("/" + std::to_string(kOtherDataset)) == std::string::npos) out.push_back(t);
        return out;
    }
    std::vector<std::string> Targets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return targets_;
    }

    zqe_test::TempDir dir_{"ps_list"};
    std::string root_;

private:
    fake::TestCa ca_;
    fake::HttpsServer server_{fake::HttpsServer::Options{true, ca_.Issue()}};
    std::mutex mutex_;
    std::vector<std::string> targets_;
    FakeDaemon daemon_;
    std::optional<InstallServices> install_;
    bool started_ = false;
};

// A storage server whose change list names paths outside the download folders.
using PhotoStreamHostileList = ScriptedChangeListTest;
TEST_F(PhotoStreamHostileList, NamesWithDotComponentsOrAbsolutePathsGiveNoJob) {
    json list = json::array();
    for (const char* name : {"photos/../../escape.jpg", "photos/./x.jpg", "photos//etc/abs.jpg", "lowres/a/../../b.jpg",
                             "photos/..", "lowres/"}) {
        list.push_back(json{{"name", name}, {"compId", 5}, {"type", "file"}, {"isDeleted", false}});
    }
    Start(json{{"currentVersion", 9}, {"changeList", list}}.dump());
    ASSERT_TRUE(WaitFor([&] { return QueryInt(root_ + "/sd/db", "SELECT version FROM sd_version WHERE did=77") == 9; }));
    ASSERT_TRUE(PassOverTheEarlierDatasetsEnded());
    EXPECT_EQ(QueryInt(root_ + "/sd/db", "SELECT COUNT(*) FROM sd_job"), 0);
    Stop();
    const std::vector<std::string> targets = Targets77();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_NE(targets[0].find("/vcs/datasetchanges/77"), std::string::npos);
}

}  // namespace

namespace {

using namespace photo_stream_test;

TEST_F(PhotoStreamCloudTest, AScanWhoseJobsCannotBeQueuedStaysRequestedAndLeavesNoMarker) {
    Put("cam/a.jpg", 1000, 1);
    StartWatcher();  // no sync-up engine yet: every job add fails
    ASSERT_EQ(Photrail_AddMonitorDir(dir_.sub("cam"), 0, true), 0);
    const std::string marker = dir_.sub("photrail/pic_src_0.touch");
    // An empty folder in the next slot: its scan has nothing to queue and ends with its
    // marker. The watcher takes the slots in order, so once that marker is there it is
    // done with slot 0's scan.
    ASSERT_EQ(::mkdir(dir_.sub("empty").c_str(), 0700), 0);
    ASSERT_EQ(Photrail_AddMonitorDir(dir_.sub("empty"), 1, true), 0);
    ASSERT_TRUE(WaitFor([&] { return Exists(dir_.sub("photrail/pic_src_1.touch")); }));
    EXPECT_FALSE(Exists(marker));
    ASSERT_EQ(Photrail_RemoveMonitorDir(1), 0);
    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    // The scan is still asked for: the next wake-up runs it and the picture goes up.
    ASSERT_EQ(Photrail_Enable(true), 0);
    ASSERT_EQ(VPLFile_SetTime(dir_.sub("photrail/pic_enable.touch").c_str(),
                              VPLTime_GetWallClockTime() - 10 * VPLTIME_SECOND),
              0);
    ASSERT_EQ(Photrail_RemoveMonitorDir(7), 0);
    ASSERT_EQ(Photrail_PerformFullSyncDir(phone_.userId, 0), 0);
    ASSERT_TRUE(WaitFor([&] { return Objects().size() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return Exists(marker); }));
}

TEST_F(PhotoStreamCloudTest, MarkerNeverPassesAWaitingPictureSoARestartFindsIt) {
    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    const std::string internal = dir_.sub("photrail");
    // Pictures wait a minute: the young one is still queued when the scan completes.
    ASSERT_EQ(Photrail_Init(phone_.userId, internal, 60 * VPLTIME_SECOND, 0), 0);
    ASSERT_EQ(Photrail_Enable(true), 0);
    ASSERT_EQ(VPLFile_SetTime((internal + "/pic_enable.touch").c_str(), VPLTime_GetWallClockTime() - 100 * VPLTIME_SECOND),
              0);
    Put("cam/old.jpg", 1000, 1);
    ASSERT_EQ(VPLFile_SetTime(dir_.sub("cam/old.jpg").c_str(), VPLTime_GetWallClockTime() - 90 * VPLTIME_SECOND), 0);
    const std::string young = dir_.sub("cam/young.jpg");
    ASSERT_TRUE(zqe_test::WriteFile(young, Bytes(2000, 2)));
    const uint64_t youngTime = VPLTime_GetWallClockTime() - 20 * VPLTIME_SECOND;
    ASSERT_EQ(VPLFile_SetTime(young.c_str(), youngTime), 0);
    ASSERT_EQ(Photrail_AddMonitorDir(dir_.sub("cam"), 0, true), 0);
    const std::string marker = internal + "/pic_src_0.touch";
    ASSERT_TRUE(WaitFor([&] { return Exists(marker) && Objects().size() == 1; }));
    VPLFS_stat_t st;
    ASSERT_EQ(VPLFS_Stat(marker.c_str(), &st), 0);
    EXPECT_LE(static_cast<uint64_t>(st.mtime), youngTime / VPLTIME_SECOND);
    // A restart forgets the queue; the marker lets the new scan find the young picture.
    ASSERT_EQ(Photrail_Destroy(), 0);
    ASSERT_EQ(Photrail_Init(phone_.userId, internal, 0, 0), 0);
    ASSERT_EQ(Photrail_AddMonitorDir(dir_.sub("cam"), 0, false), 0);
    ASSERT_TRUE(WaitFor([&] { return Objects().size() == 2; }));
    EXPECT_EQ(Objects().at(Cloud("young.jpg")).second, 2000u);
    EXPECT_EQ(Objects().at(Cloud("old.jpg")).first, 1);  // not found again
}

TEST_F(PhotoStreamCloudTest, AWaitingPictureWhoseJobFailsStaysQueuedUntilItGoesIn) {
    const std::string internal = dir_.sub("photrail");
    ASSERT_EQ(Photrail_Init(phone_.userId, internal, 100 * VPLTIME_MILLISECOND, 0), 0);
    ASSERT_EQ(Photrail_Enable(true), 0);
    ASSERT_EQ(VPLFile_SetTime((internal + "/pic_enable.touch").c_str(), VPLTime_GetWallClockTime() - 10 * VPLTIME_SECOND),
              0);
    // Modified "now" (in the future, even): it waits before it is queued.
    const std::string young = dir_.sub("cam/y.jpg");
    ASSERT_TRUE(zqe_test::WriteFile(young, Bytes(3000, 3)));
    ASSERT_EQ(VPLFile_SetTime(young.c_str(), VPLTime_GetWallClockTime() + 5 * VPLTIME_SECOND), 0);
    zqe_test::StdoutCapture out(zqe_test::StdoutCapture::Mode::kTee);
    ASSERT_EQ(Photrail_AddMonitorDir(dir_.sub("cam"), 0, true), 0);
    // Several failed hand-overs.
    ASSERT_TRUE(out.waitFor(
        [](const std::string& t) {
            const size_t first = t.find("FAILED processFile(");
            return first != std::string::npos && t.find("FAILED processFile(", first + 1) != std::string::npos;
        },
        std::chrono::seconds(30)));
    out.stop();
    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    ASSERT_TRUE(WaitFor([&] { return Objects().size() == 1; }));
}

// A file whose metadata lists one revision the engine cannot read is dropped: none of its
// revisions is fetched, since the latest cannot be known and a smaller one would come
// down as the new photo.
using PhotoStreamBrokenRevisionList = ScriptedChangeListTest;
TEST_F(PhotoStreamBrokenRevisionList, NoRevisionOfTheFileIsFetched) {
    Start([](const std::string& target) -> std::string {
        if (target.find("/vcs/datasetchanges/") == 0)
            return R"({"currentVersion":9,"changeList":[)"
                   R"({"name":"photos/a.jpg","compId":5,"type":"file","isDeleted":false}]})";
        if (target.find("/vcs/filemetadata/") == 0)
            return R"({"compId":5,"revisionList":[{"revision":3,"updateDevice":1},)"
                   R"({"revision":"7","updateDevice":1}]})";
        return "old body";
    });
    const auto askedForMetadata = [&] {
        for (const std::string& t : Targets())
            if (t.find("/vcs/filemetadata/") == 0) return true;
        return false;
    };
    ASSERT_TRUE(WaitFor(askedForMetadata));
    ASSERT_TRUE(WaitFor([&] { return QueryInt(root_ + "/sd/db", "SELECT COUNT(*) FROM sd_job") == 0; }));
    Stop();
    for (const std::string& t : Targets()) EXPECT_NE(t.find("/vcs/file/"), 0u) << t;
}

// A change list whose next version does not move on is read once more, not for ever.
using PhotoStreamStuckList = ScriptedChangeListTest;
TEST_F(PhotoStreamStuckList, PagingStopsWhenTheNextVersionDoesNotAdvance) {
    Start(R"({"currentVersion":10,"nextVersion":3,"changeList":[]})");
    ASSERT_TRUE(WaitFor([&] { return Targets().size() >= 2; }));
    ASSERT_TRUE(PassOverTheEarlierDatasetsEnded());
    Stop();
    const std::vector<std::string> targets = Targets77();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_NE(targets[0].find("max=500"), std::string::npos);
    EXPECT_NE(targets[1].find("changeSince=3"), std::string::npos);
    EXPECT_EQ(QueryInt(root_ + "/sd/db", "SELECT version FROM sd_version WHERE did=77"), 3);
}

// A change list with negative versions is refused whole: no version is kept (it would
// wrap to a huge one) and none of its files becomes a job.
using PhotoStreamNegativeVersion = ScriptedChangeListTest;
TEST_F(PhotoStreamNegativeVersion, APageWithANegativeVersionIsRefused) {
    Start(R"({"currentVersion":-1,"nextVersion":-5,"changeList":[)"
          R"({"name":"photos/a.jpg","compId":5,"type":"file","isDeleted":false}]})");
    ASSERT_TRUE(WaitFor([&] { return !Targets().empty(); }));
    ASSERT_TRUE(PassOverTheEarlierDatasetsEnded());  // the page was read, not cut short by the stop
    Stop();
    EXPECT_EQ(QueryInt(root_ + "/sd/db", "SELECT COUNT(*) FROM sd_version WHERE did=77"), 0);
    EXPECT_EQ(QueryInt(root_ + "/sd/db", "SELECT COUNT(*) FROM sd_job"), 0);
    EXPECT_EQ(Targets77().size(), 1u);
}

}  // namespace

namespace {

using namespace photo_stream_test;

TEST_F(PhotoStreamCloudTest, PictureHandedOverGoesUpFromAPrivateCopyThatGoesWithTheJob) {
    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    EXPECT_EQ(Photrail_SendToCameraRoll(phone_.userId, dir_.sub("cam/a.gif")), CCD_ERROR_PARAMETER);
    const std::string f = Put("cam/Shot.Tiff", 4321, 4);
    ASSERT_EQ(Photrail_SendToCameraRoll(phone_.userId, f), 0);
    ASSERT_TRUE(WaitFor([&] { return Objects().size() == 1; }));
    EXPECT_EQ(Objects().at(Cloud("Shot.Tiff")).second, 4321u);
    ASSERT_TRUE(WaitFor([&] { return QueryInt(root_ + "/su/db", "SELECT COUNT(*) FROM su_job") == 0; }));
    // The copy goes right after its job's row (a crash between leaves a stray copy).
    EXPECT_TRUE(WaitFor([&] { return VisibleEntries(root_ + "/su/tmp") == 0; }))
        << VisibleEntries(root_ + "/su/tmp") << " entries left";
    EXPECT_TRUE(Exists(f));  // the caller's file is left alone
}

// The names in `dir`, sorted.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// What a stop between a copy's creation and its job's row, or between a job's row and
// its file's removal, leaves: a private copy or a download no job names, which no later
// pass would delete. The start deletes those before any job runs; the files of the jobs
// still queued, other names, sub-folders, links and anything beside the folders stay.
TEST_F(PhotoStreamCloudTest, AtTheStartStrayCopiesAndDownloadsGoAndTheJobsKeepTheirFiles) {
    daemon_.setConnected(false);  // nothing runs: only the start's sweep changes the folders
    const std::string su = root_ + "/su/", sd = root_ + "/sd/";
    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    const std::string picture = Put("cam/live.jpg", 5000, 3);
    ASSERT_EQ(SyncUp_AddJob(picture, true, 1, 1, dataset_, Cloud("live.jpg"), ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD), 0);
    ASSERT_EQ(SyncUp_Stop(false), 0);
    ASSERT_TRUE(SyncUp_WaitDestroyed(10000));
    const std::vector<std::string> copies = Names(su + "tmp");
    ASSERT_EQ(copies.size(), 1u);
    const std::string copy = copies[0];
    uint64_t id = 0;
    {
        SyncDownJobs jobs(sd);
        ASSERT_EQ(jobs.Check(), 0);
        ASSERT_EQ(jobs.AddJob(dataset_, "photos/20130101_000003.jpg", 5, dir_.sub("full/20130101_000003.jpg"),
                              ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_FULL_RES, &id),
                  0);
        ASSERT_EQ(jobs.SetJobDownloadPath(id, "tmp/sd_" + std::to_string(id)), 0);
    }
    const std::string download = "sd_" + std::to_string(id);
    std::filesystem::create_directories(sd + "tmp/sd_77");
    ASSERT_TRUE(zqe_test::WriteFile(sd + "tmp/" + download, "half a download"));
    ASSERT_TRUE(zqe_test::WriteFile(sd + "tmp/sd_77/sd_78", "in a sub-folder"));
    std::filesystem::create_directories(su + "tmp/5-5");
    const std::string outside = dir_.sub("outside.jpg");
    ASSERT_TRUE(zqe_test::WriteFile(outside, "not the engine's"));
    ASSERT_EQ(::symlink(outside.c_str(), (su + "tmp/6-6").c_str()), 0);
    struct Planted {
        std::string path;
        bool stays;
    } planted[] = {
        {su + "tmp/1387000000000000-3", false},    // a copy whose row never came
        {su + "tmp/1387000000000001-12", false},   // a copy whose row went
        {sd + "tmp/sd_" + std::to_string(id + 1000), false},  // a download whose row went
        {su + "tmp/notes.txt", true},
        {su + "tmp/1387000000000002-4.part", true},
        {sd + "tmp/sd_9.part", true},
        {sd + "tmp/sd_", true},
        {su + "1387000000000003-5", true},  // beside the folder
        {sd + "sd_4242", true},
    };
    for (const Planted& p : planted) ASSERT_TRUE(zqe_test::WriteFile(p.path, "planted")) << p.path;

    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    ASSERT_EQ(SyncDown_Start(phone_.userId), 0);
    for (const Planted& p : planted) EXPECT_EQ(Exists(p.path), p.stays) << p.path;
    EXPECT_EQ(Names(su + "tmp"), Sorted({copy, "1387000000000002-4.part", "5-5", "6-6", "notes.txt"}));
    EXPECT_EQ(Names(sd + "tmp"), Sorted({download, "sd_", "sd_77", "sd_9.part"}));
    EXPECT_EQ(zqe_test::ReadFile(su + "tmp/" + copy), Bytes(5000, 3));
    EXPECT_EQ(zqe_test::ReadFile(sd + "tmp/" + download), "half a download");
    EXPECT_EQ(zqe_test::ReadFile(sd + "tmp/sd_77/sd_78"), "in a sub-folder");
    EXPECT_EQ(zqe_test::ReadFile(outside), "not the engine's");
    EXPECT_EQ(QueryInt(su + "db", "SELECT COUNT(*) FROM su_job"), 1);
    EXPECT_EQ(QueryInt(sd + "db", "SELECT COUNT(*) FROM sd_job"), 1);
}

TEST_F(PhotoStreamCloudTest, StopDuringAnUploadCancelsItAndTheJobStaysForTheNextStart) {
    cloud_->InjectFault(zqe_cloud::Fault::Delay("vcs", "store", 4000));
    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    const std::string f = Put("cam/slow.jpg", 200000, 5);
    ASSERT_EQ(SyncUp_AddJob(f, false, 1, 1, dataset_, Cloud("slow.jpg"), ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD), 0);
    ASSERT_TRUE(WaitFor([&] {
        return QueryInt(root_ + "/su/db", "SELECT COUNT(*) FROM su_job WHERE disp_ts IS NOT NULL") == 1;
    }));
    // The picture has reached the store, whose answer is held back.
    ASSERT_TRUE(WaitFor([&] { return cloud_->FaultsTaken("vcs", "store") == 1; }));
    ASSERT_EQ(SyncUp_Stop(false), 0);
    // Ended by the cancel, well before the held reply would come.
    ASSERT_TRUE(SyncUp_WaitDestroyed(2500));
    EXPECT_EQ(QueryInt(root_ + "/su/db", "SELECT ul_failed FROM su_job"), 1);
    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    ASSERT_TRUE(WaitFor([&] { return Objects().size() == 1; }));
}

}  // namespace

namespace {

// Changes read while the disk is full: whatever part of them the job database could not
// take (no job, no version; or the version but not the jobs) is read again at the next
// retry pass, with no notification; downloads cut by the full disk leave nothing in the
// folder; every photo comes down once space is back.
TEST_F(PhotoStreamCloudTest, ChangesReadOnAFullDiskAreReadAgainAndComeDownOnceSpaceIsBack) {
    const std::vector<std::string> names = {"20130101_000001.jpg", "20130101_000002.jpg", "20130101_000003.jpg"};
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(Upload(tablet_, cloud_->Ports().vcs, dataset_, "photos/" + names[i], Bytes(600000 + i, int(i))), 0);
    __ccdConfig.syncDownRetryInterval = 1;
    // Marks the change-list reads (a delay of 1 ms each) so that the test can count them.
    cloud_->InjectFault(zqe_cloud::Fault::Delay("vcs", "datasetchanges", 1, 1000));
    // Bytes left free: none at all; room for the version's update but not for a job; room
    // for the jobs but not for a photo.
    const struct {
        size_t leave;
        bool downloadsCut;
    } cases[] = {{0, false}, {9000, false}, {200000, true}};
    for (const auto& [leave, downloadsCut] : cases) {
        SCOPED_TRACE("bytes left free: " + std::to_string(leave));
        std::string why;
        auto disk = zqe_test::SmallDisk::Mount(8 << 20, &why);
        if (!disk) GTEST_SKIP() << why;
        CCDStorage_Init((disk->root() + "/app").c_str());
        root_ = CCDStorage_GetRoot();
        const std::string full = disk->root() + "/full";
        ASSERT_EQ(::mkdir(full.c_str(), 0700), 0);
        daemon_.fullRes.set_dir(full);
        const int fetchesBefore = cloud_->FaultsTaken("vcs", "datasetchanges");
        ASSERT_EQ(SyncDown_Start(phone_.userId), 0);
        ASSERT_TRUE(disk->Fill(leave));
        ASSERT_EQ(SyncDown_NotifyDatasetContentChange(dataset_, false), 0);
        const std::string db = root_ + "/sd/db";
        // A second read means the first one was done with on the full disk (a database
        // that took all of it has nothing to read again).
        ASSERT_TRUE(WaitFor([&] {
            return cloud_->FaultsTaken("vcs", "datasetchanges") >= fetchesBefore + 2 ||
                   (QueryInt(db, "SELECT COUNT(*) FROM sd_job") == 3 && QueryInt(db, "SELECT COUNT(*) FROM sd_version") == 1);
        }));
        if (downloadsCut) {
            ASSERT_TRUE(WaitFor([&] { return QueryInt(db, "SELECT COUNT(*) FROM sd_job WHERE dl_failed > 0") == 3; }));
        }
        for (const std::string& n : names) EXPECT_FALSE(Exists(full + "/" + n)) << n;
        disk->Free();
        EXPECT_TRUE(WaitFor([&] {
            for (size_t i = 0; i < names.size(); ++i)
                if (zqe_test::ReadFile(full + "/" + names[i]) != Bytes(600000 + i, int(i))) return false;
            return true;
        }));
        EXPECT_TRUE(WaitFor([&] { return QueryInt(db, "SELECT COUNT(*) FROM sd_job") == 0; }));
        EXPECT_EQ(VisibleEntries(root_ + "/sd/tmp"), 0);
        ASSERT_EQ(SyncDown_Stop(false), 0);
        ASSERT_TRUE(SyncDown_WaitDestroyed(20000));
    }
}

// A change list the cloud did not give (an error status, a connection closed without an
// answer or cut short, an answer that does not parse) is asked for again at the next
// retry pass: no notice may come until the dataset changes again, so without that the
// photos would not come down.
TEST_F(PhotoStreamCloudTest, AChangeListThatCouldNotBeReadIsReadAgainAtTheNextRetryPass) {
    const std::string name = "20130101_000001.jpg";
    ASSERT_EQ(Upload(tablet_, cloud_->Ports().vcs, dataset_, "photos/" + name, Bytes(4000, 7)), 0);
    ::mkdir(dir_.sub("full").c_str(), 0700);
    daemon_.fullRes.set_dir(dir_.sub("full"));
    __ccdConfig.syncDownRetryInterval = 1;
    for (const auto& [what, fault] : zqe_cloud_test::ReadFaults("datasetchanges")) {
        SCOPED_TRACE(what);
        const std::string local = dir_.sub("full/" + name);
        ::unlink(local.c_str());
        const int taken = cloud_->FaultsTaken("vcs", "datasetchanges");
        cloud_->InjectFault(fault);
        ASSERT_EQ(SyncDown_Start(phone_.userId), 0);
        ASSERT_EQ(SyncDown_NotifyDatasetContentChange(dataset_, false), 0);
        ASSERT_TRUE(WaitFor([&] { return cloud_->FaultsTaken("vcs", "datasetchanges") == taken + 1; }));
        EXPECT_TRUE(WaitFor([&] { return zqe_test::ReadFile(local) == Bytes(4000, 7); }));
        ASSERT_EQ(SyncDown_Stop(true), 0);
        ASSERT_TRUE(SyncDown_WaitDestroyed(20000));
    }
}

// The cache refuses the download folder while a change list is read (the daemon is
// stopping, say): the change got no job, so the dataset's version stays and the photo
// comes at the next read.
TEST_F(PhotoStreamCloudTest, AChangeWhoseDownloadFolderTheCacheRefusedIsReadAgain) {
    const std::string name = "20130101_000002.jpg";
    ASSERT_EQ(Upload(tablet_, cloud_->Ports().vcs, dataset_, "photos/" + name, Bytes(3000, 9)), 0);
    ::mkdir(dir_.sub("full").c_str(), 0700);
    daemon_.fullRes.set_dir(dir_.sub("full"));
    daemon_.downloadDirRefusals = 1;
    __ccdConfig.syncDownRetryInterval = 1;
    ASSERT_EQ(SyncDown_Start(phone_.userId), 0);
    ASSERT_EQ(SyncDown_NotifyDatasetContentChange(dataset_, false), 0);
    EXPECT_TRUE(WaitFor([&] { return zqe_test::ReadFile(dir_.sub("full/" + name)) == Bytes(3000, 9); }));
    ASSERT_EQ(SyncDown_Stop(true), 0);
    ASSERT_TRUE(SyncDown_WaitDestroyed(20000));
}

// Uploads while the job database cannot be written (a full disk): a job whose dispatch
// could not be stamped is not taken again and again within the pass (each time asking the
// cloud whether it is there already, and the jobs after it never going up); every picture
// goes up once, and the jobs go once space is back.
TEST_F(PhotoStreamCloudTest, UploadsWhileTheJobDatabaseIsFullTakeEachJobOncePerPass) {
    std::string why;
    auto disk = zqe_test::SmallDisk::Mount(8 << 20, &why);
    if (!disk) GTEST_SKIP() << why;
    CCDStorage_Init((disk->root() + "/app").c_str());
    root_ = CCDStorage_GetRoot();
    daemon_.setConnected(false);
    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    const int pictures = 3;
    for (int i = 0; i < pictures; ++i) {
        const std::string f = Put("cam/p" + std::to_string(i) + ".jpg", 4000 + i, i);
        ASSERT_EQ(SyncUp_AddJob(f, false, 1700000000, 1700000000, dataset_, Cloud("p" + std::to_string(i) + ".jpg"),
                                ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD),
                  0);
    }
    // Marks the metadata reads (a delay of 1 ms each) so that the test can count them.
    cloud_->InjectFault(zqe_cloud::Fault::Delay("vcs", "filemetadata", 1, 100000));
    ASSERT_TRUE(disk->Fill(0));
    ASSERT_EQ(SyncUp_NotifyConnectionChange(true), 0);  // one pass
    ASSERT_TRUE(WaitFor([&] { return Objects().size() == static_cast<size_t>(pictures); }))
        << Objects().size() << " pictures up";
    // Their removal failed: the next pass finds them in the cloud and lets them go, each
    // read once or twice in all, not hundreds of times, and none sent again.
    disk->Free();
    ASSERT_EQ(SyncUp_NotifyConnectionChange(true), 0);
    EXPECT_TRUE(WaitFor([&] { return QueryInt(root_ + "/su/db", "SELECT COUNT(*) FROM su_job") == 0; }));
    EXPECT_LE(cloud_->FaultsTaken("vcs", "filemetadata"), 2 * pictures);
    for (const auto& [path, object] : Objects()) EXPECT_EQ(object.first, 1) << path;
    ASSERT_EQ(SyncUp_Stop(false), 0);
    ASSERT_TRUE(SyncUp_WaitDestroyed(20000));
}

}  // namespace
