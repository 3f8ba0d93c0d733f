/*
 * Arithmetic on rectangles, edge insets and affine transforms, written as functions that take and
 * return values and share no state. A rectangle may carry a negative size, so functions that work
 * from its edges bring it to a non-negative size first. The null rectangle, known by an infinite
 * origin, is tested before such arithmetic so that infinities do not spread into results.
 * Transforms act on row vectors, which fixes the order of composition: the left operand of a
 * concatenation applies first.
 */
#include <algorithm>
#include <cstdio>

#include "uikit/CGGeometry.h"

// Describes the same area with non-negative sizes: x 10 with width -4 becomes x 6 with width 4.
CGRect CGRectStandardize(CGRect r) {
    if (r.size.width < 0) {
        r.origin.x += r.size.width;
        r.size.width = -r.size.width;
    }
    if (r.size.height < 0) {
        r.origin.y += r.size.height;
        r.size.height = -r.size.height;
    }
    return r;
}

bool CGRectIsNull(CGRect r) {
    return std::isinf(r.origin.x) || std::isinf(r.origin.y);
}
// Only a size of exactly zero counts as empty; a negative size still covers an area.
bool CGRectIsEmpty(CGRect r) {
    return CGRectIsNull(r) || r.size.width == 0 || r.size.height == 0;
}
bool CGRectIsInfinite(CGRect r) {
    return std::isinf(r.size.width) || std::isinf(r.size.height);
}
// Two null rectangles are equal whatever their sizes. Others are compared by the area they cover,
// so x 10 with width -4 equals x 6 with width 4.
bool CGRectEqualToRect(CGRect a, CGRect b) {
    if (CGRectIsNull(a) || CGRectIsNull(b)) return CGRectIsNull(a) == CGRectIsNull(b);
    return CGRectStandardize(a) == CGRectStandardize(b);
}
bool CGPointEqualToPoint(CGPoint a, CGPoint b) {
    return a == b;
}
bool CGSizeEqualToSize(CGSize a, CGSize b) {
    return a == b;
}

// The minimum edges belong to the rectangle and the maximum edges do not, so a point on the border
// of two adjoining rectangles is in just one of them.
bool CGRectContainsPoint(CGRect r, CGPoint p) {
    if (CGRectIsNull(r)) return false;
    r = CGRectStandardize(r);
    return p.x >= r.origin.x && p.y >= r.origin.y && p.x < r.origin.x + r.size.width &&
           p.y < r.origin.y + r.size.height;
}

// Shared edges count as inside, so a rectangle contains itself.
bool CGRectContainsRect(CGRect outer, CGRect inner) {
    if (CGRectIsNull(outer) || CGRectIsNull(inner)) return false;
    return CGRectGetMinX(inner) >= CGRectGetMinX(outer) && CGRectGetMinY(inner) >= CGRectGetMinY(outer) &&
           CGRectGetMaxX(inner) <= CGRectGetMaxX(outer) && CGRectGetMaxY(inner) <= CGRectGetMaxY(outer);
}

CGRect CGRectIntersection(CGRect a, CGRect b) {
    if (CGRectIsNull(a) || CGRectIsNull(b)) return CGRectNull;
    CGFloat x0 = std::max(CGRectGetMinX(a), CGRectGetMinX(b)), y0 = std::max(CGRectGetMinY(a), CGRectGetMinY(b));
    CGFloat x1 = std::min(CGRectGetMaxX(a), CGRectGetMaxX(b)), y1 = std::min(CGRectGetMaxY(a), CGRectGetMaxY(b));
    // Rectangles that only touch are not null here: spans 0 to 10 and 10 to 20 give x 10 with
    // width 0. CGRectIntersectsRect must therefore check the size as well.
    if (x1 < x0 || y1 < y0) return CGRectNull;
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

bool CGRectIntersectsRect(CGRect a, CGRect b) {
    CGRect i = CGRectIntersection(a, b);
    return !CGRectIsNull(i) && i.size.width > 0 && i.size.height > 0;
}

// Null is the neutral element, so a union can be built up from CGRectNull. An empty rectangle that
// is not null still stretches the result to its origin.
CGRect CGRectUnion(CGRect a, CGRect b) {
    if (CGRectIsNull(a)) return CGRectStandardize(b);
    if (CGRectIsNull(b)) return CGRectStandardize(a);
    CGFloat x0 = std::min(CGRectGetMinX(a), CGRectGetMinX(b)), y0 = std::min(CGRectGetMinY(a), CGRectGetMinY(b));
    CGFloat x1 = std::max(CGRectGetMaxX(a), CGRectGetMaxX(b)), y1 = std::max(CGRectGetMaxY(a), CGRectGetMaxY(b));
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

CGRect CGRectOffset(CGRect r, CGFloat dx, CGFloat dy) {
    if (CGRectIsNull(r)) return r;
    r = CGRectStandardize(r);
    r.origin.x += dx;
    r.origin.y += dy;
    return r;
}

// Positive amounts shrink from both sides and negative ones grow. Width 10 inset by 5 leaves a
// valid width of 0; inset by 6 it would be -2, and the result is null.
CGRect CGRectInset(CGRect r, CGFloat dx, CGFloat dy) {
    if (CGRectIsNull(r)) return r;
    r = CGRectStandardize(r);
    r.origin.x += dx;
    r.origin.y += dy;
    r.size.width -= 2 * dx;
    r.size.height -= 2 * dy;
    if (r.size.width < 0 || r.size.height < 0) return CGRectNull;
    return r;
}

// Rounds the edges outward, not the size: x 0.5 with width 1 spans 0.5 to 1.5 and becomes x 0 with
// width 2.
CGRect CGRectIntegral(CGRect r) {
    if (CGRectIsNull(r)) return r;
    r = CGRectStandardize(r);
    CGFloat x0 = std::floor(r.origin.x), y0 = std::floor(r.origin.y);
    CGFloat x1 = std::ceil(r.origin.x + r.size.width), y1 = std::ceil(r.origin.y + r.size.height);
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

// Unlike CGRectInset this neither standardizes nor returns null, so insets larger than the
// rectangle give a negative size: 10 wide with 6 on each side becomes -2.
CGRect UIEdgeInsetsInsetRect(CGRect r, UIEdgeInsets e) {
    r.origin.x += e.left;
    r.origin.y += e.top;
    r.size.width -= e.left + e.right;
    r.size.height -= e.top + e.bottom;
    return r;
}
bool UIEdgeInsetsEqualToEdgeInsets(UIEdgeInsets a, UIEdgeInsets b) {
    return a == b;
}

CGAffineTransform CGAffineTransformMakeTranslation(CGFloat tx, CGFloat ty) {
    return {1, 0, 0, 1, tx, ty};
}
CGAffineTransform CGAffineTransformMakeScale(CGFloat sx, CGFloat sy) {
    return {sx, 0, 0, sy, 0, 0};
}
CGAffineTransform CGAffineTransformMakeRotation(CGFloat angle) {
    CGFloat c = std::cos(angle), s = std::sin(angle);
    // Exact zeros for quarter turns keep frames of rotated views integral.
    if (std::fabs(c) < 1e-15) c = 0;
    // In double precision the sine of pi comes out near 1.2e-16, not 0.
    if (std::fabs(s) < 1e-15) s = 0;
    return {c, s, -s, c, 0, 0};
}
// Applies t1, then t2. Scaling by 2 and then moving by 10 takes x 3 to 16; with the operands
// swapped it goes to 26.
CGAffineTransform CGAffineTransformConcat(CGAffineTransform t1, CGAffineTransform t2) {
    return {t1.a * t2.a + t1.b * t2.c, t1.a * t2.b + t1.b * t2.d,           t1.c * t2.a + t1.d * t2.c,
            t1.c * t2.b + t1.d * t2.d, t1.tx * t2.a + t1.ty * t2.c + t2.tx, t1.tx * t2.b + t1.ty * t2.d + t2.ty};
}
// The new step is the left operand, so it happens in t's own coordinates: moving a doubling
// transform by 5 gives tx 10. Scale and rotate below follow the same order.
CGAffineTransform CGAffineTransformTranslate(CGAffineTransform t, CGFloat tx, CGFloat ty) {
    return CGAffineTransformConcat(CGAffineTransformMakeTranslation(tx, ty), t);
}
CGAffineTransform CGAffineTransformScale(CGAffineTransform t, CGFloat sx, CGFloat sy) {
    return CGAffineTransformConcat(CGAffineTransformMakeScale(sx, sy), t);
}
CGAffineTransform CGAffineTransformRotate(CGAffineTransform t, CGFloat angle) {
    return CGAffineTransformConcat(CGAffineTransformMakeRotation(angle), t);
}
CGAffineTransform CGAffineTransformInvert(CGAffineTransform t) {
    CGFloat det = t.a * t.d - t.b * t.c;
    // A transform that flattens the plane has no inverse and comes back unchanged; this also
    // avoids the division by zero.
    if (det == 0) return t;
    CGAffineTransform r{t.d / det, -t.b / det, -t.c / det, t.a / det, 0, 0};
    // Sends t's translation back through the inverted matrix. For scale 2 and tx 10 the inverse is
    // scale 0.5 and tx -5, which takes 16 back to 3.
    r.tx = -(t.tx * r.a + t.ty * r.c);
    r.ty = -(t.tx * r.b + t.ty * r.d);
    return r;
}
bool CGAffineTransformIsIdentity(CGAffineTransform t) {
    return t == CGAffineTransformIdentity;
}
bool CGAffineTransformEqualToTransform(CGAffineTransform a, CGAffineTransform b) {
    return a == b;
}
CGPoint CGPointApplyAffineTransform(CGPoint p, CGAffineTransform t) {
    return {t.a * p.x + t.c * p.y + t.tx, t.b * p.x + t.d * p.y + t.ty};
}
// A size has no position, so the translation is left out. Components can turn negative: a quarter
// turn makes the width minus the old height.
CGSize CGSizeApplyAffineTransform(CGSize s, CGAffineTransform t) {
    return {t.a * s.width + t.c * s.height, t.b * s.width + t.d * s.height};
}
// Returns the upright box around the four moved corners, since under rotation any of them can be
// the outermost. A 10 by 4 rectangle at the origin, given a quarter turn, becomes 4 by 10 at (-4,
// 0).
CGRect CGRectApplyAffineTransform(CGRect r, CGAffineTransform t) {
    if (CGRectIsNull(r)) return r;
    r = CGRectStandardize(r);
    CGPoint p[4] = {r.origin,
                    {r.origin.x + r.size.width, r.origin.y},
                    {r.origin.x, r.origin.y + r.size.height},
                    {r.origin.x + r.size.width, r.origin.y + r.size.height}};
    // Starting inside out lets the first corner set all four limits.
    CGFloat x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (auto& q : p) {
        CGPoint m = CGPointApplyAffineTransform(q, t);
        x0 = std::min(x0, m.x);
        y0 = std::min(y0, m.y);
        x1 = std::max(x1, m.x);
        y1 = std::max(y1, m.y);
    }
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

namespace {
std::string num(CGFloat v) {
    char b[32];
    // %g keeps six significant digits and drops trailing zeros, so 100 prints as "100" and 1234567
    // as "1.23457e+06".
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}
}  // namespace
std::string NSStringFromCGPoint(CGPoint p) {
    return "{" + num(p.x) + ", " + num(p.y) + "}";
}
std::string NSStringFromCGSize(CGSize s) {
    return "{" + num(s.width) + ", " + num(s.height) + "}";
}
std::string NSStringFromCGRect(CGRect r) {
    return "{" + NSStringFromCGPoint(r.origin) + ", " + NSStringFromCGSize(r.size) + "}";
}
