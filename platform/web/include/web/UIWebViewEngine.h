// The browser-engine backend of the web view (built with ZQE_WEBENGINE): each page in a
// window of its own inside the window of the host's screen, over the view's frame less
// the bars that lie over its top or bottom edge (navigation bars, toolbars, tab bars and
// the status bar): the page's window covers whatever it is placed over, so a page whose
// view runs under its navigation bar starts below the bar and leaves the bar's buttons to
// be seen and tapped, in each orientation. The view's navigation policy decides each
// navigation; "apiready" is registered as a scheme of its own so the engine hands such
// navigations to the policy instead of treating them
// as addresses of other programs.
//
// The engine is loaded only when the first web view is about to be made (a program that
// shows no page never loads it, and its start never waits for it): first the OpenGL
// context every page shares, then the engine's module (a library of its own, with the
// engine's), which starts the engine with URL loading's settings as they stand then
// (platform/net): host names resolve through its resolve list, and a server certificate
// the engine does not trust by itself is accepted only when its chain leads to a CA of
// URL loading's CA file and names the page's host (certificate checks stay on). A
// process of the root user runs the engine without its sandbox, which cannot run there
// (said once on standard error); every other process keeps it. Every engine page goes
// with the window host, before its windows and the Qt application object, even that of
// a web view kept until the process ends (the view then shows and loads nothing). When
// the engine cannot be loaded (said on standard error), views record what they are asked
// and show nothing.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_WEB_UIWEBVIEWENGINE_H
#define ZQE_PLATFORM_WEB_UIWEBVIEWENGINE_H

// From now on new web views use the engine. May be called before or after the Qt
// application object is made; call it after URL loading's settings are made.
void UIWebViewEngine_Install();

#endif
