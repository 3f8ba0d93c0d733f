/*
 * Draws a green square over a camera-style view to report focus: it shrinks to nothing for a hit
 * and pulses in size for a miss. Both calls go through place, which centres the square and adds a
 * touch-transparent overlay, then animate it and end in finish. Since finish drops the overlay
 * that init built, a manager plays one animation and refuses later calls until initView runs
 * again.
 */
#include "screens/QXPAnimationManager.h"

#include <cmath>

namespace {

constexpr CGFloat kSquareSide = 60;
constexpr CGFloat kSquareBorder = 3.0;

// The focus-missed pulse: (seconds, scale) per step.
struct PulseStep {
    double seconds;
    CGFloat scale;
};
// Scales are absolute, not multiplied step by step, so the square ends at its full size. The steps
// add up to 0.6 seconds, as long as the shrinking animation.
constexpr PulseStep kPulse[] = {{0.1, 0.9}, {0.2, 1.0}, {0.1, 0.9}, {0.2, 1.0}};

}  // namespace

QXPAnimationManagerPtr QXPAnimationManager::init() {
    auto manager = std::make_shared<QXPAnimationManager>();
    manager->animationDuration_ = 0.6f;
    manager->initView();
    return manager;
}

void QXPAnimationManager::initView() {
    CGRect screen = UIScreen::mainScreen()->bounds();
    fullScreenView = std::make_shared<UIView>(
        CGRectMake(0, 0, std::trunc(screen.size.width), std::trunc(screen.size.height)));
    fullScreenView->setBackgroundColor(UIColor::clearColor());
    fullScreenView->setUserInteractionEnabled(false);
    square = std::make_shared<UIView>(CGRectMake(0, 0, kSquareSide, kSquareSide));
    square->setBackgroundColor(UIColor::clearColor());
    square->layer()->setBorderWidth(kSquareBorder);
    square->layer()->setBorderColor(UIColor::colorWithRed_green_blue_alpha(30 / 255.0, 225 / 255.0, 30 / 255.0, 1.0));
    fullScreenView->addSubview(square);
}

bool QXPAnimationManager::place(const UIViewPtr& view, CGPoint position) {
    if (!view || !square || !fullScreenView) return false;
    CGSize size = square->frame().size;
    // The square is centred on the position: with side 60, (100, 200) gives an origin of (70,
    // 170).
    square->setFrame(CGRectMake(position.x - size.width / 2, position.y - size.height / 2, size.width, size.height));
    view->addSubview(fullScreenView);
    return true;
}

void QXPAnimationManager::finish(bool finished, const Completion& completion) {
    if (fullScreenView) fullScreenView->removeFromSuperview();
    fullScreenView.reset();
    if (completion) completion(finished);
}

void QXPAnimationManager::showGetFocusAnimationAt_setPosition_completion(const UIViewPtr& view, CGPoint position,
                                                                         Completion completion) {
    // When place refuses, nothing is animated and the completion is not called.
    if (!place(view, position)) return;
    // The blocks hold the manager strongly, so it lives until the animation has ended even if the
    // caller lets it go.
    auto self = std::static_pointer_cast<QXPAnimationManager>(shared_from_this());
    UIView::animateWithDuration_animations_completion(
        animationDuration_, [self] { self->square->setTransform(CGAffineTransformMakeScale(0, 0)); },
        [self, completion = std::move(completion)](bool finished) { self->finish(finished, completion); });
}

void QXPAnimationManager::showMissingFocusAnimationAt_setPosition_completion(const UIViewPtr& view, CGPoint position,
                                                                             Completion completion) {
    if (!place(view, position)) return;
    pulse(0, std::move(completion));
}

void QXPAnimationManager::pulse(size_t step, Completion completion) {
    auto self = std::static_pointer_cast<QXPAnimationManager>(shared_from_this());
    const PulseStep s = kPulse[step];
    UIView::animateWithDuration_animations_completion(
        s.seconds, [self, s] { self->square->setTransform(CGAffineTransformMakeScale(s.scale, s.scale)); },
        [self, step, completion = std::move(completion)](bool finished) mutable {
            // Each step starts from the completion of the one before; only the last step reaches
            // finish, so the caller hears back once.
            if (step + 1 < std::size(kPulse)) {
                self->pulse(step + 1, std::move(completion));
            } else {
                self->finish(finished, completion);
            }
        });
}
