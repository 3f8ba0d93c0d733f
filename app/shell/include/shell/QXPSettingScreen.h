// The settings screens: the phone's settings table (QXPSettingScreen, also the tablet's
// general page), the tablet's split settings (QXPSettingViewControllerForIPad) with its
// list of four entries (QXPSettingMasterViewController), and the tablet version page
// (QXPSettingPage2ViewController).
//
// The preferences the switches show and change are base's QXPSettingViewController class
// operations (this screen forwards to them; the name belongs to that accessor class). The
// layouts are builders registered under each class's name.
//
// What the screens reach outside the shell's own classes goes through QXPSettingsLinks:
// the cloud manager (the shared one unless another was installed), the update check, the
// FAQ service's address and the location authorisation, all filled at start-up.
//
// Thread safety: the screens run on the main thread; QXPSettingsLinks may be read from
// any thread (one lock).
#ifndef ZQE_APP_SHELL_QXPSETTINGSCREEN_H
#define ZQE_APP_SHELL_QXPSETTINGSCREEN_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDManager.h"
#include "ui/QXAlertView.h"
#include "ui/QXMediator.h"
#include "uikit/UIKit.h"
#include "uikit/UISplitViewController.h"
#include "uikit/UITableView.h"

class QXPAccountPageViewController;
class QXHelpViewController_iPad;
class QXFeedbackViewController;

// The settings' links to what lives outside them, set at start-up.
class QXPSettingsLinks {
public:
    // The cloud manager the settings, the account page and the help pages use: the one
    // installed, else QXCCDManager::sharedCCDManager().
    static std::shared_ptr<QXCCDManager> cloudManager();
    static void setCloudManager(std::shared_ptr<QXCCDManager> manager);
    // The check for an update of the row "check for update" (the shell's update manager);
    // none: the row does nothing.
    static void setCheckForUpdate(std::function<void()> check);
    static void checkForUpdate();
    // The online FAQ service's base address (QXFAQClient::defaultBaseAddress unless set).
    static std::string faqBaseAddress();
    static void setFAQBaseAddress(std::string address);
    // The location authorisation status (2: denied); none installed: the location
    // manager's.
    static void setLocationAuthorizationStatus(std::function<int()> status);
    static int locationAuthorizationStatus();
    // Back to none of the above (tests).
    static void reset();

    // At start-up: `manager` becomes the settings' cloud manager, and the settings screens
    // become what the application delegate's and the photo menu's Settings entries push
    // (the tablet settings titled after the screen they come from).
    static void installForApplication(std::shared_ptr<QXCCDManager> manager);
    // The screen those entries push.
    static UIViewControllerPtr makeSettingScreen(bool tablet, const std::string& title);
};

// The phone's settings table, and (made by initForPad) the tablet's general page.
class QXPSettingScreen : public QXViewController, public UITableViewDataSource, public UITableViewDelegate,
                         public QXAlertViewDelegate {
public:
    // The phone screen; hides the bottom bar when pushed.
    static std::shared_ptr<QXPSettingScreen> init();
    // The tablet's general page.
    static std::shared_ptr<QXPSettingScreen> initForPad();
    QXPSettingScreen();

    // The class operations are the preferences' (base's accessor class).
    using Preferences = QXPSettingViewController;

    bool isInitForPad() const { return initForPad_; }

    // Outlets (set by the layout).
    std::weak_ptr<UITableView> tableView;
    UITableViewCellPtr NorvelCloudAccountCell, MobileNetworkDownloadingCell, PhotrailCell, BackgroundUploadingCell,
        CheckForUpdateCell, VersionCell, HelpCell, SendFeedbackCell;
    std::weak_ptr<UILabel> MobileNetworkDownloadingLabel, VersionNumberLabel, VersionLabel, PhotrailLabel,
        BackgroundUploadingLabel, sendFeedbackLabel, accountLabel, helpLabel, checkUpdateLabel;
    std::weak_ptr<UISwitch> mobileNetworkDownloadingSwitch, photrailSwitch, backgroundUploadingSwitch;

    // Table.
    int numberOfSectionsInTableView(UITableView* t) override;
    int tableView_numberOfRowsInSection(UITableView* t, int section) override;
    UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView* t, NSIndexPath p) override;
    CGFloat tableView_heightForFooterInSection(UITableView* t, int section) override;
    UIViewPtr tableView_viewForFooterInSection(UITableView* t, int section) override;
    void tableView_didSelectRowAtIndexPath(UITableView* t, NSIndexPath p) override;
    UIViewPtr getFooter_setString(CGRect rect, const std::string& key);

    // Rows.
    void callAccountPage();
    void checkForUpdate();
    void callHelp();
    void callSendFeedback();
    // Switches.
    void mobileNetworkDownloadingValueChange(UISwitch* sender);
    void photrailValueChange(UISwitch* sender);
    void backgroundUploadingValueChange(UISwitch* sender);

    // Lifecycle.
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidUnload() override;
    void willAnimateRotationToInterfaceOrientation_duration(int orientation, double duration) override;
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }

    static constexpr CGFloat kFooterHeight = 60;

private:
    // The cells of a section, in order.
    std::vector<UITableViewCellPtr> rowsOf(int section) const;
    bool initForPad_ = false;
};

class QXPSettingMasterViewController;

// The tablet's settings: the list of entries on the left, the chosen page on the right.
class QXPSettingViewControllerForIPad : public UIViewController, public UISplitViewControllerDelegate {
public:
    static std::shared_ptr<QXPSettingViewControllerForIPad> init();
    QXPSettingViewControllerForIPad();

    // Made in viewDidLoad: account page, general page, feedback screen, help screen.
    std::vector<UIViewControllerPtr> pages;
    std::shared_ptr<QXPAccountPageViewController> accountPage;
    std::shared_ptr<QXPSettingScreen> generalPage;
    std::shared_ptr<QXFeedbackViewController> feedbackViewController;
    std::shared_ptr<QXHelpViewController_iPad> helpViewContrller;

    // Outlets (set by the layout).
    std::shared_ptr<UISplitViewController> splitVC;
    std::weak_ptr<QXPSettingMasterViewController> masterView;
    std::weak_ptr<UIView> mainView;
    std::weak_ptr<UINavigationController> detailViewNavigationController, masterViewNavigationController;
    std::weak_ptr<UIViewController> detailViewViewController;

    const std::string& titleString() const { return titleString_; }
    void setTitleString(std::string title) { titleString_ = std::move(title); }

    void viewDidLoad() override;
    std::vector<UIViewControllerPtr> childrenOnScreen() const override {
        return splitVC ? std::vector<UIViewControllerPtr>{splitVC} : std::vector<UIViewControllerPtr>{};
    }
    void layoutContainerForOrientation(int orientation) override {
        if (splitVC) splitVC->layoutContainerForOrientation(orientation);
    }
    // Shows page `index` (0 account, 1 general, 2 feedback, 3 help) in the detail pane.
    void switchPage(int index);
    bool splitViewController_shouldHideViewController_inOrientation(UISplitViewController*, UIViewController*,
                                                                   int) override {
        return false;
    }
    void willAnimateRotationToInterfaceOrientation_duration(int orientation, double duration) override;
    // A turn lays the tab bar controller out again and gives the hidden tab bar its room
    // back: the screen takes it again once the turn is over.
    void didRotateFromInterfaceOrientation(int fromOrientation) override;
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }
    void viewDidUnload() override;

private:
    std::string titleString_;
};

// The tablet settings' list of four entries.
class QXPSettingMasterViewController : public UIViewController, public UITableViewDataSource,
                                       public UITableViewDelegate {
public:
    QXPSettingMasterViewController();

    std::weak_ptr<QXPSettingViewControllerForIPad> settingViewController;
    std::weak_ptr<UIImageView> woodBar;
    std::weak_ptr<UITableView> tableView;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    int tableView_numberOfRowsInSection(UITableView*, int) override { return 4; }
    UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView* t, NSIndexPath p) override;
    void tableView_didSelectRowAtIndexPath(UITableView* t, NSIndexPath p) override;
    void clickBackButton();
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }
};

// The tablet version page: four rows, the last with the full version text.
class QXPSettingPage2ViewController : public UIViewController, public UITableViewDataSource,
                                      public UITableViewDelegate {
public:
    QXPSettingPage2ViewController();

    UITableViewCellPtr Cell0, Cell1, Cell2, Cell3;
    std::weak_ptr<UITableView> tableView;
    std::weak_ptr<UILabel> Cell0Label, Cell1Label, Cell2Label, Cell3Label, Cell3Version;

    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    int tableView_numberOfRowsInSection(UITableView*, int) override { return 4; }
    UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView* t, NSIndexPath p) override;
    void tableView_didSelectRowAtIndexPath(UITableView* t, NSIndexPath p) override;
    void willAnimateRotationToInterfaceOrientation_duration(int orientation, double duration) override;
    void changeBackground(int orientation);
};

#endif
