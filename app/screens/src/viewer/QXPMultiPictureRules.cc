#include "screens/QXPMultiPictureRules.h"

#include <algorithm>
#include <cmath>

bool QXPMultiPictureIsShowable(const QXPMultiPictureObject& mpo) {
    const int64_t pictures = static_cast<int64_t>(mpo.images.size());
    for (const auto& image : mpo.images)
        if (!image) return false;
    if (!mpo.isGlideview) return pictures >= 2;
    const int64_t across = mpo.glideviewHorizontalBlockSize, down = mpo.glideviewVerticalBlockSize;
    if (across < 1 || down < 1) return false;
    const int64_t blocks = across * down;  // both fit 32 bits, so the product fits 64
    if (static_cast<int64_t>(mpo.glideviewBestShotIndex.size()) < blocks) return false;
    if (mpo.glideviewImagesSize < 2 || mpo.glideviewImagesSize > pictures) return false;
    return std::all_of(mpo.glideviewBestShotIndex.begin(), mpo.glideviewBestShotIndex.begin() + blocks,
                       [&](int32_t shot) { return shot >= 0 && shot < pictures; });
}

QXPGlideviewGrid QXPGlideviewGridMake(int32_t across, int32_t down, CGSize size) {
    QXPGlideviewGrid grid;
    grid.across = across;
    grid.down = down;
    grid.size = size;
    if (grid.isEmpty()) return grid;
    grid.blockWidth = static_cast<int32_t>(std::ceil(size.width / across));
    grid.blockHeight = static_cast<int32_t>(std::ceil(size.height / down));
    return grid;
}

int32_t QXPGlideviewBlockAtPoint(const QXPGlideviewGrid& grid, CGPoint point) {
    if (grid.isEmpty() || grid.blockWidth < 1 || grid.blockHeight < 1) return -1;
    // NaN compares false everywhere, so it lands on 0 like a negative component.
    CGFloat x = point.x > 0 ? point.x : 0, y = point.y > 0 ? point.y : 0;
    if (x >= grid.size.width) x = grid.size.width - 1;
    if (y >= grid.size.height) y = grid.size.height - 1;
    // The rounding up keeps both below the grid; the clamps only guard the edges of float.
    const int32_t column = std::min(static_cast<int32_t>(x / grid.blockWidth), grid.across - 1);
    const int32_t row = std::min(static_cast<int32_t>(y / grid.blockHeight), grid.down - 1);
    return column + grid.across * row;
}

CGPoint QXPGlideviewBlockCentre(const QXPGlideviewGrid& grid, int32_t block) {
    if (block < 0 || block >= grid.blockCount()) return CGPointZero;
    const int32_t column = block % grid.across, row = block / grid.across;
    return CGPointMake(column * grid.blockWidth + grid.blockWidth / 2, row * grid.blockHeight + grid.blockHeight / 2);
}

std::vector<int32_t> QXPGlideviewTransitionFrom_to(int32_t from, int32_t to) {
    std::vector<int32_t> steps;
    const int32_t step = from < to ? 1 : -1;
    for (int32_t i = from; i != to; i += step) steps.push_back(i);
    return steps;
}

int32_t QXPGlideviewIconBlock(const QXPMultiPictureObject& mpo, uint32_t random) {
    if (!mpo.isGlideview || !QXPMultiPictureIsShowable(mpo)) return 0;
    // One draw over 1 ... set size - 1: the set holds at least two pictures, so there is
    // always a picture other than the first to invite to.
    const int32_t choices = mpo.glideviewImagesSize - 1;
    const int32_t wanted = 1 + static_cast<int32_t>(random % static_cast<uint32_t>(choices));
    // Only the grid's blocks have a place on the picture; entries past them are unused.
    const int32_t blocks = mpo.glideviewHorizontalBlockSize * mpo.glideviewVerticalBlockSize;
    for (int32_t k = blocks / 2; k < blocks; ++k)
        if (mpo.glideviewBestShotIndex[k] == wanted) return k;
    return 0;
}

int32_t QXPMultiAngleTiltStep(int32_t current, int32_t pictureCount, double rate) {
    if (!std::isfinite(rate)) return current;
    const double r = std::trunc(rate);
    if (r >= 1 && current < pictureCount - 1) return current + 1;
    if (r <= -1 && current >= 2) return current - 1;
    return current;
}

CGPoint QXPMultiAngleSliderOrigin(CGFloat width, CGFloat height, bool landscape) {
    const CGFloat bar = landscape ? 20 : 44;
    return CGPointMake(std::trunc((width - QXPMultiAngleSliderWidth) * 0.5),
                       std::trunc(height - QXPMultiAngleSliderHeight - 40 - bar));
}
