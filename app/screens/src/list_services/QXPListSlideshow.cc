// The slideshow start of the list screens.
#include "screens/QXPListSlideshow.h"

#include <algorithm>
#include <utility>

#include "base/QXPAppStatus.h"
#include "foundation/NSString.h"
#include "output/QXPSlideshowManager.h"
#include "photos/QXPPhotoHandler.h"

bool QXPListSlideshow::networkAllowsSlideshowOfAlbumType(int32_t albumType) {
    // Albums of these two types can play whatever the network status is.
    if (albumType == QXPAlbumTypeALAssetsAll || albumType == QXPAlbumTypePhotrail) return true;
    const int32_t status = QXPGetNetworkStatus();
    return status == QXPNetworkStatusMobileAllowed || status == QXPNetworkStatusWiFi;
}

// A single still photo starts a show of the whole list at that photo; anything else plays just the
// selection. An empty selection gives no start.
std::optional<QXPSlideshowStart> QXPListSlideshow::startForSelection(const std::vector<QXPPhotoPtr>& selected,
                                                                    const QXPPhotoDataSourcePtr& list) {
    if (selected.empty()) return std::nullopt;
    int stills = QXPPhotoHandler::getPhotosCount(selected);
    QXPSlideshowStart start;
    if (selected.size() == 1 && stills == 1 && list && list->images()) {
        start.dataSource = list->copy();
        const auto images = start.dataSource->images();
        // Counted again over the whole list, because replay below depends on what will play, not
        // on the one photo selected.
        stills = QXPPhotoHandler::getPhotosCount(*images);
        start.startIndex = selected.front()->thumbnailIndex();
        // The tile's index is the photo's place in the list; a list that changed since
        // the tap is searched for the photo itself.
        const auto count = static_cast<int32_t>(images->size());
        // The range is tested before the index is used. If the photo has left the list, the show
        // starts at 0.
        if (start.startIndex < 0 || start.startIndex >= count || (*images)[start.startIndex] != selected.front()) {
            auto it = std::find(images->begin(), images->end(), selected.front());
            start.startIndex = it == images->end() ? 0 : static_cast<int32_t>(it - images->begin());
        }
    } else {
        start.dataSource = QXPPhotoDataSource::init();
        start.dataSource->setImages(std::make_shared<std::vector<QXPPhotoPtr>>(selected));
        start.dataSource->setCounts(static_cast<int32_t>(selected.size()));
        // The selection starts from its last item.
        start.startIndex = start.dataSource->counts() - 1;
    }
    // Both counts must exceed one: 4 items of which getPhotosCount counts 1 do not replay.
    start.replay = start.dataSource->counts() > 1 && stills > 1;
    return start;
}

// Events go oldest first, with an undated one placed as if at the start of 1970. Equal dates, and
// albums that are not events, are ordered by name from Z to A.
std::vector<QXPAlbumPtr> QXPListSlideshow::sortAlbumsForSlideshow(std::vector<QXPAlbumPtr> albums, bool events) {
    std::stable_sort(albums.begin(), albums.end(), [events](const QXPAlbumPtr& a, const QXPAlbumPtr& b) {
        if (events) {
            const double da = a->dateAndTime ? a->dateAndTime->timeIntervalSince1970() : 0;
            const double db = b->dateAndTime ? b->dateAndTime->timeIntervalSince1970() : 0;
            if (da != db) return da < db;
        }
        // The arguments are swapped to get the descending order: "B" goes before "A".
        return NSString::compare(b->albumName, a->albumName) == NSOrderedAscending;
    });
    return albums;
}

void QXPListSlideshow::prepareSlideshowManager(const QXPSlideshowStart& start,
                                               std::shared_ptr<QXPSlideshowManager> manager) {
    if (!manager) manager = QXPSlideshowManager::shareInstance();
    // The old show is stopped and its observers removed before the playlist changes, so they do
    // not follow the new one. The index comes last, as it refers to the new list.
    manager->stop();
    manager->removeAllObservers();
    manager->setPlaylist(start.dataSource ? start.dataSource->images() : nullptr);
    manager->setIndex(start.startIndex);
}
