// The tabs: the phone's icon buttons over the tab bar, the tablet's toolbar with its
// segmented control, and the rebuild after a sign-out.
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "screens/QXPAlbumListViewController.h"
#include "screens/QXPPhotoListViewController.h"
#include "shell/QXPAppDelegate.h"

namespace {

// The pointers are not owned, so they must outlive each use, as the string literals in kTabs do.
// titleKey is a lookup key for NSLocalizedString, not text to show.
struct TabInfo {
    const char* titleKey;
    const char* icon;
    const char* pressIcon;
};
// A row's position is its tab number: setCustomTabbarItems pairs row i with button i, and
// makeTabViewControllers returns its controllers in the same order. Reorder all three together.
constexpr TabInfo kTabs[3] = {
    {"STRING_PHOTOS", "iPhone_MVP_photo_tab_n.png", "iPhone_MVP_photo_tab_p.png"},
    {"STRING_EVENTS", "iphone_MVP_event_tab_n.png", "iphone_MVP_event_tab_p.png"},
    {"STRING_PHOTRAIL", "iphone_MVP_photrail_tab_n.png", "iphone_MVP_photrail_tab_p.png"},
};

UIColorPtr selectedSegmentColor() { return UIColor::colorWithRed_green_blue_alpha(0.6, 0.8, 0.0, 1.0); }

}  // namespace

// Each call builds fresh controllers, so a rebuild carries over no navigation stack. The position
// in the result is what setSelectedIndex receives from _currentPage.
std::vector<UIViewControllerPtr> QXPAppDelegate::makeTabViewControllers() {
    // Photos (camera roll and cloud library), Events (the cloud library's albums) and the
    // Photrail list, each in its own navigation controller.
    std::vector<UIViewControllerPtr> tabs;
    tabs.push_back(std::make_shared<UINavigationController>(QXPAlbumListViewController::initWithPhotos()));
    tabs.push_back(std::make_shared<UINavigationController>(QXPAlbumListViewController::initWithEvents(false)));
    tabs.push_back(std::make_shared<UINavigationController>(QXPPhotoListViewController::initPhotrailAlbum()));
    return tabs;
}

// Creates the buttons on the first call and only moves them afterwards, so a call with another
// orientation lays out the same three again.
void QXPAppDelegate::setCustomTabbarItems(int orientation) {
    const CGRect screen = UIScreen::mainScreen()->bounds();
    // The screen bounds are taken as portrait here, so landscape uses their height. For 320 by
    // 480, portrait gives buttons about 106.7 wide, while landscape gives 160 each at x = 0, 160
    // and 320.
    const CGFloat width = UIInterfaceOrientationIsPortrait(orientation) ? screen.size.width : screen.size.height;
    // Pointers to the fields, so that a button made in the loop is stored in the delegate itself.
    std::shared_ptr<QXPIconButton>* buttons[3] = {&_photosTabButton, &_eventsTabButton, &_photrailTabButton};
    for (int i = 0; i < 3; ++i) {
        if (!*buttons[i]) {
            *buttons[i] = QXPIconButton::initWithIcon_setPressIcon_setText(kTabs[i].icon, kTabs[i].pressIcon,
                                                                            NSLocalizedString(kTabs[i].titleKey, ""));
        }
        (*buttons[i])->setFrame(CGRectMake(width * i / 3, 0, width / 3, 55));
        (*buttons[i])->setNeedsDisplay();
    }
}

void QXPAppDelegate::buildPhoneTabButtons() {
    setCustomTabbarItems(UIApplication::sharedApplication().statusBarOrientation());
    auto self = selfPtr();
    auto tabBar = tabBarController_->tabBar();
    for (const auto& button : {_photosTabButton, _eventsTabButton, _photrailTabButton}) {
        button->addTarget_action_forControlEvents(self, &QXPAppDelegate::customTabButtonClick,
                                                  UIControlEventTouchUpInside);
        tabBar->addSubview(button);
    }
    // A disabled button marks the tab already showing. Launch sets _currentPage to Events, so this
    // matches it before any tap, and customTabButtonClick keeps the rule from then on.
    _eventsTabButton->setEnabled(false);
    CGRect frame = tabBar->frame();
    // Moving the top up by as much as the height grows keeps the bottom edge in place: a bar at y
    // = 431 and 49 high becomes y = 425 and 55 high, the height of the buttons. A second call
    // would grow it again.
    frame.origin.y -= 6;
    frame.size.height += 6;
    tabBar->setFrame(frame);
}

void QXPAppDelegate::customTabButtonClick(UIButton* sender) {
    // The null test matters because a button not yet made is null too and would equal a null
    // sender. A null or unknown sender falls through to Events.
    if (sender && sender == _photosTabButton.get()) {
        _currentPage = QXPTabPhotos;
    } else if (sender && sender == _photrailTabButton.get()) {
        _currentPage = QXPTabPhotrail;
    } else {
        _currentPage = QXPTabEvents;
    }
    if (_photosTabButton) _photosTabButton->setEnabled(_currentPage != QXPTabPhotos);
    if (_eventsTabButton) _eventsTabButton->setEnabled(_currentPage != QXPTabEvents);
    if (_photrailTabButton) _photrailTabButton->setEnabled(_currentPage != QXPTabPhotrail);
    QXPAppLog("set currentPage=%d", _currentPage);
    tabBarController_->setSelectedIndex(_currentPage);
}

// Needs tabBarController_ and _currentPage to be set already: the toolbar goes into the
// controller's bar, and the page picks the first segment.
void QXPAppDelegate::buildTabletSegmentedControl() {
    segmented_ = std::make_shared<UISegmentedControl>(std::vector<std::string>{
        NSLocalizedString("STRING_PHOTOS", ""), NSLocalizedString("STRING_EVENTS", ""),
        NSLocalizedString("STRING_PHOTRAIL", "")});
    segmented_->setFrame(CGRectMake(0, 0, 360, 30));
    segmented_->setSegmentedControlStyle(UISegmentedControlStyleBar);
    // The stand-in's control draws its segments itself; one clear view over each segment
    // carries that segment's tint, and the control draws with the tints they give.
    for (size_t i = 0; i < segment.size(); ++i) {
        segment[i] = std::make_shared<UIView>(segmented_->segmentFrame(i));
        // Touches must pass through the view to the control beneath it.
        segment[i]->setUserInteractionEnabled(false);
        segment[i]->setBackgroundColor(UIColor::clearColor());
        segmented_->addSubview(segment[i]);
    }
    CGFloat height = UITabBar::kHeight;
    if (osVersion() >= 7.0f) {
        // The cast drops any fraction, so 49.5 becomes 49.
        height = static_cast<CGFloat>(static_cast<int>(tabBarHeight()));
        origianlSegmentColor = UIColor::colorWithRed_green_blue_alpha(0.59, 0.59, 0.59, 1.0);
    } else {
        // Read before tintSelectedSegment replaces the control's tint, since this colour is what
        // unselected segments return to.
        origianlSegmentColor = segmented_->tintColor();
    }
    auto self = selfPtr();
    segmented_->addTarget_action_forControlEvents(self, &QXPAppDelegate::segmentedControl_,
                                                         UIControlEventAllEvents);
    addTabletToolbar(height);
    segmented_->setSelectedSegmentIndex(_currentPage);
    std::weak_ptr<QXPAppDelegate> weak = self;
    // The tint is applied in a later turn of the main queue, after the current call has returned.
    // The weak pointer keeps the queued block from extending the delegate's life.
    dispatch_async(dispatch_get_main_queue(), [weak] {
        if (auto d = weak.lock()) d->tintSelectedSegment();
    });
}

// segmented_ must exist before this runs. The flexible spaces on both sides share the spare width
// equally, which centres the control.
void QXPAppDelegate::addTabletToolbar(CGFloat height) {
    auto flexibleLeft = UIBarButtonItem::initWithBarButtonSystemItem(UIBarButtonSystemItemFlexibleSpace);
    auto flexibleRight = UIBarButtonItem::initWithBarButtonSystemItem(UIBarButtonSystemItemFlexibleSpace);
    // As wide as the bar is now: the toolbar then stretches with it.
    auto bar = tabBarController_->tabBar();
    tabToolbar_ = std::make_shared<UIToolbar>(CGRectMake(0, 0, bar->bounds().size.width, height));
    tabToolbar_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    tabToolbar_->setItems({flexibleLeft, segmentedControlItem(segmented_), flexibleRight});
    tabToolbar_->setBarStyle(UIBarStyleBlack);
    tabToolbar_->setTranslucent(false);
    bar->addSubview(tabToolbar_);
}

CGFloat QXPAppDelegate::tabBarHeight() const {
    // Before its first layout the bar has no height yet; it is then laid out at its own.
    const CGFloat h = tabBarController_->tabBar()->frame().size.height;
    return h > 0 ? h : UITabBar::kHeight;
}

UIBarButtonItemPtr QXPAppDelegate::segmentedControlItem(const std::shared_ptr<UISegmentedControl>& control) {
    auto item = UIBarButtonItem::initWithCustomView(control);
    item->setStyle(UIBarButtonItemStyleBordered);
    return item;
}

void QXPAppDelegate::segmentedControl_(UISegmentedControl* control) {
    // The selection changes below can re-enter this handler, as it is registered for all events;
    // the flag makes such nested calls return at once.
    if (inside || !control) return;
    _currentPage = control->selectedSegmentIndex();
    // An index outside 0 to 2, such as -1 for no selection, becomes Events, so the page can index
    // segment and the controllers.
    if (_currentPage < 0 || _currentPage > 2) _currentPage = QXPTabEvents;
    tabBarController_->setSelectedIndex(_currentPage);
    inside = true;
    // Setting the segments in turn has the control refresh its segment views before
    // they are recoloured.
    control->setSelectedSegmentIndex(3);
    control->setSelectedSegmentIndex(2);
    control->setSelectedSegmentIndex(1);
    // Colours follow _currentPage, not the control's selection, which is 1 at this point. After a
    // tap on segment 2 the selection runs 3, 2, 1 and then returns to 2.
    changeCustomSegmentColor();
    control->setSelectedSegmentIndex(_currentPage);
    inside = false;
}

// Colours the current page only and leaves the other views as they were; when the page changes, go
// through changeCustomSegmentColor, which resets them first.
void QXPAppDelegate::tintSelectedSegment() {
    if (_currentPage >= 0 && _currentPage < 3 && segment[_currentPage]) {
        segment[_currentPage]->setTintColor(selectedSegmentColor());
    }
    if (segmented_) {
        segmented_->setTintColor(selectedSegmentColor());
        segmented_->setTitleFont_color_forState(nullptr, origianlSegmentColor, UIControlStateNormal);
        segmented_->setTitleFont_color_forState(nullptr, UIColor::whiteColor(), UIControlStateSelected);
        segmented_->setNeedsDisplay();
    }
}

void QXPAppDelegate::changeCustomSegmentColor() {
    for (const auto& view : segment) {
        if (view) view->setTintColor(origianlSegmentColor);
    }
    tintSelectedSegment();
}

void QXPAppDelegate::rebuildTabbarViewControllers() {
    QXPAppLog("rebuild the tabs");
    tabBarController_->setViewControllers({});
    tabBarController_->setViewControllers(makeTabViewControllers());
    if (segmented_) {
        CGFloat height = UITabBar::kHeight;
        if (osVersion() >= 7.0f) height = tabBarHeight();
        addTabletToolbar(height);
        // Set before the recolouring below, which reads it to choose the highlighted segment.
        _currentPage = QXPTabEvents;
        segmented_->setSelectedSegmentIndex(QXPTabEvents);
        tabBarController_->setSelectedIndex(QXPTabEvents);
        changeCustomSegmentColor();
    } else {
        auto tabBar = tabBarController_->tabBar();
        // Adding a subview that is already in the bar brings it to the front, so the buttons end
        // above whatever the new controllers put there.
        for (const auto& button : {_photosTabButton, _eventsTabButton, _photrailTabButton}) {
            if (button) tabBar->addSubview(button);
        }
        // Run as if tapped, this resets page, button states and selection together; a null button
        // leads to Events as well.
        customTabButtonClick(_eventsTabButton.get());
    }
}
