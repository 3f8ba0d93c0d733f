// QXAgreementAlertView: the platform's alert asking a new user to accept the service
// agreement before an account is made. In place of the message a link label shows the
// agreement text in white; the terms-of-service and privacy-policy phrases of the user's
// language in it open the matching web page in the browser (the alert stays open). The
// buttons are disagree (index 0) and agree (1); the delegate hears the index.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_ACCOUNT_QXAGREEMENTALERTVIEW_H
#define ZQE_APP_ACCOUNT_QXAGREEMENTALERTVIEW_H

#include <memory>
#include <string>

#include "uikit/UIAlertView.h"
#include "uikit/UIAttributedLabel.h"

class QXAgreementAlertView : public UIAlertView, public UIAttributedLabelDelegate {
public:
    static constexpr CGFloat kHeight = 320, kButtonY = 261;

    // A complete alert: title, empty message, the two buttons and the link label. The
    // caller sets the delegate and the tag.
    static std::shared_ptr<QXAgreementAlertView> init();
    explicit QXAgreementAlertView(CGRect frame = CGRectZero);

    // Keeps the origin and width, makes the height 320 and stands the buttons at y 261.
    void setFrame(CGRect frame) override;
    void show();

    void attributedLabel_didSelectLinkWithURL(UIAttributedLabel* label, const std::string& url) override;
    static std::string getTermOfServiceString();
    static std::string getPrivacyPolicyString();
    static std::string getTermOfServiceLink();
    static std::string getPrivacyPolicyLink();
    // The agreement text's bold font size for the user's first preferred language.
    static CGFloat linkFontSize();

    UIAttributedLabelPtr linkLabel() const { return linkLabel_; }

private:
    void build();
    UIAttributedLabelPtr linkLabel_;
};

#endif
