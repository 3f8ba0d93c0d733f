// The queued alert view offscreen on the virtual clock: its queue and delegate order, its
// presses, its dialog layout with fixed-advance metrics, its drawing over the backdrop,
// and one comparison with the window host's screenshot under Xvfb.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "alert_scene.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "ui_test_support.h"
#include "uikit/UIApplication.h"
#include "uikit_testing/UITestHarness.h"
#include "uikit_testing/XvfbServer.h"

namespace {

// Longer than any transition (0.15 s in, 0.25 s out, 0.3 s for the backdrop).
constexpr double kSettled = 0.5;

struct Recorder : QXAlertViewDelegate {
    std::string name;
    std::vector<std::string>* log;
    Recorder(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
    void alertView_clickedButtonAtIndex(QXAlertView*, int i) override { add("clicked", i); }
    void willPresentAlertView(QXAlertView*) override { log->push_back(name + " willPresent"); }
    void didPresentAlertView(QXAlertView*) override { log->push_back(name + " didPresent"); }
    void alertView_willDismissWithButtonIndex(QXAlertView*, int i) override { add("willDismiss", i); }
    void alertView_didDismissWithButtonIndex(QXAlertView*, int i) override { add("didDismiss", i); }
    void add(const char* what, int i) { log->push_back(name + " " + what + " " + std::to_string(i)); }
};

UITestHarness::Options Phone() {
    UITestHarness::Options o;
    o.idiom = UIUserInterfaceIdiomPhone;
    o.screenSize = {320, 568};
    o.statusBarHidden = true;
    return o;
}

class AlertTest : public ::testing::Test {
protected:
    void SetUp() override { window_ = h_.makeWindow(); }
    void TearDown() override { QXAlertView::resetClassStateForTesting(); }

    QXAlertViewPtr Make(const std::string& name, std::vector<std::string> others = {"OK"}) {
        auto d = std::make_shared<Recorder>(name, &log_);
        delegates_.push_back(d);
        return QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
            name, std::nullopt, d, std::string("Cancel"), others);
    }
    std::vector<std::string> Take() { return std::exchange(log_, {}); }
    bool BackgroundShown() const {
        auto w = QXAlertView::backgroundWindow();
        if (!w || w->isHidden()) return false;
        for (auto& v : UIApplication::sharedApplication().windows())
            if (v == w) return true;
        return false;
    }

    ui_test::BundleResources resources_;
    UITestHarness h_{Phone()};
    UIWindowPtr window_;
    std::vector<std::string> log_;
    std::vector<std::shared_ptr<Recorder>> delegates_;
};

TEST_F(AlertTest, NewerAlertsPushOlderOnesAsideAndTheyComeBackInReverseOrder) {
    auto a = Make("A"), b = Make("B"), c = Make("C");
    a->show();
    EXPECT_EQ(Take(), (std::vector<std::string>{"A willPresent"}));
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(Take(), (std::vector<std::string>{"A didPresent"}));
    b->show();
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(Take(), (std::vector<std::string>{"A willDismiss -1", "A didDismiss -1", "B willPresent", "B didPresent"}));
    c->show();
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(Take(), (std::vector<std::string>{"B willDismiss -1", "B didDismiss -1", "C willPresent", "C didPresent"}));
    EXPECT_EQ(QXAlertView::sharedQueue(), (std::vector<QXAlertViewPtr>{a, b, c}));
    EXPECT_TRUE(c->isVisible());
    EXPECT_FALSE(a->isVisible() || b->isVisible());
    // Only the visible alert has a window and a dialog.
    EXPECT_EQ(h_.viewsOfClass<QXAlertContainerView>().size(), 1u);
    EXPECT_FALSE(a->alertWindow() || b->alertWindow());

    // Closing C by its "OK" button (index 1) brings back B, then B's brings back A.
    h_.tap(c->buttons().at(1));
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(Take(), (std::vector<std::string>{"C clicked 1", "C willDismiss 1", "C didDismiss 1", "B willPresent",
                                                "B didPresent"}));
    EXPECT_TRUE(BackgroundShown());
    h_.tap(b->buttons().at(0));
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(Take(), (std::vector<std::string>{"B clicked 0", "B willDismiss 0", "B didDismiss 0", "A willPresent",
                                                "A didPresent"}));
    EXPECT_TRUE(BackgroundShown());
    EXPECT_EQ(QXAlertView::sharedQueue(), (std::vector<QXAlertViewPtr>{a}));

    // The backdrop stays until A, the last one, closes; then it fades away with it.
    h_.tap(a->buttons().at(1));
    EXPECT_TRUE(BackgroundShown());
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(Take(), (std::vector<std::string>{"A clicked 1", "A willDismiss 1", "A didDismiss 1"}));
    EXPECT_FALSE(BackgroundShown());
    EXPECT_TRUE(QXAlertView::sharedQueue().empty());
    EXPECT_FALSE(QXAlertView::currentAlertView());
    EXPECT_TRUE(h_.viewsOfClass<QXAlertContainerView>().empty());
    // The key window is the application's own again.
    EXPECT_EQ(UIApplication::sharedApplication().keyWindow(), window_);
}

TEST_F(AlertTest, TwoShowsInOneTurnQueueTheSecondUntilTheFirstHasComeIn) {
    auto a = Make("A"), b = Make("B");
    a->show();
    b->show();
    EXPECT_EQ(Take(), (std::vector<std::string>{"A willPresent"}));
    EXPECT_FALSE(b->isVisible());
    EXPECT_EQ(QXAlertView::sharedQueue(), (std::vector<QXAlertViewPtr>{a, b}));
    // A's transition (0.15 s) ends first; only then A yields and B comes in.
    ASSERT_TRUE(h_.advance(0.1));
    EXPECT_TRUE(Take().empty());
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(Take(), (std::vector<std::string>{"A didPresent", "A willDismiss -1", "A didDismiss -1",
                                                "B willPresent", "B didPresent"}));
    EXPECT_TRUE(b->isVisible());
}

TEST_F(AlertTest, PressesReportTheirIndexAndRunTheItemActionFirst) {
    // Cancel title first (index 0), then the others from index 1, all of the default look.
    auto a = Make("A", {"One", "Two"});
    std::vector<std::string> order;
    a->addButtonWithTitle_type_handler("Three", QXAlertButtonTypeDestructive,
                                       [&](QXAlertView*) { log_.push_back("A action"); });
    EXPECT_EQ(a->buttonTitleAtIndex(0), "Cancel");
    EXPECT_EQ(a->buttonTitleAtIndex(2), "Two");
    EXPECT_EQ(a->buttonTitleAtIndex(4), std::nullopt);
    a->show();
    ASSERT_TRUE(h_.advance(kSettled));
    ASSERT_EQ(a->buttons().size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a->items()[static_cast<size_t>(i)]->type, QXAlertButtonTypeDefault);
    Take();
    h_.tap(a->buttons().at(3));
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(Take(), (std::vector<std::string>{"A action", "A clicked 3", "A willDismiss 3", "A didDismiss 3"}));

    auto b = Make("B", {"One", "Two"});
    b->show();
    ASSERT_TRUE(h_.advance(kSettled));
    Take();
    h_.tap(b->buttons().at(2));
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(Take(), (std::vector<std::string>{"B clicked 2", "B willDismiss 2", "B didDismiss 2"}));
}

TEST_F(AlertTest, PressesDuringATransitionAreDropped) {
    auto a = Make("A");
    a->show();
    // Still coming in: the press is ignored.
    auto button = a->buttons().at(1);
    h_.tap(button);
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(Take(), (std::vector<std::string>{"A willPresent", "A didPresent"}));
    // Going out (fading): a second press reaches nothing.
    h_.tap(button);
    h_.tap(a->buttons().empty() ? button : a->buttons().at(0));
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(Take(), (std::vector<std::string>{"A clicked 1", "A willDismiss 1", "A didDismiss 1"}));
}

TEST_F(AlertTest, DismissingAWaitingAlertTakesItOutSilently) {
    auto a = Make("A"), b = Make("B");
    a->show();
    ASSERT_TRUE(h_.advance(kSettled));
    b->show();
    ASSERT_TRUE(h_.advance(kSettled));
    Take();
    a->dismissWithClickedButtonIndex_animated(0, true);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(QXAlertView::sharedQueue(), (std::vector<QXAlertViewPtr>{b}));
    EXPECT_TRUE(b->isVisible());
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_TRUE(BackgroundShown());
    EXPECT_TRUE(Take().empty());
}

TEST_F(AlertTest, AnUnanimatedDismissReportsBeforeItReturnsAndDropsTheBackdropAtOnce) {
    auto a = Make("A");
    a->show();
    ASSERT_TRUE(h_.advance(kSettled));
    Take();
    a->dismissWithClickedButtonIndex_animated(0, false);
    EXPECT_EQ(Take(), (std::vector<std::string>{"A willDismiss 0", "A didDismiss 0"}));
    EXPECT_FALSE(a->isVisible());
    EXPECT_FALSE(a->alertWindow());
    EXPECT_TRUE(QXAlertView::sharedQueue().empty());
    // The backdrop's fade-out has begun; it is gone when it ends.
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_FALSE(BackgroundShown());
    // Shown again, the alert is built anew.
    a->show();
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(Take(), (std::vector<std::string>{"A willPresent", "A didPresent"}));
    EXPECT_EQ(a->buttons().size(), 2u);
    EXPECT_TRUE(BackgroundShown());
}

// An answer that comes while the alert is still coming in (a progress alert closed by a
// quick result, the result shown at once): the alert comes in whole, then goes, once, and
// the newer alert follows alone and takes presses.
TEST_F(AlertTest, AnAnimatedDismissWhileComingInWaitsUntilTheAlertHasComeIn) {
    auto a = Make("A"), b = Make("B");
    a->show();
    a->dismissWithClickedButtonIndex_animated(0, true);
    b->show();
    EXPECT_EQ(Take(), (std::vector<std::string>{"A willPresent"}));
    EXPECT_TRUE(a->isVisible());
    ASSERT_TRUE(h_.advance(0.1));
    EXPECT_TRUE(Take().empty()) << "the alert went before it had come in";
    ASSERT_TRUE(h_.advance(2 * kSettled));
    EXPECT_EQ(Take(), (std::vector<std::string>{"A didPresent", "A willDismiss 0", "A didDismiss 0", "B willPresent",
                                                "B didPresent"}));
    EXPECT_FALSE(a->isVisible());
    EXPECT_TRUE(b->isVisible());
    EXPECT_EQ(QXAlertView::sharedQueue(), (std::vector<QXAlertViewPtr>{b}));
    EXPECT_EQ(QXAlertView::currentAlertView(), b);
    EXPECT_FALSE(QXAlertView::isAnimating());
    h_.tap(b->buttons().at(1));
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(Take(), (std::vector<std::string>{"B clicked 1", "B willDismiss 1", "B didDismiss 1"}));
    EXPECT_TRUE(QXAlertView::sharedQueue().empty());
    EXPECT_FALSE(BackgroundShown());
}

// Closed at once while it comes in, the alert is gone for good: the end of its transition
// neither reports it presented nor cuts short the next alert's transition.
TEST_F(AlertTest, AnUnanimatedDismissWhileComingInLeavesTheNextAlertsTransitionAlone) {
    auto a = Make("A"), b = Make("B");
    a->show();
    a->dismissWithClickedButtonIndex_animated(0, false);
    EXPECT_EQ(Take(), (std::vector<std::string>{"A willPresent", "A willDismiss 0", "A didDismiss 0"}));
    ASSERT_TRUE(h_.advance(0.05));
    b->show();
    EXPECT_EQ(Take(), (std::vector<std::string>{"B willPresent"}));
    // A's transition would have ended here; B's goes on.
    ASSERT_TRUE(h_.advance(0.12));
    EXPECT_TRUE(Take().empty());
    EXPECT_TRUE(QXAlertView::isAnimating()) << "B's transition was cut short";
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(Take(), (std::vector<std::string>{"B didPresent"}));
    EXPECT_FALSE(a->isVisible());
    EXPECT_EQ(QXAlertView::sharedQueue(), (std::vector<QXAlertViewPtr>{b}));
}

TEST_F(AlertTest, ButtonsAddedWhileShownAppearOnTheNextShow) {
    auto a = Make("A");
    a->show();
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(a->addButtonWithTitle("Later"), 2);
    EXPECT_EQ(a->buttons().size(), 2u);
    a->dismissWithClickedButtonIndex_animated(0, false);
    a->show();
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(a->buttons().size(), 3u);
}

TEST_F(AlertTest, AnAlertShownWhileTheBackdropFadesOutKeepsIt) {
    auto a = Make("A"), b = Make("B");
    a->show();
    ASSERT_TRUE(h_.advance(kSettled));
    a->dismissWithClickedButtonIndex_animated(0, false);
    auto backdrop = QXAlertView::backgroundWindow();
    ASSERT_TRUE(backdrop);
    ASSERT_TRUE(h_.advance(0.1));  // a third into the fade-out
    b->show();
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_TRUE(b->isVisible());
    EXPECT_EQ(QXAlertView::backgroundWindow(), backdrop);
    EXPECT_TRUE(BackgroundShown());
    EXPECT_DOUBLE_EQ(backdrop->alpha(), 1);
}

TEST_F(AlertTest, PassCodeAlertsStandAboveTheQueueAndTakeTheirBackdropAlong) {
    auto a = Make("A"), b = Make("B");
    a->show();
    ASSERT_TRUE(h_.advance(kSettled));
    b->show();
    ASSERT_TRUE(h_.advance(kSettled));
    Take();
    auto p = Make("P");
    p->alertViewWindowLevel = 1;
    p->show();
    ASSERT_TRUE(h_.advance(kSettled));
    // Not queued, nothing pushed aside, above the ordinary alert and its backdrop.
    EXPECT_EQ(Take(), (std::vector<std::string>{"P willPresent", "P didPresent"}));
    EXPECT_EQ(QXAlertView::sharedQueue(), (std::vector<QXAlertViewPtr>{a, b}));
    EXPECT_TRUE(b->isVisible());
    EXPECT_EQ(QXAlertView::currentAlertView(), b);
    EXPECT_EQ(p->alertWindow()->windowLevel(), 2004);
    ASSERT_TRUE(QXAlertView::passCodeBackgroundWindow());
    EXPECT_EQ(QXAlertView::passCodeBackgroundWindow()->windowLevel(), 2003);
    // Closed while two ordinary alerts wait, it leaves no backdrop of its kind behind.
    h_.tap(p->buttons().at(0));
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(Take(), (std::vector<std::string>{"P clicked 0", "P willDismiss 0", "P didDismiss 0"}));
    EXPECT_FALSE(QXAlertView::passCodeBackgroundWindow());
    EXPECT_TRUE(b->isVisible());
    EXPECT_TRUE(BackgroundShown());
}

TEST_F(AlertTest, EditingTheTextFieldLiftsTheAlertOnAPhone) {
    auto a = Make("A");
    a->alertViewStyle = 1;
    a->show();
    ASSERT_TRUE(h_.advance(kSettled));
    auto field = a->textFieldAtIndex(0);
    ASSERT_TRUE(field);
    EXPECT_EQ(field->superview(), a->containerView());
    CGPoint centre = a->center();
    a->textFieldDidBeginEditing(field.get());
    EXPECT_DOUBLE_EQ(a->center().y, centre.y - 60);
    EXPECT_DOUBLE_EQ(a->center().x, centre.x);
    EXPECT_TRUE(a->textFieldShouldReturn(field.get()));
    EXPECT_DOUBLE_EQ(a->center().y, centre.y);
    EXPECT_FALSE(a->isHidden());
}

// ---------------------------------------------------------------------------------------
// Layout with fixed-advance metrics: every character half its font size wide, lines 1.25
// times the size high (a 20-point title is 25 high, a 16-point message line 20).

class AlertLayoutTest : public AlertTest {
protected:
    void SetUp() override {
        AlertTest::SetUp();
        TextMetrics_Install(TextMetrics_Fixed(0.5, 1.25));
    }
};

TEST_F(AlertLayoutTest, PreferredHeights) {
    struct Case {
        const char* what;
        std::optional<std::string> title, message;
        std::vector<int> types;  // one per button
        int style;
        CGFloat height;
    };
    std::string eleven = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11";
    const Case cases[] = {
        {"nothing at all", std::nullopt, std::nullopt, {}, 0, 125},
        {"a title and one button: 12 + 25 + 10 + 44 + 10 = 101", "Title", std::nullopt, {0}, 0, 125},
        {"title, short message, two buttons", "Title", "Short", {0, 0}, 0, 12 + 25 + 10 + 60 + 10 + 44 + 10},
        {"three buttons, the last a cancel one", "Title", std::nullopt, {0, 0, 2}, 0, 12 + 25 + 10 + 152 + 5 + 10},
        {"three buttons, the last a default one", "Title", std::nullopt, {0, 2, 0}, 0, 12 + 25 + 10 + 152 + 10},
        {"four buttons", "Title", std::nullopt, {0, 0, 0, 1}, 0, 12 + 25 + 10 + 206 + 10},
        {"a message cut at ten lines", std::nullopt, eleven, {}, 0, 12 + 200 + 10},
        {"with a text field", "Title", std::nullopt, {0}, 1, 101 + 31},
        {"message only", std::nullopt, "Short", {0}, 0, 12 + 60 + 10 + 44 + 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = QXAlertView::initWithTitle_andMessage(c.title, c.message);
        for (int t : c.types) a->addButtonWithTitle_type_handler("B", t, nullptr);
        a->alertViewStyle = c.style;
        a->show();
        ASSERT_TRUE(h_.advance(kSettled));
        EXPECT_DOUBLE_EQ(a->preferredHeight(), c.height);
        ASSERT_TRUE(a->containerView());
        EXPECT_DOUBLE_EQ(a->containerView()->frame().size.height, c.height);
        a->dismissWithClickedButtonIndex_animated(0, false);
    }
}

TEST_F(AlertLayoutTest, ThreeButtonsStackAndTheCancelOneStandsLower) {
    auto scene = ui_test::AlertScene_Show();
    ASSERT_TRUE(h_.advance(kSettled));
    auto a = scene.alert;
    // 12 + 25 + 10 + 60 + 10 + 152 + 5 + 10 = 284 high, centred on the 568-point screen.
    auto body = a->containerView();
    ASSERT_TRUE(body);
    EXPECT_TRUE(CGRectEqualToRect(body->frame(), CGRectMake(10, 142, 300, 284)));
    EXPECT_TRUE(CGRectEqualToRect(a->titleLabel()->frame(), CGRectMake(10, 12, 280, 25)));
    EXPECT_TRUE(CGRectEqualToRect(a->messageLabel()->frame(), CGRectMake(10, 47, 280, 60)));
    ASSERT_EQ(a->buttons().size(), 3u);
    EXPECT_TRUE(CGRectEqualToRect(a->buttons()[0]->frame(), CGRectMake(10, 117, 280, 44)));
    EXPECT_TRUE(CGRectEqualToRect(a->buttons()[1]->frame(), CGRectMake(10, 171, 280, 44)));
    EXPECT_TRUE(CGRectEqualToRect(a->buttons()[2]->frame(), CGRectMake(10, 230, 280, 44)));
    // Each title has its whole width (9 points a character at 18 points), centred.
    for (auto& b : a->buttons()) {
        CGFloat width = 9 * static_cast<CGFloat>(b->titleForState(UIControlStateNormal).size());
        b->layoutIfNeeded();
        EXPECT_DOUBLE_EQ(b->titleLabel()->frame().size.width, width) << b->titleForState(UIControlStateNormal);
        EXPECT_DOUBLE_EQ(CGRectGetMidX(b->titleLabel()->frame()), 140);
    }
    // The same buttons as the harness finds them on screen.
    auto remove = h_.button("Remove");
    ASSERT_TRUE(remove);
    CGPoint at = h_.screenCenterOf(remove);
    EXPECT_DOUBLE_EQ(at.x, 160);
    EXPECT_DOUBLE_EQ(at.y, 142 + 171 + 22);
}

TEST_F(AlertLayoutTest, TwoButtonsStandSideBySideAndLongTitlesShrink) {
    // 24 characters at 18 points are 216 wide: above 207, so 9 points; 10 are 90: kept.
    auto a = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        std::string("T"), std::nullopt, {}, std::string("abcdefghijklmnopqrstuvwx"), {"abcdefghij"});
    a->show();
    ASSERT_TRUE(h_.advance(kSettled));
    ASSERT_EQ(a->buttons().size(), 2u);
    EXPECT_TRUE(CGRectEqualToRect(a->buttons()[0]->frame(), CGRectMake(10, 47, 135, 44)));
    EXPECT_TRUE(CGRectEqualToRect(a->buttons()[1]->frame(), CGRectMake(155, 47, 135, 44)));
    EXPECT_DOUBLE_EQ(a->buttons()[0]->titleLabel()->font()->pointSize(), 9);
    EXPECT_DOUBLE_EQ(a->buttons()[1]->titleLabel()->font()->pointSize(), 18);
}

TEST_F(AlertLayoutTest, TheDialogSitsOverTheRadialBackdrop) {
    auto scene = ui_test::AlertScene_Show();
    ASSERT_TRUE(h_.advance(kSettled));
    auto backdrop = QXAlertView::backgroundWindow();
    ASSERT_TRUE(backdrop);
    EXPECT_EQ(backdrop->windowLevel(), 1998);
    EXPECT_EQ(scene.alert->alertWindow()->windowLevel(), 1999);
    // The backdrop alone: black at 0.75 alpha at the corners (beyond its 320-point
    // radius), clear at the centre, in between half way out.
    Snapshot dim = h_.snapshotOfView(backdrop);
    for (CGPoint p : {CGPointMake(0, 0), CGPointMake(319, 0), CGPointMake(0, 567), CGPointMake(319, 567)}) {
        EXPECT_NEAR(dim.alphaAtPoint(p), 0.75, 0.02) << p.x << "," << p.y;
        EXPECT_LE(dim.redAt(p), 2);
    }
    EXPECT_NEAR(dim.alphaAtPoint(CGPointMake(160, 284)), 0, 0.02);
    EXPECT_NEAR(dim.alphaAtPoint(CGPointMake(160, 124)), 0.375, 0.02);  // 160 of 320 out
    // On screen: the white window dimmed to a quarter at the corners; the dialog art and
    // the three button backgrounds where the layout put them.
    Snapshot screen = h_.snapshot();
    EXPECT_NEAR(screen.redAt(CGPointMake(2, 2)), 64, 3);
    // The button backgrounds' left caps are drawn as painted (their opaque inside, away
    // from the rounded corner that shows what lies under the button).
    auto capMatches = [&](const char* name, CGFloat top, std::string* where) {
        Snapshot art = ui_test::SourceArt(name, 1);
        if (art.isNull()) return (*where = std::string("no art ") + name), false;
        for (int y = 8; y < 22; ++y)
            for (int x = 3; x < 10; ++x) {
                uint32_t want = art.pixel(x, y), got = screen.pixel(20 + x, static_cast<int>(top) + y);
                if ((want >> 24) != 0xff) continue;
                for (int shift : {16, 8, 0}) {
                    int d = static_cast<int>((want >> shift) & 0xff) - static_cast<int>((got >> shift) & 0xff);
                    if (d > 2 || d < -2) {
                        char text[120];
                        std::snprintf(text, sizeof text, "%s (%d, %d): art %08x, screen %08x", name, x, y, want, got);
                        *where = text;
                        return false;
                    }
                }
            }
        return true;
    };
    std::string where;
    EXPECT_TRUE(capMatches("QXAlertView.bundle/button-default", 142 + 117, &where)) << where;
    EXPECT_TRUE(capMatches("QXAlertView.bundle/button-destructive", 142 + 171, &where)) << where;
    EXPECT_TRUE(capMatches("QXAlertView.bundle/button-cancel", 142 + 230, &where)) << where;
    // The destructive button reads red at its middle, the others grey.
    CGPoint mid = CGPointMake(60, 142 + 171 + 22);
    EXPECT_GT(screen.redAt(mid), screen.blueAt(mid) + 60);
    CGPoint keep = CGPointMake(60, 142 + 117 + 5);
    EXPECT_NEAR(screen.redAt(keep), screen.blueAt(keep), 20);
}

TEST_F(AlertLayoutTest, NoSeamShowsWhereTheDialogSlicesMeetAtAFractionalPosition) {
    window_->setBackgroundColor(UIColor::whiteColor());  // what a seam would let through
    // Message fonts whose three lines make the dialog's height, and so its place, fractional.
    for (CGFloat size : {14.0, 15.0, 15.5, 17.0, 18.5}) {
        SCOPED_TRACE(size);
        auto a = QXAlertView::initWithTitle_andMessage(std::string("Title"), std::string("Short"));
        a->setMessageFont(UIFont::systemFontOfSize(size));
        a->addButtonWithTitle("OK");
        a->show();
        ASSERT_TRUE(h_.advance(kSettled));
        CGRect body = a->containerView()->frame();
        EXPECT_NE(body.origin.y, std::floor(body.origin.y));
        Snapshot screen = h_.snapshot();
        // Down the body's left side (clear of the buttons), every row continues its
        // neighbours; a seam would show the bright backdrop through one row.
        CGFloat x = body.origin.x + 4;
        for (CGFloat cap : {16.0, body.size.height - 16}) {
            for (int dy = -2; dy <= 2; ++dy) {
                CGFloat y = std::floor(body.origin.y + cap) + dy;
                int above = screen.redAt(CGPointMake(x, y - 3)), here = screen.redAt(CGPointMake(x, y)),
                    below = screen.redAt(CGPointMake(x, y + 3));
                EXPECT_LE(std::abs(here - (above + below) / 2), 6) << "row " << y;
            }
        }
        a->dismissWithClickedButtonIndex_animated(0, false);
        ASSERT_TRUE(h_.advance(kSettled));
    }
}

// The window host's own screenshot of the same alert on a real X server matches the
// offscreen snapshot.
TEST(AlertHostXvfb, TheHostScreenshotMatchesTheOffscreenSnapshot) {
    if (!XvfbServer_OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (tools/install-deps installs it)";
    zqe_test::TempDir dir("alert_xvfb");
    std::string expected = dir.path() + "/offscreen.png", actual = dir.path() + "/window.png";
    {
        ui_test::BundleResources resources;
        UITestHarness h(Phone());
        auto scene = ui_test::AlertScene_Show();
        ASSERT_TRUE(h.advance(1.0));
        ASSERT_TRUE(h.snapshot().writePNG(expected));
        QXAlertView::resetClassStateForTesting();
    }
    std::string why;
    EXPECT_TRUE(XvfbServer_WindowMatchesSnapshot({APP_UI_ALERT_PROBE, "--idiom=phone", "--screen=568",
                                                   "--orientation=portrait", "--screenshot=" + actual, "--after=1"},
                                                  {}, actual, expected, &why))
        << why;
}

}  // namespace
