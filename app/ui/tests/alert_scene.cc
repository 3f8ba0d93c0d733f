/*
 * Builds a fixed scene, a white window with a coloured band and an alert with three buttons above
 * it, and returns both objects so that the caller can keep them alive.
 */
#include "alert_scene.h"

#include "uikit/UIApplication.h"

namespace ui_test {

AlertScene AlertScene_Show() {
    AlertScene s;
    s.window = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
    s.window->setBackgroundColor(UIColor::whiteColor());
    auto band = std::make_shared<UIView>(CGRectMake(0, 40, 320, 60));
    band->setBackgroundColor(UIColor::colorWithRed_green_blue_alpha(0.2, 0.5, 0.8, 1));
    s.window->addSubview(band);
    // The plain window is made visible first, so the alert opens over existing content.
    s.window->makeKeyAndVisible();
    s.alert = QXAlertView::initWithTitle_andMessage(std::string("Remove 3 photos"),
                                                    std::string("They leave this phone only."));
    // The buttons have no handlers; the scene is there to be looked at.
    s.alert->addButtonWithTitle_type_handler("Keep", QXAlertButtonTypeDefault, nullptr);
    s.alert->addButtonWithTitle_type_handler("Remove", QXAlertButtonTypeDestructive, nullptr);
    s.alert->addButtonWithTitle_type_handler("Cancel", QXAlertButtonTypeCancel, nullptr);
    s.alert->show();
    return s;
}

}  // namespace ui_test
