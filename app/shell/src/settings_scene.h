// The scene looks the settings, account and help screens share: the background picture
// for an orientation, hiding the tab bar, and the wooden navigation bar; and the settings
// screens' test of the network.
#ifndef ZQE_APP_SHELL_SRC_SETTINGS_SCENE_H
#define ZQE_APP_SHELL_SRC_SETTINGS_SCENE_H

#include <memory>
#include <string>

#include "base/QXPAppStatus.h"
#include "uikit/UIKit.h"

namespace qxp_settings {

// The background picture of `controller`'s view for `orientation`.
void SetupBackgroundImage(UIViewController& controller, int orientation);
// Hides (or shows) the tab bar of `tabBar`; nothing without one.
void SetHideTabbar(bool hide, const std::shared_ptr<UITabBarController>& tabBar);
// The wooden style of a navigation bar.
void SetupNavigationBarWoodenStyle(const std::shared_ptr<UINavigationController>& nc);
// The pattern of the named image, or null when the image is missing.
UIColorPtr Pattern(const std::string& image);
// Whether the network may be used now: Wi-Fi, or the mobile network where its use is
// allowed.
inline bool NetworkUsable() {
    const int status = QXPGetNetworkStatus();
    return status == QXPNetworkStatusWiFi || status == QXPNetworkStatusMobileAllowed;
}

}  // namespace qxp_settings

#endif
