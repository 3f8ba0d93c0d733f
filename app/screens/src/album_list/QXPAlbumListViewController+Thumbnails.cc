// The album list's posters: filled from the caches after each load (missing cloud posters
// are fetched in the background), and applied one at a time as their downloads finish,
// reloading only the row that shows the album.
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "dispatch/dispatch.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPAlbumListViewController.h"
#include "uikit/UIKit.h"

int QXPAlbumListViewController::thumbnailRowForIndex(int index, bool pad, int orientation) {
    if (!pad) return index;
    const bool landscape = orientation == kLandscapeLeft || orientation == kLandscapeRight;
    return index / (landscape ? 5 : 4);
}

void QXPAlbumListViewController::refreshAlbumThumbnail() {
    if (!_displayAlbums) return;
    const std::vector<QXPAlbumPtr> albums = *_displayAlbums;  // the list may be replaced meanwhile
    auto photos = QXPPhotoManager::defaultPhotoManager();
    for (const auto& album : albums) {
        if (!album) continue;
        if (auto image = photos->getCachedThumbnailForAlbum(album)) {
            albumThumbnail_[album->albumThumbnailObjectId] = image;
        } else {
            photos->cachedThumbnailForAlbum(album);  // a cloud poster arrives later through its download
        }
    }
}

void QXPAlbumListViewController::updateAlbumThumbnail_setPath(const std::string& objectId,
                                                               const std::string& fileAddress) {
    if (objectId.empty()) return;
    // The engine's completion names the file by its URL ("file:///..."); the file is read
    // at that URL's path.
    const std::string filePath = NSString::pathOfFileURL(fileAddress);
    if (filePath.empty()) return;
    try {
        // Read here, on the notifying thread; the lists and tables are the main thread's.
        UIImagePtr file = UIImage::imageWithContentsOfFile(filePath);
        if (!file) return;
        QXPAppLog("thumbnail file=%s orientation=%i", filePath.c_str(), static_cast<int>(file->imageOrientation()));
        UIImagePtr image = UIImage::imageWithCGImage_scale_orientation(file->CGImage(), 1.0, file->imageOrientation());
        if (!image) return;
        std::weak_ptr<QXPAlbumListViewController> weak = self();
        dispatch_async(dispatch_get_main_queue(), [weak, objectId, image] {
            auto me = weak.lock();
            if (!me) return;
            try {
                me->applyAlbumThumbnail(objectId, image);
            } catch (const std::exception& e) {
                QXPAppLog("album thumbnail not applied: %s", e.what());
            }
        });
    } catch (const std::exception& e) {
        QXPAppLog("album thumbnail not applied: %s", e.what());
    }
}

void QXPAlbumListViewController::applyAlbumThumbnail(const std::string& objectId, const UIImagePtr& image) {
    // While a search runs its albums are the ones looked in.
    const std::vector<QXPAlbumPtr> albums =
        _forSearchAlbums ? *_forSearchAlbums : (_displayAlbums ? *_displayAlbums : std::vector<QXPAlbumPtr>{});
    bool listed = false;
    for (const auto& album : albums) {
        if (album && album->albumThumbnailObjectId == objectId) {
            listed = true;
            break;
        }
    }
    if (!listed) return;
    if (albumThumbnailForSearch_) {
        (*albumThumbnailForSearch_)[objectId] = image;
    } else {
        albumThumbnail_[objectId] = image;
    }
    const int row = thumbnailRowForIndex(getAlbumsIndex(objectId), QXPIsPad(), _currentOrientation);
    QXPAppLog("updateRowIndex=%i", row);
    auto table = tableView();
    if (!table || !table->dataSource()) return;
    const NSIndexPath path = NSIndexPath::indexPathForRow_inSection(row, 0);
    if (!table->cellForRowAtIndexPath(path)) return;  // not on screen: drawn from the table when it is
    table->reloadRowsAtIndexPaths_withRowAnimation({path}, UITableViewRowAnimationNone);
    hideSearchBar();
}
