// The tablet's split settings, their list of entries and the tablet version page.
#include <mutex>

#include "settings_scene.h"
#include "account/QXFeedbackViewController.h"
#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "shell/QXHelpViewController.h"
#include "shell/QXPAccountPageViewController.h"
#include "shell/QXPSettingScreen.h"
#include "ui/QXLayout.h"
#include "ui/QXPErrorAlertHandler.h"

using qx_layout::kFlexibleSize;

namespace {

// The split settings: the list's and the detail's navigation controllers in a split view
// over the whole screen.
std::vector<UIViewPtr> SplitSettingsLayout(const std::shared_ptr<NSObject>& owner) {
    auto view = std::make_shared<UIView>(CGRectMake(0, 0, 1024, 748));
    view->setAutoresizingMask(kFlexibleSize);
    auto settings = std::dynamic_pointer_cast<QXPSettingViewControllerForIPad>(owner);
    // An owner of another type gets the bare view without the split controllers.
    if (!settings) return {view};
    auto main = std::make_shared<UIView>(view->bounds());
    main->setAutoresizingMask(kFlexibleSize);
    view->addSubview(main);
    settings->mainView = main;

    auto master = std::make_shared<QXPSettingMasterViewController>();
    auto masterNav = std::make_shared<UINavigationController>(master);
    // An empty controller that only gives the detail side a root. switchPage puts the chosen page
    // in its place.
    auto detailRoot = std::make_shared<UIViewController>();
    auto detailNav = std::make_shared<UINavigationController>(detailRoot);
    auto split = std::make_shared<UISplitViewController>();
    // From here the split view owns both navigation controllers, and each of those owns its root.
    // This must happen before the function returns, because the settings controller keeps only the
    // split view strongly and reaches the list and both navigation controllers through weak
    // pointers.
    split->setViewControllers({masterNav, detailNav});
    settings->splitVC = split;
    settings->masterView = master;
    settings->masterViewNavigationController = masterNav;
    settings->detailViewNavigationController = detailNav;
    settings->detailViewViewController = detailRoot;
    return {view};
}

// The list of four entries.
std::vector<UIViewPtr> MasterLayout(const std::shared_ptr<NSObject>& owner) {
    auto view = std::make_shared<UIView>(CGRectMake(0, 0, UISplitViewController::kMasterWidth, 704));
    view->setAutoresizingMask(kFlexibleSize);
    auto master = std::dynamic_pointer_cast<QXPSettingMasterViewController>(owner);
    // The table is added only for the real list controller, which serves as its data source and
    // delegate.
    if (!master) return {view};
    auto table = std::make_shared<UITableView>(view->bounds(), UITableViewStylePlain);
    table->setAutoresizingMask(kFlexibleSize);
    table->setBackgroundColor(UIColor::clearColor());
    table->setDataSource(std::static_pointer_cast<UITableViewDataSource>(master));
    table->setDelegate(std::static_pointer_cast<UITableViewDelegate>(master));
    // The view owns the table; the controller's own reference to it is weak.
    view->addSubview(table);
    master->tableView = table;
    return {view};
}

// The version page: four rows, the last with the version text on the right.
std::vector<UIViewPtr> Page2Layout(const std::shared_ptr<NSObject>& owner) {
    // The same width as the tablet's general page: the whole screen less the list and the divider.
    const CGFloat w = 1024 - UISplitViewController::kMasterWidth - UISplitViewController::kDividerWidth;
    auto table = std::make_shared<UITableView>(CGRectMake(0, 0, w, 704), UITableViewStyleGrouped);
    table->setAutoresizingMask(kFlexibleSize);
    auto page = std::dynamic_pointer_cast<QXPSettingPage2ViewController>(owner);
    if (!page) return {table};
    table->setDataSource(std::static_pointer_cast<UITableViewDataSource>(page));
    table->setDelegate(std::static_pointer_cast<UITableViewDelegate>(page));
    page->tableView = table;
    // The two arrays point at the page's own fields in matching order, so the loop can fill cell
    // and label number i together. The page owns the cells, and the cells own their text labels,
    // which is why the label fields can be weak.
    UITableViewCellPtr* cells[] = {&page->Cell0, &page->Cell1, &page->Cell2, &page->Cell3};
    std::weak_ptr<UILabel>* labels[] = {&page->Cell0Label, &page->Cell1Label, &page->Cell2Label, &page->Cell3Label};
    for (int i = 0; i < 4; ++i) {
        *cells[i] = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "");
        (*cells[i])->setFrame(CGRectMake(0, 0, w, 44));
        *labels[i] = (*cells[i])->textLabel();
    }
    auto version = std::make_shared<UILabel>(CGRectMake(w / 2, 0, w / 2 - 30, 44));
    version->setTextAlignment(NSTextAlignmentRight);
    version->setBackgroundColor(UIColor::clearColor());
    version->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
    // Has to come after the loop, since Cell3 is null until then. Adding the label to the cell
    // also gives it an owner that lasts beyond this function.
    page->Cell3->contentView()->addSubview(version);
    page->Cell3Version = version;
    return {table};
}

// Each of the three constructors calls this inside a comma expression, so the layouts are
// registered before the base class receives the layout's name. Loading the split layout constructs
// a list controller and so comes back here, but by then the call_once has finished and returns at
// once.
void RegisterSplitLayouts() {
    static std::once_flag once;
    std::call_once(once, [] {
        UINib::registerNib("QXPSettingViewControllerForIPad", SplitSettingsLayout);
        UINib::registerNib("QXPSettingMasterViewController", MasterLayout);
        UINib::registerNib("QXPSettingPage2ViewController", Page2Layout);
    });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// QXPSettingViewControllerForIPad

QXPSettingViewControllerForIPad::QXPSettingViewControllerForIPad()
    : UIViewController((RegisterSplitLayouts(), "QXPSettingViewControllerForIPad")) {}

// The title is not set here. makeSettingScreen sets it before the view loads, in time for the
// list's back button.
std::shared_ptr<QXPSettingViewControllerForIPad> QXPSettingViewControllerForIPad::init() {
    return std::make_shared<QXPSettingViewControllerForIPad>();
}

// Connects the parts from the layout, then builds the four pages and shows the first. The pages
// are made once per view load and kept, so switching between entries returns to the same page
// objects.
void QXPSettingViewControllerForIPad::viewDidLoad() {
    auto self = std::static_pointer_cast<QXPSettingViewControllerForIPad>(shared_from_this());
    // The list reads the title of its back button from here when its view loads.
    if (auto master = masterView.lock()) master->settingViewController = self;
    if (splitVC) {
        splitVC->setDelegate(std::static_pointer_cast<UISplitViewControllerDelegate>(self));
        // The split controller becomes a child before its view is added, which is the order UIKit
        // expects for contained controllers.
        addChildViewController(splitVC);
        if (auto main = mainView.lock()) {
            splitVC->view()->setFrame(main->bounds());
            splitVC->view()->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
            main->addSubview(splitVC->view());
        }
    }
    // The list and the detail side have navigation bars of their own, so the outer one would be a
    // second bar above them. clickBackButton shows it again on the way out.
    if (auto nc = navigationController()) nc->setNavigationBarHidden(true);

    accountPage = QXPAccountPageViewController::init();
    accountPage->setPViewController(self);
    generalPage = QXPSettingScreen::initForPad();
    feedbackViewController = QXFeedbackViewController::init();
    feedbackViewController->setPViewController(self);
    helpViewContrller = std::make_shared<QXHelpViewController_iPad>();
    helpViewContrller->setTitle(QXLocalized("STRING_HELP"));
    helpViewContrller->setRootNavigationController(navigationController());
    // The order is fixed by the list: row 0 is the account, 1 general, 2 feedback and 3 help, as
    // in kTitles. switchPage takes the row number as an index into this vector, so both must
    // change together.
    pages = {accountPage, generalPage, feedbackViewController, helpViewContrller};

    qxp_settings::SetupNavigationBarWoodenStyle(masterViewNavigationController.lock());
    qxp_settings::SetupNavigationBarWoodenStyle(detailViewNavigationController.lock());
    // Works only after pages is filled, because switchPage ignores an index beyond the end of the
    // vector.
    switchPage(0);
    qxp_settings::SetHideTabbar(true, tabBarController());
}

// Makes the page with this index the only one on the detail side. An index outside the vector is
// ignored, which also covers calls made before viewDidLoad has filled it.
void QXPSettingViewControllerForIPad::switchPage(int index) {
    if (index < 0 || index >= static_cast<int>(pages.size())) return;
    // The alert does not stop the switch: the feedback page is shown behind it even without a
    // network.
    if (index == 2 && !qxp_settings::NetworkUsable()) QXPErrorAlertHandler::showYourConnectionIsLost();
    auto nc = detailViewNavigationController.lock();
    if (!nc) return;
    // Drops whatever the previous page had pushed, so that only the root is left to replace. With
    // general at the root and one page above it, choosing entry 3 goes from two controllers to
    // general alone and then to help alone. Without this step the pushed page would stay on top of
    // the new root.
    nc->popToRootViewControllerAnimated(false);
    std::vector<UIViewControllerPtr> stack = nc->viewControllers();
    if (stack.empty()) {
        stack.push_back(pages[index]);
    } else {
        stack[0] = pages[index];
    }
    nc->setViewControllers(stack);
}

void QXPSettingViewControllerForIPad::willAnimateRotationToInterfaceOrientation_duration(int orientation,
                                                                                         double duration) {
    // The feedback page is told of the rotation whether or not it is the one on show, so its
    // layout is right when it is chosen later. It is null until viewDidLoad has run.
    if (feedbackViewController) feedbackViewController->willAnimateRotationToInterfaceOrientation_duration(orientation, duration);
}

void QXPSettingViewControllerForIPad::didRotateFromInterfaceOrientation(int fromOrientation) {
    UIViewController::didRotateFromInterfaceOrientation(fromOrientation);
    // Hides the tab bar again after each rotation, as viewDidLoad did at the start.
    qxp_settings::SetHideTabbar(true, tabBarController());
}

// Lets go of the split view and of the references into it. The page controllers are kept until the
// next viewDidLoad replaces them.
void QXPSettingViewControllerForIPad::viewDidUnload() {
    splitVC.reset();
    masterView.reset();
    mainView.reset();
    detailViewNavigationController.reset();
    detailViewViewController.reset();
    masterViewNavigationController.reset();
}

// ---------------------------------------------------------------------------------------
// QXPSettingMasterViewController

QXPSettingMasterViewController::QXPSettingMasterViewController()
    : UIViewController((RegisterSplitLayouts(), "QXPSettingMasterViewController")) {}

void QXPSettingMasterViewController::viewDidLoad() {
    if (QXPIsOSVersionAtLeast7()) setEdgesForExtendedLayout(UIRectEdgeNone);
    if (auto t = tableView.lock()) {
        t->setSeparatorStyle(UITableViewCellSeparatorStyleNone);
        // There are only four rows, so the list is kept still.
        t->setScrollEnabled(false);
    }
    auto container = settingViewController.lock();
    // The title is read once, when this view loads, so a title given to the container later does
    // not reach the button. Without a container the text is empty.
    const std::string title = container ? container->titleString() : std::string();
    auto self = std::static_pointer_cast<QXPSettingMasterViewController>(shared_from_this());
    UIBarButtonItemPtr back;
    if (QXPIsOSVersionAtLeast7()) {
        back = UIBarButtonItem::initWithTitle_style(NSString::stringWithFormat("\u2770 %@", title),
                                                    UIBarButtonItemStylePlain);
        back->setTintColor(UIColor::whiteColor());
        back->setTarget_action(self, &QXPSettingMasterViewController::clickBackButton);
    } else {
        auto button = std::make_shared<UIButton>(CGRectMake(0, 0, 80, 30), static_cast<UIButtonType>(101));
        button->setTitle_forState(title, UIControlStateNormal);
        button->addTarget_action_forControlEvents(self, &QXPSettingMasterViewController::clickBackButton,
                                                  UIControlEventTouchUpInside);
        back = UIBarButtonItem::initWithCustomView(button);
        setTitle(QXLocalized("STRING_SETTINGS"));
    }
    navigationItem()->setLeftBarButtonItem(back);
}

// Goes back to the general entry, row 1, each time the list appears. This takes over from the
// account page that the container selects in its viewDidLoad.
void QXPSettingMasterViewController::viewWillAppear(bool) {
    if (auto t = tableView.lock()) {
        t->reloadData();
        const NSIndexPath general = NSIndexPath::indexPathForRow_inSection(1, 0);
        t->selectRowAtIndexPath_animated_scrollPosition(general, false, UITableViewScrollPositionNone);
        // UITableView does not tell its delegate about a selection made by code. Without this
        // direct call the row would be highlighted while the detail side kept its old page.
        tableView_didSelectRowAtIndexPath(t.get(), general);
    }
    qxp_settings::SetupBackgroundImage(*this, UIApplication::sharedApplication().statusBarOrientation());
}

UITableViewCellPtr QXPSettingMasterViewController::tableView_cellForRowAtIndexPath(UITableView* t, NSIndexPath p) {
    // Must keep the order of the container's pages, because a row's number is used to choose both
    // its title and its page.
    static const char* const kTitles[] = {"STRING_NORVEL_CLOUD_ACCOUNT", "STRING_GENERAL", "STRING_SEND_FEEDBACK",
                                          "STRING_HELP"};
    UITableViewCellPtr cell = t->dequeueReusableCellWithIdentifier("Cell");
    // Styling belongs to a new cell only. A reused cell already has its strip, and adding it again
    // would pile up views.
    if (!cell) {
        cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "Cell");
        // The strip and the selected background below are measured from this frame, so it has to
        // be set first. A table without a row height of its own gives 44.
        cell->setFrame(CGRectMake(0, 0, t->bounds().size.width, t->rowHeight() > 0 ? t->rowHeight() : 44));
        const CGRect f = cell->frame();
        auto strip = std::make_shared<UIView>(CGRectMake(1.5, f.size.height - 2, f.size.width - 2, 2));
        strip->setBackgroundColor(qxp_settings::Pattern("bg_setting_n"));
        cell->addSubview(strip);
        auto selected = std::make_shared<UIView>(f);
        selected->setBackgroundColor(qxp_settings::Pattern("bg_setting_s"));
        cell->setSelectedBackgroundView(selected);
        cell->textLabel()->setTextColor(UIColor::colorWithRed_green_blue_alpha(0.7, 0.7, 0.7, 1));
        cell->textLabel()->setHighlightedTextColor(UIColor::whiteColor());
        cell->textLabel()->setBackgroundColor(UIColor::clearColor());
        cell->setBackgroundColor(UIColor::clearColor());
    }
    // Set outside the block above because a reused cell still carries the text of the row it
    // served before.
    if (p.row >= 0 && p.row < 4) cell->textLabel()->setText(QXLocalized(kTitles[p.row]));
    return cell;
}

void QXPSettingMasterViewController::tableView_didSelectRowAtIndexPath(UITableView*, NSIndexPath p) {
    // The container is held weakly, as it owns this list through the split view and a strong
    // pointer back would keep both alive for good.
    if (auto container = settingViewController.lock()) container->switchPage(p.row);
}

void QXPSettingMasterViewController::clickBackButton() {
    auto container = settingViewController.lock();
    if (!container) return;
    if (auto nc = container->navigationController()) {
        // The bar was hidden in the container's viewDidLoad on this same navigation controller. It
        // has to be shown again before leaving, or the screen underneath would appear without it.
        nc->setNavigationBarHidden(false);
        nc->popViewControllerAnimated(true);
    }
}

// ---------------------------------------------------------------------------------------
// QXPSettingPage2ViewController

QXPSettingPage2ViewController::QXPSettingPage2ViewController()
    : UIViewController((RegisterSplitLayouts(), "QXPSettingPage2ViewController")) {}

void QXPSettingPage2ViewController::viewDidLoad() {
    const NSBundle& bundle = NSBundle::mainBundle();
    if (auto l = Cell3Version.lock()) {
        // Joins the short version and the build number, so 1.2 with build 34 reads "1.2(34)".
        l->setText(NSString::stringWithFormat(
            "%@(%@)", bundle.objectForInfoDictionaryKey("CFBundleShortVersionString").stringValue(),
            bundle.objectForInfoDictionaryKey("CFBundleVersion").stringValue()));
    }
    QXPAppLog("info=%@", bundle.objectForInfoDictionaryKey("CFBundleGetInfoString").stringValue());
}

void QXPSettingPage2ViewController::viewDidAppear(bool) { QXPAppLog("%@", "QXPSettingPage2ViewController"); }

UITableViewCellPtr QXPSettingPage2ViewController::tableView_cellForRowAtIndexPath(UITableView*, NSIndexPath p) {
    const UITableViewCellPtr cells[] = {Cell0, Cell1, Cell2, Cell3};
    // The field can be null when the layout was not loaded, so it is checked as well as the row
    // number. Either case gives a blank cell.
    if (p.row >= 0 && p.row < 4 && cells[p.row]) return cells[p.row];
    return std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "");
}

void QXPSettingPage2ViewController::tableView_didSelectRowAtIndexPath(UITableView*, NSIndexPath p) {
    if (p.row != 0) return;
    // Pushes a new instance, since each page owns its own four cells and a cell can be in only one
    // table at a time.
    if (auto nc = navigationController()) nc->pushViewController_animated(std::make_shared<QXPSettingPage2ViewController>(), true);
}

void QXPSettingPage2ViewController::willAnimateRotationToInterfaceOrientation_duration(int orientation, double) {
    changeBackground(orientation);
}

// The orientation is not used: one repeating image serves all of them. If the image gives no
// pattern, the view keeps the colour it has.
void QXPSettingPage2ViewController::changeBackground(int) {
    if (!QXPIsPad()) return;
    if (UIColorPtr pattern = qxp_settings::Pattern("bg_ipad")) view()->setBackgroundColor(pattern);
}
