// The viewer's bar buttons show their pictures, offscreen with the build's art, on the
// phone (the menu in the navigation bar, play, share and delete in the toolbar) and on the
// tablet (all of them in the navigation bar): a button without its picture is a blank
// spot that still takes taps, and on the phone a blank spot is Delete. (The
// thread-sanitizer tree paints no art: there is nothing to look at.)
#include <gtest/gtest.h>

#include "viewer_unit_fixture.h"

#ifdef ZQE_SCREENS_ART
namespace {

using zqe_viewer_unit::ViewerUnitTest;

// The pixels of a button's own drawing that are light and opaque: a glyph on a dark bar.
int GlyphPixels(const Snapshot& shot) {
    int lit = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const uint32_t p = shot.pixel(x, y);
            const int a = (p >> 24) & 0xFF, r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            if (a > 200 && r > 180 && g > 180 && b > 180) ++lit;
        }
    return lit;
}

class ViewerBarButtonsTest : public ViewerUnitTest {
protected:
    // Every button among `items` (custom views or plain image items) shows a light glyph.
    void ExpectPictures(const std::vector<UIBarButtonItemPtr>& items, const char* where, int* buttons) {
        for (size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            auto button = std::dynamic_pointer_cast<UIButton>(item->customView() ? item->customView() : item->itemView());
            if (!button || !button->window() || button->isHidden()) continue;
            // The system's own items carry titles; the screen's image buttons carry none.
            if (!button->titleForState(UIControlStateNormal).empty()) continue;
            ++*buttons;
            const Snapshot shot = harness_->snapshotOfView(button);
            EXPECT_GT(GlyphPixels(shot), 20) << "a blank button in the " << where << ", item " << i;
        }
    }
};

class ViewerBarButtonsTabletTest : public ViewerBarButtonsTest {
protected:
    bool Tablet() const override { return true; }
    int StartOrientation() const override { return UIInterfaceOrientationLandscapeLeft; }
};

TEST_F(ViewerBarButtonsTest, ThePhoneViewersMenuPlayShareAndDeleteShowTheirPictures) {
    Open(Items(3), 1);
    int buttons = 0;
    ExpectPictures(viewer_->navigationItem()->rightBarButtonItems(), "navigation bar", &buttons);
    ExpectPictures(viewer_->toolbarItems(), "toolbar", &buttons);
    // The menu; play, the external screen, share and delete.
    EXPECT_GE(buttons, 5);
}

TEST_F(ViewerBarButtonsTabletTest, TheTabletViewersBarButtonsShowTheirPictures) {
    Open(Items(3), 1);
    int buttons = 0;
    ExpectPictures(viewer_->navigationItem()->rightBarButtonItems(), "navigation bar", &buttons);
    EXPECT_GE(buttons, 5);
}

}  // namespace
#endif
