/*
 * Turns the user's first preferred language into the two links of the service agreement. One table
 * row per language holds both the phrases to look for in the localized text and the query for the
 * web pages, so wording and page are chosen together. Filling a label puts an internal action
 * value, not a web address, on each phrase found; a tap hands that value back to be turned into a
 * page address and opened. Nothing is cached between the two steps: the language is read again at
 * the tap.
 */
#include "agreement_language.h"

#include <iterator>

#include "account/QXAgreementSheetAlertView.h"
#include "foundation/NSBundle.h"
#include "foundation/NSLocale.h"
#include "uikit/UIApplication.h"

namespace {

// The row with the null language has to stay last, because the lookup falls back to the last
// element. Each query brings its own "?", as the links are made by plain joining. The phrases must
// match the translated agreement text character for character, so a change in a translation needs
// the same change here.
constexpr QXAgreementLanguageRow kRows[] = {
    {"zh-Hant", "?userCountry=tw&userLanguage=zh", "服務條款", "隱私權政策"},
    {"zh-Hans", "?userCountry=CN&userLanguage=zh", "服务", "隐私政策"},
    {"ja", "?userCountry=JA&userLanguage=ja", "ご利用条件", "プライバシー ポリシー"},
    {"fr", "?userCountry=FR&userLanguage=fr", "Termes de service", "Politique de confidentialité"},
    {"cs", "?userCountry=CZ&userLanguage=cs", "podmínky služby", "Zásady ochrany osobních údajů"},
    {"da", "?userCountry=DA&userLanguage=da", "Servicebetingelser", "Politik om beskyttelse"},
    {"de", "?userCountry=DE&userLanguage=de", "Den Benutzungsbestimmungen", "Datenschutzbestimmungen für"},
    {"el", "?userCountry=EL&userLanguage=el", "Με τους Όρους χρήσης", "την Πολιτική απορρήτου του"},
    {"es", "?userCountry=ES&userLanguage=es", "Los Términos de servicio", "Política de privacidad"},
    {"fi", "?userCountry=FI&userLanguage=fi", "Yksityisyyskäytännön", "Palveluehdot"},
    {"hu", "?userCountry=HU&userLanguage=hu", "Szolgáltatási feltételeit", "Adatvédelmi nyilatkozatát"},
    {"it", "?userCountry=IT&userLanguage=it", "I Termini del Servizio", "Politica sulla privacy"},
    {"ko", "?userCountry=KO&userLanguage=ko", "의 서비스 약관 및 개", "인 보호 정책에"},
    {"nb", "?userCountry=NO&userLanguage=no", "tjenestevilkår", "personvernpolicy"},
    {"nl", "?userCountry=NL&userLanguage=nl", "Gebruiksvoorwaarden", "Privacybeleid"},
    // The Polish privacy phrase keeps its trailing blank: it matches only where the
    // translation has one after it.
    {"pl", "?userCountry=PL&userLanguage=pl", "Zasady korzystania z usług", "Politykę prywatności "},
    {"pt", "?userCountry=PT&userLanguage=pt", "Os Termos de Serviço", "Política de Privacidade"},
    {"pt-PT", "?userCountry=US&userLanguage=en", "Os Termos de Serviço", "Política de Privacidade"},
    {"ru", "?userCountry=RU&userLanguage=ru", "Условиями обслуживания", "Политикой конфиденциальности"},
    {"sv", "?userCountry=SV&userLanguage=sv", "Användarvillkor", "Integritetspolicy"},
    {"th", "?userCountry=TH&userLanguage=th", "ยอมรับในข้อตกลงแ", "และนโยบายความเป็นส่วนตัวของ"},
    {"tr", "?userCountry=TR&userLanguage=tr", "Hizmet Kuralları'nı", "Gizlilik Politikası'nı"},
    {"ar", "?userCountry=EG&userLanguage=ar", "على شروط الخدمة", "وسياسة الخصوصية لدى"},
    {nullptr, "?userCountry=US&userLanguage=en", "Terms of Service", "Privacy Policy"},
};

// The public web site of the service; the same host as the default infrastructure base.
constexpr const char* kWebBase = "https://www.tobrin.com";

}  // namespace

std::string QXAgreementFirstLanguage() {
    const auto languages = NSLocale::preferredLanguages();
    return languages.empty() ? std::string() : languages.front();
}

// The reference points into the static table, so it stays valid for the whole run. With whole
// comparison "fr" finds the French row, while "fr-CA" or an empty string ends at the last row with
// the English phrases.
const QXAgreementLanguageRow& QXAgreementRowForLanguage(const std::string& language) {
    for (const auto& row : kRows)
        if (row.language && language == row.language) return row;
    return kRows[std::size(kRows) - 1];
}

std::string QXAgreementWebBase() {
    return kWebBase;
}

std::string QXAgreementTermsLink() {
    return QXAgreementWebBase() + "/ops/showEula" + QXAgreementRowForLanguage(QXAgreementFirstLanguage()).query;
}

std::string QXAgreementPrivacyLink() {
    return QXAgreementWebBase() + "/ops/showPrivacy" + QXAgreementRowForLanguage(QXAgreementFirstLanguage()).query;
}

void QXAgreementFillLinkLabel(UIAttributedLabel& label, const UIFontPtr& font) {
    NSAttributedString text;
    text.string = NSLocalizedStringFromTable("STRING_AGREEMENT_MSG", "SignIn", "");
    // One run from 0 over the full length styles the whole text; the string must be set before its
    // length is taken.
    text.runs.push_back(NSTextRun{0, text.length(), font, UIColor::whiteColor(), nullptr});
    label.setBackgroundColor(UIColor::clearColor());
    label.setNumberOfLines(12);
    label.setFont(font);
    label.setTextColor(UIColor::whiteColor());
    label.setAttributedText(text);
    // Ranges added by an earlier fill belong to the earlier text, so they go before the new ones
    // are added.
    label.removeAllLinks();
    const auto& row = QXAgreementRowForLanguage(QXAgreementFirstLanguage());
    // The text comes from the string table and the phrase from the language row, two separate
    // lookups; where they disagree the search gives NSNotFound, which must not reach the label as
    // a range.
    const NSRange terms = NSString::rangeOfString(text.string, row.terms);
    if (terms.location != NSNotFound) label.addLinkToURL_withRange(QXAgreementTermsLinkAction, terms);
    const NSRange privacy = NSString::rangeOfString(text.string, row.privacy);
    if (privacy.location != NSNotFound) label.addLinkToURL_withRange(QXAgreementPrivacyLinkAction, privacy);
}

void QXAgreementOpenLink(const std::string& url) {
    if (url == QXAgreementTermsLinkAction)
        UIApplication::sharedApplication().openURL(QXAgreementTermsLink());
    else if (url == QXAgreementPrivacyLinkAction)
        UIApplication::sharedApplication().openURL(QXAgreementPrivacyLink());
}
