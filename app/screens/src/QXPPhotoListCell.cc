// The photo list row and its two layouts.
#include "screens/QXPPhotoListCell.h"

#include <algorithm>
#include <vector>

#include "foundation/UIDevice.h"

namespace {

// Registers two row layouts, portrait and landscape, and answers the row metrics that go with
// them. registerLayouts stores builders that call RowLayout, which sizes a cell from the screen,
// the idiom and tilesPerRow, then fills the content view with tiles and points the weak outlets at
// them. After that, setParentController and the index setter reach the tiles through thumbViews,
// which locks the outlets in left-to-right order. Layouts must be registered before a row is asked
// for by its layout name.
bool IsTablet() { return UIDevice::currentDevice().userInterfaceIdiom() == UIUserInterfaceIdiomPad; }

bool StatusBarLandscape() {
    return UIInterfaceOrientationIsLandscape(UIApplication::sharedApplication().statusBarOrientation());
}

constexpr double kPhonePortraitTiles = 3.0;
constexpr double kPhoneLandscapeTiles = 4.0;
constexpr double kPhonePortraitRowHeight = 104.0;
constexpr double kPhoneLandscapeRowHeight = 110.0;
constexpr int kTabletPortraitTiles = 4;
constexpr int kTabletLandscapeTiles = 5;
// The phone tile holds the 94-point frame at (3, 4); the tablet tile the 169-point sets.
constexpr CGFloat kPhoneTileHeight = 100;
constexpr CGFloat kTabletTileHeight = 169;

// One row layout: the cell with n tiles 5 points apart, equal widths that fill the
// screen's width for that orientation (the fraction dropped); tiles past n exist but are
// hidden, so every row has its five.
std::vector<UIViewPtr> RowLayout(bool landscape) {
    const CGRect screen = UIScreen::mainScreen()->bounds();
    // Sorting the two sides makes the width depend only on the requested layout, not on how the
    // screen is turned when the builder runs.
    const CGFloat shortSide = std::min(screen.size.width, screen.size.height);
    const CGFloat longSide = std::max(screen.size.width, screen.size.height);
    const CGFloat width = landscape ? longSide : shortSide;
    const int n = QXPPhotoListCell::tilesPerRow(landscape);
    const bool tablet = IsTablet();
    const CGFloat rowHeight = tablet ? QXPPhotoListCell::kTabletRowHeight
                                     : (landscape ? kPhoneLandscapeRowHeight : kPhonePortraitRowHeight);
    const CGFloat tileHeight = tablet ? kTabletTileHeight : kPhoneTileHeight;
    const CGFloat spacing = QXPPhotoListCell::kTileSpacing;
    // There are n + 1 gaps, counting both outer edges. With 5-point gaps, a 320-point phone in
    // portrait gives (320 - 20) / 3 = 100; a 480-point landscape width gives 113.75, cut to 113,
    // and the 3 points left over stay at the right edge.
    const CGFloat tileWidth = static_cast<int>((width - spacing * (n + 1)) / n);
    // Centres the tile in the row: on a phone y is 2 in portrait (104 - 100) and 5 in landscape
    // (110 - 100).
    const CGFloat y = static_cast<int>((rowHeight - tileHeight) / 2);

    auto cell = QXPPhotoListCell::initWithStyle_reuseIdentifier(
        UITableViewCellStyleDefault, landscape ? kQXPPhotoListCellLandscape : kQXPPhotoListCellPortrait);
    cell->setFrame(CGRectMake(0, 0, width, rowHeight));
    cell->setBackgroundColor(UIColor::clearColor());
    cell->setSelectionStyle(UITableViewCellSelectionStyleNone);
    std::weak_ptr<QXPPhotoListThumbView>* outlets[] = {&cell->_firstThumbView, &cell->_secondThumbView,
                                                        &cell->_thirdThumbView, &cell->_fourthThumbView,
                                                        &cell->_fiveThumbView};
    for (int k = 0; k < QXPPhotoListCell::kTilesPerRow; ++k) {
        auto tile = QXPPhotoListThumbView::initWithFrame(
            CGRectMake(spacing + k * (tileWidth + spacing), y, tileWidth, tileHeight));
        tile->setHidden(k >= n);
        // The content view's reference keeps the tile alive; the outlet is weak and would expire
        // at the end of this pass without it.
        cell->contentView()->addSubview(tile);
        *outlets[k] = tile;
    }
    return {cell};
}

}  // namespace

std::shared_ptr<QXPPhotoListCell> QXPPhotoListCell::initWithStyle_reuseIdentifier(UITableViewCellStyle style,
                                                                                  const std::string& reuseIdentifier) {
    return std::make_shared<QXPPhotoListCell>(style, reuseIdentifier);
}

void QXPPhotoListCell::registerLayouts() {
    // The check makes repeated calls harmless and leaves a layout already registered under the
    // name in place.
    if (!UINib::hasNib(kQXPPhotoListCellPortrait))
        UINib::registerNib(kQXPPhotoListCellPortrait, [](const std::shared_ptr<NSObject>&) { return RowLayout(false); });
    if (!UINib::hasNib(kQXPPhotoListCellLandscape))
        UINib::registerNib(kQXPPhotoListCellLandscape, [](const std::shared_ptr<NSObject>&) { return RowLayout(true); });
}

double QXPPhotoListCell::numberOfPlaceHolders(int orientation) {
    (void)orientation;
    // The status bar decides, not the argument. The answer is the phone's 3 or 4 even on a tablet;
    // tilesPerRow is the one that tells the idioms apart.
    return StatusBarLandscape() ? kPhoneLandscapeTiles : kPhonePortraitTiles;
}

double QXPPhotoListCell::getCellHeight() {
    return StatusBarLandscape() ? kPhoneLandscapeRowHeight : kPhonePortraitRowHeight;
}

int QXPPhotoListCell::tilesPerRow(bool landscape) {
    if (IsTablet()) return landscape ? kTabletLandscapeTiles : kTabletPortraitTiles;
    return static_cast<int>(landscape ? kPhoneLandscapeTiles : kPhonePortraitTiles);
}

std::array<std::shared_ptr<QXPPhotoListThumbView>, QXPPhotoListCell::kTilesPerRow> QXPPhotoListCell::thumbViews()
    const {
    // The returned pointers keep the tiles alive while the caller uses them; a tile that is gone
    // leaves a null in its place, so callers test each one.
    return {_firstThumbView.lock(), _secondThumbView.lock(), _thirdThumbView.lock(), _fourthThumbView.lock(),
            _fiveThumbView.lock()};
}

void QXPPhotoListCell::setParentController(const std::shared_ptr<QXPPhotoListThumbViewDelegate>& controller) {
    for (auto& tile : thumbViews())
        if (tile) tile->controller = controller;
}

void QXPPhotoListCell::setIndex_totalSize_setSection_setSortOrder(int32_t first, int32_t totalSize, int32_t section,
                                                                  bool sortOrder) {
    const auto tiles = thumbViews();
    for (int k = 0; k < kTilesPerRow; ++k) {
        if (!tiles[k]) continue;
        // With first = 5 and totalSize = 20, the tags run 5 to 9 in ascending order and 15 down to
        // 11 otherwise. Hidden tiles are tagged too.
        tiles[k]->setTag(sortOrder ? first + k : totalSize - first - k);
        tiles[k]->section = section;
    }
}
