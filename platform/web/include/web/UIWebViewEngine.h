// The browser-engine backend of the web view (built with ZQE_WEBENGINE): a browser widget
// placed as a native child of the host's screen window over the view's frame. The view's
// navigation policy decides each navigation; "apiready" is registered as a scheme of
// its own so the engine hands such navigations to the policy instead of treating them
// as addresses of other programs.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_WEB_UIWEBVIEWENGINE_H
#define ZQE_PLATFORM_WEB_UIWEBVIEWENGINE_H

// Registers the app's own schemes with the engine. Call once before the Qt application
// object is made (the engine reads them at start).
void UIWebViewEngine_RegisterSchemes();
// From now on new web views use the engine. May be called before the Qt application
// object is made (the engine's profile is first used with the first web view).
void UIWebViewEngine_Install();

#endif
