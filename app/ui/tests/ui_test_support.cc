/*
 * Swaps the build's art folder in as the main bundle for a guard object's lifetime, loads source
 * art from that same folder, and compares a region of a rendered snapshot with it. Both pictures
 * are blended over one background first, so the comparison is between opaque colours.
 */
#include "ui_test_support.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/NSBundle.h"
#include "uikit/UIImage.h"

namespace ui_test {

BundleResources::BundleResources() {
    NSBundle_SetMainBundlePath(ResourcesDir());
    NSBundle::mainBundle().reload();
    // An image cached earlier under the same name could otherwise be served instead of this
    // folder's art.
    UIImage::clearNamedCache();
}

BundleResources::~BundleResources() {
    NSBundle_SetMainBundlePath("");
    UIImage::clearNamedCache();
}

std::string ResourcesDir() { return APP_UI_RESOURCES_DIR; }

Snapshot SourceArt(const std::string& name, int scale) {
    // Any scale other than 2 reads the plain file, so 3 does too.
    return Snapshot::readPNG(ResourcesDir() + "/" + name + (scale == 2 ? "@2x" : "") + ".png");
}

namespace {
int Channel(uint32_t argb, int shift) { return static_cast<int>((argb >> shift) & 0xff); }

// `over` drawn over the opaque `background`, as 0xFFRRGGBB.
uint32_t Over(uint32_t over, uint32_t background) {
    // Colours are taken as not premultiplied, and the background's own alpha is ignored:
    // 0x80FF0000 over white gives 0xFFFF7F7F.
    const double a = Channel(over, 24) / 255.0;
    uint32_t out = 0xff000000u;
    for (int shift : {16, 8, 0}) {
        double c = Channel(over, shift) * a + Channel(background, shift) * (1 - a);
        // Adding 0.5 rounds to nearest; the blend stays within 0 to 255, so no channel spills into
        // the next.
        out |= static_cast<uint32_t>(c + 0.5) << shift;
    }
    return out;
}
}  // namespace

bool PixelsMatchArt(const Snapshot& actual, int ax, int ay, const Snapshot& art, int w, int h, uint32_t background,
                    int tolerance, std::string* where) {
    if (art.isNull() || actual.isNull()) {
        if (where) *where = "missing picture";
        return false;
    }
    // Rows go top down, so the mismatch reported is the topmost, then leftmost; an empty area
    // matches.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint32_t want = Over(art.pixel(x, y), background);
            uint32_t got = Over(actual.pixel(ax + x, ay + y), background);
            for (int shift : {16, 8, 0}) {
                // A difference equal to the tolerance passes: with 2, 100 matches 102 but not 103.
                if (std::abs(Channel(want, shift) - Channel(got, shift)) > tolerance) {
                    if (where) {
                        char text[160];
                        // The colours printed are the blended ones, not the raw pixels.
                        std::snprintf(text, sizeof text, "art pixel (%d, %d): want %08x, got %08x at (%d, %d)", x, y,
                                      want, got, ax + x, ay + y);
                        *where = text;
                    }
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace ui_test
