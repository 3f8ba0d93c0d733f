// The scene services, the photo menu and the detail page offscreen, and the sign-out
// clean-up over real stores (SQLite files and folders in a sandbox).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../../../photos/tests/download_support.h"
#include "../../../photos/tests/mirror_support.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXFilePathManager.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPDatabaseManager.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPPhotoManager.h"
#include "photos/QXPPhotrailManager.h"
#include "photos/QXPSQLite.h"
#include "pc_media.h"
#include "queue_test_support.h"
#include "screens/QXPDetailViewController.h"
#include "screens/QXPMenuHandler.h"
#include "screens/QXPSceneHandler.h"

namespace {

using queue_test::SettleUntil;
using queue_test::Text;

// The comparison is exact, with no tolerance, so each expected rectangle has to be the very value
// the code computes. Rounding to a neighbouring point counts as a failure.
bool SameRect(CGRect a, CGRect b) { return CGRectEqualToRect(a, b); }
// Used in failure messages alone: origin first, then size, each with the six decimals
// std::to_string gives, so 212 reads as 212.000000.
std::string Show(CGRect r) {
    return std::to_string(r.origin.x) + "," + std::to_string(r.origin.y) + "," + std::to_string(r.size.width) + "," +
           std::to_string(r.size.height);
}

// The scene and menu handlers are called as static functions and keep what they are given
// (controller source, page maker, badge) between calls. The fixture therefore starts each test
// from a reset app status and takes those things back afterwards. A test that changes anything
// else shared by the process, such as the device idiom or the photo manager's stores, puts that
// back itself.
class SceneTest : public ::testing::Test {
protected:
    // Version 7.0 is the common ground of these tests; a case that needs an older system sets it
    // itself, after this.
    void SetUp() override {
        QXPAppStatus::reset();
        QXPAppStatus::setOsVersion(7.0f);
    }
    void TearDown() override {
        // The source a test installs may own its controller through the captured pointer, so
        // leaving it set would keep that controller alive into the next test.
        QXPSceneHandler::setTabBarControllerSource(nullptr);
        QXPMenuHandler::hideDownloadPopView();
        // The maker installed by the settings test refers to locals of that test by reference. It
        // must be gone before anything could call it again.
        QXPMenuHandler::setSettingPageMaker(nullptr);
        QXPAppStatus::reset();
        // Settling comes last, so that work the calls above may have put on the main queue runs
        // while the harness still exists.
        h_.settle();
    }
    // Declared before the harness, the sandbox is made first and destroyed last: its folders
    // outlast the views and the work the harness runs.
    queue_test::Sandbox sandbox_{"scene"};
    UITestHarness h_{UIUserInterfaceIdiomPhone, CGSizeMake(320, 480)};
};

// The panel is 600 points wide and centred in its host, on sizes cut to whole points, and at least
// 200 high. The header counts as visible while it is not hidden and the content offset has not
// reached its bottom edge.
TEST_F(SceneTest, DetailRectAndHeaderVisibility) {
    struct RectCase {
        CGSize view;
        int height;
        CGRect want;
    };
    // First case: x is (1024 - 600) / 2 = 212 and y is (768 - 300) / 2 = 234. In the last, 1024.9
    // and 768.9 count as 1024 and 768, and (768 - 301) / 2 = 233.5 becomes 233.
    const RectCase rects[] = {
        {{1024, 768}, 300, CGRectMake(212, 234, 600, 300)},
        {{1024, 768}, 150, CGRectMake(212, 309, 600, 200)},  // y from the requested height
        {{320, 480}, 300, CGRectMake(-140, 90, 600, 300)},   // halving truncates toward zero
        {{1024.9, 768.9}, 301, CGRectMake(212, 233, 600, 301)},
    };
    for (const RectCase& c : rects) {
        // The host stands at (5, 7) on purpose: the result is in the host's own coordinates, and
        // an origin mixed in would show up as 217 instead of 212.
        auto view = std::make_shared<UIView>(CGRectMake(5, 7, c.view.width, c.view.height));
        const CGRect got = QXPSceneHandler::getDetailRect_sourceView(c.height, view);
        EXPECT_TRUE(SameRect(got, c.want)) << Show(got);
    }

    struct HeaderCase {
        const char* name;
        bool hidden;
        CGPoint offset;
        bool want;
    };
    // The header is 60 points high, so an offset of 30 still shows its lower half, while at 60 its
    // bottom edge just touches the top of the visible part and it counts as gone.
    const HeaderCase headers[] = {
        {"at the top", false, CGPointMake(0, 0), true},
        {"scrolled half past", false, CGPointMake(0, 30), true},
        {"bottom edge at the offset", false, CGPointMake(0, 60), false},
        {"hidden", true, CGPointMake(0, 0), false},
    };
    for (const HeaderCase& c : headers) {
        auto table = std::make_shared<UITableView>(CGRectMake(0, 0, 320, 400));
        auto header = std::make_shared<UIView>(CGRectMake(0, 0, 320, 60));
        table->setTableHeaderView(header);
        // The frame is set again once the table has the header, so the 60 points the cases count
        // on hold whatever the table did to the header when taking it.
        header->setFrame(CGRectMake(0, 0, 320, 60));
        header->setHidden(c.hidden);
        // With 2000 points of content in a table 400 high, the offsets of the cases lie well
        // within the range the table can scroll.
        table->setContentSize(CGSizeMake(320, 2000));
        table->setContentOffset(c.offset);
        EXPECT_EQ(QXPSceneHandler::checkTableHeaderVisible(table), c.want) << c.name;
    }
}

// Two steps are checked: showing or hiding the bar, then fitting the controller's view to the
// bar's state. The second finds the controller through the installed source, so that source has to
// be set before it is called.
TEST_F(SceneTest, PhoneTabBarAndTheTabBarControllersView) {
    auto tabs = std::make_shared<UITabBarController>();
    tabs->setViewControllers({std::make_shared<UIViewController>()});
    // Loaded outside a window: the orientation changes below relayout no tab buttons
    // (whose text layout runs threads of the toolkit that the thread checker cannot follow).
    tabs->view()->setFrame(CGRectMake(0, 0, 320, 480));
    auto bar = tabs->tabBar();
    ASSERT_TRUE(bar);

    // Showing: a standard 49-point bar is raised and heightened to 55; a 55-point one stays.
    bar->setFrame(CGRectMake(0, 431, 320, 49));
    // The bar's bottom edge stays at 480: it started at 431 with 49 points, and 480 - 55 gives the
    // new top of 425.
    QXPSceneHandler::setHideTabbar_tabbar(false, tabs);
    EXPECT_TRUE(SameRect(bar->frame(), CGRectMake(0, 425, 320, 55))) << Show(bar->frame());
    // Showing twice must change nothing more. A second raise by the same 6 points would put the
    // bar at 419.
    QXPSceneHandler::setHideTabbar_tabbar(false, tabs);
    EXPECT_TRUE(SameRect(bar->frame(), CGRectMake(0, 425, 320, 55))) << Show(bar->frame());
    QXPSceneHandler::setHideTabbar_tabbar(true, tabs);
    EXPECT_TRUE(bar->isHidden());

    // The controller's view after hiding, through the shell's source of the controller.
    QXPSceneHandler::setTabBarControllerSource([tabs] { return tabs; });
    struct Case {
        const char* name;
        float os;
        int orientation;
        bool hidden;
        CGRect from, want;
    };
    // The expected sizes differ from the given ones by the bar's 55 points. Hidden and upside
    // down, 480 grows to 535 and the top moves to -55, so the bottom edge stays at 480. Shown in
    // portrait, 535 shrinks to 480, but a view already 480 high is not cut to 425. The last case
    // repeats the first one's input on version 6.1, where nothing may move.
    const Case cases[] = {
        {"upside down, hidden: taller and moved up", 7.0f, 2, true, CGRectMake(0, 0, 320, 480),
         CGRectMake(0, -55, 320, 535)},
        {"shown, the view as large as the screen: unchanged", 7.0f, 1, false, CGRectMake(0, 0, 320, 480),
         CGRectMake(0, 0, 320, 480)},
        {"shown, portrait: shorter", 7.0f, 1, false, CGRectMake(0, 0, 320, 535), CGRectMake(0, 0, 320, 480)},
        {"before version 7: unchanged", 6.1f, 2, true, CGRectMake(0, 0, 320, 480), CGRectMake(0, 0, 320, 480)},
    };
    for (const Case& c : cases) {
        // Version, orientation, bar and view are all set anew in each pass, because the call under
        // test moves the view and a case must not start from the result of the one before.
        QXPAppStatus::setOsVersion(c.os);
        UIApplication::sharedApplication().setStatusBarOrientation(c.orientation);
        bar->setHidden(c.hidden);
        bar->setFrame(CGRectMake(0, 425, 320, 55));
        tabs->view()->setFrame(c.from);
        QXPSceneHandler::checkTabbarControllerViewFrameAfterHideTabbar();
        EXPECT_TRUE(SameRect(tabs->view()->frame(), c.want)) << c.name << ": " << Show(tabs->view()->frame());
    }
    // The orientation belongs to the shared application object, so it is put back to portrait for
    // the tests that follow.
    UIApplication::sharedApplication().setStatusBarOrientation(1);
}

TEST_F(SceneTest, NetworkIndicatorChangesOnTheMainQueueOnly) {
    UIApplication::sharedApplication().setNetworkActivityIndicatorVisible(false);
    std::thread other([] { QXPSceneHandler::setNetworkActivityIndicatorVisible(true); });
    // Once the thread is joined its call has returned, and the main queue has not turned since, so
    // the indicator must still be off. Without the join the check below would race with the
    // thread.
    other.join();
    EXPECT_FALSE(UIApplication::sharedApplication().isNetworkActivityIndicatorVisible()) << "not before the main queue";
    h_.settle();
    EXPECT_TRUE(UIApplication::sharedApplication().isNetworkActivityIndicatorVisible());
    // Switched off from the test's own thread this time. The queue is settled before reading, so
    // the test does not depend on whether such a call takes effect at once or later.
    QXPSceneHandler::setNetworkActivityIndicatorVisible(false);
    h_.settle();
    EXPECT_FALSE(UIApplication::sharedApplication().isNetworkActivityIndicatorVisible());
}

// Opening in another app and printing are offered for exactly one item. An empty selection gets
// the same short sheet as several items.
TEST_F(SceneTest, ShareSheetEntriesFollowTheSelection) {
    struct Case {
        int count;
        std::vector<std::string> titles;
    };
    const Case cases[] = {
        {1, {Text("STRING_EMAIL"), Text("STRING_OPEN_IN"), Text("STRING_PRINT"), Text("STRING_CANCEL")}},
        {2, {Text("STRING_EMAIL"), Text("STRING_CANCEL")}},
        {0, {Text("STRING_EMAIL"), Text("STRING_CANCEL")}},
    };
    for (const Case& c : cases) {
        auto sheet = QXPMenuHandler::addActionSheetShareMenu_delegate(c.count, {});
        ASSERT_TRUE(sheet);
        std::vector<std::string> titles;
        for (int i = 0; i < sheet->numberOfButtons(); ++i) titles.push_back(sheet->buttonTitleAtIndex(i));
        EXPECT_EQ(titles, c.titles) << c.count;
        // The cancel index follows the number of buttons: 3 on the sheet of four, 1 on the sheet
        // of two. A fixed index would point at the wrong button on one of them.
        EXPECT_EQ(sheet->cancelButtonIndex(), static_cast<int>(c.titles.size()) - 1) << "cancel last";
        EXPECT_TRUE(sheet->title().empty());
    }
}

struct Tapped : QXPPopViewDelegate {
    int taps = 0;
    void clickPopView() override { ++taps; }
};

// The badge counts the engine's unfinished low-priority downloads; there is one badge in
// the whole app.
TEST_F(SceneTest, OneDownloadBadgeCountingLowPriorityDownloads) {
    fake::HttpsServer::Options plain;
    plain.tls = false;
    fake::HttpsServer server(plain);  // holds every transfer open: the downloads stay unfinished
    ASSERT_TRUE(server.Start());
    server.SetHandler([](const fake::HttpRequest&) {
        fake::HttpReply silent;
        silent.neverAnswer = true;
        return silent;
    });
    dltest::TestSession session;
    session.port = server.port();
    auto downloads = QDDownloadManager::create(session.Make());
    auto photos = QXPPhotoManager::defaultPhotoManager();
    // The badge calls take a host and a delegate but no engine, so the engine to be counted is put
    // into the shared photo manager first.
    photos->setDownloadManager(downloads);
    auto first = std::make_shared<UIView>(CGRectMake(0, 0, 60, 30));
    auto second = std::make_shared<UIView>(CGRectMake(0, 0, 80, 30));
    auto delegate = std::make_shared<Tapped>();

    QXPMenuHandler::showDownloadPopViewOnView_delegate(first, delegate);
    // Settling works here because no transfer is open yet; after the downloads below start, the
    // test has to wait for a condition instead.
    h_.settle();
    EXPECT_FALSE(QXPMenuHandler::currentDownloadPopView()) << "no downloads, no badge";

    // Each download has a URL and an id of its own and the low priority, -4, so the badge must
    // come to 3.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(downloads->downloadURL(NSURL::URLWithString(server.Url("/f" + std::to_string(i) + ".jpg")),
                                           "id" + std::to_string(i), "", true, 0, -4, NSDictionary{}, NSValueBox{}));
    // Three calls follow each other without a turn of the main queue between them. The badge must
    // end on the second host, the last one that was not null, and in one copy.
    QXPMenuHandler::showDownloadPopViewOnView_delegate(first, delegate);
    QXPMenuHandler::showDownloadPopViewOnView_delegate(second, delegate);
    QXPMenuHandler::showDownloadPopViewOnView_delegate(nullptr, delegate);  // leaves it where it is
    // The held transfers never let the platform become quiet: wait for the badge itself.
    ASSERT_TRUE(SettleUntil(h_, [&] {
        auto b = QXPMenuHandler::currentDownloadPopView();
        return b && b->superview().get() == second.get();
    }));
    auto badge = QXPMenuHandler::currentDownloadPopView();
    ASSERT_TRUE(badge);
    EXPECT_EQ(badge->superview().get(), second.get()) << "the later host has the one badge";
    for (auto& v : first->subviews()) EXPECT_FALSE(std::dynamic_pointer_cast<QXPPopView>(v)) << "none left behind";
    auto title = badge->title.lock();
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), "3");
    // The badge hangs over the host's upper right corner. Its right edge is at 85, 5 points past
    // the host's width of 80, whatever its own width is, and its top is 2 points above the host.
    EXPECT_EQ(badge->frame().origin.x, 80 - badge->frame().size.width + 5);
    EXPECT_EQ(badge->frame().origin.y, -2);

    // The local pointer keeps the badge alive after the handler lets go of it, which is what
    // allows the check that it was also taken out of its host.
    QXPMenuHandler::hideDownloadPopView();
    EXPECT_FALSE(QXPMenuHandler::currentDownloadPopView());
    EXPECT_FALSE(badge->superview());
    // The held transfers are cancelled before their server stops, and the engine leaves the shared
    // photo manager last, since that manager outlives this test.
    downloads->cancelAllDownloads();
    server.Stop();
    photos->setDownloadManager(nullptr);
}

// The maker learns the form factor and a title: on the tablet the caller's own title, on the phone
// an empty one. What it returns is pushed onto the navigation the caller stands in.
TEST_F(SceneTest, SettingsScreenPushedOnTheCallersNavigation) {
    struct Case {
        UIUserInterfaceIdiom idiom;
        bool wantTablet;
        std::string wantTitle;
    };
    const Case cases[] = {{UIUserInterfaceIdiomPad, true, "Albums"}, {UIUserInterfaceIdiomPhone, false, ""}};
    for (const Case& c : cases) {
        UIDevice::currentDevice().setUserInterfaceIdiom(c.idiom);
        // Both values start out as something the case does not want, so a maker that is never
        // called fails the test. An initially empty title would pass by mistake on the phone.
        bool tablet = !c.wantTablet;
        std::string title = "(none)";
        QXPMenuHandler::setSettingPageMaker([&](bool isTablet, const std::string& t) {
            tablet = isTablet;
            title = t;
            return std::make_shared<UIViewController>();
        });
        auto caller = std::make_shared<UIViewController>();
        caller->navigationItem()->setTitle("Albums");
        auto navigation = std::make_shared<UINavigationController>(caller);
        auto window = h_.makeWindow();
        window->setRootViewController(navigation);
        h_.settle();
        QXPMenuHandler::showSettingPage(caller);
        h_.settle();
        EXPECT_EQ(tablet, c.wantTablet);
        EXPECT_EQ(title, c.wantTitle);
        // Two controllers: the caller at the root and the page the maker returned on top of it.
        EXPECT_EQ(navigation->viewControllers().size(), 2u);
    }
    UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiomPhone);
}

// ---------------------------------------------------------------------------------------
// The detail page.

QXPPhotoPtr MakePhoto(int32_t type, std::string dimensions, std::string title = "IMG 1, beach") {
    // The record has no URLs and no date taken, so the date row of a page made from it reads as
    // unknown. The default title holds a comma and blanks, which must reach the page unchanged.
    auto photo = QXPPhoto::initWithImageURL_thumbnailURL(std::nullopt, std::nullopt);
    photo->setType(type);
    photo->setTitle(std::move(title));
    photo->setAlbumName("Summer");
    photo->setFileFormat("jpg");
    photo->setFileSize(2000000);
    photo->setDimensions(std::move(dimensions));
    return photo;
}

// Differs from a photo in the file format and in the type the caller passes. The type decides
// whether the page has a resolution row.
QXPPhotoPtr MakeVideo(int32_t type, std::string dimensions) {
    auto video = MakePhoto(type, std::move(dimensions));
    video->setFileFormat("mov");
    return video;
}

// Rows are compared as an ordered list of label and value pairs, so a missing row, an extra one or
// a swapped order fails alike.
TEST_F(SceneTest, DetailRowsFollowTheRecord) {
    const std::string unknown = Text("STRING_UNKNOWN");
    auto album = std::make_shared<QXPAlbum>();
    auto photrail = MakePhoto(5, "");
    // Nothing is ever written at this path. The record still says 2000000 bytes, yet the page must
    // show the size as unknown: for this type the record's size is not used.
    photrail->setLocalURL(NSURL::fileURLWithPath(sandbox_.sub("missing.jpg")));
    // The stream's low-resolution copy on the device (200 x 150, a few kilobytes) of a
    // camera's 800 x 600 photo, whose Exif it keeps: the photo's resolution is the one
    // its Exif names; its size is not known on the device.
    const std::string copyPath = sandbox_.sub("copy.jpg");
    ASSERT_TRUE(zqe_test::WriteFile(
        copyPath, zqe_pc::ScaleJpegKeepingExif(zqe_pc::MakeCameraJpeg(800, 600, 3, "2024:06:11 10:15:01", 1))));
    // The record's dimensions are left empty, so the 800 x 600 expected below can only come from
    // the file, and from its Exif, since the picture itself is smaller. A record's own dimensions
    // are shown as they stand, as in 640x480.
    auto copy = MakePhoto(5, "");
    copy->setLocalURL(NSURL::fileURLWithPath(copyPath));
    struct Case {
        const char* name;
        // Held as the base type because the page takes a photo, an album or anything else and
        // chooses its rows by what it finds. An object that is neither gets no rows.
        std::shared_ptr<NSObject> object;
        std::vector<std::pair<std::string, std::string>> rows;
    };
    const Case cases[] = {
        {"cloud photo",
         MakePhoto(3, "640x480"),
         {{Text("STRING_TITLE"), "IMG 1, beach"},
          {Text("STRING_EVENT"), "Summer"},
          {Text("STRING_FORMAT"), "jpg"},
          {Text("STRING_DATE_TAKEN"), unknown},
          {Text("STRING_RESOLUTION"), "640x480"},
          {Text("STRING_FILE_SIZE"), QXPPhotoHandler::getFileSize(2000000)}}},
        {"library video with dimensions: no resolution row",
         MakeVideo(2, "1280x720"),
         {{Text("STRING_TITLE"), "IMG 1, beach"},
          {Text("STRING_EVENT"), "Summer"},
          {Text("STRING_FORMAT"), "mov"},
          {Text("STRING_DATE_TAKEN"), unknown},
          {Text("STRING_FILE_SIZE"), QXPPhotoHandler::getFileSize(2000000)}}},
        {"cloud video without dimensions",
         MakeVideo(4, ""),
         {{Text("STRING_TITLE"), "IMG 1, beach"},
          {Text("STRING_EVENT"), "Summer"},
          {Text("STRING_FORMAT"), "mov"},
          {Text("STRING_DATE_TAKEN"), unknown},
          {Text("STRING_RESOLUTION"), unknown},
          {Text("STRING_FILE_SIZE"), QXPPhotoHandler::getFileSize(2000000)}}},
        {"Photrail item whose file is missing",
         photrail,
         {{Text("STRING_TITLE"), "IMG 1, beach"},
          {Text("STRING_EVENT"), "Summer"},
          {Text("STRING_FORMAT"), "jpg"},
          {Text("STRING_DATE_TAKEN"), unknown},
          {Text("STRING_RESOLUTION"), unknown},
          {Text("STRING_FILE_SIZE"), unknown}}},
        {"Photrail item: the stream's copy of a camera's photo",
         copy,
         {{Text("STRING_TITLE"), "IMG 1, beach"},
          {Text("STRING_EVENT"), "Summer"},
          {Text("STRING_FORMAT"), "jpg"},
          {Text("STRING_DATE_TAKEN"), unknown},
          {Text("STRING_RESOLUTION"), "800 x 600"},
          {Text("STRING_FILE_SIZE"), unknown}}},
        {"empty album",
         album,
         {{Text("STRING_EVENT"), unknown},
          {Text("STRING_PHOTO_NUMBER"), "0"},
          {Text("STRING_VIDEO_NUMBER"), "0"},
          {Text("STRING_FILE_SIZE"), unknown}}},
        {"neither", std::make_shared<NSObject>(), {}},
    };
    for (const Case& c : cases) {
        auto page = QXPDetailViewController::initWithObject(c.object);
        EXPECT_EQ(page->rows(), c.rows) << c.name;
        if (c.rows.empty()) {
            EXPECT_EQ(page->getPadTotalHeight(), 0) << c.name;
        }
        // The index one past the last row: 6 for a page of six rows, 0 for a page without any.
        // Asking for it must give no text.
        EXPECT_FALSE(page->getSubtitle(static_cast<int>(c.rows.size()))) << c.name;
    }
}

// The tablet panel as an opener shows it: its table holds the record's fields, the
// panel's height covers the rows, and Done reaches the opener.
TEST_F(SceneTest, TabletDetailPanelShowsTheFields) {
    // The idiom is switched before the page is made, so that the page is a tablet page from the
    // start.
    UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiomPad);
    struct Opener : QXPDetailDelegate {
        int done = 0;
        void viewDetailDone() override { ++done; }
    };
    auto opener = std::make_shared<Opener>();
    auto page = QXPDetailViewController::initWithObject(MakePhoto(3, "640x480"));
    page->setDetailDelegate(opener);
    const int height = page->getPadTotalHeight();
    // Six rows of at least 40 points each, 240 in all. It is a lower bound, because a value that
    // wraps makes its row higher.
    EXPECT_GE(height, 6 * (30 + 10));
    auto window = h_.makeWindow();
    auto host = std::make_shared<UIView>(CGRectMake(0, 0, 1024, 768));
    window->addSubview(host);
    // The opener's order of steps: ask the page for its height, have the scene handler centre a
    // panel of that height in the host, then give the page's view that frame.
    const CGRect panel = QXPSceneHandler::getDetailRect_sourceView(height, host);
    page->view()->setFrame(panel);
    host->addSubview(page->view());
    h_.settle();
    EXPECT_EQ(page->contentSizeForViewInPopover().width, 600);
    // The popover size has a lower limit of its own, 250 points: a page 240 high would still ask
    // for 250.
    EXPECT_EQ(page->contentSizeForViewInPopover().height, std::max(height, 250));
    auto table = page->detialTableView.lock();
    ASSERT_TRUE(table);
    // A table hands out cells only for rows it has laid out, so without this the lookups below
    // could return null.
    table->layoutIfNeeded();
    std::vector<std::string> shown;
    for (int i = 0; i < 6; ++i) {
        auto cell = std::dynamic_pointer_cast<QXPDetailCell>(
            table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(i, 0)));
        ASSERT_TRUE(cell) << i;
        shown.push_back(cell->titleLabel.lock()->text() + "=" + cell->subtitleLabel.lock()->text());
    }
    EXPECT_EQ(shown[0], Text("STRING_TITLE") + "=IMG 1, beach");
    EXPECT_EQ(shown[4], Text("STRING_RESOLUTION") + "=640x480");
#ifdef ZQE_SCREENS_ART
    // The panel's white title reads on its bar: the bar is dark beside the title, and the
    // title's ink is light (the panel as it draws itself).
    auto titleView = page->navitaionItem.lock()->titleView();
    ASSERT_TRUE(titleView);
    // The picture is taken of the page's view alone, so the title's bounds are converted to that
    // view's coordinates before any point is read.
    const Snapshot shot = h_.snapshotOfView(page->view());
    const CGRect t = titleView->convertRect_toView(titleView->bounds(), page->view().get());
    const CGPoint beside = CGPointMake(t.origin.x - 20, CGRectGetMidY(t));
    // The three channels are added up, so the limit of 330 means an average of 110 out of 255,
    // read 20 points to the left of the title.
    EXPECT_LT(shot.redAt(beside) + shot.greenAt(beside) + shot.blueAt(beside), 3 * 110) << "a light bar";
    int lightest = 0;
    // One line of points through the middle of the title is enough, as it crosses the letters. The
    // half point added to x aims at the middle of each step.
    for (CGFloat x = t.origin.x; x < CGRectGetMaxX(t); x += 1)
        lightest = std::max(lightest, shot.greenAt(CGPointMake(x + 0.5, CGRectGetMidY(t))));
    EXPECT_GT(lightest, 200) << "no light ink in the title";
#endif
    ASSERT_TRUE(page->done);
    // The button's action is sent directly, without a tap, so this checks the way from the button
    // to the opener and not where the button lies.
    page->done->sendAction();
    EXPECT_EQ(opener->done, 1);
    UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiomPhone);
}

// A file name without blanks wider than the value column is broken inside the name: its
// row takes the lines the whole name needs, and the value shown there holds all of it.
TEST_F(SceneTest, ALongNameWithoutBlanksTakesTheLinesItNeeds) {
    for (const auto idiom : {UIUserInterfaceIdiomPhone, UIUserInterfaceIdiomPad}) {
        SCOPED_TRACE(idiom == UIUserInterfaceIdiomPad ? "tablet" : "phone");
        UIDevice::currentDevice().setUserInterfaceIdiom(idiom);
        const std::string name = "IMG_20240611_101501_a_long_file_name_without_any_blanks.jpg";
        auto page = QXPDetailViewController::initWithObject(MakePhoto(3, "640x480", name));
        // Row 2 is the format row, whose three letters fit on one line. Its height is the measure
        // the long name's row must exceed.
        const int oneLine = page->getLabelHeight(2);  // "jpg"
        // The cell is asked of the page itself with a null table, so the test needs no window and
        // no laid-out table.
        auto cell = std::dynamic_pointer_cast<QXPDetailCell>(
            page->tableView_cellForRowAtIndexPath(nullptr, NSIndexPath::indexPathForRow_inSection(0, 0)));
        ASSERT_TRUE(cell);
        auto value = cell->subtitleLabel.lock();
        ASSERT_TRUE(value);
        EXPECT_EQ(value->text(), name);
        // Compares the room the text gets within the label's bounds and line limit with the room
        // the whole name needs at the same width. If the line limit or the height were too small,
        // the first would be the lesser.
        const CGRect shown = value->textRectForBounds_limitedToNumberOfLines(value->bounds(), value->numberOfLines());
        const CGSize needed = value->sizeThatFits(CGSizeMake(value->bounds().size.width, 0));
        // Proves that the name really is broken inside: left in one piece, it would need more than
        // the column's width.
        EXPECT_LE(needed.width, value->bounds().size.width);
        EXPECT_GE(shown.size.height, needed.height) << "the name is cut";
        EXPECT_GT(page->getLabelHeight(0), oneLine);
    }
    UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiomPhone);
}

#ifdef ZQE_SCREENS_ART
// The phone's page, pushed as the openers push it, stands on the screens' dark woven
// background: each row's label and value are drawn in ink that stands out from it.
TEST_F(SceneTest, PhoneDetailRowsReadOnThePagesBackground) {
    auto window = h_.makeWindow();
    auto navigation = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
    window->setRootViewController(navigation);
    ASSERT_TRUE(h_.settle());
    auto page = QXPDetailViewController::initWithObject(MakePhoto(3, "640x480"));
    navigation->pushViewController_animated(page, false);
    ASSERT_TRUE(h_.settle());
    ASSERT_TRUE(h_.advance(1.0));
    const Snapshot shot = h_.snapshot();
    auto table = page->detialTableView.lock();
    ASSERT_TRUE(table);
    // Adds the three channels, giving 0 for black and 765 for white; the thresholds below are
    // written as three times a channel value for that reason.
    auto sum = [&](CGPoint p) { return shot.redAt(p) + shot.greenAt(p) + shot.blueAt(p); };
    for (int row = 0; row < 6; ++row) {
        SCOPED_TRACE(row);
        auto cell = std::dynamic_pointer_cast<QXPDetailCell>(
            table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(row, 0)));
        ASSERT_TRUE(cell);
        const CGRect r = h_.interfaceFrameOf(cell);
        // The background's range beside the texts, at the row's right end, and the ink in
        // the middle band of each text (clear of the row's separator): points well outside
        // that range.
        int lightest = 0, darkest = 3 * 255;
        // Samples a patch 18 points high and 10 wide, ending 2 points before the row's right end.
        // The woven background varies, so its whole range is kept instead of a single colour.
        for (CGFloat y = CGRectGetMidY(r) - 9; y < CGRectGetMidY(r) + 9; y += 1)
            for (CGFloat x = CGRectGetMaxX(r) - 12; x < CGRectGetMaxX(r) - 2; x += 1) {
                lightest = std::max(lightest, sum(CGPointMake(x + 0.5, y + 0.5)));
                darkest = std::min(darkest, sum(CGPointMake(x + 0.5, y + 0.5)));
            }
        for (const auto& label : {cell->titleLabel.lock(), cell->subtitleLabel.lock()}) {
            ASSERT_TRUE(label);
            ASSERT_FALSE(label->text().empty());
            const CGRect t = h_.interfaceFrameOf(label);
            int ink = 0, all = 0;
            // The total is counted in the inner loop's step, so it covers each sampled point, ink
            // or not.
            for (CGFloat y = CGRectGetMidY(t) - 9; y < CGRectGetMidY(t) + 9; y += 1)
                for (CGFloat x = t.origin.x; x < CGRectGetMaxX(t); x += 1, ++all) {
                    const int v = sum(CGPointMake(x + 0.5, y + 0.5));
                    // Ink must lie 240 beyond the background's range, 80 per channel on average.
                    // With a background from 60 to 120, that takes a sum above 360; nothing can be
                    // dark enough to count on the other side.
                    if (v > lightest + 3 * 80 || v < darkest - 3 * 80) ++ink;
                }
            // Letters cover little of their label, so one point in a hundred will do: a label 100
            // points wide gives 1800 samples and needs more than 18 of ink. The cast keeps the
            // division from being cut to 0.
            EXPECT_GT(static_cast<double>(ink) / all, 0.01)
                << "\"" << label->text() << "\" hardly stands out from the page (" << darkest << ".." << lightest << ")";
        }
    }
}
#endif

// ---------------------------------------------------------------------------------------
// The sign-out clean-up over the photo manager's real stores.

TEST_F(SceneTest, SignOutCleanUpRemovesTheUsersData) {
    // Preferences of the user.
    QXPSettingViewController::setMobileNetworkDownloadingValuee(true);
    // The preferences are moved away from the values expected after the clean-up, so that finding
    // false and 0.0 there proves they were reset.
    QXPSettingViewController::setHideOnlineContentValue(true);
    QXPSettingViewController::setPhotrailRefreshTime(1234.0);

    // Downloads: a finished offline copy and a cache file, with their rows.
    dltest::TestSession session;
    // No transfer runs in this test: the finished downloads are made by writing their files and
    // rows directly.
    auto downloads = QDDownloadManager::create(session.Make());
    std::filesystem::create_directories(downloads->offlinePath());
    std::filesystem::create_directories(downloads->cachePath());
    ASSERT_TRUE(zqe_test::WriteFile(downloads->offlinePath() + "/kept.jpg", "kept bytes"));
    ASSERT_TRUE(zqe_test::WriteFile(downloads->cachePath() + "/cached.jpg", "cached bytes"));
    // The flag after the file name matches the folder the file was put in: true for the offline
    // copy, false for the cached one. The clean-up has to remove both kinds.
    downloads->saveDataURL("/photo/p0", "p0,c1", QDDownloadStatusDone, 10, "kept.jpg", true, QDDownloadPriorityLow);
    downloads->saveDataURL("/photo/p1", "p1,c1", QDDownloadStatusDone, 12, "cached.jpg", false, QDDownloadPriorityLow);
    const std::string downloadDb = QXFilePathManager::getCachesDirectory() + "/Download.sqlite";
    ASSERT_EQ(dltest::ReadRows(downloadDb).size(), 2u);

    // The cloud photo mirror, filled by a refresh.
    mirrortest::ScriptedCloud cloud;
    cloud.set({mirrortest::Album("c1", "a1")}, {mirrortest::Photo("p0", "c1", "Beach", "jpg", 20260101000000ull),
                                                mirrortest::Photo("p1", "c1", "Beach", "jpg", 20260101000001ull)});
    const std::string mirrorDb = QXFilePathManager::getCachesDirectory() + "/PhotoData.db";
    auto links = cloud.links(mirrorDb);
    links.downloadManager = [downloads] { return downloads; };
    auto library = QXPCloudPhotoManager2::create(std::move(links));
    // The recorder exists before the refresh starts, so that the notice of its completion cannot
    // be missed.
    mirrortest::Recorder refreshed;
    library->start();
    ASSERT_TRUE(refreshed.waitFor(QXPNotificationRefreshComplete, QXPSyncFeaturePhotoMetadata));
    // The notice alone is not enough: the test also waits until the refresh no longer counts as
    // running, so that the rows are not still being written when they are counted and cleared.
    ASSERT_TRUE(dltest::Eventually([&] { return !library->isRefreshRunning(); }));
    // Opens the database anew for each count, so it reads what is stored and not what the library
    // holds in memory. A database that cannot be opened or queried gives -1, which is never
    // mistaken for an empty table.
    auto count = [&](const char* sql) {
        auto db = QXPSQLiteDatabase::open(mirrorDb);
        return db ? db->queryInt(sql).value_or(-1) : -1;
    };
    ASSERT_EQ(count("SELECT COUNT(*) FROM QXPPHOTO"), 2);

    // The photo store with a rotation record.
    auto store = QXPDatabaseManager::create();
    // Type 1 is also the type asked for after the clean-up, so this record is one that query would
    // find if it stayed.
    auto rotated = MakePhoto(1, "640x480");
    rotated->setObjectID("asset-1");
    ASSERT_TRUE(store->addPhoto_rotation(*rotated, 90));

    auto photos = QXPPhotoManager::defaultPhotoManager();
    // The clean-up takes no arguments, so everything it is to clear is put into the shared photo
    // manager first.
    photos->setDownloadManager(downloads);
    photos->setCloudPhotoManager2(library);
    photos->setDatabaseManager(store);
    photos->setPhotrailManager(QXPPhotrailManager::create(nullptr));

    // A stream item's thumbnail, made and stored under its title, and in the ring.
    const std::string item = QXFilePathManager::getCachesDirectory() + "/IMG_0001.JPG";
    ASSERT_TRUE(zqe_test::WriteFile(item, zqe_pc::MakeJpeg(64, 48, 7, "2026:01:01 10:00:00")));
    auto streamed = std::make_shared<QXPPhoto>();
    streamed->setType(QXPPhotoTypePhotrail);
    // The two names matter separately: the ring finds the thumbnail by the object id, here the
    // full path, while the stored file is named after the title.
    streamed->setObjectID(item);
    streamed->setTitle("IMG_0001.JPG");
    streamed->setLocalURL(NSURL::fileURLWithPath(item));
    // Atomic because the block may answer on another thread. It is held by reference, so the test
    // waits for the answer before going on.
    std::atomic<bool> made{false};
    photos->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(
        streamed, false, true, 1, [&](int32_t, UIImagePtr image) { made = image != nullptr; });
    ASSERT_TRUE(dltest::Eventually([&] { return made.load(); }));
    const std::string thumbnail = QXFilePathManager::getCachesDirectory() + "/photrail/thumbnail-IMG_0001.JPG";
    // Both copies must exist before the clean-up; otherwise their absence afterwards would prove
    // nothing.
    ASSERT_TRUE(std::filesystem::exists(thumbnail));
    ASSERT_TRUE(photos->photrailCacheManager()->getCache(item));

    // The checks follow without any wait, so the clean-up has to be finished by the time this call
    // returns.
    QXPSceneHandler::clearDataForLogout();

    // Nothing of the stream's pictures stays for the next account, whose items of the
    // same title would show them.
    EXPECT_FALSE(std::filesystem::exists(thumbnail));
    EXPECT_FALSE(photos->photrailCacheManager()->getCache(item));

    EXPECT_FALSE(QXPSettingViewController::getUseMobileNetworkValue());
    EXPECT_FALSE(QXPSettingViewController::getHideOnlineContentValue());
    EXPECT_EQ(QXPSettingViewController::getPhotrailRefreshTime(), 0.0);
    NSUserDefaults::resetStandardUserDefaults();  // what a restart reads from disk
    EXPECT_FALSE(QXPSettingViewController::getHideOnlineContentValue());
    EXPECT_TRUE(dltest::ReadRows(downloadDb).empty());
    EXPECT_FALSE(std::filesystem::exists(downloads->offlinePath() + "/kept.jpg"));
    EXPECT_FALSE(std::filesystem::exists(downloads->cachePath() + "/cached.jpg"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM QXPPHOTO"), 0);
    // If the read fails, the fallback is a list with one null entry, which is not empty, so a
    // failed read cannot pass for a cleared library.
    EXPECT_TRUE(library->getAllPhotosIsOfflineOnly(false).value_or(std::vector<QXPPhotoPtr>{1}).empty());
    // A newly made store is asked, so the answer does not come from the object that added the
    // record.
    EXPECT_TRUE(QXPDatabaseManager::create()->getPhotosByType_sortBy_ascending(1, 0, true).empty());
    // Each stage of the clean-up must have left its line in the log; the order of the lines is not
    // checked.
    const std::string log = mirrortest::AppLog();
    for (const char* line : {"Remove UserDefault", "Cancel download & remove cache", "Remove Databases",
                             "Remove Photrail database"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    // The shared photo manager outlives the test, while these stores work on files in the sandbox,
    // so they are all taken out again.
    photos->setDownloadManager(nullptr);
    photos->setCloudPhotoManager2(nullptr);
    photos->setDatabaseManager(nullptr);
    photos->setPhotrailManager(nullptr);
}

}  // namespace
