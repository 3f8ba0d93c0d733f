// The first-run page: asks whether the account the device already knows is the user's.
// It shows the cached account's user name under a caption, the question and two
// buttons. "Yes" tells the delegate and dismisses the page; "no" signs the account out
// through the cloud manager first (unlink, logout, clear the user's data: all done before
// the delegate hears of it) and then tells the delegate, which removes the page.
//
// Thread safety: main thread only. The sign-out of "no" blocks the main thread for the
// daemon's unlink and logout.
#ifndef ZQE_APP_ACCOUNT_QXFIRSTRUNVIEWCONTROLLER_H
#define ZQE_APP_ACCOUNT_QXFIRSTRUNVIEWCONTROLLER_H

#include <memory>
#include <string>

#include "ui/QXButton.h"
#include "uikit/UIKit.h"

class QXFirstRunViewControllerDelegate {
public:
    virtual ~QXFirstRunViewControllerDelegate() = default;
    // The user answered yes: go on with the known account.
    virtual void isThisYouYES() = 0;
    // The user answered no; the account is already signed out.
    virtual void isThisYouNO() = 0;
};

class QXFirstRunViewController : public UIViewController {
public:
    // `nibName` is "QXFirstRunViewController" (the page's layout).
    static std::shared_ptr<QXFirstRunViewController> initWithNibName_bundle(const std::string& nibName,
                                                                           std::shared_ptr<NSObject> bundle);
    QXFirstRunViewController(const std::string& nibName, std::shared_ptr<NSObject> bundle);

    std::shared_ptr<QXFirstRunViewControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<QXFirstRunViewControllerDelegate> d) { delegate_ = std::move(d); }

    // Outlets (set by the layout).
    std::weak_ptr<UIImageView> logo;
    std::weak_ptr<UIImageView> logoText;
    std::weak_ptr<UILabel> norvelId;
    std::weak_ptr<UILabel> email;
    std::weak_ptr<UILabel> isThisYou;
    std::weak_ptr<QXButton> yes;
    std::weak_ptr<QXButton> no;

    void yesClicked(UIControl* sender);
    void noClicked(UIControl* sender);
    void changeLayoutToPortrait();
    void changeLayoutToLandscape();

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;
    void willAnimateRotationToInterfaceOrientation_duration(int orientation, double duration) override;
    // Light content.
    UIStatusBarStyle preferredStatusBarStyle() const override { return UIStatusBarStyleLightContent; }

private:
    std::weak_ptr<QXFirstRunViewControllerDelegate> delegate_;
};

#endif
