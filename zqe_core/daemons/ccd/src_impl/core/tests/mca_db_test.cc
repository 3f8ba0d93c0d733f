// The catalog database: its file, schema version and version record, and the writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "McaDb.hpp"
#include "ccd_error.h"
#include "mca_test_util.h"
#include "mm_test_support.h"

using mcatest::RawDb;
using media_metadata::MM_CATALOG_MUSIC;
using media_metadata::MM_CATALOG_PHOTO;
using media_metadata::MM_CATALOG_VIDEO;

namespace {

// Exercises the catalog database through McaControlDB and checks the result with a second, raw
// SQLite connection to the same file. The first group of tests covers opening:
// createOrOpenMetadataDB creates, keeps, alters or replaces the file according to its version
// record, and reports whether the catalog must be populated. The second group starts from an open
// database and covers writing and deleting media rows and collections, which are kept apart by
// server. The user id 0xabc gives the file its name, abc.metadb2, and appears as 2748 in SQL.
constexpr uint64_t kMcaDbUser = 0xabc;
// The SQL texts below spell these two servers as 7 and 8, so the numbers must change together.
constexpr uint64_t kServer = 7;
constexpr uint64_t kOtherServer = 8;

class McaDbFile : public ::testing::Test {
protected:
    std::string dbPath() const { return dir_ / "abc.metadb2"; }
    // Passes the directory, not the file: the database forms the file name from the user id.
    int open(bool& populate, uint64_t user = kMcaDbUser) {
        return db_.createOrOpenMetadataDB(dir_.path(), user, populate);
    }

    mmtest::TempDir dir_;
    // Declared after dir_ so that it is destroyed first, before the directory that holds its file.
    McaControlDB db_;
};

TEST_F(McaDbFile, MissingFileIsCreatedAndNeedsPopulating) {
    mmtest::LogCapture log;
    bool populate = false;
    ASSERT_EQ(0, open(populate));
    EXPECT_TRUE(populate);
    EXPECT_TRUE(std::filesystem::exists(dbPath()));
    EXPECT_TRUE(log.has("Missing manifest file.  Starting replace for " + dbPath()));
    // There was no old file to remove, and that must not be reported as a failed removal.
    EXPECT_FALSE(log.has("Failure to unlink"));
    EXPECT_EQ(0, log.problems());

    RawDb raw(dbPath());
    // A new file has one version row with schema version 10 and initialized NULL. NULL counts as
    // not initialized, hence populate is true.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"1", std::to_string(kMcaDbUser), "10", "NULL"}}),
              raw.rows("SELECT id, user_id, mca_schema_version, initialized FROM version"));
    // WAL mode is recorded in the database file, so the second connection sees it without setting
    // it.
    EXPECT_EQ("wal", raw.value("PRAGMA journal_mode"));
}

TEST_F(McaDbFile, InitializedFlagDecidesPopulating) {
    bool populate = false;
    ASSERT_EQ(0, open(populate));
    ASSERT_EQ(0, db_.setMcaDbInitialized(true));
    // Closing makes the next open read the flag back from the file.
    db_.closeDB();
    ASSERT_EQ(0, open(populate));
    EXPECT_FALSE(populate);

    ASSERT_EQ(0, db_.setMcaDbInitialized(false));
    db_.closeDB();
    ASSERT_EQ(0, open(populate));
    EXPECT_TRUE(populate);
    // Preset to the opposite of the expected value, so the check fails if the call leaves it
    // untouched.
    bool flag = true;
    EXPECT_EQ(0, db_.getMcaDbInitialized(flag));
    EXPECT_FALSE(flag);
}

TEST_F(McaDbFile, CatalogOfAnotherVersionOrUserIsReplaced) {
    // Each damage is an SQL statement run on a good file; after any of them the version record no
    // longer matches this user and schema version 10.
    struct Case {
        const char* name;
        std::string damage;
    };
    const Case cases[] = {
        {"schema version 9", "UPDATE version SET mca_schema_version=9"},
        {"another user", "UPDATE version SET user_id=12345"},
        {"no version row", "DELETE FROM version"},
        {"no version table", "DROP TABLE version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool populate = false;
        ASSERT_EQ(0, open(populate));
        // This photo is the evidence: if the old file were kept and merely repaired, its row would
        // still be counted below.
        ASSERT_EQ(0, db_.updateContentDirectoryObject(kServer, "c1", mcatest::photo("p1", "t", 1)));
        // Marked as initialized so that populate being true after the reopen can come from the
        // replacement alone, not from a flag that was unset anyway.
        ASSERT_EQ(0, db_.setMcaDbInitialized(true));
        // The database is closed before the raw connection changes the file, and the raw
        // connection is closed again before the reopen replaces it.
        db_.closeDB();
        {
            RawDb raw(dbPath());
            raw.exec(c.damage);
        }
        mmtest::LogCapture log;
        ASSERT_EQ(0, open(populate));
        EXPECT_TRUE(populate);
        EXPECT_TRUE(log.has("Replacing corrupt/outdated mcaDB file " + dbPath()));
        EXPECT_FALSE(log.has("Failure to unlink"));
        db_.closeDB();
        RawDb raw(dbPath());
        EXPECT_EQ("0", raw.value("SELECT COUNT(*) FROM photos")) << "the old catalog is gone";
        EXPECT_EQ(std::to_string(kMcaDbUser), raw.value("SELECT user_id FROM version"));
        EXPECT_EQ("10", raw.value("SELECT mca_schema_version FROM version"));
        raw.exec("DELETE FROM version");  // the next case starts from a fresh file
    }
}

TEST_F(McaDbFile, UnreadableFileIsReplaced) {
    // Plain x bytes carry no SQLite header, so the file cannot be read as a database at all. It is
    // replaced like an outdated one, without an error to the caller.
    mmtest::writeBytes(dbPath(), std::string(4096, 'x'));
    bool populate = false;
    ASSERT_EQ(0, open(populate));
    EXPECT_TRUE(populate);
    db_.closeDB();
    RawDb raw(dbPath());
    EXPECT_EQ("10", raw.value("SELECT mca_schema_version FROM version"));
}

TEST_F(McaDbFile, Version10FileGainsTheInitializedColumnOnce) {
    {
        RawDb raw(dbPath());
        // A version 10 file without the initialized column. 2748 is 0xabc, so user and version
        // both match, and the file must be altered in place instead of replaced.
        raw.exec("CREATE TABLE version (id INTEGER PRIMARY KEY, user_id INTEGER, mca_schema_version INTEGER);"
                 "INSERT INTO version VALUES (1, 2748, 10);");
    }
    bool populate = false;
    {
        mmtest::LogCapture log;
        ASSERT_EQ(0, open(populate));
        // The added column is NULL in the existing row, which means the catalog still has to be
        // populated.
        EXPECT_TRUE(populate);
        EXPECT_TRUE(log.has("Version 10 table altered, initialized added to version table"));
        EXPECT_FALSE(log.has("Replacing"));
    }
    db_.closeDB();
    mmtest::LogCapture log;
    // The second open finds the column and must not try to add it again; SQLite would refuse a
    // duplicate column.
    ASSERT_EQ(0, open(populate));
    EXPECT_FALSE(log.has("ALTER TABLE"));
    EXPECT_FALSE(log.has("Version 10 table altered"));
    EXPECT_EQ(0, log.problems());
}

TEST_F(McaDbFile, InitializedOfAnotherTypeIsAnError) {
    bool populate = false;
    ASSERT_EQ(0, open(populate));
    db_.closeDB();
    {
        RawDb raw(dbPath());
        // The text cannot be turned into a number, so SQLite keeps it as text, type 3, where an
        // integer, type 1, is expected.
        raw.exec("UPDATE version SET initialized='yes'");
    }
    mmtest::LogCapture log;
    // This damage is returned as an error and does not lead to a replacement, unlike a wrong
    // version or user.
    EXPECT_EQ(MCA_DB_ERR_BAD_INITIALIZED, open(populate));
    EXPECT_TRUE(log.has("Bad column type 3.  Expected type 1 at index:0"));
    EXPECT_TRUE(log.has("getMcaDbInitialized:-1"));
}

TEST_F(McaDbFile, VersionRecordOperations) {
    bool populate = false;
    ASSERT_EQ(0, open(populate));
    uint64_t version = 99;
    // Asking for another user's record fails and also sets the output to 0, overwriting the 99.
    EXPECT_EQ(CCD_ERROR_MCA_DB_NO_VERSION, db_.getMcaDbVersion(kMcaDbUser + 1, version));
    EXPECT_EQ(0u, version);
    ASSERT_EQ(0, db_.getMcaDbVersion(kMcaDbUser, version));
    EXPECT_EQ(10u, version);

    ASSERT_EQ(0, db_.setMcaDbInitialized(true));
    // The version row is written whole: initialized becomes NULL again.
    ASSERT_EQ(0, db_.insertMcaDbVersion(kMcaDbUser, 10));
    RawDb raw(dbPath());
    EXPECT_EQ("NULL", raw.value("SELECT initialized FROM version"));
    // User ids and versions are unsigned 64-bit values stored in the same bits.
    ASSERT_EQ(0, db_.insertMcaDbVersion(UINT64_MAX, UINT64_MAX));
    ASSERT_EQ(0, db_.getMcaDbVersion(UINT64_MAX, version));
    // The value goes in as the signed -1 and comes back unchanged, since the conversion keeps all
    // 64 bits.
    EXPECT_EQ(UINT64_MAX, version);
}

TEST_F(McaDbFile, OpenCloseStates) {
    // Closing a database that was never opened is no error, and neither is closing twice.
    EXPECT_EQ(0, db_.closeDB());
    EXPECT_EQ(CCD_ERROR_MCA_DB_NOT_OPEN, db_.initTables());
    EXPECT_EQ(CCD_ERROR_MCA_DB_NOT_OPEN, db_.beginTransaction());

    ASSERT_EQ(0, db_.openDB(dbPath()));
    // Opening the same path again is reported, while another path, further down, makes openDB
    // close the current file and go on.
    EXPECT_EQ(CCD_ERROR_MCA_DB_ALREADY_OPEN, db_.openDB(dbPath()));
    EXPECT_EQ(0, db_.initTables());
    EXPECT_EQ(0, db_.initTables()) << "the script changes nothing the second time";
    ASSERT_EQ(0, db_.insertMcaDbVersion(kMcaDbUser, 10));
    // Already open on that path: taken like a fresh open.
    bool populate = false;
    ASSERT_EQ(0, open(populate));
    // The record was inserted by hand with initialized left NULL, so the catalog counts as not
    // populated.
    EXPECT_TRUE(populate);

    mmtest::LogCapture log;
    ASSERT_EQ(0, db_.openDB(dir_ / "other.metadb2"));
    EXPECT_TRUE(log.has("Db still open:" + dbPath() + ".  Closing and opening"));
    EXPECT_EQ(0, db_.closeDB());
    EXPECT_EQ(0, db_.closeDB());

    // A path that cannot be created.
    EXPECT_EQ(CCD_ERROR_MCA_DB_OPEN, db_.openDB(dir_ / "no/such/dir/x.metadb2"));
    // After a failed open the object is in the closed state, so later calls are refused cleanly.
    EXPECT_EQ(CCD_ERROR_MCA_DB_NOT_OPEN, db_.initTables());
    EXPECT_EQ(CCD_ERROR_MCA_DB_OPEN, db_.createOrOpenMetadataDB(dir_ / "no/such/dir", kMcaDbUser, populate));
    // populate was true from the open above; a failed open has to set it to false.
    EXPECT_FALSE(populate);
}

// ----- Writes ----------------------------------------------------------------------------

class McaDbWrite : public McaDbFile {
protected:
    // Opens the database first so that the file and tables exist when the raw connection is made.
    // Both connections then stay open, and the raw one sees each write once it is committed.
    void SetUp() override {
        bool populate = false;
        ASSERT_EQ(0, open(populate));
        raw_ = std::make_unique<RawDb>(dbPath());
    }
    // The default condition 1 is true for every row, so leaving it out counts the whole table.
    std::string count(const std::string& table, const std::string& where = "1") {
        return raw_->value("SELECT COUNT(*) FROM " + table + " WHERE " + where);
    }
    std::unique_ptr<RawDb> raw_;
};

TEST_F(McaDbWrite, StoresEachMediaPartInItsTable) {
    // One object of each kind goes in, and each must end up in its own table with its server and
    // collection.
    media_metadata::ContentDirectoryObject t = mcatest::track("t1", "band", "rock", 100);
    t.mutable_music_track()->set_track_number(-3);
    t.mutable_music_track()->set_year("1999");
    ASSERT_EQ(0, db_.updateContentDirectoryObject(kServer, "c1", t));
    ASSERT_EQ(0, db_.updateContentDirectoryObject(kServer, "c1", mcatest::album("a1", "best of")));
    ASSERT_EQ(0, db_.updateContentDirectoryObject(kServer, "c2", mcatest::video("v1", "film", 5)));
    ASSERT_EQ(0, db_.updateContentDirectoryObject(kServer, "c3", mcatest::photo("p1", "pic", 20120304050607)));

    // Fields that were set arrive as given, including the negative track number; the album name,
    // which the track was not given, is stored as NULL and not as an empty text.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"t1", "7", "c1", "2", "band", "album-t1", "-3", "rock", "100",
                                                      "NULL", "1999"}}),
              raw_->rows("SELECT object_id, cloud_pc_id_ref, collection_id_ref, media_source, artist, album_id_ref, "
                         "track_number, genre, file_size, album_name, year FROM music_tracks"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"a1", "3", "best of", "NULL", "NULL"}}),
              raw_->rows("SELECT object_id, media_source, album_name, album_artist, album_thumbnail FROM music_albums"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"v1", "c2", "film", "5", "NULL"}}),
              raw_->rows("SELECT object_id, collection_id_ref, title, file_size, date_time FROM videos"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"p1", "c3", "pic", "20120304050607", "NULL"}}),
              raw_->rows("SELECT object_id, collection_id_ref, title, date_time, orientation FROM photos"));
}

// An object should carry one media part. With two, the music track is taken and the video is
// ignored, so just one table gains a row.
TEST_F(McaDbWrite, FirstMediaPartDecidesAndNoneIsRefused) {
    media_metadata::ContentDirectoryObject both = mcatest::track("x", "band");
    *both.mutable_video_item() = mcatest::video("x", "film").video_item();
    ASSERT_EQ(0, db_.updateContentDirectoryObject(kServer, "c", both));
    EXPECT_EQ("1", count("music_tracks"));
    EXPECT_EQ("0", count("videos"));

    // This object has an id and a source but no media part, so there is no table to choose.
    media_metadata::ContentDirectoryObject none;
    none.set_object_id("n");
    none.set_source(media_metadata::MEDIA_SOURCE_LIBRARY);
    mmtest::LogCapture log;
    EXPECT_EQ(CCD_ERROR_MM_INVALID_CDO, db_.updateContentDirectoryObject(kServer, "c", none));
    EXPECT_TRUE(log.has("Not a valid CDO"));
    // The calls for one kind make the same check themselves, each with its own message naming the
    // object.
    EXPECT_EQ(CCD_ERROR_MM_INVALID_CDO, db_.updatePhoto(kServer, "c", none));
    EXPECT_TRUE(log.has("Not a photo:n"));
    EXPECT_EQ(CCD_ERROR_MM_INVALID_CDO, db_.updateMusicTrack(kServer, "c", none));
    EXPECT_TRUE(log.has("Not a music track:n"));
    // A refusal must come before anything is written, so no table may hold the id.
    for (const char* table : {"music_tracks", "music_albums", "videos", "photos"}) {
        EXPECT_EQ("0", count(table, "object_id='n'")) << table;
    }
}

TEST_F(McaDbWrite, SameObjectReplacesItsRowPerMediaServer) {
    media_metadata::ContentDirectoryObject p = mcatest::photo("p", "first", 1, 500);
    ASSERT_EQ(0, db_.updatePhoto(kServer, "c1", p));
    // The same id in another collection of the same server replaces the row. The earlier size of
    // 500 becomes NULL, which shows that the old row is not merged into the new one.
    ASSERT_EQ(0, db_.updatePhoto(kServer, "c2", mcatest::photo("p", "second", 2)));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"c2", "second", "NULL"}}),
              raw_->rows("SELECT collection_id_ref, title, file_size FROM photos WHERE cloud_pc_id_ref=7"));
    // The server is part of the key, so the same id on another server makes a second row.
    ASSERT_EQ(0, db_.updatePhoto(kOtherServer, "c1", p));
    EXPECT_EQ("2", count("photos"));
}

TEST_F(McaDbWrite, OrientationIsStoredModulo360) {
    media_metadata::ContentDirectoryObject p = mcatest::photo("p", "t", 1);
    // 450 - 360 = 90.
    p.mutable_photo_item()->set_orientation(450);
    ASSERT_EQ(0, db_.updatePhoto(kServer, "c", p));
    EXPECT_EQ("90", raw_->value("SELECT orientation FROM photos"));
    p.mutable_photo_item()->set_orientation(UINT32_MAX);
    ASSERT_EQ(0, db_.updatePhoto(kServer, "c", p));
    // 4294967295 modulo 360 is 255. The sum must be done unsigned: taken as a signed value this
    // input would be -1.
    EXPECT_EQ(std::to_string(UINT32_MAX % 360u), raw_->value("SELECT orientation FROM photos"));
}

TEST_F(McaDbWrite, PhotoWithoutDateTimeStoresNull) {
    media_metadata::ContentDirectoryObject p = mcatest::photo("p", "t", 1);
    p.mutable_photo_item()->clear_date_time();
    ASSERT_EQ(0, db_.updatePhoto(kServer, "c", p));
    // An unset time is stored as NULL, so it can be told apart from a time of 0.
    EXPECT_EQ("NULL", raw_->value("SELECT date_time FROM photos"));
}

TEST_F(McaDbWrite, TextsAreCutAtTheirFirstNulAndUnsignedValuesKeepTheirBits) {
    // The id is seven bytes long with a NUL after the second, so id is what remains of it. The
    // largest unsigned value has all bits set and reads back in SQL as -1.
    media_metadata::ContentDirectoryObject p = mcatest::photo(std::string("id\0tail", 7), "t", UINT64_MAX, UINT64_MAX);
    ASSERT_EQ(0, db_.updatePhoto(UINT64_MAX, "c", p));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"id", "-1", "-1", "-1"}}),
              raw_->rows("SELECT object_id, cloud_pc_id_ref, file_size, date_time FROM photos"));
}

TEST_F(McaDbWrite, DeleteCollectionRemovesOnlyThatServersRows) {
    ASSERT_EQ(0, db_.updateCollection(kServer, MM_CATALOG_MUSIC, "c1", 1));
    ASSERT_EQ(0, db_.updateCollection(kOtherServer, MM_CATALOG_MUSIC, "c1", 1));
    // Both servers get the same object and collection ids, so a delete that looked at the
    // collection id alone would also hit server 8.
    for (uint64_t server : {kServer, kOtherServer}) {
        ASSERT_EQ(0, db_.updateMusicTrack(server, "c1", mcatest::track("t1", "a")));
        ASSERT_EQ(0, db_.updateMusicAlbum(server, "c1", mcatest::album("a1", "x")));
        ASSERT_EQ(0, db_.updateMusicTrack(server, "c2", mcatest::track("t2", "a")));
    }
    ASSERT_EQ(0, db_.deleteCollection(kServer, MM_CATALOG_MUSIC, "c1"));
    EXPECT_EQ("0", count("music_tracks", "cloud_pc_id_ref=7 AND collection_id_ref='c1'"));
    EXPECT_EQ("0", count("music_albums", "cloud_pc_id_ref=7"));
    // The remaining track is t2 in collection c2: the delete is limited by collection as well as
    // by server.
    EXPECT_EQ("1", count("music_tracks", "cloud_pc_id_ref=7"));
    EXPECT_EQ("2", count("music_tracks", "cloud_pc_id_ref=8"));
    EXPECT_EQ("1", count("music_albums", "cloud_pc_id_ref=8"));
    // The collection's own record goes together with its media rows.
    EXPECT_EQ("0", count("collections", "cloud_pc_id=7"));
    EXPECT_EQ("1", count("collections", "cloud_pc_id=8"));

    // Photo and video collections delete from their own tables.
    ASSERT_EQ(0, db_.updatePhoto(kServer, "p", mcatest::photo("p1", "t", 1)));
    // The video uses the same collection id as the photo, so the photo delete below must choose
    // its table by the catalog type.
    ASSERT_EQ(0, db_.updateVideo(kServer, "p", mcatest::video("v1", "t")));
    // No collection record was stored for this id; the delete still succeeds and removes the media
    // rows.
    ASSERT_EQ(0, db_.deleteCollection(kServer, MM_CATALOG_PHOTO, "p"));
    EXPECT_EQ("0", count("photos"));
    EXPECT_EQ("1", count("videos"));
    ASSERT_EQ(0, db_.deleteCollection(kServer, MM_CATALOG_VIDEO, "p"));
    EXPECT_EQ("0", count("videos"));
}

TEST_F(McaDbWrite, DeleteCollectionOfUnknownTypeDeletesNothing) {
    ASSERT_EQ(0, db_.updateCollection(kServer, MM_CATALOG_PHOTO, "c", 1));
    ASSERT_EQ(0, db_.updatePhoto(kServer, "c", mcatest::photo("p1", "t", 1)));
    mmtest::LogCapture log;
    // 4 is none of the three catalog types. The call logs this twice but returns 0, so a caller
    // cannot tell from the result that nothing was deleted.
    EXPECT_EQ(0, db_.deleteCollection(kServer, static_cast<media_metadata::CatalogType_t>(4), "c"));
    EXPECT_EQ(2, log.count("Should never happen:4"));
    EXPECT_EQ("1", count("photos"));
    EXPECT_EQ("1", count("collections"));
}

TEST_F(McaDbWrite, DeleteCatalogRemovesEveryRowOfTheServer) {
    // Deleting a catalog with no rows succeeds.
    EXPECT_EQ(0, db_.deleteCatalog(kServer)) << "nothing stored";
    ASSERT_EQ(0, db_.updateCollection(kServer, MM_CATALOG_PHOTO, "p", 1));
    ASSERT_EQ(0, db_.updateCollection(kServer, MM_CATALOG_MUSIC, "m", 1));
    ASSERT_EQ(0, db_.updateCollection(kOtherServer, MM_CATALOG_MUSIC, "m", 1));
    ASSERT_EQ(0, db_.updatePhoto(kServer, "p", mcatest::photo("p1", "t", 1)));
    ASSERT_EQ(0, db_.updateMusicTrack(kServer, "m", mcatest::track("t1", "a")));
    ASSERT_EQ(0, db_.updateMusicAlbum(kServer, "m", mcatest::album("a1", "a")));
    // This video's collection has no record of its own, so the rows must be found by server and
    // not by way of the collections table.
    ASSERT_EQ(0, db_.updateVideo(kServer, "v", mcatest::video("v1", "a")));
    // The same object id on the other server must survive.
    ASSERT_EQ(0, db_.updateMusicTrack(kOtherServer, "m", mcatest::track("t1", "a")));

    ASSERT_EQ(0, db_.deleteCatalog(kServer));
    for (const char* table : {"music_tracks", "music_albums", "videos", "photos"}) {
        EXPECT_EQ("0", count(table, "cloud_pc_id_ref=7")) << table;
    }
    EXPECT_EQ("0", count("collections", "cloud_pc_id=7"));
    EXPECT_EQ("1", count("music_tracks", "cloud_pc_id_ref=8"));
    EXPECT_EQ("1", count("collections", "cloud_pc_id=8"));
}

TEST_F(McaDbWrite, CollectionsAreKeyedByServerAndId) {
    // The map starts with a leftover entry to show that the call clears it before filling, even
    // when there is nothing to return.
    std::map<std::string, uint64_t> collections{{"stale", 1}};
    EXPECT_EQ(0, db_.getCollections(kServer, MM_CATALOG_PHOTO, collections));
    EXPECT_TRUE(collections.empty());

    // The largest timestamp must come back unchanged although SQLite holds it as a signed number.
    ASSERT_EQ(0, db_.updateCollection(kServer, MM_CATALOG_PHOTO, "b", UINT64_MAX));
    ASSERT_EQ(0, db_.updateCollection(kServer, MM_CATALOG_PHOTO, "a", 2));
    ASSERT_EQ(0, db_.updateCollection(kServer, MM_CATALOG_MUSIC, "m", 3));
    ASSERT_EQ(0, db_.updateCollection(kOtherServer, MM_CATALOG_PHOTO, "x", 4));
    ASSERT_EQ(0, db_.getCollections(kServer, MM_CATALOG_PHOTO, collections));
    // Collection m has another type and x belongs to another server, so neither may appear.
    EXPECT_EQ((std::map<std::string, uint64_t>{{"a", 2}, {"b", UINT64_MAX}}), collections);

    // The same id under another type of the same server moves that row.
    ASSERT_EQ(0, db_.updateCollection(kServer, MM_CATALOG_VIDEO, "a", 9));
    ASSERT_EQ(0, db_.getCollections(kServer, MM_CATALOG_PHOTO, collections));
    // The type is not part of the key: storing a as a video collection takes it away from the
    // photo list instead of adding a second row.
    EXPECT_EQ((std::map<std::string, uint64_t>{{"b", UINT64_MAX}}), collections);
    ASSERT_EQ(0, db_.getCollections(kServer, MM_CATALOG_VIDEO, collections));
    EXPECT_EQ((std::map<std::string, uint64_t>{{"a", 9}}), collections);

    std::vector<uint64_t> servers;
    ASSERT_EQ(0, db_.getCloudPcIds(servers));
    // Sorted here so the test does not depend on the order of the result. A server with several
    // collections must be listed once.
    std::sort(servers.begin(), servers.end());
    EXPECT_EQ((std::vector<uint64_t>{kServer, kOtherServer}), servers);

    // Text in the timestamp column cannot be read as a number. The whole call then fails, instead
    // of skipping the row or giving it a time of 0.
    raw_->exec("UPDATE collections SET timestamp='soon' WHERE collection_id='b'");
    mmtest::LogCapture log;
    EXPECT_EQ(CCD_ERROR_MCA_DB_BAD_COLUMN_TYPE, db_.getCollections(kServer, MM_CATALOG_PHOTO, collections));
    EXPECT_TRUE(log.has("Bad column type index:1"));
}

TEST_F(McaDbWrite, CatalogTypeNumbers) {
    EXPECT_EQ(1, db_.catalogTypeToInt(MM_CATALOG_MUSIC));
    EXPECT_EQ(2, db_.catalogTypeToInt(MM_CATALOG_PHOTO));
    EXPECT_EQ(3, db_.catalogTypeToInt(MM_CATALOG_VIDEO));
    mmtest::LogCapture log;
    // A value outside the known types gives -1 and a log line.
    EXPECT_EQ(-1, db_.catalogTypeToInt(static_cast<media_metadata::CatalogType_t>(0)));
    EXPECT_TRUE(log.has("Should never happen:0"));
}

// A failing statement is logged with SQLite's message and returned as -(17100 + result).
TEST_F(McaDbWrite, SqliteFailuresAreLoggedAndMapped) {
    // The trigger rejects photos titled bad and lets others through, which gives a failure at will
    // inside SQLite. RAISE(ABORT) is reported as a constraint error, result 19, so the code is
    // -(17100 + 19) = -17119.
    raw_->exec("CREATE TRIGGER refuse BEFORE INSERT ON photos WHEN NEW.title='bad' "
               "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    mmtest::LogCapture log;
    const int rc = db_.updatePhoto(kServer, "c", mcatest::photo("p", "bad", 1));
    EXPECT_EQ(CCD_McaDbSqliteToCode(SQLITE_CONSTRAINT), rc);
    EXPECT_TRUE(log.has("Failed to execute prepared stmt: -17119, refused by test"));
    // Later statements are not affected.
    EXPECT_EQ(0, db_.updatePhoto(kServer, "c", mcatest::photo("p", "good", 1)));

    EXPECT_EQ(0, db_.beginTransaction());
    // SQLite does not nest transactions, so the second begin fails with result 1, which maps to
    // -17101.
    EXPECT_EQ(CCD_McaDbSqliteToCode(SQLITE_ERROR), db_.beginTransaction());
    EXPECT_TRUE(log.has("cannot start a transaction within a transaction"));
    // The refused begin leaves the first transaction open, and it can still be committed.
    EXPECT_EQ(0, db_.commitTransaction());
}

}  // namespace
