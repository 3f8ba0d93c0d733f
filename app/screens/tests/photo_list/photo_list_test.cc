// The photo list screen offscreen without the daemon: its loads through the process's photo
// manager over a real cloud photo mirror (a SQLite file filled from generated records), the
// empty states, the table's rows and month sections, and the screenshot of the real window
// under Xvfb.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXMediaRecords.h"
#include "dispatch/dispatch.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "photos/QDDownloadConnection.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPDatabaseManager.h"
#include "photos/QXPPhotoManager.h"
#include "mirror_support.h"
#include "no_item_page_support.h"
#include "photo_list_scene.h"
#include "screens/QXPAlbumListCell.h"
#include "screens/QXPPhotoListViewController.h"
#include "test_support.h"
#include "ui/QXListWidgets.h"
#include "uikit/UIKit.h"
#include "uikit_testing/UITestHarness.h"

namespace {

constexpr std::chrono::milliseconds kWait{60000};

// "YYYYMMDDhhmmss" of day `day` after 1 January 2024, at noon.
uint64_t DateTimeOfDay(int day) {
    using namespace std::chrono;
    const year_month_day date{sys_days{year{2024} / January / 1} + days{day}};
    return static_cast<uint64_t>(static_cast<int>(date.year())) * 10000000000ULL +
           static_cast<uint64_t>(static_cast<unsigned>(date.month())) * 100000000ULL +
           static_cast<uint64_t>(static_cast<unsigned>(date.day())) * 1000000ULL + 120000ULL;
}

class PhotoListTest : public ::testing::Test {
protected:
    virtual bool Tablet() const { return false; }

    void SetUp() override {
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
        QXPAppStatus::reset();
        harness_ = std::make_unique<UITestHarness>(Tablet() ? UIUserInterfaceIdiomPad : UIUserInterfaceIdiomPhone,
                                                   Tablet() ? CGSizeMake(768, 1024) : CGSizeMake(320, 480));
        window_ = harness_->makeWindow();

        // The mirror reads the records below when the test refreshes it; nothing is fetched
        // (the media server counts as offline for the download engine).
        QXPCloudPhotoLinks links;
        links.readPhotoAlbums = [this](std::vector<QXMediaRecordPtr>* list) {
            *list = albumRecords_;
            return 0;
        };
        links.readPhotos = [this](std::vector<QXMediaRecordPtr>* list) {
            *list = records_;
            return 0;
        };
        links.isCCDSetupComplete = [] { return true; };
        links.hasMediaServer = [] { return true; };
        links.databasePath = tmp_.sub("PhotoData.db");
        library_ = QXPCloudPhotoManager2::create(links);
        store_ = QXPDatabaseManager::create();
        front_ = QXPCloudPhotoManager::create(library_, store_, nullptr);
        auto session = std::make_shared<QDDownloadSession>();
        session->localHttpPort = [] { return std::optional<int>(); };
        session->httpHeaders = [] { return NSDictionary{}; };
        session->isAutoSyncEnabled = [] { return false; };
        session->isMediaServerOnline = [] { return false; };
        session->isCCDSetupComplete = [] { return true; };
        downloads_ = QDDownloadManager::create(session);
        photos_ = QXPPhotoManager::defaultPhotoManager();
        photos_->setCloudPhotoManager2(library_);
        photos_->setCloudPhotoManager(front_);
        photos_->setDatabaseManager(store_);
        photos_->setDownloadManager(downloads_);
    }

    void TearDown() override {
        for (const auto& list : lists_) {
            if (auto load = list->getPhotoThread()) load->cancel();
        }
        if (navigation_) navigation_->setViewControllers({});
        for (const auto& list : lists_) RunUntil([&] { return !list->getPhotoThread(); });
        lists_.clear();
        navigation_.reset();
        if (window_) window_->setRootViewController(nullptr);
        zqe_test::Eventually([] { return Dispatch_DrainMainQueue() == 0; }, kWait, std::chrono::milliseconds(20));
        photos_->cancelThumbnailDownloading();
        photos_->setDownloadManager(nullptr);
        photos_->setCloudPhotoManager2(nullptr);
        photos_->setCloudPhotoManager(nullptr);
        photos_->setDatabaseManager(nullptr);
        photos_.reset();
        downloads_.reset();
        front_.reset();
        store_.reset();
        library_.reset();
        window_.reset();
        harness_.reset();
        QXPAppStatus::reset();
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }

    // The mirror holds `count` cloud photos, photo i taken on day `dayOf(i)` after
    // 1 January 2024 (ids "p00000" ...).
    void FillLibrary(int count, const std::function<int(int)>& dayOf) {
        records_.clear();
        for (int i = 0; i < count; ++i) {
            auto record = std::make_shared<QXPhoto>();
            char id[16];
            std::snprintf(id, sizeof id, "p%05d", i);
            record->id = id;
            record->collection_id = "100002";
            record->url = std::string("http://127.0.0.1:1/photo/") + id;
            record->thumbnailUrl = std::string("http://127.0.0.1:1/thumb/") + id;
            record->title = std::string(id) + ".jpg";
            record->albumName = "Months";
            record->fileFormat = "JPG";
            record->dateTime = DateTimeOfDay(dayOf(i));
            record->dateTimeUpdate = 1;
            records_.push_back(record);
        }
        library_->updateMetadata();
        auto all = library_->getAllPhotosIsOfflineOnly(false);
        ASSERT_TRUE(all);
        ASSERT_EQ(all->size(), static_cast<size_t>(count));
    }

    // The mirror holds cloud albums of these names, album i with i + 1 photos (and nothing
    // else).
    void FillAlbums(const std::vector<std::string>& names) {
        records_.clear();
        albumRecords_.clear();
        int n = 0;
        for (size_t i = 0; i < names.size(); ++i) {
            auto album = std::make_shared<QXPhotoAlbum>();
            album->collection_id = "album" + std::to_string(i);
            album->name = names[i];
            albumRecords_.push_back(album);
            for (size_t k = 0; k <= i; ++k, ++n) {
                auto record = std::make_shared<QXPhoto>();
                record->id = "a" + std::to_string(n);
                record->collection_id = *album->collection_id;
                record->url = "http://127.0.0.1:1/photo/" + *record->id;
                record->thumbnailUrl = "http://127.0.0.1:1/thumb/" + *record->id;
                record->title = *record->id + ".jpg";
                record->albumName = names[i];
                record->fileFormat = "JPG";
                record->dateTime = DateTimeOfDay(n);
                record->dateTimeUpdate = 1;
                records_.push_back(record);
            }
        }
        library_->updateMetadata();
        ASSERT_EQ(photos_->getAlbums().size(), names.size());
    }
    // The user types `text` into the list's search bar (the soft keyboard up); true once
    // the search display shows its results table.
    bool SearchFor(const QXPPhotoListViewControllerPtr& list, const std::string& text) {
        list->tableView()->setContentOffset(CGPointMake(0, 0));
        harness_->settle();
        auto bar = list->searchBar();
        if (!bar) return false;
        harness_->tap(bar);
        harness_->type(text);
        harness_->advance(0.5);
        auto search = list->searchController();
        return search && search->isActive() && search->searchResultsTableView() &&
               !search->searchResultsTableView()->isHidden();
    }

    // A list of `album` pushed on a navigation controller in the window; waits until its
    // first load ended.
    QXPPhotoListViewControllerPtr Show(const QXPAlbumPtr& album) {
        auto list = QXPPhotoListViewController::init();
        list->setAlbum(album);
        list->setAlbumName(album->albumName);
        list->setPhotoCounts(album->itemCount);
        lists_.push_back(list);
        if (!navigation_) {
            navigation_ = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
            window_->setRootViewController(navigation_);
            harness_->settle();
        }
        navigation_->pushViewController_animated(list, false);
        EXPECT_TRUE(RunUntil([&] { return list->isViewLoaded() && !list->getPhotoThread(); }))
            << "the load of album type " << album->albumType << " did not end";
        return list;
    }
    QXPAlbumPtr Album(int32_t type, const std::string& name = "Album") {
        auto album = std::make_shared<QXPAlbum>();
        album->albumType = type;
        album->albumName = name;
        album->collectionID = "c-" + name;
        return album;
    }
    bool RunUntil(const std::function<bool()>& done) {
        return zqe_test::Eventually(
            [&] {
                harness_->settle();
                return done();
            },
            kWait, std::chrono::milliseconds(5));
    }
    // The tags of a row's tiles, -1 for a hidden tile.
    static std::vector<int> RowTags(const UITableViewCellPtr& cell) {
        std::vector<int> tags;
        auto row = std::dynamic_pointer_cast<QXPPhotoListCell>(cell);
        if (!row) return tags;
        for (auto* outlet : {&row->_firstThumbView, &row->_secondThumbView, &row->_thirdThumbView,
                             &row->_fourthThumbView, &row->_fiveThumbView}) {
            auto tile = outlet->lock();
            if (tile) tags.push_back(tile->isHidden() ? -1 : tile->UIView::tag());
        }
        return tags;
    }
    static std::string Title(int i) {
        char id[16];
        std::snprintf(id, sizeof id, "p%05d.jpg", i);
        return id;
    }
    // The tile the table shows at (section, position): position p counts across the
    // section's rows, the newest photo first.
    QXPPhotoListThumbViewPtr ShownTile(const QXPPhotoListViewControllerPtr& list, int section, int position) {
        auto table = list->tableView();
        const int perRow = Tablet() ? 4 : 3;
        const NSIndexPath path = NSIndexPath::indexPathForRow_inSection(position / perRow, section);
        table->scrollToRowAtIndexPath_atScrollPosition_animated(path, UITableViewScrollPositionMiddle, false);
        harness_->settle();
        window_->layoutIfNeeded();  // as the next frame drawn does
        return photo_list_test::PhotoListScene_RowTiles(table->cellForRowAtIndexPath(path))[static_cast<size_t>(
            position % perRow)];
    }
    // Selection mode from the list's menu, the tiles at `places` (section, position)
    // tapped, and the selection taken out of the list through the item sheet's Delete.
    void RemoveByTaps(const QXPPhotoListViewControllerPtr& list, const std::vector<std::pair<int, int>>& places) {
        // A sheet's entry (by its text, as the build's strings give it), once the sheet
        // has come up.
        const auto tapEntry = [&](const std::string& title) {
            harness_->advance(1.0);
            auto entry = harness_->button(title);
            ASSERT_TRUE(entry) << "no entry " << title;
            harness_->tap(entry);
            harness_->advance(1.0);
        };
        harness_->tap(list->menuButton());
        ASSERT_NO_FATAL_FAILURE(tapEntry(QXLocalized("STRING_SELECT_ITEM")));
        ASSERT_TRUE(list->isSelectItemMode());
        for (const auto& [section, position] : places) {
            auto tile = ShownTile(list, section, position);
            ASSERT_TRUE(tile && !tile->isHidden()) << "no tile at " << section << ", " << position;
            harness_->tap(tile);
        }
        ASSERT_EQ(list->tmpSelectedPhotos().size(), places.size());
        // The sheet a control of the selection offers (tag 2): the delete question.
        list->doClickBarButtonItemEvent(nullptr);
        list->processSelectedItems(2);
        ASSERT_NO_FATAL_FAILURE(tapEntry(QXLocalized("STRING_DELETE")));
        ASSERT_FALSE(list->isSelectItemMode());
    }
    // What the table shows section by section (each section's titles newest first, `perRow`
    // to a row): as many sections and rows as those, every place showing its photo, and no
    // other tile shown in any row on the screen.
    void ExpectRowsShowing(const QXPPhotoListViewControllerPtr& list,
                           const std::vector<std::vector<std::string>>& sections, int perRow) {
        auto table = list->tableView();
        ASSERT_EQ(table->numberOfSections(), static_cast<int>(sections.size()));
        for (size_t s = 0; s < sections.size(); ++s) {
            SCOPED_TRACE(testing::Message() << "section " << s);
            const int count = static_cast<int>(sections[s].size());
            const int rows = (count + perRow - 1) / perRow;
            EXPECT_EQ(table->numberOfRowsInSection(static_cast<int>(s)), rows);
            for (int r = 0; r < rows; ++r) {
                auto first = ShownTile(list, static_cast<int>(s), r * perRow);
                ASSERT_TRUE(first) << "row " << r;
                const auto tiles = photo_list_test::PhotoListScene_RowTiles(
                    table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(r, static_cast<int>(s))));
                int k = 0;
                for (const auto& tile : tiles) {
                    const int place = r * perRow + k++;
                    if (!tile) continue;
                    if (k > perRow || place >= count) {
                        EXPECT_TRUE(tile->isHidden()) << "row " << r << " tile " << k - 1 << " shows "
                                                      << (tile->photo ? tile->photo->title() : "nothing");
                        continue;
                    }
                    ASSERT_FALSE(tile->isHidden()) << "row " << r << " tile " << k - 1;
                    ASSERT_TRUE(tile->photo) << "row " << r << " tile " << k - 1;
                    EXPECT_EQ(tile->photo->title(), sections[s][static_cast<size_t>(place)])
                        << "row " << r << " tile " << k - 1;
                }
            }
            // Past the section's last row the table has no row to show.
            EXPECT_FALSE(table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(rows, static_cast<int>(s))));
        }
        // Every row on the screen shows only photos that are left.
        std::set<std::string> left;
        for (const auto& section : sections) left.insert(section.begin(), section.end());
        for (const auto& tile : photo_list_test::PhotoListScene_ShownTiles(list))
            EXPECT_TRUE(tile->photo && left.count(tile->photo->title()))
                << "a tile shows " << (tile->photo ? tile->photo->title() : "no photo");
    }
    // The cloud photo library's list shown in `from`, then the device turned to `to`:
    // what the table shows then, section by section, scrolled to each section's last row.
    void ExpectRowsAfterTurn(int from, int to, int tilesPerRow) {
        SCOPED_TRACE(testing::Message() << "turned from " << from << " to " << to);
        harness_->rotate(from);
        auto list = Show(photos_->getPhotoLibraryAlbum());
        ASSERT_GT(list->photoCounts(), 0);
        harness_->rotate(to);
        harness_->advance(1.0);
        auto table = list->tableView();
        const CGFloat width = table->bounds().size.width;
        auto source = list->photoListDataSource();
        const bool months = Tablet();
        ASSERT_EQ(table->numberOfSections(), months ? static_cast<int>(list->allMonths().size()) : 1);
        for (int s = 0; s < table->numberOfSections(); ++s) {
            SCOPED_TRACE(testing::Message() << "section " << s);
            const std::vector<QXPPhotoPtr> items =
                months ? list->sections()->at(list->allMonths()[static_cast<size_t>(s)]) : *source->images();
            const int count = static_cast<int>(items.size());
            const int rows = (count + tilesPerRow - 1) / tilesPerRow;
            ASSERT_EQ(table->numberOfRowsInSection(s), rows);
            for (int r : {0, rows - 1}) {
                const NSIndexPath path = NSIndexPath::indexPathForRow_inSection(r, s);
                table->scrollToRowAtIndexPath_atScrollPosition_animated(path, UITableViewScrollPositionMiddle, false);
                harness_->settle();
                window_->layoutIfNeeded();  // as the next frame drawn does
                auto cell = table->cellForRowAtIndexPath(path);
                ASSERT_TRUE(std::dynamic_pointer_cast<QXPPhotoListCell>(cell)) << "row " << r << " is not shown";
                std::vector<QXPPhotoListThumbViewPtr> shown;
                for (const auto& tile : photo_list_test::PhotoListScene_RowTiles(cell))
                    if (tile && !tile->isHidden()) shown.push_back(tile);
                const int want = std::min(tilesPerRow, count - r * tilesPerRow);
                ASSERT_EQ(static_cast<int>(shown.size()), want) << "row " << r;
                for (int k = 0; k < want; ++k) {
                    const auto& tile = shown[static_cast<size_t>(k)];
                    // Newest first: position p shows item count - 1 - p.
                    EXPECT_EQ(tile->photo, items[static_cast<size_t>(count - 1 - (r * tilesPerRow + k))])
                        << "row " << r << " tile " << k;
                    const CGRect f = tile->convertRect_toView(tile->bounds(), table.get());
                    EXPECT_GE(f.origin.x, 0) << "row " << r << " tile " << k;
                    EXPECT_LE(CGRectGetMaxX(f), width + 0.5) << "row " << r << " tile " << k;
                }
                // A full row spans the turned width (its last tile within a few points of
                // the right edge).
                if (want == tilesPerRow) {
                    const auto& last = shown.back();
                    EXPECT_GT(CGRectGetMaxX(last->convertRect_toView(last->bounds(), table.get())),
                              width - tilesPerRow - 6)
                        << "row " << r;
                }
            }
        }
        navigation_->popViewControllerAnimated(false);
        harness_->settle();
        harness_->rotate(UIInterfaceOrientationPortrait);
    }
    // Every line the app log holds.
    static std::string AppLog() {
        std::string all;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(QXPAppLog_Folder(), ec)) {
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            all += text.str();
        }
        return all;
    }

    zqe_test::TempDir tmp_{"photo_list"};
    std::unique_ptr<UITestHarness> harness_;
    UIWindowPtr window_;
    std::shared_ptr<UINavigationController> navigation_;
    std::vector<QXPPhotoListViewControllerPtr> lists_;
    std::vector<QXMediaRecordPtr> records_, albumRecords_;
    std::shared_ptr<QXPCloudPhotoManager2> library_;
    std::shared_ptr<QXPDatabaseManager> store_;
    std::shared_ptr<QXPCloudPhotoManager> front_;
    std::shared_ptr<QDDownloadManager> downloads_;
    std::shared_ptr<QXPPhotoManager> photos_;
};

class PhotoListTabletTest : public PhotoListTest {
protected:
    bool Tablet() const override { return true; }
};

// ---------------------------------------------------------------------------------------
// Loads that get no delivery, and the empty states

TEST_F(PhotoListTest, EventsAndUndefinedAlbumsEndTheirLoadEmptySoALaterReloadRuns) {
    struct Case {
        int32_t type;
        int32_t cloudPcStatus;
        int page;
    };
    for (const Case& c : {Case{QXPAlbumTypeEvents, 0, 7}, Case{QXPAlbumTypeEvents, 2, 3},
                          Case{QXPAlbumTypeUndefined, 0, 3}}) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", cloud PC status " << c.cloudPcStatus);
        QXPAppStatus::setCloudPCConnectionStatus(c.cloudPcStatus);
        auto list = Show(Album(c.type));
        ASSERT_FALSE(list->getPhotoThread());
        EXPECT_EQ(list->photoCounts(), 0);
        ASSERT_TRUE(list->noItemPage());
        EXPECT_EQ(list->noItemPage()->noItemType, c.page);
        // The next reload is not blocked behind a load that never ends: it starts and ends.
        list->reloadPhoto();
        EXPECT_TRUE(list->getPhotoThread());
        EXPECT_TRUE(RunUntil([&] { return !list->getPhotoThread(); }));
        navigation_->popViewControllerAnimated(false);
        harness_->settle();
    }
}

int CountLines(const std::string& log, const std::string& line) {
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++n;
    return n;
}

// A photo that lands while a load runs may come after that load read the library: the
// requests made meanwhile give one more load once it ends, never one beside it.
TEST_F(PhotoListTest, ReloadsAskedForDuringALoadGiveOneMoreLoadAfterIt) {
    constexpr const char* kLoadLine = "call Thread To GetPhoto";
    auto list = Show(Album(QXPAlbumTypeEvents));
    ASSERT_TRUE(RunUntil([&] { return !list->getPhotoThread(); }));
    const int before = CountLines(mirrortest::AppLog(), kLoadLine);

    list->reloadPhoto();
    const auto first = list->getPhotoThread();
    ASSERT_TRUE(first);
    // Its one delivery waits on the main queue, which only this thread runs.
    list->reloadPhoto();
    list->reloadPhoto();
    EXPECT_EQ(list->getPhotoThread(), first) << "no second load beside the first";
    EXPECT_EQ(CountLines(mirrortest::AppLog(), kLoadLine), before + 1);

    ASSERT_TRUE(RunUntil([&] { return !list->getPhotoThread(); }));
    harness_->settle();
    EXPECT_FALSE(list->getPhotoThread()) << "the repeat ends the requests; it does not repeat itself";
    EXPECT_EQ(CountLines(mirrortest::AppLog(), kLoadLine), before + 2);

    // A lone request after that is one load again.
    list->reloadPhoto();
    ASSERT_TRUE(RunUntil([&] { return !list->getPhotoThread(); }));
    harness_->settle();
    EXPECT_EQ(CountLines(mirrortest::AppLog(), kLoadLine), before + 3);
}

TEST_F(PhotoListTest, AnEmptyListShowsThePageThatSaysWhy) {
    struct Case {
        const char* what;
        int32_t type;
        std::optional<bool> showCameraHint;  // none: never set
        bool hideOnlineContent;
        int32_t cloudPcStatus;
        int page;
    };
    const Case cases[] = {
        {"cloud album, camera hint never set", QXPAlbumTypeCloud, std::nullopt, false, 2, 8},
        {"cloud album, camera hint off", QXPAlbumTypeCloud, false, false, 2, 3},
        {"cloud album, camera hint off, online content hidden", QXPAlbumTypeCloud, false, true, 2, 3},
        {"library, no cloud PC assigned", QXPAlbumTypePhotoLibrary, std::nullopt, false, 0, 7},
        {"library with a cloud PC", QXPAlbumTypePhotoLibrary, std::nullopt, false, 1, 3},
        {"library, online content hidden", QXPAlbumTypePhotoLibrary, std::nullopt, true, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NSUserDefaults::resetStandardUserDefaults();
        if (c.showCameraHint) QXPSettingViewController::setShowHintValue(*c.showCameraHint);
        QXPSettingViewController::setHideOnlineContentValue(c.hideOnlineContent);
        QXPAppStatus::setCloudPCConnectionStatus(c.cloudPcStatus);
        auto list = Show(Album(c.type));
        EXPECT_EQ(list->photoCounts(), 0);
        ASSERT_TRUE(list->noItemPage());
        EXPECT_EQ(list->noItemPage()->noItemType, c.page);
        // The page stands in the table; the table shows no rows.
        EXPECT_EQ(list->noItemPage()->superview().get(), list->tableView().get());
        EXPECT_EQ(list->tableView()->numberOfRowsInSection(0), 0);
        navigation_->popViewControllerAnimated(false);
        harness_->settle();
    }
}

// The Photrail list's pages cover the list's area on either idiom and in either
// orientation, and follow it when the device turns: the enable page (the stream off) the
// whole list, the empty stream's page (on) the table below the search bar's place; the
// hint label runs across the list's width.
TEST_F(PhotoListTest, ThePhotrailPagesCoverTheListOnEitherIdiom) {
    const zqe_screens_test::DeviceScreen screens[] = {
        {"tablet, landscape", UIUserInterfaceIdiomPad, {768, 1024}, UIInterfaceOrientationLandscapeLeft,
         UIInterfaceOrientationPortrait},
        {"tablet, portrait", UIUserInterfaceIdiomPad, {768, 1024}, UIInterfaceOrientationPortrait,
         UIInterfaceOrientationLandscapeRight},
        {"phone", UIUserInterfaceIdiomPhone, {320, 480}, UIInterfaceOrientationPortrait,
         UIInterfaceOrientationPortrait},
    };
    struct State {
        const char* what;
        bool streamOn;
        int page;
        bool inTable;  // else in the empty-state container
    };
    const State states[] = {{"stream off", false, 6, false}, {"stream on, empty", true, 5, true}};
    for (const auto& screen : screens) {
        for (const State& state : states) {
            SCOPED_TRACE(testing::Message() << screen.what << ", " << state.what);
            // A device of this kind and orientation; the list the root of its window.
            lists_.clear();
            navigation_.reset();
            window_.reset();
            harness_.reset();  // its end resets the application, orientation too
            harness_ = zqe_screens_test::HarnessFor(screen);
            window_ = harness_->makeWindow();
            NSUserDefaults::resetStandardUserDefaults();
            QXPSettingViewController::setPhotrailValue(state.streamOn);
            auto list = QXPPhotoListViewController::initPhotrailAlbum();
            lists_.push_back(list);
            navigation_ = std::make_shared<UINavigationController>(list);
            window_->setRootViewController(navigation_);
            list->reloadPhoto();
            ASSERT_TRUE(RunUntil([&] { return list->isViewLoaded() && !list->getPhotoThread(); }));

            for (bool turned : {false, true}) {
                SCOPED_TRACE(turned ? "turned" : "as started");
                if (turned) {
                    if (screen.turnedTo == screen.orientation) continue;
                    harness_->rotate(screen.turnedTo);
                    harness_->advance(1);  // past the turn's animation
                }
                auto view = list->view();
                auto table = list->tableView();
                auto page = list->noItemPage();
                ASSERT_TRUE(view && table && page);
                EXPECT_EQ(page->noItemType, state.page);
                const CGRect area = view->bounds();
                // The list spans the screen's width as the device stands.
                const bool landscape = UIInterfaceOrientationIsLandscape(turned ? screen.turnedTo : screen.orientation);
                EXPECT_EQ(area.size.width, landscape ? screen.size.height : screen.size.width);
                ASSERT_GT(area.size.height, 0);
                const CGFloat top = state.inTable ? table->tableHeaderView()->frame().size.height : 0;
                const CGRect want = CGRectMake(0, top, area.size.width, area.size.height - top);
                EXPECT_EQ(page->superview().get(), state.inTable ? table.get() : list->noItemsView().get());
                // On screen: the page's background reaches the list's far corners; its
                // picture, texts and button stay together, inside the list and across its
                // middle (the layouts are a phone's: nothing is stretched apart).
                zqe_screens_test::ExpectPageCovers(harness_->snapshotOfView(view), page, view, want);
                CGRect block = CGRectNull;
                for (const auto& part : page->subviews())
                    if (!part->isHidden()) block = CGRectUnion(block, part->convertRect_toView(part->bounds(), view.get()));
                EXPECT_LE(block.size.width, 480);
                auto button = page->button.lock();
                ASSERT_TRUE(button);
                EXPECT_EQ(button->isHidden(), state.streamOn) << "the enable page's button turns the stream on";
                // The hint label that says the stream is off runs across the list.
                list->notEnablePhotrailHint();
                ASSERT_TRUE(list->notEnablePhotrailLabel());
                const CGRect hint = list->notEnablePhotrailLabel()->frame();
                EXPECT_EQ(hint.origin.x, 0);
                EXPECT_EQ(hint.size.width, area.size.width);
                list->removeEnablePhotrailHint();
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Rows and tiles

// ---------------------------------------------------------------------------------------
// Deleting

#ifdef ZQE_SCREENS_ART  // the built strings
// A deletion from all devices that fails (here: no cloud PC answers) ends in the alert
// that says so; its title (the alert's only text) is shown whole on the phone, not cut.
TEST_F(PhotoListTest, TheAlertOfAFailedDeletionShowsItsWholeTitle) {
    ASSERT_NO_FATAL_FAILURE(FillLibrary(6, [](int i) { return i; }));
    QXPAppStatus::setNetworkStatus(3);
    auto list = Show(photos_->getPhotoLibraryAlbum());
    harness_->tap(list->menuButton());
    harness_->advance(1.0);
    auto select = harness_->button(QXLocalized("STRING_SELECT_ITEM"));
    ASSERT_TRUE(select);
    harness_->tap(select);
    harness_->advance(1.0);
    for (int p : {0, 1}) {
        auto tile = ShownTile(list, 0, p);
        ASSERT_TRUE(tile);
        harness_->tap(tile);
    }
    harness_->tap(list->barButtonDelete()->itemView());
    harness_->advance(1.0);
    auto remove = harness_->button(QXLocalized("STRING_DELETE_FROM_ALL_DEVICES"));
    ASSERT_TRUE(remove);
    harness_->tap(remove);
    const std::string text = QXLocalized("STRING_ERROR_MESSAGE_PROBLEM_WHEN_DELETE");
    std::shared_ptr<UILabel> title;
    ASSERT_TRUE(RunUntil([&] { return (title = harness_->label(text)) != nullptr; })) << "no problem alert";
    harness_->advance(1.0);  // the alert has come up
    // Shrunk as far as the label goes, the text fits its width on its one line.
    ASSERT_TRUE(title->font());
    const CGFloat smallest = title->adjustsFontSizeToFitWidth() ? title->minimumFontSize() : title->font()->pointSize();
    const CGSize needed = NSString_sizeWithFont(text, title->font()->fontWithSize(smallest));
    EXPECT_LE(needed.width, title->bounds().size.width) << "\"" << text << "\" is cut";
    if (auto ok = harness_->button(QXLocalized("STRING_OK"))) harness_->tap(ok);
    harness_->advance(1.0);
}
#endif

// ---------------------------------------------------------------------------------------
// Search results

// On a phone a found album stands in the album list's row: poster frame, its name in light
// ink on the list's dark background, its counts, the download button of an album with
// items to keep; the button and the row's swipe panel (delete, remove cache) act on that
// album.
TEST_F(PhotoListTest, ThePhonesSearchResultsAreAlbumRowsWhoseButtonsActOnTheirAlbum) {
    ASSERT_NO_FATAL_FAILURE(FillAlbums({"Beach 2013", "Sea Beasts", "Mountains"}));
    QXPAppStatus::setNetworkStatus(3);
    auto list = Show(photos_->getPhotoLibraryAlbum());
    ASSERT_TRUE(SearchFor(list, "bea"));
    auto results = list->searchController()->searchResultsTableView();
    ASSERT_EQ(results->numberOfRowsInSection(0), 2);
    window_->layoutIfNeeded();
    const Snapshot shot = harness_->snapshot();
    const std::string names[] = {"Beach 2013", "Sea Beasts"};
    const std::string counts[] = {"1 " + QXLocalized("STRING_PHOTOS"), "2 " + QXLocalized("STRING_PHOTOS")};
    for (int r = 0; r < 2; ++r) {
        SCOPED_TRACE(names[r]);
        auto row = std::dynamic_pointer_cast<QXPAlbumListCell>(
            results->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(r, 0)));
        ASSERT_TRUE(row) << "not an album row";
        auto name = row->albumName.lock();
        auto description = row->albumDescription.lock();
        auto download = row->cloudDownloadButton.lock();
        ASSERT_TRUE(name && description && download);
        EXPECT_EQ(name->text(), names[r]);
        EXPECT_EQ(description->text(), counts[r]);
        EXPECT_FALSE(download->isHidden());
#ifdef ZQE_SCREENS_ART
        EXPECT_TRUE(download->currentImage());
#endif
        // The name is drawn in light ink over a dark background.
        const CGRect at = name->convertRect_toView(name->bounds(), nullptr);
        int lightest = 0, darkest = 255;
        for (CGFloat y = at.origin.y; y < CGRectGetMaxY(at); y += 1)
            for (CGFloat x = at.origin.x; x < CGRectGetMaxX(at); x += 1) {
                const CGPoint p = CGPointMake(x + 0.5, y + 0.5);
                const int v = std::min({shot.redAt(p), shot.greenAt(p), shot.blueAt(p)});
                lightest = std::max(lightest, v);
                darkest = std::min(darkest, std::max({shot.redAt(p), shot.greenAt(p), shot.blueAt(p)}));
            }
        EXPECT_GE(lightest, 200);
        EXPECT_LE(darkest, 110);
    }

    // The download button of the second row runs the network check for its album: without
    // a network the user is told so.
    auto second = std::dynamic_pointer_cast<QXPAlbumListCell>(
        results->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(1, 0)));
    ASSERT_TRUE(second);
    QXPAppStatus::setNetworkStatus(0);
    harness_->tap(second->cloudDownloadButton.lock());
    harness_->advance(0.5);
    EXPECT_TRUE(harness_->label(QXLocalized("STRING_INTERNET_CONNECTION_IS_LOST")));
    if (auto ok = harness_->button(QXLocalized("STRING_OK"))) harness_->tap(ok);
    harness_->advance(0.5);
    QXPAppStatus::setNetworkStatus(3);

    // A swipe opens the row's panel; its delete asks about that album.
    const CGPoint middle = harness_->screenCenterOf(second);
    harness_->drag(CGPointMake(middle.x + 100, middle.y), CGPointMake(middle.x - 100, middle.y), 0.2, 8);
    harness_->advance(0.5);
    EXPECT_EQ(list->swipeCell(), second);
    auto panel = second->swipeDeletePanel.lock();
    ASSERT_TRUE(panel);
    EXPECT_FALSE(panel->isHidden());
    auto remove = second->removeButton.lock();
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->titleForState(UIControlStateNormal), QXLocalized("STRING_DELETE"));
    EXPECT_TRUE(second->removeCacheButton.lock()->isHidden()) << "nothing of the album is kept";
    harness_->tap(remove);
    harness_->advance(0.5);
    auto sheet = UIActionSheet::visibleSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->title(), QXLocalized("STRING_DELETE_DESCRIPTION"));
    if (auto cancel = harness_->button(QXLocalized("STRING_CANCEL"))) harness_->tap(cancel);
    harness_->advance(0.5);
    EXPECT_FALSE(UIActionSheet::visibleSheet());
    list->searchController()->setActive(false);
    harness_->settle();
}

// On a tablet the found albums' tiles are laid out as the album list's: the poster across
// the tile, the name as wide as the tile.
TEST_F(PhotoListTabletTest, TheTabletsSearchResultsAreAlbumTilesLaidOutAsInTheAlbumList) {
    ASSERT_NO_FATAL_FAILURE(FillAlbums({"Beach holidays on the coast of somewhere far", "Sea Beasts"}));
    auto list = Show(photos_->getPhotoLibraryAlbum());
    ASSERT_TRUE(SearchFor(list, "bea"));
    auto results = list->searchController()->searchResultsTableView();
    ASSERT_EQ(results->numberOfRowsInSection(0), 1);
    auto cell = results->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(0, 0));
    ASSERT_TRUE(cell);
    std::vector<std::shared_ptr<QXPAlbumThumbnailView>> tiles;
    for (const auto& sub : cell->contentView()->subviews())
        if (auto t = std::dynamic_pointer_cast<QXPAlbumThumbnailView>(sub)) tiles.push_back(t);
    ASSERT_EQ(tiles.size(), 2u);
    for (const auto& tile : tiles) {
        const CGRect bounds = tile->bounds();
        auto poster = tile->albumPoster.lock();
        auto name = tile->albumName.lock();
        auto count = tile->albumCount.lock();
        ASSERT_TRUE(poster && name && count);
        // The poster spans the tile but for a thin margin; the texts run across it, inside it.
        EXPECT_GE(poster->frame().size.width, bounds.size.width - 12);
        EXPECT_EQ(name->frame().size.width, bounds.size.width);
        for (const auto& part : {UIViewPtr(poster), UIViewPtr(name), UIViewPtr(count)})
            EXPECT_TRUE(CGRectContainsRect(bounds, part->frame()));
    }
    list->searchController()->setActive(false);
    harness_->settle();
}

TEST_F(PhotoListTest, RowsShowTheNewestItemFirstAndHideTilesPastTheEnd) {
    // Seven library photos, a day apart: p00000 the oldest.
    ASSERT_NO_FATAL_FAILURE(FillLibrary(7, [](int i) { return i; }));
    struct Case {
        int orientation;
        std::vector<std::vector<int>> rows;
    };
    const Case cases[] = {
        {UIInterfaceOrientationPortrait, {{6, 5, 4, -1, -1}, {3, 2, 1, -1, -1}, {0, -1, -1, -1, -1}}},
        {UIInterfaceOrientationLandscapeRight, {{6, 5, 4, 3, -1}, {2, 1, 0, -1, -1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "orientation " << c.orientation);
        harness_->rotate(c.orientation);
        auto list = Show(photos_->getPhotoLibraryAlbum());
        ASSERT_EQ(list->photoCounts(), 7);
        auto table = list->tableView();
        ASSERT_EQ(table->numberOfSections(), 1);
        ASSERT_EQ(table->numberOfRowsInSection(0), static_cast<int>(c.rows.size()));
        auto images = list->photoListDataSource()->images();
        ASSERT_TRUE(images && images->size() == 7u);
        for (size_t r = 0; r < c.rows.size(); ++r) {
            SCOPED_TRACE(testing::Message() << "row " << r);
            auto cell = table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(static_cast<int>(r), 0));
            ASSERT_TRUE(cell);
            // A phone row holds five tiles; those past the row's width stay hidden too.
            std::vector<int> tags = RowTags(cell);
            for (size_t k = (c.orientation >= 3 ? 4 : 3); k < tags.size(); ++k) tags[k] = -1;
            EXPECT_EQ(tags, c.rows[r]);
            // Each shown tile carries the item its tag names: tag 6 the newest photo.
            auto row = std::dynamic_pointer_cast<QXPPhotoListCell>(cell);
            if (auto first = row->_firstThumbView.lock(); first && c.rows[r][0] >= 0) {
                EXPECT_EQ(first->photo, (*images)[static_cast<size_t>(c.rows[r][0])]);
            }
        }
        EXPECT_EQ((*images)[6]->objectID().substr(0, 6), "p00006");
        EXPECT_FLOAT_EQ(table->rectForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(0, 0)).size.height,
                        c.orientation >= 3 ? 110 : 104);
        navigation_->popViewControllerAnimated(false);
        harness_->settle();
    }
    harness_->rotate(UIInterfaceOrientationPortrait);
}

// A turn with the list on screen lays its rows out for the new orientation: every row the
// table shows holds that orientation's number of tiles across the turned width, newest
// first, and each section (each month on a tablet) ends with its oldest photos, with no
// row of stale or empty tiles after them.
TEST_F(PhotoListTest, ATurnWithTheListShownLaysItsRowsOutForTheNewOrientation) {
    // Seven library photos a day apart: one section on a phone.
    ASSERT_NO_FATAL_FAILURE(FillLibrary(7, [](int i) { return i; }));
    ExpectRowsAfterTurn(UIInterfaceOrientationPortrait, UIInterfaceOrientationLandscapeRight, 4);
    ExpectRowsAfterTurn(UIInterfaceOrientationLandscapeRight, UIInterfaceOrientationPortrait, 3);
}

TEST_F(PhotoListTabletTest, ATurnWithTheListShownLaysItsMonthsOutForTheNewOrientation) {
    // 61 photos a day apart from 1 January 2024: 31 in January, 29 in February, 1 in March.
    ASSERT_NO_FATAL_FAILURE(FillLibrary(61, [](int i) { return i; }));
    ExpectRowsAfterTurn(UIInterfaceOrientationPortrait, UIInterfaceOrientationLandscapeRight, 5);
    ExpectRowsAfterTurn(UIInterfaceOrientationLandscapeLeft, UIInterfaceOrientationPortrait, 4);
}

// Photos selected by taps and taken out of the shown list (the STRING_DELETE entry of the
// item sheet): the rows follow what is left at once. No row is left over, no tile shows a
// photo that left or an index past the end (a reused row's first tile included), and on
// a tablet a month left empty goes.
TEST_F(PhotoListTest, PhotosTakenOutOfTheListLeaveNoRowOrTileBehind) {
    // Seven photos a day apart: rows of 3, 3 and 1, the newest first.
    ASSERT_NO_FATAL_FAILURE(FillLibrary(7, [](int i) { return i; }));
    auto list = Show(photos_->getPhotoLibraryAlbum());
    // The first row's three and the second row's first: the four newest.
    ASSERT_NO_FATAL_FAILURE(RemoveByTaps(list, {{0, 0}, {0, 1}, {0, 2}, {0, 3}}));
    ExpectRowsShowing(list, {{"p00002.jpg", "p00001.jpg", "p00000.jpg"}}, 3);
}

TEST_F(PhotoListTabletTest, PhotosTakenOutOfTheListLeaveNoRowOrTileBehindAndAnEmptyMonthGoes) {
    // 61 photos a day apart from 1 January 2024: March's one, February's 29, January's 31.
    ASSERT_NO_FATAL_FAILURE(FillLibrary(61, [](int i) { return i; }));
    auto list = Show(photos_->getPhotoLibraryAlbum());
    ASSERT_EQ(list->allMonths().size(), 3u);
    // March's photo and February's first row: its four newest (29 to 26 February).
    ASSERT_NO_FATAL_FAILURE(RemoveByTaps(list, {{0, 0}, {1, 0}, {1, 1}, {1, 2}, {1, 3}}));
    std::vector<std::vector<std::string>> months(2);
    for (int i = 55; i >= 31; --i) months[0].push_back(Title(i));  // 25 February back to 1 February
    for (int i = 30; i >= 0; --i) months[1].push_back(Title(i));   // January, newest first
    ExpectRowsShowing(list, months, 4);
}

// ---------------------------------------------------------------------------------------
// Month sections

TEST_F(PhotoListTabletTest, MonthSectionsRunNewestFirstAndAMonthSplitOverTwoBatchesIsJoined) {
    // 520 photos a day apart from 1 January 2024: the first batch holds the newest 500
    // (from 21 January 2024), the second the twenty before them, so January 2024 comes in
    // two parts.
    constexpr int kCount = 520;
    ASSERT_NO_FATAL_FAILURE(FillLibrary(kCount, [](int i) { return i; }));
    auto list = Show(photos_->getPhotoLibraryAlbum());
    ASSERT_EQ(list->photoCounts(), kCount);

    // Expected: month key -> ids oldest first.
    std::map<std::string, std::vector<std::string>> expected;
    for (int i = 0; i < kCount; ++i)
        expected[std::to_string(DateTimeOfDay(i) / 100000000ULL)].push_back(*records_[static_cast<size_t>(i)]->id);
    std::vector<std::string> months;
    for (const auto& [month, ids] : expected) months.insert(months.begin(), month);
    EXPECT_EQ(list->allMonths(), months);
    ASSERT_TRUE(list->sections());
    for (const auto& [month, ids] : expected) {
        SCOPED_TRACE(month);
        std::vector<std::string> held;
        for (const auto& photo : list->sections()->at(month)) held.push_back(photo->objectID());
        EXPECT_EQ(held, ids);
    }
    EXPECT_EQ(expected["202401"].size(), 31u);

    // The table: one section per month, newest first, each headed by its month's full name.
    auto table = list->tableView();
    ASSERT_EQ(table->numberOfSections(), static_cast<int>(months.size()));
    auto header = std::dynamic_pointer_cast<QXPCustomSectionHeaderView>(
        list->tableView_viewForHeaderInSection(table.get(), 0));
    ASSERT_TRUE(header && header->title.lock());
    EXPECT_EQ(header->title.lock()->text(), "June, 2025");
    EXPECT_FLOAT_EQ(table->rectForHeaderInSection(0).size.height, 32);
    EXPECT_EQ(QXPPhotoListViewController::monthHeaderText("201303"), "March, 2013");
    // January 2024 (the last section) has 31 photos: 8 rows of 4 in portrait, the newest
    // (31 January, index 30) first.
    const int last = static_cast<int>(months.size()) - 1;
    EXPECT_EQ(table->numberOfRowsInSection(last), 8);
    auto cell = list->tableView_cellForRowAtIndexPath(table.get(), NSIndexPath::indexPathForRow_inSection(0, last));
    std::vector<int> tags = RowTags(cell);
    tags.resize(4);
    EXPECT_EQ(tags, (std::vector<int>{30, 29, 28, 27}));
}

// ---------------------------------------------------------------------------------------
// Leaving during a load

TEST_F(PhotoListTest, LeavingDuringABufferedLoadStopsTheReadingAndNoLaterBatchChangesTheScreen) {
    // 500 + 4000 + 100: three batches and the end.
    constexpr int kCount = 4600;
    ASSERT_NO_FATAL_FAILURE(FillLibrary(kCount, [](int i) { return i / 40; }));
    auto list = QXPPhotoListViewController::init();
    auto album = photos_->getPhotoLibraryAlbum();
    list->setAlbum(album);
    list->setAlbumName(album->albumName);
    list->setPhotoCounts(album->itemCount);
    lists_.push_back(list);

    // The load thread is held each time it hands the main queue work while the queue was
    // empty (the platform's wake-up hook runs on the handing thread), until the test lets
    // it go on: so the screen can leave between the first batch and the second.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int held = 0;
        int passes = 0;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    std::weak_ptr<QXPPhotoListViewController> weak = list;
    Dispatch_SetMainQueueWakeHook([gate, weak] {
        auto screen = weak.lock();
        auto load = screen ? screen->getPhotoThread() : nullptr;
        if (!load || NSThread::currentThread() != load) return;
        std::unique_lock<std::mutex> lock(gate->mutex);
        ++gate->held;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open || gate->passes > 0; });
        if (!gate->open) --gate->passes;
    });
    auto release = [gate](bool all) {
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (all) gate->open = true;
        ++gate->passes;
        gate->changed.notify_all();
    };
    auto held = [gate] {
        std::lock_guard<std::mutex> lock(gate->mutex);
        return gate->held;
    };
    struct Unhook {
        std::function<void(bool)> release;
        ~Unhook() {
            release(true);
            Dispatch_SetMainQueueWakeHook(nullptr);
        }
    } unhook{release};

    navigation_ = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
    window_->setRootViewController(navigation_);
    harness_->settle();
    // The view loads (and the load starts) with the main queue empty: the load thread is
    // held with its start-of-load resets queued. The screen is shown meanwhile.
    ASSERT_EQ(Dispatch_DrainMainQueue(), 0u);
    ASSERT_TRUE(list->view());
    ASSERT_TRUE(zqe_test::Eventually([&] { return held() == 1; }, kWait, std::chrono::milliseconds(2)));
    navigation_->pushViewController_animated(list, false);
    harness_->settle();
    // Then it is held with the first batch queued, which the screen shows.
    release(false);
    ASSERT_TRUE(zqe_test::Eventually([&] { return held() == 2; }, kWait, std::chrono::milliseconds(2)));
    harness_->settle();
    ASSERT_EQ(list->photoCounts(), 500);
    EXPECT_EQ(list->photoListDataSource()->numberOfPhotos(), 500);

    // Popped: the next batch finds the load cancelled and stops the reading.
    navigation_->popViewControllerAnimated(false);
    release(true);
    ASSERT_TRUE(RunUntil([&] { return !list->getPhotoThread(); }));
    zqe_test::Eventually([] { return Dispatch_DrainMainQueue() == 0; }, kWait, std::chrono::milliseconds(20));
    EXPECT_EQ(list->photoCounts(), 500);
    EXPECT_EQ(list->photoListDataSource()->numberOfPhotos(), 500);
    // One batch found the load cancelled; none was read after it.
    const std::string log = AppLog();
    const std::string line = "load cancelled, reading stopped";
    const size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(line, first + 1), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// The real window

#if defined(ZQE_SCREENS_ART) && defined(ZQE_SCREENS_PROBE)
}  // namespace
#include "probe_comparison.h"
namespace {

// The window host's own screenshot of the list on a real X server matches the offscreen
// snapshot of the same scene.
TEST(PhotoListHostXvfb, TheHostScreenshotOfTheListMatchesTheOffscreenSnapshot) {
    if (!XvfbServer_OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (tools/install-deps installs it)";
    zqe_test::TempDir dir("photo_list_xvfb");
    const std::string expected = dir.sub("offscreen.png"), actual = dir.sub("window.png");
    ASSERT_NO_FATAL_FAILURE(screens_probe_test::WriteOffscreenSnapshot(
        dir.sub("offscreen"), expected, [](const std::string& folder) { return photo_list_test::PhotoListScene_Show(folder); },
        [](const auto& scene) { return photo_list_test::PhotoListScene_Ready(scene); }, [](const auto& scene) { return photo_list_test::PhotoListScene_Describe(scene); },
        [](auto& scene) { photo_list_test::PhotoListScene_End(scene); }));
    screens_probe_test::ExpectProbeScreenshotMatches("photo-list", dir.sub("window"), expected, actual, 4, "LIST_KEEP_SHOTS",
                                                     "list");
}
#endif

}  // namespace
