// The printer options sheet.
#include <QPrinter>
#include <QPrinterInfo>
#include <sys/stat.h>

#include "foundation/NSFileManager.h"
#include "foundation/UIDevice.h"
#include "share/Print.h"
#include "uikit/UIControl.h"
#include "uikit/UILabel.h"

#include "presenting.h"

namespace {

// Shows the printer options and runs the job set up there. prepareSheet checks that there is
// something to print, stores the handler and settles the printer; the page then goes into a
// popover on a tablet, or into a navigation controller presented over the key window's top
// controller. Its buttons call back into the print controller, where printing and cancelling both
// finish in endSheet, which dismisses the sheet and then runs the handler. A non-null sheet_ means
// a sheet is in progress, and a second one is refused until dismissAnimated clears it.
bool isTablet() { return UIDevice::currentDevice().userInterfaceIdiom() == UIUserInterfaceIdiomPad; }

// The sheet's page: a row per printer (the chosen one checked), the page range line when
// asked for, Print and Cancel.
class PrinterOptions : public UIViewController {
public:
    explicit PrinterOptions(UIPrintInteractionController* pc) : pc_(pc) {
        setTitle("Printer Options");
        setPreferredContentSize(CGSizeMake(320, 360));
        // The rows start below the navigation bar, not under it.
        setEdgesForExtendedLayout(UIRectEdgeNone);
    }
    void loadView() override {
        auto v = std::make_shared<UIView>(CGRectMake(0, 0, 320, 360));
        v->setBackgroundColor(UIColor::groupTableViewBackgroundColor());
        CGFloat y = 10;
        for (auto& name : UIPrintInteractionController::availablePrinters()) {
            auto row = UIButton::buttonWithType(UIButtonTypeRoundedRect);
            row->setTitle_forState(name, UIControlStateNormal);
            row->setFrame(CGRectMake(10, y, 300, 40));
            // Made for a phone's width; a tablet's wider sheet stretches the rows and buttons.
            row->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
            // prepareSheet has settled the printer before it makes this page, so a row can be
            // checked from the start.
            row->setSelected(name == pc_->chosenPrinter());
            std::weak_ptr<UIView> page = v;  // the row belongs to the page: no strong loop
            row->addAction_forControlEvents(
                [this, name, page](UIControl*, UIEvent*) {
                    pc_->choosePrinter(name);
                    auto v = page.lock();
                    if (!v) return;
                    // One choice at a time: each printer row is set again by comparing its title.
                    // Tag 1 tells those rows from Print and Cancel, which are buttons too but
                    // carry no tag.
                    for (auto& s : v->subviews())
                        if (auto b = std::dynamic_pointer_cast<UIButton>(s); b && b->tag() == 1)
                            b->setSelected(b->titleForState(UIControlStateNormal) == name);
                },
                UIControlEventTouchUpInside);
            row->setTag(1);
            v->addSubview(row);
            // A row is 40 high with a gap of 6, so the first sits at 10 and the second at 56.
            y += 46;
        }
        if (pc_->showsPageRange()) {
            auto range = std::make_shared<UILabel>(CGRectMake(10, y, 300, 30));
            range->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
            range->setText("Pages: All");
            v->addSubview(range);
            y += 36;
        }
        for (auto [title, print] : {std::pair{"Print", true}, std::pair{"Cancel", false}}) {
            auto b = UIButton::buttonWithType(UIButtonTypeRoundedRect);
            b->setTitle_forState(title, UIControlStateNormal);
            // On the 320 wide page Cancel covers 10 to 150 and Print 170 to 310, which leaves 10
            // at both edges and 20 between them.
            b->setFrame(CGRectMake(print ? 170 : 10, y + 10, 140, 44));
            // On a wider sheet Print keeps its distance from the right edge and Cancel from the
            // left, while both grow.
            b->setAutoresizingMask(UIViewAutoresizingFlexibleWidth |
                                   (print ? UIViewAutoresizingFlexibleLeftMargin : UIViewAutoresizingFlexibleRightMargin));
            b->addAction_forControlEvents(
                [this, isPrint = print](UIControl*, UIEvent*) {
                    if (isPrint)
                        pc_->printFromSheet();
                    else
                        pc_->cancelSheet();
                },
                UIControlEventTouchUpInside);
            v->addSubview(b);
        }
        setView(v);
    }

private:
    UIPrintInteractionController* pc_;  // the process's one controller
};

// A file name from the job's name: no folders, no hidden or empty names.
std::string pdfName(const std::string& job) {
    std::string out;
    // The cast matters where char is signed: without it the bytes of non-ASCII UTF-8 text would
    // count as below 0x20 and turn into '_'. As an example, "../x" becomes ".._x" here and "_x"
    // once the leading dots are gone.
    for (char c : job) out += (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
    while (!out.empty() && (out.front() == '.' || out.front() == ' ')) out.erase(out.begin());
    // A job name that is empty, or made up of dots and spaces, ends here as "Print".
    return out.empty() ? "Print" : out;
}

}  // namespace

std::vector<std::string> UIPrintInteractionController::availablePrinters() {
    std::vector<std::string> out;
    for (const QPrinterInfo& p : QPrinterInfo::availablePrinters()) out.push_back(p.printerName().toStdString());
    // Comes after the real printers and does not depend on them, so the list has an entry even on
    // a machine without a printer.
    out.push_back(kSaveAsPDF);
    return out;
}

// On false nothing has been stored: the handler is taken after both checks, so a refused call
// neither replaces the handler of a sheet in progress nor gets its own one called.
bool UIPrintInteractionController::prepareSheet(CompletionHandler handler) {
    if (sheet_) return false;
    std::vector<CGImageRef> pages;
    // Just a test at this point. The pages are thrown away, and printFromSheet makes them again
    // when the user goes ahead.
    if (!printable(&pages, nullptr)) return false;
    handler_ = std::move(handler);
    // A printer chosen on an earlier sheet stays chosen, as dismissing does not clear it. The
    // system's default is asked for when there is no choice yet, with saving as PDF when there is
    // no default.
    if (chosen_.empty()) {
        QPrinterInfo def = QPrinterInfo::defaultPrinter();
        chosen_ = def.isNull() ? kSaveAsPDF : def.printerName().toStdString();
    }
    sheet_ = std::make_shared<PrinterOptions>(this);
    return true;
}

bool UIPrintInteractionController::presentAnimated_completionHandler(bool animated, CompletionHandler handler) {
    UIViewControllerPtr top = share_internal::TopOfKeyWindow();
    // Checked before the sheet is prepared: otherwise sheet_ would be set with nothing on screen,
    // and later calls would be refused.
    if (!top) return false;
    UIViewControllerPtr nav = printerOptionsViewControllerWithCompletionHandler(std::move(handler));
    if (!nav) return false;
    top->presentViewController_animated_completion(nav, animated, nullptr);
    return true;
}

bool UIPrintInteractionController::presentFromBarButtonItem_animated_completionHandler(const UIBarButtonItemPtr& item,
                                                                                      bool animated,
                                                                                      CompletionHandler handler) {
    if (!isTablet()) return presentAnimated_completionHandler(animated, std::move(handler));
    if (!prepareSheet(std::move(handler))) return false;
    popover_ = UIPopoverController::initWithContentViewController(sheet_);
    popover_->presentPopoverFromBarButtonItem_permittedArrowDirections_animated(item, UIPopoverArrowDirectionAny,
                                                                               animated);
    return true;
}

bool UIPrintInteractionController::presentFromRect_inView_animated_completionHandler(CGRect rect, const UIViewPtr& view,
                                                                                    bool animated,
                                                                                    CompletionHandler handler) {
    if (!isTablet()) return presentAnimated_completionHandler(animated, std::move(handler));
    if (!prepareSheet(std::move(handler))) return false;
    popover_ = UIPopoverController::initWithContentViewController(sheet_);
    popover_->presentPopoverFromRect_inView_permittedArrowDirections_animated(rect, view, UIPopoverArrowDirectionAny,
                                                                             animated);
    return true;
}

UIViewControllerPtr UIPrintInteractionController::printerOptionsViewControllerWithCompletionHandler(
    CompletionHandler handler) {
    if (!prepareSheet(std::move(handler))) return nullptr;
    auto nav = std::make_shared<UINavigationController>(sheet_);
    // sheet_ now means the navigation controller, which owns the page. It is the one that gets
    // presented, so it is the one dismissAnimated must ask for its presenting controller.
    sheet_ = nav;
    if (isTablet()) nav->setModalPresentationStyle(UIModalPresentationFormSheet);
    return nav;
}

// Does not call the completion handler, which is endSheet's part. A sheet in neither a popover nor
// a presentation is just let go.
void UIPrintInteractionController::dismissAnimated(bool animated) {
    if (!sheet_) return;
    if (auto d = delegate_.lock()) d->printInteractionControllerWillDismissPrinterOptions(*this);
    if (popover_) {
        popover_->dismissPopoverAnimated(animated);
        popover_.reset();
    } else if (sheet_->presentingViewController()) {
        sheet_->presentingViewController()->dismissViewControllerAnimated_completion(animated, nullptr);
    }
    sheet_.reset();
}

void UIPrintInteractionController::endSheet(bool completed, const NSError& error) {
    // Taken out of the member before it runs, so that the handler may open a new sheet: by then
    // sheet_ is null and prepareSheet can store the next handler without its being overwritten
    // here.
    CompletionHandler handler = std::move(handler_);
    // A moved-from std::function is valid but unspecified, so it is emptied explicitly.
    handler_ = nullptr;
    dismissAnimated(true);
    if (handler) handler(this, completed, error);
}

void UIPrintInteractionController::cancelSheet() {
    // A tap that comes after the sheet has ended finds sheet_ null and does not end it again.
    if (sheet_) endSheet(false, NSError());
}

void UIPrintInteractionController::printFromSheet() {
    if (!sheet_) return;
    NSError error;
    std::vector<CGImageRef> pages;
    bool ok = printable(&pages, &error);
    if (ok) {
        QPrinter printer(QPrinter::HighResolution);
        if (chosen_ == kSaveAsPDF) {
            std::string folder = NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true)[0];
            // The folder usually exists already, in which case mkdir fails and changes nothing;
            // the result is therefore not looked at.
            mkdir(folder.c_str(), 0700);
            std::string base = folder + "/" + pdfName(printInfo_.jobName);
            std::string path = base + ".pdf";
            struct stat st;
            // Looks for a free name so that earlier files are kept: with "Report.pdf" and
            // "Report-2.pdf" present, the new file is "Report-3.pdf".
            for (int n = 2; stat(path.c_str(), &st) == 0; ++n) path = base + "-" + std::to_string(n) + ".pdf";
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(QString::fromStdString(path));
            lastPDF_ = path;
        } else {
            printer.setPrinterName(QString::fromStdString(chosen_));
        }
        ok = runJob(printer, pages, &error);
    }
    // Reached on failure as well: the sheet closes and the handler gets false together with the
    // error from printable or runJob.
    endSheet(ok, error);
}
