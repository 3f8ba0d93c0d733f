// The photo data source over the photo manager against the daemon in process, the
// loopback cloud and the PC stand-in (signed in, set up, the cloud photo library over a
// mirror of its own): the camera roll of a real library folder in the order the list
// screens show.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <map>

#include "assets/ALAssetsLibrary.h"
#include "dispatch/clock.h"
#include "dispatch/dispatch.h"
#include "manager_flow_fixture.h"
#include "pc_device.h"
#include "pc_media.h"
#include "photos/QXPAssetsManager.h"
#include "photos/QXPCloudPhotoManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPDatabaseManager.h"
#include "photos/QXPPhotoDataSource.h"
#include "photos/QXPPhotoManager.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "uikit/UIImage.h"

namespace {

namespace fs = std::filesystem;
constexpr std::chrono::milliseconds kPhotoSourceFlowLong{90000};

// The device library is made once per process and keeps its index open: the index lives
// as long as the process, whichever test makes the library first.
const std::string& ProcessIndexPath() {
    static zqe_test::TempDir dir{"photo_source_index"};
    static const std::string path = dir.sub("assets-index.sqlite");
    return path;
}

class PhotoSourceFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    void TearDown() override {
        photos_.reset();
        front_.reset();
        library_.reset();
        store_.reset();
        assets_.reset();
        ALAssetsLibrary_SetSettings(ALAssetsLibrarySettings{});
        ManagerFlowTest::TearDown();
    }
    // The photo manager over a mirror of its own, read from the daemon, and the library
    // folder.
    void MakePhotoManager() {
        QXPCloudPhotoLinks links;
        auto manager = manager_;
        links.readPhotoAlbums = [manager](std::vector<QXMediaRecordPtr>* list) {
            return manager->readPhotoAlbumsFromCCD(list);
        };
        links.readPhotos = [manager](std::vector<QXMediaRecordPtr>* list) { return manager->readPhotosFromCCD(list); };
        links.isCCDSetupComplete = [] { return true; };
        links.hasMediaServer = [] { return true; };
        links.databasePath = tmp_.sub("PhotoData.db");
        library_ = QXPCloudPhotoManager2::create(links);
        store_ = QXPDatabaseManager::create();
        front_ = QXPCloudPhotoManager::create(library_, store_, manager_);

        fs::create_directories(tmp_.sub("library"));
        ALAssetsLibrarySettings settings;
        settings.libraryRoot = tmp_.sub("library");
        settings.indexPath = ProcessIndexPath();
        ALAssetsLibrary_SetSettings(settings);
        assets_ = QXPAssetsManager::create();
        assets_->startNotifcationAssetsLibraryChange();

        photos_ = QXPPhotoManager::create();
        photos_->setCloudPhotoManager2(library_);
        photos_->setCloudPhotoManager(front_);
        photos_->setDatabaseManager(store_);
        photos_->setAssetManager(assets_);
        SetMediaAppForeground(true);
    }
    zqe_test::TempDir tmp_{"photo_source_flow"};
    std::shared_ptr<QXPCloudPhotoManager2> library_;
    std::shared_ptr<QXPDatabaseManager> store_;
    std::shared_ptr<QXPCloudPhotoManager> front_;
    std::shared_ptr<QXPAssetsManager> assets_;
    std::shared_ptr<QXPPhotoManager> photos_;
};

TEST_F(PhotoSourceFlowTest, TheCameraRollComesToTheDataSourceOldestFirstWhileSignedIn) {
    ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
    MakePhotoManager();
    const std::vector<std::pair<std::string, std::string>> dated = {
        {"IMG_A.JPG", "2014:03:10 09:00:00"},
        {"IMG_B.JPG", "2012:06:01 09:00:00"},
        {"IMG_C.JPG", "2013:01:20 09:00:00"},
    };
    int seed = 10;
    for (const auto& [name, date] : dated) {
        ASSERT_TRUE(zqe_test::WriteFile(tmp_.sub("library/" + name), zqe_pc::MakeJpeg(40, 30, seed++, date)));
    }
    auto roll = std::make_shared<QXPAlbum>();
    roll->albumType = QXPAlbumTypeALAssetsAll;
    std::optional<QXPPhotoLibrary> content;
    photos_->enumeratePhotosInAlbum_useBuffer_byMonth_usingBlock(
        roll, true, false, [&](bool* stop, const QXPPhotoLibrary& c) {
            EXPECT_TRUE(stop && *stop);
            content = c;
        });
    ASSERT_TRUE(Dispatch_RunMainUntil([&] { return content.has_value(); }, kPhotoSourceFlowLong));
    ASSERT_TRUE(std::holds_alternative<std::vector<QXPPhotoPtr>>(*content));
    auto source = QXPPhotoDataSource::init();
    source->setImages(std::make_shared<std::vector<QXPPhotoPtr>>(std::get<std::vector<QXPPhotoPtr>>(*content)));
    ASSERT_EQ(source->numberOfPhotos(), 3);
    std::vector<std::string> titles;
    for (int32_t i = 0; i < source->numberOfPhotos(); ++i) {
        auto photo = source->photoAtIndex(i);
        ASSERT_TRUE(photo && photo->asset());
        EXPECT_EQ(photo->type(), QXPPhotoTypeAssetsPhoto);
        titles.push_back(photo->asset()->defaultRepresentation()->filename());
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"IMG_B.JPG", "IMG_C.JPG", "IMG_A.JPG"}));
}

// The cloud library (the PC stand-in's photos mirrored from the daemon) comes to the data
// source's month sections newest month first, every photo once and in the month of its
// date; the flat list of the sections runs oldest month first.
TEST_F(PhotoSourceFlowTest, TheCloudLibraryComesToTheMonthSectionsNewestMonthFirst) {
    ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
    MakePhotoManager();
    // The mirror holds what the daemon lists (which grows while its catalog sync runs).
    std::vector<QXMediaRecordPtr> listed;
    ASSERT_TRUE(zqe_test::Eventually(
        [&] {
            library_->refreshMetadata();  // skipped while one runs
            listed.clear();
            if (manager_->readPhotosFromCCD(&listed) != 0 || listed.empty()) return false;
            auto all = library_->getAllPhotosIsOfflineOnly(false);
            return all && all->size() == listed.size() && !library_->isRefreshRunning();
        },
        kPhotoSourceFlowLong, std::chrono::milliseconds(200)));

    auto cloud = std::make_shared<QXPAlbum>();
    cloud->albumType = QXPAlbumTypePhotoLibrary;
    std::optional<QXPPhotoLibrary> content;
    photos_->enumeratePhotosInAlbum_useBuffer_byMonth_usingBlock(
        cloud, false, true, [&](bool*, const QXPPhotoLibrary& c) {
            if (std::holds_alternative<QXPPhotoMonths>(c) && !std::get<QXPPhotoMonths>(c).empty()) content = c;
        });
    ASSERT_TRUE(Dispatch_RunMainUntil([&] { return content.has_value(); }, kPhotoSourceFlowLong));
    auto source = QXPPhotoDataSource::init();
    source->setGroupImages(QXPPhotoDataSource::groupMapFromMonthTable(std::get<QXPPhotoMonths>(*content)));

    const std::vector<std::string>& months = source->months();
    ASSERT_FALSE(months.empty());
    EXPECT_TRUE(std::is_sorted(months.rbegin(), months.rend())) << "newest month first";
    std::set<std::string> seen;
    for (int32_t section = 0; section < static_cast<int32_t>(months.size()); ++section) {
        const auto& group = source->groupImages()->at(months[section]);
        ASSERT_TRUE(group && !group->empty()) << months[section];
        for (int32_t row = 0; row < static_cast<int32_t>(group->size()); ++row) {
            QXPPhotoPtr photo = source->photoAtIndexForSection_section(row, section);
            ASSERT_TRUE(photo);
            EXPECT_EQ(QXPCloudPhotoManager::monthKey(*photo), months[section]) << photo->objectID();
            EXPECT_TRUE(seen.insert(photo->objectID()).second) << photo->objectID() << " twice";
        }
    }
    EXPECT_EQ(seen.size(), listed.size());
    auto flat = source->getAllPhotosOfMonthGroupAtIndex();
    ASSERT_TRUE(flat);
    ASSERT_EQ(flat->size(), listed.size());
    EXPECT_EQ(QXPCloudPhotoManager::monthKey(*flat->front()), months.back()) << "oldest month first";
    EXPECT_EQ(QXPCloudPhotoManager::monthKey(*flat->back()), months.front());
}

// The alert draws its texts through the platform's fonts, whose threads the thread-test
// pass cannot follow: this binary, outside that pass, holds the data source's alert.
QXPPhotoPtr AlertCloudPhoto() {
    auto record = std::make_shared<QXPhoto>();
    record->id = "p";
    record->fileFormat = "JPG";
    auto photo = std::make_shared<QXPPhoto>();
    photo->setQxPhoto(record);
    return photo;
}

TEST(PhotoDataSourceFlow, AResizedImageArrivesAlsoWithoutNetworkAfterTheConnectionLostAlert) {
    struct Case {
        int32_t network;
        bool alert;
    };
    for (const auto& c : std::vector<Case>{{0, true}, {1, true}, {2, false}, {3, false}}) {
        SCOPED_TRACE(c.network);
        QXAlertView::resetClassStateForTesting();
        QXPSetNetworkStatusFunction([&] { return c.network; });
        auto source = QXPPhotoDataSource::init();
        auto photo = AlertCloudPhoto();
        auto image = UIImage::imageWithCGImage(CGImageCreateWithRGBA(std::vector<uint8_t>(4 * 4 * 3, 0x80).data(), 4, 3, 16));
        std::vector<int32_t> codes;
        source->imageResizeDidFinish_photo_downSizeImage_setCallback(
            17, photo, image, [&](int32_t code, QXPPhotoPtr p, std::shared_ptr<NSObject> i) {
                EXPECT_EQ(p, photo);
                EXPECT_EQ(i, image);
                codes.push_back(code);
            });
        EXPECT_EQ(codes, std::vector<int32_t>{17});
        ASSERT_TRUE(Clock::settle());
        auto shown = QXAlertView::currentAlertView();
        EXPECT_EQ(shown != nullptr, c.alert);
        if (shown) {
            EXPECT_EQ(shown->message(), std::optional<std::string>("STRING_INTERNET_CONNECTION_IS_LOST_CONTENT"));
        }
    }
    QXPSetNetworkStatusFunction(nullptr);
    QXAlertView::resetClassStateForTesting();
}

}  // namespace
