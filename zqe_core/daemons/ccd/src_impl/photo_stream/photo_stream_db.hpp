// The part the sync-up and sync-down job databases share: one SQLite file opened on
// demand, a creation script run on every open, a version row (table <prefix>_admin, id
// 1) with migration from version 1 to 2 by one multi-statement execution, prepared
// statements kept per connection and reset after every use, the negated SQLite code as
// the error, CCD_ERROR_NOT_FOUND for no row and CCD_ERROR_INTERNAL for more than one
// changed row, and the deletion of the file on close after a purge.
//
// A purge is finished by CloseForGood(): the file is closed and deleted at once (never
// later, when the next user's database may already be open at the same path), and the
// object refuses to open it again (CCD_ERROR_NOT_INIT), so a dispatcher that still runs
// cannot bring the file back; nor does the object delete anything at that path again
// (its destructor included), since the file there may be the next user's.
//
// Thread safety: every public operation of the derived classes holds mutex_ (re-entrant)
// for its whole run.
#ifndef ZQE_PHOTO_STREAM_DB_HPP
#define ZQE_PHOTO_STREAM_DB_HPP

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>

#include <sqlite3.h>

#include "SqliteStatement.hpp"
#include "ccdi_rpc.pb.h"

class PhotoStreamDb {
public:
    PhotoStreamDb(const PhotoStreamDb&) = delete;
    PhotoStreamDb& operator=(const PhotoStreamDb&) = delete;

    // Opens the database (creating it); 0 or the open's error.
    int Check();
    // Marks the file for deletion when the database is closed.
    void MarkPurgeOnClose();
    // Closes the database now, deletes the file when marked, and refuses any later open;
    // later closes (the destructor's) leave the path alone.
    void CloseForGood();
    const std::string& dbPath() const { return dbPath_; }

    // One bound parameter: a 64-bit integer or a text.
    struct Arg {
        Arg(int64_t v) : isText(false), i(v) {}
        Arg(uint64_t v) : isText(false), i(static_cast<int64_t>(v)) {}
        Arg(int v) : isText(false), i(v) {}
        Arg(const std::string& v) : isText(true), s(v) {}
        Arg(const char* v) : isText(true), s(v) {}
        bool isText;
        int64_t i = 0;
        std::string s;
    };
    // Receives each row; 0 goes on, 1 stops without error, another value stops with it.
    using RowFn = std::function<int(const SqliteStatement&)>;

protected:
    // `label` names the database in log lines ("sync up", "sync down"); `admin` is the
    // version table; `migrateV1` turns version 1 into 2.
    PhotoStreamDb(std::string dbPath, const char* label, const char* createScript, const char* admin,
                  const char* migrateV1);
    virtual ~PhotoStreamDb();

    // Opens when closed: 0, or the error (the database is closed again).
    int openDB();
    void closeDB();

    // Runs one cached statement with `args` bound in order; `row` (may be empty) gets each
    // row. 0, the visitor's stop value other than 1, or the negated SQLite code (logged
    // under `function`).
    int run(const char* function, const char* sql, std::initializer_list<Arg> args, const RowFn& row = {});
    // run() of an UPDATE or DELETE that must change exactly one row: CCD_ERROR_NOT_FOUND
    // for none, CCD_ERROR_INTERNAL for more.
    int runOne(const char* function, const char* sql, std::initializer_list<Arg> args);
    // The first row of a query: 0 with `row` called once, or CCD_ERROR_NOT_FOUND.
    int runFirst(const char* function, const char* sql, std::initializer_list<Arg> args, const RowFn& row);
    // runFirst() passing over the rows whose first column (a job id) is in `skip` (may be
    // null): the jobs a pass could not stamp, which would otherwise come first again and
    // again.
    int runFirstNotIn(const char* function, const char* sql, std::initializer_list<Arg> args,
                      const std::set<uint64_t>* skip, const RowFn& row);
    // The numbers of two COUNT queries bound to the same `args` into `first` and
    // `second`: 0, or the first error with both 0.
    int countPair(const char* function, const char* firstSql, const char* secondSql, std::initializer_list<Arg> args,
                  uint32_t& first, uint32_t& second);
    // The sync state of the jobs that `jobsSql` selects, `failedSql` selecting those of
    // them that failed (both bound to `args`), into summary's status: IN_SYNC when there
    // is none, OUT_OF_SYNC when one failed, else SYNCING. 0, or the error with
    // OUT_OF_SYNC.
    int jobsState(const char* jobsSql, const char* failedSql, std::initializer_list<Arg> args,
                  ccd::FeatureSyncStateSummary& summary);
    // Deletes the files of the folder `tmpDir` whose names `ours` accepts and that no job
    // row owns: `tmpPathOfRow` gives the file of each row `jobsSql` selects (empty for
    // none). The number deleted, or the error of the query (then nothing is deleted).
    int removeUnownedTmpFiles(const char* jobsSql, const std::function<std::string(const SqliteStatement&)>& tmpPathOfRow,
                              const std::string& tmpDir, const std::function<bool(const std::string&)>& ours);
    // BEGIN / COMMIT / ROLLBACK.
    int begin();
    int commit();
    void rollback();

    std::recursive_mutex mutex_;
    sqlite3* db_ = nullptr;

private:
    std::string dbPath_;
    const char* label_;
    const char* createScript_;
    std::string versionSql_;
    const char* migrateV1_;
    SqliteStatementCache stmts_{40};
    bool purgeOnClose_ = false;
    bool closedForGood_ = false;
};

// The negated SQLite code.
int PhotoStreamDb_SqliteCode(int sqliteResult);

// Deletes the private or temporary file named by `storedPath` (relative to `dir`,
// beginning somewhere with "tmp/"): dir + the part of storedPath from its last "tmp/".
// Returns the path deleted, empty when storedPath names none.
std::string PhotoStreamDb_TmpPath(const std::string& dir, const std::string& storedPath);

#endif
