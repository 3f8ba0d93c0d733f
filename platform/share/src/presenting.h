// Where the platform's sheets of this module are shown from.
#ifndef ZQE_PLATFORM_SHARE_PRESENTING_H
#define ZQE_PLATFORM_SHARE_PRESENTING_H

#include "uikit/UIApplication.h"
#include "uikit/UIViewController.h"
#include "uikit/UIWindow.h"

namespace share_internal {

// The controller on top of what the key window shows (its root, or the last of the
// controllers presented over it); null without a key window or root.
inline UIViewControllerPtr TopOfKeyWindow() {
    auto window = UIApplication::sharedApplication().keyWindow();
    UIViewControllerPtr top = window ? window->rootViewController() : nullptr;
    while (top && top->presentedViewController()) top = top->presentedViewController();
    return top;
}

}  // namespace share_internal

#endif
