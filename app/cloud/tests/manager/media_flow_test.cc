// The manager's media side against the daemon in process and the loopback cloud: the
// media server's catalog (the PC stand-in's sample media) read into the media records,
// and the photo stream of another device of the user (zqe_device) arriving in CR_DOWN.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "manager_flow_fixture.h"
#include "ccdi.hpp"
#include "cloud/QXCCDManager.h"
#include "cloud/QXPhotrail.h"
#include "device_driver.h"
#include "foundation/NSFileManager.h"
#include "imageio/ImageIO.h"
#include "pc_device.h"
#include "pc_media.h"
#include "test_support.h"

namespace {

using json = nlohmann::ordered_json;
constexpr std::chrono::milliseconds kWait{90000};

using zqe_test::Eventually;

class MediaFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    zqe_app_test::AppCloudOptions Options() const override {
        zqe_app_test::AppCloudOptions o = ManagerFlowTest::Options();
        o.servicesJson = servicesJson_;
        return o;
    }

    std::string servicesJson_;
};

// A media app in the foreground for the length of a test: the daemon's catalog sync runs
// for the media kinds an app in the foreground shows.
struct MediaAppInForeground {
    explicit MediaAppInForeground(bool on = true) { set(on); }
    ~MediaAppInForeground() { set(false); }
    static void set(bool on) { zqe_app_test::ManagerFlowTest::SetMediaAppForeground(on); }
};

TEST_F(MediaFlowTest, PhotoVideoAndMusicReadsFillTheRecordsFromThePcsCatalog) {
    ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
    MediaAppInForeground media;

    // What the PC published, by catalog type (1 music, 2 photo, 3 video).
    std::map<int, std::map<std::string, const zqe_pc::MediaObject*>> published;
    const zqe_pc::Catalog catalog = app().Pc()->CurrentCatalog();
    for (const auto& o : catalog.objects)
        if (!o.relPath.empty()) published[o.catalogType][o.objectId] = &o;
    ASSERT_FALSE(published[2].empty());

    std::vector<QXMediaRecordPtr> photos;
    ASSERT_TRUE(Eventually([&] { return manager_->readPhotosFromCCD(&photos) == 0 && photos.size() == published[2].size(); }))
        << photos.size() << " of " << published[2].size();
    for (const auto& r : photos) {
        auto p = std::dynamic_pointer_cast<QXPhoto>(r);
        ASSERT_TRUE(p);
        ASSERT_TRUE(published[2].count(p->id.value_or(""))) << p->id.value_or("");
        const auto& item = published[2][*p->id]->cdo.photo_item();
        EXPECT_EQ(p->title, item.title());
        EXPECT_EQ(p->fileSize, item.file_size());
        EXPECT_EQ(p->collection_id, published[2][*p->id]->collectionId);
        EXPECT_TRUE(p->url && p->url->rfind("http://127.0.0.1:", 0) == 0) << p->url.value_or("");
    }
    std::vector<QXMediaRecordPtr> albums;
    ASSERT_TRUE(Eventually([&] { return manager_->readPhotoAlbumsFromCCD(&albums) == 0 && !albums.empty(); }));
    std::set<std::string> photoCollections;
    for (const auto& r : photos) photoCollections.insert(r->collection_id.value_or(""));
    for (const auto& r : albums) EXPECT_TRUE(photoCollections.count(r->collection_id.value_or(""))) << *r->collection_id;

    if (!published[3].empty()) {
        std::vector<QXMediaRecordPtr> videos;
        ASSERT_TRUE(Eventually([&] { return manager_->readVideos(&videos) == 0 && videos.size() == published[3].size(); }));
        for (const auto& r : videos) {
            auto v = std::dynamic_pointer_cast<QXVideo>(r);
            ASSERT_TRUE(v);
            ASSERT_TRUE(published[3].count(v->id.value_or("")));
            EXPECT_EQ(v->title, published[3][*v->id]->cdo.video_item().title());
        }
    }
    if (!published[1].empty()) {
        std::vector<QXMediaRecordPtr> songs;
        ASSERT_TRUE(Eventually([&] {
            songs.clear();
            return manager_->readSongs(&songs) == 0 && songs.size() == published[1].size();
        }));
        for (const auto& r : songs) {
            auto s = std::dynamic_pointer_cast<QXMusic>(r);
            ASSERT_TRUE(s);
            ASSERT_TRUE(published[1].count(s->id.value_or("")));
            EXPECT_EQ(s->title, published[1][*s->id]->cdo.music_track().title());
        }
    }
}

// The photo stream needs the cloud program (which publishes the stream) rather than a
// cloud in this process.
class PhotrailFlowTest : public MediaFlowTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud_.Start(cloudDir_.sub("cloud"))) << cloud_.LastError();
        ASSERT_TRUE(cloud_.CreateUser(kUser, kPassword));
        servicesJson_ = cloud_.ServicesPath();
        MediaFlowTest::SetUp();
    }
    void TearDown() override {
        device_.Stop();
        MediaFlowTest::TearDown();
        cloud_.Stop();
    }
    zqe_test::TempDir cloudDir_{"media_cloud"};
    zqe_device::CloudProcess cloud_;
    zqe_device::DeviceProcess device_;
};

// Photos taken on another device of the user come down into this device's CR_DOWN (in
// the folder of the taking device) and are listed by title, dated by their Exif
// digitized date, which the stream's low-resolution copies keep; a picture without
// Exif is dated by its name.
TEST_F(PhotrailFlowTest, PhotosTakenOnAnotherDeviceReachCrDownAndAreListedByTitleAndDate) {
    ASSERT_NO_FATAL_FAILURE(SignInAndSetUp({.createAccount = false, .withPc = false, .expectedSetup = QX_ERROR_NO_MEDIA_SERVER}));
    ASSERT_EQ(manager_->setPhotrailEnabled(true), 0);
    const std::string down = manager_->ccdiCommander()->getPhotrailDownloadPath();

    const std::string camera = cloudDir_.sub("camera");
    std::vector<std::string> args = {"--cloud", cloud_.ServicesPath(), "--data", cloudDir_.sub("device"), "--user",
                                     kUser, "--name", "camera phone", "--camera", camera};
    zqe_device::AddPasswordFile(&args, cloudDir_.sub("password"), kPassword);
    ASSERT_TRUE(device_.Start(args, kWait)) << device_.LastError();
    auto exifJpeg = [](uint32_t color, const char* digitized, const char* original) {
        const NSDictionary exif{{kCGImagePropertyExifDictionary,
                                 NSDictionary{{kCGImagePropertyExifDateTimeDigitized, digitized},
                                              {kCGImagePropertyExifDateTimeOriginal, original}}}};
        return ImageIO_EncodeJPEG(CGImageCreateFilled(96, 64, color), 0.9, exif).value_or("");
    };
    struct Shot {
        std::string name, bytes;
        uint64_t date;
    };
    // Written in an order other than the listing's; the original date differs from the
    // digitized one, which is the one that counts.
    const std::vector<Shot> shots = {
        {"b_shot.jpg", exifJpeg(0xff336699, "2026:03:02 18:40:12", "2001:01:01 01:01:01"), 20260302184012u},
        {"20130102_030405.png", ImageIO_EncodePNG(CGImageCreateFilled(16, 16, 0xff00ff00)).value_or(""),
         20130102030405u},
        {"a_shot.jpg", exifJpeg(0xff996633, "2026:03:01 09:15:00", "2002:02:02 02:02:02"), 20260301091500u},
    };
    std::map<std::string, std::string> expected;  // what the stream's low-resolution copy holds
    for (const Shot& shot : shots) {
        ASSERT_FALSE(shot.bytes.empty()) << shot.name;
        ASSERT_TRUE(zqe_test::WriteFile(camera + "/" + shot.name, shot.bytes));
        expected[shot.name] = shot.name.ends_with(".png") ? shot.bytes : zqe_pc::ScaleJpegKeepingExif(shot.bytes);
    }
    const auto sync = device_.Command("sync", kWait);
    ASSERT_TRUE(sync);
    EXPECT_EQ((*sync)["rc"], 0);

    // The low-resolution copies come down into CR_DOWN, in the taking device's folder.
    const std::string folder = down + "/" + std::to_string(device_.DeviceId());
    auto arrived = [&] {
        for (const auto& [name, bytes] : expected)
            if (zqe_test::ReadFile(folder + "/" + name) != bytes) return false;
        return true;
    };
    ASSERT_TRUE(Eventually(arrived));

    // What the listing passes over: a hidden folder and a file at the top level.
    ASSERT_TRUE(std::filesystem::create_directories(down + "/.hidden"));
    ASSERT_TRUE(zqe_test::WriteFile(down + "/.hidden/0_hidden.jpg", shots[0].bytes));
    ASSERT_TRUE(zqe_test::WriteFile(down + "/loose.jpg", shots[0].bytes));

    std::vector<QXMediaRecordPtr> list;
    ASSERT_EQ(manager_->readPhotrailPhotos(&list), 0);
    std::vector<std::string> titles;
    for (const QXMediaRecordPtr& r : list) {
        auto photo = std::dynamic_pointer_cast<QXPhoto>(r);
        ASSERT_TRUE(photo);
        titles.push_back(photo->title.value_or(""));
    }
    ASSERT_EQ(titles, (std::vector<std::string>{"20130102_030405.png", "a_shot.jpg", "b_shot.jpg"}));
    std::map<std::string, uint64_t> wantDate;
    for (const Shot& shot : shots) wantDate[shot.name] = shot.date;
    for (const QXMediaRecordPtr& r : list) {
        auto photo = std::dynamic_pointer_cast<QXPhoto>(r);
        EXPECT_EQ(photo->dateTime, wantDate[*photo->title]) << *photo->title;
        EXPECT_EQ(photo->id, folder + "/" + *photo->title);
        EXPECT_EQ(photo->albumTotalCount, 3u);
        EXPECT_EQ(photo->fileSize, expected[*photo->title].size()) << *photo->title;
    }
}

}  // namespace
