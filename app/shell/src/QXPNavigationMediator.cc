/*
 * Turns integer tags into modal screens: one tag presents the sign-in screen, another dismisses
 * the screen on top. The active controller records what is on top and must be updated with each
 * presentation or dismissal, because later requests decide by it. Work from other threads is
 * queued to the main thread first.
 */
#include "shell/QXPNavigationMediator.h"

#include <cstdio>

#include "account/QXSignInViewController.h"
#include "dispatch/dispatch.h"

QXMediatorPtr QXPNavigationMediator::sharedMediator() {
    return sharedMediatorMadeBy([](UIViewControllerPtr root) {
        return std::make_shared<QXPNavigationMediator>(Private{}, std::move(root));
    });
}

void QXPNavigationMediator::requestNavigationWithTag(int tag) {
    if (!Dispatch_IsMainThread()) {
        // Carried out on the main thread, after the requests queued before it.
        auto self = std::static_pointer_cast<QXPNavigationMediator>(shared_from_this());
        // The captured shared pointer keeps the mediator alive until the queued request runs.
        dispatch_async(dispatch_get_main_queue(), [self, tag] { self->requestNavigationWithTag(tag); });
        return;
    }
    const UIViewControllerPtr root = rootViewController();
    if (tag == QXPNavigationTagSignIn) {
        // A repeated request leaves the open sign-in screen alone.
        if (std::dynamic_pointer_cast<QXSignInViewController>(activeViewController())) return;
        // Any other screen is closed without animation, so sign-in is presented from the root.
        if (activeViewController() != root) {
            if (root) root->dismissViewControllerAnimated_completion(false, nullptr);
            setActiveViewController(root);
        }
        auto signIn = QXSignInViewController::initWithMediator(sharedMediator());
        presentViewController(signIn, true, nullptr);
        setActiveViewController(signIn);
        return;
    }
    if (tag == QXPNavigationTagDismissTop && activeViewController() && activeViewController() != root) {
        const UIViewControllerPtr active = activeViewController();
        const UIViewControllerPtr presenter = active->presentingViewController();
        if (presenter) presenter->dismissViewControllerAnimated_completion(true, nullptr);
        // Without a presenter nothing is dismissed, and the root becomes active.
        setActiveViewController(presenter ? presenter : root);
        return;
    }
    // The system console, not the app log: an undefined tag is a programming error.
    std::fprintf(stderr, "Undefined navigation tag: %d\n", tag);
}
