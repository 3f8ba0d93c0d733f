// What the app's layouts in code (the nib builders of every area) share: the autoresizing
// mask of a view that grows with its parent, a colour from 0-255 components, and the
// registration of a layout under a name still free. One copy for the app: the areas'
// files are compiled several to a unit, where copies of their own would clash.
//
// Thread safety: main thread only (UINib's registry).
#ifndef ZQE_APP_UI_QXLAYOUT_H
#define ZQE_APP_UI_QXLAYOUT_H

#include <string>
#include <utility>

#include "uikit/UIKit.h"

namespace qx_layout {

inline constexpr unsigned kFlexibleSize = UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight;

// The colour (r, g, b) / 255 at opacity `a`.
inline UIColorPtr Rgb(int r, int g, int b, CGFloat a = 1) {
    return UIColor::colorWithRed_green_blue_alpha(r / 255.0, g / 255.0, b / 255.0, a);
}

// Registers `builder` under `name` unless a layout (a test's, or a later area's) already
// has that name.
inline void RegisterOnce(const std::string& name, UINib::Builder builder) {
    if (!UINib::hasNib(name)) UINib::registerNib(name, std::move(builder));
}

}  // namespace qx_layout

#endif
