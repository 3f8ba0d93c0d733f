/*
 * Keeps track of the active view controller and routes presenting and dismissing through it. One
 * shared mediator is made on first use from the key window's root. A QXViewController with a
 * mediator sends its own dismissal here, which makes its presenter active again.
 */
#include "ui/QXMediator.h"

#include <mutex>

namespace {

std::mutex gSharedMutex;
QXMediatorPtr gShared;

UIViewControllerPtr keyWindowRoot() {
    const UIWindowPtr window = UIApplication::sharedApplication().keyWindow();
    return window ? window->rootViewController() : nullptr;
}

}  // namespace

// Members are initialised in the order of their declaration, so root_ has to be declared before
// active_; the move would otherwise empty root before it is copied.
QXMediator::QXMediator(UIViewControllerPtr root) : root_(root), active_(std::move(root)) {}

QXMediatorPtr QXMediator::sharedMediatorMadeBy(const std::function<QXMediatorPtr(UIViewControllerPtr root)>& make) {
    // The lock is held while make runs, so make must not ask for the shared mediator itself. Once
    // one exists, later make functions are not called.
    std::lock_guard<std::mutex> lock(gSharedMutex);
    if (!gShared) gShared = make(keyWindowRoot());
    return gShared;
}

QXMediatorPtr QXMediator::sharedMediator() {
    return sharedMediatorMadeBy([](UIViewControllerPtr root) {
        return QXMediatorPtr(new QXMediator(std::move(root)));
    });
}

void QXMediator::setRootViewController(const UIViewControllerPtr& controller) {
    root_ = controller;
    active_ = controller;
}

void QXMediator::presentViewController(const UIViewControllerPtr& controller, bool animated,
                                       std::function<void()> completion) {
    if (active_) active_->presentViewController_animated_completion(controller, animated, std::move(completion));
}

void QXMediator::dismissSelfViewController(const UIViewControllerPtr& controller, bool animated,
                                           std::function<void()> completion) {
    // Only the active controller can be dismissed this way; calls for others, or for null, do
    // nothing and drop the completion.
    if (!controller || controller != active_) return;
    // Taken before the dismissal, which ends the link between the two controllers.
    const UIViewControllerPtr presenter = controller->presentingViewController();
    if (!presenter) return;
    presenter->dismissViewControllerAnimated_completion(animated, std::move(completion));
    active_ = presenter;
}

void QXMediator::requestNavigationWithTag(int) {}

void QXViewController::dismissViewControllerAnimated_completion(bool animated, std::function<void()> completion) {
    // With something presented on top, the call is meant for that child and goes to the base
    // class. This also stops a loop: the mediator calls dismiss on the presenter, which still has
    // a presented controller and so takes the base path.
    if (mediator_ && !presentedViewController()) {
        mediator_->dismissSelfViewController(self(), animated, std::move(completion));
        return;
    }
    UIViewController::dismissViewControllerAnimated_completion(animated, std::move(completion));
}
