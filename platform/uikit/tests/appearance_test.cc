// Class-wide appearance: applied on the first window entry, subclasses included, a
// view's own value kept, later records replacing earlier ones.
#include <gtest/gtest.h>

#include "uikit_testing/UITestHarness.h"

namespace {

// Checks that setters recorded through UIAppearance run on views once they enter a window.
// Bordered is a small view whose setter notes the property as customized and stores the width, and
// Thick inherits it unchanged to exercise subclass matching. The tests record closures in a shared
// registry, build views, give some a value of their own before placing them, then read the results
// back.
class Bordered : public UIView {
public:
    void setBorderWidth(CGFloat w) {
        // The same key as the tests pass to set(), which ties a view's own call to the record it
        // should override.
        noteAppearanceCustomized("borderWidth");
        border = w;
    }
    CGFloat border = 0;
};
class Thick : public Bordered {};

class Appearance : public ::testing::Test {
protected:
    // The registry is static, so records left in it would outlive this test and reach the views of
    // the next.
    void TearDown() override { UIAppearanceRegistry::reset(); }
    UITestHarness h{UIUserInterfaceIdiomPhone, {320, 568}, 1};
    UIWindowPtr window = h.makeWindow();
};

TEST_F(Appearance, AppliesOnFirstWindowEntryToSubclassesAndKeepsAViewsOwnValue) {
    auto grey = UIColor::colorWithRed_green_blue_alpha(0.59, 0.59, 0.59, 1);
    UIAppearance<UISegmentedControl>().set("tintColor", [grey](UISegmentedControl& c) { c.setTintColor(grey); });
    UIAppearance<Bordered>().set("borderWidth", [](Bordered& b) { b.setBorderWidth(2); });

    auto segments = std::make_shared<UISegmentedControl>();
    auto plain = std::make_shared<UIView>();
    auto sub = std::make_shared<Thick>();
    auto own = std::make_shared<Bordered>();
    // Set before the view enters the window, so the recorded 2 meets an existing 5.
    own->setBorderWidth(5);
    // Not yet in a window: nothing applied.
    EXPECT_EQ(sub->border, 0);
    auto container = std::make_shared<UIView>(CGRectMake(0, 0, 100, 100));
    container->addSubview(segments);
    container->addSubview(plain);
    container->addSubview(sub);
    container->addSubview(own);
    // One call brings the whole subtree into the window, nested views included.
    window->addSubview(container);
    EXPECT_EQ(segments->tintColor(), grey);
    EXPECT_NE(plain->tintColor(), grey);
    EXPECT_EQ(sub->border, 2);
    EXPECT_EQ(own->border, 5);
    // Applied values do not count as the view's own: a later record reaches new views,
    // and views already placed keep theirs, even after leaving and coming back.
    UIAppearance<Bordered>().set("borderWidth", [](Bordered& b) { b.setBorderWidth(3); });
    // Re-entry happens with the record now at 3, so a border still at 2 shows that nothing was
    // applied again.
    sub->removeFromSuperview();
    window->addSubview(sub);
    EXPECT_EQ(sub->border, 2);
    auto later = std::make_shared<Bordered>();
    window->addSubview(later);
    EXPECT_EQ(later->border, 3);
}

TEST_F(Appearance, BarsKeepTheirOwnBackgroundsAndTakeTheRest) {
    // Nothing is drawn: the image only has to be recognized when read back.
    UIGraphicsBeginImageContext(CGSizeMake(4, 44));
    auto image = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    UIAppearance<UINavigationBar>().set("backgroundImage0", [image](UINavigationBar& b) {
        b.setBackgroundImage_forBarMetrics(image, UIBarMetricsDefault);
    });
    UIAppearance<UINavigationBar>().set("barStyle", [](UINavigationBar& b) { b.setBarStyle(UIBarStyleBlack); });
    auto styled = std::make_shared<UINavigationBar>(CGRectMake(0, 0, 320, 44));
    // Customizes the style alone, so the recorded background image must still arrive on this bar.
    styled->setBarStyle(UIBarStyleBlackTranslucent);
    auto plain = std::make_shared<UINavigationBar>(CGRectMake(0, 44, 320, 44));
    window->addSubview(styled);
    window->addSubview(plain);
    EXPECT_EQ(styled->barStyle(), UIBarStyleBlackTranslucent);
    EXPECT_EQ(styled->backgroundImageForBarMetrics(UIBarMetricsDefault), image);
    EXPECT_EQ(plain->barStyle(), UIBarStyleBlack);
}

}  // namespace
