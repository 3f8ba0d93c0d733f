/*
 * Prints either a list of encoded images, one to a page, or a formatter's drawing; setting one
 * source drops the other. The PDF route decodes the images first, then sets up the output and
 * page, and hands both to the job routine, which applies the print info and paints.
 */
#include "share/Print.h"

#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>

#include "imageio/CGImageQt.h"
#include "imageio/ImageIO.h"

namespace {
NSError printError(long code, const char* text) { return NSError::errorWithDomain_code(UIPrintErrorDomain, code, text); }
}  // namespace

UIPrintInteractionController* UIPrintInteractionController::sharedPrintController() {
    // Built on the first call and kept, so items, formatter and print info set for one job are
    // still there for the next.
    static UIPrintInteractionController controller;
    return &controller;
}

// Asks only for the image's properties, so data accepted here can still fail when printable
// decodes it.
bool UIPrintInteractionController::canPrintData(const std::string& data) {
    return CGImageSourceCopyPropertiesAtIndex(CGImageSourceCreateWithData(data), 0).count() > 0;
}

void UIPrintInteractionController::setPrintingItem(std::string data) {
    setPrintingItems({std::move(data)});
}

void UIPrintInteractionController::setPrintingItems(std::vector<std::string> items) {
    items_ = std::move(items);
    formatter_.reset();
}

void UIPrintInteractionController::setPrintFormatter(std::shared_ptr<UIPrintFormatter> formatter) {
    formatter_ = std::move(formatter);
    items_.clear();
}

// The printing items decoded upright, as the photos are seen, and whole (a print needs
// every pixel); false with *error when there is no item, an item does not decode, and
// there is no formatter either.
bool UIPrintInteractionController::printable(std::vector<CGImageRef>* pages, NSError* error) const {
    pages->clear();
    // A formatter draws for itself, so success here comes with an empty `pages`.
    if (formatter_) return true;
    for (const std::string& item : items_) {
        CGImageSourceRef source = CGImageSourceCreateWithData(item);
        CGImageRef image = CGImageSourceCreateImageAtIndex(source, 0);
        if (image)
            image = ImageIO_RedrawUpright(image, CGImageSourceCopyPropertiesAtIndex(source, 0)[kCGImagePropertyOrientation].intValue());
        // Catches both a failed decode and a failed redraw. One bad item drops the whole job: with
        // three items and the second broken, no page is left rather than one.
        if (!image) {
            pages->clear();
            break;
        }
        pages->push_back(image);
    }
    if (pages->empty()) {
        if (error) *error = printError(kPrintErrorNotPrintable, "nothing printable");
        return false;
    }
    return true;
}

bool UIPrintInteractionController::printToPDFFile(const std::string& path, double widthInches, double heightInches,
                                                  NSError* error) {
    std::vector<CGImageRef> pages;
    // Comes before the printer is set up, so an item that does not decode starts no output.
    if (!printable(&pages, error)) return false;
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(path));
    // ExactMatch keeps the size asked for instead of snapping to a standard paper size close to
    // it.
    printer.setPageSize(QPageSize(QSizeF(widthInches, heightInches), QPageSize::Inch, QString(), QPageSize::ExactMatch));
    printer.setPageMargins(QMarginsF(0, 0, 0, 0));
    printer.setFullPage(true);
    return runJob(printer, pages, error);
}

// Prints on `printer` as set up (output, page), with the print info's job name, colour
// and sides; the delegate hears willStartJob first.
bool UIPrintInteractionController::runJob(QPrinter& printer, const std::vector<CGImageRef>& pages, NSError* error) {
    // The delegate is held weakly and skipped once gone. The print info is read after this call,
    // so changes the delegate makes to it still reach this job.
    if (auto d = delegate_.lock()) d->printInteractionControllerWillStartJob(*this);
    printer.setDocName(QString::fromStdString(printInfo_.jobName));
    printer.setColorMode(printInfo_.outputType == UIPrintInfoOutputGrayscale ? QPrinter::GrayScale : QPrinter::Color);
    printer.setDuplex(printInfo_.duplex == UIPrintInfoDuplexLongEdge    ? QPrinter::DuplexLongSide
                      : printInfo_.duplex == UIPrintInfoDuplexShortEdge ? QPrinter::DuplexShortSide
                                                                        : QPrinter::DuplexNone);
    QPainter painter;
    if (!painter.begin(&printer)) {
        if (error) *error = printError(kPrintErrorJobFailed, "the print job failed");
        return false;
    }
    QRectF page = printer.pageRect(QPrinter::DevicePixel);
    // The painter's origin is already the corner of the page area, so any offset in the rectangle
    // would be counted twice.
    page.moveTo(0, 0);
    if (formatter_) {
        formatter_->drawInPage(painter, page);
    } else {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        for (size_t i = 0; i < pages.size(); ++i) {
            // Beginning the painter opened the first page, so only later images ask for one: three
            // images make two calls.
            if (i > 0 && !printer.newPage()) {
                painter.end();
                if (error) *error = printError(kPrintErrorJobFailed, "the print job failed");
                return false;
            }
            const QImage& q = CGImage_QImage(*pages[i]);
            // Fits the image inside the page, enlarging small ones too, and centres it. A 4000 x
            // 3000 image on a 600 x 800 page becomes 600 x 450, with its top at 400 - 225 = 175.
            QSizeF fitted = QSizeF(q.size()).scaled(page.size(), Qt::KeepAspectRatio);
            QRectF target(page.center().x() - fitted.width() / 2, page.center().y() - fitted.height() / 2,
                          fitted.width(), fitted.height());
            painter.drawImage(target, q);
        }
    }
    // Ending the painter finishes the output, so a job can still fail here after all the drawing
    // went through.
    if (!painter.end()) {
        if (error) *error = printError(kPrintErrorJobFailed, "the print job failed");
        return false;
    }
    return true;
}
