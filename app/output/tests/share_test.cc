// The share layer through the UI harness: library exports into the system temporary
// folder and the activity sheet with its clean-up, the open-in hand-over against a test
// desktop entry, mail into an outbox read back as MIME, print into a PDF read by
// pdfinfo, share copies of two managers, cloud records that are not on the device, and
// the regional sheet with configured web share addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../../photos/tests/mpo_maker.h"
#include "assets/ALAssetsLibrary.h"
#include "mime_reader.h"
#include "base/QXPAppLog.h"
#include "cloud/QXFilePathManager.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLocale.h"
#include "foundation/NSString.h"
#include "imageio/ImageIO.h"
#include "output/QDShareManager.h"
#include "output/QXOpenInActivity.h"
#include "output/QXPChinaShareManager.h"
#include "output/QXPShareManager.h"
#include "output/QXShareManager.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPPhoto.h"
#include "photos/QXPMPOParser.h"
#include "photos/QXPPhotoHandler.h"
#include "share/MFMailComposeViewController.h"
#include "share/MailTransport.h"
#include "share/UIActivityViewController.h"
#include "share/SocialKit.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit/UIApplication.h"
#include "uikit_testing/UITestHarness.h"

namespace {

using zqe_test::TempDir;

// One data folder per process with a desktop entry for JPEG and PNG whose program
// records the file it was started with. GIO reads XDG_DATA_HOME once per process, so it
// is set before the first lookup and kept.
struct OpenInApplication {
    // Built before the constructor body runs, so the paths below can be joined onto it. As part of
    // the static object from shared(), it stays for the rest of the process, and the XDG variables
    // keep pointing into it from one test to the next.
    TempDir dir{"share_apps"};
    std::string recordFile() const { return dir / "opened"; }
    // Lays out the folders, the recording program and the desktop entry first and sets the
    // environment last. By the time shared() returns, a lookup finds a complete application; the
    // entry names the program by its absolute path, so no PATH search is involved.
    OpenInApplication() {
        mkdir((dir / "data").c_str(), 0700);
        mkdir((dir / "data/applications").c_str(), 0700);
        mkdir((dir / "none").c_str(), 0700);
        // The program writes its first argument, the handed-over path, into recordFile(). printf
        // '%s' adds no newline, which lets the open-in test compare the file's content directly
        // with the exported path.
        zqe_test::WriteFile(dir / "record", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + recordFile() + "\"\n");
        // The entry's Exec line starts this file directly, so it needs the execute bits; without
        // them the hand-over could not run it.
        chmod((dir / "record").c_str(), 0755);
        // In C++ the slash binds tighter than the plus, so dir / "record" is a finished path
        // before the strings are joined. %f asks for one local file path as the argument, not a
        // URL, and that is what the script records. The Name is the button title the tests look
        // up.
        zqe_test::WriteFile(dir / "data/applications/zqe-share-viewer.desktop",
                            "[Desktop Entry]\nType=Application\nName=Share Test Viewer\nExec=" + dir / "record" +
                                " %f\nMimeType=image/jpeg;image/png;\n");
        // GIO looks up the applications for a type in this cache. It is written by hand because no
        // desktop database tool runs over the folder; with the desktop entry alone, the viewer
        // would not be listed for JPEG or PNG.
        zqe_test::WriteFile(dir / "data/applications/mimeinfo.cache",
                            "[MIME Cache]\nimage/jpeg=zqe-share-viewer.desktop;\nimage/png=zqe-share-viewer.desktop;\n");
        // The test folder comes first as the user's data folder, and the system folders stay for
        // the shared MIME database, so other installed viewers may be listed too. Both
        // configuration variables point at an empty folder, which keeps the associations of the
        // person running the tests out of the result. The final 1 replaces values that are already
        // set.
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
        setenv("XDG_CONFIG_HOME", (dir / "none").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (dir / "none").c_str(), 1);
    }
    // The first SetUp of the process builds the object and later calls return the same one. Its
    // recordFile() is therefore shared between tests, and a test that reads it has to remove the
    // old record first.
    static OpenInApplication& shared() {
        static OpenInApplication app;
        return app;
    }
};

bool exists(const std::string& path) { return NSFileManager::defaultManager().fileExistsAtPath(path); }

std::string pathOf(const NSURL& url) { return NSString::pathOfFileURL(url.absoluteString()); }

// Collects standard output until end of file. The exit status is dropped and standard error is not
// captured, so a command that fails or is not installed simply gives little or no text; callers
// have to check that what they need is in it.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// A JPEG stored 40 x 20 whose left half is red and right half blue, with Exif
// orientation 6: shown upright it is 20 x 40, red above blue.
std::string sidewaysJpeg() {
    // Colours are ARGB: 0xFF0000FF is opaque blue over the full 40 x 20, and 0xFFFF0000 then turns
    // columns 0 to 19 red. The pixel call returns a changed copy, so its result has to be assigned
    // back in each round.
    CGImageRef image = CGImageCreateFilled(40, 20, 0xFF0000FF);
    for (int x = 0; x < 20; ++x)
        for (int y = 0; y < 20; ++y) image = CGImageCreateCopyWithPixel(image, x, y, 0xFFFF0000);
    NSDictionary metadata;
    // The tag describes the picture and leaves the stored pixels as they are. Orientation 6 means
    // a quarter turn clockwise for display, which brings the stored left edge to the top; code
    // that ignores it yields 40 x 20 instead of 20 x 40.
    metadata.setObject_forKey(6, kCGImagePropertyOrientation);
    return ImageIO_EncodeJPEG(image, 1.0, metadata).value();
}

// JPEG is lossy, so the colours are matched with a margin. 0xFFFE0000 has red 254 and blue 0 and
// counts as red; a blend such as 0xFF800080 has 128 in both and is neither red nor blue. Green and
// alpha are not looked at.
bool isRed(uint32_t argb) { return ((argb >> 16) & 0xFF) > 200 && (argb & 0xFF) < 60; }
bool isBlue(uint32_t argb) { return (argb & 0xFF) > 200 && ((argb >> 16) & 0xFF) < 60; }

using mime_reader::MimeParts;
using mime_reader::Base64Decode;

// Base of the phone and tablet fixtures, which differ in the idiom and screen size they pass in.
// The managers under test are process-wide singletons, so SetUp points their global settings at
// this test's own folder and TearDown takes those settings back. A new global setting made in
// SetUp or in a test needs its counterpart in TearDown, or it leaks into the next test.
class ShareFixture : public ::testing::Test {
protected:
    ShareFixture(UIUserInterfaceIdiom idiom, CGSize screen) : h_(idiom, screen) {}
    // The order matters. The desktop entry has to exist before anything asks GIO, and the home and
    // temporary folders must be redirected before the download manager is created, because its
    // offline folder has to end up below tmp_. The root controller goes into the window last, and
    // settle() lets it finish appearing.
    void SetUp() override {
        OpenInApplication::shared();
        mkdir((tmp_ / "home").c_str(), 0700);
        mkdir((tmp_ / "tmp").c_str(), 0700);
        mkdir((tmp_ / "library").c_str(), 0700);
        NSSandbox_SetHomeDirectory(tmp_ / "home");
        NSSandbox_SetTemporaryDirectory(tmp_ / "tmp");
        ALAssetsLibrarySettings settings;
        // The index lies beside the library folder and not inside it, so the database file is not
        // among the files the library is asked to list.
        settings.libraryRoot = tmp_ / "library";
        settings.indexPath = tmp_ / "index.sqlite";
        ALAssetsLibrary_SetSettings(settings);
        // A fixed zone makes runs independent of the machine. It also keeps these tests on the
        // ordinary activity sheet: RegionalShareTest switches to Asia/Shanghai afterwards and then
        // expects isChina() to hold.
        NSTimeZone_SetSystemTimeZoneName("Europe/Berlin");
        // A download manager of the test's own over its folders, as the app's would be.
        downloads_ = QDDownloadManager::create(std::make_shared<QDDownloadSession>());
        QXPShareManager::shareInstance()->setDownloadManager(downloads_);
        window_->setRootViewController(root_);
        h_.settle();
    }
    // The share manager lets go of the download manager before the test drops its own reference.
    // The loading alert is dismissed and given a second to finish its animation before the alert
    // class state is reset; in the other order, an alert still animating could reach the next
    // test. The sandbox folders are reset at the end, once the managers have been cleared.
    void TearDown() override {
        QXPShareManager::shareInstance()->setDownloadManager(nullptr);
        downloads_.reset();
        QXShareManager::sharedManager()->resetForTesting();
        QXPLoadingActivityAlert::dismiss();
        h_.advance(1.0);
        QXAlertView::resetClassStateForTesting();
        h_.settle();
        MFMail_SetTransport(nullptr);
        UIApplication::sharedApplication().setURLOpener(nullptr);
        SocialKit_SetSettingsForTesting(std::nullopt);
        NSTimeZone_SetSystemTimeZoneName("");
        ALAssetsLibrary_SetSettings(ALAssetsLibrarySettings{});
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }

    // Runs the main queue until `done` holds; work on other threads goes on in real time.
    bool settleUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30)) {
        // Each poll, 5 ms apart, runs the main queue and then tests the condition on the test's
        // own thread, so `done` may touch UI objects. The result is false when the bound passes
        // first, which is why callers wrap the call in ASSERT_TRUE or EXPECT_TRUE.
        return zqe_test::Eventually(
            [&] {
                h_.settle();
                return done();
            },
            bound, std::chrono::milliseconds(5));
    }

    // The library's records of the files put into the library folder, by file name.
    std::map<std::string, QXPPhotoPtr> libraryRecords() {
        // The callbacks write to `out` and `ended` by reference, so the method must not return
        // before the enumeration is over. A null group marks its end and a failure ends it as
        // well, then with an empty or partial map. Two files with the same title would leave one
        // entry, the later one.
        std::map<std::string, QXPPhotoPtr> out;
        bool ended = false;
        auto library = ALAssetsLibrary::create();
        library->enumerateGroupsWithTypes_usingBlock_failureBlock(
            ALAssetsGroupAll,
            [&](std::shared_ptr<ALAssetsGroup> group, bool*) {
                if (!group) {
                    ended = true;
                    return;
                }
                group->enumerateAssetsUsingBlock([&](std::shared_ptr<ALAsset> asset, long, bool*) {
                    if (!asset) return;
                    auto photo = std::make_shared<QXPPhoto>();
                    photo->setAsset(asset);
                    out[photo->title()] = photo;
                });
            },
            [&](const NSError&) { ended = true; });
        EXPECT_TRUE(settleUntil([&] { return ended; }));
        return out;
    }

    // A Photrail record of a file in the app's documents.
    QXPPhotoPtr photrailRecord(const std::string& name) {
        // The documents folder is derived from the redirected home, so this works only after
        // SetUp. A second call with the same name rewrites the file and returns a new record for
        // the same path. The type is set explicitly, unlike the cloud records further down, which
        // get theirs from the ids they carry.
        const std::string folder = NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true)[0];
        const std::string path = folder + "/" + name;
        zqe_test::WriteFile(path, sidewaysJpeg());
        auto photo = std::make_shared<QXPPhoto>();
        photo->setType(QXPPhotoTypePhotrail);
        photo->setTitle(name);
        photo->setLocalURL(NSURL::fileURLWithPath(path));
        return photo;
    }

    // Null both when nothing is presented and when the presented controller is something else, so
    // tests can use it as a wait condition and as proof that no sheet came up. It looks at root_
    // alone and does not see the tablet's sheet, which sits in a popover.
    std::shared_ptr<UIActivityViewController> sheet() const {
        return std::dynamic_pointer_cast<UIActivityViewController>(root_->presentedViewController());
    }
    // Returns null when the sheet does not offer the type. Tests rely on that to tell a share of
    // one file, where open-in is offered, from a share of several.
    static UIActivityPtr activityOfType(const std::shared_ptr<UIActivityViewController>& sheet, const std::string& type) {
        for (auto& a : sheet->availableActivities())
            if (a->activityType() == type) return a;
        return nullptr;
    }
    // The alert on screen once its animation ran (null: none).
    QXAlertViewPtr shownAlert() {
        // This moves the clock, so it is more than a query: pending animations run, and an alert
        // waiting behind a dismissed one can come up. An alert that is current but not visible
        // counts as none.
        h_.advance(1.0);
        auto a = QXAlertView::currentAlertView();
        return a && a->isVisible() ? a : nullptr;
    }
    // Leaves the clock alone, unlike shownAlert(), so it can show the alert right after a share
    // call and can be used inside a wait condition.
    bool loadingAlertShown() const {
        auto a = QXPLoadingActivityAlert::progressAlert();
        return a && a->isVisible();
    }

    // Declaration order is part of the set-up. The harness has to exist before window_ asks it for
    // a window, and since members are destroyed in reverse, the controllers and the window go
    // before the harness, and the folder goes last.
    TempDir tmp_{"share"};
    std::shared_ptr<QDDownloadManager> downloads_;
    UITestHarness h_;
    UIWindowPtr window_ = h_.makeWindow();
    UIViewControllerPtr root_ = std::make_shared<UIViewController>();
};

class ShareTest : public ShareFixture {
protected:
    ShareTest() : ShareFixture(UIUserInterfaceIdiomPhone, CGSizeMake(320, 568)) {}
};

TEST_F(ShareTest, LibraryPhotoBecomesAnUprightPngInTheTemporaryFolderAndCancelRemovesIt) {
    // The bytes are JPEG although the name says PNG. The checks below find a real PNG under the
    // same name, so the exported format follows the title and the picture is encoded anew, not
    // copied.
    zqe_test::WriteFile(tmp_ / "library/a.PNG", sidewaysJpeg());
    auto records = libraryRecords();
    ASSERT_EQ(records.count("a.PNG"), 1u);
    ASSERT_EQ(records["a.PNG"]->type(), QXPPhotoTypeAssetsPhoto);

    // A vector instead of a flag also checks how often the completion ran: comparing with one
    // `false` fails if it was called twice or not at all. The other tests use the same pattern.
    std::vector<bool> results;
    QXPShareManager::shareInstance()->shareItems_onViewController_completion(
        {records["a.PNG"]}, root_, [&](bool completed) { results.push_back(completed); });
    // Checked before the queue runs again, so the alert has to be up as soon as the share call
    // returns and not only when the first export is done.
    EXPECT_TRUE(loadingAlertShown());
    ASSERT_TRUE(settleUntil([&] { return sheet() != nullptr; }));
        h_.advance(1.0);
    EXPECT_FALSE(loadingAlertShown());

    const std::string exported = QXFilePathManager::getCopiesDirectory() + "/a.PNG";
    ASSERT_TRUE(exists(exported));
    auto source = CGImageSourceCreateWithURL(exported);
    EXPECT_EQ(CGImageSourceGetType(source), kUTTypePNG);
    CGImageRef picture = CGImageSourceCreateImageAtIndex(source, 0);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 20);
    EXPECT_EQ(picture->height(), 40);
    // Upright, red fills rows 0 to 19 and blue rows 20 to 39. Rows 5 and 35 lie 15 rows or more
    // from the border, where JPEG blending cannot disturb the colours.
    EXPECT_TRUE(isRed(picture->pixelAt(10, 5))) << std::hex << picture->pixelAt(10, 5);
    EXPECT_TRUE(isBlue(picture->pixelAt(10, 35))) << std::hex << picture->pixelAt(10, 35);
    // One file: the app's open-in activity is offered beside the built-in ones.
    EXPECT_NE(activityOfType(sheet(), QXOpenInActivityType), nullptr);

    sheet()->cancel();
    h_.advance(1.0);
    EXPECT_FALSE(exists(exported));
    EXPECT_EQ(results, std::vector<bool>{false});
    // The original in the library stays.
    EXPECT_TRUE(exists(tmp_ / "library/a.PNG"));
}

// A multi-picture photo of the library reaches the sheet (and the mail it makes) whole,
// every picture in it, when its first picture needs no turning; turned upright, only
// the first picture is left, and it goes as the ordinary JPEG it then is.
TEST_F(ShareTest, ALibraryMultiPicturePhotoIsSharedWholeOrAsAnUprightJpeg) {
    MFMail_SetTransport(std::make_shared<OutboxTransport>(tmp_ / "outbox", "me@example.test"));
    struct Case {
        const char* title;
        int exifOrientation;
        const char* attached;  // the mail attachment's name
        bool whole;            // the stored bytes, both pictures
    } const cases[] = {{"DSCF0001.MPO", 1, "DSCF0001.MPO", true}, {"DSCF0002.MPO", 6, "DSCF0002.JPG", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        mpo_maker::Spec spec;
        // Two plain pictures, red then blue, in one container. With orientation 1 the attachment
        // must equal `stored` byte for byte. With 6 the first picture is turned and encoded again,
        // so its size changes from 40 x 20 to 20 x 40 and the extension from MPO to JPG.
        spec.images = {mpo_maker::jpeg(40, 20, 0xFFFF0000), mpo_maker::jpeg(40, 20, 0xFF0000FF)};
        spec.exifOrientation = c.exifOrientation;
        const std::string stored = mpo_maker::make(spec);
        zqe_test::WriteFile(tmp_ / ("library/" + std::string(c.title)), stored);
        auto records = libraryRecords();
        ASSERT_EQ(records.count(c.title), 1u);
        ASSERT_TRUE(records[c.title]->isMPO());

        std::vector<bool> results;
        QXPShareManager::shareInstance()->shareItems_onViewController_completion(
            {records[c.title]}, root_, [&](bool completed) { results.push_back(completed); });
        ASSERT_TRUE(settleUntil([&] { return sheet() != nullptr; }));
        h_.advance(1.0);
        auto mail = activityOfType(sheet(), UIActivityTypeMail);
        ASSERT_TRUE(mail);
        // The composer is presented on the sheet, not on root_, so the sheet is kept in a variable
        // to ask it for its own presented controller.
        auto shown = sheet();
        shown->chooseActivity(mail);
        h_.advance(1.0);
        auto composer = std::dynamic_pointer_cast<MFMailComposeViewController>(shown->presentedViewController());
        ASSERT_TRUE(composer);
        const auto attachments = composer->message().attachments;
        ASSERT_EQ(attachments.size(), 1u);
        EXPECT_EQ(attachments[0].fileName, c.attached);
        const std::string path = QXFilePathManager::getCopiesDirectory() + "/" + c.attached;
        ASSERT_TRUE(exists(path));
        if (c.whole) {
            // Compared as a bool on purpose: EXPECT_EQ would print both binary strings when they
            // differ.
            EXPECT_TRUE(attachments[0].data == stored);
            EXPECT_EQ(attachments[0].mimeType, "image/x-mpo");
            auto record = QXPMPOParser::getMPOfromFilePath(path);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->images.size(), 2u);
        } else {
            EXPECT_EQ(attachments[0].mimeType, "image/jpeg");
            // The parser finds no multi-picture data in the turned file, which agrees with the
            // plain JPEG type it was attached under. The last check of this branch makes sure no
            // second export is left under the MPO name.
            EXPECT_FALSE(QXPMPOParser::getFirstJPEGfromFilePath(path));
            CGImageRef picture = CGImageSourceCreateImageAtIndex(CGImageSourceCreateWithURL(path), 0);
            ASSERT_TRUE(picture);
            EXPECT_EQ(picture->width(), 20);
            EXPECT_EQ(picture->height(), 40);
            EXPECT_FALSE(exists(QXFilePathManager::getCopiesDirectory() + "/" + c.title));
        }
        composer->cancel();
        h_.advance(1.0);
        EXPECT_EQ(results, std::vector<bool>{false});
        ASSERT_TRUE(settleUntil([&] { return sheet() == nullptr; }));
        // The next round reads the library again, so this round's file is taken out once the sheet
        // has gone.
        std::remove((tmp_ / ("library/" + std::string(c.title))).c_str());
    }
}

TEST_F(ShareTest, EveryFinishedExportCountsAndTheAlertNeverStaysUp) {
    struct Case {
        const char* what;
        bool removeSecond;  // the second asset's file vanishes before the share
        bool denied;        // the library refuses access
        size_t sheetItems;  // 0: no sheet, an error alert
    };
    const Case cases[] = {
        {"both exported", false, false, 2},
        {"a vanished asset is a failed item", true, false, 1},
        {"refused library access", false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zqe_test::WriteFile(tmp_ / "library/one.JPG", sidewaysJpeg());
        zqe_test::WriteFile(tmp_ / "library/two.JPG", sidewaysJpeg());
        auto records = libraryRecords();
        ASSERT_EQ(records.size(), 2u);
        // The file goes after the records were read, so the record still names an asset whose
        // bytes can no longer be loaded. Access is likewise refused only now, because
        // libraryRecords() itself needs it.
        if (c.removeSecond) std::remove((tmp_ / "library/two.JPG").c_str());
        if (c.denied) {
            ALAssetsLibrarySettings settings = ALAssetsLibrary_Settings();
            settings.denied = true;
            ALAssetsLibrary_SetSettings(settings);
        }
        std::vector<bool> results;
        QXPShareManager::shareInstance()->shareItems_onViewController_completion(
            {records["one.JPG"], records["two.JPG"]}, root_, [&](bool completed) { results.push_back(completed); });
        // The end of the share is the loading alert gone together with either a sheet or another
        // alert. Waiting for the sheet alone would use up the whole time limit in the refused
        // case, where none appears.
        ASSERT_TRUE(settleUntil([&] { return !loadingAlertShown() && (sheet() || QXAlertView::currentAlertView()); }));
        h_.advance(1.0);
        if (c.sheetItems == 0) {
            EXPECT_EQ(sheet(), nullptr);
            auto alert = shownAlert();
            ASSERT_TRUE(alert);
            EXPECT_EQ(alert->message(), NSLocalizedString("STRING_SHARE_EXPORT_FAILED", ""));
            EXPECT_EQ(results, std::vector<bool>{false});
            h_.tap(alert->buttons().at(0));
            h_.advance(1.0);
        } else {
            ASSERT_TRUE(sheet());
            // Open-in is offered for exactly one file.
            EXPECT_EQ(activityOfType(sheet(), QXOpenInActivityType) != nullptr, c.sheetItems == 1);
            sheet()->cancel();
            h_.advance(1.0);
            // Cancel on the phone removes every export of the share.
            EXPECT_FALSE(exists(QXFilePathManager::getCopiesDirectory() + "/one.JPG"));
            EXPECT_FALSE(exists(QXFilePathManager::getCopiesDirectory() + "/two.JPG"));
        }
        // The lambda runs at once. It starts from the current settings and clears only the
        // refusal, so the library folder and index path set in SetUp survive for the next case.
        ALAssetsLibrary_SetSettings([&] {
            ALAssetsLibrarySettings s = ALAssetsLibrary_Settings();
            s.denied = false;
            return s;
        }());
        std::remove((tmp_ / "library/one.JPG").c_str());
        std::remove((tmp_ / "library/two.JPG").c_str());
        h_.settle();
    }
}

TEST_F(ShareTest, OpenInRemovesTheExportOnlyAfterTheHandOverEnded) {
    for (bool chooseApp : {false, true}) {
        SCOPED_TRACE(chooseApp ? "handed over" : "menu closed");
        // The record file belongs to the whole process. A path left by an earlier hand-over would
        // satisfy the wait below before the program had run.
        std::remove(OpenInApplication::shared().recordFile().c_str());
        zqe_test::WriteFile(tmp_ / "library/b.JPG", sidewaysJpeg());
        auto records = libraryRecords();
        std::vector<bool> results;
        QXPShareManager::shareInstance()->shareItems_onViewController_completion(
            {records["b.JPG"]}, root_, [&](bool completed) { results.push_back(completed); });
        ASSERT_TRUE(settleUntil([&] { return sheet() != nullptr; }));
        h_.advance(1.0);
        const std::string exported = QXFilePathManager::getCopiesDirectory() + "/b.JPG";
        auto openIn = activityOfType(sheet(), QXOpenInActivityType);
        ASSERT_TRUE(openIn);
        sheet()->chooseActivity(openIn);
        h_.advance(1.0);
        // The sheet went and the menu lists the test application; the file is still there.
        EXPECT_EQ(sheet(), nullptr);
        auto app = h_.button("Share Test Viewer");
        ASSERT_TRUE(app);
        EXPECT_TRUE(exists(exported));
        // With an application chosen, the export is gone after the hand-over, while the program
        // may still be starting in its own process. That does no harm here because the script
        // notes its argument and does not open the file; its record is waited for in real time.
        // Closing the menu instead leaves the export in place.
        if (chooseApp) {
            h_.tap(app);
            h_.advance(1.0);
            EXPECT_FALSE(exists(exported));
            ASSERT_TRUE(settleUntil([&] { return !zqe_test::ReadFile(OpenInApplication::shared().recordFile()).empty(); }));
            EXPECT_EQ(zqe_test::ReadFile(OpenInApplication::shared().recordFile()), exported);
        } else {
            h_.tap(h_.button("Cancel"));
            h_.advance(1.0);
            EXPECT_TRUE(exists(exported));
        }
        // Either way the activity finished, and the sheet's own clean-up removed nothing.
        EXPECT_EQ(results, std::vector<bool>{true});
        // After a closed menu the export is still there, so the test removes it. In the other
        // round it is already gone and the call has no effect.
        std::remove(exported.c_str());
        std::remove((tmp_ / "library/b.JPG").c_str());
    }
}

TEST_F(ShareTest, MailAttachesTheUnescapedNameWithItsMimeTypeAndPrintsOnePage) {
    auto transport = std::make_shared<OutboxTransport>(tmp_ / "outbox", "me@example.test");
    MFMail_SetTransport(transport);
    // The space is what makes the name useful: the URL holds it as %20. The mail must carry the
    // plain name, while the print job further down keeps the escaped one.
    const std::string photo = tmp_ / "My Photo.JPG";
    const std::string bytes = sidewaysJpeg();
    zqe_test::WriteFile(photo, bytes);
    const NSURL url = NSURL::fileURLWithPath(photo);
    ASSERT_NE(url.absoluteString().find("My%20Photo.JPG"), std::string::npos) << url.absoluteString();

    auto nav = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
    root_->presentViewController_animated_completion(nav, false, nullptr);
    h_.settle();
    auto manager = QDShareManager::initWithController(nav);
    const NSURL asset = *NSURL::URLWithString("assets-library://asset/asset.PNG?id=1&ext=PNG");
    // Four items give two attachments. The file URL is read from disk and the last item brings its
    // own bytes and name; the asset without bytes and the web address are dropped, and the rest
    // are still sent. The attachments keep the order of the items, which the comparison below
    // depends on.
    manager->sendEmail({
        QXShareItem::initWithURL_byMimeType(url, std::nullopt),
        QXShareItem::initWithURL_byData(asset, std::nullopt),                    // no bytes: left out
        QXShareItem::initWithURL_byMimeType(*NSURL::URLWithString("https://example.test/x.JPG"), std::nullopt),
        QXShareItem::initWithURL_byData_withFileName(asset, std::string("png bytes"), std::string("Shot.PNG")),
    });
    h_.advance(1.0);
    auto composer = std::dynamic_pointer_cast<MFMailComposeViewController>(nav->presentedViewController());
    ASSERT_TRUE(composer);
    composer->send();
    h_.advance(1.0);
    EXPECT_EQ(nav->presentedViewController(), nullptr);

    auto parts = MimeParts(zqe_test::ReadFile(transport->lastPath()));
    std::vector<std::pair<std::string, std::string>> attachments;  // name, type
    std::string photoBody;
    for (auto& p : parts) {
        // Looking up a missing header with [] adds an empty one, so a part without a disposition,
        // such as the message text, falls through to `continue`. That lookup is also why the loop
        // takes the parts by non-const reference.
        const std::string& disposition = p.headers["content-disposition"];
        const auto name = disposition.find("filename=\"");
        if (name == std::string::npos) continue;
        // The marker filename=" is 10 characters long, so the name starts at name + 10 and runs to
        // the next quote. In attachment; filename="Shot.PNG" the marker is at 12, the name starts
        // at 22 and the quote is at 30, which leaves 30 - 12 - 10 = 8 characters.
        const std::string file = disposition.substr(name + 10, disposition.find('"', name + 10) - name - 10);
        std::string type = p.headers["content-type"];
        // Cuts parameters off the type: "image/jpeg; name=x" becomes "image/jpeg". Without a
        // semicolon find() returns npos and the whole value stays.
        type = type.substr(0, type.find(';'));
        attachments.emplace_back(file, type);
        if (file == "My Photo.JPG") photoBody = Base64Decode(p.body);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {{"My Photo.JPG", "image/jpeg"},
                                                                       {"Shot.PNG", "image/png"}};
    EXPECT_EQ(attachments, expected);
    EXPECT_EQ(photoBody, bytes);

    // Print keeps the escaped name as the job's and makes one page.
    UIPrintInteractionController* print = manager->getPrintControllerForShareItem(QXShareItem::initWithURL_byMimeType(url, std::nullopt));
    ASSERT_TRUE(print);
    EXPECT_EQ(print->printInfo().jobName, "My%20Photo.JPG");
    EXPECT_TRUE(print->showsPageRange());
    NSError error;
    ASSERT_TRUE(print->printToPDFFile(tmp_ / "out.pdf", 4, 6, &error)) << error.localizedDescription;
    // The printed file is judged by a separate program and not by the code that wrote it. The
    // single quotes hold the path together in the shell.
    const std::string info = run("pdfinfo '" + tmp_ / "out.pdf" + "'");
    const auto pages = info.find("Pages:");
    ASSERT_NE(pages, std::string::npos) << info;
    // "Pages:" has 6 characters, and >> skips the padding after it, so "Pages:   1" gives 1. If no
    // number follows, count is 0 and the check fails.
    std::istringstream line(info.substr(pages + 6));
    int count = 0;
    line >> count;
    EXPECT_EQ(count, 1) << info;
}

TEST_F(ShareTest, NothingMailedWhenNoItemYieldsBytes) {
    // With a transport set, a missing one cannot be the reason that no composer appears; what is
    // left is that neither the asset without bytes nor the file that does not exist gave anything
    // to attach.
    MFMail_SetTransport(std::make_shared<OutboxTransport>(tmp_ / "outbox", "me@example.test"));
    auto nav = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
    root_->presentViewController_animated_completion(nav, false, nullptr);
    h_.settle();
    auto manager = QDShareManager::initWithController(nav);
    manager->sendEmail({QXShareItem::initWithURL_byData(*NSURL::URLWithString("assets-library://asset/a.JPG"), std::nullopt),
                        QXShareItem::initWithURL_byMimeType(NSURL::fileURLWithPath(tmp_ / "missing.JPG"), std::nullopt)});
    h_.advance(1.0);
    EXPECT_EQ(nav->presentedViewController(), nullptr);
}

TEST_F(ShareTest, EachNavigationManagerPreviewsItsOwnItem) {
    // Two screens, each with its manager on its own navigation controller.
    auto listNav = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
    root_->presentViewController_animated_completion(listNav, false, nullptr);
    h_.settle();
    // The viewer's controller is presented over the list's, so both managers are live at once, and
    // the second preview call follows the first before any animation has run. State shared between
    // the managers would make the list answer with the viewer's file.
    auto viewerNav = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
    listNav->presentViewController_animated_completion(viewerNav, false, nullptr);
    h_.settle();
    const std::string first = tmp_ / "first.JPG", second = tmp_ / "second.JPG";
    zqe_test::WriteFile(first, sidewaysJpeg());
    zqe_test::WriteFile(second, sidewaysJpeg());
    auto list = QDShareManager::initWithController(listNav);
    auto viewer = QDShareManager::initWithController(viewerNav);
    list->preview(QXShareItem::initWithURL_byMimeType(NSURL::fileURLWithPath(first), std::nullopt));
    viewer->preview(QXShareItem::initWithURL_byMimeType(NSURL::fileURLWithPath(second), std::nullopt));
    h_.advance(1.0);
    auto viewerPreview = std::dynamic_pointer_cast<QLPreviewController>(viewerNav->presentedViewController());
    ASSERT_TRUE(viewerPreview);
    EXPECT_EQ(NSString::pathOfFileURL(viewerPreview->currentPreviewItemPath()), second);
    // The list's preview still answers with its own item.
    auto listPreview = std::make_shared<QLPreviewController>();
    EXPECT_EQ(NSString::pathOfFileURL(list->previewController_previewItemAtIndex(listPreview.get(), 0)), first);
    EXPECT_EQ(list->numberOfPreviewItemsInPreviewController(listPreview.get()), 1);
}

TEST_F(ShareTest, DocumentShareManagerListsTheDesktopEntryForTheFilesType) {
    const std::string photo = tmp_ / "c.JPG";
    zqe_test::WriteFile(photo, sidewaysJpeg());
    auto manager = QXShareManager::sharedManager();
    auto item = QXShareItem::initWithURL_byMimeType(NSURL::fileURLWithPath(photo), std::nullopt);
    ASSERT_TRUE(manager->openDocumentIn_inView(item, root_->view()));
    h_.advance(1.0);
    ASSERT_TRUE(manager->documentController());
    const auto& apps = manager->documentController()->menuApplications();
    // A search instead of a comparison of the whole list, since the system folders remain in
    // XDG_DATA_DIRS and may add other JPEG applications.
    EXPECT_TRUE(std::any_of(apps.begin(), apps.end(),
                            [](const auto& a) { return a.identifier == "zqe-share-viewer.desktop"; }));
    EXPECT_TRUE(h_.button("Share Test Viewer"));
    // The menu has to be gone before the probe below, which replaces the controller that owns it.
    manager->askDocumentInteractionControllerToDismissMenuAnimated(false);
    h_.advance(1.0);

    // The probe of a type nobody opens answers NO and takes the manager's controller slot.
    const std::string odd = tmp_ / "d.zqe-nothing";
    // The file exists, so the refusal below comes from its unknown type and not from a missing
    // file.
    zqe_test::WriteFile(odd, "x");
    auto before = manager->documentController();
    EXPECT_FALSE(manager->canOpenItemWithURL_inView(NSURL::fileURLWithPath(odd), root_->view()));
    EXPECT_NE(manager->documentController(), before);
    EXPECT_FALSE(manager->openDocumentIn_inView(QXShareItem::initWithURL_byMimeType(NSURL::fileURLWithPath(odd), std::nullopt),
                                                root_->view()));
}

TEST_F(ShareTest, EachManagerRemovesOnlyItsOwnCopyWhenItsOwnHandOverEnded) {
    auto nav = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
    root_->presentViewController_animated_completion(nav, false, nullptr);
    h_.settle();
    // Both managers sit on the same navigation controller, so what keeps their copies apart can
    // only be what each manager itself remembers.
    auto list = QDShareManager::initWithController(nav);
    auto viewer = QDShareManager::initWithController(nav);
    // Originals: a Photrail file in the documents and a downloaded file in the caches.
    auto original = photrailRecord("IMG_0001.JPG");
    const std::string cached = QXFilePathManager::getCachesDirectory() + "/cloud.JPG";
    zqe_test::WriteFile(cached, sidewaysJpeg());

    // The first name tries to climb out with "../". The copy must still land directly in the
    // folder of copies, which the check below reads from the returned URL.
    const NSURL listCopy = list->createFileForSharingWithName_fromURL("../list copy.JPG", *original->localURL());
    const NSURL viewerCopy = viewer->createFileForSharingWithName_fromURL("viewer.JPG", NSURL::fileURLWithPath(cached));
    // The name cannot leave the folder of copies.
    EXPECT_EQ(NSString::stringByDeletingLastPathComponent(pathOf(listCopy)), QXFilePathManager::getCopiesDirectory());
    ASSERT_TRUE(exists(pathOf(listCopy)));
    ASSERT_TRUE(exists(pathOf(viewerCopy)));

    struct Case {
        std::shared_ptr<QDShareManager> manager;
        NSURL file;
        // The copies that must be absent after this step, counted from the start of the test. The
        // cases build on each other: the list's copy removed in the third is listed again in the
        // fourth, so they cannot be reordered or run alone.
        std::vector<std::string> gone;
    };
    const Case cases[] = {
        // A hand-over of an original removes nothing, whichever manager made copies.
        {list, *original->localURL(), {}},
        {viewer, NSURL::fileURLWithPath(cached), {}},
        // The list's hand-over of its copy removes that copy only.
        {list, listCopy, {pathOf(listCopy)}},
        // The viewer's copy goes with the viewer's own hand-over.
        {viewer, viewerCopy, {pathOf(listCopy), pathOf(viewerCopy)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.absoluteString());
        ASSERT_TRUE(c.manager->openDocumentIn(QXShareItem::initWithURL_byMimeType(c.file, std::nullopt)));
        h_.advance(1.0);
        auto app = h_.button("Share Test Viewer");
        ASSERT_TRUE(app);
        h_.tap(app);
        h_.advance(1.0);
        // The manager gives up its document controller once the hand-over has ended, so the next
        // case starts with a fresh one.
        EXPECT_EQ(c.manager->documentController(), nullptr);
        // Both copies are checked after each step, the untouched one too. After the third case the
        // list's copy must be gone and the viewer's still there, which a clean-up of the whole
        // folder would fail.
        for (const std::string& p : {pathOf(listCopy), pathOf(viewerCopy)}) {
            const bool gone = std::find(c.gone.begin(), c.gone.end(), p) != c.gone.end();
            EXPECT_EQ(exists(p), !gone) << p;
        }
        EXPECT_TRUE(exists(pathOf(*original->localURL())));
        EXPECT_TRUE(exists(cached));
    }
}

// A copy named after a title that is also the name of one of the app's own files or
// folders in the temporary folders ("aplogs" of the hourly log, "SW_UPDATE" of the update
// package) goes beside them: replacing an earlier copy of that title takes nothing.
TEST_F(ShareTest, ACopyTitledLikeAnAppFolderLeavesThatFolderAlone) {
    auto manager = QDShareManager::initWithController(std::make_shared<UINavigationController>(root_));
    auto original = photrailRecord("IMG_0002.JPG");
    // Writing a line makes sure the log folder exists and holds a file. With an empty folder, the
    // comparison of its contents below would prove nothing.
    QXPAppLog("a line in the hour's log");
    const std::string logs = QXPAppLog_Folder();
    const std::string package = QXFilePathManager::getTemporaryDirectory() + "/SW_UPDATE";
    ASSERT_TRUE(zqe_test::WriteFile(package, "package"));
    const auto before = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(logs, nullptr);
    ASSERT_TRUE(before && !before->empty());
    // Both list elements must have the same type for the loop to compile, hence the explicit
    // std::string around the literal.
    for (const std::string& title : {NSString::lastPathComponent(logs), std::string("SW_UPDATE")}) {
        SCOPED_TRACE(title);
        // The second round is the one that matters: a copy with that title now exists and has to
        // be replaced. If the copies lay directly among the app's own entries, this removal would
        // hit the log folder or the package.
        for (int i = 0; i < 2; ++i) {
            const NSURL copy = manager->createFileForSharingWithName_fromURL(title, *original->localURL());
            EXPECT_EQ(pathOf(copy), QXFilePathManager::getCopiesDirectory() + "/" + title);
            EXPECT_TRUE(exists(pathOf(copy)));
        }
        EXPECT_EQ(NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(logs, nullptr), before);
        EXPECT_EQ(zqe_test::ReadFile(package), "package");
    }
}

TEST_F(ShareTest, TheSheetNeverRemovesCloudOrPhotrailFiles) {
    auto photrail = photrailRecord("IMG_0002.JPG");
    const std::string cached = QXFilePathManager::getCachesDirectory() + "/kept.JPG";
    zqe_test::WriteFile(cached, sidewaysJpeg());
    std::vector<std::string> finished;
    // Even a caller asking for removal leaves files outside the share layer's folders.
    QXShareManager::sharedManager()->presentActivityViewControllerWithItems_onViewControler_completionHandler_deleteFile(
        {QXShareItem_ActivityItemForURL(NSURL::fileURLWithPath(cached))}, root_,
        [&](const std::string& type, bool) { finished.push_back(type); }, true);
    h_.advance(1.0);
    ASSERT_TRUE(sheet());
    sheet()->cancel();
    h_.advance(1.0);
    EXPECT_EQ(finished, std::vector<std::string>{""});
    EXPECT_TRUE(exists(cached));

    std::vector<bool> results;
    QXPShareManager::shareInstance()->shareItems_onViewController_completion(
        {photrail}, root_, [&](bool completed) { results.push_back(completed); });
    ASSERT_TRUE(settleUntil([&] { return sheet() != nullptr; }));
        h_.advance(1.0);
    EXPECT_FALSE(loadingAlertShown());
    sheet()->cancel();
    h_.advance(1.0);
    EXPECT_EQ(results, std::vector<bool>{false});
    EXPECT_TRUE(exists(pathOf(*photrail->localURL())));
}

TEST_F(ShareTest, CloudRecordsNotOnTheDeviceAreSkippedAndNoEmptySheetShows) {
    std::vector<QXPPhotoPtr> records;
    // No type is set here. A format together with object and album ids and no local file makes
    // these cloud records, which the assertion below confirms before the share relies on it.
    for (const char* id : {"obj-1", "obj-2"}) {
        auto photo = std::make_shared<QXPPhoto>();
        photo->setFileFormat("JPG");
        photo->setObjectID(id);
        photo->setAlbumObjectId("album-1");
        photo->setTitle(std::string(id) + ".JPG");
        records.push_back(photo);
    }
    ASSERT_EQ(records[0]->type(), QXPPhotoTypeCloudPhoto);
    std::vector<bool> results;
    QXPShareManager::shareInstance()->shareItems_onViewController_completion(
        records, root_, [&](bool completed) { results.push_back(completed); });
    // No wait for background work is needed: with nothing on the device there is nothing to
    // export, and the answer is there within the second that shownAlert() lets pass. The
    // completion still runs, once, with false.
    auto alert = shownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->message(), NSLocalizedString("STRING_SHARE_NOT_ON_DEVICE", ""));
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_FALSE(loadingAlertShown());
    EXPECT_EQ(results, std::vector<bool>{false});
}

TEST_F(ShareTest, OnlyTheCloudRecordsOnTheDeviceAreSharedAndTheirFilesStay) {
    // A second owner of the manager, so both pointers have to be reset below before another
    // manager is created over the same folders.
    auto downloads = downloads_;
    std::vector<QXPPhotoPtr> records;
    for (const char* id : {"kept-1", "away-2"}) {
        auto photo = std::make_shared<QXPPhoto>();
        photo->setFileFormat("JPG");
        photo->setObjectID(id);
        photo->setAlbumObjectId("album-2");
        photo->setTitle(std::string(id) + ".JPG");
        records.push_back(photo);
    }
    // The first one was downloaded to keep: its row is done and its file is there.
    const std::string kept = downloads->offlinePath() + "/kept-1.JPG";
    mkdir(downloads->offlinePath().c_str(), 0700);
    // rfind with start position 0 matches at the front only, so this is a prefix test. It stops
    // the test before the picture is written if the offline folder is not below the test's own.
    ASSERT_EQ(downloads->offlinePath().rfind(tmp_.path(), 0), 0u) << downloads->offlinePath();
    ASSERT_TRUE(zqe_test::WriteFile(kept, sidewaysJpeg()));
    // The row is stored under the id that setDownloadObjectId returns for the record; despite its
    // name, the call is used here for its result. The share and the assertion below find the file
    // by the same id, so the row, the record and the file name must agree.
    downloads->saveDataURL("http://127.0.0.1/kept-1.JPG", QXPPhotoHandler::setDownloadObjectId(*records[0]), 1, 10,
                           "kept-1.JPG", true, QDDownloadPriorityLow);
    // As after a restart: the manager reads its rows from the store.
    downloads.reset();
    downloads_.reset();
    downloads_ = QDDownloadManager::create(std::make_shared<QDDownloadSession>());
    QXPShareManager::shareInstance()->setDownloadManager(downloads_);
    // Confirms that the row was read back from the store. Without it, a lost row would only show
    // up later as a sheet that does not appear.
    ASSERT_TRUE(downloads_->isFileDownloadedByObjectId(QXPPhotoHandler::setDownloadObjectId(*records[0])));

    std::vector<bool> results;
    // The second record has neither a row nor a file and is left out, while the share goes on with
    // the first. The offered open-in activity shows that exactly one file arrived.
    QXPShareManager::shareInstance()->shareItems_onViewController_completion(
        records, root_, [&](bool completed) { results.push_back(completed); });
    ASSERT_TRUE(settleUntil([&] { return sheet() != nullptr; }));
    h_.advance(1.0);
    EXPECT_FALSE(loadingAlertShown());
    // One file: the open-in activity is offered for it.
    EXPECT_NE(activityOfType(sheet(), QXOpenInActivityType), nullptr);
    sheet()->cancel();
    h_.advance(1.0);
    EXPECT_EQ(results, std::vector<bool>{false});
    EXPECT_TRUE(exists(kept));
}

// Runs the same share calls in the region where isChina() holds, so they lead to the sheet of
// QXPChinaShareManager. The base SetUp has to run first, since it sets the Berlin zone that is
// replaced here. The base TearDown already resets the zone, the social settings and the URL
// opener, so this class needs none of its own.
class RegionalShareTest : public ShareTest {
protected:
    void SetUp() override {
        ShareTest::SetUp();
        NSTimeZone_SetSystemTimeZoneName("Asia/Shanghai");
        // Two networks get a share address, and these are the ones the tests expect on the sheet.
        // The names in braces are placeholders that are filled in for each hand-off.
        SocialKit_SetSettingsForTesting(std::map<std::string, std::string>{
            {SocialKit_ShareAddressSettingName(SocialNetworkTypeWeChatSession), "https://chat.example.test/s?t={text}&u={url}"},
            {SocialKit_ShareAddressSettingName(SocialNetworkTypeRenren), "https://renren.example.test/s?t={title}&u={url}"},
            {QXPChinaShareSettingAppWebPage, "https://photos.example.test/app"},
        });
        // Addresses are recorded and no browser is started. Returning true reports the opening as
        // successful, which the success alerts of the Renren test depend on. The lambda holds
        // `this`, so TearDown must clear it before the fixture is destroyed.
        UIApplication::sharedApplication().setURLOpener([this](const std::string& url) {
            opened_.push_back(url);
            return true;
        });
    }
    // The sheet's entries: a network's number, or a custom entry's title.
    std::vector<std::string> shownEntries() {
        auto sheet = QXPChinaShareManager::sharedManager()->lastSheet();
        std::vector<std::string> out;
        if (!sheet) return out;
        for (const auto& e : sheet->shownEntries()) out.push_back(e.item ? e.item->title() : std::to_string(e.network));
        return out;
    }
    std::vector<std::string> opened_;
};

TEST_F(RegionalShareTest, ShowsTheConfiguredEntriesForOneFileAndForTwo) {
    EXPECT_TRUE(QXPShareManager::shareInstance()->isChina());
    const std::string renren = SocialKit::getClientNameWithType(SocialNetworkTypeRenren);
    const std::string more = NSLocalizedString("STRING_MORE", "");
    struct Case {
        size_t files;
        std::vector<std::string> entries;
    };
    // The entry with number 22 is offered for one file and missing for two, while the custom
    // entries stay in the same order. The comparison covers the order as well as the contents.
    const Case cases[] = {
        {1, {"22", renren, more}},
        {2, {renren, more}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files);
        std::vector<QXPPhotoPtr> records;
        for (size_t i = 0; i < c.files; ++i) records.push_back(photrailRecord("IMG_10" + std::to_string(i) + ".JPG"));
        // This caller passes no completion, so cancelling the sheet also has to work without one.
        QXPShareManager::shareInstance()->shareItems_onViewController_completion(records, root_, nullptr);
        ASSERT_TRUE(settleUntil([&] { return QXPChinaShareManager::sharedManager()->lastSheet() != nullptr; }));
        h_.advance(1.0);
        EXPECT_EQ(shownEntries(), c.entries);
        QXPChinaShareManager::sharedManager()->lastSheet()->cancel();
        h_.advance(1.0);
        EXPECT_EQ(QXAlertView::currentAlertView(), nullptr);
    }
    EXPECT_TRUE(opened_.empty());
}

TEST_F(RegionalShareTest, ThreeFilesToRenrenGiveThreeHandOffsAndThreeResultAlerts) {
    std::vector<QXPPhotoPtr> records;
    for (int i = 0; i < 3; ++i) records.push_back(photrailRecord("IMG_20" + std::to_string(i) + ".JPG"));
    std::vector<bool> results;
    QXPShareManager::shareInstance()->shareItems_onViewController_completion(
        records, root_, [&](bool completed) { results.push_back(completed); });
    ASSERT_TRUE(settleUntil([&] { return QXPChinaShareManager::sharedManager()->lastSheet() != nullptr; }));
    h_.advance(1.0);
    auto sheet = QXPChinaShareManager::sharedManager()->lastSheet();
    const std::string renren = SocialKit::getClientNameWithType(SocialNetworkTypeRenren);
    // Network entries have no item, so e.item is tested before its title is read.
    auto entry = std::find_if(sheet->shownEntries().begin(), sheet->shownEntries().end(),
                              [&](const auto& e) { return e.item && e.item->title() == renren; });
    ASSERT_NE(entry, sheet->shownEntries().end());
    sheet->choose(*entry);
    h_.settle();
    // One choice opens one address per file, all with the configured Renren prefix. The files are
    // local and have no web address of their own; the configured app page appears in the first
    // address. Its host contains no characters that URL escaping would change, so a plain search
    // finds it.
    ASSERT_EQ(opened_.size(), 3u);
    for (const auto& url : opened_) EXPECT_EQ(url.rfind("https://renren.example.test/s?t=", 0), 0u) << url;
    EXPECT_NE(opened_[0].find("photos.example.test"), std::string::npos) << opened_[0];
    // Here the completion runs once per file and not once per share, so a caller on this path must
    // cope with being called several times.
    EXPECT_EQ(results, (std::vector<bool>{true, true, true}));
    int alerts = 0;
    // The alerts come one after another: a tap dismisses the current one, and the next
    // shownAlert() gives its successor time to appear. The assertion inside the loop ends the test
    // if alerts keep coming, where the loop would otherwise not stop.
    while (auto alert = shownAlert()) {
        EXPECT_EQ(alert->message(), std::string("分享成功"));
        h_.tap(alert->buttons().at(0));
        ++alerts;
        ASSERT_LE(alerts, 3);
    }
    EXPECT_EQ(alerts, 3);
    // The Photrail files stay.
    for (const auto& r : records) EXPECT_TRUE(exists(pathOf(*r->localURL())));
}

class TabletShareTest : public ShareFixture {
protected:
    TabletShareTest() : ShareFixture(UIUserInterfaceIdiomPad, CGSizeMake(768, 1024)) {}
    void SetUp() override {
        // Must come before the base SetUp, which puts root_ into the window. Otherwise the plain
        // controller would be shown, and the button that the popover is anchored to would not be
        // on screen.
        root_ = nav_;
        ShareFixture::SetUp();
        nav_->topViewController()->navigationItem()->setRightBarButtonItem(item_);
        h_.advance(1.0);
    }
    std::shared_ptr<UINavigationController> nav_ =
        std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
    UIBarButtonItemPtr item_ = UIBarButtonItem::initWithTitle_style("Share", UIBarButtonItemStylePlain);
};

TEST_F(TabletShareTest, ThePopoverRefusesASecondSheetAndTheExportsStay) {
    zqe_test::WriteFile(tmp_ / "library/t.JPG", sidewaysJpeg());
    auto records = libraryRecords();
    auto manager = QXShareManager::sharedManager();
    std::vector<bool> first, second;
    QXPShareManager::shareInstance()->shareItems_onViewController_fromBarButtonItem_completion(
        {records["t.JPG"]}, nav_, item_, [&](bool completed) { first.push_back(completed); });
    // On the tablet the sheet is the content of a popover and root_ presents nothing that sheet()
    // would find, so the wait goes through the manager's popover controller.
    ASSERT_TRUE(settleUntil([&] {
        return manager->activityPopoverController() && manager->activityPopoverController()->isPopoverVisible();
    }));
    h_.advance(1.0);
    auto popover = manager->activityPopoverController();
    auto sheet = std::dynamic_pointer_cast<UIActivityViewController>(popover->contentViewController());
    ASSERT_TRUE(sheet);
    // The open-in activity is given the popover as its super view controller, in contrast to the
    // phone, where the sheet is presented directly.
    EXPECT_EQ(manager->openInAppActivity()->superViewController, popover);

    // While it is up, another share shows nothing and never completes.
    QXPShareManager::shareInstance()->shareItems_onViewController_fromBarButtonItem_completion(
        {photrailRecord("IMG_0003.JPG")}, nav_, item_, [&](bool completed) { second.push_back(completed); });
    h_.advance(1.0);
    EXPECT_EQ(manager->activityPopoverController(), popover);

    // Cancelling the first sheet completes the first share only. The refused one was not queued:
    // its completion still has not run after the popover has closed.
    sheet->cancel();
    h_.advance(1.0);
    EXPECT_FALSE(popover->isPopoverVisible());
    EXPECT_EQ(first, std::vector<bool>{false});
    EXPECT_TRUE(second.empty());
    // The tablet keeps its exports in the temporary folder.
    EXPECT_TRUE(exists(QXFilePathManager::getCopiesDirectory() + "/t.JPG"));
}

}  // namespace
