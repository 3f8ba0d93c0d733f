/*
 * Builds, polls and tears down a photo list running over generated JPEGs. Show writes the
 * pictures, points the process-wide sandbox, asset library and photo manager at them, then pushes
 * the list into a visible window. The load and the thumbnails come later, so a caller keeps the
 * run loop turning and polls Ready, with Describe giving the state when that fails. End must
 * follow each Show, because the settings it puts back belong to the process and not to the scene.
 */
#include "photo_list_scene.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include "assets/ALAssetsLibrary.h"
#include "foundation/NSFileManager.h"
#include "photos/QXPAssetsManager.h"
#include "photos/QXPPhotoManager.h"
#include "photos/QXPResizeOperation.h"
#include "screens/QXPSceneHandler.h"
#include "test_support.h"

namespace photo_list_test {

namespace {

constexpr int kWidth = 400, kHeight = 300;

// A picture with a gradient, a frame and a bright block, so that misplacement shows.
std::vector<uint8_t> Pattern(int seed) {
    // Four bytes a pixel with no row padding: 400 * 300 * 4 = 480000 bytes. Show passes the
    // matching stride, kWidth * 4 = 1600, so the two must change together.
    std::vector<uint8_t> px(static_cast<size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * kWidth + x) * 4];
            const bool frame = x < 8 || y < 8 || x >= kWidth - 8 || y >= kHeight - 8;
            // The block moves 40 pixels right per seed: columns 41 to 139 for seed 0, 241 to 339
            // for seed 5, which still clears the frame starting at column 392. From seed 7 on it
            // would run into the frame.
            const bool block = x > 40 + seed * 40 && x < 140 + seed * 40 && y > 100 && y < 200;
            // Red grows with x and green with y, so a pixel tells its own place: x = 200 gives 200
            // * 255 / 400 = 127.
            p[0] = frame ? 255 : static_cast<uint8_t>(x * 255 / kWidth);
            p[1] = frame ? 255 : static_cast<uint8_t>(y * 255 / kHeight);
            // Blue tells the pictures apart: 0 for seed 0, 200 for seed 5. Seed 7 would give 280
            // and wrap to 24 in the byte.
            p[2] = block ? 255 : static_cast<uint8_t>(seed * 40);
            p[3] = 255;
        }
    return px;
}

// The process's one device library (the photo layer keeps the library of its first use).
const zqe_test::TempDir& LibraryFolder() {
    // A function-local static is made on the first call and lives until the process exits, so it
    // outlasts any single scene.
    static const zqe_test::TempDir folder{"photo_list_library"};
    return folder;
}

}  // namespace

PhotoListScene PhotoListScene_Show(const std::string& folder, bool inTab) {
    namespace fs = std::filesystem;
    fs::create_directories(folder + "/home");
    fs::create_directories(folder + "/tmp");
    const std::string base = LibraryFolder().path();
    const std::string library = base + "/library";
    fs::create_directories(library);
    NSSandbox_SetHomeDirectory(folder + "/home");
    NSSandbox_SetTemporaryDirectory(folder + "/tmp");
    // Later scenes write the same names, IMG_3000.JPG to IMG_3005.JPG, so the shared folder keeps
    // six pictures instead of gaining six per scene.
    for (int i = 0; i < kSceneItems; ++i) {
        const std::string path = library + "/IMG_" + std::to_string(3000 + i) + ".JPG";
        const auto px = Pattern(i);
        auto image = UIImage::imageWithCGImage(CGImageCreateWithRGBA(px.data(), kWidth, kHeight, kWidth * 4));
        const NSData jpeg = UIImageJPEGRepresentation(image, 0.95);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the library is opened on the folder.
        std::ofstream(path, std::ios::binary).write(jpeg.bytes.data(), static_cast<std::streamsize>(jpeg.bytes.size()));
    }
    ALAssetsLibrarySettings settings;
    settings.libraryRoot = library;
    settings.indexPath = base + "/assets-index.sqlite";
    // The settings go in before the asset manager below starts, so that it opens this folder and
    // index.
    ALAssetsLibrary_SetSettings(settings);
    auto photos = QXPPhotoManager::defaultPhotoManager();
    // The app opens the device library at launch.
    auto assets = QXPAssetsManager::create();
    assets->startNotifcationAssetsLibraryChange();
    photos->setAssetManager(assets);
    QXPSetDefaultPhotoImageSource(QXPPhotoManager::imageSourceFor(photos));

    auto album = std::make_shared<QXPAlbum>();
    album->albumType = QXPAlbumTypeALAssetsAll;
    album->albumName = "Camera Roll";
    album->itemCount = kSceneItems;

    PhotoListScene scene;
    scene.window = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
    scene.navigation = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
    if (inTab) {
        scene.tabs = std::make_shared<UITabBarController>();
        scene.tabs->setViewControllers({scene.navigation});
        scene.window->setRootViewController(scene.tabs);
        // The source is kept process-wide, so it holds the controller weakly; a strong capture
        // would keep the tab bar and the list under it alive after the scene is gone.
        std::weak_ptr<UITabBarController> tabs = scene.tabs;
        QXPSceneHandler::setTabBarControllerSource([tabs] { return tabs.lock(); });
    } else {
        scene.window->setRootViewController(scene.navigation);
    }
    scene.window->makeKeyAndVisible();
    scene.list = QXPPhotoListViewController::init();
    scene.list->setAlbum(album);
    scene.list->setAlbumName(album->albumName);
    // The count is already six before anything has loaded, which is why Ready also checks that no
    // photo thread remains.
    scene.list->setPhotoCounts(album->itemCount);
    scene.navigation->pushViewController_animated(scene.list, false);
    return scene;
}

std::array<QXPPhotoListThumbViewPtr, 5> PhotoListScene_RowTiles(const UITableViewCellPtr& cell) {
    // The cast gives null for a null cell or another cell type, and the empty result is then five
    // null tiles, so callers test each tile.
    auto row = std::dynamic_pointer_cast<QXPPhotoListCell>(cell);
    if (!row) return {};
    return {row->_firstThumbView.lock(), row->_secondThumbView.lock(), row->_thirdThumbView.lock(),
            row->_fourthThumbView.lock(), row->_fiveThumbView.lock()};
}

std::vector<QXPPhotoListThumbViewPtr> PhotoListScene_ShownTiles(const QXPPhotoListViewControllerPtr& list) {
    std::vector<QXPPhotoListThumbViewPtr> out;
    auto table = list ? list->tableView() : nullptr;
    if (!table) return out;
    for (const auto& cell : table->visibleCells())
        for (const auto& tile : PhotoListScene_RowTiles(cell))
            if (tile && !tile->isHidden()) out.push_back(tile);
    return out;
}

// All six tiles must be visible at the same time, so a screen too small to show them never becomes
// ready. The final size check also rejects an empty table, which the loops above it would let
// through.
bool PhotoListScene_Ready(const PhotoListScene& scene) {
    if (!scene.list || scene.list->getPhotoThread() || scene.list->photoCounts() != kSceneItems) return false;
    auto table = scene.list->tableView();
    if (!table) return false;
    for (const auto& cell : table->visibleCells())
        if (!std::dynamic_pointer_cast<QXPPhotoListCell>(cell)) return false;
    const auto tiles = PhotoListScene_ShownTiles(scene.list);
    for (const auto& tile : tiles)
        if (!tile->thumbnailImageView || !tile->thumbnailImageView->image()) return false;
    return tiles.size() == static_cast<size_t>(kSceneItems);
}

std::string PhotoListScene_Describe(const PhotoListScene& scene) {
    if (!scene.list) return "no list";
    std::string text = "items " + std::to_string(scene.list->photoCounts()) +
                       (scene.list->getPhotoThread() ? ", loading" : ", loaded");
    auto table = scene.list->tableView();
    if (!table) return text + ", no table";
    // Row 0's section is asked for only when the table has a section; before that the text says 0
    // rows.
    text += ", rows " + std::to_string(table->numberOfSections() ? table->numberOfRowsInSection(0) : 0) +
            ", visible cells " + std::to_string(table->visibleCells().size());
    const auto tiles = PhotoListScene_ShownTiles(scene.list);
    const int shown = static_cast<int>(tiles.size());
    int pictured = 0;
    for (const auto& tile : tiles)
        if (tile->thumbnailImageView && tile->thumbnailImageView->image()) ++pictured;
    return text + ", tiles " + std::to_string(shown) + ", with pictures " + std::to_string(pictured);
}

// Takes a partly built or empty scene too, since each pointer is checked. A caller with its own
// reference to the list should drop it first, or the list outlives the settings restored here.
void PhotoListScene_End(PhotoListScene& scene) {
    if (scene.tabs) QXPSceneHandler::setTabBarControllerSource(nullptr);
    if (scene.navigation) scene.navigation->setViewControllers({});
    if (scene.window) {
        scene.window->setRootViewController(nullptr);
        scene.window->setHidden(true);
    }
    // Lets go of the list and window before the photo manager loses its asset manager and image
    // source, so the scene's views are not left using them.
    scene = PhotoListScene{};
    auto photos = QXPPhotoManager::defaultPhotoManager();
    photos->cancelThumbnailDownloading();
    photos->setAssetManager(nullptr);
    QXPSetDefaultPhotoImageSource(nullptr);
    ALAssetsLibrary_SetSettings(ALAssetsLibrarySettings{});
    NSSandbox_SetHomeDirectory("");
    NSSandbox_SetTemporaryDirectory("");
}

}  // namespace photo_list_test
