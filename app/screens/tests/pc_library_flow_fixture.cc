/*
 * Builds a small photo library from end to end and hands it to the screens' tests. Generated files
 * go into the PC's folder, are published, listed by the daemon, copied into the mirror and served
 * by the process's photo manager. Each stage is polled until its counts match before the next one
 * starts, since the stages run in real time. Teardown takes the screens down first, then unhooks
 * the process-wide photo manager, and only then releases the parts it used. The file helpers go
 * the other way, from a photo back to the PC's file.
 */
#include "pc_library_flow_fixture.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/QXPAppStatus.h"
#include "dispatch/clock.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "pc_device.h"
#include "pc_media.h"
#include "photos/QDDownloadConnection.h"
#include "photos/QXPPhotoDataSource.h"

namespace zqe_pc_library_test {

namespace fs = std::filesystem;

namespace {

// A 2 s motion-JPEG clip (50 frames at 25 per second) made with GStreamer's tools.
bool MakeVideoClip(const std::string& path) {
    // A pipeline that hangs is ended after 60 seconds with a non-zero status, which counts as a
    // failure below. The output is discarded, so the status and the file are the only signs of
    // success.
    const std::string command =
        "timeout 60 gst-launch-1.0 -q videotestsrc num-buffers=50 ! "
        "video/x-raw,width=160,height=120,framerate=25/1 ! jpegenc ! avimux ! filesink location='" +
        path + "' >/dev/null 2>&1";
    const int rc = std::system(command.c_str());
    // system() gives -1 when no child could be started. The exit code means something only after a
    // normal exit, and the file must also exist and hold data.
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0 && fs::exists(path) && fs::file_size(path) > 0;
}

}  // namespace

void PcLibraryFlowTest::SetUp() {
    ManagerFlowTest::SetUp();
    // A fatal assertion only leaves the function it stands in, so a failed base SetUp would
    // otherwise carry on here. The sign-in below is wrapped for the same reason.
    if (HasFatalFailure()) return;
    UITestHarness::Options options;
    options.idiom = Idiom();
    options.screenSize = ScreenSize();
    harness_ = std::make_unique<UITestHarness>(options);
    // The daemon, the PC and the download engine run in real time.
    Clock::useReal();
    SetShellStatus();
    window_ = harness_->makeWindow();
    ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
    SetMediaAppForeground(true);

    // The daemon lists the PC's sample media first: its catalog sync has run once.
    zqe_pc::PcDevice* pc = app().Pc();
    ASSERT_TRUE(pc);
    {
        // The list is cleared in each round, so a retry judges only its own read. Waiting for a
        // non-empty list keeps the folder untouched until the first sync is through.
        std::vector<QXMediaRecordPtr> first;
        ASSERT_TRUE(zqe_test::Eventually(
            [&] {
                first.clear();
                return manager_->readPhotosFromCCD(&first) == 0 && !first.empty();
            },
            kPcLibraryWait, std::chrono::milliseconds(200)))
            << "the daemon did not list the PC's sample photos";
    }

    // Then the PC's media become the fixture's photos and one video, nothing else.
    const std::vector<PcLibraryPhoto> photos = PcLibraryPhotos();
    const fs::path folder = pc->Folder();
    // The clip's writer needs its folder to exist, so Videos is made again at once. Album folders
    // are made per photo, and create_directories accepts one that is already there, so photos may
    // share an album.
    for (const char* sub : {"Photos", "Videos", "Music"}) fs::remove_all(folder / sub);
    fs::create_directories(folder / "Videos");
    for (const PcLibraryPhoto& photo : photos) {
        fs::create_directories(folder / "Photos" / photo.album);
        ASSERT_TRUE(zqe_test::WriteFile(
            (folder / "Photos" / photo.album / photo.name).string(),
            zqe_pc::MakeJpeg(kPcLibraryPhotoWidth, kPcLibraryPhotoHeight, photo.seed, photo.date)));
    }
    ASSERT_TRUE(MakeVideoClip((folder / "Videos" / "clip.avi").string())) << "gst-launch-1.0 could not make the clip";
    ASSERT_GE(pc->Publish(), 0);

    // The daemon lists exactly what the PC published.
    std::vector<QXMediaRecordPtr> listedPhotos, listedVideos;
    // The counts must be equal, not just reached: with three fixture photos, a list of five that
    // still holds old samples keeps the wait going, as does a list of two. Only the counts are
    // compared, not the names.
    ASSERT_TRUE(zqe_test::Eventually(
        [&] {
            listedPhotos.clear();
            listedVideos.clear();
            return manager_->readPhotosFromCCD(&listedPhotos) == 0 && manager_->readVideos(&listedVideos) == 0 &&
                   listedPhotos.size() == photos.size() && listedVideos.size() == 1;
        },
        kPcLibraryWait, std::chrono::milliseconds(200)))
        << listedPhotos.size() << " photos and " << listedVideos.size() << " videos listed";

    // The download engine of the test's own, over the daemon's loopback service.
    auto manager = manager_;
    // The callbacks capture a shared copy of the manager rather than the fixture, so it stays
    // alive for as long as the session holds them.
    auto session = std::make_shared<QDDownloadSession>();
    session->localHttpPort = [manager] { return manager->localHttpPort(); };
    session->httpHeaders = [manager] { return manager->httpHeaders(); };
    session->isAutoSyncEnabled = [] { return true; };
    session->isMediaServerOnline = [] { return true; };
    session->isCCDSetupComplete = [] { return true; };
    downloads_ = QDDownloadManager::create(session);

    // The mirror, refreshed from the daemon until it holds every photo. Its downloads go
    // to the engine above and its deletes and rotations to the fixture's cloud manager
    // (by default both would be the process-wide shared ones, which this test never signs
    // in).
    QXPCloudPhotoLinks links;
    // Held weakly so that the mirror does not keep the engine alive. TearDown releases downloads_
    // before library_, and from then on the link can yield null.
    std::weak_ptr<QDDownloadManager> downloads = downloads_;
    links.downloadManager = [downloads] { return downloads.lock(); };
    links.readPhotoAlbums = [manager](std::vector<QXMediaRecordPtr>* list) { return manager->readPhotoAlbumsFromCCD(list); };
    links.readPhotos = [manager](std::vector<QXMediaRecordPtr>* list) { return manager->readPhotosFromCCD(list); };
    links.isCCDSetupComplete = [] { return true; };
    links.hasMediaServer = [] { return true; };
    links.databasePath = files_.sub("PhotoData.db");
    library_ = QXPCloudPhotoManager2::create(links);
    library_->setMediaServerCommands(QXPCloudPhotoManager2::mediaServerCommandsOf(manager_));
    std::optional<std::vector<QXPPhotoPtr>> mirrored;
    ASSERT_TRUE(zqe_test::Eventually(
        [&] {
            // One refresh per round, read once it has ended.
            library_->refreshMetadata();
            // A refresh that has not ended within the bound makes the round fail, so a half-filled
            // mirror is not read. A read that gives no value also leads to another round.
            if (!zqe_test::Eventually([&] { return !library_->isRefreshRunning(); }, kPcLibraryWait,
                                      std::chrono::milliseconds(20)))
                return false;
            mirrored = library_->getAllPhotosIsOfflineOnly(false);
            return mirrored && mirrored->size() == photos.size();
        },
        kPcLibraryWait, std::chrono::milliseconds(200)))
        << "the mirror holds " << (mirrored ? static_cast<long>(mirrored->size()) : -1L) << " photos";

    // The process's photo manager over the mirror, the store and the download engine, as
    // the app wires it at start-up.
    store_ = QXPDatabaseManager::create();
    front_ = QXPCloudPhotoManager::create(library_, store_, manager_);
    // This object is shared by the whole process and outlives the test, so each part set here has
    // to be taken out again in TearDown.
    photos_ = QXPPhotoManager::defaultPhotoManager();
    photos_->setCloudPhotoManager2(library_);
    photos_->setCloudPhotoManager(front_);
    photos_->setDatabaseManager(store_);
    photos_->setDownloadManager(downloads_);
    photos_->setCcdManager(manager_);
    QXPSetDefaultPhotoImageSource(QXPPhotoManager::imageSourceFor(photos_));

    pcPhotos_ = *mirrored;
    // Sorted by capture time, so the front is the oldest photo whatever order the mirror returned.
    // Object ids decide when a record lacks its qxPhoto.
    std::sort(pcPhotos_.begin(), pcPhotos_.end(), [](const QXPPhotoPtr& a, const QXPPhotoPtr& b) {
        return a->qxPhoto() && b->qxPhoto() ? a->qxPhoto()->dateTime < b->qxPhoto()->dateTime : a->objectID() < b->objectID();
    });
    for (const auto& p : pcPhotos_) ASSERT_EQ(p->type(), QXPPhotoTypeCloudPhoto) << p->objectID();

    // The video as a photo list holds it: a cloud item of a video format.
    auto video = std::dynamic_pointer_cast<QXVideo>(listedVideos.front());
    // The cast gives null when the listed record is not a video. The id and url are required
    // because the record below is built from them, while a missing thumbnail is left out and a
    // missing title or format gets a default.
    ASSERT_TRUE(video && video->id && video->url);
    auto record = std::make_shared<QXPhoto>();
    record->id = video->id;
    record->url = video->url->absoluteString();
    if (video->thumbnailUrl) record->thumbnailUrl = video->thumbnailUrl->absoluteString();
    record->title = video->title.value_or("clip.avi");
    record->albumName = video->albumName;
    record->fileFormat = video->fileFormat.value_or("AVI");
    record->fileSize = video->fileSize;
    pcVideo_ = std::make_shared<QXPPhoto>();
    pcVideo_->setQxPhoto(record);
    // Only the record was set on the item, so its type has to follow from that record.
    ASSERT_EQ(pcVideo_->type(), QXPPhotoTypeCloudVideo);
}

// GoogleTest also calls this after a SetUp that stopped at a fatal assertion, hence the null
// checks on members that may not have been made yet.
void PcLibraryFlowTest::TearDown() {
    if (navigation_) navigation_->setViewControllers({});
    navigation_.reset();
    if (window_) window_->setRootViewController(nullptr);
    // Work queued by the closing screens runs here, while the photo manager still has its parts.
    if (harness_) harness_->settle();
    QXPSetDefaultPhotoImageSource(nullptr);
    if (photos_) {
        // Thumbnail downloads are cancelled first, while the engine and the mirror are still
        // attached.
        photos_->cancelThumbnailDownloading();
        photos_->setDownloadManager(nullptr);
        photos_->setCloudPhotoManager2(nullptr);
        photos_->setCloudPhotoManager(nullptr);
        photos_->setDatabaseManager(nullptr);
        photos_->setCcdManager(nullptr);
        photos_->thumbnailCacheManager()->removeCache();
    }
    photos_.reset();
    // The photo manager has already let go of the engine and the mirror holds it only weakly, so
    // the fixture's own reference is dropped here.
    downloads_.reset();  // cancels what runs and waits until it left
    pcPhotos_.clear();
    pcVideo_.reset();
    front_.reset();
    store_.reset();
    library_.reset();
    window_.reset();
    harness_.reset();
    QXPAppStatus::reset();
    ManagerFlowTest::TearDown();
}

// Settles before each test of the condition, so done() sees the effect of work already queued.
// Returns false when the bound passes first, and needs the harness from SetUp.
bool PcLibraryFlowTest::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    return zqe_test::Eventually(
        [&] {
            harness_->settle();
            return done();
        },
        bound, std::chrono::milliseconds(10));
}

void PcLibraryFlowTest::UseTheAppsResources() {
    NSBundle_SetMainBundlePath(ZQE_SCREENS_RESOURCES_DIR);
    NSBundle::mainBundle().reload();
}

// One view with a running animation is enough for false; a screen without views counts as still.
bool PcLibraryFlowTest::Still() {
    for (const auto& v : Harness().allViews())
        if (v->hasRunningAnimations()) return false;
    return true;
}

void PcLibraryFlowTest::KeepShot(const std::string& file) {
    // The snapshot is taken only when the variable is set, so normal runs do not pay for it.
    if (const char* keep = std::getenv("ZQE_KEEP_SHOTS")) Harness().snapshot().writePNG(std::string(keep) + "/" + file);
}

std::string PcLibraryFlowTest::PcFilePath(const QXPPhotoPtr& photo) const {
    if (!photo) return {};
    // The cast is there only to reach app() from a const method; the PC is just read.
    zqe_pc::PcDevice* pc = const_cast<PcLibraryFlowTest*>(this)->app().Pc();
    if (!pc) return {};
    // The catalog is kept in a local so that the object found in it can still be read below. It is
    // fetched on each call, so the path follows the PC's current state.
    const auto catalog = pc->CurrentCatalog();
    const zqe_pc::MediaObject* object = catalog.Find(photo->objectID());
    if (!object) return {};
    return pc->Folder() + "/" + object->relPath;
}

std::string PcLibraryFlowTest::PcFileBytes(const QXPPhotoPtr& photo) const {
    const std::string path = PcFilePath(photo);
    // An unknown photo gives empty bytes without an attempt to read a file.
    return path.empty() ? std::string() : zqe_test::ReadFile(path);
}

}  // namespace zqe_pc_library_test
