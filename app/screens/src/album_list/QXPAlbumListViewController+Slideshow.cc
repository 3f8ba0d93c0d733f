// The album list's slideshow: every item of the selected albums (or of every album, from
// the menu), collected album by album in the shared album order, handed to the viewer
// from its last item, with replay.
#include <algorithm>
#include <mutex>

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/UIDevice.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPAlbumListViewController.h"
#include "screens/QXPListSlideshow.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "screens/QXPSceneHandler.h"
#include "ui/QXPErrorAlertHandler.h"
#include "ui/QXPLoadingActivityAlert.h"

namespace {

// Plays the items of several albums as one slideshow. playSlideShow() takes all displayed albums,
// while didClickPlayButton() takes the current selection; both sort a list of their own and
// collect on a background queue. Deliveries add to one locked collection, and the one that brings
// the finished count up to the number of albums starts playCollectedItems(). From there the work
// on the screen goes back to the main queue, where the viewer is pushed before the loading alert
// goes. An album that cannot deliver must still be counted, or the collection would never finish.
bool IsVideo(const QXPPhotoPtr& p) {
    return p && (p->type() == QXPPhotoTypeAssetsVideo || p->type() == QXPPhotoTypeCloudVideo);
}

// Albums whose items the photo manager delivers; any other counts as delivered empty, so
// the collection never waits for a delivery that does not come.
bool Delivers(const QXPAlbumPtr& album) {
    // A null album is answered with false, so it too is counted as an empty delivery.
    return album && (album->albumType == QXPAlbumTypeALAssetsAll || album->albumType == QXPAlbumTypeALAssetsGroup ||
                     album->albumType == QXPAlbumTypeCloud || album->albumType == QXPAlbumTypePhotoLibrary);
}

// The items of one delivery in playing order: months newest first, else as delivered.
std::vector<QXPPhotoPtr> ItemsOf(const QXPPhotoLibrary& content) {
    // A delivery holds either one flat list or items grouped by month; the flat list is returned
    // in its own order.
    if (const auto* flat = std::get_if<std::vector<QXPPhotoPtr>>(&content)) return *flat;
    const auto& months = std::get<QXPPhotoMonths>(content);
    QXPAppLog("sections count=%i", static_cast<int>(months.size()));
    std::vector<QXPPhotoPtr> out;
    // Only the months are reversed, not the items inside them: months stored as {1: [a, b], 2:
    // [c]} give c, a, b.
    for (auto it = months.rbegin(); it != months.rend(); ++it) out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

}  // namespace

void QXPAlbumListViewController::sortAlbumForSlideShow() {
    // A null selection stays null; didClickPlayButton() has turned it away before it sorts.
    if (!_selectedAlbums) return;
    _selectedAlbums = std::make_shared<std::vector<QXPAlbumPtr>>(
        QXPListSlideshow::sortAlbumsForSlideshow(*_selectedAlbums, _initWithEvents));
}

void QXPAlbumListViewController::playSlideShow() {
    if (_initWithEvents) {
        const int status = QXPGetNetworkStatus();
        if (status != 2 && status != 3) {
            QXPErrorAlertHandler::showYourConnectionIsLost();
            return;
        }
    }
    // The selection gets its own copy of the list, so changing it leaves _displayAlbums alone.
    // With no albums loaded it becomes an empty list, which didClickPlayButton() ignores.
    _selectedAlbums = std::make_shared<std::vector<QXPAlbumPtr>>(
        _displayAlbums ? *_displayAlbums : std::vector<QXPAlbumPtr>{});
    didClickPlayButton();
}

void QXPAlbumListViewController::didClickPlayButton() {
    // This must come before the loading alert: with no albums there would be no delivery, and so
    // nothing to dismiss the alert.
    if (!_selectedAlbums || _selectedAlbums->empty()) return;
    sortAlbumForSlideShow();
    // The copy is taken after the sort and keeps the background work independent of
    // _selectedAlbums, which a memory warning may drop meanwhile.
    const std::vector<QXPAlbumPtr> albums = *_selectedAlbums;

    // Shared by the deliveries, which may come on different threads: one at a time.
    struct Collection {
        std::mutex mutex;
        size_t finished = 0;
        std::vector<QXPPhotoPtr> items;
    };
    auto collection = std::make_shared<Collection>();

    QXPLoadingActivityAlert::showLoadingAlertNoMessage_showLoadingIndicator_buttonTitle_setDelegate(
        NSLocalizedString("STRING_LOADING", ""), true, std::nullopt, std::weak_ptr<QXAlertViewDelegate>());
    // The strong reference keeps the screen alive until the last delivery has been handled.
    auto me = self();
    auto manager = albumPhotoManager();
    const bool byMonth = QXPIsPad();
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [me, manager, albums, collection,
                                                                                   byMonth] {
        const size_t total = albums.size();
        auto deliver = [me, collection, total](std::vector<QXPPhotoPtr> delivered) {
            std::vector<QXPPhotoPtr> items;
            {
                std::lock_guard lock(collection->mutex);
                ++collection->finished;
                collection->items.insert(collection->items.end(), delivered.begin(), delivered.end());
                // With three albums the first two deliveries return here and the third goes on
                // with the items. This relies on one delivery per album.
                if (collection->finished != total) return;
                // The list is copied under the lock, and the lock is released before playback
                // starts.
                items = collection->items;
            }
            me->playCollectedItems(std::move(items));
        };
        for (const auto& album : albums) {
            // Without a manager every album is counted as empty, and playCollectedItems() then
            // just ends the selection and dismisses the alert.
            if (!manager || !Delivers(album)) {
                deliver({});
                continue;
            }
            manager->enumeratePhotosInAlbum_useBuffer_byMonth_usingBlock(
                album, false, byMonth, [deliver](bool*, const QXPPhotoLibrary& content) { deliver(ItemsOf(content)); });
        }
    });
}

// Runs on the thread of the last delivery, so anything that touches the screen is queued on the
// main queue.
void QXPAlbumListViewController::playCollectedItems(std::vector<QXPPhotoPtr> items) {
    size_t videos = 0;
    if (items.size() >= 2) {
        for (const auto& p : items) {
            // Videos are counted here but stay in the list; a null item does not count as a video.
            if (!IsVideo(p)) continue;
            ++videos;
            QXPAppLog("Remove video title=%@", p->title());
        }
    }
    std::weak_ptr<QXPAlbumListViewController> weak = self();
    // Nothing to show, or only videos; a single video is not counted and plays alone.
    if (items.empty() || (items.size() >= 2 && videos == items.size())) {
        dispatch_async(dispatch_get_main_queue(), [weak] {
            if (auto me = weak.lock()) me->resetSelectedMode();
            QXPLoadingActivityAlert::dismiss();
        });
        return;
    }
    QXPAppStatus::setCurrentPlayType(2);
    QXPSlideshowStart start;
    start.dataSource = QXPPhotoDataSource::init();
    // The count is read before the items are moved away, since the vector cannot be relied on
    // afterwards.
    const auto count = static_cast<int32_t>(items.size());
    start.dataSource->setImages(std::make_shared<std::vector<QXPPhotoPtr>>(std::move(items)));
    start.dataSource->setCounts(count);
    // Five items start at index 4, the same index openInPhotoViewer() passes to the viewer.
    start.startIndex = count - 1;
    start.replay = true;
    QXPListSlideshow::prepareSlideshowManager(start);
    openInPhotoViewer(start.dataSource);
    // Queued after the block of openInPhotoViewer(), so the viewer is pushed before the selection
    // ends and the alert goes. The alert is dismissed even when the screen is gone.
    dispatch_async(dispatch_get_main_queue(), [weak] {
        if (auto me = weak.lock()) {
            me->resetSelectedMode();
            QXPSceneHandler::setHideTabbar_tabbar(true, me->tabBarController());
        }
        QXPLoadingActivityAlert::dismiss();
    });
}

void QXPAlbumListViewController::openInPhotoViewer(const QXPPhotoDataSourcePtr& source) {
    if (!source) return;
    QXPAppLog("count=%i", source->counts());
    std::weak_ptr<QXPAlbumListViewController> weak = self();
    // The block keeps the data source alive but not the screen; if the screen has gone by then, no
    // viewer opens.
    dispatch_async(dispatch_get_main_queue(), [weak, source] {
        auto me = weak.lock();
        if (!me || source->counts() <= 0) return;
        auto viewer = QXPPhotoViewerViewController::initWithDataSource_andStartWithPhotoAtIndex(source, source->counts() - 1);
        viewer->setCurrentStatus(QXPPhotoViewerViewController::StatusSlideshow);
        viewer->setIsReplay(true);
        viewer->setIsEventAlbum(me->_initWithEvents);
        viewer->setIsNeedToCastFirstPhoto(true);
        if (auto nav = me->navigationController()) nav->pushViewController_animated(viewer, true);
    });
}
