// The browser-engine backend of the web view: each view's page comes from the engine
// module (engine_module.h), loaded with the engine's shared OpenGL context when the first
// web view is about to be made.
#include <dlfcn.h>
#include <unistd.h>

#include <QOpenGLContext>
#include <QRect>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "engine_module.h"
#include "engine_trust.h"
#include "net/NSURLConnection.h"
#include "uikit/UIApplication.h"
#include "uikit/UIViewController.h"
#include "uikit/UIWindow.h"
#include "uikit_host/UIKitHostQt.h"
#include "web/UIWebView.h"
#include "web/UIWebViewEngine.h"

// Qt's own setter of the context every OpenGL context of the process shares with (the
// one Qt::AA_ShareOpenGLContexts makes as the application object is made, at a cost
// every start would pay). Exported by Qt GUI; not in its public headers.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace {

const char* const kAppSchemes[] = {"apiready"};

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

class EngineBackend : public UIWebViewBackend, private EnginePageEvents {
public:
    EngineBackend(UIWebView& view, EngineModule& module) : view_(view), page_(module.makePage(*this)) {
        LiveBackends().insert(this);
    }

    ~EngineBackend() override {
        *alive_ = false;
        release();
    }

    // Afterwards the view shows nothing and loads nothing: the application is going.
    void release() {
        LiveBackends().erase(this);
        page_.reset();
    }

    void load(const std::string& url) override {
        if (page_) page_->load(url);
    }
    void loadHTML(const std::string& html, const std::string& baseURL) override {
        if (page_) page_->loadHTML(html, baseURL);
    }
    // The app never reads the answer, so the asynchronous run is enough.
    void evaluateJavaScript(const std::string& script) override {
        if (page_) page_->runJavaScript(script);
    }
    void stop() override { act(EnginePage::kStop); }
    void reload() override { act(EnginePage::kReload); }
    void goBack() override { act(EnginePage::kBack); }
    void goForward() override { act(EnginePage::kForward); }
    bool canGoBack() const override { return page_ && page_->canGoBack(); }
    bool canGoForward() const override { return page_ && page_->canGoForward(); }
    std::string currentURL() const override { return page_ ? page_->currentURL() : std::string(); }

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
    void act(EnginePage::Action action) {
        if (page_) page_->act(action);
    }

    // Follows the view: a child of the window that shows the view's screen, over the part
    // of the view's frame that no bar lies over (UncoveredRect), visible while the view
    // is in a window, neither it nor a view it lies in is hidden and some of it is
    // uncovered. Placed again after each draw of the screen, since the view also moves
    // or leaves with the views it lies in (a page that slides away), and the bars change
    // with a turn.
    void place() {
        if (!page_) return;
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
            page_->place(nullptr, QRect());
            return;
        }
        CGRect inWindow = root->convertRect_toView(uncovered, nullptr);
        CGRect onScreen = window->convertRect_toView(inWindow, nullptr);
        page_->place(host, UIKitHost_WidgetRectForScreenRect(screen.get(), onScreen));
    }

    // The page's reports.
    bool navigationRequested(const std::string& url, int type, bool mainFrame) override {
        return view_.onNavigationRequested(url, static_cast<UIWebViewNavigationType>(type), mainFrame);
    }
    void loadStarted() override { view_.onLoadStarted(); }
    void loadFinished(bool ok) override {
        if (ok)
            view_.onLoadFinished();
        else
            view_.onLoadFailed(NSError::errorWithDomain_code("NSURLErrorDomain", -1, "The page could not be loaded"));
    }
    // A server certificate the engine does not trust by itself is accepted only when its
    // chain leads to the CA that the app's own requests trust (URL loading's CA file) and
    // names the page's host: the pages of a private cloud load as its requests do, and
    // any other untrusted certificate is refused as before.
    bool trustCertificate(const std::vector<std::string>& derChain, const std::string& host,
                          std::string* why) override {
        return WebEngineTrust_ChainVerifies(derChain, NSURLLoading_CAInfo(), host, why);
    }

    UIWebView& view_;
    std::unique_ptr<EnginePage> page_;
    bool placePending_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// As the host goes: before its windows (where the pages' windows are) and the Qt
// application object (which takes the engine down with it).
void ReleaseEveryPage() {
    const std::set<EngineBackend*> live = LiveBackends();
    for (EngineBackend* b : live) b->release();
}

// The engine's sandbox cannot run in a process of the root user, and the engine ends the
// process rather than start without it: as root (and only then) it is switched off.
bool DecideSandbox() {
    if (geteuid() != 0) return false;
    std::fprintf(stderr, "web: the process runs as root: the browser engine starts without its sandbox\n");
    return true;
}

EngineModule* g_module = nullptr;
bool g_tried = false;

// Loads the engine once, as its first page is about to be made: the shared OpenGL
// context its pages draw with first (the engine requires it before any page, and takes
// the one the process has), then the module, which starts the engine with URL loading's
// settings as they stand now. Null (said on standard error) when it cannot be loaded.
EngineModule* LoadEngine() {
    if (g_tried) return g_module;
    g_tried = true;
    if (!QOpenGLContext::globalShareContext()) {
        auto* share = new QOpenGLContext;  // the process's, as Qt's own would be
        if (!share->create()) std::fprintf(stderr, "web: no OpenGL context for the browser engine's pages\n");
        qt_gl_set_global_share_context(share);
    }
    void* module = dlopen(ZQE_WEB_ENGINE_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "web: cannot load the browser engine (%s)\n", dlerror());
        return nullptr;
    }
    auto start = reinterpret_cast<EngineModule* (*)(const EngineSettings*)>(dlsym(module, kZqeWebEngineStartSymbol));
    if (!start) {
        std::fprintf(stderr, "web: the browser engine module has no %s\n", kZqeWebEngineStartSymbol);
        return nullptr;
    }
    EngineSettings settings;
    settings.appSchemes.assign(std::begin(kAppSchemes), std::end(kAppSchemes));
    settings.hostResolverRules = WebEngineTrust_HostResolverRules(NSURLLoading_ResolveEntries());
    settings.noSandbox = DecideSandbox();
    g_module = start(&settings);
    if (!g_module) {
        std::fprintf(stderr, "web: the browser engine did not start\n");
        return nullptr;
    }
    UIKitHost_AtTeardown(ReleaseEveryPage);
    UIKitHost_AfterEachDraw([] {
        for (EngineBackend* b : LiveBackends()) b->placementChanged();
    });
    return g_module;
}

}  // namespace

void UIWebViewEngine_Install() {
    UIWebView_SetBackendFactory([](UIWebView& view) -> std::unique_ptr<UIWebViewBackend> {
        EngineModule* module = LoadEngine();
        if (!module) return nullptr;  // the view records its requests instead
        return std::make_unique<EngineBackend>(view, *module);
    });
}
