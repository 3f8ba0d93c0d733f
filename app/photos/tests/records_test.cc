// The photo, album and multi-picture records: derived reads from a cloud record, from a
// library asset and for Photrail items, kept and followed fields, texts, equality, the
// album copy, and first reads of one record from several threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/NSLocale.h"
#include "photos/QXPPhoto.h"

namespace {

// The addresses hold a plain space, so the tests can see it come out as %20.
QXPhotoPtr cloudRecord(const char* format) {
    auto r = std::make_shared<QXPhoto>();
    r->id = "obj-7";
    r->collection_id = "album-3";
    r->title = "Beach day.jpg";
    r->albumName = "Holiday";
    r->url = "http://127.0.0.1:9000/mm/a b.jpg";
    r->thumbnailUrl = "http://127.0.0.1:9000/mm/t b.jpg";
    // A null format leaves the field as the record was made, while "" sets it to an empty text;
    // the format test uses both.
    if (format) r->fileFormat = format;
    r->dimension = "4000 x 3000";
    // Above the unsigned limit 4294967295 as well: cut to 32 bits it would read 705032704.
    r->fileSize = 5000000000ull;  // past 32 bits
    r->orientation = 6;
    r->dateTime = 20131213213700ull;
    return r;
}

// Two calls with the same flag give records with the same uuid and path, so two separate assets
// can stand for one library item in the equality check.
ALAssetRecord assetRecord(bool video) {
    ALAssetRecord r;
    r.uuid = video ? "u-video" : "u-photo";
    r.path = video ? "/lib/Camera Roll/MOV_1.MOV" : "/lib/Camera Roll/IMG_1.JPG";
    r.ext = video ? "MOV" : "JPG";
    r.video = video;
    r.size = 123456;
    r.date = 1400000000;
    r.width = 4000;
    r.height = 3000;
    // The fraction is there to show the rounding: 12.7 seconds must read as 12, not 13.
    r.duration = video ? 12.7 : 0;
    return r;
}

// The date in a cloud record names no time zone, so the zone is fixed here; otherwise the expected
// time would depend on the machine. The rotation lookup is set for the whole process and is
// cleared after each test so that it cannot reach the next.
class PhotoRecord : public ::testing::Test {
protected:
    void SetUp() override { NSTimeZone_SetSystemTimeZoneName("Europe/Berlin"); }
    void TearDown() override {
        NSTimeZone_SetSystemTimeZoneName("");
        QXPSetRotationLookup(nullptr);
    }
};

TEST_F(PhotoRecord, CloudPhotoDerivesFromItsRecord) {
    QXPPhoto photo;
    photo.setQxPhoto(cloudRecord("JPG"));
    EXPECT_EQ(photo.objectID(), "obj-7");
    // A cloud photo's thumbnail gets an id of its own, the object id with "thumbnail-" in front; a
    // library photo uses one id for both.
    EXPECT_EQ(photo.thumbnailObjectID(), "thumbnail-obj-7");
    EXPECT_EQ(photo.type(), QXPPhotoTypeCloudPhoto);
    EXPECT_EQ(photo.title(), "Beach day.jpg");
    EXPECT_EQ(photo.albumName(), "Holiday");
    EXPECT_EQ(photo.albumObjectId(), "album-3");
    EXPECT_EQ(photo.fileFormat(), "JPG");
    EXPECT_EQ(photo.dimensions(), "4000 x 3000");
    EXPECT_EQ(photo.fileSize(), 5000000000ull);
    ASSERT_TRUE(photo.remoteURL());
    EXPECT_EQ(photo.remoteURL()->absoluteString(), "http://127.0.0.1:9000/mm/a%20b.jpg");
    EXPECT_EQ(photo.thumbnailURL()->absoluteString(), "http://127.0.0.1:9000/mm/t%20b.jpg");
    EXPECT_EQ(photo.rotation(), 3) << "Exif 6 is a quarter turn right";
    // 2013-12-13 21:37:00 in Berlin (UTC+1) is 20:37:00 UTC.
    ASSERT_TRUE(photo.dateTime());
    // 13 December 2013 is day 16052 after 1 January 1970. 16052 x 86400 = 1386892800, and 20:37
    // adds 74220 seconds, which gives 1386967020.
    EXPECT_DOUBLE_EQ(photo.dateTime()->timeIntervalSince1970(), 1386967020.0);
    EXPECT_FALSE(photo.isVideo());
    EXPECT_EQ(photo.downloadStatus(), 0);
    photo.setDownloadStatus(2);
    EXPECT_EQ(photo.downloadStatus(), 2) << "a cloud photo reads what was set";
    EXPECT_FALSE(photo.localURL());
    EXPECT_TRUE(photo.isEqualToString("obj-7"));

    // Kept: a set value and a first read stay, whatever the record does later.
    photo.setTitle("renamed");
    // The check of albumName() further up was the first read and fixed "Holiday" in the photo, so
    // this change to the shared record no longer shows.
    photo.qxPhoto()->albumName = "Other";
    EXPECT_EQ(photo.title(), "renamed");
    EXPECT_EQ(photo.albumName(), "Holiday");
}

TEST_F(PhotoRecord, FormatDecidesPhotoOrVideo) {
    // The letter case of the format does not matter. Video is the fallback: an empty or missing
    // format ends there along with MOV, and mpo counts as a photo with a mark of its own.
    struct Case {
        const char* format;
        bool video, mpo;
    } cases[] = {{"jpg", false, false}, {"JPEG", false, false}, {"mpo", false, true}, {"Tiff", false, false},
                 {"xbm", false, false}, {"MOV", true, false},   {"", true, false},    {nullptr, true, false}};
    for (const Case& c : cases) {
        // A new photo for each case, because values once read stay in the object.
        QXPPhoto photo;
        photo.setQxPhoto(cloudRecord(c.format));
        // A null pointer must not be streamed as text into a failure message, so the missing
        // format gets a printable name.
        const char* name = c.format ? c.format : "(none)";
        EXPECT_EQ(photo.isVideo(), c.video) << name;
        EXPECT_EQ(photo.isMPO(), c.mpo) << name;
        EXPECT_EQ(photo.type(), c.video ? QXPPhotoTypeCloudVideo : QXPPhotoTypeCloudPhoto) << name;
        // Each record carries orientation 6, which gives 3 for a photo. A video does not use it
        // and gives 0 here, where no lookup is set.
        EXPECT_EQ(photo.rotation(), c.video ? 0 : 3) << name << ": only a cloud photo maps its record's orientation";
    }
}

TEST_F(PhotoRecord, LibraryAssetDerivesFromItsRepresentation) {
    auto photoAsset = std::make_shared<ALAsset>(assetRecord(false));
    QXPPhoto photo;
    photo.setAsset(photoAsset);
    EXPECT_EQ(photo.type(), QXPPhotoTypeAssetsPhoto);
    // With an asset attached, a set type has no effect on what is read, and neither has the status
    // set below: that one stays 3, downloaded.
    photo.setType(QXPPhotoTypeCloudPhoto);
    EXPECT_EQ(photo.type(), QXPPhotoTypeAssetsPhoto) << "the type follows the asset";
    photo.setDownloadStatus(0);
    EXPECT_EQ(photo.downloadStatus(), 3);
    // Both ids and the local address are the asset's own address, without the "thumbnail-" prefix
    // of cloud photos.
    const std::string url = photoAsset->defaultRepresentation()->url();
    EXPECT_EQ(photo.objectID(), url);
    EXPECT_EQ(photo.thumbnailObjectID(), url);
    EXPECT_EQ(photo.title(), "IMG_1.JPG");
    EXPECT_EQ(photo.fileFormat(), "JPG");
    EXPECT_EQ(photo.dimensions(), "4000 x 3000");
    EXPECT_EQ(photo.fileSize(), 123456u);
    ASSERT_TRUE(photo.localURL());
    EXPECT_EQ(photo.localURL()->absoluteString(), url);
    EXPECT_DOUBLE_EQ(photo.dateTime()->timeIntervalSince1970(), 1400000000.0);
    EXPECT_EQ(photo.durationSec(), 0);

    QXPPhoto video;
    video.setAsset(std::make_shared<ALAsset>(assetRecord(true)));
    EXPECT_EQ(video.type(), QXPPhotoTypeAssetsVideo);
    EXPECT_EQ(video.durationSec(), 12);

    // Equality of library photos compares the assets, not the ids.
    QXPPhoto same;
    // Another asset object made from an equal record, with a different object id set on the photo.
    // Comparing pointers or ids would call the two photos different.
    same.setAsset(std::make_shared<ALAsset>(assetRecord(false)));
    same.setObjectID("something else");
    EXPECT_TRUE(photo.isEqual(same));
    EXPECT_FALSE(photo.isEqual(video));
}

TEST_F(PhotoRecord, PhotrailAndEmptyPhotos) {
    auto r = std::make_shared<QXPhoto>();
    // One plain path, without a scheme and with a space, serves as id and as both addresses.
    r->id = r->url = r->thumbnailUrl = std::string("/data/CR_DOWN/dev1/IMG 2.JPG");
    // Set against the .JPG of the path: this format would make a cloud record a video, but the
    // type 5 set below has to stay.
    r->fileFormat = "MOV";
    QXPPhoto photrail;
    photrail.setType(QXPPhotoTypePhotrail);
    photrail.setQxPhoto(r);
    EXPECT_EQ(photrail.type(), QXPPhotoTypePhotrail) << "5 stays whatever the format";
    EXPECT_EQ(photrail.downloadStatus(), 3);
    ASSERT_TRUE(photrail.localURL());
    // The plain path becomes a file address, and path() gives the space back unescaped.
    EXPECT_TRUE(photrail.localURL()->isFileURL());
    EXPECT_EQ(photrail.localURL()->path(), "/data/CR_DOWN/dev1/IMG 2.JPG");

    QXPPhoto empty;
    EXPECT_EQ(empty.objectID(), "");
    EXPECT_EQ(empty.title(), "");
    EXPECT_FALSE(empty.remoteURL());
    EXPECT_FALSE(empty.thumbnailURL());
    EXPECT_FALSE(empty.localURL());
    EXPECT_FALSE(empty.dateTime());
    EXPECT_EQ(empty.fileSize(), 0u);
    // Without asset and record there is no format, so the type falls back to cloud video, as for
    // the missing format in the test above.
    EXPECT_EQ(empty.type(), QXPPhotoTypeCloudVideo);

    auto made = QXPPhoto::initWithImageURL_thumbnailURL(NSURL::URLWithString("http://h/a"), NSURL::URLWithString("http://h/t"));
    EXPECT_EQ(made->remoteURL()->absoluteString(), "http://h/a");
    EXPECT_EQ(made->thumbnailURL()->absoluteString(), "http://h/t");
}

TEST_F(PhotoRecord, DownloadingSizeUsesTheStoredSizeOnly) {
    QXPPhoto photo;
    photo.setQxPhoto(cloudRecord("JPG"));
    photo.setDownloadProgress(40);
    // The record holds 5000000000 bytes, but only a size already kept in the photo counts, so the
    // result is 0. A fileSize() call before this line would keep the size and change the result.
    EXPECT_EQ(photo.downloadingFileFize(), 0.0f) << "the size was neither read nor set";
    photo.setFileSize(1000000);
    // 40 percent of 1000000 is 400000.
    EXPECT_EQ(photo.downloadingFileFize(), 400000.0f);
}

TEST_F(PhotoRecord, RotationOfOtherTypesComesFromThePhotoStore) {
    // Answers 2 for the id that both photos below share, so any difference between them comes from
    // their type alone.
    QXPSetRotationLookup([](const QXPPhoto& p) { return p.objectID() == "obj-7" ? 2 : 0; });
    QXPPhoto video;
    video.setQxPhoto(cloudRecord("MOV"));
    video.setRotation(1);
    EXPECT_EQ(video.rotation(), 2) << "the saved rotation, not the set one";
    QXPPhoto cloud;
    cloud.setQxPhoto(cloudRecord("JPG"));
    // The cloud photo still maps Exif 6 to 3 and does not take the 2 from the lookup.
    EXPECT_EQ(cloud.rotation(), 3);
}

TEST_F(PhotoRecord, Texts) {
    // The index is the rotation code. Codes 4 to 7 fall back to Rotation0, and "oRotation270" is
    // compared exactly as it is written.
    const char* rotations[] = {"Rotation0", "Rotation180", "oRotation270", "Rotation90",
                               "Rotation0", "Rotation0",   "Rotation0",    "Rotation0"};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(QXPPhoto::rotationText(i), rotations[i]) << i;
    const char* types[] = {"Undefined", "AssetsPhoto", "AssetsVideo", "CloudPhoto", "CloudVideo", "Photrail"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(QXPPhoto::typeText(i), types[i]) << i;
    // The codes 4 and 5 lie past the last status and read as None, the same as 0.
    const char* statuses[] = {"None", "Waiting", "Downloading", "Downloaded", "None", "None"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(QXPPhoto::downloadStatusText(i), statuses[i]) << i;

    QXPPhoto photo;
    photo.setQxPhoto(cloudRecord("JPG"));
    EXPECT_EQ(photo.description(),
              "QXPPhoto type=CloudPhoto, title=Beach day.jpg, object ID=obj-7, downloadStatus=None, rotation=Rotation90");
}

TEST_F(PhotoRecord, FirstReadsFromSeveralThreads) {
    // A first read happens once in the life of a record, so each round makes a new photo to give
    // the threads another chance to meet in it.
    for (int round = 0; round < 20; ++round) {
        auto photo = std::make_shared<QXPPhoto>();
        photo->setQxPhoto(cloudRecord("JPG"));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([photo] {
                EXPECT_EQ(photo->objectID(), "obj-7");
                EXPECT_EQ(photo->title(), "Beach day.jpg");
                EXPECT_EQ(photo->fileSize(), 5000000000ull);
                EXPECT_EQ(photo->type(), QXPPhotoTypeCloudPhoto);
                // A write among the reads; all threads store the same value, so their order does
                // not matter.
                photo->setDownloadProgress(50);
                EXPECT_TRUE(photo->remoteURL());
            });
        }
        // Destroying a std::thread that was not joined ends the program, so all are joined before
        // the vector goes at the end of the round.
        for (auto& t : threads) t.join();
    }
}

TEST(AlbumRecord, CopyEqualityAndDescription) {
    auto album = std::make_shared<QXPAlbum>();
    album->id = "a1";
    album->collectionID = "c1";
    album->albumType = QXPAlbumTypeCloud;
    album->albumName = "Trip";
    album->itemCount = 10;
    album->itemTotalSize = 5000000000ll;
    album->photoCount = 7;
    album->videoCount = 3;
    // This count, the two download counts by kind and the photo list get values here so that the
    // checks on the copy can show they are left behind, while the total downloadCount of 5 is
    // carried over.
    album->mpoCount = 2;
    album->photoDownloadCount = 4;
    album->videoDownloadCount = 1;
    album->downloadCount = 5;
    album->downloadingCount = 1;
    album->albumThumbnailObjectId = "thumbnail-x";
    album->albumThumbnailOrientation = 3;
    album->thumbnailURL = NSURL::URLWithString("http://h/t.jpg");
    album->photos.push_back(std::make_shared<QXPPhoto>());
    auto copy = album->copy();
    EXPECT_EQ(copy->collectionID, "c1");
    EXPECT_EQ(copy->itemTotalSize, 5000000000ll);
    EXPECT_EQ(copy->downloadCount, 5);
    EXPECT_EQ(copy->albumThumbnailOrientation, 3);
    EXPECT_EQ(copy->mpoCount, 0);
    EXPECT_EQ(copy->photoDownloadCount, 0);
    EXPECT_EQ(copy->videoDownloadCount, 0);
    EXPECT_TRUE(copy->photos.empty());
    // Equal although several counts differ: the two share the collection id c1.
    EXPECT_TRUE(album->isEqual(copy.get()));

    QXPAlbum a, b;
    EXPECT_FALSE(a.isEqual(&b)) << "two albums without collection id";
    QXPPhoto notAnAlbum;
    // With an id in place, the next comparison can fail only because the other object is not an
    // album.
    a.collectionID = "c1";
    EXPECT_FALSE(a.isEqual(&notAnAlbum));

    EXPECT_EQ(album->description(),
              "QXPAlbum[QXPAlbum], type=AlbumTypeCloud, name=Trip, collectionID=c1, itemCount=10, photoCount=7/download "
              "count=4, videoCount=3/download count=1, in download=5, downloadingCount=1, itemTotalSize=5000000000, "
              "albumThumbnailObjectId=thumbnail-x, albumThumbnailOrientation=3, thumbnailURL=http://h/t.jpg");
    // 6 is the named undefined type, while 7 is outside the known types and gives an empty text.
    EXPECT_EQ(QXPAlbum::albumTypeText(7), "");
    EXPECT_EQ(QXPAlbum::albumTypeText(6), "AlbumTypeUndefined");
}

}  // namespace
