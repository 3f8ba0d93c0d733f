/*
 * Checks rectangle and affine-transform arithmetic against results worked out by hand. Rectangles
 * go through a shared comparison with a small tolerance, while null results, string output and the
 * singular inverse are tested directly. No window or application is needed.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "uikit/CGGeometry.h"

namespace {

// The tolerance absorbs rounding, such as the cosine of M_PI / 2 not being exactly zero. A failure
// is reported at these lines, not at the caller's.
void expectRect(CGRect r, double x, double y, double w, double h) {
    EXPECT_NEAR(r.origin.x, x, 1e-9);
    EXPECT_NEAR(r.origin.y, y, 1e-9);
    EXPECT_NEAR(r.size.width, w, 1e-9);
    EXPECT_NEAR(r.size.height, h, 1e-9);
}

TEST(Geometry, RectanglesFollowThePlatformRules) {
    // Negative sizes are standardized; the maximum edges are outside.
    CGRect r = CGRectMake(10, 10, -5, 20);
    expectRect(CGRectStandardize(r), 5, 10, 5, 20);
    EXPECT_TRUE(CGRectContainsPoint(CGRectMake(0, 0, 10, 10), CGPointMake(0, 0)));
    EXPECT_FALSE(CGRectContainsPoint(CGRectMake(0, 0, 10, 10), CGPointMake(10, 5)));
    EXPECT_TRUE(CGRectIsNull(CGRectIntersection(CGRectMake(0, 0, 1, 1), CGRectMake(5, 5, 1, 1))));
    expectRect(CGRectIntersection(CGRectMake(0, 0, 10, 10), CGRectMake(5, 5, 10, 10)), 5, 5, 5, 5);
    expectRect(CGRectUnion(CGRectNull, CGRectMake(1, 2, 3, 4)), 1, 2, 3, 4);
    // Insetting 3 from both sides leaves a width of 4 - 6 = -2, so the result is null, not a
    // flipped rectangle.
    EXPECT_TRUE(CGRectIsNull(CGRectInset(CGRectMake(0, 0, 4, 4), 3, 0)));
    // Rounds outwards: the span 0.5 to 1.5 grows to 0 to 2 on both axes.
    expectRect(CGRectIntegral(CGRectMake(0.5, 0.5, 1, 1)), 0, 0, 2, 2);
    // Insets run top, left, bottom, right: width 100 - 2 - 4 = 94, height 50 - 1 - 3 = 46.
    expectRect(UIEdgeInsetsInsetRect(CGRectMake(0, 0, 100, 50), UIEdgeInsetsMake(1, 2, 3, 4)), 2, 1, 94, 46);
    EXPECT_EQ(NSStringFromCGRect(CGRectMake(1, 2, 3, 4)), "{{1, 2}, {3, 4}}");
}

TEST(Geometry, TransformsComposeAndInvert) {
    // The last two cases pin the order of composition. Concat applies its first argument first, 1
    // * 2 + 10 = 12; Translate moves before the existing scale, (1 + 10) * 2 = 22.
    struct Case {
        CGAffineTransform t;
        CGPoint in, out;
    } cases[] = {
        {CGAffineTransformMakeTranslation(3, 4), {1, 1}, {4, 5}},
        {CGAffineTransformMakeScale(2, 3), {1, 1}, {2, 3}},
        // A quarter turn back: in the y-down view space +x goes to -y (up the screen).
        {CGAffineTransformMakeRotation(-M_PI / 2), {1, 0}, {0, -1}},
        {CGAffineTransformConcat(CGAffineTransformMakeScale(2, 2), CGAffineTransformMakeTranslation(10, 0)),
         {1, 1},
         {12, 2}},
        {CGAffineTransformTranslate(CGAffineTransformMakeScale(2, 2), 10, 0), {1, 1}, {22, 2}},
    };
    for (const auto& c : cases) {
        CGPoint p = CGPointApplyAffineTransform(c.in, c.t);
        EXPECT_NEAR(p.x, c.out.x, 1e-9);
        EXPECT_NEAR(p.y, c.out.y, 1e-9);
        // The round trip holds only for invertible transforms, so a singular one cannot join the
        // table.
        CGPoint back = CGPointApplyAffineTransform(p, CGAffineTransformInvert(c.t));
        EXPECT_NEAR(back.x, c.in.x, 1e-9);
        EXPECT_NEAR(back.y, c.in.y, 1e-9);
    }
    // A singular transform comes back unchanged.
    CGAffineTransform singular = CGAffineTransformMakeScale(0, 1);
    EXPECT_EQ(CGAffineTransformInvert(singular), singular);
    // The quarter turn sends (x, y) to (-y, x), so corner (20, 10) lands on (-10, 20); the result
    // is the box bounding the turned corners.
    expectRect(CGRectApplyAffineTransform(CGRectMake(0, 0, 20, 10), CGAffineTransformMakeRotation(M_PI / 2)), -10, 0,
               10, 20);
}

}  // namespace
