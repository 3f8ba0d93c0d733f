/*
 * Covers a screen with a dimmed view and a spinner while something loads, and keeps touches from
 * what lies below. showLoadingViewWhileLoading chooses what to cover, loads the layout for the
 * device, sizes it and shows it. The caller keeps the returned view and ends the wait with
 * removeLoadingView.
 */
#include "ui/QXLoadingView.h"

#include "foundation/UIDevice.h"
#include "ui/QXCommonNibs.h"

QXLoadingView::QXLoadingView(CGRect frame) : UIView(frame) {}

std::string QXLoadingView::nibNameForDevice() {
    switch (UIDevice::currentDevice().userInterfaceIdiom()) {
        case UIUserInterfaceIdiomPad: return "QXLoadingView_iPad";
        // Phones and unspecified devices go on to the height test below; other idioms get the
        // plain layout.
        case UIUserInterfaceIdiomPhone:
        case UIUserInterfaceIdiomUnspecified: break;
        default: return "QXLoadingView";
    }
    // A screen 568 high takes the iPhone5 layout, while one of exactly 480 takes the plain one.
    return UIScreen::mainScreen()->bounds().size.height > 480 ? "QXLoadingView_iPhone5" : "QXLoadingView";
}

QXLoadingViewPtr QXLoadingView::setupLoadingView() {
    QXCommonNibs_Register();
    auto objects = UINib::loadNibNamed_owner(nibNameForDevice(), nullptr);
    if (objects.empty()) return nullptr;
    return std::dynamic_pointer_cast<QXLoadingView>(objects.front());
}

void QXLoadingView::setFrameWhenRotateWidth_height(CGFloat width, CGFloat height) {
    setFrame(CGRectMake(0, 0, width, height));
}

// The view must already be owned by a shared_ptr, as shared_from_this needs one. A null target
// does nothing.
void QXLoadingView::showLoadingView(const UIViewPtr& view) {
    if (!view) return;
    setBackgroundColor(UIColor::colorWithRed_green_blue_alpha(0, 0, 0, 0.7));
    if (indicatorView) indicatorView->startAnimating();
    // addSubview takes it from any earlier superview and puts it on top.
    view->addSubview(std::static_pointer_cast<UIView>(shared_from_this()));
}

void QXLoadingView::removeLoadingView() {
    if (indicatorView) indicatorView->stopAnimating();
    removeFromSuperview();
}

namespace {

// Whether `screen`'s navigation bar, when shown, has a control that takes the user
// elsewhere.
bool BarOffersAWayOut(UIViewController& screen, const UINavigationController& nc) {
    const UINavigationItemPtr item = screen.navigationItem();
    const std::vector<UIViewControllerPtr>& stack = nc.viewControllers();
    // The first controller of the stack has nothing to go back to. A screen with no navigation
    // item still counts as having a back button.
    const bool back = !stack.empty() && stack.front().get() != &screen && !(item && item->hidesBackButton());
    return back || (item && (!item->leftBarButtonItems().empty() || !item->rightBarButtonItems().empty()));
}

}  // namespace

QXLoadingViewPtr QXLoadingView::showLoadingViewWhileLoading(UIViewController& screen) {
    const std::shared_ptr<UINavigationController> nc = screen.navigationController();
    // If the bar offers no way out, the cover spans the navigation controller's whole view, bar
    // included. Otherwise it covers only the screen's own view and the bar stays usable.
    const UIViewPtr over = nc && !BarOffersAWayOut(screen, *nc) ? nc->view() : screen.view();
    QXLoadingViewPtr loading = setupLoadingView();
    // The result is null if the layout failed to load, and an unattached view if there is nothing
    // to cover.
    if (!loading || !over) return loading;
    loading->setFrameWhenRotateWidth_height(over->bounds().size.width, over->bounds().size.height);
    loading->showLoadingView(over);
    return loading;
}

// The default passes touches up the responder chain, to the covered view; a loading view
// keeps them.
void QXLoadingView::touchesBegan_withEvent(const UITouchSet&, UIEvent*) {}
void QXLoadingView::touchesMoved_withEvent(const UITouchSet&, UIEvent*) {}
void QXLoadingView::touchesEnded_withEvent(const UITouchSet&, UIEvent*) {}
void QXLoadingView::touchesCancelled_withEvent(const UITouchSet&, UIEvent*) {}
