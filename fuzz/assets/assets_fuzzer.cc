// Input: one mode byte, then the payload.
//   mode even: the payload is the Exif capture date text of a small JPEG
//   mode odd:  the payload is the whole file, a movie (".mov", ".mp4") or a picture
//              (".jpg", ".png") by bits 1-2
// The one file is the library's folder; indexing it must give at most one asset, and a
// movie's duration is a finite number of seconds, never negative.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "imageio/ImageIO.h"
#include "internal.h"
#include "mpo_writer.h"
#include "pc_media.h"
#include "test_support.h"

namespace {

struct Workspace {
    zqe_test::TempDir dir{"assets_fuzz"};
    std::string library;
    std::string baseJpeg = zqe_pc::MakeJpeg(2, 2, 0, "");
    Workspace() : library(dir.sub("library")) {
        ImageIO_SetAllocationLimitMB(16);  // a declared huge image is refused, not decoded
        ::mkdir(library.c_str(), 0700);
    }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

void check(bool ok) {
    if (!ok) std::abort();
}

// `jpeg` with an Exif segment whose one entry is DateTimeOriginal holding `date` (any
// length, as a camera or an editor may write it; padded so that it is never stored in
// the entry itself).
std::string withExifDate(const std::string& jpeg, const std::string& date) {
    const std::string text = date.substr(0, 60000);
    mpo_maker::Writer w(true);
    w.tiffHeader();
    const uint32_t exifAt = 8 + 2 + 12 + 4;
    w.u16(1);
    w.entry(0x8769, 4, 1, exifAt);
    w.u32(0);
    w.u16(1);
    const uint32_t count = static_cast<uint32_t>(std::max<size_t>(text.size() + 1, 5));
    w.entry(0x9003, 2, count, exifAt + 2 + 12 + 4);
    w.u32(0);
    w.text(text);
    w.text(std::string(count - text.size(), '\0'));
    const std::string app1 = mpo_maker::segment(0xFFE1, std::string("Exif\0\0", 6) + w.bytes());
    return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Workspace& w = workspace();
    const uint8_t mode = data[0];
    const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const char* const kNames[] = {"v.mov", "v.mp4", "p.jpg", "p.png"};
    const bool whole = mode % 2 == 1;
    const std::string name = whole ? kNames[(mode >> 1) & 3] : "p.jpg";
    const std::string bytes = whole ? payload : withExifDate(w.baseJpeg, payload);
    if (bytes.empty()) return 0;
    const std::string path = w.library + "/" + name;
    check(zqe_test::WriteFile(path, bytes));

    AssetIndex index(":memory:");
    std::vector<ALAssetRecord> assets;
    check(index.sync(w.library, assets));
    check(assets.size() <= 1);
    for (const ALAssetRecord& a : assets) check(std::isfinite(a.duration) && a.duration >= 0);
    ::unlink(path.c_str());
    return 0;
}
