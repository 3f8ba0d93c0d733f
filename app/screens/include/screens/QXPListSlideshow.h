// QXPListSlideshow: what a list screen hands the viewer when it starts a slideshow: the
// items to play in playing order, the item to start at and whether the slideshow starts
// again after the last item. The photo list plays its selection, or its whole list from
// one selected still photo; the album list plays its selected albums in a fixed album
// order. Opening the viewer stays the screen's.
//
// Thread safety: the functions keep no state; call them where the screen's data is read.
#ifndef ZQE_APP_SCREENS_QXPLISTSLIDESHOW_H
#define ZQE_APP_SCREENS_QXPLISTSLIDESHOW_H

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "photos/QXPPhoto.h"
#include "photos/QXPPhotoDataSource.h"

class QXPSlideshowManager;

struct QXPSlideshowStart {
    QXPPhotoDataSourcePtr dataSource;  // `images` in playing order, `counts` their number
    int32_t startIndex = 0;            // into `images`, never outside it
    bool replay = false;
};

class QXPListSlideshow {
public:
    // Whether the whole list of `albumType` may play with the network status now: device
    // items and the Photrail list always, others only with a usable network (2 or 3).
    static bool networkAllowsSlideshowOfAlbumType(int32_t albumType);

    // The photo list's slideshow of `selected` (in selection order). One selected still
    // photo plays the whole list (a copy of `list`) from that photo's position; anything
    // else plays the selection from its last item. Replay needs more than one item and
    // more than one still photo. None without a selection.
    static std::optional<QXPSlideshowStart> startForSelection(const std::vector<QXPPhotoPtr>& selected,
                                                              const QXPPhotoDataSourcePtr& list);

    // The album list's playing order: on the Events tab oldest event first, then (and on
    // other tabs always) by name from Z to A.
    static std::vector<QXPAlbumPtr> sortAlbumsForSlideshow(std::vector<QXPAlbumPtr> albums, bool events);

    // Readies `manager` (the shared one when null) for `start`: whatever it did is
    // stopped and its observers dropped, then it gets the playlist and the start index.
    static void prepareSlideshowManager(const QXPSlideshowStart& start,
                                        std::shared_ptr<QXPSlideshowManager> manager = nullptr);
};

#endif
