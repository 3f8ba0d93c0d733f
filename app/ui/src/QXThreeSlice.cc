/*
 * Draws an image by name, skipping empty rectangles and missing images, and builds on that a
 * horizontal strip with fixed end caps and a stretched middle.
 */
#include "ui/QXThreeSlice.h"

void QXDrawImageNamed(const std::string& name, CGRect rect) {
    if (rect.size.width <= 0 || rect.size.height <= 0) return;
    if (UIImagePtr image = UIImage::imageNamed(name)) image->drawInRect(rect);
}

void QXThreeSlice_Draw(CGRect rect, const std::string& left, const std::string& middle, const std::string& right,
                       CGFloat leftWidth, CGFloat rightWidth) {
    // With caps of 15, a width of 100 leaves 70 for the middle; a width of 20 gives -10, which is
    // skipped.
    const CGFloat x = rect.origin.x, y = rect.origin.y, w = rect.size.width, h = rect.size.height;
    QXDrawImageNamed(left, CGRectMake(x, y, leftWidth, h));
    // Narrower than both caps: the caps overlap and nothing is left to stretch.
    QXDrawImageNamed(middle, CGRectMake(x + leftWidth, y, w - leftWidth - rightWidth, h));
    QXDrawImageNamed(right, CGRectMake(x + w - rightWidth, y, rightWidth, h));
}
