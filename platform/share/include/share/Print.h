// Printing without the platform's print service: the print controller's model (print
// info, page range flag, printing item or print formatter, delegate) and its headless
// job, which prints to a PDF file through Qt's print support, and the printer options
// sheet that presents it (CUPS printers through Qt, or save as PDF).
//
// A printing item (image bytes) is fitted into the page's printable area and centred,
// keeping its aspect; one item is one page, and printing items print one page each, in
// their order.
//
// Thread safety: the controller is used on the main thread, as on the platform; a job
// needs the Qt GUI application object to exist.
#ifndef ZQE_PLATFORM_SHARE_PRINT_H
#define ZQE_PLATFORM_SHARE_PRINT_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/NSError.h"
#include "imageio/ImageIO.h"
#include "uikit/UIPopoverController.h"
#include "uikit/UIViewController.h"

class QPainter;
class QPrinter;
class QRectF;

#define UIPrintErrorDomain "UIPrintErrorDomain"
constexpr long kPrintErrorNotPrintable = -1;  // no item, or bytes that do not decode
constexpr long kPrintErrorJobFailed = -2;     // the PDF could not be written

enum UIPrintInfoOutputType { UIPrintInfoOutputGeneral = 0, UIPrintInfoOutputPhoto = 1, UIPrintInfoOutputGrayscale = 2 };
enum UIPrintInfoDuplex { UIPrintInfoDuplexNone = 0, UIPrintInfoDuplexLongEdge = 1, UIPrintInfoDuplexShortEdge = 2 };

struct UIPrintInfo {
    UIPrintInfoOutputType outputType = UIPrintInfoOutputGeneral;
    std::string jobName;
    UIPrintInfoDuplex duplex = UIPrintInfoDuplexNone;
    static UIPrintInfo printInfo() { return {}; }
};

// What draws a view's content into the page (implemented by the UIKit stand-in over its
// compositor, so text stays text in the PDF). `painter` draws on the printer; `page` is
// the printable area in the painter's units.
class UIPrintFormatter {
public:
    virtual ~UIPrintFormatter() = default;
    virtual void drawInPage(QPainter& painter, const QRectF& page) = 0;
};

class UIPrintInteractionController;
class UIPrintInteractionControllerDelegate {
public:
    virtual ~UIPrintInteractionControllerDelegate() = default;
    virtual void printInteractionControllerWillStartJob(UIPrintInteractionController&) {}
    virtual void printInteractionControllerWillDismissPrinterOptions(UIPrintInteractionController&) {}
};

class UIPrintInteractionController {
public:
    // The process's one controller (made on first use).
    static UIPrintInteractionController* sharedPrintController();
    // True for bytes that decode as an image.
    static bool canPrintData(const std::string& data);

    void setDelegate(const std::shared_ptr<UIPrintInteractionControllerDelegate>& d) { delegate_ = d; }
    void setPrintInfo(const UIPrintInfo& info) { printInfo_ = info; }
    const UIPrintInfo& printInfo() const { return printInfo_; }
    void setShowsPageRange(bool shows) { showsPageRange_ = shows; }
    bool showsPageRange() const { return showsPageRange_; }
    // Setting one clears the others.
    void setPrintingItem(std::string data);
    void setPrintingItems(std::vector<std::string> items);
    void setPrintFormatter(std::shared_ptr<UIPrintFormatter> formatter);

    // Runs the job into a PDF at `path` on a page of `widthInches` x `heightInches` with
    // no margins: the delegate hears willStartJob, then the page is drawn. False with
    // *error when there is nothing printable or the file cannot be written.
    bool printToPDFFile(const std::string& path, double widthInches, double heightInches, NSError* error = nullptr);

    // The printer options sheet: the printers CUPS knows and "Save as PDF" (into the
    // Documents folder, named after the job), Print and Cancel. Modal on a phone, in a
    // popover beside the item or rectangle on a tablet. False when nothing is printable
    // or a sheet is already up. The handler hears (completed, error) once: after the job,
    // or not completed on Cancel. The delegate hears willDismissPrinterOptions before the
    // sheet goes.
    using CompletionHandler = std::function<void(UIPrintInteractionController* controller, bool completed,
                                                 const NSError& error)>;
    bool presentAnimated_completionHandler(bool animated, CompletionHandler handler);
    bool presentFromBarButtonItem_animated_completionHandler(const UIBarButtonItemPtr& item, bool animated,
                                                            CompletionHandler handler);
    bool presentFromRect_inView_animated_completionHandler(CGRect rect, const UIViewPtr& view, bool animated,
                                                          CompletionHandler handler);
    // The same sheet for a presenter of the caller's (the sharing sheet's print activity
    // shows it over itself): null when nothing is printable or a sheet is up. The sheet
    // goes from its presenter when it ends, as the handler is told.
    UIViewControllerPtr printerOptionsViewControllerWithCompletionHandler(CompletionHandler handler);
    void dismissAnimated(bool animated);
    bool isPresented() const { return sheet_ != nullptr; }
    // What the sheet offers, in its order; the last is "Save as PDF".
    static std::vector<std::string> availablePrinters();
    static constexpr const char* kSaveAsPDF = "Save as PDF";
    // The sheet's choice and its buttons (also for tests).
    void choosePrinter(const std::string& name) { chosen_ = name; }
    const std::string& chosenPrinter() const { return chosen_; }
    void printFromSheet();
    void cancelSheet();
    // Where the last "Save as PDF" went.
    const std::string& lastPDFPath() const { return lastPDF_; }

private:
    // The pages of the printing items, decoded upright.
    bool printable(std::vector<CGImageRef>* pages, NSError* error) const;
    bool runJob(QPrinter& printer, const std::vector<CGImageRef>& pages, NSError* error);
    bool prepareSheet(CompletionHandler handler);
    void endSheet(bool completed, const NSError& error);
    std::weak_ptr<UIPrintInteractionControllerDelegate> delegate_;
    UIViewControllerPtr sheet_;
    UIPopoverControllerPtr popover_;
    CompletionHandler handler_;
    std::string chosen_, lastPDF_;
    UIPrintInfo printInfo_;
    bool showsPageRange_ = false;
    std::vector<std::string> items_;
    std::shared_ptr<UIPrintFormatter> formatter_;
};

#endif
