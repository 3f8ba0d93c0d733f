// The photo list row and its two layouts.
#include "screens/QXPPhotoListCell.h"
#include "base/QXPAppStatus.h"

#include <algorithm>
#include <array>
#include <vector>

#include "foundation/UIDevice.h"
#include "screens_shared.h"

using qx_screens::kTabletRowHeight;

namespace {

// Reads the status bar, so numberOfPlaceHolders and getCellHeight follow the interface as it
// stands at the call, whereas RowLayout is told its orientation by its caller.
bool StatusBarLandscape() {
    return UIInterfaceOrientationIsLandscape(UIApplication::sharedApplication().statusBarOrientation());
}

constexpr const char* kPortraitLayout = "QXPPhotoListCell";
constexpr const char* kLandscapeLayout = "QXPPhotoListCell_landscape";
constexpr int kTiles = 5;
constexpr float kPhonePortraitTiles = 3.0f;
constexpr float kPhoneLandscapeTiles = 4.0f;
constexpr float kPhonePortraitRowHeight = 104.0f;
constexpr float kPhoneLandscapeRowHeight = 110.0f;
constexpr int kTabletPortraitTiles = 4;
constexpr int kTabletLandscapeTiles = 5;
constexpr CGFloat kTileSpacing = 5;
// The phone tile holds the 94-point frame at (3, 4); the tablet tile the 169-point sets.
constexpr CGFloat kPhoneTileHeight = 100;
constexpr CGFloat kTabletTileHeight = 169;

// The result must not exceed kTiles: RowLayout makes five tiles and hides those from this count
// on, so a tablet in landscape hides none and a phone in portrait hides two.
int TilesPerRow(bool landscape) {
    if (QXPIsPad()) return landscape ? kTabletLandscapeTiles : kTabletPortraitTiles;
    return static_cast<int>(landscape ? kPhoneLandscapeTiles : kPhonePortraitTiles);
}

// Locks the outlets in the order RowLayout fills them, so index k means the same tile in both. An
// entry is null once its tile is gone, and callers check for that.
std::array<std::shared_ptr<QXPPhotoListThumbView>, kTiles> Tiles(const QXPPhotoListCell& cell) {
    return {cell._firstThumbView.lock(), cell._secondThumbView.lock(), cell._thirdThumbView.lock(),
            cell._fourthThumbView.lock(), cell._fiveThumbView.lock()};
}

// One row layout: the cell with n tiles 5 points apart, equal widths that fill the
// screen's width for that orientation (the fraction dropped); tiles past n exist but are
// hidden, so every row has its five.
std::vector<UIViewPtr> RowLayout(bool landscape) {
    const CGRect screen = UIScreen::mainScreen()->bounds();
    // Sorting the two sides makes the width depend on the landscape flag alone, whichever way the
    // screen's bounds are turned when the layout is built.
    const CGFloat shortSide = std::min(screen.size.width, screen.size.height);
    const CGFloat longSide = std::max(screen.size.width, screen.size.height);
    const CGFloat width = landscape ? longSide : shortSide;
    const int n = TilesPerRow(landscape);
    const bool tablet = QXPIsPad();
    const CGFloat rowHeight = tablet ? kTabletRowHeight
                                     : (landscape ? kPhoneLandscapeRowHeight : kPhonePortraitRowHeight);
    const CGFloat tileHeight = tablet ? kTabletTileHeight : kPhoneTileHeight;
    const CGFloat spacing = kTileSpacing;
    // With n tiles there are n + 1 gaps, both edges included. A width of 320 in phone portrait
    // gives (320 - 20) / 3 = 100; a width of 480 in landscape gives (480 - 25) / 4 = 113.75, cut
    // to 113.
    const CGFloat tileWidth = static_cast<int>((width - spacing * (n + 1)) / n);
    // Centres the tile in the row: on phones (104 - 100) / 2 = 2 in portrait and (110 - 100) / 2 =
    // 5 in landscape.
    const CGFloat y = static_cast<int>((rowHeight - tileHeight) / 2);

    auto cell = std::make_shared<QXPPhotoListCell>(UITableViewCellStyleDefault,
                                                   landscape ? kLandscapeLayout : kPortraitLayout);
    cell->setFrame(CGRectMake(0, 0, width, rowHeight));
    cell->setBackgroundColor(UIColor::clearColor());
    cell->setSelectionStyle(UITableViewCellSelectionStyleNone);
    std::weak_ptr<QXPPhotoListThumbView>* outlets[] = {&cell->_firstThumbView, &cell->_secondThumbView,
                                                        &cell->_thirdThumbView, &cell->_fourthThumbView,
                                                        &cell->_fiveThumbView};
    for (int k = 0; k < kTiles; ++k) {
        auto tile = QXPPhotoListThumbView::initWithFrame(
            CGRectMake(spacing + k * (tileWidth + spacing), y, tileWidth, tileHeight));
        tile->setHidden(k >= n);
        // The outlets are weak, so the content view has to hold the tile before the local pointer
        // goes at the end of the pass.
        cell->contentView()->addSubview(tile);
        *outlets[k] = tile;
    }
    return {cell};
}

}  // namespace

QXPPhotoListCell::QXPPhotoListCell(UITableViewCellStyle style, std::string reuseIdentifier)
    : UITableViewCell(style, std::move(reuseIdentifier)) {}

// Registers both layouts in code under their nib names if that has not been done, then loads the
// one asked for and returns the first view that is a photo list cell, or null if there is none.
std::shared_ptr<QXPPhotoListCell> QXPPhotoListCell::loadFromNib(const std::string& name) {
    if (!UINib::hasNib(kPortraitLayout))
        UINib::registerNib(kPortraitLayout, [](const std::shared_ptr<NSObject>&) { return RowLayout(false); });
    if (!UINib::hasNib(kLandscapeLayout))
        UINib::registerNib(kLandscapeLayout, [](const std::shared_ptr<NSObject>&) { return RowLayout(true); });
    for (auto& view : UINib::loadNibNamed_owner(name, nullptr))
        if (auto cell = std::dynamic_pointer_cast<QXPPhotoListCell>(view)) return cell;
    return nullptr;
}

// The argument is ignored in favour of the status bar, and the result is a phone's tile count;
// RowLayout gets its own count from TilesPerRow.
float QXPPhotoListCell::numberOfPlaceHolders(int orientation) {
    (void)orientation;
    return StatusBarLandscape() ? kPhoneLandscapeTiles : kPhonePortraitTiles;
}

float QXPPhotoListCell::getCellHeight() {
    return StatusBarLandscape() ? kPhoneLandscapeRowHeight : kPhonePortraitRowHeight;
}

void QXPPhotoListCell::setParentController(const std::shared_ptr<QXPPhotoListThumbViewController>& controller) {
    for (auto& tile : Tiles(*this))
        if (tile) tile->controller = controller;
}

void QXPPhotoListCell::setIndex_totalSize_setSection_setSortOrder(int32_t first, int32_t totalSize, int32_t section,
                                                                  bool sortOrder) {
    const auto tiles = Tiles(*this);
    // Hidden tiles get a tag and a section too, so a tag alone does not show that a tile is
    // visible.
    for (int k = 0; k < kTiles; ++k) {
        if (!tiles[k]) continue;
        tiles[k]->setTag(sortOrder ? first + k : totalSize - first - k);
        tiles[k]->section = section;
    }
}
