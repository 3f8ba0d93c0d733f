// A viewer scene shown the same way offscreen (the UI harness) and in the real window
// host (the probe program): three Photrail items whose files are generated JPEGs in a
// folder, the viewer on the middle one pushed on a navigation controller in a key window.
// The items' files, the thumbnails the photo manager stores and the sandbox live in the
// folder.
#ifndef ZQE_APP_SCREENS_TESTS_VIEWER_SCENE_H
#define ZQE_APP_SCREENS_TESTS_VIEWER_SCENE_H

#include <memory>
#include <string>

#include "screens/QXPPhotoViewerViewController.h"
#include "uikit/UIKit.h"

namespace viewer_test {

struct ViewerScene {
    UIWindowPtr window;
    std::shared_ptr<UINavigationController> navigation;
    QXPPhotoViewerViewControllerPtr viewer;
};

// Writes the items into `folder` (made when missing), points the sandbox there, makes the
// photo manager the viewer's picture source and shows the viewer.
ViewerScene ViewerScene_Show(const std::string& folder);
// True once the current page shows its full-screen picture (the file itself).
bool ViewerScene_Ready(const ViewerScene& scene);
// Takes the scene down and gives the process-wide settings back.
void ViewerScene_End(ViewerScene& scene);

}  // namespace viewer_test

#endif
