// The browser-engine backend of the web view: each view's page comes from the engine
// module (engine_module.h), loaded with the engine's shared OpenGL context when the first
// web view is about to be made.
#include <dlfcn.h>
#include <unistd.h>

#include <QOpenGLContext>
#include <QRect>
#include <QWidget>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "engine_module.h"
#include "engine_trust.h"
#include "net/NSURLConnection.h"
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

    // Follows the view: in the window that shows the view's screen, over the view's
    // frame, shown while the view is in a window and neither it nor a view it lies in is
    // hidden. Placed again after each draw of the screen, since the view also moves or
    // leaves with the views it lies in (a page that slides away).
    void place() {
        if (!page_) return;
        auto window = view_.window();
        auto screen = window ? window->screen() : nullptr;
        QWidget* host = screen ? UIKitHost_WidgetForScreen(screen.get()) : nullptr;
        bool hidden = view_.isHidden();
        for (auto up = view_.superview(); up && !hidden; up = up->superview()) hidden = up->isHidden();
        if (!host || hidden) {
            page_->place(nullptr, QRect());
            return;
        }
        CGRect inWindow = view_.convertRect_toView(view_.bounds(), nullptr);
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
