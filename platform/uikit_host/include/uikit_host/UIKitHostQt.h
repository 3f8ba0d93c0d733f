// The Qt side of the host, for the platform modules whose content is a Qt widget of its
// own over a view (the web view's browser engine). The host's windows compose with the
// raster engine; a module whose widgets draw with OpenGL keeps them in windows of their
// own inside the host's window (Qt would otherwise make a shown window anew when the
// first such widget came into it: a new X window, which blinks, and whoever held the old
// one, xdotool, no longer finds it).
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_UIKIT_HOST_UIKITHOSTQT_H
#define ZQE_PLATFORM_UIKIT_HOST_UIKITHOSTQT_H

#include <QRect>
#include <functional>

#include "uikit/UIWindow.h"

class QWidget;

// The window that shows `screen`; null when no host shows it.
QWidget* UIKitHost_WidgetForScreen(const UIScreen* screen);
// A rectangle of `screen` (points) as the pixels of that window it covers (the window's
// zoom and orientation applied); empty when no host shows the screen.
QRect UIKitHost_WidgetRectForScreenRect(const UIScreen* screen, CGRect rect);
// `work` runs whenever a host goes, first of all (its windows and the Qt application
// object it made are still there): a module whose widgets live in the host's windows
// lets them go then, even those of views kept until the process ends. Stays registered.
void UIKitHost_AtTeardown(std::function<void()> work);
// `work` runs on the main queue after a host's window has drawn its screen (views may
// have moved with an ancestor, or gone): a module whose widgets follow views places them
// again then. Draws that come before it ran are covered by one run. Stays registered.
void UIKitHost_AfterEachDraw(std::function<void()> work);

#endif
