// Multi-picture files for the app's tests: the writer of testing/mpo_writer.h, and plain
// JPEG pictures of one colour to put in them.
#ifndef ZQE_APP_PHOTOS_TESTS_MPO_MAKER_H
#define ZQE_APP_PHOTOS_TESTS_MPO_MAKER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imageio/ImageIO.h"
#include "mpo_writer.h"

namespace mpo_maker {

// A plain JPEG of `width` x `height` filled with `argb` (no Exif of its own).
inline std::string jpeg(int width, int height, uint32_t argb) {
    return ImageIO_EncodeJPEG(CGImageCreateFilled(width, height, argb), 0.9).value_or("");
}

}  // namespace mpo_maker

#endif
