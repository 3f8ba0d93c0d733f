// The photo list's two tables: its own rows of thumbnail tiles (month sections on a
// tablet for the cloud photo library, else one section; the newest item first) and the
// rows of the albums a search found.
#include <algorithm>
#include <cmath>

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "foundation/NSBundle.h"
#include "foundation/NSLocale.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "photos/QXPPhotoHandler.h"
#include "screens/QXPAlbumListCell.h"
#include "screens/QXPPhotoListViewController.h"
#include "screens_shared.h"
#include "uikit/UIKit.h"

using qx_screens::kAlbumTileHeight;
using qx_screens::kAlbumTileWidth;
using qx_screens::kTabletRowHeight;
using qx_screens::LayOutAlbumTile;
using qx_screens::StatusBarOrientation;

namespace {

constexpr CGFloat kPhoneResultRowHeight = 60;
constexpr CGFloat kMonthHeaderHeight = 32;

// Rounds up so that a partly filled last row still counts: 11 tiles at 4 per row give 2.75, hence
// 3 rows. A count or row width of zero or less gives 0, which also avoids a division by zero.
int CeilDiv(int count, int per) {
    if (count <= 0 || per <= 0) return 0;
    return static_cast<int>(std::ceil(static_cast<double>(count) / static_cast<double>(per)));
}
// The tablet search results: album tiles at these x positions.
CGFloat AlbumSlotX(int slot, bool landscape) { return landscape ? 29 + 198 * slot : 18 + 187 * slot; }

}  // namespace

// Month sections need both a tablet and a photo library album; a list without an album has a
// single section. Row counts, headers and tile indexes all branch on this, so they must agree on
// it.
bool QXPPhotoListViewController::isMonthMode() const {
    return QXPIsPad() && album_ && album_->albumType == QXPAlbumTypePhotoLibrary;
}

// A tablet has fixed widths of 5 tiles in landscape and 4 in portrait, while a phone takes the
// number from its cell class.
int QXPPhotoListViewController::tilesPerRow(int orientation) const {
    if (QXPIsPad()) return UIInterfaceOrientationIsLandscape(orientation) ? 5 : 4;
    return static_cast<int>(QXPPhotoListCell::numberOfPlaceHolders(orientation));
}

int QXPPhotoListViewController::getRowNumbers() {
    // A tablet counts rows for the orientation held in _willUIInterfaceOrientationTo, a phone for
    // the status bar's present one. With 23 items a tablet gets 5 rows in landscape and 6 in
    // portrait.
    const int orientation = QXPIsPad() ? _willUIInterfaceOrientationTo : StatusBarOrientation();
    return CeilDiv(photoCounts_, tilesPerRow(orientation));
}

// Turns a month key, four digits of year followed by the month, into a header. "201403" splits
// into "2014" and "03" and reads "March, 2014" where month names are English. A key shorter than
// five characters has no month part and is returned unchanged.
std::string QXPPhotoListViewController::monthHeaderText(const std::string& key) {
    if (key.size() < 5) return key;
    const std::string year = key.substr(0, 4);
    const std::string month = key.substr(4);
    NSDateFormatter reader;
    reader.setDateFormat("MM");
    const std::optional<NSDate> date = reader.dateFromString(month);
    // The raw month text stands in when it cannot be parsed, so "2014ab" gives "ab, 2014" rather
    // than an empty name.
    std::string name = month;
    if (date) {
        NSDateFormatter writer;
        writer.setDateFormat("MMMM");
        name = writer.stringFromDate(*date);
    }
    return NSString::stringWithFormat("%s, %s", name.c_str(), year.c_str());
}

// ---------------------------------------------------------------------------------------
// Sections and rows

int QXPPhotoListViewController::numberOfSectionsInTableView(UITableView* table) {
    // This screen serves both tables, so each callback first compares the table with the search
    // results table. Found albums are never split by month.
    if (searchController_ && table == searchController_->searchResultsTableView().get()) return 1;
    return isMonthMode() ? static_cast<int>(_allMonths.size()) : 1;
}

int QXPPhotoListViewController::tableView_numberOfRowsInSection(UITableView* table, int section) {
    if (searchController_ && table == searchController_->searchResultsTableView().get()) {
        const int found = static_cast<int>(searchResults_.size());
        if (!QXPIsPad()) return found;
        // Tablet results sit side by side as tiles: 9 albums take 2 rows in landscape and 3 in
        // portrait. On a phone each album has its own row.
        return CeilDiv(found, UIInterfaceOrientationIsLandscape(StatusBarOrientation()) ? 5 : 4);
    }
    if (isMonthMode()) {
        // _allMonths gives the order of the sections and _sections holds each month's items. A
        // section outside the list, or a missing map, yields no rows instead of an out-of-range
        // access.
        if (section < 0 || section >= static_cast<int>(_allMonths.size()) || !_sections) return 0;
        const auto it = _sections->find(_allMonths[static_cast<size_t>(section)]);
        // A month that is listed but has no entry in the map keeps its section with zero rows.
        const int count = it == _sections->end() ? 0 : static_cast<int>(it->second.size());
        return CeilDiv(count, tilesPerRow(StatusBarOrientation()));
    }
    const int32_t type = album_ ? album_->albumType : QXPAlbumTypeUndefined;
    // photoCounts_ can be set before the items are loaded, as PushAlbum does, so cloud and library
    // lists stay empty until the source has images; otherwise rows would be counted for items that
    // are not there yet.
    if ((type == QXPAlbumTypeCloud || type == QXPAlbumTypePhotoLibrary) && !photoListDataSource()->images()) return 0;
    return getRowNumbers();
}

// The tablet check comes first because its row height serves both the tiles and the search
// results.
CGFloat QXPPhotoListViewController::tableView_heightForRowAtIndexPath(UITableView* table, NSIndexPath) {
    if (QXPIsPad()) return kTabletRowHeight;
    if (searchController_ && table == searchController_->searchResultsTableView().get()) return kPhoneResultRowHeight;
    // Rounded down to whole points.
    return std::floor(QXPPhotoListCell::getCellHeight());
}

// A height is given exactly where the month sections have headers; it must stay in step with the
// view callback below, which builds its header at the same height.
CGFloat QXPPhotoListViewController::tableView_heightForHeaderInSection(UITableView* table, int) {
    if (searchController_ && table == searchController_->searchResultsTableView().get()) return 0;
    return isMonthMode() ? kMonthHeaderHeight : 0;
}

UIViewPtr QXPPhotoListViewController::tableView_viewForHeaderInSection(UITableView* table, int section) {
    if (searchController_ && table == searchController_->searchResultsTableView().get()) return nullptr;
    if (!isMonthMode() || section < 0 || section >= static_cast<int>(_allMonths.size())) return nullptr;
    // The screen's width stands in when no table is passed.
    const CGFloat width = table ? table->bounds().size.width : UIScreen::mainScreen()->bounds().size.width;
    auto header = QXPCustomSectionHeaderView::initWithFrame(CGRectMake(0, 0, width, kMonthHeaderHeight));
    if (auto title = header->title.lock()) title->setText(monthHeaderText(_allMonths[static_cast<size_t>(section)]));
    return header;
}

// Leaves room under the last row only in selection mode on a phone before version 7, and never for
// the search results.
CGFloat QXPPhotoListViewController::tableView_heightForFooterInSection(UITableView* table, int) {
    if (QXPIsPad() || (searchController_ && table == searchController_->searchResultsTableView().get())) return 0;
    // Before system version 7 the toolbar of selection mode covers the last row.
    if (_isSelectItemMode && !QXPIsOSVersionAtLeast7()) {
        // The room equals the toolbar's own height; without a navigation controller there is no
        // toolbar to clear and the footer stays at 0.
        if (auto nav = navigationController()) return nav->toolbar()->frame().size.height;
    }
    return 0;
}

// The zero-size view is only a placeholder: the height callback decides how much space the footer
// takes.
UIViewPtr QXPPhotoListViewController::tableView_viewForFooterInSection(UITableView*, int) {
    return std::make_shared<UIView>(CGRectZero);
}

// ---------------------------------------------------------------------------------------
// Cells

void QXPPhotoListViewController::wireResultRow(QXPAlbumListCell& cell) {
    auto me = self();
    if (auto v = cell.removeButton.lock())
        v->addTarget_action_forControlEvents(me, &QXPPhotoListViewController::removeAlbum, UIControlEventTouchUpInside);
    if (auto v = cell.removeCacheButton.lock())
        v->addTarget_action_forControlEvents(me, &QXPPhotoListViewController::removeCache, UIControlEventTouchUpInside);
    if (auto v = cell.cloudDownloadButton.lock()) {
        v->setImage_forState(UIImage::imageNamed("btn_download_list_n.png"), UIControlStateNormal);
        v->setImage_forState(UIImage::imageNamed("btn_download_list_p.png"), UIControlStateHighlighted);
        v->setImage_forState(UIImage::imageNamed("btn_download_list_d.png"), UIControlStateDisabled);
        // didClickDownloadButton is named with its signature, and the cast picks the form that
        // takes a UIButton.
        v->addTarget_action_forControlEvents(
            me, static_cast<void (QXPPhotoListViewController::*)(UIButton*)>(&QXPPhotoListViewController::didClickDownloadButton),
            UIControlEventTouchUpInside);
    }
    auto swipe = std::make_shared<UISwipeGestureRecognizer>();
    swipe->setDirection(UISwipeGestureRecognizerDirectionLeft | UISwipeGestureRecognizerDirectionRight);
    // The recognizer stays with the cell, so the action holds the screen weakly; a swipe after the
    // screen is gone does nothing.
    std::weak_ptr<QXPPhotoListViewController> weak = me;
    swipe->addAction([weak](UIGestureRecognizer* g) {
        if (auto screen = weak.lock()) screen->swipeDelete(g);
    });
    cell.addGestureRecognizer(swipe);
}

// Builds one of three rows: a tablet row of found album tiles, a phone row with one found album,
// or the list's own row of thumbnails. Cells are reused in each case, so whatever differs between
// rows must be set again here.
UITableViewCellPtr QXPPhotoListViewController::tableView_cellForRowAtIndexPath(UITableView* table, NSIndexPath path) {
    const bool results = searchController_ && table == searchController_->searchResultsTableView().get();
    if (results) {
        const bool landscape = UIInterfaceOrientationIsLandscape(StatusBarOrientation());
        if (QXPIsPad()) {
            UITableViewCellPtr cell = table->dequeueReusableCellWithIdentifier("Cell");
            if (!cell) cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "Cell");
            cell->setBackgroundColor(UIColor::clearColor());
            cell->setSelectionStyle(UITableViewCellSelectionStyleNone);
            const int perRow = landscape ? 5 : 4;
            auto content = cell->contentView();
            for (int k = 0; k < perRow; ++k) {
                // Results run left to right, then down: in portrait, row 2 and slot 1 give 2 * 4 +
                // 1 = 9.
                const size_t index = static_cast<size_t>(path.row * perRow + k);
                // A slot's tile is found by its x in either orientation.
                std::shared_ptr<QXPAlbumThumbnailView> tile;
                // The comparison is exact because tiles are placed with the same whole numbers.
                // Slot 1 sits at 205 in portrait and 227 in landscape, and no other slot shares
                // either value, so a tile cannot be taken for its neighbour's.
                for (const auto& sub : content->subviews()) {
                    const CGFloat x = sub->frame().origin.x;
                    if (x == AlbumSlotX(k, false) || x == AlbumSlotX(k, true)) {
                        tile = std::dynamic_pointer_cast<QXPAlbumThumbnailView>(sub);
                        // Another kind of view may lie at the same x; the search then goes on to
                        // the next subview.
                        if (!tile) continue;
                        break;
                    }
                }
                // Past the last result a tile left from the cell's earlier use is taken out. With
                // 7 results in landscape, row 1 fills slots 0 and 1, and slots 2 to 4 are cleared.
                if (index >= searchResults_.size()) {
                    if (tile) tile->removeFromSuperview();
                    continue;
                }
                const QXPAlbumPtr& found = searchResults_[index];
                // Only an empty slot loads a new tile and lays it out once; a found one is just
                // refilled below.
                if (!tile) {
                    tile = QXPAlbumThumbnailView::load();
                    if (tile) LayOutAlbumTile(*tile);
                }
                if (!tile) continue;
                tile->delegate = std::weak_ptr<QXPAlbumThumbnailViewDelegate>(self());
                // clickThumbnail reads this tag back as the index into searchResults_, so it must
                // be renewed whenever the tile is refilled.
                tile->setTag(static_cast<int>(index));
                tile->setFrame(CGRectMake(AlbumSlotX(k, landscape), 0, kAlbumTileWidth, kAlbumTileHeight));
                // A missing entry and an entry holding a null image both lead to the placeholder
                // picture.
                const auto cached = albumThumbnailForSearch_.find(found->albumThumbnailObjectId);
                UIImagePtr poster = cached != albumThumbnailForSearch_.end() && cached->second
                                        ? cached->second
                                        : UIImage::imageNamed("iPad_MVP_photo_album_thumb_no_pic.png");
                if (auto button = tile->albumPoster.lock()) button->setImage_forState(poster, UIControlStateNormal);
                tile->album = found;
                if (auto name = tile->albumName.lock()) name->setText(found->albumName);
                if (auto count = tile->albumCount.lock())
                    count->setText(QXPPhotoHandler::getAlbumDescription_videos(found->photoCount, found->videoCount));
                if (auto cloud = tile->cloudButton.lock()) {
                    cloud->setEnabled(true);
                    cloud->setHidden(true);
                }
                if (auto background = tile->selectBg.lock()) background->setHidden(true);
                // A reused tile is already in the cell and must not be added again.
                if (!tile->superview()) content->addSubview(tile);
            }
            return cell;
        }
        // Phone: one found album per row, in the album list's row; its buttons come
        // straight to this screen (tagged with the row), not through the row's controller.
        auto cell = std::dynamic_pointer_cast<QXPAlbumListCell>(table->dequeueReusableCellWithIdentifier("QXPAlbumListCell"));
        if (!cell) {
            cell = QXPAlbumListCell::loadFromNib(self());
            // If the row cannot be loaded, a plain cell is returned so that the table still gets
            // one.
            if (!cell) return std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "QXPAlbumListCell");
            wireResultRow(*cell);
        }
        // From here on the code runs for new and reused rows alike, so nothing of the previous
        // album is left in the fields it sets.
        cell->setIndexPath(path);
        cell->setCheckMode(false);
        cell->setSelectedBackgroundView(std::make_shared<UIImageView>(UIImage::imageNamed("MVP_list_pressed_120px.png")));
        cell->setSelectionStyle(UITableViewCellSelectionStyleBlue);
        // A row outside the results gives a null album; the code below then shows an empty name, a
        // count of 0 and the placeholder picture instead of reading past the end.
        const QXPAlbumPtr found = path.row >= 0 && static_cast<size_t>(path.row) < searchResults_.size()
                                      ? searchResults_[static_cast<size_t>(path.row)]
                                      : nullptr;
        UIImagePtr poster;
        if (found) {
            const auto cached = albumThumbnailForSearch_.find(found->albumThumbnailObjectId);
            if (cached != albumThumbnailForSearch_.end()) poster = cached->second;
        }
        if (auto v = cell->albumPosterImage.lock())
            v->setImage(poster ? poster : UIImage::imageNamed("iPhone_MVP_photo_album_no_thumbnail"));
        // The album name is itself used as a key for localization; a name without a translation is
        // shown as it is.
        if (auto v = cell->albumName.lock()) v->setText(found ? NSLocalizedString(found->albumName, "") : "");
        if (auto v = cell->albumDescription.lock())
            v->setText(NSString::stringWithFormat("%i %s", found ? found->itemCount : 0,
                                                  NSLocalizedString("STRING_PHOTOS", "").c_str()));
        // The handlers are shared by all rows, and the tag tells them which row was tapped. It is
        // set on each use because a reused cell may come back at another row.
        for (const auto& button : {cell->removeButton.lock(), cell->removeCacheButton.lock(), cell->cloudDownloadButton.lock()})
            if (button) button->setTag(path.row);
        if (auto v = cell->removeButton.lock()) v->setTitle_forState(NSLocalizedString("STRING_DELETE", ""), UIControlStateNormal);
        if (auto v = cell->removeCacheButton.lock())
            v->setTitle_forState(NSLocalizedString("STRING_REMOVE_CACHE", ""), UIControlStateNormal);
        if (auto v = cell->cloudDownloadButton.lock()) v->setEnabled(true);
        const int32_t type = found ? found->albumType : QXPAlbumTypeUndefined;
        // The order of these two steps matters: the album type first decides whether the cloud
        // image shows, then a row that offers the download button hides it again.
        cell->setCloudImageShow(type == QXPAlbumTypeCloud || type == QXPAlbumTypePhotoLibrary || type == QXPAlbumTypeEvents);
        if (checkShowDownloadButton(found)) cell->setCloudImageShow(false);
        // A reused row keeps its swipe recognizer; only rows of cloud and event albums take a swipe.
        for (const auto& g : cell->gestureRecognizers())
            if (std::dynamic_pointer_cast<UISwipeGestureRecognizer>(g))
                g->setEnabled(type == QXPAlbumTypeCloud || type == QXPAlbumTypeEvents);
        // Hides a delete panel left open from the cell's earlier use, except on the row that
        // swipeCell_ marks as swiped.
        if (swipeCell_ != cell)
            if (auto panel = cell->swipeDeletePanel.lock()) panel->setHidden(true);
        return cell;
    }

    // The own table: a row of tiles, the newest item first.
    const int orientation = StatusBarOrientation();
    // Each orientation has its own reuse identifier, so a cell loaded for portrait is not handed
    // back for a landscape row.
    const std::string identifier =
        UIInterfaceOrientationIsLandscape(orientation) ? "QXPPhotoListCell_landscape" : "QXPPhotoListCell";
    auto cell = std::dynamic_pointer_cast<QXPPhotoListCell>(table ? table->dequeueReusableCellWithIdentifier(identifier)
                                                                  : nullptr);
    // Reached when the table has no cell to reuse, when it is null, or when the reused cell is of
    // another class.
    if (!cell) cell = QXPPhotoListCell::loadFromNib(identifier);
    if (!cell) return std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, identifier);
    cell->setBackgroundColor(UIColor::clearColor());

    const int perRow = tilesPerRow(orientation);
    const int first = path.row * perRow;
    int total = photoListDataSource()->numberOfPhotos();
    // In month mode positions count within one month, so the total is that month's size. An
    // unknown month leaves it at 0, which makes each index negative and hides all the row's tiles.
    if (isMonthMode()) {
        total = 0;
        if (_sections && path.section >= 0 && path.section < static_cast<int>(_allMonths.size())) {
            const auto it = _sections->find(_allMonths[static_cast<size_t>(path.section)]);
            if (it != _sections->end()) total = static_cast<int>(it->second.size());
        }
    }
    cell->setParentController(std::static_pointer_cast<QXPPhotoListThumbViewController>(self()));
    // The cell receives the row's first place and the highest valid index, total - 1, from which
    // the tiles count down.
    cell->setIndex_totalSize_setSection_setSortOrder(first, total - 1, path.section, false);
    // The index falls as the place rises, so the last item of the source comes first. With 10
    // items and 4 per row, row 0 shows 9, 8, 7, 6 and row 2 gets 1, 0, -1, -2, of which the
    // negative ones are hidden.
    for (int i = 0; i < perRow; ++i)
        setupThumbnail_thumbIndex_indexAtRow_totalCounts_soureceCell(path, total - 1 - (first + i), i, total, cell);
    return cell;
}

void QXPPhotoListViewController::setupThumbnail_thumbIndex_indexAtRow_totalCounts_soureceCell(
    NSIndexPath path, int32_t thumbIndex, int32_t indexAtRow, int32_t totalCounts, const QXPPhotoListCellPtr& cell) {
    if (!cell) return;
    // The table maps a place in the row to the cell's outlet, left to right.
    std::weak_ptr<QXPPhotoListThumbView>* outlets[5] = {&cell->_firstThumbView, &cell->_secondThumbView,
                                                        &cell->_thirdThumbView, &cell->_fourthThumbView,
                                                        &cell->_fiveThumbView};
    // The array has five entries, so this check must come before it is indexed.
    if (indexAtRow < 0 || indexAtRow > 4) return;
    auto tile = outlets[indexAtRow]->lock();
    // An outlet may be unset, for instance in a layout with fewer tiles; that place is skipped.
    if (!tile) return;
    // A place past the end hides its tile, the row's first included: a reused cell's tile
    // would otherwise go on showing the picture it last had.
    if (thumbIndex < 0 || thumbIndex >= totalCounts) {
        tile->setHidden(true);
        return;
    }
    // Needed because a reused tile may have been hidden as a place past the end.
    tile->setHidden(false);
    layoutThumbnailUI_thumbView_section(thumbIndex, tile, path.section);
}

void QXPPhotoListViewController::layoutThumbnailUI_thumbView_section(int32_t index, const QXPPhotoListThumbViewPtr& tile,
                                                                   int32_t section) {
    if (!tile || index < 0) return;
    auto source = photoListDataSource();
    // In month mode the index counts within the section, so the source needs the section as well;
    // otherwise the index alone names the item in the whole list.
    if (isMonthMode()) {
        source->thumbImageAtIndex_atIndex_atSection(tile, index, section);
    } else {
        source->thumbImageAtIndex_thumbView_forPadStyle(index, tile, QXPIsPad());
    }
    const QXPPhotoPtr photo = source->photoAtIndex(index);
    // An item counts as selected when it is the same object or compares equal, so a tile stays
    // checked when the source holds a different object for the same item. A missing photo is never
    // selected.
    const bool selected =
        photo && std::any_of(tmpSelectedPhotos_.begin(), tmpSelectedPhotos_.end(),
                             [&](const QXPPhotoPtr& p) { return p == photo || (p && p->isEqual(*photo)); });
    checkThumbViewIsNeedCheck_isCheck(tile, selected);
}

void QXPPhotoListViewController::checkThumbViewIsNeedCheck_isCheck(const QXPPhotoListThumbViewPtr& tile, bool isCheck) {
    if (!tile) return;
    // Outside selection mode the mark is cleared whatever the caller passes, so a reused tile does
    // not keep an old check.
    tile->setSelected(_isSelectItemMode ? isCheck : false);
    // The status button is off while items are being selected and comes back on when the tile is
    // next laid out outside that mode.
    if (tile->statusIconButton) tile->statusIconButton->setEnabled(!_isSelectItemMode);
}

// ---------------------------------------------------------------------------------------
// Choosing a found album, scrolling

namespace {

// Opens a found album in a new list screen. Album, name and count are set before the push so that
// the screen has them when it first appears; a null album opens nothing.
void PushAlbum(QXPPhotoListViewController& screen, const QXPAlbumPtr& album) {
    if (!album) return;
    auto list = QXPPhotoListViewController::init();
    list->setAlbum(album);
    list->setAlbumName(album->albumName);
    list->setPhotoCounts(album->itemCount);
    if (auto nav = screen.navigationController()) nav->pushViewController_animated(list, true);
}

}  // namespace

void QXPPhotoListViewController::tableView_didSelectRowAtIndexPath(UITableView* table, NSIndexPath path) {
    // Tiles handle their own taps; only a phone's found album is chosen by its row.
    if (QXPIsPad() || !searchController_ || table != searchController_->searchResultsTableView().get()) return;
    // The results may have changed since the row was drawn, so the row is checked against the
    // present list.
    if (path.row < 0 || static_cast<size_t>(path.row) >= searchResults_.size()) return;
    PushAlbum(*this, searchResults_[static_cast<size_t>(path.row)]);
}

void QXPPhotoListViewController::clickThumbnail(QXPAlbumThumbnailView* tile) {
    // The tag was written when the tile was filled, so one that no longer fits the present results
    // is ignored.
    if (!tile || tile->tag() < 0 || static_cast<size_t>(tile->tag()) >= searchResults_.size()) return;
    PushAlbum(*this, searchResults_[static_cast<size_t>(tile->tag())]);
}

void QXPPhotoListViewController::scrollViewDidEndDragging_willDecelerate(UIScrollView* scroll, bool) {
    // The pull-to-refresh header is told when the finger lifts; a list without one ignores the
    // event.
    if (refreshHeaderView_) refreshHeaderView_->refreshScrollViewDidEndDragging(scroll);
}
