// What the lists' tests share about devices and empty lists: the devices they show a list
// on (and a harness for one), and what an empty-state page that covers a list looks like
// on the screen.
#ifndef ZQE_APP_SCREENS_TESTS_NO_ITEM_PAGE_SUPPORT_H
#define ZQE_APP_SCREENS_TESTS_NO_ITEM_PAGE_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "ui/QXPNoItemView.h"
#include "uikit/UIKit.h"
#include "uikit_testing/UITestHarness.h"

namespace zqe_screens_test {

// A device a list is shown on: its kind, its screen as held upright, the orientation it
// starts in and the one it is turned to after the first look.
struct DeviceScreen {
    const char* what;
    UIUserInterfaceIdiom idiom;
    CGSize size;  // portrait
    int orientation;
    int turnedTo;
};

// A harness of that device, standing as the device starts.
inline std::unique_ptr<UITestHarness> HarnessFor(const DeviceScreen& device) {
    UITestHarness::Options options;
    options.idiom = device.idiom;
    options.screenSize = device.size;
    options.orientation = device.orientation;
    return std::make_unique<UITestHarness>(options);
}

// The empty-state page's background.
inline constexpr uint32_t kNoItemPageColour = 0xFFF2F4F7;

// `page` covers `area` (in `view`, whose picture `shot` is): its frame is the area, its
// background reaches the area's far corners, and its picture, texts and button stay
// together inside the area, across its middle.
inline void ExpectPageCovers(const Snapshot& shot, const std::shared_ptr<QXPNoItemView>& page, const UIViewPtr& view,
                             CGRect area) {
    const CGRect got = page->convertRect_toView(page->bounds(), view.get());
    EXPECT_TRUE(CGRectEqualToRect(got, area))
        << "page at " << got.origin.x << "," << got.origin.y << " " << got.size.width << "x" << got.size.height
        << ", the list's area " << area.origin.x << "," << area.origin.y << " " << area.size.width << "x"
        << area.size.height;
    for (const CGPoint at : {CGPointMake(CGRectGetMaxX(area) - 3, CGRectGetMaxY(area) - 3),
                             CGPointMake(area.origin.x + 3, CGRectGetMaxY(area) - 3),
                             CGPointMake(CGRectGetMaxX(area) - 3, area.origin.y + 3)})
        EXPECT_EQ(shot.pixelAtPoint(at), kNoItemPageColour) << "at " << at.x << "," << at.y;
    CGRect block = CGRectNull;
    for (const auto& part : page->subviews())
        if (!part->isHidden()) block = CGRectUnion(block, part->convertRect_toView(part->bounds(), view.get()));
    EXPECT_TRUE(CGRectContainsRect(area, block));
    EXPECT_NEAR(CGRectGetMidX(block), CGRectGetMidX(area), 16);
}

}  // namespace zqe_screens_test

#endif
