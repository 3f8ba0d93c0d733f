// Printing without the platform's print service: the print controller's model (print
// info, page range flag, printing item or print formatter, delegate) and its headless
// job, which prints to a PDF file through Qt's print support. The printer dialog that
// presents it (CUPS printers, print to file) belongs to the UIKit stand-in.
//
// A printing item (image bytes) is fitted into the page's printable area and centred,
// keeping its aspect; one item is one page.
//
// Thread safety: the controller is used on the main thread, as on the platform; a job
// needs the Qt GUI application object to exist.
#ifndef ZQE_PLATFORM_SHARE_PRINT_H
#define ZQE_PLATFORM_SHARE_PRINT_H

#include <memory>
#include <string>

#include "foundation/NSError.h"

class QPainter;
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
    // Setting one clears the other.
    void setPrintingItem(std::string data);
    void setPrintFormatter(std::shared_ptr<UIPrintFormatter> formatter);

    // Runs the job into a PDF at `path` on a page of `widthInches` x `heightInches` with
    // no margins: the delegate hears willStartJob, then the page is drawn. False with
    // *error when there is nothing printable or the file cannot be written.
    bool printToPDFFile(const std::string& path, double widthInches, double heightInches, NSError* error = nullptr);

private:
    std::weak_ptr<UIPrintInteractionControllerDelegate> delegate_;
    UIPrintInfo printInfo_;
    bool showsPageRange_ = false;
    std::string item_;
    std::shared_ptr<UIPrintFormatter> formatter_;
};

#endif
