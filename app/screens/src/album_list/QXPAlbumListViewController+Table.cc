// The album list's table (the own one and the search display's results): one album per
// row on a phone, rows of album tiles on a tablet; names, counts, posters and download
// buttons; what a tap on an album does.
#include <algorithm>

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPAlbumListViewController.h"
#include "screens/QXPPhotoListViewController.h"
#include "screens_shared.h"
#include "uikit/UIKit.h"

namespace {

// Fills the list's own table and the search results table, and turns taps into opening or
// selecting an album. The table decides which list an index refers to, and albumAtIndex() turns
// the index into an album or null. A phone has one album per row, while a tablet derives the index
// from row and slot, so the row count and the cells must both use tilesPerRow() with the same
// _currentOrientation. Cells and tiles are reused, so whatever depends on the album or the mode is
// set again on each pass. Phone taps arrive as row selections and tablet taps through the tiles'
// delegate.
constexpr const char* kPadCellIdentifier = "Cell";

// Albums are compared by pointer, so a reloaded album that is a new object does not count as held,
// even with the same content.
bool Holds(const std::shared_ptr<std::vector<QXPAlbumPtr>>& list, const QXPAlbumPtr& album) {
    return list && album && std::find(list->begin(), list->end(), album) != list->end();
}

// The image shown for `found`: its bitmap at its scale, drawn with `orientation`.
UIImagePtr Oriented(const UIImagePtr& found, int orientation) {
    if (!found) return nullptr;
    // The orientation passed in replaces the one the image carries; the pixels themselves are not
    // turned.
    return UIImage::imageWithCGImage_scale_orientation(found->CGImage(), found->scale(), orientation);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shapes

int QXPAlbumListViewController::tilesPerRow(int orientation) {
    // thumbnailRowForIndex() divides by the same 5 and 4 to find the row to reload, so the two
    // must change together.
    return UIInterfaceOrientationIsLandscape(orientation) ? 5 : 4;
}

CGFloat QXPAlbumListViewController::tileX(int slot, bool landscape) {
    const CGFloat margin = landscape ? kLandscapeMargin : kPortraitMargin;
    // The margin stands before the first tile and between tiles: slot 0 starts at one margin, slot
    // 2 at three margins plus two tile widths. padCell() also uses these positions to find tiles
    // again.
    return margin + slot * (qx_screens::kAlbumTileWidth + margin);
}

// One screen serves as data source and delegate of both tables, and this tells them apart. Before
// the search controller exists, every table counts as the list's own.
bool QXPAlbumListViewController::isResultsTable(UITableView* table) const {
    if (!table || !searchController_) return false;
    auto results = searchController_->searchResultsTableView();
    return results && results.get() == table;
}

// Any index outside the list gives null, whichever table asks. Callers rely on this: openAlbum()
// ignores null, and the cells draw an empty name, zero counts and the placeholder.
QXPAlbumPtr QXPAlbumListViewController::albumAtIndex(UITableView* table, int index) {
    if (index < 0) return nullptr;
    if (isResultsTable(table))
        return static_cast<size_t>(index) < searchResults_.size() ? searchResults_[static_cast<size_t>(index)] : nullptr;
    if (!_displayAlbums || static_cast<size_t>(index) >= _displayAlbums->size()) return nullptr;
    return (*_displayAlbums)[static_cast<size_t>(index)];
}

// Returns true when the button is to be hidden, and the callers negate it or pass it to
// setHidden() accordingly.
bool QXPAlbumListViewController::checkShowDownloadButton(const QXPAlbumPtr& album) {
    if (!album || album->albumType != QXPAlbumTypeCloud) return true;
    if (album->itemCount <= 0) return true;
    // Nothing is left to fetch once finished and running downloads cover the album: of 10 items, 7
    // downloaded and 3 downloading hide the button, while 7 and 2 keep it.
    if (album->downloadCount + album->downloadingCount == album->itemCount) return true;
    return isHideOnlineContent();
}

std::string QXPAlbumListViewController::countsText(const QXPAlbumPtr& album) {
    if (!album) return QXPPhotoHandler::getAlbumDescription_videos(0, 0);
    // With online content hidden, a cloud album and the cloud library count what is kept
    // on the device.
    if (isHideOnlineContent() &&
        (album->albumType == QXPAlbumTypeCloud || album->albumType == QXPAlbumTypePhotoLibrary))
        return QXPPhotoHandler::getAlbumDescription_videos(album->photoDownloadCount, album->videoDownloadCount);
    return QXPPhotoHandler::getAlbumDescription_videos(album->photoCount, album->videoCount);
}

// Looks in the posters held by the screen first, then in the photo manager, and falls back to the
// placeholder. The result can therefore be the placeholder now and the real poster after a later
// reload.
UIImagePtr QXPAlbumListViewController::posterImage(const QXPAlbumPtr& album, bool tablet) {
    if (album) {
        // While the search has its own poster map, only that one is consulted, matching
        // applyAlbumThumbnail(), which stores into the same map.
        const std::map<std::string, UIImagePtr>& lookUp =
            albumThumbnailForSearch_ ? *albumThumbnailForSearch_ : albumThumbnail_;
        const auto it = lookUp.find(album->albumThumbnailObjectId);
        if (it != lookUp.end() && it->second) return Oriented(it->second, album->albumThumbnailOrientation);
        // Library albums answer at once; a cloud album's poster arrives later and reloads
        // its row.
        if (UIImagePtr cached = QXPPhotoManager::defaultPhotoManager()->cachedThumbnailForAlbum(album))
            return Oriented(cached, album->albumThumbnailOrientation);
    }
    UIImagePtr placeholder = UIImage::imageNamed(tablet ? "iPad_MVP_photo_album_thumb_no_pic.png"
                                                        : "iPhone_MVP_photo_album_no_thumbnail");
    return Oriented(placeholder, UIImageOrientationUp);
}

// Searches the same list as applyAlbumThumbnail() does. An unknown id also gives 0, which looks
// like the first album, so applyAlbumThumbnail() makes sure the id is listed before it asks.
int QXPAlbumListViewController::getAlbumsIndex(const std::string& thumbnailObjectId) {
    const std::vector<QXPAlbumPtr> list =
        _forSearchAlbums ? *_forSearchAlbums : (_displayAlbums ? *_displayAlbums : std::vector<QXPAlbumPtr>{});
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] && list[i]->albumThumbnailObjectId == thumbnailObjectId) return static_cast<int>(i);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Data source

int QXPAlbumListViewController::tableView_numberOfRowsInSection(UITableView* table, int) {
    size_t n = 0;
    if (isResultsTable(table)) {
        n = searchResults_.size();
    } else if (_displayAlbums) {
        n = _displayAlbums->size();
    }
    if (!QXPIsPad()) return static_cast<int>(n);
    const size_t perRow = static_cast<size_t>(tilesPerRow(_currentOrientation));
    // Rounds up so that a partly filled last row is counted: 11 albums at 4 per row give (11 + 3)
    // / 4 = 3 rows, and 0 albums give 0.
    return static_cast<int>((n + perRow - 1) / perRow);
}

CGFloat QXPAlbumListViewController::tableView_heightForRowAtIndexPath(UITableView*, NSIndexPath) {
    return QXPIsPad() ? kPadRowHeight : kPhoneRowHeight;
}

CGFloat QXPAlbumListViewController::tableView_heightForFooterInSection(UITableView*, int) {
    // Before iOS 7 the toolbar covers the last row of a phone in selection mode.
    if (_isSelectMode && !QXPIsPad() && !QXPIsOSVersionAtLeast7()) {
        if (auto nav = navigationController()) {
            // The footer is as high as the toolbar, so the last row can be scrolled clear of it.
            if (auto toolbar = nav->toolbar()) return toolbar->frame().size.height;
        }
    }
    return 0;
}

UIViewPtr QXPAlbumListViewController::tableView_viewForFooterInSection(UITableView*, int) {
    if (searchController_ && searchController_->isActive()) return nullptr;
    return std::make_shared<UIView>();
}

UITableViewCellPtr QXPAlbumListViewController::tableView_cellForRowAtIndexPath(UITableView* table, NSIndexPath path) {
    return QXPIsPad() ? padCell(table, path) : phoneCell(table, path);
}

UITableViewCellPtr QXPAlbumListViewController::phoneCell(UITableView* table, NSIndexPath path) {
    // The cell gets the screen as its controller, while the swipe action further down holds it
    // only weakly.
    auto me = self();
    auto cell = std::dynamic_pointer_cast<QXPAlbumListCell>(
        table ? table->dequeueReusableCellWithIdentifier("QXPAlbumListCell") : nullptr);
    // A cell is loaded from the nib when none can be reused; if that fails too, a plain cell is
    // returned, because the table needs a cell for every row.
    if (!cell) cell = QXPAlbumListCell::loadFromNib(me);
    if (!cell) return std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "QXPAlbumListCell");

    cell->setController(std::static_pointer_cast<QXPAlbumListCellController>(me));
    cell->setIndexPath(path);
    // The check mode is set on every pass, since a reused cell may come from before the mode
    // changed.
    cell->setCheckMode(_isSelectMode);
    cell->setSelectedBackgroundView(std::make_shared<UIImageView>(UIImage::imageNamed("MVP_list_pressed_120px.png")));

    const QXPAlbumPtr album = albumAtIndex(table, path.row);
    // In the search results of the photos tab the download button stays hidden, whatever the
    // album's state.
    const bool resultsOfPhotosTab = isResultsTable(table) && !_initWithEvents;
    cell->setCloudImageShow(!(resultsOfPhotosTab || checkShowDownloadButton(album)));
    // The cell's views are held weakly, so each is locked and skipped if it is missing.
    if (auto poster = cell->albumPosterImage.lock()) poster->setImage(posterImage(album, false));
    if (auto name = cell->albumName.lock()) name->setText(album ? NSLocalizedString(album->albumName, "") : "");
    if (auto counts = cell->albumDescription.lock()) counts->setText(countsText(album));
    if (auto remove = cell->removeButton.lock())
        remove->setTitle_forState(NSLocalizedString("STRING_DELETE", ""), UIControlStateNormal);
    if (auto removeCache = cell->removeCacheButton.lock())
        removeCache->setTitle_forState(NSLocalizedString("STRING_REMOVE_CACHE", ""), UIControlStateNormal);

    if (auto download = cell->cloudDownloadButton.lock()) {
        // The download icon needs both a usable network and the cloud online; otherwise the
        // disconnected icon is shown.
        if (canUseNetwork_ && _cloudOnline) {
            download->setImage_forState(UIImage::imageNamed("btn_download_list_n.png"), UIControlStateNormal);
            download->setImage_forState(UIImage::imageNamed("btn_download_list_p.png"), UIControlStateHighlighted);
            download->setImage_forState(UIImage::imageNamed("btn_download_list_d.png"), UIControlStateDisabled);
        } else {
            download->setImage_forState(UIImage::imageNamed("btn_disconnect_list_n.png"), UIControlStateNormal);
            download->setImage_forState(UIImage::imageNamed("btn_disconnect_list_p.png"), UIControlStateHighlighted);
            // Clears the disabled image that an earlier online pass may have left on a reused
            // cell.
            download->setImage_forState(nullptr, UIControlStateDisabled);
        }
        download->setEnabled(!_isSelectMode);
    }

    // A reused row drops the swipe recognizer of its earlier album: rows of other albums,
    // and every row in selection mode, take no swipe.
    const auto recognizers = cell->gestureRecognizers();
    for (const auto& g : recognizers) {
        if (std::dynamic_pointer_cast<UISwipeGestureRecognizer>(g)) cell->removeGestureRecognizer(g);
    }
    // The row's highlight for the mode was set with the check mode above.
    if (_isSelectMode) {
        // The check mark follows _selectedAlbums, so the choice survives scrolling and reloads.
        if (auto check = cell->checkButton.lock()) check->setSelected(Holds(_selectedAlbums, album));
    } else if (album && (album->albumType == QXPAlbumTypeCloud || album->albumType == QXPAlbumTypeEvents)) {
        auto swipe = std::make_shared<UISwipeGestureRecognizer>();
        swipe->setDirection(UISwipeGestureRecognizerDirectionLeft | UISwipeGestureRecognizerDirectionRight);
        // The cell owns the recognizer and its action; holding the screen weakly keeps a leftover
        // cell from prolonging the screen's life.
        std::weak_ptr<QXPAlbumListViewController> weak = me;
        swipe->addAction([weak](UIGestureRecognizer* g) {
            if (auto screen = weak.lock()) screen->swipeDelete(g);
        });
        cell->addGestureRecognizer(swipe);
    }
    return cell;
}

// Lays one row of tiles into a plain cell. For each slot it reuses the tile found there, loads one
// if there is none, or clears the slot past the end of the list, and at last removes tiles it did
// not place.
UITableViewCellPtr QXPAlbumListViewController::padCell(UITableView* table, NSIndexPath path) {
    auto me = self();
    UITableViewCellPtr cell = table ? table->dequeueReusableCellWithIdentifier(kPadCellIdentifier) : nullptr;
    if (!cell) cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, kPadCellIdentifier);
    cell->setBackgroundColor(UIColor::clearColor());
    cell->setSelectionStyle(UITableViewCellSelectionStyleNone);
    UIViewPtr content = cell->contentView();

    const bool landscape = UIInterfaceOrientationIsLandscape(_currentOrientation);
    const int perRow = tilesPerRow(_currentOrientation);
    const bool results = isResultsTable(table);
    const size_t count = results ? searchResults_.size() : (_displayAlbums ? _displayAlbums->size() : 0);
    const bool online = canUseNetwork_ && _cloudOnline;

    std::vector<UIView*> placed;
    for (int slot = 0; slot < perRow; ++slot) {
        // Row 2, slot 3 is album 11 in portrait (2 * 4 + 3) and album 13 in landscape (2 * 5 + 3).
        const int index = path.row * perRow + slot;
        // Tiles are found again by their slot, whichever orientation laid them.
        const CGFloat portraitX = tileX(slot, false);
        const CGFloat landscapeX = tileX(slot, true);
        UIViewPtr atSlot;
        for (const auto& sub : content->subviews()) {
            const CGFloat x = sub->frame().origin.x;
            // The exact comparison works because tiles are placed with values from the same
            // tileX().
            if (x == portraitX || x == landscapeX) {
                atSlot = sub;
                break;
            }
        }
        // The last row may have fewer albums than slots; a tile left from an earlier use of the
        // cell must go, or it would show and open a wrong album.
        if (index < 0 || static_cast<size_t>(index) >= count) {
            if (atSlot) atSlot->removeFromSuperview();
            continue;
        }
        auto tile = std::dynamic_pointer_cast<QXPAlbumThumbnailView>(atSlot);
        // A view at this position that is not an album tile is removed and replaced.
        if (!tile) {
            if (atSlot) atSlot->removeFromSuperview();
            tile = QXPAlbumThumbnailView::load();
            if (tile) qx_screens::LayOutAlbumTile(*tile);
        }
        if (!tile) continue;
        tile->delegate = std::weak_ptr<QXPAlbumThumbnailViewDelegate>(me);
        // clickThumbnail() reads the album's index back from this tag, so it has to be set anew
        // whenever a tile is reused.
        tile->setTag(index);
        // A tile found at its position for the other orientation is moved to the current one here.
        tile->setFrame(
            CGRectMake(tileX(slot, landscape), 0, qx_screens::kAlbumTileWidth, qx_screens::kAlbumTileHeight));
        const QXPAlbumPtr album = albumAtIndex(table, index);
        if (auto poster = tile->albumPoster.lock()) poster->setImage_forState(posterImage(album, true), UIControlStateNormal);
        tile->album = album;
        if (auto name = tile->albumName.lock()) name->setText(album ? album->albumName : "");
        if (auto counts = tile->albumCount.lock()) counts->setText(countsText(album));
        if (auto cloud = tile->cloudButton.lock()) {
            if (online) {
                cloud->setImage_forState(UIImage::imageNamed("btn_download_thumb_n.png"), UIControlStateNormal);
                cloud->setImage_forState(UIImage::imageNamed("btn_download_thumb_p.png"), UIControlStateHighlighted);
                cloud->setImage_forState(UIImage::imageNamed("btn_download_thumb_d.png"), UIControlStateDisabled);
            } else {
                cloud->setImage_forState(UIImage::imageNamed("btn_disconnect_thumb_n.png"), UIControlStateNormal);
                cloud->setImage_forState(UIImage::imageNamed("btn_disconnect_thumb_p.png"), UIControlStateHighlighted);
                cloud->setImage_forState(nullptr, UIControlStateDisabled);
            }
            cloud->setEnabled(!_isSelectMode);
            cloud->setHidden((results && !_initWithEvents) || checkShowDownloadButton(album));
        }
        if (auto selected = tile->selectBg.lock()) selected->setHidden(!(_isSelectMode && Holds(_selectedAlbums, album)));
        // A reused tile is already in the cell; only a newly loaded one is added.
        if (tile->superview() != content) content->addSubview(tile);
        // Remembered so that the clean-up below can tell this pass's tiles from older ones.
        placed.push_back(tile.get());
    }
    // A cell laid out in landscape before holds a fifth tile that no portrait slot looks at:
    // every tile this pass did not place goes.
    const auto subviews = content->subviews();
    for (const auto& sub : subviews) {
        if (std::dynamic_pointer_cast<QXPAlbumThumbnailView>(sub) &&
            std::find(placed.begin(), placed.end(), sub.get()) == placed.end())
            sub->removeFromSuperview();
    }
    return cell;
}

// ---------------------------------------------------------------------------------------
// Taps

void QXPAlbumListViewController::openAlbum(const QXPAlbumPtr& album) {
    // A tap whose index no longer matches an album ends here without opening anything.
    if (!album) return;
    auto list = QXPPhotoListViewController::init();
    list->setAlbum(album);
    list->setAlbumName(album->albumName);
    list->setPhotoCounts(album->itemCount);
    if (auto nav = navigationController()) nav->pushViewController_animated(list, true);
}

void QXPAlbumListViewController::tableView_didSelectRowAtIndexPath(UITableView* table, NSIndexPath path) {
    QXPAppLog("indexPath=[%d, %d]", path.section, path.row);
    // On a tablet a row holds several albums, so the tiles report their own taps to
    // clickThumbnail().
    if (QXPIsPad()) return;
    if (_isSelectMode) {
        // The check buttons show the choice; the table keeps no selected row, which it
        // would deselect (and so toggle off) at the next tap on another row.
        if (table) table->deselectRowAtIndexPath_animated(path, false);
        setSelectAlbum_forIpad(path, 0);
        checkIsSelectAll();
    } else if (_isDeleteMode) {
        if (table) table->deselectRowAtIndexPath_animated(path, false);
        // In delete mode a tap only ends the mode; the album is not opened until the next tap.
        cancelDeleteMode();
    } else {
        openAlbum(albumAtIndex(table, path.row));
    }
}

void QXPAlbumListViewController::tableView_didDeselectRowAtIndexPath(UITableView*, NSIndexPath path) {
    if (QXPIsPad() || !_isSelectMode) return;
    // Losing the row selection toggles the album as a tap does, which is why the select handler
    // leaves no row selected.
    setSelectAlbum_forIpad(path, 0);
    checkIsSelectAll();
}

void QXPAlbumListViewController::clickThumbnail(QXPAlbumThumbnailView* tile) {
    if (!tile) return;
    const int index = tile->tag();
    if (_isSelectMode) {
        // The result says whether the album is now unselected, and it goes straight to
        // setHidden(), so the mark changes without a reload.
        const bool unselected = setSelectAlbum_forIpad(std::nullopt, index);
        if (auto selected = tile->selectBg.lock()) selected->setHidden(unselected);
        checkIsSelectAll();
        return;
    }
    if (index < 0) return;
    QXPAlbumPtr album;
    if (!searchResults_.empty()) {
        if (static_cast<size_t>(index) < searchResults_.size()) album = searchResults_[static_cast<size_t>(index)];
    } else if (_displayAlbums && static_cast<size_t>(index) < _displayAlbums->size()) {
        album = (*_displayAlbums)[static_cast<size_t>(index)];
    }
    openAlbum(album);
}
