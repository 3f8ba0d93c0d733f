/*
 * Passes the screens' look on to QXPSceneHandler: background, tab bar and navigation bar go
 * straight through, and only Pattern does its own work.
 */
#include "settings_scene.h"

#include "foundation/UIDevice.h"
#include "screens/QXPSceneHandler.h"

namespace qxp_settings {

UIColorPtr Pattern(const std::string& image) {
    UIImagePtr picture = UIImage::imageNamed(image);
    // The check keeps a null picture from reaching colorWithPatternImage.
    return picture ? UIColor::colorWithPatternImage(picture) : nullptr;
}

void SetupBackgroundImage(UIViewController& controller, int orientation) {
    // The handler gets the view, not the controller, together with the orientation.
    QXPSceneHandler::setupBackgroundImage_oritentation(controller.view(), orientation);
}

void SetHideTabbar(bool hide, const std::shared_ptr<UITabBarController>& tabBar) {
    QXPSceneHandler::setHideTabbar_tabbar(hide, tabBar);
}

void SetupNavigationBarWoodenStyle(const std::shared_ptr<UINavigationController>& nc) {
    QXPSceneHandler::setupNavigationBarWoodenStyle(nc);
}

}  // namespace qxp_settings
