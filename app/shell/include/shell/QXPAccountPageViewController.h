// The account page: the signed-in account's user name and the button that signs out.
//
// Signing out pops the settings away, asks the navigation mediator for the sign-in screen
// at once and runs the cloud manager's sign-out on a global queue behind a full-view
// loading indicator; the wipe of the user's data follows from the daemon's logout event,
// not from here. A failed sign-out is not reported here (the cloud manager logs it).
//
// Thread safety: main thread only, except the sign-out task, which touches no view.
#ifndef ZQE_APP_SHELL_QXPACCOUNTPAGEVIEWCONTROLLER_H
#define ZQE_APP_SHELL_QXPACCOUNTPAGEVIEWCONTROLLER_H

#include <memory>

#include "uikit/UIKit.h"

class QXPSettingViewControllerForIPad;

class QXPAccountPageViewController : public UIViewController {
public:
    static std::shared_ptr<QXPAccountPageViewController> init();
    QXPAccountPageViewController();

    // Outlets (set by the layout).
    std::weak_ptr<UILabel> accountName;
    std::weak_ptr<UIButton> signOutButton;
    std::weak_ptr<UIImageView> woodBar;

    // The tablet settings that show this page (none on the phone).
    std::shared_ptr<QXPSettingViewControllerForIPad> pViewController() const { return pViewController_.lock(); }
    void setPViewController(const std::shared_ptr<QXPSettingViewControllerForIPad>& settings) {
        pViewController_ = settings;
    }

    void viewDidLoad() override;
    // The sign-out.
    void click(UIControl* sender);
    void willAnimateRotationToInterfaceOrientation_duration(int orientation, double duration) override;
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }
    void viewDidUnload() override;

private:
    std::weak_ptr<QXPSettingViewControllerForIPad> pViewController_;
};

#endif
