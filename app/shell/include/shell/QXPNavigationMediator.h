// The shell's navigation mediator: the one QXMediator of the process, answering the
// navigation tags. Tag 0 shows the sign-in screen (once: a sign-in screen already on top
// is left alone; another screen on top is first dismissed, without animation); tag 1
// closes the screen presented on top. Any other tag, and tag 1 with nothing presented,
// only writes "Undefined navigation tag: <tag>" to the console.
//
// Thread safety: `sharedMediator` and `requestNavigationWithTag` may be called from any
// thread; a request made off the main thread is queued on the main queue and carried out
// there, in the order of the requests.
#ifndef ZQE_APP_SHELL_QXPNAVIGATIONMEDIATOR_H
#define ZQE_APP_SHELL_QXPNAVIGATIONMEDIATOR_H

#include <memory>

#include "ui/QXMediator.h"

enum QXPNavigationTag : int {
    QXPNavigationTagSignIn = 0,
    QXPNavigationTagDismissTop = 1,
};

class QXPNavigationMediator : public QXMediator {
    struct Private {};

public:
    QXPNavigationMediator(Private, UIViewControllerPtr root) : QXMediator(std::move(root)) {}
    // The one mediator of the process (a navigation mediator when this is the first ask).
    static QXMediatorPtr sharedMediator();

    void requestNavigationWithTag(int tag) override;
};

#endif
