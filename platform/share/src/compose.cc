// The mail compose sheet.
#include <sstream>

#include "foundation/UIDevice.h"
#include "share/MFMailComposeViewController.h"
#include "uikit/UILabel.h"

namespace {

// Shows a mail form and hands the finished message to the mail transport. The setters write both
// to the page's fields and to message_, and message() later reads the fields back, so what the
// user typed wins over what the application set. Send and Cancel both end in finish, which marks
// the sheet as finished and tells the delegate the result. The sheet does not dismiss itself
// there; that is left to the delegate.
std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (auto& s : list) out += (out.empty() ? "" : ", ") + s;
    return out;
}

// "a, b ,c" -> {"a", "b", "c"}; blanks around the commas dropped, empty entries too.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        // A part of blanks only has no first character to find and is dropped; whenever a is
        // found, b is too. "a, ,b" gives "a" and "b".
        size_t a = part.find_first_not_of(" \t"), b = part.find_last_not_of(" \t");
        if (a != std::string::npos) out.push_back(part.substr(a, b - a + 1));
    }
    return out;
}

}  // namespace

// The page of the sheet: To, Cc, Subject, the body, the attachments' names.
class MailComposePage : public UIViewController {
public:
    // The controls are made together with the page, while loadView only places them and sets them
    // up.
    UITextFieldPtr to = std::make_shared<UITextField>(), cc = std::make_shared<UITextField>(),
                   subject = std::make_shared<UITextField>();
    std::shared_ptr<UITextView> body = std::make_shared<UITextView>();
    std::shared_ptr<UILabel> attachments = std::make_shared<UILabel>();

    void loadView() override {
        auto v = std::make_shared<UIView>(UIScreen::mainScreen()->bounds());
        v->setBackgroundColor(UIColor::whiteColor());
        CGFloat w = v->bounds().size.width;
        // The three rows start at 64, 108 and 152, which leaves y at 196 for the body. The body is
        // 200 high, so the attachment names at y + 208 = 404 begin 8 points below it.
        CGFloat y = 64;
        for (auto& [field, caption] : {std::pair{to, "To:"}, std::pair{cc, "Cc:"}, std::pair{subject, "Subject:"}}) {
            auto label = std::make_shared<UILabel>(CGRectMake(8, y, 72, 36));
            label->setText(caption);
            label->setTextColor(UIColor::grayColor());
            v->addSubview(label);
            // The field starts right of the caption and ends 8 points before the edge: a width of
            // 320 gives 232, from 80 to 312.
            field->setFrame(CGRectMake(80, y, w - 88, 36));
            field->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
            v->addSubview(field);
            y += 44;
        }
        subject->setAutocapitalizationType(UITextAutocapitalizationTypeSentences);
        to->setKeyboardType(UIKeyboardTypeEmailAddress);
        cc->setKeyboardType(UIKeyboardTypeEmailAddress);
        body->setFrame(CGRectMake(8, y, w - 16, 200));
        body->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
        v->addSubview(body);
        attachments->setFrame(CGRectMake(8, y + 208, w - 16, 60));
        attachments->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
        // Zero lifts the limit on lines; the names arrive one to a line.
        attachments->setNumberOfLines(0);
        attachments->setTextColor(UIColor::darkGrayColor());
        v->addSubview(attachments);
        setView(v);
    }
};

// Delegates so that a single page can serve both as the navigation controller's root and as page_.
MFMailComposeViewController::MFMailComposeViewController() : MFMailComposeViewController(std::make_shared<MailComposePage>()) {}

MFMailComposeViewController::MFMailComposeViewController(std::shared_ptr<MailComposePage> page)
    : UINavigationController(page), page_(std::move(page)) {
    page_->setTitle("New Message");
    // A tablet shows the sheet as a form over the screen, whatever its orientation.
    if (UIDevice::currentDevice().userInterfaceIdiom() == UIUserInterfaceIdiomPad)
        setModalPresentationStyle(UIModalPresentationFormSheet);
    page_->view();  // the fields exist before the first setter
    auto cancelItem = UIBarButtonItem::initWithTitle_style("Cancel", UIBarButtonItemStylePlain);
    auto sendItem = UIBarButtonItem::initWithTitle_style("Send", UIBarButtonItemStyleDone);
    cancelItem->setAction([this](UIBarButtonItem*) { cancel(); });
    sendItem->setAction([this](UIBarButtonItem*) { send(); });
    page_->navigationItem()->setLeftBarButtonItem(cancelItem);
    page_->navigationItem()->setRightBarButtonItem(sendItem);
}

void MFMailComposeViewController::setToRecipients(std::vector<std::string> to) {
    // The field is filled first, because the next line moves the list away.
    page_->to->setText(joined(to));
    message_.toRecipients = std::move(to);
}

void MFMailComposeViewController::setCcRecipients(std::vector<std::string> cc) {
    page_->cc->setText(joined(cc));
    message_.ccRecipients = std::move(cc);
}

void MFMailComposeViewController::setSubject(const std::string& subject) {
    page_->subject->setText(subject);
    message_.subject = subject;
}

void MFMailComposeViewController::setMessageBody_isHTML(const std::string& body, bool isHTML) {
    page_->body->setText(body);
    message_.body = body;
    message_.bodyIsHTML = isHTML;
}

void MFMailComposeViewController::addAttachmentData_mimeType_fileName(std::string data, std::string mimeType,
                                                                      std::string fileName) {
    message_.addAttachmentData_mimeType_fileName(std::move(data), std::move(mimeType), fileName);
    std::string names;
    // The label is rebuilt from the whole list on each call, so it shows the attachments in the
    // order they were added.
    for (auto& a : message_.attachments) names += (names.empty() ? "" : "\n") + a.fileName;
    page_->attachments->setText(names);
}

MFMailMessage MFMailComposeViewController::message() const {
    // The copy supplies what has no field on the page, the attachments and the HTML flag; the rest
    // is replaced by the fields' present text. A To field of "a, b," becomes two recipients.
    MFMailMessage m = message_;
    m.toRecipients = split(page_->to->text());
    m.ccRecipients = split(page_->cc->text());
    m.subject = page_->subject->text();
    m.body = page_->body->text();
    return m;
}

UITextFieldPtr MFMailComposeViewController::toField() const { return page_->to; }
UITextFieldPtr MFMailComposeViewController::subjectField() const { return page_->subject; }

void MFMailComposeViewController::send() {
    // A second tap, or a tap after Cancel, does nothing once a result has been given.
    if (finished_) return;
    auto transport = MFMail_Transport();
    NSError error;
    // With no usable transport the sheet still ends, with a failed result and an error, so the
    // delegate hears of it.
    if (!transport || !transport->isAvailable()) {
        finish(MFMailComposeResultFailed,
               NSError::errorWithDomain_code(MFMailComposeErrorDomain, kMailErrorHandOffFailed, "No way to send mail"));
        return;
    }
    MFMailComposeResult result = transport->send(message(), &error);
    finish(result, error);
}

void MFMailComposeViewController::cancel() {
    if (finished_) return;
    finish(MFMailComposeResultCancelled, NSError());
}

// One result per sheet; the delegate may dismiss (and drop) the sheet inside the call.
void MFMailComposeViewController::finish(MFMailComposeResult result, const NSError& error) {
    // Set before the delegate is called, so that a send or cancel made from inside that call
    // returns at once instead of reporting a second result.
    finished_ = true;
    // Holds the sheet alive until this method returns, even if the delegate lets go of the last
    // other reference. It requires that the sheet is owned by a shared_ptr.
    auto keep = shared_from_this();
    if (auto d = mailComposeDelegate()) d->mailComposeController_didFinishWithResult_error(this, result, error);
}
