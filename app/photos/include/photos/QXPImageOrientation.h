// The Exif orientation (1-8) as the image orientation code of the whole photo layer
// (UIImageOrientation: 0 up, 1 down, 2 left, 3 right, 4-7 their mirrored forms).
#ifndef ZQE_APP_PHOTOS_QXPIMAGEORIENTATION_H
#define ZQE_APP_PHOTOS_QXPIMAGEORIENTATION_H

#include <cstdint>

// 1 and every value outside 2 to 8 read as up.
inline int32_t QXPImageOrientationFromExif(int64_t exif) {
    switch (exif) {
        case 2: return 4;
        case 3: return 1;
        case 4: return 5;
        case 5: return 6;
        case 6: return 3;
        case 7: return 7;
        case 8: return 2;
        default: return 0;
    }
}

#endif
