// Views, layout, hit-testing, conversions, windows, screens, the application.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "foundation/NSNotificationCenter.h"
#include "uikit_testing/UITestHarness.h"

namespace {

// Checks view geometry, the view tree, layout, hit-testing, windows and screens, application
// events and the pixels the compositor draws. Most tests build a small tree, change one thing and
// compare rectangles, callback logs or a snapshot; rectangles go through this helper, whose
// tolerance absorbs rounding from rotations. The application, the notification center and the
// screen list are shared by the whole process. Tests that observe notifications therefore register
// with the fixture as observer and remove it before the locals their callbacks write to go away.
void expectViewRect(CGRect r, double x, double y, double w, double h) {
    EXPECT_NEAR(r.origin.x, x, 1e-6);
    EXPECT_NEAR(r.origin.y, y, 1e-6);
    EXPECT_NEAR(r.size.width, w, 1e-6);
    EXPECT_NEAR(r.size.height, h, 1e-6);
}

// Has no window of its own. Tests that need one ask the harness, and the external screen test
// relies on the main screen having none.
class Views : public ::testing::Test {
protected:
    UITestHarness h{UIUserInterfaceIdiomPhone, {320, 568}, 1};
};

TEST_F(Views, FrameIsDerivedFromCenterBoundsAndTransform) {
    auto v = std::make_shared<UIView>(CGRectMake(10, 20, 100, 50));
    EXPECT_EQ(v->center(), CGPointMake(60, 45));
    expectViewRect(v->bounds(), 0, 0, 100, 50);
    // The centre stays at (60, 45) while the 100 by 50 box becomes 50 by 100, so the frame starts
    // at 60 - 25 = 35 and 45 - 50 = -5. The bounds must not change.
    v->setTransform(CGAffineTransformMakeRotation(-M_PI / 2));
    // Turned a quarter: the frame is the turned box around the same centre.
    expectViewRect(v->frame(), 35, -5, 50, 100);
    expectViewRect(v->bounds(), 0, 0, 100, 50);
    // Replaces the rotation, it does not add to it: 200 by 100 around (60, 45) starts at (-40,
    // -5).
    v->setTransform(CGAffineTransformMakeScale(2, 2));
    expectViewRect(v->frame(), -40, -5, 200, 100);
    v->setTransform(CGAffineTransformIdentity);
    // Only the size counts for the frame: 20 by 10 around the unmoved centre starts at (50, 40).
    // The bounds origin (5, 5) shifts the view's inner coordinates, not its place in the parent.
    v->setBounds(CGRectMake(5, 5, 20, 10));
    expectViewRect(v->frame(), 50, 40, 20, 10);
}

TEST_F(Views, TreeOperationsKeepOrderAndCallbacks) {
    struct Recorder : UIView {
        // Borrowed from the test, where the vector is declared before the views and so outlives
        // them.
        std::vector<std::string>* log;
        explicit Recorder(std::vector<std::string>* l) : log(l) {}
        void willMoveToSuperview(UIView* s) override { log->push_back(s ? "willMove" : "willLeave"); }
        void didMoveToSuperview() override { log->push_back("didMove"); }
        void didMoveToWindow() override { log->push_back(window() ? "inWindow" : "outOfWindow"); }
    };
    std::vector<std::string> log;
    auto window = h.makeWindow();
    auto parent = std::make_shared<UIView>();
    window->addSubview(parent);
    // Only a records its callbacks. All three are held as UIViewPtr so that they compare directly
    // with the subviews list.
    UIViewPtr a = std::make_shared<Recorder>(&log), b = std::make_shared<UIView>(), c = std::make_shared<UIView>();
    parent->addSubview(a);
    parent->addSubview(b);
    parent->insertSubview_atIndex(c, 0);
    EXPECT_EQ(parent->subviews(), (std::vector<UIViewPtr>{c, a, b}));
    parent->bringSubviewToFront(c);
    EXPECT_EQ(parent->subviews().back(), c);
    parent->sendSubviewToBack(b);
    EXPECT_EQ(parent->subviews().front(), b);
    // b is already a child, so this moves it and does not add it twice: b, a, c becomes a, b, c.
    parent->insertSubview_aboveSubview(b, a);
    EXPECT_EQ(parent->subviews(), (std::vector<UIViewPtr>{a, b, c}));
    // Adding a view that is an ancestor is refused.
    a->addSubview(parent);
    // Accepting it would have made a loop of parent and child. The refusal also leaves the parent
    // attached where it was.
    EXPECT_EQ(parent->superview(), window);
    a->setTag(7);
    // The search goes down the whole tree: a is a grandchild of the window.
    EXPECT_EQ(window->viewWithTag(7), a);
    a->removeFromSuperview();
    EXPECT_EQ(a->superview(), nullptr);
    // The window callback comes between the two superview callbacks, both on the way in and on the
    // way out. Six entries in all also show that moving the siblings and the refused add told a
    // nothing.
    EXPECT_EQ(log,
              (std::vector<std::string>{"willMove", "inWindow", "didMove", "willLeave", "outOfWindow", "didMove"}));
}

TEST_F(Views, AutoresizingAndTheLayoutPass) {
    struct Counting : UIView {
        int layouts = 0;
        using UIView::UIView;
        void layoutSubviews() override { ++layouts; }
    };
    auto parent = std::make_shared<Counting>(CGRectMake(0, 0, 200, 100));
    auto flexible = std::make_shared<UIView>(CGRectMake(10, 10, 180, 80));
    flexible->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    auto pinnedRight = std::make_shared<UIView>(CGRectMake(150, 10, 40, 20));
    pinnedRight->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
    parent->addSubview(flexible);
    parent->addSubview(pinnedRight);
    parent->layoutIfNeeded();
    EXPECT_EQ(parent->layouts, 1);
    parent->layoutIfNeeded();
    EXPECT_EQ(parent->layouts, 1);  // nothing asked again
    // The parent grows by 100 by 50. The flexible child takes up all of it, 180 + 100 by 80 + 50;
    // the other child puts the extra width into its left margin, 150 + 100, and keeps its 10
    // points to the right edge. Both frames are right before any layout pass has run.
    parent->setFrame(CGRectMake(0, 0, 300, 150));
    expectViewRect(flexible->frame(), 10, 10, 280, 130);
    expectViewRect(pinnedRight->frame(), 250, 10, 40, 20);
    EXPECT_TRUE(parent->needsLayout());
    parent->layoutIfNeeded();
    EXPECT_EQ(parent->layouts, 2);
    // The compositor runs the pass too.
    auto window = h.makeWindow();
    window->addSubview(parent);
    // Marks the parent explicitly, so the snapshot has a pass to run and the count goes from 2 to
    // 3.
    parent->setNeedsLayout();
    h.snapshot();
    EXPECT_EQ(parent->layouts, 3);
}

TEST_F(Views, HitTestingFollowsTransformsAndSkipsInactiveViews) {
    auto window = h.makeWindow();
    auto strip = std::make_shared<UIView>(CGRectMake(0, 0, 200, 40));
    strip->setCenter(CGPointMake(100, 200));
    // Around the centre (100, 200) this covers x 80 to 120 and y 100 to 300 on screen.
    strip->setTransform(CGAffineTransformMakeRotation(-M_PI / 2));  // now 40 wide, 200 high
    window->addSubview(strip);
    // The strip's x from 0 to 50 maps to screen y from 300 up to 250, so (100, 290) hits this
    // child while (100, 120) finds only the strip.
    auto first = std::make_shared<UIView>(CGRectMake(0, 0, 50, 40));
    strip->addSubview(first);
    // The strip's first 50 points (its x) now run upward from the bottom on screen.
    EXPECT_EQ(window->hitTest_withEvent(CGPointMake(100, 290), nullptr), first.get());
    EXPECT_EQ(window->hitTest_withEvent(CGPointMake(100, 120), nullptr), strip.get());
    // Inside the strip's unturned width of 0 to 200 but outside its turned one, so a test against
    // the untransformed box would give the wrong view.
    EXPECT_EQ(window->hitTest_withEvent(CGPointMake(150, 200), nullptr), window.get());
    // The child's origin is the strip's top left corner, 100 left of and 20 above the centre. The
    // quarter turn takes (-100, -20) to (-20, 100), which lands at (80, 300).
    CGPoint p = first->convertPoint_toView(CGPointMake(0, 0), window.get());
    EXPECT_NEAR(p.x, 80, 1e-9);
    EXPECT_NEAR(p.y, 300, 1e-9);
    CGPoint back = first->convertPoint_fromView(p, window.get());
    EXPECT_NEAR(back.x, 0, 1e-9);
    EXPECT_NEAR(back.y, 0, 1e-9);
    // Each change alone takes the child out of hit-testing, so the same point falls through to the
    // strip behind it. The alpha of 0.005 is still above zero but under UIKit's 0.01 limit.
    struct Case {
        std::function<void()> change;
    } cases[] = {
        {[&] { first->setHidden(true); }},
        {[&] { first->setUserInteractionEnabled(false); }},
        {[&] { first->setAlpha(0.005); }},
    };
    for (auto& c : cases) {
        c.change();
        EXPECT_EQ(window->hitTest_withEvent(CGPointMake(100, 290), nullptr), strip.get());
        // All three properties are put back after each case, so no case passes because of the one
        // before.
        first->setHidden(false);
        first->setUserInteractionEnabled(true);
        first->setAlpha(1);
    }
}

TEST_F(Views, WindowsStackByLevelAndHandTheKeyBack) {
    auto main = h.makeWindow();
    EXPECT_TRUE(main->isKeyWindow());
    auto alert = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
    alert->setWindowLevel(1999);
    int becameKey = 0;
    // Registered after the first window became key, so that event is not counted.
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        this, [&](const NSNotification&) { ++becameKey; }, UIWindowDidBecomeKeyNotification, nullptr);
    alert->makeKeyAndVisible();
    EXPECT_TRUE(alert->isKeyWindow());
    EXPECT_EQ(UIApplication::sharedApplication().keyWindow(), alert);
    auto below = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
    below->setHidden(false);  // shown later but at a lower level
    auto windows = UIScreen::mainScreen()->windows();
    // Stops the test on a wrong count, since the next line reads the last element.
    ASSERT_EQ(windows.size(), 3u);
    // Level decides before the order of showing: the window shown last still sits under the alert.
    EXPECT_EQ(windows.back(), alert);
    alert->setHidden(true);
    EXPECT_TRUE(main->isKeyWindow());
    // Once for the alert and once for the first window, which gets the key back when the alert
    // hides.
    EXPECT_EQ(becameKey, 2);
    NSNotificationCenter::defaultCenter().removeObserver(this);
    // Touches go to the front-most window that takes them.
    alert->setHidden(false);
    EXPECT_EQ(UIApplication::sharedApplication().windows().back(), alert);
    // The alert stays visible and in front, but touches now have to pass through it.
    alert->setUserInteractionEnabled(false);
    auto target = std::make_shared<UIView>(CGRectMake(0, 0, 50, 50));
    main->addSubview(target);
    bool touched = false;
    struct Toucher : UIView {
        bool* flag;
        Toucher(CGRect r, bool* f) : UIView(r), flag(f) {}
        void touchesBegan_withEvent(const UITouchSet&, UIEvent*) override { *flag = true; }
    };
    auto toucher = std::make_shared<Toucher>(CGRectMake(0, 0, 50, 50), &touched);
    below->addSubview(toucher);
    // Lifts this window over the first one, whose own view covers the same 50 by 50 corner. The
    // tap therefore reaches the toucher only if the levels are ordered again after the change.
    below->setWindowLevel(10);
    h.tap(CGPointMake(10, 10));
    EXPECT_TRUE(touched);
}

TEST_F(Views, LifecycleAndTermination) {
    struct Delegate : UIApplicationDelegate {
        std::vector<std::string> calls;
        bool application_didFinishLaunchingWithOptions(UIApplication*, const NSDictionary&) override {
            calls.push_back("launch");
            return true;
        }
        void applicationWillResignActive(UIApplication*) override { calls.push_back("resign"); }
        void applicationDidEnterBackground(UIApplication*) override { calls.push_back("background"); }
        void applicationWillEnterForeground(UIApplication*) override { calls.push_back("foreground"); }
        void applicationDidBecomeActive(UIApplication*) override { calls.push_back("active"); }
        void applicationWillTerminate(UIApplication*) override {
            calls.push_back("terminate");
            // Work queued here still runs before the queues stop.
            dispatch_async(dispatch_get_global_queue(0, 0), [this] { flushed = true; });
        }
        // Atomic because a global queue's thread writes it while the main thread reads it.
        std::atomic<bool> flushed{false};
    };
    auto d = std::make_shared<Delegate>();
    auto& app = UIApplication::sharedApplication();
    bool left = false;
    // Lets the test see that termination reached its last step.
    app.setExitHook([&] { left = true; });
    ASSERT_TRUE(h.launch(d));
    EXPECT_EQ(app.applicationState(), UIApplicationStateActive);
    // Called straight from the active state, yet the delegate hears "resign" before "background".
    app.enterBackground();
    EXPECT_EQ(app.applicationState(), UIApplicationStateBackground);
    // Coming back takes two calls: this one yields "foreground", and "active" follows only from
    // becomeActive.
    app.enterForeground();
    app.becomeActive();
    app.terminate();
    // A repeated call must not reach the delegate again; the expected list holds a single
    // "terminate".
    app.terminate();
    EXPECT_EQ(d->calls, (std::vector<std::string>{"launch", "active", "resign", "background", "foreground", "active",
                                                  "terminate"}));
    // Read with no wait in between, so terminate itself has to let the queued block finish before
    // it returns.
    EXPECT_TRUE(d->flushed);
    EXPECT_TRUE(left);
}

TEST_F(Views, LocalNotificationsGoToThePresenter) {
    auto& app = UIApplication::sharedApplication();
    // Nobody is there to show this one, but it still counts: the total at the end is 2 while the
    // presenter saw only one.
    app.presentLocalNotificationNow({"no presenter", "", {}});
    std::vector<std::string> shown;
    app.setLocalNotificationPresenter(
        [&](const UILocalNotification& n) { shown.push_back(n.alertBody + "/" + n.soundName); });
    app.presentLocalNotificationNow({"Upload finished", "chime.caf", {}});
    EXPECT_EQ(shown, std::vector<std::string>{"Upload finished/chime.caf"});
    EXPECT_EQ(app.presentedLocalNotificationCount(), 2u);
}

TEST_F(Views, OutgoingURLsOnlyForTheFourSchemes) {
    auto& app = UIApplication::sharedApplication();
    std::vector<std::string> opened;
    EXPECT_FALSE(app.openURL("http://example.com/"));  // no opener yet
    app.setURLOpener([&](const std::string& u) {
        opened.push_back(u);
        return true;
    });
    // Beyond the plain schemes, the table covers an upper-case scheme, which is accepted, and text
    // with no colon, a scheme with nothing after it, an embedded newline and an empty scheme,
    // which are all refused.
    struct Case {
        std::string url;
        bool ok;
    } cases[] = {
        {"http://example.com/a", true},
        {"HTTPS://example.com/", true},
        {"mailto:someone@example.com", true},
        {"file:///tmp/a.pdf", true},
        {"javascript:alert(1)", false},
        {"sms:123", false},
        {"itms-services://x", false},
        {"noscheme", false},
        {"http:", false},
        {"http://a\nb", false},
        {"://x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app.canOpenURL(c.url), c.ok) << c.url;
        EXPECT_EQ(app.openURL(c.url), c.ok) << c.url;
    }
    // Both calls ran for all eleven URLs, so exactly four entries show that canOpenURL does not
    // invoke the opener and that refused URLs never get to it.
    EXPECT_EQ(opened.size(), 4u);
}

TEST_F(Views, RotationPostsAndDrawsTheStatusBarAlongTheNewTop) {
    int changes = 0;
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        this,
        [&](const NSNotification& n) {
            ++changes;
            // The notification carries the orientation being left, hence portrait while the screen
            // turns to landscape.
            EXPECT_EQ(n.userInfo()[UIApplicationStatusBarOrientationUserInfoKey].intValue(),
                      UIInterfaceOrientationPortrait);
        },
        UIApplicationDidChangeStatusBarOrientationNotification, nullptr);
    h.rotate(UIInterfaceOrientationLandscapeLeft);
    EXPECT_EQ(changes, 1);
    // UIKit names the two from opposite sides: an interface in landscape left belongs to a device
    // in landscape right.
    EXPECT_EQ(UIDevice::currentDevice().orientation(), UIDeviceOrientationLandscapeRight);
    // Screen coordinates stay portrait, so the bar becomes a strip 20 wide and 568 high along x 0,
    // and the application frame is the 300 points beside it.
    expectViewRect(UIApplication::sharedApplication().statusBarFrame(), 0, 0, 20, 568);
    expectViewRect(UIScreen::mainScreen()->applicationFrame(), 20, 0, 300, 568);
    h.rotate(UIInterfaceOrientationLandscapeLeft);
    // Turning to the orientation already in force posts nothing.
    EXPECT_EQ(changes, 1);
    NSNotificationCenter::defaultCenter().removeObserver(this);
}

TEST_F(Views, KeyboardNotificationsFollowTextInputsOnlyForAKeyboardOnTheScreen) {
    // The least a view needs to take typing: it agrees to become first responder, says it is a
    // text input, which is what calls for a keyboard, and collects the inserted text.
    struct Field : UIView {
        using UIView::UIView;
        bool canBecomeFirstResponder() const override { return true; }
        bool isTextInput() const override { return true; }
        std::string text;
        void insertText(const std::string& t) override { text += t; }
    };
    const std::vector<std::string> aKeyboard = {UIKeyboardWillShowNotification, UIKeyboardDidShowNotification,
                                                UIKeyboardWillHideNotification, UIKeyboardDidHideNotification};
    // The desktop's keyboard is no part of the screen: typing reaches the field all the
    // same, and nothing is told to make room.
    const struct {
        const char* name;
        bool emulated;
        std::vector<std::string> notifications;
        bool shown;
    } cases[] = {{"soft keyboard", true, aKeyboard, true}, {"desktop keyboard", false, {}, false}};
    auto& app = UIApplication::sharedApplication();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A setting of the shared application, so it is set for each case and switched off again
        // after the loop.
        app.setSoftKeyboardEmulated(c.emulated);
        auto window = h.makeWindow();
        auto field = std::make_shared<Field>(CGRectMake(0, 0, 100, 30));
        window->addSubview(field);
        std::vector<std::string> seen;
        CGRect end{};
        NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
            this,
            [&](const NSNotification& n) {
                seen.push_back(n.name());
                if (n.name() == UIKeyboardWillShowNotification)
                    end = UIKeyboardFrameFromUserInfo(n.userInfo(), UIKeyboardFrameEndUserInfoKey);
            },
            "", nullptr);
        ASSERT_TRUE(field->becomeFirstResponder());
        h.type("abc");
        EXPECT_EQ(field->text, "abc");
        EXPECT_EQ(app.isKeyboardShown(), c.shown);
        // Gives the clock time to pass the keyboard's slide, so that the Did notification is in
        // before the field resigns. The second wait does the same for hiding.
        h.advance(0.3);
        field->resignFirstResponder();
        h.advance(0.3);
        EXPECT_FALSE(app.isKeyboardShown());
        // Needed in every round: the callback refers to seen and end, which die with this
        // iteration, and the next round registers again.
        NSNotificationCenter::defaultCenter().removeObserver(this);
        // The observer can collect other notifications as well, so only names starting with
        // "UIKeyboard" are kept, in the order they arrived.
        std::vector<std::string> keyboard;
        for (auto& s : seen)
            if (s.find("UIKeyboard") == 0) keyboard.push_back(s);
        EXPECT_EQ(keyboard, c.notifications);
        // The keyboard takes the bottom 216 of 568 points, so its top is at 352.
        if (c.shown) expectViewRect(end, 0, 568 - 216, 320, 216);
    }
    app.setSoftKeyboardEmulated(false);
}

TEST_F(Views, MutatingOffTheMainThreadStops) {
    auto v = std::make_shared<UIView>();
    // The macro runs the block in a child process and matches the message against its error
    // output, so the abort does not end the test run. If setAlpha did return, the join would let
    // the block finish and the test would fail for lack of a death.
    EXPECT_DEATH(
        {
            std::thread t([&] { v->setAlpha(0.5); });
            t.join();
        },
        "called off the main thread");
}

}  // namespace

namespace {

TEST_F(Views, LayerLooksInTheCompositor) {
    auto window = h.makeWindow();
    window->setBackgroundColor(UIColor::whiteColor());
    UIApplication::sharedApplication().setStatusBarHidden(true);
    // Rounded and masked: the corner shows the window, the inside the colour.
    auto card = std::make_shared<UIView>(CGRectMake(20, 20, 100, 100));
    card->setBackgroundColor(UIColor::redColor());
    card->layer()->setCornerRadius(20);
    // The child fills the card with square corners, so the radius alone would not be enough:
    // without the mask the child would paint over the corner at (21, 21). That pixel lies about 26
    // points from the arc's centre at (40, 40), outside the radius of 20.
    card->layer()->setMasksToBounds(true);
    auto child = std::make_shared<UIView>(CGRectMake(0, 0, 100, 100));
    child->setBackgroundColor(UIColor::blueColor());
    child->setAlpha(0.5);
    card->addSubview(child);
    window->addSubview(card);
    // A border over its subviews, and a shadow below.
    auto framed = std::make_shared<UIView>(CGRectMake(150, 20, 100, 100));
    framed->setBackgroundColor(UIColor::whiteColor());
    framed->layer()->setBorderWidth(4);
    framed->layer()->setBorderColor(UIColor::greenColor());
    framed->layer()->setShadowOpacity(1);
    // With a blur radius of 0 the shadow is a hard copy 10 points lower. Only its strip from y 120
    // to 130 shows below the view, and (200, 125) samples that.
    framed->layer()->setShadowOffset(CGSizeMake(0, 10));
    framed->layer()->setShadowRadius(0);
    auto inner = std::make_shared<UIView>(CGRectMake(0, 0, 100, 100));
    // Covers the whole frame, so the green found at (151, 70) can only come from a border drawn
    // after the subviews.
    inner->setBackgroundColor(UIColor::blackColor());
    framed->addSubview(inner);
    window->addSubview(framed);
    // Group opacity: two overlapping children of a half-transparent parent do not show
    // through each other.
    auto group = std::make_shared<UIView>(CGRectMake(20, 200, 100, 50));
    group->setAlpha(0.5);
    // On screen the parts span x 20 to 70 and 45 to 95. Drawn as one group, black at half strength
    // over white gives 128 in the overlap too; blending each part by itself would give about 64
    // there.
    for (CGFloat x : {0.0, 25.0}) {
        auto part = std::make_shared<UIView>(CGRectMake(x, 0, 50, 50));
        part->setBackgroundColor(UIColor::blackColor());
        group->addSubview(part);
    }
    window->addSubview(group);
    // A pattern background tiles from the view's origin.
    UIGraphicsBeginImageContextWithOptions(CGSizeMake(2, 1), false, 1);
    // Paints only the left of the two pixels; the right one stays clear and lets the window's
    // white through.
    CGContextSetFillColorWithColor(UIGraphicsGetCurrentContext(), UIColor::blackColor());
    CGContextFillRect(UIGraphicsGetCurrentContext(), CGRectMake(0, 0, 1, 1));
    auto stripes = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    // The odd x matters. Tiling from the view's origin puts black at 151 and white at 152, while
    // tiling from the screen's origin would put black on the even columns.
    auto patterned = std::make_shared<UIView>(CGRectMake(151, 300, 10, 10));
    patterned->setBackgroundColor(UIColor::colorWithPatternImage(stripes));
    window->addSubview(patterned);

    Snapshot s = h.snapshot();
    // Pixel values hold alpha in the top byte, so 0xff000000 is opaque black.
    EXPECT_EQ(s.pixelAtPoint(CGPointMake(21, 21)), 0xffffffffu);  // masked corner
    EXPECT_NEAR(s.redAt(CGPointMake(70, 70)), 128, 3);            // half blue over red
    EXPECT_NEAR(s.blueAt(CGPointMake(70, 70)), 128, 3);
    EXPECT_EQ(s.pixelAtPoint(CGPointMake(151, 70)), 0xff00ff00u);  // border above the child
    EXPECT_EQ(s.pixelAtPoint(CGPointMake(200, 70)), 0xff000000u);
    EXPECT_EQ(s.pixelAtPoint(CGPointMake(200, 125)), 0xff000000u);  // shadow below
    EXPECT_NEAR(s.redAt(CGPointMake(60, 225)), 128, 3);             // the overlap is no darker ...
    EXPECT_NEAR(s.redAt(CGPointMake(30, 225)), 128, 3);             // ... than a single layer
    EXPECT_EQ(s.pixelAtPoint(CGPointMake(151, 305)), 0xff000000u);
    EXPECT_EQ(s.pixelAtPoint(CGPointMake(152, 305)), 0xffffffffu);
}

TEST_F(Views, ExternalScreensComeAndGo) {
    std::vector<std::string> seen;
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        this, [&](const NSNotification& n) { seen.push_back(n.name()); }, "", nullptr);
    auto tv = UIScreen::connectExternalScreen(CGSizeMake(1280, 720), 1);
    ASSERT_EQ(UIScreen::screens().size(), 2u);
    // The main screen keeps its place at the front after another one connects.
    EXPECT_EQ(UIScreen::screens().front(), UIScreen::mainScreen());
    auto w = std::make_shared<UIWindow>(tv->bounds());
    // Until this call the window has only the size of the new screen; this is what puts it there.
    w->setScreen(tv);
    w->setHidden(false);
    EXPECT_EQ(tv->windows().size(), 1u);
    EXPECT_TRUE(UIScreen::mainScreen()->windows().empty());
    // 1280 points at scale 1 make 1280 pixels.
    EXPECT_EQ(h.snapshot(tv).width(), 1280);
    UIScreen::disconnectExternalScreen(tv);
    EXPECT_EQ(UIScreen::screens().size(), 1u);
    // The test still owns the window, so it outlives its screen and must not keep pointing at it.
    EXPECT_EQ(w->screen(), nullptr);
    NSNotificationCenter::defaultCenter().removeObserver(this);
    // Looks for the names instead of comparing the whole list, because other notifications may
    // have been collected too.
    EXPECT_NE(std::find(seen.begin(), seen.end(), UIScreenDidConnectNotification), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), UIScreenDidDisconnectNotification), seen.end());
}

}  // namespace
