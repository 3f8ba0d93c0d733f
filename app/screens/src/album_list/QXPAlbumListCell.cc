// The album list's phone row and its layout "QXPAlbumListCell".
#include "screens/QXPAlbumListCell.h"

#include "dispatch/dispatch.h"
#include "ui/QXCommonNibs.h"
#include "ui/QXLayout.h"

using qx_layout::Rgb;

namespace {

constexpr CGFloat kRowWidth = 320;
// The download button's frame in the layout; the name ends 10 points before it.
constexpr CGRect kDownloadFrame = {{278, 14}, {32, 32}};
constexpr CGFloat kNameGap = 10;
constexpr CGFloat kCheckSide = 28;
// The swipe panel: the remove-cache button (its title is long), then the delete button.
constexpr CGFloat kRemoveCacheWidth = 112;
constexpr CGFloat kPanelWidth = 8 + kRemoveCacheWidth + 6 + 80 + 6;
constexpr CGFloat kPanelFontSize = 14;
constexpr CGFloat kPanelMinimumFontSize = 10;

std::shared_ptr<UILabel> CellLabel(CGRect frame, UIFontPtr font, UIColorPtr colour) {
    auto label = std::make_shared<UILabel>(frame);
    label->setBackgroundColor(UIColor::clearColor());
    label->setFont(std::move(font));
    label->setTextColor(std::move(colour));
    return label;
}

// The row: poster frame and poster, name and counts, the download button at the right, the
// check button at the left (hidden), the swipe panel over the right half (hidden) with the
// remove-cache and delete buttons.
std::vector<UIViewPtr> AlbumListCellNib(const std::shared_ptr<NSObject>&) {
    auto cell = std::make_shared<QXPAlbumListCell>(UITableViewCellStyleDefault, "QXPAlbumListCell");
    cell->setFrame(CGRectMake(0, 0, kRowWidth, QXPAlbumListCell::kRowHeight));
    cell->setBackgroundColor(UIColor::clearColor());
    UIViewPtr content = cell->contentView();

    auto frameView = std::make_shared<UIImageView>(CGRectMake(3, 1, 80, 56));
    frameView->setImage(UIImage::imageNamed("MVP_album_list_poster_frame"));
    content->addSubview(frameView);
    auto poster = std::make_shared<UIImageView>(CGRectMake(7, 5, 68, 46));
    poster->setContentMode(UIViewContentModeScaleAspectFill);
    poster->setClipsToBounds(true);
    content->addSubview(poster);
    // The name, the download button and the swipe panel follow the row's width (a turned
    // phone): the button and the panel keep to the right edge, the name runs up to the button.
    auto name = CellLabel(CGRectMake(90, 6, kDownloadFrame.origin.x - 100, 28), UIFont::boldSystemFontOfSize(17),
                          UIColor::whiteColor());
    name->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    content->addSubview(name);
    auto counts = CellLabel(CGRectMake(90, 32, 170, 18), UIFont::systemFontOfSize(13), Rgb(190, 196, 204));
    content->addSubview(counts);

    auto download = UIButton::buttonWithType(UIButtonTypeCustom);
    download->setFrame(kDownloadFrame);
    download->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
    content->addSubview(download);
    auto check = UIButton::buttonWithType(UIButtonTypeCustom);
    check->setFrame(CGRectMake(8, (QXPAlbumListCell::kRowHeight - kCheckSide) / 2, kCheckSide, kCheckSide));
    check->setImage_forState(UIImage::imageNamed("btn_album_check_n"), UIControlStateNormal);
    check->setImage_forState(UIImage::imageNamed("btn_album_check_s"), UIControlStateSelected);
    check->setHidden(true);
    content->addSubview(check);

    auto panel = std::make_shared<UIView>(CGRectMake(kRowWidth - kPanelWidth, 0, kPanelWidth, QXPAlbumListCell::kRowHeight));
    panel->setBackgroundColor(Rgb(40, 44, 52));
    panel->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
    panel->setHidden(true);
    auto removeCache = UIButton::buttonWithType(UIButtonTypeCustom);
    removeCache->setFrame(CGRectMake(8, 12, kRemoveCacheWidth, 36));
    removeCache->setBackgroundColor(Rgb(90, 98, 112));
    auto remove = UIButton::buttonWithType(UIButtonTypeCustom);
    remove->setFrame(CGRectMake(14 + kRemoveCacheWidth, 12, 80, 36));
    remove->setBackgroundColor(Rgb(200, 50, 45));
    for (const auto& button : {removeCache, remove}) {
        button->setTitleColor_forState(UIColor::whiteColor(), UIControlStateNormal);
        // A long title (removing the cached copies) shrinks to fit its button.
        auto title = button->titleLabel();
        title->setFont(UIFont::boldSystemFontOfSize(kPanelFontSize));
        title->setAdjustsFontSizeToFitWidth(true);
        title->setMinimumFontSize(kPanelMinimumFontSize);
        panel->addSubview(button);
    }
    content->addSubview(panel);

    download->addTarget_action_forControlEvents(cell, &QXPAlbumListCell::clickDownloadButton,
                                                UIControlEventTouchUpInside);
    check->addTarget_action_forControlEvents(cell, &QXPAlbumListCell::didChecked, UIControlEventTouchUpInside);
    removeCache->addTarget_action_forControlEvents(cell, &QXPAlbumListCell::clickRemoveCacheButton,
                                                   UIControlEventTouchUpInside);
    remove->addTarget_action_forControlEvents(cell, &QXPAlbumListCell::clickRemoveButton, UIControlEventTouchUpInside);

    cell->posterBg = frameView;
    cell->albumPosterImage = poster;
    cell->albumName = name;
    cell->albumDescription = counts;
    cell->cloudDownloadButton = download;
    cell->checkButton = check;
    cell->swipeDeletePanel = panel;
    cell->removeCacheButton = removeCache;
    cell->removeButton = remove;
    return {cell};
}

}  // namespace

void QXPAlbumListCell_RegisterNib() {
    if (!UINib::hasNib("QXPAlbumListCell")) UINib::registerNib("QXPAlbumListCell", AlbumListCellNib);
}

QXPAlbumListCell::QXPAlbumListCell(UITableViewCellStyle style, std::string reuseIdentifier)
    : UITableViewCell(style, std::move(reuseIdentifier)) {}

std::shared_ptr<QXPAlbumListCell> QXPAlbumListCell::initWithStyle_reuseIdentifier(UITableViewCellStyle style,
                                                                                   const std::string& reuseIdentifier) {
    return std::make_shared<QXPAlbumListCell>(style, reuseIdentifier);
}

std::shared_ptr<QXPAlbumListCell> QXPAlbumListCell::loadFromNib(const std::shared_ptr<NSObject>& owner) {
    QXCommonNibs_Register();
    QXPAlbumListCell_RegisterNib();
    for (const auto& object : UINib::loadNibNamed_owner("QXPAlbumListCell", owner)) {
        if (auto cell = std::dynamic_pointer_cast<QXPAlbumListCell>(object)) return cell;
    }
    return nullptr;
}

void QXPAlbumListCell::setCheckMode(bool on) {
    checkMode_ = on;
    const CGFloat indent = on ? kCheckIndent : 0;
    CGFloat downloadX = kDownloadFrame.origin.x;
    if (auto download = cloudDownloadButton.lock()) downloadX = download->frame().origin.x;
    if (auto v = posterBg.lock()) v->setFrame(CGRectMake(3 + indent, 1, 80, 56));
    if (auto v = albumPosterImage.lock()) v->setFrame(CGRectMake(7 + indent, 5, 68, 46));
    // The name always ends kNameGap points before the download button.
    if (auto v = albumName.lock()) v->setFrame(CGRectMake(90 + indent, 6, downloadX - 90 - indent - kNameGap, 28));
    if (auto v = albumDescription.lock()) v->setFrame(CGRectMake(90 + indent, 32, 170 - indent, 18));
    if (auto v = checkButton.lock()) v->setHidden(!on);
    // The row's highlight: outside selection mode the row takes the blue pressed look while
    // it is touched or selected, in selection mode never (the check button shows the
    // choice). At rest it is a plain row in either mode.
    setSelectionStyle(on ? UITableViewCellSelectionStyleNone : UITableViewCellSelectionStyleBlue);
    setHighlighted_animated(false, false);
    setNeedsLayout();
}

void QXPAlbumListCell::showSwipeDeletePanelForAlbum(const QXPAlbumPtr& album) {
    const bool kept = album && album->downloadCount + album->downloadingCount > 0;
    std::weak_ptr<QXPAlbumListCell> weak = std::static_pointer_cast<QXPAlbumListCell>(shared_from_this());
    dispatch_async(dispatch_get_main_queue(), [weak, kept] {
        auto row = weak.lock();
        if (!row) return;
        if (auto button = row->removeCacheButton.lock()) button->setHidden(!kept);
        if (auto panel = row->swipeDeletePanel.lock()) panel->setHidden(false);
    });
}

void QXPAlbumListCell::setCloudImageShow(bool show) {
    if (auto download = cloudDownloadButton.lock()) download->setHidden(!show);
}

void QXPAlbumListCell::setHighlighted_animated(bool on, bool animated) {
    UITableViewCell::setHighlighted_animated(on, animated);
    if (auto download = cloudDownloadButton.lock()) download->setHighlighted(false);
}

void QXPAlbumListCell::setSelected_animated(bool on, bool animated) {
    UITableViewCell::setSelected_animated(on, animated);
    if (auto download = cloudDownloadButton.lock()) {
        download->setSelected(false);
        download->setHighlighted(false);
    }
}

void QXPAlbumListCell::clickDownloadButton(UIButton*) {
    if (auto c = controller()) c->didClickDownloadButton(indexPath_);
}

void QXPAlbumListCell::clickRemoveCacheButton(UIButton*) {
    if (auto c = controller()) c->removeCache(this);
}

void QXPAlbumListCell::clickRemoveButton(UIButton*) {
    if (auto c = controller()) c->removeCloudAlbum(this);
}

void QXPAlbumListCell::didChecked(UIButton*) {
    if (auto c = controller()) c->setSelectAlbum_forIpad(indexPath_, 0);
}
