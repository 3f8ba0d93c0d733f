// The photo list over 10,000 photos on the tablet (768 x 1024, 4 tiles a row, 184-point
// rows), scrolled in the offscreen harness at 60 steps a second (a steady 1,200 points a
// second, 20 points a step). Each step moves the table, lays the window out (rows reused,
// tiles refilled as the screen fills them: item, badge, download state, cached thumbnail
// with its style) and paints the screen the way the compositor does; that is one frame.
// The reference paints the same visible tiles of every step (white frame, thumbnail
// scaled to fill the image area, clipped) with a bare QPainter into a screen-sized
// image, from the same cached bitmaps. Frame times are printed at p50, p95 and p99 for
// both, and the resident size after the list pass (goals: list p99 under 16 ms, resident
// size under 300 MB).
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/NSBundle.h"
#include "imageio/CGImageQt.h"
#include "imageio/ImageIO.h"
#include "photos/QXPPhoto.h"
#include "screens/QXPPhotoListCell.h"
#include "uikit/UIKit.h"
#include "uikit_testing/UITestHarness.h"

namespace {

constexpr int kPhotos = 10000;
constexpr int kCachedThumbnails = 64;  // distinct bitmaps, shared round-robin
constexpr int kThumbLong = 256;        // the longer side of a list thumbnail
constexpr int kThumbShort = 180;
constexpr int kSteps = 1800;           // 30 s of scrolling at 60 steps a second
constexpr double kStepSeconds = 1.0 / 60;
constexpr CGFloat kPointsPerStep = 20;
const CGSize kScreen{768, 1024};

// One visible tile of a step: where the image area is on screen and which bitmap it shows.
struct VisibleTile {
    CGRect frame;  // the white frame, screen points
    CGRect image;  // the image area, screen points
    int thumbnail;
};

struct Shared {
    std::vector<QXPPhotoPtr> photos;
    std::vector<UIImagePtr> thumbnails;  // the cache the tiles and the reference read
    std::vector<std::vector<VisibleTile>> steps;
    double rssMB = 0;
};
Shared g;

CGImageRef MakeThumbnail(int index) {
    const bool portrait = index % 3 == 0;
    const int w = portrait ? kThumbShort : kThumbLong, h = portrait ? kThumbLong : kThumbShort;
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
            p[0] = static_cast<uint8_t>((x * 255 / w + index * 37) & 0xFF);
            p[1] = static_cast<uint8_t>((y * 255 / h + index * 11) & 0xFF);
            p[2] = static_cast<uint8_t>((index * 53) & 0xFF);
            p[3] = 0xFF;
        }
    }
    return CGImageCreateWithRGBA(rgba.data(), w, h, w * 4);
}

void MakeData() {
    for (int i = 0; i < kCachedThumbnails; ++i) g.thumbnails.push_back(UIImage::imageWithCGImage(MakeThumbnail(i)));
    g.photos.reserve(kPhotos);
    for (int i = 0; i < kPhotos; ++i) {
        auto photo = std::make_shared<QXPPhoto>();
        photo->setType(i % 13 == 0 ? QXPPhotoTypeCloudVideo : QXPPhotoTypeCloudPhoto);
        photo->setObjectID("photo-" + std::to_string(i));
        photo->setTitle("IMG_" + std::to_string(i) + ".JPG");
        // Mostly on the device; some to download, some downloading.
        photo->setDownloadStatus(i % 7 == 0 ? 0 : (i % 11 == 0 ? 2 : 3));
        photo->setDownloadProgress((i * 7) % 100);
        g.photos.push_back(photo);
    }
}

double ResidentMB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
    return v[at];
}

void Report(benchmark::State& state, const std::vector<double>& ms) {
    state.counters["p50_ms"] = Percentile(ms, 0.50);
    state.counters["p95_ms"] = Percentile(ms, 0.95);
    state.counters["p99_ms"] = Percentile(ms, 0.99);
}

// The table's side of the photo list screen: rows of the portrait layout, newest first,
// each tile filled as the screen fills it.
constexpr int kTilesPerRow = 4;  // a tablet's portrait row
constexpr CGFloat kRowHeight = 184;

std::array<QXPPhotoListThumbViewPtr, 5> Tiles(const QXPPhotoListCell& row) {
    return {row._firstThumbView.lock(), row._secondThumbView.lock(), row._thirdThumbView.lock(),
            row._fourthThumbView.lock(), row._fiveThumbView.lock()};
}

class PhotoTable : public NSObject, public UITableViewDataSource, public UITableViewDelegate {
public:
    int tableView_numberOfRowsInSection(UITableView*, int) override {
        return (kPhotos + kTilesPerRow - 1) / kTilesPerRow;
    }
    CGFloat tableView_heightForRowAtIndexPath(UITableView*, NSIndexPath) override {
        return kRowHeight;
    }
    UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView* table, NSIndexPath path) override {
        auto cell = std::dynamic_pointer_cast<QXPPhotoListCell>(
            table->dequeueReusableCellWithIdentifier("QXPPhotoListCell"));
        if (!cell) cell = QXPPhotoListCell::loadFromNib("QXPPhotoListCell");
        const int n = kTilesPerRow;
        const int first = path.row * n;
        cell->setIndex_totalSize_setSection_setSortOrder(first, kPhotos - 1, 0, false);
        const auto tiles = Tiles(*cell);
        for (int k = 0; k < n; ++k) {
            const auto& tile = tiles[k];
            const int index = kPhotos - 1 - first - k;
            tile->setHidden(index < 0);
            if (index < 0) continue;
            const auto& photo = g.photos[index];
            tile->setPhoto(photo);
            tile->resetDefaultImage();
            if (photo->type() == QXPPhotoTypeCloudVideo)
                tile->showVideoIcon();
            else
                tile->hideVideoIcon();
            tile->setDownloadStatus(photo);
            const auto& image = g.thumbnails[index % kCachedThumbnails];
            tile->setImageLayoutStyle(image->size().width < image->size().height ? 2 : 3);
            tile->setImageViewContentMode(UIViewContentModeScaleAspectFill);
            tile->setDispalyThumbnail(image);
        }
        return cell;
    }
};

void BM_PhotoListScroll(benchmark::State& state) {
    UITestHarness harness(UIUserInterfaceIdiomPad, kScreen);
    auto window = harness.makeWindow();
    auto table = std::make_shared<UITableView>(CGRectMake(0, 64, kScreen.width, kScreen.height - 64));
    table->setBackgroundColor(UIColor::blackColor());
    auto rows = std::make_shared<PhotoTable>();
    table->setDataSource(rows);
    table->setDelegate(rows);
    window->addSubview(table);
    table->reloadData();
    window->layoutIfNeeded();
    harness.settle();

    std::vector<double> ms;
    g.steps.clear();
    const CGFloat range = table->contentSize().height - table->bounds().size.height;
    int step = 0;
    for (auto _ : state) {
        CGFloat y = kPointsPerStep * static_cast<CGFloat>(step++);
        y = std::fmod(y, range);
        const auto start = std::chrono::steady_clock::now();
        table->setContentOffset(CGPointMake(0, y));
        window->layoutIfNeeded();
        Snapshot shot = harness.snapshot();
        benchmark::DoNotOptimize(shot.width());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        ms.push_back(seconds * 1000);

        // What the step showed, for the reference (outside the timed part).
        std::vector<VisibleTile> visible;
        for (auto& c : table->visibleCells()) {
            auto cell = std::dynamic_pointer_cast<QXPPhotoListCell>(c);
            if (!cell) continue;
            for (auto& tile : Tiles(*cell)) {
                if (!tile || tile->isHidden()) continue;
                const CGRect frame = tile->convertRect_toView(tile->frameRect, nullptr);
                const CGRect image = tile->convertRect_toView(tile->imageRect, nullptr);
                visible.push_back({frame, image, tile->tag() % kCachedThumbnails});
            }
        }
        g.steps.push_back(std::move(visible));
        harness.advance(kStepSeconds);
    }
    Report(state, ms);
    g.rssMB = ResidentMB();
    state.counters["rss_MB"] = g.rssMB;
    table->removeFromSuperview();
}

// The same tiles of every step drawn straight with QPainter from the same bitmaps.
void BM_BareQPainterReference(benchmark::State& state) {
    QImage screen(static_cast<int>(kScreen.width), static_cast<int>(kScreen.height),
                  QImage::Format_ARGB32_Premultiplied);
    const QRectF clip(0, 64, kScreen.width, kScreen.height - 64);
    std::vector<double> ms;
    size_t step = 0;
    for (auto _ : state) {
        const auto& tiles = g.steps[step++ % g.steps.size()];
        const auto start = std::chrono::steady_clock::now();
        {
            QPainter p(&screen);
            p.fillRect(screen.rect(), Qt::black);
            p.setClipRect(clip);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            for (const auto& t : tiles) {
                p.fillRect(QRectF(t.frame.origin.x, t.frame.origin.y, t.frame.size.width, t.frame.size.height),
                           Qt::white);
                const QImage& bitmap = CGImage_QImage(*g.thumbnails[t.thumbnail]->CGImage());
                const QRectF target(t.image.origin.x, t.image.origin.y, t.image.size.width, t.image.size.height);
                // Fill: scale so the bitmap covers the area, centred, clipped to it.
                const double f = std::max(target.width() / bitmap.width(), target.height() / bitmap.height());
                const QSizeF size(bitmap.width() * f, bitmap.height() * f);
                p.save();
                p.setClipRect(target, Qt::IntersectClip);
                p.drawImage(QRectF(target.center().x() - size.width() / 2, target.center().y() - size.height() / 2,
                                   size.width(), size.height()),
                            bitmap);
                p.restore();
            }
        }
        benchmark::DoNotOptimize(screen.constBits());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        ms.push_back(seconds * 1000);
    }
    Report(state, ms);
}

// The list runs first: the reference replays the tiles each of its steps showed.
BENCHMARK(BM_PhotoListScroll)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kSteps);
BENCHMARK(BM_BareQPainterReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kSteps);

}  // namespace

int main(int argc, char** argv) {
    NSBundle_SetMainBundlePath(ZQE_BENCH_RESOURCES_DIR);
    MakeData();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
