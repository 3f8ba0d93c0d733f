// Three-slice image buttons: caps drawn 1:1 from the source art at any width and scale,
// the images of each state, the disabled title colours, a tap's single action.
#include <gtest/gtest.h>

#include <memory>

#include "ui/QXButton.h"
#include "ui/QXPButton.h"
#include "ui_test_support.h"

namespace {

using ui_test::PixelsMatchArt;
using ui_test::SourceArt;

constexpr uint32_t kBackdrop = 0xff204080u;  // an opaque colour none of the art uses
constexpr CGFloat kHeight = 44;              // the art's own height: caps are not stretched

struct Scene {
    explicit Scene(CGFloat scale)
        : harness(UITestHarness::Options{UIUserInterfaceIdiomPhone, CGSizeMake(320, 480), scale}) {
        window = harness.makeWindow();
        backdrop = std::make_shared<UIView>(CGRectMake(0, 0, 320, 480));
        backdrop->setBackgroundColor(UIColor::colorWithRed_green_blue_alpha(0x20 / 255.0, 0x40 / 255.0, 0x80 / 255.0, 1));
        window->addSubview(backdrop);
    }
    template <class B>
    std::shared_ptr<B> add(CGFloat width) {
        auto b = std::make_shared<B>(CGRectMake(0, 100, width, kHeight));
        backdrop->addSubview(b);
        harness.settle();
        return b;
    }
    UITestHarness harness;
    ui_test::BundleResources resources;  // after the harness: the screen's scale picks the art
    UIWindowPtr window;
    UIViewPtr backdrop;
};

// Checks that the left cap, right cap and a middle column of the button drawn at (0, 100)
// are the given art, pixel for pixel.
void ExpectSlices(Scene& scene, CGFloat width, const std::string& stem, int scale) {
    Snapshot shot = scene.harness.snapshot();
    const int s = scale, top = 100 * s, capPx = 15 * s, h = static_cast<int>(kHeight) * s;
    std::string where;
    Snapshot left = SourceArt(stem + "_0", s), middle = SourceArt(stem + "_1", s), right = SourceArt(stem + "_2", s);
    ASSERT_EQ(left.width(), capPx) << stem;
    ASSERT_EQ(left.height(), h) << stem;
    EXPECT_TRUE(PixelsMatchArt(shot, 0, top, left, capPx, h, kBackdrop, 2, &where)) << stem << " left: " << where;
    const int rightX = static_cast<int>(width * s) - capPx;
    EXPECT_TRUE(PixelsMatchArt(shot, rightX, top, right, capPx, h, kBackdrop, 2, &where))
        << stem << " right: " << where;
    if (width > 30) {
        // The middle art is the same in every column, so each drawn column equals its
        // first; the column just right of the left cap stays clear of a centred title.
        const int mid = capPx + 1;
        EXPECT_TRUE(PixelsMatchArt(shot, mid, top, middle, 1, h, kBackdrop, 2, &where)) << stem << " middle: " << where;
    }
}

TEST(ThreeSliceButtons, CapsStayUnstretchedAtAnyWidthAndScale) {
    for (int scale : {1, 2}) {
        for (CGFloat width : {31.0, 44.0, 200.0, 317.0}) {
            SCOPED_TRACE(testing::Message() << "scale " << scale << " width " << width);
            Scene scene(scale);
            auto plain = scene.add<QXPButton>(width);
            ExpectSlices(scene, width, "iPhone_btn_signIn_on", scale);
            plain->removeFromSuperview();
            auto account = scene.add<QXButton>(width);
            ExpectSlices(scene, width, "btn_signIn_on", scale);
            account->removeFromSuperview();
        }
    }
}

TEST(ThreeSliceButtons, PhotoButtonStatesPickTheirImages) {
    struct Case {
        bool highlighted, selected, enabled;
        const char* stem;
    } cases[] = {
        {true, true, true, "iPhone_btn_signIn_press"},
        {true, false, true, "iPhone_btn_signIn_press"},
        {false, true, true, "iPhone_btn_signIn_off"},
        {false, false, true, "iPhone_btn_signIn_on"},
        // Disabled alone is not a state of its own for this button: the normal images.
        {false, false, false, "iPhone_btn_signIn_on"},
    };
    Scene scene(1);
    auto b = scene.add<QXPButton>(200);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        b->setEnabled(c.enabled);
        b->setSelected(c.selected);
        b->setHighlighted(c.highlighted);
        scene.harness.settle();
        ExpectSlices(scene, 200, c.stem, 1);
    }
}

TEST(ThreeSliceButtons, NamesGivenReplaceOnlyTheirSlices) {
    Scene scene(1);
    auto b = scene.add<QXButton>(200);
    b->setOnImage_middleImage_rightImage(std::nullopt, "btn_signIn_off_1", std::nullopt);
    scene.harness.settle();
    Snapshot shot = scene.harness.snapshot();
    std::string where;
    EXPECT_TRUE(PixelsMatchArt(shot, 0, 100, SourceArt("btn_signIn_on_0", 1), 15, 44, kBackdrop, 2, &where)) << where;
    EXPECT_TRUE(PixelsMatchArt(shot, 100, 100, SourceArt("btn_signIn_off_1", 1), 1, 44, kBackdrop, 2, &where))
        << where;
    EXPECT_TRUE(PixelsMatchArt(shot, 185, 100, SourceArt("btn_signIn_on_2", 1), 15, 44, kBackdrop, 2, &where))
        << where;

    auto p = scene.add<QXPButton>(120);
    p->setFrame(CGRectMake(0, 200, 120, 44));
    p->setSelectImage_middleImage_rightImage("btn_signIn_press_0", std::nullopt, std::nullopt);
    p->setSelected(true);
    scene.harness.settle();
    auto slices = p->currentSlices();
    EXPECT_EQ(slices.left, "btn_signIn_press_0");
    EXPECT_EQ(slices.middle, "iPhone_btn_signIn_off_1");
    EXPECT_EQ(slices.right, "iPhone_btn_signIn_off_2");
    shot = scene.harness.snapshot();
    EXPECT_TRUE(PixelsMatchArt(shot, 0, 200, SourceArt("btn_signIn_press_0", 1), 15, 44, kBackdrop, 2, &where))
        << where;
}

TEST(ThreeSliceButtons, AccountButtonPressedWhileTouchInsideThenEnabledAgain) {
    Scene scene(2);
    auto b = scene.add<QXButton>(200);
    b->setTitle_forState("Go", UIControlStateNormal);
    int taps = 0;
    b->addAction_forControlEvents([&](UIControl*, UIEvent*) { ++taps; }, UIControlEventTouchUpInside);
    scene.harness.settle();

    const CGPoint inside = CGPointMake(100, 122);
    scene.harness.touchDown(inside);
    scene.harness.settle();
    ExpectSlices(scene, 200, "btn_signIn_press", 2);
    auto shadow = b->titleShadowColorForState(UIControlStateHighlighted);
    ASSERT_TRUE(shadow);
    EXPECT_NEAR(shadow->red() * 255, 35, 0.01);
    EXPECT_NEAR(shadow->green() * 255, 55, 0.01);
    EXPECT_NEAR(shadow->blue() * 255, 10, 0.01);
    EXPECT_EQ(b->titleLabel()->shadowOffset().height, -2.0);
    EXPECT_EQ(taps, 0);

    scene.harness.touchUp(inside);
    scene.harness.settle();
    EXPECT_EQ(taps, 1);
    ExpectSlices(scene, 200, "btn_signIn_on", 2);
    auto normalShadow = b->titleShadowColorForState(UIControlStateNormal);
    ASSERT_TRUE(normalShadow);
    EXPECT_NEAR(normalShadow->green() * 255, 65, 0.01);

    // One tap through the harness fires the action once more, never twice.
    scene.harness.tap(b);
    EXPECT_EQ(taps, 2);
}

TEST(ThreeSliceButtons, DisabledAccountButtonDrawsOffImagesAndTitleColours) {
    Scene scene(1);
    auto b = scene.add<QXButton>(200);
    b->setTitle_forState("Send", UIControlStateNormal);
    b->setEnabled(false);
    b->setHighlighted(true);
    scene.harness.settle();
    ExpectSlices(scene, 200, "btn_signIn_off", 1);
    auto title = b->titleColorForState(UIControlStateDisabled);
    auto shadow = b->titleShadowColorForState(UIControlStateDisabled);
    ASSERT_TRUE(title && shadow);
    EXPECT_NEAR(title->red() * 255, 245, 0.01);
    EXPECT_NEAR(title->alpha(), 1, 1e-9);
    EXPECT_NEAR(shadow->red() * 255, 115, 0.01);
    EXPECT_NEAR(shadow->green() * 255, 135, 0.01);
    EXPECT_NEAR(shadow->blue() * 255, 30, 0.01);
    EXPECT_EQ(b->titleLabel()->shadowOffset().height, 1.0);

    // Custom colours win from the next drawing on: half-opaque red.
    b->customDisableTitleRGB(255, 0, 0, 0.5);
    b->customDisableTitleShadowRGB(0, 0, 255, 1);
    b->setNeedsDisplay();
    scene.harness.settle();
    (void)scene.harness.snapshot();
    title = b->titleColorForState(UIControlStateDisabled);
    shadow = b->titleShadowColorForState(UIControlStateDisabled);
    EXPECT_NEAR(title->red(), 1, 1e-9);
    EXPECT_NEAR(title->green(), 0, 1e-9);
    EXPECT_NEAR(title->alpha(), 0.5, 1e-9);
    EXPECT_NEAR(shadow->blue(), 1, 1e-9);

    // A tap on a disabled button fires nothing.
    int taps = 0;
    b->addAction_forControlEvents([&](UIControl*, UIEvent*) { ++taps; }, UIControlEventTouchUpInside);
    b->setHighlighted(false);
    scene.harness.tap(b);
    EXPECT_EQ(taps, 0);
}

TEST(ThreeSliceButtons, NarrowerThanBothCapsDrawsOnlyCaps) {
    Scene scene(1);
    auto b = scene.add<QXPButton>(20);
    Snapshot shot = scene.harness.snapshot();
    std::string where;
    // The right cap is drawn last, from x = 5, over the left one (its opaque middle row
    // shows only itself); left of it the left cap is untouched.
    Snapshot right = SourceArt("iPhone_btn_signIn_on_2", 1);
    for (int x = 0; x < 15; ++x) {
        uint32_t got = shot.pixel(5 + x, 122), want = right.pixel(x, 22);
        for (int shift : {16, 8, 0})
            EXPECT_NEAR(static_cast<int>((got >> shift) & 0xff), static_cast<int>((want >> shift) & 0xff), 2)
                << "column " << x;
    }
    EXPECT_TRUE(PixelsMatchArt(shot, 0, 100, SourceArt("iPhone_btn_signIn_on_0", 1), 5, 44, kBackdrop, 2, &where))
        << where;
}

}  // namespace
