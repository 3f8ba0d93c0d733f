// The split view of the tablet: a master controller in a column 320 points wide on the
// left and a detail controller beside it, each usually a navigation controller. The
// delegate decides per orientation whether the master is hidden (by default it is in
// portrait, as on the platform); while hidden, the delegate is handed a bar button item
// that shows the master in a popover, and it is told when the column comes back.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_UIKIT_UISPLITVIEWCONTROLLER_H
#define ZQE_PLATFORM_UIKIT_UISPLITVIEWCONTROLLER_H

#include <memory>
#include <vector>

#include "uikit/UIPopoverController.h"
#include "uikit/UIViewController.h"

class UISplitViewController;

class UISplitViewControllerDelegate {
public:
    virtual ~UISplitViewControllerDelegate() = default;
    // Default: hidden in portrait, shown in landscape.
    virtual bool splitViewController_shouldHideViewController_inOrientation(UISplitViewController* svc,
                                                                           UIViewController* master,
                                                                           int orientation);
    // The master is about to be hidden; `item` shows it in `popover` when tapped.
    virtual void splitViewController_willHideViewController_withBarButtonItem_forPopoverController(
        UISplitViewController* svc, UIViewController* master, UIBarButtonItem* item, UIPopoverController* popover) {
        (void)svc;
        (void)master;
        (void)item;
        (void)popover;
    }
    // The master is about to come back as a column; `item` is no longer valid.
    virtual void splitViewController_willShowViewController_invalidatingBarButtonItem(UISplitViewController* svc,
                                                                                    UIViewController* master,
                                                                                    UIBarButtonItem* item) {
        (void)svc;
        (void)master;
        (void)item;
    }
};

class UISplitViewController : public UIViewController {
public:
    static constexpr CGFloat kMasterWidth = 320;
    static constexpr CGFloat kDividerWidth = 1;

    UISplitViewController();
    // [master, detail]; missing entries leave the place empty.
    const std::vector<UIViewControllerPtr>& viewControllers() const { return controllers_; }
    void setViewControllers(std::vector<UIViewControllerPtr> vcs);
    UIViewControllerPtr masterViewController() const;
    UIViewControllerPtr detailViewController() const;
    std::shared_ptr<UISplitViewControllerDelegate> delegate() const { return delegate_.lock(); }
    // Setting a delegate asks it again about the current orientation.
    void setDelegate(std::weak_ptr<UISplitViewControllerDelegate> d);
    bool isMasterHidden() const { return masterHidden_; }
    // The item handed to the delegate while the master is hidden (null otherwise).
    UIBarButtonItemPtr masterBarButtonItem() const { return masterHidden_ ? item_ : nullptr; }
    UIPopoverControllerPtr masterPopover() const { return popover_; }

    void loadView() override;
    std::vector<UIViewControllerPtr> childrenOnScreen() const override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;
    unsigned supportedInterfaceOrientations() override;
    void layoutContainerForOrientation(int orientation) override;

private:
    friend class SplitRootView;
    bool shouldHide(int orientation);
    void updateMasterPlace(int orientation);
    void place();
    std::vector<UIViewControllerPtr> controllers_;
    std::weak_ptr<UISplitViewControllerDelegate> delegate_;
    UIViewPtr masterColumn_, divider_, detailColumn_;
    UIBarButtonItemPtr item_;
    UIPopoverControllerPtr popover_;
    bool masterHidden_ = false;
    int orientation_ = -1;
};
using UISplitViewControllerPtr = std::shared_ptr<UISplitViewController>;

#endif
