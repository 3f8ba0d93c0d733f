// The windowed alerts' mechanism: the class-wide backdrop, the alert's window and root
// controller, the body's zoom-in and fade-out.
#include "ui/QXWindowedAlert.h"

#include "uikit/UIApplication.h"
#include "uikit/UIFont.h"

namespace {

// Runs the handler stored on the animation when it stops (finished or not: an alert
// whose zoom-in was cut short by a rotation still counts as shown).
class ZoomInEnd : public CAAnimationDelegate {
public:
    explicit ZoomInEnd(std::function<void()> done) : done_(std::move(done)) {}
    void animationDidStop_finished(CAAnimation* animation, bool finished) override {
        (void)animation;
        (void)finished;
        // The handler is moved into a local before the call, so it stays valid even if running it
        // destroys this delegate.
        if (auto done = std::move(done_)) done();
    }

private:
    std::function<void()> done_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// The root controller.

void QXWindowedAlertController::loadView() {
    // The alert view itself becomes the root view, without a container around it. The platform
    // then calls viewDidLoad, which passes on to onLoad.
    setView(alertView);
}

void QXWindowedAlertController::viewDidLoad() {
    if (onLoad) onLoad();
}

void QXWindowedAlertController::willRotateToInterfaceOrientation_duration(int orientation, double duration) {
    UIViewController::willRotateToInterfaceOrientation_duration(orientation, duration);
    if (alertView)
        for (const auto& v : alertView->subviews()) v->layer()->removeAllAnimations();
    // Comes after the animations are removed, so the new layout is not shown through a transform
    // still in progress.
    if (onRotate) onRotate();
}

// ---------------------------------------------------------------------------------------
// The class-wide backdrop.

void QXWindowedAlertClass::showBackground() {
    // Three cases: no backdrop makes one, a backdrop on its way out is brought back, and a visible
    // one is left alone. Several alerts therefore share one window.
    if (background_) {
        if (fading_ == background_) {
            // Fading out after the last alert closed: taken back rather than lost.
            fading_.reset();
            // The fade starts from the current alpha, so a backdrop caught halfway brightens from
            // there without a jump.
            auto w = background_;
            UIView::animateWithDuration_delay_options_animations_completion(
                kBackgroundFade, 0, UIViewAnimationOptionBeginFromCurrentState, [w] { w->setAlpha(1); }, nullptr);
        }
        return;
    }
    auto w = std::make_shared<QXAlertBackgroundWindow>(UIScreen::mainScreen()->bounds());
    w->style = 0;
    w->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    w->setOpaque(false);
    w->setBackgroundColor(UIColor::clearColor());
    w->setWindowLevel(backgroundLevel_);
    background_ = w;
    w->makeKeyAndVisible();
    // Set outside the animation, so that the fade has a transparent starting point.
    w->setAlpha(0);
    UIView::animateWithDuration_animations(kBackgroundFade, [w] { w->setAlpha(1); });
}

void QXWindowedAlertClass::hideBackground(bool animated) {
    auto w = background_;
    if (!w) return;
    // Without animation both pointers are cleared at once. If a fade was running, its completion
    // then finds that fading_ no longer matches and leaves everything alone.
    if (!animated) {
        background_.reset();
        fading_.reset();
        w->setHidden(true);
        return;
    }
    // A second request during the fade changes nothing; the first one's completion does the
    // clearing.
    if (fading_ == w) return;
    fading_ = w;
    UIView::animateWithDuration_delay_options_animations_completion(
        kBackgroundFade, 0, UIViewAnimationOptionBeginFromCurrentState, [w] { w->setAlpha(0); },
        [this, w](bool) {
            if (fading_ != w) return;  // taken back by a show
            fading_.reset();
            // Drops the pointer only if it still names the window that faded, so the next show
            // builds a new one.
            if (background_ == w) background_.reset();
            w->setHidden(true);
        });
}

// Returns the shared state to its start without animation. Clearing fading_ also makes the
// completion of a fade still under way do nothing.
void QXWindowedAlertClass::reset() {
    animating = false;
    if (background_) background_->setHidden(true);
    background_.reset();
    fading_.reset();
}

// ---------------------------------------------------------------------------------------
// The alert's window.

UIWindowPtr QXWindowedAlertClass::showWindow(const UIViewPtr& alert, std::function<void()> onLoad,
                                             std::function<void()> onRotate) const {
    auto controller = std::make_shared<QXWindowedAlertController>();
    // The view and both handlers must be in place before the window shows the controller, because
    // loading the view calls onLoad.
    controller->alertView = alert;
    controller->onLoad = std::move(onLoad);
    controller->onRotate = std::move(onRotate);
    auto w = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
    w->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    w->setOpaque(false);
    w->setBackgroundColor(UIColor::clearColor());
    w->setWindowLevel(alertLevel_);
    w->setRootViewController(controller);
    w->makeKeyAndVisible();
    return w;
}

UIWindowPtr QXWindowedAlertClass::keyWindow() {
    return UIApplication::sharedApplication().keyWindow();
}

void QXWindowedAlertClass::tearDownWindow(UIWindowPtr& window) {
    if (window) {
        // The controller holds the alert view, so detaching it ends the window's hold on the
        // alert. The caller's pointer is cleared as well, which makes a second call harmless.
        window->setRootViewController(nullptr);
        window->setHidden(true);
    }
    window.reset();
}

void QXWindowedAlertClass::restoreKeyWindow(const std::weak_ptr<UIWindow>& before) {
    // The earlier key window is held weakly and may be gone by now. The application's first window
    // then takes its place, and with no windows at all nothing happens.
    auto key = before.lock();
    if (!key) {
        auto windows = UIApplication::sharedApplication().windows();
        if (!windows.empty()) key = windows.front();
    }
    if (key) {
        key->makeKeyWindow();
        key->setHidden(false);
    }
}

// ---------------------------------------------------------------------------------------
// The body and its transitions.

std::shared_ptr<QXAlertContainerView> QXWindowedAlertClass::addBody(UIView& alert, CGFloat cornerRadius,
                                                                    CGFloat shadowRadius) {
    auto body = std::make_shared<QXAlertContainerView>(alert.bounds());
    body->setBackgroundColor(UIColor::clearColor());
    body->setOpaque(false);
    CALayer* layer = body->layer();
    layer->setCornerRadius(cornerRadius);
    // No offset, so the shadow spreads evenly on all sides.
    layer->setShadowOffset(CGSizeMake(0, 0));
    layer->setShadowRadius(shadowRadius);
    layer->setShadowOpacity(0.5);
    alert.addSubview(body);
    return body;
}

void QXWindowedAlertClass::updateTitleLabel(UILabelPtr& label, const std::optional<std::string>& title, CGRect frame,
                                            const UIViewPtr& body, const UIFontPtr& font, const UIColorPtr& color) {
    // An empty string still counts as a title; only a missing one removes the label. Frame, font
    // and colour apply when the label is created, and later calls change just the text.
    if (title) {
        if (!label) {
            label = std::make_shared<UILabel>(frame);
            label->setTextAlignment(NSTextAlignmentCenter);
            label->setBackgroundColor(UIColor::clearColor());
            label->setFont(font);
            label->setTextColor(color);
            label->setAdjustsFontSizeToFitWidth(true);
            // Long titles may shrink to three quarters of the font size, for example from 20 to
            // 15, before they are cut.
            label->setMinimumFontSize(font->pointSize() * 0.75);
            if (body) body->addSubview(label);
        }
        label->setText(*title);
    } else if (label) {
        label->removeFromSuperview();
        label.reset();
    }
}

CGFloat QXWindowedAlertClass::titleHeight(const UILabelPtr& label, const std::string& title, CGFloat width) {
    // No label means no title, which takes no height. Otherwise the text is measured with the
    // label's own font, minimum size and line breaking, so the result matches what the label will
    // draw.
    if (!label) return 0;
    CGFloat actual = 0;
    return NSString_sizeWithFont_minFontSize_actualFontSize_forWidth_lineBreakMode(
               title, label->font(), label->minimumFontSize(), &actual, width, label->lineBreakMode())
        .height;
}

void QXWindowedAlertClass::zoomIn(const UIViewPtr& body, std::function<void()> completion) {
    // With no body to animate, the completion runs at once, inside this call, so callers waiting
    // for it still go on.
    if (!body) {
        if (completion) completion();
        return;
    }
    using T = CAMediaTimingFunction;
    // The body starts a fifth larger and shrinks to its normal size. The animation does not alter
    // the layer's own transform, so ending at 1.0 avoids a jump when it is removed.
    auto a = CAAnimation::keyframe("transform.scale", {{1.2}, {1.0}});
    a->keyTimes = {0, 1};
    a->timingFunctions = {T::linear, T::linear, T::easeOut};
    a->duration = kZoomIn;
    // The completion travels with the animation and runs when that stops, also when a rotation
    // removes it early.
    a->delegate = std::make_shared<ZoomInEnd>(std::move(completion));
    body->layer()->addAnimation_forKey(std::move(a), "bounceAndFade");
}

void QXWindowedAlertClass::fadeOut(const UIViewPtr& body, std::function<void()> completion) {
    if (!body) {
        if (completion) completion();
        return;
    }
    // The body is left transparent but still in its parent; taking it away is up to the caller's
    // completion.
    UIView::animateWithDuration_animations_completion(kFadeOut, [body] { body->setAlpha(0); },
                                                      [completion](bool) {
                                                          if (completion) completion();
                                                      });
}
