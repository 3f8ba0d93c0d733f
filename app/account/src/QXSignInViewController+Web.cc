// The sign-in screen's web pages: the forgotten-password and the how-to-sign-up page.
#include "account/QXSignInViewController.h"
#include "foundation/NSBundle.h"

std::string QXSignInViewController::howToSignUpHost() {
    const std::string host = NSBundle::mainBundle().objectForInfoDictionaryKey("QXMakerWebSiteHost").stringValue();
    return host.empty() ? std::string("www.norvel.com") : host;
}

void QXSignInViewController::openWebPage(const char* titleKey, const std::optional<std::string>& url) {
    (void)titleKey;
    (void)url;
}
