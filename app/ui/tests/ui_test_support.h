// Shared pieces of the common-controls tests: the build's Resources folder as the main
// bundle, and the source art read back from it.
#ifndef ZQE_APP_UI_TESTS_UI_TEST_SUPPORT_H
#define ZQE_APP_UI_TESTS_UI_TEST_SUPPORT_H

#include <cstdint>
#include <string>

#include "uikit_testing/UITestHarness.h"

namespace ui_test {

// While alive, the main bundle is the build's Resources folder (string tables and art) and
// the named-image cache starts empty; afterwards the default bundle comes back.
class BundleResources {
public:
    BundleResources();
    ~BundleResources();
    BundleResources(const BundleResources&) = delete;
    BundleResources& operator=(const BundleResources&) = delete;
};

// The folder make_art painted into.
std::string ResourcesDir();

// The art file "<name>.png" or "<name>@2x.png" as painted (a null picture when missing).
Snapshot SourceArt(const std::string& name, int scale);

// Whether the pixels of `actual` in (ax, ay, w, h) match those of `art` in (0, 0, w, h)
// within `tolerance` per channel; on a mismatch `where` tells the first one. A fully
// transparent art pixel matches anything equally transparent over the same background,
// so callers compare over a background and pass it in `background` (0xAARRGGBB).
bool PixelsMatchArt(const Snapshot& actual, int ax, int ay, const Snapshot& art, int w, int h, uint32_t background,
                    int tolerance, std::string* where);

}  // namespace ui_test

#endif
