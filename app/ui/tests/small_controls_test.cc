// The small controls and list widgets: sizing rules on both idioms and orientations,
// drawing at named pixels against the source art, placeholder and alignment rules, and
// the calls they send.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/NSNotificationCenter.h"
#include "foundation/UIDevice.h"
#include "ui/QXListWidgets.h"
#include "ui/QXSmallControls.h"
#include "ui_test_support.h"

namespace {

using ui_test::PixelsMatchArt;
using ui_test::SourceArt;

// The screen the tests here start from: an upright phone of 320 by 480 or tablet of 768 by 1024,
// with one window in a plain colour that shows wherever a control draws nothing.
struct ControlScreen {
    explicit ControlScreen(UIUserInterfaceIdiom idiom = UIUserInterfaceIdiomPhone, CGFloat scale = 1)
        : harness(UITestHarness::Options{
              idiom, idiom == UIUserInterfaceIdiomPad ? CGSizeMake(768, 1024) : CGSizeMake(320, 480), scale}) {
        window = harness.makeWindow();
        window->setBackgroundColor(UIColor::colorWithRed_green_blue_alpha(0x20 / 255.0, 0x40 / 255.0, 0x80 / 255.0, 1));
    }
    // Members are built in this order and destroyed in reverse. The harness comes before the
    // resources because the screen's scale decides which art is used, and it outlives the window
    // made from it.
    UITestHarness harness;
    ui_test::BundleResources resources;
    UIWindowPtr window;
};
// The window's colour from ControlScreen as alpha, red, green and blue bytes. PixelsMatchArt takes
// it as the colour behind the art, so the two have to change together.
constexpr uint32_t kSmallControlsBackdrop = 0xff204080u;

// Fixed text metrics for the duration of a test.
struct FixedMetrics {
    FixedMetrics() { TextMetrics_Install(TextMetrics_Fixed(0.5, 1.25)); }
    // Runs also when an ASSERT leaves the test early, so the fixed metrics do not stay installed
    // for the next test.
    ~FixedMetrics() { TextMetrics_Install(nullptr); }
};

// The rule behind the table is 10 points per character, held between 65 and 100. "Settings" has 8
// characters and gets 80, "Back" would get 40 and is raised to 65, and "Album settings!" would get
// 150 and is cut to 100. No title and an empty title both give 65.
TEST(BackButton, WidthFollowsTheTitle) {
    ControlScreen s;
    struct Case {
        const char* title;  // null: none
        CGFloat width;
    } cases[] = {{nullptr, 65}, {"", 65}, {"Back", 65}, {"Settings", 80}, {"Album settings!", 100},
                 {"A much longer back title", 100}, {"Fotoğraflar", 110 > 100 ? 100 : 110}};
    for (const auto& c : cases) {
        // A std::string cannot be made from a null pointer, so the missing title becomes an empty
        // one for comparing and for the failure text, while the button itself is still given null.
        std::string title = c.title ? c.title : "";
        auto b = QXBackButton::initWithTitle(c.title ? &title : nullptr);
        EXPECT_TRUE(CGRectEqualToRect(b->frame(), CGRectMake(0, 0, c.width, 30))) << title;
        EXPECT_EQ(b->titleLabel()->font()->pointSize(), 14);
        EXPECT_EQ(b->titleEdgeInsets().left, 10);
        if (c.title) {
            EXPECT_EQ(b->titleForState(UIControlStateNormal), title);
        }
    }
    // Characters count, not bytes: seven letters with two outside ASCII are 70 wide.
    std::string seven = "Görüntü";
    EXPECT_EQ(QXBackButton::initWithTitle(&seven)->frame().size.width, 70);
    // A width asked for directly is not held to the limit of 100 that applies to titles.
    EXPECT_TRUE(CGRectEqualToRect(QXBackButton::initWithWidth(120)->frame(), CGRectMake(0, 0, 120, 30)));
}

TEST(BackButton, DrawsItsCapsFromTheArt) {
    for (int scale : {1, 2}) {
        ControlScreen s(UIUserInterfaceIdiomPhone, scale);
        auto b = QXBackButton::initWithWidth(90);
        b->setFrame(CGRectMake(0, 100, 90, 30));
        s.window->addSubview(b);
        s.harness.settle();
        Snapshot shot = s.harness.snapshot();
        std::string where;
        EXPECT_TRUE(PixelsMatchArt(shot, 0, 100 * scale, SourceArt("MVP_default_back_btn_L", scale), 23 * scale,
                                   30 * scale, kSmallControlsBackdrop, 2, &where))
            << where;
        // The right cap is 10 points wide and so starts at 90 - 10 = 80. The positions and sizes
        // are in pixels, hence the scale factor: at scale 2 the cap starts at pixel 160.
        EXPECT_TRUE(PixelsMatchArt(shot, 80 * scale, 100 * scale, SourceArt("MVP_default_back_btn_R", scale),
                                   10 * scale, 30 * scale, kSmallControlsBackdrop, 2, &where))
            << where;
    }
}

TEST(ListWidgets, FramesFollowTheScreenOnBothIdioms) {
    for (auto idiom : {UIUserInterfaceIdiomPhone, UIUserInterfaceIdiomPad}) {
        const bool tablet = idiom == UIUserInterfaceIdiomPad;
        for (int orientation : {int(UIInterfaceOrientationPortrait), int(UIInterfaceOrientationLandscapeLeft)}) {
            SCOPED_TRACE(testing::Message() << (tablet ? "tablet " : "phone ") << orientation);
            ControlScreen s(idiom);
            // Only the status bar is turned; the harness was made with the upright size. It has to
            // be turned before the controls are made, because they take their width while being
            // initialised.
            UIApplication::sharedApplication().setStatusBarOrientation(orientation);
            const bool landscape = orientation == UIInterfaceOrientationLandscapeLeft;
            // In landscape the long side of the screen becomes the width, so a phone goes from 320
            // to 480 and a tablet from 768 to 1024.
            const CGFloat width = tablet ? (landscape ? 1024 : 768) : (landscape ? 480 : 320);
            EXPECT_EQ(QXUI_ScreenWidthForOrientation(), width);

            auto indicator = QXPTextIndicator::init();
            ASSERT_TRUE(indicator);
            EXPECT_TRUE(CGRectEqualToRect(indicator->frame(), CGRectMake(0, 0, width, tablet ? 40 : 30)));
            EXPECT_EQ(indicator->label.lock()->numberOfLines(), tablet ? 1 : 2);

            auto panel = QXPInfoPanelView::initWithPosition(CGPointMake(0, 64));
            ASSERT_TRUE(panel);
            EXPECT_TRUE(CGRectEqualToRect(panel->frame(), CGRectMake(0, 64, width, 42)));
            EXPECT_EQ(panel->getHeight(), 42);
            // Moving the panel changes its origin only; the width and the height of 42 stay.
            panel->setPosition(CGPointMake(5, 7));
            EXPECT_TRUE(CGRectEqualToRect(panel->frame(), CGRectMake(5, 7, width, 42)));
            std::string text = "Uploading 3 photos";
            panel->setText(&text);
            // A null text is ignored, so the label keeps the string set just before.
            panel->setText(nullptr);
            EXPECT_EQ(panel->infoBarLabel.lock()->text(), text);

            auto seek = QXPVideoPlayerSeekBarView::init();
            ASSERT_TRUE(seek);
            const CGRect before = seek->frame();
            // On the phone this call sets x to 0, y to the given value and the width to the
            // screen's, and keeps the height. On the tablet it leaves the whole frame as it was.
            seek->setSeekBarFrame(200);
            if (tablet) {
                EXPECT_TRUE(CGRectEqualToRect(seek->frame(), before));
            } else {
                EXPECT_TRUE(CGRectEqualToRect(seek->frame(), CGRectMake(0, 200, width, before.size.height)));
            }

            auto hint = std::make_shared<QXPIconLabel>();
            // The asked width of 10 is replaced by the screen's and y moves down by 9, from 100 to
            // 109. A zero height becomes 42, while a given one, such as the 50 below, is kept, as
            // is x.
            auto iconLabel = QXPIconLabel::initWithFrame(CGRectMake(0, 100, 10, 0));
            EXPECT_TRUE(CGRectEqualToRect(iconLabel->frame(), CGRectMake(0, 109, width, 42)));
            EXPECT_TRUE(CGRectEqualToRect(QXPIconLabel::initWithFrame(CGRectMake(3, 0, 10, 50))->frame(),
                                          CGRectMake(3, 9, width, 50)));
            ASSERT_TRUE(iconLabel->bg && iconLabel->icon);
        }
    }
}

TEST(ListWidgets, SeekBarFollowsEveryUprightOrientationAndPostsItsValue) {
    // (The platform keeps its status bar in one of the four upright orientations, so the
    // rule's other orientations cannot be set up.)
    ControlScreen s;
    auto seek = QXPVideoPlayerSeekBarView::init();
    // An odd starting frame, to show what survives: x, y and width are all replaced by the next
    // call, and only the height of 44 is still there afterwards.
    seek->setFrame(CGRectMake(7, 8, 100, 44));
    UIApplication::sharedApplication().setStatusBarOrientation(UIInterfaceOrientationLandscapeRight);
    seek->setSeekBarFrame(250);
    EXPECT_TRUE(CGRectEqualToRect(seek->frame(), CGRectMake(0, 250, 480, 44)));
    UIApplication::sharedApplication().setStatusBarOrientation(UIInterfaceOrientationPortraitUpsideDown);
    seek->setSeekBarFrame(300);
    EXPECT_TRUE(CGRectEqualToRect(seek->frame(), CGRectMake(0, 300, 320, 44)));
    UIApplication::sharedApplication().setStatusBarOrientation(UIInterfaceOrientationPortrait);

    // The slider's actions post the value as text.
    std::vector<std::pair<std::string, std::string>> posted;
    // Only the address of this variable matters: it is the identity under which both observers are
    // added and later removed together.
    int observer = 0;
    for (const auto& name : {SeekBarValueChangeNotification, SeekBarValueChangeDoneNotification})
        NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
            &observer,
            [&](const NSNotification& n) {
                posted.emplace_back(n.name(), n.userInfo().objectForKey("SeekBarValueChange").stringValue());
            },
            name, nullptr);
    auto slider = seek->seekBar.lock();
    ASSERT_TRUE(slider);
    // 0.25 is exact in binary, so the expected text with its six decimals needs no allowance for
    // rounding.
    slider->setValue(0.25f);
    // The two actions are called directly, without a touch. As the whole list is compared below,
    // it also shows that setValue alone posts nothing and that each action posts one notification.
    seek->seekBarValueChange(slider.get());
    seek->seekBarValueChangeDone(slider.get());
    // The handler holds a reference to the local list, so it has to be taken off the shared centre
    // before the test returns.
    NSNotificationCenter::defaultCenter().removeObserver(&observer);
    EXPECT_EQ(posted, (std::vector<std::pair<std::string, std::string>>{
                          {SeekBarValueChangeNotification, "0.250000"}, {SeekBarValueChangeDoneNotification, "0.250000"}}));
}

TEST(ListWidgets, HintAndBadgeSizes) {
    ControlScreen s;
    FixedMetrics metrics;  // 13-point hint text: 6.5 points per character
    // Without a title no hint is made at all, and callers get a null pointer.
    EXPECT_FALSE(QXPHintView::initWithTitle(nullptr));
    std::string shortTitle = "Tap here";  // 8 characters, 52 points
    auto small = QXPHintView::initWithTitle(&shortTitle);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->getWidth(), 52);
    EXPECT_EQ(small->frame().size.height, 37);
    EXPECT_EQ(small->title.lock()->text(), shortTitle);
    // 600 / 13 is 46 in whole numbers, and one more makes 47 characters, or 305.5 points, where 46
    // would be only 299. Past 300 the hint is not cut to 300 but gets a width of 260.
    std::string wide(300 * 2 / 13 + 1, 'w');  // over 300 points
    auto capped = QXPHintView::initWithTitle(&wide);
    EXPECT_TRUE(CGRectEqualToRect(capped->frame(), CGRectMake(0, 0, 260, 37)));
    capped->setPosition(CGPointMake(30, 40));
    EXPECT_TRUE(CGRectEqualToRect(capped->frame(), CGRectMake(30, 40, 260, 37)));

    EXPECT_FALSE(QXPPopView::initWithTitle(nullptr));
    // The width goes by the number of characters: up to two give 20, three or four give 30. An
    // empty text still makes a badge of 20, unlike a null one, which makes none.
    struct Case {
        const char* text;
        int width;
    } cases[] = {{"7", 20}, {"42", 20}, {"99+", 30}, {"1000", 30}, {"", 20}};
    for (const auto& c : cases) {
        std::string text = c.text;
        auto badge = QXPPopView::initWithTitle(&text);
        ASSERT_TRUE(badge);
        EXPECT_EQ(badge->getWidth(), c.width) << c.text;
        EXPECT_EQ(badge->frame().size.height, 19);
        EXPECT_EQ(badge->title.lock()->text(), text);
    }
}

// Counts the calls, so that a click sent twice would be noticed as well as one not sent.
struct PopClicks : QXPPopViewDelegate {
    int clicks = 0;
    void clickPopView() override { ++clicks; }
};

TEST(ListWidgets, BadgeTouchEndedOnItTellsTheDelegate) {
    ControlScreen s;
    std::string text = "5";
    auto badge = QXPPopView::initWithTitle(&text);
    badge->setPosition(CGPointMake(100, 100));
    s.window->addSubview(badge);
    auto clicks = std::make_shared<PopClicks>();
    badge->delegate = clicks;
    s.harness.settle();
    // The badge covers x 100 to 120 and y 100 to 119, so this point is at its middle.
    s.harness.tap(CGPointMake(110, 109));
    EXPECT_EQ(clicks->clicks, 1);
    // A touch that began on the badge and ends away from it sends nothing.
    s.harness.touchDown(CGPointMake(110, 109));
    s.harness.touchUp(CGPointMake(200, 300));
    EXPECT_EQ(clicks->clicks, 1);
    // The delegate is not kept alive by the badge.
    std::weak_ptr<PopClicks> weak = clicks;
    // This was the only strong pointer to the delegate, so the object dies here unless the badge
    // holds one too.
    clicks.reset();
    EXPECT_TRUE(weak.expired());
    // The badge is still on screen but its delegate is gone. Nothing is expected of this tap
    // except that it runs through.
    s.harness.tap(CGPointMake(110, 109));
}

// Both calls go into one list, so a single comparison checks which were sent, how often and in
// what order.
struct TileCalls : QXPAlbumThumbnailViewDelegate {
    std::vector<std::string> calls;
    void clickThumbnail(QXPAlbumThumbnailView*) override { calls.push_back("thumbnail"); }
    void didClickDownloadButton(QXPAlbumThumbnailView*) override { calls.push_back("download"); }
};

TEST(ListWidgets, AlbumTileSendsItsTwoActions) {
    ControlScreen s;
    auto tile = QXPAlbumThumbnailView::load();
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->albumPoster.lock()->imageView()->contentMode(), UIViewContentModeScaleAspectFill);
    tile->setFrame(CGRectMake(10, 40, 100, 130));
    s.window->addSubview(tile);
    s.harness.settle();
    s.harness.tap(tile->albumPoster.lock());  // no delegate: nothing, no crash
    auto calls = std::make_shared<TileCalls>();
    tile->delegate = calls;
    // The tile's corner is at (10, 40), so this touches it 20 points in and 20 down, on the
    // poster.
    s.harness.tap(CGPointMake(30, 60));
    s.harness.tap(tile->cloudButton.lock());
    // Comparing the whole list also shows that the tap made before the delegate was set is not
    // delivered later.
    EXPECT_EQ(calls->calls, (std::vector<std::string>{"thumbnail", "download"}));
}

// One 20-point line in a label 100 high leaves 80 points free. Alignment 0 puts them all below the
// text (y 0), 1 splits them (y 40), and 2 puts them all above (y 80). A new label starts with 1.
TEST(SmallControls, VerticallyAlignedLabelPlacesItsText) {
    ControlScreen s;
    FixedMetrics metrics;  // 16-point text: lines 20 high
    struct Case {
        int alignment;
        CGFloat y;
    } cases[] = {{0, 0}, {1, 40}, {2, 80}};
    for (const auto& c : cases) {
        auto label = std::make_shared<QXVerticallyAlignedLabel>(CGRectMake(0, 100, 200, 100));
        EXPECT_EQ(label->verticalAlignment(), 1);
        label->setFont(UIFont::systemFontOfSize(16));
        label->setText("Aligned");
        label->setTextColor(UIColor::whiteColor());
        label->setBackgroundColor(UIColor::blackColor());
        label->setVerticalAlignment(c.alignment);
        // The rectangle is in the label's own coordinates. The label sits at y 100 in the window,
        // which is why 100 is added when rows of the picture are compared below.
        CGRect r = label->textRectForBounds_limitedToNumberOfLines(label->bounds(), label->numberOfLines());
        EXPECT_EQ(r.origin.y, c.y) << c.alignment;
        EXPECT_EQ(r.size.height, 20);
        s.window->addSubview(label);
        s.harness.settle();
        // No lit pixel outside the text's rows.
        Snapshot shot = s.harness.snapshot();
        // The first and last rows with a lit pixel; white text on black makes the red channel
        // enough to tell. If nothing was drawn, first stays -1 and the lower-bound check fails, so
        // a blank label does not pass.
        int first = -1, last = -1;
        for (int y = 100; y < 200; ++y)
            for (int x = 0; x < 200; ++x)
                if (shot.redAt(CGPointMake(x, y)) > 128) {
                    if (first < 0) first = y;
                    last = y;
                }
        EXPECT_GE(first, 100 + c.y) << c.alignment;
        EXPECT_LT(last, 100 + c.y + 20) << c.alignment;
        // The next label goes to the same place, so this one has to leave or its text would be in
        // the next picture.
        label->removeFromSuperview();
    }
}

TEST(SmallControls, TextViewPlaceholderFollowsTheText) {
    ControlScreen s;
    auto none = QXTextView::initWithFrame(CGRectMake(0, 40, 300, 100));
    s.window->addSubview(none);
    s.harness.settle();
    (void)s.harness.snapshot();
    EXPECT_FALSE(none->placeHolderLabel);  // an empty placeholder never shows a label
    EXPECT_FALSE(none->viewWithTag(QXTextView::kPlaceholderTag));

    auto box = QXTextView::initWithFrame(CGRectMake(0, 160, 300, 100));
    // Set before the box joins the window, so it is in place at the first drawing. The box above
    // leaves it unset and gets no label even after being drawn.
    box->placeholder = "Tell us what happened";
    s.window->addSubview(box);
    s.harness.settle();
    (void)s.harness.snapshot();
    // The label is looked for only after the snapshot above has made the box draw itself.
    ASSERT_TRUE(box->placeHolderLabel);
    EXPECT_EQ(box->placeHolderLabel->tag(), QXTextView::kPlaceholderTag);
    EXPECT_EQ(box->placeHolderLabel->text(), "Tell us what happened");
    EXPECT_EQ(box->placeHolderLabel->alpha(), 1);
    EXPECT_EQ(box->placeHolderLabel->frame().origin.x, 8);
    // The first subview is the one furthest back, so the placeholder lies behind the box's other
    // subviews.
    EXPECT_EQ(box->subviews().front(), box->placeHolderLabel);

    // The label is hidden through its alpha and not removed, so the same object can be shown again
    // when the text becomes empty.
    box->setText("It crashed");
    EXPECT_EQ(box->placeHolderLabel->alpha(), 0);
    box->setText("");
    EXPECT_EQ(box->placeHolderLabel->alpha(), 1);  // at once, before any drawing
    // Typing posts the platform's notification, which the box follows.
    s.harness.tap(box);
    s.harness.type("x");
    EXPECT_EQ(box->text(), "x");
    EXPECT_EQ(box->placeHolderLabel->alpha(), 0);
    // Gone, it observes nothing any more.
    std::weak_ptr<QXTextView> weak = box;
    // The tap above gave the box the focus. Focus, superview and the local pointer are given up in
    // turn, so if the box is still alive afterwards, something else is holding it.
    box->resignFirstResponder();
    box->removeFromSuperview();
    box.reset();
    s.harness.settle();
    EXPECT_TRUE(weak.expired());
    // An observer left behind by the box would be called now, after the box has been destroyed.
    // The null object names no particular text view as the sender.
    NSNotificationCenter::defaultCenter().postNotificationName_object(UITextViewTextDidChangeNotification, nullptr);
}

// The four controls stand in separate bands, from y 40, 100, 160 and 200, so one picture serves
// for the first checks. At scale 1 points and pixels are the same, and the right cap of the
// feedback button starts at 200 - 15 = 185.
TEST(SmallControls, DrawnButtonsAndBars) {
    ControlScreen s;
    auto feedback = std::make_shared<QXFeedbackButton>(CGRectMake(0, 40, 200, 44));
    auto toolbar = std::make_shared<QXToolbar>(CGRectMake(0, 100, 320, 44));
    auto underline = std::make_shared<UIUnderlineButton>(CGRectMake(0, 160, 120, 30));
    auto tab = QXPIconButton::initWithIcon_setPressIcon_setText("ic_pull down", "ic_release", "Albums");
    tab->setFrame(CGRectMake(0, 200, 64, 49));
    for (UIViewPtr v : std::vector<UIViewPtr>{feedback, toolbar, underline, tab}) s.window->addSubview(v);
    s.harness.settle();
    Snapshot shot = s.harness.snapshot();
    std::string where;
    EXPECT_TRUE(
        PixelsMatchArt(shot, 0, 40, SourceArt("iPhone_bkg_account_0", 1), 15, 44, kSmallControlsBackdrop, 2, &where))
        << where;
    EXPECT_TRUE(
        PixelsMatchArt(shot, 185, 40, SourceArt("iPhone_bkg_account_2", 1), 15, 44, kSmallControlsBackdrop, 2, &where))
        << where;
    EXPECT_TRUE(
        PixelsMatchArt(shot, 0, 100, SourceArt("iPhone_bg_nav_P", 1), 320, 44, kSmallControlsBackdrop, 2, &where))
        << where;
    // The underline: 2 points of grey 180 centred on the bottom edge, the half inside shows.
    EXPECT_NEAR(shot.redAt(CGPointMake(60, 189.5)), 180, 2);
    // The button ends at 160 + 30 = 190, so the line runs from 189 to 191 and 189.5 is the middle
    // of the half that shows. Blue is read as well as red because grey has equal channels, while
    // the backdrop has 0x20 and 0x80.
    EXPECT_NEAR(shot.blueAt(CGPointMake(60, 189.5)), 180, 2);
    // A few points higher the backdrop's own blue is still there, so the line has not spread up
    // into the button.
    EXPECT_NEAR(shot.blueAt(CGPointMake(60, 185)), 0x80, 2);
    // The tab button: normal background at its left edge, the separator at its right.
    Snapshot normal = SourceArt("iPhone_bn_tab_n", 1), pressed = SourceArt("iPhone_bn_tab_p", 1);
    // Only four columns at the left edge are compared, since the icon and the title are drawn over
    // the background further in.
    EXPECT_TRUE(PixelsMatchArt(shot, 0, 200, normal, 4, 49, kSmallControlsBackdrop, 2, &where)) << where;
    // The separator is 2 points wide and ends with the button: 64 - 2 = 62.
    EXPECT_TRUE(
        PixelsMatchArt(shot, 62, 200, SourceArt("iPhone_separation", 1), 2, 49, kSmallControlsBackdrop, 2, &where))
        << where;
    // Held down it draws the pressed background; disabled the disabled one.
    s.harness.touchDown(CGPointMake(32, 224));
    s.harness.settle();
    EXPECT_TRUE(PixelsMatchArt(s.harness.snapshot(), 0, 200, pressed, 4, 49, kSmallControlsBackdrop, 2, &where))
        << where;
    // The touch is released before the button is disabled, so the last picture shows the disabled
    // state and not a button still held down.
    s.harness.touchUp(CGPointMake(32, 224));
    tab->setEnabled(false);
    s.harness.settle();
    EXPECT_TRUE(PixelsMatchArt(s.harness.snapshot(), 0, 200, SourceArt("iPhone_bn_tab_f", 1), 4, 49,
                               kSmallControlsBackdrop, 2, &where))
        << where;
}

TEST(SmallControls, ScrollViewHandsItsTouchesToItsView) {
    struct Catcher : UIView {
        int began = 0;
        void touchesBegan_withEvent(const UITouchSet&, UIEvent*) override { ++began; }
    };
    ControlScreen s;
    auto scroll = std::make_shared<QXUIScrollView>(CGRectMake(0, 20, 320, 460));
    s.window->addSubview(scroll);
    auto catcher = std::make_shared<Catcher>();
    s.harness.settle();
    s.harness.tap(CGPointMake(100, 100));  // no view: not handled, nothing breaks
    // The test never adds the catcher to the window itself; it is known to the scroll view only
    // through this call. The count of 1 below shows that the earlier tap was not kept for it.
    scroll->setView(catcher);
    s.harness.tap(CGPointMake(100, 100));
    EXPECT_EQ(catcher->began, 1);
}

TEST(SmallControls, IconLabelCentresIconAndTextTogether) {
    ControlScreen s;
    FixedMetrics metrics;  // 17-point label text: 8.5 points per character
    auto label = QXPIconLabel::initWithFrame(CGRectMake(0, 100, 0, 0));
    label->setText("Photrail is off");  // 15 characters, 127.5 points
    s.window->addSubview(label);
    s.harness.settle();
    (void)s.harness.snapshot();
    // 15 characters at half of 17 points make 127.5, using the label's own font, so the sum
    // follows if its size changes.
    const CGFloat t = 15 * 0.5 * label->font()->pointSize();
    // (320 - 127.5 - 34) / 2 is 79.25, cut to 79 so that the icon starts on a whole point. The gap
    // between icon and text is not part of this sum.
    const CGFloat x = std::trunc((320 - t - 34) / 2);
    EXPECT_TRUE(CGRectEqualToRect(label->lastIconRect(), CGRectMake(x, 3, 34, 34)));
    // The text starts at 79 + 39 = 118, which is the 34-point icon and a gap of 5, and runs to the
    // right edge, 202 points wide. Its height of 39 is what remains of the label's 42 below y 3.
    EXPECT_TRUE(CGRectEqualToRect(label->lastTextRect(), CGRectMake(x + 39, 3, 320 - (x + 39), 39)));
}

}  // namespace
