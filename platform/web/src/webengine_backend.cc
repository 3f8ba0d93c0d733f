// The browser-engine backend: a web engine view over the UIKit view's frame.
#include <QPointer>
#include <QUrl>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>
#include <memory>

#include "dispatch/dispatch.h"
#include "uikit/UIWindow.h"
#include "uikit_host/UIKitHostQt.h"
#include "web/UIWebView.h"
#include "web/UIWebViewEngine.h"

namespace {

const char* const kAppSchemes[] = {"apiready"};

UIWebViewNavigationType navigationType(QWebEnginePage::NavigationType t) {
    switch (t) {
        case QWebEnginePage::NavigationTypeLinkClicked:
            return UIWebViewNavigationTypeLinkClicked;
        case QWebEnginePage::NavigationTypeFormSubmitted:
            return UIWebViewNavigationTypeFormSubmitted;
        case QWebEnginePage::NavigationTypeBackForward:
            return UIWebViewNavigationTypeBackForward;
        case QWebEnginePage::NavigationTypeReload:
            return UIWebViewNavigationTypeReload;
        default:
            return UIWebViewNavigationTypeOther;
    }
}

class EnginePage : public QWebEnginePage {
public:
    explicit EnginePage(UIWebView& view) : view_(view) {}
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
        bool ok = view_.onNavigationRequested(url.toString(QUrl::FullyEncoded).toStdString(), navigationType(type),
                                              isMainFrame);
        if (!ok && isMainFrame) refused = true;
        return ok;
    }
    // The engine reports a refused main-frame navigation as a load that started and
    // failed; the view's delegate hears nothing of it, as the policy's NO means.
    bool refused = false;

private:
    UIWebView& view_;
};

class EngineBackend : public UIWebViewBackend {
public:
    explicit EngineBackend(UIWebView& view)
        : view_(view), page_(std::make_unique<EnginePage>(view)), widget_(new QWebEngineView()) {
        widget_->setPage(page_.get());
        widget_->hide();
        QObject::connect(page_.get(), &QWebEnginePage::loadStarted, page_.get(), [this] {
            if (!page_->refused) view_.onLoadStarted();
        });
        QObject::connect(page_.get(), &QWebEnginePage::loadFinished, page_.get(), [this](bool ok) {
            bool refused = page_->refused;
            page_->refused = false;
            if (refused && !ok) return;
            if (ok)
                view_.onLoadFinished();
            else
                view_.onLoadFailed(NSError::errorWithDomain_code("NSURLErrorDomain", -1, "The page could not be loaded"));
        });
    }

    // The widget is a child of the host window once placed, and goes with that window
    // when the host closes first; the page is ours alone.
    ~EngineBackend() override {
        *alive_ = false;
        delete widget_.data();
        page_.reset();
    }

    void load(const std::string& url) override { page_->load(QUrl(QString::fromStdString(url))); }
    void loadHTML(const std::string& html, const std::string& baseURL) override {
        page_->setHtml(QString::fromStdString(html), QUrl(QString::fromStdString(baseURL)));
    }
    // The app never reads the answer, so the asynchronous run is enough.
    void evaluateJavaScript(const std::string& script) override { page_->runJavaScript(QString::fromStdString(script)); }
    void stop() override { page_->triggerAction(QWebEnginePage::Stop); }
    void reload() override { page_->triggerAction(QWebEnginePage::Reload); }
    void goBack() override { page_->triggerAction(QWebEnginePage::Back); }
    void goForward() override { page_->triggerAction(QWebEnginePage::Forward); }
    bool canGoBack() const override { return page_->history()->canGoBack(); }
    bool canGoForward() const override { return page_->history()->canGoForward(); }
    std::string currentURL() const override { return page_->url().toString().toStdString(); }

    // Placement runs on the main queue, never inside the layout that reported the change:
    // that layout may be part of the host window's painting, which must not see its
    // children change.
    void placementChanged() override {
        if (placePending_) return;
        placePending_ = true;
        std::weak_ptr<bool> alive = alive_;
        dispatch_async(dispatch_get_main_queue(), [this, alive] {
            auto a = alive.lock();
            if (!a) return;
            placePending_ = false;
            place();
        });
    }

private:
    // Follows the view: a child of the window that shows the view's screen, over the
    // view's frame, visible while the view is in a window and not hidden.
    void place() {
        auto window = view_.window();
        auto screen = window ? window->screen() : nullptr;
        QWidget* host = screen ? UIKitHost_WidgetForScreen(screen.get()) : nullptr;
        if (!widget_) return;
        if (!host || view_.isHidden()) {
            widget_->hide();
            return;
        }
        if (widget_->parentWidget() != host) widget_->setParent(host);
        CGRect inWindow = view_.convertRect_toView(view_.bounds(), nullptr);
        CGRect onScreen = window->convertRect_toView(inWindow, nullptr);
        widget_->setGeometry(UIKitHost_WidgetRectForScreenRect(screen.get(), onScreen));
        widget_->show();
    }

    UIWebView& view_;
    std::unique_ptr<EnginePage> page_;
    QPointer<QWebEngineView> widget_;
    bool placePending_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The engine only hands a navigation of a scheme to the page's policy when someone
// serves that scheme. The policy refuses every one of them, so this handler only ever
// sees requests that are no navigations (an image with such an address): refused too.
class RefusingSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    void requestStarted(QWebEngineUrlRequestJob* job) override { job->fail(QWebEngineUrlRequestJob::RequestDenied); }
};

}  // namespace

void UIWebViewEngine_RegisterSchemes() {
    for (const char* name : kAppSchemes) {
        if (QWebEngineUrlScheme::schemeByName(name).name() == name) continue;
        QWebEngineUrlScheme scheme(name);
        scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
        QWebEngineUrlScheme::registerScheme(scheme);
    }
}

namespace {

// The profile exists only once the Qt application does, which the program may make after
// installing the engine: the handler goes on with the first web view.
void InstallSchemeHandlerOnce() {
    static RefusingSchemeHandler* handler = nullptr;
    if (handler) return;
    handler = new RefusingSchemeHandler();
    handler->setParent(QWebEngineProfile::defaultProfile());
    for (const char* name : kAppSchemes) QWebEngineProfile::defaultProfile()->installUrlSchemeHandler(name, handler);
}

}  // namespace

void UIWebViewEngine_Install() {
    UIWebView_SetBackendFactory([](UIWebView& view) {
        InstallSchemeHandlerOnce();
        return std::make_unique<EngineBackend>(view);
    });
}
