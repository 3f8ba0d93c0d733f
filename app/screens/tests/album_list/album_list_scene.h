// An album list scene shown the same way offscreen (the UI harness) and in the real window
// host (the probe program): the Events tab with three albums handed to it as a finished
// load hands them over (no daemon), in a navigation controller in a key window. The
// sandbox lives in the folder.
#ifndef ZQE_APP_SCREENS_TESTS_ALBUM_LIST_SCENE_H
#define ZQE_APP_SCREENS_TESTS_ALBUM_LIST_SCENE_H

#include <memory>
#include <string>

#include "screens/QXPAlbumListViewController.h"
#include "uikit/UIKit.h"

namespace album_list_test {

inline constexpr int kSceneAlbums = 3;

struct AlbumListScene {
    UIWindowPtr window;
    std::shared_ptr<UINavigationController> navigation;
    QXPAlbumListViewControllerPtr albums;
};

AlbumListScene AlbumListScene_Show(const std::string& folder);
// True once the table shows a row per album.
bool AlbumListScene_Ready(const AlbumListScene& scene);
void AlbumListScene_End(AlbumListScene& scene);

}  // namespace album_list_test

#endif
