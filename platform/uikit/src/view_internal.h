// The per-view state of the animation engine and the compositor.
#ifndef ZQE_PLATFORM_UIKIT_VIEW_INTERNAL_H
#define ZQE_PLATFORM_UIKIT_VIEW_INTERNAL_H

#include <QImage>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "uikit/UIView.h"

// One block animation (animateWithDuration...): its completion runs once every
// property animation it made has ended or was removed.
struct AnimationGroup {
    UIView::Completion completion;
    int live = 0;
    bool finished = true;
    bool allowInteraction = false;
    bool done = false;
};

enum class AnimatedProperty { position, bounds, transform, opacity, backgroundColor, transition };

struct PropertyAnimation {
    AnimatedProperty property;
    std::vector<double> from, to;
    UIColorPtr fromColor, toColor;
    double start = 0, duration = 0;
    unsigned options = 0;
    std::shared_ptr<AnimationGroup> group;
    bool allowInteraction = false;
};

struct UIView::Internal {
    std::vector<std::shared_ptr<PropertyAnimation>> animations;
    std::vector<std::pair<std::string, std::shared_ptr<CAAnimation>>> layerAnimations;

    // drawRect: content kept between frames.
    QImage content;
    bool contentValid = false;
    bool noContent = false;  // drawRect: is the empty base one
    bool baseDrawRectCalled = false;
    // The last drawRect: drew nothing (an image view without an image): no bitmap is
    // kept or composited until the view needs display again.
    bool drewNothing = false;
    CGSize contentSize;
    double contentScale = 0;

    // A running cross-dissolve: the look before the change.
    QImage transitionFrom;
};

// The animation engine (animation.cc).
double UIKit_Now();
// Records a change of `property` inside an animation block (no-op outside one, or
// with animations off). Values are the property's components.
bool UIKit_AnimationRecording();
void UIKit_RecordChange(UIView* view, AnimatedProperty property, std::vector<double> from, std::vector<double> to,
                        UIColorPtr fromColor = nullptr, UIColorPtr toColor = nullptr);
// The presentation components of `property` (the model value when not animating).
std::vector<double> UIKit_Presentation(const UIView* view, AnimatedProperty property, std::vector<double> model);
UIColorPtr UIKit_PresentationColor(const UIView* view, UIColorPtr model);
// The dissolve progress of a running transition (0...1), or -1.
double UIKit_TransitionProgress(const UIView* view);
void UIKit_RemoveAnimations(UIView* view);
void UIKit_ViewDestroyed(UIView* view);

#endif
