// Feeds arbitrary bytes to the photo date reader as a whole file's content: the JPEG and
// TIFF structure walk, then the date text checks and conversion.
#include <cstddef>
#include <cstdint>

#include "exif_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    exif::MemorySource source(data, size);
    exif::ImageDates dates;
    if (!exif::readImageDates(source, &dates)) {
        return 0;
    }
    const std::string* text = exif::pickDateText(dates);
    if (text == nullptr) {
        return 0;
    }
    exif::looksLikeDateTime(*text);
    EXIFDateTime dt;
    exif::scanDateTime(*text, &dt);
    exif::secondsSinceEpochUtc(dt);
    return 0;
}
