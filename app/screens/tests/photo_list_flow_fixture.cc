/*
 * Builds the whole chain behind the photo list for a test: a signed-in daemon, a PC that publishes
 * a known set of media, a local mirror of it, and the process's photo manager wired to that mirror
 * and a download engine. The setup goes in stages, each polling until the previous side has caught
 * up, since daemon and PC work in their own time. ShowList then pushes a real list controller into
 * the harness window and waits for its load. RunUntil keeps the interface moving while a test
 * waits. The photo manager is shared by the process, so teardown has to unhook everything that
 * setup put into it.
 */
#include "photo_list_flow_fixture.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "ccdi.hpp"
#include "dispatch/clock.h"
#include "dispatch/dispatch.h"
#include "pc_device.h"
#include "pc_media.h"
#include "photos/QDDownloadConnection.h"
#include "photos/QXPPhotoDataSource.h"

namespace zqe_photo_list_test {

namespace fs = std::filesystem;

namespace {

// A 2 s motion-JPEG clip (50 frames at 25 per second) made with GStreamer's tools.
bool MakeVideoClip(const std::string& path) {
    // The time limit keeps a hanging tool from blocking the test run. The path stands in single
    // quotes, so it may hold spaces but no single quote.
    const std::string command =
        "timeout 60 gst-launch-1.0 -q videotestsrc num-buffers=50 ! "
        "video/x-raw,width=160,height=120,framerate=25/1 ! jpegenc ! avimux ! filesink location='" +
        path + "' >/dev/null 2>&1";
    const int rc = std::system(command.c_str());
    // The result is -1 if no shell could be started, and a shell killed by a signal has no exit
    // status to read, so both are ruled out first. Running out of time gives a nonzero status.
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0 && fs::exists(path) && fs::file_size(path) > 0;
}

}  // namespace

void PhotoListFlowTest::SetUp() {
    ManagerFlowTest::SetUp();
    // A fatal failure in the base setup only returns from that function, so without this check the
    // code would go on with members that were never set.
    if (HasFatalFailure()) return;
    UITestHarness::Options options;
    options.idiom = Idiom();
    options.screenSize = ScreenSize();
    harness_ = std::make_unique<UITestHarness>(options);
    // The daemon, the PC and the download engine run in real time.
    Clock::useReal();
    window_ = harness_->makeWindow();
    ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
    SetMediaAppForeground(true);

    // The daemon lists the PC's sample media first: its catalog sync has run once.
    zqe_pc::PcDevice* pc = app().Pc();
    ASSERT_TRUE(pc);
    {
        std::vector<QXMediaRecordPtr> first;
        ASSERT_TRUE(zqe_test::Eventually(
            [&] {
                // Emptied before each try, so the result comes from one reading alone.
                first.clear();
                return manager_->readPhotosFromCCD(&first) == 0 && !first.empty();
            },
            kFlowWait, std::chrono::milliseconds(200)))
            << "the daemon did not list the PC's sample photos";
    }

    // Then the PC's media become the twelve dated photos and one video, nothing else.
    const fs::path folder = pc->Folder();
    // Removing a folder that doesn't exist is no error, so the PC need not have all three.
    for (const char* sub : {"Photos", "Videos", "Music"}) fs::remove_all(folder / sub);
    fs::create_directories(folder / "Photos" / "Months");
    fs::create_directories(folder / "Videos");
    for (int i = 0; i < kPcPhotoCount; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "m%02d.jpg", i);
        ASSERT_TRUE(zqe_test::WriteFile((folder / "Photos" / "Months" / name).string(),
                                        zqe_pc::MakeJpeg(kPcPhotoWidth, kPcPhotoHeight, 40 + i,
                                                         kPcPhotoDates[static_cast<size_t>(i)])));
    }
    ASSERT_TRUE(MakeVideoClip((folder / "Videos" / "clip.avi").string())) << "gst-launch-1.0 could not make the clip";
    // Published only once all the files are written, so the daemon can't pick up half a set. A
    // negative result stops the setup.
    ASSERT_GE(pc->Publish(), 0);

    // The daemon lists exactly what the PC published.
    std::vector<QXMediaRecordPtr> listedPhotos, listedVideos;
    ASSERT_TRUE(zqe_test::Eventually(
        [&] {
            listedPhotos.clear();
            listedVideos.clear();
            // The counts must match exactly, so the poll goes on while old sample media are still
            // listed. Videos are read only if reading the photos succeeded, so 0 videos in the
            // message below can also mean that they weren't asked for.
            return manager_->readPhotosFromCCD(&listedPhotos) == 0 && manager_->readVideos(&listedVideos) == 0 &&
                   listedPhotos.size() == static_cast<size_t>(kPcPhotoCount) && listedVideos.size() == 1;
        },
        kFlowWait, std::chrono::milliseconds(200)))
        << listedPhotos.size() << " photos and " << listedVideos.size() << " videos listed";

    // The mirror, refreshed from the daemon until it holds the twelve photos.
    QXPCloudPhotoLinks links;
    // The callbacks below capture this copy and not the fixture, so they don't depend on its
    // members, which teardown clears.
    auto manager = manager_;
    links.readPhotoAlbums = [manager](std::vector<QXMediaRecordPtr>* list) { return manager->readPhotoAlbumsFromCCD(list); };
    links.readPhotos = [manager](std::vector<QXMediaRecordPtr>* list) { return manager->readPhotosFromCCD(list); };
    links.isCCDSetupComplete = [] { return true; };
    links.hasMediaServer = [] { return true; };
    links.databasePath = files_.sub("PhotoData.db");
    library_ = QXPCloudPhotoManager2::create(links);
    std::optional<std::vector<QXPPhotoPtr>> mirrored;
    ASSERT_TRUE(zqe_test::Eventually(
        [&] {
            library_->refreshMetadata();
            // A refresh runs in the background, so its end is awaited before the mirror is read.
            // If that takes too long the outer poll counts the try as failed.
            if (!zqe_test::Eventually([&] { return !library_->isRefreshRunning(); }, kFlowWait,
                                      std::chrono::milliseconds(20)))
                return false;
            // No value means that the mirror could not be read, which differs from an empty list;
            // the failure message shows it as -1.
            mirrored = library_->getAllPhotosIsOfflineOnly(false);
            return mirrored && mirrored->size() == static_cast<size_t>(kPcPhotoCount);
        },
        kFlowWait, std::chrono::milliseconds(200)))
        << "the mirror holds " << (mirrored ? static_cast<long>(mirrored->size()) : -1L) << " photos";

    // The process's photo manager over the mirror, the store and a download engine of the
    // test's own, as the app wires it at start-up.
    store_ = QXPDatabaseManager::create();
    front_ = QXPCloudPhotoManager::create(library_, store_, manager_);
    auto session = std::make_shared<QDDownloadSession>();
    session->localHttpPort = [manager] { return manager->localHttpPort(); };
    session->httpHeaders = [manager] { return manager->httpHeaders(); };
    session->isAutoSyncEnabled = [] { return true; };
    session->isMediaServerOnline = [] { return true; };
    session->isCCDSetupComplete = [] { return true; };
    downloads_ = QDDownloadManager::create(session);
    // One object for the whole process: what is set here stays until teardown sets it back to
    // null.
    photos_ = QXPPhotoManager::defaultPhotoManager();
    photos_->setCloudPhotoManager2(library_);
    photos_->setCloudPhotoManager(front_);
    photos_->setDatabaseManager(store_);
    photos_->setDownloadManager(downloads_);
    photos_->setCcdManager(manager_);
    QXPSetDefaultPhotoImageSource(QXPPhotoManager::imageSourceFor(photos_));

    pcPhotos_ = *mirrored;
    // Oldest first. Tests pick photos by position, so the order must not depend on how the mirror
    // returned them.
    std::sort(pcPhotos_.begin(), pcPhotos_.end(), [](const QXPPhotoPtr& a, const QXPPhotoPtr& b) {
        return a->qxPhoto() && b->qxPhoto() ? a->qxPhoto()->dateTime < b->qxPhoto()->dateTime : a->objectID() < b->objectID();
    });
}

// GoogleTest runs this even when the setup stopped at a failed assertion, so any member may still
// be null; hence the checks.
void PhotoListFlowTest::TearDown() {
    // A load still running is cancelled and its queued batches drain.
    if (list_) {
        if (auto load = list_->getPhotoThread()) load->cancel();
    }
    if (navigation_) navigation_->setViewControllers({});
    // Done while the harness still exists, because RunUntil needs it to run the load's last
    // blocks.
    if (harness_ && list_) RunUntil([&] { return LoadEnded(list_); }, std::chrono::milliseconds(20000));
    list_.reset();
    navigation_.reset();
    if (window_) window_->setRootViewController(nullptr);
    if (harness_) harness_->settle();
    QXPSetDefaultPhotoImageSource(nullptr);
    if (photos_) {
        // Thumbnail work is stopped before the managers it may use are taken away.
        photos_->cancelThumbnailDownloading();
        // Until these are cleared the shared photo manager would hold on to the objects, and the
        // resets below would not release them.
        photos_->setDownloadManager(nullptr);
        photos_->setCloudPhotoManager2(nullptr);
        photos_->setCloudPhotoManager(nullptr);
        photos_->setDatabaseManager(nullptr);
        photos_->setCcdManager(nullptr);
        photos_->thumbnailCacheManager()->removeCache();
    }
    photos_.reset();
    downloads_.reset();  // cancels what runs and waits until it left
    pcPhotos_.clear();
    // Goes before the store and the mirror it was created with.
    front_.reset();
    store_.reset();
    library_.reset();
    window_.reset();
    harness_.reset();
    ManagerFlowTest::TearDown();
}

QXPPhotoListViewControllerPtr PhotoListFlowTest::ShowList(const QXPAlbumPtr& album) {
    list_ = QXPPhotoListViewController::init();
    list_->setAlbum(album);
    list_->setAlbumName(album ? album->albumName : "");
    list_->setPhotoCounts(album ? album->itemCount : 0);
    // A blank controller sits at the bottom of the stack, so the list is pushed on top of another
    // screen and has one to go back to.
    navigation_ = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
    window_->setRootViewController(navigation_);
    harness_->settle();
    navigation_->pushViewController_animated(list_, false);
    auto list = list_;
    // An ASSERT can't be used in a function that returns a value, so after a load that didn't end
    // the caller still gets the list.
    EXPECT_TRUE(RunUntil([&] { return list->isViewLoaded() && LoadEnded(list); })) << "the list's load did not end";
    harness_->settle();
    return list_;
}

QXPPhotoListViewControllerPtr PhotoListFlowTest::ShowLibraryList() {
    QXPAlbumPtr album = photos_->getPhotoLibraryAlbum();
    // A missing album fails the test but is still passed on; ShowList then uses an empty name and
    // a count of 0.
    EXPECT_TRUE(album && album->albumType == QXPAlbumTypePhotoLibrary);
    return ShowList(album);
}

bool PhotoListFlowTest::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    return zqe_test::Eventually(
        [&] {
            // Settling comes before each check, so the condition sees the effect of work that was
            // already queued.
            harness_->settle();
            return done();
        },
        bound, std::chrono::milliseconds(10));
}

// An empty result stands for no photo, no PC or an ID that the current catalog doesn't have.
std::string PhotoListFlowTest::PcFileBytes(const QXPPhotoPtr& photo) {
    if (!photo) return {};
    zqe_pc::PcDevice* pc = app().Pc();
    if (!pc) return {};
    // Held in a local variable because the object found in it is used until the file has been
    // read.
    const auto catalog = pc->CurrentCatalog();
    const zqe_pc::MediaObject* object = catalog.Find(photo->objectID());
    if (!object) return {};
    return zqe_test::ReadFile(pc->Folder() + "/" + object->relPath);
}

}  // namespace zqe_photo_list_test
