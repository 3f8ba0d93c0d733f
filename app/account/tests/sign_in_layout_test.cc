// The sign-in screen's layout on a phone and on a tablet, offscreen without the daemon:
// the fields and buttons stand at their frames, and the soft keyboard scrolls the form up
// by 120 points (the pixels of the sign-in button are found 120 points higher) and back
// down when it goes. The welcome page over the form covers the screen and stands at its
// frames in each orientation.
#include <gtest/gtest.h>

#include "account/QXSignInViewController.h"
#include "account/QXWelcomeViewController.h"
#include "base/QXPAppStatus.h"
#include "foundation/UIDevice.h"
#include "uikit/UIApplication.h"
#include "uikit_testing/UITestHarness.h"

namespace {

struct Idiom {
    const char* name;
    UIUserInterfaceIdiom idiom;
    CGSize screen;
    CGRect account, password, signIn, back;
};

const Idiom kIdioms[] = {
    {"phone", UIUserInterfaceIdiomPhone, {320, 480}, {27, 194, 252, 31}, {27, 238, 252, 31}, {164, 286, 145, 42},
     {11, 286, 145, 42}},
    {"tablet", UIUserInterfaceIdiomPad, {768, 1024}, {250, 334, 252, 31}, {250, 378, 252, 31}, {387, 426, 145, 42},
     {234, 426, 145, 42}},
};

// The sign-in screen presented over a bare root in a new key window of `h` (settle next).
struct Shown {
    UIWindowPtr window;
    std::shared_ptr<QXSignInViewController> screen;
};
Shown PresentSignIn(UITestHarness& h) {
    Shown shown{h.makeWindow(), QXSignInViewController::initWithMediator(nullptr)};
    auto root = std::make_shared<UIViewController>();
    shown.window->setRootViewController(root);
    shown.window->makeKeyAndVisible();
    root->presentViewController_animated_completion(shown.screen, false, nullptr);
    return shown;
}

void ExpectFrame(const UIViewPtr& view, CGRect expected, const char* what) {
    ASSERT_NE(view, nullptr) << what;
    const CGRect f = view->frame();
    EXPECT_TRUE(CGRectEqualToRect(f, expected))
        << what << " at (" << f.origin.x << ", " << f.origin.y << ", " << f.size.width << ", " << f.size.height << ")";
}

TEST(SignInLayout, TheFormStandsAtItsFramesAndTheKeyboardMovesItUpBy120OnBothIdioms) {
    const UIUserInterfaceIdiom before = UIDevice::currentDevice().userInterfaceIdiom();
    for (const Idiom& row : kIdioms) {
        SCOPED_TRACE(row.name);
        UIDevice::currentDevice().setUserInterfaceIdiom(row.idiom);
        UITestHarness h(row.idiom, row.screen);
        const Shown shown = PresentSignIn(h);
        const auto& screen = shown.screen;
        ASSERT_TRUE(h.settle());
        // No account: the welcome page lies over the form; taken away here, the form is
        // what this test looks at.
        auto welcome = QXSignInViewController::welcomePage();
        ASSERT_NE(welcome, nullptr);
        welcome->view()->removeFromSuperview();
        ASSERT_TRUE(h.settle());

        ExpectFrame(screen->account(), row.account, "account");
        ExpectFrame(screen->password(), row.password, "password");
        ExpectFrame(screen->btnSignin(), row.signIn, "sign-in");
        ExpectFrame(screen->btnBack(), row.back, "back");
        const CGPoint field = h.screenCenterOf(screen->account());
        const CGPoint button = h.screenCenterOf(screen->btnSignin());
        const Snapshot resting = h.snapshot();

        // The keyboard comes with the field's focus: the form scrolls up by 120 points.
        h.tap(screen->account());
        ASSERT_TRUE(screen->account()->isFirstResponder());
        ASSERT_TRUE(h.settle());
        EXPECT_TRUE(UIApplication::sharedApplication().isKeyboardShown());
        EXPECT_TRUE(screen->keyboardIsShown());
        EXPECT_EQ(QXSignInViewController::recordedOrientation(), 1);
        EXPECT_EQ(screen->scrollView()->contentOffset().y, 120);
        EXPECT_EQ(h.screenCenterOf(screen->account()).y, field.y - 120);
        EXPECT_EQ(h.screenCenterOf(screen->btnSignin()).y, button.y - 120);
        EXPECT_EQ(screen->icon()->isHidden(), row.idiom == UIUserInterfaceIdiomPhone) << "the phone hides the logo";
        // The 0.3 s move has run its course on the virtual clock (settle does not wait for it).
        h.advance(0.5);
        const Snapshot lifted = h.snapshot();
#ifdef ZQE_ACCOUNT_ART
        // With the build's art the button is drawn in its own colours.
        const CGPoint up = CGPointMake(button.x, button.y - 120);
        EXPECT_EQ(lifted.pixelAtPoint(up), resting.pixelAtPoint(button)) << "the button's pixels moved up";
        EXPECT_NE(lifted.pixelAtPoint(up), resting.pixelAtPoint(up)) << "the place was something else before";
#else
        (void)lifted;
        (void)resting;
#endif

        // The keyboard goes: back where it was.
        screen->account()->resignFirstResponder();
        ASSERT_TRUE(h.settle());
        h.advance(0.5);
        EXPECT_EQ(screen->scrollView()->contentOffset().y, 0);
        EXPECT_EQ(h.screenCenterOf(screen->btnSignin()).y, button.y);
        EXPECT_FALSE(screen->icon()->isHidden());
#ifdef ZQE_ACCOUNT_ART
        EXPECT_EQ(h.snapshot().pixelAtPoint(button), resting.pixelAtPoint(button));
#endif

        screen->dismissViewControllerAnimated_completion(false, nullptr);
        ASSERT_TRUE(h.settle());
    }
    UIDevice::currentDevice().setUserInterfaceIdiom(before);
}

struct WelcomeCase {
    const char* name;
    UIUserInterfaceIdiom idiom;
    CGSize screen;  // portrait
    int orientation;
    CGSize page;  // the page's size: the screen in its orientation
    CGRect frame, still;
    CGPoint ready;
};

// The system version is 7: the phone's landscape rows stand 20 points lower.
const WelcomeCase kWelcomeCases[] = {
    {"tablet landscape", UIUserInterfaceIdiomPad, {768, 1024}, UIInterfaceOrientationLandscapeLeft, {1024, 768},
     {0, 183, 1024, 437}, {112, 185, 768, 433}, {366, 663}},
    {"tablet portrait", UIUserInterfaceIdiomPad, {768, 1024}, UIInterfaceOrientationPortrait, {768, 1024},
     {0, 307, 768, 437}, {0, 309, 768, 433}, {237, 863}},
    {"4-inch phone portrait", UIUserInterfaceIdiomPhone, {320, 568}, UIInterfaceOrientationPortrait, {320, 568},
     {0, 155, 320, 184}, {0, 157, 320, 180}, {14, 455}},
    {"4-inch phone landscape", UIUserInterfaceIdiomPhone, {320, 568}, UIInterfaceOrientationLandscapeRight,
     {568, 320}, {0, 57, 568, 184}, {124, 59, 320, 180}, {138, 261}},
};

#ifdef ZQE_ACCOUNT_ART
// A point of `view` on the screen (the snapshot's points).
CGPoint OnScreen(const UIViewPtr& view, CGPoint p) {
    return view->window()->convertPoint_toView(view->convertPoint_toView(p, nullptr), nullptr);
}
#endif

TEST(SignInLayout, TheWelcomePageCoversTheScreenAndStandsAtItsFramesInEachOrientation) {
    const UIUserInterfaceIdiom before = UIDevice::currentDevice().userInterfaceIdiom();
    QXPAppStatus::setOsVersion(7.0f);
    for (const WelcomeCase& row : kWelcomeCases) {
        SCOPED_TRACE(row.name);
        UIDevice::currentDevice().setUserInterfaceIdiom(row.idiom);
        UITestHarness::Options options;
        options.idiom = row.idiom;
        options.screenSize = row.screen;
        options.orientation = row.orientation;
        UITestHarness h(options);
        const Shown shown = PresentSignIn(h);
        const auto& screen = shown.screen;
        ASSERT_TRUE(h.settle());
        auto page = QXSignInViewController::welcomePage();
        ASSERT_NE(page, nullptr);
        ASSERT_EQ(page->view()->superview(), screen->view());

        // (The screen's view is turned with the interface: its bounds are the landscape ones.)
        EXPECT_EQ(screen->view()->bounds(), CGRectMake(0, 0, row.page.width, row.page.height));
        ExpectFrame(page->view(), screen->view()->bounds(), "the page");
        ExpectFrame(page->screenCaptureFrame(), row.frame, "the video's frame");
        ExpectFrame(page->screenCapture(), row.still, "the still");
        ExpectFrame(page->youtubePlayer(), row.still, "the player");
        const CGRect ready = page->btnReady()->frame();
        EXPECT_EQ(ready.origin, row.ready);
        // The how-to link is centred under the sign-in button.
        EXPECT_DOUBLE_EQ(CGRectGetMidX(page->btnHowTo()->frame()), CGRectGetMidX(ready));
#ifdef ZQE_ACCOUNT_ART
        // The art is there and where the frames say: the still's deep blue near its top
        // left, the button's green near its left end (its title is in the middle).
        const Snapshot shot = h.snapshot();
        const CGPoint still = OnScreen(page->screenCapture(), CGPointMake(row.still.size.width * 0.1, 8));
        EXPECT_GT(shot.blueAt(still), shot.redAt(still) + 40);
        const CGPoint green = OnScreen(page->btnReady(), CGPointMake(20, ready.size.height / 2));
        EXPECT_GT(shot.greenAt(green), shot.redAt(green) + 30);
        EXPECT_GT(shot.greenAt(green), shot.blueAt(green) + 30);
#endif
        screen->dismissViewControllerAnimated_completion(false, nullptr);
        ASSERT_TRUE(h.settle());
    }
    QXPAppStatus::reset();
    UIDevice::currentDevice().setUserInterfaceIdiom(before);
}

}  // namespace
