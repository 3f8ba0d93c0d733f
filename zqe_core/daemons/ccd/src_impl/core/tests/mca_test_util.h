// Shared by the catalog database tests: content objects to store, and a connection of
// the test's own to look at (or damage) the database file behind the code under test.
#ifndef ZQE_MCA_TEST_UTIL_H
#define ZQE_MCA_TEST_UTIL_H

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "McaDb.hpp"
#include "media_metadata_types.pb.h"
#include "mm_test_support.h"

namespace mcatest {

// Builds small content objects for the catalog tests and gives them direct access to the database
// file. The builders derive paths and similar texts from the id, so a test can predict them, and
// they set an optional field only when a value is passed, which lets a test store a row with that
// value missing. RawDb runs SQL on its own connection and reports SQL errors as test failures,
// while objectIds reduces a query result to the ids that tests compare.
inline media_metadata::ContentDirectoryObject photo(const std::string& id, const std::string& title,
                                                    uint64_t dateTime, std::optional<uint64_t> fileSize = std::nullopt) {
    media_metadata::ContentDirectoryObject o;
    o.set_object_id(id);
    o.set_source(media_metadata::MEDIA_SOURCE_LIBRARY);
    media_metadata::ImageItemFields* p = o.mutable_photo_item();
    p->set_absolute_path("/pics/" + id + ".jpg");
    p->set_title(title);
    p->set_album_name("album of " + id);
    p->set_date_time(dateTime);
    if (fileSize) p->set_file_size(*fileSize);
    return o;
}

// An empty genre and no genre are different inputs: passing "" sets the field, while nullopt
// leaves it unset. The album reference is derived from the id, so no two tracks with different ids
// share one.
inline media_metadata::ContentDirectoryObject track(const std::string& id, const std::string& artist,
                                                    std::optional<std::string> genre = std::nullopt,
                                                    std::optional<uint64_t> fileSize = std::nullopt) {
    media_metadata::ContentDirectoryObject o;
    o.set_object_id(id);
    o.set_source(media_metadata::MEDIA_SOURCE_ITUNES);
    media_metadata::MusicTrackFields* t = o.mutable_music_track();
    t->set_absolute_path("/music/" + id + ".mp3");
    t->set_title("title " + id);
    t->set_artist(artist);
    t->set_album_ref("album-" + id);
    if (genre) t->set_genre(*genre);
    if (fileSize) t->set_file_size(*fileSize);
    return o;
}

// Sets no track figures; those seen in a query result were worked out from the stored tracks.
inline media_metadata::ContentDirectoryObject album(const std::string& id, const std::string& name) {
    media_metadata::ContentDirectoryObject o;
    o.set_object_id(id);
    o.set_source(media_metadata::MEDIA_SOURCE_WMP);
    o.mutable_music_album()->set_album_name(name);
    return o;
}

inline media_metadata::ContentDirectoryObject video(const std::string& id, const std::string& title,
                                                    std::optional<uint64_t> fileSize = std::nullopt) {
    media_metadata::ContentDirectoryObject o;
    o.set_object_id(id);
    o.set_source(media_metadata::MEDIA_SOURCE_LIBRARY);
    media_metadata::VideoItemFields* v = o.mutable_video_item();
    v->set_absolute_path("/videos/" + id + ".mp4");
    v->set_title(title);
    v->set_album_name("videos of " + id);
    if (fileSize) v->set_file_size(*fileSize);
    return o;
}

// A connection of the test's own to a database file.
class RawDb {
public:
    // Uses EXPECT because ASSERT returns from the function, which a constructor does not allow. A
    // failed open is therefore recorded and the test continues.
    explicit RawDb(const std::string& path) {
        EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr))
            << path;
        // The code under test has the same file open, so a statement that meets its lock retries
        // for up to 5 seconds before failing as busy.
        sqlite3_busy_timeout(db_, 5000);
    }
    // SQLite refuses to close a connection that still has open statements, so rows() must finalize
    // each one it prepares.
    ~RawDb() { sqlite3_close(db_); }
    // A copy would close the same connection a second time.
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* message = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message))
            << sql << ": " << (message != nullptr ? message : "");
        // SQLite allocates the error text and leaves it to the caller to free; when there was no
        // error the pointer is null and this does nothing.
        sqlite3_free(message);
    }
    // The rows of a query, each column as text ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr)) << sql;
        // A statement that did not prepare stays null, so the loop is skipped and the result is
        // empty, with the failure already recorded.
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); i++) {
                const unsigned char* text = sqlite3_column_text(stmt, i);
                // SQLite returns a null pointer as the text of a NULL column, and a std::string
                // must not be built from that.
                row.push_back(sqlite3_column_type(stmt, i) == SQLITE_NULL ? "NULL"
                                                                            : reinterpret_cast<const char*>(text));
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return out;
    }
    // Takes the first column of the first row. The marker text keeps an empty result distinct from
    // an empty value and from "NULL".
    std::string value(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() || r[0].empty() ? "<no row>" : r[0][0];
    }
    // RawDb keeps ownership, so the caller must not close the handle or use it after this object
    // is gone.
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// Keeps the order of the results, so one comparison checks both selection and sorting. An entry
// without an object, such as an artist, yields an empty id.
inline std::vector<std::string> objectIds(const McaControlDB::QueryResults& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.cdo().object_id());
    return out;
}

}  // namespace mcatest

#endif
