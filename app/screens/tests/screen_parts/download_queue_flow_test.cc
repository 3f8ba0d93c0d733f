// The download-queue screen against the daemon in process, the loopback cloud and the PC
// stand-in as media server: its rows are the photos the real download engine fetches from
// the PC, they leave as those downloads complete, and stop-all empties the list and the
// engine's queue; rows a stalled PC failed complete once it answers again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "../../../photos/tests/download_support.h"
#include "../../../photos/tests/mirror_support.h"
#include "base/QXPAppStatus.h"
#include "cloud/QXCCDIDaemonPort.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXFilePathManager.h"
#include "dispatch/clock.h"
#include "manager_flow_fixture.h"
#include "small_disk_sandbox.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPPhotoManager.h"
#include "queue_test_support.h"
#include "screens/QXPDownloadQueueViewController.h"
#include "screens/QXPSceneHandler.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit_testing/UITestHarness.h"

namespace {

using queue_test::Text;

constexpr std::chrono::milliseconds kLong{90000};
constexpr int kLowPriority = -4;

class DownloadQueueFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    UIUserInterfaceIdiom Idiom() const override { return UIUserInterfaceIdiomPhone; }
    void SetUp() override {
        // The device's screen: a phone's, or a tablet's for a fixture of that idiom.
        h_ = std::make_unique<UITestHarness>(
            Idiom(), Idiom() == UIUserInterfaceIdiomPad ? CGSizeMake(768, 1024) : CGSizeMake(320, 568));
        ManagerFlowTest::SetUp();
        if (HasFatalFailure()) return;
        // The harness gives the screen a window; the daemon runs in real time.
        Clock::useReal();
        window_ = h_->makeWindow();
        NSBundle_SetMainBundlePath(ZQE_SCREENS_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
        SetMediaAppForeground(true);
        std::vector<QXMediaRecordPtr> listed;
        // Every photo the PC published is listed before the mirror is made from the list.
        const size_t published = app().Pc()->CurrentCatalog().PhotoFileCount();
        ASSERT_GT(published, 1u);
        ASSERT_TRUE(dltest::Eventually(
            [&] { return manager_->readPhotosFromCCD(&listed) == 0 && listed.size() >= published; }, kLong))
            << "the daemon lists " << listed.size() << " of the " << published << " photos the PC published";
        downloads_ = QDDownloadManager::create(dltest::SessionOver([this] { return manager_; }));
        QXPCloudPhotoLinks links;
        links.readPhotoAlbums = [this](std::vector<QXMediaRecordPtr>* list) { return manager_->readPhotoAlbumsFromCCD(list); };
        links.readPhotos = [this](std::vector<QXMediaRecordPtr>* list) { return manager_->readPhotosFromCCD(list); };
        links.isCCDSetupComplete = [] { return true; };
        links.hasMediaServer = [] { return true; };
        links.downloadManager = [this] { return downloads_; };
        links.databasePath = QXFilePathManager::getCachesDirectory() + "/PhotoData.db";
        library_ = QXPCloudPhotoManager2::create(std::move(links));
        mirrortest::Recorder refreshed;
        library_->start();
        ASSERT_TRUE(refreshed.waitFor(QXPNotificationRefreshComplete, QXPSyncFeaturePhotoMetadata, 1, kLong))
            << "the mirror's first refresh of the photos' metadata never completed";
        ASSERT_TRUE(dltest::Eventually([&] { return !library_->isRefreshRunning(); }, kLong))
            << "the mirror's refresh still runs after its completion";
        auto photos = QXPPhotoManager::defaultPhotoManager();
        photos->setDownloadManager(downloads_);
        photos->setCloudPhotoManager2(library_);
    }
    void TearDown() override {
        QXPSceneHandler::setTabBarControllerSource(nullptr);
        if (app_ && app().Pc()) app().Pc()->SetStall(zqe_pc::PcDevice::Stall::none);
        if (navigation_) navigation_->setViewControllers_animated({}, false);
        screen_.reset();
        navigation_.reset();
        tabs_.reset();
        window_.reset();
        QXPLoadingActivityAlert::dismiss();
        QXAlertView::resetClassStateForTesting();
        if (downloads_) downloads_->cancelAllDownloads();
        h_->advance(0.05);
        auto photos = QXPPhotoManager::defaultPhotoManager();
        photos->setDownloadManager(nullptr);
        photos->setCloudPhotoManager2(nullptr);
        library_.reset();
        downloads_.reset();
        NSBundle_SetMainBundlePath("");
        QXPAppStatus::reset();
        ManagerFlowTest::TearDown();
    }
    bool Until(const std::function<bool()>& pred) {
        return zqe_test::Eventually(
            [&] {
                h_->advance(0.02);
                return pred();
            },
            kLong, std::chrono::milliseconds(1));
    }
    std::vector<QXPPhotoPtr> StillPhotos() {
        std::vector<QXPPhotoPtr> out;
        for (auto& p : library_->getAllPhotosIsOfflineOnly(false).value_or(std::vector<QXPPhotoPtr>{}))
            if (p->type() == QXPPhotoTypeCloudPhoto) out.push_back(p);
        return out;
    }
    // Queues `photos` for download and holds the engine's low-priority queue: what has not
    // finished by then stays in the queue. Answers the photos still downloading.
    std::vector<QXPPhotoPtr> QueueAndHold(const std::vector<QXPPhotoPtr>& photos) {
        library_->downloadPhotos_setHighPriority(photos, false);
        downloads_->setSuspended_byPriority(true, kLowPriority);
        return library_->getDownloadingPhotos().value_or(std::vector<QXPPhotoPtr>{});
    }
    void ShowScreen() {
        screen_ = QXPDownloadQueueViewController::init();
        navigation_ = std::make_shared<UINavigationController>(screen_);
        window_->setRootViewController(navigation_);
    }
    // The photos the library still downloads: a transfer whose last bytes were already
    // on their way when the queue was held may still complete and leave.
    std::vector<std::string> StillDownloading() const {
        return Ids(library_->getDownloadingPhotos().value_or(std::vector<QXPPhotoPtr>{}));
    }
    // The screen lists some rows, and they are the photos still downloading.
    bool RowsAreTheDownloads() const {
        const auto listed = Listed();
        return !listed.empty() && listed == StillDownloading();
    }
    std::vector<std::string> Listed() const {
        std::vector<std::string> ids;
        for (auto& p : screen_->downloadingPhotos()) ids.push_back(p->objectID());
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    static std::vector<std::string> Ids(std::vector<QXPPhotoPtr> photos) {
        std::vector<std::string> ids;
        for (auto& p : photos) ids.push_back(p->objectID());
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // The size text of the shown row `row`.
    std::string RowText(int row) {
        auto table = screen_->photoTableView.lock();
        auto cell = table ? std::dynamic_pointer_cast<QXPDownloadQueueCell>(
                                table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(row, 0)))
                          : nullptr;
        auto label = cell ? cell->sizeLabel.lock() : nullptr;
        return label ? label->text() : std::string("(no row)");
    }
    // The pause control as the device shows it: the phone's button under the list, the
    // tablet's bar button (the right bar holds stop, then pause).
    UIViewPtr PauseControl() const {
        if (Idiom() != UIUserInterfaceIdiomPad) return screen_->pauseButton.lock();
        const auto items = screen_->navigationItem()->rightBarButtonItems();
        return items.size() == 2 ? items[1]->itemView() : nullptr;
    }
    std::string PauseTitle() const {
        if (Idiom() != UIUserInterfaceIdiomPad) {
            auto pause = screen_->pauseButton.lock();
            return pause ? pause->titleForState(UIControlStateNormal) : "(no button)";
        }
        const auto items = screen_->navigationItem()->rightBarButtonItems();
        return items.size() == 2 ? items[1]->title() : "(no bar buttons)";
    }
    // With QUEUE_SHOTS naming a folder, the screen as the user sees it goes there.
    void Picture(const std::string& what) {
        if (const char* folder = std::getenv("QUEUE_SHOTS"))
            h_->snapshot().writePNG(std::string(folder) + "/queue_" +
                                    (Idiom() == UIUserInterfaceIdiomPad ? "tablet_" : "phone_") + what + ".png");
    }
    // Kept and held while the screen shows them paused; the screen covered by another
    // while its downloads are cancelled and one photo is kept again, which sets the
    // engine's queue running by itself: back on the screen, its one row is that photo
    // (whose file the PC cuts half way, so that it stays, failed), its pause control says
    // what the engine does, and one press of it pauses.
    void ThePauseControlFollowsTheEngineThatResumedByItself() {
        auto held = QueueAndHold(StillPhotos());
        ASSERT_FALSE(held.empty());
        ShowScreen();
        ASSERT_TRUE(Until([&] { return RowsAreTheDownloads(); }));
        ASSERT_EQ(PauseTitle(), Text("STRING_RESUME_ALL"));
        Picture("paused");

        navigation_->pushViewController_animated(std::make_shared<UIViewController>(), false);
        h_->advance(0.1);
        library_->cancelDownloadForPhotos(held);
        ASSERT_FALSE(FilesAtPc(held.front()).empty()) << FileAtPc(held.front());
        app().Pc()->SetStall(zqe_pc::PcDevice::Stall::cutBody, FilesAtPc(held.front()));
        library_->downloadPhotos_setHighPriority({held.front()}, false);
        ASSERT_FALSE(downloads_->isSuspended(kLowPriority)) << "the engine did not set its queue running";
        navigation_->popViewControllerAnimated(false);
        ASSERT_TRUE(Until([&] { return Listed() == Ids({held.front()}); })) << Listed().size() << " rows";
        ASSERT_TRUE(Until([&] { return PauseTitle() == Text("STRING_PAUSE_ALL"); }))
            << "the screen says " << PauseTitle() << " while the engine runs";
        EXPECT_FALSE(screen_->isPaused());
        Picture("resumed_by_the_engine");

        auto pause = PauseControl();
        ASSERT_TRUE(pause);
        h_->tap(pause);
        ASSERT_TRUE(Until([&] { return PauseTitle() == Text("STRING_RESUME_ALL"); }));
        EXPECT_TRUE(downloads_->isSuspended(kLowPriority)) << "one press did not pause";
        h_->tap(PauseControl());
        ASSERT_TRUE(Until([&] { return PauseTitle() == Text("STRING_PAUSE_ALL"); }));
        EXPECT_FALSE(downloads_->isSuspended(kLowPriority));
    }
    // The PC's address of a photo's file (its address without the file's name), and the
    // beginning of every file's address ("" when the address has no such form).
    static std::string FileAtPc(const QXPPhotoPtr& photo) {
        const std::string path = photo->remoteURL() ? photo->remoteURL()->path() : std::string();
        return path.substr(0, path.rfind('/'));
    }
    static std::string FilesAtPc(const QXPPhotoPtr& photo) {
        const std::string file = FileAtPc(photo);
        const size_t content = file.find("/c/");
        return content == std::string::npos ? std::string() : file.substr(0, content + 3);
    }
    // The app's tabs, the scene handler's tab bar controller: the first tab's list (a
    // plain screen in its place) pushes the queue screen, the second tab is another one.
    void ShowScreenInTabs() {
        navigation_ = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
        tabs_ = std::make_shared<UITabBarController>();
        tabs_->setViewControllers({navigation_, std::make_shared<UINavigationController>(std::make_shared<UIViewController>())});
        std::weak_ptr<UITabBarController> weak = tabs_;
        QXPSceneHandler::setTabBarControllerSource([weak] { return weak.lock(); });
        window_->setRootViewController(tabs_);
        h_->advance(0.05);
        screen_ = QXPDownloadQueueViewController::init();
        navigation_->pushViewController_animated(screen_, false);
    }
    int RowOf(const QXPPhotoPtr& photo) const {
        const auto& rows = screen_->downloadingPhotos();
        for (size_t r = 0; r < rows.size(); ++r)
            if (rows[r]->objectID() == photo->objectID()) return static_cast<int>(r);
        return -1;
    }
    // What the row of `photo` reads, "(not listed)" without one.
    std::string TextOf(const QXPPhotoPtr& photo) {
        const int row = RowOf(photo);
        return row < 0 ? std::string("(not listed)") : RowText(row);
    }
    // The progress the engine has of `photo`'s download, 0 to 100 (-1: it knows none).
    int EngineProgress(const QXPPhotoPtr& photo) const {
        auto item = downloads_->getQXDownloadItemByObjectId(QXPPhotoHandler::setDownloadObjectId(*photo), kLowPriority);
        return item ? item->progress() : -1;
    }
    // The running row's text for a download at `percent` of `photo`'s file.
    static std::string RunningText(const QXPPhotoPtr& photo, int percent) {
        const auto total = static_cast<int64_t>(photo->fileSize());
        const auto done = static_cast<int64_t>(static_cast<float>(percent) / 100.0f * static_cast<float>(total));
        return QXPDownloadQueueViewController::SizeformatFromByte(done) + " / " +
               QXPDownloadQueueViewController::SizeformatFromByte(total);
    }
    // The empty queue as either device shows it: its text, no list and no pause or stop.
    bool EmptyQueueShown() const {
        auto empty = screen_->noitemView.lock();
        auto table = screen_->photoTableView.lock();
        if (!screen_->downloadingPhotos().empty() || !empty || empty->isHidden() || !table || !table->isHidden())
            return false;
        if (Idiom() == UIUserInterfaceIdiomPad) return screen_->navigationItem()->rightBarButtonItems().empty();
        auto buttons = screen_->buttonsView.lock();
        return buttons && buttons->isHidden();
    }
    bool IsFileKept(const QXPPhotoPtr& photo) const {
        return downloads_->isFileDownloadedByObjectId(QXPPhotoHandler::setDownloadObjectId(*photo)).has_value();
    }
    // Two photos kept and held, shown paused. Covered by a pushed screen while one of them
    // is cancelled, a third is kept, the queue runs again and the other goes half way:
    // back, the rows are the two downloads, the one half way with its sizes, the new one
    // waiting, and the pause control pauses. Covered by the other tab while both
    // complete: back, the empty queue. Each return reads the list once, and the rows
    // shown stay until the new ones replace them.
    void TheQueueShownAgainIsTheQueueAsItIsNow() {
        const auto photos = StillPhotos();
        ASSERT_GE(photos.size(), 3u);
        const QXPPhotoPtr cancelled = photos[0], halfWay = photos[1], later = photos[2];
        const std::string halfWayFile = FileAtPc(halfWay), content = FilesAtPc(halfWay);
        ASSERT_FALSE(content.empty()) << halfWayFile;
        // No file is answered until the queue is held: both stay in it.
        app().Pc()->SetStall(zqe_pc::PcDevice::Stall::silent, content);
        library_->downloadPhotos_setHighPriority({cancelled, halfWay}, false);
        downloads_->setSuspended_byPriority(true, kLowPriority);
        ShowScreenInTabs();
        ASSERT_TRUE(Until([&] { return Listed() == Ids({cancelled, halfWay}); })) << Listed().size() << " rows";
        ASSERT_TRUE(Until([&] { return QXPLoadingActivityAlert::fullViewIndicator() == nullptr; }));
        EXPECT_EQ(PauseTitle(), Text("STRING_RESUME_ALL"));
        EXPECT_EQ(TextOf(cancelled), Text("STRING_PAUSED"));
        EXPECT_EQ(TextOf(halfWay), Text("STRING_PAUSED"));
        EXPECT_EQ(screen_->listLoadCount(), 1) << "the first appearance read the list again";
        Picture("before_covered");

        // Covered by a pushed screen.
        navigation_->pushViewController_animated(std::make_shared<UIViewController>(), false);
        h_->advance(0.1);
        app().Pc()->SetStall(zqe_pc::PcDevice::Stall::stallBody, halfWayFile);
        library_->cancelDownloadForPhotos({cancelled});
        library_->downloadPhotos_setHighPriority({later}, false);
        downloads_->setSuspended_byPriority(false, kLowPriority);
        ASSERT_TRUE(Until([&] { return app().Pc()->StallsHeld() >= 1 && EngineProgress(halfWay) >= 40; }))
            << "the download did not go half way: " << EngineProgress(halfWay) << " %";
        h_->advance(0.5);  // the last of the first half arrives
        const int percent = EngineProgress(halfWay);
        const auto rowsBeforeReturn = screen_->downloadingPhotos();
        navigation_->popViewControllerAnimated(false);
        // Until the list is read again the rows shown stay, with no loading indicator.
        bool flickered = false;
        const auto back = [&] {
            auto table = screen_->photoTableView.lock();
            flickered = flickered || QXPLoadingActivityAlert::fullViewIndicator() || !table || table->isHidden() ||
                        screen_->downloadingPhotos().empty();
            return Listed() == Ids({halfWay, later}) && TextOf(halfWay) == RunningText(halfWay, percent) &&
                   TextOf(later) == Text("STRING_WAITING") && PauseTitle() == Text("STRING_PAUSE_ALL");
        };
        ASSERT_TRUE(Until(back)) << "back from the pushed screen: " << Listed().size() << " rows ("
                                 << rowsBeforeReturn.size() << " before), half way one says " << TextOf(halfWay)
                                 << " for " << percent << " %, the new one " << TextOf(later) << ", pause control "
                                 << PauseTitle();
        h_->advance(0.5);  // a turn later
        EXPECT_TRUE(back());
        EXPECT_FALSE(flickered) << "the rows went away or the loading indicator showed while the list was read again";
        EXPECT_EQ(screen_->listLoadCount(), 2) << "one return, one read of the list";
        auto row = std::dynamic_pointer_cast<QXPDownloadQueueCell>(screen_->photoTableView.lock()->cellForRowAtIndexPath(
            NSIndexPath::indexPathForRow_inSection(RowOf(halfWay), 0)));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->nameLabel.lock()->text(), halfWay->title());
        EXPECT_FLOAT_EQ(row->progressView.lock()->progress(), static_cast<float>(percent) / 100.0f);
        EXPECT_FALSE(screen_->isPaused());
        Picture("back_from_a_pushed_screen");

        // Covered by the other tab while both complete.
        tabs_->setSelectedIndex(1);
        h_->advance(0.1);
        app().Pc()->SetStall(zqe_pc::PcDevice::Stall::none);
        ASSERT_TRUE(Until([&] { return IsFileKept(halfWay) && IsFileKept(later) && StillDownloading().empty(); }))
            << "the downloads did not complete";
        tabs_->setSelectedIndex(0);
        ASSERT_TRUE(Until([&] { return EmptyQueueShown(); }))
            << "back from the other tab: " << Listed().size() << " rows, the first saying " << RowText(0);
        h_->advance(0.5);
        EXPECT_TRUE(EmptyQueueShown());
        EXPECT_EQ(screen_->listLoadCount(), 3);
        EXPECT_FALSE(IsFileKept(cancelled));
        Picture("back_from_the_other_tab");
    }
    bool EmptyShown() const {
        auto empty = screen_->noitemView.lock();
        auto table = screen_->photoTableView.lock();
        auto buttons = screen_->buttonsView.lock();
        return screen_->downloadingPhotos().empty() && empty && !empty->isHidden() && table && table->isHidden() &&
               buttons && buttons->isHidden();
    }

    std::unique_ptr<UITestHarness> h_;
    UIWindowPtr window_;
    std::shared_ptr<QDDownloadManager> downloads_;
    QXPCloudPhotoManager2Ptr library_;
    std::shared_ptr<QXPDownloadQueueViewController> screen_;
    std::shared_ptr<UINavigationController> navigation_;
    std::shared_ptr<UITabBarController> tabs_;
};

TEST_F(DownloadQueueFlowTest, TheQueueShownAgainIsTheQueueAsItIsNow) { TheQueueShownAgainIsTheQueueAsItIsNow(); }

TEST_F(DownloadQueueFlowTest, RowsFollowRealDownloadsAndStopAllEmptiesTheList) {
    // The engine's low-priority queue runs one transfer at a time: of two or more photos
    // queued at once, all but the one it started are still waiting when the queue is held
    // (the started one may complete before the hold reaches it). Each step below queues
    // at least two photos that are not downloaded yet.
    auto photos = StillPhotos();
    ASSERT_GE(photos.size(), 3u) << "the PC's sample media hold photos";
    const std::vector<QXPPhotoPtr> allButFirst(photos.begin() + 1, photos.end());

    // Stop all, confirmed: the list and the engine's queue are empty.
    auto held = QueueAndHold(allButFirst);
    ASSERT_FALSE(held.empty()) << "all " << allButFirst.size() << " downloads completed before the queue was held";
    ShowScreen();
    ASSERT_TRUE(Until([&] { return RowsAreTheDownloads(); }))
        << "before stop all: " << Listed().size() << " rows for " << StillDownloading().size() << " downloads";
    auto stop = screen_->stopButton.lock();
    ASSERT_TRUE(stop);
    h_->tap(stop);
    // The confirmation takes touches once it has come to rest.
    ASSERT_TRUE(Until([&] {
        auto alert = QXAlertView::currentAlertView();
        return alert && alert->isVisible() && !QXAlertView::isAnimating() && h_->button(Text("STRING_YES")) != nullptr;
    })) << "stop all's confirmation never came to rest with its yes button: alert "
        << (QXAlertView::currentAlertView() ? "shown" : "not shown");
    h_->tap(h_->button(Text("STRING_YES")));
    ASSERT_TRUE(Until([&] { return EmptyShown(); })) << "after stop all: " << Listed().size() << " rows left, alert "
                                                     << (QXAlertView::currentAlertView() ? "shown" : "closed");
    EXPECT_TRUE(Until([&] { return downloads_->getActiveCountWithPriority(kLowPriority) == 0; }))
        << "after stop all the engine still runs " << downloads_->getActiveCountWithPriority(kLowPriority)
        << " kept downloads";
    // None left to list (the engine then holds no download at all: no list).
    EXPECT_TRUE(library_->getDownloadingPhotos().value_or(std::vector<QXPPhotoPtr>{}).empty())
        << "after stop all the library still downloads " << StillDownloading().size() << " photos";
    // The confirmation and the wait's alert are gone before the next screen takes taps.
    ASSERT_TRUE(Until([] { return QXAlertView::currentAlertView() == nullptr; }))
        << "after stop all an alert stays up";
    navigation_->setViewControllers_animated({}, false);
    h_->advance(0.05);

    // All of them queued (the stopped ones again; at most one was downloaded before the
    // stop): the held downloads are the rows, paused; resumed, they complete and leave.
    held = QueueAndHold(photos);
    ASSERT_FALSE(held.empty()) << "all " << photos.size() << " downloads completed before the queue was held";
    ShowScreen();
    ASSERT_TRUE(Until([&] { return RowsAreTheDownloads(); }))
        << "held again: " << Listed().size() << " rows for " << StillDownloading().size() << " downloads";
    EXPECT_TRUE(screen_->isPaused()) << "the screen of a held queue does not show it paused";
    auto pause = screen_->pauseButton.lock();
    ASSERT_TRUE(pause);
    EXPECT_EQ(pause->titleForState(UIControlStateNormal), Text("STRING_RESUME_ALL"));
    h_->tap(pause);  // resume all
    ASSERT_TRUE(Until([&] { return EmptyShown(); })) << "after resume all: " << Listed().size() << " rows left";
    EXPECT_FALSE(downloads_->isSuspended(kLowPriority)) << "resume all left the kept downloads held";
    EXPECT_TRUE(library_->getDownloadingPhotos().value_or(std::vector<QXPPhotoPtr>{1}).empty())
        << "after resume all the library still downloads " << StillDownloading().size() << " photos";
}

TEST_F(DownloadQueueFlowTest, ThePauseControlFollowsTheEngineThatResumedByItself) {
    ThePauseControlFollowsTheEngineThatResumedByItself();
}

class DownloadQueueTabletFlowTest : public DownloadQueueFlowTest {
protected:
    UIUserInterfaceIdiom Idiom() const override { return UIUserInterfaceIdiomPad; }
};

TEST_F(DownloadQueueTabletFlowTest, ThePauseControlFollowsTheEngineThatResumedByItself) {
    ThePauseControlFollowsTheEngineThatResumedByItself();
}

TEST_F(DownloadQueueTabletFlowTest, TheQueueShownAgainIsTheQueueAsItIsNow) { TheQueueShownAgainIsTheQueueAsItIsNow(); }

// The PC stops answering while kept photos download: each row ends in the download's
// time-out and says it failed, the screen staying live; once the PC answers again the
// queue's own resume (its policy as the app sets it) takes the failed downloads again, they
// complete and leave the list, each file whole.
TEST_F(DownloadQueueFlowTest, RowsThatAStalledPcFailedCompleteWhenThePcAnswersAgain) {
    // The policies the app sets at launch: the kept downloads resume while the media server
    // is online.
    downloads_->setDownloadPriorityQueue(QDDownloadPriorityLow, 2);
    downloads_->setDownloadPriorityQueue(QDDownloadPriorityNormal, 3);
    downloads_->setDownloadPriorityQueue(QDDownloadPriorityHigh, 1);
    // The downloads' time-out, shortened so that each stall ends soon.
    downloads_->setTimeoutInterval(2.0);
    auto photos = StillPhotos();
    ASSERT_GE(photos.size(), 2u);
    const std::vector<QXPPhotoPtr> kept(photos.begin(), photos.begin() + 2);
    app().Pc()->SetStall(zqe_pc::PcDevice::Stall::silent, "/mm/");
    library_->downloadPhotos_setHighPriority(kept, false);
    ShowScreen();
    ASSERT_TRUE(Until([&] { return Listed().size() == kept.size(); })) << Listed().size() << " rows";
    auto picture = [&](const std::string& what) {
        if (const char* keep = std::getenv("ZQE_KEEP_SHOTS"))
            h_->snapshot().writePNG(std::string(keep) + "/queue_" + what + ".png");
    };

    // Every row says it failed once its download has timed out.
    const std::string fail = Text("STRING_FAIL");
    auto rowText = [&](int row) { return RowText(row); };
    ASSERT_TRUE(Until([&] {
        for (int r = 0; r < static_cast<int>(kept.size()); ++r)
            if (rowText(r).rfind(fail, 0) != 0) return false;
        return true;
    })) << "rows say " << rowText(0) << " and " << rowText(1);
    EXPECT_GE(app().Pc()->StallsTaken(), 2);
    EXPECT_FALSE(EmptyShown());
    picture("failed");

    // The PC answers again: the queue takes the failed downloads again on its own, and they
    // complete and leave the list.
    app().Pc()->SetStall(zqe_pc::PcDevice::Stall::none);
    ASSERT_TRUE(Until([&] { return EmptyShown(); })) << Listed().size() << " rows left, saying " << rowText(0);
    picture("done");
    for (const auto& p : kept) {
        auto file = downloads_->isFileDownloadedByObjectId(QXPPhotoHandler::setDownloadObjectId(*p));
        ASSERT_TRUE(file) << p->objectID();
        EXPECT_EQ(static_cast<uint64_t>(dltest::FileSize(file->path())), p->fileSize()) << p->objectID();
    }
}

// Many kept at once and the queue held (Pause all): each row reads its photo's name and
// album with the paused state and its gauge; a row's cancel takes that photo out of the
// engine (no record, no file) so that resuming all never brings it back, while every other
// row completes and leaves.
TEST_F(DownloadQueueFlowTest, ManyHeldRowsReadTheirPhotosAndACancelledOneNeverComesBackOnResume) {
    auto photos = StillPhotos();
    ASSERT_GE(photos.size(), 3u);
    auto held = QueueAndHold(photos);
    ASSERT_GE(held.size(), 2u) << "the held queue keeps most of the photos";
    ShowScreen();
    ASSERT_TRUE(Until([&] { return RowsAreTheDownloads(); }))
        << Listed().size() << " rows for " << StillDownloading().size() << " downloads";
    auto table = screen_->photoTableView.lock();
    ASSERT_TRUE(table);
    const auto rows = screen_->downloadingPhotos();
    for (size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        auto cell = std::dynamic_pointer_cast<QXPDownloadQueueCell>(
            table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(static_cast<int>(r), 0)));
        if (!cell) continue;  // below the screen
        EXPECT_EQ(cell->nameLabel.lock()->text(), rows[r]->title());
        EXPECT_EQ(cell->infoLabel.lock()->text(), rows[r]->albumName());
        const std::string size = cell->sizeLabel.lock()->text();
        EXPECT_EQ(size.rfind(Text("STRING_PAUSED"), 0), 0u) << size;
        EXPECT_FLOAT_EQ(cell->progressView.lock()->progress(), rows[r]->downloadProgress() / 100.0f);
    }
    if (const char* folder = std::getenv("QUEUE_SHOTS")) h_->snapshot().writePNG(std::string(folder) + "/queue_held.png");

    // The first row's cancel. A held transfer whose last bytes were already on their way
    // may still complete, also while the finger is down: its row leaves, the rows below
    // move up, and the cancel takes the photo that the first row shows when the finger
    // lifts. So the cancelled photo is the one of the rows that left without being kept.
    h_->advance(1.0);
    auto first = std::dynamic_pointer_cast<QXPDownloadQueueCell>(
        table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(0, 0)));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->tag(), 0);
    ASSERT_EQ(first->nameLabel.lock()->text(), screen_->downloadingPhotos().front()->title());
    h_->tap(first->cancelButton.lock());
    QXPPhotoPtr cancelled;
    size_t completed = 0;
    // The rows left are the downloads still running, and of the rows that left, one is
    // cancelled (no row, no file, no record) and every other one completed (its file kept).
    const auto settled = [&] {
        const auto left = screen_->downloadingPhotos();
        if (Listed() != StillDownloading()) return false;
        QXPPhotoPtr gone;
        size_t kept = 0;
        for (const auto& p : rows) {
            if (std::find(left.begin(), left.end(), p) != left.end()) continue;
            const std::string id = QXPPhotoHandler::setDownloadObjectId(*p);
            if (downloads_->isFileDownloadedByObjectId(id)) ++kept;
            else if (gone || downloads_->getQXDownloadItemByObjectID(id)) return false;
            else gone = p;
        }
        if (!gone || left.size() != rows.size() - 1 - kept) return false;
        cancelled = gone;
        completed = kept;
        return true;
    };
    ASSERT_TRUE(Until(settled)) << "the rows or their downloads did not settle: " << Listed().size() << " rows for "
                                << StillDownloading().size() << " downloads, of " << rows.size() << " held";
    const std::string cancelledId = QXPPhotoHandler::setDownloadObjectId(*cancelled);
    EXPECT_NE(cancelled->downloadStatus(), QXPDownloadStatusDownloaded);
    // (At most the one transfer that was running when the queue was held completes.)
    EXPECT_LE(completed, 1u);
    if (const char* folder = std::getenv("QUEUE_SHOTS")) h_->snapshot().writePNG(std::string(folder) + "/queue_cancelled.png");

    // Resume all: the others complete and leave; the cancelled one is neither asked for
    // nor kept.
    h_->tap(screen_->pauseButton.lock());
    ASSERT_TRUE(Until([&] { return EmptyShown(); })) << Listed().size() << " rows left";
    EXPECT_FALSE(downloads_->isFileDownloadedByObjectId(cancelledId));
    EXPECT_FALSE(downloads_->getQXDownloadItemByObjectID(cancelledId));
    for (const auto& r : downloads_->queryDownloadItemsByObjectID(cancelledId)) ADD_FAILURE() << "a row stayed: " << r->status();
    for (const auto& p : rows)
        if (p != cancelled) EXPECT_TRUE(downloads_->isFileDownloadedByObjectId(QXPPhotoHandler::setDownloadObjectId(*p))) << p->title();
    // A resume by the engine's policy (the app's start, a device change) leaves it out too.
    downloads_->resumeDownload();
    h_->advance(0.5);
    EXPECT_FALSE(downloads_->getOperationByObjectId_fromQ(cancelledId, downloads_->getOperationQ(kLowPriority)));
    for (const auto& p : library_->getAllPhotosIsOfflineOnly(false).value_or(std::vector<QXPPhotoPtr>{}))
        if (p->objectID() == cancelled->objectID()) EXPECT_NE(p->downloadStatus(), QXPDownloadStatusDownloaded);
}

// The app's sandbox on a small disk: photos kept while the disk has no room.
class DownloadQueueOnASmallDisk : public zqe_app_test::OnASmallDisk<DownloadQueueFlowTest> {
protected:
    void Shot(const std::string& what) { Picture("full_disk_" + what); }
    // Kept, held, and the disk then filled: every held row says it failed once the queue
    // runs again; one is cancelled; with room again one resume brings every other one at
    // once, each leaves the list, and the cancelled one never comes back.
    void FailedRowsOnAFullDiskComeWithRoomAndACancelledOneStaysAway() {
        auto held = QueueAndHold(StillPhotos());
        ASSERT_GE(held.size(), 2u) << "the held queue keeps most of the photos";
        ShowScreen();
        ASSERT_TRUE(Until([&] { return RowsAreTheDownloads(); }));
        Shot("held");
        ASSERT_TRUE(disk_->Fill(0));
        downloads_->setSuspended_byPriority(false, kLowPriority);
        const std::string fail = Text("STRING_FAIL");
        // (A held transfer whose last bytes were already on their way may still complete.)
        ASSERT_TRUE(Until([&] {
            const auto rows = static_cast<int>(screen_->downloadingPhotos().size());
            if (rows < 2) return false;
            for (int r = 0; r < rows; ++r)
                if (RowText(r).rfind(fail, 0) != 0) return false;
            return true;
        })) << Listed().size() << " rows, the first saying " << RowText(0);
        Shot("failed");
        held = screen_->downloadingPhotos();
        disk_->Free();

        // The first row's cancel.
        h_->advance(1.0);
        const QXPPhotoPtr cancelled = screen_->downloadingPhotos().front();
        const std::string cancelledId = QXPPhotoHandler::setDownloadObjectId(*cancelled);
        auto table = screen_->photoTableView.lock();
        ASSERT_TRUE(table);
        auto first = std::dynamic_pointer_cast<QXPDownloadQueueCell>(
            table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(0, 0)));
        ASSERT_TRUE(first);
        h_->tap(first->cancelButton.lock());
        ASSERT_TRUE(Until([&] {
            return screen_->downloadingPhotos().size() == held.size() - 1 &&
                   !downloads_->getQXDownloadItemByObjectID(cancelledId);
        }));
        Shot("cancelled");

        // Room again (the failed downloads have left their queue, as a while later): one
        // resume takes every other one, and they complete and leave.
        ASSERT_TRUE(Until([&] { return downloads_->getOperationQ(kLowPriority)->operationCount() == 0; }));
        downloads_->resumeDownload();
        EXPECT_EQ(downloads_->getOperationQ(kLowPriority)->operationCount(), held.size() - 1)
            << "the resume did not queue every other kept photo";
        ASSERT_TRUE(Until([&] {
            auto empty = screen_->noitemView.lock();
            return screen_->downloadingPhotos().empty() && empty && !empty->isHidden();
        })) << Listed().size() << " rows left, saying " << RowText(0);
        Shot("done");
        for (const auto& p : held) {
            const std::string id = QXPPhotoHandler::setDownloadObjectId(*p);
            if (p->objectID() == cancelled->objectID()) {
                EXPECT_FALSE(downloads_->isFileDownloadedByObjectId(id));
                EXPECT_TRUE(downloads_->queryDownloadItemsByObjectID(id).empty()) << "a row of the cancelled photo";
            } else {
                EXPECT_TRUE(downloads_->isFileDownloadedByObjectId(id)) << p->title();
            }
        }
        downloads_->resumeDownload();
        EXPECT_FALSE(downloads_->getOperationByObjectId_fromQ(cancelledId, downloads_->getOperationQ(kLowPriority)));
    }
    // Photos kept offline while the disk has no room at all, then the queue held: the
    // mirror cannot note them as asked for, yet the screen lists every one of them, and
    // stop-all cancels them all, in the engine too.
    void PhotosKeptWithNoRoomAtAllAreListedAndStopAllCancelsThem() {
        const auto photos = StillPhotos();
        ASSERT_GE(photos.size(), 2u);
        ASSERT_TRUE(disk_->Fill(0));
        library_->downloadPhotos_setHighPriority(photos, false);
        downloads_->setSuspended_byPriority(true, kLowPriority);
        ASSERT_TRUE(library_
                        ->getPhotosWithConditions_withArgumentsInArray_orderBy(std::string("DOWNLOAD_STATUS=1"),
                                                                               std::nullopt, std::nullopt)
                        .value_or(std::vector<QXPPhotoPtr>{})
                        .empty())
            << "the full disk took the mirror's write";
        ASSERT_EQ(downloads_->getActiveCountWithPriority(kLowPriority), photos.size());
        ShowScreen();
        ASSERT_TRUE(Until([&] { return Listed() == Ids(photos); }))
            << Listed().size() << " rows for " << photos.size() << " photos queued";
        // Held, or failed for want of room (the one the queue had started).
        for (int r = 0; r < static_cast<int>(photos.size()); ++r)
            EXPECT_TRUE(RowText(r) == Text("STRING_PAUSED") || RowText(r).rfind(Text("STRING_FAIL"), 0) == 0)
                << r << ": " << RowText(r);
        EXPECT_EQ(PauseTitle(), Text("STRING_RESUME_ALL"));
        Shot("no_room_listed");

        screen_->handleStopAll(nullptr);
        ASSERT_TRUE(Until([&] {
            auto alert = QXAlertView::currentAlertView();
            return alert && alert->isVisible() && !QXAlertView::isAnimating() && h_->button(Text("STRING_YES")) != nullptr;
        }));
        h_->tap(h_->button(Text("STRING_YES")));
        ASSERT_TRUE(Until([&] {
            auto empty = screen_->noitemView.lock();
            return screen_->downloadingPhotos().empty() && empty && !empty->isHidden();
        })) << Listed().size() << " rows left";
        EXPECT_TRUE(Until([&] { return downloads_->getActiveCountWithPriority(kLowPriority) == 0; }))
            << downloads_->getActiveCountWithPriority(kLowPriority) << " downloads still held";
        Shot("no_room_stopped");
        ASSERT_TRUE(Until([] { return QXAlertView::currentAlertView() == nullptr; }));
        disk_->Free();
        // (The cancelled operations leave their queue once it runs again.)
        downloads_->setSuspended_byPriority(false, kLowPriority);
        ASSERT_TRUE(Until([&] { return downloads_->getOperationQ(kLowPriority)->operationCount() == 0; }));
        downloads_->resumeDownload();
        for (const auto& p : photos)
            EXPECT_FALSE(downloads_->getOperationByObjectId_fromQ(QXPPhotoHandler::setDownloadObjectId(*p),
                                                                  downloads_->getOperationQ(kLowPriority)))
                << p->title() << " was resumed after stop-all";
    }
};

TEST_F(DownloadQueueOnASmallDisk, PhotosKeptWithNoRoomAtAllAreListedAndStopAllCancelsThem) {
    PhotosKeptWithNoRoomAtAllAreListedAndStopAllCancelsThem();
}

TEST_F(DownloadQueueOnASmallDisk, FailedRowsOnAFullDiskComeWithRoomAndACancelledOneStaysAway) {
    FailedRowsOnAFullDiskComeWithRoomAndACancelledOneStaysAway();
}

class DownloadQueueTabletOnASmallDisk : public DownloadQueueOnASmallDisk {
protected:
    UIUserInterfaceIdiom Idiom() const override { return UIUserInterfaceIdiomPad; }
};

TEST_F(DownloadQueueTabletOnASmallDisk, FailedRowsOnAFullDiskComeWithRoomAndACancelledOneStaysAway) {
    FailedRowsOnAFullDiskComeWithRoomAndACancelledOneStaysAway();
}

TEST_F(DownloadQueueTabletOnASmallDisk, PhotosKeptWithNoRoomAtAllAreListedAndStopAllCancelsThem) {
    PhotosKeptWithNoRoomAtAllAreListedAndStopAllCancelsThem();
}

}  // namespace
