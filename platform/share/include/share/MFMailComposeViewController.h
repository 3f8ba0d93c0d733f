// The mail compose sheet: a navigation controller whose page shows the recipients, the
// subject, the body and the attachments, with Cancel and Send (a form sheet on a tablet). Send hands the message to
// the installed mail transport (share/MailTransport.h: the outbox or xdg-email) and tells
// the delegate the result (Saved or Sent, Failed with the error); Cancel tells it
// Cancelled. The delegate dismisses the sheet, as on the platform.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_SHARE_MFMAILCOMPOSEVIEWCONTROLLER_H
#define ZQE_PLATFORM_SHARE_MFMAILCOMPOSEVIEWCONTROLLER_H

#include <memory>
#include <string>
#include <vector>

#include "share/MailTransport.h"
#include "uikit/UITextField.h"
#include "uikit/UIViewController.h"

class MFMailComposeViewController;

class MFMailComposeViewControllerDelegate {
public:
    virtual ~MFMailComposeViewControllerDelegate() = default;
    virtual void mailComposeController_didFinishWithResult_error(MFMailComposeViewController* controller,
                                                                 MFMailComposeResult result, const NSError& error) {
        (void)controller;
        (void)result;
        (void)error;
    }
};

class MFMailComposeViewController : public UINavigationController {
public:
    MFMailComposeViewController();
    static bool canSendMail() { return MFMailComposeViewController_canSendMail(); }

    std::shared_ptr<MFMailComposeViewControllerDelegate> mailComposeDelegate() const { return delegate_.lock(); }
    void setMailComposeDelegate(std::weak_ptr<MFMailComposeViewControllerDelegate> d) { delegate_ = std::move(d); }

    void setToRecipients(std::vector<std::string> to);
    void setCcRecipients(std::vector<std::string> cc);
    void setSubject(const std::string& subject);
    void setMessageBody_isHTML(const std::string& body, bool isHTML);
    void addAttachmentData_mimeType_fileName(std::string data, std::string mimeType, std::string fileName);
    // The message as the sheet's fields hold it now.
    MFMailMessage message() const;

    // The sheet's fields (tests).
    UITextFieldPtr toField() const;
    UITextFieldPtr subjectField() const;

    void send();
    void cancel();

private:
    explicit MFMailComposeViewController(std::shared_ptr<class MailComposePage> page);
    void finish(MFMailComposeResult result, const NSError& error);
    std::shared_ptr<class MailComposePage> page_;
    MFMailMessage message_;
    std::weak_ptr<MFMailComposeViewControllerDelegate> delegate_;
    bool finished_ = false;
};
using MFMailComposeViewControllerPtr = std::shared_ptr<MFMailComposeViewController>;

#endif
