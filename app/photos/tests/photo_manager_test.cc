// The photo manager's albums, enumeration, rotation, deletion and asset reads, and the
// photo data source, without the daemon: a real library folder (the device library over
// a temporary folder), real SQLite stores, real JPEG files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "assets/ALAssetsLibrary.h"
#include "cloud/QXMediaRecords.h"
#include "dispatch/clock.h"
#include "dispatch/NSOperation.h"
#include "dispatch/dispatch.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/UIDevice.h"
#include "mpo_maker.h"
#include "photos/QXPAssetsManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPDatabaseManager.h"
#include "photos/QXPPhotoDataSource.h"
#include "photos/QXPPhotoManager.h"
#include "test_support.h"

namespace {

// Whether the folder of `path` holds a temporary file of the atomic writer: a copy that
// was not finished and not cleaned up.
bool TemporaryLeftBeside(const std::string& path) {
    // With the error code overload, a folder that can't be opened gives an empty walk instead of
    // an exception, so a missing folder counts as having no leftover.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path(), ec))
        if (NSAtomicFileWriter::isTemporaryName(e.path().filename().string())) return true;
    return false;
}

namespace fs = std::filesystem;
// The limit for each MainUntil wait. The tests assert its result, so an answer that never comes
// fails the test instead of hanging the run.
constexpr auto kPhotoManagerBound = std::chrono::seconds(30);

// The device library is made once per process and keeps its index open: the index lives
// as long as the process, whichever test makes the library first.
const std::string& ProcessIndexPath() {
    // Both are function statics, so they outlive each fixture's own temporary folder. The folder
    // is made before the path and is therefore destroyed after it, at process exit. Moving the
    // index into a fixture's `tmp_` would delete it under the library after the first test.
    static zqe_test::TempDir dir{"photo_manager_index"};
    static const std::string path = dir.sub("assets-index.sqlite");
    return path;
}

// Runs the main queue until `done` holds (bounded).
bool MainUntil(const std::function<bool()>& done) { return Dispatch_RunMainUntil(done, kPhotoManagerBound); }

// The same size and seed give the same bytes, so a test can compare a copy with what it wrote. The
// content is no real movie; the tests that use it depend on the length and the exact bytes.
std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen() & 0xFF);
    return bytes;
}

// A cloud photo of `format` whose cloud record carries `id`.
QXPPhotoPtr CloudPhoto(const std::string& id, const std::string& format = "JPG") {
    // Each call makes new objects, so two photos with the same id are equal in what they carry but
    // not as pointers. The removal test relies on that. An id of "a" with the default format gives
    // the title "a.JPG".
    auto record = std::make_shared<QXPhoto>();
    record->id = id;
    record->fileFormat = format;
    record->title = id + "." + format;
    auto photo = std::make_shared<QXPPhoto>();
    photo->setQxPhoto(record);
    photo->setAlbumObjectId("album-1");
    return photo;
}

// Everything the data source does to a tile, in order (main thread only).
class RecordingTile : public QXPPhotoThumbnailTile {
public:
    int tagValue = 0;
    double alpha = 0;
    bool statusEnabled = false, statusHidden = false;
    QXPPhotoPtr photo;
    // Holds only the calls whose order the tests compare: reset, status and the icon calls. The
    // other setters just keep their last value in a field.
    std::vector<std::string> calls;
    UIImagePtr shown;
    int32_t contentMode = 0, layoutStyle = 0;

    int tag() const override { return tagValue; }
    void setAlpha(double a) override { alpha = a; }
    void setStatusIconEnabled(bool on) override { statusEnabled = on; }
    void setStatusIconHidden(bool on) override { statusHidden = on; }
    void setPhoto(QXPPhotoPtr p) override { photo = std::move(p); }
    void resetDefaultImage() override { calls.push_back("reset"); }
    void setDownloadStatus(const QXPPhotoPtr& p) override {
        // The status is read at the moment of the call, so the entry proves what the photo said
        // when the tile was told, even if the status changes later.
        calls.push_back("status " + std::to_string(p->downloadStatus()));
    }
    void showMPOIcon() override { calls.push_back("mpo"); }
    void showVideoIcon() override { calls.push_back("video"); }
    void hideVideoIcon() override { calls.push_back("hide"); }
    void setDispalyThumbnail(UIImagePtr image) override { shown = std::move(image); }
    void setImageViewContentMode(int32_t mode) override { contentMode = mode; }
    void setLayoutStyle(int32_t style) override { layoutStyle = style; }
};

class RecordingPage : public QXPPhotoViewerPage {
public:
    // Every image is kept with its media type, so a test can tell one call from several as well as
    // check the last picture.
    std::vector<std::pair<UIImagePtr, int32_t>> images;
    std::vector<std::optional<NSURL>> played;
    void setImage_MediaType(UIImagePtr image, int32_t mediaType) override { images.emplace_back(image, mediaType); }
    void playVideo(const std::optional<NSURL>& url) override { played.push_back(url); }
};

// Goes through a real JPEG encode and decode, so the result is an image as the app would load it.
// Callers check it for null before use.
UIImagePtr Bitmap(int width, int height) {
    auto bytes = mpo_maker::jpeg(width, height, 0xFF336699);
    return UIImage::imageWithData(NSData{bytes});
}

// ---------------------------------------------------------------------------------------
// A library folder over a temporary folder, a manager bound to it, stores in a sandbox.

class PhotoManagerLibraryTest : public ::testing::Test {
protected:
    // The order matters: the home folder is set before the defaults are reset and before any store
    // is made, and the library settings are in place before the assets manager is created. The
    // manager comes last because it is handed the assets manager.
    void SetUp() override {
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSUserDefaults::resetStandardUserDefaults();
        UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiomPhone);
        fs::create_directories(root());
        ALAssetsLibrarySettings settings;
        settings.libraryRoot = root();
        settings.indexPath = ProcessIndexPath();
        ALAssetsLibrary_SetSettings(settings);
        assets_ = QXPAssetsManager::create();
        assets_->startNotifcationAssetsLibraryChange();
        manager_ = QXPPhotoManager::create();
        manager_->setAssetManager(assets_);
    }
    // Undoes SetUp in reverse: the manager goes before the assets manager it was given, and only
    // then are the settings put back to their defaults. `tmp_` is a member, so its folder still
    // exists during all of this and goes only when the fixture is destroyed.
    void TearDown() override {
        // Let the library's last answers run before the folder goes.
        EXPECT_TRUE(Clock::settle());
        manager_.reset();
        assets_.reset();
        ALAssetsLibrary_SetSettings(ALAssetsLibrarySettings{});
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
    }
    std::string root() const { return tmp_.sub("library"); }
    // The assertion leaves only this helper, not the calling test. A caller that must not go on
    // after a failed write has to ask HasFatalFailure itself.
    void Put(const std::string& name, const std::string& bytes) {
        ASSERT_TRUE(zqe_test::WriteFile(root() + "/" + name, bytes));
    }
    // The camera roll's records, in the library's order.
    std::vector<QXPPhotoPtr> CameraRoll() {
        auto album = std::make_shared<QXPAlbum>();
        album->albumType = QXPAlbumTypeALAssetsAll;
        // The optional separates "not answered yet" from "answered with no photos", which an empty
        // vector could not do.
        std::optional<std::vector<QXPPhotoPtr>> got;
        manager_->enumeratePhotosInAlbum_usingBlock(album, [&](bool* stop, std::vector<QXPPhotoPtr> photos) {
            // The block gets `stop` already set to true: the whole list comes in one call, so
            // there is no later batch to wait for.
            EXPECT_TRUE(stop && *stop);
            got = std::move(photos);
        });
        EXPECT_TRUE(MainUntil([&] { return got.has_value(); }));
        // The function returns a value, so it can't use the fatal assertions. After a timeout it
        // records a failure and gives an empty list, which is why callers assert the size before
        // they index into it.
        return got.value_or(std::vector<QXPPhotoPtr>{});
    }
    static std::string AssetURL(const QXPPhotoPtr& photo) {
        // Works only for a photo that has an asset, as the library's photos do; the ones from
        // CloudPhoto are given none.
        return photo->asset()->valueForProperty(ALAssetPropertyAssetURL).stringValue();
    }

    zqe_test::TempDir tmp_{"photo_manager"};
    std::shared_ptr<QXPAssetsManager> assets_;
    std::shared_ptr<QXPPhotoManager> manager_;
};

TEST_F(PhotoManagerLibraryTest, TheCameraRollCountsThreePhotosAndTwoVideosAndAGroupGivesTypedRecordsOnTheDevice) {
    // These files hold random bytes, so counting them as videos can't depend on their content
    // being playable. The three pictures are real JPEGs, each of a different width.
    Put("MOV_0001.MOV", RandomBytes(3000, 1));
    Put("MOV_0002.MP4", RandomBytes(2000, 2));
    for (int i = 1; i <= 3; ++i) Put("IMG_000" + std::to_string(i) + ".JPG", mpo_maker::jpeg(40 + i, 30, 0xFF102030));

    QXPAlbumPtr roll;
    manager_->getCameraRollAlbum([&](QXPAlbumPtr album) { roll = std::move(album); });
    ASSERT_TRUE(MainUntil([&] { return roll != nullptr; }));
    EXPECT_EQ(roll->albumType, QXPAlbumTypeALAssetsAll);
    // All items, which must equal the photos and videos below: 3 + 2 = 5.
    EXPECT_EQ(roll->itemCount, 5);
    EXPECT_EQ(roll->photoCount, 3);
    EXPECT_EQ(roll->videoCount, 2);

    EXPECT_EQ(CameraRoll().size(), 5u);

    // The library group as an album of type 0: one new record per asset.
    std::optional<std::vector<QXPAlbumPtr>> groups;
    assets_->enumAllAssetsGroup([&](std::vector<QXPAlbumPtr> albums) { groups = std::move(albums); });
    ASSERT_TRUE(MainUntil([&] { return groups.has_value(); }));
    ASSERT_EQ(groups->size(), 1u);
    // A group's assets are listed on a worker: the records arrive there.
    std::mutex mutex;
    std::optional<std::vector<QXPPhotoPtr>> records;
    manager_->enumeratePhotosInAlbum_usingBlock(groups->front(), [&](bool* stop, std::vector<QXPPhotoPtr> photos) {
        EXPECT_TRUE(stop && *stop);
        std::lock_guard lock(mutex);
        records = std::move(photos);
    });
    // The condition takes the lock afresh on each check and drops it again. Holding it across the
    // wait would block the worker in the block above, and the records would never arrive.
    ASSERT_TRUE(MainUntil([&] {
        std::lock_guard lock(mutex);
        return records.has_value();
    }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(records->size(), 5u);
    // Indexing a type that never came up gives 0, so a missing kind shows as a wrong count below.
    std::map<int32_t, int> byType;
    for (const auto& photo : *records) {
        ++byType[photo->type()];
        EXPECT_EQ(photo->downloadStatus(), QXPDownloadStatusDownloaded);
        // Fatal because the next lines go through the asset; the same holds for `localURL` further
        // down.
        ASSERT_TRUE(photo->asset());
        auto representation = photo->asset()->defaultRepresentation();
        EXPECT_EQ(photo->title(), representation->filename());
        ASSERT_TRUE(photo->localURL());
        EXPECT_EQ(photo->localURL()->absoluteString(), representation->url());
    }
    EXPECT_EQ(byType[QXPPhotoTypeAssetsPhoto], 3);
    EXPECT_EQ(byType[QXPPhotoTypeAssetsVideo], 2);
}

TEST_F(PhotoManagerLibraryTest, AlbumTypesWithoutASourceNeverCallTheBlock) {
    Put("IMG_0001.JPG", mpo_maker::jpeg(40, 30, 0xFF102030));
    // Atomic because a wrong call could come from any thread, not just the main one.
    std::atomic<int> calls{0};
    // The list also has a bare number beside the named types, to show that a value without a name
    // of its own here is ignored in the same way.
    for (int32_t type : std::vector<int32_t>{QXPAlbumTypePhotoLibrary, QXPAlbumTypeEvents, QXPAlbumTypeUndefined, 42}) {
        auto album = std::make_shared<QXPAlbum>();
        album->albumType = type;
        manager_->enumeratePhotosInAlbum_usingBlock(album, [&](bool*, std::vector<QXPPhotoPtr>) { ++calls; });
        manager_->getAlbumTotalSize_usingBlock(album, [&](bool, int64_t) { ++calls; });
    }
    manager_->enumeratePhotosInAlbum_usingBlock(nullptr, [&](bool*, std::vector<QXPPhotoPtr>) { ++calls; });
    // That nothing was called can be checked only once the queued work has run. Without this the
    // count would be 0 simply because it was read too early.
    ASSERT_TRUE(Clock::settle());
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(PhotoManagerLibraryTest, SavingAnAssetCopiesItInReadsOfSixteenKibibytesAndTheRestThenZero) {
    // The length is chosen to end in a partial piece: 40000 = 16384 + 16384 + 7232.
    const std::string bytes = RandomBytes(40000, 7);
    Put("MOV_0001.MOV", bytes);
    auto roll = CameraRoll();
    ASSERT_EQ(roll.size(), 1u);
    auto representation = roll[0]->asset()->defaultRepresentation();

    // The piece reads themselves, through the real representation.
    std::vector<size_t> reads;
    const std::string direct = tmp_.sub("direct.MOV");
    // The reader is passed in, so the test can watch each read while the bytes still come from the
    // library's own representation.
    ASSERT_TRUE(QXPPhotoManager::copyPiecesToPath(
        [&](uint8_t* buffer, int64_t offset, size_t length, NSError* error) {
            // Each read asks for a full piece, also near the end. The reader answers with what is
            // left, and the copy doesn't work out a shorter last request.
            EXPECT_EQ(length, QXPPhotoManager::kAssetCopyPieceSize);
            size_t n = representation->getBytes_fromOffset_length_error(buffer, offset, length, error);
            reads.push_back(n);
            return n;
        },
        direct));
    // The third read gives only 7232 bytes but does not end the copy; the read at offset 40000
    // that gives 0 does. A short read is therefore not taken for the end of the file.
    EXPECT_EQ(reads, (std::vector<size_t>{16384, 16384, 7232, 0}));
    EXPECT_EQ(zqe_test::ReadFile(direct), bytes);

    // Through the manager: an existing file at the path is replaced.
    const std::string path = tmp_.sub("copy.MOV");
    ASSERT_TRUE(zqe_test::WriteFile(path, "an older file, longer than nothing"));
    // Two levels: the outer one says whether the block has run, the inner one whether the save
    // gave a path. A failed save is thus an answer, not an endless wait.
    std::optional<std::optional<std::string>> got;
    manager_->saveAssetByAssetUrl_toPath_usingBlock(AssetURL(roll[0]), path,
                                                    [&](std::optional<std::string> saved) { got = saved; });
    ASSERT_TRUE(MainUntil([&] { return got.has_value(); }));
    EXPECT_EQ(*got, std::optional<std::string>(path));
    EXPECT_EQ(zqe_test::ReadFile(path), bytes);
    // Checks the folder as well as the file, because a copy can have the right content and still
    // leave the writer's temporary file beside it.
    EXPECT_FALSE(TemporaryLeftBeside(path));

    // The whole asset in memory.
    std::optional<NSData> data;
    manager_->getNSDataByAssetUrl_usingBlock(AssetURL(roll[0]), [&](std::optional<NSData> d) { data = std::move(d); });
    ASSERT_TRUE(MainUntil([&] { return data.has_value(); }));
    EXPECT_EQ(data->bytes, bytes);
}

TEST_F(PhotoManagerLibraryTest, AnAssetThatIsMissingOrFailsToReadGivesNoneAndLeavesNoFile) {
    const std::string bytes = RandomBytes(40000, 9);
    Put("MOV_0001.MOV", bytes);
    auto roll = CameraRoll();
    ASSERT_EQ(roll.size(), 1u);
    const std::string url = AssetURL(roll[0]);

    // `before` runs once the stale file is in place and just before the save, so each case can
    // spoil the library at the last moment.
    struct Case {
        const char* what;
        std::string url;
        std::function<void()> before;
    };
    const std::string missing = "assets-library://asset/asset.JPG?id=00000000-0000-4000-8000-000000000000&ext=JPG";
    // The order counts: the first case needs nothing removed, while the second deletes the only
    // movie, and it stays deleted for the rest of the test.
    const std::vector<Case> cases = {
        {"a URL that names no asset", missing, [] {}},
        {"an asset whose file went", url, [&] { fs::remove(root() + "/MOV_0001.MOV"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tmp_.sub("copy.MOV");
        ASSERT_TRUE(zqe_test::WriteFile(path, "stale"));
        c.before();
        std::optional<std::optional<std::string>> got;
        manager_->saveAssetByAssetUrl_toPath_usingBlock(c.url, path,
                                                        [&](std::optional<std::string> saved) { got = saved; });
        ASSERT_TRUE(MainUntil([&] { return got.has_value(); }));
        EXPECT_FALSE(got->has_value());
        // The stale file has to go even though the save failed. Otherwise a caller that looks only
        // at the path would take the old content for the new copy.
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(TemporaryLeftBeside(path));
    }

    // A file cut short while it is read: the second piece fails, nothing is left.
    Put("MOV_0002.MOV", bytes);
    auto again = CameraRoll();
    // One item and not two, because the movie removed by the second case above is no longer
    // listed.
    ASSERT_EQ(again.size(), 1u);
    auto representation = again[0]->asset()->defaultRepresentation();
    const std::string cut = root() + "/MOV_0002.MOV";
    const std::string path = tmp_.sub("cut.MOV");
    int reads = 0;
    EXPECT_FALSE(QXPPhotoManager::copyPiecesToPath(
        [&](uint8_t* buffer, int64_t offset, size_t length, NSError* error) {
            size_t n = representation->getBytes_fromOffset_length_error(buffer, offset, length, error);
            // The cut comes after the first read has returned its 16384 bytes. The file is then
            // 1000 bytes long, so the next read, at offset 16384, starts past its end.
            if (++reads == 1) fs::resize_file(cut, 1000);
            return n;
        },
        path));
    // Proves that the copy failed on a later read and not on the first, so some data had already
    // been taken when it gave up. The exact number of reads is left open.
    EXPECT_GE(reads, 2);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(TemporaryLeftBeside(path));
}

// ---------------------------------------------------------------------------------------
// Tiles and pages over real library photos.

TEST_F(PhotoManagerLibraryTest, AThumbnailForATileThatMovedOnIsDroppedAndOneForItsOwnTagIsShown) {
    Put("IMG_0001.JPG", mpo_maker::jpeg(60, 40, 0xFF102030));
    auto source = QXPPhotoDataSource::init();
    source->setPhotoManager(manager_);
    source->setCloudPCReachability(true);
    auto photos = std::make_shared<std::vector<QXPPhotoPtr>>(CameraRoll());
    ASSERT_EQ(photos->size(), 1u);
    source->setImages(photos);

    auto stale = std::make_shared<RecordingTile>();
    // The request is for index 0. A tile whose tag differs from the index when the thumbnail
    // arrives must not be given the picture, or a reused cell would show the wrong photo.
    stale->tagValue = 12;  // the tile shows another place now
    source->thumbImageAtIndex_thumbView_forPadStyle(0, stale, false);
    auto current = std::make_shared<RecordingTile>();
    current->tagValue = 0;
    source->thumbImageAtIndex_thumbView_forPadStyle(0, current, false);
    ASSERT_TRUE(MainUntil([&] { return current->shown != nullptr; }));
    // The stale tile's request was made first, but its answer might still be on its way when the
    // current tile has its picture. Settling gives it the chance to arrive before the test claims
    // it was dropped.
    ASSERT_TRUE(Clock::settle());
    EXPECT_EQ(stale->shown, nullptr);
    EXPECT_EQ(stale->photo, (*photos)[0]);  // it was given the photo and marked
    EXPECT_EQ(current->contentMode, QXPThumbnailContentModeFill);
    // A library photo is on the device: its status icon is hidden.
    EXPECT_TRUE(current->statusHidden);
    // There is no status entry because a photo already on the device has its status icon hidden
    // instead. The video icon is hidden before the default image is put in place.
    EXPECT_EQ(current->calls, (std::vector<std::string>{"hide", "reset"}));
}

TEST_F(PhotoManagerLibraryTest, AViewerPageGetsTheThumbnailThenTheBlockGetsTheFullImageOnTheDataSourcesQueue) {
    // Below the 640-pixel bound of a library picture, so that it is decoded as it is.
    Put("IMG_0001.JPG", mpo_maker::jpeg(320, 240, 0xFF102030));
    Put("MOV_0001.MOV", RandomBytes(3000, 3));
    auto source = QXPPhotoDataSource::init();
    source->setPhotoManager(manager_);
    auto roll = CameraRoll();
    ASSERT_EQ(roll.size(), 2u);
    auto photos = std::make_shared<std::vector<QXPPhotoPtr>>(roll);
    source->setImages(photos);
    // The order of the roll is not assumed: the photo is at 0 or 1, and the video is then at the
    // other index.
    int photoIndex = (*photos)[0]->type() == QXPPhotoTypeAssetsPhoto ? 0 : 1;

    auto page = std::make_shared<RecordingPage>();
    std::mutex mutex;
    std::optional<int32_t> code;
    std::shared_ptr<NSObject> picture;
    // Starts as true, so the check below passes only if the block ran and found itself off the
    // main thread.
    bool onMain = true;
    source->imageAtIndex_photoView_usingBlock(photoIndex, page,
                                              [&](int32_t c, QXPPhotoPtr photo, std::shared_ptr<NSObject> image) {
                                                  std::lock_guard lock(mutex);
                                                  EXPECT_EQ(photo, (*photos)[static_cast<size_t>(photoIndex)]);
                                                  onMain = NSThread::isMainThread();
                                                  picture = std::move(image);
                                                  // The waiting condition looks at `code`. All the
                                                  // results are written under the one lock, so once
                                                  // `code` is seen the others are complete too.
                                                  code = c;
                                              });
    ASSERT_TRUE(MainUntil([&] {
        std::lock_guard lock(mutex);
        return code.has_value();
    }));
    std::lock_guard lock(mutex);
    // On success the code handed to the block is the index that was asked for, which lets a viewer
    // match the answer to its page.
    EXPECT_EQ(*code, photoIndex);
    EXPECT_FALSE(onMain);
    auto full = std::dynamic_pointer_cast<UIImage>(picture);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size().width, 320);
    EXPECT_EQ(full->size().height, 240);
    // Exactly one picture went to the page itself, the thumbnail. The full image came only through
    // the block.
    ASSERT_EQ(page->images.size(), 1u);
    EXPECT_TRUE(page->images[0].first);
    EXPECT_EQ(page->images[0].second, QXPViewerMediaTypePhoto);

    // The addresses to play: a library item its asset's, none out of range.
    int videoIndex = 1 - photoIndex;
    auto url = source->getMediaURLByIndex(videoIndex);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), AssetURL((*photos)[static_cast<size_t>(videoIndex)]));
    // The list has two items, so 2 is the first index past the end and -1 the first before the
    // start.
    EXPECT_FALSE(source->getMediaURLByIndex(2));
    EXPECT_FALSE(source->getMediaURLByIndex(-1));
}

// ---------------------------------------------------------------------------------------
// Rotation and deletion against the real photo store and cloud photo library.

class PhotoManagerStoreTest : public PhotoManagerLibraryTest {
protected:
    void SetUp() override {
        PhotoManagerLibraryTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function. Without this check
        // the code below would go on with a fixture that is half made.
        if (HasFatalFailure()) return;
        Put("IMG_0001.JPG", mpo_maker::jpeg(40, 30, 0xFF102030));
        Put("MOV_0001.MOV", RandomBytes(3000, 4));
        for (const auto& photo : CameraRoll()) {
            (photo->type() == QXPPhotoTypeAssetsPhoto ? libraryPhoto_ : libraryVideo_) = photo;
        }
        ASSERT_TRUE(libraryPhoto_ && libraryVideo_);
        store_ = QXPDatabaseManager::create();
        QXPCloudPhotoLinks links;
        links.databasePath = tmp_.sub("PhotoData.db");
        library_ = QXPCloudPhotoManager2::create(links);
        // These functions stand in for the media server. 0 means the server did it and any other
        // value that it refused; the ids in `refused_` get 5 for a rotation and 7 for a deletion.
        QXPCloudPhotoManager2::MediaServerCommands commands;
        commands.rotateImage = [this](const std::string&, const std::string& id, int orientation, const std::string&) {
            std::lock_guard lock(mutex_);
            // Recorded before the answer is chosen, so refused requests are counted too.
            rotations_.emplace_back(id, orientation);
            return refused_.count(id) ? 5 : 0;
        };
        commands.deleteMedia = [this](const std::string&, const std::string& id) {
            std::lock_guard lock(mutex_);
            deletions_.push_back(id);
            return refused_.count(id) ? 7 : 0;
        };
        // Set before the manager is given the library, so no request can go out without them. They
        // capture `this`, so the library must not use them after the fixture is gone.
        library_->setMediaServerCommands(commands);
        manager_->setDatabaseManager(store_);
        manager_->setCloudPhotoManager2(library_);
    }
    // The manager is made to let go of the library and the store first. Otherwise the resets below
    // would only drop the fixture's own references, and both objects would live on until the
    // manager went.
    void TearDown() override {
        manager_->setCloudPhotoManager2(nullptr);
        manager_->setDatabaseManager(nullptr);
        library_.reset();
        store_.reset();
        PhotoManagerLibraryTest::TearDown();
    }

    QXPPhotoPtr libraryPhoto_, libraryVideo_;
    std::shared_ptr<QXPDatabaseManager> store_;
    std::shared_ptr<QXPCloudPhotoManager2> library_;
    std::mutex mutex_;
    std::set<std::string> refused_;
    std::vector<std::pair<std::string, int>> rotations_;
    std::vector<std::string> deletions_;
};

TEST_F(PhotoManagerStoreTest, ARotationGoesToTheCloudForCloudPhotosAndIsKeptOnlyWhenTheCloudTookIt) {
    refused_ = {"refused"};
    auto taken = CloudPhoto("taken");
    auto refused = CloudPhoto("refused");
    refused->qxPhoto()->orientation = 1u;
    EXPECT_TRUE(manager_->saveRotation_toPhoto(3, taken));
    // The record takes the new code only because the command returned 0. The refused photo starts
    // at 1 and must still be at 1 after it was asked to change to 2.
    EXPECT_EQ(taken->qxPhoto()->orientation, std::optional<uint32_t>(3u));
    EXPECT_FALSE(manager_->saveRotation_toPhoto(2, refused));
    EXPECT_EQ(refused->qxPhoto()->orientation, std::optional<uint32_t>(1u));
    EXPECT_EQ(rotations_.size(), 2u);

    // A library photo's code goes to the photo store; a library video is refused without
    // asking anybody; no photo at all too.
    EXPECT_TRUE(manager_->saveRotation_toPhoto(3, libraryPhoto_));
    EXPECT_EQ(store_->getPhotoRotation(*libraryPhoto_), 3);
    EXPECT_FALSE(manager_->saveRotation_toPhoto(1, libraryVideo_));
    // A photo with no stored rotation reads as 0, so this shows that the refused call wrote
    // nothing.
    EXPECT_EQ(store_->getPhotoRotation(*libraryVideo_), 0);
    EXPECT_FALSE(manager_->saveRotation_toPhoto(1, nullptr));
    // Still the two requests from the cloud photos: neither the library items nor the null photo
    // reached the media server.
    EXPECT_EQ(rotations_.size(), 2u);
}

TEST_F(PhotoManagerStoreTest, DeletingCloudPhotosStopsAtTheFirstFailureAndSaysThatOneFailed) {
    struct Case {
        const char* what;
        std::set<std::string> refused;
        // How many were deleted before the stop. With "b" refused, "a" is deleted, "b" is asked
        // and fails, and "c" is never asked: 1 deleted, 2 asked.
        int32_t deleted;
        bool failed;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        {"all deleted", {}, 3, false, {"a", "b", "c"}},
        {"the second refused", {"b"}, 1, true, {"a", "b"}},
        {"the first refused", {"a"}, 0, true, {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(mutex_);
            refused_ = c.refused;
            deletions_.clear();
        }
        std::vector<QXPPhotoPtr> photos = {CloudPhoto("a"), CloudPhoto("b"), CloudPhoto("c", "MP4")};
        std::vector<int32_t> counts;
        // True means that one failed, the opposite sense of `deletePhoto_completion`, where true
        // means deleted.
        bool failed = manager_->deletePhotos_completion_failed(photos, [&](int32_t n) { counts.push_back(n); });
        EXPECT_EQ(failed, c.failed);
        // The block runs once for the whole list, with the total, and has already run when the
        // method returns: nothing is waited for here.
        EXPECT_EQ(counts, std::vector<int32_t>{c.deleted});
        std::lock_guard lock(mutex_);
        EXPECT_EQ(deletions_, c.asked);
    }
    // An empty list and a library photo first: nothing asked, no block.
    std::vector<int32_t> counts;
    EXPECT_FALSE(manager_->deletePhotos_completion_failed({}, [&](int32_t n) { counts.push_back(n); }));
    // The library photo at the front keeps the cloud photo behind it from being asked for as well.
    // False with no call of the block thus means that nothing was done, not that all were deleted.
    EXPECT_FALSE(manager_->deletePhotos_completion_failed({libraryPhoto_, CloudPhoto("a")},
                                                          [&](int32_t n) { counts.push_back(n); }));
    EXPECT_TRUE(counts.empty());

    // One photo: the block's 1 or 0 is the result.
    {
        std::lock_guard lock(mutex_);
        refused_ = {"x"};
    }
    std::vector<int32_t> single;
    EXPECT_TRUE(manager_->deletePhoto_completion(CloudPhoto("y"), [&](int32_t n) { single.push_back(n); }));
    EXPECT_FALSE(manager_->deletePhoto_completion(CloudPhoto("x"), [&](int32_t n) { single.push_back(n); }));
    EXPECT_EQ(single, (std::vector<int32_t>{1, 0}));
}

TEST_F(PhotoManagerStoreTest, KeepingOfflineServesOnlyCloudItemsAndCancelLeavesAPhotoOnTheDevice) {
    // The answer is true although there is nothing to fetch, and the status must stay as it was
    // instead of falling back to waiting.
    EXPECT_TRUE(manager_->makeAvailableOfflineForPhoto_setHighPriority(libraryPhoto_, true));
    EXPECT_EQ(libraryPhoto_->downloadStatus(), QXPDownloadStatusDownloaded);

    auto cloud = CloudPhoto("k");
    // Asking only queues the photo: right after the call its status is waiting. The list form
    // below does the same, there without high priority.
    EXPECT_TRUE(manager_->makeAvailableOfflineForPhoto_setHighPriority(cloud, true));
    EXPECT_EQ(cloud->downloadStatus(), QXPDownloadStatusWaiting);
    auto second = CloudPhoto("l");
    EXPECT_TRUE(manager_->makeAvailableOfflineForPhotos_setHighPriority({second}, false));
    EXPECT_EQ(second->downloadStatus(), QXPDownloadStatusWaiting);

    auto kept = CloudPhoto("m");
    kept->setDownloadStatus(QXPDownloadStatusDownloaded);
    // Cancelling must not touch a finished download, or the photo would look as if it had to be
    // fetched again. Only the waiting one below goes back to none.
    manager_->cancelDownloadPhoto(kept);
    EXPECT_EQ(kept->downloadStatus(), QXPDownloadStatusDownloaded);
    manager_->cancelDownloadPhoto(cloud);
    EXPECT_EQ(cloud->downloadStatus(), QXPDownloadStatusNone);
}

// ---------------------------------------------------------------------------------------
// The download-status readings.

TEST(PhotoDownloadStatus, EachReadingHasItsOwnTableForTheDownloadRecordsStatus) {
    struct Case {
        int record;
        int32_t downloaded, photo, tile;
    };
    // record: 0 downloading, 1 done, 2 paused, 3 waiting, 4 cancelled, 5 failed, -1 none.
    const std::vector<Case> cases = {
        {0, 2, 2, 2}, {1, 3, 3, 3}, {2, 2, 1, 1}, {3, 1, 1, 1}, {4, 0, 0, 0}, {5, 1, 2, 2}, {-1, 0, 0, 0}, {9, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(QXPPhotoManager::downloadedPhotoStatusForRecordStatus(c.record), c.downloaded);
        EXPECT_EQ(QXPPhotoManager::photoDownloadStatusForRecordStatus(c.record), c.photo);
        EXPECT_EQ(QXPPhotoDataSource::tileDownloadStatusForRecordStatus(c.record), c.tile);
    }
}

// ---------------------------------------------------------------------------------------
// The data source's lists.

struct Months {
    QXPPhotoDataSource::GroupMap groups = std::make_shared<std::map<std::string, QXPPhotoDataSource::PhotoList>>();
    // A copy of each month's list, holding the same records. The expected order can be built from
    // it without going through the lists that the data source was given.
    std::map<std::string, std::vector<QXPPhotoPtr>> photos;
    void Add(const std::string& month, int count) {
        auto list = std::make_shared<std::vector<QXPPhotoPtr>>();
        for (int i = 0; i < count; ++i) list->push_back(CloudPhoto(month + "-" + std::to_string(i)));
        (*groups)[month] = list;
        photos[month] = *list;
    }
};

TEST(PhotoDataSource, MonthSectionsRunNewestFirstAndTheFlatListOldestFirstWithMatchingIndexes) {
    Months m;
    m.Add("201312", 2);
    m.Add("201311", 3);
    m.Add("201310", 4);
    auto source = QXPPhotoDataSource::init();
    source->setGroupImages(m.groups);
    // The map sorts its keys upwards, so the source has to turn them round for the sections.
    EXPECT_EQ(source->months(), (std::vector<std::string>{"201312", "201311", "201310"}));

    auto flat = source->getAllPhotosOfMonthGroupAtIndex();
    std::vector<QXPPhotoPtr> expected;
    for (const char* month : {"201310", "201311", "201312"})
        expected.insert(expected.end(), m.photos[month].begin(), m.photos[month].end());
    EXPECT_EQ(*flat, expected);

    struct Place {
        int32_t row, section, index;
    };
    // The flat list puts 201310 at 0 to 3, 201311 at 4 to 6 and 201312 at 7 to 8. Row 1 of section
    // 0 (201312) comes after the 4 + 3 photos of the older months, so its index is 4 + 3 + 1 = 8.
    // Row 2 of section 1 is 4 + 2 = 6.
    for (const auto& p : std::vector<Place>{{1, 0, 8}, {0, 2, 0}, {2, 1, 6}, {0, 0, 7}, {3, 2, 3}}) {
        SCOPED_TRACE(std::to_string(p.row) + "," + std::to_string(p.section));
        EXPECT_EQ(source->getPhotoLibraryIndex_atSection(p.row, p.section), p.index);
        EXPECT_EQ((*flat)[static_cast<size_t>(p.index)],
                  m.photos[source->months()[static_cast<size_t>(p.section)]][static_cast<size_t>(p.row)]);
    }
    // A section that is none of the months counts every group; no months: the row.
    EXPECT_EQ(source->getPhotoLibraryIndex_atSection(1, 7), 10);
    EXPECT_EQ(QXPPhotoDataSource::init()->getPhotoLibraryIndex_atSection(4, 0), 4);

    // A section's tile makes that month the current list.
    auto tile = std::make_shared<RecordingTile>();
    tile->tagValue = -1;  // no thumbnail answer is taken
    // Row 99 is far past the three photos of section 1, yet the call must cope with it and still
    // switch the current list to that month.
    source->thumbImageAtIndex_atIndex_atSection(tile, 99, 1);
    EXPECT_EQ(source->photoAtIndex(0), m.photos["201311"][0]);
    EXPECT_EQ(source->numberOfPhotos(), 3);
    // Reading a photo by section also switches the current list, so the count goes from 3 to the 2
    // of that month. Code that uses the current list must allow for this side effect.
    EXPECT_EQ(source->getPhotoOfMonthGroupAtIndex_atSection(1, 0), m.photos["201312"][1]);
    EXPECT_EQ(source->numberOfPhotos(), 2);
}

TEST(PhotoDataSource, AnAbsentListKeepsTheCurrentOneButZeroesTheCountAndCopiesHaveTheirOwnContainers) {
    auto source = QXPPhotoDataSource::init();
    EXPECT_EQ(source->numberOfPhotos(), 0);
    source->setCounts(12);
    EXPECT_EQ(source->numberOfPhotos(), 12);  // no list: the count stands in

    // Two separate records share the id "a", so that the removal below has a duplicate to deal
    // with.
    auto list = std::make_shared<std::vector<QXPPhotoPtr>>(
        std::vector<QXPPhotoPtr>{CloudPhoto("a"), CloudPhoto("b"), CloudPhoto("a")});
    source->setImages(list);
    EXPECT_EQ(source->images(), list);  // the same list object
    source->setImages(nullptr);
    EXPECT_EQ(source->counts(), 0);
    // The count is now 0, but the old list is still held, and a list wins over the count.
    EXPECT_EQ(source->numberOfPhotos(), 3);
    EXPECT_EQ(source->photoAtIndex(3), nullptr);
    EXPECT_EQ(source->photoAtIndex(-1), nullptr);
    EXPECT_EQ(source->getPhotoByObjectId("b"), (*list)[1]);
    EXPECT_EQ(source->getPhotoByObjectId("z"), nullptr);

    auto copy = source->copy();
    EXPECT_NE(copy->images(), list);
    EXPECT_EQ(*copy->images(), *list);  // the records are shared
    EXPECT_EQ(copy->dataSourceQueue(), source->dataSourceQueue());

    // Removal changes the list shared with the setter, not the copy's.
    source->removeThumbsByPhoto(CloudPhoto("a"));
    EXPECT_EQ(list->size(), 1u);
    // Index 5 is outside the list of one and must change nothing; the next call then removes the
    // last photo.
    source->removeThumbsAtIndex(5);
    source->removeThumbsAtIndex(0);
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(copy->images()->size(), 3u);
}

TEST(PhotoDataSource, TileMarkingFollowsTheDownloadStateTheCloudPcAndTheBadge) {
    struct Case {
        const char* what;
        std::string format;
        int32_t status;
        bool reachable;
        // The marking can change the photo itself: a download under way (2) becomes 4 when the PC
        // is away. The expected "status 4" shows that the change is made before the tile is told.
        int32_t statusAfter;
        bool iconHidden;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"downloaded photo, PC away", "JPG", 3, false, 3, true, {"hide"}},
        {"downloading photo, PC away", "JPG", 2, false, 4, false, {"status 4", "hide"}},
        {"waiting photo, PC there", "JPG", 1, true, 1, false, {"status 1", "hide"}},
        {"video", "MP4", 0, true, 0, false, {"status 0", "video"}},
        {"multi-picture photo", "MPO", 3, true, 3, true, {"mpo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new source for each case, so the reachability of one case can't carry over into the
        // next.
        auto source = QXPPhotoDataSource::init();
        source->setCloudPCReachability(c.reachable);
        auto photo = CloudPhoto("p", c.format);
        photo->setDownloadStatus(c.status);
        auto tile = std::make_shared<RecordingTile>();
        source->checkThumbStates_thumbView(photo, tile);
        EXPECT_EQ(tile->alpha, 1.0);
        EXPECT_TRUE(tile->statusEnabled);
        EXPECT_EQ(photo->downloadStatus(), c.statusAfter);
        // Only the downloaded photos (3) have the icon hidden, and those are also the cases
        // without a status entry. The PC being away makes no difference to them.
        EXPECT_EQ(tile->statusHidden, c.iconHidden);
        EXPECT_EQ(tile->calls, c.calls);
    }
}

TEST(PhotoDataSource, ATabletTileLaysOutPortraitsLandscapesAndPanoramas) {
    struct Case {
        int width, height;
        bool pad;
        int32_t style, mode;
    };
    // On the tablet the first row is 3000 / 900, about 3.3 times as wide as high, and is fitted;
    // 3000 / 1200 = 2.5 still fills. A square counts as landscape. The tall 900 x 3000 has the
    // same proportions as the first row but fills. Off the tablet the same wide picture fills too,
    // and the style keeps the tile's starting value of 0.
    const std::vector<Case> cases = {
        {3000, 900, true, QXPThumbnailLayoutStyleLandscape, QXPThumbnailContentModeFit},
        {3000, 1200, true, QXPThumbnailLayoutStyleLandscape, QXPThumbnailContentModeFill},
        {1000, 1000, true, QXPThumbnailLayoutStyleLandscape, QXPThumbnailContentModeFill},
        {900, 3000, true, QXPThumbnailLayoutStylePortrait, QXPThumbnailContentModeFill},
        {3000, 900, false, 0, QXPThumbnailContentModeFill},
    };
    auto source = QXPPhotoDataSource::init();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.pad ? " pad" : ""));
        // Small bitmaps of the same proportions stand for the large ones.
        auto image = Bitmap(c.width / 100, c.height / 100);
        ASSERT_TRUE(image);
        auto tile = std::make_shared<RecordingTile>();
        source->setThumbnailView_photo_setImage_forIpad(tile, CloudPhoto("p"), image, c.pad);
        EXPECT_EQ(tile->layoutStyle, c.style);
        EXPECT_EQ(tile->contentMode, c.mode);
        ASSERT_TRUE(tile->shown);
        // Compares the underlying bitmap and not the UIImage pointer: the tile may get another
        // wrapper, but the picture must not have been redrawn.
        EXPECT_EQ(tile->shown->CGImage(), image->CGImage());
    }
}

}  // namespace
