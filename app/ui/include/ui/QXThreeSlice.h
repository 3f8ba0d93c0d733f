// Drawing of a background made of three images side by side: a left cap, a middle that
// stretches and a right cap. The caps are drawn at the widths the caller gives, whatever
// the images' own sizes; a missing image leaves its slice empty.
//
// Thread safety: main thread only (draws in the current context).
#ifndef ZQE_APP_UI_QXTHREESLICE_H
#define ZQE_APP_UI_QXTHREESLICE_H

#include <optional>
#include <string>

#include "uikit/UIKit.h"

// Draws `left` into (0, 0, leftWidth, h), `middle` into (leftWidth, 0, w - leftWidth -
// rightWidth, h) and `right` into (w - rightWidth, 0, rightWidth, h) of `rect` (its origin
// is the drawing's origin). A rectangle narrower than both caps gets no middle.
void QXThreeSlice_Draw(CGRect rect, const std::string& left, const std::string& middle, const std::string& right,
                       CGFloat leftWidth, CGFloat rightWidth);

// Draws the named image stretched into `rect` (as each slice is drawn); nothing for an
// empty rectangle or a missing image.
void QXDrawImageNamed(const std::string& name, CGRect rect);

// What the three-slice buttons (QXButton, QXPButton) share: the width of their caps, and
// their image setters' rule that a name given replaces the slice's image while none keeps
// it.
namespace qx_three_slice {

inline constexpr CGFloat kCap = 15;

inline void Replace(std::string& field, const std::optional<std::string>& name) {
    if (name) field = *name;
}

}  // namespace qx_three_slice

#endif
