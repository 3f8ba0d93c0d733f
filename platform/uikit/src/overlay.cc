// Overlay windows for alerts, sheets and popovers.
#include <cmath>

#include "internal.h"
#include "uikit/UIApplication.h"
#include "uikit/UIViewController.h"
#include "uikit/UIWindow.h"

namespace {

class OverlayWindow : public UIWindow {
public:
    explicit OverlayWindow(CGRect frame) : UIWindow(frame) {
        setBackgroundColor(UIColor::colorWithWhite_alpha(0, 0.4));
        setOpaque(false);
    }
    std::function<void()> onBackdrop;
    std::function<void()> onTurn;
    std::weak_ptr<UIView> interface;  // the turned view that holds the content
    void touchesEnded_withEvent(const UITouchSet& touches, UIEvent*) override {
        // A touch on the backdrop itself (this window, or the bare view the content lies
        // in) closes; one that reaches this window from a view of its own content that
        // did not take it (a sheet presented from a popover's content, say) does not.
        auto touch = touches.anyObject();
        auto hit = touch ? touch->view() : nullptr;
        if (hit && hit.get() != this && hit != interface.lock()) return;
        if (onBackdrop) onBackdrop();
    }
};

}  // namespace

UIWindowPtr UIKit_MakeOverlayWindow(CGFloat level, std::function<void()> onBackdrop) {
    auto w = std::make_shared<OverlayWindow>(UIScreen::mainScreen()->bounds());
    w->onBackdrop = std::move(onBackdrop);
    w->setWindowLevel(level);
    return w;
}

// The root view of a window turned to the interface orientation: bounds swap in
// landscape, and a rotation about the window's centre.
void UIKit_OrientRootView(UIWindow& window, UIView& view, int orientation) {
    CGRect wb = window.bounds();
    bool landscape = UIInterfaceOrientationIsLandscape(orientation);
    CGFloat angle = 0;
    switch (orientation) {
        case UIInterfaceOrientationLandscapeRight: angle = M_PI / 2; break;
        case UIInterfaceOrientationLandscapeLeft: angle = -M_PI / 2; break;
        case UIInterfaceOrientationPortraitUpsideDown: angle = M_PI; break;
        default: break;
    }
    view.setTransform(angle == 0 ? CGAffineTransformIdentity : CGAffineTransformMakeRotation(angle));
    CGSize size = landscape ? CGSizeMake(wb.size.height, wb.size.width) : wb.size;
    view.setBounds(CGRectMake(0, 0, size.width, size.height));
    view.setCenter(CGPointMake(CGRectGetMidX(wb), CGRectGetMidY(wb)));
}

// A view filling the overlay window, turned like the application's root views. Touches
// beside the content pass through it to the window (its next responder).
UIViewPtr UIKit_InterfaceView(const UIWindowPtr& w) {
    auto v = std::make_shared<UIView>();
    v->setBackgroundColor(UIColor::clearColor());
    v->setOpaque(false);
    w->addSubview(v);
    UIKit_OrientRootView(*w, *v, UIApplication::sharedApplication().statusBarOrientation());
    if (auto overlay = std::dynamic_pointer_cast<OverlayWindow>(w)) overlay->interface = v;
    return v;
}

void UIKit_SetOverlayTurn(const UIWindowPtr& w, std::function<void()> place) {
    if (auto overlay = std::dynamic_pointer_cast<OverlayWindow>(w)) overlay->onTurn = std::move(place);
}

void UIKit_TurnOverlays(int orientation) {
    for (auto& w : UIApplication::sharedApplication().windows()) {
        auto overlay = std::dynamic_pointer_cast<OverlayWindow>(w);
        if (!overlay || overlay->screen() != UIScreen::mainScreen()) continue;
        // Only an overlay that can place its content again is turned (one laid out for
        // the old orientation and left so would stand off the turned screen).
        auto v = overlay->interface.lock();
        if (!v || !overlay->onTurn) continue;
        UIKit_OrientRootView(*overlay, *v, orientation);
        overlay->onTurn();
    }
}

std::function<CGRect()> UIKit_AnchorOfItem(const UIBarButtonItemPtr& item, CGRect fallback) {
    std::weak_ptr<UIBarButtonItem> weak = item;
    return [weak, last = fallback]() mutable {
        auto i = weak.lock();
        auto v = i ? i->itemView() : nullptr;
        if (v && v->window()) last = v->convertRect_toView(v->bounds(), nullptr);
        return last;
    };
}

std::function<CGRect()> UIKit_AnchorInView(const UIViewPtr& view, CGRect rect) {
    std::weak_ptr<UIView> weak = view;
    CGRect first = view && view->window() ? view->convertRect_toView(rect, nullptr) : rect;
    return [weak, rect, last = first]() mutable {
        auto v = weak.lock();
        if (v && v->window()) last = v->convertRect_toView(rect, nullptr);
        return last;
    };
}
