// Input: the search text, a NUL byte, the sort text (without a NUL the whole input is
// the search text and the sort text is empty).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "McaDb.hpp"
#include "McaQueryGrammar.hpp"
#include "ccd_error.h"
#include "log.h"

namespace {

constexpr uint64_t kServer = 7;

// The columns the photo and track queries admit, written out here as the oracle.
constexpr std::string_view kPhotoColumns[] = {
    "object_id", "cloud_pc_id_ref", "collection_id_ref", "media_source", "absolute_path", "title",
    "thumbnail", "album_name", "file_size", "date_time", "file_format", "date_time_updated", "dimensions",
    "orientation"};
// This list also decides for the artist and genre queries, which must accept and refuse the same
// texts as the track query.
constexpr std::string_view kTrackColumns[] = {
    "object_id", "cloud_pc_id_ref", "collection_id_ref", "media_source", "absolute_path", "title", "artist",
    "album_id_ref", "album_name", "album_artist", "track_number", "genre", "duration_sec", "file_size",
    "date_time", "file_format", "date_time_updated", "checksum", "length", "composer", "disk_number", "year"};

// The catalog is built on the first call and shared by all later runs, so the queries under test
// must leave it as it is. The returned reference stays valid because the instance is static inside
// the lambda.
McaControlDB& catalog() {
    static McaControlDB* db = [] {
        static McaControlDB instance;
        if (instance.openDB(":memory:") != 0 || instance.initTables() != 0) abort();
        // Each pass adds one photo, track, album and video under the same object id, in different
        // media sources. Values taken modulo 2 repeat, so grouping queries have rows to merge:
        // photo o3 goes into collection c1 with title t1 and size 30, while o1 shares its
        // collection and title.
        for (int i = 0; i < 4; i++) {
            const std::string id = "o" + std::to_string(i);
            media_metadata::ContentDirectoryObject p;
            p.set_object_id(id);
            p.set_source(media_metadata::MEDIA_SOURCE_LIBRARY);
            auto* item = p.mutable_photo_item();
            item->set_absolute_path("/p/" + id);
            item->set_title("t" + std::to_string(i % 2));
            item->set_album_name("a");
            item->set_date_time(20120101000000ull + i);
            item->set_file_size(i * 10);
            if (instance.updateContentDirectoryObject(kServer, "c" + std::to_string(i % 2), p) != 0) abort();
            media_metadata::ContentDirectoryObject t;
            t.set_object_id(id);
            t.set_source(media_metadata::MEDIA_SOURCE_ITUNES);
            auto* track = t.mutable_music_track();
            track->set_absolute_path("/m/" + id);
            track->set_title("t");
            track->set_artist("a" + std::to_string(i % 2));
            track->set_album_ref("r");
            // Odd tracks get no genre, so the queries also meet rows where it was not set.
            if (i % 2 == 0) track->set_genre("g");
            if (instance.updateContentDirectoryObject(kServer, "c", t) != 0) abort();
            media_metadata::ContentDirectoryObject a;
            a.set_object_id(id);
            a.set_source(media_metadata::MEDIA_SOURCE_WMP);
            a.mutable_music_album()->set_album_name("al");
            if (instance.updateContentDirectoryObject(kServer, "c", a) != 0) abort();
            media_metadata::ContentDirectoryObject v;
            v.set_object_id(id);
            v.set_source(media_metadata::MEDIA_SOURCE_LIBRARY);
            auto* video = v.mutable_video_item();
            video->set_absolute_path("/v/" + id);
            video->set_title("t");
            video->set_album_name("va");
            if (instance.updateContentDirectoryObject(kServer, "c", v) != 0) abort();
        }
        return &instance;
    }();
    return *db;
}

// Runs the two grammar parsers directly and tells whether both texts pass for the given columns.
// The result is the expected verdict for the database calls, which receive the same texts. An
// empty text counts as admitted without its parser being called.
bool admitted(std::string_view search, std::string_view sort, std::span<const std::string_view> columns) {
    std::string sql;
    std::string why;
    std::vector<McaQueryValue> params;
    if (!search.empty()) {
        if (mcaParseSearchField(search, columns, "", sql, params, why) != 0) return false;
        size_t marks = 0;
        // Each placeholder in the SQL needs one bound value. The count also catches a question
        // mark from the search text that lands in the SQL instead of in params, since it would
        // make marks too large.
        for (char c : sql) marks += c == '?';
        if (marks != params.size()) abort();
    }
    return sort.empty() || mcaParseSortField(sort, columns, "", sql, why) == 0;
}

// A refused text must give exactly the refusal code. Any other error, such as a failure while the
// SQL runs, aborts as well, because it would mean that a text got past the grammar and broke the
// statement.
void expect(int rc, bool admitted) {
    if (admitted ? rc != 0 : rc != CCD_ERROR_MCA_QUERY_REFUSED) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    McaControlDB& db = catalog();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    // Only the first NUL splits the input. Later ones stay in the sort text, so the sort parser
    // also has to cope with embedded NULs.
    const std::string search = nul == std::string::npos ? input : input.substr(0, nul);
    const std::string sort = nul == std::string::npos ? std::string() : input.substr(nul + 1);

    McaControlDB::QueryResults out;
    // One verdict serves both photo queries, so an album query that admits other columns than the
    // photo query aborts in expect.
    const bool photos = admitted(search, sort, kPhotoColumns);
    expect(db.getPhotos(kServer, search, sort, out), photos);
    expect(db.getPhotoAlbums(kServer, search, sort, out), photos);
    const bool tracks = admitted(search, sort, kTrackColumns);
    expect(db.getMusicTracks(kServer, search, sort, out), tracks);
    expect(db.getMusicArtist(kServer, search, sort, out), tracks);
    expect(db.getMusicGenre(kServer, search, sort, out), tracks);
    // No column list is kept here for these three, so the verdict itself is not predicted. They
    // may succeed or refuse, but no other error is accepted.
    for (auto query : {&McaControlDB::getMusicAlbums, &McaControlDB::getVideos, &McaControlDB::getVideoAlbums}) {
        const int rc = (db.*query)(kServer, search, sort, out);
        if (rc != 0 && rc != CCD_ERROR_MCA_QUERY_REFUSED) abort();
    }
    // Whatever the texts, the catalog is unchanged.
    if (db.getPhotos(kServer, "", "", out) != 0 || out.size() != 4) abort();
    return 0;
}
