// Colours, fonts and text metrics, images, Core Graphics drawing.
#include <gtest/gtest.h>

#include <cmath>

#include "foundation/NSBundle.h"
#include "imageio/ImageIO.h"
#include "test_support.h"
#include "uikit/qt_bridge.h"
#include "uikit_testing/UITestHarness.h"

namespace {

using zqe_test::TempDir;
using zqe_test::WriteFile;

class Drawing : public ::testing::Test {
protected:
    void SetUp() override { UITesting_Setup(); }
};

// An image of `w` x `h` pixels filled by `fill(x, y)` (ARGB).
UIImagePtr makeImage(int w, int h, CGFloat scale, uint32_t (*fill)(int, int)) {
    QImage img = UIKitQt_NewImage(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.setPixel(x, y, fill(x, y));
    return UIImage::imageWithCGImage_scale_orientation(UIKitQt_ImageFromQImage(img), scale, 0);
}

UIImagePtr drawn(CGSize size, CGFloat scale, const std::function<void(CGContextRef)>& draw) {
    UIGraphicsBeginImageContextWithOptions(size, false, scale);
    draw(UIGraphicsGetCurrentContext());
    UIImagePtr img = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    return img;
}

uint32_t px(const UIImagePtr& img, int x, int y) {
    // Rounded to the nearest multiple of 4 per channel: premultiplied storage may be off
    // by one after compositing.
    uint32_t p = img->CGImage()->pixelAt(x, y), out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        uint32_t c = (p >> shift) & 0xff;
        c = std::min<uint32_t>(255, (c + 2) / 4 * 4);
        if (c == 252 || c == 256) c = 255;
        out |= c << shift;
    }
    return out;
}

TEST_F(Drawing, ColoursClampAndInterpolate) {
    auto c = UIColor::colorWithRed_green_blue_alpha(1.5, -1, 0.5, 2);
    EXPECT_EQ(c->red(), 1);
    EXPECT_EQ(c->green(), 0);
    EXPECT_EQ(c->alpha(), 1);
    CGFloat w, a;
    EXPECT_TRUE(UIColor::grayColor()->getWhite_alpha(&w, &a));
    EXPECT_EQ(w, 0.5);
    auto mid = UIColorInterpolate(UIColor::blackColor(), UIColor::whiteColor(), 0.5);
    EXPECT_NEAR(mid->red(), 0.5, 1e-9);
    // A fade from clear keeps the target's hue.
    auto fade = UIColorInterpolate(UIColor::clearColor(), UIColor::redColor(), 0.5);
    EXPECT_EQ(fade->red(), 1);
    EXPECT_NEAR(fade->alpha(), 0.5, 1e-9);
    EXPECT_FALSE(UIColor::colorWithPatternImage(makeImage(2, 2, 1, [](int, int) {
                     return 0xff000000u;
                 }))->getRed_green_blue_alpha(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(Drawing, PatternColoursTileTheImageAtItsScale) {
    // A 2x2-pixel checker at scale 2 is one point: the tile repeats every point.
    auto checker = makeImage(2, 2, 2, [](int x, int) { return x == 0 ? 0xffff0000u : 0xff0000ffu; });
    auto img = drawn(CGSizeMake(4, 1), 2, [&](CGContextRef c) {
        CGContextSetFillColorWithColor(c, UIColor::colorWithPatternImage(checker));
        CGContextFillRect(c, CGRectMake(0, 0, 4, 1));
    });
    ASSERT_EQ(img->CGImage()->width(), 8);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(px(img, x, 0), x % 2 == 0 ? 0xffff0000u : 0xff0000ffu) << x;
}

TEST_F(Drawing, FontsMeasureWithTheInstalledFamily) {
    auto f = UIFont::systemFontOfSize(17);
    CGSize one = NSString_sizeWithFont("Hello", f);
    CGSize two = NSString_sizeWithFont("HelloHello", f);
    EXPECT_GT(one.width, 30);
    EXPECT_LT(one.width, 60);
    EXPECT_NEAR(two.width, 2 * one.width, 2);
    EXPECT_EQ(one.height, std::ceil(f->lineHeight()));
    EXPECT_GT(NSString_sizeWithFont("Hello", UIFont::fontWithName_size("Helvetica-Bold", 17)).width, one.width - 1);
    // Wrapping to a width: more lines, no line wider than the width.
    CGSize wrapped = NSString_sizeWithFont_constrainedToSize_lineBreakMode(
        "one two three four five six", f, CGSizeMake(80, 1000), NSLineBreakByWordWrapping);
    EXPECT_LE(wrapped.width, 80);
    EXPECT_GE(wrapped.height, 3 * std::floor(f->lineHeight()));
    // A height limit keeps whole lines only.
    CGSize capped = NSString_sizeWithFont_constrainedToSize_lineBreakMode(
        "one two three four five six", f, CGSizeMake(80, f->lineHeight() * 2), NSLineBreakByWordWrapping);
    EXPECT_EQ(capped.height, std::ceil(f->lineHeight() * 2));
}

TEST_F(Drawing, MinimumFontSizeShrinksThenTruncates) {
    TextMetrics_Install(TextMetrics_Fixed(0.5, 1.2));  // every character half the size wide
    auto f = UIFont::systemFontOfSize(20);
    struct Case {
        std::string text;
        CGFloat width, min, expectSize;
        bool truncated;
    } cases[] = {
        {"abcd", 100, 10, 20, false},                // fits: 40 wide
        {"abcdefghij", 80, 10, 16, false},           // shrinks to 16 (80 wide)
        {"abcdefghijklmnopqrst", 80, 10, 10, true},  // minimum reached, then cut
    };
    for (const auto& c : cases) {
        CGFloat actual = 0;
        CGSize s = NSString_sizeWithFont_minFontSize_actualFontSize_forWidth_lineBreakMode(
            c.text, f, c.min, &actual, c.width, NSLineBreakByTruncatingTail);
        EXPECT_EQ(actual, c.expectSize) << c.text;
        EXPECT_LE(s.width, c.width) << c.text;
        std::string shown = NSString_truncate(c.text, f->fontWithSize(actual), c.width, NSLineBreakByTruncatingTail);
        EXPECT_EQ(shown != c.text, c.truncated) << shown;
    }
    EXPECT_EQ(NSString_truncate("abcdefghij", f, 50, NSLineBreakByTruncatingHead), "\xE2\x80\xA6ghij");
    EXPECT_EQ(NSString_truncate("abcdefghij", f, 50, NSLineBreakByTruncatingMiddle), "ab\xE2\x80\xA6ij");
    TextMetrics_Install(nullptr);
}

// Word wrapping breaks a word wider than any line by characters, on a line of its own, and
// only that word: the words after it wrap by words again. A label of such a text (a long
// file name) grows to the lines it needs instead of being cut at its edge.
TEST_F(Drawing, AWordWiderThanTheLineBreaksByCharactersAndOnlyThatWord) {
    TextMetrics_Install(TextMetrics_Fixed(0.5, 1.2));  // 20 points: 10 wide, 24 high
    auto f = UIFont::systemFontOfSize(20);
    const struct {
        std::string text;
        std::vector<std::string> lines;  // at 100 points: ten characters a line
    } cases[] = {
        {"abcdefghijklmnopqrstuvwxy", {"abcdefghij", "klmnopqrst", "uvwxy"}},
        {"abcdefghijklmnopqrstuvwxy ab cd ef", {"abcdefghij", "klmnopqrst", "uvwxy ab", "cd ef"}},
        {"ab abcdefghijklmno cd ef", {"ab", "abcdefghij", "klmno cd", "ef"}},
        {"ab cd ef gh ij", {"ab cd ef", "gh ij"}},
        // The next paragraph's words too.
        {"ab abcdefghijklmnop to activate\nkeeps words", {"ab", "abcdefghij", "klmnop to", "activate", "keeps", "words"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TextMetrics_Current().wrap(c.text, *f, 100, NSLineBreakByWordWrapping), c.lines) << c.text;
    }
    auto label = std::make_shared<UILabel>(CGRectMake(0, 0, 100, 24));
    label->setFont(f);
    label->setNumberOfLines(0);
    label->setText("IMG_0001_holiday.jpg");
    label->sizeToFit();
    EXPECT_EQ(label->frame().size, CGSizeMake(100, 48));
    TextMetrics_Install(nullptr);
}

TEST_F(Drawing, ImagesKeepScaleAndOrientation) {
    auto base = makeImage(40, 20, 1, [](int, int) { return 0xff00ff00u; });
    struct Case {
        int orientation;
        CGFloat scale;
        CGSize size;
        int expectOrientation;
    } cases[] = {
        {UIImageOrientationUp, 1, {40, 20}, 0},
        {UIImageOrientationUp, 2, {20, 10}, 0},
        {UIImageOrientationLeft, 1, {20, 40}, 2},
        {UIImageOrientationRightMirrored, 2, {10, 20}, 7},
        {9, 1, {40, 20}, 0},  // unknown orientations are taken as up
        {-1, 1, {40, 20}, 0},
    };
    for (const auto& c : cases) {
        auto img = UIImage::imageWithCGImage_scale_orientation(base->CGImage(), c.scale, c.orientation);
        EXPECT_EQ(img->size(), c.size) << c.orientation;
        EXPECT_EQ(img->imageOrientation(), c.expectOrientation);
    }
    // An image turned "right" (stored rotated) draws upright: its top row lands on the right.
    auto marked = makeImage(4, 2, 1, [](int, int y) { return y == 0 ? 0xffff0000u : 0xff0000ffu; });
    auto right = UIImage::imageWithCGImage_scale_orientation(marked->CGImage(), 1, UIImageOrientationRight);
    auto out = drawn(right->size(), 1, [&](CGContextRef) { right->drawInRect(CGRectMake(0, 0, 2, 4)); });
    EXPECT_EQ(px(out, 1, 0), 0xffff0000u);
    EXPECT_EQ(px(out, 0, 0), 0xff0000ffu);
}

TEST_F(Drawing, DecodingRefusesGarbageAndRoundTrips) {
    EXPECT_EQ(UIImage::imageWithData(NSData{"not an image"}), nullptr);
    EXPECT_EQ(UIImage::imageWithData(NSData{}), nullptr);
    auto img = makeImage(8, 6, 1, [](int x, int) { return x < 4 ? 0xffff0000u : 0x800000ffu; });
    auto png = UIImage::imageWithData(UIImagePNGRepresentation(img));
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(png->CGImage()->pixelAt(0, 0), 0xffff0000u);
    EXPECT_EQ(qAlpha(png->CGImage()->pixelAt(6, 0)), 0x80);
    auto jpeg = UIImage::imageWithData(UIImageJPEGRepresentation(img, 1.0));
    ASSERT_NE(jpeg, nullptr);
    EXPECT_EQ(jpeg->size(), CGSizeMake(8, 6));
    EXPECT_TRUE(UIImagePNGRepresentation(nullptr).bytes.empty());
}

// A JPEG with an Exif segment of just its Orientation, right after the start of the image.
std::string JpegWithOrientation(const UIImagePtr& image, int orientation) {
    const std::string jpeg = UIImageJPEGRepresentation(image, 1.0).bytes;
    std::string tiff("MM\0\x2a\0\0\0\x08\0\x01", 10);               // big-endian, IFD0 at 8, one entry
    tiff += std::string("\x01\x12\0\x03\0\0\0\x01", 8);            // Orientation, a short
    tiff += std::string{'\0', static_cast<char>(orientation), '\0', '\0'};
    tiff += std::string(4, '\0');                                         // no further IFD
    const std::string body = std::string("Exif\0\0", 6) + tiff;
    const size_t length = body.size() + 2;
    std::string segment = "\xff\xe1";
    segment += static_cast<char>(length >> 8);
    segment += static_cast<char>(length & 0xff);
    return jpeg.substr(0, 2) + segment + body + jpeg.substr(2);
}

TEST_F(Drawing, ADecodedImageKeepsItsPixelsAndTakesItsOrientationFromItsExif) {
    // A 4 x 2 picture whose top row is red: stored as it is, shown as its Exif says.
    auto stored = makeImage(4, 2, 1, [](int, int y) { return y == 0 ? 0xffff0000u : 0xff0000ffu; });
    const struct {
        int exif;
        UIImageOrientation orientation;
    } cases[] = {{1, UIImageOrientationUp},           {2, UIImageOrientationUpMirrored},
                 {3, UIImageOrientationDown},         {4, UIImageOrientationDownMirrored},
                 {5, UIImageOrientationLeftMirrored}, {6, UIImageOrientationRight},
                 {7, UIImageOrientationRightMirrored}, {8, UIImageOrientationLeft}};
    for (const auto& c : cases) {
        auto decoded = UIImage::imageWithData(NSData{JpegWithOrientation(stored, c.exif)});
        ASSERT_NE(decoded, nullptr) << c.exif;
        EXPECT_EQ(decoded->imageOrientation(), c.orientation) << c.exif;
        EXPECT_EQ(CGImageGetWidth(decoded->CGImage()), 4u) << c.exif;  // as stored
        const bool turned = c.exif >= 5;
        EXPECT_EQ(decoded->size(), turned ? CGSizeMake(2, 4) : CGSizeMake(4, 2)) << c.exif;
    }
}

TEST_F(Drawing, ImagesNamedFindTheVariantForTheDevice) {
    TempDir dir;
    auto red = makeImage(10, 10, 1, [](int, int) { return 0xffff0000u; });
    auto blue = makeImage(20, 20, 1, [](int, int) { return 0xff0000ffu; });
    ASSERT_TRUE(WriteFile(dir.path() + "/button.png", UIImagePNGRepresentation(red).bytes));
    ASSERT_TRUE(WriteFile(dir.path() + "/button@2x.png", UIImagePNGRepresentation(blue).bytes));
    NSBundle_SetMainBundlePath(dir.path());
    UITestHarness phone(UIUserInterfaceIdiomPhone, {320, 480}, 1);
    auto one = UIImage::imageNamed("button");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->scale(), 1);
    UIScreen::configureMainScreen({320, 480}, 2);
    UIImage::clearNamedCache();
    auto two = UIImage::imageNamed("button.png");
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->scale(), 2);
    EXPECT_EQ(two->size(), CGSizeMake(10, 10));
    EXPECT_EQ(UIImage::imageNamed("missing"), nullptr);
    EXPECT_EQ(UIImage::imageNamed("../button"), nullptr);
    NSBundle_SetMainBundlePath("");
}

// Bundle art is decoded when it is first drawn (or its pixels read), not when it is named:
// a screen built ahead of being shown costs no decode. Its size comes from the file's
// header at once; a file that is no image is no image; one whose pixel data is damaged
// past a good header keeps its size (and draws what decodes of it, if anything).
TEST_F(Drawing, ImagesNamedAreDecodedWhenFirstDrawn) {
    TempDir dir;
    auto red = makeImage(12, 6, 1, [](int, int) { return 0xffff0000u; });
    auto green = makeImage(12, 6, 1, [](int, int) { return 0xff00ff00u; });
    const std::string redPng = UIImagePNGRepresentation(red).bytes;
    ASSERT_TRUE(WriteFile(dir.path() + "/art.png", redPng));
    // Its header whole, its pixel data cut short.
    ASSERT_TRUE(WriteFile(dir.path() + "/damaged.png", redPng.substr(0, redPng.size() - 20)));
    ASSERT_TRUE(WriteFile(dir.path() + "/text.png", "no picture here"));
    NSBundle_SetMainBundlePath(dir.path());
    UITestHarness phone(UIUserInterfaceIdiomPhone, {320, 480}, 1);
    UIImage::clearNamedCache();

    auto art = UIImage::imageNamed("art");
    ASSERT_NE(art, nullptr);
    EXPECT_EQ(art->size(), CGSizeMake(12, 6));
    // Not decoded yet: the file as it is at the first draw is what shows.
    ASSERT_TRUE(WriteFile(dir.path() + "/art.png", UIImagePNGRepresentation(green).bytes));
    auto w = phone.makeWindow();
    auto view = std::make_shared<UIImageView>(art);
    w->addSubview(view);
    Snapshot shot = phone.snapshotOfView(view);
    EXPECT_EQ(shot.pixel(6, 3), 0xff00ff00u);
    EXPECT_EQ(art->CGImage()->pixelAt(0, 0), 0xff00ff00u);
    EXPECT_EQ(UIImage::imageNamed("art"), art);  // cached by name

    auto damaged = UIImage::imageNamed("damaged");
    ASSERT_NE(damaged, nullptr);
    EXPECT_EQ(damaged->size(), CGSizeMake(12, 6));
    EXPECT_EQ(damaged->CGImage()->width(), 12);
    const uint32_t shown = damaged->CGImage()->pixelAt(6, 3);
    EXPECT_TRUE(shown == 0u || shown == 0xffff0000u) << std::hex << shown;
    EXPECT_EQ(UIImage::imageNamed("text"), nullptr);
    view->removeFromSuperview();
    UIImage::clearNamedCache();
    NSBundle_SetMainBundlePath("");
}

TEST_F(Drawing, PatternsOfDoubleScaleFilesTileAtTheirPointSize) {
    // A 2 x 8 pixel "@2x" tile (4 points high, a red top row) as a view's background at
    // scale 2: the red row comes back every 8 pixels, not every 4.
    TempDir dir;
    auto tile = makeImage(2, 8, 2, [](int, int y) { return y == 0 ? 0xffff0000u : 0xff000000u; });
    ASSERT_TRUE(WriteFile(dir.path() + "/stripe@2x.png", UIImagePNGRepresentation(tile).bytes));
    UITestHarness h(UIUserInterfaceIdiomPhone, {320, 480}, 2);
    auto image = UIImage::imageWithContentsOfFile(dir.path() + "/stripe@2x.png");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size(), CGSizeMake(1, 4));
    auto w = h.makeWindow();
    auto v = std::make_shared<UIView>(CGRectMake(0, 0, 20, 40));
    v->setBackgroundColor(UIColor::colorWithPatternImage(image));
    w->addSubview(v);
    Snapshot shot = h.snapshotOfView(v);
    std::vector<int> red;
    for (int y = 0; y < 40; ++y)
        if (((shot.pixel(5, y) >> 16) & 0xff) > 128) red.push_back(y);
    EXPECT_EQ(red, (std::vector<int>{0, 8, 16, 24, 32}));
}

TEST_F(Drawing, CapInsetsKeepTheCapsUnscaled) {
    // A 31-point three-slice: red 15-point caps, a one-point green middle.
    auto art = makeImage(31, 10, 1, [](int x, int) { return (x < 15 || x >= 16) ? 0xffff0000u : 0xff00ff00u; });
    auto three = art->resizableImageWithCapInsets(UIEdgeInsetsMake(0, 15, 0, 15));
    auto out = drawn(CGSizeMake(200, 10), 1, [&](CGContextRef) { three->drawInRect(CGRectMake(0, 0, 200, 10)); });
    for (int x : {0, 7, 14, 185, 192, 199}) EXPECT_EQ(px(out, x, 5), 0xffff0000u) << x;
    for (int x : {15, 50, 100, 184}) EXPECT_EQ(px(out, x, 5), 0xff00ff00u) << x;
    auto stretched = art->stretchableImageWithLeftCapWidth_topCapHeight(15, 0);
    EXPECT_EQ(stretched->capInsets().right, 15);
    EXPECT_EQ(stretched->resizingMode(), UIImageResizingModeStretch);
}

TEST_F(Drawing, GradientsShadowsAndPaths) {
    // A radial backdrop clear at the centre and 0.75 black beyond its end.
    CGFloat comps[] = {0, 0, 0, 0, 0, 0, 0, 0.75};
    auto g = CGGradientCreateWithColorComponents(CGColorSpaceCreateDeviceRGB(), comps, nullptr, 2);
    auto radial = drawn(CGSizeMake(100, 100), 1, [&](CGContextRef c) {
        CGContextDrawRadialGradient(c, g, CGPointMake(50, 50), 0, CGPointMake(50, 50), 40,
                                    kCGGradientDrawsAfterEndLocation);
    });
    EXPECT_LT(qAlpha(px(radial, 50, 50)), 10);
    EXPECT_NEAR(qAlpha(px(radial, 0, 0)), 191, 3);
    // Without the option nothing is drawn beyond the end circle.
    auto bounded = drawn(CGSizeMake(100, 100), 1, [&](CGContextRef c) {
        CGContextDrawRadialGradient(c, g, CGPointMake(50, 50), 0, CGPointMake(50, 50), 40, 0);
    });
    EXPECT_EQ(qAlpha(px(bounded, 0, 0)), 0);
    // Linear: padded only on the side asked.
    CGFloat lin[] = {1, 0, 0, 1, 0, 0, 1, 1};
    auto lg = CGGradientCreateWithColorComponents(CGColorSpaceCreateDeviceRGB(), lin, nullptr, 2);
    auto linear = drawn(CGSizeMake(100, 10), 1, [&](CGContextRef c) {
        CGContextDrawLinearGradient(c, lg, CGPointMake(25, 0), CGPointMake(75, 0), kCGGradientDrawsAfterEndLocation);
    });
    EXPECT_EQ(qAlpha(px(linear, 10, 5)), 0);
    EXPECT_EQ(px(linear, 90, 5), 0xff0000ffu);
    // Rounded corners from tangent arcs: the corner pixel stays empty, the edge middle is filled.
    auto rounded = drawn(CGSizeMake(40, 40), 1, [&](CGContextRef c) {
        CGContextMoveToPoint(c, 20, 0);
        CGContextAddArcToPoint(c, 40, 0, 40, 40, 10);
        CGContextAddArcToPoint(c, 40, 40, 0, 40, 10);
        CGContextAddArcToPoint(c, 0, 40, 0, 0, 10);
        CGContextAddArcToPoint(c, 0, 0, 40, 0, 10);
        CGContextClosePath(c);
        CGContextSetFillColorWithColor(c, UIColor::blackColor());
        CGContextFillPath(c);
    });
    EXPECT_EQ(qAlpha(px(rounded, 0, 0)), 0);
    EXPECT_EQ(qAlpha(px(rounded, 20, 1)), 255);
    EXPECT_EQ(qAlpha(px(rounded, 39, 20)), 255);
    // Even-odd: the inner square of two nested ones stays empty.
    auto ring = drawn(CGSizeMake(30, 30), 1, [&](CGContextRef c) {
        CGContextAddRect(c, CGRectMake(0, 0, 30, 30));
        CGContextAddRect(c, CGRectMake(10, 10, 10, 10));
        CGContextSetFillColorWithColor(c, UIColor::blackColor());
        CGContextEOFillPath(c);
    });
    EXPECT_EQ(qAlpha(px(ring, 15, 15)), 0);
    EXPECT_EQ(qAlpha(px(ring, 5, 5)), 255);
    // A shadow falls below a filled shape in view space.
    auto shadowed = drawn(CGSizeMake(40, 40), 1, [&](CGContextRef c) {
        CGContextSetShadowWithColor(c, CGSizeMake(0, 10), 0, UIColor::blackColor());
        CGContextSetFillColorWithColor(c, UIColor::whiteColor());
        CGContextFillRect(c, CGRectMake(10, 5, 20, 10));
    });
    EXPECT_EQ(px(shadowed, 20, 10), 0xffffffffu);
    EXPECT_EQ(px(shadowed, 20, 22), 0xff000000u);
}

TEST_F(Drawing, DrawImageUsesTheNativeUpwardSpace) {
    auto marked = makeImage(2, 2, 1, [](int, int y) { return y == 0 ? 0xffff0000u : 0xff0000ffu; });
    // In a view-space context the image comes out upside down, as on the platform...
    auto flipped = drawn(CGSizeMake(2, 2), 1,
                         [&](CGContextRef c) { CGContextDrawImage(c, CGRectMake(0, 0, 2, 2), marked->CGImage()); });
    EXPECT_EQ(px(flipped, 0, 0), 0xff0000ffu);
    // ...and upright after the usual flip of the CTM.
    auto upright = drawn(CGSizeMake(2, 2), 1, [&](CGContextRef c) {
        CGContextTranslateCTM(c, 0, 2);
        CGContextScaleCTM(c, 1, -1);
        CGContextDrawImage(c, CGRectMake(0, 0, 2, 2), marked->CGImage());
    });
    EXPECT_EQ(px(upright, 0, 0), 0xffff0000u);
    // A bitmap context is y-up already: the image is upright there.
    auto ctx = CGBitmapContextCreate(2, 2);
    CGContextDrawImage(ctx.get(), CGRectMake(0, 0, 2, 2), marked->CGImage());
    auto out = CGBitmapContextCreateImage(ctx.get());
    EXPECT_EQ(out->pixelAt(0, 0), 0xffff0000u);
    EXPECT_EQ(CGBitmapContextCreate(0, 5), nullptr);
}

// A draw made in bands leaves every pixel as the same draw made at once: the bands
// neither overlap (an edge row blended twice) nor leave a row out, whatever the
// painter's scale, offset and quarter turn, for image draws scaled smoothly and for fills.
TEST_F(Drawing, DrawsInBandsLeaveThePixelsOfADrawMadeAtOnce) {
    // 300 rows of half-transparent colour that changes every row and column.
    QImage source(120, 300, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x)
            source.setPixel(x, y, qPremultiply(qRgba((x * 7) & 0xff, (y * 3) & 0xff, (x + y) & 0xff, 128 + (y % 100))));
    struct Case {
        const char* name;
        QTransform transform;
        QRectF target;
    };
    const Case cases[] = {
        {"whole points", QTransform::fromTranslate(3, 5), QRectF(0, 0, 120, 300)},
        {"half a point down", QTransform::fromTranslate(2, 7.5), QRectF(0, 0.25, 100, 290.5)},
        {"twice the scale", QTransform::fromScale(2, 2), QRectF(1, 1, 60, 150)},
        {"scaled and offset", QTransform::fromScale(1.5, 1.5) * QTransform::fromTranslate(0.3, 0.7),
         QRectF(0.5, 0.5, 90, 200)},
        {"turned a quarter (landscape)", QTransform(0, 1, -1, 0, 600, 0), QRectF(0, 10, 110, 300)},
        {"turned and offset by half a point", QTransform(0, -1, 1, 0, 0.5, 600.5), QRectF(2, 3, 100, 250)},
        {"too few rows for bands", QTransform(), QRectF(0, 0, 40, 60)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto paint = [&](bool inBands, bool fill) {
            QImage out = UIKitQt_NewImage(620, 620);
            QPainter p(&out);
            p.setRenderHint(QPainter::Antialiasing);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.setTransform(c.transform);
            auto draw = [&] {
                if (fill)
                    p.fillRect(c.target, QColor(200, 40, 90, 150));
                else
                    p.drawImage(c.target, source);
            };
            if (inBands)
                UIKitQt_PaintInBands(p, c.target, draw);
            else
                draw();
            return out;
        };
        for (bool fill : {false, true}) {
            const QImage once = paint(false, fill), banded = paint(true, fill);
            int differing = 0;
            for (int y = 0; y < once.height(); ++y)
                for (int x = 0; x < once.width(); ++x)
                    if (once.pixel(x, y) != banded.pixel(x, y)) ++differing;
            EXPECT_EQ(differing, 0) << (fill ? "fill" : "image");
        }
    }
}

// An image view without an image shows what lies beneath it, and the image it is given
// later, and the view beneath again once the image is taken away.
TEST_F(Drawing, AnImageViewShowsTheImageItIsGivenAfterShowingNone) {
    UITestHarness h(UIUserInterfaceIdiomPhone, CGSizeMake(320, 480));
    auto window = h.makeWindow();
    window->setBackgroundColor(UIColor::whiteColor());
    auto view = std::make_shared<UIImageView>(CGRectMake(10, 10, 200, 150));
    window->addSubview(view);
    const CGPoint middle = CGPointMake(110, 85);
    EXPECT_EQ(h.snapshot().pixelAtPoint(middle), 0xffffffffu);
    view->setImage(UIImage::imageWithCGImage(CGImageCreateFilled(4, 4, 0xff2050d0u)));
    EXPECT_EQ(h.snapshot().pixelAtPoint(middle), 0xff2050d0u);
    view->setImage(nullptr);
    EXPECT_EQ(h.snapshot().pixelAtPoint(middle), 0xffffffffu);
}

// A view wholly off the screen (a screen about to slide in from below) is not drawn until
// some of it shows: its drawRect: is not called and no picture of it is made. Its subviews
// that reach onto the screen still show, unless it clips them to its bounds.
class CountingView : public UIView {
public:
    using UIView::UIView;
    void drawRect(CGRect) override {
        ++draws;
        CGContextSetFillColorWithColor(UIGraphicsGetCurrentContext(), UIColor::redColor()->CGColor());
        CGContextFillRect(UIGraphicsGetCurrentContext(), bounds());
    }
    int draws = 0;
};

// A slider's thumb and a switch's knob show whole and cast their shadows past the
// control's edges, not cut off at them.
TEST_F(Drawing, ThumbsShowWholeWithTheirShadowsPastTheControlsEdges) {
    UITestHarness h(UIUserInterfaceIdiomPhone, CGSizeMake(320, 480));
    auto window = h.makeWindow();
    window->setBackgroundColor(UIColor::colorWithWhite_alpha(0.5, 1));
    const int background = 128;
    // 24 points high: the 28-point thumb (centred at y 112) reaches 2 points past both edges.
    auto slider = std::make_shared<UISlider>(CGRectMake(40, 100, 244, 24));
    auto sw = std::make_shared<UISwitch>(CGRectMake(40, 200, 0, 0));
    window->addSubview(slider);
    window->addSubview(sw);
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        slider->setValue(on ? 1 : 0);
        sw->setOn(on);
        Snapshot shot = h.snapshot();
        const CGFloat thumb = on ? 40 + 244 - 14 : 40 + 14;
        for (CGFloat y : {98.5, 112.0, 125.5}) EXPECT_GT(shot.redAt(CGPointMake(thumb, y)), 245) << "thumb at y " << y;
        EXPECT_LT(shot.redAt(CGPointMake(thumb, 127.5)), background - 8) << "its shadow below the slider";
        // The track goes on beside the thumb, the thumb over it.
        EXPECT_NE(shot.redAt(CGPointMake(162, 112)), background);
        EXPECT_EQ(shot.redAt(CGPointMake(162, 99)), background);
        const CGFloat knob = 40 + (on ? 21.5 : 1.5) + 14;
        EXPECT_GT(shot.redAt(CGPointMake(knob, 215.5)), 245) << "the knob";
        EXPECT_LT(shot.redAt(CGPointMake(knob, 231.5)), background - 8) << "its shadow below the switch";
    }
    // Touches on the thumbs still reach their controls.
    EXPECT_EQ(window->hitTest_withEvent(CGPointMake(270, 112), nullptr), slider.get());
    EXPECT_EQ(window->hitTest_withEvent(CGPointMake(76, 215), nullptr), sw.get());
}

TEST_F(Drawing, AViewOffTheScreenIsDrawnWhenSomeOfItShows) {
    const struct {
        const char* name;
        bool clips;
        float alpha;  // below 1: the subtree is drawn as one picture
        bool childShows;
    } cases[] = {{"unclipped", false, 1, true}, {"clipped to its bounds", true, 1, false},
                 {"drawn as one picture", false, 0.5f, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UITestHarness h(UIUserInterfaceIdiomPhone, CGSizeMake(320, 480));
        auto window = h.makeWindow();
        window->setBackgroundColor(UIColor::whiteColor());
        auto below = std::make_shared<CountingView>(CGRectMake(0, 480, 320, 200));
        below->setClipsToBounds(c.clips);
        below->setAlpha(c.alpha);
        // A child reaching up over the screen's lower edge.
        auto child = std::make_shared<CountingView>(CGRectMake(10, -40, 100, 60));
        below->addSubview(child);
        window->addSubview(below);
        const CGPoint childOnScreen = CGPointMake(60, 460), lower = CGPointMake(200, 470);
        Snapshot shot = h.snapshot();
        EXPECT_EQ(below->draws, 0);
        EXPECT_EQ(child->draws, c.childShows ? 1 : 0);
        EXPECT_EQ(shot.pixelAtPoint(childOnScreen), c.childShows ? 0xffff0000u : 0xffffffffu);
        EXPECT_EQ(shot.pixelAtPoint(lower), 0xffffffffu);
        // Slid up by 20 points: its top shows.
        below->setFrame(CGRectMake(0, 460, 320, 200));
        shot = h.snapshot();
        EXPECT_EQ(below->draws, 1);
        if (c.alpha < 1)
            EXPECT_NE(shot.pixelAtPoint(lower), 0xffffffffu);  // red over white, half seen
        else
            EXPECT_EQ(shot.pixelAtPoint(lower), 0xffff0000u);
        below->removeFromSuperview();
    }
}

}  // namespace
