// The PC's sample media and catalog: the generated files carry the dates and tags the
// catalog reads back, and its collection files are what the daemon's collection
// reader accepts.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "MediaMetadataCache.hpp"
#include "mpo_writer.h"
#include "pc_media.h"
#include "test_support.h"

namespace zqe_pc {
namespace {

// Generates media and reads it back in order to check the catalog. The fixture writes the sample
// media into a temporary folder, and its tests build a Catalog from that folder and compare it
// with fixed titles, dates and album names. The catalog's collections are then written out as
// files and must come back unchanged through the daemon's reader. The later tests need no fixture:
// they make their own JPEG and MPO files, or call the scaling and base64 helpers on bytes in
// memory.
class PcMediaTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to read a folder
    // that was not fully made.
    void SetUp() override { ASSERT_TRUE(MakeSampleMedia(dir_.sub("media"))); }
    zqe_test::TempDir dir_{"zqe_pc_media"};
};

TEST_F(PcMediaTest, CatalogCarriesExifDatesTagsAndAlbums) {
    const Catalog cat = ReadCatalog(dir_.sub("media"));
    std::map<std::string, uint64_t> photoDates;
    std::map<std::string, std::string> trackAlbums;  // title -> album object id
    std::map<std::string, std::string> albums;       // album object id -> name
    int videos = 0;
    for (const MediaObject& o : cat.objects) {
        // The next test puts this id between underscores in a file name, where an underscore of
        // its own could blur where the id ends.
        EXPECT_EQ(o.collectionId.find('_'), std::string::npos) << o.collectionId;
        EXPECT_TRUE(o.cdo.IsInitialized()) << o.objectId;
        EXPECT_EQ(o.cdo.object_id(), o.objectId);
        if (o.cdo.has_photo_item()) {
            photoDates[o.cdo.photo_item().title()] = o.cdo.photo_item().date_time();
            EXPECT_FALSE(o.thumbnail.empty());
            // A JPEG starts with the byte 0xFF. The cast matters where char is signed, since the
            // byte would then compare as -1.
            EXPECT_EQ(static_cast<unsigned char>(o.thumbnail[0]), 0xFF);
        }
        if (o.cdo.has_video_item()) ++videos;
        if (o.cdo.has_music_track()) trackAlbums[o.cdo.music_track().title()] = o.cdo.music_track().album_ref();
        if (o.cdo.has_music_album()) albums[o.objectId] = o.cdo.music_album().album_name();
    }
    // Dates are plain decimal numbers, YYYYMMDDhhmmss: 20240714103000 is 10:30:00 on 14 July 2024.
    // Comparing whole maps also catches a photo too many or one missing.
    EXPECT_EQ(photoDates, (std::map<std::string, uint64_t>{
                              {"beach", 20240714103000ull}, {"dunes", 20240715180509ull}, {"garden", 20230402080001ull}}));
    EXPECT_EQ(videos, 2);
    ASSERT_EQ(trackAlbums.size(), 3u);
    // Follows the track's album_ref to the album object with that id. A reference to no object
    // makes at() throw, which gtest reports as a failure.
    EXPECT_EQ(albums.at(trackAlbums.at("Dawn")), "First Light");
    EXPECT_EQ(trackAlbums.at("Dawn"), trackAlbums.at("Noon"));
    EXPECT_EQ(albums.at(trackAlbums.at("Dusk")), "Night Songs");
    // Tracks and their album object share the album's collection.
    const auto collections = cat.Collections();
    // The key is the pair of catalog type and collection id, and the members are indexes into
    // cat.objects. Type 1 holds the music.
    for (const auto& [key, members] : collections) {
        if (key.first != 1) continue;
        // Holds both values once the collection has at least one track (false) and at least one
        // album object (true).
        std::set<bool> kinds;
        for (size_t i : members) kinds.insert(cat.objects[i].cdo.has_music_album());
        EXPECT_EQ(kinds, (std::set<bool>{false, true})) << key.second;
    }
}

TEST_F(PcMediaTest, CollectionFilesReadBackThroughTheDaemonsReader) {
    const Catalog cat = ReadCatalog(dir_.sub("media"));
    const uint64_t device = 0x1234abcdull;
    const std::string root = dir_.sub("mm");
    char ca[32];
    // Sixteen hex digits padded with zeros, so this device gives "ca000000001234abcd".
    std::snprintf(ca, sizeof ca, "ca%016llx", static_cast<unsigned long long>(device));
    size_t photos = 0;
    for (const auto& [key, members] : cat.Collections()) {
        const std::string folder = root + "/" + TypeDir(key.first) + "/i/" + ca;
        std::filesystem::create_directories(folder);
        // The name ends in a timestamp of sixteen hex digits, 0xa1 here, which the collection
        // listing at the end of this test must report.
        ASSERT_TRUE(zqe_test::WriteFile(folder + "/m_" + key.second + "_00000000000000a1", CollectionFile(cat, members)));
        if (key.first == 2) photos += members.size();
    }
    media_metadata::MediaMetadataCache cache;
    ASSERT_EQ(readHelper(cache, root, media_metadata::MM_CATALOG_PHOTO, device, std::nullopt, std::nullopt, true), 0);
    // Music and video files lie under the same root, so equal counts also show that the reader
    // kept to the photo catalog.
    EXPECT_EQ(cache.objectMap.size(), photos);
    for (const MediaObject& o : cat.objects) {
        if (o.catalogType != 2) continue;
        ASSERT_TRUE(cache.objectMap.count(o.objectId));
        // Comparing the serialized form covers the whole message without naming its fields.
        EXPECT_EQ(cache.objectMap.at(o.objectId).SerializeAsString(), o.cdo.SerializeAsString());
        EXPECT_EQ(cache.objectCollectionMap.at(o.objectId), o.collectionId);
    }
    media_metadata::ListCollectionsOutput list;
    ASSERT_EQ(listCollections(root, media_metadata::MM_CATALOG_MUSIC, device, list), 0);
    // Dawn and Noon share one album and Dusk has the other, which makes two music collections.
    EXPECT_EQ(list.collection_id_size(), 2);
    for (uint64_t ts : list.collection_timestamp()) EXPECT_EQ(ts, 0xa1u);
}

TEST(PcMedia, TheCatalogGivesEachPhotoTheOrientationOfItsExif) {
    zqe_test::TempDir dir("zqe_pc_orientation");
    const std::map<std::string, int> orientations = {{"upright", 1}, {"turned", 6}, {"upside", 3}, {"left", 8}};
    std::filesystem::create_directories(dir.sub("Photos/A"));
    for (const auto& [title, orientation] : orientations)
        ASSERT_TRUE(zqe_test::WriteFile(dir.sub("Photos/A/" + title + ".jpg"),
                                        MakeJpeg(40, 30, orientation, "2024:01:02 03:04:05", orientation)));
    ASSERT_TRUE(zqe_test::WriteFile(dir.sub("Photos/A/plain.jpg"), MakeJpeg(40, 30, 9, "")));
    std::map<std::string, int> read;
    // The loop binds to a member of the returned temporary, which keeps the whole Catalog alive
    // until the loop ends.
    for (const MediaObject& o : ReadCatalog(dir.path()).objects)
        if (o.cdo.has_photo_item())
            read[o.cdo.photo_item().title()] = static_cast<int>(o.cdo.photo_item().orientation());
    auto want = orientations;
    want["plain"] = 1;  // no Exif at all
    EXPECT_EQ(read, want);
}

// A multi-picture file is one photo of format "MPO" in its folder's album, its
// thumbnail the first picture scaled down.
TEST(PcMedia, AMultiPictureFileIsAPhotoOfFormatMpoWithItsFirstPictureAsThumbnail) {
    zqe_test::TempDir dir("zqe_pc_mpo");
    std::filesystem::create_directories(dir.sub("Photos/Views"));
    mpo_maker::Spec spec;
    // The two pictures are made differently, so the thumbnail comparison below can tell the first
    // from the second.
    spec.images = {MakeJpeg(320, 240, 3, "2024:05:06 07:08:09"), MakeJpeg(320, 240, 4, "")};
    ASSERT_TRUE(zqe_test::WriteFile(dir.sub("Photos/Views/angles.mpo"), mpo_maker::make(spec)));
    const Catalog cat = ReadCatalog(dir.path());
    ASSERT_EQ(cat.PhotoFileCount(), 1u);
    const MediaObject* photo = nullptr;
    for (const MediaObject& o : cat.objects)
        if (o.cdo.has_photo_item()) photo = &o;
    ASSERT_NE(photo, nullptr);
    EXPECT_EQ(photo->cdo.photo_item().file_format(), "MPO");
    EXPECT_EQ(photo->cdo.photo_item().title(), "angles");
    EXPECT_EQ(photo->cdo.photo_item().album_name(), "Views");
    int width = 0, height = 0;
    ASSERT_TRUE(JpegSize(photo->thumbnail, &width, &height));
    // Tests the 4:3 shape by cross-multiplying, with no division to round: 160x120 would give 480
    // on both sides.
    EXPECT_EQ(width * 3, height * 4);
    EXPECT_EQ(photo->thumbnail, ScaleJpeg(spec.images[0]));
}

// A media server's answer to a request for a size: within it, proportions kept, never
// enlarged.
TEST(PcMedia, APictureAskedForInASizeIsFittedWithinIt) {
    // The tighter side sets the scale and the other side is rounded. 800x600 in 390x390 scales by
    // 0.4875, and 600 * 0.4875 = 292.5 becomes 293; 641x479 in 320x320 gives 479 * 320 / 641 =
    // 239.1, so 239.
    const struct {
        int width, height, askedWidth, askedHeight, answeredWidth, answeredHeight;
    } cases[] = {
        {800, 600, 256, 192, 256, 192},   // the same shape: the whole box
        {800, 600, 192, 256, 192, 144},   // landscape in a portrait box: its width
        {600, 800, 256, 192, 144, 192},   // portrait in a landscape box: its height
        {800, 600, 390, 390, 390, 293},   // decoded at half, then shrunk
        {800, 600, 100, 100, 100, 75},    // decoded at an eighth as it is
        {160, 120, 1024, 768, 160, 120},  // smaller than the box: as it is
        {641, 479, 320, 320, 320, 239},   // sides that do not divide: rounded
    };
    for (const auto& c : cases) {
        const std::string jpeg = MakeJpeg(c.width, c.height, 5, "2024:01:02 03:04:05", 6);
        const std::string answer = FitJpeg(jpeg, c.askedWidth, c.askedHeight);
        int w = 0, h = 0;
        ASSERT_TRUE(JpegSize(answer, &w, &h)) << c.width << "x" << c.height;
        EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.answeredWidth, c.answeredHeight))
            << c.width << "x" << c.height << " in " << c.askedWidth << "x" << c.askedHeight;
        if (w < c.width) EXPECT_EQ(answer.find("Exif"), std::string::npos) << "a scaled answer keeps no Exif";
    }
    // An empty string is the failure answer, both for a box with a zero side and for input that is
    // no JPEG.
    EXPECT_EQ(FitJpeg(MakeJpeg(40, 30, 5, ""), 0, 30), "");
    EXPECT_EQ(FitJpeg("not a picture", 40, 30), "");
}

TEST(PcBase64Url, RoundTripsAndUsesTheUrlAlphabet) {
    // The last case needs both characters that differ from plain base64: 0xfb 0xff splits into the
    // six-bit values 62, 63 and 60, giving "-", "_" and "8", where the plain alphabet has "+/8=".
    // The padding is kept.
    const struct {
        std::string bytes, text;
    } cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"\xfb\xff", "-_8="}};
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Url(c.bytes), c.text);
        EXPECT_EQ(UnBase64Url(c.text), c.bytes);
    }
}

}  // namespace
}  // namespace zqe_pc
