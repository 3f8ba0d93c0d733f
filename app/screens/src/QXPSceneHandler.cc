// The scene services: stub bodies until the steps land.
#include "screens/QXPSceneHandler.h"

#include <mutex>
#include <utility>

namespace {
// Hands out the app's tab bar controller through a replaceable callback kept behind one mutex. The
// setter stores the callback and the getter copies it and calls the copy. The other scene services
// here have empty bodies or return plain values.
std::mutex g_sourceMutex;
QXPSceneHandler::TabBarControllerSource& Source() {
    // Built on the first call, so code that runs during static initialisation can already set it.
    static QXPSceneHandler::TabBarControllerSource source;
    return source;
}
}  // namespace

void QXPSceneHandler::setTabBarControllerSource(TabBarControllerSource source) {
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    Source() = std::move(source);
}

std::shared_ptr<UITabBarController> QXPSceneHandler::tabBarController() {
    TabBarControllerSource source;
    {
        std::lock_guard<std::mutex> lock(g_sourceMutex);
        source = Source();
    }
    // Called with the lock released: the mutex is not recursive, so a source that calls back into
    // either function would otherwise deadlock. With no source set the result is null.
    return source ? source() : nullptr;
}

void QXPSceneHandler::setupDefaultStatusStyle() {}
void QXPSceneHandler::setupNavigationBarWoodenStyle(const std::shared_ptr<UINavigationController>&) {}
void QXPSceneHandler::setupNavigationBarViewerStyle_setTranslucent(const std::shared_ptr<UINavigationController>&,
                                                                   bool) {}
void QXPSceneHandler::setupBackgroundImage_oritentation(const UIViewPtr&, int) {}
void QXPSceneHandler::setHideTabbar_tabbar(bool, const std::shared_ptr<UITabBarController>&) {}
void QXPSceneHandler::checkTabbarControllerViewFrameAfterHideTabbar() {}
void QXPSceneHandler::setNetworkActivityIndicatorVisible(bool) {}
void QXPSceneHandler::clearDataForLogout() {}
bool QXPSceneHandler::checkTableHeaderVisible(const std::shared_ptr<UITableView>&) { return false; }
CGRect QXPSceneHandler::getDetailRect_sourceView(int height, const UIViewPtr&) {
    // The height has a floor of 200: 150 gives 200, 350 stays 350.
    return CGRectMake(0, 0, 600, height > 200 ? height : 200);
}
