// Text fields and text views: delegate checks in UTF-16, paste, input-method commits,
// return, the keyboard notifications.
#include <gtest/gtest.h>

#include <tuple>

#include "foundation/NSNotificationCenter.h"
#include "uikit_testing/UITestHarness.h"

namespace {

// Refuses changes that would make the text longer than 320 UTF-16 units.
struct Limit : UITextFieldDelegate {
    std::vector<std::string> replacements;
    int returns = 0, began = 0, ended = 0;
    bool textField_shouldChangeCharactersInRange_replacementString(UITextField* f, NSRange r,
                                                                   const std::string& s) override {
        replacements.push_back(s);
        NSUInteger now = NSString::length(f->text());
        return now - r.length + NSString::length(s) <= 320;
    }
    bool textFieldShouldReturn(UITextField* f) override {
        ++returns;
        f->resignFirstResponder();
        return true;
    }
    void textFieldDidBeginEditing(UITextField*) override { ++began; }
    void textFieldDidEndEditing(UITextField*) override { ++ended; }
};

class Text : public ::testing::Test {
protected:
    void SetUp() override {
        field->setDelegate(limit);
        field->setBorderStyle(UITextBorderStyleRoundedRect);
        window->addSubview(field);
    }
    // Also when an assertion ended the test early: a keyboard observer left registered
    // would reach the test's gone locals at the next notice.
    void TearDown() override {
        NSNotificationCenter::defaultCenter().removeObserver(this);
        UIApplication::sharedApplication().setSoftKeyboardEmulated(false);
        UIPasteboard::generalPasteboard().setString("");
    }
    UITestHarness h{UIUserInterfaceIdiomPhone, {320, 568}, 1};
    UIWindowPtr window = h.makeWindow();
    UITextFieldPtr field = std::make_shared<UITextField>(CGRectMake(10, 100, 300, 31));
    std::shared_ptr<Limit> limit = std::make_shared<Limit>();
};

TEST_F(Text, PasteOf321UTF16UnitsIsRefusedAnd320Accepted) {
    h.tap(field);
    ASSERT_TRUE(field->isFirstResponder());
    // 160 characters outside the basic plane are 320 UTF-16 units; one more letter is 321.
    std::string emoji;
    for (int i = 0; i < 160; ++i) emoji += "\U0001F600";
    UIPasteboard::generalPasteboard().setString(emoji + "a");
    field->paste();
    EXPECT_EQ(field->text(), "");
    UIPasteboard::generalPasteboard().setString(emoji);
    field->paste();
    EXPECT_EQ(field->text(), emoji);
    EXPECT_EQ(field->selectedRange(), NSMakeRange(320, 0));
    // Full: a typed letter is refused; a delete removes a whole pair.
    h.type("b");
    EXPECT_EQ(field->text(), emoji);
    h.deleteBackward();
    EXPECT_EQ(NSString::length(field->text()), 318u);
    h.type("xy");
    EXPECT_EQ(NSString::length(field->text()), 320u);
}

TEST_F(Text, InputMethodCommitReachesTheDelegateAndReturnEndsEditing) {
    int changed = 0;
    field->addAction_forControlEvents([&](UIControl*, UIEvent*) { ++changed; }, UIControlEventEditingChanged);
    ASSERT_TRUE(field->becomeFirstResponder());
    EXPECT_EQ(limit->began, 1);
    auto& app = UIApplication::sharedApplication();
    app.sendMarkedText("ni");
    EXPECT_EQ(field->markedText(), "ni");
    EXPECT_EQ(field->text(), "");
    app.sendText("\u4F60");  // the composition's commit
    EXPECT_EQ(limit->replacements.back(), "\u4F60");
    EXPECT_EQ(field->text(), "\u4F60");
    EXPECT_EQ(field->markedText(), "");
    EXPECT_EQ(changed, 1);
    // A range replaced in the middle, in UTF-16 units.
    field->setText("abcd");
    field->setSelectedRange(NSMakeRange(1, 2));
    h.type("X");
    EXPECT_EQ(field->text(), "aXd");
    h.type("\n");
    EXPECT_EQ(limit->returns, 1);
    EXPECT_EQ(field->text(), "aXd");
    EXPECT_FALSE(field->isFirstResponder());
    EXPECT_EQ(limit->ended, 1);
}

TEST_F(Text, SoftKeyboardWillShowAndWillHideCarryItsFrame) {
    auto& app = UIApplication::sharedApplication();
    app.setSoftKeyboardEmulated(true);
    std::vector<std::pair<std::string, CGRect>> seen;
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        this,
        [&](const NSNotification& n) {
            seen.push_back({n.name(), UIKeyboardFrameFromUserInfo(n.userInfo(), UIKeyboardFrameEndUserInfoKey)});
        },
        UIKeyboardWillShowNotification, nullptr);
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        this,
        [&](const NSNotification& n) {
            seen.push_back({n.name(), UIKeyboardFrameFromUserInfo(n.userInfo(), UIKeyboardFrameEndUserInfoKey)});
        },
        UIKeyboardWillHideNotification, nullptr);
    ASSERT_TRUE(field->becomeFirstResponder());
    h.advance(0.5);
    field->resignFirstResponder();
    h.advance(0.5);
    NSNotificationCenter::defaultCenter().removeObserver(this);
    app.setSoftKeyboardEmulated(false);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, UIKeyboardWillShowNotification);
    EXPECT_EQ(seen[0].second, CGRectMake(0, 568 - 216, 320, 216));
    EXPECT_EQ(seen[1].first, UIKeyboardWillHideNotification);
    EXPECT_EQ(seen[1].second.size.height, 216);
}

// The interface turns while a field is edited: the keyboard goes along the old bottom edge
// and comes back along the new one with the turned keyboard's height, and the field keeps
// the focus; turned back, the upright keyboard again.
TEST_F(Text, ATurnWithTheKeyboardUpHidesItAndShowsItAgainInTheNewOrientation) {
    auto& app = UIApplication::sharedApplication();
    app.setSoftKeyboardEmulated(true);
    auto root = std::make_shared<UIViewController>();
    window->setRootViewController(root);
    field->removeFromSuperview();
    root->view()->addSubview(field);
    std::vector<std::tuple<std::string, CGRect, CGRect>> seen;  // name, begin and end frames
    for (const std::string& name : {UIKeyboardWillShowNotification, UIKeyboardWillHideNotification})
        NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
            this,
            [&](const NSNotification& n) {
                seen.push_back({n.name(), UIKeyboardFrameFromUserInfo(n.userInfo(), UIKeyboardFrameBeginUserInfoKey),
                                UIKeyboardFrameFromUserInfo(n.userInfo(), UIKeyboardFrameEndUserInfoKey)});
            },
            name, nullptr);
    h.tap(field);
    ASSERT_TRUE(field->isFirstResponder());
    h.advance(0.5);
    ASSERT_EQ(seen.size(), 1u);
    seen.clear();

    // In the screen's own (upright) points: the home button on the right puts the person's
    // bottom edge along the screen's left.
    h.rotate(UIInterfaceOrientationLandscapeRight);
    h.advance(1);
    EXPECT_TRUE(field->isFirstResponder());
    EXPECT_TRUE(app.isKeyboardShown());
    EXPECT_EQ(app.softKeyboardHeight(), 162);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(std::get<0>(seen[0]), UIKeyboardWillHideNotification);
    EXPECT_EQ(std::get<1>(seen[0]), CGRectMake(0, 568 - 216, 320, 216)) << "it goes from where it stood";
    EXPECT_EQ(std::get<0>(seen[1]), UIKeyboardWillShowNotification);
    EXPECT_EQ(std::get<2>(seen[1]), CGRectMake(0, 0, 162, 568)) << "it comes along the turned bottom edge";
    seen.clear();

    h.rotate(UIInterfaceOrientationPortrait);
    h.advance(1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(std::get<0>(seen[0]), UIKeyboardWillHideNotification);
    EXPECT_EQ(std::get<1>(seen[0]), CGRectMake(0, 0, 162, 568));
    EXPECT_EQ(std::get<0>(seen[1]), UIKeyboardWillShowNotification);
    EXPECT_EQ(std::get<2>(seen[1]), CGRectMake(0, 568 - 216, 320, 216));

    // The keyboard that goes at the end is the upright one.
    seen.clear();
    field->resignFirstResponder();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::get<1>(seen[0]), CGRectMake(0, 568 - 216, 320, 216));
    h.advance(0.5);
}

// A tap on a second field while the first is edited: the first ends its editing (its
// delegate hears it, as a screen that moves out of the keyboard's way relies on) before the
// second begins; the keyboard stays up between them and is announced again for the second
// (in place), so that a screen can bring the new field into view.
TEST_F(Text, FocusMovingToAnotherFieldEndsTheFirstsEditingAndTheKeyboardStays) {
    auto& app = UIApplication::sharedApplication();
    app.setSoftKeyboardEmulated(true);
    auto second = std::make_shared<UITextField>(CGRectMake(10, 200, 300, 31));
    auto secondLimit = std::make_shared<Limit>();
    second->setDelegate(secondLimit);
    window->addSubview(second);
    std::vector<std::pair<std::string, CGRect>> seen;  // name, begin frame
    std::vector<int> beganBefore;                      // editings begun when it was posted
    for (const std::string& name : {UIKeyboardWillShowNotification, UIKeyboardWillHideNotification})
        NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
            this,
            [&](const NSNotification& n) {
                seen.push_back({n.name(), UIKeyboardFrameFromUserInfo(n.userInfo(), UIKeyboardFrameBeginUserInfoKey)});
                beganBefore.push_back(limit->began + secondLimit->began);
            },
            name, nullptr);
    int endedActions = 0;
    field->addAction_forControlEvents([&](UIControl*, UIEvent*) { ++endedActions; }, UIControlEventEditingDidEnd);
    const CGRect shown = CGRectMake(0, 568 - 216, 320, 216);

    h.tap(field);
    ASSERT_TRUE(field->isFirstResponder());
    ASSERT_EQ(seen.size(), 1u);
    h.tap(second);
    EXPECT_TRUE(second->isFirstResponder());
    EXPECT_EQ(limit->ended, 1) << "the first field's delegate was not told its editing ended";
    EXPECT_EQ(endedActions, 1);
    EXPECT_EQ(secondLimit->began, 1);
    ASSERT_EQ(seen.size(), 2u) << "the keyboard was not announced for the second field";
    EXPECT_EQ(seen[1].first, UIKeyboardWillShowNotification) << "the keyboard went between two fields";
    EXPECT_EQ(seen[1].second, shown) << "it starts where it stands";
    EXPECT_TRUE(app.isKeyboardShown());
    h.type("x");
    EXPECT_EQ(second->text(), "x");
    EXPECT_EQ(field->text(), "");

    // Each field's editing had begun when the keyboard was announced for it.
    EXPECT_EQ(beganBefore, (std::vector<int>{1, 2}));

    second->resignFirstResponder();
    EXPECT_EQ(secondLimit->ended, 1);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].first, UIKeyboardWillHideNotification);
    h.advance(0.5);
}

TEST_F(Text, TextViewTakesLinesAndAsksItsDelegate) {
    struct Refuser : UITextViewDelegate {
        int changes = 0;
        bool textView_shouldChangeTextInRange_replacementText(UITextView*, NSRange, const std::string& t) override {
            return t != "!";
        }
        void textViewDidChange(UITextView*) override { ++changes; }
    };
    auto d = std::make_shared<Refuser>();
    auto tv = std::make_shared<UITextView>(CGRectMake(0, 200, 320, 100));
    tv->setDelegate(d);
    window->addSubview(tv);
    h.tap(tv);
    ASSERT_TRUE(tv->isFirstResponder());
    EXPECT_FALSE(field->isFirstResponder());
    h.type("one");
    h.type("\n");
    h.type("!");
    h.type("two");
    EXPECT_EQ(tv->text(), "one\ntwo");
    EXPECT_EQ(d->changes, 3);
    tv->setEditable(false);
    h.type("x");
    EXPECT_EQ(tv->text(), "one\ntwo");
}

}  // namespace
