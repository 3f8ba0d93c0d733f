/*
 * An alert that asks the user to agree to the service terms, with tappable links in an attributed
 * label laid over a standard alert view. Creation goes through init, which builds the contents
 * once a shared pointer owns the object. Layout then holds the height fixed whenever a frame is
 * set or the alert is shown, and link taps go to the shared agreement helpers.
 */
#include "account/QXAgreementAlertView.h"

#include <algorithm>
#include <iterator>

#include "agreement_language.h"
#include "foundation/NSBundle.h"
#include "uikit/UIFont.h"

QXAgreementAlertView::QXAgreementAlertView(CGRect frame) : UIAlertView(frame) {}

std::shared_ptr<QXAgreementAlertView> QXAgreementAlertView::init() {
    // build calls shared_from_this, which needs an owning shared_ptr, so this work can't move into
    // the constructor.
    auto alert = std::make_shared<QXAgreementAlertView>();
    alert->build();
    return alert;
}

CGFloat QXAgreementAlertView::linkFontSize() {
    static const char* const k14[] = {"ja", "fr", "da", "de", "el", "es", "fi", "it",
                                      "nl", "tr", "ar", "sv", "hu", "pl", "pt-PT", "pt"};
    const std::string language = QXAgreementFirstLanguage();
    // Matches whole codes only: "pt-PT" needs its own entry beside "pt", and a code such as
    // "pt-BR" falls through to 16.
    auto is = [&](const char* l) { return language == l; };
    if (std::any_of(std::begin(k14), std::end(k14), is)) return 14;
    if (language == "cs" || language == "ru") return 13;
    return 16;
}

void QXAgreementAlertView::build() {
    // Spans x 30 to 270 and y 50 to 260 in the alert's coordinates.
    linkLabel_ = std::make_shared<UIAttributedLabel>(CGRectMake(30, 50, 240, 210));
    linkLabel_->setDelegate(std::dynamic_pointer_cast<UIAttributedLabelDelegate>(shared_from_this()));
    QXAgreementFillLinkLabel(*linkLabel_, UIFont::boldSystemFontOfSize(linkFontSize()));
    setTitle(NSLocalizedString("NorvelCloud", ""));
    setMessage(NSLocalizedString("", ""));
    // Order matters: disagree is added first, so agree is button 1, the index the sign-up form
    // takes as consent.
    addButtonWithTitle(NSLocalizedStringFromTable("STRING_DISAGREE", "SignIn", ""));
    addButtonWithTitle(NSLocalizedStringFromTable("STRING_AGREE", "SignIn", ""));
    addSubview(linkLabel_);
}

void QXAgreementAlertView::setFrame(CGRect frame) {
    // The caller's height is discarded; origin and width are kept.
    frame.size.height = kHeight;
    UIAlertView::setFrame(frame);
    for (const auto& view : subviews()) {
        // Only buttons move, and only vertically; the link label stays put.
        if (!std::dynamic_pointer_cast<UIButton>(view)) continue;
        CGRect f = view->frame();
        f.origin.y = kButtonY;
        view->setFrame(f);
    }
}

void QXAgreementAlertView::show() {
    UIAlertView::show();
    // Applied after the base class has shown the alert, so this height has the last word.
    CGRect b = bounds();
    b.size.height = kHeight;
    setBounds(b);
}

void QXAgreementAlertView::attributedLabel_didSelectLinkWithURL(UIAttributedLabel* label, const std::string& url) {
    (void)label;
    QXAgreementOpenLink(url);
}

std::string QXAgreementAlertView::getTermOfServiceString() {
    return QXAgreementRowForLanguage(QXAgreementFirstLanguage()).terms;
}
std::string QXAgreementAlertView::getPrivacyPolicyString() {
    return QXAgreementRowForLanguage(QXAgreementFirstLanguage()).privacy;
}
std::string QXAgreementAlertView::getTermOfServiceLink() {
    return QXAgreementTermsLink();
}
std::string QXAgreementAlertView::getPrivacyPolicyLink() {
    return QXAgreementPrivacyLink();
}
