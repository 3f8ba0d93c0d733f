// The media catalog of the signed-in user: a daemon signed in at the loopback cloud over
// TLS, collection files written byte by byte under the user's media folder, the catalog
// database checked through the catalog's queries and a connection of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "HttpSvc_Ccd_Dispatcher.hpp"
#include "cache_lock.hpp"
#include "ccd_core.hpp"
#include "ccd_error.h"
#include "ccd_test_util.h"
#include "ccdi.hpp"
#include "loopback_cloud.h"
#include "mca.hpp"
#include "sanitizer_build.h"
#include "vplex_http2.h"

namespace {

using mmtest::collectionFile;
using mmtest::collectionPath;
using mmtest::photoEntry;
using mmtest::trackEntry;
using QueryResults = google::protobuf::RepeatedPtrField<media_metadata::MCAMetadataQueryObject>;

// The one account of these tests: SetUp creates it at the loopback cloud and login() signs in with
// the same two strings, so the pair has to stay in step.
constexpr const char* kUser = "mara";
constexpr const char* kPassword = "pass-Birch-42";
// The id shows up in several spellings below: "1234" in the collection log lines, 0000000000001234
// in URLs and decimal 4660 in the thumbnail error line.
constexpr uint64_t kServer = 0x1234;
constexpr uint64_t kOtherServer = 0xabcdef01;

// Fixture that leaves a running daemon with nobody signed in and no catalog open. A test calls
// login() and then MCAInit() itself, and can write collection files before either, since the user
// id is known as soon as SetUp has created the account.
class CatalogTest : public ccdtest::CoreTest {
protected:
    // The order matters: the cloud has to be running before its CA file, resolve list and ports
    // can be asked for, and common.conf has to hold those ports before CCDStart brings up the
    // daemon that is to use them.
    void SetUp() override {
        CoreTest::SetUp();
        cloud_ = std::make_unique<zqe_cloud::LoopbackCloud>(zqe_cloud::CloudOptions{cloudDir_.path()});
        ASSERT_TRUE(cloud_->Start()) << cloud_->LastError();
        ASSERT_EQ(VPLHttp2::SetCaFile(cloud_->CaPath()), 0);
        ASSERT_EQ(VPLHttp2::SetResolveList(cloud_->ResolveList()), 0);
        const zqe_cloud::ServicePorts& p = cloud_->Ports();
        ccdtest::WriteBytes(app_.path() + "/conf/common.conf",
                            "infraDomain = " + cloud_->Domain() + "\niasPort = " + std::to_string(p.ias) +
                                "\nnusPort = " + std::to_string(p.nus) +
                                "\nvsdsContentPort = " + std::to_string(p.vsds) + "\n");
        // A failed creation becomes 0, which the next line rejects. Every folder and database path
        // below is derived from this id, so going on without it would point the tests at the wrong
        // user.
        userId_ = cloud_->CreateUser(kUser, kPassword).value_or(0);
        ASSERT_NE(userId_, 0u);
        ASSERT_EQ(CCDStart("ccd", app_.path().c_str(), "501", "title-1"), CCD_START_OK);
    }
    // Takes things down in reverse: catalog, daemon, then the cloud the daemon talks to. MCALogout
    // also runs here after tests that never opened a catalog or have closed it already, and
    // CCDShutdown expects a daemon, so a test that stops its own has to start another.
    void TearDown() override {
        MCALogout();
        CCDShutdown();
        CCDWaitForExit();
        cloud_->Stop();
        VPLHttp2::SetCaFile("");
        VPLHttp2::SetResolveList("");
        CoreTest::TearDown();
    }
    // The ASSERT in here returns from this helper only. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that a failed sign-in ends the test too.
    void login() {
        ccd::LoginInput in;
        in.set_user_name(kUser);
        in.set_password(kPassword);
        ccd::LoginOutput out;
        ASSERT_EQ(CCDILogin(in, out), 0);
    }
    std::string mm() const { return userDir(userId_) + "/mm"; }
    // The timestamp is part of the file's path, so writing a collection again with a new timestamp
    // adds a second file beside the old one. Tests that mean "replaced by a newer file" call
    // removeCollection for the old timestamp first.
    void writeCollection(const char* type, uint64_t server, const std::string& id, uint64_t ts,
                         const std::vector<std::string>& entries) {
        ccdtest::WriteBytes(collectionPath(mm(), type, server, id, ts), collectionFile(entries));
    }
    void removeCollection(const char* type, uint64_t server, const std::string& id, uint64_t ts) {
        // std::filesystem::remove returns false for a path that does not exist, so a wrong id or
        // timestamp in a test fails here instead of leaving the old file in place unnoticed.
        ASSERT_TRUE(std::filesystem::remove(collectionPath(mm(), type, server, id, ts)));
    }
    // Object id -> collection id of one query.
    std::map<std::string, std::string> query(media_metadata::DBFilterType_t filter, uint64_t server = kServer,
                                             int* rcOut = nullptr) {
        // The query appends to its output, so a fresh list is needed for the result to hold this
        // query's objects alone.
        QueryResults out;
        const int rc = MCAQueryMetadataObjects(server, filter, "", "", out);
        // With rcOut the caller judges the code itself, as the tests of refused queries do;
        // without it anything but 0 is a test failure.
        if (rcOut != nullptr) *rcOut = rc;
        else EXPECT_EQ(rc, 0);
        std::map<std::string, std::string> ids;
        // Keyed by object id: an object returned twice would collapse into one entry, so the map's
        // size counts distinct ids, not result rows.
        for (const auto& o : out) ids[o.cdo().object_id()] = o.collection_id();
        return ids;
    }
    // The file name carries the user id in plain hex without padding, unlike the user's folder,
    // which is padded to 16 digits.
    std::string dbName() const {
        char name[32];
        snprintf(name, sizeof name, "%llx", static_cast<unsigned long long>(userId_));
        return std::string(name) + ".metadb2";
    }
    // Stored collection -> its stored photos, read with a connection of the test's own
    // (empty when there is no database yet, or one killed before its tables were made).
    std::map<std::string, int> photosPerCollection() {
        const std::string path = userDir(userId_) + "/" + dbName();
        std::map<std::string, int> out;
        // A read-only open does not create a missing file but fails, and a daemon killed early may
        // not have got as far as making one, so absence is answered with an empty map.
        if (!std::filesystem::exists(path)) return out;
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
        sqlite3_stmt* st = nullptr;
        // Stays false unless both tables exist. A kill between creating the file and creating its
        // tables then reads as "nothing stored" and not as an SQL error.
        bool tables = false;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('collections', 'photos')", -1,
                               &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            tables = sqlite3_column_int(st, 0) == 2;
        sqlite3_finalize(st);
        // The first statement is finalized already. Without the reset, the finalize at the end
        // would get the dead pointer again when the tables are missing; on a null pointer it does
        // nothing.
        st = nullptr;
        // The count is a subquery per collection row and not a join, so a collection stored
        // without any photo still appears, with 0. That is exactly the partial state the kill test
        // has to notice.
        const char* sql =
            "SELECT c.collection_id, (SELECT COUNT(*) FROM photos p WHERE p.collection_id_ref = c.collection_id) "
            "FROM collections c";
        if (tables) {
            EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
            // The EXPECT above does not return on failure, so st can still be null here.
            while (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
                out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int(st, 1);
        }
        // Statements are finalized before the close, because sqlite3_close refuses a connection
        // that still has open ones.
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }
    // The stored collection rows, read with a connection of the test's own.
    std::set<std::string> storedCollections(uint64_t server) {
        const std::string path = userDir(userId_) + "/" + dbName();
        sqlite3* db = nullptr;
        std::set<std::string> out;
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
        sqlite3_stmt* st = nullptr;
        // SQLite integers are signed 64-bit, so the id is cast before it goes into the text:
        // 0x1234 becomes 4660, and an id with the top bit set would become the negative number
        // with the same bits.
        const std::string sql = "SELECT collection_id FROM collections WHERE cloud_pc_id = " +
                                std::to_string(static_cast<int64_t>(server));
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        } else {
            // Records the failure without returning, so the statement and the connection are still
            // released below.
            ADD_FAILURE() << sqlite3_errmsg(db);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    // Declared before cloud_, so it is destroyed after it: the folder outlives the server object
    // that was given its path.
    zqe_test::TempDir cloudDir_{"mca_cloud"};
    std::unique_ptr<zqe_cloud::LoopbackCloud> cloud_;
    uint64_t userId_ = 0;
};

using Ids = std::map<std::string, std::string>;

// Signed out is an ordinary state for queries and updates: they return the code, and the query
// writes no log line of its own. Only MCAInit reports the missing sign-in, and its failure leaves
// the catalog closed, as the last query shows.
TEST_F(CatalogTest, BeforeSignInNothingOpensAndQueriesAreRefusedQuietly) {
    ccdtest::LogCapture log;
    QueryResults out;
    EXPECT_EQ(MCAQueryMetadataObjects(kServer, media_metadata::MCA_MDQUERY_PHOTOITEM, "", "", out),
              CCD_ERROR_MCA_NOT_INIT);
    EXPECT_EQ(MCAUpdateMetadataDB(media_metadata::MM_CATALOG_PHOTO), CCD_ERROR_MCA_NOT_INIT);
    EXPECT_FALSE(log.has("MCAQueryMetadataObjects:"));
    EXPECT_EQ(MCAInit(), CCD_ERROR_MCA_NOT_SIGNED_IN);
    EXPECT_TRUE(log.has("Not signed-in!"));
    EXPECT_EQ(MCAQueryMetadataObjects(kServer, media_metadata::MCA_MDQUERY_PHOTOITEM, "", "", out),
              CCD_ERROR_MCA_NOT_INIT);
}

TEST_F(CatalogTest, InitOpensTheUsersCatalogFillsItOnceAndLogoutClosesIt) {
    // Both files exist before MCAInit, which has to pick them up by its own filling; no
    // MCAUpdateMetadataDB call is made in this test.
    writeCollection("ph", kServer, "holiday", 5, {photoEntry("p1", "beach"), photoEntry("p2", "dune")});
    writeCollection("mu", kServer, "songs", 7, {trackEntry("t1", "one", "ann")});
    ASSERT_NO_FATAL_FAILURE(login());
    {
        ccdtest::LogCapture log;
        ASSERT_EQ(MCAInit(), 0);
        EXPECT_TRUE(log.has("Populating Mca catagories"));
    }
    EXPECT_EQ(query(media_metadata::MCA_MDQUERY_PHOTOITEM), (Ids{{"p1", "holiday"}, {"p2", "holiday"}}));
    EXPECT_EQ(query(media_metadata::MCA_MDQUERY_MUSICTRACK), (Ids{{"t1", "songs"}}));

    // A second open keeps the first one's catalog.
    EXPECT_EQ(MCAInit(), CCD_ERROR_MCA_ALREADY_INIT);
    EXPECT_EQ(query(media_metadata::MCA_MDQUERY_PHOTOITEM).size(), 2u);

    // The values just outside the valid range 1-8. Unlike the closed catalog, a bad filter is
    // logged as well as returned.
    for (int filter : {0, 9}) {
        ccdtest::LogCapture log;
        int rc = 0;
        query(static_cast<media_metadata::DBFilterType_t>(filter), kServer, &rc);
        EXPECT_EQ(rc, CCD_ERROR_MCA_BAD_FILTER) << filter;
        EXPECT_TRUE(log.has("MCAQueryMetadataObjects:-14468")) << filter;
    }

    MCALogout();
    int rc = 0;
    query(media_metadata::MCA_MDQUERY_PHOTOITEM, kServer, &rc);
    EXPECT_EQ(rc, CCD_ERROR_MCA_NOT_INIT);

    // Opened again, the database was marked filled: only sync-driven updates change it.
    writeCollection("ph", kServer, "later", 1, {photoEntry("p3", "late")});
    // The capture starts after the logout, so it sees the second open only; the first one did log
    // the filling.
    ccdtest::LogCapture log;
    ASSERT_EQ(MCAInit(), 0);
    EXPECT_FALSE(log.has("Populating Mca catagories"));
    // p3 is on disk but not in the catalog: reopening a database marked filled does not read
    // collection files.
    EXPECT_EQ(query(media_metadata::MCA_MDQUERY_PHOTOITEM).count("p3"), 0u);
}

TEST_F(CatalogTest, UpdateAppliesChangedCollectionsByTimestampAndDropsGoneOnes) {
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_EQ(MCAInit(), 0);
    // Written after MCAInit, so the filling found none of these and the updates below have to add
    // them.
    writeCollection("ph", kServer, "a", 1, {photoEntry("a1", "x")});
    writeCollection("ph", kServer, "b", 1, {photoEntry("b1", "x")});
    writeCollection("mu", kServer, "m", 1, {trackEntry("m1", "t", "ann")});
    ASSERT_EQ(MCAUpdateMetadataDB(media_metadata::MM_CATALOG_PHOTO), 0);
    // An update covers one catalog type, so the music file needs a call of its own.
    ASSERT_EQ(MCAUpdateMetadataDB(media_metadata::MM_CATALOG_MUSIC), 0);
    EXPECT_EQ(query(media_metadata::MCA_MDQUERY_PHOTOITEM), (Ids{{"a1", "a"}, {"b1", "b"}}));

    // "a" unchanged (same timestamp: not read again), "b" replaced by a newer file.
    removeCollection("ph", kServer, "b", 1);
    writeCollection("ph", kServer, "b", 2, {photoEntry("b2", "y")});
    {
        ccdtest::LogCapture log;
        ASSERT_EQ(MCAUpdateMetadataDB(media_metadata::MM_CATALOG_PHOTO), 0);
        // The stored timestamp of "a" and that of its file are both 1, so it is passed over
        // without a log line. For "b" the line shows the stored and the new timestamp, 1->2.
        EXPECT_FALSE(log.has("Collection Id a@"));
        EXPECT_TRUE(log.has("Collection Id b@1234,type:2, to update:1->2"));
    }
    EXPECT_EQ(query(media_metadata::MCA_MDQUERY_PHOTOITEM), (Ids{{"a1", "a"}, {"b2", "b"}}));

    // Every photo file of the server gone: its photo collections go, its music stays.
    removeCollection("ph", kServer, "a", 1);
    removeCollection("ph", kServer, "b", 2);
    ASSERT_EQ(MCAUpdateMetadataDB(media_metadata::MM_CATALOG_PHOTO), 0);
    EXPECT_TRUE(query(media_metadata::MCA_MDQUERY_PHOTOITEM).empty());
    EXPECT_EQ(query(media_metadata::MCA_MDQUERY_MUSICTRACK), (Ids{{"m1", "m"}}));

    // Every catalog directory of the server gone: an update of any type drops it whole.
    std::filesystem::remove_all(mm() + "/mu");
    std::filesystem::remove_all(mm() + "/ph");
    // No video was ever written. The whole-server clean-up looks at the directories of all types,
    // so even a video update removes the music that the photo update above had kept.
    ASSERT_EQ(MCAUpdateMetadataDB(media_metadata::MM_CATALOG_VIDEO), 0);
    EXPECT_TRUE(query(media_metadata::MCA_MDQUERY_MUSICTRACK).empty());
    // The queries list objects, so a collection row left without objects would escape them; the
    // rows are read directly.
    EXPECT_TRUE(storedCollections(kServer).empty());
}

TEST_F(CatalogTest, EntriesThatAreNotMediaServersAreIgnored) {
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_EQ(MCAInit(), 0);
    // Server id 0 gives a well-formed directory name with a good collection in it, so it is the id
    // itself that has to be turned down.
    writeCollection("ph", 0, "zero", 1, {photoEntry("z1", "x")});  // ca0000000000000000
    char name[32];
    // The second decoy has the name of a valid server directory but is a plain file.
    snprintf(name, sizeof name, "ca%016llx", static_cast<unsigned long long>(kOtherServer));
    ccdtest::WriteBytes(mm() + "/ph/i/" + name, "a file, not a folder");
    writeCollection("ph", kServer, "real", 1, {photoEntry("r1", "x")});
    ccdtest::LogCapture log;
    ASSERT_EQ(MCAUpdateMetadataDB(media_metadata::MM_CATALOG_PHOTO), 0);
    // One hit, for kServer: neither decoy is counted as a server, besides not showing up in
    // queries.
    EXPECT_EQ(log.count("Found new mediaServer"), 1);
    EXPECT_TRUE(query(media_metadata::MCA_MDQUERY_PHOTOITEM, 0).empty());
    EXPECT_TRUE(query(media_metadata::MCA_MDQUERY_PHOTOITEM, kOtherServer).empty());
    EXPECT_EQ(query(media_metadata::MCA_MDQUERY_PHOTOITEM), (Ids{{"r1", "real"}}));
}

// A collection file that cannot be read at its new timestamp, or whose objects cannot be
// written, leaves the collection as it was, and the next update tries again.
TEST_F(CatalogTest, ACollectionThatCannotBeReadOrWrittenIsRolledBackAndReadAgain) {
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_EQ(MCAInit(), 0);
    writeCollection("ph", kServer, "c", 1, {photoEntry("c1", "old")});
    ASSERT_EQ(MCAUpdateMetadataDB(media_metadata::MM_CATALOG_PHOTO), 0);

    // The newer file is damaged (a header of another version): nothing changes.
    removeCollection("ph", kServer, "c", 1);
    const std::string damaged = collectionPath(mm(), "ph", kServer, "c", 2);
    ccdtest::WriteBytes(damaged, collectionFile({photoEntry("c2", "new")}, /*version=*/7));
    // The result is not asserted at this step; what is pinned down is that the catalog still
    // answers with the old content.
    MCAUpdateMetadataDB(media_metadata::MM_CATALOG_PHOTO);
    // c1 survives although its own file is gone: the collection still has a file, the unreadable
    // one, so it does not count as deleted.
    EXPECT_EQ(query(media_metadata::MCA_MDQUERY_PHOTOITEM), (Ids{{"c1", "c"}}));

    // Mended in place under the same timestamp: the next update reads it.
    ccdtest::WriteBytes(damaged, collectionFile({photoEntry("c2", "new")}));
    // The rollback kept the stored timestamp at 1, so the file's 2 still differs and the mended
    // file is read. Had the failed attempt stored 2, this update would skip it.
    ASSERT_EQ(MCAUpdateMetadataDB(media_metadata::MM_CATALOG_PHOTO), 0);
    EXPECT_EQ(query(media_metadata::MCA_MDQUERY_PHOTOITEM), (Ids{{"c2", "c"}}));

    // An object without a media part cannot be stored: the whole collection is undone,
    // its good object too, and it is reported.
    mmtest::Wire bare;
    // Only an object id and a source, with no photo, track or other item. The file itself is
    // readable; the failure comes when the object is stored, after g1 of the same collection.
    bare.str(mmtest::cdo::kObjectId, "bare").u64(mmtest::cdo::kSource, 1);
    writeCollection("ph", kServer, "bad", 1, {photoEntry("g1", "good"), bare.bytes()});
    EXPECT_EQ(MCAUpdateMetadataDB(media_metadata::MM_CATALOG_PHOTO), CCD_ERROR_MM_INVALID_CDO);
    EXPECT_EQ(query(media_metadata::MCA_MDQUERY_PHOTOITEM), (Ids{{"c2", "c"}}));
    // Not even the row of "bad" may remain: a row with its timestamp would make the next update
    // take the collection for an unchanged one.
    EXPECT_EQ(storedCollections(kServer), (std::set<std::string>{"c"}));
    ccdtest::LogCapture log;
    EXPECT_EQ(MCAUpdateMetadataDB(media_metadata::MM_CATALOG_PHOTO), CCD_ERROR_MM_INVALID_CDO);
    // "added" and not "to update": the first failure left no row, so the collection is met as new
    // again.
    EXPECT_TRUE(log.has("Collection Id bad@1234 added:1"));
}

TEST_F(CatalogTest, TheLocalHttpServiceFindsObjectsThroughTheOpenCatalog) {
    writeCollection("ph", kServer, "trip", 3, {photoEntry("abc", "x")});
    ASSERT_NO_FATAL_FAILURE(login());
    std::string collection;
    // The look-up takes the object id in base64; "YWJj" is "abc". The file is on disk already, but
    // before MCAInit there is no open catalog to find it in, and after MCALogout below the answer
    // is the same.
    EXPECT_EQ(HttpSvc::Ccd::GetOidCollectionId(kServer, "YWJj", collection), CCD_ERROR_NOT_FOUND);
    ASSERT_EQ(MCAInit(), 0);
    ASSERT_EQ(HttpSvc::Ccd::GetOidCollectionId(kServer, "YWJj", collection), 0);
    EXPECT_EQ(collection, "trip");
    MCALogout();
    EXPECT_EQ(HttpSvc::Ccd::GetOidCollectionId(kServer, "YWJj", collection), CCD_ERROR_NOT_FOUND);
}

// Queries from several threads wait for a running update and always see whole
// collections.
TEST_F(CatalogTest, QueriesFromOtherThreadsSeeEveryUpdateWhole) {
    constexpr int kPhotos = 40;
    // Ids carry their generation, such as "g3_17", so a result that mixes two versions of the
    // collection can be recognised.
    auto entries = [&](int generation) {
        std::vector<std::string> out;
        for (int p = 0; p < kPhotos; ++p)
            out.push_back(photoEntry("g" + std::to_string(generation) + "_" + std::to_string(p), "t"));
        return out;
    };
    // Generation 1 is in the catalog before a reader starts, so even the earliest query has to
    // return all 40 photos.
    writeCollection("ph", kServer, "live", 1, entries(1));
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_EQ(MCAInit(), 0);
    std::atomic<bool> stop{false};
    // The readers only count; the main thread judges the totals once they are joined.
    std::atomic<int> bad{0}, queries{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                QueryResults out;
                const int rc = MCAQueryMetadataObjects(kServer, media_metadata::MCA_MDQUERY_PHOTOITEM, "", "", out);
                std::set<std::string> generations;
                for (const auto& o : out) {
                    const std::string& id = o.cdo().object_id();
                    // Cuts the id at the underscore, "g3_17" to "g3". One whole update leaves a
                    // single name in the set.
                    generations.insert(id.substr(0, id.find('_')));
                }
                // A torn update could show as an error, as a count other than 40, or as 40 photos
                // from two generations, so all three are checked.
                if (rc != 0 || out.size() != kPhotos || generations.size() != 1) ++bad;
                ++queries;
            }
        });
    }
    for (int generation = 2; generation <= 8; ++generation) {
        // The removal and the new file come from the thread that also runs the update, so no
        // update can see the moment when the collection has no file and delete it.
        removeCollection("ph", kServer, "live", static_cast<uint64_t>(generation - 1));
        writeCollection("ph", kServer, "live", static_cast<uint64_t>(generation), entries(generation));
        // EXPECT and not ASSERT: returning from here would destroy joinable threads, which ends
        // the process through std::terminate.
        EXPECT_EQ(MCAUpdateMetadataDB(media_metadata::MM_CATALOG_PHOTO), 0);
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    // Without a single query, zero bad ones would prove nothing.
    EXPECT_GT(queries.load(), 0);
    EXPECT_EQ(query(media_metadata::MCA_MDQUERY_PHOTOITEM).begin()->first.substr(0, 3), "g8_");
}

// A daemon killed at a random point while it fills or updates the catalog leaves every stored
// collection whole (all its objects or none), and the restart completes the catalog.
TEST_F(CatalogTest, ADaemonKilledWhileFillingOrUpdatingTheCatalogLeavesNoPartialCollection) {
#if defined(ZQE_TSAN_BUILD)
    GTEST_SKIP();
#endif
    constexpr int kCollections = 20, kPhotos = 25;
    for (int c = 0; c < kCollections; ++c) {
        std::vector<std::string> entries;
        for (int p = 0; p < kPhotos; ++p)
            entries.push_back(photoEntry("c" + std::to_string(c) + "p" + std::to_string(p), "t"));
        writeCollection("ph", kServer, "c" + std::to_string(c), 1, entries);
    }
    // The sign-in is done once and the daemon stopped. The daemons started below are not signed in
    // again by the test; they come back as this user. Stopping it also matters for fork, which
    // carries only the calling thread into the child.
    ASSERT_NO_FATAL_FAILURE(login());
    CCDShutdown();
    CCDWaitForExit();

    // A fixed seed, so the generator yields the same sequence on every run; where the kill lands
    // still depends on timing.
    std::mt19937 random(3);
    int killed = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The write-ahead log and shared-memory files belong to the database and go with it, so a
        // round starts with a catalog that has to be filled from nothing.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(userDir(userId_) + "/" + dbName() + suffix);
        const pid_t victim = fork();
        ASSERT_GE(victim, 0);
        // The child leaves through _exit, which skips exit handlers and the test framework's own
        // ending. Code 3, a daemon that did not start, is one the parent rejects.
        if (victim == 0) {
            // Fills the catalog, then keeps giving every collection a newer file and
            // applying it, until it is killed.
            if (CCDStart("ccd", app_.path().c_str(), "501", "title-1") != CCD_START_OK) _exit(3);
            // The sign-in state may not be ready right after the start, so the open is retried
            // every 10 ms, up to 300 times, about 3 seconds.
            for (int i = 0; i < 300 && MCAInit() == CCD_ERROR_MCA_NOT_SIGNED_IN; ++i) usleep(10 * 1000);
            char dir[32];
            snprintf(dir, sizeof dir, "ca%016llx", static_cast<unsigned long long>(kServer));
            const std::filesystem::path folder = mm() + "/ph/i/" + dir;
            for (int pass = 0; pass < 200; ++pass) {
                for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                    const std::string name = entry.path().filename().string();
                    // The timestamp is the hex number after the last underscore; searching from
                    // the end keeps underscores in the collection id out of it. Raising it by
                    // renaming, ...0001 to ...0002, makes the collection look changed while its 25
                    // photos stay the same.
                    const size_t cut = name.rfind('_');
                    const uint64_t ts = std::stoull(name.substr(cut + 1), nullptr, 16);
                    char stamp[32];
                    snprintf(stamp, sizeof stamp, "%016llx", static_cast<unsigned long long>(ts + 1));
                    std::filesystem::rename(entry.path(), folder / (name.substr(0, cut + 1) + stamp));
                }
                MCAUpdateMetadataDB(media_metadata::MM_CATALOG_PHOTO);
            }
            _exit(0);
        }
        // 50 to 600 ms, so the kill can fall into the start, the filling or one of the updates.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 600)(random)));
        kill(victim, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(victim, &status, 0), victim);
        // Exit code 0 is accepted because the child may finish its 200 passes before the kill;
        // such a round does not count in killed.
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        killed += WIFSIGNALED(status) ? 1 : 0;

        // What the killed run left: whole collections only.
        for (const auto& [collection, objects] : photosPerCollection())
            EXPECT_EQ(objects, kPhotos) << collection;

        // The database was inspected before this start, so it showed what the kill left and not
        // what a restarted daemon had completed.
        ASSERT_EQ(CCDStart("ccd", app_.path().c_str(), "501", "title-1"), CCD_START_OK);
        int rc = CCD_ERROR_MCA_NOT_SIGNED_IN;
        for (int i = 0; i < 300 && (rc = MCAInit()) == CCD_ERROR_MCA_NOT_SIGNED_IN; ++i) usleep(10 * 1000);
        ASSERT_EQ(rc, 0);
        // MCAInit fills only a database not yet marked filled. If the kill came later, between
        // renames and their update, files newer than the catalog remain, and this call applies
        // them.
        ASSERT_EQ(MCAUpdateMetadataDB(media_metadata::MM_CATALOG_PHOTO), 0);
        // 20 collections of 25 photos, 500 in all, whatever the kill interrupted.
        EXPECT_EQ(query(media_metadata::MCA_MDQUERY_PHOTOITEM).size(), static_cast<size_t>(kCollections * kPhotos));
        MCALogout();
        CCDShutdown();
        CCDWaitForExit();
    }
    // Guards against a test that passes because the child ended by itself: at least two of the
    // three rounds must have been real kills.
    EXPECT_GE(killed, 2);
    // The last round stopped its daemon, and TearDown shuts one down.
    ASSERT_EQ(CCDStart("ccd", app_.path().c_str(), "501", "title-1"), CCD_START_OK);
}

TEST_F(CatalogTest, ACallUnderTheCacheLockStopsTheProcess) {
    // The "threadsafe" style runs the test again in a fresh process up to the death statement,
    // instead of forking from this one, where the daemon's threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No catalog is open here, yet the call has to stop the process and not return
    // CCD_ERROR_MCA_NOT_INIT: the guard comes before the check for an open catalog.
    CCD_EXPECT_DEATH(
        {
            CacheAutoLock lock;
            lock.LockForRead();
            QueryResults out;
            MCAQueryMetadataObjects(kServer, media_metadata::MCA_MDQUERY_PHOTOITEM, "", "", out);
        },
        "Possible deadlock condition!  Don't call MCA with cache lock held!");
}

}  // namespace

namespace {

TEST(CatalogUrlTest, UrlsAreTheLoopbackMediaAddresses) {
    // device appears as 16 hex digits and objectId in base64, "abc" as "YWJj". The bytes fb ff
    // would be "+/8=" in the standard alphabet; the URL has "-_8=", since a slash would split the
    // path, and keeps the padding.
    struct Case {
        uint64_t device;
        std::string objectId;
        McaUrlKind kind;
        std::string suffix;
        std::string url;
    } cases[] = {
        {0x1234, "abc", McaUrlKind::Content, "YWJj.jpg", "http://127.0.0.1:51000/mm/0000000000001234/c/YWJj/YWJj.jpg"},
        {0x1234, "abc", McaUrlKind::Content, "", "http://127.0.0.1:51000/mm/0000000000001234/c/YWJj"},
        {0x1234, "abc", McaUrlKind::Thumbnail, "dHJpcA==/png",
         "http://127.0.0.1:51000/mm/0000000000001234/t/YWJj/dHJpcA==/png"},
        // Bytes whose standard base64 holds "+" and "/".
        {0xfedcba9876543210ull, "\xfb\xff", McaUrlKind::Content, "",
         "http://127.0.0.1:51000/mm/fedcba9876543210/c/-_8="},
    };
    for (const Case& c : cases) {
        // A preset text, so that a getUrl that appended to its output, or left it alone, would
        // fail the comparison.
        std::string out = "untouched";
        ASSERT_EQ(getUrl(c.device, c.objectId, 51000, c.kind, c.suffix, out), 0);
        EXPECT_EQ(out, c.url);
    }
}

// A photo entry with the path and thumbnail given (the shared writer fixes the path).
std::string photoAt(const std::string& id, const std::string& path, const std::string& thumbnail) {
    mmtest::Wire item;
    item.str(mmtest::photo::kAbsolutePath, path).str(mmtest::photo::kTitle, id);
    // Without a thumbnail the field is left out of the entry altogether, which is the case that
    // must give no thumbnail URL.
    if (!thumbnail.empty()) item.str(mmtest::photo::kThumbnail, thumbnail);
    item.str(mmtest::photo::kAlbumName, "album").u64(mmtest::photo::kDateTime, 20120101000000ull);
    mmtest::Wire object;
    object.str(mmtest::cdo::kObjectId, id).u64(mmtest::cdo::kSource, 1).msg(mmtest::cdo::kPhotoItem, item);
    return object.bytes();
}

class CatalogQueryTest : public CatalogTest {
protected:
    // The port of the daemon's local HTTP service is asked for at run time, since the expected
    // URLs have to contain it.
    uint16_t httpPort() {
        ccd::GetSystemStateInput in;
        in.set_get_network_info(true);
        ccd::GetSystemStateOutput out;
        EXPECT_EQ(CCDIGetSystemState(in, out), 0);
        return static_cast<uint16_t>(out.network_info().proxy_agent_port());
    }
    int run(media_metadata::DBFilterType_t filter, ccd::MCAQueryMetadataObjectsOutput& out) {
        ccd::MCAQueryMetadataObjectsInput in;
        in.set_cloud_device_id(kServer);
        in.set_filter_field(filter);
        // Sorting by title fixes the order the tests index by: photoAt uses the id as title, so
        // "abc" comes before "noext".
        in.set_sort_field("title");
        return CCDIMCAQueryMetadataObjects(in, out);
    }
    std::string base() { return "http://127.0.0.1:" + std::to_string(httpPort()) + "/mm/0000000000001234/"; }
};

TEST_F(CatalogQueryTest, ElementsGetTheUrlsOfTheirFilter) {
    writeCollection("ph", kServer, "trip", 1,
                    {photoAt("abc", "/pics/abc.jpg", "thumbs/abc.png"), photoAt("noext", "/a.b/c", "")});
    writeCollection("mu", kServer, "songs", 1, {trackEntry("t1", "one", "ann")});
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_EQ(MCAInit(), 0);
    // Port 0 would mean there is no service to point to, and base() would then build expectations
    // that say nothing.
    ASSERT_NE(httpPort(), 0);

    ccd::MCAQueryMetadataObjectsOutput photos;
    ASSERT_EQ(run(media_metadata::MCA_MDQUERY_PHOTOITEM, photos), 0);
    ASSERT_EQ(photos.content_objects_size(), 2);
    const auto& abc = photos.content_objects(0);
    // The extension comes from the stored path, /pics/abc.jpg, and follows the encoded object id.
    EXPECT_EQ(abc.url(), base() + "c/YWJj/YWJj.jpg");
    // A thumbnail URL also names the collection, "trip" as "dHJpcA==", and ends in the thumbnail
    // file's extension without a dot.
    EXPECT_EQ(abc.thumbnail_url(), base() + "t/YWJj/dHJpcA==/png");
    const auto& noext = photos.content_objects(1);
    // In "/a.b/c" the dot belongs to a folder, so there is no extension and the URL ends at the
    // encoded id.
    EXPECT_EQ(noext.url(), base() + "c/bm9leHQ=");
    EXPECT_FALSE(noext.has_thumbnail_url());

    ccd::MCAQueryMetadataObjectsOutput tracks;
    ASSERT_EQ(run(media_metadata::MCA_MDQUERY_MUSICTRACK, tracks), 0);
    ASSERT_EQ(tracks.content_objects_size(), 1);
    EXPECT_EQ(tracks.content_objects(0).url(), base() + "c/dDE=/dDE=.mp3");
    EXPECT_FALSE(tracks.content_objects(0).has_thumbnail_url());

    ccd::MCAQueryMetadataObjectsOutput artists;
    ASSERT_EQ(run(media_metadata::MCA_MDQUERY_MUSICARTIST, artists), 0);
    ASSERT_EQ(artists.content_objects_size(), 1);
    // An artist is a grouping and not a file, so it gets neither URL, though the track it comes
    // from has a content URL.
    EXPECT_FALSE(artists.content_objects(0).has_url());
    EXPECT_FALSE(artists.content_objects(0).has_thumbnail_url());
}

// An element whose thumbnail URL cannot be formed keeps its other fields and the listing
// stays a success.
TEST_F(CatalogQueryTest, AnElementWithoutCollectionIdIsLoggedAndTheListingSucceeds) {
    writeCollection("ph", kServer, "", 1, {photoAt("lone", "/pics/lone.jpg", "lone.png")});
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_EQ(MCAInit(), 0);
    ccdtest::LogCapture log;
    ccd::MCAQueryMetadataObjectsOutput photos;
    EXPECT_EQ(run(media_metadata::MCA_MDQUERY_PHOTOITEM, photos), 0);
    ASSERT_EQ(photos.content_objects_size(), 1);
    // The content URL does not name the collection, so it is still built; only the thumbnail URL,
    // which does, is missing.
    EXPECT_EQ(photos.content_objects(0).url(), base() + "c/bG9uZQ==/bG9uZQ==.jpg");
    EXPECT_FALSE(photos.content_objects(0).has_thumbnail_url());
    EXPECT_TRUE(log.has("getThumbUrl() device_id(4660) object_id lone failed rv -14409"));
}

TEST_F(CatalogQueryTest, ACatalogFailureIsTheResultAndNoUrlIsBuilt) {
    ASSERT_NO_FATAL_FAILURE(login());
    ccd::MCAQueryMetadataObjectsOutput out;
    // Signed in but not yet opened: the catalog's code reaches the caller of the CCDI function
    // unchanged.
    EXPECT_EQ(run(media_metadata::MCA_MDQUERY_PHOTOITEM, out), CCD_ERROR_MCA_NOT_INIT);
    ASSERT_EQ(MCAInit(), 0);
    ccd::MCAQueryMetadataObjectsInput in;
    in.set_cloud_device_id(kServer);
    in.set_filter_field(media_metadata::MCA_MDQUERY_PHOTOITEM);
    // A second statement after a semicolon lies outside the catalog's search grammar, so the text
    // is refused as a whole and no element is returned.
    in.set_search_field("title = 'x'; DROP TABLE photos");
    EXPECT_EQ(CCDIMCAQueryMetadataObjects(in, out), CCD_ERROR_MCA_QUERY_REFUSED);
    EXPECT_EQ(out.content_objects_size(), 0);
}

}  // namespace
