// The harness itself and the reference scene on a 320x568 phone screen.
#include <gtest/gtest.h>

#include <cmath>

#include "test_support.h"
#include "uikit/qt_bridge.h"
#include "uikit_testing/DemoScene.h"
#include "uikit_testing/UITestHarness.h"

namespace {

UITestHarness::Options phone() {
    UITestHarness::Options o;
    o.idiom = UIUserInterfaceIdiomPhone;
    o.screenSize = {320, 568};
    o.statusBarHidden = true;
    return o;
}

bool near(uint32_t a, uint32_t b, int tol = 3) {
    for (int s = 0; s < 32; s += 8)
        if (std::abs(static_cast<int>((a >> s) & 0xff) - static_cast<int>((b >> s) & 0xff)) > tol) return false;
    return true;
}

class Scene : public ::testing::Test {
protected:
    UITestHarness h{phone()};
    std::shared_ptr<DemoScene> s = DemoScene_Build();
};

TEST_F(Scene, SnapshotShowsCapsBackdropAndRotatedLabels) {
    h.settle();
    // The backdrop itself: about 0.75 alpha at the corners, near 0 at the centre.
    Snapshot backdrop = h.snapshotOfView(s->backdrop);
    EXPECT_NEAR(backdrop.alphaAtPoint(CGPointMake(1, 1)), 0.75, 0.02);
    EXPECT_NEAR(backdrop.alphaAtPoint(CGPointMake(318, 566)), 0.75, 0.02);
    EXPECT_LT(backdrop.alphaAtPoint(CGPointMake(160, 284)), 0.02);

    Snapshot shot = h.snapshot();
    ASSERT_EQ(shot.width(), 320);
    ASSERT_EQ(shot.height(), 568);
    // On screen the corners are white under 0.75 black.
    EXPECT_NEAR(shot.redAt(CGPointMake(1, 1)), 64, 4);
    // Caps unstretched: the stripes stay 7 points in from each end, the middle is the
    // middle colour. Read above the title, through a backdrop that is nearly clear
    // there, against the art drawn alone.
    Snapshot art = h.snapshotOfView(s->button);
    const CGFloat y = 3;
    EXPECT_TRUE(near(art.pixelAtPoint(CGPointMake(DemoScene::kCapStripe + 0.5, y)), kDemoStripeColor));
    EXPECT_TRUE(near(art.pixelAtPoint(CGPointMake(DemoScene::kButtonWidth - DemoScene::kCapStripe - 0.5, y)),
                     kDemoStripeColor));
    EXPECT_TRUE(near(art.pixelAtPoint(CGPointMake(3, y)), kDemoCapColor));
    EXPECT_TRUE(near(art.pixelAtPoint(CGPointMake(DemoScene::kCap + 0.5, y)), kDemoMiddleColor));
    EXPECT_TRUE(near(art.pixelAtPoint(CGPointMake(DemoScene::kButtonWidth / 2, y)), kDemoMiddleColor));
    EXPECT_TRUE(
        near(art.pixelAtPoint(CGPointMake(DemoScene::kButtonWidth - DemoScene::kCap - 0.5, y)), kDemoMiddleColor));
    // The same in the screen picture, modulo the backdrop's light veil.
    uint32_t stripe =
        shot.pixelAtPoint(CGPointMake(DemoScene::kButtonX + DemoScene::kCapStripe + 0.5, DemoScene::kButtonY + y));
    uint32_t cap = shot.pixelAtPoint(CGPointMake(DemoScene::kButtonX + 3, DemoScene::kButtonY + y));
    EXPECT_LT(qBlue(stripe), qBlue(cap));

    EXPECT_EQ(s->shrinkingLabel->displayedFontSize(), 10);

    // Rotated labels read bottom to top: "One" is lowest, and its ink runs upward.
    CGPoint one = h.screenCenterOf(s->rotatedLabels[0]), three = h.screenCenterOf(s->rotatedLabels[2]);
    EXPECT_NEAR(one.x, 160, 1e-6);
    EXPECT_GT(one.y, three.y + 150);
    // Without the backdrop's veil, dark pixels are ink.
    s->alertWindow->setAlpha(0);
    Snapshot plain = h.snapshot();
    s->alertWindow->setAlpha(1);
    auto inkRows = [&](CGFloat top, CGFloat bottom, CGFloat* first, CGFloat* last) {
        *first = 1e9;
        *last = -1e9;
        for (CGFloat yy = top; yy < bottom; yy += 1)
            for (CGFloat xx = 135; xx < 185; xx += 1)
                if (plain.redAt(CGPointMake(xx, yy)) < 100) {
                    *first = std::min(*first, yy);
                    *last = std::max(*last, yy);
                }
    };
    CGFloat f1, l1, f3, l3;
    inkRows(410, 510, &f1, &l1);  // "One"
    inkRows(210, 310, &f3, &l3);  // "Three"
    EXPECT_LT(l1 - f1, l3 - f3);  // the longer word spans more rows: the text runs vertically
    EXPECT_GT(l3 - f3, 25);

    std::string message;
    EXPECT_TRUE(Snapshot_MatchesGolden(shot, std::string(UITESTING_GOLDEN_DIR) + "/scene_phone.png", &message))
        << message;
}

TEST_F(Scene, TapsFadesAndTheKeyWindow) {
    EXPECT_TRUE(s->alertWindow->isKeyWindow());
    h.tap(s->button);
    EXPECT_EQ(s->buttonClicks, 1);
    // During its 0.25 s fade a tap does nothing.
    UIView::animateWithDuration_animations(0.25, [&] { s->button->setAlpha(0.2); });
    h.advance(0.1);
    h.tap(CGPointMake(160, 82));
    EXPECT_EQ(s->buttonClicks, 1);
    h.advance(0.2);
    h.tap(CGPointMake(160, 82));
    EXPECT_EQ(s->buttonClicks, 2);
    // The key window moves back when the alert window goes.
    s->alertWindow->setHidden(true);
    EXPECT_TRUE(s->window->isKeyWindow());
    s->alertWindow->makeKeyAndVisible();
    EXPECT_EQ(UIApplication::sharedApplication().keyWindow(), s->alertWindow);
    EXPECT_EQ(h.viewWithAccessibilityIdentifier("demo.button"), s->button);
    EXPECT_EQ(h.button("Sign In"), s->button);
    EXPECT_EQ(h.label("Two"), s->rotatedLabels[1]);
    EXPECT_EQ(h.viewsOfClass<UILabel>().size(), 5u);  // four labels and the button's title
}

TEST(Snapshots, GoldenCompareToleratesSmallDifferences) {
    UITestHarness h{phone()};
    auto w = h.makeWindow();
    w->setBackgroundColor(UIColor::whiteColor());
    Snapshot a = h.snapshot();
    auto dot = std::make_shared<UIView>(CGRectMake(0, 0, 10, 10));  // 100 of 181760 pixels
    dot->setBackgroundColor(UIColor::blackColor());
    w->addSubview(dot);
    Snapshot b = h.snapshot();
    double differing = 0;
    EXPECT_TRUE(Snapshot_Matches(a, b, 2, 0.005, &differing));
    EXPECT_GT(differing, 0);
    dot->setFrame(CGRectMake(0, 0, 100, 100));
    EXPECT_FALSE(Snapshot_Matches(a, h.snapshot(), 2, 0.005, nullptr));
    zqe_test::TempDir dir;
    std::string path = dir.path() + "/a.png";
    // This test is about the compare itself, also while goldens are being regenerated.
    const char* updating = std::getenv("UITESTING_UPDATE_GOLDENS");
    std::string saved = updating ? updating : "";
    unsetenv("UITESTING_UPDATE_GOLDENS");
    ASSERT_TRUE(a.writePNG(path));
    std::string message;
    EXPECT_TRUE(Snapshot_MatchesGolden(a, path, &message)) << message;
    EXPECT_FALSE(Snapshot_MatchesGolden(h.snapshot(), path, &message));
    EXPECT_NE(message.find("a.actual.png"), std::string::npos) << message;
    EXPECT_FALSE(Snapshot_MatchesGolden(a, dir.path() + "/missing.png", &message));
    if (!saved.empty()) setenv("UITESTING_UPDATE_GOLDENS", saved.c_str(), 1);
}

TEST(Snapshots, PixelsReadBackWithoutTheirAlphaInTheColour) {
    // A half-transparent red square over nothing: the colour reads as red whatever the
    // alpha, in a view's picture and in one read back from a PNG file.
    UITestHarness h{phone()};
    auto w = h.makeWindow();
    auto square = std::make_shared<UIView>(CGRectMake(0, 0, 20, 20));
    square->setBackgroundColor(UIColor::colorWithRed_green_blue_alpha(1, 0.5, 0, 0.5));
    square->setOpaque(false);
    w->addSubview(square);
    Snapshot shot = h.snapshotOfView(square);
    zqe_test::TempDir dir;
    ASSERT_TRUE(shot.writePNG(dir.path() + "/square.png"));
    for (const Snapshot& s : {shot, Snapshot::readPNG(dir.path() + "/square.png")}) {
        EXPECT_NEAR(s.alphaAtPoint(CGPointMake(10, 10)), 0.5, 0.01);
        EXPECT_NEAR(s.redAt(CGPointMake(10, 10)), 255, 2);
        EXPECT_NEAR(s.greenAt(CGPointMake(10, 10)), 128, 2);
        EXPECT_NEAR(s.blueAt(CGPointMake(10, 10)), 0, 2);
    }
}

TEST(Snapshots, InjectedGesturesReachRecognizers) {
    UITestHarness h{phone()};
    auto w = h.makeWindow();
    auto pinch = std::make_shared<UIPinchGestureRecognizer>();
    std::vector<int> states;
    pinch->addAction([&](UIGestureRecognizer* g) { states.push_back(g->state()); });
    w->addGestureRecognizer(pinch);
    h.pinch(CGPointMake(160, 284), 0.5);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), UIGestureRecognizerStateBegan);
    EXPECT_EQ(states.back(), UIGestureRecognizerStateEnded);
    h.rotate(UIInterfaceOrientationLandscapeRight);
    EXPECT_EQ(UIApplication::sharedApplication().statusBarOrientation(), UIInterfaceOrientationLandscapeRight);
}

// A view where the interface puts it is found there in every orientation, whichever way
// the screen (which stays portrait) turns it.
TEST(Snapshots, AViewsFrameIsGivenInTheInterfacesOrientation) {
    UITestHarness::Options o;  // a tablet turns all four ways
    UITestHarness h{o};
    auto w = h.makeWindow();
    auto root = std::make_shared<UIViewController>();
    w->setRootViewController(root);
    auto marked = std::make_shared<UIView>(CGRectMake(10, 20, 30, 40));
    root->view()->addSubview(marked);
    const struct {
        int orientation;
        CGSize size;
    } cases[] = {
        {UIInterfaceOrientationLandscapeRight, {1024, 768}},
        {UIInterfaceOrientationPortraitUpsideDown, {768, 1024}},
        {UIInterfaceOrientationLandscapeLeft, {1024, 768}},
        {UIInterfaceOrientationPortrait, {768, 1024}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        h.rotate(c.orientation);
        h.advance(1.0);
        EXPECT_EQ(h.interfaceSize().width, c.size.width);
        EXPECT_EQ(h.interfaceSize().height, c.size.height);
        const CGRect f = h.interfaceFrameOf(marked);
        EXPECT_NEAR(f.origin.x, 10, 0.01);
        EXPECT_NEAR(f.origin.y, 20, 0.01);
        EXPECT_NEAR(f.size.width, 30, 0.01);
        EXPECT_NEAR(f.size.height, 40, 0.01);
    }
}

}  // namespace
