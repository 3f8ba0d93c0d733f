#include "ui/QXThreeSlice.h"

namespace {
void DrawNamed(const std::string& name, CGRect r) {
    if (r.size.width <= 0 || r.size.height <= 0) return;
    if (UIImagePtr image = UIImage::imageNamed(name)) image->drawInRect(r);
}
}  // namespace

void QXThreeSlice_Draw(CGRect rect, const std::string& left, const std::string& middle, const std::string& right,
                       CGFloat leftWidth, CGFloat rightWidth) {
    const CGFloat x = rect.origin.x, y = rect.origin.y, w = rect.size.width, h = rect.size.height;
    DrawNamed(left, CGRectMake(x, y, leftWidth, h));
    // Narrower than both caps: the caps overlap and nothing is left to stretch.
    DrawNamed(middle, CGRectMake(x + leftWidth, y, w - leftWidth - rightWidth, h));
    DrawNamed(right, CGRectMake(x + w - rightWidth, y, rightWidth, h));
}
