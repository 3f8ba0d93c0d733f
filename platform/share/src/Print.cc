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
    static UIPrintInteractionController controller;
    return &controller;
}

bool UIPrintInteractionController::canPrintData(const std::string& data) {
    return CGImageSourceCopyPropertiesAtIndex(CGImageSourceCreateWithData(data), 0).count() > 0;
}

void UIPrintInteractionController::setPrintingItem(std::string data) {
    item_ = std::move(data);
    formatter_.reset();
}

void UIPrintInteractionController::setPrintFormatter(std::shared_ptr<UIPrintFormatter> formatter) {
    formatter_ = std::move(formatter);
    item_.clear();
}

// The printing item decoded upright, as the photo is seen, and whole (a print needs every
// pixel); false with *error when there is neither it nor a formatter.
bool UIPrintInteractionController::printable(CGImageRef* image, NSError* error) const {
    if (formatter_) return true;
    CGImageSourceRef source = CGImageSourceCreateWithData(item_);
    *image = CGImageSourceCreateImageAtIndex(source, 0);
    if (*image)
        *image = ImageIO_RedrawUpright(*image, CGImageSourceCopyPropertiesAtIndex(source, 0)[kCGImagePropertyOrientation].intValue());
    if (!*image) {
        if (error) *error = printError(kPrintErrorNotPrintable, "nothing printable");
        return false;
    }
    return true;
}

bool UIPrintInteractionController::printToPDFFile(const std::string& path, double widthInches, double heightInches,
                                                  NSError* error) {
    CGImageRef image;
    if (!printable(&image, error)) return false;
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(path));
    printer.setPageSize(QPageSize(QSizeF(widthInches, heightInches), QPageSize::Inch, QString(), QPageSize::ExactMatch));
    printer.setPageMargins(QMarginsF(0, 0, 0, 0));
    printer.setFullPage(true);
    return runJob(printer, image, error);
}

// Prints on `printer` as set up (output, page), with the print info's job name, colour
// and sides; the delegate hears willStartJob first.
bool UIPrintInteractionController::runJob(QPrinter& printer, const CGImageRef& image, NSError* error) {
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
    page.moveTo(0, 0);
    if (formatter_) {
        formatter_->drawInPage(painter, page);
    } else {
        const QImage& q = CGImage_QImage(*image);
        QSizeF fitted = QSizeF(q.size()).scaled(page.size(), Qt::KeepAspectRatio);
        QRectF target(page.center().x() - fitted.width() / 2, page.center().y() - fitted.height() / 2, fitted.width(), fitted.height());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, q);
    }
    if (!painter.end()) {
        if (error) *error = printError(kPrintErrorJobFailed, "the print job failed");
        return false;
    }
    return true;
}
