// The Qt image behind a CGImage, for the platform's own modules (UIKit, assets, media,
// share). App code never includes this header.
#ifndef ZQE_PLATFORM_IMAGEIO_CGIMAGEQT_H
#define ZQE_PLATFORM_IMAGEIO_CGIMAGEQT_H

#include <QImage>

#include "imageio/ImageIO.h"

struct CGImage::Impl {
    QImage image;  // Format_ARGB32 (not premultiplied)
};

// A CGImage over `image` (converted to ARGB32); null for a null image.
CGImageRef CGImage_FromQImage(const QImage& image);
// A CGImage of `width` x `height` whose pixels `decode` makes when they are first needed
// (converted to ARGB32; a null image or one of another size gives transparent pixels of
// that size). Null for sizes below 1 or over the allocation limit.
CGImageRef CGImage_Deferred(int width, int height, std::function<QImage()> decode);
inline const QImage& CGImage_QImage(const CGImage& image) { return image.impl().image; }

#endif
