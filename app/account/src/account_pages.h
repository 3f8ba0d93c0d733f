// Helpers the account pages of this folder share: device classes, the background
// pattern, the string tables, the service and language the pages are shown for, the
// sign-in codes of a service not reached, the first-run page's layout name, placing an
// outlet, ending all editing in a view tree and keeping a full-screen page's top bar
// clear of the status bar.
#ifndef ZQE_APP_ACCOUNT_SRC_ACCOUNT_PAGES_H
#define ZQE_APP_ACCOUNT_SRC_ACCOUNT_PAGES_H

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "account/QXAccountLinks.h"
#include "base/QXPAppStatus.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSBundle.h"
#include "foundation/NSLocale.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "uikit/UIKit.h"

namespace qx_account_pages {

inline bool IsFourInchScreen() { return UIScreen::mainScreen()->bounds().size.height == 568; }
inline UIColorPtr BackgroundPattern() {
    UIImagePtr image = UIImage::imageNamed(IsFourInchScreen() ? "bg_568h" : "bg_Portrait");
    return image ? UIColor::colorWithPatternImage(image) : UIColor::blackColor();
}
inline std::string SignInText(const std::string& key) { return NSLocalizedStringFromTable(key, "SignIn", ""); }
inline std::string UpdateText(const std::string& key) { return NSLocalizedStringFromTable(key, "SoftwareUpdate", ""); }
// A grey of n/255 in red, green and blue, opaque.
inline UIColorPtr Grey(int n) { return UIColor::colorWithRed_green_blue_alpha(n / 255.0, n / 255.0, n / 255.0, 1.0); }
inline int StatusBarOrientation() { return UIApplication::sharedApplication().statusBarOrientation(); }

// Whether the signed-in service is the partner's (every service of the cloud).
inline bool IsPartnerService() {
    auto manager = QXAccountLinks::cloudManager();
    return manager && manager->serviceType() == QXServiceTypeAll;
}
// The first preferred language, compared whole; empty when there is none.
inline std::string FirstLanguage() {
    const std::vector<std::string> languages = NSLocale::preferredLanguages();
    return languages.empty() ? std::string() : languages.front();
}

// Whether a sign-in's code says the service was not reached: unreachable or timed out,
// and the codes the transport passes on as they are when the connection is refused, the
// host cannot be resolved or reached, the network is down, or the connection is aborted
// or reset, and an answer cut off before its end (for the user the network failed midway,
// as with a time-out). Every account screen shows the unreachable message for these; an
// answer that came whole but malformed or too long is not among them.
inline bool IsServiceUnreachable(int code) {
    switch (code) {
        case -9601:  // service unreachable
        case -9096:  // timed out
        case -9039:  // connection refused
        case -9032:  // host not found, network or host unreachable
        case -9033:  // network down
        case -9031:  // connection aborted
        case -9034:  // connection reset by the network
        case -9612:  // the answer cut off before its announced end: the connection failed
            return true;
        default:
            return false;
    }
}

// The layout the first-run page registers and the sign-in screen loads it with.
inline constexpr const char* kFirstRunNib = "QXFirstRunViewController";

// Sets the frame of an outlet that is still there.
inline void SetFrame(const std::weak_ptr<UIView>& weak, CGRect frame) {
    if (auto v = weak.lock()) v->setFrame(frame);
}

// From system version 7 a page presented over the whole screen, phone or tablet, upright
// or turned, reaches under the status bar: its views (laid out from the screen's top
// edge, the tablet's from fixed tables) move down by the bar's height, and those that
// stretch to the foot give that height up, so the page's top bar and title stand below
// the clock. A page calls it once its layout for the orientation is made.
inline void PlaceBelowStatusBar(const UIViewPtr& view) {
    if (!view || !QXPIsOSVersionAtLeast7()) return;
    const UIApplication& app = UIApplication::sharedApplication();
    if (app.isStatusBarHidden()) return;
    const CGRect bar = app.statusBarFrame();
    const CGFloat height = std::min(bar.size.width, bar.size.height);
    for (const UIViewPtr& v : view->subviews()) {
        CGRect f = CGRectOffset(v->frame(), 0, height);
        if (v->autoresizingMask() & UIViewAutoresizingFlexibleHeight) f.size.height -= height;
        v->setFrame(f);
    }
}

// Ends the editing of every field under `view` (the keyboard goes away).
inline void EndEditing(const UIViewPtr& view) {
    if (!view) return;
    if (view->isFirstResponder()) view->resignFirstResponder();
    for (const auto& sub : view->subviews()) EndEditing(sub);
}

// The length of `text` in UTF-16 code units, as the platform's strings count.
inline size_t Utf16Length(const std::string& text) { return NSString::toUTF16(text).size(); }
// The length of `text` after `replacement` takes the place of `range` (UTF-16 units).
inline size_t LengthAfterEdit(const std::string& text, NSRange range, const std::string& replacement) {
    const size_t now = Utf16Length(text);
    const size_t replaced = range.length > now ? now : range.length;
    return now - replaced + Utf16Length(replacement);
}

}  // namespace qx_account_pages

#endif
