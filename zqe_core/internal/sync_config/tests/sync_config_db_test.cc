/*
 * Runs SyncConfigDb against real SQLite files in a temporary folder, covering file naming, the
 * ways of opening, migration from schema version 2 and the row operations of its tables. A test
 * builds an object, opens it, and compares the result codes and rows it hands back. When a state
 * is needed that the class would not write itself, execSql changes the file over a separate
 * connection, and declaredType reads column declarations the same way. The tests tell openDb,
 * which creates, refills or migrates a file, from openDbNoCreate and openDbReadOnly, which refuse
 * the same files and leave them as they are.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "sync_config_db.h"
#include "test_support.h"
#include "vpl_fs.h"

namespace {

// A small version 2 database. SQLite gives a column declared STRING numeric affinity, so the name
// '2013' inserted below is stored as the integer 2013, and '0123' would become 123. Compared with
// the current schema it lacks is_on_qxs, archive_off_err_count, migrate_from_sync_type and the
// upload log, which the migration has to supply.
const char V2_SCHEMA[] =
    "CREATE TABLE admin (row_id INTEGER PRIMARY KEY, schema_version INTEGER NOT NULL, device_id INTEGER,"
    " user_id INTEGER, dataset_id INTEGER, sync_config_id STRING, sync_type INTEGER,"
    " one_way_initial_scan INTEGER, last_opened_timestamp INTEGER);"
    "INSERT INTO admin (row_id,schema_version,user_id,sync_type) VALUES (1,2,7,2);"
    "CREATE TABLE need_download_scan (row_id INTEGER PRIMARY KEY AUTOINCREMENT, dir_path STRING NOT NULL,"
    " comp_id INTEGER NOT NULL, err_count INTEGER NOT NULL);"
    "CREATE TABLE download_change_log (row_id INTEGER PRIMARY KEY AUTOINCREMENT, parent_path STRING NOT NULL,"
    " name STRING NOT NULL, is_dir INTEGER NOT NULL, download_action INTEGER NOT NULL, comp_id INTEGER NOT NULL,"
    " revision INTEGER NOT NULL, client_reported_mtime INTEGER NOT NULL, download_err_count INTEGER NOT NULL,"
    " download_succeeded INTEGER NOT NULL, copyback_err_count INTEGER NOT NULL);"
    "INSERT INTO download_change_log (parent_path,name,is_dir,download_action,comp_id,revision,"
    " client_reported_mtime,download_err_count,download_succeeded,copyback_err_count)"
    " VALUES ('a','f',0,1,5,1,100,0,0,0);"
    "CREATE TABLE sync_history_tree (parent_path STRING NOT NULL, name STRING NOT NULL, is_dir INTEGER NOT NULL,"
    " comp_id INTEGER, revision INTEGER, local_mtime INTEGER, last_seen_in_version INTEGER,"
    " version_scanned INTEGER, PRIMARY KEY(parent_path,name));"
    "INSERT INTO sync_history_tree (parent_path,name,is_dir,comp_id) VALUES ('','a',1,4);"
    "INSERT INTO sync_history_tree (parent_path,name,is_dir,comp_id) VALUES ('','2013',1,5);";

// Runs one or more statements separated by semicolons. ASSERT_EQ returns from this helper alone,
// which is why it must be void, and the calling test carries on after a failure here.
void execSql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(SQLITE_OK, rc) << (err ? err : "");
    // The message comes from SQLite's allocator and has to go back through sqlite3_free, which
    // also accepts the null left by a successful run.
    sqlite3_free(err);
    sqlite3_close(db);
}

// Gives the type as written in CREATE TABLE, or an empty string when the lookup fails, for
// instance because the column does not exist. FailedMigrationLeavesNothing uses that second answer
// to show that a column was not added.
std::string declaredType(const std::string& path, const std::string& table, const std::string& column) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    const char* type = nullptr;
    std::string out;
    if (sqlite3_table_column_metadata(db, nullptr, table.c_str(), column.c_str(), &type, nullptr, nullptr, nullptr,
                                      nullptr) == SQLITE_OK && type)
        out = type;
    // The type text belongs to the connection, so it is copied into out before this call ends its
    // life.
    sqlite3_close(db);
    return out;
}

class SyncConfigDbTest : public ::testing::Test {
protected:
    zqe_test::TempDir dir_{"scdb"};
    // Two levels below the temporary directory. openDb makes the folder on its own, but a test
    // that plants a file first has to create both levels itself.
    std::string folder() const { return dir_.sub("root/.sync_temp"); }
};

TEST(SyncConfigDbName, FileNameAndFamilies) {
    // The values after the folder are joined with dashes to form the file name, and the two
    // trailing slashes must shrink to a single separator in the path.
    SyncConfigDb db("/x/y//", 2, 123, 456, "1");
    EXPECT_EQ("2-123-456-1.db", db.dbFilename());
    EXPECT_EQ("/x/y/2-123-456-1.db", db.dbPath());
    // Pairs of sync type and expected family: types 0 and 6 share family 0, types 1, 3 and 5 share
    // family 1, types 2 and 4 share family 2.
    const int families[][2] = {{0, 0}, {6, 0}, {1, 1}, {3, 1}, {5, 1}, {2, 2}, {4, 2}};
    for (auto& f : families) EXPECT_EQ(f[1], getSyncDbFamily(f[0])) << f[0];
}

TEST_F(SyncConfigDbTest, CreateMakesFolderFileAndBareAdminRow) {
    SyncConfigDb db(folder(), 2, 1, 2, "1");
    bool initial = false;
    ASSERT_EQ(0, db.openDb(initial));
    EXPECT_TRUE(initial);
    SCRow_admin a;
    ASSERT_EQ(0, db.admin_get(a));
    EXPECT_EQ(1u, a.row_id);
    EXPECT_EQ(3u, a.schema_version);
    // The script fills in the row id and schema version only. The other columns stay NULL and are
    // reported through their _exists flags, so a reader must test the flag before using the value.
    EXPECT_FALSE(a.user_id_exists || a.device_id_exists || a.dataset_id_exists || a.sync_config_id_exists ||
                 a.sync_type_exists || a.last_opened_timestamp_exists || a.migrate_from_sync_type_exists);
    EXPECT_EQ(0, db.openDb());  // open already: nothing happens
    ASSERT_EQ(0, db.closeDb());
    EXPECT_EQ(0, db.closeDb());
    // Cleared so that the true left by the first open cannot be mistaken for the answer of the
    // second.
    initial = false;
    ASSERT_EQ(0, db.openDb(initial));
    EXPECT_FALSE(initial);
    // Every text column of a new file is TEXT.
    EXPECT_EQ("TEXT", declaredType(db.dbPath(), "sync_history_tree", "name"));
    EXPECT_EQ("TEXT", declaredType(db.dbPath(), "admin", "sync_config_id"));
}

TEST_F(SyncConfigDbTest, ClosedObjectAnswersNoDbHandle) {
    SyncConfigDb db(folder(), 2, 1, 2, "1");
    SCRow_admin a;
    EXPECT_EQ(SYNC_AGENT_DB_NOT_OPEN, db.admin_get(a));
    EXPECT_EQ(SYNC_AGENT_DB_NOT_OPEN, db.beginTransaction());
    // Neither of these two opens may create the file, so an absent one is an error and not a fresh
    // start.
    EXPECT_EQ(SYNC_AGENT_DB_CANNOT_OPEN, db.openDbNoCreate());  // no file
    EXPECT_EQ(SYNC_AGENT_DB_CANNOT_OPEN, db.openDbReadOnly());
}

// With numeric affinity "0123" and "123" would both become 123 and share one key, leaving two
// children instead of three. The parent "0007" checks the same for the path column, and the scan
// queue entry does so for dir_path.
TEST_F(SyncConfigDbTest, DigitOnlyNamesKeepTheirText) {
    SyncConfigDb db(folder(), 2, 1, 2, "1");
    ASSERT_EQ(0, db.openDb());
    for (const char* n : {"2013", "0123", "123"}) {
        SCRow_syncHistoryTree r;
        r.parent_path = "0007";
        r.name = n;
        ASSERT_EQ(0, db.syncHistoryTree_add(r));
    }
    std::vector<SCRow_syncHistoryTree> kids;
    ASSERT_EQ(0, db.syncHistoryTree_getChildren("0007", kids));
    EXPECT_EQ(3u, kids.size());
    SCRow_syncHistoryTree got;
    ASSERT_EQ(0, db.syncHistoryTree_get("0007", "0123", got));
    EXPECT_EQ("0123", got.name);
    EXPECT_EQ("0007", got.parent_path);
    ASSERT_EQ(0, db.needDownloadScan_add("2013", 5));
    SCRow_needDownloadScan q;
    ASSERT_EQ(0, db.needDownloadScan_get(q));
    EXPECT_EQ("2013", q.dir_path);
}

TEST_F(SyncConfigDbTest, MigratesVersionTwoInOneTransaction) {
    // SQLite creates a database file but no directories, so both levels must exist before execSql
    // can plant the old file.
    ASSERT_TRUE(VPLDir_Create(dir_.sub("root").c_str(), 0755) == 0);
    ASSERT_TRUE(VPLDir_Create(folder().c_str(), 0755) == 0);
    SyncConfigDb db(folder(), 2, 1, 2, "1");
    execSql(db.dbPath(), V2_SCHEMA);
    {
        // Both opens must refuse the old file without upgrading it, each with its own code. They
        // run before openDb because after the migration there would be nothing left to refuse.
        SyncConfigDb ro(folder(), 2, 1, 2, "1");
        EXPECT_EQ(SYNC_AGENT_DB_CANNOT_OPEN, ro.openDbReadOnly());
        SyncConfigDb nc(folder(), 2, 1, 2, "1");
        EXPECT_EQ(SYNC_AGENT_DB_SCHEMA_MISMATCH, nc.openDbNoCreate());
    }
    ASSERT_EQ(0, db.openDb());
    SCRow_admin a;
    ASSERT_EQ(0, db.admin_get(a));
    EXPECT_EQ(3u, a.schema_version);
    // User 7 comes from the planted row, so the migration keeps existing values while it raises
    // the version from 2 to 3.
    EXPECT_EQ(7u, a.user_id);
    SCRow_downloadChangeLog dl;
    ASSERT_EQ(0, db.downloadChangeLog_get(dl));
    // Rows older than these columns must get usable defaults: is_on_qxs reads as true and the new
    // error counter as 0, not as absent values.
    EXPECT_TRUE(dl.is_on_qxs);
    EXPECT_EQ(0u, dl.archive_off_err_count);
    SCRow_syncHistoryTree h;
    ASSERT_EQ(0, db.syncHistoryTree_get("", "a", h));
    EXPECT_TRUE(h.is_on_qxs);
    // A digit-only name that the STRING column stored as a number reads back as text.
    ASSERT_EQ(0, db.syncHistoryTree_get("", "2013", h));
    EXPECT_EQ("2013", h.name);
    std::vector<SCRow_syncHistoryTree> kids;
    ASSERT_EQ(0, db.syncHistoryTree_getChildren("", kids));
    // Both planted entries are still there, so converting the name column neither dropped nor
    // merged a row.
    EXPECT_EQ(2u, kids.size());
    // The tables a version 2 file lacked were added.
    EXPECT_EQ(0, db.uploadChangeLog_clear());
}

TEST_F(SyncConfigDbTest, FailedMigrationLeavesNothing) {
    ASSERT_EQ(0, VPLDir_Create(dir_.sub("root").c_str(), 0755));
    ASSERT_EQ(0, VPLDir_Create(folder().c_str(), 0755));
    SyncConfigDb db(folder(), 2, 1, 2, "1");
    // The extra column makes the migration fail midway, since SQLite refuses to add is_on_qxs a
    // second time. The error is SQLITE_ERROR, which the class hands back negated, as -1.
    execSql(db.dbPath(), std::string(V2_SCHEMA) + "ALTER TABLE sync_history_tree ADD COLUMN is_on_qxs INTEGER;");
    EXPECT_EQ(-SQLITE_ERROR, db.openDb());
    EXPECT_FALSE(db.isOpen());
    // The admin table must be without its new column too. Had the steps not shared one
    // transaction, a half-migrated file could stay behind and every later attempt would fail on
    // columns that already exist.
    EXPECT_EQ("", declaredType(db.dbPath(), "admin", "migrate_from_sync_type"));
}

TEST_F(SyncConfigDbTest, RefusedVersions) {
    // Expected answers per stored version. Versions 0 and 1 are too old to migrate and version 4
    // is newer than the code. Only openDb tells the two apart, while a read-only open gives one
    // code for all three.
    struct Case {
        int version;
        int create, noCreate, readOnly;
    } cases[] = {
        {0, SYNC_AGENT_DB_SCHEMA_MISMATCH, SYNC_AGENT_DB_SCHEMA_MISMATCH, SYNC_AGENT_DB_CANNOT_OPEN},
        {1, SYNC_AGENT_DB_SCHEMA_MISMATCH, SYNC_AGENT_DB_SCHEMA_MISMATCH, SYNC_AGENT_DB_CANNOT_OPEN},
        {4, SYNC_AGENT_DB_FUTURE_SCHEMA, SYNC_AGENT_DB_SCHEMA_MISMATCH, SYNC_AGENT_DB_CANNOT_OPEN},
    };
    for (const Case& c : cases) {
        SyncConfigDb db(folder(), 2, 1, 2, "1");
        // Opens a healthy file first, creating it in the first round, so that the UPDATE below has
        // an admin row to change.
        ASSERT_EQ(0, db.openDb());
        db.closeDb();
        execSql(db.dbPath(), "UPDATE admin SET schema_version=" + std::to_string(c.version));
        EXPECT_EQ(c.create, db.openDb()) << c.version;
        // A refused open must leave the object closed, otherwise the two opens that follow would
        // meet a live handle.
        EXPECT_FALSE(db.isOpen());
        EXPECT_EQ(c.noCreate, db.openDbNoCreate()) << c.version;
        EXPECT_EQ(c.readOnly, db.openDbReadOnly()) << c.version;
        // Puts the version back to 3, because the next round starts with an openDb on this same
        // file that has to succeed.
        execSql(db.dbPath(), "UPDATE admin SET schema_version=3");
    }
}

TEST_F(SyncConfigDbTest, MissingAdminRow) {
    SyncConfigDb db(folder(), 2, 1, 2, "1");
    ASSERT_EQ(0, db.openDb());
    db.closeDb();
    execSql(db.dbPath(), "DELETE FROM admin");
    // A file without its admin row has no version to judge, so these opens report the absent row
    // and not a schema mismatch.
    EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, db.openDbNoCreate());
    EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, db.openDbReadOnly());
    ASSERT_EQ(0, db.openDb());  // the script inserts row 1 again
    SCRow_admin a;
    EXPECT_EQ(0, db.admin_get(a));
    EXPECT_EQ(3u, a.schema_version);
}

TEST_F(SyncConfigDbTest, AdminWrites) {
    SyncConfigDb db(folder(), 2, 1, 2, "1");
    ASSERT_EQ(0, db.openDb());
    ASSERT_EQ(0, db.admin_set(9, 8, 7, "1", 6));
    // The second write touches the sync type and its migration source only, so the ids set just
    // before must still be there when the row is read.
    ASSERT_EQ(0, db.admin_set_sync_type(4, true, 2));
    SCRow_admin a;
    ASSERT_EQ(0, db.admin_get(a));
    EXPECT_TRUE(a.device_id_exists && a.device_id == 9 && a.user_id == 8 && a.dataset_id == 7);
    EXPECT_EQ("1", a.sync_config_id);
    EXPECT_EQ(4u, a.sync_type);
    EXPECT_TRUE(a.migrate_from_sync_type_exists);
    EXPECT_EQ(2u, a.migrate_from_sync_type);
    // With no _exists flag set, this writes NULL into the optional columns, so admin_set replaces
    // the whole row's content and does not merge. Since a still holds the earlier answers,
    // admin_get must also reset its flags.
    SCRow_admin empty;
    ASSERT_EQ(0, db.admin_set(empty));
    ASSERT_EQ(0, db.admin_get(a));
    EXPECT_FALSE(a.device_id_exists || a.user_id_exists || a.sync_config_id_exists || a.sync_type_exists ||
                 a.migrate_from_sync_type_exists || a.last_opened_timestamp_exists);
}

// The log is a queue ordered by row id. A failed entry is put back under a new highest id with its
// error count raised; the normal pass skips it and an error pass picks it up. Ids here: A=1 and
// B=2, A fails and becomes 3, fails again and becomes 4, C is added as 5, B's copy-back fails and
// it becomes 6.
TEST_F(SyncConfigDbTest, QueueDisciplineOfTheDownloadLog) {
    SyncConfigDb db(folder(), 2, 1, 2, "1");
    ASSERT_EQ(0, db.openDb());
    SCRow_downloadChangeLog r;
    // Starts at 99 to prove that the call writes 0 for an empty table, which is a success, whereas
    // reading a row from it is SYNC_AGENT_DB_NO_ROW.
    uint64_t maxId = 99;
    EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, db.downloadChangeLog_get(r));
    EXPECT_EQ(0, db.downloadChangeLog_getMaxRowId(maxId));
    EXPECT_EQ(0u, maxId);
    ASSERT_EQ(0, db.downloadChangeLog_add("", "A", false, 1, 1, 1, 10, true));
    ASSERT_EQ(0, db.downloadChangeLog_add("", "B", false, 1, 2, 1, 10, true));
    ASSERT_EQ(0, db.downloadChangeLog_incErrDownload(1));
    ASSERT_EQ(0, db.downloadChangeLog_getAfterRowId(0, r));
    EXPECT_EQ("B", r.name);
    // A sits at row 3, above the given 2, but its error count hides it from the normal pass.
    EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, db.downloadChangeLog_getAfterRowId(2, r));
    ASSERT_EQ(0, db.downloadChangeLog_getMaxRowId(maxId));
    EXPECT_EQ(3u, maxId);
    // The maximum taken before an error pass is its upper bound. An entry that fails during the
    // pass moves above the bound, so the pass meets it once and comes to an end.
    ASSERT_EQ(0, db.downloadChangeLog_getErrDownloadAfterRowId(0, maxId, r));
    EXPECT_EQ("A", r.name);
    EXPECT_EQ(3u, r.row_id);
    EXPECT_EQ(1u, r.download_err_count);
    ASSERT_EQ(0, db.downloadChangeLog_incErrDownload(3));  // fails again: moves above the bound
    EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, db.downloadChangeLog_getErrDownloadAfterRowId(0, maxId, r));
    ASSERT_EQ(0, db.downloadChangeLog_add("", "C", false, 1, 3, 1, 10, true));
    // Row 4 is A with two errors, so the search after row 2 passes over it and lands on C at row
    // 5.
    ASSERT_EQ(0, db.downloadChangeLog_getAfterRowId(2, r));
    EXPECT_EQ(5u, r.row_id);
    EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, db.downloadChangeLog_incErrDownload(77));
    // A copy-back error is seen only by the copy-back error pass.
    ASSERT_EQ(0, db.downloadChangeLog_incErrCopyback(2));
    ASSERT_EQ(0, db.downloadChangeLog_getMaxRowId(maxId));
    ASSERT_EQ(0, db.downloadChangeLog_getErrCopyback(maxId, r));
    EXPECT_EQ("B", r.name);
    ASSERT_EQ(0, db.downloadChangeLog_getErrDownload(maxId, r));
    EXPECT_EQ("A", r.name);
    ASSERT_EQ(0, db.downloadChangeLog_setDownloadSuccess(4));
    // Success keeps A at row 4 and makes it visible to the normal pass again, ahead of C at row 5.
    ASSERT_EQ(0, db.downloadChangeLog_getAfterRowId(0, r));
    EXPECT_EQ("A", r.name);
    EXPECT_TRUE(r.download_succeeded);
    ASSERT_EQ(0, db.downloadChangeLog_setIsOnQxs("", "A", false));
    EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, db.downloadChangeLog_setIsOnQxs("", "Z", false));
    ASSERT_EQ(0, db.downloadChangeLog_remove("", "A"));
    // Row 4 was A, just removed by name, so removing by id finds nothing and says so.
    EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, db.downloadChangeLog_remove(4));
}

TEST_F(SyncConfigDbTest, HistoryScanQueueUploadAndDeferred) {
    SyncConfigDb db(folder(), 1, 1, 2, "1");
    ASSERT_EQ(0, db.openDb());
    std::vector<SCRow_syncHistoryTree> kids;
    EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, db.syncHistoryTree_getChildren("x", kids));
    EXPECT_TRUE(kids.empty());
    SCRow_syncHistoryTree r;
    r.parent_path = "";
    r.name = "a";
    r.is_dir = true;
    r.comp_id_exists = true;
    r.comp_id = 5;
    ASSERT_EQ(0, db.syncHistoryTree_add(r));
    // The same row object is reused, so the file entry also carries component id 5 from its
    // folder.
    r.parent_path = "a";
    r.name = "f";
    r.is_dir = false;
    ASSERT_EQ(0, db.syncHistoryTree_add(r));
    ASSERT_EQ(0, db.syncHistoryTree_remove("", "a"));
    ASSERT_EQ(0, db.syncHistoryTree_getChildren("a", kids));  // children stay
    // Only the flag is cleared while comp_id still holds 5. The add replaces the row with the same
    // parent and name, and the stored id must turn into NULL.
    r.comp_id_exists = false;
    ASSERT_EQ(0, db.syncHistoryTree_add(r));
    SCRow_syncHistoryTree got;
    ASSERT_EQ(0, db.syncHistoryTree_get("a", "f", got));
    EXPECT_FALSE(got.comp_id_exists);
    // Each flag says whether the value after it is stored: modification time 100, component id 9
    // and revision 2.
    ASSERT_EQ(0, db.syncHistoryTree_updateEntryInfo("a", "f", true, 100, true, 9, true, 2));
    ASSERT_EQ(0, db.syncHistoryTree_getByCompId(9, got));
    EXPECT_EQ(100u, got.local_mtime);
    EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, db.syncHistoryTree_updateVersionScanned("a", "zz", true, 1));

    SCRow_needDownloadScan q;
    ASSERT_EQ(0, db.needDownloadScan_add("a", 5));
    // The scan queue accepts duplicates. Removal goes by row id, so taking one out leaves the
    // other, and a request queued again during a scan is not lost.
    ASSERT_EQ(0, db.needDownloadScan_add("a", 5));
    ASSERT_EQ(0, db.needDownloadScan_get(q));
    ASSERT_EQ(0, db.needDownloadScan_remove(q.row_id));
    ASSERT_EQ(0, db.needDownloadScan_get(q));
    EXPECT_EQ("a", q.dir_path);

    EXPECT_EQ(0, db.uploadChangeLog_clear());
    ASSERT_EQ(0, db.uploadChangeLog_add("", "u", false, 1, false, 0, true, 3));
    SCRow_uploadChangeLog u;
    ASSERT_EQ(0, db.uploadChangeLog_get(u));
    EXPECT_FALSE(u.comp_id_exists);
    EXPECT_TRUE(u.revision_exists);

    ASSERT_EQ(0, db.deferredUploadJobSet_add("", "d", 1, false, 0, false, 0, 50));
    SCRow_deferredUploadJobSet d;
    ASSERT_EQ(0, db.deferredUploadJobSet_getAfterRowId(0, d));
    uint64_t oldId = d.row_id;
    // Gives the job an error record first, so that the next add has something to wipe.
    ASSERT_EQ(0, db.deferredUploadJobSet_incErr(oldId, 1000, -5));
    ASSERT_EQ(0, db.deferredUploadJobSet_add("", "d", 1, false, 0, false, 0, 60));
    ASSERT_EQ(0, db.deferredUploadJobSet_getAfterRowId(0, d));
    // Adding the same path again replaces the job under a higher row id with a clean error state.
    // Work still holding the old id can then no longer remove the newer job.
    EXPECT_GT(d.row_id, oldId);
    EXPECT_EQ(0u, d.error_count);
    EXPECT_FALSE(d.next_error_retry_time_exists || d.error_reason_exists);
    EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, db.deferredUploadJobSet_remove(oldId));
}

TEST_F(SyncConfigDbTest, WrongColumnTypeIsRefused) {
    SyncConfigDb db(folder(), 2, 1, 2, "1");
    ASSERT_EQ(0, db.openDb());
    ASSERT_EQ(0, db.downloadChangeLog_add("", "A", false, 1, 1, 1, 10, true));
    // The column has integer affinity, but 'x' cannot be converted and stays text. SQLite's
    // integer accessor would quietly turn it into 0, so the class has to check the stored type
    // before reading.
    execSql(db.dbPath(), "UPDATE download_change_log SET comp_id='x'");
    SCRow_downloadChangeLog r;
    EXPECT_EQ(SYNC_AGENT_DB_BAD_COLUMN_TYPE, db.downloadChangeLog_get(r));
}

}  // namespace
