// The alert view (a subclass that moves its buttons) and the action sheet.
#include <gtest/gtest.h>

#include "uikit_testing/UITestHarness.h"

namespace {

// Keeps the platform's origin and width, makes the height 320 and puts every button at
// y = 261.
class TallAlert : public UIAlertView {
public:
    // The base call comes before the loop so that any button placement it does is overridden here.
    // Only y changes; each button keeps its x and size.
    void setFrame(CGRect f) override {
        f.size.height = 320;
        UIAlertView::setFrame(f);
        for (auto& v : subviews())
            if (auto b = std::dynamic_pointer_cast<UIButton>(v)) {
                CGRect r = b->frame();
                r.origin.y = 261;
                b->setFrame(r);
            }
    }
};

// Clicks and dismissals of a sheet are recorded apart because a sheet can be dismissed without a
// button being tapped.
struct Clicks : UIAlertViewDelegate, UIActionSheetDelegate {
    std::vector<int> alert, sheet, sheetDismissed;
    void alertView_clickedButtonAtIndex(UIAlertView*, int i) override { alert.push_back(i); }
    void actionSheet_clickedButtonAtIndex(UIActionSheet*, int i) override { sheet.push_back(i); }
    void actionSheet_didDismissWithButtonIndex(UIActionSheet*, int i) override { sheetDismissed.push_back(i); }
};

// Checks that the subclass's geometry survives showing, both in the frames and in the drawn
// pixels, and that a tap on a moved button still reports its own index.
TEST(Alerts, ASubclassMovingItsButtonsShowsThemThereAndReportsTheIndex) {
    UITestHarness h{UIUserInterfaceIdiomPhone, {320, 568}, 1};
    auto window = h.makeWindow();
    window->setBackgroundColor(UIColor::whiteColor());
    auto clicks = std::make_shared<Clicks>();
    auto alert = std::make_shared<TallAlert>();
    alert->setTitle("Terms");
    alert->setDelegate(clicks);
    alert->addButtonWithTitle("Disagree");
    alert->addButtonWithTitle("Agree");
    alert->show();
    h.advance(1);
    EXPECT_TRUE(alert->isVisible());
    CGRect f = alert->frame();
    EXPECT_EQ(f.size.height, 320);
    EXPECT_EQ(f.size.width, UIAlertView::kWidth);
    ASSERT_EQ(alert->buttons().size(), 2u);
    for (auto& b : alert->buttons()) EXPECT_EQ(b->frame().origin.y, 261);

    // On screen: the buttons' light face at y = 261 + 20 in the alert, the alert's dark
    // blue where the platform had put them.
    auto shot = h.snapshot();
    CGPoint origin = alert->convertPoint_toView(CGPointZero, nullptr);
    // Six points in from the button's left edge and 20 below its top. The second sample, at y =
    // 250, is 11 points above the button.
    CGPoint onButton = CGPointMake(origin.x + alert->buttons()[0]->frame().origin.x + 6, origin.y + 261 + 20);
    EXPECT_GT(shot.redAt(onButton), 200);
    EXPECT_LT(shot.redAt(CGPointMake(onButton.x, origin.y + 250)), 100);

    h.tap(alert->buttons()[1]);
    // Agree was added second, so its index is 1.
    EXPECT_EQ(clicks->alert, std::vector<int>{1});
    // Fading out: a second tap does nothing.
    h.tap(alert->buttons()[0]);
    h.advance(1);
    EXPECT_EQ(clicks->alert, std::vector<int>{1});
    EXPECT_FALSE(alert->isVisible());
}

// Follows button indices through creation, a late addition, a tap on cancel and one sheet
// replacing another.
TEST(Alerts, ActionSheetIndicesCancelAndOneAtATime) {
    UITestHarness h{UIUserInterfaceIdiomPhone, {320, 568}, 1};
    auto window = h.makeWindow();
    auto clicks = std::make_shared<Clicks>();
    auto sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
        "", clicks, "Cancel", "Delete", {"Email", "Print"});
    // Indices run destructive, others, cancel: Delete 0, Email 1, Print 2, Cancel 3. A button
    // added later takes the next number, 4, and cancel keeps 3 although it is drawn lowest.
    EXPECT_EQ(sheet->destructiveButtonIndex(), 0);
    EXPECT_EQ(sheet->firstOtherButtonIndex(), 1);
    EXPECT_EQ(sheet->cancelButtonIndex(), 3);
    EXPECT_EQ(sheet->addButtonWithTitle("Open In"), 4);
    EXPECT_EQ(sheet->buttonTitleAtIndex(2), "Print");
    sheet->showInView(window);
    h.advance(1);
    EXPECT_EQ(UIActionSheet::visibleSheet(), sheet);
    // The cancel button is the last one, at the bottom.
    auto cancel = sheet->buttons()[3];
    EXPECT_GT(cancel->convertPoint_toView(CGPointZero, nullptr).y,
              sheet->buttons()[4]->convertPoint_toView(CGPointZero, nullptr).y);
    h.tap(cancel);
    h.advance(1);
    // A tap on cancel counts as a click too, so both callbacks receive 3.
    EXPECT_EQ(clicks->sheet, std::vector<int>{3});
    EXPECT_EQ(clicks->sheetDismissed, std::vector<int>{3});
    EXPECT_FALSE(UIActionSheet::visibleSheet());

    // A second sheet dismisses the first with its cancel index.
    auto first = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
        "Share", clicks, "Cancel", "", {"Email"});
    auto second = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
        "", clicks, "Cancel", "", {"Print"});
    first->showInView(window);
    second->showInView(window);
    h.advance(1);
    EXPECT_FALSE(first->isVisible());
    // The empty destructive title takes no index, so Email is 0 and Cancel is 1. The replaced
    // sheet reports that 1 as a dismissal.
    EXPECT_EQ(clicks->sheetDismissed.back(), 1);
    EXPECT_EQ(UIActionSheet::visibleSheet(), second);
    h.tap(second->buttons()[0]);
    h.advance(1);
    // Print is the second sheet's only other button, hence index 0.
    EXPECT_EQ(clicks->sheet.back(), 0);
}

// On a tablet the cancel button isn't made, yet its index is still what a tap outside the sheet
// reports.
TEST(Alerts, TabletSheetFromABarItemHasNoCancelButtonAndATapBesideCancels) {
    UITestHarness h{UIUserInterfaceIdiomPad, {768, 1024}, 1};
    auto window = h.makeWindow();
    auto toolbar = std::make_shared<UIToolbar>(CGRectMake(0, 20, 768, 44));
    auto share = UIBarButtonItem::initWithTitle_style("Share", UIBarButtonItemStylePlain);
    toolbar->setItems({share});
    window->addSubview(toolbar);
    // Lays the toolbar out before the sheet is shown from its item.
    window->layoutIfNeeded();
    auto clicks = std::make_shared<Clicks>();
    auto sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
        "", clicks, "Cancel", "", {"Email"});
    sheet->showFromBarButtonItem_animated(share, true);
    h.advance(1);
    // The cancel slot stays in the list as a null entry, so code walking buttons() must allow for
    // nulls.
    EXPECT_FALSE(sheet->buttons()[1]);
    EXPECT_EQ(sheet->frame().size.width, UIActionSheet::kTabletWidth);
    // The toolbar starts at 20 and is 44 high, so its lower edge is at 64 and the sheet must open
    // below it.
    EXPECT_GT(sheet->frame().origin.y, 64);
    h.tap(CGPointMake(700, 900));
    h.advance(1);
    // Email is 0 and Cancel 1, so the tap at (700, 900) is reported as a dismissal with 1.
    EXPECT_EQ(clicks->sheetDismissed, std::vector<int>{1});
}

}  // namespace
