// The focus animations of the Glideview view: a green square placed on the tapped point,
// which shrinks to nothing when the tapped block has a sharp picture ("focus gained") or
// pulses twice when it has none ("focus missed").
//
// One manager serves one animation: the viewer makes a new one for every tap. While an
// animation runs, a transparent layer the size of the main screen (`fullScreenView`)
// lies over the given view and carries the square; when the animation ends the layer is
// taken off, emptied, and the completion runs with the finished flag. The running
// animation keeps its manager alive, so the caller need not hold it.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_SCREENS_QXPANIMATIONMANAGER_H
#define ZQE_APP_SCREENS_QXPANIMATIONMANAGER_H

#include <functional>
#include <memory>

#include "uikit/UIKit.h"

class QXPAnimationManager;
using QXPAnimationManagerPtr = std::shared_ptr<QXPAnimationManager>;

class QXPAnimationManager : public NSObject {
public:
    using Completion = std::function<void(bool finished)>;

    // A manager with its layer and square built (initView).
    static QXPAnimationManagerPtr init();
    QXPAnimationManager() = default;

    // Seconds the focus-gained animation takes.
    float animationDuration() const { return animationDuration_; }

    // Builds the layer (the main screen's bounds, cut to whole points) and the 60-point
    // square with its 3-point green border inside it.
    void initView();

    // Nothing, and no completion, when `view` is null. Otherwise the square is centred on
    // `position` (in `view`'s coordinates) and shrinks to nothing over animationDuration.
    void showGetFocusAnimationAt_setPosition_completion(const UIViewPtr& view, CGPoint position, Completion completion);
    // As above, but the square pulses: 0.1 s to 0.9, 0.2 s to 1.0, 0.1 s to 0.9, 0.2 s
    // to 1.0, each step started by the end of the one before.
    void showMissingFocusAnimationAt_setPosition_completion(const UIViewPtr& view, CGPoint position,
                                                            Completion completion);

    UIViewPtr fullScreenView;
    UIViewPtr square;

private:
    bool place(const UIViewPtr& view, CGPoint position);
    void finish(bool finished, const Completion& completion);
    void pulse(size_t step, Completion completion);

    float animationDuration_ = 0.6f;
};

#endif
