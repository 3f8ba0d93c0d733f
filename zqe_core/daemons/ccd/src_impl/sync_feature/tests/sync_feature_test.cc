// The sync-feature registry with the real folder sync engine against the loopback cloud
// (storage REST over TLS on 127.0.0.1), the user's session from the daemon's real cache,
// and the media catalog as the recording double. What the engine sent is checked in the
// cloud's own record of objects; what the registry decided, in its log lines.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "EventManagerPb.hpp"
#include "SyncFeatureMgr.hpp"
#include "ccd_error.h"
#include "mca.hpp"
#include "mm_test_support.h"
#include "signed_in_cloud_test.h"
#include "sync_config_thread_pool.h"
#include "vplex_vs_directory.h"

namespace {

using cloudtest::WaitFor;
namespace vsd = vplex::vsDirectory;

// Answers for any cluster with the same address, that of the loopback cloud, which the fixture
// fills in before it registers the object.
class TestServices : public SyncFeatureServices {
public:
    int getStorageUrlPrefix(uint64_t, std::string& urlPrefix) override {
        urlPrefix = prefix;
        return 0;
    }
    std::string prefix;
};

// Runs the registry against a loopback cloud: SetUp makes the metadata dataset there, registers
// the storage address, opens an event queue, signs the user in and starts the manager. Tests add
// configurations with Add and then look at the outcome from three sides: the cloud's objects, the
// posted state events and the captured log. Syncing runs in the background, so positive results
// are awaited with WaitFor instead of being read once.
class SyncFeatureTest : public cloudtest::SignedInCloudTest {
protected:
    void SetUp() override {
        SignedInCloudTest::SetUp();
        // The timing is process-wide, so it is set before a configuration exists and TearDown puts
        // the defaults back.
        SyncConfigTiming t;
        t.attemptWait = 2000;
        t.errorRetryWait = 300000;
        SyncConfig_SetTiming(t);
        vsd::AddDataSetInput in;
        *in.mutable_session() = Session(device_);
        in.set_userid(device_.userId);
        in.set_datasetname("Media MetaData VCS");
        in.set_datasettypeid(vsd::USER_CONTENT_METADATA);
        vsd::AddDataSetOutput out;
        // A fatal failure in SetUp makes gtest skip the test body but still run TearDown.
        ASSERT_EQ(VPLVsDirectory_AddDataSet(vsds_, zqe_cloud_test::kTimeout, in, &out), 0);
        dataset_ = out.datasetid();
        services_.prefix = "https://" + cloud_->ClusterHost(1) + ":" + std::to_string(cloud_->Ports().vcs);
        SyncFeatureMgr_SetServices(&services_);
        ASSERT_EQ(EventManagerPb_Init(), 0);
        // The queue is made before the manager starts, so that state changes from the first
        // configuration on are posted to it.
        ASSERT_EQ(EventManagerPb_CreateQueue(&queue_), 0);
        StartSignedIn(ccd::CachedUserDetails());
        ASSERT_EQ(SyncFeatureMgr_Start(), 0);
    }
    void TearDown() override {
        // The order matters: configurations go first, then the manager stops, then a catalog
        // refresh still running is awaited. Only after that are the services and the event manager
        // taken away.
        SyncFeatureMgr_RemoveAll();
        SyncFeatureMgr_Stop();
        EXPECT_TRUE(SyncFeatureMgr_WaitCatalogRefreshIdle(20 * VPLTIME_SECOND));
        SyncFeatureMgr_SetServices(nullptr);
        EventManagerPb_Quit();
        SyncConfig_SetTiming(SyncConfigTiming());
        SignedInCloudTest::TearDown();
    }

    // The folder may exist already when a test adds the same configuration again, so the result of
    // mkdir is ignored. Passing 0 for enableNow adds the configuration without activating it.
    int Add(ccd::SyncFeature_t feature, SyncType type, const std::string& local, const std::string& server,
            int enableNow = 1) {
        ::mkdir(local.c_str(), 0700);
        return SyncFeatureMgr_Add(device_.userId, dataset_, VcsCategory::metadata(), feature, enableNow, type,
                                  SyncPolicy(), local, server, 0, 0);
    }
    // The cloud's objects of the user: path -> revision.
    std::map<std::string, int64_t> Objects() {
        std::map<std::string, int64_t> out;
        const auto user = cloud_->DescribeUser("kim");
        // An unknown user gives an empty map, which a waiting caller sees as "nothing uploaded
        // yet".
        if (!user) return out;
        for (const auto& o : (*user)["objects"]) out[o["path"].get<std::string>()] = o["revision"].get<int64_t>();
        return out;
    }
    // The feature states posted so far for `feature`, in order.
    std::vector<int> States(ccd::SyncFeature_t feature) {
        google::protobuf::RepeatedPtrField<ccd::CcdiEvent> events;
        EventManagerPb_GetEvents(queue_, 0, 0, &events);
        for (const auto& e : events) {
            // Changes of all features are kept in seen_, because one call filters for one feature
            // while the events read may belong to others. The result is therefore the history so
            // far and not just the news.
            if (e.has_sync_feature_status_change()) seen_.push_back(e.sync_feature_status_change());
        }
        std::vector<int> out;
        for (const auto& c : seen_) {
            if (c.feature() == feature) {
                out.push_back(c.status().status());
                EXPECT_FALSE(c.status().has_pending_files());
                EXPECT_FALSE(c.has_device_id());
            }
        }
        return out;
    }
    ccd::FeatureSyncStateType_t State(ccd::SyncFeature_t feature) {
        // Starts as out of sync, so a lookup that fails cannot pass for the in-sync state that
        // callers wait for.
        ccd::FeatureSyncStateType_t s = ccd::CCD_FEATURE_STATE_OUT_OF_SYNC;
        EXPECT_EQ(SyncFeatureMgr_GetStatus(device_.userId, feature, &s), 0);
        return s;
    }
    int Refreshes(int kind) {
        // Counts the recorded calls whose text names exactly this catalog, so a refresh of another
        // kind is not included.
        return static_cast<int>(
            ccd_doubles::CallsAmong({"MCAUpdateMetadataDB(" + std::to_string(kind) + ")"}).size());
    }

    uint64_t dataset_ = 0;
    uint64_t queue_ = 0;
    TestServices services_;
    std::vector<ccd::EventSyncFeatureStatusChange> seen_;
};

// An error outweighs progress: syncing with an error is out of sync. Scanning alone still counts
// as in sync, so the app sees syncing only while there is something to transfer.
TEST(SyncFeatureState, ErrorThenProgressDecideTheAppState) {
    struct Case {
        SyncConfigStatus status;
        bool hasError;
        ccd::FeatureSyncStateType_t state;
    } cases[] = {
        {SYNC_CONFIG_STATUS_DONE, false, ccd::CCD_FEATURE_STATE_IN_SYNC},
        {SYNC_CONFIG_STATUS_SCANNING, false, ccd::CCD_FEATURE_STATE_IN_SYNC},
        {SYNC_CONFIG_STATUS_SYNCING, false, ccd::CCD_FEATURE_STATE_SYNCING},
        {SYNC_CONFIG_STATUS_DONE, true, ccd::CCD_FEATURE_STATE_OUT_OF_SYNC},
        {SYNC_CONFIG_STATUS_SYNCING, true, ccd::CCD_FEATURE_STATE_OUT_OF_SYNC},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SyncFeatureMgr_FeatureState(c.status, c.hasError), c.state) << c.status << " " << c.hasError;
    }
}

TEST_F(SyncFeatureTest, SameParametersKeepTheConfigurationAnotherServerFolderReplacesIt) {
    mmtest::LogCapture log;
    const std::string up = dir_.sub("index");
    ASSERT_EQ(Add(ccd::SYNC_FEATURE_METADATA_PHOTO_INDEX_UPLOAD, SYNC_TYPE_ONE_WAY_UPLOAD, up, "ph/i"), 0);
    ASSERT_EQ(Add(ccd::SYNC_FEATURE_METADATA_PHOTO_INDEX_UPLOAD, SYNC_TYPE_ONE_WAY_UPLOAD, up, "ph/i"), 0);
    // The second Add is recognised as identical: one "No change" line, and still only one "Added"
    // line from the first call.
    EXPECT_EQ(log.count("No change needed for user="), 1);
    EXPECT_EQ(log.count("Parameters changed for user="), 0);
    EXPECT_EQ(log.count("Added: user="), 1);

    // Only the server folder differs, "ph/i2" instead of "ph/i". That is enough to replace the
    // configuration, which brings the "Added" count from 1 to 2.
    ASSERT_EQ(Add(ccd::SYNC_FEATURE_METADATA_PHOTO_INDEX_UPLOAD, SYNC_TYPE_ONE_WAY_UPLOAD, up, "ph/i2"), 0);
    EXPECT_EQ(log.count("Parameters changed for user="), 1);
    EXPECT_EQ(log.count("Added: user="), 2);
    // The new configuration is the one that works: a file goes to the new folder.
    zqe_test::WriteFile(up + "/a.idx", "index bytes");
    // The file was written after the configuration was added, so the change is reported by hand.
    SyncFeatureMgr_ReportLocalChangeByUser(device_.userId);
    ASSERT_TRUE(WaitFor([&] { return Objects().count("ph/i2/a.idx") == 1; })) << Objects().size();
    EXPECT_EQ(Objects().count("ph/i/a.idx"), 0u);
    // One entry is left: the user's removal removes exactly one configuration.
    EXPECT_EQ(SyncFeatureMgr_RemoveByUser(device_.userId), 0);
    // One removal belongs to the replacement above and one to RemoveByUser. A third would mean
    // that the old entry had been left beside the new one.
    EXPECT_EQ(log.count("Removing user="), 2);
    EXPECT_EQ(SyncFeatureMgr_Remove(device_.userId, ccd::SYNC_FEATURE_METADATA_PHOTO_INDEX_UPLOAD),
              CCD_ERROR_NOT_FOUND);
}

TEST_F(SyncFeatureTest, StatusFollowsTheConfigurationAndChangesArePosted) {
    const std::string up = dir_.sub("thumbs");
    ::mkdir(up.c_str(), 0700);
    // The files exist before the configuration is added, so its first scan finds work and the
    // state has to pass through syncing.
    for (int i = 0; i < 3; ++i) zqe_test::WriteFile(up + "/t" + std::to_string(i) + ".jpg", std::string(5000, 'a' + i));
    ccd::FeatureSyncStateType_t s = ccd::CCD_FEATURE_STATE_SYNCING;
    EXPECT_EQ(SyncFeatureMgr_GetStatus(device_.userId, ccd::SYNC_FEATURE_METADATA_PHOTO_THUMB_UPLOAD, &s),
              CCD_ERROR_NOT_FOUND);
    ASSERT_EQ(Add(ccd::SYNC_FEATURE_METADATA_PHOTO_THUMB_UPLOAD, SYNC_TYPE_ONE_WAY_UPLOAD, up, "ph/t"), 0);
    // The objects are awaited before the state, because scanning also reads as in sync and the
    // state alone could be right before the upload has begun.
    ASSERT_TRUE(WaitFor([&] { return Objects().size() == 3; })) << Objects().size();
    ASSERT_TRUE(WaitFor([&] {
        return State(ccd::SYNC_FEATURE_METADATA_PHOTO_THUMB_UPLOAD) == ccd::CCD_FEATURE_STATE_IN_SYNC;
    }));
    // Posted only where the app state changed: syncing, then in sync.
    ASSERT_TRUE(WaitFor([&] {
        // The events are awaited separately, as the state may already be readable when its event
        // is not yet in the queue.
        const auto states = States(ccd::SYNC_FEATURE_METADATA_PHOTO_THUMB_UPLOAD);
        return !states.empty() && states.back() == ccd::CCD_FEATURE_STATE_IN_SYNC;
    }));
    const auto states = States(ccd::SYNC_FEATURE_METADATA_PHOTO_THUMB_UPLOAD);
    ASSERT_GE(states.size(), 2u);
    // Two equal neighbours would mean that an event was posted without a change of the app's
    // state.
    for (size_t i = 1; i < states.size(); ++i) EXPECT_NE(states[i], states[i - 1]);
    // The check for two or more states above keeps this index in range.
    EXPECT_EQ(states[states.size() - 2], ccd::CCD_FEATURE_STATE_SYNCING);

}

TEST_F(SyncFeatureTest, AbsolutePathsAreAskedOfTheFirstEntryWhoseFolderBeginsThePath) {
    const std::string thumbs = dir_.sub("t"), notes = dir_.sub("n");
    ASSERT_EQ(Add(ccd::SYNC_FEATURE_METADATA_PHOTO_THUMB_UPLOAD, SYNC_TYPE_ONE_WAY_UPLOAD, thumbs, "ph/t"), 0);
    ASSERT_EQ(Add(ccd::SYNC_FEATURE_NOTES, SYNC_TYPE_ONE_WAY_UPLOAD, notes, "notes"), 0);
    // Finds out which configuration was asked. The component id is unknown, so the lookup fails,
    // and the failure's log line carries the dataset and the feature number of the configuration
    // that answered. A result of 0 means that neither feature was seen.
    auto askedOf = [&](const std::string& path) {
        mmtest::LogCapture log;
        std::string abs;
        uint64_t mtime = 0;
        // An unknown component: the answering configuration's failure names its feature.
        EXPECT_LT(SyncFeatureMgr_LookupAbsPath(device_.userId, dataset_, 999999, 1, path, abs, mtime), 0);
        for (int f : {102, 20}) {
            if (log.has("SyncConfig_LookupAbsPath(" + std::to_string(dataset_) + "," + std::to_string(f) + ","))
                return f;
        }
        return 0;
    };
    EXPECT_EQ(askedOf("ph/t/a.jpg"), 102);
    // This path lies under neither "ph/t" nor "notes", and yet the notes entry is asked.
    EXPECT_EQ(askedOf("mu/t/a.jpg"), 20);
    std::string abs;
    uint64_t mtime = 0;
    // With another dataset id there is no entry to ask, so the answer comes from the registry
    // itself.
    EXPECT_EQ(SyncFeatureMgr_LookupAbsPath(device_.userId, dataset_ + 1, 1, 1, "ph/t/a.jpg", abs, mtime),
              CCD_ERROR_NOT_FOUND);
    // With the notes entry first, it answers every path.
    ASSERT_EQ(SyncFeatureMgr_Remove(device_.userId, dataset_, ccd::SYNC_FEATURE_METADATA_PHOTO_THUMB_UPLOAD), 0);
    // Removing the thumbnail entry and adding it again places it behind the notes entry, since
    // entries are tried in the order they were added.
    ASSERT_EQ(Add(ccd::SYNC_FEATURE_METADATA_PHOTO_THUMB_UPLOAD, SYNC_TYPE_ONE_WAY_UPLOAD, thumbs, "ph/t"), 0);
    EXPECT_EQ(askedOf("ph/t/a.jpg"), 20);
}

TEST_F(SyncFeatureTest, SetActiveReturnsWhatTheEngineAnsweredAndPausesTheConfiguration) {
    const std::string up = dir_.sub("music");
    ASSERT_EQ(Add(ccd::SYNC_FEATURE_METADATA_MUSIC_INDEX_UPLOAD, SYNC_TYPE_ONE_WAY_UPLOAD, up, "mu/i"), 0);
    EXPECT_EQ(SyncFeatureMgr_SetActive(device_.userId, dataset_, ccd::SYNC_FEATURE_METADATA_MUSIC_INDEX_UPLOAD, false),
              0);
    // Written and reported while the configuration is paused, so an upload now would show that the
    // pause has no effect.
    zqe_test::WriteFile(up + "/m.idx", "music");
    SyncFeatureMgr_ReportLocalChangeByUser(device_.userId);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a paused configuration sends nothing
    EXPECT_EQ(Objects().count("mu/i/m.idx"), 0u);
    // Activation alone must pick up the file: no second change report follows.
    EXPECT_EQ(SyncFeatureMgr_SetActive(device_.userId, dataset_, ccd::SYNC_FEATURE_METADATA_MUSIC_INDEX_UPLOAD, true),
              0);
    ASSERT_TRUE(WaitFor([&] { return Objects().count("mu/i/m.idx") == 1; }));
    EXPECT_EQ(SyncFeatureMgr_SetActive(device_.userId, dataset_ + 1, ccd::SYNC_FEATURE_METADATA_MUSIC_INDEX_UPLOAD, true),
              CCD_ERROR_NOT_FOUND);
}

TEST_F(SyncFeatureTest, ABurstOfDownloadedMetadataFilesRefreshesItsCatalogTwiceNotOncePerFile) {
    // The catalog refresh is held until every file is down.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // Holds the refresh on its own thread until the test releases it. The 20-second limit keeps a
    // failed test from hanging here for good.
    ccd_doubles::SetMcaUpdateHook([&](int) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    });
    // Written by another device; the first entry of a listing page is not served by the
    // loopback cloud, so five uploads give four downloads.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(Upload(device_, cloud_->Ports().vcs, dataset_, "ph/d/p" + std::to_string(i) + ".db",
                         std::string(1000 + i, 'p')),
                  0);
    }
    const std::string down = dir_.sub("photo_md");
    ASSERT_EQ(Add(ccd::SYNC_FEATURE_PHOTO_METADATA, SYNC_TYPE_ONE_WAY_DOWNLOAD, down, "ph/d"), 0);
    auto downloaded = [&] {
        int n = 0;
        for (int i = 0; i < 5; ++i) {
            struct stat st;
            if (::stat((down + "/p" + std::to_string(i) + ".db").c_str(), &st) == 0) n++;
        }
        return n;
    };
    // Reaching in sync while the refresh is still held shows that downloads do not wait for the
    // catalog.
    ASSERT_TRUE(WaitFor([&] {
        return downloaded() >= 4 && State(ccd::SYNC_FEATURE_PHOTO_METADATA) == ccd::CCD_FEATURE_STATE_IN_SYNC;
    })) << downloaded();
    ASSERT_GE(downloaded(), 2);
    {
        // The flag is changed under the mutex, so a hook between its check and its wait cannot
        // miss the notification.
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(SyncFeatureMgr_WaitCatalogRefreshIdle(20 * VPLTIME_SECOND));
    // The first file starts a refresh, which is held. The files that arrive meanwhile are gathered
    // into a single further one, so four downloads give 2 refreshes, not 4.
    EXPECT_EQ(Refreshes(media_metadata::MM_CATALOG_PHOTO), 2);
    EXPECT_EQ(Refreshes(media_metadata::MM_CATALOG_MUSIC), 0);
    EXPECT_EQ(Refreshes(media_metadata::MM_CATALOG_VIDEO), 0);
}

TEST_F(SyncFeatureTest, ThumbnailDownloadsStartNoCatalogRefresh) {
    // Two uploads are needed to get one download, because the loopback cloud does not serve the
    // first entry of a listing page. Only second.jpg is awaited.
    ASSERT_EQ(Upload(device_, cloud_->Ports().vcs, dataset_, "ph/t/first.jpg", "x"), 0);
    ASSERT_EQ(Upload(device_, cloud_->Ports().vcs, dataset_, "ph/t/second.jpg", "y"), 0);
    const std::string down = dir_.sub("photo_thumbs");
    ASSERT_EQ(Add(ccd::SYNC_FEATURE_PHOTO_THUMBNAILS, SYNC_TYPE_ONE_WAY_DOWNLOAD, down, "ph/t"), 0);
    ASSERT_TRUE(WaitFor([&] {
        struct stat st;
        return ::stat((down + "/second.jpg").c_str(), &st) == 0 &&
               State(ccd::SYNC_FEATURE_PHOTO_THUMBNAILS) == ccd::CCD_FEATURE_STATE_IN_SYNC;
    }));
    // Waiting for idle first makes the count of 0 meaningful, since a refresh just started would
    // otherwise be missed.
    ASSERT_TRUE(SyncFeatureMgr_WaitCatalogRefreshIdle(20 * VPLTIME_SECOND));
    EXPECT_EQ(Refreshes(media_metadata::MM_CATALOG_PHOTO), 0);
    // The downloaded file is found by its path.
    uint64_t compId = 0, revision = 0;
    bool isDir = true;
    ASSERT_EQ(SyncFeatureMgr_LookupComponentByPath(device_.userId, dataset_, ccd::SYNC_FEATURE_PHOTO_THUMBNAILS,
                                                   "second.jpg", compId, revision, isDir),
              0);
    EXPECT_NE(compId, 0u);
    // The file was uploaded once, so its revision is 1.
    EXPECT_EQ(revision, 1u);
    // The same path under a feature without a configuration is not found: the lookup stays within
    // the feature it is given.
    EXPECT_EQ(SyncFeatureMgr_LookupComponentByPath(device_.userId, dataset_, ccd::SYNC_FEATURE_PHOTO_METADATA,
                                                   "second.jpg", compId, revision, isDir),
              CCD_ERROR_NOT_FOUND);
}

TEST_F(SyncFeatureTest, OneWayConfigurationsShareThePoolTheSettingsName) {
    // A size of 0 means no pool. With shared set, downloads use the upload pool and its size alone
    // counts: {0, 1, 4} makes none although the download size is 4.
    struct Case {
        int upSize, shared, downSize;
        SyncType type;
        const char* made;  // the pool made, or null for none
    } cases[] = {
        {4, 0, 4, SYNC_TYPE_ONE_WAY_UPLOAD, "Creating OneWayUp ThreadPool"},
        {0, 0, 4, SYNC_TYPE_ONE_WAY_UPLOAD, nullptr},
        {4, 0, 4, SYNC_TYPE_ONE_WAY_DOWNLOAD, "Creating OneWayDown ThreadPool"},
        {4, 1, 4, SYNC_TYPE_ONE_WAY_DOWNLOAD, "Creating OneWayUp ThreadPool"},
        {0, 1, 4, SYNC_TYPE_ONE_WAY_DOWNLOAD, nullptr},
        {4, 0, 0, SYNC_TYPE_ONE_WAY_DOWNLOAD, nullptr},
    };
    // The whole configuration is copied and put back after the loop, so the sizes do not leak into
    // later tests.
    const CCDConfig saved = __ccdConfig;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        // The settings take effect when a configuration is added, not at start: in the first row
        // the manager was already running when they were assigned.
        __ccdConfig.uploadThreadPoolSize = c.upSize;
        __ccdConfig.downloadAndUploadUsesUploadThreadPool = static_cast<uint8_t>(c.shared);
        __ccdConfig.downloadThreadPoolSize = c.downSize;
        mmtest::LogCapture log;
        // The counter gives each configuration its own folder. The features stay disabled, since
        // only the choice of the pool is checked.
        ASSERT_EQ(Add(ccd::SYNC_FEATURE_PLAYLISTS, c.type, dir_.sub("pool" + std::to_string(n++)), "playlists", 0), 0);
        EXPECT_EQ(log.count("Creating OneWay"), c.made != nullptr ? 1 : 0);
        if (c.made != nullptr) {
            EXPECT_TRUE(log.has(c.made));
        }
        // "(nil)" is how glibc prints a null pointer, so its presence means that the configuration
        // was given no pool.
        EXPECT_EQ(log.has("threadPool=(nil)"), c.made == nullptr);
        // A second configuration of the same kind shares the pool.
        ASSERT_EQ(Add(ccd::SYNC_FEATURE_NOTES, c.type, dir_.sub("pool" + std::to_string(n++)), "notes", 0), 0);
        EXPECT_EQ(log.count("Creating OneWay"), c.made != nullptr ? 1 : 0);
        ASSERT_EQ(SyncFeatureMgr_RemoveAll(), 0);
        // Stopping and starting again drops the pool, so the next row must make its own and its
        // log count starts from a clean state.
        ASSERT_EQ(SyncFeatureMgr_Stop(), 0);
        ASSERT_EQ(SyncFeatureMgr_Start(), 0);
    }
    __ccdConfig = saved;
}

TEST_F(SyncFeatureTest, StartTwiceAndUnsupportedWaits) {
    EXPECT_EQ(SyncFeatureMgr_Start(), CCD_ERROR_ALREADY);
    EXPECT_EQ(SyncFeatureMgr_BlockUntilSyncDone(device_.userId), CCD_ERROR_NOT_SUPPORTED);
    // Removing by user succeeds even when there is nothing to remove, unlike removing a single
    // feature, which reports CCD_ERROR_NOT_FOUND.
    EXPECT_EQ(SyncFeatureMgr_RemoveByUser(device_.userId), 0);
}

}  // namespace
