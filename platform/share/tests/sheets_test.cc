// The sheets over the transports: mail compose, sharing, preview, open-in menus.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include <QImage>

#include "assets/ALAssetsLibrary.h"
#include "imageio/ImageIO.h"
#include "foundation/NSFileManager.h"
#include "net/NSURLConnection.h"
#include "share/ABAddressBook.h"
#include "share/MFMailComposeViewController.h"
#include "share/Print.h"
#include "share/QLPreviewController.h"
#include "share/UIActivityViewController.h"
#include "share/UIDocumentInteractionController.h"
#include "test_support.h"
#include "uikit/UIPopoverController.h"
#include "uikit_testing/UITestHarness.h"

namespace {

using zqe_test::TempDir;

// One application object serves the whole run. The offscreen platform lets the tests lay out
// windows and read back their pixels with no display attached.
struct QtEnvironment : ::testing::Environment {
    void SetUp() override {
        // Has to be set before the constructor below, where Qt reads it.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Static because the application goes on using argc and argv after SetUp has returned.
        static int argc = 1;
        static char name[] = "platform_share_sheets_tests";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QGuiApplication>(argc, argv);
    }
    void TearDown() override { app.reset(); }
    std::unique_ptr<QGuiApplication> app;
};
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// A file that is missing or still empty gives an empty string and no error; the open-in test polls
// on that.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The 40 x 30 size is checked again in the preview test, so change both together. The encoder's
// result is dereferenced unchecked, which assumes that encoding succeeds.
std::string pngBytes() {
    return *ImageIO_EncodePNG(CGImageCreateFilled(40, 30, 0xff2080ff));
}

// Members are built in the order they are declared and destroyed in reverse. The harness must
// therefore stand before the window it makes, and the temporary folder comes first so that it
// outlasts everything that writes into it.
class Sheets : public ::testing::Test {
protected:
    void SetUp() override {
        // Mail sent in a test ends up as a file under this folder, and lastPath() names the newest
        // one. A new outbox for each test means that an empty lastPath() proves nothing was sent.
        outbox = std::make_shared<OutboxTransport>(dir / "Outbox", "me@example.test");
        MFMail_SetTransport(outbox);
        window->setRootViewController(root);
        h.settle();
    }
    // The transport is a process-wide setting, so it is cleared before this test's folder goes
    // away.
    void TearDown() override { MFMail_SetTransport(nullptr); }
    TempDir dir;
    std::shared_ptr<OutboxTransport> outbox;
    UITestHarness h{UIUserInterfaceIdiomPhone, {320, 568}, 1};
    UIWindowPtr window = h.makeWindow();
    UIViewControllerPtr root = std::make_shared<UIViewController>();
};

// Plays the application's part: the sheet reports its result, and the delegate is the one who
// takes it down. Without the dismissal here the compose sheet would still be presented when the
// tests check for it.
struct MailWatcher : MFMailComposeViewControllerDelegate {
    std::vector<MFMailComposeResult> results;
    void mailComposeController_didFinishWithResult_error(MFMailComposeViewController* c, MFMailComposeResult r,
                                                         const NSError&) override {
        results.push_back(r);
        c->dismissViewControllerAnimated_completion(false, nullptr);
    }
};

TEST_F(Sheets, ComposeSendsWhatItsFieldsHoldThroughTheTransport) {
    auto compose = std::make_shared<MFMailComposeViewController>();
    auto watcher = std::make_shared<MailWatcher>();
    compose->setMailComposeDelegate(watcher);
    compose->setSubject("Photos");
    compose->addAttachmentData_mimeType_fileName(pngBytes(), "image/png", "beach.png");
    root->presentViewController_animated_completion(compose, false, nullptr);
    h.settle();
    // The user types the recipient, then taps Send.
    h.tap(compose->toField());
    h.type("friend@example.test");
    h.tap(h.button("Send"));
    h.settle();
    // Saved and not Sent, since the outbox keeps the message in a file instead of delivering it.
    ASSERT_EQ(watcher->results, (std::vector<MFMailComposeResult>{MFMailComposeResultSaved}));
    EXPECT_EQ(root->presentedViewController(), nullptr);
    std::string mail = readFile(outbox->lastPath());
    EXPECT_NE(mail.find("To: friend@example.test"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Subject: Photos"), std::string::npos);
    EXPECT_NE(mail.find("beach.png"), std::string::npos);
    // One result per sheet.
    compose->send();
    // The sheet has already finished and gone, but the local pointer keeps it alive, so a late
    // send() can be tried; it must not report a second time.
    EXPECT_EQ(watcher->results.size(), 1u);
}

TEST_F(Sheets, ComposeCancelSendsNothing) {
    auto compose = std::make_shared<MFMailComposeViewController>();
    auto watcher = std::make_shared<MailWatcher>();
    compose->setMailComposeDelegate(watcher);
    root->presentViewController_animated_completion(compose, false, nullptr);
    h.settle();
    h.tap(h.button("Cancel"));
    EXPECT_EQ(watcher->results, (std::vector<MFMailComposeResult>{MFMailComposeResultCancelled}));
    EXPECT_TRUE(outbox->lastPath().empty());
}

// An activity with no sheet of its own: performActivity finishes at once, so the sharing sheet can
// report the result within the tap. The counters show whether preparing and performing happened
// once each.
struct OpenInActivity : UIActivity {
    int prepared = 0, performed = 0;
    std::string activityType() const override { return "com.norvel.openIn"; }
    std::string activityTitle() const override { return "Open In"; }
    bool canPerformWithActivityItems(const std::vector<NSValueBox>& items) override { return !items.empty(); }
    void prepareWithActivityItems(const std::vector<NSValueBox>&) override { ++prepared; }
    void performActivity() override {
        ++performed;
        activityDidFinish(true);
    }
};

TEST_F(Sheets, ASharingSheetRunsTheChosenActivityAndReportsItOnce) {
    auto own = std::make_shared<OpenInActivity>();
    auto sheet = UIActivityViewController::initWithActivityItems_applicationActivities({NSData{pngBytes()}}, {own});
    std::vector<std::pair<std::string, bool>> done;
    sheet->setCompletionHandler([&](const std::string& type, bool completed) { done.push_back({type, completed}); });
    // The application's own activity comes before the built-in ones. PNG data suits mail, printing
    // and the camera roll, which makes 1 + 3 = 4.
    auto offered = sheet->availableActivities();
    ASSERT_EQ(offered.size(), 4u);
    EXPECT_EQ(offered[0]->activityType(), "com.norvel.openIn");
    EXPECT_EQ(offered[1]->activityType(), UIActivityTypeMail);
    EXPECT_EQ(offered[2]->activityType(), UIActivityTypePrint);
    EXPECT_EQ(offered[3]->activityType(), UIActivityTypeSaveToCameraRoll);
    root->presentViewController_animated_completion(sheet, false, nullptr);
    h.settle();
    h.tap(h.button("Open In"));
    // The completion handler here only records, so the sheet is still up and its Cancel can be
    // tapped. The sheet has already reported, so this tap must add no second entry to done.
    h.tap(h.button("Cancel"));
    EXPECT_EQ(own->prepared, 1);
    EXPECT_EQ(own->performed, 1);
    EXPECT_EQ(done, (std::vector<std::pair<std::string, bool>>{{"com.norvel.openIn", true}}));

    // Mail shows its compose sheet over the sharing sheet; cancelling it ends both.
    auto second = UIActivityViewController::initWithActivityItems_applicationActivities({std::string("look")}, {});
    second->setExcludedActivityTypes({"com.norvel.openIn"});
    done.clear();
    second->setCompletionHandler([&](const std::string& type, bool completed) { done.push_back({type, completed}); });
    // Nothing has dismissed the first sheet yet, and root has to be free before it can present the
    // second.
    root->dismissViewControllerAnimated_completion(false, nullptr);
    root->presentViewController_animated_completion(second, false, nullptr);
    h.settle();
    h.tap(h.button("Mail"));
    h.settle();
    // On a phone the sharing sheet itself presents the compose sheet, so it is looked for there
    // and not on root.
    auto compose = std::dynamic_pointer_cast<MFMailComposeViewController>(second->presentedViewController());
    ASSERT_NE(compose, nullptr);
    // A plain string among the items becomes the body of the mail, not an attachment.
    EXPECT_EQ(compose->message().body, "look");
    compose->cancel();
    // Lets a second of the harness's time pass, enough for the animated dismissal to end.
    h.advance(1);
    // A cancelled activity is reported under its own type. Cancelling the sharing sheet itself
    // gives an empty type instead, as the next test shows.
    EXPECT_EQ(done, (std::vector<std::pair<std::string, bool>>{{UIActivityTypeMail, false}}));
    EXPECT_EQ(second->presentedViewController(), nullptr);
}

// Counts the appearance callbacks a screen receives. It calls the base class first, so the screen
// otherwise behaves as a plain controller.
struct AppearanceCounter : UIViewController {
    int disappeared = 0, appeared = 0;
    void viewWillDisappear(bool animated) override {
        UIViewController::viewWillDisappear(animated);
        ++disappeared;
    }
    void viewWillAppear(bool animated) override {
        UIViewController::viewWillAppear(animated);
        ++appeared;
    }
};

// On a phone the sharing sheet rises from the screen's foot as a panel over the screen it
// shares from, which stays in sight, dimmed, and neither disappears nor appears again for
// it; turned, the panel spans the wider foot; cancelled, it goes down and the screen is
// as it was.
TEST_F(Sheets, OnAPhoneTheSharingSheetRisesFromTheFootOverItsDimmedScreen) {
    auto screen = std::make_shared<AppearanceCounter>();
    screen->view()->setBackgroundColor(UIColor::redColor());
    window->setRootViewController(screen);
    h.settle();
    // Becoming the window's root has already made the screen appear; starting again from zero
    // leaves just what the sheet causes.
    screen->appeared = 0;
    auto sheet = UIActivityViewController::initWithActivityItems_applicationActivities({std::string("look")}, {});
    bool cancelled = false;
    // An empty type with completed false means that the user cancelled the sheet without choosing
    // an activity.
    sheet->setCompletionHandler([&](const std::string& type, bool completed) { cancelled = type.empty() && !completed; });
    screen->presentViewController_animated_completion(sheet, true, nullptr);
    h.advance(1);

    const CGSize size = h.interfaceSize();
    // Measured in interface coordinates, which turn with the device, so the same checks hold after
    // the rotation below.
    const CGRect panel = h.interfaceFrameOf(sheet->view());
    EXPECT_EQ(panel.origin.x, 0);
    EXPECT_EQ(panel.size.width, size.width);
    EXPECT_EQ(CGRectGetMaxY(panel), size.height) << "against the foot";
    // On the 568 point high screen the panel has to start lower than about 189.
    EXPECT_GT(panel.origin.y, size.height / 3) << "a panel, not a page: " << panel.origin.y;
    const CGRect cancel = h.interfaceFrameOf(h.button("Cancel"));
    EXPECT_TRUE(CGRectContainsRect(panel, cancel));
    EXPECT_EQ(screen->disappeared, 0);
    Snapshot shot = h.snapshot();
    // Half way between the screen's top and the panel's top, so it is clear of both. It is used
    // again after the sheet has gone.
    const CGPoint above = CGPointMake(size.width / 2, panel.origin.y / 2);
    // The screen's red is 255 undimmed. The range accepts a moderate veil: black at 40 percent,
    // for example, would leave 255 x 0.6 = 153.
    EXPECT_GT(shot.redAt(above), 110) << "the screen shows above the panel";
    EXPECT_LT(shot.redAt(above), 200) << "dimmed";
    // Low green shows that this is the red screen itself; a white or grey page there would have
    // green as high as red.
    EXPECT_LT(shot.greenAt(above), 20);
    EXPECT_GT(shot.greenAt(CGPointMake(size.width / 2, panel.origin.y + 5)), 200) << "the panel's light page";

    h.rotate(UIInterfaceOrientationLandscapeRight);
    h.advance(1);
    const CGSize turned = h.interfaceSize();
    // Stops here if the turn had no effect, since the checks below would then compare the panel
    // with its old shape.
    ASSERT_GT(turned.width, turned.height);
    const CGRect turnedPanel = h.interfaceFrameOf(sheet->view());
    EXPECT_EQ(turnedPanel.size.width, turned.width);
    EXPECT_EQ(CGRectGetMaxY(turnedPanel), turned.height);
    // The rows are the same ones, so turning changes the panel's width but not its height.
    EXPECT_EQ(turnedPanel.size.height, panel.size.height);
    // Ten points stay free on either side: 568 - 20 = 548.
    EXPECT_EQ(h.interfaceFrameOf(h.button("Cancel")).size.width, turned.width - 20) << "its rows span it";
    // Back to portrait, so that size and above, both measured there, fit the last snapshot.
    h.rotate(UIInterfaceOrientationPortrait);
    h.advance(1);

    h.tap(h.button("Cancel"));
    EXPECT_TRUE(cancelled);
    // Cancel reports to the handler, which here just sets a flag, so the presenting screen has to
    // take the sheet down itself.
    screen->dismissViewControllerAnimated_completion(true, nullptr);
    h.advance(1);
    EXPECT_EQ(screen->presentedViewController(), nullptr);
    EXPECT_EQ(sheet->view()->window(), nullptr);
    // Still zero after showing, turning and dismissing: the screen was in sight throughout, so it
    // gets no appearance callbacks.
    EXPECT_EQ(screen->disappeared, 0);
    EXPECT_EQ(screen->appeared, 0);
    shot = h.snapshot();
    EXPECT_GT(shot.redAt(above), 240) << "no longer dimmed";
    // Ten points above the foot, where the panel stood, the screen's red is back.
    EXPECT_GT(shot.redAt(CGPointMake(size.width / 2, size.height - 10)), 240) << "the panel has gone";
}

// The application asks for light status text; the light sheets that lie under the status
// bar on a phone (the sharing sheet, the compose sheet over it) show it dark, and the
// application's own screen shows it light again once they are gone.
TEST_F(Sheets, OnAPhoneTheStatusTextIsDarkOverTheLightSheets) {
    auto& app = UIApplication::sharedApplication();
    app.setStatusBarStyle(UIStatusBarStyleLightContent);
    // Dark grey is about 85 in each channel, far below the limit of 200, so a brighter pixel in
    // the bar must belong to the text.
    root->view()->setBackgroundColor(UIColor::darkGrayColor());
    // The darkest and the lightest of the status bar's text (the middle of the bar).
    auto statusText = [&] {
        const Snapshot shot = h.snapshot();
        // Both start at the opposite extreme, so the first pixel read replaces them.
        int darkest = 255, lightest = 0;
        // A patch of 60 x 14 points around x = 160, the middle of the 320 point wide screen.
        for (int x = 130; x < 190; ++x)
            for (int y = 3; y < 17; ++y) {
                const uint32_t px = shot.pixel(x, y);
                const int r = px >> 16 & 0xff, g = px >> 8 & 0xff, b = px & 0xff;
                // Takes the highest channel for darkness and the lowest for lightness, so a pixel
                // counts as dark or light only if its three channels agree. Pure red (255, 0, 0)
                // gives 255 here and 0 below, and so passes for neither.
                darkest = std::min(darkest, std::max({r, g, b}));
                lightest = std::max(lightest, std::min({r, g, b}));
            }
        return std::pair{darkest, lightest};
    };
    EXPECT_GT(statusText().second, 200) << "the app's screen: light text";
    auto sheet = UIActivityViewController::initWithActivityItems_applicationActivities({std::string("look")}, {});
    root->presentViewController_animated_completion(sheet, false, nullptr);
    h.settle();
    EXPECT_GT(statusText().second, 200) << "the sharing sheet at the foot: the app's light text over its screen";
    h.tap(h.button("Mail"));
    h.settle();
    auto compose = std::dynamic_pointer_cast<MFMailComposeViewController>(sheet->presentedViewController());
    ASSERT_NE(compose, nullptr);
    // The compose sheet reaches under the status bar. Its page is light, so a pixel below 60 there
    // must be text.
    EXPECT_LT(statusText().first, 60) << "the compose sheet: dark text";
    compose->cancel();
    h.advance(1);
    // Cancelling the mail leaves the sharing sheet presented, and no completion handler is set to
    // remove it.
    root->dismissViewControllerAnimated_completion(false, nullptr);
    h.settle();
    EXPECT_GT(statusText().second, 200) << "the app's screen again: light text";
    // The application object is shared, so its style is put back for whatever runs next in this
    // process.
    app.setStatusBarStyle(UIStatusBarStyleDefault);
}

// Uses the overloads that fill an error_code, so a missing folder gives an empty list and not an
// exception. The order of the paths is up to the file system.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        out.push_back(it->path().string());
    return out;
}

// Wraps the path as a file URL object, the form in which an application hands over a file instead
// of its bytes.
NSValueBox fileItem(const std::string& path) {
    return NSValueBox(std::make_shared<NSURLObject>(NSURL::fileURLWithPath(path)));
}

// The sheet the platform shows for files the app hands it by their URLs: the built-in
// activities that fit each kind, and each one's way to its stand-in (the outbox, a PDF
// in Documents, the device's photo library).
TEST_F(Sheets, ASheetOfFilesOffersWhatFitsThemAndEachActivityReachesItsStandIn) {
    // The sandbox home and the library settings are process-wide. Both point into the temporary
    // folder for this test and are reset at its end.
    NSSandbox_SetHomeDirectory(dir / "home");
    mkdir((dir / "library").c_str(), 0700);
    ALAssetsLibrarySettings library;
    library.libraryRoot = dir / "library";
    library.indexPath = dir / "assets-index.sqlite";
    ALAssetsLibrary_SetSettings(library);
    const std::string photo = dir / "My Photo.JPG";
    const std::string jpeg = *ImageIO_EncodeJPEG(CGImageCreateFilled(60, 40, 0xff20c040), 0.95);
    // The unnamed stream closes at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(photo, std::ios::binary) << jpeg;
    std::ofstream(dir / "notes.txt") << "words";
    // Named like a picture but not one: the table below expects mail alone for it, so the offer
    // depends on the content and not on the extension.
    std::ofstream(dir / "fake.jpg") << "not a picture";

    // The files put on one sheet and the built-in activities expected for them, in the order they
    // are offered.
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> offered;
    };
    const Case cases[] = {
        {{photo}, {UIActivityTypeMail, UIActivityTypePrint, UIActivityTypeSaveToCameraRoll}},
        {{dir / "notes.txt"}, {UIActivityTypeMail}},
        {{dir / "fake.jpg"}, {UIActivityTypeMail}},
        {{dir / "missing.jpg"}, {}},
        {{dir.path()}, {}},  // a folder is no file to attach
    };
    for (const Case& c : cases) {
        // Names the file in a failure message, since the cases share the same check.
        SCOPED_TRACE(c.files.front());
        std::vector<NSValueBox> items;
        for (const auto& f : c.files) items.push_back(fileItem(f));
        std::vector<std::string> offered;
        for (auto& a : UIActivityViewController::initWithActivityItems_applicationActivities(items, {})->availableActivities())
            offered.push_back(a->activityType());
        EXPECT_EQ(offered, c.offered);
    }

    std::vector<std::pair<std::string, bool>> done;
    // Opens a sheet for the photo, taps the named activity and returns the sheet, so that the
    // caller can look at what it presented.
    auto show = [&](const std::string& activity) {
        auto sheet = UIActivityViewController::initWithActivityItems_applicationActivities({fileItem(photo)}, {});
        // Runs after show has returned. That works because it refers just to done and the fixture,
        // not to locals of show.
        sheet->setCompletionHandler([&](const std::string& type, bool completed) {
            done.push_back({type, completed});
            // Dismissing from root takes away the sharing sheet together with whatever is shown
            // over it. The later checks that root presents nothing rest on this.
            root->dismissViewControllerAnimated_completion(false, nullptr);
        });
        root->presentViewController_animated_completion(sheet, false, nullptr);
        h.settle();
        h.tap(h.button(activity));
        h.advance(1);  // the activity's own sheet slides in
        return sheet;
    };

    // Mail: the file attached under its own name and type.
    auto sheet = show("Mail");
    auto compose = std::dynamic_pointer_cast<MFMailComposeViewController>(sheet->presentedViewController());
    ASSERT_NE(compose, nullptr);
    ASSERT_EQ(compose->message().attachments.size(), 1u);
    EXPECT_EQ(compose->message().attachments[0].fileName, "My Photo.JPG");
    EXPECT_EQ(compose->message().attachments[0].mimeType, "image/jpeg");
    // Compared inside EXPECT_TRUE so that a failure does not print the raw JPEG bytes.
    EXPECT_TRUE(compose->message().attachments[0].data == jpeg);
    h.tap(compose->toField());
    h.type("friend@example.test");
    h.tap(h.button("Send"));
    h.advance(1);
    // The outbox result is Saved, and the activity still counts that as completed.
    EXPECT_EQ(done, (std::vector<std::pair<std::string, bool>>{{UIActivityTypeMail, true}}));
    const std::string mail = readFile(outbox->lastPath());
    // The message is cut to 2000 characters because the encoded attachment follows the headers.
    EXPECT_NE(mail.find("Content-Type: image/jpeg"), std::string::npos) << mail.substr(0, 2000);
    EXPECT_NE(mail.find("My Photo.JPG"), std::string::npos);
    EXPECT_EQ(root->presentedViewController(), nullptr);

    // Print: the printer options over the sheet; Save as PDF makes a page that shows the
    // picture.
    done.clear();
    sheet = show("Print");
    // Stops here if the printer options did not come up, before the taps that need their buttons.
    ASSERT_NE(sheet->presentedViewController(), nullptr);
    h.tap(h.button(UIPrintInteractionController::kSaveAsPDF));
    h.tap(h.button("Print"));
    h.advance(1);
    EXPECT_EQ(done, (std::vector<std::pair<std::string, bool>>{{UIActivityTypePrint, true}}));
    const std::string pdf = UIPrintInteractionController::sharedPrintController()->lastPDFPath();
    // The whole file name is kept as the job's name and ".pdf" is added, which is why both
    // extensions appear.
    EXPECT_EQ(pdf, dir / "home/Documents/My Photo.JPG.pdf");
    zqe_test::CommandOutput("pdftoppm -r 20 -png -singlefile '" + pdf + "' '" + dir / "page" + "'");
    QImage page(QString::fromStdString(dir / "page.png"));
    ASSERT_FALSE(page.isNull());
    // The picture is centred on its page, so the middle pixel lies inside it whatever the paper
    // size.
    const QColor middle = page.pixelColor(page.width() / 2, page.height() / 2);
    // The photo was filled with 0xff20c040: red 0x20, green 0xc0, blue 0x40. The tolerance of 12
    // covers JPEG loss and the rendering of the page.
    EXPECT_NEAR(middle.red(), 0x20, 12);
    EXPECT_NEAR(middle.green(), 0xc0, 12);
    EXPECT_NEAR(middle.blue(), 0x40, 12);
    EXPECT_EQ(root->presentedViewController(), nullptr);

    // Save Image: the file's bytes, as stored, in the library's Camera Roll.
    done.clear();
    sheet = show("Save Image");
    // Saving may finish after the tap has returned, so this polls. Each try lets the harness
    // settle first, which gives a pending completion the chance to run.
    ASSERT_TRUE(zqe_test::Eventually([&] {
        h.settle();
        return !done.empty();
    }));
    EXPECT_EQ(done, (std::vector<std::pair<std::string, bool>>{{UIActivityTypeSaveToCameraRoll, true}}));
    const auto saved = filesIn(dir / "library/Camera Roll");
    ASSERT_EQ(saved.size(), 1u);
    // Equal byte for byte, so the picture was stored without being decoded and encoded again.
    EXPECT_TRUE(readFile(saved[0]) == jpeg);
    EXPECT_EQ(root->presentedViewController(), nullptr);

    // Reset before the temporary folder is removed, so that neither setting is left pointing into
    // it.
    ALAssetsLibrary_SetSettings(ALAssetsLibrarySettings{});
    NSSandbox_SetHomeDirectory("");
}

// Data source and delegate in one object: it serves the paths in files and counts dismissals.
struct Items : QLPreviewControllerDataSource, QLPreviewControllerDelegate {
    std::vector<std::string> files;
    int dismissed = 0;
    int numberOfPreviewItemsInPreviewController(QLPreviewController*) override { return static_cast<int>(files.size()); }
    std::string previewController_previewItemAtIndex(QLPreviewController*, int i) override {
        // Unchecked: the preview must ask for indexes from 0 to files.size() - 1.
        return files[static_cast<size_t>(i)];
    }
    void previewControllerDidDismiss(QLPreviewController*) override { ++dismissed; }
};

TEST_F(Sheets, ThePreviewShowsPicturesAndNamesAndSwipesBetweenThem) {
    auto items = std::make_shared<Items>();
    std::ofstream(dir / "a.png", std::ios::binary) << pngBytes();
    std::ofstream(dir / "notes.txt") << "words";
    items->files = {"file://" + dir / "a.png", dir / "notes.txt"};
    auto preview = std::make_shared<QLPreviewController>();
    preview->setDataSource(items);
    preview->setDelegate(items);
    root->presentViewController_animated_completion(preview, false, nullptr);
    h.settle();
    // The URL given above comes back as a plain path.
    EXPECT_EQ(preview->currentPreviewItemPath(), dir / "a.png");
    ASSERT_NE(preview->imageView()->image(), nullptr);
    EXPECT_EQ(preview->imageView()->image()->size(), CGSizeMake(40, 30));
    // A quick swipe 240 points to the left, which moves on to the next item.
    h.drag(CGPointMake(280, 300), CGPointMake(40, 300), 0.15);
    h.settle();
    EXPECT_EQ(preview->currentPreviewItemIndex(), 1);
    // A text file has no picture to show, so the image view is hidden and the file's name stands
    // in for it.
    EXPECT_TRUE(preview->imageView()->isHidden());
    EXPECT_EQ(preview->nameLabel()->text(), "notes.txt");
    preview->setCurrentPreviewItemIndex(7);
    // Valid indexes are 0 and 1; 7 is ignored and the current item stays as it was.
    EXPECT_EQ(preview->currentPreviewItemIndex(), 1);
    preview->done();
    h.advance(1);
    EXPECT_EQ(items->dismissed, 1);
}

// The three callbacks write to one log, so a test can check their order as well as their number.
struct OpenInWatcher : UIDocumentInteractionControllerDelegate {
    std::vector<std::string> log;
    void documentInteractionController_willBeginSendingToApplication(UIDocumentInteractionController*,
                                                                    const std::string& app) override {
        log.push_back("will " + app);
    }
    void documentInteractionController_didEndSendingToApplication(UIDocumentInteractionController*,
                                                                 const std::string& app) override {
        log.push_back("did " + app);
    }
    void documentInteractionControllerDidDismissOpenInMenu(UIDocumentInteractionController*) override {
        log.push_back("dismissed");
    }
};

TEST_F(Sheets, TheOpenInMenuLaunchesTheChosenApplicationWithTheFile) {
    // A private data folder with one desktop entry that records what it was given (each
    // test runs in its own process, so GIO reads these folders first).
    mkdir((dir / "data").c_str(), 0700);
    // mkdir makes a single level, so the parent folder above has to exist first.
    mkdir((dir / "data/applications").c_str(), 0700);
    // Stays empty and serves as both configuration folders below, so the user's own default
    // applications play no part.
    mkdir((dir / "none").c_str(), 0700);
    // The script writes its first argument to the file "opened". printf '%s' adds no newline, so
    // the content can be compared with the path directly.
    std::ofstream(dir / "record") << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << dir.path() << "/opened\"\n";
    // Without the execute bit the desktop entry could not be launched.
    chmod((dir / "record").c_str(), 0755);
    // In a desktop entry %f is replaced by the path of one local file, which becomes the script's
    // $1.
    std::ofstream(dir / "data/applications/zqe-test-viewer.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Viewer\nExec=" << dir.path() << "/record %f\nMimeType=image/png;\n";
    // GIO looks up the applications for a type in this cache, so the entry has to be listed here
    // as well as in its own file.
    std::ofstream(dir / "data/applications/mimeinfo.cache") << "[MIME Cache]\nimage/png=zqe-test-viewer.desktop;\n";
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    // The system folders stay in the search path, which keeps the shared MIME database within
    // reach for recognising the PNG.
    setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
    setenv("XDG_CONFIG_HOME", (dir / "none").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir / "none").c_str(), 1);
    std::ofstream(dir / "photo.png", std::ios::binary) << pngBytes();

    auto doc = UIDocumentInteractionController::interactionControllerWithURL("file://" + dir / "photo.png");
    auto watcher = std::make_shared<OpenInWatcher>();
    doc->setDelegate(watcher);
    ASSERT_TRUE(doc->presentOpenInMenuFromRect_inView_animated(CGRectMake(100, 100, 40, 40), root->view(), false));
    h.settle();
    EXPECT_TRUE(doc->isMenuVisible());
    // Checks just the first entry, because applications from the system folders may be listed
    // after it.
    EXPECT_EQ(doc->menuApplications().front().name, "Test Viewer");
    h.tap(h.button("Test Viewer"));
    h.advance(1);
    // The delegate is told by desktop file name, not by the title on the button, and the menu's
    // dismissal comes last.
    EXPECT_EQ(watcher->log, (std::vector<std::string>{"will zqe-test-viewer.desktop", "did zqe-test-viewer.desktop",
                                                      "dismissed"}));
    EXPECT_FALSE(doc->isMenuVisible());
    std::string opened;
    // The application runs as a process of its own, so its output may arrive late. The loop waits
    // up to 250 x 20 ms = 5 s and ends as soon as there is something to read.
    for (int i = 0; i < 250 && opened.empty(); ++i) {
        opened = readFile(dir / "opened");
        if (opened.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The controller was given a file URL, and the application receives the plain path.
    EXPECT_EQ(opened, dir / "photo.png");

    // A file no application takes: no menu.
    std::ofstream(dir / "x.zqe-nothing") << "?";
    auto none = UIDocumentInteractionController::interactionControllerWithURL(dir / "x.zqe-nothing");
    EXPECT_FALSE(none->presentOpenInMenuFromRect_inView_animated(CGRectMake(0, 0, 1, 1), root->view(), false));
    EXPECT_FALSE(none->isMenuVisible());
}

// Logs the start of a job and the dismissal of the options, so a printed job can be told from a
// cancelled one.
struct PrintWatcher : UIPrintInteractionControllerDelegate {
    std::vector<std::string> log;
    void printInteractionControllerWillStartJob(UIPrintInteractionController&) override { log.push_back("start"); }
    void printInteractionControllerWillDismissPrinterOptions(UIPrintInteractionController&) override {
        log.push_back("dismiss");
    }
};

TEST_F(Sheets, ThePrinterSheetSavesAPDFNamedAfterTheJobOrCancels) {
    NSSandbox_SetHomeDirectory(dir / "home");
    auto* pc = UIPrintInteractionController::sharedPrintController();
    auto watcher = std::make_shared<PrintWatcher>();
    pc->setDelegate(watcher);
    UIPrintInfo info;
    // Tries to climb out of the Documents folder; the file must come out there as "_Beach
    // photo.pdf".
    info.jobName = "../Beach photo";
    pc->setPrintInfo(info);
    pc->setPrintingItem(pngBytes());
    std::vector<std::pair<bool, long>> done;
    // Keeps the error's code, which is 0 when there was no error.
    auto handler = [&](UIPrintInteractionController*, bool completed, const NSError& e) { done.push_back({completed, e.code}); };
    ASSERT_TRUE(pc->presentAnimated_completionHandler(false, handler));
    EXPECT_FALSE(pc->presentAnimated_completionHandler(false, handler));  // one sheet at a time
    h.settle();
    EXPECT_EQ(UIPrintInteractionController::availablePrinters().back(), UIPrintInteractionController::kSaveAsPDF);
    // The rows stand below the navigation bar, where a finger reaches them.
    EXPECT_GT(h.screenCenterOf(h.button(UIPrintInteractionController::kSaveAsPDF)).y, 64);
    h.tap(h.button(UIPrintInteractionController::kSaveAsPDF));
    h.tap(h.button("Print"));
    h.advance(1);
    // A single entry: the second, refused call above must not run its handler either.
    EXPECT_EQ(done, (std::vector<std::pair<bool, long>>{{true, 0}}));
    EXPECT_EQ(watcher->log, (std::vector<std::string>{"start", "dismiss"}));
    EXPECT_FALSE(pc->isPresented());
    EXPECT_EQ(root->presentedViewController(), nullptr);
    // Named after the job, inside Documents whatever the name says.
    EXPECT_EQ(pc->lastPDFPath(), dir / "home/Documents/_Beach photo.pdf");
    // rfind with position 0 looks just at the start of the file, so 0 means that it begins with
    // the PDF signature.
    EXPECT_EQ(readFile(pc->lastPDFPath()).rfind("%PDF", 0), 0u);

    done.clear();
    watcher->log.clear();
    // The same controller can show its sheet again once the first has ended, still with the same
    // job and item.
    ASSERT_TRUE(pc->presentAnimated_completionHandler(false, handler));
    h.settle();
    h.tap(h.button("Cancel"));
    h.advance(1);
    // Cancelling is not an error: completed is false but the code stays 0.
    EXPECT_EQ(done, (std::vector<std::pair<bool, long>>{{false, 0}}));
    // No "start" in the log, since no job was begun.
    EXPECT_EQ(watcher->log, (std::vector<std::string>{"dismiss"}));
    // Nothing printable: no sheet.
    pc->setPrintingItem("not an image");
    EXPECT_FALSE(pc->presentAnimated_completionHandler(false, handler));
    // The controller outlives this test, so the watcher is detached from it along with the sandbox
    // reset below.
    pc->setDelegate(std::shared_ptr<UIPrintInteractionControllerDelegate>());
    NSSandbox_SetHomeDirectory("");
}

// A tablet's screen: a plain controller as its window's root (taken away at the end).
struct TabletScreen {
    // The members below are already built when this body runs, so the window exists and can take
    // its root.
    TabletScreen() {
        window->setRootViewController(root);
        h.settle();
    }
    // Runs before the members are destroyed, so the window lets go of the root while the harness
    // is still alive.
    ~TabletScreen() { window->setRootViewController(nullptr); }
    UITestHarness h{UIUserInterfaceIdiomPad, {768, 1024}, 1};
    // Made by h, which therefore has to be declared above it.
    UIWindowPtr window = h.makeWindow();
    UIViewControllerPtr root = std::make_shared<UIViewController>();
};

// On a tablet the printer options come as a form sheet wider than a phone: its rows and
// its Cancel and Print buttons span the sheet, Cancel on the left, Print on the right.
TEST(PrinterSheetOnATablet, ItsRowsAndButtonsSpanTheSheet) {
    TabletScreen screen;
    UITestHarness& h = screen.h;
    const UIViewControllerPtr& root = screen.root;
    auto* pc = UIPrintInteractionController::sharedPrintController();
    pc->setPrintingItem(pngBytes());
    // No presenting controller is passed, so the print controller finds the one on screen, which
    // is root here. The handler may be null.
    ASSERT_TRUE(pc->presentAnimated_completionHandler(false, nullptr));
    h.settle();
    auto sheet = root->presentedViewController();
    ASSERT_TRUE(sheet);
    // Converting to a null view gives window coordinates, which makes the sheet and its buttons
    // comparable.
    const CGRect page = sheet->view()->convertRect_toView(sheet->view()->bounds(), nullptr);
    // Guards the premise: at phone width the rows could span the sheet without having been
    // stretched.
    ASSERT_GT(page.size.width, 400);
    auto spanOf = [&](const std::string& title) {
        auto b = h.button(title);
        return b->convertRect_toView(b->bounds(), nullptr);
    };
    const CGRect row = spanOf(UIPrintInteractionController::kSaveAsPDF);
    // The row keeps a margin of ten points on either side of the sheet, and the two buttons below
    // share those outer edges.
    EXPECT_NEAR(row.origin.x, page.origin.x + 10, 1);
    EXPECT_NEAR(CGRectGetMaxX(row), CGRectGetMaxX(page) - 10, 1);
    const CGRect cancel = spanOf("Cancel"), print = spanOf("Print");
    EXPECT_NEAR(cancel.origin.x, page.origin.x + 10, 1);
    EXPECT_NEAR(CGRectGetMaxX(print), CGRectGetMaxX(page) - 10, 1);
    // Cancel ends before Print begins, so the two neither overlap nor trade places.
    EXPECT_LT(CGRectGetMaxX(cancel), print.origin.x);
    h.tap(h.button("Cancel"));
    h.advance(1);
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

// On a tablet the sharing sheet hangs in a popover. Choosing an activity with a sheet of
// its own closes the popover, without the sharing sheet counting as cancelled, and the
// activity's sheet goes over the application's screen, dimmed behind it; the
// activity's end takes its sheet away and reports once.
TEST(SharingSheetOnATablet, AnActivitysOwnSheetReplacesThePopover) {
    TabletScreen screen;
    UITestHarness& h = screen.h;
    const UIViewControllerPtr& root = screen.root;
    root->view()->setBackgroundColor(UIColor::whiteColor());
    h.settle();
    // Five points in from the left and from the foot of the 768 x 1024 screen, well away from the
    // popover and from a centred sheet.
    const CGPoint corner = CGPointMake(5, 1019);
    // The undimmed white is the baseline for the darker reading further down.
    ASSERT_EQ(h.snapshot().redAt(corner), 255);
    using Done = std::vector<std::pair<std::string, bool>>;
    struct Case {
        const char* activity;  // its button
        const char* type;
    };
    // Either round starts with a fresh sheet and popover, and relies on the last one having left
    // root with nothing presented.
    for (const Case& c : {Case{"Mail", UIActivityTypeMail}, Case{"Print", UIActivityTypePrint}}) {
        auto sheet = UIActivityViewController::initWithActivityItems_applicationActivities({NSData{pngBytes()}}, {});
        Done done;
        sheet->setCompletionHandler([&](const std::string& type, bool completed) { done.push_back({type, completed}); });
        auto popover = UIPopoverController::initWithContentViewController(sheet);
        popover->presentPopoverFromRect_inView_permittedArrowDirections_animated(
            CGRectMake(700, 10, 40, 30), root->view(), UIPopoverArrowDirectionAny, false);
        h.settle();
        ASSERT_TRUE(popover->isPopoverVisible()) << c.activity;
        // The sheet knows its popover while it is inside one; the link is gone once the popover
        // closes.
        EXPECT_EQ(sheet->containingPopover(), popover) << c.activity;
        h.tap(h.button(c.activity));
        h.advance(1);
        EXPECT_FALSE(popover->isPopoverVisible()) << c.activity;
        EXPECT_EQ(sheet->containingPopover(), nullptr) << c.activity;
        EXPECT_TRUE(done.empty()) << c.activity << ": the sheet counted as ended when its popover closed";
        // The sharing sheet has left the screen with its popover, so the activity's sheet is
        // presented by root and not by it, unlike on a phone.
        auto own = root->presentedViewController();
        ASSERT_NE(own, nullptr) << c.activity;
        EXPECT_EQ(sheet->presentedViewController(), nullptr) << c.activity;
        // The sheet stands in the middle of the screen over the dimmed one: the corner,
        // outside the sheet, is darker than the white it was.
        const CGRect f = h.interfaceFrameOf(own->view());
        // The middle of the 768 point wide screen.
        EXPECT_NEAR(CGRectGetMidX(f), 384, 1) << c.activity;
        EXPECT_LT(h.snapshot().redAt(corner), 200) << c.activity;
        h.tap(h.button("Cancel"));  // on the activity's own sheet
        h.advance(1);
        EXPECT_EQ(root->presentedViewController(), nullptr) << c.activity;
        // One entry, carrying the activity's type: the popover's closing has added nothing.
        EXPECT_EQ(done, (Done{{c.type, false}})) << c.activity;
        EXPECT_FALSE(popover->isPopoverVisible()) << c.activity;
    }
}

// In its popover the sheet has no Cancel (a tap beside the popover cancels it), and the
// popover is as high as the rows the sheet made as it loaded: no empty band below them.
TEST(SharingSheetOnATablet, ItsPopoverHoldsItsActivitiesAndNoCancel) {
    TabletScreen screen;
    UITestHarness& h = screen.h;
    const UIViewControllerPtr& root = screen.root;
    auto sheet = UIActivityViewController::initWithActivityItems_applicationActivities({NSData{pngBytes()}}, {});
    std::vector<std::pair<std::string, bool>> done;
    sheet->setCompletionHandler([&](const std::string& type, bool completed) { done.push_back({type, completed}); });
    auto popover = UIPopoverController::initWithContentViewController(sheet);
    popover->presentPopoverFromRect_inView_permittedArrowDirections_animated(CGRectMake(700, 10, 40, 30), root->view(),
                                                                            UIPopoverArrowDirectionAny, false);
    h.settle();
    ASSERT_TRUE(popover->isPopoverVisible());
    // The lookup gives null when no such button is on screen.
    EXPECT_EQ(h.button("Cancel"), nullptr);
    // For PNG data the built-in activities are Mail, Print and Save Image, so this is the lowest
    // row.
    const auto last = h.button("Save Image");
    ASSERT_NE(last, nullptr);
    const CGRect panel = h.interfaceFrameOf(sheet->view());
    // The popover gives the sheet exactly the height it asks for, so a wrong preferred size would
    // show as an empty band or a cut row.
    EXPECT_EQ(panel.size.height, sheet->preferredContentSize().height);
    EXPECT_NEAR(CGRectGetMaxY(panel) - CGRectGetMaxY(h.interfaceFrameOf(last)), 16, 0.5)
        << "the popover ends below its last activity";
    // The popover hangs from a rectangle near the top right corner, so this point at the lower
    // left lies outside it.
    h.tap(CGPointMake(100, 900));
    h.advance(1);
    EXPECT_FALSE(popover->isPopoverVisible());
    // The same report as tapping Cancel on a phone: no type, not completed, and once.
    EXPECT_EQ(done, (std::vector<std::pair<std::string, bool>>{{"", false}}));
}

// Records the chosen names and the cancellations, and takes the picker down in both cases, as an
// application would.
struct PickerWatcher : ABPeoplePickerNavigationControllerDelegate {
    std::vector<std::string> chosen;
    int cancelled = 0;
    bool peoplePickerNavigationController_shouldContinueAfterSelectingPerson(ABPeoplePickerNavigationController* p,
                                                                          const ABRecordRef& person) override {
        chosen.push_back(person->compositeName());
        p->dismissViewControllerAnimated_completion(false, nullptr);
        // False tells the picker not to go on to the person's details.
        return false;
    }
    void peoplePickerNavigationControllerDidCancel(ABPeoplePickerNavigationController* p) override {
        ++cancelled;
        p->dismissViewControllerAnimated_completion(false, nullptr);
    }
};

TEST_F(Sheets, ThePeoplePickerListsTheBookByNameAndHandsTheTappedPersonToItsDelegate) {
    const std::string folder = dir / "Contacts";
    ASSERT_TRUE(NSFileManager::defaultManager().createDirectoryAtPath_withIntermediateDirectories_error(folder, true,
                                                                                                        nullptr));
    // One file holds two cards, with Zoe first. The second has no FN, so its name must be put
    // together from N, which gives the family name before the given name: "Adams;Al" becomes "Al
    // Adams".
    std::ofstream(folder + "/z.vcf") << "BEGIN:VCARD\nFN:Zoe\nEND:VCARD\nBEGIN:VCARD\nN:Adams;Al;;;\nEND:VCARD\n";
    auto picker = std::make_shared<ABPeoplePickerNavigationController>();
    picker->setAddressBook(ABAddressBook::createWithFolder(folder));
    auto watcher = std::make_shared<PickerWatcher>();
    picker->setPeoplePickerDelegate(watcher);
    root->presentViewController_animated_completion(picker, false, nullptr);
    h.settle();
    ASSERT_TRUE(h.label("Al Adams"));
    ASSERT_TRUE(h.label("Zoe"));
    // A smaller y is higher up, so the list is sorted and not in file order. Al Adams comes before
    // Zoe by given name and by family name alike, so this does not settle which one decides.
    EXPECT_LT(h.screenCenterOf(h.label("Al Adams")).y, h.screenCenterOf(h.label("Zoe")).y);
    // The first row shows below the picker's bar, where a tap reaches it.
    EXPECT_GE(h.interfaceFrameOf(h.label("Al Adams")).origin.y,
              CGRectGetMaxY(h.interfaceFrameOf(picker->navigationBar())));
    h.tap(h.label("Al Adams"));
    h.settle();
    EXPECT_EQ(watcher->chosen, (std::vector<std::string>{"Al Adams"}));
    EXPECT_EQ(root->presentedViewController(), nullptr);

    // The same picker is presented again, so it must still work after a choice and a dismissal.
    root->presentViewController_animated_completion(picker, false, nullptr);
    h.settle();
    h.tap(h.button("Cancel"));
    h.settle();
    EXPECT_EQ(watcher->cancelled, 1);
    // Still just the earlier choice: cancelling hands over no person.
    EXPECT_EQ(watcher->chosen.size(), 1u);
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

}  // namespace
