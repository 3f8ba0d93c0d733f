/*
 * Generates three patterned JPEGs in the caller's folder and opens the photo viewer on them in a
 * key window. Showing the scene first changes process-wide state, the sandbox directories and the
 * default picture source, and only then builds the items and the viewer. A caller polls the ready
 * check until the picture is up, then ends the scene, which also resets that shared state.
 */
#include "viewer_scene.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include "foundation/NSFileManager.h"
#include "photos/QXPPhotoManager.h"
#include "photos/QXPResizeOperation.h"

namespace viewer_test {

namespace {

constexpr int kItems = 3;
constexpr int kWidth = 300, kHeight = 400;

// A picture with a gradient, a frame and a bright block, so that misplacement shows.
std::vector<uint8_t> Pattern(int seed) {
    std::vector<uint8_t> px(static_cast<size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // Rows are packed top to bottom at four bytes a pixel: x 10, y 2 starts at byte (2 *
            // 300 + 10) * 4 = 2440.
            uint8_t* p = &px[(static_cast<size_t>(y) * kWidth + x) * 4];
            const bool frame = x < 6 || y < 6 || x >= kWidth - 6 || y >= kHeight - 6;
            // Each seed moves the block 40 rows down, from rows 81-159 for seed 0 to 161-239 for
            // seed 2, so the pictures differ by position too.
            const bool block = x > 60 && x < 140 && y > 80 + seed * 40 && y < 160 + seed * 40;
            p[0] = frame ? 255 : static_cast<uint8_t>(x * 255 / kWidth);
            p[1] = frame ? 255 : static_cast<uint8_t>(y * 255 / kHeight);
            // Seeds 0 to 2 give 0, 80 and 160; from seed 4 on the product would wrap in the byte.
            p[2] = block ? 255 : static_cast<uint8_t>(seed * 80);
            p[3] = 255;
        }
    return px;
}

}  // namespace

ViewerScene ViewerScene_Show(const std::string& folder) {
    // This also makes the folder itself, which the JPEG writes below need because a file stream
    // creates no directories.
    std::filesystem::create_directories(folder + "/home");
    std::filesystem::create_directories(folder + "/tmp");
    NSSandbox_SetHomeDirectory(folder + "/home");
    NSSandbox_SetTemporaryDirectory(folder + "/tmp");
    QXPSetDefaultPhotoImageSource(QXPPhotoManager::imageSourceFor(QXPPhotoManager::defaultPhotoManager()));

    auto list = std::make_shared<std::vector<QXPPhotoPtr>>();
    for (int i = 0; i < kItems; ++i) {
        const std::string name = "IMG_" + std::to_string(2000 + i) + ".JPG";
        const std::string path = folder + "/" + name;
        const auto px = Pattern(i);
        auto image = UIImage::imageWithCGImage(CGImageCreateWithRGBA(px.data(), kWidth, kHeight, kWidth * 4));
        const NSData jpeg = UIImageJPEGRepresentation(image, 0.95);
        std::ofstream(path, std::ios::binary).write(jpeg.bytes.data(), static_cast<std::streamsize>(jpeg.bytes.size()));
        auto photo = std::make_shared<QXPPhoto>();
        photo->setType(QXPPhotoTypePhotrail);
        photo->setObjectID(path);
        photo->setTitle(name);
        photo->setLocalURL(NSURL::fileURLWithPath(path));
        list->push_back(photo);
    }
    auto source = QXPPhotoDataSource::init();
    source->setImages(list);

    ViewerScene scene;
    scene.window = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
    scene.navigation = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
    scene.window->setRootViewController(scene.navigation);
    scene.window->makeKeyAndVisible();
    // Index 1 of 0 to 2 leaves a neighbour on both sides.
    scene.viewer = QXPPhotoViewerViewController::initWithDataSource_andStartWithPhotoAtIndex(source, 1);
    scene.navigation->pushViewController_animated(scene.viewer, false);
    return scene;
}

bool ViewerScene_Ready(const ViewerScene& scene) {
    auto page = scene.viewer ? scene.viewer->getCurrentPhotoView() : nullptr;
    auto image = page ? page->imageView()->image() : nullptr;
    // The width test rejects a picture of another size, such as a smaller thumbnail shown first.
    return image && page->responseTouchEvent() && image->size().width == kWidth;
}

void ViewerScene_End(ViewerScene& scene) {
    if (scene.navigation) scene.navigation->setViewControllers({});
    if (scene.window) {
        scene.window->setRootViewController(nullptr);
        scene.window->setHidden(true);
    }
    // Clearing the handles makes a second call skip both blocks above.
    scene = ViewerScene{};
    QXPSetDefaultPhotoImageSource(nullptr);
    NSSandbox_SetHomeDirectory("");
    NSSandbox_SetTemporaryDirectory("");
}

}  // namespace viewer_test
