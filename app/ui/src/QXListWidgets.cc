/*
 * Builds the small views of the photo screens in code and hands them out through a nib registry.
 * Each layout function lays a view out at a fixed design size and fills in its outlets. The init
 * and load functions fetch a fresh view by name through LoadFirst, then fit it to the screen or to
 * its text. Superviews own the subviews, so code that uses an outlet locks it first and skips the
 * work if it is gone. User actions leave by two paths: taps go to a delegate, and slider moves go
 * out as notifications.
 */
#include "ui/QXListWidgets.h"
#include "base/QXPAppStatus.h"

#include <algorithm>
#include <cstdio>

#include "foundation/NSNotificationCenter.h"
#include "foundation/UIDevice.h"
#include "ui/QXCommonNibs.h"
#include "ui/QXLayout.h"

using qx_layout::Rgb;
using qx_layout::RegisterOnce;

namespace {

// Gives null both when the name yields no objects and when the first object is not a T, because
// the dynamic cast fails. Callers test the result before touching the view.
template <class T>
std::shared_ptr<T> LoadFirst(const std::string& name) {
    // Registration comes before the lookup, so a caller need not have prepared the layouts itself.
    QXCommonNibs_Register();
    auto objects = UINib::loadNibNamed_owner(name, nullptr);
    if (objects.empty()) return nullptr;
    return std::dynamic_pointer_cast<T>(objects.front());
}

std::shared_ptr<UILabel> MakeLabel(CGRect frame, UIFontPtr font, UIColorPtr color, NSTextAlignment align) {
    auto label = std::make_shared<UILabel>(frame);
    label->setFont(std::move(font));
    label->setTextColor(std::move(color));
    label->setBackgroundColor(UIColor::clearColor());
    label->setTextAlignment(align);
    return label;
}

// ---- layouts ----

std::vector<UIViewPtr> TextIndicatorNib(const std::shared_ptr<NSObject>&) {
    // The width of 320 is only a starting value; init replaces it with the screen's width. The
    // label keeps its 10 point margins through its mask, so a 480 wide band gets a 460 wide label.
    auto view = std::make_shared<QXPTextIndicator>(CGRectMake(0, 0, 320, 30));
    view->setBackgroundColor(UIColor::colorWithRed_green_blue_alpha(0, 0, 0, 0.6));
    // The background has an alpha of 0.6, so the view must not claim to cover what lies behind it.
    view->setOpaque(false);
    // A band across the screen: it stays as wide as the screen when the screen turns.
    view->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    auto label = MakeLabel(CGRectMake(10, 0, 300, 30), UIFont::systemFontOfSize(13), UIColor::whiteColor(),
                           NSTextAlignmentCenter);
    label->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    label->setNumberOfLines(2);
    view->addSubview(label);
    view->label = label;
    return {view};
}

std::vector<UIViewPtr> InfoPanelNib(const std::shared_ptr<NSObject>&) {
    auto view = std::make_shared<QXPInfoPanelView>(CGRectMake(0, 0, 320, 42));
    // With no image the view keeps its default background, and no pattern colour is made from a
    // null image.
    if (UIImagePtr bg = UIImage::imageNamed("iPhone_MVP_photrail_indicator_bg"))
        view->setBackgroundColor(UIColor::colorWithPatternImage(bg));
    auto spinner = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleGray);
    // Centred in the height of the bar: (42 - 20) / 2 = 11.
    spinner->setFrame(CGRectMake(10, 11, 20, 20));
    view->addSubview(spinner);
    auto label = MakeLabel(CGRectMake(38, 0, 246, 42), UIFont::systemFontOfSize(13), Rgb(70, 64, 50),
                           NSTextAlignmentLeft);
    // The label takes up all extra width while the close image keeps its distance from the right
    // edge. In a bar 480 wide the label grows from 246 to 406 and the image moves from x 290 to
    // 450.
    label->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    view->addSubview(label);
    auto close = std::make_shared<UIImageView>(CGRectMake(290, 6, 30, 30));
    close->setImage(UIImage::imageNamed("MVP_info_bar_close"));
    close->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
    view->addSubview(close);
    view->indicator = spinner;
    view->infoBarLabel = label;
    view->closeImage = close;
    return {view};
}

std::vector<UIViewPtr> HintNib(const std::shared_ptr<NSObject>&) {
    auto view = std::make_shared<QXPHintView>(CGRectMake(0, 0, 120, 37));
    view->setOpaque(false);
    if (UIImagePtr bg = UIImage::imageNamed("MVP_hint_bg")) {
        // The caps, 10 at top and bottom and 9 at the sides, keep their size, so the corners are
        // not distorted when initWithTitle changes the width.
        auto back = std::make_shared<UIImageView>(bg->resizableImageWithCapInsets(UIEdgeInsetsMake(10, 9, 10, 9)));
        back->setFrame(CGRectMake(0, 0, 120, 37));
        back->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        view->addSubview(back);
    }
    auto label = MakeLabel(CGRectMake(0, 0, 120, 37), UIFont::systemFontOfSize(13), Rgb(80, 70, 30),
                           NSTextAlignmentCenter);
    // Label and background both follow the view's frame, which is why initWithTitle sets only the
    // outer frame.
    label->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    view->addSubview(label);
    view->title = label;
    return {view};
}

std::vector<UIViewPtr> PopNib(const std::shared_ptr<NSObject>&) {
    auto view = std::make_shared<QXPPopView>(CGRectMake(0, 0, 20, 19));
    view->setOpaque(false);
    if (UIImagePtr bg = UIImage::imageNamed("MVP_badge_bg")) {
        // Caps of 9 on every side leave a middle of 2 by 1 points at the design size of 20 by 19.
        // A wider badge stretches only that middle.
        auto back = std::make_shared<UIImageView>(bg->resizableImageWithCapInsets(UIEdgeInsetsMake(9, 9, 9, 9)));
        back->setFrame(CGRectMake(0, 0, 20, 19));
        back->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        // Touches have to land on the pop view itself, whose touchesEnded_withEvent turns them
        // into a tap.
        back->setUserInteractionEnabled(false);
        view->addSubview(back);
    }
    auto label = MakeLabel(CGRectMake(0, 0, 20, 19), UIFont::boldSystemFontOfSize(11), UIColor::whiteColor(),
                           NSTextAlignmentCenter);
    label->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    view->addSubview(label);
    view->title = label;
    return {view};
}

std::vector<UIViewPtr> SeekBarNib(const std::shared_ptr<NSObject>&) {
    auto view = std::make_shared<QXPVideoPlayerSeekBarView>(CGRectMake(0, 0, 320, 44));
    view->setOpaque(false);
    auto bg = std::make_shared<UIImageView>(CGRectMake(0, 0, 320, 44));
    bg->setImage(UIImage::imageNamed("MVP_seekbar_bg"));
    bg->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    view->addSubview(bg);
    auto current = MakeLabel(CGRectMake(4, 12, 50, 20), UIFont::systemFontOfSize(12), UIColor::whiteColor(),
                             NSTextAlignmentRight);
    view->addSubview(current);
    auto slider = std::make_shared<UISlider>(CGRectMake(60, 7, 200, 30));
    // Only the slider stretches; the current time stays at the left and the duration follows the
    // right edge. In a bar 480 wide the slider runs from 60 to 420 and the duration starts at 426,
    // keeping the gap of 6.
    slider->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    view->addSubview(slider);
    auto duration = MakeLabel(CGRectMake(266, 12, 50, 20), UIFont::systemFontOfSize(12), UIColor::whiteColor(),
                              NSTextAlignmentLeft);
    duration->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
    view->addSubview(duration);
    slider->addTarget_action_forControlEvents(view, &QXPVideoPlayerSeekBarView::seekBarValueChange,
                                              UIControlEventValueChanged);
    // A finger may leave the slider during a drag, so a release outside it has to end the seek as
    // well as one inside.
    slider->addTarget_action_forControlEvents(view, &QXPVideoPlayerSeekBarView::seekBarValueChangeDone,
                                              UIControlEventTouchUpInside | UIControlEventTouchUpOutside);
    view->bg = bg;
    view->currentTime = current;
    view->durationTime = duration;
    view->seekBar = slider;
    return {view};
}

std::vector<UIViewPtr> AlbumTileNib(const std::shared_ptr<NSObject>&) {
    auto view = std::make_shared<QXPAlbumThumbnailView>(CGRectMake(0, 0, 100, 130));
    // Added first, so it lies behind the poster. The poster is inset by 4 points, which leaves a
    // border of this colour visible around it when the tile is selected.
    auto select = std::make_shared<UIImageView>(CGRectMake(0, 0, 100, 100));
    select->setBackgroundColor(Rgb(70, 140, 220, 0.35));
    select->setHidden(true);
    view->addSubview(select);
    auto poster = std::make_shared<UIButton>(CGRectMake(4, 4, 92, 92));
    poster->setBackgroundColor(Rgb(214, 220, 228));
    // awakeFromNib makes the picture fill the button while keeping its proportions, so the part
    // that overflows has to be cut off here.
    poster->setClipsToBounds(true);
    view->addSubview(poster);
    // Sits in the poster's lower right corner, as 66 + 30 = 4 + 92 = 96. It is added after the
    // poster so that it is drawn on top and gets the touches in that corner.
    auto cloud = std::make_shared<UIButton>(CGRectMake(66, 66, 30, 30));
    cloud->setImage_forState(UIImage::imageNamed("MVP_album_cloud"), UIControlStateNormal);
    view->addSubview(cloud);
    // Light ink, as the phone's album rows: the tiles stand on the screens' dark background.
    auto name = MakeLabel(CGRectMake(0, 100, 100, 16), UIFont::boldSystemFontOfSize(12), UIColor::whiteColor(),
                          NSTextAlignmentCenter);
    view->addSubview(name);
    auto count = MakeLabel(CGRectMake(0, 116, 100, 14), UIFont::systemFontOfSize(11), Rgb(190, 196, 204),
                           NSTextAlignmentCenter);
    view->addSubview(count);
    poster->addTarget_action_forControlEvents(view, &QXPAlbumThumbnailView::didTouchUpInside,
                                              UIControlEventTouchUpInside);
    cloud->addTarget_action_forControlEvents(view, &QXPAlbumThumbnailView::clickDownloadButton,
                                             UIControlEventTouchUpInside);
    view->selectBg = select;
    view->albumPoster = poster;
    view->cloudButton = cloud;
    view->albumName = name;
    view->albumCount = count;
    return {view};
}

}  // namespace

// The names here must match the strings given to LoadFirst; a name that differs would make the
// matching init or load find no layout.
void QXListWidgets_RegisterNibs() {
    RegisterOnce("QXPTextIndicator", TextIndicatorNib);
    RegisterOnce("QXPInfoPanelView", InfoPanelNib);
    RegisterOnce("QXPHintView", HintNib);
    RegisterOnce("QXPPopView", PopNib);
    RegisterOnce("QXPVideoPlayerSeekBarView", SeekBarNib);
    RegisterOnce("QXPAlbumThumbnailView", AlbumTileNib);
}

// Counts on the screen bounds staying in portrait terms whichever way the interface is turned.
// Bounds of 320 by 480 give 320 upright and 480 in landscape.
CGFloat QXUI_ScreenWidthForOrientation() {
    CGSize size = UIScreen::mainScreen()->bounds().size;
    return UIInterfaceOrientationIsLandscape(UIApplication::sharedApplication().statusBarOrientation()) ? size.height
                                                                                                         : size.width;
}

// ---- QXPTextIndicator ----

std::shared_ptr<QXPTextIndicator> QXPTextIndicator::init() {
    auto view = LoadFirst<QXPTextIndicator>("QXPTextIndicator");
    if (!view) return nullptr;
    CGRect f = view->frame();
    f.size.width = QXUI_ScreenWidthForOrientation();
    // The iPad's band is taller, 40 instead of 30, but holds a single line instead of two.
    if (QXPIsPad()) {
        f.size.height = 40;
        if (auto l = view->label.lock()) l->setNumberOfLines(1);
    }
    view->setFrame(f);
    return view;
}

// ---- QXPInfoPanelView ----

std::shared_ptr<QXPInfoPanelView> QXPInfoPanelView::init() {
    auto view = LoadFirst<QXPInfoPanelView>("QXPInfoPanelView");
    if (!view) return nullptr;
    CGRect f = view->frame();
    f.size.width = QXUI_ScreenWidthForOrientation();
    view->setFrame(f);
    return view;
}

// A failed load passes through as null. The position changes only the origin, so the width set by
// init is kept.
std::shared_ptr<QXPInfoPanelView> QXPInfoPanelView::initWithPosition(CGPoint origin) {
    auto view = init();
    if (view) view->setPosition(origin);
    return view;
}

void QXPInfoPanelView::setPosition(CGPoint origin) {
    CGRect f = frame();
    f.origin = origin;
    setFrame(f);
}

// Null means no change and leaves the shown text alone, while a pointer to an empty string clears
// it.
void QXPInfoPanelView::setText(const std::string* text) {
    if (!text) return;
    if (auto l = infoBarLabel.lock()) l->setText(*text);
}

// ---- QXPHintView ----

std::shared_ptr<QXPHintView> QXPHintView::initWithTitle(const std::string* text) {
    if (!text) return nullptr;
    auto view = LoadFirst<QXPHintView>("QXPHintView");
    if (!view) return nullptr;
    auto label = view->title.lock();
    CGFloat width = 0;
    if (label) {
        // The text is measured in the label's own font, so a new font in the layout changes the
        // width with no change here.
        label->setText(*text);
        width = NSString_sizeWithFont(*text, label->font()).width;
    }
    // Text 300 points wide is held to 260, and text 90 wide gets 90. The height stays at the 37 of
    // the layout.
    view->setFrame(CGRectMake(0, 0, std::min<CGFloat>(width, 260), 37));
    return view;
}

// Moves the view without touching the size that initWithTitle worked out from the text.
void QXPHintView::setPosition(CGPoint origin) {
    CGRect f = frame();
    f.origin = origin;
    setFrame(f);
}

// ---- QXPPopView ----

std::shared_ptr<QXPPopView> QXPPopView::initWithTitle(const std::string* text) {
    if (!text) return nullptr;
    auto view = LoadFirst<QXPPopView>("QXPPopView");
    if (!view) return nullptr;
    // Characters, not bytes: "99+" is three.
    CGFloat chars = static_cast<CGFloat>(NSString::length(*text));
    // Ten points a character, held between 20 and 30: one or two characters give 20, "99+" gives
    // 30, and longer text stays at 30.
    view->setFrame(CGRectMake(0, 0, std::clamp<CGFloat>(10 * chars, 20, 30), 19));
    if (auto l = view->title.lock()) l->setText(*text);
    return view;
}

void QXPPopView::setPosition(CGPoint origin) {
    CGRect f = frame();
    f.origin = origin;
    setFrame(f);
}

void QXPPopView::touchesEnded_withEvent(const UITouchSet& touches, UIEvent*) {
    UITouchPtr t = touches.anyObject();
    // A finger that slid off the badge before lifting does not count as a tap. An empty touch set
    // gives a null touch and ends here too.
    if (!t || !pointInside_withEvent(t->locationInView(this), nullptr)) return;
    // The delegate is held weakly; if it has gone, the tap is dropped.
    if (auto d = delegate.lock()) d->clickPopView();
}

// ---- QXPVideoPlayerSeekBarView ----

std::shared_ptr<QXPVideoPlayerSeekBarView> QXPVideoPlayerSeekBarView::init() {
    return LoadFirst<QXPVideoPlayerSeekBarView>("QXPVideoPlayerSeekBarView");
}

// Places the bar at height y across the full screen width, keeping its own height. On the iPad the
// frame is left as it is.
void QXPVideoPlayerSeekBarView::setSeekBarFrame(CGFloat y) {
    if (QXPIsPad()) return;
    const int o = UIApplication::sharedApplication().statusBarOrientation();
    // An orientation that is neither portrait nor landscape says nothing about the width, so the
    // last frame stays.
    if (!UIInterfaceOrientationIsPortrait(o) && !UIInterfaceOrientationIsLandscape(o)) return;
    setFrame(CGRectMake(0, y, QXUI_ScreenWidthForOrientation(), frame().size.height));
}

namespace {
// Sends the value as text under the key "SeekBarValueChange" for both notifications, so observers
// tell them apart by name and have to parse a string. A value of 0.5 arrives as "0.500000".
void PostSeek(const std::string& name, float value) {
    // The longest finite float needs 47 characters with its sign and six decimals, so 64 holds it
    // with the terminator.
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(
        name, nullptr, NSDictionary{{"SeekBarValueChange", NSValueBox(std::string(text))}});
}
}  // namespace

// Runs for each change during a drag, so it can post many times before the one post from
// seekBarValueChangeDone.
void QXPVideoPlayerSeekBarView::seekBarValueChange(UISlider* slider) {
    if (slider) PostSeek(SeekBarValueChangeNotification, slider->value());
}

void QXPVideoPlayerSeekBarView::seekBarValueChangeDone(UISlider* slider) {
    if (slider) PostSeek(SeekBarValueChangeDoneNotification, slider->value());
}

// ---- QXPAlbumThumbnailView ----

std::shared_ptr<QXPAlbumThumbnailView> QXPAlbumThumbnailView::load() {
    auto view = LoadFirst<QXPAlbumThumbnailView>("QXPAlbumThumbnailView");
    // Called after the layout function has set the outlets, because awakeFromNib reaches the
    // poster through albumPoster.
    if (view) view->awakeFromNib();
    return view;
}

void QXPAlbumThumbnailView::awakeFromNib() {
    if (auto poster = albumPoster.lock()) {
        // The picture covers the whole poster in its own proportions. One of 200 by 100 in the 92
        // by 92 button is scaled to 184 by 92 and loses 46 points at each side.
        poster->imageView()->setContentMode(UIViewContentModeScaleAspectFill);
        poster->setContentHorizontalAlignment(UIControlContentHorizontalAlignmentFill);
        poster->setContentVerticalAlignment(UIControlContentVerticalAlignmentFill);
    }
}

// Passes the tile itself, so one delegate can serve many tiles and still tell which was touched.
void QXPAlbumThumbnailView::didTouchUpInside(UIButton*) {
    if (auto d = delegate.lock()) d->clickThumbnail(this);
}

void QXPAlbumThumbnailView::clickDownloadButton(UIButton*) {
    if (auto d = delegate.lock()) d->didClickDownloadButton(this);
}

// ---- QXPCustomSectionHeaderView ----

std::shared_ptr<QXPCustomSectionHeaderView> QXPCustomSectionHeaderView::initWithFrame(CGRect frame) {
    // Built straight from the given frame, with no registered layout. The label is inset by 10 at
    // each side, so a frame 320 wide gets a label of 300, and its mask keeps those margins later.
    auto view = std::make_shared<QXPCustomSectionHeaderView>(frame);
    view->setBackgroundColor(Rgb(228, 232, 238));
    auto label = MakeLabel(CGRectMake(10, 0, frame.size.width - 20, frame.size.height),
                           UIFont::boldSystemFontOfSize(14), Rgb(60, 66, 76), NSTextAlignmentLeft);
    label->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    view->addSubview(label);
    // The view holds the label through its subviews; the outlet is weak.
    view->title = label;
    return view;
}
