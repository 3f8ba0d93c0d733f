// Stand-in tile and row bodies until the tile's own file lands (that change removes this
// file): a tile with its image views and status button, a row of five tiles.
#include "screens/QXPPhotoListCell.h"

#include "uikit/UIKit.h"

// Builds a photo tile from plain views and a row that carries five of them. The row's content view
// owns the tiles while the row reaches them through weak outlets, so each pass over the outlets
// locks them first and skips a tile that is gone. A tile gets its subviews from initUI, run by
// initWithFrame or awakeFromNib and not by the constructor; the row then hands each tile its
// controller, tag and section.
QXPPhotoListThumbView::QXPPhotoListThumbView(CGRect frame) : UIView(frame) {}

std::shared_ptr<QXPPhotoListThumbView> QXPPhotoListThumbView::initWithFrame(CGRect frame) {
    auto tile = std::make_shared<QXPPhotoListThumbView>(frame);
    // Must run once per tile: a second run would add another background and button, while the
    // members would point only at the new ones.
    tile->initUI();
    tile->setFrame(frame);
    return tile;
}

void QXPPhotoListThumbView::awakeFromNib() {
    initUI();
    setFrame(frame());
}

void QXPPhotoListThumbView::initUI() {
    thumbnailBGImageView = std::make_shared<UIImageView>(CGRectMake(3, 4, 94, 94));
    thumbnailBGImageView->setBackgroundColor(UIColor::whiteColor());
    addSubview(thumbnailBGImageView);
    // The button spans 7 to 93 inside the white background's 3 to 97, which leaves a white edge of
    // 4 points left and right, 3 above and 5 below.
    thumbnailButton = std::make_shared<UIButton>(CGRectMake(7, 7, 86, 86));
    addSubview(thumbnailButton);
    // The origin is (0, 0) because this view goes inside the button and is placed in the button's
    // coordinates.
    thumbnailImageView = std::make_shared<UIImageView>(CGRectMake(0, 0, 86, 86));
    thumbnailButton->addSubview(thumbnailImageView);
    statusIconButton = std::make_shared<UIButton>(CGRectMake(44, 58, 42, 28));
    statusIconButton->setHidden(true);
}

void QXPPhotoListThumbView::setImageLayoutStyle(int32_t s) { style = s; }
void QXPPhotoListThumbView::setSelectImageFrame() {}
void QXPPhotoListThumbView::setSelected(bool) {}
void QXPPhotoListThumbView::setStatus_progress(int32_t, int32_t) {}
void QXPPhotoListThumbView::didTouch(UIButton*) {}
void QXPPhotoListThumbView::tapStatusIcon() {}
void QXPPhotoListThumbView::setStatusIconEnabled(bool enabled) {
    // The button is null until initUI has run, so an earlier call is dropped and not remembered.
    if (statusIconButton) statusIconButton->setEnabled(enabled);
}
void QXPPhotoListThumbView::setStatusIconHidden(bool hidden) {
    if (statusIconButton) statusIconButton->setHidden(hidden);
}
void QXPPhotoListThumbView::resetDefaultImage() { setDispalyThumbnail(nullptr); }
void QXPPhotoListThumbView::setDownloadStatus(const QXPPhotoPtr&) {}
void QXPPhotoListThumbView::showMPOIcon() {}
void QXPPhotoListThumbView::showVideoIcon() {}
void QXPPhotoListThumbView::hideVideoIcon() {}
void QXPPhotoListThumbView::setDispalyThumbnail(UIImagePtr image) {
    if (thumbnailImageView) thumbnailImageView->setImage(std::move(image));
}
void QXPPhotoListThumbView::setImageViewContentMode(int32_t) {}

QXPPhotoListCell::QXPPhotoListCell(UITableViewCellStyle style, std::string reuseIdentifier)
    : UITableViewCell(style, std::move(reuseIdentifier)) {}

std::shared_ptr<QXPPhotoListCell> QXPPhotoListCell::loadFromNib(const std::string& name) {
    auto cell = std::make_shared<QXPPhotoListCell>(UITableViewCellStyleDefault, name);
    std::weak_ptr<QXPPhotoListThumbView>* outlets[5] = {&cell->_firstThumbView, &cell->_secondThumbView,
                                                        &cell->_thirdThumbView, &cell->_fourthThumbView,
                                                        &cell->_fiveThumbView};
    for (int k = 0; k < 5; ++k) {
        // Tiles start at x = 6, 109, 212, 315 and 418, 3 points apart, and the last one ends at
        // 518.
        auto tile = QXPPhotoListThumbView::initWithFrame(CGRectMake(6 + 103 * k, 0, 100, 100));
        cell->contentView()->addSubview(tile);
        *outlets[k] = tile;
    }
    return cell;
}

float QXPPhotoListCell::numberOfPlaceHolders(int) {
    const int o = UIApplication::sharedApplication().statusBarOrientation();
    // 3 and 4 are the two landscape values of the interface orientation.
    return (o == 3 || o == 4) ? 4.0f : 3.0f;
}

float QXPPhotoListCell::getCellHeight() {
    const int o = UIApplication::sharedApplication().statusBarOrientation();
    return (o == 3 || o == 4) ? 110.0f : 104.0f;
}

void QXPPhotoListCell::setParentController(const std::shared_ptr<QXPPhotoListThumbViewController>& controller) {
    for (auto* outlet : {&_firstThumbView, &_secondThumbView, &_thirdThumbView, &_fourthThumbView, &_fiveThumbView}) {
        if (auto tile = outlet->lock()) tile->controller = controller;
    }
}

void QXPPhotoListCell::setIndex_totalSize_setSection_setSortOrder(int32_t first, int32_t totalSize, int32_t section,
                                                                  bool sortOrder) {
    int k = 0;
    for (auto* outlet : {&_firstThumbView, &_secondThumbView, &_thirdThumbView, &_fourthThumbView, &_fiveThumbView}) {
        if (auto tile = outlet->lock()) {
            tile->setTag(sortOrder ? first + k : totalSize - first - k);
            tile->section = section;
        }
        // Counted even when the tile is gone, so the remaining tiles keep the tags of their own
        // positions.
        ++k;
    }
}
