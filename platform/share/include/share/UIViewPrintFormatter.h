// A view's print formatter: the view and its subviews drawn onto the page as painter
// commands (text stays text in a PDF), one point a 72nd of an inch, shrunk to the page's
// width when wider, from the page's top-left corner.
//
// Thread safety: main thread only (it draws views).
#ifndef ZQE_PLATFORM_SHARE_UIVIEWPRINTFORMATTER_H
#define ZQE_PLATFORM_SHARE_UIVIEWPRINTFORMATTER_H

#include <memory>

#include "share/Print.h"
#include "uikit/UIView.h"

class UIViewPrintFormatter : public UIPrintFormatter {
public:
    explicit UIViewPrintFormatter(UIViewPtr view) : view_(std::move(view)) {}
    void drawInPage(QPainter& painter, const QRectF& page) override;
    const UIViewPtr& view() const { return view_; }

private:
    UIViewPtr view_;
};

// The platform's view->viewPrintFormatter().
inline std::shared_ptr<UIPrintFormatter> UIView_viewPrintFormatter(const UIViewPtr& view) {
    return std::make_shared<UIViewPrintFormatter>(view);
}

#endif
