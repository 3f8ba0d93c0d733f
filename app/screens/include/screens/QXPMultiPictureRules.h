// The rules of the viewer's multi-picture views, apart from the views: whether a parsed
// record can be shown as one, the Glideview block grid over the image view (taps to
// blocks, blocks to points), the pictures a focus transition steps through, the block
// the focus icon marks, and the multi-angle view's tilt step and slider place.
//
// A record comes from a file from outside, so nothing in it is trusted: the viewer shows
// a record as a multi-picture view only when QXPMultiPictureIsShowable holds, and the
// grid functions answer within the grid for any point.
//
// Thread safety: plain functions of their arguments; any thread.
#ifndef ZQE_APP_SCREENS_QXPMULTIPICTURERULES_H
#define ZQE_APP_SCREENS_QXPMULTIPICTURERULES_H

#include <cstdint>
#include <vector>

#include "photos/QXPPhoto.h"
#include "uikit/CGGeometry.h"

// A Glideview record: at least one block across and down, a best-shot entry for every
// block, a picture set of 2 up to the number of pictures, and every best shot of the
// grid naming a picture of the file (a best shot beyond the set, but within the file,
// stays allowed: a tap there shows that the block has no sharp picture). Any other record
// (multi-angle): at least 2 pictures. A record that fails shows as a still picture.
bool QXPMultiPictureIsShowable(const QXPMultiPictureObject& mpo);

// The block grid over an image view of `size` (its frame, at the current zoom): blocks
// of whole points, W / A and H / D rounded up, numbered in rows from the top left.
struct QXPGlideviewGrid {
    int32_t across = 0;  // A
    int32_t down = 0;    // D
    int32_t blockWidth = 0;
    int32_t blockHeight = 0;
    CGSize size;
    // No grid: no blocks, or an image view less than a point wide or high.
    bool isEmpty() const { return across < 1 || down < 1 || size.width < 1 || size.height < 1; }
    int32_t blockCount() const { return isEmpty() ? 0 : across * down; }
};
QXPGlideviewGrid QXPGlideviewGridMake(int32_t across, int32_t down, CGSize size);

// The block under `point` (image view coordinates at the current zoom), the point first
// clamped into the image view; -1 for an empty grid.
int32_t QXPGlideviewBlockAtPoint(const QXPGlideviewGrid& grid, CGPoint point);
// The centre of `block` in whole points (bw div 2, bh div 2 into the block); the origin
// for a block outside the grid.
CGPoint QXPGlideviewBlockCentre(const QXPGlideviewGrid& grid, int32_t block);

// The pictures a focus transition from picture `from` to picture `to` shows before `to`:
// from toward to, `from` included, `to` excluded (empty when they are equal).
std::vector<int32_t> QXPGlideviewTransitionFrom_to(int32_t from, int32_t to);

// The block the focus icon invites to tap: a picture n of 1 ... set size - 1 is chosen by
// `random`, and the first block from the middle of the grid on whose best shot is n; 0
// when none is. Needs a showable Glideview record (answers 0 otherwise).
int32_t QXPGlideviewIconBlock(const QXPMultiPictureObject& mpo, uint32_t random);

// The picture after one tilt update at `rate` (radians per second, cut toward zero):
// forward by one up to the last picture, back by one down to picture 1 (only the slider
// returns to picture 0); a rate between -1 and 1 keeps the picture.
int32_t QXPMultiAngleTiltStep(int32_t current, int32_t pictureCount, double rate);

// The multi-angle slider's origin on a page of `width` x `height`: centred, its bottom 40
// points plus the bar (20 in landscape, 44 in portrait) above the page's bottom.
inline constexpr CGFloat QXPMultiAngleSliderWidth = 244;
inline constexpr CGFloat QXPMultiAngleSliderHeight = 24;
CGPoint QXPMultiAngleSliderOrigin(CGFloat width, CGFloat height, bool landscape);

#endif
