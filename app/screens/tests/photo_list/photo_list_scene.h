// A photo list scene shown the same way offscreen (the UI harness) and in the real window
// host (the probe program): the device's photos (album type 1) over a library folder of
// six generated JPEGs, the list pushed on a navigation controller in a key window (or,
// as the app shows its lists, in a tab of a tab bar controller that the scene services
// know as the app's). The thumbnails the photo manager stores and the sandbox live in the
// folder given, the library and its index in the process's own.
#ifndef ZQE_APP_SCREENS_TESTS_PHOTO_LIST_SCENE_H
#define ZQE_APP_SCREENS_TESTS_PHOTO_LIST_SCENE_H

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "screens/QXPPhotoListViewController.h"
#include "uikit/UIKit.h"

namespace photo_list_test {

inline constexpr int kSceneItems = 6;

struct PhotoListScene {
    UIWindowPtr window;
    std::shared_ptr<UITabBarController> tabs;  // null unless shown in a tab
    std::shared_ptr<UINavigationController> navigation;
    QXPPhotoListViewControllerPtr list;
};

// Writes the pictures into `folder` (made when missing), points the sandbox and the photo
// library there, and shows the list; with `inTab`, in the only tab of a tab bar controller
// that is the window's root and the scene services' tab bar controller. The library (its
// pictures and index) lives in one folder of the process's own for every scene: the
// process keeps the library of its first use, so scenes shown one after another share it.
PhotoListScene PhotoListScene_Show(const std::string& folder, bool inTab = false);
// A row's five tiles in row order (null where the cell is no photo row or a tile is gone).
std::array<QXPPhotoListThumbViewPtr, 5> PhotoListScene_RowTiles(const UITableViewCellPtr& cell);
// The tiles the list's table shows now (in its visible rows, not hidden), in the table's
// order.
std::vector<QXPPhotoListThumbViewPtr> PhotoListScene_ShownTiles(const QXPPhotoListViewControllerPtr& list);
// True once the load ended with every item and every shown tile has its thumbnail.
bool PhotoListScene_Ready(const PhotoListScene& scene);
// What the scene shows now, for a failure message.
std::string PhotoListScene_Describe(const PhotoListScene& scene);
// Takes the scene down and gives the process-wide settings back.
void PhotoListScene_End(PhotoListScene& scene);

}  // namespace photo_list_test

#endif
