// What the screens' files share: the lists' and the viewer's sizes and looks, the status
// bar's orientation, the kinds of photo a screen tells apart, the empty-state pages and
// the download-queue menu entry of the lists, and the notifications a screen observes
// through a member of its own. One copy
// for the area: its files are compiled several to a unit, where copies would clash.
//
// Thread safety: main thread only (the screens').
#ifndef ZQE_APP_SCREENS_SRC_SCREENS_SHARED_H
#define ZQE_APP_SCREENS_SRC_SCREENS_SHARED_H

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "base/QXLocalized.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSString.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPPhoto.h"
#include "ui/QXListWidgets.h"
#include "uikit/UIKit.h"

namespace qx_screens {

// The side of a navigation bar's square buttons (lists and viewer).
inline constexpr CGFloat kBarButtonSide = 32;
// The height of the lists' search bar.
inline constexpr CGFloat kSearchBarHeight = 44;
// The lists' title in selection mode.
inline constexpr CGRect kTitleLabelFrame{{0, 0}, {150, 29}};
inline constexpr CGFloat kTitleFontSize = 16;
// How long the lists' toasts stay.
inline constexpr double kToastSeconds = 3.0;
// The photo list's row height on the tablet.
inline constexpr CGFloat kTabletRowHeight = 184;

// The tablet's album tile, in the album list and in the photo list's search results.
inline constexpr CGFloat kAlbumTileWidth = 169;
inline constexpr CGFloat kAlbumTileHeight = 122;
// The download button's pictures (the photo tile's status pictures) are 42 x 28, the
// circle in their right part: the button is as large, so that none of it is cut.
inline constexpr CGSize kAlbumTileButtonSize{42, 28};

// A tile as the lists show it (169 x 122): the poster above, the name and counts below,
// the download button in the poster's bottom-right corner, the selection shade over all.
inline void LayOutAlbumTile(QXPAlbumThumbnailView& tile) {
    const CGFloat w = kAlbumTileWidth;
    const CGRect poster = CGRectMake(6, 4, w - 12, 84);
    if (auto v = tile.selectBg.lock()) v->setFrame(CGRectMake(0, 0, w, kAlbumTileHeight));
    if (auto v = tile.albumPoster.lock()) v->setFrame(poster);
    if (auto v = tile.cloudButton.lock())
        v->setFrame(CGRectMake(CGRectGetMaxX(poster) - kAlbumTileButtonSize.width,
                               CGRectGetMaxY(poster) - kAlbumTileButtonSize.height, kAlbumTileButtonSize.width,
                               kAlbumTileButtonSize.height));
    if (auto v = tile.albumName.lock()) v->setFrame(CGRectMake(0, 91, w, 16));
    if (auto v = tile.albumCount.lock()) v->setFrame(CGRectMake(0, 107, w, 14));
}

// The empty-state pages of the lists (types of QXPNoItemView).
enum : int {
    kPageNoCameraRollPhotos = 0,
    kPageAskPhotoAccess = 1,
    kPageNoPhotoAccess = 2,
    kPageNoPhotos = 3,
    kPageNoPhotrailItems = 5,
    kPageNoCloudPc = 7,
    kPageNoOnlineContent = 8,
};

inline int StatusBarOrientation() { return UIApplication::sharedApplication().statusBarOrientation(); }

inline bool IsVideoType(int32_t type) { return type == QXPPhotoTypeAssetsVideo || type == QXPPhotoTypeCloudVideo; }

// A still picture: a photo of the device, the cloud or Photrail, not a multi-picture one.
inline bool IsStillPhoto(const QXPPhotoPtr& p) {
    const int t = p->type();
    return (t == QXPPhotoTypeAssetsPhoto || t == QXPPhotoTypeCloudPhoto || t == QXPPhotoTypePhotrail) && !p->isMPO();
}

// The lists' menu entry of the download queue: its title, with the count of the queue's
// active downloads (the download engine's low priority) when there are any.
inline std::string DownloadQueueEntryTitle(const std::shared_ptr<QDDownloadManager>& downloads) {
    const int queued = downloads ? static_cast<int>(downloads->getActiveCountWithPriority(QDDownloadPriorityLow)) : 0;
    return queued <= 0 ? QXLocalized("STRING_DOWNLOAD_QUEUE")
                       : NSString::stringWithFormat("%@ (%i)", QXLocalized("STRING_DOWNLOAD_QUEUE"), queued);
}

// A notification a screen observes, and the member of the screen that handles it.
template <class Screen>
struct Observation {
    const char* name;
    void (Screen::*handler)(const NSNotification&);
};

// The handler runs only while the screen lives; the registration does not keep it.
template <class Screen>
NSNotificationCenter::Handler Bind(const std::weak_ptr<Screen>& weak,
                                   std::type_identity_t<void (Screen::*)(const NSNotification&)> handler) {
    return [weak, handler](const NSNotification& note) {
        if (auto screen = weak.lock()) ((*screen).*handler)(note);
    };
}

}  // namespace qx_screens

#endif
