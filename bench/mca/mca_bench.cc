// The media catalog filled from collection files and queried, against the same work done
// with raw SQLite statements in the same run.
//
// Fill: 100,000 photos in 100 collection files of one media server, each collection read
// and stored in one transaction, as the catalog update does (list the collections, read
// each file into the metadata cache, store every object, record the collection). The
// reference reads the same files with a plain protobuf loop and inserts the same rows
// with one prepared statement per collection, reset between rows, into a file with the
// same schema, journal and busy settings.
//
// Query: every photo of the server, newest first (sort "date_time DESC": date stamps are
// yyyyMMddHHmmss, so this is the month order of the photo views), read into query result
// objects; the reference runs the same SELECT and fills the same objects by hand.
//
// Each catalog run reports "ratio" = its time / the reference run's time (goal: at most
// 1.5 for each).
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include "McaDb.hpp"
#include "MediaMetadataCache.hpp"
#include "log.h"
#include "mm_wire_writer.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The collection files are stored under this id, and the directory path in fillReference spells it
// out in hexadecimal, so a change here needs the same change there.
constexpr uint64_t kServer = 0x1234;
// Both query benchmarks compare their row count with kCollections * kPhotosPerCollection, 100 *
// 1000 = 100000, and fillCatalog expects exactly this many collections to be listed.
constexpr int kCollections = 100;
constexpr int kPhotosPerCollection = 1000;

std::string g_root;  // metadata cache root with the collection files
// Mean seconds per iteration, left here by the reference runs for the catalog runs that follow.
// Zero means that the reference has not run, for example because a filter left it out, and then no
// ratio is reported.
double g_referenceFillSeconds = 0;
double g_referenceQuerySeconds = 0;

// Creates the missing parent directories first. Any failure ends the process, since no measurement
// makes sense without the input files.
void writeFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (!zqe_test::WriteFile(path, bytes)) abort();
}

// Writes the collection files once (the tests' own wire writer).
void makeCollectionFiles() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/mca_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    g_root = pattern;
    for (int c = 0; c < kCollections; c++) {
        std::vector<std::string> entries;
        entries.reserve(kPhotosPerCollection);
        for (int i = 0; i < kPhotosPerCollection; i++) {
            // The number runs on across collections, so object ids do not repeat: c = 2 and i = 5
            // give photo-2005. A repeated id would replace a row in the reference table, whose key
            // is object and server, and the row counts would fall short.
            const int n = c * kPhotosPerCollection + i;
            mmtest::PhotoSpec p = mmtest::photoSpec("photo-" + std::to_string(n), "IMG_" + std::to_string(n));
            p.album = "album " + std::to_string(c);
            // yyyyMMddHHmmss, spread over 120 months.
            const uint64_t month = static_cast<uint64_t>(n % 120);
            // For n = 125, month is 5, so the parts are year 2000, month 6, day 1 + 13 = 14 and
            // the tail 125, which gives 20000614000125. As n stays below 100000, the last six
            // digits are n itself, so no two photos share a stamp and the descending sort has no
            // ties.
            p.dateTime = (2000 + month / 12) * 10000000000ull + (month % 12 + 1) * 100000000ull +
                         (1 + n % 28) * 1000000ull + static_cast<uint64_t>(n % 235959);
            p.fileSize = 1000000 + n;
            p.thumbnail = "t" + std::to_string(n) + ".jpg";
            entries.push_back(mmtest::photoEntry(p));
        }
        writeFile(mmtest::collectionPath(g_root, "ph", kServer, "col" + std::to_string(c), 1000 + c),
                           mmtest::collectionFile(entries));
    }
}

// Removes the whole directory, so that files SQLite keeps beside the database go with it and each
// fill starts from nothing. All benchmarks share this one path, and they call this before they
// start their clock.
std::string freshDbDir() {
    const std::string dir = g_root + "/db";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Reports the time since `start` as the iteration's (manual time) and returns it.
double endIteration(benchmark::State& state, Clock::time_point start) {
    // SetIterationTime takes seconds. The value counts because the benchmarks are registered with
    // UseManualTime; work done outside the start and this call, such as clearing the directory,
    // stays out of the result.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    return seconds;
}

// ----- Catalog ---------------------------------------------------------------------------

bool fillCatalog(McaControlDB& db) {
    media_metadata::ListCollectionsOutput listed;
    if (listCollections(g_root, media_metadata::MM_CATALOG_PHOTO, kServer, listed) != 0) return false;
    // A listing that is short or has extra entries would make the catalog do a different amount of
    // work from the reference, so it fails the run.
    if (listed.collection_id_size() != kCollections) return false;
    for (int i = 0; i < listed.collection_id_size(); i++) {
        const std::string& id = listed.collection_id(i);
        const uint64_t timestamp = listed.collection_timestamp(i);
        // The collection's record and its objects go into the same transaction, so a collection
        // costs one commit, as in fillReferenceCollection.
        if (db.beginTransaction() != 0) return false;
        if (db.updateCollection(kServer, media_metadata::MM_CATALOG_PHOTO, id, timestamp) != 0) return false;
        // Made anew for each collection, so that objectMap holds just the objects of this one when
        // they are stored below.
        media_metadata::MediaMetadataCache cache;
        if (getCollection(cache, g_root, id, timestamp, media_metadata::MM_CATALOG_PHOTO, kServer, true) != 0) {
            return false;
        }
        for (const auto& [objectId, object] : cache.objectMap) {
            if (db.updateContentDirectoryObject(kServer, id, object) != 0) return false;
        }
        if (db.commitTransaction() != 0) return false;
    }
    return true;
}

// The time covers opening the database, creating its tables, filling and closing it, the same span
// that BM_FillReference times.
void BM_FillCatalog(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        const std::string dir = freshDbDir();
        const auto start = Clock::now();
        McaControlDB db;
        bool populate = false;
        if (db.createOrOpenMetadataDB(dir, 1, populate) != 0 || !fillCatalog(db)) {
            state.SkipWithError("fill failed");
            break;
        }
        // Closed before the clock is read, because the reference also counts its close.
        db.closeDB();
        total += endIteration(state, start);
    }
    state.SetItemsProcessed(state.iterations() * kCollections * kPhotosPerCollection);
    if (g_referenceFillSeconds > 0 && state.iterations() > 0) {
        // Mean time per iteration over the reference's mean: 3.6 s in 3 iterations against a
        // reference of 1.0 s gives 1.2.
        state.counters["ratio"] = total / state.iterations() / g_referenceFillSeconds;
    }
}

// The database is filled once before the loop and is not timed; the iterations just repeat the
// query on it.
void BM_QueryCatalog(benchmark::State& state) {
    const std::string dir = freshDbDir();
    McaControlDB db;
    bool populate = false;
    if (db.createOrOpenMetadataDB(dir, 1, populate) != 0 || !fillCatalog(db)) {
        state.SkipWithError("fill failed");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        // Built after the clock starts but destroyed at the end of the loop body, after
        // endIteration. The time thus includes filling the result objects but not freeing them, as
        // in BM_QueryReference.
        McaControlDB::QueryResults out;
        if (db.getPhotos(kServer, "", "date_time DESC", out) != 0 ||
            out.size() != kCollections * kPhotosPerCollection) {
            state.SkipWithError("query failed");
            break;
        }
        total += endIteration(state, start);
        benchmark::DoNotOptimize(out);
    }
    if (g_referenceQuerySeconds > 0 && state.iterations() > 0) {
        state.counters["ratio"] = total / state.iterations() / g_referenceQuerySeconds;
    }
}

// ----- Reference: raw SQLite -------------------------------------------------------------

const char* const kReferenceSchema =
    "CREATE TABLE IF NOT EXISTS collections (cloud_pc_id INTEGER, collection_id TEXT, catalog_type INTEGER, "
    "timestamp INTEGER, PRIMARY KEY (cloud_pc_id, collection_id));"
    "CREATE TABLE IF NOT EXISTS photos (object_id TEXT, cloud_pc_id_ref INTEGER, collection_id_ref TEXT, "
    "media_source INTEGER, absolute_path TEXT, title TEXT, thumbnail TEXT, album_name TEXT, file_size INTEGER, "
    "date_time INTEGER, file_format TEXT, date_time_updated INTEGER, dimensions TEXT, orientation INTEGER, "
    "PRIMARY KEY (object_id, cloud_pc_id_ref));"
    "CREATE INDEX IF NOT EXISTS photos_index ON photos (title);";

// Returns an open connection that the caller must close, or null when opening, the journal mode or
// the schema fails.
sqlite3* openReference(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and that handle still has to
        // be closed. Closing null does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    // The timeout is in milliseconds: a locked database is retried for up to 60 seconds.
    sqlite3_busy_timeout(db, 60000);
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, kReferenceSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// Stores NULL for an absent field, which setIf later reads back as a field left unset. Parameter
// numbers start at 1. With SQLITE_TRANSIENT, SQLite takes its own copy, so the string need not
// outlive the call.
void bindOptional(sqlite3_stmt* s, int i, bool has, const std::string& v) {
    if (has) {
        sqlite3_bind_text(s, i, v.c_str(), -1, SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(s, i);
    }
}
void bindOptional(sqlite3_stmt* s, int i, bool has, int64_t v) {
    if (has) {
        sqlite3_bind_int64(s, i, v);
    } else {
        sqlite3_bind_null(s, i);
    }
}

// Loads one collection file in one transaction. After the first failure, ok stays false and skips
// the remaining work, while the finalize, close and COMMIT calls below are still reached.
bool fillReferenceCollection(sqlite3* db, const std::string& path, const std::string& id, uint64_t timestamp) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* col = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO collections (collection_id,timestamp,cloud_pc_id,"
                                      "catalog_type) VALUES (?,?,?,?)", -1, &col, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_text(col, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(col, 2, static_cast<int64_t>(timestamp));
        sqlite3_bind_int64(col, 3, static_cast<int64_t>(kServer));
        sqlite3_bind_int64(col, 4, 2);
        ok = sqlite3_step(col) == SQLITE_DONE;
    }
    // Finalizing null does nothing, so this also holds when the prepare failed or was skipped.
    sqlite3_finalize(col);
    sqlite3_stmt* ins = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO photos(object_id,cloud_pc_id_ref,collection_id_ref,"
                                      "media_source,absolute_path,title,thumbnail,album_name,file_size,date_time,"
                                      "file_format,date_time_updated,dimensions,orientation) "
                                      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &ins, nullptr) == SQLITE_OK;
    {
        // The streams live in their own block so that they are gone before fd is closed.
        // FileInputStream does not close the descriptor by default; that is left to the close
        // below.
        google::protobuf::io::FileInputStream file(fd);
        google::protobuf::io::CodedInputStream in(&file);
        // The limit counts bytes over the whole file, not per message: 64 << 20 is 67108864, and
        // reading beyond it fails.
        in.SetTotalBytesLimit(64 << 20);
        uint32_t version = 0;
        uint64_t count = 0;
        // The file starts with two varints, a version that must be 1 and the number of entries.
        // Each entry is a length followed by that many bytes of message.
        ok = ok && in.ReadVarint32(&version) && version == 1 && in.ReadVarint64(&count);
        for (uint64_t n = 0; ok && n < count; n++) {
            uint32_t size = 0;
            media_metadata::ContentDirectoryObject o;
            ok = in.ReadVarint32(&size);
            if (!ok) break;
            // ParseFromCodedStream reads up to the current limit or the end of input. Without the
            // limit the first message would run on into the entries after it; PopLimit then opens
            // the stream for the next length.
            const auto limit = in.PushLimit(static_cast<int>(size));
            ok = o.ParseFromCodedStream(&in);
            in.PopLimit(limit);
            if (!ok) break;
            const media_metadata::ImageItemFields& p = o.photo_item();
            // A statement that has been stepped must be reset before it takes new values. Reset
            // keeps the old bindings, which is why every parameter is bound for every row, NULL
            // included; a skipped one would carry over the previous photo's value.
            sqlite3_reset(ins);
            sqlite3_bind_text(ins, 1, o.object_id().c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(ins, 2, static_cast<int64_t>(kServer));
            sqlite3_bind_text(ins, 3, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(ins, 4, o.source());
            sqlite3_bind_text(ins, 5, p.absolute_path().c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 6, p.title().c_str(), -1, SQLITE_TRANSIENT);
            bindOptional(ins, 7, p.has_thumbnail(), p.thumbnail());
            sqlite3_bind_text(ins, 8, p.album_name().c_str(), -1, SQLITE_TRANSIENT);
            bindOptional(ins, 9, p.has_file_size(), static_cast<int64_t>(p.file_size()));
            bindOptional(ins, 10, p.has_date_time(), static_cast<int64_t>(p.date_time()));
            bindOptional(ins, 11, p.has_file_format(), p.file_format());
            bindOptional(ins, 12, p.has_date_time_updated(), static_cast<int64_t>(p.date_time_updated()));
            bindOptional(ins, 13, p.has_dimensions(), p.dimensions());
            // Brings the angle into 0 to 359: 450 is stored as 90 and 360 as 0.
            bindOptional(ins, 14, p.has_orientation(), static_cast<int64_t>(p.orientation() % 360u));
            ok = sqlite3_step(ins) == SQLITE_DONE;
        }
    }
    sqlite3_finalize(ins);
    close(fd);
    // COMMIT stands before ok in the condition so that it runs, and ends the transaction, even
    // when an earlier step failed; the result is still false then.
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
}

bool fillReference(sqlite3* db) {
    const std::string dir = g_root + "/ph/i/ca0000000000001234";
    // The iterator gives no fixed order, so collections may be inserted in another order than they
    // were written. The date sort of the query makes up for that.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const size_t sep = name.rfind('_');
        // Drops the first two characters of the name and takes the id up to the last underscore,
        // so an id may itself contain underscores. What follows is the timestamp in hexadecimal:
        // 3ef reads as 1007, the timestamp of col7.
        const std::string id = name.substr(2, sep - 2);
        const uint64_t timestamp = std::stoull(name.substr(sep + 1), nullptr, 16);
        if (!fillReferenceCollection(db, entry.path().string(), id, timestamp)) return false;
    }
    return true;
}

void BM_FillReference(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        const std::string dir = freshDbDir();
        const auto start = Clock::now();
        sqlite3* db = openReference(dir + "/1.metadb2");
        if (db == nullptr || !fillReference(db)) {
            sqlite3_close(db);
            state.SkipWithError("reference fill failed");
            break;
        }
        // Closing the last connection to a WAL database normally moves the log's content into the
        // database file, so that work belongs to the measured fill.
        sqlite3_close(db);
        total += endIteration(state, start);
    }
    state.SetItemsProcessed(state.iterations() * kCollections * kPhotosPerCollection);
    if (state.iterations() > 0) g_referenceFillSeconds = total / state.iterations();
}

// Calls the setter for columns that hold a value, leaving the message field unset for NULL. This
// also keeps the null pointer that sqlite3_column_text returns for NULL away from the string
// setters. Columns count from 0, unlike bind parameters.
void setIf(sqlite3_stmt* s, int col, auto&& set) {
    if (sqlite3_column_type(s, col) != SQLITE_NULL) set();
}

void BM_QueryReference(benchmark::State& state) {
    const std::string dir = freshDbDir();
    sqlite3* db = openReference(dir + "/1.metadb2");
    if (db == nullptr || !fillReference(db)) {
        sqlite3_close(db);
        state.SkipWithError("reference fill failed");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        McaControlDB::QueryResults out;
        sqlite3_stmt* s = nullptr;
        // Prepared inside the timed part, so every iteration pays for compiling the statement. If
        // this fails, s is null, the step loop ends at once and the row count check below reports
        // it.
        sqlite3_prepare_v2(db,
                           "SELECT object_id, collection_id_ref, media_source, absolute_path, title, thumbnail, "
                           "album_name, file_size, date_time, file_format, date_time_updated, dimensions, orientation "
                           "FROM photos WHERE cloud_pc_id_ref=? ORDER BY date_time DESC",
                           -1, &s, nullptr);
        sqlite3_bind_int64(s, 1, static_cast<int64_t>(kServer));
        // The pointer is valid until the next step or finalize; the message setters copy the text
        // before that.
        auto text = [s](int col) { return reinterpret_cast<const char*>(sqlite3_column_text(s, col)); };
        while (sqlite3_step(s) == SQLITE_ROW) {
            media_metadata::MCAMetadataQueryObject* r = out.Add();
            media_metadata::ContentDirectoryObject* cdo = r->mutable_cdo();
            cdo->set_object_id(text(0));
            r->set_collection_id(text(1));
            cdo->set_source(static_cast<media_metadata::MediaSource_t>(sqlite3_column_int64(s, 2)));
            media_metadata::ImageItemFields* p = cdo->mutable_photo_item();
            p->set_absolute_path(text(3));
            p->set_title(text(4));
            setIf(s, 5, [&] { p->set_thumbnail(text(5)); });
            p->set_album_name(text(6));
            setIf(s, 7, [&] { p->set_file_size(sqlite3_column_int64(s, 7)); });
            // Read without a NULL check, since makeCollectionFiles gives every photo a date. The
            // orientation below is also set always, and a NULL there reads as 0.
            p->set_date_time(sqlite3_column_int64(s, 8));
            setIf(s, 9, [&] { p->set_file_format(text(9)); });
            setIf(s, 10, [&] { p->set_date_time_updated(sqlite3_column_int64(s, 10)); });
            setIf(s, 11, [&] { p->set_dimensions(text(11)); });
            p->set_orientation(static_cast<uint32_t>(sqlite3_column_int64(s, 12)));
        }
        // Has to come before sqlite3_close, which refuses to close a connection that still has
        // unfinalized statements.
        sqlite3_finalize(s);
        if (out.size() != kCollections * kPhotosPerCollection) {
            state.SkipWithError("reference query failed");
            break;
        }
        total += endIteration(state, start);
        benchmark::DoNotOptimize(out);
    }
    sqlite3_close(db);
    if (state.iterations() > 0) g_referenceQuerySeconds = total / state.iterations();
}

// Each reference runs just before the catalog run that it measures.
BENCHMARK(BM_FillReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
// Benchmarks run in the order of registration, so the reference's mean is already stored when this
// one computes its ratio. The fixed iteration count keeps the number of complete fills small.
BENCHMARK(BM_FillCatalog)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_QueryReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_QueryCatalog)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    // The catalog's info lines would otherwise be part of what is measured.
    for (int level = 0; level <= LOG_LEVEL_WARN; level++) LOGSetLevelEnabled(level, false);
    // Sets g_root, on which all the benchmarks depend, so it must come before they run.
    makeCollectionFiles();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // Removes the collection files and the last database together. With the error code argument, a
    // failed removal does not throw and leaves the exit status as it is.
    std::filesystem::remove_all(g_root, ec);
    return 0;
}
