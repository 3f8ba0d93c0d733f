// The album list's actions against the daemon, the loopback cloud and the PC stand-in
// with its three album folders, on the Events tab (tablet): album downloads kept through
// the download engine and their removal, deleting albums the PC partly refuses, the
// connection alert while the PC is offline, and the slideshow of every album; on a small
// disk, an album kept while the disk has no room comes whole once there is room again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "album_list_flow_fixture.h"
#include "base/QXPAppStatus.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "pc_device.h"
#include "photos/QXPPhotoHandler.h"
#include "small_disk_sandbox.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit/UIKit.h"

namespace {

namespace fs = std::filesystem;
using zqe_album_list_test::kPcAlbums;

std::string L(const char* key) { return NSLocalizedString(key, ""); }

class AlbumActionsFlow : public zqe_album_list_test::AlbumListFlowTest {
protected:
    // The Events tab with the PC's three albums shown; the check before cloud actions asks
    // the fixture's manager, whose media server is the PC stand-in.
    QXPAlbumListViewControllerPtr Events() {
        auto list = ShowAlbumList(true);
        if (!list) return nullptr;
        list->setNetworkCheckManager(manager_);
        EXPECT_TRUE(RunUntil([&] { return list->displayAlbums() && list->displayAlbums()->size() == kPcAlbums.size(); }))
            << "the Events tab shows " << (list->displayAlbums() ? list->displayAlbums()->size() : 0) << " albums";
        return list;
    }
    // The index of the shown album named `name`, -1 when none is.
    int IndexOf(const std::string& name) const {
        const auto& shown = albums_->displayAlbums();
        for (size_t i = 0; shown && i < shown->size(); ++i)
            if ((*shown)[i]->albumName == name) return static_cast<int>(i);
        return -1;
    }
    QXPAlbumPtr Shown(const std::string& name) const {
        const int i = IndexOf(name);
        return i < 0 ? nullptr : (*albums_->displayAlbums())[static_cast<size_t>(i)];
    }
    void SelectByName(const std::vector<std::string>& names) {
        for (const auto& name : names) {
            const int i = IndexOf(name);
            ASSERT_GE(i, 0) << name;
            albums_->setSelectAlbum_forIpad(std::nullopt, i);
        }
    }
    // Taps the entry titled `title` of the sheet on screen, once it is there.
    bool Press(const std::string& title) {
        std::shared_ptr<UIActionSheet> sheet;
        if (!RunUntil([&] { return (sheet = UIActionSheet::visibleSheet()) != nullptr; }, std::chrono::seconds(10)))
            return false;
        Harness().advance(0.5);  // the sheet has come in
        for (const auto& button : sheet->buttons()) {
            if (button->titleForState(UIControlStateNormal) != title) continue;
            Harness().tap(button);
            return true;
        }
        return false;
    }
    // The alert on screen with `title`, waited for.
    bool AlertShown(const std::string& title) {
        return RunUntil([&] {
            for (const auto& a : QXAlertView::sharedQueue())
                if (a && a->title() == title) return true;
            auto current = QXAlertView::currentAlertView();
            return current && current->isVisible() && current->title() == title;
        });
    }
    // The media server's connection state as the fixture's manager reads it.
    int PcState() {
        auto pc = manager_->mediaServer();
        return pc ? pc->connectionState : -1;
    }
    // The status of a photo's kept-offline download in the engine.
    int LowStatus(const QXPPhotoPtr& photo) {
        return downloads_->getStatusByObjectId(QXPPhotoHandler::setDownloadObjectId(*photo), QDDownloadPriorityLow);
    }
    // One of the PC's albums as the list shows it: its row, the album and its photos in
    // the mirror (none when it is not shown whole).
    struct AlbumInList {
        int row = -1;
        QXPAlbumPtr album;
        std::vector<QXPPhotoPtr> photos;
    };
    AlbumInList Find(const zqe_album_list_test::PcAlbum& pc) {
        AlbumInList found{IndexOf(pc.name), Shown(pc.name), {}};
        if (found.album) found.photos = PhotosOf(found.album);
        if (found.row < 0 || found.photos.size() != pc.dates.size()) found.album.reset();
        return found;
    }
    // The photos of an album in the mirror.
    std::vector<QXPPhotoPtr> PhotosOf(const QXPAlbumPtr& album) {
        auto stored = library_->getAlbumByCollectionIdRef_isContainPhotos_isOfflineOnly_sortPhotoByDescending(
            album->collectionID, true, false, true);
        return stored ? stored->photos : std::vector<QXPPhotoPtr>{};
    }
    // The engine's low-priority queue runs (the shell resumes it by its download policy).
    void ResumeKeepingOffline() {
        RunUntil([&] { return !OfflineRows().empty(); }, std::chrono::seconds(20));
        downloads_->setSuspended_byPriority(false, QDDownloadPriorityLow);
    }
    // The download engine's kept-offline rows, in the order they were queued.
    std::vector<QXDownloadItemPtr> OfflineRows() { return downloads_->queryDownloadItemsByOffline(true); }
    // The files in the engine's kept-offline folder.
    std::vector<std::string> OfflineFiles() {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(downloads_->offlinePath(), ec))
            if (e.is_regular_file()) out.push_back(e.path().string());
        return out;
    }
    // Whether every photo of `albums` is kept: a done row whose file holds the PC's bytes.
    bool AllKept(const std::vector<QXPAlbumPtr>& albums, std::string* why) {
        for (const auto& album : albums) {
            for (const auto& photo : PhotosOf(album)) {
                const std::string id = QXPPhotoHandler::setDownloadObjectId(*photo);
                auto file = downloads_->isFileDownloadedByObjectId(id);
                if (!file) {
                    *why = photo->title() + " not kept (" + id + "):";
                    for (const auto& r : OfflineRows())
                        *why += " " + r->objectID() + "=" + std::to_string(r->status()) + "@" + r->url();
                    return false;
                }
                const std::string bytes = zqe_test::ReadFile(file->path());
                if (bytes.empty() || bytes != PcFileBytes(photo)) {
                    *why = photo->title() + " differs from the PC's file";
                    return false;
                }
            }
        }
        return true;
    }
};

TEST_F(AlbumActionsFlow, TwoAlbumsAreKeptOldestFirstThroughTheEngineAndTheirRemovalLeavesNoCopy) {
    auto list = Events();
    ASSERT_TRUE(list);
    const std::vector<std::string> names = {kPcAlbums[0].name, kPcAlbums[2].name};
    std::vector<QXPAlbumPtr> two = {Shown(names[0]), Shown(names[1])};
    ASSERT_TRUE(two[0] && two[1]);

    list->setSelectMode();
    SelectByName(names);
    ASSERT_TRUE(list->barButtonMore()->isEnabled());
    list->barButtonMore()->sendAction();
    ASSERT_TRUE(Press(L("STRING_DOWNLOAD")));
    ResumeKeepingOffline();
    ASSERT_TRUE(RunUntil([&] { return !list->isSelectMode() && !QXPLoadingActivityAlert::progressAlert(); }))
        << "the download did not end";
    // Each album's outstanding items count as on their way.
    for (const auto& album : two) EXPECT_EQ(album->downloadingCount, album->itemCount - album->downloadCount);

    // Every photo of both albums comes to the device with the PC's bytes; the third album's
    // photos are not asked for.
    std::string why;
    ASSERT_TRUE(RunUntil([&] { return AllKept(two, &why); })) << why;
    const auto rows = OfflineRows();
    ASSERT_EQ(rows.size(), static_cast<size_t>(kPcAlbums[0].dates.size() + kPcAlbums[2].dates.size()));
    // Queued album by album, each cloud album oldest first.
    std::vector<std::string> queued, expected;
    for (const auto& r : rows) queued.push_back(r->objectID());
    for (const auto& album : two) {
        auto photos = PhotosOf(album);
        std::sort(photos.begin(), photos.end(), [](const QXPPhotoPtr& a, const QXPPhotoPtr& b) {
            return a->dateTime()->timeIntervalSinceReferenceDate() < b->dateTime()->timeIntervalSinceReferenceDate();
        });
        for (const auto& p : photos) expected.push_back(QXPPhotoHandler::setDownloadObjectId(*p));
    }
    EXPECT_EQ(queued, expected);

    // The removal of both, from the same sheet: one completion, after the last album.
    for (const auto& album : two) album->downloadCount = album->itemCount;
    std::atomic<int> completions{0};
    list->removeCacheByAlbums_callback({}, [&] { ++completions; });
    EXPECT_EQ(completions.load(), 1);  // no album: at once
    list->setSelectMode();
    SelectByName(names);
    list->barButtonMore()->sendAction();
    ASSERT_TRUE(Press(L("STRING_REMOVE_CACHE")));
    ASSERT_TRUE(RunUntil([&] { return !list->isSelectMode() && !QXPLoadingActivityAlert::progressAlert(); }))
        << "the removal did not end";
    // When selection mode ended everything was removed: no row, no file, no counter.
    EXPECT_TRUE(OfflineRows().empty());
    EXPECT_TRUE(OfflineFiles().empty());
    for (const auto& album : two) {
        EXPECT_EQ(album->downloadCount, 0);
        EXPECT_EQ(album->downloadingCount, 0);
        for (const auto& p : PhotosOf(album)) EXPECT_NE(p->downloadStatus(), QXPDownloadStatusDownloaded) << p->title();
    }
    // And the screen's own call over both albums completes once.
    list->downloadAlbums_callback(two, [&] { ++completions; });
    ASSERT_TRUE(RunUntil([&] { return completions.load() >= 2; }));
    Harness().advance(1.0);
    EXPECT_EQ(completions.load(), 2);
}

TEST_F(AlbumActionsFlow, DeletingThreeAlbumsOfWhichThePcRefusesOneCountsTwoAndShowsTheProblemAlert) {
    auto list = Events();
    ASSERT_TRUE(list);
    auto refused = Shown(kPcAlbums[1].name);
    ASSERT_TRUE(refused);
    app().Pc()->RefuseEdits({refused->id});

    list->setSelectMode();
    list->selectAllButton()->sendAction();
    ASSERT_EQ(list->selectedAlbums()->size(), 3u);
    ASSERT_TRUE(list->barButtonDelete()->isEnabled());
    list->barButtonDelete()->sendAction();
    ASSERT_TRUE(Press(L("STRING_DELETE_FROM_ALL_DEVICES")));
    ASSERT_TRUE(AlertShown(L("STRING_FAIL"))) << "no problem alert";
    EXPECT_TRUE(Harness().label(NSString::stringWithFormat(L("STRING_ITEMS_DELETED"), 2))) << "no toast of 2";
    EXPECT_FALSE(list->isSelectMode());
    EXPECT_FALSE(list->isDeleteMode());
    // The mirror lost the two albums the PC deleted and kept the refused one.
    std::vector<std::string> left;
    for (const auto& a : photos_->getAlbums()) left.push_back(a->albumName);
    EXPECT_EQ(left, std::vector<std::string>{kPcAlbums[1].name});
    app().Pc()->RefuseEdits({});
}

TEST_F(AlbumActionsFlow, WithThePcOfflineCloudActionsShowTheConnectionAlertAndBackOnlineTheyRun) {
    auto list = Events();
    ASSERT_TRUE(list);
    const int row = IndexOf(kPcAlbums[2].name);
    ASSERT_GE(row, 0);
    auto album = Shown(kPcAlbums[2].name);
    ASSERT_TRUE(app().Pc()->SetOffline(true));
    ASSERT_TRUE(RunUntil([&] { return PcState() == QXPCloudPCConnectionOffline; })) << "state " << PcState();
    list->didClickDownloadButton(NSIndexPath::indexPathForRow_inSection(row, 0));
    EXPECT_TRUE(AlertShown(L("STRING_CANT_CONNECT_TO_YOUR_PC")));
    // The delete from all devices is refused the same way, and the selection stays.
    list->setSelectMode();
    SelectByName({kPcAlbums[2].name});
    list->barButtonDelete()->sendAction();
    ASSERT_TRUE(Press(L("STRING_DELETE_FROM_ALL_DEVICES")));
    EXPECT_TRUE(AlertShown(L("STRING_INTERNET_CONNECTION_IS_LOST")));
    EXPECT_TRUE(list->isSelectMode());
    Harness().advance(1.0);
    EXPECT_TRUE(OfflineRows().empty()) << "nothing is queued while the PC is offline";
    list->resetSelectedMode();
    QXAlertView::resetClassStateForTesting();

    ASSERT_TRUE(app().Pc()->SetOffline(false));
    ASSERT_TRUE(RunUntil([&] { return PcState() == QXPCloudPCConnectionOnline; })) << "state " << PcState();
    list->didClickDownloadButton(NSIndexPath::indexPathForRow_inSection(row, 0));
    ResumeKeepingOffline();
    std::string why;
    ASSERT_TRUE(RunUntil([&] { return AllKept({album}, &why); })) << why;
}

// The app's sandbox (and so the download engine's folders and database) on a small disk.
class AlbumActionsOnASmallDisk : public zqe_app_test::OnASmallDisk<AlbumActionsFlow> {
protected:
    // With FULL_DISK_SHOTS naming a folder, the screen as the user sees it goes there.
    void Shot(const std::string& name) {
        if (const char* folder = std::getenv("FULL_DISK_SHOTS"))
            Harness().snapshot().writePNG(std::string(folder) + "/" + name + ".png");
    }
};

TEST_F(AlbumActionsOnASmallDisk, AnAlbumKeptWhileTheDiskHasNoRoomComesWholeOnceThereIsRoom) {
    auto list = Events();
    ASSERT_TRUE(list);
    const auto found = Find(kPcAlbums[2]);
    ASSERT_TRUE(found.album);
    const int row = found.row;
    const QXPAlbumPtr& album = found.album;
    const std::vector<QXPPhotoPtr>& photos = found.photos;

    // Nothing free: the album's download is asked for and every one of its photos fails.
    ASSERT_TRUE(disk_->Fill(0));
    list->didClickDownloadButton(NSIndexPath::indexPathForRow_inSection(row, 0));
    ASSERT_TRUE(RunUntil([&] { return !QXPLoadingActivityAlert::progressAlert(); })) << "the request did not end";
    downloads_->setSuspended_byPriority(false, QDDownloadPriorityLow);
    ASSERT_TRUE(RunUntil([&] {
        return std::all_of(photos.begin(), photos.end(),
                           [&](const QXPPhotoPtr& p) { return LowStatus(p) == QDDownloadStatusFailed; });
    })) << "the downloads did not fail on the full disk";
    EXPECT_EQ(album->downloadingCount, album->itemCount - album->downloadCount) << "the album is not counted on its way";
    for (const auto& p : photos)
        EXPECT_FALSE(downloads_->isFileDownloadedByObjectId(QXPPhotoHandler::setDownloadObjectId(*p)))
            << p->title() << ": a cut file passes for the photo";
    Shot("album_full_disk_asked");

    // Room again: the engine's next resume (a device change, a power mode, the pause after
    // a download) brings every photo whole, each recorded as done so a restart keeps it.
    // (The failed downloads have left their queue, as a while later.)
    ASSERT_TRUE(RunUntil([&] { return downloads_->getOperationQ(QDDownloadPriorityLow)->operationCount() == 0; }));
    disk_->Free();
    downloads_->resumeDownload();
    std::string why;
    ASSERT_TRUE(RunUntil([&] { return AllKept({album}, &why); }, std::chrono::seconds(30))) << why;
    const auto rows = OfflineRows();
    ASSERT_EQ(rows.size(), photos.size());
    for (const auto& r : rows) EXPECT_EQ(r->status(), QDDownloadStatusDone) << r->objectID();
    // Nothing of it is left on its way: the list's badge of active downloads goes.
    EXPECT_EQ(downloads_->getActiveCountWithPriority(QDDownloadPriorityLow), 0u);
    list->reloadShownTable();
    Harness().advance(0.5);
    Shot("album_full_disk_kept");
}

TEST_F(AlbumActionsFlow, AnAlbumWhosePcGoesOfflinePartWayComesWholeWhenItIsBackWithNoCutFileOrSecondRow) {
    auto list = Events();
    ASSERT_TRUE(list);
    const auto found = Find(kPcAlbums[2]);
    ASSERT_TRUE(found.album);
    const QXPAlbumPtr& album = found.album;
    const std::vector<QXPPhotoPtr>& photos = found.photos;
    auto kept = [&](const QXPPhotoPtr& p) {
        return downloads_->isFileDownloadedByObjectId(QXPPhotoHandler::setDownloadObjectId(*p)).has_value();
    };

    // Part way: the album's first photo is on the device already when the PC goes away
    // (no tunnel, no route, no direct link) and the rest are asked for. (The list's own
    // step after its check, which would refuse while the PC is offline: the PC went while
    // the request was on its way.)
    library_->downloadPhotos_setHighPriority({photos[0]}, false);
    downloads_->setSuspended_byPriority(false, QDDownloadPriorityLow);
    ASSERT_TRUE(RunUntil([&] { return kept(photos[0]); })) << "the first photo did not come";
    app().Pc()->RefuseDirect(true);
    ASSERT_TRUE(app().Pc()->SetOffline(true));
    ASSERT_TRUE(RunUntil([&] { return PcState() == QXPCloudPCConnectionOffline; })) << "state " << PcState();
    std::atomic<bool> asked{false};
    list->downloadAlbums_callback({album}, [&] { asked = true; });
    ASSERT_TRUE(RunUntil([&] { return asked.load(); }));
    // Each photo ends, kept or failed; a failed one has no copy that passes for it.
    ASSERT_TRUE(RunUntil(
        [&] {
            return std::all_of(photos.begin(), photos.end(), [&](const QXPPhotoPtr& p) {
                const int s = LowStatus(p);
                return s == QDDownloadStatusDone || s == QDDownloadStatusFailed;
            });
        },
        std::chrono::seconds(120)))  // the daemon waits for a way to the PC each time
        << "the downloads did not end while the PC was offline";
    int failed = 0;
    for (const auto& p : photos)
        if (LowStatus(p) != QDDownloadStatusDone) {
            ++failed;
            EXPECT_FALSE(kept(p)) << p->title();
        }
    EXPECT_EQ(failed, static_cast<int>(photos.size()) - 1) << "photos came while the PC was offline";

    // The PC back: the engine's resume on the device change brings the rest whole, one
    // row a photo.
    app().Pc()->RefuseDirect(false);
    ASSERT_TRUE(app().Pc()->SetOffline(false));
    ASSERT_TRUE(RunUntil([&] { return PcState() == QXPCloudPCConnectionOnline; })) << "state " << PcState();
    std::string why;
    ASSERT_TRUE(RunUntil([&] { return AllKept({album}, &why); }, std::chrono::seconds(60))) << why;
    std::map<std::string, int> rows;
    for (const auto& r : OfflineRows()) ++rows[r->objectID()];
    EXPECT_EQ(rows.size(), photos.size());
    for (const auto& [id, n] : rows) EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(downloads_->getActiveCountWithPriority(QDDownloadPriorityLow), 0u);
}

TEST_F(AlbumActionsFlow, ASlideshowOfEveryAlbumPlaysTheEventsOldestFirstFromTheLastItem) {
    auto list = Events();
    ASSERT_TRUE(list);
    list->didClickRightButton(nullptr);
    ASSERT_TRUE(Press(L("STRING_PLAY_SLIDESHOW")));
    std::shared_ptr<QXPPhotoViewerViewController> viewer;
    ASSERT_TRUE(RunUntil([&] {
        viewer = std::dynamic_pointer_cast<QXPPhotoViewerViewController>(navigation_->topViewController());
        return viewer != nullptr;
    })) << "no viewer";
    auto source = viewer->dataSource();
    ASSERT_TRUE(source && source->images());
    // The albums' photos album by album: oldest event first, equal dates by name Z to A.
    std::vector<std::string> played, expected;
    for (const auto& p : *source->images()) played.push_back(p->objectID());
    std::vector<QXPAlbumPtr> order = *list->displayAlbums();
    std::stable_sort(order.begin(), order.end(), [](const QXPAlbumPtr& a, const QXPAlbumPtr& b) {
        const double da = a->dateAndTime ? a->dateAndTime->timeIntervalSinceReferenceDate() : 0;
        const double db = b->dateAndTime ? b->dateAndTime->timeIntervalSinceReferenceDate() : 0;
        if (da != db) return da < db;
        return a->albumName > b->albumName;
    });
    std::string names;
    for (const auto& album : order) {
        names += album->albumName + " (" +
                 std::to_string(album->dateAndTime ? album->dateAndTime->timeIntervalSinceReferenceDate() : 0) + ") ";
        std::vector<std::string> ids;
        for (const auto& p : PhotosOf(album)) ids.push_back(p->objectID());
        std::sort(ids.begin(), ids.end());
        // Within an album the photo manager's order; compared here as a set per album.
        const size_t from = std::min(played.size(), expected.size());
        const size_t to = std::min(played.size(), expected.size() + ids.size());
        std::vector<std::string> part(played.begin() + static_cast<long>(from), played.begin() + static_cast<long>(to));
        std::sort(part.begin(), part.end());
        EXPECT_EQ(part, ids) << album->albumName << " in " << names;
        expected.insert(expected.end(), ids.begin(), ids.end());
    }
    ASSERT_EQ(played.size(), static_cast<size_t>(zqe_album_list_test::kPcAlbumPhotoCount));
    EXPECT_EQ(source->counts(), zqe_album_list_test::kPcAlbumPhotoCount);
    EXPECT_EQ(viewer->currentIndex(), zqe_album_list_test::kPcAlbumPhotoCount - 1);
    EXPECT_EQ(viewer->currentStatus(), QXPPhotoViewerViewController::StatusSlideshow);
    EXPECT_TRUE(viewer->isReplay());
    EXPECT_TRUE(viewer->isEventAlbum());
    EXPECT_EQ(QXPAppStatus::currentPlayType(), 2);
    EXPECT_FALSE(QXPLoadingActivityAlert::progressAlert());
}

}  // namespace
