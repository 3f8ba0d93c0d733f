// The photo list's share and delete of a selection against the daemon, the loopback cloud
// and the PC stand-in, on the tablet: a share of PC photos not on the device downloads them
// first behind the "item X of Y" alert and hands all of them to the share front, which
// takes their files from the list's download engine (each later download is reported
// once); a failed download ends the share with the unexpected-error alert and leaves an
// earlier keep-offline copy alone; a delete from all devices that the PC refuses part of
// shows the problem alert, deletes only up to the refused photo and toasts the number
// deleted; the Photrail list deletes its items from this device and toasts their number.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/QXPAppStatus.h"
#include "cloud/QXFilePathManager.h"
#include "foundation/NSBundle.h"
#include "foundation/NSNotificationCenter.h"
#include "pc_device.h"
#include "share/UIActivityViewController.h"
#include "photo_list_flow_fixture.h"
#include "photos/QDDownloadOperation.h"
#include "output/QXShareManager.h"
#include "photos/QXPPhotoHandler.h"
#include "screens/QXPListDownloads.h"
#include "screens/QXPPhotoListCell.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "ui/QXToast.h"

namespace {

namespace fs = std::filesystem;
using zqe_photo_list_test::kFlowWait;

std::string Localized(const char* key) { return NSLocalizedString(key, ""); }

// The progress alert's title for item `item` of `total`.
std::string DownloadingTitle(int item, int total) {
    std::string title = Localized("STRING_DOWNLOADING_X_OF_Y");
    for (const auto& [key, value] : {std::pair{"{0}", item}, {"{1}", total}})
        for (size_t at = title.find(key); at != std::string::npos; at = title.find(key))
            title.replace(at, 3, std::to_string(value));
    return title;
}

class PhotoListActionsFlow : public zqe_photo_list_test::PhotoListFlowTest {
protected:
    void TearDown() override {
        if (observer_) NSNotificationCenter::defaultCenter().removeObserver(observer_.get());
        observer_.reset();
        if (app().Pc()) app().Pc()->RefuseEdits({});
        QXAlertView::resetClassStateForTesting();
        PhotoListFlowTest::TearDown();
    }

    // The library list, its network check (and the share's) asking the fixture's manager;
    // the system version is one with the share front's activity sheet.
    QXPPhotoListViewControllerPtr ShowLibrary() {
        QXPAppStatus::setOsVersion(7.0f);
        auto list = ShowLibraryList();
        if (list) list->setNetworkCheckManager(manager_);
        return list;
    }
    // The tile on screen showing `photo`.
    QXPPhotoListThumbViewPtr TileOf(const QXPPhotoPtr& photo) {
        for (auto& tile : Harness().viewsOfClass<QXPPhotoListThumbView>())
            if (!tile->isHidden() && tile->photo && tile->photo->objectID() == photo->objectID()) return tile;
        return nullptr;
    }
    // Selection mode with `photos` tapped in this order.
    void Select(const QXPPhotoListViewControllerPtr& list, const std::vector<QXPPhotoPtr>& photos) {
        list->didClickSelectItem(Localized("STRING_SELECT_ITEM"));
        ASSERT_TRUE(list->isSelectItemMode());
        for (const auto& photo : photos) {
            QXPPhotoListThumbViewPtr tile;
            ASSERT_TRUE(RunUntil([&] { return (tile = TileOf(photo)) != nullptr; })) << photo->objectID();
            list->didSelectThumbAtIndex(tile.get());
        }
        ASSERT_EQ(list->tmpSelectedPhotos().size(), photos.size());
    }
    // The alert on screen once it is the one titled `title`.
    QXAlertViewPtr WaitForAlert(const std::string& title) {
        QXAlertViewPtr alert;
        RunUntil([&] {
            alert = QXAlertView::currentAlertView();
            return alert && alert->isVisible() && alert->title() == title;
        });
        return alert && alert->title() == title ? alert : nullptr;
    }
    // Presses the alert's button `index` as a tap does (a press while the alert is still
    // coming in is dropped, so it is pressed until the alert goes).
    bool Press(const QXAlertViewPtr& alert, size_t index) {
        return alert && index < alert->buttons().size() && RunUntil([&] {
                   if (alert->isVisible()) Harness().tap(alert->buttons()[index]);
                   return !alert->isVisible();
               });
    }
    bool Press(const UIActionSheetPtr& sheet, int index) {
        return sheet && index >= 0 && static_cast<size_t>(index) < sheet->buttons().size() && RunUntil([&] {
                   if (sheet->isVisible()) Harness().tap(sheet->buttons()[static_cast<size_t>(index)]);
                   return !sheet->isVisible();
               });
    }
    std::string ShownAlertTitle() {
        auto alert = QXAlertView::currentAlertView();
        return alert && alert->title() ? *alert->title() : "(none)";
    }
    // Keeps `photo` offline at low priority and waits until its copy is on the device.
    void KeepOffline(const QXPPhotoPtr& photo) {
        ASSERT_TRUE(photos_->makeAvailableOfflineForPhotos_setHighPriority({photo}, false));
        ASSERT_TRUE(RunUntil([&] { return KeptFile(photo).has_value(); })) << "the keep-offline copy never arrived";
    }
    std::optional<NSURL> KeptFile(const QXPPhotoPtr& photo) {
        return downloads_->isFileDownloadedByObjectId(QXPPhotoHandler::setDownloadObjectId(*photo));
    }
    // The tag edits (deletes) the PC received for `objectId`.
    size_t EditsAtPcOf(const std::string& objectId) {
        size_t n = 0;
        for (const auto& r : app().Pc()->Requests())
            if ((r.method == "POST" || r.method == "PUT") && r.path.find("/mediafile/tag/") != std::string::npos &&
                (r.path.find(objectId) != std::string::npos || r.body.find(objectId) != std::string::npos))
                ++n;
        return n;
    }

    // The toasts shown in the list's view; of the front-most, its text and whether it
    // stands across the view's bottom edge.
    struct Toasts {
        int count = 0;
        std::string text;
        bool acrossTheBottom = false;
    };
    static Toasts ToastsOver(const QXPPhotoListViewControllerPtr& list) {
        Toasts seen;
        auto view = list ? list->view() : nullptr;
        if (!view) return seen;
        for (const auto& sub : view->subviews()) {
            auto toast = std::dynamic_pointer_cast<QXToast>(sub);
            if (!toast || toast->isHidden()) continue;
            ++seen.count;
            seen.text = toast->notificationText ? toast->notificationText->text() : "";
            const CGRect f = toast->frame(), v = view->bounds();
            seen.acrossTheBottom = f.origin.x == 0 && f.size.width == v.size.width &&
                                   f.origin.y + f.size.height == v.size.height;
        }
        return seen;
    }
    // Waits until the list's toast says `text`; then it is the only one, across the
    // bottom of the list, and on screen.
    void ExpectToast(const QXPPhotoListViewControllerPtr& list, const std::string& text) {
        Toasts seen;
        ASSERT_TRUE(RunUntil([&] { return (seen = ToastsOver(list)).text == text; }))
            << "no toast \"" << text << "\" in the list's view (" << seen.count << " toasts, front-most \""
            << seen.text << "\")";
        EXPECT_EQ(seen.count, 1);
        EXPECT_TRUE(seen.acrossTheBottom);
        EXPECT_TRUE(Harness().label(text)) << "the toast's text is not on screen";
    }
    std::shared_ptr<NSObject> observer_;
    std::atomic<int> shareDownloadsEnded_{0};  // counted by observer_ on the engine's thread
};

// OK on the question downloads the two photos not on the device behind "1 of 2", then
// "2 of 2"; when both are there the share front gets all three records and selection ends.
TEST_F(PhotoListActionsFlow, ShareDownloadsWhatIsMissingCountingItemsAndHandsOverAllThree) {
    auto list = ShowLibrary();
    ASSERT_TRUE(list);
    const QXPPhotoPtr kept = pcPhotos_[11], first = pcPhotos_[10], second = pcPhotos_[9];
    ASSERT_NO_FATAL_FAILURE(KeepOffline(kept));
    ASSERT_NO_FATAL_FAILURE(Select(list, {kept, first, second}));

    // The first of the share's downloads to end holds the high queue (runs one at a time,
    // so the other has not started): "2 of 2" is on screen while the last one waits.
    std::atomic<int>& ended = shareDownloadsEnded_;
    const std::set<std::string> shared = {QXPPhotoHandler::setDownloadObjectId(*first),
                                          QXPPhotoHandler::setDownloadObjectId(*second)};
    std::weak_ptr<QDDownloadManager> downloads = downloads_;
    observer_ = NSNotificationCenter::defaultCenter().addObserverForName_object_queue_usingBlock(
        QDNotificationOnComplete, nullptr, nullptr, [this, shared, downloads](const NSNotification& note) {
            const auto n = QXPListDownloads::readDownloadNote(note);
            if (!shared.count(n.objectId)) return;
            if (shareDownloadsEnded_.fetch_add(1) == 0)
                if (auto engine = downloads.lock()) engine->setSuspended_byPriority(true, QDDownloadPriorityHigh);
        });

    list->doClickBarButtonItemEvent(list->barButtonShare().get());
    auto question = WaitForAlert(Localized("STRING_DOWNLOAD_SHARE_ITEMS_FIRST_TITLE"));
    ASSERT_TRUE(question) << "shown: " << ShownAlertTitle();
    EXPECT_EQ(question->message(), Localized("STRING_DOWNLOAD_SHARE_ITEMS_FIRST_CONTENT"));
    ASSERT_EQ(question->buttonTitleAtIndex(1), Localized("STRING_OK"));
    ASSERT_TRUE(Press(question, 1));
    ASSERT_TRUE(RunUntil([&] {
        auto progress = QXPLoadingActivityAlert::progressAlert();
        return progress && progress->title() == DownloadingTitle(1, 2);
    })) << "shown: " << ShownAlertTitle();
    ASSERT_TRUE(RunUntil([&] {
        auto progress = QXPLoadingActivityAlert::progressAlert();
        return ended.load() == 1 && progress && progress->title() == DownloadingTitle(2, 2);
    })) << "shown: " << ShownAlertTitle() << ", downloads ended " << ended.load();
    EXPECT_TRUE(list->shareArray().empty()) << "the share waits for the last download";

    downloads_->setSuspended_byPriority(false, QDDownloadPriorityHigh);
    ASSERT_TRUE(RunUntil([&] { return list->shareArray().size() == 3u; }))
        << "handed over " << list->shareArray().size() << ", shown: " << ShownAlertTitle();
    std::set<std::string> handed;
    for (const auto& p : list->shareArray()) handed.insert(p->objectID());
    EXPECT_EQ(handed, (std::set<std::string>{kept->objectID(), first->objectID(), second->objectID()}));
    EXPECT_TRUE(KeptFile(first) && KeptFile(second));
    EXPECT_EQ(zqe_test::ReadFile(KeptFile(first)->path()), PcFileBytes(first));
    // The share front's sheet (the tablet's popover); when it ends, selection ends.
    std::shared_ptr<UIActivityViewController> sheet;
    ASSERT_TRUE(RunUntil([&] {
        auto popover = QXShareManager::sharedManager()->activityPopoverController();
        sheet = popover && popover->isPopoverVisible()
                    ? std::dynamic_pointer_cast<UIActivityViewController>(popover->contentViewController())
                    : nullptr;
        return sheet != nullptr;
    })) << "no share sheet";
    EXPECT_TRUE(list->isSelectItemMode()) << "selection lasts while the sheet is up";
    sheet->cancel();
    ASSERT_TRUE(RunUntil([&] { return !list->isSelectItemMode(); })) << "selection did not end";
}

// The share front looks the shared files up in the list's download engine; it brings no
// engine of its own, which would take every later download's completion as its own and
// report it a second time (and so break every later share's count of its downloads).
TEST_F(PhotoListActionsFlow, AfterAShareEveryDownloadIsReportedOnce) {
    auto list = ShowLibrary();
    ASSERT_TRUE(list);
    const QXPPhotoPtr kept = pcPhotos_[11], later = pcPhotos_[5], last = pcPhotos_[4];
    ASSERT_NO_FATAL_FAILURE(KeepOffline(kept));
    ASSERT_NO_FATAL_FAILURE(Select(list, {kept}));
    list->doClickBarButtonItemEvent(list->barButtonShare().get());
    // The list's record does not know of the copy yet: the question comes, and OK finds
    // the copy there and goes on to the sheet.
    auto question = WaitForAlert(Localized("STRING_DOWNLOAD_SHARE_ITEM_FIRST_TITLE"));
    ASSERT_TRUE(question) << "shown: " << ShownAlertTitle();
    ASSERT_EQ(question->buttonTitleAtIndex(1), Localized("STRING_OK"));
    ASSERT_TRUE(Press(question, 1));
    std::shared_ptr<UIPopoverController> popover;
    ASSERT_TRUE(RunUntil([&] {
        popover = QXShareManager::sharedManager()->activityPopoverController();
        return popover && popover->isPopoverVisible();
    })) << "no share sheet, shown: " << ShownAlertTitle();
    ASSERT_EQ(list->shareArray().size(), 1u);
    auto sheet = std::dynamic_pointer_cast<UIActivityViewController>(popover->contentViewController());
    ASSERT_TRUE(sheet);
    sheet->cancel();
    ASSERT_TRUE(RunUntil([&] { return !list->isSelectItemMode(); }));

    // Counted on the engine's thread.
    const std::string laterId = QXPPhotoHandler::setDownloadObjectId(*later);
    auto reports = std::make_shared<std::atomic<int>>(0);
    observer_ = NSNotificationCenter::defaultCenter().addObserverForName_object_queue_usingBlock(
        QDNotificationOnComplete, nullptr, nullptr, [reports, laterId](const NSNotification& note) {
            const auto n = QXPListDownloads::readDownloadNote(note);
            if (n.objectId == laterId) reports->fetch_add(1);
        });
    // Keep-offline downloads run one at a time: once the last one's copy is there, every
    // report of the one before it has been made.
    ASSERT_NO_FATAL_FAILURE(KeepOffline(later));
    ASSERT_NO_FATAL_FAILURE(KeepOffline(last));
    EXPECT_EQ(reports->load(), 1);
}

// A download the PC cannot serve (its file removed before it is fetched: 404) ends the
// share: the unexpected-error alert, selection ended, nothing handed over; the selected
// item kept offline earlier keeps its copy.
TEST_F(PhotoListActionsFlow, AFailedShareDownloadShowsTheUnexpectedErrorAndAnEarlierKeptCopySurvives) {
    auto list = ShowLibrary();
    ASSERT_TRUE(list);
    const QXPPhotoPtr kept = pcPhotos_[11], fine = pcPhotos_[10], gone = pcPhotos_[9];
    ASSERT_NO_FATAL_FAILURE(KeepOffline(kept));
    const std::string keptPath = KeptFile(kept)->path();
    const std::string gonePath = PcFilePath(gone);
    ASSERT_FALSE(gonePath.empty());
    ASSERT_TRUE(fs::remove(gonePath));
    ASSERT_NO_FATAL_FAILURE(Select(list, {kept, gone, fine}));

    list->doClickBarButtonItemEvent(list->barButtonShare().get());
    auto question = WaitForAlert(Localized("STRING_DOWNLOAD_SHARE_ITEMS_FIRST_TITLE"));
    ASSERT_TRUE(question) << "shown: " << ShownAlertTitle();
    ASSERT_EQ(question->buttonTitleAtIndex(1), Localized("STRING_OK"));
    ASSERT_TRUE(Press(question, 1));
    QXAlertViewPtr error;
    ASSERT_TRUE(RunUntil([&] {
        error = QXAlertView::currentAlertView();
        return error && error->isVisible() && error->message() == Localized("STRING_UNEXPECTED_ERROR_MESSAGE");
    })) << "shown: " << ShownAlertTitle();
    EXPECT_FALSE(list->isSelectItemMode());
    EXPECT_TRUE(list->shareArray().empty());
    EXPECT_FALSE(KeptFile(gone));
    // Only the share's own requests were cancelled: the earlier copy is still the device's.
    ASSERT_TRUE(KeptFile(kept));
    EXPECT_EQ(KeptFile(kept)->path(), keptPath);
    EXPECT_EQ(zqe_test::ReadFile(keptPath), PcFileBytes(kept));
    // The share's other download ended or was cancelled; nothing of it stays queued.
    EXPECT_TRUE(RunUntil([&] { return downloads_->getOperationQ(QDDownloadPriorityHigh)->operationCount() == 0; }));
}

// Deleting three from all devices stops at the first the PC refuses: refused third, two
// are deleted; refused second, one is, and the third is never asked for. Either way the
// problem alert shows, and the toast counts the deleted ones.
TEST_F(PhotoListActionsFlow, ADeleteThePcPartlyRefusesShowsTheProblemAlertAndStopsAtTheRefusedOne) {
    UseTheAppsResources();
    auto list = ShowLibrary();
    ASSERT_TRUE(list);
    struct Case {
        const char* name;
        std::vector<int> photos;  // indexes into pcPhotos_, in the order tapped
        int refused;              // position in `photos` the PC refuses
        int deleted;
        const char* toast;
    } cases[] = {
        {"the third refused", {11, 10, 9}, 2, 2, "2 items deleted"},
        {"the second refused", {8, 7, 6}, 1, 1, "1 item deleted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QXPPhotoPtr> photos;
        for (int i : c.photos) photos.push_back(pcPhotos_[static_cast<size_t>(i)]);
        app().Pc()->RefuseEdits({photos[static_cast<size_t>(c.refused)]->objectID()});
        ASSERT_NO_FATAL_FAILURE(Select(list, photos));
        list->doClickBarButtonItemEvent(list->barButtonDelete().get());
        UIActionSheetPtr sheet;
        ASSERT_TRUE(RunUntil([&] { return (sheet = list->actionSheet()) && sheet->isVisible(); }));
        ASSERT_EQ(sheet->buttonTitleAtIndex(sheet->destructiveButtonIndex()),
                  Localized("STRING_DELETE_FROM_ALL_DEVICES"));
        ASSERT_TRUE(Press(sheet, sheet->destructiveButtonIndex()));

        auto problem = WaitForAlert(Localized("STRING_ERROR_MESSAGE_PROBLEM_WHEN_DELETE"));
        ASSERT_TRUE(problem) << "shown: " << ShownAlertTitle();
        ASSERT_NO_FATAL_FAILURE(ExpectToast(list, c.toast));
        EXPECT_FALSE(list->isDeleteMode());
        // The PC was asked for the photos up to the refused one, in order, and no further.
        for (size_t k = 0; k < photos.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(EditsAtPcOf(photos[k]->objectID()) > 0, static_cast<int>(k) <= c.refused);
        }
        // The mirror flags exactly the deleted ones.
        auto left = library_->getAllPhotosIsOfflineOnly(false);
        ASSERT_TRUE(left);
        std::set<std::string> remaining;
        for (const auto& p : *left) remaining.insert(p->objectID());
        for (size_t k = 0; k < photos.size(); ++k)
            EXPECT_EQ(remaining.count(photos[k]->objectID()) == 0, static_cast<int>(k) < c.deleted) << k;
        ASSERT_TRUE(Press(problem, 0));
    }
}

// The Photrail list deletes from this device: one item is asked about with the singular
// description, two with the plural; their files leave the stream's folder, the list
// reloads without them and the toast counts them.
TEST_F(PhotoListActionsFlow, DeletingPhotrailItemsFromThisDeviceRemovesTheirFilesAndToastsTheirNumber) {
    UseTheAppsResources();
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        paths.push_back(AddPhotrailItem("stream" + std::to_string(i) + ".jpg", 70 + i));
        ASSERT_FALSE(paths.back().empty());
    }
    auto list = ShowPhotrailList();
    ASSERT_TRUE(list);
    // The stream's item of a file, as the list holds it.
    auto itemOf = [&](const std::string& path) -> QXPPhotoPtr {
        QXPPhotoPtr found;
        front_->enumeratePhotrailPhotos([&](bool*, const std::vector<QXPPhotoPtr>& photos) {
            for (const auto& p : photos)
                if (p->qxPhoto() && p->qxPhoto()->title == fs::path(path).filename().string()) found = p;
        });
        return found;
    };
    struct Case {
        const char* name;
        std::vector<size_t> items;  // indexes into paths
        const char* description;
        const char* toast;
    } cases[] = {
        {"one item", {0}, "STRING_DELETE_PHOTRAIL_DESCRIPTION", "1 item deleted"},
        {"two items", {2, 1}, "STRING_DELETE_PHOTRAILS_DESCRIPTION", "2 items deleted"},
    };
    size_t left = paths.size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QXPPhotoPtr> photos;
        for (size_t i : c.items) {
            photos.push_back(itemOf(paths[i]));
            ASSERT_TRUE(photos.back()) << paths[i];
        }
        ASSERT_NO_FATAL_FAILURE(Select(list, photos));
        list->doClickBarButtonItemEvent(list->barButtonDelete().get());
        UIActionSheetPtr sheet;
        ASSERT_TRUE(RunUntil([&] { return (sheet = list->actionSheet()) && sheet->isVisible(); }));
        EXPECT_EQ(sheet->title(), Localized(c.description));
        ASSERT_EQ(sheet->buttonTitleAtIndex(sheet->destructiveButtonIndex()),
                  Localized("STRING_DELETE_FROM_THIS_DEVICES"));
        ASSERT_TRUE(Press(sheet, sheet->destructiveButtonIndex()));

        ASSERT_NO_FATAL_FAILURE(ExpectToast(list, c.toast));
        EXPECT_FALSE(list->isSelectItemMode());
        for (size_t i : c.items) EXPECT_FALSE(fs::exists(paths[i])) << paths[i];
        left -= c.items.size();
        EXPECT_TRUE(RunUntil([&] { return LoadEnded(list) && list->photoCounts() == static_cast<int32_t>(left); }))
            << "the list shows " << list->photoCounts() << " items";
    }
}

// A stream item deleted from this device takes its stored thumbnail with it: the folder
// of thumbnails keeps none for items gone, and a later item of the same title (another
// picture) gets a thumbnail made from its own file, not the deleted one's.
TEST_F(PhotoListActionsFlow, ADeletedPhotrailItemTakesItsThumbnailFileWithIt) {
    UseTheAppsResources();
    const std::string gone = AddPhotrailItem("stream0.jpg", 80);
    const std::string kept = AddPhotrailItem("stream1.jpg", 81);
    ASSERT_FALSE(gone.empty());
    ASSERT_FALSE(kept.empty());
    const std::string folder = QXFilePathManager::getCachesDirectory() + "/photrail/";
    const std::string goneThumbnail = folder + "thumbnail-stream0.JPG";
    const std::string keptThumbnail = folder + "thumbnail-stream1.JPG";
    auto list = ShowPhotrailList();
    ASSERT_TRUE(list);
    // The tiles ask for their thumbnails, which are made from the items and stored.
    ASSERT_TRUE(RunUntil([&] { return fs::exists(goneThumbnail) && fs::exists(keptThumbnail); }))
        << "the thumbnails were not stored";
    ASSERT_TRUE(RunUntil([&] { return !zqe_test::ReadFile(goneThumbnail).empty(); }));
    const std::string before = zqe_test::ReadFile(goneThumbnail);

    QXPPhotoPtr item;
    front_->enumeratePhotrailPhotos([&](bool*, const std::vector<QXPPhotoPtr>& photos) {
        for (const auto& p : photos)
            if (p->qxPhoto() && p->qxPhoto()->title == "stream0.jpg") item = p;
    });
    ASSERT_TRUE(item);
    ASSERT_NO_FATAL_FAILURE(Select(list, {item}));
    list->doClickBarButtonItemEvent(list->barButtonDelete().get());
    UIActionSheetPtr sheet;
    ASSERT_TRUE(RunUntil([&] { return (sheet = list->actionSheet()) && sheet->isVisible(); }));
    ASSERT_TRUE(Press(sheet, sheet->destructiveButtonIndex()));
    ASSERT_NO_FATAL_FAILURE(ExpectToast(list, "1 item deleted"));
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(RunUntil([&] { return LoadEnded(list) && list->photoCounts() == 1; }));
    // The thumbnail work runs on its own queue: the removal comes after any making of it.
    EXPECT_TRUE(RunUntil([&] { return !fs::exists(goneThumbnail); })) << "the deleted item's thumbnail stayed";
    EXPECT_TRUE(fs::exists(keptThumbnail));

    // Another picture of the same title comes down: its own thumbnail is made.
    ASSERT_EQ(AddPhotrailItem("stream0.jpg", 90), gone);
    list = ShowPhotrailList();
    ASSERT_TRUE(list);
    ASSERT_TRUE(RunUntil([&] { return list->photoCounts() == 2 && !zqe_test::ReadFile(goneThumbnail).empty(); }))
        << "no thumbnail for the new item";
    EXPECT_TRUE(zqe_test::ReadFile(goneThumbnail) != before) << "the new item shows the deleted one's thumbnail";
}

}  // namespace
