// The list screens' shared services without a list: the album search, the slideshow
// start, the now-playing viewer and the camera's saves into a real camera-roll folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assets/ALAssetsLibrary.h"
#include "base/QXPAppStatus.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "media/UIImagePickerController.h"
#include "output/QXPChromecastManager.h"
#include "output/QXPSlideshowManager.h"
#include "screens/QXPCameraCapture.h"
#include "screens/QXPListCastButtons.h"
#include "screens/QXPListSearch.h"
#include "screens/QXPListSlideshow.h"
#include "screens/QXPPhotoListViewController.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "screens/QXPPhotrailEnabler.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDManager.h"
#include "photos/QXPNotifications.h"
#include "photos/QXPPhotoHandler.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "ui/QXListWidgets.h"
#include "uikit/UIKit.h"
#include "uikit_testing/UITestHarness.h"

namespace {

// Upper bound of 20 seconds, given to every Eventually call below. PumpUntil has a limit of its
// own.
constexpr std::chrono::milliseconds kListServicesWait{20000};

// The thumbnail id is built from the collection id, so collection "1" gives "thumb-1", a key the
// tests can ask for without holding the album. With date 0 or less, dateAndTime is left unset.
QXPAlbumPtr ServiceAlbum(const std::string& name, const std::string& collection, double date = 0) {
    auto album = std::make_shared<QXPAlbum>();
    album->albumName = name;
    album->collectionID = collection;
    album->albumThumbnailObjectId = "thumb-" + collection;
    album->albumType = QXPAlbumTypeCloud;
    if (date > 0) album->dateAndTime = NSDate::dateWithTimeIntervalSince1970(date);
    return album;
}

// Turns albums into names so that one comparison checks membership, order and duplicates at once,
// and a failure prints readable text. Every entry must be non-null.
std::vector<std::string> Names(const std::vector<QXPAlbumPtr>& albums) {
    std::vector<std::string> names;
    for (const auto& a : albums) names.push_back(a->albumName);
    return names;
}

// ----- search -------------------------------------------------------------------------

TEST(ListSearch, MatchesIgnoringCaseOnlyEachAlbumOnceInOrder) {
    // Kept in a variable because the same object goes into the search twice, as the first and
    // fifth album. "bea" must still list "Beach 2013" once.
    auto beach = ServiceAlbum("Beach 2013", "1");
    auto search = QXPListSearch::create();
    search->beginWithAlbums({beach, ServiceAlbum("Sea Beasts", "2"), ServiceAlbum("Béarn", "3"), ServiceAlbum("Mountains", "4"),
                             beach, ServiceAlbum("BÉARN again", "5"), ServiceAlbum("\xF0\x9F\x8E\x89 Party", "6"),
                             ServiceAlbum("Ωmega", "7")});
    // The found list is the complete expected result in album order, so one match too many fails
    // as well as one missing.
    struct Case {
        std::string text;
        std::vector<std::string> found;
    };
    // The cases share one search object and run in this order, so each also shows that the results
    // before it are gone. The empty text, for instance, follows a case with two hits and must
    // leave none. "2013 " finds nothing because "Beach 2013" ends right after the digit 3.
    const std::vector<Case> cases = {
        {"bea", {"Beach 2013", "Sea Beasts"}},      // the accent counts: Béarn is not found
        {"BEASTS", {"Sea Beasts"}},                 // a new text replaces the results
        {"béa", {"Béarn", "BÉARN again"}},          // accented letters still fold their case
        {"", {}},                                   // an empty text finds nothing
        {"2013 ", {}},                              // a literal match: the trailing space counts
        {"\xF0\x9F\x8E\x89 p", {"\xF0\x9F\x8E\x89 Party"}},  // an emoji matches itself, the letters after it fold
        {"\xF0\x9F\x8E\x8A", {}},                       // the emoji beside it does not
        {"ωMEGA", {"Ωmega"}},                       // a Greek case pair
    };
    for (const auto& c : cases) {
        search->filterContentForSearchText_scope(c.text, "All");
        EXPECT_EQ(Names(search->searchResults()), c.found) << "text \"" << c.text << "\"";
    }
}

// Filtering without beginWithAlbums must be harmless: the count stays 0, the filter call does not
// switch searching on, and an index past the end gives null instead of reading outside the
// results.
TEST(ListSearch, NoSearchNoResults) {
    auto search = QXPListSearch::create();
    search->filterContentForSearchText_scope("bea");
    EXPECT_EQ(search->searchResultCount(), 0u);
    EXPECT_FALSE(search->isSearching());
    EXPECT_EQ(search->searchResultAtIndex(0), nullptr);
}

// A thumbnail source whose answers the test controls; it may hold the pass at its first
// question until the test lets it go.
class GatedThumbnails : public QXPSearchThumbnailSource {
public:
    // Marks the pass as arrived before it waits, so a test can tell that the pass is held here.
    // Only albums named "cached" get an image; null for the others is what makes the pass ask
    // through cachedThumbnailForAlbum.
    UIImagePtr getCachedThumbnailForAlbum(const QXPAlbumPtr& album) override {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        cv_.notify_all();
        // The wait gives up the mutex while it sleeps, which lets entered() and open() take it
        // from the test's thread. With the gate open from the start it returns at once.
        cv_.wait(lock, [this] { return open_; });
        return album->albumName == "cached" ? image_ : nullptr;
    }
    // Only records the request. No image is ever delivered for it, so the thumbnails a search
    // holds come from getCachedThumbnailForAlbum alone.
    void cachedThumbnailForAlbum(const QXPAlbumPtr& album) override {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.push_back(album->albumName);
    }
    // The flag changes under the mutex the waiting side checks it with, so the wake-up cannot slip
    // between that check and the sleep.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool entered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }
    // Hands out a copy made under the lock, so the caller can compare it while the pass might
    // still be adding names.
    std::vector<std::string> asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }
    // A test may set this directly only before it hands the source to a pass. After that the
    // change has to go through open(), which takes the lock and wakes the waiting thread.
    bool open_ = true;
    // The single image handed out for each "cached" album. It is set at construction and not
    // changed later, so the test may compare it with what the search stored.
    UIImagePtr image_ = UIImage::imageWithCGImage(CGImageCreateFilled(4, 4, 0xff336699));

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    std::vector<std::string> asked_;
};

// One album has its thumbnail at hand and one does not. The first must end up in the search's
// dictionary under its thumbnail object id, the second must be requested from the source exactly
// once.
TEST(ListSearch, ThumbnailPassKeepsCachedOnesAndAsksForTheRest) {
    auto search = QXPListSearch::create();
    auto cached = ServiceAlbum("cached", "1");
    search->beginWithAlbums({cached, ServiceAlbum("missing", "2")});
    auto source = std::make_shared<GatedThumbnails>();
    // Atomic so that the completion may run on a thread other than the one polling it.
    std::atomic<bool> done{false};
    search->refreshAlbumThumbnailForSearchPage(source, [&] { done = true; });
    ASSERT_TRUE(zqe_test::Eventually([&] { return done.load(); }, kListServicesWait));
    EXPECT_EQ(search->thumbnailForObjectId(cached->albumThumbnailObjectId), source->image_);
    EXPECT_EQ(source->asked(), std::vector<std::string>{"missing"});
    // Ending the search drops the dictionary and leaves search mode together; both are checked
    // because later code could reset one without the other.
    search->freeSearchTempData();
    EXPECT_FALSE(search->hasThumbnailDictionary());
    EXPECT_FALSE(search->isSearching());
}

// Both albums are named "cached", so the pass has an image for each of them. An empty dictionary
// at the end then means the results were thrown away, not that there was nothing to store.
TEST(ListSearch, EndingTheSearchDuringThePassLeavesNoThumbnails) {
    auto search = QXPListSearch::create();
    search->beginWithAlbums({ServiceAlbum("cached", "1"), ServiceAlbum("cached", "2")});
    auto source = std::make_shared<GatedThumbnails>();
    // The gate is closed before the pass starts; closing it later could let the first question
    // through.
    source->open_ = false;
    std::atomic<bool> done{false};
    search->refreshAlbumThumbnailForSearchPage(source, [&] { done = true; });
    // Waits until the pass is inside its first question. Without this the search might end before
    // the pass had begun, and the overlap would go untested.
    ASSERT_TRUE(zqe_test::Eventually([&] { return source->entered(); }, kListServicesWait));
    search->freeSearchTempData();  // the search ends while the pass waits for a thumbnail
    // Must come before the wait for done: the pass is blocked in the source and cannot complete
    // until the gate opens.
    source->open();
    ASSERT_TRUE(zqe_test::Eventually([&] { return done.load(); }, kListServicesWait));
    // Checked only after the pass has reported its end, when it has had its chance to write. A
    // late thumbnail must not bring the freed dictionary back.
    EXPECT_FALSE(search->hasThumbnailDictionary());
    EXPECT_EQ(search->thumbnailForObjectId("thumb-1"), nullptr);
}

// ----- slideshow start ----------------------------------------------------------------

QXPPhotoPtr Item(int32_t type, const std::string& id, const std::string& format = "JPG") {
    // The id doubles as the title, so played lists can be compared as short id strings. In the
    // lists below type 4 is used for the video and types 3 and 1 for stills.
    auto photo = std::make_shared<QXPPhoto>();
    photo->setType(type);
    photo->setObjectID(id);
    photo->setTitle(id);
    photo->setFileFormat(format);
    return photo;
}

// The start index is a position in the list that will be played, not in the screen's list.
// Selecting only item 2 plays all five from 2, while selecting only the video at 1 plays a list of
// one from 0.
TEST(ListSlideshow, StartFromTheSelection) {
    // The list: still, video, still, multi-picture still, still.
    auto list = QXPPhotoDataSource::init();
    std::vector<QXPPhotoPtr> items = {Item(3, "a"), Item(4, "v", "MOV"), Item(3, "b"), Item(3, "m", "MPO"), Item(1, "c")};
    // Gives each photo the position it has in the list, as a tap on its tile would record it.
    for (size_t i = 0; i < items.size(); ++i) items[i]->setThumbnailIndex(static_cast<int32_t>(i));
    // The vector is copied but the photo objects are shared, so a photo picked from items is the
    // same object the list holds.
    list->setImages(std::make_shared<std::vector<QXPPhotoPtr>>(items));
    struct Case {
        const char* what;
        std::vector<int> selected;
        std::vector<std::string> played;
        int32_t start;
        bool replay;
    };
    // Selection {4, 1, 0} plays c, v, a in the order of selection and starts at 2, the last one
    // chosen; its two stills allow replay. Selection {0, 1} starts at 1 by the same rule, but with
    // a single still beside the video it does not replay.
    const std::vector<Case> cases = {
        {"one still photo: the whole list from it", {2}, {"a", "v", "b", "m", "c"}, 2, true},
        {"one video: only it, no replay", {1}, {"v"}, 0, false},
        {"one multi-picture photo: only it, no replay", {3}, {"m"}, 0, false},
        {"two stills and a video: in selection order from the last", {4, 1, 0}, {"c", "v", "a"}, 2, true},
        {"one still and a video: no replay", {0, 1}, {"a", "v"}, 1, false},
    };
    for (const auto& c : cases) {
        std::vector<QXPPhotoPtr> selected;
        for (int i : c.selected) selected.push_back(items[static_cast<size_t>(i)]);
        auto start = QXPListSlideshow::startForSelection(selected, list);
        // Fatal on purpose, as the next lines read through start.
        ASSERT_TRUE(start) << c.what;
        std::vector<std::string> played;
        for (const auto& p : *start->dataSource->images()) played.push_back(p->objectID());
        EXPECT_EQ(played, c.played) << c.what;
        EXPECT_EQ(start->dataSource->counts(), static_cast<int32_t>(c.played.size())) << c.what;
        EXPECT_EQ(start->startIndex, c.start) << c.what;
        EXPECT_EQ(start->replay, c.replay) << c.what;
    }
    // An empty selection gives no start at all, so a caller has to test the result before using
    // it.
    EXPECT_FALSE(QXPListSlideshow::startForSelection({}, list));
    // The whole-list slideshow plays a copy: the screen's own list is left alone.
    auto start = QXPListSlideshow::startForSelection({items[2]}, list);
    // Compares the two list pointers, not their contents, which are equal here. A shared list
    // would let changes on one side show up on the other.
    EXPECT_NE(start->dataSource->images(), list->images());
}

// The recorded index 7 lies outside a list of three, so it cannot be used as it stands. The start
// has to come from where the photo really is, position 1.
TEST(ListSlideshow, AStaleTileIndexStillStartsAtThePhoto) {
    auto list = QXPPhotoDataSource::init();
    std::vector<QXPPhotoPtr> items = {Item(3, "a"), Item(3, "b"), Item(3, "c")};
    list->setImages(std::make_shared<std::vector<QXPPhotoPtr>>(items));
    items[1]->setThumbnailIndex(7);  // tapped in a longer list before it reloaded
    auto start = QXPListSlideshow::startForSelection({items[1]}, list);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->startIndex, 1);
}

// With the flag true, dated albums run from oldest to newest and equal dates go by name backwards.
// York and Bay share day 5, so York comes first, then Zoo at day 10 and Alps at day 20.
TEST(ListSlideshow, AlbumOrder) {
    const double day = 86400;
    auto older = ServiceAlbum("Zoo", "1", 10 * day), newer = ServiceAlbum("Alps", "2", 20 * day);
    auto sameA = ServiceAlbum("Bay", "3", 5 * day), sameZ = ServiceAlbum("York", "4", 5 * day);
    EXPECT_EQ(Names(QXPListSlideshow::sortAlbumsForSlideshow({newer, older, sameA, sameZ}, true)),
              (std::vector<std::string>{"York", "Bay", "Zoo", "Alps"}));
    // These two albums carry no date and are passed in the opposite order to the expected one, so
    // a sort that left its input alone would fail.
    EXPECT_EQ(Names(QXPListSlideshow::sortAlbumsForSlideshow({ServiceAlbum("Camera Roll", "5"), ServiceAlbum("Photo Library", "6")},
                                                             false)),
              (std::vector<std::string>{"Photo Library", "Camera Roll"}));
}

// Statuses 0 and 1 refuse the cloud and photo library types tried with them, while 2 and 3 let
// them through. The device and photrail types pass even at status 0.
TEST(ListSlideshow, NetworkNeededOnlyForCloudLists) {
    QXPAppStatus::reset();
    struct Case {
        int32_t network, albumType;
        bool allowed;
    };
    for (const Case& c : std::vector<Case>{{0, QXPAlbumTypeCloud, false},
                                           {1, QXPAlbumTypePhotoLibrary, false},
                                           {2, QXPAlbumTypePhotoLibrary, true},
                                           {3, QXPAlbumTypeCloud, true},
                                           {0, QXPAlbumTypeALAssetsAll, true},
                                           {0, QXPAlbumTypePhotrail, true}}) {
        // The status is global to the process, which is why the test resets it both before and
        // after the table.
        QXPAppStatus::setNetworkStatus(c.network);
        EXPECT_EQ(QXPListSlideshow::networkAllowsSlideshowOfAlbumType(c.albumType), c.allowed)
            << c.network << "/" << c.albumType;
    }
    QXPAppStatus::reset();
}

// ----- screens: now playing and the camera --------------------------------------------

// A screen that presents the camera and is its picker's delegate.
class PickerScreen : public UIViewController, public UIImagePickerControllerDelegate {};

// Fixture for tests that need a window, an alert or a photo library. Home, temporary folder,
// library root and index all lie under one temporary directory, so saves go to real files there
// and each test starts empty.
class ListScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        // Follows the change of home directory, so the defaults are reset once the sandbox points
        // at this test's own folder.
        NSUserDefaults::resetStandardUserDefaults();
        QXPAppStatus::reset();
        QXAlertView::resetClassStateForTesting();
        // Only the library root is made, not the "Camera Roll" folder inside it. The first save
        // has to create that folder, and the failing-save test uses the free name to put a plain
        // file there.
        std::filesystem::create_directories(tmp_.sub("Pictures"));
        std::filesystem::create_directories(tmp_.sub("index"));
        ALAssetsLibrarySettings settings;
        settings.libraryRoot = tmp_.sub("Pictures");
        settings.indexPath = tmp_.sub("index") + "/assets-index.sqlite";
        ALAssetsLibrary_SetSettings(settings);
        harness_ = std::make_unique<UITestHarness>(UIUserInterfaceIdiomPhone, CGSizeMake(320, 480));
        window_ = harness_->makeWindow();
    }
    void TearDown() override {
        // Lets go of the shown screens before the queue is drained, so that work they still post
        // is run here. The check covers a set-up that stopped before the window existed.
        if (window_) window_->setRootViewController(nullptr);
        // Repeats until a drain finds nothing more to run. Blocks left on the main queue would
        // otherwise run in the middle of the next test.
        zqe_test::Eventually([] { return Dispatch_DrainMainQueue() == 0; }, kListServicesWait,
                             std::chrono::milliseconds(20));
        // Removes the forced camera answer some tests set, since it would outlast the fixture.
        UIImagePickerController::setCameraDeviceAvailableForTesting(std::nullopt);
        QXAlertView::resetClassStateForTesting();
        window_.reset();
        harness_.reset();
        // Library settings, defaults and sandbox paths are process-wide. They are put back because
        // the directories they name belong to this test alone.
        ALAssetsLibrary_SetSettings({});
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }
    // Runs the toolkit while it waits. Alerts and presented screens need that to appear or go
    // away, so a plain polling wait would not do for them.
    bool PumpUntil(const std::function<bool()>& done) { return harness_->pumpToolkitUntil(done, 20); }
    // Lists the names saved so far in no particular order. With the error code passed, a folder
    // that is missing or is not a directory gives an empty list instead of an exception.
    std::vector<std::string> CameraRoll() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(tmp_.sub("Pictures") + "/Camera Roll", ec))
            names.push_back(e.path().filename().string());
        return names;
    }
    // No value means that no alert is visible, while an empty string means a visible alert without
    // a message. Callers can therefore use has_value() to ask whether an alert is up.
    std::optional<std::string> ShownAlertMessage() {
        auto alert = QXAlertView::currentAlertView();
        if (!alert || !alert->isVisible()) return std::nullopt;
        return alert->message().value_or("");
    }

    // Declared first and so destroyed last, after the harness and the window that may still use
    // files below it.
    zqe_test::TempDir tmp_{"list_services"};
    std::unique_ptr<UITestHarness> harness_;
    UIWindowPtr window_;
};

// Uses its own slideshow and cast managers, not the shared instances, so no playlist from another
// test can leak in. Video and slideshow statuses open the matching viewer; photo and idle both
// open the photo viewer.
TEST_F(ListScreenTest, NowPlayingReopensByTheCastStatus) {
    auto slideshow = QXPSlideshowManager::init();
    auto cast = QXPChromecastManager::create(nullptr, slideshow);
    auto playlist = std::make_shared<std::vector<QXPPhotoPtr>>(
        std::vector<QXPPhotoPtr>{Item(3, "a"), Item(4, "v", "MOV"), Item(3, "b")});
    slideshow->setPlaylist(playlist);
    // Index 1 and not 0, so a viewer that ignored the slideshow's position and began at the first
    // photo would be caught.
    slideshow->setIndex(1);
    struct Case {
        int castStatus;
        int32_t viewerStatus;
    };
    for (const Case& c : std::vector<Case>{{CastStatusPlayVideo, QXPPhotoViewerViewController::StatusVideo},
                                           {CastStatusPlaySlideShow, QXPPhotoViewerViewController::StatusSlideshow},
                                           {CastStatusPlayPhoto, QXPPhotoViewerViewController::StatusPhoto},
                                           {CastStatusIdle, QXPPhotoViewerViewController::StatusPhoto}}) {
        cast->setCastStatus(c.castStatus);
        // The application's play type says nothing plays: the cast manager decides.
        QXPAppStatus::setCurrentPlayType(0);
        auto viewer = QXPListCastButtons::nowPlayingViewer(nullptr, cast, slideshow);
        EXPECT_EQ(viewer->currentStatus(), c.viewerStatus) << c.castStatus;
        EXPECT_EQ(viewer->currentIndex(), 1) << c.castStatus;
        EXPECT_TRUE(viewer->isReplay());
        // The count shows that the copy is complete; the next check shows that it is a separate
        // list.
        ASSERT_EQ(viewer->dataSource()->counts(), 3);
        EXPECT_NE(viewer->dataSource()->images(), playlist) << "the viewer plays a copy of the playlist";
    }
    cast->setCastStatus(CastStatusIdle);
}

// With an empty device list the sheet still has this device at entry 0, carrying the destructive
// mark, and a cancel entry that is found through its own index.
TEST_F(ListScreenTest, CastSheetOffersThisDeviceFirstWithNothingChosen) {
    auto cast = QXPChromecastManager::create(nullptr, QXPSlideshowManager::init());
    auto root = std::make_shared<UIViewController>();
    window_->setRootViewController(root);
    auto sheet = QXPListCastButtons::showCastDeviceSheet({}, nullptr, root->view(), cast);
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(PumpUntil([&] { return sheet->isVisible(); }));
    EXPECT_EQ(sheet->entryAtIndex(0).choice, QXPCastDeviceSheet::Choice::ThisDevice);
    EXPECT_EQ(sheet->destructiveButtonIndex(), 0);
    EXPECT_EQ(sheet->entryAtIndex(sheet->cancelButtonIndex()).choice, QXPCastDeviceSheet::Choice::Cancel);
    // Closed through cancel and without animation, so that no sheet is left up when the test ends.
    sheet->dismissWithClickedButtonIndex_animated(sheet->cancelButtonIndex(), false);
}

// Builds the dictionary a picker gives its delegate for a photo. The same width and height go into
// the image and the metadata, so the two agree.
NSDictionary PickedPhoto(int w = 64, int h = 48) {
    return NSDictionary{{UIImagePickerControllerMediaType, std::string(kUTTypeImage)},
                        {UIImagePickerControllerOriginalImage,
                         UIImage::imageWithCGImage(CGImageCreateFilled(w, h, 0xff2288cc))},
                        {UIImagePickerControllerMediaMetadata, UIImagePicker_CaptureMetadata(w, h)}};
}

// The folder is read as soon as the callback has been counted, with no further wait. The test
// therefore depends on the file being complete before the screen is told.
TEST_F(ListScreenTest, APickedPhotoLandsInTheCameraRollThenTheScreenHears) {
    std::atomic<int> after{0};
    QXPCameraCapture::handlePickedMedia(nullptr, PickedPhoto(), QXPCameraCapture::newPhotoListSaveQueue(),
                                        QXPCameraCapture::Screen::PhotoList, [&] { ++after; });
    ASSERT_TRUE(PumpUntil([&] { return after.load() == 1; }));
    const auto files = CameraRoll();
    ASSERT_EQ(files.size(), 1u);
    // Checks only the prefix; the rest of the name is left open.
    EXPECT_EQ(files[0].rfind("IMG_", 0), 0u) << files[0];
    EXPECT_FALSE(ShownAlertMessage());
}

// Three ways for a save to fail: a blocked folder, a photo entry without its image, and a movie
// whose file does not exist. Each has to show the same general error message.
TEST_F(ListScreenTest, AFailedSaveIsShownAndTheScreenStillHears) {
    // A plain file where the camera-roll folder must go: the library cannot write.
    std::ofstream(tmp_.sub("Pictures") + "/Camera Roll") << "not a folder";
    struct Case {
        const char* what;
        NSDictionary info;
        // False means only that the callback is not checked for that case, not that it must stay
        // silent.
        bool hearsAfter;
    };
    const std::string missing = tmp_.sub("tmp") + "/no such movie.mov";
    const std::vector<Case> cases = {
        {"photo", PickedPhoto(), true},
        {"photo without an image",
         NSDictionary{{UIImagePickerControllerMediaType, std::string(kUTTypeImage)}}, true},
        {"movie whose file is gone",
         NSDictionary{{UIImagePickerControllerMediaType, std::string(kUTTypeMovie)},
                      {UIImagePickerControllerMediaURL, "file://" + missing}},
         false},
    };
    for (const auto& c : cases) {
        // Clears alert state between cases, so that the message waited for below belongs to the
        // current save.
        QXAlertView::resetClassStateForTesting();
        std::atomic<int> after{0};
        QXPCameraCapture::handlePickedMedia(nullptr, c.info, dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                                            QXPCameraCapture::Screen::AlbumList, [&] { ++after; });
        ASSERT_TRUE(PumpUntil([&] { return ShownAlertMessage().has_value(); })) << c.what;
        EXPECT_EQ(*ShownAlertMessage(), NSLocalizedString("STRING_UNEXPECTED_ERROR_MESSAGE", "")) << c.what;
        if (c.hearsAfter) {
            EXPECT_TRUE(PumpUntil([&] { return after.load() == 1; })) << c.what;
        }
        // The alert is dismissed and seen to be gone before the next round; a leftover one would
        // satisfy that round's wait at once.
        QXAlertView::currentAlertView()->dismissWithClickedButtonIndex_animated(0, false);
        ASSERT_TRUE(PumpUntil([&] { return !ShownAlertMessage(); })) << c.what;
    }
}

// The camera opens only with more than 3 MiB free on the disk of the app's documents:
// with exactly 3,145,728 bytes free it stays closed and the no-free-space alert says why;
// with a page more the picker comes up.
TEST_F(ListScreenTest, TheCameraStaysClosedWithThreeMebibytesFreeAndOpensWithAPageMore) {
    std::string why;
    // Asks for 8 MiB, that is 8,388,608 bytes, which leaves room to fill the disk down to about 3
    // MiB free. Where it cannot be mounted the test is skipped with the reason given.
    auto disk = zqe_test::SmallDisk::Mount(8u << 20, &why);
    if (!disk) GTEST_SKIP() << why;
    // Only the documents are on the small disk: what the camera's start itself writes (its
    // preferences) goes to the rest of the sandbox and leaves the free space as set.
    std::filesystem::create_directories(tmp_.sub("home"));
    // The parent directory has to exist before the link is made. The free space measured for the
    // documents is then that of the small disk.
    std::filesystem::create_directory_symlink(disk->root(), tmp_.sub("home") + "/Documents");
    auto screen = std::make_shared<PickerScreen>();
    window_->setRootViewController(screen);
    // The two cases sit on either side of the limit: 3,145,728 bytes must refuse and 3,149,824
    // must open. This pins the comparison as strictly greater, since a "greater or equal" check
    // would fail the first case.
    struct Case {
        std::size_t free;
        bool opens;
    } cases[] = {{kQXPCameraMinimumFreeSpace, false}, {kQXPCameraMinimumFreeSpace + 4096, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.free);
        QXAlertView::resetClassStateForTesting();
        // Gives back what the previous case filled, so the new amount is reached from an empty
        // disk. The exact figure is then asserted, because the first case means nothing if a few
        // bytes are off.
        disk->Free();
        ASSERT_TRUE(disk->Fill(c.free));
        ASSERT_EQ(disk->freeBytes(), c.free);
        // The same screen serves as the presenter and as the picker's delegate.
        QXPCameraCapture::openCamera(screen, screen);
        if (c.opens) {
            ASSERT_TRUE(PumpUntil([&] { return screen->presentedViewController() != nullptr; }));
            EXPECT_TRUE(std::dynamic_pointer_cast<UIImagePickerController>(screen->presentedViewController()));
            EXPECT_FALSE(ShownAlertMessage());
            screen->dismissViewControllerAnimated_completion(false, nullptr);
            // Waits for the picker to be gone, as the dismissal may not take effect within the
            // call itself.
            ASSERT_TRUE(PumpUntil([&] { return screen->presentedViewController() == nullptr; }));
        } else {
            ASSERT_TRUE(PumpUntil([&] { return ShownAlertMessage().has_value(); })) << "no alert";
            auto alert = QXAlertView::currentAlertView();
            EXPECT_EQ(alert->title().value_or(""), "Attention");
            EXPECT_EQ(*ShownAlertMessage(),
                      "Your device does not have enough memory for saving photos. Please check it before using Camera");
            // Looks for the text among the labels on screen, which the alert's own message
            // property would not prove.
            EXPECT_TRUE(harness_->label(*ShownAlertMessage())) << "the alert's text is not on screen";
            EXPECT_EQ(screen->presentedViewController(), nullptr) << "the camera opened";
            alert->dismissWithClickedButtonIndex_animated(0, false);
            ASSERT_TRUE(PumpUntil([&] { return !ShownAlertMessage(); }));
        }
    }
    window_->setRootViewController(nullptr);
    // Removes the link only, not the disk behind it. The disk object ends with this function, and
    // the link would otherwise point at nothing during clean-up.
    std::filesystem::remove(tmp_.sub("home") + "/Documents");
}

// Only file URLs give a path, with percent escapes decoded: "%20" becomes a space. A bare path and
// an http address both give an empty string, so callers must treat empty as "no local file".
TEST(CameraCapture, MediaURLPaths) {
    EXPECT_EQ(QXPCameraCapture::filePathOfMediaURL("file:///tmp/a%20b.mov"), "/tmp/a b.mov");
    EXPECT_EQ(QXPCameraCapture::filePathOfMediaURL("/tmp/a.mov"), "");
    EXPECT_EQ(QXPCameraCapture::filePathOfMediaURL("http://host/a.mov"), "");
}

// ----- the photo list's halves without a view -------------------------------------------

TEST_F(ListScreenTest, WithoutAUsableNetworkTheCloudPcIsUnreachable) {
    auto list = QXPPhotoListViewController::init();
    // Marked reachable first; no cloud manager exists here, so none is asked.
    for (int32_t network : {0, 1}) {
        // Set to true again in each round, so the false seen afterwards comes from this
        // notification and not from the round before.
        list->photoListDataSource()->setCloudPCReachability(true);
        QXPAppStatus::setNetworkStatus(network);
        list->handleNetworkStatusChanged(NSNotification(QXPNotificationNetworkStatusChange, nullptr, {}));
        // Lets any work the handler put on the main queue finish before the flag is read.
        ASSERT_TRUE(PumpUntil([] { return Dispatch_DrainMainQueue() == 0; }));
        EXPECT_FALSE(list->photoListDataSource()->cloudPCReachability()) << network;
    }
}

// The list made by init is not a photrail list. A finished photrail download reporting time 99
// must leave the stored 5 alone, and a starting metadata refresh must not create a loading thread.
TEST_F(ListScreenTest, AnAlbumListIgnoresThePhotrailRefresh) {
    auto list = QXPPhotoListViewController::init();
    QXPSettingViewController::setPhotrailRefreshTime(5);
    list->handleVistelRefreshComplete(NSNotification(
        QXPNotificationRefreshComplete, nullptr,
        {{QXPFieldSyncFeature, QXPSyncFeaturePhotrailDownloadLowRes}, {QXPFieldRefreshTime, 99.0}}));
    list->handleVistelRefreshStart(
        NSNotification(QXPNotificationRefreshStart, nullptr, {{QXPFieldSyncFeature, QXPSyncFeaturePhotoMetadata}}));
    EXPECT_EQ(QXPSettingViewController::getPhotrailRefreshTime(), 5);
    EXPECT_FALSE(list->getPhotoThread()) << "no load for a feature the list does not show";
}

// Each kind of list has its own stored flag for whether its hint may still appear. Releasing the
// bubble or tapping it clears that list's flag only, and a cleared flag stops later calls from
// creating a bubble.
TEST_F(ListScreenTest, EachKindOfListShowsItsCameraHintOnce) {
    // The hint depends on a camera being present, so the answer is forced instead of taken from
    // the machine running the test.
    UIImagePickerController::setCameraDeviceAvailableForTesting(true);
    auto photrail = QXPPhotoListViewController::initPhotrailAlbum();
    auto device = QXPPhotoListViewController::init();
    auto all = std::make_shared<QXPAlbum>();
    all->albumType = QXPAlbumTypeALAssetsAll;
    device->setAlbum(all);

    photrail->initNoItemsCameraHint();
    ASSERT_TRUE(photrail->hintView());
    // Held so that the second call can be shown to keep the same bubble, not replace it with a new
    // one.
    const auto first = photrail->hintView();
    photrail->initNoItemsCameraHint();
    EXPECT_EQ(photrail->hintView(), first) << "one bubble at a time";
    // The camera button releases it for good, even when the camera then does not open.
    photrail->releaseNoItemsCameraHint();
    EXPECT_FALSE(photrail->hintView());
    EXPECT_FALSE(QXPSettingViewController::getPhotrailShowHintValue());
    photrail->initNoItemsCameraHint();
    EXPECT_FALSE(photrail->hintView());
    // The list of all device photos keeps its own.
    EXPECT_TRUE(QXPSettingViewController::getShowHintValue());
    device->initNoItemsCameraHint();
    EXPECT_TRUE(device->hintView());
    device->tapCameraHintView();
    EXPECT_FALSE(device->hintView());
    EXPECT_FALSE(QXPSettingViewController::getShowHintValue());
}

// The bubble tells the user to take a photo with the camera button: where the machine has
// no camera the list has no such button, and no bubble points at the empty corner.
TEST_F(ListScreenTest, WithoutACameraAnEmptyListShowsNoCameraBubble) {
    UIImagePickerController::setCameraDeviceAvailableForTesting(false);
    // The lists go into a real window here, so the main bundle is pointed at the screens'
    // resources first. It is put back at the end because the path applies to the whole process.
    NSBundle_SetMainBundlePath(ZQE_SCREENS_RESOURCES_DIR);
    NSBundle::mainBundle().reload();
    for (const bool photrailList : {true, false}) {
        SCOPED_TRACE(photrailList);
        auto list = photrailList ? QXPPhotoListViewController::initPhotrailAlbum() : QXPPhotoListViewController::init();
        if (!photrailList) {
            auto all = std::make_shared<QXPAlbum>();
            all->albumType = QXPAlbumTypeALAssetsAll;
            list->setAlbum(all);
        }
        window_->setRootViewController(std::make_shared<UINavigationController>(list));
        // Lets the list finish appearing first, so that a bubble raised by its own loading would
        // be caught as well as one from the direct call below.
        harness_->settle();
        list->initNoItemsCameraHint();
        harness_->settle();
        EXPECT_FALSE(list->hintView());
        // Searches the whole screen, since a bubble could be visible without being the one the
        // list keeps in hintView().
        EXPECT_TRUE(harness_->viewsOfClass<QXPHintView>().empty()) << "a bubble is on the screen";
        // It was never shown, so it may still come once a camera is there.
        EXPECT_TRUE(photrailList ? QXPSettingViewController::getPhotrailShowHintValue()
                                 : QXPSettingViewController::getShowHintValue());
        window_->setRootViewController(nullptr);
    }
    NSBundle_SetMainBundlePath("");
    NSBundle::mainBundle().reload();
}

// With no refresh running there is no end time to record, so the stored 7 must survive. The queue
// is drained first to give any delayed change the chance to show itself.
TEST_F(ListScreenTest, StoppingARefreshThatDoesNotRunChangesNothing) {
    auto list = QXPPhotoListViewController::initPhotrailAlbum();
    QXPSettingViewController::setPhotrailRefreshTime(7);
    list->stopPullToRefresh();
    ASSERT_TRUE(PumpUntil([] { return Dispatch_DrainMainQueue() == 0; }));
    EXPECT_FALSE(list->isReloading());
    EXPECT_EQ(QXPSettingViewController::getPhotrailRefreshTime(), 7);
}

// Covers three refusals: status 0 reports a lost connection, 1 reports that mobile network use is
// not allowed, and 7 is ignored. None may switch the feature on or leave a creation time in the
// defaults.
TEST_F(ListScreenTest, SwitchingOnWithoutAUsableNetworkStoresNothing) {
    auto list = QXPPhotoListViewController::initPhotrailAlbum();
    struct Case {
        int32_t network;
        QXPPhotrailEnabler::Result result;
        // A null title means that the case does not look for an alert; it does not claim that none
        // appears.
        const char* title;
        const char* message;
    };
    for (const Case& c : std::vector<Case>{
             {0, QXPPhotrailEnabler::Result::ConnectionLost, nullptr, nullptr},
             {1, QXPPhotrailEnabler::Result::MobileNetworkNotAllowed, "STRING_INTERNET_CONNECTION_IS_LOST",
              "STRING_YOU_HAVE_USE_MOBILE_NETWORK"},
             {7, QXPPhotrailEnabler::Result::Ignored, nullptr, nullptr}}) {
        QXAlertView::resetClassStateForTesting();
        QXPAppStatus::setNetworkStatus(c.network);
        EXPECT_EQ(list->clickEnablePhotrailButton(), c.result) << c.network;
        EXPECT_FALSE(QXPSettingViewController::getPhotrailValue()) << c.network;
        EXPECT_TRUE(NSUserDefaults::standardUserDefaults().objectForKey(QXPPhotrailCreateTimeKey).isNil()) << c.network;
        if (c.title) {
            ASSERT_TRUE(PumpUntil([&] { return ShownAlertMessage().has_value(); })) << c.network;
            auto alert = QXAlertView::currentAlertView();
            EXPECT_EQ(alert->title().value_or(""), NSLocalizedString(c.title, ""));
            EXPECT_EQ(alert->message().value_or(""), NSLocalizedString(c.message, ""));
            EXPECT_EQ(alert->buttonTitleAtIndex(1).value_or(""), NSLocalizedString("STRING_SETTINGS", ""));
            // Button 1 is the settings button, so the alert is closed with button 0 to avoid
            // choosing it.
            alert->dismissWithClickedButtonIndex_animated(0, false);
        }
        ASSERT_TRUE(PumpUntil([] { return Dispatch_DrainMainQueue() == 0; }));
    }
    // A page button other than the enable page's does nothing.
    QXPAppStatus::setNetworkStatus(QXPNetworkStatusWiFi);
    // The network is set to WiFi beforehand, so a missing connection cannot be the reason why the
    // feature stays off.
    for (int type : {0, 2, 3, 4, 5, 7, 8}) list->clickNoItemsPageButton(type);
    EXPECT_FALSE(QXPSettingViewController::getPhotrailValue());
}

}  // namespace
