// The exiv2 side of the image I/O stand-in (metadata reads and writes on bytes).
#ifndef ZQE_PLATFORM_IMAGEIO_METADATA_H
#define ZQE_PLATFORM_IMAGEIO_METADATA_H

#include <optional>
#include <string>

#include "foundation/NSValueBox.h"

namespace imageio_detail {

struct MetadataRead {
    bool ok = false;            // exiv2 recognised the image
    int orientation = 1;        // Exif code; 1 when absent or out of range
    NSDictionary exif;          // {Exif} entries found
    NSDictionary tiff;          // {TIFF} entries found
};
MetadataRead readMetadata(const std::string& bytes);
// The entries of `metadata` (the properties' shape) written into `jpeg`.
std::optional<std::string> writeMetadata(const std::string& jpeg, const NSDictionary& metadata);
std::optional<std::string> copyMetadata(const std::string& source, const std::string& jpeg);

}  // namespace imageio_detail

#endif
