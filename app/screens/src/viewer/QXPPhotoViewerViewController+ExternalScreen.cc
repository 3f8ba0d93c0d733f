// The viewer's external screen: the toolbar button that mirrors the current still picture
// onto a second screen, the viewer's window on that screen and the hand-over of images.
// Videos never go to this window: for a video it is taken down.
#include <algorithm>

#include "base/QXPAppLog.h"
#include "foundation/NSNotificationCenter.h"
#include "screens/QXPAirplayViewController.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "screens/QXPRoutePickerView.h"
#include "uikit/UIKit.h"

namespace {

constexpr CGFloat kButtonSide = 32;

// A null photo counts as not a video, so an item that can't be read takes the same path as a
// still.
bool IsVideoItem(const QXPPhotoPtr& photo) {
    return photo && (photo->type() == QXPPhotoTypeAssetsVideo || photo->type() == QXPPhotoTypeCloudVideo);
}

}  // namespace

// The device's own display is in the list too, so mirroring needs a count of at least two; the
// external one is then taken from position 1.
bool QXPPhotoViewerViewController::checkAirplayEnable() { return UIScreen::screens().size() > 1; }

UIViewPtr QXPPhotoViewerViewController::routePickerView() {
    auto picker = std::make_shared<QXPRoutePickerView>();
    picker->setShowsVolumeSlider(false);
    picker->setShowsRouteButton(true);
    picker->sizeToFit();
    return picker;
}

// Builds a fresh button each time and takes the earlier one off its parent, so two never show
// together. The new button gets its selected state from isAirPlayIsSelected_, which is how the
// user's choice survives a rebuild.
UIButtonPtr QXPPhotoViewerViewController::setAirPlayView() {
    if (airplayView_) airplayView_->removeFromSuperview();
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    button->setFrame(CGRectMake(0, 0, kButtonSide, kButtonSide));
    button->setImage_forState(UIImage::imageNamed("airplay"), UIControlStateNormal);
    button->setImage_forState(UIImage::imageNamed("airplay_d"), UIControlStateDisabled);
    button->setImage_forState(UIImage::imageNamed("photo_airplay_enable_p"), UIControlStateSelected);
    button->addTarget_action_forControlEvents(self(), &QXPPhotoViewerViewController::clickAirplayButton,
                                              UIControlEventTouchUpInside);
    button->setSelected(isAirPlayIsSelected_);
    airplayView_ = button;
    return button;
}

// The new state goes to both the button and the member before checkAirPlayScreen runs, because
// that method reads the button when there is one and the member otherwise.
void QXPPhotoViewerViewController::clickAirplayButton() {
    const bool selected = airplayView_ ? !airplayView_->isSelected() : !isAirPlayIsSelected_;
    if (airplayView_) airplayView_->setSelected(selected);
    isAirPlayIsSelected_ = selected;
    checkAirPlayScreen(IsVideoItem(getCurrentPhoto()));
}

void QXPPhotoViewerViewController::checkAirPlayScreen(bool isVideo) {
    // The user's choice: the button shows it while it exists, and it outlives the button.
    const bool selected = airplayView_ ? airplayView_->isSelected() : isAirPlayIsSelected_;
    // The choice itself is not changed here. Paging from a mirrored still to a video and on to
    // another still takes the window down, then makes it again, with the button selected
    // throughout.
    if (!isVideo && selected) {
        addAirPlayScreen();
        return;
    }
    // Cleared before the removal, which returns early when there is no second screen. Image blocks
    // already queued on the main queue test this flag and then do nothing.
    isCheckedAirPlay_ = false;
    removeAirplayScreen();
}

void QXPPhotoViewerViewController::addAirPlayScreen() {
    const auto screens = UIScreen::screens();
    if (screens.size() <= 1) return;
    const UIScreenPtr external = screens[1];
    auto controller = QXPAirplayViewController::initWithNibName_bundle("", nullptr);
    // Each call puts a new controller in place of the last one, while createWindowForScreen hands
    // back the window already made for that screen, so repeated calls don't pile up windows.
    airplayViewController_ = controller;
    addViewController_toWindow(controller, createWindowForScreen(external));
    // Has to be set by the time a picture arrives: the block queued by setAirplayContent_setImage
    // drops its image while this is false.
    isCheckedAirPlay_ = true;
    // A slideshow hands over its own pictures as they come.
    if (currentStatus_ == StatusSlideshow || !dataSource_) return;
    // Held weakly so that a slow image request doesn't keep a closed viewer alive.
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    const int32_t current = currentIndex_;
    dataSource_->imageAtIndex_photoView_usingBlock(
        current, nullptr, [weak, current](int32_t, QXPPhotoPtr item, std::shared_ptr<NSObject> image) {
            auto viewer = weak.lock();
            if (!viewer || !item || IsVideoItem(item)) return;
            viewer->setAirplayContent_setImage(current, std::dynamic_pointer_cast<UIImage>(image));
        });
}

// Looks for a window already on this screen before making one. A new window is stored in windows_,
// whose reference keeps it on the screen, and it stays unseen until addViewController_toWindow
// unhides it.
UIWindowPtr QXPPhotoViewerViewController::createWindowForScreen(const UIScreenPtr& screen) {
    UIWindowPtr found;
    for (const auto& window : windows_)
        if (window && window->screen() == screen) found = window;
    if (found) return found;
    auto window = std::make_shared<UIWindow>(screen ? screen->bounds() : CGRectZero);
    window->setScreen(screen);
    windows_.push_back(window);
    return window;
}

void QXPPhotoViewerViewController::addViewController_toWindow(const UIViewControllerPtr& controller,
                                                              const UIWindowPtr& window) {
    if (!window) return;
    // The root controller goes in before the window is unhidden, so the window doesn't appear
    // empty.
    window->setRootViewController(controller);
    window->setHidden(false);
}

void QXPPhotoViewerViewController::removeAirplayScreen() {
    const auto screens = UIScreen::screens();
    if (screens.size() <= 1) return;
    // Dropping the controller also stops late pictures: a block still waiting in the main queue
    // finds no controller and returns.
    airplayViewController_.reset();
    const UIScreenPtr external = screens[1];
    std::erase_if(windows_, [&](const UIWindowPtr& window) { return !window || window->screen() == external; });
    // The list goes whole: a window nobody holds leaves its screen.
    windows_.clear();
}

// The index is not used; whichever image comes last is the one shown. The work moves to the main
// queue because UIKit views may only be touched there, and the tests sit inside the block because
// mirroring can end between the call and its run.
void QXPPhotoViewerViewController::setAirplayContent_setImage(int32_t, const UIImagePtr& image) {
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    dispatch_async(dispatch_get_main_queue(), [weak, image] {
        auto viewer = weak.lock();
        if (!viewer || !viewer->isCheckedAirPlay_ || !viewer->airplayViewController_) return;
        auto imageView = viewer->airplayViewController_->imageView();
        if (!imageView) return;
        imageView->setImage(image);
        imageView->setNeedsLayout();
    });
}

// Only logs. The window is made through checkAirPlayScreen, which runs on a button press or when
// the current page loads.
void QXPPhotoViewerViewController::screenDidConnect(const NSNotification& note) {
    QXPAppLog("screen %s: %zu screens attached", note.name().c_str(), UIScreen::screens().size());
}
