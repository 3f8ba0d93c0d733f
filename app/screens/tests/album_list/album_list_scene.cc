/*
 * Builds, polls and takes down one album list screen with three fixed albums, so that different
 * hosts can show the same content. Show points the sandbox at the folder, puts the screen in a key
 * window and queues the albums on the main queue, so that queue has to run before Ready can turn
 * true. End takes the window apart and clears the sandbox paths.
 */
#include "album_list_scene.h"

#include <filesystem>

#include "dispatch/dispatch.h"
#include "foundation/NSFileManager.h"

namespace album_list_test {

AlbumListScene AlbumListScene_Show(const std::string& folder) {
    namespace fs = std::filesystem;
    fs::create_directories(folder + "/home");
    fs::create_directories(folder + "/tmp");
    NSSandbox_SetHomeDirectory(folder + "/home");
    NSSandbox_SetTemporaryDirectory(folder + "/tmp");

    AlbumListScene scene;
    scene.window = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
    scene.albums = QXPAlbumListViewController::initWithEvents(false);
    scene.navigation = std::make_shared<UINavigationController>(scene.albums);
    scene.window->setRootViewController(scene.navigation);
    scene.window->makeKeyAndVisible();
    auto list = std::make_shared<std::vector<QXPAlbumPtr>>();
    const char* names[kSceneAlbums] = {"Beach Day", "Garden", "Winter Trip"};
    for (int i = 0; i < kSceneAlbums; ++i) {
        auto album = std::make_shared<QXPAlbum>();
        album->albumType = QXPAlbumTypeEvents;
        album->albumName = names[i];
        album->collectionID = "scene-" + std::to_string(i);
        // The rows count 4, 3 and 2 photos, so no two of them read alike.
        album->photoCount = 4 - i;
        album->itemCount = album->photoCount;
        list->push_back(album);
    }
    // The block below holds its own references, so the screen and the list outlive a scene that
    // ends before the block runs.
    auto albums = scene.albums;
    // As a finished load hands its albums over, once the screen is on screen.
    dispatch_async(dispatch_get_main_queue(), [albums, list] {
        albums->setDisplayAlbums(list);
        albums->refreshScreen();
    });
    return scene;
}

bool AlbumListScene_Ready(const AlbumListScene& scene) {
    if (!scene.albums || !scene.albums->displayAlbums()) return false;
    auto table = scene.albums->tableView();
    // Only rows the table has laid out are counted, so this stays false until layout has followed
    // the refresh.
    return table && static_cast<int>(table->visibleCells().size()) == kSceneAlbums;
}

void AlbumListScene_End(AlbumListScene& scene) {
    if (scene.navigation) scene.navigation->setViewControllers({});
    if (scene.window) {
        scene.window->setRootViewController(nullptr);
        scene.window->setHidden(true);
    }
    scene = AlbumListScene{};
    NSSandbox_SetHomeDirectory("");
    NSSandbox_SetTemporaryDirectory("");
}

}  // namespace album_list_test
