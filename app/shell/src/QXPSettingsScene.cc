/*
 * Sets the look of a screen through its controllers: background pattern, tab bar and navigation
 * bar. Missing pictures and null controllers are passed over, leaving the screen as it was.
 */
#include "QXPSettingsScene.h"

#include "foundation/UIDevice.h"

namespace qxp_settings {

UIColorPtr Pattern(const std::string& image) {
    UIImagePtr picture = UIImage::imageNamed(image);
    return picture ? UIColor::colorWithPatternImage(picture) : nullptr;
}

bool IsPad() { return UIDevice::currentDevice().userInterfaceIdiom() == UIUserInterfaceIdiomPad; }

void SetupBackgroundImage(UIViewController& controller, int orientation) {
    (void)orientation;
    // The orientation plays no part: bg_Portrait is used for each value, and a missing picture
    // keeps the present background.
    if (UIColorPtr pattern = Pattern("bg_Portrait")) controller.view()->setBackgroundColor(pattern);
}

void SetHideTabbar(bool hide, const std::shared_ptr<UITabBarController>& tabBar) {
    if (tabBar) tabBar->tabBar()->setHidden(hide);
}

void SetupNavigationBarWoodenStyle(const std::shared_ptr<UINavigationController>& nc) {
    if (!nc) return;
    nc->navigationBar()->setBarStyle(UIBarStyleBlack);
    nc->setNavigationBarHidden(false);
}

}  // namespace qxp_settings
