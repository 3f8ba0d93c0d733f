// The walk-through's picture checks: a region of a capture against a photo decoded and
// scaled into it, and a capture against an offscreen snapshot of the same screen.
//
// Thread safety: any thread (no Qt application is needed to decode and scale).
#ifndef ZQE_TOOLS_WALKTHROUGH_IMAGES_H
#define ZQE_TOOLS_WALKTHROUGH_IMAGES_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zqe_run {

struct PictureRegion {
    int x = 0, y = 0, width = 0, height = 0;
};

// Where a picture of `photoWidth` x `photoHeight` shows when scaled to fit `box`, kept
// in its proportions and centred (the viewer's aspect fit), enlarged by at most
// `maxScale` when that is above 0 (the viewer's greatest zoom).
PictureRegion FitInto(int photoWidth, int photoHeight, PictureRegion box, double maxScale = 0);

// Compares `region` of the PNG at `capture` with `photo` (encoded bytes: JPEG, PNG)
// decoded, turned upright as its Exif orientation says, and scaled to the region's
// size: at most `maxFraction` of the pixels may differ by more than `tolerance` in a
// channel. Rows `skipTop` and `skipBottom` at the region's top and bottom are left out
// (where bars lie over the picture). `differing` gets that share; `error` says why
// nothing could be compared (then false).
bool RegionShowsPhoto(const std::string& capture, PictureRegion region, const std::string& photo, int tolerance,
                      double maxFraction, double* differing, std::string* error, int skipTop = 0, int skipBottom = 0);

// The same for a part of the photo: `part` gives it in fractions of the upright photo's
// width and height (x, y, width, height; a zoomed picture shows only such a part), and
// that part, scaled to the region's size, is compared with the region.
struct PhotoPart {
    double x = 0, y = 0, width = 1, height = 1;
};
bool RegionShowsPartOfPhoto(const std::string& capture, PictureRegion region, const std::string& photo, PhotoPart part,
                            int tolerance, double maxFraction, double* differing, std::string* error);

// The bounding box of the pixels of the PNG at `capture` that are clearly of one hue
// (that channel above 100 and at least 40 above the other two), within `within` when
// it is not empty: the app's green and blue buttons, where a screen shows one. False
// when none is.
enum class Hue { green, blue };
bool HueBox(const std::string& capture, Hue hue, PictureRegion* box, PictureRegion within = {});
inline bool GreenBox(const std::string& capture, PictureRegion* box) { return HueBox(capture, Hue::green, box); }

// True when the pixel (x, y) of the PNG at `capture` is a light grey (every channel
// above 200, within 24 of each other): an alert's button where one shows.
bool PixelIsLightGrey(const std::string& capture, int x, int y);

// The middle row of the lowest run of at least `least` light grey pixels (as
// PixelIsLightGrey) in column `x` of the PNG at `capture`, from row `fromY` to the
// capture's foot: where an alert's button lies in that column, however tall its message
// made the alert. -1 when there is none.
int LowestLightGreyRun(const std::string& capture, int x, int fromY, int least = 20);

// The number of distinct colours of the PNG at `capture` within `region` (clipped to the
// capture): 1 where a flat placeholder or background lies, hundreds where a photo shows.
// -1 when the capture cannot be read or the region holds none of it.
int ColourCount(const std::string& capture, PictureRegion region);

// The stretches of row `y` of the PNG at `capture` that stand out from a dark, greyish
// backdrop (every channel below 120 and within 40 of each other: the lists' background),
// at least `minLength` pixels long: a row of tiles (white frames, photos) gives one
// stretch per tile. Each as its first and last x; none when the capture cannot be read.
std::vector<std::pair<int, int>> StretchesAlongRow(const std::string& capture, int y, int minLength);

// The size of the encoded picture `photo` upright (as its Exif orientation turns it);
// false when it cannot be read.
bool PhotoSize(const std::string& photo, int* width, int* height);

// The bounding box of the pixels of the PNG at `capture` that are not near white (a
// channel below 230): what is drawn on a printed page. False when there is none.
bool InkBox(const std::string& capture, PictureRegion* box);

// A JPEG of `width` x `height` of the one colour `rgb` (0xRRGGBB); empty on failure.
std::string FlatJpeg(int width, int height, uint32_t rgb);

// True when the pixel (x, y) of the PNG at `capture` is within `tolerance` of `rgb`
// (0xRRGGBB) in every channel.
bool PixelNear(const std::string& capture, int x, int y, uint32_t rgb, int tolerance);

// True when column `x` of the PNG at `capture` shows, from row `y` down, the shaded
// ground of a list's navigation bar: a dark bluish grey that darkens downwards. Neither
// the viewer's flat bar nor, its bars hidden, the black around a picture is one.
bool ShadedBarAt(const std::string& capture, int x, int y);

}  // namespace zqe_run

#endif
