// The appearance steps the photo screens share (status bar, navigation bars, the patterned
// background, the phone tab bar, the tablet detail panel's place) and the one step that
// wipes the signed-in user's local data when the user is signed out.
//
// Every operation is a class operation; the class keeps nothing between calls except the
// source of the application's tab bar controller, which the shell fills at start-up (the
// shell is above the screens, so the screens cannot reach its delegate themselves).
//
// Thread safety: the appearance operations run on the main thread.
// `setNetworkActivityIndicatorVisible` may be called from any thread (it hands the change
// to the main queue); `clearDataForLogout` runs synchronously on the caller's thread.
#ifndef ZQE_APP_SCREENS_QXPSCENEHANDLER_H
#define ZQE_APP_SCREENS_QXPSCENEHANDLER_H

#include <functional>
#include <memory>

#include "uikit/UIKit.h"

class QXPSceneHandler {
public:
    QXPSceneHandler() = delete;

    // The application's tab bar controller (the shell's delegate owns it). Until set, or
    // when it answers null, the steps that need it do nothing.
    using TabBarControllerSource = std::function<std::shared_ptr<UITabBarController>()>;
    static void setTabBarControllerSource(TabBarControllerSource source);
    static std::shared_ptr<UITabBarController> tabBarController();

    // Shows the status bar: style 1 (light content) from system version 7 on, else 2.
    static void setupDefaultStatusStyle();
    // The wooden bar ("bg_nav_P" / "bg_nav_L" per bar metrics, bar style 1), shown.
    static void setupNavigationBarWoodenStyle(const std::shared_ptr<UINavigationController>& navigation);
    // The viewer's plain dark bar, translucent or not; the wooden images removed; shown.
    static void setupNavigationBarViewerStyle_setTranslucent(const std::shared_ptr<UINavigationController>& navigation,
                                                             bool translucent);
    // The view's background becomes a pattern of the image that fits the idiom and the
    // interface orientation (the name keeps its historical spelling).
    static void setupBackgroundImage_oritentation(const UIViewPtr& view, int orientation);
    // Hides or shows the tab bar and lays out the content view and the tab bar (phone tab
    // bar raised to 55 points when shown).
    static void setHideTabbar_tabbar(bool hide, const std::shared_ptr<UITabBarController>& tabBarController);
    // From system version 7 on, grows (tab bar hidden) or shrinks (shown) the application's
    // tab bar controller's view by the tab bar's height. Not guarded: call once per change.
    static void checkTabbarControllerViewFrameAfterHideTabbar();
    // Logs, then sets the application's network activity indicator on the main queue.
    // Returns at once; any thread.
    static void setNetworkActivityIndicatorVisible(bool visible);
    // Removes the signed-out user's local data in a fixed order, every step run whatever
    // the one before did: the user's preference keys, every download with its folders,
    // the photo store, the cloud photo mirror, the camera-roll upload store. The cloud
    // manager's account data is left alone. Synchronous; any thread.
    static void clearDataForLogout();
    // Whether the table's (shown) header view overlaps the rectangle at the content offset
    // with the content size by a positive area.
    static bool checkTableHeaderVisible(const std::shared_ptr<UITableView>& tableView);
    // Where the tablet detail panel stands in `sourceView`: 600 wide, `height` high but at
    // least 200, centred with integer halving (y from the requested height).
    static CGRect getDetailRect_sourceView(int height, const UIViewPtr& sourceView);
};

#endif
