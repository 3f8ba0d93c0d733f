// The bars under the sheets and popovers opened from them, offscreen on the phone and the
// tablet over three Photrail items: while the delete confirmation, the more menu, the share
// sheet or the cast device list is up the bars stay, however long it stays, and once the
// user closes it the bars fade out 5 s later as after any other use of them. (The delete
// confirmation let the running hide timer fire: the bars faded under the phone's sheet, and
// on the tablet the popover was left pointing at a delete button no longer there.)
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "viewer_unit_fixture.h"

namespace {

template <bool kTablet>
class ViewerChromeUnderSheets : public zqe_viewer_unit::ViewerUnitTest {
protected:
    bool Tablet() const override { return kTablet; }

    struct Opener {
        const char* name;
        // The bar item whose button opens it (none: opened by the viewer's own action).
        std::function<UIBarButtonItemPtr(QXPPhotoViewerViewController&)> item;
        std::function<void(QXPPhotoViewerViewController&)> open;
    };

    static std::vector<Opener> Openers() {
        return {
            {"delete confirmation", [](QXPPhotoViewerViewController& v) { return v.deleteBtn(); }, nullptr},
            {"more menu", [](QXPPhotoViewerViewController& v) { return v.navigationItem()->rightBarButtonItem(); },
             nullptr},
            {"share sheet", [](QXPPhotoViewerViewController& v) { return v.barButtonShare(); }, nullptr},
            // No cast device online, so no cast button: the list is what its button opens.
            {"cast device list", nullptr, [](QXPPhotoViewerViewController& v) { v.didClickChromecastButton(); }},
        };
    }

    bool BarsShown() const {
        return !navigation_->isNavigationBarHidden() && navigation_->navigationBar()->alpha() == 1 &&
               (kTablet || (!navigation_->isToolbarHidden() && navigation_->toolbar()->alpha() == 1));
    }
    bool BarsHidden() const {
        return navigation_->isNavigationBarHidden() && (kTablet || navigation_->isToolbarHidden());
    }

    // Light drawing (the bar's art or text) over the bar's black in `view`'s frame.
    double DrawnShare(const UIViewPtr& view) const {
        return harness_->snapshot().fractionDifferent(harness_->interfaceFrameOf(view), 0xff000000, 60);
    }

    void BarsStayUnderEachSheetAndFadeFiveSecondsAfterItCloses() {
        Open(Items(3), 1);
        for (const Opener& opener : Openers()) {
            SCOPED_TRACE(opener.name);
            // The bars came back after a tap: the hide timer runs. 3 s of it are gone when
            // the user opens the sheet.
            if (!navigation_->isNavigationBarHidden()) {
                viewer_->toggleChromeDisplay();
                harness_->advance(0.5);
                ASSERT_TRUE(BarsHidden());
            }
            viewer_->toggleChromeDisplay();
            harness_->advance(0.5);
            ASSERT_TRUE(BarsShown());
            ASSERT_TRUE(viewer_->chromeHideTimer());
            harness_->advance(3.0);
            UIViewPtr button;
            if (opener.item) {
                UIBarButtonItemPtr item = opener.item(*viewer_);
                ASSERT_TRUE(item && item->customView());
                button = item->customView();
                harness_->tap(button);
            } else {
                opener.open(*viewer_);
            }
            harness_->advance(0.5);
            const auto title = harness_->label(viewer_->navigationItem()->title());
            ASSERT_TRUE(title);

            // Long past the timer's 5 s the bars are there, drawn: the title, and the
            // button the sheet came from.
            harness_->advance(8.0);
            EXPECT_TRUE(BarsShown()) << "the bars faded under the open " << opener.name;
            EXPECT_GT(DrawnShare(title), 0.02) << "no title drawn";
            // On the tablet the popover points at its button, which is still drawn there.
            if (kTablet && button) {
#ifdef ZQE_SCREENS_ART
                EXPECT_GT(DrawnShare(button), 0.02) << "the button it came from is not drawn";
#else
                // A tree without the art draws no button: it is at least there to be seen.
                EXPECT_TRUE(button->window() && !button->isHidden() && button->alpha() == 1)
                    << "the button it came from is not shown";
#endif
            }

            // The user closes it: Cancel on the phone, a tap beside it on the tablet.
            if (kTablet) {
                harness_->tap(viewer_->view()->convertPoint_toView(CGPointMake(100, 600), nullptr));
            } else {
                auto cancel = harness_->button(NSLocalizedString("STRING_CANCEL", ""));
                ASSERT_TRUE(cancel);
                harness_->tap(cancel);
            }
            harness_->advance(4.6);
            EXPECT_TRUE(BarsShown()) << "the bars faded too soon after the " << opener.name << " closed";
            harness_->advance(1.2);
            EXPECT_TRUE(BarsHidden()) << "the timer did not start again when the " << opener.name << " closed";
            EXPECT_LT(DrawnShare(title), 0.01);
        }
    }
};

using ViewerChromeUnderSheetsOnAPhone = ViewerChromeUnderSheets<false>;
using ViewerChromeUnderSheetsOnATablet = ViewerChromeUnderSheets<true>;

TEST_F(ViewerChromeUnderSheetsOnAPhone, TheBarsStayWhileASheetFromThemIsUpAndFadeFiveSecondsAfterItCloses) {
    BarsStayUnderEachSheetAndFadeFiveSecondsAfterItCloses();
}
TEST_F(ViewerChromeUnderSheetsOnATablet, TheBarsStayWhileAPopoverFromThemIsUpAndFadeFiveSecondsAfterItCloses) {
    BarsStayUnderEachSheetAndFadeFiveSecondsAfterItCloses();
}

}  // namespace
