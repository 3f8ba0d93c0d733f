#include "account/QXFloatingViewController.h"

CGPathRef QXFloatingPathCreateRoundingRect(CGRect rect, CGFloat, CGFloat, CGFloat, CGFloat) {
    return CGPathCreateWithRect(rect, nullptr);
}
QXFloatingNavigationBar::QXFloatingNavigationBar(CGRect frame) : UINavigationBar(frame) {}
void QXFloatingNavigationBar::drawRect(CGRect) {}
QXFloatingFrameView::QXFloatingFrameView() = default;
void QXFloatingFrameView::setBaseColor(UIColorPtr c) { baseColor_ = c; }
void QXFloatingFrameView::setCornerRadius(CGFloat r) { cornerRadius_ = r; }
void QXFloatingFrameView::drawRect(CGRect) {}
QXFloatingContentOverlayView::QXFloatingContentOverlayView() = default;
void QXFloatingContentOverlayView::setEdgeColor(UIColorPtr c) { edgeColor_ = c; }
void QXFloatingContentOverlayView::setCornerRadius(CGFloat r) { cornerRadius_ = r; }
void QXFloatingContentOverlayView::drawRect(CGRect) {}
std::shared_ptr<QXFloatingViewController> QXFloatingViewController::sharedFloatingController() {
    static auto shared = std::make_shared<QXFloatingViewController>();
    return shared;
}
QXFloatingViewController::QXFloatingViewController() = default;
void QXFloatingViewController::showInView_withContentViewController_animated(const UIViewPtr&,
                                                                             const UIViewControllerPtr&, bool) {}
void QXFloatingViewController::presentWithContentViewController_animated(const UIViewControllerPtr&, bool) {}
void QXFloatingViewController::dismissAnimated(bool) {}
void QXFloatingViewController::setFrameSize(CGSize s) { frameSize_ = s; }
UIColorPtr QXFloatingViewController::frameColor() const { return nullptr; }
void QXFloatingViewController::setFrameColor(UIColorPtr) {}
void QXFloatingViewController::layoutFrameView() {}
std::shared_ptr<UIControl> QXFloatingViewController::maskControl() { return mask_; }
std::shared_ptr<QXFloatingFrameView> QXFloatingViewController::frameView() { return frameView_; }
UIViewPtr QXFloatingViewController::contentView() { return contentView_; }
std::shared_ptr<QXFloatingContentOverlayView> QXFloatingViewController::contentOverlayView() { return overlay_; }
std::shared_ptr<UINavigationController> QXFloatingViewController::navigationController() { return nav_; }
bool QXFloatingViewController::isPresented() const { return false; }
void QXFloatingViewController::maskControlDidTouchUpInside(UIControl*) {}
void QXFloatingViewController::loadView() { UIViewController::loadView(); }
void QXFloatingViewController::show(const UIViewPtr&, CGRect, const UIViewControllerPtr&, bool) {}
