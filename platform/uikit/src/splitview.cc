// The split view controller: master column, divider and detail, with the master moved
// into a popover in the orientations where the delegate hides it.
#include <algorithm>

#include "internal.h"
#include "uikit/UISplitViewController.h"

// Lays out up to two child controllers, a master column and a detail column with a divider
// between, and takes the master out of its column when the delegate, or the portrait-only default
// here, asks for it. masterHidden_ is the shared state: place() derives the frames from it,
// childrenOnScreen() uses it to pick who gets appearance calls, and the bar button's action checks
// it. An orientation change settles the master's place first and then lays out, while a resize
// only lays out. Controllers set before the view loads are held until loadView() adds them as
// children.
bool UISplitViewControllerDelegate::splitViewController_shouldHideViewController_inOrientation(UISplitViewController*,
                                                                                                UIViewController*,
                                                                                                int orientation) {
    return UIInterfaceOrientationIsPortrait(orientation);
}

// The container's own view lays the columns out whenever it is resized, so a split view
// embedded in another screen's view follows that view's size.
class SplitRootView : public UIView {
public:
    // The owner is held weakly because the controller holds this view; a strong pointer back would
    // keep both alive for good.
    SplitRootView(CGRect frame, std::weak_ptr<UISplitViewController> owner) : UIView(frame), owner_(std::move(owner)) {}
    void layoutSubviews() override {
        if (auto o = owner_.lock()) o->place();
    }

private:
    std::weak_ptr<UISplitViewController> owner_;
};

UISplitViewController::UISplitViewController() = default;

UIViewControllerPtr UISplitViewController::masterViewController() const {
    return controllers_.empty() ? nullptr : controllers_[0];
}

UIViewControllerPtr UISplitViewController::detailViewController() const {
    return controllers_.size() < 2 ? nullptr : controllers_[1];
}

// Controllers present in both the old and the new list keep their place and get no appearance
// calls. Going from {A, B} to {A, C} with the master showing, B disappears, C appears and A hears
// nothing. Entries after the second are dropped.
void UISplitViewController::setViewControllers(std::vector<UIViewControllerPtr> vcs) {
    UIKIT_ASSERT_MAIN();
    if (vcs.size() > 2) vcs.resize(2);
    bool onScreen = isVisible();
    // Must be read before controllers_ is replaced, as childrenOnScreen() works from that list.
    auto shown = childrenOnScreen();
    for (auto& c : controllers_) {
        if (std::find(vcs.begin(), vcs.end(), c) != vcs.end()) continue;
        bool wasShown = std::find(shown.begin(), shown.end(), c) != shown.end();
        if (onScreen && wasShown) c->beginAppearanceTransition_animated(false, false);
        if (c->isViewLoaded()) c->view()->removeFromSuperview();
        if (onScreen && wasShown) c->endAppearanceTransition();
        c->removeFromParentViewController();
    }
    std::vector<UIViewControllerPtr> old = std::move(controllers_);
    controllers_ = std::move(vcs);
    // Without a view there is nothing to place; loadView() adds the children when it runs.
    if (!isViewLoaded()) return;
    for (auto& c : controllers_) addChildViewController(c);
    auto now = childrenOnScreen();
    std::vector<UIViewControllerPtr> arriving;
    for (auto& c : now)
        if (std::find(old.begin(), old.end(), c) == old.end()) arriving.push_back(c);
    if (onScreen)
        for (auto& c : arriving) c->beginAppearanceTransition_animated(true, false);
    // place() is what puts the arriving views into their columns, so it has to run between the
    // begin and end appearance calls.
    place();
    if (onScreen)
        for (auto& c : arriving) c->endAppearanceTransition();
}

void UISplitViewController::setDelegate(std::weak_ptr<UISplitViewControllerDelegate> d) {
    UIKIT_ASSERT_MAIN();
    delegate_ = std::move(d);
    if (isViewLoaded()) {
        // The new delegate may hide the master in other orientations, so the question is put again
        // for the current one.
        updateMasterPlace(UIApplication::sharedApplication().statusBarOrientation());
        place();
    }
}

void UISplitViewController::loadView() {
    std::weak_ptr<UISplitViewController> w = std::static_pointer_cast<UISplitViewController>(shared_from_this());
    auto v = std::make_shared<SplitRootView>(UIScreen::mainScreen()->bounds(), w);
    v->setClipsToBounds(true);
    v->setBackgroundColor(UIColor::blackColor());
    setView(v);
    masterColumn_ = std::make_shared<UIView>();
    masterColumn_->setClipsToBounds(true);
    divider_ = std::make_shared<UIView>();
    divider_->setBackgroundColor(UIColor::colorWithWhite_alpha(0.2, 1));
    detailColumn_ = std::make_shared<UIView>();
    detailColumn_->setClipsToBounds(true);
    v->addSubview(masterColumn_);
    v->addSubview(divider_);
    v->addSubview(detailColumn_);
    for (auto& c : controllers_) addChildViewController(c);
    // Set directly, because updateMasterPlace() acts on a real orientation only when the answer
    // differs from masterHidden_. The -1 below passes that test and leaves the views alone.
    masterHidden_ = shouldHide(UIApplication::sharedApplication().statusBarOrientation());
    if (masterHidden_) updateMasterPlace(-1);  // tells the delegate about the item
    place();
}

bool UISplitViewController::shouldHide(int orientation) {
    auto master = masterViewController();
    if (!master) return false;
    if (auto d = delegate()) return d->splitViewController_shouldHideViewController_inOrientation(this, master.get(), orientation);
    // With no delegate set, or one that has gone away, a temporary default object answers:
    // portrait hides the master, landscape shows it.
    UISplitViewControllerDelegate defaults;
    return defaults.splitViewController_shouldHideViewController_inOrientation(this, master.get(), orientation);
}

// Moves the master between its column and the popover when the orientation asks for
// it. `orientation` -1: only announce the hidden state found at load.
void UISplitViewController::updateMasterPlace(int orientation) {
    auto master = masterViewController();
    if (!master) return;
    bool hide = orientation < 0 ? masterHidden_ : shouldHide(orientation);
    // Turning between two orientations with the same answer, such as the two portrait ones by
    // default, changes nothing and sends no willHide or willShow call.
    if (orientation >= 0 && hide == masterHidden_) return;
    if (!item_) {
        // Titled after the master, or the controller a master navigation stack shows.
        std::string title = master->title();
        if (auto nav = std::dynamic_pointer_cast<UINavigationController>(master); nav && title.empty())
            if (auto top = nav->topViewController()) title = top->title();
        // Made once and kept, so the title is the one found the first time the master is hidden or
        // shown again here.
        item_ = UIBarButtonItem::initWithTitle_style(title, UIBarButtonItemStyleBordered);
        std::weak_ptr<UISplitViewController> w = std::static_pointer_cast<UISplitViewController>(shared_from_this());
        // The controller holds the item and the item holds this action, so the capture is weak to
        // avoid an ownership cycle. A tap while the master sits in its column does nothing.
        item_->setAction([w](UIBarButtonItem*) {
            auto me = w.lock();
            if (!me || !me->masterHidden_ || !me->popover_) return;
            if (me->popover_->isPopoverVisible())
                me->popover_->dismissPopoverAnimated(true);
            else
                me->popover_->presentPopoverFromBarButtonItem_permittedArrowDirections_animated(
                    me->item_, UIPopoverArrowDirectionAny, true);
        });
    }
    if (!popover_) popover_ = UIPopoverController::initWithContentViewController(master);
    // Set on each move, since setViewControllers() may have put in another master after the
    // popover was made.
    popover_->setContentViewController(master);
    auto d = delegate();
    bool onScreen = isVisible();
    if (hide) {
        if (d)
            d->splitViewController_willHideViewController_withBarButtonItem_forPopoverController(this, master.get(),
                                                                                              item_.get(), popover_.get());
        // At load the master's view has not been put into the column yet, so there is nothing to
        // take out and no appearance to end.
        if (orientation < 0) return;
        if (onScreen) master->beginAppearanceTransition_animated(false, false);
        // The check keeps a master whose view was never needed from loading it just to have it
        // removed.
        if (master->isViewLoaded()) master->view()->removeFromSuperview();
        masterHidden_ = true;
        if (onScreen) master->endAppearanceTransition();
    } else {
        // The popover shows the master's view; it goes back to the column.
        if (popover_->isPopoverVisible()) popover_->dismissPopoverAnimated(false);
        if (d) d->splitViewController_willShowViewController_invalidatingBarButtonItem(this, master.get(), item_.get());
        // Has to be cleared before place(), which would otherwise give the column zero width and
        // keep it hidden.
        masterHidden_ = false;
        if (onScreen) master->beginAppearanceTransition_animated(true, false);
        masterColumn_->addSubview(master->view());
        place();
        if (onScreen) master->endAppearanceTransition();
    }
}

void UISplitViewController::place() {
    // loadView() sets the view before it makes the columns, so a layout that comes in between has
    // nothing to work on.
    if (!view_ || !masterColumn_) return;
    CGRect b = view_->bounds();
    // A view narrower than kMasterWidth gives the master its whole width. The detail's x then lies
    // at or past the right edge, and the max below keeps its width at 0 instead of negative.
    CGFloat masterWidth = masterHidden_ ? 0 : std::min(kMasterWidth, b.size.width);
    CGFloat divider = masterHidden_ ? 0 : kDividerWidth;
    masterColumn_->setFrame(CGRectMake(0, 0, masterWidth, b.size.height));
    masterColumn_->setHidden(masterHidden_);
    divider_->setFrame(CGRectMake(masterWidth, 0, divider, b.size.height));
    divider_->setHidden(masterHidden_);
    CGFloat x = masterWidth + divider;
    detailColumn_->setFrame(CGRectMake(x, 0, std::max<CGFloat>(0, b.size.width - x), b.size.height));
    if (auto m = masterViewController(); m && !masterHidden_) {
        // The parent is compared first so that repeated layouts do not add the view again; it
        // differs for a new controller or after the view was shown elsewhere.
        if (m->view()->superview() != masterColumn_) masterColumn_->addSubview(m->view());
        m->view()->setFrame(masterColumn_->bounds());
        m->layoutContainerForOrientation(orientation_);
    }
    if (auto d = detailViewController()) {
        if (d->view()->superview() != detailColumn_) detailColumn_->addSubview(d->view());
        d->view()->setFrame(detailColumn_->bounds());
        d->layoutContainerForOrientation(orientation_);
    }
}

void UISplitViewController::layoutContainerForOrientation(int orientation) {
    // Remembered because a later resize reaches place() without an orientation, and place() hands
    // this one on to the children.
    orientation_ = orientation;
    updateMasterPlace(orientation);
    // Hiding the master does not lay out by itself; this call closes its column and widens the
    // detail.
    place();
}

// A hidden master is left out even if its popover is open, so the split view sends it no
// appearance calls when the controllers change.
std::vector<UIViewControllerPtr> UISplitViewController::childrenOnScreen() const {
    std::vector<UIViewControllerPtr> out;
    if (auto m = masterViewController(); m && !masterHidden_) out.push_back(m);
    if (auto d = detailViewController()) out.push_back(d);
    return out;
}

bool UISplitViewController::shouldAutorotateToInterfaceOrientation(int) { return true; }

unsigned UISplitViewController::supportedInterfaceOrientations() { return UIInterfaceOrientationMaskAll; }
