// Image I/O against real codecs: fixtures are made here with Qt's writer and exiv2
// directly, so the stand-in's own encoders are not what checks its decoders.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <exiv2/exiv2.hpp>

#include "imageio/ImageIO.h"

namespace {

// A failed write is recorded as a test failure but does not stop the test, which goes on with
// whatever bytes were produced.
std::string jpegOf(const QImage& image, int quality = 90) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    EXPECT_TRUE(writer.write(image));
    return std::string(out.constData(), out.size());
}

// Runs `edit` on the parsed Exif data and returns the rewritten file. Nothing is caught, so an
// exiv2 exception fails the test using the fixture.
std::string withExif(const std::string& jpeg, const std::function<void(Exiv2::ExifData&)>& edit) {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(jpeg.data()), jpeg.size());
    image->readMetadata();
    edit(image->exifData());
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.open();
    std::string out(io.size(), '\0');
    io.read(reinterpret_cast<Exiv2::byte*>(out.data()), out.size());
    io.close();
    return out;
}

// Reads one tag with exiv2 directly, bypassing the image I/O functions under test. An absent tag
// gives an empty string, so comparing with a non-empty text also checks presence.
std::string exifText(const std::string& jpeg, const char* key) {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(jpeg.data()), jpeg.size());
    image->readMetadata();
    auto it = image->exifData().findKey(Exiv2::ExifKey(key));
    return it == image->exifData().end() ? std::string() : it->toString();
}

class ImageIOTest : public ::testing::Test {
protected:
    // The allocation limit is set without naming a source, so a value lowered by one test would
    // carry over to the next. TearDown runs even when an ASSERT ends the test early.
    void TearDown() override { ImageIO_SetAllocationLimitMB(128); }
};

TEST_F(ImageIOTest, LargeRotatedJpegGivesUprightThumbnailByScaledDecode) {
    QImage big(4000, 3000, QImage::Format_RGB32);
    big.fill(QColor(200, 40, 40));
    // Orientation 6 needs a quarter turn to be shown upright, so width and height change places.
    std::string jpeg = withExif(jpegOf(big, 80), [](Exiv2::ExifData& e) { e["Exif.Image.Orientation"] = uint16_t(6); });

    // A limit far below the 48 MB full bitmap: only a scaled decode can succeed.
    ImageIO_SetAllocationLimitMB(8);
    CGImageSourceRef source = CGImageSourceCreateWithData(jpeg);
    NSError error;
    EXPECT_EQ(CGImageSourceCreateImageAtIndex(source, 0, &error), nullptr);
    EXPECT_EQ(error.code, kImageIOErrorTooLarge);

    // The longer side is fitted to 640: 4000 x 3000 scaled by 0.16 is 640 x 480, and turning it
    // upright gives 480 x 640.
    CGImageRef thumb = CGImageSourceCreateThumbnailAtIndex(source, 0, 640, true, &error);
    ASSERT_NE(thumb, nullptr);
    EXPECT_EQ(thumb->width(), 480);
    EXPECT_EQ(thumb->height(), 640);
    // Without the transform the thumbnail keeps the stored layout, so the same scale gives 640 x
    // 480.
    CGImageRef stored = CGImageSourceCreateThumbnailAtIndex(source, 0, 640, false);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->width(), 640);
    EXPECT_EQ(stored->height(), 480);

    // Properties are read with the 8 MB limit still in force. They report the stored size, not the
    // upright one, with the orientation beside it.
    NSDictionary props = CGImageSourceCopyPropertiesAtIndex(source, 0);
    EXPECT_EQ(props[kCGImagePropertyPixelWidth].intValue(), 4000);
    EXPECT_EQ(props[kCGImagePropertyPixelHeight].intValue(), 3000);
    EXPECT_EQ(props[kCGImagePropertyOrientation].intValue(), 6);
    EXPECT_EQ(CGImageSourceGetType(source), kUTTypeJPEG);
}

TEST_F(ImageIOTest, SmallImageIsNotEnlarged) {
    QImage small(100, 50, QImage::Format_RGB32);
    small.fill(Qt::blue);
    // 640 is an upper bound, not a target size: both sides already fit, so 100 x 50 comes back as
    // it is.
    CGImageRef thumb = CGImageSourceCreateThumbnailAtIndex(CGImageSourceCreateWithData(jpegOf(small)), 0, 640, true);
    ASSERT_NE(thumb, nullptr);
    EXPECT_EQ(thumb->width(), 100);
    EXPECT_EQ(thumb->height(), 50);
}

TEST_F(ImageIOTest, DamagedBytesAndBadRangesAreErrors) {
    NSError error;
    EXPECT_EQ(CGImageSourceCreateImageAtIndex(CGImageSourceCreateWithData("not an image at all"), 0, &error), nullptr);
    EXPECT_EQ(error.code, kImageIOErrorNotAnImage);
    // These bytes begin like a JPEG but hold no picture, so recognising the opening bytes alone is
    // not enough; the properties must come back empty.
    EXPECT_EQ(CGImageSourceCopyPropertiesAtIndex(CGImageSourceCreateWithData("\xff\xd8\xff garbage"), 0).count(), 0u);
    std::string jpeg = jpegOf(QImage(8, 8, QImage::Format_RGB32));
    // The range starts two bytes before the end and asks for three, so it runs one byte past the
    // data.
    EXPECT_EQ(CGImageSourceCreateWithDataRange(jpeg, jpeg.size() - 2, 3, &error), nullptr);
    EXPECT_EQ(error.code, kImageIOErrorBadRange);
    EXPECT_EQ(CGImageSourceCreateWithURL("/nonexistent/x.jpg", &error), nullptr);
    EXPECT_EQ(error.code, kImageIOErrorNotReadable);
}

TEST_F(ImageIOTest, MemberOfConcatenatedFileDecodesByRange) {
    // The sizes differ so that the result shows which member was decoded: starting at offset 0
    // would give 10 x 20 instead of 30 x 15.
    QImage a(10, 20, QImage::Format_RGB32), b(30, 15, QImage::Format_RGB32);
    a.fill(Qt::red);
    b.fill(Qt::green);
    std::string first = jpegOf(a), second = jpegOf(b);
    std::string mpo = first + second;
    CGImageRef member = CGImageSourceCreateImageAtIndex(CGImageSourceCreateWithDataRange(mpo, first.size(), second.size()), 0);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->width(), 30);
    EXPECT_EQ(member->height(), 15);
}

TEST_F(ImageIOTest, TwoDatesWrittenAreReadBackByExiv2) {
    CGImageRef image = CGImageCreateFilled(64, 48, 0xff336699);
    std::optional<std::string> jpeg = ImageIO_EncodeJPEG(image, 1.0);
    ASSERT_TRUE(jpeg);
    // One call has to fill both date tags. They are checked through exiv2 first, then the original
    // date through the library's own properties, so writer and reader cannot agree on a shared
    // mistake.
    std::optional<std::string> dated = ImageIO_WriteExifDates(*jpeg, "2013:07:04 10:20:30");
    ASSERT_TRUE(dated);
    EXPECT_EQ(exifText(*dated, "Exif.Photo.DateTimeOriginal"), "2013:07:04 10:20:30");
    EXPECT_EQ(exifText(*dated, "Exif.Photo.DateTimeDigitized"), "2013:07:04 10:20:30");
    NSDictionary props = CGImageSourceCopyPropertiesAtIndex(CGImageSourceCreateWithData(*dated), 0);
    EXPECT_EQ(props[kCGImagePropertyExifDictionary][kCGImagePropertyExifDateTimeOriginal].stringValue(), "2013:07:04 10:20:30");
}

TEST_F(ImageIOTest, WholeMetadataSurvivesAReencode) {
    std::string original = withExif(jpegOf(QImage(16, 16, QImage::Format_RGB32)), [](Exiv2::ExifData& e) {
        // The camera make is not among the tags that readMetadata and writeMetadata handle one by
        // one, so it survives only if the whole Exif set is copied.
        e["Exif.Image.Make"] = "TestCam";
        e["Exif.Photo.DateTimeOriginal"] = "2001:02:03 04:05:06";
    });
    std::optional<std::string> fresh = ImageIO_EncodeJPEG(CGImageCreateFilled(16, 16, 0xff000000), 0.5);
    ASSERT_TRUE(fresh);
    std::optional<std::string> copied = ImageIO_CopyMetadata(original, *fresh);
    ASSERT_TRUE(copied);
    EXPECT_EQ(exifText(*copied, "Exif.Image.Make"), "TestCam");
    EXPECT_EQ(exifText(*copied, "Exif.Photo.DateTimeOriginal"), "2001:02:03 04:05:06");
}

// The eight orientations: for each, where the stored bitmap holds the corners of the
// upright picture (R top-left, G top-right, B bottom-left, W bottom-right), from the
// Exif definition of where stored row 0 and column 0 are shown.
TEST_F(ImageIOTest, EightOrientationCornerFixtureRedrawsExactly) {
    const uint32_t R = 0xffff0000, G = 0xff00ff00, B = 0xff0000ff, W = 0xffffffff;
    struct Case {
        int orientation;
        // Codes 5 to 8 swap the axes, so their stored bitmaps are 2 x 3.
        int w, h;                    // stored size (upright is 3 x 2)
        uint32_t tl, tr, bl, br;     // stored corners
    };
    // Take code 6: stored row 0 is shown as the right edge and stored column 0 as the top. Stored
    // top-left is therefore the upright top-right, G; stored top-right is bottom-right, W;
    // bottom-left is top-left, R; and bottom-right is bottom-left, B.
    const Case cases[] = {
        {1, 3, 2, R, G, B, W}, {2, 3, 2, G, R, W, B}, {3, 3, 2, W, B, G, R}, {4, 3, 2, B, W, R, G},
        {5, 2, 3, R, B, G, W}, {6, 2, 3, G, W, R, B}, {7, 2, 3, W, G, B, R}, {8, 2, 3, B, R, W, G},
    };
    for (const Case& c : cases) {
        // Adds the orientation code to any failure message, since all eight cases share the same
        // assertions.
        SCOPED_TRACE(c.orientation);
        // Grey marks the pixels that are not corners, so one landing in a corner, or a corner
        // colour landing elsewhere, can be seen.
        CGImageRef stored = CGImageCreateFilled(c.w, c.h, 0xff808080);
        stored = CGImageCreateCopyWithPixel(stored, 0, 0, c.tl);
        stored = CGImageCreateCopyWithPixel(stored, c.w - 1, 0, c.tr);
        stored = CGImageCreateCopyWithPixel(stored, 0, c.h - 1, c.bl);
        stored = CGImageCreateCopyWithPixel(stored, c.w - 1, c.h - 1, c.br);
        CGImageRef up = ImageIO_RedrawUpright(stored, c.orientation);
        ASSERT_EQ(up->width(), 3);
        ASSERT_EQ(up->height(), 2);
        EXPECT_EQ(up->pixelAt(0, 0), R);
        EXPECT_EQ(up->pixelAt(2, 0), G);
        EXPECT_EQ(up->pixelAt(0, 1), B);
        EXPECT_EQ(up->pixelAt(2, 1), W);
        // The middle of the upright top row is no corner in any of the cases and must still be
        // grey.
        EXPECT_EQ(up->pixelAt(1, 0), 0xff808080u);
    }
    CGImageRef same = CGImageCreateFilled(3, 2, R);
    // 9 is no orientation code; the very same image object is expected back, not an equal copy.
    EXPECT_EQ(ImageIO_RedrawUpright(same, 9), same);
}

TEST_F(ImageIOTest, DownscaleKeepsPixelCountWithinBound) {
    CGImageRef image = CGImageCreateFilled(3000, 2000, 0xff000000);
    // 3000 x 2000 is exactly 6,000,000 pixels. The bound is inclusive, so the image itself is
    // returned.
    CGImageRef down = ImageIO_DownscaleToPixelCount(image, 6000000);
    EXPECT_EQ(down, image);
    CGImageRef bigger = ImageIO_DownscaleToPixelCount(CGImageCreateFilled(4000, 3000, 0xff000000), 6000000);
    // 4000 x 3000 is twice the bound, so each side shrinks by about 0.707, to roughly 2828 x 2121.
    // Rounding may shift the ratio slightly, hence the tolerance below, but must not push the
    // product over the bound.
    EXPECT_LE(int64_t(bigger->width()) * bigger->height(), 6000000);
    EXPECT_NEAR(double(bigger->width()) / bigger->height(), 4.0 / 3.0, 0.01);
    std::optional<std::string> png = ImageIO_EncodePNG(CGImageCreateFilled(5, 5, 0x80ff0000));
    ASSERT_TRUE(png);
    CGImageRef back = CGImageSourceCreateImageAtIndex(CGImageSourceCreateWithData(*png), 0);
    ASSERT_NE(back, nullptr);
    // Half-transparent red must come back with its red at full strength: the alpha survives the
    // PNG round trip and the colour is not left multiplied by it.
    EXPECT_EQ(back->pixelAt(2, 2), 0x80ff0000u);
}

}  // namespace
