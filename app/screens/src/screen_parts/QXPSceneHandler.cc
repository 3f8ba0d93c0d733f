// The scene services shared by the photo screens, and the sign-out clean-up.
#include "screens/QXPSceneHandler.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "dispatch/dispatch.h"
#include "foundation/UIDevice.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPDatabaseManager.h"
#include "photos/QXPPhotoManager.h"
#include "photos/QXPPhotrailManager.h"

namespace {

// The height of a tab bar that has already been raised; setHideTabbar_tabbar compares against it
// to avoid raising twice.
constexpr CGFloat kPhoneTabBarHeight = 55;
constexpr CGFloat kTabBarRaise = 6;
constexpr int kDetailWidth = 600;
// A floor for the panel's height, whereas the width above is fixed.
constexpr int kDetailLeastHeight = 200;

std::mutex g_sourceMutex;
QXPSceneHandler::TabBarControllerSource& Source() {
    static QXPSceneHandler::TabBarControllerSource source;
    return source;
}

// The phone idiom, or a device that tells none.
bool IsPhoneIdiom() {
    const auto idiom = UIDevice::currentDevice().userInterfaceIdiom();
    return idiom == UIUserInterfaceIdiomPhone || idiom == UIUserInterfaceIdiomUnspecified;
}

// "<UITabBarController: 0x...>", as the platform describes an object.
std::string Describe(const UITabBarController* controller) {
    // The fixed text takes 22 characters and a pointer printed as 0x with sixteen digits 18, so 40
    // in all; longer text would be cut to fit, still terminated.
    char text[64];
    std::snprintf(text, sizeof text, "<UITabBarController: %p>", static_cast<const void*>(controller));
    return text;
}

}  // namespace

void QXPSceneHandler::setTabBarControllerSource(TabBarControllerSource source) {
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    Source() = std::move(source);
}

std::shared_ptr<UITabBarController> QXPSceneHandler::tabBarController() {
    // Works on a copy so that the source runs outside g_sourceMutex and may call
    // setTabBarControllerSource itself. It is asked anew on each call, nothing is cached here, and
    // callers must expect null.
    TabBarControllerSource source;
    {
        std::lock_guard<std::mutex> lock(g_sourceMutex);
        source = Source();
    }
    return source ? source() : nullptr;
}

void QXPSceneHandler::setupDefaultStatusStyle() {
    auto& app = UIApplication::sharedApplication();
    app.setStatusBarHidden_withAnimation(false, UIStatusBarAnimationNone);
    // The light content style came with iOS 7; earlier systems get the opaque black bar instead.
    app.setStatusBarStyle(QXPIsOSVersionAtLeast7() ? UIStatusBarStyleLightContent : UIStatusBarStyleBlackOpaque);
}

void QXPSceneHandler::setupNavigationBarWoodenStyle(const std::shared_ptr<UINavigationController>& navigation) {
    if (!navigation) return;
    auto portrait = UIImage::imageNamed("bg_nav_P");
    auto landscape = UIImage::imageNamed("bg_nav_L");
    auto bar = navigation->navigationBar();
    if (bar) {
        bar->setBackgroundImage_forBarMetrics(portrait, UIBarMetricsDefault);
        // A phone's bar is lower in landscape, so that metric has an image of its own.
        bar->setBackgroundImage_forBarMetrics(landscape, UIBarMetricsLandscapePhone);
        bar->setBarStyle(UIBarStyleBlack);
    }
    navigation->setNavigationBarHidden_animated(false, false);
}

void QXPSceneHandler::setupNavigationBarViewerStyle_setTranslucent(
    const std::shared_ptr<UINavigationController>& navigation, bool translucent) {
    if (!navigation) return;
    if (auto bar = navigation->navigationBar()) {
        // Null images take away what setupNavigationBarWoodenStyle put on the same bar; both
        // metrics must be cleared, or the wooden look would come back when the phone is turned.
        bar->setBackgroundImage_forBarMetrics(nullptr, UIBarMetricsDefault);
        bar->setBackgroundImage_forBarMetrics(nullptr, UIBarMetricsLandscapePhone);
        if (translucent) {
            // From iOS 7 translucency is a property beside the bar style; before that it is asked
            // for through a style of its own.
            if (QXPIsOSVersionAtLeast7()) {
                bar->setBarStyle(UIBarStyleBlack);
                bar->setTranslucent(true);
            } else {
                bar->setBarStyle(UIBarStyleBlackTranslucent);
            }
        } else {
            bar->setBarStyle(UIBarStyleBlack);
        }
    }
    navigation->setNavigationBarHidden_animated(false, false);
}

void QXPSceneHandler::setupBackgroundImage_oritentation(const UIViewPtr& view, int orientation) {
    if (!view) return;
    const auto idiom = UIDevice::currentDevice().userInterfaceIdiom();
    std::string name = "bg_Portrait.png";
    // Tested first, so a tablet keeps the portrait picture in landscape too.
    if (idiom == UIUserInterfaceIdiomPad) {
        name = "bg_Portrait.png";
    } else if (UIInterfaceOrientationIsLandscape(orientation)) {
        name = "bg_Landscape.png";
    } else if (UIScreen::mainScreen()->bounds().size.height > 480) {
        name = IsPhoneIdiom() ? "bg_568h.png" : "bg_Portrait.png";
    }
    view->setBackgroundColor(UIColor::colorWithPatternImage(UIImage::imageNamed(name)));
}

void QXPSceneHandler::setHideTabbar_tabbar(bool hide, const std::shared_ptr<UITabBarController>& tabBarController) {
    if (!tabBarController) return;
    auto tabBar = tabBarController->tabBar();
    if (tabBar && tabBar->isHidden() != hide) tabBar->setHidden(hide);
    QXPAppLog("tabBarController=%@", Describe(tabBarController.get()));
    auto view = tabBarController->view();
    const CGRect bounds = view ? view->bounds() : CGRectZero;
    // The controller's first subview is taken as the one holding the page content; a view without
    // subviews gives null, and the steps on content are skipped.
    UIViewPtr content = (view && !view->subviews().empty()) ? view->subviews().front() : nullptr;
    // The content first gets the full bounds, which stands from iOS 7 on; for older systems the
    // end of the method takes the bar's height off again.
    if (content) content->setFrame(bounds);
    if (hide) {
        if (!QXPIsOSVersionAtLeast7() && content) content->setFrame(bounds);
        return;
    }
    if (tabBar && IsPhoneIdiom()) {
        CGRect frame = tabBar->frame();
        // A bar 49 high at y 431 becomes 55 high at y 425, its lower edge still at 480. The next
        // call finds 55 and leaves it alone; without this test the bar would climb 6 points on
        // each call.
        if (frame.size.height != kPhoneTabBarHeight) {
            frame.origin.y -= kTabBarRaise;
            frame.size.height += kTabBarRaise;
            tabBar->setFrame(frame);
        }
    }
    if (!QXPIsOSVersionAtLeast7() && content) {
        // Read after the raise above, so a phone's bar counts with its new height: bounds 480 high
        // and a bar of 55 leave the content 425.
        const CGFloat barHeight = tabBar ? tabBar->frame().size.height : 0;
        content->setFrame(CGRectMake(bounds.origin.x, bounds.origin.y, bounds.size.width, bounds.size.height - barHeight));
    }
}

// Meant to run after the bar's hidden state has changed, since it reads that state to choose
// between growing and shrinking. Growing has no guard of its own: each call with a hidden bar adds
// the bar's height again, so call it once per hide.
void QXPSceneHandler::checkTabbarControllerViewFrameAfterHideTabbar() {
    if (!QXPIsOSVersionAtLeast7()) return;
    auto controller = tabBarController();
    if (!controller) return;
    auto view = controller->view();
    auto tabBar = controller->tabBar();
    if (!view || !tabBar) return;
    CGRect frame = view->frame();
    const CGFloat barHeight = tabBar->frame().size.height;
    const int orientation = UIApplication::sharedApplication().statusBarOrientation();
    const bool landscape = UIInterfaceOrientationIsLandscape(orientation);
    if (tabBar->isHidden()) {
        QXPAppLog("set tabbar bigger");
        if (landscape) {
            // In landscape the bar's height is applied to the width, as the frame is reckoned in
            // upright screen coordinates that do not turn with the interface.
            frame.size.width += barHeight;
            if (orientation == UIInterfaceOrientationLandscapeRight) frame.origin.x -= barHeight;
        } else {
            frame.size.height += barHeight;
            // Upside down, the interface's lower edge lies at the frame's origin, so the origin
            // moves back and the opposite edge stays put. With a bar of 49, y 0 and height 480
            // become y -49 and height 529.
            if (orientation == UIInterfaceOrientationPortraitUpsideDown) frame.origin.y -= barHeight;
        }
    } else {
        QXPAppLog("set tabbar smaller");
        // A frame equal to the screen has no growth to take back, so a repeated show does not
        // shrink the view below the screen.
        if (CGRectEqualToRect(frame, UIScreen::mainScreen()->bounds())) return;
        if (landscape) {
            frame.size.width -= barHeight;
            // Reverses the origin shift of the growing branch; the two must stay mirror images, or
            // the view would drift with each hide and show.
            if (orientation == UIInterfaceOrientationLandscapeRight) frame.origin.x += barHeight;
        } else {
            frame.size.height -= barHeight;
            if (orientation == UIInterfaceOrientationPortraitUpsideDown) frame.origin.y += barHeight;
        }
    }
    view->setFrame(frame);
}

void QXPSceneHandler::setNetworkActivityIndicatorVisible(bool visible) {
    QXPAppLog("show=%i", visible ? 1 : 0);
    // Posted to the main queue, so callers may be on another thread; the indicator changes when
    // the block runs, not before this method returns.
    dispatch_async(dispatch_get_main_queue(),
                   [visible] { UIApplication::sharedApplication().setNetworkActivityIndicatorVisible(visible); });
}

void QXPSceneHandler::clearDataForLogout() {
    QXPAppLog("Remove UserDefault");
    QXPSettingViewController::removeUserDefault();
    // The stores are the photo manager's sources: the shared ones unless it was given
    // others.
    auto photos = QXPPhotoManager::defaultPhotoManager();
    QXPAppLog("Cancel download & remove cache");
    // Each store is tested by itself, so a missing one is skipped and those after it are still
    // cleared.
    if (auto downloads = photos->downloadManager()) downloads->cleanAllData();
    QXPAppLog("Remove Databases");
    if (auto store = photos->databaseManager()) store->removeAllObjects();
    if (auto mirror = photos->cloudPhotoManager2()) mirror->resetAllData();
    QXPAppLog("Remove Photrail database");
    if (auto photrail = photos->photrailManager()) photrail->resetUserDatebase();
    // The stream's thumbnails are kept by title: the next account's items would show them.
    QXPAppLog("Remove Photrail thumbnails");
    photos->removeStoredPhotrailThumbnails();
}

bool QXPSceneHandler::checkTableHeaderVisible(const std::shared_ptr<UITableView>& tableView) {
    if (!tableView) return false;
    auto header = tableView->tableHeaderView();
    if (!header || header->isHidden()) return false;
    const CGRect h = header->frame();
    const CGPoint offset = tableView->contentOffset();
    const CGSize size = tableView->contentSize();
    // An overlap test of two rectangles, the header's frame and one of the content's size placed
    // at the scroll offset. The comparisons are strict, so touching edges do not count: a header
    // 44 high at y 0 passes at offset 43 and fails at 44. An empty content size gives false for a
    // header at the origin.
    return offset.x < h.origin.x + h.size.width && offset.y < h.origin.y + h.size.height &&
           h.origin.x < offset.x + size.width && h.origin.y < offset.y + size.height;
}

CGRect QXPSceneHandler::getDetailRect_sourceView(int height, const UIViewPtr& sourceView) {
    const CGRect frame = sourceView ? sourceView->frame() : CGRectZero;
    const int width = static_cast<int>(frame.size.width);
    const int viewHeight = static_cast<int>(frame.size.height);
    // Centres the fixed width in whole points: a view 768 wide gives 84. A narrower view gives a
    // negative x, and a null one, counted as zero wide, gives -300.
    const int x = (width - kDetailWidth) / 2;
    const int y = (viewHeight - height) / 2;
    std::fprintf(stderr, "---detail rect x %d  y %d  in view x %d  y  %d\n", x, y, width, viewHeight);
    // A height of 150 is lifted to 200, while 450 is kept.
    return CGRectMake(x, y, kDetailWidth, height > kDetailLeastHeight ? height : kDetailLeastHeight);
}
