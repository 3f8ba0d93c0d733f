// The sharing sheet and its built-in mail activity.
#include <algorithm>

#include "imageio/ImageIO.h"
#include "share/MFMailComposeViewController.h"
#include "share/UIActivityViewController.h"
#include "uikit/UIControl.h"
#include "uikit/UILabel.h"

namespace {

// Mail: text items become the body, byte items attachments (images by their type).
class MailActivity : public UIActivity, public MFMailComposeViewControllerDelegate {
public:
    std::string activityType() const override { return UIActivityTypeMail; }
    std::string activityTitle() const override { return "Mail"; }
    bool canPerformWithActivityItems(const std::vector<NSValueBox>& items) override {
        if (!MFMailComposeViewController::canSendMail()) return false;
        return std::any_of(items.begin(), items.end(), [](const NSValueBox& i) { return i.string() || i.data(); });
    }
    void prepareWithActivityItems(const std::vector<NSValueBox>& items) override {
        sheet_ = std::make_shared<MFMailComposeViewController>();
        std::string body;
        int n = 0;
        for (auto& item : items) {
            if (auto* s = item.string()) body += (body.empty() ? "" : "\n") + *s;
            if (auto* d = item.data()) {
                ++n;
                auto source = CGImageSourceCreateWithData(d->bytes);
                std::string type = CGImageSourceGetType(source);
                bool jpeg = type == kUTTypeJPEG, png = type == kUTTypePNG;
                sheet_->addAttachmentData_mimeType_fileName(
                    d->bytes, jpeg ? "image/jpeg" : png ? "image/png" : "application/octet-stream",
                    "attachment-" + std::to_string(n) + (jpeg ? ".jpg" : png ? ".png" : ".bin"));
            }
        }
        sheet_->setMessageBody_isHTML(body, false);
        sheet_->setMailComposeDelegate(std::static_pointer_cast<MailActivity>(shared_from_this()));
    }
    UIViewControllerPtr activityViewController() override { return sheet_; }
    void mailComposeController_didFinishWithResult_error(MFMailComposeViewController*, MFMailComposeResult result,
                                                         const NSError&) override {
        activityDidFinish(result == MFMailComposeResultSent || result == MFMailComposeResultSaved);
    }

private:
    std::shared_ptr<MFMailComposeViewController> sheet_;
};

constexpr CGFloat kRowHeight = 50;

}  // namespace

void UIActivity::activityDidFinish(bool completed) {
    if (auto s = sheet_.lock()) s->activityFinished(this, completed);
}

UIActivityViewController::UIActivityViewController(std::vector<NSValueBox> items,
                                                   std::vector<UIActivityPtr> applicationActivities)
    : items_(std::move(items)), own_(std::move(applicationActivities)) {
    builtIn_.push_back(std::make_shared<MailActivity>());
    setPreferredContentSize(CGSizeMake(320, 300));
}

std::vector<UIActivityPtr> UIActivityViewController::availableActivities() {
    std::vector<UIActivityPtr> out;
    for (auto* list : {&own_, &builtIn_})
        for (auto& a : *list) {
            if (std::find(excluded_.begin(), excluded_.end(), a->activityType()) != excluded_.end()) continue;
            if (a->canPerformWithActivityItems(items_)) out.push_back(a);
        }
    return out;
}

void UIActivityViewController::loadView() {
    auto v = std::make_shared<UIView>(CGRectMake(0, 0, 320, 300));
    v->setBackgroundColor(UIColor::colorWithWhite_alpha(0.95, 1));
    std::weak_ptr<UIActivityViewController> w = std::static_pointer_cast<UIActivityViewController>(shared_from_this());
    CGFloat y = 10;
    for (auto& activity : availableActivities()) {
        auto button = UIButton::buttonWithType(UIButtonTypeRoundedRect);
        button->setTitle_forState(activity->activityTitle(), UIControlStateNormal);
        if (auto image = activity->activityImage()) button->setImage_forState(image, UIControlStateNormal);
        button->setFrame(CGRectMake(10, y, 300, kRowHeight - 6));
        std::weak_ptr<UIActivity> a = activity;
        button->addAction_forControlEvents(
            [w, a](UIControl*, UIEvent*) {
                auto me = w.lock();
                auto act = a.lock();
                if (me && act) me->chooseActivity(act);
            },
            UIControlEventTouchUpInside);
        v->addSubview(button);
        y += kRowHeight;
    }
    auto cancelButton = UIButton::buttonWithType(UIButtonTypeRoundedRect);
    cancelButton->setTitle_forState("Cancel", UIControlStateNormal);
    cancelButton->setFrame(CGRectMake(10, y + 10, 300, kRowHeight - 6));
    cancelButton->addAction_forControlEvents(
        [w](UIControl*, UIEvent*) {
            if (auto me = w.lock()) me->cancel();
        },
        UIControlEventTouchUpInside);
    v->addSubview(cancelButton);
    CGRect f = v->frame();
    f.size.height = y + 10 + kRowHeight + 10;
    v->setFrame(f);
    setPreferredContentSize(f.size);
    setView(v);
}

void UIActivityViewController::chooseActivity(const UIActivityPtr& activity) {
    if (done_ || running_ || !activity) return;
    running_ = activity;
    activity->sheet_ = std::static_pointer_cast<UIActivityViewController>(shared_from_this());
    activity->prepareWithActivityItems(items_);
    if (auto own = activity->activityViewController()) {
        // The activity's own controller goes over the sheet; its finish ends both.
        presentViewController_animated_completion(own, true, nullptr);
        return;
    }
    activity->performActivity();
}

void UIActivityViewController::activityFinished(UIActivity* activity, bool completed) {
    if (done_ || running_.get() != activity) return;
    auto keep = running_;
    if (presentedViewController()) dismissViewControllerAnimated_completion(true, nullptr);
    done_ = true;
    running_.reset();
    if (completion_) completion_(activity->activityType(), completed);
}

void UIActivityViewController::viewDidDisappear(bool animated) {
    UIViewController::viewDidDisappear(animated);
    // Gone without an answer (its popover closed from outside): the sheet was cancelled.
    // An activity under way, or the sheet's own controller over it, is not an answer yet.
    if (!done_ && !running_ && !presentedViewController()) cancel();
}

void UIActivityViewController::cancel() {
    if (done_ || running_) return;
    done_ = true;
    if (completion_) completion_("", false);
}
