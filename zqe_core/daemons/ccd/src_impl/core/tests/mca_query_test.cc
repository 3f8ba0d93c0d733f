// The catalog queries, with their search and sort texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "McaDb.hpp"
#include "ccd_error.h"
#include "mca_test_util.h"
#include "mm_test_support.h"

using mcatest::objectIds;
using mcatest::RawDb;

namespace {

// Runs the catalog's query calls against a real database file and checks which rows come back, in
// what order and with which fields set. Each test stores objects through the update calls of one
// McaControlDB, then queries that same object with a search text and a sort text and reads the
// answer from the shared out_. A second connection, raw_, reads or changes the same file behind
// the database object's back. Rows are stored under two server ids, so a query that ignored the
// server would return too much.
constexpr uint64_t kMcaQueryServer = 7;
constexpr uint64_t kMcaQueryOtherServer = 8;

class McaQuery : public ::testing::Test {
protected:
    void SetUp() override {
        bool populate = false;
        // The database has to be created before raw_ connects: RawDb also creates a missing file,
        // so in the reverse order it would be the one to make it, without any tables.
        ASSERT_EQ(0, db_.createOrOpenMetadataDB(dir_.path(), 1, populate));
        raw_ = std::make_unique<RawDb>(dir_ / "1.metadb2");
    }
    // A failed ASSERT in here returns from this helper only; the calling test goes on with
    // whatever was stored so far.
    void addPhotos() {
        struct P {
            const char* id;
            const char* title;
            uint64_t date;
            std::optional<uint64_t> size;
            const char* collection;
        };
        // Title, date and size each put the photos in a different order, so a sort on the wrong
        // column shows. By title it is p5, p1, p4, p2, p3, by date p4, p1, p3, p2, p5. Only p5 has
        // no size.
        const P photos[] = {
            {"p1", "apple", 20120105000000, 50, "c1"},   {"p2", "avocado", 20120301000000, 5, "c1"},
            {"p3", "banana", 20120201000000, 99, "c2"},  {"p4", "apricot", 20111201000000, 11, "c2"},
            {"p5", "almond", 20120401000000, std::nullopt, "c2"},
        };
        for (const P& p : photos) {
            ASSERT_EQ(0, db_.updatePhoto(kMcaQueryServer, p.collection, mcatest::photo(p.id, p.title, p.date, p.size)));
        }
        // This row shares collection c1 but has the smallest title, the latest date and the
        // largest size of all, so it would stand out in any result that mixes servers.
        ASSERT_EQ(
            0, db_.updatePhoto(kMcaQueryOtherServer, "c1", mcatest::photo("other", "aardvark", 20130101000000, 1000)));
    }
    // Joins four row counts into one text that can be compared before and after. If one of the
    // tables were gone, the statement would not prepare, and RawDb would record a failure and
    // return its "<no row>" text.
    std::string tableCounts() {
        return raw_->value("SELECT (SELECT COUNT(*) FROM photos) || ',' || (SELECT COUNT(*) FROM music_tracks) || ',' "
                           "|| (SELECT COUNT(*) FROM collections) || ',' || (SELECT COUNT(*) FROM version)");
    }

    // Declared first and so destroyed last: the directory object outlives both connections to the
    // file inside it.
    mmtest::TempDir dir_;
    McaControlDB db_;
    std::unique_ptr<RawDb> raw_;
    // Reused by consecutive queries and not emptied between them, so the expectations hold only if
    // a query replaces the old content.
    McaControlDB::QueryResults out_;
};

TEST_F(McaQuery, PhotoSearchAndSortAreBoundAndApplied) {
    addPhotos();
    // p2 fails on its size of 5, p3 on its title, and p5 because comparing a NULL size with 10 is
    // not true. That leaves p1 (50) and p4 (11), the newer one first.
    ASSERT_EQ(0, db_.getPhotos(kMcaQueryServer, "title LIKE 'a%' AND file_size > 10", "date_time DESC", out_));
    EXPECT_EQ((std::vector<std::string>{"p1", "p4"}), objectIds(out_));

    ASSERT_EQ(0, db_.getPhotos(kMcaQueryServer, "", "date_time DESC", out_));
    EXPECT_EQ((std::vector<std::string>{"p5", "p2", "p3", "p1", "p4"}), objectIds(out_));

    // Covers IS NULL, brackets and NOT together: p5 passes through the missing size, p3 through
    // the right side, as 99 is not below 50. By title, almond comes before banana.
    ASSERT_EQ(0, db_.getPhotos(kMcaQueryServer, "file_size IS NULL OR (title = 'banana' AND NOT file_size < 50)",
                               "title", out_));
    EXPECT_EQ((std::vector<std::string>{"p5", "p3"}), objectIds(out_));

    // Index 1 is p3, chosen because it has a size; p5 at index 0 serves below for the missing one.
    const auto& first = out_.Get(1);
    EXPECT_EQ("c2", first.collection_id());
    EXPECT_EQ(media_metadata::MEDIA_SOURCE_LIBRARY, first.cdo().source());
    EXPECT_EQ("/pics/p3.jpg", first.cdo().photo_item().absolute_path());
    EXPECT_EQ(99u, first.cdo().photo_item().file_size());
    EXPECT_EQ(20120201000000u, first.cdo().photo_item().date_time());
    EXPECT_EQ(0u, first.cdo().photo_item().orientation());
    EXPECT_TRUE(first.cdo().photo_item().has_orientation()) << "NULL orientation reads as 0";
    EXPECT_FALSE(first.cdo().photo_item().has_thumbnail());
    // A NULL size stays unset, unlike the NULL orientation above, so a caller can tell an unknown
    // size from a size of 0.
    EXPECT_FALSE(out_.Get(0).cdo().photo_item().has_file_size());
}

TEST_F(McaQuery, InjectionAttemptsAreRefusedAndTablesStayIntact) {
    addPhotos();
    // Gives music_tracks a row as well, so that its count in the comparison is not 0 from the
    // start.
    ASSERT_EQ(0, db_.updateMusicTrack(kMcaQueryServer, "m", mcatest::track("t", "a")));
    const std::string before = tableCounts();
    struct Case {
        const char* search;
        const char* sort;
    };
    // Each case has one bad text and leaves the other empty, so the refusal can be traced to
    // either the search or the sort.
    const Case cases[] = {
        {"1; DROP TABLE photos", ""},
        {"title = 'a'; DROP TABLE photos", ""},
        {"title = 'unbalanced", ""},
        {"title = 'x') OR (1=1", ""},
        {"nosuch_column = 1", ""},
        {"", "title; DROP TABLE photos"},
        {"", "nosuch_column"},
        {"", "(SELECT 1)"},
    };
    for (const Case& c : cases) {
        mmtest::LogCapture log;
        // Puts a stale entry in the list, so the size of 0 below proves that a refused query
        // empties it.
        out_.Add();
        EXPECT_EQ(CCD_ERROR_MCA_QUERY_REFUSED, db_.getPhotos(kMcaQueryServer, c.search, c.sort, out_))
            << c.search << c.sort;
        EXPECT_EQ(0, out_.size());
        // Counted before the next two calls, so exactly one error line belongs to the refused
        // getPhotos.
        EXPECT_EQ(1, log.count("##ERR##")) << log.text();
        EXPECT_EQ(CCD_ERROR_MCA_QUERY_REFUSED, db_.getMusicTracks(kMcaQueryServer, c.search, c.sort, out_));
        EXPECT_EQ(CCD_ERROR_MCA_QUERY_REFUSED, db_.getPhotoAlbums(kMcaQueryServer, c.search, c.sort, out_));
    }
    EXPECT_EQ(before, tableCounts());
    // A text that merely contains SQL is just a value to compare with.
    ASSERT_EQ(0, db_.getPhotos(kMcaQueryServer, "title = '1; DROP TABLE photos'", "", out_));
    // A well-formed search that matches nothing succeeds with an empty list; only a refused text
    // gives an error code.
    EXPECT_EQ(0, out_.size());
    EXPECT_EQ(before, tableCounts());
}

// Inside a quoted text, two quotes stand for one, so 'it''s' has to match it's. The second photo,
// its, would turn up instead if the quotes were simply dropped.
TEST_F(McaQuery, DoubledQuoteMatchesOneQuote) {
    ASSERT_EQ(0, db_.updatePhoto(kMcaQueryServer, "c", mcatest::photo("q", "it's", 1)));
    ASSERT_EQ(0, db_.updatePhoto(kMcaQueryServer, "c", mcatest::photo("r", "its", 1)));
    ASSERT_EQ(0, db_.getPhotos(kMcaQueryServer, "title = 'it''s'", "", out_));
    EXPECT_EQ((std::vector<std::string>{"q"}), objectIds(out_));
    // The local HTTP service looks an object up by its id.
    ASSERT_EQ(0, db_.getPhotos(kMcaQueryServer, "object_id = 'r'", "", out_));
    EXPECT_EQ((std::vector<std::string>{"r"}), objectIds(out_));
}

TEST_F(McaQuery, OnlyTheQueriedServersRowsAppear) {
    addPhotos();
    ASSERT_EQ(0, db_.getPhotos(kMcaQueryOtherServer, "", "", out_));
    EXPECT_EQ((std::vector<std::string>{"other"}), objectIds(out_));
    // No row was stored for server 99: an unknown server is an empty answer, not an error.
    ASSERT_EQ(0, db_.getPhotos(99, "", "", out_));
    EXPECT_EQ(0, out_.size());
}

TEST_F(McaQuery, PhotoWithNullDateTimeEndsTheQuery) {
    ASSERT_EQ(0, db_.updatePhoto(kMcaQueryServer, "c", mcatest::photo("a", "1", 1)));
    media_metadata::ContentDirectoryObject p = mcatest::photo("b", "2", 1);
    // Leaves the date unset in the stored object, which gives the row a NULL where the query
    // insists on a value.
    p.mutable_photo_item()->clear_date_time();
    ASSERT_EQ(0, db_.updatePhoto(kMcaQueryServer, "c", p));
    mmtest::LogCapture log;
    // Sorting by title puts the good row "1" ahead of the bad row "2", so one complete result
    // exists when the query stops.
    EXPECT_EQ(CCD_ERROR_MCA_DB_BAD_COLUMN_TYPE, db_.getPhotos(kMcaQueryServer, "", "title", out_));
    // The index in this text ties the test to the column's position in the query; moving the
    // column means changing the number here.
    EXPECT_TRUE(log.has("Bad column type index:8"));
    ASSERT_EQ(2, out_.size()) << "the results so far stay, the failing one partly filled";
    // The id was already filled in when the date failed, so the partial entry shows which row was
    // bad.
    EXPECT_EQ("b", out_.Get(1).cdo().object_id());
    EXPECT_FALSE(out_.Get(1).cdo().photo_item().has_date_time());
}

// Only a damaged file can hold a media source outside MediaSource_t: such a row is a bad
// row, never handed to the generated setter.
TEST_F(McaQuery, MediaSourceOutsideTheEnumerationIsABadRow) {
    ASSERT_EQ(0, db_.updatePhoto(kMcaQueryServer, "c", mcatest::photo("a", "2", 1)));
    ASSERT_EQ(0, db_.updatePhoto(kMcaQueryServer, "c", mcatest::photo("b", "1", 1)));  // represents the album
    // 4294967297 is 2^32 + 1 and would turn into 1 if cut to 32 bits, so the range has to be
    // checked on the full value. 'x' is not a number at all.
    for (const char* value : {"0", "4", "4294967297", "'x'"}) {
        raw_->exec(std::string("UPDATE photos SET media_source=") + value + " WHERE object_id='b'");
        mmtest::LogCapture log;
        // Descending titles put "2" (a) first and the damaged "1" (b) second, which is why the
        // entry at index 1 lacks its source.
        EXPECT_EQ(CCD_ERROR_MCA_DB_BAD_COLUMN_TYPE, db_.getPhotos(kMcaQueryServer, "", "title DESC", out_)) << value;
        EXPECT_EQ(2, out_.size());
        EXPECT_FALSE(out_.Get(1).cdo().has_source());
        EXPECT_EQ(CCD_ERROR_MCA_DB_BAD_COLUMN_TYPE, db_.getPhotoAlbums(kMcaQueryServer, "", "", out_)) << value;
    }
}

TEST_F(McaQuery, TracksWithOptionalColumns) {
    media_metadata::ContentDirectoryObject full = mcatest::track("t1", "band", "rock", 10);
    auto* t = full.mutable_music_track();
    t->set_album_name("first album");
    t->set_track_number(4);
    t->set_composer("someone");
    ASSERT_EQ(0, db_.updateMusicTrack(kMcaQueryServer, "m", full));
    ASSERT_EQ(0, db_.updateMusicTrack(kMcaQueryServer, "m", mcatest::track("t2", "band")));
    // SQLite treats NULL as smaller than any number, so in descending order t2, without a track
    // number, follows t1 with 4.
    ASSERT_EQ(0, db_.getMusicTracks(kMcaQueryServer, "", "track_number DESC", out_));
    ASSERT_EQ((std::vector<std::string>{"t1", "t2"}), objectIds(out_));
    const auto& a = out_.Get(0).cdo().music_track();
    EXPECT_EQ("first album", a.album_name());
    EXPECT_EQ(4, a.track_number());
    EXPECT_EQ("rock", a.genre());
    EXPECT_EQ("someone", a.composer());
    EXPECT_EQ("album-t1", a.album_ref());
    EXPECT_EQ(media_metadata::MEDIA_SOURCE_ITUNES, out_.Get(0).cdo().source());
    const auto& b = out_.Get(1).cdo().music_track();
    EXPECT_FALSE(b.has_album_name());
    EXPECT_FALSE(b.has_track_number());
    EXPECT_FALSE(b.has_file_size());
    EXPECT_EQ("m", out_.Get(1).collection_id());
}

TEST_F(McaQuery, ArtistsAggregateTheirTracks) {
    ASSERT_EQ(0, db_.updateMusicTrack(kMcaQueryServer, "m1", mcatest::track("t1", "a", "rock", 10)));
    ASSERT_EQ(0, db_.updateMusicTrack(kMcaQueryServer, "m2", mcatest::track("t2", "a", "rock", 5)));
    ASSERT_EQ(0, db_.updateMusicTrack(kMcaQueryServer, "m1", mcatest::track("t3", "b")));
    ASSERT_EQ(0, db_.getMusicArtist(kMcaQueryServer, "", "artist", out_));
    ASSERT_EQ(2, out_.size());
    EXPECT_EQ("a", out_.Get(0).music_artist().artist());
    // Artist a has t1 in m1 and t2 in m2, each with its own album reference: two albums, two
    // tracks and 10 + 5 = 15 in size.
    EXPECT_EQ(2u, out_.Get(0).music_artist().album_count());
    EXPECT_EQ(2u, out_.Get(0).music_artist().track_count());
    EXPECT_EQ(15u, out_.Get(0).music_artist().item_total_size());
    EXPECT_EQ("b", out_.Get(1).music_artist().artist());
    EXPECT_EQ(0u, out_.Get(1).music_artist().item_total_size()) << "no sizes: 0";
    // A group can span several objects and collections, so its entry names neither.
    EXPECT_FALSE(out_.Get(0).has_cdo());
    EXPECT_FALSE(out_.Get(0).has_collection_id());

    // The search drops tracks before they are grouped: b's only track has no genre, so b
    // disappears from the list altogether.
    ASSERT_EQ(0, db_.getMusicArtist(kMcaQueryServer, "genre = 'rock'", "", out_));
    ASSERT_EQ(1, out_.size());
    EXPECT_EQ("a", out_.Get(0).music_artist().artist());
}

// A track without a genre does not fail the listing: its group reads as the empty genre.
TEST_F(McaQuery, TracksWithoutGenreFormTheEmptyGenre) {
    ASSERT_EQ(0, db_.updateMusicTrack(kMcaQueryServer, "m1", mcatest::track("t1", "a", "rock", 10)));
    ASSERT_EQ(0, db_.updateMusicTrack(kMcaQueryServer, "m1", mcatest::track("t2", "a", std::nullopt, 3)));
    ASSERT_EQ(0, db_.updateMusicTrack(kMcaQueryServer, "m2", mcatest::track("t3", "b", "", 4)));
    ASSERT_EQ(0, db_.updateMusicTrack(kMcaQueryServer, "m2", mcatest::track("t4", "b", "jazz")));
    ASSERT_EQ(0, db_.getMusicGenre(kMcaQueryServer, "", "", out_));
    // No sort text was given, so the rows are looked up by genre instead of by position.
    std::map<std::string, media_metadata::MusicGenreFields> genres;
    for (const auto& r : out_) genres[r.music_genre().genre()] = r.music_genre();
    ASSERT_EQ(3u, genres.size());
    EXPECT_EQ(2u, genres[""].track_count());
    EXPECT_EQ(2u, genres[""].album_count());
    // The sizes 3 and 4 of t2 and t3, which lie in different collections.
    EXPECT_EQ(7u, genres[""].item_total_size());
    EXPECT_EQ(1u, genres["rock"].track_count());
    EXPECT_EQ(0u, genres["jazz"].item_total_size());
}

TEST_F(McaQuery, AlbumsGetTheTrackFiguresOfTheirCollectionOnce) {
    ASSERT_EQ(0, db_.updateMusicAlbum(kMcaQueryServer, "m1", mcatest::album("a1", "one")));
    ASSERT_EQ(0, db_.updateMusicAlbum(kMcaQueryServer, "m1", mcatest::album("a2", "two")));
    ASSERT_EQ(0, db_.updateMusicAlbum(kMcaQueryServer, "m3", mcatest::album("a3", "three")));
    ASSERT_EQ(0, db_.updateMusicTrack(kMcaQueryServer, "m1", mcatest::track("t1", "x", std::nullopt, 10)));
    ASSERT_EQ(0, db_.updateMusicTrack(kMcaQueryServer, "m1", mcatest::track("t2", "x", std::nullopt, 20)));
    // m2 holds a track but no album, so it must not add an entry to the album list.
    ASSERT_EQ(0, db_.updateMusicTrack(kMcaQueryServer, "m2", mcatest::track("t3", "x")));
    ASSERT_EQ(0, db_.getMusicAlbums(kMcaQueryServer, "", "album_name", out_));
    // Alphabetical by name: one, three, two.
    ASSERT_EQ((std::vector<std::string>{"a1", "a3", "a2"}), objectIds(out_));
    const auto& first = out_.Get(0).cdo().music_album();
    EXPECT_EQ("one", first.album_name());
    // The figures come from the tracks stored under m1, t1 and t2, with 10 + 20 = 30. Only the
    // first listed album of a collection carries them, so adding up the list does not count those
    // tracks twice.
    EXPECT_EQ(2u, first.album_trackcount());
    EXPECT_EQ(30u, first.album_tracksize());
    EXPECT_FALSE(out_.Get(2).cdo().music_album().has_album_trackcount()) << "second album of m1";
    EXPECT_FALSE(out_.Get(1).cdo().music_album().has_album_trackcount()) << "m3 holds no tracks";
    EXPECT_EQ(media_metadata::MEDIA_SOURCE_WMP, out_.Get(0).cdo().source());

    ASSERT_EQ(0, db_.getMusicAlbums(kMcaQueryServer, "album_name = 'two'", "", out_));
    ASSERT_EQ((std::vector<std::string>{"a2"}), objectIds(out_));
    EXPECT_EQ(2u, out_.Get(0).cdo().music_album().album_trackcount()) << "now the first of m1 in the list";
}

TEST_F(McaQuery, PhotoAlbumIsRepresentedByItsSmallestTitleOfTheSameServer) {
    addPhotos();
    // Another server's photo of the same collection id with a smaller title is not taken.
    ASSERT_EQ(0, db_.updatePhoto(kMcaQueryOtherServer, "c2", mcatest::photo("foreign", "aaa", 1, 1)));
    // Has the largest title and no size: it raises the count of c2 to 4 but changes neither its
    // representative nor its total.
    media_metadata::ContentDirectoryObject thumb = mcatest::photo("p4b", "zzz", 1);
    ASSERT_EQ(0, db_.updatePhoto(kMcaQueryServer, "c2", thumb));

    ASSERT_EQ(0, db_.getPhotoAlbums(kMcaQueryServer, "", "collection_id_ref", out_));
    ASSERT_EQ(2, out_.size());
    const auto& c1 = out_.Get(0);
    EXPECT_EQ("c1", c1.collection_id());
    EXPECT_EQ("c1", c1.photo_album().collection_id_ref());
    EXPECT_EQ("p1", c1.cdo().object_id()) << "apple < avocado";
    EXPECT_EQ("album of p1", c1.photo_album().album_name());
    EXPECT_EQ(2u, c1.photo_album().item_count());
    // 50 + 5 from p1 and p2; the other server's photo in c1, with 1000, is left out.
    EXPECT_EQ(55u, c1.photo_album().item_total_size());
    EXPECT_FALSE(c1.cdo().has_photo_item());
    EXPECT_EQ(media_metadata::MEDIA_SOURCE_LIBRARY, c1.cdo().source());
    const auto& c2 = out_.Get(1);
    EXPECT_EQ("p5", c2.cdo().object_id()) << "almond < apricot < banana; not the other server's aaa";
    EXPECT_EQ(4u, c2.photo_album().item_count());
    // 99 + 11 from p3 and p4; p5 and p4b have no size and add nothing.
    EXPECT_EQ(110u, c2.photo_album().item_total_size());

    ASSERT_EQ(0, db_.getPhotoAlbums(kMcaQueryOtherServer, "", "", out_));
    ASSERT_EQ(2, out_.size());
    // Both collection ids also exist on the first server, with 2 and 4 photos, so a count of 1
    // shows that the servers are grouped apart.
    for (const auto& r : out_) EXPECT_EQ(1u, r.photo_album().item_count());

    // The search chooses among the representatives.
    ASSERT_EQ(0, db_.getPhotoAlbums(kMcaQueryServer, "title = 'apple'", "", out_));
    ASSERT_EQ((std::vector<std::string>{"p1"}), objectIds(out_));
}

TEST_F(McaQuery, VideosAndVideoAlbums) {
    ASSERT_EQ(0, db_.updateVideo(kMcaQueryServer, "v1", mcatest::video("a", "zeta", 10)));
    ASSERT_EQ(0, db_.updateVideo(kMcaQueryServer, "v1", mcatest::video("b", "alpha", 5)));
    ASSERT_EQ(0, db_.updateVideo(kMcaQueryServer, "v2", mcatest::video("c", "mid")));
    ASSERT_EQ(0, db_.updateVideo(kMcaQueryOtherServer, "v2", mcatest::video("d", "x", 100)));
    // c has no size and drops out of the comparison; b (5) just meets the limit, and alpha sorts
    // before zeta.
    ASSERT_EQ(0, db_.getVideos(kMcaQueryServer, "file_size >= 5", "title ASC", out_));
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), objectIds(out_));
    EXPECT_EQ("alpha", out_.Get(0).cdo().video_item().title());
    EXPECT_EQ("v1", out_.Get(0).collection_id());

    ASSERT_EQ(0, db_.getVideoAlbums(kMcaQueryServer, "", "collection_id_ref DESC", out_));
    ASSERT_EQ(2, out_.size());
    EXPECT_EQ("v2", out_.Get(0).video_album().collection_id_ref());
    // The other server also has a video in v2, of size 100; mixing it in would give a count of 2
    // and a total of 100.
    EXPECT_EQ(1u, out_.Get(0).video_album().item_count());
    EXPECT_EQ(0u, out_.Get(0).video_album().item_total_size());
    EXPECT_EQ("v1", out_.Get(1).video_album().collection_id_ref());
    EXPECT_EQ(2u, out_.Get(1).video_album().item_count());
    EXPECT_EQ(15u, out_.Get(1).video_album().item_total_size());
    // Unlike a photo album, a video album has no representing object.
    EXPECT_FALSE(out_.Get(1).has_cdo());
}

TEST_F(McaQuery, QueriesWithoutAnOpenDatabase) {
    McaControlDB closed;
    // The stale entry shows that the list is emptied even when the query fails for want of an open
    // database.
    out_.Add();
    EXPECT_EQ(CCD_ERROR_MCA_DB_NOT_OPEN, closed.getPhotos(kMcaQueryServer, "", "", out_));
    EXPECT_EQ(0, out_.size());
}

}  // namespace
