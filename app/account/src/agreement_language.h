// The service agreement's links by the user's first preferred language: the two phrases
// of the agreement text that become links, and the query of the two web pages. Shared
// by the two agreement alerts (each keeps its own link-font sizes).
//
// Thread safety: any thread (the preferred languages are read each call).
#ifndef ZQE_APP_ACCOUNT_AGREEMENT_LANGUAGE_H
#define ZQE_APP_ACCOUNT_AGREEMENT_LANGUAGE_H

#include <string>

#include "uikit/UIAttributedLabel.h"

struct QXAgreementLanguageRow {
    const char* language;  // null: the row of every other language
    const char* query;
    const char* terms;
    const char* privacy;
};

// The user's first preferred language (empty when there is none).
std::string QXAgreementFirstLanguage();
// The row of `language`, compared whole and case-sensitively; the last row when none.
const QXAgreementLanguageRow& QXAgreementRowForLanguage(const std::string& language);
// The https base of the service's public web site, without a trailing slash.
std::string QXAgreementWebBase();
// The terms-of-service and privacy-policy page addresses of the user's language.
std::string QXAgreementTermsLink();
std::string QXAgreementPrivacyLink();
// The agreement text (STRING_AGREEMENT_MSG of "SignIn") as white text in `font`, with a
// link over the first exact occurrence of each phrase of the user's language; a phrase
// that does not occur gets none.
void QXAgreementFillLinkLabel(UIAttributedLabel& label, const UIFontPtr& font);
// Opens the page of a tapped agreement link in the browser; any other address does nothing.
void QXAgreementOpenLink(const std::string& url);

#endif
