// The photo list over 10,000 photos on the tablet (768 x 1024, 4 tiles a row, 184-point
// rows), scrolled in the offscreen harness at 60 steps a second (a steady 1,200 points a
// second, 20 points a step). Each step moves the table, lays the window out (rows reused,
// tiles refilled as the screen fills them: item, badge, download state, cached thumbnail
// with its style) and paints the screen the way the compositor does; that is one frame.
//
// The reference paints the same visible tiles of every step (white frame, thumbnail
// scaled to fill the image area, clipped) with a bare QPainter into a screen-sized image,
// from the same cached bitmaps: as plain QPainter calls (BM_BareQPainterReference), and
// the same calls each made in bands of fewer than 96 rows (BM_BareQPainterInBands), which
// keeps Qt's raster engine from handing them to its thread pool, as the compositor does.
//
// Figures: frame times at p50, p95 and p99 on the wall clock and in CPU time of the whole
// process (cpu_*: the painting thread and any of Qt's pool threads that blend for it; a
// loaded machine does not inflate it as it does the wall clock); the resident size after
// the list pass (rss_MB), and that of a bare pass holding the same records and bitmaps,
// measured in a process of its own (bare_rss_MB). Goals (BM_BareQPainterInBands reports
// them, once all three ran): the list's CPU p99 within 1.5x the better reference's
// (cpu_p99_ratio), its wall p99 under 16 ms, and its resident size over the bare pass's
// within 30 MB (rss_over_bare_MB); within_goal_list_frames is 1 when all three hold.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

#include <time.h>
#include <stdlib.h>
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

#include "bench_stats.h"
#include "foundation/NSBundle.h"
#include "imageio/CGImageQt.h"
#include "imageio/ImageIO.h"
#include "photos/QXPPhoto.h"
#include "screens/QXPPhotoListCell.h"
#include "uikit/UIKit.h"
#include "uikit/qt_bridge.h"
#include "uikit_testing/UITestHarness.h"

namespace {

constexpr int kPhotos = 10000;
constexpr int kCachedThumbnails = 64;  // distinct bitmaps, shared round-robin
constexpr int kThumbLong = 256;        // the longer side of a list thumbnail
constexpr int kThumbShort = 180;
constexpr int kSteps = 1800;           // 30 s of scrolling at 60 steps a second
constexpr double kStepSeconds = 1.0 / 60;
constexpr CGFloat kPointsPerStep = 20;
constexpr double kGoalCpuRatio = 1.5;
constexpr double kGoalWallP99Ms = 16;
constexpr double kGoalRssOverMB = 30;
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
    double listCpuP99 = 0, listWallP99 = 0;
    double referenceCpuP99 = 0, bandedCpuP99 = 0;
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

// The process's CPU time, every thread: frame costs apart from what other work on a busy
// machine takes from the wall clock, with the work Qt hands to its pool threads.
double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
    return v[at];
}

void Report(benchmark::State& state, const std::vector<double>& ms, const std::vector<double>& cpuMs) {
    state.counters["p50_ms"] = Percentile(ms, 0.50);
    state.counters["p95_ms"] = Percentile(ms, 0.95);
    state.counters["p99_ms"] = Percentile(ms, 0.99);
    state.counters["cpu_p50_ms"] = Percentile(cpuMs, 0.50);
    state.counters["cpu_p99_ms"] = Percentile(cpuMs, 0.99);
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

    std::vector<double> ms, cpuMs;
    g.steps.clear();
    const CGFloat range = table->contentSize().height - table->bounds().size.height;
    int step = 0;
    for (auto _ : state) {
        CGFloat y = kPointsPerStep * static_cast<CGFloat>(step++);
        y = std::fmod(y, range);
        const double cpuStart = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        table->setContentOffset(CGPointMake(0, y));
        window->layoutIfNeeded();
        Snapshot shot = harness.snapshot();
        benchmark::DoNotOptimize(shot.width());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        ms.push_back(seconds * 1000);
        cpuMs.push_back((ProcessCpuSeconds() - cpuStart) * 1000);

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
    Report(state, ms, cpuMs);
    g.listCpuP99 = Percentile(cpuMs, 0.99);
    g.listWallP99 = Percentile(ms, 0.99);
    g.rssMB = zqe_bench::ResidentMB();
    state.counters["rss_MB"] = g.rssMB;
    table->removeFromSuperview();
}

// The visible tiles of one step drawn straight with QPainter from the same bitmaps onto
// `screen`; `inBands` makes each call in bands of fewer than 96 rows.
void PaintStep(QImage& screen, const std::vector<VisibleTile>& tiles, bool inBands) {
    const QRectF clip(0, 64, kScreen.width, kScreen.height - 64);
    QPainter p(&screen);
    auto paint = [&](const QRectF& area, auto&& draw) {
        if (inBands)
            UIKitQt_PaintInBands(p, area, draw);
        else
            draw();
    };
    paint(QRectF(screen.rect()), [&] { p.fillRect(screen.rect(), Qt::black); });
    p.setClipRect(clip);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    for (const auto& t : tiles) {
        const QRectF frame(t.frame.origin.x, t.frame.origin.y, t.frame.size.width, t.frame.size.height);
        paint(frame, [&] { p.fillRect(frame, Qt::white); });
        const QImage& bitmap = CGImage_QImage(*g.thumbnails[t.thumbnail]->CGImage());
        const QRectF target(t.image.origin.x, t.image.origin.y, t.image.size.width, t.image.size.height);
        // Fill: scale so the bitmap covers the area, centred, clipped to it.
        const double f = std::max(target.width() / bitmap.width(), target.height() / bitmap.height());
        const QSizeF size(bitmap.width() * f, bitmap.height() * f);
        const QRectF scaled(target.center().x() - size.width() / 2, target.center().y() - size.height() / 2,
                            size.width(), size.height());
        p.save();
        p.setClipRect(target, Qt::IntersectClip);
        paint(target, [&] { p.drawImage(scaled, bitmap); });
        p.restore();
    }
}

// Replays the list's steps with the bare painter; returns the CPU p99.
double RunReference(benchmark::State& state, bool inBands) {
    QImage screen(static_cast<int>(kScreen.width), static_cast<int>(kScreen.height),
                  QImage::Format_ARGB32_Premultiplied);
    std::vector<double> ms, cpuMs;
    size_t step = 0;
    for (auto _ : state) {
        const auto& tiles = g.steps[step++ % g.steps.size()];
        const double cpuStart = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        PaintStep(screen, tiles, inBands);
        benchmark::DoNotOptimize(screen.constBits());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        ms.push_back(seconds * 1000);
        cpuMs.push_back((ProcessCpuSeconds() - cpuStart) * 1000);
    }
    Report(state, ms, cpuMs);
    return Percentile(cpuMs, 0.99);
}

// The resident size of a bare pass holding the same records and bitmaps: this program
// again, in a process of its own (so that nothing of the list is counted), which replays
// the steps written to a file and prints its resident size. 0 when it failed.
std::string g_self;
double BarePassResidentMB() {
    char pattern[] = "/tmp/app_photo_list_steps_XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) return 0;
    {
        std::ofstream out(pattern);
        for (const auto& tiles : g.steps) {
            out << tiles.size();
            for (const auto& t : tiles)
                out << ' ' << t.frame.origin.x << ' ' << t.frame.origin.y << ' ' << t.frame.size.width << ' '
                    << t.frame.size.height << ' ' << t.image.origin.x << ' ' << t.image.origin.y << ' '
                    << t.image.size.width << ' ' << t.image.size.height << ' ' << t.thumbnail;
            out << '\n';
        }
    }
    close(fd);
    double mb = 0;
    const std::string command = g_self + " --bare-pass-rss " + pattern;
    if (FILE* child = popen(command.c_str(), "r")) {
        if (std::fscanf(child, "rss_MB %lf", &mb) != 1) mb = 0;
        if (pclose(child) != 0) mb = 0;
    }
    unlink(pattern);
    return mb;
}

// The child's side: the same data, the bare pass over the steps of `file`, its size.
int BarePassChild(const char* file) {
    UIKitQt_EnsureApplication();
    MakeData();
    std::ifstream in(file);
    for (size_t count; in >> count;) {
        std::vector<VisibleTile> tiles(count);
        for (auto& t : tiles)
            in >> t.frame.origin.x >> t.frame.origin.y >> t.frame.size.width >> t.frame.size.height >>
                t.image.origin.x >> t.image.origin.y >> t.image.size.width >> t.image.size.height >> t.thumbnail;
        g.steps.push_back(std::move(tiles));
    }
    if (g.steps.empty()) return 1;
    QImage screen(static_cast<int>(kScreen.width), static_cast<int>(kScreen.height),
                  QImage::Format_ARGB32_Premultiplied);
    for (const auto& tiles : g.steps) PaintStep(screen, tiles, false);
    std::printf("rss_MB %f\n", zqe_bench::ResidentMB());
    return 0;
}

void BM_BareQPainterReference(benchmark::State& state) { g.referenceCpuP99 = RunReference(state, false); }

void BM_BareQPainterInBands(benchmark::State& state) {
    g.bandedCpuP99 = RunReference(state, true);
    if (g.listCpuP99 <= 0 || g.referenceCpuP99 <= 0) return;
    const double bareRss = BarePassResidentMB();
    const double better = std::min(g.referenceCpuP99, g.bandedCpuP99);
    const double cpuRatio = g.listCpuP99 / better;
    state.counters["list_cpu_p99_ms"] = g.listCpuP99;
    state.counters["cpu_p99_ratio"] = cpuRatio;
    state.counters["list_p99_ms"] = g.listWallP99;
    state.counters["rss_MB"] = g.rssMB;
    state.counters["bare_rss_MB"] = bareRss;
    state.counters["rss_over_bare_MB"] = bareRss > 0 ? g.rssMB - bareRss : -1;
    const bool met = cpuRatio <= kGoalCpuRatio && g.listWallP99 < kGoalWallP99Ms && bareRss > 0 &&
                     g.rssMB - bareRss <= kGoalRssOverMB;
    state.counters["within_goal_list_frames"] = met ? 1 : 0;
    std::printf("app_photo_list: list CPU p99 %.2f ms, bare pass %.2f ms (in bands %.2f): %.2fx (goal %.1fx); "
                "list wall p99 %.2f ms (goal under %.0f); resident %.1f MB, bare pass %.1f MB: %.1f MB over "
                "(goal %.0f): %s\n",
                g.listCpuP99, g.referenceCpuP99, g.bandedCpuP99, cpuRatio, kGoalCpuRatio, g.listWallP99,
                kGoalWallP99Ms, g.rssMB, bareRss, g.rssMB - bareRss, kGoalRssOverMB, met ? "met" : "NOT met");
}

// The list runs first: the references replay the tiles each of its steps showed.
BENCHMARK(BM_PhotoListScroll)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kSteps);
BENCHMARK(BM_BareQPainterReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kSteps);
BENCHMARK(BM_BareQPainterInBands)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kSteps);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--bare-pass-rss") return BarePassChild(argv[2]);
    g_self = argv[0];
    NSBundle_SetMainBundlePath(ZQE_BENCH_RESOURCES_DIR);
    MakeData();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
