// The common controls' layouts, as builders: each makes its view tree, binds the outlets
// and wires the actions, and returns its top-level objects.
#include "ui/QXCommonNibs.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ui/QXLayout.h"
#include "ui/QXLoadingView.h"
#include "ui/QXPNoItemView.h"
#include "ui/QXToast.h"
#include "uikit/UIKit.h"

using qx_layout::kFlexibleSize;
using qx_layout::Rgb;
using qx_layout::RegisterOnce;

namespace {

// With all four margins flexible and the size fixed, a view centred in its parent stays centred
// when the parent is resized.
constexpr unsigned kFlexibleMargins = UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleRightMargin |
                                      UIViewAutoresizingFlexibleTopMargin | UIViewAutoresizingFlexibleBottomMargin;

// A loading view of the given size, its large spinner in the middle.
UINib::Builder LoadingView(CGSize size) {
    // The size is captured by value because the builder runs after LoadingView has returned. Each
    // run makes a new view with its own spinner.
    return [size](const std::shared_ptr<NSObject>&) -> std::vector<UIViewPtr> {
        auto view = std::make_shared<QXLoadingView>(CGRectMake(0, 0, size.width, size.height));
        view->setAutoresizingMask(kFlexibleSize);
        view->setBackgroundColor(UIColor::colorWithRed_green_blue_alpha(0, 0, 0, 0.7));
        view->setOpaque(false);
        auto spinner = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleWhiteLarge);
        // 37 is the spinner's side. Floor keeps it on whole points: in 320 by 480 the halves are
        // 141.5 and 221.5, so it goes to 141, 221.
        spinner->setFrame(CGRectMake(std::floor((size.width - 37) / 2), std::floor((size.height - 37) / 2), 37, 37));
        spinner->setAutoresizingMask(kFlexibleMargins);
        // The spinner is not started here, so it stays out of sight until something starts it.
        spinner->setHidesWhenStopped(true);
        view->addSubview(spinner);
        view->indicatorView = spinner;
        return {view};
    };
}

// The label ends at 278 and the close button starts at 284. On a wider screen the label takes the
// extra width and the button keeps its 6 points from the right edge: at 480 the label is 426 wide
// and the button starts at 444. The flexible top margin keeps the toast at the bottom of its
// parent.
std::vector<UIViewPtr> Toast(const std::shared_ptr<NSObject>&) {
    auto toast = std::make_shared<QXToast>(CGRectMake(0, 0, 320, 44));
    toast->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleTopMargin);
    toast->setOpaque(false);
    auto label = std::make_shared<UILabel>(CGRectMake(12, 0, 266, 44));
    label->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    label->setBackgroundColor(UIColor::clearColor());
    label->setTextColor(Rgb(240, 242, 245));
    label->setFont(UIFont::systemFontOfSize(14));
    label->setNumberOfLines(2);
    toast->addSubview(label);
    auto close = std::make_shared<UIButton>(CGRectMake(284, 7, 30, 30));
    close->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
    close->setImage_forState(UIImage::imageNamed("MVP_info_bar_close"), UIControlStateNormal);
    // The button shows just an image, so VoiceOver needs this text to have something to read.
    close->setAccessibilityLabel("Close");
    toast->addSubview(close);
    toast->notificationText = label;
    toast->closeButton = close;
    return {toast};
}

// The empty-state view: a picture, a bold title, the explanation and a button, stacked
// in portrait; in landscape the picture stands left of the texts.
UINib::Builder NoItemView(bool landscape) {
    return [landscape](const std::shared_ptr<NSObject>&) -> std::vector<UIViewPtr> {
        const CGSize size = landscape ? CGSizeMake(480, 268) : CGSizeMake(320, 416);
        auto view = std::make_shared<QXPNoItemView>(CGRectMake(0, 0, size.width, size.height));
        view->setAutoresizingMask(kFlexibleSize);
        view->setBackgroundColor(Rgb(242, 244, 247));
        // Portrait centres the picture across the width (112 + 96 + 112 = 320). Landscape centres
        // it down the height (86 + 96 + 86 = 268) and ends it at 136, 24 points before the texts
        // at 160.
        const CGRect pictureFrame = landscape ? CGRectMake(40, 86, 96, 96) : CGRectMake(112, 60, 96, 96);
        const CGFloat textX = landscape ? 160 : 20, textW = landscape ? 290 : 280;
        // The content and the button hang from this value, at 34 and 110 below it, so changing it
        // moves the whole text block. In portrait they stand at 210 and 286, in landscape at 84
        // and 160.
        const CGFloat titleY = landscape ? 50 : 176;
        auto picture = std::make_shared<UIImageView>(pictureFrame);
        picture->setImage(UIImage::imageNamed("MVP_no_item"));
        picture->setAutoresizingMask(kFlexibleMargins);
        view->addSubview(picture);

        auto title = std::make_shared<UILabel>(CGRectMake(textX, titleY, textW, 28));
        title->setFont(UIFont::boldSystemFontOfSize(18));
        title->setTextColor(Rgb(60, 66, 76));
        title->setBackgroundColor(UIColor::clearColor());
        title->setTextAlignment(landscape ? NSTextAlignmentLeft : NSTextAlignmentCenter);
        title->setAutoresizingMask(kFlexibleMargins);
        view->addSubview(title);

        auto content = std::make_shared<UILabel>(CGRectMake(textX, titleY + 34, textW, 60));
        content->setFont(UIFont::systemFontOfSize(14));
        content->setTextColor(Rgb(110, 118, 130));
        content->setBackgroundColor(UIColor::clearColor());
        // Zero means no limit on the number of lines; the 60 point frame sets the bound.
        content->setNumberOfLines(0);
        content->setTextAlignment(landscape ? NSTextAlignmentLeft : NSTextAlignmentCenter);
        content->setAutoresizingMask(kFlexibleMargins);
        view->addSubview(content);

        // The button is centred in portrait (60 + 200 + 60 = 320), while in landscape it lines up
        // with the left edge of the texts.
        auto button = std::make_shared<QXPButton>(
            landscape ? CGRectMake(textX, titleY + 110, 200, 44) : CGRectMake(60, titleY + 110, 200, 44));
        button->setAutoresizingMask(kFlexibleMargins);
        button->setTitleColor_forState(UIColor::whiteColor(), UIControlStateNormal);
        button->titleLabel()->setFont(UIFont::boldSystemFontOfSize(15));
        // Starts hidden and without a title, so a screen that needs no action shows just the
        // texts. Whoever wants the button has to give it a title and reveal it.
        button->setHidden(true);
        view->addSubview(button);
        button->addTarget_action_forControlEvents(view, &QXPNoItemView::clickButton, UIControlEventTouchUpInside);

        // The outlets are bound once the tree is complete, so code that receives the view finds
        // all four set.
        view->picture = picture;
        view->noItemsTitle = title;
        view->noItemsContent = content;
        view->button = button;
        return {view};
    };
}

}  // namespace

// The list widgets' layouts (QXListWidgets.cc).
void QXListWidgets_RegisterNibs();

// Registers builders and creates no views yet. LoadingView and NoItemView are called here to get a
// builder fitted to a size or orientation, whereas Toast takes no such choice and is passed as the
// builder itself. The three loading views differ in size alone; the spinner's position follows
// from it, for example 365, 493 on the tablet.
void QXCommonNibs_Register() {
    QXListWidgets_RegisterNibs();
    // Loading view: the older phones, the taller phones, the tablet.
    RegisterOnce("QXLoadingView", LoadingView(CGSizeMake(320, 480)));
    RegisterOnce("QXLoadingView_iPhone5", LoadingView(CGSizeMake(320, 568)));
    RegisterOnce("QXLoadingView_iPad", LoadingView(CGSizeMake(768, 1024)));
    RegisterOnce("QXToast", Toast);
    RegisterOnce("QXPNoItemView", NoItemView(false));
    RegisterOnce("QXPNoItemView_Landscape", NoItemView(true));
}
