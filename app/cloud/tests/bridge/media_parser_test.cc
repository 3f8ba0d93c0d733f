// The media-object parser: query objects of every kind, with fields present, absent and
// broken, turned into records.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "cloud/QXCCDICommander.h"
#include "foundation/NSLocale.h"
#include "scripted_port.h"

namespace {

// These tests turn protobuf text into a query answer and pass it to the static media parser, whose
// second argument, a type number, picks the record class built for each content object. The
// results are cast down to that class and their fields checked. Much of the checking separates
// three cases: a field present, a field absent inside its member, and the whole member absent,
// since the last two can give different results. The final test goes through a bridge on a
// scripted port to check the request sent and how the caller's list is replaced.
ccd::MCAQueryMetadataObjectsOutput objects(const std::string& text) {
    ccd::MCAQueryMetadataObjectsOutput out;
    google::protobuf::TextFormat::Parser parser;
    // Lets a test leave out required fields; without it the text parser would report failure for
    // such an incomplete message.
    parser.AllowPartialMessage(true);
    EXPECT_TRUE(parser.ParseFromString(text, &out)) << text;
    return out;
}

// A record of another class is noted as a failure and comes back as null. A fatal ASSERT cannot be
// used here, because it returns without a value.
template <typename T>
std::shared_ptr<T> as(const QXMediaRecordPtr& r) {
    auto p = std::dynamic_pointer_cast<T>(r);
    EXPECT_TRUE(p);
    return p;
}

TEST(MediaParser, PhotosKeepTheirTextsAndIndices) {
    const auto list = QXCCDICommander::parseMediaObjects_ForType(
        objects(R"(content_objects { cdo { object_id: "p1" photo_item { title: "t" date_time: 5 } } url: "not a url" thumbnail_url: "http://h/t" collection_id: "c" }
                   content_objects { url: "u2" })"),
        5);
    // Fatal, because the lines below index into the list.
    ASSERT_EQ(list.size(), 2u);
    auto a = as<QXPhoto>(list[0]);
    auto b = as<QXPhoto>(list[1]);
    // The index is the position in the answer, counted from 0, and the second object gets one
    // although it has no member.
    EXPECT_EQ(a->index, 0);
    EXPECT_EQ(b->index, 1);
    EXPECT_EQ(a->albumID, "");
    EXPECT_EQ(a->id, "p1");
    EXPECT_EQ(a->url, "not a url");  // photos keep the text as received
    EXPECT_EQ(a->title, "t");
    EXPECT_EQ(a->dateTime, 5u);
    EXPECT_EQ(a->orientation, 0u);       // absent in the member: 0
    EXPECT_FALSE(a->albumTotalCount);    // set only without a member
    EXPECT_FALSE(b->orientation);        // no member: unset
    EXPECT_EQ(b->albumTotalCount, 0u);
    EXPECT_EQ(b->id, "");
    EXPECT_EQ(b->collection_id, "");
}

// The type number chooses the class: 1 gives tracks, 2 albums, 3 artists and 4 genres.
TEST(MediaParser, MusicTracksAlbumsArtistsAndGenres) {
    const auto tracks = QXCCDICommander::parseMediaObjects_ForType(
        objects(R"(content_objects { cdo { object_id: "m" music_track { title: "T" length: 300 } } url: "http://127.0.0.1:1/mm/x" }
                   content_objects { })"),
        1);
    ASSERT_EQ(tracks.size(), 2u);
    auto t = as<QXMusic>(tracks[0]);
    EXPECT_EQ(t->length, 300u);
    EXPECT_EQ(t->trackNumber, 0u);
    EXPECT_EQ(t->year, "");
    EXPECT_FALSE(t->durationSec);  // absent: unset
    ASSERT_TRUE(t->url);
    EXPECT_EQ(t->url->host(), "127.0.0.1");
    auto none = as<QXMusic>(tracks[1]);
    EXPECT_FALSE(none->year);  // no member: unset
    EXPECT_FALSE(none->composer);
    // The duration turns the other fields' pattern around: a track without a member gets 0, while
    // a member that lacks the field leaves it unset.
    EXPECT_EQ(none->durationSec, 0u);

    const auto albums = QXCCDICommander::parseMediaObjects_ForType(
        objects(R"(content_objects { cdo { object_id: "a" music_album { album_name: "no count" } } }
                   content_objects { cdo { object_id: "b" music_album { album_name: "A" album_trackcount: 3 } } }
                   content_objects { })"),
        2);
    // Three objects go in and two come out. The remaining ones move up, so albums[0] is "b" with 3
    // tracks and albums[1] is the object without a member, which is kept with a count of 0.
    ASSERT_EQ(albums.size(), 2u);  // the album without a track count is left out
    EXPECT_EQ(as<QXMusicAlbum>(albums[0])->trackCount, 3u);
    EXPECT_EQ(as<QXMusicAlbum>(albums[1])->trackCount, 0u);

    const auto artists = QXCCDICommander::parseMediaObjects_ForType(
        objects(R"(content_objects { music_artist { artist: "X" album_count: 2 } })"), 3);
    ASSERT_EQ(artists.size(), 1u);
    EXPECT_EQ(as<QXMusicArtist>(artists[0])->artist, "X");
    EXPECT_EQ(as<QXMusicArtist>(artists[0])->trackCount, 0u);
    const auto genres = QXCCDICommander::parseMediaObjects_ForType(objects(R"(content_objects { })"), 4);
    EXPECT_EQ(as<QXMusicGenre>(genres.at(0))->genre, "");
}

TEST(MediaParser, VideoDatesAndBrokenTextsLeaveTheirPropertyUnset) {
    // The date numbers carry no zone, so the system zone decides which instant they mean. It has
    // to be set before parsing.
    NSTimeZone_SetSystemTimeZoneName("Europe/Berlin");
    // The doubled backslashes leave the escapes to the protobuf text parser, which turns them into
    // raw bytes. 0xff and 0xfe cannot occur in UTF-8, and 0xc3 alone is the start of an unfinished
    // two-byte character.
    const auto list = QXCCDICommander::parseMediaObjects_ForType(
        objects("content_objects { cdo { object_id: \"v\" video_item { title: \"ok\" album_name: \"\\xff\\xfe\" "
                "date_time: 20130415123000 date_time_updated: 20131345990000 } } url: \"\\xc3\" }\n"
                "content_objects { cdo { object_id: \"w\" video_item { date_time: 0 } } }"),
        7);
    // Done before the first fatal check, so that a failure cannot carry the Berlin zone into later
    // tests. The instants are already fixed by then.
    NSTimeZone_SetSystemTimeZoneName("");
    ASSERT_EQ(list.size(), 2u);
    auto v = as<QXVideo>(list[0]);
    ASSERT_TRUE(v->dateTime);
    // 15 April 2013 12:30:00 in Berlin (summer time, UTC+2).
    EXPECT_EQ(v->dateTime->timeIntervalSince1970(), 1366021800.0);
    EXPECT_FALSE(v->dateTimeUpdate);  // month 13: no date
    EXPECT_EQ(v->title, "ok");
    EXPECT_FALSE(v->albumName);       // invalid UTF-8
    EXPECT_FALSE(v->url);
    // A date of 0 counts as no date, like the broken one above.
    EXPECT_FALSE(as<QXVideo>(list[1])->dateTime);
}

TEST(MediaParser, AlbumsAndTypesOutsideTheSet) {
    const auto photoAlbums = QXCCDICommander::parseMediaObjects_ForType(
        objects(R"(content_objects { photo_album { album_name: "Trip" item_count: 4 item_total_size: 99 collection_id_ref: "r" } }
                   content_objects { })"),
        6);
    ASSERT_EQ(photoAlbums.size(), 2u);
    EXPECT_EQ(as<QXPhotoAlbum>(photoAlbums[0])->totalCount, 4u);
    EXPECT_FALSE(as<QXPhotoAlbum>(photoAlbums[1])->name);
    const auto videoAlbums =
        QXCCDICommander::parseMediaObjects_ForType(objects(R"(content_objects { video_album { album_name: "V" } })"), 8);
    EXPECT_EQ(as<QXVideoAlbum>(videoAlbums.at(0))->name, "V");
    // 0 and 9 lie just outside the types 1 to 8 used in these tests. The input does hold an
    // object, so the empty result comes from the type alone.
    for (unsigned type : {0u, 9u}) {
        EXPECT_TRUE(QXCCDICommander::parseMediaObjects_ForType(objects("content_objects { }"), type).empty());
    }
}

TEST(MediaParser, TheQuerySendsSearchAlwaysAndSortOnlyWhenGiven) {
    auto port = std::make_shared<ScriptedPort>();
    auto bridge = std::make_shared<QXCCDICommander>(port);
    port->onQuery = [](const ccd::MCAQueryMetadataObjectsInput&, ccd::MCAQueryMetadataObjectsOutput& out) {
        out.add_content_objects();
        return 0;
    };
    // Three old records go in, so that the single record afterwards shows the list is replaced and
    // not added to.
    std::vector<QXMediaRecordPtr> list{std::make_shared<QXPhoto>(), std::make_shared<QXPhoto>(),
                                       std::make_shared<QXPhoto>()};
    ASSERT_EQ(bridge->getMetadataObjects_forType_fromMediaServer_search_sortBy(&list, 5, 42, nullptr, nullptr), 0);
    EXPECT_EQ(list.size(), 1u);
    auto q = port->last<ccd::MCAQueryMetadataObjectsInput>("MCAQueryMetadataObjects");
    // A null search text still sends the field, as empty text, whereas a null sort leaves its
    // field out. Only the has_ calls can tell these two apart.
    EXPECT_TRUE(q->has_search_field());
    EXPECT_EQ(q->search_field(), "");
    EXPECT_FALSE(q->has_sort_field());
    EXPECT_EQ(q->cloud_device_id(), 42u);

    port->onQuery = [](const ccd::MCAQueryMetadataObjectsInput&, ccd::MCAQueryMetadataObjectsOutput&) { return -14230; };
    const std::string sort = "title";
    // The port's error code comes back unchanged, and the record left from the first query is
    // cleared, so a caller never sees old results after a failure.
    EXPECT_EQ(bridge->getMetadataObjects_forType_fromMediaServer_search_sortBy(&list, 5, 42, nullptr, &sort), -14230);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(port->last<ccd::MCAQueryMetadataObjectsInput>("MCAQueryMetadataObjects")->sort_field(), "title");
    EXPECT_EQ(bridge->getMetadataObjects_forType_fromMediaServer_search_sortBy(nullptr, 5, 42, nullptr, nullptr), -14001);
}

}  // namespace
