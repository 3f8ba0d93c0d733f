// Printing a view tree through the compositor's printer pass.
#include "share/UIViewPrintFormatter.h"

#include <QPaintDevice>
#include <QPainter>
#include <algorithm>

#include "uikit/qt_bridge.h"

void UIViewPrintFormatter::drawInPage(QPainter& painter, const QRectF& page) {
    if (!view_) return;
    CGSize size = view_->bounds().size;
    if (size.width <= 0 || size.height <= 0) return;
    // One point is 1/72 inch on the page; a view wider than the page is shrunk to it.
    qreal perPoint = painter.device() ? painter.device()->logicalDpiX() / 72.0 : 1.0;
    qreal scale = std::min<qreal>(perPoint, page.width() / size.width);
    painter.save();
    painter.translate(page.topLeft());
    painter.scale(scale, scale);
    UIKitQt_PaintViewForPrinting(painter, *view_);
    painter.restore();
}
