// The sign-in screen's layout on a phone and on a tablet, offscreen without the daemon:
// the fields and buttons stand at their frames; a soft keyboard on the screen scrolls the
// form up (120 points in a tablet's portrait, 100 in its landscape, on the phones as far
// as keeps the form below the status bar: the pixels of the sign-in button are found that
// much higher) and back down when it goes, while a field focused with no keyboard on the
// screen (the desktop's window) moves nothing, so a click where the password field rests
// reaches it. With the keyboard up nothing of the form is drawn under the status bar, in
// either orientation. The welcome page over the form covers the screen and stands at its
// frames in each orientation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "account/QXSignInViewController.h"
#include "account/QXWelcomeViewController.h"
#include "base/QXPAppStatus.h"
#include "foundation/NSBundle.h"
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

// The system version is 7 (the tablet's landscape lift is 100 points; the upright phone's
// stops where its wordmark meets the status bar). Without a keyboard on the screen (the
// desktop's window) the form stays where it rests.
const FormCase kFormCases[] = {
    {"phone portrait, soft keyboard", UIUserInterfaceIdiomPhone, {320, 480}, UIInterfaceOrientationPortrait, true,
     {27, 194, 252, 31}, {27, 238, 252, 31}, {164, 286, 145, 42}, {11, 286, 145, 42}, 118},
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

// The screen with the keyboard up, as the user holds the device, also turned while the
// keyboard is up: nothing of the form is drawn under the status bar (the controls it shows
// stand clear of the bar's strip, and the strip's pixels are those of the bare background
// and the clock), the fields and the sign-in button stand between the bar and the
// keyboard, and the forgotten-password link stands apart from them. Without the keyboard
// the form is back at its frames.
struct KeyboardCase {
    const char* name;
    UIUserInterfaceIdiom idiom;
    CGSize screen;  // portrait
    int orientation;
    int turnTo;       // turned to this orientation with the keyboard up (0: not turned)
    CGRect iconText;  // the wordmark's frame at rest, in the last orientation
    // Points of the sign-in button's foot under the keyboard: the turned phone's form
    // is a point taller than the room between the bar and the keyboard, and it is the
    // bar that the form keeps clear of.
    CGFloat buttonUnderKeyboard;
};

const KeyboardCase kKeyboardCases[] = {
    {"phone_portrait", UIUserInterfaceIdiomPhone, {320, 480}, UIInterfaceOrientationPortrait, 0,
     {81, 138, 158, 28}, 0},
    {"phone4_portrait", UIUserInterfaceIdiomPhone, {320, 568}, UIInterfaceOrientationPortrait, 0,
     {81, 138, 158, 28}, 0},
    {"phone_landscape", UIUserInterfaceIdiomPhone, {320, 480}, UIInterfaceOrientationLandscapeRight, 0,
     {161, 115, 158, 28}, 1},
    {"phone4_landscape", UIUserInterfaceIdiomPhone, {320, 568}, UIInterfaceOrientationLandscapeLeft, 0,
     {205, 115, 158, 28}, 1},
    {"tablet_portrait", UIUserInterfaceIdiomPad, {768, 1024}, UIInterfaceOrientationPortrait, 0,
     {303, 279, 158, 28}, 0},
    {"tablet_landscape", UIUserInterfaceIdiomPad, {768, 1024}, UIInterfaceOrientationLandscapeLeft, 0,
     {437, 238, 158, 28}, 0},
    {"phone_portrait_turned", UIUserInterfaceIdiomPhone, {320, 480}, UIInterfaceOrientationPortrait,
     UIInterfaceOrientationLandscapeRight, {161, 115, 158, 28}, 1},
    {"phone_landscape_turned", UIUserInterfaceIdiomPhone, {320, 480}, UIInterfaceOrientationLandscapeRight,
     UIInterfaceOrientationPortrait, {81, 138, 158, 28}, 0},
    {"tablet_portrait_turned", UIUserInterfaceIdiomPad, {768, 1024}, UIInterfaceOrientationPortrait,
     UIInterfaceOrientationLandscapeLeft, {437, 238, 158, 28}, 0},
    {"tablet_landscape_turned", UIUserInterfaceIdiomPad, {768, 1024}, UIInterfaceOrientationLandscapeLeft,
     UIInterfaceOrientationPortrait, {303, 279, 158, 28}, 0},
};

void PrintTo(const KeyboardCase& c, std::ostream* os) { *os << c.name; }

// The pixels of the strip `rows` high along the top that differ between `a` and `b`.
int DifferingInTopRows(const Snapshot& a, const Snapshot& b, int rows) {
    int differing = 0;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < a.width(); ++x) differing += a.pixel(x, y) != b.pixel(x, y);
    return differing;
}

class SignInKeyboard : public ::testing::TestWithParam<KeyboardCase> {
protected:
    void SetUp() override {
        // The link and the buttons are as wide as the app's strings make them.
        NSBundle_SetMainBundlePath(ZQE_ACCOUNT_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        before_ = UIDevice::currentDevice().userInterfaceIdiom();
        QXPAppStatus::setOsVersion(7.0f);
        UIDevice::currentDevice().setUserInterfaceIdiom(GetParam().idiom);
    }
    void TearDown() override {
        UIApplication::sharedApplication().setSoftKeyboardEmulated(false);  // also after a failed step
        QXPAppStatus::reset();
        UIDevice::currentDevice().setUserInterfaceIdiom(before_);
    }
    UIUserInterfaceIdiom before_ = UIUserInterfaceIdiomPhone;
};

TEST_P(SignInKeyboard, NothingOfTheFormIsUnderTheStatusBarAndTheFieldsAndButtonStayAboveTheKeyboard) {
    const KeyboardCase& row = GetParam();
    UITestHarness::Options options;
    options.idiom = row.idiom;
    options.screenSize = row.screen;
    options.orientation = row.orientation;
    UITestHarness h(options);
    UIApplication& app = UIApplication::sharedApplication();
    app.setSoftKeyboardEmulated(true);
    const Shown shown = PresentSignIn(h);
    const auto& screen = shown.screen;
    ASSERT_TRUE(h.settle());
    QXSignInViewController::welcomePage()->view()->removeFromSuperview();
    ASSERT_TRUE(h.settle());
    const char* keep = std::getenv("ZQE_KEEP_SHOTS");
    auto picture = [&](const Snapshot& shot, const char* what) {
        if (keep) shot.writePNG(std::string(keep) + "/sign_in_keyboard_" + row.name + "_" + what + ".png");
    };
    picture(h.interfaceSnapshot(), "down");

    h.tap(screen->account());
    ASSERT_TRUE(h.settle());
    h.advance(0.5);
    if (row.turnTo) {
        h.rotate(row.turnTo);
        ASSERT_TRUE(h.settle());
        h.advance(1);
        ASSERT_EQ(app.statusBarOrientation(), row.turnTo);
        ASSERT_TRUE(screen->account()->isFirstResponder());
    }
    ASSERT_TRUE(app.isKeyboardShown());
    ASSERT_TRUE(screen->keyboardIsShown());
    const CGFloat bar = app.statusBarOverlapOfView(*screen->view());
    ASSERT_EQ(bar, UIApplication::kStatusBarHeight);
    const CGSize interface = h.interfaceSize();
    const CGFloat keyboardTop = interface.height - app.softKeyboardHeight();

    // The controls the form shows stay clear of the bar's strip (what went up past the
    // screen's top is not drawn).
    for (const UIViewPtr& v : screen->scrollView()->subviews()) {
        if (v->isHidden()) continue;
        const CGRect f = h.interfaceFrameOf(v);
        const char* what = v == screen->iconText()               ? "the wordmark"
                           : v == screen->icon()                 ? "the logo"
                           : v == screen->textBackgroundMiddle() ? "the field box"
                                                                 : "a control";
        EXPECT_FALSE(CGRectGetMaxY(f) > 0 && CGRectGetMinY(f) < bar)
            << what << " at (" << f.origin.x << ", " << f.origin.y << ", " << f.size.width << ", " << f.size.height
            << ") is under the status bar";
    }
    // The strip shows the clock over the background alone: the same as with the form
    // taken away.
    const Snapshot up = h.interfaceSnapshot();
    picture(up, "up");
    screen->scrollView()->setHidden(true);
    const Snapshot bare = h.interfaceSnapshot();
    screen->scrollView()->setHidden(false);
    ASSERT_EQ(up.width(), static_cast<int>(interface.width));
    EXPECT_EQ(DifferingInTopRows(up, bare, static_cast<int>(bar)), 0) << "the form is drawn under the status bar";

    // The fields and the button stand between the bar and the keyboard.
    for (const auto& [what, view, under] : {std::tuple<const char*, UIViewPtr, CGFloat>{"account", screen->account(), 0},
                                            {"password", screen->password(), 0},
                                            {"sign-in", screen->btnSignin(), row.buttonUnderKeyboard}}) {
        const CGRect f = h.interfaceFrameOf(view);
        EXPECT_GE(CGRectGetMinY(f), bar) << what;
        EXPECT_LE(CGRectGetMaxY(f), keyboardTop + under) << what << " is under the keyboard";
    }
    const CGRect link = h.interfaceFrameOf(screen->btnForgetPassword());
    for (const auto& [what, view] : {std::pair<const char*, UIViewPtr>{"field box", screen->textBackgroundMiddle()},
                                     {"sign-in button", screen->btnSignin()},
                                     {"back button", screen->btnBack()}})
        EXPECT_FALSE(CGRectIntersectsRect(link, h.interfaceFrameOf(view)))
            << "the forgotten-password link stands on the " << what;

    // The keyboard goes: the form is back at its frames.
    if (auto* r = UIResponder::currentFirstResponder()) r->resignFirstResponder();
    ASSERT_TRUE(h.settle());
    h.advance(0.5);
    EXPECT_EQ(screen->scrollView()->contentOffset().y, 0);
    ExpectFrame(screen->iconText(), row.iconText, "the wordmark");
    EXPECT_FALSE(screen->iconText()->isHidden());
    EXPECT_FALSE(screen->icon()->isHidden());
    picture(h.interfaceSnapshot(), "down_again");

    screen->dismissViewControllerAnimated_completion(false, nullptr);
    ASSERT_TRUE(h.settle());
}

INSTANTIATE_TEST_SUITE_P(Devices, SignInKeyboard, ::testing::ValuesIn(kKeyboardCases),
                         [](const ::testing::TestParamInfo<KeyboardCase>& info) { return std::string(info.param.name); });

}  // namespace
