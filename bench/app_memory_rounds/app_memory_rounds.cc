// A long session in rounds, offscreen on the tablet (768 x 1024) with the real screens
// and the real photo manager over a device library of generated JPEGs (10,000 by
// default): each round scrolls the photo list from its top to its foot and back in
// steps of a screen, opens the viewer from the list and pages through 150 photos, turns
// the device to landscape and back, goes back to the list and switches to the other tab
// and back. After each round, with the main queue drained: the resident size, the heap in
// use (mallinfo2), and the live views and bitmaps the UI stand-in counts.
//
// A session that keeps its memory flat shows the same live views and bitmaps from the
// second round on (the caches fill in the first) and a heap that stops growing; the
// verdict line compares the last round with the second.
//
// Usage: app_memory_rounds [rounds (default 8)] [photos (default 10000)] [folder for
// pictures of the first round's list half-way down and of its viewer, as PNG files, or
// "" for none] [parts of a round, see Session::parts]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assets/ALAssetsLibrary.h"
#include "base/QXPAppStatus.h"
#include "bench_stats.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "imageio/ImageIO.h"
#include "photos/QXPAssetsManager.h"
#include "photos/QXPPhotoManager.h"
#include "photos/QXPResizeOperation.h"
#include "screens/QXPPhotoListViewController.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "test_support.h"
#include "uikit/UIKit.h"
#include "uikit_testing/UITestHarness.h"

namespace {

constexpr int kPages = 150;

struct Figures {
    double rssMB = 0, heapMB = 0;
    long views = 0, images = 0, threads = 0;
};

Figures Measure() {
    Figures f;
    f.rssMB = zqe_bench::ResidentMB();
    const struct mallinfo2 m = mallinfo2();
    f.heapMB = static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
    f.views = UIKit_LiveViewCount();
    f.images = CGImage_LiveCount();
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)task;
        ++f.threads;
    }
    return f;
}

// A small picture of its own colours, as the camera would leave it in the library.
void WriteLibrary(const std::string& folder, int count) {
    constexpr int w = 96, h = 72;
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (int i = 0; i < count; ++i) {
        const std::string path = folder + "/IMG_" + std::to_string(10000 + i) + ".JPG";
        if (std::filesystem::exists(path)) continue;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
                p[0] = static_cast<uint8_t>(x * 255 / w + i);
                p[1] = static_cast<uint8_t>(y * 255 / h + i * 7);
                p[2] = static_cast<uint8_t>(i * 13);
                p[3] = 255;
            }
        auto image = UIImage::imageWithCGImage(CGImageCreateWithRGBA(px.data(), w, h, w * 4));
        const NSData jpeg = UIImageJPEGRepresentation(image, 0.8);
        std::ofstream(path, std::ios::binary).write(jpeg.bytes.data(), static_cast<std::streamsize>(jpeg.bytes.size()));
    }
}

class Session {
public:
    Session(const std::string& folder, int photos) : photos_(photos) {
        namespace fs = std::filesystem;
        fs::create_directories(folder + "/home");
        fs::create_directories(folder + "/tmp");
        fs::create_directories(folder + "/library");
        NSSandbox_SetHomeDirectory(folder + "/home");
        NSSandbox_SetTemporaryDirectory(folder + "/tmp");
        NSUserDefaults::resetStandardUserDefaults();
        NSBundle_SetMainBundlePath(ZQE_BENCH_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        QXCCDManager::setSharedPort(std::make_shared<CCDIPort>());
        QXPAppStatus::reset();
        QXPAppStatus::setOsVersion(7.0f);
        QXPAppStatus::setNetworkStatus(QXPNetworkStatusWiFi);
        WriteLibrary(folder + "/library", photos);
        ALAssetsLibrarySettings settings;
        settings.libraryRoot = folder + "/library";
        settings.indexPath = folder + "/assets-index.sqlite";
        ALAssetsLibrary_SetSettings(settings);

        harness_ = std::make_unique<UITestHarness>(UIUserInterfaceIdiomPad, CGSizeMake(768, 1024));
        window_ = harness_->makeWindow();
        manager_ = QXPPhotoManager::defaultPhotoManager();
        assets_ = QXPAssetsManager::create();
        assets_->startNotifcationAssetsLibraryChange();
        manager_->setAssetManager(assets_);
        QXPSetDefaultPhotoImageSource(QXPPhotoManager::imageSourceFor(manager_));

        auto album = std::make_shared<QXPAlbum>();
        album->albumType = QXPAlbumTypeALAssetsAll;
        album->albumName = "Camera Roll";
        album->itemCount = photos;
        listNavigation_ = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
        otherTab_ = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
        tabs_ = std::make_shared<UITabBarController>();
        tabs_->setViewControllers({listNavigation_, otherTab_});
        window_->setRootViewController(tabs_);
        list_ = QXPPhotoListViewController::init();
        list_->setAlbum(album);
        list_->setAlbumName(album->albumName);
        list_->setPhotoCounts(photos);
        listNavigation_->pushViewController_animated(list_, false);
    }

    ~Session() {
        if (auto load = list_->getPhotoThread()) load->cancel();
        Until([&] { return !list_->getPhotoThread(); });
        listNavigation_->setViewControllers({});
        window_->setRootViewController(nullptr);
        Drain();
        list_.reset();
        manager_->cancelThumbnailDownloading();
        manager_->setAssetManager(nullptr);
        QXPSetDefaultPhotoImageSource(nullptr);
        assets_.reset();
        window_.reset();
        harness_.reset();
        ALAssetsLibrary_SetSettings(ALAssetsLibrarySettings{});
        NSBundle_SetMainBundlePath("");
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }

    bool Loaded() {
        return Until([&] { return list_->isViewLoaded() && !list_->getPhotoThread() && list_->photoCounts() == photos_; });
    }

    // One round of a user's session.
    // What a round does: the letters of `parts` ("s" scroll the list, "v" page through
    // the viewer, "r" turn the device in the viewer, "t" switch tabs), by default all.
    std::string parts = "svrt";
    // Where the first round's pictures go (none when empty).
    std::string pictures;

    void Round(int round) {
        const auto does = [&](char part) { return parts.find(part) != std::string::npos; };
        if (does('s')) Scroll(round);
        if (does('v')) Viewer(round, does('r'));
        if (does('t')) {
            tabs_->setSelectedIndex(1);
            harness_->advance(0.2);
            tabs_->setSelectedIndex(0);
            harness_->advance(0.2);
        }
        Drain();
    }

private:
    void Scroll(int round) {
        auto table = list_->tableView();
        const CGFloat screen = table->bounds().size.height;
        const CGFloat foot = table->contentSize().height - screen;
        for (CGFloat y = 0; y < foot; y += screen) {
            Show(table, y);
            if (round == 1 && y <= foot / 2 && y + screen > foot / 2) Picture("list");
        }
        for (CGFloat y = foot; y > 0; y -= screen) Show(table, y);
        Show(table, 0);
    }

    void Viewer(int round, bool turn) {
        const int start = (round * 37) % (photos_ - kPages);
        list_->openInPhotoViewerAtIndex_photo(start, nullptr);
        harness_->advance(0.5);
        auto viewer = std::dynamic_pointer_cast<QXPPhotoViewerViewController>(listNavigation_->topViewController());
        if (viewer) {
            // A swipe a page: the paging view comes to rest on the next photo (item i
            // stands at position count - 1 - i, from the left).
            auto scroll = viewer->scrollView();
            for (int i = 1; i <= kPages; ++i) {
                const CGFloat page = scroll->bounds().size.width;
                scroll->setContentOffset(CGPointMake(page * static_cast<CGFloat>(photos_ - 1 - (start + i)), 0));
                harness_->advance(0.05);
            }
            Until([&] {
                auto shown = viewer->getCurrentPhotoView();
                return viewer->currentIndex() == start + kPages && shown && shown->imageView()->image();
            });
            if (round == 1) Picture("viewer");
            if (turn) {
                harness_->rotate(UIInterfaceOrientationLandscapeLeft);
                harness_->advance(0.5);
                if (round == 1) Picture("viewer-landscape");
                harness_->rotate(UIInterfaceOrientationPortrait);
                harness_->advance(0.5);
            }
            listNavigation_->popViewControllerAnimated(false);
            viewer.reset();
        } else {
            std::fprintf(stderr, "the viewer did not open\n");
        }
    }

    void Picture(const std::string& name) {
        if (!pictures.empty()) harness_->snapshot().writePNG(pictures + "/" + name + ".png");
    }
    void Show(const UITableViewPtr& table, CGFloat y) {
        table->setContentOffset(CGPointMake(0, y));
        window_->layoutIfNeeded();
        harness_->advance(1.0 / 60);
    }
    bool Until(const std::function<bool()>& done) {
        return zqe_test::Eventually(
            [&] {
                harness_->settle();
                return done();
            },
            std::chrono::seconds(120), std::chrono::milliseconds(5));
    }
    void Drain() {
        Until([&] { return Dispatch_DrainMainQueue() == 0; });
    }

    int photos_;
    std::unique_ptr<UITestHarness> harness_;
    UIWindowPtr window_;
    QXPPhotoManagerPtr manager_;
    std::shared_ptr<QXPAssetsManager> assets_;
    std::shared_ptr<UITabBarController> tabs_;
    std::shared_ptr<UINavigationController> listNavigation_, otherTab_;
    QXPPhotoListViewControllerPtr list_;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 8;
    const int photos = argc > 2 ? std::max(kPages + 1, std::atoi(argv[2])) : 10000;
    zqe_test::TempDir folder("app_memory_rounds");
    std::vector<Figures> figures;
    {
        Session session(folder.path(), photos);
        if (argc > 3) session.pictures = argv[3];
        if (argc > 4) session.parts = argv[4];
        if (!session.Loaded()) {
            std::fprintf(stderr, "the list did not load its %d photos\n", photos);
            return 1;
        }
        const Figures loaded = Measure();
        std::printf("loaded    rss %8.1f MB  heap %9.3f MB  views %6ld  bitmaps %6ld  threads %4ld\n", loaded.rssMB,
                    loaded.heapMB, loaded.views, loaded.images, loaded.threads);
        for (int r = 1; r <= rounds; ++r) {
            session.Round(r);
            figures.push_back(Measure());
            const Figures& f = figures.back();
            std::printf("round %3d rss %8.1f MB  heap %9.3f MB  views %6ld  bitmaps %6ld  threads %4ld\n", r, f.rssMB,
                        f.heapMB, f.views, f.images, f.threads);
            std::fflush(stdout);
        }
    }
    const Figures& second = figures[1];
    const Figures& last = figures.back();
    const bool flat = last.views <= second.views && last.images <= second.images;
    std::printf("app_memory_rounds: from round 2 to %d: views %+ld, bitmaps %+ld, heap %+.1f MB, rss %+.1f MB: %s\n",
                rounds, last.views - second.views, last.images - second.images, last.heapMB - second.heapMB,
                last.rssMB - second.rssMB, flat ? "flat" : "GROWING");
    return flat ? 0 : 2;
}
