// The floating sheet container: the shared instance, the parts, show and dismiss, the
// layout, and the drawing of the frame and of the content rim.
#include "account/QXFloatingViewController.h"

#include <cmath>

#include "uikit/UIApplication.h"
#include "uikit/UIWindow.h"

// Builds a closed outline that runs from the top edge through the top right, bottom right, bottom
// left and top left corners. The argument order differs from that: radius is the bottom left
// corner and bradius the bottom right. A zero radius gives a square corner.
CGPathRef QXFloatingPathCreateRoundingRect(CGRect rect, CGFloat radius, CGFloat bradius, CGFloat trRadius,
                                          CGFloat tlRadius) {
    const CGFloat x = rect.origin.x, y = rect.origin.y, w = rect.size.width, h = rect.size.height;
    CGMutablePathRef path = CGPathCreateMutable();
    CGPathMoveToPoint(path, nullptr, x + tlRadius, y);
    // Each arc call also draws the straight line from the current point to where its arc begins,
    // so the sides need no line calls of their own.
    CGPathAddArcToPoint(path, nullptr, x + w, y, x + w, y + trRadius, trRadius);
    CGPathAddArcToPoint(path, nullptr, x + w, y + h, x + w - bradius, y + h, bradius);
    CGPathAddArcToPoint(path, nullptr, x, y + h, x, y + h - radius, radius);
    CGPathAddArcToPoint(path, nullptr, x, y, x + tlRadius, y, tlRadius);
    CGPathCloseSubpath(path);
    return path;
}

// ---------------------------------------------------------------------------------------
// The bar, the frame and the rim.

QXFloatingNavigationBar::QXFloatingNavigationBar(CGRect frame) : UINavigationBar(frame) {
    setBackgroundColor(UIColor::clearColor());
    setOpaque(false);
    // Not see-through for the layout: the guest's content area begins below the bar and
    // does not scroll under its buttons (the bar draws nothing over it).
    setTranslucent(false);
}

// Deliberately paints nothing: the standard bar background would cover the gloss that the frame
// view draws behind the bar.
void QXFloatingNavigationBar::drawRect(CGRect rect) {
    (void)rect;
}

QXFloatingFrameView::QXFloatingFrameView() {
    setBackgroundColor(UIColor::clearColor());
    setOpaque(false);
}

void QXFloatingFrameView::setBaseColor(UIColorPtr c) {
    baseColor_ = std::move(c);
    // The colour and the radius are read only in drawRect, so a change shows up after a redraw.
    setNeedsDisplay();
}

void QXFloatingFrameView::setCornerRadius(CGFloat r) {
    cornerRadius_ = r;
    setNeedsDisplay();
}

// Paints three layers from back to front: rim, body, gloss. The order matters, since the body
// covers all of the rim's shape but its outer point. Each layer saves and restores the context so
// that its fill colour or clip does not reach the next.
void QXFloatingFrameView::drawRect(CGRect rect) {
    (void)rect;
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c) return;
    const CGFloat w = bounds().size.width, h = bounds().size.height, r = cornerRadius_;

    // A faint light rim.
    CGContextSaveGState(c);
    // The radius is one more than the body's because this shape lies one point further out; the
    // two curves then run parallel.
    CGContextAddPath(c, QXFloatingPathCreateRoundingRect(CGRectMake(0, 0, w, h), r + 1, r + 1, r + 1, r + 1));
    CGContextSetRGBFillColor(c, 1, 1, 1, 0.1);
    CGContextFillPath(c);
    CGContextRestoreGState(c);

    // The body in the base colour.
    CGContextSaveGState(c);
    CGContextAddPath(c, QXFloatingPathCreateRoundingRect(CGRectMake(1, 1, w - 2, h - 2), r, r, r, r));
    if (baseColor_) CGContextSetFillColorWithColor(c, baseColor_->CGColor());
    CGContextFillPath(c);
    CGContextRestoreGState(c);

    // The gloss over the top edge, where the bar stands.
    CGContextSaveGState(c);
    // A strip 22 points high, inset by 2, with square bottom corners and round top ones. The clip
    // holds the gradient inside that shape.
    CGContextAddPath(c, QXFloatingPathCreateRoundingRect(CGRectMake(2, 2, w - 4, 22), 0, 0, r - 1, r - 1));
    CGContextClip(c);
    const CGFloat locations[2] = {0, 1};
    // Two RGBA stops: white at 0.4 opacity at the top, fading to white at 0.05 at y 22.
    const CGFloat components[8] = {1, 1, 1, 0.4, 1, 1, 1, 0.05};
    auto gloss = CGGradientCreateWithColorComponents(CGColorSpaceCreateDeviceRGB(), components, locations, 2);
    CGContextDrawLinearGradient(c, gloss, CGPointMake(0, 0), CGPointMake(0, 22), 0);
    CGContextRestoreGState(c);
}

QXFloatingContentOverlayView::QXFloatingContentOverlayView() {
    setBackgroundColor(UIColor::clearColor());
    setOpaque(false);
}

void QXFloatingContentOverlayView::setEdgeColor(UIColorPtr c) {
    edgeColor_ = std::move(c);
    setNeedsDisplay();
}

void QXFloatingContentOverlayView::setCornerRadius(CGFloat r) {
    cornerRadius_ = r;
    setNeedsDisplay();
}

// Draws a band of frameWidth() points around a rounded opening. The band casts its shadow inwards
// over the guest's content, which makes the content look sunk into the frame.
void QXFloatingContentOverlayView::drawRect(CGRect rect) {
    (void)rect;
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c) return;
    const CGFloat w = bounds().size.width, h = bounds().size.height, r = cornerRadius_, f = frameWidth();
    CGContextSaveGState(c);
    CGMutablePathRef band = CGPathCreateMutable();
    CGPathAddRect(band, nullptr, CGRectMake(0, 0, w, h));
    // The inner shape lies within the outer rectangle, so the even-odd fill below counts its area
    // twice and leaves it open. A fill by the winding rule could cover the content.
    CGPathAddPath(band, nullptr, QXFloatingPathCreateRoundingRect(CGRectMake(f, f, w - 2 * f, h - 2 * f), r, r, r, r));
    CGContextAddPath(c, band);
    // The shadow has to be set before the fill, because it applies to what is drawn afterwards.
    CGContextSetShadowWithColor(c, CGSizeMake(0, 1), 2, UIColor::colorWithWhite_alpha(0, 0.8)->CGColor());
    if (edgeColor_) CGContextSetFillColorWithColor(c, edgeColor_->CGColor());
    CGContextEOFillPath(c);
    CGContextRestoreGState(c);
}

// ---------------------------------------------------------------------------------------
// The container.

std::shared_ptr<QXFloatingViewController> QXFloatingViewController::sharedFloatingController() {
    // A function-local static is made once, safe against concurrent first calls.
    static const std::shared_ptr<QXFloatingViewController> shared = std::make_shared<QXFloatingViewController>();
    return shared;
}

// Both setters go through the lazy getters, so the frame view, overlay and navigation controller
// exist from here on. The mask control must not be touched in the constructor: it needs
// shared_from_this, which works only once a shared_ptr owns the object.
QXFloatingViewController::QXFloatingViewController() {
    setFrameSize(CGSizeMake(254, 394));
    setFrameColor(UIColor::colorWithRed_green_blue_alpha(0.10, 0.12, 0.16, 1.0));
}

std::shared_ptr<UIControl> QXFloatingViewController::maskControl() {
    // Made on first use and kept for later showings. A tap on the dimmed area around the sheet
    // ends in dismissAnimated.
    if (!mask_) {
        mask_ = std::make_shared<UIControl>();
        mask_->setBackgroundColor(UIColor::colorWithWhite_alpha(0, 0.5));
        auto me = std::static_pointer_cast<QXFloatingViewController>(shared_from_this());
        mask_->addTarget_action_forControlEvents(me, &QXFloatingViewController::maskControlDidTouchUpInside,
                                                 UIControlEventTouchUpInside);
    }
    return mask_;
}

std::shared_ptr<QXFloatingFrameView> QXFloatingViewController::frameView() {
    if (!frameView_) {
        frameView_ = std::make_shared<QXFloatingFrameView>();
        // These lines set only the look of the shadow; its outline is given by layoutFrameView,
        // which knows the size.
        CALayer* layer = frameView_->layer();
        layer->setShadowColor(UIColor::blackColor()->CGColor());
        layer->setShadowOffset(CGSizeMake(0, 2));
        layer->setShadowOpacity(0.7);
        layer->setShadowRadius(10);
    }
    return frameView_;
}

UIViewPtr QXFloatingViewController::contentView() {
    if (!contentView_) {
        contentView_ = std::make_shared<UIView>();
        // Clipping keeps the guest's screens inside the sheet, for instance while one slides in
        // over another.
        contentView_->setClipsToBounds(true);
    }
    return contentView_;
}

std::shared_ptr<QXFloatingContentOverlayView> QXFloatingViewController::contentOverlayView() {
    if (!overlay_) {
        overlay_ = std::make_shared<QXFloatingContentOverlayView>();
        // The overlay lies on top of the guest, so it must let touches through to the content
        // below.
        overlay_->setUserInteractionEnabled(false);
    }
    return overlay_;
}

std::shared_ptr<UINavigationController> QXFloatingViewController::navigationController() {
    // The toolkit lets the bar's class be chosen when the controller is made: the bar is
    // a QXFloatingNavigationBar from the start. A placeholder root stands until the
    // first guest replaces it.
    if (!nav_)
        nav_ = std::make_shared<UINavigationController>(std::make_shared<UIViewController>(), [] {
            return std::make_shared<QXFloatingNavigationBar>();
        });
    return nav_;
}

// True from the moment show accepts a guest until the fade-out has finished, so a sheet that is
// still fading counts as presented.
bool QXFloatingViewController::isPresented() const {
    std::lock_guard<std::mutex> guard(lock_);
    return presented_;
}

// Changes the stored size and the frame view's own size. The centring, content, bar and shadow
// follow when layoutFrameView next runs, as it does in show.
void QXFloatingViewController::setFrameSize(CGSize size) {
    frameSize_ = size;
    auto frame = frameView();
    CGRect f = frame->frame();
    f.size = size;
    frame->setFrame(f);
}

UIColorPtr QXFloatingViewController::frameColor() const {
    // The frame view holds the colour; the container keeps no copy that could differ from it.
    return frameView_ ? frameView_->baseColor() : nullptr;
}

void QXFloatingViewController::setFrameColor(UIColorPtr c) {
    // One colour goes to the body, the rim around the content and the bar's tint, so the parts
    // look like one piece.
    frameView()->setBaseColor(c);
    contentOverlayView()->setEdgeColor(c);
    navigationController()->navigationBar()->setTintColor(c);
}

// Stacks the parts from back to front: mask, then frame, and inside the frame the content below
// the overlay. The work is done on the local root until setView, since asking for view() while it
// is being loaded would start the loading again.
void QXFloatingViewController::loadView() {
    auto root = std::make_shared<UIView>(UIScreen::mainScreen()->bounds());
    root->setBackgroundColor(UIColor::clearColor());
    root->setOpaque(false);
    auto mask = maskControl();
    mask->setFrame(CGRectMake(0, 0, root->bounds().size.width, root->bounds().size.height));
    mask->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    root->addSubview(mask);
    auto frame = frameView();
    root->addSubview(frame);
    frame->addSubview(contentView());
    frame->addSubview(contentOverlayView());
    contentView()->addSubview(navigationController()->view());
    setView(root);
}

void QXFloatingViewController::showInView_withContentViewController_animated(const UIViewPtr& host,
                                                                             const UIViewControllerPtr& guest,
                                                                             bool animated) {
    // Without a host nothing is changed, and presented_ stays as it was.
    if (!host) return;
    show(host, host->bounds(), guest, animated);
}

void QXFloatingViewController::presentWithContentViewController_animated(const UIViewControllerPtr& guest,
                                                                         bool animated) {
    auto window = UIApplication::sharedApplication().keyWindow();
    if (!window) return;
    // The screen less the status bar, in the window's coordinates.
    const CGRect app = UIScreen::mainScreen()->applicationFrame();
    // A null source window means that the point is given in screen coordinates.
    const CGPoint origin = window->convertPoint_fromWindow(app.origin, nullptr);
    show(window, CGRectMake(origin.x, origin.y, app.size.width, app.size.height), guest, animated);
}

void QXFloatingViewController::show(const UIViewPtr& host, CGRect frame, const UIViewControllerPtr& guest,
                                    bool animated) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (presented_) return;  // shown, or still fading out: the guest is not taken
        // The check and the claim happen under one lock, so of two calls at once only one goes on.
        // The lock is released before the view work, which needs no guard on presented_.
        presented_ = true;
    }
    UIViewPtr root = view();
    // Transparent before it is added, so the sheet does not flash up ahead of the fade.
    root->setAlpha(0);
    // Showing the same guest again keeps its navigation stack where it was. A different guest
    // becomes the only controller on the stack.
    if (guest != content_) {
        if (content_ && content_->isViewLoaded()) content_->view()->removeFromSuperview();
        content_ = guest;
        if (guest) navigationController()->setViewControllers({guest});
    }
    root->setFrame(frame);
    host->addSubview(root);
    // Has to follow setFrame, because the sheet is centred within the root's bounds.
    layoutFrameView();
    // The sheet holds its navigation controller's view without presenting it: it tells the
    // guest's screens that they come on view (the country list brings its chosen row into
    // the middle then) and, in dismissAnimated:, that they leave it.
    auto nav = navigationController();
    nav->beginAppearanceTransition_animated(true, animated);
    // Without animation the same path runs with a duration of 0. The appearance transition opened
    // above is closed in the completion.
    UIView::animateWithDuration_animations_completion(
        animated ? kFade : 0, [root] { root->setAlpha(1); }, [nav](bool) { nav->endAppearanceTransition(); });
}

// Fades the root out and removes it at the end. The blocks hold the root and the navigation
// controller, so both outlast the fade, while the container itself is held weakly.
void QXFloatingViewController::dismissAnimated(bool animated) {
    UIViewPtr root = view();
    std::weak_ptr<QXFloatingViewController> weak = std::static_pointer_cast<QXFloatingViewController>(shared_from_this());
    auto nav = navigationController();
    // The guest's screens are told that they leave only if the sheet is in a view hierarchy at
    // all.
    if (root->superview()) nav->beginAppearanceTransition_animated(false, animated);
    UIView::animateWithDuration_animations_completion(
        animated ? kFade : 0, [root] { root->setAlpha(0); }, [weak, root, nav](bool finished) {
            if (!finished) return;  // stopped by another animation: the sheet stays
            root->removeFromSuperview();
            nav->endAppearanceTransition();
            if (auto me = weak.lock()) {
                std::lock_guard<std::mutex> guard(me->lock_);
                // Cleared last, after the removal: from here on show accepts a guest again.
                me->presented_ = false;
            }
        });
}

void QXFloatingViewController::maskControlDidTouchUpInside(UIControl* sender) {
    (void)sender;
    dismissAnimated(true);
}

void QXFloatingViewController::layoutFrameView() {
    const CGSize v = view()->bounds().size;
    const CGFloat W = frameSize_.width, H = frameSize_.height;
    auto frame = frameView();
    // The default 254 by 394 sheet in a 320 by 480 view stands at (33, 43). Rounding up keeps it
    // on whole points: in a 375-point width 60.5 becomes 61.
    frame->setFrame(CGRectMake(std::ceil((v.width - W) / 2), std::ceil((v.height - H) / 2), W, H));
    // Leaves 5 points of frame at the left, right and bottom, and none at the top, where the bar
    // stands. The default size gives 244 by 389.
    contentView()->setFrame(CGRectMake(5, 0, W - 10, H - 5));
    auto nav = navigationController();
    nav->view()->setFrame(CGRectMake(0, 0, W - 10, H - 5));
    auto bar = nav->navigationBar();
    CGFloat B = bar->frame().size.height;
    // A bar that has no height yet takes the standard one, as the overlay's position depends on
    // it.
    if (B <= 0) B = UINavigationBar::kHeight;
    bar->setFrame(CGRectMake(0, 0, W - 10, B));
    const CGFloat F = QXFloatingContentOverlayView::frameWidth();
    auto overlay = contentOverlayView();
    // The content area below the bar, grown by F on each side. As the overlay's drawRect insets
    // its opening by the same width, the opening matches that area exactly. With a 44-point bar
    // and the default size it is 244 by 345.
    overlay->setFrame(CGRectMake(5 - F, B - F, W - 10 + 2 * F, H - 5 - B + 2 * F));
    frame->bringSubviewToFront(overlay);
    // The path is in the frame's own coordinates and does not follow a resize, so it is rebuilt
    // with each layout.
    frame->layer()->setShadowPath(QXFloatingPathCreateRoundingRect(CGRectMake(0, 0, W, H), frame->cornerRadius(),
                                                                   frame->cornerRadius(), frame->cornerRadius(),
                                                                   frame->cornerRadius()));
}
