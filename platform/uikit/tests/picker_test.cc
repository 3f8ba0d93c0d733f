// The picker: columns, taps and drags that settle on rows, the delegate told once per
// new row, code selection clamped and silent.
#include <gtest/gtest.h>

#include "uikit_testing/UITestHarness.h"

namespace {

struct Months : UIPickerViewDataSource, UIPickerViewDelegate {
    std::vector<std::pair<int, int>> picked;
    int rows = 12;
    int numberOfComponentsInPickerView(UIPickerView*) override { return 2; }
    int pickerView_numberOfRowsInComponent(UIPickerView*, int c) override { return c == 0 ? rows : 3; }
    std::string pickerView_titleForRow_forComponent(UIPickerView*, int row, int c) override {
        return (c == 0 ? "M" : "Y") + std::to_string(row);
    }
    CGFloat pickerView_widthForComponent(UIPickerView*, int c) override { return c == 1 ? 100 : -1; }
    void pickerView_didSelectRow_inComponent(UIPickerView*, int row, int c) override { picked.push_back({row, c}); }
};

TEST(Picker, TapsAndDragsSettleOnRowsAndTellTheDelegate) {
    UITestHarness h{UIUserInterfaceIdiomPhone, {320, 568}, 1};
    auto window = h.makeWindow();
    auto picker = std::make_shared<UIPickerView>(CGRectMake(0, 352, 320, 0));
    auto months = std::make_shared<Months>();
    picker->setDataSource(months);
    picker->setDelegate(months);
    window->addSubview(picker);
    EXPECT_EQ(picker->frame().size.height, UIPickerView::kHeight);
    EXPECT_EQ(picker->numberOfComponents(), 2);
    EXPECT_EQ(picker->frameOfComponent(0).size.width, 220);
    EXPECT_EQ(picker->selectedRowInComponent(0), 0);

    // Middle of the picker at y = 352 + 108; one row below the band is row 1.
    h.tap(CGPointMake(100, 460 + 44));
    EXPECT_EQ(picker->selectedRowInComponent(0), 1);
    // Two rows' drag upwards turns two rows on; a little more still settles on the nearest.
    h.drag(CGPointMake(100, 500), CGPointMake(100, 500 - 2 * 44 - 10));
    h.settle();
    EXPECT_EQ(picker->selectedRowInComponent(0), 3);
    // Tapping the band itself changes nothing and tells nothing.
    h.tap(CGPointMake(100, 460));
    // A long drag down stops at the first row.
    h.drag(CGPointMake(100, 380), CGPointMake(100, 560));
    h.settle();
    EXPECT_EQ(picker->selectedRowInComponent(0), 0);
    // The second column.
    h.tap(CGPointMake(270, 460 + 44));
    EXPECT_EQ(months->picked, (std::vector<std::pair<int, int>>{{1, 0}, {3, 0}, {0, 0}, {1, 1}}));

    // Code selection: clamped, silent; a reload keeps it within the new rows.
    picker->selectRow_inComponent_animated(99, 0, false);
    EXPECT_EQ(picker->selectedRowInComponent(0), 11);
    months->rows = 5;
    picker->reloadComponent(0);
    EXPECT_EQ(picker->selectedRowInComponent(0), 4);
    months->rows = 0;
    picker->reloadAllComponents();
    EXPECT_EQ(picker->selectedRowInComponent(0), -1);
    EXPECT_EQ(months->picked.size(), 4u);
}

}  // namespace
