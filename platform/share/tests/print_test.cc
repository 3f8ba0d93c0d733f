// Print jobs into PDF files, checked with poppler's tools (pdfinfo, pdftoppm, pdftotext).
#include <gtest/gtest.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <cstdio>
#include <cstdlib>

#include "share/Print.h"
#include "share/UIViewPrintFormatter.h"
#include "uikit_testing/UITestHarness.h"
#include "test_support.h"

namespace {

using zqe_test::TempDir;

// Runs once around the whole test program: gtest calls SetUp before the first test and TearDown
// after the last. Qt needs a live QGuiApplication before fonts can be used, which the formatter
// tests below depend on.
struct QtEnvironment : ::testing::Environment {
    void SetUp() override {
        // Must come before the QGuiApplication is built, because Qt picks its platform plugin in
        // that constructor. The 1 overrides a value inherited from the shell, so no display is
        // needed.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // QGuiApplication keeps a reference to argc and uses argv for as long as it lives, so
        // these have to outlive SetUp.
        static int argc = 1;
        static char name[] = "platform_share_tests";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QGuiApplication>(argc, argv);
    }
    void TearDown() override { app.reset(); }
    std::unique_ptr<QGuiApplication> app;
};
// The initialiser runs before main, which registers the environment in time for RUN_ALL_TESTS.
// gtest owns and deletes the object.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

std::string run(const std::string& command) { return zqe_test::CommandOutput(command); }

// The value of one "Name:   value" line of pdfinfo's report.
std::string infoField(const std::string& report, const std::string& name) {
    // The leading newline ties the match to the start of a line, so a name that merely ends
    // another field's name is not taken.
    size_t at = report.find("\n" + name + ":");
    // The report's first line has no newline before it; rfind with position 0 tests just the very
    // start of the text.
    if (at == std::string::npos) at = report.rfind(name + ":", 0) == 0 ? 0 : std::string::npos;
    if (at == std::string::npos) return {};
    // Skips the padding after the colon: "Pages:           1" gives "1". An empty value stops at
    // its own newline and gives an empty string.
    size_t start = report.find_first_not_of(' ', report.find(':', at) + 1);
    return report.substr(start, report.find('\n', start) - start);
}

// Encodes in memory. The result is binary and may hold zero bytes, so it has to travel with its
// length and not as a C string.
std::string pngOf(const QImage& image) {
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    QImageWriter(&b, "png").write(image);
    return out.toStdString();
}

TEST(PrintToPDF, A4x6PhotoIsOnePageWithThePictureCentred) {
    TempDir dir;
    QImage photo(600, 400, QImage::Format_RGB32);  // landscape 6 x 4
    photo.fill(QColor(255, 0, 0));
    std::string bytes = pngOf(photo);
    ASSERT_TRUE(UIPrintInteractionController::canPrintData(bytes));
    auto* pc = UIPrintInteractionController::sharedPrintController();
    UIPrintInfo info = UIPrintInfo::printInfo();
    info.jobName = "Beach";
    info.duplex = UIPrintInfoDuplexLongEdge;
    pc->setPrintInfo(info);
    pc->setShowsPageRange(true);
    pc->setPrintingItem(bytes);
    NSError error;
    ASSERT_TRUE(pc->printToPDFFile(dir / "out.pdf", 4, 6, &error)) << error.localizedDescription;

    std::string pdfinfo = run("pdfinfo '" + dir / "out.pdf" + "'");
    EXPECT_EQ(infoField(pdfinfo, "Pages"), "1") << pdfinfo;
    // A point is 1/72 inch: 4 x 72 = 288 and 6 x 72 = 432. The paper stays upright although the
    // photo is landscape.
    EXPECT_EQ(infoField(pdfinfo, "Page size"), "288 x 432 pts") << pdfinfo;
    EXPECT_EQ(infoField(pdfinfo, "Title"), "Beach") << pdfinfo;

    // 30 dpi: a 120 x 180 page; the 4 x 2.67 in picture fills rows 50 to 129.
    run("pdftoppm -r 30 -png -singlefile '" + dir / "out.pdf" + "' '" + dir / "page" + "'");
    // With -singlefile pdftoppm adds no page number to the name, so the output is exactly
    // page.png.
    QImage page(QString::fromStdString(dir / "page.png"));
    ASSERT_EQ(page.width(), 120);
    ASSERT_EQ(page.height(), 180);
    // The loose limits leave room for colour rounding and for blended pixels at the picture's
    // edges.
    auto isRed = [&](int x, int y) {
        QColor c = page.pixelColor(x, y);
        return c.red() > 200 && c.green() < 60 && c.blue() < 60;
    };
    auto isWhite = [&](int x, int y) {
        QColor c = page.pixelColor(x, y);
        return c.red() > 240 && c.green() > 240 && c.blue() > 240;
    };
    // Walks down the middle column and keeps the first and last red row. Both stay -1 if nothing
    // red was drawn, which fails the two checks below.
    int top = -1, bottom = -1;
    for (int y = 0; y < page.height(); ++y)
        if (isRed(60, y)) {
            if (top < 0) top = y;
            bottom = y;
        }
    // At 120 pixels wide the 600 x 400 photo is 80 high; (180 - 80) / 2 = 50 rows stay free above
    // it, and its last row is 50 + 79 = 129.
    EXPECT_NEAR(top, 50, 1);
    EXPECT_NEAR(bottom, 129, 1);
    // One pixel in from either side: the picture reaches across the paper with no margin.
    EXPECT_TRUE(isRed(1, 90));
    EXPECT_TRUE(isRed(118, 90));
    EXPECT_TRUE(isWhite(60, 10));
    EXPECT_TRUE(isWhite(60, 170));
}

TEST(PrintToPDF, PrintingItemsPrintAPageEachInTheirOrder) {
    TempDir dir;
    std::vector<std::string> items;
    for (QColor colour : {QColor(255, 0, 0), QColor(0, 0, 255)}) {
        // 400 x 600 has the same 2:3 shape as the 4 x 6 paper, so the picture can cover its page.
        QImage photo(400, 600, QImage::Format_RGB32);
        photo.fill(colour);
        items.push_back(pngOf(photo));
    }
    auto* pc = UIPrintInteractionController::sharedPrintController();
    pc->setPrintInfo(UIPrintInfo::printInfo());
    pc->setPrintingItems(items);
    ASSERT_TRUE(pc->printToPDFFile(dir / "two.pdf", 4, 6));
    EXPECT_EQ(infoField(run("pdfinfo '" + dir / "two.pdf" + "'"), "Pages"), "2");
    for (int n : {1, 2}) {
        const std::string page = dir / ("page" + std::to_string(n));
        run("pdftoppm -r 20 -png -singlefile -f " + std::to_string(n) + " -l " + std::to_string(n) + " '" +
            dir / "two.pdf" + "' '" + page + "'");
        // At 20 dpi the page is 80 x 120 pixels, so this is its centre.
        const QColor c = QImage(QString::fromStdString(page + ".png")).pixelColor(40, 60);
        // Comparing with the page number checks presence and absence together: swapped pages or a
        // repeated picture would fail.
        EXPECT_EQ(c.red() > 200, n == 1) << n;
        EXPECT_EQ(c.blue() > 200, n == 2) << n;
    }
    // One item that does not decode spoils the job: nothing printable.
    pc->setPrintingItems({items[0], "not an image"});
    NSError error;
    EXPECT_FALSE(pc->printToPDFFile(dir / "bad.pdf", 4, 6, &error));
    EXPECT_EQ(error.code, kPrintErrorNotPrintable);
}

// Draws real text through the painter it is given, so the test can tell text output from a page
// turned into an image.
struct TextFormatter : UIPrintFormatter {
    void drawInPage(QPainter& painter, const QRectF& page) override {
        QFont f("DejaVu Sans");
        f.setPointSize(24);
        painter.setFont(f);
        painter.drawText(page, Qt::AlignCenter, "Printed words stay words");
    }
};

TEST(PrintToPDF, PrintFormatterKeepsItsTextAsText) {
    TempDir dir;
    auto* pc = UIPrintInteractionController::sharedPrintController();
    pc->setPrintFormatter(std::make_shared<TextFormatter>());
    ASSERT_TRUE(pc->printToPDFFile(dir / "text.pdf", 8.5, 11));
    // The dash sends the text to standard output. pdftotext does not read words out of pictures,
    // so a page drawn as an image would yield nothing here.
    std::string text = run("pdftotext '" + dir / "text.pdf" + "' -");
    EXPECT_NE(text.find("Printed words stay words"), std::string::npos) << text;
}

TEST(PrintToPDF, AViewsPrintFormatterKeepsItsLabelsAsText) {
    TempDir dir;
    UITestHarness h{UIUserInterfaceIdiomPhone, {320, 568}, 1};
    auto page = std::make_shared<UIView>(CGRectMake(0, 0, 320, 200));
    page->setBackgroundColor(UIColor::whiteColor());
    auto label = std::make_shared<UILabel>(CGRectMake(20, 20, 280, 30));
    label->setText("Account settings for printing");
    page->addSubview(label);
    auto* pc = UIPrintInteractionController::sharedPrintController();
    pc->setPrintFormatter(UIView_viewPrintFormatter(page));
    ASSERT_TRUE(pc->printToPDFFile(dir / "view.pdf", 8.5, 11));
    std::string text = run("pdftotext '" + dir / "view.pdf" + "' -");
    EXPECT_NE(text.find("Account settings for printing"), std::string::npos) << text;
}

TEST(PrintToPDF, NothingPrintableIsAnError) {
    TempDir dir;
    EXPECT_FALSE(UIPrintInteractionController::canPrintData("no image"));
    auto* pc = UIPrintInteractionController::sharedPrintController();
    pc->setPrintingItem("no image");
    NSError error;
    EXPECT_FALSE(pc->printToPDFFile(dir / "x.pdf", 4, 6, &error));
    EXPECT_EQ(error.code, kPrintErrorNotPrintable);
    // The item is now a valid image, so the next failure can come only from the path, whose
    // folders do not exist. Its pixels are left unset because nothing looks at them.
    pc->setPrintingItem(pngOf(QImage(10, 10, QImage::Format_RGB32)));
    EXPECT_FALSE(pc->printToPDFFile(dir / "missing/folder/x.pdf", 4, 6, &error));
    EXPECT_EQ(error.code, kPrintErrorJobFailed);
}

}  // namespace
