// A row of the photo list: five tiles that it numbers with the data index of the item
// each shows. Two layouts, "QXPPhotoListCell" (portrait) and
// "QXPPhotoListCell_landscape", whose names are also the rows' reuse identifiers; the
// tiles in them stand 5 points apart with equal widths for the tiles a row of that
// orientation shows on the current idiom (3 or 4 on phones, 4 or 5 on tablets).
//
// Thread safety: main thread only.
#ifndef ZQE_APP_SCREENS_QXPPHOTOLISTCELL_H
#define ZQE_APP_SCREENS_QXPPHOTOLISTCELL_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "screens/QXPPhotoListThumbView.h"
#include "uikit/UIKit.h"

inline constexpr const char* kQXPPhotoListCellPortrait = "QXPPhotoListCell";
inline constexpr const char* kQXPPhotoListCellLandscape = "QXPPhotoListCell_landscape";

class QXPPhotoListCell : public UITableViewCell {
public:
    static constexpr int kTilesPerRow = 5;
    static constexpr CGFloat kTabletRowHeight = 184;
    static constexpr CGFloat kTileSpacing = 5;

    QXPPhotoListCell(UITableViewCellStyle style, std::string reuseIdentifier)
        : UITableViewCell(style, std::move(reuseIdentifier)) {}
    static std::shared_ptr<QXPPhotoListCell> initWithStyle_reuseIdentifier(UITableViewCellStyle style,
                                                                          const std::string& reuseIdentifier);

    // Registers the two row layouts (idempotent); loading either layout with any owner
    // gives one QXPPhotoListCell as the first top-level object.
    static void registerLayouts();

    // Tiles per row on phones: 4.0 when the status bar is landscape, else 3.0 (the
    // argument is not read). Tablets use 4 and 5.
    static double numberOfPlaceHolders(int orientation);
    // Row height on phones: 110.0 landscape, 104.0 portrait.
    static double getCellHeight();
    // Tiles a row holds on the current idiom for a landscape or portrait row.
    static int tilesPerRow(bool landscape);

    // Every tile reports its taps to `controller`.
    void setParentController(const std::shared_ptr<QXPPhotoListThumbViewDelegate>& controller);
    // Tags tile k (0...4): descending (sortOrder false) totalSize - first - k, else
    // first + k; every tile gets `section`.
    void setIndex_totalSize_setSection_setSortOrder(int32_t first, int32_t totalSize, int32_t section, bool sortOrder);

    // The tiles in row order; the row's content view owns them.
    std::weak_ptr<QXPPhotoListThumbView> _firstThumbView;
    std::weak_ptr<QXPPhotoListThumbView> _secondThumbView;
    std::weak_ptr<QXPPhotoListThumbView> _thirdThumbView;
    std::weak_ptr<QXPPhotoListThumbView> _fourthThumbView;
    std::weak_ptr<QXPPhotoListThumbView> _fiveThumbView;
    std::array<std::shared_ptr<QXPPhotoListThumbView>, kTilesPerRow> thumbViews() const;
};

using QXPPhotoListCellPtr = std::shared_ptr<QXPPhotoListCell>;

#endif
