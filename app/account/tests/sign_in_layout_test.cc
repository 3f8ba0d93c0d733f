// The sign-in screen's layout on a phone and on a tablet, offscreen without the daemon:
// the fields and buttons stand at their frames; a soft keyboard on the screen scrolls the
// form up (120 points in portrait, 100 in a tablet's landscape: the pixels of the sign-in
// button are found that much higher) and back down when it goes, while a field focused
// with no keyboard on the screen (the desktop's window) moves nothing, so a click where
// the password field rests reaches it. The welcome page over the form covers the screen
// and stands at its frames in each orientation.
#include <gtest/gtest.h>

#include "account/QXSignInViewController.h"
#include "account/QXWelcomeViewController.h"
#include "base/QXPAppStatus.h"
#include "foundation/UIDevice.h"
#include "uikit/UIApplication.h"
#include "uikit_testing/UITestHarness.h"

namespace {

struct FormCase {
    const char* name;
    UIUserInterfaceIdiom idiom;
    CGSize screen;  // portrait
    int orientation;
    bool softKeyboard;  // a keyboard is drawn on the screen (emulated), else the desktop's own
    CGRect account, password, signIn, back;
    CGFloat lift;  // how far the form moves up while a field has the focus
};

// The system version is 7 (the tablet's landscape lift is 100 points). Without a keyboard
// on the screen (the desktop's window) the form stays where it rests.
const FormCase kFormCases[] = {
    {"phone portrait, soft keyboard", UIUserInterfaceIdiomPhone, {320, 480}, UIInterfaceOrientationPortrait, true,
     {27, 194, 252, 31}, {27, 238, 252, 31}, {164, 286, 145, 42}, {11, 286, 145, 42}, 120},
    {"tablet portrait, soft keyboard", UIUserInterfaceIdiomPad, {768, 1024}, UIInterfaceOrientationPortrait, true,
     {250, 334, 252, 31}, {250, 378, 252, 31}, {387, 426, 145, 42}, {234, 426, 145, 42}, 120},
    {"tablet landscape, soft keyboard", UIUserInterfaceIdiomPad, {768, 1024}, UIInterfaceOrientationLandscapeLeft,
     true, {377, 294, 252, 31}, {377, 338, 252, 31}, {515, 382, 145, 42}, {361, 382, 145, 42}, 100},
    {"tablet landscape, no keyboard on the screen", UIUserInterfaceIdiomPad, {768, 1024},
     UIInterfaceOrientationLandscapeLeft, false, {377, 294, 252, 31}, {377, 338, 252, 31}, {515, 382, 145, 42},
     {361, 382, 145, 42}, 0},
    {"phone portrait, no keyboard on the screen", UIUserInterfaceIdiomPhone, {320, 480},
     UIInterfaceOrientationPortrait, false, {27, 194, 252, 31}, {27, 238, 252, 31}, {164, 286, 145, 42},
     {11, 286, 145, 42}, 0},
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

// A point of `view` on the screen (the snapshot's and the touches' points).
[[maybe_unused]] CGPoint OnScreen(const UIViewPtr& view, CGPoint p) {
    return view->window()->convertPoint_toView(view->convertPoint_toView(p, nullptr), nullptr);
}

// The centre of `view` in the screen's view (the interface's points, turned with it).
CGPoint CentreIn(const UIViewPtr& screenView, const UIViewPtr& view) {
    const CGRect b = view->bounds();
    return view->convertPoint_toView(CGPointMake(CGRectGetMidX(b), CGRectGetMidY(b)), screenView.get());
}

TEST(SignInLayout, TheFormStandsAtItsFramesAndMovesUpOnlyForAKeyboardOnTheScreen) {
    const UIUserInterfaceIdiom before = UIDevice::currentDevice().userInterfaceIdiom();
    QXPAppStatus::setOsVersion(7.0f);
    for (const FormCase& row : kFormCases) {
        SCOPED_TRACE(row.name);
        UIDevice::currentDevice().setUserInterfaceIdiom(row.idiom);
        UITestHarness::Options options;
        options.idiom = row.idiom;
        options.screenSize = row.screen;
        options.orientation = row.orientation;
        UITestHarness h(options);
        UIApplication::sharedApplication().setSoftKeyboardEmulated(row.softKeyboard);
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
        const UIViewPtr page = screen->view();
        const CGPoint field = CentreIn(page, screen->account());
        const CGPoint button = CentreIn(page, screen->btnSignin());
        const CGPoint password = h.screenCenterOf(screen->password());
        [[maybe_unused]] const CGPoint buttonOnScreen = h.screenCenterOf(screen->btnSignin());
        const Snapshot resting = h.snapshot();
        auto lifted = [&](CGPoint p) { return CGPointMake(p.x, p.y - row.lift); };

        // The field takes the focus; a keyboard that comes lifts the form out of its way.
        h.tap(screen->account());
        ASSERT_TRUE(screen->account()->isFirstResponder());
        ASSERT_TRUE(h.settle());
        // The move has run its course on the virtual clock (settle does not wait for it).
        h.advance(0.5);
        EXPECT_EQ(UIApplication::sharedApplication().isKeyboardShown(), row.softKeyboard);
        EXPECT_EQ(screen->keyboardIsShown(), row.softKeyboard);
        EXPECT_EQ(screen->scrollView()->contentOffset().y, row.lift);
        EXPECT_EQ(CentreIn(page, screen->account()), lifted(field));
        EXPECT_EQ(CentreIn(page, screen->btnSignin()), lifted(button));
        const bool phonePortrait = row.idiom == UIUserInterfaceIdiomPhone && row.lift > 0;
        EXPECT_EQ(screen->icon()->isHidden(), phonePortrait) << "the phone hides the logo for the keyboard";
        const Snapshot focused = h.snapshot();
#ifdef ZQE_ACCOUNT_ART
        // With the build's art the button is drawn in its own colours, where it stands.
        const CGPoint now = OnScreen(page, lifted(button));
        EXPECT_EQ(focused.pixelAtPoint(now), resting.pixelAtPoint(buttonOnScreen)) << "the button's pixels";
        if (row.lift > 0) EXPECT_NE(focused.pixelAtPoint(now), resting.pixelAtPoint(now)) << "the place was other";
#else
        (void)focused;
        (void)resting;
#endif

        if (!row.softKeyboard) {
            // Nothing moved: a click where the password field rests reaches the field, and
            // opens no page.
            h.tap(password);
            ASSERT_TRUE(h.settle());
            EXPECT_TRUE(screen->password()->isFirstResponder());
            EXPECT_EQ(screen->presentedViewController(), nullptr) << "the tap opened a page";
            EXPECT_EQ(screen->scrollView()->contentOffset().y, 0);
        }

        // The focus goes: back where it was.
        if (auto* r = UIResponder::currentFirstResponder()) r->resignFirstResponder();
        ASSERT_TRUE(h.settle());
        h.advance(0.5);
        EXPECT_EQ(screen->scrollView()->contentOffset().y, 0);
        EXPECT_EQ(CentreIn(page, screen->btnSignin()), button);
        EXPECT_FALSE(screen->icon()->isHidden());
#ifdef ZQE_ACCOUNT_ART
        EXPECT_EQ(h.snapshot().pixelAtPoint(buttonOnScreen), resting.pixelAtPoint(buttonOnScreen));
#endif

        screen->dismissViewControllerAnimated_completion(false, nullptr);
        ASSERT_TRUE(h.settle());
        UIApplication::sharedApplication().setSoftKeyboardEmulated(false);
    }
    QXPAppStatus::reset();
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
