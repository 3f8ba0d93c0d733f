// The help lists, the topic's web page, the tablet's master list and the help document.
#include "shell/QXHelpViewController.h"

#include <cstdlib>
#include <filesystem>

#include "settings_scene.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXFAQClient.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/UIDevice.h"
#include "net/Reachability.h"
#include "shell/QXPSettingScreen.h"
#include "ui/QXLayout.h"

using qx_layout::kFlexibleSize;

namespace {

// A null controller gives a null result, so callers can pass one that may be absent and test only
// what comes back.
std::shared_ptr<UINavigationController> NavigationOf(const UIViewControllerPtr& vc) {
    return vc ? vc->navigationController() : nullptr;
}

// The real path of `path` (links and dot segments resolved), empty when it names nothing.
std::string RealPath(const std::string& path) {
    // The error_code overload reports a missing or unreadable path through ec instead of throwing,
    // and the caller sees it as an empty string.
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    return ec ? std::string() : real.string();
}

// atof stops at the second dot, so "5.1.1" reads as 5.1 and still passes the <= 5.1 tests below,
// while "6.0" does not.
double SystemVersionNumber() { return std::atof(UIDevice::currentDevice().systemVersion().c_str()); }

// The comparison is strict: a phone 480 points high is not tall, one of 568 is. A tablet never
// counts, whatever its height.
bool TallPhone() {
    return !QXPIsPad() && UIScreen::mainScreen()->bounds().size.height > 480;
}

}  // namespace

// A service type without a case of its own gets 10, so a newly added type asks for that department
// until it is given a case here.
int QXHelpDepartmentIdForServiceType(int serviceType) {
    switch (serviceType) {
        case QXServiceTypeDocs: return 40;
        case QXServiceTypePhoto: return 20;
        case QXServiceTypeMusic: return 31;
        case QXServiceTypeVideo: return 35;
        case QXServiceTypeRemoteFiles: return 50;
        case QXServiceTypeAll: return 60;
        default: return 10;
    }
}

// ---------------------------------------------------------------------------------------
// Help lists

QXHelpViewController::QXHelpViewController() = default;

// Turns a topic's link into the address its page may load, by one of two rules: an offline topic
// must be an existing file inside the app's resources, an online one an http or https address. A
// refused link is logged and gives nullopt, and the topic page then sends no request.
std::optional<NSURL> QXHelpViewController::topicURL(const std::string& link, bool offline) {
    if (offline) {
        // A page that comes with the app: a file inside the resources, nothing else.
        const std::string resources = RealPath(NSBundle::mainBundle().resourcePath());
        const std::string file = link.rfind("file://", 0) == 0 ? NSString::pathOfFileURL(link) : link;
        // A relative path is refused here because canonical would resolve it against the current
        // directory. Resolving comes before the comparison below, so a path that leaves the
        // resources through ".." or a link is judged by where it really ends.
        const std::string real = file.empty() || file.front() != '/' ? std::string() : RealPath(file);
        // With resources "/a/res" (6 characters), "/a/res/help.html" passes because character 6 is
        // a slash; "/a/res2/x" shares the prefix but has "2" there and is refused. The length test
        // also refuses the folder itself and an unresolved, empty path, and it keeps the index in
        // the last condition within the string.
        if (resources.empty() || real.size() <= resources.size() || real.compare(0, resources.size(), resources) != 0 ||
            real[resources.size()] != '/') {
            QXPAppLog("help topic refused, not a page of the app: %@", link);
            return std::nullopt;
        }
        // Built from the resolved path, not from the link, so the address names the same path that
        // was compared.
        return NSURL::fileURLWithPath(real);
    }
    auto url = NSURL::URLWithString(NSString::stringByAddingPercentEscapesUsingEncoding(link));
    // Schemes are compared in lower case, so "HTTPS" is accepted. Text that does not parse as an
    // address leaves the scheme empty and is refused by the same test.
    const std::string scheme = url ? NSString::lowercaseString(url->scheme()) : std::string();
    if (scheme != "http" && scheme != "https") {
        QXPAppLog("help topic refused, not a web address: %@", link);
        return std::nullopt;
    }
    return url;
}

int QXHelpViewController::getDeptId() const {
    return QXHelpDepartmentIdForServiceType(QXPSettingsLinks::cloudManager()->serviceType());
}

// Wi-Fi always counts as usable, the mobile network only when the user has allowed it in the
// settings, and every other status counts as no network.
bool QXHelpViewController::canUseNetWork() {
    switch (Reachability::reachabilityForInternetConnection()->currentReachabilityStatus()) {
        case ReachableViaWiFi: return true;
        case ReachableViaWWAN: return NSUserDefaults::standardUserDefaults().boolForKey(keyUseMobileNetwork);
        default: return false;
    }
}

void QXHelpViewController::viewDidLoad() {
    auto table = std::make_shared<UITableView>(view()->bounds(), UITableViewStylePlain);
    table->setAutoresizingMask(kFlexibleSize);
    table->setBackgroundColor(UIColor::clearColor());
    // shared_from_this does not yield the table's interface types, hence the casts. They need the
    // controller to be owned by a shared_ptr already, so this cannot run on one built on the
    // stack.
    table->setDataSource(std::dynamic_pointer_cast<UITableViewDataSource>(shared_from_this()));
    table->setDelegate(std::dynamic_pointer_cast<UITableViewDelegate>(shared_from_this()));
    view()->addSubview(table);
    // The member is a weak reference that has to be locked before use. The parent view owns the
    // table, so it must be added as a subview before the local pointer goes away.
    tableView = table;
    if (isTabletList()) table->setBackgroundView(nullptr);
    if (QXPIsOSVersionAtLeast7()) {
        table->setSeparatorStyle(UITableViewCellSeparatorStyleSingleLine);
        table->setSeparatorColor(UIColor::darkGrayColor());
        setEdgesForExtendedLayout(UIRectEdgeNone);
    }
    table->setNeedsLayout();
}

// Tablet lists and phones up to 480 points high use the portrait image. If the tall image yields
// no pattern the portrait one is tried, and if that fails too the background stays as it was.
void QXHelpViewController::viewWillLayoutSubviews() {
    const char* image = (!isTabletList() && TallPhone()) ? "bg_568h" : "bg_Portrait";
    UIColorPtr pattern = qxp_settings::Pattern(image);
    if (!pattern) pattern = qxp_settings::Pattern("bg_Portrait");
    if (pattern) view()->setBackgroundColor(pattern);
}

// The list is filled again at each appearance, so a change of network or of the mobile-network
// setting takes effect when the user comes back.
void QXHelpViewController::viewWillAppear(bool) { fillList(); }

void QXHelpViewController::viewWillDisappear(bool) {
    // Outdates a fetch still under way. If it was started as number 1, the counter is now 2, and
    // its main-queue blocks return without touching the list or showing an alert. Since they will
    // no longer remove the loading view either, that is done here.
    ++fetch_;
    if (_qxLoadingView) _qxLoadingView->removeLoadingView();
}

// Without a usable network the app's own pages are listed at once. Otherwise the request runs on a
// background queue and its two main-queue blocks show the loading view and deliver the result;
// both first check that the controller still exists and that their fetch is the latest.
void QXHelpViewController::fillList() {
    if (!canUseNetWork()) {
        itemList = QXFAQClient(QXPSettingsLinks::faqBaseAddress(), QXPSettingsLinks::cloudManager()->serviceType())
                       .getOfflineCatagory();
        itemListIsOffline = true;
        if (auto t = tableView.lock()) t->reloadData();
        return;
    }
    // The blocks hold the controller weakly, so a slow request does not keep a closed screen
    // alive.
    std::weak_ptr<QXHelpViewController> weak =
        std::static_pointer_cast<QXHelpViewController>(shared_from_this());
    // Everything the request needs is read before the dispatch and captured by value, so the
    // background block never touches the controller's members.
    const int deptId = getDeptId();
    const int serviceType = QXPSettingsLinks::cloudManager()->serviceType();
    const std::string base = QXPSettingsLinks::faqBaseAddress();
    const unsigned fetch = ++fetch_;
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [weak, deptId, serviceType, base,
                                                                                  fetch] {
        // Queued before the request starts. The main queue runs blocks in order, so the loading
        // view is always put up before the result block tries to remove it.
        dispatch_async(dispatch_get_main_queue(), [weak, fetch] {
            auto me = weak.lock();
            if (!me || me->fetch_ != fetch) return;
            // A loading view left from an earlier fetch is removed first, since overwriting the
            // member would lose the only handle this class has for removing it.
            if (me->_qxLoadingView) me->_qxLoadingView->removeLoadingView();
            me->_qxLoadingView = QXLoadingView::showLoadingViewWhileLoading(*me);
        });
        NSError error;
        std::optional<NSArray> list = QXFAQClient(base, serviceType).getHelpRootCategoryFaq_error(deptId, &error);
        // No answer at all (the service cannot be reached, or its reply cannot be read):
        // the pages that come with the app are listed, so the list is never a blank pane.
        // A status other than 0 is an answer, and the report alert says so.
        const bool unanswered = !list && error.code == 0;
        NSArray offline;
        // Read here rather than in the result block, to keep this work off the main thread.
        if (unanswered) offline = QXFAQClient(base, serviceType).getOfflineCatagory();
        dispatch_async(dispatch_get_main_queue(), [weak, fetch, list = std::move(list), error, unanswered,
                                                   offline = std::move(offline)] {
            auto me = weak.lock();
            if (!me || me->fetch_ != fetch) return;
            if (unanswered) QXPAppLog("no answer from the help service: the app's own help pages are listed");
            // Three outcomes: no list with code 0 shows the app's own pages; a list shows itself;
            // no list with, say, code 5 shows an empty table, followed by the report alert.
            me->itemList = unanswered ? offline : list ? *list : NSArray{};
            // This flag must change together with itemList, because topicURL picks its rule by it:
            // an app page judged as a web address would be refused, and a web address judged as a
            // file likewise.
            me->itemListIsOffline = unanswered;
            if (auto t = me->tableView.lock()) t->reloadData();
            if (me->_qxLoadingView) me->_qxLoadingView->removeLoadingView();
            if (error.code != 0) me->reportIssue();
        });
    });
}

// The report button is passed as the cancel button and so has index 0, the index the click handler
// below acts on. Swapping the two titles would make the close button send the report.
void QXHelpViewController::reportIssue() {
    auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        NSLocalizedStringFromTable("STRING_REPORT_ISSUE_TITLE", "SignIn", ""),
        NSLocalizedStringFromTable("STRING_REPORT_ISSUE", "SignIn", ""),
        std::dynamic_pointer_cast<QXAlertViewDelegate>(shared_from_this()),
        NSLocalizedStringFromTable("STRING_REPORT", "SignIn", ""),
        {NSLocalizedStringFromTable("STRING_CLOSE", "SignIn", "")});
    alert->show();
}

void QXHelpViewController::alertView_clickedButtonAtIndex(QXAlertView*, int index) {
    // The alert closes itself (animated) after telling its delegate.
    if (index != 0) return;
    // The upload runs off the main thread so that the interface does not wait for it. The block
    // captures nothing of the controller, so it goes on even if the screen is closed meanwhile.
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [] {
        auto manager = QXPSettingsLinks::cloudManager();
        QXCCDAccountPtr account = manager->userAccount();
        // With no account the upload is still made, with an empty mail address.
        const std::string email = account ? account->userName.get() : std::string();
        (void)manager->logUpload_enableShareData_enableNotifyMail_email(kReportDescription, true, true, email);
    });
}

// The styling is applied to reused and new cells alike, so a cell's look does not depend on its
// earlier use.
UITableViewCellPtr QXHelpViewController::tableView_cellForRowAtIndexPath(UITableView* t, NSIndexPath p) {
    UITableViewCellPtr cell = t->dequeueReusableCellWithIdentifier("Cell");
    if (!cell) cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "Cell");
    cell->textLabel()->setNumberOfLines(2);
    cell->setAccessoryType(UITableViewCellAccessoryDisclosureIndicator);
    cell->setSelectionStyle(UITableViewCellSelectionStyleBlue);
    if (QXPIsOSVersionAtLeast7()) {
        cell->setBackgroundColor(UIColor::clearColor());
        cell->textLabel()->setTextColor(UIColor::whiteColor());
    }
    // The size is cast to int so that the comparison stays signed. A row beyond the list gets no
    // text instead of an access past its end.
    if (p.row >= 0 && p.row < static_cast<int>(itemList.size())) {
        cell->textLabel()->setText(itemList[p.row]["Title"].stringValue());
    }
    return cell;
}

CGFloat QXHelpViewController::tableView_heightForHeaderInSection(UITableView*, int) {
    return QXPIsOSVersionAtLeast7() ? 1 : 0;
}

void QXHelpViewController::tableView_didSelectRowAtIndexPath(UITableView* t, NSIndexPath p) {
    if (p.row >= 0 && p.row < static_cast<int>(itemList.size())) {
        const NSValueBox& topic = itemList[p.row];
        auto page = std::make_shared<QXHelpWebViewController>();
        // Must be set before openTopic, because the page reads its address once, in viewDidLoad.
        // The page is opened even when the link was refused.
        page->setOnlineURL(topicURL(topic["LinkURL"].stringValue(), itemListIsOffline));
        page->setTitle(topic["Title"].stringValue());
        openTopic(page);
    }
    t->deselectRowAtIndexPath_animated(t->indexPathForSelectedRow(), true);
}

// The step in which phone and tablet differ: the phone pushes onto the list's own navigation
// controller, the tablet class overrides this to choose another.
void QXHelpViewController::openTopic(const std::shared_ptr<QXHelpWebViewController>& page) {
    if (auto nc = navigationController()) nc->pushViewController_animated(page, true);
}

QXHelpViewController_iPad::QXHelpViewController_iPad() = default;

void QXHelpViewController_iPad::openTopic(const std::shared_ptr<QXHelpWebViewController>& page) {
    // Set before the push because the page's viewDidLoad reads it for its own back button, under
    // the same version test.
    if (SystemVersionNumber() <= 5.1) page->backButtonText = title();
    std::shared_ptr<UINavigationController> nc;
    // The page goes to the root navigation controller or to that of the settings screen, depending
    // on the service. For the types that fall to the default, nc stays null and nothing is pushed.
    switch (QXPSettingsLinks::cloudManager()->serviceType()) {
        case QXServiceTypeDocs:
        case QXServiceTypePhoto:
        case QXServiceTypeRemoteFiles: nc = rootNavigationController(); break;
        case QXServiceTypeMusic: nc = NavigationOf(settingsViewController()); break;
        default: break;
    }
    if (nc) nc->pushViewController_animated(page, true);
}

// ---------------------------------------------------------------------------------------
// Topic page

QXHelpWebViewController::QXHelpWebViewController() = default;

void QXHelpWebViewController::loadView() {
    auto view = std::make_shared<UIView>(UIScreen::mainScreen()->applicationFrame());
    view->setAutoresizingMask(kFlexibleSize);
    auto web = std::make_shared<UIWebView>(view->bounds());
    web->setAutoresizingMask(kFlexibleSize);
    view->addSubview(web);
    // Only a weak reference is kept; the view tree owns the web view, so later uses lock the
    // member and skip their work when it is gone.
    webView = web;
    setView(view);
}

void QXHelpWebViewController::viewDidLoad() {
    // The page starts below the navigation bar: a page drawn under the bar and the status
    // bar would leave the status bar's white text on the page's white.
    if (QXPIsOSVersionAtLeast7()) setEdgesForExtendedLayout(UIRectEdgeNone);
    // An exact match, unlike TallPhone: only a screen 568 points high gets the tall image, and any
    // other height gets the portrait one.
    const bool tall = UIScreen::mainScreen()->bounds().size.height == 568;
    UIColorPtr pattern = qxp_settings::Pattern(tall ? "bg_568h" : "bg_Portrait");
    if (!pattern) pattern = qxp_settings::Pattern("bg_Portrait");
    if (pattern) view()->setBackgroundColor(pattern);
    if (auto web = webView.lock()) {
        // The delegate is set before the request, so that the end or failure of the load reaches
        // this controller, which then removes the loading view.
        web->setDelegate(std::dynamic_pointer_cast<UIWebViewDelegate>(shared_from_this()));
        web->setBounces(false);
        if (onlineURL_) web->loadRequest(NSURLRequest::requestWithURL(*onlineURL_));
    }
    if (QXPIsPad() && SystemVersionNumber() <= 5.1) {
        auto button = std::make_shared<UIButton>(CGRectMake(0, 0, 80, 30), static_cast<UIButtonType>(101));
        button->setTitle_forState(backButtonText, UIControlStateNormal);
        button->addTarget_action_forControlEvents(std::static_pointer_cast<QXHelpWebViewController>(shared_from_this()),
                                                  &QXHelpWebViewController::clickBackButton,
                                                  UIControlEventTouchUpInside);
        navigationItem()->setLeftBarButtonItem(UIBarButtonItem::initWithCustomView(button));
    }
    if (canUseNetWork()) _qxLoadingView = QXLoadingView::showLoadingViewWhileLoading(*this);
    if (QXPIsOSVersionAtLeast7()) {
        if (auto nc = navigationController()) nc->navigationBar()->setTintColor(UIColor::whiteColor());
    }
}

// Goes back by giving the navigation controller its stack without the top entry. The check for an
// empty stack is needed because pop_back on an empty vector is undefined.
void QXHelpWebViewController::clickBackButton() {
    auto nc = navigationController();
    if (!nc) return;
    std::vector<UIViewControllerPtr> stack = nc->viewControllers();
    if (!stack.empty()) stack.pop_back();
    nc->setViewControllers(stack);
}

// On the tablet the bar is shown while this page is in front and hidden again in
// viewWillDisappear. The two calls belong together: changing one alone leaves the bar in the wrong
// state for the screen that follows.
void QXHelpWebViewController::viewWillAppear(bool) {
    if (!QXPIsPad()) return;
    if (auto nc = navigationController()) nc->setNavigationBarHidden_animated(false, false);
}

void QXHelpWebViewController::viewWillDisappear(bool) {
    if (QXPIsPad()) {
        if (auto nc = navigationController()) nc->setNavigationBarHidden_animated(true, false);
    }
    // Covers leaving before the load has ended. The pointer is not cleared here or in the load
    // callbacks, so removeLoadingView may be called more than once on the same view.
    if (_qxLoadingView) _qxLoadingView->removeLoadingView();
}

void QXHelpWebViewController::webViewDidFinishLoad(UIWebView*) {
    if (_qxLoadingView) _qxLoadingView->removeLoadingView();
}

void QXHelpWebViewController::webView_didFailLoadWithError(UIWebView*, const NSError&) {
    if (_qxLoadingView) _qxLoadingView->removeLoadingView();
}

// ---------------------------------------------------------------------------------------
// Tablet master list

QXHelpMasterViewController_iPad::QXHelpMasterViewController_iPad() = default;

void QXHelpMasterViewController_iPad::loadView() {
    auto view = std::make_shared<UIView>(CGRectMake(0, 0, UISplitViewController::kMasterWidth, 704));
    view->setAutoresizingMask(kFlexibleSize);
    tableView = std::make_shared<UITableView>(view->bounds(), UITableViewStylePlain);
    view->addSubview(tableView);
    setView(view);
}

void QXHelpMasterViewController_iPad::viewDidLoad() {
    tableView->setDataSource(std::dynamic_pointer_cast<UITableViewDataSource>(shared_from_this()));
    tableView->setDelegate(std::dynamic_pointer_cast<UITableViewDelegate>(shared_from_this()));
    tableView->setSeparatorColor(UIColor::blackColor());
    tableView->setSeparatorStyle(UITableViewCellSeparatorStyleNone);
    tableView->setScrollEnabled(false);
    tableView->setAutoresizingMask(kFlexibleSize);
    tableView->setBackgroundView(nullptr);
    setTitle("Help");
    auto button = std::make_shared<UIButton>(CGRectMake(0, 0, 80, 30), static_cast<UIButtonType>(101));
    button->setTitle_forState(NSLocalizedStringFromTable("STRING_SETTINGS", "SignIn", ""), UIControlStateNormal);
    button->addTarget_action_forControlEvents(std::static_pointer_cast<QXHelpMasterViewController_iPad>(shared_from_this()),
                                              &QXHelpMasterViewController_iPad::clickBackButton,
                                              UIControlEventTouchUpInside);
    navigationItem()->setLeftBarButtonItem(UIBarButtonItem::initWithCustomView(button));
    // These heights must agree with the cells built below, which use 60 for documents and remote
    // files. The other service types keep the table's own height.
    switch (QXPSettingsLinks::cloudManager()->serviceType()) {
        case QXServiceTypeDocs:
        case QXServiceTypeRemoteFiles: tableView->setRowHeight(60); break;
        case QXServiceTypePhoto:
        case QXServiceTypeMusic: tableView->setRowHeight(44); break;
        default: break;
    }
}

// The pattern goes on the table, which covers the whole view. On a tablet TallPhone is false, so
// the portrait image is used.
void QXHelpMasterViewController_iPad::viewWillLayoutSubviews() {
    UIColorPtr pattern = qxp_settings::Pattern(TallPhone() ? "bg_568h" : "bg_Portrait");
    if (!pattern) pattern = qxp_settings::Pattern("bg_Portrait");
    if (pattern) tableView->setBackgroundColor(pattern);
}

// Pops the navigation controller that holds helpVC, not one of this list's own; without helpVC or
// its navigation controller the button does nothing.
void QXHelpMasterViewController_iPad::clickBackButton() {
    if (auto nc = NavigationOf(helpVC)) nc->popViewControllerAnimated(true);
}

// Frame, colours and divider are set only when a cell is created, so reuse does not stack up
// further dividers. The selection and the title are set on every call.
UITableViewCellPtr QXHelpMasterViewController_iPad::tableView_cellForRowAtIndexPath(UITableView* t, NSIndexPath p) {
    UITableViewCellPtr cell = t->dequeueReusableCellWithIdentifier("Cell");
    if (!cell) {
        cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "Cell");
        // Falls back to 44 when the table has no positive row height, because the selected view
        // and the divider positions are worked out from this frame.
        cell->setFrame(CGRectMake(0, 0, t->bounds().size.width, t->rowHeight() > 0 ? t->rowHeight() : 44));
        auto selected = std::make_shared<UIView>(cell->bounds());
        cell->setSelectedBackgroundView(selected);
        auto label = cell->textLabel();
        label->setTextColor(UIColor::colorWithRed_green_blue_alpha(0.7, 0.7, 0.7, 1));
        label->setHighlightedTextColor(UIColor::whiteColor());
        label->setFont(label->font()->fontWithSize(15));
        label->setLineBreakMode(NSLineBreakByWordWrapping);
        label->setNumberOfLines(2);
        const CGSize size = cell->bounds().size;
        switch (QXPSettingsLinks::cloudManager()->serviceType()) {
            case QXServiceTypeDocs: {
                // The divider starts at 60, exactly the height the cell is given below, so it is
                // drawn just past the cell's lower edge and shows only while the cell does not
                // clip its subviews.
                auto divider = std::make_shared<UIView>(CGRectMake(0, 60, size.width, 2));
                divider->setBackgroundColor(qxp_settings::Pattern("iPad_bg_setting_n"));
                cell->addSubview(divider);
                selected->setBackgroundColor(qxp_settings::Pattern("list_focus_60px"));
                cell->setFrame(CGRectMake(0, 0, t->bounds().size.width, 60));
                break;
            }
            case QXServiceTypePhoto:
            case QXServiceTypeMusic: {
                const bool photo = QXPSettingsLinks::cloudManager()->serviceType() == QXServiceTypePhoto;
                // Placed inside the cell, unlike the documents divider: at a height of 44 it
                // starts at 42 and ends on the lower edge.
                auto divider = std::make_shared<UIView>(CGRectMake(1.5, size.height - 2, size.width - 2, 2));
                divider->setBackgroundColor(qxp_settings::Pattern(photo ? "bg_setting_n" : "iPad_bg_setting_n"));
                cell->addSubview(divider);
                selected->setBackgroundColor(qxp_settings::Pattern(photo ? "bg_setting_s" : "iPad_bg_setting_s"));
                if (photo) label->setBackgroundColor(UIColor::clearColor());
                break;
            }
            case QXServiceTypeRemoteFiles: {
                selected->setBackgroundColor(qxp_settings::Pattern("list_pressed_120px.png"));
                cell->setFrame(CGRectMake(0, 0, t->bounds().size.width, 60));
                auto divider = std::make_shared<UIImageView>(CGRectMake(0, 60, 320, 2));
                divider->setImage(UIImage::imageNamed("list_devider"));
                cell->addSubview(divider);
                break;
            }
            default: break;
        }
    }
    // The highlighted row comes from the stored page number, not from the row being built. With
    // nothing stored or registered the number reads as 0, which selects the first row.
    const NSInteger saved = NSUserDefaults::standardUserDefaults().integerForKey("SaveSelectedPage");
    t->selectRowAtIndexPath_animated_scrollPosition(NSIndexPath::indexPathForRow_inSection(static_cast<int>(saved), 0),
                                                    false, UITableViewScrollPositionNone);
    if (p.row >= 0 && p.row < static_cast<int>(itemList.size())) {
        cell->textLabel()->setText(itemList[p.row]["Title"].stringValue());
    }
    return cell;
}

// ---------------------------------------------------------------------------------------
// Help document

void QXPHelpPageViewController::loadView() {
    auto view = std::make_shared<UIView>(UIScreen::mainScreen()->applicationFrame());
    view->setAutoresizingMask(kFlexibleSize);
    auto web = std::make_shared<UIWebView>(view->bounds());
    web->setAutoresizingMask(kFlexibleSize);
    view->addSubview(web);
    webView = web;
    setView(view);
}

void QXPHelpPageViewController::viewDidLoad() {
    const std::string path = NSBundle::mainBundle().pathForResource_ofType("Vistel Photo_Help_iOS", "pdf");
    // Both conditions are needed: the lock keeps the web view alive during the call, and when the
    // document is not in the bundle no request is sent and the page stays empty.
    if (auto web = webView.lock(); web && !path.empty()) {
        web->loadRequest(NSURLRequest::requestWithURL(NSURL::fileURLWithPath(path)));
    }
}
