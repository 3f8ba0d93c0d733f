// Printing a view tree through the compositor's printer pass.
#include "share/UIViewPrintFormatter.h"

#include <QPainter>
#include <algorithm>

#include "uikit/qt_bridge.h"

void UIViewPrintFormatter::drawInPage(QPainter& painter, const QRectF& page) {
    if (!view_) return;
    CGSize size = view_->bounds().size;
    if (size.width <= 0 || size.height <= 0) return;
    qreal scale = std::min<qreal>(1, page.width() / size.width);
    painter.save();
    painter.translate(page.topLeft());
    painter.scale(scale, scale);
    UIKitQt_PaintViewForPrinting(painter, *view_);
    painter.restore();
}
