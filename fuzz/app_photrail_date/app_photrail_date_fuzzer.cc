// Input: one mode byte, a file name up to the first "\n", then the payload.
//   mode even: the payload is an Exif segment (after "Exif\0\0") put into a small JPEG
//   mode odd:  the payload is the whole file
// The file is dated from its bytes and from a real file of that name; both readings must
// agree, and a name rule that has no leading digit must give 0 when no date is found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/QXPhotrail.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSString.h"
#include "imageio/ImageIO.h"
#include "test_support.h"

namespace {

struct Workspace {
    zqe_test::TempDir dir{"app_photrail_date_fuzz"};
    std::string baseJpeg;
    Workspace() {
        ImageIO_SetAllocationLimitMB(16);
        baseJpeg = ImageIO_EncodeJPEG(CGImageCreateFilled(2, 2, 0xff808080), 0.5).value_or("");
    }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

void check(bool ok) {
    if (!ok) abort();
}

std::string withExifSegment(const std::string& jpeg, const std::string& payload) {
    std::string segment = "Exif";
    segment.append(2, '\0');
    segment += payload.substr(0, 65533 - 2 - segment.size());
    const size_t length = segment.size() + 2;
    std::string out = jpeg.substr(0, 2);  // SOI
    out += '\xff';
    out += '\xe1';
    out += static_cast<char>((length >> 8) & 0xff);
    out += static_cast<char>(length & 0xff);
    out += segment;
    out += jpeg.substr(2);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Workspace& w = workspace();
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t newline = input.find('\n');
    const std::string rawName = input.substr(0, newline);
    const std::string payload = newline == std::string::npos ? std::string() : input.substr(newline + 1);
    const std::string bytes = (data[0] % 2 == 0) ? withExifSegment(w.baseJpeg, payload) : payload;

    const std::string name = safeFileNameComponent(rawName);
    const NSDictionary properties = CGImageSourceCopyPropertiesAtIndex(CGImageSourceCreateWithData(bytes), 0);
    const uint64_t fromBytes = QXPhotrailDateNumber(properties, name);

    const std::string path = w.dir.sub(name);
    if (zqe_test::WriteFile(path, bytes)) {
        check(QXPhotrailDateOfFile(path) == fromBytes);
        NSFileManager::defaultManager().removeItemAtPath_error(path, nullptr);
    }

    const NSDictionary none;
    std::string stem = NSString::stringByDeletingPathExtension(name);
    std::erase(stem, '_');
    if (stem.empty() || stem[0] < '0' || stem[0] > '9') check(QXPhotrailDateNumber(none, name) == 0);
    check(QXPhotrailReadDateDigits(rawName) == 0 || (!rawName.empty() && rawName[0] >= '0' && rawName[0] <= '9'));
    return 0;
}
