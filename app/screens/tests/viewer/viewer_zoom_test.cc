// The viewer's double tap as a user sees it, offscreen on the phone (320 x 480): the page
// gets its thumbnail, then its full-screen picture (the viewer unit fixture's armed
// source), and a double tap on the screen zooms; the checks are the screen's pixels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "viewer_unit_fixture.h"

// Named: the test sources are compiled several to a unit.
namespace viewer_zoom_test {

constexpr uint32_t kTopLeft = 0xFFE01010;      // red
constexpr uint32_t kTopRight = 0xFF10C010;     // green
constexpr uint32_t kBottomLeft = 0xFF1010E0;   // blue
constexpr uint32_t kBottomRight = 0xFFE0E010;  // yellow
constexpr uint32_t kBlack = 0xFF000000;

// A picture of four quarters, one colour each.
UIImagePtr Quarters(int width, int height) {
    std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t c = y < height / 2 ? (x < width / 2 ? kTopLeft : kTopRight)
                                              : (x < width / 2 ? kBottomLeft : kBottomRight);
            uint8_t* p = &px[(static_cast<size_t>(y) * width + x) * 4];
            p[0] = (c >> 16) & 0xFF, p[1] = (c >> 8) & 0xFF, p[2] = c & 0xFF, p[3] = 0xFF;
        }
    return UIImage::imageWithCGImage(CGImageCreateWithRGBA(px.data(), width, height, static_cast<size_t>(width) * 4));
}

bool Near(uint32_t got, uint32_t want) {
    for (int shift : {0, 8, 16}) {
        const int a = static_cast<int>((got >> shift) & 0xFF), b = static_cast<int>((want >> shift) & 0xFF);
        if (std::abs(a - b) > 24) return false;
    }
    return true;
}

std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

class ViewerZoomTest : public zqe_viewer_unit::ViewerUnitTest {
protected:
    // The viewer on one item whose full-screen picture is `picture`, once the page shows
    // it and takes double taps; the bars hidden (they lie over the picture's top and foot).
    QXPPhotoViewPtr ShowPicture(const UIImagePtr& picture) {
        source_->arm(picture);
        Open(Items(1), 0);
        QXPPhotoViewPtr page;
        EXPECT_TRUE(RunUntil([&] {
            page = viewer_->getCurrentPhotoView();
            auto shown = page ? page->imageView()->image() : nullptr;
            return shown && page->responseTouchEvent() && shown->size().width == picture->size().width;
        }));
        viewer_->hideChrome_setDuration(true, 0);
        harness_->advance(1.0);
        return page;
    }
    // A double tap the way a finger gives it, then the zoom's animation and a frame drawn.
    Snapshot DoubleTapAndLook(CGPoint at) {
        harness_->doubleTap(at);
        harness_->advance(1.0);
        return harness_->snapshot();
    }
};

// The first double tap on a freshly shown photo zooms to half the greatest zoom (1.5 on a
// phone) around the tapped point; the second goes back to the fit.
TEST_F(ViewerZoomTest, TheFirstDoubleTapZoomsAroundTheTappedPointAndTheSecondZoomsBack) {
    // 300 x 400 fits the 320 x 480 page at 320 / 300: 320 x 427 points, from y 27.
    auto page = ShowPicture(Quarters(300, 400));
    ASSERT_TRUE(page);
    const Snapshot fitted = harness_->snapshot();
    // Fitted: the quarters meet at the screen's middle column and at y 240.
    EXPECT_TRUE(Near(fitted.pixelAtPoint(CGPointMake(150, 230)), kTopLeft)) << Hex(fitted.pixelAtPoint({150, 230}));
    EXPECT_TRUE(Near(fitted.pixelAtPoint(CGPointMake(170, 230)), kTopRight)) << Hex(fitted.pixelAtPoint({170, 230}));
    EXPECT_TRUE(Near(fitted.pixelAtPoint(CGPointMake(160, 10)), kBlack)) << Hex(fitted.pixelAtPoint({160, 10}));

    // A double tap in the top-left quarter, at picture point (75, 100): at 1.5 the picture
    // is 450 x 600, that point wants the page's middle, and the page stops at the
    // picture's top-left edge, so the quarters now meet at x 225 and y 300.
    const Snapshot zoomed = DoubleTapAndLook(CGPointMake(80, 27 + 100 * 320.0 / 300));
    EXPECT_NEAR(page->zoomScale(), 1.5, 1e-3);
    EXPECT_TRUE(Near(zoomed.pixelAtPoint(CGPointMake(215, 100)), kTopLeft)) << Hex(zoomed.pixelAtPoint({215, 100}));
    EXPECT_TRUE(Near(zoomed.pixelAtPoint(CGPointMake(235, 100)), kTopRight)) << Hex(zoomed.pixelAtPoint({235, 100}));
    EXPECT_TRUE(Near(zoomed.pixelAtPoint(CGPointMake(100, 290)), kTopLeft)) << Hex(zoomed.pixelAtPoint({100, 290}));
    EXPECT_TRUE(Near(zoomed.pixelAtPoint(CGPointMake(100, 310)), kBottomLeft)) << Hex(zoomed.pixelAtPoint({100, 310}));
    EXPECT_TRUE(Near(zoomed.pixelAtPoint(CGPointMake(5, 5)), kTopLeft)) << Hex(zoomed.pixelAtPoint({5, 5}));

    // The second double tap: back to the fit, centred as before.
    const Snapshot back = DoubleTapAndLook(CGPointMake(160, 240));
    EXPECT_NEAR(page->zoomScale(), 320.0 / 300, 1e-3);
    EXPECT_TRUE(Near(back.pixelAtPoint(CGPointMake(150, 230)), kTopLeft)) << Hex(back.pixelAtPoint({150, 230}));
    EXPECT_TRUE(Near(back.pixelAtPoint(CGPointMake(170, 250)), kBottomRight)) << Hex(back.pixelAtPoint({170, 250}));
    EXPECT_TRUE(Near(back.pixelAtPoint(CGPointMake(160, 10)), kBlack)) << Hex(back.pixelAtPoint({160, 10}));
}

// A small picture: enlarged to fit no further than the greatest zoom, it stays centred
// whatever is double-tapped. One that fits only at the greatest zoom (smaller than a
// quarter of the page) has no zoom range and does not move; one whose fit lies above half
// the greatest zoom zooms to the greatest around the tapped point.
TEST_F(ViewerZoomTest, ASmallPictureStaysCentredOrZoomsToTheGreatestZoomAroundTheTap) {
    struct Case {
        const char* name;
        int width, height;
        CGPoint tap;
        double zoomAfter;
        // Points that show the picture's quarters (or black) after the double tap.
        std::vector<std::pair<CGPoint, uint32_t>> shows;
    };
    const Case cases[] = {
        // 60 x 80 fits at 5.3 > 3: shown at 3, 180 x 240 from (70, 120); a tap on its
        // top-left quarter leaves it there.
        {"smaller than a quarter of the page",
         60,
         80,
         {100, 150},
         3.0,
         {{{75, 125}, kTopLeft},
          {{245, 355}, kBottomRight},
          {{170, 250}, kBottomRight},
          {{60, 240}, kBlack},
          {{260, 240}, kBlack},
          {{160, 110}, kBlack},
          {{160, 370}, kBlack}}},
        // 120 x 160 fits at 2.67 (320 x 427 from y 27): half the greatest zoom would shrink
        // it, so the tap zooms to 3 around picture point (30, 40): 360 x 480, the page
        // against its top-left edge; the quarters meet at x 180 and y 240.
        {"fitting above half the greatest zoom",
         120,
         160,
         {80, 27 + 40 * 8.0 / 3},
         3.0,
         {{{170, 230}, kTopLeft}, {{190, 230}, kTopRight}, {{170, 250}, kBottomLeft}, {{5, 5}, kTopLeft}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = ShowPicture(Quarters(c.width, c.height));
        ASSERT_TRUE(page);
        const Snapshot after = DoubleTapAndLook(c.tap);
        EXPECT_NEAR(page->zoomScale(), c.zoomAfter, 1e-3);
        for (const auto& [at, colour] : c.shows)
            EXPECT_TRUE(Near(after.pixelAtPoint(at), colour))
                << "at (" << at.x << ", " << at.y << "): " << Hex(after.pixelAtPoint(at)) << ", not " << Hex(colour);
        // A second double tap comes back to the fit (the first case: nothing to come back
        // from), the picture centred.
        DoubleTapAndLook(CGPointMake(160, 240));
        const CGRect frame = page->imageView()->frame();
        EXPECT_NEAR(CGRectGetMidX(frame), 160, 1.0);
        EXPECT_NEAR(CGRectGetMidY(frame), 240, 1.0);
        navigation_->setViewControllers({});
        harness_->settle();
    }
}

}  // namespace viewer_zoom_test
