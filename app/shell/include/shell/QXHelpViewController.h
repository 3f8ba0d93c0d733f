// The help pages: the help list of the app's department of the online FAQ service (or,
// without a usable network, the help pages that come with the app) on the phone
// (QXHelpViewController) and inside the tablet settings (QXHelpViewController_iPad); the
// web page of one topic (QXHelpWebViewController); the tablet's master list of help
// entries (QXHelpMasterViewController_iPad); the app's help document in a web view
// (QXPHelpPageViewController).
//
// A topic is a dictionary {"Title", "LinkURL"}. When the FAQ service answers with a
// non-zero status the list offers to report the problem (a feedback log upload).
//
// Thread safety: views and `itemList` change on the main thread only; the online list is
// fetched and the report is uploaded on a global queue.
#ifndef ZQE_APP_SHELL_QXHELPVIEWCONTROLLER_H
#define ZQE_APP_SHELL_QXHELPVIEWCONTROLLER_H

#include <memory>
#include <string>

#include "foundation/NSValueBox.h"
#include "net/NSURLConnection.h"
#include "ui/QXAlertView.h"
#include "ui/QXLoadingView.h"
#include "uikit/UIKit.h"
#include "uikit/UITableView.h"
#include "web/UIWebView.h"

// The department id of the online FAQ service for a service type.
int QXHelpDepartmentIdForServiceType(int serviceType);

// The help list on a phone; the tablet list derives from it.
class QXHelpViewController : public UIViewController, public UITableViewDataSource, public UITableViewDelegate,
                             public QXAlertViewDelegate {
public:
    QXHelpViewController();

    NSArray itemList;
    // The list holds the topics of the pages that come with the app, not the FAQ
    // service's.
    bool itemListIsOffline = false;
    std::weak_ptr<UITableView> tableView;
    QXLoadingViewPtr _qxLoadingView;

    // The page of a topic's "LinkURL": for an online topic (the FAQ service's, over plain
    // HTTP) only an http or https address, with its blanks and other characters
    // percent-escaped; for an offline topic only a file among the app's resources, as a
    // file URL. None for anything else: no page opens.
    static std::optional<NSURL> topicURL(const std::string& link, bool offline);

    // The department id of the running app's service type.
    int getDeptId() const;
    // Wi-Fi: yes; the mobile network: the stored keyUseMobileNetwork; none: no.
    static bool canUseNetWork();
    // Shows the report alert.
    void reportIssue();
    void alertView_clickedButtonAtIndex(QXAlertView* alert, int index) override;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    // The list's fetch ends with it: its loading view goes, and an answer that comes
    // afterwards changes nothing (the list asks again when it comes back).
    void viewWillDisappear(bool animated) override;
    void viewWillLayoutSubviews() override;
    int tableView_numberOfRowsInSection(UITableView*, int) override { return static_cast<int>(itemList.size()); }
    UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView* t, NSIndexPath p) override;
    CGFloat tableView_heightForRowAtIndexPath(UITableView*, NSIndexPath) override { return 55; }
    CGFloat tableView_heightForHeaderInSection(UITableView* t, int section) override;
    void tableView_didSelectRowAtIndexPath(UITableView* t, NSIndexPath p) override;

    static constexpr const char* kReportDescription = "The help system is busy now";

protected:
    // Where a tapped topic's page opens.
    virtual void openTopic(const std::shared_ptr<class QXHelpWebViewController>& page);
    virtual bool isTabletList() const { return false; }
    // The list is filled each time it is about to come on screen.
    void fillList();

private:
    // Counts the fetches begun and ended; a fetch's main-queue steps run only while it is
    // the one in progress (main thread).
    unsigned fetch_ = 0;
};

// The help list inside the tablet settings.
class QXHelpViewController_iPad : public QXHelpViewController {
public:
    QXHelpViewController_iPad();

    // Both are back references (the settings hold this list), so they are kept weakly.
    std::shared_ptr<UINavigationController> rootNavigationController() const { return root_.lock(); }
    void setRootNavigationController(const std::shared_ptr<UINavigationController>& nc) { root_ = nc; }
    UIViewControllerPtr settingsViewController() const { return settings_.lock(); }
    void setSettingsViewController(const UIViewControllerPtr& vc) { settings_ = vc; }

protected:
    void openTopic(const std::shared_ptr<QXHelpWebViewController>& page) override;
    bool isTabletList() const override { return true; }

private:
    std::weak_ptr<UINavigationController> root_;
    std::weak_ptr<UIViewController> settings_;
};

// The web page of one topic.
class QXHelpWebViewController : public UIViewController, public UIWebViewDelegate {
public:
    QXHelpWebViewController();

    std::optional<NSURL> onlineURL() const { return onlineURL_; }
    void setOnlineURL(std::optional<NSURL> url) { onlineURL_ = std::move(url); }
    std::weak_ptr<UIWebView> webView;
    QXLoadingViewPtr _qxLoadingView;
    std::string backButtonText;

    static bool canUseNetWork() { return QXHelpViewController::canUseNetWork(); }
    void clickBackButton();

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void webViewDidStartLoad(UIWebView*) override {}
    void webViewDidFinishLoad(UIWebView* w) override;
    void webView_didFailLoadWithError(UIWebView* w, const NSError& error) override;

private:
    std::optional<NSURL> onlineURL_;
};

// The tablet's master list of help entries, the remembered selection under
// "SaveSelectedPage".
class QXHelpMasterViewController_iPad : public UIViewController, public UITableViewDataSource,
                                        public UITableViewDelegate {
public:
    QXHelpMasterViewController_iPad();

    NSArray itemList;
    std::shared_ptr<QXHelpViewController_iPad> helpVC;
    std::shared_ptr<UITableView> tableView;

    void clickBackButton();
    void loadView() override;
    void viewDidLoad() override;
    void viewWillLayoutSubviews() override;
    int tableView_numberOfRowsInSection(UITableView*, int) override { return static_cast<int>(itemList.size()); }
    UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView* t, NSIndexPath p) override;
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }
};

// The app's help document in a web view.
class QXPHelpPageViewController : public UIViewController {
public:
    QXPHelpPageViewController() = default;
    std::weak_ptr<UIWebView> webView;
    void loadView() override;
    void viewDidLoad() override;
    void viewDidUnload() override { webView.reset(); }
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }
};

#endif
