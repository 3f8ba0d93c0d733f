// The seam between the web view's engine backend, linked into the program, and the
// browser engine module, a shared library of its own that the program loads only when
// its first web view is about to be made (loading the engine's libraries and starting
// the engine costs the program's start a good part of a second).
//
// The module holds every call into the engine and nothing of the program's: it reaches
// the program only through these interfaces (virtual calls, no symbol of the program),
// and the program reaches it through the one entry point it looks up.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_WEB_ENGINE_MODULE_H
#define ZQE_PLATFORM_WEB_ENGINE_MODULE_H

#include <memory>
#include <string>
#include <vector>

#include <QRect>

class QWidget;

// What a page tells the view that shows it (the program's side).
class EnginePageEvents {
public:
    virtual ~EnginePageEvents() = default;
    // A navigation the page or the app starts; true lets it load. `type` is a
    // UIWebViewNavigationType.
    virtual bool navigationRequested(const std::string& url, int type, bool mainFrame) = 0;
    virtual void loadStarted() = 0;
    virtual void loadFinished(bool ok) = 0;
    // A server certificate the engine does not trust by itself (`derChain` as the server
    // sent it, `host` the page's host): true accepts it.
    virtual bool trustCertificate(const std::vector<std::string>& derChain, const std::string& host,
                                  std::string* why) = 0;
};

// One page of the engine in a window of its own (the module's side).
class EnginePage {
public:
    enum Action { kStop, kReload, kBack, kForward };
    virtual ~EnginePage() = default;
    virtual void load(const std::string& url) = 0;
    virtual void loadHTML(const std::string& html, const std::string& baseURL) = 0;
    // Runs the script; its answer is not waited for.
    virtual void runJavaScript(const std::string& script) = 0;
    virtual void act(Action action) = 0;
    virtual bool canGoBack() const = 0;
    virtual bool canGoForward() const = 0;
    virtual std::string currentURL() const = 0;
    // Shows the page over `rect` (pixels of `host`) in a window of its own inside
    // `host`'s window; a null `host` hides it. The page's window composes its picture
    // with OpenGL on its own, so the host's window stays as it was made (a window the
    // first page came into would otherwise be made anew).
    virtual void place(QWidget* host, const QRect& rect) = 0;
    // Whether the page's window is shown, and over what (pixels of its host), for tests.
    virtual bool placed(QRect* rect) const = 0;
};

class EngineModule {
public:
    virtual ~EngineModule() = default;
    virtual std::unique_ptr<EnginePage> makePage(EnginePageEvents& events) = 0;
};

// What the engine is to start with; read once, by the entry point.
struct EngineSettings {
    // The program's own schemes, which the engine hands to the pages' navigation policy
    // ("apiready").
    std::vector<std::string> appSchemes;
    // The engine's host-resolver rules (WebEngineTrust_HostResolverRules); empty: none.
    std::string hostResolverRules;
    // The engine's sandbox is switched off (a process of the root user, where it cannot
    // run).
    bool noSandbox = false;
};

// The module's entry point, looked up by this name: starts the engine (once) and hands
// out the module; null when the engine cannot start.
extern "C" EngineModule* ZqeWebEngine_Start(const EngineSettings* settings);
constexpr const char* kZqeWebEngineStartSymbol = "ZqeWebEngine_Start";

#endif
