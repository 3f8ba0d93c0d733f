// The browser engine module: Qt WebEngine pages, each in a window of its own inside the
// host's window. Loaded by the web view's engine backend (webengine_backend.cc) when the
// first web view is about to be made; see engine_module.h.
#include "engine_module.h"

#include <QPointer>
#include <QSslCertificate>
#include <QUrl>
#include <QWebEngineCertificateError>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

int navigationType(QWebEnginePage::NavigationType t) {
    // The web view's numbering (UIWebViewNavigationType).
    switch (t) {
        case QWebEnginePage::NavigationTypeLinkClicked:
            return 0;
        case QWebEnginePage::NavigationTypeFormSubmitted:
            return 1;
        case QWebEnginePage::NavigationTypeBackForward:
            return 2;
        case QWebEnginePage::NavigationTypeReload:
            return 3;
        default:
            return 5;
    }
}

class Page : public QWebEnginePage {
public:
    explicit Page(EnginePageEvents& events) : events_(events) {
        connect(this, &QWebEnginePage::certificateError, this, [this](const QWebEngineCertificateError& reported) {
            QWebEngineCertificateError error = reported;
            std::vector<std::string> chain;
            for (const QSslCertificate& c : error.certificateChain()) {
                const QByteArray der = c.toDer();
                chain.emplace_back(der.constData(), static_cast<size_t>(der.size()));
            }
            const std::string host = error.url().host().toStdString();
            std::string why;
            if (error.isOverridable() && events_.trustCertificate(chain, host, &why)) {
                error.acceptCertificate();
                return;
            }
            std::fprintf(stderr, "web: refused the certificate of %s: %s (%s)\n", host.c_str(),
                         error.description().toStdString().c_str(), why.empty() ? "not overridable" : why.c_str());
            error.rejectCertificate();
        });
    }
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
        const bool ok =
            events_.navigationRequested(url.toString(QUrl::FullyEncoded).toStdString(), navigationType(type), isMainFrame);
        if (!ok && isMainFrame) refused = true;
        return ok;
    }
    // The engine reports a refused main-frame navigation as a load that started and
    // failed; the view's delegate hears nothing of it, as the policy's NO means.
    bool refused = false;

private:
    EnginePageEvents& events_;
};

// A page and the window it shows in: a window of its own, put inside the host's window,
// so that its OpenGL composition stays its own.
class WindowedPage : public EnginePage {
public:
    explicit WindowedPage(EnginePageEvents& events)
        : events_(events), page_(std::make_unique<Page>(events)), window_(new QWidget(nullptr, Qt::FramelessWindowHint)) {
        window_->setAttribute(Qt::WA_ShowWithoutActivating);
        window_->setWindowTitle("web page");
        view_ = new QWebEngineView(window_);
        view_->setPage(page_.get());
        // A page of the app's own files may show pages of servers in its frames, as the
        // platform's web view lets it (the welcome page's player page embeds the video
        // service's player); the engine's default keeps them out.
        page_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
        QObject::connect(page_.get(), &QWebEnginePage::loadStarted, page_.get(), [this] {
            if (!page_->refused) events_.loadStarted();
        });
        QObject::connect(page_.get(), &QWebEnginePage::loadFinished, page_.get(), [this](bool ok) {
            const bool refused = page_->refused;
            page_->refused = false;
            if (refused && !ok) return;
            events_.loadFinished(ok);
        });
    }
    // The window goes first (its view holds the page), then the page.
    ~WindowedPage() override {
        delete window_.data();
        page_.reset();
    }

    void load(const std::string& url) override { page_->load(QUrl(QString::fromStdString(url))); }
    void loadHTML(const std::string& html, const std::string& baseURL) override {
        page_->setHtml(QString::fromStdString(html), QUrl(QString::fromStdString(baseURL)));
    }
    void runJavaScript(const std::string& script) override { page_->runJavaScript(QString::fromStdString(script)); }
    void act(Action action) override {
        static constexpr QWebEnginePage::WebAction kActions[] = {QWebEnginePage::Stop, QWebEnginePage::Reload,
                                                                 QWebEnginePage::Back, QWebEnginePage::Forward};
        page_->triggerAction(kActions[action]);
    }
    bool canGoBack() const override { return page_->history()->canGoBack(); }
    bool canGoForward() const override { return page_->history()->canGoForward(); }
    std::string currentURL() const override { return page_->url().toString().toStdString(); }

    void place(QWidget* host, const QRect& rect) override {
        if (!window_) return;
        QWindow* parent = host ? host->windowHandle() : nullptr;
        if (!parent) {
            window_->hide();
            return;
        }
        if (!window_->windowHandle() || window_->windowHandle()->parent() != parent) {
            window_->winId();  // its window exists before it is put inside the host's
            window_->windowHandle()->setParent(parent);
        }
        if (window_->geometry() != rect) {
            window_->setGeometry(rect);
            view_->setGeometry(0, 0, rect.width(), rect.height());
        }
        if (!window_->isVisible()) window_->show();
    }
    bool placed(QRect* rect) const override {
        if (!window_ || !window_->isVisible()) return false;
        if (rect) *rect = window_->geometry();
        return true;
    }

private:
    EnginePageEvents& events_;
    std::unique_ptr<Page> page_;
    QPointer<QWidget> window_;
    QWebEngineView* view_ = nullptr;  // owned by window_
};

// The engine only hands a navigation of a scheme to the page's policy when someone
// serves that scheme. The policy refuses every one of them, so this handler only ever
// sees requests that are no navigations (an image with such an address): refused too.
class RefusingSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    void requestStarted(QWebEngineUrlRequestJob* job) override { job->fail(QWebEngineUrlRequestJob::RequestDenied); }
};

class Module : public EngineModule {
public:
    std::unique_ptr<EnginePage> makePage(EnginePageEvents& events) override {
        return std::make_unique<WindowedPage>(events);
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) EngineModule* ZqeWebEngine_Start(const EngineSettings* settings) {
    static Module* module = nullptr;
    if (module) return module;
    // The engine reads these as it starts, with its first profile below: the app's own
    // schemes, its command line (the host-resolver rules) and the sandbox switch.
    for (const std::string& name : settings->appSchemes) {
        const QByteArray n = QByteArray::fromStdString(name);
        if (QWebEngineUrlScheme::schemeByName(n).name() == n) continue;
        QWebEngineUrlScheme scheme(n);
        scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
        QWebEngineUrlScheme::registerScheme(scheme);
    }
    if (settings->noSandbox) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (!settings->hostResolverRules.empty()) {
        QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        if (!flags.isEmpty()) flags += ' ';
        flags += "--host-resolver-rules=\"" + QByteArray::fromStdString(settings->hostResolverRules) + '"';
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    }
    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    auto* handler = new RefusingSchemeHandler();
    handler->setParent(profile);
    for (const std::string& name : settings->appSchemes)
        profile->installUrlSchemeHandler(QByteArray::fromStdString(name), handler);
    module = new Module;
    return module;
}
