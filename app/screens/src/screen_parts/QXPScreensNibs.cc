// The layouts of the download-queue screen and its row, the viewer's download gauge, and
// the detail page and its row, as builders: each makes its view tree, binds the owner's
// outlets and wires the actions, and returns its top-level objects. The screens' layouts
// follow the device's idiom at the time they are built.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/UIDevice.h"
#include "base/QXPAppStatus.h"
#include "screens/QXPDetailViewController.h"
#include "screens/QXPDownloadQueueViewController.h"
#include "screens/QXPDownloadView.h"
#include "ui/QXCommonNibs.h"
#include "ui/QXLayout.h"
#include "ui/QXPButton.h"
#include "uikit/UIKit.h"

using qx_layout::kFlexibleSize;
using qx_layout::Rgb;
using qx_layout::RegisterOnce;

namespace {

std::shared_ptr<UILabel> Label(CGRect frame, CGFloat size, bool bold, UIColorPtr colour) {
    auto label = std::make_shared<UILabel>(frame);
    label->setBackgroundColor(UIColor::clearColor());
    label->setFont(bold ? UIFont::boldSystemFontOfSize(size) : UIFont::systemFontOfSize(size));
    label->setTextColor(std::move(colour));
    return label;
}

// The screen: the list, the phone's button strip (pause and stop) and the empty-queue view.
std::vector<UIViewPtr> DownloadQueueScreen(const std::shared_ptr<NSObject>& owner) {
    auto screen = std::dynamic_pointer_cast<QXPDownloadQueueViewController>(owner);
    const bool tablet = QXPIsPad();
    const CGSize size = tablet ? CGSizeMake(768, 960) : CGSizeMake(320, 416);
    auto view = std::make_shared<UIView>(CGRectMake(0, 0, size.width, size.height));
    view->setAutoresizingMask(kFlexibleSize);
    const CGFloat strip = tablet ? 0 : 50;
    auto table = std::make_shared<UITableView>(CGRectMake(0, 0, size.width, size.height - strip));
    table->setAutoresizingMask(kFlexibleSize);
    table->setBackgroundColor(UIColor::clearColor());
    view->addSubview(table);

    auto buttons = std::make_shared<UIView>(CGRectMake(0, size.height - 50, size.width, 50));
    buttons->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleTopMargin);
    buttons->setBackgroundColor(Rgb(36, 42, 52));
    auto pause = std::make_shared<QXPButton>(CGRectMake(10, 8, 145, 34));
    auto stop = std::make_shared<QXPButton>(CGRectMake(165, 8, 145, 34));
    for (auto& button : {pause, stop}) {
        button->setTitleColor_forState(UIColor::whiteColor(), UIControlStateNormal);
        button->setBackgroundColor(Rgb(70, 78, 92));
        buttons->addSubview(button);
    }
    buttons->setHidden(true);
    if (!tablet) view->addSubview(buttons);

    auto empty = std::make_shared<UIView>(CGRectMake(0, 0, size.width, size.height));
    empty->setAutoresizingMask(kFlexibleSize);
    empty->setBackgroundColor(UIColor::clearColor());
    auto emptyLabel = Label(CGRectMake(20, size.height / 2 - 20, size.width - 40, 40), 18, true, Rgb(190, 196, 204));
    emptyLabel->setTextAlignment(NSTextAlignmentCenter);
    emptyLabel->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleTopMargin |
                                    UIViewAutoresizingFlexibleBottomMargin);
    empty->addSubview(emptyLabel);
    empty->setHidden(true);
    view->addSubview(empty);

    if (screen) {
        screen->photoTableView = table;
        screen->noitemView = empty;
        screen->noitemLabel = emptyLabel;
        if (!tablet) {
            screen->buttonsView = buttons;
            screen->pauseButton = pause;
            screen->stopButton = stop;
            std::weak_ptr<QXPDownloadQueueViewController> weak = screen;
            pause->addAction_forControlEvents(
                [weak](UIControl* sender, UIEvent*) {
                    if (auto s = weak.lock()) s->handlePauseAll(sender);
                },
                UIControlEventTouchUpInside);
            stop->addAction_forControlEvents(
                [weak](UIControl* sender, UIEvent*) {
                    if (auto s = weak.lock()) s->handleStopAll(sender);
                },
                UIControlEventTouchUpInside);
        }
    }
    return {view};
}

// The row: the photo (in a frame on the tablet), name, album, gauge, size text, cancel.
std::vector<UIViewPtr> DownloadQueueCell(const std::shared_ptr<NSObject>&) {
    const bool tablet = QXPIsPad();
    const CGFloat width = tablet ? 768 : 320, height = tablet ? 169 : 100;
    auto cell = std::make_shared<QXPDownloadQueueCell>(UITableViewCellStyleDefault, "QXPDownloadQueueCell");
    cell->setFrame(CGRectMake(0, 0, width, height));
    auto content = cell->contentView();
    auto landscape = std::make_shared<UIImageView>(CGRectMake(20, 12, 190, 145));
    landscape->setImage(UIImage::imageNamed("iPad_MVP_photo_frame_L"));
    auto portrait = std::make_shared<UIImageView>(CGRectMake(57, 12, 116, 145));
    portrait->setImage(UIImage::imageNamed("iPad_MVP_photo_frame_P"));
    portrait->setHidden(true);
    auto thumbnail = std::make_shared<UIImageView>(tablet ? CGRectMake(26, 16, 178, 133) : CGRectMake(10, 10, 80, 80));
    thumbnail->setContentMode(UIViewContentModeScaleAspectFill);
    thumbnail->setClipsToBounds(true);
    if (tablet) {
        content->addSubview(landscape);
        content->addSubview(portrait);
    }
    content->addSubview(thumbnail);
    const CGFloat x = tablet ? 230 : 100, textWidth = tablet ? 430 : 170;
    // Light on the screen's dark background, as the album rows are.
    auto name = Label(CGRectMake(x, tablet ? 34 : 10, textWidth, 22), tablet ? 18 : 15, true, UIColor::whiteColor());
    auto info = Label(CGRectMake(x, tablet ? 62 : 33, textWidth, 20), tablet ? 15 : 13, false, Rgb(190, 196, 204));
    auto gauge = std::make_shared<QXPProgressView>(CGRectMake(x, tablet ? 100 : 60, textWidth, 6));
    // On the phone the size text runs on below the cancel button to the row's margin and
    // shrinks to fit: a failed row's text (the failure sentence and both sizes) is wider
    // than the phone's column, and cut short it would lose its sizes.
    auto size = Label(CGRectMake(x, tablet ? 114 : 70, tablet ? textWidth : width - x - 10, 20), tablet ? 15 : 12, false,
                      Rgb(190, 196, 204));
    if (!tablet) {
        size->setAdjustsFontSizeToFitWidth(true);
        size->setMinimumFontSize(9);
    }
    auto cancel = std::make_shared<UIButton>(tablet ? CGRectMake(694, 62, 44, 44) : CGRectMake(278, 30, 36, 36));
    cancel->setImage_forState(UIImage::imageNamed("MVP_download_cancel"), UIControlStateNormal);
    cancel->setAccessibilityLabel("Cancel download");
    // A turned device gives the row more width: the texts and the gauge take it, and the
    // cancel button keeps to the row's end.
    for (auto& v : std::vector<UIViewPtr>{name, info, gauge, size}) v->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    cancel->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
    for (auto& v : std::vector<UIViewPtr>{name, info, gauge, size, cancel}) content->addSubview(v);
    cell->nameLabel = name;
    cell->infoLabel = info;
    cell->sizeLabel = size;
    cell->progressView = gauge;
    cell->thumbnailImageView = thumbnail;
    cell->landscapeBackgroudImageView = landscape;
    cell->portraitBackgroudImageView = portrait;
    cell->cancelButton = cancel;
    std::weak_ptr<QXPDownloadQueueCell> weak = cell;
    cancel->addAction_forControlEvents(
        [weak](UIControl* sender, UIEvent*) {
            if (auto c = weak.lock()) c->cancelButtonClicked(dynamic_cast<UIButton*>(sender));
        },
        UIControlEventTouchUpInside);
    cell->awakeFromNib();
    return {cell};
}

// The viewer's gauge: title, content, the bar with its percentage, and cancel.
// The viewer lays the gauge over the whole page (under its bars, with the page's
// background): the texts, bar and button sit in a panel that stays in the middle of
// whatever frame the gauge is given.
std::vector<UIViewPtr> DownloadGauge(const std::shared_ptr<NSObject>&) {
    auto view = std::make_shared<QXPDownloadView>(CGRectMake(0, 0, 280, 122));
    view->setAutoresizingMask(kFlexibleSize);
    auto panel = std::make_shared<UIView>(view->bounds());
    panel->setBackgroundColor(UIColor::colorWithRed_green_blue_alpha(0, 0, 0, 0.7));
    panel->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleRightMargin |
                               UIViewAutoresizingFlexibleTopMargin | UIViewAutoresizingFlexibleBottomMargin);
    view->addSubview(panel);
    auto title = Label(CGRectMake(12, 8, 256, 22), 16, true, UIColor::whiteColor());
    // Two lines: the waiting and downloading messages are a sentence each.
    auto content = Label(CGRectMake(12, 32, 256, 34), 13, false, Rgb(220, 224, 230));
    content->setNumberOfLines(2);
    auto bar = std::make_shared<UIProgressView>(CGRectMake(12, 78, 190, 9));
    auto percent = Label(CGRectMake(12, 94, 190, 20), 13, false, Rgb(220, 224, 230));
    auto cancel = std::make_shared<UIButton>(CGRectMake(210, 70, 60, 30));
    cancel->setTitle_forState("Cancel", UIControlStateNormal);
    cancel->setTitleColor_forState(UIColor::whiteColor(), UIControlStateNormal);
    for (auto& v : std::vector<UIViewPtr>{title, content, bar, percent, cancel}) panel->addSubview(v);
    view->title = title;
    view->content = content;
    view->progress = bar;
    view->progressTitle = percent;
    view->cancelButton = cancel;
    std::weak_ptr<QXPDownloadView> weak = view;
    cancel->addAction_forControlEvents(
        [weak](UIControl* sender, UIEvent*) {
            if (auto v = weak.lock()) v->clickCancel(dynamic_cast<UIButton*>(sender));
        },
        UIControlEventTouchUpInside);
    return {view};
}

// The detail page: on the tablet a panel with its own bar (title view and Done) over the
// table; on the phone the table alone (the opener's bar is used).
std::vector<UIViewPtr> DetailPage(const std::shared_ptr<NSObject>& owner) {
    auto page = std::dynamic_pointer_cast<QXPDetailViewController>(owner);
    const bool tablet = QXPIsPad();
    const CGSize size = tablet ? CGSizeMake(600, 300) : CGSizeMake(320, 416);
    auto view = std::make_shared<UIView>(CGRectMake(0, 0, size.width, size.height));
    view->setAutoresizingMask(kFlexibleSize);
    view->setBackgroundColor(Rgb(242, 244, 247));
    const CGFloat top = tablet ? UINavigationBar::kHeight : 0;
    auto table = std::make_shared<UITableView>(CGRectMake(0, top, size.width, size.height - top));
    table->setAutoresizingMask(kFlexibleSize);
    table->setBackgroundColor(UIColor::clearColor());
    table->setSeparatorStyle(UITableViewCellSeparatorStyleSingleLine);
    view->addSubview(table);
    if (page) page->detialTableView = table;
    if (tablet) {
        auto bar = std::make_shared<UINavigationBar>(CGRectMake(0, 0, size.width, UINavigationBar::kHeight));
        bar->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
        auto item = std::make_shared<UINavigationItem>();
        auto done = UIBarButtonItem::initWithBarButtonSystemItem(UIBarButtonSystemItemDone);
        if (page) done->setTarget_action(page, &QXPDetailViewController::viewDetailDone);
        item->setRightBarButtonItem(done);
        bar->pushNavigationItem_animated(item, false);
        view->addSubview(bar);
        if (page) {
            page->navigationBar = bar;
            page->navitaionItem = item;
            page->done = done;
            page->imageView = std::make_shared<UIImageView>(CGRectZero);
        }
    }
    return {view};
}

// The detail row: the label on the left, the value (wrapping) on the right. The tablet's
// panel is light; the phone's page stands on the screens' dark woven background (the page
// sets it when it loads), so there the texts are light.
std::vector<UIViewPtr> DetailCell(const std::shared_ptr<NSObject>&) {
    const bool tablet = QXPIsPad();
    const CGFloat width = tablet ? 600 : 320;
    auto cell = std::make_shared<QXPDetailCell>(UITableViewCellStyleDefault, "QXPDetailCell");
    cell->setFrame(CGRectMake(0, 0, width, 50));
    const CGFloat labelWidth = tablet ? 180 : 110;
    auto title = Label(CGRectMake(10, 0, labelWidth, 50), tablet ? 16 : 14, true,
                       tablet ? Rgb(40, 44, 52) : UIColor::whiteColor());
    auto value = Label(CGRectMake(20 + labelWidth, 0, width - 30 - labelWidth, 50), tablet ? 16 : 14, false,
                       tablet ? Rgb(70, 76, 86) : Rgb(208, 212, 218));
    value->setNumberOfLines(0);
    value->setLineBreakMode(NSLineBreakByWordWrapping);
    cell->contentView()->addSubview(title);
    cell->contentView()->addSubview(value);
    cell->titleLabel = title;
    cell->subtitleLabel = value;
    return {cell};
}

}  // namespace

// Registers the layouts above that are not registered yet; idempotent. The classes call
// it before they load a layout.
void QXPScreensNibs_Register() {
    QXCommonNibs_Register();
    RegisterOnce("QXPDownloadQueueViewController", DownloadQueueScreen);
    RegisterOnce("QXPDownloadQueueCell", DownloadQueueCell);
    RegisterOnce("QXPDownloadView", DownloadGauge);
    RegisterOnce("QXPDetailViewController", DetailPage);
    RegisterOnce("QXPDetailCell", DetailCell);
}
