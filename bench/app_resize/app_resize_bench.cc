// The photo list's thumbnail path over 50 generated 12 MP JPEGs (4000 x 3000): a
// Photrail photo of the file through QXPResizeOperation, whose image source decodes the
// file at thumbnail size (the image I/O's scaled decode), into a QXPCacheManager of 60
// slots under the photo's thumbnail id. The reference decodes the same files with
// libjpeg-turbo's TurboJPEG API at its nearest scaling factor (1/8 here) and then scales
// to the same final size. Each run is one file; "ratio" is the path's time per file over
// the reference's (goal: at most 1.2).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/NSString.h"
#include "imageio/ImageIO.h"
#include "photos/QXPCacheManager.h"
#include "photos/QXPPhoto.h"
#include "photos/QXPResizeOperation.h"
#include "uikit/UIImage.h"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
constexpr int kFiles = 50;
constexpr int kThumbnailSide = 256;  // the longer side of a list thumbnail

std::string g_root;
std::vector<std::string> g_files;
double g_referenceSeconds = 0;

// A photo-like picture: smooth gradients with fine noise, so the JPEG carries real detail.
std::string makeJpeg(uint32_t seed) {
    std::vector<uint8_t> rgba(static_cast<size_t>(kWidth) * kHeight * 4);
    std::mt19937 random(seed);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = &rgba[(static_cast<size_t>(y) * kWidth + x) * 4];
            const uint32_t noise = random() & 0x1F;
            p[0] = static_cast<uint8_t>((x * 255 / kWidth + noise) & 0xFF);
            p[1] = static_cast<uint8_t>((y * 255 / kHeight + noise) & 0xFF);
            p[2] = static_cast<uint8_t>(((x + y) * 255 / (kWidth + kHeight) + seed * 7) & 0xFF);
            p[3] = 0xFF;
        }
    }
    auto image = CGImageCreateWithRGBA(rgba.data(), kWidth, kHeight, kWidth * 4);
    return ImageIO_EncodeJPEG(image, 0.9).value_or("");
}

void makeFiles() {
    ImageIO_SetAllocationLimitMB(256);
    g_root = std::filesystem::temp_directory_path() / ("app_resize_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(g_root);
    // Two distinct pictures written under 50 names: every run decodes a whole file.
    const std::string pictures[2] = {makeJpeg(1), makeJpeg(2)};
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = g_root + "/IMG_" + std::to_string(i) + ".JPG";
        std::ofstream(path, std::ios::binary) << pictures[i % 2];
        g_files.push_back(path);
    }
}

// The file in one read of its size.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<size_t>(std::max<std::streamoff>(0, in.tellg())), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// The final size both paths scale to: the longer side kThumbnailSide, aspect kept.
void thumbnailSize(int w, int h, int* tw, int* th) {
    const double f = static_cast<double>(kThumbnailSide) / std::max(w, h);
    *tw = std::max(1, static_cast<int>(std::lround(w * f)));
    *th = std::max(1, static_cast<int>(std::lround(h * f)));
}

// The photo manager's answer for a file on the device, at list-thumbnail size.
class FileThumbnailSource : public QXPPhotoImageSource {
public:
    std::shared_ptr<NSObject> getDownloadedImageForPhoto(const QXPPhotoPtr& photo) override {
        const auto url = photo->localURL();
        if (!url) return nullptr;
        auto source = CGImageSourceCreateWithURL(NSString::pathOfFileURL(url->absoluteString()));
        CGImageRef image = CGImageSourceCreateThumbnailAtIndex(source, 0, kThumbnailSide, true);
        return UIImage::imageWithCGImage(image);
    }
    void cachedImageForPhoto_usingBlock_withRequestCode(const QXPPhotoPtr&, PictureBlock block, int32_t code) override {
        block(code, nullptr);
    }
};

void BM_TurboJpegReference(benchmark::State& state) {
    tjhandle tj = tjInitDecompress();
    double total = 0;
    size_t i = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string& path = g_files[i++ % g_files.size()];
        const std::string bytes = readWhole(path);
        int w = 0, h = 0, sub = 0, space = 0;
        tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &w, &h, &sub,
                            &space);
        // The nearest scaling factor that still gives at least the thumbnail's size.
        int n = 0;
        tjscalingfactor* factors = tjGetScalingFactors(&n);
        tjscalingfactor best{1, 1};
        for (int k = 0; k < n; ++k) {
            const int sw = TJSCALED(w, factors[k]), sh = TJSCALED(h, factors[k]);
            if (std::max(sw, sh) >= kThumbnailSide && sw * sh < TJSCALED(w, best) * TJSCALED(h, best)) {
                best = factors[k];
            }
        }
        const int sw = TJSCALED(w, best), sh = TJSCALED(h, best);
        std::vector<unsigned char> rgba(static_cast<size_t>(sw) * sh * 4);
        tjDecompress2(tj, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), rgba.data(), sw, sw * 4,
                      sh, TJPF_RGBA, 0);
        int tw = 0, th = 0;
        thumbnailSize(w, h, &tw, &th);
        auto thumb = ImageIO_Scale(CGImageCreateWithRGBA(rgba.data(), sw, sh, sw * 4), tw, th);
        benchmark::DoNotOptimize(thumb);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    tjDestroy(tj);
    if (state.iterations() > 0) g_referenceSeconds = total / state.iterations();
    state.counters["ms_per_file"] = g_referenceSeconds * 1000;
}

void BM_ThumbnailPath(benchmark::State& state) {
    QXPSetDefaultPhotoImageSource(std::make_shared<FileThumbnailSource>());
    auto cache = QXPCacheManager::initWithSize(60);
    double total = 0;
    size_t i = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string& path = g_files[i++ % g_files.size()];
        auto photo = std::make_shared<QXPPhoto>();
        photo->setType(QXPPhotoTypePhotrail);
        photo->setObjectID(path);
        photo->setLocalURL(NSURL::fileURLWithPath(path));
        auto op = QXPResizeOperation::initObject_setPhoto_delegate_setCallback(
            static_cast<int32_t>(i), photo, nullptr,
            [&cache](int32_t, QXPPhotoPtr p, std::shared_ptr<NSObject> image) {
                cache->addObject_setKey(image, p->objectID());
            });
        op->start();
        benchmark::DoNotOptimize(cache->getCache(path));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    QXPSetDefaultPhotoImageSource(nullptr);
    const double perFile = state.iterations() > 0 ? total / state.iterations() : 0;
    state.counters["ms_per_file"] = perFile * 1000;
    if (g_referenceSeconds > 0) state.counters["ratio"] = perFile / g_referenceSeconds;
}

// The reference runs just before the path it measures.
BENCHMARK(BM_TurboJpegReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kFiles);
BENCHMARK(BM_ThumbnailPath)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kFiles);

}  // namespace

int main(int argc, char** argv) {
    makeFiles();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
    return 0;
}
