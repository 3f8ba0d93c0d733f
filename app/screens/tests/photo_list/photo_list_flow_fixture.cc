/*
 * Puts a photo list on screen for a test and takes it down again. Both library and Photrail lists
 * go through Push, which makes a fresh navigation controller the window's root and waits for the
 * first load; the Photrail list is then reloaded once more. list_ and navigation_ keep what was
 * shown last, and TearDown works from them, so a load of an earlier list in the same test is not
 * waited for there.
 */
#include "photo_list_flow_fixture.h"

#include <cstdio>
#include <filesystem>

#include "assets/ALAssetsLibrary.h"
#include "base/QXPAppStatus.h"
#include "cloud/QXCCDICommander.h"
#include "pc_media.h"
#include "photos/QXPPhotoManager.h"

namespace zqe_photo_list_test {

namespace fs = std::filesystem;

std::vector<zqe_pc_library_test::PcLibraryPhoto> PhotoListFlowTest::PcLibraryPhotos() const {
    std::vector<zqe_pc_library_test::PcLibraryPhoto> photos;
    for (int i = 0; i < kPcPhotoCount; ++i) {
        char name[16];
        // Zero-padded, so that name order is also date order: m09.jpg comes before m10.jpg. Seeds
        // run from 40 to 51, one per photo.
        std::snprintf(name, sizeof name, "m%02d.jpg", i);
        photos.push_back({"Months", name, kPcPhotoDates[static_cast<size_t>(i)], 40 + i});
    }
    return photos;
}

void PhotoListFlowTest::SetShellStatus() {
    // The shell's view of the network and of the cloud PC, which the list reads.
    QXPAppStatus::setNetworkStatus(3);
    QXPAppStatus::setCloudPCConnectionStatus(2);
}

void PhotoListFlowTest::TearDown() {
    // A load still running is cancelled and its queued batches drain.
    if (list_) {
        if (auto load = list_->getPhotoThread()) load->cancel();
    }
    if (navigation_) navigation_->setViewControllers({});
    // Waits while list_ still holds the list; harness_ is tested because RunUntil is of no use
    // without it. Running out of the 20 seconds does not fail the test.
    if (harness_ && list_) RunUntil([&] { return LoadEnded(list_); }, std::chrono::milliseconds(20000));
    list_.reset();
    if (photrail_) {
        // Detached from the photo manager first, then left to finish its scan, and only then
        // released.
        if (photos_) photos_->setPhotrailManager(nullptr);
        RunUntil([&] { return !photrail_->isScanning(); }, std::chrono::milliseconds(20000));
        photrail_.reset();
        ALAssetsLibrary_SetSettings({});
    }
    PcLibraryFlowTest::TearDown();
}

// A null album is accepted and gives an empty name and a count of 0.
QXPPhotoListViewControllerPtr PhotoListFlowTest::ShowList(const QXPAlbumPtr& album) {
    auto list = QXPPhotoListViewController::init();
    list->setAlbum(album);
    list->setAlbumName(album ? album->albumName : "");
    list->setPhotoCounts(album ? album->itemCount : 0);
    return Push(list);
}

QXPPhotoListViewControllerPtr PhotoListFlowTest::Push(QXPPhotoListViewControllerPtr shown) {
    list_ = std::move(shown);
    navigation_ = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
    window_->setRootViewController(navigation_);
    harness_->settle();
    navigation_->pushViewController_animated(list_, false);
    auto list = list_;
    // Not fatal: after a timeout the caller still gets a non-null list, with the failure recorded.
    EXPECT_TRUE(RunUntil([&] { return list->isViewLoaded() && LoadEnded(list); })) << "the list's load did not end";
    harness_->settle();
    return list_;
}

std::string PhotoListFlowTest::AddPhotrailItem(const std::string& name, int seed) {
    const std::string down = manager_ ? manager_->ccdiCommander()->getPhotrailDownloadPath() : "";
    if (down.empty()) return {};
    // The stream keeps what other devices sent in a folder of each sender.
    const fs::path folder = fs::path(down) / "Other phone";
    // An error here is not reported by itself; the empty path returned when the write fails tells
    // the caller.
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string path = (folder / name).string();
    return zqe_test::WriteFile(path, zqe_pc::MakeJpeg(320, 240, seed, "2025:04:01 10:00:00")) ? path : "";
}

QXPPhotoListViewControllerPtr PhotoListFlowTest::ShowPhotrailList() {
    // Set up once per test: a second call shows a new list over the same manager and asset
    // settings.
    if (!photrail_) {
        ALAssetsLibrarySettings assets;
        assets.libraryRoot = files_.sub("Pictures");
        assets.indexPath = files_.sub("assets-index.sqlite");
        fs::create_directories(assets.libraryRoot);
        ALAssetsLibrary_SetSettings(assets);
        photrail_ = QXPPhotrailManager::create(manager_);
        photos_->setPhotrailManager(photrail_);
    }
    auto list = Push(QXPPhotoListViewController::initPhotrailAlbum());
    list->reloadPhoto();
    EXPECT_TRUE(RunUntil([&] { return LoadEnded(list); })) << "the Photrail list's load did not end";
    harness_->settle();
    return list;
}

QXPPhotoListViewControllerPtr PhotoListFlowTest::ShowLibraryList() {
    QXPAlbumPtr album = photos_->getPhotoLibraryAlbum();
    EXPECT_TRUE(album && album->albumType == QXPAlbumTypePhotoLibrary);
    return ShowList(album);
}

}  // namespace zqe_photo_list_test
