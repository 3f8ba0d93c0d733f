// The sign-in screen's web pages: the forgotten-password and the how-to-sign-up page.
#include "account/QXForgetPasswordViewController.h"
#include "account/QXSignInViewController.h"
#include "foundation/NSBundle.h"

// The bundle's own host entry wins and an empty one falls back to the built-in name. The result is
// a bare host, to which the caller adds the scheme and the path.
std::string QXSignInViewController::howToSignUpHost() {
    const std::string host = NSBundle::mainBundle().objectForInfoDictionaryKey("QXMakerWebSiteHost").stringValue();
    return host.empty() ? std::string("www.norvel.com") : host;
}

// `titleKey` is looked up in the SignIn table. Title and URL are set before the page is presented.
void QXSignInViewController::openWebPage(const char* titleKey, const std::optional<std::string>& url) {
    auto page = QXForgetPasswordViewController::initWithNibName_bundle(QXForgetPasswordViewController::kNibName, nullptr);
    forgetPasswordPage_ = page;
    page->setTitleText(NSLocalizedStringFromTable(titleKey, "SignIn", ""));
    auto nav = std::make_shared<UINavigationController>(page);
    page->setOnlineURL(url ? NSURL::URLWithString(*url) : std::nullopt);
    presentViewController_animated_completion(nav, true, nullptr);
}
