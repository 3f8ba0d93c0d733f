// The sharing sheet and its built-in activities: Mail, Print and Save Image.
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "assets/ALAssetsLibrary.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSString.h"
#include "imageio/ImageIO.h"
#include "net/NSURLConnection.h"
#include "share/MFMailComposeViewController.h"
#include "share/Print.h"
#include "share/UTType.h"
#include "share/UIActivityViewController.h"
#include "uikit/UIApplication.h"
#include "uikit/UIControl.h"
#include "uikit/UILabel.h"
#include "uikit/UIPopoverController.h"

#include "presenting.h"

namespace {

// The most of a file the sheet reads into memory for an activity (an attachment, a page
// to print, a picture to save); a larger file is not offered to them.
constexpr off_t kMaxItemFileBytes = 64ll * 1024 * 1024;

// The path of an item that is a file URL of a regular file the sheet may read, else none.
std::optional<std::string> readableFileOf(const NSValueBox& item) {
    auto url = item.objectAs<NSURLObject>();
    if (!url || !url->url().isFileURL()) return std::nullopt;
    const std::string path = url->url().path();
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxItemFileBytes)
        return std::nullopt;
    return path;
}

// The bytes of an item that is data or a readable file, else none.
std::optional<std::string> bytesOf(const NSValueBox& item) {
    if (auto* d = item.data()) return d->bytes;
    if (auto path = readableFileOf(item)) return NSData_dataWithContentsOfFile(*path);
    return std::nullopt;
}

// Whether an item is a picture: data that decodes as one, or a file whose type (by its
// extension) is an image and whose header an image decoder reads.
bool isImageItem(const NSValueBox& item) {
    if (auto* d = item.data()) return !CGImageSourceGetType(CGImageSourceCreateWithData(d->bytes)).empty();
    auto path = readableFileOf(item);
    if (!path) return false;
    const std::string type =
        UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, NSString::pathExtension(*path));
    return UTTypeConformsTo(type, "public.image") &&
           CGImageSourceCopyPropertiesAtIndex(CGImageSourceCreateWithURL(*path), 0).count() > 0;
}

std::vector<std::string> imageBytesOf(const std::vector<NSValueBox>& items) {
    std::vector<std::string> out;
    for (const auto& item : items)
        if (isImageItem(item))
            if (auto bytes = bytesOf(item)) out.push_back(std::move(*bytes));
    return out;
}

// Mail: text items become the body; byte items and files become attachments (a file
// under its own name, with the MIME type its extension names; bytes by the image type
// they decode as).
class MailActivity : public UIActivity, public MFMailComposeViewControllerDelegate {
public:
    std::string activityType() const override { return UIActivityTypeMail; }
    std::string activityTitle() const override { return "Mail"; }
    bool canPerformWithActivityItems(const std::vector<NSValueBox>& items) override {
        if (!MFMailComposeViewController::canSendMail()) return false;
        return std::any_of(items.begin(), items.end(),
                           [](const NSValueBox& i) { return i.string() || i.data() || readableFileOf(i); });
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
            if (auto path = readableFileOf(item)) {
                auto bytes = NSData_dataWithContentsOfFile(*path);
                if (!bytes) continue;
                const std::string type =
                    UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, NSString::pathExtension(*path));
                sheet_->addAttachmentData_mimeType_fileName(
                    std::move(*bytes),
                    UTTypeCopyPreferredTagWithClass(type, kUTTagClassMIMEType).value_or("application/octet-stream"),
                    NSString::lastPathComponent(*path));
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

// Print: the pictures among the items, one page each, through the printer options sheet
// (a printer, or Save as PDF), shown over the sharing sheet. The job is named after the
// first picture's file.
class PrintActivity : public UIActivity {
public:
    std::string activityType() const override { return UIActivityTypePrint; }
    std::string activityTitle() const override { return "Print"; }
    bool canPerformWithActivityItems(const std::vector<NSValueBox>& items) override {
        return std::any_of(items.begin(), items.end(), isImageItem);
    }
    void prepareWithActivityItems(const std::vector<NSValueBox>& items) override {
        UIPrintInteractionController* print = UIPrintInteractionController::sharedPrintController();
        UIPrintInfo info = UIPrintInfo::printInfo();
        info.outputType = UIPrintInfoOutputPhoto;
        for (const auto& item : items)
            if (isImageItem(item)) {
                if (auto path = readableFileOf(item)) info.jobName = NSString::lastPathComponent(*path);
                break;
            }
        print->setPrintInfo(info);
        print->setPrintingItems(imageBytesOf(items));
        std::weak_ptr<UIActivity> weak = std::static_pointer_cast<UIActivity>(shared_from_this());
        options_ = print->printerOptionsViewControllerWithCompletionHandler(
            [weak](UIPrintInteractionController*, bool completed, const NSError&) {
                if (auto me = weak.lock()) me->activityDidFinish(completed);
            });
    }
    UIViewControllerPtr activityViewController() override { return options_; }
    void performActivity() override { activityDidFinish(false); }  // no sheet could be made

private:
    UIViewControllerPtr options_;
};

// Save Image: each picture among the items goes into the device's photo library as it
// is stored (its bytes, not a re-encoding); done once every save has answered.
class SaveImageActivity : public UIActivity {
public:
    std::string activityType() const override { return UIActivityTypeSaveToCameraRoll; }
    std::string activityTitle() const override { return "Save Image"; }
    bool canPerformWithActivityItems(const std::vector<NSValueBox>& items) override {
        return std::any_of(items.begin(), items.end(), isImageItem);
    }
    void prepareWithActivityItems(const std::vector<NSValueBox>& items) override { pictures_ = imageBytesOf(items); }
    void performActivity() override {
        if (pictures_.empty()) {
            activityDidFinish(false);
            return;
        }
        auto library = ALAssetsLibrary::create();
        auto self = std::static_pointer_cast<SaveImageActivity>(shared_from_this());
        auto left = std::make_shared<size_t>(pictures_.size());
        auto saved = std::make_shared<bool>(true);
        for (const std::string& picture : pictures_)
            library->writeImageDataToSavedPhotosAlbum_metadata_completionBlock(
                picture, NSDictionary{}, [self, library, left, saved](const std::string& url, const NSError&) {
                    *saved = *saved && !url.empty();
                    if (--*left == 0) self->activityDidFinish(*saved);
                });
        pictures_.clear();
    }

private:
    std::vector<std::string> pictures_;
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
    builtIn_.push_back(std::make_shared<PrintActivity>());
    builtIn_.push_back(std::make_shared<SaveImageActivity>());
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
    rows_ = std::make_shared<UIView>(CGRectMake(0, 0, 320, 300));
    rows_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    std::weak_ptr<UIActivityViewController> w = std::static_pointer_cast<UIActivityViewController>(shared_from_this());
    CGFloat y = 10;
    for (auto& activity : availableActivities()) {
        auto button = UIButton::buttonWithType(UIButtonTypeRoundedRect);
        button->setTitle_forState(activity->activityTitle(), UIControlStateNormal);
        if (auto image = activity->activityImage()) button->setImage_forState(image, UIControlStateNormal);
        button->setFrame(CGRectMake(10, y, 300, kRowHeight - 6));
        button->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
        std::weak_ptr<UIActivity> a = activity;
        button->addAction_forControlEvents(
            [w, a](UIControl*, UIEvent*) {
                auto me = w.lock();
                auto act = a.lock();
                if (me && act) me->chooseActivity(act);
            },
            UIControlEventTouchUpInside);
        rows_->addSubview(button);
        y += kRowHeight;
    }
    // In a popover a tap beside it cancels; elsewhere the sheet has a Cancel button below
    // its activities.
    if (!containingPopover()) {
        auto cancelButton = UIButton::buttonWithType(UIButtonTypeRoundedRect);
        cancelButton->setTitle_forState("Cancel", UIControlStateNormal);
        cancelButton->setFrame(CGRectMake(10, y + 10, 300, kRowHeight - 6));
        cancelButton->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
        cancelButton->addAction_forControlEvents(
            [w](UIControl*, UIEvent*) {
                if (auto me = w.lock()) me->cancel();
            },
            UIControlEventTouchUpInside);
        rows_->addSubview(cancelButton);
        y += 10 + kRowHeight;
    }
    CGRect f = v->frame();
    f.size.height = y + 10;
    v->setFrame(f);
    rows_->setFrame(f);
    v->addSubview(rows_);
    setPreferredContentSize(f.size);
    setView(v);
}

void UIActivityViewController::viewWillLayoutSubviews() {
    // Wherever the sheet is shown (at the interface's foot, in a popover) its rows stand
    // clear of a status bar its top edge would lie under.
    CGRect f = rows_->frame();
    f.origin.y = UIApplication::sharedApplication().statusBarOverlapOfView(*view());
    rows_->setFrame(f);
}

void UIActivityViewController::chooseActivity(const UIActivityPtr& activity) {
    if (done_ || running_ || !activity) return;
    running_ = activity;
    activity->sheet_ = std::static_pointer_cast<UIActivityViewController>(shared_from_this());
    activity->prepareWithActivityItems(items_);
    if (auto own = activity->activityViewController()) {
        // The activity's own controller goes over the sheet; its finish ends both. A sheet
        // in a popover (a tablet) gives way first, as on the platform: the popover closes
        // and the activity's sheet goes over what the application's window shows.
        UIViewControllerPtr presenter = std::static_pointer_cast<UIViewController>(shared_from_this());
        if (auto popover = containingPopover(); popover && popover->isPopoverVisible()) {
            popover->dismissPopoverAnimated(false);
            if (auto top = share_internal::TopOfKeyWindow()) presenter = top;
        }
        activityPresenter_ = presenter;
        presenter->presentViewController_animated_completion(own, true, nullptr);
        return;
    }
    activity->performActivity();
}

void UIActivityViewController::activityFinished(UIActivity* activity, bool completed) {
    if (done_ || running_.get() != activity) return;
    auto keep = running_;
    // The activity's own controller goes at once, so that the sheet presents nothing
    // when the completion handler runs and its presenter can take it away.
    if (auto presenter = activityPresenter_.lock(); presenter && presenter->presentedViewController())
        presenter->dismissViewControllerAnimated_completion(false, nullptr);
    activityPresenter_.reset();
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
