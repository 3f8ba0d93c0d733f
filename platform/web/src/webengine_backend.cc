// The browser-engine backend: a web engine view over the UIKit view's frame, where no bar lies.
#include <unistd.h>

#include <QPointer>
#include <QSslCertificate>
#include <QUrl>
#include <QWebEngineCertificateError>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "engine_trust.h"
#include "net/NSURLConnection.h"
#include "uikit/UIApplication.h"
#include "uikit/UIViewController.h"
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

// A server certificate the engine does not trust by itself is accepted only when its
// chain leads to the CA that the app's own requests trust (URL loading's CA file) and
// names the page's host: the pages of a private cloud load as its requests do, and any
// other untrusted certificate is refused as before.
void DecideCertificate(const QWebEngineCertificateError& reported) {
    QWebEngineCertificateError error = reported;
    std::vector<std::string> chain;
    for (const QSslCertificate& c : error.certificateChain()) {
        const QByteArray der = c.toDer();
        chain.emplace_back(der.constData(), static_cast<size_t>(der.size()));
    }
    const std::string host = error.url().host().toStdString();
    std::string why;
    if (error.isOverridable() && WebEngineTrust_ChainVerifies(chain, NSURLLoading_CAInfo(), host, &why)) {
        error.acceptCertificate();
        return;
    }
    std::fprintf(stderr, "web: refused the certificate of %s: %s (%s)\n", host.c_str(),
                 error.description().toStdString().c_str(), why.empty() ? "not overridable" : why.c_str());
    error.rejectCertificate();
}

class EnginePage : public QWebEnginePage {
public:
    explicit EnginePage(UIWebView& view) : view_(view) {
        connect(this, &QWebEnginePage::certificateError, this, &DecideCertificate);
    }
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

// The bars of the interface: what lies over the edges of a screen's content.
bool IsBar(const UIView& v) {
    return dynamic_cast<const UINavigationBar*>(&v) || dynamic_cast<const UIToolbar*>(&v) ||
           dynamic_cast<const UITabBar*>(&v);
}

bool Shows(const UIView& v) { return !v.isHidden() && v.alpha() > 0; }

// The bars shown in `v` and the views inside it.
void CollectBars(const UIViewPtr& v, std::vector<UIViewPtr>* bars) {
    if (!Shows(*v)) return;
    if (IsBar(*v)) {
        bars->push_back(v);
        return;
    }
    for (const auto& sub : v->subviews()) CollectBars(sub, bars);
}

// What of `view` the person sees, in `root`'s points (the view below the window that
// is turned with the interface): its bounds less the bars drawn over its top or bottom
// edge, and less the status bar, which lies over the windows. The stand-in's drawing
// goes under the engine's widget, which covers whatever it is placed over: a page whose
// view runs under its navigation bar (as a screen's view does beneath a translucent
// bar) would cover the bar and its back button. A bar cuts the edge it lies nearer.
CGRect UncoveredRect(UIView& view, UIView& root) {
    CGRect shown = view.convertRect_toView(view.bounds(), &root);
    auto cut = [&shown](CGRect over) {
        const CGRect common = CGRectIntersection(shown, over);
        if (CGRectIsEmpty(common) || CGRectIsNull(common)) return;
        const CGFloat top = CGRectGetMinY(shown), bottom = CGRectGetMaxY(shown);
        if (CGRectGetMidY(over) < CGRectGetMidY(shown)) {
            shown = CGRectMake(shown.origin.x, CGRectGetMaxY(over), shown.size.width,
                               std::max<CGFloat>(0, bottom - CGRectGetMaxY(over)));
        } else {
            shown = CGRectMake(shown.origin.x, top, shown.size.width, std::max<CGFloat>(0, CGRectGetMinY(over) - top));
        }
    };
    // Bars drawn after the view or after one of the views it lies in.
    for (UIView* at = &view; at && at != &root; at = at->superview().get()) {
        auto parent = at->superview();
        if (!parent) break;
        const auto siblings = parent->subviews();
        bool above = false;
        for (const auto& sibling : siblings) {
            if (sibling.get() == at) {
                above = true;
                continue;
            }
            if (!above) continue;
            std::vector<UIViewPtr> bars;
            CollectBars(sibling, &bars);
            for (const auto& bar : bars) cut(bar->convertRect_toView(bar->bounds(), &root));
        }
    }
    const auto& app = UIApplication::sharedApplication();
    if (!app.isStatusBarHidden()) cut(CGRectMake(0, 0, root.bounds().size.width, UIApplication::kStatusBarHeight));
    return shown;
}

class EngineBackend;

// Every backend whose page is alive. The engine's pages must all be gone before the Qt
// application object (which takes the engine down with it), while web views may be
// kept by holders that live until the process ends.
std::set<EngineBackend*>& LiveBackends() {
    static auto* live = new std::set<EngineBackend*>;
    return *live;
}

class EngineBackend : public UIWebViewBackend {
public:
    explicit EngineBackend(UIWebView& view)
        : view_(view), page_(std::make_unique<EnginePage>(view)), widget_(new QWebEngineView()) {
        LiveBackends().insert(this);
        widget_->setPage(page_.get());
        // A page of the app's own files may show pages of servers in its frames, as the
        // platform's web view lets it (the welcome page's player page embeds the video
        // service's player); the engine's default keeps them out.
        page_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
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

    ~EngineBackend() override {
        *alive_ = false;
        release();
    }

    // The widget is a child of the host window once placed, and goes with that window
    // when the host closes first; the page is ours alone. Afterwards the view shows
    // nothing and loads nothing: the application is going.
    void release() {
        LiveBackends().erase(this);
        delete widget_.data();
        page_.reset();
    }

    void load(const std::string& url) override {
        if (page_) page_->load(QUrl(QString::fromStdString(url)));
    }
    void loadHTML(const std::string& html, const std::string& baseURL) override {
        if (page_) page_->setHtml(QString::fromStdString(html), QUrl(QString::fromStdString(baseURL)));
    }
    // The app never reads the answer, so the asynchronous run is enough.
    void evaluateJavaScript(const std::string& script) override {
        if (page_) page_->runJavaScript(QString::fromStdString(script));
    }
    void stop() override { act(QWebEnginePage::Stop); }
    void reload() override { act(QWebEnginePage::Reload); }
    void goBack() override { act(QWebEnginePage::Back); }
    void goForward() override { act(QWebEnginePage::Forward); }
    bool canGoBack() const override { return page_ && page_->history()->canGoBack(); }
    bool canGoForward() const override { return page_ && page_->history()->canGoForward(); }
    std::string currentURL() const override { return page_ ? page_->url().toString().toStdString() : std::string(); }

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
    void act(QWebEnginePage::WebAction action) {
        if (page_) page_->triggerAction(action);
    }

    // Follows the view: a child of the window that shows the view's screen, over the part
    // of the view's frame that no bar lies over (UncoveredRect), visible while the view
    // is in a window, neither it nor a view it lies in is hidden and some of it is
    // uncovered. Placed again after each draw of the screen, since the view also moves
    // or leaves with the views it lies in (a page that slides away), and the bars change
    // with a turn.
    void place() {
        if (!widget_) return;
        auto window = view_.window();
        auto screen = window ? window->screen() : nullptr;
        QWidget* host = screen ? UIKitHost_WidgetForScreen(screen.get()) : nullptr;
        bool hidden = view_.isHidden();
        UIView* root = &view_;
        for (auto up = view_.superview(); up && !hidden; up = up->superview()) {
            hidden = up->isHidden();
            if (up.get() != window.get()) root = up.get();
        }
        CGRect uncovered = hidden ? CGRectZero : UncoveredRect(view_, *root);
        if (!host || hidden || uncovered.size.width <= 0 || uncovered.size.height <= 0) {
            widget_->hide();
            return;
        }
        if (widget_->parentWidget() != host) widget_->setParent(host);
        CGRect inWindow = root->convertRect_toView(uncovered, nullptr);
        CGRect onScreen = window->convertRect_toView(inWindow, nullptr);
        const QRect shown = UIKitHost_WidgetRectForScreenRect(screen.get(), onScreen);
        if (widget_->geometry() != shown) widget_->setGeometry(shown);
        if (!widget_->isVisible()) widget_->show();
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

// The engine's sandbox cannot run in a process of the root user, and the engine ends the
// process rather than start without it: as root (and only then) it is switched off,
// which the engine reads as it starts.
void DecideSandbox() {
    if (geteuid() != 0) return;
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    std::fprintf(stderr, "web: the process runs as root: the browser engine starts without its sandbox\n");
}

// URL loading's fixed addresses of host names, as the engine's host-resolver rules, on
// the engine's command line (its flags come from the environment as it starts).
void ResolveAsURLLoadingDoes() {
    const std::string rules = WebEngineTrust_HostResolverRules(NSURLLoading_ResolveEntries());
    if (rules.empty()) return;
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.isEmpty()) flags += ' ';
    flags += "--host-resolver-rules=\"" + QByteArray::fromStdString(rules) + '"';
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

// As the host goes: before its windows (where the engine's widgets are) and the Qt
// application object (which takes the engine down with it).
void ReleaseEveryPage() {
    const std::set<EngineBackend*> live = LiveBackends();
    for (EngineBackend* b : live) b->release();
}

// The engine starts with its first page, once the Qt application exists (the program
// may make it after installing the engine): its settings go first, then the profile
// is made and gets the handler of the app's schemes.
void StartEngineOnce() {
    static bool started = false;
    if (started) return;
    started = true;
    DecideSandbox();
    ResolveAsURLLoadingDoes();
    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    auto* handler = new RefusingSchemeHandler();
    handler->setParent(profile);
    for (const char* name : kAppSchemes) profile->installUrlSchemeHandler(name, handler);
    UIKitHost_AtTeardown(ReleaseEveryPage);
    UIKitHost_AfterEachDraw([] {
        for (EngineBackend* b : LiveBackends()) b->placementChanged();
    });
}

}  // namespace

void UIWebViewEngine_Install() {
    UIKitHost_WindowsHoldOpenGLWidgets();
    UIWebView_SetBackendFactory([](UIWebView& view) {
        StartEngineOnce();
        return std::make_unique<EngineBackend>(view);
    });
}
