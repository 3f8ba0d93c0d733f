// The navigation mediator's base and the base of the screens it shows.
//
// QXMediator remembers the controller at the bottom (the root) and the one shown on top
// now (the active one), so that any screen, on any thread, can ask for a navigation by a
// tag alone. There is one mediator in the process: the first `sharedMediator` call makes
// it, of the class that asked (the shell asks for its navigation mediator right after its
// window became key, so the one mediator is that), and it lives as long as the process.
// QXMediator itself answers no tags; the shell's QXPNavigationMediator does.
//
// QXViewController is the base of the screens shown through the mediator (sign-in,
// feedback, settings, the viewer): closing such a screen goes through the mediator, which
// then knows the presenter is active again.
//
// Thread safety: `sharedMediator` may be called from any thread (a class-level lock);
// everything else runs on the main thread.
#ifndef ZQE_APP_UI_QXMEDIATOR_H
#define ZQE_APP_UI_QXMEDIATOR_H

#include <functional>
#include <memory>

#include "uikit/UIKit.h"

class QXMediator;
using QXMediatorPtr = std::shared_ptr<QXMediator>;

class QXMediator : public NSObject {
public:
    // The one mediator; made on first use, with the key window's root view controller.
    static QXMediatorPtr sharedMediator();

    UIViewControllerPtr rootViewController() const { return root_; }
    // Makes `controller` the root and the active controller.
    void setRootViewController(const UIViewControllerPtr& controller);
    UIViewControllerPtr activeViewController() const { return active_; }
    void setActiveViewController(const UIViewControllerPtr& controller) { active_ = controller; }

    // Presents `controller` on the active controller; the caller makes it active.
    void presentViewController(const UIViewControllerPtr& controller, bool animated, std::function<void()> completion);
    // Only when `controller` is the active one and has a presenter: the presenter
    // dismisses it and becomes the active one. Otherwise nothing.
    void dismissSelfViewController(const UIViewControllerPtr& controller, bool animated,
                                   std::function<void()> completion);

    // Does nothing here; the shell's navigation mediator answers its tags.
    virtual void requestNavigationWithTag(int tag);

protected:
    explicit QXMediator(UIViewControllerPtr root);
    // For a subclass's own `sharedMediator`: the one mediator, made by `make` (given the
    // key window's root view controller) when none exists yet.
    static QXMediatorPtr sharedMediatorMadeBy(const std::function<QXMediatorPtr(UIViewControllerPtr root)>& make);

private:
    UIViewControllerPtr root_;
    UIViewControllerPtr active_;
};

class QXViewController : public UIViewController {
public:
    QXViewController() = default;
    // Keeps the mediator (strongly) for the screen's own dismissal.
    explicit QXViewController(QXMediatorPtr mediator) : mediator_(std::move(mediator)) {}

    const QXMediatorPtr& mediator() const { return mediator_; }

    // With a mediator and nothing presented by this screen: the mediator closes it.
    // Otherwise the platform's dismissal.
    void dismissViewControllerAnimated_completion(bool animated, std::function<void()> completion) override;

private:
    QXMediatorPtr mediator_;
};

#endif
