// The alert scene both the offscreen test and the window-host probe show: a white main
// window with a coloured band, and over it a three-button alert (default, destructive and
// cancel) on the radial backdrop.
#ifndef ZQE_APP_UI_TESTS_ALERT_SCENE_H
#define ZQE_APP_UI_TESTS_ALERT_SCENE_H

#include "ui/QXAlertView.h"

namespace ui_test {

struct AlertScene {
    UIWindowPtr window;
    QXAlertViewPtr alert;
};

// Builds the main window (visible and key) and shows the alert; main thread.
AlertScene AlertScene_Show();

}  // namespace ui_test

#endif
